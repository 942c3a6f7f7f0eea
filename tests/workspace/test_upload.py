"""upload_workspace against a stand-in client: the plan as read, the choice
of path, the order and width of the tiers, what counts as a finished blob,
failures that let the other blobs run, and the team-pool merge."""

from __future__ import annotations

import hashlib
import logging
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import nubera.workspace as ws
from fakes.subproc import CTRL_C_RAISES

DATASETS = "/v1/corporate/data-pool/datasets"


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class StandInClient:
    """Records every call; uploads succeed unless a sha256 is in `fail`."""

    def __init__(self, plan, *, api_url="http://127.0.0.1:9", api_key="k"):
        self.plan = plan
        self.api_url, self.api_key = api_url, api_key
        self.calls: list[tuple] = []
        self.fail: set[str] = set()
        self.presign_answers: list = []  # answers for presign_blobs, in order
        self.posted = None
        self._lock = threading.Lock()

    def _record(self, *call):
        with self._lock:
            self.calls.append(call)

    def post_manifest(self, job_id, manifest):
        self.posted = manifest
        self._record("post_manifest", job_id)
        return self.plan

    def complete_uploads(self, job_id):
        self._record("complete_uploads", job_id)
        return {"completed": True}

    def _sent(self, name, key):
        self._record(name, key)
        if key in self.fail:
            raise ConnectionError(f"upload of {key[:8]} failed")

    def upload_blob(self, put_url, path, *, sha256=None):
        assert Path(path).exists()
        self._sent("upload_blob", put_url)

    def upload_blob_single(self, put_url, path, *, checksum_b64=None, remint=None):
        self.remint = remint
        self._sent("upload_blob_single", put_url)

    def presign_blobs(self, endpoint, shas):
        self._record("presign_blobs", endpoint, list(shas))
        if self.presign_answers:
            answer = self.presign_answers.pop(0)
            if isinstance(answer, Exception):
                raise answer
            return answer
        return {"urls": {s: f"fresh/{s}" for s in shas}}

    def upload_blob_multipart(
        self, sha256, path, size, part_size, endpoints, *, checksum_parts, concurrency
    ):
        self._record(
            "upload_blob_multipart",
            sha256,
            size,
            part_size,
            dict(endpoints),
            checksum_parts,
            concurrency,
        )
        if sha256 in self.fail:
            raise ConnectionError("multipart failed")

    def names(self):
        return [c[0] for c in self.calls]


def record(relpath, data: bytes, local: Path, *, size=None, from_pool=False):
    local.parent.mkdir(parents=True, exist_ok=True)
    local.write_bytes(data)
    return ws.ManifestFile(
        relpath, sha(data), len(data) if size is None else size, 420, local, None, from_pool
    )


def manifest(files):
    return ws.BuiltManifest(
        workspace_root="/w",
        files=list(files),
        outputs=[],
        auto_outputs=True,
        ignore=[],
        total_size_bytes=sum(f.size or 0 for f in files),
        pool_datasets=[],
    )


@pytest.fixture
def blobs(tmp_path):
    """Files of the given sizes (distinct contents: a file is never shorter
    than its index's digits), as a manifest."""

    def make(*sizes, **kw):
        files = [
            record(f"f{i}.bin", str(i).encode().ljust(size, b"."), tmp_path / f"f{i}.bin", **kw)
            for i, size in enumerate(sizes)
        ]
        return manifest(files)

    return make


def wanted(built, **extra):
    plan = {"put_urls": {f.sha256: f"put/{f.sha256}" for f in built.files}}
    plan.update(extra)
    return plan


def tiered(built, **mp):
    return wanted(
        built,
        upload_protocol=2,
        multipart=dict(
            {
                "enabled": True,
                "threshold_bytes": 100,
                "part_size_bytes": 50,
                "create_endpoint": "/c",
                "presign_parts_endpoint": "/p",
                "complete_endpoint": "/d",
                "abort_endpoint": "/a",
            },
            **mp,
        ),
    )


def test_legacy_uploads_each_content_once_then_completes(tmp_path):
    a = record("a.txt", b"same", tmp_path / "a.txt")
    b = record("b.txt", b"same", tmp_path / "b.txt")
    c = record("c.txt", b"other", tmp_path / "c.txt")
    built = manifest([a, b, c])
    client = StandInClient(wanted(built))
    seen, plans = [], []
    result = ws.upload_workspace(
        "job-1",
        built,
        client,
        on_file=lambda *a: seen.append(a),
        on_plan=lambda *a: plans.append(a),
    )
    assert result == {"completed": True}
    assert client.posted == built.to_manifest_dict()
    assert plans == [(2, 0, 9)]
    assert sorted(c[1] for c in client.calls if c[0] == "upload_blob") == sorted(
        [f"put/{a.sha256}", f"put/{c.sha256}"]
    )
    assert (
        client.names()[-1] == "complete_uploads" and client.names().count("complete_uploads") == 1
    )
    assert sorted((mf.relpath, total) for mf, _, total in seen) == [("a.txt", 2), ("c.txt", 2)]
    assert sorted(done for _, done, _ in seen) == [1, 2]


@pytest.mark.parametrize(
    "plan_of",
    [
        pytest.param(lambda b: {}, id="no put_urls"),
        pytest.param(
            lambda b: wanted(b, skip=[f.sha256 for f in b.files]), id="everything skipped"
        ),
    ],
)
def test_nothing_to_upload_completes_at_once(blobs, plan_of):
    built = blobs(3, 4)
    client = StandInClient(plan_of(built))
    plans = []
    ws.upload_workspace("job-1", built, client, on_plan=lambda *a: plans.append(a))
    assert plans == [(0, 2, 0)]
    assert client.names() == ["post_manifest", "complete_uploads"]


@pytest.mark.parametrize(
    "extra,path",
    [
        pytest.param({"multipart": {"enabled": True}}, "legacy", id="protocol missing"),
        pytest.param(
            {"upload_protocol": 1, "multipart": {"enabled": True}}, "legacy", id="protocol 1"
        ),
        pytest.param({"upload_protocol": 2, "multipart": {}}, "legacy", id="not enabled"),
        pytest.param(
            {"upload_protocol": None, "multipart": {"enabled": True}}, "legacy", id="protocol null"
        ),
        pytest.param({"upload_protocol": 3, "multipart": {"enabled": True}}, "tiered", id="3"),
    ],
)
def test_path_choice(blobs, extra, path):
    extra["multipart"]["threshold_bytes"] = 1  # the blob is a large one on the tiered path
    built = blobs(3)
    client = StandInClient(wanted(built, **extra))
    ws.upload_workspace("job-1", built, client)
    assert client.names()[1] == ("upload_blob" if path == "legacy" else "upload_blob_multipart")


MANIFEST_ANSWER = "The service's answer from /v1/jobs/job-1/workspace/manifest is malformed: "


@pytest.mark.parametrize(
    "plan_of,how",
    [
        pytest.param(
            lambda b: tiered(b, threshold_bytes=1.5),
            '"multipart.threshold_bytes" is a number, not an integer',
            id="threshold a fraction",
        ),
        pytest.param(
            lambda b: tiered(b, threshold_bytes=True),
            '"multipart.threshold_bytes" is a boolean, not an integer',
            id="threshold true",
        ),
        pytest.param(
            lambda b: tiered(b, threshold_bytes="300000"),
            '"multipart.threshold_bytes" is a string, not an integer',
            id="threshold as text",
        ),
        pytest.param(
            lambda b: tiered(b, part_size_bytes=True),
            '"multipart.part_size_bytes" is a boolean, not an integer',
            id="part size true",
        ),
        pytest.param(
            lambda b: tiered(b, part_size_bytes=[1]),
            '"multipart.part_size_bytes" is a list, not an integer',
            id="part size a list",
        ),
        pytest.param(
            lambda b: tiered(b, part_size_bytes="many"),
            '"multipart.part_size_bytes" is a string, not an integer',
            id="part size a word",
        ),
        pytest.param(
            lambda b: tiered(b, part_size_bytes=64.0),
            '"multipart.part_size_bytes" is a number, not an integer',
            id="part size a whole float",
        ),
        pytest.param(
            lambda b: {**tiered(b), "upload_protocol": 2.7},
            '"upload_protocol" is a number, not an integer',
            id="protocol a fraction",
        ),
        pytest.param(
            lambda b: {**tiered(b), "upload_protocol": "2"},
            '"upload_protocol" is a string, not an integer',
            id="protocol as text",
        ),
        pytest.param(
            lambda b: {**tiered(b), "upload_protocol": -2},
            '"upload_protocol" is negative, not a protocol version',
            id="protocol negative",
        ),
        pytest.param(
            lambda b: wanted(b, upload_protocol=True),
            '"upload_protocol" is a boolean, not an integer',
            id="legacy plan, protocol true",
        ),
        pytest.param(
            lambda b: wanted(b, multipart={"part_size_bytes": "x"}),
            '"multipart.part_size_bytes" is a string, not an integer',
            id="legacy plan, part size a word",
        ),
        pytest.param(
            lambda b: tiered(b, part_size_bytes=0),
            '"multipart.part_size_bytes" is below 1, not a part size',
            id="part size 0",
        ),
        pytest.param(
            lambda b: tiered(b, part_size_bytes=-1),
            '"multipart.part_size_bytes" is below 1, not a part size',
            id="negative part size",
        ),
        pytest.param(
            lambda b: tiered(b, part_size_bytes=5 * 2**30 + 1),
            '"multipart.part_size_bytes" is over the object store\'s largest part of 5 GiB',
            id="part above 5 GiB",
        ),
        pytest.param(
            lambda b: tiered(b, part_size_bytes=10**5000),
            '"multipart.part_size_bytes" is over the object store\'s largest part of 5 GiB',
            id="part size of 5000 digits",
        ),
        pytest.param(
            lambda b: tiered(b, threshold_bytes=-1),
            '"multipart.threshold_bytes" is negative, not a size',
            id="negative threshold",
        ),
    ],
)
def test_plan_numbers_are_checked_before_anything_is_sent(blobs, plan_of, how):
    built = blobs(3, 300)
    client = StandInClient(plan_of(built))
    plans = []
    with pytest.raises(RuntimeError) as err:
        ws.upload_workspace("job-1", built, client, on_plan=lambda *a: plans.append(a))
    assert str(err.value) == f"{MANIFEST_ANSWER}{how}; nothing was uploaded"
    assert plans == [] and client.names() == ["post_manifest"]


@pytest.mark.parametrize(
    "mp,multipart",
    [
        pytest.param({"threshold_bytes": 0}, [0, 1], id="threshold 0 sends every blob in parts"),
        pytest.param({"threshold_bytes": None}, [], id="threshold null is the setting"),
        pytest.param({"part_size_bytes": None, "threshold_bytes": 3}, [1], id="part size null"),
    ],
)
def test_plan_numbers_given_are_used_as_given(blobs, mp, multipart):
    built = blobs(3, 300)
    client = StandInClient(tiered(built, **mp))
    ws.upload_workspace("job-1", built, client)
    sent = sorted(c[1] for c in client.calls if c[0] == "upload_blob_multipart")
    assert sent == sorted(built.files[i].sha256 for i in multipart)


@pytest.mark.parametrize(
    "max_workers,message",
    [
        pytest.param(10**20, f"max_workers is out of range: {10**20}", id="above-64-bits"),
        pytest.param(-(10**20), f"max_workers is out of range: {-(10**20)}", id="below-64-bits"),
        pytest.param(0, "max_workers must be at least 1, got 0", id="zero"),
        pytest.param(-1, "max_workers must be at least 1, got -1", id="negative"),
    ],
)
@pytest.mark.parametrize(
    "plan", [pytest.param(wanted, id="legacy plan"), pytest.param(tiered, id="tiered plan")]
)
def test_out_of_range_max_workers_is_a_value_error(blobs, max_workers, message, plan):
    built = blobs(3, 30)
    client = StandInClient(plan(built))
    with pytest.raises(ValueError, match=message):
        ws.upload_workspace("job-1", built, client, max_workers=max_workers)
    assert client.names() == []


def test_legacy_path_reads_but_does_not_use_the_tier_numbers(blobs):
    built = blobs(3)
    client = StandInClient(wanted(built, multipart={"part_size_bytes": -1}))
    ws.upload_workspace("job-1", built, client)
    assert client.names() == ["post_manifest", "upload_blob", "complete_uploads"]
    client = StandInClient(wanted(built, multipart={"part_size_bytes": "x"}))
    with pytest.raises(RuntimeError, match="^The service's answer from .* is malformed"):
        ws.upload_workspace("job-1", built, client)


def test_small_tier_takes_the_largest_first(blobs, monkeypatch):
    monkeypatch.setattr(ws, "UPLOAD_SMALL_FANOUT", 1)
    built = blobs(5, 9, 9, 1)
    client = StandInClient(tiered(built))
    ws.upload_workspace("job-1", built, client)
    order = [c[1] for c in client.calls if c[0] == "upload_blob"]
    assert order == [f"put/{built.files[i].sha256}" for i in (1, 2, 0, 3)]


def test_tiers_split_at_the_threshold_and_run_side_by_side(blobs):
    built = blobs(100, 101, 0, 250)
    client = StandInClient(tiered(built, checksum_parts=True))
    ws.upload_workspace("job-1", built, client)
    multipart = [c for c in client.calls if c[0] == "upload_blob_multipart"]
    endpoints = {
        "create_endpoint": "/c",
        "presign_parts_endpoint": "/p",
        "complete_endpoint": "/d",
        "abort_endpoint": "/a",
    }
    assert sorted(multipart) == sorted(
        [
            (
                "upload_blob_multipart",
                built.files[i].sha256,
                built.files[i].size,
                50,
                endpoints,
                True,
                2,
            )
            for i in (1, 3)
        ]
    )
    assert sorted(c[1] for c in client.calls if c[0] == "upload_blob") == sorted(
        f"put/{built.files[i].sha256}" for i in (0, 2)
    )
    assert client.names()[-1] == "complete_uploads"


@pytest.mark.parametrize(
    "count,part_size,concurrency",
    [
        pytest.param(5, 16 * 2**20, 3, id="five blobs: three at once"),
        pytest.param(1, 16 * 2**20, 1, id="one blob"),
        pytest.param(3, 512 * 2**20, 2, id="512 MiB parts: two at once"),
        pytest.param(3, 2**30, 1, id="parts of the whole budget: one at a time"),
    ],
)
def test_large_tier_width_follows_the_memory_budget(tmp_path, count, part_size, concurrency):
    files = [record(f"f{i}", bytes([i]), tmp_path / f"f{i}", size=2**31 + i) for i in range(count)]
    built = manifest(files)
    client = StandInClient(tiered(built, part_size_bytes=part_size))
    ws.upload_workspace("job-1", built, client)
    assert {c[-1] for c in client.calls if c[0] == "upload_blob_multipart"} == {concurrency}


def test_presign_mode_slices_skips_and_falls_back_to_the_plan_url(blobs):
    built = blobs(*([3] * 258))
    shas = [f.sha256 for f in built.files]
    client = StandInClient(tiered(built, presign_endpoint="/presign"))
    first = {"urls": {s: f"fresh/{s}" for s in shas[:256]}, "skip": [shas[0]]}
    del first["urls"][shas[1]]  # left out, and not skipped either
    client.presign_answers = [first, {"skip": [shas[256]]}]
    seen = []
    ws.upload_workspace("job-1", built, client, on_file=lambda *a: seen.append(a))
    presigns = [c for c in client.calls if c[0] == "presign_blobs"]
    assert [c[2] for c in presigns] == [shas[:256], shas[256:]]
    singles = {c[1] for c in client.calls if c[0] == "upload_blob_single"}
    assert singles == {f"fresh/{s}" for s in shas[2:256]}
    # The blob the answer left out goes to the plan's URL; so does the one of
    # the second slice that the answer neither skipped nor gave a URL for.
    assert {c[1] for c in client.calls if c[0] == "upload_blob"} == {
        f"put/{shas[1]}",
        f"put/{shas[257]}",
    }
    assert len(seen) == 258 and client.names()[-1] == "complete_uploads"


def test_blob_without_any_url_fails_and_is_not_completed(blobs):
    built = blobs(1, 2)
    plan = tiered(built, presign_endpoint="/presign")
    plan["put_urls"][built.files[0].sha256] = ""
    client = StandInClient(plan)
    client.presign_answers = [{"urls": {built.files[1].sha256: "fresh/1"}}]
    with pytest.raises(RuntimeError, match="gave no upload URL for blob"):
        ws.upload_workspace("job-1", built, client)
    assert "complete_uploads" not in client.names()
    assert client.names().count("upload_blob_single") == 1


def test_remint_asks_for_one_blob_and_keeps_the_first_url_when_given_none(blobs):
    built = blobs(1)
    s = built.files[0].sha256
    client = StandInClient(tiered(built, presign_endpoint="/presign"))
    client.presign_answers = [{"urls": {s: "first"}}]
    ws.upload_workspace("job-1", built, client)
    client.presign_answers = [{"urls": {s: "second"}}, {"urls": {}}, {}]
    assert client.remint() == "second"
    assert client.remint() == "first"
    assert client.remint() == "first"
    assert client.calls[-1] == ("presign_blobs", "/presign", [s])


def test_failed_slice_presign_lets_submitted_blobs_finish(blobs):
    built = blobs(*([3] * 300))
    client = StandInClient(tiered(built, presign_endpoint="/presign"))
    client.presign_answers = [None, RuntimeError("presign down")]
    seen = []
    with pytest.raises(RuntimeError, match="presign down"):
        ws.upload_workspace("job-1", built, client, on_file=lambda *a: seen.append(a))
    assert len(seen) == 256
    assert "complete_uploads" not in client.names()


@pytest.mark.parametrize(
    "plan_of",
    [
        pytest.param(lambda b: wanted(b), id="legacy"),
        pytest.param(lambda b: tiered(b, threshold_bytes=1000), id="small tier"),
        pytest.param(lambda b: tiered(b, threshold_bytes=0), id="large tier"),
        pytest.param(lambda b: tiered(b, threshold_bytes=2), id="both tiers"),
    ],
)
def test_one_failure_lets_every_other_blob_run(blobs, plan_of):
    built = blobs(1, 2, 3, 4, 5, 6)
    client = StandInClient(plan_of(built))
    client.fail = {built.files[0].sha256, f"put/{built.files[0].sha256}"}
    seen = []
    with pytest.raises(ConnectionError):
        ws.upload_workspace(
            "job-1", built, client, on_file=lambda *a: seen.append(a), max_workers=2
        )
    assert sorted(mf.relpath for mf, *_ in seen) == [f"f{i}.bin" for i in range(1, 6)]
    assert "complete_uploads" not in client.names()


def test_callbacks_that_raise_are_ignored(blobs):
    built = blobs(1, 2, 3)
    client = StandInClient(wanted(built))

    def boom(*args):
        raise ValueError("callback")

    assert ws.upload_workspace("job-1", built, client, on_file=boom, on_plan=boom) == {
        "completed": True
    }
    assert client.names().count("upload_blob") == 3


def test_wanted_team_pool_files_are_refused(blobs):
    built = blobs(1)
    n = ws.merge_pool_entries(
        built,
        [{"relpath": f"pool/{i}", "sha256": f"{i:064x}", "size": 1} for i in (6, 2, 4, 0, 5, 1, 3)],
    )
    assert n == 7
    plan = wanted(built, skip=[f"{0:064x}"])
    client = StandInClient(plan)
    with pytest.raises(RuntimeError) as info:
        ws.upload_workspace(
            "job-1", built, client, on_plan=lambda *a: pytest.fail("on_plan called")
        )
    assert str(info.value) == (
        "Team pool blobs not resolvable for: pool/0, pool/1, pool/2, pool/3, pool/4\u2026. "
        "Either this is not a team run (use a team-provisioned API key, or belong to exactly "
        "one organization) or the data was removed from the pool \u2014 re-contribute it or "
        "drop pool_datasets."
    )
    assert client.names() == ["post_manifest"]


def test_team_datasets_are_merged_once(blobs, fake_service, caplog):
    fake_service.route(
        "GET",
        DATASETS,
        json={"datasets": [{"id": "d1", "name": "Images"}, {"id": "d2", "name": "empty-ish"}]},
    )
    fake_service.route(
        "GET",
        f"{DATASETS}/d1",
        json={"blobs": [{"relpath": "img/0.png", "sha256": "aa" * 32, "size_bytes": 5}]},
    )
    fake_service.route(
        "GET",
        f"{DATASETS}/d2",
        json={"blobs": [{"relpath": "img/0.png", "sha256": "bb" * 32, "size_bytes": 7}]},
    )
    built = blobs(1)
    built.pool_datasets = ["images", "d2"]
    client = StandInClient({}, api_url=fake_service.url, api_key=fake_service.api_key)
    with caplog.at_level(logging.INFO, logger="nubera.workspace"):
        ws.upload_workspace("job-1", built, client)
        ws.upload_workspace("job-1", built, client)
    assert [r.getMessage() for r in caplog.records] == [
        "workspace: pulled 1 file(s) from team pool dataset 'images'",
        "workspace: pulled 0 file(s) from team pool dataset 'd2'",
    ]
    assert built.pool_datasets == []
    assert [f.relpath for f in built.files] == ["f0.bin", "img/0.png"]
    assert [f["relpath"] for f in client.posted["files"]] == ["f0.bin", "img/0.png"]
    assert len(fake_service.requests) == 4


BAD_JOB_IDS = [
    pytest.param(None, TypeError, id="None"),
    pytest.param("", ValueError, id="empty text"),
    pytest.param(["job-1"], TypeError, id="list"),
]


@pytest.mark.parametrize("job_id,error", BAD_JOB_IDS)
def test_bad_job_id_fails_before_any_request(blobs, fake_service, job_id, error):
    built = blobs(3)
    built.pool_datasets = ["images"]
    client = StandInClient(wanted(built), api_url=fake_service.url, api_key=fake_service.api_key)
    with pytest.raises(error, match="job_id"):
        ws.upload_workspace(job_id, built, client)
    assert client.calls == [] and fake_service.requests == []
    assert built.pool_datasets == ["images"]


def test_job_id_reaches_the_service_as_one_path_segment(blobs, fake_service):
    fake_service.route("POST", ".*", json={})
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key) as client:
        ws.upload_workspace("a/../b", blobs(3), client)
    assert [r.target for r in fake_service.requests] == [
        "/v1/jobs/a%2F..%2Fb/workspace/manifest",
        "/v1/jobs/a%2F..%2Fb/workspace/uploads/complete",
    ]


CTRL_C_CHILD = r"""
import concurrent.futures, hashlib, os, signal, sys, threading
from pathlib import Path
import nubera.workspace as ws

# The running uploads end once the pool is being shut down, that is after the
# interrupt has reached the upload and marked the run as stopped.
release = threading.Event()
shutdown = concurrent.futures.ThreadPoolExecutor.shutdown
def releasing_shutdown(self, *args, **kwargs):
    release.set()
    return shutdown(self, *args, **kwargs)
concurrent.futures.ThreadPoolExecutor.shutdown = releasing_shutdown

class Client:
    api_url, api_key = "http://127.0.0.1:9", "k"
    def __init__(self):
        self.started, self.completed = [], False
    def post_manifest(self, job_id, manifest):
        plan = {"put_urls": {f["sha256"]: "u" for f in manifest["files"]}}
        if tiered:
            plan.update(upload_protocol=2, multipart={"enabled": True, "threshold_bytes": 1})
        return plan
    def upload_blob(self, url, path, *, sha256=None):
        self.started.append(sha256)
        os.write(1, b"started\n")  # one write: two threads' lines never interleave
        release.wait()
    def upload_blob_multipart(self, sha256, *args, **kwargs):
        self.upload_blob(None, None, sha256=sha256)
    def complete_uploads(self, job_id):
        self.completed = True

root, tiered = Path(sys.argv[1]), sys.argv[2] == "tiered"
ws.UPLOAD_SMALL_FANOUT = 2
ws.UPLOAD_LARGE_FILE_CONCURRENCY = 2
files = []
for i in range(12):
    data = str(i % 10).encode() * (1 if i < 6 else 2) + (b"" if i < 10 else b"+")
    (root / f"f{i}").write_bytes(data)
    digest = hashlib.sha256(data).hexdigest()
    files.append(ws.ManifestFile(f"f{i}", digest, len(data), 420, root / f"f{i}"))
built = ws.BuiltManifest("/w", files, [], True, [], 10, [])
client = Client()
try:
    ws.upload_workspace("job", built, client, max_workers=2)
except KeyboardInterrupt:
    print("interrupted", len(client.started), client.completed, flush=True)
"""


@pytest.mark.parametrize(
    "path,running",
    [
        pytest.param("legacy", 2, id="legacy pool"),
        pytest.param("tiered", 4, id="both tiers, each with a pool of two"),
    ],
)
def test_ctrl_c_leaves_queued_blobs_alone(tmp_path, path, running):
    child = subprocess.Popen(
        [sys.executable, "-c", CTRL_C_RAISES + CTRL_C_CHILD, str(tmp_path), path],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        for _ in range(running):
            assert child.stdout.readline() == "started\n"
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    assert out == f"interrupted {running} False\n"


FAILURE_THEN_CTRL_C_CHILD = r"""
import hashlib, signal, sys, threading, time
from pathlib import Path
import nubera.workspace as ws

# The running uploads end once the interrupt has reached the main thread.
release = threading.Event()
def on_sigint(signum, frame):
    release.set()
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_sigint)

class Client:
    api_url, api_key = "http://127.0.0.1:9", "k"
    def __init__(self):
        self.started, self.failed, self.completed = [], threading.Event(), False
    def post_manifest(self, job_id, manifest):
        return {"put_urls": {f["sha256"]: "u" for f in manifest["files"]}}
    def upload_blob(self, url, path, *, sha256=None):
        if sha256 == files[0].sha256:
            self.failed.set()
            raise ConnectionError("first blob failed")
        self.started.append(sha256)
        release.wait()
    def complete_uploads(self, job_id):
        self.completed = True

# Ctrl-C once the first blob has failed, both threads are busy and the
# calling thread is waiting for the pool (no Python frame of the pool's own
# result taking on top of its stack).
def interrupt_while_waiting():
    client.failed.wait()
    main, deadline = threading.main_thread(), time.monotonic() + 30
    while time.monotonic() < deadline:
        frame = sys._current_frames().get(main.ident)
        waits = ("<module>", "join", "_wait_for_tstate_lock")
        waiting = frame is not None and frame.f_code.co_name in waits
        if len(client.started) == 2 and waiting:
            break
        time.sleep(0.001)
    signal.pthread_kill(main.ident, signal.SIGINT)

root = Path(sys.argv[1])
files = []
for i in range(12):
    data = b"blob %d" % i
    (root / f"f{i}").write_bytes(data)
    digest = hashlib.sha256(data).hexdigest()
    files.append(ws.ManifestFile(f"f{i}", digest, len(data), 420, root / f"f{i}"))
built = ws.BuiltManifest("/w", files, [], True, [], 10, [])
client = Client()
threading.Thread(target=interrupt_while_waiting, daemon=True).start()
try:
    ws.upload_workspace("job", built, client, max_workers=2)
except KeyboardInterrupt:
    for t in threading.enumerate():
        if t is not threading.current_thread() and not t.daemon:
            t.join(30)
    print("interrupted", len(client.started), client.completed, flush=True)
"""


def test_ctrl_c_after_a_failure_leaves_queued_blobs_alone(tmp_path):
    result = subprocess.run(
        [sys.executable, "-c", FAILURE_THEN_CTRL_C_CHILD, str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.stdout == "interrupted 2 False\n", result.stderr
