// An extension module that does nothing, for the import-time benchmark
// (bench/import-time.sh): CMakeLists.txt builds it as import_probe and as
// import_probe_hmac (AUTHENTICATOR_PROBE names which) with the module's own
// compiler, flags and link options. Like the module it keeps single-phase
// initialisation and, on a free-threaded build, says that it needs no GIL, so
// that what its import costs is what any extension module's costs: finding
// the file, loading the shared object and the interpreter's own steps.
#include <Python.h>

#define AUTH_PROBE_TEXT(name) #name
#define AUTH_PROBE_NAME(name) AUTH_PROBE_TEXT(name)
#define AUTH_PROBE_JOIN(prefix, name) prefix##name
#define AUTH_PROBE_ENTRY(name) AUTH_PROBE_JOIN(PyInit_, name)

namespace {

PyModuleDef probe_def = {
    PyModuleDef_HEAD_INIT,
    AUTH_PROBE_NAME(AUTHENTICATOR_PROBE),
    nullptr,
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC AUTH_PROBE_ENTRY(AUTHENTICATOR_PROBE)(void) {
  PyObject* module = PyModule_Create(&probe_def);
#ifdef Py_GIL_DISABLED
  if (module != nullptr && PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
#endif
  return module;
}
