"""Ctrl-C in the middle of a transfer, sent to a child process that runs
upload_workspace or download_outputs against the fakes of this process: the
interrupt reaches the caller at once, the transfer stops where it is and
the next call continues it."""

from __future__ import annotations

import hashlib
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import nubera.workspace as ws
from fakes.strict_store import wait_until
from fakes.subproc import CTRL_C_RAISES
from fakes.workspace_api import blob_key

JOB = "job"
PART = 16 * 1024
PARTS = 40
# Far below what the stalled transfers below would take to end on their own.
PROMPT = 5.0


def _start(code: str, *args: str) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, "-c", CTRL_C_RAISES + code, *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def _interrupt(child: subprocess.Popen) -> tuple[str, float]:
    """SIGINT to the child; its first line and the seconds until it came."""
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    line = child.stdout.readline()
    return line, time.monotonic() - sent


def _end(child: subprocess.Popen) -> str:
    try:
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    return err


UPLOAD_CHILD = r"""
import hashlib, sys
from pathlib import Path
import nubera.workspace as ws

url, key, root = sys.argv[1], sys.argv[2], Path(sys.argv[3])
ws.UPLOAD_TARGET_INFLIGHT_PARTS = ws.UPLOAD_TARGET_INFLIGHT_PARTS_SMALL = 2
ws._DEPTH_ACTIVE = False
files = []
for name in ("big.bin", "small.txt"):
    data = (root / name).read_bytes()
    digest = hashlib.sha256(data).hexdigest()
    files.append(ws.ManifestFile(name, digest, len(data), 420, root / name))
built = ws.BuiltManifest("/w", files, [], True, [], 10, [])
with ws.WorkspaceClient(url, key) as client:
    try:
        ws.upload_workspace("job", built, client)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


def _built(root):
    files = []
    for name in ("big.bin", "small.txt"):
        data = (root / name).read_bytes()
        files.append(
            ws.ManifestFile(name, hashlib.sha256(data).hexdigest(), len(data), 420, root / name)
        )
    return ws.BuiltManifest("/w", files, [], True, [], 10, [])


def test_ctrl_c_stops_a_multipart_upload_of_upload_workspace_at_once_and_the_next_run_resumes(
    workspace_api, strict_store, fake_service, tmp_path
):
    workspace_api.threshold_bytes = PART
    workspace_api.part_size_bytes = PART
    big = os.urandom(PARTS * PART)
    (tmp_path / "big.bin").write_bytes(big)
    (tmp_path / "small.txt").write_bytes(b"small")
    sha = hashlib.sha256(big).hexdigest()
    # Each part takes a while at the store: the whole upload would take ten seconds.
    strict_store.inject("upload_part", stall=0.5, times=10 * PARTS)
    child = _start(UPLOAD_CHILD, fake_service.url, fake_service.api_key, str(tmp_path))
    try:
        wait_until(lambda: strict_store.count("upload_part") >= 3, timeout=30)
        sent_before = strict_store.count("upload_part")
        line, elapsed = _interrupt(child)
    finally:
        err = _end(child)
    assert line == "interrupted\n", err
    assert elapsed < PROMPT
    # Parts in flight may end; none starts after the interrupt (a few may
    # have started between the count above and the signal's arrival).
    assert strict_store.count("upload_part") <= sent_before + 4 < PARTS
    assert workspace_api.calls("complete") == [] and workspace_api.calls("abort") == []
    assert workspace_api.calls("uploads_complete") == []
    (upload,) = strict_store.list_uploads()
    header, records = ws._read_journal_state(ws._upload_journal_dir() / f"{sha}.json")
    assert header["upload_id"] == upload.upload_id and records

    strict_store.clear_faults()
    strict_store.reset_counters()
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key) as client:
        ws.upload_workspace(JOB, _built(tmp_path), client)
    assert strict_store.get_object(blob_key(sha)) == big
    assert strict_store.count("upload_part") == PARTS - len(records)
    assert len(workspace_api.calls("create")) == 1


DOWNLOAD_CHILD = r"""
import sys
from pathlib import Path
import nubera.workspace as ws

url, key, out = sys.argv[1], sys.argv[2], Path(sys.argv[3])
ws._DOWNLOAD_CHUNK_BYTES = 64 * 1024  # what arrives is in the file soon
with ws.WorkspaceClient(url, key) as client:
    try:
        ws.download_outputs("job", client, output_dir=out)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


def test_ctrl_c_stops_a_stalled_download_at_once_keeping_what_arrived(
    workspace_api, strict_store, fake_service, tmp_path
):
    data = os.urandom(4 << 20)
    workspace_api.add_output(JOB, "big.bin", data)
    # The body stops after its first MiB for longer than the test would wait.
    strict_store.inject("get_object", stall=60, stall_at=1 << 20)
    out = tmp_path / "out"
    child = _start(DOWNLOAD_CHILD, fake_service.url, fake_service.api_key, str(out))
    part = out / "big.bin.part"
    try:
        wait_until(lambda: part.exists() and part.stat().st_size >= 512 << 10, timeout=30)
        line, elapsed = _interrupt(child)
    finally:
        err = _end(child)
    assert line == "interrupted\n", err
    assert elapsed < PROMPT
    kept = part.stat().st_size
    assert 0 < kept <= 1 << 20 and part.read_bytes() == data[:kept]
    assert (
        json.loads((out / "big.bin.part.meta").read_text())["sha256"]
        == hashlib.sha256(data).hexdigest()
    )
    assert workspace_api.acks == {}

    with ws.WorkspaceClient(fake_service.url, fake_service.api_key) as client:
        assert ws.download_outputs(JOB, client, output_dir=out) == [out / "big.bin"]
    assert (out / "big.bin").read_bytes() == data
    assert sorted(os.listdir(out)) == ["big.bin"]
    last = strict_store.requests_to("get_object")[-1]
    assert last.headers.get("range") == f"bytes={kept}-"


# -- Ctrl-C while a request is held, in every phase ---------------------------

HELD = 60.0  # how long a held request would take to end on its own

CHILD = r"""
import hashlib, sys
from pathlib import Path
import nubera.workspace as ws

mode, url, key, root = sys.argv[1], sys.argv[2], sys.argv[3], Path(sys.argv[4])
ws._DEPTH_ACTIVE = False
with ws.WorkspaceClient(url, key) as client:
    try:
        if mode == "upload":
            files = []
            for path in sorted(root.iterdir()):
                data = path.read_bytes()
                digest = hashlib.sha256(data).hexdigest()
                files.append(ws.ManifestFile(path.name, digest, len(data), 420, path))
            built = ws.BuiltManifest("/w", files, [], True, [], 10, [])
            ws.upload_workspace("job", built, client)
        else:
            ws.download_outputs("job", client, output_dir=root)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


def _small_files(root, n=24):
    for i in range(n):
        (root / f"f{i:02}.txt").write_bytes(os.urandom(2000))


def _one_large_file(root, parts=6):
    data = os.urandom(parts * PART)
    (root / "big.bin").write_bytes(data)
    return hashlib.sha256(data).hexdigest()


def _hold_service(name):
    def hold(api, store, root):
        api.service.delay(_method(name), api.path_re(name), HELD, times=10)
        return lambda: len(api.calls(name)) >= 1

    return hold


def _method(name):
    return "GET" if name == "outputs_manifest" else "POST"


def _hold_store(route, **how):
    def hold(api, store, root):
        store.inject(route, stall=HELD, times=1000, **how)
        return lambda: store.count(route) >= 1

    return hold


UPLOAD_PHASES = [
    pytest.param(_small_files, _hold_service("manifest"), id="manifest post held"),
    pytest.param(_small_files, _hold_service("presign"), id="small-blob presign held"),
    pytest.param(
        _small_files,
        _hold_store("put_object", stall_before_body=True),
        id="small PUTs held before the body is read",
    ),
    pytest.param(_small_files, _hold_store("put_object"), id="small PUTs held before the answer"),
    pytest.param(_one_large_file, _hold_service("create"), id="multipart create held"),
    pytest.param(_one_large_file, _hold_service("presign_parts"), id="part presign held"),
    pytest.param(
        _one_large_file,
        _hold_store("upload_part", stall_before_body=True),
        id="part PUTs held before the body is read",
    ),
    pytest.param(
        _one_large_file, _hold_store("upload_part"), id="part PUTs held before the answer"
    ),
    pytest.param(_one_large_file, _hold_service("complete"), id="multipart completion held"),
    pytest.param(_small_files, _hold_service("uploads_complete"), id="upload completion held"),
]


def _interrupt_and_exit(child, started):
    """Waits for the held request, sends Ctrl-C; the child's line, the
    seconds until it came, and the seconds from it to the process's exit."""
    try:
        wait_until(started, timeout=30)
        line, elapsed = _interrupt(child)
        ended = time.monotonic()
        child.wait(timeout=HELD / 2)
        exited = time.monotonic() - ended
    finally:
        err = _end(child)
    assert "nanobind: leaked" not in err, err
    return line, elapsed, exited, err


@pytest.mark.parametrize("make_files,hold", UPLOAD_PHASES)
def test_ctrl_c_during_a_held_request_of_upload_workspace_returns_and_exits_at_once(
    workspace_api, strict_store, fake_service, tmp_path, make_files, hold
):
    workspace_api.threshold_bytes = PART
    workspace_api.part_size_bytes = PART
    root = tmp_path / "w"
    root.mkdir()
    sha = make_files(root)
    started = hold(workspace_api, strict_store, root)
    child = _start(CHILD, "upload", fake_service.url, fake_service.api_key, str(root))
    line, elapsed, exited, err = _interrupt_and_exit(child, started)
    assert line == "interrupted\n", err
    assert elapsed < PROMPT and exited < PROMPT
    assert workspace_api.calls("abort") == []
    if sha is not None and workspace_api.uploads.get(sha):
        # The open upload and its journal stay for the next run.
        assert strict_store.list_uploads()
        assert (ws._upload_journal_dir() / f"{sha}.json").exists()


DOWNLOAD_PHASES = [
    pytest.param(_hold_service("outputs_manifest"), id="outputs manifest held"),
    pytest.param(_hold_store("get_object"), id="GET held before the answer starts"),
    pytest.param(_hold_service("ack"), id="acknowledgement held"),
]


@pytest.mark.parametrize("hold", DOWNLOAD_PHASES)
def test_ctrl_c_during_a_held_request_of_download_outputs_returns_and_exits_at_once(
    workspace_api, strict_store, fake_service, tmp_path, hold
):
    for i in range(4):
        workspace_api.add_output(JOB, f"o{i}.bin", os.urandom(100_000))
    out = tmp_path / "out"
    started = hold(workspace_api, strict_store, out)
    child = _start(CHILD, "download", fake_service.url, fake_service.api_key, str(out))
    line, elapsed, exited, err = _interrupt_and_exit(child, started)
    assert line in ("interrupted\n", "finished\n"), err  # the ack is best effort
    assert elapsed < PROMPT and exited < PROMPT
