"""A streaming session, end to end, in a few seconds.

This script plays both sides. As the session driver it makes a temporary
input file, starts a session process (this same script with --serve), waits
for it to listen, appends two prompt records and the stop record, and prints
every marker line the session process streams back, with each finished
answer decoded underneath. As the session process it runs `serve_loop` with a
tiny handler that streams its answer word by word.

    python examples/serve_session.py
"""

from __future__ import annotations

import base64
import json
import os
import subprocess
import sys
import tempfile


def handler(prompt, history):
    """Streams an answer; `history` holds the earlier turns of this session."""
    turn = len(history) // 2 + 1
    words = f"you said {prompt!r} (answer {turn})".split(" ")
    yield words[0]
    for word in words[1:]:
        yield " " + word


def run_session_process(input_path: str) -> None:
    from nubera.serve import serve_loop

    # The idle timeout only guards against a driver that never sends the stop record.
    serve_loop(handler, input_path=input_path, poll_interval=0.05, idle_timeout=10)


def drive() -> int:
    records = [
        json.dumps({"text": "hello", "turn": 1}),
        json.dumps({"text": "what can you do?", "turn": 2}),
        "__STOP__",
    ]
    with tempfile.TemporaryDirectory() as tmp:
        input_path = os.path.join(tmp, "session_input.jsonl")
        child = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--serve", input_path],
            stdout=subprocess.PIPE,
            text=True,
            encoding="ascii",
        )
        answer: list[str] = []
        for line in child.stdout:
            line = line.rstrip("\n")
            print(line, flush=True)
            marker, *fields = line.split(" ")
            if marker == "OSTIARY_SESSION_READY":
                with open(input_path, "a", encoding="utf-8") as fh:
                    fh.write("\n".join(records) + "\n")
            elif marker == "OSTIARY_TOKEN":
                answer.append(base64.b64decode(fields[1]).decode("utf-8"))
            elif marker == "OSTIARY_TURN_END":
                print("    answer:", "".join(answer), flush=True)
                answer.clear()
            elif marker == "OSTIARY_TURN_ERROR":
                print("    error:", base64.b64decode(fields[1]).decode("utf-8"), flush=True)
                answer.clear()
        return child.wait()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        run_session_process(sys.argv[2])
    else:
        sys.exit(drive())
