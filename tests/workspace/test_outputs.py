"""download_outputs against a stand-in client: placing files and directory
archives, resuming a ".part" file only for its own artifact, digest checks,
destinations that could leave the output directory, and artifacts that
would share a file."""

from __future__ import annotations

import fcntl
import hashlib
import io
import json
import logging
import os
import threading
import zipfile
from pathlib import Path

import pytest

import nubera.workspace as ws


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def zip_bytes(entries: dict[str, bytes]) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for name, data in entries.items():
            zf.writestr(name, data)
    return buf.getvalue()


class StandInClient:
    """The three calls download_outputs makes, served from memory; a ranged
    download appends from the length of the file, as the real one does."""

    def __init__(self, artifacts, blobs: dict[str, bytes]):
        self.manifest = {"artifacts": artifacts}
        self.blobs = blobs
        self.gets: list[tuple[str, int]] = []
        self.cut_at: dict[str, int] = {}  # url -> byte offset where the connection drops
        self.acks = 0
        self._lock = threading.Lock()

    def get_outputs_manifest(self, job_id):
        assert job_id == "job-1"
        return self.manifest

    def download_artifact_to_file(self, get_url, dest):
        existing = dest.stat().st_size if dest.exists() else 0
        with self._lock:
            self.gets.append((get_url, existing))
            cut = self.cut_at.pop(get_url, None)
        data = self.blobs[get_url]
        with open(dest, "ab" if existing else "wb") as f:
            if cut is not None:
                f.write(data[existing:cut])
                raise ConnectionError("connection dropped")
            f.write(data[existing:])

    def ack_outputs(self, job_id):
        self.acks += 1


def art(url, dest, data=None, *, relpath=None, directory=False, digest=True):
    entry = {"download_url": url, "save_to": dest, "relpath": relpath or dest}
    if digest and data is not None:
        entry["sha256"] = sha(data)
    if directory:
        entry["is_directory"] = True
    return entry


def files_under(root: Path) -> dict[str, bytes]:
    return {
        p.relative_to(root).as_posix(): p.read_bytes()
        for p in sorted(root.rglob("*"))
        if p.is_file()
    }


@pytest.fixture
def out(tmp_path):
    (tmp_path / "outside").mkdir()
    return tmp_path / "out"


BIG = bytes(range(256)) * 64  # 16 KiB
ARCHIVE = zip_bytes({"results/a.txt": b"A", "results/sub/b.txt": b"B"})


def test_file_and_directory_are_placed_and_acknowledged(out):
    client = StandInClient(
        [art("u1", "model/weights.bin", BIG), art("u2", "results", ARCHIVE, directory=True)],
        {"u1": BIG, "u2": ARCHIVE},
    )
    seen = []
    paths = ws.download_outputs(
        "job-1",
        client,
        output_dir=str(out),
        on_file=lambda a, done, total: seen.append((a["save_to"], done, total)),
    )
    assert paths == [out / "model" / "weights.bin", out / "results"]
    assert files_under(out) == {
        "model/weights.bin": BIG,
        "results/a.txt": b"A",
        "results/sub/b.txt": b"B",
    }
    assert sorted(done for _, done, _ in seen) == [1, 2] and {t for *_, t in seen} == {2}
    assert client.acks == 1


@pytest.mark.parametrize(
    "entry,name",
    [
        pytest.param({"save_to": "lost.txt"}, "lost.txt", id="no download_url"),
        pytest.param(
            {"download_url": "", "relpath": "lost.txt"}, "lost.txt", id="empty download_url"
        ),
        pytest.param(
            {"download_url": None, "save_to": "lost.txt"}, "lost.txt", id="null download_url"
        ),
        pytest.param({"download_url": ""}, "#1", id="nor a destination"),
    ],
)
def test_an_artifact_without_a_download_url_fails_the_call(out, entry, name):
    client = StandInClient([art("u1", "w.bin", BIG), entry], {"u1": BIG})
    seen = []
    with pytest.raises(RuntimeError) as info:
        ws.download_outputs(
            "job-1", client, output_dir=out, on_file=lambda a, done, total: seen.append(done)
        )
    assert str(info.value) == f"No download URL for output {name}"
    assert files_under(out) == {"w.bin": BIG} and seen == [1]  # the others still arrive
    assert client.acks == 0


@pytest.mark.parametrize(
    "body,listed,message",
    [
        pytest.param(
            BIG[:50],
            100,
            "Size mismatch for output w.bin: expected 100 bytes, got 50",
            id="short body",
        ),
        pytest.param(
            BIG[:150],
            100,
            "Size mismatch for output w.bin: expected 100 bytes, got 150",
            id="long body",
        ),
    ],
)
def test_a_body_of_another_length_than_listed_fails_that_artifact(out, body, listed, message):
    entry = dict(art("u1", "w.bin"), size=listed)
    client = StandInClient([entry, art("u2", "ok.txt", b"fine")], {"u1": body, "u2": b"fine"})
    with pytest.raises(RuntimeError) as info:
        ws.download_outputs("job-1", client, output_dir=out)
    assert str(info.value) == message
    assert files_under(out) == {"ok.txt": b"fine"}
    assert client.acks == 0


def test_an_upper_case_digest_matches(out):
    client = StandInClient([dict(art("u1", "w.bin", BIG), sha256=sha(BIG).upper())], {"u1": BIG})
    assert ws.download_outputs("job-1", client, output_dir=out) == [out / "w.bin"]
    assert files_under(out) == {"w.bin": BIG} and client.acks == 1


def test_no_artifacts_still_acknowledges(out):
    client = StandInClient(None, {})
    assert ws.download_outputs("job-1", client, output_dir=out) == []
    assert client.acks == 1 and not out.exists()


def test_interrupted_download_resumes_where_it_stopped(out):
    client = StandInClient([art("u1", "w.bin", BIG)], {"u1": BIG})
    client.cut_at["u1"] = 5000
    with pytest.raises(ConnectionError):
        ws.download_outputs("job-1", client, output_dir=out)
    assert (out / "w.bin.part").stat().st_size == 5000 and client.acks == 0
    ws.download_outputs("job-1", client, output_dir=out)
    assert client.gets == [("u1", 0), ("u1", 5000)]
    assert files_under(out) == {"w.bin": BIG}


def test_a_part_file_another_download_holds_is_left_to_it(out):
    """The file another download is writing (it holds its lock) is neither
    written nor renamed into place: this download writes a file of its own."""
    out.mkdir()
    theirs = out / "w.bin.part"
    theirs.write_bytes(BIG[:5000])
    (out / "w.bin.part.meta").write_text(json.dumps({"sha256": sha(BIG), "size": None}))
    client = StandInClient([art("u1", "w.bin", BIG)], {"u1": BIG})
    with open(theirs, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        assert ws.download_outputs("job-1", client, output_dir=out) == [out / "w.bin"]
    assert client.gets == [("u1", 0)]
    assert (out / "w.bin").read_bytes() == BIG and theirs.read_bytes() == BIG[:5000]
    assert sorted(os.listdir(out)) == ["w.bin", "w.bin.part", "w.bin.part.meta"]


@pytest.mark.parametrize(
    "name",
    [
        pytest.param("a" * 251, id="251 bytes"),
        pytest.param("a" * 255, id="255 bytes"),
        pytest.param("é" * 127 + "x", id="255 bytes of two-byte characters"),
        pytest.param("sub/" + "b" * 255, id="255 bytes in a folder"),
    ],
)
def test_names_of_the_longest_length_download_and_resume(out, name):
    client = StandInClient(
        [art("u1", name, BIG), art("u2", "d" * 255, ARCHIVE, directory=True)],
        {"u1": BIG, "u2": ARCHIVE},
    )
    client.cut_at["u1"] = 5000
    with pytest.raises(ConnectionError):
        ws.download_outputs("job-1", client, output_dir=out)
    ws.download_outputs("job-1", client, output_dir=out)
    assert sorted(g for g in client.gets if g[0] == "u1") == [("u1", 0), ("u1", 5000)]
    assert files_under(out) == {
        name: BIG,
        "d" * 255 + "/results/a.txt": b"A",
        "d" * 255 + "/results/sub/b.txt": b"B",
    }


@pytest.mark.parametrize(
    "leftover_for,digest",
    [
        pytest.param("another artifact", True, id="part of another artifact"),
        pytest.param(None, True, id="part without its record"),
        pytest.param("this artifact", False, id="artifact without a digest"),
    ],
)
def test_foreign_part_starts_again_from_zero(out, leftover_for, digest):
    out.mkdir()
    (out / "w.bin.part").write_bytes(b"stale bytes of something else")
    if leftover_for:
        recorded = sha(BIG) if leftover_for == "this artifact" else sha(b"other")
        (out / "w.bin.part.meta").write_text(json.dumps({"sha256": recorded, "size": None}))
    client = StandInClient([art("u1", "w.bin", BIG, digest=digest)], {"u1": BIG})
    ws.download_outputs("job-1", client, output_dir=out)
    assert client.gets == [("u1", 0)]
    assert files_under(out) == {"w.bin": BIG}


def test_resumed_part_that_fails_its_digest_is_fetched_again_once(out):
    client = StandInClient([art("u1", "w.bin", BIG)], {"u1": BIG})
    client.cut_at["u1"] = 4000
    with pytest.raises(ConnectionError):
        ws.download_outputs("job-1", client, output_dir=out)
    (out / "w.bin.part").write_bytes(b"\0" * 4000)  # the kept beginning went bad
    ws.download_outputs("job-1", client, output_dir=out)
    assert client.gets[1:] == [("u1", 4000), ("u1", 0)]
    assert files_under(out) == {"w.bin": BIG}


def test_digest_mismatch_fails_that_artifact_only(out):
    wrong = dict(art("u1", "w.bin", BIG), sha256=sha(b"not it"))
    client = StandInClient([wrong, art("u2", "ok.txt", b"fine")], {"u1": BIG, "u2": b"fine"})
    with pytest.raises(RuntimeError) as info:
        ws.download_outputs("job-1", client, output_dir=out, max_workers=1)
    assert str(info.value) == (
        f"Checksum mismatch for output w.bin: expected {sha(b'not it')[:12]}, got {sha(BIG)[:12]}"
    )
    assert files_under(out) == {"ok.txt": b"fine"}  # no .part left behind
    assert client.acks == 0


@pytest.mark.parametrize(
    "dest",
    [
        pytest.param("/abs/file", id="absolute"),
        pytest.param("\\file", id="leading backslash"),
        pytest.param("..", id="dotdot"),
        pytest.param("sub/../../x", id="dotdot inside"),
        pytest.param(".", id="dot"),
        pytest.param("./", id="dot slash"),
        pytest.param("", id="empty"),
        pytest.param("lnk/x.bin", id="folder is a link out"),
    ],
)
def test_unsafe_destination_is_refused_and_nothing_leaves(out, dest):
    out.mkdir()
    (out / "lnk").symlink_to(out.parent / "outside")
    bad = {"download_url": "u1", "save_to": dest, "relpath": "", "sha256": sha(BIG)}
    client = StandInClient([bad, art("u2", "ok.txt", b"fine")], {"u1": BIG, "u2": b"fine"})
    with pytest.raises(RuntimeError) as info:
        ws.download_outputs("job-1", client, output_dir=out)
    assert str(info.value) == "Unsafe output path: " + dest
    if dest == "lnk/x.bin":
        assert isinstance(info.value.__cause__, ValueError)
    assert sorted(os.listdir(out.parent)) == ["out", "outside"]
    assert os.listdir(out.parent / "outside") == []
    assert files_under(out) == {"ok.txt": b"fine"}
    assert [url for url, _ in client.gets] == ["u2"] and client.acks == 0


@pytest.mark.parametrize(
    "artifacts",
    [
        pytest.param([], id="nothing to fetch"),
        pytest.param([art("u1", "ok.bin", b"one")], id="one artifact"),
    ],
)
def test_out_of_range_width_is_refused_before_any_request(out, artifacts):
    client = StandInClient(artifacts, {"u1": b"one"})
    client.get_outputs_manifest = lambda job_id: pytest.fail("the outputs manifest was fetched")
    with pytest.raises(ValueError, match="max_workers is out of range"):
        ws.download_outputs("job-1", client, output_dir=out, max_workers=10**20)
    assert client.gets == [] and client.acks == 0


@pytest.mark.parametrize(
    "save_to,max_workers,message",
    [
        pytest.param(
            "f\ud800.bin",
            None,
            r"Output path 'f\\ud800.bin' cannot be encoded",
            id="lone surrogate in a destination",
        ),
        pytest.param(
            "ok.bin", 10**20, "max_workers is out of range", id="max_workers above 64 bits"
        ),
        pytest.param(
            "ok.bin", -1, "max_workers must be at least 0, got -1", id="negative max_workers"
        ),
    ],
)
def test_unusable_destination_or_width_is_a_value_error(out, save_to, max_workers, message):
    client = StandInClient(
        [art("u1", save_to, b"one"), art("u2", "two.bin", b"two")], {"u1": b"one", "u2": b"two"}
    )
    with pytest.raises(ValueError, match=message):
        ws.download_outputs("job-1", client, output_dir=out, max_workers=max_workers)
    assert client.gets == [] and client.acks == 0


def test_an_output_directory_with_an_undecodable_byte_in_its_name_is_used(tmp_path):
    out = tmp_path / os.fsdecode(b"out\xff")  # "out\udcff": a name the file system allows
    client = StandInClient(
        [art("u1", "w.bin", BIG), art("u2", "results", ARCHIVE, directory=True)],
        {"u1": BIG, "u2": ARCHIVE},
    )
    assert ws.download_outputs("job-1", client, output_dir=out) == [out / "w.bin", out / "results"]
    assert files_under(out) == {"w.bin": BIG, "results/a.txt": b"A", "results/sub/b.txt": b"B"}
    assert client.acks == 1


@pytest.mark.parametrize(
    "first,second",
    [
        pytest.param(("same.bin", "same.bin"), ("same.bin", "same.bin"), id="same relpath"),
        pytest.param(("a/b.bin", ""), ("a//b.bin", ""), id="two spellings of one path"),
        pytest.param(("x", ""), ("x.part", ""), id="a destination on another's part file"),
    ],
)
def test_artifacts_sharing_a_file_are_refused_before_any_download(out, first, second):
    client = StandInClient(
        [
            {"download_url": "u1", "save_to": first[0], "relpath": first[1]},
            {"download_url": "u2", "save_to": second[0], "relpath": second[1]},
        ],
        {"u1": b"one", "u2": b"two"},
    )
    with pytest.raises(RuntimeError, match="nothing was downloaded"):
        ws.download_outputs("job-1", client, output_dir=out)
    assert client.gets == [] and client.acks == 0


@pytest.mark.parametrize(
    "order",
    [
        pytest.param(("directory", "file"), id="directory first"),
        pytest.param(("file", "directory"), id="file first"),
    ],
)
@pytest.mark.parametrize(
    "out_name",
    [
        pytest.param("out", id="plain output directory"),
        pytest.param(os.fsdecode(b"out\xff"), id="output directory with an undecodable byte"),
    ],
)
def test_target_inside_another_artifacts_target_is_refused_before_any_download(
    tmp_path, out_name, order
):
    out = tmp_path / out_name
    archive = zip_bytes({"x": b"from the archive"})
    arts = {
        "directory": art("u1", "d", archive, directory=True),
        "file": art("u2", "d/x", b"the file"),
    }
    client = StandInClient([arts[k] for k in order], {"u1": archive, "u2": b"the file"})
    with pytest.raises(RuntimeError) as info:
        ws.download_outputs("job-1", client, output_dir=out)
    assert str(info.value).startswith(
        "Output artifacts 'd' and 'd/x' would be written one inside the other"
    )
    assert str(info.value).endswith("; nothing was downloaded")
    assert client.gets == [] and client.acks == 0 and not out.exists()


def test_shared_destination_falls_back_to_workspace_paths(out, caplog):
    client = StandInClient(
        [
            art("u1", "out.csv", b"1", relpath="a/out.csv"),
            art("u2", "out.csv", b"2", relpath="b/out.csv"),
            art("u3", "solo.csv", b"3"),
        ],
        {"u1": b"1", "u2": b"2", "u3": b"3"},
    )
    with caplog.at_level(logging.WARNING, logger="nubera.workspace"):
        ws.download_outputs("job-1", client, output_dir=out)
    assert files_under(out) == {"a/out.csv": b"1", "b/out.csv": b"2", "solo.csv": b"3"}
    assert [r.getMessage() for r in caplog.records] == [
        "1 output destination(s) were requested for more than one file (out.csv); saving those "
        "artifacts under their workspace paths instead so none are lost."
    ]


def test_without_output_dir_paths_are_relative_to_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    client = StandInClient([art("u1", "r/x.txt", b"x")], {"u1": b"x"})
    assert ws.download_outputs("job-1", client) == [Path("r/x.txt")]
    assert (tmp_path / "r" / "x.txt").read_bytes() == b"x"


def test_one_failure_lets_the_others_finish(out):
    arts = [art(f"u{i}", f"f{i}.txt", b"%d" % i) for i in range(6)]
    blobs = {f"u{i}": b"%d" % i for i in range(6)}
    client = StandInClient(arts, blobs)
    client.cut_at["u0"] = 0
    with pytest.raises(ConnectionError):
        ws.download_outputs("job-1", client, output_dir=out, max_workers=2)
    # f0 got no byte: nothing of it is left that a later call could continue.
    assert sorted(files_under(out)) == [f"f{i}.txt" for i in range(1, 6)]
    assert client.acks == 0


@pytest.mark.parametrize(
    "job_id,error",
    [
        pytest.param(None, TypeError, id="None"),
        pytest.param("", ValueError, id="empty text"),
        pytest.param(2.0, TypeError, id="float"),
    ],
)
def test_bad_job_id_fails_before_any_request(out, job_id, error):
    client = StandInClient([art("u1", "w.bin", BIG)], {"u1": BIG})
    with pytest.raises(error, match="job_id"):
        ws.download_outputs(job_id, client, output_dir=out)
    assert client.gets == [] and client.acks == 0 and not out.exists()


def test_job_id_reaches_the_service_as_one_path_segment(out, fake_service):
    fake_service.route("GET", ".*", json={"artifacts": []})
    fake_service.route("POST", ".*", json={})
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key) as client:
        assert ws.download_outputs("a/../b", client, output_dir=out) == []
    assert [r.target for r in fake_service.requests] == [
        "/v1/jobs/a%2F..%2Fb/outputs/manifest",
        "/v1/jobs/a%2F..%2Fb/outputs/ack",
    ]


def deep(folders: int, sep: str = "/") -> str:
    return sep.join(["d"] * folders + ["f.bin"])


@pytest.mark.parametrize(
    "entry, shown",
    [
        pytest.param({"relpath": deep(2000)}, deep(2000), id="relpath 2,000 folders deep"),
        pytest.param(
            {"relpath": "f.bin", "save_to": deep(256)}, deep(256), id="save_to one too deep"
        ),
        pytest.param({"relpath": deep(300, "\\")}, deep(300, "\\"), id="backslashes"),
    ],
)
def test_a_destination_nested_too_deep_is_a_value_error_before_anything(out, entry, shown):
    bad = {"download_url": "u1", "sha256": sha(b"one"), **entry}
    client = StandInClient([art("u2", "ok.bin", b"two"), bad], {"u1": b"one", "u2": b"two"})
    with pytest.raises(ValueError) as info:
        ws.download_outputs("job-1", client, output_dir=out)
    assert str(info.value).startswith(f"Output path {shown!r} is nested ")
    assert client.gets == [] and client.acks == 0
    assert not out.exists()


@pytest.mark.parametrize("folders", [20, 255])
def test_a_deep_destination_within_the_bound_downloads(out, folders):
    client = StandInClient([art("u1", deep(folders), b"one")], {"u1": b"one"})
    assert ws.download_outputs("job-1", client, output_dir=out) == [out / deep(folders)]
    assert (out / deep(folders)).read_bytes() == b"one"
