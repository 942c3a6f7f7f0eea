"""A call never hangs, and nothing the caller holds is lost. A call made
while its thread already waits on the worker (a signal handler's) runs
locally; the stand-in client never waits on a lock its own thread holds; an
exception the function raises in the worker, an interrupt included, is that
run's outcome and leaves the worker be; what the call's forked children print
reaches the caller whole and never breaks into the replies; a segment of
shared memory the worker only attached to is never unlinked by it."""

from __future__ import annotations

import textwrap
from multiprocessing import shared_memory

import pytest
from overflow.child_programs import run_program_file
from overflow.test_worker_outcome import plain_and_offloaded

# Lines a program holds after the engine started: WORKERS gets the worker's
# process id at each `_note_worker()` of a run under the engine.
WORKER_NOTE = """
WORKERS = []


def _note_worker():
    if _monitor is not None:
        WORKERS.append(_monitor._ostiary.worker_pid)
"""

# (program, functions sent, the local ones): each program ends as plainly,
# and no call failed on the remote path (a failure would be logged as a
# warning and counted).
PROGRAMS = [
    pytest.param(
        """
        import signal
        import time

        HANDLED = []

        def compute_side(n):
            return float(numpy.sum(numpy.ones(n)))

        def compute_slow(n):
            numpy.ones(2)
            time.sleep(0.3)
            return n

        def on_alarm(signum, frame):
            HANDLED.append(compute_side(4))

        compute_side(2)  # the worker is up before the alarm is set
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        STATE = [compute_slow(3), HANDLED]
        """,
        ["compute_side", "compute_slow"],
        [],
        id="a signal handler's call while a call waits on the worker",
    ),
    pytest.param(
        """
        def compute_stop(n):
            numpy.ones(2)
            if n > 2:
                raise KeyboardInterrupt
            return n

        def compute_after(n):
            return float(numpy.sum(numpy.ones(n)))

        compute_after(2)
        _note_worker()
        try:
            compute_stop(3)
            caught = False
        except KeyboardInterrupt:
            caught = True
        after = compute_after(3)
        _note_worker()
        STATE = [caught, after, len(set(WORKERS)) < 2]
        """,
        ["compute_after", "compute_stop", "compute_after"],
        ["compute_stop"],
        id="an interrupt the function raises in the worker",
    ),
    pytest.param(
        """
        def compute_exit(n):
            numpy.ones(2)
            sys.exit(n)

        def compute_after(n):
            return float(numpy.sum(numpy.ones(n)))

        compute_after(2)
        _note_worker()
        try:
            compute_exit(3)
        except SystemExit as exc:
            code = exc.code
        after = compute_after(3)
        _note_worker()
        STATE = [code, after, len(set(WORKERS)) < 2]
        """,
        ["compute_after", "compute_exit", "compute_after"],
        ["compute_exit"],
        id="an exit the function asks for in the worker",
    ),
    pytest.param(
        """
        import multiprocessing

        def _shout(i):
            sys.stderr.write(chr(97 + i) * 200_000 + "\\n")

        def compute_children(n):
            numpy.ones(2)
            fork = multiprocessing.get_context("fork")
            children = [fork.Process(target=_shout, args=(i,)) for i in range(n)]
            for child in children:
                child.start()
            for child in children:
                child.join()
            return [child.exitcode for child in children]

        STATE = [compute_children(4), compute_children(4)]
        """,
        ["compute_children", "compute_children"],
        [],
        id="forked children print lines longer than a pipe takes at once",
    ),
]


@pytest.mark.parametrize("body, sent, local", PROGRAMS)
def test_a_call_never_hangs_and_ends_as_plainly(tmp_path, body, sent, local):
    program = WORKER_NOTE + textwrap.dedent(body)
    (out, plain, plain_err), (out2, offloaded, err) = plain_and_offloaded(tmp_path, program)
    assert offloaded["state"] == plain["state"]
    assert out2 == out
    tail = err[-2000:]
    assert offloaded["sent"] == sent, tail
    assert sorted(set(offloaded["failed"])) == local, tail
    assert not [r for r in offloaded["records"] if r[0] == "WARNING"], tail
    # What the program and its children printed, the same characters
    # (children's lines may interleave differently from run to run).
    assert sorted(err) == sorted(plain_err)


@pytest.mark.parametrize(
    "raised",
    [
        pytest.param("ValueError('bad input')", id="an error"),
        pytest.param("KeyboardInterrupt", id="an interrupt"),
    ],
)
def test_an_exception_that_ends_the_program_has_its_plain_traceback(tmp_path, raised):
    body = textwrap.dedent(f"""
        import sys

        import numpy
        from nubera.overflow import overflow

        def compute_bad(n):
            numpy.ones(2)
            raise {raised}

        if sys.argv[-1] == "offload":
            overflow(policy="always", verbose=False)
        compute_bad(3)
        """)
    script = tmp_path / "job.py"
    script.write_text(body, encoding="utf-8")
    ends = [
        run_program_file(script, mode, cwd=tmp_path, timeout=60) for mode in ("plain", "offload")
    ]
    assert ends[1].returncode == ends[0].returncode != 0
    assert ends[1].stderr == ends[0].stderr


def test_a_call_made_on_a_thread_inside_an_exchange_fails_at_once(run_python):
    # A signal handler runs while the main thread waits for the worker's
    # reply, holding the exchange's lock: its call must not wait on it.
    done = run_python(
        """
        import signal, time
        from nubera.client import Ostiary, RemoteError

        client = Ostiary(_internal=True, progress=False)
        worker = client.run(abs, -1) and client.worker_pid
        seen = []

        def on_alarm(signum, frame):
            try:
                seen.append(client.run(abs, -3))
            except RemoteError as exc:
                seen.append(str(exc))

        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        print(client.run(time.sleep, 0.3), seen)
        print(client.run(abs, -4), client.worker_pid == worker)
        client.close()
        """,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "None ['worker busy: this thread is already waiting on it']",
        "4 True",
    ]


def test_a_frame_header_past_any_reply_is_the_clients_error(run_python):
    # Bytes that are not a frame where a frame header belongs: the exchange
    # fails as one with a broken worker, and the next call gets a new one.
    done = run_python(
        """
        import os, struct, sys
        from nubera.client import Ostiary, RemoteError

        def garble():
            reply = sys.modules["__main__"].tx
            os.write(reply.fileno(), struct.pack("!Q", 1 << 62) + b"R")
            return 1

        client = Ostiary(_internal=True, progress=False)
        try:
            client.run(garble)
        except RemoteError as exc:
            print(type(exc).__name__, "unreadable" in str(exc))
        print(client.run(abs, -2))
        client.close()
        """,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["RemoteError True", "2"]


def test_what_forked_children_print_never_breaks_into_the_replies(run_python):
    done = run_python(
        """
        import os, sys
        from nubera.client import Ostiary

        def forks(n):
            children = []
            for mark in "ab":
                pid = os.fork()
                if pid == 0:
                    for _ in range(6):
                        sys.stderr.write(mark * n + "\\n")
                        print(mark.upper() * n)
                    sys.stdout.flush()
                    os._exit(0)
                children.append(pid)
            print("parent")
            for pid in children:
                os.waitpid(pid, 0)
            return 42

        client = Ostiary(_internal=True, progress=False)
        for _ in range(2):
            print(client.run(forks, 100_000))
        client.close()
        """,
        timeout=60,
        # Buffered, as a program's piped output is: each child's lines reach
        # the pipe whole, so any break in a line would be the transport's.
        drop=("NUBERA_", "OSTIARY_", "PYTHONUNBUFFERED"),
    )
    assert done.returncode == 0, done.stderr
    out, err = done.stdout, done.stderr
    assert [line for line in out.splitlines() if len(line) < 10] == ["parent", "42"] * 2
    for mark in "ab":
        assert err.count(mark) == 2 * 6 * 100_000
        assert out.count(mark.upper()) == 2 * 6 * 100_000
    assert err.count("\n") == 2 * 12


def test_the_worker_never_unlinks_a_segment_it_only_attached_to(run_python):
    segment = shared_memory.SharedMemory(create=True, size=16)
    try:
        segment.buf[0] = 7
        # The program ends once the worker's resource tracker has (it holds
        # the program's standard error): whatever it unlinks is gone by then.
        done = run_python(
            f"""
            from multiprocessing import shared_memory
            from nubera.client import Ostiary

            def peek(name):
                seen = shared_memory.SharedMemory(name=name)
                try:
                    return seen.buf[0]
                finally:
                    seen.close()

            client = Ostiary(_internal=True, progress=False)
            print(client.run(peek, {segment.name!r}))
            client.close()
            """,
            timeout=60,
        )
        assert done.returncode == 0, done.stderr
        assert done.stdout.split() == ["7"]
        assert "leaked shared_memory" not in done.stderr
        again = shared_memory.SharedMemory(name=segment.name)
        again.close()
    finally:
        segment.close()
        segment.unlink()
