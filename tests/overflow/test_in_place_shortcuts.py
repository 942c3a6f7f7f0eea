"""An in-place call's short ways never stand in for what changed. An
argument array of numpy's own class is read once, the short way, before
the call is sent and when its changes come back: written back into the
caller's own array when it can be, refused when it cannot (read-only, of
objects), and every other array, or one met while the module's readers of
an argument's state were replaced, goes the general way. Calls run through
the stand-in client's real worker, compared with the plain run."""

from __future__ import annotations

import os

import numpy as np
import pytest
from overflow.test_call_shortcuts import engine_over
from overflow.test_end_to_end import user_module as user_module  # a fixture

from nubera import overflow as ov

SOURCE = """
    import os

    import numpy as np

    SMALL = [3]

    def compute_add(a, k):
        np.add(a, k + SMALL[0], out=a)
        return os.getpid()

    def compute_first(a, k):
        a[0] = k
        return os.getpid()

    def compute_read(a, k):
        return os.getpid()

    def compute_returning(a, k, kind):
        a += k
        made = {"itself": a, "view": a[1:], "new": a * 2, "list": [a[0], k]}
        return os.getpid(), made[kind]
"""


@pytest.fixture
def engine(user_module):
    with engine_over(user_module, SOURCE, "in_place_user") as pair:
        yield pair


def offloaded(mon, func, *args):
    # A refusal raises (the dispatcher would run the call here), so a
    # returned pid is the worker's.
    pid = mon._cloud_execute(func, args, {})
    assert pid != os.getpid()


def strided():
    return np.arange(12.0)[::3]


def read_only():
    a = np.arange(4.0)
    a.flags.writeable = False
    return a


def of_objects():
    return np.array([1, "x", 2.5], dtype=object)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: np.arange(4.0), id="plain"),
        pytest.param(lambda: np.arange(6, dtype=np.int32).reshape(2, 3), id="2-D"),
        pytest.param(lambda: np.zeros(0), id="empty"),
        pytest.param(lambda: np.asfortranarray(np.arange(6.0).reshape(2, 3)), id="Fortran order"),
        pytest.param(strided, id="strided view"),
    ],
)
def test_an_argument_array_changed_in_place_is_written_back_into_the_callers_own(engine, make):
    mod, mon = engine
    plain, sent = make(), make()
    mod.compute_add(plain, 1)
    offloaded(mon, mod.compute_add, sent, 1)
    assert sent.tolist() == plain.tolist() and sent.dtype == plain.dtype
    # The same holds for the next call, whatever was kept from this one.
    mod.compute_add(plain, 2)
    held = sent
    offloaded(mon, mod.compute_add, sent, 2)
    assert sent is held and sent.tolist() == plain.tolist()


def test_a_read_only_argument_array_is_refused_what_the_plain_run_refuses(engine):
    mod, mon = engine
    sent = read_only()
    with pytest.raises(ValueError, match="read-only"):
        mod.compute_first(read_only(), 9.0)
    # The worker's error is never the outcome: the dispatcher runs the call
    # here, whether the caller could make the array writeable or not.
    for given in (sent[:], sent):
        with pytest.raises(RuntimeError, match="raised in the worker: ValueError"):
            offloaded(mon, mod.compute_first, given, 9.0)
    offloaded(mon, mod.compute_read, sent, 9.0)
    assert sent.tolist() == read_only().tolist() and not sent.flags.writeable


def test_an_argument_array_of_objects_refuses_a_change(engine):
    mod, mon = engine
    plain, sent = of_objects(), of_objects()
    mod.compute_first(plain, "y")
    assert plain[0] == "y"  # the plain run changes it
    with pytest.raises(ov._StateSyncError):
        offloaded(mon, mod.compute_first, sent, "y")
    assert sent.tolist() == of_objects().tolist()
    # Unchanged by the call, it offloads.
    offloaded(mon, mod.compute_read, sent, "y")
    assert sent.tolist() == of_objects().tolist()


@pytest.mark.parametrize("reader", ["_roundtrippable", "_object_attr_syncs"])
def test_a_replaced_reader_of_an_arguments_state_is_asked_about_an_array(
    engine, monkeypatch, reader
):
    mod, mon = engine
    own = getattr(ov, reader)
    asked = []

    def replaced(obj):
        asked.append(type(obj))
        return own(obj)

    monkeypatch.setattr(ov, reader, replaced)
    plain, sent = np.arange(4.0), np.arange(4.0)
    mod.compute_add(plain, 1)
    offloaded(mon, mod.compute_add, sent, 1)
    assert np.ndarray in asked and sent.tolist() == plain.tolist()


def test_a_replaced_reader_that_turns_an_array_down_keeps_it_from_the_write_back(
    engine, monkeypatch
):
    # The module's own reader is the one asked, each time: an array it
    # turns down is not written into.
    mod, mon = engine
    sent = np.arange(4.0)
    offloaded(mon, mod.compute_add, sent, 1)
    assert sent.tolist() == [4.0, 5.0, 6.0, 7.0]
    own = ov._roundtrippable
    monkeypatch.setattr(ov, "_roundtrippable", lambda o: None if type(o) is np.ndarray else own(o))
    offloaded(mon, mod.compute_add, sent, 1)
    assert sent.tolist() == [4.0, 5.0, 6.0, 7.0]


@pytest.mark.parametrize("kind", ["itself", "view", "new", "list"])
def test_what_an_in_place_call_of_flat_arguments_returns_comes_back_as_in_the_plain_run(
    engine, kind
):
    # Arguments of built-in atoms and plain arrays only, none fixed: the
    # reply still tells a result that is the caller's array, and refuses a
    # view of it held inside the result (the call then runs here).
    mod, mon = engine
    plain, sent = np.arange(4.0), np.arange(4.0)
    _, want = mod.compute_returning(plain, 1.0, kind)
    if kind == "view":
        with pytest.raises(ov._StateSyncError, match="^result is a view of an argument$"):
            mon._cloud_execute(mod.compute_returning, (sent, 1.0, kind), {})
        assert sent.tolist() == np.arange(4.0).tolist()
        return
    pid, got = mon._cloud_execute(mod.compute_returning, (sent, 1.0, kind), {})
    assert pid != os.getpid() and sent.tolist() == plain.tolist()
    if kind == "list":
        assert got == want
        return
    assert got.tolist() == want.tolist()
    assert (got is sent) == (want is plain)
    assert np.shares_memory(got, sent) == np.shares_memory(want, plain)


def overlapping():
    return np.lib.stride_tricks.as_strided(np.zeros(4), (3,), (0,))


@pytest.mark.parametrize(
    "make, written",
    [
        pytest.param(lambda: np.arange(4.0), True, id="plain"),
        pytest.param(strided, True, id="strided view"),
        pytest.param(read_only, False, id="read-only"),
        pytest.param(of_objects, False, id="of objects"),
        pytest.param(overlapping, False, id="reaching an element twice"),
    ],
)
def test_an_argument_array_is_written_back_only_when_it_can_be(make, written):
    mon = ov._OverflowMonitor(policy="always", verbose=False)
    try:
        assert mon._needs_writeback((make(), 1.0), {}) is written
        assert mon._needs_writeback((), {"a": make()}) is written
    finally:
        mon.stop()
