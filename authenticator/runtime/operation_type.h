// The operation object: the callable behind every operation of the two
// classes, and its layout, shared by its type (operation_type.cpp) and its
// argument binding (argument_binding.cpp).
//
// It behaves like a Python function: it has the function attributes
// (`__name__`, `__qualname__`, `__doc__`, `__module__`, `__defaults__`,
// `__kwdefaults__`, `__annotations__`, `__signature__`), binds its arguments
// with the interpreter's rules and messages for positional-or-keyword
// parameters, takes weak references and further attributes in its own
// `__dict__`, and is stored in its class wrapped in the builtin `classmethod`.
#pragma once

#include "runtime/operation_def.h"

namespace auth {

struct OperationObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  OperationBody body;  // null: the operation answers None
  Py_ssize_t parameter_count;
  PyObject* parameters;   // tuple of interned names, `cls` first
  PyObject* name;         // __name__
  PyObject* qualname;     // __qualname__
  PyObject* doc;          // __doc__
  PyObject* module;       // __module__
  PyObject* defaults;     // __defaults__: a tuple, or null for none
  PyObject* annotations;  // __annotations__
  PyObject* annotate;     // __annotate__ from 3.14 on (a function, or None); null before
  PyObject* globals;      // the module's namespace
  PyObject* dict;         // __dict__: attributes set by callers, made at the first one
  PyObject* weakrefs;     // the weak references to the operation
};

// The vectorcall for an operation with this body. It binds a call's
// arguments to the parameters, as the interpreter does for a Python function
// with positional-or-keyword parameters, and runs the body; for no body, it
// answers None.
[[nodiscard]] vectorcallfunc operation_vectorcall_for(OperationBody body) noexcept;

}  // namespace auth
