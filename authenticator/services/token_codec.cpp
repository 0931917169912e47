#include "services/token_codec.h"

#include "runtime/calls.h"
#include "runtime/fast_paths.h"
#include "runtime/names.h"
#include "runtime/namespace_lookup.h"
#include "services/signing_key.h"

namespace auth {

namespace {

bool is_empty_key(Borrowed key) noexcept {
  return (PyUnicode_Check(key) && PyUnicode_GET_LENGTH(key.get()) == 0) ||
         (PyBytes_Check(key) && PyBytes_GET_SIZE(key.get()) == 0);
}

// jwt.InvalidKeyError("HMAC key must not be empty."), raised.
AUTH_COLD Ref refuse_empty_key(Borrowed jwt) noexcept {
  Ref invalid_key = getattr(jwt, names.InvalidKeyError);
  if (invalid_key) {
    PyErr_SetString(invalid_key.get(), "HMAC key must not be empty.");
  }
  return Ref();
}

AUTH_COLD Ref not_exception_class() noexcept {
  PyErr_SetString(PyExc_TypeError,
                  "catching classes that do not inherit from BaseException is not allowed");
  return Ref();
}

// What an `except` clause accepts: an exception class or a tuple of them.
bool is_exception_class_or_tuple(Borrowed candidate) noexcept {
  if (!PyTuple_Check(candidate)) {
    return PyExceptionClass_Check(candidate.get());
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(candidate.get()); ++i) {
    if (!PyExceptionClass_Check(PyTuple_GET_ITEM(candidate.get(), i))) {
      return false;
    }
  }
  return true;
}

// jwt.PyJWTError, read through the module's `jwt` as an `except` clause
// evaluates it, and checked as one checks what it is given.
Ref token_error_class(Borrowed globals) noexcept {
  Ref jwt = lookup_global(globals, names.jwt);
  if (!jwt) {
    return Ref();
  }
  Ref token_error = getattr(jwt, names.PyJWTError);
  if (!token_error) {
    return Ref();
  }
  if (!is_exception_class_or_tuple(token_error)) {
    return not_exception_class();
  }
  return token_error;
}

// `except jwt.PyJWTError:` around a failed decode, the class looked up now
// through the module's `jwt`: a pending jwt.PyJWTError is dropped and the
// token refused; any other exception stays set, and so does the one of a
// failed lookup of the class, with the original one as its context.
AUTH_COLD Refusable refused_unless_other_error(Borrowed globals) noexcept {
  RaisedException failure;
  Ref token_error = token_error_class(globals);
  if (!token_error) {
    failure.become_context_of_current();
    return Ref();
  }
  if (!PyErr_GivenExceptionMatches(failure.value(), token_error.get())) {
    failure.restore();
    return Ref();
  }
  return refused;
}

}  // namespace

Ref expiry_time(Borrowed globals, Borrowed cls, PyObject* lifetime_setting) noexcept {
  Ref datetime = lookup_global(globals, names.datetime);
  if (!datetime) {
    return Ref();
  }
  Ref timestamp = current_timestamp(datetime);
  if (!timestamp) {
    return Ref();
  }
  Ref lifetime = class_attribute(cls, lifetime_setting);
  if (!lifetime) {
    return Ref();
  }
  return rounded_sum(timestamp, lifetime);
}

Ref encode_token(Borrowed globals, Borrowed claims, Borrowed cls) noexcept {
  Ref jwt = lookup_global(globals, names.jwt);
  if (!jwt) {
    return Ref();
  }
  Ref encode = module_attribute(jwt, names.encode);
  if (!encode) {
    return Ref();
  }
  Ref key = class_attribute(cls, names.key);
  if (!key) {
    return Ref();
  }
  if (is_empty_key(key)) {
    return refuse_empty_key(jwt);
  }
  Ref signing = signing_key(jwt, key);
  if (!signing) {
    return Ref();
  }
  return call_with_keywords(encode, names.kw_algorithm, claims, signing.get(), names.HS512);
}

Refusable take_token_claims(Borrowed globals, Borrowed cls, Borrowed payload) noexcept {
  Ref token = pop_entry(payload, names.token, Borrowed(names.empty));
  if (!token) {
    return Ref();
  }
  const int present = is_true(token);
  if (present <= 0) {
    return refused_unless_error(present);
  }
  // try: ... except jwt.PyJWTError: refused
  Ref jwt = lookup_global(globals, names.jwt);
  if (!jwt) {
    return refused_unless_other_error(globals);
  }
  Ref decode = module_attribute(jwt, names.decode);
  if (!decode) {
    return refused_unless_other_error(globals);
  }
  Ref data = encode_text(token);
  if (!data) {
    return refused_unless_other_error(globals);
  }
  Ref key = class_attribute(cls, names.key);
  if (!key) {
    return refused_unless_other_error(globals);
  }
  if (is_empty_key(key)) {
    return refused;
  }
  Ref signing = signing_key(jwt, key);
  if (!signing) {
    return refused_unless_other_error(globals);
  }
  Ref algorithms = Ref::steal(PyList_New(1));
  if (!algorithms) {
    return refused_unless_other_error(globals);
  }
  Ref required = Ref::steal(PyList_New(1));
  if (!required) {
    return refused_unless_other_error(globals);
  }
  Ref options = Ref::steal(PyDict_New());
  if (!options) {
    return refused_unless_other_error(globals);
  }
  PyList_SET_ITEM(algorithms.get(), 0, Py_NewRef(names.HS512));
  PyList_SET_ITEM(required.get(), 0, Py_NewRef(names.exp));
  if (PyDict_SetItem(options.get(), names.require, required.get()) < 0) {
    return refused_unless_other_error(globals);
  }
  Ref claims = call_with_keywords(decode, names.kw_algorithms_options, data.get(), signing.get(),
                                  algorithms.get(), options.get());
  if (!claims) {
    return refused_unless_other_error(globals);
  }
  return claims;
}

}  // namespace auth
