# Whether a call in the worker sees the namespaces it would see plainly.
# Compiled after the library rule and the state check (their names are this
# module's): `run_checked` asks it around each call.
#
# The rule: a function that came by value runs in the worker with a
# namespace holding only the names its code loads, and a program module the
# worker loads is the worker's own copy. Code that reaches a namespace by
# any other way reads something else than it would plainly, and need not
# fail. So the worker refuses a call of a function that came by value, and
# the function stays local, when:
# - the program's code it carries reaches a namespace dynamically
#   (`globals()`, `vars()`, `eval`/`exec`, `__import__`, `importlib`,
#   `sys.modules`, frames, a function's `__globals__`), read from the
#   bytecode of every program function and method it reaches whose
#   namespace is such a partial one (held by name, in containers and in
#   objects at any depth); or it holds the worker's own `__main__` (the
#   caller's came by name, as the worker's); `globals`, `vars`, `eval` and
#   `exec` reached through `builtins` count as the names do;
# - while it runs, code other than a library module's loading evaluates
#   code made from text (eval, exec, a string annotation resolved) or takes
#   a frame whose namespace is a partial one (library code reading its
#   caller's names: a query string's `@name`), or the program's code reads
#   the worker's own `__main__`, by whatever route it found it (a name in
#   `sys.modules` however looked up, `inspect.getmodule`,
#   `pkgutil.resolve_name`, an import by another name).
# And a call that loads one of the program's modules for the first time in
# the worker runs locally that once: the module, loaded as the caller loads
# it when it runs the call, then stays in the worker for later calls, whose
# check reads it as any module they import.
# The bytecode reading is kept per code object; the watch costs nothing but
# for the events it hears.

import builtins as _builtins
import dis as _dis
import functools as _functools
import sys
import types as _types

# Names from the files compiled before this one (unseen by the linter): the
# library rule's `program_module` and `program_code`; the state check's
# `_names` (the globals a code object loads) and `_content` (a cell's value).

_REACH_NAMES = frozenset(
    (
        "globals",
        "vars",
        "eval",
        "exec",
        "__import__",
        "importlib",
        "import_module",
        "modules",
    )
)
# What reaches namespaces when read as an attribute of the module that holds
# it: `sys.modules`, `builtins.globals` (`model.eval()` is no reach).
_HOLDERS = {"modules": sys, **{n: _builtins for n in ("globals", "vars", "eval", "exec")}}
# Attributes that give frames, namespaces or modules by name (frames taken
# by library code, `inspect.stack()` among them, the watch sees as they are
# taken). `modules` counts on `sys` only: `model.modules()` is no reach.
_REACH_ATTRS = frozenset(
    (
        "import_module",
        "_getframe",
        "currentframe",
        "f_globals",
        "f_locals",
        "f_back",
        "__globals__",
        "get_type_hints",
    )
)
_REACH_LOADS = frozenset(("LOAD_GLOBAL", "LOAD_NAME", "LOAD_DEREF", "LOAD_CLASSDEREF"))
_REACH_ATTR_OPS = frozenset(("LOAD_ATTR", "LOAD_METHOD"))
_REACH_MOST = 2000  # functions and classes looked at per call, at most
_REACH_ITEMS = 256  # a container of more items is data: its items are not looked at
_REACH_DATA = 50000  # containers of data only looked into per call, at most
_CODE_KINDS = frozenset((_types.FunctionType, _types.MethodType))
_CONTAINERS = frozenset((list, tuple, dict, set, frozenset))
_ENGINE_FILE = "<nubera.overflow"
_IMPORTING = "<frozen importlib"


@_functools.cache
def _code_reaches(code):
    """Whether the code reaches a namespace dynamically, by its names alone,
    and the (global, attribute) pairs it reads of `_HOLDERS` (a reach when
    the global is the module that holds it: `sys.modules`,
    `builtins.globals`)."""
    reaches, holders, imported, held = False, set(), set(), set()
    for c in nested_codes(code):
        last = None  # the name the previous instruction loaded
        for ins in _dis.get_instructions(c):
            name = ins.argval
            if type(name) is not str:
                last = None
                continue
            if ins.opname in _REACH_LOADS or ins.opname == "IMPORT_NAME":
                reaches = reaches or name.partition(".")[0] in _REACH_NAMES
                if ins.opname == "IMPORT_NAME":
                    imported.add(name)
            elif ins.opname in _REACH_ATTR_OPS:
                reaches = reaches or name in _REACH_ATTRS
                holder = _HOLDERS.get(name)
                if holder is not None:
                    held.add(holder.__name__)
                    if last is not None:
                        holders.add((last, name))
            last = name if ins.opname in _REACH_LOADS or ins.opname == "LOAD_FAST" else None
    # `sys` or `builtins` imported in the code itself, under whatever name.
    reaches = reaches or not held.isdisjoint(imported)
    return (reaches, tuple(holders))


def _functions_of(cls):
    for v in vars(cls).values():
        v = getattr(v, "__func__", v)  # static and class methods
        if type(v) is property:
            yield from (g for g in (v.fget, v.fset, v.fdel) if g is not None)
        else:
            yield v


def _partial(space):
    # Whether a namespace is no loaded module's: a function that came by
    # value has one holding only the names its code loads.
    mod = sys.modules.get(space.get("__name__"))
    return getattr(mod, "__dict__", None) is not space


def _root(f):
    return getattr(f, "__func__", f)


def _held(v, main, stack):
    # Puts what runs code or holds it among `v` (a value the code holds) on
    # `stack`: a function, method or class, a small container (looked into
    # in turn, at any depth), an object of a class made at run time (its
    # class, and the attributes its own dict holds). True when `v` is the
    # worker's `__main__`.
    if v is main:
        return True
    kind = type(v)
    if kind in _CODE_KINDS or isinstance(v, type):
        stack.append(v)
    elif kind is _functools.partial:
        stack.extend((v.func, v.args, v.keywords))
    elif kind in _CONTAINERS:
        if v and len(v) <= _REACH_ITEMS:
            stack.append(v)
    elif made_at_run_time(kind):
        stack.append(kind)
        space = _plain_instance(v)  # (check_namespaces.py)
        if space:
            stack.append(space)
    return False


def _looked_into(items, main, stack):
    # Each item of a container as `_held` takes it: None when one is the
    # worker's `__main__`, else whether any was put on the stack.
    depth = len(stack)
    for item in items:
        if type(item) not in ATOMS and _held(item, main, stack):
            return None
    return len(stack) > depth


def reach_refusal(f, args, kwargs):
    """Why the call cannot run with the namespaces the worker has (None:
    it can): what the program's code it carries reaches, looked at before
    the call."""
    main = sys.modules.get("__main__", _Empty)
    stack, seen = [f], set()
    data = 0  # containers met that hold data only
    for v in (*args, *kwargs.values()):
        if _held(v, main, stack):
            return "holds the worker's __main__"
    while stack:
        obj = stack.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        if len(seen) - data > _REACH_MOST or data > _REACH_DATA:
            return "reaches more program code than it reads"
        kind = type(obj)
        if kind in _CONTAINERS:
            found = _looked_into(obj.values() if kind is dict else obj, main, stack)
            if found is None:
                return "holds the worker's __main__"
            data += not found  # one that holds data only is no step of the walk
            continue
        if type(obj) is _types.MethodType:
            stack.extend((obj.__func__, type(obj.__self__)))
            continue
        if isinstance(obj, type):
            if program_code(obj):
                stack.extend(_functions_of(obj))
            continue
        if type(obj) is not _types.FunctionType:
            continue
        if obj is not f and not program_code(obj):
            continue
        code = obj.__code__
        space = obj.__globals__
        reaches, holders = _code_reaches(code)
        if (reaches or any(space.get(h) is _HOLDERS[a] for h, a in holders)) and _partial(space):
            return "reaches its namespace dynamically (in " + code.co_name + ")"
        held = [space.get(name) for name in _names(code)[0]]
        held.extend(_content(cell) for cell in obj.__closure__ or ())
        held.extend(obj.__defaults__ or ())
        for v in held:
            if v is not None and _held(v, main, stack):
                return "holds the worker's __main__"
    return None


_WATCHING = [None]  # the `_Watch` of the call running, if any
_HEARING = [False]  # the audit hook is in place (it cannot be taken out)
# Whether it heard the event raised to try it: a hook before it that refuses
# a new hook a place (one that raises RuntimeError) is obeyed silently.
_HEARD = [False]
_HEARD_TRY = "nubera.overflow.reach_heard"


def _importing(frame):
    # Whether the frame runs inside the loading of a module.
    while frame is not None:
        if frame.f_code.co_filename.startswith(_IMPORTING):
            return True
        frame = frame.f_back
    return False


def _note(w, why):
    # `why`, unless the code asking (below the hook or wrapper calling this)
    # is the engine's or a module's loading.
    w.inside = True
    try:
        caller = _GETFRAME(2)
        if caller.f_code.co_filename.startswith(_ENGINE_FILE) or _importing(caller):
            return
    finally:
        w.inside = False
    w.why = why


_GETFRAME = sys._getframe
# Where the audit event of `sys._getframe` names the frame it gives (before
# 3.11 it names the frame asking for one).
_GIVEN_FRAME_HEARD = sys.version_info >= (3, 11)
_TAKES_FRAME = "takes a frame of the program's code"


def _heard(event, args):
    if event != "sys._getframe" and event != "exec":
        # Most events, passed over first: every event of the process comes
        # here (logging reads frames' code several times for each record).
        if event == _HEARD_TRY:
            _HEARD[0] = True
        return
    w = _WATCHING[0]
    if w is None or w.why is not None or w.inside:
        return
    if event == "exec":
        code = args[0] if args else None
        made = type(code) is _types.CodeType and code.co_filename[:1] == "<"
        if made and not code.co_filename.startswith((_ENGINE_FILE, "<frozen")):
            # Text run by a library in its own namespace (a named tuple, a
            # data class, a decorator's generated wrapper) reads nothing of
            # the program's; text the program's own code runs may.
            if _program_frame(_GETFRAME(1)):
                _note(w, "runs code made from text")
    elif event == "sys._getframe" and _GIVEN_FRAME_HEARD:
        frame = args[0] if args else None
        if frame is not None and _partial(frame.f_globals):
            _note(w, _TAKES_FRAME)


def _program_frame(frame):
    # Whether the frame runs the program's code: in a namespace that came by
    # value, or in a module of the program.
    space = frame.f_globals
    return _partial(space) or program_module(sys.modules.get(space.get("__name__")))


def _watched_getframe(depth=0):
    # `sys._getframe` while a call is watched, where its audit event names
    # the frame asking (before 3.11): the frame it gives (the event covers
    # names bound to the original).
    frame = _GETFRAME(depth + 1)
    w = _WATCHING[0]
    if w is not None and w.why is None and not w.inside and _partial(frame.f_globals):
        _note(w, _TAKES_FRAME)
    return frame


_MODULE_GET = _types.ModuleType.__getattribute__
_READS_MAIN = "reads the worker's own __main__"


# Builtins through which code reads attributes by a name it computes.
_READS_BY_NAME = frozenset(("getattr", "hasattr", "vars", "dir", "__dict__"))


@_functools.cache
def _attribute_reads(code):
    # The code's attribute loads by offset (the name each reads), and
    # whether it reads attributes by name.
    loads = {i.offset: i.argval for i in _dis.get_instructions(code) if i.opname in _REACH_ATTR_OPS}
    return loads, not _READS_BY_NAME.isdisjoint(code.co_names)


def _code_reads(frame, name):
    # Whether the frame's own code reads `name` of the module: an attribute
    # load it stands at, or a read by a computed name. (A library reading
    # on its behalf, the pickler finding a class by its name, fails where
    # the module lacks it: the call then raises and runs locally.)
    loads, by_name = _attribute_reads(frame.f_code)
    return by_name or loads.get(frame.f_lasti) == name


class _WatchedMain(_types.ModuleType):
    """The class of the worker's own `__main__` while a call is watched: the
    program's code reading it, by whatever route it found it, would read
    the worker's names where it plainly reads its own program's. The read
    is noted (`read_main`) and refuses the call if it returns; one that
    raises runs locally as any call that raised in the worker."""

    def __getattribute__(self, name):
        w = _WATCHING[0]
        if w is not None and not w.read_main and not w.inside:
            w.inside = True  # (what `_program_frame` reads passes straight through)
            try:
                reader = _GETFRAME(1)
                w.read_main = (
                    _program_frame(reader)
                    and not reader.f_code.co_filename.startswith(_ENGINE_FILE)
                    and not _importing(reader)
                    and _code_reads(reader, name)
                )
            finally:
                w.inside = False
        return _MODULE_GET(self, name)


class _Watch:
    """Notes, while a call of a function that came by value runs, what
    reaches namespaces the worker does not share with the caller (`why`:
    None while nothing did), and which of the program's modules the call
    loaded first (`loaded`): the worker's own copies."""

    __slots__ = ("why", "inside", "on", "count", "loaded", "fresh", "main", "read_main")

    def __init__(self, f):
        self.why = None
        self.inside = False
        space = getattr(_root(f), "__globals__", None)
        self.on = type(space) is dict and _partial(space)
        self.count = 0  # modules loaded before the call
        self.loaded = None
        self.fresh = ()  # all the program's modules it loaded first
        self.main = None  # the worker's `__main__`, while its class is `_WatchedMain`
        self.read_main = False  # the program's code read it

    def __enter__(self):
        if self.on:
            if not _HEARING[0]:
                sys.addaudithook(_heard)
                _HEARING[0] = True
                try:
                    sys.audit(_HEARD_TRY)
                except Exception:  # a hook that refuses it: the wrapper stays
                    pass
            self.count = len(sys.modules)
            if not (_GIVEN_FRAME_HEARD and _HEARD[0]):
                # Where the event names the frame it gives, `_heard` sees
                # every frame taken already; the wrapper would look twice
                # (logging takes one for each record).
                sys._getframe = _watched_getframe
            main = sys.modules.get("__main__")
            if type(main) is _types.ModuleType:
                main.__class__ = _WatchedMain
                self.main = main
            _WATCHING[0] = self
        return self

    def __exit__(self, *exc):
        if not self.on:
            return
        _WATCHING[0] = None
        if sys._getframe is _watched_getframe:
            sys._getframe = _GETFRAME
        main, self.main = self.main, None
        if main is not None and type(main) is _WatchedMain:
            main.__class__ = _types.ModuleType
        if self.read_main and exc[0] is None and self.why is None:
            self.why = _READS_MAIN
        # `sys.modules` keeps modules in the order they came.
        modules = sys.modules
        if len(modules) != self.count:
            fresh = []
            for full in list(modules)[self.count :]:
                m = modules.get(full)
                own = m is not None and getattr(m, "__name__", None) == full
                if own and program_module(m):
                    fresh.append(full)
            if fresh:
                self.loaded = fresh[0]
                self.fresh = tuple(fresh)
