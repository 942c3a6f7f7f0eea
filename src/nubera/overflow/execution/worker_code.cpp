// Execution: code that travels to the worker once. A worker module is made
// from the texts of worker files, in order, in one namespace, and is named
// for that text: a worker that has a module of that name has this very
// code. It is made in this process too, by the same bootstrap that makes it
// in a worker (worker/travel.py), so its factories pickle by reference. For
// each worker module the monitor notes the worker (the client's
// `worker_pid`) that last ran a call carrying it; a worker sent a module by
// reference that lacks it fails to load the call, naming the module.
#include "nubera/overflow/execution/internal.hpp"
#include "nubera/overflow/worker/travel.py.h"

#include <string>

namespace nubera::overflow::exec {

nb::object travel(const char *name) { return mod_attr("_travel")[name]; }

void bind_travel(nb::module_ &m) {
    nb::dict ns;
    ns["__name__"] = m.attr("__name__");
    ns["__builtins__"] = nb::module_::import_("builtins");
    nb::object code = nb::steal(
        Py_CompileString(nubera::embedded::travel_py, "<nubera.overflow travel>", Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    if (!done.is_valid()) throw nb::python_error();
    m.attr("_travel") = ns;
    m.attr("_send_caches") = ns["_send_caches"];
}

WorkerModule make_worker_module(nb::handle m, const char *prefix,
                                std::initializer_list<const char *> texts) {
    std::string joined;
    for (const char *text : texts) {
        if (!joined.empty()) joined += "\n";
        joined += text;
    }
    WorkerModule made;
    made.source = nb::str(joined.c_str(), joined.size());
    nb::object key = nb::module_::import_("hashlib")
                         .attr("sha256")(made.source.attr("encode")("utf-8"))
                         .attr("hexdigest")();
    made.name = nb::str(prefix) + key.attr("__getitem__")(nb::slice(0, 16, 1));
    nb::dict travel_ns = nb::borrow<nb::dict>(m.attr("_travel"));
    made.module = travel_ns["_boot"](made.name, made.source, nb::none(), nb::tuple());
    return made;
}

// The worker the client runs calls in, when it says (None: unknown, as for
// a service that picks one per call, or a client that fails to say).
nb::object worker_of(nb::handle ostiary) {
    nb::object pid = nb::steal(
        PyObject_GetAttr(ostiary.ptr(), NUBERA_KEPT_NAME("worker_pid").ptr()));
    if (!pid.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    return pid;
}

bool lacks_module(nb::python_error &e, nb::handle name) {
    if (!e.matches(PyExc_ModuleNotFoundError)) return false;
    nb::object missing = nb::steal(PyObject_GetAttrString(e.value().ptr(), "name"));
    if (!missing.is_valid()) {
        PyErr_Clear();
        return false;
    }
    int same = PyObject_RichCompareBool(missing.ptr(), name.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same;
}

}  // namespace nubera::overflow::exec

namespace nubera::overflow {

bool KnownWorker::has(nb::handle ostiary) const {
    if (client != ostiary.ptr() || !worker.is_valid()) return false;
    return has(ostiary, exec::worker_of(ostiary));
}

bool KnownWorker::has(nb::handle ostiary, nb::handle pid) const {
    if (client != ostiary.ptr() || !worker.is_valid() || pid.is_none()) return false;
    int same = PyObject_RichCompareBool(pid.ptr(), worker.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same;
}

void KnownWorker::note(nb::handle ostiary) { note(ostiary, exec::worker_of(ostiary)); }

void KnownWorker::note(nb::handle ostiary, nb::handle pid) {
    client = pid.is_none() ? nullptr : ostiary.ptr();
    worker = pid.is_none() ? nb::object() : nb::borrow(pid);
}

void KnownWorker::forget() {
    client = nullptr;
    worker.reset();
}

}  // namespace nubera::overflow
