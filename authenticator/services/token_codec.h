// What the callback and password reset tokens share: their expiry time, their
// signing with `jwt.encode` and their verification with `jwt.decode`.
#pragma once

#include "runtime/ref.h"

namespace auth {

// int(round(datetime.now().timestamp() + getattr(cls, lifetime_setting)))
[[nodiscard]] Ref expiry_time(Borrowed globals, Borrowed cls, PyObject* lifetime_setting) noexcept;

// jwt.encode(claims, cls.key, algorithm="HS512"), the key prepared where
// `jwt` prepares keys (services/signing_key.h). An empty key would let anyone
// forge tokens, so it raises jwt.InvalidKeyError instead of signing.
[[nodiscard]] Ref encode_token(Borrowed globals, Borrowed claims, Borrowed cls) noexcept;

// Takes the entry `token` out of the caller's payload (the empty text when it
// is absent) and verifies it under cls.key, prepared as for signing: its signature, its algorithm
// (HS512 only) and its expiry, which it must carry. The claims; or refused:
// a false token, which is not decoded, an empty key, or whatever
// jwt.PyJWTError says of it.
[[nodiscard]] Refusable take_token_claims(Borrowed globals, Borrowed cls,
                                          Borrowed payload) noexcept;

}  // namespace auth
