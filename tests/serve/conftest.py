"""A serve loop in a child process, fed through a real session input file."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

# The child's handler: what it does is chosen by the prompt, so one child
# serves every row of a transcript.
CHILD = textwrap.dedent(
    """
    import json, sys
    import nubera.serve as serve

    class BadStr(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    class StopsInStr:
        def __str__(self):
            raise StopIteration

    def scripted(prompt, history):
        if prompt == "stop-in-str":
            return ["ok", StopsInStr(), "lost"]
        if prompt == "gen-fail":
            return gen_fail()
        if prompt == "bare-fail":
            raise RuntimeError()
        if prompt == "surrogate-fail":
            raise ValueError("bad \\udc80 text")
        if prompt == "str-fail":
            raise BadStr()
        if prompt == "surrogate-piece":
            return ["ok", "\\udc80"]
        if prompt == "empty":
            return ""
        if prompt == "count":
            return str(len(history))
        if prompt == "list":
            return [1, "a"]
        if prompt == "none":
            return None
        if prompt == "bytes":
            return b"bytes"
        if prompt == "bytes-piece":
            return iter(["ok", bytearray(b"x"), "lost"])
        return "echo " + str(prompt)

    def gen_fail():
        yield "a"
        yield ""
        yield "b"
        raise ValueError("boom")

    def prompt_only(prompt):
        return "only " + prompt

    settings = json.loads(sys.argv[2])
    if "heartbeat_interval" in settings:
        serve.HEARTBEAT_INTERVAL = settings["heartbeat_interval"]
    handler = {"scripted": scripted, "prompt_only": prompt_only}[settings["handler"]]
    try:
        history = serve.serve_loop(handler, input_path=sys.argv[1], poll_interval=0.01,
                                   idle_timeout=settings.get("idle_timeout", 20))
    except BaseException as exc:
        print("RAISED", type(exc).__name__, flush=True)
    else:
        print("HISTORY", json.dumps(history), flush=True)
    """
)


class ServeSession:
    """Starts the child, appends to its input file, collects its stdout lines."""

    def __init__(self, path, **settings):
        self.path = path
        self.lines: list[str] = []
        self._seen = threading.Condition()
        settings.setdefault("handler", "scripted")
        self.proc = subprocess.Popen(
            [sys.executable, "-c", CHILD, str(path), json.dumps(settings)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=dict(os.environ),
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._seen:
                self.lines.append(raw.decode("ascii").rstrip("\n"))
                self._seen.notify_all()
        with self._seen:
            self.lines.append(None)  # end of output
            self._seen.notify_all()

    def wait_for(self, predicate, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self._seen:
            while not predicate(self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or (self.lines and self.lines[-1] is None):
                    raise AssertionError(f"session output never matched: {self.lines}")
                self._seen.wait(left)

    def ready(self):
        self.wait_for(lambda lines: "OSTIARY_SESSION_READY" in lines)
        return self

    def write(self, data: bytes | str):
        if isinstance(data, str):
            data = data.encode("utf-8")
        with open(self.path, "ab") as fh:
            fh.write(data)

    def finish(self, timeout=20.0):
        """Waits for the child to end; returns (marker lines, outcome line)."""
        self.proc.wait(timeout)
        self._reader.join(timeout)
        lines = [line for line in self.lines if line is not None]
        assert lines and lines[0] == "OSTIARY_SESSION_READY", (lines, self.stderr())
        return lines[1:-1], lines[-1]

    def stderr(self):
        return self.proc.stderr.read().decode(errors="replace") if self.proc.stderr else ""

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def serve_session(tmp_path):
    """serve_session(**settings) starts a child serving tmp_path / "input.jsonl"."""
    sessions = []

    def start(**settings):
        session = ServeSession(tmp_path / "input.jsonl", **settings)
        sessions.append(session)
        return session

    yield start
    for session in sessions:
        session.close()
