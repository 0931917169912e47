// The bodies of the operations, run once their arguments are bound; each
// receives the module's namespace and one value per parameter, `cls` first.
#pragma once

#include "py_ref.h"

namespace auth {

// Authenticator
Ref refresh(Borrowed globals, Borrowed const* arguments) noexcept;
Ref answer_none(Borrowed globals, Borrowed const* arguments) noexcept;

// LocalAuthenticator: callback tokens
Ref authenticate(Borrowed globals, Borrowed const* arguments) noexcept;
Ref parse_callback(Borrowed globals, Borrowed const* arguments) noexcept;

// LocalAuthenticator: password reset tokens
Ref get_password_reset_token(Borrowed globals, Borrowed const* arguments) noexcept;
Ref parse_password_reset_token(Borrowed globals, Borrowed const* arguments) noexcept;

}  // namespace auth
