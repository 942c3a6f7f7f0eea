"""Ctrl-C in the middle of a multipart stash upload whose part PUTs stall,
sent to a child process that uploads against the fake data store of this
process: the interrupt reaches the caller at once, the parts not started are
dropped, and no abort is sent (an interrupt never aborts)."""

from __future__ import annotations

import signal
import subprocess
import sys
import time

import pytest

from fakes.strict_store import wait_until
from fakes.subproc import CTRL_C_RAISES

PARTS = 20
# Far below what the stalled parts would take to end on their own.
PROMPT = 5.0
STALL = 60.0

CHILD = r"""
import sys
from nubera import stash

url, key = sys.argv[1], sys.argv[2]
stash._DATA_MULTIPART_THRESHOLD = 4096
stash._DATA_MULTIPART_PART_SIZE = 1024
stash._DATA_UPLOAD_CONCURRENCY = 2
offloader = stash.DataOffloader(url, key, size_threshold=1000)
try:
    offloader._upload(bytes(range(256)) * 80)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.slow
def test_ctrl_c_ends_a_stalled_multipart_stash_upload_at_once(data_store):
    data_store.stall("part", STALL, times=4 * PARTS)
    child = subprocess.Popen(
        [sys.executable, "-c", CTRL_C_RAISES + CHILD, data_store.url, data_store.api_key],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        wait_until(lambda: len(data_store.requests("part")) >= 2, timeout=30)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        elapsed = time.monotonic() - sent
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert line == "interrupted\n", err
    assert elapsed < PROMPT and child.returncode == 0
    # The parts in flight were cut short, not tried again, and no other started.
    assert len(data_store.requests("part")) == 2
    assert data_store.requests("upload-complete-multipart") == []
    assert data_store.requests("upload-abort-multipart") == []
