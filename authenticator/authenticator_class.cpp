// The class Authenticator.
#include "authenticator_classes.h"
#include "class_builder.h"
#include "docstrings.h"
#include "names.h"
#include "namespace_lookup.h"
#include "operation.h"
#include "operations.h"

namespace auth {

namespace {

constexpr const char* refresh_parameters[] = {"cls", "user_id", "token_info", "user_object"};
constexpr const char* authenticate_parameters[] = {"cls", "payload", "token_info"};
constexpr const char* parse_callback_parameters[] = {"cls", "payload"};

constexpr OperationDef refresh_def{"refresh", docs::refresh, refresh_parameters, refresh};
constexpr OperationDef authenticate_def{"authenticate", docs::authenticate_hook,
                                        authenticate_parameters, answer_none};
constexpr OperationDef parse_callback_def{"parse_callback", docs::parse_callback_hook,
                                          parse_callback_parameters, answer_none};

int fill(Borrowed ns, Borrowed globals, Borrowed class_name) noexcept {
  // user_engine: User = object
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations || store_entry(ns, names.__annotations__, annotations) < 0 ||
      store_entry(ns, names.user_engine,
                  Borrowed(reinterpret_cast<PyObject*>(&PyBaseObject_Type))) < 0) {
    return -1;
  }
  Ref user_class = lookup_global(globals, names.User);
  if (!user_class || PyDict_SetItem(annotations.get(), names.user_engine, user_class.get()) < 0) {
    return -1;
  }

  Ref refresh_annotations =
      make_annotations({{"token_info", dict_type()}, {"user_object", user_class}});
  if (!refresh_annotations) {
    return -1;
  }
  Ref refresh_defaults = Ref::steal(PyTuple_Pack(1, Py_None));
  if (!refresh_defaults || store_operation(ns, refresh_def, class_name, globals, refresh_defaults,
                                           refresh_annotations) < 0) {
    return -1;
  }
  Ref authenticate_annotations =
      make_annotations({{"payload", dict_type()}, {"token_info", dict_type()}});
  if (!authenticate_annotations || store_operation(ns, authenticate_def, class_name, globals,
                                                   nullptr, authenticate_annotations) < 0) {
    return -1;
  }
  Ref parse_callback_annotations = make_annotations({});
  return parse_callback_annotations ? store_operation(ns, parse_callback_def, class_name, globals,
                                                      nullptr, parse_callback_annotations)
                                    : -1;
}

}  // namespace

Ref create_authenticator(Borrowed globals) noexcept {
  Ref no_bases = Ref::steal(PyTuple_New(0));
  return no_bases ? create_class(globals, "Authenticator", no_bases, docs::authenticator, fill)
                  : Ref();
}

}  // namespace auth
