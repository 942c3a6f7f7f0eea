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
from worker_files import (
    SHIMS_FILES,
    STATE_CHECK_FILES,
    load_shims,
    load_state_check,
    load_worker_file,
    worker_file,
)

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
    return load_state_check()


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
    # The build embeds the file, after the library rule, the set orders, the
    # rule on a library's caches and the readers of process-wide state, and
    # before the namespace watch; the module names the check's module for a
    # digest of that text, so a worker that has it has this very check.
    text = "\n".join(
        worker_file("overflow", n).read_text(encoding="utf-8") for n in STATE_CHECK_FILES
    )
    assert ov._state_check_source == text
    digest = hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]
    assert ov._state_check_module == f"_nubera_state_check_{digest}"


def test_module_holds_the_shims_files_as_they_stand():
    # The shims' files, joined in this order, are the text of the shims'
    # worker module, named for its digest.
    text = "\n".join(worker_file("overflow", n).read_text(encoding="utf-8") for n in SHIMS_FILES)
    digest = hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]
    assert ov._shims_module == f"_nubera_worker_shims_{digest}"


def test_sanitizer_copies_containers_once_and_ends_on_cycles():
    shims = load_shims()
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


def reads_table(source="def f(x):\n    return TABLE, x\n"):
    # A program's function and its globals, as made from its text.
    space = {"__name__": "a_program"}
    exec(compile(source, "/a/program.py", "exec"), space)
    return space["f"], space


def as_sent(found):
    return (
        None if found is None else [(id(s), order, size, where) for s, order, size, where in found]
    )


def _add_set_deep(space):
    space["TABLE"]["inner"]["deeper"]["s"] = {1, 2}


def _replace_inner(space):
    space["TABLE"]["inner"] = {"s": frozenset({3})}


def _put_list(space):
    space["TABLE"]["inner"]["listed"] = [{1, 2, 3}]


def _change_set_in_list(space):
    space["TABLE"]["inner"]["listed"][0].add(40)


def _put_empty_list(space):
    space["TABLE"]["inner"]["listed"] = [(1, 2)]


def _append_set_to_list(space):
    space["TABLE"]["inner"]["listed"].append({9})


def _set_in_dict_in_tuple(space):
    space["TABLE"]["pair"][1]["s"] = {5}


def _rebind_global(space):
    space["TABLE"] = {"s": {6}}


def _set_at_top(space):
    space["TABLE"]["s"] = {7, 8}


@pytest.mark.parametrize(
    "changes",
    [
        pytest.param([_add_set_deep], id="set-added-in-a-dict-within"),
        pytest.param([_replace_inner], id="dict-within-replaced"),
        pytest.param([_put_list, _change_set_in_list], id="set-in-a-list-changed"),
        pytest.param([_put_empty_list, _append_set_to_list], id="set-added-to-a-list"),
        pytest.param([_set_in_dict_in_tuple], id="set-added-in-a-dict-in-a-tuple"),
        pytest.param([_rebind_global], id="global-rebound"),
        pytest.param([_set_at_top], id="set-added-at-top"),
    ],
)
def test_set_orders_between_calls_are_those_a_fresh_walk_finds(changes):
    # The sets a global dict reaches are found again after a change deep
    # within it, as a walk of the same objects from nothing finds them.
    orders = load_worker_file("overflow", "orders", **library_rule())
    f, space = reads_table()
    space["TABLE"] = {
        "rows": {i: (i, float(i), str(i)) for i in range(50)},
        "inner": {"deeper": {"k": (1, "a")}},
        "pair": ("x", {"k": 1}),
    }
    for _ in range(2):
        assert orders.set_orders(f, (1,), {}) == []
    for change in changes:
        change(space)
        after = as_sent(orders.set_orders(f, (1,), {}))
        fresh = load_worker_file("overflow", "orders", **library_rule())
        assert after == as_sent(fresh.set_orders(f, (1,), {}))
    assert after != []  # the change left a set to find


def test_set_orders_keep_nothing_of_the_program_alive():
    # What a walk leaves for the next call holds none of the program's
    # objects: one the program drops is gone at once.
    import weakref

    orders = load_worker_file("overflow", "orders", **library_rule())
    f, space = reads_table()

    def step(x):
        return x

    gone = []
    space["TABLE"] = {"inner": {"row": (1, step)}, "rows": {1: (1, 2.0)}}
    weakref.finalize(step, gone.append, "step")
    for _ in range(2):
        assert orders.set_orders(f, (1,), {}) == []
    del step
    del space["TABLE"]["inner"]
    assert gone == ["step"]
    assert orders.set_orders(f, (1,), {}) == []


def test_set_orders_walk_a_global_dict_again_only_once_it_changed(monkeypatch):
    orders = load_worker_file("overflow", "orders", **library_rule())
    if orders.VERSION_AT is None:
        pytest.skip("no version tag to keep a walk by in this interpreter")
    f, space = reads_table()
    space["TABLE"] = {i: (i, float(i), str(i)) for i in range(1000)}
    walked = []
    walk = orders._walk_sets
    monkeypatch.setattr(
        orders, "_walk_sets", lambda roots, *a: walked.append(roots) or walk(roots, *a)
    )
    table = [space["TABLE"]]
    for _ in range(3):
        assert orders.set_orders(f, (1,), {}) == []
    assert walked.count(table) == 1
    space["TABLE"][1000] = (1000,)
    assert orders.set_orders(f, (1,), {}) == []
    assert walked.count(table) == 2


# ---- a library's own caches, and its functions judged by identity


def _graph():
    nx = pytest.importorskip("networkx")
    return nx.path_graph(6)


def _dated_frame():
    pd = pytest.importorskip("pandas")
    import numpy as np

    days = pd.date_range("2024-01-01", periods=40, freq="D")
    return pd.DataFrame({"v": np.arange(40.0), "k": list("ab" * 20)}, index=days)


def _shortest(G):
    import networkx

    return networkx.shortest_path(G, 0, 5)


def _filled_then_set(G):
    len(G.adj)
    G.__dict__["degree"] = {0: 99}  # under a cache's name, not what it computes


def _filled_then_emptied(G):
    view = G.adj
    view._atlas = {}  # the view the cache keeps, changed after it was filled


def _named_after_a_read(G):
    len(G.adj)
    G.graph["name"] = "ring"


def _labelled_after_a_read(df):
    df.loc["2024-01-05", "v"]
    df.attrs["unit"] = "kg"


def _cache_entry_set(df):
    df.loc["2024-01-05", "v"]
    df.index._data._cache["_creso"] = 7


@pytest.mark.parametrize(
    "make, read",
    [
        pytest.param(_graph, lambda G: len(G.adj[0]), id="networkx adjacency view"),
        pytest.param(_graph, lambda G: dict(G.degree), id="networkx degree view"),
        pytest.param(_graph, _shortest, id="networkx shortest path"),
        pytest.param(_graph, lambda G: sorted(G.edges), id="networkx edges"),
        pytest.param(_dated_frame, lambda df: df.loc["2024-01-05", "v"], id="pandas row by date"),
        pytest.param(
            _dated_frame, lambda df: df["v"].resample("W").sum().tolist(), id="pandas resample"
        ),
        pytest.param(
            _dated_frame,
            lambda df: df.groupby(df.index.month)["v"].sum().tolist(),
            id="pandas groupby month",
        ),
    ],
)
def test_a_read_that_fills_a_librarys_cache_in_an_argument_is_no_change(state_check, make, read):
    import cloudpickle

    value = cloudpickle.loads(cloudpickle.dumps(make()))  # the worker's copy
    plain = read(cloudpickle.loads(cloudpickle.dumps(value)))
    before = cloudpickle.dumps(value)
    reply = state_check.run_checked(None, read, (value,), {}, "mark", True)
    assert not (type(reply) is tuple and reply[:1] == ("mark",)), reply
    assert cloudpickle.dumps(reply) == cloudpickle.dumps(plain)
    # the cache stays filled, as the call left it
    assert cloudpickle.dumps(value) != before


@pytest.mark.parametrize(
    "make, change",
    [
        pytest.param(_graph, lambda G: G.add_edge(0, 9), id="networkx edge added"),
        pytest.param(_graph, _named_after_a_read, id="networkx graph attribute"),
        pytest.param(_graph, _filled_then_set, id="networkx cache name set by hand"),
        pytest.param(_graph, _filled_then_emptied, id="networkx cached view changed"),
        pytest.param(_dated_frame, _labelled_after_a_read, id="pandas attrs"),
        pytest.param(_dated_frame, _cache_entry_set, id="pandas cache entry set by hand"),
    ],
)
def test_a_change_to_what_a_library_object_carries_is_still_a_change(state_check, make, change):
    import cloudpickle

    value = cloudpickle.loads(cloudpickle.dumps(make()))
    reply = state_check.run_checked(None, change, (value,), {}, "mark", True)
    assert reply == ("mark", "changed argument 0")


def test_a_cache_there_before_the_call_is_read_as_any_other_entry(state_check):
    # filled before the call: its view is what the object carries
    G, H = _graph(), _graph()
    len(G.adj), len(H.adj)
    assert state_check.run_checked(None, lambda G: len(G.adj[0]), (G,), {}, "mark", True) == 1
    assert state_check.run_checked(None, _filled_then_emptied, (H,), {}, "mark", True) == (
        "mark",
        "changed argument 0",
    )


FAKE_LIBRARY = {
    "_wrap.py": """
        import functools

        def traced(f):
            @functools.wraps(f)
            def wrapper(*args, **kwargs):
                return f(*args, **kwargs)

            return wrapper
    """,
    "fit.py": """
        from ._wrap import traced

        @traced
        def solve(x):
            return 2 * x
    """,
    "__init__.py": "from .fit import solve\n",
}


def test_a_librarys_decorated_function_is_the_librarys(state_check, tmp_path, monkeypatch):
    # The wrapper is made in the decorator's module and named as the
    # function: found where its name says, it is read by that name, as the
    # transport sends it, not as the program's code.
    import textwrap

    package = tmp_path / "site-packages" / "nubera_fake_solver"
    package.mkdir(parents=True)
    for name, text in FAKE_LIBRARY.items():
        (package / name).write_text(textwrap.dedent(text), encoding="utf-8")
    (tmp_path / "nubera_fake_program.py").write_text(
        "from nubera_fake_solver import solve\n\n\ndef fit(x):\n    return solve(x) + 1\n",
        encoding="utf-8",
    )
    monkeypatch.syspath_prepend(str(tmp_path / "site-packages"))
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("nubera_fake_program", "nubera_fake_solver"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    import nubera_fake_program

    try:
        for whole_args in (True, False):
            reply = state_check.run_checked(
                None, nubera_fake_program.fit, (3,), {}, "mark", whole_args
            )
            assert reply == 7
    finally:
        for name in list(sys.modules):
            if name.startswith(("nubera_fake_program", "nubera_fake_solver")):
                del sys.modules[name]


def test_a_librarys_cache_in_a_programs_subclass_is_still_the_librarys(state_check):
    nx = pytest.importorskip("networkx")

    class Network(nx.Graph):
        def hubs(self):
            return [n for n in self if len(self.adj[n]) > 1]

    def count_hubs(G):
        return len(G.hubs())

    def name_hubs(G):
        G.graph["hubs"] = G.hubs()

    G, H = nx.path_graph(4, Network), nx.path_graph(4, Network)
    assert state_check.run_checked(None, count_hubs, (G,), {}, "mark", True) == 2
    assert state_check.run_checked(None, name_hubs, (H,), {}, "mark", True) == (
        "mark",
        "changed argument 0",
    )
