// The class LocalAuthenticator: its settings and its four token operations.
#include "authenticator_classes.h"
#include "class_builder.h"
#include "docstrings.h"
#include "names.h"
#include "operation.h"
#include "operations.h"

namespace auth {

namespace {

constexpr const char* authenticate_parameters[] = {"cls", "payload", "token_info"};
constexpr const char* payload_parameters[] = {"cls", "payload"};
constexpr const char* user_id_parameters[] = {"cls", "user_id"};

constexpr OperationDef authenticate_def{"authenticate", docs::authenticate, authenticate_parameters,
                                        authenticate};
constexpr OperationDef parse_callback_def{"parse_callback", docs::parse_callback,
                                          payload_parameters, parse_callback};
constexpr OperationDef get_reset_token_def{"get_password_reset_token",
                                           docs::get_password_reset_token, user_id_parameters,
                                           get_password_reset_token};
constexpr OperationDef parse_reset_token_def{"parse_password_reset_token",
                                             docs::parse_password_reset_token, payload_parameters,
                                             parse_password_reset_token};

int store_setting(Borrowed ns, PyObject* name, Ref value) noexcept {
  if (!value) {
    return -1;
  }
  return store_entry(ns, name, value);
}

int store(Borrowed ns, Borrowed globals, Borrowed class_name, const OperationDef& def,
          Ref annotations) noexcept {
  if (!annotations) {
    return -1;
  }
  return store_operation(ns, def, class_name, globals, nullptr, annotations);
}

int fill(Borrowed ns, Borrowed globals, Borrowed class_name) noexcept {
  if (store_setting(ns, names.key, Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0))) < 0 ||
      store_setting(ns, names.PASSWORD_TOKEN_LIFETIME, Ref::steal(PyLong_FromLong(3600))) < 0 ||
      store_setting(ns, names.CALLBACK_TOKEN_LIFETIME, Ref::steal(PyLong_FromLong(15))) < 0 ||
      store_setting(ns, names.CALLBACK_TOKEN_NAME,
                    Ref::steal(PyUnicode_FromString("kov_callback_token"))) < 0) {
    return -1;
  }
  if (store(ns, globals, class_name, authenticate_def,
            make_annotations(
                {{"payload", dict_type()}, {"token_info", dict_type()}, {"return", str_type()}})) <
          0 ||
      store(ns, globals, class_name, parse_callback_def,
            make_annotations({{"payload", dict_type()}})) < 0 ||
      store(ns, globals, class_name, get_reset_token_def,
            make_annotations({{"user_id", str_type()}})) < 0) {
    return -1;
  }
  return store(ns, globals, class_name, parse_reset_token_def,
               make_annotations({{"payload", dict_type()}}));
}

}  // namespace

Ref create_local_authenticator(Borrowed globals, Borrowed base) noexcept {
  Ref bases = Ref::steal(PyTuple_Pack(1, base));
  return bases ? create_class(globals, "LocalAuthenticator", bases, docs::local_authenticator, fill)
               : Ref();
}

}  // namespace auth
