# The state check run in the worker around one call. Plain Python with the
# standard library (and cloudpickle's reducers, when the worker has them):
# the worker may not have this package. It is sent as text and compiled
# there once per worker (see the checked shim).
#
# A value is read the way the pickler that carries calls reads it: one
# C pickler per fingerprint dumps each root into a list of chunks, with the
# copy registry's dispatch table (cloudpickle's, which extends it), the
# objects' own reductions, and an override for what must be read deeper
# than by name: the program's own functions and classes (their globals,
# closures, defaults and dictionaries), the program's modules (their
# namespaces, each a root of its own) and arrays (hashed where they lie).
# The memo spans the roots of one fingerprint, so an object shared between
# roots is read once and stays shared; the call's own arguments sit in it
# from the start, so that where a root holds one only a reference is read
# (what the call does to them comes back through the write-back).
import hashlib
import os
import sys
import types as _types
from copyreg import dispatch_table as _COPYREG
from ctypes import string_at as _string_at
from operator import itemgetter as _itemgetter
from pickle import Pickler as _Pickler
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
_SMALL = 1 << 16  # buffers and stream up to this size are kept as bytes
_RUN = 4 << 20  # larger stream is hashed in runs of at most this size
_PIECE = 2 << 20  # larger buffers are hashed in pieces of this size
_THREADED = 16 << 20  # from this many bytes to hash, threads share the work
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
_first = _itemgetter(0)
_second = _itemgetter(1)
_CODE = frozenset((_types.FunctionType, _types.ModuleType, _types.MethodType))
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


def _library_roots():
    import sysconfig

    roots = set()
    for key in ("stdlib", "platstdlib", "purelib", "platlib"):
        path = sysconfig.get_paths().get(key)
        if path:
            roots.add(os.path.join(os.path.realpath(path), ""))
    for prefix in {sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix}:
        roots.add(os.path.join(os.path.realpath(prefix), ""))
    return tuple(roots)


_LIBRARY = []  # the interpreter's and installed packages' directories, once
_OWN_MODULES = {}  # module name -> whether it is one of the program's modules
_TABLE = []  # the reducers, once


def _program_module(mod):
    name = getattr(mod, "__name__", None)
    known = _OWN_MODULES.get(name)
    if known is not None and type(name) is str:
        return known
    space = getattr(mod, "__dict__", None)
    path = space.get("__file__") if type(space) is dict else None
    own = False
    if type(path) is str:
        if not _LIBRARY:
            _LIBRARY.append(_library_roots())
        real = os.path.realpath(path)
        own = not real.startswith(_LIBRARY[0]) and "-packages" not in real
    if type(name) is str:
        _OWN_MODULES[name] = own
    return own


_NAMES = {}  # code -> (globals it loads or binds, modules it imports)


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


def _rest(space, taken, names, written=True):
    # The entries not read by value: a dict the code only reads by its
    # version tag where it has one, else by the identities of its keys and
    # values, taken in C over a copy of its table, never kept; a namespace's
    # (`names`: a module's or an object's) by name, an atom by its type and
    # exact value so that one rebound to its equal is no change.
    if not names and not written and _VERSION_AT is not None:
        return _string_at(id(space) + _VERSION_AT, 8)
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


class _Keyed(dict):
    """A setting kept per key (a logger's): a key that appears later counts
    only when `fresh` says its value is not what a new key starts with."""

    @staticmethod
    def fresh(value):
        return False


class _Reader(_Pickler):
    def __init__(self, walk, sink):
        # Set before the pickler's own __init__, which looks it up.
        self.reducer_override = walk.reduce
        super().__init__(sink, 5, buffer_callback=walk.out_of_band)


class _Finder(_Pickler):
    """Goes through an argument only for the code it reaches: its data
    comes back through the write-back."""

    def __init__(self, walk, found):
        sink = _Sink()
        sink.write = len
        self.walk = walk
        self.found = found
        super().__init__(sink, 5, buffer_callback=_drop)

    def reducer_override(self, o):
        walk = self.walk
        t = type(o)
        if t is _types.FunctionType:
            if not walk.own(o, o.__globals__):
                return NotImplemented
        elif t is _types.ModuleType:
            if not _program_module(o):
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


class _Walk:
    """One fingerprint: for each root (a label) a token, equal between two
    fingerprints when the root holds what it held. A root read through the
    pickler has as token its stream, large parts replaced by their digests;
    one that cannot be read holds an Unreadable. The namespaces a call may
    add names to are kept apart (`spaces`), name by name."""

    def __init__(self, args, whole_args, before):
        np = sys.modules.get("numpy")
        self.np = np
        self.array_type = getattr(np, "ndarray", None)
        self.torch = sys.modules.get("torch")
        import functools

        self.cached_type = getattr(functools, "_lru_cache_wrapper", None)
        self.only = None if before is None else before.roots
        self.module_count = len(sys.modules)
        self.handlers = {}  # class -> how the override reads its objects
        # id -> names of the attributes a library's object had (first
        # fingerprint), or those it had then (second one)
        self.attributes = {} if before is None else None
        self.before_attributes = None if before is None else before.attributes
        self.roots = {}  # label -> token
        self.streamed = set()  # labels read through the pickler
        self.spaces = []  # (label of a name, {name: token})
        self.unread = []
        self.modules = []  # program modules met, each read once as a root
        self.queued = set()
        self.chunks = []
        self.buffers = []  # (token list, index, buffer) to hash after the walk
        self.pending = []  # buffers met while the current root is read
        self.side = []  # identities of what the current root holds unread
        self.given = set()  # ids of the arguments the memo holds
        self.args = [a for a in args if type(a) not in _ATOMS]
        self.whole_args = whole_args
        if not _TABLE:
            _TABLE.append(_reducers())
        sink = _Sink()
        sink.write = self.chunks.append
        self.reader = _Reader(self, sink)
        # Code passed in is read whole wherever it is met: nothing of it
        # comes back.
        data = [a for a in self.args if type(a) not in _CODE and not isinstance(a, type)]
        if not whole_args and data:
            self.reader.memo = {id(a): (i, a) for i, a in enumerate(data)}
            self.given = set(map(id, data))

    # ---- what the program owns
    def own(self, obj, space=None):
        # A function or class that travelled by value (it is not found where
        # its name says) or that lives in one of the program's modules.
        mod = sys.modules.get(getattr(obj, "__module__", None) or "")
        if mod is None:
            return True
        if space is not None:
            if space is not getattr(mod, "__dict__", None):
                return True
        else:
            held = mod
            for part in (getattr(obj, "__qualname__", None) or "<locals>").split("."):
                held = None if part == "<locals>" else getattr(held, part, None)
                if held is None:
                    break
            if held is not obj:
                return True
        return _program_module(mod)

    # ---- the pickler's override
    def reduce(self, o):
        # Called for every object but atoms and built-in containers: what
        # to do is worked out once per class.
        try:
            handler = self.handlers[type(o)]
        except KeyError:
            handler = self.handlers[type(o)] = self.handler(type(o))
        return NotImplemented if handler is None else handler(o)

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
        if reducer is not None:
            return reducer
        if t.__flags__ & _HEAP_TYPE and not self.own(t):
            return self.library_object
        return None

    def module(self, o):
        self.queue(o)
        return (tuple, (("module", o.__name__),))

    def cached(self, o):
        # A cached helper: its function, not what its cache holds.
        f = o.__wrapped__
        if not self.own(f, getattr(f, "__globals__", None)):
            return NotImplemented
        return (tuple, (("cached", f),))

    def tensor(self, o):
        return self.array(o.detach().cpu().numpy())

    def library_object(self, o):
        # An object of a library's class, reduced as the pickler would. A
        # private flag it gives itself while the call reads it (a sparse
        # matrix notes its format on its first sum) is not a change of the
        # program's data: when all the attributes it gained are such, the
        # second fingerprint reads only those the first one found. Any
        # other new attribute (what a model's `fit` sets) is a change.
        reducer = _COPYREG.get(type(o))
        rv = reducer(o) if reducer is not None else o.__reduce_ex__(5)
        if type(rv) is not tuple or len(rv) < 3:
            return rv
        state = rv[2]
        slots = None
        if type(state) is tuple and len(state) == 2:
            state, slots = state
        if type(state) is not dict:
            return rv
        if self.attributes is None:
            names = self.before_attributes.get(id(o))
            if (
                names is not None
                and not names.issuperset(state)
                and all(
                    k in names or (type(k) is str and k[:1] == "_" and type(v) in _ATOMS)
                    for k, v in state.items()
                )
            ):
                state = {k: v for k, v in state.items() if k in names}
                rv = rv[:2] + ((state, slots) if slots is not None else state,) + rv[3:]
        else:
            self.attributes[id(o)] = frozenset(state)
        return rv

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
            if name not in held and name in modules and _program_module(modules[name])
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

    def out_of_band(self, buffer):
        self.pending.append(buffer.raw())
        return False

    def queue(self, mod):
        if _program_module(mod) and mod.__name__ not in self.queued:
            self.queued.add(mod.__name__)
            self.modules.append(mod)

    # ---- what a function uses of a value
    def globals_by_use(self, code, space, held, params=None):
        # The globals a function loads, each as `by_use` reads it; a
        # function that reaches its namespace by other ways reads it whole.
        trees, dynamic, binds, _ = _uses(code)
        if binds and not dynamic:
            self.side.append(_rest(space, (), True))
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
            return value  # an argument: its reference, as the memo gives it
        t = type(value)
        if t is list or t is tuple:
            return self.by_index(value, tree, params)
        if t is dict:
            space, kinds = value, ("key", "param")
        elif t is _types.ModuleType:
            if not _program_module(value):
                return value
            space, kinds = value.__dict__, ("attr",)
        elif t.__flags__ & _HEAP_TYPE and self.own(t):
            space, kinds = _plain_instance(value), ("attr",)
            if space is None:
                return value
        else:
            return value
        parts, taken, written = [], [], False
        for edge, sub in tree.items():
            if edge == _WRITE:
                written = True
                continue
            kind, name = edge
            if kind not in kinds:
                return value
            if kind == "param":
                name = (params or {}).get(name, _Empty)
                if type(name) not in _KEY_TYPES:
                    return value
            held = space.get(name, _Empty)
            if held is _Empty and t is not dict:
                return value  # found elsewhere (a class, a module's __getattr__)
            if kind == "attr" and t is not _types.ModuleType and _shadowed(t, name):
                return value
            taken.append(name)
            parts.append((name, None if held is _Empty else self.by_use(held, sub, params)))
            parts.append(held is _Empty)
        self.side.append(_rest(space, taken, t is not dict, written))
        return ("by use", None if t is dict else id(t), tuple(parts))

    def by_index(self, value, tree, params):
        # A list or tuple used only through the indices it names: those
        # elements (each by its own use), and its length and the identities
        # of the others, taken in C.
        parts, size = [], len(value)
        ids = list(map(id, value))
        for edge, sub in tree.items():
            if edge == _WRITE:
                continue
            kind, at = edge
            if kind == "param":
                at = (params or {}).get(at, _Empty)
            elif kind != "key":
                return value
            if type(at) is not int:
                return value
            if not -size <= at < size:
                parts.append((at, None, True))
                continue
            ids[at] = None
            parts.append((at, self.by_use(value[at], sub, params), False))
        self.side.append((size, tuple(ids)))
        return ("by index", tuple(parts))

    # ---- roots
    def root(self, label, read, *what):
        if self.only is not None and label not in self.only:
            return
        try:
            self.roots[label] = read(*what)
        except RecursionError:
            self.unreadable(label, "too deep to check")
        except Unreadable as exc:
            self.unreadable(label, str(exc))
        except Exception as exc:
            self.unreadable(label, f"cannot read it ({type(exc).__name__})")

    def streamed_root(self, label, value, named=False, tree=None, params=None):
        if self.only is not None and label not in self.only:
            return
        self.streamed.add(label)
        self.root(label, self.dump, value, named, tree, params)

    def dump(self, value, named, tree=None, params=None):
        chunks, pending, side = self.chunks, self.pending, self.side
        del chunks[:], pending[:], side[:]
        try:
            self.reader.dump(self.by_use(value, tree, params) if tree else value)
        finally:
            self.pending = []
            self.side = []
        tokens = [None if type(value) in _ATOMS else id(value)] if named else []
        tokens += side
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

    def namespace(self, label, space):
        # `label` names one of its names once formatted with it. Each name
        # is held by the identity of its value, taken in C; atoms are kept
        # as well (they hold nothing a call could see freed later), so that
        # one rebound to an equal atom is read by type and exact value.
        items = tuple(space.items())
        held = dict(zip(map(_first, items), map(id, map(_second, items))))
        for k in _SKIP_GLOBALS:
            held.pop(k, None)
        atoms = {k: v for k, v in items if type(v) in _ATOMS}
        self.spaces.append((label, held, atoms))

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

    def digests(self):
        if not self.buffers:
            return
        jobs = []  # (buffer number, piece)
        for n, (_, _, b) in enumerate(self.buffers):
            for piece in _pieces(self.np, b):
                jobs.append((n, piece))
        sums = [None] * len(jobs)

        def run(first, step):
            for j in range(first, len(jobs), step):
                sums[j] = _digest(jobs[j][1])

        total = sum(len(p) for _, p in jobs)
        width = min(len(jobs), _cpus()) if total >= _THREADED else 1
        failed = []
        if width > 1:
            import threading

            def guarded(first, step):
                try:
                    run(first, step)
                except BaseException as exc:
                    failed.append(exc)

            helpers = [threading.Thread(target=guarded, args=(i, width)) for i in range(1, width)]
            for h in helpers:
                h.start()
            guarded(0, width)
            for h in helpers:
                h.join()
        else:
            try:
                run(0, 1)
            except Exception as exc:
                failed.append(exc)
        parts = [[] for _ in self.buffers]
        for (n, _), s in zip(jobs, sums):
            parts[n].append(s)
        for (tokens, i, _), digest in zip(self.buffers, parts):
            tokens[i] = tuple(digest)
        if failed:
            why = f"cannot hash it ({type(failed[0]).__name__})"
            for label, tokens in tuple(self.roots.items()):
                if type(tokens) is list and any(type(d) is tuple and None in d for d in tokens):
                    self.unreadable(label, why)
        self.buffers = []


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


def fingerprint(f, args, kwargs, whole_args, before=None):
    """What the call of `f` can reach besides its arguments, root by root.
    Given the fingerprint taken before the call, only what it holds is read
    again: state that appeared during the call (a module imported then) is
    not the program's to compare."""
    given = list(args) + list(kwargs.values())
    walk = _Walk(given, whole_args, before)
    streamed = walk.streamed_root
    if type(f) is _types.FunctionType:
        space = f.__globals__
        names, imports = _names(f.__code__)
        trees, dynamic, _, keyed = _uses(f.__code__)  # its namespace is held below
        params = _params(f, args, kwargs) if keyed else None
        for name in _read_globals(space, trees, dynamic):
            tree = None if dynamic else trees.get(name)
            streamed("global " + name, space[name], True, tree, params)
        modules = sys.modules
        for name in imports:
            if name not in space and name in modules:
                walk.queue(modules[name])
        code = f.__code__
        for name, cell in zip(code.co_freevars, f.__closure__ or ()):
            streamed("closure variable " + name, _content(cell), True)
        if f.__defaults__ or f.__kwdefaults__:
            streamed("defaults of " + f.__qualname__, (f.__defaults__, f.__kwdefaults__))
        if f.__dict__:
            streamed("attributes of " + f.__qualname__, f.__dict__)
        walk.namespace("global {}", space)
        # A function that came by value has a namespace of its own; the
        # module its name says is the worker's (`vars(sys.modules[...])`).
        mod = sys.modules.get(space.get("__name__") or "")
        held = getattr(mod, "__dict__", None)
        if type(held) is dict and held is not space:
            walk.namespace("global {} of module " + str(mod.__name__), held)
    else:
        streamed("function", f)
    # An atom's class is built in and the atom cannot change: neither is a
    # root; nor is a class the pickler would send by name.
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
        walk.root(f"code reached by argument {i}", _Finder(walk, found).dump, a)
        streamed(f"argument {i}", tuple(found))
    walk.module_roots()
    root = walk.root
    rnd = sys.modules.get("random")
    if rnd is not None:
        root("random module state", _random_state, rnd)
    npr = sys.modules.get("numpy.random")
    if npr is not None:
        root("numpy random state", _numpy_state, npr)
    root("os.environ", _environ)
    root("working directory", os.getcwd)
    root("sys.path", _sys_path)
    np = walk.np
    if np is not None:
        root("numpy error settings", _numpy_errors, np)
        root("numpy print options", np.get_printoptions)
    dec = sys.modules.get("decimal")
    if dec is not None:
        root("decimal context", _decimal_context, dec)
    warn = sys.modules.get("warnings")
    if warn is not None:
        root("warnings filters", _warnings_filters, warn)
    lg = sys.modules.get("logging")
    if lg is not None:
        root("logging configuration", _logging_state, lg)
    root("recursion limit", sys.getrecursionlimit)
    walk.digests()
    walk.reader = None  # and with it the memo, and what reductions made
    # Its handlers are its own bound methods: a cycle that would keep the
    # call's arguments alive until a collection, long after the call.
    walk.handlers = walk.args = None
    return walk


def _environ():
    data = getattr(os.environ, "_data", None)
    return dict(data) if type(data) is dict else dict(os.environ)


def _sys_path():
    return (id(sys.path), tuple(sys.path))


def _numpy_errors(np):
    return (np.geterr(), np.geterrcall())


def _decimal_context(dec):
    c = dec.getcontext()
    return (
        c.prec,
        c.rounding,
        c.Emin,
        c.Emax,
        c.capitals,
        c.clamp,
        tuple(sorted(k.__name__ for k, v in c.traps.items() if v)),
    )


def _warnings_filters(warn):
    return (warn.defaultaction, tuple(warn.filters))


def _logger_state(logger, null):
    return (
        logger.level,
        tuple((id(h), h.level, type(h) is null) for h in logger.handlers),
        logger.disabled,
        logger.propagate,
    )


def _fresh_logger(state):
    # As a library leaves the logger it makes as it loads: at no level, with
    # at most a handler that does nothing.
    level, handlers, disabled, propagate = state
    return not level and not disabled and propagate and all(null for _, _, null in handlers)


def _logging_state(lg):
    # A logger that appears during the call counts only when the call
    # configured it.
    state = _Keyed()
    state.fresh = _fresh_logger
    null = lg.NullHandler
    root = lg.root
    state[None] = (_logger_state(root, null), root.manager.disable)
    for name, logger in tuple(root.manager.loggerDict.items()):
        if isinstance(logger, lg.Logger):
            state[name] = _logger_state(logger, null)
    return state


_HEAD = object.__basicsize__


def _object_bytes(o):
    # An object's own memory past its header (reference count, type): the
    # state a generator written in C keeps inline. Read without a copy of
    # anything larger.
    return _string_at(id(o) + _HEAD, type(o).__basicsize__ - _HEAD)


def _random_state(rnd):
    inst = getattr(rnd, "_inst", None)
    if type(inst) is getattr(rnd, "Random", None):
        try:
            return (_object_bytes(inst), inst.gauss_next)
        except Exception:
            pass
    return rnd.getstate()


_MT_STATE = [None, 0]  # the legacy generator's MT19937, its state's address


def _numpy_state(npr):
    legacy = getattr(getattr(npr, "mtrand", None), "_rand", None)
    gen = getattr(legacy, "_bit_generator", None)
    if type(gen).__name__ == "MT19937":
        try:
            if _MT_STATE[0] is not gen:
                # Kept alive here, so its address stays its own.
                _MT_STATE[:] = gen, gen.ctypes.state_address
            return (id(gen), _string_at(_MT_STATE[1], 624 * 4 + 4), _object_bytes(legacy))
        except Exception:
            pass
    state = npr.get_state()
    if type(state) is tuple:
        return tuple(x.tobytes() if hasattr(x, "tobytes") else x for x in state)
    import pickle

    return pickle.dumps(state)


def _prepare():
    # What the check reads is loaded before the first fingerprint, so a call
    # that first imports it does not seem to change it.
    import random  # noqa: F401

    if "numpy" in sys.modules:
        import numpy.random  # noqa: F401


def _same(label, then, now, imported):
    if then == now:
        return True
    if type(then) is _Keyed and type(now) is _Keyed:
        return all(k in now and now[k] == v for k, v in then.items()) and all(
            then.fresh(v) for k, v in now.items() if k not in then
        )
    if (
        label == "warnings filters"
        and imported
        and type(then) is tuple
        and type(now) is tuple
        and then[0] == now[0]
    ):
        # Filters the libraries first imported during the call added as
        # they loaded: every filter there was is still there, in order.
        left = iter(now[1])
        return all(any(f == g for g in left) for f in then[1])
    return False


def changes(before, after):
    """The labels of what differs between two fingerprints of one call."""
    changed = []
    for (label, then, then_atoms), (_, now, now_atoms) in zip(before.spaces, after.spaces):
        if then == now:
            continue  # every name holds the object it held
        for name in {**then, **now}:
            if then.get(name) == now.get(name):
                continue
            was, got = then_atoms.get(name, _Empty), now_atoms.get(name, _Empty)
            if was is _Empty or got is _Empty or _token(was) != _token(got):
                changed.append(label.format(name))
    if not changed and after.roots == before.roots:
        return []
    streamed = False
    imported = after.module_count > before.module_count
    for label, then in before.roots.items():
        if _same(label, then, after.roots.get(label, _Empty), imported):
            continue
        if label in before.streamed:
            # One pickled root that changed can renumber the memo of those
            # read after it: only the first is surely changed itself.
            if streamed:
                continue
            streamed = True
        if label not in changed:
            changed.append(label)
    return changed


def checked_shim(inner, nonce, whole_args):
    def checked(_f, _a, _k):
        return run_checked(inner, _f, _a, _k, nonce, whole_args)

    return checked


def run_checked(inner, f, a, k, nonce, whole_args):
    """Runs the call (through `inner`, a shim, or directly) between two
    fingerprints; a call that changed, or may have changed, anything
    besides its arguments gives (nonce, what) instead of its reply."""
    _prepare()
    before = fingerprint(f, a, k, whole_args)
    if before.unread:
        return (nonce, "cannot check " + ", ".join(before.unread))
    reply = inner(f, a, k) if inner is not None else f(*a, **k)
    after = fingerprint(f, a, k, whole_args, before)
    changed = changes(before, after)
    if changed:
        return (nonce, "changed " + ", ".join(changed))
    return reply
