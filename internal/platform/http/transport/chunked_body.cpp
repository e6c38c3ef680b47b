/*
 * Strips the framing from a chunked body one piece at a time, so input may be split at any byte
 * between calls to Feed. phase_ names the part of the framing the next byte belongs to: a size
 * line, then data, then its CRLF, and round again until a size of zero leads into the trailer.
 * state_ stays NeedMore until Stop sets the outcome, which ends Feed's loop for good, so a decoder
 * serves one body. Size lines and trailer lines share line_ and lineBytes_, which must therefore
 * be cleared at the end of each line.
 */
#include "internal/platform/http/transport/chunked_body.hpp"

#include <algorithm>

#include "internal/platform/text/hex.hpp"

namespace talvora::http {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible characters and bytes over 0x7F.
bool IsFieldChar(char c) {
    // Plain char may be signed, and bytes over 0x7F would then compare as negative and be refused.
    const auto byte = static_cast<unsigned char>(c);
    return (byte > 0x20 && byte != 0x7f);
}

void SkipBlanks(std::string_view& s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
}

bool TakeToken(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && IsTokenChar(s[n])) {
        ++n;
    }
    // When no token is found n is 0, so the view is left as it was.
    s.remove_prefix(n);
    return n > 0;
}

// A quoted string with backslash escapes of blanks and visible characters.
bool TakeQuoted(std::string_view& s) {
    if (s.empty() || s.front() != '"') {
        return false;
    }
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        if (c == '\\') {
            // Steps over the escaped byte, so that an escaped quote does not end the string.
            ++i;
            if (i == s.size() || !(IsBlank(s[i]) || IsFieldChar(s[i]))) {
                return false;
            }
            continue;
        }
        if (!(IsBlank(c) || IsFieldChar(c))) {
            return false;
        }
    }
    // The text ended before a closing quote.
    return false;
}

}  // namespace

bool ChunkExtensionsAreSound(std::string_view text) {
    for (;;) {
        SkipBlanks(text);
        if (text.empty()) {
            return true;
        }
        if (text.front() != ';') {
            return false;
        }
        text.remove_prefix(1);
        SkipBlanks(text);
        if (!TakeToken(text)) {
            return false;
        }
        SkipBlanks(text);
        // A name may stand without a value, as in ";a;b=1"; the next round then accepts only the
        // end or another ';'.
        if (text.empty() || text.front() != '=') {
            continue;
        }
        text.remove_prefix(1);
        SkipBlanks(text);
        // A failed TakeQuoted leaves the opening quote in place, and a quote is no token
        // character, so a broken quoted string fails both.
        if (!TakeQuoted(text) && !TakeToken(text)) {
            return false;
        }
    }
}

bool FieldLineIsSound(std::string_view line) {
    // The colon must follow the name directly, so a blank before it, or at the start of the line,
    // is refused. An empty value passes.
    if (!TakeToken(line) || line.empty() || line.front() != ':') {
        return false;
    }
    line.remove_prefix(1);
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return IsBlank(c) || IsFieldChar(c); });
}

ChunkedBodyDecoder::Step ChunkedBodyDecoder::Feed(std::string_view input, std::string& body) {
    std::size_t at = 0;
    while (at < input.size() && state_ == State::NeedMore) {
        if (phase_ == Phase::Data) {
            // The minimum is taken in 64 bits and never exceeds the input left, so the cast loses
            // nothing. With 5 bytes due and 3 at hand, 3 are taken and the phase stays Data for
            // the next call.
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, input.size() - at));
            Append(input.substr(at, take), body);
            chunkLeft_ -= take;
            bodyBytes_ += take;
            at += take;
            // chunkLeft_ is now zero, which SizeDigit relies on when it builds up the next size.
            if (chunkLeft_ == 0) {
                phase_ = Phase::DataCr;
            }
            continue;
        }
        const char c = input[at++];
        switch (phase_) {
            case Phase::SizeDigits:
            case Phase::SizeRest:
                // An over-long size line is refused like any other malformed framing.
                if (++lineBytes_ > limits_.sizeLine) {
                    Stop(State::Malformed);
                } else if (phase_ == Phase::SizeDigits) {
                    SizeDigit(c);
                } else {
                    SizeRest(c);
                }
                break;
            case Phase::DataCr:
                if (c == '\r') {
                    phase_ = Phase::DataLf;
                } else {
                    Stop(State::Malformed);
                }
                break;
            case Phase::DataLf:
                if (c == '\n') {
                    phase_ = Phase::SizeDigits;
                } else {
                    Stop(State::Malformed);
                }
                break;
            case Phase::Trailer:
                TrailerByte(c);
                break;
            // Data is handled above, and Done and Failed come with a state that ends the loop.
            case Phase::Data:
            case Phase::Done:
            case Phase::Failed:
                break;
        }
    }
    return {at, state_};
}

bool ChunkedBodyDecoder::SizeDigit(char c) {
    const int value = text::HexValue(c);
    if (value >= 0) {
        ++sizeDigits_;
        chunkLeft_ = chunkLeft_ * 16 + static_cast<std::uint64_t>(value);
        // Checked at every digit, so the size never overflows and no data of a chunk that
        // would pass the limit is kept.
        if (chunkLeft_ > limits_.body - bodyBytes_) {
            // The subtraction cannot wrap, as each chunk is admitted only if it fits. With a limit
            // of 100 and 90 bytes decoded, size "a" (10) passes and "b" (11) stops here.
            return Stop(State::BodyTooLarge);
        }
        return true;
    }
    // A size line needs at least one digit.
    if (sizeDigits_ == 0) {
        return Stop(State::Malformed);
    }
    phase_ = Phase::SizeRest;
    line_.clear();
    // The byte that ended the digits already belongs to the rest of the line, so it is passed on.
    return SizeRest(c);
}

bool ChunkedBodyDecoder::SizeRest(char c) {
    if (c != '\n') {
        line_.push_back(c);
        return true;
    }
    if (line_.empty() || line_.back() != '\r') {
        return Stop(State::Malformed);
    }
    line_.pop_back();
    if (!ChunkExtensionsAreSound(line_)) {
        return Stop(State::Malformed);
    }
    line_.clear();
    lineBytes_ = 0;
    sizeDigits_ = 0;
    // A chunk of size zero is the last one and has no data or CRLF of its own.
    phase_ = chunkLeft_ == 0 ? Phase::Trailer : Phase::Data;
    return true;
}

bool ChunkedBodyDecoder::TrailerByte(char c) {
    if (++lineBytes_ > limits_.trailerLine || ++trailerBytes_ > limits_.trailerSection) {
        return Stop(State::TrailerTooLarge);
    }
    if (c != '\n') {
        line_.push_back(c);
        return true;
    }
    if (line_.empty() || line_.back() != '\r') {
        return Stop(State::Malformed);
    }
    line_.pop_back();
    // The empty line ends the body; Feed stops right after its LF, leaving later bytes to the
    // caller.
    if (line_.empty()) {
        return Stop(State::Complete);
    }
    if (!FieldLineIsSound(line_)) {
        return Stop(State::Malformed);
    }
    line_.clear();
    lineBytes_ = 0;
    return true;
}

// Grows the body at most to its limit, so a body near the limit never holds twice the room.
void ChunkedBodyDecoder::Append(std::string_view data, std::string& body) const {
    const std::size_t needed = body.size() + data.size();
    if (needed > body.capacity()) {
        // reserve() on the body itself would at least double its room, past the limit; a fresh
        // string takes exactly what it is asked for.
        std::string grown;
        // Doubles the room up to the limit: with a limit of 100, a full 40 grows to 80, then to
        // 100.
        grown.reserve(std::min(limits_.body, std::max(needed, body.capacity() * 2)));
        grown.append(body);
        body.swap(grown);
    }
    body.append(data);
}

bool ChunkedBodyDecoder::Stop(State state) {
    state_ = state;
    phase_ = state == State::Complete ? Phase::Done : Phase::Failed;
    line_ = std::string();  // gives back the line's room
    return false;
}

}  // namespace talvora::http
