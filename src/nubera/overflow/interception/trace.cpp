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

// An extra scope: a module that called start(frame) on the running monitor.
constexpr int kNamespace = 0, kNames = 1, kFrame = 2, kSeen = 3, kSeenLen = 4, kFurthest = 5,
              kExtraFields = 6;

nb::list extra_scopes(InterceptionState &s) {
    if (is_none(s.extra_scopes) || !PyList_Check(s.extra_scopes.ptr())) s.extra_scopes = nb::list();
    return nb::borrow<nb::list>(s.extra_scopes);
}

// 0 for the caller's frame, 1 + the index of an extra scope watching it, or
// -1 for any other frame.
Py_ssize_t watched_frame(InterceptionState &s, nb::handle frame) {
    if (!is_none(s.caller_frame) && frame.ptr() == s.caller_frame.ptr()) return 0;
    if (is_none(s.extra_scopes) || !PyList_Check(s.extra_scopes.ptr())) return -1;
    Py_ssize_t n = PyList_GET_SIZE(s.extra_scopes.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *entry = PyList_GET_ITEM(s.extra_scopes.ptr(), i);
        if (PyList_Check(entry) && PyList_GET_SIZE(entry) == kExtraFields &&
            PyList_GET_ITEM(entry, kFrame) == frame.ptr())
            return i + 1;
    }
    return -1;
}

// Whether `ns` gained a name, or a watched name is bound to another object,
// since the last look. A top-level loop rebinds its own variables at every
// turn but defines nothing: it costs a few dictionary look-ups per line.
bool names_changed(nb::handle ns, nb::handle names, nb::handle seen) {
    if (is_none(nb::borrow(names))) return false;
    if (!PyAnySet_Check(names.ptr())) return true;
    for (nb::handle name : names) {
        PyObject *now = PyDict_GetItemWithError(ns.ptr(), name.ptr());  // borrowed
        if (!now && PyErr_Occurred()) throw nb::python_error();
        PyObject *before = PyDict_GetItemWithError(seen.ptr(), name.ptr());
        if (!before && PyErr_Occurred()) throw nb::python_error();
        if (now != before) return true;
    }
    return false;
}

bool scope_changed(nb::handle ns, nb::handle names, nb::handle more, nb::handle seen,
                   Py_ssize_t seen_len) {
    if (!PyDict_Check(ns.ptr()) || !PyDict_Check(seen.ptr())) return true;
    if (PyDict_GET_SIZE(ns.ptr()) != seen_len) return true;
    return names_changed(ns, names, seen) || names_changed(ns, more, seen);
}

// Records what the watched names are bound to now (strong references, so
// no new object can take a forgotten one's address unseen).
void remember_names(nb::handle ns, nb::handle names, nb::handle seen) {
    if (is_none(nb::borrow(names)) || !PyAnySet_Check(names.ptr())) return;
    for (nb::handle name : names) {
        PyObject *now = PyDict_GetItemWithError(ns.ptr(), name.ptr());
        if (!now && PyErr_Occurred()) throw nb::python_error();
        if (now && PyDict_SetItem(seen.ptr(), name.ptr(), now) < 0) throw nb::python_error();
    }
}

Py_ssize_t remember_scope(nb::handle ns, nb::handle names, nb::handle more, nb::handle seen) {
    if (!PyDict_Check(ns.ptr()) || !PyDict_Check(seen.ptr())) return -1;
    PyDict_Clear(seen.ptr());
    remember_names(ns, names, seen);
    remember_names(ns, more, seen);
    return PyDict_GET_SIZE(ns.ptr());
}

bool watched_scopes_changed(InterceptionState &s) {
    if (is_none(s.forward_seen)) s.forward_seen = nb::dict();
    if (!is_none(s.caller_globals) && scope_changed(s.caller_globals, s.forward_names,
                                                    s.forward_imports, s.forward_seen, s.seen_len))
        return true;
    for (nb::handle entry : extra_scopes(s)) {
        if (scope_changed(entry[kNamespace], entry[kNames], nb::none(), entry[kSeen],
                          nb::cast<Py_ssize_t>(entry[kSeenLen])))
            return true;
    }
    return false;
}

void remember_watched_scopes(InterceptionState &s) {
    if (is_none(s.forward_seen)) s.forward_seen = nb::dict();
    if (!is_none(s.caller_globals))
        s.seen_len = remember_scope(s.caller_globals, s.forward_names, s.forward_imports,
                                    s.forward_seen);
    for (nb::handle entry : extra_scopes(s))
        entry[kSeenLen] = nb::int_(
            remember_scope(entry[kNamespace], entry[kNames], nb::none(), entry[kSeen]));
}

// Wraps the caller's globals and every extra scope; the caller holds the
// scope lock and has checked that the monitor runs.
void wrap_watched_scopes(Monitor &m) {
    InterceptionState &s = m.interception;
    wrap_scope(m, s.caller_globals.is_valid() ? s.caller_globals : nb::none());
    nb::list extras(extra_scopes(s));  // a copy: a scan may run user code
    for (nb::handle entry : extras) wrap_scope(m, entry[kNamespace]);
}

// The hook's rescan. Checked again under the scope lock: a stop on another
// thread that got in between must not be followed by a fresh wrapping.
void rescan_ignoring_errors(Monitor &m, nb::handle self) {
    try {
        ScopeLock lock(m);
        if (!running(m, self)) return;
        wrap_watched_scopes(m);
        remember_watched_scopes(m.interception);
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
    }
}

// A bound method `name` of this very monitor (not necessarily the object
// in `ours`: each lookup makes a new bound method).
bool is_own_bound(nb::handle self, nb::handle ours, nb::handle found) {
    if (found.is_none() || found.is(ours)) return found.is(ours);
    try {
        return nb::getattr(found, "__self__", nb::none()).is(self) &&
               nb::getattr(found, "__func__", nb::none()).is(nb::getattr(ours, "__func__"));
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        return false;
    }
}

bool event_is(nb::handle event, const char *name) {
    return PyUnicode_Check(event.ptr()) && PyUnicode_CompareWithASCIIString(event.ptr(), name) == 0;
}

// Counts a watched frame's line event when it reaches a line further down
// than any before: what the budget bounds is the top-level code the hook
// follows, not the turns of its loops nor the calls made in other frames.
bool count_progress(InterceptionState &s, Py_ssize_t which, nb::handle frame) {
    if (!PyFrame_Check(frame.ptr())) {
        s.hook_calls += 1;
        return true;
    }
    long long line = PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject *>(frame.ptr()));
    if (which == 0) {
        if (line <= s.furthest_line) return false;
        s.furthest_line = line;
    } else {
        nb::list extras = extra_scopes(s);
        nb::handle entry = extras[which - 1];
        if (line <= nb::cast<long long>(entry[kFurthest])) return false;
        entry[kFurthest] = nb::int_(line);
    }
    s.hook_calls += 1;
    return true;
}

void set_frame_trace(nb::handle frame, nb::handle fn) {
    try {
        frame.attr("f_trace_lines") = true;
        frame.attr("f_trace") = fn;
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
    }
}

void reset_frame_trace(nb::handle frame, nb::handle hook, nb::handle original) {
    try {
        if (!frame.is_none() && frame.attr("f_trace").ptr() == hook.ptr())
            frame.attr("f_trace") = original;
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
    }
}

// The end of an extra scope's frame (the module that called start finished
// its import): one last rescan, then it is no longer watched.
void extra_frame_returned(Monitor &m, nb::handle self, Py_ssize_t which) {
    rescan_ignoring_errors(m, self);
    nb::list extras = extra_scopes(m.interception);
    if (which - 1 < PyList_GET_SIZE(extras.ptr()))
        if (PyList_SetSlice(extras.ptr(), which - 1, which, nullptr) < 0) throw nb::python_error();
}

nb::object first_sight_hook(Monitor &m, nb::handle frame, nb::handle event, nb::handle arg) {
    InterceptionState &s = m.interception;
    if (!alive()) return call_prior(m, frame, event, arg);
    nb::object self = self_of(m);
    // Every event checks the budget in time; only the watched frames'
    // progress is counted (an import alone makes hundreds of thousands of
    // calls, none of which defines anything in the watched namespaces).
    if (s.hook_installed && (!running(m, self) || over_deadline(m, self))) uninstall_hook(m);
    Py_ssize_t which = watched_frame(s, frame);
    if (which < 0) return call_prior(m, frame, event, arg);

    nb::object prior = call_prior(m, frame, event, arg);
    if (event_is(event, "line") && running(m, self) && s.hook_installed) {
        bool advanced = count_progress(s, which, frame);
        bool changed = true;
        try {
            changed = watched_scopes_changed(s);
        } catch (nb::python_error &e) {
            if (!error_is_exception(e)) throw;
        }
        // Whether names are still awaited changes only with the bindings and
        // the lines reached; the deadline was tested above, at this event.
        if (changed) rescan_ignoring_errors(m, self);
        if ((changed || advanced) && !forward_pending(m)) uninstall_hook(m);
        if (s.hook_installed && over_call_cap(m)) uninstall_hook(m);
    } else if (event_is(event, "return") && s.hook_installed) {
        if (which == 0) {
            rescan_ignoring_errors(m, self);
            s.forward_open = false;
            uninstall_hook(m);
        } else {
            extra_frame_returned(m, self, which);
            if (!forward_pending(m)) uninstall_hook(m);
        }
    }
    if (s.hook_installed) return self.attr("_first_sight_hook");
    return prior;
}

// One rescan of the watched namespaces while the first-sight window is
// open. Runs under the scope lock and only while the monitor runs: a stop
// takes the same lock to unwrap, so a stopped monitor never wraps again.
void rescan_window(Monitor &m, nb::handle self) {
    InterceptionState &s = m.interception;
    if (!s.forward_open || is_none(s.caller_globals)) return;
    ScopeLock lock(m);
    if (!running(m, self)) return;
    if (py_less(elapsed(m, self), setting(globals().s_hook_deadline))) {
        wrap_watched_scopes(m);
        s.forward_open = forward_pending(m);
    } else {
        s.forward_open = false;
    }
}

// builtins.__import__ while a hook is installed: an import made on a thread
// whose trace function is a monitor's hook runs with tracing off (a
// library's import makes hundreds of thousands of calls that define nothing
// the hook watches) and tracing comes back when it returns, at the importing
// line; the binding the import makes is seen at the watched frame's next line
// event. Elsewhere, and with another tool's trace function to keep fed, it
// only passes the call on. A plain built-in function holding nothing but the
// function it passes to: compiled extensions keep the `__import__` they
// found at their own import, so it must hold no monitor.
Monitor *hooking_monitor() {
    if (!alive()) return nullptr;
    nb::object trace = globals().gettrace();
    if (trace.is_none()) return nullptr;
    nb::object owner = nb::getattr(trace, "__self__", nb::none());
    if (!nb::isinstance<Monitor>(owner)) return nullptr;
    Monitor *m = nb::inst_ptr<Monitor>(owner);
    InterceptionState &s = m->interception;
    if (!s.hook_installed || !is_none(s.original_trace) || !s.hook_fn.is(trace)) return nullptr;
    return m;
}

// Marks the start of an import on the hook's thread; false when the clock
// failed (the import then counts as any other time) or one is under way.
bool import_begins(Monitor &m, nb::handle self) {
    InterceptionState &s = m.interception;
    if (s.import_started.is_valid()) return false;
    try {
        s.import_started = self.attr(globals().s_clock)();
        return true;
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) e.restore();
        return false;
    }
}

// Moves the window's start on by the import's length. Leaves no error set.
void import_ends(Monitor &m, nb::handle self) {
    InterceptionState &s = m.interception;
    nb::object began = std::move(s.import_started);
    s.import_started.reset();
    if (!began.is_valid()) return;
    try {
        nb::object now = self.attr(globals().s_clock)();
        if (s.hook_started_at.is_valid()) s.hook_started_at = s.hook_started_at + (now - began);
    } catch (nb::python_error &) {
        // The window keeps its start: the import counted as other time.
    }
}

PyObject *import_untraced(PyObject *saved, PyObject *const *args, size_t nargs, PyObject *kwnames) {
    Monitor *m = nullptr;
    try {
        m = hooking_monitor();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (const std::exception &e) {
        // Called straight from the interpreter: nothing may escape as C++.
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    if (!m) return PyObject_Vectorcall(saved, args, nargs, kwnames);
    nb::object hook = m->interception.hook_fn;
    nb::object self;  // held: the monitor outlives the import
    try {
        self = self_of(*m);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
    bool timed = import_begins(*m, self);
    if (!timed && PyErr_Occurred()) return nullptr;
    PyObject *off = PyObject_CallOneArg(globals().settrace.ptr(), Py_None);
    if (!off) {
        if (timed) m->interception.import_started.reset();
        return nullptr;
    }
    Py_DECREF(off);
    PyObject *result = PyObject_Vectorcall(saved, args, nargs, kwnames);
    // Back on only where nothing took the thread's trace over meanwhile, and
    // only while that hook is still installed.
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    if (timed && alive()) import_ends(*m, self);
    if (alive() && m->interception.hook_installed && m->interception.hook_fn.is(hook)) {
        PyObject *now = PyObject_CallNoArgs(globals().gettrace.ptr());
        if (now == Py_None) {
            PyObject *on = PyObject_CallOneArg(globals().settrace.ptr(), hook.ptr());
            Py_XDECREF(on);
        }
        Py_XDECREF(now);
        if (PyErr_Occurred()) PyErr_WriteUnraisable(globals().settrace.ptr());
    }
    PyErr_Restore(exc_type, exc_value, exc_tb);
    return result;
}

PyObject *import_untraced_entry(PyObject *saved, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) {
    return import_untraced(saved, args, static_cast<size_t>(nargs), kwnames);
}

PyMethodDef kImportUntraced = {
    "__import__",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(import_untraced_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    "The import statement's function, run with the overflow engine's first-sight trace off."};

bool is_import_untraced(nb::handle obj) {
    return PyCFunction_Check(obj.ptr()) &&
           PyCFunction_GET_FUNCTION(obj.ptr()) == kImportUntraced.ml_meth;
}

void install_import_passthrough() {
    nb::handle builtins = globals().builtins;
    nb::object current = builtins.attr("__import__");
    if (is_import_untraced(current)) return;
    nb::object fn = nb::steal(PyCFunction_New(&kImportUntraced, current.ptr()));
    if (!fn.is_valid()) throw nb::python_error();
    builtins.attr("__import__") = fn;
}

void remove_import_passthrough() {
    try {
        nb::handle builtins = globals().builtins;
        nb::object current = builtins.attr("__import__");
        if (is_import_untraced(current))
            builtins.attr("__import__") = nb::borrow(PyCFunction_GET_SELF(current.ptr()));
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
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
    if (!is_own_bound(self, hook, found)) s.original_trace = found;
    s.hook_started_at = self.attr(globals().s_clock)();
    s.import_started.reset();
    s.hook_calls = 0;
    s.furthest_line = 0;
    s.seen_len = -1;
    s.hook_fn = hook;
    set_frame_trace(s.caller_frame, s.hook_fn);
    for (nb::handle entry : extra_scopes(s))
        if (!entry[kFrame].is_none()) set_frame_trace(entry[kFrame], s.hook_fn);
    globals().settrace(s.hook_fn);
    s.hook_installed = true;
    if (is_none(s.original_trace)) {
        try {
            install_import_passthrough();
        } catch (nb::python_error &e) {
            if (!error_is_exception(e)) throw;
        }
    }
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
    if (!is_none(s.caller_frame)) reset_frame_trace(s.caller_frame, s.hook_fn, original);
    if (!is_none(s.extra_scopes) && PyList_Check(s.extra_scopes.ptr())) {
        nb::list extras(s.extra_scopes);
        for (nb::handle entry : extras)
            if (!entry[kFrame].is_none()) reset_frame_trace(entry[kFrame], s.hook_fn, original);
    }
    remove_import_passthrough();
    s.hook_installed = false;
    s.hook_fn = nb::none();
    // What the change detection held: the program's objects are its own again.
    s.forward_seen = nb::dict();
    s.seen_len = -1;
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

void watch_another_frame(Monitor &m, nb::handle frame) {
    InterceptionState &s = m.interception;
    if (!alive() || frame.is_none()) return;
    nb::object ns = frame.attr("f_globals");
    if (!is_none(s.caller_globals) && ns.is(s.caller_globals)) return;
    nb::list extras = extra_scopes(s);
    for (nb::handle entry : extras)
        if (entry[kNamespace].is(ns)) return;
    nb::object names = forward_names_of(frame);
    if (!wrap_scope_while_running(m, ns)) return;
    bool pending = false;
    for (nb::handle name : names) {
        int r = PySequence_Contains(ns.ptr(), name.ptr());
        if (r < 0) throw nb::python_error();
        if (!r) pending = true;
    }
    if (!pending) return;
    nb::list entry;
    entry.append(ns);
    entry.append(names);
    entry.append(nb::borrow(frame));
    entry.append(nb::dict());
    entry.append(nb::int_(-1));
    entry.append(nb::int_(0));
    extras.append(entry);
    s.forward_open = true;
    // The hook follows this frame too: on the thread it was installed on
    // (or on this one, installed now), its line events rescan at once;
    // elsewhere the window's other rescans find the new definitions.
    if (s.hook_installed)
        set_frame_trace(frame, s.hook_fn);
    else
        install_hook(m);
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
