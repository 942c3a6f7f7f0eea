# The reconstructors of pickled nubera.overflow wrappers (see
# interception/wrappers.cpp). Compiled at import by the module, which sets
# `_OverflowCallable` (its wrapper type) in the namespace first.


def _identity_factory():
    def identity(func):
        return func

    return identity


def _load_by_name(module, qualname):
    import importlib

    found = importlib.import_module(module)
    for part in qualname.split("."):
        found = getattr(found, part)
    # The module sets `_OverflowCallable` in this file's namespace before it
    # runs: a name the linter cannot see defined.
    if type(found) is _OverflowCallable:  # noqa: F821
        return found._original
    return found


def _pickled_name(wrapper):
    # The (module, qualified name) under which the wrapper, or the function it
    # wraps, is found; None when the name finds neither.
    import sys

    own = wrapper.__dict__
    module, qualname = own.get("__module__"), own.get("__qualname__")
    if type(module) is not str or type(qualname) is not str or "<locals>" in qualname:
        return None
    found = sys.modules.get(module)
    if found is None:
        return None
    try:
        for part in qualname.split("."):
            found = getattr(found, part)
    except Exception:
        return None
    if found is wrapper or found is wrapper._original:
        return (module, qualname)
    return None
