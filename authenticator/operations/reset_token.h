// LocalAuthenticator.get_password_reset_token and parse_password_reset_token:
// a token that lets one user reset a forgotten password, and that dies as soon
// as that user's stored password hash changes.
#pragma once
#include "runtime/calls.h"
#include "runtime/mapping_ops.h"
#include "runtime/names.h"
#include "operations.h"
#include "services/password_fingerprint.h"
#include "services/token_codec.h"
#include "services/user_store.h"

namespace auth {

namespace {

// What the fingerprint is made from: record.hashed_passwd, then cls.key.
// Answers 0, or -1 with an exception set.
int fingerprint_inputs(Borrowed cls, Borrowed record, Ref& stored_hash, Ref& key) noexcept {
  stored_hash = stored_password_hash(record);
  if (!stored_hash) {
    return -1;
  }
  key = signing_key(cls);
  if (!key) {
    return -1;
  }
  return 0;
}

// {"id": user_id, "pass": fingerprint of the stored hash, "exp": ...}
Ref reset_claims(Borrowed globals, Borrowed cls, Borrowed user_id, Borrowed record) noexcept {
  Ref expiry = expiry_time(globals, cls, names.PASSWORD_TOKEN_LIFETIME);
  if (!expiry) {
    return Ref();
  }
  Ref stored_hash;
  Ref key;
  if (fingerprint_inputs(cls, record, stored_hash, key) < 0) {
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
  if (PyDict_SetItem(claims.get(), names.id, user_id) < 0) {
    return Ref();
  }
  if (PyDict_SetItem(claims.get(), names.pass, fingerprint.get()) < 0) {
    return Ref();
  }
  if (PyDict_SetItem(claims.get(), names.exp, expiry.get()) < 0) {
    return Ref();
  }
  return claims;
}

}  // namespace

Ref get_password_reset_token(Borrowed globals, Arguments arguments) noexcept {
  Borrowed cls = arguments[0];
  Borrowed user_id = arguments[1];

  Ref record = load_user(cls, user_id);
  if (!record) {
    return Ref();
  }
  const int found = is_true(record);
  if (found <= 0) {
    return found < 0 ? Ref() : empty_text();
  }
  Ref claims = reset_claims(globals, cls, user_id, record);
  if (!claims) {
    return Ref();
  }
  return encode_token(globals, claims, cls);
}

Ref parse_password_reset_token(Borrowed globals, Arguments arguments) noexcept {
  Borrowed cls = arguments[0];
  Borrowed payload = arguments[1];

  Ref claims;
  int accepted = take_token_claims(globals, cls, payload, claims);
  if (accepted <= 0) {
    return accepted < 0 ? Ref() : empty_text();
  }

  Ref refusal = empty_text();
  if (!refusal) {
    return Ref();
  }
  Ref user_id = get_entry(claims, names.id, refusal);
  if (!user_id) {
    return Ref();
  }
  accepted = is_true(user_id);
  if (accepted <= 0) {
    return accepted < 0 ? Ref() : std::move(refusal);
  }

  Ref record = load_user(cls, user_id);
  if (!record) {
    return Ref();
  }
  accepted = is_true(record);
  if (accepted <= 0) {
    return accepted < 0 ? Ref() : std::move(refusal);
  }

  Ref stored_hash;
  Ref key;
  if (fingerprint_inputs(cls, record, stored_hash, key) < 0) {
    return Ref();
  }
  Ref claimed = get_entry(claims, names.pass, refusal);
  if (!claimed) {
    return Ref();
  }
  accepted = fingerprint_matches(key, stored_hash, claimed);
  if (accepted <= 0) {
    return accepted < 0 ? Ref() : std::move(refusal);
  }
  return record;
}

inline constexpr OperationSpec get_password_reset_token_spec{
    .name = "get_password_reset_token",
    .doc =
        "Get password reset token\n"
        "\n"
        "        Args:\n"
        "            user_id (str): Username\n"
        "        ",
    .parameters = {{"user_id", Annotation::builtin_str}},
    .body = get_password_reset_token,
};

inline constexpr OperationSpec parse_password_reset_token_spec{
    .name = "parse_password_reset_token",
    .doc =
        "Parse when the user has clicked the\n"
        "\n"
        "        Args:\n"
        "            payload (dict): payload of user's call\n"
        "                {token (str): password reset token}\n"
        "\n"
        "        Returns:\n"
        "            User object: username whose password could be reset\n"
        "        ",
    .parameters = {{"payload", Annotation::builtin_dict}},
    .body = parse_password_reset_token,
};

}  // namespace auth
