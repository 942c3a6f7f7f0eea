// Checking and encoding of the job ids that the job workspace calls put in
// their URLs; leans on the shared path-segment encoder of nubera/common.
#include "job_id.hpp"

#include "upload_pool.hpp"

#include "nubera/common/url.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace nubera::workspace {

namespace {

// The id's UTF-8 text; an int becomes its decimal digits (an IntEnum too,
// not its member name).
std::string job_id_utf8(nb::handle job_id) {
    check_job_id(job_id);
    nb::object text = PyUnicode_Check(job_id.ptr()) ? nb::borrow(job_id)
                                                     : nb::steal(PyObject_Str(nb::int_(job_id).ptr()));
    if (!text.is_valid()) throw nb::python_error();
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!utf8) {
        // A lone surrogate has no UTF-8 form: no URL can carry it.
        nb::python_error cause;
        nb::str msg = nb::str("job_id {!r} cannot be sent: it is not valid Unicode text").format(job_id);
        raise_with_cause(PyExc_ValueError, nb::cast<std::string>(msg), cause.value());
    }
    return std::string(utf8, (size_t)n);
}

}  // namespace

void check_job_id(nb::handle job_id) {
    bool text = PyUnicode_Check(job_id.ptr());
    if (!text && (!PyLong_Check(job_id.ptr()) || PyBool_Check(job_id.ptr()))) {
        PyErr_Format(PyExc_TypeError, "job_id must be a non-empty str or an int, got %s",
                     Py_TYPE(job_id.ptr())->tp_name);
        throw nb::python_error();
    }
    if (text && PyUnicode_GET_LENGTH(job_id.ptr()) == 0)
        throw nb::value_error("job_id must be a non-empty str or an int, got an empty str");
}

nb::str job_id_segment(nb::handle job_id) {
    std::string segment = url::path_segment(job_id_utf8(job_id));
    return nb::str(segment.data(), segment.size());
}

}  // namespace nubera::workspace
