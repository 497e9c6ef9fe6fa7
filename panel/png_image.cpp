/*
 * Builds a PNG of the display in memory: Scanlines turns display bits into filtered rows,
 * StoredZlib wraps them in uncompressed deflate blocks, and EncodePng appends the Adler-32 of the
 * rows, then frames header, data and end marker as chunks, each sealed by AppendChunk with a
 * CRC-32.
 */
#include "png_image.h"

#include <algorithm>
#include <array>

namespace zorpanel {
namespace {

constexpr std::size_t kLargestStoredBlock = 65535;

// Precomputes, for each byte value, the result of eight bit-at-a-time CRC steps, so Crc32 handles
// a whole byte with one lookup.
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

// Most significant byte first, as PNG and zlib store integers: 0x0000012C appends 00 00 01 2C.
void AppendBigEndian(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void AppendChunk(std::string& out, std::string_view type, std::string_view data) {
  AppendBigEndian(out, static_cast<uint32_t>(data.size()));
  // The CRC covers type and data but not the length, so it starts at the type's first byte.
  const std::size_t start = out.size();
  out.append(type);
  out.append(data);
  AppendBigEndian(out, Crc32(std::string_view(out).substr(start)));
}

// The picture's rows as PNG scanlines: filter type 0, then 8 pixels a byte, the first in bit 7.
std::string Scanlines(const DisplayBytes& display, int scale) {
  const int width = kDisplayWidth * scale;
  // Rounds up to whole bytes: a width of 13 pixels needs 2 bytes, the last 3 bits left 0.
  const auto row_bytes = static_cast<std::size_t>((width + 7) / 8);
  std::string data;
  data.reserve((row_bytes + 1) * static_cast<std::size_t>(kDisplayHeight * scale));
  for (int y = 0; y < kDisplayHeight * scale; ++y) {
    std::string row(row_bytes, '\0');
    for (int x = 0; x < width; ++x) {
      // Each display pixel repeats scale times across and down: with scale 2, picture column 10
      // reads display column 5 and sets bit 0x20 of byte 1.
      if (PixelAt(display, x / scale, y / scale)) {
        row[static_cast<std::size_t>(x / 8)] = static_cast<char>(row[static_cast<std::size_t>(x / 8)] | (0x80 >> (x % 8)));
      }
    }
    // The filter byte makes each row row_bytes + 1 long, as reserved above.
    data += '\0';
    data += row;
  }
  return data;
}

// A zlib stream of stored deflate blocks.
std::string StoredZlib(std::string_view data) {
  std::string out("\x78\x01", 2);
  // A do-while, so empty input still yields one final, empty block; 150000 bytes give blocks of
  // 65535, 65535 and 18930, only the last flagged final.
  do {
    const std::size_t length = std::min(data.size(), kLargestStoredBlock);
    const bool last = length == data.size();
    out += static_cast<char>(last ? 1 : 0);
    // Length low byte first, then its one's complement, which a decoder checks against it.
    out += static_cast<char>(length & 0xFF);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(~length & 0xFF);
    out += static_cast<char>((~length >> 8) & 0xFF);
    out.append(data.substr(0, length));
    data.remove_prefix(length);
  } while (!data.empty());
  return out;
}

}  // namespace

uint32_t Crc32(std::string_view bytes, uint32_t crc) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  // Inverting on entry and exit lets a caller continue a checksum by passing an earlier result as
  // crc.
  crc = ~crc;
  for (const char byte : bytes) crc = table[(crc ^ static_cast<uint8_t>(byte)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t Adler32(std::string_view bytes) {
  constexpr uint32_t kModulus = 65521;
  uint32_t a = 1, b = 0;
  for (const char byte : bytes) {
    a = (a + static_cast<uint8_t>(byte)) % kModulus;
    b = (b + a) % kModulus;
  }
  return (b << 16) | a;
}

std::string EncodePng(const DisplayBytes& display, int scale) {
  // Out-of-range scales are clamped, not rejected: 0 draws at 1.
  scale = std::clamp(scale, 1, kLargestPngScale);
  std::string header;
  AppendBigEndian(header, static_cast<uint32_t>(kDisplayWidth * scale));
  AppendBigEndian(header, static_cast<uint32_t>(kDisplayHeight * scale));
  header += std::string("\x01\x00\x00\x00\x00", 5);  // 1 bit, grey scale, deflate, filter 0, no interlace
  const std::string pixels = Scanlines(display, scale);
  std::string compressed = StoredZlib(pixels);
  // zlib ends with the Adler-32 of the uncompressed rows, which StoredZlib leaves off.
  AppendBigEndian(compressed, Adler32(pixels));
  std::string png("\x89PNG\r\n\x1a\n", 8);
  AppendChunk(png, "IHDR", header);
  AppendChunk(png, "IDAT", compressed);
  AppendChunk(png, "IEND", "");
  return png;
}

}  // namespace zorpanel
