// Execution: the worker-side shims. They run in the service's worker, which
// may not have this package, so they are plain Python compiled at import
// from the source below (a "<...>" code file name, so the user-code test
// never takes them for user code) into a module named for its text. A shim
// travels as a call of its factory in that module: with the module's text
// to a worker not known to have it, by reference to one that has it.
#include "nubera/overflow/execution/internal.hpp"
#include "nubera/overflow/worker/shims.py.h"
#include "nubera/overflow/worker/shim_travel.py.h"

namespace nubera::overflow {
using namespace exec;

namespace exec {

namespace {

// The sanitising rule `_mv` is made anew for every reply by `_sanitizer`, a
// helper of this source that is not published on the module, so cloudpickle
// sends it by value along with the shim that names it. It rebuilds lists,
// tuples and dicts; one object reached twice in a reply (the result that is
// also an argument) gives one copy, so the reply keeps that identity, and a
// container met again while its own copy is under way (a reference cycle)
// resolves to that copy (a tuple, which cannot be built before its items, to
// the original), so cycles terminate.
//
// A result that is an object of the function's module, held there under a
// global name, goes back as `_ModuleGlobal(name, value)`, so the caller can
// put its own object of that name in its place. Immutable atoms are left
// out: their identity may be a coincidence of interning. The reply names
// the classes of this module by reference: the caller has the module too.
//
// Before replying, a shim looks through what the caller would unpickle:
// an object whose class, of the program's own code, has a copy hook (its
// code would run in the caller, on a copy) or an array viewing an argument's
// memory anywhere but as the result itself makes the reply `_Refused(why)`.
// A result that is such a view goes back as `_ArgumentView`, its place in
// the argument, so the caller can lay the same view over its own array.
const char *kShimSource = nubera::embedded::shims_py;

// A shim as it travels: a call of its factory in the shims' module (with
// the factory's arguments), made there from the module's text by `_boot`
// (its code object only travels) or, to a worker known to have the module,
// by reference. Called here, it runs the factory's shim of this process's
// copy of the module.
const char *kShimTravelSource = nubera::embedded::shim_travel_py;

}  // namespace

namespace {

nb::object run_source(const char *source, const char *file, nb::handle ns) {
    nb::object code = nb::steal(Py_CompileString(source, file, Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    if (!done.is_valid()) throw nb::python_error();
    return done;
}

// The worker the client runs calls in, when it says (None: unknown).
nb::object worker_of(nb::handle ostiary) {
    nb::object pid = nb::steal(PyObject_GetAttrString(ostiary.ptr(), "worker_pid"));
    if (!pid.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    return pid;
}

// After the module's exit hook (a call in flight at exit) nothing is looked up.
bool is_travelling_shim(nb::handle shim) {
    return shim.is_valid() && !shim.is_none() && globals().module.is_valid() &&
           Py_TYPE(shim.ptr()) == (PyTypeObject *)mod_attr("_shim_type").ptr();
}

}  // namespace

void shims_by_reference(Monitor &m, nb::handle ostiary, nb::handle shim) {
    if (!is_travelling_shim(shim)) return;
    ExecutionState &x = m.execution;
    bool known = false;
    if (x.shims_client == ostiary.ptr() && x.shims_worker.is_valid()) {
        nb::object pid = worker_of(ostiary);
        if (!pid.is_none()) {
            int same = PyObject_RichCompareBool(pid.ptr(), x.shims_worker.ptr(), Py_EQ);
            if (same < 0) throw nb::python_error();
            known = same;
        }
    }
    set(shim, nb::str("_by_reference"), nb::bool_(known));
}

bool shims_missing(nb::python_error &e, nb::handle shim) {
    if (!is_travelling_shim(shim) || !truth(get(shim, nb::str("_by_reference"))) ||
        !e.matches(PyExc_ModuleNotFoundError))
        return false;
    nb::object name = nb::steal(PyObject_GetAttrString(e.value().ptr(), "name"));
    if (!name.is_valid()) {
        PyErr_Clear();
        return false;
    }
    int same = PyObject_RichCompareBool(name.ptr(), mod_attr("_shims_module").ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (same) set(shim, nb::str("_by_reference"), nb::bool_(false));
    return same;
}

SendingCaches::SendingCaches() {
    if (!globals().module.is_valid()) return;
    send_ = mod_attr("_send_caches");
    was_ = send_(true);
}

SendingCaches::~SendingCaches() {
    if (!send_.is_valid()) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject *r = PyObject_CallOneArg(send_.ptr(), was_.ptr());
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
    PyErr_Restore(t, v, tb);
}

void shims_with_code(nb::handle shim) {
    if (is_travelling_shim(shim)) set(shim, nb::str("_by_reference"), nb::bool_(false));
}

void note_worker_has_shims(Monitor &m, nb::handle ostiary, nb::handle shim) {
    if (!is_travelling_shim(shim)) return;
    ExecutionState &x = m.execution;
    nb::object pid = worker_of(ostiary);
    x.shims_client = pid.is_none() ? nullptr : ostiary.ptr();
    x.shims_worker = pid.is_none() ? nb::object() : pid;
}

void bind_shims(nb::module_ &m) {
    nb::object source = nb::str(kShimSource);
    nb::object key = nb::module_::import_("hashlib")
                         .attr("sha256")(source.attr("encode")("utf-8"))
                         .attr("hexdigest")();
    // Named for its text: a worker that has a module of that name has these
    // very shims. Made here too, under the same name, so its factories
    // pickle by reference and the classes of a reply resolve to it.
    nb::object name = nb::str("_nubera_worker_shims_") +
                      key.attr("__getitem__")(nb::slice(0, 16, 1));
    nb::object modules = nb::module_::import_("sys").attr("modules");
    nb::object made = modules.attr("get")(name);
    if (made.is_none()) {
        made = nb::module_::import_("types").attr("ModuleType")(name);
        // As `exec` in the worker gives it: the unpickler imports through
        // the builtins of the frame that calls it.
        made.attr("__dict__")["__builtins__"] = nb::module_::import_("builtins");
        run_source(kShimSource, "<nubera.overflow worker shims>", made.attr("__dict__"));
        made = modules.attr("setdefault")(name, made);
    }
    nb::object shims = made.attr("__dict__");

    nb::dict ns;
    ns["__name__"] = m.attr("__name__");
    ns["__builtins__"] = nb::module_::import_("builtins");
    run_source(kShimTravelSource, "<nubera.overflow shim travel>", ns);
    nb::object factory = ns["_factory"];
    const char *roles[][2] = {{"_call_shim", "call"},
                              {"_capture_shim", "capture"},
                              {"_sanitize_call_shim", "call"},
                              {"_sanitize_capture_shim", "capture"},
                              {"_outcome_shim", "call"}};
    for (auto &[maker, role] : roles)
        m.attr(maker) = factory(role, maker, source, name, shims[maker]);
    m.attr("_shim_type") = ns["_Shim"];
    m.attr("_send_caches") = ns["_send_caches"];
    m.attr("_shims_module") = name;
    m.attr("_reply_global_type") = shims["_ModuleGlobal"];
    m.attr("_reply_refused_type") = shims["_Refused"];
    m.attr("_reply_view_type") = shims["_ArgumentView"];
    m.attr("_reply_orders_type") = shims["_SetOrders"];
    m.attr("_reply_events_type") = shims["_Events"];
    m.attr("_caller_context") = shims["_caller_context"];
    m.attr("_replay_outcome") = shims["_replay_outcome"];
    m.attr("_reply_owned_type") = shims["_Owned"];
    m.attr("_resolve_owned") = shims["_resolve_owned"];
    m.attr("_capture") = shims["_capture_shim"]();
    m.attr("_call") = shims["_call_shim"]();
}

}  // namespace exec
}  // namespace nubera::overflow
