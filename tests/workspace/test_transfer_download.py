"""Artifact download with range resume against the strict store: fresh and
partial files, ranges ignored or unsatisfiable, dropped connections, retries,
refusals and the stored bytes taken as they are."""

from __future__ import annotations

import errno
import gzip
import os
from pathlib import Path

import httpx
import pytest

import nubera.workspace as ws

DATA = os.urandom(50_000)


@pytest.fixture
def stored(strict_store):
    strict_store.put_object("out/a", DATA)
    return strict_store.presign_get("out/a")


def test_fresh_download_in_chunks(strict_store, client, stored, tmp_path, monkeypatch, backoffs):
    monkeypatch.setattr(ws, "_DOWNLOAD_CHUNK_BYTES", 16_384)
    dest = tmp_path / "a.part"
    told = []
    assert client.download_artifact_to_file(stored, dest, on_progress=told.append) is None
    assert dest.read_bytes() == DATA
    assert sum(told) == len(DATA) and len(told) == 4
    (rec,) = strict_store.requests_to("get_object")
    assert "range" not in rec.headers and rec.headers["accept-encoding"] == "identity"


@pytest.mark.parametrize("chunk", [1, 4096, 50_000, 1 << 20])
def test_progress_is_told_in_whole_chunks_as_they_are_written(
    client, stored, tmp_path, monkeypatch, chunk
):
    monkeypatch.setattr(ws, "_DOWNLOAD_CHUNK_BYTES", chunk)
    dest = tmp_path / "a.part"
    told = []

    def seen(n):
        told.append((n, dest.stat().st_size))

    client.download_artifact_to_file(stored, dest, on_progress=seen)
    assert dest.read_bytes() == DATA
    whole, rest = divmod(len(DATA), chunk)
    assert [n for n, _ in told] == [chunk] * whole + ([rest] if rest else [])
    # Each chunk is told once it is in the file.
    reported = 0
    for n, size in told:
        reported += n
        assert size >= reported


@pytest.mark.parametrize("ignore_range", [False, True])
def test_partial_file_resumes_by_range(strict_store, client, stored, tmp_path, ignore_range):
    dest = tmp_path / "a.part"
    dest.write_bytes(DATA[:1000] if not ignore_range else b"x" * 1000)
    if ignore_range:
        strict_store.inject("get_object", ignore_range=True)
    client.download_artifact_to_file(stored, dest)
    assert dest.read_bytes() == DATA
    (rec,) = strict_store.requests_to("get_object")
    assert rec.headers["range"] == "bytes=1000-"


@pytest.mark.parametrize("held", [len(DATA), len(DATA) + 10])
def test_complete_or_longer_file_is_left_alone_on_416(client, stored, tmp_path, held):
    dest = tmp_path / "a.part"
    dest.write_bytes(b"y" * held)
    client.download_artifact_to_file(stored, dest)
    assert dest.read_bytes() == b"y" * held


def test_416_without_a_range_is_raised_at_once(strict_store, client, stored, tmp_path, backoffs):
    dest = tmp_path / "a.part"
    dest.write_bytes(b"")
    strict_store.fail("get_object", [416])
    with pytest.raises(httpx.HTTPStatusError):
        client.download_artifact_to_file(stored, dest)
    assert backoffs == []


def test_dropped_connection_mid_get_resumes(
    strict_store, client, stored, tmp_path, monkeypatch, backoffs
):
    monkeypatch.setattr(ws, "_DOWNLOAD_CHUNK_BYTES", 4096)
    strict_store.inject("get_object", close_after_response_bytes=20_000)
    dest = tmp_path / "a.part"
    told = []
    client.download_artifact_to_file(stored, dest, on_progress=told.append)
    assert dest.read_bytes() == DATA and backoffs == [0]
    first, second = strict_store.requests_to("get_object")
    assert "range" not in first.headers
    kept = int(second.headers["range"][len("bytes=") : -1])
    assert 0 < kept <= 20_000 and sum(told) == len(DATA)


@pytest.mark.parametrize(
    "statuses,gets,ok,pauses",
    [
        pytest.param([503, 500], 3, True, [0, 1], id="5xx-within-retries"),
        pytest.param([429, 408], 3, True, [0, 1], id="429-408-within-retries"),
        pytest.param([503] * 5, 5, False, [0, 1, 2, 3], id="503-beyond-retries"),
        pytest.param([403], 1, False, [], id="403-at-once"),
        pytest.param([404], 1, False, [], id="404-at-once"),
    ],
)
def test_status_faults(
    strict_store, client, stored, tmp_path, backoffs, statuses, gets, ok, pauses
):
    strict_store.fail("get_object", statuses)
    dest = tmp_path / "a.part"
    if ok:
        client.download_artifact_to_file(stored, dest)
        assert dest.read_bytes() == DATA
    else:
        with pytest.raises(httpx.HTTPStatusError) as err:
            client.download_artifact_to_file(stored, dest)
        assert err.value.response.status_code == statuses[-1]
        assert "X-Amz-Signature" not in str(err.value)
    assert strict_store.count("get_object") == gets
    assert backoffs == pauses


def test_progress_errors_are_ignored(client, stored, tmp_path):
    dest = tmp_path / "a.part"

    def boom(n):
        raise ValueError(n)

    client.download_artifact_to_file(stored, dest, on_progress=boom)
    assert dest.read_bytes() == DATA


def test_stored_bytes_are_kept_as_stored(strict_store, client, tmp_path):
    packed = gzip.compress(DATA)
    strict_store.put_object("out/z", packed, content_encoding="gzip")
    dest = tmp_path / "z.part"
    client.download_artifact_to_file(strict_store.presign_get("out/z"), dest)
    assert dest.read_bytes() == packed
    strict_store.inject("get_object", compress=True)
    dest2 = tmp_path / "a.part"
    strict_store.put_object("out/a", DATA)
    client.download_artifact_to_file(strict_store.presign_get("out/a"), dest2)
    assert dest2.read_bytes() == DATA


@pytest.mark.parametrize("retries", [0, -1])
def test_no_retries_setting_still_downloads(client, stored, tmp_path, monkeypatch, retries):
    monkeypatch.setattr(ws, "UPLOAD_MAX_RETRIES", retries)
    dest = tmp_path / "a.part"
    client.download_artifact_to_file(stored, dest)
    assert dest.read_bytes() == DATA


@pytest.mark.parametrize(
    "content_range",
    [
        pytest.param("bytes 0-49999/50000", id="range-from-zero"),
        pytest.param("bytes 500-49999/50000", id="range-before-the-end"),
        pytest.param(None, id="no-content-range"),
        pytest.param("items 1000-49999/50000", id="other-unit"),
    ],
)
def test_range_that_does_not_continue_the_file_starts_again(
    fake_service, client, tmp_path, content_range
):
    from fakes.service import Reply

    def serve(req):
        if "range" not in req.headers:
            return Reply(200, body=DATA)
        start = int(content_range.split()[1].split("-")[0]) if content_range else 0
        headers = {"Content-Range": content_range} if content_range else {}
        return Reply(206, body=DATA[start:], headers=headers)

    fake_service.route("GET", "/artifact", serve, auth=False)
    dest = tmp_path / "a.part"
    dest.write_bytes(DATA[:1000])
    client.download_artifact_to_file(fake_service.url + "/artifact", dest)
    assert dest.read_bytes() == DATA
    ranged, whole = fake_service.requests_to("GET", "/artifact")
    assert ranged.headers["range"] == "bytes=1000-" and "range" not in whole.headers


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize(
    "chunk", [pytest.param(4096, id="many blocks"), pytest.param(1 << 20, id="one block")]
)
def test_a_failed_write_is_raised_as_the_files_oserror(
    client, stored, monkeypatch, backoffs, chunk
):
    monkeypatch.setattr(ws, "_DOWNLOAD_CHUNK_BYTES", chunk)
    with pytest.raises(OSError) as err:
        client.download_artifact_to_file(stored, Path("/dev/full"))
    assert err.value.errno == errno.ENOSPC and os.fspath(err.value.filename) == "/dev/full"
    assert backoffs == []
