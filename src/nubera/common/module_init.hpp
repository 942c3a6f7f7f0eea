// Import errors as the interpreter would raise them. The binding library
// wraps any error raised while a module body runs in an ImportError ("Encountered
// an error while initializing the extension."), the real error as its cause.
// A module whose import can fail on a user's setting wraps its init so the
// caller sees that error itself (e.g. ValueError for a bad number):
//
//   #define PyInit_workspace nubera_bound_PyInit_workspace
//   NB_MODULE(workspace, m) { ... }
//   #undef PyInit_workspace
//   NUBERA_RAISE_IMPORT_ERRORS_UNWRAPPED(workspace)
#pragma once
#include <Python.h>

namespace nubera::py {

// Takes what the bound init returned: a module definition (multi-phase init,
// whose exec step is wrapped) or a module or null (single-phase init).
PyObject *unwrap_import_errors(PyObject *init_result);

}  // namespace nubera::py

#if defined(_WIN32)
#define NUBERA_INIT_EXPORT __declspec(dllexport)
#else
#define NUBERA_INIT_EXPORT __attribute__((visibility("default")))
#endif

#define NUBERA_RAISE_IMPORT_ERRORS_UNWRAPPED(name)                                                 \
    extern "C" NUBERA_INIT_EXPORT PyObject *PyInit_##name(void);                                   \
    extern "C" PyObject *PyInit_##name(void) {                                                     \
        return nubera::py::unwrap_import_errors(nubera_bound_PyInit_##name());                     \
    }
