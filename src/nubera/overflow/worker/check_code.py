# What a function's code says it does with its module's namespace, read
# from its bytecode alone. The rule: for each global name the code loads,
# the chain of attributes and keys it takes from the value (`M.A.B`,
# `T["k"]`); a value used in any other way is read whole, and code that
# reaches its namespace without naming what it takes (`globals()`, `eval`,
# `sys.modules[...]`, a name it computes) has its namespace read whole.
# The check reads of each global what this says the code can reach.
import functools as _functools
import types as _types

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


# What code says is read once per code (`functools.cache`): code objects
# compare by content, so a function that comes by value again finds its
# reading, and nothing a call does changes what code says.
@_functools.cache
def _names(code):
    # Read from the bytecode: (the names that `LOAD_GLOBAL` and its kin
    # look up in the module, not attribute names; the modules it imports).
    import dis

    names, imports = {}, {}
    for c in nested_codes(code):
        for ins in dis.get_instructions(c):
            if ins.opname in _NAME_OPS:
                names[ins.argval] = None
            elif ins.opname == "IMPORT_NAME" and ins.argval:
                imports[ins.argval.partition(".")[0]] = None
    return (tuple(names), tuple(imports))


# How a function uses its globals, read from its bytecode: for each name a
# tree of the attributes and keys loaded on its value in a chain (`M.A.B`,
# `T["k"]`, `T[x]` with `x` a parameter the function never rebinds). A node
# holding `None` is a value used in any other way (passed on, returned,
# iterated, its method called, ...): it is read whole. Any instruction the
# chain does not know ends it that way.
_CHAIN_ATTR = frozenset(("LOAD_ATTR", "LOAD_METHOD"))
_CHAIN_STORE = frozenset(("STORE_ATTR", "DELETE_ATTR"))
_SUBSCR_STORE = frozenset(("STORE_SUBSCR", "DELETE_SUBSCR"))
# Of the atoms (library.py), those a chain follows as a key (`T["k"]`):
# hashable, and one key to one entry.
_KEY_TYPES = frozenset((type(None), bool, int, float, complex, str, bytes))
_WRITE = ("write", None)  # the edge of a dict the code binds or deletes keys of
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


# ({name: tree}, whether it reaches its namespace whole, whether it binds
# names there by a name it computes, whether a key is one of its
# parameters)
@_functools.cache
def _uses(code, top=True):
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
    return (trees, dynamic, binds, keyed)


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
