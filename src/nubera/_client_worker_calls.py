# The worker's calls (its program's last part, after _client_worker.py and
# _client_worker_output.py): each call is loaded, run with the caller's
# streams and under its thread's name, and answered with one reply after
# what it printed; the worker's whole life is watched so that nothing it
# does leaves its process.
if __name__ != "__main__":
    raise ImportError("nubera._client_worker is the worker's program, run by nubera.client")

import time


def reply(tag, value):
    if forked.child:
        # A process the call forked that returns here (a bare os.fork()):
        # the reply is the worker's alone, and the child ends with what it
        # printed sent on.
        write_out_streams(final=True)
        os._exit(0)
    write_out_streams(final=True)
    if failure[0] is not None:
        tag, value = "failed", failure[0]
    try:
        data = dumps((tag, value))
    except Exception as exc:
        what = "result" if tag == "ok" else "exception"
        text = f"cannot serialise the call's {what}: {type(exc).__name__}: {exc}"
        data = dumps(("unserialisable" if tag == "ok" else "failed", text))
    send_pending(then=(b"R", data))


# The worker's life outside the calls it runs: nothing it does leaves the
# process, from loading a call (which imports the program's modules and runs
# their top-level code) to its exit (finalisers, what a call left running).
# An audit hook stops, before it happens, every effect outside the process;
# it stands aside only while a call's function runs, where the engine's own
# stop, when the call comes with it, rules (it says so with CALL_STOP). A
# stop, or a call that leaves a thread or a process of its own running, ends
# this worker after its next reply, which refuses the call: the call runs in
# the caller, and the client starts a fresh worker for the next one. Nothing
# half-loaded, nor anything left behind, lives on into another call.
CALL_STOP = "nubera.overflow.call_stop"  # the engine's stop: (on,)
WRITES = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND


def opens_to_write(args):
    path, mode, flags = (tuple(args) + (None, None, None))[:3]
    if type(path) is int:
        return False  # a descriptor already open writes where it did
    if type(flags) is int and flags & WRITES:
        return True
    return type(mode) is str and any(c in mode for c in "wax+")


def maps_a_file(args):
    return args[0] != -1 and (args[2] if len(args) > 2 else 0) in (0, 2)  # ACCESS_WRITE


def opens_a_database(args):
    return not args or args[0] not in (":memory:", b":memory:")


OUTSIDE = {"open": opens_to_write, "mmap.__new__": maps_a_file, "sqlite3.connect": opens_a_database}
OUTSIDE.update(
    dict.fromkeys(
        (
            "os.remove os.rmdir os.rename os.link os.symlink os.mkdir os.truncate os.chmod "
            "os.chown os.utime os.chflags os.lchflags os.setxattr os.removexattr os.mkfifo "
            "os.mknod os.lockf fcntl.flock fcntl.lockf shutil.copyfile shutil.copymode "
            "shutil.copystat shutil.copytree shutil.rmtree shutil.move shutil.chown "
            "shutil.make_archive shutil.unpack_archive tempfile.mkstemp tempfile.mkdtemp "
            "os.system os.exec os.spawn os.posix_spawn os.startfile subprocess.Popen "
            "webbrowser.open socket.connect socket.bind socket.sendto socket.sendmsg syslog.syslog"
        ).split(),
        lambda args: True,
    )
)


class Life:
    on = True  # stopping effects: off while a call's function runs
    deferred = False  # the engine's stop rules meanwhile
    stopped = None  # what was stopped, once something was
    forks = 0  # forks this worker made so far


def bytecode_cache(event, args):
    # The import system writing a module's bytecode cache: stopped, but it
    # goes on without one, and that is no effect of the program's.
    path = args[0] if args else None
    if event not in ("open", "os.mkdir") or not isinstance(path, (str, bytes)):
        return False
    return "__pycache__" in os.fsdecode(path).split(os.sep)


def heard_in_life(event, args):
    # The events it stops come first: every event of the process passes
    # here (logging reads frames' code several times for each record).
    outside = OUTSIDE.get(event)
    if outside is None:
        if event == CALL_STOP:
            Life.deferred = bool(args[0])
            Life.on = Life.on or not Life.deferred  # the call's check is over
        return
    if not Life.on or Life.deferred or not outside(args):
        return
    if not bytecode_cache(event, args) and Life.stopped is None:
        Life.stopped = f"the worker stopped an effect outside the process ({event}) outside a call"
    raise PermissionError(f"nubera: the worker stopped an effect outside the process ({event})")


def forked_in_life():
    Life.forks += 1


def calling():
    # What runs besides the call before it: the threads, the forks so far.
    seen = (frozenset(t.ident for t in threading.enumerate()), Life.forks)
    Life.on, Life.deferred = False, False
    pump_gate.release()
    return seen


def called():
    Life.on, Life.deferred = True, False
    if not forked.child:
        pump_gate.acquire()


# How long a thread or a child of the call that is ending as the call returns
# (its target done, its exit under way) is given before it counts as left
# running; spent only when the call left one.
ENDING_GRACE = 0.5


def left_running(before):
    # What the call left running: a reason, and the children to end.
    idents, forks = before
    deadline = time.monotonic() + ENDING_GRACE
    new = [t for t in threading.enumerate() if t.ident not in idents]
    for thread in new:
        try:
            thread.join(max(0.0, deadline - time.monotonic()))
        except RuntimeError:  # a thread started from C cannot be joined
            pass
    if any(t.is_alive() for t in new):
        return "the call left a thread running", []
    children = live_children() if Life.forks != forks else []
    while children and time.monotonic() < deadline:
        time.sleep(0.01)
        children = live_children()
    if children:
        return "the call left a process of its own running", children
    return None, []


def live_children():
    # This worker's children that still run (not its watcher, not one that
    # has ended and waits to be reaped).
    found = []
    try:
        tasks = os.listdir("/proc/self/task")
    except OSError:
        return psutil_children()
    for task in tasks:
        try:
            with open(f"/proc/self/task/{task}/children", "rb") as f:
                found.extend(int(pid) for pid in f.read().split())
        except (OSError, ValueError):
            continue
    live = []
    for pid in found:
        if pid == watcher:
            continue
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                state = f.read().rpartition(b")")[2].split()[0]
        except (OSError, IndexError):
            continue
        if state not in (b"Z", b"X"):
            live.append(pid)
    return live


def psutil_children():
    try:
        import psutil

        return [
            p.pid
            for p in psutil.Process().children()
            if p.pid != watcher and p.status() != psutil.STATUS_ZOMBIE
        ]
    except Exception:
        return []


def retire(why, children, refusal):
    # The call is refused and this worker ends with the reply: what the call
    # left running goes with it. The engine's check may have refused it
    # already: that reply (`refusal`) stands, carried in this one.
    for pid in children:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass
    reply("retired", (why, refusal))
    os._exit(0)


def refused_by_check(fn, outcome):
    # Whether the outcome is the engine's check refusing the call (a tuple
    # led by the mark its shim carries).
    mark = fn.__dict__.get("__refusal_mark__") if type(fn) is types.FunctionType else None
    if mark is None or outcome is None or outcome[0] != "ok":
        return False
    value = outcome[1]
    if type(value) is not tuple or len(value) not in (2, 3):
        return False
    return type(value[0]) is str and value[0] == mark


def request():
    # The next call's pickled body; None at the end of the input.
    try:
        head = read_exact(header.size)
        return None if head is None else read_exact(header.unpack(head)[0])
    except OSError:
        os._exit(0)


def answer(body):
    # Runs one call and replies. Nothing of it outlives this function: an
    # idle worker holds no request, argument or result of the last call.
    if body is None:
        return False
    thread = threading.current_thread()
    name = thread.name
    failure[0] = None
    before = fn = None
    try:
        printed.loading = threading.get_ident()
        try:
            fn, args, kwargs, (settings, caller) = load_request(body)
        finally:
            drop_loading_output()
        if not lent(fn, body):
            body.clear()  # the arguments are loaded: their bytes go
        if Life.stopped is None:  # else it runs in the caller
            # The call runs with the caller's streams, and in a thread of the
            # caller's thread's name.
            set_streams(settings)
            thread.name = caller
            before = calling()
            try:
                result = fn(*args, **kwargs)
            finally:
                called()
    except BaseException as exc:
        # Any exception the call raises is its outcome, an interrupt or an
        # exit included: it goes back, and the worker stays for the next.
        body.clear()
        exc.__traceback__ = None
        thread.name = name
        outcome = ("error", exc)
    else:
        body.clear()
        thread.name = name
        outcome = ("ok", result) if before is not None else None
    try:
        if not forked.child:
            why, children = left_running(before) if before is not None else (None, [])
            if Life.stopped is not None or why is not None:
                refusal = outcome if refused_by_check(fn, outcome) else None
                outcome = None
                retire(Life.stopped or why, children, refusal)
        reply(*outcome)
    finally:
        received.clear()  # the reply is made: the request's classes go
    return True


def lent(fn, body):
    # The engine's state check reads the call's values before it from the
    # request's bytes: they are lent to it for the call, which lets them go.
    # (What a worker keeps, it calls through a module of its own name.)
    own = type(fn) is types.FunctionType or isinstance(fn, types.ModuleType)
    take = fn.__dict__.get("__takes_request__") if own else None
    if take is None:
        return False
    take(body)
    return True


os.register_at_fork(after_in_parent=forked_in_life)
sys.addaudithook(heard_in_life)
while answer(request()):
    pass
# The end of the input: the worker ends here, running no exit function nor
# finaliser of the program's code (its modules were loaded here only to run
# calls; whatever they would do at exit is the caller's to do).
os._exit(0)
