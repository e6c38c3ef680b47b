#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "internal/platform/time/date_time.hpp"

namespace talvora::json {

// One member of a record: its JSON name, the element name XML bodies use for it (empty when
// XML never fills it), and the data member.
template <typename Record, typename T>
struct Field {
    std::string_view name;
    std::string_view xmlName;
    T Record::*member;
};

template <typename Record, typename T>
constexpr Field<Record, T> MakeField(std::string_view name, std::string_view xmlName,
                                     T Record::*member) {
    return {name, xmlName, member};
}

// A record describes its JSON members, in order, with `static constexpr auto Fields()` giving a
// std::tuple of Field values. Members left out are never written nor read.
template <typename R>
concept Record = requires {
    R::Fields();
};

// The value types a request body can fill.
template <typename T>
concept BodyValue = std::same_as<T, std::int64_t> || std::same_as<T, std::string> ||
    std::same_as<T, datetime::DateTime>;

// Where a decoded value goes: the data member of one record object, typed, so that a decoder
// can only store an integer into an integer, text into text and a date-time into a date-time.
using FieldTarget = std::variant<std::int64_t*, std::string*, datetime::DateTime*>;

// A field of one record object, bound for decoding: the decoders are not templates, so they
// fill fields through these.
struct FieldBinding {
    std::string_view name;
    std::string_view xmlName;
    FieldTarget target;
};

namespace detail {

template <typename F>
inline constexpr bool kIsBodyField = false;
template <typename R, typename T>
inline constexpr bool kIsBodyField<Field<R, T>> = BodyValue<T>;

template <typename Fields>
inline constexpr bool kAreBodyFields = false;
template <typename... F>
inline constexpr bool kAreBodyFields<std::tuple<F...>> = (kIsBodyField<F> && ...);

}  // namespace detail

// A record a request body can fill: every one of its fields holds a BodyValue.
template <typename R>
concept BodyRecord = Record<R> && detail::kAreBodyFields<decltype(R::Fields())>;

// The binding of `field` to its member in `record`.
template <typename R, BodyValue T>
FieldBinding BindField(R& record, const Field<R, T>& field) {
    return {field.name, field.xmlName,
            FieldTarget{std::in_place_type<T*>, &(record.*field.member)}};
}

// The bindings of every field of `record`, in field order.
template <BodyRecord R>
auto Bind(R& record) {
    return std::apply(
        [&record](const auto&... field) {
            return std::array<FieldBinding, sizeof...(field)>{BindField(record, field)...};
        },
        R::Fields());
}

}  // namespace talvora::json
