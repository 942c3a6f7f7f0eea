// `offload_large_args`: stores every argument whose size estimate reaches the
// threshold and hands back the resolving wrapper. The wrapper runs in the
// worker, which may not have this package: it is plain Python compiled at
// import from worker/resolver.py (built into the module), self-contained (its imports inside, no
// module globals), so cloudpickle sends it by value.
#include "nubera/common/args.hpp"
#include "stash.hpp"
#include "nubera/stash/worker/resolver.py.h"

namespace nubera::stash {
using namespace nb::literals;

namespace {

// The wrapper closes over the function, the two maps of stored arguments and
// the API base URL, never the key. A data key becomes one path segment, and
// the text of a failed fetch keeps the presigned URL's query out.
const char *kResolverSource = nubera::embedded::resolver_py;

// The keys one call holds. Each is held as soon as the upload hands it
// over, so a flush of another call that shares it (while this call still
// uploads its other arguments) cannot delete it; a call that fails before
// it returns its keys gives its holds back.
// `_upload` takes the hold itself, under the lock of its cache lookup; a
// replaced `_upload` leaves it to `take`.
class CallHolds {
public:
    explicit CallHolds(nb::handle self) : self_(nb::borrow(self)), outer_(current_) {
        if (!held_.is_valid()) throw nb::python_error();
        current_ = this;
    }
    void take(nb::handle key) {
        if (holds(key)) return;
        hold_key(self_, key);
        add(key);
    }
    // With `_keys_lock` held.
    void take_locked(nb::handle key) {
        if (holds(key)) return;
        hold_key_locked(self_, key);
        add(key);
    }
    bool serves(nb::handle self) const { return self_.is(self); }
    void keep() { kept_ = true; }
    ~CallHolds() {
        current_ = outer_;
        if (kept_ || PySet_GET_SIZE(held_.ptr()) == 0) return;
        try {
            drop_holds(self_, held_);
        } catch (...) {
            // Unwinding already: a hold left behind only delays a delete
            // until flush_all.
            PyErr_Clear();
        }
    }
    CallHolds(const CallHolds &) = delete;
    CallHolds &operator=(const CallHolds &) = delete;

    static CallHolds *current() { return current_; }

private:
    bool holds(nb::handle key) const {
        int seen = PySet_Contains(held_.ptr(), key.ptr());
        if (seen < 0) throw nb::python_error();
        return seen == 1;
    }
    void add(nb::handle key) {
        if (PySet_Add(held_.ptr(), key.ptr()) != 0) throw nb::python_error();
    }

    static thread_local CallHolds *current_;  // the offload call running on this thread
    nb::object self_;
    CallHolds *outer_;
    nb::object held_ = nb::steal(PySet_New(nullptr));
    bool kept_ = false;
};

thread_local CallHolds *CallHolds::current_ = nullptr;

bool below(nb::handle estimate, nb::handle threshold) {
    int r = PyObject_RichCompareBool(estimate.ptr(), threshold.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The call's parts, checked before any argument is measured or stored: a
// wrong one would otherwise be found only after the uploads were made.
void check_call(nb::handle func, nb::handle call_args, nb::handle kwargs) {
    args::require_callable(func, "func");
    if (!PyTuple_Check(call_args.ptr()) && !PyList_Check(call_args.ptr())) {
        PyErr_Format(PyExc_TypeError, "args must be a tuple or a list, got %s",
                     Py_TYPE(call_args.ptr())->tp_name);
        throw nb::python_error();
    }
    if (!kwargs.is_none() && !PyDict_Check(kwargs.ptr())) {
        PyErr_Format(PyExc_TypeError, "kwargs must be a dict or None, got %s",
                     Py_TYPE(kwargs.ptr())->tp_name);
        throw nb::python_error();
    }
}

nb::tuple offload_large_args(nb::handle self, nb::handle func, nb::handle args,
                             nb::handle kwargs_in) {
    check_call(func, args, kwargs_in);
    nb::object kwargs = kwargs_in.is_none() ? nb::object(nb::dict()) : nb::borrow(kwargs_in);
    nb::dict arg_refs, kwarg_refs;
    nb::list keys;
    nb::list new_args = nb::steal<nb::list>(PySequence_List(args.ptr()));
    if (!new_args.is_valid()) throw nb::python_error();
    nb::object new_kwargs = nb::steal(PyDict_New());
    if (PyDict_Update(new_kwargs.ptr(), kwargs.ptr()) != 0) throw nb::python_error();

    CallHolds holds(self);
    nb::object estimate = setting("estimate_arg_size");
    Py_ssize_t n = nb::len(new_args);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object arg = new_args[i];
        nb::object size = estimate(arg);
        if (below(size, self.attr("_size_threshold"))) continue;
        std::string label = "Uploading arg #" + std::to_string(i);
        nb::object key = self.attr("_upload")(arg, "label"_a = label.c_str());
        if (key.is_none()) continue;
        holds.take(key);
        arg_refs[nb::int_(i)] = key;
        keys.append(key);
        new_args[i] = nb::none();
    }
    for (nb::handle pair : kwargs.attr("items")()) {
        nb::handle name = pair[0], value = pair[1];
        nb::object size = estimate(value);
        if (below(size, self.attr("_size_threshold"))) continue;
        nb::object label = nb::str("Uploading kwarg '{}'").format(name);
        nb::object key = self.attr("_upload")(value, "label"_a = label);
        if (key.is_none()) continue;
        holds.take(key);
        kwarg_refs[name] = key;
        keys.append(key);
        new_kwargs[name] = nb::none();
    }
    if (nb::len(keys) == 0) return nb::make_tuple(func, args, kwargs, nb::list());

    log_at("info", "Offloaded %d arg(s) to backend data store", nb::len(keys));
    nb::object wrapper = state().make_wrapper(func, arg_refs.attr("copy")(),
                                              kwarg_refs.attr("copy")(), self.attr("api_url"));
    wrapper = setting("functools").attr("wraps")(func)(wrapper);
    holds.keep();
    return nb::make_tuple(wrapper, nb::tuple(new_args), new_kwargs, keys);
}

}  // namespace

void hold_for_current_call(nb::handle self, nb::handle key) {
    CallHolds *call = CallHolds::current();
    if (call && call->serves(self)) call->take_locked(key);
}

void register_offload(nb::handle cls) {
    nb::dict ns;
    ns["__name__"] = "nubera.stash";
    ns["__builtins__"] = nb::module_::import_("builtins");
    nb::object code = nb::steal(
        Py_CompileString(kResolverSource, "<nubera.stash resolving wrapper>", Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    if (!done.is_valid()) throw nb::python_error();
    state().make_wrapper = ns["_resolving_wrapper"];

    add_method(
        cls, "offload_large_args", &offload_large_args, "func"_a.none(), "args"_a.none(),
        "kwargs"_a.none(),
        nb::sig("def offload_large_args(self, func: Callable[..., Any], "
                "args: Union[tuple[Any, ...], list[Any]], kwargs: Optional[dict[str, Any]]) "
                "-> tuple[Callable[..., Any], Union[tuple[Any, ...], list[Any]], dict[str, Any], "
                "list[str]]"),
        "Stores every argument whose size estimate is not below the threshold in the "
        "data store and returns (callable, args, kwargs, data_keys) to send instead: the "
        "stored arguments replaced by None and a wrapper that fetches them back in the "
        "worker (without an API key) before it calls func. When nothing was stored, func, "
        "args and kwargs come back unchanged with an empty list. An argument whose upload "
        "failed stays in the call. The call holds its data keys until they are passed to "
        "flush_keys (or flush_all runs); another call's flush does not delete them.\n\n"
        "func must be callable, args a tuple or a list, kwargs a dict or None (read as\n"
        "empty); else TypeError naming it, before anything is measured or stored.\n"
        "Raises what size estimation or the upload cache lookup of an argument raises\n"
        "beyond upload failures (those are logged and leave the argument in place).");
}

}  // namespace nubera::stash
