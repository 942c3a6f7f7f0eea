// Execution: the worker-side shims (worker/shims.py after the library rule,
// worker/library.py): they run one offloaded call in the service's worker,
// which may not have this package, and shape its reply. A worker module of
// their own (execution/worker_code.cpp); a shim travels as a call of its
// factory there, with the module's text to a worker not known to have it, by
// reference to one that has it.
#include "nubera/overflow/execution/internal.hpp"
#include "nubera/overflow/worker/library.py.h"
#include "nubera/overflow/worker/shims.py.h"

#include <algorithm>

namespace nubera::overflow {
using namespace exec;

namespace exec {

namespace {

// After the module's exit hook (a call in flight at exit) nothing is looked up.
bool is_travelling_shim(nb::handle shim) {
    return shim.is_valid() && !shim.is_none() && globals().module.is_valid() &&
           Py_TYPE(shim.ptr()) == (PyTypeObject *)mod_attr("_shim_type").ptr();
}

}  // namespace

void shims_by_reference(Monitor &m, nb::handle ostiary, nb::handle shim, nb::handle pid) {
    if (!is_travelling_shim(shim)) return;
    set(shim, NUBERA_KEPT_NAME("_by_reference"),
        nb::bool_(m.execution.shims_known.has(ostiary, pid)));
}

bool shims_missing(nb::python_error &e, nb::handle shim) {
    if (!is_travelling_shim(shim) || !truth(get(shim, NUBERA_KEPT_NAME("_by_reference"))))
        return false;
    bool lacked = lacks_module(e, mod_attr("_shims_module"));
    if (lacked) set(shim, NUBERA_KEPT_NAME("_by_reference"), nb::bool_(false));
    return lacked;
}

namespace {

// A loaded module, as sys.modules holds it (imported if it is not there).
nb::object loaded(nb::handle name) {
    PyObject *mod = PyImport_GetModule(name.ptr());  // new reference or null
    if (mod) return nb::steal(mod);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object imported = nb::steal(PyImport_Import(name.ptr()));
    if (!imported.is_valid()) throw nb::python_error();
    return imported;
}

// The name of travel's sending flag (made before any SendingCaches sets it).
nb::handle sending_flag() { return NUBERA_KEPT_NAME("on"); }

}  // namespace

// As `_send_caches(True)` and, at the end, `_send_caches(was)` of
// worker/travel.py, without their calls into the interpreter: `send_` holds
// the thread's sending flag (travel's `_SENDING`), `was_` its value before.
SendingCaches::SendingCaches() {
    if (!globals().module.is_valid()) return;
    nb::object travel = mod_attr("_travel");
    nb::object sending = travel["_SENDING"];
    nb::object kind = nb::getattr(loaded(NUBERA_KEPT_NAME("functools")), "_lru_cache_wrapper",
                                  nb::none());
    if (!kind.is_none()) {
        nb::object table = loaded(NUBERA_KEPT_NAME("copyreg")).attr("dispatch_table");
        nb::object reduce = travel["_reduce_cached"];
        if (PyDict_CheckExact(table.ptr())) {
            if (!PyDict_SetDefault(table.ptr(), kind.ptr(), reduce.ptr())) throw nb::python_error();
        } else {
            table.attr("setdefault")(kind, reduce);
        }
    }
    nb::handle on = sending_flag();
    was_ = nb::getattr(sending, on, nb::bool_(false));
    set(sending, on, Py_True);
    send_ = std::move(sending);
}

SendingCaches::~SendingCaches() {
    if (!send_.is_valid()) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (PyObject_SetAttr(send_.ptr(), sending_flag().ptr(), was_.ptr()) < 0) PyErr_Clear();
    PyErr_Restore(t, v, tb);
}

void shims_with_code(nb::handle shim) {
    if (is_travelling_shim(shim)) set(shim, NUBERA_KEPT_NAME("_by_reference"), nb::bool_(false));
}

void note_worker_has_shims(Monitor &m, nb::handle ostiary, nb::handle shim, nb::handle pid) {
    if (is_travelling_shim(shim)) m.execution.shims_known.note(ostiary, pid);
}

namespace {

// Adds to `newest` the versions of `tree`, a dict, and of the dicts among its
// values; false when it or a value is of any other type than those and the
// immutable atoms.
bool tree_versions(PyObject *tree, uint64_t &newest, int depth) {
    if (depth > 32 || !PyDict_CheckExact(tree)) return false;
    newest = std::max(newest, (uint64_t)((PyDictObject *)tree)->ma_version_tag);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(tree, &pos, &key, &value)) {
        if (PyDict_CheckExact(value)) {
            if (!tree_versions(value, newest, depth + 1)) return false;
        } else if (value != Py_None && !PyBool_Check(value) && !PyLong_CheckExact(value) &&
                   !PyFloat_CheckExact(value) && !PyUnicode_CheckExact(value) &&
                   !PyBytes_CheckExact(value) && !PyComplex_CheckExact(value)) {
            return false;
        }
    }
    return true;
}

// The shims' `_tree_version` in this process: every change to a dict takes
// a version newer than any before it, so a tree of dicts and atoms whose
// newest version is unchanged is unchanged.
nb::object tree_version(nb::handle tree) {
    uint64_t newest = 0;
    if (!tree_versions(tree.ptr(), newest, 0)) return nb::none();
    return nb::steal(PyLong_FromUnsignedLongLong(newest));
}

}  // namespace

// Made at the first use of one of its names (execution.cpp), not at import.
void make_shims(nb::handle m) {
    if (PyDict_GetItemString(PyModule_GetDict(m.ptr()), "_shims_module")) return;
    WorkerModule shims_module = make_worker_module(
        m, "_nubera_worker_shims_", {nubera::embedded::library_py, nubera::embedded::shims_py});
    nb::object shims = shims_module.module.attr("__dict__");
    shims["_tree_version"] = nb::cpp_function(&tree_version);
    nb::object factory = travel("_factory");
    const char *roles[][2] = {{"_call_shim", "call"},
                              {"_capture_shim", "capture"},
                              {"_sanitize_call_shim", "call"},
                              {"_sanitize_capture_shim", "capture"},
                              {"_outcome_shim", "call"}};
    std::vector<std::pair<const char *, nb::object>> made_here;
    for (auto &[maker, role] : roles)
        made_here.emplace_back(
            maker,
            factory(role, maker, nb::make_tuple(shims_module.name, shims_module.source, maker),
                    shims[maker]));
    made_here.emplace_back("_shim_type", travel("_Travelling"));
    made_here.emplace_back("_reply_global_type", shims["_ModuleGlobal"]);
    made_here.emplace_back("_reply_refused_type", shims["_Refused"]);
    made_here.emplace_back("_reply_view_type", shims["_ArgumentView"]);
    made_here.emplace_back("_reply_orders_type", shims["_SetOrders"]);
    made_here.emplace_back("_reply_events_type", shims["_Events"]);
    made_here.emplace_back("_caller_context", shims["_caller_context"]);
    made_here.emplace_back("_replay_outcome", shims["_replay_outcome"]);
    made_here.emplace_back("_reply_owned_type", shims["_Owned"]);
    made_here.emplace_back("_resolve_owned", shims["_resolve_owned"]);
    made_here.emplace_back("_capture", shims["_capture_shim"]());
    made_here.emplace_back("_call", shims["_call_shim"]());
    // The library rule, for the analysis and the client.
    made_here.emplace_back("_library", shims_module.module);
    // Another thread made them meanwhile: theirs stand, whole (a shim made
    // from them must stay of the published shim type). Nothing from here on
    // runs Python code.
    nb::handle dict = PyModule_GetDict(m.ptr());
    if (PyDict_GetItemString(dict.ptr(), "_shims_module")) return;
    for (auto &[attr, value] : made_here)
        if (PyDict_SetItemString(dict.ptr(), attr, value.ptr()) < 0) throw nb::python_error();
    nb::object table = loaded(NUBERA_KEPT_NAME("copyreg")).attr("dispatch_table");
    for (const char *type : {"_Travelling", "_Checked"})
        table.attr("setdefault")(travel(type), travel("_reduce_travelling"));
    nb::setattr(m, "_shims_module", shims_module.name);  // last: it marks the shims made
}

}  // namespace exec
}  // namespace nubera::overflow
