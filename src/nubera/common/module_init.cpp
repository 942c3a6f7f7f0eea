// Import errors as the interpreter would raise them: the binding library's
// ImportError wrapper around an error of a module body is replaced by the
// error itself. Each extension links its own copy, so one exec step a module.
#include "nubera/common/module_init.hpp"

#include <cstring>

namespace nubera::py {
namespace {

using ExecFn = int (*)(PyObject *);
ExecFn g_bound_exec = nullptr;

constexpr const char *kWrapperText = "Encountered an error while initializing the extension.";

// If the pending error is the binding library's wrapper, raise its cause.
void raise_cause_instead() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject *cause = nullptr;
    if (value && PyErr_GivenExceptionMatches(type, PyExc_ImportError)) {
        PyObject *text = PyObject_Str(value);
        const char *utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
        if (utf8 && std::strcmp(utf8, kWrapperText) == 0) cause = PyException_GetCause(value);
        Py_XDECREF(text);
        PyErr_Clear();
    }
    if (!cause) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(cause))), cause,
                  PyException_GetTraceback(cause));
}

int unwrapped_exec(PyObject *module) {
    int rc = g_bound_exec(module);
    if (rc != 0) raise_cause_instead();
    return rc;
}

}  // namespace

PyObject *unwrap_import_errors(PyObject *init_result) {
    if (!init_result) {
        raise_cause_instead();
        return nullptr;
    }
    if (!PyObject_TypeCheck(init_result, &PyModuleDef_Type)) return init_result;
    auto *def = reinterpret_cast<PyModuleDef *>(init_result);
    for (PyModuleDef_Slot *slot = def->m_slots; slot && slot->slot; ++slot) {
        if (slot->slot != Py_mod_exec || slot->value == reinterpret_cast<void *>(&unwrapped_exec))
            continue;
        g_bound_exec = reinterpret_cast<ExecFn>(slot->value);
        slot->value = reinterpret_cast<void *>(&unwrapped_exec);
    }
    return init_result;
}

}  // namespace nubera::py
