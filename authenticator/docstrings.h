// The documentation texts of the classes and their operations.
#pragma once

namespace auth::docs {

inline constexpr const char* authenticator = "General Authenticator Definition";

inline constexpr const char* refresh =
    "refresh information to be stored in access token\n"
    "\n"
    "        Args:\n"
    "            user_id: username\n"
    "            token_info: information from refresh token\n"
    "            user_object: Could pass directly the user_object to avoid a second load\n"
    "\n"
    "        Returns:\n"
    "            user_profile: User data except password\n"
    "            token_info: information to be set in ACCESS token\n"
    "        ";

inline constexpr const char* authenticate_hook =
    "authenticate user\n"
    "\n"
    "        Args:\n"
    "            payload: Information provided by user to get authenticated\n"
    "            token_info: Information\n"
    "\n"
    "        Returns:\n"
    "            callback_token: a callback JWT if it is successful\n"
    "        ";

inline constexpr const char* parse_callback_hook =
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
    "        ";

inline constexpr const char* local_authenticator =
    "Local Authenticator, could be used for a simple user / password check\n"
    "    ";

inline constexpr const char* authenticate =
    "Authenticate the user and prepare the callback information\n"
    "\n"
    "        Args:\n"
    "            payload: payload to be signed. typically: username, password etc...\n"
    "            token_info: token information to be signed\n"
    "\n"
    "        Returns:\n"
    "            str: Call back token\n"
    "        ";

inline constexpr const char* parse_callback =
    "Parse the callback information to check if it is trustful\n"
    "\n"
    "        Args:\n"
    "            payload (dict): data passed to callback\n"
    "\n"
    "        Returns:\n"
    "            user, token info, state\n"
    "        ";

inline constexpr const char* get_password_reset_token =
    "Get password reset token\n"
    "\n"
    "        Args:\n"
    "            user_id (str): Username\n"
    "        ";

inline constexpr const char* parse_password_reset_token =
    "Parse when the user has clicked the\n"
    "\n"
    "        Args:\n"
    "            payload (dict): payload of user's call\n"
    "                {token (str): password reset token}\n"
    "\n"
    "        Returns:\n"
    "            User object: username whose password could be reset\n"
    "        ";

}  // namespace auth::docs
