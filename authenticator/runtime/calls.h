// Calling Python objects through vectorcall, reading attributes and storing
// items, with owned results.
//
// Each call leaves one free slot in front of the arguments and says so with
// PY_VECTORCALL_ARGUMENTS_OFFSET, so that a bound method can put its `self`
// there instead of copying the arguments.
#pragma once

#include "runtime/ref.h"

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

// getattr(object, name)
[[nodiscard]] inline Ref getattr(Borrowed object, PyObject* name) noexcept {
  return Ref::steal(PyObject_GetAttr(object, name));
}

// mapping[key] = value, by item assignment, where `value` is what a step
// answered: 0, or -1 with an exception set, that of the step when it failed.
[[nodiscard]] inline int set_item(Borrowed mapping, PyObject* key, const Ref& value) noexcept {
  if (!value) {
    return -1;
  }
  return PyObject_SetItem(mapping, key, value.get());
}

}  // namespace auth
