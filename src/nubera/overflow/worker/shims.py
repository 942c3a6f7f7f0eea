# The worker-side shims of nubera.overflow: they run one offloaded call in
# the worker, which may not have this package, under the caller's settings,
# and shape its reply: what the call warned, logged or raised, and stand-ins
# for the caller's own objects. The caller's half of these (reading its
# settings, replaying, putting its objects back) lives here too. Compiled
# after the library rule (library.py), the set orders (orders.py) and the
# rule on a library's caches (caches.py) into a worker module of their own,
# sent to a worker once (execution/shims.cpp); standard library only.
import sys
import warnings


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


_HOOKED_C = {}  # (class written in C, hooks) -> whether it is hooked


def _copy_hooked(cls, hooks=_COPY_HOOKS):
    # A class written in C keeps its hooks: it is looked at once.
    if cls.__flags__ & _HEAP_TYPE:
        return _copy_hooked_now(cls, hooks)
    got = _HOOKED_C.get((cls, hooks))
    if got is None:
        got = _HOOKED_C[(cls, hooks)] = _copy_hooked_now(cls, hooks)
    return got


_HEAP_TYPE = 1 << 9  # a class made at run time, not written in C


def _copy_hooked_now(cls, hooks):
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
    np = sys.modules.get("numpy")
    if np is None or type(result) is not np.ndarray or result.size == 0:
        return None
    places = list(enumerate(_a)) + (list(_k.items()) if isinstance(_k, dict) else [])
    for where, a in places:
        if type(a) is not np.ndarray or a is result or not np.may_share_memory(result, a):
            continue
        layout = _layout_in(result, a)
        return None if layout is None else _ArgumentView(where, *layout)
    return None


def _layout_in(view, a):
    # Where the array `view` lies in the memory of the C-contiguous array
    # `a`: (offset, shape, strides, dtype, a's shape, a's dtype), or None.
    if not a.flags.c_contiguous or view.size == 0:
        return None
    start = view.__array_interface__["data"][0] - a.__array_interface__["data"][0]
    steps = list(zip(view.shape, view.strides))
    lo = start + sum(min(0, (n - 1) * s) for n, s in steps)
    hi = start + view.itemsize + sum(max(0, (n - 1) * s) for n, s in steps)
    if lo < 0 or hi > a.nbytes:
        return None
    return (start, view.shape, view.strides, view.dtype, a.shape, a.dtype)


_FLAT = frozenset((type(None), bool, int, float, complex, str, bytes))


def _flat(objs):
    # Whether each object is a builtin atom that holds nothing, or an array
    # of numpy's own class (no attribute dict; its class cannot be changed):
    # every walk of a reply finds such an object alone, nothing inside it.
    nd = None
    for o in objs:
        kind = type(o)
        if kind in _FLAT:
            continue
        if nd is None:
            nd = getattr(sys.modules.get("numpy"), "ndarray", False)
        if kind is not nd:
            return False
    return True


def _flat_refusal(result, args, _a, _k):
    # `_reply_refusal` of flat objects (see `_flat`): no keys, nothing
    # inside; only their classes and the result's memory are looked at.
    seen = set()
    for o in [result] + args:
        if id(o) not in seen:
            seen.add(id(o))
            if _copy_hooked(type(o)):
                return _Refused("reply holds an object with copy hooks")
    if type(result) in _FLAT:
        return None
    np = sys.modules.get("numpy")
    arrays = [a for a in args if isinstance(a, np.ndarray)]
    if not arrays or any(a is result for a in arrays):
        return None
    if _argument_view(result, _a, _k) is not None:
        return None
    if any(np.may_share_memory(result, a) for a in arrays):
        return _Refused("result is a view of an argument")
    return None


def _reply_refusal(result, _a=(), _k=None):
    # Why the reply cannot stand for the call's outcome in the caller, or None.
    args = list(_a) + (list(_k.values()) if isinstance(_k, dict) else [])
    if len(args) < 4096 and _flat([result] + args):
        return _flat_refusal(result, args, _a, _k)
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


def _call_shim(context=None):
    def call(_f, _a, _k):
        unordered, rebuilt = orders_taken(_k, _f)  # noqa: F821 (set orders, compiled first)
        if unordered is not None:
            return _Refused(unordered)
        result, events = _ordered_call(rebuilt, context, _f, _a, _k)
        if events is not None and events.raised is not None or type(result) is _Refused:
            return _raised_reply(events, _f, _a, _k) or result
        if type(result) in _FLAT:
            # A builtin atom: no hooks, nothing inside, no global's place,
            # never one of the caller's objects.
            return _with_events(result, events)
        refused = _reply_refusal(result)
        if refused is not None:
            return refused
        return _with_events(
            _owned(_as_module_global(_f, result, result), context, _f, _a, _k), events
        )

    return _carrying(call, context)


def _outcome_shim(context=None):
    # The call itself, its result as it stands, under the caller's settings.
    def call(_f, _a, _k):
        unordered, rebuilt = orders_taken(_k, _f)  # noqa: F821
        if unordered is not None:
            return _Refused(unordered)
        result, events = _ordered_call(rebuilt, context, _f, _a, _k)
        if events is not None and events.raised is not None or type(result) is _Refused:
            return _raised_reply(events, _f, _a, _k) or result
        return _with_events(_owned(result, context, _f, _a, _k), events)

    return _carrying(call, context)


def _carrying(shim, context):
    # The caller's settings ride on the shim too, for the state check to load
    # before its first reading: loading them may import a module (a filter's
    # warning category), which the call must not be taken to have done. So
    # does what makes the function's globals read as the caller's.
    shim.context = context
    shim.prepare = _globals_as_in_caller
    return shim


def _globals_as_in_caller(_f):
    # A function of the program's main script reads `__builtins__` as the
    # builtins module, as the caller's `__main__` holds it; sent by value,
    # its globals here got the module's dict instead.
    space = getattr(_f, "__globals__", None)
    if type(space) is dict and space.get("__name__") == "__main__":
        import builtins

        if space.get("__builtins__") is builtins.__dict__:
            space["__builtins__"] = builtins


_EXACT_ATOMS = frozenset((type(None), bool, int, float, complex, str, bytes, tuple, frozenset))


def _kept(_a, _k, fixed, flat=None, caches=None):
    # What must come back as it was sent, as the transport pickles it: the
    # arguments that are not written back (`fixed`: their positions and
    # keywords), and the attributes of atoms of subclasses held by those
    # that are (a container written back takes new elements, never the
    # attributes set on the old ones). `caches`: the library caches in them
    # (caches.py), noted before the call and left out after it.
    positions, keywords = fixed or ((), ())
    if not positions and not keywords and (flat or flat is None and _flat_arguments(_a, _k)):
        return []
    if caches is None:
        try:
            from cloudpickle import dumps
        except ImportError:
            from pickle import dumps
    else:

        def dumps(value):
            return _dumps_meeting(value, caches)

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


def _kept_changed(_a, _k, fixed, kept, caches=None):
    if caches is not None:
        caches.after = True
    try:
        return _kept(_a, _k, fixed, caches=caches) != kept
    except Exception:
        return True
    finally:
        if caches is not None:
            caches.put_back()


_MEETING = []  # the pickler class of `_dumps_meeting`, once


def _dumps_meeting(value, caches):
    # The transport's pickle of `value`, each object shown to `caches` as it
    # is met.
    if not _MEETING:
        try:
            from cloudpickle import Pickler
        except ImportError:
            from pickle import Pickler
        parent = getattr(Pickler, "reducer_override", None)

        class Meeting(Pickler):
            def reducer_override(self, o):
                self.caches.meet(o)
                return NotImplemented if parent is None else parent(self, o)

        _MEETING.append(Meeting)
    import io

    out = io.BytesIO()
    pickler = _MEETING[0](out, 5)
    pickler.caches = caches
    pickler.dump(value)
    return out.getvalue()


_CHANGED_FIXED = "an argument that cannot be written back changed"


class _SetOrders:
    # A capture result with the iteration order of each set written back
    # (the set itself, its order and table size before the call, its order
    # after): the caller makes its own set end in the same order, or
    # refuses the write-back.
    def __init__(self, result, orders):
        self.result = result
        self.orders = orders


def _flat_arguments(_a, _k):
    # `_flat` of all the arguments (a bounded number of them).
    if len(_a) > 256 or (isinstance(_k, dict) and len(_k) > 256):
        return False
    return _flat(_a) and (not isinstance(_k, dict) or _flat(_k.values()))


def _sets_held(_a, _k, fixed, flat=None):
    if flat or flat is None and _flat_arguments(_a, _k):
        return []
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


def _run_screened(_f, _a, _k, fixed, context=None, flat=None, rebuilt=None):
    # Runs the call for a capture shim: (refusal or None, result, the sets
    # whose order goes back, what else the call gave). A fixed argument the
    # call changed, or a reply the caller must not unpickle, is a refusal.
    # `flat`: whether the arguments are flat (see `_flat`), when known;
    # `rebuilt`: the sets put in the caller's order (see `orders_taken`).
    caches = CacheNotes()  # noqa: F821 (the rule on a library's caches, compiled first)
    kept = _kept(_a, _k, fixed, flat, caches)
    sets = _sets_held(_a, _k, fixed, flat)
    result, events = _ordered_call(rebuilt, context, _f, _a, _k)
    if type(result) is _Refused:
        return result, None, None, None
    if events is not None and events.raised is not None:
        return None, None, None, events
    if kept and _kept_changed(_a, _k, fixed, kept, caches):
        return _Refused(_CHANGED_FIXED), None, None, None
    if flat and type(result) in _FLAT:
        return _flat_hooked(result, _a, _k), result, sets, events
    return _reply_refusal(result, _a, _k), result, sets, events


def _ordered_call(rebuilt, context, _f, _a, _k):
    # `_context_call`, refused when the call changed a set rebuilt in the
    # caller's order.
    result, events = _context_call(context, _f, _a, _k)
    changed = rebuilt_changed(rebuilt) if rebuilt else None  # noqa: F821
    if changed is not None:
        return _Refused(changed), None
    return result, events


def _flat_hooked(result, _a, _k):
    # `_reply_refusal` of a builtin atom result with flat arguments: only
    # their classes are looked at.
    for o in (result, *_a, *(_k.values() if isinstance(_k, dict) else ())):
        if _copy_hooked(type(o)):
            return _Refused("reply holds an object with copy hooks")
    return None


def _capture_shim(fixed=None, context=None):
    def capture(_f, _a, _k):
        unordered, rebuilt = orders_taken(_k, _f)  # noqa: F821
        if unordered is not None:
            return (_Refused(unordered), None, None)
        # Arguments of builtin atoms and plain arrays stay such (their
        # classes cannot change): looked at once.
        flat = _flat_arguments(_a, _k)
        # Flat arguments reach nothing the call could move (the shim's own
        # tuple and dict hold them): where they lie is told after it, when
        # the reply needs it.
        before = None if context is None or flat else _args_before(_a, _k, flat)
        refused, result, sets, events = _run_screened(_f, _a, _k, fixed, context, flat, rebuilt)
        if refused is None and events is not None and events.raised is not None:
            refused = _raised_refusal(events.raised, _f, _a, _k, before, fixed)
        if refused is not None:
            return (refused, None, None)
        if result is None and sets is None:
            return events  # the call raised: nothing of it goes back
        if flat and type(result) in _FLAT and type(_a) is tuple and type(_k) is dict:
            # Nothing in such a reply can be one of the caller's objects.
            return _with_events((_with_orders(result, sets), _a, _k), events)
        if context is not None and before is None:
            before = _args_before(_a, _k, flat)
        view = _argument_view(result, _a, _k)
        marked = _as_module_global(_f, result, result if view is None else view)
        reply = (_with_orders(marked, sets), _a, _k)
        return _with_events(_owned(reply, context, _f, _a, _k, before, fixed), events)

    return _carrying(capture, context)


def _sanitizer():
    # Looked up after the call: a torch the user's function imported counts.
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


def _sanitize_call_shim(context=None):
    def call(_f, _a, _k):
        unordered, rebuilt = orders_taken(_k, _f)  # noqa: F821
        if unordered is not None:
            return _Refused(unordered)
        result, events = _ordered_call(rebuilt, context, _f, _a, _k)
        if events is not None and events.raised is not None or type(result) is _Refused:
            return _raised_reply(events, _f, _a, _k) or result
        refused = _reply_refusal(result)
        if refused is not None:
            return refused
        _mv = _sanitizer()
        marked = _as_module_global(_f, result, _mv(result))
        return _with_events(_owned(marked, context, _f, _a, _k), events)

    return _carrying(call, context)


def _sanitize_capture_shim(fixed=None, context=None):
    def capture(_f, _a, _k):
        unordered, rebuilt = orders_taken(_k, _f)  # noqa: F821
        if unordered is not None:
            return (_Refused(unordered), None, None)
        before = None if context is None else _args_before(_a, _k)
        refused, result, sets, events = _run_screened(_f, _a, _k, fixed, context, None, rebuilt)
        if refused is None and events is not None and events.raised is not None:
            refused = _raised_refusal(events.raised, _f, _a, _k, before, fixed)
        if refused is not None:
            return (refused, None, None)
        if result is None and sets is None:
            return events  # the call raised: nothing of it goes back
        view = _argument_view(result, _a, _k)
        if view is not None:
            result = view
        _mv = _sanitizer()
        marked = _as_module_global(_f, result, _mv(result))
        reply = (_with_orders(marked, sets), _mv(_a), _mv(_k))
        return _with_events(_owned(reply, context, _f, _a, _k, before, fixed), events)

    return _carrying(capture, context)


# The caller's context. A call runs under the caller's process-wide
# settings, read in the caller (`_caller_context`) and set in the worker for
# the call only (`_context_call`). They travel pickled, as bytes the caller
# makes again only when a setting changed and the worker reads again only
# when they differ from the last it read: a tuple of numpy's (error
# settings, print options) or None, the decimal context's settings or None,
# the warnings' (default action, filters), pandas' options that differ
# from their defaults (None without pandas), the interpreter's own
# (`_interpreter_settings`), and scipy.special's error settings (None
# where the caller has not loaded it). What the call warns or logs comes
# back as `_Events` for the caller to replay (`_replay_outcome`); that it
# raised, too, and the caller then runs it itself.


class _Events:
    # What a call gave besides its reply, and that reply.
    def __init__(self):
        self.reply = None
        # (message, category, filename, lineno, the issuing code's module
        # name and file, how many levels past the function's own frames it
        # was issued at): code sent by value runs here under another name,
        # and the frames above the function are the engine's, not the
        # caller's
        self.warned = []
        self.logged = []  # a log record's attributes
        self.raised = None  # what the function itself raised, as text

    def keep_warning(self, msg):
        # Called from the warning's issue: the frame that issued it is up
        # the stack, and its globals name its module and file. A frame at or
        # above the one that called the function (a `stacklevel` that
        # reaches past the function) stands for the caller's frame as many
        # levels above its call site.
        frame = sys._getframe(1)
        beyond = 0
        where = (None, None)
        while frame is not None:
            code = frame.f_code
            if beyond or code is _context_call.__code__:
                beyond += 1
            if code.co_filename == msg.filename and frame.f_lineno == msg.lineno:
                if not beyond:
                    space = frame.f_globals
                    where = (space.get("__name__"), space.get("__file__"))
                break
            frame = frame.f_back
        else:
            beyond = 0
        self.warned.append(
            (msg.message, msg.category, msg.filename, msg.lineno) + where + (beyond,)
        )


def _with_events(reply, events):
    if events is None:
        return reply
    events.reply = reply
    return events


# [options as last read, those differing from the defaults, the options'
# dict, its `_tree_mark` taken before it was last found equal to the first]
_PANDAS_SEEN = []
# In the caller (set by its module): `_tree_mark(tree)` marks a tree of plain
# dicts whose other values are immutable atoms (None for any other tree), and
# `_tree_same(mark)` tells whether none of its dicts changed since.
_tree_mark = _tree_same = None


def _pandas_options(pd):
    # The options set away from their defaults; re-read only after a change.
    config = pd._config.config
    current = config._global_config
    seen = _PANDAS_SEEN
    if seen and seen[3] is not None and seen[2] is current and _tree_same(seen[3]):
        return seen[1]  # not changed since it was found equal
    mark = None if _tree_mark is None else _tree_mark(current)
    if seen and seen[0] == current:
        seen[2:] = [current, mark]
        return seen[1]
    import copy

    differing = {}
    for key, option in config._registered_options.items():
        held = current
        for part in key.split("."):
            held = held.get(part) if type(held) is dict else None
        if held is not option.defval:
            try:
                same = bool(held == option.defval)
            except Exception:
                same = False
            if not same:
                differing[key] = held
    _PANDAS_SEEN[:] = [copy.deepcopy(current), differing, current, mark]
    return differing


def _caller_context():
    """The caller's settings for one offloaded call, or `_Refused(why)` when
    one of them cannot be set in the worker."""
    np = sys.modules.get("numpy")
    numpy = None
    if np is not None and hasattr(np, "geterr"):
        errors, printing, call = _numpy_settings(np)
        if call is not None:
            return _Refused("numpy error callback cannot travel")
        numpy = (errors, printing)
    dec = sys.modules.get("decimal")
    decimal = _decimal_settings(dec.getcontext()) if dec is not None else None
    pd = sys.modules.get("pandas")
    try:
        pandas = _pandas_options(pd) if pd is not None else None
    except Exception:
        return _Refused("pandas options cannot be read")
    special = sys.modules.get("scipy.special")
    try:
        scipy = special.geterr() if special is not None else None
    except Exception:
        return _Refused("scipy.special error settings cannot be read")
    settings = (
        numpy,
        decimal,
        (warnings.defaultaction, list(warnings.filters)),
        pandas,
        _interpreter_settings(),
        scipy,
    )
    try:
        if _SENT_CONTEXT and _SENT_CONTEXT[0] == settings:
            return _SENT_CONTEXT[1]
    except Exception:
        pass
    try:
        from cloudpickle import dumps

        made = dumps(settings)
    except Exception:
        return _Refused("a setting cannot be pickled")
    # Kept as a copy: a setting may hold the caller's own mutable object (a
    # formatter dict handed to numpy), and a change made inside it must not
    # compare equal to what was sent.
    try:
        import copy

        _SENT_CONTEXT[:] = [copy.deepcopy(settings), made]
    except Exception:
        _SENT_CONTEXT[:] = []
    return made


_INT_DIGITS = getattr(sys, "get_int_max_str_digits", None)
_PATHS_SEEN = [None, None]  # [sys.path as last read, the directories it named]


def _interpreter_settings():
    # (recursion limit, integer string-conversion limit or None, the
    # directories on the import path): what the caller set at run time
    # that the worker, started once, would not have.
    digits = _INT_DIGITS() if _INT_DIGITS is not None else None
    path = tuple(sys.path)
    seen = _PATHS_SEEN
    if seen[0] != path:
        import os

        # The program's own directories, as the worker's start takes them:
        # not the interpreter's or the installed packages', nor this
        # package's, which never travels.
        package = getattr(sys.modules.get("nubera"), "__file__", None)
        own = os.path.dirname(os.path.dirname(package)) if type(package) is str else None
        rule = getattr(sys.modules.get("nubera.overflow"), "_library", None)
        dirs = []
        for entry in path:
            if type(entry) is str:
                entry = os.path.abspath(entry or os.curdir)
                if entry == own or entry in dirs:
                    continue
                if rule is not None and rule.library_file(os.path.join(entry, "__init__.py")):
                    continue
                dirs.append(entry)
        seen[:] = [path, tuple(dirs)]
    return (sys.getrecursionlimit(), digits, seen[1])


def _numpy_marks(np):
    # numpy's own records of its error and print settings, when it keeps
    # them in context variables: the error object (never changed in place:
    # each change sets a new one) and the print options' dict. None when
    # this numpy keeps them otherwise.
    held = _NUMPY_VARS.get(np, False)
    if held is False:
        held = _NUMPY_VARS[np] = _numpy_vars()
    if held is None:
        return None
    printing = held[1].get()
    return (held[0].get(), printing) if type(printing) is dict else None


_NUMPY_VARS = {}  # numpy -> (its error variable, its print variable) or None


def _numpy_vars():
    import contextvars

    errors = getattr(sys.modules.get("numpy._core._ufunc_config"), "_extobj_contextvar", None)
    printing = getattr(sys.modules.get("numpy._core.printoptions"), "format_options", None)
    if type(errors) is not contextvars.ContextVar or type(printing) is not contextvars.ContextVar:
        return None
    return errors, printing


# [numpy, its error variable, its print variable, the objects they held,
# a copy of the print dict, what was read]
_NUMPY_READ = []


def _numpy_settings(np):
    """numpy's `(geterr(), get_printoptions(), geterrcall())`, read again
    only when its records of them (`_numpy_marks`) changed. The dicts are
    shared: not to be changed."""
    seen = _NUMPY_READ
    if seen and seen[0] is np:
        _, errors, printing, errors_held, printing_held, printing_copy, read = seen
        if (
            printing.get() is printing_held
            and errors.get() is errors_held
            and printing_held == printing_copy
        ):
            return read
    marks = _numpy_marks(np)
    read = (np.geterr(), np.get_printoptions(), np.geterrcall())
    if marks is not None and _numpy_marks(np) == marks:
        errors, printing = _NUMPY_VARS[np]
        seen[:] = [np, errors, printing, marks[0], marks[1], dict(marks[1]), read]
    return read


_SENT_CONTEXT = []  # [the settings last sent, their pickled form]
_READ_CONTEXT = []  # in the worker: [the pickled settings last read, them]


def _read_context(made):
    # The settings as sent, with the worker's form of the warning filters.
    if made is None:
        return None
    if _READ_CONTEXT and _READ_CONTEXT[0] == made:
        return _READ_CONTEXT[1]
    from pickle import loads

    numpy, decimal, (default, filters), pandas, interpreter, scipy = loads(made)
    mapped = [(_worker_filter(f[0]),) + tuple(f[1:]) for f in filters]
    context = (numpy, decimal, (_worker_filter(default), mapped), pandas, interpreter, scipy)
    _READ_CONTEXT[:] = [made, context]
    return context


def _worker_filter(action):
    # The worker records every warning the caller's filters would show; the
    # caller's own filters and registry then decide how often it shows.
    return action if action in ("error", "ignore") else "always"


def _set_context(context, undo):
    # Sets the caller's settings; gives numpy's as they then read, the
    # decimal context made and scipy.special's error settings (None for what
    # was not carried).
    numpy, decimal_context, _, pandas, interpreter, scipy = context
    set_numpy = set_decimal = None
    _set_interpreter(interpreter, undo)
    if numpy is not None:
        np = sys.modules.get("numpy")  # imported only where not loaded yet
        if np is None:
            import numpy as np

        errors, printing = numpy
        had, was, _ = _numpy_settings(np)
        set_numpy = (had, was)
        same_errors, same_printing = _numpy_same(had, was, errors, printing)
        if not same_errors:
            undo.append((lambda o: np.seterr(**o), np.seterr(**errors)))
        if not same_printing:
            np.set_printoptions(**printing)
            undo.append((lambda o: np.set_printoptions(**o), was))
        if not (same_errors and same_printing):
            set_numpy = _numpy_settings(np)[:2]  # as numpy reads them once set
    if decimal_context is not None:
        decimal = sys.modules.get("decimal")
        if decimal is None:
            import decimal

        held = decimal.getcontext()
        form = _decimal_form(decimal, decimal_context)
        if not _decimal_has(held, decimal_context, form):
            undo.append((decimal.setcontext, held))
            decimal.setcontext(_decimal_made(decimal, decimal_context))
            held = decimal.getcontext()
        set_decimal = (held, decimal_context, form)
    if pandas:
        import pandas as pd

        for key, value in pandas.items():
            undo.append((lambda kv: pd.set_option(*kv), (key, pd.get_option(key))))
            pd.set_option(key, value)
    if scipy is not None:
        special = sys.modules.get("scipy.special")  # imported only where not loaded yet
        if special is None:
            import scipy.special as special

        had = special.geterr()
        if had != scipy:
            special.seterr(**scipy)
            undo.append((lambda o: special.seterr(**o), had))
    return set_numpy, set_decimal, scipy


def _set_interpreter(settings, undo):
    # The caller's recursion and integer-digit limits, and the directories
    # of its import path this worker lacks (at the end, as the worker has
    # the caller's project directories), for the call.
    limit, digits, dirs = settings
    was = sys.getrecursionlimit()
    if limit != was:
        sys.setrecursionlimit(limit)
        undo.append((sys.setrecursionlimit, was))
    if digits is not None and _INT_DIGITS is not None:
        was = _INT_DIGITS()
        if digits != was:
            sys.set_int_max_str_digits(digits)
            undo.append((sys.set_int_max_str_digits, was))
    missing = [d for d in dirs if d not in sys.path]
    if missing:
        import os

        missing = [d for d in missing if os.path.isdir(d)]
    if missing:
        path = sys.path
        path.extend(missing)
        undo.append((_drop_paths, (path, missing)))


def _drop_paths(added):
    path, missing = added
    for d in missing:
        try:
            path.remove(d)
        except ValueError:
            pass


def _decimal_made(decimal, settings):
    # A context of this decimal with the caller's `settings`.
    prec, rounding, emin, emax, capitals, clamp, traps = settings
    return decimal.Context(
        prec, rounding, emin, emax, capitals, clamp, [], [k for k, v in traps.items() if v]
    )


# [the caller's decimal settings, decimal, their form (`_decimal_form`)]
_DECIMAL_FORM = [None, None, None]


def _decimal_form(decimal, settings):
    # The caller's decimal settings as a context of this decimal and its
    # settings but the traps, made once for the same settings; None where
    # such a context does not read back as the settings.
    memo = _DECIMAL_FORM
    if memo[0] is settings and memo[1] is decimal:
        return memo[2]
    try:
        made = _decimal_made(decimal, settings)
        form = (made, settings[:6]) if _decimal_settings(made) == settings else None
    except Exception:
        form = None
    memo[:] = settings, decimal, form  # `settings` kept: its identity stays its own
    return form


def _decimal_has(c, settings, form):
    # Whether the decimal context `c` has `settings` (`_decimal_settings`):
    # its traps compared with those of a context that has them, as decimal
    # compares two sets of signals, without copying them out.
    if form is None or type(c) is not type(form[0]):
        return _decimal_settings(c) == settings
    return (
        c.traps == form[0].traps
        and (c.prec, c.rounding, c.Emin, c.Emax, c.capitals, c.clamp) == form[1]
    )


_NUMPY_SAME = [None, None, None, None, None]  # the four compared, and how they compared


def _numpy_same(had, was, errors, printing):
    # Whether numpy's error settings and print options are the caller's:
    # compared once for the same four readings (each kept, never changed:
    # numpy's as `_numpy_settings` holds them, the caller's as
    # `_read_context` holds them); a new reading on either side is compared
    # afresh.
    memo = _NUMPY_SAME
    if memo[0] is had and memo[1] is was and memo[2] is errors and memo[3] is printing:
        return memo[4]
    same = (had == errors, was == printing)
    memo[:] = had, was, errors, printing, same
    return same


class _NoLogger:
    level = 1
    handlers = ()

    def addHandler(self, handler):
        pass

    def removeHandler(self, handler):
        pass

    def setLevel(self, level):
        pass


class _Records:
    # A handler on the worker's root logger for the call: keeps the records
    # for the caller's loggers of the same names.
    level = 0

    def __init__(self, events):
        self.events = events

    def handle(self, record):
        import logging
        import pickle

        if record.exc_info and not record.exc_text:
            record.exc_text = logging.Formatter().formatException(record.exc_info)
        made = dict(record.__dict__)
        made.update(msg=record.getMessage(), args=None, exc_info=None)
        try:
            pickle.dumps(made)
        except Exception:
            base = logging.makeLogRecord({}).__dict__
            made = {k: v for k, v in made.items() if k in base}
        self.events.logged.append(made)
        return True


def _context_call(context, _f, _a, _k):
    # (result, events): the call under the caller's settings, and what it
    # warned, logged or raised (None when it did none of these).
    _globals_as_in_caller(_f)
    context = _read_context(context)
    established = (None, None, None)
    events = _Events()
    undo = []
    # Records are taken once the worker has logging: one the call logs while
    # first importing it goes to logging's own last resort, the standard
    # error stream, which the caller prints.
    logging = sys.modules.get("logging")
    root = _NoLogger() if logging is None else logging.getLogger()
    records = _Records(events)
    level = root.level
    action = warnings.defaultaction
    result = None
    added = ()
    # As `warnings.catch_warnings(record=True)` does, in fewer steps: the
    # filters are a list of the call's own, warnings are kept for the
    # caller, and all is put back after it.
    held = (warnings.filters, warnings.showwarning, warnings._showwarnmsg_impl)
    try:
        try:
            if context is not None:
                # The list sent stays as it came: what the call does to its
                # copy is compared with it.
                warnings.defaultaction, then = context[2]
                warnings.filters = list(then)
            else:
                warnings.filters = held[0][:]
                then = list(warnings.filters)
            warnings.showwarning = warnings._showwarning_orig
            warnings._showwarnmsg_impl = events.keep_warning
            warnings._filters_mutated()
            if context is not None:
                established = _set_context(context, undo)
            _root_handling(logging, root, records, 1)
            handlers = list(root.handlers)
            filters = (warnings.defaultaction, then, warnings.showwarning)
            try:
                result = _f(*_a, **_k)
            except Exception as exc:
                _keep_raised(events, exc)
            finally:
                # A setting the call changed would be lost with the undoing.
                added = _filters_added(filters)
                if (
                    root.level != 1
                    or root.handlers != handlers
                    or added is None
                    or _settings_changed(filters, established)
                ):
                    result, events = _Refused(_CHANGED_SETTINGS), None
                _root_handling(logging, root, records, level, False)
        finally:
            warnings.filters, warnings.showwarning, warnings._showwarnmsg_impl = held
            warnings._filters_mutated()
    finally:
        warnings.defaultaction = action
        for put_back, value in reversed(undo):
            put_back(value)
    if added:
        # Filters added during the call stay, in front of the worker's own,
        # as they would in the plain run: the state check then tells those a
        # module made as it first loaded from those the call made itself.
        front, back = added
        warnings.filters[:0] = front
        warnings.filters.extend(back)
        warnings._filters_mutated()
    if events is None or (events.raised is None and not events.warned and not events.logged):
        return result, None
    return result, events


def _root_handling(logging, root, handler, level, add=True):
    # `root.addHandler(handler)` (or `removeHandler`), then
    # `root.setLevel(level)`, as they do, in one hold of logging's lock: the
    # handler put in or taken out, the level set, and what each logger keeps
    # of what it passes emptied.
    lock = None if logging is None else getattr(logging, "_lock", None)
    if lock is None:
        (root.addHandler if add else root.removeHandler)(handler)
        root.setLevel(level)
        return
    kind = logging.Logger
    with lock:
        handlers = root.handlers
        if add:
            if handler not in handlers:
                handlers.append(handler)
        elif handler in handlers:
            handlers.remove(handler)
        root.level = level
        manager = root.manager
        for logger in manager.loggerDict.values():
            if isinstance(logger, kind):
                logger._cache.clear()
        manager.root._cache.clear()


_CHANGED_SETTINGS = "the call changed a process-wide setting"


def _filters_added(filters):
    # The filters added during the call, as (in front, at the end) of those
    # set for it; None when one of those was removed or moved, or one was
    # put among them (no undoing could keep such a change).
    then = filters[1]
    now = warnings.filters
    if now == then:
        return ()
    if not then:
        return list(now), []
    try:
        start = now.index(then[0])
    except ValueError:
        return None
    if now[start : start + len(then)] != then:
        return None
    return now[:start], now[start + len(then) :]


def _settings_changed(filters, established):
    # Whether the call changed a setting that the undoing would hide: the
    # warnings filters, and numpy's, decimal's and scipy.special's settings
    # as they were set.
    default, then, shown = filters
    if warnings.defaultaction != default:
        return True
    if warnings.showwarning is not shown:  # `logging.captureWarnings`, say
        return True
    numpy, decimal, scipy = established
    if numpy is not None:
        now = _numpy_settings(sys.modules["numpy"])
        if (now[0] is not numpy[0] or now[1] is not numpy[1]) and now[:2] != numpy:
            return True
    if decimal is not None:
        c = sys.modules["decimal"].getcontext()
        if c is not decimal[0] or not _decimal_has(c, decimal[1], decimal[2]):
            return True
    if scipy is not None and sys.modules["scipy.special"].geterr() != scipy:
        return True
    return False


def _decimal_settings(c):
    return (c.prec, c.rounding, c.Emin, c.Emax, c.capitals, c.clamp, c.traps.copy())


def _keep_raised(events, exc):
    # The function raised here: the worker's copy of the world is not the
    # caller's, so its exception may be the copy's alone. Nothing of the call
    # goes back but a line saying what it raised, and the caller runs it.
    tb = exc.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename == _context_call.__code__.co_filename:
        tb = tb.tb_next
    if tb is None:
        raise exc  # not raised inside the function: the call itself failed
    try:
        text = f"{type(exc).__name__}: {exc}"
    except Exception:
        text = type(exc).__name__
    events.raised = text[:500]


def _warn_again(message, category, filename, lineno, module, file, beyond=0):
    # As the warning was issued in the caller's module that issued it in the
    # worker: its filters, its once-per-location registry, its file. One
    # issued past the function's own frames is the caller's frame that far
    # above the call.
    if beyond:
        return _warn_above(message, category, beyond)
    if file and type(file) is str and filename != file and filename.startswith("<"):
        filename = file  # code that travelled by value
    space = getattr(sys.modules.get(module) if type(module) is str else None, "__dict__", None)
    if type(space) is dict and space.get("__file__") != filename:
        space = None
    if type(space) is dict:
        registry = space.setdefault("__warningregistry__", {})
        warnings.warn_explicit(
            message, category, filename, lineno, space.get("__name__"), registry, space
        )
    else:
        warnings.warn_explicit(message, category, filename, lineno)


def _warn_above(message, category, beyond):
    # As `warnings.warn` finds its frame: the call site is the first frame
    # that is not this module's (the engine has none other in the caller),
    # then `beyond - 1` frames above it; past the last, `sys`.
    frame = sys._getframe(1)
    while frame is not None and frame.f_code.co_filename == _warn_above.__code__.co_filename:
        frame = frame.f_back
    for _ in range(beyond - 1):
        if frame is None:
            break
        frame = frame.f_back
    if frame is None:
        space, filename, lineno = sys.__dict__, "sys", 1
    else:
        space, filename, lineno = frame.f_globals, frame.f_code.co_filename, frame.f_lineno
    registry = space.setdefault("__warningregistry__", {})
    module = space.get("__name__", "<string>")
    warnings.warn_explicit(message, category, filename, lineno, module, registry)


def _replay_outcome(events, func):
    """Issues the call's warnings and log records in the caller."""
    for warned in events.warned:
        _warn_again(*warned)
    if events.logged:
        import logging

        for made in events.logged:
            record = logging.makeLogRecord(made)
            name = record.name
            logger = logging.getLogger() if name == "root" else logging.getLogger(name)
            if logger.isEnabledFor(record.levelno):
                logger.handle(record)


# The caller's own objects. An object of the reply that the call received
# (an argument, anything reachable from one, a global the function reads,
# anything reachable from that) goes back as `_Own(path)`, where it lies
# among the caller's objects, so the caller puts its own object in its
# place. The stand-ins are put in as the reply is pickled, after the worker's
# check: a path is (root, steps), the root ("a", position), ("k", keyword) or
# ("g", global name), each step ("i", index), ("v", dict key) or ("@",
# attribute). Paths into arguments that the call may change (a capture call)
# are taken before the call, and such a stand-in carries the worker's object
# too: the caller keeps its own only when it holds the same state.

_OWN_CAP = 4096  # items looked at in one container
_OWN_DEPTH = 16
_OWN_SEEN = 65536  # objects of a reply looked at
_KEY_ATOMS = (type(None), bool, int, float, str, bytes)


class _Own:
    def __init__(self, path, copy=None, checked=False):
        self.path = path
        self.copy = copy
        self.checked = checked  # whether `copy` must be compared


class _View:
    # A view of the caller's array at `path`, laid out as `_layout_in` tells.
    def __init__(self, path, layout):
        self.path = path
        self.layout = layout


def _plain_object(o):
    # An object whose identity a reply can keep: no atom, module, class or
    # function (those come back as the caller's own by name).
    kind = type(o)
    if kind in _EXACT_ATOMS:
        return False
    if kind is list or kind is dict:
        return True
    if _NOT_OWN[0] is None:
        import types

        _NOT_OWN[:] = [
            tuple(_EXACT_ATOMS)
            + (
                type,
                types.ModuleType,
                types.FunctionType,
                types.BuiltinFunctionType,
                types.MethodType,
            )
        ]
    return not isinstance(o, _NOT_OWN[0])


_NOT_OWN = [None]  # the types `_plain_object` turns down


def _inside(o, wanted=None):
    # (step, value) for what a path can follow from `o`; of a container
    # larger than the cap, only the `wanted` (ids) it holds itself.
    kind = type(o)
    if kind is list or kind is tuple:
        if len(o) > _OWN_CAP and wanted is not None:
            return [(("i", i), x) for i, x in enumerate(o) if id(x) in wanted]
        return [(("i", i), x) for i, x in enumerate(o[:_OWN_CAP])]
    if kind is dict:
        if len(o) > _OWN_CAP:
            if wanted is None:
                return []
            return [
                (("v", k), v)
                for k, v in list(o.items())
                if id(v) in wanted and type(k) in _KEY_ATOMS
            ]
        return [(("v", k), v) for k, v in list(o.items()) if type(k) in _KEY_ATOMS]
    if kind in _EXACT_ATOMS or not _plain_object(o) or not _state_is_dict(kind):
        return []
    ns = getattr(o, "__dict__", None)
    if type(ns) is not dict or len(ns) > _OWN_CAP:
        return []
    return [(("@", k), v) for k, v in list(ns.items()) if type(k) is str]


_STATE_IS_DICT = {}  # class -> whether it pickles as its attribute dict


def _state_is_dict(cls):
    # Only an object pickled as its attribute dict is rebuilt from it as it
    # was: a stand-in put into another object's state might not be found.
    known = _STATE_IS_DICT.get(cls)
    if known is None:
        known = True
        for name in ("__reduce__", "__reduce_ex__", "__getstate__", "__setstate__"):
            for klass in cls.__mro__:
                if name in vars(klass):
                    known = known and klass is object
                    break
        _STATE_IS_DICT[cls] = known
    return known


def _index_from(roots, wanted=None, aside=None):
    # id -> (object, path) for what the roots reach, breadth first (the
    # shortest path); with `wanted` (ids), stops once all are found. An
    # `_Aside` notes what no path goes into.
    index = {}
    level = [(r, path) for path, r in roots]
    depth = 0
    while level and depth <= _OWN_DEPTH and len(index) < 65536:
        nxt = []
        for o, path in level:
            if type(o) is tuple:
                nxt.extend((x, path + (step,)) for step, x in _inside(o, wanted))
                continue
            if id(o) in index or not _plain_object(o):
                if aside is not None and isinstance(o, type):
                    aside.note_class(o)
                continue
            index[id(o)] = (o, path)
            if aside is not None:
                aside.note(o)
            if wanted is not None:
                wanted.discard(id(o))
                if not wanted:
                    return index
            nxt.extend((x, path + (step,)) for step, x in _inside(o, wanted))
        level = nxt
        depth += 1
    return index


def _argument_roots(_a, _k):
    roots = [((("a", i),), a) for i, a in enumerate(_a)]
    if isinstance(_k, dict):
        roots += [((("k", n),), v) for n, v in _k.items()]
    return roots


def _global_roots(_f):
    space = getattr(_f, "__globals__", None)
    code = getattr(_f, "__code__", None)
    if type(space) is not dict or code is None:
        return []
    names = []
    codes = [code]
    while codes and len(codes) < 64:
        c = codes.pop()
        names.extend(c.co_names)
        codes.extend(x for x in c.co_consts if hasattr(x, "co_names"))
    return [((("g", n),), space[n]) for n in dict.fromkeys(names) if n in space]


def _args_before(_a, _k, flat=None):
    # Capture calls: where each object the arguments reach lies, before the
    # call may move it. Flat arguments (see `_flat`) reach nothing else.
    roots = _argument_roots(_a, _k)
    if not (flat or flat is None and _flat_arguments(_a, _k)):
        return _index_from(roots)
    index = {}
    for path, r in roots:
        if type(r) not in _FLAT and id(r) not in index:
            index[id(r)] = (r, path)
    return index


class _Owned:
    # A reply whose pickling puts the stand-ins in (into the worker's objects
    # themselves, put back once the reply is pickled); unpickled, it holds
    # the reply with them.
    def __init__(self, reply, made=None):
        self.reply = reply
        self._made = made

    def __reduce__(self):
        if self._made is None:
            return (_Owned, (self.reply,))
        undo = []
        try:
            reply = _swap_reply(self.reply, undo, *self._made)
        except _Unnamed as exc:
            _PutBack(undo).__reduce__()
            return (_Owned, (_Refused(exc.args[0]),))
        return (_Owned, (reply, _PutBack(undo)))


class _Unnamed(Exception):
    """A reply object the caller holds, or one sharing memory with what it
    holds, that no stand-in can name: the call runs in the caller."""


class _PutBack:
    # Pickled after the reply: puts back what the stand-ins replaced.
    def __init__(self, undo):
        self.undo = undo

    def __reduce__(self):
        for o, step, x in reversed(self.undo):
            if step[0] == "@":
                o.__dict__[step[1]] = x
            else:
                o[step[1]] = x
        self.undo = []
        return (type(None), ())


def _owned(reply, context, _f, _a, _k, before=None, fixed=None):
    # The reply as it goes back: as it is when it holds nothing that may be
    # one of the caller's objects, or for a shim made without the caller's
    # context (not made by the engine, which gives every shim one).
    if context is None:
        return reply
    capture = before is not None
    holder = reply[0] if capture else None
    result = holder.result if type(holder) is _SetOrders else holder if capture else reply
    parts = [] if type(result) in (_ModuleGlobal, _ArgumentView, _Refused) else [result]
    if (not parts or type(result) in _FLAT) and (not capture or _flat_written(reply, _a, _k)):
        return reply  # nothing in it can be one of the caller's objects
    shells = {id(_a), id(_k)}  # the containers the shim got them in
    sent = set(shells)  # the arguments as the write-back gets them
    if capture:
        parts += [reply[1], reply[2]]
        shells.update((id(reply[1]), id(reply[2])))
        sent = {id(a) for a in _a} | {id(v) for v in (_k.values() if isinstance(_k, dict) else ())}
        sent.update(shells)
    wanted = {}  # id -> object
    arrays = {}  # id -> every array of the reply, for the memory it shares
    nd = getattr(sys.modules.get("numpy"), "ndarray", None)
    # The worker's copies of the arguments that are not written back go
    # back with the reply, and the caller drops them: what they hold needs
    # no name (an entry a library's cache took in them during the call is
    # not the caller's), only their arrays count.
    dropped = _dropped_copies(reply, fixed) if capture else ()
    seen = set()
    todo = [(p, 0, _RESULT if p is result else _WRITTEN) for p in parts]
    while todo and len(seen) < _OWN_SEEN:
        o, depth, way = todo.pop()
        if depth == 1 and way == _WRITTEN and id(o) in dropped:
            way = _DROPPED
        if (id(o), way) in seen or depth > _OWN_DEPTH:
            continue
        if nd is not None and isinstance(o, nd):
            arrays[id(o)] = o
        seen.add((id(o), way))
        if way != _DROPPED and _plain_object(o):
            if id(o) not in (shells if way == _RESULT else sent):
                wanted[id(o)] = o
        todo.extend((x, depth + 1, way) for _, x in _inside(o))
    if not wanted:
        return reply
    return _Owned(reply, (_f, _a, _k, before, wanted, result, parts, fixed, list(arrays.values())))


_RESULT, _WRITTEN, _DROPPED = range(3)  # how a reply object goes back


def _dropped_copies(reply, fixed):
    # The ids of the arguments a capture reply gives back that are not
    # written back (`fixed`: their positions and keywords).
    positions, keywords = fixed or ((), ())
    args, kwargs = reply[1], reply[2]
    out = set()
    if type(args) is tuple:
        out.update(id(args[i]) for i in positions if i < len(args))
    if type(kwargs) is dict:
        out.update(id(kwargs[n]) for n in keywords if n in kwargs)
    return out


def _flat_written(reply, _a, _k):
    # Whether what a capture reply writes back holds only flat objects (see
    # `_flat`) that are builtin atoms or the arguments themselves.
    args, kwargs = reply[1], reply[2]
    if type(args) is not tuple or type(kwargs) is not dict:
        return False
    if len(args) > 256 or len(kwargs) > 256:
        return False
    sent = {id(a) for a in _a}
    if isinstance(_k, dict):
        sent.update(id(v) for v in _k.values())
    for x in list(args) + list(kwargs.values()):
        if type(x) not in _FLAT and (id(x) not in sent or not _flat((x,))):
            return False
    return True


def _swap_reply(reply, undo, _f, _a, _k, before, wanted, result, parts, fixed, arrays):
    capture = before is not None
    holder = reply[0] if capture else None
    orders = type(holder) is _SetOrders
    index = dict(before or {})
    lacking = wanted.keys() - index.keys()
    if lacking:
        roots = _global_roots(_f) + ([] if capture else _argument_roots(_a, _k))
        for key, held in _index_from(roots, set(lacking)).items():
            index.setdefault(key, held)
        unnamed = [wanted[key] for key in lacking if key not in index]
        described = _views_of_callers(unnamed, index) if arrays else {}
        unnamed = [o for o in unnamed if id(o) not in described]
        if unnamed or described:
            why = _held_unnamed(unnamed, arrays, _f, _a, _k, capture, fixed, described)
            if why is not None:
                raise _Unnamed(why)
    else:
        described = {}
    marks = {}
    for key in wanted:
        held = index.get(key)
        if held is None:
            continue
        obj, path = held
        # An argument itself, or a value of its attribute, of a capture call:
        # the write-back pairs it and writes it in place into the caller's
        # (a stand-in there would write the caller's object into itself), so
        # only the result names it by its place.
        written = capture and path[0][0] != "g" and (len(path) == 1 or path[1][0] == "@")
        checked = capture and path[0][0] != "g" and not written
        marks[key] = (obj, path, checked, written)
    for key, (path, layout) in described.items():
        marks[key] = (wanted[key], path, False, False, layout)
    if not marks:
        return reply
    swap = _Swap(marks, undo)
    if not capture:
        return swap.swap(reply, 0)
    if parts and parts[0] is result:
        result = swap.swap(result, 0)
        if orders:
            holder.result = result  # a reply object of this call's own
            undo.append((holder, ("@", "result"), parts[0]))
        else:
            holder = result
    swap.in_result = False
    return (holder, swap.swap(reply[1], 0), swap.swap(reply[2], 0))


def _views_of_callers(unnamed, index):
    """id -> (path, layout) of each array of `unnamed` that lies in the
    memory of an array of the caller's a path names (`index`): it goes back
    as the same view of the caller's array."""
    np = sys.modules.get("numpy")
    if np is None:
        return {}
    bases = [(o, path) for o, path in index.values() if type(o) is np.ndarray]
    out = {}
    for v in unnamed:
        if type(v) is not np.ndarray or v.base is None:
            continue
        for a, path in bases:
            if np.may_share_memory(v, a):
                layout = _layout_in(v, a)
                if layout is not None:
                    out[id(v)] = (path, layout)
                break
    return out


def _held_unnamed(unnamed, arrays, _f, _a, _k, capture, fixed, described=None):
    """Why the reply cannot go back, or None: one of `unnamed` (reply
    objects no path among the caller's objects names) is held by the
    caller after all, as the transport reaches it (a class attribute, an
    object inside a library's object), or one of the reply's arrays shares
    memory with another array of the reply or of the caller's objects
    (the trip back would give it memory of its own)."""
    np = sys.modules.get("numpy")
    # What the caller holds, as the worker has it: the globals the function
    # reads, and the arguments that come back as sent. Those written back
    # take what the reply gives them: only their arrays and classes count.
    positions, keywords = fixed or ((), ())
    held, written = list(_global_roots(_f)), []
    for root in _argument_roots(_a, _k):
        kind, key = root[0][0]
        fixed_here = key in (positions if kind == "a" else keywords)
        (written if capture and not fixed_here else held).append(root)
    aside, side = _Aside(), _Aside()
    _index_from(held, None, aside)
    _index_from(written, None, side)
    # What the paths do not go into is read as the transport pickles it.
    reach = _Reach()
    for o in aside.opaque:
        reach.dump_quietly(o)
    reach.classes += [c for c in aside.classes + side.classes if c not in reach.classes]
    reach.take_classes()
    taken = reach.memo.copy()
    for o in unnamed:
        if id(o) in taken:
            return "result holds an object of the caller's it cannot name"
    # Views of the caller's arrays that go back as such share its memory
    # as plainly, with it and with each other.
    described = described or {}
    views = [a for a in arrays if a.base is not None and id(a) not in described]
    if np is None or not views:
        return None
    caller = reach.arrays + [o for o in side.opaque if isinstance(o, np.ndarray)]
    for v in views:
        for other in arrays + caller:
            if other is not v and id(other) not in described and np.may_share_memory(v, other):
                return "result shares memory with an object of the caller's"
        base = v.base
        if isinstance(base, np.ndarray) and all(base is not a for a in arrays + caller):
            # Its memory belongs to an array held elsewhere than by the
            # views of the reply: by something the reach did not see.
            mine = sum(1 for a in arrays if a.base is base)
            if sys.getrefcount(base) - 2 > mine:  # less `base` and the call's own
                return "result shares memory with an object held elsewhere"
    return None


class _Aside:
    """What a walk of paths (`_index_from`) does not go into: objects that
    do not pickle as their attribute dict (arrays, a library's objects),
    and the program's own classes of what it reaches, whose attributes no
    path names."""

    def __init__(self):
        self.opaque = []
        self.classes = []
        self._seen = set()

    def note(self, o):
        kind = type(o)
        if kind is not list and kind is not dict and not _state_is_dict(kind):
            self.opaque.append(o)
        if kind not in self._seen:
            self._seen.add(kind)
            for klass in kind.__mro__:
                self.note_class(klass)

    def note_class(self, klass):
        if (
            klass.__flags__ & _HEAP_TYPE and klass not in self.classes and program_code(klass)  # noqa: F821
        ):
            self.classes.append(klass)


def _raised_reply(events, _f, _a, _k):
    # The events of a call whose function raised, or the refusal of them.
    if events is None or events.raised is None:
        return events
    return _raised_refusal(events.raised, _f, _a, _k) or events


def _raised_refusal(exc, _f, _a, _k, before=None, fixed=None):
    """The function's exception goes back as the call's outcome only when
    it holds none of the caller's objects, which would come back as copies
    (`raise Bad("rejected", buf)`): else the refusal, and the call runs in
    the caller."""
    inside = _Reach()
    inside.dump_quietly(exc)
    wanted = {k: o for k, (_, o) in inside.memo.copy().items() if o is not exc and _plain_object(o)}
    if not wanted and not inside.arrays:
        return None
    given = {id(a) for a in _a} | {id(v) for v in (_k.values() if isinstance(_k, dict) else ())}
    index = dict(before or {})
    index.update(_index_from(_global_roots(_f) + _argument_roots(_a, _k), set(wanted)))
    if any(k in given or k in index for k in wanted):
        return _Refused("the raised exception holds an object of the caller's")
    why = _held_unnamed(list(wanted.values()), inside.arrays, _f, _a, _k, before is not None, fixed)
    return None if why is None else _Refused(why)


class _Reach(__import__("pickle").Pickler):
    """Goes through objects as the transport pickles them, for the objects
    it reaches (its memo) and the arrays among them (not gone into), and the
    attributes of the program's own classes of what it reaches."""

    def __init__(self):
        sink = _Sinking()
        super().__init__(sink, 5, buffer_callback=_no_buffer)
        self.arrays = []
        self.classes = []
        self._nd = getattr(sys.modules.get("numpy"), "ndarray", None)
        import types

        self._code = (types.ModuleType, types.FunctionType, types.BuiltinFunctionType)

    def take_classes(self):
        # The attributes of each class, and of the classes of what they hold.
        done = 0
        while done < len(self.classes) and done < 256:
            cls = self.classes[done]
            done += 1
            for value in list(vars(cls).values()):
                self.dump_quietly(value)

    def dump_quietly(self, value):
        # A value the transport could not carry holds nothing it reached
        # that could come back: what it reached so far stays in the memo.
        try:
            self.dump(value)
        except Exception:
            pass

    def reducer_override(self, o):
        kind = type(o)
        if o is int:  # the callable of its own reductions
            return NotImplemented
        if self._nd is not None and isinstance(o, self._nd):
            self.arrays.append(o)
            if not o.dtype.hasobject:
                return (int, ())
        elif kind in self._code:
            return (int, ())
        elif isinstance(o, type):
            if o.__flags__ & _HEAP_TYPE and o not in self.classes and program_code(o):  # noqa: F821
                self.classes.append(o)
            return (int, ())
        cls = kind
        if cls.__flags__ & _HEAP_TYPE and cls not in self.classes:
            for klass in cls.__mro__:
                if klass.__flags__ & _HEAP_TYPE and klass not in self.classes:
                    if program_code(klass):  # noqa: F821
                        self.classes.append(klass)
        return NotImplemented


class _Sinking:
    __slots__ = ()

    def write(self, data):
        return len(data)


def _no_buffer(buffer):
    return False


class _Swap:
    def __init__(self, marks, undo):
        self.marks = marks
        self.undo = undo
        self.in_result = True
        self.done = {}

    def swap(self, o, depth):
        key = id(o)
        mark = self.marks.get(key)
        if mark is not None and mark[0] is o and (self.in_result or not mark[3]):
            if len(mark) > 4:
                return _View(mark[1], mark[4])
            obj, path, checked, _ = mark
            return _Own(path, obj if checked else None, checked)
        if key in self.done or depth > _OWN_DEPTH or len(self.done) > _OWN_SEEN:
            return self.done.get(key, o)
        self.done[key] = o
        if type(o) is tuple:
            items = [self.swap(x, depth + 1) for x in o]
            if any(x is not y for x, y in zip(items, o)):
                self.done[key] = tuple(items)
            return self.done[key]
        for step, x in _inside(o):
            y = self.swap(x, depth + 1)
            if y is x:
                continue
            self.undo.append((o, step, x))
            if step[0] == "@":
                o.__dict__[step[1]] = y
            else:
                o[step[1]] = y
        return o


def _same_state(own, copy):
    np = sys.modules.get("numpy")
    if np is not None and type(own) is np.ndarray and type(copy) is np.ndarray:
        return (
            own.shape == copy.shape and own.dtype == copy.dtype and own.tobytes() == copy.tobytes()
        )
    try:
        from cloudpickle import dumps
    except ImportError:
        from pickle import dumps
    return dumps(own) == dumps(copy)


def _follow(path, func, args, kwargs):
    (kind, name), steps = path[0], path[1:]
    if kind == "a":
        held = tuple(args)[name]
    elif kind == "k":
        held = kwargs[name]
    else:
        held = func.__globals__[name]
    for how, step in steps:
        if how == "@":
            held = held.__dict__[step]
        elif how == "i" and type(held) in (list, tuple):
            held = held[step]
        elif how == "v" and type(held) is dict:
            held = held[step]
        else:
            raise LookupError(step)
    return held


def _resolve_owned(owned, func, args, kwargs):
    """The reply with the caller's own objects in place of their stand-ins,
    or `_Refused(why)` when one cannot be found."""
    resolved = {}

    def own(stand):
        key = id(stand)
        if key not in resolved:
            try:
                held = _follow(stand.path, func, args, kwargs)
            except Exception:
                if not stand.checked:
                    raise
                held = stand.copy
            if stand.checked and held is not stand.copy:
                try:
                    same = _same_state(held, stand.copy)
                except Exception:
                    same = False
                if not same:
                    held = stand.copy
            resolved[key] = held
        return resolved[key]

    def view(stand):
        key = id(stand)
        if key not in resolved:
            np = sys.modules["numpy"]
            held = _follow(stand.path, func, args, kwargs)
            offset, shape, strides, dtype, base_shape, base_dtype = stand.layout
            if (
                type(held) is not np.ndarray
                or not held.flags.c_contiguous
                or held.shape != base_shape
                or held.dtype != base_dtype
            ):
                raise LookupError("laid out otherwise")
            resolved[key] = np.ndarray(shape, dtype, buffer=held, offset=offset, strides=strides)
        return resolved[key]

    done = {}

    def put(o, depth):
        if type(o) is _Own:
            return own(o)
        if type(o) is _View:
            return view(o)
        key = id(o)
        if key in done or depth > _OWN_DEPTH + 1:
            return done.get(key, o)
        done[key] = o
        if type(o) is tuple:
            items = [put(x, depth + 1) for x in o]
            if any(x is not y for x, y in zip(items, o)):
                done[key] = tuple(items)
            return done[key]
        if type(o) in (_SetOrders, _Events):
            o.__dict__.update({k: put(v, depth + 1) for k, v in o.__dict__.items()})
            return o
        for step, x in _inside(o):
            y = put(x, depth + 1)
            if y is not x:
                if step[0] == "@":
                    o.__dict__[step[1]] = y
                else:
                    o[step[1]] = y
        return o

    try:
        return put(owned.reply, 0)
    except Exception:
        return _Refused("a returned object of the caller's cannot be found")
