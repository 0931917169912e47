// Interned texts: attribute names, dictionary keys and constant values that
// the operations use on every call. They are made once, when the module is
// first initialised, and live as long as the process.
#pragma once

#include "runtime/ref.h"

namespace auth {

#define AUTH_INTERNED_NAMES(X) \
  X(__annotations__)           \
  X(__doc__)                   \
  X(__import__)                \
  X(__module__)                \
  X(__name__)                  \
  X(__qualname__)              \
  X(_unknown)                  \
  X(algorithm)                 \
  X(Authenticator)             \
  X(algorithms)                \
  X(CALLBACK_TOKEN_LIFETIME)   \
  X(CALLBACK_TOKEN_NAME)       \
  X(datetime)                  \
  X(decode)                    \
  X(encode)                    \
  X(exp)                       \
  X(get)                       \
  X(get_display_data)          \
  X(hashed_passwd)             \
  X(HS512)                     \
  X(id)                        \
  X(InvalidKeyError)           \
  X(jwt)                       \
  X(key)                       \
  X(Key)                       \
  X(load)                      \
  X(LocalAuthenticator)        \
  X(name)                      \
  X(now)                       \
  X(options)                   \
  X(pass)                      \
  X(password)                  \
  X(PASSWORD_TOKEN_LIFETIME)   \
  X(pop)                       \
  X(PyJWTError)                \
  X(require)                   \
  X(round)                     \
  X(state)                     \
  X(timestamp)                 \
  X(token)                     \
  X(token_info)                \
  X(update)                    \
  X(User)                      \
  X(user_engine)               \
  X(user_id)                   \
  X(username)                  \
  X(validate_htpasswd)

struct Names {
#define AUTH_DECLARE_NAME(identifier) PyObject* identifier;
  AUTH_INTERNED_NAMES(AUTH_DECLARE_NAME)
#undef AUTH_DECLARE_NAME
  // Keyword-name tuples for vectorcalls.
  PyObject* kw_name;                // ("name",)
  PyObject* kw_algorithm;           // ("algorithm",)
  PyObject* kw_algorithms_options;  // ("algorithms", "options")
  // A plain object() of the module's own, marking an absent dict entry.
  PyObject* absent;
  // The empty text, the answer of a refusal.
  PyObject* empty;
};

// Filled by init_names(); every member is an immortal strong reference.
extern Names names;

// Makes the names once; later calls answer 0 at once.
[[nodiscard]] int init_names() noexcept;

// A new reference to the empty text.
[[nodiscard]] inline Ref empty_text() noexcept {
  return Ref::share(names.empty);
}

// A copy of a C text in the interpreter's raw memory, which outlives any
// interpreter (free it with PyMem_RawFree), or null with MemoryError set.
[[nodiscard]] char* copy_c_text(const char* text) noexcept;

}  // namespace auth
