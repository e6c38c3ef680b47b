#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <utility>

#include "internal/platform/http/transport/field_allocator.hpp"

namespace talvora::http {

// Header fields in blocks the thread keeps for reuse (see FieldAllocator).
using Fields = boost::beast::http::basic_fields<FieldAllocator<char>>;

// The parser of a request, whose message becomes a RequestMessage.
using RequestParser =
    boost::beast::http::parser<true, boost::beast::http::string_body, FieldAllocator<char>>;

// Beast's request message, as a class of its own so that context.hpp can name it without
// compiling Beast: a handler never sees it.
class RequestMessage : public boost::beast::http::request<boost::beast::http::string_body, Fields> {
  public:
    using Base = boost::beast::http::request<boost::beast::http::string_body, Fields>;
    using Base::Base;
    RequestMessage() = default;
    // Implicit, so that a parser's released message is one.
    RequestMessage(Base parsed) : Base(std::move(parsed)) {}  // NOLINT(google-explicit-constructor)
};

// The answer's header fields, kept in the order the layers set them.
class AnswerHeader : public Fields {
  public:
    using Fields::Fields;
};

}  // namespace talvora::http
