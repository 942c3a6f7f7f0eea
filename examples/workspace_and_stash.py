"""Runs the README's workspace and stash examples against the loopback fakes
the tests use (tests/fakes/): no account and no network beyond 127.0.0.1.

It shows an upload whose process is killed part-way through a large file, the
upload run again (only the parts the store lacks are sent), the download of a
job's output, and a large argument offloaded to the data store and fetched back.

    python3 examples/workspace_and_stash.py

Needs the test extras (`pip install ".[test]"`: the fakes use moto and boto3).
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

import nubera.workspace as ws  # noqa: E402
from fakes.data_store import DataStore, start_object_store  # noqa: E402
from fakes.service import FakeService  # noqa: E402
from fakes.strict_store import StrictStore  # noqa: E402
from fakes.workspace_api import StrictBackend, WorkspaceAPI  # noqa: E402
from nubera.stash import DataOffloader  # noqa: E402

JOB = "job-7"

# The first upload, in a process of its own so that it can be killed as a
# crash or a lost machine would stop it.
FIRST_UPLOAD = """
import sys
import nubera.workspace as ws
root, url, key = sys.argv[1:4]
built = ws.build_manifest(ws.Workspace(root=root, ignore=["*.log"]))
with ws.WorkspaceClient(url, key) as client:
    ws.upload_workspace("job-7", built, client)
"""


def make_project(parent: Path) -> Path:
    project = parent / "my_project"
    (project / "src").mkdir(parents=True)
    (project / "src" / "train.py").write_text("print('training')\n")
    (project / "data.csv").write_bytes(b"x,y\n" * 1000)
    (project / "weights.bin").write_bytes(os.urandom(2 * 1024 * 1024))  # 8 parts of 256 KiB
    (project / "debug.log").write_text("left out by the ignore pattern\n")
    return project


def wait_until(condition, what: str, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.02)


def interrupted_upload(service: FakeService, store: StrictStore, project: Path, env: dict) -> None:
    """Starts the upload, holds the store at part 4 of weights.bin and kills
    the uploading process once parts 1 to 3 are in its resume journal."""
    built = ws.build_manifest(ws.Workspace(root=project, ignore=["*.log"]))
    (weights,) = [f for f in built.files if f.relpath == "weights.bin"]
    journal = Path(env["NUBERA_CACHE_DIR"]) / "uploads" / f"{weights.sha256}.json"
    store.inject("upload_part", part=4, stall=60)
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(FIRST_UPLOAD),
            str(project),
            service.url,
            service.api_key,
        ],
        env=env,
    )
    wait_until(
        lambda: journal.exists() and len(ws._read_journal_state(journal)[1]) == 3,
        "three parts in the journal",
    )
    child.send_signal(signal.SIGKILL)
    child.wait()
    store.clear_faults()
    print(f"first upload killed after parts 1-3 of weights.bin ({journal.name} kept)")


def workspace_example(
    service: FakeService, store: StrictStore, api: WorkspaceAPI, work: Path
) -> None:
    project = make_project(work)
    # The hash cache and the resume journals live in the example's own folder,
    # for this process and the first upload's alike: nothing is left in the
    # home directory.
    os.environ["NUBERA_CACHE_DIR"] = str(work / "cache")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    # One part at a time, so the first upload stops exactly at part 4.
    env.update(
        NUBERA_CACHE_DIR=os.environ["NUBERA_CACHE_DIR"],
        OSTIARY_UPLOAD_TARGET_INFLIGHT_PARTS_SMALL="1",
        OSTIARY_DEPTH_ACTIVE="0",
    )
    interrupted_upload(service, store, project, env)
    store.reset_counters()

    built = ws.build_manifest(
        ws.Workspace(root=project, ignore=["*.log"], outputs=[ws.Output(path="results.csv")])
    )
    print(len(built.files), "files,", built.total_size_bytes, "bytes")
    with ws.WorkspaceClient(service.url, service.api_key) as client:
        ws.upload_workspace(
            JOB,
            built,
            client,
            on_file=lambda f, done, total: print(f"uploaded {done}/{total}: {f.relpath}"),
        )
        resent = sorted(r.part for r in store.requests_to("upload_part"))
        print("resumed upload sent parts", resent, "of weights.bin")

        api.add_output(JOB, "results.csv", b"loss\n0.25\n", save_to="results.csv")
        for path in ws.download_outputs(JOB, client, output_dir=work / "results"):
            print("saved", path.relative_to(work), "->", path.read_text().split())


def stash_example(service: FakeService) -> None:
    object_store = start_object_store()
    data_store = DataStore(service, object_store)
    try:

        def checksum(data, seed):
            return (sum(data[::4096]) + seed) % 65536

        payload = bytes(range(256)) * 16384  # 4 MiB, over the threshold below
        offloader = DataOffloader(data_store.url, data_store.api_key, size_threshold=1 << 20)
        call, args, kwargs, keys = offloader.offload_large_args(checksum, (payload, 7), {})
        print("argument stored:", args[0] is None, "keys:", len(keys))
        print("fetched back and called:", call(*args, **kwargs) == checksum(payload, 7))
        offloader.flush_keys(keys)
        print("stored copy deleted:", data_store.keys() == [])
    finally:
        data_store.close()
        object_store.close()


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        service, store = FakeService().start(), StrictStore().start()
        try:
            print("== workspace: upload, resumed upload, download")
            workspace_example(service, store, WorkspaceAPI(service, StrictBackend(store)), work)
        finally:
            store.close()
            service.close()
        service = FakeService().start()
        try:
            print("== stash: a large argument through the data store")
            stash_example(service)
        finally:
            service.close()


if __name__ == "__main__":
    main()
