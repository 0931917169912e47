// The class Authenticator.
#include "classes/classes.h"
#include "runtime/class_builder.h"
#include "runtime/names.h"
#include "runtime/namespace_lookup.h"
#include "operations/hooks.h"
#include "operations/refresh.h"

namespace auth {

namespace {

// user_engine: User = object
int store_user_engine(Borrowed ns, Borrowed globals) noexcept {
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) {
    return -1;
  }
  if (store_entry(ns, names.__annotations__, annotations) < 0) {
    return -1;
  }
  if (store_entry(ns, names.user_engine,
                  Borrowed(reinterpret_cast<PyObject*>(&PyBaseObject_Type))) < 0) {
    return -1;
  }
  Ref user_class = lookup_global(globals, names.User);
  if (!user_class) {
    return -1;
  }
  return PyDict_SetItem(annotations.get(), names.user_engine, user_class.get());
}

int fill(Borrowed ns, Borrowed globals, Borrowed class_name) noexcept {
  if (store_user_engine(ns, globals) < 0) {
    return -1;
  }
  return store_operations(ns, {&refresh_spec, &authenticate_hook_spec, &parse_callback_hook_spec},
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
