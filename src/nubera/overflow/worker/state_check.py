# The state check run in the worker around one call. The rule: a call may
# change its arguments (they come back through the write-back) and nothing
# else the caller could see; where the check finds it changed anything else,
# or cannot read something it could have changed, the worker replies with
# what instead of the call's reply, and the call runs locally.
#
# The check takes a fingerprint of what the call can reach before the call
# and again after it, and compares them root by root (`fingerprint`,
# `changes`): the function's globals (by what its code uses of them,
# check_code.py), closures, defaults and the program's modules they reach
# (check_namespaces.py), the arrays among them, by their bytes
# (check_arrays.py), and the process-wide settings and registries no
# pickle carries (check_settings.py, process_state.py). Around the call the
# sets go in the caller's order (orders.py), the namespace watch looks
# for dynamic reach (reach.py) and every effect outside the process is
# stopped before it happens (effects.py).
#
# Plain Python with the standard library (and cloudpickle's reducers, when
# the worker has them): the worker may not have this package. Compiled
# after the library rule (library.py), the set orders (orders.py), the rule
# on a library's caches (caches.py) and the readers of process-wide state
# (process_state.py), and before the files named above, into a worker
# module of its own, sent to a worker once (execution/check.cpp).
#
# The check runs twice per call, so what a reading can keep it keeps, each
# for as long as a guard shows it stands: a dict's version tag (which the
# interpreter gives no other dict, nor any other state of it, ever), the
# object a context variable holds, the function's code; where no guard
# holds, the value is read again (library.py: `Kept`, `version_view`).
import functools as _functools
import sys
import types as _types
from pickle import loads as _pickle_loads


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


def _why(exc):
    # Why a value could not be read, as a refusal names it.
    if isinstance(exc, RecursionError):
        return "too deep to check"
    if isinstance(exc, Unreadable):
        return str(exc)
    return f"cannot read it ({type(exc).__name__})"


def _content(cell):
    try:
        return cell.cell_contents
    except ValueError:
        return _Empty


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
        known = (code, *_called_uses(code))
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


@_functools.cache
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
        if type(a) not in ATOMS and made_at_run_time(type(a)) and walk.own(type(a)):
            streamed(f"class of argument {i}", type(a))
    for i, a in enumerate(given):
        if type(a) in ATOMS:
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


def _same(label, then, now):
    if then == now:
        return True
    if type(then) is _Alive:  # (process_state.py)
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
    # A worker that must end after the call keeps the check's own refusal,
    # which it knows by this mark.
    checked.__refusal_mark__ = nonce
    return checked


def run_checked(inner, f, a, k, nonce, whole_args, request=None):
    """Runs the call (through `inner`, a shim, or directly) between two
    fingerprints; a call that changed, or may have changed, anything
    besides its arguments gives (nonce, what) instead of its reply, and
    one that must run locally only this once (nonce, what, True).
    `request`: the bytes of the request that brought it, if lent."""
    # The sets go in the caller's order before anything reads them.
    unordered, rebuilt = orders_taken(k, f)  # (set orders, compiled first)
    if unordered is not None:
        return (nonce, unordered)
    _load_context(getattr(inner, "context", None))
    prepare = getattr(inner, "prepare", None)
    if prepare is not None:
        prepare(f)
    before = fingerprint(f, a, k, whole_args, request=request)
    if before.unread:
        return (nonce, "cannot check " + ", ".join(before.unread))
    why = reach_refusal(f, a, k)  # (worker/reach.py)
    if why is not None:
        return (nonce, why)
    watch = _Watch(f)  # (worker/reach.py)
    effects = _Effects()  # (worker/effects.py)
    try:
        with _Loads() as loads, watch, effects:
            reply = inner(f, a, k) if inner is not None else f(*a, **k)
    except Exception:
        if watch.why is None and watch.loaded is None and effects.why is None:
            raise
    if effects.why is not None:
        return (nonce, effects.why)
    if watch.why is not None:
        return (nonce, watch.why)
    if watch.loaded is not None:  # run locally this once
        # the modules it loaded named: the caller reads them for later calls
        return (nonce, "loads the program's module " + watch.loaded, watch.fresh)
    if loads.printed:  # run locally this once: the module is loaded here now
        return (nonce, "printed while a module first loaded", True)
    changed = rebuilt_changed(rebuilt) if rebuilt else None
    if changed is not None:
        return (nonce, changed)
    after = fingerprint(f, a, k, whole_args, before, loads)
    changed = changes(before, after)
    if changed:
        return (nonce, "changed " + ", ".join(changed))
    return reply
