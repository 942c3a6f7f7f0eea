"""An S3-compatible object store for tests: moto's server in a subprocess on
127.0.0.1, with helpers that presign PUT, GET and multipart part URLs."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import time
from typing import Any

import httpx

REGION = "us-east-1"
ACCESS_KEY = "fake-access-key"
SECRET_KEY = "fake-secret-key"


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class ObjectStore:
    def __init__(self, bucket: str = "nubera-test", *, part_min_size: int = 1) -> None:
        self.bucket = bucket
        port = _free_port()
        self.endpoint = f"http://127.0.0.1:{port}"
        env = dict(
            os.environ,
            AWS_ACCESS_KEY_ID=ACCESS_KEY,
            AWS_SECRET_ACCESS_KEY=SECRET_KEY,
            AWS_DEFAULT_REGION=REGION,
            # Small parts keep multipart tests quick; S3's own floor is 5 MiB.
            S3_UPLOAD_PART_MIN_SIZE=str(part_min_size),
        )
        self._proc = subprocess.Popen(
            [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self._wait_ready()
        import boto3
        from botocore.config import Config

        self.client = boto3.client(
            "s3",
            endpoint_url=self.endpoint,
            region_name=REGION,
            aws_access_key_id=ACCESS_KEY,
            aws_secret_access_key=SECRET_KEY,
            config=Config(signature_version="s3v4", s3={"addressing_style": "path"}),
        )
        self.client.create_bucket(Bucket=bucket)

    def _wait_ready(self, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                raise RuntimeError("moto server exited early")
            try:
                httpx.get(self.endpoint + "/", timeout=1.0)
                return
            except httpx.TransportError:
                time.sleep(0.05)
        self.close()
        raise RuntimeError("moto server did not start")

    def close(self) -> None:
        self._proc.terminate()
        try:
            self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()

    # -- presigning -----------------------------------------------------
    def _presign(self, op: str, expires: int = 600, **params: Any) -> str:
        return self.client.generate_presigned_url(
            op, Params={"Bucket": self.bucket, **params}, ExpiresIn=expires
        )

    def presign_put(self, key: str, checksum_sha256: str | None = None) -> str:
        extra = {"ChecksumSHA256": checksum_sha256} if checksum_sha256 else {}
        return self._presign("put_object", Key=key, **extra)

    def presign_get(self, key: str) -> str:
        return self._presign("get_object", Key=key)

    def create_multipart(self, key: str) -> str:
        return self.client.create_multipart_upload(Bucket=self.bucket, Key=key)["UploadId"]

    def presign_part(self, key: str, upload_id: str, part_number: int) -> str:
        return self._presign("upload_part", Key=key, UploadId=upload_id, PartNumber=part_number)

    def complete_multipart(self, key: str, upload_id: str, parts: list[tuple[int, str]]) -> None:
        self.client.complete_multipart_upload(
            Bucket=self.bucket,
            Key=key,
            UploadId=upload_id,
            MultipartUpload={"Parts": [{"PartNumber": n, "ETag": etag} for n, etag in parts]},
        )

    # -- direct access --------------------------------------------------
    def get(self, key: str) -> bytes:
        return self.client.get_object(Bucket=self.bucket, Key=key)["Body"].read()

    def put(self, key: str, data: bytes) -> None:
        self.client.put_object(Bucket=self.bucket, Key=key, Body=data)

    def exists(self, key: str) -> bool:
        try:
            self.client.head_object(Bucket=self.bucket, Key=key)
            return True
        except self.client.exceptions.ClientError:
            return False
