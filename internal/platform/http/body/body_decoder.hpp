#pragma once

#include <span>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/routing/context.hpp"
#include "internal/platform/json/fields.hpp"

namespace talvora::http {

// Fills `fields` from the request body, chosen by the media type of the Content-Type header
// (the text before its first ";", blanks around it trimmed, compared exactly):
//   application/json                   the JSON body rules
//   application/xml, text/xml          the XML body rules
//   application/x-www-form-urlencoded  checked (at most 10 MiB, and the query string with it),
//   multipart/form-data                checked (boundary, parts, and the query string);
//                                      neither fills a field, as records carry no form names
// A request that declares an empty body succeeds at once with nothing filled. Any other media
// type, none included, is a StatusError 415; every other failure a StatusError 400 whose inner
// error says what was wrong. Path parameters and the query string never fill a field.
[[nodiscard]] Error DecodeBody(const Context& c, std::span<const json::FieldBinding> fields);

// Decodes the request body into `record`; on failure the record may be partly filled.
template <json::BodyRecord R>
[[nodiscard]] Error Decode(const Context& c, R& record) {
    const auto fields = json::Bind(record);
    return DecodeBody(c, fields);
}

}  // namespace talvora::http
