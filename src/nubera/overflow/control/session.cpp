// The monitor's client session (lazy creation under a lock, cooldown with
// exponential backoff, one-off warm-up thread) and the per-function offload
// bookkeeping (failure counts, local-time proof, offload announcement).
#include "nubera/overflow/monitor.hpp"
#include "nubera/common/py.hpp"

namespace nubera::overflow {
using namespace nb::literals;
namespace py = nubera::py;

static bool is_exception(nb::python_error &e) { return e.matches(PyExc_Exception); }

// Logs at DEBUG, never raising: used where our own bookkeeping failed and
// the user's call must go on regardless.
static void debug_quietly(const char *fmt, nb::handle exc) {
    try {
        module_logger().attr("debug")(fmt, exc);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// Holds a Python threading.Lock for one scope.
class LockGuard {
public:
    explicit LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }
    ~LockGuard() {
        // Release even while an exception unwinds; keep that exception intact.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (!r) PyErr_WriteUnraisable(lock_.ptr());
        Py_XDECREF(r);
        PyErr_Restore(type, value, tb);
    }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    nb::object lock_;
};

// ---- session -----------------------------------------------------------------

static nb::object make_ostiary(Monitor &m) {
    ControlState &c = m.control;
    if (c.ostiary_factory.is_valid() && !c.ostiary_factory.is_none()) return c.ostiary_factory();
    nb::object cls = nb::module_::import_("nubera.client").attr("Ostiary");
    return cls("_internal"_a = true, "api_key"_a = c.api_key, "fast"_a = c.fast,
               "api_url"_a = c.api_url, "progress"_a = false);
}

static bool is_set(const nb::object &o) { return o.is_valid() && !o.is_none(); }

nb::object get_ostiary(Monitor &m) {
    ControlState &c = m.control;
    LockGuard guard(c.ostiary_lock);
    if (is_set(c.ostiary)) return c.ostiary;
    if (c.clock() < c.ostiary_retry_at) return nb::none();
    try {
        nb::object client = make_ostiary(m);
        client.attr("__enter__")();
        c.ostiary = client;
        c.ostiary_backoff = c.cooldown_base;
        return client;
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        nb::object exc = nb::borrow(e.value());
        c.ostiary_retry_at = c.clock() + c.ostiary_backoff;
        nb::object doubled = c.ostiary_backoff * nb::int_(2);
        c.ostiary_backoff = (c.cooldown_cap < doubled) ? c.cooldown_cap : doubled;
        module_logger().attr("warning")(
            "overflow ostiary unavailable (%s) \xe2\x80\x94 retrying after cooldown", exc);
        return nb::none();
    }
}

bool in_cooldown(Monitor &m) {
    ControlState &c = m.control;
    if (is_set(c.ostiary)) return false;
    // Asked at every decision: a float retry time is compared with a native
    // reading of the default clock, once the clock is past it not at all.
    if (clock_is_default(m) && PyFloat_CheckExact(c.ostiary_retry_at.ptr())) {
        double retry_at = PyFloat_AS_DOUBLE(c.ostiary_retry_at.ptr());
        if (retry_at == c.retry_passed) return false;
        if (monotonic_seconds() < retry_at) return true;
        c.retry_passed = retry_at;
        return false;
    }
    return c.clock() < c.ostiary_retry_at;
}

// Ends a session: progress off, then exit with no exception; errors ignored.
void close_session(nb::handle ostiary) {
    try {
        nb::setattr(ostiary, "progress", nb::bool_(false));
        ostiary.attr("__exit__")(nb::none(), nb::none(), nb::none());
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

static void warm_ostiary(Monitor &m) {
    try {
        nb::object session = get_ostiary(m);
        // A stop that ran while the session was being opened found nothing to
        // close; the session would outlive the monitor, so close it here.
        if (m.control.warm_while_running && !m.control.running && is_set(session) &&
            m.control.ostiary.is(session)) {
            m.control.ostiary = nb::none();
            close_session(session);
        }
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// Thread body of the warm-up thread (a plain C function: see the gate's loop
// for why no C++ frame of nanobind's dispatcher sits under it).
static PyObject *warm_thread_main(PyObject *self, PyObject *) {
    try {
        warm_ostiary(*nb::inst_ptr<Monitor>(self));
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}
static PyMethodDef warm_thread_def = {"_warm_ostiary", warm_thread_main, METH_NOARGS, nullptr};

static void start_warm_thread(Monitor &m) {
    nb::handle self = monitor_self(m);
    nb::object target = nb::steal(PyCFunction_New(&warm_thread_def, self.ptr()));
    if (!target.is_valid()) throw nb::python_error();
    nb::object thread = setting("threading")
                            .attr("Thread")("target"_a = target, "daemon"_a = true,
                                            "name"_a = "nubera-ostiary-warm");
    thread.attr("start")();
}

void maybe_prewarm(Monitor &m) {
    ControlState &c = m.control;
    if (!py::truth(c.prewarm) || !is_set(c.api_key) || !py::truth(c.api_key)) return;
    {
        LockGuard guard(c.prewarm_lock);
        if (py::truth(c.prewarmed)) return;
        c.prewarmed = nb::bool_(true);
    }
    c.warm_while_running = c.running;
    try {
        start_warm_thread(m);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        nb::object exc = nb::borrow(e.value());
        debug_quietly("overflow warm-up thread failed to start: %s", exc);
    }
}

void apply_warm_session(Monitor &m, nb::handle ostiary) {
    nb::object warm = m.control.warm_result;
    if (!is_set(warm)) return;
    nb::object warm_id = warm.attr("get")("warm_session_id");
    if (!py::truth(warm_id)) return;
    nb::object status = warm.attr("get")("status");
    if (!status.equal(nb::str("warming")) && !status.equal(nb::str("ready"))) return;
    try {
        nb::setattr(ostiary, "_warm_session_id", warm_id);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

nb::object infer_pip(Monitor &m, nb::handle ostiary, nb::handle func) {
    try {
        nb::object source = get_src(m, func);
        nb::object packages = ostiary.attr("_detect_local_packages")(func, source);
        if (!py::truth(packages)) return nb::none();
        return nb::list(packages);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return nb::none();
    }
}

// ---- bookkeeping -------------------------------------------------------------

void note_offload_failure(Monitor &m, nb::handle sig) {
    ControlState &c = m.control;
    nb::object count = c.offload_failures.attr("get")(sig, 0) + nb::int_(1);
    c.offload_failures[sig] = count;
    if (count >= setting("_OFFLOAD_FAIL_MAX")) c.offload_incompatible.attr("add")(sig);
}

// `observed[sig] = dt` for a key whose lookup runs no code, when the float
// already there is held by the dict alone: it takes the new value in place,
// which nothing can tell from a new float stored over it, and a function
// timed at every call makes and frees none. False when that does not hold.
static bool store_seconds_in_place(PyObject *observed, PyObject *sig, Py_hash_t hash, double dt) {
    if (hash == -1 || !PyDict_CheckExact(observed)) return false;
    PyObject *old = _PyDict_GetItem_KnownHash(observed, sig, hash);
    if (!old) {
        if (PyErr_Occurred()) PyErr_Clear();  // the plain store below looks again
        return false;
    }
    if (!PyFloat_CheckExact(old) || Py_REFCNT(old) != 1) return false;
    ((PyFloatObject *)old)->ob_fval = dt;
    return true;
}

void record_local_time(Monitor &m, nb::handle, nb::handle sig, double dt, nb::handle reason,
                       Py_hash_t sig_hash) {
    ControlState &c = m.control;
    if (!store_seconds_in_place(c.observed_seconds.ptr(), sig.ptr(), sig_hash, dt)) {
        nb::object seconds = nb::float_(dt);
        PyObject *observed = c.observed_seconds.ptr();
        int stored = sig_hash != -1 && PyDict_CheckExact(observed)
                         ? _PyDict_SetItem_KnownHash(observed, sig.ptr(), seconds.ptr(), sig_hash)
                         : PyObject_SetItem(observed, sig.ptr(), seconds.ptr());
        if (stored < 0) throw nb::python_error();
    }
    bool long_enough = PyFloat_CheckExact(c.min_seconds.ptr())
                           ? dt >= PyFloat_AS_DOUBLE(c.min_seconds.ptr())
                           : nb::float_(dt) >= c.min_seconds;
    if (long_enough) {
        c.benefit_ok.attr("add")(sig);
        c.demoted.attr("discard")(sig);
        return;
    }
    if (!reason.is(control_module().reasons[(int)ReasonId::UNPROVEN])) return;
    int proven = PySequence_Contains(c.benefit_ok.ptr(), sig.ptr());
    if (proven < 0) throw nb::python_error();
    if (proven) return;
    nb::object relaxed = m.analysis.relaxed_cache.is_valid()
                             ? m.analysis.relaxed_cache.attr("get")(sig)
                             : nb::none();
    int heavy = PyObject_IsTrue(relaxed.ptr());
    if (heavy < 0) throw nb::python_error();
    if (heavy) c.demoted.attr("add")(sig);
}

static void announce(Monitor &m, nb::handle func) {
    nb::object name = nb::getattr(func, "__name__", nb::str("func"));
    module_logger().attr("info")("Offloading %s() to cloud", name);
    if (!py::truth(m.control.verbose)) return;
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::object text = PyUnicode_Check(name.ptr()) ? name : builtins.attr("format")(name);
    nb::object print = builtins.attr("print");
    print();
    print(nb::str("  \xe2\x86\x91 Overflow \xe2\x86\x92 Cloud: ") + text + nb::str("()"));
    print();
}

void announce_offload(Monitor &m, nb::handle func) {
    // A broken stdout or log handler must not cost the user their call.
    try {
        announce(m, func);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        nb::object exc = nb::borrow(e.value());
        debug_quietly("overflow offload announcement failed: %s", exc);
    }
}

// ---- bindings ------------------------------------------------------------------

void register_session_methods(MonitorClass &cls) {
    cls.def("_in_cooldown", &in_cooldown,
            "True while no session exists and the retry time lies ahead.");
    cls.def(
        "_note_offload_failure", [](Monitor &m, nb::handle sig) { note_offload_failure(m, sig); },
        "sig"_a.none());
    cls.def(
        "_record_local_time",
        [](Monitor &m, nb::handle func, nb::handle sig, double dt, nb::handle reason) {
            record_local_time(m, func, sig, dt, reason);
        },
        "func"_a.none(), "sig"_a.none(), "dt"_a, "reason"_a.none());
    cls.def(
        "_announce_offload", [](Monitor &m, nb::handle func) { announce_offload(m, func); },
        "func"_a.none());
    cls.def("_maybe_prewarm", &maybe_prewarm,
            "Starts the one warm-up thread of this monitor when prewarm is on and a key is known.");
    cls.def("_warm_ostiary", &warm_ostiary);
    cls.def("_make_ostiary", &make_ostiary);
    cls.def("_get_ostiary", &get_ostiary,
            "The entered client session, created on demand; None during a cooldown.");
    cls.def(
        "_infer_pip",
        [](Monitor &m, nb::handle ostiary, nb::handle func) { return infer_pip(m, ostiary, func); },
        "ostiary"_a.none(), "func"_a.none());
    cls.def(
        "_apply_warm_session",
        [](Monitor &m, nb::handle ostiary) { apply_warm_session(m, ostiary); }, "ostiary"_a.none());
}

}  // namespace nubera::overflow
