#include "internal/platform/json/writer.hpp"

#include <array>
#include <charconv>

#include "internal/platform/json/escape.hpp"

namespace talvora::json {
namespace {

constexpr std::size_t kInitialCapacity = 256;
constexpr std::size_t kIndentWidth = 2;

template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
    std::array<char, 24> digits{};
    const std::to_chars_result written =
        std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), written.ptr);
}

}  // namespace

Appender::Appender(bool pretty) : pretty_(pretty) {
    out_.reserve(kInitialCapacity);
}

void Appender::NewLine() {
    if (pretty_) {
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(depth_) * kIndentWidth, ' ');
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
            out_.push_back(',');
        }
        NewLine();
    }
    containerEmpty_ = false;
}

void Appender::BeginObject() {
    BeforeValue();
    out_.push_back('{');
    ++depth_;
    containerEmpty_ = true;
}

void Appender::EndObject() {
    --depth_;
    if (!containerEmpty_) {
        NewLine();
    }
    out_.push_back('}');
    containerEmpty_ = false;
}

void Appender::BeginArray() {
    BeforeValue();
    out_.push_back('[');
    ++depth_;
    containerEmpty_ = true;
}

void Appender::EndArray() {
    --depth_;
    if (!containerEmpty_) {
        NewLine();
    }
    out_.push_back(']');
    containerEmpty_ = false;
}

void Appender::Key(std::string_view name) {
    BeforeValue();
    AppendQuoted(out_, name);
    out_.append(pretty_ ? ": " : ":");
    afterKey_ = true;
}

void Appender::Null() {
    BeforeValue();
    out_.append("null");
}

void Appender::Bool(bool value) {
    BeforeValue();
    out_.append(value ? "true" : "false");
}

void Appender::Int(std::int64_t value) {
    BeforeValue();
    AppendInteger(out_, value);
}

void Appender::Uint(std::uint64_t value) {
    BeforeValue();
    AppendInteger(out_, value);
}

void Appender::String(std::string_view value) {
    BeforeValue();
    AppendQuoted(out_, value);
}

void Appender::Time(const datetime::DateTime& value) {
    BeforeValue();
    const std::int64_t year = datetime::ToCivil(value).year;
    if (year < 0 || year > 9999) {
        if (!error_) {
            error_ = MakeError("json: date-time year " + std::to_string(year) +
                               " outside of range [0,9999]");
        }
        out_.append("null");
        return;
    }
    out_.push_back('"');
    datetime::AppendRFC3339(out_, value);
    out_.push_back('"');
}

Result<std::string> Appender::Finish() && {
    if (error_) {
        return error_;
    }
    out_.push_back('\n');
    return std::move(out_);
}

}  // namespace talvora::json
