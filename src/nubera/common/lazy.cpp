// Module attributes made at their first use: the groups of one module (each
// extension module links its own copy of this file), its __getattr__ and
// __dir__.
#include "nubera/common/lazy.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace nubera::lazy {
using namespace nb::literals;

namespace {

struct Group {
    std::vector<const char *> names;
    Maker maker;
    Published published;
    bool listed;
    bool made = false;
};

// Groups live for the process: a group made once stays made, so a name the
// program deleted afterwards stays deleted.
std::vector<Group> &groups() {
    static auto *all = new std::vector<Group>();
    return *all;
}

PyObject *g_module_ref = nullptr;  // weak reference to the module
std::string g_module_name;

Group *group_of(nb::handle name) {
    const char *text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8(name.ptr()) : nullptr;
    if (!text) {
        PyErr_Clear();
        return nullptr;
    }
    for (Group &g : groups())
        for (const char *n : g.names)
            if (std::strcmp(n, text) == 0) return &g;
    return nullptr;
}

// Puts every value in the module dict, or none: a failed insert takes back
// the names put so far, so the next lookup makes the group again.
void insert_all(PyObject *dict, const Made &values) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (PyDict_SetItemString(dict, values[i].first, values[i].second.ptr()) == 0) continue;
        nb::python_error failure;
        for (size_t j = 0; j < i; ++j)
            if (PyDict_DelItemString(dict, values[j].first) != 0) PyErr_Clear();
        throw failure;
    }
}

// Makes the group and puts its values in the module dict unless another
// thread did while this one was making them (then that thread's are kept).
// The group counts as made only once all its names are in the dict.
void make(Group &g, nb::handle module) {
    Made values = g.maker(module);
    if (g.made) return;
    if (g.published) g.published(values);
    insert_all(PyModule_GetDict(module.ptr()), values);
    g.made = true;
}

bool stub_generator_running() { return std::getenv("NB_STUBGEN") != nullptr; }

nb::object module_now() {
    PyObject *m = g_module_ref ? PyWeakref_GetObject(g_module_ref) : nullptr;
    if (!m || m == Py_None) throw std::runtime_error("the module is no longer loaded");
    return nb::borrow(m);
}

nb::object module_getattr(nb::str name) {
    nb::object value = get(module_now(), name);
    if (!value.is_valid()) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'",
                         g_module_name.c_str(), name.ptr());
        throw nb::python_error();
    }
    return value;
}

nb::list module_dir() {
    nb::object module = module_now();
    nb::handle dict = PyModule_GetDict(module.ptr());
    nb::list names = nb::list(nb::borrow<nb::dict>(dict).keys());
    for (const Group &g : groups()) {
        if (!g.listed || g.made) continue;
        for (const char *n : g.names)
            if (!PyDict_GetItemString(dict.ptr(), n)) names.append(nb::str(n));
    }
    return names;
}

void keep_module(nb::handle m) {
    if (g_module_ref) return;
    g_module_ref = PyWeakref_NewRef(m.ptr(), nullptr);
    if (!g_module_ref) throw nb::python_error();
    g_module_name = nb::cast<std::string>(m.attr("__name__"));
}

}  // namespace

void add(nb::module_ &m, std::vector<const char *> names, Maker maker, Published published,
         bool listed) {
    keep_module(m);
    groups().push_back(Group{std::move(names), std::move(maker), std::move(published), listed});
    if (listed && stub_generator_running()) make(groups().back(), m);
}

void install(nb::module_ &m) {
    keep_module(m);
    m.def("__getattr__", &module_getattr, "name"_a);
    m.def("__dir__", &module_dir);
}

nb::object get(nb::handle module, nb::handle name) {
    PyObject *dict = PyModule_GetDict(module.ptr());
    PyObject *value = PyDict_GetItemWithError(dict, name.ptr());
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) throw nb::python_error();
    Group *g = group_of(name);
    if (!g || g->made) return nb::object();
    make(*g, module);
    value = PyDict_GetItemWithError(dict, name.ptr());
    if (!value && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(value);
}

nb::object get(nb::handle name) { return get(module_now(), name); }

bool made(const char *name) {
    for (const Group &g : groups())
        for (const char *n : g.names)
            if (std::strcmp(n, name) == 0) return g.made;
    return false;
}

}  // namespace nubera::lazy
