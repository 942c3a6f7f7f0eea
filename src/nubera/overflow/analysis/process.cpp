// The interpreter's functions that change state its whole process shares
// and no pickle of a call carries (the collector, the umask, signal
// handlers, the locale, the codec, copy and abstract-class registries, the
// interpreter's hooks, the scheduling priority and CPU affinity, resource
// limits, the time zone, logging's record factory and logger class, fork
// handlers, the standard streams' settings): one table, matched by identity against the objects
// the loaded modules hold, so aliases (`from gc import disable`) match too.
// The effect walk (analysis/shared.cpp) keeps a call of one local; the
// worker's check (worker/process_state.py) reads what they change.
#include "nubera/overflow/analysis/internal.hpp"

#include <string_view>

namespace nubera::overflow::analysis {

namespace {

struct ProcessSetter {
    const char *module;
    const char *path;  // dotted below the module
    // Fewest arguments with which the call changes anything (a call with
    // fewer only reads: `locale.setlocale(locale.LC_ALL)`).
    int min_args = 0;
};

constexpr ProcessSetter kProcessSetters[] = {
    {"gc", "disable"},
    {"gc", "enable"},
    {"gc", "set_threshold"},
    {"gc", "set_debug"},
    {"gc", "freeze"},
    {"gc", "unfreeze"},
    {"os", "umask"},
    {"os", "putenv"},
    {"os", "unsetenv"},
    {"os", "nice"},
    {"os", "setpriority"},
    {"os", "sched_setaffinity"},
    {"os", "register_at_fork"},
    {"resource", "setrlimit"},
    // `prlimit(pid, resource)` only reads.
    {"resource", "prlimit", 3},
    {"time", "tzset"},
    {"logging", "setLogRecordFactory"},
    {"logging", "setLoggerClass"},
    // `sys.stdout.reconfigure(...)`: the method as the stream's class holds it.
    {"io", "TextIOWrapper.reconfigure"},
    {"signal", "signal"},
    {"_signal", "signal"},
    {"signal", "setitimer"},
    {"signal", "alarm"},
    {"signal", "set_wakeup_fd"},
    {"signal", "siginterrupt"},
    {"signal", "pthread_sigmask"},
    {"sys", "setswitchinterval"},
    {"sys", "settrace"},
    {"sys", "setprofile"},
    {"sys", "addaudithook"},
    {"sys", "setdlopenflags"},
    {"sys", "set_asyncgen_hooks"},
    {"sys", "set_coroutine_origin_tracking_depth"},
    {"threading", "settrace"},
    {"threading", "setprofile"},
    // Even without an argument: it sets the default size back.
    {"_thread", "stack_size"},
    {"locale", "setlocale", 2},
    {"_locale", "setlocale", 2},
    {"faulthandler", "enable"},
    {"faulthandler", "disable"},
    {"faulthandler", "register"},
    {"faulthandler", "unregister"},
    {"faulthandler", "dump_traceback_later"},
    {"faulthandler", "cancel_dump_traceback_later"},
    {"codecs", "register"},
    {"codecs", "unregister"},
    {"codecs", "register_error"},
    {"copyreg", "pickle"},
    {"copyreg", "add_extension"},
    {"copyreg", "remove_extension"},
    {"copyreg", "clear_extension_cache"},
    {"abc", "ABCMeta.register"},
};

// The object at `path` below the loaded module, as the namespaces hold it
// (no attribute code runs); null when the module is not loaded or lacks it.
nb::object held_at(const ProcessSetter &s) {
    nb::object cur = loaded_module(s.module);
    if (cur.is_none()) return nb::object();
    std::string_view rest(s.path);
    while (!rest.empty()) {
        size_t dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        cur = namespace_member(cur, nb::str(part.data(), part.size()));
        if (!cur.is_valid()) return nb::object();
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return cur;
}

// How many arguments the call passes; -1 when a `*` or `**` hides it.
Py_ssize_t argument_count(nb::handle call) {
    nb::object args = call.attr("args");
    nb::object keywords = call.attr("keywords");
    Py_ssize_t n = 0;
    nb::object starred = globals().ast.attr("Starred");
    for (nb::handle a : args) {
        if (is_instance(a, starred)) return -1;
        ++n;
    }
    for (nb::handle k : keywords) {
        if (k.attr("arg").is_none()) return -1;
        ++n;
    }
    return n;
}

}  // namespace

bool sets_process_state(nb::handle callee, nb::handle call) {
    nb::object obj = nb::borrow(callee);
    // A bound method held as such (`reg = Sequence.register`).
    nb::object inner = getattr_or_null(obj, "__func__");
    if (inner.is_valid() && PyMethod_Check(obj.ptr())) obj = inner;
    // A C method bound to its object (`reconf = sys.stdout.reconfigure`):
    // the method as the object's class holds it.
    if (PyCFunction_Check(obj.ptr())) {
        PyObject *self = PyCFunction_GET_SELF(obj.ptr());
        if (self && !PyModule_Check(self) && !PyType_Check(self)) {
            nb::object held = class_member(
                nb::handle((PyObject *)Py_TYPE(self)),
                nb::str(((PyCFunctionObject *)obj.ptr())->m_ml->ml_name));
            if (held.is_valid()) obj = held;
        }
    }
    for (const ProcessSetter &s : kProcessSetters) {
        nb::object held = held_at(s);
        if (!held.is_valid() || !held.is(obj)) continue;
        if (s.min_args == 0) return true;
        // A decorator passes one argument.
        Py_ssize_t n = call.is_valid() ? argument_count(call) : 1;
        return n < 0 || n >= s.min_args;
    }
    return false;
}

nb::tuple process_setter_names() {
    nb::list names;
    for (const ProcessSetter &s : kProcessSetters)
        names.append(nb::str((std::string(s.module) + "." + s.path).c_str()));
    return nb::tuple(names);
}

}  // namespace nubera::overflow::analysis
