// Whether a Unicode code point prints as itself inside a quoted text.
#pragma once

#include <cstdint>

namespace tw {

// False for control, format, surrogate, private-use and unassigned code points, line and
// paragraph separators, and spaces other than U+0020; true otherwise (code points past
// U+10FFFF are unassigned, so false).
bool is_printable(uint32_t cp);

}  // namespace tw
