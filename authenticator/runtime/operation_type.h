// The operation object: the callable behind every operation of the two
// classes, and its layout, shared by its type (operation_type.cpp) and its
// argument binding (argument_binding.cpp).
//
// It behaves like a Python function: it has the function attributes
// (`__name__`, `__qualname__`, `__doc__`, `__module__`, `__defaults__`,
// `__kwdefaults__`, `__annotations__`, `__signature__`, and `__annotate__`
// from 3.14 on), settable as a function's are, with the same checks; binds its arguments
// with the interpreter's rules and messages for positional-or-keyword
// parameters, binds to an instance as a function does (so that
// inspect.isroutine() holds for it), takes weak references and further
// attributes in its own `__dict__`, and is stored in its class wrapped in the
// builtin `classmethod`.
#pragma once

#include "runtime/compat.h"
#include "runtime/operation_def.h"
#include "runtime/ref.h"

namespace auth {

struct OperationObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  OperationBody body;  // null: the operation answers None
  Py_ssize_t parameter_count;
  PyObject* parameters;  // tuple of interned names, `cls` first
  // The fields that callers may set, as on a function, are changed only
  // inside a critical section on the operation (below), and
  // read there, or through operation_field, by anything that may run while
  // another thread sets them.
  PyObject* name;         // __name__: a text
  PyObject* qualname;     // __qualname__: a text
  PyObject* doc;          // __doc__
  PyObject* module;       // __module__
  PyObject* defaults;     // __defaults__: a tuple, or null for none
  PyObject* annotations;  // __annotations__: a dict, or null until it is asked for
  // __annotate__ from 3.14 on: a callable, None, or null (None); null before.
  // The one that evaluates the declared annotations is made at its first
  // read, from `def`, while `annotate_pending` is set.
  PyObject* annotate;
  PyObject* classdict;  // from 3.14 on, the cell that holds the class's namespace; else null
  const OperationDef* def;
  bool annotate_pending;
  PyObject* globals;   // the module's namespace
  PyObject* dict;      // __dict__: attributes set by callers, made at the first one
  PyObject* weakrefs;  // the weak references to the operation
};

// A strong reference to a settable field of the operation (null stays an
// empty Ref), safe against another thread setting it meanwhile.
[[nodiscard]] inline Ref operation_field(const OperationObject* op,
                                         PyObject* OperationObject::*field) noexcept {
  Ref value;
  AUTH_BEGIN_CRITICAL_SECTION(const_cast<OperationObject*>(op));
  value = Ref::share(op->*field);
  AUTH_END_CRITICAL_SECTION();
  return value;
}

// The vectorcall for an operation with this body. It binds a call's
// arguments to the parameters, as the interpreter does for a Python function
// with positional-or-keyword parameters, and runs the body; for no body, it
// answers None.
[[nodiscard]] vectorcallfunc operation_vectorcall_for(OperationBody body) noexcept;

}  // namespace auth
