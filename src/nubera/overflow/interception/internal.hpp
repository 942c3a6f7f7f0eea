// Shared by the interception sources only: the module-state objects filled at
// import, the wrapper types, and small helpers for reading the monitor.
#pragma once
#include "nubera/overflow/monitor.hpp"

#include "nubera/common/py.hpp"

namespace nubera::overflow::icpt {

// Objects the interception code needs at every scan or call; filled once by
// register_interception and released by an exit hook.
struct Globals {
    nb::object module;  // nubera.overflow (settings read by name)
    nb::object callable_type;  // _OverflowCallable
    nb::object method_type;  // _OverflowMethod
    nb::object bound_type;  // _BoundOverflow
    nb::object thunk_type;  // per-call local-run closure
    nb::object rlock;  // threading.RLock
    nb::object settrace, gettrace;
    nb::object builtins;  // the builtins module (its __import__ is passed through)
    nb::object monitor_type;  // _OverflowMonitor
    // Interned attribute names.
    nb::object s_running, s_dispatch, s_demoted, s_incompatible, s_predict, s_relaxed, s_identity,
        s_marker, s_name, s_qualname, s_module, s_doc, s_wrapped, s_func, s_self, s_is_method,
        s_clock, s_code, s_filename, s_hook_deadline, s_hook_call_cap, s_original;
    void clear();
};

Globals &globals();

// False once the exit hook has dropped the module state: wrappers then call
// straight through and scans do nothing.
bool alive();

// Creates the three wrapper types and the thunk type, publishes the wrappers
// and `_identity` on the module (interception/wrappers.cpp).
void register_wrapper_types(nb::module_ &m);

// Binds the monitor methods and properties of this subsystem.
void register_scope_methods(MonitorClass &cls);
void register_forward_methods(MonitorClass &cls);
void register_trace_methods(MonitorClass &cls);

// A new function wrapper / method wrapper (the constructors' full logic).
// `sig`, when given, is the function's key as the caller just computed it
// for the heaviness tests: the wrapper keeps that same object, so the
// analysis caches find their own key object on every call.
nb::object make_callable(nb::handle original, nb::handle monitor, nb::handle sig = nb::handle());
nb::object make_method(nb::handle func, nb::handle monitor, nb::handle name);

// Whether `obj` carries the wrappers' "_overflow_wrapped" marker, read from
// its own dictionary (never through the program's __getattr__).
bool carries_marker(nb::handle obj);

// The truth value of a Python object (its own errors propagate).
inline bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// The monitor object that owns `m` (a new reference).
nb::object self_of(Monitor &m);

// Truth value of monitor._running; -1 with an exception set on failure.
int monitor_running(PyObject *monitor);

// Attribute `name` of the module read at this moment (settings are looked up
// by name at every use so tests and users may rebind them).
nb::object setting(nb::handle name);

// True when `value` < (or >) the setting, with Python's own comparison.
bool py_less(nb::handle a, nb::handle b);
bool py_greater(nb::handle a, nb::handle b);

// monitor._clock() - monitor._hook_started_at, as a Python number.
nb::object elapsed(Monitor &m, nb::handle self);

// Holds the monitor's re-entrant scope lock for one block.
class ScopeLock {
public:
    explicit ScopeLock(Monitor &m);
    ~ScopeLock();
    ScopeLock(const ScopeLock &) = delete;
    ScopeLock &operator=(const ScopeLock &) = delete;

private:
    nb::object lock_;
};

// The public top-level functions and classes a frame's source file defines
// and the names its top-level imports bind, as one new set (empty when the
// file cannot be read).
nb::object forward_names_of(nb::handle frame);

// Is the pending Python error an instance of Exception (not an interrupt)?
bool error_is_exception(const nb::python_error &e);

}  // namespace nubera::overflow::icpt
