"""Nothing the worker does leaves its process, before, during or after a
call: while it loads a call (the program's modules run their top-level code
there), after it (finalisers, exit functions), through what a call leaves
running (a thread, a forked child), through the interpreters a call starts,
and through descriptor numbers the caller passes as ints. Each program runs
plainly and under the engine (`overflow(policy="always")`, the stand-in
client's real worker) in a fresh interpreter; its files and output must end
alike, the effect counted once. Waits are polls with a deadline."""

from __future__ import annotations

import textwrap

import pytest
from overflow.child_programs import run_program_file
from overflow.test_as_plainly import OFFLOADED, REFUSED
from overflow.test_caller_context import NO_LOOP_LIMIT, last_report
from overflow.test_end_to_end import OFFLOAD_SWITCH

# Polls a file until it holds `count` lines (or the deadline passes).
HEAD = """
        import os
        import time


        def _lines_of(name, count=0):
            deadline = time.monotonic() + 60
            while True:
                try:
                    with open(name) as f:
                        got = len(f.read().splitlines())
                except FileNotFoundError:
                    got = 0
                if got >= count or time.monotonic() > deadline:
                    return got
                time.sleep(0.01)


        def compute_with(n, effect):
            done = effect()
            return [float(numpy.sum(numpy.ones(n))), done]
"""

PROGRAMS = [
    pytest.param(
        {
            "results_store.py": """
                RESULTS = open("results.txt", "w")
                SCALE = 2.0


                def record(line):
                    RESULTS.write(line + "\\n")
                    RESULTS.flush()
            """
        },
        """
        import results_store

        results_store.record("first")

        def compute_scaled(n):
            return float(numpy.sum(numpy.ones(n))) * results_store.SCALE

        out = [compute_scaled(3), _lines_of("results.txt")]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        ["results.txt"],
        REFUSED,
        id="a module opening its results file with 'w' as it loads",
    ),
    pytest.param(
        {
            "shared_log.py": """
                import logging

                logging.basicConfig(
                    filename="run.log", level=logging.INFO, format="%(name)s %(message)s"
                )
                log = logging.getLogger("steps")
            """
        },
        """
        import shared_log

        shared_log.log.info("start")

        def _steps():
            for i in range(2):
                shared_log.log.info("step %d", i)

        out = [compute_with(2, _steps), compute_with(3, _steps)]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        ["run.log"],
        REFUSED,
        id="a module giving logging a file handler as it loads",
    ),
    pytest.param(
        {},
        """
        import shutil

        class Scratch:
            def __init__(self, path):
                self.path = path
                os.makedirs(path, exist_ok=True)

            def __del__(self):
                shutil.rmtree(self.path, ignore_errors=True)

        SCRATCH = Scratch("scratch_dir")

        def compute_in(n):
            return [float(numpy.sum(numpy.ones(n))), SCRATCH.path]

        out = [compute_in(2), compute_in(3)]
        with open(os.path.join("scratch_dir", "kept.txt"), "w") as f:
            f.write("kept\\n")
        out.append(sorted(os.listdir("scratch_dir")))
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        [],
        REFUSED,
        id="a copy of a global removing the caller's folder as it is finalised",
    ),
    pytest.param(
        {
            "store.py": """
                import atexit
                import json

                RESULTS = {}
                SCALE = 3.0


                @atexit.register
                def _save():
                    with open("results.json", "w") as f:
                        json.dump(RESULTS, f)
            """
        },
        """
        import store

        def compute_stored(n):
            return float(numpy.sum(numpy.ones(n))) * store.SCALE

        store.RESULTS["run"] = compute_stored(2)
        print(json.dumps({"out": store.RESULTS, "sent": SENT}))
        """,
        ["results.json"],
        OFFLOADED,
        id="a module's exit function writing the caller's results file",
    ),
    pytest.param(
        {},
        """
        def _fork():
            import warnings

            with warnings.catch_warnings():  # a fork beside the engine's threads
                warnings.simplefilter("ignore", DeprecationWarning)
                pid = os.fork()
            if pid == 0:
                try:
                    while not os.path.exists("go"):  # the caller's word, after the call
                        time.sleep(0.01)
                    with open("child.log", "a") as f:
                        f.write("child\\n")
                finally:
                    os._exit(0)

        value = compute_with(2, _fork)
        open("go", "w").close()
        out = [value, _lines_of("child.log", 1)]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        ["go", "child.log"],
        REFUSED,
        id="a forked child left running by the call",
    ),
    pytest.param(
        {},
        """
        import threading

        def _later():
            while not os.path.exists("go"):  # the caller's word, after the call
                time.sleep(0.01)
            for _ in range(3):
                with open("thread.log", "a") as f:
                    f.write("thread\\n")
            print("from the thread", flush=True)

        def compute_leaving_a_thread(n):
            threading.Thread(target=_later, name="later").start()
            return float(numpy.sum(numpy.ones(n)))

        def compute_after(n):
            return float(numpy.sum(numpy.ones(n)))

        value = compute_leaving_a_thread(2)
        open("go", "w").close()
        for t in threading.enumerate():
            if t.name == "later":
                t.join(60)
        out = [value, _lines_of("thread.log")]
        out.append(compute_after(3))
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        ["go", "thread.log"],
        REFUSED,
        id="a thread left running by the call",
    ),
    pytest.param(
        {
            "parts.py": """
                def append_part(i):
                    with open("parts.log", "a") as f:
                        f.write(f"part {i}\\n")
                    return i
            """
        },
        """
        import multiprocessing

        import parts

        def _pool():
            # one process: the order of the appends is the tasks' order
            with multiprocessing.get_context("spawn").Pool(1) as pool:
                return pool.map(parts.append_part, range(3))

        if __name__ == "__main__":
            out = [compute_with(2, _pool), _lines_of("parts.log")]
            print(json.dumps({"out": out, "sent": SENT}))
        """,
        ["parts.log"],
        REFUSED,
        id="a spawn pool's tasks appending",
    ),
    pytest.param(
        {
            "parts.py": """
                def append_part(i):
                    with open("parts.log", "a") as f:
                        f.write(f"part {i}\\n")
                    return i
            """
        },
        """
        import multiprocessing
        from concurrent.futures import ProcessPoolExecutor

        import parts

        def _pool():
            context = multiprocessing.get_context("spawn")
            with ProcessPoolExecutor(1, mp_context=context) as pool:
                return list(pool.map(parts.append_part, range(3)))

        if __name__ == "__main__":
            out = [compute_with(2, _pool), _lines_of("parts.log")]
            print(json.dumps({"out": out, "sent": SENT}))
        """,
        ["parts.log"],
        REFUSED,
        id="a spawn executor's tasks appending",
    ),
    pytest.param(
        {},
        """
        fd = os.open("numbers.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        for number in (6, 8):
            os.dup2(fd, number)

        def compute_written(number, n):
            os.write(number, b"line\\n")
            return float(numpy.sum(numpy.ones(n)))

        out = [compute_written(6, 2), compute_written(8, 3), _lines_of("numbers.log")]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        ["numbers.log"],
        REFUSED,
        id="writes to descriptor numbers the caller passes as ints",
    ),
]


def both_ways(tmp_path, modules, body, files):
    """Runs the program plainly, then under the engine, each after its files
    are removed: (stdout, stderr without the engine's lines, whole stderr,
    {file: text or None}) of each."""
    for name, text in modules.items():
        (tmp_path / name).write_text(textwrap.dedent(text), encoding="utf-8")
    source = textwrap.dedent(OFFLOAD_SWITCH) + textwrap.dedent(NO_LOOP_LIMIT)
    source += textwrap.dedent(HEAD) + textwrap.dedent(body)
    script = tmp_path / "job.py"
    script.write_text(source, encoding="utf-8")
    runs = []
    for mode in ("plain", "offload"):
        for name in files:
            (tmp_path / name).unlink(missing_ok=True)
        done = run_program_file(script, mode, cwd=tmp_path, timeout=180)
        assert done.returncode == 0, done.stderr
        err = "".join(
            line
            for line in done.stderr.splitlines(keepends=True)
            if "nubera.overflow" not in line and "Overflow monitor" not in line
        )
        kept = {}
        for name in files:
            path = tmp_path / name
            # (the engine's own log records, in a log file the program made,
            # are no effect of the program's)
            text = path.read_text() if path.exists() else None
            kept[name] = text and "".join(
                line for line in text.splitlines(keepends=True) if not line.startswith("nubera")
            )
        runs.append((done.stdout, err, done.stderr, kept))
    return runs


@pytest.mark.parametrize("modules, body, files, expect", PROGRAMS)
def test_nothing_the_worker_does_leaves_its_process(tmp_path, modules, body, files, expect):
    (plain_out, plain_err, _, plain_files), (out, err, raw_err, files_now) = both_ways(
        tmp_path, modules, body, files
    )
    assert out.splitlines()[:-1] == plain_out.splitlines()[:-1], raw_err
    assert last_report(out)["out"] == last_report(plain_out)["out"], raw_err
    assert last_report(out)["sent"], raw_err
    assert files_now == plain_files, raw_err
    local = [line for line in err.splitlines(keepends=True) if "locally" in line]
    assert bool(local) == (expect == REFUSED), raw_err
    assert "".join(line for line in err.splitlines(keepends=True) if line not in local) == plain_err
