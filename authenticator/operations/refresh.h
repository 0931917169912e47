// Authenticator.refresh: the profile and token information of an access token.
#pragma once

#include "runtime/calls.h"
#include "runtime/fast_paths.h"
#include "runtime/names.h"
#include "runtime/namespace_lookup.h"
#include "runtime/operation_def.h"
#include "services/user_store.h"

namespace auth::operations {

// ({}, {}), the answer for an unknown user.
inline Ref two_empty_dicts() noexcept {
  Ref first = Ref::steal(PyDict_New());
  if (!first) {
    return Ref();
  }
  Ref second = Ref::steal(PyDict_New());
  if (!second) {
    return Ref();
  }
  return Ref::steal(PyTuple_Pack(2, first.get(), second.get()));
}

// The display data without the stored password hash: the fields held under
// "_unknown" (that very dictionary) overlaid with the other fields.
inline Ref profile_from(Borrowed raw_profile) noexcept {
  Ref profile = pop_entry_or_new_dict(raw_profile, names._unknown);
  if (!profile) {
    return Ref();
  }
  if (update_from(profile, raw_profile) < 0) {
    return Ref();
  }
  Ref dropped = pop_entry(profile, names.hashed_passwd, Borrowed(Py_None));
  if (!dropped) {
    return Ref();
  }
  return profile;
}

inline Refusable refresh(
    Borrowed globals, Param<"cls"> cls, Param<"user_id"> user_id,
    Param<"token_info", dict> token_info,
    Param<"user_object", module_global("User"), Default::none> user_object) noexcept {
  Ref user_class = lookup_global(globals, names.User);
  if (!user_class) {
    return Ref();
  }
  const int given = is_instance(user_object, user_class);
  if (given < 0) {
    return Ref();
  }
  Ref record = given ? Ref::share(user_object) : load_user(cls, user_id);
  if (!record) {
    return Ref();
  }
  if (const int found = is_true(record); found <= 0) {
    return refused_unless_error(found);
  }
  Ref raw_profile = display_data(record);
  if (!raw_profile) {
    return Ref();
  }
  Ref profile = profile_from(raw_profile);
  if (!profile) {
    return Ref();
  }
  return Ref::steal(PyTuple_Pack(2, profile.get(), token_info.get()));
}

inline constexpr OperationDef refresh_def = operation<refresh, two_empty_dicts>(
    "refresh",
    "refresh information to be stored in access token\n"
    "\n"
    "        Args:\n"
    "            user_id: username\n"
    "            token_info: information from refresh token\n"
    "            user_object: Could pass directly the user_object to avoid a second load\n"
    "\n"
    "        Returns:\n"
    "            user_profile: User data except password\n"
    "            token_info: information to be set in ACCESS token\n"
    "        ");

}  // namespace auth::operations
