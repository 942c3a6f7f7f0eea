"""Offloads a heavy numpy step with nubera.overflow and shows where it ran.

`smooth_field` relaxes a 2-D field in place. With the policy "always" every
safe call of it is sent to the remote worker; without a service that is the
stand-in client's local worker process. The changed field comes back and is
written into the caller's array in place.

    python3 examples/offload_demo.py
"""

import os

import numpy as np

from nubera.overflow import overflow


def smooth_field(field, steps=200):
    """Jacobi sweeps over the interior of `field`, in place; returns the id
    of the process that did the work."""
    for _ in range(steps):
        np.copyto(
            field[1:-1, 1:-1],
            0.25 * (field[:-2, 1:-1] + field[2:, 1:-1] + field[1:-1, :-2] + field[1:-1, 2:]),
        )
    return os.getpid()


def main():
    rng = np.random.default_rng(7)
    field = rng.random((256, 256))
    same_buffer = field  # another reference the program keeps
    before = field.copy()

    monitor = overflow(policy="always")
    try:
        ran_in = smooth_field(field)
    finally:
        monitor.stop()

    where = "this process" if ran_in == os.getpid() else "the worker process"
    print(f"smooth_field ran in {where} (pid {ran_in}; this process is pid {os.getpid()})")

    expected = before.copy()
    smooth_field(expected)  # the monitor is stopped: a plain local run
    written_back = same_buffer is field and np.array_equal(field, expected)
    print(
        f"field written back in place: {'yes' if written_back else 'NO'} "
        f"(largest difference to a local run: {np.abs(field - expected).max():.3g})"
    )
    return 0 if written_back and ran_in != os.getpid() else 1


if __name__ == "__main__":
    raise SystemExit(main())
