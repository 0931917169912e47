#include "services/token_codec.h"

#include <cmath>

#include "runtime/calls.h"
#include "runtime/internals.h"
#include "runtime/mapping_ops.h"
#include "runtime/names.h"
#include "runtime/namespace_lookup.h"
#include "runtime/pending_error.h"

namespace auth {

namespace {

// int(round(value)) for a float value: the nearest integer, a half to the
// even one, with the errors of int() for NaN and the infinities.
Ref round_half_even_to_int(double value) noexcept {
  double rounded = std::round(value);
  if (std::fabs(value - rounded) == 0.5) {
    rounded = 2.0 * std::round(value / 2.0);
  }
  return Ref::steal(PyLong_FromDouble(rounded));
}

Ref round_to_int(Borrowed number) noexcept {
  if (PyFloat_CheckExact(number)) {
    return round_half_even_to_int(PyFloat_AS_DOUBLE(number.get()));
  }
  Ref round = lookup_builtin(names.round);
  if (!round) {
    return Ref();
  }
  Ref rounded = call(round, number);
  if (!rounded) {
    return Ref();
  }
  return Ref::steal(PyNumber_Long(rounded.get()));
}

// The C functions behind built-in methods, as their flags declare them.
using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// datetime.now(). The usual `datetime` is the standard library's class, whose
// `now` is a C class method: it is called here with the class and no
// arguments, as the bound method that the attribute read makes would call it.
Ref current_time(Borrowed datetime) noexcept {
  if (Py_IS_TYPE(datetime, &PyType_Type)) {
    auto* type = reinterpret_cast<PyTypeObject*>(datetime.get());
    Borrowed found = compat::type_lookup(type, names.now);
    if (found != nullptr && Py_IS_TYPE(found, &PyClassMethodDescr_Type)) {
      const auto* descriptor = reinterpret_cast<PyMethodDescrObject*>(found.get());
      const PyMethodDef* method = descriptor->d_method;
      if (method->ml_flags == (METH_FASTCALL | METH_KEYWORDS | METH_CLASS) &&
          PyType_IsSubtype(type, PyDescr_TYPE(descriptor))) {
        Ref held = Ref::share(found);
        auto function =
            reinterpret_cast<FastWithKeywords>(reinterpret_cast<void (*)()>(method->ml_meth));
        // Argument Clinic's parsers take their quick path only for a non-null
        // argument array, even an empty one.
        PyObject* no_arguments[1] = {nullptr};
        return Ref::steal(function(datetime, no_arguments, 0, nullptr));
      }
    }
  }
  return call_method(datetime, names.now);
}

// moment.timestamp(). A datetime object has no instance dictionary, so its
// `timestamp` is the C method that its type defines, called here directly.
Ref seconds_since_epoch(Borrowed moment) noexcept {
  PyTypeObject* type = Py_TYPE(moment);
  if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0) {
    Borrowed found = compat::type_lookup(type, names.timestamp);
    if (found != nullptr && Py_IS_TYPE(found, &PyMethodDescr_Type)) {
      const auto* descriptor = reinterpret_cast<PyMethodDescrObject*>(found.get());
      const PyMethodDef* method = descriptor->d_method;
      if (method->ml_flags == METH_NOARGS && PyObject_TypeCheck(moment, PyDescr_TYPE(descriptor))) {
        Ref held = Ref::share(found);
        return Ref::steal(method->ml_meth(moment, nullptr));
      }
    }
  }
  return call_method(moment, names.timestamp);
}

bool is_empty_key(Borrowed key) noexcept {
  return (PyUnicode_Check(key) && PyUnicode_GET_LENGTH(key.get()) == 0) ||
         (PyBytes_Check(key) && PyBytes_GET_SIZE(key.get()) == 0);
}

// token.encode(): the UTF-8 bytes of a text; anything else answers for itself.
Ref token_bytes(Borrowed token) noexcept {
  if (PyUnicode_CheckExact(token)) {
    return Ref::steal(PyUnicode_AsUTF8String(token));
  }
  return call_method(token, names.encode);
}

Ref decode_claims(Borrowed globals, Borrowed cls, Borrowed token, bool& empty_key) noexcept {
  Ref jwt = lookup_global(globals, names.jwt);
  if (!jwt) {
    return Ref();
  }
  Ref decode = module_attribute(jwt, names.decode);
  if (!decode) {
    return Ref();
  }
  Ref data = token_bytes(token);
  if (!data) {
    return Ref();
  }
  Ref key = signing_key(cls);
  if (!key) {
    return Ref();
  }
  empty_key = is_empty_key(key);
  if (empty_key) {
    return Ref();
  }
  Ref algorithms = Ref::steal(PyList_New(1));
  if (!algorithms) {
    return Ref();
  }
  Ref required = Ref::steal(PyList_New(1));
  if (!required) {
    return Ref();
  }
  Ref options = Ref::steal(PyDict_New());
  if (!options) {
    return Ref();
  }
  PyList_SET_ITEM(algorithms.get(), 0, Py_NewRef(names.HS512));
  PyList_SET_ITEM(required.get(), 0, Py_NewRef(names.exp));
  if (PyDict_SetItem(options.get(), names.require, required.get()) < 0) {
    return Ref();
  }
  return call_with_keywords(decode, names.kw_algorithms_options, data.get(), key.get(),
                            algorithms.get(), options.get());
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

// Whether the pending exception is a jwt.PyJWTError, the class looked up now
// through the module's `jwt`: 1 (the exception is dropped), 0 (it stays set),
// or -1 when the class could not be had (that exception is set, with the
// original one as its context), as an `except jwt.PyJWTError:` clause does.
int drop_if_token_error(Borrowed globals) noexcept {
  PendingError failure;
  Ref token_error = token_error_class(globals);
  if (!token_error) {
    failure.become_context_of_current();
    return -1;
  }
  if (PyErr_GivenExceptionMatches(failure.value(), token_error.get())) {
    return 1;
  }
  failure.restore();
  return 0;
}

// The guarded step of take_token_claims().
int decode_token(Borrowed globals, Borrowed cls, Borrowed token, Ref& claims) noexcept {
  bool empty_key = false;
  claims = decode_claims(globals, cls, token, empty_key);
  if (claims) {
    return 1;
  }
  if (empty_key) {
    return 0;
  }
  const int refused = drop_if_token_error(globals);
  return refused > 0 ? 0 : -1;
}

}  // namespace

Ref expiry_time(Borrowed globals, Borrowed cls, PyObject* lifetime_setting) noexcept {
  Ref datetime = lookup_global(globals, names.datetime);
  if (!datetime) {
    return Ref();
  }
  Ref now = current_time(datetime);
  if (!now) {
    return Ref();
  }
  Ref timestamp = seconds_since_epoch(now);
  if (!timestamp) {
    return Ref();
  }
  Ref lifetime = class_attribute(cls, lifetime_setting);
  if (!lifetime) {
    return Ref();
  }
  // A float timestamp and an int or float lifetime, the usual case, are added
  // as float.__add__ adds them (an int converted as it converts it, with its
  // OverflowError) and rounded without making the sum's float object.
  if (PyFloat_CheckExact(timestamp.get()) &&
      (PyFloat_CheckExact(lifetime.get()) || PyLong_CheckExact(lifetime.get()))) {
    const double seconds = PyFloat_CheckExact(lifetime.get()) ? PyFloat_AS_DOUBLE(lifetime.get())
                                                              : PyLong_AsDouble(lifetime.get());
    if (seconds == -1.0 && PyErr_Occurred()) {
      return Ref();
    }
    return round_half_even_to_int(PyFloat_AS_DOUBLE(timestamp.get()) + seconds);
  }
  Ref sum = Ref::steal(PyNumber_Add(timestamp.get(), lifetime.get()));
  if (!sum) {
    return Ref();
  }
  return round_to_int(sum);
}

Ref signing_key(Borrowed cls) noexcept {
  return class_attribute(cls, names.key);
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
  Ref key = signing_key(cls);
  if (!key) {
    return Ref();
  }
  if (is_empty_key(key)) {
    return refuse_empty_key(jwt);
  }
  return call_with_keywords(encode, names.kw_algorithm, claims, key.get(), names.HS512);
}

int take_token_claims(Borrowed globals, Borrowed cls, Borrowed payload, Ref& claims) noexcept {
  Ref no_token = empty_text();
  if (!no_token) {
    return -1;
  }
  Ref token = pop_entry(payload, names.token, no_token);
  if (!token) {
    return -1;
  }
  const int present = is_true(token);
  if (present <= 0) {
    return present;
  }
  return decode_token(globals, cls, token, claims);
}

}  // namespace auth
