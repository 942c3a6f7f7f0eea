// Layouts of the wrapper objects and what their two sources share:
// interception_wrappers.cpp (function wrapper, local-run thunk, registration)
// and interception_methods.cpp (method descriptor, bound wrapper).
#pragma once
#include "interception_internal.hpp"

namespace nubera::overflow::icpt {

struct CallableObject {
    PyObject_HEAD
    PyObject *original;
    PyObject *monitor;
    PyObject *sig;
    PyObject *dict;
    vectorcallfunc vectorcall;
};

struct MethodObject {
    PyObject_HEAD
    PyObject *func;
    PyObject *monitor;
    PyObject *name;
    PyObject *sig;
    PyObject *dict;
};

struct BoundObject {
    PyObject_HEAD
    PyObject *func;
    PyObject *obj;
    PyObject *monitor;
    PyObject *sig;
    PyObject *name;
    PyObject *dict;
    vectorcallfunc vectorcall;
};

enum ThunkKind { kFunctionThunk = 0, kMethodThunk = 1 };

struct ThunkObject {
    PyObject_HEAD
    PyObject *wrapper;
    PyObject *args;
    PyObject *kwargs;  // a dict, or NULL for a call without keywords
    int kind;
    vectorcallfunc vectorcall;
};

inline PyTypeObject *callable_type() { return (PyTypeObject *)globals().callable_type.ptr(); }
inline PyTypeObject *method_type() { return (PyTypeObject *)globals().method_type.ptr(); }
inline PyTypeObject *bound_type() { return (PyTypeObject *)globals().bound_type.ptr(); }
inline PyTypeObject *thunk_type() { return (PyTypeObject *)globals().thunk_type.ptr(); }

// A slot read that behaves like Python's: a deleted slot is an AttributeError.
PyObject *slot_or_raise(PyObject *value, const char *name);
// getattr(obj, name, fallback): only AttributeError takes the fallback.
PyObject *getattr_or(PyObject *obj, PyObject *name, PyObject *fallback);
PyObject *ensure_dict(PyObject **slot);
// Sets dict[key] = value and drops the caller's reference to value.
int put_steal(PyObject *dict, PyObject *key, PyObject *value);
// -1 with RuntimeError once the module state is gone (interpreter exit).
int require_alive();
PyObject *sig_key_of(PyObject *func);
PyObject *tuple_from_array(PyObject *const *items, Py_ssize_t n);
// The call's own keyword dict built from a vectorcall's keyword names.
PyObject *kwargs_from_vectorcall(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// callable(*stack, **kwargs), the keywords taken from a copy of the dict.
PyObject *call_with_dict(PyObject *callable, PyObject *const *stack, Py_ssize_t n,
                         PyObject *kwargs);
PyObject *call_dispatch(PyObject *monitor, PyObject *func, PyObject *args, PyObject *kwargs,
                        PyObject *sig, PyObject *name, PyObject *thunk, bool is_method);
PyObject *new_thunk(PyObject *wrapper, PyObject *args, PyObject *kwargs, int kind);
// The module's `_identity`, read at each use.
PyObject *identity_fn();

template <int (*Clear)(PyObject *)>
void gc_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

extern PyGetSetDef dict_getset[];
extern PyType_Spec bound_spec, method_spec;

}  // namespace nubera::overflow::icpt
