"""Call interception: wrapper objects, scope/class/module wrapping, unwrapping,
the forward definition scan and the first-sight hook."""

from __future__ import annotations

import copy
import functools
import gc
import importlib.util
import logging
import os
import pickle
import subprocess
import sys
import textwrap
import types
import weakref
from pathlib import Path

import pytest
from overflow.in_process import InProcessClient

from fakes.subproc import check_clean_exit

ov = pytest.importorskip("nubera.overflow")

HEAVY_SRC = """
import numpy as np

def crunch(a):
    "Dot product of a with itself."
    return np.dot(a, a)

def light(x):
    return x + 1

heavy_lambda = lambda a: np.dot(a, a)
"""


# --- helpers ----------------------------------------------------------------

_counter = [0]


def load_module(tmp_path, source, name=None):
    """Imports `source` from a real file under tmp_path (user code)."""
    _counter[0] += 1
    name = name or f"icpt_mod_{_counter[0]}"
    path = tmp_path / f"{name}.py"
    path.write_text(textwrap.dedent(source))
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[name] = mod
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture
def modules():
    before = set(sys.modules)
    yield
    for name in set(sys.modules) - before:
        if name.startswith("icpt_"):
            del sys.modules[name]


@pytest.fixture
def monitor(modules):
    mon = ov._OverflowMonitor(policy="off")
    mon.start(None)
    yield mon
    mon.stop()


class FakeMonitor:
    """Stands in for the monitor: records dispatches, runs them locally."""

    def __init__(self, *, running=True, heavy=True):
        self._running = running
        self._demoted = set()
        self._offload_incompatible = set()
        self.heavy = heavy
        self.calls = []

    def _predict_heavy(self, func):
        return self.heavy

    def _relaxed_heavy(self, func):
        return False

    def _dispatch(self, func, args, kwargs, sig, name, thunk, is_method=False):
        self.calls.append((func, args, kwargs, sig, name, thunk, is_method))
        return thunk()


def target(a, b=2, **kw):
    "Target doc."
    return (a, b, kw)


class Widget:
    def __init__(self, v):
        self.v = v

    def scale(this, k, **kw):  # a keyword named self reaches **kw
        "Scale doc."
        return (this.v * k, kw)


# --- wrapper objects ----------------------------------------------------------


def test_function_wrapper_looks_like_the_function():
    w = ov._OverflowCallable(target, FakeMonitor())
    assert (w.__name__, w.__qualname__, w.__module__, w.__doc__) == (
        "target",
        "target",
        __name__,
        "Target doc.",
    )
    assert w.__wrapped__ is target and w._original is target
    assert w._overflow_wrapped is True
    assert w._sig == ov._sig_key(target)
    assert w.__code__ is target.__code__  # what the wrapper lacks is the function's
    assert type(w).__slots__ == ("_original", "_monitor", "_sig", "__dict__")


@pytest.fixture
def counted():
    """A fresh function carrying attributes of its own, as a counting program keeps."""

    def fit(x, k: int = 1, *, scale: float = 2.0) -> float:
        "Fit doc."
        return x * k * scale

    fit.calls = 0
    return fit


def test_attributes_a_function_wrapper_lacks_are_the_functions(counted):
    w = ov._OverflowCallable(counted, FakeMonitor())
    w.calls += 1
    w.stats = {"n": 1}
    assert counted.calls == 1 and counted.stats is w.stats and "calls" not in vars(w)
    del w.stats
    assert not hasattr(counted, "stats") and not hasattr(w, "stats")
    with pytest.raises(AttributeError, match="missing"):
        _ = w.missing
    with pytest.raises(AttributeError):
        del w.missing
    assert (w.__defaults__, w.__kwdefaults__, w.__annotations__) == (
        (1,),
        {"scale": 2.0},
        {"k": "int", "scale": "float", "return": "float"},
    )
    w.__defaults__ = (3,)
    assert counted.__defaults__ == (3,) and w(1) == 6.0


@pytest.mark.parametrize(
    "name, value",
    [
        pytest.param("__doc__", "Wrapper doc.", id="doc"),
        pytest.param("__name__", "renamed", id="name"),
        pytest.param("__qualname__", "Q.renamed", id="qualname"),
        pytest.param("__module__", "elsewhere", id="module"),
        pytest.param("__wrapped__", None, id="wrapped"),
        pytest.param("_overflow_wrapped", False, id="marker"),
    ],
)
def test_a_function_wrappers_own_names_stay_its_own(counted, name, value):
    w = ov._OverflowCallable(counted, FakeMonitor())
    before = getattr(counted, name, "absent")
    setattr(w, name, value)
    assert getattr(w, name) == value and getattr(counted, name, "absent") == before


def test_a_function_wrappers_slots_stay_its_own(counted):
    w = ov._OverflowCallable(counted, FakeMonitor())
    w._monitor = None
    assert w._monitor is None and not hasattr(counted, "_monitor")
    with pytest.raises(TypeError, match="__class__ assignment"):
        w.__class__ = type("Other", (), {})
    assert type(counted) is types.FunctionType


def test_a_function_wrapper_is_equal_to_its_function_both_ways(counted):
    w = ov._OverflowCallable(counted, FakeMonitor())
    again = ov._OverflowCallable(counted, None)
    other = ov._OverflowCallable(target, FakeMonitor())
    assert w == counted and counted == w and not (w != counted) and not (counted != w)
    assert w == again and w != other and w != target and target != w
    assert hash(w) == hash(counted) == hash(again)
    assert {counted: "plain"}[w] == "plain" and {w: "wrapped"}[counted] == "wrapped"
    assert len({w, counted, again}) == 1 and counted in [w] and w in [counted]
    with pytest.raises(TypeError):
        _ = w < counted


def test_bound_wrappers_keep_their_own_equality():
    obj = Widget(2)
    bw = ov._BoundOverflow(Widget.scale, obj, FakeMonitor(), ("k",), "scale")
    assert bw != obj.scale and obj.scale != bw
    assert bw == ov._BoundOverflow(Widget.scale, obj, None, ("k",), "scale")


def test_tables_of_the_engine_tell_wrappers_and_functions_apart(tmp_path, modules):
    # Both the wrapper and its function are equal and hash alike; the
    # registries are keyed by identity, so wrapping, rescanning and stopping
    # still see which place holds which.
    mod = load_module(tmp_path, HEAVY_SRC + "alias = crunch\n")
    raw = mod.crunch
    mon = ov._OverflowMonitor(policy="off")
    mon._caller_globals = mod.__dict__
    mon.start()
    try:
        assert type(mod.crunch) is ov._OverflowCallable and mod.alias is raw
        assert mod.crunch == mod.alias and id(raw) in mon._wrapped
        wrapped = dict(mon._wrapped)
        mon._wrap_scope(mod.__dict__)
        assert mod.alias is raw and mon._wrapped == wrapped
    finally:
        mon.stop()
    assert mod.crunch is raw and mod.alias is raw and mon._wrapped == {}


def test_copies_of_a_function_wrapper_are_the_wrapper(counted):
    w = ov._OverflowCallable(counted, FakeMonitor())
    config = {"step": w, "rates": [1.0]}
    copied = copy.deepcopy(config)
    assert copied["step"] is w and copied["rates"] is not config["rates"]
    assert copy.copy(w) is w


def test_every_wrapper_has_the_functions_signature(counted):
    import inspect
    import pydoc
    import typing

    w = ov._OverflowCallable(counted, FakeMonitor())
    method = ov._OverflowMethod(Widget.scale, FakeMonitor(), "scale")
    bw = ov._BoundOverflow(Widget.scale, Widget(2), FakeMonitor(), ("k",), "scale")
    assert inspect.signature(w) == inspect.signature(counted)
    assert inspect.signature(method) == inspect.signature(Widget.scale)
    assert inspect.signature(bw) == inspect.signature(Widget(2).scale)
    assert str(inspect.signature(bw)) == "(k, **kw)"
    assert typing.get_type_hints(w) == typing.get_type_hints(counted)
    assert (
        pydoc.render_doc(w, renderer=pydoc.plaintext).splitlines()[2:]
        == pydoc.render_doc(counted, renderer=pydoc.plaintext).splitlines()[2:]
    )
    assert (bw.__doc__, bw.__qualname__, bw.__module__) == ("Scale doc.", "Widget.scale", __name__)
    assert method(Widget(3), 2) == (6, {})


def _each_wrapper(counted):
    return {
        "function": ov._OverflowCallable(counted, FakeMonitor()),
        "method": ov._OverflowMethod(Widget.scale, FakeMonitor(), "scale"),
        "bound": ov._BoundOverflow(Widget.scale, Widget(2), FakeMonitor(), ("k",), "scale"),
    }


@pytest.mark.parametrize("kind", ["function", "method", "bound"])
def test_every_wrapper_takes_weak_references(counted, kind):
    w = _each_wrapper(counted)[kind]
    seen = []
    ref = weakref.ref(w, seen.append)
    table = weakref.WeakKeyDictionary()
    table[w] = "handler"
    finalizer = weakref.finalize(w, seen.append, "finalized")
    assert ref() is w and table[w] == "handler" and finalizer.alive
    del w
    gc.collect()
    assert ref() is None and len(table) == 0 and len(seen) == 2 and ref in seen


def test_a_wrapper_shows_as_the_function_or_bound_method(counted):
    import types

    widget = Widget(2)
    w = ov._OverflowCallable(counted, FakeMonitor())
    method = ov._OverflowMethod(Widget.scale, FakeMonitor(), "scale")
    bw = ov._BoundOverflow(Widget.scale, widget, FakeMonitor(), ("k",), "scale")
    assert repr(w) == repr(counted) and str(w) == str(counted)
    assert repr(method) == repr(Widget.scale)
    assert repr(bw) == repr(types.MethodType(Widget.scale, widget))


def test_help_on_a_bound_wrapper_shows_the_method():
    import inspect
    import pydoc

    widget = Widget(2)
    bw = ov._BoundOverflow(Widget.scale, widget, FakeMonitor(), ("k",), "scale")
    text = pydoc.render_doc(bw, renderer=pydoc.plaintext)
    plain = pydoc.render_doc(widget.scale, renderer=pydoc.plaintext)
    # The page documents the method as the plain one does, after the title.
    assert text.splitlines()[2:4] == ["scale(k, **kw)", "    Scale doc."]
    assert plain.splitlines()[2].startswith("scale(k, **kw)")
    assert "__call__" not in text and "_BoundOverflow(" not in text
    assert inspect.isroutine(bw) and not inspect.ismethod(bw)
    assert bw.__get__(Widget(3), Widget) is bw  # bound already, as a bound method is


def test_a_bound_wrapper_of_a_callable_without_signature_has_none():
    import inspect

    bw = ov._BoundOverflow(getattr, Widget(2), FakeMonitor(), ("k",), "n")
    assert not hasattr(bw, "__signature__")
    with pytest.raises(ValueError):
        inspect.signature(bw)


def test_wrappers_of_bare_callables_take_the_fallback_names():
    class Bare:
        __slots__ = ()

        def __call__(self):
            return 1

        def __getattribute__(self, name):
            if name in ("__name__", "__qualname__", "__module__", "__doc__"):
                raise AttributeError(name)
            return object.__getattribute__(self, name)

    w = ov._OverflowCallable(Bare(), None)
    assert (w.__name__, w.__qualname__, w.__module__, w.__doc__) == ("func", "func", None, None)
    m = ov._OverflowMethod(Bare(), None, "given")
    assert (m.__name__, m.__qualname__) == ("given", "given")
    assert not hasattr(m, "__wrapped__")


@pytest.mark.parametrize(
    "monitor_obj",
    [
        pytest.param(None, id="no monitor"),
        pytest.param(FakeMonitor(running=False), id="stopped monitor"),
    ],
)
def test_stopped_wrappers_call_straight_through(monitor_obj):
    w = ov._OverflowCallable(target, monitor_obj)
    assert w(1, b=3, self="s") == (1, 3, {"self": "s"})
    bw = ov._BoundOverflow(Widget.scale, Widget(2), monitor_obj, ("k",), "scale")
    assert bw(5, self="s") == (10, {"self": "s"})
    if monitor_obj is not None:
        assert monitor_obj.calls == []


def test_function_wrapper_dispatches_with_its_own_call():
    mon = FakeMonitor()
    w = ov._OverflowCallable(target, mon)
    assert w(1, self="me") == (1, 2, {"self": "me"})
    func, args, kwargs, sig, name, thunk, is_method = mon.calls[0]
    assert func is target and args == (1,) and kwargs == {"self": "me"}
    assert sig == w._sig and name == "target" and is_method is False
    assert thunk.__qualname__ == "_OverflowCallable.__call__.<locals>.<lambda>"
    # The thunk reads the wrapped function again each time it runs.
    w._original = lambda *a, **k: "swapped"
    assert thunk() == "swapped"


def test_thunk_passes_a_copy_of_the_keywords():
    seen = []

    def grab(**kw):
        kw["added"] = 1
        seen.append(kw)

    mon = FakeMonitor()
    ov._OverflowCallable(grab, mon)(x=1)
    kwargs, thunk = mon.calls[0][2], mon.calls[0][5]
    thunk()
    assert kwargs == {"x": 1} and seen[0] is not kwargs


def test_bound_wrapper_dispatches_with_the_instance_first():
    mon = FakeMonitor()
    obj = Widget(3)
    bw = ov._BoundOverflow(Widget.scale, obj, mon, ("sig",), "alias")
    assert bw(2, self="kw") == (6, {"self": "kw"})
    func, args, kwargs, sig, name, thunk, is_method = mon.calls[0]
    assert func is Widget.scale and args == (obj, 2) and kwargs == {"self": "kw"}
    assert (sig, name, is_method) == (("sig",), "alias", True)
    assert thunk.__qualname__ == "_BoundOverflow.__call__.<locals>.<lambda>"
    assert bw.__func__ is Widget.scale and bw.__self__ is obj and bw.__name__ == "scale"
    assert not hasattr(bw, "_overflow_wrapped")


def test_user_exceptions_propagate_unchanged():
    def boom():
        raise KeyError("mine")

    for mon in (None, FakeMonitor()):
        with pytest.raises(KeyError, match="mine"):
            ov._OverflowCallable(boom, mon)()


BOUND_SRC = """
import numpy as np

class Model:
    def __init__(this, v):
        this.v = v

    def fit(this, k, *rest, **kw):
        return np.dot(this.v, k), rest, kw
"""


@pytest.mark.parametrize(
    "call, rest",
    [
        pytest.param(lambda bw: bw(2, self="kw"), (), id="vector call"),
        pytest.param(lambda bw: functools.partial(bw, 2)(self="kw"), (), id="call from a tuple"),
        pytest.param(
            lambda bw: bw(2, *range(9), self="kw"),
            tuple(range(9)),
            id="more arguments than fit on the small stack",
        ),
    ],
)
def test_running_monitor_runs_a_bound_call_with_the_callers_arguments(
    monitor, tmp_path, call, rest
):
    mod = load_module(tmp_path, BOUND_SRC)
    monitor._wrap_scope(mod.__dict__)
    obj = mod.Model(3)
    bw = obj.fit
    assert type(bw) is ov._BoundOverflow
    assert call(bw) == (6, rest, {"self": "kw"})


class Holder:
    def run(self, x):
        return x * 2


@pytest.fixture
def method_wrapper():
    mon = FakeMonitor()
    raw = Holder.__dict__["run"]
    desc = ov._OverflowMethod(raw, mon, "run")
    Holder.run = desc
    yield mon, raw, desc
    Holder.run = raw


def test_method_wrapper_on_the_class_gives_the_raw_function(method_wrapper):
    mon, raw, _ = method_wrapper
    assert Holder.run is raw
    assert Holder.run(Holder(), 4) == 8 and mon.calls == []


@pytest.mark.parametrize(
    "setup",
    [
        pytest.param(lambda m, sig: setattr(m, "_running", False), id="stopped"),
        pytest.param(lambda m, sig: m._demoted.add(sig), id="demoted"),
        pytest.param(lambda m, sig: m._offload_incompatible.add(sig), id="incompatible"),
        pytest.param(lambda m, sig: setattr(m, "heavy", False), id="not heavy"),
    ],
)
def test_method_wrapper_hands_out_plain_bound_methods(method_wrapper, setup):
    mon, raw, desc = method_wrapper
    setup(mon, desc._sig)
    bound = Holder().run
    assert type(bound).__name__ == "method" and bound.__func__ is raw
    assert bound(3) == 6 and mon.calls == []


def test_heavy_method_lookup_gives_equal_bound_wrappers(method_wrapper):
    mon, raw, desc = method_wrapper
    a, b = Holder(), Holder()
    first, second = a.run, a.run
    assert type(first) is ov._BoundOverflow and first is not second
    assert first == second and hash(first) == hash(second)
    assert first != b.run
    assert (first == raw.__get__(a)) is False
    assert first(5) == 10 and mon.calls[0][1] == (a, 5)


def test_function_wrapper_on_a_class_binds_the_function():
    mon = FakeMonitor()

    class C:
        pass

    C.f = ov._OverflowCallable(lambda self, x: (self, x), mon)
    c = C()
    assert c.f(1) == (c, 1) and mon.calls == []


def test_pickling_gives_back_the_plain_objects():
    w = ov._OverflowCallable(target, FakeMonitor())
    # found by its name (which holds the plain function here): pickled by name
    assert w.__reduce__() == (ov._load_by_name, (target.__module__, "target"))
    assert ov._load_by_name(target.__module__, "target") is target
    local = ov._OverflowCallable(lambda x: x, FakeMonitor())
    assert local.__reduce__() == (ov._identity, (local._original,))
    assert ov._identity(target) is target
    assert copy.copy(w) is w and copy.deepcopy(w) is w  # as a function copies
    # The reconstructor travels by value, so a worker without this package
    # gets the plain function back.
    cloudpickle = pytest.importorskip("cloudpickle")
    assert cloudpickle.loads(cloudpickle.dumps(w))(1) == target(1)
    assert b"_make_function" in cloudpickle.dumps(ov._identity)
    assert ov._identity.__qualname__ == "_identity_factory.<locals>.identity"
    assert ov._identity.__module__ == "nubera.overflow"
    m = ov._OverflowMethod(Holder.__dict__["run"], None, "run")
    assert copy.copy(m) is Holder.__dict__["run"]


def test_a_wrapper_in_its_functions_place_pickles_by_name(monkeypatch):
    home = types.ModuleType("pickled_wrapper_home")
    exec("def f(x):\n    return x + 1\n", home.__dict__)
    monkeypatch.setitem(sys.modules, home.__name__, home)
    original = home.f
    home.f = ov._OverflowCallable(original, FakeMonitor())
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(home.f, protocol)) is original
    # cloudpickle sends the function itself, not a name a worker may lack
    cloudpickle = pytest.importorskip("cloudpickle")
    payload = cloudpickle.dumps(home.f)
    assert b"_load_by_name" not in payload and b"_make_function" in payload
    assert cloudpickle.loads(payload)(1) == 2


def test_copying_a_bound_wrapper_looks_the_method_up_again(method_wrapper):
    obj = Holder()
    bw = obj.run
    assert bw.__reduce__() == (getattr, (obj, "run"))
    again = copy.copy(bw)
    assert type(again) is ov._BoundOverflow and again == bw


def _turn_light(mon, sig):
    mon._predict_cache[sig] = False
    mon._relaxed_cache[sig] = False


def _give_plain_the_fit_code(mon, model):
    vars(model)["plain"]._func.__code__ = vars(model)["fit"]._func.__code__


@pytest.mark.parametrize(
    "member, change, wrapped",
    [
        pytest.param("fit", lambda mon, m, sig: None, True, id="nothing changed, heavy"),
        pytest.param("plain", lambda mon, m, sig: None, False, id="nothing changed, light"),
        pytest.param("fit", lambda mon, m, sig: mon._demoted.add(sig), False, id="demoted"),
        pytest.param(
            "fit", lambda mon, m, sig: mon._offload_incompatible.add(sig), False, id="incompatible"
        ),
        pytest.param(
            "fit", lambda mon, m, sig: _turn_light(mon, sig), False, id="verdicts turned light"
        ),
        pytest.param(
            "fit",
            lambda mon, m, sig: (
                setattr(mon, "_predict_cache", {sig: False}),
                setattr(mon, "_relaxed_cache", {sig: False}),
            ),
            False,
            id="verdict caches replaced",
        ),
        pytest.param(
            "plain", lambda mon, m, sig: mon._learned_heavy.add(sig), True, id="learned heavy"
        ),
        pytest.param(
            "plain",
            lambda mon, m, sig: mon._predict_cache.__setitem__(sig, True),
            True,
            id="strict verdict turned heavy",
        ),
        pytest.param(
            "plain",
            lambda mon, m, sig: mon._relaxed_cache.__setitem__(sig, True),
            True,
            id="relaxed verdict turned heavy",
        ),
        pytest.param(
            "plain",
            lambda mon, m, sig: _give_plain_the_fit_code(mon, m),
            True,
            id="function given heavy code",
        ),
        pytest.param("fit", lambda mon, m, sig: mon.stop(), False, id="monitor stopped"),
        pytest.param(
            "fit",
            lambda mon, m, sig: setattr(
                vars(m)["fit"], "_monitor", ov._OverflowMonitor(policy="off")
            ),
            False,
            id="wrapper given a stopped monitor",
        ),
        pytest.param(
            "fit",
            lambda mon, m, sig: (
                setattr(vars(m)["fit"], "_sig", ("elsewhere.py", "f", 1)),
                mon._demoted.add(("elsewhere.py", "f", 1)),
            ),
            False,
            id="wrapper given a demoted key",
        ),
    ],
)
def test_a_repeated_method_lookup_answers_as_the_tests_would_now(
    monitor, tmp_path, member, change, wrapped
):
    # The first lookups work the verdict out; the later ones may reuse it, and
    # must see every change to what it was worked out from.
    mod = load_module(tmp_path, CLASS_SRC)
    monitor._wrap_scope(mod.__dict__)
    obj = mod.Model()
    desc = vars(mod.Model)[member]
    first = [type(getattr(obj, member)) for _ in range(3)]
    assert first == [ov._BoundOverflow if member == "fit" else types.MethodType] * 3
    change(monitor, mod.Model, desc._sig)
    found = getattr(obj, member)
    assert type(found) is (ov._BoundOverflow if wrapped else types.MethodType)
    assert found.__func__ is desc._func and found.__self__ is obj


def test_a_looked_up_bound_wrapper_keeps_the_attributes_of_its_lookup(monitor, tmp_path):
    mod = load_module(tmp_path, CLASS_SRC)
    monitor._wrap_scope(mod.__dict__)
    obj, other = mod.Model(), mod.Model()
    raw = vars(mod.Model)["fit"]._func
    expected = {"__func__": raw, "__self__": obj, "__name__": "fit"}
    rebound = obj.fit
    rebound._func, rebound._obj = len, other
    noted = obj.fit
    noted.note = 1
    replaced = obj.fit
    replaced.__dict__ = {"x": 1}
    made = ov._BoundOverflow(raw, obj, monitor, vars(mod.Model)["fit"]._sig, "fit")
    assert vars(rebound) == expected and rebound.__name__ == "fit"
    assert vars(noted) == {**expected, "note": 1}
    assert vars(replaced) == {"x": 1} and replaced._func is raw
    assert vars(made) == expected


# --- scope, module and class wrapping -----------------------------------------

CLASS_SRC = (
    HEAVY_SRC
    + """
import enum

class Model:
    def fit(self, a):
        return np.dot(a, a)

    def plain(self):
        return 1

    def _private(self):
        return 2

    @staticmethod
    def st():
        return 3

    @classmethod
    def cm(cls):
        return 4

    @property
    def prop(self):
        return 5

class OnlyStatic:
    @staticmethod
    def st():
        return 1

class Failure(Exception):
    def detail(self):
        return 1

class Colour(enum.Enum):
    RED = 1

    def shade(self):
        return 1
"""
)


def test_scope_wraps_heavy_functions_and_public_methods(monitor, tmp_path):
    mod = load_module(tmp_path, CLASS_SRC)
    raw_light = mod.light
    monitor._wrap_scope(mod.__dict__)
    assert type(mod.crunch) is ov._OverflowCallable
    assert type(mod.heavy_lambda) is ov._OverflowCallable
    assert mod.light is raw_light
    d = mod.Model.__dict__
    assert type(d["fit"]) is ov._OverflowMethod and type(d["plain"]) is ov._OverflowMethod
    assert not any(type(d[n]) is ov._OverflowMethod for n in ("_private", "st", "cm", "prop"))
    for cls in (mod.OnlyStatic, mod.Failure, mod.Colour):
        assert id(cls) not in monitor._wrapped_classes
        assert not any(type(v) is ov._OverflowMethod for v in vars(cls).values())
    assert id(mod.Model) in monitor._wrapped_classes
    assert [n for n, _ in monitor._wrapped_classes[id(mod.Model)][1]] == ["fit", "plain"]
    assert mod.crunch.__doc__ == "Dot product of a with itself."


def test_rescan_changes_nothing(monitor, tmp_path):
    mod = load_module(tmp_path, CLASS_SRC)
    monitor._wrap_scope(mod.__dict__)
    before = (dict(monitor._wrapped), dict(monitor._wrapped_classes), mod.crunch)
    monitor._wrap_scope(mod.__dict__)
    assert (dict(monitor._wrapped), dict(monitor._wrapped_classes), mod.crunch) == before


def test_wrap_methods_off_leaves_classes_alone(monitor, tmp_path):
    mod = load_module(tmp_path, CLASS_SRC)
    monitor._wrap_methods = False
    monitor._wrap_scope(mod.__dict__)
    assert type(mod.__dict__["Model"]) is type
    assert type(mod.Model.__dict__["fit"]).__name__ == "function"


@pytest.mark.parametrize(
    "value, expected",
    [
        pytest.param(None, True, id="unset"),
        pytest.param(" ON ", True, id="true word, any case"),
        pytest.param("0", False, id="zero"),
        pytest.param("maybe", False, id="other word"),
    ],
)
def test_wrap_methods_setting_is_read_at_construction(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("NUBERA_OVERFLOW_WRAP_METHODS", raising=False)
    else:
        monkeypatch.setenv("NUBERA_OVERFLOW_WRAP_METHODS", value)
    assert ov._OverflowMonitor(policy="off")._wrap_methods is expected


def test_one_function_gets_one_wrapper(monitor, tmp_path):
    mod = load_module(tmp_path, HEAVY_SRC + "alias = crunch\n")
    raw = mod.crunch
    monitor._wrap_scope(mod.__dict__)
    assert type(mod.crunch) is ov._OverflowCallable and mod.alias is raw
    assert monitor._wrapped[id(raw)] == (raw, "crunch", mod.__dict__)
    assert [v[1] for v in monitor._wrapped.values()] == ["crunch", "heavy_lambda"]


def test_user_modules_are_followed_once(monitor, tmp_path):
    # Two modules that import each other, both reaching one library module.
    (tmp_path / "icpt_lib.py").write_text(textwrap.dedent(HEAVY_SRC))
    (tmp_path / "icpt_a.py").write_text("import icpt_lib\nimport icpt_b\n")
    (tmp_path / "icpt_b.py").write_text(
        "import icpt_lib\nimport icpt_a\nfrom icpt_lib import crunch\n"
    )
    sys.path.insert(0, str(tmp_path))
    try:
        import icpt_a
    finally:
        sys.path.remove(str(tmp_path))
    lib, b = sys.modules["icpt_lib"], sys.modules["icpt_b"]
    raw = lib.crunch
    monitor._wrap_scope({"icpt_a": icpt_a})
    assert {id(icpt_a), id(b), id(lib)} <= monitor._wrapped_modules
    # Depth first: the library is met through icpt_a before icpt_b's copy.
    assert type(lib.crunch) is ov._OverflowCallable and b.crunch is raw
    assert [v[1] for v in monitor._wrapped.values()] == ["crunch", "heavy_lambda"]


def test_failing_entries_are_skipped_silently(monitor, tmp_path, caplog):
    class Loud:
        def __getattr__(self, name):
            raise RuntimeError("no attributes here")

    mod = load_module(tmp_path, HEAVY_SRC)
    ns = {"loud": Loud(), 7: "not a str", "crunch": mod.crunch}
    with caplog.at_level(logging.DEBUG, logger="nubera.overflow"):
        monitor._wrap_scope(ns)
    assert type(ns["crunch"]) is ov._OverflowCallable
    assert caplog.records == []


def test_scan_never_wraps_over_a_name_rebound_since_its_snapshot(monitor, tmp_path):
    # Stands in for the program rebinding a name on its own thread while a
    # rescan runs on the sampler's: the scan's snapshot still holds the old
    # function, and its wrapper must not replace the new binding.
    mod = load_module(tmp_path, HEAVY_SRC + "def other(a):\n    return np.dot(a, a)\n")
    ns = {}

    class Rebinds:
        # Callable: the scan asks it for its code (its marker is read from
        # its own dict, which runs nothing of it).
        def __call__(self):
            pass

        def __getattr__(self, name):
            ns["crunch"] = mod.other
            raise AttributeError(name)

    ns.update({"rebinds": Rebinds(), "crunch": mod.crunch})
    monitor._wrap_scope(ns)
    assert ns["crunch"] is mod.other and id(mod.crunch) not in monitor._wrapped
    monitor._wrap_scope(ns)
    assert type(ns["crunch"]) is ov._OverflowCallable and ns["crunch"]._original is mod.other


# --- unwrapping ---------------------------------------------------------------


def test_unwrap_restores_every_object(monitor, tmp_path):
    mod = load_module(tmp_path, CLASS_SRC)
    before = dict(mod.__dict__)
    before_cls = dict(vars(mod.Model))
    monitor._wrap_scope(mod.__dict__)
    monitor._unwrap_all()
    assert all(mod.__dict__[k] is v for k, v in before.items())
    assert all(vars(mod.Model)[k] is v for k, v in before_cls.items())
    assert (monitor._wrapped, monitor._wrapped_classes, monitor._wrapped_modules) == ({}, {}, set())


def test_stop_unwraps(tmp_path, modules):
    mod = load_module(tmp_path, CLASS_SRC)
    raw = mod.crunch
    mon = ov._OverflowMonitor(policy="off")
    mon.start(None)
    mon._wrap_scope(mod.__dict__)
    mon.stop()
    assert mod.crunch is raw and type(vars(mod.Model)["fit"]).__name__ == "function"


def test_unwrap_leaves_the_users_changes(monitor, tmp_path, caplog):
    mod = load_module(tmp_path, CLASS_SRC + "def other(a):\n    return np.dot(a, a)\n")
    monitor._wrap_scope(mod.__dict__)
    del mod.crunch
    mod.other = "rebound"

    def replacement(self, a):
        return 0

    mod.Model.fit = replacement
    with caplog.at_level(logging.DEBUG, logger="nubera.overflow"):
        monitor._unwrap_all()
    assert not hasattr(mod, "crunch") and mod.other == "rebound"
    assert mod.Model.__dict__["fit"] is replacement
    assert caplog.records == []


def test_unwrap_failure_is_logged_and_the_rest_restored(monitor, tmp_path, caplog):
    class Guarded(dict):
        locked = False

        def __setitem__(self, key, value):
            if self.locked and key == "crunch":
                raise PermissionError("read-only")
            super().__setitem__(key, value)

    mod = load_module(tmp_path, HEAVY_SRC + "def other(a):\n    return np.dot(a, a)\n")
    ns = Guarded(crunch=mod.crunch, other=mod.other)
    monitor._wrap_scope(ns)
    ns.locked = True
    with caplog.at_level(logging.ERROR, logger="nubera.overflow"):
        monitor._unwrap_all()
    assert [r.getMessage() for r in caplog.records] == ["Failed to unwrap crunch: read-only"]
    assert ns["other"] is mod.other and monitor._wrapped == {}


def test_unwrap_keeps_the_latest_definition_of_a_rebound_name(monitor, tmp_path):
    mod = load_module(tmp_path, HEAVY_SRC)
    first = mod.crunch
    ns = {"crunch": first}
    monitor._wrap_scope(ns)
    second = load_module(tmp_path, HEAVY_SRC).crunch
    ns["crunch"] = second
    monitor._wrap_scope(ns)
    assert len(monitor._wrapped) == 2
    monitor._unwrap_all()
    assert ns["crunch"] is second and monitor._wrapped == {}


# --- forward definition scan ----------------------------------------------------

FORWARD_SRC = """
def top(): pass
async def atop(): pass
def _private(): pass
def __dunder__(): pass
if __name__ == "__main__":
    def in_if(): pass
elif True:
    def in_elif(): pass
else:
    def in_else(): pass
try:
    def in_try(): pass
except ImportError:
    def in_handler(): pass
else:
    def in_try_else(): pass
finally:
    with open(__file__) as f:
        if True:
            def deep(): pass
            import os.path
            import numpy.linalg as la, _private_mod
            from . import sibling as sib
            from json import *
            from __future__ import annotations
for i in range(1):
    def in_loop(): pass
while False:
    def in_while(): pass
class K:
    def method(self): pass
class _Hidden: pass
def outer():
    def nested(): pass
    import inner_only
def top(): pass
"""

FORWARD_IMPORTS = {"os", "la", "sib"}

FORWARD_NAMES = {
    "K",
    "top",
    "atop",
    "outer",
    "in_if",
    "in_elif",
    "in_else",
    "in_try",
    "in_handler",
    "in_try_else",
    "deep",
}


class FakeFrame:
    def __init__(self, filename):
        self.f_code = type("Code", (), {"co_filename": filename})()


@pytest.mark.parametrize(
    "content, expected, imports",
    [
        pytest.param(
            FORWARD_SRC.encode(), FORWARD_NAMES, FORWARD_IMPORTS, id="statements that are walked"
        ),
        pytest.param(
            b"\xef\xbb\xbf" + FORWARD_SRC.encode(),
            FORWARD_NAMES,
            FORWARD_IMPORTS,
            id="byte-order mark",
        ),
        pytest.param(b"# coding: latin-1\ndef f(): pass\n", {"f"}, set(), id="coding line ignored"),
        pytest.param(b"def f(:\n", set(), set(), id="syntax error"),
        pytest.param(b"def f(): return '\xff'\n", set(), set(), id="invalid utf-8"),
    ],
)
def test_forward_scan_collects_public_top_level_definitions(tmp_path, content, expected, imports):
    path = tmp_path / "caller.py"
    path.write_bytes(content)
    mon = ov._OverflowMonitor(policy="off")
    mon._forward_scan(FakeFrame(str(path)))
    assert mon._forward_names == expected
    assert mon._forward_imports == imports


@pytest.mark.parametrize(
    "filename",
    [
        pytest.param("", id="empty"),
        pytest.param("<stdin>", id="interactive"),
        pytest.param("/nonexistent/caller.py", id="missing file"),
        pytest.param(__file__ + "\x00.py", id="NUL in the name: no shorter name is read"),
    ],
)
def test_forward_scan_without_a_readable_file_finds_nothing(filename):
    mon = ov._OverflowMonitor(policy="off")
    mon._forward_scan(FakeFrame(filename))
    assert mon._forward_names == set()


def test_forward_pending_follows_the_callers_globals():
    mon = ov._OverflowMonitor(policy="off")
    mon._forward_names.update({"a", "b"})
    assert mon._forward_pending() is False  # no caller globals yet
    ns = {"a": 1}
    mon._caller_globals = ns
    assert mon._forward_pending() is True
    ns["b"] = "anything counts"
    assert mon._forward_pending() is False


# --- first-sight hook and rescans ------------------------------------------------


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


@pytest.mark.parametrize(
    "rescan",
    [
        pytest.param(lambda mon: mon._periodic_rescan(), id="load-gate sample"),
        pytest.param(
            lambda mon: mon._dispatch(len, ((),), {}, ("k",), "len", lambda: 0), id="dispatch"
        ),
    ],
)
def test_rescan_after_stop_never_wraps(tmp_path, modules, rescan):
    mod = load_module(tmp_path, HEAVY_SRC)
    clock = Clock()
    mon = ov._OverflowMonitor(policy="off", clock=clock)
    mon.start(None)
    ns = {}
    mon._caller_globals = ns
    mon._forward_names.add("crunch")
    mon._forward_open = True
    mon._hook_started_at = clock.now
    mon.stop()
    ns["crunch"] = mod.crunch
    rescan(mon)
    assert ns["crunch"] is mod.crunch and mon._wrapped == {}


def test_periodic_rescan_runs_only_inside_the_window(tmp_path, modules):
    mod = load_module(tmp_path, HEAVY_SRC)
    clock = Clock()
    mon = ov._OverflowMonitor(policy="off", clock=clock)
    mon.start(None)
    try:
        ns = {"crunch": mod.crunch}
        mon._caller_globals = ns
        mon._forward_names.update({"crunch", "later"})
        mon._forward_open = True
        mon._hook_started_at = clock.now
        mon._periodic_rescan()
        assert type(ns["crunch"]) is ov._OverflowCallable and mon._forward_open is True
        clock.now += ov._HOOK_DEADLINE  # at the deadline the window closes
        ns["later"] = mod.crunch
        mon._periodic_rescan()
        assert mon._forward_open is False
    finally:
        mon.stop()


def test_hook_needs_a_caller_frame():
    mon = ov._OverflowMonitor(policy="off")
    mon._install_hook()
    assert mon._hook_installed is False and mon._hook_fn is None


def _run_script(tmp_path, source, env_extra=None, args=()):
    script = tmp_path / "user_script.py"
    script.write_text(textwrap.dedent(source))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    env["PYTHONPATH"] = str(Path(ov.__file__).resolve().parents[1])
    env.update(env_extra or {})
    return check_clean_exit(
        subprocess.run(
            [sys.executable, str(script), *args],
            capture_output=True,
            text=True,
            timeout=60,
            env=env,
            cwd=str(tmp_path),
        )
    )


def test_function_defined_after_overflow_is_wrapped_before_its_first_call(tmp_path):
    out = _run_script(
        tmp_path,
        """
        import numpy as np
        from nubera.overflow import overflow
        def early(a):
            return np.dot(a, a)
        mon = overflow(policy="off", verbose=False)
        print("pending", sorted(mon._forward_names), mon._hook_installed, type(early).__name__)
        def crunch(a):
            return np.dot(a, a)
        print("first", type(crunch).__name__, crunch(np.ones(3)))
        def later(a):
            return np.dot(a, a)
        print("second", type(later).__name__, mon._hook_installed)
        mon.stop()
        print("stopped", type(crunch).__name__, type(later).__name__)
    """,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "pending ['crunch', 'early', 'later'] True _OverflowCallable",
        "first _OverflowCallable 3.0",
        "second _OverflowCallable False",
        "stopped function function",
    ]


def test_hook_forwards_to_a_prior_trace_function_and_gives_it_back(tmp_path):
    out = _run_script(
        tmp_path,
        """
        import sys
        import numpy as np
        from nubera.overflow import overflow
        events = []
        def tracer(frame, event, arg):
            events.append(event)
            return tracer
        sys.settrace(tracer)
        mon = overflow(policy="off", verbose=False)
        def crunch(a):
            return np.dot(a, a)
        x = 1
        print("wrapped", type(crunch).__name__)
        print("restored", sys.gettrace() is tracer, "line" in events)
        sys.settrace(None)
    """,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["wrapped _OverflowCallable", "restored True True"]


def test_restart_on_the_thread_that_kept_the_old_hook_forwards_to_the_first_prior(tmp_path):
    # A stop on another thread leaves the monitor's hook on the installing
    # thread; a restart there must not take that hook as its own prior.
    out = _run_script(
        tmp_path,
        """
        import sys, threading
        import numpy as np
        from nubera.overflow import overflow
        events = []
        def tracer(frame, event, arg):
            events.append(event)
            return tracer
        sys.settrace(tracer)
        mon = overflow(policy="off", verbose=False)
        t = threading.Thread(target=mon.stop); t.start(); t.join()
        mon.start(sys._getframe())
        print("prior", mon._original_trace is tracer)
        events.clear()
        def crunch(a):
            return np.dot(a, a)
        print("wrapped", type(crunch).__name__, "line" in events)
        def later(a):
            return np.dot(a, a)
        print("restored", sys.gettrace() is tracer)
        sys.settrace(None)
        mon.stop()
    """,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "prior True",
        "wrapped _OverflowCallable True",
        "restored True",
    ]


def test_hook_leaves_other_tools_and_other_threads_trace_functions_alone(tmp_path):
    out = _run_script(
        tmp_path,
        """
        import sys, threading
        import numpy as np
        from nubera.overflow import overflow
        def tool(frame, event, arg):
            return None
        mon = overflow(policy="off", verbose=False)
        sys.settrace(tool)  # another tool takes over after the hook was installed
        mon.stop()
        print("tool kept", sys.gettrace() is tool)
        sys.settrace(None)
        mon = overflow(policy="off", verbose=False)
        hook = sys.gettrace()
        t = threading.Thread(target=mon.stop); t.start(); t.join()
        def crunch(a):
            return np.dot(a, a)
        print("stopped elsewhere", sys.gettrace() is hook, mon._hook_installed,
              type(crunch).__name__)
        sys.settrace(None)
    """,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["tool kept True", "stopped elsewhere True False function"]


REDEFINE_SRC = """
    import sys
    import numpy as np
    if sys.argv[1:]:
        from nubera.overflow import overflow
        mon = overflow(policy=sys.argv[1], verbose=False)
    def crunch(a):
        return np.dot(a, a)
    print("first", crunch(np.ones(3)))
    def crunch(a):
        return np.dot(a, a) * 2
    print("second", crunch(np.ones(3)), type(crunch).__name__)
    if sys.argv[1:]:
        mon.stop()
    print("after stop", crunch(np.ones(3)), type(crunch).__name__)
    # Still to come when the redefinition runs: the first-sight hook is
    # still watching, so the new function is wrapped too.
    def later(a):
        return np.dot(a, a)
"""


def test_stop_leaves_the_latest_definition_as_a_plain_run_does(tmp_path):
    def run(*args):
        out = _run_script(tmp_path, REDEFINE_SRC, args=args)
        assert out.returncode == 0, out.stderr
        return out.stdout.splitlines()

    plain, wrapped = run(), run("off")
    assert plain == ["first 3.0", "second 6.0 function", "after stop 6.0 function"]
    assert wrapped == ["first 3.0", "second 6.0 _OverflowCallable", "after stop 6.0 function"]


def test_monitor_restored_from_a_partial_state_scans_without_crashing(tmp_path):
    out = _run_script(
        tmp_path,
        """
        import numpy as np
        from nubera.overflow import _OverflowMonitor
        def crunch(a):
            return np.dot(a, a)
        m = _OverflowMonitor.__new__(_OverflowMonitor)
        m.__setstate__({"_running": True, "policy": "off"})
        print(m._wrapped, m._forward_names, m._hook_started_at, m._forward_pending())
        m._wrap_scope(globals())
        print(type(crunch).__name__)
        try:
            m.stop()
        except AttributeError as e:
            print("stop", type(e).__name__)
    """,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["None None None False", "function", "stop AttributeError"]


def test_two_stopped_hooks_forwarding_in_a_ring_do_not_crash(tmp_path):
    out = _run_script(
        tmp_path,
        """
        import sys, threading
        from nubera.overflow import _OverflowMonitor
        frame = sys._getframe()
        def arm(m):
            m.start(frame)
            m._forward_names.add("never_defined")
            m._forward_open = True
            m._install_hook()
        def stop_elsewhere(m):
            t = threading.Thread(target=m.stop); t.start(); t.join()
        m1 = _OverflowMonitor(policy="off", verbose=False); arm(m1); stop_elsewhere(m1)
        m2 = _OverflowMonitor(policy="off", verbose=False); arm(m2); stop_elsewhere(m2)
        arm(m1)
        for i in range(5):
            x = i
        m1.stop()
        sys.settrace(None)
        print("done")
    """,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["done"]


@pytest.fixture
def hooked(modules, tmp_path):
    """A running monitor whose hook counts as installed for a caller frame,
    without touching this thread's real trace function."""
    clock = Clock()
    mon = ov._OverflowMonitor(policy="off", clock=clock)
    mon.start(None)
    mod = load_module(tmp_path, HEAVY_SRC)
    ns = {}
    frame = sys._getframe()
    mon._caller_frame, mon._caller_globals = frame, ns
    mon._forward_names.update({"crunch", "later"})
    mon._forward_open = True
    mon._hook_installed, mon._hook_fn = True, object()
    mon._hook_started_at = clock.now
    yield mon, clock, ns, mod, frame
    mon.stop()


def _advancing_frame():
    frame = sys._getframe()
    yield frame
    yield frame


def test_hook_counts_only_the_caller_frames_progress_up_to_the_cap(hooked, monkeypatch):
    mon, clock, ns, mod, frame = hooked
    steps = _advancing_frame()
    mon._caller_frame = caller = next(steps)
    monkeypatch.setattr(ov, "_HOOK_CALL_CAP", 1)
    other = sys._getframe(1)
    for _ in range(5):  # calls made in other frames (an import's) are not counted
        assert mon._first_sight_hook(other, "call", None) is None
    assert (mon._hook_calls, mon._hook_installed) == (0, True)
    for _ in range(3):  # a loop's turns repeat one line: counted once
        mon._first_sight_hook(caller, "line", None)
    assert (mon._hook_calls, mon._hook_installed) == (1, True)
    next(steps)  # the next line: over the cap
    mon._first_sight_hook(caller, "line", None)
    assert mon._hook_installed is False and mon._forward_open is True


@pytest.mark.parametrize(
    "past, installed",
    [
        pytest.param(0.0, True, id="at the deadline"),
        pytest.param(0.5, False, id="past the deadline"),
    ],
)
def test_hook_deadline_is_strict(hooked, past, installed):
    mon, clock, ns, mod, frame = hooked
    clock.now += ov._HOOK_DEADLINE + past
    mon._first_sight_hook(sys._getframe(1), "call", None)
    assert mon._hook_installed is installed


def test_line_event_of_the_caller_frame_wraps_and_keeps_the_hook(hooked):
    mon, clock, ns, mod, frame = hooked
    ns["crunch"] = mod.crunch
    local = mon._first_sight_hook(frame, "line", None)
    assert type(ns["crunch"]) is ov._OverflowCallable
    assert local.__self__ is mon and local.__func__ is mon._first_sight_hook.__func__
    assert mon._hook_installed is True
    ns["later"] = mod.light
    assert mon._first_sight_hook(frame, "line", None) is None
    assert mon._hook_installed is False and mon._forward_open is True


def test_return_of_the_caller_frame_closes_the_window(hooked):
    mon, clock, ns, mod, frame = hooked
    ns["crunch"] = mod.crunch
    assert mon._first_sight_hook(frame, "return", None) is None
    assert type(ns["crunch"]) is ov._OverflowCallable
    assert (mon._forward_open, mon._hook_installed, mon._hook_fn) == (False, False, None)


def test_removed_hook_only_forwards_to_the_prior_function(hooked):
    mon, clock, ns, mod, frame = hooked
    seen = []

    def prior(f, event, arg):
        seen.append(event)
        return prior

    mon._original_trace = prior
    mon._uninstall_hook()
    ns["crunch"] = mod.crunch
    assert mon._first_sight_hook(frame, "line", None) is prior
    assert mon._first_sight_hook(sys._getframe(1), "call", None) is prior
    assert seen == ["line", "call"] and ns["crunch"] is mod.crunch and mon._hook_calls == 0


def test_a_dropped_monitor_and_its_wrappers_are_collected(tmp_path):
    import gc

    path = tmp_path / "icpt_cycle.py"
    path.write_text(textwrap.dedent(HEAVY_SRC))
    ns = {"__name__": "icpt_cycle"}
    exec(compile(path.read_text(), str(path), "exec"), ns)
    mon = ov._OverflowMonitor(policy="off")
    mon._wrap_scope(ns)
    assert type(ns["crunch"]) is ov._OverflowCallable
    ref = weakref.ref(ns["crunch"]._original)
    # namespace -> wrapper -> monitor -> registry -> namespace
    del mon, ns
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "prior, traced_inside",
    [
        pytest.param(False, False, id="imports run untraced"),
        pytest.param(True, True, id="another tool's trace function keeps seeing imports"),
    ],
)
def test_imports_under_the_first_sight_hook(tmp_path, prior, traced_inside):
    (tmp_path / "probe.py").write_text("import sys\nTRACE = sys.gettrace()\n")
    out = _run_script(
        tmp_path,
        f"""
        import builtins, sys
        import numpy as np
        original = builtins.__import__
        def tool(frame, event, arg):
            return None
        if {prior}:
            sys.settrace(tool)
        from nubera.overflow import overflow
        mon = overflow(policy="off", verbose=False)
        hook = sys.gettrace()
        import probe
        print("inside", probe.TRACE is not None, "after", sys.gettrace() is hook)
        def crunch(a):
            return np.dot(a, a)
        print("wrapped", type(crunch).__name__, "restored", builtins.__import__ is original)
        sys.settrace(None)
    """,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        f"inside {traced_inside} after True",
        "wrapped _OverflowCallable restored True",
    ]


def test_an_optional_import_that_binds_nothing_is_not_awaited(tmp_path):
    out = _run_script(
        tmp_path,
        """
        from nubera.overflow import overflow
        mon = overflow(policy="off", verbose=False)
        try:
            import nubera_no_such_module
        except ImportError:
            pass
        print("awaiting", sorted(mon._forward_imports), mon._hook_installed)
        mon.stop()
    """,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["awaiting ['nubera_no_such_module', 'overflow'] False"]


# --- the per-call path under a running monitor ---------------------------------

HEAVY_METHODS = """
    import numpy

    class Model:
        def compute(self, x, k=1):
            return (x + k) if numpy else x

        def light(self, x):
            return x

        def compute_count_bound(self):
            import gc

            wrappers = [w for w in gc.get_objects() if type(w).__name__ == "_BoundOverflow"]
            return len(wrappers) if numpy else -1

    class Sub(Model):
        def compute(self, x, k=1):
            return super().compute(x, k=k) * 10
"""


# Where the interpreter calls a method descriptor with the instance first for
# nothing but a call on the instance, the method wrapper takes that form.
METHOD_CALL_FORM = sys.version_info < (3, 12)


@pytest.fixture
def loaded_idle(tmp_path, modules):
    """A module with a heavy method under "loaded" on an idle machine, so a
    dispatched call is decided local and leaves its time in the records."""
    mod = load_module(tmp_path, HEAVY_METHODS)
    mon = ov._OverflowMonitor(policy="loaded", verbose=False, sample_source=lambda: (1.0, 10.0))
    mon.start(None)
    mon._wrap_scope(mod.__dict__)
    assert type(vars(mod.Model)["compute"]) is ov._OverflowMethod
    yield mon, mod, vars(mod.Model)["compute"]._sig
    mon.stop()


def _direct(mod, o):
    return vars(mod.Model)["compute"](o, 2)


def _kept(mod, o):
    bound = o.compute
    return bound(2)


@pytest.mark.parametrize(
    "setup, call, dispatched, result",
    [
        pytest.param(None, lambda mod, o: o.compute(2), True, 3, id="method call"),
        pytest.param(None, lambda mod, o: o.compute(2, k=5), True, 7, id="keywords"),
        pytest.param(None, _kept, True, 3, id="bound wrapper kept"),
        pytest.param(None, lambda mod, o: mod.Model.compute(o, 2), False, 3, id="via the class"),
        pytest.param(None, lambda mod, o: mod.Sub().compute(2), True, 30, id="through super()"),
        pytest.param(None, _direct, METHOD_CALL_FORM, 3, id="descriptor called with its instance"),
        pytest.param(
            None, lambda mod, o: vars(mod.Model)["compute"](7, 2), False, 3, id="not an instance"
        ),
        pytest.param(
            lambda mon, sig: mon.stop(), lambda mod, o: o.compute(2), False, 3, id="stopped"
        ),
        pytest.param(
            lambda mon, sig: mon._demoted.add(sig),
            lambda mod, o: o.compute(2),
            False,
            3,
            id="demoted",
        ),
        pytest.param(
            lambda mon, sig: mon._offload_incompatible.add(sig),
            lambda mod, o: o.compute(2),
            False,
            3,
            id="incompatible",
        ),
    ],
)
def test_a_heavy_method_is_decided_as_its_lookup_says(loaded_idle, setup, call, dispatched, result):
    mon, mod, sig = loaded_idle
    o = mod.Model()
    if setup is not None:
        setup(mon, sig)
    for _ in range(3):  # the second and third calls take the remembered verdicts
        mon._observed_seconds.clear()
        assert call(mod, o) == result
        assert (sig in mon._observed_seconds) is dispatched


def test_a_heavy_methods_lookup_still_hands_out_a_working_bound_wrapper(loaded_idle):
    mon, mod, sig = loaded_idle
    o = mod.Model()
    bound = o.compute
    assert type(bound) is ov._BoundOverflow and bound == o.compute
    assert bound.__self__ is o and bound(4, k=2) == 6
    assert sig in mon._observed_seconds


@pytest.mark.skipif(not METHOD_CALL_FORM, reason="the method-call form is kept to 3.10 and 3.11")
def test_a_heavy_method_called_on_its_instance_runs_without_a_bound_wrapper(loaded_idle):
    mon, mod, sig = loaded_idle
    o = mod.Model()
    # The method looks for bound wrappers alive while it runs: the call
    # made on the instance needs none, a kept one is the only one.
    alive = o.compute_count_bound()  # (an assert would look the method up first)
    assert alive == 0
    assert vars(mod.Model)["compute_count_bound"]._sig in mon._observed_seconds
    kept = o.compute_count_bound
    assert kept() == 1


def test_a_hot_call_site_of_a_heavy_method_follows_every_rebinding(loaded_idle):
    mon, mod, sig = loaded_idle
    o = mod.Model()

    def hot(rounds=40):  # runs enough for the interpreter to specialise the lookup
        seen = set()
        for _ in range(rounds):
            mon._observed_seconds.clear()
            seen.add((o.compute(2), sig in mon._observed_seconds))
        return seen

    assert hot() == {(3, True)}
    o.compute = lambda x: "own"
    assert hot() == {("own", False)}
    del o.compute
    assert hot() == {(3, True)}
    wrapper = vars(mod.Model)["compute"]
    mod.Model.compute = lambda self, x: "rebound"
    assert hot() == {("rebound", False)}
    mod.Model.compute = wrapper
    assert hot() == {(3, True)}
    mon._demoted.add(sig)
    assert hot() == {(3, False)}
    mon._demoted.discard(sig)
    assert hot() == {(3, True)}
    mon.stop()
    assert hot() == {(3, False)}


@pytest.mark.parametrize(
    "change, pressure",
    [
        pytest.param(lambda gate, cls: None, False, id="as sampled"),
        pytest.param(lambda gate, cls: setattr(gate, "_overloaded", True), True, id="flag set"),
        pytest.param(
            lambda gate, cls: setattr(gate, "sustained_overloaded", lambda: True),
            True,
            id="query replaced on the gate",
        ),
    ],
)
def test_the_gates_verdict_follows_every_change(loaded_idle, change, pressure):
    mon, mod, sig = loaded_idle
    gate = mon._load_gate
    assert mon._under_pressure() is False
    assert mon._should_offload(vars(mod.Model)["compute"]._func, (None, 1), {}).reason is (
        ov.Reason.NOT_OVERLOADED
    )
    change(gate, type(gate))
    assert bool(mon._under_pressure()) is pressure
    gate._overloaded = False
    vars(gate).pop("sustained_overloaded", None)
    assert mon._under_pressure() is False


def test_the_gates_verdict_follows_its_class(loaded_idle, monkeypatch):
    mon, _, _ = loaded_idle
    assert mon._under_pressure() is False
    monkeypatch.setattr(ov._LoadGate, "sustained_overloaded", lambda self: True)
    assert mon._under_pressure() is True


@pytest.fixture
def hot_loop(tmp_path, modules):
    """A heavy function under "auto" whose repeated calls are loop-hot."""
    mod = load_module(
        tmp_path,
        """
        import numpy

        def compute_step(x):
            return numpy.add(x, 1)
        """,
    )
    mon = ov._OverflowMonitor(policy="auto", verbose=False, ostiary_factory=InProcessClient)
    mon.start(None)
    mon._wrap_scope(mod.__dict__)
    yield mon, mod
    mon.stop()


def test_times_a_program_holds_keep_their_values(hot_loop):
    mon, mod = hot_loop
    sig = mod.compute_step._sig
    for _ in range(6):
        mod.compute_step(1)
    held_window = list(mon._recent_calls[sig])
    held_time = mon._observed_seconds[sig]
    shown = [repr(t) for t in held_window], repr(held_time)
    for _ in range(6):
        mod.compute_step(1)
    assert ([repr(t) for t in held_window], repr(held_time)) == shown
    assert mon._observed_seconds[sig] is not held_time
    assert not set(map(id, held_window)) & set(map(id, mon._recent_calls[sig]))


def test_the_loop_hot_window_holds_the_default_clocks_readings(hot_loop):
    import time

    mon, mod = hot_loop
    before = time.monotonic()
    for _ in range(6):
        assert mod.compute_step(1) == 2
    after = time.monotonic()
    times = mon._recent_calls[mod.compute_step._sig]
    assert all(type(t) is float for t in times) and times == sorted(times)
    assert before <= times[0] and times[-1] <= after
    decision = mon._should_offload(mod.compute_step._original, (1,), {})
    assert decision.reason is ov.Reason.LOOP_HOT
