// Everything that differs between the supported interpreters (3.10 to 3.15),
// and every private interpreter function the module calls, each named here
// once with the reason the module needs it. No other file tests the
// interpreter's version.
#pragma once

#include "names.h"
#include "py_ref.h"

#include <utility>

namespace auth::compat {

// The full dotted name under which the module is being loaded, or null when
// the plain name is the right one. Before 3.12 the loader of an extension
// module keeps the name inside its package only in the private
// _Py_PackageContext, which PyModule_Create reads; from 3.12 on the
// interpreter gives the module that name itself.
[[nodiscard]] inline const char* package_context() noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return _Py_PackageContext;
#else
  return nullptr;
#endif
}

// dict.pop(key) for a plain dict: the value, removed from the dict, or an
// empty Ref without an exception when the key is absent, in one lookup.
// PyDict_Pop is public from 3.13 on; before, the same single lookup is only
// the private _PyDict_Pop, with a default that no dict holds as a value.
[[nodiscard]] inline Ref dict_pop(Borrowed dict, PyObject* key) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  return PyDict_Pop(dict, key, &value) > 0 ? Ref::steal(value) : Ref();
#else
  Ref value = Ref::steal(_PyDict_Pop(dict, key, names.absent));
  return value.get() == names.absent ? Ref() : std::move(value);
#endif
}

// The attribute `name` found along the type's MRO, borrowed, or null without
// an exception. _PyType_Lookup is private but exported on every supported
// version: it is the lookup that type.__getattribute__ and
// object.__getattribute__ themselves make, with the interpreter's method
// cache, and no public function answers it without the descriptor call.
[[nodiscard]] inline Borrowed type_lookup(PyTypeObject* type, PyObject* name) noexcept {
  return Borrowed(_PyType_Lookup(type, name));
}

// The exception being raised, taken out of the thread state and put back
// whole. From 3.12 on the thread state holds the exception object alone;
// before, it holds the type, the value and the traceback, which are taken
// normalised and put back as they were.
class RaisedException {
 public:
  // Takes the current exception (there must be one).
  RaisedException() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    value_ = Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
      PyException_SetTraceback(value, traceback);
    }
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(traceback);
#endif
  }
  RaisedException(const RaisedException&) = delete;
  RaisedException& operator=(const RaisedException&) = delete;

  // The exception object itself.
  [[nodiscard]] Borrowed value() const noexcept {
    return value_;
  }

  // Hands the exception object over, for the caller to own.
  [[nodiscard]] PyObject* release_value() noexcept {
    return value_.release();
  }

  // Raises the held exception again.
  void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value_.release());
#else
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
#endif
  }

 private:
#if PY_VERSION_HEX < 0x030C0000
  Ref type_;
  Ref traceback_;
#endif
  Ref value_;
};

// From 3.14 on, annotations are deferred: a function has `__annotate__`, the
// function that evaluates its annotations on request (None without any), and
// `classmethod` passes it on from the callable it wraps. The operations then
// carry one too.
#if PY_VERSION_HEX >= 0x030E0000
inline constexpr bool deferred_annotations = true;
#else
inline constexpr bool deferred_annotations = false;
#endif

}  // namespace auth::compat
