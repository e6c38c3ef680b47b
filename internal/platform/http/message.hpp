#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <utility>

namespace talvora::http {

// Beast's request message, as a class of its own so that context.hpp can name it without
// compiling Beast: a handler never sees it.
class RequestMessage : public boost::beast::http::request<boost::beast::http::string_body> {
  public:
    using Base = boost::beast::http::request<boost::beast::http::string_body>;
    using Base::Base;
    RequestMessage() = default;
    // Implicit, so that a parser's released message is one.
    RequestMessage(Base parsed) : Base(std::move(parsed)) {}  // NOLINT(google-explicit-constructor)
};

// The answer's header fields, kept in the order the layers set them.
class AnswerHeader : public boost::beast::http::fields {
  public:
    using boost::beast::http::fields::fields;
};

}  // namespace talvora::http
