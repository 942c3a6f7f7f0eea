// Execution: the per-call path of a wrapped call. `_dispatch` (first-sight
// rescan, same-thread re-entry), `_dispatch_inner` (decision, local run and
// timing, remote run with its fallbacks) and `_should_offload`. Leans on
// control for load, cooldown and bookkeeping, and on analysis for verdicts.
#include "execution_internal.hpp"

#include <optional>

namespace nubera::overflow {
using namespace exec;

namespace exec {

nb::object executing(Monitor &m) {
    Globals &g = globals();
    nb::object &tls = m.execution.tls;
    if (!tls.is_valid()) execution_init(m);
    PyObject *stack = PyObject_GetAttr(tls.ptr(), g.s_stack.ptr());
    if (stack && stack != Py_None) return nb::steal(stack);
    if (!stack) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    } else {
        Py_DECREF(stack);
    }
    nb::object fresh = nb::steal(PySet_New(nullptr));
    if (!fresh.is_valid()) throw nb::python_error();
    set(tls, g.s_stack, fresh);
    return fresh;
}

static nb::object reason_member(const char *name) { return mod_attr("Reason").attr(name); }

static nb::object local(const char *reason) { return mod_attr("_local")(reason_member(reason)); }

static bool str_equals(nb::handle value, const char *text) {
    if (PyUnicode_CheckExact(value.ptr()))
        return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
    int r = PyObject_RichCompareBool(value.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

static Py_ssize_t int_setting(const char *name) {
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
static bool loop_hot(Monitor &m, nb::handle self, nb::handle sig) {
    Globals &g = globals();
    nb::object now = call0(get(self, g.s_clock));
    nb::object &recent = m.execution.recent_calls;
    if (!recent.is_valid()) execution_init(m);
    nb::object recents;
    if (PyDict_CheckExact(recent.ptr())) {
        nb::object empty = nb::steal(PyList_New(0));
        PyObject *v = PyDict_SetDefault(recent.ptr(), sig.ptr(), empty.ptr());
        if (!v) throw nb::python_error();
        recents = nb::borrow(v);
    } else {
        recents = recent.attr("setdefault")(sig, nb::list());
    }
    if (PyList_CheckExact(recents.ptr())) {
        if (PyList_Append(recents.ptr(), now.ptr()) < 0) throw nb::python_error();
    } else {
        recents.attr("append")(now);
    }
    nb::object cutoff = nb::steal(PyNumber_Subtract(now.ptr(), mod_attr("_LOOP_HOT_WINDOW").ptr()));
    if (!cutoff.is_valid()) throw nb::python_error();
    Py_ssize_t max = int_setting("_LOOP_HOT_MAX");
    Py_ssize_t keep = max < 0 ? 1 : max + 1;
    Py_ssize_t n = PySequence_Size(recents.ptr());
    if (n < 0) throw nb::python_error();
    Py_ssize_t drop = n > keep ? n - keep : 0;
    while (drop < n) {
        nb::object first = nb::steal(PySequence_GetItem(recents.ptr(), drop));
        if (!first.is_valid()) throw nb::python_error();
        if (!less(first, cutoff)) break;
        ++drop;
    }
    if (drop && PySequence_DelSlice(recents.ptr(), 0, drop) < 0) throw nb::python_error();
    return n - drop > max;
}

nb::object should_offload(Monitor &m, nb::handle self, nb::handle func, nb::handle args,
                          nb::handle kwargs, bool is_method, nb::handle sig_hint) {
    Globals &g = globals();
    nb::object policy = get(self, g.s_policy);
    if (str_equals(policy, "off")) return local("POLICY_OFF");
    nb::object sig = sig_hint.is_valid() ? nb::borrow(sig_hint) : sig_key(func);
    bool relaxed_only = false;
    if (str_equals(policy, "always")) {
        // no load test and no heaviness test
    } else if (str_equals(policy, "loaded")) {
        if (!truth(call_method(self, g.s_under_pressure, {}))) return local("NOT_OVERLOADED");
        bool strict = predict_heavy(m, func);
        if (!strict && !relaxed_heavy(m, func)) return local("NOT_HEAVY");
        relaxed_only = !strict;
    } else if (!predict_heavy(m, func)) {
        if (truth(call_method(self, g.s_under_pressure, {})) && relaxed_heavy(m, func))
            relaxed_only = true;
        else
            return local("NOT_HEAVY");
    }
    if (contains(get(self, g.s_demoted), sig)) return local("DEMOTED");
    if (relaxed_only && !contains(get(self, g.s_benefit_ok), sig)) return local("UNPROVEN");
    if (contains(get(self, g.s_incompatible), sig)) return local("INCOMPATIBLE");
    if (truth(call_method(self, g.s_in_cooldown, {}))) return local("COOLDOWN");
    if (loop_hot(m, self, sig)) return local("LOOP_HOT");
    return offload_safety(m, func, args, kwargs, is_method);
}

// Announcement and warm-up are our bookkeeping: their failure must not fail
// the user's call, so it is noted at DEBUG and the offload goes on.
static void best_effort(nb::handle self, nb::handle method, nb::handle arg, const char *what) {
    try {
        if (arg.is_valid())
            call_method(self, method, {arg});
        else
            call_method(self, method, {});
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        try {
            logger().attr("debug")("%s failed: %s", what, e.value());
        } catch (nb::python_error &) {
        }
    }
}

static nb::object as_python_error(const std::exception &e) {
    return nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, nb::str(e.what()).ptr()));
}

nb::object dispatch_inner(Monitor &m, nb::handle self, nb::handle func, nb::handle args,
                          nb::handle kwargs, nb::handle sig, nb::handle name,
                          nb::handle thunk, bool is_method) {
    Globals &g = globals();
    nb::object clock = get(self, g.s_clock);
    nb::object t0 = call0(clock);
    nb::object decision;
    try {
        decision = should_offload(m, self, func, args, kwargs, is_method, sig);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        Handling h(e);
        return call0(thunk);
    } catch (const std::exception &) {
        return call0(thunk);
    }

    if (decision.attr("action").is(mod_attr("Action").attr("LOCAL"))) {
        nb::object result = call0(thunk);
        nb::object dt = nb::steal(PyNumber_Subtract(call0(clock).ptr(), t0.ptr()));
        if (!dt.is_valid()) throw nb::python_error();
        call_method(self, g.s_record_local_time, {func, sig, dt, decision.attr("reason")});
        return result;
    }

    best_effort(self, g.s_announce, func, "offload announcement");
    best_effort(self, g.s_maybe_prewarm, nb::handle(), "ostiary warm-up start");

    nb::object failure;  // the exception that sends the call back home
    std::optional<nb::python_error> caught;
    try {
        bool gpu_pressure = truth(call_method(self, g.s_under_gpu_pressure, {}));
        nb::object result = cloud_execute(m, self, func, args, kwargs, gpu_pressure);
        call_method(get(self, g.s_failures), g.s_pop, {sig, nb::none()});
        return result;
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        caught.emplace(std::move(e));
    } catch (const std::exception &e) {
        failure = as_python_error(e);
    }
    if (!caught) {
        PyErr_SetObject(PyExc_RuntimeError, failure.ptr());
        caught.emplace();
    }
    nb::handle exc = caught->value();
    if (matches(*caught, mod_attr("_StateSyncError"))) {
        get(self, g.s_incompatible).attr("add")(sig);
        logger().attr("warning")("overflow write-back for %s() unsafe (%s) \u2014 running locally",
                                 name, exc);
    } else if (!matches(*caught, mod_attr("_SubmitError"))) {
        nb::object cls = nb::borrow((PyObject *)Py_TYPE(exc.ptr()));
        PyObject *cname = PyObject_GetAttr(cls.ptr(), g.s_name.ptr());
        nb::object clsname = cname ? nb::steal(cname) : nb::object(nb::str("Error"));
        if (!cname) PyErr_Clear();
        if (str_equals(clsname, "SerializationError"))
            get(self, g.s_incompatible).attr("add")(sig);
        else
            call_method(self, g.s_note_failure, {sig});
        logger().attr("warning")("cloud offload of %s() failed (%s) \u2014 running locally", name,
                                 exc);
    }
    Handling h(*caught);
    return call0(thunk);
}

}  // namespace exec

nb::object dispatch(nb::handle monitor, nb::handle func, nb::handle args, nb::handle kwargs,
                    nb::handle sig, nb::handle name, nb::handle thunk, bool is_method) {
    Monitor &m = *nb::inst_ptr<Monitor>(monitor);
    dispatch_rescan(m);
    nb::object stack = executing(m);
    if (contains(stack, sig)) return call0(thunk);
    nb::object kw = (kwargs.is_valid() && !kwargs.is_none()) ? nb::borrow(kwargs)
                                                              : nb::object(nb::dict());
    if (PySet_Add(stack.ptr(), sig.ptr()) < 0) throw nb::python_error();
    struct Discard {
        PyObject *set, *key;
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
    cls.def(
        "_dispatch_inner",
        [](nb::pointer_and_handle<Monitor> self, nb::handle func, nb::handle args,
           nb::handle kwargs, nb::handle sig, nb::handle name, nb::handle thunk,
           nb::handle is_method) {
            return dispatch_inner(*self.p, self.h, func, args, kwargs, sig, name, thunk,
                                  truth(is_method));
        },
        "func"_a, "args"_a, "kwargs"_a, "sig"_a, "name"_a, "thunk"_a, "is_method"_a);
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
