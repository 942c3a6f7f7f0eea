// Execution: the worker-side shims. They run in the service's worker, which
// may not have this package, so they are plain Python compiled at import
// from the source below (a "<...>" code file name, so the user-code test
// never takes them for user code) and cloudpickle sends them by value.
#include "execution_internal.hpp"

namespace nubera::overflow {
using namespace exec;

namespace exec {

namespace {

// The sanitising rule `_mv` is made anew for every call by `_sanitizer`, a
// helper of this source that is not published on the module, so cloudpickle
// sends it by value along with the shim that names it. It rebuilds lists,
// tuples and dicts; a container met again while its own copy is under way (a
// reference cycle) resolves to that copy (a tuple, which cannot be built
// before its items, to the original), so cycles terminate.
const char *kShimSource = R"PY(
def _call_shim():
    def call(_f, _a, _k):
        return _f(*_a, **_k)
    return call


def _capture_shim():
    def capture(_f, _a, _k):
        result = _f(*_a, **_k)
        return (result, _a, _k)
    return capture


def _sanitizer():
    # Looked up after the call: a torch the user's function imported counts.
    import sys
    torch = sys.modules.get("torch")
    building = {}

    def _mv(o):
        if torch is not None:
            try:
                if isinstance(o, torch.Tensor) and o.is_cuda:
                    return o.detach().cpu()
                if isinstance(o, torch.nn.Module):
                    return o.cpu()
            except Exception:
                return o
        if not isinstance(o, (list, tuple, dict)):
            return o
        key = id(o)
        if key in building:
            return building[key]
        if isinstance(o, tuple):
            building[key] = o
            try:
                return tuple([_mv(x) for x in o])
            finally:
                del building[key]
        out = [] if isinstance(o, list) else {}
        building[key] = out
        try:
            if isinstance(o, list):
                for x in o:
                    out.append(_mv(x))
            else:
                for k, v in o.items():
                    out[k] = _mv(v)
        finally:
            del building[key]
        return out

    return _mv


def _sanitize_call_shim():
    def call(_f, _a, _k):
        result = _f(*_a, **_k)
        _mv = _sanitizer()
        return _mv(result)
    return call


def _sanitize_capture_shim():
    def capture(_f, _a, _k):
        result = _f(*_a, **_k)
        _mv = _sanitizer()
        return (_mv(result), _mv(_a), _mv(_k))
    return capture
)PY";

}  // namespace

void bind_shims(nb::module_ &m) {
    nb::dict ns;
    ns["__name__"] = m.attr("__name__");
    ns["__builtins__"] = nb::module_::import_("builtins");
    nb::object code =
        nb::steal(Py_CompileString(kShimSource, "<nubera.overflow worker shims>", Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    if (!done.is_valid()) throw nb::python_error();
    for (const char *name :
         {"_call_shim", "_capture_shim", "_sanitize_call_shim", "_sanitize_capture_shim"})
        m.attr(name) = ns[name];
    m.attr("_capture") = ns["_capture_shim"]();
    m.attr("_call") = ns["_call_shim"]();
}

}  // namespace exec
}  // namespace nubera::overflow
