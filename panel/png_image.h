// The display as a PNG picture, written without a compression library: the image is at most a few
// kilobytes, so its data go into stored (uncompressed) deflate blocks, with the CRC-32 and
// Adler-32 checksums that PNG and zlib ask for computed here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "display_text.h"

namespace zorpanel {

inline constexpr int kLargestPngScale = 16;

// A grey-scale picture of 1 bit per pixel, lit display pixels white on black, each drawn as a
// square of `scale` x `scale` picture pixels (1 to kLargestPngScale).
std::string EncodePng(const DisplayBytes& display, int scale);

uint32_t Crc32(std::string_view bytes, uint32_t crc = 0);
uint32_t Adler32(std::string_view bytes);

}  // namespace zorpanel
