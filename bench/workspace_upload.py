"""Whole-workspace upload and output download of nubera.workspace, as ratios
measured in one run against one local store.

    python bench/workspace_upload.py [--small N] [--large K] [--large-mib M]
                                     [--artifact-mib A] [--reps R]

The store is the strict store of the tests in a process of its own (keeping
sizes and digests, not bytes, and trusting header-signed requests so that
boto3 reaches the same code as our presigned ones); the fake job-workspace API
runs in this process and mints the store's URLs here. Each client runs in a
child process of its own, against a fresh store. Printed:

1. a whole workspace (N small files of 256 B to 8 KiB and K files of M MiB)
   uploaded by upload_workspace (tiered: small blobs presigned 256 at a time,
   large ones as multipart uploads of 16 MiB parts) against boto3 with a
   thread pool as wide as our small-blob pool, `upload_file` per object
   (boto3's own multipart settings); the manifest build (cold hash cache) is
   shown apart, as boto3 has no counterpart of it;
2. a plain httpx PUT loop of the same files at the same width, presigned URLs
   in hand and nothing hashed: what the store can take;
3. download_outputs of one A MiB artifact, and the same download resumed from
   a ".part" file holding its first half.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from fakes.service import FakeService  # noqa: E402
from fakes.strict_store import StrictStore, sdk_client_source, store_process  # noqa: E402
from fakes.workspace_api import StrictBackend, WorkspaceAPI  # noqa: E402

KiB = 1024
MiB = 1024 * KiB
JOB = "bench"
WIDTH = 64  # UPLOAD_SMALL_FANOUT's default


class Minter:
    """Mints the child store's presigned URLs in this process (same secret,
    same address), so that the fake API does not pay a round trip per URL;
    every other call goes to the store. Every store in this bench starts
    empty, so nothing is reported as already stored."""

    mint = StrictStore.mint
    presign_put = StrictStore.presign_put
    presign_part = StrictStore.presign_part
    presign_get = StrictStore.presign_get
    now = StrictStore.now
    _canonical = StrictStore._canonical
    _signature = StrictStore._signature

    def __init__(self, proxy, secret: bytes) -> None:
        self._proxy = proxy
        self._secret = secret
        self._clock_offset = 0.0
        self.url = proxy.base_url()
        self.host = self.url.split("//", 1)[1]
        self.bucket = "nubera-test"

    def has_object(self, key: str) -> bool:
        return False

    def __getattr__(self, name):
        return getattr(self._proxy, name)


class Rig:
    """A fresh store process and fake API for one measurement."""

    def __enter__(self) -> Rig:
        self.secret = secrets.token_bytes(32)
        self._store_cm = store_process(
            keep_bytes=False,
            md5_etags=False,
            hash_parts=False,
            trust_header_auth=True,
            secret=self.secret,
        )
        self.store = self._store_cm.__enter__()
        self.minter = Minter(self.store, self.secret)
        self.service = FakeService().start()
        self.api = WorkspaceAPI(self.service, StrictBackend(self.minter))
        self.api.threshold_bytes = 64 * MiB
        self.api.part_size_bytes = 16 * MiB
        self.api.strict_completion = (
            False  # the Minter says nothing is stored; keys are counted after
        )
        return self

    def __exit__(self, *exc) -> None:
        self.service.close()
        self._store_cm.__exit__(*exc)


CHILD_COMMON = """
import json, sys, time
args = json.load(open(sys.argv[1]))
"""

CHILD_OURS = (
    CHILD_COMMON
    + """
import os
import nubera.workspace as ws
t0 = time.perf_counter()
built = ws.build_manifest(ws.Workspace(root=args["root"]))
t1 = time.perf_counter()
cpu0 = sum(os.times()[:2])
with ws.WorkspaceClient(args["url"], args["key"]) as client:
    ws.upload_workspace("bench", built, client)
t2 = time.perf_counter()
print(json.dumps({"build": t1 - t0, "upload": t2 - t1, "files": len(built.files),
                  "cpu": sum(os.times()[:2]) - cpu0}))
"""
)

CHILD_BOTO = (
    CHILD_COMMON
    + sdk_client_source('args["width"] + 16')
    + """
import os
from concurrent.futures import ThreadPoolExecutor
root = args["root"]
paths = [os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs]
t0 = time.perf_counter()
with ThreadPoolExecutor(args["width"]) as pool:
    for fut in [pool.submit(s3.upload_file, p, "nubera-test", "s3/" + os.path.relpath(p, root))
                for p in paths]:
        fut.result()
print(json.dumps({"upload": time.perf_counter() - t0, "files": len(paths)}))
"""
)

CHILD_PLAIN = (
    CHILD_COMMON
    + """
import httpx, os
from concurrent.futures import ThreadPoolExecutor
client = httpx.Client(limits=httpx.Limits(max_connections=args["width"] + 8,
                                          max_keepalive_connections=args["width"] + 8), timeout=300)
def put(item):
    path, url = item
    for attempt in range(5):  # the store may close a kept-alive connection under load
        try:
            with open(path, "rb") as f:
                length = str(os.path.getsize(path))
                client.put(url, content=f, headers={"Content-Length": length}).raise_for_status()
            return
        except httpx.TransportError:
            if attempt == 4:
                raise
t0, cpu0 = time.perf_counter(), sum(os.times()[:2])
with ThreadPoolExecutor(args["width"]) as pool:
    list(pool.map(put, args["items"]))
print(json.dumps({"upload": time.perf_counter() - t0, "cpu": sum(os.times()[:2]) - cpu0}))
"""
)

CHILD_DOWNLOAD = (
    CHILD_COMMON
    + """
import nubera.workspace as ws
t0 = time.perf_counter()
with ws.WorkspaceClient(args["url"], args["key"]) as client:
    paths = ws.download_outputs("bench", client, output_dir=args["out"])
print(json.dumps({"download": time.perf_counter() - t0, "paths": [str(p) for p in paths]}))
"""
)


def run_child(code: str, args: dict, env: dict | None = None) -> dict:
    full_env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    full_env.update(env or {})
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump(args, f)
        f.flush()
        out = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code), f.name],
            capture_output=True,
            text=True,
            env=full_env,
            timeout=3600,
        )
    if out.returncode != 0:
        raise RuntimeError(f"child failed ({out.returncode}):\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def make_tree(root: Path, small: int, large: int, large_size: int) -> int:
    rng = random.Random(7)
    total = 0
    (root / "pyproject.toml").parent.mkdir(parents=True, exist_ok=True)
    (root / "pyproject.toml").write_text("[project]\nname = 'bench'\n")
    for i in range(small):
        d = root / "src" / f"pkg{i // 200:03d}"
        if i % 200 == 0:
            d.mkdir(parents=True, exist_ok=True)
        size = rng.randint(256, 8 * KiB)
        (d / f"m{i:05d}.py").write_bytes(i.to_bytes(4, "big") + os.urandom(size - 4))
        total += size
    (root / "data").mkdir(exist_ok=True)
    for i in range(large):
        with open(root / "data" / f"shard{i}.bin", "wb") as f:
            for _ in range(large_size // (16 * MiB)):
                f.write(os.urandom(16 * MiB))
        total += large_size
    return total


def measure_upload(
    root: Path, workdir: Path, total_bytes: int, with_boto3: bool = True, plain_first: bool = False
) -> dict:
    out: dict[str, dict] = {}

    def note(name):
        print(f"  {name}: {out[name]}", flush=True)

    if plain_first:
        measure_plain(root, out)
        note("plain")
    with Rig() as rig:
        out["ours"] = run_child(
            CHILD_OURS,
            {"root": str(root), "url": rig.service.url, "key": rig.service.api_key},
            {"NUBERA_CACHE_DIR": str(workdir / f"cache-{time.monotonic_ns()}")},
        )
        stored = rig.store.keys()
        out["ours"]["objects"] = len(stored)
    note("ours")
    if with_boto3:
        with Rig() as rig:
            out["boto3"] = run_child(
                CHILD_BOTO, {"root": str(root), "store": rig.store.base_url(), "width": WIDTH}
            )
            out["boto3"]["objects"] = len(rig.store.keys())
        note("boto3")
    if not plain_first:
        measure_plain(root, out)
        note("plain")
    return out


def measure_plain(root: Path, out: dict) -> None:
    with Rig() as rig:
        items = [
            (str(p), rig.minter.presign_put(f"plain/{i}"))
            for i, p in enumerate(sorted(q for q in root.rglob("*") if q.is_file()))
        ]
        out["plain"] = run_child(CHILD_PLAIN, {"items": items, "width": WIDTH})


def measure_download(workdir: Path, size: int) -> dict:
    out: dict[str, float] = {}
    with Rig() as rig:
        digest = rig.store.put_generated("outputs/model.bin", size)
        rig.api.add_output(JOB, "model.bin", None, key="outputs/model.bin", sha256=digest)
        dest = workdir / "out"
        args = {"url": rig.service.url, "key": rig.service.api_key, "out": str(dest)}
        out["full"] = run_child(CHILD_DOWNLOAD, args)["download"]
        # The first half kept as an earlier, interrupted call would have left it.
        target = dest / "model.bin"
        with open(target, "rb") as src, open(dest / "model.bin.part", "wb") as part:
            part.write(src.read(size // 2))
        (dest / "model.bin.part.meta").write_text(json.dumps({"sha256": digest, "size": None}))
        target.unlink()
        rig.store.reset_counters()
        out["resumed"] = run_child(CHILD_DOWNLOAD, args)["download"]
        [resumed_get] = rig.store.requests_to("get_object")
        out["resumed_range"] = resumed_get.headers.get("range")
        out["resumed_sent"] = resumed_get.bytes_sent
        shutil.rmtree(dest)
    return out


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", type=int, default=50_000)
    ap.add_argument("--large", type=int, default=8)
    ap.add_argument("--large-mib", type=int, default=128)
    ap.add_argument("--artifact-mib", type=int, default=1024)
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument(
        "--upload-only", action="store_true", help="ours and the plain loop, no boto3 or download"
    )
    opts = ap.parse_args()

    workdir = Path(tempfile.mkdtemp(prefix="nubera-bench-"))
    try:
        root = workdir / "proj"
        t0 = time.perf_counter()
        total = make_tree(root, opts.small, opts.large, opts.large_mib * MiB)
        print(
            f"workspace: {opts.small} small files and {opts.large} x {opts.large_mib} MiB, "
            f"{total / MiB:.0f} MiB in all (made in {time.perf_counter() - t0:.1f} s)"
        )
        runs = [
            measure_upload(root, workdir, total, not opts.upload_only, plain_first=rep % 2 == 1)
            for rep in range(opts.reps)
        ]
        if opts.upload_only:
            ours = statistics.median(r["ours"]["upload"] for r in runs)
            plain = statistics.median(r["plain"]["upload"] for r in runs)
            ours_cpu = statistics.median(r["ours"]["cpu"] for r in runs)
            plain_cpu = statistics.median(r["plain"]["cpu"] for r in runs)
            print(
                f"medians of {opts.reps} alternated runs: upload_workspace {ours:.2f} s "
                f"({ours_cpu:.2f} s CPU), plain loop {plain:.2f} s ({plain_cpu:.2f} s CPU); "
                f"upload_workspace / plain loop: time {ours / plain:.2f}, "
                f"CPU {ours_cpu / plain_cpu:.2f}"
            )
            return
        ours = statistics.median(r["ours"]["upload"] for r in runs)
        build = statistics.median(r["ours"]["build"] for r in runs)
        boto = statistics.median(r["boto3"]["upload"] for r in runs)
        plain = statistics.median(r["plain"]["upload"] for r in runs)
        r0 = runs[0]
        print(f"objects stored: ours {r0['ours']['objects']}, boto3 {r0['boto3']['objects']}")
        print(f"{'':38s}{'seconds':>9s}{'MiB/s':>9s}{'files/s':>9s}")
        n = opts.small + opts.large + 1
        for label, secs in (
            ("upload_workspace (upload only)", ours),
            ("manifest build, cold hash cache", build),
            (f"boto3, {WIDTH} threads, upload_file each", boto),
            (f"plain httpx PUT loop, {WIDTH} threads", plain),
        ):
            print(f"{label:38s}{secs:9.2f}{total / MiB / secs:9.1f}{n / secs:9.0f}")
        print(
            f"ratio boto3 / upload_workspace: {boto / ours:.2f} "
            f"(with our manifest build counted: {boto / (ours + build):.2f}); "
            f"plain loop / upload_workspace: {plain / ours:.2f}"
        )

        dl = [measure_download(workdir, opts.artifact_mib * MiB) for _ in range(opts.reps)]
        full = statistics.median(d["full"] for d in dl)
        resumed = statistics.median(d["resumed"] for d in dl)
        size = opts.artifact_mib * MiB
        print(
            f"download of {opts.artifact_mib} MiB: {full:.2f} s ({size / MiB / full:.0f} MiB/s); "
            f"resumed at half way: {resumed:.2f} s, range {dl[0]['resumed_range']}, "
            f"{dl[0]['resumed_sent'] / MiB:.0f} MiB sent; "
            f"ratio resumed / full: {resumed / full:.2f}"
        )
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
