// Holds the project's own bcrypt to two independent implementations: nettle and libxcrypt
// (crypt_rn with "$2b$"). The first input byte's top bits choose what runs, its low two bits
// how many passwords (one to four); missing bytes are zeros. Cost 4, the lowest, keeps each run
// short.
//   ways    per password a length byte and that many bytes (up to 80, past bcrypt's 72), then
//           sixteen salt bytes: hashed side by side (BcryptHashes), each way's text is nettle's
//           and libxcrypt's for that password alone.
//   job     the whole job path the hashing child runs (DoPasswordWork): per password, a kind
//           byte (hash, check against its own true hash, check against that hash with one byte
//           changed, check against the raw text that follows), then the bytes; every outcome is
//           what nettle (HashPassword, CheckPasswordHash) gives one by one.
//   reader  one password and a stored-hash text: the stored-hash reader and check agree with
//           libxcrypt's verdict for "$2b$" and "$2y$" texts of cost 4.

#include <crypt.h>
#include <nettle/blowfish.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "internal/platform/crypto/bcrypt.hpp"
#include "internal/platform/crypto/bcrypt_interleaved.hpp"

namespace {

using talvora::crypto::BcryptInput;
using talvora::crypto::kMaxPasswordBytes;
using talvora::crypto::PasswordOutcome;
using talvora::crypto::PasswordWork;
using talvora::fuzz::Require;

constexpr int kCost = 4;
constexpr std::size_t kLongestPassword = 80;
constexpr std::size_t kLongestText = 70;

class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
    std::string Bytes(std::size_t longest) {
        std::string bytes(Next() % (longest + 1), '\0');
        std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(Next()); });
        return bytes;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::string NettleHash(const BcryptInput& input) {
    std::array<std::uint8_t, kMaxPasswordBytes + 1> key{};
    const std::size_t size = std::min(input.password.size(), kMaxPasswordBytes);
    std::copy_n(input.password.begin(), size, key.begin());
    const std::array<std::uint8_t, 4> scheme{'$', '2', 'b', '$'};
    std::array<std::uint8_t, BLOWFISH_BCRYPT_HASH_SIZE> text{};
    Require(blowfish_bcrypt_hash(text.data(), size, key.data(), scheme.size(), scheme.data(), kCost,
                                 input.salt.data()) != 0,
            "nettle hashes every input");
    return {text.begin(), text.begin() + 60};
}

// libxcrypt's hash of `password` under `setting` ("$2b$04$" and a salt, or a whole hash); an
// empty text when it refuses. Its key is a C string: the password up to its first NUL.
std::string CryptHash(std::string_view password, const std::string& setting) {
    const std::string key(password.substr(0, std::min(password.find('\0'), kMaxPasswordBytes)));
    const auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(key.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    if (out == nullptr || out[0] == '*') {
        return {};
    }
    return out;
}

bool HasNul(std::string_view password) {
    return password.substr(0, kMaxPasswordBytes).find('\0') != std::string_view::npos;
}

void Ways(Reader& reader, std::size_t count) {
    std::vector<std::string> passwords(count);
    std::vector<BcryptInput> inputs(count);
    for (std::size_t k = 0; k < count; ++k) {
        passwords[k] = reader.Bytes(kLongestPassword);
        inputs[k].password = passwords[k];
        std::generate(inputs[k].salt.begin(), inputs[k].salt.end(), [&] { return reader.Next(); });
    }
    const std::vector<std::string> hashes = talvora::crypto::BcryptHashes(kCost, inputs);
    Require(hashes.size() == count, "one hash per way");
    for (std::size_t k = 0; k < count; ++k) {
        Require(hashes[k] == NettleHash(inputs[k]), "a way's hash is nettle's");
        if (!HasNul(passwords[k])) {
            Require(CryptHash(passwords[k], hashes[k]) == hashes[k], "a way's hash is libxcrypt's");
        }
    }
}

// A true cost-4 hash of `password` under a salt from the input, labelled "$2b$".
std::string TrueHash(Reader& reader, std::string_view password) {
    BcryptInput input{.password = password, .salt = {}};
    std::generate(input.salt.begin(), input.salt.end(), [&] { return reader.Next(); });
    return NettleHash(input);
}

void Job(Reader& reader, std::size_t count) {
    std::vector<std::string> passwords(count);
    std::vector<std::optional<std::string>> stored(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t kind = reader.Next() % 4;
        passwords[k] = reader.Bytes(kLongestPassword);
        // A new hash runs 2^10 rounds, too slow to fuzz: only one refused without rounds (a
        // password past 72 bytes) is asked for; any other becomes a check of its own hash.
        if (kind == 0 && passwords[k].size() <= kMaxPasswordBytes) {
            stored[k] = TrueHash(reader, passwords[k]);
        } else if (kind == 1 || kind == 2) {
            stored[k] = TrueHash(reader, passwords[k]);
            if (kind == 2) {
                const std::size_t at = reader.Next() % stored[k]->size();
                (*stored[k])[at] = static_cast<char>(reader.Next());
            }
        } else if (kind == 3) {
            stored[k] = reader.Bytes(kLongestText);
        }
    }
    std::vector<PasswordWork> works;
    for (std::size_t k = 0; k < count; ++k) {
        works.push_back(
            {.password = passwords[k],
             .storedHash = stored[k] ? std::optional<std::string_view>(*stored[k]) : std::nullopt});
    }
    // Only cost-4 stored texts run, so that a run stays short; others are left to the reader.
    for (const PasswordWork& work : works) {
        if (work.storedHash && talvora::crypto::WorkFactor(work).value_or(kCost) != kCost) {
            return;
        }
    }
    const std::vector<PasswordOutcome> outcomes = talvora::crypto::DoPasswordWork(works);
    Require(outcomes.size() == count, "one outcome per work");
    for (std::size_t k = 0; k < count; ++k) {
        if (!stored[k]) {
            const auto* hash = std::get_if<talvora::Result<std::string>>(&outcomes[k]);
            Require(hash != nullptr, "a hash's outcome is a hash");
            Require(!*hash, "a password past bcrypt's 72 bytes is refused");
            continue;
        }
        const auto* matched = std::get_if<bool>(&outcomes[k]);
        Require(matched != nullptr, "a check's outcome is a verdict");
        Require(*matched == talvora::crypto::CheckPasswordHash(passwords[k], *stored[k]),
                "a check in the job path is nettle's alone");
    }
}

void StoredHashReader(Reader& reader) {
    const std::string password = reader.Bytes(kLongestPassword);
    std::string text = reader.Next() % 2 == 0 ? TrueHash(reader, password) : "$2b$04$";
    text += reader.Bytes(kLongestText);
    text.resize(std::min<std::size_t>(text.size(), 60 + reader.Next() % 3));
    if (reader.Next() % 2 == 1 && text.size() > 2) {
        text[2] = 'y';
    }
    const auto read = talvora::crypto::ReadBcryptHash(text);
    if (read) {
        Require(read->salt.size() == talvora::crypto::kBcryptSaltChars && read->digest.size() == 31,
                "a read hash has a whole salt and digest");
    }
    if (!read || read->cost != kCost || HasNul(password) || !text.starts_with("$2") ||
        (text[2] != 'b' && text[2] != 'y')) {
        return;
    }
    const std::string crypt = CryptHash(password, text);
    const bool cryptMatches = !crypt.empty() && text.size() == 60 && crypt.size() == 60 &&
                              crypt.substr(29) == text.substr(29);
    Require(talvora::crypto::CheckPasswordHash(password, text) == cryptMatches,
            "a stored hash matches exactly when libxcrypt says so");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader reader(data, size);
    const std::uint8_t first = reader.Next();
    const std::size_t count = 1 + (first & 3U);
    switch ((first >> 2) % 3) {
        case 0:
            Ways(reader, count);
            break;
        case 1:
            Job(reader, count);
            break;
        default:
            StoredHashReader(reader);
            break;
    }
    return 0;
}
