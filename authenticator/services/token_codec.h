// What the callback and password reset tokens share: their expiry time, their
// signing with `jwt.encode` and their verification with `jwt.decode`.
#pragma once

#include "runtime/ref.h"

namespace auth {

// The empty text, the answer of a refusal.
[[nodiscard]] inline Ref empty_text() noexcept {
  return Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0));
}

// int(round(datetime.now().timestamp() + getattr(cls, lifetime_setting)))
[[nodiscard]] Ref expiry_time(Borrowed globals, Borrowed cls, PyObject* lifetime_setting) noexcept;

// cls.key
[[nodiscard]] Ref signing_key(Borrowed cls) noexcept;

// jwt.encode(claims, cls.key, algorithm="HS512"). An empty key would let
// anyone forge tokens, so it raises jwt.InvalidKeyError instead of signing.
[[nodiscard]] Ref encode_token(Borrowed globals, Borrowed claims, Borrowed cls) noexcept;

// Takes the entry `token` out of the caller's payload (the empty text when it
// is absent) and verifies it under cls.key: its signature, its algorithm
// (HS512 only) and its expiry, which it must carry. A false token is refused
// without being decoded. Answers 1 with the claims in `claims`, 0 when the
// token is refused (whatever jwt.PyJWTError says of it, or an empty key), or
// -1 with any other exception set.
[[nodiscard]] int take_token_claims(Borrowed globals, Borrowed cls, Borrowed payload,
                                    Ref& claims) noexcept;

}  // namespace auth
