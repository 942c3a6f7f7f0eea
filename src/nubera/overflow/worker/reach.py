# Whether a call in the worker could see other namespaces than the caller's.
# Compiled after the library rule and the state check (their names are this
# module's), so that `run_checked` asks it around each call.
#
# The rule: a function that came by value runs with a namespace holding the
# names its code loads, and a program module the worker imports is the
# worker's own copy, not the caller's. Whatever reaches a namespace other
# than by those names reads something else than it would plainly, and may
# not even fail. So a call runs locally (its worker reply is refused) when,
# in the worker:
# - the program's code it carries reaches a namespace dynamically:
#   `globals()`, `vars()`, `eval`/`exec`, `__import__`, `importlib`,
#   `sys.modules`, frames or a function's `__globals__` (read from the
#   bytecode of every program function and method the call reaches); or it
#   holds the worker's own `__main__` (the caller's one came by name);
# - while it runs, any code evaluates code made from text (eval, exec, a
#   string annotation resolved) or takes a frame of the program's code (as
#   library code that reads its caller's names does), outside the loading
#   of a library module;
# - while it runs, an import statement gives one of the program's modules:
#   the worker's copy, loaded afresh or left by an earlier call.
# The bytecode reading is cached per code object; the watch costs nothing
# but for the events it hears.

import builtins as _reach_builtins
import dis as _dis
import sys
import types as _types

# Taken from the files compiled before this one: the library rule's
# `program_module`, `program_code` and `library_file`, the state check's
# `_names` (the globals a code object loads) and `_content` (a cell's value).
_library_rule = (program_module, program_code, library_file)  # noqa: F821
program_module, program_code, library_file = _library_rule
_loaded_names, _cell_value = _names, _content  # noqa: F821

_REACH_NAMES = frozenset(
    ("globals", "vars", "eval", "exec", "__import__", "importlib", "import_module")
)
_REACH_ATTRS = frozenset(
    (
        "modules",
        "import_module",
        "_getframe",
        "currentframe",
        "stack",
        "getouterframes",
        "f_globals",
        "f_locals",
        "f_back",
        "__globals__",
        "get_type_hints",
    )
)
_REACH_LOADS = frozenset(("LOAD_GLOBAL", "LOAD_NAME", "LOAD_DEREF", "LOAD_CLASSDEREF"))
_REACH_ATTR_OPS = frozenset(("LOAD_ATTR", "LOAD_METHOD"))
_REACH_CODE = {}  # code -> whether it reaches a namespace dynamically
_REACH_MOST = 2000  # program functions and classes looked at per call, at most
_ENGINE_FILE = "<nubera.overflow"
_IMPORTING = "<frozen importlib"


def _code_reaches(code):
    got = _REACH_CODE.get(code)
    if got is not None:
        return got
    got = False
    for ins in _dis.get_instructions(code):
        name = ins.argval
        if type(name) is not str:
            continue
        if ins.opname in _REACH_LOADS or ins.opname == "IMPORT_NAME":
            if name.partition(".")[0] in _REACH_NAMES:
                got = True
                break
        elif ins.opname in _REACH_ATTR_OPS and name in _REACH_ATTRS:
            got = True
            break
    if not got:
        got = any(type(c) is _types.CodeType and _code_reaches(c) for c in code.co_consts)
    _REACH_CODE[code] = got
    return got


def _functions_of(cls):
    for v in vars(cls).values():
        v = getattr(v, "__func__", v)  # static and class methods
        if type(v) is property:
            yield from (g for g in (v.fget, v.fset, v.fdel) if g is not None)
        else:
            yield v


def reach_refusal(f, args, kwargs):
    """Why the call cannot run with the namespaces the worker has (None:
    it can): what the program's code it carries reaches, looked at before
    the call."""
    main = sys.modules.get("__main__")
    for v in (*args, *kwargs.values()):
        if v is main and v is not None:
            return "holds the worker's __main__"
    stack, seen = [f], set()
    while stack:
        obj = stack.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        if len(seen) > _REACH_MOST:
            return "reaches more program code than it reads"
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
        if _code_reaches(code):
            return "reaches its namespace dynamically (in " + code.co_name + ")"
        space = obj.__globals__
        for name in _loaded_names(code)[0]:
            v = space.get(name)
            if v is main and v is not None:
                return "holds the worker's __main__"
            if v is not None and (type(v) is _types.FunctionType or isinstance(v, type)):
                stack.append(v)
        for cell in obj.__closure__ or ():
            v = _cell_value(cell)
            if v is main and v is not None:
                return "holds the worker's __main__"
            if type(v) is _types.FunctionType or isinstance(v, type):
                stack.append(v)
    return None


_WATCHING = [None]  # the `_Watch` of the call running, if any
_HEARING = [False]  # the audit hook is in place (it cannot be taken out)


def _importing(frame):
    # Whether the frame runs inside the loading of a module.
    while frame is not None:
        if frame.f_code.co_filename.startswith(_IMPORTING):
            return True
        frame = frame.f_back
    return False


def _heard(event, args):
    w = _WATCHING[0]
    if w is None or w.why is not None or w.inside:
        return
    if event == "exec":
        code = args[0] if args else None
        made = type(code) is _types.CodeType and code.co_filename[:1] == "<"
        if not made or code.co_filename.startswith((_ENGINE_FILE, "<frozen")):
            return
        why = "runs code made from text"
    elif event == "sys._getframe":
        frame = args[0] if args else None
        if frame is None or library_file(frame.f_code.co_filename):
            return
        why = "takes a frame of the program's code"
    else:
        return
    w.inside = True
    try:
        caller = sys._getframe(1)
        if caller.f_code.co_filename.startswith(_ENGINE_FILE) or _importing(caller):
            return
    finally:
        w.inside = False
    w.why = why


class _Watch:
    """Notes, while the call runs, what reaches namespaces the worker does
    not share with the caller (`why`: None while nothing did)."""

    __slots__ = ("why", "inside", "was")

    def __init__(self):
        self.why = None
        self.inside = False
        self.was = None

    def __enter__(self):
        if not _HEARING[0]:
            sys.addaudithook(_heard)
            _HEARING[0] = True
        self.was = _reach_builtins.__import__
        _reach_builtins.__import__ = self._import
        _WATCHING[0] = self
        return self

    def __exit__(self, *exc):
        _WATCHING[0] = None
        if _reach_builtins.__import__ == self._import:
            _reach_builtins.__import__ = self.was

    def _import(self, name, globals=None, locals=None, fromlist=(), level=0):
        mod = self.was(name, globals, locals, fromlist, level)
        if self.why is None and _WATCHING[0] is self:
            # The modules the statement names, each as loaded under its name.
            modules = sys.modules
            base = name if not level else getattr(mod, "__name__", None)
            names = [name, name.partition(".")[0]] if not level else [base]
            names.extend(f"{base}.{item}" for item in fromlist or () if type(base) is str)
            for full in names:
                m = modules.get(full)
                if m is not None and getattr(m, "__name__", None) == full and program_module(m):
                    self.why = "imports the program's module " + full
                    break
        return mod
