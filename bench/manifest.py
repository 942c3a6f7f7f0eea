"""Workspace manifest building on a synthetic project, side by side with
baselines on the same tree in the same run.

The tree (made in a temporary directory and removed afterwards): about 50,000
small files in nested directories, a node_modules and a .git to prune, and
eight files of 128 MiB. Figures are ratios of wall times (best of N runs;
below 1 means nubera is faster):

  cold build (empty hash cache)  vs  find ... -print0 | xargs -0 -P<cores> sha256sum
  warm build (all digests cached) vs  git status --porcelain  (after git add)
  both                            vs  a plain Python script: os.walk, fnmatch,
                                      hashlib on a thread pool, a JSON cache

Each timed call is the call alone: the result of the previous call is
dropped before the clock starts and the new result is kept until after it
stops, so freeing results is not counted for any contender. A cyclic GC pass
that a build's new objects set off inside the call is counted; nubera leaves
none pending for the caller.

Run: PYTHONPATH=src python3 bench/manifest.py [--small] [--repeat N] [--tree DIR]
(--tree makes the project in DIR once and reuses it in later runs)
"""

from __future__ import annotations

import argparse
import fnmatch
import hashlib
import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import nubera.workspace as ws

logging.getLogger("nubera.workspace").setLevel(logging.ERROR)  # the large-workspace advice

CORES = os.cpu_count() or 4


def make_tree(root: Path, small: bool) -> int:
    top, mid, per = (10, 10, 10) if small else (50, 20, 50)  # 50 * 20 * 50 = 50,000
    n = 0
    payload = os.urandom(4096)
    for a in range(top):
        for b in range(mid):
            d = root / f"pkg{a:02d}" / f"mod{b:02d}" / ("deep" if b % 3 == 0 else "")
            d.mkdir(parents=True, exist_ok=True)
            for c in range(per):
                size = 64 + (a * 7919 + b * 104729 + c * 31) % 3000
                (d / f"file{c:03d}.py").write_bytes(payload[: size % 4096] + str(n).encode())
                n += 1
    nm = root / "node_modules"
    for a in range(20 if small else 100):
        d = nm / f"dep{a:03d}" / "lib"
        d.mkdir(parents=True)
        for c in range(50):
            (d / f"x{c}.js").write_bytes(payload[:500])
    big = root / "assets"
    big.mkdir()
    block = os.urandom(1 << 20)
    for i in range(8):
        with open(big / f"blob{i}.bin", "wb") as f:
            for k in range(4 if small else 128):
                f.write(block[k:] + block[:k])
    (root / "pyproject.toml").write_text("[project]\nname='bench'\n")
    (root / ".gitignore").write_text("node_modules/\n*.pyc\n")
    return n + 8 + 2


def best_of(repeat: int, fn, before=None) -> float:
    times = []
    kept = None
    for _ in range(repeat):
        kept = None  # the previous result is freed before the clock starts
        if before:
            before()
        t0 = time.perf_counter()
        kept = fn()
        times.append(time.perf_counter() - t0)
    del kept
    return min(times)


# ---- the plain Python floor ---------------------------------------------------


def python_manifest(root: Path, cache_file: Path) -> list:
    patterns = list(ws.DEFAULT_IGNORE_PATTERNS) + (root / ".gitignore").read_text().split()
    cleaned = [p.rstrip("/") for p in patterns]

    def ignored(rel):
        parts = rel.split("/")
        return any(
            fnmatch.fnmatchcase(rel, p) or any(fnmatch.fnmatchcase(s, p) for s in parts)
            for p in cleaned
        )

    staged = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root).replace("\\", "/")
        rel_dir = "" if rel_dir == "." else rel_dir
        dirnames[:] = [d for d in dirnames if not ignored(f"{rel_dir}/{d}" if rel_dir else d)]
        for name in filenames:
            rel = f"{rel_dir}/{name}" if rel_dir else name
            if not ignored(rel):
                staged.append((os.path.join(dirpath, name), rel))
    try:
        cache = json.loads(cache_file.read_text())
    except (OSError, ValueError):
        cache = {}

    def digest(path):
        h = hashlib.sha256()
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)
        return h.hexdigest()

    out, misses, fresh = [None] * len(staged), [], {}
    for i, (path, rel) in enumerate(staged):
        st = os.stat(path)
        sig = [st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino]
        hit = cache.get(path)
        if hit and hit[:4] == sig:
            out[i] = (rel, hit[4], st.st_size)
            fresh[path] = hit
        else:
            misses.append((i, path, rel, sig))
    with ThreadPoolExecutor(min(8, CORES)) as pool:
        for (i, path, rel, sig), sha in zip(misses, pool.map(lambda m: digest(m[1]), misses)):
            out[i] = (rel, sha, sig[0])
            fresh[path] = sig + [sha]
    cache_file.write_text(json.dumps(fresh))
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument(
        "--small", action="store_true", help="a tree small enough for a quick check"
    )
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument(
        "--tree", type=Path, help="make the project here once and keep it for later runs"
    )
    args = parser.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="nubera-bench-"))
    try:
        root = (
            (args.tree / ("project-small" if args.small else "project")).resolve()
            if args.tree
            else tmp / "project"
        )
        done_marker = root / ".git" / "nubera-bench-tree"
        cache_dir = tmp / "cache"
        os.environ["NUBERA_CACHE_DIR"] = str(cache_dir)
        t0 = time.perf_counter()
        made = "reused"
        if done_marker.exists():
            count = int(done_marker.read_text())
        else:
            made = "made"
            shutil.rmtree(root, ignore_errors=True)
            root.mkdir(parents=True)
            count = make_tree(root, args.small)
            git = ["git", "-C", str(root), "-c", "core.compression=0"]
            subprocess.run(git + ["init", "-q"], check=True)
            subprocess.run(git + ["add", "-A"], check=True)
            done_marker.write_text(str(count))
        print(
            f"tree: {count} files staged, "
            f"{sum(1 for _ in (root / '.git').rglob('*'))} entries in .git, "
            f"{made} in {time.perf_counter() - t0:.1f}s; "
            f"{CORES} cores, Python {sys.version.split()[0]}"
        )

        spec = ws.Workspace(root=root)
        built = ws.build_manifest(spec)
        our_files = sorted(str(f.local_path) for f in built.files)
        listing = subprocess.run(
            f"find {root} -type f -not -path '*/node_modules/*' -not -path '*/.git/*' -print0",
            shell=True,
            check=True,
            capture_output=True,
        ).stdout.split(b"\0")
        assert sorted(p.decode() for p in listing if p) == our_files, (
            "baselines must see the same files"
        )
        py_cache = tmp / "py-cache.json"
        python_manifest(root, py_cache)  # a first run fills the baseline's hash cache

        def drop_caches():
            shutil.rmtree(cache_dir, ignore_errors=True)

        def drop_py_cache():
            py_cache.unlink(missing_ok=True)

        cold = best_of(args.repeat, lambda: ws.build_manifest(spec), drop_caches)
        find_xargs = best_of(
            args.repeat,
            lambda: subprocess.run(
                f"find {root} -type f -not -path '*/node_modules/*' -not -path '*/.git/*' -print0 "
                f"| xargs -0 -P{CORES} sha256sum > /dev/null",
                shell=True,
                check=True,
            ),
        )
        # The same with small batches, so the eight large files spread over processes.
        find_xargs_n = best_of(
            args.repeat,
            lambda: subprocess.run(
                f"find {root} -type f -not -path '*/node_modules/*' -not -path '*/.git/*' -print0 "
                f"| xargs -0 -n 16 -P{CORES} sha256sum > /dev/null",
                shell=True,
                check=True,
            ),
        )
        py_cold = best_of(args.repeat, lambda: python_manifest(root, py_cache), drop_py_cache)

        ws.build_manifest(spec)
        python_manifest(root, py_cache)
        warm = best_of(args.repeat + 2, lambda: ws.build_manifest(spec))
        git_status = best_of(
            args.repeat + 2,
            lambda: subprocess.run(
                ["git", "-C", str(root), "status", "--porcelain"], check=True, capture_output=True
            ),
        )
        py_warm = best_of(args.repeat + 2, lambda: python_manifest(root, py_cache))

        print(f"{'measure':<44}{'seconds':>10}{'ratio':>10}")
        rows = [
            ("cold build", cold, None),
            (f"find | xargs -P{CORES} sha256sum", find_xargs, cold / find_xargs),
            (f"find | xargs -n 16 -P{CORES} sha256sum", find_xargs_n, cold / find_xargs_n),
            ("plain Python, cold", py_cold, cold / py_cold),
            ("warm build", warm, None),
            ("git status --porcelain", git_status, warm / git_status),
            ("plain Python, warm", py_warm, warm / py_warm),
        ]
        for name, seconds, ratio in rows:
            print(f"{name:<44}{seconds:>10.3f}{'' if ratio is None else f'{ratio:>10.3f}'}")
        print("ratio = nubera / baseline (below 1: nubera faster)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
