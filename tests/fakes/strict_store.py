"""A strict path-style object store on 127.0.0.1 for tests and benchmarks.

It speaks the subset of the S3 API that presigned transfers use (PUT of objects
and parts, multipart create/complete/abort, GET and HEAD with Range) and checks
what moto lets through: URL expiry, a signature over the request, unsigned or
altered headers, the SHA-256 checksum header, Content-Length, part ETags at
completion. URLs are minted by the store itself (an HMAC of its own secret).
Faults are injected per route; every request is recorded with the bytes it
delivered. Objects live in memory, or, with `keep_bytes=False`, only their
sizes and digests are kept (for benchmarks that move GiBs).
"""

from __future__ import annotations

import base64
import binascii
import gzip
import hashlib
import hmac
import multiprocessing
import os
import re
import secrets
import socket
import sys
import threading
import time
import traceback
import uuid
import xml.etree.ElementTree as ET
from bisect import bisect_right
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field, replace
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from multiprocessing.managers import BaseManager
from typing import Any
from urllib.parse import parse_qsl, quote, unquote, urlsplit
from xml.sax.saxutils import escape

ROUTES = (
    "put_object",
    "upload_part",
    "create_upload",
    "complete_upload",
    "abort_upload",
    "get_object",
    "head_object",
    "delete_object",
)

ALGORITHM = "AWS4-HMAC-SHA256"
ACCESS_KEY = "strict-access-key"
MAX_EXPIRES = 604800
MAX_PART_NUMBER = 10000
MAX_PUT_BYTES = 5 * 1024**3
_READ_CHUNK = 8 * 1024 * 1024
_MISSING = "\x00missing"

_AUTH_PARAMS = (
    "X-Amz-Algorithm",
    "X-Amz-Credential",
    "X-Amz-Date",
    "X-Amz-Expires",
    "X-Amz-SignedHeaders",
    "X-Amz-Signature",
)

# What the store answers for an injected status when the fault names no code.
_DEFAULT_ERRORS = {
    400: ("InvalidRequest", "Injected bad request."),
    403: ("AccessDenied", "Access Denied"),
    404: ("NoSuchKey", "The specified key does not exist."),
    408: (
        "RequestTimeout",
        "Your socket connection to the server was not read from or "
        "written to within the timeout period.",
    ),
    429: ("SlowDown", "Please reduce your request rate."),
    500: ("InternalError", "We encountered an internal error. Please try again."),
    503: ("SlowDown", "Please reduce your request rate."),
}


class StoreError(Exception):
    """An S3 error answer: HTTP status, error code, message and extra XML elements."""

    def __init__(
        self,
        status: int,
        code: str,
        message: str,
        headers: dict[str, str] | None = None,
        **extra: Any,
    ) -> None:
        super().__init__(f"{status} {code}: {message}")
        self.status = status
        self.code = code
        self.message = message
        self.headers = dict(headers or {})
        self.extra = extra

    def xml(self, resource: str, request_id: str) -> bytes:
        inner = "".join(f"<{k}>{escape(str(v))}</{k}>" for k, v in self.extra.items())
        return (
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            f"<Error><Code>{escape(self.code)}</Code><Message>{escape(self.message)}</Message>"
            f"{inner}<Resource>{escape(resource)}</Resource>"
            f"<RequestId>{request_id}</RequestId></Error>"
        ).encode()


def _no_such_upload() -> StoreError:
    return StoreError(
        404,
        "NoSuchUpload",
        "The specified upload does not exist. The upload ID "
        "may be invalid, or the upload may have been aborted or completed.",
    )


def _invalid_part() -> StoreError:
    return StoreError(
        400,
        "InvalidPart",
        "One or more of the specified parts could not be "
        "found. The part may not have been uploaded, or the specified entity tag "
        "may not have matched the part's entity tag.",
    )


def checksum_b64(data: bytes | bytearray | memoryview) -> str:
    """The value of "x-amz-checksum-sha256" for `data`: base64 of its SHA-256."""
    return base64.b64encode(hashlib.sha256(data).digest()).decode("ascii")


def sdk_client_source(pool_size: str, checksums: str = "when_required") -> str:
    """Child-script source binding `s3` to an S3 SDK client for this store
    (`args["store"]`), sized by the expression `pool_size`, computing request
    and response checksums `checksums` ("when_required", or the SDK's own
    default "when_supported"); the benchmarks measure it side by side with
    nubera's own transfers."""
    return f"""
import boto3
from botocore.config import Config
s3 = boto3.client("s3", endpoint_url=args["store"], region_name="us-east-1",
                  aws_access_key_id="x", aws_secret_access_key="y",
                  config=Config(signature_version="s3v4", s3={{"addressing_style": "path"}},
                                max_pool_connections={pool_size},
                                request_checksum_calculation="{checksums}",
                                response_checksum_validation="{checksums}"))
"""


def wait_until(condition: Any, timeout: float = 10.0, interval: float = 0.005) -> Any:
    """Poll `condition()` until it gives a true value, and return that value;
    AssertionError after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"condition not met within {timeout} s")
        time.sleep(interval)


def _strip_etag(etag: str) -> str:
    return etag.strip().strip('"').lower()


def _amz_date(ts: float) -> str:
    return datetime.fromtimestamp(ts, timezone.utc).strftime("%Y%m%dT%H%M%SZ")


def _iso(ts: float) -> str:
    return datetime.fromtimestamp(ts, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


# -- records ----------------------------------------------------------------


@dataclass
class PartInfo:
    """One stored part. `sha256` is hex and always known in hash-only mode;
    `checksum_sha256` is the base64 checksum the client sent, if any."""

    number: int
    size: int
    etag: str  # quoted MD5, as S3 answers it
    checksum_sha256: str | None
    sha256: str | None
    pieces: list[bytearray] | None = field(default=None, repr=False)

    @property
    def data(self) -> bytes | None:
        """The part's bytes, or None when the store keeps none."""
        return None if self.pieces is None else b"".join(self.pieces)


@dataclass
class UploadInfo:
    upload_id: str
    key: str
    checksum_algorithm: str | None
    initiated: float
    parts: dict[int, PartInfo] = field(default_factory=dict)


@dataclass
class ObjectInfo:
    """A stored object. `chunks` is None when the store keeps no bytes; then
    `sha256` is known for single PUTs and `part_sha256` for multipart objects."""

    key: str
    size: int
    etag: str
    sha256: str | None
    chunks: list[bytes | bytearray] | None = field(default=None, repr=False)
    part_sizes: list[int] = field(default_factory=list)
    part_sha256: list[str | None] = field(default_factory=list)
    content_encoding: str | None = None
    checksum_sha256: str | None = None

    def _offsets(self) -> list[int]:
        offsets, pos = [], 0
        for chunk in self.chunks or ():
            offsets.append(pos)
            pos += len(chunk)
        return offsets

    def iter_range(self, start: int, end: int) -> Iterator[memoryview]:
        """Views of bytes [start, end) without copying them."""
        if self.chunks is None:
            raise StoreError(501, "NotImplemented", "This store kept no bytes of the object.")
        offsets = self._offsets()
        i = max(0, bisect_right(offsets, start) - 1)
        pos = start
        while pos < end and i < len(self.chunks):
            chunk = self.chunks[i]
            lo = pos - offsets[i]
            hi = min(len(chunk), end - offsets[i])
            if hi > lo:
                yield memoryview(chunk)[lo:hi]
                pos += hi - lo
            i += 1

    def read(self) -> bytes:
        return b"".join(bytes(v) for v in self.iter_range(0, self.size))


@dataclass
class RequestRecord:
    """One request as the store saw it. `status` is None while it runs and
    stays None when the connection was dropped."""

    route: str | None
    method: str
    key: str
    upload_id: str | None
    part: int | None
    query: dict[str, str]
    headers: dict[str, str]
    status: int | None = None
    error_code: str | None = None
    bytes_received: int = 0
    bytes_sent: int = 0
    started: float = 0.0  # time.monotonic() when the headers had arrived
    ended: float | None = None  # when the answer was sent or the connection dropped
    fault: Fault | None = field(default=None, repr=False)


@dataclass
class Fault:
    """What to do to the next matching requests of one route.

    Matching: `route`, and when given `key`, `part`, `upload_id`. The first
    `skip` matching requests pass untouched; the next `times` get the fault.
    Effects (several may be combined):
      status/code/message: answer that error (the body is read first);
      close_after_request_bytes: read that many body bytes, then drop the connection;
      drop_response: serve the request fully (it is stored), then drop before answering;
      close_after_response_bytes: send the headers and that many body bytes, then drop;
      no_length: answer without Content-Length, the body ending where the
        connection closes (with close_after_response_bytes: a short body that
        looks complete);
      stall: wait that many seconds before answering (with `stall_at`, after
        sending that many body bytes; with `stall_before_body`, before reading the
        request body, so a large upload meets a write timeout);
      until: with stall, a callable that ends the stall early once it returns
        true (polled; in-process stores only), for a stall that stands for
        "until the other side has got this far";
      etag: "wrong" (a valid MD5 of other bytes), "missing" (no ETag header) or a
        literal header value;
      ignore_range: answer 200 with the whole object;
      expire: refuse the URL as expired;
      compress: gzip the answer when the request accepts gzip ("always": also
        when it asks for the stored bytes unencoded);
      endless: answer a GET without Content-Length and, after the object's
        bytes, keep sending filler until the client hangs up, or at most this
        many bytes of it (a bound, so a client that never stops reading
        cannot fill the disk);
      vanish_upload: forget the multipart upload before serving (as if aborted elsewhere);
      action: a callable given the RequestRecord, run on the serving thread when the
        fault hits, before its other effects (in-process stores only: it is not
        sent to a store in another process).
    """

    route: str
    key: str | None = None
    part: int | None = None
    upload_id: str | None = None
    times: int = 1
    skip: int = 0
    status: int | None = None
    code: str | None = None
    message: str | None = None
    close_after_request_bytes: int | None = None
    drop_response: bool = False
    close_after_response_bytes: int | None = None
    no_length: bool = False
    stall: float | None = None
    stall_at: int | None = None
    stall_before_body: bool = False
    etag: str | None = None
    ignore_range: bool = False
    expire: bool = False
    compress: bool | str = False
    endless: int = 0
    vanish_upload: bool = False
    action: Any = field(default=None, repr=False)
    until: Any = field(default=None, repr=False)
    hits: int = 0

    def hold(self, closing: threading.Event) -> None:
        """The stall: `stall` seconds, or less once `until` holds."""
        deadline = time.monotonic() + (self.stall or 0)
        while self.until is None or not self.until():
            left = deadline - time.monotonic()
            if left <= 0 or closing.wait(left if self.until is None else min(left, 0.01)):
                return

    def matches(self, route: str | None, key: str, part: int | None, upload_id: str | None) -> bool:
        return (
            self.times > 0
            and self.route == route
            and (self.key is None or self.key == key)
            and (self.part is None or self.part == part)
            and (self.upload_id is None or self.upload_id == upload_id)
        )


class _Dropped(Exception):
    """The store (by a fault) or the client ended the connection."""


# -- the store --------------------------------------------------------------


class StrictStore:
    """A strict S3-like store. Start it, mint URLs with the `presign_*` methods
    (or `mint`), inspect it through `requests` and the methods below."""

    def __init__(
        self,
        bucket: str = "nubera-test",
        *,
        keep_bytes: bool = True,
        md5_etags: bool = True,
        hash_parts: bool = True,
        trust_header_auth: bool = False,
        min_part_size: int = 0,
        secret: bytes | None = None,
    ) -> None:
        """`keep_bytes` False keeps sizes and digests only (benchmarks). With
        `md5_etags` False no MD5 is computed and ETags are opaque tokens of the
        composite form (which clients do not compare with an MD5); with
        `hash_parts` False as well (and `keep_bytes` False) the store hashes
        nothing it is not asked to check: it only counts bytes.
        `trust_header_auth` True also accepts requests signed in an
        "Authorization" header, without checking that signature, so that an
        S3 SDK (path-style addressing, checksums only when required) can be
        measured against the same store."""
        self.bucket = bucket
        self.keep_bytes = keep_bytes
        self.md5_etags = md5_etags
        self.hash_parts = hash_parts
        self.trust_header_auth = trust_header_auth
        self.min_part_size = min_part_size
        self._secret = secret or secrets.token_bytes(32)
        self._lock = threading.Lock()
        self._closing = threading.Event()
        self._clock_offset = 0.0
        self._objects: dict[str, ObjectInfo] = {}
        self._uploads: dict[str, UploadInfo] = {}
        self._faults: list[Fault] = []
        self._connections: set[socket.socket] = set()
        self.requests: list[RequestRecord] = []
        self._in_flight: dict[str | None, int] = {}
        self._max_in_flight: dict[str | None, int] = {}
        self.errors: list[str] = []  # internal failures of the store itself
        self._server = _Server(("127.0.0.1", 0), self._make_handler())
        self.port = self._server.server_address[1]
        self.host = f"127.0.0.1:{self.port}"
        self.url = f"http://{self.host}"
        self._thread = threading.Thread(
            target=self._server.serve_forever, args=(0.05,), name="strict-store", daemon=True
        )

    # -- life cycle ---------------------------------------------------------
    def start(self) -> StrictStore:
        self._thread.start()
        return self

    def close(self) -> None:
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()
        with self._lock:
            conns = list(self._connections)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(timeout=5)

    def __enter__(self) -> StrictStore:
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def base_url(self) -> str:
        return self.url

    def internal_errors(self) -> list[str]:
        return list(self.errors)

    # -- clock --------------------------------------------------------------
    def now(self) -> float:
        return time.time() + self._clock_offset

    def advance_clock(self, seconds: float) -> None:
        """Move the store's clock on, so URLs minted before expire sooner."""
        self._clock_offset += seconds

    # -- minting ------------------------------------------------------------
    def _canonical(
        self, method: str, key: str, params: dict[str, str], header_values: dict[str, str]
    ) -> bytes:
        query = "&".join(
            f"{quote(k, safe='')}={quote(v, safe='')}"
            for k, v in sorted(params.items())
            if k != "X-Amz-Signature"
        )
        names = sorted(header_values)
        lines = [
            method.upper(),
            f"/{self.bucket}/{key}",
            query,
            *(f"{n}:{header_values[n]}" for n in names),
            ";".join(names),
        ]
        return "\n".join(lines).encode()

    def _signature(
        self, method: str, key: str, params: dict[str, str], header_values: dict[str, str]
    ) -> str:
        return hmac.new(
            self._secret, self._canonical(method, key, params, header_values), hashlib.sha256
        ).hexdigest()

    def mint(
        self,
        method: str,
        key: str,
        *,
        upload_id: str | None = None,
        part_number: int | None = None,
        uploads: bool = False,
        expires: int = 600,
        headers: dict[str, str] | None = None,
    ) -> str:
        """A presigned URL for one request. `headers` are signed with their values:
        the request must carry exactly those values, and any other "x-amz-" header
        is refused."""
        signed = {"host": self.host}
        signed.update({k.lower(): str(v).strip() for k, v in (headers or {}).items()})
        params: dict[str, str] = {}
        if uploads:
            params["uploads"] = ""
        if part_number is not None:
            params["partNumber"] = str(part_number)
        if upload_id is not None:
            params["uploadId"] = upload_id
        ts = self.now()
        params.update(
            {
                "X-Amz-Algorithm": ALGORITHM,
                "X-Amz-Credential": f"{ACCESS_KEY}/{_amz_date(ts)[:8]}/auto/s3/aws4_request",
                "X-Amz-Date": _amz_date(ts),
                "X-Amz-Expires": str(expires),
                "X-Amz-SignedHeaders": ";".join(sorted(signed)),
            }
        )
        params["X-Amz-Signature"] = self._signature(method, key, params, signed)
        query = "&".join(
            f"{quote(k, safe='')}={quote(v, safe='')}" if v != "" or k != "uploads" else k
            for k, v in params.items()
        )
        return f"{self.url}/{self.bucket}/{quote(key, safe='/')}?{query}"

    def presign_put(
        self, key: str, checksum_sha256: str | None = None, *, expires: int = 600
    ) -> str:
        headers = {"x-amz-checksum-sha256": checksum_sha256} if checksum_sha256 else None
        return self.mint("PUT", key, expires=expires, headers=headers)

    def presign_part(
        self,
        key: str,
        upload_id: str,
        part_number: int,
        checksum_sha256: str | None = None,
        *,
        expires: int = 600,
    ) -> str:
        headers = {"x-amz-checksum-sha256": checksum_sha256} if checksum_sha256 else None
        return self.mint(
            "PUT",
            key,
            upload_id=upload_id,
            part_number=part_number,
            expires=expires,
            headers=headers,
        )

    def presign_get(self, key: str, *, expires: int = 600) -> str:
        return self.mint("GET", key, expires=expires)

    def presign_create(
        self, key: str, checksum_algorithm: str | None = None, *, expires: int = 600
    ) -> str:
        headers = {"x-amz-checksum-algorithm": checksum_algorithm} if checksum_algorithm else None
        return self.mint("POST", key, uploads=True, expires=expires, headers=headers)

    def presign_complete(self, key: str, upload_id: str, *, expires: int = 600) -> str:
        return self.mint("POST", key, upload_id=upload_id, expires=expires)

    def presign_abort(self, key: str, upload_id: str, *, expires: int = 600) -> str:
        return self.mint("DELETE", key, upload_id=upload_id, expires=expires)

    # -- direct access ------------------------------------------------------
    def put_object(
        self, key: str, data: bytes, *, content_encoding: str | None = None
    ) -> ObjectInfo:
        """Store `data` under `key` (bytes are kept whatever `keep_bytes` says)."""
        obj = ObjectInfo(
            key=key,
            size=len(data),
            etag=f'"{hashlib.md5(data).hexdigest()}"',
            sha256=hashlib.sha256(data).hexdigest(),
            chunks=[bytes(data)],
            part_sizes=[len(data)],
            content_encoding=content_encoding,
        )
        with self._lock:
            self._objects[key] = obj
        return obj

    def put_generated(self, key: str, size: int, *, piece: int = 1 << 20) -> str:
        """Store `size` bytes of fresh random-looking content under `key`, made
        in the store's own process (a benchmark's GiB need not travel through a
        proxy), and return their hex SHA-256."""
        block = os.urandom(piece)
        chunks: list[bytes] = []
        h = hashlib.sha256()
        for i, start in enumerate(range(0, size, piece)):
            chunk = (
                i.to_bytes(8, "big") + block[8 : min(piece, size - start)]
                if size - start >= 8
                else block[: size - start]
            )
            h.update(chunk)
            chunks.append(chunk)
        digest = h.hexdigest()
        obj = ObjectInfo(
            key=key,
            size=size,
            etag=f'"{digest[:32]}-1"',
            sha256=digest,
            chunks=chunks,
            part_sizes=[size],
        )
        with self._lock:
            self._objects[key] = obj
        return digest

    def get_object(self, key: str) -> bytes:
        """The object's bytes; KeyError when there is no such object."""
        with self._lock:
            obj = self._objects[key]
        return obj.read()

    def object_info(self, key: str) -> ObjectInfo | None:
        with self._lock:
            return self._objects.get(key)

    def has_object(self, key: str) -> bool:
        with self._lock:
            return key in self._objects

    def object_sha256(self, key: str) -> str:
        """Hex SHA-256 of a stored object (hashed on demand when bytes are kept)."""
        with self._lock:
            obj = self._objects[key]
        if obj.sha256 is None:
            if obj.chunks is None:
                raise ValueError(f"{key}: only per-part digests are known (keep_bytes=False)")
            h = hashlib.sha256()
            for chunk in obj.chunks:
                h.update(chunk)
            obj.sha256 = h.hexdigest()
        return obj.sha256

    def object_matches(self, key: str, expected: bytes | str | os.PathLike[str]) -> bool:
        """Whether the stored object holds exactly `expected` (bytes, or the
        content of a file, read in pieces). Works in hash-only mode too, through
        the digests of the object or of its parts."""
        import io

        source: Any = (
            io.BytesIO(bytes(expected))
            if isinstance(expected, (bytes, bytearray, memoryview))
            else open(expected, "rb")
        )
        with source:
            size = source.seek(0, io.SEEK_END)
            source.seek(0)
            obj = self.object_info(key)
            if obj is None or obj.size != size:
                return False
            whole = obj.chunks is not None or obj.sha256 is not None
            sizes = [size] if whole else obj.part_sizes
            digests = [self.object_sha256(key)] if whole else obj.part_sha256
            for length, digest in zip(sizes, digests):
                h = hashlib.sha256()
                while length > 0:
                    piece = source.read(min(length, _READ_CHUNK))
                    h.update(piece)
                    length -= len(piece)
                if digest is None or h.hexdigest() != digest:
                    return False
        return True

    def delete_object(self, key: str) -> None:
        with self._lock:
            self._objects.pop(key, None)

    def keys(self) -> list[str]:
        with self._lock:
            return sorted(self._objects)

    def create_upload(self, key: str, checksum_algorithm: str | None = None) -> str:
        """Start a multipart upload of `key` and return its id. With
        `checksum_algorithm` "SHA256" every part must carry its checksum."""
        upload_id = uuid.uuid4().hex + uuid.uuid4().hex
        algo = checksum_algorithm.upper() if checksum_algorithm else None
        with self._lock:
            self._uploads[upload_id] = UploadInfo(upload_id, key, algo, self.now())
        return upload_id

    def list_uploads(self, key: str | None = None) -> list[UploadInfo]:
        """The open multipart uploads, oldest first: snapshots whose parts carry
        no bytes (`upload_parts` has them)."""
        with self._lock:
            found = [u for u in self._uploads.values() if key is None or u.key == key]
            return [
                UploadInfo(
                    u.upload_id,
                    u.key,
                    u.checksum_algorithm,
                    u.initiated,
                    {n: replace(p, pieces=None) for n, p in u.parts.items()},
                )
                for u in sorted(found, key=lambda u: u.initiated)
            ]

    def upload_parts(self, upload_id: str) -> dict[int, PartInfo]:
        with self._lock:
            upload = self._uploads.get(upload_id)
            if upload is None:
                raise _no_such_upload()
            return dict(upload.parts)

    def abort_upload(self, upload_id: str, key: str | None = None) -> None:
        """Drop an open upload; StoreError NoSuchUpload when it is not open."""
        with self._lock:
            upload = self._uploads.get(upload_id)
            if upload is None or (key is not None and upload.key != key):
                raise _no_such_upload()
            del self._uploads[upload_id]

    def forget_upload(self, upload_id: str) -> None:
        """Make an upload vanish, as a store does once it was aborted elsewhere."""
        with self._lock:
            self._uploads.pop(upload_id, None)

    def complete_upload(
        self, key: str, upload_id: str, parts: Iterable[dict[str, Any] | tuple[int, str]]
    ) -> ObjectInfo:
        """Assemble the listed parts into the object, checking each as S3 does.
        `parts`: dicts with "PartNumber", "ETag" and optionally "ChecksumSHA256",
        or (part number, etag) pairs. Raises StoreError."""
        listed: list[tuple[int, str, str | None]] = []
        for p in parts:
            if isinstance(p, dict):
                listed.append((int(p["PartNumber"]), str(p["ETag"]), p.get("ChecksumSHA256")))
            else:
                listed.append((int(p[0]), str(p[1]), None))
        with self._lock:
            upload = self._uploads.get(upload_id)
            if upload is None or upload.key != key:
                raise _no_such_upload()
            if not listed:
                raise StoreError(
                    400,
                    "MalformedXML",
                    "The XML you provided was not "
                    "well-formed or did not validate against our published schema.",
                )
            numbers = [n for n, _, _ in listed]
            if any(b <= a for a, b in zip(numbers, numbers[1:])):
                raise StoreError(
                    400,
                    "InvalidPartOrder",
                    "The list of parts was not in "
                    "ascending order. The parts list must be specified in order "
                    "by part number.",
                )
            chosen: list[PartInfo] = []
            for number, etag, ck in listed:
                part = upload.parts.get(number)
                if part is None or _strip_etag(part.etag) != _strip_etag(etag):
                    raise _invalid_part()
                if upload.checksum_algorithm == "SHA256" and not ck:
                    raise StoreError(
                        400,
                        "InvalidRequest",
                        "The upload was created using a "
                        "sha256 checksum. The complete request must include the "
                        f"checksum for each part. It was missing for part {number} "
                        "in the request.",
                    )
                if ck and part.checksum_sha256 and ck != part.checksum_sha256:
                    raise _invalid_part()
                chosen.append(part)
            for part in chosen[:-1]:
                if part.size < self.min_part_size:
                    raise StoreError(
                        400,
                        "EntityTooSmall",
                        "Your proposed upload is smaller than the minimum allowed size",
                        ProposedSize=part.size,
                        MinSizeAllowed=self.min_part_size,
                        PartNumber=part.number,
                        ETag=_strip_etag(part.etag),
                    )
            md5s = b"".join(
                binascii.unhexlify(_strip_etag(p.etag))
                if re.fullmatch(r"[0-9a-f]{32}", _strip_etag(p.etag))
                else p.etag.encode()
                for p in chosen
            )
            obj = ObjectInfo(
                key=key,
                size=sum(p.size for p in chosen),
                etag=f'"{hashlib.md5(md5s).hexdigest()}-{len(chosen)}"',
                sha256=None,
                chunks=None
                if any(p.pieces is None for p in chosen)
                else [piece for p in chosen for piece in p.pieces or ()],
                part_sizes=[p.size for p in chosen],
                part_sha256=[p.sha256 for p in chosen],
            )
            del self._uploads[upload_id]
            self._objects[key] = obj
        return obj

    # -- faults -------------------------------------------------------------
    def inject(self, route: str, **kwargs: Any) -> Fault:
        """Add a fault (see `Fault`) for `route`, one of ROUTES; returns it so a
        test can read its `hits`."""
        if route not in ROUTES:
            raise ValueError(f"unknown route {route!r}")
        fault = Fault(route=route, **kwargs)
        with self._lock:
            self._faults.append(fault)
        return fault

    def fail(self, route: str, statuses: Iterable[int], **match: Any) -> list[Fault]:
        """Answer the next matching requests with these statuses, in order."""
        return [self.inject(route, status=s, **match) for s in statuses]

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()

    def _take_fault(
        self, route: str | None, key: str, part: int | None, upload_id: str | None
    ) -> Fault | None:
        with self._lock:
            for fault in self._faults:
                if fault.matches(route, key, part, upload_id):
                    if fault.skip > 0:
                        fault.skip -= 1
                        continue
                    fault.times -= 1
                    fault.hits += 1
                    return fault
        return None

    # -- counters -----------------------------------------------------------
    def requests_to(
        self,
        route: str | None = None,
        *,
        key: str | None = None,
        part: int | None = None,
        upload_id: str | None = None,
        status: int | None = None,
    ) -> list[RequestRecord]:
        with self._lock:
            recs = list(self.requests)
        return [
            r
            for r in recs
            if (route is None or r.route == route)
            and (key is None or r.key == key)
            and (part is None or r.part == part)
            and (upload_id is None or r.upload_id == upload_id)
            and (status is None or r.status == status)
        ]

    def count(self, route: str | None = None, **match: Any) -> int:
        return len(self.requests_to(route, **match))

    def bytes_received(self, route: str | None = None, **match: Any) -> int:
        """Body bytes that arrived for matching requests, cut-off ones included."""
        return sum(r.bytes_received for r in self.requests_to(route, **match))

    def part_bytes_received(self, upload_id: str | None = None) -> dict[int, int]:
        """Body bytes received per part number (all attempts summed)."""
        out: dict[int, int] = {}
        for r in self.requests_to("upload_part", upload_id=upload_id):
            if r.part is not None:
                out[r.part] = out.get(r.part, 0) + r.bytes_received
        return out

    def wait_for(
        self, route: str | None = None, *, count: int = 1, timeout: float = 10.0, **match: Any
    ) -> list[RequestRecord]:
        """Wait until at least `count` matching requests have arrived (they may
        still be running) and return them."""
        return wait_until(
            lambda: (lambda recs: recs if len(recs) >= count else None)(
                self.requests_to(route, **match)
            ),
            timeout,
        )

    def max_in_flight(self, route: str | None = None) -> int:
        """The most requests of `route` (of any route when None) that were
        being served at one time since the last `reset_counters`."""
        with self._lock:
            return self._max_in_flight.get(route, 0)

    def reset_counters(self) -> None:
        with self._lock:
            self.requests.clear()
            self._max_in_flight = dict(self._in_flight)

    def _begin(self, rec: RequestRecord) -> None:
        rec.started = time.monotonic()
        with self._lock:
            self.requests.append(rec)
            for name in {rec.route, None}:
                now = self._in_flight[name] = self._in_flight.get(name, 0) + 1
                self._max_in_flight[name] = max(self._max_in_flight.get(name, 0), now)

    def _end(self, rec: RequestRecord) -> None:
        rec.ended = time.monotonic()
        with self._lock:
            for name in {rec.route, None}:
                self._in_flight[name] -= 1

    # -- serving ------------------------------------------------------------
    def _track(self, conn: socket.socket, add: bool) -> None:
        with self._lock:
            if add:
                self._connections.add(conn)
            else:
                self._connections.discard(conn)

    def _authorize(self, ctx: _Request, expire: bool) -> None:
        q = ctx.query
        if self.trust_header_auth and ctx.headers.get("authorization", "").startswith(ALGORITHM):
            if "aws-chunked" in ctx.headers.get("content-encoding", ""):
                raise StoreError(
                    501,
                    "NotImplemented",
                    "aws-chunked bodies are not supported; "
                    "configure the SDK to send checksums only when required.",
                )
            return
        if not any(k in q for k in _AUTH_PARAMS):
            raise StoreError(403, "AccessDenied", "Access Denied")
        if not all(k in q for k in _AUTH_PARAMS):
            raise StoreError(
                400,
                "AuthorizationQueryParametersError",
                "Query-string authentication version 4 requires the "
                "X-Amz-Algorithm, X-Amz-Credential, X-Amz-Signature, X-Amz-Date, "
                "X-Amz-SignedHeaders, and X-Amz-Expires parameters.",
            )
        try:
            expires = int(q["X-Amz-Expires"])
            signed_at = (
                datetime.strptime(q["X-Amz-Date"], "%Y%m%dT%H%M%SZ")
                .replace(tzinfo=timezone.utc)
                .timestamp()
            )
        except ValueError:
            raise StoreError(
                400,
                "AuthorizationQueryParametersError",
                "X-Amz-Expires should be a number and X-Amz-Date must be in the "
                "ISO8601 Long Format \"yyyyMMdd'T'HHmmss'Z'\"",
            ) from None
        if not 0 < expires <= MAX_EXPIRES:
            raise StoreError(
                400,
                "AuthorizationQueryParametersError",
                "X-Amz-Expires must be less than a week (in seconds) that is; "
                "the maximum expires is 604800 seconds",
            )
        now = self.now()
        if expire or now > signed_at + expires:
            raise StoreError(
                403,
                "AccessDenied",
                "Request has expired",
                **{
                    "X-Amz-Expires": expires,
                    "Expires": _iso(signed_at + expires),
                    "ServerTime": _iso(now),
                },
            )
        signed_names = [n for n in q["X-Amz-SignedHeaders"].lower().split(";") if n]
        unsigned = sorted(
            h for h in ctx.headers if h.startswith("x-amz-") and h not in signed_names
        )
        if unsigned:
            raise StoreError(
                403,
                "AccessDenied",
                "There were headers present in the request which were not signed",
                HeadersNotSigned=", ".join(unsigned),
            )
        values = {n: ctx.headers.get(n, _MISSING) for n in signed_names}
        expected = self._signature(ctx.method, ctx.key, q, values)
        if not hmac.compare_digest(expected.encode(), q["X-Amz-Signature"].encode()):
            raise StoreError(
                403,
                "SignatureDoesNotMatch",
                "The request signature we calculated "
                "does not match the signature you provided. Check your key and "
                "signing method.",
            )

    def _make_handler(self) -> type[BaseHTTPRequestHandler]:
        store = self

        class Handler(_Handler):
            pass

        Handler.store = store
        return Handler


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def handle_error(self, request: Any, client_address: Any) -> None:
        # Clients that hang up are part of the tests; anything else is printed.
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, TimeoutError, _Dropped)):
            return
        super().handle_error(request, client_address)


@dataclass
class _Request:
    handler: _Handler
    rec: RequestRecord
    method: str
    key: str
    query: dict[str, str]
    headers: dict[str, str]
    fault: Fault | None = None
    body_done: bool = False

    # -- body ---------------------------------------------------------------
    def content_length(self) -> int | None:
        value = self.headers.get("content-length")
        if value is None:
            return None
        if not re.fullmatch(r"[0-9]+", value):
            raise StoreError(400, "InvalidArgument", "Content-Length is not a number.")
        return int(value)

    def require_length(self) -> int:
        length = self.content_length()
        if length is None:
            raise StoreError(
                411, "MissingContentLength", "You must provide the Content-Length HTTP header."
            )
        return length

    def _readinto(self, view: memoryview) -> int:
        n = self.handler.rfile.readinto(view)
        if not n:
            raise _Dropped("client closed the connection mid-body")
        self.rec.bytes_received += n
        return n

    def read_some(self, limit: int) -> None:
        """Read at most `limit` body bytes and discard them (a cut-off upload)."""
        left = min(limit, self.content_length() or 0)
        buf = memoryview(bytearray(min(max(left, 1), _READ_CHUNK)))
        while left > 0:
            left -= self._readinto(buf[: min(left, len(buf))])

    def drain(self) -> None:
        """Consume the rest of the body so the connection can be reused."""
        if self.body_done:
            return
        self.body_done = True
        if self.headers.get("transfer-encoding", "").lower() == "chunked":
            rfile = self.handler.rfile
            while True:
                line = rfile.readline(1024)
                if not line:
                    raise _Dropped("client closed the connection mid-body")
                try:
                    size = int(line.split(b";")[0].strip() or b"0", 16)
                except ValueError:
                    raise _Dropped("malformed chunked body") from None
                if size == 0:
                    while rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return
                self._discard(size)
                rfile.readline(1024)
            return
        self._discard(self.content_length() or 0)

    def _discard(self, n: int) -> None:
        buf = memoryview(bytearray(min(max(n, 1), 1 << 20)))
        while n > 0:
            n -= self._readinto(buf[: min(n, len(buf))])

    def read_body(
        self, length: int, *, keep: bool, want_sha256: bool, want_md5: bool = True
    ) -> tuple[list[bytearray] | None, bytes | None, bytes | None]:
        """(the body in pieces of at most 8 MiB or None, md5 digest or None,
        sha256 digest or None). Memory grows with the bytes that arrive, not
        with what Content-Length promises."""
        self.body_done = True
        md5h = hashlib.md5() if want_md5 else None
        shah = hashlib.sha256() if want_sha256 else None
        pieces: list[bytearray] | None = [] if keep else None
        scratch = None if keep else memoryview(bytearray(min(max(length, 1), _READ_CHUNK)))
        left = length
        while left > 0:
            size = min(left, _READ_CHUNK)
            if pieces is not None:
                piece = bytearray(size)
                view = memoryview(piece)
            else:
                view = scratch[:size]  # type: ignore[index]
            pos = 0
            while pos < size:
                pos += self._readinto(view[pos:])
            if md5h is not None:
                md5h.update(view)
            if shah is not None:
                shah.update(view)
            if pieces is not None:
                pieces.append(piece)
            left -= size
        return (
            pieces,
            md5h.digest() if md5h is not None else None,
            shah.digest() if shah is not None else None,
        )

    def checksum_header(self) -> str | None:
        value = self.headers.get("x-amz-checksum-sha256")
        if value is None:
            return None
        try:
            raw = base64.b64decode(value, validate=True)
        except (binascii.Error, ValueError):
            raw = b""
        if len(raw) != 32:
            raise StoreError(
                400, "InvalidRequest", "Value for x-amz-checksum-sha256 header is invalid."
            )
        return value

    def check_digests(self, md5: bytes | None, sha: bytes | None, ck: str | None) -> None:
        content_md5 = self.headers.get("content-md5")
        if (
            content_md5 is not None
            and md5 is not None
            and content_md5 != base64.b64encode(md5).decode()
        ):
            raise StoreError(
                400, "BadDigest", "The Content-MD5 you specified did not match what we received."
            )
        if ck is not None and sha is not None and base64.b64encode(sha).decode() != ck:
            raise StoreError(
                400,
                "BadDigest",
                "The x-amz-checksum-sha256 you specified did not match the calculated checksum.",
            )


def _split_path(path: str) -> tuple[str, str]:
    parts = path.lstrip("/").split("/", 1)
    return unquote(parts[0]), unquote(parts[1]) if len(parts) > 1 else ""


def _route_of(method: str, query: dict[str, str], key: str) -> str | None:
    if not key:
        return None
    if method == "PUT":
        return "upload_part" if ("uploadId" in query or "partNumber" in query) else "put_object"
    if method == "POST":
        if "uploads" in query:
            return "create_upload"
        return "complete_upload" if "uploadId" in query else None
    if method == "DELETE":
        return "abort_upload" if "uploadId" in query else "delete_object"
    if method == "GET":
        return "get_object"
    if method == "HEAD":
        return "head_object"
    return None


_RANGE = re.compile(r"bytes=(\d*)-(\d*)")


def _parse_range(value: str | None, size: int) -> tuple[int, int] | None | str:
    """(start, end exclusive) of a satisfiable range, None when the header is
    absent or malformed (S3 then sends the whole object), "416" when not
    satisfiable."""
    if value is None:
        return None
    m = _RANGE.fullmatch(value.strip())
    if not m or (not m.group(1) and not m.group(2)):
        return None
    first, last = m.group(1), m.group(2)
    if first:
        start = int(first)
        if last and int(last) < start:
            return None
        if start >= size:
            return "416"
        end = min(size, int(last) + 1) if last else size
        return start, end
    suffix = int(last)
    if suffix == 0 or size == 0:
        return "416"
    return max(0, size - suffix), size


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StrictStore"
    sys_version = ""
    store: StrictStore

    def log_message(self, *args: Any) -> None:  # keep test output quiet
        pass

    def setup(self) -> None:
        super().setup()
        self.store._track(self.connection, True)

    def finish(self) -> None:
        try:
            super().finish()
        finally:
            self.store._track(self.connection, False)

    def _handle(self) -> None:
        store = self.store
        split = urlsplit(self.path)
        query = dict(parse_qsl(split.query, keep_blank_values=True))
        headers = {k.lower(): v.strip() for k, v in self.headers.items()}
        bucket, key = _split_path(split.path)
        route = _route_of(self.command, query, key)
        part = (
            int(query["partNumber"])
            if re.fullmatch(r"[0-9]{1,9}", query.get("partNumber", ""))
            else None
        )
        rec = RequestRecord(
            route=route,
            method=self.command,
            key=key,
            upload_id=query.get("uploadId"),
            part=part,
            query=query,
            headers=headers,
        )
        store._begin(rec)
        ctx = _Request(self, rec, self.command, key, query, headers)
        try:
            try:
                self._serve(ctx, bucket, route)
            except StoreError as err:
                ctx.drain()
                self._send_error(ctx, err)
        except (_Dropped, ConnectionError, TimeoutError):
            self._drop()
        except Exception:  # a bug of the store: keep it visible to the tests
            store.errors.append(traceback.format_exc())
            self._drop()
        finally:
            store._end(rec)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _handle

    def _drop(self) -> None:
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- answers ------------------------------------------------------------
    def _send(
        self,
        ctx: _Request,
        status: int,
        headers: dict[str, str],
        body: Iterable[memoryview | bytes] = (),
        length: int = 0,
    ) -> None:
        fault = ctx.fault
        if fault is not None:
            if fault.stall and fault.stall_at is None and not fault.stall_before_body:
                fault.hold(self.store._closing)
            if fault.drop_response:
                raise _Dropped("fault: response dropped")
        ctx.rec.status = status
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if fault is not None and (fault.no_length or fault.endless):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.send_header("x-amz-request-id", uuid.uuid4().hex[:16].upper())
        self.end_headers()
        if self.command == "HEAD":
            return
        cut = fault.close_after_response_bytes if fault is not None else None
        stall_at = fault.stall_at if fault is not None and fault.stall else None
        sent = 0

        def at_marks() -> None:
            nonlocal stall_at
            if stall_at is not None and sent >= stall_at:
                fault.hold(self.store._closing)  # type: ignore[union-attr]
                stall_at = None
            if cut is not None and sent >= cut:
                self.wfile.flush()
                raise _Dropped("fault: response cut off")

        at_marks()
        for piece in body:
            view = memoryview(piece)
            while len(view):
                stop = len(view)
                for mark in (cut, stall_at):
                    if mark is not None and sent < mark < sent + stop:
                        stop = mark - sent
                self.wfile.write(view[:stop])
                sent += stop
                ctx.rec.bytes_sent = sent
                view = view[stop:]
                at_marks()

    def _send_error(self, ctx: _Request, err: StoreError) -> None:
        ctx.rec.error_code = err.code
        body = (
            b""
            if self.command == "HEAD"
            else err.xml(f"/{self.store.bucket}/{ctx.key}", uuid.uuid4().hex[:16].upper())
        )
        headers = {"Content-Type": "application/xml", **err.headers}
        self._send(ctx, err.status, headers, [body], len(body))

    def _send_xml(
        self, ctx: _Request, status: int, xml: str, headers: dict[str, str] | None = None
    ) -> None:
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n' + xml).encode()
        self._send(
            ctx, status, {"Content-Type": "application/xml", **(headers or {})}, [body], len(body)
        )

    def _etag_headers(self, ctx: _Request, etag: str) -> dict[str, str]:
        fault = ctx.fault
        if fault is None or fault.etag is None:
            return {"ETag": etag}
        if fault.etag == "missing":
            return {}
        if fault.etag == "wrong":
            return {"ETag": f'"{hashlib.md5(b"not-these-bytes" + etag.encode()).hexdigest()}"'}
        return {"ETag": fault.etag}

    def _read_checked(
        self, ctx: _Request, length: int, ck: str | None
    ) -> tuple[list[bytearray] | None, bytes | None, bytes | None]:
        store = self.store
        keep = store.keep_bytes
        want_md5 = store.md5_etags or "content-md5" in ctx.headers
        want_sha = ck is not None or (not keep and store.hash_parts)
        data, md5, sha = ctx.read_body(length, keep=keep, want_sha256=want_sha, want_md5=want_md5)
        ctx.check_digests(md5, sha, ck)
        return data, md5, sha

    def _etag_of(self, md5: bytes | None) -> str:
        if self.store.md5_etags and md5 is not None:
            return f'"{md5.hex()}"'
        return f'"{secrets.token_hex(16)}-1"'

    # -- routes -------------------------------------------------------------
    def _serve(self, ctx: _Request, bucket: str, route: str | None) -> None:
        store = self.store
        fault = store._take_fault(route, ctx.key, ctx.rec.part, ctx.rec.upload_id)
        ctx.fault = ctx.rec.fault = fault
        if fault is not None:
            if fault.action is not None:
                fault.action(ctx.rec)
            if fault.stall and fault.stall_before_body:
                fault.hold(store._closing)
            if fault.vanish_upload and ctx.rec.upload_id:
                store.forget_upload(ctx.rec.upload_id)
            if fault.close_after_request_bytes is not None:
                ctx.read_some(fault.close_after_request_bytes)
                raise _Dropped("fault: request cut off")
            if fault.status is not None:
                code, message = _DEFAULT_ERRORS.get(
                    fault.status, ("InjectedFault", "Injected fault.")
                )
                if fault.status == 404 and route in (
                    "upload_part",
                    "complete_upload",
                    "abort_upload",
                ):
                    code, message = "NoSuchUpload", _no_such_upload().message
                raise StoreError(fault.status, fault.code or code, fault.message or message)
        if bucket != store.bucket:
            raise StoreError(
                404, "NoSuchBucket", "The specified bucket does not exist.", BucketName=bucket
            )
        if route is None:
            raise StoreError(
                405,
                "MethodNotAllowed",
                "The specified method is not allowed against this resource.",
            )
        store._authorize(ctx, expire=bool(fault and fault.expire))
        getattr(self, "_route_" + route)(ctx)

    def _route_put_object(self, ctx: _Request) -> None:
        length = ctx.require_length()
        if length > MAX_PUT_BYTES:
            raise StoreError(
                400,
                "EntityTooLarge",
                "Your proposed upload exceeds the maximum allowed size",
                ProposedSize=length,
                MaxSizeAllowed=MAX_PUT_BYTES,
            )
        ck = ctx.checksum_header()
        data, md5, sha = self._read_checked(ctx, length, ck)
        etag = self._etag_of(md5)
        obj = ObjectInfo(
            key=ctx.key,
            size=length,
            etag=etag,
            sha256=sha.hex() if sha is not None else None,
            chunks=data,
            part_sizes=[length],
            checksum_sha256=ck,
        )
        with self.store._lock:
            self.store._objects[ctx.key] = obj
        headers = self._etag_headers(ctx, etag)
        if ck:
            headers["x-amz-checksum-sha256"] = ck
        self._send(ctx, 200, headers)

    def _route_upload_part(self, ctx: _Request) -> None:
        store = self.store
        number, upload_id = ctx.rec.part, ctx.rec.upload_id
        if number is None or not 1 <= number <= MAX_PART_NUMBER or not upload_id:
            raise StoreError(
                400,
                "InvalidArgument",
                "Part number must be an integer between 1 and 10000, inclusive",
                ArgumentName="partNumber",
                ArgumentValue=ctx.query.get("partNumber", ""),
            )
        length = ctx.require_length()
        ck = ctx.checksum_header()
        with store._lock:
            upload = store._uploads.get(upload_id)
        if upload is None or upload.key != ctx.key:
            raise _no_such_upload()
        if upload.checksum_algorithm == "SHA256" and ck is None:
            raise StoreError(
                400,
                "InvalidRequest",
                "Checksum Type mismatch occurred, expected "
                "checksum Type: sha256, actual checksum Type: null",
            )
        if length > MAX_PUT_BYTES:
            raise StoreError(
                400,
                "EntityTooLarge",
                "Your proposed upload exceeds the maximum allowed size",
                ProposedSize=length,
                MaxSizeAllowed=MAX_PUT_BYTES,
            )
        data, md5, sha = self._read_checked(ctx, length, ck)
        etag = self._etag_of(md5)
        part = PartInfo(
            number, length, etag, ck, sha.hex() if sha is not None and data is None else None, data
        )
        with store._lock:
            upload = store._uploads.get(upload_id)
            if upload is None:
                raise _no_such_upload()
            upload.parts[number] = part
        headers = self._etag_headers(ctx, etag)
        if ck:
            headers["x-amz-checksum-sha256"] = ck
        self._send(ctx, 200, headers)

    def _route_create_upload(self, ctx: _Request) -> None:
        ctx.drain()
        algo = ctx.headers.get("x-amz-checksum-algorithm")
        upload_id = self.store.create_upload(ctx.key, algo)
        self._send_xml(
            ctx,
            200,
            (
                "<InitiateMultipartUploadResult>"
                f"<Bucket>{escape(self.store.bucket)}</Bucket><Key>{escape(ctx.key)}</Key>"
                f"<UploadId>{upload_id}</UploadId></InitiateMultipartUploadResult>"
            ),
        )

    def _route_complete_upload(self, ctx: _Request) -> None:
        length = ctx.require_length()
        pieces, _, _ = ctx.read_body(length, keep=True, want_sha256=False, want_md5=False)
        try:
            root = ET.fromstring(b"".join(pieces or ()))
            parts = []
            for el in root:
                if el.tag.rsplit("}", 1)[-1] != "Part":
                    continue
                fields = {c.tag.rsplit("}", 1)[-1]: (c.text or "") for c in el}
                parts.append(
                    {
                        "PartNumber": int(fields["PartNumber"]),
                        "ETag": fields["ETag"],
                        "ChecksumSHA256": fields.get("ChecksumSHA256"),
                    }
                )
        except (ET.ParseError, KeyError, ValueError):
            raise StoreError(
                400,
                "MalformedXML",
                "The XML you provided was not well-formed "
                "or did not validate against our published schema.",
            ) from None
        obj = self.store.complete_upload(ctx.key, ctx.rec.upload_id or "", parts)
        self._send_xml(
            ctx,
            200,
            (
                "<CompleteMultipartUploadResult>"
                f"<Location>{self.store.url}/{self.store.bucket}/{escape(quote(ctx.key))}</Location>"
                f"<Bucket>{escape(self.store.bucket)}</Bucket><Key>{escape(ctx.key)}</Key>"
                f"<ETag>{escape(obj.etag)}</ETag></CompleteMultipartUploadResult>"
            ),
        )

    def _route_abort_upload(self, ctx: _Request) -> None:
        ctx.drain()
        self.store.abort_upload(ctx.rec.upload_id or "", ctx.key)
        self._send(ctx, 204, {})

    def _route_delete_object(self, ctx: _Request) -> None:
        ctx.drain()
        self.store.delete_object(ctx.key)
        self._send(ctx, 204, {})

    def _route_head_object(self, ctx: _Request) -> None:
        self._route_get_object(ctx)

    def _route_get_object(self, ctx: _Request) -> None:
        ctx.drain()
        obj = self.store.object_info(ctx.key)
        if obj is None:
            raise StoreError(404, "NoSuchKey", "The specified key does not exist.", Key=ctx.key)
        if obj.chunks is None and self.command != "HEAD":
            raise StoreError(501, "NotImplemented", "This store kept no bytes of the object.")
        fault = ctx.fault
        headers = {
            "Accept-Ranges": "bytes",
            "Content-Type": "application/octet-stream",
            **self._etag_headers(ctx, obj.etag),
        }
        if obj.content_encoding:
            headers["Content-Encoding"] = obj.content_encoding
        wanted = (
            None
            if fault is not None and fault.ignore_range
            else _parse_range(ctx.headers.get("range"), obj.size)
        )
        if wanted == "416":
            raise StoreError(
                416,
                "InvalidRange",
                "The requested range is not satisfiable",
                headers={"Content-Range": f"bytes */{obj.size}"},
                RangeRequested=ctx.headers.get("range", ""),
                ActualObjectSize=obj.size,
            )
        status, start, end = 200, 0, obj.size
        if isinstance(wanted, tuple):
            status, (start, end) = 206, wanted
            headers["Content-Range"] = f"bytes {start}-{end - 1}/{obj.size}"
        if self.command == "HEAD":
            self._send(ctx, status, headers, (), end - start)
            return
        body: Iterable[memoryview | bytes] = obj.iter_range(start, end)
        length = end - start
        if (
            fault is not None
            and fault.compress
            and (fault.compress == "always" or "gzip" in ctx.headers.get("accept-encoding", ""))
        ):
            packed = gzip.compress(b"".join(bytes(v) for v in body), compresslevel=1)
            headers["Content-Encoding"] = "gzip"
            body, length = [packed], len(packed)
        if fault is not None and fault.endless:
            body = self._endless(body, fault.endless)
        self._send(ctx, status, headers, body, length)

    def _endless(
        self, body: Iterable[memoryview | bytes], most: int
    ) -> Iterator[memoryview | bytes]:
        yield from body
        filler = b"\0" * 65536
        for _ in range(-(-most // len(filler))):
            if self.store._closing.is_set():
                return
            yield filler


# -- a store in its own process ---------------------------------------------


class _StoreProcess(BaseManager):
    pass


class _ChildStore(StrictStore):
    def start(self) -> None:  # type: ignore[override]  # the store itself cannot be pickled
        super().start()


_StoreProcess.register(
    "StrictStore",
    _ChildStore,
    exposed=(
        "start",
        "close",
        "now",
        "advance_clock",
        "mint",
        "presign_put",
        "presign_part",
        "put_generated",
        "presign_get",
        "presign_create",
        "presign_complete",
        "presign_abort",
        "put_object",
        "get_object",
        "object_info",
        "has_object",
        "object_sha256",
        "delete_object",
        "keys",
        "create_upload",
        "list_uploads",
        "upload_parts",
        "abort_upload",
        "forget_upload",
        "complete_upload",
        "inject",
        "fail",
        "clear_faults",
        "requests_to",
        "count",
        "wait_for",
        "object_matches",
        "bytes_received",
        "part_bytes_received",
        "max_in_flight",
        "reset_counters",
        "base_url",
        "internal_errors",
    ),
)


@contextmanager
def store_process(**kwargs: Any) -> Iterator[Any]:
    """A started StrictStore in a child process (so that its threads do not share
    the GIL with the client being measured), reached through a proxy with the same
    methods; `base_url()` gives its address. The process ends with the block."""
    manager = _StoreProcess(ctx=multiprocessing.get_context("spawn"))
    manager.start()
    try:
        store = manager.StrictStore(**kwargs)  # type: ignore[attr-defined]
        store.start()
        try:
            yield store
        finally:
            store.close()
    finally:
        manager.shutdown()
