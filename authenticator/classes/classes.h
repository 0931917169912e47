// The two classes of the module.
#pragma once

#include "runtime/ref.h"

namespace auth {

// Authenticator: the setting `user_engine`, `refresh` and the two hooks.
[[nodiscard]] Ref create_authenticator(Borrowed globals) noexcept;

// LocalAuthenticator(base): the token settings and the four token operations.
[[nodiscard]] Ref create_local_authenticator(Borrowed globals, Borrowed base) noexcept;

}  // namespace auth
