"""File digests: _sha256_file, the hashing pool's order, Ctrl-C while
hashing raising KeyboardInterrupt, and part MD5s taken several at a time."""

from __future__ import annotations

import hashlib
import os

import pytest

import nubera.workspace as ws


def test_sha256_file(tmp_path):
    p = tmp_path / "f"
    p.write_bytes(b"x" * (3 * 1024 * 1024 + 5))
    assert ws._sha256_file(p) == (hashlib.sha256(p.read_bytes()).hexdigest(), 3 * 1024 * 1024 + 5)
    (tmp_path / "e").write_bytes(b"")
    assert ws._sha256_file(str(tmp_path / "e")) == (hashlib.sha256(b"").hexdigest(), 0)
    with pytest.raises(FileNotFoundError):
        ws._sha256_file(tmp_path / "missing")
    with pytest.raises(IsADirectoryError):
        ws._sha256_file(tmp_path)
    # A NUL would cut the name short and hash another file.
    with pytest.raises(ValueError, match="embedded null byte"):
        ws._sha256_file(str(p) + "\0.x")
    with pytest.raises(ValueError, match="embedded null byte"):
        ws._resolve_manifest_files([(str(p) + "\0.x", "f", None)], None)


# Lengths around the 64-byte block and the padding that spills into a second
# block (55/56 bytes left), and buffers of unequal lengths hashed side by side.
_MD5_LENGTHS = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 65543, 1 << 20, (3 << 20) + 5]


@pytest.mark.parametrize("count", [1, 2, 7, 8, 9, 15, 16, 17])
def test_md5_of_several_buffers_at_once(count):
    bufs = [os.urandom(_MD5_LENGTHS[(i * 7) % len(_MD5_LENGTHS)]) for i in range(count)]
    assert ws._md5_hex_many(bufs) == [hashlib.md5(b).hexdigest() for b in bufs]
    views = [memoryview(bytearray(b)) for b in reversed(bufs)]
    assert ws._md5_hex_many(views) == [hashlib.md5(v).hexdigest() for v in views]


def test_md5_of_buffers_differing_in_one_byte():
    base = bytearray(os.urandom(4096 + 17))
    bufs = []
    for at in (0, 63, 64, 4096, 4096 + 16):
        b = bytearray(base)
        b[at] ^= 1
        bufs.append(bytes(b))
    bufs.append(bytes(base))
    assert ws._md5_hex_many(bufs) == [hashlib.md5(b).hexdigest() for b in bufs]
    with pytest.raises(TypeError):
        ws._md5_hex_many([b"ok", "not bytes"])


@pytest.mark.parametrize("workers", [0, 1, 3, 8, 10**30])
def test_pool_keeps_staging_order(tmp_path, monkeypatch, workers):
    monkeypatch.setattr(ws, "UPLOAD_HASH_WORKERS", workers)
    monkeypatch.setattr(ws, "CHUNK_SIZE", 7)
    paths = []
    for i in range(20):
        p = tmp_path / f"f{i}"
        p.write_bytes(bytes([i]) * (i * 50))
        paths.append(p)
    files = ws._resolve_manifest_files([(p, p.name, None) for p in reversed(paths)], None)
    assert [(f.relpath, f.sha256, f.size) for f in files] == [
        (p.name, hashlib.sha256(p.read_bytes()).hexdigest(), p.stat().st_size)
        for p in reversed(paths)
    ]


@pytest.mark.parametrize("workers", [1, 4])
def test_ctrl_c_while_hashing(run_python, tmp_path, workers):
    # Sparse files of a terabyte: hashing them would take many minutes.
    result = run_python(
        f"""
        import os, signal, sys, threading
        from pathlib import Path
        import nubera.workspace as w
        w.UPLOAD_HASH_WORKERS = {workers}
        root = Path({str(tmp_path)!r})
        files = []
        for i in range(2):
            p = root / f"sparse{{i}}"
            with open(p, "wb") as f:
                f.truncate(1 << 40)
            files.append((p, p.name, None))
        # A background job of a non-interactive shell starts with Ctrl-C
        # ignored, and then the interpreter installs no handler for it.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            w._resolve_manifest_files(files, None)
        except KeyboardInterrupt:
            print("interrupted")
    """,
        env={"NUBERA_CACHE_DIR": str(tmp_path / "cache")},
        timeout=60,
    )
    assert result.stdout.strip() == "interrupted", result.stderr


@pytest.mark.exhausts_memory
def test_pool_out_of_threads_raises_instead_of_aborting(run_python, tmp_path):
    # Address space for a few thread stacks only: starting the pool fails part way.
    result = run_python(
        f"""
        import os, resource
        from pathlib import Path
        import nubera.workspace as w
        root = Path({str(tmp_path)!r})
        files = []
        for i in range(300):
            p = root / f"f{{i}}"
            p.write_bytes(b"x" * i)
            files.append((p, p.name, None))
        w.UPLOAD_HASH_WORKERS = 300
        w.CHUNK_SIZE = 1 << 16
        vm = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (vm + 64 * 2**20, resource.RLIM_INFINITY))
        try:
            print("ok", len(w._resolve_manifest_files(files, None)))
        except (RuntimeError, MemoryError) as e:
            print("raised", e)
    """,
        env={"NUBERA_CACHE_DIR": str(tmp_path / "cache")},
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[0] in ("ok", "raised")


@pytest.mark.exhausts_memory
def test_resolution_needs_no_spare_thread(run_python, tmp_path):
    # One miss and no address space for a thread stack (8 MiB), only for the
    # read buffer (CHUNK_SIZE) and a little heap: the file is still hashed and
    # the cache still written, on the calling thread.
    result = run_python(
        f"""
        import os, resource
        from pathlib import Path
        import nubera.workspace as w
        p = Path({str(tmp_path)!r}) / "f"
        p.write_bytes(b"x")
        w._HASH_CACHE_GRANULE_NS = 0  # the file is moments old
        cache = w._hash_cache_path(None)
        vm = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        limit = vm + w.CHUNK_SIZE + 3 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        print(len(w._resolve_manifest_files([(p, "f", None)], None)), str(p) in cache.read_text())
    """,
        env={"NUBERA_CACHE_DIR": str(tmp_path / "cache")},
        timeout=60,
    )
    assert result.stdout.split() == ["1", "True"], result.stderr
