#pragma once

#include <string>
#include <string_view>

namespace quilltap::util {

// Text that cannot break or recolour the line it is written into: control characters (C0,
// DEL, C1) and the Unicode line and paragraph separators become escapes (`\n`, `\r`, `\t`,
// otherwise `\u001b`, `\u2028`, ...), and a byte that is not valid UTF-8 becomes `\xff`.
// Everything else, backslashes included, is kept as it is. The log writes every message
// through it. Pure; any thread.
std::string escape_control(std::string_view text);

}  // namespace quilltap::util
