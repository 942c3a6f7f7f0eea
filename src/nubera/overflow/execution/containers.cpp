// Execution: the caller's containers (lists, dicts, sets, bytearrays) as a
// write-back and its way back read and change them: always through the
// code of the nearest class of the container's type written in C, never
// through an override written in Python, and the four container `_sync_*`
// functions built on that. Leans on the C API alone.
#include "nubera/overflow/execution/internal.hpp"
#include "nubera/overflow/objects.hpp"

#include <cstring>

namespace nubera::overflow {
using namespace exec;

namespace exec {

// A subclass's overridden mutators (a logging __setitem__, a printing
// append) ran once, in the call, and do not run again here; a class written
// in C keeps state of its own beside the built-in's (an OrderedDict's order
// links), which only its own code keeps in step.
PyTypeObject *c_class_of(nb::handle obj) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return type;
    PyObject *mro = type->tp_mro;
    if (mro && PyTuple_Check(mro))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            auto *cls = (PyTypeObject *)PyTuple_GET_ITEM(mro, i);
            if (!(cls->tp_flags & Py_TPFLAGS_HEAPTYPE)) return cls;
        }
    return &PyBaseObject_Type;  // never reached for a container: its base is built in
}

namespace {

// `cls.name(obj, *args)`, the method as the class written in C defines it.
nb::object call_c_method(PyTypeObject *cls, const char *name, nb::handle obj,
                         std::initializer_list<nb::handle> args = {}) {
    nb::object fn = nb::steal(PyObject_GetAttrString((PyObject *)cls, name));
    if (!fn.is_valid()) throw nb::python_error();
    PyObject *stack[4] = {obj.ptr()};
    size_t n = 1;
    for (nb::handle a : args) stack[n++] = a.ptr();
    PyObject *r = PyObject_Vectorcall(fn.ptr(), stack, n, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A set element whose hashing and comparison run no Python code, told
// without running any: a plain atom, or a tuple (of the built-in type) of
// such elements, whose items are read in place.
bool hashed_in_c(nb::handle o, int depth = 0) {
    PyObject *p = o.ptr();
    if (plain_atom(p)) return true;
    if (!PyTuple_CheckExact(p) || depth > 8) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p); ++i)
        if (!hashed_in_c(PyTuple_GET_ITEM(p, i), depth + 1)) return false;
    return true;
}

}  // namespace

bool is_container(nb::handle o) {
    PyObject *p = o.ptr();
    return PyList_Check(p) || PyDict_Check(p) || PySet_Check(p) || PyByteArray_Check(p);
}

nb::object dict_items_in_order(nb::handle d) {
    PyTypeObject *cls = c_class_of(d);
    nb::object items = cls == &PyDict_Type
                           ? nb::steal(PyDict_Items(d.ptr()))
                           : nb::steal(PySequence_List(call_c_method(cls, "items", d).ptr()));
    if (!items.is_valid()) throw nb::python_error();
    return items;
}

void dict_put(nb::handle d, nb::handle key, nb::handle value) {
    PyTypeObject *cls = c_class_of(d);
    int r = cls == &PyDict_Type
                ? PyDict_SetItem(d.ptr(), key.ptr(), value.ptr())
                : cls->tp_as_mapping->mp_ass_subscript(d.ptr(), key.ptr(), value.ptr());
    if (r < 0) throw nb::python_error();
}

void dict_remove(nb::handle d, nb::handle key) {
    PyTypeObject *cls = c_class_of(d);
    int r = cls == &PyDict_Type ? PyDict_DelItem(d.ptr(), key.ptr())
                                : cls->tp_as_mapping->mp_ass_subscript(d.ptr(), key.ptr(), nullptr);
    if (r < 0) throw nb::python_error();
}

void set_add(nb::handle s, nb::handle member) {
    PyTypeObject *cls = c_class_of(s);
    if (cls == &PySet_Type) {
        if (PySet_Add(s.ptr(), member.ptr()) < 0) throw nb::python_error();
        return;
    }
    call_c_method(cls, "add", s, {member});
}

void set_discard(nb::handle s, nb::handle member) {
    PyTypeObject *cls = c_class_of(s);
    if (cls == &PySet_Type) {
        if (PySet_Discard(s.ptr(), member.ptr()) < 0) throw nb::python_error();
        return;
    }
    call_c_method(cls, "discard", s, {member});
}

void assign_range(nb::handle seq, Py_ssize_t lo, Py_ssize_t hi, nb::handle items) {
    PyTypeObject *cls = c_class_of(seq);
    if (cls == &PyList_Type) {
        if (PyList_SetSlice(seq.ptr(), lo, hi, items.ptr()) < 0) throw nb::python_error();
        return;
    }
    nb::object start = nb::steal(PyLong_FromSsize_t(lo));
    nb::object stop = hi == PY_SSIZE_T_MAX ? nb::none() : nb::steal(PyLong_FromSsize_t(hi));
    if (!start.is_valid() || !stop.is_valid()) throw nb::python_error();
    nb::object range = nb::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    if (!range.is_valid()) throw nb::python_error();
    if (cls->tp_as_mapping->mp_ass_subscript(seq.ptr(), range.ptr(), items.ptr()) < 0)
        throw nb::python_error();
}

// Whether the caller's container still holds what was sent: the same
// elements (the same objects, in the same order), the same bytes of a
// bytearray. Runs no Python code, so no other thread can change the
// container between this test and the write-back that follows it.
bool still_as_sent(nb::handle local, nb::handle sent) {
    PyObject *l = local.ptr(), *s = sent.ptr();
    if (PyByteArray_Check(l)) {
        if (!PyBytes_Check(s) || PyByteArray_GET_SIZE(l) != PyBytes_GET_SIZE(s)) return false;
        return std::memcmp(PyByteArray_AS_STRING(l), PyBytes_AS_STRING(s),
                           (size_t)PyBytes_GET_SIZE(s)) == 0;
    }
    if (PyList_Check(l)) {
        if (!PyList_Check(s) || PyList_GET_SIZE(l) != PyList_GET_SIZE(s)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i)
            if (PyList_GET_ITEM(l, i) != PyList_GET_ITEM(s, i)) return false;
        return true;
    }
    if (PyDict_Check(l)) {
        if (!PyDict_Check(s) || PyDict_GET_SIZE(l) != PyDict_GET_SIZE(s)) return false;
        if (c_class_of(local) == &PyDict_Type && c_class_of(sent) == &PyDict_Type) {
            Py_ssize_t i = 0, j = 0;
            PyObject *lk, *lv, *sk, *sv;
            while (PyDict_Next(s, &j, &sk, &sv)) {
                if (!PyDict_Next(l, &i, &lk, &lv) || lk != sk || lv != sv) return false;
            }
            return true;
        }
        // In the order each one's own class keeps (an OrderedDict's links).
        nb::object li = dict_items_in_order(local), si = dict_items_in_order(sent);
        Py_ssize_t n = PyList_GET_SIZE(si.ptr());
        if (PyList_GET_SIZE(li.ptr()) != n) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *a = PyList_GET_ITEM(li.ptr(), i), *b = PyList_GET_ITEM(si.ptr(), i);
            if (PyTuple_GET_ITEM(a, 0) != PyTuple_GET_ITEM(b, 0) ||
                PyTuple_GET_ITEM(a, 1) != PyTuple_GET_ITEM(b, 1))
                return false;
        }
        return true;
    }
    if (PySet_Check(l)) {
        if (!PyAnySet_Check(s) || PySet_GET_SIZE(l) != PySet_GET_SIZE(s)) return false;
        // Iterating a set and hashing its atoms stay in C; an element of
        // another kind was not sent.
        nb::object it = nb::steal(PyObject_GetIter(l));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object e = nb::steal(raw);
            if (!hashed_in_c(e)) return false;
            int has = PySet_Contains(s, e.ptr());
            if (has < 0) throw nb::python_error();
            if (!has) return false;
        }
        if (PyErr_Occurred()) throw nb::python_error();
        return true;
    }
    return false;
}

// The caller's container as a capture run sends it, for `still_as_sent`:
// a dict as a plain one in the order the caller's iterates.
nb::object shallow_copy(nb::handle obj) {
    PyObject *p = obj.ptr(), *copy = nullptr;
    if (PyByteArray_Check(p)) {
        copy = PyBytes_FromStringAndSize(PyByteArray_AS_STRING(p), PyByteArray_GET_SIZE(p));
    } else if (PyList_Check(p)) {
        copy = PyList_GetSlice(p, 0, PY_SSIZE_T_MAX);
    } else if (PyDict_Check(p)) {
        if (c_class_of(obj) == &PyDict_Type) {
            copy = PyDict_Copy(p);
        } else {
            nb::object items = dict_items_in_order(obj);
            copy = PyDict_New();
            for (Py_ssize_t i = 0; copy && i < PyList_GET_SIZE(items.ptr()); ++i) {
                PyObject *item = PyList_GET_ITEM(items.ptr(), i);
                if (PyDict_SetItem(copy, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) < 0)
                    Py_CLEAR(copy);
            }
        }
    } else {
        copy = PySet_New(p);
    }
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

void sync_bytearray(nb::handle local, nb::handle remote) {
    if (!PyBytes_Check(remote.ptr()) && !PyByteArray_Check(remote.ptr()))
        raise_sync_error("bytearray write-back type mismatch");
    if (!PyByteArray_Check(local.ptr())) raise_sync_error("bytearray write-back type mismatch");
    // The bytes are read through the buffer, not the copy's methods.
    nb::object data = nb::steal(PyBytes_FromObject(remote.ptr()));
    if (!data.is_valid()) throw nb::python_error();
    PyTypeObject *cls = c_class_of(local);
    nb::object all = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
    if (!all.is_valid()) throw nb::python_error();
    if (cls->tp_as_mapping->mp_ass_subscript(local.ptr(), all.ptr(), data.ptr()) < 0)
        throw nb::python_error();
}

void sync_list(nb::handle local, nb::handle remote) {
    if (!PyList_Check(remote.ptr()) || !PyList_Check(local.ptr()))
        raise_sync_error("list write-back type mismatch");
    // A plain list of the copy's items (a copy of a subclass is not iterated).
    nb::object items = nb::steal(PyList_GetSlice(remote.ptr(), 0, PY_SSIZE_T_MAX));
    if (!items.is_valid()) throw nb::python_error();
    assign_range(local, 0, PY_SSIZE_T_MAX, items);
}

void sync_dict(nb::handle local, nb::handle remote) {
    if (!PyDict_Check(remote.ptr()) || !PyDict_Check(local.ptr()))
        raise_sync_error("dict write-back type mismatch");
    PyTypeObject *cls = c_class_of(local);
    if (cls == &PyDict_Type && c_class_of(remote) == &PyDict_Type) {
        PyDict_Clear(local.ptr());
        PyObject *key, *value;
        Py_ssize_t at = 0;
        while (PyDict_Next(remote.ptr(), &at, &key, &value))  // read from its table
            if (PyDict_SetItem(local.ptr(), key, value) < 0) throw nb::python_error();
        return;
    }
    // Read in the order the copy's own class keeps, written so that the
    // caller's keeps that order too.
    nb::object items = dict_items_in_order(remote);
    if (cls == &PyDict_Type)
        PyDict_Clear(local.ptr());
    else
        call_c_method(cls, "clear", local);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *item = PyList_GET_ITEM(items.ptr(), i);
        dict_put(local, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1));
    }
}

void sync_set(nb::handle local, nb::handle remote) {
    if (!PyAnySet_Check(remote.ptr()) || !PySet_Check(local.ptr()))
        raise_sync_error("set write-back type mismatch");
    nb::object members = nb::steal(PySet_Type.tp_iter(remote.ptr()));
    if (!members.is_valid()) throw nb::python_error();
    nb::object kept = nb::steal(PySequence_List(members.ptr()));
    if (!kept.is_valid()) throw nb::python_error();
    PyTypeObject *cls = c_class_of(local);
    if (cls == &PySet_Type) {
        if (PySet_Clear(local.ptr()) < 0) throw nb::python_error();
    } else {
        call_c_method(cls, "clear", local);
    }
    for (nb::handle m : kept) set_add(local, m);
}

}  // namespace exec
}  // namespace nubera::overflow
