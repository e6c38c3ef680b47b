/*
 * Routes a request body to the reader for its media type and turns that reader's fault into a
 * status error. JSON and XML bodies go to decoders that receive the field bindings, while the two
 * form types are only validated, along with the raw query string. Each of those four outcomes
 * passes through BadRequest, which leaves success untouched and wraps failure as a 400.
 */
#include "internal/platform/http/body/body_decoder.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/http/body/multipart.hpp"
#include "internal/platform/http/body/query.hpp"
#include "internal/platform/http/routing/status_error.hpp"
#include "internal/platform/json/reader.hpp"
#include "internal/platform/xml/reader.hpp"

namespace talvora::http {
namespace {

constexpr std::size_t kMaxFormBody = std::size_t{10} << 20;

std::string_view TrimBlanks(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

Error BadRequest(std::string_view what, Error cause) {
    // Success must pass through here, since callers hand over the reader's result without testing
    // it first.
    if (cause.ok()) {
        return {};
    }
    std::string message(what);
    message += ": ";
    // The cause's text is copied into the message before the cause itself is moved into the
    // StatusError.
    message += cause.message();
    return StatusError{400, std::move(message), std::move(cause)};
}

// The form is read with the query string, so a fault in either fails it.
Error ValidateForm(const Context& c) {
    // The size is tested before the scan, so an oversized body is never walked; exactly 10485760
    // bytes still passes.
    if (c.Body().size() > kMaxFormBody) {
        return MakeError("form body larger than 10 MiB");
    }
    if (Error fault = ValidateQuery(c.Body()); fault.failed()) {
        return fault;
    }
    return ValidateQuery(c.RawQuery());
}

Error ValidateMultipartForm(const Context& c, std::string_view parameters) {
    if (Error fault = ValidateQuery(c.RawQuery()); fault.failed()) {
        return fault;
    }
    return ValidateMultipart(parameters, c.Body());
}

}  // namespace

Error DecodeBody(const Context& c, std::span<const json::FieldBinding> fields) {
    if (c.BodyDeclaredEmpty()) {
        return {};
    }
    const std::string_view contentType = c.Header("Content-Type");
    const auto semicolon = contentType.find(';');
    // Without a semicolon, find gives npos and substr keeps the whole header value.
    const std::string_view mediaType = TrimBlanks(contentType.substr(0, semicolon));
    if (mediaType == "application/json") {
        return BadRequest("invalid JSON body", json::DecodeJson(c.Body(), fields));
    }
    if (mediaType == "application/xml" || mediaType == "text/xml") {
        return BadRequest("invalid XML body", xml::DecodeXml(c.Body(), fields));
    }
    if (mediaType == "application/x-www-form-urlencoded") {
        return BadRequest("invalid form body", ValidateForm(c));
    }
    if (mediaType == "multipart/form-data") {
        // The slice keeps its leading ";", which the multipart parameter parser expects before
        // each name.
        const std::string_view parameters = semicolon == std::string_view::npos
                                                ? std::string_view{}
                                                : contentType.substr(semicolon);
        return BadRequest("invalid multipart body", ValidateMultipartForm(c, parameters));
    }
    return NewStatusError(415);
}

}  // namespace talvora::http
