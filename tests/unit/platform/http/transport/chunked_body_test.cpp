/*
 * Feeds encoded request bodies to the chunked decoder and checks the state, text and byte count
 * that come out. A helper cuts each input into pieces for a new decoder and stops at the first
 * state other than a request for more. Each table entry is run whole, in single bytes and in
 * fives, so a result that depended on where the input is cut would show. Two further tests check
 * that bytes past the body stay unread, and call the extension and trailer-line checks directly.
 */
#include "internal/platform/http/transport/chunked_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace talvora::http {
namespace {

using State = ChunkedBodyDecoder::State;

// The lengths in the table are worked out from these values, so change them together: a chunk of
// hex 40 is exactly 64 bytes and hex 41 is one over, a 42-byte size line passes 32, and a 43-byte
// trailer line passes 40.
constexpr ChunkedBodyDecoder::Limits kLimits{
    .body = 64,
    .sizeLine = 32,
    .trailerLine = 40,
    .trailerSection = 100,
};

struct Decoded {
    State state = State::NeedMore;
    std::string body;
    std::size_t consumed = 0;
};

// Feeds `input` whole, or `piece` bytes at a time, stopping once the decoder does.
Decoded Decode(std::string_view input, std::size_t piece = 0) {
    ChunkedBodyDecoder decoder(kLimits);
    Decoded result;
    if (piece == 0) {
        piece = input.size();
    }
    for (std::size_t at = 0; at < input.size() && result.state == State::NeedMore; at += piece) {
        const std::string_view part = input.substr(at, piece);
        // Each call gets the same string, so the decoder must add to its end; that is how a chunk
        // cut between two parts is joined up again.
        const auto step = decoder.Feed(part, result.body);
        result.state = step.state;
        result.consumed += step.consumed;
        // The loop moves on by `piece`, not by the count taken, so bytes left over here would
        // never be offered again.
        if (step.state == State::NeedMore) {
            EXPECT_EQ(step.consumed, part.size()) << "a partial line was left to the caller";
        }
    }
    return result;
}

TEST(ChunkedBodyDecoderTest, DecodesWholeOrByteByByte) {
    struct Case {
        std::string_view name;
        std::string input;
        State state;
        std::string body;  // when complete
    };
    const std::vector<Case> cases{
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", State::Complete, "abcde"},
        {"empty body", "0\r\n\r\n", State::Complete, ""},
        {"hex sizes either case, leading zeros",
         "000A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n", State::Complete,
         "0123456789abcdefghijk"},
        {"extensions", "3 ; a=b ;c=\"q \\\" x\";d\r\nabc\r\n0;last\r\n\r\n", State::Complete,
         "abc"},
        {"trailer fields are dropped",
         "1\r\nx\r\n0\r\nContent-Type: application/json\r\nA:\r\n\r\n", State::Complete, "x"},
        {"body at its limit", "40\r\n" + std::string(64, 'z') + "\r\n0\r\n\r\n", State::Complete,
         std::string(64, 'z')},
        {"unfinished", "3\r\nab", State::NeedMore, ""},
        {"no digits", "\r\n", State::Malformed, ""},
        {"not hex", "zz\r\n", State::Malformed, ""},
        {"bare LF after the size", "3\nabc\r\n0\r\n\r\n", State::Malformed, ""},
        {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", State::Malformed, ""},
        {"bad extension", "3;=x\r\nabc\r\n", State::Malformed, ""},
        {"text before an extension", "3 x\r\nabc\r\n", State::Malformed, ""},
        {"unterminated quoted extension", "3;a=\"x\r\nabc\r\n", State::Malformed, ""},
        {"malformed trailer", "0\r\nno colon\r\n\r\n", State::Malformed, ""},
        {"folded trailer", "0\r\nA: 1\r\n  more\r\n\r\n", State::Malformed, ""},
        {"NUL in a trailer", std::string("0\r\nA: \0\r\n\r\n", 11), State::Malformed, ""},
        {"size line too long", "1;" + std::string(40, 'e') + "\r\nx\r\n", State::Malformed, ""},
        {"endless size line", "1;e=" + std::string(1000, 'b'), State::Malformed, ""},
        {"chunk past the body limit", "41\r\n", State::BodyTooLarge, ""},
        {"chunks past the body limit", "40\r\n" + std::string(64, 'z') + "\r\n1\r\n",
         State::BodyTooLarge, ""},
        {"size that would overflow", "ffffffffffffffffffff\r\n", State::BodyTooLarge, ""},
        {"trailer line too long", "0\r\nA: " + std::string(40, 'v') + "\r\n\r\n",
         State::TrailerTooLarge, ""},
        {"trailer section too large",
         "0\r\n" +
             [] {
                 std::string lines;
                 for (int i = 0; i < 40; ++i) {
                     // Four bytes with the line end: each line is well inside the line limit of
                     // 40, while 40 of them make 160 and pass the section limit of 100.
                     lines += "a:\r\n";
                 }
                 return lines;
             }(),
         State::TrailerTooLarge, ""},
    };
    for (const Case& c : cases) {
        // Zero means whole. In fives, the first case has its second size line split between CR and
        // LF: the second piece ends in "2\r" and the third starts with "\n".
        for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Decoded decoded = Decode(c.input, piece);
            EXPECT_EQ(decoded.state, c.state);
            if (c.state == State::Complete) {
                EXPECT_EQ(decoded.body, c.body);
                EXPECT_EQ(decoded.consumed, c.input.size());
            }
            // Capacity is compared, not length, and for refused inputs too: a string holding 41
            // bytes that had grown to 82 would fail.
            EXPECT_LE(decoded.body.capacity(), kLimits.body) << "the body outgrew its limit";
        }
    }
}

// Bytes after the body belong to the next request and are left where they are.
TEST(ChunkedBodyDecoderTest, StopsAtTheEndOfTheBody) {
    const std::string body = "2\r\nhi\r\n0\r\n\r\n";
    const std::string next = "GET / HTTP/1.1\r\n";
    ChunkedBodyDecoder decoder(kLimits);
    std::string decoded;
    // 28 bytes go in and 12 must be reported as taken, which tells the caller where the next
    // request starts.
    const auto step = decoder.Feed(body + next, decoded);
    EXPECT_EQ(step.state, State::Complete);
    EXPECT_EQ(step.consumed, body.size());
    EXPECT_EQ(decoded, "hi");
}

TEST(ChunkedBodyDecoderTest, ExtensionAndFieldForms) {
    // The text is what follows the size digits. Spaces may surround the semicolon and the equals
    // sign, and a backslash inside quotes keeps the next quote from closing the value.
    for (const std::string_view sound :
         {"", " ", ";a", " ; a = b ", ";a=\"\"", ";a=\"\\\"\";b=c"}) {
        EXPECT_TRUE(ChunkExtensionsAreSound(sound)) << sound;
    }
    for (const std::string_view unsound : {";", "a", ";a=", ";a=\"x", ";a b", ";a=\"\x01\""}) {
        EXPECT_FALSE(ChunkExtensionsAreSound(unsound)) << unsound;
    }
    // A name must run straight up to its colon. Tabs and bytes above 127 may stand in a value; DEL
    // and CR may not.
    for (const std::string_view sound : {"A:", "a-b: c d", "X:\tv\xc3\xa9"}) {
        EXPECT_TRUE(FieldLineIsSound(sound)) << sound;
    }
    for (const std::string_view unsound : {":v", "a b: c", " a: b", "a", "a: \x7f", "a: \r"}) {
        EXPECT_FALSE(FieldLineIsSound(unsound)) << unsound;
    }
}

}  // namespace
}  // namespace talvora::http
