"""The shortcuts an offloaded call takes never stand in for what changed.
What it sends once to a worker and names afterwards (the checked shim made
for the caller's settings, which the worker keeps): a changed setting,
global or function still travels with the next call, and a worker that lost
what it kept gets it again. A small array written back through its memory:
a refused write-back still puts back what the call changed. Calls run
through the stand-in client's real worker, compared with the plain run."""

from __future__ import annotations

import collections
import contextlib
import decimal
import functools
import io
import os
import sys
import types

import cloudpickle
import numpy as np
import pytest
from overflow.test_end_to_end import user_module as user_module  # a fixture

from nubera import overflow as ov

SOURCE = """
    import decimal
    import os

    import numpy as np

    SCALE = [2]

    def compute_ratio(x):
        return os.getpid(), str(decimal.Decimal(x) / decimal.Decimal(7))

    def compute_printed(x):
        return os.getpid(), np.array2string(np.array([x / 7.0]))

    def compute_scaled(x):
        return os.getpid(), x * SCALE[0]

    def compute_add(rows, x):
        rows.append(x)
        return os.getpid(), len(rows)

    def compute_trapped(x):
        decimal.getcontext().traps[decimal.Inexact] = True
        return os.getpid(), x

    def compute_precise(x):
        decimal.getcontext().prec = 40
        return os.getpid(), x
"""


def offloaded(mon, func, *args):
    # The call as the engine sends it; a refusal raises (the dispatcher
    # would run it here), so a result is the worker's.
    pid, result = mon._cloud_execute(func, args, {})
    assert pid != os.getpid()
    return result


@contextlib.contextmanager
def engine_over(user_module, source, name, **options):
    """The module written from `source` and a monitor sending its calls.
    Its functions travel by value with the globals they name, as those of a
    user's script do."""
    mod = user_module[0](source, name)
    cloudpickle.register_pickle_by_value(mod)
    mon = ov._OverflowMonitor(policy="always", verbose=False, **options)
    user_module[1].append(mon)
    try:
        yield mod, mon
    finally:
        cloudpickle.unregister_pickle_by_value(mod)


@pytest.fixture
def engine(user_module):
    with engine_over(user_module, SOURCE, "sent_once_user") as pair:
        yield pair


@pytest.fixture
def restored_settings():
    context = decimal.getcontext().copy()
    printing = np.get_printoptions()
    yield
    decimal.setcontext(context)
    np.set_printoptions(**printing)


def set_precision(digits):
    decimal.getcontext().prec = digits


def set_print_precision(digits):
    np.set_printoptions(precision=digits)


@pytest.mark.parametrize(
    "func, change",
    [
        pytest.param("compute_ratio", set_precision, id="decimal context"),
        pytest.param("compute_printed", set_print_precision, id="numpy print options"),
    ],
)
def test_a_setting_changed_between_calls_travels_with_the_next(
    engine, restored_settings, func, change
):
    mod, mon = engine
    fn = getattr(mod, func)
    seen = []
    for digits in (3, 3, 6, 6, 3):
        change(digits)
        plain = fn(1)[1]
        assert offloaded(mon, fn, 1) == plain
        seen.append(plain)
    assert seen[0] != seen[2]  # the settings did change what the call gives


@pytest.mark.parametrize("func", ["compute_trapped", "compute_precise"])
def test_a_decimal_change_after_calls_that_left_it_is_still_refused(
    engine, restored_settings, func
):
    # The worker holds the caller's decimal settings from the calls before:
    # a call that changes them in place is still seen, each time.
    mod, mon = engine
    for digits in (3, 3):
        set_precision(digits)
        assert offloaded(mon, mod.compute_ratio, 1) == mod.compute_ratio(1)[1]
    for _ in range(2):
        with pytest.raises(ov._StateSyncError):
            mon._cloud_execute(getattr(mod, func), (1,), {})
    set_precision(3)
    assert offloaded(mon, mod.compute_ratio, 1) == mod.compute_ratio(1)[1]
    getattr(mod, func)(1)  # the plain run changes it here
    context = decimal.getcontext()
    assert context.traps[decimal.Inexact] or context.prec == 40


def test_a_global_or_function_changed_between_calls_travels_with_the_next(engine):
    mod, mon = engine
    assert offloaded(mon, mod.compute_scaled, 5) == 10
    mod.SCALE[0] = 3  # a changed global
    assert offloaded(mon, mod.compute_scaled, 5) == mod.compute_scaled(5)[1] == 15
    mod.SCALE = [4]  # a global bound to another object
    assert offloaded(mon, mod.compute_scaled, 5) == mod.compute_scaled(5)[1] == 20
    exec(  # a changed function of the same name
        "def compute_scaled(x):\n    return os.getpid(), x - SCALE[0]\n", vars(mod)
    )
    assert offloaded(mon, mod.compute_scaled, 5) == mod.compute_scaled(5)[1] == 1


class _SameWorkerSaid:
    """Builds a stand-in client that names one worker while another takes
    over (as a service may), recording how each checked shim travelled."""

    def __new__(cls):
        from nubera.client import Ostiary

        class Recording(Ostiary):
            def run(self, fn, /, *args, **kwargs):
                self.sent.append((fn._named, fn._by_reference))
                return super().run(fn, *args, **kwargs)

            @property
            def worker_pid(self):
                return 1

        client = Recording(_internal=True, api_key=None, fast=False, api_url=None, progress=False)
        client.sent = []
        return client


@pytest.mark.parametrize("func", ["compute_scaled", "compute_add"])
def test_a_worker_that_lost_what_it_kept_gets_it_again(user_module, func):
    client = _SameWorkerSaid()
    with engine_over(user_module, SOURCE, "sent_once_replaced", ostiary_factory=lambda: client) as (
        mod,
        mon,
    ):
        rows = []
        fn = getattr(mod, func)
        args = (lambda x: (rows, x)) if func == "compute_add" else (lambda x: (x,))
        results, pids = [], set()
        for x in (1, 2, 3, 4):
            if x == 3:
                client.close()  # the next call starts a worker that kept nothing
            pid, result = mon._cloud_execute(fn, args(x), {})
            results.append(result)
            pids.add(pid)
    # each call ran once, in a worker; the one named to a worker that had
    # not kept it was sent again whole, and kept there from then on
    assert results == ([1, 2, 3, 4] if func == "compute_add" else [2, 4, 6, 8])
    assert rows == ([1, 2, 3, 4] if func == "compute_add" else [])
    assert len(pids) == 2 and os.getpid() not in pids
    assert client.sent == [
        (False, False),  # the check's code with the shim, which the worker keeps
        (True, True),  # by name
        (True, True),  # by name, to a new worker, which lacks it: not run
        (False, False),  # the same call again, whole
        (True, True),  # by name
    ]


def test_a_worker_keeps_a_bounded_number_of_shims():
    keep = ov._travel["_keep"]
    names = [f"_nubera_kept_test{i:02d}" for i in range(6)]
    held_before = sys.modules.pop("_nubera_kept_", None)  # this process's own, if any
    try:
        made = [keep(name, lambda i: lambda: i, (i,), 4) for i, name in enumerate(names)]
        assert [f() for f in made] == list(range(6))
        held = sys.modules["_nubera_kept_"]
        assert held.names == names[2:]
        assert not any(name in sys.modules for name in names[:2])
        # a kept one is the object it was made as, called through its name
        assert sys.modules[names[5]]() == 5
    finally:
        for name in names:
            sys.modules.pop(name, None)
        sys.modules.pop("_nubera_kept_", None)
        if held_before is not None:
            sys.modules["_nubera_kept_"] = held_before


def _worker_loop_function(name):
    # A function of the worker loop's text, made in this process.
    import ast
    import types

    from nubera import client

    tree = ast.parse(client._worker_source())
    found = [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == name]
    space = {"types": types}
    exec(compile(ast.Module(found, []), "<worker loop>", "exec"), space)
    return space[name]


def test_a_kept_checked_shim_is_lent_the_request_as_when_it_came_whole():
    # The check compares large values with the request's bytes when the
    # worker lends them: it must do so for every call, not only the first.
    lend = _worker_loop_function("lent")
    taken = []

    def checked(_f, _a, _k):
        return None

    checked.__takes_request__ = taken.append
    name = "_nubera_kept_lent_test"
    held_before = sys.modules.pop("_nubera_kept_", None)
    try:
        first = ov._travel["_keep"](name, lambda: checked, (), 4)
        later = __import__(name)  # how the next requests name it
        bodies = [bytearray(b"first"), bytearray(b"later")]
        assert lend(first, bodies[0]) and lend(later, bodies[1])
        assert taken == bodies
        assert not lend(lambda _f, _a, _k: None, bytearray(b"x"))  # nothing takes it
    finally:
        sys.modules.pop(name, None)
        sys.modules.pop("_nubera_kept_", None)
        if held_before is not None:
            sys.modules["_nubera_kept_"] = held_before


class _Replying:
    """Stands in for a client whose worker gives `reply` to every call."""

    def __init__(self, reply):
        self.reply = reply

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def _detect_local_packages(self, func, source):
        return []

    def run(self, fn, *args, **kwargs):
        return self.reply


def compute_fill(values, rows):
    values[:2] = 1.0
    return None


@pytest.mark.parametrize("meanwhile", [None, 7.0], ids=["refused", "another writer meanwhile"])
def test_an_array_written_back_through_its_memory_is_put_back_on_a_refusal(monkeypatch, meanwhile):
    # The array's step is applied first; the list's is refused after it:
    # the array gets back the elements the call changed, and keeps what
    # another writer put in the others in between.
    values, rows = np.zeros(4), [0]

    def refuse(local, remote):
        if meanwhile is not None:
            values[3] = meanwhile
        raise ov._StateSyncError("list write-back type mismatch")

    if meanwhile is not None:
        fns = {np.ndarray: ov._sync_ndarray, list: refuse}
        monkeypatch.setattr(ov, "_roundtrippable", lambda obj: fns.get(type(obj)))
    returned = (None, (np.array([1.0, 1.0, 0.0, 0.0]), (5,)), {})
    mon = ov._OverflowMonitor(
        policy="always", verbose=False, ostiary_factory=lambda: _Replying(returned)
    )
    try:
        with pytest.raises(ov._StateSyncError, match="^list write-back type mismatch$"):
            mon._cloud_execute(compute_fill, (values, rows), {})
    finally:
        mon.stop()
    assert values.tolist() == [0.0, 0.0, 0.0, meanwhile or 0.0] and rows == [0]


# ---- the client's request pickler and frames ---------------------------------


class _Pickled:
    # Reduces to the name of the module whose code pickles it.
    def __reduce__(self):
        return (str, (sys._getframe(1).f_globals.get("__name__"),))


class _Shown:
    class Inner:
        pass

    def __init__(self, digits):
        self.digits = digits

    def __call__(self, x):
        return round(x, self.digits)


def _requests():
    from enum import Enum

    from nubera import client

    class Local(Enum):
        A = 1

    k = 3
    kept = ov._call_shim(b"settings")
    kept._kept, kept._named = "_nubera_kept_0123456789abcdef", True
    whole = ov._call_shim(b"settings")
    whole._by_reference = True
    return [
        (lambda x: x + k, (1,), {}),
        (ov._call, np.sum, (np.arange(3),), {"axis": 0}),
        (kept, os.getpid, (), {}),
        (whole, _Shown(2), (Local.A, Local, decimal.Decimal("1.5")), {}),
        (client.Ostiary.run, [sys, np, classmethod(len), property(len)], {1: {}.keys()}),
        (client.Ostiary._frame, _Shown, _Shown.Inner, np.ndarray, np.dtype, type(None), int),
        (_Pickled(), [_Pickled()], {"wrapped": ov._OverflowCallable(_requests, None)}),
    ]


def _code_keeping_file(code):
    make, args = cloudpickle.cloudpickle._code_reduce(code)
    return make, tuple(code.co_filename if a == "<dynamic-code>" else a for a in args)


class _KeepingFiles(cloudpickle.Pickler):
    # cloudpickle's own pickling, but code sent by value keeps its file name.
    @property
    def dispatch_table(self):
        table = cloudpickle.Pickler.dispatch_table
        return collections.ChainMap({types.CodeType: _code_keeping_file}, table)


def _cloudpickled(obj):
    with io.BytesIO() as file:
        _KeepingFiles(file).dump(obj)
        return file.getvalue()


@pytest.mark.parametrize("index", range(7))
def test_a_request_is_pickled_as_cloudpickle_pickles_it(index):
    from nubera import client

    call = _requests()[index]
    assert client._dumps(cloudpickle, call) == _cloudpickled(call)


def test_code_sent_by_value_keeps_its_file_name():
    from nubera import client

    def outer():
        return lambda: 1

    made = cloudpickle.loads(client._dumps(cloudpickle, (outer,)))[0]
    assert made.__code__.co_filename == __file__
    assert made().__code__.co_filename == __file__


def _outcome(dumps, call):
    try:
        return dumps(call)
    except Exception as exc:
        return type(exc), str(exc)


def test_cloudpickles_own_functions_travel_as_it_would_send_them(monkeypatch):
    # Its helpers go by reference only while cloudpickle would send them so:
    # renamed, or their module registered by value, they go as it sends them.
    from nubera import client

    inner = cloudpickle.cloudpickle
    ours = functools.partial(client._dumps, cloudpickle)
    call = (inner._builtin_type, lambda x: x + 1)
    usual = _cloudpickled(call)
    assert ours(call) == usual
    monkeypatch.setattr(inner._builtin_type, "__qualname__", "elsewhere")
    assert _outcome(ours, call) == _outcome(_cloudpickled, call) != usual
    monkeypatch.undo()
    monkeypatch.setattr(inner._builtin_type, "__module__", "__main__")
    assert _outcome(ours, call) == _outcome(_cloudpickled, call) != usual
    monkeypatch.undo()
    monkeypatch.setattr(inner, "_PICKLE_BY_VALUE_MODULES", inner._PICKLE_BY_VALUE_MODULES)
    inner._PICKLE_BY_VALUE_MODULES.add("cloudpickle")
    try:
        assert _outcome(ours, call) == _outcome(_cloudpickled, call) != usual
    finally:
        inner._PICKLE_BY_VALUE_MODULES.discard("cloudpickle")
    assert ours(call) == usual


def test_a_class_of_a_package_registered_by_value_travels_by_value():
    from nubera import client

    call = (_Shown, _Shown(2))
    usual = _cloudpickled(call)
    assert client._dumps(cloudpickle, call) == usual
    package = __name__.rpartition(".")[0] or __name__
    registry = cloudpickle.cloudpickle._PICKLE_BY_VALUE_MODULES
    registry.add(package)
    try:
        assert client._dumps(cloudpickle, call) == _cloudpickled(call) != usual
    finally:
        registry.discard(package)


def test_a_replaced_dumps_pickles_the_request(monkeypatch):
    from nubera import client

    made = []
    dumps = cloudpickle.dumps
    monkeypatch.setattr(cloudpickle, "dumps", lambda obj: made.append(obj) or dumps(obj))
    with client.Ostiary(_internal=True, progress=False) as ostiary:
        assert ostiary.run(sum, [1, 2]) == 3
    # The call, and what it takes of the calling thread (its streams, its name).
    assert made == [(sum, ([1, 2],), {}, client._caller_side())]


class _Dribble:
    """A worker's output that gives at most `most` bytes a read."""

    def __init__(self, data, most):
        self.data, self.most = bytes(data), most

    def readinto(self, target):
        count = min(len(target), self.most, len(self.data))
        target[:count] = self.data[:count]
        self.data = self.data[count:]
        return count


def _frame_bytes(kind, body):
    import struct

    return struct.pack("!Q", len(body) + 1) + kind + body


@pytest.mark.parametrize("most", [1, 3, 8, 9, 10, 1 << 20])
def test_frames_are_read_whole_however_the_pipe_delivers_them(most):
    from types import SimpleNamespace

    from nubera import client

    out = _Dribble(_frame_bytes(b"P", b"printed") + _frame_bytes(b"R", b"x" * 40), most)
    proc = SimpleNamespace(stdout=out)
    assert client.Ostiary._frame(proc) == (b"P", bytearray(b"printed"))
    assert client.Ostiary._frame(proc) == (b"R", bytearray(b"x" * 40))
    assert out.data == b""


@pytest.mark.parametrize(
    "data, error",
    [
        (b"", "worker closed its output"),
        (b"\0\0\0\0\0", "worker closed its output"),
        (b"\0" * 8, "worker reply cut short"),
        (b"\0" * 8 + b"R", "worker reply cut short"),
        (b"\0" * 7 + b"\3", "worker reply cut short"),
        (b"\0" * 7 + b"\3R", "worker reply cut short"),
        (b"\0" * 7 + b"\3Rx", "worker reply cut short"),
    ],
)
@pytest.mark.parametrize("most", [1, 9, 64])
def test_a_broken_frame_fails_as_before(data, error, most):
    from types import SimpleNamespace

    from nubera import client

    with pytest.raises(EOFError, match=error):
        client.Ostiary._frame(SimpleNamespace(stdout=_Dribble(data, most)))


# ---- the worker's reply pickler ------------------------------------------------


def _reply_dumps():
    # The worker loop's `dumps` of replies, made in this process from the
    # loop's text: from its imports of the picklers to the frames it reads.
    import ast
    import io
    import types

    from nubera import client

    tree = ast.parse(client._worker_source())
    start = next(
        i
        for i, n in enumerate(tree.body)
        if isinstance(n, ast.Import) and n.names[0].name == "collections"
    )
    end = next(
        i
        for i, n in enumerate(tree.body)
        if isinstance(n, ast.FunctionDef) and n.name == "read_exact"
    )
    space = {"io": io, "sys": sys, "types": types}
    exec(compile(ast.Module(tree.body[start:end], []), "<worker loop>", "exec"), space)
    return space["dumps"]


def _sent_back(x):
    return x + 1


class _Slotted:
    __slots__ = ("a",)

    def __init__(self, a):
        self.a = a


def _replies():
    return [
        ("ok", None),
        ("ok", (None, (np.arange(4.0), 1.0), {})),
        ("ok", [np.sum, np.dtype("int32"), np.float64(2), _sent_back, _Shown(3), _Shown]),
        ("ok", {"a": (1, "b"), "f": lambda x: x, "s": _Slotted(2), "n": type(None)}),
        ("error", ValueError("bad", 3)),
    ]


def test_a_reply_is_pickled_as_cloudpickle_pickles_it_reply_after_reply():
    dumps = _reply_dumps()
    for _ in range(2):  # the same pickler serves each reply in turn
        for reply in _replies():
            assert dumps(reply) == _cloudpickled(reply)


def test_a_reply_that_failed_to_pickle_leaves_nothing_behind():
    import threading

    dumps = _reply_dumps()
    reply = ("ok", [np.arange(3), _sent_back])
    with pytest.raises(TypeError):
        dumps(("ok", [np.arange(3), _sent_back, threading.Lock()]))
    assert dumps(reply) == _cloudpickled(reply)


@pytest.mark.parametrize("change", ["qualname", "module", "registered", "rebound", "table"])
def test_what_a_reply_sends_by_name_goes_as_cloudpickle_sends_it_once_changed(monkeypatch, change):
    # Found by name, the pickler sends a function or class by reference at
    # once: once it is no longer found so, it goes as cloudpickle sends it.
    import collections

    dumps = _reply_dumps()
    reply = ("ok", [_sent_back, np.dtype("float64"), np.arange(2.0)])
    usual = _cloudpickled(reply)
    assert dumps(reply) == usual
    here = sys.modules[__name__]
    if change == "qualname":
        monkeypatch.setattr(_sent_back, "__qualname__", "elsewhere")
    elif change == "module":
        monkeypatch.setattr(_sent_back, "__module__", "__main__")
    elif change == "registered":
        registry = set(cloudpickle.cloudpickle._PICKLE_BY_VALUE_MODULES)
        registry.add(__name__.rpartition(".")[0] or __name__)
        monkeypatch.setattr(cloudpickle.cloudpickle, "_PICKLE_BY_VALUE_MODULES", registry)
    elif change == "rebound":
        monkeypatch.setattr(here, "_sent_back", lambda x: x)
    else:
        table = collections.ChainMap({np.ndarray: lambda a: (list, (a.tolist(),))})
        monkeypatch.setattr(cloudpickle.Pickler, "dispatch_table", table)
    assert _outcome(dumps, reply) == _outcome(_cloudpickled, reply) != usual
    monkeypatch.undo()
    assert dumps(reply) == usual
