# The worker-side shims of nubera.overflow: each runs one offloaded call in
# the worker, which may not have this package, and gives back a reply that
# stands for the call's outcome in the caller, or a refusal, and the call
# runs in the caller. A reply stands only when the caller's unpickling of it
# gives what the plain run gives: no object whose copy hooks are the
# program's own, no key its copy would not stand for, no view of an argument
# but the result itself (which goes back as the same view of the caller's
# array), no set rebuilt in the caller's order that the call changed, and
# every argument that is not written back as it was sent. Compiled after the
# library rule (library.py), the set orders (orders.py) and the rule on a
# library's caches (caches.py), and before the caller's settings
# (context.py) and the caller's own objects (owned.py), into a worker module
# of their own, sent to a worker once (execution/shims.cpp); standard
# library only.
import sys

# The atoms the reply's short ways take as they stand: numbers, strings,
# bytes and None. `ATOMS` less a range or a slice (a slice holds any
# object, and a range a module holds goes back as that module's own, see
# `_as_module_global`) and less Ellipsis and NotImplemented, which the
# general way gives back as themselves.
_FLAT = ATOMS - {range, slice, type(...), type(NotImplemented)}  # (library.py)
# What the caller takes a copy of as the value itself, so that no stand-in
# need name it (owned.py) and no attribute of it need be kept (`_kept`):
# the flat atoms and the builtin immutable containers (a tuple's items are
# still looked at one by one).
_EXACT_ATOMS = _FLAT | {tuple, frozenset}
# A result of these types is never marked as a module's global: an equal
# value stands for it, and the two singletons come back as themselves.
_NOT_GLOBAL = _EXACT_ATOMS | {type(...), type(NotImplemented)}


class _ModuleGlobal:
    def __init__(self, name, value):
        self.name = name
        self.value = value


def _as_module_global(_f, result, value):
    if type(result) in _NOT_GLOBAL:
        return value
    space = getattr(_f, "__globals__", None)
    if type(space) is not dict:
        return value
    for name, held in list(space.items()):
        if held is result and type(name) is str and not name.startswith("__"):
            return _ModuleGlobal(name, value)
    return value


class _Refused:
    def __init__(self, why, wanted=(), once=False):
        self.why = why
        if wanted:
            # The caller's program modules this worker holds, which the
            # caller is to read for its later calls.
            self.wanted = wanted
        if once:
            self.once = True  # this call runs locally, not its function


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
    if made_at_run_time(cls):
        return _copy_hooked_now(cls, hooks)
    got = _HOOKED_C.get((cls, hooks))
    if got is None:
        got = _HOOKED_C[(cls, hooks)] = _copy_hooked_now(cls, hooks)
    return got


# The methods a copy of a built-in container's subclass is filled through
# as it is unpickled: the program's own ones would run again in the caller.
_FILLED_THROUGH = (
    (list, ("append", "extend")),
    (dict, ("__setitem__",)),
    ((set, frozenset, bytearray), ("__init__",)),
)


def _copy_hooked_now(cls, hooks):
    # A hook that the first class defining it in the MRO takes from the
    # program's own code.
    if hooks is _COPY_HOOKS:
        for base, filled in _FILLED_THROUGH:
            if issubclass(cls, base):
                hooks += filled
    for name in hooks:
        for klass in cls.__mro__:
            if name in vars(klass):
                # The library rule is compiled into this module first.
                if klass.__module__ != "builtins" and program_code(klass):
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


_SET_ORDER_LOST = "reply holds a set its copy would iterate in another order"


def _rebuilt_alike(s):
    # Whether the copy the caller's unpickling makes of a set (its members
    # added in this one's order) iterates as this one does, in a table of
    # this one's size. A set of the arguments is written back in its own
    # order (see `_sets_held`); every other set of the reply is such a copy.
    # Members hashed by the program's code are not hashed again here.
    if any(_copy_hooked(kind, _KEY_HOOKS) for kind in {type(x) for x in s}):
        return False
    copy = set()
    copy.update(tuple(s))
    return sys.getsizeof(copy) == sys.getsizeof(s) and _same_order(copy, tuple(s))


def _unordered_sets(roots, skip=()):
    # `_SET_ORDER_LOST` when a set the reply reaches would not iterate alike.
    held = {id(x) for x in skip}
    for o in _reply_walk(roots):
        if isinstance(o, (set, frozenset)) and id(o) not in held and not _rebuilt_alike(o):
            return _Refused(_SET_ORDER_LOST)
    return None


def _argument_sets(args):
    # The sets among the arguments and their attributes: written back in
    # place, in their own order.
    found = []
    for a in args:
        ns = getattr(a, "__dict__", None)
        found += [
            s
            for s in [a] + (list(ns.values()) if type(ns) is dict else [])
            if isinstance(s, (set, frozenset))
        ]
    return found


def _reply_refusal(result, _a=(), _k=None):
    # Why the reply cannot stand for the call's outcome in the caller, or None.
    args = list(_a) + (list(_k.values()) if isinstance(_k, dict) else [])
    if len(args) < 4096 and _flat([result] + args):
        return _flat_refusal(result, args, _a, _k)
    hooked = {}
    own_sets = {id(s) for s in _argument_sets(args)}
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
        if isinstance(o, (set, frozenset)) and id(o) not in own_sets and not _rebuilt_alike(o):
            return _Refused(_SET_ORDER_LOST)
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


def _with_events(reply, events):
    if events is None:
        return reply
    events.reply = reply
    return events


def _call_shim(context=None):
    def call(_f, _a, _k):
        unordered, rebuilt = orders_taken(_k, _f)  # (set orders, compiled first)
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
        marked = _as_module_global(_f, result, result)
        return _with_events(_owned(marked, context, _f, _a, _k), events)

    return _carrying(call, context)


def _outcome_shim(context=None):
    # The call itself, its result as it stands, under the caller's settings.
    def call(_f, _a, _k):
        unordered, rebuilt = orders_taken(_k, _f)
        if unordered is not None:
            return _Refused(unordered)
        result, events = _ordered_call(rebuilt, context, _f, _a, _k)
        if events is not None and events.raised is not None or type(result) is _Refused:
            return _raised_reply(events, _f, _a, _k) or result
        if type(result) not in _FLAT:
            args = list(_a) + (list(_k.values()) if isinstance(_k, dict) else [])
            refused = _unordered_sets([result], _argument_sets(args))
            if refused is not None:
                return refused
        return _with_events(_owned(result, context, _f, _a, _k), events)

    return _carrying(call, context)


def _carrying(shim, context):
    # The caller's settings ride on the shim too, for the state check to load
    # before its first reading: loading them may import a module (a filter's
    # warning category), which the call must not be taken to have done. So
    # does what makes the function's globals, the process and the program's
    # modules read as the caller's (context.py).
    shim.context = context
    shim.prepare = lambda f: _as_in_caller(context, f)
    return shim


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
    caches = CacheNotes()  # (the rule on a library's caches, compiled first)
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
    changed = rebuilt_changed(rebuilt) if rebuilt else None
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
        unordered, rebuilt = orders_taken(_k, _f)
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
        unordered, rebuilt = orders_taken(_k, _f)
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
        unordered, rebuilt = orders_taken(_k, _f)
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
