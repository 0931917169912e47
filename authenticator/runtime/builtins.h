// The owner interpreter's built-ins: the dictionary taken once when the
// module is loaded, the lookups in it, and what is known of its `round`.
//
// What may go here: the built-ins' state and the steps that read it. The way
// the state learns of the dictionary's changes differs between the versions
// (a dictionary watcher from 3.12 on, the private version tag before), so
// this is the one file beside runtime/compat.h that tests the interpreter's
// version; each such test says why. The quick rounding that asks
// round_is_builtin() is a fast path, in runtime/fast_paths.h.
#pragma once

#include "runtime/compat.h"
#include "runtime/names.h"
#include "runtime/ref.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace auth {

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
// plays no part in it.
[[nodiscard]] inline int take_interpreter_builtins() noexcept {
  using namespace builtins_detail;
  if (taken() != nullptr) {
    return 0;
  }
  Ref found = compat::frame_builtins();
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

}  // namespace auth
