// LocalAuthenticator.authenticate and parse_callback: the callback token that
// carries a signed-in user from the sign-in form to the host's callback.
#include "calls.h"
#include "mapping_ops.h"
#include "names.h"
#include "operations.h"
#include "token_codec.h"
#include "user_store.h"

#include <cstring>

namespace auth {

namespace {

// The refusal of parse_callback: a new ("", {}, "").
Ref empty_answer() noexcept {
  Ref text = empty_text();
  if (!text) {
    return Ref();
  }
  Ref info = Ref::steal(PyDict_New());
  if (!info) {
    return Ref();
  }
  return Ref::steal(PyTuple_Pack(3, text.get(), info.get(), text.get()));
}

// {"user_id": ..., "name": ..., "exp": ..., "token_info": ..., "state": ...}
Ref callback_claims(Borrowed globals, Borrowed cls, Borrowed record, Borrowed token_info,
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
  if (PyDict_SetItem(claims.get(), names.user_id, user_id.get()) < 0) {
    return Ref();
  }
  if (PyDict_SetItem(claims.get(), names.name, token_name.get()) < 0) {
    return Ref();
  }
  if (PyDict_SetItem(claims.get(), names.exp, expiry.get()) < 0) {
    return Ref();
  }
  if (PyDict_SetItem(claims.get(), names.token_info, token_info) < 0) {
    return Ref();
  }
  if (PyDict_SetItem(claims.get(), names.state, state) < 0) {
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
    const Py_ssize_t length = PyUnicode_GET_LENGTH(left.get());
    const int kind = PyUnicode_KIND(left.get());
    return length != PyUnicode_GET_LENGTH(right.get()) || kind != PyUnicode_KIND(right.get()) ||
                   std::memcmp(PyUnicode_DATA(left.get()), PyUnicode_DATA(right.get()),
                               static_cast<size_t>(length) * static_cast<size_t>(kind)) != 0
               ? 1
               : 0;
  }
  Ref differs = Ref::steal(PyObject_RichCompare(left, right, Py_NE));
  if (!differs) {
    return -1;
  }
  return is_true(differs);
}

}  // namespace

Ref authenticate(Borrowed globals, Arguments arguments) noexcept {
  Borrowed cls = arguments[0];
  Borrowed payload = arguments[1];
  Borrowed token_info = arguments[2];

  // The three entries leave the payload before anything is tested.
  Ref no_state = empty_text();
  if (!no_state) {
    return Ref();
  }
  Ref username = pop_entry(payload, names.username, Borrowed(Py_None));
  if (!username) {
    return Ref();
  }
  Ref password = pop_entry(payload, names.password, Borrowed(Py_None));
  if (!password) {
    return Ref();
  }
  Ref state = pop_entry(payload, names.state, no_state);
  if (!state) {
    return Ref();
  }
  int present = is_true(username);
  if (present > 0) {
    present = is_true(password);
  }
  if (present <= 0) {
    return present < 0 ? Ref() : std::move(no_state);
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
    return accepted < 0 ? Ref() : std::move(no_state);
  }

  Ref claims = callback_claims(globals, cls, record, token_info, state);
  if (!claims) {
    return Ref();
  }
  return encode_token(globals, claims, cls);
}

Ref parse_callback(Borrowed globals, Arguments arguments) noexcept {
  Borrowed cls = arguments[0];
  Borrowed payload = arguments[1];

  Ref claims;
  const int verified = take_token_claims(globals, cls, payload, claims);
  if (verified <= 0) {
    return verified < 0 ? Ref() : empty_answer();
  }

  Ref no_text = empty_text();
  if (!no_text) {
    return Ref();
  }
  Ref token_name = get_entry(claims, names.name, no_text);
  if (!token_name) {
    return Ref();
  }
  Ref expected_name = class_attribute(cls, names.CALLBACK_TOKEN_NAME);
  if (!expected_name) {
    return Ref();
  }
  const int mismatch = not_equal(token_name, expected_name);
  if (mismatch != 0) {
    return mismatch < 0 ? Ref() : empty_answer();
  }

  Ref user_id = get_entry(claims, names.user_id, no_text);
  if (!user_id) {
    return Ref();
  }
  Ref token_info = get_entry_or_new_dict(claims, names.token_info);
  if (!token_info) {
    return Ref();
  }
  Ref state = get_entry(claims, names.state, no_text);
  if (!state) {
    return Ref();
  }
  return Ref::steal(PyTuple_Pack(3, user_id.get(), token_info.get(), state.get()));
}

constexpr OperationSpec authenticate_spec{
    .name = "authenticate",
    .doc =
        "Authenticate the user and prepare the callback information\n"
        "\n"
        "        Args:\n"
        "            payload: payload to be signed. typically: username, password etc...\n"
        "            token_info: token information to be signed\n"
        "\n"
        "        Returns:\n"
        "            str: Call back token\n"
        "        ",
    .parameters = {{"payload", Annotation::builtin_dict}, {"token_info", Annotation::builtin_dict}},
    .returns = Annotation::builtin_str,
    .body = authenticate,
};

constexpr OperationSpec parse_callback_spec{
    .name = "parse_callback",
    .doc =
        "Parse the callback information to check if it is trustful\n"
        "\n"
        "        Args:\n"
        "            payload (dict): data passed to callback\n"
        "\n"
        "        Returns:\n"
        "            user, token info, state\n"
        "        ",
    .parameters = {{"payload", Annotation::builtin_dict}},
    .body = parse_callback,
};

}  // namespace auth
