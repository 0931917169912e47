#include "services/user_store.h"

#include "runtime/calls.h"
#include "runtime/internals.h"
#include "runtime/names.h"

namespace auth {

Ref import_user_class(Importer& importer) noexcept {
  return importer.import("kov_meta_auth.user", "User");
}

Ref load_user(Borrowed cls, Borrowed name) noexcept {
  Ref engine = class_attribute(cls, names.user_engine);
  ClassMethodCall load;
  if (!engine) {
    return Ref();
  }
  if (!load.resolve(engine, names.load)) {
    return Ref();
  }
  return load.call(names.kw_name, name);
}

int password_matches(Borrowed cls, Borrowed password, Borrowed record) noexcept {
  Ref engine = class_attribute(cls, names.user_engine);
  ClassMethodCall validate;
  if (!engine) {
    return -1;
  }
  if (!validate.resolve(engine, names.validate_htpasswd)) {
    return -1;
  }
  Ref stored_hash = stored_password_hash(record);
  if (!stored_hash) {
    return -1;
  }
  Ref verdict = validate.call(nullptr, password, stored_hash.get());
  if (!verdict) {
    return -1;
  }
  return is_true(verdict);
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
