// Texts from a device made safe for a terminal and a file: a control byte could clear the screen,
// move the cursor or, as a line feed, split a record of the test protocol in two.
#pragma once

#include <string>
#include <string_view>

namespace zortester {

// `text` with every control byte (0x00 to 0x1F, 0x7F, and 0x80 to 0x9F, which some terminals take
// as controls too) written as \xHH in lower-case hex; every other byte unchanged.
std::string VisibleText(std::string_view text);

}  // namespace zortester
