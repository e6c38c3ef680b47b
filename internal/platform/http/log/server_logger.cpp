/*
 * Formats the HTTP layer's own messages, either as a JSON line or as plain text, and hands them to
 * standard output.
 */
#include "internal/platform/http/log/server_logger.hpp"

#include <string>

#include "internal/platform/json/escape.hpp"
#include "internal/platform/log/output.hpp"
#include "internal/platform/text/quote.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::http {

void ServerLog(std::string_view message, std::source_location where) {
    // Only the part after the last slash is kept, so "a/b/c.cpp" becomes "c.cpp"; a name without a
    // slash stays whole.
    std::string_view file = where.file_name();
    if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
        file.remove_prefix(slash + 1);
    }
    std::string line = "{\"time\":\"";
    datetime::AppendRFC3339(line, datetime::Now());
    line += "\",\"level\":\"-\",\"prefix\":";
    json::AppendQuoted(line, kLayerName);
    line += ",\"file\":";
    json::AppendQuoted(line, file);
    line += ",\"line\":\"";
    // The line number goes between quotes, so a reader of the log gets a string and not a number.
    line += std::to_string(where.line());
    line += "\",\"message\":";
    line += text::Quote(message);
    line += "}\n";
    static_cast<void>(logging::WriteStdout(line));  // nowhere to report a failed log write
}

void Diagnostic(std::string_view text) {
    std::string line(kLayerName);
    line += ": ";
    line += text;
    // The line starts with the layer's name, so back() has a character to read even for an empty
    // text. A text that brings its own newline gets no second one.
    if (line.back() != '\n') {
        line.push_back('\n');
    }
    static_cast<void>(logging::WriteStdout(line));
}

}  // namespace talvora::http
