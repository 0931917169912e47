#include "runtime/namespace_lookup.h"

namespace auth {

namespace {

// The dictionary of the owner interpreter's `builtins` module, the one that
// CPython gives code whose globals lack `__builtins__`; a strong reference
// held for the life of the process. Only the owner runs the module
// (interpreter_owner.h), so one is enough.
PyObject* interpreter_builtins = nullptr;

// A strong reference to `dict[name]`, an empty Ref without an exception when
// the key is absent, or an empty Ref with the exception of a failed lookup.
Ref dict_item(Borrowed dict, PyObject* name) noexcept {
  return Ref::share(PyDict_GetItemWithError(dict, name));
}

AUTH_COLD Ref not_defined(PyObject* name) noexcept {
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return Ref();
}

}  // namespace

int init_builtins() noexcept {
  if (interpreter_builtins != nullptr) {
    return 0;
  }
  Ref key = Ref::steal(PyUnicode_FromString("builtins"));
  if (!key) {
    return -1;
  }
  Ref module = Ref::steal(PyImport_GetModule(key.get()));
  if (!module) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_ImportError, "the interpreter has no module 'builtins'");
    }
    return -1;
  }
  const Borrowed dict{PyModule_Check(module.get()) ? PyModule_GetDict(module.get()) : nullptr};
  if (dict == nullptr) {
    PyErr_SetString(PyExc_ImportError, "sys.modules['builtins'] is not a module");
    return -1;
  }
  interpreter_builtins = Py_NewRef(dict);
  return 0;
}

Ref lookup_builtin(PyObject* name) noexcept {
  Ref value = dict_item(Borrowed(interpreter_builtins), name);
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
