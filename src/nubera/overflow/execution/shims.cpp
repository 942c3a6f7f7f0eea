// Execution: the worker-side shims. They run in the service's worker, which
// may not have this package, so they are plain Python compiled at import
// from the source below (a "<...>" code file name, so the user-code test
// never takes them for user code) into a module named for its text. A shim
// travels as a call of its factory in that module: with the module's text
// to a worker not known to have it, by reference to one that has it.
#include "nubera/overflow/execution/internal.hpp"

namespace nubera::overflow {
using namespace exec;

namespace exec {

namespace {

// The sanitising rule `_mv` is made anew for every reply by `_sanitizer`, a
// helper of this source that is not published on the module, so cloudpickle
// sends it by value along with the shim that names it. It rebuilds lists,
// tuples and dicts; one object reached twice in a reply (the result that is
// also an argument) gives one copy, so the reply keeps that identity, and a
// container met again while its own copy is under way (a reference cycle)
// resolves to that copy (a tuple, which cannot be built before its items, to
// the original), so cycles terminate.
//
// A result that is an object of the function's module, held there under a
// global name, goes back as `_ModuleGlobal(name, value)`, so the caller can
// put its own object of that name in its place. Immutable atoms are left
// out: their identity may be a coincidence of interning. The reply names
// the classes of this module by reference: the caller has the module too.
//
// Before replying, a shim looks through what the caller would unpickle:
// an object whose class, of the program's own code, has a copy hook (its
// code would run in the caller, on a copy) or an array viewing an argument's
// memory anywhere but as the result itself makes the reply `_Refused(why)`.
// A result that is such a view goes back as `_ArgumentView`, its place in
// the argument, so the caller can lay the same view over its own array.
const char *kShimSource = R"PY(
class _ModuleGlobal:
    def __init__(self, name, value):
        self.name = name
        self.value = value


def _as_module_global(_f, result, value):
    if type(result) in (type(None), bool, int, float, complex, str, bytes, tuple,
                        frozenset, type(...), type(NotImplemented)):
        return value
    space = getattr(_f, "__globals__", None)
    if type(space) is not dict:
        return value
    for name, held in list(space.items()):
        if held is result and type(name) is str and not name.startswith("__"):
            return _ModuleGlobal(name, value)
    return value


class _Refused:
    def __init__(self, why):
        self.why = why


_COPY_HOOKS = ("__del__", "__reduce__", "__reduce_ex__", "__getstate__", "__setstate__",
               "__copy__", "__deepcopy__")
_KEY_HOOKS = ("__eq__", "__hash__")


def _reply_walk(roots, skip=()):
    # What the caller's unpickling reaches in the reply, bounded: container
    # items, attribute values, a partial's parts, a bound method's self.
    import functools
    seen = {id(s) for s in skip}
    todo = [(r, 0) for r in roots]
    while todo:
        o, depth = todo.pop()
        if id(o) in seen or depth > 16 or len(seen) > 65536:
            continue
        seen.add(id(o))
        yield o
        if isinstance(o, (type, type(functools))):
            continue
        inner = []
        if isinstance(o, (tuple, list, set, frozenset)):
            inner = list(o)[:4096]
        elif isinstance(o, dict):
            inner = [x for item in list(o.items())[:4096] for x in item]
        elif isinstance(o, functools.partial):
            inner = [o.func, o.args, o.keywords]
        elif hasattr(o, "__func__") and hasattr(o, "__self__"):
            inner = [o.__self__]
        ns = None if isinstance(o, type(_reply_walk)) else getattr(o, "__dict__", None)
        if type(ns) is dict:
            inner += list(ns.values())[:4096]
        todo.extend((x, depth + 1) for x in inner)


_LIBRARY_ROOTS = []   # the interpreter's and installed packages' directories
_LIBRARY_FILES = {}   # module file -> whether it lies under them


def _own_class(cls):
    # The program's own class: sent by value, or from a module outside the
    # interpreter's and the installed packages' directories.
    import sys, sysconfig, os
    mod = sys.modules.get(getattr(cls, "__module__", None))
    held = mod
    for part in getattr(cls, "__qualname__", "").split("."):
        held = getattr(held, part, None)
    if held is not cls:
        return True
    path = getattr(mod, "__file__", None) or ""
    library = _LIBRARY_FILES.get(path)
    if library is None:
        if not _LIBRARY_ROOTS:
            _LIBRARY_ROOTS.append({os.path.realpath(p) for k, p in sysconfig.get_paths().items()
                                   if k in ("stdlib", "platstdlib", "purelib", "platlib")})
        real = os.path.realpath(path)
        library = _LIBRARY_FILES[path] = any(real.startswith(r + os.sep)
                                             for r in _LIBRARY_ROOTS[0])
    return not library


def _copy_hooked(cls, hooks=_COPY_HOOKS):
    # A hook that the first class defining it in the MRO takes from the
    # program's own code.
    for name in hooks:
        for klass in cls.__mro__:
            if name in vars(klass):
                if klass.__module__ != "builtins" and _own_class(klass):
                    return True
                break
    return False


class _ArgumentView:
    def __init__(self, where, offset, shape, strides, dtype, base_shape, base_dtype):
        self.where = where
        self.offset = offset
        self.shape = shape
        self.strides = strides
        self.dtype = dtype
        self.base_shape = base_shape
        self.base_dtype = base_dtype


def _argument_view(result, _a, _k):
    # A result array that is a view into one argument array's memory (the
    # argument C-contiguous, as a received copy is): where it lies in it.
    import sys
    np = sys.modules.get("numpy")
    if np is None or type(result) is not np.ndarray or result.size == 0:
        return None
    places = list(enumerate(_a)) + (list(_k.items()) if isinstance(_k, dict) else [])
    for where, a in places:
        if type(a) is not np.ndarray or a is result or not np.may_share_memory(result, a):
            continue
        if not a.flags.c_contiguous:
            return None
        start = result.__array_interface__["data"][0] - a.__array_interface__["data"][0]
        steps = list(zip(result.shape, result.strides))
        lo = start + sum(min(0, (n - 1) * s) for n, s in steps)
        hi = start + result.itemsize + sum(max(0, (n - 1) * s) for n, s in steps)
        if lo < 0 or hi > a.nbytes:
            return None
        return _ArgumentView(where, start, result.shape, result.strides, result.dtype,
                             a.shape, a.dtype)
    return None


def _reply_refusal(result, _a=(), _k=None):
    # Why the reply cannot stand for the call's outcome in the caller, or None.
    import sys
    args = list(_a) + (list(_k.values()) if isinstance(_k, dict) else [])
    hooked = {}
    for o in _reply_walk([result] + args):
        cls = type(o)
        if cls not in hooked:
            hooked[cls] = _copy_hooked(cls)
        if hooked[cls]:
            return _Refused("reply holds an object with copy hooks")
        if isinstance(o, (dict, set, frozenset)):
            for key in list(o)[:4096]:
                # A copy of it would be another key, or one that equals
                # others by the program's own rule.
                try:
                    odd = bool(key != key) or _copy_hooked(type(key), _KEY_HOOKS)
                except Exception:
                    odd = True
                if odd:
                    return _Refused("reply holds a key its copy would not stand for")
    np = sys.modules.get("numpy")
    if np is None:
        return None
    arrays = [a for a in args if isinstance(a, np.ndarray)]
    for a in args:
        ns = getattr(a, "__dict__", None)
        if type(ns) is dict:
            arrays += [v for v in ns.values() if isinstance(v, np.ndarray)]
    if not arrays:
        return None
    # A view returned as the result itself comes back as a view of the
    # caller's array (see `_argument_view`); anywhere else it cannot.
    described = _argument_view(result, _a, _k) is not None
    for o in _reply_walk([result], skip=arrays):
        if o is result and described:
            continue
        if isinstance(o, np.ndarray) and any(np.may_share_memory(o, a) for a in arrays):
            return _Refused("result is a view of an argument")
    return None


def _call_shim():
    def call(_f, _a, _k):
        result = _f(*_a, **_k)
        refused = _reply_refusal(result)
        if refused is not None:
            return refused
        return _as_module_global(_f, result, result)
    return call


_EXACT_ATOMS = frozenset((type(None), bool, int, float, complex, str, bytes, tuple, frozenset))


def _kept(_a, _k, fixed):
    # What must come back as it was sent, as the transport pickles it: the
    # arguments that are not written back (`fixed`: their positions and
    # keywords), and the attributes of atoms of subclasses held by those
    # that are (a container written back takes new elements, never the
    # attributes set on the old ones).
    try:
        from cloudpickle import dumps
    except ImportError:
        from pickle import dumps
    positions, keywords = fixed or ((), ())
    args = list(_a)
    kw = _k if isinstance(_k, dict) else {}
    out = [dumps(args[i]) for i in positions if i < len(args)]
    out += [dumps(kw[n]) for n in keywords if n in kw]
    held = [a for i, a in enumerate(args) if i not in positions]
    held += [v for n, v in kw.items() if n not in keywords]
    for c in held:
        if isinstance(c, dict):
            items = [x for kv in list(c.items())[:4096] for x in kv]
        elif isinstance(c, (list, set, frozenset, tuple)):
            items = list(c)[:4096]
        else:
            continue
        for x in items:
            if type(x) not in _EXACT_ATOMS and type(getattr(x, "__dict__", None)) is dict:
                out.append(dumps(x.__dict__))
    return out


def _kept_changed(_a, _k, fixed, kept):
    try:
        return _kept(_a, _k, fixed) != kept
    except Exception:
        return True


_CHANGED_FIXED = "an argument that cannot be written back changed"


class _SetOrders:
    # A capture result with the iteration order of each set written back
    # (the set itself, its order and table size before the call, its order
    # after): the caller makes its own set end in the same order, or
    # refuses the write-back.
    def __init__(self, result, orders):
        self.result = result
        self.orders = orders


def _sets_held(_a, _k, fixed):
    import sys
    positions, keywords = fixed or ((), ())
    held = [a for i, a in enumerate(_a) if i not in positions]
    if isinstance(_k, dict):
        held += [v for n, v in _k.items() if n not in keywords]
    found = []
    for a in held:
        ns = getattr(a, "__dict__", None)
        for s in [a] + (list(ns.values()) if type(ns) is dict else []):
            if isinstance(s, set) and all(s is not f[0] for f in found):
                found.append((s, tuple(s), sys.getsizeof(s)))
    return found


def _with_orders(result, sets):
    if not sets:
        return result
    return _SetOrders(result, [(s, before, size, tuple(s)) for s, before, size in sets])


def _capture_shim(fixed=None):
    def capture(_f, _a, _k):
        kept = _kept(_a, _k, fixed)
        sets = _sets_held(_a, _k, fixed)
        result = _f(*_a, **_k)
        if kept and _kept_changed(_a, _k, fixed, kept):
            return (_Refused(_CHANGED_FIXED), None, None)
        refused = _reply_refusal(result, _a, _k)
        if refused is not None:
            return (refused, None, None)
        view = _argument_view(result, _a, _k)
        marked = _as_module_global(_f, result, result if view is None else view)
        return (_with_orders(marked, sets), _a, _k)
    return capture


def _sanitizer():
    # Looked up after the call: a torch the user's function imported counts.
    import sys
    torch = sys.modules.get("torch")
    building = {}
    done = {}  # id -> (original, copy); the original is kept so its id stays its own

    def _mv(o):
        key = id(o)
        if key in done:
            return done[key][1]
        if key in building:
            return building[key]
        out = _convert(o, key)
        done[key] = (o, out)
        return out

    def _convert(o, key):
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
        refused = _reply_refusal(result)
        if refused is not None:
            return refused
        _mv = _sanitizer()
        return _as_module_global(_f, result, _mv(result))
    return call


def _sanitize_capture_shim(fixed=None):
    def capture(_f, _a, _k):
        kept = _kept(_a, _k, fixed)
        sets = _sets_held(_a, _k, fixed)
        result = _f(*_a, **_k)
        if kept and _kept_changed(_a, _k, fixed, kept):
            return (_Refused(_CHANGED_FIXED), None, None)
        refused = _reply_refusal(result, _a, _k)
        if refused is not None:
            return (refused, None, None)
        view = _argument_view(result, _a, _k)
        if view is not None:
            result = view
        _mv = _sanitizer()
        marked = _as_module_global(_f, result, _mv(result))
        return (_with_orders(marked, sets), _mv(_a), _mv(_k))
    return capture
)PY";

// A shim as it travels: a call of its factory in the shims' module (with
// the factory's arguments), made there from the module's text by `_boot`
// (its code object only travels) or, to a worker known to have the module,
// by reference. Called here, it runs the factory's shim of this process's
// copy of the module.
const char *kShimTravelSource = R"PY(
import types as _types


def _boot(factory, made, source, name):
    import sys
    shims = sys.modules.get(name)
    if shims is None:
        import types
        shims = types.ModuleType(name)
        exec(compile(source, "<nubera.overflow worker shims>", "exec"), shims.__dict__)
        shims = sys.modules.setdefault(name, shims)
    return getattr(shims, factory)(*made)


class _Boot:
    # Unpickles as a function of `_boot`'s code.
    def __init__(self, code):
        self.code = code

    def __reduce__(self):
        return (_types.FunctionType, (self.code, {}))

    def __call__(self, *made):
        return _boot(*made)


_BOOT = _Boot(_boot.__code__)


class _Shim:
    def __init__(self, role, factory, made, source, name, maker):
        self.__name__ = role
        self.__qualname__ = factory + ".<locals>." + role
        self._made = (factory, made, source, name)
        self._maker = maker
        self._by_reference = False
        self._run = maker(*made)

    def __reduce__(self):
        if self._by_reference:
            return (self._maker, self._made[1])
        return (_BOOT, self._made)

    def __call__(self, _f, _a, _k):
        return self._run(_f, _a, _k)


_SENDING = __import__("threading").local()


def _reduce_cached(wrapper):
    # A cache wrapper of the script itself (`__main__`), sent by this thread
    # for a remote run, travels as a wrapper made anew around its function
    # (itself sent by value), its cache empty: by reference the worker would
    # look for it in its own `__main__`. Otherwise pickled as ever.
    fn = getattr(wrapper, "__wrapped__", None)
    if (getattr(_SENDING, "on", False) and getattr(wrapper, "__module__", None) == "__main__"
            and fn is not None):
        import functools
        params = wrapper.cache_parameters()
        return (type(wrapper), (fn, params["maxsize"], params["typed"], functools._CacheInfo),
                dict(wrapper.__dict__))
    return wrapper.__reduce__()


def _send_caches(on):
    import copyreg
    import functools
    kind = getattr(functools, "_lru_cache_wrapper", None)
    if kind is not None and on:
        copyreg.dispatch_table.setdefault(kind, _reduce_cached)
    was = getattr(_SENDING, "on", False)
    _SENDING.on = on
    return was


def _factory(role, factory, source, name, maker):
    def make(*made):
        return _Shim(role, factory, made, source, name, maker)
    make.__name__ = make.__qualname__ = factory
    return make
)PY";

}  // namespace

namespace {

nb::object run_source(const char *source, const char *file, nb::handle ns) {
    nb::object code = nb::steal(Py_CompileString(source, file, Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    if (!done.is_valid()) throw nb::python_error();
    return done;
}

// The worker the client runs calls in, when it says (None: unknown).
nb::object worker_of(nb::handle ostiary) {
    nb::object pid = nb::steal(PyObject_GetAttrString(ostiary.ptr(), "worker_pid"));
    if (!pid.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    return pid;
}

// After the module's exit hook (a call in flight at exit) nothing is looked up.
bool is_travelling_shim(nb::handle shim) {
    return shim.is_valid() && !shim.is_none() && globals().module.is_valid() &&
           Py_TYPE(shim.ptr()) == (PyTypeObject *)mod_attr("_shim_type").ptr();
}

}  // namespace

void shims_by_reference(Monitor &m, nb::handle ostiary, nb::handle shim) {
    if (!is_travelling_shim(shim)) return;
    ExecutionState &x = m.execution;
    bool known = false;
    if (x.shims_client == ostiary.ptr() && x.shims_worker.is_valid()) {
        nb::object pid = worker_of(ostiary);
        if (!pid.is_none()) {
            int same = PyObject_RichCompareBool(pid.ptr(), x.shims_worker.ptr(), Py_EQ);
            if (same < 0) throw nb::python_error();
            known = same;
        }
    }
    set(shim, nb::str("_by_reference"), nb::bool_(known));
}

bool shims_missing(nb::python_error &e, nb::handle shim) {
    if (!is_travelling_shim(shim) || !truth(get(shim, nb::str("_by_reference"))) ||
        !e.matches(PyExc_ModuleNotFoundError))
        return false;
    nb::object name = nb::steal(PyObject_GetAttrString(e.value().ptr(), "name"));
    if (!name.is_valid()) {
        PyErr_Clear();
        return false;
    }
    int same = PyObject_RichCompareBool(name.ptr(), mod_attr("_shims_module").ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (same) set(shim, nb::str("_by_reference"), nb::bool_(false));
    return same;
}

SendingCaches::SendingCaches() {
    if (!globals().module.is_valid()) return;
    send_ = mod_attr("_send_caches");
    was_ = send_(true);
}

SendingCaches::~SendingCaches() {
    if (!send_.is_valid()) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject *r = PyObject_CallOneArg(send_.ptr(), was_.ptr());
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
    PyErr_Restore(t, v, tb);
}

void shims_with_code(nb::handle shim) {
    if (is_travelling_shim(shim)) set(shim, nb::str("_by_reference"), nb::bool_(false));
}

void note_worker_has_shims(Monitor &m, nb::handle ostiary, nb::handle shim) {
    if (!is_travelling_shim(shim)) return;
    ExecutionState &x = m.execution;
    nb::object pid = worker_of(ostiary);
    x.shims_client = pid.is_none() ? nullptr : ostiary.ptr();
    x.shims_worker = pid.is_none() ? nb::object() : pid;
}

void bind_shims(nb::module_ &m) {
    nb::object source = nb::str(kShimSource);
    nb::object key = nb::module_::import_("hashlib")
                         .attr("sha256")(source.attr("encode")("utf-8"))
                         .attr("hexdigest")();
    // Named for its text: a worker that has a module of that name has these
    // very shims. Made here too, under the same name, so its factories
    // pickle by reference and the classes of a reply resolve to it.
    nb::object name = nb::str("_nubera_worker_shims_") + key.attr("__getitem__")(nb::slice(0, 16, 1));
    nb::object modules = nb::module_::import_("sys").attr("modules");
    nb::object made = modules.attr("get")(name);
    if (made.is_none()) {
        made = nb::module_::import_("types").attr("ModuleType")(name);
        run_source(kShimSource, "<nubera.overflow worker shims>", made.attr("__dict__"));
        made = modules.attr("setdefault")(name, made);
    }
    nb::object shims = made.attr("__dict__");

    nb::dict ns;
    ns["__name__"] = m.attr("__name__");
    ns["__builtins__"] = nb::module_::import_("builtins");
    run_source(kShimTravelSource, "<nubera.overflow shim travel>", ns);
    nb::object factory = ns["_factory"];
    const char *roles[][2] = {{"_call_shim", "call"},
                              {"_capture_shim", "capture"},
                              {"_sanitize_call_shim", "call"},
                              {"_sanitize_capture_shim", "capture"}};
    for (auto &[maker, role] : roles)
        m.attr(maker) = factory(role, maker, source, name, shims[maker]);
    m.attr("_shim_type") = ns["_Shim"];
    m.attr("_send_caches") = ns["_send_caches"];
    m.attr("_shims_module") = name;
    m.attr("_reply_global_type") = shims["_ModuleGlobal"];
    m.attr("_reply_refused_type") = shims["_Refused"];
    m.attr("_reply_view_type") = shims["_ArgumentView"];
    m.attr("_reply_orders_type") = shims["_SetOrders"];
    m.attr("_capture") = shims["_capture_shim"]();
    m.attr("_call") = shims["_call_shim"]();
}

}  // namespace exec
}  // namespace nubera::overflow
