// The operation type: its attributes, its garbage-collector support and the
// construction of operations.
#include "runtime/operation_type.h"
#include "runtime/calls.h"
#include "runtime/compat.h"
#include "runtime/interpreter_owner.h"
#include "runtime/names.h"
#include "runtime/namespace_lookup.h"

#include <array>
#include <cstddef>

namespace auth {

namespace {

OperationObject* as_operation(PyObject* self) noexcept {
  return reinterpret_cast<OperationObject*>(self);
}

// The field not visited cannot be part of a cycle: `parameters` is a tuple of
// interned texts. The others may: `defaults`, `annotations`,
// `annotate`, `classdict`, `globals` and `dict` can reach the class that holds
// the operation, and `doc`, `module`, `name` and `qualname` are whatever
// callers set.
int operation_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  OperationObject* op = as_operation(self);
  Py_VISIT(op->defaults);
  Py_VISIT(op->annotations);
  Py_VISIT(op->annotate);
  Py_VISIT(op->classdict);
  Py_VISIT(op->globals);
  Py_VISIT(op->name);
  Py_VISIT(op->qualname);
  Py_VISIT(op->doc);
  Py_VISIT(op->module);
  Py_VISIT(op->dict);
  return 0;
}

int operation_clear(PyObject* self) noexcept {
  OperationObject* op = as_operation(self);
  Py_CLEAR(op->defaults);
  Py_CLEAR(op->annotations);
  Py_CLEAR(op->annotate);
  Py_CLEAR(op->classdict);
  op->annotate_pending = false;
  Py_CLEAR(op->globals);
  Py_CLEAR(op->module);
  Py_CLEAR(op->doc);
  Py_CLEAR(op->dict);
  // The names are never null (the messages and the repr show them): an empty
  // text, which refers to nothing, takes the place of one set by a caller,
  // as a function's cleared names become.
  Ref empty = Ref::steal(PyUnicode_New(0, 0));
  if (empty) {
    Py_SETREF(op->name, Py_NewRef(empty.get()));
    Py_SETREF(op->qualname, Py_NewRef(empty.get()));
  }
  return 0;
}

void operation_dealloc(PyObject* self) noexcept {
  OperationObject* op = as_operation(self);
  PyObject_GC_UnTrack(self);
  // Weak references die first, while the operation is still whole: their
  // callbacks may look at it.
  if (op->weakrefs != nullptr) {
    PyObject_ClearWeakRefs(self);
  }
  operation_clear(self);
  Py_CLEAR(op->parameters);
  Py_CLEAR(op->name);
  Py_CLEAR(op->qualname);
  PyObject_GC_Del(self);
}

PyObject* operation_repr(PyObject* self) noexcept {
  Ref qualname = operation_field(as_operation(self), &OperationObject::qualname);
  return PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self);
}

// Binds as a function binds: read through an instance, the operation answers
// a method bound to it; read through a class alone, the operation itself.
// Up to 3.12 `classmethod` hands its callable's binding the class as the
// instance, so the stored wrapper answers the method bound to the class there
// too, as it does without a binding. Having it makes the operation a method
// descriptor, which inspect.isroutine() takes for a routine, as it takes a
// function. Covered by test_binding_matches_the_twin.
PyObject* operation_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
  if (instance == nullptr || instance == Py_None) {
    return Py_NewRef(self);
  }
  return PyMethod_New(self, instance);
}

PyObject* get_kwdefaults(PyObject*, void*) noexcept {
  Py_RETURN_NONE;
}

// inspect.Signature of the operation, with its parameters, defaults and
// annotations, so that inspect.signature() and help() show the real call.
Ref annotations_dict(PyObject* self) noexcept;

Ref make_signature(PyObject* self) noexcept {
  const OperationObject* op = as_operation(self);
  Ref defaults = operation_field(op, &OperationObject::defaults);
  Ref annotations = annotations_dict(self);
  if (!annotations) {
    return Ref();
  }
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) {
    return Ref();
  }
  Ref parameter_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
  if (!parameter_type) {
    return Ref();
  }
  Ref signature_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
  if (!signature_type) {
    return Ref();
  }
  Ref kind = Ref::steal(PyObject_GetAttrString(parameter_type.get(), "POSITIONAL_OR_KEYWORD"));
  if (!kind) {
    return Ref();
  }
  Ref parameters = Ref::steal(PyList_New(0));
  if (!parameters) {
    return Ref();
  }
  const Py_ssize_t default_count = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
  // The first parameter shown with a default, as inspect finds it for a
  // function by slicing: with more defaults than parameters, as many
  // parameters from the end as defaults are left over beyond them.
  Py_ssize_t first_default = op->parameter_count - default_count;
  if (first_default < 0) {
    first_default =
        op->parameter_count + first_default > 0 ? op->parameter_count + first_default : 0;
  }
  for (Py_ssize_t i = 0; i < op->parameter_count; ++i) {
    const Borrowed name{PyTuple_GET_ITEM(op->parameters, i)};
    Ref options = Ref::steal(PyDict_New());
    if (!options) {
      return Ref();
    }
    if (i >= first_default &&
        PyDict_SetItemString(options.get(), "default",
                             PyTuple_GET_ITEM(defaults.get(), i - first_default)) < 0) {
      return Ref();
    }
    Ref annotation = dict_get(annotations, name);
    if (!annotation && PyErr_Occurred()) {
      return Ref();
    }
    if (annotation && PyDict_SetItemString(options.get(), "annotation", annotation.get()) < 0) {
      return Ref();
    }
    Ref positional = Ref::steal(PyTuple_Pack(2, name, kind.get()));
    if (!positional) {
      return Ref();
    }
    Ref parameter =
        Ref::steal(PyObject_Call(parameter_type.get(), positional.get(), options.get()));
    if (!parameter) {
      return Ref();
    }
    if (PyList_Append(parameters.get(), parameter.get()) < 0) {
      return Ref();
    }
  }
  Ref options = Ref::steal(PyDict_New());
  if (!options) {
    return Ref();
  }
  Ref return_key = Ref::steal(PyUnicode_FromString("return"));
  if (!return_key) {
    return Ref();
  }
  Ref returns = dict_get(annotations, return_key.get());
  if (!returns && PyErr_Occurred()) {
    return Ref();
  }
  if (returns && PyDict_SetItemString(options.get(), "return_annotation", returns.get()) < 0) {
    return Ref();
  }
  Ref positional = Ref::steal(PyTuple_Pack(1, parameters.get()));
  if (!positional) {
    return Ref();
  }
  return Ref::steal(PyObject_Call(signature_type.get(), positional.get(), options.get()));
}

// Made at each request, as inspect does for a function, so that it follows
// changes to the `__annotations__` dictionary.
PyObject* get_signature(PyObject* self, void*) noexcept {
  // Built from the operation's own objects, so only where they belong.
  if (!in_owner_interpreter()) [[unlikely]] {
    return refuse_other_interpreter();
  }
  return make_signature(self).release();
}

AUTH_COLD int cannot_delete(const char* message) noexcept {
  PyErr_SetString(PyExc_TypeError, message);
  return -1;
}

// A field of the operation and the value it is to hold.
struct FieldValue {
  PyObject* OperationObject::*field;
  PyObject* value;
};

// Sets fields together inside the operation's critical section, and with
// `settle_annotate` ends a pending __annotate__ too; the old values go after
// it, since their finalisers may run any code.
template <std::size_t N>
void set_fields(PyObject* self, const std::array<FieldValue, N>& values,
                bool settle_annotate) noexcept {
  OperationObject* op = as_operation(self);
  std::array<PyObject*, N> old{};
  AUTH_BEGIN_CRITICAL_SECTION(self);
  for (std::size_t i = 0; i < N; ++i) {
    old[i] = op->*values[i].field;
    op->*values[i].field = Py_XNewRef(values[i].value);
  }
  if (settle_annotate) {
    op->annotate_pending = false;
  }
  AUTH_END_CRITICAL_SECTION();
  for (PyObject* value : old) {
    Py_XDECREF(value);
  }
}

void set_field(PyObject* self, PyObject* OperationObject::*field, PyObject* value) noexcept {
  set_fields<1>(self, {{{field, value}}}, false);
}

PyObject* get_text_field(PyObject* self, PyObject* OperationObject::*field) noexcept {
  return operation_field(as_operation(self), field).release();
}

// __name__ and __qualname__: texts, as on a function, which cannot be deleted.
int set_text_field(PyObject* self, PyObject* OperationObject::*field, PyObject* value,
                   const char* message) noexcept {
  if (value == nullptr || !PyUnicode_Check(value)) {
    return cannot_delete(message);
  }
  set_field(self, field, value);
  return 0;
}

PyObject* get_name(PyObject* self, void*) noexcept {
  return get_text_field(self, &OperationObject::name);
}
int set_name(PyObject* self, PyObject* value, void*) noexcept {
  return set_text_field(self, &OperationObject::name, value,
                        "__name__ must be set to a string object");
}
PyObject* get_qualname(PyObject* self, void*) noexcept {
  return get_text_field(self, &OperationObject::qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
  return set_text_field(self, &OperationObject::qualname, value,
                        "__qualname__ must be set to a string object");
}

// __defaults__: a tuple, or None (deleting it or setting None leaves none),
// with the audit events of a function's.
PyObject* get_defaults(PyObject* self, void*) noexcept {
  Ref defaults = operation_field(as_operation(self), &OperationObject::defaults);
  return defaults ? defaults.release() : Py_NewRef(Py_None);
}
int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
  if (value == Py_None) {
    value = nullptr;
  }
  if (value != nullptr && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  const int audited = value != nullptr
                          ? PySys_Audit("object.__setattr__", "OsO", self, "__defaults__", value)
                          : PySys_Audit("object.__delattr__", "Os", self, "__defaults__");
  if (audited < 0) {
    return -1;
  }
  set_field(self, &OperationObject::defaults, value);
  return 0;
}

// From 3.14 on, the annotate function that evaluates the declared
// annotations, made at the first read of `__annotate__` (see annotate_of).
Ref annotate_of(const OperationDef& def, Borrowed qualname, Borrowed globals,
                Borrowed classdict) noexcept;

// The operation's __annotate__, made first if it is still to be made: a new
// reference (None for none), or null with an exception set. Inside the
// operation's critical section.
Ref current_annotate(OperationObject* op) noexcept {
  if (op->annotate_pending) {
    Ref made = annotate_of(*op->def, Borrowed(op->qualname), Borrowed(op->globals),
                           Borrowed(op->classdict));
    if (!made) {
      return Ref();
    }
    // A value set meanwhile, by code that the making ran, wins.
    if (op->annotate_pending) {
      op->annotate_pending = false;
      Py_XSETREF(op->annotate, made.release());
    }
  }
  return Ref::share(op->annotate != nullptr ? op->annotate : Py_None);
}

// What a callable __annotate__ answers for VALUE: a new reference to the
// dictionary, or null with an exception set. Called from 3.14 on only.
[[maybe_unused]] Ref evaluate_annotate(Borrowed annotate) noexcept {
  Ref value_format = Ref::steal(PyLong_FromLong(1));
  if (!value_format) {
    return Ref();
  }
  Ref made = call(annotate, value_format.get());
  if (!made) {
    return Ref();
  }
  if (!PyDict_Check(made.get())) {
    PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                 Py_TYPE(made.get())->tp_name);
    return Ref();
  }
  return made;
}

// The dictionary that __annotations__ is to hold when it holds none: from
// 3.14 on what a callable __annotate__ evaluates, else an empty one. A new
// reference, or null with an exception set. Inside the operation's critical
// section.
Ref new_annotations(OperationObject* op) noexcept {
  if constexpr (compat::deferred_annotations) {
    Ref annotate = current_annotate(op);
    if (!annotate) {
      return Ref();
    }
    if (PyCallable_Check(annotate.get())) {
      return evaluate_annotate(annotate);
    }
  }
  return Ref::steal(PyDict_New());
}

// __annotations__ as a function answers it: the dictionary, made when
// there is none, from 3.14 on by calling __annotate__ with VALUE when it is
// callable, else empty. A new reference, or null with an exception set.
Ref annotations_dict(PyObject* self) noexcept {
  OperationObject* op = as_operation(self);
  Ref answer;
  AUTH_BEGIN_CRITICAL_SECTION(self);
  if (op->annotations != nullptr) {
    answer = Ref::share(op->annotations);
  } else if (Ref made = new_annotations(op)) {
    // A dictionary set meanwhile, by code that the evaluation ran, wins.
    if (op->annotations == nullptr) {
      op->annotations = made.release();
    }
    answer = Ref::share(op->annotations);
  }
  AUTH_END_CRITICAL_SECTION();
  return answer;
}

PyObject* get_annotations(PyObject* self, void*) noexcept {
  return annotations_dict(self).release();
}

// Setting a dictionary (or None, or deleting, which leaves it to be made
// afresh) replaces the annotations; from 3.14 on it also drops __annotate__.
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
  if (value == Py_None) {
    value = nullptr;
  }
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  if constexpr (compat::deferred_annotations) {
    set_fields<2>(self,
                  {{{&OperationObject::annotations, value}, {&OperationObject::annotate, nullptr}}},
                  true);
  } else {
    set_field(self, &OperationObject::annotations, value);
  }
  return 0;
}

// __annotate__ from 3.14 on: None, as a member of the operation answers, once
// the collector has cleared the field.
PyObject* get_annotate(PyObject* self, void*) noexcept {
  Ref annotate;
  AUTH_BEGIN_CRITICAL_SECTION(self);
  annotate = current_annotate(as_operation(self));
  AUTH_END_CRITICAL_SECTION();
  return annotate.release();
}

// Set as a function's: None, which keeps the annotations, or a callable,
// which drops them; never deleted.
int set_annotate(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr) {
    return cannot_delete("__annotate__ cannot be deleted");
  }
  const bool none = value == Py_None;
  if (!none && !PyCallable_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
    return -1;
  }
  if (none) {
    set_fields<1>(self, {{{&OperationObject::annotate, value}}}, true);
  } else {
    set_fields<2>(self,
                  {{{&OperationObject::annotate, value}, {&OperationObject::annotations, nullptr}}},
                  true);
  }
  return 0;
}

// __doc__ and __module__ take any value, as on a function; deleting one
// leaves None. A function keeps them as plain members, which a free-threaded
// interpreter reads without a lock while another thread may be replacing
// (and freeing) the value; here they are read and set inside the
// operation's critical section, as its other fields are.
PyObject* get_any_field(PyObject* self, PyObject* OperationObject::*field) noexcept {
  Ref value = operation_field(as_operation(self), field);
  return value ? value.release() : Py_NewRef(Py_None);
}

PyObject* get_doc(PyObject* self, void*) noexcept {
  return get_any_field(self, &OperationObject::doc);
}

int set_doc(PyObject* self, PyObject* value, void*) noexcept {
  set_field(self, &OperationObject::doc, value);
  return 0;
}

PyObject* get_module(PyObject* self, void*) noexcept {
  return get_any_field(self, &OperationObject::module);
}

int set_module(PyObject* self, PyObject* value, void*) noexcept {
  set_field(self, &OperationObject::module, value);
  return 0;
}

PyGetSetDef operation_getset[] = {
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    // Last, since before 3.14 it has no name and so ends the table itself.
    {compat::deferred_annotations ? "__annotate__" : nullptr, get_annotate, set_annotate, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The interpreter's type record has dozens of fields; those not named here
// are meant to be zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject operation_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "authenticator.operation",
    .tp_basicsize = sizeof(OperationObject),
    .tp_dealloc = operation_dealloc,
    .tp_vectorcall_offset = offsetof(OperationObject, vectorcall),
    .tp_repr = operation_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "An operation of an authenticator class, called as a class method.",
    .tp_traverse = operation_traverse,
    .tp_clear = operation_clear,
    .tp_weaklistoffset = offsetof(OperationObject, weakrefs),
    .tp_getset = operation_getset,
    .tp_descr_get = operation_descr_get,
    .tp_dictoffset = offsetof(OperationObject, dict),
};
#pragma GCC diagnostic pop

// ("cls", then the names of the declared parameters), each interned.
Ref parameter_names(const OperationDef& def) noexcept {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(1 + def.parameters.size())));
  if (!tuple) {
    return Ref();
  }
  Py_ssize_t index = 0;
  PyObject* cls = PyUnicode_InternFromString("cls");
  if (cls == nullptr) {
    return Ref();
  }
  PyTuple_SET_ITEM(tuple.get(), index++, cls);
  for (const Parameter& parameter : def.parameters) {
    PyObject* name = PyUnicode_InternFromString(parameter.name);
    if (name == nullptr) {
      return Ref();
    }
    PyTuple_SET_ITEM(tuple.get(), index++, name);
  }
  return tuple;
}

// The value an annotation names, as the class body would evaluate it now.
Ref annotation_value(const Annotation& annotation, Borrowed globals) noexcept {
  if (annotation.kind == Annotation::Kind::builtin) {
    return Ref::share(reinterpret_cast<PyObject*>(annotation.builtin_type));
  }
  Ref name = Ref::steal(PyUnicode_InternFromString(annotation.global_name.data()));
  if (!name) {
    return Ref();
  }
  return lookup_global(globals, name.get());
}

int add_annotation(Borrowed annotations, const char* key, const Annotation& annotation,
                   Borrowed globals) noexcept {
  if (annotation.kind == Annotation::Kind::none) {
    return 0;
  }
  Ref value = annotation_value(annotation, globals);
  if (!value) {
    return -1;
  }
  return PyDict_SetItemString(annotations, key, value.get());
}

// __annotations__: the parameters' annotations in their order, then the
// answer's under "return".
Ref annotations_of(const OperationDef& def, Borrowed globals) noexcept {
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) {
    return Ref();
  }
  for (const Parameter& parameter : def.parameters) {
    if (add_annotation(annotations, parameter.name, parameter.annotation, globals) < 0) {
      return Ref();
    }
  }
  if (add_annotation(annotations, "return", def.returns, globals) < 0) {
    return Ref();
  }
  return annotations;
}

// The text of an annotation as it stands in the signature: the builtin
// type's name or the global's.
const char* annotation_text(const Annotation& annotation) noexcept {
  return annotation.kind == Annotation::Kind::builtin ? annotation.builtin_type->tp_name
                                                      : annotation.global_name.data();
}

// Whether the operation declares any annotation, which gives it an annotate
// function from 3.14 on.
bool has_annotations(const OperationDef& def) noexcept {
  for (const Parameter& parameter : def.parameters) {
    if (parameter.annotation.kind != Annotation::Kind::none) {
      return true;
    }
  }
  return def.returns.kind != Annotation::Kind::none;
}

// "name: Annotation" for the signature's source, or the name alone.
int add_parameter_source(Borrowed entries, const char* name,
                         const Annotation& annotation) noexcept {
  Ref entry = Ref::steal(annotation.kind == Annotation::Kind::none
                             ? PyUnicode_FromString(name)
                             : PyUnicode_FromFormat("%s: %s", name, annotation_text(annotation)));
  if (!entry) {
    return -1;
  }
  return PyList_Append(entries, entry.get());
}

// __annotate__ from 3.14 on: the very function the compiler makes for a
// method with these annotations in a class body, so that annotationlib's
// formats (VALUE, FORWARDREF, STRING) and everything built on them treat the
// operation as they treat a method written in Python. Like the compiler's, it
// evaluates each name when called in the class's namespace first (through
// the `__classdict__` cell, which the class fills when it is made), then in
// the module's namespace and the built-ins; it answers only VALUE and
// VALUE_WITH_FAKE_GLOBALS itself, and leaves the other formats to
// annotationlib, which runs its code with globals of its own. It is made at
// the first read of `__annotate__`, never at import: making it compiles the
// method's source, which a process may forbid (an audit hook that refuses
// `compile`), and which would cost the import more than the rest of it.
Ref annotate_of(const OperationDef& def, Borrowed qualname, Borrowed globals,
                Borrowed classdict) noexcept {
  if constexpr (!compat::deferred_annotations) {
    return Ref::share(Py_None);
  }
  if (globals == nullptr || classdict == nullptr) {
    // Cleared by the collector: nothing is left to evaluate in.
    return Ref::share(Py_None);
  }
  Ref entries = Ref::steal(PyList_New(0));
  if (!entries) {
    return Ref();
  }
  if (add_parameter_source(entries, "cls", no_annotation) < 0) {
    return Ref();
  }
  // Parameter names are identifiers, and annotations are identifiers too.
  for (const Parameter& parameter : def.parameters) {
    if (add_parameter_source(entries, parameter.name, parameter.annotation) < 0) {
      return Ref();
    }
  }
  Ref separator = Ref::steal(PyUnicode_FromString(", "));
  if (!separator) {
    return Ref();
  }
  Ref joined = Ref::steal(PyUnicode_Join(separator.get(), entries.get()));
  if (!joined) {
    return Ref();
  }
  Ref returns = Ref::steal(def.returns.kind == Annotation::Kind::none
                               ? PyUnicode_FromString("")
                               : PyUnicode_FromFormat(" -> %s", annotation_text(def.returns)));
  if (!returns) {
    return Ref();
  }
  Ref source = Ref::steal(
      PyUnicode_FromFormat("class C:\n    def f(%U)%U: pass\n", joined.get(), returns.get()));
  if (!source) {
    return Ref();
  }
  const char* text = PyUnicode_AsUTF8(source.get());
  if (text == nullptr) {
    return Ref();
  }
  Ref filename = Ref::steal(PyUnicode_FromFormat("<annotations of %U>", qualname.get()));
  if (!filename) {
    return Ref();
  }
  const char* filename_text = PyUnicode_AsUTF8(filename.get());
  if (filename_text == nullptr) {
    return Ref();
  }
  Ref code = Ref::steal(Py_CompileString(text, filename_text, Py_file_input));
  if (!code) {
    return Ref();
  }
  // The class is made in a scratch namespace; the annotate function is then
  // made again from its code with the module's namespace as its globals and
  // the operation's class namespace in its cell.
  Ref scratch = Ref::steal(PyDict_New());
  if (!scratch) {
    return Ref();
  }
  Ref done = Ref::steal(PyEval_EvalCode(code.get(), scratch.get(), scratch.get()));
  if (!done) {
    return Ref();
  }
  Ref scratch_class = Ref::steal(PyMapping_GetItemString(scratch.get(), "C"));
  if (!scratch_class) {
    return Ref();
  }
  Ref method = Ref::steal(PyObject_GetAttrString(scratch_class.get(), "f"));
  if (!method) {
    return Ref();
  }
  Ref compiled = Ref::steal(PyObject_GetAttrString(method.get(), "__annotate__"));
  if (!compiled) {
    return Ref();
  }
  if (!PyFunction_Check(compiled.get())) {
    PyErr_SetString(PyExc_SystemError, "the annotate function was not made");
    return Ref();
  }
  Ref annotate_qualname = Ref::steal(PyUnicode_FromFormat("%U.__annotate__", qualname.get()));
  if (!annotate_qualname) {
    return Ref();
  }
  Ref annotate = Ref::steal(PyFunction_NewWithQualName(PyFunction_GetCode(compiled.get()), globals,
                                                       annotate_qualname.get()));
  if (!annotate) {
    return Ref();
  }
  Ref closure = Ref::steal(PyTuple_Pack(1, classdict.get()));
  if (!closure || PyFunction_SetClosure(annotate.get(), closure.get()) < 0) {
    return Ref();
  }
  return annotate;
}

// __defaults__: the defaults of the trailing parameters, or an empty Ref
// without an exception when no parameter has one.
Ref defaults_of(const OperationDef& def) noexcept {
  Py_ssize_t count = 0;
  for (const Parameter& parameter : def.parameters) {
    count += parameter.default_value == Default::none ? 1 : 0;
  }
  if (count == 0) {
    return Ref();
  }
  Ref defaults = Ref::steal(PyTuple_New(count));
  if (!defaults) {
    return Ref();
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyTuple_SET_ITEM(defaults.get(), i, Py_NewRef(Py_None));
  }
  return defaults;
}

// The operation's callable for the class called `class_name`, wrapped in
// `classmethod`. `name` is the operation's interned name; `defaults` (a tuple,
// or null for none) are the values of the trailing parameters; `annotations`
// is the dictionary `__annotations__` answers; `classdict` (null before 3.14)
// is the cell that will hold the class's namespace.
Ref make_classmethod(const OperationDef& def, Borrowed name, Borrowed class_name, Borrowed globals,
                     Borrowed defaults, Borrowed annotations, Borrowed classdict) noexcept {
  const auto parameter_count = static_cast<Py_ssize_t>(1 + def.parameters.size());
  Ref module = lookup_global(globals, names.__name__);
  if (!module) {
    return Ref();
  }
  Ref parameters = parameter_names(def);
  if (!parameters) {
    return Ref();
  }
  Ref qualname = Ref::steal(PyUnicode_FromFormat("%U.%U", class_name.get(), name.get()));
  if (!qualname) {
    return Ref();
  }
  Ref doc = Ref::steal(PyUnicode_FromString(def.doc));
  if (!doc) {
    return Ref();
  }
  OperationObject* op = PyObject_GC_New(OperationObject, &operation_type);
  if (op == nullptr) {
    return Ref();
  }
  op->vectorcall = operation_vectorcall_for(def.body);
  op->body = def.body;
  op->parameter_count = parameter_count;
  op->parameters = parameters.release();
  op->name = Py_NewRef(name);
  op->qualname = qualname.release();
  op->doc = doc.release();
  op->module = module.release();
  op->defaults = Py_XNewRef(defaults);
  op->annotations = Py_NewRef(annotations);
  // From 3.14 on an operation with annotations has an annotate function,
  // made when it is first asked for; one without has None.
  const bool annotated = compat::deferred_annotations && has_annotations(def);
  op->annotate = compat::deferred_annotations && !annotated ? Py_NewRef(Py_None) : nullptr;
  op->annotate_pending = annotated;
  op->classdict = Py_XNewRef(classdict.get());
  op->def = &def;
  op->globals = Py_NewRef(globals);
  op->dict = nullptr;
  op->weakrefs = nullptr;
  Ref callable = Ref::steal(reinterpret_cast<PyObject*>(op));
  PyObject_GC_Track(callable.get());
  // Called as `classmethod(callable)` is in Python, so that the wrapper takes
  // the callable's `__name__`, `__doc__` and the other attributes that the
  // builtin copies (PyClassMethod_New copies none).
  return call(Borrowed(reinterpret_cast<PyObject*>(&PyClassMethod_Type)), callable.get());
}

int store_operation(Borrowed ns, const OperationDef& def, Borrowed class_name, Borrowed globals,
                    Borrowed classdict) noexcept {
  Ref annotations = annotations_of(def, globals);
  if (!annotations) {
    return -1;
  }
  Ref defaults = defaults_of(def);
  if (!defaults && PyErr_Occurred()) {
    return -1;
  }
  Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
  if (!name) {
    return -1;
  }
  Ref method = make_classmethod(def, name, class_name, globals, defaults, annotations, classdict);
  if (!method) {
    return -1;
  }
  return PyObject_SetItem(ns, name.get(), method.get());
}

}  // namespace

int init_operation_type() noexcept {
  return PyType_Ready(&operation_type);
}

int store_operations(Borrowed ns, std::initializer_list<const OperationDef*> defs,
                     Borrowed class_name, Borrowed globals) noexcept {
  // From 3.14 on, the cell through which the annotate functions see the
  // class's namespace, as the compiler gives a class body one: under
  // `__classdictcell__` in the namespace, type() puts the class's own
  // dictionary in it and takes the entry out again.
  Ref classdict;
  if constexpr (compat::deferred_annotations) {
    Ref key = Ref::steal(PyUnicode_InternFromString("__classdictcell__"));
    if (!key) {
      return -1;
    }
    classdict = Ref::steal(PyCell_New(nullptr));
    if (!classdict) {
      return -1;
    }
    if (PyObject_SetItem(ns, key.get(), classdict.get()) < 0) {
      return -1;
    }
  }
  for (const OperationDef* def : defs) {
    if (store_operation(ns, *def, class_name, globals, classdict) < 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace auth
