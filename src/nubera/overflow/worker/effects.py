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
# share with it. The interpreter's audit events announce all of these, so
# one hook sees them; it is installed at the first call and costs nothing
# while no call runs. Compiled after the namespace watch (reach.py, whose
# `_importing` it reads) into the state check's worker module; standard
# library only.
import mmap as _eff_mmap
import os as _eff_os
import sys as _eff_sys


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


def _eff_named_open(args):
    # An open by name that may write (a descriptor opened again is no new
    # file: its writes go where they went).
    path, mode, flags = (tuple(args) + (None, None, None))[:3]
    if type(path) is int:
        return False
    if type(flags) is int and flags & _EFF_WRITES:
        return True
    return type(mode) is str and any(c in mode for c in "wax+")


def _eff_mapped_writable(args):
    # A mapping of a file that writes through to it; an anonymous one, or a
    # read-only or private (copy-on-write) one, stays in the process.
    fileno, access = args[0], args[2] if len(args) > 2 else 0
    return fileno != -1 and access in (0, _eff_mmap.ACCESS_WRITE)


def _eff_database(args):
    return not args or args[0] != ":memory:"


_EFF_EVENTS = {"open": (_eff_named_open, _EFF_OPENS)}
for _eff_event in (
    "os.remove os.rmdir os.rename os.link os.symlink os.mkdir os.truncate os.chmod os.chown "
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
_EFF_EVENTS["mmap.__new__"] = (_eff_mapped_writable, _EFF_MAPS)
_EFF_EVENTS["sqlite3.connect"] = (_eff_database, _EFF_DATABASE)
_EFF_EVENTS["syslog.syslog"] = (_eff_always, _EFF_LOG)
del _eff_event

# [on, page]: `on` while a call runs (and in a child forked meanwhile); the
# page, anonymous and shared across forks, made with the hook.
_EFF_STATE = [False, None]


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
