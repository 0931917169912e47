#include "mapping_ops.h"

#include "calls.h"
#include "names.h"

namespace auth {

Ref pop_entry(Borrowed mapping, PyObject* key, Borrowed fallback) noexcept {
  if (!PyDict_CheckExact(mapping)) {
    return call_method(mapping, names.pop, key, fallback);
  }
  // What dict.pop itself runs: one lookup, where a get and a delete take two.
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  const int found = PyDict_Pop(mapping, key, &value);
  if (found < 0) {
    return Ref();
  }
  return found ? Ref::steal(value) : Ref::share(fallback);
#else
  return Ref::steal(_PyDict_Pop(mapping, key, fallback));
#endif
}

Ref get_entry(Borrowed mapping, PyObject* key, Borrowed fallback) noexcept {
  if (!PyDict_CheckExact(mapping)) {
    return call_method(mapping, names.get, key, fallback);
  }
  Ref value = Ref::share(PyDict_GetItemWithError(mapping, key));
  if (!value && !PyErr_Occurred()) {
    return Ref::share(fallback);
  }
  return value;
}

int update_from(Borrowed target, Borrowed source) noexcept {
  if (PyDict_CheckExact(target) && PyDict_CheckExact(source)) {
    return PyDict_Update(target, source);
  }
  return call_method(target, names.update, source) ? 0 : -1;
}

}  // namespace auth
