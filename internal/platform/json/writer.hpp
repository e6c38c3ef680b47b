#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/errors/result.hpp"
#include "internal/platform/json/fields.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::json {

// `name` as a JSON string literal, quotes included, followed by the colon that ends a key.
std::string QuotedKeyText(std::string_view name);

// Builds JSON text one token at a time, compact or in the two-space indented style: one member
// or element per line, one blank after each colon, "{}" and "[]" for empty containers. The
// caller keeps the nesting balanced; the appender only tracks what separator comes next.
class Appender {
  public:
    explicit Appender(bool pretty);

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    // The member name; the next value written belongs to it.
    void Key(std::string_view name);
    // The same with the name already written as QuotedKeyText makes it.
    void QuotedKey(std::string_view keyText);

    void Null();
    void Bool(bool value);
    void Int(std::int64_t value);
    void Uint(std::uint64_t value);
    void String(std::string_view value);
    // RFC 3339 text in the value's own offset. A year that text cannot hold makes Finish fail.
    void Time(const datetime::DateTime& value);

    // Room for about `bytes` more text, made now rather than by growing step by step.
    void Expect(std::size_t bytes);

    // The text plus one "\n", or the first error met while writing.
    [[nodiscard]] Result<std::string> Finish() &&;

  private:
    void BeforeValue();
    void NewLine();
    // `n` writable bytes at the end of the text; Put and Advance move the end past them.
    char* Room(std::size_t n) {
        if (text_.size() - used_ < n) [[unlikely]] {
            Grow(n);
        }
        return text_.data() + used_;
    }
    void Grow(std::size_t n);
    void Advance(const char* end) { used_ = static_cast<std::size_t>(end - text_.data()); }
    void Put(char c) {
        *Room(1) = c;
        ++used_;
    }
    void Put(std::string_view s) {
        std::memcpy(Room(s.size()), s.data(), s.size());
        used_ += s.size();
    }
    // Hands the text to code that appends to a std::string; Room takes it back.
    std::string& Settled();

    // The text is text_'s first used_ bytes; the rest is room already allocated, so that small
    // pieces are written without std::string's bookkeeping for every one.
    std::string text_;
    std::size_t used_ = 0;
    Error error_;
    int depth_ = 0;
    bool pretty_;
    bool containerEmpty_ = true;
    bool afterKey_ = false;
};

namespace detail {

// A record's keys ("name":), quoted once per record type rather than for every record written.
template <Record R>
const auto& KeyTexts() {
    static const auto names = std::apply(
        [](const auto&... field) {
            return std::array<std::string, sizeof...(field)>{QuotedKeyText(field.name)...};
        },
        R::Fields());
    return names;
}

template <typename T>
inline constexpr bool kIsVector = false;
template <typename T, typename A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

// Maps ordered by the standard comparison only: that order is byte order, which the text
// promises.
template <typename T>
inline constexpr bool kIsStringMap = false;
template <typename V, typename A>
inline constexpr bool kIsStringMap<std::map<std::string, V, std::less<std::string>, A>> = true;
template <typename V, typename A>
inline constexpr bool kIsStringMap<std::map<std::string, V, std::less<>, A>> = true;

template <typename T>
inline constexpr bool kIsVariant = false;
template <typename... Ts>
inline constexpr bool kIsVariant<std::variant<Ts...>> = true;

template <typename T>
concept CharacterType = std::same_as<T, char> || std::same_as<T, signed char> ||
    std::same_as<T, unsigned char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

// Integers are numbers; a lone character is not, so it is refused at compile time rather than
// written as its code.
template <typename T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool> && !CharacterType<T>;

template <typename T>
inline constexpr bool kUnsupported = false;

template <typename T>
void WriteValue(Appender& out, const T& value);

template <Record R>
void WriteRecord(Appender& out, const R& record) {
    const auto& names = KeyTexts<R>();
    out.BeginObject();
    std::apply(
        [&](const auto&... field) {
            std::size_t i = 0;
            ((out.QuotedKey(names[i++]), WriteValue(out, record.*(field.member))), ...);
        },
        R::Fields());
    out.EndObject();
}

// Bytes an element of a list is guessed to take, so that a list's text is allocated once: an
// appointment takes 60 to 80, by the length of its ids.
inline constexpr std::size_t kElementBytesGuess = 80;

template <typename T>
void WriteValue(Appender& out, const T& value) {
    if constexpr (std::same_as<T, bool>) {
        out.Bool(value);
    } else if constexpr (JsonInteger<T> && std::is_signed_v<T>) {
        out.Int(value);
    } else if constexpr (JsonInteger<T>) {
        out.Uint(value);
    } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, std::string_view>) {
        if (value == nullptr) {
            out.Null();
        } else {
            out.String(value);
        }
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out.String(value);
    } else if constexpr (std::same_as<T, datetime::DateTime>) {
        out.Time(value);
    } else if constexpr (kIsVector<T>) {
        out.Expect(value.size() * kElementBytesGuess);
        out.BeginArray();
        for (const auto& element : value) {
            WriteValue(out, element);
        }
        out.EndArray();
    } else if constexpr (kIsStringMap<T>) {
        out.BeginObject();
        for (const auto& [key, element] : value) {
            out.Key(key);
            WriteValue(out, element);
        }
        out.EndObject();
    } else if constexpr (kIsVariant<T>) {
        std::visit([&out](const auto& alternative) { WriteValue(out, alternative); }, value);
    } else if constexpr (Record<T>) {
        WriteRecord(out, value);
    } else {
        static_assert(kUnsupported<T>, "no JSON form for this type");
    }
}

}  // namespace detail

// `value` as JSON text followed by one "\n", compact or indented. Supported: integers, bool,
// strings, datetime::DateTime (RFC 3339), std::vector, std::map keyed by std::string (keys come
// out in byte order), std::variant of these, and json::Record types (members in field order).
// Fails when a date-time's year lies outside 0000..9999.
template <typename T>
[[nodiscard]] Result<std::string> Encode(const T& value, bool pretty) {
    Appender out(pretty);
    detail::WriteValue(out, value);
    return std::move(out).Finish();
}

}  // namespace talvora::json
