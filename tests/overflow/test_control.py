"""Overflow control: module settings, decision records, overflow(...) and the
monitor's life cycle, the load gate (real psutil, fake GPU library), the
client session with its cooldown and warm-up, and the offload bookkeeping."""

from __future__ import annotations

import io
import json
import logging
import os
import pickle
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

from fakes.subproc import check_clean_exit

ov = pytest.importorskip("nubera.overflow")

LOGGER = "nubera.overflow"


def wait_for(predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def quiet_frame():
    """A caller frame whose namespace holds nothing to wrap."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "quiet_caller.py")
    ns = {}
    with open(path, encoding="utf-8") as source:
        exec(compile(source.read(), path, "exec"), ns)
    return ns["frame"]


@pytest.fixture
def active():
    """Leaves no active monitor behind."""
    yield
    monitor = ov._active_monitor
    if monitor is not None:
        monitor.stop()
    ov._active_monitor = None


@pytest.fixture
def env(monkeypatch):
    for name in list(os.environ):
        if name.startswith(("NUBERA_", "OSTIARY_")):
            monkeypatch.delenv(name)
    return monkeypatch


# --- settings read at import ------------------------------------------------

SETTINGS_PROBE = """
import json, nubera.overflow as o
names = ["_CONTAINER_SCAN_CAP", "_LOOP_HOT_MAX", "_SAMPLE_INTERVAL",
         "_MAX_PAYLOAD_BYTES_DEFAULT", "_MIN_SECONDS_DEFAULT", "_HYST_ON"]
out = {n: getattr(o, n) for n in names}
out["heavy_extra"] = list(o._HEAVY_LIBS[37:])
out["heavy_is_builtin"] = len(o._HEAVY_LIBS) == 37
out["roots_extra"] = sorted(set(o._HEAVY_ROOTS) - set(o._HEAVY_LIBS[:37]))
out["name_tokens_extra"] = list(o._NAME_TOKENS[30:])
print(json.dumps(out))
"""

DEFAULTS = {
    "_CONTAINER_SCAN_CAP": 4096,
    "_LOOP_HOT_MAX": 3,
    "_SAMPLE_INTERVAL": 0.25,
    "_MAX_PAYLOAD_BYTES_DEFAULT": 268435456,
    "_MIN_SECONDS_DEFAULT": 2.0,
    "_HYST_ON": 4,
    "heavy_extra": [],
    "heavy_is_builtin": True,
    "roots_extra": [],
    "name_tokens_extra": [],
}


@pytest.mark.parametrize(
    "environ, expected",
    [
        pytest.param({}, {}, id="defaults"),
        pytest.param(
            {"NUBERA_OVERFLOW_SCAN_CAP": "4.9"}, {"_CONTAINER_SCAN_CAP": 4}, id="int truncates"
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_SCAN_CAP": "1e3"}, {"_CONTAINER_SCAN_CAP": 1000}, id="int exponent"
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_SCAN_CAP": " 12 "}, {"_CONTAINER_SCAN_CAP": 12}, id="int blanks"
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_SCAN_CAP": "nan", "NUBERA_OVERFLOW_HYSTERESIS_ON": "inf"},
            {},
            id="not finite falls back",
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_SCAN_CAP": "abc", "NUBERA_OVERFLOW_MIN_SECONDS": ""},
            {},
            id="unparsable falls back",
        ),
        pytest.param({"NUBERA_OVERFLOW_LOOP_MAX": "-2"}, {}, id="out of range falls back"),
        pytest.param(
            {"NUBERA_OVERFLOW_SAMPLE_INTERVAL": "0.005"},
            {"_SAMPLE_INTERVAL": 0.01},
            id="interval floor",
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_SAMPLE_INTERVAL": "-1"},
            {"_SAMPLE_INTERVAL": 0.01},
            id="negative interval floor",
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_SAMPLE_INTERVAL": "0.5"},
            {"_SAMPLE_INTERVAL": 0.5},
            id="interval taken",
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_MAX_PAYLOAD_MB": "0.5"},
            {"_MAX_PAYLOAD_BYTES_DEFAULT": 524288},
            id="payload fraction",
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_MAX_PAYLOAD_MB": "1e305"}, {}, id="payload too large for bytes"
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_HEAVY_LIBS": "mylib, torch\nother.sub,,"},
            {
                "heavy_extra": ["mylib", "other.sub"],
                "heavy_is_builtin": False,
                "roots_extra": ["mylib", "other"],
            },
            id="extra heavy libs",
        ),
        pytest.param({"NUBERA_OVERFLOW_HEAVY_LIBS": " ,\n, "}, {}, id="blank token list"),
        pytest.param(
            {"NUBERA_OVERFLOW_NAME_TOKENS": "Train"},
            {"name_tokens_extra": ["Train"]},
            id="tokens keep case",
        ),
    ],
)
def test_settings_read_at_import(run_python, environ, expected):
    result = run_python(SETTINGS_PROBE, env=environ)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {**DEFAULTS, **expected}


def test_import_starts_nothing(run_python):
    result = run_python("""
        import threading, sys
        import nubera.overflow as o
        assert threading.active_count() == 1
        for lazy in ("psutil", "pynvml", "cloudpickle", "nubera.client"):
            assert lazy not in sys.modules, lazy
        assert o._active_monitor is None
    """)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    "raw, expected",
    [
        pytest.param(None, "default", id="unset"),
        pytest.param("  Yes ", True, id="yes with blanks"),
        pytest.param("ON", True, id="any case"),
        pytest.param("2", False, id="other number"),
        pytest.param("no", False, id="no"),
        pytest.param("", False, id="empty"),
    ],
)
def test_env_bool(env, raw, expected):
    if raw is not None:
        env.setenv("NUBERA_T_BOOL", raw)
    assert ov._env_bool("NUBERA_T_BOOL", "default") == expected


@pytest.mark.parametrize(
    "raw, expected",
    [
        pytest.param("1e999", "d", id="beyond double"),
        pytest.param("-inf", "d", id="infinity"),
        pytest.param("0x10", "d", id="hex"),
        pytest.param("1,5", "d", id="grouped"),
        pytest.param(" 2.5\n", 2.5, id="blanks"),
    ],
)
def test_env_float(env, raw, expected):
    env.setenv("NUBERA_T_FLOAT", raw)
    assert ov._env_float("NUBERA_T_FLOAT", "d") == expected


def test_library_lookups_never_import(monkeypatch):
    monkeypatch.delitem(sys.modules, "numpy", raising=False)
    assert ov._numpy() is None
    fake = object()
    monkeypatch.setitem(sys.modules, "numpy", fake)
    assert ov._numpy() is fake


# --- decision records -------------------------------------------------------


def test_decision_records():
    a, b = ov._local(ov.Reason.NOT_HEAVY), ov._local(ov.Reason.NOT_HEAVY)
    assert a is not b and a == b and hash(a) == hash(b)
    assert a != ov._OFFLOAD and a != ov._local(ov.Reason.DEMOTED)
    assert repr(a) == "Decision(action=Action.LOCAL, reason=Reason.NOT_HEAVY)"
    assert (a.action, a.reason) == (ov.Action.LOCAL, ov.Reason.NOT_HEAVY)
    assert ov._OFFLOAD.action is ov.Action.OFFLOAD and ov._OFFLOAD.reason is ov.Reason.OFFLOAD_OK
    with pytest.raises(AttributeError):
        a.extra = 1
    assert not hasattr(a, "__dict__")
    d = ov.Decision(ov.Action.OFFLOAD, reason=ov.Reason.COOLDOWN)
    assert d.reason is ov.Reason.COOLDOWN and type(d).__module__ == "nubera.overflow"
    assert [r.value for r in ov.Reason][:2] == ["policy_off", "not_heavy"] and len(ov.Reason) == 17
    assert ov.Reason.SELF_MUTATION.value == "self_mutation" and ov.Action.OFFLOAD != "offload"
    for cls in (ov._StateSyncError, ov._SubmitError):
        err = cls("boom")
        assert isinstance(err, Exception) and err.args == ("boom",)
    assert ov._RESERVED == frozenset(
        {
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
        }
    )
    assert ov._IMMUTABLE_ATOMS == (int, float, complex, bool, str, bytes, type(None))


# --- overflow(...) and construction -------------------------------------------


@pytest.mark.parametrize(
    "kwargs, environ, policy, threshold",
    [
        pytest.param({}, {}, "auto", 85.0, id="defaults"),
        pytest.param({"threshold": 70}, {}, "loaded", 70.0, id="threshold selects loaded"),
        pytest.param(
            {"gpu_threshold": 50},
            {"NUBERA_OVERFLOW_THRESHOLD": "60"},
            "loaded",
            60.0,
            id="gpu threshold selects loaded",
        ),
        pytest.param(
            {"threshold": 70},
            {"NUBERA_OVERFLOW_POLICY": "off"},
            "off",
            70.0,
            id="environment beats threshold",
        ),
        pytest.param(
            {}, {"NUBERA_OVERFLOW_POLICY": " ALWAYS "}, "always", 85.0, id="environment normalised"
        ),
        pytest.param(
            {"threshold": 70},
            {"NUBERA_OVERFLOW_POLICY": "fast"},
            "loaded",
            70.0,
            id="invalid environment ignored",
        ),
        pytest.param(
            {"policy": " Loaded "},
            {"NUBERA_OVERFLOW_POLICY": "off"},
            "loaded",
            85.0,
            id="argument first",
        ),
    ],
)
def test_policy_and_threshold(env, active, kwargs, environ, policy, threshold):
    for k, v in environ.items():
        env.setenv(k, v)
    m = ov.overflow(**kwargs, _caller_frame=quiet_frame())
    assert (m.policy, m.threshold) == (policy, threshold)
    assert m.gpu_threshold == (50.0 if "gpu_threshold" in kwargs else threshold)


def test_construction_defaults(env, active):
    env.setenv("NUBERA_OVERFLOW_MAX_PAYLOAD_MB", "0.5")
    m = ov.overflow(policy="off", _caller_frame=quiet_frame())
    assert ov._active_monitor is m and m._running
    assert (m.max_payload_bytes, m.prewarm, m.min_seconds, m.cooldown_base) == (
        524288,
        False,
        2.0,
        30.0,
    )
    assert m.cooldown_cap == 600.0 and m._clock is time.monotonic and m._ostiary_factory is None
    assert m._ostiary_backoff == 30.0 and m._exclude_prefixes[0] == max(
        m._exclude_prefixes, key=len
    )
    assert os.path.dirname(os.path.abspath(ov.__file__)) in m._exclude_prefixes


def test_exclude_prefixes_without_site_lookup(monkeypatch):
    import site
    import sysconfig

    paths = {os.path.abspath(p) for p in sysconfig.get_paths().values()}
    user_site = os.path.abspath(site.getusersitepackages())
    assert user_site in ov._compute_exclude_prefixes()
    monkeypatch.delattr(site, "getsitepackages")
    prefixes = ov._compute_exclude_prefixes()
    if user_site not in paths:
        assert user_site not in prefixes
    assert os.path.abspath(sysconfig.get_paths()["stdlib"]) in prefixes
    assert [len(p) for p in prefixes] == sorted((len(p) for p in prefixes), reverse=True)


@pytest.mark.parametrize(
    "environ, key, url",
    [
        pytest.param(
            {"OSTIARY_API_KEY": "k2"}, "k2", ov._DEFAULT_API_URL, id="second key variable"
        ),
        pytest.param({"NUBERA_API_KEY": ""}, None, ov._DEFAULT_API_URL, id="empty first key"),
        pytest.param(
            {"NUBERA_API_KEY": "k1", "OSTIARY_API_KEY": "k2", "NUBERA_API_URL": ""},
            "k1",
            "",
            id="first key and empty url",
        ),
    ],
)
def test_key_and_url_from_environment(env, environ, key, url):
    for k, v in environ.items():
        env.setenv(k, v)
    m = ov._OverflowMonitor()
    assert (m.api_key, m.api_url) == (key, url)
    assert ov._OverflowMonitor(api_key="mine", api_url="u").api_key == "mine"


def test_second_call_retires_the_first(env, active, exit_hooks, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    first = ov.overflow(policy="off", _caller_frame=quiet_frame())
    second = ov.overflow(policy="always", _caller_frame=quiet_frame())
    assert ov._active_monitor is second and not first._running
    assert [h.__self__ for h in exit_hooks.hooks] == [second]
    assert [r.getMessage() for r in caplog.records] == [
        "Overflow monitor started  policy=off  fast=False",
        "Overflow monitor stopped.",
        "Overflow monitor started  policy=always  fast=False",
    ]


def test_huge_payload_setting_falls_back_at_call(env, active, caplog):
    first = ov.overflow(policy="off", _caller_frame=quiet_frame())
    env.setenv("NUBERA_OVERFLOW_MAX_PAYLOAD_MB", "1e305")
    second = ov.overflow(policy="off", _caller_frame=quiet_frame())
    assert not first._running and second._running
    assert second.max_payload_bytes == 268435456


@pytest.mark.parametrize(
    "kwargs, error",
    [
        pytest.param({"policy": "fast"}, ValueError, id="invalid policy"),
        pytest.param({"threshold": None}, TypeError, id="threshold None"),
        pytest.param({"gpu_threshold": "x"}, TypeError, id="gpu threshold text"),
    ],
)
def test_bad_arguments_leave_previous_monitor_running(env, active, kwargs, error):
    first = ov.overflow(policy="off", _caller_frame=quiet_frame())
    with pytest.raises(error) as info:
        ov.overflow(**kwargs, _caller_frame=quiet_frame())
    assert ov._active_monitor is first and first._running
    if kwargs.get("policy") == "fast":
        assert (
            str(info.value)
            == "overflow(policy='fast') must be one of ['always', 'auto', 'loaded', 'off']"
        )


def test_deprecation_warning_points_at_caller(env, active):
    with pytest.warns(DeprecationWarning) as record:
        line = sys._getframe().f_lineno + 1
        ov.overflow(policy="off", priority=1, flexible=True)
    assert len(record) == 1
    assert (
        str(record[0].message)
        == "overflow(priority=, flexible=) are not implemented and are ignored"
    )
    assert (record[0].filename, record[0].lineno) == (__file__, line)


def test_warning_comes_before_policy_error(env, active):
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError):
        ov.overflow(policy="nope", priority=1)


def test_caller_frame_is_the_code_that_called(env, active):
    def calls_overflow():
        return ov.overflow(policy="off")

    m = calls_overflow()
    assert m._caller_frame.f_code is calls_overflow.__code__
    assert m._caller_globals is globals()
    frame = sys._getframe()
    m2 = ov.overflow(policy="off", _caller_frame=frame)
    assert m2._caller_frame is frame


SCRIPT = """
import logging, warnings
warnings.simplefilter("always")
import nubera.overflow as o

def crunch(n):
    total = 0
    for i in range(n):
        total += i * i
    return total

monitor = o.overflow(policy="off", priority=1)
print(monitor._caller_globals is globals(), monitor._caller_frame is not None,
      monitor._forward_open, monitor._hook_installed)

def defined_later():
    return 1
"""


def test_script_top_level_call_scans_script(tmp_path):
    script = tmp_path / "user_script.py"
    script.write_text(SCRIPT)
    result = check_clean_exit(
        subprocess.run(
            [sys.executable, str(script)],
            capture_output=True,
            text=True,
            timeout=60,
            env={**os.environ},
        )
    )
    assert result.returncode == 0, result.stderr
    # Expecting a function defined further down opens the first-sight window.
    assert result.stdout.split() == ["True", "True", "True", "True"]
    # The deprecation warning names the script's own line.
    assert f"{script}:12: DeprecationWarning" in result.stderr


# --- start, stop, pickled state ---------------------------------------------------


class ExplodingGate:
    def stop(self):
        raise RuntimeError("gate stop failed")


class ExitHooks:
    """Stands in for the module's view of atexit."""

    def __init__(self, fail_unregister=False):
        self.hooks = []
        self.fail_unregister = fail_unregister

    def register(self, fn):
        self.hooks.append(fn)

    def unregister(self, fn):
        if self.fail_unregister:
            raise RuntimeError("unregister failed")
        self.hooks = [h for h in self.hooks if h != fn]


@pytest.fixture
def exit_hooks(monkeypatch):
    hooks = ExitHooks()
    monkeypatch.setattr(ov, "atexit", hooks)
    return hooks


def test_start_stop_always_policy(env, caplog, exit_hooks):
    caplog.set_level(logging.INFO, LOGGER)
    m = ov._OverflowMonitor(policy="always")
    m.start()
    m.start()
    assert m._load_gate is None and not m._under_pressure() and not m._under_gpu_pressure()
    assert m._caller_globals is None and len(exit_hooks.hooks) == 1
    hook = exit_hooks.hooks[0]
    assert hook.__self__ is m and hook.__name__ == "stop"
    m.stop()
    m.stop()
    assert exit_hooks.hooks == [] and not m._atexit_registered
    m.start()
    assert len(exit_hooks.hooks) == 1
    m.stop()
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    # Never started with a frame: nothing to wrap, and each start says so.
    no_frame = (
        "overflow monitor started without the caller's frame: nothing is wrapped; "
        "pass the caller's frame, as in start(sys._getframe())"
    )
    assert (
        messages
        == [
            no_frame,
            "Overflow monitor started  policy=always  fast=False",
            "Overflow monitor stopped.",
        ]
        * 2
    )


@pytest.mark.parametrize(
    "threshold, levels",
    [
        pytest.param(85.0, (90.0, 70.0), id="default levels"),
        pytest.param(10.0, (15.0, 0.0), id="off level floored"),
    ],
)
def test_gate_levels_from_threshold(env, threshold, levels):
    m = ov._OverflowMonitor(policy="loaded", threshold=threshold, sample_source=lambda: (0.0, 0.0))
    m.start()
    try:
        gate = m._load_gate
        assert (gate._cpu_on, gate._cpu_off) == levels
        assert gate._on_sample.__self__ is m and gate._on_sample.__name__ == "_periodic_rescan"
    finally:
        m.stop()
    assert m._load_gate is None and not gate._running


def test_stop_finishes_even_when_a_step_fails(env, fake_ostiary, caplog, exit_hooks):
    caplog.set_level(logging.INFO, LOGGER)
    client = fake_ostiary()
    m = ov._OverflowMonitor(policy="always", ostiary_factory=lambda: client)
    m.start()
    assert m._get_ostiary() is client
    m._load_gate = ExplodingGate()
    with pytest.raises(RuntimeError, match="gate stop failed"):
        m.stop()
    assert client.exited == [(None, None, None)] and client.progress is False
    assert m._ostiary is None and m._load_gate is None and not m._running
    assert exit_hooks.hooks == [] and not m._atexit_registered


def test_stop_closes_the_session_after_an_unwrap_that_raises(env, fake_ostiary, exit_hooks):
    client = fake_ostiary()
    m = ov._OverflowMonitor(policy="always", ostiary_factory=lambda: client)
    m.start()
    m._get_ostiary()
    m._wrapped = {1: ("not", "a registry entry")}
    with pytest.raises(ValueError):
        m.stop()
    assert client.exited == [(None, None, None)] and m._ostiary is None
    assert exit_hooks.hooks == [] and not m._atexit_registered and not m._running


def test_stop_ignores_client_exit_failure(env, fake_ostiary, caplog, monkeypatch):
    monkeypatch.setattr(ov, "atexit", ExitHooks(fail_unregister=True))
    caplog.set_level(logging.INFO, LOGGER)
    client = fake_ostiary(exit_error=RuntimeError("exit failed"))
    m = ov._OverflowMonitor(policy="always", ostiary_factory=lambda: client)
    m.start()
    m._get_ostiary()
    m.stop()
    assert m._ostiary is None and not m._atexit_registered
    assert caplog.records[-1].getMessage() == "Overflow monitor stopped."


def test_failed_start_is_logged_and_stopped(env, active, caplog, monkeypatch):
    def failing_source():
        return (0.0, 0.0)

    class BrokenGate:
        def __init__(self, **kwargs):
            pass

        def start(self):
            raise RuntimeError("no gate today")

        def stop(self):
            pass

    monkeypatch.setattr(ov, "_LoadGate", BrokenGate)
    caplog.set_level(logging.INFO, LOGGER)
    m = ov.overflow(_caller_frame=quiet_frame())
    assert ov._active_monitor is m and not m._running
    warnings_ = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings_] == [
        "overflow monitor failed to start (no gate today) \u2014 feature disabled"
    ]
    assert caplog.records[-1].getMessage() == "Overflow monitor stopped."


def test_pickled_state(env, fake_ostiary):
    m = ov._OverflowMonitor(policy="always", api_key="secret", ostiary_factory=None)
    m.start(quiet_frame())
    try:
        m._offload_failures["sig"] = 2
        state = m.__getstate__()
        left_out = {
            "_scope_lock",
            "_ostiary_lock",
            "_prewarm_lock",
            "_by_value_lock",
            "_tls",
            "_load_gate",
            "_wrapped_classes",
            "_wrapped_modules",
            "_caller_frame",
            "_caller_globals",
            "_original_trace",
            "_hook_fn",
            "_ostiary",
            "api_key",
        }
        assert not left_out & set(state)
        assert state["_running"] is True and state["_offload_failures"] == {"sig": 2}
        assert m.api_key == "secret" and m._caller_frame is not None
        restored = ov._OverflowMonitor.__new__(ov._OverflowMonitor)
        restored.__setstate__(state)
        assert restored._running and restored.policy == "always"
        assert restored.api_key is None and restored._ostiary is None
        assert restored._load_gate is None and restored._caller_globals is None
        assert restored._ostiary_lock is not m._ostiary_lock and not restored._ostiary_lock.locked()
        assert restored._wrapped_classes == {} and restored._wrapped_modules == set()
        again = pickle.loads(pickle.dumps(m))
        assert again._offload_failures == {"sig": 2} and again.api_key is None
    finally:
        m.stop()


def test_partial_state_fails_cleanly(run_python):
    result = run_python("""
        import nubera.overflow as o
        m = o._OverflowMonitor.__new__(o._OverflowMonitor)
        m.__setstate__({"policy": "off"})
        assert m.policy == "off" and m.verbose is None and m._demoted is None
        m._maybe_prewarm()
        m._announce_offload(len)
        for call in (lambda: m._note_offload_failure("s"), m._in_cooldown, m._get_ostiary):
            try:
                call()
            except (AttributeError, TypeError):
                pass
        print("alive")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "alive"


# --- load gate: hysteresis -------------------------------------------------------

HOT, COOL, NEUTRAL = (95.0, 0.0), (50.0, 0.0), (80.0, 0.0)


@pytest.mark.parametrize(
    "samples, overloaded",
    [
        pytest.param([HOT] * 3, False, id="three hot"),
        pytest.param([HOT] * 4, True, id="four hot"),
        pytest.param([HOT] * 3 + [NEUTRAL] + [HOT] * 3, False, id="neutral breaks streak"),
        pytest.param([HOT] * 4 + [COOL] * 3, True, id="three cool keep it on"),
        pytest.param([HOT] * 4 + [COOL] * 4, False, id="four cool switch off"),
        pytest.param(
            [HOT] * 4 + [COOL] * 3 + [NEUTRAL] + [COOL] * 3, True, id="neutral breaks off streak"
        ),
        pytest.param([(90.0, 0.0)] * 4, False, id="cpu at on level is not hot"),
        pytest.param([(0.0, 90.0)] * 4, False, id="mem at on level is not hot"),
        pytest.param([HOT] * 4 + [(70.0, 0.0)] * 4, True, id="cpu at off level is not cool"),
        pytest.param([(0.0, 0.0, True)] * 4, True, id="gpu flag is hot"),
    ],
)
def test_hysteresis(samples, overloaded):
    gate = ov._LoadGate(time.monotonic)
    for s in samples:
        gate.step(*s)
    assert gate.sustained_overloaded() is overloaded


def test_zero_off_level_never_cools():
    gate = ov._LoadGate(time.monotonic, cpu_off=0.0)
    for _ in range(4):
        gate.step(95.0, 0.0)
    for _ in range(10):
        gate.step(0.0, 0.0)
    assert gate.sustained_overloaded()


def test_monitor_queries_follow_the_gate(monkeypatch):
    m = ov._OverflowMonitor(policy="off")
    assert m._under_pressure() is False and m._under_gpu_pressure() is False
    m._load_gate = gate = ov._LoadGate(time.monotonic)
    for _ in range(4):
        gate.step(0.0, 0.0, True)
    assert m._under_pressure() is True and m._under_gpu_pressure() is True
    # Queries replaced on the class are honoured too.
    monkeypatch.setattr(ov._LoadGate, "gpu_pressure", lambda self: "class asked")
    assert m._under_gpu_pressure() == "class asked"
    gate.sustained_overloaded = lambda: "asked"  # an instance override is honoured
    assert m._under_pressure() == "asked"


class TruthRaises:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


def light(x):
    return x


@pytest.mark.parametrize(
    "ask",
    [
        pytest.param(lambda m: m._should_offload(light, (1,), {}), id="decision under loaded"),
        pytest.param(
            lambda m: (setattr(m, "policy", "auto"), m._should_offload(light, (1,), {})),
            id="decision under auto",
        ),
        pytest.param(lambda m: m._load_gate.gpu_pressure(), id="gate gpu pressure"),
        pytest.param(lambda m: m._under_gpu_pressure(), id="monitor gpu pressure"),
    ],
)
def test_a_verdict_whose_truth_test_raises_surfaces_that_exception(ask):
    m = ov._OverflowMonitor(policy="loaded")
    m._load_gate = gate = ov._LoadGate(time.monotonic)
    gate._overloaded = TruthRaises()
    with pytest.raises(ZeroDivisionError, match="no truth here"):
        ask(m)


def test_gpu_pressure_needs_overload():
    gate = ov._LoadGate(time.monotonic)
    gate.step(0.0, 0.0, True)
    assert gate.gpu_pressure() is False and gate._last_gpu_bad is True
    for _ in range(3):
        gate.step(0.0, 0.0, True)
    assert gate.gpu_pressure() is True
    gate.step(95.0, 0.0, False)
    assert gate.gpu_pressure() is False and gate.sustained_overloaded()


# --- load gate: the sampler thread ---------------------------------------------------


class Feed:
    """A sample source fed from a list; records each on_sample call."""

    def __init__(self, samples):
        self.samples = list(samples)
        self.taken = 0
        self.rescans = []

    def __call__(self):
        self.taken += 1
        if self.samples:
            return self.samples.pop(0)
        return COOL

    def on_sample(self):
        self.rescans.append(self.taken)


@pytest.mark.parametrize(
    "sample, overloaded",
    [
        pytest.param((0.0, 0.0, True), True, id="gpu flag"),
        pytest.param((0.0, 0.0, []), False, id="empty device list"),
        pytest.param((0.0, 0.0, "x"), True, id="truthy object"),
    ],
)
def test_loop_three_item_samples(sample, overloaded):
    feed = Feed([sample] * 4)
    verdicts = []
    gate = ov._LoadGate(
        time.monotonic,
        sample_source=feed,
        sample_interval=0.001,
        on_sample=lambda: verdicts.append(gate.sustained_overloaded()),
    )
    gate.start()
    try:
        assert wait_for(lambda: len(verdicts) >= 4)
    finally:
        gate.stop()
    assert gate._thread is None
    # The verdict right after the fourth of those samples.
    assert verdicts[3] is overloaded


def test_loop_failed_samples_log_and_change_nothing(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    feed = Feed([(1, 2, 3, 4), HOT, [{"attrib_ok": True}], None])
    calls = []

    def on_sample():
        calls.append(feed.taken)
        raise RuntimeError("rescan failed")

    gate = ov._LoadGate(
        time.monotonic, sample_source=feed, sample_interval=0.001, on_sample=on_sample
    )
    gate.start()
    try:
        assert wait_for(lambda: feed.taken >= 5)
    finally:
        gate.stop()
    assert gate._on_streak in (0, 1)
    # Only the well-formed samples reached the callback.
    assert calls[0] == 2
    texts = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert all(t.startswith("load-gate sampling failed: ") for t in texts)
    assert any("too many values to unpack" in t for t in texts)
    assert any("rescan failed" in t for t in texts)


def test_stop_waits_for_the_cycle_in_flight_which_completes_with_its_rescan():
    started = threading.Event()
    release = threading.Event()
    rescans = []
    holder = {}

    def slow_source():
        started.set()
        release.wait(10)
        return COOL

    gate = ov._LoadGate(
        time.monotonic,
        sample_source=slow_source,
        sample_interval=0.001,
        on_sample=lambda: rescans.append(holder["stopper"].is_alive()),
    )
    gate.start()
    assert started.wait(10)
    stopper = holder["stopper"] = threading.Thread(target=gate.stop)
    stopper.start()
    assert wait_for(lambda: not gate._running)
    assert stopper.is_alive()  # still waiting for the sample in flight
    release.set()
    stopper.join(10)
    # The rescan ran once, while stop still waited for it.
    assert not stopper.is_alive() and rescans == [True]


def test_monitor_stopped_from_its_own_sampler_thread(env, exit_hooks, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    stopped = threading.Event()
    holder = {}

    def source():
        m = holder["m"]
        if m._running:
            holder["thread"] = threading.current_thread()
            m.stop()  # on the sampler thread, inside the cycle that holds its lock
            stopped.set()
        return COOL

    m = holder["m"] = ov._OverflowMonitor(policy="auto", sample_source=source)
    m.start(quiet_frame())
    assert stopped.wait(10)
    thread = holder["thread"]
    assert not m._running and m._load_gate is None and exit_hooks.hooks == []
    assert m._caller_frame is None and not m._hook_installed
    assert thread.name == "nubera-overflow-load"
    thread.join(10)
    assert not thread.is_alive()
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages.count("Overflow monitor stopped.") == 1


def test_stop_during_start_leaves_nothing_wrapped_or_hooked(env, exit_hooks, tmp_path, monkeypatch):
    # A stop that gets in while start runs (here from the gate's start, as a
    # first sample on the sampler thread may) is not undone by the rest of start.
    path = tmp_path / "stopped_during_start.py"
    path.write_text(
        textwrap.dedent("""
        import sys
        import numpy as np
        def crunch(a):
            return np.dot(a, a)
        frame = sys._getframe()
        if False:
            def later(a):
                return np.dot(a, a)
    """)
    )
    ns = {"__name__": "stopped_during_start"}
    exec(compile(path.read_text(), str(path), "exec"), ns)
    raw = ns["crunch"]
    holder = {}

    class StoppingGate:
        def __init__(self, **kwargs):
            pass

        def start(self):
            holder["m"].stop()

        def stop(self):
            pass

    monkeypatch.setattr(ov, "_LoadGate", StoppingGate)
    m = holder["m"] = ov._OverflowMonitor(policy="auto")
    trace_before = sys.gettrace()
    m.start(ns["frame"])
    assert not m._running and ns["crunch"] is raw and m._wrapped == {}
    assert not m._hook_installed and sys.gettrace() is trace_before
    assert exit_hooks.hooks == [] and not m._atexit_registered and m._caller_frame is None


def test_a_restart_without_a_frame_wraps_the_earlier_namespace_again(
    env, exit_hooks, tmp_path, caplog
):
    path = tmp_path / "restarted.py"
    path.write_text(
        textwrap.dedent("""
        import sys
        import numpy as np
        def crunch(a):
            return np.dot(a, a)
        frame = sys._getframe()
    """)
    )
    ns = {"__name__": "restarted"}
    exec(compile(path.read_text(), str(path), "exec"), ns)
    raw = ns["crunch"]
    caplog.set_level(logging.INFO, LOGGER)
    m = ov._OverflowMonitor(policy="always")
    m.start(ns.pop("frame"))
    assert type(ns["crunch"]) is ov._OverflowCallable
    m.stop()
    assert ns["crunch"] is raw and m._caller_globals is ns
    m.start()
    try:
        assert type(ns["crunch"]) is ov._OverflowCallable and ns["crunch"].__wrapped__ is raw
        assert m._caller_globals is ns and m._caller_frame is None and not m._hook_installed
    finally:
        m.stop()
    assert ns["crunch"] is raw
    assert [r.levelname for r in caplog.records if r.name == LOGGER] == ["INFO"] * 4


def test_a_start_with_no_namespace_known_says_to_pass_the_frame(env, exit_hooks, caplog):
    m = ov._OverflowMonitor(policy="always")
    m.start()
    m.stop()
    warnings = [
        r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING
    ]
    assert warnings == [
        "overflow monitor started without the caller's frame: nothing is "
        "wrapped; pass the caller's frame, as in start(sys._getframe())"
    ]


def test_help_on_the_module_says_how_to_stop_and_restart():
    text = ov.__doc__
    assert "overflow() returns the monitor" in text
    assert "stop() switches offloading" in text and "start() switches it on again" in text
    for member in [*ov.Reason, *ov.Action]:
        assert f"\n{member.name}: " in type(member).__doc__
    assert "frame" in ov._OverflowMonitor.start.__doc__


def test_gate_is_freed_when_dropped():
    import weakref

    gate = ov._LoadGate(time.monotonic, sample_source=lambda: COOL, sample_interval=0.001)
    gate.start()
    thread = gate._thread
    ref = weakref.ref(gate)
    gate.stop()
    del gate
    assert ref() is None
    thread.join(10)
    assert not thread.is_alive()


# --- load gate: own sampling with real psutil ------------------------------------------

BURN = "import time\nend = time.time() + 120\nwhile time.time() < end:\n    pass\n"


def test_real_process_tree_crosses_threshold_and_calms_down():
    psutil = pytest.importorskip("psutil")
    ncpu = psutil.cpu_count(logical=True) or 1
    # Two busy children put the tree at about 2/ncpu of the machine, or less
    # when this process may run on fewer CPUs than the machine has, and far
    # less on a machine loaded several times over: the upper threshold sits
    # low enough that children getting a quarter of their CPUs cross it, the
    # lower one high enough that this process alone stays below it.
    share = 100.0 * min(2, len(os.sched_getaffinity(0))) / ncpu
    gate = ov._LoadGate(
        time.monotonic,
        sample_interval=0.05,
        n_on=3,
        n_off=3,
        cpu_on=share * 0.25,
        cpu_off=share * 0.2,
    )
    gate.start()
    children = [subprocess.Popen([sys.executable, "-c", BURN]) for _ in range(2)]
    try:
        assert wait_for(gate.sustained_overloaded, timeout=30)
        pids = {c.pid for c in children}
        assert pids <= set(gate._children)
    finally:
        for child in children:
            child.kill()
        for child in children:
            child.wait(10)
    try:
        assert wait_for(lambda: not gate.sustained_overloaded(), timeout=30)
        assert wait_for(lambda: not pids & set(gate._children), timeout=10)
    finally:
        gate.stop()


class FakeVM:
    def __init__(self, total, available):
        self.total, self.available = total, available


class FakeProcess:
    def __init__(self, rss, kids=()):
        self.rss, self.kids, self.pid = rss, list(kids), id(self)

    def cpu_percent(self, interval):
        return 0.0

    def memory_info(self):
        return FakeVM(0, 0) if self.rss is None else type("M", (), {"rss": self.rss})()

    def children(self, recursive):
        return list(self.kids)


@pytest.mark.parametrize(
    "used_pct, tree_pct, signal",
    [
        pytest.param(95.0, 30.0, 91.0, id="full machine and big tree"),
        pytest.param(95.0, 25.0, 0.0, id="tree at the minimum"),
        pytest.param(90.0, 50.0, 0.0, id="machine at the on level"),
    ],
)
def test_memory_signal(monkeypatch, used_pct, tree_pct, signal):
    import types

    total = 1000.0
    kid = FakeProcess(tree_pct * total / 100 / 2)
    me = FakeProcess(tree_pct * total / 100 / 2, [kid])
    fake = types.ModuleType("psutil")
    fake.Process = lambda: me
    fake.cpu_count = lambda logical: 4
    fake.virtual_memory = lambda: FakeVM(total, total * (100 - used_pct) / 100)
    monkeypatch.setitem(sys.modules, "psutil", fake)
    monkeypatch.setenv("CUDA_VISIBLE_DEVICES", "")
    gate = ov._LoadGate(time.monotonic)
    gate.start()
    gate.stop()
    cpu, mem, gpu = gate._sample()
    assert (cpu, mem, gpu) == (0.0, signal, False)


# --- GPU signal with a fake management library -----------------------------------------


def gpu_gate(**kwargs):
    gate = ov._LoadGate(time.monotonic, **kwargs)
    gate._init_gpu()
    return gate


@pytest.mark.parametrize(
    "devices, bad",
    [
        pytest.param([(100, 5, [(1, 60)])], True, id="full of foreign memory"),
        pytest.param([(100, 8, [(1, 92)])], False, id="free exactly at minimum"),
        pytest.param([(100, 5, [(1, 60)]), (100, 50, [])], False, id="one device has room"),
        pytest.param([(100, 5, [(1, 60), (2, None)])], False, id="unattributed process"),
        pytest.param([(100, 2, [(os.getpid(), 98)])], False, id="our own process"),
        pytest.param([], False, id="no devices"),
    ],
)
def test_gpu_devices_and_flag(fake_nvml, devices, bad):
    fake_nvml.devices = devices
    gate = gpu_gate()
    assert gate._gpu_ready is bool(devices)
    records = gate._gpu_devices()
    assert len(records) == len(devices)
    assert ov._reduce_gpu_pressure(records) is bad


def test_gpu_records_and_failures(fake_nvml):
    fake_nvml.devices = [(0, 0, [(7, 3)]), (200, 50, [(7, 20)])]
    gate = gpu_gate()
    gate._children[7] = object()  # a child of ours on device 1
    assert gate._gpu_devices() == [
        {"free_pct": 0.0, "others_pct": 0.0, "attrib_ok": True},
        {"free_pct": 25.0, "others_pct": 0.0, "attrib_ok": True},
    ]
    fake_nvml.fail = {"nvmlDeviceGetComputeRunningProcesses"}
    assert [r["attrib_ok"] for r in gate._gpu_devices()] == [False, False]
    fake_nvml.fail = {"nvmlDeviceGetMemoryInfo"}
    assert gate._gpu_devices() == []
    gate.stop()
    assert "nvmlShutdown" in fake_nvml.calls and gate._gpu_handles == [] and not gate._nvml_inited
    assert gate._gpu_devices() == []


@pytest.mark.parametrize("visible", ["", "  "])
def test_blank_cuda_visible_devices_turns_gpu_off(fake_nvml, monkeypatch, visible):
    fake_nvml.devices = [(100, 5, [(1, 60)])]
    monkeypatch.setenv("CUDA_VISIBLE_DEVICES", visible)
    gate = gpu_gate()
    assert fake_nvml.calls == [] and not gate._gpu_ready


def test_gpu_init_failure_still_shuts_down(fake_nvml):
    fake_nvml.devices = [(100, 5, [])]
    fake_nvml.fail = {"nvmlDeviceGetCount"}
    gate = gpu_gate()
    assert gate._nvml_inited and not gate._gpu_ready and gate._gpu_handles == []
    gate.stop()
    assert fake_nvml.calls[-1] == "nvmlShutdown"


@pytest.mark.parametrize(
    "records, environ, bad",
    [
        pytest.param(
            [{"free_pct": 5.0, "others_pct": 60.0, "attrib_ok": True}],
            {},
            True,
            id="foreign share at the minimum",
        ),
        pytest.param([{"attrib_ok": True}], {}, False, id="missing percentages"),
        pytest.param([{"free_pct": 5.0, "others_pct": 60.0}], {}, False, id="missing attribution"),
        pytest.param(
            [{"free_pct": 9.0, "others_pct": 60.0, "attrib_ok": True}],
            {"NUBERA_OVERFLOW_GPU_FREE_MIN": "10"},
            True,
            id="threshold read at each call",
        ),
        pytest.param(
            [{"free_pct": 7.0, "others_pct": 60.0, "attrib_ok": True}],
            {"NUBERA_OVERFLOW_GPU_FREE_MIN": "abc"},
            True,
            id="unparsable threshold",
        ),
    ],
)
def test_reduce_gpu_pressure(monkeypatch, records, environ, bad):
    for k, v in environ.items():
        monkeypatch.setenv(k, v)
    assert ov._reduce_gpu_pressure(records) is bad


def test_loaded_gpu_library_found_without_touching_warnings(fake_nvml, monkeypatch):
    def no_catch(*a, **k):
        raise AssertionError("warning state touched")

    monkeypatch.setattr(warnings, "catch_warnings", no_catch)
    assert ov._pynvml() is sys.modules["pynvml"]


@pytest.mark.parametrize(
    "present",
    [
        pytest.param(True, id="library that warns at import"),
        pytest.param(False, id="library missing"),
    ],
)
def test_gpu_library_is_tried_once_with_warnings_silenced(run_python, tmp_path, present):
    (tmp_path / "pynvml.py").write_text(
        textwrap.dedent("""
        import warnings
        warnings.warn("bindings are deprecated", FutureWarning)
    """)
    )
    setup = f"sys.path.insert(0, {str(tmp_path)!r})" if present else 'sys.modules["pynvml"] = None'
    result = run_python(
        f"""
        import sys, warnings
        {setup}
        warnings.simplefilter("error")
        filters = list(warnings.filters)
        import nubera.overflow as o
        entered = []
        class Counting(warnings.catch_warnings):
            def __enter__(self):
                entered.append(1)
                return super().__enter__()
        warnings.catch_warnings = Counting
        first = o._pynvml()
        assert first is o._pynvml() is o._pynvml()
        assert (first is not None) == {present}
        assert len(entered) == 1, entered
        assert warnings.filters == filters
    """,
        env={"PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert result.returncode == 0, result.stderr


# --- client session -------------------------------------------------------------------


def session_monitor(clock, factory, **kwargs):
    return ov._OverflowMonitor(policy="off", clock=clock, ostiary_factory=factory, **kwargs)


def test_backoff_grows_and_resets(clock, fake_ostiary, caplog):
    attempts = []

    def factory():
        attempts.append(clock.now)
        if len(attempts) in (4,):
            return fake_ostiary()
        raise RuntimeError("down")

    m = session_monitor(clock, factory)
    for t, retry, backoff in [(0, 30, 60), (30, 90, 120), (90, 210, 240)]:
        clock.now = t
        assert m._get_ostiary() is None
        assert (m._ostiary_retry_at, m._ostiary_backoff) == (retry, backoff)
        clock.now = retry - 1
        assert m._in_cooldown() and m._get_ostiary() is None
    assert attempts == [0, 30, 90]
    clock.now = 210  # exactly at the retry time: a new attempt
    client = m._get_ostiary()
    assert isinstance(client, fake_ostiary) and client.entered == 1
    assert m._ostiary_backoff == 30.0 and m._get_ostiary() is client and not m._in_cooldown()
    warnings_ = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings_ == ["overflow ostiary unavailable (down) \u2014 retrying after cooldown"] * 3


def test_backoff_base_above_cap(clock):
    def factory():
        raise RuntimeError("down")

    m = session_monitor(clock, factory, cooldown_base=1000.0, cooldown_cap=600.0)
    m._get_ostiary()
    assert (m._ostiary_retry_at, m._ostiary_backoff) == (1000.0, 600.0)
    clock.now = 1000.0
    m._get_ostiary()
    assert (m._ostiary_retry_at, m._ostiary_backoff) == (1600.0, 600.0)


@pytest.mark.parametrize(
    "factory_result",
    [
        pytest.param("enter fails", id="enter raises"),
        pytest.param(None, id="factory returns None"),
    ],
)
def test_failed_entry_is_a_creation_failure(clock, fake_ostiary, factory_result):
    client = fake_ostiary(enter_error=RuntimeError("no")) if factory_result else None
    m = session_monitor(clock, lambda: client)
    assert m._get_ostiary() is None and m._ostiary is None and m._ostiary_retry_at == 30.0
    if client is not None:
        assert client.exited == []


def test_client_constructed_from_client_module(monkeypatch, clock, fake_ostiary):
    import types

    made = []
    fake_module = types.ModuleType("nubera.client")
    fake_module.Ostiary = lambda **kw: made.append(kw) or fake_ostiary(**kw)
    monkeypatch.setitem(sys.modules, "nubera.client", fake_module)
    m = ov._OverflowMonitor(policy="off", clock=clock, api_key="k", api_url="u", fast=True)
    assert isinstance(m._get_ostiary(), fake_ostiary)
    assert made == [
        {"_internal": True, "api_key": "k", "fast": True, "api_url": "u", "progress": False}
    ]
    assert list(made[0]) == ["_internal", "api_key", "fast", "api_url", "progress"]


@pytest.mark.parametrize(
    "prewarm, key",
    [
        pytest.param(False, "k", id="prewarm off"),
        pytest.param(True, None, id="no key"),
        pytest.param(True, "", id="empty key"),
    ],
)
def test_no_warm_up_without_prewarm_and_key(clock, prewarm, key):
    m = session_monitor(
        clock, lambda: pytest.fail("no session expected"), prewarm=prewarm, api_key=key
    )
    m._maybe_prewarm()
    assert m._prewarmed is False


def test_one_warm_up_thread(clock, fake_ostiary, monkeypatch):
    started = []
    real_thread = threading.Thread

    def counting_thread(*args, **kwargs):
        started.append(kwargs.get("name"))
        return real_thread(*args, **kwargs)

    monkeypatch.setattr(threading, "Thread", counting_thread)
    client = fake_ostiary()
    m = session_monitor(clock, lambda: client, prewarm=True, api_key="k")
    callers = [real_thread(target=m._maybe_prewarm) for _ in range(8)]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    assert started.count("nubera-ostiary-warm") == 1 and m._prewarmed is True
    assert wait_for(lambda: m._ostiary is client)


def test_failed_warm_up_starts_cooldown(clock, caplog):
    def factory():
        raise RuntimeError("cold")

    m = session_monitor(clock, factory, prewarm=True, api_key="k")
    m._maybe_prewarm()
    assert wait_for(lambda: m._ostiary_retry_at == 30.0)
    assert wait_for(lambda: any(r.levelno == logging.WARNING for r in caplog.records))
    assert m._get_ostiary() is None and m._offload_failures == {}


def test_warm_up_thread_failing_to_start_is_not_fatal(clock, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)

    def no_threads(*args, **kwargs):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading, "Thread", no_threads)
    m = session_monitor(clock, None, prewarm=True, api_key="k")
    m._maybe_prewarm()
    assert m._prewarmed is True
    assert any(
        "can't start new thread" in r.getMessage() and r.levelno == logging.DEBUG
        for r in caplog.records
    )


def test_session_opened_by_warm_up_after_stop_is_closed(fake_ostiary):
    opening = threading.Event()
    proceed = threading.Event()
    client = fake_ostiary()

    def slow_factory():
        opening.set()
        proceed.wait(10)
        return client

    m = ov._OverflowMonitor(
        policy="always", ostiary_factory=slow_factory, prewarm=True, api_key="k"
    )
    m.start()
    m._maybe_prewarm()
    assert opening.wait(10)
    m.stop()
    proceed.set()
    assert wait_for(lambda: client.exited == [(None, None, None)])
    assert m._ostiary is None and client.progress is False


@pytest.mark.parametrize(
    "packages, expected",
    [
        pytest.param(["numpy>=1"], ["numpy>=1"], id="list"),
        pytest.param(("a", "b"), ["a", "b"], id="tuple becomes list"),
        pytest.param([], None, id="empty"),
        pytest.param(None, None, id="none"),
        pytest.param(RuntimeError, None, id="error"),
    ],
)
def test_infer_pip(fake_ostiary, packages, expected):
    client = fake_ostiary(packages=packages)
    m = ov._OverflowMonitor(policy="off")

    def crunch(x):
        return x

    assert m._infer_pip(client, crunch) == expected
    assert client.detect_calls[0][0] is crunch and "def crunch" in client.detect_calls[0][1]


def test_packages_inferred_again_follow_what_the_inference_reads(monkeypatch):
    # the engine keeps the client's answer per function; each change below
    # is one the client's own inference sees, and so must the kept answer
    import json
    import sysconfig
    import types

    np = pytest.importorskip("numpy")
    from nubera.client import Ostiary

    client = Ostiary(_internal=True, progress=False)
    m = ov._OverflowMonitor(policy="off")
    space = {"__name__": "pip_memo_user"}
    exec("def crunch(x):\n    return lib.dumps(x)\n", space)
    crunch = space["crunch"]

    def asked():
        found = client._detect_local_packages(crunch, m._get_src(crunch))
        return list(found) or None

    def same_twice():
        first = m._infer_pip(client, crunch)
        assert first == m._infer_pip(client, crunch) == asked()
        return first

    try:
        space["lib"] = json
        assert same_twice() is None
        space["lib"] = np
        assert same_twice() == ["numpy"]
        # a top-level package no distribution records, known by its file
        unrecorded = types.ModuleType("pip_memo_unrecorded")
        unrecorded.__file__ = os.path.join(
            sysconfig.get_paths()["purelib"], "pip_memo_unrecorded", "__init__.py"
        )
        space["lib"] = unrecorded
        assert same_twice() is None  # not loaded under its name
        monkeypatch.setitem(sys.modules, "pip_memo_unrecorded", unrecorded)
        assert same_twice() == ["pip_memo_unrecorded"]
        unrecorded.__file__ = "/nowhere/pip_memo_unrecorded.py"
        assert same_twice() is None
        unrecorded.__name__ = "numpy.fake"
        assert same_twice() == ["numpy"]
        # a client told to infer otherwise is asked
        client._detect_local_packages = lambda func, source: ["other"]
        assert m._infer_pip(client, crunch) == ["other"]
    finally:
        client.close()
        m.stop()


@pytest.mark.parametrize(
    "warm, expected",
    [
        pytest.param({"warm_session_id": "w1", "status": "ready"}, "w1", id="ready"),
        pytest.param({"warm_session_id": "w1", "status": "warming"}, "w1", id="warming"),
        pytest.param({"warm_session_id": "w1", "status": "gone"}, None, id="other status"),
        pytest.param({"warm_session_id": "", "status": "ready"}, None, id="no id"),
        pytest.param({}, None, id="nothing known"),
    ],
)
def test_apply_warm_session(fake_ostiary, warm, expected):
    client = fake_ostiary()
    m = ov._OverflowMonitor(policy="off")
    m._warm_result.update(warm)
    m._apply_warm_session(client)
    assert getattr(client, "_warm_session_id", None) == expected


# --- offload bookkeeping ------------------------------------------------------------------


@pytest.mark.parametrize(
    "fail_max, incompatible_after",
    [
        pytest.param(3, 3, id="default"),
        pytest.param(1, 1, id="one"),
        pytest.param(0, 1, id="zero"),
    ],
)
def test_failures_mark_incompatible(monkeypatch, fail_max, incompatible_after):
    monkeypatch.setattr(ov, "_OFFLOAD_FAIL_MAX", fail_max)
    m = ov._OverflowMonitor(policy="off")
    for n in range(1, 4):
        m._note_offload_failure("s")
        assert ("s" in m._offload_incompatible) is (n >= incompatible_after)
    assert m._offload_failures["s"] == 3


@pytest.mark.parametrize(
    "dt, reason, relaxed, benefit, demoted",
    [
        pytest.param(2.0, "NOT_HEAVY", None, True, False, id="exactly min seconds proves benefit"),
        pytest.param(0.5, "UNPROVEN", True, False, True, id="short relaxed run demoted"),
        pytest.param(0.5, "UNPROVEN", False, False, False, id="not relaxed"),
        pytest.param(0.5, "UNPROVEN", None, False, False, id="no relaxed verdict"),
        pytest.param(0.5, "NOT_HEAVY", True, False, False, id="other reason"),
    ],
)
def test_record_local_time(dt, reason, relaxed, benefit, demoted):
    m = ov._OverflowMonitor(policy="off")
    if relaxed is not None:
        m._relaxed_cache["s"] = relaxed
    m._record_local_time(None, "s", dt, getattr(ov.Reason, reason))
    assert m._observed_seconds == {"s": dt}
    assert ("s" in m._benefit_ok, "s" in m._demoted) == (benefit, demoted)


def test_long_run_lifts_demotion_and_proof_sticks():
    m = ov._OverflowMonitor(policy="off")
    m._relaxed_cache["s"] = True
    m._record_local_time(None, "s", 0.1, ov.Reason.UNPROVEN)
    assert "s" in m._demoted
    m._record_local_time(None, "s", 3.0, ov.Reason.DEMOTED)
    assert "s" not in m._demoted and "s" in m._benefit_ok
    m._record_local_time(None, "s", 0.1, ov.Reason.UNPROVEN)
    assert "s" not in m._demoted


class NoName:
    def __call__(self):
        pass


@pytest.mark.parametrize(
    "func, verbose, printed",
    [
        pytest.param(
            test_record_local_time,
            True,
            "\n  \u2191 Overflow \u2192 Cloud: test_record_local_time()\n\n",
            id="verbose",
        ),
        pytest.param(NoName(), True, "\n  \u2191 Overflow \u2192 Cloud: func()\n\n", id="no name"),
        pytest.param(test_record_local_time, False, "", id="quiet"),
    ],
)
def test_announce_offload(capsys, caplog, func, verbose, printed):
    caplog.set_level(logging.INFO, LOGGER)
    m = ov._OverflowMonitor(policy="off", verbose=verbose)
    m._announce_offload(func)
    assert capsys.readouterr().out == printed
    name = getattr(func, "__name__", "func")
    assert [r.getMessage() for r in caplog.records] == [f"Offloading {name}() to cloud"]


def test_announcement_on_broken_stdout_is_not_fatal(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    closed = io.StringIO()
    closed.close()
    monkeypatch.setattr(sys, "stdout", closed)
    m = ov._OverflowMonitor(policy="off")
    m._announce_offload(test_record_local_time)
    assert any(
        r.levelno == logging.DEBUG and "closed file" in r.getMessage() for r in caplog.records
    )


def test_gates_left_running_at_exit_end_cleanly(run_python):
    # A sampler caught inside psutil while the interpreter exits must not take
    # the process down: the exit hook stops running gates and waits for them.
    code = """
        import sys, time, atexit
        import nubera.overflow as o
        gates = [o._LoadGate(time.monotonic, sample_interval=0.001) for _ in range(3)]
        # Registered first, so it runs after the module's own exit hook.
        atexit.register(lambda: print("exit", [g._running for g in gates]))
        for g in gates:
            g.start()
        time.sleep(0.1)
    """
    for _ in range(5):
        result = run_python(code)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "exit [False, False, False]"
        assert "leaked" not in result.stderr


# ------------------------------------------------- submodules a function reaches


def _cloudpickles_search(code, deps):
    import cloudpickle.cloudpickle as inner

    # The client's gate hands the search back to cloudpickle's own outside a
    # call it pickles.
    return inner._find_imported_submodules(code, iter(deps))


def _submodule_cases():
    import concurrent.futures
    import xml.etree.ElementTree

    import numpy as np

    concurrent, xml = sys.modules["concurrent"], sys.modules["xml"]
    return [
        pytest.param((lambda: np.linalg.norm).__code__, [np], id="package submodule"),
        pytest.param((lambda: np.linalg).__code__, [np, np], id="dependency given twice"),
        pytest.param((lambda: concurrent.futures).__code__, [concurrent], id="stdlib package"),
        pytest.param((lambda: xml.etree.ElementTree).__code__, [xml], id="two levels down"),
        pytest.param((lambda: xml.etree).__code__, [xml, os], id="module without a package"),
        pytest.param((lambda: np.sum).__code__, [np, 3, "np"], id="no submodule named"),
    ]


@pytest.mark.parametrize("code, deps", _submodule_cases())
def test_the_submodule_search_finds_what_cloudpickle_finds(code, deps):
    want = _cloudpickles_search(code, deps)
    for _ in range(2):  # the second answer comes from the memo
        got = ov._imported_submodules(code, iter(deps))
        assert [id(m) for m in got] == [id(m) for m in want]


def test_the_submodule_search_sees_modules_loaded_replaced_and_removed():
    import types

    import numpy as np

    name = "numpy.overflow_probe_sub"
    code = (lambda: np.overflow_probe_sub).__code__
    assert ov._imported_submodules(code, [np]) == []
    first, second = types.ModuleType(name), types.ModuleType(name)
    sys.modules[name] = first
    try:
        assert ov._imported_submodules(code, [np])[0] is first
        sys.modules[name] = second
        assert ov._imported_submodules(code, [np])[0] is second
    finally:
        del sys.modules[name]
    assert ov._imported_submodules(code, [np]) == []
