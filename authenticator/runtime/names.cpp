/*
 * Builds the shared `names` table in one pass: interned texts first, then the keyword tuples
 * packed from them, then the two constants. The flag is set only once everything exists, so a call
 * after a failure starts over.
 */
#include "runtime/names.h"

#include <cstring>

namespace auth {

Names names;

namespace {

bool initialised = false;

int intern(PyObject** slot, const char* text) noexcept {
  *slot = PyUnicode_InternFromString(text);
  return *slot == nullptr ? -1 : 0;
}

int keyword_tuple(PyObject** slot, PyObject* first, PyObject* second = nullptr) noexcept {
  *slot = second == nullptr ? PyTuple_Pack(1, first) : PyTuple_Pack(2, first, second);
  return *slot == nullptr ? -1 : 0;
}

}  // namespace

int init_names() noexcept {
  if (initialised) {
    return 0;
  }
#define AUTH_MAKE_NAME(identifier) \
  if (intern(&names.identifier, #identifier) < 0) return -1;
  AUTH_INTERNED_NAMES(AUTH_MAKE_NAME)
#undef AUTH_MAKE_NAME
  if (keyword_tuple(&names.kw_name, names.name) < 0 ||
      keyword_tuple(&names.kw_algorithm, names.algorithm) < 0 ||
      keyword_tuple(&names.kw_algorithms_options, names.algorithms, names.options) < 0) {
    return -1;
  }
  // A fresh object() is identical to no other value, so even a stored None stays distinct from it.
  names.absent = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  if (names.absent == nullptr || intern(&names.empty, "") < 0) {
    return -1;
  }
  initialised = true;
  return 0;
}

char* copy_c_text(const char* text) noexcept {
  // The extra byte holds the terminator: "auth" takes 5 bytes.
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(PyMem_RawMalloc(size));
  if (copy == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  std::memcpy(copy, text, size);
  return copy;
}

}  // namespace auth
