#include "user_store.h"

#include "../authenticator/calls.h"
#include "../authenticator/names.h"

namespace auth {

Ref import_user_class(Importer& importer) noexcept {
  return importer.import("kov_meta_auth.user", "User");
}

Ref load_user(Borrowed cls, Borrowed name) noexcept {
  Ref engine = getattr(cls, names.user_engine);
  if (!engine) {
    return Ref();
  }
  return call_method_with_keywords(engine.get(), names.load, names.kw_name, name);
}

int password_matches(Borrowed cls, Borrowed password, Borrowed record) noexcept {
  Ref engine = getattr(cls, names.user_engine);
  Ref validate = engine ? getattr(engine.get(), names.validate_htpasswd) : Ref();
  Ref stored_hash = validate ? stored_password_hash(record) : Ref();
  Ref verdict = stored_hash ? call(validate.get(), password, stored_hash.get()) : Ref();
  return verdict ? is_true(verdict.get()) : -1;
}

Ref user_name(Borrowed record) noexcept {
  return getattr(record, names.name);
}

Ref stored_password_hash(Borrowed record) noexcept {
  return getattr(record, names.hashed_passwd);
}

Ref display_data(Borrowed record) noexcept {
  return call_method(record, names.get_display_data);
}

}  // namespace auth
