/*
 * Issues and checks JSON Web Tokens signed with HMAC. Issuing writes the payload as text, puts its
 * base64url form behind a fixed header and signs the two. Checking splits the token at its dots,
 * decodes all three segments, compares the MAC over the text as received and only then looks at
 * the times. Decoding thus runs on input not yet authenticated, and claims are returned only after
 * signature and times have passed. The overloads without a time or a prepared key supply it and
 * forward.
 */
#include "internal/utils/jwt.hpp"

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>

#include "internal/platform/crypto/base64url.hpp"
#include "internal/platform/crypto/hmac.hpp"

namespace talvora::utils {
namespace {

namespace json = boost::json;

// The header of every token issued here, {"alg":"HS256","typ":"JWT"}, as its segment.
constexpr std::string_view kIssuedHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// ---- Segments ----------------------------------------------------------------------------------

// A decoded segment. The segments of a token are small, so the bytes stay on the stack unless a
// client sends a larger one.
class DecodedSegment {
  public:
    // False when the text is not unpadded base64url.
    bool Decode(std::string_view text) {
        char* out = local_.data();
        // The byte callback below writes without a bounds check, so the buffer is chosen and sized
        // for the largest possible result before decoding starts.
        if (crypto::DecodedBase64UrlBound(text.size()) > local_.size()) {
            heap_.resize(crypto::DecodedBase64UrlBound(text.size()));
            out = heap_.data();
        }
        begin_ = out;
        end_ = out;
        return crypto::DecodeBase64UrlTo(
            text, [this](std::uint8_t byte) { *end_++ = static_cast<char>(byte); });
    }
    // The view points into this object and must not outlive it.
    [[nodiscard]] std::string_view Text() const {
        return {begin_, static_cast<std::size_t>(end_ - begin_)};
    }

  private:
    std::array<char, 512>
        local_;  // NOLINT(cppcoreguidelines-pro-type-member-init): written before read
    std::string heap_;
    // Both point into this object's own local_ or heap_. A copy would still refer to the source's
    // bytes, so instances are used in place.
    char* begin_ = nullptr;
    char* end_ = nullptr;
};

// Views into the caller's token, which must outlive them.
struct Segments {
    std::string_view header;
    std::string_view payload;
    std::string_view signature;
    std::string_view signedPart;  // header "." payload, exactly as received
};

// Accepts exactly two dots. "a.b.c" has them at 1 and 3, giving "a", "b", "c" and the signed part
// "a.b". Empty segments pass here and are left to the decoders.
std::optional<Segments> SplitToken(std::string_view token) {
    const std::size_t first = token.find('.');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    return Segments{.header = token.substr(0, first),
                    .payload = token.substr(first + 1, second - first - 1),
                    .signature = token.substr(second + 1),
                    .signedPart = token.substr(0, second)};
}

// Decodes one segment and parses it as a JSON object; `what` names the segment in errors. The
// object takes its memory from `storage` and must not outlive the resource behind it. Parsed
// strings are copied there, so the decoded text may go away on return.
Result<json::object> DecodeObjectSegment(std::string_view segment, std::string_view what,
                                         const json::storage_ptr& storage) {
    DecodedSegment text;
    if (!text.Decode(segment)) {
        return MakeError("malformed token: " + std::string(what) + " is not unpadded base64url");
    }
    boost::system::error_code ec;
    json::value value = json::parse(text.Text(), ec, storage);
    if (ec || !value.is_object()) {
        return MakeError("malformed token: " + std::string(what) + " is not a JSON object");
    }
    return std::move(value.get_object());
}

// ---- Claims ------------------------------------------------------------------------------------

Error ClaimError(std::string_view name, std::string_view problem) {
    return MakeError("malformed token: claim \"" + std::string(name) + "\" " +
                     std::string(problem));
}

// The registered claims' members, found in one pass over the payload (whose keys are unique: of
// a repeated key the parser keeps the last). A member absent or JSON null is null here: both
// leave the claim empty.
struct ClaimMembers {
    const json::value* userID = nullptr;
    const json::value* issuer = nullptr;
    const json::value* subject = nullptr;
    const json::value* audience = nullptr;
    const json::value* expiresAt = nullptr;
    const json::value* notBefore = nullptr;
    const json::value* issuedAt = nullptr;
    const json::value* id = nullptr;
};

// The pointers lead into `payload`, which must stay alive and unchanged while they are used. Keys
// match exactly, including case, and unknown members are skipped.
ClaimMembers FindClaims(const json::object& payload) {
    ClaimMembers found;
    for (const json::key_value_pair& member : payload) {
        const json::value* value = member.value().is_null() ? nullptr : &member.value();
        const std::string_view key = member.key();
        if (key == "user_id") {
            found.userID = value;
        } else if (key == "iss") {
            found.issuer = value;
        } else if (key == "sub") {
            found.subject = value;
        } else if (key == "aud") {
            found.audience = value;
        } else if (key == "exp") {
            found.expiresAt = value;
        } else if (key == "nbf") {
            found.notBefore = value;
        } else if (key == "iat") {
            found.issuedAt = value;
        } else if (key == "jti") {
            found.id = value;
        }
    }
    return found;
}

// The parser yields the unsigned kind only for integers above the signed range, so
// 9223372036854775808 gives nothing. Numbers with a fraction or an exponent are doubles and give
// nothing either, even 1.0.
std::optional<std::int64_t> Integer(const json::value& value) {
    if (const std::int64_t* n = value.if_int64()) {
        return *n;
    }
    if (const std::uint64_t* n = value.if_uint64()) {
        if (*n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(*n);
        }
    }
    return std::nullopt;
}

// Rounds down, not toward zero: 1.9 becomes 1 and -1.5 becomes -2.
std::optional<std::int64_t> FlooredSeconds(double seconds) {
    // 2^63 as a double; floor(seconds) must lie in [-2^63, 2^63) to be an int64.
    constexpr double kLimit = 9223372036854775808.0;
    if (!std::isfinite(seconds)) {
        return std::nullopt;
    }
    const double floored = std::floor(seconds);
    // The bounds are tested before the cast because converting an out-of-range double to an
    // integer is undefined. They differ on purpose: -2^63 is a valid int64, 2^63 is not.
    if (floored < -kLimit || floored >= kLimit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(floored);
}

// False past the end, so the number checks may probe the next position without testing the length
// first.
bool IsDigitAt(std::string_view text, std::size_t i) {
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

std::size_t SkipDigits(std::string_view text, std::size_t i) {
    while (IsDigitAt(text, i)) {
        ++i;
    }
    return i;
}

// JSON's number grammar, checked by hand because json::parse would also accept white space
// around the number.
bool IsJsonNumber(std::string_view text) {
    std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    if (!IsDigitAt(text, i)) {
        return false;
    }
    // A leading zero must stand alone: for "012" the scan stops after the 0 and the final length
    // check refuses it, while "0.5" goes on to its fraction.
    i = text[i] == '0' ? i + 1 : SkipDigits(text, i);
    if (i < text.size() && text[i] == '.') {
        if (!IsDigitAt(text, i + 1)) {
            return false;
        }
        i = SkipDigits(text, i + 1);
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (!IsDigitAt(text, i)) {
            return false;
        }
        i = SkipDigits(text, i);
    }
    // Anything left over, such as the blank in "12 ", makes the text no number.
    return i == text.size();
}

// A date is a JSON number of seconds, or a string holding one; fractions are dropped (floor).
std::optional<std::int64_t> NumericDate(const json::value& value) {
    // Text that passed the grammar check parses to a number, so the recursion goes one level deep.
    // The string "1700000000.9" becomes a double and then 1700000000.
    if (const json::string* text = value.if_string()) {
        if (!IsJsonNumber(*text)) {
            return std::nullopt;
        }
        boost::system::error_code ec;
        const json::value number = json::parse(*text, ec);
        return ec || number.is_string() ? std::nullopt : NumericDate(number);
    }
    if (const double* seconds = value.if_double()) {
        return FlooredSeconds(*seconds);
    }
    // Whole numbers bypass the double path and so keep full precision above 2^53.
    return Integer(value);
}

// An absent claim is no error: `out` keeps its value, which is the empty string when ReadClaims
// calls. The other readers treat null the same way.
Error ReadString(const json::value* value, std::string_view name, std::string& out) {
    if (value != nullptr) {
        const json::string* text = value->if_string();
        if (text == nullptr) {
            return ClaimError(name, "is not a string");
        }
        out.assign(text->begin(), text->end());
    }
    return {};
}

Error ReadDate(const json::value* value, std::string_view name, std::optional<std::int64_t>& out) {
    if (value != nullptr) {
        out = NumericDate(*value);
        if (!out) {
            return ClaimError(name, "is not a numeric date");
        }
    }
    return {};
}

// A single string becomes a list of one. An empty array leaves the list empty, just as a missing
// claim does. If a later item is not a string, earlier ones are already in `out`, but ReadClaims
// then returns the error and drops them.
Error ReadAudience(const json::value* value, std::vector<std::string>& out) {
    if (value == nullptr) {
        return {};
    }
    if (const json::string* single = value->if_string()) {
        out.emplace_back(single->begin(), single->end());
        return {};
    }
    const json::array* many = value->if_array();
    if (many == nullptr) {
        return ClaimError("aud", "is neither a string nor an array of strings");
    }
    for (const json::value& item : *many) {
        const json::string* text = item.if_string();
        if (text == nullptr) {
            return ClaimError("aud", "is neither a string nor an array of strings");
        }
        out.emplace_back(text->begin(), text->end());
    }
    return {};
}

// Unlike the dates, the id must be a JSON integer; a number inside a string is refused. Without
// the claim, `out` is left as it was.
Error ReadUserID(const json::value* value, std::int64_t& out) {
    if (value != nullptr) {
        const std::optional<std::int64_t> id = Integer(*value);
        if (!id) {
            return ClaimError("user_id", "is not a 64-bit integer");
        }
        out = *id;
    }
    return {};
}

// The claims in a fixed order; the first that cannot be read is the error reported.
Result<JWTClaims> ReadClaims(const json::object& payload) {
    const ClaimMembers m = FindClaims(payload);
    JWTClaims claims;
    Error error;
    // Each operand assigns `error` and then tests it, and || stops at the first failure, so no
    // later reader overwrites it. The cast drops the chain's own result because `error` already
    // holds the outcome.
    static_cast<void>((error = ReadUserID(m.userID, claims.UserID)).failed() ||
                      (error = ReadString(m.issuer, "iss", claims.Issuer)).failed() ||
                      (error = ReadString(m.subject, "sub", claims.Subject)).failed() ||
                      (error = ReadAudience(m.audience, claims.Audience)).failed() ||
                      (error = ReadDate(m.expiresAt, "exp", claims.ExpiresAt)).failed() ||
                      (error = ReadDate(m.notBefore, "nbf", claims.NotBefore)).failed() ||
                      (error = ReadDate(m.issuedAt, "iat", claims.IssuedAt)).failed() ||
                      (error = ReadString(m.id, "jti", claims.ID)).failed());
    if (error.failed()) {
        return error;
    }
    return claims;
}

// ---- Signatures --------------------------------------------------------------------------------

bool IsForeignAlgorithm(std::string_view alg) {
    // This list only decides the wording of the error: a name found here and an unknown one are
    // both refused by SigningMethod.
    constexpr std::array<std::string_view, 11> kNames = {"RS256", "RS384", "RS512", "PS256",
                                                         "PS384", "PS512", "ES256", "ES384",
                                                         "ES512", "EdDSA", "none"};
    return std::find(kNames.begin(), kNames.end(), alg) != kNames.end();
}

// The token's header chooses among three HMAC hashes, and no other name yields one. A missing or
// non-string "alg" is an error, and names are case-sensitive, so "hs256" counts as unknown.
Result<crypto::HmacHash> SigningMethod(const json::object& header) {
    const json::value* alg = header.if_contains("alg");
    const json::string* name = alg != nullptr ? alg->if_string() : nullptr;
    if (name == nullptr) {
        return MakeError("malformed token: header has no signing method");
    }
    if (*name == "HS256") {
        return crypto::HmacHash::Sha256;
    }
    if (*name == "HS384") {
        return crypto::HmacHash::Sha384;
    }
    if (*name == "HS512") {
        return crypto::HmacHash::Sha512;
    }
    // Only secrets we share can sign our tokens; a public-key or unsigned token is named plainly.
    if (IsForeignAlgorithm(*name)) {
        return MakeError("unexpected signing method: " + std::string(name->subview()));
    }
    return MakeError("malformed token: unknown signing method");
}

// The signature as decoded: its first bytes (as many as the largest MAC has) and its length.
struct SignatureBytes {
    crypto::MacBytes bytes{};
    // May exceed bytes.size(), so compare the two before reading `size` bytes from the array.
    std::size_t size = 0;
};

std::optional<SignatureBytes> DecodeSignature(std::string_view segment) {
    SignatureBytes signature;
    // Bytes past the largest MAC are only counted: such a signature matches no MAC anyway.
    const bool decoded = crypto::DecodeBase64UrlTo(segment, [&signature](std::uint8_t byte) {
        // Keeps a long signature from writing past the array while its true length is still
        // counted.
        if (signature.size < signature.bytes.size()) {
            signature.bytes[signature.size] = byte;
        }
        ++signature.size;
    });
    return decoded ? std::optional(signature) : std::nullopt;
}

// The length test has to come first: it keeps the span below from reaching past the stored bytes.
bool SignatureMatches(crypto::HmacHash hash, const TokenKey& key, std::string_view signedPart,
                      const SignatureBytes& signature) {
    // A signature longer than the largest MAC was only counted: it matches none.
    return signature.size <= signature.bytes.size() &&
           key.Hmac().Matches(hash, signedPart, std::span(signature.bytes.data(), signature.size));
}

// ---- Validity ----------------------------------------------------------------------------------

Error CheckTimes(const JWTClaims& claims, std::int64_t now) {
    // The expiry second itself is already too late, while the not-before second is already valid.
    // With exp 2000 and nbf 1000, times 1000 to 1999 pass. There is no leeway, and a claim the
    // token lacks is not tested.
    if (claims.ExpiresAt && now >= *claims.ExpiresAt) {
        return MakeError("token is expired");
    }
    if (claims.NotBefore && now < *claims.NotBefore) {
        return MakeError("token is not valid yet");
    }
    return {};
}

// A token whose parts all decoded; claims stay empty until the payload proves readable.
struct ParsedToken {
    crypto::HmacHash hash = crypto::HmacHash::Sha256;
    SignatureBytes signature;
    std::optional<JWTClaims> claims;
};

// Each step may reject the token, and the first rejection is the one reported.
Result<ParsedToken> ParseToken(const Segments& segments) {
    // The header and payload as JSON live only while the claims are read: their memory is taken
    // from the stack (a larger token spills over to the heap).
    std::array<unsigned char, 2048> arena;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    // The order of these locals matters: they are destroyed in reverse, so the JSON objects go
    // before the storage, the resource and the arena they live in. The claims hold their own
    // copies of the strings and can leave the function.
    json::monotonic_resource resource(arena.data(), arena.size());
    const json::storage_ptr storage(&resource);
    // The header every token issued here carries needs no decoding: it names HS256.
    std::optional<json::object> header;
    // Compares the encoded text, not its meaning. The same header with other spacing or member
    // order takes the decoding path and still ends up with HS256.
    if (segments.header != kIssuedHeaderSegment) {
        Result<json::object> decoded = DecodeObjectSegment(segments.header, "header", storage);
        if (!decoded) {
            return decoded.error();
        }
        header = std::move(*decoded);
    }
    const Result<json::object> payload = DecodeObjectSegment(segments.payload, "payload", storage);
    if (!payload) {
        return payload.error();
    }
    // Claims are read before the signing method and the signature are looked at, so an unreadable
    // claim is the error reported even when those are wrong too.
    Result<JWTClaims> claims = ReadClaims(*payload);
    if (!claims) {
        return claims.error();
    }
    const Result<crypto::HmacHash> hash =
        header ? SigningMethod(*header) : Result<crypto::HmacHash>(crypto::HmacHash::Sha256);
    if (!hash) {
        return hash.error();
    }
    const std::optional<SignatureBytes> signature = DecodeSignature(segments.signature);
    if (!signature) {
        return MakeError("malformed token: signature is not unpadded base64url");
    }
    return ParsedToken{.hash = *hash, .signature = *signature, .claims = std::move(claims).value()};
}

}  // namespace

// An empty value stands for an absent one in these three getters, so a claim sent as "" looks the
// same as a claim left out.
std::optional<std::string> JWTClaims::GetIssuer() const {
    return Issuer.empty() ? std::nullopt : std::optional(Issuer);
}

std::optional<std::string> JWTClaims::GetSubject() const {
    return Subject.empty() ? std::nullopt : std::optional(Subject);
}

std::optional<std::vector<std::string>> JWTClaims::GetAudience() const {
    return Audience.empty() ? std::nullopt : std::optional(Audience);
}

Result<std::string> GenerateJWT(std::int64_t userID, std::string_view secret) {
    return GenerateJWT(userID, secret, datetime::Now());
}

Result<std::string> GenerateJWT(std::int64_t userID, std::string_view secret,
                                const datetime::DateTime& issuedAt) {
    const std::int64_t now = issuedAt.UnixSeconds();
    // Tested by subtraction before the sum below is formed, because overflow in signed addition is
    // undefined.
    if (now > std::numeric_limits<std::int64_t>::max() - kTokenLifetimeSeconds) {
        return MakeError("token expiry is out of range");
    }
    const std::string issued = std::to_string(now);
    // Only integers are inserted, so nothing needs JSON escaping. For user 7 at second 1000 the
    // payload starts {"user_id":7,"exp": and ends "nbf":1000,"iat":1000}, which makes the token
    // valid from the second it is issued. Nanoseconds are not carried.
    const std::string payload = R"({"user_id":)" + std::to_string(userID) + R"(,"exp":)" +
                                std::to_string(now + kTokenLifetimeSeconds) + R"(,"nbf":)" +
                                issued + R"(,"iat":)" + issued + "}";
    std::string token = std::string(kIssuedHeaderSegment) + "." + crypto::EncodeBase64Url(payload);
    crypto::MacBytes mac{};
    // At this point `token` is exactly header "." payload, the part that gets signed. The MAC must
    // be taken before the last dot and the signature are appended.
    const std::size_t size = crypto::HmacKey(secret).Mac(crypto::HmacHash::Sha256, token, mac);
    // The buffer has room for the largest MAC, so only the `size` bytes of this one are encoded.
    const std::string signature =
        crypto::EncodeBase64Url(std::string_view(reinterpret_cast<const char*>(mac.data()), size));
    token += ".";
    token += signature;
    return token;
}

Result<JWTClaims> ValidateJWT(std::string_view token, std::string_view secret) {
    return ValidateJWT(token, secret, datetime::UtcNow());
}

Result<JWTClaims> ValidateJWT(std::string_view token, std::string_view secret,
                              const datetime::DateTime& now) {
    // The key is prepared for this one call. A caller checking many tokens with one secret can
    // hold a TokenKey and use the overloads that take it.
    return ValidateJWT(token, TokenKey(secret), now);
}

Result<JWTClaims> ValidateJWT(std::string_view token, const TokenKey& key) {
    return ValidateJWT(token, key, datetime::UtcNow());
}

Result<JWTClaims> ValidateJWT(std::string_view token, const TokenKey& key,
                              const datetime::DateTime& now) {
    const std::optional<Segments> segments = SplitToken(token);
    if (!segments) {
        return MakeError("malformed token: expected three dot-separated segments");
    }
    Result<ParsedToken> parsed = ParseToken(*segments);
    if (!parsed) {
        return parsed.error();
    }
    // Comes before the time check, so an expired token with a wrong signature is reported as
    // wrongly signed. The MAC covers the segments as received, not a re-encoding of them.
    if (!SignatureMatches(parsed->hash, key, segments->signedPart, parsed->signature)) {
        return MakeError("token signature is invalid");
    }
    // ParseToken fills the claims whenever it succeeds; this test guards the dereferences below.
    if (!parsed->claims) {
        return MakeError("invalid token");
    }
    if (Error err = CheckTimes(*parsed->claims, now.UnixSeconds()); err.failed()) {
        return err;
    }
    return std::move(*parsed->claims);
}

}  // namespace talvora::utils
