// Bytes from a file or another program, made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace qvj::client {

// Printable ASCII and well-formed UTF-8 as they are; NUL, ESC and the other
// control characters (C1 included), and bytes that are no UTF-8 (0xFF), as
// \xHH, so a text never ends early or drives the terminal.
std::string shownText(std::string_view bytes);

}  // namespace qvj::client
