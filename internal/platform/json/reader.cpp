#include "internal/platform/json/reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "internal/platform/text/quote.hpp"
#include "internal/platform/time/rfc3339.hpp"

namespace talvora::json {
namespace {

// Deeper than any body a client means to send. The parser recurses once per level (about
// 170 bytes of stack a level in a debug build), so this also bounds the stack a body can take.
constexpr std::size_t kMaxDepth = 1000;

// Longest piece of client text quoted in an error message.
constexpr std::size_t kQuotedTextLimit = 64;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

std::string NumberText(boost::json::string_view digits) {
    return "number " + std::string(digits.substr(0, kQuotedTextLimit)) +
           (digits.size() > kQuotedTextLimit ? "..." : "");
}

std::string Excerpt(std::string_view text) {
    return text::Quote(text.substr(0, kQuotedTextLimit)) +
           (text.size() > kQuotedTextLimit ? "..." : "");
}

// `s` with every byte that does not belong to well-formed UTF-8 replaced by U+FFFD; valid runs
// are copied whole.
void AssignValidUtf8(std::string& target, std::string_view s) {
    target.clear();
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const text::DecodedRune rune = text::DecodeRune(s.substr(i));
        if (!rune.valid) {
            target.append(s.substr(runStart, i - runStart));
            target.append(kReplacementCharacter);
            runStart = i + rune.width;
        }
        i += rune.width;
    }
    target.append(s.substr(runStart));
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `key` equals the ASCII `name` under Unicode simple case folding. Of all non-ASCII
// characters only U+017F (long s) and U+212A (Kelvin sign) fold to ASCII letters.
bool EqualFold(std::string_view key, std::string_view name) {
    std::size_t k = 0;
    for (const char c : name) {
        if (k == key.size()) {
            return false;
        }
        if (LowerAscii(key[k]) == LowerAscii(c)) {
            ++k;
            continue;
        }
        const std::string_view rest = key.substr(k);
        if (LowerAscii(c) == 's' && rest.starts_with("\xC5\xBF")) {
            k += 2;
        } else if (LowerAscii(c) == 'k' && rest.starts_with("\xE2\x84\xAA")) {
            k += 3;
        } else {
            return false;
        }
    }
    return k == key.size();
}

const FieldBinding* FindField(std::span<const FieldBinding> fields, std::string_view key) {
    for (const FieldBinding& f : fields) {
        if (f.name == key) {
            return &f;
        }
    }
    for (const FieldBinding& f : fields) {
        if (EqualFold(key, f.name)) {
            return &f;
        }
    }
    return nullptr;
}

// Receives the parser's events and stores member values into the bound fields. Depth counts
// the containers open around the current event: the body's object is depth 1, so only events
// at depth 1 concern fields and everything deeper belongs to a skipped member. Boost.JSON's
// parser calls its members by their lower-case names.
// NOLINTBEGIN(readability-identifier-naming)
class BodyHandler {
  public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    explicit BodyHandler(std::span<const FieldBinding> fields) : fields_(fields) {}

    [[nodiscard]] const Error& error() const { return error_; }

    static bool on_document_begin(boost::json::error_code& /*ec*/) { return true; }
    static bool on_document_end(boost::json::error_code& /*ec*/) { return true; }

    bool on_object_begin(boost::json::error_code& ec) {
        if (ReadingField()) {
            return Refuse(ec, "object");
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t /*size*/, boost::json::error_code& /*ec*/) {
        --depth_;
        return true;
    }
    bool on_array_begin(boost::json::error_code& ec) {
        if (depth_ == 0 || ReadingField()) {
            return Refuse(ec, "array");
        }
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t /*size*/, boost::json::error_code& /*ec*/) {
        --depth_;
        return true;
    }

    bool on_key_part(boost::json::string_view s, std::size_t /*total*/,
                     boost::json::error_code& /*ec*/) {
        if (depth_ == 1) {
            pending_.append(s.data(), s.size());
        }
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t /*total*/,
                boost::json::error_code& /*ec*/) {
        if (depth_ != 1) {
            return true;
        }
        if (pending_.empty()) {
            field_ = FindField(fields_, {s.data(), s.size()});
        } else {
            pending_.append(s.data(), s.size());
            field_ = FindField(fields_, pending_);
            pending_.clear();
        }
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t /*total*/,
                        boost::json::error_code& ec) {
        if (depth_ == 0 || ReadingIntegerField()) {
            return Refuse(ec, "string");
        }
        if (ReadingField()) {
            pending_.append(s.data(), s.size());
        }
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t /*total*/, boost::json::error_code& ec) {
        if (depth_ == 0 || ReadingIntegerField()) {
            return Refuse(ec, "string");
        }
        if (!ReadingField()) {
            return true;
        }
        bool stored = false;
        if (pending_.empty()) {
            stored = StoreText({s.data(), s.size()}, ec);
        } else {
            pending_.append(s.data(), s.size());
            stored = StoreText(pending_, ec);
            pending_.clear();
        }
        return stored;
    }

    static bool on_number_part(boost::json::string_view /*s*/, boost::json::error_code& /*ec*/) {
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code& ec) {
        return StoreInteger(i, s, ec);
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::json::error_code& ec) {
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return RefuseNumber(ec, s);
        }
        return StoreInteger(static_cast<std::int64_t>(u), s, ec);
    }
    // Numbers with a fraction or an exponent, and integers beyond 64 bits, arrive here; no
    // field takes them, not even 5.0.
    bool on_double(double /*d*/, boost::json::string_view s, boost::json::error_code& ec) {
        return RefuseNumber(ec, s);
    }

    bool on_bool(bool b, boost::json::error_code& ec) {
        if (depth_ == 0 || ReadingField()) {
            return Refuse(ec, b ? "bool true" : "bool false");
        }
        return true;
    }
    // Null anywhere changes nothing, the whole body included.
    static bool on_null(boost::json::error_code& /*ec*/) { return true; }

    static bool on_comment_part(boost::json::string_view /*s*/, boost::json::error_code& /*ec*/) {
        return true;
    }
    static bool on_comment(boost::json::string_view /*s*/, boost::json::error_code& /*ec*/) {
        return true;
    }

  private:
    // Whether the value now arriving is that of a member that matched a field.
    [[nodiscard]] bool ReadingField() const { return depth_ == 1 && field_ != nullptr; }

    bool Fail(boost::json::error_code& ec, Error error) {
        error_ = std::move(error);
        ec = boost::json::error::exception;
        return false;
    }

    bool Refuse(boost::json::error_code& ec, std::string_view what) {
        if (depth_ == 0) {
            return Fail(
                ec, MakeError("json: cannot unmarshal " + std::string(what) + " into an object"));
        }
        return Fail(ec, MakeError("json: cannot unmarshal " + std::string(what) + " into field " +
                                  std::string(field_->name)));
    }

    bool RefuseNumber(boost::json::error_code& ec, boost::json::string_view s) {
        if (depth_ == 0 || ReadingField()) {
            return Refuse(ec, NumberText(s));
        }
        return true;
    }

    // Whether the value now arriving is that of a member whose field holds an integer.
    [[nodiscard]] bool ReadingIntegerField() const {
        return ReadingField() && std::holds_alternative<std::int64_t*>(field_->target);
    }

    bool StoreInteger(std::int64_t value, boost::json::string_view s, boost::json::error_code& ec) {
        if (depth_ == 0 || (ReadingField() && !ReadingIntegerField())) {
            return Refuse(ec, NumberText(s));
        }
        if (ReadingField()) {
            *std::get<std::int64_t*>(field_->target) = value;
        }
        return true;
    }

    // A complete string value for the current field, stored by the field's type.
    bool StoreText(std::string_view text, boost::json::error_code& ec) {
        return std::visit([&](auto* target) { return StoreText(*target, text, ec); },
                          field_->target);
    }
    bool StoreText(std::string& target, std::string_view text, boost::json::error_code& /*ec*/) {
        AssignValidUtf8(target, text);
        return true;
    }
    bool StoreText(datetime::DateTime& target, std::string_view text, boost::json::error_code& ec) {
        Result<datetime::DateTime> time = datetime::ParseRFC3339(text);
        if (!time) {
            return Fail(ec, Wrap("json: cannot parse " + Excerpt(text) + " for field " +
                                     std::string(field_->name) + ": ",
                                 time.error()));
        }
        target = *time;
        return true;
    }
    // The string events refuse text for an integer field before it gets here.
    bool StoreText(std::int64_t& /*target*/, std::string_view /*text*/,
                   boost::json::error_code& ec) {
        return Refuse(ec, "string");
    }

    std::span<const FieldBinding> fields_;
    const FieldBinding* field_ = nullptr;  // the field the current member fills, if any
    std::size_t depth_ = 0;
    std::string pending_;  // a key or field text that arrives in pieces
    Error error_;
};
// NOLINTEND(readability-identifier-naming)

boost::json::parse_options ParseOptions() {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    // Invalid UTF-8 is repaired when stored rather than refused: clients send it by mistake
    // and a replacement character is kinder than a failed request.
    options.allow_invalid_utf8 = true;
    return options;
}

struct ParseOutcome {
    Error error;
    bool malformed = false;  // the parser refused the text, as opposed to a value
};

ParseOutcome Parse(std::string_view body, std::span<const FieldBinding> fields) {
    boost::json::basic_parser<BodyHandler> parser(ParseOptions(), fields);
    boost::json::error_code ec;
    // The parser stops at the end of the first value and leaves the rest unread, which is what
    // we want: only the first value counts.
    parser.write_some(false, body.data(), body.size(), ec);
    if (parser.handler().error().failed()) {
        return {parser.handler().error()};
    }
    if (ec) {
        return {MakeError("json: " + ec.message()), true};
    }
    return {};
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-16 unit a "\uXXXX" escape at `at` stands for, or -1 when there is no such escape.
long EscapedUnit(std::string_view text, std::size_t at) {
    if (at > text.size() || text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') {
        return -1;
    }
    long unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        if (!IsHex(text[i])) {
            return -1;
        }
        const char c = LowerAscii(text[i]);
        unit = unit * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return unit;
}

bool IsHighSurrogate(long unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(long unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Where, inside strings, "\uXXXX" escapes stand for half a surrogate pair without its other
// half. The parser refuses those, whereas we read them as U+FFFD like any other broken text.
std::vector<std::size_t> LoneSurrogateEscapes(std::string_view text) {
    std::vector<std::size_t> found;
    bool inString = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            inString = !inString;
        }
        if (!inString || c != '\\') {
            ++i;
            continue;
        }
        const long unit = EscapedUnit(text, i);
        if (unit < 0) {
            i += 2;  // a one-character escape such as \" or \\ (or a malformed one)
        } else if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
            i += 12;
        } else {
            if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
                found.push_back(i);
            }
            i += 6;
        }
    }
    return found;
}

}  // namespace

Error DecodeJson(std::string_view body, std::span<const FieldBinding> fields) {
    ParseOutcome outcome = Parse(body, fields);
    if (!outcome.malformed) {
        return outcome.error;
    }
    // Only a refused body pays for this scan, and only one with lone surrogates for the copy.
    const std::vector<std::size_t> lone = LoneSurrogateEscapes(body);
    if (lone.empty()) {
        return outcome.error;
    }
    std::string repaired(body);
    for (const std::size_t at : lone) {
        repaired.replace(at, 6, "\\ufffd");
    }
    return Parse(repaired, fields).error;
}

}  // namespace talvora::json
