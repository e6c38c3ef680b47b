// Reads arbitrary bytes as a multipart/form-data request: the first line is the Content-Type
// text after the media type (its parameters), the rest the body. Beyond not crashing, any
// content that does not hold the delimiter is accepted as a part when wrapped in a well-formed
// body, with CRLF or bare LF line ends, with or without preamble and epilogue.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "internal/platform/http/body/multipart.hpp"

namespace {

using talvora::fuzz::Require;
namespace http = talvora::http;

struct Envelope {
    std::string_view parameters;
    std::string_view boundary;
    std::string_view lineEnd;
    std::string_view preamble;
    std::string_view epilogue;
};

constexpr std::array<Envelope, 3> kEnvelopes = {{
    {"; boundary=fuzzboundary", "fuzzboundary", "\r\n", "", ""},
    {"; charset=utf-8; BOUNDARY=\"fuzz:b \\\"q\\\"\"", "fuzz:b \"q\"", "\n", "", ""},
    {";boundary=x", "x", "\r\n", "a preamble\r\n", "\r\nan epilogue"},
}};

std::string Wrap(const Envelope& e, std::string_view content) {
    const std::string delimiter = "--" + std::string(e.boundary);
    std::string body(e.preamble);
    body += delimiter;
    body += e.lineEnd;
    body += "Content-Disposition: form-data; name=\"field\"";
    body += e.lineEnd;
    body += e.lineEnd;
    body += content;
    body += e.lineEnd;
    body += delimiter;
    body += "--";
    body += e.epilogue;
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = talvora::fuzz::AsText(data, size);
    const std::size_t lf = input.find('\n');
    const std::string_view parameters = input.substr(0, lf);
    const std::string_view body =
        lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1);
    static_cast<void>(http::ValidateMultipart(parameters, body));

    for (const Envelope& e : kEnvelopes) {
        if (input.find("--" + std::string(e.boundary)) != std::string_view::npos) {
            continue;
        }
        Require(http::ValidateMultipart(e.parameters, Wrap(e, input)).ok(),
                "content without the delimiter is one well-formed part");
    }
    return 0;
}
