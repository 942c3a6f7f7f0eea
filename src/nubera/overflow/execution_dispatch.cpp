// Execution: the per-call path of a wrapped call. `_dispatch` (first-sight
// rescan, same-thread re-entry), `_dispatch_inner` (decision, local run and
// timing, remote run with its fallbacks) and `_should_offload`. Leans on
// control for load, cooldown and bookkeeping, and on analysis for verdicts.
#include "execution_internal.hpp"

#include <optional>

namespace nubera::overflow {
using namespace exec;

namespace exec {

// Returns the set of signatures in flight, kept as an attribute of the object in
// `m.execution.tls`. That object is made by `execution_init` the first time. A missing attribute,
// or one holding None, is replaced by a new empty set, which is stored and returned. Any other
// error while reading it is raised.
nb::object executing(Monitor &m) {
    Globals &g = globals();
    nb::object &tls = m.execution.tls;
    if (!tls.is_valid()) execution_init(m);
    PyObject *stack = PyObject_GetAttr(tls.ptr(), g.s_stack.ptr());
    // `PyObject_GetAttr` returned a new reference, so `steal` takes ownership without adding one.
    if (stack && stack != Py_None) return nb::steal(stack);
    if (!stack) {
        // Only AttributeError means the set has not been made yet; any other error from the
        // attribute read is passed on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    } else {
        // The attribute held None: drop the reference `PyObject_GetAttr` gave before a fresh set
        // takes its place.
        Py_DECREF(stack);
    }
    nb::object fresh = nb::steal(PySet_New(nullptr));
    if (!fresh.is_valid()) throw nb::python_error();
    set(tls, g.s_stack, fresh);
    return fresh;
}

// An exact str is compared without building a second object. A subclass or any other type goes
// through Python's `==`, so its own `__eq__` decides, and a failing comparison is raised.
static bool str_equals(nb::handle value, const char *text) {
    if (PyUnicode_CheckExact(value.ptr()))
        return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
    int r = PyObject_RichCompareBool(value.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

static nb::object local(ReasonId reason) { return make_local(overflow::reason(reason)); }

// Reads a module setting and coerces it with `int()`, so 3.9 becomes 3. A value beyond
// `Py_ssize_t` raises. The `-1` test separates a real -1 setting from an error.
static Py_ssize_t int_setting(nb::handle name) {
    nb::object v = mod_attr(name);
    nb::object as_int = nb::steal(PyNumber_Long(v.ptr()));
    if (!as_int.is_valid()) throw nb::python_error();
    Py_ssize_t n = PyLong_AsSsize_t(as_int.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

// The loop-hot window of one function. Only the newest `_LOOP_HOT_MAX + 1`
// times can decide "more than _LOOP_HOT_MAX within the window" (the clock is
// monotonic, so the newest ones are the last to leave it); older ones are
// dropped at once, which keeps a hot function's list, and the cost of each
// call, constant.
static bool loop_hot(Monitor &m, nb::handle sig) {
    // The time is read and appended before trimming, so the current call counts toward the limit.
    nb::object now = call0(m.control.clock);
    nb::object &recent = m.execution.recent_calls;
    // `recent` is a reference to the member itself, so whatever `execution_init` stores there is
    // seen on the next line.
    if (!recent.is_valid()) execution_init(m);
    nb::object recents;
    // An exact dict takes the C `setdefault`, which returns a borrowed reference to either the
    // existing list or the empty one just inserted.
    if (PyDict_CheckExact(recent.ptr())) {
        PyObject *v = PyDict_GetItemWithError(recent.ptr(), sig.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            nb::object empty = nb::steal(PyList_New(0));
            v = PyDict_SetDefault(recent.ptr(), sig.ptr(), empty.ptr());
            if (!v) throw nb::python_error();
        }
        recents = nb::borrow(v);
    } else {
        // Any other mapping goes through its own `setdefault`.
        recents = recent.attr("setdefault")(sig, nb::list());
    }
    if (PyList_CheckExact(recents.ptr())) {
        if (PyList_Append(recents.ptr(), now.ptr()) < 0) throw nb::python_error();
    } else {
        recents.attr("append")(now);
    }
    Globals &g = globals();
    nb::object window = mod_attr(g.s_loop_window);
    Py_ssize_t max = int_setting(g.s_loop_max);
    // A negative limit keeps a single entry. Example: `_LOOP_HOT_MAX` = 3 gives keep = 4, so with
    // 6 times stored, `drop` starts at 2 before any time test.
    Py_ssize_t keep = max < 0 ? 1 : max + 1;
    Py_ssize_t n = PySequence_Size(recents.ptr());
    if (n < 0) throw nb::python_error();
    Py_ssize_t drop = n > keep ? n - keep : 0;
    // Clock readings and the window are floats in practice: compare them
    // without making objects; anything else goes through Python's operators.
    bool plain = PyList_CheckExact(recents.ptr()) && PyFloat_CheckExact(now.ptr()) &&
                 (PyFloat_CheckExact(window.ptr()) || PyLong_CheckExact(window.ptr()));
    if (plain) {
        // Example: now = 100.0 and a window of 2 give a cutoff of 98.0; stored times below 98.0
        // are dropped.
        double cutoff = PyFloat_AS_DOUBLE(now.ptr()) - PyFloat_AsDouble(window.ptr());
        if (cutoff == -1.0 && PyErr_Occurred()) throw nb::python_error();
        for (; drop < n; ++drop) {
            PyObject *first = PyList_GET_ITEM(recents.ptr(), drop);
            // A non-float entry leaves the fast loop; the generic loop below resumes at the same
            // index.
            if (!PyFloat_CheckExact(first)) break;
            // The list is in time order, so the first entry inside the window ends trimming and
            // the generic loop is skipped.
            if (!(PyFloat_AS_DOUBLE(first) < cutoff)) goto trimmed;
        }
    }
    {
        // Also reached after the fast loop has used up every entry; the loop then does not run.
        nb::object cutoff = nb::steal(PyNumber_Subtract(now.ptr(), window.ptr()));
        if (!cutoff.is_valid()) throw nb::python_error();
        for (; drop < n; ++drop) {
            nb::object first = nb::steal(PySequence_GetItem(recents.ptr(), drop));
            if (!first.is_valid()) throw nb::python_error();
            if (!less(first, cutoff)) break;
        }
    }
trimmed:
    // All stale entries are removed with one slice deletion.
    if (drop && PySequence_DelSlice(recents.ptr(), 0, drop) < 0) throw nb::python_error();
    // Example: a limit of 3 with 4 times left gives true. With a negative limit, any count is
    // larger, so every call is loop-hot.
    return n - drop > max;
}

// Tests run in a fixed order and the first that fails decides a local run with its reason. A call
// that passes them all gets `offload_safety`'s verdict. The second parameter is not used.
nb::object should_offload(Monitor &m, nb::handle, nb::handle func, nb::handle args,
                          nb::handle kwargs, bool is_method, nb::handle sig_hint) {
    ControlState &c = m.control;
    Policy policy = c.policy_code;
    // Off returns before a signature is even computed.
    if (policy == Policy::Off) return local(ReasonId::POLICY_OFF);
    // Uses the caller's signature when given, otherwise derives one from `func`.
    nb::object sig = sig_hint.is_valid() ? nb::borrow(sig_hint) : sig_key(func);
    bool relaxed_only = false;
    // Always still faces the demotion, incompatibility, cooldown, loop-hot and safety checks
    // below.
    if (policy == Policy::Always) {
        // no load test and no heaviness test
    } else if (policy == Policy::Loaded) {
        // Loaded needs pressure first. A function that passes only the relaxed heaviness test must
        // later be listed in `benefit_ok`.
        if (!under_pressure(m)) return local(ReasonId::NOT_OVERLOADED);
        bool strict = predict_heavy(m, func);
        if (!strict && !relaxed_heavy(m, func)) return local(ReasonId::NOT_HEAVY);
        relaxed_only = !strict;
    } else if (!predict_heavy(m, func)) {
        if (under_pressure(m) && relaxed_heavy(m, func))
            relaxed_only = true;
        else
            return local(ReasonId::NOT_HEAVY);
    }
    if (contains(c.demoted, sig)) return local(ReasonId::DEMOTED);
    if (relaxed_only && !contains(c.benefit_ok, sig)) return local(ReasonId::UNPROVEN);
    if (contains(c.offload_incompatible, sig)) return local(ReasonId::INCOMPATIBLE);
    if (in_cooldown(m)) return local(ReasonId::COOLDOWN);
    // `loop_hot` records the call's time as it tests, so only calls that reach this point are
    // counted toward the window.
    if (loop_hot(m, sig)) return local(ReasonId::LOOP_HOT);
    return offload_safety(m, func, args, kwargs, is_method);
}

// Announcement and warm-up are our bookkeeping: their failure must not fail
// the user's call, so it is noted at DEBUG and the offload goes on.
template <class F>
static void best_effort(const char *what, F &&step) {
    // Only errors `is_exception` accepts are swallowed; the others are rethrown. A failure of the
    // debug log itself is dropped as well.
    try {
        step();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        try {
            logger().attr("debug")("%s failed: %s", what, e.value());
        } catch (nb::python_error &) {
        }
    }
}

// `action` or `reason` of a decision, straight from the slot when it is a
// Decision record.
static nb::object decision_field(nb::handle decision, bool action) {
    ControlModule &cm = control_module();
    // For the exact Decision type, the field is read from its slot at a stored offset. An empty
    // slot, or any other type, falls back to attribute access.
    if (Py_TYPE(decision.ptr()) == (PyTypeObject *)cm.decision_type.ptr()) {
        Py_ssize_t off = action ? cm.decision_action_offset : cm.decision_reason_offset;
        PyObject *v = *(PyObject **)((char *)decision.ptr() + off);
        if (v) return nb::borrow(v);
    }
    Globals &g = globals();
    return get(decision, action ? g.s_action : g.s_reason);
}

// Wraps a C++ exception's message in a new RuntimeError instance, so it can be handled like a
// Python failure.
static nb::object as_python_error(const std::exception &e) {
    return nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, nb::str(e.what()).ptr()));
}

nb::object dispatch_inner(Monitor &m, nb::handle self, nb::handle func, nb::handle args,
                          nb::handle kwargs, nb::handle sig, nb::handle name,
                          nb::handle thunk, bool is_method) {
    Globals &g = globals();
    nb::object clock = m.control.clock;
    // `t0` is taken before the decision, so a local run's recorded time includes the cost of
    // deciding.
    nb::object t0 = call0(clock);
    nb::object decision;
    try {
        decision = should_offload(m, self, func, args, kwargs, is_method, sig);
    } catch (nb::python_error &e) {
        // A decision that fails never fails the user's call: it runs locally, and nothing is timed
        // or recorded.
        if (!is_exception(e)) throw;
        Handling h(e);
        return call0(thunk);
    } catch (const std::exception &) {
        return call0(thunk);
    }

    // The local action is recognised by identity with the control module's constant.
    if (decision_field(decision, true).is(control_module().action_local)) {
        nb::object result = call0(thunk);
        nb::object t1 = call0(clock);
        double seconds;
        // Two floats are subtracted directly; anything else goes through Python's `-`, and the
        // result must convert to float.
        if (PyFloat_CheckExact(t1.ptr()) && PyFloat_CheckExact(t0.ptr())) {
            seconds = PyFloat_AS_DOUBLE(t1.ptr()) - PyFloat_AS_DOUBLE(t0.ptr());
        } else {
            nb::object dt = nb::steal(PyNumber_Subtract(t1.ptr(), t0.ptr()));
            if (!dt.is_valid()) throw nb::python_error();
            seconds = PyFloat_AsDouble(dt.ptr());
            if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
        }
        // Reached only when the thunk returned. If the thunk raises, no time is recorded and the
        // error propagates.
        record_local_time(m, func, sig, seconds, decision_field(decision, false));
        return result;
    }

    // Announcement and warm-up happen only on the offload path, before submission.
    best_effort("offload announcement", [&] { announce_offload(m, func); });
    best_effort("ostiary warm-up start", [&] { maybe_prewarm(m); });

    nb::object failure;  // the exception that sends the call back home
    std::optional<nb::python_error> caught;
    try {
        bool gpu_pressure = under_gpu_pressure(m);
        nb::object result = cloud_execute(m, self, func, args, kwargs, gpu_pressure);
        // The call has run and its arguments are written back: a local
        // re-run now would apply its effects a second time, so a failure of
        // this bookkeeping is only noted.
        best_effort("offload failure reset",
                    [&] { call_method(m.control.offload_failures, g.s_pop, {sig, nb::none()}); });
        return result;
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        // The error is moved into `caught` so it can be examined after the try block has ended.
        caught.emplace(std::move(e));
    } catch (const std::exception &e) {
        failure = as_python_error(e);
    }
    // For a C++ failure, the RuntimeError is set as the current error, and a default-constructed
    // `python_error` then takes it from the error indicator.
    if (!caught) {
        PyErr_SetObject(PyExc_RuntimeError, failure.ptr());
        caught.emplace();
    }
    nb::handle exc = caught->value();
    // A write-back refusal adds the signature to `offload_incompatible`, which `should_offload`
    // checks, so later calls stay local.
    if (matches(*caught, control_module().state_sync_error)) {
        m.control.offload_incompatible.attr("add")(sig);
        logger().attr("warning")("overflow write-back for %s() unsafe (%s) \u2014 running locally",
                                 name, exc);
    } else if (!matches(*caught, control_module().submit_error)) {
        nb::object cls = nb::borrow((PyObject *)Py_TYPE(exc.ptr()));
        PyObject *cname = PyObject_GetAttr(cls.ptr(), g.s_name.ptr());
        nb::object clsname = cname ? nb::steal(cname) : nb::object(nb::str("Error"));
        if (!cname) PyErr_Clear();
        if (str_equals(clsname, "SerializationError"))
            m.control.offload_incompatible.attr("add")(sig);
        else
            note_offload_failure(m, sig);
        logger().attr("warning")("cloud offload of %s() failed (%s) \u2014 running locally", name,
                                 exc);
    }
    // The remote failure is not raised: the user sees the local run's result or its own error.
    Handling h(*caught);
    return call0(thunk);
}

}  // namespace exec

nb::object dispatch(nb::handle monitor, nb::handle func, nb::handle args, nb::handle kwargs,
                    nb::handle sig, nb::handle name, nb::handle thunk, bool is_method) {
    Monitor &m = *nb::inst_ptr<Monitor>(monitor);
    // The rescan runs on every call, before the re-entry test.
    dispatch_rescan(m);
    nb::object stack = executing(m);
    // A signature already in the set means the function is running further up this thread's stack.
    // The thunk then runs directly, with no decision, offload or timing.
    if (contains(stack, sig)) return call0(thunk);
    // Missing or None kwargs become an empty dict, so later code can always treat them as a
    // mapping.
    nb::object kw = (kwargs.is_valid() && !kwargs.is_none()) ? nb::borrow(kwargs)
                                                              : nb::object(nb::dict());
    // The key is added before `dispatch_inner`. `discard` removes it on every exit, including
    // exceptions.
    if (PySet_Add(stack.ptr(), sig.ptr()) < 0) throw nb::python_error();
    struct Discard {
        PyObject *set, *key;
        // This also runs while an exception unwinds, so the pending Python error is saved and
        // restored. A failure to discard is cleared so it cannot replace that error.
        ~Discard() {
            // Keep an error in flight intact while removing the key.
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            if (PySet_Discard(set, key) < 0) PyErr_Clear();
            PyErr_Restore(t, v, tb);
        }
    } discard{stack.ptr(), sig.ptr()};
    return dispatch_inner(m, monitor, func, args, kw, sig, name, thunk, is_method);
}

namespace exec {

void bind_dispatch(nb::module_ &, MonitorClass &cls) {
    using namespace nb::literals;
    // Python entry point; `is_method` is converted by `truth` and defaults to false.
    cls.def(
        "_dispatch",
        [](nb::pointer_and_handle<Monitor> self, nb::handle func, nb::handle args,
           nb::handle kwargs, nb::handle sig, nb::handle name, nb::handle thunk,
           nb::handle is_method) {
            return dispatch(self.h, func, args, kwargs, sig, name, thunk, truth(is_method));
        },
        "func"_a, "args"_a, "kwargs"_a, "sig"_a, "name"_a, "thunk"_a,
        "is_method"_a = false);
    cls.def("_executing", [](Monitor &self) { return executing(self); });
    // Skips the rescan and the re-entry guard, and requires `is_method`.
    cls.def(
        "_dispatch_inner",
        [](nb::pointer_and_handle<Monitor> self, nb::handle func, nb::handle args,
           nb::handle kwargs, nb::handle sig, nb::handle name, nb::handle thunk,
           nb::handle is_method) {
            return dispatch_inner(*self.p, self.h, func, args, kwargs, sig, name, thunk,
                                  truth(is_method));
        },
        "func"_a, "args"_a, "kwargs"_a, "sig"_a, "name"_a, "thunk"_a, "is_method"_a);
    // No signature hint is passed, so `should_offload` computes it with `sig_key`.
    cls.def(
        "_should_offload",
        [](nb::pointer_and_handle<Monitor> self, nb::handle func, nb::handle args,
           nb::handle kwargs, nb::handle is_method) {
            return should_offload(*self.p, self.h, func, args, kwargs, truth(is_method),
                                  nb::handle());
        },
        "func"_a, "args"_a, "kwargs"_a, "is_method"_a = false);
}

}  // namespace exec
}  // namespace nubera::overflow
