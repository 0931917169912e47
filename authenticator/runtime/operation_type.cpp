// The operation type: its attributes, its garbage-collector support and the
// construction of operations.
#include "runtime/operation_type.h"
#include "runtime/calls.h"
#include "runtime/internals.h"
#include "runtime/interpreter_owner.h"
#include "runtime/names.h"
#include "runtime/namespace_lookup.h"

#include <cstddef>

#include <structmember.h>

namespace auth {

namespace {

OperationObject* as_operation(PyObject* self) noexcept {
  return reinterpret_cast<OperationObject*>(self);
}

// The fields not visited cannot be part of a cycle: `parameters` is a tuple
// of interned texts, and `name`, `qualname` and `doc` are texts, none of which
// refers to any other object. The others may: `defaults`, `annotations`,
// `annotate`, `globals` and `dict` can reach the class that holds the operation, and
// `module` is whatever the namespace's `__name__` was.
int operation_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  OperationObject* op = as_operation(self);
  Py_VISIT(op->defaults);
  Py_VISIT(op->annotations);
  Py_VISIT(op->annotate);
  Py_VISIT(op->globals);
  Py_VISIT(op->module);
  Py_VISIT(op->dict);
  return 0;
}

int operation_clear(PyObject* self) noexcept {
  OperationObject* op = as_operation(self);
  Py_CLEAR(op->defaults);
  Py_CLEAR(op->annotations);
  Py_CLEAR(op->annotate);
  Py_CLEAR(op->globals);
  Py_CLEAR(op->module);
  Py_CLEAR(op->dict);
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
  Py_CLEAR(op->doc);
  PyObject_GC_Del(self);
}

PyObject* operation_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>", as_operation(self)->qualname, self);
}

PyObject* get_kwdefaults(PyObject*, void*) noexcept {
  Py_RETURN_NONE;
}

// inspect.Signature of the operation, with its parameters, defaults and
// annotations, so that inspect.signature() and help() show the real call.
Ref make_signature(const OperationObject* op) noexcept {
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
  const Py_ssize_t default_count = op->defaults == nullptr ? 0 : PyTuple_GET_SIZE(op->defaults);
  const Py_ssize_t first_default = op->parameter_count - default_count;
  for (Py_ssize_t i = 0; i < op->parameter_count; ++i) {
    const Borrowed name{PyTuple_GET_ITEM(op->parameters, i)};
    Ref options = Ref::steal(PyDict_New());
    if (!options) {
      return Ref();
    }
    if (i >= first_default &&
        PyDict_SetItemString(options.get(), "default",
                             PyTuple_GET_ITEM(op->defaults, i - first_default)) < 0) {
      return Ref();
    }
    const Borrowed annotation{PyDict_GetItemWithError(op->annotations, name)};
    if (annotation == nullptr && PyErr_Occurred()) {
      return Ref();
    }
    if (annotation != nullptr &&
        PyDict_SetItemString(options.get(), "annotation", annotation) < 0) {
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
  const Borrowed returns{PyDict_GetItemString(op->annotations, "return")};
  if (returns != nullptr && PyDict_SetItemString(options.get(), "return_annotation", returns) < 0) {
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
  return make_signature(as_operation(self)).release();
}

// None, as a member of the operation answers, once the collector has cleared
// the field.
PyObject* get_annotate(PyObject* self, void*) noexcept {
  PyObject* annotate = as_operation(self)->annotate;
  return Py_NewRef(annotate != nullptr ? annotate : Py_None);
}

PyMemberDef operation_members[] = {
    {"__name__", T_OBJECT, offsetof(OperationObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(OperationObject, qualname), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(OperationObject, doc), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(OperationObject, module), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(OperationObject, defaults), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(OperationObject, annotations), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef operation_getset[] = {
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    // Attributes that callers set, as on a function; those above stay fixed.
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    // Last, since before 3.14 it has no name and so ends the table itself.
    {compat::deferred_annotations ? "__annotate__" : nullptr, get_annotate, nullptr, nullptr,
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
    .tp_members = operation_members,
    .tp_getset = operation_getset,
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

int add_annotate_entry(Borrowed entries, const char* key, const Annotation& annotation) noexcept {
  if (annotation.kind == Annotation::Kind::none) {
    return 0;
  }
  // Parameter names are identifiers, so they need no escaping in a literal.
  Ref entry = Ref::steal(PyUnicode_FromFormat("'%s': %s", key, annotation_text(annotation)));
  if (!entry) {
    return -1;
  }
  return PyList_Append(entries, entry.get());
}

// __annotate__ from 3.14 on: the function the compiler makes for a function
// with these annotations, so that annotationlib's formats (VALUE, FORWARDREF,
// STRING) and everything built on them treat the operation as they treat a
// function written in Python. Like the compiler's, it evaluates the names in
// the module's namespace when called, answers only VALUE and
// VALUE_WITH_FAKE_GLOBALS itself, and leaves the other formats to
// annotationlib, which runs its code with globals of its own. None where the
// operation has no annotations; an empty Ref without an exception before 3.14.
Ref annotate_of(const OperationDef& def, Borrowed qualname, Borrowed globals) noexcept {
  if constexpr (!compat::deferred_annotations) {
    return Ref();
  }
  Ref entries = Ref::steal(PyList_New(0));
  if (!entries) {
    return Ref();
  }
  for (const Parameter& parameter : def.parameters) {
    if (add_annotate_entry(entries, parameter.name, parameter.annotation) < 0) {
      return Ref();
    }
  }
  if (add_annotate_entry(entries, "return", def.returns) < 0) {
    return Ref();
  }
  if (PyList_GET_SIZE(entries.get()) == 0) {
    return Ref::share(Py_None);
  }
  Ref separator = Ref::steal(PyUnicode_FromString(", "));
  if (!separator) {
    return Ref();
  }
  Ref joined = Ref::steal(PyUnicode_Join(separator.get(), entries.get()));
  if (!joined) {
    return Ref();
  }
  Ref source =
      Ref::steal(PyUnicode_FromFormat("def __annotate__(format, /):\n"
                                      "    if format > 2:\n"
                                      "        raise NotImplementedError\n"
                                      "    return {%U}\n",
                                      joined.get()));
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
  // The definition runs in a scratch namespace; the function is then made
  // again from its code with the module's namespace as its globals, which
  // running it there would have given a `__builtins__` entry.
  Ref scratch = Ref::steal(PyDict_New());
  if (!scratch) {
    return Ref();
  }
  Ref done = Ref::steal(PyEval_EvalCode(code.get(), scratch.get(), scratch.get()));
  if (!done) {
    return Ref();
  }
  const Borrowed defined{PyDict_GetItemString(scratch.get(), "__annotate__")};
  if (defined == nullptr) {
    PyErr_SetString(PyExc_SystemError, "the annotate function was not defined");
    return Ref();
  }
  Ref annotate_qualname = Ref::steal(PyUnicode_FromFormat("%U.__annotate__", qualname.get()));
  if (!annotate_qualname) {
    return Ref();
  }
  return Ref::steal(
      PyFunction_NewWithQualName(PyFunction_GetCode(defined), globals, annotate_qualname.get()));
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
// is the dictionary `__annotations__` answers.
Ref make_classmethod(const OperationDef& def, Borrowed name, Borrowed class_name, Borrowed globals,
                     Borrowed defaults, Borrowed annotations) noexcept {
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
  Ref annotate = annotate_of(def, qualname, globals);
  if (!annotate && PyErr_Occurred()) {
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
  op->annotate = annotate.release();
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

int store_operation(Borrowed ns, const OperationDef& def, Borrowed class_name,
                    Borrowed globals) noexcept {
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
  Ref method = make_classmethod(def, name, class_name, globals, defaults, annotations);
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
  for (const OperationDef* def : defs) {
    if (store_operation(ns, *def, class_name, globals) < 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace auth
