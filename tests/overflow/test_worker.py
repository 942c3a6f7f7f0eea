"""The worker's Python of nubera.overflow, imported as files: the state
check, the reply sanitiser and the pickled-wrapper reconstructors, without
the built module; and the module's copy of the state check is the file's
text, byte for byte."""

from __future__ import annotations

import hashlib
import os
import random
import sys

import pytest
from worker_files import load_worker_file, worker_file

from nubera import overflow as ov

SHARED = {"count": 0}


def touches_global(box):
    SHARED["count"] += 1
    return box


def touches_argument(box):
    box.append(1)
    return len(box)


def touches_environ(box):
    os.environ["NUBERA_TEST_WORKER_FILE"] = "set"
    return box


def touches_random(box):
    random.random()
    return box


def touches_sys_path(box):
    sys.path.append("/nowhere")
    return box


LAST = 0


def sets_last(n):
    global LAST
    if n > 2:
        LAST = n
    return n


def adds_a_name(n):
    global ADDED_BY_A_CALL
    if n > 2:
        ADDED_BY_A_CALL = n
    return n


@pytest.fixture
def state_check(monkeypatch):
    monkeypatch.delenv("NUBERA_TEST_WORKER_FILE", raising=False)
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setitem(SHARED, "count", 0)
    check = load_worker_file("overflow", "state_check", **library_rule())
    # The namespace watch is compiled after it, into the same namespace.
    reach = worker_file("overflow", "reach")
    exec(compile(reach.read_text(encoding="utf-8"), str(reach), "exec"), vars(check))
    return check


@pytest.mark.parametrize(
    ("func", "changed"),
    [
        (touches_global, "SHARED"),
        (touches_environ, "os.environ"),
        (touches_random, "random module state"),
        (touches_sys_path, "sys.path"),
    ],
)
def test_state_check_refuses_a_call_that_changes_more_than_its_arguments(
    state_check, func, changed
):
    reply = state_check.run_checked(None, func, ([],), {}, "mark", False)
    assert type(reply) is tuple and reply[0] == "mark"
    assert changed in reply[1]


def test_state_check_passes_a_call_that_changes_only_its_arguments(state_check):
    box = []
    assert state_check.run_checked(None, touches_argument, (box,), {}, "mark", False) == 1
    assert box == [1]


def test_state_check_sees_a_global_rebound_after_calls_that_left_it(state_check, monkeypatch):
    # A module's namespace read at a version tag is kept for the next call
    # while that tag stands: a name a later call rebinds is still seen, and
    # calls that leave it still pass.
    monkeypatch.setattr(sys.modules[__name__], "LAST", 0)
    for n in (1, 2, 3, 1, 4, 2):
        reply = state_check.run_checked(None, sets_last, (n,), {}, "mark", False)
        if n > 2:
            assert reply == ("mark", "changed global LAST") and LAST == n
        else:
            assert reply == n


def test_state_check_sees_a_name_added_after_calls_that_left_the_namespace(state_check):
    # The name is no global the function reads before the call: only the
    # reading of its namespace, kept from call to call while its version tag
    # stands, can see it come.
    here = sys.modules[__name__]
    for n in (1, 2, 3, 1, 4):
        vars(here).pop("ADDED_BY_A_CALL", None)
        reply = state_check.run_checked(None, adds_a_name, (n,), {}, "mark", False)
        if n > 2:
            assert reply == ("mark", "changed global ADDED_BY_A_CALL")
        else:
            assert reply == n
    vars(here).pop("ADDED_BY_A_CALL", None)


def test_state_check_runs_the_call_through_the_inner_shim(state_check):
    seen = []

    def inner(f, a, k):
        seen.append(f)
        return ("shimmed", f(*a, **k))

    reply = state_check.run_checked(inner, touches_argument, ([],), {}, "mark", False)
    assert reply == ("shimmed", 1) and seen == [touches_argument]


def library_rule():
    # The worker files that use the library rule are compiled after it, and
    # after the set orders.
    rule = vars(load_worker_file("overflow", "library"))
    rule = {k: v for k, v in rule.items() if not k.startswith("__")}
    orders = vars(load_worker_file("overflow", "orders", **rule))
    return {k: v for k, v in orders.items() if not k.startswith("__")}


def test_module_holds_the_state_check_file_as_it_stands():
    # The build embeds the file, after the library rule and the set orders
    # and before the namespace watch; the module names the check's module for
    # a digest of that text, so a worker that has it has this very check.
    text = "\n".join(
        worker_file("overflow", n).read_text(encoding="utf-8")
        for n in ("library", "orders", "state_check", "reach")
    )
    assert ov._state_check_source == text
    digest = hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]
    assert ov._state_check_module == f"_nubera_state_check_{digest}"


def test_sanitizer_copies_containers_once_and_ends_on_cycles():
    shims = load_worker_file("overflow", "shims", **library_rule())
    shared = [1, 2]
    cycle = []
    cycle.append(cycle)
    reply = {"a": shared, "b": shared, "t": (shared, 3), "cycle": cycle}
    copy = shims._sanitizer()(reply)
    assert copy == {"a": [1, 2], "b": [1, 2], "t": ([1, 2], 3), "cycle": copy["cycle"]}
    assert copy["a"] is not shared and copy["a"] is copy["b"] is copy["t"][0]
    assert copy["cycle"] is not cycle and copy["cycle"][0] is copy["cycle"]


class Wrapper:
    def __init__(self, original, module, qualname):
        self._original = original
        self.__module__ = module
        self.__qualname__ = qualname


def named_here():
    return "plain"


@pytest.mark.parametrize(
    ("qualname", "expected"),
    [
        ("named_here", (__name__, "named_here")),
        ("missing_name", None),
        ("test_x.<locals>.named_here", None),
    ],
)
def test_pickled_name_is_a_name_that_finds_the_function(qualname, expected):
    identity = load_worker_file("overflow", "identity", _OverflowCallable=Wrapper)
    assert identity._pickled_name(Wrapper(named_here, __name__, qualname)) == expected


def test_load_by_name_gives_the_plain_function_under_a_wrapper(monkeypatch):
    identity = load_worker_file("overflow", "identity", _OverflowCallable=Wrapper)
    monkeypatch.setattr(
        sys.modules[__name__], "wrapped", Wrapper(named_here, __name__, "x"), raising=False
    )
    assert identity._load_by_name(__name__, "wrapped") is named_here
    assert identity._load_by_name(__name__, "named_here") is named_here


def test_a_set_rebuilt_in_the_callers_order_iterates_so_or_says_it_cannot():
    # Sets of ints with histories of additions and removals (their hashes
    # are the same in every process): a copy built as the transport builds
    # it is put in the original's order, or the rebuild says it cannot.
    import random

    orders = load_worker_file("overflow", "orders", **library_rule())
    rng = random.Random(11)
    rebuilt = 0
    for _ in range(300):
        s = set()
        for _ in range(rng.randrange(1, 400)):
            x = rng.choice([rng.randrange(1 << 16), 8 * rng.randrange(64)])
            (s.discard if rng.random() < 0.4 else s.add)(x)
        order, size = tuple(s), sys.getsizeof(s)
        copy = set()
        copy.update(order)
        ok = orders._same_order(copy, order) or orders._put_in_order(copy, order, size)
        if ok:
            rebuilt += 1
            assert list(copy) == list(s)
            assert sys.getsizeof(copy) == size
        assert set(copy) == s  # never loses or gains a member
    assert rebuilt > 150  # most are put in order


def test_the_orders_travel_under_a_keyword_no_parameter_can_bear():
    orders = load_worker_file("overflow", "orders", **library_rule())
    assert not orders.ORDERS_KEY.isidentifier()
    left = set(range(256))  # the caller's: {3, 130, 200} in a large table
    for x in range(256):
        if x not in (3, 130, 200):
            left.discard(x)
    copy = {3, 130, 200}  # the transport's, in a small one
    assert list(copy) != list(left) == [3, 130, 200]
    kwargs = {"x": 1, orders.ORDERS_KEY: [(copy, tuple(left), sys.getsizeof(left), None)]}
    unordered, rebuilt = orders.orders_taken(kwargs, len)
    assert unordered is None and [s for s, *_ in rebuilt] == [copy]
    assert list(copy) == [3, 130, 200]
    assert kwargs == {"x": 1}
    assert orders.rebuilt_changed(rebuilt) is None
    copy.add(7)
    assert orders.rebuilt_changed(rebuilt) == orders.ORDER_CHANGED
