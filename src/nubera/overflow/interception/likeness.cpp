// What a wrapper shows of the function it stands for, so that a program
// holding it sees that function: attributes read (and, on a function
// wrapper, written) through, signatures, equality, hashing and copies.
// Leans on the wrapper layouts of interception/wrappers.hpp.
#include "nubera/overflow/interception/wrappers.hpp"

namespace nubera::overflow::icpt {

namespace {

bool same_text(PyObject *name, const nb::object &known) {
    if (name == known.ptr()) return true;
    return PyUnicode_Check(name) && PyUnicode_Compare(name, known.ptr()) == 0;
}

// Texts that every type carries in its own dict: a wrapper that has no value
// of its own shows the function's, not the wrapper type's.
bool type_text(PyObject *name) {
    Globals &g = globals();
    return same_text(name, g.s_doc) || same_text(name, g.s_module);
}

// The names a function wrapper keeps for itself (its marker and the texts
// copied from the function when it was made); every other name that its
// type does not define belongs to the function.
bool own_entry(PyObject *name) {
    Globals &g = globals();
    return same_text(name, g.s_marker) || same_text(name, g.s_wrapped) ||
           same_text(name, g.s_name) || same_text(name, g.s_qualname) ||
           same_text(name, g.s_module) || same_text(name, g.s_doc);
}

// inspect.signature(callable), or NULL with AttributeError when it has none,
// so that `hasattr(wrapper, "__signature__")` stays a plain question.
PyObject *signature_or_attribute_error(PyObject *callable) {
    PyObject *inspect = PyImport_ImportModule("inspect");
    if (!inspect) return nullptr;
    PyObject *sig = PyObject_CallMethod(inspect, "signature", "O", callable);
    Py_DECREF(inspect);
    if (!sig &&
        (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError))) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        // Chained, as `raise AttributeError from exc` would.
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        PyException_SetCause(v2, Py_NewRef(value));
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        PyErr_Restore(t2, v2, tb2);
    }
    return sig;
}

}  // namespace

// A wrapper's attribute: its own (instance dict, type) first; a name it does
// not have, and the type texts it has no value of its own for, come from
// `target`, the wrapped function (read now; null when its slot is empty).
PyObject *attr_through(PyObject *self, PyObject *dict, PyObject *target, PyObject *name) {
    if (target && type_text(name)) {
        PyObject *own = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        if (own) return Py_NewRef(own);
        if (PyErr_Occurred()) return nullptr;
        Py_INCREF(target);
        PyObject *value = PyObject_GetAttr(target, name);
        Py_DECREF(target);
        return value;
    }
    PyObject *value = PyObject_GenericGetAttr(self, name);
    if (value || !target || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    Py_INCREF(target);  // the lookup may run code that rebinds the slot
    value = PyObject_GetAttr(target, name);
    Py_DECREF(target);
    return value;
}

PyObject *callable_getattro(PyObject *self_, PyObject *name) {
    auto *self = (CallableObject *)self_;
    return attr_through(self_, self->dict, self->original, name);
}

// Setting or deleting an attribute that is not the wrapper's own changes the
// function, so the function carries it wherever it runs.
int callable_setattro(PyObject *self_, PyObject *name, PyObject *value) {
    auto *self = (CallableObject *)self_;
    if (!PyUnicode_Check(name) || own_entry(name) || _PyType_Lookup(Py_TYPE(self_), name))
        return PyObject_GenericSetAttr(self_, name, value);
    PyObject *original = slot_or_raise(self->original, "_original");
    if (!original) return -1;
    Py_INCREF(original);
    int rc = PyObject_SetAttr(original, name, value);
    Py_DECREF(original);
    return rc;
}

// Equal to the function it wraps and to any function wrapper of that same
// function, either way round; anything else is left to the other side.
PyObject *callable_richcompare(PyObject *a, PyObject *b, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    PyObject *original = slot_or_raise(((CallableObject *)a)->original, "_original");
    if (!original) return nullptr;
    PyObject *other = b;
    if (Py_TYPE(b) == Py_TYPE(a)) {
        other = slot_or_raise(((CallableObject *)b)->original, "_original");
        if (!other) return nullptr;
    } else if (b != original) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    bool equal = other == original;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// Hashes as the function, so a table keyed by either finds the other.
Py_hash_t callable_hash(PyObject *self_) {
    PyObject *original = slot_or_raise(((CallableObject *)self_)->original, "_original");
    if (!original) return -1;
    Py_INCREF(original);
    Py_hash_t h = PyObject_Hash(original);
    Py_DECREF(original);
    return h;
}

// copy.copy and copy.deepcopy give the wrapper itself, as they give a
// function itself.
PyObject *callable_copy(PyObject *self, PyObject *) { return Py_NewRef(self); }

PyObject *callable_deepcopy(PyObject *self, PyObject *) { return Py_NewRef(self); }

PyObject *method_getattro(PyObject *self_, PyObject *name) {
    auto *self = (MethodObject *)self_;
    return attr_through(self_, self->dict, self->func, name);
}

// The method wrapper found in a class dict is called as the raw function
// found there would be: straight through.
PyObject *method_call(PyObject *self_, PyObject *args, PyObject *kwargs) {
    PyObject *func = slot_or_raise(((MethodObject *)self_)->func, "_func");
    if (!func) return nullptr;
    Py_INCREF(func);
    PyObject *result = PyObject_Call(func, args, kwargs);
    Py_DECREF(func);
    return result;
}

PyObject *method_signature(PyObject *self_, void *) {
    PyObject *func = slot_or_raise(((MethodObject *)self_)->func, "_func");
    if (!func) return nullptr;
    Py_INCREF(func);
    PyObject *sig = signature_or_attribute_error(func);
    Py_DECREF(func);
    return sig;
}

// A bound wrapper's signature is that of the ordinary bound method: the
// function's without its first parameter.
PyObject *bound_signature(PyObject *self_, void *) {
    auto *self = (BoundObject *)self_;
    PyObject *func = slot_or_raise(self->func, "_func");
    PyObject *obj = func ? slot_or_raise(self->obj, "_obj") : nullptr;
    if (!obj) return nullptr;
    PyObject *method = PyMethod_New(func, obj);
    if (!method) return nullptr;
    PyObject *sig = signature_or_attribute_error(method);
    Py_DECREF(method);
    return sig;
}

// The function's docstring, found where pydoc looks (on the type, not
// through the attribute lookup), as a bound method's is.
PyObject *bound_doc(PyObject *self_, void *) {
    PyObject *func = slot_or_raise(((BoundObject *)self_)->func, "_func");
    if (!func) return nullptr;
    Py_INCREF(func);
    PyObject *doc = PyObject_GetAttr(func, globals().s_doc.ptr());
    Py_DECREF(func);
    return doc;
}

// repr() of a wrapper is that of what it stands for: the function, or the
// ordinary bound method of the function and the instance.
PyObject *callable_repr(PyObject *self_) {
    PyObject *original = slot_or_raise(((CallableObject *)self_)->original, "_original");
    if (!original) return nullptr;
    Py_INCREF(original);
    PyObject *text = PyObject_Repr(original);
    Py_DECREF(original);
    return text;
}

PyObject *method_repr(PyObject *self_) {
    PyObject *func = slot_or_raise(((MethodObject *)self_)->func, "_func");
    if (!func) return nullptr;
    Py_INCREF(func);
    PyObject *text = PyObject_Repr(func);
    Py_DECREF(func);
    return text;
}

PyObject *bound_repr(PyObject *self_) {
    auto *self = (BoundObject *)self_;
    PyObject *func = slot_or_raise(self->func, "_func");
    PyObject *obj = func ? slot_or_raise(self->obj, "_obj") : nullptr;
    if (!obj) return nullptr;
    PyObject *method = PyMethod_New(func, obj);
    if (!method) return nullptr;
    PyObject *text = PyObject_Repr(method);
    Py_DECREF(method);
    return text;
}

// Binding a bound wrapper again gives itself, as for a bound method; this
// also makes it a routine to inspect and pydoc, so help() documents the
// method (signature and docstring) rather than the wrapper's type.
PyObject *bound_descr_get(PyObject *self, PyObject *, PyObject *) { return Py_NewRef(self); }

}  // namespace nubera::overflow::icpt
