#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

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

// The value kinds a request body can fill.
enum class FieldKind { Int64, String, DateTime };

// A field of one record object, bound for decoding: the decoders are not templates, so they
// fill fields through these.
struct FieldBinding {
    std::string_view name;
    std::string_view xmlName;
    FieldKind kind;
    void* target;  // std::int64_t*, std::string* or datetime::DateTime*, by kind
};

namespace detail {

template <typename T>
constexpr FieldKind KindOf() {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        return FieldKind::Int64;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return FieldKind::String;
    } else {
        static_assert(std::is_same_v<T, datetime::DateTime>,
                      "a request field is an integer, text or date-time");
        return FieldKind::DateTime;
    }
}

}  // namespace detail

// The bindings of every field of `record`, in field order.
template <Record R>
auto Bind(R& record) {
    return std::apply(
        [&record](const auto&... field) {
            return std::array<FieldBinding, sizeof...(field)>{FieldBinding{
                field.name, field.xmlName,
                detail::KindOf<std::remove_cvref_t<decltype(record.*(field.member))>>(),
                static_cast<void*>(&(record.*(field.member)))}...};
        },
        R::Fields());
}

}  // namespace talvora::json
