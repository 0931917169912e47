// The operations of the two classes. Each is declared once, beside its body,
// by its OperationSpec; the class files list them in the order they are
// stored.
#pragma once

#include "operation.h"

namespace auth {

// Authenticator (refresh.cpp, hooks.cpp)
extern const OperationSpec refresh_spec;
extern const OperationSpec authenticate_hook_spec;
extern const OperationSpec parse_callback_hook_spec;

// LocalAuthenticator: callback tokens (callback_token.cpp)
extern const OperationSpec authenticate_spec;
extern const OperationSpec parse_callback_spec;

// LocalAuthenticator: password reset tokens (reset_token.cpp)
extern const OperationSpec get_password_reset_token_spec;
extern const OperationSpec parse_password_reset_token_spec;

// The body of the hooks, which answers None whatever it is given; the binding
// recognises it and spares its call.
Ref answer_none(Borrowed globals, Arguments arguments) noexcept;

}  // namespace auth
