// The method descriptor put on user classes and the bound wrapper it hands
// out for a heavy method; reads the monitor's verdict sets and heaviness
// tests at each lookup and sends bound calls to execution's dispatch.
#include "analysis.hpp"
#include "interception_wrappers.hpp"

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
    // The instance and function are held for the call's length, since the function may rebind or
    // delete either slot while it runs.
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
        // The caller lent us the slot before args: put the instance there,
        // as bound methods do, and call without copying.
        PyObject **slot = const_cast<PyObject **>(args) - 1;
        PyObject *saved = *slot;
        *slot = obj;
        result = PyObject_Vectorcall(func, slot, nargs + 1, kwnames);
        *slot = saved;
    } else {
        // Keyword values follow the positional ones in a vectorcall vector, so they are copied
        // too. Example: two positional arguments and one keyword give total 4, stack [obj, a0, a1,
        // kw0], and a positional count of 3.
        Py_ssize_t total = nargs + 1 + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        PyObject *small[8];
        // Up to eight entries use the local array; larger calls allocate and free around the call.
        PyObject **stack = total <= 8 ? small : (PyObject **)PyMem_Malloc(total * sizeof(PyObject *));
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
    // A None monitor counts as not running, so the wrapper calls straight through. A negative
    // result from monitor_running is an error already set.
    int running = monitor == Py_None ? 0 : monitor_running(monitor);
    if (running < 0) return nullptr;
    if (!running) return call_bound(self, args, nargsf, kwnames);
    // References are taken on every slot before dispatch. Dispatch can run Python code that
    // rebinds or deletes these writable members, and the values must outlive the call. The done
    // path uses XDECREF because a failed slot read leaves the later ones null.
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
        // kMethodThunk marks the call as a method call. bound_obj is the instance that heads the
        // dispatched tuple, ahead of the caller's arguments.
        VectorCall call(self_, kMethodThunk, args, nargsf, kwnames);
        call.func = func;
        call.sig = sig;
        call.name = name;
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
    // tp_alloc zeroes the object, so the vectorcall pointer must be set here for tp_call
    // (PyVectorcall_Call) to reach bound_vectorcall.
    if (self) self->vectorcall = bound_vectorcall;
    return (PyObject *)self;
}

int bound_fill(BoundObject *self, PyObject *func, PyObject *obj, PyObject *monitor,
               PyObject *sig, PyObject *name) {
    // Fails with RuntimeError once the module state is gone, before any slot is touched.
    if (require_alive() < 0) return -1;
    Globals &g = globals();
    // Each new value is increfed before Py_XSETREF, so filling an object again releases its
    // previous values.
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
    // The instance dict gets three entries under the keys g.s_func, g.s_self and g.s_name. The
    // name entry is taken from the function's own attribute of that name, with `name` as the
    // fallback when it raises AttributeError.
    PyObject *d = ensure_dict(&self->dict);
    if (!d) return -1;
    if (PyDict_SetItem(d, g.s_func.ptr(), func) < 0) return -1;
    if (PyDict_SetItem(d, g.s_self.ptr(), obj) < 0) return -1;
    return put_steal(d, g.s_name.ptr(), getattr_or(func, g.s_name.ptr(), name));
}

int bound_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"func", "obj", "monitor", "sig", "name", nullptr};
    PyObject *func, *obj, *monitor, *sig, *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOOO:_BoundOverflow", (char **)kwlist, &func,
                                     &obj, &monitor, &sig, &name))
        return -1;
    // PyArg_ParseTupleAndKeywords gives borrowed references; bound_fill takes its own.
    return bound_fill((BoundObject *)self, func, obj, monitor, sig, name);
}

PyObject *bound_reduce(PyObject *self_, PyObject *) {
    auto *self = (BoundObject *)self_;
    // T_OBJECT_EX slots can be deleted, so both are checked before their borrowed values go into
    // the tuple.
    if (!slot_or_raise(self->obj, "_obj") || !slot_or_raise(self->name, "_name")) return nullptr;
    PyObject *builtins = PyImport_ImportModule("builtins");
    if (!builtins) return nullptr;
    PyObject *getattr_fn = PyObject_GetAttrString(builtins, "getattr");
    Py_DECREF(builtins);
    if (!getattr_fn) return nullptr;
    // Pickles as getattr(obj, name). Unpickling therefore repeats the attribute lookup through the
    // method descriptor, which decides afresh whether to hand back a wrapper. N hands over the
    // getattr reference.
    return Py_BuildValue("(N(OO))", getattr_fn, self->obj, self->name);
}

PyObject *bound_richcompare(PyObject *a, PyObject *b, int op) {
    // Only equality is defined. A different type compares unequal rather than returning
    // NotImplemented.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool equal = false;
    if (Py_TYPE(b) == Py_TYPE(a)) {
        auto *x = (BoundObject *)a, *y = (BoundObject *)b;
        if (!slot_or_raise(x->func, "_func") || !slot_or_raise(y->func, "_func") ||
            !slot_or_raise(x->obj, "_obj") || !slot_or_raise(y->obj, "_obj"))
            return nullptr;
        // Equal only when both wrap the very same function and instance objects, compared by
        // identity. bound_hash follows the same rule.
        equal = x->func == y->func && x->obj == y->obj;
    }
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

Py_hash_t bound_hash(PyObject *self_) {
    auto *self = (BoundObject *)self_;
    if (!slot_or_raise(self->func, "_func") || !slot_or_raise(self->obj, "_obj")) return -1;
    // Hashes the two addresses as a tuple, so equal wrappers hash equal, matching
    // bound_richcompare.
    PyObject *key = Py_BuildValue("(NN)", PyLong_FromVoidPtr(self->func),
                                  PyLong_FromVoidPtr(self->obj));
    if (!key) return -1;
    Py_hash_t h = PyObject_Hash(key);
    Py_DECREF(key);
    return h;
}

int bound_traverse(PyObject *self_, visitproc visit, void *arg) {
    auto *self = (BoundObject *)self_;
    // Heap-type instances hold a reference to their type, which gc_dealloc releases, so the
    // collector must see it.
    Py_VISIT(Py_TYPE(self_));
    Py_VISIT(self->func);
    Py_VISIT(self->obj);
    Py_VISIT(self->monitor);
    Py_VISIT(self->sig);
    Py_VISIT(self->name);
    Py_VISIT(self->dict);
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
    return 0;
}

PyMethodDef bound_methods[] = {
    {"__reduce__", bound_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// T_OBJECT_EX makes a null slot read raise AttributeError. That is why the code checks each slot
// with slot_or_raise before use.
PyMemberDef bound_members[] = {
    {"_func", T_OBJECT_EX, offsetof(BoundObject, func), 0, nullptr},
    {"_obj", T_OBJECT_EX, offsetof(BoundObject, obj), 0, nullptr},
    {"_monitor", T_OBJECT_EX, offsetof(BoundObject, monitor), 0, nullptr},
    {"_sig", T_OBJECT_EX, offsetof(BoundObject, sig), 0, nullptr},
    {"_name", T_OBJECT_EX, offsetof(BoundObject, name), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(BoundObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(BoundObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot bound_slots[] = {
    {Py_tp_new, (void *)bound_new},
    {Py_tp_init, (void *)bound_init},
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_methods, bound_methods},
    {Py_tp_members, bound_members},
    {Py_tp_getset, dict_getset},
    {Py_tp_richcompare, (void *)bound_richcompare},
    {Py_tp_hash, (void *)bound_hash},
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
    // sig_key_of returns a new reference, so it is stored without an extra incref.
    PyObject *sig = sig_key_of(func);
    if (!sig) return -1;
    Py_XSETREF(self->sig, sig);
    PyObject *d = ensure_dict(&self->dict);
    if (!d) return -1;
    // The dict mirrors the function's name, qualname and doc; name and qualname fall back to
    // `name`, and doc falls back to None. The marker entry is set to True.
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
    // Uses the function's own descriptor slot when it has one. Otherwise it calls Python-level
    // __get__, with None for a missing owner type. For a plain function this yields an ordinary
    // bound method.
    if (descrgetfunc get = Py_TYPE(func)->tp_descr_get) return get(func, obj, type);
    return PyObject_CallMethod(func, "__get__", "OO", obj, type ? type : Py_None);
}

// The monitor object itself when it is the real monitor (its verdict sets and
// tests are then read in C++), else null.
Monitor *real_monitor(PyObject *monitor) {
    // Exact type match only: a subclass of the monitor type is handled through Python attribute
    // reads and method calls.
    if (Py_TYPE(monitor) != (PyTypeObject *)globals().monitor_type.ptr()) return nullptr;
    return nb::inst_ptr<Monitor>(monitor);
}

// 1 when `sig` is in the monitor's set attribute `attr`, 0 when not.
int sig_in(PyObject *monitor, PyObject *attr, const nb::object *field, PyObject *sig) {
    // A real monitor's C++ set is read directly. Otherwise the attribute is fetched and membership
    // is tested with `in`. Returns -1 with an error set on failure.
    if (field && field->is_valid()) {
        try {
            return key_in(*field, sig) ? 1 : 0;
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

int verdict(PyObject *monitor, PyObject *method, PyObject *func, PyObject *sig) {
    if (Monitor *m = real_monitor(monitor)) {
        try {
            // `method` is compared by identity with g.s_predict to choose the strict test; any
            // other name takes the relaxed one.
            bool strict = method == globals().s_predict.ptr();
            nb::object key = sig_key(func, sig);
            return (strict ? predict_heavy(*m, func, key) : relaxed_heavy(*m, func, key)) ? 1 : 0;
        } catch (nb::python_error &e) {
            e.restore();
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
        return -1;
    }
    // stack[0] is the monitor as self, so this calls monitor.<method>(func) and returns the
    // result's truth, or -1 on error.
    PyObject *stack[2] = {monitor, func};
    PyObject *result = PyObject_VectorcallMethod(method, stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!result) return -1;
    int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    return truth;
}

// Each lookup through an instance decides afresh: an ordinary bound method,
// or a bound wrapper that dispatches, for a method that is heavy right now.
PyObject *method_descr_get(PyObject *self_, PyObject *obj, PyObject *type) {
    auto *self = (MethodObject *)self_;
    Globals &g = globals();
    PyObject *func = slot_or_raise(self->func, "_func");
    if (!func) return nullptr;
    // A lookup through the class, or with None as the instance, returns the raw function itself.
    if (!obj || obj == Py_None) {
        Py_INCREF(func);
        return func;
    }
    PyObject *monitor = slot_or_raise(self->monitor, "_monitor");
    if (!monitor) return nullptr;
    int running = monitor == Py_None ? 0 : monitor_running(monitor);
    if (running < 0) return nullptr;
    // With no running monitor, the method binds like the plain function.
    if (!running) return plain_bind(func, obj, type);
    PyObject *sig = slot_or_raise(self->sig, "_sig");
    if (!sig) return nullptr;
    // The monitor, function and key are held across the checks, since monitor code run by sig_in
    // or verdict may rebind this descriptor's slots.
    Py_INCREF(monitor);
    Py_INCREF(func);
    Py_INCREF(sig);
    PyObject *result = nullptr;
    Monitor *real = real_monitor(monitor);
    // A key in the demoted set, then the offload-incompatible set, always binds plainly. The
    // second set is read only when the first misses.
    int hit = sig_in(monitor, g.s_demoted.ptr(), real ? &real->control.demoted : nullptr, sig);
    if (hit == 0)
        hit = sig_in(monitor, g.s_incompatible.ptr(),
                     real ? &real->control.offload_incompatible : nullptr, sig);
    if (hit < 0) goto done;
    if (hit) {
        result = plain_bind(func, obj, type);
        goto done;
    }
    // The strict prediction is asked first and the relaxed test only when it says no. Either one
    // saying heavy gives a bound wrapper.
    hit = verdict(monitor, g.s_predict.ptr(), func, sig);
    if (hit == 0) hit = verdict(monitor, g.s_relaxed.ptr(), func, sig);
    if (hit < 0) goto done;
    if (!hit) {
        result = plain_bind(func, obj, type);
        goto done;
    }
    if (PyObject *name = slot_or_raise(self->name, "_name")) {
        Py_INCREF(name);
        PyTypeObject *bt = bound_type();
        // Allocation bypasses bound_new, so the vectorcall pointer is set here by hand before
        // filling.
        result = bt ? bt->tp_alloc(bt, 0) : nullptr;
        if (result) {
            ((BoundObject *)result)->vectorcall = bound_vectorcall;
            if (bound_fill((BoundObject *)result, func, obj, monitor, sig, name) < 0) Py_CLEAR(result);
        }
        Py_DECREF(name);
    }
done:
    Py_DECREF(sig);
    Py_DECREF(func);
    Py_DECREF(monitor);
    return result;
}

PyObject *method_reduce(PyObject *self_, PyObject *) {
    auto *self = (MethodObject *)self_;
    if (!slot_or_raise(self->func, "_func")) return nullptr;
    PyObject *identity = identity_fn();
    if (!identity) return nullptr;
    // Pickles as identity(func), so unpickling yields the plain function rather than a descriptor.
    // N hands over the _identity reference.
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
    return 0;
}

int method_clear(PyObject *self_) {
    auto *self = (MethodObject *)self_;
    Py_CLEAR(self->func);
    Py_CLEAR(self->monitor);
    Py_CLEAR(self->name);
    Py_CLEAR(self->sig);
    Py_CLEAR(self->dict);
    return 0;
}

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
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_new, (void *)PyType_GenericNew},
    {Py_tp_init, (void *)method_init},
    {Py_tp_descr_get, (void *)method_descr_get},
    {Py_tp_methods, method_methods},
    {Py_tp_members, method_members},
    {Py_tp_getset, dict_getset},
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
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, method_slots};

nb::object make_method(nb::handle func, nb::handle monitor, nb::handle name) {
    PyTypeObject *type = method_type();
    // kept_type has already set RuntimeError when the module state is gone, so python_error
    // carries it.
    if (!type) throw nb::python_error();
    // Stealing the allocation means a failed fill releases the half-built object as the exception
    // unwinds.
    nb::object w = nb::steal(type->tp_alloc(type, 0));
    if (!w.is_valid() || method_fill((MethodObject *)w.ptr(), func.ptr(), monitor.ptr(), name.ptr()) < 0)
        throw nb::python_error();
    return w;
}

}  // namespace nubera::overflow::icpt
