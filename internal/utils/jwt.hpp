#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/crypto/hmac.hpp"
#include "internal/platform/errors/result.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::utils {

// How long an issued token stays valid.
inline constexpr std::int64_t kTokenLifetimeSeconds = 24 * 60 * 60;

// What a verified token says. Dates are Unix seconds; absent claims stay empty.
struct JWTClaims {
    std::int64_t UserID = 0;
    std::string Issuer;
    std::string Subject;
    std::vector<std::string> Audience;
    std::optional<std::int64_t> ExpiresAt;
    std::optional<std::int64_t> NotBefore;
    std::optional<std::int64_t> IssuedAt;
    std::string ID;

    [[nodiscard]] std::optional<std::int64_t> GetExpirationTime() const { return ExpiresAt; }
    [[nodiscard]] std::optional<std::int64_t> GetNotBefore() const { return NotBefore; }
    [[nodiscard]] std::optional<std::int64_t> GetIssuedAt() const { return IssuedAt; }
    [[nodiscard]] std::optional<std::string> GetIssuer() const;
    [[nodiscard]] std::optional<std::string> GetSubject() const;
    [[nodiscard]] std::optional<std::vector<std::string>> GetAudience() const;
};

// An HS256 token for the user, valid from the issuing second for kTokenLifetimeSeconds.
Result<std::string> GenerateJWT(std::int64_t userID, std::string_view secret);
Result<std::string> GenerateJWT(std::int64_t userID, std::string_view secret,
                                const datetime::DateTime& issuedAt);

// A signing secret made ready once: the HMAC key pads of each supported digest are hashed
// when it is made, not for every token checked. Copies share the prepared state.
class TokenKey {
  public:
    explicit TokenKey(std::string_view secret) : hmac_(secret) {}
    [[nodiscard]] const crypto::HmacKey& Hmac() const { return hmac_; }

  private:
    crypto::HmacKey hmac_;
};

// The claims of a token signed with `secret` (HS256, HS384 or HS512) that is valid at `now`.
// A token naming an asymmetric algorithm or "none" fails with
// "unexpected signing method: <alg>".
Result<JWTClaims> ValidateJWT(std::string_view token, std::string_view secret);
Result<JWTClaims> ValidateJWT(std::string_view token, std::string_view secret,
                              const datetime::DateTime& now);
// The same with the secret made ready beforehand, as a service checking many tokens does.
Result<JWTClaims> ValidateJWT(std::string_view token, const TokenKey& key);
Result<JWTClaims> ValidateJWT(std::string_view token, const TokenKey& key,
                              const datetime::DateTime& now);

}  // namespace talvora::utils
