# What a call can reach by name, read as the transport would carry it: the
# function's globals (by what its code uses of each), closures, defaults,
# the program's functions, classes and modules among them. The rule: a
# value counts as changed when its pickled form changed; an object held by
# a namespace (a module's, or a class's) counts as changed when the name
# holds another object.
#
# A value is read the way the pickler that carries calls reads it: a C
# pickler (kept from one fingerprint to the next, its memo emptied in
# between) dumps each root into a list of chunks, with the
# copy registry's dispatch table (cloudpickle's, which extends it), the
# objects' own reductions, and an override for what must be read deeper
# than by name: the program's own functions and classes (their globals,
# closures, defaults and dictionaries), the program's modules (their
# namespaces, each a root of its own) and arrays (hashed where they lie).
# The memo spans the roots of one fingerprint, so an object shared between
# roots is read once and stays shared; the call's own arguments sit in it
# from the start, so that where a root holds one only a reference is read
# (what the call does to them comes back through the write-back).
import functools as _functools
import sys
import types as _types
from pickle import Pickler as _Pickler
from struct import Struct as _Struct

# Of the atoms (library.py), those the pickler writes by value alone, never
# into its memo.
_UNSHARED = frozenset((type(None), bool, int, float))
# Atoms a reading by use holds by type and value, as the pickler writes them.
_LEAVES = frozenset((type(None), bool, int, float, str, bytes))
# Entries of a class's dictionary that are not its state: the attribute
# descriptors and names the interpreter makes for every class, its doc, and
# the cache an abstract class fills as `isinstance` asks it.
# `__slotnames__` is the copy registry's cache, set by pickling an instance.
_SKIP_CLASS_KEYS = frozenset(
    (
        "__dict__",
        "__weakref__",
        "__doc__",
        "__module__",
        "__qualname__",
        "_abc_impl",
        "__slotnames__",
    )
)
# Names the interpreter puts into a module's namespace on its own.
_SKIP_GLOBALS = frozenset(("__warningregistry__", "__builtins__"))
_DOUBLE = _Struct("<d")
_CODE = frozenset((_types.FunctionType, _types.ModuleType, _types.MethodType))
_CACHED_TYPE = getattr(_functools, "_lru_cache_wrapper", None)
_NO_IDS = frozenset()


def _plain_instance(o):
    # An object of the program's own class whose attributes the pickler
    # takes from its `__dict__`, each found there by a plain lookup.
    t = type(o)
    try:
        space = object.__getattribute__(o, "__dict__")
    except AttributeError:
        return None
    if type(space) is not dict or t.__getattribute__ is not object.__getattribute__:
        return None
    if t.__setattr__ is not object.__setattr__ or t.__delattr__ is not object.__delattr__:
        return None
    if t.__reduce_ex__ is not object.__reduce_ex__ or t.__reduce__ is not object.__reduce__:
        return None
    if getattr(t, "__getstate__", None) is not getattr(object, "__getstate__", None):
        return None
    if getattr(t, "__slots__", None) is not None:
        return None
    return space


def _shadowed(t, name):
    # A data descriptor of the class comes before the instance's own entry.
    for klass in t.__mro__:
        held = klass.__dict__.get(name, _Empty)
        if held is not _Empty:
            kind = type(held)
            return hasattr(kind, "__set__") or hasattr(kind, "__delete__")
    return False


def _rest(space, taken, names):
    # The entries not read by value: a dict by the identities of its keys
    # and values, taken in C over a copy of its table, never kept; a
    # namespace's (`names`: a module's or an object's) by name, an atom by
    # its type and exact value so that one rebound to its equal is no
    # change. (`_Walk.rest` reads a dict the code only reads by its version
    # tag where it has one.)
    if names:
        return tuple(
            (k, _token(v))
            for k, v in space.items()
            if k not in taken and not (type(k) is str and k[:2] == "__" and k[-2:] == "__")
        )
    if taken:
        space = dict(space)
        for k in taken:
            space.pop(k, None)
    return (tuple(map(id, space)), tuple(map(id, space.values())))


def _token(v):
    # An entry of a namespace: an atom by its type and exact value (a float
    # by its bits), anything else by identity.
    t = type(v)
    if t is float:
        return (t, _DOUBLE.pack(v))
    if t is complex:
        return (t, _DOUBLE.pack(v.real), _DOUBLE.pack(v.imag))
    if t in ATOMS:
        return (t, v)
    return (None, id(v))


# The override's reductions are made with `tuple` and a tag naming what
# they stand for; they are never unpickled.


def _ids(values):
    return tuple(None if type(v) in ATOMS else id(v) for v in values)


class _Empty:
    """An empty closure cell."""


class _Sink:
    __slots__ = ("write",)


class _Reader(_Pickler):
    """The pickler of one fingerprint at a time: made once and kept (in
    `_READERS`) for the next, its memo emptied in between."""

    def __init__(self):
        self.walk = None
        self.chunks = []  # what a dump wrote
        sink = _Sink()
        sink.write = self.chunks.append
        super().__init__(sink, 5, buffer_callback=self.out_of_band)
        self.memo = _SEED

    def reducer_override(self, o):
        # Called for every object but atoms and built-in containers: what
        # to do is worked out once per class.
        walk = self.walk
        handlers = walk.handlers
        if handlers is None:  # the first such object of the walk
            handlers = walk.handlers = {}
        try:
            handler = handlers[type(o)]
        except KeyError:
            handler = handlers[type(o)] = walk.handler(type(o))
        return NotImplemented if handler is None else handler(o)

    def out_of_band(self, buffer):
        self.walk.pending.append(buffer.raw())
        return False


_READERS = []  # picklers no fingerprint is using
# What every memo starts with: the callable of the override's reductions,
# which the pickler would otherwise look up by name in each fingerprint.
_SEED = {id(tuple): (0, tuple)}
# What the last fingerprint read of modules' namespaces, by version tag
# (see `_Walk.recall`): modules outlive a call, and so may their readings.
_LASTING = [{}]


class _Finder(_Pickler):
    """Goes through an argument only for the code it reaches: its data
    comes back through the write-back."""

    def __init__(self):
        sink = _Sink()
        sink.write = len
        self.walk = self.found = None
        super().__init__(sink, 5, buffer_callback=_drop)
        self.memo = _FINDER_SEED

    @staticmethod
    def find(walk, found, value):
        # With a finder made once and kept (in `_FINDERS`) for the next,
        # its memo emptied in between.
        finder = _FINDERS.pop() if _FINDERS else _Finder()
        finder.walk, finder.found = walk, found
        try:
            finder.dump(value)
        finally:
            finder.memo = _FINDER_SEED
            finder.walk = finder.found = None
            _FINDERS.append(finder)

    def reducer_override(self, o):
        walk = self.walk
        t = type(o)
        if t is _types.FunctionType:
            if not walk.own(o, o.__globals__):
                return NotImplemented
        elif t is _types.ModuleType:
            if not program_module(o):
                return (int, ())
        elif isinstance(o, type):
            if not made_at_run_time(o):
                return NotImplemented if _found_by_name(o) else (int, ())
            if not walk.own(o):
                return NotImplemented
        elif t is walk.cached_type:
            if not walk.own(o.__wrapped__, getattr(o.__wrapped__, "__globals__", None)):
                return NotImplemented
        elif t is walk.array_type and not o.dtype.hasobject:
            return (int, ())
        elif walk.torch is not None and isinstance(o, walk.torch.Tensor):
            return (int, ())
        else:
            reducer = _TABLE[0].get(t)
            return NotImplemented if reducer is None else reducer(o)
        self.found.append(o)
        return (int, ())


def _drop(buffer):
    return False


_FINDERS = []  # finders no fingerprint is using
_FINDER_SEED = {id(int): (0, int)}  # the callable of its reductions


class _Walk(_ArrayReading):
    """One fingerprint: for each root (a label) a token, equal between two
    fingerprints when the root holds what it held. A root read through the
    pickler has as token its stream, large parts replaced by their digests;
    one that cannot be read holds an Unreadable. The namespaces a call may
    add names to are kept apart (`spaces`), name by name."""

    cached_type = _CACHED_TYPE
    # Slots: a fingerprint sets them all, twice a call, and looks them up
    # all the way.
    __slots__ = (
        "np",
        "array_type",
        "torch",
        "only",
        "before",
        "code",
        "handlers",
        "roots",
        "settings",
        "streamed",
        "spaces",
        "unread",
        "modules",
        "queued",
        "buffers",
        "given",
        "args",
        "known",
        "lasting",
        "reader",
        "chunks",
        "pending",
        "side",
        "deep",
        "guards",
        "request",
        "caches",
    )

    def __init__(self, args, whole_args, before):
        np = sys.modules.get("numpy")
        self.np = np
        self.array_type = getattr(np, "ndarray", None)
        self.torch = sys.modules.get("torch")
        self.only = None if before is None else before.roots
        self.before = before
        self.code = None  # (code of the function called, what it uses)
        # class -> how the override reads its objects (None until the first)
        self.handlers = None
        self.roots = {}  # label -> token
        self.settings = ()  # the process-wide settings (`_settings_read`)
        self.streamed = set()  # labels read through the pickler
        self.spaces = []  # (label of a name, {name: token})
        self.unread = []
        # Program modules met, each read once as a root, and their names
        # (empty tuples until the first).
        self.modules = self.queued = ()
        self.buffers = []  # (token list, index, buffer) to hash after the walk
        self.request = None  # the request lent for the call (`_Request`), while it is needed
        # What the library objects met keep in their caches, noted before
        # the call and taken on by the reading after it (caches.py).
        if before is None:
            self.caches = CacheNotes()
        else:
            self.caches = before.caches
            self.caches.after = True
        # (`pending`, the buffers met while the current root is read, and
        # `side`, the identities of what it holds unread, are made by `dump`.)
        self.given = _NO_IDS  # ids of the arguments the memo holds
        held = []
        for a in args:  # a loop: a call has few arguments
            if type(a) not in ATOMS:
                held.append(a)
        self.args = held
        # What it read by version tag: for the fingerprint after it, and
        # what holds for modules, for the next call's.
        self.known = {}
        self.lasting = {}
        self.reader = reader = _READERS.pop() if _READERS else _Reader()
        reader.walk = self
        self.chunks = reader.chunks
        # Code passed in is read whole wherever it is met: nothing of it
        # comes back.
        if whole_args or not held:
            return
        memo = None
        at = len(_SEED)
        for a in held:
            if type(a) not in _CODE and not isinstance(a, type):
                if memo is None:
                    memo = dict(_SEED)
                memo[id(a)] = (at, a)
                at += 1
        if memo is not None:
            self.reader.memo = memo
            self.given = set(memo).difference(_SEED)

    # ---- what the program owns
    def own(self, obj, space=None):
        # The program's own function or class, by the library rule. A
        # function whose globals are its module's is that module's; one
        # whose globals are another's is judged by identity like any other
        # object: a library's decorated function (its wrapper made in the
        # decorator's module, named as the function) is found where its
        # name says, and one that came by value is not.
        if space is not None:
            mod = sys.modules.get(getattr(obj, "__module__", None) or "")
            if mod is not None and space is getattr(mod, "__dict__", None):
                return program_module(mod)
        return program_code(obj)

    # ---- the pickler's override
    def handler(self, t):
        if t is _types.FunctionType:
            return self.function
        if t is self.array_type:
            return self.array
        if t is _types.ModuleType:
            return self.module
        if issubclass(t, type):
            return self.klass
        if t is self.cached_type:
            return self.cached
        torch = self.torch
        if torch is not None and issubclass(t, torch.Tensor):
            return self.tensor
        reducer = _TABLE[0].get(t)
        if made_at_run_time(t) and cache_keeps(t) is not None:
            return self.caching(reducer)
        return reducer

    def caching(self, reducer):
        # An object of a library class that keeps caches in itself: read
        # without the entries the call added (caches.py).
        notes = self.caches

        def read(o):
            notes.meet(o)
            return NotImplemented if reducer is None else reducer(o)

        return read

    def module(self, o):
        # By name and identity: a module put in the place of another under
        # its name is not the one that was there.
        self.queue(o)
        return (tuple, (("module", o.__name__, id(o)),))

    def cached(self, o):
        # A cached helper: its function, not what its cache holds.
        f = o.__wrapped__
        if not self.own(f, getattr(f, "__globals__", None)):
            return NotImplemented
        return (tuple, (("cached", f),))

    def function(self, f):
        space = f.__globals__
        if not self.own(f, space):
            return NotImplemented
        names, imports = _names(f.__code__)
        held = {}
        for name in names:
            if name in space:
                held[name] = space[name]
        ids = _ids(held.values())
        held = self.globals_by_use(f.__code__, space, held)
        modules = sys.modules
        imported = tuple(
            modules[name]
            for name in imports
            if name not in held and name in modules and program_module(modules[name])  # noqa
        )
        cells = tuple(_content(c) for c in f.__closure__ or ())
        state = (
            held,
            ids,
            imported,
            cells,
            _ids(cells),
            f.__defaults__,
            f.__kwdefaults__,
            f.__dict__ or None,
            id(f.__code__),
        )
        return (tuple, (("function", f.__qualname__),), state)

    def klass(self, c):
        if not made_at_run_time(c):
            # Written in C: nothing in it changes. Some are not found where
            # their names say: those are read by name.
            if _found_by_name(c):
                return NotImplemented
            return (tuple, (("class", c.__module__, c.__qualname__),))
        if not self.own(c):
            return NotImplemented
        space = {k: v for k, v in c.__dict__.items() if k not in _SKIP_CLASS_KEYS}
        return (
            tuple,
            (("class", c.__qualname__),),
            (space, _ids(space.values()), c.__bases__, type(c)),
        )

    def queue(self, mod):
        if program_module(mod) and mod.__name__ not in self.queued:
            if not self.queued:
                self.queued, self.modules = set(), []
            self.queued.add(mod.__name__)
            self.modules.append(mod)

    # ---- what a function uses of a value
    def globals_by_use(self, code, space, held, params=None):
        # The globals a function loads, each as `by_use` reads it; a
        # function that reaches its namespace by other ways reads it whole.
        trees, dynamic, binds, _ = _uses(code)
        if binds and not dynamic:
            self.side.append(self.rest(space, (), True, True, False))
        names = _read_globals(space, trees, dynamic)
        if dynamic:
            return {k: space[k] for k in names}
        return {k: self.by_use(space[k], trees.get(k), params) for k in names}

    def by_use(self, value, tree, params=None):
        # A program module, a dict, a list or tuple, or an object of the
        # program's own class used only through attributes or keys it names
        # is read by those
        # (each by its own use), plus the identities of its other entries:
        # nothing else of it can change without one of those changing
        # identity or a use reading it whole. Anything else is itself.
        if not tree or None in tree or id(value) in self.given:
            return self.whole(value)  # an argument: its reference, as the memo gives it
        guards = self.guards
        if guards is not None:
            guards[3].append(id(value))
        t = type(value)
        if t is list or t is tuple:
            return self.by_index(value, tree, params)
        if t is dict:
            space, kinds = value, ("key", "param")
        elif t is _types.ModuleType:
            if not program_module(value):
                return self.whole(value)
            space, kinds = value.__dict__, ("attr",)
            if guards is not None:
                # Whether it is the module found under its name decides
                # whether it is the program's.
                name = space.get("__name__")
                if type(name) is str:
                    guards[1].append((value, t, name, sys.modules.get(name) is value))
                else:
                    self.guards = guards = None
        elif made_at_run_time(t) and self.own(t):
            space, kinds = _plain_instance(value), ("attr",)
            if space is None:
                return self.whole(value)
            # What an attribute gives depends on its class as well.
            self.guards = guards = None
        else:
            return self.whole(value)
        if guards is not None:
            view = version_view(space)
            guards[0].append((view, view.value, space))
        parts, taken, written = [], [], False
        for edge, sub in tree.items():
            if edge == _WRITE:
                written = True
                continue
            kind, name = edge
            if kind not in kinds:
                return self.whole(value)
            if kind == "param":
                name = (params or {}).get(name, _Empty)
                if type(name) not in _KEY_TYPES:
                    return self.whole(value)
                self.guards = None  # the call's own key
            held = space.get(name, _Empty)
            if held is _Empty and t is not dict:
                return self.whole(value)  # found elsewhere (a class, a module's __getattr__)
            if kind == "attr" and t is not _types.ModuleType and _shadowed(t, name):
                return self.whole(value)
            taken.append(name)
            parts.append((name, None if held is _Empty else self.by_use(held, sub, params)))
            parts.append(held is _Empty)
        self.side.append(self.rest(space, taken, t is not dict, written, t is _types.ModuleType))
        # (0 for a dict: a reading of atoms alone is a token as it is, which
        # holds None only where a digest could not be made)
        return ("by use", 0 if t is dict else id(t), tuple(parts))

    def by_index(self, value, tree, params):
        # A list or tuple used only through the indices it names: those
        # elements (each by its own use), and its length and the identities
        # of the others, taken in C.
        parts, size = [], len(value)
        every = tuple(map(id, value))
        ids = list(every)
        read = []
        for edge, sub in tree.items():
            if edge == _WRITE:
                continue
            kind, at = edge
            if kind == "param":
                at = (params or {}).get(at, _Empty)
                self.guards = None  # the call's own index
            elif kind != "key":
                return self.whole(value)
            if type(at) is not int:
                return self.whole(value)
            if not -size <= at < size:
                parts.append((at, None, True))
                continue
            ids[at] = None
            held = value[at]
            read.append(held)
            parts.append((at, self.by_use(held, sub, params), False))
        self.side.append((size, tuple(ids)))
        if self.guards is not None and type(value) is list:
            # The elements read are held: none of them can be freed and
            # another take its place under its identity.
            self.guards[2].append((value, every, tuple(read)))
        return ("by index", tuple(parts))

    def whole(self, value):
        # A value read whole: an atom by its type and exact value (a float
        # by its bits), as the pickler would write it; anything else is
        # left to the pickler.
        t = type(value)
        if t is float:
            return (t, _DOUBLE.pack(value))
        if t in _LEAVES:
            return (t, value)
        self.deep = True
        return value

    # ---- roots
    def root(self, label, read, *what):
        if self.only is not None and label not in self.only:
            return
        try:
            self.roots[label] = read(*what)
        except Exception as exc:
            self.unreadable(label, _why(exc))

    def streamed_root(self, label, value, named=False, tree=None, params=None):
        if self.only is not None and label not in self.only:
            return
        self.streamed.add(label)
        t = type(value)
        if t in _UNSHARED or (t is tuple and not value):
            # What the pickler writes of it is its value alone, and nothing
            # of it goes into the memo: read as it is.
            value = _DOUBLE.pack(value) if t is float else value
            self.roots[label] = [None, (t, value)] if named else [(t, value)]
            return
        if tree and None not in tree:
            kept = self.kept_reading(value, tree)
            if kept is not None:
                tokens = [None if t in ATOMS else id(value)] if named else []
                tokens += kept[6]
                tokens.append(kept[7])
                self.roots[label] = tokens
                return
        if t is _types.ModuleType and not program_module(value):
            # A library module is read by name and identity wherever it is
            # met, the memo aside.
            token = ("module", value.__name__, id(value))
            self.roots[label] = [id(value), token] if named else [token]
            return
        try:
            self.roots[label] = self.dump(value, named, tree, params)
        except Exception as exc:
            self.unreadable(label, _why(exc))

    def dump(self, value, named, tree=None, params=None):
        side = self.side = []
        self.guards = None
        tokens = [None if type(value) in ATOMS else id(value)] if named else []
        if tree and None not in tree:
            # What is read by use holds the pickler's part only where it
            # reads a value whole that is no atom: a reading of atoms alone
            # is the token as it is, and stands while what it was read from
            # does (`kept_reading`).
            self.deep = False
            if VERSION_AT is not None:
                self.guards = ([], [], [], [])
            reading = self.by_use(value, tree, params)
            guards, self.guards = self.guards, None
            if not self.deep:
                tokens += side
                tokens.append(reading)
                if guards is not None:
                    # Kept for the next call only where it is a module's
                    # the worker keeps: nothing of what came with a call
                    # outlives it.
                    tags, modules, lists, path = map(tuple, guards)
                    lasting = bool(modules) and modules[0][0] is value and modules[0][3]
                    kept = (tree, value, tags, modules, lists, path, tuple(side), reading, lasting)
                    self.remember(id(tree), kept, lasting)
                return tokens
            value = reading
        chunks = self.chunks
        del chunks[:]
        pending = self.pending = []
        self.reader.dump(value)
        if side:
            tokens += side
        if len(chunks) == 1 and not pending and len(chunks[0]) <= _SMALL:
            tokens.append(chunks.pop())
            return tokens
        # The stream as bytes, compared as they are; long runs of it, and
        # large payloads written on their own, are hashed with the buffers.
        run, size = [], 0
        for chunk in chunks:
            n = len(chunk)
            if n > _RUN or size + n > _RUN:
                self.stream_piece(tokens, run)
                run, size = [], 0
            if n > _RUN:
                tokens.append(None)
                self.buffers.append((tokens, len(tokens) - 1, chunk))
                continue
            run.append(chunk)
            size += n
        self.stream_piece(tokens, run)
        del chunks[:]
        for buffer in pending:
            if buffer.nbytes <= _SMALL:
                tokens.append(buffer.tobytes())
            else:
                tokens.append(None)
                self.buffers.append((tokens, len(tokens) - 1, buffer))
        return tokens

    def kept_reading(self, value, tree):
        # A reading by use of atoms alone, kept with what it was read from:
        # each namespace and dict by its version tag, each module by whether
        # it is the one found under its name, each list by the identities of
        # its elements (those read held, so that none is freed and another
        # put in its place under its identity). While all of these hold,
        # and none of them is one of the call's arguments, it reads the same.
        # It is kept under the address of the tree of uses it followed,
        # which it holds, as a namespace's reading holds the dict whose
        # address keys it: no two readings kept share one.
        key = id(tree)
        before = self.before
        kept = _Empty if before is None else before.known.get(key, _Empty)
        if kept is _Empty:
            kept = _LASTING[0].get(key, _Empty)
            if kept is _Empty:
                return None
        followed, held, tags, modules, lists, path, _, _, lasting = kept
        if held is not value or followed is not tree:
            return None
        for view, tag, _ in tags:
            if view.value != tag:
                return None
        if modules:
            loaded = sys.modules
            for mod, t, name, listed in modules:
                if type(mod) is not t or (loaded.get(name) is mod) is not listed:
                    return None
        for seq, ids, _ in lists:
            if tuple(map(id, seq)) != ids:
                return None
        if self.given and not self.given.isdisjoint(path):
            return None
        self.known[key] = kept
        if lasting:
            self.lasting[key] = kept
        return kept

    def unreadable(self, label, why):
        # A fresh object, equal to nothing taken before or after.
        self.roots[label] = Unreadable(why)
        if label not in self.unread:
            self.unread.append(label)

    def namespace(self, label, space, lasting=False):
        # `label` names one of its names once formatted with it. Each name
        # is held by the identity of its value, taken in C; atoms are kept
        # as well (they hold nothing a call could see freed later), so that
        # one rebound to an equal atom is read by type and exact value.
        # `lasting`: it is a module's. What was read at a version tag stands
        # while the dict keeps it: kept (under the dict's address) with the
        # dict itself, so that the address stays its own, and a view of its
        # tag.
        view = None
        if VERSION_AT is not None:
            at = id(space)
            before = self.before
            known = _Empty if before is None else before.known.get(at, _Empty)
            if known is _Empty:
                known = _LASTING[0].get(at, _Empty)
            if (
                known is not _Empty
                and known[0] is space
                and known[1].value == known[2]
                and known[3][0] == label
            ):
                self.spaces.append(known[3])
                self.remember(at, known, lasting)
                return
            view = version_view(space)
            tag = view.value  # first: a change made while it is read moves it again
        held, atoms = {}, {}
        for k, v in tuple(space.items()):  # at once: another thread may change it
            held[k] = id(v)
            if type(v) in ATOMS:
                atoms[k] = v
        for k in _SKIP_GLOBALS:
            held.pop(k, None)
        self.spaces.append((label, held, atoms))
        if view is not None:
            self.remember(at, (space, view, tag, self.spaces[-1]), lasting)

    def rest(self, space, taken, names, written, lasting):
        # `_rest`, but for a dict the code only reads: its version tag. What
        # was read at a tag stands while the tag does.
        if VERSION_AT is None:
            return _rest(space, taken, names)
        tag = dict_version(space)
        if not names and not written:
            return tag
        key = (id(space), tag, names, *taken)
        got = self.recall(key)
        if got is _Empty:
            got = _rest(space, taken, names)
        self.remember(key, got, lasting)
        return got

    def recall(self, key):
        # A reading taken by the fingerprint before this one, or of a
        # module's namespace by the last one: found by the dict's identity
        # and version tag, which the interpreter gives no other dict, nor
        # any other state of this one, ever.
        before = self.before
        if before is not None:
            got = before.known.get(key, _Empty)
            if got is not _Empty:
                return got
        return _LASTING[0].get(key, _Empty)

    def remember(self, key, reading, lasting):
        self.known[key] = reading
        if lasting:
            self.lasting[key] = reading

    def module_roots(self):
        # Program modules met while reading: their namespaces (modules met
        # in these are read in turn).
        done = 0
        while done < len(self.modules):
            mod = self.modules[done]
            done += 1
            space = {
                k: v
                for k, v in tuple(mod.__dict__.items())
                if not (k[:2] == "__" and k[-2:] == "__")
            }
            self.streamed_root("module " + mod.__name__, (space, _ids(space.values())))

    def done(self):
        # The pickler goes back for the next fingerprint without its memo
        # and what reductions made. The handlers are the walk's own bound
        # methods: a cycle that would keep the call's arguments alive until
        # a collection, long after the call.
        reader, self.reader = self.reader, None
        reader.memo = _SEED
        reader.walk = None
        del reader.chunks[:]
        _READERS.append(reader)
        _LASTING[0] = self.lasting
        self.handlers = self.args = self.before = self.chunks = None


@_functools.cache
def _found_by_name(c):
    # Whether a class written in C is found where its name says.
    held = sys.modules.get(c.__module__)
    for part in c.__qualname__.split("."):
        held = getattr(held, part, None)
    return held is c
