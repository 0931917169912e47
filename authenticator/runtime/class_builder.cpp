#include "runtime/class_builder.h"

#include "runtime/calls.h"
#include "runtime/names.h"
#include "runtime/namespace_lookup.h"

namespace auth {

// A class statement resolves its bases through `__mro_entries__`, takes the
// most derived metaclass of its bases, asks that metaclass's `__prepare__` for
// the namespace and stores the declared bases as `__orig_bases__` when they
// were replaced. The module makes two classes only, both itself: Authenticator
// with no bases and LocalAuthenticator with the base (Authenticator,), which it
// has just made with `type`. Every base is a class, so no base is replaced and
// there is no `__orig_bases__`; the metaclass of every base is `type`, so the
// metaclass is `type`; and `type.__prepare__` answers a new empty dict. What is
// left to be seen is the order in which the namespace is filled, and the call
// of `type` with the declared bases.
Ref create_class(Borrowed globals, const char* name, Borrowed bases, const char* doc,
                 NamespaceFiller fill) noexcept {
  Ref class_name = Ref::steal(PyUnicode_InternFromString(name));
  if (!class_name) {
    return Ref();
  }
  Ref ns = Ref::steal(PyDict_New());
  if (!ns) {
    return Ref();
  }
  Ref module_name = lookup_global(globals, names.__name__);
  if (!module_name) {
    return Ref();
  }
  // Stored in the order, and by the item assignment, of a class body.
  if (PyDict_SetItem(ns.get(), names.__module__, module_name.get()) < 0) {
    return Ref();
  }
  if (set_item(ns, names.__doc__, Ref::steal(PyUnicode_FromString(doc))) < 0) {
    return Ref();
  }
  if (PyDict_SetItem(ns.get(), names.__qualname__, class_name.get()) < 0) {
    return Ref();
  }
  if (fill(ns, globals, class_name) < 0) {
    return Ref();
  }
  return call(Borrowed(reinterpret_cast<PyObject*>(&PyType_Type)), class_name.get(), bases.get(),
              ns.get());
}

}  // namespace auth
