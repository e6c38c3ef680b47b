// Hashes up to four passwords side by side and each alone with nettle, and requires the same
// hash text from both. Input: a byte whose low two bits give the lanes (one to four), then per
// lane a length byte and that many password bytes (up to 80, past bcrypt's 72), then sixteen
// salt bytes; missing bytes are zeros. Cost 4, the lowest, keeps each run short.

#include <nettle/blowfish.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "internal/utils/bcrypt_lanes.hpp"
#include "internal/utils/password.hpp"

namespace {

using talvora::fuzz::Require;
using talvora::utils::BcryptInput;
using talvora::utils::kMaxPasswordBytes;

constexpr int kCost = 4;
constexpr std::size_t kLongestPassword = 80;

class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader reader(data, size);
    const std::size_t lanes = 1 + (reader.Next() & 3U);
    std::vector<std::string> passwords(lanes);
    std::vector<BcryptInput> inputs(lanes);
    for (std::size_t k = 0; k < lanes; ++k) {
        passwords[k].resize(reader.Next() % (kLongestPassword + 1));
        std::generate(passwords[k].begin(), passwords[k].end(),
                      [&] { return static_cast<char>(reader.Next()); });
        inputs[k].password = passwords[k];
        std::generate(inputs[k].salt.begin(), inputs[k].salt.end(), [&] { return reader.Next(); });
    }
    const std::vector<std::string> hashes = talvora::utils::BcryptHashes(kCost, inputs);
    Require(hashes.size() == lanes, "one hash per lane");
    for (std::size_t k = 0; k < lanes; ++k) {
        Require(hashes[k] == NettleHash(inputs[k]), "a lane's hash is nettle's");
    }
    return 0;
}
