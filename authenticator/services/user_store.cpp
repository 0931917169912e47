#include "services/user_store.h"

#include "runtime/calls.h"
#include "runtime/fast_paths.h"
#include "runtime/names.h"

namespace auth {

namespace {

// The store is a package of its own, which a new user may not know to
// install. When the interpreter cannot find it, its ModuleNotFoundError goes
// on unchanged but for a note (shown under it in a traceback, from 3.11 on)
// that says what is missing and where to read about it. Anything that goes
// wrong while adding the note leaves the exception as it was.
AUTH_COLD void explain_missing_store() noexcept {
  RaisedException raised;
  const Borrowed error = raised.value();
  Ref missing = Ref::steal(PyObject_GetAttrString(error, "name"));
  if (missing && PyUnicode_Check(missing.get()) &&
      (PyUnicode_CompareWithASCIIString(missing.get(), "kov_meta_auth") == 0 ||
       PyUnicode_CompareWithASCIIString(missing.get(), "kov_meta_auth.user") == 0) &&
      PyObject_HasAttrString(error, "add_note")) {
    Ref added = Ref::steal(PyObject_CallMethod(
        error, "add_note", "s",
        "authenticator imports its user store, the package kov_meta_auth.user, which is "
        "installed apart from it: see 'The user store' in the module's README (for trying "
        "the module, the project's repository has a stand-in: pip install userstore/standin)"));
  }
  PyErr_Clear();
  raised.restore();
}

}  // namespace

Ref import_user_class(Importer& importer) noexcept {
  Ref user = importer.import("kov_meta_auth.user", "User");
  if (!user && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
    explain_missing_store();
  }
  return user;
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
