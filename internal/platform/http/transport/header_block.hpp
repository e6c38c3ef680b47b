#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

namespace talvora::http {

// Finds the end of a request's header block in the bytes received so far, before any parser
// sees them: the parser keeps no count of the whole block, throws on a single field over
// 64 KiB and spends some 80 bytes of its own on every field however small, so the block, each
// line and the number of field lines are all bounded here. Scanning resumes where it stopped, so a
// client sending one byte at a time costs linear time.
class HeaderBlockScanner {
  public:
    enum class State { NeedMore, Complete, TooLarge, Malformed };

    HeaderBlockScanner(std::size_t blockLimit, std::size_t lineLimit,
                       std::size_t fieldLimit = std::numeric_limits<std::size_t>::max())
        : blockLimit_(blockLimit), lineLimit_(lineLimit), fieldLimit_(fieldLimit) {}

    // `received` holds everything buffered for this request, and grows between calls.
    State Scan(std::string_view received);

    // The length of the complete block, its empty last line included.
    [[nodiscard]] std::size_t Length() const { return length_; }

    // Whether a whole field line scanned so far is an Origin field with a value: a refusal
    // answered before routing then carries the cross-origin headers, as a routed answer would.
    [[nodiscard]] bool SawOrigin() const { return sawOrigin_; }

  private:
    std::size_t blockLimit_;
    std::size_t lineLimit_;
    std::size_t fieldLimit_;
    std::size_t fields_ = 0;
    std::size_t scanned_ = 0;
    std::size_t lineStart_ = 0;
    std::size_t length_ = 0;
    bool sawRequestLine_ = false;
    bool sawOrigin_ = false;
};

// Whether one field line (its line ending included) is an Origin field whose value is not empty.
bool IsOriginLine(std::string_view line);

}  // namespace talvora::http
