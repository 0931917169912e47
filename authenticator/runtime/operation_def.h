// The definition of an operation, as CPython's PyMethodDef defines a built-in
// method: its name, its documentation text and its body, whose signature
// declares the parameters.
//
// An operation behaves like a Python function (runtime/operation_type.h). Its
// body is a C++ function that takes the module's namespace and then one
// `Param` for each parameter, `cls` first:
//
//   Refusable refresh(Borrowed globals, Param<"cls"> cls, Param<"user_id"> user_id,
//                     Param<"token_info", dict> token_info,
//                     Param<"user_object", module_global("User"), Default::none> user_object)
//
// is the C++ for `def refresh(cls, user_id, token_info: dict, user_object: User
// = None)`. The names, annotations and defaults that the operation shows and
// binds by are read from that signature when the module is compiled, so a body
// reads each argument by its name and cannot be out of step with what the
// operation declares.
//
// A body answers a Ref, or a Refusable when it may refuse (runtime/ref.h), as
// refresh does for a user the store does not know; the definition of the
// latter names the operation's empty answer, which a refusal becomes.
#pragma once

#include "runtime/ref.h"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace auth {

// The most parameters an operation may have, `cls` included: the size of the
// buffer in which a call's arguments are bound.
inline constexpr Py_ssize_t kMaxParameters = 8;

// A text known when the module is compiled, usable as a template argument.
template <size_t Size>
struct FixedText {
  char text[Size] = {};
  consteval FixedText(
      const char (&literal)[Size]) noexcept {  // NOLINT(google-explicit-constructor)
    for (size_t i = 0; i < Size; ++i) {
      text[i] = literal[i];
    }
  }
  [[nodiscard]] constexpr const char* c_str() const noexcept { return text; }
  [[nodiscard]] constexpr std::string_view view() const noexcept { return {text, Size - 1}; }
};

// The value of one annotation, found when the class is made: a built-in type,
// or whatever a name of the module's namespace is bound to then.
struct Annotation {
  enum class Kind { none, builtin, module_global };
  Kind kind = Kind::none;
  PyTypeObject* builtin_type = nullptr;
  std::array<char, 32> global_name = {};
};

inline constexpr Annotation no_annotation{};
inline constexpr Annotation dict{.kind = Annotation::Kind::builtin, .builtin_type = &PyDict_Type};
inline constexpr Annotation str{.kind = Annotation::Kind::builtin, .builtin_type = &PyUnicode_Type};

template <size_t Size>
consteval Annotation module_global(const char (&name)[Size]) noexcept {
  static_assert(Size <= 32, "a global annotation's name has at most 31 characters");
  Annotation annotation{.kind = Annotation::Kind::module_global};
  for (size_t i = 0; i < Size; ++i) {
    annotation.global_name[i] = name[i];
  }
  return annotation;
}

// The default of a parameter; every parameter with one follows those without.
enum class Default { required, none };

// One parameter as the operation shows it: its name, annotation and default.
struct Parameter {
  const char* name;
  Annotation annotation;
  Default default_value;
};

// An argument of a call once it is bound to its parameter, borrowed from the
// caller for the length of the call. The parameter's declaration is part of
// the type.
template <FixedText Name, Annotation Annotated = no_annotation, Default Given = Default::required>
class Param : public Borrowed {
 public:
  explicit Param(PyObject* value) noexcept : Borrowed(value) {}
  static constexpr Parameter declaration{Name.c_str(), Annotated, Given};
};

// What runs an operation's body on the arguments of a call, bound in
// parameter order: a new reference, or an empty Ref with an exception set.
using OperationBody = Ref (*)(Borrowed globals, PyObject* const* bound) noexcept;

struct OperationDef {
  const char* name;
  const char* doc;
  // The parameters after `cls`, in order, as the body declares them.
  std::span<const Parameter> parameters;
  Annotation returns;
  // Null for an operation that answers None whatever it is given, as a hook
  // that subclasses override does; the call then answers at once.
  OperationBody body;
};

namespace operation_detail {

template <class... Params>
inline constexpr Parameter declared[] = {Params::declaration...};

template <auto body>
struct Signature;

template <class Result, class Cls, class... Params,
          Result (*body)(Borrowed, Cls, Params...) noexcept>
struct Signature<body> {
  static_assert(std::string_view(Cls::declaration.name) == "cls",
                "an operation's body takes `cls` first");
  static_assert(1 + sizeof...(Params) <= kMaxParameters, "too many parameters");

  // Each parameter with a default follows those without.
  static consteval bool defaults_trail() noexcept {
    bool seen_default = false;
    for (const Parameter& parameter :
         std::array<Parameter, sizeof...(Params)>{Params::declaration...}) {
      if (parameter.default_value != Default::required) {
        seen_default = true;
      } else if (seen_default) {
        return false;
      }
    }
    return true;
  }
  static_assert(defaults_trail(), "a parameter without a default follows one with a default");

  static constexpr std::span<const Parameter> parameters() noexcept {
    if constexpr (sizeof...(Params) == 0) {
      return {};
    } else {
      return declared<Params...>;
    }
  }

  // The body's answer; for a body that may refuse, a refusal becomes the
  // operation's empty answer, made by `refusal`.
  // `refusal` is nullptr (of type nullptr_t) for a body that never refuses,
  // else a function `Ref() noexcept`; told apart by type, since some
  // compilers do not treat a function's address as a constant under the
  // sanitizers.
  template <auto refusal = nullptr>
  static Ref run(Borrowed globals, PyObject* const* bound) noexcept {
    constexpr bool names_refusal = !std::is_same_v<decltype(refusal), std::nullptr_t>;
    Result answer = [&]<size_t... Index>(std::index_sequence<Index...>) {
      return body(globals, Cls(bound[0]), Params(bound[1 + Index])...);
    }
    (std::index_sequence_for<Params...>{});
    if constexpr (std::is_same_v<Result, Refusable>) {
      static_assert(names_refusal, "a body that may refuse names the operation's empty answer");
      if (answer.is_refused()) {
        return refusal();
      }
      return std::move(answer).take();
    } else {
      static_assert(std::is_same_v<Result, Ref> && !names_refusal,
                    "a body answers a Ref, or a Refusable when it may refuse");
      return answer;
    }
  }
};

}  // namespace operation_detail

// The definition of the operation whose body is `body`, and for a body that
// may refuse, what a refusal answers instead (a new object each time, or a
// shared immutable one):
//   inline constexpr OperationDef refresh_def =
//       operation<refresh, two_empty_dicts>("refresh", "doc...");
template <auto body, auto refusal = nullptr>
requires std::is_same_v<decltype(refusal), std::nullptr_t> ||
    std::is_same_v<decltype(refusal), Ref (*)() noexcept>
consteval OperationDef operation(const char* name, const char* doc,
                                 Annotation returns = no_annotation) noexcept {
  using Signature = operation_detail::Signature<body>;
  return {.name = name,
          .doc = doc,
          .parameters = Signature::parameters(),
          .returns = returns,
          .body = Signature::template run<refusal>};
}

// The definition of a hook: an operation with these parameters that answers
// None whatever it is given.
template <auto signature>
consteval OperationDef hook(const char* name, const char* doc) noexcept {
  OperationDef def = operation<signature>(name, doc);
  def.body = nullptr;
  return def;
}

// Makes each operation for the class called `class_name`, in the module whose
// namespace is `globals`, and stores it in the class namespace `ns` under its
// name, in this order, as a class body does: the values of its annotations
// are looked up first, then the callable is made and wrapped by calling
// `classmethod`, then the wrapper is stored. 0, or -1 with an exception set.
[[nodiscard]] int store_operations(Borrowed ns, std::initializer_list<const OperationDef*> defs,
                                   Borrowed class_name, Borrowed globals) noexcept;

// Makes the operation type ready; called once by the module's initialisation.
[[nodiscard]] int init_operation_type() noexcept;

}  // namespace auth
