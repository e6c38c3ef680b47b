/*
 * Walks the buffered bytes line by line, keeping its position, line start and field count between
 * calls, so each call must pass the same bytes with new ones appended. Every finished line is
 * checked against the limits before it can end the block or count as a field.
 */
#include "internal/platform/http/transport/header_block.hpp"

#include <boost/beast/core/string.hpp>

namespace talvora::http {

bool IsOriginLine(std::string_view line) {
    constexpr std::string_view kName = "origin:";
    if (line.size() < kName.size() || !boost::beast::iequals(line.substr(0, kName.size()), kName)) {
        return false;
    }
    // The search starts past the colon, so "Origin: \r\n" stops at the '\r' and counts as having
    // no value.
    const std::size_t value = line.find_first_not_of(" \t", kName.size());
    return value != std::string_view::npos && line[value] != '\r' && line[value] != '\n';
}

HeaderBlockScanner::State HeaderBlockScanner::Scan(std::string_view received) {
    for (; scanned_ < received.size(); ++scanned_) {
        if (received[scanned_] != '\n') {
            continue;
        }
        const std::size_t lineEnd = scanned_ + 1;
        const std::string_view line = received.substr(lineStart_, lineEnd - lineStart_);
        if (line.size() > lineLimit_ || lineEnd > blockLimit_) {
            return State::TooLarge;
        }
        const bool empty = line == "\n" || line == "\r\n";
        if (empty && sawRequestLine_) {
            length_ = lineEnd;
            scanned_ = lineEnd;
            return State::Complete;
        }
        // A line folded onto the one before (obsolete line folding) is refused outright.
        if (sawRequestLine_ && (line.front() == ' ' || line.front() == '\t')) {
            return State::Malformed;
        }
        // The flag is still false on the request line itself, so that line is not counted: with a
        // limit of 2, the third field line is refused.
        if (sawRequestLine_ && ++fields_ > fieldLimit_) {
            return State::TooLarge;
        }
        sawOrigin_ = sawOrigin_ || (sawRequestLine_ && IsOriginLine(line));
        // Empty lines before the request line do not end the block; the parser judges them.
        sawRequestLine_ = sawRequestLine_ || !empty;
        lineStart_ = lineEnd;
    }
    // Bounds the unfinished last line too; otherwise a client that never sends a newline could
    // grow the buffer without end.
    if (received.size() > blockLimit_ || received.size() - lineStart_ > lineLimit_) {
        return State::TooLarge;
    }
    return State::NeedMore;
}

}  // namespace talvora::http
