#include "runtime/class_builder.h"

#include "runtime/calls.h"
#include "runtime/names.h"
#include "runtime/namespace_lookup.h"

namespace auth {

namespace {

// The bases with every non-class that has `__mro_entries__` replaced by the
// entries it answers; the declared tuple itself when nothing is replaced.
Ref resolve_bases(Borrowed declared) noexcept {
  const Py_ssize_t count = PyTuple_GET_SIZE(declared.get());
  Ref resolved;  // made at the first replacement
  for (Py_ssize_t i = 0; i < count; ++i) {
    const Borrowed base{PyTuple_GET_ITEM(declared.get(), i)};
    Ref entries_of;
    if (!PyType_Check(base)) {
      entries_of = optional_attribute(base, names.__mro_entries__);
      if (!entries_of && PyErr_Occurred()) {
        return Ref();
      }
    }
    if (!entries_of) {
      if (resolved && PyList_Append(resolved.get(), base) < 0) {
        return Ref();
      }
      continue;
    }
    Ref entries = call(entries_of, declared);
    if (!entries) {
      return Ref();
    }
    if (!PyTuple_Check(entries.get())) {
      PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
      return Ref();
    }
    if (!resolved) {
      resolved = Ref::steal(PyTuple_GetSlice(declared, 0, i));
      if (!resolved) {
        return Ref();
      }
      resolved = Ref::steal(PySequence_List(resolved.get()));
      if (!resolved) {
        return Ref();
      }
    }
    const Py_ssize_t end = PyList_GET_SIZE(resolved.get());
    if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) {
      return Ref();
    }
  }
  if (!resolved) {
    return Ref::share(declared);
  }
  return Ref::steal(PyList_AsTuple(resolved.get()));
}

// The most derived of the candidate and the types of all bases.
Ref calculate_metaclass(Borrowed bases) noexcept {
  const Py_ssize_t count = PyTuple_GET_SIZE(bases.get());
  auto* winner = count == 0 ? &PyType_Type : Py_TYPE(PyTuple_GET_ITEM(bases.get(), 0));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases.get(), i));
    if (PyType_IsSubtype(winner, candidate)) {
      continue;
    }
    if (PyType_IsSubtype(candidate, winner)) {
      winner = candidate;
      continue;
    }
    PyErr_SetString(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a "
                    "(non-strict) subclass of the metaclasses of all its bases");
    return Ref();
  }
  return Ref::share(reinterpret_cast<PyObject*>(winner));
}

// TypeError "META.__prepare__() must return a mapping, not TYPE".
AUTH_COLD Ref not_a_mapping(Borrowed metaclass, Borrowed ns) noexcept {
  Ref metaclass_name = optional_attribute(metaclass, names.__name__);
  if (!metaclass_name && PyErr_Occurred()) {
    return Ref();
  }
  if (metaclass_name) {
    PyErr_Format(PyExc_TypeError, "%S.__prepare__() must return a mapping, not %.200s",
                 metaclass_name.get(), Py_TYPE(ns)->tp_name);
  } else {
    PyErr_Format(PyExc_TypeError, "<metaclass>.__prepare__() must return a mapping, not %.200s",
                 Py_TYPE(ns)->tp_name);
  }
  return Ref();
}

Ref prepare_namespace(Borrowed metaclass, Borrowed name, Borrowed bases) noexcept {
  Ref prepare = optional_attribute(metaclass, names.__prepare__);
  if (!prepare && PyErr_Occurred()) {
    return Ref();
  }
  Ref ns = prepare ? call(prepare, name, bases) : Ref::steal(PyDict_New());
  if (!ns) {
    return Ref();
  }
  Ref getitem = optional_attribute(ns, names.__getitem__);
  if (!getitem) {
    return PyErr_Occurred() ? Ref() : not_a_mapping(metaclass, ns);
  }
  return ns;
}

}  // namespace

Ref create_class(Borrowed globals, const char* name, Borrowed declared_bases, const char* doc,
                 NamespaceFiller fill) noexcept {
  Ref class_name = Ref::steal(PyUnicode_InternFromString(name));
  if (!class_name) {
    return Ref();
  }
  Ref bases = resolve_bases(declared_bases);
  if (!bases) {
    return Ref();
  }
  Ref metaclass = calculate_metaclass(bases);
  if (!metaclass) {
    return Ref();
  }
  Ref ns = prepare_namespace(metaclass, class_name, bases);
  if (!ns) {
    return Ref();
  }
  Ref module_name = lookup_global(globals, names.__name__);
  if (!module_name) {
    return Ref();
  }
  // Stored by item assignment, as a class body stores them.
  if (PyObject_SetItem(ns.get(), names.__module__, module_name.get()) < 0) {
    return Ref();
  }
  if (set_item(ns, names.__doc__, Ref::steal(PyUnicode_FromString(doc))) < 0) {
    return Ref();
  }
  if (PyObject_SetItem(ns.get(), names.__qualname__, class_name.get()) < 0) {
    return Ref();
  }
  if (fill(ns, globals, class_name) < 0) {
    return Ref();
  }
  if (bases.get() != declared_bases) {
    const int same = PyObject_RichCompareBool(bases.get(), declared_bases, Py_EQ);
    if (same < 0) {
      return Ref();
    }
    if (same == 0 && PyObject_SetItem(ns.get(), names.__orig_bases__, declared_bases) < 0) {
      return Ref();
    }
  }
  return call(metaclass, class_name.get(), bases.get(), ns.get());
}

}  // namespace auth
