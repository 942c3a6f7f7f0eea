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
#
# With it, what every worker file reads of values and code the same way:
# which types are atoms, which classes were made at run time, a dict's
# version tag, the code nested in a code object, and a reading kept while
# the guards it was taken under stand (`Kept`).
import functools as _lib_functools
import os as _os
import sys as _sys
import types as _lib_types
from struct import calcsize as _calcsize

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


# Atoms: values of built-in classes that cannot be changed in place, so a
# change to one is a change of which value a name or place holds. (A slice
# may hold another object: what it holds is read where code reaches it.)
# A file that needs fewer (those the pickler writes by value alone, say)
# takes a named subset of these.
ATOMS = frozenset(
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

HEAP_TYPE = 1 << 9  # the interpreter's flag of a class made at run time


def made_at_run_time(cls):
    """Whether the class was made at run time (a `class` statement, `type()`)
    rather than written in C: only such a class can hold Python code or a
    dictionary of its own."""
    return bool(getattr(cls, "__flags__", 0) & HEAP_TYPE)


# Where a dict keeps its version tag, which every change to it moves (and
# nothing else does), in the interpreters known to keep one there; None
# elsewhere, where no reading can be kept by it.
VERSION_AT = (
    object.__basicsize__ + _calcsize("n")
    if _sys.implementation.name == "cpython" and _sys.version_info[:2] in ((3, 10), (3, 11))
    else None
)


_TAG_TYPE = []  # ctypes' 64-bit unsigned type, once a tag is first read


def version_view(d):
    """A live view of the dict's version tag (its `.value` reads the tag as
    it is now), or None where tags cannot be read. The view holds an
    address: keep the dict alive (and the same dict) as long as the view."""
    if VERSION_AT is None or not isinstance(d, dict):
        return None
    if not _TAG_TYPE:
        from ctypes import c_uint64

        _TAG_TYPE.append(c_uint64)
    return _TAG_TYPE[0].from_address(id(d) + VERSION_AT)


def dict_version(d):
    """The dict's version tag now, or None where tags cannot be read."""
    view = version_view(d)
    return None if view is None else view.value


def nested_codes(code):
    """The code object and the code nested in it (its functions, classes,
    comprehensions), outermost first. Code holds code only as constants, a
    tree its source bounds: no cycle to guard against."""
    found, todo = [], [code]
    while todo:
        c = todo.pop()
        found.append(c)
        todo.extend(x for x in reversed(c.co_consts) if type(x) is _lib_types.CodeType)
    return found


@_lib_functools.cache
def code_names(code):
    """The names the code and its nested code look up by name (`co_names`:
    globals, attributes, imported modules), each once, in the order first
    named. Code objects compare by content, so code that comes by value
    again finds its entry."""
    return tuple(dict.fromkeys(n for c in nested_codes(code) for n in c.co_names))


_BY_VALUE = (int, bytes)  # the guards compared by value: no foreign code in the comparison


def _same_guards(kept, guards):
    # Each guard the one kept: the same object, or an equal int or bytes.
    if len(kept) != len(guards):
        return False
    i = 0  # by index: a reading is taken often, and no `zip` is cheaper
    for a in kept:
        b = guards[i]
        if a is not b and not (type(a) is type(b) and type(a) in _BY_VALUE and a == b):
            return False
        i += 1
    return True


class Kept:
    """One reading, kept while the guards it was taken under stand.

    `get(guards, read, *args)` gives the reading kept when every guard is
    the one it was taken under (the same object, or an equal int or bytes:
    a count, the contents of an object's memory), and else `read(*args)`,
    kept with the new guards. `tagged(table, read, *args)` is the same
    guarded by a dict and its version tag (a view of the tag kept with it,
    so the tag is read without a foreign call; the dict kept too, so its
    address stays its own), and by `guards` as well. Either takes its guards
    before reading: a change made while reading moves them, and the next
    call reads afresh. What is kept is replaced in one step, so a thread
    never meets one reading's guards with another's reading."""

    __slots__ = ("held",)

    def __init__(self):
        self.held = None  # (guards, reading) or (table, view, tag, guards, reading)

    def get(self, guards, read, *args):
        held = self.held
        if held is not None:
            kept = held[0]  # `_same_guards`, spelt out: a reading is taken often
            if len(kept) == len(guards):
                i = 0
                for a in kept:
                    b = guards[i]
                    if a is not b and not (type(a) is type(b) and type(a) in _BY_VALUE and a == b):
                        break
                    i += 1
                else:
                    return held[1]
        guards = tuple(guards)
        reading = read(*args)
        self.held = (guards, reading)
        return reading

    def tagged(self, table, read, *args, guards=()):
        held = self.held
        if held is not None and held[0] is table:
            view = held[1]
            if view.value == held[2] and (guards is held[3] or _same_guards(held[3], guards)):
                return held[4]
        else:
            view = version_view(table)
            if view is None:  # no tag to go by: read every time
                return read(*args)
        tag = view.value
        guards = tuple(guards)
        reading = read(*args)
        self.held = (table, view, tag, guards, reading)
        return reading
