// Validates access tokens with a fixed test secret at a fixed instant. Each input is tried
// twice: as a token as it stands, and as "header JSON \n payload JSON" encoded and signed with
// the secret, so that the claims reach the checks behind the signature. Beyond not crashing, a
// token that validates is within its times, does not validate under another secret, and a
// token the service issues validates with its user id.

#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "internal/platform/time/date_time.hpp"
#include "internal/utils/jwt.hpp"

namespace {

using talvora::fuzz::Require;
using talvora::utils::JWTClaims;
using talvora::utils::ValidateJWT;

constexpr std::string_view kSecret = "fuzz-test-secret";
constexpr std::string_view kOtherSecret = "fuzz-test-secret2";
constexpr std::int64_t kNowSeconds = 1'900'000'000;  // 2030-03-17
constexpr auto kNow = talvora::datetime::DateTime::FromUnix(kNowSeconds, 0, 0);

const std::uint8_t* Bytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

std::string Base64Url(std::string_view data) {
    base64_encode_ctx ctx{};
    base64url_encode_init(&ctx);
    std::string out(BASE64_ENCODE_LENGTH(data.size()) + BASE64_ENCODE_FINAL_LENGTH, '\0');
    std::size_t length = base64_encode_update(&ctx, out.data(), data.size(), Bytes(data));
    length += base64_encode_final(&ctx, out.data() + length);
    out.resize(length);
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    return out;
}

// The signature the header most likely asks for; a wrong guess only makes a rejected token.
std::string Sign(std::string_view header, std::string_view signedPart) {
    std::string mac;
    if (header.find("HS384") != std::string_view::npos) {
        hmac_sha384_ctx ctx{};
        hmac_sha384_set_key(&ctx, kSecret.size(), Bytes(kSecret));
        hmac_sha384_update(&ctx, signedPart.size(), Bytes(signedPart));
        mac.resize(SHA384_DIGEST_SIZE);
        hmac_sha384_digest(&ctx, mac.size(), reinterpret_cast<std::uint8_t*>(mac.data()));
    } else if (header.find("HS512") != std::string_view::npos) {
        hmac_sha512_ctx ctx{};
        hmac_sha512_set_key(&ctx, kSecret.size(), Bytes(kSecret));
        hmac_sha512_update(&ctx, signedPart.size(), Bytes(signedPart));
        mac.resize(SHA512_DIGEST_SIZE);
        hmac_sha512_digest(&ctx, mac.size(), reinterpret_cast<std::uint8_t*>(mac.data()));
    } else {
        hmac_sha256_ctx ctx{};
        hmac_sha256_set_key(&ctx, kSecret.size(), Bytes(kSecret));
        hmac_sha256_update(&ctx, signedPart.size(), Bytes(signedPart));
        mac.resize(SHA256_DIGEST_SIZE);
        hmac_sha256_digest(&ctx, mac.size(), reinterpret_cast<std::uint8_t*>(mac.data()));
    }
    return Base64Url(mac);
}

std::string SignedToken(std::string_view input) {
    const std::size_t lf = input.find('\n');
    const std::string_view header =
        lf == std::string_view::npos ? R"({"alg":"HS256","typ":"JWT"})" : input.substr(0, lf);
    const std::string_view payload = lf == std::string_view::npos ? input : input.substr(lf + 1);
    const std::string signedPart = Base64Url(header) + "." + Base64Url(payload);
    return signedPart + "." + Sign(header, signedPart);
}

void CheckValidated(std::string_view token) {
    const auto claims = ValidateJWT(token, kSecret, kNow);
    if (!claims) {
        return;
    }
    Require(!claims->ExpiresAt || kNowSeconds < *claims->ExpiresAt, "a valid token is unexpired");
    Require(!claims->NotBefore || kNowSeconds >= *claims->NotBefore, "a valid token is not early");
    Require(!ValidateJWT(token, kOtherSecret, kNow), "a token is valid only under its secret");
}

void CheckIssued(std::string_view input) {
    std::int64_t userID = 0;
    std::memcpy(&userID, input.data(), std::min(input.size(), sizeof userID));
    const auto issuedAt = talvora::datetime::DateTime::FromUnix(kNowSeconds - 60, 0, 0);
    const auto token = talvora::utils::GenerateJWT(userID, kSecret, issuedAt);
    Require(token.ok(), "a token is issued");
    const auto claims = ValidateJWT(*token, kSecret, kNow);
    Require(claims && claims->UserID == userID, "an issued token validates with its user id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = talvora::fuzz::AsText(data, size);
    CheckValidated(input);
    CheckValidated(SignedToken(input));
    CheckIssued(input);
    return 0;
}
