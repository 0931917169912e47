// Holding the exception that is being raised while other code runs, so that
// it can be examined, matched and then raised again or dropped.
#pragma once

#include "py_ref.h"

namespace auth {

class PendingError {
 public:
  // Takes the current exception out of the thread state (there must be one).
  PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    value_ = Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
      PyException_SetTraceback(value, traceback);
    }
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(traceback);
#endif
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

  // The exception object itself.
  [[nodiscard]] Borrowed value() const noexcept {
    return value_.get();
  }

  // Raises the held exception again.
  void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value_.release());
#else
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
#endif
  }

  // Makes the held exception the context of the exception now being raised,
  // as an exception raised inside an `except` clause gets it.
  void become_context_of_current() noexcept {
    PendingError current;
    if (current.value() != nullptr && value_) {
      PyException_SetContext(current.value(), value_.release());
    }
    current.restore();
  }

 private:
#if PY_VERSION_HEX < 0x030C0000
  Ref type_;
  Ref traceback_;
#endif
  Ref value_;
};

}  // namespace auth
