// The one interpreter that may run the module.
//
// The module has single-phase initialisation, so its classes, its
// operations and the texts and type it makes once are objects of the
// interpreter whose import ran the entry first: the owner. CPython hands the
// namespace of that first import to every later import of the module, in any
// interpreter, without running the entry again, and from 3.13 on it even runs
// the entry of a sub-interpreter's import in the main interpreter. Objects of
// one interpreter must not be used from another (a sub-interpreter with its
// own memory allocator, or one that is destroyed, leaves them dangling), so
// only the owner runs the module:
//   - the entry, run in any other interpreter, raises ImportError before it
//     makes anything (claim_owner), and so does the entry run in an isolated
//     sub-interpreter that CPython refuses the module anyway, which thus never
//     becomes the owner;
//   - an operation called from any other interpreter, through the namespace
//     that CPython copied there, raises the same ImportError before it looks
//     at its arguments or its own attributes (in_owner_interpreter).
// Once the owner is destroyed, no interpreter runs the module again.
#pragma once

#include "runtime/ref.h"

#include <atomic>

namespace auth {

// The owner while it lives; null before the first entry and after the owner's
// end. Interpreters with a GIL of their own (3.12 on) may read it at the same
// time, hence the atomic, which costs a plain load on the usual processors.
extern std::atomic<PyInterpreterState*> owner_interpreter;

// Whether the calling thread's interpreter is the owner: one pointer compare.
[[nodiscard]] inline bool in_owner_interpreter() noexcept {
  return PyInterpreterState_Get() == owner_interpreter.load(std::memory_order_acquire);
}

// Raises the ImportError "... runs only in the interpreter that first imported
// it ..." and answers null.
AUTH_COLD PyObject* refuse_other_interpreter() noexcept;

// At the entry: 0 when the current interpreter is the owner, having become it
// now if no interpreter had; otherwise -1 with the ImportError set. `name` is
// the module's name, kept for the messages.
[[nodiscard]] int claim_owner(const char* name) noexcept;

}  // namespace auth
