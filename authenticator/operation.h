// The callable behind every operation of the two classes.
//
// It behaves like a Python function: it has the function attributes
// (`__name__`, `__qualname__`, `__doc__`, `__module__`, `__defaults__`,
// `__kwdefaults__`, `__annotations__`, `__signature__`), binds its arguments
// with the interpreter's rules and messages for positional-or-keyword
// parameters, takes weak references and further attributes in its own
// `__dict__`, and is stored in its class wrapped in the builtin `classmethod`.
#pragma once

#include <initializer_list>
#include <span>
#include <utility>

#include "py_ref.h"

namespace auth {

// The most parameters any operation has, `cls` included.
inline constexpr Py_ssize_t kMaxParameters = 4;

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

struct OperationDef {
  const char* name;
  const char* doc;
  std::span<const char* const> parameters;  // `cls` first
  OperationBody body;
};

// Makes the operation's callable for the class called `class_name`, in the
// module whose namespace is `globals`, and wraps it in `classmethod`.
// `defaults` (a tuple, or null for none) are the values of the trailing
// parameters; `annotations` is the dictionary `__annotations__` answers.
[[nodiscard]] Ref make_classmethod(const OperationDef& def, Borrowed class_name, Borrowed globals,
                                   Borrowed defaults, Borrowed annotations) noexcept;

// Makes the operation as above and stores it in the class namespace `ns`
// under its name; answers 0, or -1 with an exception set.
[[nodiscard]] int store_operation(Borrowed ns, const OperationDef& def, Borrowed class_name,
                                  Borrowed globals, Borrowed defaults,
                                  Borrowed annotations) noexcept;

// The built-in types that annotations name.
[[nodiscard]] inline Borrowed dict_type() noexcept {
  return Borrowed(reinterpret_cast<PyObject*>(&PyDict_Type));
}
[[nodiscard]] inline Borrowed str_type() noexcept {
  return Borrowed(reinterpret_cast<PyObject*>(&PyUnicode_Type));
}

// A new annotations dictionary with these entries, in this order.
[[nodiscard]] Ref make_annotations(
    std::initializer_list<std::pair<const char*, Borrowed>> entries) noexcept;

// Makes the operation type ready; called once by the module's initialisation.
[[nodiscard]] int init_operation_type() noexcept;

}  // namespace auth
