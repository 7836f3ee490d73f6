// Text from outside (a router's label, a file or package name) made safe
// to show on a terminal or to hand to a reader of JSON.
#pragma once

#include <string>
#include <string_view>

namespace base {

// text with every byte that a terminal could act on written as a visible
// escape: C0 controls, DEL and invalid UTF-8 bytes as "\xHH", C1 controls
// (raw bytes are invalid UTF-8; encoded ones as "\u0080" to "\u009f"), and
// the backslash itself as "\\". Printable ASCII and every other valid UTF-8
// character stay as they are, so the result is valid UTF-8.
std::string visible_text(std::string_view text);

}  // namespace base
