# The worker-side shims of nubera.overflow: they run one offloaded call in
# the worker, which may not have this package, and shape its reply. Compiled
# after the library rule (library.py) into a worker module of their own, sent
# to a worker once (execution/shims.cpp); standard library only.


class _ModuleGlobal:
    def __init__(self, name, value):
        self.name = name
        self.value = value


def _as_module_global(_f, result, value):
    if type(result) in (
        type(None),
        bool,
        int,
        float,
        complex,
        str,
        bytes,
        tuple,
        frozenset,
        type(...),
        type(NotImplemented),
    ):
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


_COPY_HOOKS = (
    "__del__",
    "__reduce__",
    "__reduce_ex__",
    "__getstate__",
    "__setstate__",
    "__copy__",
    "__deepcopy__",
)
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


def _copy_hooked(cls, hooks=_COPY_HOOKS):
    # A hook that the first class defining it in the MRO takes from the
    # program's own code.
    for name in hooks:
        for klass in cls.__mro__:
            if name in vars(klass):
                # The library rule is compiled into this module first.
                if klass.__module__ != "builtins" and program_code(klass):  # noqa: F821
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
        return _ArgumentView(
            where, start, result.shape, result.strides, result.dtype, a.shape, a.dtype
        )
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


def _run_screened(_f, _a, _k, fixed):
    # Runs the call for a capture shim: (refusal or None, result, the sets
    # whose order goes back). A fixed argument the call changed, or a reply
    # the caller must not unpickle, is a refusal.
    kept = _kept(_a, _k, fixed)
    sets = _sets_held(_a, _k, fixed)
    result = _f(*_a, **_k)
    if kept and _kept_changed(_a, _k, fixed, kept):
        return _Refused(_CHANGED_FIXED), None, None
    return _reply_refusal(result, _a, _k), result, sets


def _capture_shim(fixed=None):
    def capture(_f, _a, _k):
        refused, result, sets = _run_screened(_f, _a, _k, fixed)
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
        refused, result, sets = _run_screened(_f, _a, _k, fixed)
        if refused is not None:
            return (refused, None, None)
        view = _argument_view(result, _a, _k)
        if view is not None:
            result = view
        _mv = _sanitizer()
        marked = _as_module_global(_f, result, _mv(result))
        return (_with_orders(marked, sets), _mv(_a), _mv(_k))

    return capture
