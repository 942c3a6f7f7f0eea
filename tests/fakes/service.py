"""A threaded fake of the service's HTTP API on 127.0.0.1.

Routes are registered per test; every request is recorded; faults (a status
for the next N requests, a dropped connection, a connection cut in the middle
of the request body, a delay) are injected on demand.
"""

from __future__ import annotations

import json as jsonlib
import re
import socket
import threading
from collections.abc import Callable
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qs, urlsplit


@dataclass
class Recorded:
    method: str
    path: str
    query: dict[str, list[str]]
    headers: dict[str, str]
    body: bytes
    # The request target exactly as sent: http.server folds a leading "//"
    # of the path into "/", and percent-escapes stay as they came.
    target: str = ""

    def json(self) -> Any:
        return jsonlib.loads(self.body)


@dataclass
class Reply:
    status: int = 200
    json: Any = None
    body: bytes = b""
    headers: dict[str, str] = field(default_factory=dict)

    def encoded(self) -> tuple[bytes, dict[str, str]]:
        headers = dict(self.headers)
        if self.json is not None:
            headers.setdefault("Content-Type", "application/json")
            return jsonlib.dumps(self.json).encode(), headers
        return self.body, headers


Handler = Callable[[Recorded], Reply]


@dataclass
class _Route:
    method: str
    pattern: re.Pattern[str]
    handler: Handler
    auth: bool


@dataclass
class _Fault:
    method: str
    pattern: re.Pattern[str]
    kind: str  # "status" | "pass" | "drop" | "cut" | "delay"
    value: float
    remaining: int
    headers: dict[str, str] = field(default_factory=dict)  # sent with a "status" fault

    def matches(self, method: str, path: str) -> bool:
        return self.remaining > 0 and self.method == method and bool(self.pattern.fullmatch(path))


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    # Pools of clients connect in bursts; the default backlog of 5 drops SYNs
    # and turns each burst into a one-second retransmit.
    request_queue_size = 128


class FakeService:
    def __init__(self, api_key: str = "test-key") -> None:
        self.api_key = api_key
        self.requests: list[Recorded] = []
        self._routes: list[_Route] = []
        self._faults: list[_Fault] = []
        self._lock = threading.Lock()
        self._closing = threading.Event()
        self._server = _Server(("127.0.0.1", 0), self._make_handler())
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(
            target=self._server.serve_forever, args=(0.05,), name="fake-service", daemon=True
        )

    # -- life cycle -----------------------------------------------------
    def start(self) -> FakeService:
        self._thread.start()
        return self

    def close(self) -> None:
        self._closing.set()  # ends delays early: their requests are dropped
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

    # -- configuration --------------------------------------------------
    def route(
        self,
        method: str,
        path: str,
        handler: Handler | None = None,
        *,
        status: int = 200,
        json: Any = None,
        body: bytes = b"",
        headers: dict[str, str] | None = None,
        auth: bool = True,
    ) -> None:
        if handler is None:
            fixed = Reply(status=status, json=json, body=body, headers=dict(headers or {}))
            handler = lambda _req: fixed  # noqa: E731
        with self._lock:
            # Newest registration wins, so a test can override a default route.
            self._routes.insert(0, _Route(method.upper(), re.compile(path), handler, auth))

    def fail(
        self,
        method: str,
        path: str,
        status: int,
        times: int = 1,
        *,
        headers: dict[str, str] | None = None,
    ) -> None:
        """Answer the next `times` requests with `status` (and these headers)."""
        self._add_fault(method, path, "status", status, times, headers)

    def drop(self, method: str, path: str, times: int = 1) -> None:
        self._add_fault(method, path, "drop", 0, times)

    def delay(self, method: str, path: str, seconds: float, times: int = 1) -> None:
        self._add_fault(method, path, "delay", seconds, times)

    def cut(self, method: str, path: str, after_bytes: int, times: int = 1) -> None:
        """Close the connection once `after_bytes` of the request body were
        read, before the rest arrives and without a reply."""
        self._add_fault(method, path, "cut", after_bytes, times)

    def statuses(self, method: str, path: str, sequence: list[int | None]) -> None:
        """Answer the next requests with these statuses in turn; None lets
        that request through to its route."""
        for status in sequence:
            self._add_fault(method, path, "pass" if status is None else "status", status or 0, 1)

    def _add_fault(
        self,
        method: str,
        path: str,
        kind: str,
        value: float,
        times: int,
        headers: dict[str, str] | None = None,
    ) -> None:
        with self._lock:
            self._faults.append(
                _Fault(method.upper(), re.compile(path), kind, value, times, dict(headers or {}))
            )

    def requests_to(self, method: str, path: str) -> list[Recorded]:
        pattern = re.compile(path)
        return [
            r
            for r in list(self.requests)
            if r.method == method.upper() and pattern.fullmatch(r.path)
        ]

    # -- serving --------------------------------------------------------
    def _take_fault(self, method: str, path: str, only: str | None = None) -> _Fault | None:
        # Faults apply in the order they were injected, one per request. A cut
        # is taken before the body is read, and only when it is next in line.
        with self._lock:
            for fault in self._faults:
                if fault.matches(method, path):
                    if only is not None and fault.kind != only:
                        return None
                    fault.remaining -= 1
                    return fault
        return None

    def _find_route(self, method: str, path: str) -> _Route | None:
        with self._lock:
            for route in self._routes:
                if route.method == method and route.pattern.fullmatch(path):
                    return route
        return None

    def _respond(self, req: Recorded) -> Reply | None:
        fault = self._take_fault(req.method, req.path)
        if fault is not None:
            if fault.kind == "drop":
                return None
            if fault.kind == "status":
                return Reply(
                    status=int(fault.value),
                    json={"detail": "injected fault"},
                    headers=dict(fault.headers),
                )
            if fault.kind == "delay" and self._closing.wait(fault.value):
                return None
        route = self._find_route(req.method, req.path)
        if route is None:
            return Reply(status=404, json={"detail": "not found"})
        if route.auth and req.headers.get("authorization") != f"Bearer {self.api_key}":
            return Reply(status=401, json={"detail": "bad api key"})
        return route.handler(req)

    def _make_handler(self) -> type[BaseHTTPRequestHandler]:
        service = self

        class _Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: Any) -> None:  # keep test output quiet
                pass

            def _read_body(self) -> bytes:
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    chunks = []
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            self.rfile.readline()
                            return b"".join(chunks)
                        chunks.append(self.rfile.read(size))
                        self.rfile.readline()
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            def _hang_up(self) -> None:
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

            def _handle(self) -> None:
                parts = urlsplit(self.path)
                cut = service._take_fault(self.command, parts.path, only="cut")
                if cut is not None:
                    declared = int(self.headers.get("Content-Length") or 0)
                    body = self.rfile.read(min(int(cut.value), declared))
                else:
                    body = self._read_body()
                req = Recorded(
                    method=self.command,
                    path=parts.path,
                    query=parse_qs(parts.query, keep_blank_values=True),
                    headers={k.lower(): v for k, v in self.headers.items()},
                    body=body,
                    target=self.requestline.split(" ")[1],
                )
                with service._lock:
                    service.requests.append(req)
                reply = None if cut is not None else service._respond(req)
                if reply is None:
                    self._hang_up()
                    return
                body, headers = reply.encoded()
                try:
                    self.send_response(reply.status)
                    for name, value in headers.items():
                        self.send_header(name, value)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    # The client gave up first (a timeout over a delayed reply).
                    self.close_connection = True

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle

        return _Handler
