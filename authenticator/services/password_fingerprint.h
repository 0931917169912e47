// The password fingerprint a password reset token carries: HMAC-SHA512 of the
// user's stored password hash, keyed with the signing key, in lowercase hex.
// It changes whenever the stored hash changes, and the hash cannot be read
// back from it.
#pragma once

#include "runtime/ref.h"

namespace auth {

// The fingerprint of `stored_hash` under `key` (each a text, taken as its
// UTF-8 bytes, or bytes); TypeError for any other type.
[[nodiscard]] Ref password_fingerprint(Borrowed key, Borrowed stored_hash) noexcept;

// Whether `claim` is the fingerprint of `stored_hash` under `key`, compared in
// constant time: 1, 0 (also for a claim that is not a text), or -1 on error.
[[nodiscard]] int fingerprint_matches(Borrowed key, Borrowed stored_hash, Borrowed claim) noexcept;

}  // namespace auth
