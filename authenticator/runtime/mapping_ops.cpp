#include "runtime/mapping_ops.h"

#include "runtime/calls.h"
#include "runtime/internals.h"
#include "runtime/names.h"

namespace auth {

namespace {

// A plain dict's value under `key`, removed from it when `remove` is set: an
// empty Ref without an exception when the key is absent. `dict.pop` runs the
// same single lookup.
Ref dict_value(Borrowed dict, PyObject* key, bool remove) noexcept {
  if (!remove) {
    return Ref::share(PyDict_GetItemWithError(dict, key));
  }
  return compat::dict_pop(dict, key);
}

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
  Ref value = dict_value(mapping, key, remove);
  if (value || PyErr_Occurred()) {
    return value;
  }
  return fallback();
}

Ref new_dict() noexcept {
  return Ref::steal(PyDict_New());
}

}  // namespace

Ref pop_entry(Borrowed mapping, PyObject* key, Borrowed fallback) noexcept {
  return entry(mapping, key, true, [fallback] { return Ref::share(fallback); });
}

Ref get_entry(Borrowed mapping, PyObject* key, Borrowed fallback) noexcept {
  return entry(mapping, key, false, [fallback] { return Ref::share(fallback); });
}

Ref pop_entry_or_new_dict(Borrowed mapping, PyObject* key) noexcept {
  return entry(mapping, key, true, new_dict);
}

Ref get_entry_or_new_dict(Borrowed mapping, PyObject* key) noexcept {
  return entry(mapping, key, false, new_dict);
}

int update_from(Borrowed target, Borrowed source) noexcept {
  if (PyDict_CheckExact(target) && PyDict_CheckExact(source)) {
    return PyDict_Update(target, source);
  }
  return call_method(target, names.update, source) ? 0 : -1;
}

}  // namespace auth
