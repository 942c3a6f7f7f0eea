// The offload-safety gate: the ordered tests that let one call go to a
// remote worker (the shared offload decision) or keep it local with the
// reason of the first failed test. Leans on every other analysis file.
#include "nubera/overflow/analysis/internal.hpp"

namespace nubera::overflow {
using namespace analysis;

static bool inspect_says(const char *question, nb::handle func) {
    return truth(globals().inspect.attr(question)(func));
}

nb::object offload_safety(Monitor &m, nb::handle func, nb::handle args, nb::handle kwargs,
                          bool is_method) {
    // An internal caller may hand over a call without positional or keyword
    // arguments as a null handle; the tests below see empty containers. None
    // is not a call's arguments: the tests fail on it and the call stays local.
    nb::object no_args, no_kwargs;
    if (!args.is_valid()) {
        no_args = nb::tuple();
        args = no_args;
    }
    if (!kwargs.is_valid()) {
        no_kwargs = nb::dict();
        kwargs = no_kwargs;
    }
    if (inspect_says("isgeneratorfunction", func) || inspect_says("iscoroutinefunction", func) ||
        inspect_says("isasyncgenfunction", func))
        return local_decision("GENERATOR");
    nb::object src = get_src(m, func);
    if (!truth(src)) return local_decision("INCOMPATIBLE");
    src = body_source(src);
    if (any_code_token_in(mod_attr("_LOCAL_READ_TOKENS"), src)) return local_decision("LOCAL_IO");
    if (any_code_token_in(mod_attr("_SIDE_EFFECT_TOKENS"), src))
        return local_decision("SIDE_EFFECT");
    if (self_mutates_gate(m, func)) return local_decision("SELF_MUTATION");
    if (has_live_cuda_tensor(args, kwargs)) return local_decision("LIVE_CUDA");
    if (closure_has_live_cuda(func)) return local_decision("LIVE_CUDA");
    nb::handle self_obj;
    if (is_method && PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) > 0)
        self_obj = PyTuple_GET_ITEM(args.ptr(), 0);
    if (transitive_effect(m, func, self_obj)) return local_decision("SIDE_EFFECT");
    if (!state_transfer_ok(m, args, kwargs, is_method))
        return local_decision("UNSYNCABLE_MUTATION");
    // Copies that would not stand for the caller's objects: their hooks
    // would run here on the reply, or the worker's globals would hold
    // arrays of their own where the caller's share memory with an argument.
    if (!copies_faithful(m, args, kwargs) || args_alias_globals(m, func, args, kwargs, self_obj))
        return local_decision("UNSYNCABLE_MUTATION");
    nb::object size = cheap_size(m, args, kwargs);
    nb::object cap = monitor_object(m).attr("max_payload_bytes");
    int over = PyObject_RichCompareBool(size.ptr(), cap.ptr(), Py_GT);
    if (over < 0) throw nb::python_error();
    if (over) return local_decision("TOO_LARGE");
    nb::object unpicklable = fast_unpicklable(m, func, args, kwargs);
    if (!unpicklable.is_none()) {
        if (PyUnicode_Check(unpicklable.ptr()) &&
            PyUnicode_CompareWithASCIIString(unpicklable.ptr(), "closure") == 0) {
            nb::object incompatible = monitor_object(m).attr("_offload_incompatible");
            if (PySet_Check(incompatible.ptr())) {
                if (PySet_Add(incompatible.ptr(), sig_key(func).ptr()) < 0)
                    throw nb::python_error();
            } else {
                incompatible.attr("add")(sig_key(func));
            }
        }
        return local_decision("UNPICKLABLE");
    }
    if (!picklable(m, args, kwargs)) return local_decision("UNPICKLABLE");
    return mod_attr("_OFFLOAD");
}

namespace analysis {
void bind_safety(nb::module_ &, MonitorClass &cls) {
    cls.def(
        "_offload_safety",
        [](Monitor &self, nb::handle f, nb::handle a, nb::handle k, nb::handle is_method) {
            return offload_safety(self, f, a, k, truth(is_method));
        },
        nb::arg("func").none(), nb::arg("args").none(), nb::arg("kwargs").none(),
        nb::arg("is_method").none() = false);
}
}  // namespace analysis

}  // namespace nubera::overflow
