// The class LocalAuthenticator: its settings, then its four token operations.
#include "classes/classes.h"
#include "operations/callback_token.h"
#include "operations/reset_token.h"
#include "runtime/calls.h"
#include "runtime/class_builder.h"
#include "runtime/names.h"

namespace auth {

namespace {

int fill(Borrowed ns, Borrowed globals, Borrowed class_name) noexcept {
  if (set_item(ns, names.key, empty_text()) < 0 ||
      set_item(ns, names.PASSWORD_TOKEN_LIFETIME, Ref::steal(PyLong_FromLong(3600))) < 0 ||
      set_item(ns, names.CALLBACK_TOKEN_LIFETIME, Ref::steal(PyLong_FromLong(15))) < 0 ||
      set_item(ns, names.CALLBACK_TOKEN_NAME,
               Ref::steal(PyUnicode_FromString("kov_callback_token"))) < 0) {
    return -1;
  }
  return store_operations(
      ns,
      {&operations::authenticate_def, &operations::parse_callback_def,
       &operations::get_password_reset_token_def, &operations::parse_password_reset_token_def},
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
