// Authenticator's hooks, authenticate and parse_callback: a concrete
// authenticator overrides them, and here they answer None.
#pragma once

#include "runtime/operation_def.h"

namespace auth::operations {

// The hooks' signatures; they answer None whatever they are given, so their
// definitions have no body to run (see `hook`).
inline Ref authenticate_hook(Borrowed, Param<"cls">, Param<"payload", dict>,
                             Param<"token_info", dict>) noexcept {
  return Ref::share(Py_None);
}

inline Ref parse_callback_hook(Borrowed, Param<"cls">, Param<"payload">) noexcept {
  return Ref::share(Py_None);
}

inline constexpr OperationDef authenticate_hook_def = hook<authenticate_hook>(
    "authenticate",
    "authenticate user\n"
    "\n"
    "        Args:\n"
    "            payload: Information provided by user to get authenticated\n"
    "            token_info: Information\n"
    "\n"
    "        Returns:\n"
    "            callback_token: a callback JWT if it is successful\n"
    "        ");

inline constexpr OperationDef parse_callback_hook_def = hook<parse_callback_hook>(
    "parse_callback",
    "Parse callback data and provide necessary information for create an\n"
    "\n"
    "        Args:\n"
    "            payload:  should contain at least these two items:\n"
    "                * token: callback token string\n"
    "                * state: stored redirection information\n"
    "\n"
    "        Returns:\n"
    "            user_data: User data except password\n"
    "            token_info: information to be set in REFRESH token\n"
    "            state: Redirect location\n"
    "        ");

}  // namespace auth::operations
