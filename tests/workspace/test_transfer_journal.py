"""The multipart resume journal: its directory, what the reader makes of whole,
cut-off, foreign and damaged files, and what the writers put there."""

from __future__ import annotations

import contextlib
import json
import os
import resource
import threading
from pathlib import Path

import pytest

import nubera.workspace as ws

HEADER = '{"upload_id": "u-1", "part_size": 1024, "checksum_parts": false}'
P1 = '{"part": 1, "etag": "e1", "checksum": null}'
P2 = '{"part": 2, "etag": "e2", "checksum": "Y2s="}'
P3 = '{"part": 3, "etag": "e\\"3\\u00e9", "checksum": null}'
HDR = json.loads(HEADER)
R1, R2, R3 = json.loads(P1), json.loads(P2), json.loads(P3)


@pytest.mark.parametrize(
    "text,header,records",
    [
        pytest.param(None, None, [], id="missing"),
        pytest.param(" \n\t\n", None, [], id="white-space"),
        pytest.param(HEADER + "\n", HDR, [], id="header-alone"),
        pytest.param(
            "\n".join([HEADER, P1, P2, P3]) + "\n", HDR, [R1, R2, R3], id="header-and-parts"
        ),
        pytest.param(
            "\n".join([HEADER, P1, P2, P3, P1[:17]]), HDR, [R1, R2, R3], id="last-line-cut-off"
        ),
        pytest.param("\r\n".join(["{oops", HEADER, P1, P2]), HDR, [R1, R2], id="bad-first-line"),
        pytest.param("\n".join([P1, P2, P3]), R1, [R2, R3], id="no-header-line"),
        pytest.param(
            "\n".join([HEADER, "[1]", "7", '{"x": 1}', P2]), HDR, [R2], id="non-part-values-ignored"
        ),
        pytest.param("\n".join(["null", HEADER, P1]), HDR, [R1], id="null-first-line"),
        pytest.param(
            json.dumps({**HDR, "completed": [R1, R2]}),
            {**HDR, "completed": [R1, R2]},
            [R1, R2],
            id="second-form",
        ),
        pytest.param(
            json.dumps({**HDR, "completed": None}),
            {**HDR, "completed": None},
            [],
            id="second-form-null",
        ),
        pytest.param(
            json.dumps({**HDR, "completed": 5}),
            {**HDR, "completed": 5},
            [],
            id="second-form-number",
        ),
        pytest.param(
            "\n".join([HEADER, '{"part": 01, "etag": "x", "checksum": null}', P1]),
            HDR,
            [R1],
            id="invalid-json-number",
        ),
        pytest.param(
            "\n".join([HEADER, '{"part": 4, "etag": "x", "checksum": null, "more": 1}']),
            HDR,
            [{"part": 4, "etag": "x", "checksum": None, "more": 1}],
            id="other-layout-via-json",
        ),
        pytest.param(
            "\n".join([HEADER, '{"part": 5, "etag": "\u00e9", "checksum": null}']),
            HDR,
            [{"part": 5, "etag": "\u00e9", "checksum": None}],
            id="non-ascii-file",
        ),
    ],
)
def test_read_journal_state(tmp_path, text, header, records):
    path = tmp_path / "j.json"
    if text is not None:
        path.write_text(text)
    assert ws._read_journal_state(path) == (header, records)


def test_unreadable_journal_is_no_journal(tmp_path):
    (tmp_path / "d.json").mkdir()
    assert ws._read_journal_state(tmp_path / "d.json") == (None, [])
    (tmp_path / "bad.json").write_bytes(b"\xff\xfe" + HEADER.encode())
    assert ws._read_journal_state(tmp_path / "bad.json") == (None, [])


def _attempt(journal: Path, **fields):
    att = ws.MultipartAttempt(None, "s", Path("f"), 10, 1024, False, journal)
    att.upload_id = "u-1"
    for k, v in fields.items():
        setattr(att, k, v)
    return att


def test_header_write_then_appends(tmp_path):
    journal = tmp_path / "j.json"
    journal.write_text("stale\n")
    att = _attempt(journal, completed={3: "e3", 1: "e1", 2: 'e"2\u00e9'}, checksums={2: "Y2s="})
    att._write_journal_header()
    att._append_part(4, "e4", None)
    lines = journal.read_text().split("\n")
    assert lines[-1] == ""
    assert lines[:-1] == [
        HEADER,
        '{"part": 1, "etag": "e1", "checksum": null}',
        '{"part": 2, "etag": "e\\"2\\u00e9", "checksum": "Y2s="}',
        '{"part": 3, "etag": "e3", "checksum": null}',
        '{"part": 4, "etag": "e4", "checksum": null}',
    ]
    # The same text json.dumps would write, so any reader can take it.
    for line in lines[:-1]:
        assert json.dumps(json.loads(line)) == line
    header, records = ws._read_journal_state(journal)
    assert header == HDR and [r["part"] for r in records] == [1, 2, 3, 4]
    assert records[1]["etag"] == 'e"2\u00e9'


def test_append_to_a_missing_file_makes_a_one_line_journal(tmp_path):
    journal = tmp_path / "j.json"
    _attempt(journal)._append_part(7, "e7", "ck")
    assert journal.read_text() == '{"part": 7, "etag": "e7", "checksum": "ck"}\n'
    assert ws._read_journal_state(journal) == ({"part": 7, "etag": "e7", "checksum": "ck"}, [])


def test_writers_ignore_a_missing_directory(tmp_path):
    att = _attempt(tmp_path / "no" / "j.json")
    att._write_journal_header()
    att._append_part(1, "e", None)
    assert not (tmp_path / "no").exists()


def test_journal_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("NUBERA_CACHE_DIR", str(tmp_path / "c"))
    assert ws._upload_journal_dir() == tmp_path / "c" / "uploads"
    assert (tmp_path / "c" / "uploads").is_dir()
    monkeypatch.setenv("NUBERA_CACHE_DIR", "")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert ws._upload_journal_dir() == tmp_path / "home" / ".nubera_cache" / "uploads"
    (tmp_path / "file").write_text("x")
    monkeypatch.setenv("NUBERA_CACHE_DIR", str(tmp_path / "file"))
    assert ws._upload_journal_dir() == tmp_path / "file" / "uploads"


@contextlib.contextmanager
def file_size_limit(limit: int):
    """Writes past `limit` bytes fail (EFBIG), as on a full disk."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


def test_a_rewrite_that_fails_leaves_the_journal_before_it(tmp_path):
    journal = tmp_path / "j.json"
    journal.write_text("\n".join([HEADER, P1, P2]) + "\n")
    att = _attempt(journal, completed={pn: f"e{pn}" for pn in range(1, 13)}, checksums={})
    with file_size_limit(40):
        att._write_journal_header()
    assert ws._read_journal_state(journal) == (HDR, [R1, R2])
    assert os.listdir(tmp_path) == ["j.json"]


def test_an_append_that_fails_leaves_no_half_line(tmp_path):
    journal = tmp_path / "j.json"
    journal.write_text("\n".join([HEADER, P1]) + "\n")
    att = _attempt(journal, completed={}, checksums={})
    with file_size_limit(journal.stat().st_size + 10):
        att._append_part(2, "e2", "Y2s=")
    att._append_part(4, "e4", None)
    assert ws._read_journal_state(journal) == (
        HDR,
        [R1, {"part": 4, "etag": "e4", "checksum": None}],
    )


def _fifo(path: Path) -> Path:
    os.mkfifo(path)
    return path


def _link_to_zero(path: Path) -> Path:
    path.symlink_to("/dev/zero")
    return path


def _oversized(path: Path) -> Path:
    with open(path, "w") as f:
        f.write("\n".join([HEADER, P1]) + "\n")
        f.truncate(17 << 20)
    return path


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(_fifo, id="a FIFO"),
        pytest.param(_link_to_zero, id="a link to /dev/zero"),
        pytest.param(_oversized, id="a file larger than any journal"),
    ],
)
def test_only_a_bounded_regular_file_is_read_as_a_journal(tmp_path, make):
    path = make(tmp_path / "j.json")
    got = []
    reader = threading.Thread(target=lambda: got.append(ws._read_journal_state(path)), daemon=True)
    reader.start()
    reader.join(timeout=30)
    blocked = reader.is_alive()
    if blocked and path.is_fifo():
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))  # lets the reader go
        reader.join()
    assert not blocked, "the reader waited on what is no journal"
    assert got == [(None, [])]


def test_a_header_write_replaces_a_fifo_in_the_journal_place(tmp_path):
    path = _fifo(tmp_path / "j.json")
    att = _attempt(path, completed={1: "e1"}, checksums={})
    att._write_journal_header()
    att._append_part(2, "e2", "Y2s=")
    assert ws._read_journal_state(path) == (HDR, [R1, R2])
