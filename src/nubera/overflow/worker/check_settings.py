# The caller's settings and the process-wide registries a call can change
# without touching any value it was given: the environment, numpy's error
# and print settings, decimal's context, warnings filters, logging's
# loggers and levels, exit functions and finalizers, the random generators,
# the integer-digits limit, socket timeout, mimetypes' tables, pandas'
# options. The rule: each is read before and after the call, and one that
# differs refuses it, unless the difference is what a module first loaded
# during the call set up as it loaded (`_Loads`), which the caller's own
# import does as well. Each reading is kept while its guard (a dict's
# version tag, the object a context variable holds) shows it stands: a
# `Kept` (library.py) per reading.
import functools as _functools
import os
import sys
from ctypes import c_char as _c_char
from operator import getitem as _getitem

_ENVIRON = Kept()  # os.environ's table, by its tag


def _environ(loads):
    data = getattr(os.environ, "_data", None)
    if type(data) is not dict:
        return dict(os.environ)
    return _ENVIRON.tagged(data, dict, data)


def _environment(loads):
    # os.environ, and the C library's environment `os.putenv` changes.
    return (_environ(loads), _environ_block(loads))  # (process_state.py)


def _sys_path(loads):
    return (id(sys.path), tuple(sys.path))


def _numpy_errors(np, loads):
    # numpy's error settings as `geterr` and `geterrcall` give them, read
    # at once where numpy keeps them in one dict.
    # Where they are kept in a context variable, each change sets a new
    # object there: while it holds the one read last, that reading stands.
    read, var = _extobj_reader(np)
    if read is None:
        return (np.geterr(), np.geterrcall())
    if var is not None:
        try:
            held = var.get()
        except LookupError:
            held = None
        if held is not None:
            return _EXTOBJ.get((np, held), _extobj_read, read)
    return _extobj_read(read)


# numpy's error settings, by the object held in their context variable
_EXTOBJ = Kept()


def _extobj_read(read):
    reading = read()
    reading.pop("bufsize", None)
    return reading


# What is found once per module is kept by `functools.cache`, keyed by the
# module itself: nothing about it changes while it is the one loaded.
@_functools.cache
def _extobj_reader(np):
    # numpy's reader of its error settings, and the context variable that
    # holds them.
    core = getattr(np, "_core", None) or getattr(np, "core", None)
    read = getattr(getattr(core, "_multiarray_umath", None), "_get_extobj_dict", None)
    try:
        if read is None or set(read()) - {"bufsize"} != {*np.geterr(), "call"}:
            read = None
    except Exception:
        read = None
    var = getattr(getattr(core, "_multiarray_umath", None), "_extobj_contextvar", None)
    if type(var).__name__ != "ContextVar":
        var = None
    return read, var


# numpy's print options, by the tag of the table held in their context
# variable
_PRINT = Kept()


@_functools.cache
def _print_options_var(np):
    # The context variable that holds numpy's print options.
    arrayprint = getattr(getattr(np, "_core", None), "arrayprint", None)
    var = getattr(arrayprint, "format_options", None)
    return var if type(var).__name__ == "ContextVar" else None


def _print_options(np, loads):
    # Where numpy keeps them in a context variable, each change sets a new
    # table there: while it holds the table read last, unchanged since, that
    # reading stands.
    var = _print_options_var(np)
    if var is None:
        return np.get_printoptions()
    try:
        table = var.get()
    except LookupError:
        return np.get_printoptions()
    if type(table) is not dict:
        return np.get_printoptions()
    return _PRINT.tagged(table, np.get_printoptions, guards=(np,))


def _decimal_context(dec, loads):
    # The context's settings live in its own memory (`_decimal_memory`):
    # while the thread holds the context read last, its memory as it was
    # then, that reading stands.
    c = dec.getcontext()
    memory = _DECIMAL_MEMORY.get((dec, c), _decimal_memory, dec, c)
    if memory is None:
        return _decimal_reading(c)
    return _DECIMAL.get((c, memory.view.raw), _decimal_reading, c)


# A view of the memory of the decimal context read last (or None); the
# context's settings, by that context and its memory's contents
_DECIMAL_MEMORY = Kept()
_DECIMAL = Kept()


def _decimal_memory(dec, c):
    # A view of the memory of `c`, where each setting a context has is
    # kept, or None where that is not shown for this decimal (checked once
    # on a context of its own: changing each setting changes that memory).
    if not _decimal_kept_inline(dec) or type(c) is not dec.Context:
        return None
    return _object_memory(c)


@_functools.cache
def _decimal_kept_inline(dec):
    kind = getattr(dec, "Context", None)
    if type(kind) is not type or kind.__basicsize__ <= _HEAD or kind.__dictoffset__:
        return False
    try:
        c = kind()
        view = _object_memory(c).view
        other = dec.ROUND_UP if c.rounding != dec.ROUND_UP else dec.ROUND_DOWN
        for name, value in (
            ("prec", c.prec + 1),
            ("Emax", c.Emax - 1),
            ("Emin", c.Emin + 1),
            ("rounding", other),
            ("capitals", 1 - c.capitals),
            ("clamp", 1 - c.clamp),
            ("traps", None),
        ):
            was, then = view.raw, _decimal_reading(c)
            if value is None:
                c.traps[dec.Inexact] = not c.traps[dec.Inexact]
            else:
                setattr(c, name, value)
            if view.raw == was or _decimal_reading(c) == then:
                return False
        return True
    except Exception:
        return False


def _decimal_reading(c):
    return (
        c.prec,
        c.rounding,
        c.Emin,
        c.Emax,
        c.capitals,
        c.clamp,
        c.traps.copy(),  # a plain dict of each signal and whether it traps
    )


def _warnings_filters(warn, loads):
    if loads is None or not loads.filters:
        return (warn.defaultaction, tuple(warn.filters))
    filters = list(warn.filters)
    for item in loads.filters:
        if item in filters:
            filters.remove(item)
    return (warn.defaultaction, tuple(filters))


def _warnings_display(warn, loads):
    # What `logging.captureWarnings` swaps, and a program may set itself.
    return (warn.showwarning, warn.formatwarning)


class _Keyed(dict):
    """A setting kept per key (a logger's): a key that appears later counts
    only when `fresh` says its value is not what a new key starts with."""

    @staticmethod
    def fresh(value):
        return False


def _logger_state(logger, loads):
    handlers = logger.handlers
    return (
        logger.level,
        tuple((id(h), h.level) for h in handlers if loads is None or id(h) not in loads.handlers)
        if handlers
        else (),
        logger.disabled,
        logger.propagate,
    )


def _fresh_logger(state):
    # What `getLogger` makes, and makes alike in the caller on first use:
    # at no level, without handlers (bar those a module gave it as it
    # loaded, left out of the reading).
    level, handlers, disabled, propagate = state
    return not level and not disabled and propagate and not handlers


class _Loggers(_Keyed):
    fresh = staticmethod(_fresh_logger)


def _logging_state(lg, loads):
    state = _Loggers()
    root = lg.root
    state[None] = (_logger_state(root, loads), root.manager.disable)
    loggers = root.manager.loggerDict
    if loggers:
        kind = lg.Logger
        for name, logger in tuple(loggers.items()):
            if isinstance(logger, kind):
                state[name] = _logger_state(logger, loads)
    return state


def _logging_levels(lg, loads):
    names, levels = lg._levelToName, lg._nameToLevel
    if type(names) is not dict or type(levels) is not dict:
        return (tuple(names.items()), tuple(levels.items()))
    return (_LEVEL_NAMES.tagged(names, _items, names), _NAME_LEVELS.tagged(levels, _items, levels))


def _logging_factories(lg, loads):
    # What `setLogRecordFactory` and `setLoggerClass` set.
    return (lg.getLogRecordFactory(), lg.getLoggerClass())


# logging's two tables of level names, each by its tag
_LEVEL_NAMES = Kept()
_NAME_LEVELS = Kept()


def _items(table):
    return tuple(table.items())


def _finalizers(weakref, loads):
    # The finalizers themselves, held: one made during the call cannot take
    # the identity of one that was there.
    return tuple(weakref.finalize._registry)


def _exit_functions(atexit, loads):
    # Exit functions cannot be listed, only counted; those registered
    # through the module during the call are noted as they come. Threads'
    # exit functions are listed.
    threading = sys.modules.get("threading")
    listed = list(getattr(threading, "_threading_atexits", ()))
    counted = getattr(atexit, "_ncallbacks", None)
    count = None if counted is None else counted()
    if loads is None:
        return (count, tuple(listed), 0)
    for entry in loads.thread_exits:
        for i, fn in enumerate(listed):
            if fn is entry:
                del listed[i]
                break
    if count is not None:
        count -= loads.exits
    return (count, tuple(listed), loads.exit_calls)


def _fork_handlers(loads):
    # Fork handlers cannot be listed: those registered through
    # `os.register_at_fork` during the call are counted as they come.
    return 0 if loads is None else loads.fork_calls


_MAX_DIGITS = getattr(sys, "get_int_max_str_digits", None)


def _int_digits(loads):
    get = _MAX_DIGITS
    return None if get is None else get()


def _socket_timeout(sock, loads):
    return sock.getdefaulttimeout()


def _mimetypes_tables(mt, loads):
    # The tables are large: held by identity and size, and what changes one
    # in place goes through `MimeTypes.add_type`, noted as it comes.
    db = mt._db
    calls = 0 if loads is None else loads.type_calls
    pair = getattr(db, "types_map", None)
    inverse = getattr(db, "types_map_inv", None)
    if type(pair) is tuple and type(inverse) is tuple and len(pair) == 2 == len(inverse):
        # As the module makes them: two (immutable) pairs of tables. The
        # reading is kept while the database, its pairs and the module's map
        # are the same objects (held by the guards: their ids stay theirs)
        # and the rest it holds is as it was: whether inited, the sizes, the
        # calls.
        (a, b), (c, d) = pair, inverse
        guards = (db, pair, inverse, mt.types_map, mt.inited, len(a), len(b), len(c), len(d), calls)
        return _MIMETYPES.get(guards, _mimetypes_reading, mt, db, pair + inverse, calls)
    tables = () if db is None else (*db.types_map, *db.types_map_inv)
    if len(tables) == 4:
        return _mimetypes_reading(mt, db, tables, calls)
    held = (tuple(map(id, tables)), tuple(map(len, tables)))
    return (id(db), mt.inited, *held, id(mt.types_map), calls)


def _mimetypes_reading(mt, db, tables, calls):
    # The four tables spelt out, without maps.
    a, b, c, d = tables
    held = (id(a), id(b), id(c), id(d), len(a), len(b), len(c), len(d))
    return (id(db), mt.inited, *held, id(mt.types_map), calls)


_MIMETYPES = Kept()  # the tables' reading, while what it was read from stands
_PANDAS_LEAVES = Kept()  # where each option lies, while the config and its count stand


def _pandas_options(loads):
    # The options that differ from their defaults: nothing while pandas is
    # not loaded, so an option set in the call that loads it counts too.
    cfg = sys.modules.get("pandas._config.config")
    if cfg is None:
        return ()
    guards = (cfg._global_config, len(cfg._registered_options))
    tables, keys, defaults, names = _PANDAS_LEAVES.get(guards, _pandas_leaves, cfg)
    values = tuple(map(_getitem, tables, keys))
    if values == defaults:  # compared in C: at their defaults, as usual
        return ()
    return tuple((k, v) for k, v, d in zip(names, values, defaults) if not _is_default(d, v))


def _pandas_leaves(cfg):
    # Where each registered option's value is kept (a table and a key), its
    # default and its name.
    found = []
    for name, option in cfg._registered_options.items():
        *path, key = name.split(".")
        table = cfg._global_config
        for part in path:
            table = table.get(part)
            if type(table) is not dict:
                break
        if type(table) is dict and key in table:
            found.append((table, key, option.defval, name))
    return tuple(tuple(column) for column in zip(*found)) if found else ((), (), (), ())


def _is_default(default, v):
    return default is v or (type(v) is type(default) and type(v) in ATOMS and default == v)


_HEAD = object.__basicsize__


class _Memory:
    """A view of the memory of one object, kept alive with it, so that the
    address stays its own: its bytes are read without a foreign call."""

    __slots__ = ("held", "view")

    def __init__(self, held, address, size):
        self.held = held
        self.view = (_c_char * size).from_address(address)


def _object_memory(o):
    # An object's own memory past its header (reference count, type): the
    # state a generator written in C keeps inline.
    return _Memory(o, id(o) + _HEAD, type(o).__basicsize__ - _HEAD)


_RANDOM = Kept()  # the view of the random module's generator, by that generator


def _random_state(rnd, loads):
    inst = getattr(rnd, "_inst", None)
    if type(inst) is getattr(rnd, "Random", None):
        try:
            memory = _RANDOM.get((inst,), _object_memory, inst)
            return (memory.view.raw, inst.gauss_next)
        except Exception:
            pass
    return rnd.getstate()


# The views of the legacy generator's MT19937's state and of its own memory,
# by the two.
_MT_STATE = Kept()


def _mt_views(legacy, gen):
    return (_Memory(gen, gen.ctypes.state_address, 624 * 4 + 4), _object_memory(legacy))


def _numpy_state(npr, loads):
    legacy = getattr(getattr(npr, "mtrand", None), "_rand", None)
    gen = getattr(legacy, "_bit_generator", None)
    if type(gen).__name__ == "MT19937":
        try:
            state, own = _MT_STATE.get((legacy, gen), _mt_views, legacy, gen)
            return (id(gen), state.view.raw, own.view.raw)
        except Exception:
            pass
    state = npr.get_state()
    if type(state) is tuple:
        return tuple(x.tobytes() if hasattr(x, "tobytes") else x for x in state)
    import pickle

    return pickle.dumps(state)


def _scipy_errors(special, loads):
    return special.geterr()


# label, the module it is read from (None: read whatever is loaded), reader;
# the process-wide state of process_state.py last
_SETTINGS = (
    ("random module state", "random", _random_state),
    ("numpy random state", "numpy.random", _numpy_state),
    ("os.environ", None, _environment),
    ("working directory", None, lambda loads: os.getcwd()),
    ("sys.path", None, _sys_path),
    ("numpy error settings", "numpy", _numpy_errors),
    ("numpy print options", "numpy", _print_options),
    ("decimal context", "decimal", _decimal_context),
    ("warnings filters", "warnings", _warnings_filters),
    ("warnings display", "warnings", _warnings_display),
    ("logging configuration", "logging", _logging_state),
    ("logging level names", "logging", _logging_levels),
    ("logging record factory and logger class", "logging", _logging_factories),
    ("recursion limit", None, lambda loads: sys.getrecursionlimit()),
    ("integer string conversion limit", None, _int_digits),
    ("finalizers", "weakref", _finalizers),
    ("exit functions", "atexit", _exit_functions),
    ("fork handlers", None, _fork_handlers),
    ("default socket timeout", "_socket", _socket_timeout),
    ("mimetypes tables", "mimetypes", _mimetypes_tables),
    ("pandas options", None, _pandas_options),
    ("scipy.special error settings", "scipy.special", _scipy_errors),
    *((label, None, read) for label, read in _PROCESS_SETTINGS),
)


def _settings_read(loads):
    # What the readers of `_SETTINGS` give, in their order (`_Empty` for
    # one whose module is not loaded), as one tuple: the same reading in
    # fewer steps (a call runs between two).
    modules = sys.modules
    rnd, npr, np = modules.get("random"), modules.get("numpy.random"), modules.get("numpy")
    dec, warn, lg = modules.get("decimal"), modules.get("warnings"), modules.get("logging")
    weakref, atexit = modules.get("weakref"), modules.get("atexit")
    sock, mt = modules.get("_socket"), modules.get("mimetypes")
    special = modules.get("scipy.special")
    return (
        _Empty if rnd is None else _random_state(rnd, loads),
        _Empty if npr is None else _numpy_state(npr, loads),
        (_environ(loads), _environ_block(loads)),  # (process_state.py)
        os.getcwd(),
        (id(sys.path), tuple(sys.path)),
        _Empty if np is None else _numpy_errors(np, loads),
        _Empty if np is None else _print_options(np, loads),
        _Empty if dec is None else _decimal_context(dec, loads),
        _Empty if warn is None else _warnings_filters(warn, loads),
        _Empty if warn is None else (warn.showwarning, warn.formatwarning),
        _Empty if lg is None else _logging_state(lg, loads),
        _Empty if lg is None else _logging_levels(lg, loads),
        _Empty if lg is None else _logging_factories(lg, loads),
        sys.getrecursionlimit(),
        None if _MAX_DIGITS is None else _MAX_DIGITS(),
        _Empty if weakref is None else tuple(weakref.finalize._registry),
        _Empty if atexit is None else _exit_functions(atexit, loads),
        _fork_handlers(loads),
        _Empty if sock is None else sock.getdefaulttimeout(),
        _Empty if mt is None else _mimetypes_tables(mt, loads),
        _pandas_options(loads),
        _Empty if special is None else special.geterr(),
        *_process_read(loads),  # (process_state.py, compiled before)
    )


_SETTING_LABELS = tuple(label for label, _, _ in _SETTINGS)


def _settings_now(roots, loads):
    # `_settings_read`, each reading under its label.
    for label, reading in zip(_SETTING_LABELS, _settings_read(loads)):
        if reading is not _Empty:
            roots[label] = reading


def _prepare(first=True):
    # What the check reads, and what it imports to read it, is loaded
    # before the first fingerprint: the call is never taken to have loaded
    # it, nor to have changed what loading it sets up. Nothing is loaded for
    # the second (`first` false): a module the call loaded is not compared,
    # and the check's own loading would show in the process-wide state.
    if not _TABLE:
        try:
            import _socket  # noqa: F401
        except ImportError:
            pass
        import atexit  # noqa: F401
        import decimal  # noqa: F401
        import dis  # noqa: F401
        import functools  # noqa: F401
        import logging  # noqa: F401
        import mimetypes  # noqa: F401
        import pickle  # noqa: F401
        import random  # noqa: F401
        import threading  # noqa: F401
        import warnings  # noqa: F401
        import weakref  # noqa: F401

        library_file(os.__file__)  # (the library rule, compiled first)
        _find_codec_registries()  # (process_state.py, compiled before)
        _TABLE.append(_reducers())
    mt = sys.modules["mimetypes"]
    if not mt.inited:
        mt.init()
    if first and "numpy" in sys.modules and "numpy.random" not in sys.modules:
        import numpy.random  # noqa: F401


class _Loads:
    """What modules first loaded during the call do to the process-wide
    settings as they load (a warnings filter, an exit function, a handler
    for their logger, a reducer in the copy registry, an abstract class's
    virtual subclass): the import's doing, which the caller's own import of
    the module does too, not the call's. Each is noted as it is made, by
    the frame that makes it, so the same made by any other code stays the
    call's and counts: a filter, exit function, handler, reducer or virtual
    subclass is left out of the second reading only when a loading module's
    code made it."""

    __slots__ = (
        "filters",
        "handlers",
        "thread_exits",
        "exits",
        "exit_calls",
        "fork_calls",
        "zone_calls",
        "type_calls",
        "reducers",
        "abc_loaded",
        "stop",
        "printed",
        "streams",
    )

    def __init__(self):
        self.filters = []
        self.handlers = set()
        self.thread_exits = []
        self.exits = 0  # exit functions loading modules registered
        self.exit_calls = 0  # those the call registered or took back itself
        self.fork_calls = 0  # fork handlers the call registered itself
        self.zone_calls = 0  # `time.tzset` calls the call made itself
        self.type_calls = 0  # entries the call gave the mimetypes tables
        self.reducers = []  # (class, reducer) loading modules gave the copy registry
        self.abc_loaded = 0  # virtual subclasses loading modules registered
        self.stop = None
        # Whether a loading module's code printed: the caller's own import
        # of it prints that again, later, where the plain run printed it
        # once, here. (The streams whose writes are noted meanwhile.)
        self.printed = False
        self.streams = []

    def __enter__(self):
        self.stop = sys._getframe(1)
        if _noted_places() != _PLACED[0]:
            warn = sys.modules["warnings"]
            if getattr(warn, "_add_filter", None) is not None:
                _noting(warn, "_add_filter", _filter_added)
            atexit = sys.modules["atexit"]
            _noting(atexit, "register", _exit_registered)
            _noting(atexit, "unregister", _exit_taken)
            if getattr(os, "register_at_fork", None) is not None:
                _noting(os, "register_at_fork", _counted("fork_calls"))
            if getattr(_time, "tzset", None) is not None:  # (process_state.py)
                _noting(_time, "tzset", _counted("zone_calls"))
            threading = sys.modules["threading"]
            if getattr(threading, "_register_atexit", None) is not None:
                _noting(threading, "_register_atexit", _thread_exit)
            _noting(sys.modules["logging"].Logger, "addHandler", _handler_added)
            _noting(sys.modules["mimetypes"].MimeTypes, "add_type", _type_added)
            _noting(sys.modules["copyreg"], "pickle", _reducer_added)
            _noting(sys.modules["abc"].ABCMeta, "register", _subclass_registered)
            _PLACED[0] = _noted_places()
        _NOTING[0] = self
        if not _imports_told():
            self._note_prints()
        return self

    def __exit__(self, *exc):
        _NOTING[0] = None
        self.stop = None
        for stream, write in self.streams:
            if stream.__dict__.get("write") is write:
                del stream.write
        self.streams = []

    def _note_prints(self):
        # Each text stream of sys's notes a write made while a module loads,
        # through a `write` of the stream's own (print looks it up there
        # first), taken out again after the call.
        for name in ("stdout", "stderr", "__stdout__", "__stderr__"):
            stream = getattr(sys, name, None)
            ns = getattr(stream, "__dict__", None)
            if type(ns) is not dict or "write" in ns:
                continue
            if any(stream is held for held, _ in self.streams):
                continue
            write = _noting_write(self, type(stream).write, stream)
            try:
                stream.write = write
            except Exception:
                continue
            self.streams.append((stream, write))

    def loading(self):
        # Whether the nearest module-level code on the stack, below the
        # call, is that of a module being loaded.
        f = sys._getframe(2)
        while f is not None and f is not self.stop:
            if f.f_code.co_name == "<module>":
                mod = sys.modules.get(f.f_globals.get("__name__"))
                spec = getattr(mod, "__spec__", None)
                return getattr(mod, "__dict__", None) is f.f_globals and bool(
                    getattr(spec, "_initializing", False)
                )
            f = f.f_back
        return False


# The noting wrappers stay in place between calls and pass straight through
# while no call is noted (`_NOTING[0]` is None): putting them in and taking
# them out around each call would change the modules and classes they sit
# in every time, and with them what the interpreter caches for their code.
_NOTING = [None]  # the `_Loads` of the call running, if any
_NOTERS = {}  # (owner, name) -> the wrapper put there


_PLACED = [None]  # what `_noted_places` gave once the wrappers were in place


def _noted_places():
    # What each place a noting wrapper sits in holds now: while it is what
    # it was once they were put there, they all are in place.
    modules = sys.modules
    atexit, threading = modules["atexit"], modules["threading"]
    return (
        getattr(modules["warnings"], "_add_filter", None),
        atexit.register,
        atexit.unregister,
        getattr(os, "register_at_fork", None),
        getattr(_time, "tzset", None),
        getattr(threading, "_register_atexit", None),
        modules["logging"].Logger.__dict__.get("addHandler"),
        modules["mimetypes"].MimeTypes.__dict__.get("add_type"),
        modules["copyreg"].pickle,
        modules["abc"].ABCMeta.__dict__.get("register"),
    )


def _noting(owner, name, make):
    # A wrapper of this check still in place under another's (a second
    # check in the process, wrapping what it found) notes as it is: a
    # second one of this check's would note each call twice.
    held = owner.__dict__[name] if isinstance(owner, type) else getattr(owner, name)
    ours = _NOTERS.get((owner, name))
    inner = held
    for _ in range(64):
        if inner is None or inner is ours:
            break
        inner = getattr(inner, "__wrapped__", None)
    if inner is None or ours is None:
        wrapper = _NOTERS[(owner, name)] = make(held)
        wrapper.__wrapped__ = held
        setattr(owner, name, wrapper)


class _ImportLocks(dict):
    # The import system's table of module locks: a module loads only under
    # its lock, which goes into the table as the load starts. The streams'
    # writes are noted from the first load a call makes on (a call that
    # loads nothing prints at the streams' own cost), and their frames
    # looked at only while some module loads (the table is not empty).
    __slots__ = ()

    def __setitem__(self, name, lock):
        dict.__setitem__(self, name, lock)
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None and not loads.printed:
            loads._note_prints()


def _imports_told():
    # Whether the import system tells of each load as it starts (see
    # `_ImportLocks`), with none loading now.
    bootstrap = sys.modules.get("importlib._bootstrap")
    locks = getattr(bootstrap, "_module_locks", None)
    if type(locks) is dict:
        try:
            locks = bootstrap._module_locks = _ImportLocks(locks)
        except Exception:
            return False
    return type(locks) is _ImportLocks and not locks


def _noting_write(loads, write, stream):
    bootstrap = sys.modules.get("importlib._bootstrap")
    locks = getattr(bootstrap, "_module_locks", None)
    if not isinstance(locks, dict):
        locks = True

    def noted(text):
        if text and locks and loads.stop is not None and not loads.printed and loads.loading():
            loads.printed = True
        return write(stream, text)

    return noted


def _filter_added(add):
    def _add_filter(*item, append):
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None and loads.loading():
            loads.filters.append(item)
        return add(*item, append=append)

    return _add_filter


def _exit_registered(register):
    def register_exit(func, *args, **kwargs):
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None:
            if loads.loading():
                loads.exits += 1
            else:
                loads.exit_calls += 1
        return register(func, *args, **kwargs)

    return register_exit


def _exit_taken(unregister):
    def unregister_exit(func):
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None:
            loads.exit_calls += 1
        return unregister(func)

    return unregister_exit


def _counted(field):
    # A noting wrapper that counts in `field` of the call's `_Loads` the
    # calls the call's own code makes (not a loading module's): of setters
    # whose effect cannot be read back.
    def make(inner):
        def counted(*args, **kwargs):
            loads = _NOTING[0]
            if loads is not None and loads.stop is not None and not loads.loading():
                setattr(loads, field, getattr(loads, field) + 1)
            return inner(*args, **kwargs)

        counted.__name__ = inner.__name__
        return counted

    return make


def _thread_exit(at):
    # What a loading module registers is noted as threading lists it (the
    # entry it appends, a `functools.partial` of the function and its
    # arguments), so the second reading finds and leaves out that entry.
    def _register_atexit(func, *arg, **kwargs):
        loads = _NOTING[0]
        if loads is None or loads.stop is None or not loads.loading():
            return at(func, *arg, **kwargs)
        listed = getattr(sys.modules["threading"], "_threading_atexits", None)
        before = list(listed) if type(listed) is list else None
        try:
            return at(func, *arg, **kwargs)
        finally:
            if before is not None:
                loads.thread_exits.extend(e for e in listed if not any(e is b for b in before))

    return _register_atexit


def _handler_added(add):
    def addHandler(logger, hdlr):
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None and loads.loading():
            loads.handlers.add(id(hdlr))
        return add(logger, hdlr)

    return addHandler


def _type_added(add):
    def add_type(db, type, ext, strict=True):
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None and not loads.loading():
            loads.type_calls += 1
        return add(db, type, ext, strict)

    return add_type


def _reducer_added(add):
    def pickle(ob_type, pickle_function, constructor_ob=None):
        loads = _NOTING[0]
        if loads is not None and loads.stop is not None and loads.loading():
            loads.reducers.append((ob_type, pickle_function))
        return add(ob_type, pickle_function, constructor_ob)

    return pickle


def _subclass_registered(add):
    def register(cls, subclass):
        loads = _NOTING[0]
        if loads is None or loads.stop is None or not loads.loading():
            return add(cls, subclass)
        token = _abc.get_cache_token()  # (process_state.py)
        try:
            return add(cls, subclass)
        finally:
            loads.abc_loaded += _abc.get_cache_token() - token

    return register
