// What a module, class, plain object or container already holds under a
// name or constant key, read without running any of the object's code (no
// descriptor, __getattr__ or __getitem__), for the shared-state analysis.
// Leans on the type and instance dicts only.
#include "nubera/overflow/analysis/internal.hpp"

namespace nubera::overflow::analysis {

bool class_held_state(nb::handle held) {
    if (Py_TYPE(held.ptr())->tp_descr_get || PyType_Check(held.ptr()) || PyModule_Check(held.ptr()))
        return false;
    return !is_immutable_atom(held);
}

nb::object class_member(nb::handle cls, nb::handle name) {
    nb::object mro = nb::borrow(((PyTypeObject *)cls.ptr())->tp_mro);
    if (!mro.is_valid() || !PyTuple_Check(mro.ptr())) return nb::object();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        PyObject *dict = ((PyTypeObject *)PyTuple_GET_ITEM(mro.ptr(), i))->tp_dict;
        if (!dict) continue;
        PyObject *v = PyDict_GetItemWithError(dict, name.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return nb::object();
}

nb::object namespace_member(nb::handle ns, nb::handle name) {
    if (PyModule_Check(ns.ptr())) return dict_get(nb::handle(PyModule_GetDict(ns.ptr())), name);
    if (!PyType_Check(ns.ptr())) return nb::object();
    return class_member(ns, name);
}

namespace {

// The instance dict of an object whose type looks attributes up the plain
// way; null when it has none.
nb::object plain_instance_dict(nb::handle obj) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (tp->tp_dictoffset == 0 || tp->tp_getattro != PyObject_GenericGetAttr) return nb::object();
    PyObject *d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) {
        // No dict to read: nothing is known to be held there.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    nb::object dict = nb::steal(d);
    return PyDict_Check(d) ? dict : nb::object();
}

}  // namespace

nb::object held_member(nb::handle obj, nb::handle name) {
    if (PyModule_Check(obj.ptr()) || PyType_Check(obj.ptr())) return namespace_member(obj, name);
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (tp->tp_getattro != PyObject_GenericGetAttr) return nb::object();
    nb::object on_type = class_member(nb::handle((PyObject *)tp), name);
    // A property or slot decides what the name gives: its code would run.
    if (on_type.is_valid() && Py_TYPE(on_type.ptr())->tp_descr_set) return nb::object();
    nb::object dict = plain_instance_dict(obj);
    if (dict.is_valid()) {
        nb::object v = dict_get(dict, name);
        if (v.is_valid()) return v;
    }
    if (on_type.is_valid() && !Py_TYPE(on_type.ptr())->tp_descr_get) return on_type;
    return nb::object();
}

nb::object held_item(nb::handle obj, nb::handle key) {
    // A dict's own keys compare with the constant only on a hash match.
    if (PyDict_CheckExact(obj.ptr())) {
        if (!PyUnicode_CheckExact(key.ptr()) && !PyLong_CheckExact(key.ptr())) return nb::object();
        return dict_get(obj, key);
    }
    if (!PyLong_CheckExact(key.ptr()) ||
        (!PyList_CheckExact(obj.ptr()) && !PyTuple_CheckExact(obj.ptr())))
        return nb::object();
    Py_ssize_t k = PyLong_AsSsize_t(key.ptr());
    if (k == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // past any length: out of range
        return nb::object();
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(obj.ptr());
    if (k < 0) k += n;
    if (k < 0 || k >= n) return nb::object();
    return nb::borrow(PySequence_Fast_GET_ITEM(obj.ptr(), k));
}

nb::object own_class_state_names(nb::handle self_obj) {
    nb::object names = nb::steal(PyFrozenSet_New(nullptr));
    if (!names.is_valid()) throw nb::python_error();
    nb::object dict = plain_instance_dict(self_obj);
    if (!dict.is_valid()) return names;
    nb::object found = nb::steal(PySet_New(nullptr));
    if (!found.is_valid()) throw nb::python_error();
    nb::handle cls((PyObject *)Py_TYPE(self_obj.ptr()));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) continue;
        nb::object held = class_member(cls, nb::handle(key));
        if (held.is_valid() && class_held_state(held) && PySet_Add(found.ptr(), key) < 0)
            throw nb::python_error();
    }
    if (PySet_GET_SIZE(found.ptr()) == 0) return names;
    names = nb::steal(PyFrozenSet_New(found.ptr()));
    if (!names.is_valid()) throw nb::python_error();
    return names;
}

}  // namespace nubera::overflow::analysis
