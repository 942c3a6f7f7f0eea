"""download_outputs end to end with the real client: outputs listed by the fake
job-workspace API and served by the strict store (and moto): a file and a
directory archive, a download cut off by a killed process and resumed by the
next one, a digest mismatch, and hostile destinations and archives that must
leave nothing outside the output directory."""

from __future__ import annotations

import hashlib
import io
import os
import signal
import subprocess
import sys
import threading
import time
import zipfile
from pathlib import Path

import pytest

import nubera.workspace as ws

JOB = "job-out"


def zip_bytes(entries) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for name, data in entries:
            zf.writestr(name, data)
    return buf.getvalue()


def files_under(root: Path) -> dict[str, bytes]:
    return {
        p.relative_to(root).as_posix(): p.read_bytes()
        for p in sorted(root.rglob("*"))
        if p.is_file()
    }


@pytest.fixture
def place(tmp_path):
    (tmp_path / "outside").mkdir()
    return tmp_path


def download(api, out, **kw):
    with ws.WorkspaceClient(api.service.url, api.service.api_key) as client:
        return ws.download_outputs(JOB, client, output_dir=out, **kw)


@pytest.mark.parametrize("backend", ["workspace_api", "moto_workspace_api"])
def test_file_and_directory_arrive_verified_and_are_acknowledged(request, backend, place):
    api = request.getfixturevalue(backend)
    weights = os.urandom(300_000)
    archive = zip_bytes([("results/metrics.json", b"{}"), ("results/plots/a.png", b"\x89PNG")])
    api.add_output(JOB, "model/weights.bin", weights)
    api.add_output(JOB, "results", archive, is_directory=True)
    out = place / "out"
    paths = download(api, out)
    assert paths == [out / "model" / "weights.bin", out / "results"]
    assert files_under(out) == {
        "model/weights.bin": weights,
        "results/metrics.json": b"{}",
        "results/plots/a.png": b"\x89PNG",
    }
    assert api.acks == {JOB: 1}


CHILD = """
import sys
import threading
import nubera.workspace as ws
url, key, out = sys.argv[1:4]
with ws.WorkspaceClient(url, key) as client:
    print(ws.download_outputs("job-out", client, output_dir=out))
"""


@pytest.mark.parametrize(
    "settings",
    [
        pytest.param({"OSTIARY_DOWNLOAD_CHUNK_BYTES": "65536"}, id="small-chunks"),
        # The file grows as the body arrives, not a chunk of 8 MiB at a time.
        pytest.param({}, id="default-chunk"),
    ],
)
def test_download_killed_half_way_resumes_in_the_next_process(
    workspace_api, place, run_python, settings
):
    store = workspace_api.backend.store
    data = os.urandom(4 * 1024 * 1024)
    workspace_api.add_output(JOB, "big.bin", data)
    store.inject("get_object", stall_at=1_500_000, stall=60)
    out = place / "out"
    argv = [workspace_api.service.url, workspace_api.service.api_key, str(out)]
    env = {
        k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))
    } | settings
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, *argv],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    part = out / "big.bin.part"
    try:
        deadline = time.monotonic() + 60
        while not (part.exists() and part.stat().st_size >= 1_000_000):
            assert child.poll() is None, child.stderr.read()
            assert time.monotonic() < deadline, "the download never reached the stall"
            time.sleep(0.01)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stderr.close()
    kept = part.stat().st_size
    store.clear_faults()

    done = run_python(f"import sys; sys.argv[1:] = {argv!r}\n" + CHILD, env=settings, timeout=120)
    assert done.returncode == 0, done.stderr
    assert (out / "big.bin").read_bytes() == data
    first, second = store.requests_to("get_object")
    assert "range" not in first.headers
    assert second.headers["range"] == f"bytes={kept}-" and second.bytes_sent == len(data) - kept
    assert sorted(os.listdir(out)) == ["big.bin"]
    assert workspace_api.acks == {JOB: 1}


def test_digest_mismatch_fails_and_leaves_nothing(workspace_api, place):
    workspace_api.add_output(JOB, "w.bin", b"the stored bytes", sha256="0" * 64)
    workspace_api.add_output(JOB, "ok.txt", b"fine")
    out = place / "out"
    with pytest.raises(
        RuntimeError, match=r"^Checksum mismatch for output w\.bin: expected 000000000000, got "
    ):
        download(workspace_api, out)
    assert files_under(out) == {"ok.txt": b"fine"}
    assert workspace_api.acks == {}


@pytest.mark.parametrize("dest", ["/abs/x.bin", "..", "../x.bin", ".", "", "lnk/x.bin"])
def test_hostile_destination_writes_nothing_outside(workspace_api, place, dest):
    out = place / "out"
    out.mkdir()
    (out / "lnk").symlink_to(place / "outside")
    workspace_api.add_output(JOB, "", b"payload", save_to=dest)
    workspace_api.add_output(JOB, "ok.txt", b"fine")
    with pytest.raises(RuntimeError, match="^Unsafe output path: "):
        download(workspace_api, out)
    assert os.listdir(place / "outside") == [] and sorted(os.listdir(place)) == ["out", "outside"]
    assert files_under(out) == {"ok.txt": b"fine"}
    assert workspace_api.acks == {}


@pytest.mark.parametrize(
    "entries",
    [
        pytest.param([("ok.txt", b"1"), ("/tmp/evil", b"E")], id="absolute name"),
        pytest.param([("ok.txt", b"1"), ("\\evil", b"E")], id="backslash"),
        pytest.param([("ok.txt", b"1"), ("../evil", b"E")], id="dotdot"),
        pytest.param([("ok.txt", b"1"), ("ok.txt", b"2")], id="duplicate names"),
    ],
)
def test_hostile_archive_writes_nothing(workspace_api, place, entries):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns of the duplicate
        archive = zip_bytes(entries)
    workspace_api.add_output(JOB, "results", archive, is_directory=True)
    out = place / "out"
    with pytest.raises(RuntimeError, match="^Unsafe output zip entry: "):
        download(workspace_api, out)
    assert os.listdir(place / "outside") == [] and sorted(os.listdir(place)) == ["out", "outside"]
    assert files_under(out / "results") == {}
    assert workspace_api.acks == {}


def test_link_entries_and_not_a_zip(workspace_api, place):
    import stat

    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        info = zipfile.ZipInfo("ln")
        info.external_attr = (stat.S_IFLNK | 0o777) << 16
        zf.writestr(info, str(place / "outside"))
    workspace_api.add_output(JOB, "linked", buf.getvalue(), is_directory=True)
    workspace_api.add_output(JOB, "broken", b"not a zip at all", is_directory=True)
    out = place / "out"
    with pytest.raises(zipfile.BadZipFile):
        download(workspace_api, out)
    assert not (out / "linked" / "ln").is_symlink()
    assert (out / "linked" / "ln").read_text() == str(place / "outside")
    assert os.listdir(place / "outside") == []
    # An archive refused as it stands is fetched afresh next time: nothing of it stays.
    assert not (out / "broken.part").exists() and not (out / "broken.part.meta").exists()
    assert workspace_api.acks == {}


@pytest.mark.parametrize(
    "cut,listed,message",
    [
        pytest.param(
            50,
            100,
            r"^Size mismatch for output w\.bin: expected 100 bytes, got 50$",
            id="body ends early without a length",
        ),
        pytest.param(
            None,
            60,
            r"^The store sent more than the 60 bytes listed for output w\.bin; the download "
            r"stopped there and nothing was saved$",
            id="body longer than listed",
        ),
    ],
)
def test_a_body_of_another_length_than_listed_fails_and_leaves_nothing(
    workspace_api, place, cut, listed, message
):
    art = workspace_api.add_output(JOB, "w.bin", os.urandom(100), sha256=None, size=listed)
    workspace_api.add_output(JOB, "ok.txt", b"fine")
    workspace_api.backend.store.inject(
        "get_object", key=art.key, no_length=True, close_after_response_bytes=cut
    )
    out = place / "out"
    with pytest.raises(RuntimeError, match=message):
        download(workspace_api, out)
    assert files_under(out) == {"ok.txt": b"fine"}
    assert workspace_api.acks == {}


@pytest.mark.parametrize(
    "listed",
    [
        pytest.param(lambda data: hashlib.sha256(data).hexdigest().upper(), id="upper-case digest"),
        pytest.param(
            lambda data: (
                hashlib.sha256(data).hexdigest()[:32].upper()
                + hashlib.sha256(data).hexdigest()[32:]
            ),
            id="mixed-case digest",
        ),
    ],
)
def test_digests_match_whatever_the_case_of_their_hex_digits(workspace_api, place, listed):
    data = os.urandom(70_000)
    workspace_api.add_output(JOB, "w.bin", data, sha256=listed(data), size=len(data))
    out = place / "out"
    assert download(workspace_api, out) == [out / "w.bin"]
    assert files_under(out) == {"w.bin": data}
    assert workspace_api.acks == {JOB: 1}


@pytest.mark.parametrize(
    "kept,gets",
    [
        pytest.param("all", ["bytes=70000-"], id="whole artifact kept: 416"),
        pytest.param("half", ["bytes=35000-"], id="first half kept"),
        pytest.param("foreign", ["bytes=35000-", None], id="foreign half kept: fetched again"),
    ],
)
def test_a_kept_part_is_checked_with_the_bytes_it_already_held(workspace_api, place, kept, gets):
    data = os.urandom(70_000)
    digest = hashlib.sha256(data).hexdigest()
    workspace_api.add_output(JOB, "w.bin", data)
    out = place / "out"
    out.mkdir()
    beginning = {"all": data, "half": data[:35_000], "foreign": os.urandom(35_000)}[kept]
    (out / "w.bin.part").write_bytes(beginning)
    (out / "w.bin.part.meta").write_text(f'{{"sha256": "{digest}", "size": null}}')
    assert download(workspace_api, out) == [out / "w.bin"]
    assert files_under(out) == {"w.bin": data}
    store = workspace_api.backend.store
    assert [r.headers.get("range") for r in store.requests_to("get_object")] == gets


FILLER = 64 * 1024 * 1024  # what the "endless" body sends at most past the object


@pytest.mark.parametrize(
    "listing,bound,message",
    [
        pytest.param(
            dict(size=100_000),
            None,
            r"more than the 100000 bytes listed for output w\.bin",
            id="size listed",
        ),
        pytest.param(
            dict(size=100_000, sha256=True),
            None,
            r"more than the 100000 bytes listed for output w\.bin",
            id="size and digest listed",
        ),
        pytest.param(
            dict(sha256=None),
            150_000,
            r"more than the 150000 bytes allowed by OUTPUT_MAX_BYTES for output w\.bin",
            id="nothing listed",
        ),
    ],
)
def test_an_endless_body_stops_at_what_was_listed_and_is_not_acknowledged(
    workspace_api, place, monkeypatch, listing, bound, message
):
    if bound is not None:
        monkeypatch.setattr(ws, "OUTPUT_MAX_BYTES", bound)
    limit = listing.get("size", bound)
    art = workspace_api.add_output(JOB, "w.bin", os.urandom(100_000), **listing)
    workspace_api.add_output(JOB, "ok.txt", b"fine")
    workspace_api.backend.store.inject("get_object", key=art.key, endless=FILLER)
    out = place / "out"
    with pytest.raises(RuntimeError, match=message):
        download(workspace_api, out)
    assert workspace_api.acks == {}
    assert "w.bin" not in files_under(out)
    part = out / "w.bin.part"
    assert not part.exists() or part.stat().st_size <= limit
    # The client hung up near the bound rather than read on.
    (get,) = workspace_api.backend.store.requests_to("get_object", key=art.key)
    assert get.bytes_sent < limit + FILLER // 2


@pytest.mark.parametrize(
    "listing,message",
    [
        pytest.param(
            dict(sha256=None),
            r"^The store sent output t\.txt with Content-Encoding 'gzip' although its stored "
            r"bytes were asked for, and no digest or size was listed to check them; nothing of "
            r"this answer was saved$",
            id="nothing listed: refused",
        ),
        pytest.param(
            dict(sha256=None, size=12_000), r"^Size mismatch for output t\.txt", id="size"
        ),
        pytest.param(dict(), r"^Checksum mismatch for output t\.txt", id="digest"),
    ],
)
def test_a_body_compressed_although_identity_was_asked_is_never_saved(
    workspace_api, place, listing, message
):
    text = b"all work and no play " * 572  # 12,012 bytes that gzip shrinks to few
    art = workspace_api.add_output(JOB, "t.txt", text, **listing)
    workspace_api.backend.store.inject("get_object", key=art.key, compress="always")
    out = place / "out"
    with pytest.raises(RuntimeError, match=message):
        download(workspace_api, out)
    assert files_under(out) == {} and workspace_api.acks == {}


def _download_into(api, out, start: threading.Barrier, outcomes: list[object]) -> None:
    start.wait()
    try:
        outcomes.append(download(api, out))
    except Exception as e:  # the outcome is what is checked
        outcomes.append(e)


def test_two_downloads_into_one_folder_at_once_each_save_the_verified_file(workspace_api, place):
    data = os.urandom(2 << 20)
    workspace_api.add_output(JOB, "r.bin", data)
    out = place / "out"
    for trial in range(12):
        start = threading.Barrier(2)
        outcomes: list[object] = []
        pair = [
            threading.Thread(target=_download_into, args=(workspace_api, out, start, outcomes))
            for _ in range(2)
        ]
        for t in pair:
            t.start()
        for t in pair:
            t.join()
        assert outcomes == [[out / "r.bin"]] * 2, f"trial {trial}"
        assert (out / "r.bin").read_bytes() == data, f"trial {trial}"
        assert sorted(os.listdir(out)) == ["r.bin"]
        (out / "r.bin").unlink()
