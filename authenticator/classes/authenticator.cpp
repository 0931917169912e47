// The class Authenticator: the setting `user_engine`, then `refresh` and the
// two hooks.
#include "classes/classes.h"
#include "operations/hooks.h"
#include "operations/refresh.h"
#include "runtime/calls.h"
#include "runtime/class_builder.h"
#include "runtime/names.h"
#include "runtime/namespace_lookup.h"

namespace auth {

namespace {

// user_engine: User = object
int store_user_engine(Borrowed ns, Borrowed globals) noexcept {
  Ref annotations = Ref::steal(PyDict_New());
  if (set_item(ns, names.__annotations__, annotations) < 0) {
    return -1;
  }
  if (PyObject_SetItem(ns, names.user_engine, reinterpret_cast<PyObject*>(&PyBaseObject_Type)) <
      0) {
    return -1;
  }
  return set_item(annotations, names.user_engine, lookup_global(globals, names.User));
}

int fill(Borrowed ns, Borrowed globals, Borrowed class_name) noexcept {
  if (store_user_engine(ns, globals) < 0) {
    return -1;
  }
  return store_operations(ns,
                          {&operations::refresh_def, &operations::authenticate_hook_def,
                           &operations::parse_callback_hook_def},
                          class_name, globals);
}

}  // namespace

Ref create_authenticator(Borrowed globals) noexcept {
  Ref no_bases = Ref::steal(PyTuple_New(0));
  if (!no_bases) {
    return Ref();
  }
  return create_class(globals, "Authenticator", no_bases, "General Authenticator Definition", fill);
}

}  // namespace auth
