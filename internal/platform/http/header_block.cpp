#include "internal/platform/http/header_block.hpp"

namespace talvora::http {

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
        if (sawRequestLine_ && ++fields_ > fieldLimit_) {
            return State::TooLarge;
        }
        // Empty lines before the request line do not end the block; the parser judges them.
        sawRequestLine_ = sawRequestLine_ || !empty;
        lineStart_ = lineEnd;
    }
    if (received.size() > blockLimit_ || received.size() - lineStart_ > lineLimit_) {
        return State::TooLarge;
    }
    return State::NeedMore;
}

}  // namespace talvora::http
