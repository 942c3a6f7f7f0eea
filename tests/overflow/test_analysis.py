"""Offload analysis: signature keys, user code, heaviness, GPU need, the
safety gate with its reasons, argument state classes and payload tests.

Functions under test live in small modules written to a temporary directory,
so they are user code with real source files."""

from __future__ import annotations

import collections
import enum
import importlib.util
import io
import os
import pickle
import random
import socket
import sys
import textwrap
import threading
import types

import numpy as np
import pytest

from nubera import overflow as ov

# ---------------------------------------------------------------- fixtures


@pytest.fixture
def monitor():
    return ov._OverflowMonitor(policy="off")


@pytest.fixture
def make_module(tmp_path):
    """Writes `source` as a module file and imports it under a fresh name."""
    counter = iter(range(10**6))

    def make(source, **globs):
        name = f"analysis_fixture_{next(counter)}"
        path = tmp_path / f"{name}.py"
        path.write_text(textwrap.dedent(source), encoding="utf-8")
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        mod.__dict__.update(globs)
        spec.loader.exec_module(mod)
        return mod

    return make


class FakeTensor:
    def __init__(self, cuda=False):
        self._cuda = cuda

    @property
    def is_cuda(self):
        if self._cuda is None:
            raise RuntimeError("device probe failed")
        return self._cuda


class FakeModule:
    def __init__(self, params=(), buffers=()):
        self._p, self._b = list(params), list(buffers)

    def parameters(self):
        return iter(self._p)

    def buffers(self):
        return iter(self._b)


class FakeOptimizer:
    pass


@pytest.fixture
def fake_torch(monkeypatch):
    """A stand-in torch in sys.modules with the classes the analysis reads."""
    torch = types.ModuleType("torch")
    torch.Tensor = FakeTensor
    torch.nn = types.SimpleNamespace(Module=FakeModule)
    torch.optim = types.SimpleNamespace(Optimizer=FakeOptimizer)
    monkeypatch.setitem(sys.modules, "torch", torch)
    return torch


@pytest.fixture
def no_torch(monkeypatch):
    monkeypatch.delitem(sys.modules, "torch", raising=False)


# ------------------------------------------------ identity and user code


def test_sig_key_of_builtin_and_codeless_object():
    assert ov._sig_key(len) == (repr(len), "len", 0)

    class NoName:
        __slots__ = ()

        def __call__(self):
            pass

    obj = NoName()
    assert ov._sig_key(obj) == (repr(obj), "?", 0)


def test_sig_key_of_function_and_bound_method(make_module):
    mod = make_module(
        """
        class C:
            def m(self):
                return 1
        f, g = (lambda: 1), (lambda: 2)
        """
    )
    key = ov._sig_key(mod.C.m)
    assert key[0] == mod.__file__ and key[2] == 3
    assert key[1] in ("m", "C.m")  # the qualified name where code objects carry one
    assert ov._sig_key(mod.C().m) == key
    # Two lambdas on one line share one key.
    assert ov._sig_key(mod.f) == ov._sig_key(mod.g)


def test_source_is_memoised_per_key_including_unreadable(monitor, make_module):
    mod = make_module("def f(x):\n    return x + 1\n")
    src = monitor._get_src(mod.f)
    assert src == "def f(x):\n    return x + 1\n"
    monitor._src_cache[ov._sig_key(mod.f)] = "cached"
    assert monitor._get_src(mod.f) == "cached"
    assert monitor._get_src(len) == ""
    assert monitor._src_cache[ov._sig_key(len)] == ""


def test_the_source_of_a_decorated_function_is_the_code_that_runs(monitor, make_module):
    # The decorator's inner function is what runs, and what its key names:
    # every function the decorator makes shares that key.
    mod = make_module(
        """
        import functools

        def counted(fn):
            @functools.wraps(fn)
            def inner(*args):
                inner.calls += 1
                return fn(*args)
            inner.calls = 0
            return inner

        @counted
        def first(x):
            return x + 1

        @counted
        def second(x):
            return x - 1
        """
    )
    inner_src = monitor._get_src(mod.first)
    assert inner_src.lstrip().startswith("@functools.wraps(fn)") and "inner.calls += 1" in inner_src
    assert monitor._get_src(mod.second) == inner_src
    assert monitor._offload_safety(mod.second, (1,), {}, False).reason is ov.Reason.SIDE_EFFECT


@pytest.mark.parametrize(
    "filename, expected",
    [
        pytest.param("", False, id="empty name"),
        pytest.param(None, False, id="None"),
        pytest.param("<stdin>", False, id="pseudo file name"),
        pytest.param(os.__file__, False, id="standard library"),
        pytest.param(ov.__file__, False, id="the package itself"),
        pytest.param(np.__file__, False, id="installed package"),
    ],
)
def test_is_user_code_table(monitor, filename, expected):
    assert monitor._is_user_code(filename) is expected


def test_user_file_and_relative_name_are_cached_as_given(monitor, tmp_path, monkeypatch):
    user_file = tmp_path / "prog.py"
    assert monitor._is_user_code(str(user_file)) is True
    monkeypatch.chdir(tmp_path)
    assert monitor._is_user_code("prog.py") is True
    assert monitor._filename_cache["prog.py"] is True
    # A cached verdict wins over the file system.
    monitor._filename_cache["x.py"] = False
    assert monitor._is_user_code("x.py") is False


@pytest.mark.parametrize(
    "where, program",
    [
        pytest.param("prog", True, id="the program's directory"),
        pytest.param("prefix/app", True, id="under the interpreter's prefix, outside its library"),
        pytest.param("other-env/site-packages", False, id="another environment's packages"),
        pytest.param(None, False, id="the standard library"),
    ],
)
def test_one_rule_tells_the_programs_code_from_library_code(
    monitor, tmp_path, monkeypatch, where, program
):
    # the analysis, the client, the worker's check and the shims agree
    from nubera import client

    folder = str(tmp_path / where) if where else os.path.dirname(os.__file__)
    for name in ("prefix", "base_prefix", "exec_prefix", "base_exec_prefix"):
        monkeypatch.setattr(sys, name, str(tmp_path / "prefix"))
    path = os.path.join(folder, "rule_probe.py")
    name = f"rule_probe_{abs(hash(folder))}"
    mod = types.ModuleType(name)
    mod.__file__ = path
    mod.Probe = type("Probe", (), {"__module__": name})
    monkeypatch.setitem(sys.modules, name, mod)
    check = sys.modules[ov._state_check_module]
    shims = sys.modules[ov._shims_module]
    assert monitor._check_user_code(path) is program
    assert check.program_module(mod) is program
    assert shims.program_code(mod.Probe) is program
    os.makedirs(folder, exist_ok=True)
    monkeypatch.setattr(sys, "path", [folder])
    assert (folder in client._project_paths()) is program


def test_exclude_prefixes_longest_first(monitor):
    prefixes = monitor._exclude_prefixes
    assert all(isinstance(p, str) and os.path.isabs(p) for p in prefixes)
    assert [len(p) for p in prefixes] == sorted((len(p) for p in prefixes), reverse=True)


# --------------------------------------------------------------- heaviness

HEAVY_SOURCE = '''
import numpy as np

def np_dot(a):
    return np.dot(a, a).sum()

def comment_and_range(n):
    # numpy would help here
    total = 0
    for i in range(n):
        total += i
    return total

def plain_list_loop(xs):
    """uses numpy only in this text"""
    out = []
    for x in xs:
        out.append(x)
    return out

def counted_compute(m):
    for i in range(3):
        m = m.dot(m)
    return m

def add(a, b):
    return a + b

def profit(x):
    # torch
    return x

def paren_while(n):
    while(n > 0):
        n = n.dot(n)
    return n

def deco(f):
    return f

@deco
def decorated(x):
    # numpy
    return x

def no_source_hint(a):
    return heavy_alias.zeros(3)

heavy_alias = np
'''


@pytest.mark.parametrize(
    "name, strict, relaxed",
    [
        pytest.param("np_dot", True, True, id="global numpy alias with compute token"),
        pytest.param("comment_and_range", True, True, id="lib in comment plus counted loop"),
        pytest.param("plain_list_loop", False, True, id="lib plus a loop over a list"),
        pytest.param("counted_compute", False, True, id="counted loop with compute, no lib"),
        pytest.param("add", False, False, id="plain arithmetic"),
        pytest.param("profit", True, True, id="name token inside a longer word"),
        pytest.param("paren_while", False, False, id="while without blank is no loop"),
        pytest.param("decorated", True, True, id="decorator at sign is a compute token"),
        pytest.param("no_source_hint", False, True, id="lib only through the reference scan"),
    ],
)
def test_heaviness_table(monitor, make_module, name, strict, relaxed):
    mod = make_module(HEAVY_SOURCE)
    func = getattr(mod, name)
    assert monitor._predict_heavy(func) is strict
    assert monitor._relaxed_heavy(func) is relaxed
    key = ov._sig_key(func)
    assert monitor._predict_cache[key] is strict
    assert monitor._relaxed_cache[key] is relaxed


def test_first_verdict_sticks_and_learned_heavy_skips_cache(monitor, make_module):
    mod = make_module("def solve_it(a):\n    return thing.solve(a)\n", thing=None)
    assert monitor._predict_heavy(mod.solve_it) is False
    mod.thing = np  # a heavy global bound later does not change the verdict
    assert monitor._predict_heavy(mod.solve_it) is False

    other = make_module("def g(a):\n    return a\n").g
    monitor._learned_heavy.add(ov._sig_key(other))
    assert monitor._predict_heavy(other) is True
    assert ov._sig_key(other) not in monitor._predict_cache
    assert monitor._relaxed_heavy(other) is False


@pytest.mark.parametrize(
    "cache_name, verdict",
    [
        pytest.param("_predict_cache", "_predict_heavy", id="strict verdict"),
        pytest.param("_relaxed_cache", "_relaxed_heavy", id="relaxed verdict"),
    ],
)
def test_a_none_entry_in_a_verdict_cache_is_worked_out_again(
    monitor, make_module, cache_name, verdict
):
    func = make_module(HEAVY_SOURCE).np_dot
    key = ov._sig_key(func)
    getattr(monitor, cache_name)[key] = None
    assert getattr(monitor, verdict)(func) is True
    assert getattr(monitor, cache_name)[key] is True


def test_reference_scan_counts_up_to_the_global_cap(make_module):
    names = [f"n{i}" for i in range(600)]
    body = "def f():\n    return (" + ", ".join(names) + ")\n"

    def scan(heavy_position):
        globs = {n: 0 for n in names}
        globs[names[heavy_position - 1]] = np
        return ov._refs_heavy_lib(make_module(body, **globs).f)

    assert ov._GLOBAL_SCAN_CAP == 512
    assert scan(512) is True
    assert scan(513) is False


def test_reference_scan_sees_closure_and_skips_empty_cell():
    def outer():
        lib = np

        def inner():
            return lib

        return inner

    def empty():
        def inner():
            return later  # noqa: F821 - the cell is still empty

        later = None
        del later
        return inner

    assert ov._refs_heavy_lib(outer()) is True
    assert ov._refs_heavy_lib(empty()) is False
    assert ov._refs_heavy_lib(len) is False


@pytest.mark.parametrize(
    "obj, expected",
    [
        pytest.param(np.linalg, True, id="submodule of a heavy library"),
        pytest.param(np.poly1d([1]), True, id="instance of a heavy class"),
        pytest.param(np.zeros(2), True, id="array: its type names the library"),
        pytest.param(np.float64(1.0), True, id="array scalar"),
        pytest.param(np.dtype("f8"), True, id="dtype"),
        pytest.param(os, False, id="stdlib module"),
        pytest.param(types.SimpleNamespace(__module__=None), False, id="module None"),
        pytest.param(object(), False, id="instance of a built-in type"),
        pytest.param(b"bytes", False, id="bytes"),
    ],
)
def test_module_root_heavy(obj, expected):
    assert ov._module_root_heavy(obj) is expected


@pytest.mark.parametrize(
    "setup",
    [
        pytest.param("import numpy as np\nBIG = np.zeros(10)", id="numpy array"),
        pytest.param(
            "import pandas as pd\nBIG = pd.Series(range(10))",
            id="pandas series",
            marks=pytest.mark.skipif(
                importlib.util.find_spec("pandas") is None, reason="pandas is not installed"
            ),
        ),
        pytest.param("import numpy as np\nBIG = np.float64(2.0)", id="numpy scalar"),
    ],
)
def test_a_global_of_a_heavy_library_counts_as_naming_it(monitor, make_module, setup):
    mod = make_module(
        setup
        + """
def f(x):
    return float(BIG[:16].sum()) + x

def total(x):
    for i in range(3):
        x = x + float(BIG.sum())
    return x
"""
    )
    assert monitor._lib_hit(mod.f, monitor._get_src(mod.f)) is True
    assert monitor._relaxed_heavy(mod.f) is True
    assert monitor._predict_heavy(mod.total) is True


# ----------------------------------------------------------------- GPU need


def test_needs_gpu_from_source_tokens(monitor, make_module):
    mod = make_module(
        """
        def to_gpu(m):
            return m.cuda()

        def by_variable(m, dev):
            return m.to(dev)

        def capitals(m):
            return m.CUDA()
        """
    )
    assert monitor._needs_gpu(mod.to_gpu) is True
    assert monitor._needs_gpu(mod.by_variable) is False
    assert monitor._needs_gpu(mod.capitals) is False
    monitor._src_cache.clear()  # the verdict comes from its own cache
    assert monitor._needs_gpu(mod.to_gpu) is True


def test_args_need_gpu_only_for_top_level_models(monitor, fake_torch):
    model = FakeModule()
    assert monitor._args_need_gpu((), {"m": model}) is True
    assert monitor._args_need_gpu(([model],), {}) is False
    assert monitor._args_need_gpu((FakeTensor(cuda=True),), {}) is False
    assert monitor._args_need_gpu((), {}) is False


def test_args_need_gpu_without_torch(monitor, no_torch):
    assert monitor._args_need_gpu((FakeModule(),), {}) is False


# ------------------------------------------------------------ self-mutation


@pytest.mark.parametrize(
    "source, expected",
    [
        pytest.param("def m(self, v):\n    self.total += v\n", True, id="augmented assignment"),
        pytest.param("def m(self):\n    self.a.b = 1\n", True, id="nested attribute"),
        pytest.param("def m(self, k):\n    self.cache[k] = 1\n", True, id="subscript of attribute"),
        pytest.param("def m(self):\n    del self.x\n", True, id="delete"),
        pytest.param("def m(self):\n    self.x: int\n", True, id="annotation without value"),
        pytest.param("def m(self):\n    a, self.y = 1, 2\n", True, id="tuple target"),
        pytest.param("def f(obj):\n    obj.count = 0\n", True, id="any first parameter name"),
        pytest.param("def m(self, v):\n    self.items.append(v)\n", False, id="method call"),
        pytest.param(
            "def m(self):\n    for self.i in range(3):\n        pass\n", False, id="for-loop target"
        ),
        pytest.param("def m(self, k):\n    self[k] = 1\n", False, id="item of the parameter"),
        pytest.param("def f(*args):\n    args.x = 1\n", False, id="no positional parameter"),
        pytest.param("    def m(self):\n        self.v = 1\n", True, id="indented method source"),
        pytest.param("", False, id="empty source"),
    ],
)
def test_self_mutates_table(source, expected):
    assert ov._self_mutates(source) is expected


def test_unparsable_method_source_keeps_the_call_local(monitor, make_module):
    # The multi-line string at the left margin defeats dedenting.
    mod = make_module(
        '''
        class Acc:
            def add(self, v):
                note = """
        left margin
        """
                return v
        '''
    )
    src = monitor._get_src(mod.Acc.add)
    assert src and ov._self_mutates(src) is True
    decision = monitor._offload_safety(mod.Acc.add, (mod.Acc(), 1), {}, True)
    assert decision.reason is ov.Reason.SELF_MUTATION


# ---------------------------------------------------------- effect walk

EFFECT_SOURCE = """
import numpy as np

def writer(x):
    np.save("out.npy", x)

def middle(x):
    return writer(x)

def top(x):
    return middle(x) or np.sum(x)

def clean(x):
    return x * 2

def only_library(x):
    return np.sum(np.abs(x))

def method_call(obj):
    return obj.writer(1)

def method_unresolved(obj):
    return obj.save_it()

def builds(x):
    return Klass(x)

class Klass:
    def __init__(self, x):
        open("somewhere")

def recursive(n):
    return recursive(n - 1) if n else 0
"""


@pytest.mark.parametrize(
    "name, expected",
    [
        pytest.param("writer", True, id="own side-effect fragment"),
        pytest.param("top", True, id="two calls deep"),
        pytest.param("clean", False, id="no calls"),
        pytest.param("only_library", False, id="library callees are not followed"),
        pytest.param("method_call", True, id="method name matching a global function"),
        pytest.param("method_unresolved", False, id="method without a global of its name"),
        pytest.param("builds", False, id="constructor calls are not followed"),
        pytest.param("recursive", False, id="recursion looked at once"),
    ],
)
def test_transitive_effect_table(monitor, make_module, name, expected):
    mod = make_module(EFFECT_SOURCE)
    assert monitor._transitive_effect(getattr(mod, name)) is expected


def test_effect_walk_follows_closures_and_wrappers(monitor, make_module):
    mod = make_module(
        """
        def loud():
            print_it = open("x")

        def quiet():
            return 1

        def make():
            loud = quiet
            def inner():
                return loud()
            return inner

        def via_wrapper():
            return wrapped()
        """
    )
    # The closure variable hides the module's `loud`.
    assert monitor._transitive_effect(mod.make()) is False
    mod.wrapped = types.SimpleNamespace(_original=mod.loud)
    assert monitor._transitive_effect(mod.via_wrapper) is True


def test_effect_walk_edge_budget(monitor, make_module):
    def source(calls):
        lines = "\n".join("    helper()" for _ in range(calls))
        return f"def helper():\n    return 1\n\ndef root():\n{lines}\n"

    assert monitor._transitive_effect(make_module(source(500)).root) is False
    assert monitor._transitive_effect(make_module(source(501)).root) is True


def test_effect_verdict_is_cached_per_root(monitor, make_module):
    mod = make_module(EFFECT_SOURCE)
    assert monitor._transitive_effect(mod.top) is True
    assert monitor._effect_cache == {ov._sig_key(mod.top): True}


MUTATING_METHOD = """
class Acc:
    def add(self, v):
        self.total = v
"""


@pytest.mark.parametrize(
    "cache_name, verdict, source, path",
    [
        pytest.param(
            "_effect_cache", "_transitive_effect", EFFECT_SOURCE, "top", id="side-effect walk"
        ),
        pytest.param(
            "_self_mut_cache", "_self_mutates_gate", MUTATING_METHOD, "Acc.add", id="self mutation"
        ),
    ],
)
def test_a_none_entry_in_an_effect_cache_is_worked_out_again(
    monitor, make_module, cache_name, verdict, source, path
):
    # Read as "no effect", a None entry would let a function that writes be sent.
    func = make_module(source)
    for part in path.split("."):
        func = getattr(func, part)
    key = ov._sig_key(func)
    getattr(monitor, cache_name)[key] = None
    assert getattr(monitor, verdict)(func) is True
    assert getattr(monitor, cache_name)[key] is True


# -------------------------------------------------------- state classes


class Holder:
    def __init__(self):
        self.values = [1.0, 2.0]
        self.count = 3


@pytest.mark.parametrize(
    "obj, state",
    [
        pytest.param(3, "immutable", id="int"),
        pytest.param(True, "immutable", id="bool"),
        pytest.param(1j, "immutable", id="complex"),
        pytest.param(b"x", "immutable", id="bytes"),
        pytest.param(None, "immutable", id="None"),
        pytest.param(type("S", (str,), {})("s"), "immutable", id="str subclass"),
        pytest.param(((1, "a"), (), frozenset({1.5})), "immutable", id="nested atoms"),
        pytest.param(tuple(range(4096)), "immutable", id="tuple at the cap"),
        pytest.param(tuple(range(4097)), "unsyncable", id="tuple over the cap"),
        pytest.param(([],), "unsyncable", id="tuple holding a list"),
        pytest.param(bytearray(b"ab"), "sync", id="bytearray"),
        pytest.param([], "sync", id="empty list"),
        pytest.param({}, "sync", id="empty dict"),
        pytest.param(set(), "sync", id="empty set"),
        pytest.param([(1, 2)], "sync", id="list of tuples"),
        pytest.param([[1]], "unsyncable", id="list of lists"),
        pytest.param(list(range(4097)), "unsyncable", id="list over the cap"),
        pytest.param({(1, "a"): 2}, "sync", id="dict with tuple keys"),
        pytest.param({"a": [1]}, "unsyncable", id="dict with a list value"),
        pytest.param(frozenset(map(str, range(4097))), "unsyncable", id="frozenset over cap"),
        pytest.param(np.zeros(3), "sync", id="ndarray"),
        pytest.param(threading.Lock(), "unsyncable", id="lock"),
        pytest.param(Holder(), "unsyncable", id="plain user object"),
    ],
)
def test_arg_state_class_table(obj, state):
    assert ov._arg_state_class(obj) == state


def test_roundtrippable_picks_the_write_back_function(fake_torch):
    assert ov._roundtrippable(bytearray()) is ov._sync_bytearray
    assert ov._roundtrippable(np.ones(2)) is ov._sync_ndarray
    assert ov._roundtrippable(FakeModule()) is ov._sync_module
    assert ov._roundtrippable(FakeOptimizer()) is ov._sync_optimizer
    assert ov._roundtrippable(FakeTensor()) is ov._sync_tensor
    assert ov._roundtrippable([1]) is ov._sync_list
    assert ov._roundtrippable({1: 2}) is ov._sync_dict
    assert ov._roundtrippable({1}) is ov._sync_set
    assert ov._roundtrippable((1,)) is None
    assert ov._roundtrippable(frozenset()) is None


class StatelessArray(np.ndarray):
    pass


@pytest.mark.parametrize(
    "array, fn",
    [
        pytest.param(np.ma.masked_array([1, 2], mask=[True, False]), None, id="masked array"),
        pytest.param(
            np.zeros(2).view(StatelessArray), ov._sync_ndarray, id="subclass without state"
        ),
    ],
)
def test_only_arrays_without_state_of_their_own_are_written_back(array, fn):
    assert ov._roundtrippable(array) is fn


def _views():
    a = np.arange(8.0)
    b = bytearray(4)
    return {
        "view of an argument": ((a, a[2:4]), True),
        "transpose": ((a.reshape(2, 4), a.reshape(2, 4).T), True),
        "interleaved slices": ((a[::2], a[1::2]), False),
        "disjoint halves": ((a[:4], a[4:]), False),
        "same array twice": ((a, a), False),
        "array over a bytearray": ((b, np.frombuffer(b, dtype=np.uint8)), True),
    }


@pytest.mark.parametrize("case", list(_views()))
def test_arrays_sharing_memory_keep_the_call_local(monitor, case):
    args, shared = _views()[case]
    assert monitor._state_transfer_ok(args, {}) is not shared
    holder = Holder()
    holder.first, holder.second = args
    assert monitor._state_transfer_ok((holder,), {}, True) is not shared


def test_user_object_attributes_and_bound_object(monitor):
    h = Holder()
    assert ov._object_attr_syncs(h) == {"values": ov._sync_list}
    assert ov._fully_syncable(h) is True
    assert monitor._state_transfer_ok((h, 1), {}, True) is True
    # any other argument travels too: written back when it can be
    assert monitor._state_transfer_ok((h, 1), {}) is True
    assert monitor._needs_writeback((h,), {}) is True

    h._lock = threading.Lock()  # private names are excused only for roundtrippable objects
    assert ov._fully_syncable(h) is False
    assert monitor._state_transfer_ok((h,), {}, True) is False
    # as an argument it must come back as sent (the worker checks): it may
    # travel, but is not written back
    assert monitor._state_transfer_ok((1, h), {}) is True
    assert monitor._needs_writeback((1, h), {}) is False


def test_slots_object_and_attribute_cap(monkeypatch):
    class Slotted:
        __slots__ = ("a",)

    assert ov._fully_syncable(Slotted()) is False
    assert ov._object_attr_syncs(Slotted()) == {}

    many = types.SimpleNamespace(**{f"a{i}": [i] for i in range(10)})
    monkeypatch.setattr(ov, "_CONTAINER_SCAN_CAP", 4)
    assert ov._fully_syncable(many) is False
    assert list(ov._object_attr_syncs(many)) == ["a0", "a1", "a2", "a3"]


def test_needs_writeback_and_state_transfer(monitor):
    assert monitor._needs_writeback((1, "a"), {"k": (2, 3)}) is False
    # attributes holding only atoms may be rebound by the call
    assert monitor._needs_writeback((types.SimpleNamespace(count=0),), {}) is True
    assert monitor._needs_writeback((1,), {"k": []}) is True
    assert monitor._state_transfer_ok((), {"k": 1}, True) is True
    assert monitor._state_transfer_ok((1,), {"lock": threading.Lock()}) is False


def test_deep_nesting_is_an_error_not_a_crash():
    deep = ()
    for _ in range(200000):
        deep = (deep,)
    with pytest.raises(RecursionError):
        ov._is_immutable_atom(deep)


def test_size_of_a_self_containing_list_under_a_large_depth_setting(run_python):
    result = run_python(
        """
        from nubera import overflow as ov
        loop = []
        loop.append(loop)
        try:
            ov._obj_size(loop, 0)
        except RecursionError:
            print("RecursionError")
        """,
        env={"NUBERA_OVERFLOW_SIZE_DEPTH": "10000000"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "RecursionError"


def test_exit_hook_leaves_a_running_analysis_an_ordinary_error(run_python):
    # The analysis on another thread is held inside its syntax walk while the
    # exit hooks release the module references it reads next.
    code = textwrap.dedent(
        """
        import ast, atexit, threading
        from nubera import overflow as ov

        entered, released = threading.Event(), threading.Event()
        real_walk = ast.walk

        def walk(node):
            entered.set()
            released.wait()
            yield from real_walk(node)

        ast.walk = walk
        outcome = []

        def analyse():
            try:
                ov._self_mutates("def f(self):\\n    self.x = 1\\n")
            except Exception as e:
                outcome.append(type(e).__name__)

        t = threading.Thread(target=analyse)
        t.start()
        entered.wait()
        atexit._run_exitfuncs()
        released.set()
        t.join()
        print(outcome)
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['TypeError']"


# ------------------------------------------------------- live GPU data


def test_live_cuda_in_arguments(fake_torch):
    cuda, cpu = FakeTensor(cuda=True), FakeTensor(cuda=False)
    has = ov._has_live_cuda_tensor
    assert has((cuda,), {}) and has((), {"t": cuda})
    assert has(([cpu, cuda],), {}) and has(((cuda,),), {}) and has(({cuda},), {})
    assert has(({"w": cuda},), {})
    assert not has(([[cuda]],), {})
    assert not has((frozenset({cuda}),), {})
    assert not has(({cuda: 1},), {})
    assert not has((types.SimpleNamespace(t=cuda),), {})
    assert not has((cpu, FakeTensor(cuda=None)), {})  # a failing probe is not live
    assert has((FakeModule(params=[cpu], buffers=[cuda]),), {})


def test_live_cuda_container_cap(fake_torch):
    cap = ov._CONTAINER_SCAN_CAP
    filler = [0] * (cap - 1)
    assert ov._has_live_cuda_tensor((filler + [FakeTensor(True)],), {})
    assert not ov._has_live_cuda_tensor((filler + [0, FakeTensor(True)],), {})


def test_live_cuda_without_torch(no_torch):
    assert ov._has_live_cuda_tensor((FakeTensor(True),), {}) is False
    assert ov._closure_has_live_cuda(lambda: 1) is False


def test_live_cuda_in_closure_and_globals(fake_torch, make_module):
    mod = make_module(
        """
        def make(model):
            def inner():
                return model
            return inner

        def reads_table():
            return TABLE

        def nested_only():
            def inner():
                return TABLE
            return inner
        """,
        TABLE={"w": FakeTensor(True)},
    )
    assert ov._closure_has_live_cuda(mod.make(FakeModule(params=[FakeTensor(True)])))
    assert ov._closure_has_live_cuda(mod.reads_table)
    assert not ov._closure_has_live_cuda(mod.nested_only)
    assert not ov._closure_has_live_cuda(len)


# ------------------------------------------------------ payload and pickling


@pytest.mark.parametrize(
    "obj, size",
    [
        pytest.param(b"0123456789", 10, id="bytes"),
        pytest.param("\u4e2d" * 10, 10, id="wide string counts characters"),
        pytest.param([], 0, id="empty list"),
        pytest.param({}, 0, id="empty dict"),
        pytest.param([b"x" * 100] * 10000, 1000000, id="sampled and scaled"),
        pytest.param({"long key" * 100: b"ab"}, 2, id="keys are not counted"),
        pytest.param(np.zeros(10, dtype=np.float64), 80, id="ndarray bytes"),
        pytest.param([[[[b"abc"]]]], 3, id="four levels opened"),
        pytest.param([[[[[b"abc"]]]]], sys.getsizeof([b"abc"]), id="fifth level by getsizeof"),
    ],
)
def test_obj_size_table(obj, size):
    assert ov._obj_size(obj, 0) == size


def test_sampled_size_walks_a_copy_of_the_list():
    class Shrinks:
        def __sizeof__(self):
            seq.clear()
            return 10

    seq = []
    items = [Shrinks(), Shrinks(), 7]
    expected = sum(sys.getsizeof(x) for x in items)
    seq.extend(items)
    assert ov._sampled_size(seq, 0) == expected


def test_cheap_size_stops_over_the_cap(monitor):
    monitor.max_payload_bytes = 5
    assert monitor._cheap_size((b"123456", b"x" * 1000), {}) == 6
    monitor.max_payload_bytes = 6
    assert monitor._cheap_size((b"123456", b"x" * 1000), {}) == 1006


def test_fast_unpicklable_scan(monitor):
    lock = threading.Lock()

    def closes_over():
        return lock

    assert monitor._fast_unpicklable(closes_over, (), {}) == "closure"
    assert monitor._fast_unpicklable(len, (), {"f": io.BytesIO()}) == "arg"
    assert monitor._fast_unpicklable(len, ([lock],), {}) is None
    types_ = ov._unpicklable_types()
    assert ov._UNPICKLABLE_TYPES is types_
    assert socket.socket in types_ and io.IOBase in types_


def test_picklable_verdict_is_cached_by_type_names(monitor):
    assert monitor._picklable(([1, 2],), {}) is True
    # Same type names: answered from the cache without serialising.
    assert monitor._picklable(([threading.Lock()],), {}) is True
    assert monitor._picklable((threading.Lock(),), {}) is False
    monitor._picklable((), {"a": 1, "b": 2})
    monitor._picklable((), {"b": 2, "a": 1})
    assert (("a", "int"), ("b", "int")) in monitor._pickle_cache and (
        ("b", "int"),
        ("a", "int"),
    ) in monitor._pickle_cache


# ------------------------------------------------------------- the gate

GATE_SOURCE = """
import numpy as np
import threading

def gen(n):
    yield n

async def coro(n):
    return n

async def agen(n):
    yield n

def reads(path):
    return open(path)

def Reads_caps(path):
    return path.OPEN(1)

def both(x):
    np.save("a", x)
    return open(x)

def saves(x):
    np.save("a", x)

def mutates(self, v):
    self.total += v

def helper_writes(x):
    x.to_csv("out.csv")

def calls_writer(x):
    return helper_writes(x)

def compute(a):
    return a @ a

FIELD = np.arange(8.0)

def compute_field(view):
    return view.sum() + FIELD.sum()

LOCK = threading.Lock()

def make_locked():
    lock = LOCK
    def locked(a):
        return lock, a
    return locked
"""


class SlottedList(list):
    __slots__ = ("guard",)


def _locked_list():
    items = SlottedList([1, 2])
    items.guard = threading.Lock()  # the slot's lock makes the copy fail
    return items


class Code(str):
    def __eq__(self, other):
        return self.lower() == str(other).lower()

    def __hash__(self):
        return hash(self.lower())


class Unpicklable(np.ndarray):
    def __reduce__(self):
        raise TypeError("no pickling")

    def __reduce_ex__(self, protocol):
        raise TypeError("no pickling")


@pytest.mark.parametrize(
    "name, args, reason",
    [
        pytest.param("gen", (1,), "GENERATOR", id="generator"),
        pytest.param("coro", (1,), "GENERATOR", id="coroutine"),
        pytest.param("agen", (1,), "GENERATOR", id="async generator"),
        pytest.param("reads", ("p",), "LOCAL_IO", id="local read token"),
        pytest.param("both", ("p",), "LOCAL_IO", id="local read before side effect"),
        pytest.param("saves", (1,), "SIDE_EFFECT", id="side effect token"),
        pytest.param("mutates", (Holder(), 1), "SELF_MUTATION", id="self mutation"),
        pytest.param("calls_writer", (1,), "SIDE_EFFECT", id="side effect in a callee"),
        pytest.param("compute", (threading.Lock(),), "UNSYNCABLE_MUTATION", id="lock argument"),
        pytest.param("compute", (_locked_list(),), "UNPICKLABLE", id="trial serialisation fails"),
        pytest.param(
            "compute",
            (np.zeros(4).view(Unpicklable),),
            "UNSYNCABLE_MUTATION",
            id="copy hook of the program's own class",
        ),
        pytest.param(
            "compute",
            ({Code("a"): 1},),
            "UNSYNCABLE_MUTATION",
            id="dict key of a class with its own equality",
        ),
        pytest.param("compute", ({float("nan"): 1},), "UNSYNCABLE_MUTATION", id="NaN dict key"),
        pytest.param(
            "compute", ({(1, float("nan"))},), "UNSYNCABLE_MUTATION", id="set member holding a NaN"
        ),
        pytest.param(
            "compute_field",
            (lambda mod: mod.FIELD[2:6],),
            "UNSYNCABLE_MUTATION",
            id="argument sharing memory with a global the function reads",
        ),
    ],
)
def test_gate_reasons(monitor, make_module, name, args, reason):
    mod = make_module(GATE_SOURCE)
    args = tuple(a(mod) if isinstance(a, types.FunctionType) else a for a in args)
    decision = monitor._offload_safety(getattr(mod, name), args, {})
    assert decision.action is ov.Action.LOCAL
    assert decision.reason is getattr(ov.Reason, reason)


class Colour(enum.IntEnum):
    RED = 1


@pytest.mark.parametrize(
    "name, args",
    [
        pytest.param("compute", (collections.Counter(a=1),), id="Counter: library copy hooks"),
        pytest.param("compute", ({Colour.RED: 1.0},), id="dict keyed by enum members"),
        pytest.param("compute", (np.zeros((4, 4))[:, ::2].T,), id="strided view without overlap"),
        # arguments that cannot be written back travel to come back unchanged,
        # which the worker checks
        pytest.param("compute", (np.array([[1]], dtype=object),), id="array of dtype object"),
        pytest.param(
            "compute",
            (np.lib.stride_tricks.as_strided(np.zeros(6), (3, 4), (8, 8)),),
            id="array overlapping itself",
        ),
        pytest.param(
            "compute_field", (lambda mod: mod.FIELD.copy(),), id="array of its own beside a global"
        ),
    ],
)
def test_copies_that_stand_for_the_callers_objects_still_offload(monitor, make_module, name, args):
    mod = make_module(GATE_SOURCE)
    args = tuple(a(mod) if isinstance(a, types.FunctionType) else a for a in args)
    assert monitor._offload_safety(getattr(mod, name), args, {}) is ov._OFFLOAD


def test_gate_refuses_functions_without_source(monitor):
    assert monitor._offload_safety(len, ([1],), {}).reason is ov.Reason.INCOMPATIBLE


def test_gate_passes_and_shares_the_offload_decision(monitor, make_module):
    mod = make_module(GATE_SOURCE)
    first = monitor._offload_safety(mod.compute, (np.ones(3),), {})
    second = monitor._offload_safety(mod.Reads_caps, ("p",), {})
    assert first is ov._OFFLOAD and second is ov._OFFLOAD


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        pytest.param(None, {}, TypeError, id="positional arguments None"),
        pytest.param((np.ones(3),), None, AttributeError, id="keyword arguments None"),
    ],
)
def test_gate_fails_on_arguments_that_are_not_a_call(monitor, make_module, args, kwargs, error):
    # None is no call's arguments: the gate raises (the dispatcher then runs
    # the call locally) instead of reading it as an empty call and offloading.
    mod = make_module(GATE_SOURCE)
    with pytest.raises(error):
        monitor._offload_safety(mod.compute, args, kwargs)


def test_gate_live_cuda_argument(monitor, make_module, fake_torch):
    mod = make_module(GATE_SOURCE)
    decision = monitor._offload_safety(mod.compute, (FakeTensor(True),), {})
    assert decision.reason is ov.Reason.LIVE_CUDA


def test_gate_size_before_closure_lock(monitor, make_module):
    mod = make_module(GATE_SOURCE)
    locked = mod.make_locked()
    monitor.max_payload_bytes = 100
    assert monitor._offload_safety(locked, (np.zeros(100),), {}).reason is ov.Reason.TOO_LARGE
    assert ov._sig_key(locked) not in monitor._offload_incompatible
    monitor.max_payload_bytes = 800  # exactly the payload passes the size test
    assert monitor._offload_safety(locked, (np.zeros(100),), {}).reason is ov.Reason.UNPICKLABLE
    assert ov._sig_key(locked) in monitor._offload_incompatible


def test_analysis_caches_survive_pickling(monitor, make_module):
    mod = make_module(HEAVY_SOURCE)
    monitor._predict_heavy(mod.np_dot)
    restored = pickle.loads(pickle.dumps(monitor))
    key = ov._sig_key(mod.np_dot)
    assert restored._predict_cache[key] is True
    assert restored._src_cache[key] == monitor._src_cache[key]
    assert restored._exclude_prefixes == monitor._exclude_prefixes


# ----------------------------------------------------------- real torch

torch_only = pytest.mark.skipif(
    importlib.util.find_spec("torch") is None, reason="torch is not installed"
)


@torch_only
def test_real_torch_objects(monitor):
    torch = pytest.importorskip("torch")
    model = torch.nn.Linear(2, 2)
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    t = torch.zeros(4, dtype=torch.float32)
    assert ov._roundtrippable(model) is ov._sync_module
    assert ov._roundtrippable(opt) is ov._sync_optimizer
    assert ov._roundtrippable(t) is ov._sync_tensor
    assert ov._obj_size(t, 0) == 16
    assert monitor._args_need_gpu((model,), {}) is True
    assert ov._has_live_cuda_tensor((model, t), {}) is False
    assert monitor._needs_writeback((t,), {}) is True


@torch_only
def test_real_tensors_sharing_memory_keep_the_call_local(monitor):
    torch = pytest.importorskip("torch")
    t = torch.arange(8.0)
    a = np.arange(4.0)
    assert monitor._state_transfer_ok((t, t[2:4]), {}) is False
    assert monitor._state_transfer_ok((a, torch.from_numpy(a)), {}) is False
    assert monitor._state_transfer_ok((t[:4], t[4:], t[::2][:0]), {}) is True
    with pytest.raises(ov._StateSyncError, match="^write-back of arrays sharing memory$"):
        monitor._apply_writeback((t, t[2:4]), {}, (torch.ones(8), torch.zeros(2)), {})
    assert t.tolist() == list(range(8))


# ------------------------------------- every listed fragment, every route

# The lists as the system defines them; a fragment lost from a setting or a
# route the walk stops following lets a call with local effects leave.
LOCAL_READ_FRAGMENTS = (
    "open(",
    ".read_csv(",
    ".read_parquet(",
    "np.load(",
    ".read_text(",
    ".read_bytes(",
    "glob.glob(",
    "os.listdir(",
    ".imread(",
    "loadtxt(",
    ".read_json(",
    ".read_excel(",
    ".read_feather(",
    ".read_hdf(",
    ".read_pickle(",
    "Image.open(",
    "torchaudio.load(",
    "librosa.load(",
    "sf.read(",
    ".from_file(",
    "read_image(",
    ".scandir(",
    "numpy.load(",
    "genfromtxt(",
    "fromfile(",
    "memmap(",
    "pickle.load(",
    "zipfile.",
    "ZipFile(",
    "tarfile.",
    "csv.",
)
SIDE_EFFECT_FRAGMENTS = (
    "torch.save(",
    "np.save(",
    "np.savez(",
    "np.savetxt(",
    ".savetxt(",
    ".to_csv(",
    ".to_parquet(",
    ".to_pickle(",
    ".to_feather(",
    ".to_hdf(",
    ".to_sql(",
    ".to_json(",
    ".to_excel(",
    ".write_text(",
    ".write_bytes(",
    ".tofile(",
    ".dump(",
    "pickle.dump(",
    "json.dump(",
    "yaml.dump(",
    ".imwrite(",
    ".savefig(",
    ".save(",
    "os.makedirs(",
    "os.mkdir(",
    "os.remove(",
    "os.rmdir(",
    "os.unlink(",
    "os.rename(",
    "os.replace(",
    "shutil.",
    "requests.",
    "httpx.",
    "urllib.request",
    "subprocess.",
    ".execute(",
    ".executemany(",
    ".commit(",
    "global ",
    "nonlocal ",
    "wandb.log",
    "mlflow.log",
    ".add_scalar(",
    ".add_image(",
    "SummaryWriter",
    ".put_object(",
    ".upload_file(",
    ".download_file(",
    ".log_metric(",
    ".log_artifact(",
    "boto3.",
    ".sendall(",
    ".publish(",
    ".savez(",
    "savez_compressed(",
    ".writerow(",
    ".writerows(",
    "FileIO(",
    "FileHandler(",
    "mkstemp(",
    "mkdtemp(",
    "TemporaryFile(",
    "TemporaryDirectory(",
    "os.symlink(",
    "os.link(",
    "os.truncate(",
    "os.chmod(",
    "os.system(",
    "os.spawn",
    "os.exec",
    "os.posix_spawn",
    "check_output(",
    "check_call(",
    "socket.",
    "create_connection(",
    "SharedMemory(",
    "sqlite3.connect(",
)


def fragment_code(fragment, indent):
    """The fragment as code a function holds in a branch never taken (the
    filter reads code: a fragment in a string or a comment is no call)."""
    if fragment == "global ":
        code = "global G"
    elif fragment == "nonlocal ":
        code = "def inner():\n    nonlocal x"
    else:
        code = "x" + fragment if fragment.startswith(".") else fragment
        code += ")" if code.endswith("(") else "x" if code.endswith(".") else ""
    return textwrap.indent(code, " " * indent)


ROUTE_HELPER = "def helper(x):\n    if x is None:\n{code}\n    return x\n\n"
WRAPS = (
    "import functools\n\ndef deco(f):\n    @functools.wraps(f)\n"
    "    def w(*a):\n        return f(*a)\n    return w\n\n"
)
ROUTES = {
    "direct call": "def root(x):\n    return helper(x)\n",
    "module attribute": "import sys\n\ndef root(x):\n    return sys.modules[__name__].helper(x)\n",
    "closure variable": (
        "def make():\n    h = helper\n    def root(x):\n        return h(x)\n    return root\n\n"
        "root = make()\n"
    ),
    "global alias": "alias = helper\n\ndef root(x):\n    return alias(x)\n",
    "lambda global": "lam = lambda x: helper(x)\n\ndef root(x):\n    return lam(x)\n",
    "decorated helper": WRAPS + "helper = deco(helper)\n\ndef root(x):\n    return helper(x)\n",
    "decorated root": WRAPS + "@deco\ndef root(x):\n    return helper(x)\n",
    "nested function": (
        "def root(x):\n    def inner():\n        return helper(x)\n    return inner()\n"
    ),
    "lambda in body": "def root(x):\n    return (lambda: helper(x))()\n",
    "comprehension": "def root(x):\n    return [helper(i) for i in range(x)]\n",
    "default value": "def root(x, f=lambda: helper(1)):\n    return x\n",
    "class in body": (
        "def root(x):\n    class K:\n        def m(self):\n            return helper(x)\n"
        "    return K().m()\n"
    ),
    "interception wrapper": (
        "class W:\n    def __init__(self, f):\n        self._original = f\n\n"
        "wrapped = W(helper)\n\ndef root(x):\n    return wrapped(x)\n"
    ),
    "method wrapper": (
        "class W:\n    def __init__(self, f):\n        self._func = f\n\n"
        "wrapped = W(helper)\n\ndef root(x):\n    return wrapped(x)\n"
    ),
    "bound method global": (
        "class C:\n    def meth(self, x):\n        return helper(x)\n\n"
        "save_it = C().meth\n\ndef root(x):\n    return save_it(x)\n"
    ),
    "method name of a global": "def root(x):\n    return x.helper(1)\n",
    "two calls deep": "def mid(x):\n    return helper(x)\n\ndef root(x):\n    return mid(x)\n",
    "method root": ("class C:\n    def run(self, x):\n        return helper(x)\n\nroot = C.run\n"),
}


def _route_call(mod):
    if getattr(mod.root, "__name__", "") == "run":
        return (mod.C(), 1), True
    return (1,), False


@pytest.mark.parametrize("route", [pytest.param(r, id=r) for r in ROUTES])
def test_every_listed_fragment_reached_through_a_callee_stays_local(make_module, route):
    missed = []
    for fragment in LOCAL_READ_FRAGMENTS + SIDE_EFFECT_FRAGMENTS:
        helper = ROUTE_HELPER.format(code=fragment_code(fragment, 8))
        mod = make_module(helper + ROUTES[route])
        args, is_method = _route_call(mod)
        monitor = ov._OverflowMonitor(policy="off")
        decision = monitor._offload_safety(mod.root, args, {}, is_method)
        if decision.reason is not ov.Reason.SIDE_EFFECT:
            missed.append((fragment, decision.reason))
    assert missed == []


OWN_FORMS = {
    "function": ("def root(x):\n    if x is None:\n{code}\n    return x\n", 8),
    "method": (
        "class C:\n    def run(self, x):\n        if x is None:\n{code}\n        return x\n\n"
        "root = C.run\n",
        12,
    ),
    "lambda": ("root = lambda x: x if x is not None else ({code})\n", 0),
    "closure": (
        "def make():\n    def root(x):\n        if x is None:\n{code}\n        return x\n"
        "    return root\n\nroot = make()\n",
        12,
    ),
}


@pytest.mark.parametrize("form", [pytest.param(f, id=f) for f in OWN_FORMS])
def test_every_listed_fragment_in_the_own_source_stays_local(make_module, form):
    wrong = []
    for fragments, reason in (
        (LOCAL_READ_FRAGMENTS, ov.Reason.LOCAL_IO),
        (SIDE_EFFECT_FRAGMENTS, ov.Reason.SIDE_EFFECT),
    ):
        for fragment in fragments:
            form_source, indent = OWN_FORMS[form]
            if not indent and fragment in ("global ", "nonlocal "):
                continue  # statements: no lambda holds one
            mod = make_module(form_source.format(code=fragment_code(fragment, indent)))
            args, is_method = _route_call(mod)
            monitor = ov._OverflowMonitor(policy="off")
            got = monitor._offload_safety(mod.root, args, {}, is_method).reason
            if got is not reason:
                wrong.append((fragment, got))
    assert wrong == []


CODE_NOT_TEXT = [
    pytest.param(
        'def root(x):\n    """Frames go out as the websocket.send handler needs them."""\n'
        "    return x\n",
        "OFFLOAD_OK",
        id="a token in a docstring",
    ),
    pytest.param(
        "def root(x):\n    # os.system( would run a shell; nothing here does\n    return x\n",
        "OFFLOAD_OK",
        id="a token in a comment",
    ),
    pytest.param(
        "def root(x):\n    if x is None:\n"
        "        raise ValueError('pass the rows to open(), not a path')\n    return x\n",
        "OFFLOAD_OK",
        id="a token in a message",
    ),
    pytest.param(
        "def root(x):\n    s = rb'os.remove(' + b'''shutil.'''\n"
        "    t = f'{x!r:>8} {{os.remove(}}'\n    return x, s, t\n",
        "OFFLOAD_OK",
        id="tokens in bytes, raw, triple-quoted and f-string text",
    ),
    pytest.param(
        "def root(x):\n    return f'{open(x).read()}'\n",
        "LOCAL_IO",
        id="a call in an f-string's field",
    ),
    pytest.param(
        "def root(x):\n    return f'{x:{os.remove(x)}}'\n",
        "SIDE_EFFECT",
        id="a call in an f-string's nested format field",
    ),
    pytest.param(
        "def root(x):\n    mark = '# done'\n    os.remove(x)\n    return mark\n",
        "SIDE_EFFECT",
        id="a call after a string holding a hash",
    ),
    pytest.param(
        'def root(x):\n    quote = "\\""\n    os.remove(x)\n    return quote\n',
        "SIDE_EFFECT",
        id="a call after a string holding an escaped quote",
    ),
    pytest.param(
        "def helper(x):\n    '''Called before socket.send, never sends itself.'''\n"
        "    return x\n\ndef root(x):\n    return helper(x)\n",
        "OFFLOAD_OK",
        id="a token in a callee's docstring",
    ),
    pytest.param(
        "def root(x):\n    # stays local\n    return x\n",
        "SIDE_EFFECT",
        id="a listed comment mark",
    ),
]


@pytest.mark.parametrize("source, reason", CODE_NOT_TEXT)
def test_the_source_filter_reads_code_not_strings_or_comments(
    monkeypatch, make_module, source, reason
):
    # A program marks its functions with a comment it lists itself.
    marks = ov._SIDE_EFFECT_TOKENS + ("# stays local",)
    monkeypatch.setattr(ov, "_SIDE_EFFECT_TOKENS", marks)
    mod = make_module("import os\n\n" + source)
    monitor = ov._OverflowMonitor(policy="off")
    assert monitor._offload_safety(mod.root, (1,), {}).reason is getattr(ov.Reason, reason)


STEP_ORDER_SOURCE = """
def helper(x):
    x.to_csv("out.csv")

def make(model):
    def closes_over(x):
        return model, helper(x)
    return closes_over

def reads_table(x):
    return TABLE, helper(x)

class Acc:
    def __init__(self):
        self.values = [1.0]

    def run(self, x):
        return self.values, x
"""


def test_gate_live_gpu_in_closure_and_globals_before_the_walk(monitor, make_module, fake_torch):
    mod = make_module(STEP_ORDER_SOURCE, TABLE={"w": FakeTensor(True)})
    closes = mod.make(FakeModule(buffers=[FakeTensor(True)]))
    assert monitor._offload_safety(closes, (1,), {}).reason is ov.Reason.LIVE_CUDA
    assert monitor._offload_safety(mod.reads_table, (1,), {}).reason is ov.Reason.LIVE_CUDA
    # Without live GPU data the same functions meet the effect walk.
    cpu = mod.make(FakeModule(buffers=[FakeTensor(False)]))
    assert monitor._offload_safety(cpu, (1,), {}).reason is ov.Reason.SIDE_EFFECT


def test_gate_judges_the_bound_object_whole(monitor, make_module):
    mod = make_module(STEP_ORDER_SOURCE)
    acc = mod.Acc()
    assert monitor._offload_safety(mod.Acc.run, (acc, 1), {}, True) is ov._OFFLOAD
    # as a plain argument it is written back, or must come back as sent
    assert monitor._offload_safety(mod.Acc.run, (acc, 1), {}) is ov._OFFLOAD
    acc._guard = threading.Lock()
    assert (
        monitor._offload_safety(mod.Acc.run, (acc, 1), {}, True).reason
        is ov.Reason.UNSYNCABLE_MUTATION
    )


EMPTY_CELL_SOURCE = """
import threading

def helper(x):
    x.to_csv("out.csv")

def outer():
    mutex = threading.Lock()
    def inner(x):
        return later, mutex, helper(x)
    return inner
    later = 1
"""


def test_an_empty_closure_cell_is_skipped_not_trusted(monitor, make_module, fake_torch):
    inner = make_module(EMPTY_CELL_SOURCE).outer()
    with pytest.raises(ValueError):
        _ = inner.__closure__[inner.__code__.co_freevars.index("later")].cell_contents
    # The closure test cannot read the variables: nothing live is found.
    assert ov._closure_has_live_cuda(inner) is False
    # The empty cell is passed over and the lock in the next one still counts.
    assert monitor._fast_unpicklable(inner, (), {}) == "closure"
    # The walk resolves names through the module instead and finds the effect.
    assert monitor._transitive_effect(inner) is True
    assert monitor._offload_safety(inner, (1,), {}).reason is ov.Reason.SIDE_EFFECT


FILE_ACCESS_SOURCE = """
import csv
import pickle
import tarfile
import zipfile

import numpy
import numpy as np


def compute_numpy_load(path):
    return numpy.load(path).sum()

def compute_genfromtxt(path):
    return np.genfromtxt(path, delimiter=",").sum()

def compute_fromfile(path):
    return np.fromfile(path).sum()

def compute_memmap(path):
    return np.memmap(path, dtype="float64", mode="r").sum()

def compute_unpickle(fh):
    return pickle.load(fh)

def compute_members(path):
    with zipfile.ZipFile(path) as archive:
        return archive.namelist()

def compute_tar_members(archive):
    return tarfile.TarFile.getnames(archive)

def compute_rows(fh):
    return list(csv.reader(fh))

def compute_savez(path, a):
    numpy.savez(path, a=a)

def compute_savez_compressed(path, a):
    np.savez_compressed(path, a=a)

def compute_write_rows(writer, rows):
    writer.writerows(rows)
"""


@pytest.mark.parametrize(
    "name, reason",
    [
        pytest.param("compute_numpy_load", ov.Reason.LOCAL_IO, id="numpy.load"),
        pytest.param("compute_genfromtxt", ov.Reason.LOCAL_IO, id="np.genfromtxt"),
        pytest.param("compute_fromfile", ov.Reason.LOCAL_IO, id="np.fromfile"),
        pytest.param("compute_memmap", ov.Reason.LOCAL_IO, id="np.memmap"),
        pytest.param("compute_unpickle", ov.Reason.LOCAL_IO, id="pickle.load"),
        pytest.param("compute_members", ov.Reason.LOCAL_IO, id="zipfile"),
        pytest.param("compute_tar_members", ov.Reason.LOCAL_IO, id="tarfile"),
        pytest.param("compute_rows", ov.Reason.LOCAL_IO, id="csv"),
        pytest.param("compute_savez", ov.Reason.SIDE_EFFECT, id="numpy.savez"),
        pytest.param("compute_savez_compressed", ov.Reason.SIDE_EFFECT, id="np.savez_compressed"),
        pytest.param("compute_write_rows", ov.Reason.SIDE_EFFECT, id="csv writer rows"),
    ],
)
def test_file_access_through_numpy_and_the_standard_library_stays_local(
    monitor, make_module, name, reason
):
    mod = make_module(FILE_ACCESS_SOURCE)
    assert monitor._offload_safety(getattr(mod, name), (1,), {}).reason is reason


SHARED_STATE_SOURCE = """
import random
from random import gauss

import numpy
import numpy as np
from numpy import random as npr

LOG = [0]
TABLE = {"w": [1.0]}
RNG = np.random.default_rng(42)
PY_RNG = random.Random(3)


def compute_log(x):
    LOG.append(x)
    return x

def compute_store(x):
    TABLE["w"] = x
    return x

def compute_nested(x):
    TABLE["w"][0] += x
    return x

def _remember(x):
    LOG.extend([x])

def compute_through_helper(x):
    _remember(x)
    return x

def make_accumulator():
    acc = []
    def compute_acc(x):
        acc.append(x)
        return len(acc)
    return compute_acc

compute_acc = make_accumulator()

def compute_cached(n, _cache={}):
    if n not in _cache:
        _cache[n] = n * 2
    return _cache[n]

def compute_in_place_default(n, _seen=[]):
    _seen += [n]
    return n

def compute_draw(x):
    return random.random() + x

def compute_gauss(x):
    return gauss(0.0, 1.0) + x

def compute_np_draw(x):
    return np.random.normal() + x

def compute_reseed(x):
    np.random.seed(x)
    return x

def compute_np_rand(x):
    return numpy.random.rand() + x

def compute_npr_draw(x):
    return npr.normal() + x

def compute_module_rng(x):
    return RNG.normal() + x

def compute_module_py_rng(x):
    return PY_RNG.random() + x

def make_sampler():
    rng = np.random.default_rng(1)
    def compute_sampled(x):
        return rng.normal() + x
    return compute_sampled

compute_sampled = make_sampler()

class Config:
    pass

CFG = Config()
CFG.rng = np.random.default_rng(7)
CFG.items = []
CFG.scale = 2.0
STATE = {"rng": np.random.default_rng(8)}
ARR = np.zeros(3)


class Counter:
    def __init__(self):
        self.n = 0

    def tick(self):
        self.n += 1

    def peek(self):
        return self.n


CNT = Counter()


class Tracker:
    def __init__(self):
        self.items = []
        self.levels = np.zeros(2)

    def add_item(self, v):
        self.items.append(v)

    def add_twice(self, v):
        self._push(v)
        self._push(v)

    def _push(self, v):
        buf = self.items
        buf.extend([v])

    def level(self, v):
        np.copyto(self.levels, v)

    def label(self, v):
        setattr(self, "name", v)

    def total(self):
        return sum(self.items) + float(self.levels.sum())


TR = Tracker()


def compute_track(x):
    TR.add_item(x)
    return x

def compute_track_twice(x):
    TR.add_twice(x)
    return x

def compute_track_level(x):
    TR.level(x)
    return x

def compute_track_label(x):
    TR.label(x)
    return x

def compute_track_total(x):
    return TR.total() + x

def compute_dunder_iadd(x):
    ARR.__iadd__(x)
    return x

def compute_dunder_setattr(x):
    CFG.__setattr__("scale", x)
    return x

def compute_dunder_delattr(x):
    CFG.__delattr__("items")
    return x


def compute_alias_append(x):
    g = LOG
    g.append(x)
    return x

def compute_alias_in_place(x):
    acc = LOG
    acc += [x]
    return x

def compute_alias_rng(x):
    g = PY_RNG
    return g.random() + x

def compute_alias_chain(x):
    w = TABLE["w"]
    w.append(x)
    return x

def compute_setattr(x):
    setattr(CFG, "last", x)
    return x

def compute_delattr(x):
    delattr(CFG, "scale")
    return x

def compute_copyto(x):
    np.copyto(ARR, x)
    return x

def compute_out(x):
    np.add(ARR, x, out=ARR)
    return x

def compute_ufunc_at(x):
    np.add.at(ARR, [0], x)
    return x

def compute_fill(x):
    ARR.fill(x)
    return x

def compute_array_sort(x):
    ARR.sort()
    return x

def compute_put(x):
    np.put(ARR, [0], x)
    return x

def compute_place(x):
    np.place(ARR, ARR > 0, x)
    return x

def compute_alias_out(x):
    a = ARR
    np.multiply(a, x, out=a)
    return x

def compute_chain_rng(x):
    return CFG.rng.normal() + x

def compute_item_rng(x):
    return STATE["rng"].normal() + x

def compute_chain_append(x):
    CFG.items.append(x)
    return x

def compute_tick(x):
    CNT.tick()
    return x

def compute_alias_tick(x):
    c = CNT
    c.tick()
    return x

def compute_alias_reads(x):
    g = LOG
    w = TABLE["w"]
    return g[0] + w[0] + len(g) + x

def compute_value_reads(x):
    y = LOG[0] + 1
    n = len(LOG)
    v = CFG.scale * 2
    k = y
    k += 1
    return y + n + v + k + x

def compute_chain_reads(x):
    return CFG.scale + (STATE["rng"] is not None) + len(CFG.items) + CFG.items.count(x) + x

def compute_peek(x):
    return CNT.peek() + x

def compute_walk(tree):
    node = tree
    node = node.left
    node = node.right
    prev = node
    node = prev.parent
    prev = node.next
    while node is not None:
        node.seen.append(prev)
        node = node.next
    return tree

def compute_own_out(x):
    a = np.zeros(3)
    np.add(a, x, out=a)
    np.copyto(a, ARR)
    return a


class Solver:
    n_solves = 0
    history = []

    @classmethod
    def _count(cls):
        cls.n_solves += 1

    @staticmethod
    def _tally():
        Solver.n_solves += 1

    def solve(self, x):
        self._count()
        return x

    def solve_tallied(self, x):
        Solver._tally()
        return x

    def solve_logged(self, x):
        Solver.history.append(x)
        return x

    def solve_typed(self, x):
        type(self).n_solves += 1
        return x

    _rng = np.random.default_rng(5)

    def solve_noisy(self, x):
        return Solver._rng.normal() + x

    def solve_doubled(self, x):
        return self._double(x)

    def solve_recorded(self, x):
        self.history.append(x)
        return x

    def solve_recorded_alias(self, x):
        h = self.history
        h.append(x)
        return x

    def solve_class_rng(self, x):
        return self._rng.normal() + x

    def solve_reads_history(self, x):
        return len(self.history) + self.n_solves + x

    def solve_restarted(self, x):
        self._restart()
        return x

    def _restart(self):
        self.history = []

    def _double(self, x):
        return x * 2


class Ledger:
    history = []

    def __init__(self):
        self.history = []

    def ledger_record(self, x):
        self.history.append(x)
        return x


def compute_reads(x):
    return LOG[0] + TABLE["w"][0] + len(Solver.history) + x

def make_reader():
    acc = [1.0]
    def compute_read_cell(x):
        return acc[0] + x
    return compute_read_cell

compute_read_cell = make_reader()

def compute_local(x):
    out, seen = [], {}
    out.append(x)
    seen.update(x=x)
    out.sort()
    return out, seen

def compute_namespaces(x):
    a = np.add(np.ones(2), x)
    return np.insert(np.sort(a), 0, x)

def compute_optional(x, out=None):
    if out is None:
        out = []
    out.append(x)
    return out

def compute_read_default(x, table={"w": 1.0}):
    return table.get("w") + x

def compute_own_rng(x):
    rng = np.random.default_rng(x)
    r = random.Random(x)
    return rng.normal() + r.random()

def compute_rng_argument(rng, x):
    return rng.normal() + x
"""


def _shared_call(mod, name):
    if name.startswith("ledger"):
        return getattr(mod.Ledger, name), (mod.Ledger(), 1), True
    if name == "add_item":
        return mod.Tracker.add_item, (mod.Tracker(), 1), True
    if name.startswith("solve"):
        return getattr(mod.Solver, name), (mod.Solver(), 1), True
    return getattr(mod, name), (1,), False


@pytest.mark.parametrize(
    "name",
    [
        pytest.param("compute_log", id="append to a module-level list"),
        pytest.param("compute_store", id="item store into a module-level dict"),
        pytest.param("compute_nested", id="in-place operator on an object inside a global"),
        pytest.param("compute_through_helper", id="helper that extends a module-level list"),
        pytest.param("compute_acc", id="append to a list held by a closure"),
        pytest.param("compute_cached", id="fills its default dict"),
        pytest.param("compute_in_place_default", id="in-place operator on its default list"),
        pytest.param("compute_draw", id="random module function"),
        pytest.param("compute_gauss", id="random function imported by name"),
        pytest.param("compute_np_draw", id="numpy.random module function"),
        pytest.param("compute_reseed", id="numpy.random seed"),
        pytest.param("compute_np_rand", id="numpy.random function through the full module name"),
        pytest.param("compute_npr_draw", id="numpy.random imported from numpy under another name"),
        pytest.param("compute_module_rng", id="numpy generator in a module global"),
        pytest.param("compute_module_py_rng", id="random.Random in a module global"),
        pytest.param("compute_sampled", id="generator held by a closure"),
        pytest.param("solve", id="class attribute changed by a classmethod it calls"),
        pytest.param("solve_tallied", id="class attribute changed by a staticmethod it calls"),
        pytest.param("solve_logged", id="append to a list held by a class attribute"),
        pytest.param("solve_typed", id="in-place operator on an attribute of type(self)"),
        pytest.param("solve_noisy", id="generator held in a class attribute"),
        pytest.param("compute_alias_append", id="append through a local name for a global list"),
        pytest.param("compute_alias_in_place", id="in-place operator through a local name"),
        pytest.param("compute_alias_rng", id="draw through a local name for a global generator"),
        pytest.param(
            "compute_alias_chain", id="append through a local name for an item of a global"
        ),
        pytest.param("compute_setattr", id="setattr on a global object"),
        pytest.param("compute_delattr", id="delattr on a global object"),
        pytest.param("compute_copyto", id="np.copyto into a global array"),
        pytest.param("compute_out", id="out= keyword naming a global array"),
        pytest.param("compute_ufunc_at", id="ufunc.at on a global array"),
        pytest.param("compute_fill", id="fill of a global array"),
        pytest.param("compute_array_sort", id="in-place sort of a global array"),
        pytest.param("compute_put", id="np.put into a global array"),
        pytest.param("compute_place", id="np.place into a global array"),
        pytest.param("compute_alias_out", id="out= through a local name for a global array"),
        pytest.param("compute_chain_rng", id="generator reached through an attribute of a global"),
        pytest.param("compute_item_rng", id="generator reached through an item of a global dict"),
        pytest.param("compute_chain_append", id="append to a list reached through a global"),
        pytest.param("compute_tick", id="method of a global object that changes its self"),
        pytest.param("compute_alias_tick", id="the same through a local name"),
        pytest.param(
            "compute_track", id="method of a global object that appends to a list of its self"
        ),
        pytest.param("compute_track_twice", id="the same through a further method of its self"),
        pytest.param(
            "compute_track_level", id="method of a global object that np.copyto's into its self"
        ),
        pytest.param("compute_track_label", id="method of a global object that setattr's its self"),
        pytest.param("compute_dunder_iadd", id="explicit __iadd__ on a global array"),
        pytest.param("compute_dunder_setattr", id="explicit __setattr__ on a global object"),
        pytest.param("compute_dunder_delattr", id="explicit __delattr__ on a global object"),
        pytest.param("solve_recorded", id="append to a class-level list through self"),
        pytest.param(
            "solve_recorded_alias", id="append to a class-level list through a local name"
        ),
        pytest.param("solve_class_rng", id="generator in a class attribute reached through self"),
    ],
)
def test_changes_to_shared_state_keep_the_call_local(make_module, name):
    mod = make_module(SHARED_STATE_SOURCE)
    func, args, is_method = _shared_call(mod, name)
    monitor = ov._OverflowMonitor(policy="off")
    assert monitor._offload_safety(func, args, {}, is_method).reason is ov.Reason.SIDE_EFFECT


@pytest.mark.parametrize(
    "name",
    [
        pytest.param("compute_reads", id="reads of globals and class attributes"),
        pytest.param("compute_read_cell", id="read of a closure cell"),
        pytest.param("compute_local", id="mutating methods on its own objects"),
        pytest.param("compute_namespaces", id="numpy functions named like mutating methods"),
        pytest.param("compute_optional", id="parameter whose default is None"),
        pytest.param("compute_read_default", id="read of a default dict"),
        pytest.param("compute_own_rng", id="generators made inside the function"),
        pytest.param("solve_doubled", id="method helper without shared state"),
        pytest.param("compute_alias_reads", id="reads through local names for globals"),
        pytest.param("compute_value_reads", id="values computed from globals"),
        pytest.param("compute_chain_reads", id="reads through attribute and item chains"),
        pytest.param("compute_peek", id="method of a global object that only reads its self"),
        pytest.param(
            "compute_track_total", id="method of a global object that only reads through its self"
        ),
        pytest.param("add_item", id="method that appends to a list of its own, not shared, self"),
        pytest.param("compute_own_out", id="numpy writes into its own array"),
        pytest.param("solve_reads_history", id="reads of class-level attributes through self"),
        pytest.param("solve_restarted", id="helper that gives the instance its own list"),
        pytest.param("compute_walk", id="local names assigned from each other in a cycle"),
        pytest.param(
            "ledger_record", id="append to the instance's own list over a class-level one"
        ),
    ],
)
def test_reads_and_own_objects_still_offload(make_module, name):
    mod = make_module(SHARED_STATE_SOURCE)
    func, args, is_method = _shared_call(mod, name)
    monitor = ov._OverflowMonitor(policy="off")
    assert monitor._offload_safety(func, args, {}, is_method) is ov._OFFLOAD


def test_class_level_state_reached_through_self_follows_each_instance(make_module):
    # One monitor answers for both instances: the one holding its own list
    # is sent, the one that reaches the class's list stays local, in either order.
    mod = make_module("""
class Tally:
    items = []

    def record(self, x):
        self.items.append(x)
        return x
""")
    shared, own = mod.Tally(), mod.Tally()
    own.items = []
    monitor = ov._OverflowMonitor(policy="off")
    for obj, expected in (
        (own, ov.Reason.OFFLOAD_OK),
        (shared, ov.Reason.SIDE_EFFECT),
        (own, ov.Reason.OFFLOAD_OK),
    ):
        assert monitor._offload_safety(mod.Tally.record, (obj, 1), {}, True).reason is expected


LAZY_RANDOM_SOURCE = """
import numpy
import numpy as np


def simulate(n):
    return float(np.random.normal(size=n).sum())

def compute_rand(n):
    return numpy.random.rand(n)

def compute_reseed(n):
    np.random.seed(n)
    return n

def compute_own_rng(n):
    return np.random.default_rng(n).normal()

def compute_built_rng(n):
    return np.random.Generator(np.random.PCG64(n)).normal() + np.random.RandomState(n).rand()

def compute_rng_argument(rng, n):
    return rng.normal() + n
"""

LAZY_RANDOM_PROBE = """
import importlib.util
import sys

import numpy
from nubera import overflow as ov

spec = importlib.util.spec_from_file_location("lazy_random", "lazy_random.py")
mod = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mod)
assert "numpy.random" not in sys.modules, "numpy.random loaded before the analysis"
func = getattr(mod, NAME)
args = (None, 1) if NAME.endswith("_argument") else (1,)
decision = ov._OverflowMonitor(policy="off")._offload_safety(func, args, {})
assert "numpy.random" not in sys.modules, "the analysis loaded numpy.random"
print("offload" if decision is ov._OFFLOAD else decision.reason.name)
"""


@pytest.mark.parametrize(
    "name, expected",
    [
        pytest.param("simulate", "SIDE_EFFECT", id="numpy.random function through an alias"),
        pytest.param("compute_rand", "SIDE_EFFECT", id="numpy.random function through numpy"),
        pytest.param("compute_reseed", "SIDE_EFFECT", id="numpy.random seed"),
        pytest.param("compute_own_rng", "offload", id="default_rng made inside the function"),
        pytest.param(
            "compute_built_rng", "offload", id="generator classes made inside the function"
        ),
        pytest.param("compute_rng_argument", "offload", id="generator passed as an argument"),
    ],
)
def test_numpy_random_state_before_numpy_random_is_loaded(run_python, tmp_path, name, expected):
    # numpy loads numpy.random on first attribute access, so only a fresh
    # interpreter shows a process that has not touched it yet.
    (tmp_path / "lazy_random.py").write_text(LAZY_RANDOM_SOURCE, encoding="utf-8")
    result = run_python(f"NAME = {name!r}\n" + LAZY_RANDOM_PROBE, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected


def test_a_generator_passed_as_an_argument_is_judged_as_before(monitor, make_module):
    mod = make_module(SHARED_STATE_SOURCE)
    # Its drawing is no shared-state effect; the generator itself cannot be
    # written back, as ever.
    assert monitor._transitive_effect(mod.compute_rng_argument) is False
    decision = monitor._offload_safety(mod.compute_rng_argument, (np.random.default_rng(0), 1), {})
    assert decision.reason is ov.Reason.UNSYNCABLE_MUTATION


def _read_only():
    a = np.arange(3.0)
    a.setflags(write=False)
    return a


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: lambda x: x, id="function"),
        pytest.param(lambda: {"a": np.ones(2)}, id="dict of arrays"),
        pytest.param(lambda: (np.ones(2), np.zeros(2)), id="tuple of arrays"),
        pytest.param(_read_only, id="read-only array"),
        pytest.param(lambda: [[1], [2]], id="list of lists"),
    ],
)
def test_an_argument_that_cannot_be_written_back_travels_to_come_back_unchanged(monitor, make):
    arg = make()
    assert monitor._state_transfer_ok((arg, 1), {}) is True
    assert monitor._needs_writeback((arg, 1), {}) is False
    # beside one that is written back
    assert monitor._state_transfer_ok((arg, [1.0]), {}) is True
    assert monitor._needs_writeback((arg, [1.0]), {}) is True


def test_only_the_workers_check_lets_arguments_travel_that_may_not_change(monitor, monkeypatch):
    table = {"a": np.ones(2)}
    assert monitor._state_transfer_ok((table,), {}) is True
    # drawing from a generator is what it is passed for; a lock cannot travel
    for refused in (
        np.random.default_rng(0),
        np.random.RandomState(0),
        random.Random(0),
        threading.Lock(),
    ):
        assert monitor._state_transfer_ok((table, refused), {}) is False
    monkeypatch.setattr(ov, "_check_worker_state", False)
    assert monitor._state_transfer_ok((table,), {}) is False
    assert monitor._state_transfer_ok(([1.0],), {}) is True


def test_an_array_written_back_may_not_show_through_an_argument_that_is_not(monitor):
    # the worker's copy of the dict would hold a view of its own, not of
    # the array the call writes
    a = np.zeros(4)
    assert monitor._state_transfer_ok(({"v": a[:2]}, a), {}) is False
    assert monitor._state_transfer_ok(({"v": [a[2:]]}, a), {}) is False
    assert monitor._state_transfer_ok(({"v": np.zeros(2)}, a), {}) is True


DECORATED_SRC = """
import functools
import numpy as np

REGISTRY = {}

def register(name):
    def put(fn):
        REGISTRY[name] = fn
        return fn
    return put

def passthrough(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    return wrapper

def saving(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        out = fn(*args, **kwargs)
        np.save("out.npy", out)
        return out
    return wrapper

@register("norm")
def registered(n):
    return float(np.linalg.norm(np.ones(n)))

@passthrough
def heavy(n):
    return float(np.dot(np.ones(n), np.ones(n)))

@passthrough
def light(n):
    return n + 1

@saving
def saved(n):
    return np.ones(n)
"""


def test_decorators_are_read_apart_from_the_body_they_decorate(monitor, make_module):
    mod = make_module(DECORATED_SRC)
    # The functions one decorator wraps are judged each by its own body.
    assert monitor._predict_heavy(mod.heavy) is True
    assert monitor._predict_heavy(mod.light) is False
    # A decorator line runs once, at definition: not part of a call.
    assert monitor._transitive_effect(mod.registered) is False
    # The decorator's own code runs at every call: read with the function.
    assert monitor._transitive_effect(mod.saved) is True
    assert monitor._transitive_effect(mod.heavy) is False
