// What the module knows of the interpreter's insides, in one place to audit.
//
// Two kinds of code live here and nowhere else:
//   - everything that differs between the supported interpreters (3.10 to
//     3.15), and every private interpreter function or layout the module
//     relies on, each with the reason it is needed (no other file tests the
//     interpreter's version);
//   - every fast path: a step done for the usual, exact objects in fewer
//     instructions than the general protocol takes. Each sits beside its
//     general fallback, takes only the exact case it was written for, and
//     names the case of tests/test_twin_differential.py that runs both paths
//     against the plain Python twin (tests/twin.py), which must answer, raise
//     and log exactly alike.
#pragma once

#include "runtime/calls.h"
#include "runtime/names.h"
#include "runtime/ref.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include <structmember.h>

namespace auth {

// ---------------------------------------------------------------------------
// Differences between the interpreters
// ---------------------------------------------------------------------------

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

}  // namespace compat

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

// ---------------------------------------------------------------------------
// The interpreter's own built-ins
// ---------------------------------------------------------------------------

namespace builtins_detail {

// The dictionary of the owner interpreter's built-ins: the one CPython gives
// code whose globals have no `__builtins__`, whatever `sys.modules` holds. A
// strong reference, taken by the first entry and kept for the life of the
// process once an entry has succeeded (a failed one gives it back); only the
// owner runs the module (interpreter_owner.h), so one is enough. Written only
// by the entries, which the import system runs one at a time; read by every
// call, on a free-threaded build from any thread, hence atomic (a plain load
// on the usual processors).
inline std::atomic<PyObject*> builtins_dict{nullptr};

[[nodiscard]] inline PyObject* taken() noexcept {
  return builtins_dict.load(std::memory_order_acquire);
}

// What was last found of `round` in that dictionary (see round_is_builtin):
// in the two low bits, nothing yet (0), the builtin round (1) or something
// else (2); above them, a count of the dictionary's changes. A change clears
// the low bits and counts one more, so that what a lookup found while the
// dictionary changed under it, in this thread or another, is not kept.
inline constexpr uintptr_t kRoundUnknown = 0;
inline constexpr uintptr_t kRoundBuiltin = 1;
inline constexpr uintptr_t kRoundOther = 2;
inline constexpr uintptr_t kRoundKnown = 3;
#if PY_VERSION_HEX >= 0x030C0000
inline std::atomic<uintptr_t> round_state{kRoundUnknown};
// The dictionary watcher that tells of the built-ins' changes, or -1 for none.
inline std::atomic<int> watcher{-1};
#else
// Before 3.12 the dictionary's version tag tells of its changes; there is no
// free-threaded build of those versions, so the lock orders these two.
inline uintptr_t round_state_gil = kRoundUnknown;
inline uint64_t round_checked_version = 0;
#endif

// The builtin round itself: a built-in function of the builtins module, bound
// to it, under its own name. No Python code can make such an object.
inline bool is_builtin_round(PyObject* found) noexcept {
  if (found == nullptr || !PyCFunction_Check(found)) {
    return false;
  }
  PyObject* owner = PyCFunction_GET_SELF(found);
  const auto* function = reinterpret_cast<PyCFunctionObject*>(found);
  return owner != nullptr && PyModule_CheckExact(owner) && PyModule_GetDict(owner) == taken() &&
         std::strcmp(function->m_ml->ml_name, "round") == 0;
}

// Looks `round` up: 1 for the builtin round, 0 for anything else or nothing,
// -1 with an exception set when the lookup failed (a key of the same hash
// whose __eq__ raises makes it fail, as it makes the twin's lookup fail).
//
// A free-threaded build looks it up inside the dictionary's critical section.
// CPython tells the watchers of a change before it stores the new value, both
// inside that section; a lookup made between the two, outside it, would find
// the old value after the change was counted, and keep it until the next
// change. Inside the section the lookup comes before the change is counted or
// after the value is stored.
inline int check_round() noexcept {
  Ref found;
#ifdef Py_GIL_DISABLED
  Py_BEGIN_CRITICAL_SECTION(taken());
  found = dict_get(Borrowed(taken()), names.round);
  Py_END_CRITICAL_SECTION();
#else
  found = dict_get(Borrowed(taken()), names.round);
#endif
  if (!found && PyErr_Occurred()) {
    return -1;
  }
  return is_builtin_round(found.get()) ? 1 : 0;
}

#if PY_VERSION_HEX >= 0x030C0000
// Any change of the dictionary makes the next expiry look at `round` again.
inline int builtins_changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
  uintptr_t seen = round_state.load(std::memory_order_relaxed);
  while (!round_state.compare_exchange_weak(seen, (seen | kRoundKnown) + 1,
                                            std::memory_order_relaxed)) {
  }
  return 0;
}

// Stops watching the dictionary and frees the watcher.
inline void stop_watching(PyObject* dictionary) noexcept {
  const int id = watcher.exchange(-1, std::memory_order_relaxed);
  if (id >= 0) {
    if (PyDict_Unwatch(id, dictionary) < 0 || PyDict_ClearWatcher(id) < 0) {
      PyErr_Clear();
    }
  }
}
#endif

}  // namespace builtins_detail

// Takes the owner interpreter's built-ins, once: 0, or -1 with an exception
// set. They are what PyEval_GetBuiltins answers while the entry runs: the
// built-ins of the importing frame, which is the import system's own
// (importlib's, made with the interpreter's built-ins), or the interpreter's
// when the import comes from C with no frame. That is the dictionary CPython
// falls back on for globals without `__builtins__`; sys.modules['builtins']
// plays no part in it. From 3.13 on PyEval_GetFrameBuiltins answers it as a
// new reference, and PyEval_GetBuiltins is on its way out.
[[nodiscard]] inline int take_interpreter_builtins() noexcept {
  using namespace builtins_detail;
  if (taken() != nullptr) {
    return 0;
  }
#if PY_VERSION_HEX >= 0x030D0000
  Ref found = Ref::steal(PyEval_GetFrameBuiltins());
#else
  Ref found = Ref::share(PyEval_GetBuiltins());
#endif
  if (!found || !PyDict_Check(found.get())) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_ImportError, "the interpreter has no built-ins");
    }
    return -1;
  }
#if PY_VERSION_HEX >= 0x030C0000
  // Dictionary watchers tell of every change of the built-ins. Should none be
  // free, `round` is looked up at every expiry instead.
  round_state.store(kRoundUnknown, std::memory_order_relaxed);
  const int id = PyDict_AddWatcher(builtins_changed);
  if (id >= 0 && PyDict_Watch(id, found.get()) == 0) {
    watcher.store(id, std::memory_order_relaxed);
  } else {
    if (id >= 0 && PyDict_ClearWatcher(id) < 0) {
      PyErr_Clear();
    }
    PyErr_Clear();
  }
#else
  round_state_gil = kRoundUnknown;
  round_checked_version = 0;
#endif
  builtins_dict.store(found.release(), std::memory_order_release);
  return 0;
}

// Gives back what take_interpreter_builtins took, after a failed entry, so
// that the next entry takes the built-ins of its own importer afresh. The
// exception that ended the entry stays set.
inline void release_interpreter_builtins() noexcept {
  using namespace builtins_detail;
  PyObject* taken = builtins_dict.exchange(nullptr, std::memory_order_acq_rel);
  if (taken == nullptr) {
    return;
  }
#if PY_VERSION_HEX >= 0x030C0000
  RaisedException failure;
  stop_watching(taken);
  failure.restore();
#endif
  Py_DECREF(taken);
}

AUTH_COLD inline Ref not_defined(PyObject* name) noexcept {
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return Ref();
}

// The built-in bound to `name` among the owner interpreter's built-ins (not
// the calling frame's), or NameError.
[[nodiscard]] inline Ref lookup_builtin(PyObject* name) noexcept {
  Ref value = dict_get(Borrowed(builtins_detail::taken()), name);
  if (value || PyErr_Occurred()) {
    return value;
  }
  return not_defined(name);
}

// Whether the `round` of the interpreter's built-ins is the builtin round: 1
// or 0, or -1 with an exception set when looking it up failed. It is looked
// up again only after the built-ins changed: through the dictionary's version
// tag before 3.12 (deprecated from 3.12 on), through a dictionary watcher from
// 3.12 on; a failed lookup is not kept.
[[nodiscard]] inline int round_is_builtin() noexcept {
  using namespace builtins_detail;
#if PY_VERSION_HEX >= 0x030C0000
  const uintptr_t seen = round_state.load(std::memory_order_relaxed);
  if ((seen & kRoundKnown) != kRoundUnknown) {
    return (seen & kRoundKnown) == kRoundBuiltin ? 1 : 0;
  }
  const int found = check_round();
  if (found >= 0 && watcher.load(std::memory_order_relaxed) >= 0) {
    uintptr_t expected = seen;
    round_state.compare_exchange_strong(expected, seen | (found > 0 ? kRoundBuiltin : kRoundOther),
                                        std::memory_order_relaxed);
  }
  return found;
#else
  const uint64_t version = reinterpret_cast<PyDictObject*>(taken())->ma_version_tag;
  if (version == round_checked_version) {
    return round_state_gil == kRoundBuiltin ? 1 : 0;
  }
  const int found = check_round();
  if (found >= 0) {
    round_checked_version = version;
    round_state_gil = found > 0 ? kRoundBuiltin : kRoundOther;
  }
  return found;
#endif
}

// ---------------------------------------------------------------------------
// Fast paths
// ---------------------------------------------------------------------------

// The interpreter's truth test: 1, 0, or -1 with an exception set.
// Fast: an exact text is true when it is not empty, as its length slot says.
// Covered by test_odd_inputs_match_the_twin (texts of a str subclass).
[[nodiscard]] inline int is_true(Borrowed object) noexcept {
  if (PyUnicode_CheckExact(object)) {
    return PyUnicode_GET_LENGTH(object.get()) != 0 ? 1 : 0;
  }
  return PyObject_IsTrue(object);
}

// Attribute reads on classes and modules.
//
// The operations read their settings from `cls`, the store's methods from the
// user class and `encode` and `decode` from `jwt` at every call. For the usual
// objects (a class whose metaclass is exactly `type`, an exact module) the
// read is done here with the steps the interpreter takes for it, minus the
// lookup on the metaclass or on the module type: `type`, `object` and
// `ModuleType` are built-in types, whose namespaces cannot change, and none of
// them has any of the names looked up here
// (test_builtin_types_lack_the_names_looked_past). Anything else takes the
// interpreter's own attribute lookup.

// getattr(cls, name)
// Fast: a class whose metaclass is exactly `type`, read along its MRO.
// Covered by test_setting_reads_match_the_twin (a logging metaclass,
// descriptors).
[[nodiscard]] inline Ref class_attribute(Borrowed cls, PyObject* name) noexcept {
  if (Py_IS_TYPE(cls, &PyType_Type)) {
    Ref found = compat::type_lookup(reinterpret_cast<PyTypeObject*>(cls.get()), name);
    if (found) {
      descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
      return get == nullptr ? std::move(found) : Ref::steal(get(found.get(), nullptr, cls));
    }
  }
  return getattr(cls, name);
}

// getattr(module, name)
// Fast: an exact module answers from its dictionary, found through the
// module type's dictionary offset. A module made by ModuleType.__new__ alone
// may have no dictionary at all.
// Covered by test_jwt_reads_match_the_twin (an object, a module subclass, a
// module __getattr__, a bare module).
[[nodiscard]] inline Ref module_attribute(Borrowed module, PyObject* name) noexcept {
  if (Py_IS_TYPE(module, &PyModule_Type)) {
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(module.get()) +
                                                   PyModule_Type.tp_dictoffset);
    // A module's dictionary is made with it and never replaced, and the
    // module is the caller's, so it lives as long as the read.
    if (dict != nullptr && PyDict_CheckExact(dict)) {
      Ref value = dict_get(Borrowed(dict), name);
      if (value || PyErr_Occurred()) {
        return value;
      }
    }
  }
  return getattr(module, name);
}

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

// A method of a class, resolved for a call: `owner.name` as a callable.
// Fast: for a classmethod of a class whose metaclass is `type` that wraps a
// Python function, the function and the class that the call passes first,
// which is what the bound method would pass, without making the bound method.
// Covered by test_user_class_calls_match_the_twin (every kind of user class).
class ClassMethodCall {
 public:
  // Resolves owner.name: false with an exception set when the lookup fails.
  [[nodiscard]] bool resolve(Borrowed owner, PyObject* name) noexcept {
    if (Py_IS_TYPE(owner, &PyType_Type)) {
      Ref found = compat::type_lookup(reinterpret_cast<PyTypeObject*>(owner.get()), name);
      if (found && Py_IS_TYPE(found.get(), &PyClassMethod_Type)) {
        Ref function = classmethod_function(found);
        if (function && PyFunction_Check(function.get())) {
          callable_ = std::move(function);
          owner_ = owner;
          return true;
        }
      }
    }
    callable_ = getattr(owner, name);
    return static_cast<bool>(callable_);
  }

  // The resolved method called with `positional` then the values of
  // `keyword_names` (null for none).
  template <class... Args>
  [[nodiscard]] Ref call(PyObject* keyword_names, Args... values) noexcept {
    PyObject* stack[] = {owner_, values...};
    const size_t keywords =
        keyword_names == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(keyword_names));
    const size_t positional = sizeof...(Args) - keywords;
    if (owner_ != nullptr) {
      return Ref::steal(PyObject_Vectorcall(callable_.get(), stack, positional + 1, keyword_names));
    }
    return Ref::steal(PyObject_Vectorcall(
        callable_.get(), stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names));
  }

 private:
  Ref callable_;
  Borrowed owner_ = nullptr;
};

// The dictionary methods the operations call on the caller's payloads, on
// decoded claims and on display data.
// Fast: a plain `dict` is served directly by the C API, which does exactly
// what its methods do; any other mapping has its methods looked up by name
// and called. Covered by test_odd_inputs_match_the_twin (mappings of a dict
// subclass).

namespace mapping_detail {

// mapping.pop(key, fallback) or mapping.get(key, fallback), where `fallback`
// makes the default. A plain dict needs the default only for an absent key;
// any other mapping is handed it, as a method call evaluates its arguments.
template <class Fallback>
Ref entry(Borrowed mapping, PyObject* key, bool remove, Fallback fallback) noexcept {
  if (!PyDict_CheckExact(mapping)) {
    Ref value = fallback();
    if (!value) {
      return Ref();
    }
    return call_method(mapping, remove ? names.pop : names.get, key, value.get());
  }
  Ref value = remove ? compat::dict_pop(mapping, key) : dict_get(mapping, key);
  if (value || PyErr_Occurred()) {
    return value;
  }
  return fallback();
}

inline Ref new_dict() noexcept {
  return Ref::steal(PyDict_New());
}

}  // namespace mapping_detail

// mapping.pop(key, fallback)
[[nodiscard]] inline Ref pop_entry(Borrowed mapping, PyObject* key, Borrowed fallback) noexcept {
  return mapping_detail::entry(mapping, key, true, [fallback] { return Ref::share(fallback); });
}

// mapping.get(key, fallback)
[[nodiscard]] inline Ref get_entry(Borrowed mapping, PyObject* key, Borrowed fallback) noexcept {
  return mapping_detail::entry(mapping, key, false, [fallback] { return Ref::share(fallback); });
}

// mapping.pop(key, {}) and mapping.get(key, {}): the new dictionary is made
// only when it is needed.
[[nodiscard]] inline Ref pop_entry_or_new_dict(Borrowed mapping, PyObject* key) noexcept {
  return mapping_detail::entry(mapping, key, true, mapping_detail::new_dict);
}
[[nodiscard]] inline Ref get_entry_or_new_dict(Borrowed mapping, PyObject* key) noexcept {
  return mapping_detail::entry(mapping, key, false, mapping_detail::new_dict);
}

// target.update(source), its answer dropped: 0, or -1 with an exception set.
[[nodiscard]] inline int update_from(Borrowed target, Borrowed source) noexcept {
  if (PyDict_CheckExact(target) && PyDict_CheckExact(source)) {
    return PyDict_Update(target, source);
  }
  return call_method(target, names.update, source) ? 0 : -1;
}

// bool(left != right): 1, 0, or -1 with an exception set.
// Fast: two exact texts are compared as str.__ne__ compares them.
// Covered by test_token_name_comparisons_match_the_twin.
[[nodiscard]] inline int not_equal(Borrowed left, Borrowed right) noexcept {
  if (PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right)) {
    if (left == right) {
      return 0;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(left.get());
    const int kind = PyUnicode_KIND(left.get());
    return length != PyUnicode_GET_LENGTH(right.get()) || kind != PyUnicode_KIND(right.get()) ||
                   std::memcmp(PyUnicode_DATA(left.get()), PyUnicode_DATA(right.get()),
                               static_cast<size_t>(length) * static_cast<size_t>(kind)) != 0
               ? 1
               : 0;
  }
  Ref differs = Ref::steal(PyObject_RichCompare(left, right, Py_NE));
  if (!differs) {
    return -1;
  }
  return is_true(differs);
}

// isinstance(object, cls): 1, 0, or -1 with an exception set.
// Fast: for None, the default of an optional argument, and a class whose
// metaclass is `type`, the answer is the subclass test of None's type, known
// without asking None for its __class__ as the general test does.
// Covered by test_user_object_checks_match_the_twin.
[[nodiscard]] inline int is_instance(Borrowed object, Borrowed cls) noexcept {
  if (object == Py_None && Py_IS_TYPE(cls, &PyType_Type)) {
    return PyType_IsSubtype(Py_TYPE(object.get()), reinterpret_cast<PyTypeObject*>(cls.get()));
  }
  return PyObject_IsInstance(object, cls);
}

// text.encode()
// Fast: the UTF-8 bytes of an exact text; anything else answers for itself.
// Covered by test_odd_inputs_match_the_twin (a token of a str subclass).
[[nodiscard]] inline Ref encode_text(Borrowed text) noexcept {
  if (PyUnicode_CheckExact(text)) {
    return Ref::steal(PyUnicode_AsUTF8String(text));
  }
  return call_method(text, names.encode);
}

// The clock: datetime.now().timestamp().
// Covered by test_clock_reads_match_the_twin (the standard class, a plain
// subclass, a subclass with its own `now`, one with its own `timestamp`) and
// test_expiry_sums_match_the_twin (a clock object that is no class).
namespace clock_detail {

// The C functions behind built-in methods, as their flags declare them.
using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// datetime.now()
// Fast: the usual `datetime` is the standard library's class, whose `now` is
// a C class method: it is called here with the class and no arguments, as
// the bound method that the attribute read makes would call it.
inline Ref now(Borrowed datetime) noexcept {
  if (Py_IS_TYPE(datetime, &PyType_Type)) {
    auto* type = reinterpret_cast<PyTypeObject*>(datetime.get());
    Ref found = compat::type_lookup(type, names.now);
    if (found && Py_IS_TYPE(found.get(), &PyClassMethodDescr_Type)) {
      const auto* descriptor = reinterpret_cast<PyMethodDescrObject*>(found.get());
      const PyMethodDef* method = descriptor->d_method;
      if (method->ml_flags == (METH_FASTCALL | METH_KEYWORDS | METH_CLASS) &&
          PyType_IsSubtype(type, PyDescr_TYPE(descriptor))) {
        auto function =
            reinterpret_cast<FastWithKeywords>(reinterpret_cast<void (*)()>(method->ml_meth));
        // Argument Clinic's parsers take their quick path only for a non-null
        // argument array, even an empty one.
        PyObject* no_arguments[1] = {nullptr};
        return Ref::steal(function(datetime, no_arguments, 0, nullptr));
      }
    }
  }
  return call_method(datetime, names.now);
}

// moment.timestamp()
// Fast: a datetime object has no instance dictionary, so its `timestamp` is
// the C method that its type defines, called here directly.
inline Ref timestamp(Borrowed moment) noexcept {
  PyTypeObject* type = Py_TYPE(moment);
  if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0) {
    Ref found = compat::type_lookup(type, names.timestamp);
    if (found && Py_IS_TYPE(found.get(), &PyMethodDescr_Type)) {
      const auto* descriptor = reinterpret_cast<PyMethodDescrObject*>(found.get());
      const PyMethodDef* method = descriptor->d_method;
      if (method->ml_flags == METH_NOARGS && PyObject_TypeCheck(moment, PyDescr_TYPE(descriptor))) {
        return Ref::steal(method->ml_meth(moment, nullptr));
      }
    }
  }
  return call_method(moment, names.timestamp);
}

}  // namespace clock_detail

[[nodiscard]] inline Ref current_timestamp(Borrowed datetime) noexcept {
  Ref now = clock_detail::now(datetime);
  if (!now) {
    return Ref();
  }
  return clock_detail::timestamp(now);
}

// int(round(timestamp + lifetime)), `round` being the interpreter's built-in.
// Fast: a float timestamp and an int or float lifetime, the usual case, are
// added as float.__add__ adds them (an int converted as it converts it, with
// its OverflowError) and rounded as round() rounds a float, a half to the
// even integer, without making the sum's float object; a float sum of any
// other addition is rounded the same way. Only while `round` is the builtin
// one: a replaced round is called, as the twin calls it.
// Covered by test_expiry_sums_match_the_twin (every kind of lifetime, halves,
// a replaced round).
namespace expiry_detail {

// int(round(value)) for a float value: the nearest integer, a half to the
// even one, with the errors of int() for NaN and the infinities.
inline Ref round_half_even_to_int(double value) noexcept {
  double rounded = std::round(value);
  if (std::fabs(value - rounded) == 0.5) {
    rounded = 2.0 * std::round(value / 2.0);
  }
  return Ref::steal(PyLong_FromDouble(rounded));
}

}  // namespace expiry_detail

[[nodiscard]] inline Ref rounded_sum(Borrowed timestamp, Borrowed lifetime) noexcept {
  if (PyFloat_CheckExact(timestamp) &&
      (PyFloat_CheckExact(lifetime) || PyLong_CheckExact(lifetime))) {
    const int builtin = round_is_builtin();
    if (builtin < 0) {
      return Ref();
    }
    if (builtin > 0) {
      const double seconds = PyFloat_CheckExact(lifetime) ? PyFloat_AS_DOUBLE(lifetime.get())
                                                          : PyLong_AsDouble(lifetime);
      if (seconds == -1.0 && PyErr_Occurred()) {
        return Ref();
      }
      return expiry_detail::round_half_even_to_int(PyFloat_AS_DOUBLE(timestamp.get()) + seconds);
    }
  }
  Ref sum = Ref::steal(PyNumber_Add(timestamp, lifetime));
  if (!sum) {
    return Ref();
  }
  if (PyFloat_CheckExact(sum.get())) {
    const int builtin = round_is_builtin();
    if (builtin < 0) {
      return Ref();
    }
    if (builtin > 0) {
      return expiry_detail::round_half_even_to_int(PyFloat_AS_DOUBLE(sum.get()));
    }
  }
  Ref round = lookup_builtin(names.round);
  if (!round) {
    return Ref();
  }
  Ref rounded = call(round, sum.get());
  if (!rounded) {
    return Ref();
  }
  return Ref::steal(PyNumber_Long(rounded.get()));
}

}  // namespace auth
