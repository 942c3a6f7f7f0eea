"""Remote execution and write-back: the shims, the `_sync_*` functions, the
write-back plan with its rollback, the call shapes of the remote call, the
by-value registration, the per-call decision and the dispatcher's fallbacks.

The client here is an in-process recorder that round-trips every call through
cloudpickle, so the function works on copies as it would in a worker; the
end-to-end tests use the real worker process."""

from __future__ import annotations

import atexit
import base64
import collections
import contextlib
import importlib.util
import io
import logging
import os
import random
import socket
import sys
import textwrap
import threading
import time
import types
import warnings
import weakref

import cloudpickle
import numpy as np
import pytest

from nubera import overflow as ov

# ---------------------------------------------------------------- fixtures


class RecordingClient:
    """Stands in for the client: records each call's shape and runs it on
    pickled copies, as a worker would."""

    def __init__(self, fail=None, packages=None):
        self.calls = []
        self.fail = fail
        self.packages = packages
        self.registered_during_run = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def _detect_local_packages(self, func, source):
        return self.packages

    def run(self, fn, *args, **kwargs):
        self.calls.append((fn, args, kwargs))
        self.registered_during_run.append(set(cloudpickle.list_registry_pickle_by_value()))
        if self.fail is not None:
            raise self.fail
        fn, args, kwargs = cloudpickle.loads(cloudpickle.dumps((fn, args, kwargs)))
        for name in ov._RESERVED:
            kwargs.pop(name, None)
        return fn(*args, **kwargs)


@pytest.fixture
def make_module(tmp_path):
    """Writes `source` as a module file, imports it under a fresh name and
    leaves it in sys.modules for the length of the test."""
    counter = iter(range(10**6))
    names = []

    def make(source):
        name = f"execution_fixture_{next(counter)}"
        path = tmp_path / f"{name}.py"
        path.write_text(textwrap.dedent(source), encoding="utf-8")
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        sys.modules[name] = mod
        names.append(name)
        spec.loader.exec_module(mod)
        return mod

    yield make
    for name in names:
        sys.modules.pop(name, None)


class Clock:
    def __init__(self, now=100.0):
        self.now = now

    def __call__(self):
        return self.now


def make_monitor(policy="always", client=None, clock=None, **kw):
    factory = (lambda: client) if client is not None else None
    return ov._OverflowMonitor(
        policy=policy, verbose=False, ostiary_factory=factory, clock=clock or Clock(), **kw
    )


USER_SOURCE = """
    import numpy

    def compute_scale(values, k=2):
        for i in range(len(values)):
            values[i] = values[i] * k
        return sum(values)

    def compute_total(x, y=1):
        return numpy.add(x, y)

    def compute_boom(x):
        raise KeyError(x)

    def compute_caught(x):
        import sys

        try:
            raise KeyError(x)
        except KeyError as e:
            return repr(e.__context__), sys.exc_info()[1] is e
        finally:
            assert sys.exc_info() == (None, None, None)
"""


@pytest.fixture
def user(make_module):
    return make_module(USER_SOURCE)


def call(mon, func, *args, **kwargs):
    """A wrapped call as a function wrapper hands it to the dispatcher."""
    return mon._dispatch(
        func, args, kwargs, ov._sig_key(func), func.__name__, lambda: func(*args, **kwargs)
    )


# ---------------------------------------------------------------- shims


@pytest.mark.parametrize(
    "factory, name",
    [
        pytest.param("_call_shim", "call", id="call"),
        pytest.param("_capture_shim", "capture", id="capture"),
        pytest.param("_sanitize_call_shim", "call", id="sanitising call"),
        pytest.param("_sanitize_capture_shim", "capture", id="sanitising capture"),
    ],
)
def test_shims_carry_their_module_until_the_worker_has_it(run_python, factory, name):
    make = getattr(ov, factory)
    shim = make()
    assert shim is not make()
    assert (shim.__name__, shim.__qualname__) == (name, f"{factory}.<locals>.{name}")
    with_code = cloudpickle.dumps(shim)
    shim._by_reference = True
    by_reference = cloudpickle.dumps(shim)
    # a reference is the module's name and the factory's: a few hundred bytes
    assert ov._shims_module.encode() in by_reference and len(by_reference) * 20 < len(with_code)
    # The payloads come on standard input: the module's text is larger than
    # one command-line argument may be.
    result = run_python(
        """
        import base64, sys
        sys.modules["nubera"] = None  # any import of the package fails
        import cloudpickle
        by_reference, with_code = map(base64.b64decode, sys.stdin.read().split())
        try:
            cloudpickle.loads(by_reference)
        except ModuleNotFoundError as exc:
            print(exc.name)
        print(cloudpickle.loads(with_code)(divmod, (7, 2), {}))
        print(cloudpickle.loads(by_reference)(divmod, (7, 2), {}))
        """,
        input=" ".join(base64.b64encode(p).decode() for p in (by_reference, with_code)),
    )
    assert result.returncode == 0, result.stderr
    lacked, first, again = result.stdout.split("\n")[:3]
    assert lacked == ov._shims_module and first == again
    assert first in ("(3, 1)", "((3, 1), (7, 2), {})")


@pytest.mark.parametrize("factory", ["_sanitize_call_shim", "_sanitize_capture_shim"])
def test_sanitising_shims_run_where_nubera_cannot_be_imported(run_python, factory):
    # The worker may not have this package: everything the shim calls travels with it.
    payload = cloudpickle.dumps(getattr(ov, factory)())
    result = run_python(
        """
        import base64, sys
        sys.modules["nubera"] = None  # any import of the package fails
        import cloudpickle
        shim = cloudpickle.loads(base64.b64decode(sys.stdin.read()))
        print(shim(lambda *a: [a, {"k": (1,)}], ([2],), {}))
        """,
        input=base64.b64encode(payload).decode(),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() in ("[([2],), {'k': (1,)}]", "([([2],), {'k': (1,)}], ([2],), {})")


def test_capture_shim_returns_the_argument_objects_it_received():
    args, kwargs = [[1], [2]], {"k": 3}
    result, a, k = ov._capture_shim()(lambda x, y, k: x.append(k) or len(x), args, kwargs)
    assert (result, a, k) == (2, [[1, 3], [2]], {"k": 3})
    assert a is args and k is kwargs


def test_shim_refuses_none_for_keywords():
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        ov._call_shim()(print, (), None)


def test_sanitising_shim_without_torch_rebuilds_plain_containers(monkeypatch):
    monkeypatch.delitem(sys.modules, "torch", raising=False)
    Point = collections.namedtuple("Point", "x y")

    class Items(list):
        pass

    members = {1, 2}
    marker = object()
    value = {
        "p": Point(1, 2),
        "o": collections.OrderedDict(a=[marker]),
        "l": Items([3]),
        "s": members,
    }
    out = ov._sanitize_call_shim()(lambda: value, (), {})
    assert out == {"p": (1, 2), "o": {"a": [marker]}, "l": [3], "s": {1, 2}}
    assert type(out["p"]) is tuple and type(out["o"]) is dict and type(out["l"]) is list
    assert out["o"]["a"][0] is marker and out["s"] is members


def test_sanitising_shims_survive_reference_cycles():
    looped = [1]
    looped.append(looped)
    table = {"k": 1}
    table["self"] = table
    inner = []
    outer = (inner,)
    inner.append(outer)

    out = ov._sanitize_call_shim()(lambda: [looped, table, outer], (), {})
    assert out[0][1] is out[0] and out[0] is not looped
    assert out[1]["self"] is out[1]
    assert out[2][0][0] is outer  # the tuple behind the cycle stays as it was

    result, a, k = ov._sanitize_capture_shim()(lambda x, t: None, (looped,), {"t": table})
    assert a[0][1] is a[0] and k["t"]["self"] is k["t"]


def test_sanitising_capture_keeps_a_result_that_is_an_argument_one_object():
    # the caller maps such a result to its own argument by this identity
    result, a, k = ov._sanitize_capture_shim()(lambda x, *, y: x, ([1],), {"y": {"z": 2}})
    assert result is a[0] and result == [1]
    result, a, k = ov._sanitize_capture_shim()(lambda x, *, y: y, ([1],), {"y": {"z": 2}})
    assert result is k["y"]


MARKED_SOURCE = """
    NOT_FOUND = object()
    TABLE = {"a": [1]}
    SIZE = 3

    def find(key):
        return TABLE.get(key, NOT_FOUND)

    def size():
        return len("abc")

    def table_copy():
        return dict(TABLE)
"""


@pytest.mark.parametrize(
    "factory", ["_call_shim", "_capture_shim", "_sanitize_call_shim", "_sanitize_capture_shim"]
)
def test_shims_mark_a_result_that_is_an_object_of_the_functions_module(make_module, factory):
    mod = make_module(MARKED_SOURCE)
    shim = getattr(ov, factory)()

    def result_of(func, *args):
        out = shim(func, args, {})
        return out[0] if factory.endswith("capture_shim") else out

    marked = result_of(mod.find, "z")
    assert type(marked) is ov._reply_global_type
    assert marked.name == "NOT_FOUND" and marked.value is mod.NOT_FOUND
    assert result_of(mod.find, "a") == [1]  # held inside a module object: not marked
    # a number equal to a module global, and a new object, are results as they are
    assert result_of(mod.size) == 3 and type(result_of(mod.table_copy)) is dict


def test_a_marked_result_is_the_callers_own_object_when_its_module_holds_one(make_module):
    mod = make_module(MARKED_SOURCE)
    client = RecordingClient(packages=[])
    mon = make_monitor(client=client)
    assert mon._cloud_execute(mod.find, ("z",), {}) is mod.NOT_FOUND
    # the raw shape cannot mark a result: a function that names such objects
    # goes through the call shim, its module sent as the raw call sends it
    assert shapes(client) == [("_call_shim.<locals>.call", {})]
    assert mod.__name__ not in client.registered_during_run[0]


def test_a_marked_name_the_caller_holds_otherwise_gives_the_copy(make_module):
    mod = make_module(MARKED_SOURCE)

    class Rebinding(RecordingClient):
        # the caller's module changes the name while the worker runs
        def run(self, fn, *args, **kwargs):
            reply = super().run(fn, *args, **kwargs)
            mod.NOT_FOUND = "gone"
            return reply

    found = make_monitor(client=Rebinding(packages=[]))._cloud_execute(mod.find, ("z",), {})
    assert type(found) is object and mod.NOT_FOUND == "gone"


@pytest.mark.parametrize(
    "pressure", [pytest.param(False, id="capture"), pytest.param(True, id="sanitising capture")]
)
def test_a_result_that_is_an_argument_is_the_callers_object_after_write_back(user, pressure):
    client = RecordingClient(packages=[])
    mon = make_monitor(client=client)
    values, extra = [1, 2], [5]

    def grow(values, *, extra):
        values.append(len(values))
        extra.append(0)
        return extra if values[0] == 0 else values

    got = mon._cloud_execute(grow, (values,), {"extra": extra}, pressure)
    assert got is values and values == [1, 2, 2] and extra == [5, 0]
    values[0] = 0
    assert mon._cloud_execute(grow, (values,), {"extra": extra}, pressure) is extra


class FakeCudaTensor:
    def __init__(self, cuda=True, detach_fails=False):
        self.is_cuda = cuda
        self.detach_fails = detach_fails

    def detach(self):
        if self.detach_fails:
            raise RuntimeError("no detach")
        return self

    def cpu(self):
        return FakeCudaTensor(cuda=False)


class FakeModel:
    def __init__(self, fails=False):
        self.fails = fails

    def cpu(self):
        if self.fails:
            raise RuntimeError("no cpu")
        return "moved"


def test_sanitising_shim_moves_cuda_tensors_and_models_to_the_cpu(monkeypatch):
    fake_torch = types.SimpleNamespace(
        Tensor=FakeCudaTensor, nn=types.SimpleNamespace(Module=FakeModel)
    )
    monkeypatch.setitem(sys.modules, "torch", fake_torch)
    on_gpu, on_cpu, stuck = (
        FakeCudaTensor(),
        FakeCudaTensor(cuda=False),
        FakeCudaTensor(detach_fails=True),
    )
    broken = FakeModel(fails=True)
    in_set = frozenset([on_gpu])
    out = ov._sanitize_call_shim()(
        lambda: [on_gpu, on_cpu, stuck, FakeModel(), broken, in_set, {on_gpu: 1}], (), {}
    )
    assert out[0] is not on_gpu and out[0].is_cuda is False
    assert out[1] is on_cpu and out[2] is stuck
    assert out[3] == "moved" and out[4] is broken
    assert out[5] is in_set and list(out[6]) == [on_gpu]


# ---------------------------------------------------------------- write-back functions


@pytest.mark.parametrize(
    "fn, local, remote, after",
    [
        pytest.param(
            "_sync_bytearray",
            bytearray(b"ab"),
            b"xyz",
            bytearray(b"xyz"),
            id="bytearray takes bytes",
        ),
        pytest.param("_sync_list", [1, 2, 3], [9], [9], id="list shrinks"),
        pytest.param("_sync_list", [1], [1, 2, 3], [1, 2, 3], id="list grows"),
        pytest.param(
            "_sync_dict", {"a": 1, "gone": 2}, {"a": 5}, {"a": 5}, id="dict loses deleted keys"
        ),
        pytest.param("_sync_set", {1, 2}, frozenset({3}), {3}, id="set takes a frozenset"),
    ],
)
def test_container_write_back_changes_the_object_in_place(fn, local, remote, after):
    same = local
    assert getattr(ov, fn)(local, remote) is None
    assert local == after and local is same and type(local) is type(after)


@pytest.mark.parametrize(
    "fn, local, remote, text",
    [
        pytest.param(
            "_sync_bytearray",
            bytearray(b"ab"),
            "ab",
            "bytearray write-back type mismatch",
            id="bytearray",
        ),
        pytest.param(
            "_sync_list", [1, 2], (1,), "list write-back type mismatch", id="list from tuple"
        ),
        pytest.param(
            "_sync_dict", {"a": 1}, [("a", 2)], "dict write-back type mismatch", id="dict"
        ),
        pytest.param("_sync_set", {1}, [1], "set write-back type mismatch", id="set"),
        pytest.param(
            "_sync_ndarray",
            np.zeros(2),
            [0.0, 0.0],
            "ndarray write-back type mismatch",
            id="array from list",
        ),
        pytest.param(
            "_sync_ndarray",
            np.zeros(2),
            np.zeros(3),
            "ndarray write-back shape/dtype mismatch",
            id="shape",
        ),
        pytest.param(
            "_sync_ndarray",
            np.zeros(2),
            np.zeros(2, dtype=np.int32),
            "ndarray write-back shape/dtype mismatch",
            id="dtype",
        ),
    ],
)
def test_refused_write_back_leaves_the_object_untouched(fn, local, remote, text):
    import copy

    before = copy.deepcopy(local)
    with pytest.raises(ov._StateSyncError) as info:
        getattr(ov, fn)(local, remote)
    assert info.value.args == (text,)
    assert np.array_equal(local, before) if isinstance(local, np.ndarray) else local == before


def test_ndarray_write_back_copies_into_the_same_buffer_unless_read_only():
    local = np.zeros(3)
    view = local[:]
    ov._sync_ndarray(local, np.arange(3.0))
    assert view.tolist() == [0.0, 1.0, 2.0]
    local.flags.writeable = False
    with pytest.raises(ov._StateSyncError, match="^ndarray not writeable$"):
        ov._sync_ndarray(local, np.ones(3))
    assert local.tolist() == [0.0, 1.0, 2.0]


def test_array_and_torch_write_back_refuse_when_the_library_is_not_loaded(monkeypatch):
    monkeypatch.setattr(ov, "_numpy", lambda: None)
    monkeypatch.setattr(ov, "_torch", lambda: None)
    with pytest.raises(ov._StateSyncError, match="^ndarray write-back type mismatch$"):
        ov._sync_ndarray(np.zeros(1), np.zeros(1))
    for fn, kind in [
        ("_sync_module", "module"),
        ("_sync_optimizer", "optimizer"),
        ("_sync_tensor", "tensor"),
    ]:
        with pytest.raises(ov._StateSyncError, match=f"^{kind} write-back type mismatch$"):
            getattr(ov, fn)(object(), object())


class ProbeTensor:
    def __init__(self, cuda=False, shape=(2,), dtype="f32", probe_fails=False):
        self._cuda, self.shape, self.dtype, self.probe_fails = cuda, shape, dtype, probe_fails
        self.data = None

    @property
    def is_cuda(self):
        if self.probe_fails:
            raise RuntimeError("device lost")
        return self._cuda

    def copy_(self, other):
        self.data = other


@pytest.fixture
def fake_torch(monkeypatch):
    torch = types.SimpleNamespace(
        Tensor=ProbeTensor,
        no_grad=contextlib.nullcontext,
        nn=types.SimpleNamespace(Module=FakeModel),
        optim=types.SimpleNamespace(Optimizer=FakeModel),
    )
    monkeypatch.setattr(ov, "_torch", lambda: torch)
    return torch


@pytest.mark.parametrize(
    "local, remote, text",
    [
        pytest.param(
            ProbeTensor(cuda=True),
            ProbeTensor(probe_fails=True),
            "tensor write-back on cuda unsupported",
            id="local on cuda, remote never probed",
        ),
        pytest.param(
            ProbeTensor(),
            ProbeTensor(cuda=True),
            "tensor write-back on cuda unsupported",
            id="remote on cuda",
        ),
        pytest.param(
            ProbeTensor(),
            ProbeTensor(probe_fails=True),
            "tensor device probe failed: device lost",
            id="probe fails",
        ),
        pytest.param(
            ProbeTensor(shape=(2,)),
            ProbeTensor(shape=[3]),
            "tensor write-back shape/dtype mismatch",
            id="shape",
        ),
        pytest.param(
            ProbeTensor(),
            ProbeTensor(dtype="f64"),
            "tensor write-back shape/dtype mismatch",
            id="dtype",
        ),
    ],
)
def test_tensor_write_back_refusals(fake_torch, local, remote, text):
    with pytest.raises(ov._StateSyncError) as info:
        ov._sync_tensor(local, remote)
    assert info.value.args == (text,) and local.data is None


def test_tensor_write_back_compares_shapes_as_tuples(fake_torch):
    local, remote = ProbeTensor(shape=(2,)), ProbeTensor(shape=[2])
    ov._sync_tensor(local, remote)
    assert local.data is remote


# ---------------------------------------------------------------- write-back plan


@pytest.fixture
def mon():
    return make_monitor()


@pytest.mark.parametrize(
    "before, after",
    [
        pytest.param(0.0, -0.0, id="zero to negative zero"),
        pytest.param(1 + 0j, complex(1, -0.0), id="complex part's sign"),
    ],
)
def test_a_rebound_attribute_comes_back_with_its_sign(mon, before, after):
    local = types.SimpleNamespace(v=before)
    mon._apply_writeback((local,), {}, (types.SimpleNamespace(v=after),), {})
    assert repr(local.v) == repr(after)


def test_a_nan_left_as_it_was_keeps_the_callers_object(mon):
    nan = float("nan")
    local = types.SimpleNamespace(v=nan)
    mon._apply_writeback((local,), {}, (types.SimpleNamespace(v=float("nan")),), {})
    assert local.v is nan


def test_write_back_pairs_by_position_and_present_keywords(mon):
    a, b, kw_list, untouched = [1], [2], [3], [4]
    mon._apply_writeback((a, b), {"x": kw_list, "y": untouched}, ([10],), {"x": [30], "z": [0]})
    assert (a, b, kw_list, untouched) == ([10], [2], [30], [4])


def test_write_back_follows_attributes_one_level_deep(mon):
    class Holder:
        def __init__(self, items):
            self.items = items

    local = Holder([1, 2])
    kept = local.items
    mon._apply_writeback((local, Holder([1])), {}, (Holder([7, 8, 9]), object()), {})
    assert local.items is kept and kept == [7, 8, 9]


def test_a_refused_step_rolls_back_every_applied_step(mon):
    first, second, third = [1], [2], [3]
    with pytest.raises(ov._StateSyncError, match="list write-back type mismatch"):
        mon._apply_writeback((first, second, third), {}, ([10], [20], (30,)), {})
    assert (first, second, third) == ([1], [2], [3])


def _fail_half_way(local, remote):
    local[:] = remote
    if remote[-1] == 9:
        raise RuntimeError("disk full")


def _load_half_way(local, remote):
    local[:] = remote
    if remote[-1] == 9:
        try:
            raise ValueError("missing key")
        except ValueError as exc:
            raise ov._StateSyncError("module load_state_dict failed: missing key") from exc


@pytest.mark.parametrize(
    "fail, error",
    [
        pytest.param(_fail_half_way, RuntimeError, id="any exception"),
        pytest.param(_load_half_way, ov._StateSyncError, id="a wrapped library failure"),
    ],
)
def test_any_failing_step_rolls_back_including_its_own_partial_change(
    mon, monkeypatch, fail, error
):
    fns = {"ok": ov._sync_list, "bad": fail}
    monkeypatch.setattr(ov, "_roundtrippable", lambda obj: fns[obj[0]] if obj else None)
    good, bad = ["ok", 1], ["bad", 2]
    with pytest.raises(error):
        mon._apply_writeback((good, bad), {}, (["ok", 9], ["bad", 9]), {})
    assert good == ["ok", 1] and bad == ["bad", 2]


def test_a_refusing_step_is_not_touched_by_the_rollback(mon, monkeypatch):
    seen = []

    def refuse(local, remote):
        seen.append(remote)
        raise ov._StateSyncError("list write-back type mismatch")

    fns = {"ok": ov._sync_list, "no": refuse}
    monkeypatch.setattr(ov, "_roundtrippable", lambda obj: fns[obj[0]])
    applied, refused = ["ok", 1], ["no", 1]
    with pytest.raises(ov._StateSyncError, match="^list write-back type mismatch$"):
        mon._apply_writeback((applied, refused), {}, (["ok", 2], ["no", 2]), {})
    assert seen == [["no", 2]] and applied == ["ok", 1]


class Stuck(list):
    """Takes a write-back, but refuses to be put back to its first content."""


def _stuck_sync(local, remote):
    if remote == [1]:
        raise RuntimeError("stuck")
    local[:] = remote


def _interrupting_sync(local, remote):
    if remote == (7,):
        raise KeyboardInterrupt
    local[:] = remote


class Last(list):
    pass


@pytest.mark.parametrize(
    "last, error, text",
    [
        pytest.param(
            ov._sync_list,
            ov._StateSyncError,
            "^write-back rollback failed: stuck$",
            id="refusal becomes a rollback failure",
        ),
        pytest.param(_interrupting_sync, KeyboardInterrupt, None, id="an interrupt stays one"),
    ],
)
def test_a_step_that_cannot_be_put_back_is_reported_not_hidden(mon, monkeypatch, last, error, text):
    fns = {Stuck: _stuck_sync, list: ov._sync_list, Last: last}
    monkeypatch.setattr(ov, "_roundtrippable", lambda obj: fns.get(type(obj)))
    before, stuck, refused = [1], Stuck([1]), Last([1])
    with pytest.raises(error, match=text):
        mon._apply_writeback((before, stuck, refused), {}, ([5], [6], (7,)), {})
    # the other entries were still put back; the stuck one keeps the remote state
    assert before == [1] and stuck == [6] and refused == [1]


def test_a_refusing_step_whose_own_restore_refuses_is_a_plain_refusal(mon):
    first, frozen = [1], np.zeros(2)
    frozen.flags.writeable = False
    with pytest.raises(ov._StateSyncError, match="^ndarray not writeable$"):
        mon._apply_writeback((first, frozen), {}, ([5], np.ones(2)), {})
    assert first == [1] and frozen.tolist() == [0.0, 0.0]


def test_without_a_snapshot_nothing_is_written(mon):
    class NoCopy(list):
        def __deepcopy__(self, memo):
            raise TypeError("cannot copy")

    first, second = [1], NoCopy([2])
    with pytest.raises(ov._StateSyncError, match="^write-back snapshot failed: cannot copy$"):
        mon._apply_writeback((first, second), {}, ([10], [20]), {})
    assert first == [1] and second == [2]


class GuardedOrdered(collections.OrderedDict):
    """An OrderedDict whose Python mutators must not run once armed."""

    armed = False

    def __setitem__(self, key, value):
        assert not self.armed, "a Python __setitem__ ran in the write-back"
        super().__setitem__(key, value)

    def clear(self):
        assert not self.armed, "a Python clear ran in the write-back"
        super().clear()


def _ordered(kind, *pairs):
    made = kind()
    for key, value in pairs:
        made[key] = value
    return made


def _links_intact(d):
    # Every key is in the order the type's own code keeps, and moves in it.
    keys = list(d)
    assert sorted(keys) == sorted(dict.keys(d)) and len(keys) == len(d)
    if isinstance(d, collections.OrderedDict):
        for key in keys:
            d.move_to_end(key)
        assert list(d) == keys


@pytest.mark.parametrize(
    "kind",
    [
        pytest.param(collections.OrderedDict, id="OrderedDict"),
        pytest.param(GuardedOrdered, id="a Python subclass of OrderedDict"),
        pytest.param(lambda: collections.defaultdict(float), id="defaultdict"),
        pytest.param(collections.Counter, id="Counter"),
    ],
)
def test_a_dict_is_written_back_through_the_code_of_its_class_written_in_c(kind):
    local = _ordered(kind, ("base", 0.0), ("gone", 1.0))
    remote = _ordered(kind, ("run1", 1.0), ("base", 0.5), ("run0", 0.0))
    if isinstance(remote, collections.OrderedDict):
        remote.move_to_end("run1")
    kept = local
    GuardedOrdered.armed = True
    try:
        ov._sync_dict(local, remote)
    finally:
        GuardedOrdered.armed = False
    assert local is kept and type(local) is type(remote)
    assert list(local.items()) == list(remote.items())
    _links_intact(local)
    if isinstance(local, collections.OrderedDict):
        assert local.popitem(last=False) == next(iter(remote.items()))


def test_a_rolled_back_ordered_dict_takes_its_order_back(mon):
    hist = _ordered(collections.OrderedDict, ("a", 1), ("b", 2), ("c", 3))
    hist.move_to_end("a")
    with pytest.raises(ov._StateSyncError, match="list write-back type mismatch"):
        mon._apply_writeback((hist, [1]), {}, (_ordered(dict, ("c", 3), ("z", 9)), (5,)), {})
    assert list(hist.items()) == [("b", 2), ("c", 3), ("a", 1)]
    _links_intact(hist)


def test_an_ordered_dict_changed_since_its_step_is_put_back_through_its_own_code(mon, monkeypatch):
    hist = _ordered(collections.OrderedDict, ("a", 1), ("b", 2), ("c", 3))

    def other_writer_then_refuse(local, remote):
        hist["w"] = 7  # written by someone else after the first step
        raise ov._StateSyncError("list write-back type mismatch")

    marker = ["refuse"]
    fns = {id(hist): ov._sync_dict, id(marker): other_writer_then_refuse}
    monkeypatch.setattr(ov, "_roundtrippable", lambda obj: fns.get(id(obj)))
    with pytest.raises(ov._StateSyncError, match="list write-back type mismatch"):
        remote = _ordered(collections.OrderedDict, ("c", 30), ("z", 9))
        mon._apply_writeback((hist, marker), {}, (remote, ["x"]), {})
    assert dict(hist) == {"a": 1, "b": 2, "c": 3, "w": 7}
    _links_intact(hist)


def test_same_object_twice_is_written_twice_and_still_rolls_back(mon):
    shared = [1]
    mon._apply_writeback((shared, shared), {}, ([5], [6]), {})
    assert shared == [6]
    with pytest.raises(ov._StateSyncError):
        mon._apply_writeback((shared, shared, [0]), {}, ([7], [8], (9,)), {})
    assert shared == [6]


def test_an_array_write_back_copies_and_puts_back_only_the_changed_elements(mon, monkeypatch):
    arr = np.zeros(4)

    def concurrent_writer(local, remote):
        arr[3] = 7.0  # another thread, between the write-back and its rollback
        raise ov._StateSyncError("list write-back type mismatch")

    fns = {np.ndarray: ov._sync_ndarray, list: concurrent_writer}
    monkeypatch.setattr(ov, "_roundtrippable", lambda obj: fns[type(obj)])
    with pytest.raises(ov._StateSyncError):
        mon._apply_writeback((arr, [0]), {}, (np.array([1.0, 1.0, 0.0, 0.0]), [1]), {})
    assert arr.tolist() == [0.0, 0.0, 0.0, 7.0]


@pytest.mark.parametrize(
    "remote, meanwhile, expected",
    [
        pytest.param(
            [1.0, 1.0, 0.0, 0.0],
            lambda a: a.__setitem__(0, 7.0),
            [7.0, 0.0, 0.0, 0.0],
            id="an element the step wrote, rewritten after it",
        ),
        pytest.param(
            [1.0, 1.0, 0.0, 0.0],
            lambda a: a.__setitem__(slice(None), 7.0),
            [7.0, 7.0, 7.0, 7.0],
            id="every element rewritten after the step",
        ),
        pytest.param(
            [1.0, 1.0, 1.0, 1.0],
            lambda a: a.__setitem__(2, 1.0),
            [0.0, 0.0, 0.0, 0.0],
            id="an element rewritten with what the step wrote there",
        ),
    ],
)
def test_an_array_rollback_leaves_the_elements_another_writer_wrote(
    mon, monkeypatch, remote, meanwhile, expected
):
    arr = np.zeros(4)

    def other_thread_then_refuse(local, remote_):
        meanwhile(arr)  # another thread, while a later step runs
        raise ov._StateSyncError("list write-back type mismatch")

    fns = {np.ndarray: ov._sync_ndarray, list: other_thread_then_refuse}
    monkeypatch.setattr(ov, "_roundtrippable", lambda obj: fns[type(obj)])
    with pytest.raises(ov._StateSyncError, match="^list write-back type mismatch$"):
        mon._apply_writeback((arr, [0]), {}, (np.array(remote), [1]), {})
    assert arr.tolist() == expected


@pytest.mark.parametrize(
    "local, remote, meanwhile, expected",
    [
        pytest.param(
            [1, 2],
            [1, 2, 3],
            lambda c: c.append("theirs"),
            [1, 2, "theirs"],
            id="list: an append made after the step",
        ),
        pytest.param(
            {"a": 1},
            {"a": 2, "b": 3},
            lambda c: c.__setitem__("c", "theirs"),
            {"a": 1, "c": "theirs"},
            id="dict: a key added after the step",
        ),
        pytest.param(
            {"a": 1, "b": 2},
            {"a": 5},
            lambda c: c.__setitem__("a", "theirs"),
            {"a": "theirs", "b": 2},
            id="dict: a key the step wrote, rewritten after it",
        ),
        pytest.param(
            {1, 2},
            {2, 3},
            lambda c: c.add("theirs"),
            {1, 2, "theirs"},
            id="set: a member added after the step",
        ),
        pytest.param(
            bytearray(b"ab"),
            b"abc",
            lambda c: c.extend(b"!"),
            bytearray(b"ab!"),
            id="bytearray: bytes appended after the step",
        ),
    ],
)
def test_a_rollback_puts_back_only_what_the_write_back_changed(
    mon, monkeypatch, local, remote, meanwhile, expected
):
    def other_thread_then_refuse(local_, remote_):
        meanwhile(local)  # another thread, while a later step runs
        raise ov._StateSyncError("list write-back type mismatch")

    class Later(list):
        pass

    fns = {
        list: ov._sync_list,
        dict: ov._sync_dict,
        set: ov._sync_set,
        bytearray: ov._sync_bytearray,
        Later: other_thread_then_refuse,
    }
    monkeypatch.setattr(ov, "_roundtrippable", lambda obj: fns.get(type(obj)))
    with pytest.raises(ov._StateSyncError, match="^list write-back type mismatch$"):
        mon._apply_writeback((local, Later([0])), {}, (remote, [1]), {})
    assert local == expected


def test_a_rollback_leaves_an_attribute_another_writer_rebound(mon, monkeypatch):
    class Counter:
        def __init__(self):
            self.count = 0

    local = Counter()
    remote = Counter()
    remote.count = 1

    def other_thread_then_refuse(local_, remote_):
        local.count = 7  # another thread, after the attribute's step
        raise ov._StateSyncError("list write-back type mismatch")

    class Later(list):
        pass

    monkeypatch.setattr(
        ov, "_roundtrippable", lambda obj: other_thread_then_refuse if type(obj) is Later else None
    )
    with pytest.raises(ov._StateSyncError, match="^list write-back type mismatch$"):
        mon._apply_writeback((local, Later([0])), {}, (remote, [1]), {})
    assert local.count == 7


def test_a_rollback_that_cannot_tell_its_changes_apart_is_reported(mon, monkeypatch):
    local = [1, 2]

    def replace_then_refuse(local_, remote_):
        local[0] = "theirs"
        raise ov._StateSyncError("list write-back type mismatch")

    class Later(list):
        pass

    fns = {list: ov._sync_list, Later: replace_then_refuse}
    monkeypatch.setattr(ov, "_roundtrippable", lambda obj: fns.get(type(obj)))
    with pytest.raises(ov._StateSyncError, match="^write-back rollback failed: list changed"):
        mon._apply_writeback((local, Later([0])), {}, ([1, 2, 3], [1]), {})
    assert local == ["theirs", 2, 3]  # left as the other writer made it


@pytest.mark.parametrize(
    "change, shape, writeable",
    [
        pytest.param(lambda a: a.reshape(2, 2) + 1, (2, 2), True, id="reshaped"),
        pytest.param(
            lambda a: (a + 1).view(np.int32).reshape(2, 4),
            (2, 4),
            True,
            id="given another dtype and shape",
        ),
        pytest.param(
            lambda a: np.lib.stride_tricks.as_strided(a + 1, writeable=False),
            (4,),
            False,
            id="made read-only",
        ),
    ],
)
def test_a_shape_or_flag_change_is_applied_in_place_and_rolled_back(mon, change, shape, writeable):
    arr = np.zeros(4)
    view = arr[:]
    mon._apply_writeback((arr,), {}, (change(np.zeros(4)),), {})
    assert arr.shape == shape and arr.flags.writeable is writeable
    assert arr.tobytes() == change(np.zeros(4)).tobytes()
    assert view.base is arr.base or view.base is arr  # the same object, changed in place

    arr = np.zeros(4)
    with pytest.raises(ov._StateSyncError, match="^list write-back type mismatch$"):
        mon._apply_writeback((arr, [0]), {}, (change(np.zeros(4)), (1,)), {})
    assert arr.shape == (4,) and arr.dtype == np.float64 and arr.flags.writeable
    assert arr.tolist() == [0.0] * 4


@pytest.mark.parametrize(
    "local, remote",
    [
        pytest.param(np.zeros(4), np.zeros(5), id="another size"),
        pytest.param(
            np.zeros(8)[::2], np.zeros(8, np.float32), id="another itemsize, not contiguous"
        ),
        pytest.param(np.zeros((4, 4))[:, :2], np.zeros(8), id="a flat shape that needs a copy"),
    ],
)
def test_a_change_numpy_cannot_make_in_place_is_refused_before_any_change(mon, local, remote):
    first, shape, dtype = [1], local.shape, local.dtype
    with pytest.raises(ov._StateSyncError, match="^ndarray write-back shape/dtype mismatch$"):
        mon._apply_writeback((first, local), {}, ([5], remote), {})
    assert first == [1] and local.shape == shape and local.dtype == dtype


def test_a_read_only_array_keeps_its_shape_when_its_write_back_is_refused(mon):
    first, frozen = [1], np.zeros(4)
    frozen.flags.writeable = False
    with pytest.raises(ov._StateSyncError, match="^ndarray not writeable$"):
        mon._apply_writeback((first, frozen), {}, ([5], np.ones((2, 2))), {})
    assert first == [1] and frozen.shape == (4,) and frozen.tolist() == [0.0] * 4


def test_a_stride_past_the_address_space_counts_as_shared_memory(mon, monkeypatch):
    # the extent of this window does not fit a signed integer
    far = np.lib.stride_tricks.as_strided(np.zeros(4, np.uint8), (3,), (2**62,))
    near = np.zeros(4, np.uint8)
    monkeypatch.setattr(ov, "_roundtrippable", lambda obj: ov._sync_ndarray)
    with pytest.raises(ov._StateSyncError, match="^write-back of arrays sharing memory$"):
        mon._apply_writeback((far, near), {}, (np.ones(3, np.uint8), np.ones(4, np.uint8)), {})
    assert near.tolist() == [0, 0, 0, 0]


class _WithCopyHook:
    def __init__(self):
        self.n = 1

    def __reduce__(self):
        return (_WithCopyHook, ())


def _returns_views(a):
    return [a[:2], a[2:]]


def _returns_hooked(a):
    return [_WithCopyHook()]


class _OwnKey(str):
    def __hash__(self):
        return hash(self.lower())


def _returns_nan_key(a):
    return {float("nan"): a.sum()}


def _returns_own_key(a):
    return {_OwnKey("a"): a.sum()}


def _returns_argument_and_copy(a):
    a += 1
    return a, a.copy()


class _HookedFloat(float):
    def __reduce__(self):
        return (_HookedFloat, (float(self),))


@pytest.mark.parametrize(
    "result, refused",
    [
        pytest.param(None, None, id="None"),
        pytest.param(True, None, id="bool"),
        pytest.param(7, None, id="int"),
        pytest.param(1.5, None, id="float"),
        pytest.param(1j, None, id="complex"),
        pytest.param("text", None, id="str"),
        pytest.param(b"raw", None, id="bytes"),
        pytest.param(
            _HookedFloat(1.5),
            "reply holds an object with copy hooks",
            id="float of a class with copy hooks",
        ),
    ],
)
def test_the_call_shim_passes_a_builtin_atom_and_screens_a_subclass(result, refused):
    # A builtin atom goes back as it is, with no screening; an atom of a
    # program's own class is still screened.
    reply = ov._call_shim(ov._caller_context())(lambda: result, (), {})
    if refused is None:
        assert reply is result
    else:
        assert isinstance(reply, ov._reply_refused_type) and reply.why == refused


def test_the_call_shim_sets_the_callers_print_options_over_whatever_the_worker_holds():
    # The shim compares numpy's settings with the caller's once per pair of
    # readings: numpy's changing between two calls is compared afresh.
    printing = np.get_printoptions()
    context = ov._caller_context()

    def shown():
        return repr(np.array([1 / 3]))

    plain = shown()
    try:
        assert ov._call_shim(context)(shown, (), {}) == plain
        np.set_printoptions(precision=3)
        assert shown() != plain
        assert ov._call_shim(context)(shown, (), {}) == plain
        assert shown() != plain  # the worker's own, put back
        np.set_printoptions(**printing)
        assert ov._call_shim(context)(shown, (), {}) == plain
    finally:
        np.set_printoptions(**printing)


@pytest.mark.parametrize(
    "func, refused",
    [
        pytest.param(
            _returns_views, "result is a view of an argument", id="views of an argument in a list"
        ),
        pytest.param(
            _returns_hooked,
            "reply holds an object with copy hooks",
            id="object whose class has copy hooks",
        ),
        pytest.param(
            _returns_nan_key, "reply holds a key its copy would not stand for", id="NaN key"
        ),
        pytest.param(
            _returns_own_key,
            "reply holds a key its copy would not stand for",
            id="key of a class with its own hash",
        ),
        pytest.param(_returns_argument_and_copy, None, id="the argument itself and a copy"),
    ],
)
def test_the_capture_shim_refuses_a_reply_that_cannot_stand_for_the_call(func, refused):
    reply = ov._capture_shim()(func, (np.zeros(4),), {})
    if refused is None:
        assert not isinstance(reply[0], ov._reply_refused_type)
    else:
        assert isinstance(reply[0], ov._reply_refused_type) and reply[0].why == refused


@pytest.mark.parametrize(
    "view, where",
    [
        pytest.param(lambda a: a.reshape(2, 3), 0, id="reshaped"),
        pytest.param(lambda a: a[1::2], 0, id="strided slice"),
        pytest.param(lambda a: a[::-1], 0, id="reversed"),
    ],
)
def test_the_capture_shim_marks_a_view_of_an_argument_by_its_place(view, where):
    arr = np.arange(6.0)
    reply = ov._capture_shim()(lambda a: view(a), (arr,), {})
    mark = reply[0]
    assert isinstance(mark, ov._reply_view_type) and mark.where == where
    rebuilt = np.ndarray(
        mark.shape, mark.dtype, buffer=arr, offset=mark.offset, strides=mark.strides
    )
    assert rebuilt.tolist() == view(arr).tolist()


def _adds_then_sums(a, k):
    np.add(a, k, out=a)
    return float(a.sum())


def _adds_only(a, k):
    np.add(a, k, out=a)


def _adds_then_slices(a, k):
    np.add(a, k, out=a)
    return a[1:3]


def _adds_then_lists(a, k):
    np.add(a, k, out=a)
    return [a]


@pytest.mark.parametrize(
    "func, owned",
    [
        pytest.param(_adds_then_sums, False, id="an atom"),
        pytest.param(_adds_only, False, id="None"),
        pytest.param(_adds_then_lists, True, id="a list holding the argument"),
    ],
)
def test_flat_arguments_written_in_place_come_back_whatever_the_result(func, owned):
    # With the caller's settings, as the engine makes the shim: flat
    # arguments and an atom result skip the walk for the caller's objects.
    arr = np.zeros(4)
    shim = ov._capture_shim(None, ov._caller_context())
    reply = shim(func, (arr, 2.0), {})
    assert isinstance(reply, ov._reply_owned_type) is owned
    got, args, kwargs = reply.reply if owned else reply
    assert args[0] is arr and arr.tolist() == [2.0] * 4 and kwargs == {}
    assert got[0] is arr if owned else got == func(np.zeros(4), 2.0)


@pytest.mark.parametrize("func", [_adds_then_sums, _adds_only, _adds_then_slices, _adds_then_lists])
def test_flat_arguments_offloaded_come_back_as_plainly(func):
    mon = make_monitor()
    try:
        here, there = np.arange(4.0), np.arange(4.0)
        plain = func(here, 1.5)
        got = mon._cloud_execute(func, (there, 1.5), {})
        assert there.tolist() == here.tolist()
        if isinstance(plain, np.ndarray):
            assert np.shares_memory(got, there) and got.tolist() == plain.tolist()
        elif isinstance(plain, list):
            assert got[0] is there
        else:
            assert got == plain
    finally:
        mon.stop()


def test_a_view_of_an_argument_laid_out_otherwise_here_keeps_the_call_local(user, records):
    class Viewing(RecordingClient):
        def run(self, fn, *args, **kwargs):
            mark = ov._reply_view_type(0, 0, (2,), (8,), np.dtype(float), (4,), np.dtype(float))
            result, a, k = super().run(fn, *args, **kwargs)
            return mark, a, k

    mon = make_monitor(client=Viewing())
    values = np.arange(8.0)[::2]  # not contiguous here, unlike the worker's copy
    assert call(mon, user.compute_scale, values) == 24.0
    assert values.tolist() == [0.0, 4.0, 8.0, 12.0]  # the local run's doubling, once
    assert "unsafe (result is a view of an argument)" in records.text


def test_elements_written_here_during_the_remote_run_are_kept(user):
    class WritesMeanwhile(RecordingClient):
        def run(self, fn, *args, **kwargs):
            packed = super().run(fn, *args, **kwargs)
            values[3] = 9.0  # another thread's write while the call was away
            return packed

    mon = make_monitor(client=WritesMeanwhile())
    values = np.array([1.0, 2.0, 0.0, 0.0])
    mon._cloud_execute(user.compute_scale, (values,), {"k": 3})
    assert values.tolist() == [3.0, 6.0, 0.0, 9.0]


class Tally:
    def __init__(self):
        self.count = 0
        self.items = [1]


def _remote_tally(**attrs):
    t = Tally()
    t.__dict__.update(attrs)
    return t


def test_rebound_immutable_attributes_are_set_and_put_back(mon):
    local = Tally()
    items = local.items
    mon._apply_writeback((local,), {}, (_remote_tally(count=2, label="x", items=[5]),), {})
    assert (local.count, local.label, local.items) == (2, "x", [5]) and local.items is items

    with pytest.raises(ov._StateSyncError):
        mon._apply_writeback((local, [0]), {}, (_remote_tally(count=3, note="y"), (1,)), {})
    assert local.__dict__ == {"count": 2, "items": [5], "label": "x"}


@pytest.mark.parametrize(
    "remote",
    [
        pytest.param(_remote_tally(count=[1]), id="atom rebound to a list"),
        pytest.param(_remote_tally(extra={"a": [1]}), id="new attribute holding a container"),
    ],
)
def test_attributes_that_cannot_be_written_in_place_refuse_the_write_back(mon, remote):
    local, first = Tally(), [0]
    with pytest.raises(ov._StateSyncError, match="^attribute write-back not in place$"):
        mon._apply_writeback((first, local), {}, ([1], remote), {})
    assert first == [0] and local.__dict__ == {"count": 0, "items": [1]}


def test_arrays_sharing_memory_are_not_written_back(mon):
    base = np.zeros(4)
    with pytest.raises(ov._StateSyncError, match="^write-back of arrays sharing memory$"):
        mon._apply_writeback((base, base[1:3]), {}, (np.ones(4), np.zeros(2)), {})
    with pytest.raises(ov._StateSyncError, match="^write-back of arrays sharing memory$"):
        mon._apply_writeback((base, base), {}, (np.ones(4), np.zeros(4)), {})
    assert base.tolist() == [0.0] * 4
    mon._apply_writeback((base[:2], base[2:]), {}, (np.ones(2), np.full(2, 2.0)), {})
    assert base.tolist() == [1.0, 1.0, 2.0, 2.0]


# ---------------------------------------------------------------- call shapes


def f_timeout(x, timeout=5):
    return x


def f_cpu(a, cpu=1, b=2):
    return a


def f_kwonly_gpu(*, gpu=False):
    return gpu


def f_varkw(**extra):
    return extra


def f_varargs(a, *rest, scale=1):
    return a


def f_posonly_timeout(timeout, /, **kw):
    return timeout


@pytest.mark.parametrize(
    "func, args, kwargs, expected",
    [
        pytest.param(
            f_timeout,
            (1,),
            {"timeout": 9},
            ("raw", (1, 9), {}),
            id="reserved name taken by position",
        ),
        pytest.param(f_cpu, (0,), {"cpu": 4}, ("raw", (0, 4, 2), {}), id="defaults filled in"),
        pytest.param(f_kwonly_gpu, (), {"gpu": True}, "shim", id="keyword-only reserved name"),
        pytest.param(f_varkw, (), {"memory": 2}, "shim", id="reserved extra keyword"),
        pytest.param(f_varargs, (1, 2, 3), {"provider": "x"}, "shim", id="call does not bind"),
        pytest.param(len, ([1],), {"spot": True}, "shim", id="signature unreadable"),
        pytest.param(
            f_posonly_timeout,
            (1,),
            {"timeout": 2},
            "shim",
            id="positional-only name leaves keyword residual",
        ),
    ],
)
def test_partition_call(mon, func, args, kwargs, expected):
    mode, call_args, call_kwargs = mon._partition_call(func, args, kwargs)
    if expected == "shim":
        assert mode == "shim" and call_args is args and call_kwargs is kwargs
    else:
        assert (mode, call_args, call_kwargs) == expected


def test_partition_call_without_reserved_names_hands_back_the_same_objects(mon):
    args, kwargs = (1, 2, 3), {"other": 1}
    mode, a, k = mon._partition_call(f_timeout, args, kwargs)
    assert mode == "raw" and a is args and k is kwargs


@pytest.mark.parametrize(
    "gpu, count, expected",
    [
        pytest.param(None, None, {"gpu": "A100", "gpu_count": 1}, id="defaults"),
        pytest.param(
            "  H100 ", "2.9", {"gpu": "H100", "gpu_count": 2}, id="stripped type, truncated count"
        ),
        pytest.param("l4", "0.5", {"gpu": "l4", "gpu_count": 1}, id="count zero becomes one"),
        pytest.param("l4", "-2", {"gpu": "l4", "gpu_count": 1}, id="a negative count becomes one"),
        pytest.param("A10", "inf", {"gpu": "A10", "gpu_count": 1}, id="infinite count"),
        pytest.param("A10", "many", {"gpu": "A10", "gpu_count": 1}, id="count not a number"),
        pytest.param("CPU", None, {}, id="cpu"),
        pytest.param("None", None, {}, id="none"),
        pytest.param("0", None, {}, id="zero"),
        pytest.param("   ", None, {}, id="blank"),
    ],
)
def test_gpu_pin_under_gpu_pressure(mon, monkeypatch, gpu, count, expected):
    for name, value in (("NUBERA_OVERFLOW_GPU", gpu), ("NUBERA_OVERFLOW_GPU_COUNT", count)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    assert mon._gpu_pin(f_timeout, True) == expected


def test_gpu_pin_without_need_does_not_read_the_environment(mon, monkeypatch):
    monkeypatch.setenv("NUBERA_OVERFLOW_GPU", "H100")
    assert mon._gpu_pin(f_timeout, False, (1,), None) == {}


def unchecked(fn):
    # The shim inside the worker-side state check; None for the call itself.
    if fn.__qualname__.startswith("_checked_shim."):
        return fn.__wrapped__
    return fn


def shapes(client):
    return [
        ("raw" if fn is None or fn.__name__ not in ("call", "capture") else fn.__qualname__, opts)
        for fn, opts in ((unchecked(fn), opts) for fn, _, opts in client.calls)
    ]


def test_a_call_with_nothing_special_is_sent_raw_inside_the_state_check(user):
    # The worker checks every call: the raw call is the call itself, under
    # the caller's settings, inside the checked shim, without options or
    # by-value registration.
    client = RecordingClient(packages=["numpy"])
    mon = make_monitor(client=client)
    assert mon._cloud_execute(user.compute_total, (1,), {"y": 2}) == 3
    fn, args, kwargs = client.calls[0]
    assert unchecked(fn).__qualname__ == "_outcome_shim.<locals>.call" and kwargs == {}
    assert args == (user.compute_total, (1,), {"y": 2})
    assert user.__name__ not in client.registered_during_run[0]


class _WorkerNamingClient(RecordingClient):
    def __init__(self, pid):
        super().__init__(packages=[])
        self.pid = pid

    @property
    def worker_pid(self):
        if isinstance(self.pid, Exception):
            raise self.pid
        return self.pid


@pytest.mark.parametrize(
    "pid, by_reference",
    [
        pytest.param(7, [False, True, True], id="names its worker"),
        pytest.param(None, [False, False, False], id="names none"),
        pytest.param(RuntimeError("no"), [False, False, False], id="fails to say"),
    ],
)
def test_the_check_travels_by_reference_only_to_a_worker_named_before(user, pid, by_reference):
    client = _WorkerNamingClient(pid)
    mon = make_monitor(client=client)
    for x in range(3):
        assert mon._cloud_execute(user.compute_total, (x,), {"y": 1}) == x + 1
    assert [fn._by_reference for fn, _, _ in client.calls] == by_reference


def test_changed_arguments_come_back_through_the_capture_shim(user):
    client = RecordingClient(packages=("numpy",))
    mon = make_monitor(client=client)
    values = [1, 2]
    assert mon._cloud_execute(user.compute_scale, (values,), {"k": 3}) == 9
    assert values == [3, 6]
    assert shapes(client) == [("_capture_shim.<locals>.capture", {"pip_packages": ["numpy"]})]
    # the user's module was registered by value only while the run lasted
    assert user.__name__ in client.registered_during_run[0]
    assert user.__name__ not in cloudpickle.list_registry_pickle_by_value()
    assert mon._by_value_refs == {}


def test_a_pinned_call_goes_through_the_sanitising_shim_with_rebound_arguments(user, monkeypatch):
    monkeypatch.delenv("NUBERA_OVERFLOW_GPU", raising=False)
    monkeypatch.delenv("NUBERA_OVERFLOW_GPU_COUNT", raising=False)
    client = RecordingClient(packages=[])
    mon = make_monitor(client=client)

    assert mon._cloud_execute(f_timeout, (1,), {"timeout": 9}, True) == 1
    fn, args, opts = client.calls[0]
    assert unchecked(fn).__qualname__ == "_sanitize_call_shim.<locals>.call"
    assert args[1:] == ((1, 9), {}) and opts == {"gpu": "A100", "gpu_count": 1}


def test_a_short_capture_result_is_an_unpacking_error_and_unregisters(user):
    class TwoItems(RecordingClient):
        def run(self, fn, *args, **kwargs):
            super().run(fn, *args, **kwargs)
            return (1, 2)

    mon = make_monitor(client=TwoItems())
    values = [1]
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        mon._cloud_execute(user.compute_scale, (values,), {})
    assert values == [1] and mon._by_value_refs == {}


def test_no_client_is_a_submit_error():
    def factory():
        raise OSError("no service")

    mon = ov._OverflowMonitor(policy="always", verbose=False, ostiary_factory=factory)
    with pytest.raises(ov._SubmitError, match="^ostiary unavailable \\(cooldown\\)$"):
        mon._cloud_execute(f_timeout, (1,), {})


# ---------------------------------------------------------------- by-value registration


def test_by_value_refuses_main_unknown_builtin_and_library_functions(mon):
    main_fn = types.FunctionType(f_timeout.__code__, {"__name__": "__main__"})
    main_fn.__module__ = "__main__"
    ghost = types.FunctionType(f_timeout.__code__, {})
    ghost.__module__ = "no_such_module_here"
    for func in (main_fn, ghost, len, textwrap.dedent):
        assert mon._register_by_value(func) is None
    assert mon._by_value_refs == {}


def test_overlapping_registrations_share_one(mon, user, monkeypatch):
    calls = []
    monkeypatch.setattr(cloudpickle, "register_pickle_by_value", lambda m: calls.append(("reg", m)))
    monkeypatch.setattr(
        cloudpickle, "unregister_pickle_by_value", lambda m: calls.append(("unreg", m))
    )
    first = mon._register_by_value(user.compute_total)
    second = mon._register_by_value(user.compute_scale)
    assert first is second is user and mon._by_value_refs == {id(user): 2}
    mon._unregister_by_value(first)
    assert mon._by_value_refs == {id(user): 1} and calls == [("reg", user)]
    mon._unregister_by_value(second)
    assert mon._by_value_refs == {} and calls == [("reg", user), ("unreg", user)]


def test_threads_offloading_one_module_keep_it_registered_until_the_last_ends(
    mon, user, monkeypatch
):
    import threading

    live, events, gaps = set(), [], []

    def register(m):
        time.sleep(0)  # let another thread in while the lock is held
        events.append("reg")
        live.add(m.__name__)

    def unregister(m):
        events.append("unreg")
        live.discard(m.__name__)

    monkeypatch.setattr(cloudpickle, "register_pickle_by_value", register)
    monkeypatch.setattr(cloudpickle, "unregister_pickle_by_value", unregister)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    start = threading.Barrier(8)

    def offload(func):
        start.wait()
        for _ in range(200):
            mod = mon._register_by_value(func)
            if user.__name__ not in live:
                gaps.append(func)
            mon._unregister_by_value(mod)

    threads = [
        threading.Thread(target=offload, args=(f,))
        for f in (user.compute_total, user.compute_scale) * 4
    ]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert not gaps and mon._by_value_refs == {} and not live
    assert events.count("reg") == events.count("unreg") >= 1


def test_a_registration_the_user_made_is_left_in_place(mon, user):
    cloudpickle.register_pickle_by_value(user)
    try:
        mod = mon._register_by_value(user.compute_total)
        mon._unregister_by_value(mod)
        assert user.__name__ in cloudpickle.list_registry_pickle_by_value()
    finally:
        cloudpickle.unregister_pickle_by_value(user)


# ---------------------------------------------------------------- decision


def test_policy_off_decides_without_touching_anything():
    mon = make_monitor(policy="off")
    decision = mon._should_offload(f_timeout, (1,), {}, False)
    assert decision.action is ov.Action.LOCAL and decision.reason is ov.Reason.POLICY_OFF
    assert mon._recent_calls == {}


def test_learned_verdicts_are_checked_in_order(user):
    mon = make_monitor()
    sig = ov._sig_key(user.compute_total)
    mon._offload_incompatible.add(sig)
    mon._demoted.add(sig)
    assert mon._should_offload(user.compute_total, (1,), {}).reason is ov.Reason.DEMOTED
    mon._demoted.discard(sig)
    mon._ostiary_retry_at = 1e9
    assert mon._should_offload(user.compute_total, (1,), {}).reason is ov.Reason.INCOMPATIBLE
    mon._offload_incompatible.discard(sig)
    assert mon._should_offload(user.compute_total, (1,), {}).reason is ov.Reason.COOLDOWN


@pytest.mark.parametrize(
    "retry_at, cooling",
    [
        pytest.param(lambda now: now + 1000.0, True, id="retry time ahead"),
        pytest.param(lambda now: now - 1.0, False, id="retry time passed"),
        pytest.param(lambda now: int(now) + 1000, True, id="whole-second retry time"),
    ],
)
def test_cooldown_on_the_default_clock(user, retry_at, cooling):
    mon = ov._OverflowMonitor(policy="always", verbose=False)
    mon._ostiary_retry_at = retry_at(time.monotonic())
    assert mon._in_cooldown() is cooling
    reason = mon._should_offload(user.compute_total, (1,), {}).reason
    assert (reason is ov.Reason.COOLDOWN) is cooling
    mon._ostiary_retry_at = time.monotonic() + 1000.0  # a new failure starts a new wait
    assert mon._in_cooldown()


def test_loop_hot_window(user):
    clock = Clock(0.0)
    mon = make_monitor(clock=clock)
    reasons = []
    for t in (0.0, 1.0, 2.0, 3.0, 20.0, 23.5):
        clock.now = t
        reasons.append(mon._should_offload(user.compute_total, (1,), {}).reason)
    R = ov.Reason
    assert reasons == [
        R.OFFLOAD_OK,
        R.OFFLOAD_OK,
        R.OFFLOAD_OK,
        R.LOOP_HOT,
        R.LOOP_HOT,
        R.OFFLOAD_OK,
    ]


def test_loop_hot_window_keeps_constant_size_for_a_hot_function(user):
    mon = make_monitor(clock=Clock(5.0))
    for _ in range(2000):
        mon._should_offload(user.compute_total, (1,), {})
    (times,) = mon._recent_calls.values()
    assert len(times) == ov._LOOP_HOT_MAX + 1
    assert mon._should_offload(user.compute_total, (1,), {}).reason is ov.Reason.LOOP_HOT


@pytest.mark.parametrize(
    "bound, reason",
    [
        pytest.param(10**30, ov.Reason.OFFLOAD_OK, id="bound beyond any length: never hot"),
        pytest.param(-(10**30), ov.Reason.LOOP_HOT, id="bound below zero: always hot"),
    ],
)
def test_loop_hot_bound_of_any_size_still_decides(user, monkeypatch, bound, reason):
    monkeypatch.setattr(ov, "_LOOP_HOT_MAX", bound)
    mon = make_monitor(clock=Clock(5.0))
    reasons = {mon._should_offload(user.compute_total, (1,), {}).reason for _ in range(6)}
    assert reasons == {reason}


# ---------------------------------------------------------------- dispatch


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="nubera.overflow")
    return caplog


def test_recursive_calls_on_one_thread_are_decided_once(user):
    mon = make_monitor(policy="off")
    seen = []

    def fact(n):
        seen.append(set(mon._executing()))
        return 1 if n <= 1 else n * call(mon, fact, n - 1)

    sig = ov._sig_key(fact)
    assert call(mon, fact, 4) == 24
    assert all(s == {sig} for s in seen) and mon._executing() == set()
    assert list(mon._observed_seconds) == [sig]


WRAPPED_SOURCE = """
    import numpy

    def compute_pair(x, y=0, *rest, **extra):
        return numpy.add(x, y), rest, extra

    class Model:
        def fit_pair(self, x, y=0, **extra):
            return self, numpy.add(x, y), extra
"""


def test_wrapped_calls_decided_local_get_the_callers_arguments_and_are_timed(make_module):
    mod = make_module(WRAPPED_SOURCE)
    mon = ov._OverflowMonitor(policy="off", verbose=False)
    mon.start(None)
    try:
        pair = ov._OverflowCallable(mod.compute_pair, mon)
        assert pair(1, 2, 3, self="s", k=4) == (3, (3,), {"self": "s", "k": 4})
        model = mod.Model()
        bound = ov._OverflowMethod(mod.Model.fit_pair, mon, "fit_pair").__get__(model, mod.Model)
        assert type(bound) is ov._BoundOverflow
        assert bound(1, y=2, other="o") == (model, 3, {"other": "o"})
        assert set(mon._observed_seconds) == {
            ov._sig_key(mod.compute_pair),
            ov._sig_key(mod.Model.fit_pair),
        }
        assert all(dt >= 0.0 for dt in mon._observed_seconds.values())
    finally:
        mon.stop()


class _FailsSecondRead(Clock):
    def __init__(self):
        super().__init__()
        self.reads = 0

    def __call__(self):
        self.reads += 1
        if self.reads > 1:
            raise OSError("clock gone")
        return self.now


class _RefusingDict(dict):
    def __setitem__(self, key, value):
        raise MemoryError("no room")


@pytest.mark.parametrize(
    "clock, seconds",
    [
        pytest.param(_FailsSecondRead, dict, id="clock fails after the run"),
        pytest.param(Clock, _RefusingDict, id="recording the time fails"),
    ],
)
def test_a_local_run_keeps_its_result_when_timing_it_fails(user, records, clock, seconds):
    mon = make_monitor(policy="off", clock=clock())
    mon._observed_seconds = seconds()
    values = [1, 2]
    assert call(mon, user.compute_scale, values) == 6 and values == [2, 4]
    assert any(
        r.levelno == logging.DEBUG and "local run timing failed" in r.getMessage()
        for r in records.records
    )


class _NoTruth:
    def __bool__(self):
        raise ValueError("no truth value")


class _NoMembership(set):
    def __contains__(self, key):
        raise KeyError("no membership")


@pytest.mark.parametrize(
    "field, value, error",
    [
        pytest.param(
            "_relaxed_cache", {"s": _NoTruth()}, ValueError, id="relaxed verdict without truth"
        ),
        pytest.param("_benefit_ok", _NoMembership(), KeyError, id="proof set refusing the test"),
    ],
)
def test_recording_a_short_run_reports_its_own_error(field, value, error):
    mon = make_monitor(policy="off")
    setattr(mon, field, value)
    with pytest.raises(error):
        mon._record_local_time(None, "s", 0.1, ov.Reason.UNPROVEN)


@pytest.mark.parametrize(
    "setup, step",
    [
        pytest.param(
            lambda m: setattr(m, "prewarm", _NoTruth()),
            lambda m: m._maybe_prewarm(),
            id="warm-up setting",
        ),
        pytest.param(
            lambda m: setattr(
                m, "_warm_result", {"warm_session_id": _NoTruth(), "status": "ready"}
            ),
            lambda m: m._apply_warm_session(types.SimpleNamespace()),
            id="warm session id",
        ),
    ],
)
def test_session_services_raise_the_truth_test_error(setup, step):
    mon = make_monitor(policy="off")
    setup(mon)
    with pytest.raises(ValueError, match="no truth value"):
        step(mon)


def test_packages_without_a_truth_value_infer_nothing(user):
    class Odd(RecordingClient):
        def _detect_local_packages(self, func, source):
            return _NoTruth()

    assert make_monitor()._infer_pip(Odd(), user.compute_total) is None


def test_a_function_given_new_code_is_decided_under_its_new_key(user):
    def light(x, y=1):
        return x

    mon = make_monitor(policy="auto")
    func = user.compute_total
    stale = ov._sig_key(func)
    func.__code__ = light.__code__
    assert mon._dispatch(func, (5,), {}, stale, "compute_total", lambda: func(5)) == 5
    assert ov._sig_key(light) in mon._predict_cache and stale not in mon._predict_cache
    assert list(mon._observed_seconds) == [stale]


TWO_STEPS_SOURCE = """
    import numpy

    def compute_step(x):
        return int(numpy.add(x, 1))

    def compute_other(x):
        return int(numpy.add(x, 2))
"""


class _MainThreadClock(Clock):
    """Moves on by `step` at each read from the test's own thread (the load
    gate's sampler reads it too)."""

    def __init__(self, step):
        super().__init__()
        self.step = step

    def __call__(self):
        if threading.current_thread() is threading.main_thread():
            self.now += self.step
        return self.now


def _running_monitor(policy, mod, **kw):
    mon = ov._OverflowMonitor(
        policy=policy,
        verbose=False,
        ostiary_factory=RecordingClient,
        sample_source=lambda: (1.0, 10.0),
        **kw,
    )
    mon.start(None)
    mon._wrap_scope(mod.__dict__)
    return mon


def test_a_wrapped_function_given_new_code_is_decided_under_the_new_key(make_module, monkeypatch):
    monkeypatch.setattr(ov, "_LOOP_HOT_MAX", -1)  # every call is loop-hot: it runs here
    mod = make_module(TWO_STEPS_SOURCE)
    mon = _running_monitor("auto", mod)
    try:
        step, other = vars(mod)["compute_step"], vars(mod)["compute_other"]
        assert isinstance(step, ov._OverflowCallable)
        for _ in range(3):
            assert step(1) == 2
        assert list(mon._recent_calls) == [step._sig]
        step._original.__code__ = other._original.__code__
        assert step(1) == 3
        assert set(mon._recent_calls) == {step._sig, other._sig}
        assert list(mon._observed_seconds) == [step._sig]
    finally:
        mon.stop()


def test_a_wrapped_call_records_its_time_in_the_dict_as_it_stands_now(make_module):
    mod = make_module(TWO_STEPS_SOURCE)
    clock = _MainThreadClock(0.5)
    mon = _running_monitor("loaded", mod, clock=clock)
    try:
        step = vars(mod)["compute_step"]
        sig = step._sig
        for _ in range(3):
            assert step(1) == 2
        assert mon._observed_seconds == {sig: 0.5}
        # A time someone holds keeps its value; the next one is a new float.
        held = mon._observed_seconds[sig]
        clock.step = 0.25
        step(1)
        assert held == 0.5 and mon._observed_seconds == {sig: 0.25}
        del held
        for seconds in (1.0, 2.0):
            clock.step = seconds
            step(1)
            assert mon._observed_seconds == {sig: seconds}
        fresh = {}
        mon._observed_seconds = fresh
        clock.step = 4.0
        step(1)
        assert fresh == {sig: 4.0}
        del fresh[sig]
        step(1)
        assert fresh == {sig: 4.0}
        fresh[sig] = 9.0
        clock.step = 8.0
        step(1)
        assert fresh == {sig: 8.0}
        fresh.clear()
        fresh["other"] = 1.0
        step(1)
        assert fresh == {"other": 1.0, sig: 8.0}
    finally:
        mon.stop()


def test_a_failed_offload_runs_locally_and_counts_toward_incompatibility(user, records):
    client = RecordingClient(fail=ConnectionError("link down"))
    mon = make_monitor(client=client)
    sig = ov._sig_key(user.compute_total)
    for _ in range(3):
        mon._recent_calls.clear()
        assert call(mon, user.compute_total, 1) == 2
    assert mon._offload_failures[sig] == 3 and sig in mon._offload_incompatible
    warnings = [r.getMessage() for r in records.records if r.levelno == logging.WARNING]
    assert (
        warnings
        == ["cloud offload of compute_total() failed (link down) \u2014 running locally"] * 3
    )


def test_a_success_clears_the_failure_count(user):
    client = RecordingClient(fail=ConnectionError("x"))
    mon = make_monitor(client=client)
    sig = ov._sig_key(user.compute_total)
    call(mon, user.compute_total, 1)
    client.fail = None
    assert call(mon, user.compute_total, 1) == 2
    assert sig not in mon._offload_failures and len(client.calls) == 2


def test_a_serialization_error_marks_the_function_at_once(user, records):
    SerializationError = type("SerializationError", (Exception,), {})
    mon = make_monitor(client=RecordingClient(fail=SerializationError("no pickle")))
    sig = ov._sig_key(user.compute_total)
    assert call(mon, user.compute_total, 1) == 2
    assert sig in mon._offload_incompatible and sig not in mon._offload_failures
    assert "cloud offload of compute_total() failed (no pickle)" in records.text


def test_a_refused_write_back_marks_the_function_and_reruns_locally(user, records):
    class Refusing(RecordingClient):
        def run(self, fn, *args, **kwargs):
            result, a, k = super().run(fn, *args, **kwargs)
            return result, (tuple(a[0]),), k

    mon = make_monitor(client=Refusing())
    values = [1, 2]
    assert call(mon, user.compute_scale, values) == 6
    assert values == [2, 4]  # the local run's doubling, once
    assert ov._sig_key(user.compute_scale) in mon._offload_incompatible
    assert (
        "overflow write-back for compute_scale() unsafe (list write-back type mismatch) "
        "\u2014 running locally"
    ) in records.text
    assert mon._should_offload(user.compute_scale, ([1],), {}).reason is ov.Reason.INCOMPATIBLE


def test_a_write_back_that_cannot_be_undone_is_not_run_again(make_module, records, monkeypatch):
    class Refusing(RecordingClient):
        def run(self, fn, *args, **kwargs):
            result, a, k = super().run(fn, *args, **kwargs)
            return result, (a[0], tuple(a[1])), k

    user = make_module("""
        def compute_pair(values, other):
            values[0] *= 2
            other.append(9)
            return len(other)
    """)
    fns = {Stuck: _stuck_sync, list: ov._sync_list}
    monkeypatch.setattr(ov, "_roundtrippable", lambda obj: fns.get(type(obj)))
    mon = make_monitor(client=Refusing())
    values, other = Stuck([1]), [3]
    with pytest.raises(ov._StateSyncError, match="rollback failed: stuck"):
        call(mon, user.compute_pair, values, other)
    assert values == [2] and other == [3]  # the remote doubling, once; no local run
    assert ov._sig_key(user.compute_pair) in mon._offload_incompatible
    assert (
        "overflow write-back for compute_pair() could not be undone "
        "(write-back rollback failed: stuck) \u2014 not running it again"
    ) in records.text


def test_an_unavailable_client_changes_nothing(user, records):
    def broken_factory():
        raise OSError("no service")

    mon = ov._OverflowMonitor(
        policy="always", verbose=False, ostiary_factory=broken_factory, clock=Clock()
    )
    assert call(mon, user.compute_total, 1) == 2  # the failed opening starts a cooldown
    mon._recent_calls.clear()
    assert call(mon, user.compute_total, 1) == 2  # now decided COOLDOWN
    assert not mon._offload_failures and not mon._offload_incompatible
    assert "cloud offload" not in records.text


def test_the_user_exception_of_the_fallback_carries_the_offload_failure(user):
    mon = make_monitor(client=RecordingClient(fail=ConnectionError("link down")))
    with pytest.raises(KeyError) as info:
        call(mon, user.compute_boom, 7)
    assert isinstance(info.value.__context__, ConnectionError)
    assert mon._executing() == set()


def test_the_fallback_runs_with_no_exception_being_handled(user):
    """What the function raises and catches itself has no context of the
    engine's, as plainly; only what leaves the call carries the failure."""
    mon = make_monitor(client=RecordingClient(fail=ConnectionError("link down")))
    assert call(mon, user.compute_caught, 7) == user.compute_caught(7) == ("None", True)


def test_a_failing_announcement_does_not_stop_the_offload(user, records, monkeypatch):
    class BrokenOut(io.StringIO):
        def write(self, s):
            raise OSError("stdout closed")

    client = RecordingClient()
    mon = ov._OverflowMonitor(
        policy="always", verbose=True, ostiary_factory=lambda: client, clock=Clock()
    )
    monkeypatch.setattr(sys, "stdout", BrokenOut())
    assert call(mon, user.compute_total, 1) == 2
    assert len(client.calls) == 1
    assert any(
        r.levelno == logging.DEBUG and "stdout closed" in r.getMessage() for r in records.records
    )


def test_a_failing_decision_runs_the_call_locally_untimed():
    class Odd:
        __name__ = "odd"

        @property
        def __code__(self):
            raise RuntimeError("no code here")

    mon = make_monitor(policy="auto")
    func = Odd()
    out = mon._dispatch(func, (), {}, ("odd", "odd", 0), "odd", lambda: "ran")
    assert out == "ran" and mon._observed_seconds == {}


def test_an_unhashable_key_fails_the_decision_though_every_set_is_empty():
    class Named:
        __name__ = ["not", "hashable"]

        def __call__(self):
            return "ran"

    mon = make_monitor(policy="always")
    with pytest.raises(TypeError, match="unhashable"):
        mon._should_offload(Named(), (), {})


def test_dispatch_closes_the_first_sight_window_after_its_deadline(user):
    clock = Clock(100.0)
    mon = make_monitor(policy="off", clock=clock)
    mon.start(None)
    try:
        mon._caller_globals = {}
        mon._hook_started_at = 100.0 - ov._HOOK_DEADLINE
        mon._forward_open = True
        assert call(mon, user.compute_total, 1) == 2
        assert mon._forward_open is False
    finally:
        mon.stop()


@pytest.mark.slow
@pytest.mark.skipif(importlib.util.find_spec("torch") is None, reason="torch is not installed")
def test_torch_write_back_with_the_real_library(run_python):
    # A fresh interpreter: importing torch here would change what the other
    # tests of this process see through _torch().
    done = run_python(
        """
        import torch
        from nubera import overflow as ov

        local, remote = torch.nn.Linear(2, 1), torch.nn.Linear(2, 1)
        ov._sync_module(local, remote)
        print(torch.equal(local.weight, remote.weight))
        try:
            ov._sync_module(local, torch.nn.Linear(3, 1))
        except ov._StateSyncError as exc:
            print(str(exc).startswith("module load_state_dict failed: "),
                  isinstance(exc.__cause__, RuntimeError))

        opt = torch.optim.SGD(local.parameters(), lr=0.1, momentum=0.9)
        other = torch.optim.SGD(remote.parameters(), lr=0.5, momentum=0.9)
        ov._sync_optimizer(opt, other)
        print(opt.param_groups[0]["lr"])

        weights = torch.zeros(3, requires_grad=True)
        ov._sync_tensor(weights, torch.ones(3))
        print(weights.tolist(), weights.requires_grad)
        try:
            ov._sync_tensor(weights, torch.ones(3, dtype=torch.float64))
        except ov._StateSyncError as exc:
            print(exc)
    """,
        timeout=180,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "True",
        "True True",
        "0.5",
        "[1.0, 1.0, 1.0] True",
        "tensor write-back shape/dtype mismatch",
    ]


# ---------------------------------------------------------------- interpreter exit


EXIT_WHILE_DISPATCHING = """
    import atexit, sys, threading

    inside, release, finished = threading.Event(), threading.Event(), threading.Event()
    outcome = []

    def let_the_call_finish():
        release.set()
        finished.wait(30)
        print("in flight:", outcome[0])
        print("after:", sorted(set(map(repr, outcome[1:]))))

    # Registered before the import, so it runs after the module's exit hook.
    atexit.register(let_the_call_finish)
    sys.path.insert(0, USER_DIR)
    from nubera import overflow as ov

    class Client:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def _detect_local_packages(self, func, source):
            return None

        def run(self, fn, *args, **kwargs):
            inside.set()
            release.wait()
            for name in ov._RESERVED:
                kwargs.pop(name, None)
            return fn(*args, **kwargs)

    from exit_user import work

    mon = ov._OverflowMonitor(policy="always", verbose=False, ostiary_factory=lambda: Client())
    mon.start(None)
    wrapped = ov._OverflowCallable(work, mon)

    def keep_calling():
        calls_after_exit = 0
        try:
            while calls_after_exit < 20:
                try:
                    outcome.append(wrapped([1, 2, 3]))
                except Exception as e:
                    outcome.append(type(e).__name__)
                calls_after_exit += release.is_set()
        finally:
            finished.set()

    threading.Thread(target=keep_calling, daemon=True).start()
    if not inside.wait(30):
        release.set()
        raise SystemExit("the call never reached the client")
"""


@pytest.mark.parametrize("attempt", range(3))
def test_a_dispatch_in_flight_at_exit_ends_cleanly(run_python, tmp_path, attempt):
    # A daemon thread is inside a remote call while the exit hooks empty the
    # module state, then keeps calling the wrapper: the call in flight ends
    # with an ordinary result or error, the later ones run straight through.
    (tmp_path / "exit_user.py").write_text(
        "def work(values, k=2):\n    return sum(v * k for v in values)\n", encoding="utf-8"
    )
    result = run_python(f"USER_DIR = {str(tmp_path)!r}\n" + textwrap.dedent(EXIT_WHILE_DISPATCHING))
    assert result.returncode == 0, result.stderr
    in_flight, after = result.stdout.splitlines()
    assert in_flight.startswith("in flight: ")
    assert after == "after: ['12']"


# ---------------------------------------------------------------- hot calls


@pytest.fixture
def hot(user):
    """compute_total wrapped under "auto" on an idle machine and called until
    its decisions are loop-hot: the state that such a call reads has been
    read many times over."""
    mon = make_monitor(
        policy="auto",
        client=RecordingClient(),
        clock=time.monotonic,
        sample_source=lambda: (1.0, 10.0),
    )
    mon.start(None)
    wrapped = ov._OverflowCallable(user.compute_total, mon)
    for _ in range(10):
        wrapped(1)
    yield mon, wrapped, ov._sig_key(user.compute_total)
    mon.stop()


def _make_light(mon, sig):
    mon._predict_cache[sig] = False


def _make_light_then_learned(mon, sig, wrapped):
    mon._predict_cache[sig] = False
    wrapped(1)
    mon._learned_heavy.add(sig)


@pytest.mark.parametrize(
    "change, window_moves",
    [
        pytest.param(lambda mon, sig, w: _make_light(mon, sig), False, id="verdict turned light"),
        pytest.param(
            lambda mon, sig, w: setattr(mon, "_predict_cache", {sig: False}),
            False,
            id="verdict cache replaced",
        ),
        pytest.param(_make_light_then_learned, True, id="light verdict, then learned heavy"),
        pytest.param(
            lambda mon, sig, w: mon._predict_cache.update({("other.py", "f", 1): True}),
            True,
            id="another function's verdict added",
        ),
    ],
)
def test_a_hot_call_decides_on_the_heaviness_verdict_it_finds_now(hot, change, window_moves):
    mon, wrapped, sig = hot
    change(mon, sig, wrapped)
    before = list(mon._recent_calls[sig])
    wrapped(1)
    assert (mon._recent_calls[sig] != before) is window_moves


@pytest.mark.parametrize(
    "change, length",
    [
        pytest.param(
            lambda mon, sig, mp: mon._recent_calls.__setitem__(sig, []),
            1,
            id="window list replaced",
        ),
        pytest.param(
            lambda mon, sig, mp: setattr(mon, "_recent_calls", {}), 1, id="window dict replaced"
        ),
        pytest.param(
            lambda mon, sig, mp: mp.setattr(ov, "_LOOP_HOT_MAX", 10), 5, id="bound raised"
        ),
        pytest.param(
            lambda mon, sig, mp: mp.setattr(ov, "_LOOP_HOT_WINDOW", -1.0),
            0,
            id="window shrunk below zero",
        ),
    ],
)
def test_a_hot_call_keeps_the_window_it_finds_now(hot, monkeypatch, change, length):
    mon, wrapped, sig = hot
    change(mon, sig, monkeypatch)
    wrapped(1)
    assert len(mon._recent_calls[sig]) == length


def test_functions_called_in_turn_keep_their_own_windows(make_module, monkeypatch):
    # More functions than a small per-key table has room for, so some share
    # a place in it. The window outlasts the rounds however slowly they run.
    monkeypatch.setattr(ov, "_LOOP_HOT_WINDOW", 1e6)
    source = "import numpy\n" + "".join(
        f"\ndef compute_{i}(x):\n    return numpy.add(x, {i})\n" for i in range(20)
    )
    mod = make_module(source)
    mon = make_monitor(
        policy="auto",
        client=RecordingClient(),
        clock=time.monotonic,
        sample_source=lambda: (1.0, 10.0),
    )
    mon.start(None)
    try:
        funcs = [getattr(mod, f"compute_{i}") for i in range(20)]
        wrapped = [ov._OverflowCallable(f, mon) for f in funcs]
        for rounds in (1, 2, 3):
            assert [w(1) for w in wrapped] == [1 + i for i in range(20)]
            assert [len(mon._recent_calls[ov._sig_key(f)]) for f in funcs] == [rounds] * 20
    finally:
        mon.stop()


def test_dispatch_uses_the_threads_dispatch_set_it_finds_now():
    mon = make_monitor(policy="off")
    mon.start(None)
    seen = []

    def probe(x):
        stack = mon._executing()
        seen.append((stack, set(stack)))
        return x

    wrapped = ov._OverflowCallable(probe, mon)
    sig = ov._sig_key(probe)
    try:
        wrapped(1)
        first = seen[-1][0]
        mine = set()
        mon._tls.stack = mine
        wrapped(2)
        assert seen[-1] == (mine, {sig}) and mine == set()
        del mon._tls.stack
        wrapped(3)
        assert (
            seen[-1][0] is mon._tls.stack and seen[-1][0] is not first and seen[-1][0] is not mine
        )
        mon._tls = threading.local()
        wrapped(4)
        assert seen[-1][0] is mon._tls.stack and seen[-1][1] == {sig}
        other = threading.Thread(target=wrapped, args=(5,))
        other.start()
        other.join()
        assert seen[-1][0] is not mon._tls.stack and seen[-1][1] == {sig}
        wrapped(6)
        assert seen[-1][0] is mon._tls.stack
    finally:
        mon.stop()


class _RebindsWindows:
    """A key with another key's hash whose comparison gives the monitor a new
    window dict."""

    def __init__(self, mon, sig):
        self.mon, self.hash, self.fresh = mon, hash(sig), None

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        if self.fresh is not None:
            self.mon._recent_calls, self.fresh = self.fresh, None
        return False


def test_a_hot_call_takes_its_window_from_the_window_dict_it_finds_after_a_key_rebound_it(hot):
    mon, wrapped, sig = hot
    rebinds = _RebindsWindows(mon, sig)
    # Inserted first, so looking up the function's key compares it.
    old = {rebinds: [], sig: list(mon._recent_calls[sig])}
    mon._recent_calls = old
    rebinds.fresh = {}
    wrapped(1)
    new = mon._recent_calls
    assert new is not old and len(old[sig]) == 4
    wrapped(1)
    assert len(new[sig]) == 1 and len(old[sig]) == 4


def test_a_loop_hot_bound_that_the_modules_getattr_gives_is_asked_for_at_each_call(
    hot, monkeypatch
):
    mon, wrapped, sig = hot
    bound = [10]

    def module_getattr(name):
        if name == "_LOOP_HOT_MAX":
            return bound[0]
        raise AttributeError(name)

    monkeypatch.delattr(ov, "_LOOP_HOT_MAX")
    monkeypatch.setattr(ov, "__getattr__", module_getattr, raising=False)
    wrapped(1)
    assert len(mon._recent_calls[sig]) == 5
    bound[0] = 0
    wrapped(1)
    assert len(mon._recent_calls[sig]) == 1


class _Tick(float):
    """A clock reading whose release, once armed, calls a function."""

    armed = None

    def __del__(self):
        call, _Tick.armed = _Tick.armed, None
        if call is not None:
            call()


def test_a_function_called_while_another_takes_its_place_in_the_key_table_keeps_its_own_window(
    make_module,
):
    source = "import numpy\n" + "".join(
        f"\ndef compute_{i}(x):\n    return numpy.add(x, {i})\n" for i in range(9)
    )
    mod = make_module(source)
    funcs = [getattr(mod, f"compute_{i}") for i in range(9)]
    # Nine keys in a table of eight places: two of them share one.
    by_place = {}
    for f in funcs:
        by_place.setdefault(hash(ov._sig_key(f)) & 7, []).append(f)
    first, second = next(fs for fs in by_place.values() if len(fs) > 1)[:2]
    mon = make_monitor(
        policy="auto",
        client=RecordingClient(),
        clock=lambda: _Tick(time.monotonic()),
        sample_source=lambda: (1.0, 10.0),
    )
    mon.start(None)
    try:
        wrapped_first = ov._OverflowCallable(first, mon)
        wrapped_second = ov._OverflowCallable(second, mon)
        for _ in range(3):
            wrapped_first(1)
        sig_first, sig_second = ov._sig_key(first), ov._sig_key(second)
        # The first function's old window now lives only where its decision
        # kept it; releasing it calls that function again.
        mon._recent_calls[sig_first] = []
        _Tick.armed = lambda: wrapped_first(1)
        wrapped_second(1)
        assert _Tick.armed is None
        assert len(mon._recent_calls[sig_first]) == 1
        assert len(mon._recent_calls[sig_second]) == 1
    finally:
        _Tick.armed = None
        mon.stop()


# ---------------------------------------------------------------- the worker's state check

CHECK_SOURCE = """
    import itertools
    import os
    import sys

    import numpy

    TABLE = {"a": [1]}
    FIELD = numpy.zeros((64, 4096))        # 2 MiB: hashed, not copied
    COLUMN = FIELD[:, ::2]                  # a strided view of it
    BLOB = bytearray(1 << 17)
    IDS = itertools.count()
    PENDING = (x for x in range(3))         # a generator: its state cannot be read

    class Counter:
        made = 0

        def bump(self):
            type(self).made += 1
            return self.made

    def counting(total=[]):
        def add(x):
            total.append(x)
            add.calls = getattr(add, "calls", 0) + 1
            return len(total)
        return add

    add = counting()

    def read_only(x):
        return float(FIELD.sum() + COLUMN.sum()) + len(TABLE) + x

    def append_to(rows, x):
        rows.append(x)
        return len(TABLE)

    def call_back(fn):
        return fn(1)

    def set_cell(i):
        FIELD[i, 7] = 1.0

    def fill_blob():
        BLOB[-1] = 1

    def take_id():
        return next(IDS)

    def first_pending():
        return len(TABLE) if PENDING is not None else 0

    def set_env():
        os.environ["NUBERA_TEST_CHECK"] = "1"

    def grow_path():
        sys.path.append("/nonexistent/nubera")

    def move(to):
        os.chdir(to)
"""


@pytest.fixture
def checked(make_module, monkeypatch):
    mod = make_module(CHECK_SOURCE)
    monkeypatch.delenv("NUBERA_TEST_CHECK", raising=False)
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.chdir(".")

    def run(fn, *args, whole_args=False, inner=None):
        return ov._state_checked_run(
            inner, getattr(mod, fn) if isinstance(fn, str) else fn, args, {}, "mark", whole_args
        )

    run.mod = mod
    return run


def refusal(reply):
    return reply[1] if type(reply) is tuple and len(reply) == 2 and reply[0] == "mark" else None


@pytest.mark.parametrize(
    "fn, args, what",
    [
        pytest.param("set_cell", (3,), "changed global FIELD", id="element of a global array"),
        pytest.param("fill_blob", (), "changed global BLOB", id="large bytearray"),
        pytest.param("take_id", (), "changed global IDS", id="itertools.count"),
        pytest.param(
            "add", (1,), "changed closure variable add", id="closure cells and function attributes"
        ),
        pytest.param("set_env", (), "changed os.environ", id="environment"),
        pytest.param("grow_path", (), "changed sys.path", id="sys.path"),
        pytest.param(
            "first_pending", (), "cannot check global PENDING", id="a value it cannot read"
        ),
    ],
)
def test_the_check_names_what_a_call_changed(checked, fn, args, what):
    assert refusal(checked(fn, *args)).startswith(what)


def test_the_check_sees_a_working_directory_change(checked, tmp_path):
    assert refusal(checked("move", str(tmp_path))) == "changed working directory"


def test_the_check_passes_a_call_that_only_reads_or_changes_its_arguments(checked):
    assert checked("read_only", 1) == 2.0
    rows = []
    assert checked("append_to", rows, 5) == 1 and rows == [5]
    # a global that is the argument changes through the argument: written back
    assert checked("append_to", checked.mod.TABLE["a"], 2) == 1
    # the same call whose arguments do not come back (call shim) is refused
    assert refusal(checked("append_to", [], 5, whole_args=True)) == "changed argument 0"


def test_the_check_reaches_code_held_by_arguments_and_their_classes(checked):
    mod = checked.mod
    # a callback passed in changes its own closure
    assert refusal(checked("call_back", mod.add)).startswith("changed ")
    # a method changes its class through type(self)
    assert refusal(checked(mod.Counter.bump, mod.Counter())) == "changed class of argument 0"


def test_the_check_runs_the_call_once_through_the_inner_shim(checked):
    seen = []

    def inner(f, a, k):
        seen.append(a)
        return ("reply", f(*a, **k))

    assert checked("read_only", 0, inner=inner) == ("reply", 1.0) and seen == [(0,)]


def test_a_buffer_the_check_cannot_hash_counts_as_unread(checked, monkeypatch):
    class Failing:
        def sha256(self, data):
            raise MemoryError

    monkeypatch.setitem(ov._state_fingerprint.__globals__, "hashlib", Failing())
    # the global array and the strided view of it both wait for a digest
    assert refusal(checked("read_only", 0)) == "cannot check global FIELD, global COLUMN"
    assert checked("append_to", [], 5) == 1


def test_the_check_hashes_large_arrays_without_copying_them(checked, monkeypatch):
    copies = []
    real = np.ascontiguousarray

    def counted(a, *args, **kwargs):
        copies.append(a.nbytes)
        return real(a, *args, **kwargs)

    monkeypatch.setattr(np, "ascontiguousarray", counted)
    assert checked("read_only", 0) == 1.0
    # the contiguous array is hashed where it lies, the strided view in
    # bounded pieces
    assert copies == [checked.mod.COLUMN.nbytes] * len(copies) and len(copies) == 2


# The request's bytes, which the worker lends the check for the call: a large
# value found in them is compared with them before and after the call
# instead of being hashed twice.
LENT_SOURCE = """
    import numpy

    TWIN = numpy.random.default_rng(5).random(3 << 20)  # 24 MiB, the size of FIELD
    FIELD = numpy.random.default_rng(6).random(3 << 20)
    PATCH = numpy.arange(1 << 15, dtype=numpy.float64)  # 256 KiB: one piece
    VIEW = None  # an array over the request's own bytes, where a test sets one

    def read(x):
        return float(FIELD[0] + PATCH[0]) + x + 0.0 * TWIN[0]

    def read_beside(x, blob):
        return float(FIELD[0]) + x

    def poke(at):
        FIELD.view(numpy.uint8)[at] ^= 1

    def poke_patch(at):
        PATCH.view(numpy.uint8)[at] ^= 1

    def poke_view(at):
        VIEW[at] ^= 1

    def swap():
        both = FIELD.copy()
        FIELD[:] = TWIN
        TWIN[:] = both
        return float(TWIN[0])

    def poke_arg(held, at):
        if at is not None:
            held[0].view(numpy.uint8)[at] ^= 1
"""


@pytest.fixture
def lent(make_module):
    mod = make_module(LENT_SOURCE)

    def run(fn, *args, whole_args=False, request=None, inner=None):
        if request is None:  # as the worker gets it: the call, its module's code by value
            cloudpickle.register_pickle_by_value(mod)
            try:
                request = bytearray(cloudpickle.dumps((getattr(mod, fn), args, {})))
            finally:
                cloudpickle.unregister_pickle_by_value(mod)
        run.request = request
        return ov._state_checked_run(inner, getattr(mod, fn), args, {}, "mark", whole_args, request)

    run.mod = mod
    return run


def test_a_lent_request_spares_hashing_the_values_it_holds(lent, monkeypatch):
    class Failing:
        def sha256(self, data):
            raise MemoryError

    monkeypatch.setitem(ov._state_fingerprint.__globals__, "hashlib", Failing())
    # two payloads of one size: each array is compared with its own
    assert lent("read", 1.0) == 1.0 + float(lent.mod.FIELD[0])
    assert len(lent.request) == 0  # let go once read
    # what the request does not hold is still hashed
    what = refusal(lent("read", 1.0, request=bytearray(1 << 20)))
    assert what == "cannot check global FIELD, global PATCH, global TWIN"
    held = (np.random.default_rng(7).random(1 << 18),)
    assert lent("poke_arg", held, None, whole_args=True) is None


@pytest.mark.parametrize(
    "beside, kept",
    [(0, True), (32 << 20, False)],
    ids=["mostly what it spares", "mostly other values"],
)
def test_a_request_is_kept_for_the_call_only_where_it_spares_most_of_what_it_holds(
    lent, beside, kept
):
    held = []

    def inner(f, a, k):
        held.append(len(lent.request))
        return f(*a, **k)

    got = lent("read_beside", 1.0, bytes(beside), inner=inner)
    assert got == 1.0 + float(lent.mod.FIELD[0])
    assert (held[0] > 0) is kept and len(lent.request) == 0


@pytest.mark.parametrize("at", [0, "middle", -1], ids=["first byte", "middle byte", "last byte"])
@pytest.mark.parametrize(
    "fn, what",
    [
        pytest.param("poke", "changed global FIELD", id="global array"),
        pytest.param("poke_patch", "changed global PATCH", id="global array of one piece"),
        pytest.param("poke_arg", "changed argument 0", id="argument read whole"),
    ],
)
def test_a_one_byte_change_to_a_value_the_request_holds_is_seen(lent, fn, what, at):
    size = (lent.mod.PATCH if fn == "poke_patch" else lent.mod.FIELD).nbytes
    at = size // 2 if at == "middle" else at
    if fn == "poke_arg":
        reply = lent(fn, (np.random.default_rng(8).random(3 << 20),), at, whole_args=True)
    else:
        reply = lent(fn, at)
    assert refusal(reply) == what


def test_values_that_trade_their_bytes_in_the_request_are_seen_changed(lent):
    assert refusal(lent("swap")) == "changed global FIELD"


def test_an_array_over_the_request_itself_is_hashed(lent, monkeypatch):
    # Its bytes are the request's: a change to it changes them too, and a
    # comparison with them would see none.
    data = np.random.default_rng(9).integers(0, 256, 1 << 20, dtype=np.uint8)
    request = bytearray(cloudpickle.dumps(data))
    at = request.find(data[:64].tobytes())
    monkeypatch.setattr(lent.mod, "VIEW", np.frombuffer(request, np.uint8, data.size, at))
    assert refusal(lent("poke_view", 5, request=request)) == "changed global VIEW"


@pytest.mark.parametrize(
    "reply_changed", [pytest.param(False, id="capture"), pytest.param(True, id="refused")]
)
def test_a_refusal_from_the_worker_writes_nothing_back(make_module, reply_changed):
    mod = make_module(
        CHECK_SOURCE
        + """
    def grow(rows, x):
        rows.append(x)
        if SWITCH:
            TABLE["b"] = [x]
        return len(rows)

    SWITCH = False
    """
    )
    mod.SWITCH = reply_changed
    mon = make_monitor(client=RecordingClient(packages=[]))
    rows = [1]
    if reply_changed:
        with pytest.raises(ov._StateSyncError, match="^worker state changed global TABLE$"):
            mon._cloud_execute(mod.grow, (rows, 2), {})
        assert rows == [1] and "b" not in mod.TABLE
    else:
        assert mon._cloud_execute(mod.grow, (rows, 2), {}) == 2 and rows == [1, 2]


# What the check reads, value by value: what the transport can carry it can
# read, atoms with their type and bits, and only state that existed before
# the call (the functions take no part in the decision: they are run inside
# the check directly).
READS_SOURCE = """
    import argparse
    import dataclasses
    import decimal
    import enum
    import functools
    import logging
    import re
    import sys
    import warnings

    import numpy

    TOKEN_RE = re.compile(r"[a-z]+")

    @dataclasses.dataclass
    class Params:
        scale: float = 2.0
        tags: list = dataclasses.field(default_factory=list, metadata={"unit": "m"})

    class Mode(enum.Enum):
        FAST = 1

    class Word(str):
        pass

    class Item:
        def __init__(self, v):
            self.v = v

    PARAMS = Params()
    DTYPE = numpy.dtype("float32")
    ADD = numpy.add
    ITEMS = {i: Item(i) for i in range(100_000)}
    STATS = {"best": 1, "flag": 0, "zero": 0.0, "nan": float("nan")}
    WORD = Word("w")
    WORD.tag = None
    PENDING = (x for x in range(3))     # a generator: it cannot travel
    MODEL = argparse.Namespace(alpha=1.0)   # an object of a library's class

    class Config:
        data = 1

    CFG = Config()
    LIMIT, ZERO, LABEL = 1000, 0.0, "ab"
    data = PENDING                      # a global named like an attribute

    @functools.lru_cache(maxsize=None)
    def square(x):
        return x * x

    def reads(p):
        return (len(TOKEN_RE.findall("ab cd")), PARAMS.scale * p.scale, Mode.FAST.value,
                DTYPE.itemsize, int(ADD(1, 2)), ITEMS[7].v, STATS["nan"] != STATS["nan"],
                square(3))

    def attribute(x):
        return CFG.data + x

    def set_stat(key, value):
        STATS[key] = value

    def tag(value):
        WORD.tag = value

    def new_global():
        globals()["COUNT"] = 1

    def rebind(name, value):
        globals()[name] = value

    def through_module():
        vars(sys.modules[__name__])["TALLY"] = 1

    def drop_global():
        del globals()["CFG"]

    def import_helper():
        import nubera_check_helper
        return nubera_check_helper.VALUE

    def errors():
        numpy.seterr(divide="ignore")

    def printing():
        numpy.set_printoptions(precision=3)

    def places():
        decimal.getcontext().prec = 5

    def quiet():
        warnings.simplefilter("ignore")

    def verbose():
        logging.getLogger("nubera.test.app").setLevel(logging.DEBUG)

    def handled():
        logging.getLogger("nubera.test.app").addHandler(logging.NullHandler())

    def deeper():
        sys.setrecursionlimit(sys.getrecursionlimit() + 1)

    def fit():
        MODEL.coef_ = [0.5]

    def note_sorted():
        MODEL._sorted = True

    def new_logger():
        return logging.getLogger("nubera.test.new").name

    def import_and_quiet():
        import nubera_check_helper
        warnings.simplefilter("ignore")
        return nubera_check_helper.VALUE

    def import_and_exit():
        import atexit
        import nubera_check_helper
        atexit.register(int)
        return nubera_check_helper.VALUE

    def quiet_logger():
        logging.getLogger("nubera.test.quiet").addHandler(logging.NullHandler())
"""


@pytest.fixture
def reads(make_module, monkeypatch):
    mod = make_module(READS_SOURCE)
    limit = sys.getrecursionlimit()
    logger = logging.getLogger("nubera.test.app")
    handlers, level = list(logger.handlers), logger.level

    def run(fn, *args, whole_args=False):
        return ov._state_checked_run(None, getattr(mod, fn), args, {}, "mark", whole_args)

    run.mod = mod
    # What the calls change in this process is put back.
    with np.errstate(), np.printoptions(), __import__("decimal").localcontext():
        yield run
    sys.setrecursionlimit(limit)
    logger.handlers[:], logger.level = handlers, level


@pytest.mark.parametrize("whole_args", [False, True], ids=["arguments written back", "sent whole"])
def test_the_check_reads_what_the_transport_carries(reads, whole_args):
    mod = reads.mod
    assert reads("reads", mod.Params(3.0), whole_args=whole_args) == (2, 6.0, 1, 4, 3, 7, True, 9)


@pytest.mark.parametrize(
    "library, source, value",
    [
        pytest.param(
            "pandas",
            """
        import numpy, pandas
        FRAME = pandas.DataFrame({"a": numpy.arange(4.0), "b": list("wxyz")})

        def reads():
            return float(FRAME["a"].sum()) + len(FRAME["b"].str.upper())

        def writes():
            FRAME.loc[0, "a"] = 9.0
    """,
            10.0,
            id="DataFrame",
        ),
        pytest.param(
            "scipy",
            """
        import numpy, scipy.sparse
        FRAME = scipy.sparse.csr_matrix(numpy.eye(3))

        def reads():
            return float(FRAME.sum()) + float((FRAME @ numpy.ones(3)).sum())

        def writes():
            FRAME.data[0] = 9.0
    """,
            6.0,
            id="sparse matrix",
        ),
    ],
)
def test_library_values_are_read_and_their_changes_seen(make_module, library, source, value):
    pytest.importorskip(library)
    mod = make_module(source)

    def run(fn):
        return ov._state_checked_run(None, getattr(mod, fn), (), {}, "mark", False)

    first = run("reads")
    if library == "scipy" and _sum_notes_flags():
        # a sparse matrix notes its format on itself on its first sum: the
        # caller's matrix would lack what the worker's copy gained
        assert refusal(first) == "changed global FRAME"
    else:
        assert first == value
    assert run("reads") == value
    assert refusal(run("writes")) == "changed global FRAME"


def _sum_notes_flags():
    # Whether this scipy's sparse matrix sets attributes on itself as it is
    # first summed (older releases note nothing).
    import numpy
    import scipy.sparse

    m = scipy.sparse.csr_matrix(numpy.eye(3))
    before = set(vars(m))
    m.sum()
    return set(vars(m)) != before


@pytest.mark.parametrize(
    "key, value",
    [
        pytest.param("best", 1.0, id="int to float"),
        pytest.param("flag", False, id="int to bool"),
        pytest.param("zero", -0.0, id="0.0 to -0.0"),
    ],
)
def test_an_atom_that_changes_only_its_type_or_sign_is_a_change(reads, key, value):
    assert refusal(reads("set_stat", key, value)) == "changed global STATS"


def test_an_atom_set_to_what_it_was_is_no_change(reads):
    assert reads("set_stat", "nan", reads.mod.STATS["nan"]) is None
    assert reads("set_stat", "zero", 0.0) is None


@pytest.mark.parametrize(
    "name, value, what",
    [
        pytest.param("LIMIT", int("1000"), None, id="int rebound to an equal int"),
        pytest.param("LABEL", "".join("ab"), None, id="str rebound to an equal str"),
        pytest.param("LIMIT", 1000.0, "changed global LIMIT", id="int to float"),
        pytest.param("ZERO", -0.0, "changed global ZERO", id="0.0 to -0.0"),
        pytest.param("LIMIT", [1000], "changed global LIMIT", id="atom to a list"),
    ],
)
def test_a_global_rebound_is_read_by_type_and_exact_value(reads, name, value, what):
    assert refusal(reads("rebind", name, value)) == what


@pytest.mark.parametrize(
    "fn, what",
    [
        pytest.param("tag", "changed global WORD", id="attribute of a str subclass"),
        pytest.param("new_global", "changed global COUNT", id="globals()[name] ="),
        pytest.param("through_module", "changed global TALLY", id="vars(sys.modules[__name__])"),
        pytest.param("drop_global", "changed global CFG", id="a global deleted"),
        pytest.param("errors", "changed numpy error settings", id="numpy.seterr"),
        pytest.param("printing", "changed numpy print options", id="numpy.set_printoptions"),
        pytest.param("places", "changed decimal context", id="decimal precision"),
        pytest.param("quiet", "changed warnings filters", id="warnings filter"),
        pytest.param("verbose", "changed logging configuration", id="logger level"),
        pytest.param("handled", "changed logging configuration", id="logger handler"),
        pytest.param("deeper", "changed recursion limit", id="recursion limit"),
        pytest.param("fit", "changed global MODEL", id="attribute a library's object gains"),
        pytest.param("note_sorted", "changed global MODEL", id="private attribute it gains"),
    ],
)
def test_changes_no_pickle_of_the_call_carries_are_seen(reads, fn, what):
    assert refusal(reads(fn, *(("x",) if fn == "tag" else ()))) == what


@pytest.fixture
def settings_put_back(monkeypatch):
    # What the calls below change in this process is put back.
    import decimal
    import mimetypes

    mimetypes.init()
    held = decimal.getcontext().copy()
    for table in (logging._levelToName, logging._nameToLevel, mimetypes.types_map, os.environ):
        for key, value in list(table.items()):
            monkeypatch.setitem(table, key, value)
    monkeypatch.delitem(mimetypes.types_map, ".nbq", raising=False)
    monkeypatch.delenv("NUBERA_TEST_SET_IN_CALL", raising=False)
    yield
    decimal.setcontext(held)


def _decimal_change(change):
    import decimal

    change(decimal)


def _mimetypes_entry(extension, kind):
    import mimetypes

    mimetypes.types_map[extension] = kind  # in place, not through `add_type`


@pytest.mark.parametrize(
    "change, what",
    [
        pytest.param(
            lambda: _decimal_change(lambda d: setattr(d.getcontext(), "prec", 9)),
            "changed decimal context",
            id="decimal precision",
        ),
        pytest.param(
            lambda: _decimal_change(lambda d: d.getcontext().traps.__setitem__(d.Inexact, True)),
            "changed decimal context",
            id="decimal trap set in place",
        ),
        pytest.param(
            lambda: _decimal_change(lambda d: d.setcontext(d.getcontext().copy())),
            None,
            id="an equal decimal context set",
        ),
        pytest.param(
            lambda: logging._levelToName.__setitem__(logging.WARNING, "WARN"),
            "changed logging level names",
            id="level name replaced in place",
        ),
        pytest.param(
            lambda: logging._nameToLevel.__setitem__("WARNING", 31),
            "changed logging level names",
            id="level number replaced in place",
        ),
        pytest.param(
            lambda: _mimetypes_entry(".nbq", "application/x-nbq"),
            "changed mimetypes tables",
            id="mimetypes entry not made by add_type",
        ),
        pytest.param(
            lambda: os.environ.__setitem__("NUBERA_TEST_SET_IN_CALL", "1"),
            "changed os.environ",
            id="environment variable",
        ),
        pytest.param(
            lambda: os.environ.__setitem__("PATH", os.environ.get("PATH", "") + ":/nowhere"),
            "changed os.environ",
            id="environment variable replaced",
        ),
    ],
)
def test_a_setting_read_unchanged_before_is_read_again_when_a_call_changes_it(
    settings_put_back, change, what
):
    # The worker holds its reading of a setting while what it reads stands:
    # calls that leave the setting as it was come first, and the change,
    # made in place where it can be, is seen all the same.
    def leaves(x):
        return x + 1

    def changes(x):
        change()
        return x + 1

    def run(fn):
        return ov._state_checked_run(None, fn, (1,), {}, "mark", False)

    assert run(leaves) == 2 and run(leaves) == 2
    assert refusal(run(changes)) == what
    assert run(leaves) == 2


@pytest.fixture
def helper_module(tmp_path, monkeypatch):
    # a module that, as libraries do, adds a warnings filter, a handler for
    # its logger and an exit function as it loads
    (tmp_path / "nubera_check_helper.py").write_text(
        textwrap.dedent("""
        import atexit, logging, warnings
        warnings.filterwarnings("ignore", message="nubera check helper")
        logging.getLogger("nubera_check_helper").addHandler(logging.NullHandler())
        atexit.register(int)
        VALUE = 5
    """),
        encoding="utf-8",
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "nubera_check_helper", raising=False)
    filters = list(warnings.filters)
    yield
    warnings.filters[:] = filters
    atexit.unregister(int)


def test_state_that_appears_during_the_call_is_not_a_change(reads, helper_module):
    # a module imported for the first time; a logger made
    assert reads("import_helper") == 5
    assert reads("new_logger") == "nubera.test.new"


@pytest.mark.parametrize(
    "fn, what",
    [
        pytest.param("import_and_quiet", "changed warnings filters", id="filter"),
        pytest.param("import_and_exit", "changed exit functions", id="exit function"),
    ],
)
def test_what_a_call_sets_itself_counts_beside_what_an_import_sets(reads, helper_module, fn, what):
    assert refusal(reads(fn)) == what


def test_a_handler_the_call_gives_a_new_logger_is_a_change(reads):
    try:
        assert refusal(reads("quiet_logger")) == "changed logging configuration"
    finally:
        logging.getLogger("nubera.test.quiet").handlers[:] = []


def test_a_pandas_option_set_is_a_change(make_module):
    pd = pytest.importorskip("pandas")
    mod = make_module("""
        import pandas

        def wide():
            pandas.set_option("display.max_columns", 3)

        def narrow():
            pandas.set_option("display.max_columns", pandas.get_option("display.max_columns"))
    """)
    run = ov._state_checked_run
    try:
        assert refusal(run(None, mod.wide, (), {}, "mark", False)) == "changed pandas options"
        assert run(None, mod.narrow, (), {}, "mark", False) is None
    finally:
        pd.reset_option("display.max_columns")


def test_names_read_as_attributes_are_not_globals(reads):
    # `CFG.data`: the global `data` (which cannot travel) is not read
    assert reads("attribute", 1) == 2


# What a function uses of a program module, a dict or an object it reaches:
# the check reads those names, keys and attributes, and the identities of
# the rest. Beside what each function uses lies a value the check cannot
# read (a generator): reading it at all would refuse the call.
REACH_BIG = """
    import sys

    SMALL = [2.0]
    TABLE = {"a": [1], "b": [2]}
    PENDING = (x for x in range(3))
    COUNT = 0

    class Config:
        def __init__(self):
            self.scale = 3.0
            self.table = {1: [1], 2: [2]}
            self.pending = (x for x in range(3))

    class Watched(Config):
        def __setattr__(self, name, value):
            object.__setattr__(self, name, value)
            if name == "scale" and "table" in vars(self):
                self.table[1].append(value)

    class Logged(Config):
        @property
        def level(self):
            return self.scale

        @level.setter
        def level(self, value):
            self.table[1].append(value)

    CFG = Config()
    WATCHED = Watched()
    LOGGED = Logged()

    def reset():
        TABLE["a"].clear()

    def put(name, value):
        globals()[name] = value

    def bump():
        global COUNT
        COUNT += 1
"""

REACH_MAIN = """
    import logging
    import operator
    import sys

    TABLE = {"a": [1], "b": [2], "pending": (x for x in range(3))}
    ROWS = [[1.0], (x for x in range(3))]
    CFG = None      # the other module's Config, set by the test
    big = None      # the other module, set by the test
    put = None      # a function of the other module, set by the test

    def scaled(x):
        return big.SMALL[0] * x

    def fields(p):
        return sorted(vars(p))

    def first_row(x):
        return ROWS[0][0] * x + ROWS[-2][0]

    def row_grows(x):
        ROWS[0].append(x)

    def row_rebound(x):
        ROWS[1] = x

    def through_argument(rows, k):
        rows[k].append(1)
        return TABLE[k][0]

    def keyed(k):
        return TABLE[k][0] + 1

    def chained(x):
        return CFG.scale * x

    def deep_chain(x):
        return big.CFG.scale * x

    def own_module(x):
        return sys.modules[__name__].TABLE["a"][0] + globals()["TABLE"]["b"][0] + x

    def chain_mutates(x):
        big.CFG.table[1].append(x)

    def reached_function(x):
        big.reset()

    def through_globals(x):
        globals()["TABLE"]["a"].append(x)

    def through_sys_modules(x):
        sys.modules[__name__].TABLE["a"].append(x)

    def through_exec(x):
        exec("TABLE['a'].append(1)")

    def through_setattr(x):
        setattr(big, "SMALL", [x])

    def computed_attribute(x):
        getattr(big, "SMA" + "LL")[0] = x

    def through_vars(x):
        vars(big)["TABLE"]["a"].append(x)

    def entry_by_parameter(k):
        TABLE[k].append(1)

    def computed_key(x):
        for k in ("a",):
            TABLE[k].append(x)

    def library_writes(x):
        operator.setitem(big.TABLE, "c", [x])

    def attribute_rebound(x):
        big.CFG.scale = x

    def attribute_deleted(x):
        del big.CFG.scale

    def setattr_hook(x):
        big.WATCHED.scale = x

    def property_setter(x):
        big.LOGGED.level = x

    def other_module_binds(x):
        put("OTHER", x)

    def global_rebound(x):
        big.bump()

    def module_attribute_rebound(x):
        big.COUNT = x

    def exec_beside(x):
        exec("big.TABLE['a'].append(x)")
        return big.SMALL[0]

    def module_looked_up(x):
        sys.modules[big.__name__].TABLE["a"].append(x)
        return big.SMALL[0]

    class Recorder(logging.Handler):
        def emit(self, record):
            TABLE["logged"] = record.getMessage()

    logging.getLogger("nubera.test.reach").addHandler(Recorder())

    def logged(k):
        logging.getLogger("nubera.test.reach").warning("seen")
        return TABLE[k][0]
"""


@pytest.fixture
def reach(make_module):
    big = make_module(REACH_BIG)
    mod = make_module(REACH_MAIN)
    mod.big, mod.CFG, mod.put = big, big.CFG, big.put

    def run(fn, *args):
        return ov._state_checked_run(None, getattr(mod, fn), args, {}, "mark", False)

    run.mod, run.big = mod, big
    yield run
    logging.getLogger("nubera.test.reach").handlers.clear()


@pytest.mark.parametrize(
    "fn, arg, value",
    [
        pytest.param("scaled", 2.0, 4.0, id="module attribute"),
        pytest.param("keyed", "a", 2, id="dict entry by a parameter"),
        pytest.param("chained", 2.0, 6.0, id="attribute of an object"),
        pytest.param("deep_chain", 2.0, 6.0, id="module.object.attribute"),
        pytest.param("own_module", 1, 4, id="own module through sys.modules and globals()"),
        pytest.param("fields", types.SimpleNamespace(a=1), ["a"], id="vars() of an argument"),
        pytest.param("first_row", 2.0, 3.0, id="list element by index"),
    ],
)
def test_the_check_reads_what_a_function_uses_of_what_it_reaches(reach, fn, arg, value):
    assert reach(fn, arg) == value


def test_a_dict_read_by_key_that_is_an_argument_changes_through_the_argument(reach):
    # what the call does to an argument comes back through the write-back
    table = reach.mod.TABLE
    del table["pending"]  # an argument is read for the code it holds
    assert reach("through_argument", table, "a") == 1 and table["a"] == [1, 1]


@pytest.mark.parametrize(
    "fn, arg",
    [
        pytest.param("chain_mutates", 5, id="module.object.dict[key] mutated"),
        pytest.param("reached_function", 5, id="a function of the module mutates its global"),
        pytest.param("through_globals", 5, id="globals()[name] mutated"),
        pytest.param("through_sys_modules", 5, id="sys.modules[__name__] mutated"),
        pytest.param("through_exec", 5, id="exec"),
        pytest.param("through_setattr", 5, id="setattr on the module"),
        pytest.param("computed_attribute", 5, id="getattr with a computed name"),
        pytest.param("through_vars", 5, id="vars(module)"),
        pytest.param("entry_by_parameter", "b", id="dict entry by a parameter"),
        pytest.param("computed_key", 5, id="dict entry by a computed key"),
        pytest.param("library_writes", 5, id="dict passed to library code"),
        pytest.param("attribute_rebound", 5.0, id="object attribute rebound"),
        pytest.param("attribute_deleted", 5, id="object attribute deleted"),
        pytest.param("setattr_hook", 5, id="__setattr__ of the object's class"),
        pytest.param("property_setter", 5, id="property setter"),
        pytest.param("other_module_binds", 5, id="globals()[name] = in another module"),
        pytest.param("global_rebound", 5, id="global rebound by a reached function"),
        pytest.param("module_attribute_rebound", 5, id="module attribute rebound"),
        pytest.param("exec_beside", 5, id="exec beside a module read by one name"),
        pytest.param(
            "module_looked_up", 5, id="sys.modules[name] beside a module read by one name"
        ),
        pytest.param("logged", "a", id="library code calls back into code changing another entry"),
        pytest.param("row_grows", 5, id="list element by index mutated"),
        pytest.param("row_rebound", 5, id="list element rebound by index"),
    ],
)
@pytest.mark.parametrize(
    "by_version", [True, False], ids=["dict held by version", "dict held by identities"]
)
def test_a_change_to_what_a_function_reaches_is_seen_by_every_route(
    reach, monkeypatch, fn, arg, by_version
):
    check = sys.modules[ov._state_check_module]
    if not by_version:
        monkeypatch.setattr(check, "VERSION_AT", None)
    # every value readable now: a refusal names a change, not a doubt
    for obj in (reach.big, reach.big.CFG, reach.big.WATCHED, reach.big.LOGGED):
        vars(obj).update({k: None for k in ("PENDING", "pending") if k in vars(obj)})
    reach.mod.TABLE["pending"] = reach.mod.ROWS[1] = None
    reply = reach(fn, arg)
    assert (refusal(reply) or "").startswith("changed "), reply


# What the check read of a namespace, of the rest of a dict or a module, and
# of the settings kept in a dict or a context variable, stands while that
# object (or its version tag) does: a change made between two calls, by
# anything, is read afresh, so the next call is neither refused for it nor
# let through when it undoes it.
BETWEEN_CALLS = """
    import logging
    import os
    import random
    import sys

    import numpy

    TABLE = {"a": [1], "b": [2]}
    SMALL = [2.0]
    RATE = 0.5
    COUNT = 1

    def reads(k):
        return TABLE[k][0] + SMALL[0] + sys.modules[__name__].SMALL[0]

    def drops():
        global EXTRA
        del EXTRA

    def unbinds(name):
        del globals()[name]

    def unsets(name):
        del os.environ[name]

    def relaxes(over):
        numpy.seterr(over=over)

    def widens(precision):
        numpy.set_printoptions(precision=precision)

    def tweaks(precision):
        numpy._core.arrayprint.format_options.get()["precision"] = precision

    def forgets(level):
        del logging._nameToLevel[logging._levelToName.pop(level)]

    def renames(level):
        logging._levelToName = {**logging._levelToName, level: "NUBERA_RENAMED"}

    def restores(state):
        random.setstate(state)

    def same_rate():
        global RATE
        RATE = float("0.5")

    def count_flag():
        global COUNT
        COUNT = True

    def negative_zero():
        global RATE
        RATE = -0.0
"""


@pytest.fixture
def between(make_module, monkeypatch):
    mod = make_module(BETWEEN_CALLS)
    monkeypatch.delenv("NUBERA_TEST_BETWEEN", raising=False)
    errors, printing = np.geterr(), np.get_printoptions()
    state = random.getstate()

    def run(fn, *args):
        return ov._state_checked_run(None, getattr(mod, fn), args, {}, "mark", False)

    run.mod = mod
    assert run("reads", "a") == 5.0  # the check has read it all once
    yield run
    np.seterr(**errors)
    np.set_printoptions(**printing)
    random.setstate(state)
    for level in (37,):
        name = logging._levelToName.pop(level, None)
        logging._nameToLevel.pop(name, None)


def _between_changes(mod, monkeypatch):
    return {
        "namespace": lambda: setattr(mod, "EXTRA", 1),
        "dict": lambda: mod.TABLE.__setitem__("b", [5]),
        "module": lambda: setattr(mod, "OTHER", 1),
        "environment": lambda: monkeypatch.setenv("NUBERA_TEST_BETWEEN", "1"),
        "numpy errors": lambda: np.seterr(over="raise"),
        "print options": lambda: np.set_printoptions(precision=3),
        "level names": lambda: logging.addLevelName(37, "NUBERA_BETWEEN"),
        "random state": random.random,
    }


@pytest.mark.parametrize(
    "change",
    [
        "namespace",
        "dict",
        "module",
        "environment",
        "numpy errors",
        "print options",
        "level names",
        "random state",
    ],
)
def test_a_change_between_two_calls_does_not_refuse_the_next(between, monkeypatch, change):
    _between_changes(between.mod, monkeypatch)[change]()
    assert between("reads", "a") == 5.0
    assert between("reads", "a") == 5.0


@pytest.mark.parametrize(
    "change, fn, arg, what",
    [
        pytest.param("namespace", "drops", None, "changed global EXTRA", id="global named"),
        pytest.param("namespace", "unbinds", "EXTRA", "changed global EXTRA", id="global unnamed"),
        pytest.param(
            "environment", "unsets", "NUBERA_TEST_BETWEEN", "changed os.environ", id="environ"
        ),
        pytest.param(
            "numpy errors", "relaxes", "warn", "changed numpy error settings", id="numpy errors"
        ),
        pytest.param(
            "print options", "widens", 8, "changed numpy print options", id="print options"
        ),
        pytest.param("level names", "forgets", 37, "changed logging level names", id="levels"),
    ],
)
def test_a_call_undoing_a_change_made_between_calls_is_refused(
    between, monkeypatch, change, fn, arg, what
):
    _between_changes(between.mod, monkeypatch)[change]()
    assert refusal(between(fn, *(() if arg is None else (arg,)))) == what


def test_level_names_rebound_in_a_call_are_a_change(between, monkeypatch):
    # The table read at one tag is another dict after the call.
    monkeypatch.setattr(logging, "_levelToName", logging._levelToName)
    assert between("reads", "a") == 5.0
    assert refusal(between("renames", 37)) == "changed logging level names"


def test_a_call_undoing_draws_made_between_calls_is_refused(between):
    state = random.getstate()
    random.random()
    assert refusal(between("restores", state)) == "changed random module state"


def test_print_options_changed_in_place_are_a_change(between):
    if (
        getattr(getattr(getattr(np, "_core", None), "arrayprint", None), "format_options", None)
        is None
    ):
        pytest.skip("numpy keeps its print options elsewhere")
    assert between("reads", "a") == 5.0
    assert refusal(between("tweaks", 2)) == "changed numpy print options"


@pytest.mark.parametrize(
    "fn, what",
    [
        pytest.param("same_rate", None, id="float rebound to its equal"),
        pytest.param("count_flag", "changed global COUNT", id="1 became True"),
        pytest.param("negative_zero", "changed global RATE", id="0.5 became -0.0"),
    ],
)
def test_a_number_at_a_global_is_read_by_type_and_bits(between, fn, what):
    assert refusal(between(fn)) == what


# What a function reads of a program module by use, when all it reads are
# atoms, is kept from one reading to the next while what it was read from
# stands: the module's namespace (by its version tag), the list (by the
# identities of its elements), the module being the one found under its
# name. The tests read it once first, so that the reading under test is the
# kept one; each route is also run with no dict held by version (nothing
# kept), and the function run plainly gives what the check lets through.
KEPT_BIG = """
    SMALL = [2.0]
    TABLE = {"a": 1}
"""

KEPT_MAIN = """
    import logging

    big = None  # the other module, set by the test
    ACTION = [None]  # what the handler does when the function logs, set by the test

    class Doer(logging.Handler):
        def emit(self, record):
            ACTION[0]()

    logging.getLogger("nubera.test.kept").addHandler(Doer())

    def scaled(x):
        return big.SMALL[0] * x

    def logged(x):
        # library code calls back into code the check does not reach
        logging.getLogger("nubera.test.kept").warning("seen")
        return big.SMALL[0] * x

    def appends(rows):
        rows.append(1.0)
        return big.SMALL[0]
"""


@pytest.fixture(params=[True, False], ids=["kept", "nothing kept"])
def kept(make_module, monkeypatch, request):
    if not request.param:
        monkeypatch.setattr(sys.modules[ov._state_check_module], "VERSION_AT", None)
    big = make_module(KEPT_BIG)
    mod = make_module(KEPT_MAIN)
    mod.big = big
    mod.ACTION[0] = lambda: None

    def run(fn, *args):
        return ov._state_checked_run(None, getattr(mod, fn), args, {}, "mark", False)

    run.mod, run.big = mod, big
    assert run("logged", 2.0) == 4.0 and run("scaled", 2.0) == 4.0  # read once
    yield run
    logging.getLogger("nubera.test.kept").handlers.clear()


def _kept_changes(big):
    def put(i, v):
        big.SMALL[i] = v

    return {
        "element replaced": lambda: put(0, 3.0),
        "element rebound to its equal": lambda: put(0, float("2.0")),
        "element became an int": lambda: put(0, 2),
        "list grows": lambda: big.SMALL.append(1.0),
        "list rebound": lambda: setattr(big, "SMALL", [5.0]),
        "list rebound to an equal one": lambda: setattr(big, "SMALL", [2.0]),
        "another name bound": lambda: setattr(big, "OTHER", 1),
        "the dict rebound": lambda: setattr(big, "TABLE", {"a": 1}),
        "the dict dropped": lambda: delattr(big, "TABLE"),
    }


KEPT_CHANGES = list(_kept_changes(types.SimpleNamespace()))
KEPT_SAME = ("element rebound to its equal", "list rebound to an equal one")


@pytest.mark.parametrize("change", KEPT_CHANGES)
def test_a_change_behind_a_kept_reading_made_by_the_call_is_seen(kept, change):
    kept.mod.ACTION[0] = _kept_changes(kept.big)[change]
    reply = kept("logged", 2.0)
    if change in KEPT_SAME:
        assert reply == kept.mod.scaled(2.0) == 4.0
    else:
        assert refusal(reply) == "changed global big"


@pytest.mark.parametrize("change", KEPT_CHANGES)
def test_a_change_behind_a_kept_reading_made_between_calls_is_read(kept, change):
    _kept_changes(kept.big)[change]()
    plain = kept.mod.scaled(2.0)
    assert kept("scaled", 2.0) == plain and kept("logged", 2.0) == plain


def test_a_kept_reading_of_what_is_an_argument_now_is_read_again(kept):
    # The list read by use is the argument this time: its change comes back
    # through the write-back, as when it was never read before.
    assert kept("appends", []) == 2.0
    assert kept("appends", kept.big.SMALL) == 2.0 and kept.big.SMALL == [2.0, 1.0]


def test_a_module_the_call_puts_under_its_name_is_read_as_it_now_is(kept):
    # Not found under its name, a module came by value: the program's, read
    # by use. Found there, with its file among installed packages, it is
    # library code, read by name and identity: another reading.
    name = f"nubera_kept_probe_{id(kept)}"
    kept.big.__name__, kept.big.__file__ = name, f"/opt/site-packages/{name}.py"
    assert kept("logged", 2.0) == 4.0
    kept.mod.ACTION[0] = lambda: sys.modules.__setitem__(name, kept.big)
    try:
        assert refusal(kept("logged", 2.0)) == "changed global big"
    finally:
        sys.modules.pop(name, None)


def test_a_kept_reading_holds_nothing_of_a_call(make_module):
    # a function that came by value has globals of its own, gone with it
    mod = make_module("""
        def first(x):
            return ROWS[0] * x
    """)
    rows = [float(len("made here"))]
    space = {"__name__": "nubera_by_value_rows", "ROWS": rows, "__builtins__": __builtins__}
    f = types.FunctionType(mod.first.__code__, space)
    for _ in range(2):
        assert ov._state_checked_run(None, f, (2.0,), {}, "mark", False) == 18.0
    del f, space
    assert sys.getrefcount(rows) == 2  # here, and as the argument


def test_a_buffer_that_cannot_be_hashed_names_its_own_root_alone(make_module, monkeypatch):
    # what is read of the dict by use is no digest left unmade
    mod = make_module("""
        import numpy

        BIG = numpy.zeros(1 << 16)
        TABLE = {"a": 1.5}

        def reads(x):
            return float(BIG[:4].sum()) + TABLE["a"] + x
    """)

    def failing(piece):
        raise ValueError("cannot")

    monkeypatch.setattr(sys.modules[ov._state_check_module], "_digest", failing)
    reply = ov._state_checked_run(None, mod.reads, (1.0,), {}, "mark", False)
    assert refusal(reply) == "cannot check global BIG"


def test_the_settings_read_in_one_pass_are_those_of_the_table():
    check = sys.modules[ov._state_check_module]
    check._prepare()
    one, table = {}, {}
    check._settings_now(one, None)
    for label, module, read in check._SETTINGS:
        if module is None:
            table[label] = read(None)
        elif module in sys.modules:
            table[label] = read(sys.modules[module], None)
    assert list(one) == list(table) and one == table


SETTINGS_SOURCE = """
    import os
    import socket

    def two(limit):
        socket.setdefaulttimeout(limit)
        os.environ["NUBERA_TEST_SETTINGS"] = "1"

    def counts():
        return 1
"""


def test_each_setting_a_call_changes_is_named_in_the_order_of_the_table(make_module, monkeypatch):
    # The settings are read and compared as one: a difference is still
    # told setting by setting.
    mod = make_module(SETTINGS_SOURCE)
    monkeypatch.delenv("NUBERA_TEST_SETTINGS", raising=False)
    was = socket.getdefaulttimeout()
    try:
        reply = ov._state_checked_run(None, mod.two, (7.0,), {}, "mark", False)
    finally:
        socket.setdefaulttimeout(was)
        os.environ.pop("NUBERA_TEST_SETTINGS", None)
    assert refusal(reply) == "changed os.environ, default socket timeout"


def test_a_setting_that_cannot_be_read_is_named(make_module, monkeypatch):
    import decimal

    mod = make_module(SETTINGS_SOURCE)

    def failing():
        raise RuntimeError("unreadable")

    monkeypatch.setattr(decimal, "getcontext", failing)
    reply = ov._state_checked_run(None, mod.counts, (), {}, "mark", False)
    assert refusal(reply) == "cannot check decimal context"


def test_a_noting_wrapper_taken_out_between_calls_is_put_back(between, monkeypatch):
    check = sys.modules[ov._state_check_module]

    def stand_in(func, *args, **kwargs):
        return func

    # all put back as they were after the test
    monkeypatch.setitem(check._NOTERS, (atexit, "register"), atexit.register)
    monkeypatch.setattr(check, "_PLACED", list(check._PLACED))
    monkeypatch.setattr(atexit, "register", stand_in)
    assert between("reads", "a") == 5.0
    placed = atexit.register
    assert placed is not stand_in and placed is check._NOTERS[(atexit, "register")]


def test_the_check_keeps_nothing_of_a_namespace_that_came_with_the_call(make_module):
    # a function that came by value has globals of its own, gone with it
    mod = make_module("""
        def length():
            return len(BLOB)
    """)
    blob = "".join(["y"] * 4096)  # made here: no constant of the code holds it
    space = {"__name__": "nubera_by_value_probe", "BLOB": blob, "__builtins__": __builtins__}
    f = types.FunctionType(mod.length.__code__, space)
    assert ov._state_checked_run(None, f, (), {}, "mark", True) == 4096
    del f, space
    assert sys.getrefcount(blob) == 2  # here, and as the argument


@pytest.mark.parametrize("whole_args", [False, True], ids=["captured", "whole"])
def test_the_kept_picklers_hold_nothing_of_a_call(make_module, whole_args):
    mod = make_module("""
        class Box:
            def __init__(self):
                self.items = [1, 2]

        def count(box):
            return len(box.items)
    """)
    box = mod.Box()
    seen = weakref.ref(box)
    assert ov._state_checked_run(None, mod.count, (box,), {}, "mark", whole_args) == 2
    del box
    assert seen() is None


def test_code_an_array_argument_holds_is_read_and_plain_values_are_not(make_module):
    mod = make_module("""
        import numpy
        COUNTS = []

        def bump():
            COUNTS.append(1)

        def call_first(arr):
            arr[0]()

        def fill(arr):
            arr[:] = 3.0
    """)
    held = np.empty(1, dtype=object)
    held[0] = mod.bump
    refused = ov._state_checked_run(None, mod.call_first, (held,), {}, "mark", False)
    assert refused == ("mark", "changed argument 0")  # the function it holds
    plain = np.zeros(4)
    assert ov._state_checked_run(None, mod.fill, (plain,), {}, "mark", False) is None
    assert plain.tolist() == [3.0] * 4


def test_hashing_uses_the_cpus_the_process_may_run_on(make_module, monkeypatch):
    mod = make_module("""
        import numpy
        FIELD = numpy.ones(6 << 20)     # 48 MiB, in six pieces

        def total():
            return float(FIELD[0])
    """)
    started = []
    start = threading.Thread.start
    monkeypatch.setattr(threading.Thread, "start", lambda self: started.append(self) or start(self))
    monkeypatch.setattr(
        sys.modules[ov._state_check_module].os,
        "sched_getaffinity",
        lambda pid: {0, 1},
        raising=False,
    )
    assert ov._state_checked_run(None, mod.total, (), {}, "mark", False) == 1.0
    # one helper thread beside the caller's, in each of the two fingerprints
    assert len(started) == 2
