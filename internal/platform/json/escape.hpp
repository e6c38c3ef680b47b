#pragma once

#include <string>
#include <string_view>

namespace talvora::json {

// Appends `s` as a JSON string literal, quotes included. <, > and & become \u003c, \u003e and
// \u0026 and U+2028/U+2029 become \u2028/\u2029 so the text is safe inside HTML and script;
// other non-ASCII stays UTF-8, and bytes that are not valid UTF-8 become \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace talvora::json
