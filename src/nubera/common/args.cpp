// Argument checks shared by the modules; path segments through url.hpp.
#include "nubera/common/args.hpp"

#include "nubera/common/url.hpp"

namespace nubera::args {

namespace {

const char *tp_name_of(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

bool is_single_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
           PyByteArray_Check(value.ptr());
}

}  // namespace

void require_str(nb::handle value, const char *name) {
    if (PyUnicode_Check(value.ptr())) return;
    PyErr_Format(PyExc_TypeError, "%s must be a str, got %s", name, tp_name_of(value));
    throw nb::python_error();
}

void require_text(nb::handle value, const char *name) {
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be a non-empty str, got %s", name,
                     tp_name_of(value));
        throw nb::python_error();
    }
    if (PyUnicode_GET_LENGTH(value.ptr()) == 0) {
        PyErr_Format(PyExc_ValueError, "%s must be a non-empty str, got an empty str", name);
        throw nb::python_error();
    }
}

std::string text_utf8(nb::handle value, const char *name) {
    require_text(value, name);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!utf8) {
        nb::python_error cause;
        PyErr_Format(PyExc_ValueError, "%s %R cannot be sent: it is not valid Unicode text",
                     name, value.ptr());
        nb::python_error outer;
        PyException_SetCause(outer.value().ptr(), nb::borrow(cause.value()).release().ptr());
        throw outer;
    }
    return std::string(utf8, static_cast<size_t>(size));
}

std::string text_segment(nb::handle value, const char *name) {
    return url::path_segment(text_utf8(value, name));
}

std::string id_segment(nb::handle value, const char *name) {
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        // An IntEnum member too is sent as its digits, not its name.
        nb::object digits = nb::steal(PyNumber_ToBase(value.ptr(), 10));
        if (!digits.is_valid()) throw nb::python_error();
        return url::path_segment(text_utf8(digits, name));
    }
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be a non-empty str or an int, got %s", name,
                     tp_name_of(value));
        throw nb::python_error();
    }
    if (PyUnicode_GET_LENGTH(value.ptr()) == 0) {
        PyErr_Format(PyExc_ValueError, "%s must be a non-empty str or an int, got an empty str",
                     name);
        throw nb::python_error();
    }
    return text_segment(value, name);
}

nb::list text_list(nb::handle value, const char *name) {
    if (is_single_text(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a list of str, got %s", name, tp_name_of(value));
        throw nb::python_error();
    }
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a list of str, got %s", name, tp_name_of(value));
        throw nb::python_error();
    }
    PyObject *items = PySequence_List(iterator.ptr());
    if (!items) throw nb::python_error();
    nb::list list = nb::steal<nb::list>(items);
    Py_ssize_t index = 0;
    for (nb::handle item : list) {
        if (!PyUnicode_Check(item.ptr())) {
            PyErr_Format(PyExc_TypeError, "%s must be a list of str, got %s at index %zd", name,
                         tp_name_of(item), index);
            throw nb::python_error();
        }
        if (PyUnicode_GET_LENGTH(item.ptr()) == 0) {
            PyErr_Format(PyExc_ValueError,
                         "%s must be a list of non-empty str, got an empty str at index %zd",
                         name, index);
            throw nb::python_error();
        }
        ++index;
    }
    return list;
}

}  // namespace nubera::args
