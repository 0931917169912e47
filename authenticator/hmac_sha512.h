// HMAC-SHA512 (RFC 2104) over libcrypto's SHA-512.
//
// Most of the cost of an HMAC of a short message is the two blocks that the
// key's inner and outer pads take. They are absorbed once for the key in use
// and kept; a call with the same key then hashes only the message and the
// inner digest. The interpreter's lock serialises all calls.
#pragma once

#include <cstddef>
#include <span>

namespace auth {

inline constexpr size_t kSha512DigestSize = 64;

// Writes HMAC-SHA512(key, message) to `digest`; false when libcrypto fails
// (no exception is set).
[[nodiscard]] bool hmac_sha512(std::span<const unsigned char> key,
                               std::span<const unsigned char> message,
                               unsigned char (&digest)[kSha512DigestSize]) noexcept;

}  // namespace auth
