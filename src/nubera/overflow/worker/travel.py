# How worker code of nubera.overflow travels to a worker once: an object
# made there by a factory of a worker module (a module made from the texts
# of worker files, named for them: execution/worker_code.cpp). To a worker
# not known to have the module it travels as a call of `_boot` (its code
# object only) with the module's text, which makes the module there the
# first time; to one known to have it, as a call of the factory by
# reference: a few bytes. An object the engine sends unchanged call after
# call (a shim made for the same settings) is kept by the worker under a
# name of its own the first time (`_keep`), and travels as that name from
# then on. Compiled at import by the module; standard library only.

import builtins as _builtins
import types as _types

_IMPORT = _builtins.__import__


def _boot(name, source, factory, made):
    # The module itself when `factory` is None.
    import sys

    mod = sys.modules.get(name)
    if mod is None:
        import types

        mod = types.ModuleType(name)
        exec(compile(source, "<nubera.overflow " + name + ">", "exec"), mod.__dict__)
        mod = sys.modules.setdefault(name, mod)
    return mod if factory is None else getattr(mod, factory)(*made)


class _Boot:
    # Unpickles as a function of `_boot`'s code.
    def __init__(self, code):
        self.code = code

    def __reduce__(self):
        return (_types.FunctionType, (self.code, {}))

    def __call__(self, *made):
        return _boot(*made)


_BOOT = _Boot(_boot.__code__)

# Kept objects a worker holds at most; the oldest go first. A name the
# caller sends after its object went fails to load as a missing module,
# and the caller sends the object again.
_KEPT_MOST = 32


def _keep(name, make, made, most):
    # Makes the object and keeps it as `sys.modules[name]`, a module that
    # calls it: a later request names it, and loading that name gives it.
    import sys
    import types

    class Kept(types.ModuleType):
        def __call__(self, *args, **kwargs):
            return self.kept(*args, **kwargs)

    obj = make(*made)
    kept = Kept(name)
    kept.kept = obj
    take = getattr(obj, "__takes_request__", None)
    if take is not None:  # the worker lends the request to what it calls
        kept.__takes_request__ = take
    held = sys.modules.get("_nubera_kept_")
    if held is None:
        held = sys.modules["_nubera_kept_"] = types.ModuleType("_nubera_kept_")
        held.names = []
    if name not in held.names:
        held.names.append(name)
    sys.modules[name] = kept
    while len(held.names) > most:
        sys.modules.pop(held.names.pop(0), None)
    return obj


_KEEP = _Boot(_keep.__code__)


class _Travelling:
    """A worker object: `maker(*made)`, `maker` being the factory named
    `code[2]` in this process's copy of the worker module `code[0]` (whose
    text is `code[1]`). Called here, it runs what the factory makes (made
    at the first such call: most only travel). Travels by reference to the
    factory when `_by_reference` is set."""

    def __init__(self, role, qualname, made, code, maker, wrapped=None):
        self.__name__ = role
        self.__qualname__ = qualname
        self.__wrapped__ = wrapped
        self._made = made
        self._code = code
        self._maker = maker
        self._by_reference = False
        self._run = None  # what the factory makes, at the first call here
        # The name a worker keeps this object under (None: not kept), and
        # whether the client's worker has it: it then travels as the name.
        self._kept = None
        self._named = False

    def __reduce__(self):
        kept = self._kept
        if kept is not None and self._named and _builtins.__import__ is _IMPORT:
            return (_IMPORT, (kept,))
        if self._by_reference:
            made = (self._maker, self._made)
        else:
            made = (_BOOT, (*self._code, self._made))
        if kept is None:
            return made
        return (_KEEP, (kept, *made, _KEPT_MOST))

    def __call__(self, _f, _a, _k):
        run = self._run
        if run is None:
            run = self._run = self._maker(*self._made)
        return run(_f, _a, _k)


def _factory(role, factory, code, maker):
    # A factory of shims of one kind, as the module publishes it.
    def make(*made):
        return _Travelling(role, factory + ".<locals>." + role, made, code, maker)

    make.__name__ = make.__qualname__ = factory
    return make


class _Checked(_Travelling):
    """The state check around `inner` (a shim, or None: the call itself),
    named for the reply it gives."""


def _checked(inner, nonce, whole_args, code, maker):
    role = "call" if inner is None else inner.__name__
    return _Checked(
        role, "_checked_shim.<locals>." + role, (inner, nonce, whole_args), code, maker, inner
    )


def _reduce_travelling(shim):
    # The travelling types' entry in copyreg's dispatch table (made with the
    # shims): a pickler finds it at once, instead of searching its tables in
    # vain before it asks the shim itself.
    return shim.__reduce__()


_SENDING = __import__("threading").local()


def _reduce_cached(wrapper):
    # A cache wrapper of the script itself (`__main__`), sent by this thread
    # for a remote run, travels as a wrapper made anew around its function
    # (itself sent by value), its cache empty: by reference the worker would
    # look for it in its own `__main__`. Otherwise pickled as ever.
    fn = getattr(wrapper, "__wrapped__", None)
    if (
        getattr(_SENDING, "on", False)
        and getattr(wrapper, "__module__", None) == "__main__"
        and fn is not None
    ):
        import functools

        params = wrapper.cache_parameters()
        return (
            type(wrapper),
            (fn, params["maxsize"], params["typed"], functools._CacheInfo),
            dict(wrapper.__dict__),
        )
    return wrapper.__reduce__()


def _send_caches(on):
    import copyreg
    import functools

    kind = getattr(functools, "_lru_cache_wrapper", None)
    if kind is not None and on:
        copyreg.dispatch_table.setdefault(kind, _reduce_cached)
    was = getattr(_SENDING, "on", False)
    _SENDING.on = on
    return was
