/*
 * Tests issuing and checking of HMAC-signed JWTs against tokens built by hand. Small helpers
 * encode, sign and split tokens; Forge joins them into a correctly signed token with whatever
 * header and payload a test wants, so a refusal can be traced to the one thing that was changed.
 * GenerateJWT output is decoded and re-signed here, while ValidateJWT gets both its own tokens and
 * forged ones. Time is passed in through At, so no result depends on the real clock.
 */
#include "internal/utils/jwt.hpp"

#include <gtest/gtest.h>
#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::utils {
namespace {

// 2024-03-10T12:00:00Z, the second every token here is issued in.
constexpr std::int64_t kIssued = 1710072000;
// One day after issue, 1710158400, the same number that stands in kPayload.
constexpr std::int64_t kExpires = kIssued + 86400;
constexpr std::string_view kSecret = "clinic-signing-secret";

// Builds the clock value handed to the code under test, at offset zero. The nanoseconds let a test
// stand just before or after a whole second.
datetime::DateTime At(std::int64_t seconds, std::int32_t nanos = 0) {
    return datetime::DateTime::FromUnix(seconds, nanos, 0);
}

// nettle takes unsigned bytes where the strings hold char. The pointer is valid only as long as
// the viewed text is.
const std::uint8_t* Bytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// The test side encodes, decodes and signs with nettle directly, independently of the code under
// test, which has its own decoder.
std::string Encode(std::string_view data) {
    base64_encode_ctx ctx{};
    base64url_encode_init(&ctx);
    // Sized for the worst case: what the update may write plus the final group with its padding.
    // The real length is known only after both calls.
    std::string out(BASE64_ENCODE_LENGTH(data.size()) + BASE64_ENCODE_FINAL_LENGTH, '\0');
    std::size_t n = base64_encode_update(&ctx, out.data(), data.size(), Bytes(data));
    // The final call writes the leftover bits and padding right behind the update's output, hence
    // the offset and the running sum.
    n += base64_encode_final(&ctx, out.data() + n);
    out.resize(n);
    // JWT segments carry no padding. For empty data find_last_not_of returns npos, and npos + 1
    // wraps to 0, so the erase leaves an empty string.
    out.erase(out.find_last_not_of('=') + 1);
    return out;
}

std::string Decode(std::string padded) {
    // Puts back the padding nettle expects: 38 characters get two signs and 43 get one. The outer
    // % 4 keeps a length that already divides by four, such as 36, from getting four.
    padded.append((4 - padded.size() % 4) % 4, '=');
    base64_decode_ctx ctx{};
    base64url_decode_init(&ctx);
    std::string out(BASE64_DECODE_LENGTH(padded.size()), '\0');
    std::size_t n = out.size();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(base64_decode_update(&ctx, &n, reinterpret_cast<std::uint8_t*>(out.data()),
                                   padded.size(), padded.data()),
              1);
    // Fails when the text stopped in the middle of a group, which the update alone does not
    // report.
    EXPECT_EQ(base64_decode_final(&ctx), 1);
    out.resize(n);
    return out;
}

std::string Mac(std::string_view alg, std::string_view key, std::string_view message) {
    std::string mac;
    if (alg == "HS384" || alg == "HS512") {
        // SHA-384 is SHA-512 with other starting values and a shorter result, so both share this
        // context and the update call. Key setup and digest must still be the matching pair.
        hmac_sha512_ctx ctx{};
        const bool is384 = alg == "HS384";
        (is384 ? hmac_sha384_set_key : hmac_sha512_set_key)(&ctx, key.size(), Bytes(key));
        hmac_sha512_update(&ctx, message.size(), Bytes(message));
        mac.resize(is384 ? SHA384_DIGEST_SIZE : SHA512_DIGEST_SIZE);
        (is384 ? hmac_sha384_digest : hmac_sha512_digest)(
            &ctx, mac.size(), reinterpret_cast<std::uint8_t*>(mac.data()));
    } else {
        // Any name other than the two above ends up here, so an unknown algorithm name still
        // yields a 32-byte MAC.
        hmac_sha256_ctx ctx{};
        hmac_sha256_set_key(&ctx, key.size(), Bytes(key));
        hmac_sha256_update(&ctx, message.size(), Bytes(message));
        // The digest call writes straight into the string, so the string must have its full length
        // first.
        mac.resize(SHA256_DIGEST_SIZE);
        hmac_sha256_digest(&ctx, mac.size(), reinterpret_cast<std::uint8_t*>(mac.data()));
    }
    return mac;
}

// header "." payload "." signature, where the two first segments are given already encoded.
std::string SignSegments(std::string_view header, std::string_view payload,
                         std::string_view macAlg = "HS256", std::string_view key = kSecret) {
    // The MAC covers the encoded text with its dot, not the JSON behind it. Segments that are
    // badly encoded on purpose can therefore still carry a matching signature.
    std::string signedPart = std::string(header) + "." + std::string(payload);
    return signedPart + "." + Encode(Mac(macAlg, key, signedPart));
}

// Takes plain JSON for both segments. macAlg picks the MAC independently of the "alg" in the
// header, so a test can name one algorithm and sign with another.
std::string Forge(std::string_view header, std::string_view payload,
                  std::string_view macAlg = "HS256", std::string_view key = kSecret) {
    return SignSegments(Encode(header), Encode(payload), macAlg, key);
}

// Compared byte for byte with what GenerateJWT writes, so member order and the lack of blanks
// matter in both texts.
constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kPayload =
    R"({"user_id":42,"exp":1710158400,"nbf":1710072000,"iat":1710072000})";

// Empty segments are kept: a token ending in a dot has an empty last part, and a text without dots
// comes back as one part.
std::vector<std::string> Split(const std::string& token) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot = token.find('.'); dot != std::string::npos;
         start = dot + 1, dot = token.find('.', start)) {
        parts.push_back(token.substr(start, dot - start));
    }
    parts.push_back(token.substr(start));
    return parts;
}

TEST(GenerateJWTTest, WritesExactHeaderAndPayloadForTheIssuingSecond) {
    // Issued 0.7 s into the second; the payload must hold whole seconds, rounded down to
    // 1710072000, with exp 86400 later.
    const Result<std::string> token = GenerateJWT(42, kSecret, At(kIssued, 700'000'000));
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(token->find('='), std::string::npos);

    const std::vector<std::string> parts = Split(*token);
    // The indexing below relies on three parts, so a wrong count ends the test here.
    ASSERT_EQ(parts.size(), 3U);
    EXPECT_EQ(Decode(parts[0]), kHS256);
    EXPECT_EQ(Decode(parts[1]), kPayload);
    // The signature is recomputed over the segments exactly as they were issued, not over
    // re-encoded ones.
    EXPECT_EQ(Decode(parts[2]), Mac("HS256", kSecret, parts[0] + "." + parts[1]));
}

TEST(GenerateJWTTest, WritesNegativeAndLargeUserIDsAsIntegers) {
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal
    // before the minus is applied. A detour through double would show up in user IDs of this size.
    const Result<std::string> token = GenerateJWT(-9223372036854775807 - 1, kSecret, At(kIssued));
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(Decode(Split(*token)[1]),
              R"({"user_id":-9223372036854775808,"exp":1710158400,"nbf":1710072000,)"
              R"("iat":1710072000})");
}

TEST(ValidateJWTTest, AcceptsItsOwnTokenUntilTheSecondBeforeExpiry) {
    const Result<std::string> token = GenerateJWT(42, kSecret, At(kIssued, 700'000'000));
    ASSERT_TRUE(token.ok());

    // Both ends of the valid span: the first moment of the issuing second, although the token was
    // made 0.7 s later, and the last nanosecond before expiry.
    for (const datetime::DateTime now : {At(kIssued), At(kExpires - 1, 999'999'999)}) {
        const Result<JWTClaims> claims = ValidateJWT(*token, kSecret, now);
        ASSERT_TRUE(claims.ok()) << claims.error().message();
        EXPECT_EQ(claims->UserID, 42);
        EXPECT_EQ(claims->GetExpirationTime(), kExpires);
        EXPECT_EQ(claims->GetNotBefore(), kIssued);
        EXPECT_EQ(claims->GetIssuedAt(), kIssued);
        // Claims missing from the payload come back as nullopt, not as empty text.
        EXPECT_EQ(claims->GetIssuer(), std::nullopt);
        EXPECT_EQ(claims->GetAudience(), std::nullopt);
    }
    // One nanosecond past either end is refused, so there is no leeway: nbf itself is inside the
    // span and exp is outside it.
    EXPECT_FALSE(ValidateJWT(*token, kSecret, At(kExpires)).ok());
    EXPECT_FALSE(ValidateJWT(*token, kSecret, At(kIssued - 1, 999'999'999)).ok());
}

TEST(ValidateJWTTest, AcceptsEveryHmacAlgorithm) {
    for (const std::string_view alg : {"HS256", "HS384", "HS512"}) {
        const std::string header = R"({"alg":")" + std::string(alg) + R"("})";
        const Result<JWTClaims> claims =
            ValidateJWT(Forge(header, kPayload, alg), kSecret, At(kIssued));
        ASSERT_TRUE(claims.ok()) << alg << ": " << claims.error().message();
        EXPECT_EQ(claims->UserID, 42);
    }
}

// One prepared key checks any number of tokens of every algorithm, interleaved: checking one
// must leave the key as it was made. Long secrets (over a block) are hashed before use.
TEST(ValidateJWTTest, APreparedKeyChecksManyTokensAndRefusesOtherSecrets) {
    // 200 bytes exceed the 64-byte block of SHA-256 as well as the 128-byte block of SHA-512, so
    // the hashing step is reached for all three algorithms.
    const std::string longSecret(200, 'k');
    for (const std::string_view secret : {kSecret, std::string_view(longSecret)}) {
        const TokenKey key(secret);
        const TokenKey otherKey("another-secret");
        // Repeats the same checks with the same key objects, so state left behind by one check
        // would spoil a later one.
        for (int round = 0; round < 3; ++round) {
            for (const std::string_view alg : {"HS256", "HS384", "HS512"}) {
                SCOPED_TRACE(std::string(alg) + " round " + std::to_string(round));
                const std::string header = R"({"alg":")" + std::string(alg) + R"("})";
                const std::string token = Forge(header, kPayload, alg, secret);
                const Result<JWTClaims> claims = ValidateJWT(token, key, At(kIssued));
                ASSERT_TRUE(claims.ok()) << claims.error().message();
                EXPECT_EQ(claims->UserID, 42);
                // Runs between two uses of the good key, and the exact message shows that the
                // signature was the reason and not a claim.
                const Result<JWTClaims> refused = ValidateJWT(token, otherKey, At(kIssued));
                ASSERT_FALSE(refused.ok());
                EXPECT_EQ(refused.error().message(), "token signature is invalid");
            }
        }
        // Signed from the plain secret but checked with the prepared key below, so both ways of
        // supplying a secret must agree, the long one included.
        const Result<std::string> own = GenerateJWT(7, secret, At(kIssued));
        ASSERT_TRUE(own.ok());
        EXPECT_EQ(Decode(Split(*own)[2]),
                  Mac("HS256", secret, Split(*own)[0] + "." + Split(*own)[1]));
        EXPECT_TRUE(ValidateJWT(*own, key, At(kIssued)).ok());
    }
}

struct Rejected {
    std::string_view name;
    // Owned text, since the tokens are put together at run time from temporaries.
    std::string token;
    std::optional<std::string_view> message;  // when the text is part of the contract
};

TEST(ValidateJWTTest, RejectsForgedTokens) {
    // The cases below are cut and joined from this valid token; where one reuses its signature,
    // just the changed piece can cause the refusal.
    const std::string good = Forge(kHS256, kPayload);
    const std::vector<std::string> parts = Split(good);
    const std::string header = Encode(kHS256);
    const std::string payload = Encode(kPayload);
    // 28 bytes encode to 38 characters, so the padded form ends in "==".
    const std::string paddable = Encode(R"({"alg":"HS256","typ":"JWT" })");
    // Signs the given claims correctly, so the signature cannot be what gets these tokens refused.
    const auto withPayload = [](std::string_view json) { return Forge(kHS256, json); };
    // "???" encodes to "Pz8_" in the URL alphabet and "Pz8/" in the standard one.
    std::string standardAlphabet = Encode(R"({"sub":"???"})");
    // Guards the case itself: without a '_' the replacement would change nothing and the token
    // would be a valid one. The MAC is made after the replacement, so it still matches.
    ASSERT_NE(standardAlphabet.find('_'), std::string::npos);
    std::replace(standardAlphabet.begin(), standardAlphabet.end(), '_', '/');
    // The right MAC followed by more bytes (beyond even the largest MAC), and cut short.
    const std::string mac = Mac("HS256", kSecret, parts[0] + "." + parts[1]);
    // 32 + 80 = 112 bytes, more than the 64 of the longest MAC. A comparison that stopped at the
    // MAC's own length would accept it.
    const std::string longerMac = mac + std::string(80, 'x');
    // 31 right bytes. A comparison over the received length alone would take this prefix as a
    // match.
    const std::string shorterMac = mac.substr(0, mac.size() - 1);

    // The rows break one layer at a time: algorithm, number of segments, base64, JSON, claim
    // types, signature and time. RS256, ES512 and EdDSA carry an HMAC made with the right secret,
    // so the name alone must turn them away. The 27-byte header encodes to 36 characters; the
    // dangling "A" makes 37, and its six bits cannot form a byte. 1e19 is a fine double but
    // exceeds int64, while 1e400 exceeds double as well.
    const std::vector<Rejected> cases = {
        {"wrong secret", Forge(kHS256, kPayload, "HS256", "other-secret"), std::nullopt},
        {"alg none, no signature", Encode(R"({"alg":"none"})") + "." + payload + ".",
         "unexpected signing method: none"},
        {"RS256", Forge(R"({"alg":"RS256","typ":"JWT"})", kPayload),
         "unexpected signing method: RS256"},
        {"ES512", Forge(R"({"alg":"ES512"})", kPayload), "unexpected signing method: ES512"},
        {"EdDSA", Forge(R"({"alg":"EdDSA"})", kPayload), "unexpected signing method: EdDSA"},
        {"unknown alg", Forge(R"({"alg":"HS257"})", kPayload), std::nullopt},
        {"alg in lower case", Forge(R"({"alg":"hs256"})", kPayload), std::nullopt},
        {"alg not a string", Forge(R"({"alg":256})", kPayload), std::nullopt},
        {"no alg", Forge(R"({"typ":"JWT"})", kPayload), std::nullopt},
        {"HS256 header, HS512 signature", Forge(kHS256, kPayload, "HS512"), std::nullopt},
        {"two segments", header + "." + payload, std::nullopt},
        {"four segments", good + "." + parts[2], std::nullopt},
        {"empty", "", std::nullopt},
        {"padded header", SignSegments(paddable + "==", payload), std::nullopt},
        {"padded payload", SignSegments(header, Encode(R"({"user_id":42 })") + "="), std::nullopt},
        {"padded signature", good + "=", std::nullopt},
        {"standard alphabet", SignSegments(header, standardAlphabet), std::nullopt},
        {"one dangling character", SignSegments(header + "A", payload), std::nullopt},
        {"blank inside segment",
         SignSegments(header.substr(0, 4) + " " + header.substr(4), payload), std::nullopt},
        {"header not an object", Forge("[]", kPayload), std::nullopt},
        {"header not JSON", Forge("alg", kPayload), std::nullopt},
        {"payload not an object", Forge(kHS256, "42"), std::nullopt},
        {"payload null", Forge(kHS256, "null"), std::nullopt},
        {"tampered payload", header + "." + Encode(R"({"user_id":1})") + "." + parts[2],
         std::nullopt},
        {"user_id as string", withPayload(R"({"user_id":"5"})"), std::nullopt},
        {"user_id with fraction", withPayload(R"({"user_id":1.5})"), std::nullopt},
        {"user_id with exponent", withPayload(R"({"user_id":1e3})"), std::nullopt},
        {"user_id 1.0", withPayload(R"({"user_id":1.0})"), std::nullopt},
        {"user_id above int64", withPayload(R"({"user_id":9223372036854775808})"), std::nullopt},
        {"user_id below int64", withPayload(R"({"user_id":-9223372036854775809})"), std::nullopt},
        {"user_id boolean", withPayload(R"({"user_id":true})"), std::nullopt},
        {"exp boolean", withPayload(R"({"exp":true})"), std::nullopt},
        {"exp array", withPayload(R"({"exp":[1800000000]})"), std::nullopt},
        {"exp text", withPayload(R"({"exp":"tomorrow"})"), std::nullopt},
        {"exp string with blanks", withPayload(R"({"exp":" 1800000000"})"), std::nullopt},
        {"exp string with plus", withPayload(R"({"exp":"+1800000000"})"), std::nullopt},
        {"exp string with leading zero", withPayload(R"({"exp":"01800000000"})"), std::nullopt},
        {"exp empty string", withPayload(R"({"exp":""})"), std::nullopt},
        {"exp beyond int64 seconds", withPayload(R"({"exp":1e19})"), std::nullopt},
        {"exp overflowing double", withPayload(R"({"exp":1e400})"), std::nullopt},
        {"nbf object", withPayload(R"({"nbf":{}})"), std::nullopt},
        {"iat text", withPayload(R"({"iat":"now"})"), std::nullopt},
        {"iss number", withPayload(R"({"iss":5})"), std::nullopt},
        {"sub array", withPayload(R"({"sub":["a"]})"), std::nullopt},
        {"jti boolean", withPayload(R"({"jti":false})"), std::nullopt},
        {"aud number", withPayload(R"({"aud":7})"), std::nullopt},
        {"aud array with number", withPayload(R"({"aud":["a",7]})"), std::nullopt},
        {"aud array with null", withPayload(R"({"aud":["a",null]})"), std::nullopt},
        {"signature continuing past the MAC", parts[0] + "." + parts[1] + "." + Encode(longerMac),
         "token signature is invalid"},
        {"signature of the MAC's first bytes", parts[0] + "." + parts[1] + "." + Encode(shorterMac),
         "token signature is invalid"},
        {"expiring this second", withPayload(R"({"exp":1710072000})"), std::nullopt},
        {"valid from next second", withPayload(R"({"nbf":1710072001})"), std::nullopt},
    };
    for (const Rejected& c : cases) {
        // The clock stands half a second into the issuing second. An exp of that same second is
        // refused, and so is an nbf of the next one, though only half a second away.
        const Result<JWTClaims> claims = ValidateJWT(c.token, kSecret, At(kIssued, 500'000'000));
        ASSERT_FALSE(claims.ok()) << c.name;
        if (c.message) {
            EXPECT_EQ(claims.error().message(), *c.message) << c.name;
        }
    }
}

TEST(ValidateJWTTest, ReadsClaimsBeforeJudgingTheSigningMethod) {
    const Result<JWTClaims> claims =
        ValidateJWT(Forge(R"({"alg":"RS256"})", R"({"user_id":"5"})"), kSecret, At(kIssued));
    ASSERT_FALSE(claims.ok());
    // The refusal must come from the claim, so the payload has to be read before the method is
    // judged. Swapping the two steps would change the message.
    EXPECT_NE(claims.error().message(), "unexpected signing method: RS256");
}

// Whatever order the members come in, the claims are judged user_id, iss, sub, aud, exp, nbf,
// iat, jti, and the first unreadable one is named.
TEST(ValidateJWTTest, NamesTheFirstUnreadableClaimInAFixedOrder) {
    struct Case {
        std::string_view payload;
        std::string_view message;
    };
    // Rows list bad members in another order than they are judged in: jti comes first in the text,
    // yet user_id is named. The last two rows cover duplicates, where the later member counts: 1
    // followed by "x" fails, while "x" followed by 1 is readable, so jti is named instead.
    const std::vector<Case> cases{
        {R"({"jti":1,"exp":"x","user_id":"5"})",
         R"(malformed token: claim "user_id" is not a 64-bit integer)"},
        {R"({"jti":1,"sub":2,"iss":3})", R"(malformed token: claim "iss" is not a string)"},
        {R"({"iat":true,"aud":1})",
         R"(malformed token: claim "aud" is neither a string nor an array of strings)"},
        {R"({"iat":true,"nbf":[],"exp":{}})",
         R"(malformed token: claim "exp" is not a numeric date)"},
        {R"({"jti":false,"iat":"x"})", R"(malformed token: claim "iat" is not a numeric date)"},
        {R"({"user_id":1,"user_id":"x"})",
         R"(malformed token: claim "user_id" is not a 64-bit integer)"},
        {R"({"user_id":"x","user_id":1,"jti":7})",
         R"(malformed token: claim "jti" is not a string)"},
    };
    for (const Case& c : cases) {
        const Result<JWTClaims> claims =
            ValidateJWT(Forge(kHS256, c.payload), kSecret, At(kIssued));
        ASSERT_FALSE(claims.ok()) << c.payload;
        EXPECT_EQ(claims.error().message(), c.message) << c.payload;
    }
}

struct Accepted {
    std::string_view name;
    std::string_view payload;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*expect)(JWTClaims&);  // fills in what differs from empty claims
};

TEST(ValidateJWTTest, ReadsClaimsOfEveryAcceptedForm) {
    const std::vector<Accepted> cases = {
        {"empty payload", "{}", [](JWTClaims&) {}},
        {"no user_id", R"({"exp":1800000000})", [](JWTClaims& c) { c.ExpiresAt = 1800000000; }},
        {"nulls leave claims empty",
         R"({"user_id":null,"exp":null,"nbf":null,"iat":null,"iss":null,"aud":null})",
         [](JWTClaims&) {}},
        {"negative zero user_id", R"({"user_id":-0})", [](JWTClaims&) {}},
        {"largest user_id", R"({"user_id":9223372036854775807})",
         [](JWTClaims& c) { c.UserID = 9223372036854775807; }},
        {"issued in the future", R"({"iat":1900000000})",
         [](JWTClaims& c) { c.IssuedAt = 1900000000; }},
        {"valid from this very second", R"({"nbf":1710072000})",
         [](JWTClaims& c) { c.NotBefore = kIssued; }},
        {"dates as strings", R"({"exp":"1800000000","nbf":"1.7e9","iat":"-1.5"})",
         [](JWTClaims& c) {
             c.ExpiresAt = 1800000000;
             c.NotBefore = 1700000000;
             // Fractions round down, not toward zero: -1.5 becomes -2, while 1800000000.9 in the
             // next case becomes 1800000000.
             c.IssuedAt = -2;
         }},
        {"dates with fractions and exponents", R"({"exp":1800000000.9,"nbf":1.7e9,"iat":17E8})",
         [](JWTClaims& c) {
             c.ExpiresAt = 1800000000;
             c.NotBefore = 1700000000;
             c.IssuedAt = 1700000000;
         }},
        {"date as escaped string", R"({"exp":"\u0031800000000"})",
         [](JWTClaims& c) { c.ExpiresAt = 1800000000; }},
        {"text claims", R"({"user_id":7,"iss":"talvora","sub":"7","aud":"web","jti":"abc"})",
         [](JWTClaims& c) {
             c.UserID = 7;
             c.Issuer = "talvora";
             c.Subject = "7";
             c.Audience = {"web"};
             c.ID = "abc";
         }},
        {"audience list", R"({"aud":["web","app"]})",
         [](JWTClaims& c) {
             c.Audience = {"web", "app"};
         }},
        {"unknown members ignored",
         R"({"user_id":3,"role":"admin","scope":{"nested":[true]}, "exp":1800000000})",
         [](JWTClaims& c) {
             c.UserID = 3;
             c.ExpiresAt = 1800000000;
         }},
    };
    for (const Accepted& c : cases) {
        // Starts from empty claims, and all fields are compared below. A claim that the payload
        // does not mention but that gets filled in therefore fails as well.
        JWTClaims expected;
        c.expect(expected);
        const Result<JWTClaims> claims =
            ValidateJWT(Forge(kHS256, c.payload), kSecret, At(kIssued));
        ASSERT_TRUE(claims.ok()) << c.name << ": " << claims.error().message();
        EXPECT_EQ(claims->UserID, expected.UserID) << c.name;
        EXPECT_EQ(claims->Issuer, expected.Issuer) << c.name;
        EXPECT_EQ(claims->Subject, expected.Subject) << c.name;
        EXPECT_EQ(claims->Audience, expected.Audience) << c.name;
        EXPECT_EQ(claims->ExpiresAt, expected.ExpiresAt) << c.name;
        EXPECT_EQ(claims->NotBefore, expected.NotBefore) << c.name;
        EXPECT_EQ(claims->IssuedAt, expected.IssuedAt) << c.name;
        EXPECT_EQ(claims->ID, expected.ID) << c.name;
    }
}

// Tokens are read on the stack up to a size; larger segments and claims must read the same.
TEST(ValidateJWTTest, ReadsLargeTokensWhole) {
    for (const std::size_t length : {std::size_t{10}, std::size_t{600}, std::size_t{5000}}) {
        SCOPED_TRACE(length);
        std::string id;
        // The letters run through the alphabet, so a piece that is lost, repeated or moved changes
        // the text; one repeated letter could hide that.
        for (std::size_t i = 0; id.size() < length; ++i) {
            id += static_cast<char>('a' + i % 26);
        }
        std::string audience;
        std::vector<std::string> expectedAudience;
        // Gives 1, 60 and 500 names, so the list grows in its number of entries and not just in
        // bytes.
        for (std::size_t i = 0; i < length / 10; ++i) {
            expectedAudience.push_back("app" + std::to_string(i));
            // A comma goes before each name but the first, as JSON allows none at the end.
            audience += (i == 0 ? "\"" : ",\"") + expectedAudience.back() + "\"";
        }
        const std::string payload =
            R"({"user_id":9,"jti":")" + id + R"(","aud":[)" + audience + R"(],"exp":1800000000})";
        const std::string header = R"({"alg":"HS256","kid":")" + id + R"("})";
        // First a short header with the growing payload, then both growing, so each segment's size
        // is tried apart from the other's.
        for (const std::string& token : {Forge(kHS256, payload), Forge(header, payload)}) {
            const Result<JWTClaims> claims = ValidateJWT(token, kSecret, At(kIssued));
            ASSERT_TRUE(claims.ok()) << claims.error().message();
            EXPECT_EQ(claims->UserID, 9);
            EXPECT_EQ(claims->ID, id);
            EXPECT_EQ(claims->Audience, expectedAudience);
            EXPECT_EQ(claims->ExpiresAt, 1800000000);
            // A wrong secret must still be refused at these sizes, so a large token is not
            // accepted merely because it could be read.
            EXPECT_FALSE(ValidateJWT(token, "another-secret", At(kIssued)).ok());
        }
    }
}

TEST(ValidateJWTTest, IgnoresOtherHeaderMembers) {
    const Result<JWTClaims> claims = ValidateJWT(
        Forge(R"({"typ":"at+jwt","kid":7,"alg":"HS256"})", kPayload), kSecret, At(kIssued));
    EXPECT_TRUE(claims.ok()) << claims.error().message();
}

TEST(ValidateJWTTest, SkipsLineBreaksInsideSegmentsButSignsThemAsReceived) {
    const std::string header = Encode(kHS256);
    const std::string payload = Encode(kPayload);
    // Breaks both signed segments, one with CR LF and one with a lone LF.
    const std::string broken = header.substr(0, 5) + "\r\n" + header.substr(5) + "." +
                               payload.substr(0, 9) + "\n" + payload.substr(9);
    // Splits at the dot again and signs the text with its breaks in place, so the MAC covers them.
    std::string token =
        SignSegments(broken.substr(0, broken.find('.')), broken.substr(broken.find('.') + 1));
    // The signature gets its break after signing. It is not part of the signed text, so this one
    // only has to be skipped when decoding.
    token.insert(token.size() - 3, "\r");
    EXPECT_TRUE(ValidateJWT(token, kSecret, At(kIssued)).ok());

    // The same segments signed without their line breaks do not verify.
    const std::string signature = Split(Forge(kHS256, kPayload))[2];
    // These segments decode to the same JSON as the accepted token. Dropping the breaks before
    // computing the MAC would wrongly make this one verify.
    EXPECT_FALSE(ValidateJWT(broken + "." + signature, kSecret, At(kIssued)).ok());
}

TEST(ValidateJWTTest, IgnoresUnusedLowBitsOfTheLastCharacter) {
    // 32 signature bytes take 43 characters, leaving two unused low bits in the last one.
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token = Forge(kHS256, kPayload);
    // A reference into the token, so both changes below act in place; the string must not be
    // resized while it is used.
    char& last = token.back();
    // 256 bits fill 42 characters and four bits of the last one. Flipping bit 0 swaps neighbours
    // in the alphabet, such as I (8) and J (9), and leaves the decoded bytes as they were.
    last = kAlphabet[kAlphabet.find(last) ^ 1U];
    EXPECT_TRUE(ValidateJWT(token, kSecret, At(kIssued)).ok());

    // Continues from the character changed above: J (9) would become N (13). Bit 2 is the lowest
    // bit that still counts, so the last signature byte changes.
    last = kAlphabet[kAlphabet.find(last) ^ 4U];  // a used bit
    EXPECT_FALSE(ValidateJWT(token, kSecret, At(kIssued)).ok());
}

}  // namespace
}  // namespace talvora::utils
