/*
 * Computes and checks HMACs over SHA-256, SHA-384 or SHA-512 with nettle. Making a key runs the
 * key setup for all three hashes and stores the contexts behind one shared pointer to const. Each
 * MAC then picks a context by hash and works on its own copy, so calls on one key need no lock
 * between them. Checking a MAC recomputes it and compares the two.
 */
#include "internal/platform/crypto/hmac.hpp"

#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

namespace talvora::crypto {
namespace {

static_assert(SHA512_DIGEST_SIZE == kMaxMacSize);

const std::uint8_t* Bytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// These signatures let one template serve all three hashes; the context type ties a key's state to
// the functions that use it.
template <typename Context>
using SetKey = void (*)(Context*, std::size_t, const std::uint8_t*);
template <typename Context>
using Update = void (*)(Context*, std::size_t, const std::uint8_t*);
template <typename Context>
using Digest = void (*)(Context*, std::size_t, std::uint8_t*);

template <typename Context>
Context PreparedContext(SetKey<Context> setKey, std::string_view key) {
    Context state{};
    setKey(&state, key.size(), Bytes(key));
    return state;
}

// A copy of the prepared context (its key pads already hashed) takes the message; digesting
// leaves the copy, never the shared original, changed.
template <typename Context>
std::size_t ComputeMac(const Context& prepared, std::size_t digestSize, Update<Context> update,
                       Digest<Context> digest, std::string_view message, MacBytes& out) {
    Context state = prepared;
    update(&state, message.size(), Bytes(message));
    digest(&state, digestSize, out.data());
    return digestSize;
}

}  // namespace

// All three are filled at construction because the hash is chosen only per call.
struct HmacKey::Prepared {
    hmac_sha256_ctx sha256;
    hmac_sha384_ctx sha384;
    hmac_sha512_ctx sha512;
};

HmacKey::HmacKey(std::string_view key)
    : prepared_(std::make_shared<const Prepared>(
          Prepared{.sha256 = PreparedContext<hmac_sha256_ctx>(hmac_sha256_set_key, key),
                   .sha384 = PreparedContext<hmac_sha384_ctx>(hmac_sha384_set_key, key),
                   .sha512 = PreparedContext<hmac_sha512_ctx>(hmac_sha512_set_key, key)})) {}

std::size_t HmacKey::Mac(HmacHash hash, std::string_view message, MacBytes& out) const {
    switch (hash) {
        case HmacHash::Sha256:
            return ComputeMac(prepared_->sha256, SHA256_DIGEST_SIZE, hmac_sha256_update,
                              hmac_sha256_digest, message, out);
        case HmacHash::Sha384:
            return ComputeMac(prepared_->sha384, SHA384_DIGEST_SIZE, hmac_sha384_update,
                              hmac_sha384_digest, message, out);
        case HmacHash::Sha512:
            return ComputeMac(prepared_->sha512, SHA512_DIGEST_SIZE, hmac_sha512_update,
                              hmac_sha512_digest, message, out);
    }
    return 0;
}

bool HmacKey::Matches(HmacHash hash, std::string_view message,
                      std::span<const std::uint8_t> mac) const {
    MacBytes expected{};
    const std::size_t size = Mac(hash, message, expected);
    // The lengths are compared first, so a shorter `mac` is never read past its end: 32 bytes
    // offered for Sha512 fail against 64 without a byte compared. A truncated MAC therefore never
    // matches, even when its bytes are a correct prefix.
    return size == mac.size() && memeql_sec(expected.data(), mac.data(), size) != 0;
}

}  // namespace talvora::crypto
