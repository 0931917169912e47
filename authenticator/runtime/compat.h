// The interpreter's versions and insides: what differs between the supported
// interpreters (3.10 to 3.15), and every private interpreter function or
// layout that the module relies on, each with the reason it is needed.
//
// What may go here: a shim that gives one name to what the versions spell
// differently, or that reaches a private function or layout, and says why
// no public one does. Nothing here is a shortcut: each answers what the
// interpreter's own step answers. No other file tests the interpreter's
// version (PY_VERSION_HEX) but runtime/builtins.h, whose ways of being told
// of the built-ins' changes differ from 3.12 on and belong with that state.
// Quicker steps for the usual objects go in runtime/fast_paths.h.
#pragma once

#include "runtime/names.h"
#include "runtime/ref.h"

#include <atomic>
#include <cstring>
#include <utility>

#include <structmember.h>

namespace auth {

namespace compat {

// The full dotted name under which the module is being loaded, or null when
// the plain name is the right one. Before 3.12 the loader of an extension
// module keeps the name inside its package only in the private
// _Py_PackageContext, which PyModule_Create reads; from 3.12 on the
// interpreter gives the module that name itself.
[[nodiscard]] inline const char* package_context() noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return _Py_PackageContext;
#else
  return nullptr;
#endif
}

// Raises the ImportError that CPython raises for a module with single-phase
// initialisation in an interpreter that refuses such modules, and answers -1;
// 0 where the current interpreter accepts them. On 3.12 CPython runs the
// module's entry first and checks afterwards, so the entry asks first, before
// it takes anything for the interpreter; from 3.13 on CPython checks before
// it runs the entry, and before 3.12 every interpreter accepts them.
// _PyInterpreterState_HasFeature is exported for the purpose on 3.12.
[[nodiscard]] inline int refuse_if_interpreter_is_isolated(const char* name) noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
  if (_PyInterpreterState_HasFeature(PyInterpreterState_Get(),
                                     Py_RTFLAGS_MULTI_INTERP_EXTENSIONS)) {
    PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", name);
    return -1;
  }
#else
  (void)name;
#endif
  return 0;
}

// dict.pop(key) for a plain dict: the value, removed from the dict, or an
// empty Ref without an exception when the key is absent, in one lookup.
// PyDict_Pop is public from 3.13 on; before, the same single lookup is only
// the private _PyDict_Pop, with a default that no dict holds as a value.
[[nodiscard]] inline Ref dict_pop(Borrowed dict, PyObject* key) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  return PyDict_Pop(dict, key, &value) > 0 ? Ref::steal(value) : Ref();
#else
  Ref value = Ref::steal(_PyDict_Pop(dict, key, names.absent));
  return value.get() == names.absent ? Ref() : std::move(value);
#endif
}

// The attribute `name` found along the type's MRO, as a new reference, or an
// empty Ref without an exception. _PyType_Lookup and _PyType_LookupRef are
// private but exported: they are the lookup that type.__getattribute__ and
// object.__getattribute__ themselves make, with the interpreter's method
// cache, and no public function answers it without the descriptor call. From
// 3.13 on _PyType_LookupRef answers a strong reference taken inside the
// lookup (the borrowed answer of _PyType_Lookup is only kept alive by the
// lock, which a free-threaded build has not); it is also the cheaper of the
// two there, _PyType_Lookup being made of it.
[[nodiscard]] inline Ref type_lookup(PyTypeObject* type, PyObject* name) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Ref::steal(_PyType_LookupRef(type, name));
#else
  return Ref::share(_PyType_Lookup(type, name));
#endif
}

// dict[key] for a plain dict: a new reference, or an empty Ref without an
// exception when the key is absent (or with one when the lookup failed). From
// 3.13 on PyDict_GetItemRef takes the reference inside the lookup, as a
// free-threaded build needs; before, the borrowed answer is taken at once,
// with the lock held.
[[nodiscard]] inline Ref dict_get_ref(PyObject* dict, PyObject* key) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  (void)PyDict_GetItemRef(dict, key, &value);
  return Ref::steal(value);
#else
  return Ref::share(PyDict_GetItemWithError(dict, key));
#endif
}

// From 3.14 on, annotations are deferred: a function has `__annotate__`, the
// function that evaluates its annotations on request (None without any), and
// `classmethod` passes it on from the callable it wraps. The operations then
// carry one too.
#if PY_VERSION_HEX >= 0x030E0000
inline constexpr bool deferred_annotations = true;
#else
inline constexpr bool deferred_annotations = false;
#endif

// The built-ins of the running frame, as a new reference, or an empty Ref
// (with an exception set, or none when there are none). From 3.13 on
// PyEval_GetFrameBuiltins answers them as a new reference, and
// PyEval_GetBuiltins, whose answer is borrowed, is on its way out.
[[nodiscard]] inline Ref frame_builtins() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Ref::steal(PyEval_GetFrameBuiltins());
#else
  return Ref::share(PyEval_GetBuiltins());
#endif
}

}  // namespace compat

// A critical section on one object: with a free-threaded interpreter, the
// per-object lock that CPython's own objects take around a change of their
// fields and a read that must see them whole; with the interpreter's lock,
// nothing (the lock already orders them). Public from 3.13 on.
#if PY_VERSION_HEX >= 0x030D0000
#define AUTH_BEGIN_CRITICAL_SECTION(object) Py_BEGIN_CRITICAL_SECTION(object)
#define AUTH_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define AUTH_BEGIN_CRITICAL_SECTION(object) {
#define AUTH_END_CRITICAL_SECTION() }
#endif

// dict[key] for a plain dict: a new reference, or an empty Ref without an
// exception when the key is absent (or with one when the lookup failed).
[[nodiscard]] inline Ref dict_get(Borrowed dict, PyObject* key) noexcept {
  return compat::dict_get_ref(dict, key);
}

// The exception being raised, taken out of the thread state so that other
// code can run, then raised again whole, or dropped. From 3.12 on the thread
// state holds the exception object alone; before, it holds the type, the
// value and the traceback, which are taken normalised and put back as they
// were.
class RaisedException {
 public:
  // Takes the current exception (there must be one).
  RaisedException() noexcept {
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
  RaisedException(const RaisedException&) = delete;
  RaisedException& operator=(const RaisedException&) = delete;

  // The exception object itself.
  [[nodiscard]] Borrowed value() const noexcept {
    return value_;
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
    RaisedException current;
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

namespace classmethod_detail {

// The `__func__` member of `classmethod`, which says where the wrapper keeps
// the function it wraps (its layout is private): found at the first use (a
// fact of the interpreter's build, so two threads that both look find the
// same), `absent` for a build without one. A plain pointer, not a
// function-local static, which would need the C++ runtime's guard.
inline constexpr PyMemberDef absent{};
inline std::atomic<const PyMemberDef*> function_member{nullptr};

inline const PyMemberDef* find_function_member() noexcept {
  const PyMemberDef* found = function_member.load(std::memory_order_acquire);
  if (found != nullptr) [[likely]] {
    return found;
  }
  found = &absent;
  for (const PyMemberDef* member = PyClassMethod_Type.tp_members;
       member != nullptr && member->name != nullptr; ++member) {
    if (std::strcmp(member->name, "__func__") == 0 && member->type == T_OBJECT) {
      found = member;
      break;
    }
  }
  function_member.store(found, std::memory_order_release);
  return found;
}

}  // namespace classmethod_detail

// The function that a `classmethod` wraps, as a new reference, or an empty
// Ref without an exception when it wraps nothing yet or the function cannot
// be read. With the lock, the slot is read directly; a free-threaded build
// reads it as the `__func__` member does (PyMember_GetOne), which takes the
// reference safely against a concurrent `classmethod.__init__` replacing it.
[[nodiscard]] inline Ref classmethod_function(Borrowed wrapper) noexcept {
  const PyMemberDef* member = classmethod_detail::find_function_member();
  if (member == &classmethod_detail::absent) {
    return Ref();
  }
#ifdef Py_GIL_DISABLED
  Ref function = Ref::steal(PyMember_GetOne(reinterpret_cast<const char*>(wrapper.get()),
                                            const_cast<PyMemberDef*>(member)));
  if (!function) {
    PyErr_Clear();
  }
  return function;
#else
  return Ref::share(
      *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(wrapper.get()) + member->offset));
#endif
}

}  // namespace auth
