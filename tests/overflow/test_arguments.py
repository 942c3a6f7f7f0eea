"""overflow(...) and start() refuse plain mistakes before they act; settings
out of range fall back with one warning each; decisions compare by value."""

from __future__ import annotations

import json
import logging
import os

import pytest

ov = pytest.importorskip("nubera.overflow")


def quiet_frame():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "quiet_caller.py")
    ns = {}
    with open(path, encoding="utf-8") as source:
        exec(compile(source.read(), path, "exec"), ns)
    return ns["frame"]


@pytest.fixture
def running(monkeypatch):
    """A running monitor that a refused call must leave as it was."""
    for name in list(os.environ):
        if name.startswith(("NUBERA_", "OSTIARY_")):
            monkeypatch.delenv(name)
    first = ov.overflow(policy="off", _caller_frame=quiet_frame())
    yield first
    monitor = ov._active_monitor
    if monitor is not None:
        monitor.stop()
    ov._active_monitor = None


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        pytest.param(
            {"threshold": float("nan")},
            ValueError,
            "threshold must be a number in (0, 100], got nan",
            id="threshold nan",
        ),
        pytest.param(
            {"threshold": -5},
            ValueError,
            "threshold must be a number in (0, 100], got -5",
            id="threshold negative",
        ),
        pytest.param(
            {"threshold": 500},
            ValueError,
            "threshold must be a number in (0, 100], got 500",
            id="threshold above 100",
        ),
        pytest.param(
            {"threshold": 0},
            ValueError,
            "threshold must be a number in (0, 100], got 0",
            id="threshold zero",
        ),
        pytest.param(
            {"threshold": "abc"},
            TypeError,
            "threshold must be a number in (0, 100], got str",
            id="threshold text",
        ),
        pytest.param(
            {"threshold": True},
            TypeError,
            "threshold must be a number in (0, 100], got bool",
            id="threshold bool",
        ),
        pytest.param(
            {"gpu_threshold": 150.0},
            ValueError,
            "gpu_threshold must be a number in (0, 100], got 150.0",
            id="gpu above 100",
        ),
        pytest.param(
            {"gpu_threshold": "x"},
            TypeError,
            "gpu_threshold must be a number in (0, 100], got str",
            id="gpu text",
        ),
        pytest.param(
            {"check_interval": 0},
            ValueError,
            "check_interval must be a positive number, got 0",
            id="interval zero",
        ),
        pytest.param(
            {"check_interval": float("inf")},
            ValueError,
            "check_interval must be a positive number, got inf",
            id="interval inf",
        ),
        pytest.param(
            {"check_interval": "1"},
            TypeError,
            "check_interval must be a positive number, got str",
            id="interval text",
        ),
        pytest.param(
            {"api_key": 5}, TypeError, "api_key must be a non-empty str, got int", id="key number"
        ),
        pytest.param(
            {"api_key": "sk-1\n"},
            ValueError,
            "api_key must be printable ASCII without white space; character 5 of 5 is U+000A",
            id="key with a line break",
        ),
        pytest.param(
            {"api_key": ""},
            ValueError,
            "api_key must be a non-empty str, got an empty str",
            id="key empty",
        ),
        pytest.param(
            {"api_url": b"http://x"},
            TypeError,
            "api_url must be an http or https URL, got bytes",
            id="url bytes",
        ),
        pytest.param(
            {"api_url": "not a url"},
            ValueError,
            "api_url must be an http or https URL (its text is not shown: it may be the API key)",
            id="url not a URL",
        ),
        pytest.param(
            {"api_url": ""},
            ValueError,
            "api_url must be a non-empty str, got an empty str",
            id="url empty",
        ),
        pytest.param(
            {"verbose": "no"}, TypeError, "verbose must be a bool, got str", id="verbose text"
        ),
        pytest.param(
            {"verbose": None}, TypeError, "verbose must be a bool, got NoneType", id="verbose None"
        ),
        pytest.param({"fast": 1}, TypeError, "fast must be a bool, got int", id="fast int"),
        pytest.param(
            {"_caller_frame": "frame"},
            TypeError,
            "_caller_frame must be a frame or None, got str",
            id="frame text",
        ),
    ],
)
def test_refused_before_the_running_monitor_is_touched(
    running, capsys, caplog, kwargs, error, message
):
    caplog.set_level(logging.DEBUG, "nubera.overflow")
    # A copy: the parameter's dict lives as long as the session, and a frame
    # put in it would keep this test's monitor alive until the interpreter ends.
    kwargs = {"_caller_frame": quiet_frame(), **kwargs}
    with pytest.raises(error) as info:
        ov.overflow(**kwargs)
    assert str(info.value) == message
    assert ov._active_monitor is running and running._running
    assert caplog.records == [] and capsys.readouterr() == ("", "")


@pytest.mark.parametrize("variable", ["NUBERA_API_KEY", "OSTIARY_API_KEY"])
def test_a_key_from_the_environment_is_checked_before_the_running_monitor_is_touched(
    running, monkeypatch, capsys, variable
):
    monkeypatch.delenv("NUBERA_API_KEY", raising=False)
    monkeypatch.setenv(variable, "sk-live-7f3a9c2e5b\n")
    with pytest.raises(ValueError) as info:
        ov.overflow(policy="off", _caller_frame=quiet_frame())
    assert str(info.value) == (
        f"{variable} must be printable ASCII without white space; character 19 of 19 is U+000A"
    )
    assert ov._active_monitor is running and running._running
    assert capsys.readouterr() == ("", "")


def test_gpu_threshold_none_is_not_given(running):
    monitor = ov.overflow(
        policy="off", threshold=70, gpu_threshold=None, _caller_frame=quiet_frame()
    )
    assert monitor.gpu_threshold == 70.0


def test_start_refuses_what_is_not_a_frame(running):
    running.stop()
    with pytest.raises(TypeError, match=r"^caller_frame must be a frame or None, got str$"):
        running.start("frame")
    assert not running._running


COUNT = "a count from 0 to 9223372036854775807"
COUNT_FROM_1 = "a count from 1 to 9223372036854775807"
LARGEST = 9223372036854775807


def refused(var, text, held, default):
    return f"{var}={text!r} is out of range ({held}): using {default!r} instead"


PROBE = """
import json, logging
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.levelname, record.getMessage()))
logging.getLogger("nubera.overflow").addHandler(Keep())
import nubera.overflow as o
print(json.dumps({"values": [o._MEM_ON, o._MEM_OFF, o._LOOP_HOT_MAX, o._CONTAINER_SCAN_CAP,
                             o._PROC_RSS_MIN],
                  "records": records}))
"""


@pytest.mark.parametrize(
    "environ, values, messages",
    [
        pytest.param(
            {"NUBERA_OVERFLOW_MEM_ON": "200"},
            [90.0, 80.0, 3, 4096, 25.0],
            [
                "NUBERA_OVERFLOW_MEM_ON='200' is out of range (a percentage from 0 to 100): "
                "using 90.0 instead"
            ],
            id="memory trigger above 100",
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_MEM_ON": "85", "NUBERA_OVERFLOW_MEM_OFF": "95"},
            [85.0, 80.0, 3, 4096, 25.0],
            [
                "NUBERA_OVERFLOW_MEM_OFF='95' is above NUBERA_OVERFLOW_MEM_ON (85.0): "
                "using 80.0 instead"
            ],
            id="release above trigger",
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_MEM_ON": "70"},
            [70.0, 70.0, 3, 4096, 25.0],
            [
                "NUBERA_OVERFLOW_MEM_OFF='80.0' is above NUBERA_OVERFLOW_MEM_ON (70.0): "
                "using 70.0 instead"
            ],
            id="default release above a low trigger",
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_LOOP_MAX": "-1"},
            [90.0, 80.0, 3, 4096, 25.0],
            [refused("NUBERA_OVERFLOW_LOOP_MAX", "-1", COUNT, 3)],
            id="negative count",
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_SCAN_CAP": "-5", "NUBERA_OVERFLOW_PROC_RSS_MIN": "lots"},
            [90.0, 80.0, 3, 4096, 25.0],
            [
                refused("NUBERA_OVERFLOW_SCAN_CAP", "-5", COUNT, 4096),
                "NUBERA_OVERFLOW_PROC_RSS_MIN='lots' is not a finite number: using 25.0 instead",
            ],
            id="negative cap and a word",
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_SCAN_CAP": "nan"},
            [90.0, 80.0, 3, 4096, 25.0],
            ["NUBERA_OVERFLOW_SCAN_CAP='nan' is not a finite number: using 4096 instead"],
            id="not finite",
        ),
        pytest.param(
            {"NUBERA_OVERFLOW_SCAN_CAP": "0", "NUBERA_OVERFLOW_MEM_OFF": " "},
            [90.0, 80.0, 3, 0, 25.0],
            [],
            id="in range and blank: no warning",
        ),
    ],
)
def test_settings_out_of_range_fall_back_with_one_warning(run_python, environ, values, messages):
    result = run_python(PROBE, env=environ)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    assert seen["values"] == values
    assert seen["records"] == [["WARNING", m] for m in messages]


HELD_PROBE = """
import json, logging, os
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger("nubera.overflow").addHandler(Keep())
import nubera.overflow as o
# the engine reads the caps as it checks a call
o._roundtrippable([1, 2])
print(json.dumps({"value": getattr(o, os.environ["PROBE_ATTR"]), "records": records}))
"""


@pytest.mark.parametrize(
    "var, text, attr, value, warning",
    [
        pytest.param(
            "NUBERA_OVERFLOW_SCAN_CAP",
            "1e19",
            "_CONTAINER_SCAN_CAP",
            4096,
            refused("NUBERA_OVERFLOW_SCAN_CAP", "1e19", COUNT, 4096),
            id="cap beyond 64 bits",
        ),
        pytest.param(
            "NUBERA_OVERFLOW_SCAN_CAP",
            str(LARGEST + 1),
            "_CONTAINER_SCAN_CAP",
            4096,
            refused("NUBERA_OVERFLOW_SCAN_CAP", str(LARGEST + 1), COUNT, 4096),
            id="cap one past the largest count",
        ),
        pytest.param(
            "NUBERA_OVERFLOW_SCAN_CAP",
            str(LARGEST),
            "_CONTAINER_SCAN_CAP",
            LARGEST,
            None,
            id="cap at the largest count, digit for digit",
        ),
        pytest.param(
            "NUBERA_OVERFLOW_GLOBAL_SCAN_CAP",
            "9.3e18",
            "_GLOBAL_SCAN_CAP",
            512,
            refused("NUBERA_OVERFLOW_GLOBAL_SCAN_CAP", "9.3e18", COUNT, 512),
            id="written as a float past the largest count",
        ),
        pytest.param(
            "NUBERA_OVERFLOW_EFFECT_CAP",
            "1e18",
            "_EFFECT_VISIT_CAP",
            10**18,
            None,
            id="written as a float within it",
        ),
        pytest.param(
            "NUBERA_OVERFLOW_LOOP_MAX",
            "1e30",
            "_LOOP_HOT_MAX",
            3,
            refused("NUBERA_OVERFLOW_LOOP_MAX", "1e30", COUNT, 3),
            id="loop bound of 31 digits",
        ),
        pytest.param(
            "NUBERA_OVERFLOW_HYSTERESIS_ON",
            "1e30",
            "_HYST_ON",
            4,
            refused("NUBERA_OVERFLOW_HYSTERESIS_ON", "1e30", COUNT_FROM_1, 4),
            id="hysteresis of 31 digits",
        ),
        pytest.param(
            "NUBERA_OVERFLOW_HYSTERESIS_OFF",
            str(LARGEST),
            "_HYST_OFF",
            LARGEST,
            None,
            id="hysteresis at the largest count",
        ),
        pytest.param(
            "NUBERA_OVERFLOW_HOOK_CALL_CAP",
            str(-LARGEST - 2),
            "_HOOK_CALL_CAP",
            20000,
            refused("NUBERA_OVERFLOW_HOOK_CALL_CAP", str(-LARGEST - 2), COUNT, 20000),
            id="below the smallest count",
        ),
        pytest.param(
            "NUBERA_OVERFLOW_SAMPLE_INTERVAL",
            "1e10",
            "_SAMPLE_INTERVAL",
            0.25,
            refused(
                "NUBERA_OVERFLOW_SAMPLE_INTERVAL",
                "1e10",
                "a number of seconds up to 9223372036",
                0.25,
            ),
            id="sample interval longer than a sleep takes",
        ),
        pytest.param(
            "NUBERA_OVERFLOW_SAMPLE_INTERVAL",
            "9223372036",
            "_SAMPLE_INTERVAL",
            9223372036.0,
            None,
            id="the longest sleep",
        ),
        pytest.param(
            "NUBERA_OVERFLOW_MAX_PAYLOAD_MB",
            "1e303",
            "_MAX_PAYLOAD_BYTES_DEFAULT",
            268435456,
            refused(
                "NUBERA_OVERFLOW_MAX_PAYLOAD_MB",
                "1e303",
                "a number of MiB above 0, at most about 1.7e302",
                256.0,
            ),
            id="payload whose bytes are not finite",
        ),
    ],
)
def test_a_setting_beyond_what_it_holds_is_refused(run_python, var, text, attr, value, warning):
    result = run_python(HELD_PROBE, env={var: text, "PROBE_ATTR": attr})
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    assert seen["value"] == value
    assert seen["records"] == ([warning] if warning else [])


def test_a_callers_own_integer_beyond_64_bits_is_refused(monkeypatch, caplog):
    caplog.set_level(logging.WARNING, "nubera.overflow")
    monkeypatch.setenv("NUBERA_T_COUNT", "1e30")
    assert ov._env_int("NUBERA_T_COUNT", 7) == 7
    assert [r.getMessage() for r in caplog.records] == [
        "NUBERA_T_COUNT='1e30' is out of range (a whole number of at most 64 bits): using 7 instead"
    ]


def test_setting_read_at_each_sample_warns_once(monkeypatch, caplog):
    caplog.set_level(logging.WARNING, "nubera.overflow")
    monkeypatch.setenv("NUBERA_OVERFLOW_GPU_FREE_MIN", "-3")
    assert [ov._env_float("NUBERA_OVERFLOW_GPU_FREE_MIN", 8.0) for _ in range(3)] == [8.0] * 3
    assert [r.getMessage() for r in caplog.records] == [
        "NUBERA_OVERFLOW_GPU_FREE_MIN='-3' is out of range (a percentage from 0 to 100): "
        "using 8.0 instead"
    ]


def test_threshold_setting_out_of_range_uses_the_default(running, monkeypatch):
    monkeypatch.setenv("NUBERA_OVERFLOW_THRESHOLD", "250")
    assert ov.overflow(policy="off", _caller_frame=quiet_frame()).threshold == 85.0


def test_decisions_compare_by_value_and_read_as_written():
    a, b = ov._local(ov.Reason.LOOP_HOT), ov.Decision(ov.Action.LOCAL, ov.Reason.LOOP_HOT)
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert a != ov._OFFLOAD and a != ov._local(ov.Reason.DEMOTED) and a != (a.action, a.reason)
    assert repr(ov._OFFLOAD) == "Decision(action=Action.OFFLOAD, reason=Reason.OFFLOAD_OK)"


@pytest.mark.parametrize("member", list(ov.Action) + list(ov.Reason), ids=str)
def test_each_member_has_its_own_one_line_doc(member):
    doc = member.__doc__
    assert doc and "\n" not in doc and doc != type(member).__doc__
