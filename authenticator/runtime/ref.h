// Owning and borrowed references to Python objects.
//
// Every strong reference the module holds lives in a `Ref`, which releases it
// when it goes out of scope. A `Borrowed` is a reference that somebody else
// keeps alive for as long as it is used here: an argument of the current
// call, or an item of a container that an owner holds. The two are distinct
// types: a `Borrowed` is made from a raw pointer only explicitly, it never
// releases anything, and a `Ref` is made from it only by `Ref::share`, which
// takes a reference of its own. A `Borrowed` reads as the raw pointer, since
// the C API takes its arguments borrowed.
//
// Results. Every function of the module that can fail answers as the
// interpreter's own functions do, in one of two shapes:
//   - a `Ref`: the object; or empty, with a Python exception set. A function
//     whose answer may also be "nothing" (an absent entry, a refused token)
//     says so, and answers an empty Ref without an exception then, as
//     PyDict_GetItemWithError does: PyErr_Occurred() tells the two apart;
//   - an `int`: -1 with a Python exception set; otherwise the answer, 1 or 0
//     for yes or no (0 for a step that answers nothing but done).
// No other shape and no flag carries a Python result or an error; only a
// function that makes C data (the bytes of a text, a digest) writes it into a
// buffer of the caller's, and answers an int as above. (The HMAC of
// services/hmac_sha512.h knows nothing of Python: it answers false when
// libcrypto fails, and its one caller raises.) The module is compiled
// without C++ exceptions, so none can ever reach the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <type_traits>
#include <utility>

// Marks a function that builds and sets an exception: it runs only on the way
// out of a failed call, so it is kept out of line and away from the hot code,
// and its callers' fast paths stay short.
#define AUTH_COLD [[gnu::cold, gnu::noinline]]

namespace auth {

class Ref;

class Borrowed {
 public:
  Borrowed() noexcept = default;
  Borrowed(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  explicit Borrowed(PyObject* object) noexcept : object_(object) {}
  // Borrows from an owner that outlives the borrow; a temporary owner would
  // not, so borrowing from one does not compile.
  Borrowed(const Ref& owner) noexcept;  // NOLINT(google-explicit-constructor)
  Borrowed(Ref&&) = delete;

  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  operator PyObject*() const noexcept { return object_; }  // NOLINT(google-explicit-constructor)

 private:
  PyObject* object_ = nullptr;
};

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
  // A borrowed reference is not the caller's to hand over.
  static Ref steal(Borrowed) = delete;
  // Makes a new strong reference to an object that is borrowed.
  [[nodiscard]] static Ref share(Borrowed object) noexcept { return share(object.get()); }
  [[nodiscard]] static Ref share(PyObject* object) noexcept {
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

inline Borrowed::Borrowed(const Ref& owner) noexcept : object_(owner.get()) {}

// What the two types keep apart, checked where they are defined.
static_assert(!std::is_convertible_v<PyObject*, Borrowed>, "a raw pointer is borrowed explicitly");
static_assert(!std::is_constructible_v<Ref, Borrowed>, "an owner comes from Ref::share only");
static_assert(!std::is_constructible_v<Borrowed, Ref&&>, "nothing borrows from a temporary");
template <class Handle>
concept Stealable = requires(Handle handle) {
  Ref::steal(handle);
};
template <class Handle>
concept Releasable = requires(Handle handle) {
  handle.release();
};
static_assert(Stealable<PyObject*> && !Stealable<Borrowed>, "a borrowed reference is not stolen");
static_assert(Releasable<Ref> && !Releasable<Borrowed>, "a borrowed reference is not released");

}  // namespace auth
