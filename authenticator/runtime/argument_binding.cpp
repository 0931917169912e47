// Argument binding with the interpreter's own checks, in its own order: each
// keyword in turn (a name that is not a text, an unknown name, a parameter that
// already has a value), then too many positional values, then missing ones.
#include "runtime/interpreter_owner.h"
#include "runtime/operation_type.h"

namespace auth {

namespace {

// Runs the body on arguments bound in parameter order, borrowed from the call:
// a new reference, or null with an exception set.
PyObject* run_body(const OperationObject* op, PyObject* const* bound) noexcept {
  return op->body(Borrowed(op->globals), bound).release();
}

// The operation's __qualname__, which callers may set, for a message.
Ref qualname_of(const OperationObject* op) noexcept {
  return operation_field(op, &OperationObject::qualname);
}

AUTH_COLD PyObject* too_many_positional(const OperationObject* op, Py_ssize_t given) noexcept {
  const Py_ssize_t count = op->parameter_count;
  Ref held = operation_field(op, &OperationObject::defaults);
  const Py_ssize_t defaults = held ? PyTuple_GET_SIZE(held.get()) : 0;
  Ref qualname = qualname_of(op);
  if (defaults > 0) {
    PyErr_Format(PyExc_TypeError,
                 "%U() takes from %zd to %zd positional arguments but %zd were given",
                 qualname.get(), count - defaults, count, given);
  } else {
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                 qualname.get(), count, count == 1 ? "" : "s", given, given == 1 ? "was" : "were");
  }
  return nullptr;
}

// "'a'", "'a' and 'b'", or "'a', 'b', and 'c'".
AUTH_COLD Ref join_missing_names(const OperationObject* op, PyObject* const* bound,
                                 Py_ssize_t required) noexcept {
  Ref quoted = Ref::steal(PyList_New(0));
  if (!quoted) {
    return Ref();
  }
  for (Py_ssize_t i = 0; i < required; ++i) {
    if (bound[i] != nullptr) {
      continue;
    }
    Ref repr = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(op->parameters, i)));
    if (!repr) {
      return Ref();
    }
    if (PyList_Append(quoted.get(), repr.get()) < 0) {
      return Ref();
    }
  }
  const Py_ssize_t count = PyList_GET_SIZE(quoted.get());
  const Borrowed last{PyList_GET_ITEM(quoted.get(), count - 1)};
  if (count == 1) {
    return Ref::share(last);
  }
  const Borrowed before_last{PyList_GET_ITEM(quoted.get(), count - 2)};
  if (count == 2) {
    return Ref::steal(PyUnicode_FromFormat("%U and %U", before_last, last));
  }
  Ref head = Ref::steal(PyList_GetSlice(quoted.get(), 0, count - 2));
  if (!head) {
    return Ref();
  }
  Ref separator = Ref::steal(PyUnicode_FromString(", "));
  if (!separator) {
    return Ref();
  }
  Ref joined = Ref::steal(PyUnicode_Join(separator.get(), head.get()));
  if (!joined) {
    return Ref();
  }
  return Ref::steal(PyUnicode_FromFormat("%U, %U, and %U", joined.get(), before_last, last));
}

AUTH_COLD PyObject* missing_positional(const OperationObject* op, PyObject* const* bound,
                                       Py_ssize_t required, Py_ssize_t missing) noexcept {
  Ref listed = join_missing_names(op, bound, required);
  if (listed) {
    Ref qualname = qualname_of(op);
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 qualname.get(), missing, missing == 1 ? "" : "s", listed.get());
  }
  return nullptr;
}

AUTH_COLD PyObject* keyword_not_text() noexcept {
  PyErr_SetString(PyExc_TypeError, "keywords must be strings");
  return nullptr;
}

AUTH_COLD PyObject* unexpected_keyword(const OperationObject* op, PyObject* keyword) noexcept {
  Ref qualname = qualname_of(op);
  PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname.get(),
               keyword);
  return nullptr;
}

AUTH_COLD PyObject* multiple_values(const OperationObject* op, PyObject* keyword) noexcept {
  Ref qualname = qualname_of(op);
  PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname.get(),
               keyword);
  return nullptr;
}

// The index of the parameter called `keyword`, -1 when there is none, or -2
// with an exception set when comparing the names failed.
Py_ssize_t parameter_index(const OperationObject* op, PyObject* keyword) noexcept {
  PyObject* const* parameters = &PyTuple_GET_ITEM(op->parameters, 0);
  // Keyword names are almost always interned, so identity usually decides.
  for (Py_ssize_t i = 0; i < op->parameter_count; ++i) {
    if (parameters[i] == keyword) {
      return i;
    }
  }
  for (Py_ssize_t i = 0; i < op->parameter_count; ++i) {
    const int equal = PyObject_RichCompareBool(keyword, parameters[i], Py_EQ);
    if (equal != 0) {
      return equal > 0 ? i : -2;
    }
  }
  return -1;
}

// What runs an operation on arguments bound in parameter order.
using Runner = PyObject* (*)(const OperationObject*, PyObject* const*) noexcept;

// The binding of any call but the all-positional one, then `run`.
template <Runner run>
[[gnu::noinline]] PyObject* bind_and_run(const OperationObject* op, PyObject* const* args,
                                         Py_ssize_t given, PyObject* kwnames) noexcept {
  const Py_ssize_t count = op->parameter_count;
  // Keywords that are the very names of the remaining parameters, in their
  // order, as a call by keyword usually passes them: the arguments are then
  // already bound, in parameter order.
  if (kwnames != nullptr && given + PyTuple_GET_SIZE(kwnames) == count) {
    PyObject* const* parameters = &PyTuple_GET_ITEM(op->parameters, given);
    PyObject* const* keywords = &PyTuple_GET_ITEM(kwnames, 0);
    Py_ssize_t matched = 0;
    while (matched < count - given && keywords[matched] == parameters[matched]) {
      ++matched;
    }
    if (matched == count - given) {
      return run(op, args);
    }
  }
  PyObject* bound[kMaxParameters] = {};

  const Py_ssize_t positional = given < count ? given : count;
  for (Py_ssize_t i = 0; i < positional; ++i) {
    bound[i] = args[i];
  }

  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(keyword)) {
        return keyword_not_text();
      }
      const Py_ssize_t index = parameter_index(op, keyword);
      if (index == -2) {
        return nullptr;
      }
      if (index < 0) {
        return unexpected_keyword(op, keyword);
      }
      if (bound[index] != nullptr) {
        return multiple_values(op, keyword);
      }
      bound[index] = args[given + k];
    }
  }

  if (given > count) {
    return too_many_positional(op, given);
  }

  // The defaults, which callers may replace meanwhile, are held for the call.
  Ref defaults;
  if (given < count) {
    defaults = operation_field(op, &OperationObject::defaults);
    const Py_ssize_t default_count = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    // More defaults than parameters, as a function may be given too: the
    // last ones are those of the parameters, as the interpreter takes them.
    const Py_ssize_t required = count - default_count;
    Py_ssize_t missing = 0;
    for (Py_ssize_t i = given; i < required; ++i) {
      missing += bound[i] == nullptr ? 1 : 0;
    }
    if (missing > 0) {
      return missing_positional(op, bound, required, missing);
    }
    for (Py_ssize_t i = required < 0 ? -required : 0; i < default_count; ++i) {
      if (bound[required + i] == nullptr) {
        bound[required + i] = PyTuple_GET_ITEM(defaults.get(), i);
      }
    }
  }

  return run(op, bound);
}

}  // namespace

namespace {

// An operation without a body answers None without looking at its
// arguments, so its usual call answers None at once.
PyObject* answer_none_at_once(const OperationObject*, PyObject* const*) noexcept {
  return Py_NewRef(Py_None);
}

// The entry point of an operation: the interpreter check, then the usual call,
// every parameter given by position and so already bound in parameter order,
// straight to `all_positional`; any other call through the binding.
template <Runner all_positional>
PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                     PyObject* kwnames) noexcept {
  // Called through the namespace CPython copied into another interpreter:
  // refused before anything of the operation is touched.
  if (!in_owner_interpreter()) [[unlikely]] {
    return refuse_other_interpreter();
  }
  const auto* op = reinterpret_cast<const OperationObject*>(callable);
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  if (kwnames == nullptr && given == op->parameter_count) [[likely]] {
    return all_positional(op, args);
  }
  return bind_and_run<all_positional>(op, args, given, kwnames);
}

}  // namespace

vectorcallfunc operation_vectorcall_for(OperationBody body) noexcept {
  return body == nullptr ? vectorcall<answer_none_at_once> : vectorcall<run_body>;
}

}  // namespace auth
