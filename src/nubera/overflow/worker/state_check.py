# The state check run in the worker around one call. Plain Python with the
# standard library (and cloudpickle's reducers, when the worker has them):
# the worker may not have this package. Compiled after the library rule
# (library.py: `program_module`, `program_code`, `library_file`) and the
# set orders (orders.py: `orders_taken`) and the rule on a library's caches
# (caches.py: `cache_keeps`, `CacheNotes`) into a worker module of its own,
# sent to a worker once (execution/check.cpp).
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
#
# The check runs twice per call, so what a reading can keep it keeps, each
# for as long as a guard shows it stands: a dict's version tag (which the
# interpreter gives no other dict, nor any other state of it, ever), the
# object a context variable holds, the function's code; where no guard
# holds, the value is read again.
import functools as _functools
import hashlib
import os
import sys
import types as _types
from ctypes import addressof as _addressof
from ctypes import c_char as _c_char
from ctypes import c_uint64 as _c_uint64
from operator import getitem as _getitem
from pickle import Pickler as _Pickler
from pickle import loads as _pickle_loads
from struct import Struct as _Struct

_ATOMS = frozenset(
    (
        type(None),
        bool,
        int,
        float,
        complex,
        str,
        bytes,
        type(...),
        type(NotImplemented),
        range,
        slice,
    )
)
# Atoms the pickler writes by value alone, never into its memo.
_UNSHARED = frozenset((type(None), bool, int, float))
# Atoms a reading by use holds by type and value, as the pickler writes them.
_LEAVES = frozenset((type(None), bool, int, float, str, bytes))
_SMALL = 1 << 16  # buffers and stream up to this size are kept as bytes
_RUN = 4 << 20  # larger stream is hashed in runs of at most this size
_PIECE = 2 << 20  # larger buffers are hashed in pieces of this size
_THREADED = 16 << 20  # from this many bytes to hash, threads share the work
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
_NAME_OPS = frozenset(
    (
        "LOAD_GLOBAL",
        "LOAD_NAME",
        "STORE_GLOBAL",
        "DELETE_GLOBAL",
        "STORE_NAME",
        "DELETE_NAME",
        "LOAD_FROM_DICT_OR_GLOBALS",
    )
)
_DOUBLE = _Struct("<d")
_CODE = frozenset((_types.FunctionType, _types.ModuleType, _types.MethodType))
_CACHED_TYPE = getattr(_functools, "_lru_cache_wrapper", None)
_NO_IDS = frozenset()
_HEAP_TYPE = 1 << 9  # a class made at run time, not written in C


class Unreadable(Exception):
    """A value the fingerprint cannot read: it counts as changed."""


def _reducers():
    # The transport's reducers beside the copy registry's: cloudpickle's
    # (mapping proxies, code, cells, loggers, ...). The pickler keeps the
    # copy registry's table, whose lookup costs an object nothing; these
    # few are looked up in the override.
    try:
        from cloudpickle import cloudpickle as cp

        table = dict(cp.Pickler._dispatch_table)
    except Exception:
        table = {_types.MappingProxyType: lambda o: (_types.MappingProxyType, (dict(o),))}
    return table


_TABLE = []  # the reducers, once
_NAMES = {}  # code -> (globals it loads or binds, modules it imports)
_CALLED = {}  # code of a function called -> (the modules it imports, its uses, its globals)


def _names(code):
    # Read from the bytecode: the names that `LOAD_GLOBAL` and its kin
    # look up in the module, not attribute names. Code objects compare by
    # content, so a function that comes by value again finds its entry.
    got = _NAMES.get(code)
    if got is not None:
        return got
    import dis

    names, imports = {}, {}
    for ins in dis.get_instructions(code):
        if ins.opname in _NAME_OPS:
            names[ins.argval] = None
        elif ins.opname == "IMPORT_NAME" and ins.argval:
            imports[ins.argval.partition(".")[0]] = None
    for const in code.co_consts:
        if type(const) is _types.CodeType:
            inner, imported = _names(const)
            names.update(dict.fromkeys(inner))
            imports.update(dict.fromkeys(imported))
    got = _NAMES[code] = (tuple(names), tuple(imports))
    return got


# How a function uses its globals, read from its bytecode: for each name a
# tree of the attributes and keys loaded on its value in a chain (`M.A.B`,
# `T["k"]`, `T[x]` with `x` a parameter the function never rebinds). A node
# holding `None` is a value used in any other way (passed on, returned,
# iterated, its method called, ...): it is read whole. Any instruction the
# chain does not know ends it that way.
_CHAIN_ATTR = frozenset(("LOAD_ATTR", "LOAD_METHOD"))
_CHAIN_STORE = frozenset(("STORE_ATTR", "DELETE_ATTR"))
_SUBSCR_STORE = frozenset(("STORE_SUBSCR", "DELETE_SUBSCR"))
_KEY_TYPES = frozenset((type(None), bool, int, float, complex, str, bytes))
_WRITE = ("write", None)  # the edge of a dict the code binds or deletes keys of
# Where a dict keeps its version tag, which every change to it moves (and
# nothing else does), in the interpreters known to keep one there.
_VERSION_AT = (
    object.__basicsize__ + _Struct("n").size
    if sys.implementation.name == "cpython" and sys.version_info[:2] in ((3, 10), (3, 11))
    else None
)
# Names through which code may reach its module's namespace without naming
# what it takes from it: unless it is one of the plain forms `_namespace`
# follows, its namespace is read whole. (`vars()` in a function is its
# locals; `vars(x)` passes `x` on, which reads `x` whole.)
_DYNAMIC = frozenset(("globals", "eval", "exec", "__name__"))
_CALLS = frozenset(("CALL", "CALL_FUNCTION"))
_WIDE_ATTRS = frozenset(
    ("modules", "import_module", "_getframe", "currentframe", "f_globals", "__globals__")
)
_WIDE_NAMES = frozenset(("__import__", "importlib", "import_module"))
# (code, top) -> ({name: tree}, whether it reaches its namespace whole,
# whether it binds names there by a name it computes, whether a key is one
# of its parameters)
_USES = {}


def _uses(code, top=True):
    got = _USES.get((code, top))
    if got is not None:
        return got
    import dis

    ins = [i for i in dis.get_instructions(code) if i.opname != "EXTENDED_ARG"]
    params = _fixed_params(code, ins) if top else frozenset()
    trees, dynamic, binds = {}, False, False
    for at, i in enumerate(ins):
        if i.opname not in _NAME_OPS or type(i.argval) is not str:
            continue
        node = trees.setdefault(i.argval, {})
        if i.argval in _DYNAMIC:
            use = _namespace(ins, at, trees, params)
            dynamic = dynamic or not use
            binds = binds or use == "binds"
        if i.opname in ("LOAD_GLOBAL", "LOAD_NAME"):
            _chain(ins, at + 1, node, params)
        else:
            node[None] = True
    for const in code.co_consts:
        if type(const) is _types.CodeType:
            inner, reaches, rebinds, _ = _uses(const, False)
            dynamic = dynamic or reaches
            binds = binds or rebinds
            for name, tree in inner.items():
                _merge(trees.setdefault(name, {}), tree)
    dynamic = dynamic or _reaches_modules(ins)
    keyed = bool(params) and any(_has_param(tree) for tree in trees.values())
    got = _USES[(code, top)] = (trees, dynamic, binds, keyed)
    return got


def _reaches_modules(ins):
    # Code that looks modules or namespaces up for itself (`sys.modules`
    # but for its own `sys.modules[__name__]`, imports by a name it holds,
    # frames, a function's globals) may reach any part of what it holds.
    for at, i in enumerate(ins):
        if i.opname in _CHAIN_ATTR and i.argval in _WIDE_ATTRS:
            if not (i.argval == "modules" and _sys_modules_entry(ins, at + 1)):
                return True
        elif i.opname in _NAME_OPS or i.opname == "IMPORT_NAME":
            if type(i.argval) is str and i.argval.partition(".")[0] in _WIDE_NAMES:
                return True
    return False


def _has_param(tree):
    return any(
        edge is not None and (edge[0] == "param" or _has_param(sub)) for edge, sub in tree.items()
    )


def _fixed_params(code, ins):
    # The parameters the code never rebinds: a key loaded from one of them is
    # the argument the call was given.
    count = code.co_argcount + code.co_kwonlyargcount
    params = set(code.co_varnames[:count])
    for i in ins:
        if "STORE_FAST" in i.opname or "DELETE_FAST" in i.opname:
            names = i.argval if type(i.argval) is tuple else (i.argval,)
            params.difference_update(names)
    return frozenset(params)


def _chain(ins, at, node, params):
    while at < len(ins):
        i = ins[at]
        if i.opname in _CHAIN_ATTR and type(i.argval) is str:
            node = node.setdefault(("attr", i.argval), {})
            at += 1
            continue
        if i.opname in _CHAIN_STORE and type(i.argval) is str:
            node.setdefault(("attr", i.argval), {})[None] = True
            return
        key = None
        if i.opname == "LOAD_CONST" and type(i.argval) in _KEY_TYPES:
            key = ("key", i.argval)
        elif i.opname == "LOAD_FAST" and i.argval in params:
            key = ("param", i.argval)
        if key is not None and at + 1 < len(ins):
            then = ins[at + 1].opname
            if then == "BINARY_SUBSCR":
                node = node.setdefault(key, {})
                at += 2
                continue
            if then in _SUBSCR_STORE:
                node.setdefault(key, {})[None] = True
                node[_WRITE] = {}
                return
        break
    node[None] = True


def _namespace(ins, at, trees, params):
    # The plain forms of reaching the module's namespace: `globals()`,
    # `vars(sys.modules[__name__])` and `sys.modules[__name__]`, then
    # used by a constant name (a chain of its own, into `trees`) or bound
    # or deleted by any name ("binds": the namespace's identities show it).
    # False for any other use.
    name = ins[at].argval
    if name == "globals":
        after = _called(ins, at + 1, 0)
        return after is not None and _namespace_use(ins, after, trees, params)
    if name != "__name__" or not _sys_modules_entry(ins, at):
        return False
    if at >= 3 and ins[at - 3].opname == "LOAD_GLOBAL" and ins[at - 3].argval == "vars":
        after = _called(ins, at + 2, 1)
        return after is not None and _namespace_use(ins, after, trees, params)
    module = {}
    _chain(ins, at + 2, module, params)
    if None in module:
        return False
    for (_, attr), sub in module.items():
        _merge(trees.setdefault(attr, {}), sub)
    return True


def _sys_modules_entry(ins, at):
    # `sys.modules[__name__]`, with `__name__` at `at`.
    if at < 2 or at + 1 >= len(ins) or ins[at].argval != "__name__":
        return False
    held, modules, subscr = ins[at - 2], ins[at - 1], ins[at + 1]
    return (
        held.opname in ("LOAD_GLOBAL", "LOAD_FAST", "LOAD_NAME")
        and held.argval == "sys"
        and modules.opname in _CHAIN_ATTR
        and modules.argval == "modules"
        and subscr.opname == "BINARY_SUBSCR"
    )


def _called(ins, at, count):
    # Where the code goes on after a call with `count` arguments at `at`.
    if at < len(ins) and ins[at].opname == "PRECALL":
        if ins[at].arg != count:
            return None
        at += 1
    if at < len(ins) and ins[at].opname in _CALLS and ins[at].arg == count:
        return at + 1
    return None


def _namespace_use(ins, at, trees, params):
    if at + 1 >= len(ins):
        return False
    key, then = ins[at], ins[at + 1].opname
    if key.opname not in ("LOAD_CONST", "LOAD_FAST"):
        return False
    named = key.opname == "LOAD_CONST" and type(key.argval) is str
    if then in _SUBSCR_STORE:
        if not named:
            return "binds"
        trees.setdefault(key.argval, {})[None] = True
        return "named"
    if then == "BINARY_SUBSCR" and named:
        _chain(ins, at + 2, trees.setdefault(key.argval, {}), params)
        return "named"
    return False


def _merge(into, tree):
    for edge, sub in tree.items():
        if edge is None:
            into[None] = True
        else:
            _merge(into.setdefault(edge, {}), sub)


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
    if t in _ATOMS:
        return (t, v)
    return (None, id(v))


# The override's reductions are made with `tuple` and a tag naming what
# they stand for; they are never unpickled.


def _ids(values):
    return tuple(None if type(v) in _ATOMS else id(v) for v in values)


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
            if not program_module(o):  # noqa: F821
                return (int, ())
        elif isinstance(o, type):
            if not o.__flags__ & _HEAP_TYPE:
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


class _Walk:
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
            self.caches = CacheNotes()  # noqa: F821
        else:
            self.caches = before.caches
            self.caches.after = True
        # (`pending`, the buffers met while the current root is read, and
        # `side`, the identities of what it holds unread, are made by `dump`.)
        self.given = _NO_IDS  # ids of the arguments the memo holds
        held = []
        for a in args:  # a loop: a call has few arguments
            if type(a) not in _ATOMS:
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
                return program_module(mod)  # noqa: F821
        return program_code(obj)  # noqa: F821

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
        if t.__flags__ & _HEAP_TYPE and cache_keeps(t) is not None:  # noqa: F821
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

    def tensor(self, o):
        return self.array(o.detach().cpu().numpy())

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
        if not c.__flags__ & _HEAP_TYPE:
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

    def array(self, a):
        if a.dtype.hasobject:
            return NotImplemented
        self.pending.append(a)
        return (tuple, (("array", a.dtype, a.shape, a.strides, a.flags.writeable),))

    def queue(self, mod):
        if program_module(mod) and mod.__name__ not in self.queued:  # noqa: F821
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
            if not program_module(value):  # noqa: F821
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
        elif t.__flags__ & _HEAP_TYPE and self.own(t):
            space, kinds = _plain_instance(value), ("attr",)
            if space is None:
                return self.whole(value)
            # What an attribute gives depends on its class as well.
            self.guards = guards = None
        else:
            return self.whole(value)
        if guards is not None:
            view = _c_uint64.from_address(id(space) + _VERSION_AT)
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
                tokens = [None if t in _ATOMS else id(value)] if named else []
                tokens += kept[6]
                tokens.append(kept[7])
                self.roots[label] = tokens
                return
        if t is _types.ModuleType and not program_module(value):  # noqa: F821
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
        tokens = [None if type(value) in _ATOMS else id(value)] if named else []
        if tree and None not in tree:
            # What is read by use holds the pickler's part only where it
            # reads a value whole that is no atom: a reading of atoms alone
            # is the token as it is, and stands while what it was read from
            # does (`kept_reading`).
            self.deep = False
            if _VERSION_AT is not None:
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

    def stream_piece(self, tokens, run):
        piece = b"".join(run)
        tokens.append(piece)
        if len(piece) > _SMALL:
            self.buffers.append((tokens, len(tokens) - 1, piece))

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
        if _VERSION_AT is not None:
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
            view = _c_uint64.from_address(at + _VERSION_AT)
            tag = view.value  # first: a change made while it is read moves it again
        held, atoms = {}, {}
        for k, v in tuple(space.items()):  # at once: another thread may change it
            held[k] = id(v)
            if type(v) in _ATOMS:
                atoms[k] = v
        for k in _SKIP_GLOBALS:
            held.pop(k, None)
        self.spaces.append((label, held, atoms))
        if view is not None:
            self.remember(at, (space, view, tag, self.spaces[-1]), lasting)

    def rest(self, space, taken, names, written, lasting):
        # `_rest`, but for a dict the code only reads: its version tag. What
        # was read at a tag stands while the tag does.
        if _VERSION_AT is None:
            return _rest(space, taken, names)
        tag = _c_uint64.from_address(id(space) + _VERSION_AT).value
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

    def digests(self):
        # Each large buffer is compared in place with the request's copy of
        # what it held, where the worker lent the request and one is there;
        # the others are hashed.
        request, self.request = self.request, None
        buffers, self.buffers = self.buffers, []
        if request is not None:
            if buffers:
                buffers = request.compare(self, buffers)
            if self.before is None and request.compared:
                self.request = request  # for the reading after the call
            else:
                request.release()  # done with: its bytes go
        if buffers:
            self.hash(buffers)

    def hash(self, buffers):
        jobs = []  # (buffer number, piece)
        for n, (_, _, b) in enumerate(buffers):
            for piece in _pieces(self.np, b):
                jobs.append((n, piece))
        sums, failed = _shared(jobs, _digest, sum(len(p) for _, p in jobs))
        parts = [[] for _ in buffers]
        for (n, _), s in zip(jobs, sums):
            parts[n].append(s)
        for (tokens, i, _), digest in zip(buffers, parts):
            tokens[i] = tuple(digest)
        if failed:
            why = f"cannot hash it ({type(failed[0]).__name__})"
            for label, tokens in tuple(self.roots.items()):
                if type(tokens) is list and any(type(d) is tuple and None in d for d in tokens):
                    self.unreadable(label, why)


def _shared(jobs, work, total):
    # `work` of each job (a piece of a buffer), shared among threads, one per
    # core the process may run on, when there is much to do; each takes the
    # next piece left as it is done with one, so that a thread the machine
    # holds back does not hold the others: (the results, in order, None where
    # it failed; the exceptions raised).
    done = [None] * len(jobs)
    turns = iter(range(len(jobs)))

    def run():
        for j in turns:
            done[j] = work(jobs[j][1])

    width = min(len(jobs), _cpus()) if total >= _THREADED else 1
    failed = []
    if width > 1:
        import threading

        def guarded():
            try:
                run()
            except BaseException as exc:
                failed.append(exc)

        helpers = [threading.Thread(target=guarded) for _ in range(1, width)]
        for h in helpers:
            h.start()
        guarded()
        for h in helpers:
            h.join()
    else:
        try:
            run()
        except Exception as exc:
            failed.append(exc)
    return done, failed


def _why(exc):
    # Why a value could not be read, as a refusal names it.
    if isinstance(exc, RecursionError):
        return "too deep to check"
    if isinstance(exc, Unreadable):
        return str(exc)
    return f"cannot read it ({type(exc).__name__})"


_BY_NAME = {}  # class written in C -> whether it is found where its name says


def _found_by_name(c):
    found = _BY_NAME.get(c)
    if found is None:
        held = sys.modules.get(c.__module__)
        for part in c.__qualname__.split("."):
            held = getattr(held, part, None)
        found = _BY_NAME[c] = held is c
    return found


def _digest(piece):
    return hashlib.sha256(piece).digest()


class _InRequest:
    """Marks the token of a buffer read by where its bytes lie in the
    request: `(_InRequest, offset, size)`."""


class _Request:
    """The request that brought the call (the pickled call), lent by the
    worker loop until the check is done with it. Each large payload lies
    in it whole, the unpickler having copied it out to make a value of the
    call; nothing but the check reads it while it is lent. A large buffer
    equal to one of them, byte for byte, before the call holds what it
    held as long as it is still equal after it: the check reads it by
    where that payload lies, comparing it in place twice instead of
    hashing it twice."""

    def __init__(self, body):
        self.body = body
        self.found = None  # `_payloads(body)`, once a buffer is compared
        self.compared = False  # whether a buffer was read by where it lies

    @property
    def payloads(self):
        # Looked for only when the check has large buffers to compare, while
        # the body is still lent.
        if self.found is None:
            self.found = _payloads(self.body)
        return self.found

    def release(self):
        try:
            self.body.clear()
        except BufferError:
            pass  # a view of it is held: it goes with the view

    def compare(self, walk, buffers):
        # Those of the buffers the request does not hold, to be hashed.
        np, memcmp = walk.np, _memcmp()
        if np is None or memcmp is None or not self.payloads:
            return buffers
        try:
            held = _c_char.from_buffer(self.body)  # its first byte: where it lies
        except (TypeError, ValueError):
            return buffers
        try:
            return self.compare_at(walk, buffers, np, memcmp, _addressof(held))
        finally:
            del held

    def compare_at(self, walk, buffers, np, memcmp, base):
        hints = None if walk.before is None else _hints(walk)
        picked, left = [], []  # (buffer, its bytes' address and size, offset)
        views = []  # what keeps each address valid until the comparisons end
        for entry in buffers:
            span = _span(np, entry[2], views)
            at = None
            if span is not None and not (span[0] < base + len(self.body) and base < sum(span)):
                if hints is None:
                    at = self.find(memcmp, span, base)
                else:
                    at = _hinted(hints, entry, span[1])
            if at is None:
                left.append(entry)
            else:
                picked.append((entry, span, at))
        if hints is None and 2 * sum(span[1] for _, span, _ in picked) < len(self.body):
            # Kept for the call, the request would hold more than twice what
            # it spares hashing: it goes, and they are hashed.
            return buffers
        jobs = []  # (number of the buffer picked, (its piece, the request's, size))
        for k, (_, (address, size), at) in enumerate(picked):
            for i in range(0, size, _PIECE):
                jobs.append((k, (address + i, base + at + i, min(_PIECE, size - i))))
        same, _ = _shared(jobs, _same_bytes(memcmp), sum(j[1][2] for j in jobs))
        equal = [True] * len(picked)
        for (k, _), s in zip(jobs, same):
            equal[k] = equal[k] and s is True
        for (entry, (_, size), at), s in zip(picked, equal):
            if s:
                tokens, i, _ = entry
                tokens[i] = (_InRequest, at, size)
                self.compared = True
            else:
                left.append(entry)
        return left

    def find(self, memcmp, span, base):
        # The payload of the buffer's size whose first and last bytes are
        # the buffer's: the one it is then compared with whole.
        address, size = span
        edge = min(size, 64)
        for at in self.payloads.get(size, ()):
            start = memcmp(address, base + at, edge) == 0
            if start and memcmp(address + size - edge, base + at + size - edge, edge) == 0:
                return at
        return None


def _same_bytes(memcmp):
    def same(job):
        return memcmp(*job) == 0

    return same


def _hints(walk):
    # For each root the fingerprint before the call read, its tokens then.
    before = walk.before.roots
    return {id(tokens): before.get(label) for label, tokens in walk.roots.items()}


def _hinted(hints, entry, size):
    # Where the buffer's bytes lay in the request before the call, if they
    # were read there.
    tokens, i, _ = entry
    then = hints.get(id(tokens))
    if type(then) is not list or i >= len(then):
        return None
    token = then[i]
    if type(token) is tuple and len(token) == 3 and token[0] is _InRequest and token[2] == size:
        return token[1]
    return None


def _span(np, b, views):
    # (address, size) of a buffer's bytes, where they lie in one block; the
    # view made to read them goes to `views`, so that the object cannot be
    # resized under the address (a bytearray) while it is compared.
    if type(b) is np.ndarray:
        if not (b.flags.c_contiguous or b.flags.f_contiguous):
            return None
    else:
        try:
            b = np.frombuffer(b, np.uint8)
        except (TypeError, ValueError):
            return None
        views.append(b)
    return (b.__array_interface__["data"][0], b.nbytes)


_MEMCMP = []  # the C library's memcmp, once (None where it cannot be had)


def _memcmp():
    if not _MEMCMP:
        try:
            import ctypes

            compare = ctypes.CDLL(None).memcmp
            compare.argtypes = (ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
            compare.restype = ctypes.c_int
        except Exception:
            compare = None
        _MEMCMP.append(compare)
    return _MEMCMP[0]


# The opcodes a pickle of protocol 4 or 5 may hold outside its frames (its
# large payloads, and what lies between two of them too short to be framed):
# by the bytes of a fixed argument, or of the length before the data.
_BARE = dict.fromkeys(
    b"\x97\x98N\x88\x89]ael)t\x85\x86\x87}dsu\x8f\x90\x9102(1\x94\x93Rbo\x81\x92.Q", 0
)
_BARE.update(dict.fromkeys(b"hKq\x82\x80", 1))
_BARE.update(dict.fromkeys(b"M\x83", 2))
_BARE.update(dict.fromkeys(b"J\x84jr", 4))
_BARE[ord("G")] = 8
_SIZED = {**dict.fromkeys(b"CU\x8c\x8a", 1), **dict.fromkeys(b"BXT\x8b", 4)}
_SIZED.update(dict.fromkeys(b"\x8e\x8d\x96", 8))
_FRAME = 0x95


def _payloads(body):
    # Where the large payloads of a pickle lie: size -> offsets. The
    # pickler writes each outside its frames, which are stepped over whole;
    # the walk ends at what it does not know, or after a number of steps
    # bounded by the size (a pickle of an older protocol has no frames).
    found = {}
    end, at = len(body), 0
    for _ in range(1024 + (end >> 14)):
        if at >= end:
            break
        op = body[at]
        if op == _FRAME:
            at += 9 + int.from_bytes(body[at + 1 : at + 9], "little")
            continue
        width = _SIZED.get(op)
        if width is None:
            fixed = _BARE.get(op)
            if fixed is None:
                break
            at += 1 + fixed
            continue
        size = int.from_bytes(body[at + 1 : at + 1 + width], "little")
        at += 1 + width
        if size > _SMALL and at + size <= end:
            found.setdefault(size, []).append(at)
        at += size
    return found


def _cpus():
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _content(cell):
    try:
        return cell.cell_contents
    except ValueError:
        return _Empty


def _pieces(np, b):
    # Contiguous byte views of a buffer, copying only bounded pieces of a
    # strided array.
    if np is None or not isinstance(b, np.ndarray):
        view = memoryview(b).cast("B")
        for i in range(0, len(view), _PIECE):
            yield view[i : i + _PIECE]
        return
    a = b
    if not a.flags.c_contiguous and a.flags.f_contiguous:
        a = a.T
    if a.flags.c_contiguous:
        flat = a.reshape(-1).view(np.uint8)
        for i in range(0, flat.size, _PIECE):
            yield flat[i : i + _PIECE]
        return
    if a.nbytes <= _PIECE or a.ndim <= 1:
        yield np.ascontiguousarray(a).reshape(-1).view(np.uint8)
        return
    for sub in a:
        yield from _pieces(np, sub)


def _params(f, args, kwargs):
    # The call's atom arguments by the names of the parameters they bind.
    code = f.__code__
    named = dict(zip(code.co_varnames[: code.co_argcount], args))
    by_keyword = code.co_varnames[
        code.co_posonlyargcount : code.co_argcount + code.co_kwonlyargcount
    ]
    named.update((k, kwargs[k]) for k in by_keyword if k in kwargs)
    return {k: v for k, v in named.items() if type(v) in _KEY_TYPES}


def _read_globals(space, names, dynamic):
    # `names`: those the code loads or binds (a tree for each), in order.
    if dynamic:
        names = dict.fromkeys(names)
        names.update(
            (k, None) for k in space if type(k) is str and not (k[:2] == "__" and k[-2:] == "__")
        )
    return [name for name in names if name in space]


def fingerprint(f, args, kwargs, whole_args, before=None, loads=None, request=None):
    """What the call of `f` can reach besides its arguments, root by root.
    Given the fingerprint taken before the call, only what it holds is read
    again: state that appeared during the call (a module imported then) is
    not the program's to compare. `loads` is what modules first loaded
    during the call did to the process-wide settings. `request`: the bytes
    of the request that brought the call, which the worker lent the check
    (see `_Request`)."""
    _prepare(before is None)
    given = [*args, *kwargs.values()]
    walk = _Walk(given, whole_args, before)
    if before is not None:
        # The settings are read next to the call, last before it and first
        # after it: what reading the values loads (a reducer's module) is
        # the check's doing, and shows in neither reading.
        _read_settings(walk, loads)
        walk.request = before.request
    elif request is not None:
        walk.request = _Request(request)
    try:
        if type(f) is _types.FunctionType:
            _read_function(walk, f, args, kwargs)
        else:
            walk.streamed_root("function", f)
        if walk.args:
            _read_arguments(walk, given, whole_args)
        if walk.modules:
            walk.module_roots()
    finally:
        walk.caches.put_back()
    if before is None:
        _read_settings(walk, loads)
    if walk.buffers:
        walk.digests()
    walk.done()
    return walk


def _read_function(walk, f, args, kwargs):
    # The globals its code names, the modules it imports, its closure,
    # defaults and attributes, and the namespaces it may add names to.
    streamed = walk.streamed_root
    space = f.__globals__
    code = f.__code__
    # What the code uses, worked out for the fingerprint before the call,
    # stands while the function keeps that code.
    known = None if walk.before is None else walk.before.code
    if known is None or known[0] is not code:
        uses = _CALLED.get(code)
        if uses is None:
            uses = _CALLED[code] = _called_uses(code)
        known = (code, *uses)
    walk.code = known
    _, imports, (trees, dynamic, _, keyed), named = known  # its namespace is held below
    params = _params(f, args, kwargs) if keyed else None
    if dynamic:
        for name in _read_globals(space, trees, dynamic):
            streamed("global " + name, space[name], True, None, params)
    else:
        for name, label, tree in named:
            if name in space:
                streamed(label, space[name], True, tree, params)
    modules = sys.modules
    for name in imports:
        if name not in space and name in modules:
            walk.queue(modules[name])
    for name, cell in zip(code.co_freevars, f.__closure__ or ()):
        streamed("closure variable " + name, _content(cell), True)
    if f.__defaults__ or f.__kwdefaults__:
        streamed("defaults of " + f.__qualname__, (f.__defaults__, f.__kwdefaults__))
    if f.__dict__:
        streamed("attributes of " + f.__qualname__, f.__dict__)
    # A function that came by value has a namespace of its own; the
    # module its name says is the worker's (`vars(sys.modules[...])`).
    mod = sys.modules.get(space.get("__name__") or "")
    held = getattr(mod, "__dict__", None)
    walk.namespace("global {}", space, held is space)
    if type(held) is dict and held is not space:
        walk.namespace("global {} of module " + str(mod.__name__), held, True)


def _called_uses(code):
    # The modules the code imports, what it uses, and for each global it
    # names (in order) its label and its tree.
    uses = _uses(code)
    named = tuple((name, "global " + name, tree) for name, tree in uses[0].items())
    return (_names(code)[1], uses, named)


def _read_arguments(walk, given, whole_args):
    # An atom's class is built in and the atom cannot change: neither is a
    # root; nor is a class the pickler would send by name.
    if not walk.args:
        return
    streamed = walk.streamed_root
    for i, a in enumerate(given):
        if type(a) not in _ATOMS and type(a).__flags__ & _HEAP_TYPE and walk.own(type(a)):
            streamed(f"class of argument {i}", type(a))
    for i, a in enumerate(given):
        if type(a) in _ATOMS:
            continue
        if whole_args:
            streamed(f"argument {i}", a)
            continue
        found = []
        if type(a) is walk.array_type and not a.dtype.hasobject:
            # Plain values only: the finder would find no code in it.
            label = f"code reached by argument {i}"
            if walk.only is None or label in walk.only:
                walk.roots[label] = None
        else:
            walk.root(f"code reached by argument {i}", _Finder.find, walk, found, a)
        streamed(f"argument {i}", tuple(found))


# ---- process-wide settings and registries no pickle of the call carries


def _read_settings(walk, loads):
    # Read in one pass into one tuple, compared at once; only when a reader
    # fails is each read again on its own, to name what could not be read.
    # (A setting first read after the call, its module loaded by it, is
    # compared with nothing: `changes` goes by what was read before.)
    try:
        walk.settings = _settings_read(loads)
        return
    except Exception:
        pass
    held = []
    for label, module, read in _SETTINGS:
        mod = None if module is None else sys.modules.get(module)
        if module is not None and mod is None:
            held.append(_Empty)
            continue
        try:
            held.append(read(loads) if module is None else read(mod, loads))
        except Exception as exc:
            held.append(Unreadable(_why(exc)))  # equal to nothing
            if label not in walk.unread:
                walk.unread.append(label)
    walk.settings = tuple(held)


# A dict's reading kept at its version tag: (the dict, a view of its tag,
# the tag, the reading), replaced whole.
_UNTAGGED = (None, None, None, None)


def _by_tag(kept, at, table, read, *what):
    # `read(*what)`, a reading of the dict `table`, taken again only when
    # the table's version tag has moved since the reading kept at
    # `kept[at]` (or the table is another dict).
    held, view, tag, reading = kept[at]
    if held is table:
        now = view.value
        if now == tag:
            return reading
    else:
        view = _c_uint64.from_address(id(table) + _VERSION_AT)
        # The tag first: a change made while the reading is taken moves it
        # again.
        now = view.value
    reading = read(*what)
    kept[at] = (table, view, now, reading)  # the table kept: its address stays its own
    return reading


_ENVIRON = [_UNTAGGED]  # os.environ's table, tagged


def _environ(loads):
    data = getattr(os.environ, "_data", None)
    held, view, tag, reading = _ENVIRON[0]
    if held is data and held is not None and view.value == tag:  # as `_by_tag` finds
        return reading
    if type(data) is not dict:
        return dict(os.environ)
    if _VERSION_AT is None:
        return dict(data)
    return _by_tag(_ENVIRON, 0, data, dict, data)


def _environment(loads):
    # os.environ, and the C library's environment `os.putenv` changes.
    return (_environ(loads), _environ_block(loads))  # noqa: F821 (process_state.py)


def _sys_path(loads):
    return (id(sys.path), tuple(sys.path))


def _numpy_errors(np, loads):
    # numpy's error settings as `geterr` and `geterrcall` give them, read
    # at once where numpy keeps them in one dict.
    # Where they are kept in a context variable, each change sets a new
    # object there: while it holds the one read last, that reading stands.
    known = _EXTOBJ
    if known[0] is not np:
        _extobj_reader(np)
    read, var = known[1], known[2]
    if read is None:
        return (np.geterr(), np.geterrcall())
    held = None
    if var is not None:
        try:
            held = var.get()
        except LookupError:
            pass
        if held is known[3] and held is not None:
            return known[4]
    reading = read()
    reading.pop("bufsize", None)
    if held is not None:
        known[3:] = held, reading  # `held` kept alive: its address stays its own
    return reading


# numpy, its reader of the error settings, the context variable that holds
# them, the object read last there and what was read
_EXTOBJ = [None, None, None, None, None]


def _extobj_reader(np):
    core = getattr(np, "_core", None) or getattr(np, "core", None)
    read = getattr(getattr(core, "_multiarray_umath", None), "_get_extobj_dict", None)
    try:
        if read is None or set(read()) - {"bufsize"} != {*np.geterr(), "call"}:
            read = None
    except Exception:
        read = None
    var = getattr(getattr(core, "_multiarray_umath", None), "_extobj_contextvar", None)
    if type(var).__name__ != "ContextVar":
        var = None
    _EXTOBJ[:] = np, read, var, None, None
    return read


# numpy, the context variable that holds its print options, and the table
# read last there, tagged
_PRINT = [None, None, _UNTAGGED]


def _print_options(np, loads):
    # Where numpy keeps them in a context variable, each change sets a new
    # table there: while it holds the table read last, unchanged since, that
    # reading stands.
    known = _PRINT
    if known[0] is not np:
        arrayprint = getattr(getattr(np, "_core", None), "arrayprint", None)
        var = getattr(arrayprint, "format_options", None)
        known[:] = np, var if type(var).__name__ == "ContextVar" else None, _UNTAGGED
    var = known[1]
    if var is None or _VERSION_AT is None:
        return np.get_printoptions()
    try:
        table = var.get()
    except LookupError:
        return np.get_printoptions()
    if type(table) is not dict:
        return np.get_printoptions()
    return _by_tag(known, 2, table, np.get_printoptions)


def _decimal_context(dec, loads):
    # The context's settings live in its own memory (`_decimal_memory`):
    # while the thread holds the context read last, its memory as it was
    # then, that reading stands.
    c = dec.getcontext()
    held = _DECIMAL
    if held[0] is c:
        if held[1].view.raw == held[2]:
            return held[3]
    memory = _decimal_memory(dec, c)
    raw = None if memory is None else memory.view.raw  # first: a change then shows
    reading = _decimal_reading(c)
    if memory is not None:
        held[:] = c, memory, raw, reading  # `c` kept: its address stays its own
    return reading


# The decimal context read last, a view of its memory, that memory then,
# and the reading.
_DECIMAL = [None, None, None, None]
_DECIMAL_PROVEN = [None, None]  # decimal, whether its contexts keep all in their memory


def _decimal_memory(dec, c):
    # A view of the memory of `c`, where each setting a context has is
    # kept, or None where that is not shown for this decimal (checked once
    # on a context of its own: changing each setting changes that memory).
    proven = _DECIMAL_PROVEN
    if proven[0] is not dec:
        proven[:] = dec, _decimal_kept_inline(dec)
    if not proven[1] or type(c) is not dec.Context:
        return None
    return _object_memory(c)


def _decimal_kept_inline(dec):
    kind = getattr(dec, "Context", None)
    if type(kind) is not type or kind.__basicsize__ <= _HEAD or kind.__dictoffset__:
        return False
    try:
        c = kind()
        view = _object_memory(c).view
        other = dec.ROUND_UP if c.rounding != dec.ROUND_UP else dec.ROUND_DOWN
        for name, value in (
            ("prec", c.prec + 1),
            ("Emax", c.Emax - 1),
            ("Emin", c.Emin + 1),
            ("rounding", other),
            ("capitals", 1 - c.capitals),
            ("clamp", 1 - c.clamp),
            ("traps", None),
        ):
            was, then = view.raw, _decimal_reading(c)
            if value is None:
                c.traps[dec.Inexact] = not c.traps[dec.Inexact]
            else:
                setattr(c, name, value)
            if view.raw == was or _decimal_reading(c) == then:
                return False
        return True
    except Exception:
        return False


def _decimal_reading(c):
    return (
        c.prec,
        c.rounding,
        c.Emin,
        c.Emax,
        c.capitals,
        c.clamp,
        c.traps.copy(),  # a plain dict of each signal and whether it traps
    )


def _warnings_filters(warn, loads):
    if loads is None or not loads.filters:
        return (warn.defaultaction, tuple(warn.filters))
    filters = list(warn.filters)
    for item in loads.filters:
        if item in filters:
            filters.remove(item)
    return (warn.defaultaction, tuple(filters))


def _warnings_display(warn, loads):
    # What `logging.captureWarnings` swaps, and a program may set itself.
    return (warn.showwarning, warn.formatwarning)


class _Keyed(dict):
    """A setting kept per key (a logger's): a key that appears later counts
    only when `fresh` says its value is not what a new key starts with."""

    @staticmethod
    def fresh(value):
        return False


def _logger_state(logger, loads):
    handlers = logger.handlers
    return (
        logger.level,
        tuple((id(h), h.level) for h in handlers if loads is None or id(h) not in loads.handlers)
        if handlers
        else (),
        logger.disabled,
        logger.propagate,
    )


def _fresh_logger(state):
    # What `getLogger` makes, and makes alike in the caller on first use:
    # at no level, without handlers (bar those a module gave it as it
    # loaded, left out of the reading).
    level, handlers, disabled, propagate = state
    return not level and not disabled and propagate and not handlers


class _Loggers(_Keyed):
    fresh = staticmethod(_fresh_logger)


def _logging_state(lg, loads):
    state = _Loggers()
    root = lg.root
    state[None] = (_logger_state(root, loads), root.manager.disable)
    loggers = root.manager.loggerDict
    if loggers:
        kind = lg.Logger
        for name, logger in tuple(loggers.items()):
            if isinstance(logger, kind):
                state[name] = _logger_state(logger, loads)
    return state


def _logging_levels(lg, loads):
    names, levels = lg._levelToName, lg._nameToLevel
    kept = _LEVELS
    if kept[2] is not None:
        # Both tables read last, their tags unmoved: that reading stands.
        then, now = kept[0], kept[1]
        if (
            then[0] is names
            and now[0] is levels
            and then[1].value == then[2]
            and now[1].value == now[2]
        ):
            return kept[2]
    if _VERSION_AT is None or type(names) is not dict or type(levels) is not dict:
        return (tuple(names.items()), tuple(levels.items()))
    reading = (
        _by_tag(_LEVELS, 0, names, _items, names),
        _by_tag(_LEVELS, 1, levels, _items, levels),
    )
    kept[2] = reading
    return reading


# logging's two tables of level names, tagged, and the reading of both
_LEVELS = [_UNTAGGED, _UNTAGGED, None]


def _items(table):
    return tuple(table.items())


def _finalizers(weakref, loads):
    # The finalizers themselves, held: one made during the call cannot take
    # the identity of one that was there.
    return tuple(weakref.finalize._registry)


def _exit_functions(atexit, loads):
    # Exit functions cannot be listed, only counted; those registered
    # through the module during the call are noted as they come. Threads'
    # exit functions are listed.
    threading = sys.modules.get("threading")
    listed = list(getattr(threading, "_threading_atexits", ()))
    counted = getattr(atexit, "_ncallbacks", None)
    count = None if counted is None else counted()
    if loads is None:
        return (count, tuple(listed), 0)
    for fn in loads.thread_exits:
        if fn in listed:
            listed.remove(fn)
    if count is not None:
        count -= loads.exits
    return (count, tuple(listed), loads.exit_calls)


_MAX_DIGITS = getattr(sys, "get_int_max_str_digits", None)


def _int_digits(loads):
    get = _MAX_DIGITS
    return None if get is None else get()


def _socket_timeout(sock, loads):
    return sock.getdefaulttimeout()


def _mimetypes_tables(mt, loads):
    # The tables are large: held by identity and size, and what changes one
    # in place goes through `MimeTypes.add_type`, noted as it comes.
    db = mt._db
    calls = 0 if loads is None else loads.type_calls
    kept = _MIMETYPES
    if kept[0] is db and db is not None:
        # The same database with the same (immutable) pairs of tables: their
        # identities stand; their sizes and the rest are read again.
        pair, inverse, a, b, c, d, rest, reading = kept[1:]
        if db.types_map is pair and db.types_map_inv is inverse:
            if (mt.inited, len(a), len(b), len(c), len(d), id(mt.types_map), calls) == rest:
                return reading
    tables = () if db is None else (*db.types_map, *db.types_map_inv)
    if len(tables) == 4:  # as the module makes them: spelt out, without maps
        a, b, c, d = tables
        held = (id(a), id(b), id(c), id(d), len(a), len(b), len(c), len(d))
        reading = (id(db), mt.inited, *held, id(mt.types_map), calls)
        pair, inverse = db.types_map, db.types_map_inv
        if type(pair) is tuple and type(inverse) is tuple:
            rest = (reading[1], *held[4:], *reading[-2:])
            kept[:] = db, pair, inverse, a, b, c, d, rest, reading  # kept: their ids stay theirs
        return reading
    held = (tuple(map(id, tables)), tuple(map(len, tables)))
    return (id(db), mt.inited, *held, id(mt.types_map), calls)


# The database read last, its two pairs of tables, the four tables, what
# else the reading holds (whether inited, the sizes, the module's map, the
# calls), the reading
_MIMETYPES = [None] * 9

_PANDAS_LEAVES = [None, 0, (), (), (), ()]  # config, count, tables, keys, defaults


def _pandas_options(loads):
    # The options that differ from their defaults: nothing while pandas is
    # not loaded, so an option set in the call that loads it counts too.
    cfg = sys.modules.get("pandas._config.config")
    if cfg is None:
        return ()
    leaves = _PANDAS_LEAVES
    registered = cfg._registered_options
    if leaves[0] is not cfg._global_config or leaves[1] != len(registered):
        leaves[:] = cfg._global_config, len(registered), *_pandas_leaves(cfg)
    _, _, tables, keys, defaults, names = leaves
    values = tuple(map(_getitem, tables, keys))
    if values == defaults:  # compared in C: at their defaults, as usual
        return ()
    return tuple((k, v) for k, v, d in zip(names, values, defaults) if not _is_default(d, v))


def _pandas_leaves(cfg):
    # Where each registered option's value is kept (a table and a key), its
    # default and its name.
    found = []
    for name, option in cfg._registered_options.items():
        *path, key = name.split(".")
        table = cfg._global_config
        for part in path:
            table = table.get(part)
            if type(table) is not dict:
                break
        if type(table) is dict and key in table:
            found.append((table, key, option.defval, name))
    return tuple(tuple(column) for column in zip(*found)) if found else ((), (), (), ())


def _is_default(default, v):
    return default is v or (type(v) is type(default) and type(v) in _ATOMS and default == v)


_HEAD = object.__basicsize__


class _Memory:
    """A view of the memory of one object, kept alive with it, so that the
    address stays its own: its bytes are read without a foreign call."""

    __slots__ = ("held", "view")

    def __init__(self, held, address, size):
        self.held = held
        self.view = (_c_char * size).from_address(address)


def _object_memory(o):
    # An object's own memory past its header (reference count, type): the
    # state a generator written in C keeps inline.
    return _Memory(o, id(o) + _HEAD, type(o).__basicsize__ - _HEAD)


_RANDOM = [None]  # the view of the random module's generator


def _random_state(rnd, loads):
    inst = getattr(rnd, "_inst", None)
    if type(inst) is getattr(rnd, "Random", None):
        try:
            memory = _RANDOM[0]
            if memory is None or memory.held is not inst:
                memory = _RANDOM[0] = _object_memory(inst)
            return (memory.view.raw, inst.gauss_next)
        except Exception:
            pass
    return rnd.getstate()


# The legacy generator, the views of its MT19937's state and of its own
# memory.
_MT_STATE = [None, None, None]


def _numpy_state(npr, loads):
    legacy = getattr(getattr(npr, "mtrand", None), "_rand", None)
    gen = getattr(legacy, "_bit_generator", None)
    if type(gen).__name__ == "MT19937":
        try:
            held = _MT_STATE
            if held[0] is not legacy or held[1].held is not gen:
                held[:] = (
                    legacy,
                    _Memory(gen, gen.ctypes.state_address, 624 * 4 + 4),
                    _object_memory(legacy),
                )
            return (id(gen), held[1].view.raw, held[2].view.raw)
        except Exception:
            pass
    state = npr.get_state()
    if type(state) is tuple:
        return tuple(x.tobytes() if hasattr(x, "tobytes") else x for x in state)
    import pickle

    return pickle.dumps(state)


def _scipy_errors(special, loads):
    return special.geterr()


# label, the module it is read from (None: read whatever is loaded), reader;
# the process-wide state of process_state.py last
_SETTINGS = (
    ("random module state", "random", _random_state),
    ("numpy random state", "numpy.random", _numpy_state),
    ("os.environ", None, _environment),
    ("working directory", None, lambda loads: os.getcwd()),
    ("sys.path", None, _sys_path),
    ("numpy error settings", "numpy", _numpy_errors),
    ("numpy print options", "numpy", _print_options),
    ("decimal context", "decimal", _decimal_context),
    ("warnings filters", "warnings", _warnings_filters),
    ("warnings display", "warnings", _warnings_display),
    ("logging configuration", "logging", _logging_state),
    ("logging level names", "logging", _logging_levels),
    ("recursion limit", None, lambda loads: sys.getrecursionlimit()),
    ("integer string conversion limit", None, _int_digits),
    ("finalizers", "weakref", _finalizers),
    ("exit functions", "atexit", _exit_functions),
    ("default socket timeout", "_socket", _socket_timeout),
    ("mimetypes tables", "mimetypes", _mimetypes_tables),
    ("pandas options", None, _pandas_options),
    ("scipy.special error settings", "scipy.special", _scipy_errors),
    *((label, None, read) for label, read in _PROCESS_SETTINGS),  # noqa: F821
)


def _settings_read(loads):
    # What the readers of `_SETTINGS` give, in their order (`_Empty` for
    # one whose module is not loaded), as one tuple: the same reading in
    # fewer steps (a call runs between two).
    modules = sys.modules
    rnd, npr, np = modules.get("random"), modules.get("numpy.random"), modules.get("numpy")
    dec, warn, lg = modules.get("decimal"), modules.get("warnings"), modules.get("logging")
    weakref, atexit = modules.get("weakref"), modules.get("atexit")
    sock, mt = modules.get("_socket"), modules.get("mimetypes")
    special = modules.get("scipy.special")
    return (
        _Empty if rnd is None else _random_state(rnd, loads),
        _Empty if npr is None else _numpy_state(npr, loads),
        (_environ(loads), _environ_block(loads)),  # noqa: F821 (process_state.py)
        os.getcwd(),
        (id(sys.path), tuple(sys.path)),
        _Empty if np is None else _numpy_errors(np, loads),
        _Empty if np is None else _print_options(np, loads),
        _Empty if dec is None else _decimal_context(dec, loads),
        _Empty if warn is None else _warnings_filters(warn, loads),
        _Empty if warn is None else (warn.showwarning, warn.formatwarning),
        _Empty if lg is None else _logging_state(lg, loads),
        _Empty if lg is None else _logging_levels(lg, loads),
        sys.getrecursionlimit(),
        None if _MAX_DIGITS is None else _MAX_DIGITS(),
        _Empty if weakref is None else tuple(weakref.finalize._registry),
        _Empty if atexit is None else _exit_functions(atexit, loads),
        _Empty if sock is None else sock.getdefaulttimeout(),
        _Empty if mt is None else _mimetypes_tables(mt, loads),
        _pandas_options(loads),
        _Empty if special is None else special.geterr(),
        *_process_read(loads),  # noqa: F821 (process_state.py, compiled before)
    )


_SETTING_LABELS = tuple(label for label, _, _ in _SETTINGS)


def _settings_now(roots, loads):
    # `_settings_read`, each reading under its label.
    for label, reading in zip(_SETTING_LABELS, _settings_read(loads)):
        if reading is not _Empty:
            roots[label] = reading


def _prepare(first=True):
    # What the check reads, and what it imports to read it, is loaded
    # before the first fingerprint: the call is never taken to have loaded
    # it, nor to have changed what loading it sets up. Nothing is loaded for
    # the second (`first` false): a module the call loaded is not compared,
    # and the check's own loading would show in the process-wide state.
    if not _TABLE:
        try:
            import _socket  # noqa: F401
        except ImportError:
            pass
        import atexit  # noqa: F401
        import decimal  # noqa: F401
        import dis  # noqa: F401
        import functools  # noqa: F401
        import logging  # noqa: F401
        import mimetypes  # noqa: F401
        import pickle  # noqa: F401
        import random  # noqa: F401
        import threading  # noqa: F401
        import warnings  # noqa: F401
        import weakref  # noqa: F401

        library_file(os.__file__)  # noqa: F821 (the library rule, compiled first)
        _find_codec_registries()  # noqa: F821 (process_state.py, compiled before)
        _TABLE.append(_reducers())
    mt = sys.modules["mimetypes"]
    if not mt.inited:
        mt.init()
    if first and "numpy" in sys.modules and "numpy.random" not in sys.modules:
        import numpy.random  # noqa: F401


class _Loads:
    """What modules first loaded during the call do to the process-wide
    settings as they load (a warnings filter, an exit function, a handler
    for their logger, a reducer in the copy registry, an abstract class's
    virtual subclass): the import's doing, which the caller's own import of
    the module does too, not the call's. Each is noted as it is made, by
    the frame that makes it, so the same made by any other code stays the
    call's and counts: a filter, exit function, handler, reducer or virtual
    subclass is left out of the second reading only when a loading module's
    code made it."""

    __slots__ = (
        "filters",
        "handlers",
        "thread_exits",
        "exits",
        "exit_calls",
        "type_calls",
        "reducers",
        "abc_loaded",
        "stop",
    )

    def __init__(self):
        self.filters = []
        self.handlers = set()
        self.thread_exits = []
        self.exits = 0  # exit functions loading modules registered
        self.exit_calls = 0  # those the call registered or took back itself
        self.type_calls = 0  # entries the call gave the mimetypes tables
        self.reducers = []  # (class, reducer) loading modules gave the copy registry
        self.abc_loaded = 0  # virtual subclasses loading modules registered
        self.stop = None

    def __enter__(self):
        self.stop = sys._getframe(1)
        if _noted_places() != _PLACED[0]:
            warn = sys.modules["warnings"]
            if getattr(warn, "_add_filter", None) is not None:
                _noting(warn, "_add_filter", _filter_added)
            atexit = sys.modules["atexit"]
            _noting(atexit, "register", _exit_registered)
            _noting(atexit, "unregister", _exit_taken)
            threading = sys.modules["threading"]
            if getattr(threading, "_register_atexit", None) is not None:
                _noting(threading, "_register_atexit", _thread_exit)
            _noting(sys.modules["logging"].Logger, "addHandler", _handler_added)
            _noting(sys.modules["mimetypes"].MimeTypes, "add_type", _type_added)
            _noting(sys.modules["copyreg"], "pickle", _reducer_added)
            _noting(sys.modules["abc"].ABCMeta, "register", _subclass_registered)
            _PLACED[0] = _noted_places()
        _NOTING[0] = self
        return self

    def __exit__(self, *exc):
        _NOTING[0] = None
        self.stop = None

    def loading(self):
        # Whether the nearest module-level code on the stack, below the
        # call, is that of a module being loaded.
        f = sys._getframe(2)
        while f is not None and f is not self.stop:
            if f.f_code.co_name == "<module>":
                mod = sys.modules.get(f.f_globals.get("__name__"))
                spec = getattr(mod, "__spec__", None)
                return getattr(mod, "__dict__", None) is f.f_globals and bool(
                    getattr(spec, "_initializing", False)
                )
            f = f.f_back
        return False


# The noting wrappers stay in place between calls and pass straight through
# while no call is noted (`_NOTING[0]` is None): putting them in and taking
# them out around each call would change the modules and classes they sit
# in every time, and with them what the interpreter caches for their code.
_NOTING = [None]  # the `_Loads` of the call running, if any
_NOTERS = {}  # (owner, name) -> the wrapper put there


_PLACED = [None]  # what `_noted_places` gave once the wrappers were in place


def _noted_places():
    # What each place a noting wrapper sits in holds now: while it is what
    # it was once they were put there, they all are in place.
    modules = sys.modules
    atexit, threading = modules["atexit"], modules["threading"]
    return (
        getattr(modules["warnings"], "_add_filter", None),
        atexit.register,
        atexit.unregister,
        getattr(threading, "_register_atexit", None),
        modules["logging"].Logger.__dict__.get("addHandler"),
        modules["mimetypes"].MimeTypes.__dict__.get("add_type"),
        modules["copyreg"].pickle,
        modules["abc"].ABCMeta.__dict__.get("register"),
    )


def _noting(owner, name, make):
    # A wrapper of this check still in place under another's (a second
    # check in the process, wrapping what it found) notes as it is: a
    # second one of this check's would note each call twice.
    held = owner.__dict__[name] if isinstance(owner, type) else getattr(owner, name)
    ours = _NOTERS.get((owner, name))
    inner = held
    for _ in range(64):
        if inner is None or inner is ours:
            break
        inner = getattr(inner, "__wrapped__", None)
    if inner is None or ours is None:
        wrapper = _NOTERS[(owner, name)] = make(held)
        wrapper.__wrapped__ = held
        setattr(owner, name, wrapper)


def _filter_added(add):
    def _add_filter(*item, append):
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None and loads.loading():
            loads.filters.append(item)
        return add(*item, append=append)

    return _add_filter


def _exit_registered(register):
    def register_exit(func, *args, **kwargs):
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None:
            if loads.loading():
                loads.exits += 1
            else:
                loads.exit_calls += 1
        return register(func, *args, **kwargs)

    return register_exit


def _exit_taken(unregister):
    def unregister_exit(func):
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None:
            loads.exit_calls += 1
        return unregister(func)

    return unregister_exit


def _thread_exit(at):
    def _register_atexit(func, *arg, **kwargs):
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None and loads.loading():
            loads.thread_exits.append(func)
        return at(func, *arg, **kwargs)

    return _register_atexit


def _handler_added(add):
    def addHandler(logger, hdlr):
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None and loads.loading():
            loads.handlers.add(id(hdlr))
        return add(logger, hdlr)

    return addHandler


def _type_added(add):
    def add_type(db, type, ext, strict=True):
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None and not loads.loading():
            loads.type_calls += 1
        return add(db, type, ext, strict)

    return add_type


def _reducer_added(add):
    def pickle(ob_type, pickle_function, constructor_ob=None):
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None and loads.loading():
            loads.reducers.append((ob_type, pickle_function))
        return add(ob_type, pickle_function, constructor_ob)

    return pickle


def _subclass_registered(add):
    def register(cls, subclass):
        loads = _NOTING[0]
        if loads is None or loads.stop is None or not loads.loading():
            return add(cls, subclass)
        token = _abc.get_cache_token()  # noqa: F821 (process_state.py)
        try:
            return add(cls, subclass)
        finally:
            loads.abc_loaded += _abc.get_cache_token() - token  # noqa: F821

    return register


def _same(label, then, now):
    if then == now:
        return True
    if type(then) is _Alive:  # noqa: F821 (process_state.py)
        return then.holds(now)
    if isinstance(then, _Keyed) and type(now) is type(then):
        return all(k in now and now[k] == v for k, v in then.items()) and all(
            then.fresh(v) for k, v in now.items() if k not in then
        )
    return False


def changes(before, after):
    """The labels of what differs between two fingerprints of one call."""
    changed = []
    for was, got in zip(before.spaces, after.spaces):
        if was is got:
            continue  # read at the same version tag: nothing in it changed
        (label, then, then_atoms), (_, now, now_atoms) = was, got
        if then == now:
            continue  # every name holds the object it held
        for name in {**then, **now}:
            if then.get(name) == now.get(name):
                continue
            was, got = then_atoms.get(name, _Empty), now_atoms.get(name, _Empty)
            if was is _Empty or got is _Empty or _token(was) != _token(got):
                changed.append(label.format(name))
    if not changed and after.roots == before.roots and after.settings == before.settings:
        return []
    streamed = False
    for label, then in before.roots.items():
        if _same(label, then, after.roots.get(label, _Empty)):
            continue
        if label in before.streamed:
            # One pickled root that changed can renumber the memo of those
            # read after it: only the first is surely changed itself.
            if streamed:
                continue
            streamed = True
        if label not in changed:
            changed.append(label)
    if after.settings != before.settings:
        for label, then, now in zip(_SETTING_LABELS, before.settings, after.settings):
            if then is not _Empty and not _same(label, then, now) and label not in changed:
                changed.append(label)
    return changed


def _load_context(made):
    # The caller's settings the shim sets for the call, loaded once before
    # the first fingerprint: a module they name that the worker lacks (the
    # category of a warnings filter) is imported here, as the check's own
    # preparation, and what it sets up as it loads is not the call's doing.
    if type(made) is not bytes or made == _LOADED_CONTEXT[0]:
        return
    try:
        _pickle_loads(made)
    except Exception:
        return  # the shim meets the same error and refuses the call
    _LOADED_CONTEXT[0] = made


_LOADED_CONTEXT = [None]


def checked_shim(inner, nonce, whole_args):
    lent = []  # the request's bytes, once the worker lends them for the call

    def checked(_f, _a, _k):
        return run_checked(inner, _f, _a, _k, nonce, whole_args, lent.pop() if lent else None)

    # The worker loop hands a call with this the request's bytes instead of
    # letting them go once it has loaded the call; the check clears them.
    checked.__takes_request__ = lent.append
    return checked


def run_checked(inner, f, a, k, nonce, whole_args, request=None):
    """Runs the call (through `inner`, a shim, or directly) between two
    fingerprints; a call that changed, or may have changed, anything
    besides its arguments gives (nonce, what) instead of its reply, and
    one that must run locally only this once (nonce, what, True).
    `request`: the bytes of the request that brought it, if lent."""
    # The sets go in the caller's order before anything reads them.
    unordered, rebuilt = orders_taken(k, f)  # noqa: F821 (set orders, compiled first)
    if unordered is not None:
        return (nonce, unordered)
    _load_context(getattr(inner, "context", None))
    prepare = getattr(inner, "prepare", None)
    if prepare is not None:
        prepare(f)
    before = fingerprint(f, a, k, whole_args, request=request)
    if before.unread:
        return (nonce, "cannot check " + ", ".join(before.unread))
    why = reach_refusal(f, a, k)  # noqa: F821 (worker/reach.py)
    if why is not None:
        return (nonce, why)
    watch = _Watch(f)  # noqa: F821 (worker/reach.py)
    try:
        with _Loads() as loads, watch:
            reply = inner(f, a, k) if inner is not None else f(*a, **k)
    except Exception:
        if watch.why is None and watch.loaded is None:
            raise
    if watch.why is not None:
        return (nonce, watch.why)
    if watch.loaded is not None:  # run locally this once
        return (nonce, "loads the program's module " + watch.loaded, True)
    changed = rebuilt_changed(rebuilt) if rebuilt else None  # noqa: F821
    if changed is not None:
        return (nonce, changed)
    after = fingerprint(f, a, k, whole_args, before, loads)
    changed = changes(before, after)
    if changed:
        return (nonce, "changed " + ", ".join(changed))
    return reply
