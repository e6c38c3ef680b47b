#include "internal/platform/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "internal/platform/json/escape.hpp"

namespace talvora::json {
namespace {

constexpr std::size_t kInitialCapacity = 256;
constexpr std::size_t kIndentWidth = 2;
// The longest integer text: 20 digits of a uint64 or a sign and 19 digits.
constexpr std::size_t kIntegerRoom = 20;

}  // namespace

std::string QuotedKeyText(std::string_view name) {
    std::string quoted;
    AppendQuoted(quoted, name);
    quoted.push_back(':');
    return quoted;
}

// The text's memory is taken at the first write, so a list that announces its size first
// (Expect) gets it in one allocation.
Appender::Appender(bool pretty) : pretty_(pretty) {}

// Growing in steps of at least double, as std::string would on its own.
void Appender::Grow(std::size_t n) {
    text_.resize(std::max({kInitialCapacity, text_.capacity(), 2 * text_.size(), used_ + n}));
}

std::string& Appender::Settled() {
    text_.resize(used_);
    return text_;
}

void Appender::Expect(std::size_t bytes) {
    Room(bytes);
}

void Appender::NewLine() {
    if (pretty_) {
        const std::size_t indent = static_cast<std::size_t>(depth_) * kIndentWidth;
        char* p = Room(1 + indent);
        *p = '\n';
        std::memset(p + 1, ' ', indent);
        used_ += 1 + indent;
    }
}

// A value right after its key needs nothing more; inside a container every value but the
// first is preceded by a comma, and in the indented form each starts its own line.
void Appender::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (depth_ > 0) {
        if (!containerEmpty_) {
            Put(',');
        }
        NewLine();
    }
    containerEmpty_ = false;
}

void Appender::BeginObject() {
    BeforeValue();
    Put('{');
    ++depth_;
    containerEmpty_ = true;
}

void Appender::EndObject() {
    --depth_;
    if (!containerEmpty_) {
        NewLine();
    }
    Put('}');
    containerEmpty_ = false;
}

void Appender::BeginArray() {
    BeforeValue();
    Put('[');
    ++depth_;
    containerEmpty_ = true;
}

void Appender::EndArray() {
    --depth_;
    if (!containerEmpty_) {
        NewLine();
    }
    Put(']');
    containerEmpty_ = false;
}

void Appender::Key(std::string_view name) {
    BeforeValue();
    AppendQuoted(Settled(), name);
    used_ = text_.size();
    Put(pretty_ ? std::string_view(": ") : std::string_view(":"));
    afterKey_ = true;
}

void Appender::QuotedKey(std::string_view keyText) {
    BeforeValue();
    Put(keyText);
    if (pretty_) {
        Put(' ');
    }
    afterKey_ = true;
}

void Appender::Null() {
    BeforeValue();
    Put("null");
}

void Appender::Bool(bool value) {
    BeforeValue();
    Put(value ? std::string_view("true") : std::string_view("false"));
}

void Appender::Int(std::int64_t value) {
    BeforeValue();
    char* p = Room(kIntegerRoom);
    Advance(std::to_chars(p, p + kIntegerRoom, value).ptr);
}

void Appender::Uint(std::uint64_t value) {
    BeforeValue();
    char* p = Room(kIntegerRoom);
    Advance(std::to_chars(p, p + kIntegerRoom, value).ptr);
}

void Appender::String(std::string_view value) {
    BeforeValue();
    AppendQuoted(Settled(), value);
    used_ = text_.size();
}

void Appender::Time(const datetime::DateTime& value) {
    BeforeValue();
    const datetime::CivilTime civil = datetime::ToCivil(value);
    if (civil.year < 0 || civil.year > 9999) {
        if (error_.ok()) {
            error_ = MakeError("json: date-time year " + std::to_string(civil.year) +
                               " outside of range [0,9999]");
        }
        Put("null");
        return;
    }
    char* p = Room(datetime::kMaxTextLength + 2);
    *p++ = '"';
    p = datetime::WriteRFC3339(p, value, civil);
    *p++ = '"';
    Advance(p);
}

Result<std::string> Appender::Finish() && {
    if (error_.failed()) {
        return error_;
    }
    Put('\n');
    return std::move(Settled());
}

}  // namespace talvora::json
