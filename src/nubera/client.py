"""Local stand-in for the service's remote-execution client.

``Ostiary`` runs every call in one persistent worker process: a fresh
interpreter in isolated mode, fed cloudpickle payloads over its standard
input and answering on its standard output. Like a service worker that got
the user's project, it sees the installed packages and the caller's own
source directories, but never this package (an import of it fails there):
whatever of it a call needs must travel by value. An offloaded call therefore really crosses
a process boundary: the function and its arguments are serialised, run in
the worker, and the result (or the shim's captured arguments) comes back.
"""

import ast
import collections
import functools
import inspect
import io
import json
import os
import pickle
import struct
import subprocess
import sys
import threading
import weakref
from pathlib import Path

from nubera._client_output import (
    _caller_side,
    _lost_through,
    _print_through,
    held_output,
)

__all__ = ["Ostiary", "SerializationError", "RemoteError"]

# Option names that `run` takes for itself; everything else is the call's.
_OPTIONS = (
    "gpu",
    "gpu_count",
    "cpu",
    "memory",
    "provider",
    "timeout",
    "python_version",
    "workspace",
    "spot",
    "pip_packages",
)

_HEADER = struct.Struct("!Q")
# The longest frame body written together with its header (one write, and
# one wake-up of the reader, instead of two); longer ones are not copied.
_JOINED_MOST = 1 << 16
# The worker's frames: printed text, a report of printed text it lost, and
# the reply that ends an exchange.
_FRAME_KINDS = (b"P", b"L", b"R")


@functools.cache
def _frame_most():
    # The longest frame body a worker can send: no reply is larger than
    # this machine's memory.
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, OSError, ValueError):
        return 1 << 40


# The worker's program: these files beside this one, joined in this order.
_WORKER_FILES = ("_client_worker.py", "_client_worker_output.py", "_client_worker_calls.py")


@functools.cache
def _worker_source():
    # Read at the first worker's start.
    here = Path(__file__)
    return "".join(here.with_name(name).read_text(encoding="utf-8") for name in _WORKER_FILES)


class SerializationError(Exception):
    """The call (function or arguments) cannot be serialised for the worker."""


class RemoteError(Exception):
    """The worker failed outside the user's code (it died, or its reply was
    unreadable)."""


def _library_rule():
    # The engine's one rule for the program's code and library code.
    from nubera import overflow

    return overflow._library


def _project_paths():
    # The caller's own source directories: not the interpreter's, not the
    # installed packages, and none that holds this package.
    rule = _library_rule()
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = []
    for entry in sys.path:
        path = os.path.abspath(entry or os.curdir)
        if not os.path.isdir(path) or path == here:
            continue
        if os.path.isdir(os.path.join(path, "nubera")) or rule.library_file(
            os.path.join(path, "__init__.py")
        ):
            continue
        paths.append(path)
    return paths


def _fixed_hash_seed():
    # The caller's hash seed when it was fixed from the environment, else None.
    seed = os.environ.get("PYTHONHASHSEED", "")
    if sys.flags.ignore_environment or not seed or seed == "random":
        return None
    return seed


def _worker_interpreter():
    """The worker's interpreter flags and environment (None: the caller's).

    Isolated mode, unless the caller's hash seed is fixed: isolation would
    ignore it, so the worker then gets the same isolation by hand (no user
    site directory, no PYTHON* variable but the seed, and, see the worker's
    loop, no current directory first on its path), and the caller's seed,
    which orders its sets of strings as the caller's are ordered."""
    seed = _fixed_hash_seed()
    if seed is None:
        return ["-I", *_code_flags()], None
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONHASHSEED"] = seed
    return ["-s", *_code_flags()], env


def _code_flags():
    # The caller's interpreter options that change what code does (the
    # assertions and `if __debug__:` blocks it runs, the docstrings it keeps,
    # the warnings bytes and text encodings give, the longest integer text it
    # converts), given to the worker by option, as isolation ignores their
    # environment variables.
    flags = sys.flags
    options = ["-O"] * flags.optimize + ["-b"] * flags.bytes_warning
    options += ["-X", f"utf8={int(flags.utf8_mode)}"]
    if flags.dev_mode:
        options += ["-X", "dev"]
    if getattr(flags, "warn_default_encoding", 0):
        options += ["-X", "warn_default_encoding"]
    digits = getattr(flags, "int_max_str_digits", -1)
    if digits >= 0:
        options += ["-X", f"int_max_str_digits={digits}"]
    return options


def _installed_module(name):
    # A loaded top-level module that lives among the installed packages but
    # whose distribution left no record of its modules.
    path = getattr(sys.modules.get(name), "__file__", None) or ""
    return _library_rule().installed_file(path)


class _Request(list):
    # A call's pickled request, held by the list alone until the exchange
    # writes it, and the classes it sends by value under their tokens, by
    # which the reply names them.
    __slots__ = ("sent_classes",)

    def __init__(self):
        super().__init__()
        self.sent_classes = {}


class _ReplyUnpickler(pickle.Unpickler):
    """Loads a worker's reply without changing a class this process has.

    A class that travelled to the worker by value comes back by value, under
    the tracking number it was sent with, and cloudpickle then sets the
    worker's copies of its attributes onto the class it already knows: the
    caller's methods would be replaced by copies whose globals are not the
    module's. A class the reply names that already exists here is the
    caller's own and is used as it stands; only classes new to this process
    get the reply's attributes. A class the request sent comes back as its
    token alone (`cloudpickle._lookup_class_or_track(token, None)`), which
    names the class sent under it (`sent_classes`: token -> class)."""

    def __init__(self, file, cloudpickle_module, sent_classes=None):
        super().__init__(file)
        self._cp = cloudpickle_module
        self._kept = {}  # id -> class already here before the reply named it
        self._sent = sent_classes or {}

    def find_class(self, module, name):
        found = super().find_class(module, name)
        if not module.startswith("cloudpickle"):
            return found  # where the pickler names cloudpickle's own functions
        cp = self._cp
        if found is getattr(cp, "_lookup_class_or_track", None):
            return self._sent_class
        if found is getattr(cp, "_class_setstate", None):
            return self._class_setstate
        if found is getattr(cp, "_make_skeleton_class", None) or found is getattr(
            cp, "_make_skeleton_enum", None
        ):
            return functools.partial(self._skeleton, found)
        return found

    def _skeleton(self, make, *args):
        tracker = inspect.signature(make).bind(*args).arguments.get("class_tracker_id")
        known = self._cp._DYNAMIC_CLASS_TRACKER_BY_ID.get(tracker) if tracker else None
        if known is not None:
            # What cloudpickle would give after making a skeleton, without
            # making one: a metaclass's code runs only where a class is new.
            self._kept[id(known)] = known
            return known
        return make(*args)

    def _sent_class(self, token, _class=None):
        found = self._sent.get(token)
        if found is None:
            # Sent by cloudpickle's own dumps, which tells no table.
            found = self._cp._DYNAMIC_CLASS_TRACKER_BY_ID.get(token)
        if found is None:
            raise pickle.UnpicklingError("the reply names a class the call was not sent")
        return found

    def forget(self):
        # The memo holds this unpickler's own bound methods: a cycle that
        # some interpreters never collect, and with it the classes kept.
        self.memo.clear()
        self._kept = {}
        self._sent = {}

    def _class_setstate(self, obj, state):
        if self._kept.get(id(obj)) is obj:
            return obj
        return self._cp._class_setstate(obj, state)


def _state_lock():
    # Re-entrant: a close() made on a thread that holds it (a signal handler
    # or a finalizer running inside a section) goes on instead of waiting
    # for itself. Each section reads or swaps the bookkeeping whole, as
    # another thread's close() may come between any two of them.
    return threading.RLock()


def _stop_worker(proc, grace=5):
    try:
        proc.stdin.close()
    except Exception:
        pass
    try:
        proc.wait(timeout=grace)
    except Exception:
        proc.kill()
        proc.wait()
    for pipe in (proc.stdout, getattr(proc, "lifeline", None)):
        try:
            pipe.close()  # the lifeline last: its end makes the watcher kill
        except Exception:
            pass


def _end_worker(proc, exchange_lock):
    # A worker that is running a call reads its input only after the call:
    # waiting for it to see the end of its input would wait for the call.
    _stop_worker(proc, grace=0 if exchange_lock.locked() else 5)


@functools.lru_cache(maxsize=256)
def _imported_roots(source):
    # The top-level packages a source text imports: the same text is parsed
    # once, not at every call of its function.
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError):
        return frozenset()
    roots = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            roots.update(alias.name.partition(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            roots.add(node.module.partition(".")[0])
    return frozenset(roots)


_searching = threading.local()


def _gated_submodule_search(original):
    # For each function it sends by value, cloudpickle looks through every
    # loaded module for the submodules the function's code reaches. While
    # this client pickles a call, the engine's search answers in its place:
    # the same answer, kept while sys.modules is unchanged.
    def search(code, top_level_dependencies):
        fast = getattr(_searching, "fast", None)
        if fast is None:
            return original(code, top_level_dependencies)
        return fast(code, top_level_dependencies)

    search._nubera_gate = True
    return search


def _dumps_call(cloudpickle, call, sent_classes=None):
    fast = getattr(sys.modules.get("nubera.overflow"), "_imported_submodules", None)
    inner = getattr(cloudpickle, "cloudpickle", None)
    current = getattr(inner, "_find_imported_submodules", None)
    if fast is None or current is None:
        return _dumps(cloudpickle, call, sent_classes)
    if not getattr(current, "_nubera_gate", False):
        inner._find_imported_submodules = _gated_submodule_search(current)
    was = getattr(_searching, "fast", None)
    _searching.fast = fast
    try:
        return _dumps(cloudpickle, call, sent_classes)
    finally:
        _searching.fast = was


def _dumps(cloudpickle, call, sent_classes=None):
    # cloudpickle.dumps(call), by a pickler that gives the same bytes with
    # fewer detours; cloudpickle's own when dumps was replaced (or the
    # pickler cannot be made for this cloudpickle). `sent_classes` (a dict)
    # gets the classes sent by value, under their tokens.
    pickler = _request_pickler(cloudpickle)
    if pickler is None:
        return cloudpickle.dumps(call)
    with io.BytesIO() as file:
        made = pickler(file)
        made.sent_classes = sent_classes
        made.dump(call)
        return file.getvalue()


# cloudpickle.dumps -> the request pickler made for it (None: none can be).
_request_picklers = {}


def _request_pickler(cloudpickle):
    dumps = getattr(cloudpickle, "dumps", None)
    made = _request_picklers.get(dumps)
    if made is None:
        if dumps in _request_picklers or len(_request_picklers) > 8:
            return None
        made = _request_picklers[dumps] = _make_request_pickler(cloudpickle, dumps)
    # The pickler dumps makes is still the one this one is made from.
    if made is not None and getattr(dumps, "__globals__", {}).get("Pickler") is not made.__base__:
        return None
    return made


# The file name cloudpickle gives every code object it sends by value.
_RENAMED_CODE = "<dynamic-code>"


def _keeping_file(reduced, code):
    # A code object's reduction as cloudpickle makes it, but under the code's
    # own file name: the worker's tracebacks, log records and warnings then
    # name the file the caller's would, and find its lines. (Code nested in
    # it is a constant of its own, reduced here in turn.)
    make, args = reduced
    if type(args) is not tuple:
        return reduced
    # Compared as text only: the code's bytes beside it would warn under -b.
    at = next((i for i, a in enumerate(args) if type(a) is str and a == _RENAMED_CODE), None)
    if at is None:
        return reduced
    return make, args[:at] + (code.co_filename,) + args[at + 1 :]


def _make_request_pickler(cloudpickle, dumps):
    """A subclass of the pickler `dumps` (cloudpickle's own) uses whose
    requests are byte for byte its: the reductions it makes are the ones
    cloudpickle makes, or the ones the pickler would go on to after
    cloudpickle declines, found without their Python-level detours. A
    function or class that cloudpickle would find importable is seen so by
    one look at what it checks (every function sent by value names some of
    cloudpickle's own); anything else cloudpickle reduces itself. None for a
    `dumps` that is not cloudpickle's own."""
    inner = getattr(cloudpickle, "cloudpickle", None)
    space = getattr(dumps, "__globals__", None)
    base = getattr(cloudpickle, "Pickler", None)
    registry = getattr(inner, "_PICKLE_BY_VALUE_MODULES", None)
    if (
        inner is None
        or space is not vars(inner)
        or getattr(inner, "dumps", None) is not dumps
        or space.get("Pickler") is not base
        or not isinstance(base, type)
        or not callable(getattr(base, "reducer_override", None))
        or not callable(getattr(base, "_function_reduce", None))
        or type(registry) is not set
    ):
        return None
    builtin_types = getattr(inner, "_BUILTIN_TYPE_NAMES", None)
    tracked = getattr(inner, "_DYNAMIC_CLASS_TRACKER_BY_CLASS", None)
    if type(builtin_types) is not dict or tracked is None:
        return None
    import types

    function_type = types.FunctionType
    code_type = types.CodeType
    builtin_function_type = types.BuiltinFunctionType
    chain_map = collections.ChainMap
    missing = object()
    modules = sys.modules
    # Classes cloudpickle reduces in a way of its own, whatever their module.
    own_types = (type(None), type(Ellipsis), type(NotImplemented))

    class RequestPickler(base):
        def reducer_override(self, obj):
            cls = type(obj)
            if cls is function_type or (
                cls is type and obj not in own_types and obj not in builtin_types
            ):
                # As cloudpickle's reducers of functions and classes decline
                # (the pickler then saves `obj` by reference) when its lookup
                # finds it importable: under its own name, not nested, in
                # its module as loaded, which (nor any package above it) is
                # not registered by value. Otherwise cloudpickle decides.
                name = getattr(obj, "__qualname__", None)
                modname = getattr(obj, "__module__", None)
                found = (
                    type(name) is str
                    and type(modname) is str
                    and "." not in name
                    and modname != "__main__"
                )
                if found:
                    mod = modules.get(modname)
                    found = mod is not None and getattr(mod, name, None) is obj
                if found and registry:
                    package = getattr(mod, "__name__", None)
                    found = type(package) is str and package not in registry
                    while found and "." in package:
                        package = package.rpartition(".")[0]
                        found = package not in registry
                if found:
                    return NotImplemented
                if cls is function_type:
                    return self._function_reduce(obj)
                return self._reduce_sent_class(obj)
            try:
                is_class = issubclass(cls, type)
            except TypeError:
                is_class = False
            if is_class:
                return self._reduce_sent_class(obj)
            if isinstance(obj, function_type):
                return base.reducer_override(self, obj)
            # cloudpickle declines: what the pickler does next, without the
            # Python-level lookup of its chained dispatch tables, when a table
            # holds a reducer for the type written in Python (which sees its
            # own frame, called from here as from the pickler), or the
            # object's own reduction when it is one that never looks at the
            # frame that pickles it (a builtin function's, an array's). Any
            # other is left to the pickler: it may look.
            chained = self.dispatch_table
            if type(chained) is not chain_map:
                return NotImplemented
            for table in chained.maps:
                if type(table) is not dict:
                    return NotImplemented
                reduce = table.get(cls, missing)
                if reduce is not missing:
                    if type(reduce) is not function_type:
                        return NotImplemented
                    return _keeping_file(reduce(obj), obj) if cls is code_type else reduce(obj)
            if cls is builtin_function_type or cls is getattr(
                modules.get("numpy"), "ndarray", builtin_function_type
            ):
                return obj.__reduce_ex__(self.proto)
            return NotImplemented

        # The classes this request sends by value, under their tokens: the
        # reply names them by token (a dict, or None when nobody asks).
        sent_classes = None

        def _reduce_sent_class(self, obj):
            reduced = base.reducer_override(self, obj)
            sent = self.sent_classes
            if sent is not None and reduced is not NotImplemented:
                token = tracked.get(obj)
                if token is not None:
                    sent[token] = obj
            return reduced

    RequestPickler.__qualname__ = RequestPickler.__name__ = "_RequestPickler"
    return RequestPickler


def _write_all(pipe, data):
    view = memoryview(data)
    while view:
        view = view[pipe.write(view) :]


def _read_exact(pipe, size):
    # Into one buffer of the frame's size, as the pipe delivers it: nothing
    # is allocated beyond what arrives. Shorter only at the end of the input.
    data = bytearray(size)
    got = 0
    with memoryview(data) as view:
        while got < size:
            count = pipe.readinto(view[got:])
            if not count:
                break
            got += count
    del data[got:]
    return data


class _BodyReader:
    """A frame's body as a file for the unpickler, read in place: a large
    array in a reply is copied once, out of the body, not twice."""

    def __init__(self, body):
        self._body = body
        self._view = memoryview(body)
        self._at = 0

    def read(self, size=-1):
        end = len(self._body) if size is None or size < 0 else self._at + size
        data = self._view[self._at : end].tobytes()
        self._at += len(data)
        return data

    def readinto(self, target):
        with memoryview(target) as view, view.cast("B") as out:
            count = min(len(out), len(self._body) - self._at)
            out[:count] = self._view[self._at : self._at + count]
        self._at += count
        return count

    def readline(self, size=-1):
        end = self._body.find(b"\n", self._at)
        end = len(self._body) if end < 0 else end + 1
        if size is not None and size >= 0:
            end = min(end, self._at + size)
        return self.read(end - self._at)

    def close(self):
        self._view.release()


# Every client, so that a forked child can drop what it inherited.
_clients = weakref.WeakSet()


def _disown(pipe):
    # A pipe to the parent's worker, in a forked child: pointed at the null
    # device, so that the child neither keeps the worker's end open nor ever
    # writes to it, and closing it later closes only that.
    if pipe is None:
        return
    try:
        fd = pipe.fileno()
    except Exception:
        return
    null = os.open(os.devnull, os.O_RDWR)
    try:
        os.dup2(null, fd, inheritable=False)
    finally:
        os.close(null)


def _forget_workers_after_fork():
    for client in list(_clients):
        client._forget_worker()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_workers_after_fork)


class Ostiary:
    """Runs calls in a local worker process, in the call shapes the overflow
    engine uses: ``run(func, *args, **kwargs)`` (raw) and
    ``run(shim, func, args, kwargs, gpu=..., gpu_count=..., pip_packages=...)``
    (shim and capture). The options are recorded in ``last_options``; the
    local worker has no GPU and installs nothing."""

    def __init__(self, *, _internal=False, api_key=None, fast=False, api_url=None, progress=True):
        self._internal = _internal
        self.api_key = api_key
        self.fast = fast
        self.api_url = api_url
        self.progress = progress
        self._warm_session_id = None
        self.last_options = None
        self._lock = threading.Lock()  # one exchange with the worker at a time
        self._state = _state_lock()  # _proc/_finalizer; never held across I/O
        self._exchanging = threading.local()  # .on: this thread is in run()
        self._proc = None
        self._finalizer = None
        self._closings = 0  # close() calls so far, under _state
        self._dist_map = None
        _clients.add(self)

    # What the overflow engine holds a call's output with, until it knows
    # whether the call's result stands or the call runs again locally.
    _held_output = staticmethod(held_output)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()
        return False

    def close(self):
        # Never waits for an exchange in flight (a daemon thread's long call
        # would hold up the interpreter's exit): its worker is ended at once,
        # and that exchange fails as with a dead worker.
        with self._state:
            proc, self._proc = self._proc, None
            finalizer, self._finalizer = self._finalizer, None
            self._closings += 1
        if finalizer is not None:
            finalizer.detach()
        if proc is not None:
            _end_worker(proc, self._lock)

    def _forget_worker(self):
        # In a forked child: the locks may have been held by threads that do
        # not exist here, and the worker is the parent's. The child starts
        # its own at its first call.
        self._lock = threading.Lock()
        self._state = _state_lock()
        self._exchanging = threading.local()
        proc, self._proc = self._proc, None
        finalizer, self._finalizer = self._finalizer, None
        if finalizer is not None:
            finalizer.detach()
        if proc is not None:
            for pipe in (proc.stdin, proc.stdout, getattr(proc, "lifeline", None)):
                _disown(pipe)

    @property
    def worker_pid(self):
        """Process id of the running worker, None before the first call."""
        proc = self._proc
        return None if proc is None else proc.pid

    def run(self, fn, /, *args, **kwargs):
        options = {name: kwargs.pop(name) for name in _OPTIONS if name in kwargs} if kwargs else {}
        import cloudpickle

        try:
            # Held by the list alone, which the exchange empties once it is
            # written: a large request is not kept while the reply comes.
            request = _Request()
            request.append(
                _dumps_call(cloudpickle, (fn, args, kwargs, _caller_side()), request.sent_classes)
            )
        except Exception as exc:
            raise SerializationError(
                "cannot serialise call of {}: {}".format(getattr(fn, "__name__", "?"), exc)
            ) from exc
        # A call made before a close() fails with it, also when it had not yet
        # reached the worker; only calls made after it start a new worker.
        closings = self._closings
        # A call made on a thread that is already in an exchange (from a
        # signal handler, a finalizer, a gc callback or a trace function
        # running meanwhile) would wait for ever on the lock its own thread
        # holds: it fails at once instead. The mark is up from before the
        # lock is taken until after it is let go, so no moment between them
        # lets such a call through.
        exchanging = self._exchanging
        if getattr(exchanging, "on", False):
            raise RemoteError("worker busy: this thread is already waiting on it")
        exchanging.on = True
        try:
            with self._lock:
                self.last_options = options
                tag, value = self._roundtrip(request, closings)
        finally:
            exchanging.on = False
        if tag == "ok":
            return value
        if tag == "unserialisable":
            raise SerializationError(value)
        if tag in ("failed", "retired"):
            raise RemoteError(value)
        raise value

    def _roundtrip(self, request, closings):
        import cloudpickle

        proc = self._ensure_worker(closings)
        try:
            # A short payload goes in one write with its header; a long one
            # in a write of its own, not copied to join them.
            payload = request.pop()
            if len(payload) <= _JOINED_MOST:
                _write_all(proc.stdin, _HEADER.pack(len(payload)) + payload)
            else:
                _write_all(proc.stdin, _HEADER.pack(len(payload)))
                _write_all(proc.stdin, payload)
            del payload
            while True:
                kind, body = self._frame(proc)
                if kind == b"P":
                    _print_through(body)
                elif kind == b"L":
                    _lost_through(body)
                else:
                    break
        except (OSError, EOFError, ValueError) as exc:
            self._discard_worker(proc)
            raise RemoteError(f"worker failed: {exc}") from exc
        except BaseException:
            # An exchange cut short (Ctrl-C) leaves its reply in the pipe: a
            # later call must never read it as its own.
            self._discard_worker(proc)
            raise
        # A short reply is read from a copy, by the interpreter's own reader;
        # a long one in place.
        reader = io.BytesIO(body) if len(body) <= _JOINED_MOST else _BodyReader(body)
        unpickler = _ReplyUnpickler(
            reader, cloudpickle.cloudpickle, getattr(request, "sent_classes", None)
        )
        try:
            tag, value = unpickler.load()
        except Exception as exc:
            raise RemoteError(f"unreadable worker reply: {exc}") from exc
        finally:
            unpickler.forget()
            reader.close()
        if tag == "retired":
            # The worker refused the call and ends with this reply (something
            # of the call's would have acted outside it, or goes on running
            # there): the next call starts a fresh one. A refusal of the
            # engine's own that it carries stands.
            self._discard_worker(proc)
            why, refusal = value
            if refusal is not None:
                return refusal
            return tag, why
        return tag, value

    @staticmethod
    def _frame(proc):
        # One frame from the worker: its kind and its body. The header and
        # the kind, which the worker writes together, are read together: a
        # read for them takes what is there of them, and never more than a
        # frame (a frame has its kind after its header) but of one that
        # says it is empty, which ends the exchange anyway.
        pipe = proc.stdout
        head = bytearray(_HEADER.size + 1)
        got = 0
        with memoryview(head) as view:
            while got < _HEADER.size:
                count = pipe.readinto(view[got:])
                if not count:
                    raise EOFError("worker closed its output")
                got += count
        (size,) = _HEADER.unpack_from(head)
        if not size:
            raise EOFError("worker reply cut short")
        if got > _HEADER.size:
            kind = bytes(head[_HEADER.size :])
        else:
            kind = bytes(_read_exact(pipe, 1))
        # Checked before the body is read into room of its size: a header
        # that is not one (bytes of something else in the stream) fails the
        # exchange, never asks for a huge allocation.
        if kind and (kind not in _FRAME_KINDS or size - 1 > _frame_most()):
            raise ValueError(f"worker reply unreadable: a frame header of {size} bytes")
        body = _read_exact(pipe, size - 1) if kind else b""
        if not kind or len(body) < size - 1:
            raise EOFError("worker reply cut short")
        return kind, body

    def _ensure_worker(self, closings):
        with self._state:
            if self._closings != closings:
                raise RemoteError("worker failed: the client was closed")
            proc = self._proc
        if proc is not None and proc.poll() is None:
            return proc
        if proc is not None:
            self._discard_worker(proc)
        starter = "main" if threading.current_thread() is threading.main_thread() else "thread"
        watched, lifeline = os.pipe()
        try:
            # Unbuffered pipes: a buffer's lock held by a thread in an
            # exchange would stay held in a forked child.
            flags, env = _worker_interpreter()
            proc = subprocess.Popen(
                [
                    sys.executable,
                    *flags,
                    "-c",
                    _worker_source(),
                    json.dumps(_project_paths()),
                    str(os.getpid()),
                    starter,
                    str(watched),
                ],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                bufsize=0,
                pass_fds=(watched,),
                env=env,
            )
        except BaseException:
            os.close(lifeline)
            raise
        finally:
            os.close(watched)
        proc.lifeline = open(lifeline, "wb", buffering=0)
        # A close() may have ended the previous worker while this one started:
        # it must not survive the client that close() ended.
        with self._state:
            closed = self._closings != closings
            if not closed:
                self._proc = proc
                self._finalizer = weakref.finalize(self, _end_worker, proc, self._lock)
        if closed:
            proc.kill()
            _stop_worker(proc)
            raise RemoteError("worker failed: the client was closed")
        return proc

    def _discard_worker(self, proc):
        # Only the current worker's bookkeeping is dropped: close() may have
        # taken this one already, and a later one is not ours to forget.
        with self._state:
            if self._proc is proc:
                finalizer, self._finalizer = self._finalizer, None
                self._proc = None
            else:
                finalizer = None
        if finalizer is not None:
            finalizer.detach()
        try:
            proc.kill()
        except Exception:
            pass
        _stop_worker(proc)

    def _detect_local_packages(self, func, source):
        """Distributions that the function's source imports, or that module
        globals named by its code belong to (standard library left out)."""
        roots = set(_imported_roots(source or ""))
        code = getattr(func, "__code__", None)
        glb = getattr(func, "__globals__", None)
        if code is not None and isinstance(glb, dict):
            for name in code.co_names:
                value = glb.get(name)
                modname = getattr(value, "__name__", None) if isinstance(value, type(sys)) else None
                if modname:
                    roots.add(modname.partition(".")[0])
        stdlib = getattr(sys, "stdlib_module_names", None) or sys.builtin_module_names
        dists = self._distributions()
        found = set()
        for root in roots.difference(stdlib):
            names = dists.get(root)
            if not names and _installed_module(root):
                names = [root]
            found.update(names or ())
        return sorted(found)

    def _distributions(self):
        if self._dist_map is None:
            try:
                from importlib.metadata import packages_distributions

                self._dist_map = packages_distributions()
            except Exception:
                self._dist_map = {}
        return self._dist_map
