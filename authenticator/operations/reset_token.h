// LocalAuthenticator.get_password_reset_token and parse_password_reset_token:
// a token that lets one user reset a forgotten password, and that dies as soon
// as that user's stored password hash changes.
#pragma once

#include "runtime/calls.h"
#include "runtime/fast_paths.h"
#include "runtime/names.h"
#include "runtime/operation_def.h"
#include "services/password_fingerprint.h"
#include "services/token_codec.h"
#include "services/user_store.h"

namespace auth::operations {

// {"id": user_id, "pass": fingerprint of the stored hash, "exp": ...}
inline Ref reset_claims(Borrowed globals, Borrowed cls, Borrowed user_id,
                        Borrowed record) noexcept {
  Ref expiry = expiry_time(globals, cls, names.PASSWORD_TOKEN_LIFETIME);
  if (!expiry) {
    return Ref();
  }
  Ref stored_hash = stored_password_hash(record);
  if (!stored_hash) {
    return Ref();
  }
  Ref key = class_attribute(cls, names.key);
  if (!key) {
    return Ref();
  }
  Ref fingerprint = password_fingerprint(key, stored_hash);
  if (!fingerprint) {
    return Ref();
  }
  Ref claims = Ref::steal(PyDict_New());
  if (!claims) {
    return Ref();
  }
  if (PyDict_SetItem(claims.get(), names.id, user_id) < 0 ||
      PyDict_SetItem(claims.get(), names.pass, fingerprint.get()) < 0 ||
      PyDict_SetItem(claims.get(), names.exp, expiry.get()) < 0) {
    return Ref();
  }
  return claims;
}

inline Refusable get_password_reset_token(Borrowed globals, Param<"cls"> cls,
                                          Param<"user_id", str> user_id) noexcept {
  Ref record = load_user(cls, user_id);
  if (!record) {
    return Ref();
  }
  if (const int found = is_true(record); found <= 0) {
    return refused_unless_error(found);
  }
  Ref claims = reset_claims(globals, cls, user_id, record);
  if (!claims) {
    return Ref();
  }
  return encode_token(globals, claims, cls);
}

inline Refusable parse_password_reset_token(Borrowed globals, Param<"cls"> cls,
                                            Param<"payload", dict> payload) noexcept {
  Refusable claims = take_token_claims(globals, cls, payload);
  if (!claims) {
    return claims;
  }
  Ref user_id = get_entry(claims.get(), names.id, Borrowed(names.empty));
  if (!user_id) {
    return Ref();
  }
  if (const int given = is_true(user_id); given <= 0) {
    return refused_unless_error(given);
  }
  Ref record = load_user(cls, user_id);
  if (!record) {
    return Ref();
  }
  if (const int found = is_true(record); found <= 0) {
    return refused_unless_error(found);
  }
  // The fingerprint of the password hash stored now, against the token's.
  Ref stored_hash = stored_password_hash(record);
  if (!stored_hash) {
    return Ref();
  }
  Ref key = class_attribute(cls, names.key);
  if (!key) {
    return Ref();
  }
  Ref claimed = get_entry(claims.get(), names.pass, Borrowed(names.empty));
  if (!claimed) {
    return Ref();
  }
  if (const int matches = fingerprint_matches(key, stored_hash, claimed); matches <= 0) {
    return refused_unless_error(matches);
  }
  return record;
}

inline constexpr OperationDef get_password_reset_token_def =
    operation<get_password_reset_token, empty_text>("get_password_reset_token",
                                                    "Get password reset token\n"
                                                    "\n"
                                                    "        Args:\n"
                                                    "            user_id (str): Username\n"
                                                    "        ");

inline constexpr OperationDef parse_password_reset_token_def =
    operation<parse_password_reset_token, empty_text>(
        "parse_password_reset_token",
        "Parse when the user has clicked the\n"
        "\n"
        "        Args:\n"
        "            payload (dict): payload of user's call\n"
        "                {token (str): password reset token}\n"
        "\n"
        "        Returns:\n"
        "            User object: username whose password could be reset\n"
        "        ");

}  // namespace auth::operations
