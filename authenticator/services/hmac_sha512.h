// HMAC-SHA512 (RFC 2104), over HACL*'s SHA-512 (crypto/hmac_sha512.h).
//
// Most of the cost of an HMAC of a short message is keying it: the digest of
// the key's inner and outer padded blocks. The state keyed for the key in use
// is kept, one for the process, and each message starts from a copy of it.
#pragma once

#include <cstddef>
#include <span>

namespace auth {

inline constexpr size_t kSha512DigestSize = 64;

// Writes HMAC-SHA512(key, message) to `digest`; false when the keyed state
// cannot be allocated (no exception is set).
[[nodiscard]] bool hmac_sha512(std::span<const unsigned char> key,
                               std::span<const unsigned char> message,
                               unsigned char (&digest)[kSha512DigestSize]) noexcept;

}  // namespace auth
