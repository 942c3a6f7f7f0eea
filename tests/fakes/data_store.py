"""A fake of the service's data-store API under "/v1/data/", on the fake service.

The routes mint data keys and keep the payload bytes in moto (the ObjectStore),
handing out real presigned URLs. By default those URLs point at a small proxy
route of the fake service in front of moto, so part PUTs, the direct PUT and the
worker's redirected GET land in the request log and can be faulted: statuses,
stalls, dropped or cut connections and wrong or missing ETags.

Usage (the `data_store` fixture of tests/conftest.py builds one per test):

    offloader = DataOffloader(data_store.url, data_store.api_key)
    data_store.answer("upload-init-multipart", status=404, times=None)  # no multipart
    data_store.fail("part", 503, 503, part=2)     # part 2 fails twice, then passes
    data_store.etag("wrong", part=1)              # part 1 answers with another MD5 once
    data_store.cut("part", after_bytes=100)       # next part PUT loses its connection
    data_store.empty_key("upload")                # the plain upload answers "data_key": ""
    ... run the client ...
    data_store.read(key) == payload               # the bytes stored under a data key
    data_store.requests("upload-presign-parts")   # the request log of one endpoint
    data_store.deletes, data_store.fetches        # keys named by DELETE and GET requests
"""

from __future__ import annotations

import hashlib
import os
import re
import secrets
import threading
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any
from unittest import mock
from urllib.parse import unquote, urlencode, urlsplit

import httpx

from fakes.object_store import ObjectStore
from fakes.service import FakeService, Recorded, Reply

DATA = "/v1/data/"

# Service endpoints by name: (method, path pattern).
SERVICE_ENDPOINTS: dict[str, tuple[str, str]] = {
    "upload": ("POST", "/v1/data/upload"),
    "upload-init": ("POST", "/v1/data/upload-init"),
    "upload-complete": ("POST", "/v1/data/upload-complete"),
    "upload-init-multipart": ("POST", "/v1/data/upload-init-multipart"),
    "upload-presign-parts": ("POST", "/v1/data/upload-presign-parts"),
    "upload-complete-multipart": ("POST", "/v1/data/upload-complete-multipart"),
    "upload-abort-multipart": ("POST", "/v1/data/upload-abort-multipart"),
    "get": ("GET", "/v1/data/.+"),
    "delete": ("DELETE", "/v1/data/.+"),
}
# Object-store requests that pass the proxy: the direct PUT, the part PUTs and
# the GET that the worker is redirected to.
OBJECT_ENDPOINTS: dict[str, tuple[str, str]] = {
    "put": ("PUT", "/s3/put/.+"),
    "part": ("PUT", r"/s3/part/\d+/.+"),
    "object-get": ("GET", "/s3/get/.+"),
}
ENDPOINTS = {**SERVICE_ENDPOINTS, **OBJECT_ENDPOINTS}

MISSING = object()
"""Value for `DataStore.alter` that removes a member from a reply."""

# Request headers worth passing on to the object store, and reply headers back.
_FORWARD_REQUEST = ("content-type", "content-md5", "range")
_FORWARD_REPLY = ("etag", "content-type", "content-range", "accept-ranges", "last-modified")


def plain_key(n: int) -> str:
    """The default data key: opaque, URL-safe and unique per store."""
    return f"dk-{n:04d}-{secrets.token_hex(4)}"


def awkward_key(n: int) -> str:
    """A data key that only survives a URL path when it is percent-encoded as
    one segment: a space, a slash, a query mark, a fragment mark and a percent."""
    return f"team a/run?{n}#50%"


def start_object_store(bucket: str = "nubera-data") -> ObjectStore:
    """Start a moto server that accepts multipart parts of any size (S3's
    5 MiB floor would make a 200-part test upload a gigabyte)."""
    with mock.patch.dict(os.environ, {"S3_UPLOAD_PART_MIN_SIZE": "1"}):
        return ObjectStore(bucket=bucket)


@dataclass
class StoredPayload:
    """What the fake knows of one data key."""

    key: str
    object_key: str
    transport: str  # "legacy" | "direct" | "multipart" | "seeded"
    state: str = "open"  # "open" | "stored" | "aborted" | "deleted"
    size: int | None = None
    upload_id: str | None = None
    completed: bool = False  # upload-complete(-multipart) accepted


@dataclass
class _Override:
    kind: str  # "answer" | "alter" | "etag"
    value: Any
    part: int | None
    remaining: int | None  # None: until cleared


class DataStore:
    """The data-store API on `service`, storing bytes in `store`.

    `url` and `api_key` are what a `DataOffloader` is built with. `proxy=False`
    hands out moto's own URLs (no object-store faults, no object requests in
    the log; for benchmarks). `key_factory(n)` mints the n-th data key (from 1).
    `trust_listed_etags=True` completes multipart uploads with the ETags moto
    holds for the named parts instead of the ones the client sent.
    """

    def __init__(
        self,
        service: FakeService,
        store: ObjectStore,
        *,
        proxy: bool = True,
        key_factory: Callable[[int], str] = plain_key,
        trust_listed_etags: bool = False,
        redirect_status: int = 307,
    ) -> None:
        self.service = service
        self.store = store
        self.proxy = proxy
        self.trust_listed_etags = trust_listed_etags
        self.redirect_status = redirect_status
        self._key_factory = key_factory
        self._minted = 0
        self._prefix = f"data/{secrets.token_hex(6)}/"
        self._payloads: dict[str, StoredPayload] = {}
        self._overrides: dict[str, deque[_Override]] = {}
        self.deleted: list[str] = []
        self.aborted: list[str] = []
        self.errors: list[BaseException] = []
        self._lock = threading.Lock()
        self._forward = httpx.Client(timeout=120.0)
        self._register()

    # -- where a client points ------------------------------------------
    @property
    def url(self) -> str:
        return self.service.url

    @property
    def api_key(self) -> str:
        return self.service.api_key

    def close(self) -> None:
        self._forward.close()

    # -- reading what was stored ------------------------------------------
    def read(self, key: str) -> bytes:
        """The payload stored under `key`; KeyError when the key is unknown,
        deleted or aborted, or holds no bytes yet."""
        entry = self._payloads.get(key)
        if entry is None or entry.state in ("deleted", "aborted"):
            raise KeyError(key)
        if not self.store.exists(entry.object_key):
            raise KeyError(key)
        return self.store.get(entry.object_key)

    def keys(self) -> list[str]:
        """Data keys that hold a payload now, in the order they were minted."""
        with self._lock:
            entries = list(self._payloads.values())
        return [
            e.key
            for e in entries
            if e.state == "stored"
            or (e.state == "open" and e.transport == "direct" and self.store.exists(e.object_key))
        ]

    def entry(self, key: str) -> StoredPayload:
        return self._payloads[key]

    def minted(self) -> list[str]:
        """Every data key handed out, in order, whatever became of it."""
        with self._lock:
            return list(self._payloads)

    def seed(self, data: bytes, key: str | None = None) -> str:
        """Store `data` as if a client had uploaded it; returns its data key."""
        entry = self._mint("seeded", key)
        self.store.put(entry.object_key, data)
        entry.state, entry.size, entry.completed = "stored", len(data), True
        return entry.key

    # -- the request log ------------------------------------------------
    def requests(self, endpoint: str, *, part: int | None = None) -> list[Recorded]:
        """Recorded requests to one endpoint (names in ENDPOINTS), in order."""
        method, path = self._pattern(endpoint, part)
        return self.service.requests_to(method, path)

    def keys_in(self, endpoint: str) -> list[str]:
        """The decoded data keys of the recorded "get" or "delete" requests."""
        return [unquote(r.path[len(DATA) :]) for r in self.requests(endpoint)]

    @property
    def deletes(self) -> list[str]:
        return self.keys_in("delete")

    @property
    def fetches(self) -> list[str]:
        return self.keys_in("get")

    def parts_sent(self) -> list[int]:
        """Part numbers of the part PUTs that reached the proxy, in order."""
        return [_part_of(r.path) for r in self.requests("part")]

    # -- faults -----------------------------------------------------------
    def fail(self, endpoint: str, *statuses: int | None, part: int | None = None) -> None:
        """Answer the next requests to `endpoint` with these statuses in turn
        (None lets one through); `part` narrows part faults to one part."""
        self.service.statuses(*self._pattern(endpoint, part), list(statuses))

    def drop(self, endpoint: str, times: int = 1, *, part: int | None = None) -> None:
        """Read the whole request, then close the connection without a reply."""
        self.service.drop(*self._pattern(endpoint, part), times=times)

    def cut(
        self, endpoint: str, after_bytes: int = 0, times: int = 1, *, part: int | None = None
    ) -> None:
        """Close the connection after `after_bytes` of the request body."""
        self.service.cut(*self._pattern(endpoint, part), after_bytes, times=times)

    def stall(
        self, endpoint: str, seconds: float, times: int = 1, *, part: int | None = None
    ) -> None:
        """Hold the request for `seconds` before answering it normally."""
        self.service.delay(*self._pattern(endpoint, part), seconds, times=times)

    def answer(
        self,
        endpoint: str,
        *,
        status: int = 200,
        json: Any = None,
        body: bytes = b"",
        headers: dict[str, str] | None = None,
        times: int | None = 1,
        part: int | None = None,
    ) -> None:
        """Answer the next `times` requests (None: every one until `clear`) with
        this reply; the endpoint's own work (minting a key, opening an upload,
        storing a part) is not done. `status=404` on an init turns a transport off."""
        reply = Reply(status=status, json=json, body=body, headers=dict(headers or {}))
        self._push(endpoint, _Override("answer", reply, self._part(endpoint, part), times))

    def alter(self, endpoint: str, times: int | None = 1, **members: Any) -> None:
        """Do the endpoint's work but change members of its JSON reply: a value,
        MISSING to drop the member, or a callable given the real value."""
        self._push(endpoint, _Override("alter", members, None, times))

    def empty_key(self, endpoint: str, times: int | None = 1, value: Any = "") -> None:
        """Reply with this "data_key" ("" by default; None or MISSING too)."""
        self.alter(endpoint, times, data_key=value)

    def etag(self, mode: str, times: int | None = 1, *, part: int | None = None) -> None:
        """Change the ETag of the next successful part replies: "missing",
        "wrong" (the MD5 of other bytes), "upper" (the MD5 in upper case),
        "nonhex" (a multipart-style ETag), or any other text sent verbatim."""
        self._push("part", _Override("etag", mode, part, times))

    def clear(self) -> None:
        """Forget the reply overrides (answer, alter, empty_key, etag) still
        pending; faults of the fake service stay until used up."""
        with self._lock:
            self._overrides.clear()

    # -- internals --------------------------------------------------------
    @staticmethod
    def _part(endpoint: str, part: int | None) -> int | None:
        if part is not None and endpoint != "part":
            raise ValueError("only part faults take a part number")
        return part

    def _pattern(self, endpoint: str, part: int | None) -> tuple[str, str]:
        method, path = ENDPOINTS[endpoint]
        if self._part(endpoint, part) is not None:
            path = f"/s3/part/{int(part)}/.+"
        return method, path

    def _push(self, endpoint: str, override: _Override) -> None:
        if endpoint not in ENDPOINTS:
            raise KeyError(endpoint)
        with self._lock:
            self._overrides.setdefault(endpoint, deque()).append(override)

    def _take(self, endpoint: str, part: int | None, kinds: tuple[str, ...]) -> _Override | None:
        with self._lock:
            queue = self._overrides.get(endpoint, ())
            override = next(
                (o for o in queue if o.kind in kinds and (o.part is None or o.part == part)), None
            )
            if override is not None and override.remaining is not None:
                override.remaining -= 1
                if override.remaining <= 0:
                    queue.remove(override)
            return override

    def _mint(self, transport: str, key: str | None = None) -> StoredPayload:
        with self._lock:
            self._minted += 1
            key = self._key_factory(self._minted) if key is None else key
            entry = StoredPayload(key, f"{self._prefix}{self._minted:06d}", transport)
            self._payloads[key] = entry
        return entry

    def _object_url(self, kind: str, presigned: str) -> str:
        if not self.proxy:
            return presigned
        parts = urlsplit(presigned)
        return f"{self.service.url}/s3/{kind}{parts.path}?{parts.query}"

    def _register(self) -> None:
        routes: list[tuple[str, Callable[[Recorded], Reply], bool]] = [
            ("upload", self._upload, True),
            ("upload-init", self._upload_init, True),
            ("upload-complete", self._upload_complete, True),
            ("upload-init-multipart", self._init_multipart, True),
            ("upload-presign-parts", self._presign_parts, True),
            ("upload-complete-multipart", self._complete_multipart, True),
            ("upload-abort-multipart", self._abort_multipart, True),
            ("delete", self._delete, True),
            # The worker fetches without a key.
            ("get", self._get, False),
        ]
        for name, handler, auth in routes:
            method, path = SERVICE_ENDPOINTS[name]
            self.service.route(method, path, self._wrapped(name, handler), auth=auth)
        for name in OBJECT_ENDPOINTS:
            method, path = OBJECT_ENDPOINTS[name]
            self.service.route(method, path, self._wrapped(name, self._proxied), auth=False)

    def _wrapped(
        self, name: str, handler: Callable[[Recorded], Reply]
    ) -> Callable[[Recorded], Reply]:
        def serve(req: Recorded) -> Reply:
            part = _part_of(req.path) if name == "part" else None
            override = self._take(name, part, kinds=("answer", "alter"))
            if override is not None and override.kind == "answer":
                return override.value
            try:
                reply = handler(req)
            except Exception as exc:  # a fault of the fake itself: show it, keep serving
                with self._lock:
                    self.errors.append(exc)
                return Reply(status=500, json={"detail": f"fake data store: {exc!r}"})
            if override is not None and isinstance(reply.json, dict):
                reply.json = _altered(reply.json, override.value)
            return reply

        return serve

    def _entry_for(self, body: dict[str, Any]) -> StoredPayload | None:
        entry = self._payloads.get(body.get("data_key"))
        if entry is None or entry.transport != "multipart" or entry.state != "open":
            return None
        return entry if entry.upload_id == body.get("upload_id") else None

    # -- service routes -----------------------------------------------------
    def _upload(self, req: Recorded) -> Reply:
        entry = self._mint("legacy")
        self.store.put(entry.object_key, req.body)
        entry.state, entry.size, entry.completed = "stored", len(req.body), True
        return Reply(json={"data_key": entry.key})

    def _upload_init(self, req: Recorded) -> Reply:
        entry = self._mint("direct")
        url = self.store.presign_put(entry.object_key)
        return Reply(json={"data_key": entry.key, "put_url": self._object_url("put", url)})

    def _upload_complete(self, req: Recorded) -> Reply:
        body = _json(req)
        entry = self._payloads.get(body.get("data_key"))
        if entry is None or entry.transport != "direct" or entry.state not in ("open", "stored"):
            return Reply(status=404, json={"detail": "no such upload"})
        if not self.store.exists(entry.object_key):
            return Reply(status=409, json={"detail": "nothing was uploaded"})
        # The length alone: reading the object back would cost a whole download.
        size = self.store.client.head_object(Bucket=self.store.bucket, Key=entry.object_key)[
            "ContentLength"
        ]
        if body.get("size") != size:
            return Reply(status=400, json={"detail": f"size {body.get('size')} != stored {size}"})
        entry.state, entry.size, entry.completed = "stored", size, True
        return Reply(json={"data_key": entry.key, "size": size})

    def _init_multipart(self, req: Recorded) -> Reply:
        entry = self._mint("multipart")
        entry.upload_id = self.store.create_multipart(entry.object_key)
        return Reply(json={"data_key": entry.key, "upload_id": entry.upload_id})

    def _presign_parts(self, req: Recorded) -> Reply:
        body = _json(req)
        entry = self._entry_for(body)
        if entry is None:
            return Reply(status=404, json={"detail": "no such upload"})
        numbers = body.get("part_numbers")
        if (
            not isinstance(numbers, list)
            or not 0 < len(numbers) <= 100
            or not all(type(n) is int and 1 <= n <= 10000 for n in numbers)
        ):
            return Reply(status=400, json={"detail": "part_numbers: 1 to 100 part numbers"})
        urls = {
            str(n): self._object_url(
                f"part/{n}", self.store.presign_part(entry.object_key, entry.upload_id, n)
            )
            for n in numbers
        }
        return Reply(json={"urls": urls})

    def _complete_multipart(self, req: Recorded) -> Reply:
        body = _json(req)
        entry = self._entry_for(body)
        if entry is None:
            return Reply(status=404, json={"detail": "no such upload"})
        try:
            sent = [(int(p["PartNumber"]), str(p["ETag"])) for p in body["parts"]]
        except (KeyError, TypeError, ValueError):
            return Reply(status=400, json={"detail": "parts: PartNumber and ETag each"})
        client = self.store.client
        pages = client.get_paginator("list_parts").paginate(
            Bucket=self.store.bucket, Key=entry.object_key, UploadId=entry.upload_id
        )
        listed = {p["PartNumber"]: p for page in pages for p in page.get("Parts", [])}
        if self.trust_listed_etags:
            sent = [(n, listed[n]["ETag"] if n in listed else etag) for n, etag in sent]
        total = sum(listed[n]["Size"] for n, _ in sent if n in listed)
        if body.get("size") != total:
            return Reply(status=400, json={"detail": f"size {body.get('size')} != parts {total}"})
        try:
            self.store.complete_multipart(entry.object_key, entry.upload_id, sent)
        except client.exceptions.ClientError as exc:
            code = exc.response.get("Error", {}).get("Code", "error")
            return Reply(status=400, json={"detail": code})
        entry.state, entry.size, entry.completed = "stored", total, True
        return Reply(json={"data_key": entry.key, "size": total})

    def _abort_multipart(self, req: Recorded) -> Reply:
        body = _json(req)
        entry = self._entry_for(body)
        if entry is None:
            return Reply(status=404, json={"detail": "no such upload"})
        self.store.client.abort_multipart_upload(
            Bucket=self.store.bucket, Key=entry.object_key, UploadId=entry.upload_id
        )
        entry.state = "aborted"
        with self._lock:
            self.aborted.append(entry.key)
        return Reply(json={})

    def _live(self, req: Recorded) -> StoredPayload | None:
        entry = self._payloads.get(unquote(req.path[len(DATA) :]))
        if entry is None or entry.state in ("deleted", "aborted"):
            return None
        return entry if self.store.exists(entry.object_key) else None

    def _get(self, req: Recorded) -> Reply:
        entry = self._live(req)
        if entry is None:
            return Reply(status=404, json={"detail": "data key not found"})
        url = self._object_url("get", self.store.presign_get(entry.object_key))
        return Reply(status=self.redirect_status, headers={"Location": url})

    def _delete(self, req: Recorded) -> Reply:
        entry = self._live(req)
        if entry is None:
            return Reply(status=404, json={"detail": "data key not found"})
        self.store.client.delete_object(Bucket=self.store.bucket, Key=entry.object_key)
        entry.state = "deleted"
        with self._lock:
            self.deleted.append(entry.key)
        return Reply(json={"deleted": entry.key})

    # -- the object-store proxy ---------------------------------------------
    def _proxied(self, req: Recorded) -> Reply:
        # /s3/put/<bucket>/<key>, /s3/part/<n>/<bucket>/<key>, /s3/get/<bucket>/<key>
        match = re.fullmatch(r"/s3/(put|part/(\d+)|get)(/.+)", req.path)
        assert match is not None, req.path
        part = _part_of(req.path)
        url = self.store.endpoint + match.group(3)
        if req.query:
            url += "?" + urlencode(req.query, doseq=True)
        headers = {
            k: v for k, v in req.headers.items() if k in _FORWARD_REQUEST or k.startswith("x-amz-")
        }
        content = req.body if req.method == "PUT" else None
        upstream = self._forward.request(req.method, url, content=content, headers=headers)
        reply_headers = {
            k: v
            for k, v in upstream.headers.items()
            if k.lower() in _FORWARD_REPLY or k.lower().startswith("x-amz-")
        }
        if part is not None and upstream.is_success:
            override = self._take("part", part, kinds=("etag",))
            if override is not None:
                _rewrite_etag(reply_headers, override.value, req.body)
        if match.group(1) == "put" and upstream.is_success:
            self._note_direct_put(match.group(3))
        return Reply(status=upstream.status_code, body=upstream.content, headers=reply_headers)

    def _note_direct_put(self, object_path: str) -> None:
        object_key = object_path.split("/", 2)[2]
        with self._lock:
            for entry in self._payloads.values():
                if entry.object_key == object_key and entry.state == "open":
                    entry.state = "stored"


def _part_of(path: str) -> int | None:
    match = re.match(r"/s3/part/(\d+)/", path)
    return int(match.group(1)) if match else None


def _json(req: Recorded) -> dict[str, Any]:
    try:
        value = req.json()
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}


def _altered(reply: dict[str, Any], members: dict[str, Any]) -> dict[str, Any]:
    out = dict(reply)
    for name, value in members.items():
        if value is MISSING:
            out.pop(name, None)
        elif callable(value):
            out[name] = value(out.get(name))
        else:
            out[name] = value
    return out


def _rewrite_etag(headers: dict[str, str], mode: str, body: bytes) -> None:
    name = next((k for k in headers if k.lower() == "etag"), "ETag")
    md5 = hashlib.md5(body).hexdigest()
    headers.pop(name, None)
    if mode == "missing":
        return
    headers["ETag"] = {
        "wrong": f'"{hashlib.md5(body + b"!").hexdigest()}"',
        "upper": f'"{md5.upper()}"',
        "nonhex": f'"{md5}-1"',
    }.get(mode, mode)
