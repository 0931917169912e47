#include "services/signing_key.h"

#include <cstring>

#include "runtime/calls.h"
#include "runtime/fast_paths.h"
#include "runtime/names.h"
#include "runtime/process_mutex.h"

namespace auth {

namespace {

// The key last prepared: the key's value (a copy of its bytes, the UTF-8
// ones of a text), whether it was a text, the `jwt` and the `Key` it was
// prepared with, and what `Key.load` answered. The key is kept as a copy of
// its own, so that the caller's key object is not held; the others are
// strong references, so that none of them can be freed and another object
// take its address while it is kept. One entry serves the process: a
// deployment signs with one key.
//
// With the interpreter's lock the entry is read and written with the lock
// held and no Python code run in between. A free-threaded interpreter reads
// and writes it under a mutex of its own, which is never held while Python
// code runs (`Key.load`, or a finaliser of what a new entry replaces).
struct PreparedKey {
  PyObject* value = nullptr;  // bytes
  bool text = false;
  PyObject* jwt = nullptr;
  PyObject* key_class = nullptr;
  PyObject* prepared = nullptr;
};

PreparedKey last;

ProcessMutex last_mutex;

// The bytes of an exact text or bytes key.
struct KeyValue {
  const char* data;
  Py_ssize_t size;
  bool text;
};

Ref kept_for(Borrowed jwt, Borrowed key_class, const KeyValue& key) noexcept {
  Hold hold(last_mutex);
  if (last.value != nullptr && last.jwt == jwt.get() && last.key_class == key_class.get() &&
      last.text == key.text && PyBytes_GET_SIZE(last.value) == key.size &&
      std::memcmp(PyBytes_AS_STRING(last.value), key.data, static_cast<size_t>(key.size)) == 0) {
    return Ref::share(last.prepared);
  }
  return Ref();
}

// Keeps `prepared` for the three: 0, or -1 with an exception set. What was
// kept before is let go of once the entry holds the new one.
int keep(Borrowed jwt, Borrowed key_class, const KeyValue& key, Borrowed prepared) noexcept {
  PyObject* value = PyBytes_FromStringAndSize(key.data, key.size);
  if (value == nullptr) {
    return -1;
  }
  PreparedKey replaced;
  {
    Hold hold(last_mutex);
    replaced = last;
    last = {value, key.text, Py_NewRef(jwt.get()), Py_NewRef(key_class.get()),
            Py_NewRef(prepared.get())};
  }
  Py_XDECREF(replaced.value);
  Py_XDECREF(replaced.jwt);
  Py_XDECREF(replaced.key_class);
  Py_XDECREF(replaced.prepared);
  return 0;
}

// getattr(owner, name, None), read as `read` reads it: the attribute, or an
// empty Ref with no exception for an absent one (an AttributeError) or None,
// or an empty Ref with any other exception set.
template <Ref (*read)(Borrowed, PyObject*)>
Ref optional_attribute(Borrowed owner, PyObject* name) noexcept {
  Ref found = read(owner, name);
  if (!found) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
    }
    return Ref();
  }
  if (found.get() == Py_None) {
    return Ref();
  }
  return found;
}

// The bytes of `key` when it is an exact bytes, or an exact text with a
// UTF-8 form (a lone surrogate has none): 1, 0 for any other key, or -1
// with an exception set.
int value_of(Borrowed key, KeyValue& value) noexcept {
  if (PyBytes_CheckExact(key)) {
    value = {PyBytes_AS_STRING(key.get()), PyBytes_GET_SIZE(key.get()), false};
    return 1;
  }
  if (!PyUnicode_CheckExact(key)) {
    return 0;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key, &size);
  if (data == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      return -1;
    }
    PyErr_Clear();
    return 0;
  }
  value = {data, size, true};
  return 1;
}

}  // namespace

Ref signing_key(Borrowed jwt, Borrowed key) noexcept {
  KeyValue value{};
  if (const int exact = value_of(key, value); exact <= 0) {
    return exact < 0 ? Ref() : Ref::share(key);
  }
  Ref key_class = optional_attribute<module_attribute>(jwt, names.Key);
  if (!key_class) {
    return PyErr_Occurred() ? Ref() : Ref::share(key);
  }
  if (Ref prepared = kept_for(jwt, key_class, value)) {
    return prepared;
  }
  Ref load = optional_attribute<class_attribute>(key_class, names.load);
  if (!load) {
    return PyErr_Occurred() ? Ref() : Ref::share(key);
  }
  Ref prepared = call(load, key.get(), names.HS512);
  if (prepared && keep(jwt, key_class, value, prepared) < 0) {
    return Ref();
  }
  return prepared;
}

}  // namespace auth
