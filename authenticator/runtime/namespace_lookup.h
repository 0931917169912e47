// Looking names up as the code of a module-level function would: first in the
// module's namespace, then among the interpreter's built-ins: the dictionary
// of its `builtins` module, whatever `__builtins__` the caller runs with.
#pragma once

#include "runtime/ref.h"

namespace auth {

// The value bound to `name`, or NameError "name '...' is not defined".
[[nodiscard]] Ref lookup_global(Borrowed globals, PyObject* name) noexcept;

// The built-in bound to `name` in the dictionary of the interpreter's own
// `builtins` module (not the calling frame's built-ins), or NameError.
[[nodiscard]] Ref lookup_builtin(PyObject* name) noexcept;

// Takes the dictionary of the interpreter's `builtins` module, once, at the
// owner's first entry; 0, or -1 with an exception set.
[[nodiscard]] int init_builtins() noexcept;

}  // namespace auth
