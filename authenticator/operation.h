// The callable behind every operation of the two classes.
//
// It behaves like a Python function: it has the function attributes
// (`__name__`, `__qualname__`, `__doc__`, `__module__`, `__defaults__`,
// `__kwdefaults__`, `__annotations__`, `__signature__`), binds its arguments
// with the interpreter's rules and messages for positional-or-keyword
// parameters, takes weak references and further attributes in its own
// `__dict__`, and is stored in its class wrapped in the builtin `classmethod`.
#pragma once

#include "py_ref.h"

#include <initializer_list>

namespace auth {

// The most parameters an operation may have, `cls` included: the size of the
// buffer in which a call's arguments are bound. An operation with more is
// refused when its class is made.
inline constexpr Py_ssize_t kMaxParameters = 8;

// The arguments of a call once they are bound: one value for each parameter,
// `cls` first, each borrowed from the caller for the length of the call.
class Arguments {
 public:
  explicit Arguments(PyObject* const* values) noexcept : values_(values) {}
  [[nodiscard]] Borrowed operator[](size_t index) const noexcept {
    return Borrowed(values_[index]);
  }

 private:
  PyObject* const* values_;
};

// What an operation does once its arguments are bound. It answers a new
// reference, or an empty Ref with an exception set.
using OperationBody = Ref (*)(Borrowed globals, Arguments arguments) noexcept;

// The value of one annotation, found when the class is made: a built-in type,
// or whatever a name of the module's namespace is bound to then.
struct Annotation {
  enum class Kind { none, builtin, module_global };
  Kind kind = Kind::none;
  PyTypeObject* builtin_type = nullptr;
  const char* global_name = nullptr;

  static const Annotation builtin_dict;
  static const Annotation builtin_str;
  [[nodiscard]] static constexpr Annotation module_global(const char* name) noexcept {
    return {.kind = Kind::module_global, .global_name = name};
  }
};
inline constexpr Annotation Annotation::builtin_dict{.kind = Kind::builtin,
                                                     .builtin_type = &PyDict_Type};
inline constexpr Annotation Annotation::builtin_str{.kind = Kind::builtin,
                                                    .builtin_type = &PyUnicode_Type};

// The default of a parameter; every parameter with one follows those without.
enum class Default { required, none };

struct Parameter {
  const char* name;
  Annotation annotation = {};
  Default default_value = Default::required;
};

// Everything about one operation, in one declaration beside its body: its
// name, its documentation text, its parameters after `cls` (with their
// annotations and defaults, in order), the annotation of its answer, and the
// body.
struct OperationSpec {
  const char* name;
  const char* doc;
  std::initializer_list<Parameter> parameters;
  Annotation returns = {};
  OperationBody body;
};

// Makes the operation for the class called `class_name`, in the module whose
// namespace is `globals`, and stores it in the class namespace `ns` under its
// name, as a class body does: the values of its annotations are looked up
// first, then the callable is made and wrapped by calling `classmethod`, then
// the wrapper is stored. Answers 0, or -1 with an exception set.
[[nodiscard]] int store_operation(Borrowed ns, const OperationSpec& spec, Borrowed class_name,
                                  Borrowed globals) noexcept;

// The operations of a class, stored in this order.
[[nodiscard]] int store_operations(Borrowed ns, std::initializer_list<const OperationSpec*> specs,
                                   Borrowed class_name, Borrowed globals) noexcept;

// Makes the operation type ready; called once by the module's initialisation.
[[nodiscard]] int init_operation_type() noexcept;

}  // namespace auth
