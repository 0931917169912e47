// Authenticator.refresh: the profile and token information of an access token.
#pragma once
#include "runtime/calls.h"
#include "runtime/mapping_ops.h"
#include "runtime/names.h"
#include "runtime/namespace_lookup.h"
#include "operations.h"
#include "services/user_store.h"

namespace auth {

namespace {

// isinstance(user_object, User). For None, the default, and a class whose
// metaclass is `type`, the answer is the subclass test of None's type, known
// without asking None for its __class__ as the general test does.
int is_user_record(Borrowed user_object, Borrowed user_class) noexcept {
  if (user_object == Py_None && Py_IS_TYPE(user_class, &PyType_Type)) {
    return PyType_IsSubtype(Py_TYPE(user_object.get()),
                            reinterpret_cast<PyTypeObject*>(user_class.get()));
  }
  return PyObject_IsInstance(user_object, user_class);
}

Ref two_empty_dicts() noexcept {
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
Ref profile_from(Borrowed raw_profile) noexcept {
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

}  // namespace

Ref refresh(Borrowed globals, Arguments arguments) noexcept {
  Borrowed cls = arguments[0];
  Borrowed user_id = arguments[1];
  Borrowed token_info = arguments[2];
  Borrowed user_object = arguments[3];

  Ref user_class = lookup_global(globals, names.User);
  if (!user_class) {
    return Ref();
  }
  const int given = is_user_record(user_object, user_class);
  if (given < 0) {
    return Ref();
  }
  Ref record = given ? Ref::share(user_object) : load_user(cls, user_id);
  if (!record) {
    return Ref();
  }
  const int found = is_true(record);
  if (found <= 0) {
    return found < 0 ? Ref() : two_empty_dicts();
  }
  Ref raw_profile = display_data(record);
  if (!raw_profile) {
    return Ref();
  }
  Ref profile = profile_from(raw_profile);
  if (!profile) {
    return Ref();
  }
  return Ref::steal(PyTuple_Pack(2, profile.get(), token_info));
}

inline constexpr OperationSpec refresh_spec{
    .name = "refresh",
    .doc =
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
        "        ",
    .parameters = {{"user_id"},
                   {"token_info", Annotation::builtin_dict},
                   {"user_object", Annotation::module_global("User"), Default::none}},
    .body = refresh,
};

}  // namespace auth
