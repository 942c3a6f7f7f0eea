"""One large output fetched by download_outputs against a plain httpx
streaming GET that hashes the same bytes with SHA-256 and writes them to a
file, side by side in one run against one local server.

    python bench/output_download.py [--mib N[,N...]] [--reps R] [--no-length]
                                    [--cpus 0-2] [--server-cpus 3]

The server runs in a process of its own and sends one generated file with
sendfile (with a Content-Length, or closing the connection at its end with
--no-length). Each client runs in a child process of its own, pinned to the
cores of --cpus (the server to those of --server-cpus), the two clients
alternating; the wall time and the CPU time of that process (all its threads,
user and system) are printed per run, then the medians and the ratios
ours / plain. download_outputs writes the file under a temporary directory,
checks its digest and moves it into place; the plain client writes what it
receives to a file and hashes it. Every written file is removed and the
page cache flushed (sync) between runs, outside the timed part.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

MiB = 1024 * 1024

SERVER = """
import http.server, os, sys
path, with_length = sys.argv[1], sys.argv[2] == "1"
size = os.path.getsize(path)
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1" if with_length else "HTTP/1.0"
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if with_length:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.flush()
        with open(path, "rb") as f:
            self.connection.sendfile(f)
        if not with_length:
            self.close_connection = True
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
"""

COMMON = """
import json, os, sys, time
args = json.load(open(sys.argv[1]))
wall0, cpu0 = time.perf_counter(), os.times()
def finish():
    t = os.times()
    print(json.dumps({"wall": time.perf_counter() - wall0, "user": t.user - cpu0.user,
                      "sys": t.system - cpu0.system}))
"""

PLAIN = (
    COMMON
    + """
import hashlib, httpx
h = hashlib.sha256()
with httpx.Client(timeout=300) as client:
    with client.stream("GET", args["url"]) as resp, open(args["path"], "wb") as f:
        resp.raise_for_status()
        for piece in resp.iter_bytes():
            h.update(piece)
            f.write(piece)
assert h.hexdigest() == args["sha256"]
finish()
"""
)

OURS = (
    COMMON
    + """
import nubera.workspace as ws
class Client(ws.WorkspaceClient):
    def get_outputs_manifest(self, job_id):
        return {"artifacts": [{"download_url": args["url"], "save_to": "blob.bin",
                               "sha256": args["sha256"], "size": args["size"]}]}
    def ack_outputs(self, job_id):
        pass
with Client("http://127.0.0.1:9", "key") as client:
    [path] = ws.download_outputs("bench", client, output_dir=args["out"])
finish()
"""
)


def cpu_list(text: str) -> set[int]:
    cpus: set[int] = set()
    for item in text.split(","):
        lo, _, hi = item.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def run_child(code: str, args: dict, cpus: set[int]) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump(args, f)
        f.flush()
        out = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code), f.name],
            capture_output=True,
            text=True,
            env=env,
            timeout=3600,
            preexec_fn=lambda: os.sched_setaffinity(0, cpus),
        )
    if out.returncode != 0:
        raise RuntimeError(f"child failed ({out.returncode}):\n{out.stderr[-3000:]}")
    r = json.loads(out.stdout.strip().splitlines()[-1])
    r["cpu"] = r["user"] + r["sys"]
    return r


def make_blob(path: Path, size: int) -> str:
    h = hashlib.sha256()
    block = os.urandom(16 * MiB)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            piece = block[: min(left, len(block))]
            f.write(piece)
            h.update(piece)
            left -= len(piece)
    return h.hexdigest()


def one_size(mib: int, opts, tmp: Path) -> None:
    size = mib * MiB
    cpus, server_cpus = cpu_list(opts.cpus), cpu_list(opts.server_cpus)
    blob = tmp / "served.bin"
    digest = make_blob(blob, size)
    server = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(SERVER), str(blob), "0" if opts.no_length else "1"],
        stdout=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: os.sched_setaffinity(0, server_cpus),
    )
    try:
        port = int(server.stdout.readline())
        url = f"http://127.0.0.1:{port}/served.bin"
        runs: dict[str, list[dict]] = {"plain": [], "ours": []}
        order = ("plain", "ours")
        for rep in range(opts.reps):
            out = tmp / f"out{rep}"
            out.mkdir()
            for name in order:
                if name == "plain":
                    args = {"url": url, "sha256": digest, "path": str(out / "plain.bin")}
                    runs[name].append(run_child(PLAIN, args, cpus))
                else:
                    args = {"url": url, "sha256": digest, "size": size, "out": str(out)}
                    runs[name].append(run_child(OURS, args, cpus))
                for f in out.iterdir():
                    f.unlink()
                os.sync()
            order = order[::-1]
            out.rmdir()
            print(
                f"  {mib} MiB run {rep + 1}: "
                + ", ".join(
                    f"{name} {r[-1]['wall']:.2f} s wall / "
                    f"{r[-1]['user']:.2f} user + {r[-1]['sys']:.2f} sys"
                    for name, r in runs.items()
                ),
                flush=True,
            )
    finally:
        server.terminate()
        server.wait()
        blob.unlink()
    med = {
        name: {k: statistics.median(r[k] for r in rs) for k in ("wall", "cpu", "user", "sys")}
        for name, rs in runs.items()
    }
    p, o = med["plain"], med["ours"]
    print(
        f"{mib} MiB{' without Content-Length' if opts.no_length else ''}, medians of {opts.reps}: "
        f"plain {p['wall']:.2f} s wall / {p['cpu']:.2f} s CPU "
        f"({p['user']:.2f} user + {p['sys']:.2f} sys, "
        f"{mib / p['wall']:.0f} MiB/s), "
        f"ours {o['wall']:.2f} s / {o['cpu']:.2f} s ({o['user']:.2f} + {o['sys']:.2f}, "
        f"{mib / o['wall']:.0f} MiB/s); "
        f"ours/plain: time {o['wall'] / p['wall']:.2f}, CPU {o['cpu'] / p['cpu']:.2f}",
        flush=True,
    )


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", default="1024,2048", help="sizes in MiB, comma-separated")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--no-length", action="store_true", help="the server sends no Content-Length")
    ap.add_argument("--cpus", default="0-2", help="cores the clients are pinned to")
    ap.add_argument("--server-cpus", default="3", help="cores the server is pinned to")
    opts = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for mib in (int(m) for m in opts.mib.split(",")):
            one_size(mib, opts, Path(tmp))


if __name__ == "__main__":
    main()
