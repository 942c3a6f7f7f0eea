"""What an offloaded call does outside its process happens once. Each program
runs plainly and under the engine (`overflow(policy="always")`, the stand-in
client's real worker) in a fresh interpreter and counts its effect (lines in
a file, files made, messages a server got, a counter in shared memory, a
child's output); both runs must end alike. The worker stops the effect
before it happens and the call runs locally (refused), or the call has no
such effect and stays offloaded. The effects go through a callback argument,
where the caller's source analysis cannot see them."""

from __future__ import annotations

import pytest
from overflow.test_as_plainly import OFFLOADED, REFUSED
from overflow.test_caller_context import last_report, run_both

# Every program's effect goes to these, cleared before its call.
HEAD = """
        import os

        LOG = "effect.log"
        SCRATCH = "scratch"
        if os.path.exists(LOG):
            os.remove(LOG)
        if os.path.isdir(SCRATCH):
            for name in os.listdir(SCRATCH):
                os.remove(os.path.join(SCRATCH, name))
        else:
            os.mkdir(SCRATCH)


        def _lines():
            if not os.path.exists(LOG):
                return 0
            with open(LOG) as f:
                return len(f.read().splitlines())


        def _append():
            import io

            io.FileIO(LOG, "a").write(b"step\\n")


        def compute_then_raise(n, effect):
            numpy.ones(n)
            effect()
            raise ValueError("bad step")


        def compute_with(n, effect):
            effect()
            return float(numpy.sum(numpy.ones(n)))


        def compute_returning(n, effect):
            return [effect(), float(numpy.sum(numpy.ones(n)))]
"""

PROGRAMS = [
    pytest.param(
        """
        try:
            compute_then_raise(2, _append)
        except ValueError as e:
            caught = str(e)
        print(json.dumps({"out": [caught, _lines()], "sent": SENT}))
        """,
        REFUSED,
        id="a file appended through FileIO, then a raise",
    ),
    pytest.param(
        """
        def _log_to_file():
            import logging

            log = logging.getLogger("steps")
            handler = logging.FileHandler(LOG)
            log.addHandler(handler)
            try:
                log.warning("step")
            finally:
                log.removeHandler(handler)
                handler.close()

        try:
            compute_then_raise(2, _log_to_file)
        except ValueError as e:
            caught = str(e)
        print(json.dumps({"out": [caught, _lines()], "sent": SENT}))
        """,
        REFUSED,
        id="a log file handler made in the call, then a raise",
    ),
    pytest.param(
        """
        def _shell():
            os.system("echo x >> " + LOG)

        print(json.dumps({"out": [compute_with(2, _shell), _lines()], "sent": SENT}))
        """,
        REFUSED,
        id="a shell command appends",
    ),
    pytest.param(
        """
        def _scratch_file():
            import tempfile

            fd, _ = tempfile.mkstemp(dir=SCRATCH)
            os.close(fd)

        value = compute_with(2, _scratch_file)
        print(json.dumps({"out": [value, len(os.listdir(SCRATCH))], "sent": SENT}))
        """,
        REFUSED,
        id="a scratch file made",
    ),
    pytest.param(
        """
        import socket

        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(8)
        ADDRESS = server.getsockname()

        def _send():
            with socket.create_connection(ADDRESS) as s:
                s.sendall(b"hello")

        value = compute_with(2, _send)
        server.setblocking(False)
        got = []
        while True:
            try:
                conn, _ = server.accept()
            except BlockingIOError:
                break
            conn.setblocking(True)
            got.append(conn.recv(16).decode())
            conn.close()
        print(json.dumps({"out": [value, got], "sent": SENT}))
        """,
        REFUSED,
        id="a message sent on a loopback socket",
    ),
    pytest.param(
        """
        from multiprocessing import shared_memory

        counter = shared_memory.SharedMemory(create=True, size=1)
        counter.buf[0] = 0
        NAME = counter.name

        def _count_in_shared_memory():
            seen = shared_memory.SharedMemory(name=NAME)
            seen.buf[0] += 1
            seen.close()

        try:
            value = compute_with(2, _count_in_shared_memory)
            print(json.dumps({"out": [value, counter.buf[0]], "sent": SENT}))
        finally:
            counter.close()
            counter.unlink()
        """,
        REFUSED,
        id="a counter in named shared memory",
    ),
    pytest.param(
        """
        import subprocess

        def _child():
            subprocess.run([sys.executable, "-c", "print('from the child')"], check=True)

        value = compute_with(2, _child)
        sys.stdout.flush()
        print(json.dumps({"out": value, "sent": SENT}))
        """,
        REFUSED,
        id="a child process prints",
    ),
    pytest.param(
        """
        NOTES = []

        def _append_and_note():
            _append()
            NOTES.append(1)

        value = compute_with(2, _append_and_note)
        print(json.dumps({"out": [value, NOTES, _lines()], "sent": SENT}))
        """,
        REFUSED,
        id="a file appended, then a global changed",
    ),
    pytest.param(
        """
        def _refused_write_ignored():
            try:
                _append()
            except OSError:
                pass

        value = compute_with(2, _refused_write_ignored)
        print(json.dumps({"out": [value, _lines()], "sent": SENT}))
        """,
        REFUSED,
        id="a write whose failure the call ignores",
    ),
    pytest.param(
        """
        def _append_in_a_fork():
            import warnings

            with warnings.catch_warnings():  # a fork beside the engine's threads
                warnings.simplefilter("ignore", DeprecationWarning)
                pid = os.fork()
            if pid == 0:
                try:
                    _append()
                finally:
                    os._exit(0)
            os.waitpid(pid, 0)

        value = compute_with(2, _append_in_a_fork)
        print(json.dumps({"out": [value, _lines()], "sent": SENT}))
        """,
        REFUSED,
        id="a file appended by a forked child",
    ),
    pytest.param(
        """
        def _pool():
            import math
            import multiprocessing

            with multiprocessing.get_context("fork").Pool(2) as pool:
                assert pool.map(math.factorial, range(4)) == [1, 1, 2, 6]

        print(json.dumps({"out": compute_with(2, _pool), "sent": SENT}))
        """,
        OFFLOADED,
        id="a fork pool that only computes",
    ),
    pytest.param(
        """
        with open(LOG, "w") as f:
            f.write("one\\ntwo\\n")

        def _read():
            with open(LOG, "rb") as f:
                assert f.read().count(b"\\n") == 2

        print(json.dumps({"out": [compute_with(2, _read), _lines()], "sent": SENT}))
        """,
        OFFLOADED,
        id="a file read",
    ),
    pytest.param(
        """
        import mmap

        numpy.arange(8.0).tofile("data.bin")
        mapped = numpy.memmap("data.bin", dtype="float64", mode="r+")
        with open("data.bin", "r+b") as f:
            region = mmap.mmap(f.fileno(), 0)
        over = numpy.frombuffer(region, dtype="float64")

        def compute_mapped(a, k):
            return float(numpy.sum(numpy.asarray(a) * k))

        out = [compute_mapped(mapped, 2), compute_mapped(over, 3)]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        OFFLOADED,
        id="arrays over a memmap and an mmap of the caller's, read",
    ),
    pytest.param(
        """
        def _silenced():
            with open(os.devnull, "w") as f:
                print("noise", file=f)
            return os.open(os.devnull, os.O_WRONLY | os.O_TRUNC) > 2

        print(json.dumps({"out": compute_returning(2, _silenced), "sent": SENT}))
        """,
        OFFLOADED,
        id="output silenced into os.devnull",
    ),
    pytest.param(
        """
        def _existing_folder():
            os.makedirs(SCRATCH, exist_ok=True)
            return sorted(os.listdir("."))

        print(json.dumps({"out": compute_returning(2, _existing_folder), "sent": SENT}))
        """,
        OFFLOADED,
        id="makedirs of an existing folder, exist_ok",
    ),
    pytest.param(
        """
        if os.path.isdir("made"):
            os.rmdir(os.path.join("made", "deep"))
            os.rmdir("made")

        def _new_folder():
            os.makedirs(os.path.join("made", "deep"), exist_ok=True)

        value = compute_with(2, _new_folder)
        print(json.dumps({"out": [value, os.listdir("made")], "sent": SENT}))
        """,
        REFUSED,
        id="makedirs that makes a folder",
    ),
    pytest.param(
        """
        def _temp_folder():
            import tempfile

            return tempfile.gettempdir()

        print(json.dumps({"out": compute_returning(2, _temp_folder), "sent": SENT}))
        """,
        OFFLOADED,
        id="the first gettempdir",
    ),
    pytest.param(
        """
        numpy.arange(4.0).tofile("data.bin")

        def _private_map():
            import mmap

            with open("data.bin", "rb") as f:
                region = mmap.mmap(f.fileno(), 0, flags=mmap.MAP_PRIVATE)
            region[:8] = bytes(8)
            seen = numpy.frombuffer(region, dtype="float64").tolist()
            del seen[0]
            region.close()
            return seen

        value = compute_returning(2, _private_map)
        print(json.dumps({"out": [value, numpy.fromfile("data.bin").tolist()], "sent": SENT}))
        """,
        OFFLOADED,
        id="a private map of a file opened read-only, written",
    ),
    pytest.param(
        """
        numpy.arange(4.0).tofile("data.bin")

        def _shared_map():
            import mmap

            with open("data.bin", "r+b") as f:
                region = mmap.mmap(f.fileno(), 0)
            region[:8] = bytes(8)
            region.close()

        value = compute_with(2, _shared_map)
        print(json.dumps({"out": [value, numpy.fromfile("data.bin").tolist()], "sent": SENT}))
        """,
        REFUSED,
        id="a shared writable map of a file, written",
    ),
    pytest.param(
        """
        def _add_in_a_child(total):
            with total.get_lock():
                total.value += 2.5


        def _fork_value():
            import multiprocessing

            ctx = multiprocessing.get_context("fork")
            total = ctx.Value("d", 1.0)
            child = ctx.Process(target=_add_in_a_child, args=(total,))
            child.start()
            child.join()
            return total.value

        print(json.dumps({"out": compute_returning(2, _fork_value), "sent": SENT}))
        """,
        OFFLOADED,
        id="a multiprocessing Value shared with a forked child",
    ),
    pytest.param(
        """
        def _thread_pool():
            import concurrent.futures

            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                return sum(pool.map(abs, [-1, -2, -3]))

        print(json.dumps({"out": compute_returning(2, _thread_pool), "sent": SENT}))
        """,
        OFFLOADED,
        id="a thread pool, its module first imported in the call",
    ),
    pytest.param(
        """
        import threading

        def _at_thread_exit():
            threading._register_atexit(len, "at exit")

        print(json.dumps({"out": compute_with(2, _at_thread_exit), "sent": SENT}))
        """,
        REFUSED,
        id="a thread exit function the call registers",
    ),
    pytest.param(
        """
        def _memory_database():
            import sqlite3

            db = sqlite3.connect(":memory:")
            db.execute("create table t (x)")
            db.executemany("insert into t values (?)", [(1,), (2,)])
            (total,) = db.execute("select sum(x) from t").fetchone()
            db.close()
            return total

        print(json.dumps({"out": compute_returning(2, _memory_database), "sent": SENT}))
        """,
        OFFLOADED,
        id="an in-memory database",
    ),
    pytest.param(
        """
        def _file_database():
            import sqlite3

            db = sqlite3.connect(os.path.join(SCRATCH, "rows.db"))
            db.execute("create table t (x)")
            db.close()

        value = compute_with(2, _file_database)
        print(json.dumps({"out": [value, os.listdir(SCRATCH)], "sent": SENT}))
        """,
        REFUSED,
        id="a database file",
    ),
    pytest.param(
        """
        def square(k):
            return k * k


        def _pool_of_main_task():
            import multiprocessing

            with multiprocessing.get_context("fork").Pool(2) as pool:
                return pool.map(square, range(4))

        print(json.dumps({"out": compute_returning(2, _pool_of_main_task), "sent": SENT}))
        """,
        REFUSED,
        id="a fork pool of a task the main script defines runs locally",
    ),
    pytest.param(
        """
        with open("pool_tasks.py", "w") as f:
            f.write("def cube(k):\\n    return k ** 3\\n")
        import pool_tasks


        def _pool_of_module_task():
            import multiprocessing

            with multiprocessing.get_context("fork").Pool(2) as pool:
                return pool.map(pool_tasks.cube, range(4))

        print(json.dumps({"out": compute_returning(2, _pool_of_module_task), "sent": SENT}))
        """,
        OFFLOADED,
        id="a fork pool of a task a module of the program defines",
    ),
]


@pytest.mark.parametrize("body, expect", PROGRAMS)
def test_an_effect_outside_the_process_happens_once(tmp_path, body, expect):
    (plain_out, plain_err, _), (out, err, raw_err) = run_both(tmp_path, HEAD + body)
    # What the program printed before its report, then its report.
    assert out.splitlines()[:-1] == plain_out.splitlines()[:-1], raw_err
    assert last_report(out)["out"] == last_report(plain_out)["out"], raw_err
    assert last_report(out)["sent"], raw_err
    local = [line for line in err.splitlines(keepends=True) if "locally" in line]
    assert bool(local) == (expect == REFUSED), raw_err
    assert "".join(line for line in err.splitlines(keepends=True) if line not in local) == plain_err
