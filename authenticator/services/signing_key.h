// What `jwt.encode` and `jwt.decode` are given for the class setting `key`.
//
// A `jwt` that offers prepared keys (one with `Key.load`) gets
// `jwt.Key.load(key, "HS512")` in place of a raw text or bytes key: such a
// `jwt` deprecates raw keys, or refuses them, and prepares a `Key` once where
// it would otherwise prepare the raw key at every call. Any other `jwt` gets
// the key itself.
#pragma once

#include "runtime/ref.h"

namespace auth {

// The key to pass to `jwt`'s encode or decode for `key` (not empty):
//   - `key` itself unless it is exactly a text or bytes, and for a text
//     without a UTF-8 form (a lone surrogate), which `jwt` refuses as it
//     always has;
//   - `key` itself when `jwt` has no `Key`, or its `Key` is None or has no
//     `load` (an AttributeError on the way is dropped);
//   - otherwise `jwt.Key.load(key, "HS512")`, made once and kept for as long
//     as the key's value, the `jwt` object and its `Key` stay the same. What
//     `load` raises (InvalidKeyError for a secret that looks like an
//     asymmetric key, say) is raised here.
[[nodiscard]] Ref signing_key(Borrowed jwt, Borrowed key) noexcept;

}  // namespace auth
