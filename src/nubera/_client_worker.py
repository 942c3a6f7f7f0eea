# The stand-in client's worker program: the client runs it in a fresh
# interpreter (`python -c <its text>`, this file's followed by those of
# _client_worker_output.py and _client_worker_calls.py: one program, in
# three files) and feeds it calls on its standard input. This part sets the
# process up and holds the exchange with the caller: frames, the request's
# unpickling and the reply's pickling. Protocol descriptors are duplicated first and fds 1 and 2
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
