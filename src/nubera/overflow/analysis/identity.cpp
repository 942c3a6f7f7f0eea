// Function identity for the analysis: signature keys, the memoised source
// text of a function, and the memoised verdict whether a file is user code
// (by the library rule the worker's check and the shims use too). Leans on
// the interpreter's inspect and os.path.
#include "nubera/overflow/analysis/internal.hpp"

namespace nubera::overflow {
using namespace analysis;

// Plain functions take a direct path through the code object; anything else
// goes through attribute lookups with the same fallbacks.
static nb::object key_from_code(PyCodeObject *code) {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject *qual = code->co_qualname;
#else
    PyObject *qual = code->co_name;
#endif
    nb::object line = nb::steal(PyLong_FromLong(code->co_firstlineno));
    return nb::make_tuple(nb::borrow(code->co_filename), nb::borrow(qual), line);
}

// A callable under a pass-through decorator shares its code with every other
// function that decorator wraps: its key names the function it stands for
// and the decorator's code both.
static nb::object decorated_key(nb::handle func) {
    nb::object target = pass_through_target(func);
    if (!target.is_valid()) return nb::object();
    PyObject *outer = PyFunction_GET_CODE(func.ptr());
    PyObject *inner = PyFunction_GET_CODE(target.ptr());
    if (!outer || !inner || !PyCode_Check(outer) || !PyCode_Check(inner)) return nb::object();
    return nb::steal(PySequence_Concat(key_from_code((PyCodeObject *)inner).ptr(),
                                       key_from_code((PyCodeObject *)outer).ptr()));
}

nb::object sig_key(nb::handle func) {
    if (nb::object key = decorated_key(func); key.is_valid()) return key;
    if (PyFunction_Check(func.ptr())) {
        PyObject *code = PyFunction_GET_CODE(func.ptr());
        if (code && PyCode_Check(code)) return key_from_code((PyCodeObject *)code);
    }
    nb::object code = getattr_or_null(func, "__code__");
    if (!code.is_valid() || code.is_none()) {
        nb::object r = nb::steal(PyObject_Repr(func.ptr()));
        if (!r.is_valid()) throw nb::python_error();
        nb::object name = getattr_or_null(func, "__name__");
        if (!name.is_valid()) name = nb::str("?");
        return nb::make_tuple(r, name, 0);
    }
    nb::object name = code.attr("co_name");
    nb::object qual = getattr_or_null(code, "co_qualname");
    if (!qual.is_valid()) qual = name;
    return nb::make_tuple(code.attr("co_filename"), qual, code.attr("co_firstlineno"));
}

// Wrappers keep the key they computed from the function's code: it still
// names the function while the function keeps that code object's identity
// fields (file, name and first line).
bool key_names_code(PyObject *key, PyCodeObject *code) {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject *qual = code->co_qualname;
#else
    PyObject *qual = code->co_name;
#endif
    if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 3) return false;
    PyObject *line = PyTuple_GET_ITEM(key, 2);
    if (PyTuple_GET_ITEM(key, 0) != code->co_filename || PyTuple_GET_ITEM(key, 1) != qual ||
        !PyLong_CheckExact(line))
        return false;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(line, &overflow);
    return !overflow && value == code->co_firstlineno;
}

nb::object sig_key(nb::handle func, nb::handle known) {
    if (known.is_valid() && PyFunction_Check(func.ptr())) {
        PyObject *code = PyFunction_GET_CODE(func.ptr());
        if (code && PyCode_Check(code) && key_names_code(known.ptr(), (PyCodeObject *)code))
            return nb::borrow(known);
    }
    return sig_key(func);
}

static bool plain_key(PyObject *key) {
    if (!PyTuple_CheckExact(key)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
        PyObject *item = PyTuple_GET_ITEM(key, i);
        if (!PyUnicode_CheckExact(item) && !PyLong_CheckExact(item)) return false;
    }
    return true;
}

Py_hash_t plain_hash(nb::handle key) {
    if (!plain_key(key.ptr())) return -1;
    Py_hash_t h = PyObject_Hash(key.ptr());
    if (h == -1) PyErr_Clear();  // cannot happen for such a key; -1 means "not known"
    return h;
}

bool key_in(nb::handle container, nb::handle key, Py_hash_t hash) {
    PyObject *c = container.ptr();
    if (hash != -1 && PyAnySet_CheckExact(c) && PySet_GET_SIZE(c) == 0) return false;
    return key_in(container, key);
}

bool key_in(nb::handle container, nb::handle key) {
    PyObject *c = container.ptr();
    if (PyAnySet_CheckExact(c) && PySet_GET_SIZE(c) == 0 && plain_key(key.ptr())) return false;
    int r = PySet_Check(c) ? PySet_Contains(c, key.ptr()) : PySequence_Contains(c, key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

static nb::object safe_getsource(nb::handle func) {
    try {
        return analysis::globals().inspect.attr("getsource")(func);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_TypeError) || e.matches(PyExc_IndexError))
            return nb::str("");
        throw;
    }
}

nb::object get_src(Monitor &m, nb::handle func) {
    nb::object key = sig_key(func);
    nb::object &cache = cache_dict(m.analysis.src_cache);
    nb::object cached = dict_get(cache, key);
    if (cached.is_valid()) return cached;
    // A function's own code, the one its key names: `inspect.getsource` of
    // the function would follow `__wrapped__` and give a decorator's inner
    // function the source of the function it wraps, which is not what runs
    // (nor what every other function made by that decorator runs).
    nb::handle of = PyFunction_Check(func.ptr()) ? nb::handle(PyFunction_GET_CODE(func.ptr()))
                                                 : func;
    nb::object src = safe_getsource(of);
    if (PyObject_SetItem(cache.ptr(), key.ptr(), src.ptr()) < 0) throw nb::python_error();
    return src;
}

static bool check_user_code(Monitor &m, nb::handle filename) {
    int truth = PyObject_IsTrue(filename.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth) return false;
    if (nb::cast<bool>(filename.attr("startswith")("<"))) return false;
    nb::object abs_path = analysis::globals().os_path.attr("abspath")(filename);
    // The library rule (worker/library.py), with this monitor's directories.
    nb::object rule = analysis::globals().module.attr("_library").attr("library_file");
    int library = PyObject_IsTrue(rule(abs_path, exclude_prefixes(m)).ptr());
    if (library < 0) throw nb::python_error();
    return !library;
}

bool is_user_code(Monitor &m, nb::handle filename) {
    nb::object &cache = cache_dict(m.analysis.filename_cache);
    nb::object cached = dict_get(cache, filename);
    if (cached.is_valid() && !cached.is_none()) {
        int t = PyObject_IsTrue(cached.ptr());
        if (t < 0) throw nb::python_error();
        return t != 0;
    }
    bool result = check_user_code(m, filename);
    if (PyObject_SetItem(cache.ptr(), filename.ptr(), result ? Py_True : Py_False) < 0)
        throw nb::python_error();
    return result;
}

namespace analysis {
void bind_identity(nb::module_ &m, MonitorClass &cls) {
    m.def("_sig_key", [](nb::handle f) { return sig_key(f); }, nb::arg("func").none());
    m.def(
        "_safe_getsource", [](nb::handle f) { return safe_getsource(f); }, nb::arg("func").none());
    cls.def(
        "_is_user_code", [](Monitor &self, nb::handle f) { return is_user_code(self, f); },
        nb::arg("filename").none());
    cls.def(
        "_check_user_code", [](Monitor &self, nb::handle f) { return check_user_code(self, f); },
        nb::arg("filename").none());
    cls.def(
        "_get_src", [](Monitor &self, nb::handle f) { return get_src(self, f); },
        nb::arg("func").none());
}
}  // namespace analysis

}  // namespace nubera::overflow
