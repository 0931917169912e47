#include "runtime/interpreter_owner.h"

#include "runtime/compat.h"
#include "runtime/names.h"

namespace auth {

std::atomic<PyInterpreterState*> owner_interpreter{nullptr};

namespace {

// Set once, by the first entry, and never cleared: the owner stays the owner
// even after its end, so that no other interpreter takes over the objects it
// left behind in the copied namespace.
std::atomic<bool> claimed{false};

// The module's name at its first entry, for the messages; never freed.
std::atomic<const char*> first_name{nullptr};

// The key under which the owner's per-interpreter dictionary holds the marker
// whose destruction, when that interpreter ends, ends the ownership. The
// dictionary is cleared after the interpreter's modules and before its memory
// is freed, so no later interpreter can be mistaken for the owner by address.
constexpr const char kMarkerKey[] = "authenticator: owner interpreter";

void owner_ended(PyObject*) noexcept {
  owner_interpreter.store(nullptr, std::memory_order_release);
}

int register_end_marker(PyInterpreterState* interpreter) noexcept {
  const Borrowed state{PyInterpreterState_GetDict(interpreter)};
  if (state == nullptr) {
    PyErr_SetString(PyExc_ImportError,
                    "authenticator: the interpreter has no per-interpreter state dictionary");
    return -1;
  }
  Ref marker = Ref::steal(PyCapsule_New(interpreter, kMarkerKey, owner_ended));
  if (!marker) {
    return -1;
  }
  return PyDict_SetItemString(state, kMarkerKey, marker.get());
}

}  // namespace

AUTH_COLD PyObject* refuse_other_interpreter() noexcept {
  const char* name = first_name.load(std::memory_order_acquire);
  if (name == nullptr) {
    name = "authenticator";
  }
  Ref name_object = Ref::steal(PyUnicode_FromString(name));
  if (!name_object) {
    return nullptr;
  }
  Ref message = Ref::steal(PyUnicode_FromFormat(
      "module %s runs only in the interpreter that first imported it, not in another interpreter "
      "of the process (it has single-phase initialisation); under mod_wsgi run the application in "
      "the main interpreter with the directive 'WSGIApplicationGroup %%{GLOBAL}'",
      name));
  if (!message) {
    return nullptr;
  }
  PyErr_SetImportError(message.get(), name_object.get(), nullptr);
  return nullptr;
}

int claim_owner(const char* name) noexcept {
  PyInterpreterState* current = PyInterpreterState_Get();
  if (owner_interpreter.load(std::memory_order_acquire) == current) {
    return 0;
  }
  // An interpreter that CPython will refuse the module anyway takes nothing.
  if (compat::refuse_if_interpreter_is_isolated(name) < 0) {
    return -1;
  }
  bool expected = false;
  if (!claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    refuse_other_interpreter();
    return -1;
  }
  const char* copy = copy_c_text(name);
  if (copy == nullptr) {
    claimed.store(false, std::memory_order_release);
    return -1;
  }
  if (register_end_marker(current) < 0) {
    PyMem_RawFree(const_cast<char*>(copy));
    claimed.store(false, std::memory_order_release);
    return -1;
  }
  first_name.store(copy, std::memory_order_release);
  owner_interpreter.store(current, std::memory_order_release);
  return 0;
}

}  // namespace auth
