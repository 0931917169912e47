// Looking names up as the code of a module-level function would: first in the
// module's namespace, then among the interpreter's own built-ins
// (lookup_builtin, runtime/builtins.h), whatever `__builtins__` the caller
// runs with.
#pragma once

#include "runtime/ref.h"

namespace auth {

// The value bound to `name`, or NameError "name '...' is not defined".
[[nodiscard]] Ref lookup_global(Borrowed globals, PyObject* name) noexcept;

}  // namespace auth
