#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvora::http {

// Decodes a chunked request body as its bytes arrive. Written here rather than left to the
// parser, which bounds neither a chunk-size line nor the trailer section and merges trailer
// fields into the request's headers. Every part a client can grow is bounded before it is
// stored: a chunk-size line with its extensions, the decoded body (a declared chunk size is
// checked against it before any of its data is kept), each trailer line and the whole trailer
// section. Trailer fields are checked for form and then dropped: none ever counts as a header.
// Line ends must be CRLF, as in the header block.
class ChunkedBodyDecoder {
  public:
    struct Limits {
        std::size_t body;            // decoded bytes in all
        std::size_t sizeLine;        // one chunk-size line, extensions and CRLF included
        std::size_t trailerLine;     // one trailer field line, CRLF included
        std::size_t trailerSection;  // every trailer line and the empty line ending them
    };

    enum class State { NeedMore, Complete, BodyTooLarge, TrailerTooLarge, Malformed };

    struct Step {
        std::size_t consumed;  // bytes of the input taken; input after the body stays
        State state;
    };

    explicit ChunkedBodyDecoder(Limits limits) : limits_(limits) {}

    // Takes what it can of `input`, appending chunk data to `body`. Until the body is complete
    // or refused, every byte given is consumed, so the caller keeps no partial line.
    Step Feed(std::string_view input, std::string& body);

  private:
    enum class Phase { SizeDigits, SizeRest, Data, DataCr, DataLf, Trailer, Done, Failed };

    // Each returns false when the decoder stopped (complete or refused) at that byte.
    bool SizeDigit(char c);
    bool SizeRest(char c);
    bool TrailerByte(char c);
    void Append(std::string_view data, std::string& body) const;
    bool Stop(State state);

    Limits limits_;
    Phase phase_ = Phase::SizeDigits;
    State state_ = State::NeedMore;
    std::uint64_t chunkLeft_ = 0;   // the size being read, then the data still to come
    std::size_t sizeDigits_ = 0;    // hexadecimal digits read on this size line
    std::size_t lineBytes_ = 0;     // bytes of the current size or trailer line so far
    std::size_t trailerBytes_ = 0;  // bytes of the trailer section so far
    std::uint64_t bodyBytes_ = 0;   // decoded bytes so far
    std::string line_;              // the extensions of a size line, or a trailer line
};

// Whether `text`, what follows the digits of a chunk-size line up to its CR, is a well-formed
// list of chunk extensions: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ) BWS.
bool ChunkExtensionsAreSound(std::string_view text);

// Whether `line`, without its line end, is a well-formed field line: a token, ":", then a value
// of visible characters, bytes over 0x7F, blanks and tabs.
bool FieldLineIsSound(std::string_view line);

}  // namespace talvora::http
