#pragma once

#include <string>
#include <string_view>

namespace talvora::pg {

// A text from libpq or the server (an error message, an echoed value), made fit for a log line:
// line breaks and tabs become single blanks, so the line stays one line; other control
// characters (C0, DEL, C1, the bidirectional overrides) and bytes that are not UTF-8 become
// \xNN or \uXXXX escapes, so nothing a client put into a value can steer a terminal. Printable
// text, UTF-8 included, stays as it is.
std::string LogSafeText(std::string_view text);

}  // namespace talvora::pg
