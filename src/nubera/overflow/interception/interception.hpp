// Interception subsystem of the overflow engine: the wrap registries and the
// first-sight state it keeps on the monitor, and the services that control
// (start/stop/pickling) and execution (dispatch rescan) call.
#pragma once
#include <nanobind/nanobind.h>

namespace nubera::overflow {
namespace nb = nanobind;
struct Monitor;

// Per-monitor state owned by this subsystem. Every field is published on the
// monitor as the attribute named in its comment (read/write properties), so
// Python code and tests see them by those names.
struct InterceptionState {
    nb::object wrapped;  // _wrapped: id(func) -> (func, name, namespace)
    nb::object wrapped_classes;  // _wrapped_classes: id(cls) -> (cls, [(name, raw)])
    nb::object wrapped_modules;  // _wrapped_modules: set of id(module)
    bool wrap_methods = true;  // _wrap_methods
    nb::object scope_lock;  // _scope_lock: threading.RLock
    nb::object forward_names;  // _forward_names: set of str
    nb::object forward_imports;  // _forward_imports: set of str (names top-level imports bind)
    nb::object forward_import_ends;  // dict: import name -> last line of its last import statement
    bool forward_open = false;  // _forward_open
    nb::object caller_globals;  // _caller_globals: dict or None
    nb::object caller_frame;  // _caller_frame: frame or None
    bool hook_installed = false;  // _hook_installed
    nb::object hook_started_at;  // _hook_started_at: clock reading (float)
    // Not published: the clock reading at which an import made on the hook's
    // thread began, while it runs (null otherwise). Imports take no time of
    // the window: at their end the window's start moves on by their length,
    // and until then the window's time stands still.
    nb::object import_started;
    long long hook_calls = 0;  // _hook_calls
    nb::object hook_fn;  // _hook_fn: bound _first_sight_hook or None
    nb::object original_trace;  // _original_trace
    // Not published: the hook's change detection and the import pass-through.
    long long furthest_line = 0;  // furthest line of the caller frame the hook has seen
    nb::object forward_seen;  // dict: watched name -> object it was bound to at the last look
    Py_ssize_t seen_len = -1;  // size of the caller's globals at the last look
    // Namespaces of other modules that called start(frame) on the running
    // monitor: [namespace, forward names, frame or None, seen dict, seen size].
    nb::object extra_scopes;  // list

    // Visits/clears the Python references held here (GC support of the monitor).
    int traverse(visitproc visit, void *arg);
    void clear();
};

// --- Construction and pickling (called by control) -------------------------

// Fills every field with its initial value (empty registries, new RLock,
// _wrap_methods from NUBERA_OVERFLOW_WRAP_METHODS). Call it from
// the monitor's constructor before any other service below.
void interception_init(Monitor &m);

// Adds to `state` the fields that travel with a pickled monitor (everything
// but the lock, the class/module registries, caller frame/globals,
// _original_trace and _hook_fn).
void interception_getstate(Monitor &m, nb::dict state);

// Restores from `state` (missing keys keep their current value), then resets
// the left-out fields: new RLock, empty class and module
// registries, None for caller frame/globals, _original_trace and _hook_fn.
void interception_setstate(Monitor &m, nb::dict state);

// --- Services used by start/stop --------------------------------------------

// Lists the public top-level function names of the caller's source file in
// _forward_names. Never raises for an unreadable or unparsable file.
void forward_scan(Monitor &m, nb::handle caller_frame);

// True while some forward name is missing from _caller_globals.
bool forward_pending(Monitor &m);

// Scans a namespace (a module's globals) under _scope_lock and puts wrappers
// in place of heavy user functions and public methods of user classes.
void wrap_scope(Monitor &m, nb::handle ns);

// wrap_scope under the scope lock, only while the monitor runs; false (and
// nothing wrapped) once a stop on another thread has got in first.
bool wrap_scope_while_running(Monitor &m, nb::handle ns);

// Installs / removes the first-sight trace hook on the calling thread.
void install_hook(Monitor &m);
void uninstall_hook(Monitor &m);

// start(frame) on a running monitor, for a frame of another module: wraps
// that namespace now and, while its file still defines or imports names it
// lacks, follows it as it does the caller's (rescans while the window is
// open, the hook's line events on the hooked thread).
void watch_another_frame(Monitor &m, nb::handle frame);

// Puts every replaced function and method back; empties the registries.
void unwrap_all(Monitor &m);

// The load gate's per-sample callback (hand the gate the bound method
// `_periodic_rescan` of the monitor). Does nothing once the monitor stopped.
void periodic_rescan(Monitor &m);

// --- Service used by execution's _dispatch -----------------------------------

// Step 1 of a dispatch: while the first-sight window is open, rescan the
// caller's globals and recompute _forward_open; closes the window when the
// deadline has passed or the rescan raised an Exception (never raises one).
void dispatch_rescan(Monitor &m);

}  // namespace nubera::overflow
