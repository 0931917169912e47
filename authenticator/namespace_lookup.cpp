#include "namespace_lookup.h"

namespace auth {

namespace {

// A strong reference to `dict[name]`, an empty Ref without an exception when
// the key is absent, or an empty Ref with the exception of a failed lookup.
Ref dict_item(Borrowed dict, PyObject* name) noexcept {
  return Ref::share(PyDict_GetItemWithError(dict, name));
}

Ref not_defined(PyObject* name) noexcept {
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return Ref();
}

}  // namespace

Ref lookup_builtin(PyObject* name) noexcept {
  Borrowed builtins = PyEval_GetBuiltins();
  if (builtins == nullptr) {
    return Ref();
  }
  Ref value = dict_item(builtins, name);
  if (value || PyErr_Occurred()) {
    return value;
  }
  return not_defined(name);
}

Ref lookup_global(Borrowed globals, PyObject* name) noexcept {
  Ref value = dict_item(globals, name);
  if (value || PyErr_Occurred()) {
    return value;
  }
  return lookup_builtin(name);
}

}  // namespace auth
