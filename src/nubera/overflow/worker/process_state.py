# What a call can change in its whole process through the interpreter's own
# functions, that no pickle of the call carries: the garbage collector's
# settings, the umask, the C library's environment (`os.putenv`), the thread
# switch interval and stack size, the locale, signal handlers and the signal
# mask, faulthandler, the codec and copy registries, abstract classes'
# virtual subclasses, the interpreter's hooks and the threads alive, the
# scheduling priority and CPU affinity, resource limits, the time zone and
# the standard streams' settings. The
# state check (state_check.py, which follows this text in one worker module)
# reads each of these before and after a call, among its settings: a reading
# that differs refuses the call, which then runs locally. The check runs
# twice per call, so each reading costs a microsecond or two at most. The
# effect walk in the caller keeps calls of the functions that set these
# local before they are sent (analysis/process.cpp); this is the check
# behind that list. Standard library only.
import _signal
import _thread
import abc as _abc
import codecs as _codecs
import copyreg as _copyreg
import ctypes as _ctypes
import faulthandler as _faulthandler
import gc as _gc
import os as _os
import sys as _sys
import threading as _threading
import time as _time

try:
    import resource as _resource
except ImportError:  # not on every system
    _resource = None

try:
    import _locale
except ImportError:  # an interpreter built without it has the C locale only
    _locale = None

_VALID_SIGNALS = tuple(sorted(_signal.valid_signals()))
# Each resource limit once (some have two names).
_LIMITS = tuple(
    sorted({getattr(_resource, n) for n in dir(_resource) if n.startswith("RLIMIT_")})
    if _resource is not None
    else ()
)
# The interpreter's own lists of codec search functions and of error
# handlers, found once (`_find_codec_registries`): none of the codecs
# module's functions lists them. A plain memo, not a `Kept`: it holds where
# to read, found once for good, and the registries are read every time.
_CODECS = []


def _gc_settings(loads):
    return (
        _gc.isenabled(),
        _gc.get_threshold(),
        _gc.get_debug(),
        _gc.get_freeze_count(),
        tuple(_gc.callbacks),
    )


def _umask(loads):
    # Read only by setting it, and set back at once; the tightest mask is
    # held meanwhile, so that a file another thread makes then is never more
    # open than it would be.
    held = _os.umask(0o777)
    _os.umask(held)
    return held


# (the C library's `environ` variable, or False where it cannot be had;
# where its array lay when last read, and its size in bytes, end included). Read beside
# os.environ, under its name (state_check.py): a change to one changes both.
# A plain memo, not a `Kept`: it holds where and how much to read, and the
# array is read every time.
_ENVIRON_BLOCK = [None, None, 0]
_WIDTH = _ctypes.sizeof(_ctypes.c_void_p)
_END = bytes(_WIDTH)  # the entry that ends the array


def _environ_block(loads):
    # The C library's environment, which `os.putenv` and `os.unsetenv`
    # change and os.environ does not show: the addresses of its entries, in
    # order. Setting a variable puts a new string in its entry (or a new
    # entry), unsetting one takes its entry out, and the strings themselves
    # are never changed in place, so these show every change made through
    # the C library. (The array holding them may move without a change: a
    # library that sets a variable and unsets it as it loads.) Read as one
    # run as long as last time where the array still lies where it lay and
    # still ends there (the C library never gives it less room where it
    # lies); entry by entry otherwise, never past the end.
    held = _ENVIRON_BLOCK
    var = held[0]
    if var is None:
        try:
            var = _ctypes.c_void_p.in_dll(_ctypes.CDLL(None), "environ")
        except (OSError, ValueError, AttributeError):
            var = False
        held[0] = var
    if var is False:
        raise LookupError("the C library's environment cannot be found")
    at = var.value
    if not at:
        return None
    size = held[2]
    if at == held[1]:
        run = _ctypes.string_at(at, size)
        end = run.find(_END)
        while end > 0 and end % _WIDTH:  # zero bytes that end an address begin it
            end = run.find(_END, end + 1)
        if end == size - _WIDTH:
            return run
    count = 0
    while _ctypes.c_void_p.from_address(at + _WIDTH * count).value:
        count += 1
    size = _WIDTH * (count + 1)
    held[1:] = at, size
    return _ctypes.string_at(at, size)


def _switch_interval(loads):
    return _sys.getswitchinterval()


def _locale_now(loads):
    # Every category at once: the composite name when they differ.
    return None if _locale is None else _locale.setlocale(_locale.LC_ALL)


def _signal_handlers(loads):
    # The handlers as the signal module's C half holds them (its Python half
    # makes an enum member of each number, at twenty times the cost), and
    # the calling thread's mask.
    return (
        tuple(map(_signal.getsignal, _VALID_SIGNALS)),
        _signal.pthread_sigmask(_signal.SIG_BLOCK, ()),
    )


def _fault_handler(loads):
    return _faulthandler.is_enabled()


def _stack_size(loads):
    # Read only by setting it (without a size it sets the default back), and
    # set back at once.
    size = _thread.stack_size()
    if size:
        _thread.stack_size(size)
    return size


def _codec_registries(loads):
    if not _CODECS:
        raise LookupError("the interpreter's codec registries were not found")
    search, errors = _CODECS
    return (tuple(search), tuple(errors.items()))


def _find_codec_registries():
    # The list the interpreter keeps its codec search functions in holds the
    # encodings package's first; its dict of error handlers holds "strict".
    # Each is found once, among what refers to those, and then read as it
    # stands: the interpreter never replaces either.
    import encodings

    search = encodings.search_function
    names = ("strict", "ignore", "replace", "backslashreplace")
    handlers = {name: _codecs.lookup_error(name) for name in names}
    lists, dicts = [], []
    for holder in _gc.get_referrers(search, handlers["strict"]):
        if type(holder) is list and holder and holder[0] is search:
            lists.append(holder)
        elif (
            type(holder) is dict
            and holder is not handlers
            and "__name__" not in holder
            and all(holder.get(name) is handler for name, handler in handlers.items())
        ):
            dicts.append(holder)
    if len(lists) == 1 and len(dicts) == 1:
        _CODECS[:] = lists[0], dicts[0]


def _copy_registry(loads):
    # Reducers a module registered through `copyreg.pickle` as it first
    # loaded during the call are its import's, not the call's.
    table = dict(_copyreg.dispatch_table)
    if loads is not None:
        for kind, reduce in loads.reducers:
            if table.get(kind) is reduce:
                del table[kind]
    return (table, dict(_copyreg._extension_registry))


def _abc_registrations(loads):
    # The token every `register` of any abstract class moves: less those a
    # module made as it first loaded during the call.
    token = _abc.get_cache_token()
    if loads is not None and loads.abc_loaded:
        token -= loads.abc_loaded
    return token


def _interpreter_hooks(loads):
    sys, threading = _sys, _threading
    return (
        sys.gettrace(),
        sys.getprofile(),
        sys.excepthook,
        sys.unraisablehook,
        sys.displayhook,
        sys.breakpointhook,
        sys.get_asyncgen_hooks(),
        sys.get_coroutine_origin_tracking_depth(),
        sys.getdlopenflags(),
        threading.excepthook,
        getattr(threading, "_trace_hook", None),
        getattr(threading, "_profile_hook", None),
    )


def _scheduling(loads):
    # The niceness `os.nice` and `os.setpriority` change, and the CPUs
    # `os.sched_setaffinity` allows (on some systems each thread's own: the
    # check reads them in the thread the call runs in).
    return (
        _os.getpriority(_os.PRIO_PROCESS, 0) if hasattr(_os, "getpriority") else None,
        _os.sched_getaffinity(0) if hasattr(_os, "sched_getaffinity") else None,
    )


def _resource_limits(loads):
    return tuple(map(_resource.getrlimit, _LIMITS)) if _resource is not None else ()


def _time_zone(loads):
    # What `time.tzset` sets from the TZ variable, and the calls of it the
    # call made (the worker's TZ need not be the caller's: a call that sets
    # the zone again from it is counted as it comes, check_settings.py).
    calls = 0 if loads is None else loads.zone_calls
    return (_time.tzname, _time.timezone, _time.altzone, _time.daylight, calls)


def _stream_settings(stream):
    return (
        getattr(stream, "encoding", None),
        getattr(stream, "errors", None),
        getattr(stream, "line_buffering", None),
        getattr(stream, "write_through", None),
    )


def _standard_streams(loads):
    # What `reconfigure` changes on the standard streams.
    return tuple(map(_stream_settings, (_sys.stdin, _sys.stdout, _sys.stderr)))


class _Alive(frozenset):
    """The threads alive at a reading (the threads themselves, not their
    numbers, which a new thread may take over), and how many the interpreter
    counts, those started without the threading module too. A thread the
    call started and left running would go on working on the worker's
    copies; one that ended meanwhile, started before, is no change of the
    call's (what stopped it is read where it lies)."""

    count = 0

    def __eq__(self, other):
        return type(other) is _Alive and frozenset.__eq__(self, other) and self.count == other.count

    __hash__ = frozenset.__hash__

    def holds(self, now):
        # Whether `now`, read after this, shows no thread this lacks.
        return type(now) is _Alive and now <= self and now.count <= self.count


def _live_threads(loads):
    alive = _Alive(_threading._active.values())
    alive.count = _thread._count()
    return alive


# label, reader (of `loads`): in the order `_process_read` reads them
_PROCESS_SETTINGS = (
    ("garbage collector settings", _gc_settings),
    ("umask", _umask),
    ("thread switch interval", _switch_interval),
    ("locale", _locale_now),
    ("signal handlers", _signal_handlers),
    ("faulthandler", _fault_handler),
    ("thread stack size", _stack_size),
    ("codec registries", _codec_registries),
    ("copy registry", _copy_registry),
    ("abstract class registrations", _abc_registrations),
    ("interpreter hooks", _interpreter_hooks),
    ("live threads", _live_threads),
    ("scheduling priority and CPU affinity", _scheduling),
    ("resource limits", _resource_limits),
    ("time zone", _time_zone),
    ("standard streams", _standard_streams),
)


def _process_read(loads):
    # What the readers of `_PROCESS_SETTINGS` give, in their order.
    return (
        _gc_settings(loads),
        _umask(loads),
        _sys.getswitchinterval(),
        _locale_now(loads),
        _signal_handlers(loads),
        _faulthandler.is_enabled(),
        _stack_size(loads),
        _codec_registries(loads),
        _copy_registry(loads),
        _abc_registrations(loads),
        _interpreter_hooks(loads),
        _live_threads(loads),
        _scheduling(loads),
        _resource_limits(loads),
        _time_zone(loads),
        _standard_streams(loads),
    )
