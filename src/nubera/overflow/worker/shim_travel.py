# How a worker shim of nubera.overflow travels: a call of its factory in the
# shims' module, made in the worker from the module's text or, in a worker
# known to have it, by reference (see execution/shims.cpp). Compiled at
# import by the module; standard library only.

import types as _types


def _boot(factory, made, source, name):
    import sys

    shims = sys.modules.get(name)
    if shims is None:
        import types

        shims = types.ModuleType(name)
        exec(compile(source, "<nubera.overflow worker shims>", "exec"), shims.__dict__)
        shims = sys.modules.setdefault(name, shims)
    return getattr(shims, factory)(*made)


class _Boot:
    # Unpickles as a function of `_boot`'s code.
    def __init__(self, code):
        self.code = code

    def __reduce__(self):
        return (_types.FunctionType, (self.code, {}))

    def __call__(self, *made):
        return _boot(*made)


_BOOT = _Boot(_boot.__code__)


class _Shim:
    def __init__(self, role, factory, made, source, name, maker):
        self.__name__ = role
        self.__qualname__ = factory + ".<locals>." + role
        self._made = (factory, made, source, name)
        self._maker = maker
        self._by_reference = False
        self._run = maker(*made)

    def __reduce__(self):
        if self._by_reference:
            return (self._maker, self._made[1])
        return (_BOOT, self._made)

    def __call__(self, _f, _a, _k):
        return self._run(_f, _a, _k)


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


def _factory(role, factory, source, name, maker):
    def make(*made):
        return _Shim(role, factory, made, source, name, maker)

    make.__name__ = make.__qualname__ = factory
    return make
