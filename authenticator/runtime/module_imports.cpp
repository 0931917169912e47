/*
 * Runs imports through the builtin __import__ and turns a missing attribute into the ImportError
 * that a from-import raises. The builtin is looked up once and kept in the Importer, which passes
 * its globals to each call. A failure gives an empty Ref.
 */
#include "runtime/module_imports.h"

#include "runtime/builtins.h"
#include "runtime/calls.h"
#include "runtime/names.h"

namespace auth {

namespace {

// ImportError "cannot import name 'NAME' from 'MODULE' (FILE)".
AUTH_COLD void cannot_import(Borrowed module, Borrowed name) noexcept {
  Ref module_name = getattr(module, names.__name__);
  if (!module_name || !PyUnicode_Check(module_name.get())) {
    // A missing or non-text name is dropped, so that its error cannot mask the ImportError.
    PyErr_Clear();
    module_name = Ref();
  }
  Ref file = PyModule_Check(module) ? Ref::steal(PyModule_GetFilenameObject(module)) : Ref();
  if (!file || !PyUnicode_Check(file.get())) {
    PyErr_Clear();
    file = Ref();
  }
  Ref shown_name = module_name ? Ref::share(module_name.get())
                               : Ref::steal(PyUnicode_FromString("<unknown module name>"));
  if (!shown_name) {
    return;
  }
  Ref shown_file =
      file ? Ref::share(file.get()) : Ref::steal(PyUnicode_FromString("unknown location"));
  if (!shown_file) {
    return;
  }
  Ref message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                                shown_name.get(), shown_file.get()));
  if (message) {
    // The exception's name and path take the real values, null when unknown, not the placeholders
    // shown in the message.
    PyErr_SetImportError(message.get(), module_name.get(), file.get());
  }
}

}  // namespace

Ref Importer::import(const char* module, const char* from_name) noexcept {
  if (!import_function_) {
    import_function_ = lookup_builtin(names.__import__);
    if (!import_function_) {
      return Ref();
    }
  }
  Ref module_name = Ref::steal(PyUnicode_FromString(module));
  if (!module_name) {
    return Ref();
  }
  Ref name;
  if (from_name != nullptr) {
    name = Ref::steal(PyUnicode_InternFromString(from_name));
    if (!name) {
      return Ref();
    }
  }
  // The from-list decides what __import__ answers for a dotted module: for "a.b", None gives the
  // package a, a name gives a.b itself.
  Ref from_list = name ? Ref::steal(PyTuple_Pack(1, name.get())) : Ref::share(Py_None);
  if (!from_list) {
    return Ref();
  }
  Ref level = Ref::steal(PyLong_FromLong(0));
  if (!level) {
    return Ref();
  }
  Ref imported =
      call(import_function_, module_name.get(), globals_, Py_None, from_list.get(), level.get());
  if (!imported) {
    return Ref();
  }
  // `import MODULE`: the module itself.
  if (!name) {
    return imported;
  }
  Ref value = getattr(imported, name.get());
  // Only AttributeError is replaced; another exception from the lookup reaches the caller
  // unchanged.
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    cannot_import(imported, name);
  }
  return value;
}

}  // namespace auth
