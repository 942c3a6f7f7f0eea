// Layouts of the wrapper objects and what their two sources share:
// interception/wrappers.cpp (function wrapper, local-run thunk, registration)
// and interception/methods.cpp (method descriptor, bound wrapper).
#pragma once
#include "nubera/overflow/execution/execution.hpp"
#include "nubera/overflow/interception/internal.hpp"

namespace nubera::overflow::icpt {

struct CallableObject {
    PyObject_HEAD PyObject *original;
    PyObject *monitor;
    PyObject *sig;
    PyObject *dict;
    vectorcallfunc vectorcall;
    // The key whose plain hash `sig_hash` holds (null: none worked out yet);
    // rebinding `_sig` makes it stale, so it is compared by identity.
    PyObject *hashed_sig;
    Py_hash_t sig_hash;
    PyObject *weaklist;  // weak references, as a function has them
    // `__name__` as last read from the instance dict, with the dict's version
    // then: the entry stands while the dict keeps that version.
    PyObject *seen_name;
    uint64_t seen_name_version;
};

// The heaviness verdict a method lookup last worked out, with what it was
// read from: it is the verdict a lookup would work out again while the same
// monitor, key and code are asked about and both verdict dicts keep their
// versions. The objects are held so their addresses cannot be reused; the
// dicts are compared, never dereferenced.
struct HeavyMemo {
    PyObject *monitor, *sig, *code;
    const PyTypeObject *type;  // the monitor's, when remembered
    const PyObject *strict_dict, *relaxed_dict;
    uint64_t strict_version, relaxed_version;
    bool strict, heavy;
};

struct MethodObject {
    PyObject_HEAD PyObject *func;
    PyObject *monitor;
    PyObject *name;
    PyObject *sig;
    PyObject *dict;
    // As in CallableObject: the key whose plain hash `sig_hash` holds.
    PyObject *hashed_sig;
    Py_hash_t sig_hash;
    HeavyMemo memo;
    PyObject *weaklist;
    // A method called straight from an instance's lookup (the interpreter's
    // method-call form) comes here with the instance first.
    vectorcallfunc vectorcall;
};

struct BoundObject {
    PyObject_HEAD PyObject *func;
    PyObject *obj;
    PyObject *monitor;
    PyObject *sig;
    PyObject *name;
    PyObject *dict;
    vectorcallfunc vectorcall;
    // A bound wrapper made by a lookup gets its attribute dictionary when it
    // is first asked for: these hold its three entries (the values at the
    // lookup) until then, and are null once it exists.
    PyObject *dict_func, *dict_self, *dict_name;
    PyObject *hashed_sig;  // as in CallableObject
    Py_hash_t sig_hash;
    PyObject *weaklist;
};

// kDescriptorCall: a method wrapper called with the instance first, the
// lookup and the call in one (no bound wrapper exists).
enum ThunkKind { kFunctionThunk = 0, kMethodThunk = 1, kDescriptorCall = 2 };

struct ThunkObject {
    PyObject_HEAD PyObject *wrapper;
    PyObject *args;
    PyObject *kwargs;  // a dict, or NULL for a call without keywords
    int kind;
    vectorcallfunc vectorcall;
};

// The wrapper types kept in the module state: null with a RuntimeError set
// once the exit hook has emptied it.
PyTypeObject *kept_type(const nb::object &type);
inline PyTypeObject *callable_type() { return kept_type(globals().callable_type); }
inline PyTypeObject *method_type() { return kept_type(globals().method_type); }
inline PyTypeObject *bound_type() { return kept_type(globals().bound_type); }
inline PyTypeObject *thunk_type() { return kept_type(globals().thunk_type); }

// A slot read that behaves like Python's: a deleted slot is an AttributeError.
inline PyObject *slot_or_raise(PyObject *value, const char *name) {
    if (!value) PyErr_Format(PyExc_AttributeError, "%s", name);
    return value;
}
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
// `_func(_obj, *args, **kwargs)` of a bound wrapper, both slots read now.
PyObject *call_bound(BoundObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames);

// A wrapper's call on its way to dispatch: the caller's own argument vector,
// from which the tuple and dict are made only when asked for.
class VectorCall final : public WrappedCall {
public:
    VectorCall(PyObject *wrapper, int kind, PyObject *const *args, size_t nargsf, PyObject *kwnames)
        : wrapper_(wrapper), kind_(kind), stack_(args), nargsf_(nargsf), kwnames_(kwnames) {
        is_method = kind != kFunctionThunk;
    }
    // A kDescriptorCall's whole vector, the instance first: `args` above is
    // what follows the instance.
    void with_instance(PyObject *const *full, size_t full_nargsf) {
        full_ = full;
        full_nargsf_ = full_nargsf;
    }
    nb::object run_local() override;
    // The local-run callable for a monitor's `_dispatch` written in Python.
    nb::object make_thunk();
    nb::object bound_obj;  // a method call's instance, first of the tuple

protected:
    void make_args() override;

private:
    PyObject *wrapper_;
    int kind_;
    PyObject *const *stack_;
    size_t nargsf_;
    PyObject *kwnames_;
    PyObject *const *full_ = nullptr;
    size_t full_nargsf_ = 0;
};

// monitor._dispatch(func, args, kwargs, sig, name, thunk[, is_method=True]):
// a new reference, or NULL with an error set.
PyObject *call_dispatch(PyObject *monitor, VectorCall &call);
// The local-run callable handed to a monitor's `_dispatch`; `args` is the
// dispatched tuple (a method's bound object first, read again at each run).
PyObject *new_thunk(PyObject *wrapper, PyObject *args, PyObject *kwargs, int kind);
// The module's `_identity`, read at each use.
PyObject *identity_fn();

template <int (*Clear)(PyObject *)>
void gc_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (type->tp_weaklistoffset) PyObject_ClearWeakRefs(self);
    Clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

extern PyGetSetDef dict_getset[];

// What a wrapper shows of its function (interception/likeness.cpp).
PyObject *attr_through(PyObject *self, PyObject *dict, PyObject *target, PyObject *name);
PyObject *callable_getattro(PyObject *self, PyObject *name);
int callable_setattro(PyObject *self, PyObject *name, PyObject *value);
PyObject *callable_richcompare(PyObject *a, PyObject *b, int op);
Py_hash_t callable_hash(PyObject *self);
PyObject *callable_copy(PyObject *self, PyObject *);
PyObject *callable_deepcopy(PyObject *self, PyObject *memo);
PyObject *method_getattro(PyObject *self, PyObject *name);
PyObject *method_call(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *method_signature(PyObject *self, void *);
// A wrapper shows as the function (or bound method) it stands for.
PyObject *callable_repr(PyObject *self);
PyObject *method_repr(PyObject *self);
PyObject *bound_repr(PyObject *self);
PyObject *bound_descr_get(PyObject *self, PyObject *obj, PyObject *type);
PyObject *bound_signature(PyObject *self, void *);
PyObject *bound_doc(PyObject *self, void *);
extern PyType_Spec bound_spec, method_spec;

// The hash of `sig` kept in a wrapper's (hashed_sig, sig_hash) pair, worked
// out again only when the wrapper's key has been rebound.
inline Py_hash_t kept_hash(PyObject *sig, PyObject **hashed_sig, Py_hash_t *sig_hash) {
    if (*hashed_sig != sig) {
        Py_hash_t hash = plain_hash(sig);
        // Both halves are written before the old key is released, whose
        // release may run code that looks the method up again.
        PyObject *old = *hashed_sig;
        *hashed_sig = Py_NewRef(sig);
        *sig_hash = hash;
        Py_XDECREF(old);
        return hash;
    }
    return *sig_hash;
}

}  // namespace nubera::overflow::icpt
