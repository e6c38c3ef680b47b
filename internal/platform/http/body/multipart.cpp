#include "internal/platform/http/body/multipart.hpp"

#include <optional>
#include <string>

#include "internal/platform/errors/result.hpp"

namespace talvora::http {
namespace {

bool IsLinearBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view SkipLinearBlanks(std::string_view s) {
    while (!s.empty() && IsLinearBlank(s.front())) {
        s.remove_prefix(1);
    }
    return s;
}

bool IsTokenChar(char c) {
    if (c <= ' ' || c >= 0x7f) {
        return false;
    }
    constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
    return kSpecials.find(c) == std::string_view::npos;
}

std::string_view TakeToken(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && IsTokenChar(s[n])) {
        ++n;
    }
    const std::string_view token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A parameter value: a token, or a quoted string with backslash escapes.
std::optional<std::string> TakeValue(std::string_view& s) {
    if (s.empty() || s.front() != '"') {
        const std::string_view token = TakeToken(s);
        if (token.empty()) {
            return std::nullopt;
        }
        return std::string(token);
    }
    std::string value;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '"') {
            s.remove_prefix(i + 1);
            return value;
        }
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
        }
        value.push_back(s[i]);
    }
    return std::nullopt;  // unterminated
}

// The boundary parameter among "; name=value" pairs; a malformed list fails like a missing
// boundary would, since the body cannot be read either way.
Result<std::string> FindBoundary(std::string_view parameters) {
    std::optional<std::string> boundary;
    for (;;) {
        parameters = SkipLinearBlanks(parameters);
        if (parameters.empty()) {
            break;
        }
        if (parameters.front() != ';') {
            return MakeError("mime: invalid media parameter");
        }
        parameters = SkipLinearBlanks(parameters.substr(1));
        if (parameters.empty()) {
            break;  // a trailing ";" is harmless
        }
        const std::string_view name = TakeToken(parameters);
        parameters = SkipLinearBlanks(parameters);
        if (name.empty() || parameters.empty() || parameters.front() != '=') {
            return MakeError("mime: invalid media parameter");
        }
        parameters = SkipLinearBlanks(parameters.substr(1));
        auto value = TakeValue(parameters);
        if (!value) {
            return MakeError("mime: invalid media parameter");
        }
        if (EqualsIgnoringCase(name, "boundary")) {
            if (boundary) {
                return MakeError("mime: duplicate parameter name");
            }
            boundary = std::move(*value);
        }
    }
    if (!boundary || boundary->empty()) {
        return MakeError("no multipart boundary param in Content-Type");
    }
    return std::move(*boundary);
}

// The line starting at `pos`, its line feed included (none for the last line).
std::string_view LineAt(std::string_view body, std::size_t pos) {
    const auto lf = body.find('\n', pos);
    return lf == std::string_view::npos ? body.substr(pos) : body.substr(pos, lf - pos + 1);
}

// Whether `rest` is nothing but blanks up to the line's end.
bool EndsLine(std::string_view rest, bool endOfBodyCounts) {
    rest = SkipLinearBlanks(rest);
    return rest == "\n" || rest == "\r\n" || (endOfBodyCounts && rest.empty());
}

enum class BoundaryLine { None, Delimiter, Close };

BoundaryLine Classify(std::string_view line, std::string_view boundary) {
    if (!line.starts_with("--") || !line.substr(2).starts_with(boundary)) {
        return BoundaryLine::None;
    }
    const std::string_view rest = line.substr(2 + boundary.size());
    if (rest.starts_with("--") && EndsLine(rest.substr(2), true)) {
        return BoundaryLine::Close;
    }
    return EndsLine(rest, false) ? BoundaryLine::Delimiter : BoundaryLine::None;
}

bool IsHeaderNameChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsHeaderLine(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return false;
    }
    for (const char c : line.substr(0, colon)) {
        if (!IsHeaderNameChar(c)) {
            return false;
        }
    }
    return true;
}

// Steps `pos` past a part's header block and the empty line that ends it.
Error SkipPartHeaders(std::string_view body, std::size_t& pos) {
    bool first = true;
    while (pos < body.size()) {
        const std::string_view raw = LineAt(body, pos);
        if (raw.back() != '\n') {
            break;  // the body ended inside the header block
        }
        pos += raw.size();
        std::string_view line = raw.substr(0, raw.size() - 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            return {};
        }
        const bool continuation = IsLinearBlank(line.front());
        if ((continuation && first) || (!continuation && !IsHeaderLine(line))) {
            return MakeError("multipart: malformed part header line");
        }
        first = false;
    }
    return MakeError("multipart: part headers not ended by an empty line");
}

// Where the delimiter that ends the part starting at `pos` begins: "--" plus the boundary at
// the start of a line, followed by a blank, a line end, "--" or the end of the body. A line
// that merely starts with the boundary text is part content.
std::optional<std::size_t> FindPartEnd(std::string_view body, std::size_t pos,
                                       std::string_view boundary) {
    for (std::size_t at = body.find("--", pos); at != std::string_view::npos;
         at = body.find("--", at + 1)) {
        if (at == 0 || body[at - 1] != '\n' || !body.substr(at + 2).starts_with(boundary)) {
            continue;
        }
        const std::string_view after = body.substr(at + 2 + boundary.size());
        if (after.empty() || IsLinearBlank(after.front()) || after.front() == '\r' ||
            after.front() == '\n' || after.starts_with("--")) {
            return at;
        }
    }
    return std::nullopt;
}

Error ValidateParts(std::string_view body, std::string_view boundary) {
    std::size_t pos = 0;
    // The preamble: everything before the first delimiter line is skipped.
    for (;;) {
        if (pos >= body.size()) {
            return MakeError("multipart: no delimiter line");
        }
        const std::string_view line = LineAt(body, pos);
        pos += line.size();
        const BoundaryLine kind = Classify(line, boundary);
        if (kind == BoundaryLine::Close) {
            return {};
        }
        if (kind == BoundaryLine::Delimiter) {
            break;
        }
    }
    for (;;) {
        if (Error error = SkipPartHeaders(body, pos); error.failed()) {
            return error;
        }
        const auto end = FindPartEnd(body, pos, boundary);
        if (!end) {
            return MakeError("multipart: missing closing delimiter");
        }
        const std::string_view line = LineAt(body, *end);
        pos = *end + line.size();
        switch (Classify(line, boundary)) {
            case BoundaryLine::Close:
                return {};  // an epilogue after it is ignored
            case BoundaryLine::Delimiter:
                continue;
            case BoundaryLine::None:
                return MakeError("multipart: malformed delimiter line");
        }
    }
}

}  // namespace

Error ValidateMultipart(std::string_view parameters, std::string_view body) {
    auto boundary = FindBoundary(parameters);
    if (!boundary) {
        return boundary.error();
    }
    return ValidateParts(body, *boundary);
}

}  // namespace talvora::http
