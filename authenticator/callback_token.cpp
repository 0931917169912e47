// LocalAuthenticator.authenticate and parse_callback: the callback token that
// carries a signed-in user from the sign-in form to the host's callback.
#include <cstring>

#include "calls.h"
#include "mapping_ops.h"
#include "names.h"
#include "operations.h"
#include "token_codec.h"
#include "user_store.h"

namespace auth {

namespace {

// The refusal of parse_callback: a new ("", {}, "").
Ref empty_answer() noexcept {
  Ref text = empty_text();
  Ref info = text ? Ref::steal(PyDict_New()) : Ref();
  return info ? Ref::steal(PyTuple_Pack(3, text.get(), info.get(), text.get())) : Ref();
}

// {"user_id": ..., "name": ..., "exp": ..., "token_info": ..., "state": ...}
Ref callback_claims(Borrowed globals, Borrowed cls, Borrowed record, Borrowed token_info,
                    Borrowed state) noexcept {
  Ref expiry = expiry_time(globals, cls, names.CALLBACK_TOKEN_LIFETIME);
  Ref user_id = expiry ? user_name(record) : Ref();
  Ref token_name = user_id ? class_attribute(cls, names.CALLBACK_TOKEN_NAME) : Ref();
  Ref claims = token_name ? Ref::steal(PyDict_New()) : Ref();
  if (!claims || PyDict_SetItem(claims.get(), names.user_id, user_id.get()) < 0 ||
      PyDict_SetItem(claims.get(), names.name, token_name.get()) < 0 ||
      PyDict_SetItem(claims.get(), names.exp, expiry.get()) < 0 ||
      PyDict_SetItem(claims.get(), names.token_info, token_info) < 0 ||
      PyDict_SetItem(claims.get(), names.state, state) < 0) {
    return Ref();
  }
  return claims;
}

// bool(left != right): two exact texts are compared as str.__ne__ compares
// them; anything else through the interpreter's comparison.
int not_equal(Borrowed left, Borrowed right) noexcept {
  if (PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right)) {
    if (left == right) {
      return 0;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(left);
    const int kind = PyUnicode_KIND(left);
    return length != PyUnicode_GET_LENGTH(right) || kind != PyUnicode_KIND(right) ||
                   std::memcmp(PyUnicode_DATA(left), PyUnicode_DATA(right),
                               static_cast<size_t>(length) * static_cast<size_t>(kind)) != 0
               ? 1
               : 0;
  }
  Ref differs = Ref::steal(PyObject_RichCompare(left, right, Py_NE));
  return differs ? is_true(differs.get()) : -1;
}

}  // namespace

Ref authenticate(Borrowed globals, Borrowed const* arguments) noexcept {
  Borrowed cls = arguments[0];
  Borrowed payload = arguments[1];
  Borrowed token_info = arguments[2];

  // The three entries leave the payload before anything is tested.
  Ref no_state = empty_text();
  Ref username = no_state ? pop_entry(payload, names.username, Py_None) : Ref();
  Ref password = username ? pop_entry(payload, names.password, Py_None) : Ref();
  Ref state = password ? pop_entry(payload, names.state, no_state.get()) : Ref();
  if (!state) {
    return Ref();
  }
  int present = is_true(username.get());
  if (present > 0) {
    present = is_true(password.get());
  }
  if (present <= 0) {
    return present < 0 ? Ref() : std::move(no_state);
  }

  Ref record = load_user(cls, username.get());
  if (!record) {
    return Ref();
  }
  int accepted = is_true(record.get());
  if (accepted > 0) {
    accepted = password_matches(cls, password.get(), record.get());
  }
  if (accepted <= 0) {
    return accepted < 0 ? Ref() : std::move(no_state);
  }

  Ref claims = callback_claims(globals, cls, record.get(), token_info, state.get());
  return claims ? encode_token(globals, claims.get(), cls) : Ref();
}

Ref parse_callback(Borrowed globals, Borrowed const* arguments) noexcept {
  Borrowed cls = arguments[0];
  Borrowed payload = arguments[1];

  Ref claims;
  const int verified = take_token_claims(globals, cls, payload, claims);
  if (verified <= 0) {
    return verified < 0 ? Ref() : empty_answer();
  }

  Ref no_text = empty_text();
  Ref token_name = no_text ? get_entry(claims.get(), names.name, no_text.get()) : Ref();
  Ref expected_name = token_name ? class_attribute(cls, names.CALLBACK_TOKEN_NAME) : Ref();
  const int mismatch = expected_name ? not_equal(token_name.get(), expected_name.get()) : -1;
  if (mismatch != 0) {
    return mismatch < 0 ? Ref() : empty_answer();
  }

  Ref user_id = get_entry(claims.get(), names.user_id, no_text.get());
  Ref token_info = user_id ? get_entry_or_new_dict(claims.get(), names.token_info) : Ref();
  Ref state = token_info ? get_entry(claims.get(), names.state, no_text.get()) : Ref();
  return state ? Ref::steal(PyTuple_Pack(3, user_id.get(), token_info.get(), state.get())) : Ref();
}

}  // namespace auth
