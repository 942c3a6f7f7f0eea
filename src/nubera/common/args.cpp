// Argument checks shared by the modules; path segments through url.hpp.
#include "nubera/common/args.hpp"

#include "nubera/common/url.hpp"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

namespace nubera::args {

namespace {

// The C-level type name, shown in TypeError texts in place of the value.
const char *tp_name_of(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Each of these is iterable, but is refused where a list is wanted instead of being read item by
// item.
bool is_single_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
           PyByteArray_Check(value.ptr());
}

[[noreturn]] void refuse_type(nb::handle value, const char *name, const char *what) {
    PyErr_Format(PyExc_TypeError, "%s must be %s, got %s", name, what, tp_name_of(value));
    throw nb::python_error();
}

// %R shows the value's repr, so a ValueError quotes what was given, while refuse_type names only
// its type.
[[noreturn]] void refuse_value(nb::handle value, const char *name, const char *what) {
    PyErr_Format(PyExc_ValueError, "%s must be %s, got %R", name, what, value.ptr());
    throw nb::python_error();
}

// The value of a real number, else TypeError. A bool is refused: True for a
// count or a limit is a slip, not a 1.
double real_number(nb::handle value, const char *name, const char *what) {
    // bool is tested first because it is an int subclass. str and bytes are refused before
    // conversion so a numeric text is not read as a number.
    PyObject *v = value.ptr();
    if (PyBool_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v)) refuse_type(value, name, what);
    if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
    // && binds tighter than ||, so the last clause means the type has a number table with a
    // __float__ slot. Ints, __index__ objects and __float__ objects all go through
    // PyFloat_AsDouble.
    if (PyLong_Check(v) || PyIndex_Check(v) ||
        Py_TYPE(v)->tp_as_number && Py_TYPE(v)->tp_as_number->nb_float) {
        double d = PyFloat_AsDouble(v);
        // -1.0 with an error set tells a failure from a real -1.0. Only OverflowError (an int too
        // large for a double, such as 10**400) becomes a ValueError quoting the value; any other
        // error propagates.
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
            PyErr_Clear();
            refuse_value(value, name, what);
        }
        return d;
    }
    refuse_type(value, name, what);
}

long long whole_number(nb::handle value, const char *name, const char *what) {
    PyObject *v = value.ptr();
    // Accepts an int or an object with __index__, never a bool; a float is refused however whole.
    if (PyBool_Check(v) || !(PyLong_Check(v) || (!PyFloat_Check(v) && PyIndex_Check(v))))
        refuse_type(value, name, what);
    int overflow = 0;
    nb::object index = nb::steal(PyNumber_Index(v));
    if (!index.is_valid()) throw nb::python_error();
    long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    // 2**63 or more reads "must be below 2**63". A value below -2**63 gets the caller's own
    // wording, as any negative value would from the range checks.
    if (overflow > 0) refuse_value(value, name, "below 2**63");
    if (overflow < 0) refuse_value(value, name, what);
    return n;
}

// "parts" and 2 give "parts[2]".
std::string item_name(const char *name, size_t index) {
    return std::string(name) + "[" + std::to_string(index) + "]";
}

}  // namespace

// The empty str passes here, unlike in require_text.
void require_str(nb::handle value, const char *name) {
    if (PyUnicode_Check(value.ptr())) return;
    PyErr_Format(PyExc_TypeError, "%s must be a str, got %s", name, tp_name_of(value));
    throw nb::python_error();
}

// The type is checked first (TypeError), then the length (ValueError).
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

// The size is taken from the interpreter, so a text holding a NUL character keeps it and is not
// cut short.
std::string text_utf8(nb::handle value, const char *name) {
    require_text(value, name);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!utf8) {
        // Constructing python_error fetches and clears the pending encoding error, so the
        // ValueError formatted next is the only one pending. That ValueError is fetched as `outer`
        // and gets the encoding error as its __cause__.
        nb::python_error cause;
        PyErr_Format(PyExc_ValueError, "%s %R cannot be sent: it is not valid Unicode text", name,
                     value.ptr());
        nb::python_error outer;
        // PyException_SetCause steals a reference, hence the new borrowed reference released into
        // it.
        PyException_SetCause(outer.value().ptr(), nb::borrow(cause.value()).release().ptr());
        throw outer;
    }
    return std::string(utf8, static_cast<size_t>(size));
}

std::string text_segment(nb::handle value, const char *name) {
    return url::path_segment(text_utf8(value, name));
}

std::string id_segment(nb::handle value, const char *name) {
    // bool is excluded because it is an int subclass. PyNumber_ToBase(value, 10) gives the decimal
    // digits, so an IntEnum member of value 7 is sent as "7".
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        // An IntEnum member too is sent as its digits, not its name.
        nb::object digits = nb::steal(PyNumber_ToBase(value.ptr(), 10));
        if (!digits.is_valid()) throw nb::python_error();
        return url::path_segment(text_utf8(digits, name));
    }
    // Any other type is refused before the emptiness check, and both errors use the same wording
    // as the int branch.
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
    // Tested before iterating, because "abc" would otherwise pass as ["a", "b", "c"].
    if (is_single_text(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a list of str, got %s", name, tp_name_of(value));
        throw nb::python_error();
    }
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) {
        // Only a TypeError from iter() means "not iterable" and is reworded; any other error
        // raised by __iter__ propagates as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a list of str, got %s", name, tp_name_of(value));
        throw nb::python_error();
    }
    // The whole iterable is read into a new list before any item is checked, so a generator is
    // consumed even when an item is refused. The error gives the 0-based index: ["a", ""] is
    // refused at index 1.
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
                         "%s must be a list of non-empty str, got an empty str at index %zd", name,
                         index);
            throw nb::python_error();
        }
        ++index;
    }
    return list;
}

// Only 0x21 to 0x7E pass, so a space, a tab, a line break or any non-ASCII character is refused.
// The message gives the 1-based position and the code point: "abc\n" is refused as character 4 of
// 4, U+000A.
std::string api_key(nb::handle value, const char *name) {
    require_text(value, name);
    Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(value.ptr(), i);
        if (c > 0x20 && c < 0x7F) continue;
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", (unsigned)c);
        PyErr_Format(PyExc_ValueError,
                     "%s must be printable ASCII without white space; character %zd of %zd "
                     "is %s",
                     name, i + 1, length, code);
        throw nb::python_error();
    }
    // Every character is ASCII at this point, so the UTF-8 form is the same bytes.
    return std::string(PyUnicode_AsUTF8(value.ptr()));
}

void sha256_digest(nb::handle value, const char *name) {
    const char *what = "a SHA-256 digest (64 hexadecimal digits)";
    if (!PyUnicode_Check(value.ptr())) refuse_type(value, name, what);
    // The text must be exactly 64 characters, each an ASCII hexadecimal digit in either case. The
    // check c < 0x80 keeps values outside the unsigned char range away from isxdigit. The text is
    // checked, not returned or lowered.
    bool hex = PyUnicode_GET_LENGTH(value.ptr()) == 64;
    for (Py_ssize_t i = 0; hex && i < 64; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(value.ptr(), i);
        hex = c < 0x80 && std::isxdigit((int)c);
    }
    if (!hex) refuse_value(value, name, what);
}

void instance_of(nb::handle value, nb::handle cls, const char *name, const char *what) {
    // isinstance may run a __instancecheck__ that raises; that error propagates.
    int found = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (found < 0) throw nb::python_error();
    if (!found) refuse_type(value, name, what);
}

nb::list str_items(nb::handle value, const char *name) {
    const char *what = "a str or an iterable of str";
    // bytes and bytearray are refused because iterating them gives ints. A str is not refused:
    // iterated here it would give its characters, which is why the caller handles a single str
    // first.
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        refuse_type(value, name, what);
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        refuse_type(value, name, what);
    }
    nb::list list = nb::steal<nb::list>(PySequence_List(iterator.ptr()));
    if (!list.is_valid()) throw nb::python_error();
    Py_ssize_t index = 0;
    for (nb::handle item : list) {
        if (!PyUnicode_Check(item.ptr())) {
            PyErr_Format(PyExc_TypeError, "%s must be %s, got %s at index %zd", name, what,
                         tp_name_of(item), index);
            throw nb::python_error();
        }
        ++index;
    }
    return list;
}

// PyOS_FSPath gives a str or bytes, and only a str passes. So a bytes path such as b"/tmp" is
// refused with the same TypeError as a non-path.
void path_like(nb::handle value, const char *name) {
    if (PyUnicode_Check(value.ptr())) return;
    nb::object path = nb::steal(PyOS_FSPath(value.ptr()));
    if (path.is_valid() && PyUnicode_Check(path.ptr())) return;
    // An error other than TypeError from a __fspath__ propagates. PyErr_Clear has nothing to clear
    // when a bytes path left no error.
    if (!path.is_valid() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    refuse_type(value, name, "a str or an os.PathLike");
}

void optional_str(nb::handle value, const char *name) {
    if (value.is_none() || PyUnicode_Check(value.ptr())) return;
    refuse_type(value, name, "a str or None");
}

bool require_bool(nb::handle value, const char *name) {
    if (!PyBool_Check(value.ptr())) refuse_type(value, name, "a bool");
    // bool has exactly two instances, so identity with True decides the value.
    return value.ptr() == Py_True;
}

void require_callable(nb::handle value, const char *name) {
    if (!PyCallable_Check(value.ptr())) refuse_type(value, name, "callable");
}

void optional_callable(nb::handle value, const char *name) {
    if (!value.is_none() && !PyCallable_Check(value.ptr()))
        refuse_type(value, name, "callable or None");
}

double positive_number(nb::handle value, const char *name) {
    const char *what = "a positive number";
    double d = real_number(value, name, what);
    // !(d > 0) is also true for NaN, which fails every comparison, and isfinite refuses the
    // infinities. So 0, -1, NaN and inf all give ValueError.
    if (!std::isfinite(d) || !(d > 0)) refuse_value(value, name, what);
    return d;
}

double non_negative_number(nb::handle value, const char *name) {
    const char *what = "a non-negative number";
    double d = real_number(value, name, what);
    if (!std::isfinite(d) || !(d >= 0)) refuse_value(value, name, what);
    return d;
}

double percent(nb::handle value, const char *name) {
    const char *what = "a number in (0, 100]";
    double d = real_number(value, name, what);
    // Both bounds sit in one test that NaN fails. 100 passes, 0 and 100.5 are refused, and inf
    // fails the upper bound.
    if (!(d > 0 && d <= 100)) refuse_value(value, name, what);
    return d;
}

long long non_negative_int(nb::handle value, const char *name) {
    const char *what = "an int >= 0";
    long long n = whole_number(value, name, what);
    if (n < 0) refuse_value(value, name, what);
    return n;
}

long long positive_int(nb::handle value, const char *name) {
    const char *what = "an int >= 1";
    long long n = whole_number(value, name, what);
    if (n < 1) refuse_value(value, name, what);
    return n;
}

// Only real ints (subclasses included) pass the type test, not __index__ objects as in
// whole_number. The comparison is Python's, so 10**30 passes without a 64-bit limit. The buffer
// holds "an int >= " plus the digits of any long long.
void int_at_least(nb::handle value, const char *name, long long low) {
    PyObject *v = value.ptr();
    char what[48];
    std::snprintf(what, sizeof what, "an int >= %lld", low);
    if (PyBool_Check(v) || !PyLong_Check(v)) refuse_type(value, name, what);
    nb::object bound = nb::steal(PyLong_FromLongLong(low));
    int below = PyObject_RichCompareBool(v, bound.ptr(), Py_LT);
    if (below < 0) throw nb::python_error();
    if (below) refuse_value(value, name, what);
}

nb::object int_conversion(nb::handle value, const char *name, const char *what) {
    // PyNumber_Long truncates a float (4.9 gives 4) and reads a numeric text ("12" gives 12).
    // "1.5" gives a ValueError and float('inf') an OverflowError.
    nb::object converted = nb::steal(PyNumber_Long(value.ptr()));
    if (converted.is_valid()) return converted;
    PyObject *kind = PyErr_ExceptionMatches(PyExc_TypeError)       ? PyExc_TypeError
                     : PyErr_ExceptionMatches(PyExc_ValueError)    ? PyExc_ValueError
                     : PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_OverflowError
                                                                   : nullptr;
    // Only those three kinds are reworded; any other exception propagates unchanged.
    if (!kind) throw nb::python_error();
    nb::python_error cause;
    // A TypeError shows the type name; a ValueError or OverflowError shows the value's repr.
    if (kind == PyExc_TypeError)
        PyErr_Format(kind, "%s must be %s, got %s", name, what, tp_name_of(value));
    else
        PyErr_Format(kind, "%s must be %s, got %R", name, what, value.ptr());
    nb::python_error outer;
    PyException_SetCause(outer.value().ptr(), nb::borrow(cause.value()).release().ptr());
    throw outer;
}

long long below_2_63(nb::handle integer, const char *name) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) {
        PyErr_Format(PyExc_OverflowError, "%s is too large: %R is 2**63 or more", name,
                     integer.ptr());
        throw nb::python_error();
    }
    // Example: -10**30 reads as LLONG_MIN, which bounded_int in the depth module then lifts to its
    // lower bound.
    return overflow < 0 ? LLONG_MIN : n;
}

nb::list items_of(nb::handle value, const char *name, const char *what) {
    nb::object iterator;
    // A single text leaves the iterator invalid with no error set, so it takes the same TypeError
    // path as a non-iterable, and PyErr_Clear then has nothing to clear.
    if (!is_single_text(value)) iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a list of %s, got %s", name, what,
                     tp_name_of(value));
        throw nb::python_error();
    }
    nb::list list = nb::steal<nb::list>(PySequence_List(iterator.ptr()));
    if (!list.is_valid()) throw nb::python_error();
    return list;
}

nb::list positive_int_list(nb::handle value, const char *name) {
    nb::list list = items_of(value, name, "int");
    // Stops at the first bad item, named as "<name>[i]". The list returned holds the items as
    // given, not converted.
    for (size_t i = 0; i < nb::len(list); ++i) positive_int(list[i], item_name(name, i).c_str());
    return list;
}

std::string presigned_url(nb::handle value, const char *name) {
    const char *what = "an http or https URL";
    if (!PyUnicode_Check(value.ptr())) refuse_type(value, name, what);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    // The lone-surrogate error is cleared so that the ValueError raised next shows neither the
    // text nor an encoding error quoting it.
    if (!utf8) PyErr_Clear();
    std::string text = utf8 ? std::string(utf8, (size_t)size) : std::string();
    if (!utf8 || !url::names_http_host(text)) {
        PyErr_Format(PyExc_ValueError, "%s must be %s (its text is not shown: it may be signed)",
                     name, what);
        throw nb::python_error();
    }
    return text;
}

std::string http_url(nb::handle value, const char *name) {
    const char *what = "an http or https URL";
    if (!PyUnicode_Check(value.ptr())) refuse_type(value, name, what);
    // text_utf8 also refuses an empty str, with its own "non-empty str" wording.
    std::string text = text_utf8(value, name);
    url::BaseUrlFault fault = url::base_url_fault(text);
    // A base URL given where the key was meant (the two swapped) is the
    // key: only a text that is plainly meant as a URL is shown, and then
    // without its password or query.
    if (fault == url::BaseUrlFault::not_http) {
        if (text.find("://") == std::string::npos) {
            PyErr_Format(PyExc_ValueError,
                         "%s must be %s (its text is not shown: it may be the API key)", name,
                         what);
            throw nb::python_error();
        }
        PyErr_Format(PyExc_ValueError, "%s must be %s, got '%s'", name, what,
                     url::shown(text).c_str());
        throw nb::python_error();
    }
    if (fault == url::BaseUrlFault::query_or_fragment) {
        PyErr_Format(PyExc_ValueError,
                     "%s must be %s without a query or a fragment (its text is not shown: it "
                     "may hold a token)",
                     name, what);
        throw nb::python_error();
    }
    if (fault == url::BaseUrlFault::user_info) {
        PyErr_Format(PyExc_ValueError,
                     "%s must be %s without a user name or password: the API key is the "
                     "credential (its text is not shown: it holds a password)",
                     name, what);
        throw nb::python_error();
    }
    // A fault other than the three above, or none at all, lets the text through as given.
    return text;
}

nb::object path_text(nb::handle value, const char *name) {
    const char *what = "a non-empty path (str or os.PathLike)";
    // PyOS_FSPath returns a str or bytes as it is, or the result of __fspath__. Both str and bytes
    // pass here and are returned.
    nb::object path = nb::steal(PyOS_FSPath(value.ptr()));
    if (!path.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        refuse_type(value, name, what);
    }
    // The message names the kind of the empty value: "" is reported as an empty str, b"" as an
    // empty bytes.
    if (PyObject_Length(path.ptr()) == 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s must be a non-empty path, got an empty %s: an empty path would "
                     "name the working directory",
                     name, tp_name_of(path));
        throw nb::python_error();
    }
    return path;
}

}  // namespace nubera::args
