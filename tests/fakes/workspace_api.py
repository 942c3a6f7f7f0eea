"""The service's job-workspace API, faked on a `FakeService`, storing through
the strict store or moto.

It answers the manifest post with an upload plan (legacy URL map, or the tiered
protocol with multipart settings and endpoint paths), the blob presign endpoint,
the multipart create/presign-parts/complete/abort endpoints, the upload
completion, the outputs manifest and its acknowledgement. Tests shape the plan
with attributes, rewrite any answer with `tweak`, and inject faults per endpoint
through the service's own `fail`/`drop`/`delay` with the `path_re` patterns.
"""

from __future__ import annotations

import base64
import hashlib
import re
import threading
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from fakes.service import FakeService, Recorded, Reply
from fakes.strict_store import StoreError, StrictStore

ENDPOINTS = (
    "manifest",
    "presign",
    "create",
    "presign_parts",
    "complete",
    "abort",
    "uploads_complete",
    "outputs_manifest",
    "ack",
)

# Paths under /v1/jobs/<job>; the plan names the upload endpoints by these.
_SUFFIXES = {
    "manifest": "/workspace/manifest",
    "presign": "/workspace/blobs/presign",
    "create": "/workspace/multipart/create",
    "presign_parts": "/workspace/multipart/presign-parts",
    "complete": "/workspace/multipart/complete",
    "abort": "/workspace/multipart/abort",
    "uploads_complete": "/workspace/uploads/complete",
    "outputs_manifest": "/outputs/manifest",
    "ack": "/outputs/ack",
}
_METHODS = {"outputs_manifest": "GET"}

MiB = 1024 * 1024


def blob_key(sha: str) -> str:
    return f"blobs/{sha}"


class BackendError(Exception):
    def __init__(self, status: int, code: str, message: str) -> None:
        super().__init__(f"{code}: {message}")
        self.status, self.code, self.message = status, code, message


class StrictBackend:
    """The strict store behind the fake service."""

    def __init__(self, store: StrictStore) -> None:
        self.store = store

    def presign_put(self, key: str, checksum: str | None, expires: int) -> str:
        return self.store.presign_put(key, checksum, expires=expires)

    def presign_get(self, key: str, expires: int) -> str:
        return self.store.presign_get(key, expires=expires)

    def create_upload(self, key: str, checksum_parts: bool) -> str:
        return self.store.create_upload(key, "SHA256" if checksum_parts else None)

    def presign_part(
        self, key: str, upload_id: str, pn: int, checksum: str | None, expires: int
    ) -> str:
        return self.store.presign_part(key, upload_id, pn, checksum, expires=expires)

    def complete(self, key: str, upload_id: str, parts: list[dict[str, Any]]) -> str:
        try:
            return self.store.complete_upload(key, upload_id, parts).etag
        except StoreError as err:
            raise BackendError(err.status, err.code, err.message) from None

    def abort(self, key: str, upload_id: str) -> None:
        try:
            self.store.abort_upload(upload_id, key)
        except StoreError:
            pass

    def exists(self, key: str) -> bool:
        return self.store.has_object(key)

    def put(self, key: str, data: bytes) -> None:
        self.store.put_object(key, data)

    def get(self, key: str) -> bytes:
        return self.store.get_object(key)


class MotoBackend:
    """moto's server (`fakes.object_store.ObjectStore`) behind the fake service.
    moto checks no checksum, so part checksums are neither signed nor listed."""

    def __init__(self, object_store: Any) -> None:
        self.store = object_store

    def presign_put(self, key: str, checksum: str | None, expires: int) -> str:
        return self.store.presign_put(key, checksum)

    def presign_get(self, key: str, expires: int) -> str:
        return self.store.presign_get(key)

    def create_upload(self, key: str, checksum_parts: bool) -> str:
        return self.store.create_multipart(key)

    def presign_part(
        self, key: str, upload_id: str, pn: int, checksum: str | None, expires: int
    ) -> str:
        return self.store.presign_part(key, upload_id, pn)

    def complete(self, key: str, upload_id: str, parts: list[dict[str, Any]]) -> str:
        from botocore.exceptions import ClientError

        try:
            self.store.complete_multipart(
                key, upload_id, [(p["PartNumber"], p["ETag"]) for p in parts]
            )
        except ClientError as err:
            meta = err.response.get("ResponseMetadata", {})
            info = err.response.get("Error", {})
            raise BackendError(
                int(meta.get("HTTPStatusCode", 400)), info.get("Code", ""), info.get("Message", "")
            ) from None
        return ""

    def abort(self, key: str, upload_id: str) -> None:
        try:
            self.store.client.abort_multipart_upload(
                Bucket=self.store.bucket, Key=key, UploadId=upload_id
            )
        except Exception:  # already gone: the service does not care
            pass

    def exists(self, key: str) -> bool:
        return self.store.exists(key)

    def put(self, key: str, data: bytes) -> None:
        self.store.put(key, data)

    def get(self, key: str) -> bytes:
        return self.store.get(key)


@dataclass
class Artifact:
    """One output of a job: stored under `key`, listed with these fields. A
    field set to None is left out of the listing; `download_url` None means a
    fresh presigned GET of `key` is minted for every manifest read."""

    key: str
    relpath: str | None
    save_to: str | None = None
    sha256: str | None = None
    is_directory: bool | None = None
    download_url: str | None = None
    extra: dict[str, Any] = field(default_factory=dict)


class WorkspaceAPI:
    """Registers the job-workspace routes on `service`.

    Plan settings (attributes, read at every manifest post):
      tiered (True: "upload_protocol" 2 with "multipart" enabled; False: the
      legacy plan of "put_urls" and "skip" only), upload_protocol,
      threshold_bytes, part_size_bytes, checksum_parts, presign (name a
      presign endpoint), url_expires, sign_checksum (URLs from the presign
      endpoints sign the "x-amz-checksum-sha256" header; False makes a client
      that sends it meet HeadersNotSigned), strict_completion (the upload
      completion answers 409 while a blob is missing), skip_shas (always
      listed under "skip"), omit_shas (neither uploaded nor skipped).
    Records: manifests, plans, uploads (sha -> upload ids created),
      completions and acks (job -> count), missing_at_completion (job -> shas
      the plan asked for that were not stored when completion was called);
      the service's `requests` and `requests_to(...)` hold every call.
    """

    def __init__(self, service: FakeService, backend: StrictBackend | MotoBackend) -> None:
        self.service = service
        self.backend = backend
        self.tiered = True
        self.upload_protocol = 2
        self.threshold_bytes = 1 * MiB
        self.part_size_bytes = 256 * 1024
        self.checksum_parts = False
        self.presign = True
        self.url_expires = 600
        self.sign_checksum = True
        self.strict_completion = True
        self.skip_shas: set[str] = set()
        self.omit_shas: set[str] = set()
        self.manifests: dict[str, dict[str, Any]] = {}
        self.plans: dict[str, dict[str, Any]] = {}
        self.uploads: dict[str, list[str]] = {}
        self.completions: dict[str, int] = {}
        self.acks: dict[str, int] = {}
        self.missing_at_completion: dict[str, list[str]] = {}
        self.outputs: dict[str, list[Artifact]] = {}
        self._tweaks: dict[str, Callable[[Any, Recorded], Any]] = {}
        self._lock = threading.Lock()
        for name in ENDPOINTS:
            service.route(_METHODS.get(name, "POST"), self.path_re(name), self._handler(name))

    # -- addressing ---------------------------------------------------------
    @staticmethod
    def path(name: str, job_id: str) -> str:
        """The API path of endpoint `name` for one job."""
        return f"/v1/jobs/{job_id}{_SUFFIXES[name]}"

    @staticmethod
    def multipart_endpoints(job_id: str) -> dict[str, str]:
        """The four multipart "*_endpoint" fields of one job's plan."""
        return {
            f"{name}_endpoint": WorkspaceAPI.path(name, job_id)
            for name in ("create", "presign_parts", "complete", "abort")
        }

    @staticmethod
    def path_re(name: str, job_id: str | None = None) -> str:
        """A pattern for `FakeService.fail/drop/delay/requests_to`."""
        job = re.escape(job_id) if job_id is not None else "[^/]+"
        return f"/v1/jobs/{job}{re.escape(_SUFFIXES[name])}"

    def calls(self, name: str, job_id: str | None = None) -> list[Recorded]:
        return self.service.requests_to(_METHODS.get(name, "POST"), self.path_re(name, job_id))

    def tweak(self, name: str, fn: Callable[[Any, Recorded], Any] | None) -> None:
        """Pass the JSON answer of endpoint `name` through fn(answer, request);
        its return value is sent instead (a `Reply` is sent as it is). None
        removes the tweak."""
        if fn is None:
            self._tweaks.pop(name, None)
        else:
            self._tweaks[name] = fn

    # -- outputs ------------------------------------------------------------
    def add_output(
        self,
        job_id: str,
        relpath: str | None,
        data: bytes | None = None,
        *,
        save_to: str | None = None,
        is_directory: bool | None = False,
        sha256: str | None | bool = True,
        key: str | None = None,
        download_url: str | None = None,
        **extra: Any,
    ) -> Artifact:
        """Store `data` and list it in the job's outputs manifest. `sha256` True
        lists the data's digest, a string lists that text, None leaves it out."""
        key = key or f"outputs/{job_id}/{len(self.outputs.get(job_id, []))}"
        if data is not None:
            self.backend.put(key, data)
        digest = hashlib.sha256(data or b"").hexdigest() if sha256 is True else sha256
        art = Artifact(key, relpath, save_to, digest or None, is_directory, download_url, extra)
        self.outputs.setdefault(job_id, []).append(art)
        return art

    # -- stored blobs -------------------------------------------------------
    def stored(self, sha: str) -> bool:
        return self.backend.exists(blob_key(sha))

    def blob(self, sha: str) -> bytes:
        return self.backend.get(blob_key(sha))

    def corrupt_blobs(self, shas: list[str] | None = None) -> list[str]:
        """The blobs among `shas` (default: every blob the plans asked for)
        whose stored bytes are missing or do not have their digest."""
        if shas is None:
            shas = sorted({s for plan in self.plans.values() for s in plan.get("put_urls") or {}})
        bad = []
        for sha in shas:
            try:
                ok = hashlib.sha256(self.blob(sha)).hexdigest() == sha
            except Exception:
                ok = False
            if not ok:
                bad.append(sha)
        return bad

    # -- handlers -----------------------------------------------------------
    def _handler(self, name: str) -> Callable[[Recorded], Reply]:
        answer = getattr(self, "_on_" + name)

        def handle(req: Recorded) -> Reply:
            job = req.path.split("/")[3]
            try:
                body = req.json() if req.body else None
                result = answer(job, body, req)
            except BackendError as err:
                return Reply(status=err.status, json={"detail": f"{err.code}: {err.message}"})
            except (KeyError, TypeError, ValueError) as err:
                return Reply(status=422, json={"detail": f"bad request: {err!r}"})
            if isinstance(result, Reply):
                return result
            tweak = self._tweaks.get(name)
            if tweak is not None:
                result = tweak(result, req)
                if isinstance(result, Reply):
                    return result
                if name == "manifest" and isinstance(result, dict):
                    with self._lock:  # completion checks the plan as it was sent
                        self.plans[job] = result
            return Reply(json=result)

        return handle

    def _checksum(self, sha: str) -> str | None:
        return base64.b64encode(bytes.fromhex(sha)).decode() if self.sign_checksum else None

    def _on_manifest(self, job: str, body: Any, req: Recorded) -> Any:
        files = body["files"]
        shas = list(dict.fromkeys(f["sha256"] for f in files))
        put_urls: dict[str, str] = {}
        skip: list[str] = []
        for sha in shas:
            if sha in self.omit_shas:
                continue
            if sha in self.skip_shas or self.stored(sha):
                skip.append(sha)
            else:
                put_urls[sha] = self.backend.presign_put(blob_key(sha), None, self.url_expires)
        plan: dict[str, Any] = {"put_urls": put_urls, "skip": skip}
        if self.tiered:
            plan["upload_protocol"] = self.upload_protocol
            plan["multipart"] = {
                "enabled": True,
                "threshold_bytes": self.threshold_bytes,
                "part_size_bytes": self.part_size_bytes,
                "checksum_parts": self.checksum_parts,
                "presign_endpoint": self.path("presign", job) if self.presign else None,
                **self.multipart_endpoints(job),
            }
        with self._lock:
            self.manifests[job] = body
            self.plans[job] = plan
        return plan

    def _on_presign(self, job: str, body: Any, req: Recorded) -> Any:
        urls: dict[str, str] = {}
        skip: list[str] = []
        for sha in body["shas"]:
            if sha in self.skip_shas or self.stored(sha):
                skip.append(sha)
            else:
                urls[sha] = self.backend.presign_put(
                    blob_key(sha), self._checksum(sha), self.url_expires
                )
        return {"urls": urls, "skip": skip}

    def _on_create(self, job: str, body: Any, req: Recorded) -> Any:
        sha = body["sha"]
        if sha in self.skip_shas or self.stored(sha):
            return {"skip": True}
        upload_id = self.backend.create_upload(blob_key(sha), self.checksum_parts)
        with self._lock:
            self.uploads.setdefault(sha, []).append(upload_id)
        return {"upload_id": upload_id}

    def _on_presign_parts(self, job: str, body: Any, req: Recorded) -> Any:
        sha, upload_id = body["sha"], body["upload_id"]
        checksums = body.get("checksums") if self.sign_checksum else None
        return {
            "urls": {
                str(pn): self.backend.presign_part(
                    blob_key(sha),
                    upload_id,
                    int(pn),
                    (checksums or {}).get(str(pn)),
                    self.url_expires,
                )
                for pn in body["part_numbers"]
            }
        }

    def _on_complete(self, job: str, body: Any, req: Recorded) -> Any:
        sha = body["sha"]
        etag = self.backend.complete(blob_key(sha), body["upload_id"], body["parts"])
        return {"sha": sha, "etag": etag}

    def _on_abort(self, job: str, body: Any, req: Recorded) -> Any:
        self.backend.abort(blob_key(body["sha"]), body["upload_id"])
        return {"ok": True}

    def _on_uploads_complete(self, job: str, body: Any, req: Recorded) -> Any:
        plan = self.plans.get(job)
        if plan is None:
            return Reply(status=409, json={"detail": "no manifest was posted for this job"})
        missing = [
            sha
            for sha in plan.get("put_urls") or {}
            if sha not in self.skip_shas and not self.stored(sha)
        ]
        with self._lock:
            self.completions[job] = self.completions.get(job, 0) + 1
            self.missing_at_completion[job] = missing
        if missing and self.strict_completion:
            return Reply(
                status=409,
                json={"detail": f"{len(missing)} blob(s) not uploaded", "missing": missing},
            )
        return {"job_id": job, "status": "uploaded", "blobs": len(plan.get("put_urls") or {})}

    def _on_outputs_manifest(self, job: str, body: Any, req: Recorded) -> Any:
        arts = self.outputs.get(job)
        if arts is None:
            return Reply(status=404, json={"detail": "no outputs"})
        listed = []
        for art in arts:
            entry: dict[str, Any] = {
                "download_url": art.download_url
                if art.download_url is not None
                else self.backend.presign_get(art.key, self.url_expires),
                "save_to": art.save_to,
                "relpath": art.relpath,
                "sha256": art.sha256,
                "is_directory": art.is_directory,
            }
            entry = {k: v for k, v in entry.items() if v is not None}
            entry.update(art.extra)
            listed.append(entry)
        return {"artifacts": listed}

    def _on_ack(self, job: str, body: Any, req: Recorded) -> Any:
        with self._lock:
            self.acks[job] = self.acks.get(job, 0) + 1
        return {"ok": True}
