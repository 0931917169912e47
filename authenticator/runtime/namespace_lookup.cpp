/*
 * Searches the module's dictionary before the built-ins; a failed lookup stops there, its
 * exception kept.
 */
#include "runtime/namespace_lookup.h"

#include "runtime/builtins.h"

namespace auth {

Ref lookup_global(Borrowed globals, PyObject* name) noexcept {
  Ref value = dict_get(globals, name);
  if (value || PyErr_Occurred()) {
    return value;
  }
  return lookup_builtin(name);
}

}  // namespace auth
