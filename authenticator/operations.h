// The body of the hooks, which answers None whatever it is given; the binding
// recognises it and spares its call.
#pragma once

#include "runtime/operation_def.h"

namespace auth {

Ref answer_none(Borrowed globals, Arguments arguments) noexcept;

}  // namespace auth
