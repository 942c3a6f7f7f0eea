"""The resume story in real processes: an upload killed with SIGKILL or stopped
with SIGINT after some parts, and the rerun that sends only the missing parts,
against the strict store behind the fake job-workspace API."""

from __future__ import annotations

import fcntl
import hashlib
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import nubera.workspace as ws
from fakes.subproc import CTRL_C_RAISES
from fakes.transfer_kit import make_blob
from fakes.workspace_api import StrictBackend, WorkspaceAPI, blob_key

JOB = "j1"
PART = 64 * 1024
PARTS = 6

CHILD = """
import sys
from pathlib import Path
import nubera.workspace as ws
url, key, sha, path, size, part = sys.argv[1:7]
endpoints = {f"{n}_endpoint": f"/v1/jobs/j1/workspace/multipart/{s}" for n, s in [
    ("create", "create"), ("presign_parts", "presign-parts"), ("complete", "complete"),
    ("abort", "abort")]}
with ws.WorkspaceClient(url, key) as c:
    c.upload_blob_multipart(sha, Path(path), int(size), int(part), endpoints)
print("uploaded")
"""


def _start_child(service, blob, cache_dir) -> subprocess.Popen:
    path, data, sha = blob
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    # One part at a time, so the store's stall on part 4 stops the upload there.
    env.update(
        NUBERA_CACHE_DIR=str(cache_dir),
        OSTIARY_UPLOAD_TARGET_INFLIGHT_PARTS_SMALL="1",
        OSTIARY_DEPTH_ACTIVE="0",
    )
    return subprocess.Popen(
        [
            sys.executable,
            "-c",
            CTRL_C_RAISES + textwrap.dedent(CHILD),
            service.url,
            service.api_key,
            sha,
            str(path),
            str(len(data)),
            str(PART),
        ],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def _wait_until(condition, what: str, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def _stop_at_part_four(strict_store, child, journal, sig, stall):
    _wait_until(
        lambda: (
            strict_store.count("upload_part", part=4) == 1
            and journal.exists()
            and len(ws._read_journal_state(journal)[1]) == 3
        ),
        "three parts in the journal",
    )
    child.send_signal(sig)
    out, err = child.communicate(timeout=stall + 30)
    return child.returncode, out, err


@pytest.mark.parametrize(
    "cut_last_line",
    [
        pytest.param(False, id="journal-whole"),
        pytest.param(True, id="journal-last-line-cut-off"),
    ],
)
def test_killed_upload_resumes_with_the_missing_parts(
    workspace_api, strict_store, client, tmp_path, cache_dir, backoffs, cut_last_line
):
    blob = make_blob(tmp_path, PARTS * PART - 123)
    path, data, sha = blob
    strict_store.inject("upload_part", part=4, stall=60)
    child = _start_child(workspace_api.service, blob, cache_dir)
    journal = cache_dir / "uploads" / f"{sha}.json"
    code, _, _ = _stop_at_part_four(strict_store, child, journal, signal.SIGKILL, 0)
    assert code == -signal.SIGKILL
    (upload,) = strict_store.list_uploads()
    if cut_last_line:  # as if the process died while appending part 3's line
        journal.write_bytes(journal.read_bytes()[:-9])
    strict_store.clear_faults()
    strict_store.reset_counters()
    client.upload_blob_multipart(sha, path, len(data), PART, WorkspaceAPI.multipart_endpoints(JOB))
    resent = [r.part for r in strict_store.requests_to("upload_part")]
    assert sorted(resent) == ([3] if cut_last_line else []) + [4, 5, 6]
    assert {r.upload_id for r in strict_store.requests_to("upload_part")} == {upload.upload_id}
    assert strict_store.object_sha256(blob_key(sha)) == hashlib.sha256(data).hexdigest() == sha
    assert len(workspace_api.calls("create")) == 1 and not journal.exists()


def test_sigint_leaves_the_journal_and_the_open_upload(
    workspace_api, strict_store, tmp_path, cache_dir
):
    blob = make_blob(tmp_path, PARTS * PART)
    path, data, sha = blob
    strict_store.inject("upload_part", part=4, stall=2)
    child = _start_child(workspace_api.service, blob, cache_dir)
    journal = cache_dir / "uploads" / f"{sha}.json"
    code, out, err = _stop_at_part_four(strict_store, child, journal, signal.SIGINT, 2)
    assert "KeyboardInterrupt" in err and "uploaded" not in out and code != 0
    assert workspace_api.calls("abort") == [] and workspace_api.calls("complete") == []
    (upload,) = strict_store.list_uploads()
    header, records = ws._read_journal_state(journal)
    assert header["upload_id"] == upload.upload_id
    assert [r["part"] for r in records] == [1, 2, 3]
    assert "X-Amz-Signature" not in err


# Ctrl-C delivered while the part loop's wait holds a future's lock: the
# interpreter checks for signals right after the kill, inside the wait's own
# lock taking, as a Ctrl-C landing there by chance would.
CTRL_C_IN_THE_WAIT = """
import os, signal
from concurrent.futures import _base

calls = []

def enter(self):
    for future in self.futures:
        future._condition.acquire()
        if not calls:
            calls.append(1)
            os.kill(os.getpid(), signal.SIGINT)

_base._AcquireFutures.__enter__ = enter
"""


def test_ctrl_c_in_the_part_loops_wait_leaves_no_lock_held(
    workspace_api, strict_store, tmp_path, cache_dir
):
    blob = make_blob(tmp_path, PARTS * PART)
    path, data, sha = blob
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    env.update(
        NUBERA_CACHE_DIR=str(cache_dir),
        OSTIARY_UPLOAD_TARGET_INFLIGHT_PARTS_SMALL="1",
        OSTIARY_DEPTH_ACTIVE="0",
    )
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            CTRL_C_RAISES + CTRL_C_IN_THE_WAIT + textwrap.dedent(CHILD),
            workspace_api.service.url,
            workspace_api.service.api_key,
            sha,
            str(path),
            str(len(data)),
            str(PART),
        ],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise AssertionError(
            "the interrupted upload never exited: a part thread waits on a lock the "
            "interrupt left held"
        ) from None
    assert "KeyboardInterrupt" in err and "uploaded" not in out and child.returncode != 0
    assert workspace_api.calls("abort") == [] and workspace_api.calls("complete") == []


def _lock_files(journal, children=None) -> int:
    """How many times the processes (this one when none is given) have the
    upload's lock file beside `journal` open."""
    import psutil

    lock = os.path.realpath(f"{journal}.lock")
    count = 0
    for pid in [c.pid for c in children] if children is not None else [os.getpid()]:
        try:
            files = psutil.Process(pid).open_files()
        except psutil.Error:  # the child has ended
            continue
        count += sum(os.path.realpath(f.path) == lock for f in files)
    return count


def _hold_for_the_second_upload(store, waiting):
    # Stalls that stand for "until the second upload is under way": they end
    # as soon as it waits for the first one's lock, at the latest after the
    # time they used to take.
    store.inject("upload_part", part=4, stall=2, until=waiting)
    store.inject("upload_part", part=6, stall=6, until=waiting)


def test_two_processes_uploading_one_blob_both_succeed(
    fake_service, strict_store_factory, tmp_path, cache_dir
):
    store = strict_store_factory(md5_etags=False)  # nothing a resumed part could be checked by
    api = WorkspaceAPI(fake_service, StrictBackend(store))
    blob = make_blob(tmp_path, PARTS * PART)
    path, data, sha = blob
    # The first upload waits on its part 4 long enough for a second one to take
    # its journal over; whichever first asks for part 6 waits longer, so the
    # first upload would complete while the second one still sends parts. Both
    # waits end once the second one waits for the first one's lock instead.
    journal = cache_dir / "uploads" / f"{sha}.json"
    children = []
    _hold_for_the_second_upload(store, lambda: _lock_files(journal, children[1:]) >= 1)
    first = _start_child(api.service, blob, cache_dir)
    try:
        _wait_until(
            lambda: (
                store.count("upload_part", part=4) == 1
                and journal.exists()
                and len(ws._read_journal_state(journal)[1]) == 3
            ),
            "three parts in the first journal",
        )
        second = _start_child(api.service, blob, cache_dir)  # same blob, same journal directory
        children += [first, second]
        outcomes = [child.communicate(timeout=60) for child in (first, second)]
    finally:
        for child in (first, locals().get("second")):
            if child is not None and child.poll() is None:
                child.kill()
                child.communicate()
    for (out, err), child in zip(outcomes, (first, second)):
        assert child.returncode == 0 and "uploaded" in out, err
    assert store.object_sha256(blob_key(sha)) == sha
    assert sorted(os.listdir(cache_dir / "uploads")) == []


def test_two_threads_uploading_one_blob_both_succeed(
    fake_service, strict_store_factory, tmp_path, cache_dir, monkeypatch
):
    store = strict_store_factory(md5_etags=False)
    api = WorkspaceAPI(fake_service, StrictBackend(store))
    blob = make_blob(tmp_path, PARTS * PART)
    path, data, sha = blob
    monkeypatch.setattr(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)
    monkeypatch.setattr(ws, "_DEPTH_ACTIVE", False)
    journal = cache_dir / "uploads" / f"{sha}.json"
    # The first thread's lock and the second's wait for it: two open files.
    _hold_for_the_second_upload(store, lambda: _lock_files(journal) >= 2)
    errors = []

    def upload():
        try:
            with ws.WorkspaceClient(api.service.url, api.service.api_key) as c:
                c.upload_blob_multipart(
                    sha, path, len(data), PART, WorkspaceAPI.multipart_endpoints(JOB)
                )
        except Exception as exc:  # reported below
            errors.append(exc)

    first = threading.Thread(target=upload)
    first.start()
    _wait_until(
        lambda: (
            store.count("upload_part", part=4) == 1
            and journal.exists()
            and len(ws._read_journal_state(journal)[1]) == 3
        ),
        "three parts in the first journal",
    )
    second = threading.Thread(target=upload)
    second.start()
    first.join()
    second.join()
    assert errors == []
    assert store.object_sha256(blob_key(sha)) == sha
    assert sorted(os.listdir(cache_dir / "uploads")) == []


def _waits(caplog):
    return [r for r in caplog.records if r.getMessage().startswith("Waiting for another upload")]


def test_an_upload_waiting_for_another_of_its_blob_says_so_and_goes_on(
    fake_service, strict_store_factory, tmp_path, cache_dir, monkeypatch, caplog
):
    store = strict_store_factory(md5_etags=False)
    api = WorkspaceAPI(fake_service, StrictBackend(store))
    path, data, sha = make_blob(tmp_path, PARTS * PART)
    monkeypatch.setattr(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)
    monkeypatch.setattr(ws, "_DEPTH_ACTIVE", False)
    monkeypatch.setattr(ws, "_UPLOAD_LOCK_WARN_SECONDS", 0.0)
    caplog.set_level(logging.WARNING, "nubera.workspace")
    journal = cache_dir / "uploads" / f"{sha}.json"
    # The first upload holds the blob's lock, stalled on part 2, until the
    # second one has said that it waits (as long as a stopped process would).
    store.inject("upload_part", part=2, stall=30, until=lambda: _waits(caplog))
    errors = []

    def upload():
        try:
            with ws.WorkspaceClient(api.service.url, api.service.api_key) as c:
                c.upload_blob_multipart(
                    sha, path, len(data), PART, WorkspaceAPI.multipart_endpoints(JOB)
                )
        except Exception as exc:  # reported below
            errors.append(exc)

    first = threading.Thread(target=upload)
    first.start()
    _wait_until(lambda: store.count("upload_part", part=2) == 1, "the first upload at part 2")
    second = threading.Thread(target=upload)
    second.start()
    first.join()
    second.join()
    assert errors == []
    assert store.object_sha256(blob_key(sha)) == sha
    (record,) = _waits(caplog)
    assert record.levelno == logging.WARNING
    assert f"process {os.getpid()} holds its lock {journal}.lock" in record.getMessage()


def test_ctrl_c_ends_the_wait_for_another_uploads_lock(workspace_api, tmp_path, cache_dir):
    blob = make_blob(tmp_path, PARTS * PART)
    path, data, sha = blob
    lock = cache_dir / "uploads" / f"{sha}.json.lock"
    lock.parent.mkdir(parents=True)
    with open(lock, "w") as held:  # another upload, stopped, holding the lock
        fcntl.flock(held, fcntl.LOCK_EX)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
        env.update(NUBERA_CACHE_DIR=str(cache_dir))
        waiting = (
            "import logging\nlogging.basicConfig(level=logging.WARNING)\n"
            "import nubera.workspace\nnubera.workspace._UPLOAD_LOCK_WARN_SECONDS = 0.0\n"
        )
        child = subprocess.Popen(
            [sys.executable, "-c", CTRL_C_RAISES + waiting + textwrap.dedent(CHILD)]
            + [workspace_api.service.url, workspace_api.service.api_key, sha, str(path)]
            + [str(len(data)), str(PART)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        lines = []
        reader = threading.Thread(target=lambda: [lines.append(line) for line in child.stderr])
        reader.start()
        try:
            _wait_until(lambda: lines, "the warning that the upload waits")
            assert "Waiting for another upload of the same blob" in lines[0]
            assert f"the lock {lock}" in lines[0]  # no process id: this holder wrote none
            child.send_signal(signal.SIGINT)
            child.wait(timeout=30)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            reader.join()
            child.stderr.close()
    out, err = child.stdout.read(), "".join(lines)
    child.stdout.close()
    assert "KeyboardInterrupt" in err and "uploaded" not in out and child.returncode != 0
    assert workspace_api.service.requests == []
