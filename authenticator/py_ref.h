// Owning and borrowed references to Python objects.
//
// Every strong reference the module holds lives in a `Ref`, which releases it
// when it goes out of scope. A plain `Borrowed` pointer is a reference that
// somebody else keeps alive for as long as it is used here: an argument of
// the current call, or an item of a container that an owner holds.
//
// Errors follow the interpreter's own convention throughout the module: a
// function that answers an empty `Ref`, or a negative `int`, has set a Python
// exception; any other answer means that no exception is pending. The module
// is compiled without C++ exceptions, so none can ever reach the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

// Marks a function that builds and sets an exception: it runs only on the way
// out of a failed call, so it is kept out of line and away from the hot code,
// and its callers' fast paths stay short.
#define AUTH_COLD [[gnu::cold, gnu::noinline]]

namespace auth {

using Borrowed = PyObject*;

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref old(std::move(*this));
    object_ = std::exchange(other.object_, nullptr);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // Takes over a new reference, as the C API answers them (null allowed).
  [[nodiscard]] static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Makes a new strong reference to an object that is borrowed.
  [[nodiscard]] static Ref share(Borrowed object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller, who then owns it.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace auth
