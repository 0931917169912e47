// Creating one of the module's two classes the way a class statement does: a
// new namespace filled in a class body's order, then `type` called with the
// name, the bases and the namespace. The bases are classes whose metaclass is
// `type` (class_builder.cpp says why that is all a class statement does then).
#pragma once

#include "runtime/ref.h"

namespace auth {

// Stores the class's own entries in `ns` (after `__module__`, `__doc__` and
// `__qualname__`); answers 0, or -1 with an exception set.
using NamespaceFiller = int (*)(Borrowed ns, Borrowed globals, Borrowed class_name);

[[nodiscard]] Ref create_class(Borrowed globals, const char* name, Borrowed bases, const char* doc,
                               NamespaceFiller fill) noexcept;

}  // namespace auth
