// LocalAuthenticator.get_password_reset_token and parse_password_reset_token:
// a token that lets one user reset a forgotten password, and that dies as soon
// as that user's stored password hash changes.
#include "calls.h"
#include "mapping_ops.h"
#include "names.h"
#include "operations.h"
#include "password_fingerprint.h"
#include "token_codec.h"
#include "user_store.h"

namespace auth {

namespace {

// {"id": user_id, "pass": fingerprint of the stored hash, "exp": ...}
Ref reset_claims(Borrowed globals, Borrowed cls, Borrowed user_id, Borrowed record) noexcept {
  Ref expiry = expiry_time(globals, cls, names.PASSWORD_TOKEN_LIFETIME);
  Ref stored_hash = expiry ? stored_password_hash(record) : Ref();
  Ref key = stored_hash ? signing_key(cls) : Ref();
  Ref fingerprint = key ? password_fingerprint(key.get(), stored_hash.get()) : Ref();
  Ref claims = fingerprint ? Ref::steal(PyDict_New()) : Ref();
  if (!claims || PyDict_SetItem(claims.get(), names.id, user_id) < 0 ||
      PyDict_SetItem(claims.get(), names.pass, fingerprint.get()) < 0 ||
      PyDict_SetItem(claims.get(), names.exp, expiry.get()) < 0) {
    return Ref();
  }
  return claims;
}

}  // namespace

Ref get_password_reset_token(Borrowed globals, Borrowed const* arguments) noexcept {
  Borrowed cls = arguments[0];
  Borrowed user_id = arguments[1];

  Ref record = load_user(cls, user_id);
  if (!record) {
    return Ref();
  }
  const int found = is_true(record.get());
  if (found <= 0) {
    return found < 0 ? Ref() : empty_text();
  }
  Ref claims = reset_claims(globals, cls, user_id, record.get());
  return claims ? encode_token(globals, claims.get(), cls) : Ref();
}

Ref parse_password_reset_token(Borrowed globals, Borrowed const* arguments) noexcept {
  Borrowed cls = arguments[0];
  Borrowed payload = arguments[1];

  Ref claims;
  int accepted = take_token_claims(globals, cls, payload, claims);
  if (accepted <= 0) {
    return accepted < 0 ? Ref() : empty_text();
  }

  Ref refusal = empty_text();
  Ref user_id = refusal ? get_entry(claims.get(), names.id, refusal.get()) : Ref();
  accepted = user_id ? is_true(user_id.get()) : -1;
  if (accepted <= 0) {
    return accepted < 0 ? Ref() : std::move(refusal);
  }

  Ref record = load_user(cls, user_id.get());
  accepted = record ? is_true(record.get()) : -1;
  if (accepted <= 0) {
    return accepted < 0 ? Ref() : std::move(refusal);
  }

  Ref stored_hash = stored_password_hash(record.get());
  Ref key = stored_hash ? signing_key(cls) : Ref();
  Ref claimed = key ? get_entry(claims.get(), names.pass, refusal.get()) : Ref();
  accepted = claimed ? fingerprint_matches(key.get(), stored_hash.get(), claimed.get()) : -1;
  if (accepted <= 0) {
    return accepted < 0 ? Ref() : std::move(refusal);
  }
  return record;
}

}  // namespace auth
