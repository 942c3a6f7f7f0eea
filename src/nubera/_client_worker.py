# The stand-in client's worker program: the client runs it in a fresh
# interpreter (`python -c <this file's text>`) and feeds it calls on its
# standard input. Protocol descriptors are duplicated first and fds 1 and 2
# are pointed at pipes of the worker's own, so that nothing written to them
# can corrupt the replies; what the user's code prints through sys.stdout
# and sys.stderr, and what is written to fds 1 and 2 below them, goes back to
# the caller with the reply, in the order it was written.
if __name__ != "__main__":
    raise ImportError("nubera._client_worker is the worker's program, run by nubera.client")

import io
import json
import os
import signal
import struct
import sys
import threading
import time
import types

# Ctrl-C in a terminal reaches the whole process group: the caller decides
# what an interrupt ends (an exchange cut short retires this worker). A
# handler, not SIG_IGN, so processes the user's code starts get the default.
signal.signal(signal.SIGINT, lambda signum, frame: None)
if not sys.flags.isolated and sys.path and sys.path[0] == "":
    del sys.path[0]  # as in isolated mode: not started with -I only to keep a hash seed
sys.path.extend(p for p in json.loads(sys.argv[1]) if p not in sys.path)


# The worker ends with the process that started it, whatever it is running:
# a caller killed during a call (or a pool process terminated) leaves nobody
# to read the result. The caller holds the only write end of a pipe, the
# lifeline; a watcher process of its own (so that no code the worker runs, C
# code holding the interpreter's lock included, can hold it up) kills the
# worker when that end closes. The kernel's parent-death signal also covers
# a caller that started it from its main thread.
caller = int(sys.argv[2])
lifeline = int(sys.argv[4])


def orphaned():
    return os.getppid() != caller


if sys.argv[3] == "main" and sys.platform.startswith("linux"):
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
    except Exception:
        pass
if orphaned():
    os._exit(0)


def watch_caller(worker):
    import select

    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):  # never keeps the caller's pipes open
        os.dup2(null, fd)
    poller = select.poll()
    poller.register(lifeline, select.POLLIN)  # readable only at its end
    while os.getppid() == worker:
        if poller.poll(500):
            if os.getppid() == worker:
                os.kill(worker, signal.SIGKILL)
            break


def start_watcher():
    worker = os.getpid()
    pid = os.fork()
    if pid == 0:
        try:
            watch_caller(worker)
        finally:
            os._exit(0)
    os.close(lifeline)
    return pid


watcher = start_watcher()


class NoPackage:
    # Workers do not have this package, installed or not.
    def find_spec(self, name, path=None, target=None):
        if name == "nubera" or name.startswith("nubera."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


sys.meta_path.insert(0, NoPackage())


class AttachedUntracked:
    # A shared memory segment the worker attaches to by name (the caller's)
    # is not the worker's to unlink: the resource tracker, which at the
    # worker's end unlinks every segment it was told of, and warns of it as
    # leaked, hears only of those the worker creates. Set up as the module
    # first loads, so that a worker that never uses it never imports it.
    def find_spec(self, name, path=None, target=None):
        if name != "multiprocessing.shared_memory":
            return None
        import importlib.machinery

        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is not None and spec.loader is not None:
            spec.loader = UntrackingLoader(spec.loader)
        return spec


class UntrackingLoader:
    def __init__(self, loader):
        self.loader = loader

    def create_module(self, spec):
        return self.loader.create_module(spec)

    def exec_module(self, module):
        self.loader.exec_module(module)
        untrack_attached(module.SharedMemory)

    def __getattr__(self, name):
        return getattr(self.loader, name)


def untrack_attached(cls):
    attach = cls.__init__
    created = set()  # names of the segments the worker made itself

    def __init__(self, name=None, create=False, size=0, **options):
        attach(self, name, create, size, **options)
        if os.name != "posix":
            return
        if create:
            created.add(self._name)
        elif self._name not in created:
            from multiprocessing import resource_tracker

            resource_tracker.unregister(self._name, "shared_memory")

    __init__.__wrapped__ = attach
    cls.__init__ = __init__


sys.meta_path.insert(0, AttachedUntracked())
header = struct.Struct("!Q")


def reach_floor():
    # The lowest number the worker's own descriptors take: well above any a
    # caller's program opens, which it may pass to a call as a plain int
    # (written there, it must fail, not land in the worker's pipes).
    try:
        import resource

        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (ImportError, OSError, ValueError):
        soft = 1024
    if soft < 0 or soft == getattr(resource, "RLIM_INFINITY", -1):
        soft = 1 << 20
    return max(min(1000, soft - 64), 3)


FLOOR = reach_floor()


def out_of_reach(fd):
    # The descriptor moved to a number at or above the floor (closed on exec,
    # as the worker's own are); where none is free there, it stays.
    import fcntl

    try:
        high = fcntl.fcntl(fd, getattr(fcntl, "F_DUPFD_CLOEXEC", fcntl.F_DUPFD), FLOOR)
    except OSError:
        return fd
    os.set_inheritable(high, False)
    os.close(fd)
    return high


rx = os.fdopen(out_of_reach(os.dup(0)), "rb", buffering=0)
tx = os.fdopen(out_of_reach(os.dup(1)), "wb", buffering=0)
try:
    # Room in the pipe for a whole frame of printed text: the call goes on
    # printing while the caller writes the last frame out.
    import fcntl

    fcntl.fcntl(tx.fileno(), getattr(fcntl, "F_SETPIPE_SZ", 1031), 1 << 20)
except (ImportError, OSError):
    pass
os.dup2(2, 1)  # until its pipe is made (`pipe_fds`)
null = os.open(os.devnull, os.O_RDONLY)
os.dup2(null, 0)
os.close(null)
import collections
import copyreg
import functools
import pickle

import cloudpickle

IMMUTABLE_TYPE = 1 << 8  # Py_TPFLAGS_IMMUTABLETYPE


def slots_lost(cls):
    # A class that came here by value is rebuilt without its slots: its
    # instances keep the slot values in a __dict__ that the caller's class
    # may not have.
    for c in cls.__mro__:
        names = vars(c).get("__slots__")
        if names is None:
            continue
        for name in (names,) if isinstance(names, str) else names:
            if name not in ("__dict__", "__weakref__") and not isinstance(
                vars(c).get(name), types.MemberDescriptorType
            ):
                return True
    return False


# How the reply pickler reduces the instances of a type: as cloudpickle does
# (classes, and what may pass for a function), with its slot values as
# attributes (a class that lost its slots), or as the pickler itself goes on
# when cloudpickle declines (everything else).
CLOUDPICKLE, LOST, PLAIN = "cloudpickle", "lost", "plain"
MISSING = object()
# Kinds of types that cannot change (no attribute of theirs, nor their bases,
# can be set): the same in every reply.
fixed_kinds = {}


def kind_of(cls):
    try:
        if issubclass(cls, type) or issubclass(cls, types.FunctionType):
            return CLOUDPICKLE
    except TypeError:
        return CLOUDPICKLE
    return LOST if slots_lost(cls) else PLAIN


class Sink:
    __slots__ = ("write",)


inner = getattr(cloudpickle, "cloudpickle", None)
HEAP_TYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE


def by_name(obj):
    # Whether cloudpickle would send a function or class by reference, as
    # its lookup finds it: under its own name, not nested, in its module as
    # loaded, which (nor any package above it) is not registered by value.
    # None where cloudpickle itself must decide.
    registry = getattr(inner, "_PICKLE_BY_VALUE_MODULES", None)
    builtin_types = getattr(inner, "_BUILTIN_TYPE_NAMES", None)
    if type(registry) is not set or type(builtin_types) is not dict:
        return None
    if type(obj) is not types.FunctionType and (
        obj is type(None)
        or obj is type(Ellipsis)
        or obj is type(NotImplemented)
        or obj in builtin_types  # the ones cloudpickle reduces its own way
    ):
        return None
    name = getattr(obj, "__qualname__", None)
    modname = getattr(obj, "__module__", None)
    if type(name) is not str or type(modname) is not str or "." in name:
        return None
    if modname == "__main__":
        return None
    mod = sys.modules.get(modname)
    if mod is None or getattr(mod, name, None) is not obj:
        return None
    if registry:
        package = getattr(mod, "__name__", None)
        if type(package) is not str or package in registry:
            return None
        while "." in package:
            package = package.rpartition(".")[0]
            if package in registry:
                return None
    return True


RENAMED_CODE = "<dynamic-code>"  # the file name cloudpickle gives code it sends


def keeping_file(reduced, code):
    # Code sent back by value keeps its file name, as the client's requests
    # keep it.
    make, args = reduced
    if type(args) is not tuple:
        return reduced
    # Compared as text only: the code's bytes beside it would warn under -b.
    at = next((i for i, a in enumerate(args) if type(a) is str and a == RENAMED_CODE), None)
    if at is None:
        return reduced
    return make, args[:at] + (code.co_filename,) + args[at + 1 :]


class ReplyPickler(cloudpickle.Pickler):
    # Such an instance goes back with all its values as attributes to set
    # (the form of a slot state), which the caller's class takes, slots or not.
    # Made once and kept for the next reply (see `dumps`).
    def __init__(self):
        self.chunks = []  # what a dump wrote
        sink = Sink()
        sink.write = self.chunks.append
        super().__init__(sink)
        self.table = self.dispatch_table  # the one the pickler took
        self.kinds = {}  # type -> kind_of(type), for this reply

    def reducer_override(self, obj):
        cls = type(obj)
        kind = fixed_kinds.get(cls) or self.kinds.get(cls)
        if kind is None:
            kind = kind_of(cls)
            if all(c.__flags__ & IMMUTABLE_TYPE for c in cls.__mro__):
                fixed_kinds[cls] = kind
            else:
                self.kinds[cls] = kind
        if kind is PLAIN:
            if isinstance(obj, types.FunctionType):  # one that says it is
                return super().reducer_override(obj)
            return self.reduced(obj, cls)
        if kind is LOST:
            rv = obj.__reduce_ex__(self.proto)
            if (
                isinstance(rv, tuple)
                and len(rv) >= 3
                and rv[0] is copyreg.__newobj__
                and isinstance(rv[2], tuple)
                and len(rv[2]) == 2
                and isinstance(rv[2][0], dict)
            ):
                values = dict(rv[2][0])
                values.update(rv[2][1] or {})
                return (rv[0], rv[1], (None, values)) + tuple(rv[3:])
            return super().reducer_override(obj)
        if received and type(obj) is not types.FunctionType:
            token = received.get(id(obj))
            if token is not None and token[0] is obj:
                # One of the caller's classes: the caller's own comes back.
                return (inner._lookup_class_or_track, (token[1], None))
        # A function, or a class whose metaclass is written in C, found by
        # cloudpickle's own lookup goes by reference, found at once.
        if (
            cls is types.FunctionType
            or cls is type
            or (issubclass(cls, type) and not cls.__flags__ & HEAP_TYPE)
        ) and by_name(obj):
            return NotImplemented
        return super().reducer_override(obj)

    def reduced(self, obj, cls):
        # What the pickler would do next, without its detour through the
        # Python-level lookup of its chained dispatch tables: the reducer a
        # table holds for the type, else the object's own reduction.
        chained = self.table
        if type(chained) is not collections.ChainMap:
            return NotImplemented
        for table in chained.maps:
            if type(table) is not dict:
                return NotImplemented
            reduce = table.get(cls, MISSING)
            if reduce is not MISSING:
                return keeping_file(reduce(obj), obj) if cls is types.CodeType else reduce(obj)
        reduce = getattr(obj, "__reduce_ex__", None)
        return NotImplemented if reduce is None else reduce(self.proto)

    def done(self):
        # Nothing of the reply stays: its memo, what it wrote, the kinds of
        # its classes, the namespaces of its functions.
        self.clear_memo()
        del self.chunks[:]
        self.kinds.clear()
        self.globals_ref = {}


# The classes the call's request brought, by value, from the caller: id ->
# (class, the caller's token for it). The reply names them by that token
# (`ReplyPickler`), so the caller gets its own class back, and never makes
# it again (which would run its metaclass and __init_subclass__ hooks again).
# Filled as a request loads, emptied with its reply.
received = {}


class RequestReader:
    # A request's body as a file for the unpickler, read in place.
    def __init__(self, body):
        self.body = body
        self.view = memoryview(body)
        self.at = 0

    def read(self, size=-1):
        end = len(self.body) if size is None or size < 0 else self.at + size
        data = self.view[self.at : end].tobytes()
        self.at += len(data)
        return data

    def readinto(self, target):
        with memoryview(target) as view, view.cast("B") as out:
            count = min(len(out), len(self.body) - self.at)
            out[:count] = self.view[self.at : self.at + count]
        self.at += count
        return count

    def readline(self, size=-1):
        end = self.body.find(b"\n", self.at)
        end = len(self.body) if end < 0 else end + 1
        if size is not None and size >= 0:
            end = min(end, self.at + size)
        return self.read(end - self.at)


class RequestUnpickler(pickle.Unpickler):
    # cloudpickle rebuilds a class sent by value from a new skeleton, which
    # runs the hooks of its bases and metaclass, and then keeps the class it
    # already tracks under the same token (a class that came with an
    # earlier call, or earlier in this request: a class reached from its
    # own base's namespace is sent twice). Here a known class is used as it
    # is, without a skeleton; its state is set as cloudpickle sets it.
    def find_class(self, module, name):
        found = super().find_class(module, name)
        if module.startswith("cloudpickle") and (
            found is getattr(inner, "_make_skeleton_class", None)
            or found is getattr(inner, "_make_skeleton_enum", None)
        ):
            return functools.partial(self.skeleton, found)
        return found

    def skeleton(self, make, *args):
        at = tracker_places.get(make)
        if at is None:
            import inspect

            at = tracker_places[make] = list(inspect.signature(make).parameters).index(
                "class_tracker_id"
            )
        token = args[at] if at < len(args) else None
        known = inner._DYNAMIC_CLASS_TRACKER_BY_ID.get(token) if token is not None else None
        cls = known if known is not None else make(*args)
        if token is not None:
            received[id(cls)] = (cls, token)
        return cls


tracker_places = {}  # skeleton maker -> the place of its token among its arguments


def load_request(body):
    # A short request is read from a copy, by the interpreter's own reader; a
    # long one in place.
    reader = io.BytesIO(body) if len(body) <= 1 << 16 else RequestReader(body)
    unpickler = RequestUnpickler(reader)
    try:
        return unpickler.load()
    finally:
        unpickler.memo.clear()  # holds a bound method of its own: a cycle
        if type(reader) is RequestReader:
            reader.view.release()  # the body is cleared once loaded


idle_picklers = []  # reply picklers no reply is using


def dumps(value):
    pickler = idle_picklers.pop() if idle_picklers else ReplyPickler()
    if pickler.table is not ReplyPickler.dispatch_table:  # replaced since
        pickler = ReplyPickler()
    try:
        pickler.dump(value)
        return b"".join(pickler.chunks)
    finally:
        pickler.done()
        idle_picklers.append(pickler)


def read_exact(n):
    # Into one buffer of the frame's size, as the pipe delivers it: nothing
    # is allocated beyond what arrives.
    data = bytearray(n)
    with memoryview(data) as view:
        got = 0
        while got < n:
            count = rx.readinto(view[got:])
            if not count:
                return None
            got += count
    return data


tx_lock = threading.Lock()


def write_all(data):
    # A signal that arrives while a long write waits for room in the pipe
    # cuts it short: the rest follows. (An interrupted write that wrote
    # nothing is retried by the interpreter itself.)
    view = memoryview(data)
    while view:
        view = view[tx.write(view) :]


def send(kind, data):
    # kind: b"P" for printed text, b"L" for a word on printed text that was
    # lost, b"R" for the call's reply (the last frame).
    # A short body goes in one write with the header; a large one is
    # gathered with it in one write, not copied to join them.
    try:
        with tx_lock:
            head = header.pack(len(data) + 1) + kind
            if len(data) <= 1 << 16:
                write_all(head + data)
            else:
                done = os.writev(tx.fileno(), [head, data])
                if done < len(head):
                    write_all(head[done:])
                    write_all(data)
                else:
                    write_all(memoryview(data)[done - len(head) :])
    except BaseException:
        # The caller closed its end or is gone, or a frame broke off half
        # written: nobody can read a reply from here on. Ending the worker
        # ends the exchange, which the caller sees as a failed call.
        os._exit(0)


def write_whole(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


class Printed:
    __slots__ = ("pending", "size", "loading", "quiet")

    def __init__(self):
        self.pending = []  # [stream number, [pieces]] runs, shared by all channels
        self.size = 0
        # The thread loading a call (None: none is): what it writes meanwhile
        # (a class re-created here that announces itself) is not the call's.
        self.loading = None
        self.quiet = False  # set while a channel writes out the buffered one


printed = Printed()


class Channel(io.RawIOBase):
    # What the user's code prints goes back to the caller, which writes it to
    # its own stream of the same number (1: sys.stdout, 2: sys.stderr, 3:
    # sys.__stdout__, 4: sys.__stderr__). The user's code writes through a
    # text stream of the interpreter's own (`streams`) in the caller's
    # encoding and error handler, so that text its stream could not take
    # fails in the call as it would there. The standard output's stream,
    # unless the caller's writes each piece out as it comes, is buffered
    # (a frame's worth) above its channel; the others hand each piece of
    # encoded text to their channel as it is written. All share one record,
    # so the caller gets the text in the order it was printed: a stream's
    # piece goes in after what the descriptors' pipes got before it, and
    # after what the standard output's buffer held (written out first).
    # The record and the flags are `printed`'s, not the class's: setting a
    # class's attribute at every piece would cost every lookup on it.

    def __init__(self, number, fd, buffered=False):
        self.number = number
        self.fd = fd
        self.decoding = ("utf-8", "surrogateescape")
        # Below a buffer, pieces come cut anywhere: a character cut in two
        # waits for its end (`decoder`). A buffered stream written out by
        # its own flush (or a full buffer) is written out in the caller too.
        self.buffered = buffered
        self.decoder = None

    # The text and buffer layers above ask whether the channel is closed at
    # every write: a plain attribute answers at once, where the base class's
    # property looks its flag up through the instance each time.
    closed = False

    def close(self):
        super().close()
        self.closed = True

    def writable(self):
        return True

    def isatty(self):
        return False

    def fileno(self):
        return self.fd

    def set_decoding(self, decoding):
        self.decoding, self.decoder = decoding, None

    def write(self, data):
        # A failure of the forwarding itself is this worker's, never the
        # calling thread's: the call is answered as failed (and runs in the
        # caller), and the piece counts as written.
        try:
            user_flush = not printed.quiet
            if user_flush and self.number != 1:
                out = streams.get(1)
                if out is not None:
                    printed.quiet = True
                    try:
                        out.flush()
                    finally:
                        printed.quiet = False
            if data and printed.loading is not None and printed.loading == threading.get_ident():
                return len(data)
            buffered = self.buffered
            if buffered:
                text = self.decode(data)
                if forked.child and children_out:
                    write_whole(children_out[0].tx, text.encode("utf-8", "surrogateescape"))
                    return len(data)
            else:
                text = str(data, *self.decoding)
            if not text:
                return len(data)  # (a character cut in two waits for its end)
            child = forked.child
            number = self.number
            with ordering:
                if not child and fd_pipes:
                    ready = holding.poll(0)
                    if ready:
                        take_pipes(ready=ready)
                try:
                    full = record(number, text)
                except Exception as exc:  # as the drain threads do: told, the rest goes on
                    lost(len(text), exc)
                    full = False
                flushed = buffered and user_flush and not child
                if flushed:
                    mark(FLUSHED, None)
            if full or flushed:
                send_printed()  # a flush reaches the caller while the call runs
        except Exception as exc:
            forwarding_failed(exc)
        return len(data)

    def decode(self, data, final=False):
        if self.decoder is None:
            import codecs

            self.decoder = codecs.getincrementaldecoder(self.decoding[0])(self.decoding[1])
        try:
            return self.decoder.decode(data, final=final)
        except Exception:
            self.decoder = None
            return str(data, self.decoding[0], "replace")

    def flush(self):
        if not printed.quiet:
            try:
                send_printed()
            except Exception as exc:
                forwarding_failed(exc)

    def end_call(self):
        # The end of a call: a character its pieces left cut in two.
        if self.buffered and self.decoder is not None:
            with ordering:
                record(self.number, self.decode(b"", final=True))


# Marks in the record between runs of text (as stream numbers of their own):
# the call's warnings and log records up to a count happened here (EVENTS),
# and a buffered standard output was written out here by its own flush
# (FLUSHED), which the caller then does to its own.
EVENTS, FLUSHED = 0, -1
# Held from looking at the descriptors' pipes to putting text into the
# record: a piece goes in after everything written to fds 1 and 2 before it.
ordering = threading.Lock()
# What went wrong in forwarding the call's printed text (None: nothing): the
# call is then answered as failed.
failure = [None]


def forwarding_failed(exc):
    if failure[0] is None:
        failure[0] = f"forwarding printed text failed: {type(exc).__name__}: {exc}"


def mark(number, value):
    # Under `ordering`, as `record`. Marks of warnings and log records with
    # no text between them are one: the last count covers them all.
    runs = printed.pending
    if number == EVENTS and runs and runs[-1][0] == EVENTS:
        runs[-1][1][0] = value
    else:
        runs.append([number, [value]])


def mark_events(count):
    # The call's warnings and log records up to `count` happened now: what
    # it printed before them goes first.
    if forked.child:
        return
    try:
        write_out_streams(marking=count)
    except Exception as exc:
        forwarding_failed(exc)


# Where the engine's code in a call finds `mark_events`.
output_marks = types.ModuleType("_nubera_output_marks_")
output_marks.mark_events = mark_events
sys.modules[output_marks.__name__] = output_marks


def record(number, text):
    # Adds text printed to stream `number` to the record; whether the record
    # is now full enough to go to the caller. In a process the call forked,
    # the text goes to this worker instead. Called under `ordering`, which
    # keeps the record.
    if not text:
        return False
    if forked.child:
        forked.write(number, text)
        return False
    runs = printed.pending
    if runs and runs[-1][0] == number:
        runs[-1][1].append(text)
    else:
        runs.append([number, [text]])
    printed.size += len(text)
    return printed.size > 1 << 20


# The reading ends of the descriptors' pipes, looked at all at once (under
# `ordering`, by one thread at a time): a stream that writes each piece out
# as it comes asks at every piece whether any holds something to take first,
# and reading each empty pipe to learn it cost more than the piece.
import select as _select

holding = _select.poll()


def roomy_pipe():
    # A pipe whose reading end never blocks, with room for 1 MiB where Linux
    # allows it (F_SETPIPE_SZ; ignored where refused): a writer seldom waits.
    rx, tx = (out_of_reach(fd) for fd in os.pipe())
    os.set_blocking(rx, False)
    try:
        import fcntl

        fcntl.fcntl(tx, getattr(fcntl, "F_SETPIPE_SZ", 1031), 1 << 20)
    except (ImportError, OSError):
        pass
    return rx, tx


class OutputPipe:
    # The way back of what is written to fd 1 or 2 below Python's streams:
    # the descriptor is a pipe, which a thread of the worker's own, started
    # with it and unknown to the threading module, takes into the record as
    # text arrives, so that a call never waits on a full pipe; a stream's
    # piece takes what it holds first (`take_pipes`), under `ordering`.
    def __init__(self, number, fd=None):
        # `fd`: the descriptor the pipe takes the place of (its writes are
        # recorded under `number`); None for the pipe of what the call's
        # forked children write to the standard output's stream.
        self.number = number
        self.rx, self.tx = roomy_pipe()
        holding.register(self.rx, _select.POLLIN)
        if fd is not None:
            os.dup2(self.tx, fd)
            os.close(self.tx)
            self.tx = fd
        self.lock = threading.Lock()
        self.decoding = ("utf-8", "surrogateescape")
        self.decoder = None
        os.register_at_fork(after_in_child=self.forked)
        import _thread

        _thread.start_new_thread(self.drain, ())

    def forked(self):
        # A child of a fork the user's code makes has no drain thread, and
        # the locks it held at the fork would stay held there: the child's
        # output goes on into the pipe, which this worker drains.
        global sending, tx_lock, ordering
        self.lock = threading.Lock()
        sending, tx_lock, ordering = threading.Lock(), threading.Lock(), threading.Lock()

    def take(self, final=False, once=False):
        # What the pipe holds, into the record (dropped while a call loads:
        # only the loading thread runs then); whether any text was recorded.
        # A character cut in two waits for its end, unless `final`: the
        # call is over, and what was written is all there is. `once`: one
        # read, for the drain thread, which a poll wakes for the rest.
        recorded = False
        if forked.child:
            return recorded  # the worker's to read
        with self.lock:
            while True:
                try:
                    data = os.read(self.rx, 1 << 20)
                except BlockingIOError:
                    data = b""
                if not data and not final:
                    break
                if self.decoder is None:
                    import codecs

                    self.decoder = codecs.getincrementaldecoder(self.decoding[0])(self.decoding[1])
                try:
                    text = self.decoder.decode(data, final=not data)
                except Exception:
                    self.decoder = None
                    text = str(data, self.decoding[0], "replace")
                if text and printed.loading is None:
                    try:
                        record(self.number, text)
                    except Exception as exc:
                        lost(len(text), exc)
                    else:
                        recorded = True
                if not data or once:
                    break
        return recorded

    def drain(self):
        import select

        poller = select.poll()
        poller.register(self.rx, select.POLLIN)
        poller.register(forked.rx, select.POLLIN)
        while True:
            try:
                if any(events & select.POLLNVAL for _, events in poller.poll()):
                    return  # the user's code closed a pipe
                with ordering:
                    taken = self.take(once=True) | forked.take()
                if taken:
                    send_pending()
            except BaseException as exc:
                lost(None, exc)


class ForkedOutput:
    # What a process the call forks prints (a fork pool's worker, a child of
    # its own) reaches the caller through this worker, whole: a child never
    # writes to the reply stream, where its writes would break into the
    # worker's frames. Its standard output goes on into the worker's pipe
    # (see `OutputPipe.forked`); the text of its other streams it writes
    # here, in pieces the pipe takes whole (those of several children never
    # mix), each saying its stream, and the worker reads them into its
    # record as its own output.
    piece = struct.Struct("!BH")  # stream number, length of the UTF-8 text

    def __init__(self):
        import select

        self.rx, self.tx = roomy_pipe()
        self.most = select.PIPE_BUF - self.piece.size
        self.rest = b""  # the start of a piece not yet read whole
        self.lock = threading.Lock()
        self.child = False  # this process is one the call forked
        self.parent = False  # this worker has forked: children may write
        os.register_at_fork(after_in_child=self.forked, after_in_parent=self.forking)

    def forking(self):
        self.parent = True

    def forked(self):
        self.child = True
        self.lock = threading.Lock()
        self.rest = b""

    def write(self, number, text):
        data = text.encode("utf-8", "surrogatepass")
        at = 0
        while at < len(data):
            end = min(at + self.most, len(data))
            while at < end < len(data) and data[end] & 0xC0 == 0x80:
                end -= 1  # not inside a character
            os.write(self.tx, self.piece.pack(number, end - at) + data[at:end])
            at = end

    def take(self):
        # What children wrote so far, into the record; whether any was.
        if self.child or not self.parent:
            return False
        recorded = False
        with self.lock:
            data = self.rest
            while True:
                try:
                    more = os.read(self.rx, 1 << 20)
                except BlockingIOError:
                    break
                if not more:
                    break
                data += more
            at, head = 0, self.piece.size
            while len(data) - at >= head:
                number, size = self.piece.unpack_from(data, at)
                if len(data) - at - head < size:
                    break
                text = data[at + head : at + head + size].decode("utf-8", "surrogatepass")
                at += head + size
                if printed.loading is None:
                    try:
                        record(number, text)
                    except Exception as exc:
                        lost(len(text), exc)
                    else:
                        recorded = True
            self.rest = data[at:]
        return recorded


forked = ForkedOutput()
# What is written to fds 1 and 2 below Python's streams (a shell command's
# output, C stdio's), as the caller's streams 5 and 6: its own fds 1 and 2.
# Bytes travel as text decoded with surrogateescape, which gives them back.
fd_pipes = []


def pipe_fds():
    for number, fd in ((5, 1), (6, 2)):
        fd_pipes.append(OutputPipe(number, fd))
    # A forked child's buffered standard output goes into a pipe of its own
    # in one write a buffer's worth, as a plain run's child writes into a
    # shared pipe: the lines of several children do not break into pieces.
    children_out.append(OutputPipe(1))
    fd_pipes.append(children_out[0])


children_out = []


def take_pipes(final=False, ready=None):
    # What the descriptors' pipes hold, into the record (under `ordering`);
    # `ready`: what a poll of them just gave.
    pipes = fd_pipes
    if not final:
        if ready is None:
            ready = holding.poll(0)
        if not ready:
            return
        ready = {fd for fd, _ in ready}
        pipes = [pipe for pipe in pipes if pipe.rx in ready]
    for pipe in pipes:
        pipe.take(final)


# number -> the text stream the user's code writes to
streams = {}
# number -> the (encoding, errors) its stream has
stream_settings = {}


def stream_for(number, settings):
    # The text stream of that number, in the caller's (encoding, errors);
    # an encoding this worker does not know gives UTF-8, as a stream of an
    # unknown encoding cannot be opened there either. The standard output
    # is buffered, a frame's worth, unless the caller's writes each piece of
    # text out as it comes (unbuffered, or line by line): then it records
    # each piece as it is written, in order with what fds 1 and 2 got before.
    encoding, errors, *rest = settings
    eager = number == 1 and bool(rest and rest[0])
    try:
        import codecs

        codecs.lookup(encoding)
        codecs.lookup_error(errors)
    except LookupError:
        encoding, errors = "utf-8", "backslashreplace"
    stream = streams.get(number)
    held = (encoding, errors, eager)
    if stream is not None and stream_settings.get(number) == held:
        return stream
    decoding = (encoding, "surrogatepass" if errors == "surrogatepass" else "surrogateescape")
    if stream is not None:
        try:
            stream.flush()
            if stream_settings.get(number, held)[2] == eager:
                stream.reconfigure(encoding=encoding, errors=errors)
                buffer = stream.buffer
                (buffer if type(buffer) is Channel else buffer.raw).set_decoding(decoding)
                stream_settings[number] = held
                return stream
        except Exception:
            pass
    if number == 1 and not eager:
        # One write of the channel a frame's worth: print costs what it
        # costs printing to a file.
        buffer = Channel(1, 1, buffered=True)
        buffer.set_decoding(decoding)
        buffer = io.BufferedWriter(buffer, 1 << 20)
    else:
        buffer = Channel(number, number if eager else 2)
        buffer.set_decoding(decoding)
    # Written through to the buffer below, which keeps its own lock: the text
    # layer's pending pieces are no thread's to share (threads writing at
    # once while one waits on the buffer's lock mixed them up there).
    stream = io.TextIOWrapper(
        buffer,
        encoding=encoding,
        errors=errors,
        newline="\n",
        write_through=True,
    )
    streams[number] = stream
    stream_settings[number] = held
    return stream


class Closed(io.TextIOBase):
    # A closed stream: writing to it fails as writing to the caller's does.
    def __init__(self, message):
        self.message = message

    @property
    def closed(self):
        return True

    def write(self, text):
        raise ValueError(self.message)

    def flush(self):
        raise ValueError(self.message)


def set_streams(settings):
    # The caller's streams for the next call: for each of its sys.stdout,
    # sys.stderr, sys.__stdout__ and sys.__stderr__ its (encoding, errors),
    # [the error text] of a closed one, None for a stream it does not have,
    # or the number of the one it is.
    made = {}
    for number, held in enumerate(settings, 1):
        if type(held) is int and held in made:
            made[number] = made[held]
        elif type(held) is tuple:
            made[number] = stream_for(number, held)
        elif type(held) is list:
            made[number] = Closed(*held)
        else:
            made[number] = None  # as print() finds it: nothing is written
    sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__ = (made[n] for n in (1, 2, 3, 4))


def write_out_streams(final=False, marking=None):
    # What the text streams still hold goes into the channels' record
    # (without a channel's flush sending it on meanwhile); `final` once the
    # call is over; `marking`: the count of warnings and log records to mark
    # after it.
    printed.quiet = True
    try:
        for stream in list(streams.values()):
            try:
                stream.flush()
                if final and type(stream.buffer) is io.BufferedWriter:
                    stream.buffer.raw.end_call()
            except Exception:
                pass
    finally:
        printed.quiet = False
    with ordering:
        if forked.parent:
            forked.take()
        take_pipes(final)
        if marking is not None:
            mark(EVENTS, marking)


# Held from taking the record to sending it, so that the caller gets the
# frames in the order their text was recorded.
sending = threading.Lock()


def send_pending():
    with sending:
        with ordering:
            runs, printed.pending, printed.size = printed.pending, [], 0
        if runs:
            send(
                b"P",
                pickle.dumps(
                    [
                        (number, "".join(pieces) if number > 0 else pieces[-1])
                        for number, pieces in runs
                    ]
                ),
            )


def lost(count, exc):
    # Text the call printed that cannot reach the caller: the caller is told
    # how much (None: not known) and why.
    try:
        send(b"L", pickle.dumps((count, f"{type(exc).__name__}: {exc}")))
    except Exception:
        pass


def send_printed(final=False):
    write_out_streams(final)
    send_pending()


def drop_loading_output():
    # What the loading thread printed may still wait in a stream's buffer:
    # written out while the thread is still marked, it goes with the rest.
    write_out_streams(final=True)
    printed.loading = None


def reply(tag, value):
    if forked.child:
        # A process the call forked that returns here (a bare os.fork()):
        # the reply is the worker's alone, and the child ends with what it
        # printed sent on.
        write_out_streams(final=True)
        os._exit(0)
    send_printed(final=True)
    if failure[0] is not None:
        tag, value = "failed", failure[0]
    try:
        data = dumps((tag, value))
    except Exception as exc:
        what = "result" if tag == "ok" else "exception"
        text = f"cannot serialise the call's {what}: {type(exc).__name__}: {exc}"
        data = dumps(("unserialisable" if tag == "ok" else "failed", text))
    send(b"R", data)


set_streams([("utf-8", "strict"), ("utf-8", "backslashreplace"), 1, 2])
pipe_fds()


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
    return seen


def called():
    Life.on, Life.deferred = True, False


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
