// Execution: the worker-side shims (worker/shims.py, with the caller's
// settings, worker/context.py, and its process and program,
// worker/caller_state.py, the call's log records, worker/records.py,
// and its own objects, worker/owned.py, after
// the library rule, worker/library.py, the set orders, worker/orders.py, and
// the rule on a library's caches, worker/caches.py): they run one offloaded
// call in the service's worker, which may not have this package, and shape
// its reply. A worker module of their own (execution/worker_code.cpp); a
// shim travels as a call of its factory there, with the module's text to a
// worker not known to have it, by reference to one that has it.
#include "nubera/overflow/execution/internal.hpp"
#include "nubera/overflow/objects.hpp"
#include "nubera/overflow/worker/caches.py.h"
#include "nubera/overflow/worker/caller_state.py.h"
#include "nubera/overflow/worker/context.py.h"
#include "nubera/overflow/worker/library.py.h"
#include "nubera/overflow/worker/orders.py.h"
#include "nubera/overflow/worker/owned.py.h"
#include "nubera/overflow/worker/records.py.h"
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

// Adds `tree`, a dict, and the dicts among its values to `nodes`, and their
// versions to `newest`; false when it or a value is of any other type than
// those and the plain atoms, or a version is unknown.
bool tree_nodes(PyObject *tree, uint64_t &newest, nb::list &nodes, int depth) {
    if (depth > 32 || !PyDict_CheckExact(tree)) return false;
    uint64_t version = dict_version(tree);
    if (version == kUnknownVersion) return false;
    newest = std::max(newest, version);
    nodes.append(nb::handle(tree));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(tree, &pos, &key, &value)) {
        if (PyDict_CheckExact(value)) {
            if (!tree_nodes(value, newest, nodes, depth + 1)) return false;
        } else if (!plain_atom(value)) {
            return false;
        }
    }
    return true;
}

// The shims' `_tree_mark` in this process: for a tree of dicts and atoms,
// (the newest version among its dicts, its dicts); None for any other tree.
nb::object tree_mark(nb::handle tree) {
    uint64_t newest = 0;
    nb::list nodes;
    if (!tree_nodes(tree.ptr(), newest, nodes, 0)) return nb::none();
    nb::object version = nb::steal(PyLong_FromUnsignedLongLong(newest));
    if (!version.is_valid()) throw nb::python_error();
    return nb::make_tuple(version, nb::tuple(nodes));
}

// The shims' `_tree_same`: whether no dict of the marked tree changed since
// the mark. Every change to a dict gives it a version newer than any before
// it, and a tree whose dicts are unchanged holds the same atoms.
bool tree_same(nb::handle mark) {
    if (!PyTuple_CheckExact(mark.ptr()) || PyTuple_GET_SIZE(mark.ptr()) != 2) return false;
    PyObject *version = PyTuple_GET_ITEM(mark.ptr(), 0);
    PyObject *nodes = PyTuple_GET_ITEM(mark.ptr(), 1);
    if (!PyLong_CheckExact(version) || !PyTuple_CheckExact(nodes)) return false;
    uint64_t newest = PyLong_AsUnsignedLongLong(version);
    if (newest == (uint64_t)-1 && PyErr_Occurred()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(nodes); ++i) {
        PyObject *node = PyTuple_GET_ITEM(nodes, i);
        if (!PyDict_CheckExact(node)) return false;
        uint64_t now = dict_version(node);
        if (now == kUnknownVersion || now > newest) return false;
    }
    return true;
}

}  // namespace

// Made at the first use of one of its names (execution.cpp), not at import.
void make_shims(nb::handle m) {
    if (PyDict_GetItemString(PyModule_GetDict(m.ptr()), "_shims_module")) return;
    WorkerModule shims_module = make_worker_module(
        m, "_nubera_worker_shims_",
        {nubera::embedded::library_py, nubera::embedded::orders_py, nubera::embedded::caches_py,
         nubera::embedded::shims_py, nubera::embedded::context_py,
         nubera::embedded::caller_state_py, nubera::embedded::records_py,
         nubera::embedded::owned_py});
    nb::object shims = shims_module.module.attr("__dict__");
    shims["_tree_mark"] = nb::cpp_function(&tree_mark);
    shims["_tree_same"] = nb::cpp_function(&tree_same);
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
    made_here.emplace_back("_want_states", shims["_want_states"]);
    made_here.emplace_back("_set_orders", shims["set_orders"]);
    made_here.emplace_back("_set_orders_key", shims["ORDERS_KEY"]);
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
