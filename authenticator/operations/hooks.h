// Authenticator's hooks, authenticate and parse_callback: a concrete
// authenticator overrides them, and here they answer None.
#pragma once
#include "operations.h"

namespace auth {

Ref answer_none(Borrowed, Arguments) noexcept {
  return Ref::share(Py_None);
}

inline constexpr OperationSpec authenticate_hook_spec{
    .name = "authenticate",
    .doc =
        "authenticate user\n"
        "\n"
        "        Args:\n"
        "            payload: Information provided by user to get authenticated\n"
        "            token_info: Information\n"
        "\n"
        "        Returns:\n"
        "            callback_token: a callback JWT if it is successful\n"
        "        ",
    .parameters = {{"payload", Annotation::builtin_dict}, {"token_info", Annotation::builtin_dict}},
    .body = answer_none,
};

inline constexpr OperationSpec parse_callback_hook_spec{
    .name = "parse_callback",
    .doc =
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
        "        ",
    .parameters = {{"payload"}},
    .body = answer_none,
};

}  // namespace auth
