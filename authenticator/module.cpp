// The module's entry: it names, creates and registers the module, imports what
// the authenticators use and creates the two classes.
#include "classes/classes.h"
#include "runtime/builtins.h"
#include "runtime/calls.h"
#include "runtime/compat.h"
#include "runtime/interpreter_owner.h"
#include "runtime/module_imports.h"
#include "runtime/names.h"
#include "runtime/namespace_lookup.h"
#include "runtime/operation_def.h"
#include "runtime/ref.h"
#include "services/user_store.h"

#include <cstring>

namespace auth {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "authenticator",  // replaced by the name chosen at entry
    nullptr,          // no docstring: the module's __doc__ is None
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The name the module is being loaded under: its full dotted name inside a
// package. From 3.12 on the interpreter itself gives the module that name when
// it is created, so the plain name is the right one to ask for.
const char* requested_name() noexcept {
  const char* in_package = compat::package_context();
  return in_package != nullptr ? in_package : "authenticator";
}

// The definition keeps a pointer to its name, so the chosen name is copied to
// storage that outlives the loader's own text. A module made earlier from the
// definition has a name object of its own, so a previous copy can go.
int set_definition_name(const char* name) noexcept {
  static char* owned = nullptr;
  if (owned != nullptr && std::strcmp(owned, name) == 0) {
    module_def.m_name = owned;
    return 0;
  }
  char* copy = copy_c_text(name);
  if (copy == nullptr) {
    return -1;
  }
  module_def.m_name = copy;
  PyMem_RawFree(owned);
  owned = copy;
  return 0;
}

int initialise(Borrowed module) noexcept {
  const Borrowed globals{PyModule_GetDict(module)};
  if (PyDict_SetItem(globals, names.__doc__, Py_None) < 0) {
    return -1;
  }
  Importer importer(globals);
  if (set_item(globals, names.datetime, importer.import("datetime", "datetime")) < 0) {
    return -1;
  }
  if (set_item(globals, names.jwt, importer.import("jwt", nullptr)) < 0) {
    return -1;
  }
  if (set_item(globals, names.User, import_user_class(importer)) < 0) {
    return -1;
  }
  if (set_item(globals, names.Authenticator, create_authenticator(globals)) < 0) {
    return -1;
  }
  Ref base = lookup_global(globals, names.Authenticator);
  if (!base) {
    return -1;
  }
  return set_item(globals, names.LocalAuthenticator, create_local_authenticator(globals, base));
}

// Takes the module out of the module table again after a failed
// initialisation; the exception that ended it stays set.
void unregister(Borrowed module) noexcept {
  RaisedException failure;
  Ref name = dict_get(Borrowed(PyModule_GetDict(module)), names.__name__);
  if (name && PyDict_DelItem(PyImport_GetModuleDict(), name.get()) < 0) {
    PyErr_Clear();
  }
  PyErr_Clear();
  failure.restore();
}

// The module is in `sys.modules` while it is being filled, as a Python module
// is while its code runs. The import system makes a thread that finds a
// module there wait for the import under way only when the module's
// `__spec__` says `_initializing`; importlib gives an extension module its
// spec only once the entry has returned. So the module carries a stand-in
// spec, an object whose `_initializing` is True, while it is filled, and no
// spec again once it is complete (importlib then sets the real one): a thread
// that imports it meanwhile waits for the whole module instead of taking a
// half-built one. 0, or -1 with an exception set.
int mark_initializing(Borrowed module, bool initializing) noexcept {
  const Borrowed globals{PyModule_GetDict(module)};
  if (!initializing) {
    return PyDict_SetItemString(globals, "__spec__", Py_None);
  }
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) {
    return -1;
  }
  Ref stand_in = Ref::steal(PyModule_NewObject(name.get()));
  if (!stand_in || PyObject_SetAttrString(stand_in.get(), "_initializing", Py_True) < 0) {
    return -1;
  }
  return PyDict_SetItemString(globals, "__spec__", stand_in.get());
}

// Creates, registers and fills the module, the built-ins being taken.
PyObject* create_registered_module(const char* name_requested) noexcept {
  if (set_definition_name(name_requested) < 0) {
    return nullptr;
  }
  Ref module = Ref::steal(PyModule_Create2(&module_def, 1013));
  if (!module) {
    return nullptr;
  }
#ifdef Py_GIL_DISABLED
  // Every piece of state the module shares between calls is safe to use from
  // several threads at once (see runtime/builtins.h, runtime/compat.h and
  // services/hmac_sha512.cpp), so a free-threaded interpreter keeps running
  // without its lock once the module is loaded.
  if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) {
    return nullptr;
  }
#endif
  Ref name = Ref::steal(PyModule_GetNameObject(module.get()));
  if (!name) {
    return nullptr;
  }
  if (mark_initializing(module, true) < 0) {
    return nullptr;
  }
  if (PyObject_SetItem(PyImport_GetModuleDict(), name.get(), module.get()) < 0) {
    return nullptr;
  }
  if (initialise(module) < 0 || mark_initializing(module, false) < 0) {
    unregister(module);
    return nullptr;
  }
  return module.release();
}

// Only the owner interpreter (interpreter_owner.h) goes past the claim, so the
// texts, the operation type and the built-ins taken once are all its objects;
// any other interpreter's import fails here having made nothing. An entry that
// fails gives back the built-ins it took, so that the next one, with other
// built-ins (an importer's own, say, that lacked `__import__`), starts afresh.
PyObject* create_module() noexcept {
  const char* name_requested = requested_name();
  if (claim_owner(name_requested) < 0) {
    return nullptr;
  }
  if (init_names() < 0) {
    return nullptr;
  }
  if (init_operation_type() < 0) {
    return nullptr;
  }
  const bool builtins_were_taken = builtins_detail::taken() != nullptr;
  if (take_interpreter_builtins() < 0) {
    return nullptr;
  }
  PyObject* module = create_registered_module(name_requested);
  if (module == nullptr && !builtins_were_taken) {
    release_interpreter_builtins();
  }
  return module;
}

}  // namespace

}  // namespace auth

PyMODINIT_FUNC PyInit_authenticator(void) {
  return auth::create_module();
}
