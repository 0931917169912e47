// The bodies of the operations, run once their arguments are bound; each
// receives the module's namespace and one value per parameter, `cls` first.
#pragma once

#include "operation.h"

namespace auth {

// Authenticator
Ref refresh(Borrowed globals, Arguments arguments) noexcept;
Ref answer_none(Borrowed globals, Arguments arguments) noexcept;

// LocalAuthenticator: callback tokens
Ref authenticate(Borrowed globals, Arguments arguments) noexcept;
Ref parse_callback(Borrowed globals, Arguments arguments) noexcept;

// LocalAuthenticator: password reset tokens
Ref get_password_reset_token(Borrowed globals, Arguments arguments) noexcept;
Ref parse_password_reset_token(Borrowed globals, Arguments arguments) noexcept;

}  // namespace auth
