// The cheap size estimate of one call argument: sizes that objects report
// themselves, lengths of strings and bytes, one level of containers, and the
// interpreter's shallow size (through the module's `sys`) for the rest.
#include "stash.hpp"

#include "nubera/common/py.hpp"

namespace nubera::stash {
using namespace nb::literals;

namespace {

// True when the attribute lookup gives back an object, so an attribute whose value is None still
// counts as present.
bool has(nb::handle obj, const char *name) { return py::getattr_or_null(obj, name).is_valid(); }

// Goes through int(), so an `nbytes` of 12.7 gives 12. A value that int() rejects raises, and
// estimate_arg_size turns that into 0.
nb::object as_int(nb::handle value) {
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// PyObject_Size counts code points for a str, not encoded bytes: "é" measures 1.
nb::object length(nb::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw nb::python_error();
    return nb::int_(n);
}

// Reads `sys` from the module's settings on every call, so a module dict without it raises
// AttributeError.
nb::object getsizeof(nb::handle obj) { return setting("sys").attr("getsizeof")(obj); }

nb::object add(nb::handle a, nb::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool is_text_or_bytes(nb::handle obj) {
    return PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr()) || PyUnicode_Check(obj.ptr());
}

// Measures the members of a top-level container without recursion and without the file-proxy or
// memory_usage cases. A nested list counts only its own getsizeof.
nb::object shallow_size(nb::handle obj) {
    if (has(obj, "nbytes")) return as_int(obj.attr("nbytes"));
    if (is_text_or_bytes(obj)) return length(obj);
    return getsizeof(obj);
}

nb::object measure(nb::handle obj) {
    // An object with both `_data` and `_filename` is measured by the length of `_data`, before
    // `nbytes` is looked at.
    if (has(obj, "_data") && has(obj, "_filename")) return length(obj.attr("_data"));
    if (has(obj, "nbytes")) return as_int(obj.attr("nbytes"));
    if (has(obj, "memory_usage")) {
        nb::object usage = obj.attr("memory_usage")("deep"_a = true);
        // A usage that has sum() is summed first, e.g. a per-column result. Otherwise the usage
        // itself is taken as the number.
        if (has(usage, "sum")) return as_int(usage.attr("sum")());
        return as_int(usage);
    }
    if (is_text_or_bytes(obj)) return length(obj);
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        nb::object total = getsizeof(obj);
        // The list's own getsizeof plus each member's shallow size: [b"abc", "de"] gives
        // getsizeof(list) + 3 + 2.
        for (nb::handle item : obj) total = add(total, shallow_size(item));
        return total;
    }
    if (PyDict_Check(obj.ptr())) {
        nb::object total = getsizeof(obj);
        // Both the key and the value of each pair are added to the dict's own getsizeof.
        for (nb::handle pair : obj.attr("items")()) {
            total = add(total, shallow_size(pair[0]));
            total = add(total, shallow_size(pair[1]));
        }
        return total;
    }
    return getsizeof(obj);
}

nb::object estimate_arg_size(nb::handle obj) {
    try {
        return measure(obj);
    } catch (nb::python_error &e) {
        // Only Exception subclasses count as a failed measurement. KeyboardInterrupt and
        // SystemExit still propagate.
        if (!is_exception(e)) throw;
        return nb::int_(0);
    }
}

}  // namespace

void register_estimate(nb::module_ &m) {
    m.def("estimate_arg_size", &estimate_arg_size, "obj"_a.none(),
          nb::sig("def estimate_arg_size(obj: Any) -> int"),
          "A cheap estimate of obj's size in bytes, without serialising it: the length of a "
          "file proxy's bytes, an `nbytes` attribute, `memory_usage(deep=True)` (summed), the "
          "length of a str, bytes or bytearray, one level of a list, tuple or dict (each member "
          "by `_shallow_size`), else sys.getsizeof(obj). Any error while measuring gives 0.\n\n"
          "Raises nothing: a failed measurement counts as 0.");
    m.def("_shallow_size", &shallow_size, "obj"_a.none(),
          nb::sig("def _shallow_size(obj: Any) -> int"),
          "The size of one member of a top-level container: its `nbytes`, the length of a str, "
          "bytes or bytearray, else sys.getsizeof(obj). Errors propagate.");
}

}  // namespace nubera::stash
