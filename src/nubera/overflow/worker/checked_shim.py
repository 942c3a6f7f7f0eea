# The checked shim of nubera.overflow: wraps the shim that runs one offloaded
# call in the worker's state check (state_check.py). Compiled at import by
# the module (execution/check.cpp); standard library only.

import types as _types


def _boot(inner, nonce, whole_args, source, name):
    import sys

    check = sys.modules.get(name)
    if check is None:
        import types

        check = types.ModuleType(name)
        exec(compile(source, "<nubera.overflow state check>", "exec"), check.__dict__)
        check = sys.modules.setdefault(name, check)
    return check.checked_shim(inner, nonce, whole_args)


class _Boot:
    # Unpickles as a function of `_boot`'s code.
    def __init__(self, code):
        self.code = code

    def __reduce__(self):
        return (_types.FunctionType, (self.code, {}))

    def __call__(self, *made):
        return _boot(*made)


_BOOT = _Boot(_boot.__code__)


class _CheckedShim:
    def __init__(self, inner, nonce, whole_args, source, name, maker=None):
        role = "call" if inner is None else inner.__name__
        self.__name__ = role
        self.__qualname__ = "_checked_shim.<locals>." + role
        self.__wrapped__ = inner
        self._made = (inner, nonce, whole_args, source, name)
        self._maker = maker

    def __reduce__(self):
        if self._maker is not None:
            return (self._maker, self._made[:3])
        return (_BOOT, self._made)

    def __call__(self, _f, _a, _k):
        return _BOOT(*self._made)(_f, _a, _k)
