// The shape checks of the service's JSON answers and the error of an answer
// of the wrong shape (see answers.hpp). Leans on collections.abc for what a
// mapping is.
#include "nubera/common/answers.hpp"

namespace nubera::answers {

namespace {
constexpr size_t kHowShown = 1000;
}  // namespace

bool is_object(nb::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    if (value.is_none() || PyUnicode_Check(value.ptr()) || PyList_Check(value.ptr()) ||
        PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))
        return false;
    nb::object mapping = nb::module_::import_("collections.abc").attr("Mapping");
    int r = PyObject_IsInstance(value.ptr(), mapping.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool is_list(nb::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

nb::str json_kind(nb::handle value) {
    if (value.is_none()) return nb::str("null");
    if (PyBool_Check(value.ptr())) return nb::str("a boolean");
    if (PyUnicode_Check(value.ptr())) return nb::str("a string");
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return nb::str("a number");
    if (is_list(value)) return nb::str("a list");
    if (is_object(value)) return nb::str("an object");
    return nb::str("a {}").format(nb::str(value.type().attr("__name__")));
}

nb::str malformed_text(nb::handle endpoint, nb::handle how, const char *tail) {
    nb::str where = nb::str(endpoint);
    // A presigned URL's signature never goes into an error text.
    nb::object cut = where.attr("split")("?", 1);
    nb::str shown = nb::len(cut) > 1 ? nb::str("{}?<redacted>").format(cut[0]) : where;
    // `how` may quote the answer: however large that is, the error stays short.
    return nb::str("The service's answer from {} is malformed: {}{}")
        .format(shown, shortened(how, kHowShown), nb::str(tail));
}

[[noreturn]] void malformed(nb::handle endpoint, nb::handle how, const char *tail) {
    nb::str msg = malformed_text(endpoint, how, tail);
    PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
    throw nb::python_error();
}

bool is_integer(nb::handle value) {
    return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
}

nb::str shortened(nb::handle text, size_t limit) {
    nb::str whole = nb::str(text);
    size_t length = nb::len(whole);
    if (length <= limit) return whole;
    nb::object head = nb::steal(PyUnicode_Substring(whole.ptr(), 0, (Py_ssize_t)limit));
    if (!head.is_valid()) throw nb::python_error();
    return nb::str("{}\u2026 ({} characters in all)").format(head, length);
}

nb::str field_is_not(const char *field, nb::handle value, const char *want) {
    return nb::str("\"{}\" is {}, not {}").format(nb::str(field), json_kind(value), nb::str(want));
}

nb::str answer_is_not(nb::handle value, const char *want) {
    return nb::str("it is {}, not {}").format(json_kind(value), nb::str(want));
}

}  // namespace nubera::answers
