"""Argument stash against baselines on the same local store, in one run.

Uploads: moto's S3 server on 127.0.0.1 holds the bytes; the data-store API
fake of the tests hands out its presigned URLs directly (no proxy). Each
measurement runs in a fresh process, so its peak RSS is its own; the
argument (random bytes) is made before the clock starts and the peak RSS
above that point is reported. Contenders, for arguments of 16 MiB,
128 MiB + 1 byte (just above the multipart threshold) and 512 MiB:

  stash    DataOffloader.offload_large_args: cloudpickle, SHA-256, transports
  raw      one httpx PUT of the argument's bytes to a presigned URL (the limit:
           no serialisation, no digest, one request)
  boto3    cloudpickle.dumps into memory, then boto3 put_object

Throughput counts the argument's bytes over the whole call. The 512 MiB
multipart upload is also run with 1, 2 and 4 parts in flight to show that
the memory above payload + argument is the parts in flight.

Zipping: a directory of 10,000 small files, `_zip_directory` against
`zipfile` driven from plain Python (os.walk + ZipFile.write), best of N.

Run: python3 bench/stash.py [--repeat N] [--quick]
"""

from __future__ import annotations

import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

MiB = 1048576

CHILD = r"""
import json, os, sys, time
mode, size, conf = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])

def rss(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)

def reset_peak():
    # Linux: the peak resident set size restarts from the current one.
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")

import cloudpickle, httpx
if mode == "stash":
    from nubera.stash import DataOffloader
    off = DataOffloader(conf["url"], conf["key"], size_threshold=1)
elif mode == "boto3":
    import boto3
    from botocore.config import Config
    s3 = boto3.client("s3", endpoint_url=conf["endpoint"], region_name="us-east-1",
                      aws_access_key_id="fake-access-key", aws_secret_access_key="fake-secret-key",
                      config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
arg = os.urandom(size)
reset_peak()
before = rss("VmRSS")
t0 = time.perf_counter()
if mode == "stash":
    func, args, kwargs, keys = off.offload_large_args(len, (arg,), {})
    assert args == (None,) and len(keys) == 1, "not offloaded"
elif mode == "raw":
    httpx.put(conf["put_url"], content=arg, timeout=3600).raise_for_status()
else:
    payload = cloudpickle.dumps(arg)
    s3.put_object(Bucket=conf["bucket"], Key=conf["object_key"], Body=payload)
    del payload
seconds = time.perf_counter() - t0
print(json.dumps({"seconds": seconds, "extra": max(0, rss("VmHWM") - before)}))
"""


def run_child(mode: str, size: int, conf: dict, env: dict | None = None) -> dict:
    out = subprocess.run(
        [sys.executable, "-c", CHILD, mode, str(size), json.dumps(conf)],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
        timeout=3600,
    )
    if out.returncode != 0:
        raise RuntimeError(f"{mode} {size}: {out.stderr[-2000:]}")
    return json.loads(out.stdout)


def upload_figures(repeat: int, sizes: list[int]) -> None:
    from fakes.data_store import DataStore, start_object_store
    from fakes.service import FakeService

    store = start_object_store("nubera-bench")
    service = FakeService().start()
    data = DataStore(service, store, proxy=False)
    try:
        print(
            "| argument | stash MiB/s | raw PUT MiB/s | boto3 MiB/s | stash/raw | stash/boto3 "
            "| stash peak+ MiB | raw peak+ MiB | boto3 peak+ MiB |"
        )
        print("|---|---|---|---|---|---|---|---|---|")
        n = 0
        for size in sizes:
            results: dict[str, list[dict]] = {"stash": [], "raw": [], "boto3": []}
            runs = repeat if size <= 128 * MiB + 1 else 1
            for _ in range(runs):
                for mode in results:
                    n += 1
                    conf = {
                        "url": data.url,
                        "key": data.api_key,
                        "endpoint": store.endpoint,
                        "bucket": store.bucket,
                        "object_key": f"bench/{n}",
                        "put_url": store.presign_put(f"bench/{n}"),
                    }
                    results[mode].append(run_child(mode, size, conf))
                    for key in data.keys():  # keep moto's memory flat
                        store.client.delete_object(
                            Bucket=store.bucket, Key=data.entry(key).object_key
                        )
                        data.entry(key).state = "deleted"
                    store.client.delete_object(Bucket=store.bucket, Key=f"bench/{n}")
            rate = {m: size / MiB / min(r["seconds"] for r in rs) for m, rs in results.items()}
            extra = {
                m: statistics.median(r["extra"] for r in rs) / MiB for m, rs in results.items()
            }
            label = f"{size // MiB} MiB" + (" + 1 B" if size % MiB else "")
            print(
                f"| {label} | {rate['stash']:.0f} | {rate['raw']:.0f} | {rate['boto3']:.0f} "
                f"| {rate['stash'] / rate['raw']:.2f} | {rate['stash'] / rate['boto3']:.2f} "
                f"| {extra['stash']:.0f} | {extra['raw']:.0f} | {extra['boto3']:.0f} |",
                flush=True,
            )

        big = sizes[-1]
        print()
        print(
            f"| parts in flight ({big // MiB} MiB, parts of 64 MiB) | stash peak+ MiB "
            "| above payload | MiB/s |"
        )
        print("|---|---|---|---|")
        for concurrency in (1, 2, 4):
            n += 1
            conf = {"url": data.url, "key": data.api_key}
            r = run_child("stash", big, conf, {"OSTIARY_DATA_UPLOAD_CONCURRENCY": str(concurrency)})
            for key in data.keys():
                store.client.delete_object(Bucket=store.bucket, Key=data.entry(key).object_key)
                data.entry(key).state = "deleted"
            payload = big + 40  # cloudpickle's framing around the bytes
            print(
                f"| {concurrency} | {r['extra'] / MiB:.0f} | {(r['extra'] - payload) / MiB:.0f} "
                f"| {big / MiB / r['seconds']:.0f} |",
                flush=True,
            )
    finally:
        data.close()
        service.close()
        store.close()


def make_tree(root: Path) -> None:
    text = b"def handler(event, context):\n    return {'status': 200, 'body': event}\n" * 40
    for a in range(100):
        d = root / f"pkg{a:02d}" / ("deep" if a % 4 == 0 else "")
        d.mkdir(parents=True, exist_ok=True)
        for b in range(100):
            (d / f"mod{b:02d}.py").write_bytes(text[: 200 + (a * 37 + b * 11) % 3000])


def plain_zip(root: Path) -> tuple[bytes, int]:
    buffer = io.BytesIO()
    count = 0
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for top, _dirs, files in os.walk(root):
            for name in files:
                full = os.path.join(top, name)
                zf.write(full, os.path.relpath(full, root))
                count += 1
    return buffer.getvalue(), count


def zip_figures(repeat: int) -> None:
    from nubera.stash import _zip_directory

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "tree"
        make_tree(root)
        native, plain = [], []
        for _ in range(repeat):
            t0 = time.perf_counter()
            data, count = _zip_directory(root)
            native.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            pdata, pcount = plain_zip(root)
            plain.append(time.perf_counter() - t0)
            assert count == pcount == 10000
            assert sorted(zipfile.ZipFile(io.BytesIO(data)).namelist()) == sorted(
                zipfile.ZipFile(io.BytesIO(pdata)).namelist()
            )
        print()
        print("| zip of 10,000 files | _zip_directory ms | plain zipfile ms | native/plain |")
        print("|---|---|---|---|")
        print(
            f"| best of {repeat} | {min(native) * 1000:.0f} | {min(plain) * 1000:.0f} "
            f"| {min(native) / min(plain):.2f} |"
        )


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="16 MiB uploads and the zip only")
    opts = parser.parse_args()
    print(f"Python {sys.version.split()[0]}")
    sizes = [16 * MiB] if opts.quick else [16 * MiB, 128 * MiB + 1, 512 * MiB]
    upload_figures(opts.repeat, sizes)
    zip_figures(max(opts.repeat, 5))


if __name__ == "__main__":
    main()
