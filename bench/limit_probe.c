/* The "limit" of bench/instructions.py: each operation's external calls and
 * the steps it cannot leave out (the payload pops, the reads of the settings,
 * of `jwt` and of `datetime`, the truth tests, the claims, the keyword values,
 * the key as PyJWT takes it, the fingerprint and the answer), made from C in
 * a straight line for the bench's own case only, with no check of any type
 * and no fallback. It is not a usable implementation: it is what any
 * implementation that keeps nothing between calls but the prepared key has
 * to pay at least, so that the bench can show how far the module is from it.
 *
 * The functions are wrapped in `classmethod` on a class of their own
 * (bench/scenario.py), so that they are called the way the module's
 * operations are. `jwt`, `datetime` and `User` are read from this module's
 * namespace, which the bench fills.
 *
 * Built by bench/run.sh only; never part of the module. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <math.h>
#include <string.h>

#include "crypto/hmac_sha512.h"

#include <structmember.h>

typedef PyObject *(*fast_with_keywords)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

static PyObject *s_user_engine, *s_load, *s_validate_htpasswd, *s_hashed_passwd, *s_name,
    *s_get_display_data, *s_unknown, *s_username, *s_password, *s_state, *s_token, *s_user_id,
    *s_token_info, *s_exp, *s_id, *s_pass, *s_key, *s_jwt, *s_encode, *s_decode, *s_datetime,
    *s_now, *s_timestamp, *s_callback_lifetime, *s_password_lifetime, *s_callback_name, *s_hs512,
    *s_require, *s_user_class, *s_empty, *s_Key;
static PyObject *kw_name, *kw_algorithm, *kw_algorithms_options;
static Py_ssize_t classmethod_offset = -1;

/* A class attribute that is a plain value (borrowed). */
static PyObject *setting(PyObject *cls, PyObject *name) {
  return _PyType_Lookup((PyTypeObject *)cls, name);
}

/* The function that the class's classmethod `name` wraps (borrowed). */
static PyObject *class_function(PyObject *owner, PyObject *name) {
  PyObject *wrapper = _PyType_Lookup((PyTypeObject *)owner, name);
  return *(PyObject **)((char *)wrapper + classmethod_offset);
}

static PyObject *pop(PyObject *dict, PyObject *key, PyObject *fallback) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject *value = NULL;
  if (PyDict_Pop(dict, key, &value) > 0) {
    return value;
  }
  return Py_NewRef(fallback);
#else
  return _PyDict_Pop(dict, key, fallback);
#endif
}

static PyObject *get(PyObject *dict, PyObject *key, PyObject *fallback) {
  PyObject *value = PyDict_GetItemWithError(dict, key);
  Py_INCREF(value != NULL ? value : fallback);
  return value != NULL ? value : fallback;
}

static int truth(PyObject *value) {
  return PyUnicode_CheckExact(value) ? PyUnicode_GET_LENGTH(value) != 0 : PyObject_IsTrue(value);
}

static PyObject *load(PyObject *cls, PyObject *name) {
  PyObject *engine = setting(cls, s_user_engine);
  PyObject *stack[2] = {engine, name};
  return PyObject_Vectorcall(class_function(engine, s_load), stack, 1, kw_name);
}

static PyObject *expiry(PyObject *globals, PyObject *cls, PyObject *lifetime_name) {
  PyObject *datetime = PyDict_GetItemWithError(globals, s_datetime);
  PyMethodDescrObject *now =
      (PyMethodDescrObject *)_PyType_Lookup((PyTypeObject *)datetime, s_now);
  PyObject *none[1] = {NULL};
  PyObject *moment = ((fast_with_keywords)(void (*)(void))now->d_method->ml_meth)(datetime, none,
                                                                                  0, NULL);
  if (moment == NULL) {
    return NULL;
  }
  PyMethodDescrObject *timestamp =
      (PyMethodDescrObject *)_PyType_Lookup(Py_TYPE(moment), s_timestamp);
  PyObject *seconds = timestamp->d_method->ml_meth(moment, NULL);
  Py_DECREF(moment);
  if (seconds == NULL) {
    return NULL;
  }
  double sum = PyFloat_AS_DOUBLE(seconds) + PyLong_AsDouble(setting(cls, lifetime_name));
  Py_DECREF(seconds);
  double rounded = round(sum);
  if (fabs(sum - rounded) == 0.5) {
    rounded = 2.0 * round(sum / 2.0);
  }
  return PyLong_FromDouble(rounded);
}

/* The key as jwt.encode and jwt.decode get it (borrowed): where `jwt` has
 * `Key` (PyJWT 2.16 on), jwt.Key.load(key, "HS512"), made once and kept
 * while the key's bytes, `jwt` and its `Key` stay the same, compared at each
 * call as the fingerprint's key is; the key itself otherwise. */
static PyObject *kept_jwt, *kept_key_class, *kept_prepared;
static char *kept_key;
static Py_ssize_t kept_key_size = -1;

static PyObject *signing_key(PyObject *jwt, PyObject *key) {
  PyObject *key_class = PyDict_GetItemWithError(PyModule_GetDict(jwt), s_Key);
  if (key_class == NULL) {
    return key;
  }
  Py_ssize_t size = 0;
  const char *bytes = PyUnicode_AsUTF8AndSize(key, &size);
  if (jwt == kept_jwt && key_class == kept_key_class && size == kept_key_size &&
      memcmp(kept_key, bytes, (size_t)size) == 0) {
    return kept_prepared;
  }
  PyObject *prepared = PyObject_CallMethodObjArgs(key_class, s_load, key, s_hs512, NULL);
  Py_XSETREF(kept_prepared, prepared);
  Py_XSETREF(kept_jwt, Py_NewRef(jwt));
  Py_XSETREF(kept_key_class, Py_NewRef(key_class));
  PyMem_Free(kept_key);
  kept_key = PyMem_Malloc((size_t)size + 1);
  memcpy(kept_key, bytes, (size_t)size);
  kept_key_size = size;
  return prepared;
}

/* HMAC-SHA512 with the key's pads absorbed once and the key compared by
 * content at each call, the module's own HMAC (crypto/hmac_sha512.h): two
 * SHA-512 blocks for a short message. */
static unsigned char *pad_key;
static Py_ssize_t pad_key_size = -1;
static auth_hmac_sha512_key keyed;

static PyObject *fingerprint(PyObject *key, PyObject *stored_hash) {
  Py_ssize_t key_size = 0, hash_size = 0;
  const char *key_bytes = PyUnicode_AsUTF8AndSize(key, &key_size);
  const char *hash_bytes = PyUnicode_AsUTF8AndSize(stored_hash, &hash_size);
  if (key_size != pad_key_size || memcmp(pad_key, key_bytes, (size_t)key_size) != 0) {
    auth_hmac_sha512_init(&keyed, (const unsigned char *)key_bytes, (size_t)key_size);
    free(pad_key);
    pad_key = malloc((size_t)key_size + 1);
    memcpy(pad_key, key_bytes, (size_t)key_size);
    pad_key_size = key_size;
  }
  unsigned char digest[AUTH_SHA512_DIGEST_SIZE];
  auth_hmac_sha512(&keyed, (const unsigned char *)hash_bytes, (size_t)hash_size, digest);
  PyObject *text = PyUnicode_New(2 * AUTH_SHA512_DIGEST_SIZE, 127);
  char *out = PyUnicode_DATA(text);
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < AUTH_SHA512_DIGEST_SIZE; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  return text;
}

/* jwt.decode(token.encode(), cls.key, algorithms=["HS512"],
 *            options={"require": ["exp"]}) */
static PyObject *decode(PyObject *globals, PyObject *cls, PyObject *token) {
  PyObject *jwt = PyDict_GetItemWithError(globals, s_jwt);
  PyObject *function = PyDict_GetItemWithError(PyModule_GetDict(jwt), s_decode);
  PyObject *data = PyUnicode_AsUTF8String(token);
  PyObject *algorithms = PyList_New(1);
  PyObject *required = PyList_New(1);
  PyObject *options = PyDict_New();
  PyList_SET_ITEM(algorithms, 0, Py_NewRef(s_hs512));
  PyList_SET_ITEM(required, 0, Py_NewRef(s_exp));
  PyDict_SetItem(options, s_require, required);
  Py_DECREF(required);
  PyObject *stack[4] = {data, signing_key(jwt, setting(cls, s_key)), algorithms, options};
  PyObject *claims = PyObject_Vectorcall(function, stack, 2, kw_algorithms_options);
  Py_DECREF(data);
  Py_DECREF(algorithms);
  Py_DECREF(options);
  return claims;
}

static PyObject *encode(PyObject *globals, PyObject *cls, PyObject *claims) {
  PyObject *jwt = PyDict_GetItemWithError(globals, s_jwt);
  PyObject *stack[3] = {claims, signing_key(jwt, setting(cls, s_key)), s_hs512};
  return PyObject_Vectorcall(PyDict_GetItemWithError(PyModule_GetDict(jwt), s_encode), stack, 2,
                             kw_algorithm);
}

static PyObject *probe_refresh(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
  PyObject *globals = PyModule_GetDict(module);
  PyObject *user_class = PyDict_GetItemWithError(globals, s_user_class);
  PyObject *user_object = nargs > 3 ? args[3] : Py_None;
  PyObject *record = PyObject_TypeCheck(user_object, (PyTypeObject *)user_class)
                         ? Py_NewRef(user_object)
                         : load(args[0], args[1]);
  if (record == NULL) {
    return NULL;
  }
  truth(record);
  PyObject *raw = PyObject_VectorcallMethod(s_get_display_data, &record,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
  Py_DECREF(record);
  if (raw == NULL) {
    return NULL;
  }
  PyObject *profile = pop(raw, s_unknown, Py_None);
  if (profile == Py_None) {
    Py_DECREF(profile);
    profile = PyDict_New();
  }
  PyDict_Update(profile, raw);
  Py_DECREF(raw);
  Py_DECREF(pop(profile, s_hashed_passwd, Py_None));
  PyObject *answer = PyTuple_Pack(2, profile, args[2]);
  Py_DECREF(profile);
  return answer;
}

static PyObject *probe_authenticate(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
  (void)nargs;
  PyObject *globals = PyModule_GetDict(module);
  PyObject *cls = args[0], *payload = args[1];
  PyObject *username = pop(payload, s_username, Py_None);
  PyObject *password = pop(payload, s_password, Py_None);
  PyObject *state = pop(payload, s_state, s_empty);
  truth(username);
  truth(password);
  PyObject *record = load(cls, username);
  Py_DECREF(username);
  if (record == NULL) {
    return NULL;
  }
  truth(record);
  PyObject *engine = setting(cls, s_user_engine);
  PyObject *validate = class_function(engine, s_validate_htpasswd);
  PyObject *stored_hash = PyObject_GetAttr(record, s_hashed_passwd);
  PyObject *stack[3] = {engine, password, stored_hash};
  PyObject *verdict = PyObject_Vectorcall(validate, stack, 3, NULL);
  Py_DECREF(stored_hash);
  Py_DECREF(password);
  truth(verdict);
  Py_DECREF(verdict);
  PyObject *exp = expiry(globals, cls, s_callback_lifetime);
  PyObject *user_id = PyObject_GetAttr(record, s_name);
  Py_DECREF(record);
  PyObject *claims = PyDict_New();
  PyDict_SetItem(claims, s_user_id, user_id);
  PyDict_SetItem(claims, s_name, setting(cls, s_callback_name));
  PyDict_SetItem(claims, s_exp, exp);
  PyDict_SetItem(claims, s_token_info, args[2]);
  PyDict_SetItem(claims, s_state, state);
  Py_DECREF(user_id);
  Py_DECREF(exp);
  Py_DECREF(state);
  PyObject *token = encode(globals, cls, claims);
  Py_DECREF(claims);
  return token;
}

static PyObject *probe_parse_callback(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
  (void)nargs;
  PyObject *globals = PyModule_GetDict(module);
  PyObject *cls = args[0];
  PyObject *token = pop(args[1], s_token, s_empty);
  truth(token);
  PyObject *claims = decode(globals, cls, token);
  Py_DECREF(token);
  if (claims == NULL) {
    return NULL;
  }
  PyObject *name = get(claims, s_name, s_empty);
  PyObject *expected = setting(cls, s_callback_name);
  (void)(name == expected || memcmp(PyUnicode_DATA(name), PyUnicode_DATA(expected),
                                    (size_t)PyUnicode_GET_LENGTH(name)) != 0);
  Py_DECREF(name);
  PyObject *user_id = get(claims, s_user_id, s_empty);
  PyObject *info = PyDict_GetItemWithError(claims, s_token_info);
  info = info != NULL ? Py_NewRef(info) : PyDict_New();
  PyObject *state = get(claims, s_state, s_empty);
  Py_DECREF(claims);
  PyObject *answer = PyTuple_Pack(3, user_id, info, state);
  Py_DECREF(user_id);
  Py_DECREF(info);
  Py_DECREF(state);
  return answer;
}

static PyObject *probe_get_password_reset_token(PyObject *module, PyObject *const *args,
                                                Py_ssize_t nargs) {
  (void)nargs;
  PyObject *globals = PyModule_GetDict(module);
  PyObject *cls = args[0];
  PyObject *record = load(cls, args[1]);
  if (record == NULL) {
    return NULL;
  }
  truth(record);
  PyObject *exp = expiry(globals, cls, s_password_lifetime);
  PyObject *stored_hash = PyObject_GetAttr(record, s_hashed_passwd);
  Py_DECREF(record);
  PyObject *pass = fingerprint(setting(cls, s_key), stored_hash);
  Py_DECREF(stored_hash);
  PyObject *claims = PyDict_New();
  PyDict_SetItem(claims, s_id, args[1]);
  PyDict_SetItem(claims, s_pass, pass);
  PyDict_SetItem(claims, s_exp, exp);
  Py_DECREF(pass);
  Py_DECREF(exp);
  PyObject *token = encode(globals, cls, claims);
  Py_DECREF(claims);
  return token;
}

static PyObject *probe_parse_password_reset_token(PyObject *module, PyObject *const *args,
                                                  Py_ssize_t nargs) {
  (void)nargs;
  PyObject *globals = PyModule_GetDict(module);
  PyObject *cls = args[0];
  PyObject *token = pop(args[1], s_token, s_empty);
  truth(token);
  PyObject *claims = decode(globals, cls, token);
  Py_DECREF(token);
  if (claims == NULL) {
    return NULL;
  }
  PyObject *user_id = get(claims, s_id, s_empty);
  truth(user_id);
  PyObject *record = load(cls, user_id);
  Py_DECREF(user_id);
  if (record == NULL) {
    Py_DECREF(claims);
    return NULL;
  }
  truth(record);
  PyObject *stored_hash = PyObject_GetAttr(record, s_hashed_passwd);
  PyObject *expected = fingerprint(setting(cls, s_key), stored_hash);
  Py_DECREF(stored_hash);
  PyObject *claimed = get(claims, s_pass, s_empty);
  Py_DECREF(claims);
  int same = auth_equal_bytes(PyUnicode_DATA(expected), PyUnicode_DATA(claimed),
                              (size_t)PyUnicode_GET_LENGTH(expected));
  Py_DECREF(expected);
  Py_DECREF(claimed);
  if (!same) {
    Py_DECREF(record);
    return Py_NewRef(s_empty);
  }
  return record;
}

/* The hooks of the base class: the call alone, by position or by keyword. */
static PyObject *probe_hook(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
  (void)module;
  (void)args;
  (void)nargs;
  (void)kwnames;
  Py_RETURN_NONE;
}

static PyMethodDef probe_methods[] = {
    {"hook", (PyCFunction)(void (*)(void))probe_hook, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"refresh", (PyCFunction)(void (*)(void))probe_refresh, METH_FASTCALL, NULL},
    {"authenticate", (PyCFunction)(void (*)(void))probe_authenticate, METH_FASTCALL, NULL},
    {"parse_callback", (PyCFunction)(void (*)(void))probe_parse_callback, METH_FASTCALL, NULL},
    {"get_password_reset_token", (PyCFunction)(void (*)(void))probe_get_password_reset_token,
     METH_FASTCALL, NULL},
    {"parse_password_reset_token", (PyCFunction)(void (*)(void))probe_parse_password_reset_token,
     METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "limit_probe", NULL, -1, probe_methods, NULL, NULL, NULL, NULL,
};

#define INTERN(slot, text)                        \
  if ((slot = PyUnicode_InternFromString(text)) == NULL) { \
    return NULL;                                  \
  }

PyMODINIT_FUNC PyInit_limit_probe(void) {
  INTERN(s_user_engine, "user_engine");
  INTERN(s_load, "load");
  INTERN(s_validate_htpasswd, "validate_htpasswd");
  INTERN(s_hashed_passwd, "hashed_passwd");
  INTERN(s_name, "name");
  INTERN(s_get_display_data, "get_display_data");
  INTERN(s_unknown, "_unknown");
  INTERN(s_username, "username");
  INTERN(s_password, "password");
  INTERN(s_state, "state");
  INTERN(s_token, "token");
  INTERN(s_user_id, "user_id");
  INTERN(s_token_info, "token_info");
  INTERN(s_exp, "exp");
  INTERN(s_id, "id");
  INTERN(s_pass, "pass");
  INTERN(s_key, "key");
  INTERN(s_jwt, "jwt");
  INTERN(s_encode, "encode");
  INTERN(s_decode, "decode");
  INTERN(s_datetime, "datetime");
  INTERN(s_now, "now");
  INTERN(s_timestamp, "timestamp");
  INTERN(s_callback_lifetime, "CALLBACK_TOKEN_LIFETIME");
  INTERN(s_password_lifetime, "PASSWORD_TOKEN_LIFETIME");
  INTERN(s_callback_name, "CALLBACK_TOKEN_NAME");
  INTERN(s_hs512, "HS512");
  INTERN(s_require, "require");
  INTERN(s_user_class, "User");
  INTERN(s_empty, "");
  INTERN(s_Key, "Key");
  if ((kw_name = PyTuple_Pack(1, s_name)) == NULL ||
      (kw_algorithm = PyTuple_Pack(1, PyUnicode_InternFromString("algorithm"))) == NULL ||
      (kw_algorithms_options = PyTuple_Pack(2, PyUnicode_InternFromString("algorithms"),
                                            PyUnicode_InternFromString("options"))) == NULL) {
    return NULL;
  }
  for (PyMemberDef *member = PyClassMethod_Type.tp_members; member && member->name; ++member) {
    if (strcmp(member->name, "__func__") == 0) {
      classmethod_offset = member->offset;
    }
  }
  if (classmethod_offset < 0) {
    PyErr_SetString(PyExc_RuntimeError, "classmethod has no __func__ member");
    return NULL;
  }
  return PyModule_Create(&probe_module);
}
