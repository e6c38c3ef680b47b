#pragma once

#include <cstddef>
#include <string_view>

namespace talvora::http {

// Finds the end of a request's header block in the bytes received so far, before any parser
// sees them: the parser keeps no count of the whole block and throws on a single field over
// 64 KiB, so both limits are enforced here. Scanning resumes where it stopped, so a client
// sending one byte at a time costs linear time.
class HeaderBlockScanner {
  public:
    enum class State { NeedMore, Complete, TooLarge, Malformed };

    HeaderBlockScanner(std::size_t blockLimit, std::size_t lineLimit)
        : blockLimit_(blockLimit), lineLimit_(lineLimit) {}

    // `received` holds everything buffered for this request, and grows between calls.
    State Scan(std::string_view received);

    // The length of the complete block, its empty last line included.
    [[nodiscard]] std::size_t Length() const { return length_; }

  private:
    std::size_t blockLimit_;
    std::size_t lineLimit_;
    std::size_t scanned_ = 0;
    std::size_t lineStart_ = 0;
    std::size_t length_ = 0;
    bool sawRequestLine_ = false;
};

}  // namespace talvora::http
