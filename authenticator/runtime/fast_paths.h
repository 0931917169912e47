// Fast paths: steps done for the usual, exact objects in fewer instructions
// than the general protocol takes.
//
// What may go here: a step with a quicker way for an exact case, and nothing
// else. Each sits beside its general fallback, takes only the exact case it
// was written for, and names the case of tests/test_twin_differential.py
// that runs both paths against the plain Python twin (tests/twin.py), which
// must answer, raise and log exactly alike. What differs between the
// interpreters, and every private interpreter function or layout, is in
// runtime/compat.h; the built-ins' state is in runtime/builtins.h.
#pragma once

#include "runtime/builtins.h"
#include "runtime/calls.h"
#include "runtime/compat.h"
#include "runtime/names.h"
#include "runtime/ref.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace auth {

// The interpreter's truth test: 1, 0, or -1 with an exception set.
// Fast: an exact text is true when it is not empty, as its length slot says.
// Covered by test_odd_inputs_match_the_twin (texts of a str subclass).
[[nodiscard]] inline int is_true(Borrowed object) noexcept {
  if (PyUnicode_CheckExact(object)) {
    return PyUnicode_GET_LENGTH(object.get()) != 0 ? 1 : 0;
  }
  return PyObject_IsTrue(object);
}

// Attribute reads on classes and modules.
//
// The operations read their settings from `cls`, the store's methods from the
// user class and `encode` and `decode` from `jwt` at every call. For the usual
// objects (a class whose metaclass is exactly `type`, an exact module) the
// read is done here with the steps the interpreter takes for it, minus the
// lookup on the metaclass or on the module type: `type`, `object` and
// `ModuleType` are built-in types, whose namespaces cannot change, and none of
// them has any of the names looked up here
// (test_builtin_types_lack_the_names_looked_past). Anything else takes the
// interpreter's own attribute lookup.

// getattr(cls, name)
// Fast: a class whose metaclass is exactly `type`, read along its MRO.
// Covered by test_setting_reads_match_the_twin (a logging metaclass,
// descriptors).
[[nodiscard]] inline Ref class_attribute(Borrowed cls, PyObject* name) noexcept {
  if (Py_IS_TYPE(cls, &PyType_Type)) {
    Ref found = compat::type_lookup(reinterpret_cast<PyTypeObject*>(cls.get()), name);
    if (found) {
      descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
      return get == nullptr ? std::move(found) : Ref::steal(get(found.get(), nullptr, cls));
    }
  }
  return getattr(cls, name);
}

// getattr(module, name)
// Fast: an exact module answers from its dictionary, found through the
// module type's dictionary offset. A module made by ModuleType.__new__ alone
// may have no dictionary at all.
// Covered by test_jwt_reads_match_the_twin (an object, a module subclass, a
// module __getattr__, a bare module).
[[nodiscard]] inline Ref module_attribute(Borrowed module, PyObject* name) noexcept {
  if (Py_IS_TYPE(module, &PyModule_Type)) {
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(module.get()) +
                                                   PyModule_Type.tp_dictoffset);
    // A module's dictionary is made with it and never replaced, and the
    // module is the caller's, so it lives as long as the read.
    if (dict != nullptr && PyDict_CheckExact(dict)) {
      Ref value = dict_get(Borrowed(dict), name);
      if (value || PyErr_Occurred()) {
        return value;
      }
    }
  }
  return getattr(module, name);
}

// A method of a class, resolved for a call: `owner.name` as a callable.
// Fast: for a classmethod of a class whose metaclass is `type` that wraps a
// Python function, the function and the class that the call passes first,
// which is what the bound method would pass, without making the bound method.
// Covered by test_user_class_calls_match_the_twin (every kind of user class).
class ClassMethodCall {
 public:
  // Resolves owner.name: false with an exception set when the lookup fails.
  [[nodiscard]] bool resolve(Borrowed owner, PyObject* name) noexcept {
    if (Py_IS_TYPE(owner, &PyType_Type)) {
      Ref found = compat::type_lookup(reinterpret_cast<PyTypeObject*>(owner.get()), name);
      if (found && Py_IS_TYPE(found.get(), &PyClassMethod_Type)) {
        Ref function = classmethod_function(found);
        if (function && PyFunction_Check(function.get())) {
          callable_ = std::move(function);
          owner_ = owner;
          return true;
        }
      }
    }
    callable_ = getattr(owner, name);
    return static_cast<bool>(callable_);
  }

  // The resolved method called with `positional` then the values of
  // `keyword_names` (null for none).
  template <class... Args>
  [[nodiscard]] Ref call(PyObject* keyword_names, Args... values) noexcept {
    PyObject* stack[] = {owner_, values...};
    const size_t keywords =
        keyword_names == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(keyword_names));
    const size_t positional = sizeof...(Args) - keywords;
    if (owner_ != nullptr) {
      return Ref::steal(PyObject_Vectorcall(callable_.get(), stack, positional + 1, keyword_names));
    }
    return Ref::steal(PyObject_Vectorcall(
        callable_.get(), stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names));
  }

 private:
  Ref callable_;
  Borrowed owner_ = nullptr;
};

// The dictionary methods the operations call on the caller's payloads, on
// decoded claims and on display data.
// Fast: a plain `dict` is served directly by the C API, which does exactly
// what its methods do; any other mapping has its methods looked up by name
// and called. Covered by test_odd_inputs_match_the_twin (mappings of a dict
// subclass).

namespace mapping_detail {

// mapping.pop(key, fallback) or mapping.get(key, fallback), where `fallback`
// makes the default. A plain dict needs the default only for an absent key;
// any other mapping is handed it, as a method call evaluates its arguments.
template <class Fallback>
Ref entry(Borrowed mapping, PyObject* key, bool remove, Fallback fallback) noexcept {
  if (!PyDict_CheckExact(mapping)) {
    Ref value = fallback();
    if (!value) {
      return Ref();
    }
    return call_method(mapping, remove ? names.pop : names.get, key, value.get());
  }
  Ref value = remove ? compat::dict_pop(mapping, key) : dict_get(mapping, key);
  if (value || PyErr_Occurred()) {
    return value;
  }
  return fallback();
}

inline Ref new_dict() noexcept {
  return Ref::steal(PyDict_New());
}

}  // namespace mapping_detail

// mapping.pop(key, fallback)
[[nodiscard]] inline Ref pop_entry(Borrowed mapping, PyObject* key, Borrowed fallback) noexcept {
  return mapping_detail::entry(mapping, key, true, [fallback] { return Ref::share(fallback); });
}

// mapping.get(key, fallback)
[[nodiscard]] inline Ref get_entry(Borrowed mapping, PyObject* key, Borrowed fallback) noexcept {
  return mapping_detail::entry(mapping, key, false, [fallback] { return Ref::share(fallback); });
}

// mapping.pop(key, {}) and mapping.get(key, {}): the new dictionary is made
// only when it is needed.
[[nodiscard]] inline Ref pop_entry_or_new_dict(Borrowed mapping, PyObject* key) noexcept {
  return mapping_detail::entry(mapping, key, true, mapping_detail::new_dict);
}
[[nodiscard]] inline Ref get_entry_or_new_dict(Borrowed mapping, PyObject* key) noexcept {
  return mapping_detail::entry(mapping, key, false, mapping_detail::new_dict);
}

// target.update(source), its answer dropped: 0, or -1 with an exception set.
[[nodiscard]] inline int update_from(Borrowed target, Borrowed source) noexcept {
  if (PyDict_CheckExact(target) && PyDict_CheckExact(source)) {
    return PyDict_Update(target, source);
  }
  return call_method(target, names.update, source) ? 0 : -1;
}

// bool(left != right): 1, 0, or -1 with an exception set.
// Fast: two exact texts are compared as str.__ne__ compares them.
// Covered by test_token_name_comparisons_match_the_twin.
[[nodiscard]] inline int not_equal(Borrowed left, Borrowed right) noexcept {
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

// isinstance(object, cls): 1, 0, or -1 with an exception set.
// Fast: for None, the default of an optional argument, and a class whose
// metaclass is `type`, the answer is the subclass test of None's type, known
// without asking None for its __class__ as the general test does.
// Covered by test_user_object_checks_match_the_twin.
[[nodiscard]] inline int is_instance(Borrowed object, Borrowed cls) noexcept {
  if (object == Py_None && Py_IS_TYPE(cls, &PyType_Type)) {
    return PyType_IsSubtype(Py_TYPE(object.get()), reinterpret_cast<PyTypeObject*>(cls.get()));
  }
  return PyObject_IsInstance(object, cls);
}

// text.encode()
// Fast: the UTF-8 bytes of an exact text; anything else answers for itself.
// Covered by test_odd_inputs_match_the_twin (a token of a str subclass).
[[nodiscard]] inline Ref encode_text(Borrowed text) noexcept {
  if (PyUnicode_CheckExact(text)) {
    return Ref::steal(PyUnicode_AsUTF8String(text));
  }
  return call_method(text, names.encode);
}

// The clock: datetime.now().timestamp().
// Covered by test_clock_reads_match_the_twin (the standard class, a plain
// subclass, a subclass with its own `now`, one with its own `timestamp`) and
// test_expiry_sums_match_the_twin (a clock object that is no class).
namespace clock_detail {

// The C functions behind built-in methods, as their flags declare them.
using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// datetime.now()
// Fast: the usual `datetime` is the standard library's class, whose `now` is
// a C class method: it is called here with the class and no arguments, as
// the bound method that the attribute read makes would call it.
inline Ref now(Borrowed datetime) noexcept {
  if (Py_IS_TYPE(datetime, &PyType_Type)) {
    auto* type = reinterpret_cast<PyTypeObject*>(datetime.get());
    Ref found = compat::type_lookup(type, names.now);
    if (found && Py_IS_TYPE(found.get(), &PyClassMethodDescr_Type)) {
      const auto* descriptor = reinterpret_cast<PyMethodDescrObject*>(found.get());
      const PyMethodDef* method = descriptor->d_method;
      if (method->ml_flags == (METH_FASTCALL | METH_KEYWORDS | METH_CLASS) &&
          PyType_IsSubtype(type, PyDescr_TYPE(descriptor))) {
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

// moment.timestamp()
// Fast: a datetime object has no instance dictionary, so its `timestamp` is
// the C method that its type defines, called here directly.
inline Ref timestamp(Borrowed moment) noexcept {
  PyTypeObject* type = Py_TYPE(moment);
  if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0) {
    Ref found = compat::type_lookup(type, names.timestamp);
    if (found && Py_IS_TYPE(found.get(), &PyMethodDescr_Type)) {
      const auto* descriptor = reinterpret_cast<PyMethodDescrObject*>(found.get());
      const PyMethodDef* method = descriptor->d_method;
      if (method->ml_flags == METH_NOARGS && PyObject_TypeCheck(moment, PyDescr_TYPE(descriptor))) {
        return Ref::steal(method->ml_meth(moment, nullptr));
      }
    }
  }
  return call_method(moment, names.timestamp);
}

}  // namespace clock_detail

[[nodiscard]] inline Ref current_timestamp(Borrowed datetime) noexcept {
  Ref now = clock_detail::now(datetime);
  if (!now) {
    return Ref();
  }
  return clock_detail::timestamp(now);
}

// int(round(timestamp + lifetime)), `round` being the interpreter's built-in.
// Fast: a float timestamp and an int or float lifetime, the usual case, are
// added as float.__add__ adds them (an int converted as it converts it, with
// its OverflowError) and rounded as round() rounds a float, a half to the
// even integer, without making the sum's float object; a float sum of any
// other addition is rounded the same way. Only while `round` is the builtin
// one: a replaced round is called, as the twin calls it.
// Covered by test_expiry_sums_match_the_twin (every kind of lifetime, halves,
// a replaced round).
namespace expiry_detail {

// int(round(value)) for a float value: the nearest integer, a half to the
// even one, with the errors of int() for NaN and the infinities.
inline Ref round_half_even_to_int(double value) noexcept {
  double rounded = std::round(value);
  if (std::fabs(value - rounded) == 0.5) {
    rounded = 2.0 * std::round(value / 2.0);
  }
  return Ref::steal(PyLong_FromDouble(rounded));
}

}  // namespace expiry_detail

[[nodiscard]] inline Ref rounded_sum(Borrowed timestamp, Borrowed lifetime) noexcept {
  if (PyFloat_CheckExact(timestamp) &&
      (PyFloat_CheckExact(lifetime) || PyLong_CheckExact(lifetime))) {
    const int builtin = round_is_builtin();
    if (builtin < 0) {
      return Ref();
    }
    if (builtin > 0) {
      const double seconds = PyFloat_CheckExact(lifetime) ? PyFloat_AS_DOUBLE(lifetime.get())
                                                          : PyLong_AsDouble(lifetime);
      if (seconds == -1.0 && PyErr_Occurred()) {
        return Ref();
      }
      return expiry_detail::round_half_even_to_int(PyFloat_AS_DOUBLE(timestamp.get()) + seconds);
    }
  }
  Ref sum = Ref::steal(PyNumber_Add(timestamp, lifetime));
  if (!sum) {
    return Ref();
  }
  if (PyFloat_CheckExact(sum.get())) {
    const int builtin = round_is_builtin();
    if (builtin < 0) {
      return Ref();
    }
    if (builtin > 0) {
      return expiry_detail::round_half_even_to_int(PyFloat_AS_DOUBLE(sum.get()));
    }
  }
  Ref round = lookup_builtin(names.round);
  if (!round) {
    return Ref();
  }
  Ref rounded = call(round, sum.get());
  if (!rounded) {
    return Ref();
  }
  return Ref::steal(PyNumber_Long(rounded.get()));
}

}  // namespace auth
