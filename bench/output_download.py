"""One large output fetched by download_outputs against a plain httpx
streaming GET that hashes the same bytes with SHA-256, side by side in one
run against one local server.

    python bench/output_download.py [--mib N] [--reps R] [--no-length]

The server runs in a process of its own and sends one generated file with
sendfile (with a Content-Length, or closing the connection at its end with
--no-length). Each client runs in a child process of its own; the wall time
and the CPU time of that process (all its threads) are printed per run, then
the medians and the ratios ours / plain. download_outputs writes the file
under a temporary directory, checks its digest and moves it into place; the
plain client only hashes what it receives.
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
import json, sys, time
args = json.load(open(sys.argv[1]))
wall0, cpu0 = time.perf_counter(), time.process_time()
"""

PLAIN = COMMON + """
import hashlib, httpx
h = hashlib.sha256()
with httpx.Client(timeout=300) as client:
    with client.stream("GET", args["url"]) as resp:
        resp.raise_for_status()
        for piece in resp.iter_bytes():
            h.update(piece)
assert h.hexdigest() == args["sha256"]
print(json.dumps({"wall": time.perf_counter() - wall0, "cpu": time.process_time() - cpu0}))
"""

OURS = COMMON + """
import nubera.workspace as ws
class Client(ws.WorkspaceClient):
    def get_outputs_manifest(self, job_id):
        return {"artifacts": [{"download_url": args["url"], "save_to": "blob.bin",
                               "sha256": args["sha256"], "size": args["size"]}]}
    def ack_outputs(self, job_id):
        pass
with Client("http://127.0.0.1:9", "key") as client:
    [path] = ws.download_outputs("bench", client, output_dir=args["out"])
print(json.dumps({"wall": time.perf_counter() - wall0, "cpu": time.process_time() - cpu0}))
"""


def run_child(code: str, args: dict) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump(args, f)
        f.flush()
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), f.name],
                             capture_output=True, text=True, env=env, timeout=3600)
    if out.returncode != 0:
        raise RuntimeError(f"child failed ({out.returncode}):\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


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


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=2048)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--no-length", action="store_true", help="the server sends no Content-Length")
    opts = ap.parse_args()
    size = opts.mib * MiB
    with tempfile.TemporaryDirectory() as tmp:
        blob = Path(tmp) / "served.bin"
        digest = make_blob(blob, size)
        server = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SERVER), str(blob),
                                   "0" if opts.no_length else "1"], stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline())
            url = f"http://127.0.0.1:{port}/served.bin"
            runs: dict[str, list[dict]] = {"plain": [], "ours": []}
            for rep in range(opts.reps):
                out = Path(tmp) / f"out{rep}"
                runs["plain"].append(run_child(PLAIN, {"url": url, "sha256": digest}))
                runs["ours"].append(run_child(OURS, {"url": url, "sha256": digest, "size": size,
                                                     "out": str(out)}))
                (out / "blob.bin").unlink()
                print(f"  run {rep + 1}: " + ", ".join(
                    f"{name} {r[-1]['wall']:.2f} s wall / {r[-1]['cpu']:.2f} s CPU" for name, r in runs.items()),
                    flush=True)
        finally:
            server.terminate()
            server.wait()
    med = {name: {k: statistics.median(r[k] for r in rs) for k in ("wall", "cpu")} for name, rs in runs.items()}
    print(f"{opts.mib} MiB{' without Content-Length' if opts.no_length else ''}, medians of {opts.reps}: "
          f"plain {med['plain']['wall']:.2f} s wall / {med['plain']['cpu']:.2f} s CPU "
          f"({opts.mib / med['plain']['wall']:.0f} MiB/s), "
          f"ours {med['ours']['wall']:.2f} s / {med['ours']['cpu']:.2f} s "
          f"({opts.mib / med['ours']['wall']:.0f} MiB/s); "
          f"ours/plain: time {med['ours']['wall'] / med['plain']['wall']:.2f}, "
          f"CPU {med['ours']['cpu'] / med['plain']['cpu']:.2f}")


if __name__ == "__main__":
    main()
