#include "internal/config/env_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "internal/platform/text/quote.hpp"

namespace talvora::config {
namespace {

using Variables = std::map<std::string, std::string>;

constexpr std::string_view kEnvFileName = ".env";
constexpr std::string_view kExportKeyword = "export";
constexpr std::string_view kNextLine = "\xC2\x85";      // U+0085
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";  // U+00A0
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

std::string NormaliseLineEndings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out.push_back(text[i]);
        }
    }
    return out;
}

[[nodiscard]] constexpr bool IsAsciiBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Blanks separate words on a line; unlike white space they never include the line feed.
[[nodiscard]] std::size_t BlankWidthAt(std::string_view s, std::size_t pos) noexcept {
    if (pos >= s.size()) {
        return 0;
    }
    if (IsAsciiBlank(s[pos])) {
        return 1;
    }
    const std::string_view pair = s.substr(pos, 2);
    return pair == kNextLine || pair == kNoBreakSpace ? 2 : 0;
}

// A lead byte is never a continuation byte, so a two-byte blank at the very end is a whole
// character whatever precedes it.
[[nodiscard]] std::size_t TrailingBlankWidth(std::string_view s) noexcept {
    if (s.empty()) {
        return 0;
    }
    if (IsAsciiBlank(s.back())) {
        return 1;
    }
    return s.ends_with(kNextLine) || s.ends_with(kNoBreakSpace) ? 2 : 0;
}

[[nodiscard]] constexpr bool IsWideWhiteSpace(char32_t rune) noexcept {
    return rune == 0x1680 || (rune >= 0x2000 && rune <= 0x200A) || rune == 0x2028 ||
           rune == 0x2029 || rune == 0x202F || rune == 0x205F || rune == 0x3000;
}

[[nodiscard]] std::size_t WhiteSpaceWidthAt(std::string_view s, std::size_t pos) noexcept {
    if (pos >= s.size()) {
        return 0;
    }
    if (s[pos] == '\n') {
        return 1;
    }
    if (const std::size_t blank = BlankWidthAt(s, pos); blank > 0) {
        return blank;
    }
    const text::DecodedRune decoded = text::DecodeRune(s.substr(pos));
    return decoded.valid && IsWideWhiteSpace(decoded.rune) ? decoded.width : 0;
}

[[nodiscard]] std::string_view TrimTrailingBlanks(std::string_view s) noexcept {
    for (std::size_t width = TrailingBlankWidth(s); width > 0; width = TrailingBlankWidth(s)) {
        s.remove_suffix(width);
    }
    return s;
}

[[nodiscard]] std::string_view TrimBlanks(std::string_view s) noexcept {
    for (std::size_t width = BlankWidthAt(s, 0); width > 0; width = BlankWidthAt(s, 0)) {
        s.remove_prefix(width);
    }
    return TrimTrailingBlanks(s);
}

[[nodiscard]] constexpr bool IsAsciiLetterOrDigit(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

[[nodiscard]] constexpr bool IsNameCharacter(char c) noexcept {
    return IsAsciiLetterOrDigit(c) || c == '_' || c == '.';
}

[[nodiscard]] constexpr bool IsReferenceNameCharacter(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "# note" ends an unquoted value only where a blank precedes the "#", so "#" inside a word
// (colours, URL fragments) survives; the rightmost such "#" wins so that a value may itself
// contain " # ". A "#" opening the value is taken as data: KEY= # x means the text "# x".
[[nodiscard]] std::string_view StripInlineComment(std::string_view raw) noexcept {
    for (std::size_t end = raw.size(); end > 1; --end) {
        const std::size_t hash = end - 1;
        if (raw[hash] == '#' && TrailingBlankWidth(raw.substr(0, hash)) > 0) {
            return raw.substr(0, hash);
        }
    }
    return raw;
}

// \n and \r are the only escapes that produce a different character; \$ is kept whole so that
// reference expansion can tell an escaped dollar from a live one.
std::string UnescapeDoubleQuoted(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out.push_back(s[i]);
            continue;
        }
        const char escaped = s[++i];
        if (escaped == 'n') {
            out.push_back('\n');
        } else if (escaped == 'r') {
            out.push_back('\r');
        } else if (escaped == '$') {
            out += "\\$";
        } else {
            out.push_back(escaped);
        }
    }
    return out;
}

// The length of the reference "$", "(" optional, "{" optional, NAME, "}" optional that starts at
// `dollar`, and where its name lies; length 0 when no name follows.
struct Reference {
    std::size_t length = 0;
    std::string_view name;
};

[[nodiscard]] Reference ReferenceAt(std::string_view s, std::size_t dollar) noexcept {
    std::size_t i = dollar + 1;
    for (const char opening : {'(', '{'}) {
        if (i < s.size() && s[i] == opening) {
            ++i;
        }
    }
    const std::size_t nameStart = i;
    while (i < s.size() && IsReferenceNameCharacter(s[i])) {
        ++i;
    }
    if (i == nameStart) {
        return {};
    }
    const std::string_view name = s.substr(nameStart, i - nameStart);
    if (i < s.size() && s[i] == '}') {
        ++i;
    }
    return {i - dollar, name};
}

// Only assignments made earlier in the same file are visible, so a file means the same thing
// whatever environment it is loaded into. "\$" is how a file writes a literal dollar: the
// backslash goes and whatever follows the dollar is kept as written.
// A value that refers to itself twice doubles with every line, so a few kilobytes of file could
// otherwise grow a value to gigabytes.
constexpr std::size_t kMaxExpandedValue = std::size_t{1} << 20;

Result<std::string> ExpandReferences(std::string_view s, const Variables& earlier) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
            out.push_back('$');
            i += 2;
            continue;
        }
        const Reference reference = s[i] == '$' ? ReferenceAt(s, i) : Reference{};
        if (reference.length == 0) {
            out.push_back(s[i]);
            ++i;
            continue;
        }
        if (const auto found = earlier.find(std::string(reference.name)); found != earlier.end()) {
            if (found->second.size() >
                kMaxExpandedValue - std::min(out.size(), kMaxExpandedValue)) {
                return MakeError("value expands past 1 MiB");
            }
            out += found->second;
        }
        i += reference.length;
    }
    return out;
}

std::string ReplaceInvalidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const text::DecodedRune decoded = text::DecodeRune(s);
        if (decoded.valid) {
            out.append(s.substr(0, decoded.width));
        } else {
            out.append(kReplacementCharacter);
        }
        s.remove_prefix(decoded.width);
    }
    return out;
}

[[nodiscard]] constexpr bool IsQuote(char c) noexcept {
    return c == '"' || c == '\'';
}

// A name, or the sign that the text ended before any "=" or ":".
struct NameOutcome {
    std::string name;
    bool separated = false;
};

// Walks the text one statement at a time. Every step either consumes at least one character or
// ends the walk, so no input can make it loop.
class EnvFileParser {
  public:
    explicit EnvFileParser(std::string text) : text_(std::move(text)) {}

    Result<Variables> Run() && {
        while (SkipToNextStatement()) {
            if (Error error = ParseStatement(); error.failed()) {
                return error;
            }
        }
        return std::move(variables_);
    }

  private:
    [[nodiscard]] std::string_view Rest() const noexcept {
        return std::string_view(text_).substr(pos_);
    }

    [[nodiscard]] bool AtEnd() const noexcept { return pos_ >= text_.size(); }

    void SkipBlanks() noexcept {
        for (std::size_t w = BlankWidthAt(text_, pos_); w > 0; w = BlankWidthAt(text_, pos_)) {
            pos_ += w;
        }
    }

    // Skips white space and whole-line comments; false once nothing but those is left.
    bool SkipToNextStatement() noexcept {
        for (;;) {
            for (std::size_t w = WhiteSpaceWidthAt(text_, pos_); w > 0;
                 w = WhiteSpaceWidthAt(text_, pos_)) {
                pos_ += w;
            }
            if (AtEnd()) {
                return false;
            }
            if (text_[pos_] != '#') {
                return true;
            }
            pos_ = std::min(text_.find('\n', pos_), text_.size());
        }
    }

    // "export" is a prefix only when a blank follows it, so "export=1" assigns "export".
    void SkipExportPrefix() noexcept {
        if (Rest().starts_with(kExportKeyword) &&
            BlankWidthAt(text_, pos_ + kExportKeyword.size()) > 0) {
            pos_ += kExportKeyword.size();
            SkipBlanks();
        }
    }

    Error ParseStatement() {
        SkipExportPrefix();
        if (AtEnd()) {
            return MakeError("zero length string");
        }
        const std::size_t nameStart = pos_;
        Result<NameOutcome> name = ReadName();
        if (!name) {
            return name.error();
        }
        if (!name->separated) {
            variables_.insert_or_assign(std::string{}, text_.substr(nameStart));
            pos_ = text_.size();
            return {};
        }
        SkipBlanks();
        Result<std::string> value = ReadValue();
        if (!value) {
            return value.error();
        }
        variables_.insert_or_assign(std::move(name->name), std::move(*value));
        return {};
    }

    Result<NameOutcome> ReadName() {
        const std::size_t start = pos_;
        std::size_t i = start;
        while (i < text_.size()) {
            const char c = text_[i];
            if (c == '=' || c == ':') {
                pos_ = i + 1;
                const std::string_view name = std::string_view(text_).substr(start, i - start);
                return NameOutcome{std::string(TrimTrailingBlanks(name)), true};
            }
            if (IsNameCharacter(c)) {
                ++i;
            } else if (const std::size_t blank = BlankWidthAt(text_, i); blank > 0) {
                i += blank;
            } else {
                return UnexpectedCharacter(i, start);
            }
        }
        return NameOutcome{};
    }

    [[nodiscard]] Error UnexpectedCharacter(std::size_t at, std::size_t nameStart) const {
        const std::string_view text(text_);
        const std::size_t width = text::DecodeRune(text.substr(at)).width;
        return MakeError("unexpected character " + text::Quote(text.substr(at, width)) +
                         " in variable name near " + text::Quote(text.substr(nameStart)));
    }

    Result<std::string> ReadValue() {
        if (!AtEnd() && IsQuote(text_[pos_])) {
            return ReadQuotedValue();
        }
        return ReadUnquotedValue();
    }

    Result<std::string> ReadUnquotedValue() {
        const std::size_t end = std::min(text_.find_first_of("\n\r", pos_), text_.size());
        const std::string_view raw = std::string_view(text_).substr(pos_, end - pos_);
        pos_ = end;
        const std::string_view value = TrimBlanks(StripInlineComment(raw));
        Result<std::string> expanded = ExpandReferences(value, variables_);
        if (!expanded) {
            return expanded.error();
        }
        return ReplaceInvalidUtf8(*expanded);
    }

    // A quote preceded by a backslash never closes the value, even when that backslash is itself
    // escaped; the search runs across lines so values may span several.
    [[nodiscard]] std::size_t FindClosingQuote(std::size_t opening) const noexcept {
        const char quote = text_[opening];
        for (std::size_t at = text_.find(quote, opening + 1); at != std::string::npos;
             at = text_.find(quote, at + 1)) {
            if (text_[at - 1] != '\\') {
                return at;
            }
        }
        return std::string::npos;
    }

    Result<std::string> ReadQuotedValue() {
        const std::size_t opening = pos_;
        const char quote = text_[opening];
        const std::size_t closing = FindClosingQuote(opening);
        const std::string_view text(text_);
        if (closing == std::string::npos) {
            const std::size_t lineEnd = text_.find('\n', opening);
            return MakeError("unterminated quoted value " +
                             std::string(text.substr(opening, lineEnd - opening)));
        }
        pos_ = closing + 1;
        std::string_view inner = text.substr(opening + 1, closing - opening - 1);
        while (!inner.empty() && inner.front() == quote) {
            inner.remove_prefix(1);
        }
        while (!inner.empty() && inner.back() == quote) {
            inner.remove_suffix(1);
        }
        if (quote == '\'') {
            return std::string(inner);
        }
        return ExpandReferences(UnescapeDoubleQuoted(inner), variables_);
    }

    std::string text_;
    std::size_t pos_ = 0;
    Variables variables_;
};

// The unique_ptr holding the FILE is its owner; there is no gsl::owner to pass along.
struct FileCloser {
    void operator()(std::FILE* file) const noexcept {
        static_cast<void>(std::fclose(file));  // NOLINT(cppcoreguidelines-owning-memory)
    }
};

[[nodiscard]] std::string ErrnoText() {
    return std::generic_category().message(errno);
}

Result<std::string> ReadWholeFile(std::string_view path) {
    const std::string name(path);
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rb"));
    if (!file) {
        return MakeError("open " + name + ": " + ErrnoText());
    }
    std::string contents;
    std::array<char, 4096> buffer{};
    for (;;) {
        const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (count < buffer.size() && std::ferror(file.get()) != 0) {
            return MakeError("read " + name + ": " + ErrnoText());
        }
        contents.append(buffer.data(), count);
        if (count < buffer.size()) {
            return contents;
        }
    }
}

// setenv without overwrite leaves a variable that exists, even with an empty value, alone.
Error ExportMissing(const Variables& variables) {
    for (const auto& [name, value] : variables) {
        if (name.empty()) {
            continue;
        }
        if (::setenv(name.c_str(), value.c_str(), 0) != 0) {
            return MakeError("setenv " + name + ": " + ErrnoText());
        }
    }
    return {};
}

}  // namespace

Result<Variables> ParseEnvFile(std::string_view text) {
    return EnvFileParser(NormaliseLineEndings(text)).Run();
}

Error LoadEnvFile() {
    const Result<std::string> contents = ReadWholeFile(kEnvFileName);
    if (!contents) {
        return contents.error();
    }
    const Result<Variables> variables = ParseEnvFile(*contents);
    if (!variables) {
        return variables.error();
    }
    return ExportMissing(*variables);
}

}  // namespace talvora::config
