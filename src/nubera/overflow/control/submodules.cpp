// `_imported_submodules(code, dependencies)`: the loaded submodules of a
// function's module dependencies that its code can reach by attribute, as
// cloudpickle searches for them, memoised while sys.modules is unchanged.
// The stand-in client hands it to cloudpickle for the calls it sends.
#include "nubera/common/py.hpp"
#include "nubera/overflow/monitor.hpp"
#include "nubera/overflow/objects.hpp"

#include <array>

namespace nubera::overflow {

namespace {

bool truth(nb::handle value) { return nubera::py::truth(value); }

// One package prefix's search for one code's names. The key objects are held
// so that their addresses cannot be reused while the entry stands; the entry
// holds while sys.modules keeps the version it was read at (every change of a
// dict gives it a new version, unique among all dicts).
struct SearchMemo {
    nb::object package_name;  // the dependency's __name__
    nb::object names;  // the code's co_names
    uint64_t modules_version = 0;
    // The names found, in sys.modules order: the modules themselves are
    // taken from sys.modules at each use, so none is kept alive here.
    nb::object found_names;
};

constexpr size_t kMemos = 64;
// The module's memo, kept with its state for the life of the process.
std::array<SearchMemo, kMemos> *g_memos = nullptr;

// Whether every dot-separated part of `rest` is one of `names`.
bool parts_named(PyObject *rest, PyObject *names) {
    nb::object parts = nb::steal(PyUnicode_Split(rest, nb::str(".").ptr(), -1));
    if (!parts.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.ptr()); ++i) {
        int in = PySequence_Contains(names, PyList_GET_ITEM(parts.ptr(), i));
        if (in < 0) throw nb::python_error();
        if (!in) return false;
    }
    return true;
}

// The modules whose names start with `prefix` and whose further parts the
// code names, and their names in `found_names`; `plain` tells whether only
// string keys were met.
nb::list search(PyObject *modules, PyObject *prefix, PyObject *names, bool &plain,
                nb::list &found_names) {
    nb::list found;
    nb::object keys = nb::steal(PyDict_Check(modules) ? PyDict_Keys(modules)
                                                      : PySequence_List(modules));
    if (!keys.is_valid()) throw nb::python_error();
    Py_ssize_t plen = PyUnicode_GET_LENGTH(prefix);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        PyObject *name = PyList_GET_ITEM(keys.ptr(), i);
        if (name == Py_None) continue;
        bool starts;
        if (PyUnicode_CheckExact(name)) {
            Py_ssize_t r = PyUnicode_Tailmatch(name, prefix, 0, PY_SSIZE_T_MAX, -1);
            if (r < 0) throw nb::python_error();
            starts = r == 1;
        } else {
            plain = false;
            nb::object r = nb::handle(name).attr("startswith")(nb::handle(prefix));
            starts = truth(r);
        }
        if (!starts) continue;
        nb::object rest = nb::handle(name)[nb::slice(nb::int_(plen), nb::none(), nb::none())];
        bool named;
        if (PyUnicode_CheckExact(rest.ptr())) {
            named = parts_named(rest.ptr(), names);
        } else {
            nb::set parts(rest.attr("split")("."));
            named = truth(parts.attr("issubset")(nb::set(nb::handle(names))));
        }
        if (!named) continue;
        PyObject *mod = PyObject_GetItem(modules, name);
        if (!mod) throw nb::python_error();
        found.append(nb::steal(mod));
        found_names.append(nb::handle(name));
    }
    return found;
}

SearchMemo &memo_for(PyObject *package_name, PyObject *names) {
    if (!g_memos) g_memos = new std::array<SearchMemo, kMemos>();
    size_t slot = ((size_t)package_name / 16 * 31 + (size_t)names / 16) % kMemos;
    return (*g_memos)[slot];
}

// The search for one package dependency: from the memo while sys.modules is
// as it was when the memo was filled.
nb::list package_search(PyObject *modules, PyObject *package_name, PyObject *names) {
    nb::object prefix = nb::steal(PyNumber_Add(package_name, nb::str(".").ptr()));
    if (!prefix.is_valid()) throw nb::python_error();
    bool plain = true;
    nb::list found_names;
    if (!PyUnicode_CheckExact(prefix.ptr()) || !PyTuple_CheckExact(names)) {
        nb::object as_set = nb::set(nb::handle(names));
        return search(modules, prefix.ptr(), as_set.ptr(), plain, found_names);
    }
    // Only a sys.modules of the built-in dict type itself is read by its tag.
    uint64_t version = modules && PyDict_CheckExact(modules) ? dict_version(modules)
                                                             : kUnknownVersion;
    SearchMemo &memo = memo_for(package_name, names);
    if (version != kUnknownVersion && memo.modules_version == version &&
        memo.package_name.is(package_name) && memo.names.is(names)) {
        // sys.modules is as it was: every name still maps to its module.
        nb::list found;
        for (nb::handle name : memo.found_names) {
            PyObject *mod = PyDict_GetItemWithError(modules, name.ptr());
            if (!mod) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name.ptr());
                throw nb::python_error();
            }
            found.append(nb::handle(mod));
        }
        return found;
    }
    nb::list found = search(modules, prefix.ptr(), names, plain, found_names);
    // Only a search that ran no code of others (string keys only) at an
    // unchanged sys.modules is kept.
    if (plain && dict_unchanged(modules, version)) {
        SearchMemo fresh{nb::borrow(package_name), nb::borrow(names), version, found_names};
        std::swap(memo, fresh);
    }
    return found;
}

nb::list imported_submodules(nb::handle code, nb::handle dependencies) {
    nb::list found;
    nb::object names;
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    if (!modules) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.modules");
        throw nb::python_error();
    }
    nb::object held_modules = nb::borrow(modules);
    for (nb::handle dep : nb::iter(dependencies)) {
        if (!PyModule_Check(dep.ptr())) continue;
        static PyObject *const package_name_key = PyUnicode_InternFromString("__package__");
        if (!package_name_key) throw nb::python_error();
        PyObject *package = PyObject_GetAttr(dep.ptr(), package_name_key);
        if (!package) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        nb::object held_package = nb::steal(package);
        int truth = PyObject_IsTrue(package);
        if (truth < 0) throw nb::python_error();
        if (!truth) continue;
        if (!names.is_valid()) names = code.attr("co_names");
        nb::object package_name = dep.attr("__name__");
        for (nb::handle mod : package_search(modules, package_name.ptr(), names.ptr()))
            found.append(mod);
    }
    return found;
}

}  // namespace

void register_submodule_search(nb::module_ &m) {
    m.def("_imported_submodules", &imported_submodules, nb::arg("code"),
          nb::arg("top_level_dependencies"),
          "The loaded submodules of the given module dependencies that the code\n"
          "reaches by attribute (cloudpickle's search), memoised while sys.modules\n"
          "is unchanged.");
}

}  // namespace nubera::overflow
