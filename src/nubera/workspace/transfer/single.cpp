// Presigned single-blob upload of WorkspaceClient: one streamed PUT of the
// whole file with retries, URL re-minting and the SHA-256 checksum header, the
// re-hash that refuses a file changed since its manifest was built, and the
// digest check of the bytes as they go out (transfer_io's CheckedFileBody).
#include "nubera/workspace/transfer/transfer.hpp"
#include "nubera/workspace/entry_args.hpp"

#include "nubera/common/args.hpp"

#include "nubera/workspace/manifest/hash.hpp"
#include "nubera/workspace/manifest/text.hpp"
#include "nubera/workspace/transfer/io.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

nb::object slice_head(nb::handle text, Py_ssize_t n) {
    PyObject *r = PySequence_GetSlice(text.ptr(), 0, n);
    if (!r) throw_py();
    return nb::steal(r);
}

nb::dict put_headers(nb::handle checksum_b64, nb::handle size) {
    nb::dict h;
    if (!checksum_b64.is_none() && truthy(checksum_b64)) h["x-amz-checksum-sha256"] = checksum_b64;
    h["Content-Length"] = nb::str(size);
    return h;
}

[[noreturn]] void raise_changed(nb::handle path, nb::handle expected, nb::handle got) {
    nb::object msg = py_add(nb::str("Local file "), nb::str(path));
    msg = py_add(msg, nb::str(" changed during upload (expected sha256="));
    msg = py_add(msg, slice_head(expected, 12));
    msg = py_add(msg, nb::str(", got "));
    msg = py_add(msg, slice_head(got, 12));
    msg = py_add(msg, nb::str(")"));
    PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
    throw_py();
}

// OSError (or its subclass for `err`) as open() would raise it for `path`.
[[noreturn]] void raise_os(int err, nb::handle path) {
    nb::object e = os_error(err, fs_bytes(path));
    PyErr_SetObject((PyObject *)Py_TYPE(e.ptr()), e.ptr());
    throw_py();
}

nb::str got_text(const CheckedFileBody &body) {
    return nb::str(hex_of(body.got().data(), body.got().size()).c_str());
}

// The request body: an iterator over the checked chunks of the file (httpx
// streams any iterable of bytes), ending in RuntimeError instead of the chunk
// that would complete a body of other bytes.
nb::object body_iterator(const std::shared_ptr<CheckedFileBody> &body, nb::handle path,
                         const std::string &expected_hex) {
    nb::object owner = nb::borrow(path);
    nb::object next = nb::cpp_function([body, owner, expected_hex]() -> nb::object {
        std::string chunk;
        int err = 0;
        CheckedFileBody::Step step;
        {
            nb::gil_scoped_release unlocked;
            step = body->next(chunk, err);
        }
        if (err) raise_os(err, owner);
        if (step == CheckedFileBody::Step::Changed)
            raise_changed(owner, nb::str(expected_hex.c_str()), got_text(*body));
        return nb::bytes(chunk.data(), chunk.size());
    });
    PyObject *it = PyCallIter_New(next.ptr(), nb::bytes("", 0).ptr());
    if (!it) throw_py();
    return nb::steal(it);
}

// The request as the client would send it to its transport, without the
// client's own layers (cookies, auth and redirect flows, event hooks, the
// request log): with many small PUTs at once they cost a fifth of each
// request's interpreter time. The answer is read and closed; errors carry
// the request as the client's do.
nb::object put_through(nb::handle transport, nb::handle client, nb::handle url, nb::handle headers,
                       nb::handle body) {
    nb::object httpx = httpx_module();
    nb::dict extensions;
    extensions["timeout"] = client.attr("timeout").attr("as_dict")();
    nb::object request = httpx.attr("Request")("PUT", url, "headers"_a = headers,
                                               "content"_a = body, "extensions"_a = extensions);
    nb::object response;
    try {
        response = transport.attr("handle_request")(request);
        nb::setattr(response, "request", request);
        try {
            response.attr("read")();
        } catch (nb::python_error &) {
            response.attr("close")();
            throw;
        }
    } catch (nb::python_error &e) {
        if (e.matches(httpx.attr("RequestError").ptr())) nb::setattr(e.value(), "request", request);
        throw;
    }
    response.attr("close")();
    return response;
}

// One PUT with the transfer client (straight to its transport when it may),
// raising for an error status.
void send_put(nb::handle self, nb::handle url, nb::handle headers, nb::handle content) {
    nb::object client = self.attr("_transfer_http_client")();
    nb::object transport = direct_transport(self, client);
    nb::object response = transport.is_none()
                              ? client.attr("put")(url, "content"_a = content,
                                                   "headers"_a = headers)
                              : put_through(transport, client, url, headers, content);
    response.attr("raise_for_status")();
}

// Files up to this size are read whole (opened, read and hashed in one
// release of the GIL) and sent as one bytes body, their digest checked before
// anything is sent: with many small uploads at once, the streamed body's
// iterator and its GIL round trips per chunk cost more than the request.
constexpr long long kWholeBodyBytes = 65536;

// The PUT of a small file as one bytes body; false when the file is not one
// (larger, not a regular file, or changing while read), for the streamed PUT.
bool put_small_file(nb::handle self, nb::handle url, nb::handle path, nb::handle checksum_b64,
                    const std::optional<Sha256> &expected) {
    const std::string path_fs = fs_bytes(path);
    SmallFile file;
    int err;
    {
        nb::gil_scoped_release unlocked;
        err = read_small_file(path_fs, kWholeBodyBytes, expected.has_value(), file);
    }
    if (err) raise_os(err, path);
    if (!file.fits) return false;
    if (expected && file.sha256 != *expected)
        raise_changed(path, nb::str(hex_of(expected->data(), expected->size()).c_str()),
                      nb::str(hex_of(file.sha256.data(), file.sha256.size()).c_str()));
    nb::dict h = put_headers(checksum_b64, nb::int_(file.data.size()));
    nb::bytes body(file.data.data(), file.data.size());
    send_put(self, url, h, body);
    return true;
}

// The one place every whole-file PUT goes through. With `expected`, only
// bytes that hash to it complete a request: a file changed since it was
// hashed, or between two attempts, is never stored under the old digest.
void put_file_once(nb::handle self, nb::handle url, nb::handle path, nb::handle checksum_b64,
                   const std::optional<Sha256> &expected) {
    if (put_small_file(self, url, path, checksum_b64, expected)) return;
    nb::object size = path.attr("stat")().attr("st_size");
    refuse_single_put_of(path, size);
    nb::dict h = put_headers(checksum_b64, size);
    const long long length = to_ll(size, "the file's size");
    const std::string expected_hex = expected ? hex_of(expected->data(), expected->size()) : "";
    auto body = std::make_shared<CheckedFileBody>(fs_bytes(path), length, expected);
    struct Closer {
        std::shared_ptr<CheckedFileBody> &body;
        ~Closer() { body->close(); }
    } closer{body};
    int err;
    {
        nb::gil_scoped_release unlocked;
        err = body->open();
    }
    if (err) raise_os(err, path);
    if (length == 0 && expected) {
        // An empty body is whole once the headers are sent: check it first.
        std::string none;
        if (body->next(none, err) == CheckedFileBody::Step::Changed)
            raise_changed(path, nb::str(expected_hex.c_str()), got_text(*body));
    }
    send_put(self, url, h, body_iterator(body, path, expected_hex));
}

void send_single(nb::handle self, nb::handle put_url, nb::handle path, nb::handle checksum_b64,
                 nb::handle remint, const std::optional<Sha256> &expected) {
    with_transfer_retries(put_url, remint, false, [&](nb::handle url) {
        put_file_once(self, url, path, checksum_b64, expected);
        return nb::object(nb::none());
    });
}

// The digest that a checksum header names: its 32 bytes in standard base64.
std::optional<Sha256> digest_of_checksum(nb::handle checksum_b64) {
    if (!PyUnicode_Check(checksum_b64.ptr())) return std::nullopt;
    nb::object raw;
    try {
        raw = nb::module_::import_("base64").attr("b64decode")(checksum_b64, "validate"_a = true);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return std::nullopt;
    }
    if (!PyBytes_Check(raw.ptr()) || PyBytes_GET_SIZE(raw.ptr()) != 32) return std::nullopt;
    Sha256 d;
    std::memcpy(d.data(), PyBytes_AS_STRING(raw.ptr()), d.size());
    return d;
}

std::optional<Sha256> digest_of_hex(nb::handle sha256_hex);

void refuse_oversized_file(nb::handle path) {
    refuse_single_put_of(path, path.attr("stat")().attr("st_size"));
}

// A checksum header must name a digest: the store would refuse any other
// text only after the bytes were sent.
std::optional<Sha256> checked_checksum(nb::handle checksum_b64) {
    if (checksum_b64.is_none()) return std::nullopt;
    args::optional_str(checksum_b64, "checksum_b64");
    std::optional<Sha256> digest = digest_of_checksum(checksum_b64);
    if (!digest && PyUnicode_GET_LENGTH(checksum_b64.ptr()) > 0) {
        PyErr_Format(PyExc_ValueError,
                     "checksum_b64 must be the base64 text of a SHA-256 digest, got %R",
                     checksum_b64.ptr());
        throw nb::python_error();
    }
    return digest;
}

void upload_blob_single(nb::handle self, nb::handle put_url, nb::handle path_arg,
                        nb::handle checksum_b64, nb::handle remint) {
    entry_args::presigned_url(put_url, "put_url");
    std::optional<Sha256> expected = checked_checksum(checksum_b64);
    args::optional_callable(remint, "remint");
    nb::object path = entry_args::file_to_send(path_arg, "path");
    refuse_oversized_file(path);
    send_single(self, put_url, path, checksum_b64, remint, expected);
}

void upload_blob(nb::handle self, nb::handle put_url, nb::handle path_arg, nb::handle sha256) {
    entry_args::presigned_url(put_url, "put_url");
    if (!sha256.is_none()) args::sha256_digest(sha256, "sha256");
    nb::object path = entry_args::file_to_send(path_arg, "path");
    refuse_oversized_file(path);
    std::optional<Sha256> expected;
    if (!sha256.is_none()) {
        nb::object result = module_attr("_sha256_file")(path);
        nb::object digest = result[0];
        if (!py_eq(digest, sha256)) raise_changed(path, sha256, digest);
        expected = digest_of_hex(sha256);
    }
    send_single(self, put_url, path, nb::none(), nb::none(), expected);
}

}  // namespace

void refuse_single_put_of(nb::handle path, nb::handle size) {
    if (!py_lt(nb::int_(kMaxSinglePutBytes), size)) return;
    nb::str msg = nb::str("{} is {} bytes, over the object store's limit of 5 GiB for one PUT; "
                          "it can only be sent as a multipart upload")
                      .format(nb::str(path), size);
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw_py();
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Sha256> digest_of_hex(nb::handle sha256_hex) {
    if (!PyUnicode_Check(sha256_hex.ptr())) return std::nullopt;
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(sha256_hex.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (n != 64) return std::nullopt;
    Sha256 d;
    for (int i = 0; i < 32; ++i) {
        int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        d[(size_t)i] = (unsigned char)(hi * 16 + lo);
    }
    return d;
}

nb::object sha256_to_checksum_b64(nb::handle sha256_hex) {
    std::optional<Sha256> d = digest_of_hex(sha256_hex);
    if (!d) return nb::none();
    return nb::str(base64_of(d->data(), d->size()).c_str());
}

}  // namespace

std::string base64_of(const unsigned char *data, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, (int)n);
    out.resize((size_t)len);
    return out;
}

void register_transfer_single(nb::module_ &m) {
    nb::object cls = transfer().client_cls;
    def_method(cls, "upload_blob", &upload_blob, "put_url"_a.none(), "path"_a.none(), nb::kw_only(),
               "sha256"_a.none() = nb::none(),
               nb::sig("def upload_blob(self, put_url: str, path: Path, *, "
                       "sha256: Optional[str] = None) -> None"),
               "PUTs the file at `path` to the presigned URL `put_url`, without checksum header or "
               "re-minting.\n\n"
               "With `sha256`, the file is hashed first and RuntimeError('Local file ... changed "
               "during upload (expected sha256=..., got ...)') is raised, sending nothing, when "
               "its digest differs; every attempt then sends only bytes with that digest and "
               "fails with the same RuntimeError, before its last byte, when the file changed "
               "meanwhile. Raises otherwise as upload_blob_single does (ValueError for a file over "
               "5 GiB before it is read; TypeError or ValueError before any request for a "
               "`sha256` that is not 64 hexadecimal digits).");
    def_method(
        cls, "upload_blob_single", &upload_blob_single, "put_url"_a.none(), "path"_a.none(),
        nb::kw_only(), "checksum_b64"_a.none() = nb::none(), "remint"_a.none() = nb::none(),
        nb::sig("def upload_blob_single(self, put_url: str, path: Path, *, "
                "checksum_b64: Optional[str] = None, "
                "remint: Optional[Callable[[], str]] = None) -> None"),
        "Streams the file at `path` to the presigned URL `put_url` in one PUT, with up to "
        "UPLOAD_MAX_RETRIES attempts (at least one).\n\n"
        "checksum_b64: sent as 'x-amz-checksum-sha256' when not empty; the bytes sent "
        "must have that digest, or the attempt fails before its last byte with "
        "RuntimeError('Local file ... changed during upload ...'). remint: called "
        "for a fresh URL when the store reports the URL expired. Transient failures are "
        "retried after a backoff. Raises the last attempt's error itself (httpx's status "
        "or transport error with the URL's query redacted from its text, or the file's "
        "OSError). A file over 5 GiB, more than one PUT may send, raises ValueError before any "
        "request; so does a `checksum_b64` that is not the base64 text of a SHA-256 digest "
        "(TypeError when it is not a str, or `remint` not callable).");
    m.def("_sha256_to_checksum_b64", &sha256_to_checksum_b64, "sha256_hex"_a.none(),
          nb::sig("def _sha256_to_checksum_b64(sha256_hex: Optional[str]) -> Optional[str]"),
          "The base64 form of a 64-digit hex SHA-256 (the 'x-amz-checksum-sha256' value), or "
          "None for anything else.");
}

}  // namespace nubera::workspace
