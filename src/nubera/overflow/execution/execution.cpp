// Execution: module-level plumbing (kept objects, interned names, error and
// call helpers), the state it keeps on the monitor with its pickling, and
// the registration of every execution name. The work lives in execution/*.cpp.
#include "nubera/overflow/execution/internal.hpp"

#include "nubera/common/lazy.hpp"
#include "nubera/common/py.hpp"

#include <chrono>
#include <iterator>
#include <thread>

namespace nubera::overflow {
using namespace exec;

namespace exec {

// Heap-held and never destroyed: the exit hook empties it while the
// interpreter is alive, so no reference is dropped after finalisation.
static Globals *g_globals = new Globals();

Globals &globals() {
    // After the exit hook ran, a late caller gets an ordinary error.
    if (!g_globals->module.is_valid() || g_globals->module.is_none())
        throw std::runtime_error("nubera.overflow execution is shut down");
    return *g_globals;
}

// A dispatch still running on another thread keeps using this struct across
// its calls into Python, so the hook leaves None behind (an ordinary error
// for such a reader) rather than null references it would dereference.
void Globals::clear() {
    for (nb::object *o :
         {&module, &environ, &inspect, &deepcopy, &local_type, &sync_ndarray, &s_run, &s_stack,
          &s_pop, &s_dict, &s_module, &s_name, &s_action, &s_reason, &s_loop_window, &s_loop_max})
        *o = nb::none();
    roundtrippable = attr_syncs = nb::none();
    loop_version = 0;
    loop_window = nb::none();
}

// Found in the module's dict by the name's string made once.
nb::object mod_attr(const char *name) { return mod_attr(nb::handle(py::literal_name(name))); }

nb::object mod_attr(nb::handle interned_name) {
    // A plain module keeps its attributes in its dict: read them there.
    nb::handle module = globals().module;
    if (Py_TYPE(module.ptr()) == &PyModule_Type) {
        PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), interned_name.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return get(module, interned_name);
}

nb::object clock_reading(Monitor &m) {
    if (!clock_is_default(m)) return call0(m.control.clock);
    PyObject *v = PyFloat_FromDouble(monotonic_seconds());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object get(nb::handle obj, nb::handle name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

void set(nb::handle obj, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

nb::object instance_dict(nb::handle obj) {
    PyObject *d = PyObject_GetAttr(obj.ptr(), globals().s_dict.ptr());
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    nb::object owned = nb::steal(d);
    return PyDict_Check(d) ? owned : nb::object();
}

nb::object call0(nb::handle callable) {
    PyObject *v = PyObject_CallNoArgs(callable.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object call_method(nb::handle self, nb::handle name, std::initializer_list<nb::handle> args) {
    PyObject *stack[8];
    size_t n = 0;
    stack[n++] = self.ptr();
    for (nb::handle a : args) stack[n++] = a.ptr();
    PyObject *v = PyObject_VectorcallMethod(name.ptr(), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            nullptr);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

bool truth(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool contains(nb::handle container, nb::handle item) {
    int r = PySet_Check(container.ptr()) ? PySet_Contains(container.ptr(), item.ptr())
                                         : PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }

bool matches(const nb::python_error &e, nb::handle cls) { return e.matches(cls); }

nb::object logger() {
    Globals &g = globals();
    PyObject *v = PyObject_GetAttrString(g.module.ptr(), "logger");
    if (v) return nb::steal(v);
    PyErr_Clear();
    return nb::module_::import_("logging").attr("getLogger")("nubera.overflow");
}

const nb::object &inspect_module() {
    Globals &g = globals();
    if (!g.inspect.is_valid()) g.inspect = nb::module_::import_("inspect");
    return g.inspect;
}

const nb::object &deepcopy() {
    Globals &g = globals();
    if (!g.deepcopy.is_valid()) g.deepcopy = nb::module_::import_("copy").attr("deepcopy");
    return g.deepcopy;
}

void chain_after(nb::handle raised, nb::handle failure) {
    // Bounded: a chain a program made into a cycle ends the walk.
    PyObject *at = raised.ptr();
    for (int depth = 0; depth < 1000 && at != failure.ptr(); ++depth) {
        PyObject *context = PyException_GetContext(at);  // new reference or null
        if (!context) {
            PyException_SetContext(at, failure.inc_ref().ptr());  // steals
            return;
        }
        Py_DECREF(context);  // `at` keeps it alive
        at = context;
    }
}

void raise_sync_error(const char *text, const nb::python_error *cause) {
    nb::object message = nb::str(text);
    if (cause) {
        PyObject *s = PyObject_Str(cause->value().ptr());
        if (!s) throw nb::python_error();
        nb::object detail = nb::steal(s);
        message = nb::steal(PyUnicode_Concat(message.ptr(), detail.ptr()));
        if (!message.is_valid()) throw nb::python_error();
    }
    nb::object exc = mod_attr("_StateSyncError")(message);
    if (cause) {
        PyException_SetCause(exc.ptr(), cause->value().inc_ref().ptr());
        PyException_SetContext(exc.ptr(), cause->value().inc_ref().ptr());
    }
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

nb::object self_of(Monitor &m) {
    nb::object self = nb::find(&m);
    if (!self.is_valid()) throw std::runtime_error("monitor has no Python object");
    return self;
}

static nb::object intern(const char *s) { return nb::steal(PyUnicode_InternFromString(s)); }

static void fill_globals(nb::module_ &m) {
    Globals &g = *g_globals;
    g.module = m;
    g.environ = nb::module_::import_("os").attr("environ");
    g.local_type = nb::module_::import_("_thread").attr("_local");
    g.s_run = intern("run");
    g.s_stack = intern("stack");
    g.s_pop = intern("pop");
    g.s_dict = intern("__dict__");
    g.s_module = intern("__module__");
    g.s_name = intern("__name__");
    g.s_action = intern("action");
    g.s_reason = intern("reason");
    g.s_loop_window = intern("_LOOP_HOT_WINDOW");
    g.s_loop_max = intern("_LOOP_HOT_MAX");
}

}  // namespace exec

void ExecutionState::init() {
    recent_calls = nb::dict();
    by_value_refs = nb::dict();
    renew_unpicklable();
}

void ExecutionState::renew_unpicklable() {
    nb::module_ threading = nb::module_::import_("threading");
    by_value_lock = threading.attr("Lock")();
    tls = threading.attr("local")();
}

void execution_init(Monitor &m) { m.execution.init(); }

// A field read through its attribute; a monitor that skipped
// execution_init gets fresh values on first read.
static nb::object &field(Monitor &m, nb::object ExecutionState::*member) {
    nb::object &slot = m.execution.*member;
    if (!slot.is_valid()) execution_init(m);
    return slot;
}

template <nb::object ExecutionState::*Member>
static void bind_field(MonitorClass &cls, const char *name) {
    cls.def_prop_rw(
        name, [](Monitor &m) { return field(m, Member); },
        [](Monitor &m, nb::handle v) { m.execution.*Member = nb::borrow(v); });
}

void execution_shutdown() { g_globals->clear(); }

namespace {

// Module attributes made from the worker's Python sources (the shims and
// the state check): compiling and running those costs more than the rest of
// the import, so they are made together at the first use of any of these
// names (the first offload), not at import.
constexpr const char *kBuiltOnUse[] = {"_call_shim",
                                       "_capture_shim",
                                       "_sanitize_call_shim",
                                       "_sanitize_capture_shim",
                                       "_outcome_shim",
                                       "_reply_events_type",
                                       "_caller_context",
                                       "_want_states",
                                       "_set_orders",
                                       "_set_orders_key",
                                       "_replay_outcome",
                                       "_reply_owned_type",
                                       "_resolve_owned",
                                       "_shim_type",
                                       "_library",
                                       "_shims_module",
                                       "_reply_global_type",
                                       "_reply_refused_type",
                                       "_reply_view_type",
                                       "_reply_orders_type",
                                       "_capture",
                                       "_call",
                                       "_state_check_module",
                                       "_state_check_source",
                                       "_state_check_maker",
                                       "_state_fingerprint",
                                       "_state_checked_run"};

// Makes them all; each thread that comes here before they are all made makes
// them again (the makers keep the first set), and the names are then read
// from the dict.
lazy::Made made_on_use(nb::handle m) {
    make_shims(m);
    make_state_check(m);
    return {};
}

}  // namespace

std::atomic<int> &calls_in_dispatch() {
    static std::atomic<int> count{0};
    return count;
}

int &this_threads_calls_in_dispatch() {
    thread_local int count = 0;
    return count;
}

std::atomic<std::uint64_t> &calls_left_dispatch() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

void let_other_threads_calls_finish() {
    // How many calls had left dispatch when a wait last gave up, plus one
    // (0: none gave up). Until another call leaves, those still inside are
    // the ones it gave up on, stuck where they were: waiting on them again
    // would only add its whole length to the program's exit.
    static std::atomic<std::uint64_t> gave_up_at{0};
    int mine = this_threads_calls_in_dispatch();
    if (calls_in_dispatch().load() <= mine) return;
    if (gave_up_at.load() == calls_left_dispatch().load() + 1) return;
    nb::gil_scoped_release unlocked;
    for (int i = 0; i < 500 && calls_in_dispatch().load() > mine; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (calls_in_dispatch().load() > mine) gave_up_at.store(calls_left_dispatch().load() + 1);
}

void register_execution(nb::module_ &m, MonitorClass &cls) {
    fill_globals(m);
    bind_field<&ExecutionState::recent_calls>(cls, "_recent_calls");
    bind_field<&ExecutionState::by_value_lock>(cls, "_by_value_lock");
    bind_field<&ExecutionState::by_value_refs>(cls, "_by_value_refs");
    bind_field<&ExecutionState::tls>(cls, "_tls");
    bind_travel(m);
    bind_state_check(m);
    lazy::add(m, std::vector<const char *>(std::begin(kBuiltOnUse), std::end(kBuiltOnUse)),
              made_on_use, nullptr, /*listed=*/false);
    lazy::install(m);
    bind_writeback(m, cls);
    bind_dispatch(m, cls);
    bind_remote(m, cls);
}

}  // namespace nubera::overflow
