#include "internal/platform/crypto/bcrypt.hpp"

#include <nettle/blowfish.h>
#include <nettle/memops.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "internal/platform/crypto/random.hpp"

namespace talvora::crypto {
namespace {

constexpr std::size_t kHashChars = 31;
constexpr std::size_t kHashSize = 60;                       // "$2a$10$" + salt + hash
constexpr std::size_t kMinHashSize = 59;                    // a "$2$" hash has no minor letter
constexpr std::size_t kCostAndSalt = 3 + kBcryptSaltChars;  // "10$" + salt

// Every hash is computed under nettle's "2b" rules whatever version it is labelled with: nettle's
// "2a" adds a countermeasure for an old sign-extension bug that other bcrypt implementations don't
// apply, so some passwords with 0xFF bytes would hash differently from everyone else's "$2a$".
constexpr std::array<std::uint8_t, 4> kComputePrefix{'$', '2', 'b', '$'};

using HashText = std::array<std::uint8_t, BLOWFISH_BCRYPT_HASH_SIZE>;

// The password bytes bcrypt uses, followed by a NUL: nettle reads the byte just past the key as
// bcrypt's terminator, so the key must be a NUL-terminated buffer even though it has a length.
class BcryptKey {
  public:
    explicit BcryptKey(std::string_view password)
        : size_(std::min(password.size(), kMaxPasswordBytes)) {
        std::copy_n(password.begin(), size_, bytes_.begin());
    }
    BcryptKey(const BcryptKey&) = delete;
    BcryptKey& operator=(const BcryptKey&) = delete;
    BcryptKey(BcryptKey&&) = delete;
    BcryptKey& operator=(BcryptKey&&) = delete;
    ~BcryptKey() { explicit_bzero(bytes_.data(), bytes_.size()); }

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }

  private:
    std::array<std::uint8_t, kMaxPasswordBytes + 1> bytes_{};
    std::size_t size_;
};

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

using NettleSetting = std::array<std::uint8_t, kComputePrefix.size() + kCostAndSalt>;

// What nettle computes a stored hash's digest from: "$2b$", its cost and its salt.
NettleSetting SettingOf(const BcryptHashText& parts) {
    NettleSetting setting{};
    auto at = std::copy(kComputePrefix.begin(), kComputePrefix.end(), setting.begin());
    *at++ = static_cast<std::uint8_t>('0' + parts.cost / 10);
    *at++ = static_cast<std::uint8_t>('0' + parts.cost % 10);
    *at++ = '$';
    std::copy(parts.salt.begin(), parts.salt.end(), at);
    return setting;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
    if (password.size() > kMaxPasswordBytes) {
        return MakeError("bcrypt: password length exceeds 72 bytes");
    }
    std::array<std::uint8_t, BLOWFISH_BCRYPT_BINSALT_SIZE> salt{};
    if (Error err = FillRandom(salt); err.failed()) {
        return Wrap("bcrypt: salt: ", err);
    }
    const BcryptKey key(password);
    HashText out{};
    if (blowfish_bcrypt_hash(out.data(), key.size(), key.data(), kComputePrefix.size(),
                             kComputePrefix.data(), kBcryptCost, salt.data()) == 0) {
        return MakeError("bcrypt: hashing failed");
    }
    std::string hash(out.begin(), out.begin() + kHashSize);
    hash[2] = 'a';  // the bytes other implementations write under "$2a$"; see kComputePrefix
    return hash;
}

bool CheckPasswordHash(std::string_view password, std::string_view hash) {
    const std::optional<BcryptHashText> stored = ReadBcryptHash(hash);
    if (!stored || stored->cost > kHighestCheckedCost) {
        return false;
    }
    const BcryptKey key(password);
    const NettleSetting setting = SettingOf(*stored);
    HashText out{};
    if (blowfish_bcrypt_hash(out.data(), key.size(), key.data(), setting.size(), setting.data(), -1,
                             nullptr) == 0) {
        return false;
    }
    return memeql_sec(out.data() + (kHashSize - kHashChars), stored->digest.data(), kHashChars) !=
           0;
}

// Reads "$" major [minor] "$" cost "$" salt digest.
std::optional<BcryptHashText> ReadBcryptHash(std::string_view text) {
    if (text.size() < kMinHashSize || text[0] != '$' || static_cast<unsigned char>(text[1]) > '2') {
        return std::nullopt;
    }
    std::size_t pos = 2;
    if (IsAsciiLetter(text[pos])) {
        ++pos;
    }
    if (text[pos] != '$' || !IsDigit(text[pos + 1]) || !IsDigit(text[pos + 2]) ||
        text[pos + 3] != '$') {
        return std::nullopt;
    }
    const int cost = (text[pos + 1] - '0') * 10 + (text[pos + 2] - '0');
    if (cost < kMinBcryptCost || cost > kMaxBcryptCost) {
        return std::nullopt;
    }
    const std::string_view salt = text.substr(pos + 4, kBcryptSaltChars);
    const std::string_view digest = text.substr(pos + 4 + kBcryptSaltChars);
    if (salt.find_first_not_of(kBcryptAlphabet) != std::string_view::npos ||
        digest.size() != kHashChars) {
        return std::nullopt;
    }
    return BcryptHashText{.cost = cost, .salt = salt, .digest = digest};
}

}  // namespace talvora::crypto
