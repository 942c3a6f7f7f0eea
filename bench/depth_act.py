"""Depth controller on a simulated link.

The link's aggregate goodput rises with the number of parts in flight up to a
knee and falls beyond it (congestion). Each scenario uploads the same parts
once with the adaptive controller and once at every fixed depth, all on a
simulated clock, and prints the depth the controller settles on and its
goodput as a ratio of the best fixed depth's (adaptive/best: the whole
upload, climb included; settled/best: a fixed upload at the settled depth;
floor/best: what staying at the floor would give).

    python bench/depth_act.py
"""

from __future__ import annotations

import random
import time

from nubera._depth_act import DepthController

PART = 8 * 1024 * 1024
PARTS = 1500


def link_rate(depth: int, knee: int, per_part: float, fall: float) -> float:
    """Aggregate bytes per second with `depth` parts in flight."""
    if depth <= knee:
        return per_part * depth
    return per_part * knee / (1.0 + fall * (depth - knee))


class Link:
    """Processor-sharing link: the parts in flight share the aggregate rate."""

    def __init__(self, knee, per_part, fall, spread, seed):
        self.knee, self.per_part, self.fall, self.spread = knee, per_part, fall, spread
        self.rng = random.Random(seed)
        self.now = 0.0
        self.flight: list[float] = []  # bytes left of each part in flight

    def submit(self):
        # Parts do not run alike (server time, retransmits): each needs its
        # own share of link work, so completions spread out as on a real link.
        self.flight.append(PART * self.rng.lognormvariate(0.0, self.spread))

    def next_completion(self) -> None:
        """Advances the clock to the next finished part and removes it."""
        n = len(self.flight)
        rate = link_rate(n, self.knee, self.per_part, self.fall) / n
        i = min(range(n), key=self.flight.__getitem__)
        dt = self.flight[i] / rate
        self.now += dt
        done = self.flight.pop(i)
        self.flight = [left - rate * dt for left in self.flight]
        return done


def upload(link: Link, depth_of) -> tuple[float, object]:
    """Uploads PARTS parts keeping depth_of() in flight; returns goodput."""
    submitted = finished = 0
    while finished < PARTS:
        while submitted < PARTS and len(link.flight) < depth_of.target():
            link.submit()
            submitted += 1
        link.next_completion()
        finished += 1
        depth_of.record(PART)
    return PARTS * PART / link.now


class Fixed:
    def __init__(self, depth):
        self.depth = depth

    def target(self):
        return self.depth

    def record(self, nbytes):
        pass


SCENARIOS = [
    # name, floor, cap, knee, per-part rate (B/s), fall per depth beyond the
    # knee, spread of the parts' work (sigma of a log-normal factor)
    ("knee 12, steep fall", 4, 64, 12, 12e6, 0.15, 0.5),
    ("knee 24, gentle fall", 4, 64, 24, 8e6, 0.03, 0.5),
    ("knee 40, gentle fall", 4, 64, 40, 4e6, 0.03, 0.5),
    ("knee 24, cap 16", 4, 16, 24, 8e6, 0.03, 0.5),
    ("knee 24, even parts", 4, 64, 24, 8e6, 0.03, 0.1),
]


def main():
    print(f"{PARTS} parts of {PART // 2**20} MiB per run, simulated clock\n")
    header = (
        f"{'scenario':24} {'settled':>7} {'best fixed':>10} {'adaptive/best':>13} "
        f"{'settled/best':>12} {'floor/best':>10}  trajectory"
    )
    print(header)
    print("-" * len(header))
    for name, floor, cap, knee, per_part, fall, spread in SCENARIOS:
        fixed = {}
        for depth in range(floor, cap + 1):
            fixed[depth] = upload(Link(knee, per_part, fall, spread, seed=1), Fixed(depth))
        best_depth = max(fixed, key=fixed.get)
        link = Link(knee, per_part, fall, spread, seed=1)
        ctrl = DepthController(floor, cap, clock=lambda link=link: link.now)
        adaptive = upload(link, ctrl)
        print(
            f"{name:24} {ctrl.target():7d} {best_depth:10d} {adaptive / fixed[best_depth]:13.3f}"
            f" {fixed[ctrl.target()] / fixed[best_depth]:12.3f}"
            f" {fixed[floor] / fixed[best_depth]:10.3f}  {ctrl.trajectory}"
        )

    # Cost of one record() while the controller is still measuring: every
    # wave looks better than the last, so it never freezes.
    calls = 0
    tick = [0.0]

    def clock():
        tick[0] += 1.0
        return tick[0]

    t0 = time.perf_counter()
    for _ in range(2000):
        ctrl = DepthController(1, 10**6, clock=clock)
        for size in range(1, 101):
            ctrl.record(size * PART)
        calls += 100
    per_call = (time.perf_counter() - t0) / calls
    print(f"\nrecord() while measuring: {per_call * 1e6:.2f} us per finished part")


if __name__ == "__main__":
    main()
