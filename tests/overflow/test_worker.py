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
    return load_worker_file("overflow", "state_check", **check_names())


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
    # The worker files that use the library rule are compiled after it.
    rule = vars(load_worker_file("overflow", "library"))
    return {k: v for k, v in rule.items() if not k.startswith("__")}


def check_names():
    # The state check is compiled after the library rule and the readers of
    # process-wide state.
    readers = vars(load_worker_file("overflow", "process_state", **library_rule()))
    return {k: v for k, v in readers.items() if not k.startswith("__")}


def test_module_holds_the_state_check_file_as_it_stands():
    # The build embeds the file, after the library rule and the readers of
    # process-wide state; the module names the check's module for a digest
    # of that text, so a worker that has it has this very check.
    text = "\n".join(
        worker_file("overflow", n).read_text(encoding="utf-8")
        for n in ("library", "process_state", "state_check")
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
