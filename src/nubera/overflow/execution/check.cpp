// Execution: the check that a remote call changed nothing but its
// arguments. The worker fingerprints what the call can reach before and
// after it runs (each value read as the pickler that carries calls reads
// it, plus the process-wide settings no pickle carries), and replies with
// what changed instead of the call's reply; the caller then refuses the
// call (it runs locally). The check is plain Python (worker/state_check.py,
// built into the module), compiled here at import and sent to the worker as
// text.
#include "nubera/overflow/execution/internal.hpp"
#include "nubera/overflow/worker/state_check.py.h"
#include "nubera/overflow/worker/checked_shim.py.h"

#include <string>

namespace nubera::overflow {
using namespace exec;

namespace exec {

namespace {

// worker/state_check.py. Runs in the worker, which may not have this
// package: the standard library and the transport's own reducers only. Sent
// as text and compiled there once per worker (the checked shim below), which
// costs a call far less than sending its functions by value.
const char *kCheckSource = nubera::embedded::state_check_py;

// The checked shim (worker/checked_shim.py): made for one remote run around the shim that would run
// the call (None: the call itself); its name says which reply it gives, and
// the nonce marks its refusal, which no reply of the user's code can equal.
// To a worker not known to have the check it travels as a call of `_boot`
// (its code object only), which makes it there from the check's module,
// compiled from the text it carries; to one known to have it, as a call of
// the module's `checked_shim` by reference (`maker`): a few bytes, where
// the text and code cost a short call more than the check itself.
const char *kCheckedShimSource = nubera::embedded::checked_shim_py;

}  // namespace

nb::object checked_shim(nb::handle inner, bool whole_args, nb::object &nonce, bool carry_code) {
    if (!nonce.is_valid()) nonce = nb::module_::import_("os").attr("urandom")(16).attr("hex")();
    nb::object maker = carry_code ? nb::none() : mod_attr("_state_check_maker");
    return mod_attr("_checked_shim_factory")(inner, nonce, nb::bool_(whole_args),
                                             mod_attr("_state_check_source"),
                                             mod_attr("_state_check_module"), maker);
}

// The worker the client runs calls in, when it says (None: unknown, as for
// a service that picks one per call, or a client that fails to say).
static nb::object worker_of(nb::handle ostiary) {
    nb::object pid = nb::steal(PyObject_GetAttrString(ostiary.ptr(), "worker_pid"));
    if (!pid.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    return pid;
}

bool worker_has_check(Monitor &m, nb::handle ostiary) {
    ExecutionState &x = m.execution;
    if (x.check_client != ostiary.ptr() || !x.check_worker.is_valid()) return false;
    nb::object pid = worker_of(ostiary);
    if (pid.is_none()) return false;
    int same = PyObject_RichCompareBool(pid.ptr(), x.check_worker.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same;
}

void note_worker_has_check(Monitor &m, nb::handle ostiary) {
    ExecutionState &x = m.execution;
    nb::object pid = worker_of(ostiary);
    x.check_client = pid.is_none() ? nullptr : ostiary.ptr();
    x.check_worker = pid.is_none() ? nb::object() : pid;
}

bool missing_check(nb::python_error &e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) return false;
    nb::object name = nb::steal(PyObject_GetAttrString(e.value().ptr(), "name"));
    if (!name.is_valid()) {
        PyErr_Clear();
        return false;
    }
    int same = PyObject_RichCompareBool(name.ptr(), mod_attr("_state_check_module").ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same;
}

bool state_check_on() { return truth(mod_attr("_check_worker_state")); }

void refuse_changed_state(nb::handle reply, nb::handle nonce) {
    if (!PyTuple_CheckExact(reply.ptr()) || PyTuple_GET_SIZE(reply.ptr()) != 2) return;
    nb::handle mark = PyTuple_GET_ITEM(reply.ptr(), 0);
    if (!PyUnicode_CheckExact(mark.ptr())) return;
    int same = PyObject_RichCompareBool(mark.ptr(), nonce.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (!same) return;
    nb::str what = nb::str(PyTuple_GET_ITEM(reply.ptr(), 1));
    std::string text = "worker state " + std::string(what.c_str());
    raise_sync_error(text.c_str());
}

// Made at the first use of one of its names (execution.cpp), not at import.
void make_state_check(nb::handle m) {
    nb::object source = nb::str(kCheckSource);
    nb::object encoded = source.attr("encode")("utf-8");
    nb::object key = nb::module_::import_("hashlib").attr("sha256")(encoded).attr("hexdigest")();
    // The check's module is named for its text: a worker that has a module
    // of that name has this very check. Made here too, under the same name,
    // so its `checked_shim` pickles by reference; tests reach it.
    nb::object name = nb::str("_nubera_state_check_") +
                      key.attr("__getitem__")(nb::slice(0, 16, 1));
    nb::object modules = nb::module_::import_("sys").attr("modules");
    nb::object made = modules.attr("get")(name);
    if (made.is_none()) {
        made = nb::module_::import_("types").attr("ModuleType")(name);
        nb::object check = made.attr("__dict__");
        // As `exec` in the worker gives it: the pickler imports through the
        // builtins of the frame that calls it.
        check["__builtins__"] = nb::module_::import_("builtins");
        nb::object code = nb::steal(
            Py_CompileString(kCheckSource, "<nubera.overflow state check>", Py_file_input));
        if (!code.is_valid()) throw nb::python_error();
        nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), check.ptr(), check.ptr()));
        if (!done.is_valid()) throw nb::python_error();
        made = modules.attr("setdefault")(name, made);
    }
    nb::object check = made.attr("__dict__");
    if (PyDict_GetItemString(PyModule_GetDict(m.ptr()), "_state_check_module")) return;
    // Published under other names than their own: nothing here is looked up
    // by name in a worker.
    nb::setattr(m, "_state_check_maker", check["checked_shim"]);
    nb::setattr(m, "_state_fingerprint", check["fingerprint"]);
    nb::setattr(m, "_state_checked_run", check["run_checked"]);
    nb::setattr(m, "_state_check_module", name);  // last: it marks the check made
}

void bind_state_check(nb::module_ &m) {
    nb::dict ns;
    ns["__name__"] = m.attr("__name__");
    ns["__builtins__"] = nb::module_::import_("builtins");
    nb::object code = nb::steal(
        Py_CompileString(kCheckedShimSource, "<nubera.overflow checked shim>", Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    if (!done.is_valid()) throw nb::python_error();
    m.attr("_checked_shim_factory") = ns["_CheckedShim"];
    m.attr("_state_check_source") = nb::str(kCheckSource);
    // Off only for side-by-side measurements.
    m.attr("_check_worker_state") = nb::bool_(true);
}

}  // namespace exec
}  // namespace nubera::overflow
