// The method descriptor put on user classes and the bound wrapper it hands
// out for a heavy method; reads the monitor's verdict sets and heaviness
// tests at each lookup and sends bound calls to execution's dispatch.
#include "nubera/overflow/analysis/analysis.hpp"
#include "nubera/overflow/interception/wrappers.hpp"
#include "nubera/overflow/objects.hpp"

#include <structmember.h>

namespace nubera::overflow::icpt {

PyObject *call_bound(BoundObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *func = slot_or_raise(self->func, "_func");
    PyObject *obj = func ? slot_or_raise(self->obj, "_obj") : nullptr;
    if (!obj) return nullptr;
    Py_INCREF(func);
    Py_INCREF(obj);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *result;
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
        // The caller lent us the slot before args: put the instance there,
        // as bound methods do, and call without copying.
        PyObject **slot = const_cast<PyObject **>(args) - 1;
        PyObject *saved = *slot;
        *slot = obj;
        result = PyObject_Vectorcall(func, slot, nargs + 1, kwnames);
        *slot = saved;
    } else {
        Py_ssize_t total = nargs + 1 + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        PyObject *small[8];
        PyObject **stack = total <= 8 ? small
                                      : (PyObject **)PyMem_Malloc(total * sizeof(PyObject *));
        if (!stack) {
            result = PyErr_NoMemory();
        } else {
            stack[0] = obj;
            for (Py_ssize_t i = 1; i < total; ++i) stack[i] = args[i - 1];
            result = PyObject_Vectorcall(func, stack, nargs + 1, kwnames);
            if (stack != small) PyMem_Free(stack);
        }
    }
    Py_DECREF(obj);
    Py_DECREF(func);
    return result;
}

namespace {

// --- _BoundOverflow -------------------------------------------------------------

PyObject *bound_vectorcall(PyObject *self_, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) {
    auto *self = (BoundObject *)self_;
    PyObject *monitor = slot_or_raise(self->monitor, "_monitor");
    if (!monitor) return nullptr;
    int running = monitor == Py_None ? 0 : monitor_running(monitor);
    if (running < 0) return nullptr;
    if (!running) return call_bound(self, args, nargsf, kwnames);
    Py_INCREF(monitor);
    PyObject *result = nullptr, *obj = nullptr, *func = nullptr, *sig = nullptr, *name = nullptr;
    if (!(obj = slot_or_raise(self->obj, "_obj"))) goto done;
    Py_INCREF(obj);
    if (!(func = slot_or_raise(self->func, "_func"))) goto done;
    Py_INCREF(func);
    if (!(sig = slot_or_raise(self->sig, "_sig"))) goto done;
    Py_INCREF(sig);
    if (!(name = slot_or_raise(self->name, "_name"))) goto done;
    Py_INCREF(name);
    {
        VectorCall call(self_, kMethodThunk, args, nargsf, kwnames);
        call.func = func;
        call.sig = sig;
        call.name = name;
        call.sig_hash = kept_hash(sig, &self->hashed_sig, &self->sig_hash);
        call.bound_obj = nb::borrow(obj);
        result = call_dispatch(monitor, call);
    }
done:
    Py_XDECREF(name);
    Py_XDECREF(sig);
    Py_XDECREF(func);
    Py_XDECREF(obj);
    Py_DECREF(monitor);
    return result;
}

PyObject *bound_new(PyTypeObject *type, PyObject *, PyObject *) {
    auto *self = (BoundObject *)type->tp_alloc(type, 0);
    if (self) self->vectorcall = bound_vectorcall;
    return (PyObject *)self;
}

int bound_dict_ready(BoundObject *self);

int bound_fill(BoundObject *self, PyObject *func, PyObject *obj, PyObject *monitor, PyObject *sig,
               PyObject *name) {
    if (require_alive() < 0 || bound_dict_ready(self) < 0) return -1;
    Globals &g = globals();
    Py_INCREF(func);
    Py_XSETREF(self->func, func);
    Py_INCREF(obj);
    Py_XSETREF(self->obj, obj);
    Py_INCREF(monitor);
    Py_XSETREF(self->monitor, monitor);
    Py_INCREF(sig);
    Py_XSETREF(self->sig, sig);
    Py_INCREF(name);
    Py_XSETREF(self->name, name);
    PyObject *d = ensure_dict(&self->dict);
    if (!d) return -1;
    if (PyDict_SetItem(d, g.s_func.ptr(), func) < 0) return -1;
    if (PyDict_SetItem(d, g.s_self.ptr(), obj) < 0) return -1;
    return put_steal(d, g.s_name.ptr(), getattr_or(func, g.s_name.ptr(), name));
}

// The attribute dictionary of a bound wrapper made by a lookup, filled with
// the values it had then; -1 with an error set.
int bound_dict_ready(BoundObject *self) {
    if (!self->dict_func) return 0;
    PyObject *d = self->dict ? self->dict : PyDict_New();
    if (!d) return -1;
    Globals &g = globals();
    if (PyDict_SetItem(d, g.s_func.ptr(), self->dict_func) < 0 ||
        PyDict_SetItem(d, g.s_self.ptr(), self->dict_self) < 0 ||
        PyDict_SetItem(d, g.s_name.ptr(), self->dict_name) < 0) {
        if (d != self->dict) Py_DECREF(d);
        return -1;
    }
    self->dict = d;
    Py_CLEAR(self->dict_func);
    Py_CLEAR(self->dict_self);
    Py_CLEAR(self->dict_name);
    return 0;
}

// The generic attribute operation `Generic`, once the dictionary exists.
template <auto Generic, auto Failed, class... Args>
auto with_dict(PyObject *self, Args... args) -> decltype(Generic(self, args...)) {
    if (bound_dict_ready((BoundObject *)self) < 0) return Failed;
    return Generic(self, args...);
}

PyGetSetDef bound_getset[] = {
    {"__dict__", with_dict<PyObject_GenericGetDict, nullptr, void *>,
     with_dict<PyObject_GenericSetDict, -1, PyObject *, void *>, nullptr, nullptr},
    {"__signature__", bound_signature, nullptr, nullptr, nullptr},
    {"__doc__", bound_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// What the bound wrapper lacks comes from its function, as for a bound method.
PyObject *bound_getattro(PyObject *self_, PyObject *name) {
    auto *self = (BoundObject *)self_;
    if (bound_dict_ready(self) < 0) return nullptr;
    return attr_through(self_, self->dict, self->func, name);
}

// `__name__` as the constructor reads it: getattr(func, "__name__", name).
PyObject *shown_name(PyObject *func, PyObject *name) {
    if (PyFunction_Check(func)) {
        PyObject *n = ((PyFunctionObject *)func)->func_name;
        if (n) return Py_NewRef(n);
    }
    return getattr_or(func, globals().s_name.ptr(), name);
}

// A lookup's bound wrapper: the slots as the constructor sets them, the
// dictionary's entries kept aside until it is asked for.
PyObject *new_bound(MethodObject *method, PyObject *func, PyObject *obj, PyObject *monitor,
                    PyObject *sig, PyObject *name) {
    if (require_alive() < 0) return nullptr;
    PyTypeObject *bt = bound_type();
    auto *self = bt ? (BoundObject *)bt->tp_alloc(bt, 0) : nullptr;
    if (!self) return nullptr;
    self->vectorcall = bound_vectorcall;
    self->func = Py_NewRef(func);
    self->obj = Py_NewRef(obj);
    self->monitor = Py_NewRef(monitor);
    self->sig = Py_NewRef(sig);
    self->name = Py_NewRef(name);
    if (method->hashed_sig == sig) {
        self->hashed_sig = Py_NewRef(sig);
        self->sig_hash = method->sig_hash;
    }
    self->dict_name = shown_name(func, name);
    if (!self->dict_name) {
        Py_DECREF(self);
        return nullptr;
    }
    self->dict_func = Py_NewRef(func);
    self->dict_self = Py_NewRef(obj);
    return (PyObject *)self;
}

int bound_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"func", "obj", "monitor", "sig", "name", nullptr};
    PyObject *func, *obj, *monitor, *sig, *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOOO:_BoundOverflow", (char **)kwlist, &func,
                                     &obj, &monitor, &sig, &name))
        return -1;
    return bound_fill((BoundObject *)self, func, obj, monitor, sig, name);
}

PyObject *bound_reduce(PyObject *self_, PyObject *) {
    auto *self = (BoundObject *)self_;
    if (!slot_or_raise(self->obj, "_obj") || !slot_or_raise(self->name, "_name")) return nullptr;
    PyObject *builtins = PyImport_ImportModule("builtins");
    if (!builtins) return nullptr;
    PyObject *getattr_fn = PyObject_GetAttrString(builtins, "getattr");
    Py_DECREF(builtins);
    if (!getattr_fn) return nullptr;
    return Py_BuildValue("(N(OO))", getattr_fn, self->obj, self->name);
}

PyObject *bound_richcompare(PyObject *a, PyObject *b, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool equal = false;
    if (Py_TYPE(b) == Py_TYPE(a)) {
        auto *x = (BoundObject *)a, *y = (BoundObject *)b;
        if (!slot_or_raise(x->func, "_func") || !slot_or_raise(y->func, "_func") ||
            !slot_or_raise(x->obj, "_obj") || !slot_or_raise(y->obj, "_obj"))
            return nullptr;
        equal = x->func == y->func && x->obj == y->obj;
    }
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

Py_hash_t bound_hash(PyObject *self_) {
    auto *self = (BoundObject *)self_;
    if (!slot_or_raise(self->func, "_func") || !slot_or_raise(self->obj, "_obj")) return -1;
    PyObject *key = Py_BuildValue("(NN)", PyLong_FromVoidPtr(self->func),
                                  PyLong_FromVoidPtr(self->obj));
    if (!key) return -1;
    Py_hash_t h = PyObject_Hash(key);
    Py_DECREF(key);
    return h;
}

int bound_traverse(PyObject *self_, visitproc visit, void *arg) {
    auto *self = (BoundObject *)self_;
    Py_VISIT(Py_TYPE(self_));
    Py_VISIT(self->func);
    Py_VISIT(self->obj);
    Py_VISIT(self->monitor);
    Py_VISIT(self->sig);
    Py_VISIT(self->name);
    Py_VISIT(self->dict);
    Py_VISIT(self->dict_func);
    Py_VISIT(self->dict_self);
    Py_VISIT(self->dict_name);
    Py_VISIT(self->hashed_sig);
    return 0;
}

int bound_clear(PyObject *self_) {
    auto *self = (BoundObject *)self_;
    Py_CLEAR(self->func);
    Py_CLEAR(self->obj);
    Py_CLEAR(self->monitor);
    Py_CLEAR(self->sig);
    Py_CLEAR(self->name);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->dict_func);
    Py_CLEAR(self->dict_self);
    Py_CLEAR(self->dict_name);
    Py_CLEAR(self->hashed_sig);
    return 0;
}

PyMethodDef bound_methods[] = {
    {"__reduce__", bound_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef bound_members[] = {
    {"_func", T_OBJECT_EX, offsetof(BoundObject, func), 0, nullptr},
    {"_obj", T_OBJECT_EX, offsetof(BoundObject, obj), 0, nullptr},
    {"_monitor", T_OBJECT_EX, offsetof(BoundObject, monitor), 0, nullptr},
    {"_sig", T_OBJECT_EX, offsetof(BoundObject, sig), 0, nullptr},
    {"_name", T_OBJECT_EX, offsetof(BoundObject, name), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(BoundObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(BoundObject, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(BoundObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot bound_slots[] = {
    {Py_tp_new, (void *)bound_new},
    {Py_tp_init, (void *)bound_init},
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_methods, bound_methods},
    {Py_tp_members, bound_members},
    {Py_tp_getset, bound_getset},
    {Py_tp_getattro, (void *)bound_getattro},
    {Py_tp_setattro, (void *)with_dict<PyObject_GenericSetAttr, -1, PyObject *, PyObject *>},
    {Py_tp_richcompare, (void *)bound_richcompare},
    {Py_tp_hash, (void *)bound_hash},
    {Py_tp_repr, (void *)bound_repr},
    {Py_tp_descr_get, (void *)bound_descr_get},
    {Py_tp_traverse, (void *)bound_traverse},
    {Py_tp_clear, (void *)bound_clear},
    {Py_tp_dealloc, (void *)gc_dealloc<bound_clear>},
    {0, nullptr},
};

// --- _OverflowMethod ------------------------------------------------------------

int method_fill(MethodObject *self, PyObject *func, PyObject *monitor, PyObject *name) {
    if (require_alive() < 0) return -1;
    Globals &g = globals();
    Py_INCREF(func);
    Py_XSETREF(self->func, func);
    Py_INCREF(monitor);
    Py_XSETREF(self->monitor, monitor);
    Py_INCREF(name);
    Py_XSETREF(self->name, name);
    PyObject *sig = sig_key_of(func);
    if (!sig) return -1;
    Py_XSETREF(self->sig, sig);
    PyObject *d = ensure_dict(&self->dict);
    if (!d) return -1;
    if (put_steal(d, g.s_name.ptr(), getattr_or(func, g.s_name.ptr(), name)) < 0) return -1;
    if (put_steal(d, g.s_qualname.ptr(), getattr_or(func, g.s_qualname.ptr(), name)) < 0) return -1;
    if (put_steal(d, g.s_doc.ptr(), getattr_or(func, g.s_doc.ptr(), Py_None)) < 0) return -1;
    return PyDict_SetItem(d, g.s_marker.ptr(), Py_True);
}

int method_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"func", "monitor", "name", nullptr};
    PyObject *func, *monitor, *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_OverflowMethod", (char **)kwlist, &func,
                                     &monitor, &name))
        return -1;
    return method_fill((MethodObject *)self, func, monitor, name);
}

PyObject *plain_bind(PyObject *func, PyObject *obj, PyObject *type) {
    if (descrgetfunc get = Py_TYPE(func)->tp_descr_get) return get(func, obj, type);
    return PyObject_CallMethod(func, "__get__", "OO", obj, type ? type : Py_None);
}

// The monitor object itself when it is the real monitor (its verdict sets and
// tests are then read in C++), else null.
Monitor *real_monitor(PyObject *monitor) {
    if (Py_TYPE(monitor) != (PyTypeObject *)globals().monitor_type.ptr()) return nullptr;
    return nb::inst_ptr<Monitor>(monitor);
}

// 1 when `sig` is in the monitor's set attribute `attr`, 0 when not.
int sig_in(PyObject *monitor, PyObject *attr, const nb::object *field, PyObject *sig,
           Py_hash_t hash = -1) {
    if (field && field->is_valid()) {
        try {
            return key_in(*field, sig, hash) ? 1 : 0;
        } catch (nb::python_error &e) {
            e.restore();
            return -1;
        }
    }
    PyObject *set = PyObject_GetAttr(monitor, attr);
    if (!set) return -1;
    int rc = PySequence_Contains(set, sig);
    Py_DECREF(set);
    return rc;
}

// A stand-in monitor's heaviness test `method` (by name), as a truth value.
int verdict(PyObject *monitor, PyObject *method, PyObject *func) {
    PyObject *stack[2] = {monitor, func};
    PyObject *result = PyObject_VectorcallMethod(method, stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 nullptr);
    if (!result) return -1;
    int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    return truth;
}

#if PY_VERSION_HEX < 0x030C0000
bool empty_set(const nb::object &set) {
    PyObject *s = set.ptr();
    return s && PyAnySet_CheckExact(s) && PySet_GET_SIZE(s) == 0;
}

// The remembered verdict, or -1 when it may no longer be the one the tests
// would give: a lookup repeated on a hot path reads the same two cache
// entries each time, and an entry is unchanged while its dict keeps its
// version (versions are unique among all dicts).
int remembered_heavy(const HeavyMemo &v, Monitor &m, PyObject *monitor, PyObject *func,
                     PyObject *sig) {
    if (!v.code || v.monitor != monitor || v.sig != sig || !PyFunction_Check(func) ||
        PyFunction_GET_CODE(func) != v.code || !empty_set(m.analysis.learned_heavy))
        return -1;
    PyObject *strict = m.analysis.predict_cache.ptr();
    if (strict != v.strict_dict || !strict || !dict_unchanged(strict, v.strict_version)) return -1;
    if (v.strict) return 1;
    PyObject *relaxed = m.analysis.relaxed_cache.ptr();
    if (relaxed != v.relaxed_dict || !relaxed || !dict_unchanged(relaxed, v.relaxed_version))
        return -1;
    return v.heavy ? 1 : 0;
}

void remember_heavy(HeavyMemo &v, Monitor &m, PyObject *monitor, PyObject *func, PyObject *sig,
                    bool strict, bool heavy) {
    // The whole memo is written before the objects it held are released
    // (their release may run code that looks the method up again).
    HeavyMemo old = v;
    v.monitor = Py_NewRef(monitor);
    v.type = Py_TYPE(monitor);
    v.sig = Py_NewRef(sig);
    v.code = Py_NewRef(PyFunction_GET_CODE(func));
    v.strict_dict = m.analysis.predict_cache.ptr();
    v.strict_version = dict_version(v.strict_dict);
    v.relaxed_dict = m.analysis.relaxed_cache.ptr();
    v.relaxed_version = dict_version(v.relaxed_dict);
    v.strict = strict;
    v.heavy = heavy;
    Py_XDECREF(old.monitor);
    Py_XDECREF(old.sig);
    Py_XDECREF(old.code);
}
#endif

// The real monitor's tests: strict heaviness, else relaxed.
int real_heavy(MethodObject *self, Monitor &m, PyObject *monitor, PyObject *func, PyObject *sig,
               Py_hash_t hash) {
#if PY_VERSION_HEX < 0x030C0000
    int known = remembered_heavy(self->memo, m, monitor, func, sig);
    if (known >= 0) return known;
#endif
    try {
        nb::object key = sig_key(func, sig);
        Py_hash_t h = key.is(sig) ? hash : plain_hash(key);
        bool strict_settled = false, relaxed_settled = false;
        bool strict = predict_heavy(m, func, key, h, &strict_settled);
        bool heavy = strict || relaxed_heavy(m, func, key, h, &relaxed_settled);
#if PY_VERSION_HEX < 0x030C0000
        // Only verdicts read from the caches as they stand, with nothing run
        // between the reads, for the key the wrapper holds.
        if (strict_settled && (strict || relaxed_settled) && key.is(sig) && h != -1 &&
            PyFunction_Check(func) && empty_set(m.analysis.learned_heavy))
            remember_heavy(self->memo, m, monitor, func, sig, strict, heavy);
#endif
        return heavy ? 1 : 0;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

// 1 when a lookup hands out a bound wrapper: the key is neither demoted nor
// incompatible and the method is heavy by the strict or the relaxed test.
int wants_wrapper(MethodObject *self, PyObject *monitor, PyObject *func, PyObject *sig) {
    Globals &g = globals();
    if (Monitor *m = real_monitor(monitor)) {
        Py_hash_t hash = kept_hash(sig, &self->hashed_sig, &self->sig_hash);
        int hit = sig_in(monitor, g.s_demoted.ptr(), &m->control.demoted, sig, hash);
        if (hit == 0)
            hit = sig_in(monitor, g.s_incompatible.ptr(), &m->control.offload_incompatible, sig,
                         hash);
        if (hit != 0) return hit < 0 ? -1 : 0;
        return real_heavy(self, *m, monitor, func, sig, hash);
    }
    int hit = sig_in(monitor, g.s_demoted.ptr(), nullptr, sig);
    if (hit == 0) hit = sig_in(monitor, g.s_incompatible.ptr(), nullptr, sig);
    if (hit != 0) return hit < 0 ? -1 : 0;
    int heavy = verdict(monitor, g.s_predict.ptr(), func);
    if (heavy == 0) heavy = verdict(monitor, g.s_relaxed.ptr(), func);
    return heavy;
}

#if PY_VERSION_HEX < 0x030C0000
// What a lookup through the remembered monitor hands out, when the memo
// still holds the verdict: 0 an ordinary bound method, 1 a bound wrapper,
// -1 not known this way (no error set). A light verdict gives the ordinary
// bound method whatever else holds (stopped, demoted or incompatible give
// it too); a heavy one gives the wrapper only while the monitor runs and
// neither verdict set holds anything (their tests could otherwise run code).
int settled_lookup(MethodObject *self, PyObject *func) {
    const HeavyMemo &v = self->memo;
    PyObject *monitor = self->monitor;
    // The memo holds the monitor, which holds its type: neither address can
    // have been reused while they are still the ones remembered.
    if (!v.monitor || monitor != v.monitor || Py_TYPE(monitor) != v.type || self->sig != v.sig)
        return -1;
    Monitor &m = *nb::inst_ptr<Monitor>(monitor);
    int heavy = remembered_heavy(v, m, monitor, func, v.sig);
    if (heavy != 1) return heavy;
    if (!alive() || !m.control.running || self->hashed_sig != v.sig || self->sig_hash == -1 ||
        !empty_set(m.control.demoted) || !empty_set(m.control.offload_incompatible))
        return -1;
    return 1;
}
#endif

// Each lookup through an instance decides afresh: an ordinary bound method,
// or a bound wrapper that dispatches, for a method that is heavy right now.
PyObject *method_descr_get(PyObject *self_, PyObject *obj, PyObject *type) {
    auto *self = (MethodObject *)self_;
    PyObject *func = slot_or_raise(self->func, "_func");
    if (!func) return nullptr;
    if (!obj || obj == Py_None) {
        Py_INCREF(func);
        return func;
    }
#if PY_VERSION_HEX < 0x030C0000
    // A hot lookup asks the same questions each time: answered from the memo
    // without the tests' own look-ups while nothing they read has changed.
    int known = settled_lookup(self, func);
    if (known == 0) return PyMethod_New(func, obj);
    if (known == 1 && self->name)
        return new_bound(self, func, obj, self->monitor, self->sig, self->name);
#endif
    PyObject *monitor = slot_or_raise(self->monitor, "_monitor");
    if (!monitor) return nullptr;
    int running = monitor == Py_None ? 0 : monitor_running(monitor);
    if (running < 0) return nullptr;
    if (!running) return plain_bind(func, obj, type);
    PyObject *sig = slot_or_raise(self->sig, "_sig");
    if (!sig) return nullptr;
    // Held: the tests may run code that rebinds the slots.
    Py_INCREF(monitor);
    Py_INCREF(func);
    Py_INCREF(sig);
    PyObject *result = nullptr;
    int heavy = wants_wrapper(self, monitor, func, sig);
    if (heavy == 0) {
        result = plain_bind(func, obj, type);
    } else if (heavy > 0) {
        if (PyObject *name = slot_or_raise(self->name, "_name")) {
            Py_INCREF(name);
            result = new_bound(self, func, obj, monitor, sig, name);
            Py_DECREF(name);
        }
    }
    Py_DECREF(sig);
    Py_DECREF(func);
    Py_DECREF(monitor);
    return result;
}

#if PY_VERSION_HEX < 0x030C0000
// Whether `obj`'s class finds this very wrapper under its name: the
// interpreter calls a method descriptor with the instance first only then
// (an instance attribute of that name is found before the class's).
bool called_on_instance(MethodObject *self, PyObject *obj) {
    PyObject *name = self->name;
    if (!name || !PyUnicode_CheckExact(name)) return false;
    return _PyType_Lookup(Py_TYPE(obj), name) == (PyObject *)self;
}

// `func.__get__(obj, type(obj))(*rest)`, without the bound method for a
// plain function (it would call `func(obj, *rest)`).
PyObject *call_plain(PyObject *func, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if (PyFunction_Check(func)) return PyObject_Vectorcall(func, args, nargsf, kwnames);
    PyObject *bound = plain_bind(func, args[0], (PyObject *)Py_TYPE(args[0]));
    if (!bound) return nullptr;
    PyObject *result = PyObject_Vectorcall(
        bound, args + 1, PyVectorcall_NARGS(nargsf) - 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    Py_DECREF(bound);
    return result;
}

// A heavy method's call on the real monitor: dispatched as its bound
// wrapper's call would be, without making one.
PyObject *dispatch_on_instance(MethodObject *self, PyObject *monitor, PyObject *func, PyObject *sig,
                               PyObject *name, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    VectorCall call((PyObject *)self, kDescriptorCall, args + 1,
                    (size_t)(nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    call.with_instance(args, nargsf);
    call.func = func;
    call.sig = sig;
    call.name = name;
    call.sig_hash = kept_hash(sig, &self->hashed_sig, &self->sig_hash);
    call.bound_obj = nb::borrow(args[0]);
    return call_dispatch(monitor, call);
}

// The method looked up through `args[0]` and called with the rest, as one
// step: what the lookup would hand out decides, as in `method_descr_get`,
// and a bound wrapper is made only for a stand-in monitor.
PyObject *call_on_instance(MethodObject *self, PyObject *func, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) {
    PyObject *obj = args[0];
    int known = settled_lookup(self, func);
    if (known == 0) return call_plain(func, args, nargsf, kwnames);
    PyObject *monitor = slot_or_raise(self->monitor, "_monitor");
    if (!monitor) return nullptr;
    if (known != 1) {
        int running = monitor == Py_None ? 0 : monitor_running(monitor);
        if (running < 0) return nullptr;
        if (!running) return call_plain(func, args, nargsf, kwnames);
    }
    PyObject *sig = slot_or_raise(self->sig, "_sig");
    if (!sig) return nullptr;
    // Held: the tests and the call may run code that rebinds the slots.
    Py_INCREF(monitor);
    Py_INCREF(func);
    Py_INCREF(sig);
    Py_INCREF(obj);
    PyObject *result = nullptr;
    int heavy = known == 1 ? 1 : wants_wrapper(self, monitor, func, sig);
    if (heavy == 0) {
        result = call_plain(func, args, nargsf, kwnames);
    } else if (heavy > 0) {
        if (PyObject *name = slot_or_raise(self->name, "_name")) {
            Py_INCREF(name);
            if (real_monitor(monitor)) {
                result = dispatch_on_instance(self, monitor, func, sig, name, args, nargsf,
                                              kwnames);
            } else if (PyObject *bound = new_bound(self, func, obj, monitor, sig, name)) {
                Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
                result = PyObject_Vectorcall(
                    bound, args + 1, (size_t)(nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
                Py_DECREF(bound);
            }
            Py_DECREF(name);
        }
    }
    Py_DECREF(obj);
    Py_DECREF(sig);
    Py_DECREF(func);
    Py_DECREF(monitor);
    return result;
}

// A call of the method wrapper itself. Called with an instance whose class
// finds this wrapper, it is that instance's method call (the interpreter
// calls a method descriptor so, skipping the lookup's bound object);
// otherwise it is the raw function's call, as the class dict's entry.
PyObject *method_vectorcall(PyObject *self_, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    auto *self = (MethodObject *)self_;
    PyObject *func = slot_or_raise(self->func, "_func");
    if (!func) return nullptr;
    Py_INCREF(func);
    PyObject *result = PyVectorcall_NARGS(nargsf) > 0 && called_on_instance(self, args[0])
                           ? call_on_instance(self, func, args, nargsf, kwnames)
                           : PyObject_Vectorcall(func, args, nargsf, kwnames);
    Py_DECREF(func);
    return result;
}

PyObject *method_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *self = PyType_GenericNew(type, args, kwds);
    if (self) ((MethodObject *)self)->vectorcall = method_vectorcall;
    return self;
}
#endif

PyObject *method_reduce(PyObject *self_, PyObject *) {
    auto *self = (MethodObject *)self_;
    if (!slot_or_raise(self->func, "_func")) return nullptr;
    PyObject *identity = identity_fn();
    if (!identity) return nullptr;
    return Py_BuildValue("(N(O))", identity, self->func);
}

int method_traverse(PyObject *self_, visitproc visit, void *arg) {
    auto *self = (MethodObject *)self_;
    Py_VISIT(Py_TYPE(self_));
    Py_VISIT(self->func);
    Py_VISIT(self->monitor);
    Py_VISIT(self->name);
    Py_VISIT(self->sig);
    Py_VISIT(self->dict);
    Py_VISIT(self->hashed_sig);
    Py_VISIT(self->memo.monitor);
    Py_VISIT(self->memo.sig);
    Py_VISIT(self->memo.code);
    return 0;
}

int method_clear(PyObject *self_) {
    auto *self = (MethodObject *)self_;
    Py_CLEAR(self->func);
    Py_CLEAR(self->monitor);
    Py_CLEAR(self->name);
    Py_CLEAR(self->sig);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->hashed_sig);
    Py_CLEAR(self->memo.monitor);
    Py_CLEAR(self->memo.sig);
    Py_CLEAR(self->memo.code);
    return 0;
}

PyGetSetDef method_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", method_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef method_members[] = {
    {"_func", T_OBJECT_EX, offsetof(MethodObject, func), 0, nullptr},
    {"_monitor", T_OBJECT_EX, offsetof(MethodObject, monitor), 0, nullptr},
    {"_name", T_OBJECT_EX, offsetof(MethodObject, name), 0, nullptr},
    {"_sig", T_OBJECT_EX, offsetof(MethodObject, sig), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(MethodObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(MethodObject, weaklist), READONLY, nullptr},
#if PY_VERSION_HEX < 0x030C0000
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
#endif
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot method_slots[] = {
#if PY_VERSION_HEX < 0x030C0000
    {Py_tp_new, (void *)method_new},
    {Py_tp_call, (void *)PyVectorcall_Call},
#else
    // Later interpreters also call a method descriptor found through
    // super() with the instance first, which this wrapper could not tell
    // from a call on the instance's own class: no method-call form there.
    {Py_tp_new, (void *)PyType_GenericNew},
    {Py_tp_call, (void *)method_call},
#endif
    {Py_tp_init, (void *)method_init},
    {Py_tp_descr_get, (void *)method_descr_get},
    {Py_tp_getattro, (void *)method_getattro},
    {Py_tp_repr, (void *)method_repr},
    {Py_tp_methods, method_methods},
    {Py_tp_members, method_members},
    {Py_tp_getset, method_getset},
    {Py_tp_traverse, (void *)method_traverse},
    {Py_tp_clear, (void *)method_clear},
    {Py_tp_dealloc, (void *)gc_dealloc<method_clear>},
    {0, nullptr},
};

}  // namespace

PyType_Spec bound_spec = {"nubera.overflow._BoundOverflow", sizeof(BoundObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                          bound_slots};

PyType_Spec method_spec = {"nubera.overflow._OverflowMethod", sizeof(MethodObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC
#if PY_VERSION_HEX < 0x030C0000
                               | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL
#endif
                           ,
                           method_slots};

nb::object make_method(nb::handle func, nb::handle monitor, nb::handle name) {
    PyTypeObject *type = method_type();
    if (!type) throw nb::python_error();
    nb::object w = nb::steal(type->tp_alloc(type, 0));
    if (!w.is_valid()) throw nb::python_error();
#if PY_VERSION_HEX < 0x030C0000
    ((MethodObject *)w.ptr())->vectorcall = method_vectorcall;
#endif
    if (method_fill((MethodObject *)w.ptr(), func.ptr(), monitor.ptr(), name.ptr()) < 0)
        throw nb::python_error();
    return w;
}

}  // namespace nubera::overflow::icpt
