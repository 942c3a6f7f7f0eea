# The caller's own objects. An object of the reply that the call received
# (an argument, anything reachable from one, a global the function reads,
# anything reachable from that) goes back as `_Own(path)`, where it lies
# among the caller's objects, so the caller puts its own object in its
# place. The stand-ins are put in as the reply is pickled, after the worker's
# check: a path is (root, steps), the root ("a", position), ("k", keyword) or
# ("g", global name), each step ("i", index), ("v", dict key) or ("@",
# attribute). Paths into arguments that the call may change (a capture call)
# are taken before the call, and such a stand-in carries the worker's object
# too: the caller keeps its own only when it holds the same state. The
# function's exception goes back only when it holds none of the caller's
# objects (`_raised_refusal`). Compiled after the shims (shims.py) and the caller's settings
# (context.py) into their module; standard library only.
import sys

_OWN_CAP = 4096  # items looked at in one container
_OWN_DEPTH = 16
_OWN_SEEN = 65536  # objects of a reply looked at
# The dict keys a path step names: the flat atoms (shims.py) but complex.
_KEY_ATOMS = _FLAT - {complex}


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
    # The names its code and nested code look up that its globals hold.
    return [((("g", n),), space[n]) for n in code_names(code) if n in space]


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
            # Counted here, never through a call: how many references a
            # call adds to its argument differs between interpreters.
            if sys.getrefcount(base) - 2 > mine:  # less `base` and the call's own
                # What the call left as garbage in reference cycles (a
                # solver's closures over its data) is no holder: it is
                # collected once before a surplus is believed.
                import gc

                gc.collect()
                if sys.getrefcount(base) - 2 > mine:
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
        if made_at_run_time(klass) and klass not in self.classes and program_code(klass):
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
            if made_at_run_time(o) and o not in self.classes and program_code(o):
                self.classes.append(o)
            return (int, ())
        cls = kind
        if made_at_run_time(cls) and cls not in self.classes:
            for klass in cls.__mro__:
                if made_at_run_time(klass) and klass not in self.classes:
                    if program_code(klass):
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
