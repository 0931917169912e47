// The layout of an operation object, shared by its type and its binding.
#pragma once

#include "operation.h"

namespace auth {

struct OperationObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  OperationBody body;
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

// Runs the body on arguments bound in parameter order, borrowed from the call:
// a new reference, or null with an exception set.
[[nodiscard]] inline PyObject* run_body(const OperationObject* op,
                                        PyObject* const* bound) noexcept {
  return op->body(Borrowed(op->globals), Arguments(bound)).release();
}

// The vectorcall for an operation with this body. It binds a call's
// arguments to the parameters, as the interpreter does for a Python function
// with positional-or-keyword parameters, and runs the body; for a body that
// only answers None, it answers None without calling it.
[[nodiscard]] vectorcallfunc operation_vectorcall_for(OperationBody body) noexcept;

}  // namespace auth
