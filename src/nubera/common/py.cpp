// Python-side helpers: stdlib logging, exception classes, setting parsing
// and daemon threads, all through the interpreter's own facilities.
#include "nubera/common/py.hpp"

#include "nubera/common/env.hpp"

#include <nanobind/stl/string.h>

#include <unordered_map>

namespace nubera::py {
using namespace nb::literals;

Logger::Logger(const char *name)
    : logger_(nb::module_::import_("logging").attr("getLogger")(name)) {}

bool Logger::enabled(int level) const {
    if (!logger_.is_valid()) return false;
    return nb::cast<bool>(logger_.attr("isEnabledFor")(level));
}

void Logger::log(int level, std::string_view message) const {
    if (!enabled(level)) return;
    logger_.attr("log")(level, nb::str(message.data(), message.size()));
}

nb::object new_exception(nb::module_ &m, const char *name, nb::handle base, const char *doc) {
    std::string qualified = nb::cast<std::string>(m.attr("__name__")) + "." + name;
    PyObject *cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
    if (!cls) throw nb::python_error();
    nb::object result = nb::steal(cls);
    m.attr(name) = result;
    return result;
}

template <class T>
static std::optional<T> parse_with(const char *builtin, std::string_view text) {
    try {
        nb::object value =
            nb::module_::import_("builtins").attr(builtin)(nb::str(text.data(), text.size()));
        return nb::cast<T>(value);
    } catch (nb::python_error &) {
        return std::nullopt;
    } catch (nb::cast_error &) {
        return std::nullopt;
    }
}

std::optional<long long> parse_int(std::string_view text) {
    return parse_with<long long>("int", text);
}

std::optional<double> parse_float(std::string_view text) {
    return parse_with<double>("float", text);
}

nb::object start_daemon_thread(const char *name, nb::handle target) {
    nb::object thread = nb::module_::import_("threading")
                            .attr("Thread")("target"_a = target, "name"_a = name,
                                            "daemon"_a = true);
    thread.attr("start")();
    return thread;
}

// The variable's text as os.environ decodes it.
static nb::object environ_text(const std::string &value) {
    nb::object raw = nb::steal(
        PyUnicode_DecodeFSDefaultAndSize(value.data(), (Py_ssize_t)value.size()));
    if (!raw.is_valid()) throw nb::python_error();
    return raw;
}

nb::object int_setting(const char *var, nb::handle fallback) {
    auto value = env::get(var);
    if (!value) return nb::borrow(fallback);
    nb::object raw = environ_text(*value);
    try {
        return nb::module_::import_("builtins").attr("int")(raw);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object cause = nb::borrow(e.value());
        PyErr_Format(PyExc_ValueError, "%s=%R: %S", var, raw.ptr(), cause.ptr());
        nb::python_error outer;
        PyException_SetCause(outer.value().ptr(), cause.release().ptr());
        throw outer;
    }
}

nb::object int_setting(const char *var, nb::handle fallback, long long low, long long high) {
    nb::object value = int_setting(var, fallback);
    auto text = env::get(var);
    if (!text) return value;  // the module's own default
    auto outside = [&](long long bound, int op) {
        nb::object limit = nb::int_(bound);
        int r = PyObject_RichCompareBool(value.ptr(), limit.ptr(), op);
        if (r < 0) throw nb::python_error();
        return r == 1;
    };
    bool too_low = outside(low, Py_LT);
    // LLONG_MAX stands for no upper bound: a larger int stays exact.
    if (!too_low && (high == LLONG_MAX || !outside(high, Py_GT))) return value;
    PyErr_Format(PyExc_ValueError, "%s=%R: must be %s %lld", var, environ_text(*text).ptr(),
                 too_low ? "at least" : "at most", too_low ? low : high);
    throw nb::python_error();
}

bool truth(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object getattr_or_null(nb::handle obj, const char *name) {
    nb::object key = nb::steal(PyUnicode_FromString(name));
    if (!key.is_valid()) throw nb::python_error();
    // A missing attribute of an ordinary object raises nothing on the way.
    PyObject *v = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj.ptr(), key.ptr(), &v);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), key.ptr(), &v);
#endif
    if (found < 0) throw nb::python_error();
    return found ? nb::steal(v) : nb::object();
}

std::string safe_str(nb::handle obj) {
    try {
        return nb::cast<std::string>(nb::str(obj));
    } catch (...) {
        PyErr_Clear();
        return Py_TYPE(obj.ptr())->tp_name;
    }
}

// Heap-held and never destroyed: no reference is dropped after the
// interpreter's finalisation.
static std::unordered_map<const char *, PyObject *> *g_literal_names =
    new std::unordered_map<const char *, PyObject *>();

PyObject *literal_name(const char *text) {
    auto found = g_literal_names->find(text);
    if (found != g_literal_names->end() &&
        PyUnicode_CompareWithASCIIString(found->second, text) == 0)
        return found->second;
    PyObject *made = PyUnicode_InternFromString(text);
    if (!made) throw nb::python_error();
    PyObject *&slot = (*g_literal_names)[text];
    Py_XDECREF(slot);
    slot = made;
    return made;
}

}  // namespace nubera::py
