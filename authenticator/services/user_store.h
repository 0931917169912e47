// The module's calls into the user store. Every attribute is looked up at the
// moment of use, nothing is cached, and nothing the store raises is caught.
#pragma once

#include "runtime/module_imports.h"
#include "runtime/ref.h"

namespace auth {

// from kov_meta_auth.user import User
[[nodiscard]] Ref import_user_class(Importer& importer) noexcept;

// cls.user_engine.load(name=name): the user record, or a false value when the
// store holds no user of that name.
[[nodiscard]] Ref load_user(Borrowed cls, Borrowed name) noexcept;

// cls.user_engine.validate_htpasswd(password, record.hashed_passwd), by the
// truth test: 1 when the password matches, 0 when not, -1 on an exception.
[[nodiscard]] int password_matches(Borrowed cls, Borrowed password, Borrowed record) noexcept;

// record.name
[[nodiscard]] Ref user_name(Borrowed record) noexcept;

// record.hashed_passwd
[[nodiscard]] Ref stored_password_hash(Borrowed record) noexcept;

// record.get_display_data()
[[nodiscard]] Ref display_data(Borrowed record) noexcept;

}  // namespace auth
