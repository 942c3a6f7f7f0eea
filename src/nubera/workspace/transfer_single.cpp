// Presigned single-blob upload of WorkspaceClient: one streamed PUT of the
// whole file with retries, URL re-minting and the SHA-256 checksum header, and
// the re-hash that refuses a file changed since its manifest was built.
#include "transfer.hpp"

#include "workspace_settings.hpp"

#include <openssl/evp.h>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

// Returns the first `n` items of `text` by sequence slicing. A shorter text comes back whole. The
// mismatch message uses it to show 12 digits of each digest.
nb::object slice_head(nb::handle text, Py_ssize_t n) {
    PyObject *r = PySequence_GetSlice(text.ptr(), 0, n);
    if (!r) throw_py();
    return nb::steal(r);
}

// The checksum header is added only for a value that is neither None nor falsy, so an empty string
// sends no header. Content-Length is the file's size as `stat` reports it when the headers are
// built.
nb::dict put_headers(nb::handle path, nb::handle checksum_b64) {
    nb::dict h;
    if (!checksum_b64.is_none() && truthy(checksum_b64)) h["x-amz-checksum-sha256"] = checksum_b64;
    h["Content-Length"] = nb::str(nb::object(path.attr("stat")().attr("st_size")));
    return h;
}

// Makes one attempt. Headers and the HTTP client are fetched afresh each time, so a retry sees the
// file's size at that moment. The open binary file is passed as `content`, so the body is streamed
// rather than read into memory first.
void put_file_once(nb::handle self, nb::handle url, nb::handle path, nb::handle checksum_b64) {
    nb::dict h = put_headers(path, checksum_b64);
    nb::object client = self.attr("_transfer_http_client")();
    nb::object file = nb::module_::import_("io").attr("open")(path, "rb");
    try {
        nb::object resp = client.attr("put")(url, "content"_a = file, "headers"_a = h);
        resp.attr("raise_for_status")();
    } catch (...) {
        // Closed on every way out; an error of the close itself must not
        // replace the failure of the PUT.
        try {
            // If the close itself fails with an error that `is_exception` accepts, that error is
            // dropped and the PUT's own error is rethrown below. Any other close error propagates
            // instead.
            file.attr("close")();
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
        }
        throw;
    }
    // On success the file is closed here. An error from this close reaches the caller.
    file.attr("close")();
}

void upload_blob_single(nb::handle self, nb::handle put_url, nb::handle path,
                        nb::handle checksum_b64, nb::handle remint) {
    // The retry helper hands each attempt its current URL, which after a re-mint differs from
    // `put_url`. The lambda's None is only the helper's result value.
    with_transfer_retries(put_url, remint, false, [&](nb::handle url) {
        put_file_once(self, url, path, checksum_b64);
        return nb::object(nb::none());
    });
}

void upload_blob(nb::handle self, nb::handle put_url, nb::handle path, nb::handle sha256) {
    if (!sha256.is_none()) {
        // The file is hashed before anything is sent, so a changed file fails without any request.
        // Element 0 of the result is the digest.
        nb::object result = module_attr("_sha256_file")(path);
        nb::object digest = result[0];
        // The expected digest is compared exactly as passed in, with no case folding.
        if (!py_eq(digest, sha256)) {
            nb::object msg = py_add(nb::str("Local file "), nb::str(path));
            msg = py_add(msg, nb::str(" changed during upload (expected sha256="));
            msg = py_add(msg, slice_head(sha256, 12));
            msg = py_add(msg, nb::str(", got "));
            msg = py_add(msg, slice_head(digest, 12));
            msg = py_add(msg, nb::str(")"));
            // The message object is set as the exception value as it is, so its text is not
            // formatted again.
            PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
            throw_py();
        }
    }
    // The upload goes through the attribute lookup, so an override of `upload_blob_single` on the
    // instance's class is the one called. No checksum and no remint are passed.
    self.attr("upload_blob_single")(put_url, path, "checksum_b64"_a = nb::none());
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only a str whose UTF-8 form is exactly 64 hex digits is converted. A non-ASCII character changes
// the byte count or fails the digit check, and either case yields None. The 32 decoded bytes
// encode to 44 base64 characters.
nb::object sha256_to_checksum_b64(nb::handle sha256_hex) {
    if (!PyUnicode_Check(sha256_hex.ptr())) return nb::none();
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(sha256_hex.ptr(), &n);
    if (!s) {
        PyErr_Clear();  // lone surrogates: not hexadecimal either
        return nb::none();
    }
    if (n != 64) return nb::none();
    unsigned char raw[32];
    for (int i = 0; i < 32; ++i) {
        int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return nb::none();
        raw[i] = (unsigned char)(hi * 16 + lo);
    }
    return nb::str(base64_of(raw, 32).c_str());
}

}  // namespace

std::string base64_of(const unsigned char *data, size_t n) {
    // The buffer is 4 characters per started 3-byte group, plus 1 for the NUL that EVP_EncodeBlock
    // writes. For n=32 that is 45 bytes holding 44 characters. The resize drops the NUL. For n=0
    // the result is empty.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, (int)n);
    out.resize((size_t)len);
    return out;
}

void register_transfer_single(nb::module_ &m) {
    // Both methods are attached to the client class held by `transfer()`. `.none()` lets None
    // reach each function, which checks it there.
    nb::object cls = transfer().client_cls;
    def_method(cls, "upload_blob", &upload_blob, "put_url"_a.none(), "path"_a.none(),
               nb::kw_only(), "sha256"_a.none() = nb::none(),
               nb::sig("def upload_blob(self, put_url: str, path: Path, *, "
                       "sha256: Optional[str] = None) -> None"),
               "PUTs the file at `path` to the presigned URL `put_url`, without checksum header or "
               "re-minting.\n\n"
               "With `sha256`, the file is hashed first and RuntimeError('Local file ... changed "
               "during upload (expected sha256=..., got ...)') is raised, sending nothing, when "
               "its digest differs. Raises otherwise as upload_blob_single does.");
    def_method(cls, "upload_blob_single", &upload_blob_single, "put_url"_a.none(),
               "path"_a.none(), nb::kw_only(), "checksum_b64"_a.none() = nb::none(),
               "remint"_a.none() = nb::none(),
               nb::sig("def upload_blob_single(self, put_url: str, path: Path, *, "
                       "checksum_b64: Optional[str] = None, "
                       "remint: Optional[Callable[[], str]] = None) -> None"),
               "Streams the file at `path` to the presigned URL `put_url` in one PUT, with up to "
               "UPLOAD_MAX_RETRIES attempts (at least one).\n\n"
               "checksum_b64: sent as 'x-amz-checksum-sha256' when not empty. remint: called "
               "for a fresh URL when the store reports the URL expired. Transient failures are "
               "retried after a backoff. Raises the last attempt's error itself (httpx's status "
               "or transport error with the URL's query redacted from its text, or the file's "
               "OSError).");
    // The conversion is exposed as a private module-level function rather than as a method.
    m.def("_sha256_to_checksum_b64", &sha256_to_checksum_b64, "sha256_hex"_a.none(),
          nb::sig("def _sha256_to_checksum_b64(sha256_hex: Optional[str]) -> Optional[str]"),
          "The base64 form of a 64-digit hex SHA-256 (the 'x-amz-checksum-sha256' value), or "
          "None for anything else.");
}

}  // namespace nubera::workspace
