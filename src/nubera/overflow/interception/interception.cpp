// Interception's share of the monitor: its state (registries, first-sight
// flags), pickling of that state, and the module-level objects the scans and
// wrappers use. Leans on control for _running/_clock and analysis for verdicts.
#include "nubera/overflow/interception/interception.hpp"

#include "nubera/overflow/interception/internal.hpp"
#include "nubera/common/env.hpp"

namespace nubera::overflow {
using namespace icpt;

int InterceptionState::traverse(visitproc visit, void *arg) {
    Py_VISIT(wrapped.ptr());
    Py_VISIT(wrapped_classes.ptr());
    Py_VISIT(wrapped_modules.ptr());
    Py_VISIT(scope_lock.ptr());
    Py_VISIT(forward_names.ptr());
    Py_VISIT(caller_globals.ptr());
    Py_VISIT(caller_frame.ptr());
    Py_VISIT(hook_started_at.ptr());
    Py_VISIT(import_started.ptr());
    Py_VISIT(hook_fn.ptr());
    Py_VISIT(original_trace.ptr());
    Py_VISIT(forward_imports.ptr());
    Py_VISIT(forward_import_ends.ptr());
    Py_VISIT(forward_seen.ptr());
    Py_VISIT(extra_scopes.ptr());
    return 0;
}

void InterceptionState::clear() {
    wrapped.reset();
    wrapped_classes.reset();
    wrapped_modules.reset();
    scope_lock.reset();
    forward_names.reset();
    caller_globals.reset();
    caller_frame.reset();
    hook_started_at.reset();
    import_started.reset();
    hook_fn.reset();
    original_trace.reset();
    forward_imports.reset();
    forward_import_ends.reset();
    forward_seen.reset();
    extra_scopes.reset();
}

void interception_init(Monitor &m) {
    InterceptionState &s = m.interception;
    s.wrapped = nb::dict();
    s.wrapped_classes = nb::dict();
    s.wrapped_modules = nb::set();
    auto raw = env::get("NUBERA_OVERFLOW_WRAP_METHODS");
    s.wrap_methods = raw ? env::truthy(*raw) : true;
    s.scope_lock = globals().rlock();
    s.forward_open = false;
    s.caller_globals = nb::none();
    s.caller_frame = nb::none();
    s.forward_names = nb::set();
    s.hook_installed = false;
    s.hook_started_at = nb::float_(0.0);
    s.hook_calls = 0;
    s.hook_fn = nb::none();
    s.original_trace = nb::none();
    s.forward_imports = nb::set();
    s.forward_import_ends = nb::dict();
    s.forward_seen = nb::dict();
    s.extra_scopes = nb::list();
}

namespace {

nb::object or_none(const nb::object &o) { return o.is_valid() ? o : nb::none(); }

// The attributes that travel with a pickled monitor, in one table so that
// getstate and setstate cannot drift apart.
struct Travelling {
    const char *name;
    nb::object (*get)(InterceptionState &);
    void (*set)(InterceptionState &, nb::handle);
};

bool truth(nb::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

const Travelling kTravelling[] = {
    {"_wrap_methods", [](InterceptionState &s) -> nb::object { return nb::bool_(s.wrap_methods); },
     [](InterceptionState &s, nb::handle v) { s.wrap_methods = truth(v); }},
    {"_forward_open", [](InterceptionState &s) -> nb::object { return nb::bool_(s.forward_open); },
     [](InterceptionState &s, nb::handle v) { s.forward_open = truth(v); }},
    {"_wrapped", [](InterceptionState &s) { return or_none(s.wrapped); },
     [](InterceptionState &s, nb::handle v) { s.wrapped = nb::borrow(v); }},
    {"_forward_names", [](InterceptionState &s) { return or_none(s.forward_names); },
     [](InterceptionState &s, nb::handle v) { s.forward_names = nb::borrow(v); }},
    {"_hook_installed",
     [](InterceptionState &s) -> nb::object { return nb::bool_(s.hook_installed); },
     [](InterceptionState &s, nb::handle v) { s.hook_installed = truth(v); }},
    {"_hook_started_at", [](InterceptionState &s) { return or_none(s.hook_started_at); },
     [](InterceptionState &s, nb::handle v) { s.hook_started_at = nb::borrow(v); }},
    {"_hook_calls", [](InterceptionState &s) -> nb::object { return nb::int_(s.hook_calls); },
     [](InterceptionState &s, nb::handle v) { s.hook_calls = nb::cast<long long>(v); }},
};

// Attributes left out of the pickled state; published read/write as well.
struct Local {
    const char *name;
    nb::object InterceptionState::*field;
};

const Local kLocal[] = {
    {"_wrapped_classes", &InterceptionState::wrapped_classes},
    {"_wrapped_modules", &InterceptionState::wrapped_modules},
    {"_scope_lock", &InterceptionState::scope_lock},
    {"_caller_globals", &InterceptionState::caller_globals},
    {"_caller_frame", &InterceptionState::caller_frame},
    {"_hook_fn", &InterceptionState::hook_fn},
    {"_original_trace", &InterceptionState::original_trace},
    {"_forward_imports", &InterceptionState::forward_imports},
};

}  // namespace

void interception_getstate(Monitor &m, nb::dict state) {
    for (const Travelling &t : kTravelling) state[t.name] = t.get(m.interception);
}

void interception_setstate(Monitor &m, nb::dict state) {
    InterceptionState &s = m.interception;
    // A field the state does not name reads as None (an ordinary error for
    // the scans), never as a null reference they would dereference.
    for (nb::object *field : {&s.wrapped, &s.forward_names, &s.hook_started_at})
        if (!field->is_valid()) *field = nb::none();
    for (const Travelling &t : kTravelling)
        if (state.contains(t.name)) t.set(s, state[t.name]);
    s.scope_lock = globals().rlock();
    s.wrapped_classes = nb::dict();
    s.wrapped_modules = nb::set();
    s.caller_frame = nb::none();
    s.caller_globals = nb::none();
    s.original_trace = nb::none();
    s.hook_fn = nb::none();
    s.forward_imports = nb::set();
    s.forward_import_ends = nb::dict();
    s.forward_seen = nb::dict();
    s.extra_scopes = nb::list();
}

namespace icpt {

// Heap-held and never destroyed: the exit hook empties it while the
// interpreter is still alive, so no reference is dropped after finalisation.
static Globals *g_globals = new Globals();

Globals &globals() { return *g_globals; }

bool alive() { return g_globals->module.is_valid() && !g_globals->module.is_none(); }

// A wrapper or scan still running on another thread keeps using this struct
// across its calls into Python, so the hook leaves None behind (an ordinary
// error for such a reader) rather than null references it would dereference.
void Globals::clear() {
    for (nb::object *o :
         {&module,          &callable_type, &method_type, &bound_type,     &thunk_type,
          &rlock,           &settrace,      &gettrace,    &builtins,       &monitor_type,
          &s_running,       &s_dispatch,    &s_demoted,   &s_incompatible, &s_predict,
          &s_relaxed,       &s_identity,    &s_marker,    &s_name,         &s_qualname,
          &s_module,        &s_doc,         &s_wrapped,   &s_func,         &s_self,
          &s_is_method,     &s_clock,       &s_code,      &s_filename,     &s_hook_deadline,
          &s_hook_call_cap, &s_original})
        *o = nb::none();
}

nb::object self_of(Monitor &m) {
    nb::object self = nb::find(&m);
    if (!self.is_valid()) throw nb::type_error("monitor is not bound to a Python object");
    return self;
}

int monitor_running(PyObject *monitor) {
    if (!alive()) return 0;  // after exit clean-up: call straight through
    Globals &g = globals();
    if (Py_TYPE(monitor) == (PyTypeObject *)g.monitor_type.ptr())
        return nb::inst_ptr<Monitor>(monitor)->control.running ? 1 : 0;
    PyObject *flag = PyObject_GetAttr(monitor, g.s_running.ptr());
    if (!flag) return -1;
    int truth = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    return truth;
}

// The marker as the object's own dictionary holds it (a new reference, or
// null with no error when it has none): a module's namespace, a class's and
// its bases' dictionaries, an instance's __dict__, a bound method's
// function's. Never through a __getattr__ or a descriptor of the program.
// The engine's own wrappers (their dictionaries are filled as they are
// asked for) answer the lookup themselves.
static bool engine_wrapper(PyObject *obj) {
    Globals &g = globals();
    PyObject *type = (PyObject *)Py_TYPE(obj);
    return type == g.callable_type.ptr() || type == g.method_type.ptr() ||
           type == g.bound_type.ptr() || type == g.thunk_type.ptr();
}

static PyObject *own_marker(PyObject *obj) {
    PyObject *name = globals().s_marker.ptr();
    if (engine_wrapper(obj)) {
        PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
        int found = PyObject_GetOptionalAttr(obj, name, &value);
#else
        int found = _PyObject_LookupAttr(obj, name, &value);
#endif
        return found > 0 ? value : nullptr;
    }
    if (PyMethod_Check(obj)) return own_marker(PyMethod_GET_FUNCTION(obj));
    if (PyModule_Check(obj)) {
        PyObject *found = PyDict_GetItemWithError(PyModule_GetDict(obj), name);
        Py_XINCREF(found);
        return found;
    }
    if (PyType_Check(obj)) {
        PyObject *mro = ((PyTypeObject *)obj)->tp_mro;
        if (!mro) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject *dict = ((PyTypeObject *)PyTuple_GET_ITEM(mro, i))->tp_dict;
            PyObject *found = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
            if (found || PyErr_Occurred()) {
                Py_XINCREF(found);
                return found;
            }
        }
        return nullptr;
    }
    PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        return nullptr;
    }
    PyObject *found = PyDict_Check(dict) ? PyDict_GetItemWithError(dict, name) : nullptr;
    Py_XINCREF(found);
    Py_DECREF(dict);
    return found;
}

bool carries_marker(nb::handle obj) {
    PyObject *value = own_marker(obj.ptr());
    if (!value) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    int truth = PyObject_IsTrue(value);
    Py_DECREF(value);
    if (truth < 0) throw nb::python_error();
    return truth != 0;
}

nb::object setting(nb::handle name) { return globals().module.attr(name); }

static bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool py_less(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }
bool py_greater(nb::handle a, nb::handle b) { return compare(a, b, Py_GT); }

nb::object elapsed(Monitor &m, nb::handle self) {
    nb::object importing = m.interception.import_started;
    nb::object now = importing.is_valid() ? importing : self.attr(globals().s_clock)();
    nb::object started = or_none(m.interception.hook_started_at);
    return now - started;
}

ScopeLock::ScopeLock(Monitor &m) : lock_(m.interception.scope_lock) {
    if (!lock_.is_valid() || lock_.is_none()) m.interception.scope_lock = lock_ = globals().rlock();
    lock_.attr("acquire")();
}

ScopeLock::~ScopeLock() {
    // Runs also while an error unwinds; the pending error is held by the
    // C++ exception object, so calling into Python here is safe.
    PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(lock_.ptr());
}

bool error_is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }

}  // namespace icpt

void register_interception(nb::module_ &m, MonitorClass &cls) {
    Globals &g = globals();
    g.module = nb::borrow(m);
    g.monitor_type = nb::borrow(cls);
    g.rlock = nb::module_::import_("threading").attr("RLock");
    nb::module_ sys = nb::module_::import_("sys");
    g.settrace = sys.attr("settrace");
    g.gettrace = sys.attr("gettrace");
    g.builtins = nb::module_::import_("builtins");
    auto intern = [](const char *s) { return nb::steal(PyUnicode_InternFromString(s)); };
    g.s_running = intern("_running");
    g.s_dispatch = intern("_dispatch");
    g.s_demoted = intern("_demoted");
    g.s_incompatible = intern("_offload_incompatible");
    g.s_predict = intern("_predict_heavy");
    g.s_relaxed = intern("_relaxed_heavy");
    g.s_identity = intern("_identity");
    g.s_marker = intern("_overflow_wrapped");
    g.s_name = intern("__name__");
    g.s_qualname = intern("__qualname__");
    g.s_module = intern("__module__");
    g.s_doc = intern("__doc__");
    g.s_wrapped = intern("__wrapped__");
    g.s_func = intern("__func__");
    g.s_self = intern("__self__");
    g.s_is_method = intern("is_method");
    g.s_clock = intern("_clock");
    g.s_code = intern("__code__");
    g.s_filename = intern("co_filename");
    g.s_hook_deadline = intern("_HOOK_DEADLINE");
    g.s_hook_call_cap = intern("_HOOK_CALL_CAP");
    g.s_original = intern("_original");

    register_wrapper_types(m);

    for (const Travelling &t : kTravelling) {
        auto get = t.get;
        auto set = t.set;
        cls.def_prop_rw(
            t.name, [get](Monitor &mon) { return get(mon.interception); },
            [set](Monitor &mon, nb::handle v) { set(mon.interception, v); });
    }
    for (const Local &l : kLocal) {
        auto field = l.field;
        cls.def_prop_rw(
            l.name, [field](Monitor &mon) { return or_none(mon.interception.*field); },
            [field](Monitor &mon, nb::handle v) { mon.interception.*field = nb::borrow(v); });
    }

    register_forward_methods(cls);
    register_trace_methods(cls);
    register_scope_methods(cls);
}

void interception_shutdown() { globals().clear(); }

}  // namespace nubera::overflow
