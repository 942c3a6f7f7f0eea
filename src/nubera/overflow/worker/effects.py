# Effects outside the process. The rule: while a call runs in the worker
# (and in every process it forks meanwhile), nothing it does may reach past
# the process: a file opened for writing, appending, creating or truncating;
# a file or folder removed, renamed, linked, made or changed; another program
# run; a socket connected, bound or sent on; a file or named shared memory
# mapped writable; a database file opened. Each is stopped before it happens
# (`EffectStopped`, an OSError, raised where the interpreter announces it)
# and refuses the call, which then runs in the caller: the effect happens
# there, once. Reading files and forking stay allowed; a fork's children
# keep the rule and tell the worker what they stopped through a page they
# share with it. What leaves no trace is no effect: a write to a device that
# discards it (`os.devnull`), a `mkdir` of a path that is there (it fails
# as it would anyway), a private or read-only-backed map, an in-memory
# database, and the few standard-library steps that make a file and remove
# it at once (`_EFF_TRACELESS`). The interpreter's audit events announce all of these, so
# one hook sees them; it is installed at the first call and costs nothing
# while no call runs. Compiled after the namespace watch (reach.py, whose
# `_importing` it reads) into the state check's worker module; standard
# library only.
import mmap as _eff_mmap
import os as _eff_os
import stat as _eff_stat
import sys as _eff_sys

try:
    import fcntl as _eff_fcntl
except ImportError:  # no descriptor flags to read: a file map counts as writable
    _eff_fcntl = None


class EffectStopped(PermissionError):
    """An effect outside the process, stopped before it happened: the
    call runs in the caller instead."""


_EFF_WRITES = (
    _eff_os.O_WRONLY | _eff_os.O_RDWR | _eff_os.O_CREAT | _eff_os.O_TRUNC | _eff_os.O_APPEND
)
_EFF_OPENS = "opens a file for writing"
_EFF_FILES = "changes files or folders"
_EFF_RUNS = "runs another program"
_EFF_SOCKETS = "uses a socket"
_EFF_MAPS = "maps a file or shared memory writable"
_EFF_DATABASE = "opens a database file"
_EFF_LOG = "writes to the system log"
# What the page shared with forked children holds: 0, or 1 + the index of
# what a process stopped.
_EFF_WHYS = (_EFF_OPENS, _EFF_FILES, _EFF_RUNS, _EFF_SOCKETS, _EFF_MAPS, _EFF_DATABASE, _EFF_LOG)


def _eff_always(args):
    return True


# The devices a write leaves no trace on (their device numbers, read at
# install): what is written there is thrown away.
_EFF_SINKS = ("/dev/null", "/dev/zero", "/dev/full")


def _eff_named_open(args):
    # An open by name that may write (a descriptor opened again is no new
    # file: its writes go where they went), but not of a device that
    # discards what it gets: opening it creates or truncates nothing.
    path, mode, flags = (tuple(args) + (None, None, None))[:3]
    if type(path) is int:
        return False
    if not (type(flags) is int and flags & _EFF_WRITES) and not (
        type(mode) is str and any(c in mode for c in "wax+")
    ):
        return False
    try:
        st = _eff_os.stat(path)
    except (OSError, TypeError, ValueError):
        return True
    return not (_eff_stat.S_ISCHR(st.st_mode) and st.st_rdev in _EFF_STATE[2])


def _eff_makes_folder(args):
    # A folder made where nothing is: `mkdir` of a path that is there fails
    # (EEXIST) and changes nothing, as `os.makedirs(..., exist_ok=True)` of
    # an existing folder does.
    path, dir_fd = args[0] if args else None, args[2] if len(args) > 2 else -1
    if dir_fd == -1:  # (the event's word for no folder descriptor)
        dir_fd = None
    try:
        _eff_os.lstat(path, dir_fd=dir_fd)
    except (OSError, TypeError, ValueError):
        return True
    return False


def _eff_mapped_writable(args):
    # A mapping of a file that writes through to it; an anonymous one, or a
    # read-only or private (copy-on-write) one, stays in the process. A
    # descriptor opened read-only cannot back a shared writable map (the
    # system refuses it), so any map of it is private or read-only.
    fileno, access = args[0], args[2] if len(args) > 2 else 0
    if fileno == -1 or access not in (0, _eff_mmap.ACCESS_WRITE):
        return False
    if _eff_fcntl is None:
        return True
    try:
        flags = _eff_fcntl.fcntl(fileno, _eff_fcntl.F_GETFL)
    except (OSError, TypeError, ValueError, OverflowError):
        return True
    return flags & _eff_os.O_ACCMODE != _eff_os.O_RDONLY


def _eff_database(args):
    # On 3.10 the event carries the name as bytes.
    name = args[0] if args else None
    if type(name) is bytes:
        name = name.decode("utf-8", "surrogateescape")
    return name != ":memory:"


_EFF_EVENTS = {"open": (_eff_named_open, _EFF_OPENS)}
for _eff_event in (
    "os.remove os.rmdir os.rename os.link os.symlink os.truncate os.chmod os.chown "
    "os.utime os.chflags os.lchflags os.setxattr os.removexattr os.mkfifo os.mknod os.lockf "
    "fcntl.flock fcntl.lockf shutil.copyfile shutil.copymode shutil.copystat shutil.copytree "
    "shutil.rmtree shutil.move shutil.chown shutil.make_archive shutil.unpack_archive "
    "tempfile.mkstemp tempfile.mkdtemp"
).split():
    _EFF_EVENTS[_eff_event] = (_eff_always, _EFF_FILES)
for _eff_event in (
    "os.system os.exec os.spawn os.posix_spawn os.startfile subprocess.Popen webbrowser.open"
).split():
    _EFF_EVENTS[_eff_event] = (_eff_always, _EFF_RUNS)
for _eff_event in ("socket.connect", "socket.bind", "socket.sendto", "socket.sendmsg"):
    _EFF_EVENTS[_eff_event] = (_eff_always, _EFF_SOCKETS)
_EFF_EVENTS["os.mkdir"] = (_eff_makes_folder, _EFF_FILES)
_EFF_EVENTS["mmap.__new__"] = (_eff_mapped_writable, _EFF_MAPS)
_EFF_EVENTS["sqlite3.connect"] = (_eff_database, _EFF_DATABASE)
_EFF_EVENTS["syslog.syslog"] = (_eff_always, _EFF_LOG)
del _eff_event

# Standard-library steps whose files leave no trace, by module and
# function: what happens inside them is allowed. `tempfile` finds its folder
# by making a file there and removing it; a `multiprocessing` arena (the
# memory of a `Value` or `Array` shared with forked children) is a file made
# and unlinked at once, then sized and mapped. A folder the arena's module
# makes for itself (`get_temp_dir`, when /dev/shm is short) stays an effect.
_EFF_TRACELESS = (
    ("tempfile", ("_get_default_tempdir",)),
    ("multiprocessing.heap", ("Arena", "__init__")),
)
_EFF_NOT_TRACELESS = (("multiprocessing.util", ("get_temp_dir",)),)

# [on, page, sinks]: `on` while a call runs (and in a child forked
# meanwhile); the page, anonymous and shared across forks, made with the
# hook; the device numbers of `_EFF_SINKS`.
_EFF_STATE = [False, None, frozenset()]


def _eff_code(module, path):
    obj = _eff_sys.modules.get(module)
    for name in path:
        obj = getattr(obj, name, None)
    return getattr(obj, "__code__", None)


def _eff_traceless(frame):
    # Whether a step of `_EFF_TRACELESS` is on the stack near the event
    # (the few frames between it and the operation), with no step of
    # `_EFF_NOT_TRACELESS` in between.
    for _ in range(6):
        if frame is None:
            return False
        code = frame.f_code
        for module, path in _EFF_NOT_TRACELESS:
            if code is _eff_code(module, path):
                return False
        for module, path in _EFF_TRACELESS:
            if code is _eff_code(module, path):
                return True
        frame = frame.f_back
    return False


def _eff_bytecode(event, args):
    # The import system writing a module's bytecode cache: stopped too (it
    # goes on without one), but no reason to refuse the call.
    path = args[0] if args else None
    if event not in ("open", "os.mkdir") or not isinstance(path, (str, bytes)):
        return False
    name = _eff_os.fsdecode(path)
    if "__pycache__" not in name.split(_eff_os.sep):
        return False
    return _importing(_GETFRAME(2))  # noqa: F821 (both reach.py's)


def _eff_stop(why):
    page = _EFF_STATE[1]
    if page[0] == 0:
        page[0] = 1 + _EFF_WHYS.index(why)
    raise EffectStopped(
        f"nubera.overflow: the worker stopped an effect outside the process ({why})"
    )


def _eff_heard(event, args):
    entry = _EFF_EVENTS.get(event)
    if entry is None or not _EFF_STATE[0] or not entry[0](args):
        return
    if _eff_traceless(_GETFRAME(1)):  # noqa: F821 (reach.py's)
        return
    if _eff_bytecode(event, args):
        raise EffectStopped("nubera.overflow: no bytecode cache is written in the worker")
    _eff_stop(entry[1])


def _eff_guarded(fn, why):
    # A function that no audit event announces, stopped the same way.
    def guarded(*args, **kwargs):
        if _EFF_STATE[0]:
            _eff_stop(why)
        return fn(*args, **kwargs)

    return guarded


def _eff_install():
    _EFF_STATE[1] = _eff_mmap.mmap(-1, _eff_mmap.PAGESIZE)
    sinks = set()
    for path in _EFF_SINKS:
        try:
            st = _eff_os.stat(path)
        except OSError:
            continue
        if _eff_stat.S_ISCHR(st.st_mode):
            sinks.add(st.st_rdev)
    _EFF_STATE[2] = frozenset(sinks)
    try:
        import _posixshmem  # named shared memory is opened and removed without an event
    except ImportError:
        pass
    else:
        for name in ("shm_open", "shm_unlink"):
            setattr(_posixshmem, name, _eff_guarded(getattr(_posixshmem, name), _EFF_MAPS))
    _eff_guard_spawn()
    _eff_sys.addaudithook(_eff_heard)


def _eff_guard_spawn():
    # A new interpreter started by a fork and an exec in C (multiprocessing's
    # "spawn" and "forkserver" children, its resource tracker) raises no
    # event: it would run without the stop.
    try:
        import _posixsubprocess
    except ImportError:
        return
    _posixsubprocess.fork_exec = _eff_guarded(_posixsubprocess.fork_exec, _EFF_RUNS)


# Said to whatever watches the process's events as the stop goes on and off
# (a worker's own stop of effects outside a call stands aside meanwhile).
_EFF_SWITCHED = "nubera.overflow.call_stop"


class _Effects:
    """Stops, while a call runs, every effect outside the process; `why`
    after it: what this process or a child it forked stopped, or None."""

    __slots__ = ("why",)

    def __init__(self):
        self.why = None

    def __enter__(self):
        if _EFF_STATE[1] is None:
            _eff_install()
        _EFF_STATE[1][0] = 0
        _EFF_STATE[0] = True
        _eff_sys.audit(_EFF_SWITCHED, True)
        return self

    def __exit__(self, *exc):
        _eff_sys.audit(_EFF_SWITCHED, False)
        _EFF_STATE[0] = False
        stopped = _EFF_STATE[1][0]
        if stopped:
            self.why = "would have an effect outside the process: " + _EFF_WHYS[stopped - 1]
