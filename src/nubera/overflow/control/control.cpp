// The monitor's construction, start, stop and pickled state, the load
// queries, and the public entry `overflow(...)` with its policy resolution.
// Leans on interception (scan, wrap, hook) and the load gate (control_gate).
#include "nubera/overflow/control/gate.hpp"
#include "nubera/common/args.hpp"
#include "nubera/common/py.hpp"
#include "nubera/common/url.hpp"

#include <frameobject.h>

#include <nanobind/stl/string.h>

#include <string>
#include <time.h>

namespace nubera::overflow {
using namespace nb::literals;
namespace py = nubera::py;

void register_settings_and_records(nb::module_ &m);
void register_library_lookups(nb::module_ &m);
void register_gpu_functions(nb::module_ &m);
void register_gate(nb::module_ &m);
void register_session_methods(MonitorClass &cls);
nb::object payload_bytes_from_mb(double mb);
void close_session(nb::handle ostiary);

// ---- GC support -------------------------------------------------------------

int ControlState::traverse(visitproc visit, void *arg) {
    nb::object *fields[] = {&policy,
                            &fast,
                            &threshold,
                            &gpu_threshold,
                            &check_interval,
                            &verbose,
                            &min_seconds,
                            &max_payload_bytes,
                            &prewarm,
                            &cooldown_base,
                            &cooldown_cap,
                            &api_key,
                            &api_url,
                            &clock,
                            &ostiary_factory,
                            &sample_source,
                            &overloaded,
                            &demoted,
                            &offload_incompatible,
                            &offload_failures,
                            &benefit_ok,
                            &observed_seconds,
                            &load_gate,
                            &ostiary,
                            &ostiary_lock,
                            &ostiary_retry_at,
                            &ostiary_backoff,
                            &prewarm_lock,
                            &prewarmed,
                            &warm_result,
                            &stop_hook,
                            &pip_memo};
    for (nb::object *f : fields) Py_VISIT(f->ptr());
    return 0;
}

void ControlState::clear() {
    // Dropping references may run arbitrary code: move them out first.
    ControlState dropped;
    std::swap(dropped, *this);
    running = dropped.running;
}

static int monitor_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (dict) Py_VISIT(*dict);
    if (!nb::inst_ready(self)) return 0;
    Monitor *m = nb::inst_ptr<Monitor>(self);
    if (int r = m->control.traverse(visit, arg)) return r;
    if (int r = m->analysis.traverse(visit, arg)) return r;
    if (int r = m->interception.traverse(visit, arg)) return r;
    return m->execution.traverse(visit, arg);
}

static int monitor_clear(PyObject *self) {
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (dict) Py_CLEAR(*dict);
    if (!nb::inst_ready(self)) return 0;
    Monitor *m = nb::inst_ptr<Monitor>(self);
    m->control.clear();
    m->analysis.clear();
    m->interception.clear();
    m->execution.clear();
    return 0;
}

static PyType_Slot monitor_slots[] = {
    {Py_tp_traverse, (void *)monitor_traverse}, {Py_tp_clear, (void *)monitor_clear}, {0, nullptr}};

// ---- small helpers ------------------------------------------------------------

nb::handle monitor_self(Monitor &m) { return nb::find(&m); }

static nb::object new_lock() { return setting("threading").attr("Lock")(); }

static Policy policy_code_of(nb::handle policy) {
    if (!PyUnicode_Check(policy.ptr())) return Policy::Other;
    if (PyUnicode_CompareWithASCIIString(policy.ptr(), "auto") == 0) return Policy::Auto;
    if (PyUnicode_CompareWithASCIIString(policy.ptr(), "loaded") == 0) return Policy::Loaded;
    if (PyUnicode_CompareWithASCIIString(policy.ptr(), "always") == 0) return Policy::Always;
    if (PyUnicode_CompareWithASCIIString(policy.ptr(), "off") == 0) return Policy::Off;
    return Policy::Other;
}

static bool matches_exception(nb::python_error &e) { return e.matches(PyExc_Exception); }

static void log(const char *level, const char *fmt) { module_logger().attr(level)(fmt); }
template <class... A>
static void log(const char *level, const char *fmt, A &&...args) {
    module_logger().attr(level)(fmt, std::forward<A>(args)...);
}

double clock_now(Monitor &m) { return nb::cast<double>(m.control.clock()); }

bool clock_is_default(Monitor &m) { return m.control.clock.is(control_module().monotonic); }

int64_t monotonic_ns() {
#if defined(__linux__)
    // The clock time.monotonic reads here, without the interpreter's checks
    // for clocks of other systems (a timed call reads it twice).
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
        return (int64_t)ts.tv_sec * 1000000000 + (int64_t)ts.tv_nsec;
#endif
#if PY_VERSION_HEX >= 0x030D0000
    PyTime_t t;
    if (PyTime_Monotonic(&t) < 0) throw nb::python_error();
    return t;
#else
    return _PyTime_GetMonotonicClock();
#endif
}

double monotonic_seconds() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyTime_AsSecondsDouble(monotonic_ns());
#else
    return _PyTime_AsSecondsDouble(monotonic_ns());
#endif
}

// ---- exclude prefixes ----------------------------------------------------------

// The library rule's directories (worker/library.py) and this package's.
static nb::object compute_exclude_prefixes() {
    nb::set found(setting("_library").attr("library_dirs")());
    nb::object own = setting("__file__");
    nb::object path = setting("os").attr("path");
    found.add(path.attr("dirname")(path.attr("abspath")(own)));
    nb::object ordered = nb::module_::import_("builtins")
                             .attr("sorted")(found,
                                             "key"_a = nb::module_::import_("builtins").attr("len"),
                                             "reverse"_a = true);
    // sorted(reverse=True) keeps equal keys in their original order.
    return nb::tuple(ordered);
}

// ---- construction ----------------------------------------------------------------

// The key given, else the environment's (NUBERA_API_KEY, else
// OSTIARY_API_KEY), checked as a bearer header carries it and refused
// naming where it came from; None when there is none.
static nb::object resolved_api_key(nb::handle api_key) {
    if (py::truth(api_key)) {
        args::api_key(api_key, "api_key");
        return nb::borrow(api_key);
    }
    nb::object environ = control_module().os_environ;
    for (const char *variable : {"NUBERA_API_KEY", "OSTIARY_API_KEY"}) {
        nb::object key = environ.attr("get")(variable);
        if (!py::truth(key)) continue;
        args::api_key(key, variable);
        return key;
    }
    return nb::none();
}

static void construct(Monitor *self, nb::object policy, nb::object fast, nb::object threshold,
                      nb::object gpu_threshold, nb::object check_interval, nb::object api_key,
                      nb::object api_url, nb::object verbose, nb::object min_seconds,
                      nb::object max_payload_bytes, nb::object prewarm, nb::object cooldown_base,
                      nb::object cooldown_cap, nb::object clock, nb::object ostiary_factory,
                      nb::object sample_source) {
    new (self) Monitor();
    ControlState &c = self->control;
    c.policy = policy;
    c.policy_code = policy_code_of(policy);
    c.fast = fast;
    c.threshold = threshold;
    c.gpu_threshold = gpu_threshold.is_none() ? threshold : gpu_threshold;
    c.check_interval = check_interval;
    c.verbose = verbose;
    c.min_seconds = min_seconds;
    c.max_payload_bytes = max_payload_bytes;
    c.prewarm = prewarm;
    c.cooldown_base = cooldown_base;
    c.cooldown_cap = cooldown_cap;

    nb::object environ = control_module().os_environ;
    c.api_key = resolved_api_key(api_key);
    if (py::truth(api_url)) {
        c.api_url = api_url;
    } else {
        nb::object url = environ.attr("get")("NUBERA_API_URL");
        // The environment's URL meets the argument's rule: a query or a user
        // name would otherwise reach every request unseen.
        if (py::truth(url)) args::http_url(url, "NUBERA_API_URL");
        c.api_url = url.is_none() ? setting("_DEFAULT_API_URL") : url;
    }
    c.clock = clock;
    c.ostiary_factory = ostiary_factory;
    c.sample_source = sample_source;
    c.running = false;
    c.overloaded = nb::bool_(false);
    c.demoted = nb::set();
    c.offload_incompatible = nb::set();
    c.offload_failures = nb::dict();
    c.benefit_ok = nb::set();
    c.observed_seconds = nb::dict();
    c.load_gate = nb::none();
    c.ostiary = nb::none();
    c.ostiary_lock = new_lock();
    c.ostiary_retry_at = nb::float_(0.0);
    c.ostiary_backoff = cooldown_base;
    c.prewarm_lock = new_lock();
    c.prewarmed = nb::bool_(false);
    c.warm_result = nb::dict();
    c.atexit_registered = false;

    interception_init(*self);
    self->execution.init();
    init_analysis_state(*self);
}

// ---- start and stop -----------------------------------------------------------------

// Monitors that hold a program's namespace, so that the exit hook can let it
// go (the interpreter clears a module's namespace only while the module
// itself is alive, and a monitor that holds it keeps it, and all the
// program's objects, past that).
static void remember_holder(nb::handle monitor) {
    ControlModule &cm = control_module();
    if (!cm.holding_monitors.is_valid())
        cm.holding_monitors = nb::module_::import_("weakref").attr("WeakSet")();
    cm.holding_monitors.attr("add")(monitor);
}

// At exit, once the monitors' own exit hooks have stopped them: a stopped
// monitor no longer needs the namespace it would wrap again at a restart.
static void release_programs() {
    ControlModule &cm = control_module();
    nb::object holders = std::move(cm.holding_monitors);
    cm.holding_monitors = nb::object();
    if (!holders.is_valid()) return;
    nb::list monitors(holders);
    for (nb::handle h : monitors) {
        if (!nb::isinstance<Monitor>(h)) continue;
        Monitor *m = nb::inst_ptr<Monitor>(h);
        if (m->control.running) continue;
        m->interception.caller_globals = nb::none();
        m->interception.caller_frame = nb::none();
    }
}

// Finalizers run at exit through one exit function of weakref's own, which
// it registers when the first finalizer is made. Made before the monitor's
// exit hook is, it runs after it: the client's worker, which a finalizer
// ends, is still there when the monitor's stop lets the calls other threads
// have under way finish.
static void finalizers_exit_after_stop(nb::handle monitor) {
    nb::object finalize = nb::module_::import_("weakref").attr("finalize");
    if (py::truth(finalize.attr("_registered_with_atexit"))) return;
    finalize(monitor, nb::module_::import_("builtins").attr("int")).attr("detach")();
}

static void start_monitor(Monitor &m, nb::handle caller_frame) {
    ControlState &c = m.control;
    if (c.running) {
        // Another module asking to be wrapped by the running monitor.
        if (!caller_frame.is_none()) watch_another_frame(m, caller_frame);
        return;
    }
    c.running = true;
    nb::handle self = monitor_self(m);

    if (c.policy_code == Policy::Auto || c.policy_code == Policy::Loaded) {
        nb::object on = c.threshold + setting("_CPU_ON_MARGIN");
        nb::object off = c.threshold - setting("_CPU_OFF_MARGIN");
        nb::object zero = nb::float_(0.0);
        if (!(off > zero)) off = zero;
        c.load_gate = setting("_LoadGate")("clock"_a = c.clock, "sample_source"_a = c.sample_source,
                                           "cpu_on"_a = on, "cpu_off"_a = off,
                                           "on_sample"_a = nb::getattr(self, "_periodic_rescan"));
        c.load_gate.attr("start")();
    }

    // A stop may get in while this runs (from the sampler thread, whose first
    // sample comes at once, or from another thread): what it has undone is
    // not done again, so a stopped monitor keeps no wrapper, hook or exit hook.
    if (!c.running) return;
    if (!caller_frame.is_none()) {
        nb::object globals = caller_frame.attr("f_globals");
        m.interception.caller_globals = globals;
        m.interception.caller_frame = nb::borrow(caller_frame);
        remember_holder(self);
        forward_scan(m, caller_frame);
        if (!wrap_scope_while_running(m, globals)) {
            m.interception.caller_frame = nb::none();
            return;
        }
        m.interception.forward_open = forward_pending(m);
        m.interception.hook_started_at = c.clock();
        if (!c.running) {
            m.interception.caller_frame = nb::none();
            return;
        }
        if (m.interception.forward_open) install_hook(m);
    } else if (m.interception.caller_globals.is_valid() &&
               !m.interception.caller_globals.is_none()) {
        // A restart without a frame takes up the namespace of the earlier
        // start again; with no frame to trace, later definitions are found
        // by the rescans while the first-sight window is open.
        nb::object globals = m.interception.caller_globals;
        if (!wrap_scope_while_running(m, globals)) return;
        m.interception.forward_open = forward_pending(m);
        m.interception.hook_started_at = c.clock();
    } else {
        log("warning", "overflow monitor started without the caller's frame: nothing is wrapped; "
                       "pass the caller's frame, as in start(sys._getframe())");
    }

    if (!c.running) return;
    if (!c.atexit_registered) {
        finalizers_exit_after_stop(self);
        nb::object hook = nb::getattr(self, "stop");
        setting("atexit").attr("register")(hook);
        c.stop_hook = hook;
        c.atexit_registered = true;
    }
    log("info", "Overflow monitor started  policy=%s  fast=%s", c.policy, c.fast);
}

// Runs one step of `stop`; the first failure is kept to be raised at the end,
// so that the later steps (closing the session, removing the exit hook) still
// happen.
template <class F>
static void stop_step(std::exception_ptr &first, F &&step) {
    try {
        step();
    } catch (nb::python_error &e) {
        if (!first) {
            first = std::current_exception();
        } else {
            e.discard_as_unraisable("while stopping the overflow monitor");
        }
    } catch (std::exception &) {
        // Errors raised as C++ exceptions (a malformed registry entry) are
        // turned into Python ones only when they leave `stop`.
        if (!first) first = std::current_exception();
    }
}

static void stop_monitor(Monitor &m) {
    ControlState &c = m.control;
    if (!c.running) return;
    c.running = false;
    std::exception_ptr first;

    stop_step(first, [&] { uninstall_hook(m); });
    m.interception.caller_frame = nb::none();
    stop_step(first, [&] {
        nb::object gate = std::move(c.load_gate);
        c.load_gate = nb::none();
        if (gate.is_valid() && !gate.is_none()) gate.attr("stop")();
    });
    stop_step(first, [&] { unwrap_all(m); });

    // Calls other threads have under way finish on the session (new ones
    // now run straight through): closed under them, each would run again
    // locally, and at exit those threads would be stopped inside dispatch.
    stop_step(first, [&] { let_other_threads_calls_finish(); });
    // Swapped out under the GIL so a warm-up thread finishing at this moment
    // never closes the same session a second time.
    nb::object session = std::move(c.ostiary);
    c.ostiary = nb::none();
    if (session.is_valid() && !session.is_none()) close_session(session);

    if (c.atexit_registered) {
        try {
            nb::object hook = c.stop_hook.is_valid() ? c.stop_hook
                                                     : nb::getattr(monitor_self(m), "stop");
            setting("atexit").attr("unregister")(hook);
        } catch (nb::python_error &e) {
            if (!matches_exception(e)) throw;
        }
        c.stop_hook.reset();
        c.atexit_registered = false;
    }
    if (first) std::rethrow_exception(first);
    log("info", "Overflow monitor stopped.");
}

// ---- pickled state ------------------------------------------------------------------

struct PublishedField {
    const char *name;
    nb::object ControlState::*field;
    bool pickled;
};

static const PublishedField kFields[] = {
    {"policy", &ControlState::policy, true},
    {"fast", &ControlState::fast, true},
    {"threshold", &ControlState::threshold, true},
    {"gpu_threshold", &ControlState::gpu_threshold, true},
    {"check_interval", &ControlState::check_interval, true},
    {"verbose", &ControlState::verbose, true},
    {"min_seconds", &ControlState::min_seconds, true},
    {"max_payload_bytes", &ControlState::max_payload_bytes, true},
    {"prewarm", &ControlState::prewarm, true},
    {"cooldown_base", &ControlState::cooldown_base, true},
    {"cooldown_cap", &ControlState::cooldown_cap, true},
    {"api_key", &ControlState::api_key, false},
    {"api_url", &ControlState::api_url, true},
    {"_clock", &ControlState::clock, true},
    {"_ostiary_factory", &ControlState::ostiary_factory, true},
    {"_sample_source", &ControlState::sample_source, true},
    {"_overloaded", &ControlState::overloaded, true},
    {"_demoted", &ControlState::demoted, true},
    {"_offload_incompatible", &ControlState::offload_incompatible, true},
    {"_offload_failures", &ControlState::offload_failures, true},
    {"_benefit_ok", &ControlState::benefit_ok, true},
    {"_observed_seconds", &ControlState::observed_seconds, true},
    {"_load_gate", &ControlState::load_gate, false},
    {"_ostiary", &ControlState::ostiary, false},
    {"_ostiary_lock", &ControlState::ostiary_lock, false},
    {"_ostiary_retry_at", &ControlState::ostiary_retry_at, true},
    {"_ostiary_backoff", &ControlState::ostiary_backoff, true},
    {"_prewarm_lock", &ControlState::prewarm_lock, false},
    {"_prewarmed", &ControlState::prewarmed, true},
    {"_warm_result", &ControlState::warm_result, true},
};

// Execution's attributes that travel (its lock and thread-local do not).
static const char *const kExecutionPickled[] = {"_recent_calls", "_by_value_refs"};

static nb::object or_none(const nb::object &o) { return o.is_valid() ? o : nb::none(); }

static nb::dict get_state(Monitor &m) {
    nb::handle self = monitor_self(m);
    nb::dict state;
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (dict && *dict) state.update(nb::borrow<nb::dict>(*dict));
    for (const PublishedField &f : kFields)
        if (f.pickled) state[f.name] = or_none(m.control.*f.field);
    state["_running"] = nb::bool_(m.control.running);
    state["_atexit_registered"] = nb::bool_(m.control.atexit_registered);
    analysis_getstate(m, state);
    interception_getstate(m, state);
    for (const char *name : kExecutionPickled)
        if (nb::hasattr(self, name)) state[name] = nb::getattr(self, name);
    return state;
}

static void set_state(Monitor *m, nb::dict state) {
    new (m) Monitor();
    // The instance is not usable through its properties until this returns:
    // each subsystem takes its own fields from the state directly, and the
    // names no property stands for go to the instance dictionary.
    nb::handle self = monitor_self(*m);
    nb::handle type = (PyObject *)Py_TYPE(self.ptr());
    nb::dict extras = nb::steal<nb::dict>(PyObject_GenericGetDict(self.ptr(), nullptr));
    ControlState &c = m->control;
    // A field the state does not name reads as None, never as a null
    // reference that the monitor's own methods would trip over.
    for (const PublishedField &f : kFields) c.*f.field = nb::none();
    for (auto [key, value] : state) {
        bool published = false;
        for (const PublishedField &f : kFields) {
            if (PyUnicode_Check(key.ptr()) &&
                PyUnicode_CompareWithASCIIString(key.ptr(), f.name) == 0) {
                c.*f.field = nb::borrow(value);
                published = true;
            }
        }
        if (published) continue;
        if (nb::str(key).equal(nb::str("_running"))) {
            c.running = py::truth(value);
        } else if (nb::str(key).equal(nb::str("_atexit_registered"))) {
            c.atexit_registered = py::truth(value);
        } else if (nb::str(key).equal(nb::str("_recent_calls"))) {
            m->execution.recent_calls = nb::borrow(value);
        } else if (nb::str(key).equal(nb::str("_by_value_refs"))) {
            m->execution.by_value_refs = nb::borrow(value);
        } else if (!PyUnicode_Check(key.ptr()) || !nb::hasattr(type, key)) {
            extras[key] = value;
        }
    }
    c.policy_code = c.policy.is_valid() ? policy_code_of(c.policy) : Policy::Other;
    c.ostiary_lock = new_lock();
    c.prewarm_lock = new_lock();
    c.load_gate = nb::none();
    c.ostiary = nb::none();
    c.api_key = nb::none();
    interception_setstate(*m, state);
    analysis_setstate(*m, state);
    m->execution.renew_unpicklable();
}

// ---- load queries -------------------------------------------------------------------

static nb::object pressure(Monitor &m, bool gpu) {
    nb::object gate = m.control.load_gate;  // one read: stop may drop it meanwhile
    if (!gate.is_valid() || gate.is_none()) return nb::bool_(false);
    return gate_verdict(gate, gpu);
}

bool under_pressure(Monitor &m) {
    nb::object verdict = pressure(m, false);
    // The gate's flag is a bool in practice: its truth needs no call.
    if (verdict.ptr() == Py_False) return false;
    if (verdict.ptr() == Py_True) return true;
    return py::truth(verdict);
}

bool under_gpu_pressure(Monitor &m) { return py::truth(pressure(m, true)); }

// The object `start` handed to atexit: bound methods of this class do not
// compare equal to each other, so only that same object can take it back.
static nb::object exit_hook_of(nb::handle monitor) {
    if (nb::isinstance<Monitor>(monitor)) {
        Monitor *m = nb::inst_ptr<Monitor>(monitor);
        if (m->control.stop_hook.is_valid()) return m->control.stop_hook;
    }
    return monitor.attr("stop");
}

// ---- overflow(...) -------------------------------------------------------------------

static nb::object resolve_policy(nb::handle policy, bool threshold_set, bool gpu_threshold_set) {
    auto normalise = [](nb::handle p) -> nb::object {
        nb::object text = nb::str(p).attr("strip")().attr("lower")();
        return policy_code_of(text) == Policy::Other ? nb::object() : text;
    };
    if (!policy.is_none()) {
        nb::object name = normalise(policy);
        if (name.is_valid()) return name;
        std::string msg = "overflow(policy=" + nb::cast<std::string>(nb::repr(policy)) +
                          ") must be one of ['always', 'auto', 'loaded', 'off']";
        throw nb::value_error(msg.c_str());
    }
    nb::object raw = control_module().os_environ.attr("get")("NUBERA_OVERFLOW_POLICY");
    if (!raw.is_none() && py::truth(raw)) {
        nb::object name = normalise(raw);
        if (name.is_valid()) return name;
    }
    if (threshold_set || gpu_threshold_set) return nb::str("loaded");
    return nb::str("auto");
}

// The code that called `overflow(...)`: the innermost interpreted frame
// outside this package, so that calls forwarded by the package's own helpers
// are attributed to the user's line. `depth` counts the frames passed over.
static nb::object find_caller_frame(int &depth) {
    depth = 0;
    PyObject *frame = (PyObject *)PyEval_GetFrame();  // borrowed
    if (!frame) return nb::none();
    nb::object os_path = setting("os").attr("path");
    std::string package_dir = nb::cast<std::string>(
        os_path.attr("dirname")(os_path.attr("abspath")(setting("__file__"))));
    std::string sep = nb::cast<std::string>(setting("os").attr("sep"));
    nb::object f = nb::borrow(frame);
    while (!f.is_none()) {
        nb::object filename = f.attr("f_code").attr("co_filename");
        bool ours = false;
        if (PyUnicode_Check(filename.ptr())) {
            std::string name = nb::cast<std::string>(filename);
            ours = name.rfind(package_dir + sep, 0) == 0 || name.rfind("<nubera", 0) == 0;
        }
        if (!ours) return f;
        ++depth;
        f = f.attr("f_back");
    }
    return nb::none();
}

static void check_frame(nb::handle frame, const char *name) {
    if (frame.is_none() || PyFrame_Check(frame.ptr())) return;
    PyErr_Format(PyExc_TypeError, "%s must be a frame or None, got %s", name,
                 Py_TYPE(frame.ptr())->tp_name);
    throw nb::python_error();
}

// Every argument of overflow(...) is checked before the previous monitor is
// stopped, so a mistyped call leaves the running engine as it was.
static void check_overflow_args(nb::handle fast, nb::handle threshold, nb::handle check_interval,
                                nb::handle api_key, nb::handle api_url, nb::handle gpu_threshold,
                                nb::handle verbose, nb::handle caller_frame) {
    nb::handle unset = control_module().unset;
    if (!PyBool_Check(fast.ptr()) && PyCallable_Check(fast.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "fast must be a bool, got %s: overflow() is no decorator; call it once, "
                     "as overflow(), and the calling module's heavy functions are wrapped",
                     Py_TYPE(fast.ptr())->tp_name);
        throw nb::python_error();
    }
    args::require_bool(fast, "fast");
    if (!threshold.is(unset)) args::percent(threshold, "threshold");
    args::positive_number(check_interval, "check_interval");
    if (!api_key.is_none()) args::api_key(api_key, "api_key");
    resolved_api_key(api_key);  // a key from the environment, before the running monitor stops
    if (!api_url.is_none()) args::http_url(api_url, "api_url");
    if (!gpu_threshold.is(unset) && !gpu_threshold.is_none())
        args::percent(gpu_threshold, "gpu_threshold");
    args::require_bool(verbose, "verbose");
    check_frame(caller_frame, "_caller_frame");
}

static nb::object overflow_entry(nb::object fast, nb::object threshold, nb::object check_interval,
                                 nb::object api_key, nb::object api_url, nb::object gpu_threshold,
                                 nb::object verbose, nb::object policy, nb::object priority,
                                 nb::object flexible, nb::object caller_frame) {
    ControlModule &cm = control_module();
    check_overflow_args(fast, threshold, check_interval, api_key, api_url, gpu_threshold, verbose,
                        caller_frame);
    if (gpu_threshold.is_none()) gpu_threshold = cm.unset;
    int depth = 0;
    nb::object found_frame = find_caller_frame(depth);
    if (!priority.is_none() || !flexible.is_none()) {
        if (PyErr_WarnEx(PyExc_DeprecationWarning,
                         "overflow(priority=, flexible=) are not implemented and are ignored",
                         depth + 1) < 0)
            throw nb::python_error();
    }
    bool threshold_set = !threshold.is(cm.unset);
    bool gpu_set = !gpu_threshold.is(cm.unset);
    nb::object resolved = resolve_policy(policy, threshold_set, gpu_set);
    nb::object thr = threshold_set ? nb::steal(PyNumber_Float(threshold.ptr()))
                                   : nb::float_(env_float("NUBERA_OVERFLOW_THRESHOLD", 85.0));
    if (!thr.is_valid()) throw nb::python_error();
    nb::object gpu_thr = nb::none();
    if (gpu_set) {
        gpu_thr = nb::steal(PyNumber_Float(gpu_threshold.ptr()));
        if (!gpu_thr.is_valid()) throw nb::python_error();
    }

    nb::object previous = setting("_active_monitor");
    if (!previous.is_none()) {
        try {
            setting("atexit").attr("unregister")(exit_hook_of(previous));
        } catch (nb::python_error &e) {
            if (!matches_exception(e)) throw;
        }
        previous.attr("stop")();
    }

    nb::object min_seconds = nb::float_(env_float(
        "NUBERA_OVERFLOW_MIN_SECONDS", nb::cast<double>(setting("_MIN_SECONDS_DEFAULT"))));
    nb::object max_payload = payload_bytes_from_mb(
        env_float("NUBERA_OVERFLOW_MAX_PAYLOAD_MB", 256.0));
    nb::object prewarm = nb::bool_(env_bool("NUBERA_OVERFLOW_PREWARM", false));
    nb::object cooldown = nb::float_(
        env_float("NUBERA_OVERFLOW_COOLDOWN", nb::cast<double>(setting("_COOLDOWN_BASE_DEFAULT"))));
    nb::object monitor = setting("_OverflowMonitor")(
        "policy"_a = resolved, "fast"_a = fast, "threshold"_a = thr, "gpu_threshold"_a = gpu_thr,
        "check_interval"_a = check_interval, "api_key"_a = api_key, "api_url"_a = api_url,
        "verbose"_a = verbose, "min_seconds"_a = min_seconds, "max_payload_bytes"_a = max_payload,
        "prewarm"_a = prewarm, "cooldown_base"_a = cooldown);
    overflow_module().attr("_active_monitor") = monitor;

    nb::object frame = caller_frame.is_none() ? found_frame : caller_frame;
    try {
        monitor.attr("start")(frame);
    } catch (nb::python_error &e) {
        if (!matches_exception(e)) throw;
        nb::object exc = nb::borrow(e.value());
        log("warning", "overflow monitor failed to start (%s) \xe2\x80\x94 feature disabled", exc);
        try {
            monitor.attr("stop")();
        } catch (nb::python_error &e2) {
            if (!matches_exception(e2)) throw;
        }
    }
    return monitor;
}

// ---- registration ---------------------------------------------------------------------

#define CONTROL_PROP(NAME, FIELD)                                                                  \
    cls.def_prop_rw(                                                                               \
        NAME, [](Monitor &m) { return or_none(m.control.FIELD); },                                 \
        [](Monitor &m, nb::object v) { m.control.FIELD = std::move(v); })

MonitorClass register_control(nb::module_ &m) {
    register_settings_and_records(m);
    m.def("_compute_exclude_prefixes", &compute_exclude_prefixes,
          "Directories whose files are not the user's own code, longest first.");
    register_gpu_functions(m);  // _pynvml
    register_library_lookups(m);

    MonitorClass cls(m, "_OverflowMonitor", nb::dynamic_attr(), nb::is_weak_referenceable(),
                     nb::type_slots(monitor_slots),
                     "The overflow engine: one per process, made active by overflow(...).");
    nb::object monotonic = setting("time").attr("monotonic");
    control_module().monotonic = monotonic;
    cls.def("__init__", &construct, nb::kw_only(), "policy"_a = "auto", "fast"_a = false,
            "threshold"_a = 85.0, "gpu_threshold"_a = nb::none(), "check_interval"_a = 0.5,
            "api_key"_a = nb::none(), "api_url"_a = nb::none(), "verbose"_a = true,
            "min_seconds"_a = setting("_MIN_SECONDS_DEFAULT"),
            "max_payload_bytes"_a = setting("_MAX_PAYLOAD_BYTES_DEFAULT"), "prewarm"_a = false,
            "cooldown_base"_a = setting("_COOLDOWN_BASE_DEFAULT"),
            "cooldown_cap"_a = setting("_COOLDOWN_CAP_DEFAULT"), "clock"_a = monotonic,
            "ostiary_factory"_a = nb::none(), "sample_source"_a = nb::none());
    cls.def(
        "__repr__",
        [](Monitor &m) {
            ControlState &c = m.control;
            std::string base =
                c.api_url.is_none()
                    ? std::string("None")
                    : nb::cast<std::string>(nb::repr(
                          nb::str(url::shown(nb::cast<std::string>(nb::str(c.api_url))).c_str())));
            return nb::str("<overflow monitor policy={!r}, {}, api_url={}>")
                .format(c.policy, c.running ? "running" : "stopped", base.c_str());
        },
        "The monitor's policy, whether it runs, and its service URL; never its key.");
    cls.def("__getstate__", &get_state);
    cls.def("__setstate__", &set_state, "state"_a);
    cls.def(
        "start",
        [](Monitor &m, nb::object frame) {
            check_frame(frame, "caller_frame");
            start_monitor(m, frame);
        },
        "caller_frame"_a.none() = nb::none(),
        "Switches offloading on (overflow() calls it; call it again after stop()):\n"
        "starts the load gate, wraps the caller's namespace and registers the exit hook;\n"
        "does nothing while the monitor runs.\n\n"
        "caller_frame: the frame whose module namespace is wrapped. Without one, the\n"
        "namespace of the earlier start is wrapped again; with none known (a monitor\n"
        "never started with a frame) nothing is wrapped and a warning says to pass\n"
        "the caller's frame, as in start(sys._getframe()).");
    cls.def("stop", &stop_monitor,
            "Switches offloading off: puts every wrapped function and method back, stops\n"
            "the load gate and closes the client session. Wrappers still held elsewhere\n"
            "then call straight through. start() switches it on again.");

    for (const PublishedField &f : kFields) {
        auto field = f.field;
        if (field == &ControlState::policy) continue;
        cls.def_prop_rw(
            f.name, [field](Monitor &mon) { return or_none(mon.control.*field); },
            [field](Monitor &mon, nb::object v) { mon.control.*field = std::move(v); });
    }
    cls.def_prop_rw(
        "policy", [](Monitor &mon) { return or_none(mon.control.policy); },
        [](Monitor &mon, nb::object v) {
            mon.control.policy_code = policy_code_of(v);
            mon.control.policy = std::move(v);
        });
    cls.def_prop_rw(
        "_running", [](Monitor &mon) { return mon.control.running; },
        [](Monitor &mon, nb::handle v) { mon.control.running = py::truth(v); });
    cls.def_prop_rw(
        "_atexit_registered", [](Monitor &mon) { return mon.control.atexit_registered; },
        [](Monitor &mon, nb::handle v) { mon.control.atexit_registered = py::truth(v); });

    cls.def(
        "_under_pressure", [](Monitor &mon) { return pressure(mon, false); },
        "The load gate's sustained-overload verdict; False without a gate.");
    cls.def(
        "_under_gpu_pressure", [](Monitor &mon) { return pressure(mon, true); },
        "The load gate's GPU-pressure verdict; False without a gate.");
    register_session_methods(cls);
    return cls;
}

void finish_control(nb::module_ &m) {
    register_gate(m);
    // The monitor class goes after the gate, as the module defines them.
    nb::object cls = m.attr("_OverflowMonitor");
    nb::delattr(m, "_OverflowMonitor");
    m.attr("_OverflowMonitor") = cls;
    m.attr("_active_monitor") = nb::none();
    m.def(
        "_resolve_policy",
        [](nb::handle policy, nb::handle t, nb::handle g) {
            return resolve_policy(policy, py::truth(t), py::truth(g));
        },
        "policy"_a.none(), "threshold_set"_a.none(), "gpu_threshold_set"_a.none(),
        "The offload policy: the argument, a valid environment value, then "
        "\"loaded\" when a threshold was given, else \"auto\".");
    nb::object unset = control_module().unset;
    // Every parameter takes None through to the checks, which name it.
    m.def("overflow", &overflow_entry, "fast"_a.none() = false, "threshold"_a.none() = unset,
          "check_interval"_a.none() = 0.5, "api_key"_a.none() = nb::none(),
          "api_url"_a.none() = nb::none(), "gpu_threshold"_a.none() = unset,
          "verbose"_a.none() = true, "policy"_a.none() = nb::none(),
          "priority"_a.none() = nb::none(), "flexible"_a.none() = nb::none(),
          "_caller_frame"_a.none() = nb::none(),
          // Named as Python code would write it: help() and argument errors
          // otherwise show the sentinel as "<object object at 0x...>".
          // The stub's typed form is in stubs.pattern.
          nb::sig("def overflow(fast=False, threshold=_UNSET, check_interval=0.5, api_key=None, "
                  "api_url=None, gpu_threshold=_UNSET, verbose=True, policy=None, priority=None, "
                  "flexible=None, _caller_frame=None)"),
          "Switches offloading on for the calling module and returns the active monitor.\n\n"
          "Functions of the calling module (and those it defines later) are wrapped; a call\n"
          "that is heavy and safe to move runs on a remote worker, every other call, and any\n"
          "call whose offload fails, runs here. A later call replaces the monitor.\n\n"
          "Returns the monitor: m.stop() switches offloading off (puts the wrapped functions\n"
          "back, stops the load sampler, closes the remote session); m.start() switches it\n"
          "on again for the same module.\n\n"
          "policy: \"auto\" (offload heavy calls, and likely heavy ones while the machine is\n"
          "overloaded), \"loaded\" (offload only while overloaded), \"always\" (no load test)\n"
          "or \"off\"; case and surrounding blanks do not matter. Default None: the\n"
          "NUBERA_OVERFLOW_POLICY variable when valid, else \"loaded\" when a threshold is\n"
          "given, else \"auto\".\n"
          "threshold: CPU load in percent of all logical CPUs that counts as overloaded,\n"
          "a number in (0, 100]; not given: NUBERA_OVERFLOW_THRESHOLD, else 85.0.\n"
          "gpu_threshold: a GPU threshold in (0, 100], kept on the monitor; giving it\n"
          "selects \"loaded\"; None is the same as not giving it.\n"
          "fast: a bool handed to the remote session (default False).\n"
          "check_interval: a positive number of seconds, kept on the monitor (default 0.5).\n"
          "api_key, api_url: the service's key and base URL, a str or None (default None:\n"
          "NUBERA_API_KEY, else OSTIARY_API_KEY, and NUBERA_API_URL, else the service's\n"
          "default URL); an empty api_url is refused.\n"
          "verbose: a bool, also print a line when a call is offloaded (default True).\n"
          "priority, flexible: accepted and ignored; giving either issues one\n"
          "DeprecationWarning.\n\n"
          "Raises ValueError for a policy that is none of the four, TypeError for an\n"
          "argument of the wrong type and ValueError for one out of range, naming it\n"
          "(nothing changes then: the previous monitor keeps running). A monitor that\n"
          "fails to start is logged at WARNING, stopped and returned.");
}

// Threads still running at exit (daemon threads: the others were joined
// before the exit hooks run) stop where they stand when the interpreter
// ends and never let go of what their frames hold: a monitor, the wrappers
// of the program code they run. Those are not leaks, and nanobind's report
// of objects still alive at its end would name them as such.
static void no_leak_report_past_running_threads() {
    nb::object threading = nb::module_::import_("sys").attr("modules").attr("get")("threading");
    if (threading.is_none()) return;
    if (nb::cast<Py_ssize_t>(threading.attr("active_count")()) > 1) nb::set_leak_warnings(false);
}

// The module's one exit hook. The wrappers go first (new calls then run
// straight through), then the dispatcher, then the analysis both lean on.
static void shutdown_module_state() {
    let_other_threads_calls_finish();
    try {
        release_programs();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("while releasing the program's namespace at exit");
    }
    interception_shutdown();
    execution_shutdown();
    analysis_shutdown();
    try {
        no_leak_report_past_running_threads();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("while counting the threads running at exit");
    }
}

void register_shutdown(nb::module_ &) {
    nb::module_::import_("atexit").attr("register")(
        nb::cpp_function(&shutdown_module_state, nb::name("_shutdown_module_state")));
}

}  // namespace nubera::overflow
