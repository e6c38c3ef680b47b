/*
 * Encoding goes through nettle's streaming encoder and decoding through the header's template,
 * each gathering its result in one string.
 */
#include "internal/platform/crypto/base64url.hpp"

#include <nettle/base64.h>

namespace talvora::crypto {

std::string EncodeBase64Url(std::string_view data) {
    base64_encode_ctx ctx{};
    base64url_encode_init(&ctx);
    // Sized for the worst case, padding included: one input byte reserves 2 + 3 characters, of
    // which four are written, two of them "=" that the loop below strips.
    std::string out(BASE64_ENCODE_LENGTH(data.size()) + BASE64_ENCODE_FINAL_LENGTH, '\0');
    std::size_t length = base64_encode_update(&ctx, out.data(), data.size(),
                                              reinterpret_cast<const std::uint8_t*>(data.data()));
    length += base64_encode_final(&ctx, out.data() + length);
    out.resize(length);
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    return out;
}

std::optional<std::string> DecodeBase64Url(std::string_view text) {
    std::string out;
    out.reserve(DecodedBase64UrlBound(text.size()));
    if (!DecodeBase64UrlTo(text,
                           [&out](std::uint8_t byte) { out.push_back(static_cast<char>(byte)); })) {
        return std::nullopt;
    }
    return out;
}

}  // namespace talvora::crypto
