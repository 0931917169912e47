// Calling Python objects through vectorcall, with owned results.
//
// Each helper leaves one free slot in front of the arguments and says so with
// PY_VECTORCALL_ARGUMENTS_OFFSET, so that a bound method can put its `self`
// there instead of copying the arguments.
#pragma once

#include "compat.h"
#include "py_ref.h"

#include <cstring>
#include <utility>

#include <structmember.h>

namespace auth {

// callable(*positional)
template <class... Args>
[[nodiscard]] Ref call(Borrowed callable, Args... positional) noexcept {
  PyObject* stack[] = {nullptr, positional...};
  return Ref::steal(PyObject_Vectorcall(callable, stack + 1,
                                        sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(*positional, **dict(zip(keyword_names, keyword values))): the
// values follow the positional arguments, in the order of `keyword_names`.
template <class... Args>
[[nodiscard]] Ref call_with_keywords(Borrowed callable, PyObject* keyword_names,
                                     Args... values) noexcept {
  PyObject* stack[] = {nullptr, values...};
  const size_t positional = sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(keyword_names));
  return Ref::steal(PyObject_Vectorcall(
      callable, stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names));
}

// self.name(*positional): the method is looked up as an attribute would be,
// without making a bound method where the interpreter can avoid it.
template <class... Args>
[[nodiscard]] Ref call_method(Borrowed self, PyObject* name, Args... positional) noexcept {
  PyObject* stack[] = {self, positional...};
  return Ref::steal(PyObject_VectorcallMethod(
      name, stack, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.name(**dict(zip(keyword_names, values)))
template <class... Args>
[[nodiscard]] Ref call_method_with_keywords(Borrowed self, PyObject* name, PyObject* keyword_names,
                                            Args... values) noexcept {
  PyObject* stack[] = {self, values...};
  const size_t positional =
      1 + sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(keyword_names));
  return Ref::steal(PyObject_VectorcallMethod(
      name, stack, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names));
}

[[nodiscard]] inline Ref getattr(Borrowed object, PyObject* name) noexcept {
  return Ref::steal(PyObject_GetAttr(object, name));
}

// The interpreter's truth test: 1, 0, or -1 with an exception set. An exact
// text is true when it is not empty, as its length slot says.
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
// them has any of the names looked up here. Anything else takes the
// interpreter's own attribute lookup.

// getattr(cls, name)
[[nodiscard]] inline Ref class_attribute(Borrowed cls, PyObject* name) noexcept {
  if (Py_IS_TYPE(cls, &PyType_Type)) {
    Ref found = Ref::share(compat::type_lookup(reinterpret_cast<PyTypeObject*>(cls.get()), name));
    if (found) {
      descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
      return get == nullptr ? std::move(found) : Ref::steal(get(found.get(), nullptr, cls));
    }
  }
  return getattr(cls, name);
}

// getattr(module, name), where a plain module answers from its dictionary.
// A module made by ModuleType.__new__ alone may have no dictionary at all.
[[nodiscard]] inline Ref module_attribute(Borrowed module, PyObject* name) noexcept {
  if (Py_IS_TYPE(module, &PyModule_Type)) {
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(module.get()) +
                                                   PyModule_Type.tp_dictoffset);
    if (dict != nullptr && PyDict_CheckExact(dict)) {
      const Borrowed value{PyDict_GetItemWithError(dict, name)};
      if (value != nullptr) {
        return Ref::share(value);
      }
      if (PyErr_Occurred()) {
        return Ref();
      }
    }
  }
  return getattr(module, name);
}

// The function that a `classmethod` wraps, or null when it wraps nothing yet.
// The wrapper's layout is private; the type's `__func__` member says where the
// function is kept, and is found once (a fact of the interpreter's build).
[[nodiscard]] inline Borrowed classmethod_function(Borrowed wrapper) noexcept {
  static const Py_ssize_t offset = [] {
    for (const PyMemberDef* member = PyClassMethod_Type.tp_members;
         member != nullptr && member->name != nullptr; ++member) {
      if (std::strcmp(member->name, "__func__") == 0) {
        return member->offset;
      }
    }
    return Py_ssize_t{-1};
  }();
  if (offset < 0) {
    return nullptr;
  }
  return Borrowed(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(wrapper.get()) + offset));
}

// A method of a class, resolved for a call: `owner.name` as a callable, or,
// for a classmethod that wraps a Python function, the function and the class
// that the call passes first, which is what the bound method would pass.
class ClassMethodCall {
 public:
  // Resolves owner.name: false with an exception set when the lookup fails.
  [[nodiscard]] bool resolve(Borrowed owner, PyObject* name) noexcept {
    if (Py_IS_TYPE(owner, &PyType_Type)) {
      const Borrowed found =
          compat::type_lookup(reinterpret_cast<PyTypeObject*>(owner.get()), name);
      if (found != nullptr && Py_IS_TYPE(found, &PyClassMethod_Type)) {
        Borrowed function = classmethod_function(found);
        if (function != nullptr && PyFunction_Check(function)) {
          callable_ = Ref::share(function);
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

}  // namespace auth
