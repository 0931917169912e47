// The class LocalAuthenticator: its settings and its four token operations.
#include "classes/classes.h"
#include "runtime/class_builder.h"
#include "runtime/names.h"
#include "operations/callback_token.h"
#include "operations/reset_token.h"

namespace auth {

namespace {

int store_setting(Borrowed ns, PyObject* name, Ref value) noexcept {
  if (!value) {
    return -1;
  }
  return store_entry(ns, name, value);
}

int fill(Borrowed ns, Borrowed globals, Borrowed class_name) noexcept {
  if (store_setting(ns, names.key, Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0))) < 0) {
    return -1;
  }
  if (store_setting(ns, names.PASSWORD_TOKEN_LIFETIME, Ref::steal(PyLong_FromLong(3600))) < 0) {
    return -1;
  }
  if (store_setting(ns, names.CALLBACK_TOKEN_LIFETIME, Ref::steal(PyLong_FromLong(15))) < 0) {
    return -1;
  }
  if (store_setting(ns, names.CALLBACK_TOKEN_NAME,
                    Ref::steal(PyUnicode_FromString("kov_callback_token"))) < 0) {
    return -1;
  }
  return store_operations(ns,
                          {&authenticate_spec, &parse_callback_spec, &get_password_reset_token_spec,
                           &parse_password_reset_token_spec},
                          class_name, globals);
}

}  // namespace

Ref create_local_authenticator(Borrowed globals, Borrowed base) noexcept {
  Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
  if (!bases) {
    return Ref();
  }
  return create_class(globals, "LocalAuthenticator", bases,
                      "Local Authenticator, could be used for a simple user / password check\n"
                      "    ",
                      fill);
}

}  // namespace auth
