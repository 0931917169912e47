// Creating a class the way a class statement does: bases resolved through
// `__mro_entries__`, the metaclass calculated from them, the namespace made by
// its `__prepare__` and filled in order, and the metaclass called with the
// name, the bases and the namespace.
#pragma once

#include "runtime/ref.h"

namespace auth {

// Stores the class's own entries in `ns` (after `__module__`, `__doc__` and
// `__qualname__`); answers 0, or -1 with an exception set.
using NamespaceFiller = int (*)(Borrowed ns, Borrowed globals, Borrowed class_name);

[[nodiscard]] Ref create_class(Borrowed globals, const char* name, Borrowed declared_bases,
                               const char* doc, NamespaceFiller fill) noexcept;

}  // namespace auth
