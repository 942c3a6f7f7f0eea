"""Depth controller: wave timing, the climb, the freeze and its bounds."""

import math
import random

import pytest

import nubera._depth_act as depth_act
from nubera._depth_act import DepthController

PART = 1_000_000


class StepClock:
    """A clock the test moves by hand; counts how often it is read."""

    def __init__(self):
        self.now = 100.0
        self.reads = 0

    def __call__(self):
        self.reads += 1
        return self.now


def run_wave(ctrl, clock, goodput, part=PART):
    """Finishes one wave whose measured goodput is `goodput` bytes per second.

    A wave of n parts divides n parts' bytes by n - 1 completion gaps.
    """
    n = max(depth_act._MIN_WAVE_PARTS, ctrl.target())
    gap = n * part / goodput / (n - 1)
    clock.now += 10.0  # the gap between waves belongs to no wave
    for i in range(n):
        if i:
            clock.now += gap
        ctrl.record(part)


def test_module_constants():
    assert (depth_act._MIN_WAVE_PARTS, depth_act._SAMPLES_PER_DEPTH) == (4, 2)
    assert (depth_act._EPS, depth_act._GROW) == (0.05, 1.5)


def test_plain_class_with_state_in_instance_attributes():
    assert DepthController.__mro__ == (DepthController, object)
    ctrl = DepthController(4, 20)
    assert vars(ctrl) == {
        "floor": 4,
        "cap": 20,
        "_clock": depth_act.time.monotonic,
        "_target": 4,
        "_frozen": False,
        "_ref_goodput": None,
        "_best_target": 4,
        "_wave_t0": None,
        "_wave_bytes": 0,
        "_wave_parts": 0,
        "_discard_next": False,
        "_samples": [],
        "trajectory": [4],
    }
    assert list(vars(ctrl)) == [
        "floor",
        "cap",
        "_clock",
        "_target",
        "_frozen",
        "_ref_goodput",
        "_best_target",
        "_wave_t0",
        "_wave_bytes",
        "_wave_parts",
        "_discard_next",
        "_samples",
        "trajectory",
    ]


@pytest.mark.parametrize(
    "goodputs, trajectory",
    [
        pytest.param(
            [100, 90, 50, 120, 130, 70, 125, 140],
            [4, 6, 9, 6],
            id="no gain at 9 falls back to 6 and freezes",
        ),
        pytest.param(
            [100, 100, 1, 110, 110, 1, 121, 121, 1, 133, 133, 1, 147, 147, 1, 162, 162],
            [4, 6, 9, 13, 19, 20, 20],
            id="steady gains climb to the cap and freeze there",
        ),
    ],
)
def test_worked_climbs(goodputs, trajectory):
    clock = StepClock()
    ctrl = DepthController(4, 20, clock=clock)
    for g in goodputs:
        run_wave(ctrl, clock, g * 1e6)
    assert ctrl.trajectory == trajectory
    assert ctrl._frozen
    reads = clock.reads
    run_wave(ctrl, clock, 1e12)
    assert ctrl.trajectory == trajectory and ctrl.target() == trajectory[-1]
    assert clock.reads == reads, "a frozen controller reads no clock"


def test_first_wave_after_a_raise_is_dropped_whatever_it_measures():
    clock = StepClock()
    ctrl = DepthController(2, 50, clock=clock)
    run_wave(ctrl, clock, 100e6)
    run_wave(ctrl, clock, 100e6)
    assert ctrl.target() == 3
    run_wave(ctrl, clock, 1.0)  # dropped: would freeze the climb if counted
    assert ctrl._samples == [] and not ctrl._discard_next
    run_wave(ctrl, clock, 200e6)
    run_wave(ctrl, clock, 200e6)
    assert ctrl.trajectory == [2, 3, 4]


@pytest.mark.parametrize(
    "floor, cap, expected",
    [
        pytest.param(5, 5, (5, 5, True), id="cap equal to floor, frozen"),
        pytest.param(1, 1, (1, 1, True), id="one part"),
        pytest.param(2, 7, (2, 7, False), id="room to climb"),
        pytest.param(0, 5, (1, 5, False), id="floor below 1 is 1"),
        pytest.param(-4, -9, (1, 1, True), id="both below 1"),
        pytest.param(5, 1, (5, 5, True), id="cap below floor is floor, frozen"),
        pytest.param(2.9, 7.9, (2, 7, False), id="floats truncated"),
        pytest.param(-0.5, 1.5, (1, 1, True), id="floats truncated towards zero"),
        pytest.param("3", " 8 ", (3, 8, False), id="numeric text read as int() reads it"),
        pytest.param(True, 3, (1, 3, False), id="a bool is an int"),
        pytest.param(-(2**70), 2**63 - 1, (1, 2**63 - 1, False), id="the widest bounds"),
    ],
)
def test_bounds(floor, cap, expected):
    ctrl = DepthController(floor, cap)
    assert (ctrl.floor, ctrl.cap, ctrl._frozen) == expected
    assert type(ctrl.floor) is int and type(ctrl.cap) is int
    assert ctrl.target() == expected[0] and ctrl.trajectory == [expected[0]]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: DepthController("x", 3), ValueError, r"^floor must be .*int\(\) reads, got 'x'$"),
        (lambda: DepthController(1, None), TypeError, r"^cap must be .*, got NoneType$"),
        (lambda: DepthController("x", None), ValueError, r"^floor "),
        (lambda: DepthController(math.nan, 3), ValueError, r"^floor must be .*, got nan$"),
        (lambda: DepthController(math.inf, 3), OverflowError, r"^floor must be .*, got inf$"),
        (lambda: DepthController(2**63, 2**64), OverflowError, r"^floor is too large: "),
        (
            lambda: DepthController(1, 2**63),
            OverflowError,
            r"^cap is too large: 9223372036854775808",
        ),
        (lambda: DepthController(1, 4, clock=5), TypeError, r"^clock must be callable or None"),
        (lambda: DepthController(1, 4).record("x"), ValueError, r"^nbytes must be .*, got 'x'$"),
        (lambda: DepthController(1, 4).record(math.nan), ValueError, r"^nbytes must be "),
        (lambda: DepthController(1, 4).record(None), TypeError, r"^nbytes .* got NoneType$"),
        (lambda: DepthController(1, 4).record(2**63), OverflowError, r"^nbytes is too large: "),
    ],
    ids=lambda v: repr(v) if isinstance(v, str) else None,
)
def test_documented_checks_name_the_argument(call, error, message):
    with pytest.raises(error, match=message) as caught:
        call()
    # What int() said stays attached.
    assert caught.value.__cause__ is None or isinstance(caught.value.__cause__, error)


@pytest.mark.parametrize(
    "nbytes, counted",
    [
        pytest.param(-5, 0, id="negative counts as 0"),
        pytest.param(-(2**70), 0, id="negative beyond 64 bits counts as 0"),
        pytest.param(2.9, 2, id="float truncated"),
        pytest.param("7", 7, id="numeric text"),
        pytest.param(2**63 - 1, 2**63 - 1, id="largest size"),
    ],
)
def test_sizes_are_read_with_int(nbytes, counted):
    clock = StepClock()
    ctrl = DepthController(1, 10, clock=clock)
    ctrl.record(nbytes)
    assert (ctrl._wave_parts, ctrl._wave_bytes) == (1, counted)


def test_a_frozen_controller_ignores_what_it_is_given():
    ctrl = DepthController(4, 4)
    before = dict(vars(ctrl))
    ctrl.record(None)
    ctrl.record("x")
    assert vars(ctrl) == before


def test_clock_is_keyword_only_and_false_clock_means_monotonic():
    with pytest.raises(TypeError):
        DepthController(1, 4, StepClock())
    assert DepthController(1, 4, clock=None)._clock is depth_act.time.monotonic


def test_frozen_from_start_never_reads_the_clock():
    clock = StepClock()
    ctrl = DepthController(5, 5, clock=clock)
    for _ in range(20):
        ctrl.record(PART)
    assert clock.reads == 0 and ctrl.target() == 5 and ctrl.trajectory == [5]


@pytest.mark.parametrize(
    "floor, cap, trajectory",
    [
        pytest.param(1, 100, [1, 2, 1], id="from 1 the wave stays at 4 parts: no gain"),
        pytest.param(
            4,
            30,
            [4, 6, 9, 13, 19, 28, 30, 30],
            id="from 4 the wave grows with the depth up to the cap",
        ),
    ],
)
def test_clock_that_stands_still(floor, cap, trajectory):
    ctrl = DepthController(floor, cap, clock=lambda: 7.0)
    for _ in range(1000):
        ctrl.record(10)
    assert ctrl.trajectory == trajectory


def test_gain_threshold_is_inclusive():
    ctrl = DepthController(1, 100)
    ctrl._observe(100.0)
    bar = 100.0 * (1 + depth_act._EPS)
    ctrl._observe(bar)
    assert ctrl.trajectory == [1, 2, 3] and not ctrl._frozen
    ctrl._observe(math.nextafter(bar * (1 + depth_act._EPS), 0.0))
    assert ctrl.trajectory == [1, 2, 3, 2] and ctrl._frozen


def test_empty_parts_count_towards_the_wave():
    nbytes = 0
    clock = StepClock()
    ctrl = DepthController(1, 10, clock=clock)
    for _ in range(3):
        ctrl.record(nbytes)
    assert (ctrl._wave_parts, ctrl._wave_bytes) == (3, 0)
    clock.now += 1.0
    ctrl.record(nbytes)
    assert ctrl._samples == [0.0] and ctrl._wave_parts == 0


def test_failing_clock_leaves_controller_unchanged():
    def broken():
        raise OSError("clock gone")

    ctrl = DepthController(1, 10, clock=broken)
    before = dict(vars(ctrl))
    with pytest.raises(OSError, match="clock gone"):
        ctrl.record(PART)
    assert vars(ctrl) == before


@pytest.mark.parametrize("nbytes", ["many", math.nan, None, 2**63])
def test_rejected_size_leaves_the_controller_unchanged(nbytes):
    clock = StepClock()
    ctrl = DepthController(1, 10, clock=clock)
    ctrl.record(PART)
    before = dict(vars(ctrl))
    with pytest.raises((TypeError, ValueError, OverflowError), match="^nbytes "):
        ctrl.record(nbytes)
    assert vars(ctrl) == before and clock.reads == 1


def test_target_stays_within_bounds_on_noisy_links():
    rng = random.Random(7)
    for _ in range(200):
        floor = rng.randint(1, 10)
        cap = floor + rng.randint(1, 60)
        clock = StepClock()
        ctrl = DepthController(floor, cap, clock=clock)
        for _ in range(30):
            run_wave(ctrl, clock, rng.uniform(1e6, 1e9))
            assert floor <= ctrl.target() <= cap
            assert floor <= ctrl._best_target <= cap
            assert len(ctrl._samples) <= 1
        decisions = ctrl.trajectory[1:]
        assert all(floor <= t <= cap for t in decisions)
