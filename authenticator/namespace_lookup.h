// Looking names up as the code of a module-level function would: first in the
// module's namespace, then among the interpreter's built-ins.
#pragma once

#include "py_ref.h"

namespace auth {

// The value bound to `name`, or NameError "name '...' is not defined".
[[nodiscard]] Ref lookup_global(Borrowed globals, PyObject* name) noexcept;

// The built-in bound to `name`, or NameError.
[[nodiscard]] Ref lookup_builtin(PyObject* name) noexcept;

}  // namespace auth
