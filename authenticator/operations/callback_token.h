// LocalAuthenticator.authenticate and parse_callback: the callback token that
// carries a signed-in user from the sign-in form to the host's callback.
#pragma once

#include "runtime/calls.h"
#include "runtime/fast_paths.h"
#include "runtime/names.h"
#include "runtime/operation_def.h"
#include "services/token_codec.h"
#include "services/user_store.h"

namespace auth::operations {

// The refusal of parse_callback: a new ("", {}, "").
inline Ref empty_answer() noexcept {
  Ref info = Ref::steal(PyDict_New());
  if (!info) {
    return Ref();
  }
  return Ref::steal(PyTuple_Pack(3, names.empty, info.get(), names.empty));
}

// {"user_id": ..., "name": ..., "exp": ..., "token_info": ..., "state": ...}
inline Ref callback_claims(Borrowed globals, Borrowed cls, Borrowed record, Borrowed token_info,
                           Borrowed state) noexcept {
  Ref expiry = expiry_time(globals, cls, names.CALLBACK_TOKEN_LIFETIME);
  if (!expiry) {
    return Ref();
  }
  Ref user_id = user_name(record);
  if (!user_id) {
    return Ref();
  }
  Ref token_name = class_attribute(cls, names.CALLBACK_TOKEN_NAME);
  if (!token_name) {
    return Ref();
  }
  Ref claims = Ref::steal(PyDict_New());
  if (!claims) {
    return Ref();
  }
  if (PyDict_SetItem(claims.get(), names.user_id, user_id.get()) < 0 ||
      PyDict_SetItem(claims.get(), names.name, token_name.get()) < 0 ||
      PyDict_SetItem(claims.get(), names.exp, expiry.get()) < 0 ||
      PyDict_SetItem(claims.get(), names.token_info, token_info) < 0 ||
      PyDict_SetItem(claims.get(), names.state, state) < 0) {
    return Ref();
  }
  return claims;
}

inline Refusable authenticate(Borrowed globals, Param<"cls"> cls, Param<"payload", dict> payload,
                              Param<"token_info", dict> token_info) noexcept {
  // The three entries leave the payload before anything is tested.
  Ref username = pop_entry(payload, names.username, Borrowed(Py_None));
  if (!username) {
    return Ref();
  }
  Ref password = pop_entry(payload, names.password, Borrowed(Py_None));
  if (!password) {
    return Ref();
  }
  Ref state = pop_entry(payload, names.state, Borrowed(names.empty));
  if (!state) {
    return Ref();
  }
  int present = is_true(username);
  if (present > 0) {
    present = is_true(password);
  }
  if (present <= 0) {
    return refused_unless_error(present);
  }

  Ref record = load_user(cls, username);
  if (!record) {
    return Ref();
  }
  int accepted = is_true(record);
  if (accepted > 0) {
    accepted = password_matches(cls, password, record);
  }
  if (accepted <= 0) {
    return refused_unless_error(accepted);
  }

  Ref claims = callback_claims(globals, cls, record, token_info, state);
  if (!claims) {
    return Ref();
  }
  return encode_token(globals, claims, cls);
}

inline Refusable parse_callback(Borrowed globals, Param<"cls"> cls,
                                Param<"payload", dict> payload) noexcept {
  Refusable claims = take_token_claims(globals, cls, payload);
  if (!claims) {
    return claims;
  }
  Ref token_name = get_entry(claims.get(), names.name, Borrowed(names.empty));
  if (!token_name) {
    return Ref();
  }
  Ref expected_name = class_attribute(cls, names.CALLBACK_TOKEN_NAME);
  if (!expected_name) {
    return Ref();
  }
  const int mismatch = not_equal(token_name, expected_name);
  if (mismatch < 0) {
    return Ref();
  }
  if (mismatch) {
    return refused;
  }

  Ref user_id = get_entry(claims.get(), names.user_id, Borrowed(names.empty));
  if (!user_id) {
    return Ref();
  }
  Ref token_info = get_entry_or_new_dict(claims.get(), names.token_info);
  if (!token_info) {
    return Ref();
  }
  Ref state = get_entry(claims.get(), names.state, Borrowed(names.empty));
  if (!state) {
    return Ref();
  }
  return Ref::steal(PyTuple_Pack(3, user_id.get(), token_info.get(), state.get()));
}

inline constexpr OperationDef authenticate_def = operation<authenticate, empty_text>(
    "authenticate",
    "Authenticate the user and prepare the callback information\n"
    "\n"
    "        Args:\n"
    "            payload: payload to be signed. typically: username, password etc...\n"
    "            token_info: token information to be signed\n"
    "\n"
    "        Returns:\n"
    "            str: Call back token\n"
    "        ",
    str);

inline constexpr OperationDef parse_callback_def = operation<parse_callback, empty_answer>(
    "parse_callback",
    "Parse the callback information to check if it is trustful\n"
    "\n"
    "        Args:\n"
    "            payload (dict): data passed to callback\n"
    "\n"
    "        Returns:\n"
    "            user, token info, state\n"
    "        ");

}  // namespace auth::operations
