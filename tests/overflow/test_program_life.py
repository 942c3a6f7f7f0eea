"""What a program does around its calls stays as it is plain with the engine
on: how it ends (its objects finalised, nothing reported at exit), what it
prints and where, and what a forked child of it does. Each program runs in a
fresh interpreter, once plain and once with the engine switched on, and the
two runs must leave the same files and the same standard output, and print
nothing more on standard error."""

from __future__ import annotations

import importlib.util
import json
import textwrap

import pytest
from overflow.child_programs import RECORD_SENT, run_program_file

# Imported by each program before its body: records the functions that
# reached the worker in the file named by the program's first argument. It
# is a module of its own, outside the program's directory, so that nothing
# of it refers to the program's namespace.
PROBE = (
    """
import atexit
import json
import sys

from nubera import client as _client
"""
    + RECORD_SENT
    + """

@atexit.register
def _report():
    with open(sys.argv[1], "w") as f:
        json.dump(SENT, f)
"""
)

# Put before a program's body, or in place of its line "# engine on": with the
# argument "offload" the engine is on. numpy is imported before the engine
# starts, as programs usually do.
SWITCH = """
import sys

import numpy

import sent_probe as _probe
from nubera.overflow import overflow as _overflow

if sys.argv[2] == "offload":
    _monitor = _overflow(policy="always", verbose=False)
"""

# A global whose finaliser removes the file it made, as a scratch-space or
# temporary-resource object does: the file is gone once the program has ended
# only if the program's namespace was let go at exit.
SCRATCH = """
import os


class Scratch:
    def __init__(self, path):
        self.path = path
        open(path, "w").close()

    def __del__(self):
        os.remove(self.path)


scratch = Scratch("scratch.tmp")
"""


def run_both(tmp_path, body, timeout=120):
    """Runs the program plain and with the engine on, each in a directory of
    its own. Gives, per run, (stdout, stderr, files left, functions sent)."""
    body = textwrap.dedent(body)
    if "# engine on\n" not in body:  # else the engine starts at that line
        body = "# engine on\n" + body
    source = textwrap.dedent(SCRATCH) + body.replace("# engine on\n", textwrap.dedent(SWITCH))
    probe = tmp_path / "probe"
    probe.mkdir()
    (probe / "sent_probe.py").write_text(textwrap.dedent(PROBE), encoding="utf-8")
    runs = {}
    for mode in ("plain", "offload"):
        workdir = tmp_path / mode
        workdir.mkdir()
        (workdir / "job.py").write_text(source, encoding="utf-8")
        report = tmp_path / f"{mode}.sent.json"
        done = run_program_file(
            "job.py", str(report), mode, cwd=workdir, timeout=timeout, path=[probe]
        )
        assert done.returncode == 0, done.stderr
        files = sorted(p.name for p in workdir.iterdir() if p.name != "__pycache__")
        runs[mode] = (done.stdout, done.stderr, files, json.loads(report.read_text()))
    return runs["plain"], runs["offload"]


def assert_same_program(tmp_path, body, sent, left=("job.py",)):
    plain, offloaded = run_both(tmp_path, body)
    assert offloaded[3] == sent
    assert offloaded[:3] == plain[:3]
    assert plain[2] == list(left)  # by default the scratch file is gone in both


# A handler class of the program on a logger keeps the program's namespace
# until the interpreter's last collection, after the modules' globals are
# cleared: the scratch file stays (os.remove is None by then), plainly too.
# A finaliser that keeps its own reference to what it calls still runs then:
# the late file is gone only if nothing holds the namespace past that.
KEPT_BY_HANDLER = """
import logging


class Kept(logging.Handler):
    def emit(self, record):
        pass


class Late:
    def __init__(self, path):
        self.path = path
        open(path, "w").close()

    def __del__(self, remove=os.remove):
        remove(self.path)


late = Late("late.tmp")
logging.getLogger({logger!r}).addHandler(Kept())


def compute_total(n):
    return float(numpy.sum(numpy.arange(n)))


print(compute_total(10))
"""


# torch's native operator registry keeps the Python functions registered
# with it until the process ends, and with them their modules' namespaces,
# which the interpreter then never clears: a custom op of the program keeps
# the program's (the scratch file stays, plainly too), and so does an
# overloaded function, through torch.fx's copy of typing's overload registry.
# The monitor kept there is alive at the end because torch keeps it.
KEPT_BY_TORCH_OP = """
import torch


@torch.library.custom_op("job::doubled", mutates_args=())
def doubled(x: torch.Tensor) -> torch.Tensor:
    return x * 2


def compute_total(n):
    return float(numpy.sum(numpy.arange(n)))


print(compute_total(10), doubled(torch.ones(2)).tolist())
"""

KEPT_BY_OVERLOAD = """
import typing

import torch


@typing.overload
def doubled(x: int) -> int: ...
@typing.overload
def doubled(x: float) -> float: ...
def doubled(x):
    return x * 2


def compute_total(n):
    return float(numpy.sum(numpy.arange(n)))


print(compute_total(10), doubled(2), torch.__name__)
"""

needs_torch = pytest.mark.skipif(
    importlib.util.find_spec("torch") is None, reason="torch is not installed"
)


@pytest.mark.parametrize(
    "body, sent, left",
    [
        pytest.param(
            """
        def compute_total(n):
            return float(numpy.sum(numpy.arange(n)))

        print(compute_total(10))
    """,
            ["compute_total"],
            ["job.py"],
            id="a function offloaded",
        ),
        pytest.param(
            """
        class Model:
            def __init__(self):
                self.scale = 2.0

            def fit(self, n):
                return float(numpy.sum(numpy.arange(n))) * self.scale

        # engine on
        model = Model()
        print(model.fit(10))
    """,
            ["fit"],
            ["job.py"],
            id="a method offloaded",
        ),
        pytest.param(
            """
        def compute_total(n):
            return float(numpy.sum(numpy.arange(n)))

        if "_monitor" in globals():
            _monitor.stop()
            _monitor.start()  # takes up the same namespace again
        print(compute_total(10))
    """,
            ["compute_total"],
            ["job.py"],
            id="restarted after stop",
        ),
        pytest.param(
            KEPT_BY_HANDLER.format(logger="nubera.overflow"),
            ["compute_total"],
            ["job.py", "scratch.tmp"],
            id="a handler of the program on the engine's logger",
        ),
        pytest.param(
            KEPT_BY_HANDLER.format(logger=None),
            ["compute_total"],
            ["job.py", "scratch.tmp"],
            id="a handler of the program on the root logger",
        ),
        pytest.param(
            KEPT_BY_TORCH_OP,
            ["compute_total"],
            ["job.py", "scratch.tmp"],
            marks=needs_torch,
            id="a custom op of the program registered with torch",
        ),
        pytest.param(
            KEPT_BY_OVERLOAD,
            ["compute_total"],
            ["job.py", "scratch.tmp"],
            marks=needs_torch,
            id="an overloaded function of the program with torch loaded",
        ),
    ],
)
def test_a_program_ends_as_it_does_plain(tmp_path, body, sent, left):
    assert_same_program(tmp_path, body, sent, left)


def test_a_daemon_thread_running_the_programs_code_at_exit_ends_cleanly(tmp_path):
    # its calls are in flight at exit: the program ends without a crash or a
    # leak report, as it does plainly
    plain, offloaded = run_both(
        tmp_path,
        """
        import threading, time

        def compute_total(n):
            return float(numpy.sum(numpy.arange(n)))

        def spin(ran):
            while True:
                compute_total(10)
                ran.set()
                time.sleep(0.001)

        ran = threading.Event()
        threading.Thread(target=spin, args=(ran,), daemon=True).start()
        ran.wait(60)
        print(compute_total(10))
    """,
    )
    assert set(offloaded[3]) == {"compute_total"}
    assert offloaded[:3] == plain[:3]


def test_what_an_offloaded_call_prints_reaches_the_callers_streams(tmp_path):
    assert_same_program(
        tmp_path,
        """
        import contextlib
        import io

        def compute_report(n):
            total = float(numpy.sum(numpy.arange(n)))
            print("total", total)
            print("checked", n, file=sys.stderr)
            print("done", end="")
            print()
            return total

        print("before")
        compute_report(10)
        captured = io.StringIO()
        with contextlib.redirect_stdout(captured):
            compute_report(20)
        print("captured", repr(captured.getvalue()))
    """,
        ["compute_report", "compute_report"],
    )


def test_an_accepted_call_prints_once_before_it_returns(tmp_path):
    # One through the raw call, one whose argument is written back: each
    # prints into the buffer around it, both streams in the order printed.
    assert_same_program(
        tmp_path,
        """
        import contextlib
        import io

        def compute_norm(n):
            print("norm of", n)
            print("checked", n, file=sys.stderr)
            return float(numpy.linalg.norm(numpy.arange(n)))

        def compute_fill(values, n):
            print("filling", n)
            values.extend(float(v) for v in numpy.arange(n))
            print("filled", len(values), file=sys.stderr)
            return len(values)

        values = []
        for call in (lambda: compute_norm(4), lambda: compute_fill(values, 3)):
            both = io.StringIO()
            with contextlib.redirect_stdout(both), contextlib.redirect_stderr(both):
                result = call()
                print("returned", result)
            print(repr(both.getvalue()))
        print(values)
    """,
        ["compute_norm", "compute_fill"],
    )


# The engine's own note that a call runs locally after all.
RUNS_LOCALLY = " \u2014 running locally"


@pytest.mark.parametrize(
    "body, sent, warned",
    [
        pytest.param(
            """
        TRACE = []
        log = TRACE.append

        def compute_step(n):
            print("step", n)
            print("step on stderr", n, file=sys.stderr)
            log(n)
            return float(numpy.ones(n).sum())

        print(compute_step(2), compute_step(3), TRACE)
    """,
            ["compute_step"],
            True,
            id="the worker sees a global change",
        ),
        pytest.param(
            """
        class Word(str):
            pass

        def compute_tag(words):
            print("tagging", list(words))
            print("tagged", len(words), file=sys.stderr)
            for w in words:
                w.tag = len(w) + int(numpy.int64(1))
            return len(words)

        words = [Word("ab"), Word("c")]
        print(compute_tag(words), [w.tag for w in words])
    """,
            ["compute_tag"],
            True,
            id="the write-back is refused",
        ),
        pytest.param(
            """
        import threading

        def compute_guard(n):
            print("guarding", n)
            print("guarded", n, file=sys.stderr)
            numpy.sum(numpy.ones(n))
            return threading.Lock()

        print(type(compute_guard(3)).__name__)
    """,
            ["compute_guard"],
            True,
            id="the result cannot travel back",
        ),
        pytest.param(
            """
        class TooBig(ValueError):
            def __init__(self, n, limit):
                super().__init__(f"{n} is too big")

        def compute_check(n):
            print("checking", n)
            print("limit", 2, file=sys.stderr)
            if float(numpy.float64(n)) > 2:
                raise TooBig(n, 2)
            return n

        try:
            compute_check(3)
        except ValueError as exc:
            print("caught", exc)
    """,
            ["compute_check"],
            False,
            id="the call raises in the worker what cannot come back",
        ),
    ],
)
def test_a_call_run_again_locally_prints_once(tmp_path, body, sent, warned):
    # A call accepted afterwards still prints: nothing is held from then on.
    plain, offloaded = run_both(
        tmp_path,
        textwrap.dedent("""
        def compute_after(n):
            print("after", n, file=sys.stderr)
            return float(numpy.float64(n))
    """)
        + textwrap.dedent(body)
        + "print(compute_after(1))\n",
    )
    assert offloaded[3] == sent + ["compute_after"]
    notes = [line for line in offloaded[1].splitlines(True) if RUNS_LOCALLY in line]
    # a call that raised in the worker runs again quietly
    assert len(notes) == (len(sent) if warned else 0)
    assert offloaded[0] == plain[0]
    assert "".join(line for line in offloaded[1].splitlines(True) if line not in notes) == plain[1]


def test_a_forked_child_starts_its_own_worker(tmp_path, run_python):
    # The fork comes while another thread is inside run(): the child must not
    # inherit that exchange's lock, nor keep the parent's worker's pipes (the
    # parent's close() then ends its worker at once, without killing it).
    done = run_python(
        """
        import os, threading, time
        from nubera.client import Ostiary

        client = Ostiary(_internal=True, progress=False)
        parent_worker = client.run(os.getpid)
        release_r, release_w = os.pipe()
        busy = threading.Thread(target=client.run, args=(time.sleep, 0.5))
        busy.start()
        while not client._lock.locked():
            time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            os.close(release_w)
            own = client.run(os.getpid)
            ok = own != parent_worker and own == client.worker_pid
            client.close()
            os.read(release_r, 1)  # lives on until the parent has closed
            os._exit(0 if ok else 1)
        os.close(release_r)
        busy.join()
        worker = client._proc
        client.close()
        print(worker.returncode)
        os.close(release_w)
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    """,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "0"]
    assert done.stderr == ""
