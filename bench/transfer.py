"""Multipart upload figures of WorkspaceClient, as ratios measured in one run
against one local store.

    python bench/transfer.py [--quick] [--reps N]

Every client runs in a child process of its own (so its peak RSS is its own),
against the same store in this process: the strict store of the tests, which
checks our presigned URLs and trusts boto3's header-signed requests unchecked,
keeping digests and sizes, not bytes. Printed:

1. throughput of one 1 GiB blob and of four 256 MiB blobs at once, ours
   (adaptive depth, as shipped, and the fixed bound alone) against boto3's
   s3transfer at the same part size and concurrency, with each client's peak
   RSS above its baseline against UPLOAD_MEMORY_BUDGET_BYTES;
2. a plain PUT loop of the same bytes from memory (no file, no digest) at the
   same concurrency, which shows whether the store is the bottleneck;
3. the 1 GiB upload killed with SIGKILL at half way and run again: bytes the
   store received twice, against the parts that can be in flight;
4. adaptive depth against the best fixed depth with a per-request delay at the
   store (a network namespace with netem is not available here; see README).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import signal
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
from fakes.strict_store import StrictStore, sdk_client_source  # noqa: E402
from fakes.workspace_api import StrictBackend, WorkspaceAPI, blob_key  # noqa: E402

MiB = 1024 * 1024
GiB = 1024 * MiB
JOB = "bench"


CHILD_COMMON = """
import json, os, resource, sys, threading, time
from pathlib import Path
args = json.loads(sys.argv[1])
def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
def finish(t0, base):
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"seconds": time.perf_counter() - t0, "peak_kib": usage.ru_maxrss,
                      "base_kib": base, "cpu": usage.ru_utime + usage.ru_stime}))
"""

CHILD_OURS = (
    CHILD_COMMON
    + """
import nubera.workspace as ws
for name, value in args.get("settings", {}).items():
    setattr(ws, name, value)
eps = args["endpoints"]
files = args["files"]
client = ws.WorkspaceClient(args["url"], args["key"])
client._api_http_client(); client._transfer_http_client()
base = rss_kib()
errors = []
def one(f):
    try:
        client.upload_blob_multipart(f["sha"], Path(f["path"]), f["size"], args["part_size"],
                                     eps, concurrency=len(files))
    except BaseException as e:
        errors.append(repr(e))
t0 = time.perf_counter()
threads = [threading.Thread(target=one, args=(f,)) for f in files]
for t in threads: t.start()
for t in threads: t.join()
if errors:
    sys.exit("\\n".join(errors))
finish(t0, base)
"""
)

S3T_BODY = """
from boto3.s3.transfer import TransferConfig
cfg = TransferConfig(multipart_threshold=args["part_size"], multipart_chunksize=args["part_size"],
                     max_concurrency=args["concurrency"], use_threads=True)
from s3transfer.manager import TransferManager
base = rss_kib()
t0 = time.perf_counter()
with TransferManager(s3, cfg) as tm:
    futures = [tm.upload(f["path"], args["bucket"], "s3t/" + f["sha"]) for f in args["files"]]
    for fut in futures:
        fut.result()
finish(t0, base)
"""
CHILD_S3T = {
    mode: CHILD_COMMON + sdk_client_source('args["concurrency"] + 8', mode) + S3T_BODY
    for mode in ("when_supported", "when_required")
}

CHILD_PLAIN = (
    CHILD_COMMON
    + """
import httpx
data = os.urandom(args["part_size"])
urls = args["urls"]
client = httpx.Client(limits=httpx.Limits(max_connections=args["concurrency"] + 8,
                                          max_keepalive_connections=args["concurrency"] + 8),
                      timeout=120)
base = rss_kib()
lock = threading.Lock()
todo = list(urls)
def work():
    while True:
        with lock:
            if not todo:
                return
            url = todo.pop()
        client.put(url, content=data).raise_for_status()
t0 = time.perf_counter()
threads = [threading.Thread(target=work) for _ in range(args["concurrency"])]
for t in threads: t.start()
for t in threads: t.join()
finish(t0, base)
"""
)


def run_child(code: str, args: dict, env: dict | None = None) -> dict:
    full_env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    full_env.update(env or {})
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), json.dumps(args)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=1800,
    )
    if out.returncode != 0:
        raise RuntimeError(f"child failed ({out.returncode}):\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def make_file(directory: Path, name: str, size: int) -> dict:
    path = directory / name
    h = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 16 * MiB))
            f.write(chunk)
            h.update(chunk)
            left -= len(chunk)
    return {"path": str(path), "sha": h.hexdigest(), "size": size}


class Rig:
    def __init__(self, workdir: Path) -> None:
        self.workdir = workdir
        self.store = StrictStore(keep_bytes=False, trust_header_auth=True).start()
        self.service = FakeService().start()
        self.api = WorkspaceAPI(self.service, StrictBackend(self.store))
        self.endpoints = {
            f"{n}_endpoint": WorkspaceAPI.path(n, JOB)
            for n in ("create", "presign_parts", "complete", "abort")
        }

    def close(self) -> None:
        self.service.close()
        self.store.close()

    def forget(self) -> None:
        for key in self.store.keys():
            self.store.delete_object(key)
        for upload in self.store.list_uploads():
            self.store.forget_upload(upload.upload_id)
        self.store.reset_counters()

    def ours(self, files, part_size, settings=None, cache=None) -> dict:
        self.forget()
        args = {
            "url": self.service.url,
            "key": self.service.api_key,
            "files": files,
            "part_size": part_size,
            "endpoints": self.endpoints,
            "settings": settings or {},
        }
        cache = cache or self.workdir / f"cache-{time.monotonic_ns()}"
        return run_child(CHILD_OURS, args, {"NUBERA_CACHE_DIR": str(cache)})

    def s3t(self, files, part_size, concurrency, checksums) -> dict:
        self.forget()
        args = {
            "store": self.store.url,
            "bucket": self.store.bucket,
            "files": files,
            "part_size": part_size,
            "concurrency": concurrency,
        }
        return run_child(CHILD_S3T[checksums], args)

    def plain(self, total, part_size, concurrency) -> dict:
        self.forget()
        upload_id = self.store.create_upload("plain")
        urls = [
            self.store.presign_part("plain", upload_id, pn)
            for pn in range(1, total // part_size + 1)
        ]
        return run_child(
            CHILD_PLAIN, {"urls": urls, "part_size": part_size, "concurrency": concurrency}
        )


def mib_s(total: int, r: dict) -> float:
    return total / MiB / r["seconds"]


def median_runs(fn, reps):
    runs = [fn() for _ in range(reps)]
    runs.sort(key=lambda r: r["seconds"])
    return runs[len(runs) // 2]


def alternated_medians(clients: dict, reps: int) -> dict:
    """Runs every client once per round, the order turned round each time,
    and keeps per client the median time, CPU and memory of its runs."""
    runs: dict[str, list[dict]] = {label: [] for label in clients}
    order = list(clients)
    for _ in range(reps):
        for label in order:
            runs[label].append(clients[label]())
        order.reverse()
    return {
        label: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for label, rs in runs.items()
    }


def throughput_section(rig: Rig, name: str, files, part_size, reps, budget, checksums) -> None:
    total = sum(f["size"] for f in files)
    n = len(files)
    fixed = 16  # UPLOAD_TARGET_INFLIGHT_PARTS(_SMALL) by default
    per_file_parts = min(fixed, budget // n // part_size)
    conc = per_file_parts * n
    s3t_label = f"s3transfer (max_concurrency={conc}, checksums {checksums})"
    results = alternated_medians(
        {
            "ours (adaptive, default)": lambda: rig.ours(files, part_size),
            "ours (fixed bound)": lambda: rig.ours(files, part_size, {"_DEPTH_ACTIVE": False}),
            s3t_label: lambda: rig.s3t(files, part_size, conc, checksums),
            f"plain PUT loop ({conc} threads)": lambda: rig.plain(total, part_size, conc),
        },
        reps,
    )
    print(
        f"\n## {name}: {n} x {files[0]['size'] // MiB} MiB, parts of {part_size // MiB} MiB, "
        f"medians of {reps} alternated runs"
    )
    print(
        f"{'client':58s} {'MiB/s':>8s} {'CPU s':>6s} {'peak RSS - base (MiB)':>22s} "
        f"{'/ budget':>9s}"
    )
    for label, r in results.items():
        extra = (r["peak_kib"] - r["base_kib"]) * 1024
        print(
            f"{label:58s} {mib_s(total, r):8.0f} {r['cpu']:6.2f} {extra / MiB:22.0f} "
            f"{extra / budget:9.2f}"
        )
    s3t = results[s3t_label]
    ours = results["ours (adaptive, default)"]
    fixed_r = results["ours (fixed bound)"]
    plain = next(v for k, v in results.items() if k.startswith("plain"))
    for label, r in (("adaptive", ours), ("fixed bound", fixed_r)):
        print(
            f"ours ({label}) / s3transfer: time {r['seconds'] / s3t['seconds']:.2f}, "
            f"CPU {r['cpu'] / s3t['cpu']:.2f}"
        )
    best = min(ours["seconds"], s3t["seconds"], fixed_r["seconds"])
    print(f"ratio plain PUT loop / fastest client: {best / plain['seconds']:.2f}")


def stored_parts_match(rig: Rig, file, part_size) -> bool:
    """The store keeps per-part digests only; each must be the file's."""
    info = rig.store.object_info(blob_key(file["sha"]))
    with open(file["path"], "rb") as f:
        want = [
            hashlib.sha256(f.read(part_size)).hexdigest()
            for _ in range(-(-file["size"] // part_size))
        ]
    return info is not None and info.part_sha256 == want


def resume_section(rig: Rig, file, part_size) -> None:
    rig.forget()
    cache = rig.workdir / "cache-resume"
    journal = cache / "uploads" / f"{file['sha']}.json"
    total_parts = -(-file["size"] // part_size)
    args = {
        "url": rig.service.url,
        "key": rig.service.api_key,
        "files": [file],
        "part_size": part_size,
        "endpoints": rig.endpoints,
        "settings": {},
    }
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    env["NUBERA_CACHE_DIR"] = str(cache)
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(CHILD_OURS), json.dumps(args)],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )

    def recorded() -> int:
        try:
            return sum(1 for line in journal.read_text().splitlines() if '"part"' in line)
        except OSError:
            return 0

    while recorded() < total_parts // 2 and child.poll() is None:
        time.sleep(0.005)
    child.send_signal(signal.SIGKILL)
    child.wait()
    first = {r.part for r in rig.store.requests_to("upload_part", status=200)}
    journaled = recorded()
    rig.store.reset_counters()
    run_child(CHILD_OURS, args, {"NUBERA_CACHE_DIR": str(cache)})
    second = [r_.part for r_ in rig.store.requests_to("upload_part")]
    again = sorted(set(second) & first)
    sent_again = sum(min(part_size, file["size"] - (pn - 1) * part_size) for pn in again)
    budget_parts = 1 * GiB // part_size
    print(
        f"\n## killed at half way and run again: {file['size'] // MiB} MiB, parts of "
        f"{part_size // MiB} MiB"
    )
    print(
        f"parts in the journal at the kill: {journaled} of {total_parts}; parts stored by then: "
        f"{len(first)}"
    )
    print(
        f"rerun sent {len(second)} parts; of them stored before the kill: {len(again)} "
        f"({sent_again / MiB:.0f} MiB)"
    )
    print(
        f"bytes sent again / (largest in-flight depth x part size): "
        f"{sent_again / (min(64, budget_parts) * part_size):.2f}"
    )
    print(f"stored parts equal the file's parts: {stored_parts_match(rig, file, part_size)}")


def depth_section(rig: Rig, file, part_size, delay, reps) -> None:
    total = file["size"]

    def with_delay(fn):
        def run():
            rig.store.clear_faults()
            rig.store.inject("upload_part", stall=delay, times=10**9)
            try:
                return fn()
            finally:
                rig.store.clear_faults()

        return run

    fixed = {}
    for depth in (4, 8, 16, 32, 64):
        settings = {"_DEPTH_ACTIVE": False, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL": depth}
        fixed[depth] = median_runs(
            with_delay(lambda s=settings: rig.ours([file], part_size, s)), reps
        )
    adaptive = median_runs(with_delay(lambda: rig.ours([file], part_size)), reps)
    print(
        f"\n## adaptive against fixed depth: {total // MiB} MiB, parts of "
        f"{part_size // MiB} MiB, {delay * 1000:.0f} ms added per part request at the store"
    )
    for depth, r in fixed.items():
        print(f"fixed depth {depth:3d}: {mib_s(total, r):8.0f} MiB/s")
    print(f"adaptive (16..64): {mib_s(total, adaptive):8.0f} MiB/s")
    best = min(r["seconds"] for r in fixed.values())
    print(f"ratio adaptive / best fixed: {best / adaptive['seconds']:.2f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a quarter of the sizes")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--sections", default="one,four,resume,depth")
    parser.add_argument(
        "--checksums",
        default="when_supported",
        help="s3transfer's checksums: when_supported (the SDK's default) or when_required",
    )
    opts = parser.parse_args()
    scale = 4 if opts.quick else 1
    budget = 1 * GiB
    part = 16 * MiB
    with tempfile.TemporaryDirectory(prefix="nubera-bench-") as tmp:
        work = Path(tmp)
        one = [make_file(work, "one.bin", GiB // scale)]
        four = [make_file(work, f"four{i}.bin", 256 * MiB // scale) for i in range(4)]
        rig = Rig(work)
        try:
            print(f"cpus: {os.cpu_count()}, python {sys.version.split()[0]}")
            sections = opts.sections.split(",")
            if "one" in sections:
                throughput_section(rig, "one blob", one, part, opts.reps, budget, opts.checksums)
            if "four" in sections:
                throughput_section(
                    rig, "four blobs at once", four, part, opts.reps, budget, opts.checksums
                )
            if "resume" in sections:
                resume_section(rig, one[0], part)
            if "depth" in sections:
                depth_section(rig, four[0], 4 * MiB, 0.02, max(1, opts.reps - 1))
        finally:
            rig.close()


if __name__ == "__main__":
    main()
