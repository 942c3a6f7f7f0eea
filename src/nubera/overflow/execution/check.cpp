// Execution: the check that a remote call changed nothing but its
// arguments. The worker fingerprints what the call can reach before and
// after it runs (each value read as the pickler that carries calls reads
// it, plus the process-wide settings no pickle carries), and replies with
// what changed instead of the call's reply; the caller then refuses the
// call (it runs locally). The check is plain Python, a worker module of its
// own (execution/worker_code.cpp) compiled from these files in order: the
// library rule (worker/library.py), the set orders (worker/orders.py), the
// rule on a library's caches (worker/caches.py), the readers of process-wide
// state (worker/process_state.py), the check itself (worker/state_check.py)
// and what it reads: arrays (worker/check_arrays.py), what code says it
// uses (worker/check_code.py), namespaces (worker/check_namespaces.py),
// settings and registries (worker/check_settings.py); then the namespace
// watch (worker/reach.py) and the stop of effects outside the process
// (worker/effects.py).
#include "nubera/overflow/execution/internal.hpp"
#include "nubera/overflow/worker/caches.py.h"
#include "nubera/overflow/worker/check_arrays.py.h"
#include "nubera/overflow/worker/check_code.py.h"
#include "nubera/overflow/worker/check_namespaces.py.h"
#include "nubera/overflow/worker/check_settings.py.h"
#include "nubera/overflow/worker/effects.py.h"
#include "nubera/overflow/worker/library.py.h"
#include "nubera/overflow/worker/reach.py.h"
#include "nubera/overflow/worker/orders.py.h"
#include "nubera/overflow/worker/process_state.py.h"
#include "nubera/overflow/worker/state_check.py.h"

#include <string>

namespace nubera::overflow {
using namespace exec;

namespace exec {

// The checked shim: made around the shim that would run the call (None: the
// call itself), and kept for the calls that use the same shim
// (execution/remote.cpp); its name says which reply it gives, and the nonce
// marks its refusal, which no reply of the user's code can equal. It travels
// by reference to a worker known to have the check's module, where the text
// and code would cost a short call more than the check itself.
nb::object checked_shim(nb::handle inner, bool whole_args, nb::object &nonce, bool carry_code) {
    if (!nonce.is_valid()) nonce = nb::module_::import_("os").attr("urandom")(16).attr("hex")();
    nb::object code = nb::make_tuple(mod_attr("_state_check_module"),
                                     mod_attr("_state_check_source"), "checked_shim");
    nb::object shim = travel("_checked")(inner, nonce, nb::bool_(whole_args), code,
                                         mod_attr("_state_check_maker"));
    shim.attr("_by_reference") = nb::bool_(!carry_code);
    return shim;
}

bool worker_has_check(Monitor &m, nb::handle ostiary, nb::handle pid) {
    return m.execution.check_known.has(ostiary, pid);
}

void note_worker_has_check(Monitor &m, nb::handle ostiary, nb::handle pid) {
    m.execution.check_known.note(ostiary, pid);
}

bool missing_check(nb::python_error &e) { return lacks_module(e, mod_attr("_state_check_module")); }

bool state_check_on() { return truth(mod_attr("_check_worker_state")); }

void refuse_changed_state(nb::handle reply, nb::handle nonce) {
    if (!PyTuple_CheckExact(reply.ptr())) return;
    Py_ssize_t size = PyTuple_GET_SIZE(reply.ptr());
    if (size != 2 && size != 3) return;
    nb::handle mark = PyTuple_GET_ITEM(reply.ptr(), 0);
    if (!PyUnicode_CheckExact(mark.ptr())) return;
    int same = PyObject_RichCompareBool(mark.ptr(), nonce.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (!same) return;
    nb::str what = nb::str(PyTuple_GET_ITEM(reply.ptr(), 1));
    std::string text = "worker state " + std::string(what.c_str());
    if (size == 3) {
        // Named: the program's modules the call loaded first there, which
        // the worker now holds and later calls must read.
        nb::handle fresh = PyTuple_GET_ITEM(reply.ptr(), 2);
        if (PyTuple_CheckExact(fresh.ptr())) mod_attr("_want_states")(fresh);
        throw RunsLocallyOnce(text);
    }
    raise_sync_error(text.c_str());
}

// Made at the first use of one of its names (execution.cpp), not at import.
void make_state_check(nb::handle m) {
    if (PyDict_GetItemString(PyModule_GetDict(m.ptr()), "_state_check_module")) return;
    WorkerModule check = make_worker_module(
        m, "_nubera_state_check_",
        {nubera::embedded::library_py, nubera::embedded::orders_py, nubera::embedded::caches_py,
         nubera::embedded::process_state_py, nubera::embedded::state_check_py,
         nubera::embedded::check_arrays_py, nubera::embedded::check_code_py,
         nubera::embedded::check_namespaces_py, nubera::embedded::check_settings_py,
         nubera::embedded::reach_py, nubera::embedded::effects_py});
    // Another thread made them meanwhile: theirs stand.
    if (PyDict_GetItemString(PyModule_GetDict(m.ptr()), "_state_check_module")) return;
    // Published under other names than their own: nothing here is looked up
    // by name in a worker; tests reach them.
    nb::object ns = check.module.attr("__dict__");
    nb::setattr(m, "_state_check_source", check.source);
    nb::setattr(m, "_state_check_maker", ns["checked_shim"]);
    nb::setattr(m, "_state_fingerprint", ns["fingerprint"]);
    nb::setattr(m, "_state_checked_run", ns["run_checked"]);
    nb::setattr(m, "_state_check_module", check.name);  // last: it marks the check made
}

void bind_state_check(nb::module_ &m) {
    // Off only for side-by-side measurements.
    m.attr("_check_worker_state") = nb::bool_(true);
}

}  // namespace exec
}  // namespace nubera::overflow
