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
// interpreter's own functions do, in one of two shapes, or in a third for a
// step whose answer may be a refusal:
//   - a `Ref`: the object; or empty, with a Python exception set;
//   - an `int`: -1 with a Python exception set; otherwise the answer, 1 or 0
//     for yes or no (0 for a step that answers nothing but done);
//   - a `Refusable`: the object; `refused`, with no exception set (a token
//     that does not verify, a user the store does not know); or failed, empty
//     with an exception set. An operation whose body answers one turns a
//     refusal into its own empty answer in one place (runtime/operation_def.h),
//     so no caller asks PyErr_Occurred() which of the two an empty answer was.
// No other shape and no flag carries a Python result or an error; only a
// function that makes C data (the bytes of a text, a digest) writes it into a
// buffer of the caller's, and answers an int as above. (The HMAC of
// services/hmac_sha512.h knows nothing of Python: it answers false when
// its keyed state cannot be allocated, and its one caller raises.) The module is compiled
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

// The refusal of a step that answers a Refusable: `return refused;`.
struct Refusal {};
inline constexpr Refusal refused{};

class Refusable {
 public:
  // The object, or an empty Ref for a failure, passed on as it stands.
  // NOLINTNEXTLINE(google-explicit-constructor)
  Refusable(Ref&& object) noexcept : object_(std::move(object)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Refusable(Refusal) noexcept : refused_(true) {}

  // True for the object; false for a refusal and for a failure alike.
  explicit operator bool() const noexcept { return static_cast<bool>(object_); }
  [[nodiscard]] bool is_refused() const noexcept { return refused_; }
  [[nodiscard]] Borrowed get() const noexcept { return Borrowed(object_); }
  // The object, or an empty Ref: on a failure with its exception set, on a
  // refusal with none (for a caller that treats both alike).
  [[nodiscard]] Ref take() && noexcept { return std::move(object_); }

 private:
  Ref object_;
  bool refused_ = false;
};

// What a test that answers 1, 0 or -1 (runtime/fast_paths.h's is_true, say)
// gives a step that goes on only when it answered 1: refused for 0, failed
// for -1, whose exception stays set.
[[nodiscard]] inline Refusable refused_unless_error(int test) noexcept {
  if (test < 0) {
    return Ref();
  }
  return refused;
}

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
