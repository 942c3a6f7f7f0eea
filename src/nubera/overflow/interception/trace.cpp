// First-sight trace hook and the rescans of the caller's globals while the
// first-sight window is open (hook, load-gate sample, dispatch). Leans on the
// interpreter's sys.settrace protocol and on the scope wrapping.
#include "nubera/overflow/interception/internal.hpp"

namespace nubera::overflow {
using namespace icpt;
using namespace nb::literals;

namespace {

bool is_none(const nb::object &o) { return !o.is_valid() || o.is_none(); }

bool running(Monitor &m, nb::handle self) {
    int r = monitor_running(self.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool over_call_cap(Monitor &m) {
    return py_greater(nb::int_(m.interception.hook_calls), setting(globals().s_hook_call_cap));
}

bool over_deadline(Monitor &m, nb::handle self) {
    return py_greater(elapsed(m, self), setting(globals().s_hook_deadline));
}

// Calls the prior trace function; an Exception from it counts as None.
nb::object call_prior(Monitor &m, nb::handle frame, nb::handle event, nb::handle arg) {
    nb::object prior = m.interception.original_trace;
    if (is_none(prior)) return nb::none();
    // Trace functions that forward to each other in a ring (two monitors'
    // hooks, each saved as the other's prior) end in RecursionError, which
    // counts as None, instead of exhausting the C stack.
    if (Py_EnterRecursiveCall(" in a trace function")) {
        PyErr_Clear();
        return nb::none();
    }
    try {
        nb::object result = prior(frame, event, arg);
        Py_LeaveRecursiveCall();
        return result;
    } catch (nb::python_error &e) {
        Py_LeaveRecursiveCall();
        if (!error_is_exception(e)) throw;
        return nb::none();
    }
}

// The hook's rescan. Checked again under the scope lock: a stop on another
// thread that got in between must not be followed by a fresh wrapping.
void rescan_ignoring_errors(Monitor &m, nb::handle self) {
    try {
        ScopeLock lock(m);
        if (!running(m, self)) return;
        wrap_scope(m, m.interception.caller_globals.is_valid() ? m.interception.caller_globals
                                                               : nb::none());
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
    }
}

// A bound `_first_sight_hook` of this very monitor (not necessarily the
// object in `_hook_fn`: each lookup makes a new bound method).
bool is_own_hook(nb::handle self, nb::handle hook, nb::handle found) {
    if (found.is_none() || found.is(hook)) return found.is(hook);
    try {
        return nb::getattr(found, "__self__", nb::none()).is(self) &&
               nb::getattr(found, "__func__", nb::none()).is(nb::getattr(hook, "__func__"));
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        return false;
    }
}

bool event_is(nb::handle event, const char *name) {
    return PyUnicode_Check(event.ptr()) && PyUnicode_CompareWithASCIIString(event.ptr(), name) == 0;
}

nb::object first_sight_hook(Monitor &m, nb::handle frame, nb::handle event, nb::handle arg) {
    InterceptionState &s = m.interception;
    if (!alive()) return call_prior(m, frame, event, arg);
    nb::object self = self_of(m);
    if (s.hook_installed) {
        s.hook_calls += 1;
        if (!running(m, self) || over_call_cap(m) || over_deadline(m, self)) uninstall_hook(m);
    }
    if (is_none(s.caller_frame) || frame.ptr() != s.caller_frame.ptr())
        return call_prior(m, frame, event, arg);

    nb::object prior = call_prior(m, frame, event, arg);
    if (event_is(event, "line") && running(m, self) && s.hook_installed) {
        rescan_ignoring_errors(m, self);
        if (!forward_pending(m) || over_call_cap(m) || over_deadline(m, self)) uninstall_hook(m);
    } else if (event_is(event, "return") && s.hook_installed) {
        rescan_ignoring_errors(m, self);
        s.forward_open = false;
        uninstall_hook(m);
    }
    if (s.hook_installed) return self.attr("_first_sight_hook");
    return prior;
}

// One rescan of the caller's globals while the first-sight window is open.
// Runs under the scope lock and only while the monitor runs: a stop takes the
// same lock to unwrap, so a stopped monitor never wraps again.
void rescan_window(Monitor &m, nb::handle self) {
    InterceptionState &s = m.interception;
    if (!s.forward_open || is_none(s.caller_globals)) return;
    ScopeLock lock(m);
    if (!running(m, self)) return;
    if (py_less(elapsed(m, self), setting(globals().s_hook_deadline))) {
        wrap_scope(m, s.caller_globals);
        s.forward_open = forward_pending(m);
    } else {
        s.forward_open = false;
    }
}

}  // namespace

void install_hook(Monitor &m) {
    InterceptionState &s = m.interception;
    if (!alive() || s.hook_installed || is_none(s.caller_frame)) return;
    nb::object self = self_of(m);
    nb::object hook = self.attr("_first_sight_hook");
    nb::object found = globals().gettrace();
    // This monitor's own earlier hook, left as the thread's trace function by
    // a stop on another thread, only forwards to the prior it saved: keep
    // that prior, or the new hook would forward to itself without end.
    if (!is_own_hook(self, hook, found)) s.original_trace = found;
    s.hook_started_at = self.attr(globals().s_clock)();
    s.hook_calls = 0;
    s.hook_fn = hook;
    try {
        s.caller_frame.attr("f_trace_lines") = true;
        s.caller_frame.attr("f_trace") = s.hook_fn;
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
    }
    globals().settrace(s.hook_fn);
    s.hook_installed = true;
}

void uninstall_hook(Monitor &m) {
    InterceptionState &s = m.interception;
    if (!s.hook_installed || !alive()) return;
    nb::object original = s.original_trace.is_valid() ? s.original_trace : nb::none();
    try {
        if (globals().gettrace().ptr() == s.hook_fn.ptr()) globals().settrace(original);
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
    }
    try {
        if (!is_none(s.caller_frame) && s.caller_frame.attr("f_trace").ptr() == s.hook_fn.ptr())
            s.caller_frame.attr("f_trace") = original;
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
    }
    s.hook_installed = false;
    s.hook_fn = nb::none();
}

bool wrap_scope_while_running(Monitor &m, nb::handle ns) {
    if (!alive()) return false;
    nb::object self = self_of(m);
    ScopeLock lock(m);
    if (!running(m, self)) return false;
    wrap_scope(m, ns);
    return true;
}

void periodic_rescan(Monitor &m) {
    if (!alive()) return;
    rescan_window(m, self_of(m));
}

void dispatch_rescan(Monitor &m) {
    InterceptionState &s = m.interception;
    if (!alive() || !s.forward_open || is_none(s.caller_globals)) return;
    try {
        rescan_window(m, self_of(m));
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        s.forward_open = false;
    }
}

namespace icpt {

void register_trace_methods(MonitorClass &cls) {
    cls.def("_install_hook", [](Monitor &m) { install_hook(m); });
    cls.def("_uninstall_hook", [](Monitor &m) { uninstall_hook(m); });
    cls.def(
        "_first_sight_hook",
        [](Monitor &m, nb::handle frame, nb::handle event, nb::handle arg) {
            return first_sight_hook(m, frame, event, arg);
        },
        "frame"_a, "event"_a, "arg"_a.none());
    cls.def("_periodic_rescan", [](Monitor &m) { periodic_rescan(m); });
}

}  // namespace icpt
}  // namespace nubera::overflow
