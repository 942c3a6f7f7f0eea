# The one rule that tells the program's own code from library code, for the
# whole engine: the analysis and the client in the caller, the state check
# and the shims in the worker. Its text is compiled into each of the worker's
# modules and, at import, into the module's `_library`; standard library
# only.
#
# A file is library code when it lies in one of the interpreter's library
# directories (its standard library, the interpreter's and `site`'s package
# directories, the user's site directory) or in a directory named
# site-packages or dist-packages, wherever that is (another environment's
# packages on the path). A module is the program's when it is not the module
# found under its own name (it came by value) or when its file is not library
# code; one without a file (built in, or a namespace) is not. A function or
# class is the program's when it is not found where its name says (it came
# by value) or when its module is the program's.
import os as _os
import sys as _sys

_PACKAGE_DIRS = ("site-packages", "dist-packages")
_LIBRARY_DIRS = []  # library_dirs(), resolved, each ending in a separator
_LIBRARY_FILE = {}  # file name -> whether it is library code
_PROGRAM_MODULE = {}  # module name -> whether that module is the program's


def library_dirs():
    """The interpreter's library directories, absolute, found afresh."""
    import sysconfig

    paths = sysconfig.get_paths()
    found = {_os.path.abspath(paths[k]) for k in ("stdlib", "platstdlib") if paths.get(k)}
    return tuple(found | installed_dirs())


def installed_dirs():
    """The directories packages are installed in: the interpreter's and
    those `site` reports (a failure of `site` leaves its ones out)."""
    import sysconfig

    paths = sysconfig.get_paths()
    found = {_os.path.abspath(paths[k]) for k in ("purelib", "platlib") if paths.get(k)}
    try:
        import site

        found.update(_os.path.abspath(p) for p in site.getsitepackages())
        user = site.getusersitepackages()
        if type(user) is str:
            found.add(_os.path.abspath(user))
    except Exception:
        pass
    return found


def _under(path, dirs):
    # `path` in one of `dirs` (each ending in a separator) or in a package
    # directory, as given or with its links resolved.
    for form in {_os.path.abspath(path), _os.path.realpath(path)}:
        if form.startswith(dirs) or any(d in _PACKAGE_DIRS for d in form.split(_os.sep)):
            return True
    return False


def _with_separators(dirs):
    out = set()
    for d in dirs:
        out.add(_os.path.join(_os.path.abspath(d), ""))
        out.add(_os.path.join(_os.path.realpath(d), ""))
    return tuple(out)


def library_file(path, dirs=None):
    """Whether the file is library code: in `dirs` (default: the library
    directories) or in a package directory. A name that is no file (empty,
    or "<...>": code made from text) is not the program's file either."""
    if not path or type(path) is not str or path[:1] == "<":
        return True
    if dirs is not None:
        return _under(path, _with_separators(dirs))
    known = _LIBRARY_FILE.get(path)
    if known is None:
        if not _LIBRARY_DIRS:
            _LIBRARY_DIRS.append(_with_separators(library_dirs()))
        known = _LIBRARY_FILE[path] = _under(path, _LIBRARY_DIRS[0])
    return known


def installed_file(path):
    """Whether the file lies among installed packages (the standard library
    left out)."""
    return bool(path) and type(path) is str and _under(path, _with_separators(installed_dirs()))


def program_module(mod):
    name = getattr(mod, "__name__", None)
    if type(name) is not str or _sys.modules.get(name) is not mod:
        return True
    known = _PROGRAM_MODULE.get(name)
    if known is None:
        space = getattr(mod, "__dict__", None)
        path = space.get("__file__") if type(space) is dict else None
        known = _PROGRAM_MODULE[name] = type(path) is str and not library_file(path)
    return known


def program_code(obj):
    mod = _sys.modules.get(getattr(obj, "__module__", None) or "")
    if mod is None:
        return True
    held = mod
    for part in (getattr(obj, "__qualname__", None) or "<locals>").split("."):
        held = None if part == "<locals>" else getattr(held, part, None)
        if held is None:
            break
    return held is not obj or program_module(mod)
