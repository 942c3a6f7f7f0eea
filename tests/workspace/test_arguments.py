"""The workspace entry points refuse plain mistakes by name, before any
request: the loopback service then has nothing recorded."""

from __future__ import annotations

import pytest

import nubera.workspace as ws


@pytest.fixture
def built(tmp_path):
    (tmp_path / "proj").mkdir()
    (tmp_path / "proj" / "a.txt").write_text("a")
    return ws.build_manifest(ws.Workspace(root=tmp_path / "proj"))


@pytest.fixture
def client(fake_service):
    fake_service.route("POST", r".*", json={"put_urls": {}})
    fake_service.route("GET", r".*", json={"artifacts": []})
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key) as c:
        yield c


ENDPOINTS = {
    "create_endpoint": "/c",
    "presign_parts_endpoint": "/p",
    "complete_endpoint": "/d",
    "abort_endpoint": "/a",
}
A_FILE = "proj/a.txt"
SHA = "ab" * 32


def multipart(c, tmp, sha="ab" * 32, endpoints=ENDPOINTS, path=A_FILE):
    return c.upload_blob_multipart(sha, tmp / path, 1, 5 * 2**20, endpoints)


REFUSED = [
    pytest.param(
        lambda b, c, tmp: c.download_artifact_to_file("http://h/a?X-Sig=s", tmp / "nope" / "x"),
        ValueError,
        r"^dest must name a file in an existing directory, but '.*nope' is none$",
        id="download into a missing directory",
    ),
    pytest.param(
        lambda b, c, tmp: c.download_artifact_to_file("http://h/a?X-Sig=s", tmp),
        ValueError,
        r"^dest must name a file, got the directory '.*'$",
        id="download onto a directory",
    ),
    pytest.param(
        lambda b, c, tmp: c.download_artifact_to_file("http://h/a", ""),
        ValueError,
        r"^dest must be a non-empty path",
        id="download to an empty path",
    ),
    pytest.param(
        lambda b, c, tmp: c.download_artifact_to_file("not a url?X-Sig=s", tmp / "x"),
        ValueError,
        r"^get_url must be an http or https URL \(its text is not shown: it may be signed\)$",
        id="download from what is no URL",
    ),
    pytest.param(
        lambda b, c, tmp: c.download_artifact("not a url"),
        ValueError,
        r"^get_url must be an http or https URL",
        id="download_artifact from what is no URL",
    ),
    pytest.param(
        lambda b, c, tmp: c.download_artifact(None),
        TypeError,
        r"^get_url must be an http or https URL, got NoneType$",
        id="download_artifact from None",
    ),
    pytest.param(
        lambda b, c, tmp: c.upload_blob("http://h/put", tmp),
        ValueError,
        r"^path must name a file, got the directory '.*'$",
        id="upload a directory",
    ),
    pytest.param(
        lambda b, c, tmp: c.upload_blob("not a url", tmp / A_FILE),
        ValueError,
        r"^put_url must be an http or https URL",
        id="upload to what is no URL",
    ),
    pytest.param(
        lambda b, c, tmp: c.upload_blob_single("http://h/put", tmp),
        ValueError,
        r"^path must name a file, got the directory",
        id="upload_blob_single a directory",
    ),
    pytest.param(
        lambda b, c, tmp: c.upload_blob("http://h/put", 5),
        TypeError,
        r"^path must be a non-empty path \(str or os.PathLike\), got int$",
        id="upload a number",
    ),
    pytest.param(
        lambda b, c, tmp: multipart(c, tmp, sha=""),
        ValueError,
        r"^sha must be a SHA-256 digest \(64 hexadecimal digits\), got ''$",
        id="multipart without a digest",
    ),
    pytest.param(
        lambda b, c, tmp: multipart(c, tmp, endpoints={"abort_endpoint": "/a"}),
        ValueError,
        r"^endpoints must hold 'create_endpoint', a non-empty str$",
        id="multipart without a create endpoint",
    ),
    pytest.param(
        lambda b, c, tmp: multipart(c, tmp, endpoints={**ENDPOINTS, "complete_endpoint": ""}),
        ValueError,
        r"^endpoints\['complete_endpoint'\] must be a non-empty str, got an empty str$",
        id="multipart with an empty endpoint",
    ),
    pytest.param(
        lambda b, c, tmp: multipart(c, tmp, endpoints="/c"),
        TypeError,
        r"^endpoints must be a mapping of str, got str$",
        id="multipart endpoints as text",
    ),
    pytest.param(
        lambda b, c, tmp: multipart(c, tmp, path="proj"),
        ValueError,
        r"^path must name a file, got the directory",
        id="multipart a directory",
    ),
    pytest.param(
        lambda b, c, tmp: ws.download_outputs("job-1", c, output_dir=tmp / A_FILE),
        ValueError,
        r"^output_dir must be a directory, got the file '.*a.txt'$",
        id="outputs into a file",
    ),
    pytest.param(
        lambda b, c, tmp: ws.upload_workspace("job-1", "manifest", c),
        TypeError,
        r"^built must be a BuiltManifest, got str$",
        id="built as text",
    ),
    pytest.param(
        lambda b, c, tmp: ws.upload_workspace("job-1", b, "x"),
        TypeError,
        r"^client must be a WorkspaceClient, got str$",
        id="client as text",
    ),
    pytest.param(
        lambda b, c, tmp: ws.upload_workspace("job-1", b, c, max_workers="4"),
        TypeError,
        r"^max_workers must be an int, got str$",
        id="width as text",
    ),
    pytest.param(
        lambda b, c, tmp: ws.upload_workspace("job-1", b, c, max_workers=2.0),
        TypeError,
        r"^max_workers must be an int, got float$",
        id="width as float",
    ),
    pytest.param(
        lambda b, c, tmp: ws.upload_workspace("job-1", b, c, on_file=5),
        TypeError,
        r"^on_file must be callable or None, got int$",
        id="upload on_file not callable",
    ),
    pytest.param(
        lambda b, c, tmp: ws.upload_workspace("job-1", b, c, on_plan="print"),
        TypeError,
        r"^on_plan must be callable or None, got str$",
        id="on_plan not callable",
    ),
    pytest.param(
        lambda b, c, tmp: ws.download_outputs("job-1", c, output_dir=5),
        TypeError,
        r"^output_dir must be a str, an os.PathLike or None, got int$",
        id="output_dir a number",
    ),
    pytest.param(
        lambda b, c, tmp: ws.download_outputs("job-1", "x"),
        TypeError,
        r"^client must be a WorkspaceClient, got str$",
        id="download client as text",
    ),
    pytest.param(
        lambda b, c, tmp: ws.download_outputs("job-1", c, on_file=[]),
        TypeError,
        r"^on_file must be callable or None, got list$",
        id="download on_file a list",
    ),
    pytest.param(
        lambda b, c, tmp: ws.download_outputs("job-1", c, max_workers="2"),
        TypeError,
        r"^max_workers must be an int or None, got str$",
        id="download width as text",
    ),
    pytest.param(
        lambda b, c, tmp: c.upload_blob_multipart(
            "ab" * 32,
            tmp / "proj" / "a.txt",
            -1,
            5 * 2**20,
            {
                "create_endpoint": "/c",
                "presign_parts_endpoint": "/p",
                "complete_endpoint": "/d",
                "abort_endpoint": "/a",
            },
        ),
        ValueError,
        r"^size must be an int >= 0, got -1$",
        id="negative blob size",
    ),
    pytest.param(
        lambda b, c, tmp: c.post_manifest("job-1", None),
        TypeError,
        r"^manifest must be a dict, got NoneType$",
        id="manifest None",
    ),
    pytest.param(
        lambda b, c, tmp: c.post_manifest("", {}),
        ValueError,
        r"^job_id must be a non-empty str or an int, got an empty str$",
        id="manifest of no job",
    ),
    pytest.param(
        lambda b, c, tmp: c.presign_blobs("/p", "abc"),
        TypeError,
        r"^shas must be a list of str, got str$",
        id="digests as one text",
    ),
    pytest.param(
        lambda b, c, tmp: c.presign_blobs("/p", [None]),
        TypeError,
        r"^shas must be a list of str, got NoneType at index 0$",
        id="digest None",
    ),
    pytest.param(
        lambda b, c, tmp: c.multipart_create("/c", None),
        TypeError,
        r"^sha must be a non-empty str, got NoneType$",
        id="create without a digest",
    ),
    pytest.param(
        lambda b, c, tmp: c.multipart_presign_parts("/p", SHA, "u", "12"),
        TypeError,
        r"^part_numbers must be a list of int, got str$",
        id="part numbers as text",
    ),
    pytest.param(
        lambda b, c, tmp: c.multipart_presign_parts("/p", SHA, "u", [-1, 0]),
        ValueError,
        r"^part_numbers\[0\] must be an int >= 1, got -1$",
        id="part numbers below 1",
    ),
    pytest.param(
        lambda b, c, tmp: c.multipart_presign_parts("/p", SHA, "u", [1, 2.0]),
        TypeError,
        r"^part_numbers\[1\] must be an int >= 1, got float$",
        id="part number a float",
    ),
    pytest.param(
        lambda b, c, tmp: c.multipart_presign_parts("/p", SHA, None, [1]),
        TypeError,
        r"^upload_id must be a non-empty str, got NoneType$",
        id="presign parts of no upload",
    ),
    pytest.param(
        lambda b, c, tmp: c.multipart_presign_parts("/p", SHA, "u", [1], checksums=["x"]),
        TypeError,
        r"^checksums must be a dict of str or None, got list$",
        id="checksums a list",
    ),
    pytest.param(
        lambda b, c, tmp: c.multipart_presign_parts("/p", SHA, "u", [1], checksums={"1": 5}),
        TypeError,
        r"^checksums\['1'\] must be a str, got int$",
        id="a checksum a number",
    ),
    pytest.param(
        lambda b, c, tmp: c.multipart_complete("/d", SHA, "u", None),
        TypeError,
        r"^parts must be a list of dict, got NoneType$",
        id="complete without parts",
    ),
    pytest.param(
        lambda b, c, tmp: c.multipart_complete("/d", SHA, "u", [{"PartNumber": "1"}]),
        TypeError,
        r"^parts\[0\]\['PartNumber'\] must be an int >= 1, got str$",
        id="part number of a part as text",
    ),
    pytest.param(
        lambda b, c, tmp: c.multipart_complete("/d", SHA, "u", [{"PartNumber": 1}, {"ETag": "e"}]),
        ValueError,
        r"^parts\[1\] must hold 'PartNumber'$",
        id="part without its number",
    ),
    pytest.param(
        lambda b, c, tmp: c.multipart_complete("/d", SHA, "u", [{"PartNumber": 1, "ETag": None}]),
        TypeError,
        r"^parts\[0\]\['ETag'\] must be a str, got NoneType$",
        id="part with an ETag None",
    ),
    pytest.param(
        lambda b, c, tmp: c.upload_blob("http://h/put", tmp / A_FILE, sha256="zz"),
        ValueError,
        r"^sha256 must be a SHA-256 digest \(64 hexadecimal digits\), got 'zz'$",
        id="upload_blob with a digest that is none",
    ),
    pytest.param(
        lambda b, c, tmp: c.upload_blob_single("http://h/put", tmp / A_FILE, checksum_b64=5),
        TypeError,
        r"^checksum_b64 must be a str or None, got int$",
        id="checksum a number",
    ),
    pytest.param(
        lambda b, c, tmp: c.upload_blob_single("http://h/put", tmp / A_FILE, checksum_b64="abc"),
        ValueError,
        r"^checksum_b64 must be the base64 text of a SHA-256 digest, got 'abc'$",
        id="checksum that names no digest",
    ),
    pytest.param(
        lambda b, c, tmp: c.upload_blob_single("http://h/put", tmp / A_FILE, remint="again"),
        TypeError,
        r"^remint must be callable or None, got str$",
        id="remint not callable",
    ),
    pytest.param(
        lambda b, c, tmp: c.upload_blob_multipart(
            SHA, tmp / A_FILE, 1, 5 * 2**20, ENDPOINTS, concurrency=-1
        ),
        ValueError,
        r"^concurrency must be an int >= 1, got -1$",
        id="multipart concurrency below 1",
    ),
    pytest.param(
        lambda b, c, tmp: c.upload_blob_multipart(
            SHA, tmp / A_FILE, 1, 5 * 2**20, ENDPOINTS, concurrency="2"
        ),
        TypeError,
        r"^concurrency must be an int >= 1, got str$",
        id="multipart concurrency as text",
    ),
    pytest.param(
        lambda b, c, tmp: c.download_artifact_to_file("http://h/a", tmp / "x", on_progress=5),
        TypeError,
        r"^on_progress must be callable or None, got int$",
        id="download on_progress not callable",
    ),
    pytest.param(
        lambda b, c, tmp: ws.merge_pool_entries(None, []),
        TypeError,
        r"^built must be a BuiltManifest, got NoneType$",
        id="merge into nothing",
    ),
    pytest.param(
        lambda b, c, tmp: ws.merge_pool_entries(b, "abc"),
        TypeError,
        r"^entries must be a list of mappings, got str$",
        id="merge entries as text",
    ),
    pytest.param(
        lambda b, c, tmp: ws.detect_windows_absolute_paths(func=5),
        TypeError,
        r"^func must be callable or None, got int$",
        id="detect in a number",
    ),
    pytest.param(
        lambda b, c, tmp: ws.detect_windows_absolute_paths(args="C:\\data"),
        TypeError,
        r"^args must be a list of values, got str$",
        id="detect args as one text",
    ),
    pytest.param(
        lambda b, c, tmp: ws.detect_windows_absolute_paths(kwargs=[("a", "C:\\x")]),
        TypeError,
        r"^kwargs must be a mapping or None, got list$",
        id="detect kwargs as pairs",
    ),
    pytest.param(
        lambda b, c, tmp: ws.detect_windows_absolute_paths(uploads=5),
        TypeError,
        r"^uploads must be a list of Upload, got int$",
        id="detect uploads a number",
    ),
    pytest.param(
        lambda b, c, tmp: ws.warn_windows_absolute_paths(5),
        TypeError,
        r"^findings must be a list of \(label, path\) tuples, got int$",
        id="warn a number",
    ),
    pytest.param(
        lambda b, c, tmp: ws.warn_windows_absolute_paths([("a", "C:\\x"), ["b", "D:\\y"]]),
        TypeError,
        r"^findings\[1\] must be a \(label, path\) tuple, got list$",
        id="warn a finding as a list",
    ),
    pytest.param(
        lambda b, c, tmp: ws.warn_windows_absolute_paths([("a", 5)]),
        TypeError,
        r"^findings\[0\] must hold a str or None, got int$",
        id="warn a finding of a number",
    ),
    pytest.param(
        lambda b, c, tmp: ws.MultipartAttempt(c, SHA, tmp / A_FILE, -1, 5, False, tmp / "j"),
        ValueError,
        r"^size must be an int >= 0, got -1$",
        id="attempt of a negative size",
    ),
    pytest.param(
        lambda b, c, tmp: ws.MultipartAttempt(c, None, tmp / A_FILE, 1, 5, False, tmp / "j"),
        TypeError,
        r"^sha must be a non-empty str, got NoneType$",
        id="attempt without a digest",
    ),
    pytest.param(
        lambda b, c, tmp: ws.WorkspaceClient("http://h", "key", progress=5),
        TypeError,
        r"^progress must be callable or None, got int$",
        id="progress not callable",
    ),
    pytest.param(
        lambda b, c, tmp: ws.WorkspaceClient("", "key"),
        ValueError,
        r"^api_url must be a non-empty str, got an empty str$",
        id="empty URL",
    ),
    pytest.param(
        lambda b, c, tmp: ws.WorkspaceClient("ftp://x", "key"),
        ValueError,
        r"^api_url must be an http or https URL, got 'ftp://x'$",
        id="ftp URL",
    ),
    pytest.param(
        lambda b, c, tmp: ws.WorkspaceClient("https://", "key"),
        ValueError,
        r"^api_url must be an http or https URL, got 'https://'$",
        id="URL without host",
    ),
    pytest.param(
        lambda b, c, tmp: ws.WorkspaceClient("http://h", " "),
        ValueError,
        r"^api_key must be printable ASCII without white space; character 1 of 1 is U\+0020$",
        id="a blank key",
    ),
    pytest.param(
        lambda b, c, tmp: ws.WorkspaceClient("http://h", "sk-live-7f3a9c2e5b\n"),
        ValueError,
        r"^api_key must be printable ASCII without white space; character 19 of 19 is U\+000A$",
        id="a key read from a file",
    ),
    pytest.param(
        lambda b, c, tmp: ws.WorkspaceClient("http://h", "k\x00"),
        ValueError,
        r"^api_key must be printable ASCII .* is U\+0000$",
        id="a key with a NUL",
    ),
    pytest.param(
        lambda b, c, tmp: ws.WorkspaceClient("http://h", "\ud800"),
        ValueError,
        r"^api_key must be printable ASCII .* is U\+D800$",
        id="a key that is not Unicode text",
    ),
    pytest.param(
        lambda b, c, tmp: ws.WorkspaceClient("http://h", "key", timeout=0),
        ValueError,
        r"^timeout must be a positive number, got 0$",
        id="zero timeout",
    ),
    pytest.param(
        lambda b, c, tmp: ws.WorkspaceClient("http://h", "key", timeout="60"),
        TypeError,
        r"^timeout must be a positive number, got str$",
        id="timeout as text",
    ),
]


@pytest.mark.parametrize("call, error, message", REFUSED)
def test_refused_before_any_request(
    fake_service, built, client, tmp_path, monkeypatch, call, error, message
):
    monkeypatch.setenv("NUBERA_CACHE_DIR", str(tmp_path / "cache"))
    files = sorted(tmp_path.rglob("*"))
    with pytest.raises(error, match=message):
        call(built, client, tmp_path)
    assert fake_service.requests == []
    # Nothing written either: no journal, no download, no directory.
    assert sorted(tmp_path.rglob("*")) == files


def test_the_valid_calls_beside_the_refused_ones_still_work(fake_service, client, tmp_path):
    # Presigned URLs carry no bearer key.
    fake_service.route("PUT", r".*", status=200, auth=False)
    fake_service.route("GET", r"/a", body=b"hello", auth=False)
    (tmp_path / "f.txt").write_text("x")
    client.upload_blob(f"{fake_service.url}/put", str(tmp_path / "f.txt"))
    client.download_artifact_to_file(f"{fake_service.url}/a", tmp_path / "got")
    assert (tmp_path / "got").read_bytes() == b"hello"
    assert ws.download_outputs("job-1", client, output_dir=tmp_path / "new") == []
    assert [r.method for r in fake_service.requests] == ["PUT", "GET", "GET", "POST"]


def test_callbacks_and_widths_as_given_are_taken(fake_service, built, client):
    # The checks let the documented forms through: the upload then runs.
    plans = []
    ws.upload_workspace("job-1", built, client, on_plan=lambda *a: plans.append(a), max_workers=1)
    assert plans and fake_service.requests
