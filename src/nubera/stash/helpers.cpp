// Small helpers of nubera.stash shared by its parts: settings look-up,
// redaction of URL queries, the bearer header, data-key path segments,
// Python locks held for a scope, digests through OpenSSL's EVP interface and
// byte views of payloads.
#include "stash.hpp"

#include "nubera/common/answers.hpp"
#include "nubera/common/retry.hpp"
#include "nubera/common/url.hpp"

#include <openssl/evp.h>

#include <new>

namespace nubera::stash {

// PyDict_GetItemString hands back a borrowed reference (or null, with no error set), hence the
// borrow. A module state without a dict, or a missing name, raises an AttributeError worded like
// the interpreter's own.
nb::object setting(const char *name) {
    PyObject *v = state().dict.is_valid() ? PyDict_GetItemString(state().dict.ptr(), name)
                                          : nullptr;
    if (!v) {
        PyErr_Format(PyExc_AttributeError, "module 'nubera.stash' has no attribute '%s'", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

// Passes the value through int() before casting. A value beyond long long raises on the cast.
long long int_setting(const char *name) { return nb::cast<long long>(nb::int_(setting(name))); }

// False for BaseException-only errors such as KeyboardInterrupt, which callers rethrow instead of
// swallowing.
bool is_exception(nb::python_error &e) { return e.matches(PyExc_Exception); }

nb::str redacted(nb::handle exc) {
    nb::str text = nb::str(exc);
    // Each match of the state's `url_query` pattern is replaced by its first group followed by
    // "?<redacted>".
    return nb::str(state().url_query.attr("sub")(R"(\1?<redacted>)", text));
}

nb::dict bearer_header(nb::handle offloader) {
    nb::dict headers;
    headers["Authorization"] = nb::str("Bearer {}").format(nb::str(offloader.attr("api_key")));
    return headers;
}

// Plain concatenation with no slash handling: a trailing slash on api_url and a leading slash on
// path give a double slash.
nb::object service_url(nb::handle offloader, const char *path) {
    nb::object url = nb::steal(
        PyNumber_Add(nb::str(offloader.attr("api_url")).ptr(), nb::str(path).ptr()));
    if (!url.is_valid()) throw nb::python_error();
    return url;
}

nb::object with_service_retries(const std::function<nb::object()> &send) {
    // The retry count is read at each call, so a changed setting applies to the next send.
    return retry::send_with_retries(send, int_setting("_DATA_UPLOAD_MAX_RETRIES"),
                                    &retry::sleep_before_retry);
}

// Returns an empty (invalid) object, not None, whenever the caller should fall back, so callers
// test is_valid(). The two format strings carry the reason and the status.
nb::object open_transport(nb::handle self, nb::handle httpx, const char *path, nb::handle headers,
                          const char *failed_fmt, const char *refused_fmt) {
    nb::object resp;
    try {
        resp = with_service_retries([&] {
            return httpx.attr("post")(service_url(self, path), nb::arg("headers") = headers,
                                      nb::arg("timeout") = 60.0);
        });
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        log_at("debug", failed_fmt, redacted(e.value()));
        return nb::object();
    }
    nb::object status = resp.attr("status_code");
    // A 404 falls back without logging.
    if (status.equal(nb::int_(404))) return nb::object();
    if (!status.equal(nb::int_(200))) {
        log_at("debug", refused_fmt, status);
        return nb::object();
    }
    // An answer that is not a JSON object fails this transport like a
    // refusal: the next one is tried.
    nb::object body;
    try {
        body = resp.attr("json")();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        log_at("debug", failed_fmt, redacted(e.value()));
        return nb::object();
    }
    // A JSON list or string would break the callers' `.get` lookups, so it falls back like any
    // other failure.
    if (!PyDict_Check(body.ptr())) {
        log_at("debug", failed_fmt, nb::str("the answer is not a JSON object"));
        return nb::object();
    }
    return body;
}

// Each listed field must be missing, None or a str. The first one that is not is logged with
// `next` appended, and false is returned.
bool text_fields(nb::handle body, const char *endpoint, std::initializer_list<const char *> fields,
                 const char *next) {
    for (const char *field : fields) {
        nb::object value = body.attr("get")(field);
        if (value.is_none() || PyUnicode_Check(value.ptr())) continue;
        log_at("debug", "%s",
               answers::malformed_text(nb::str(endpoint),
                                       answers::field_is_not(field, value, "a text"), next));
        return false;
    }
    return true;
}

nb::dict attrs_without(nb::handle self, const char *left_out) {
    nb::dict out = nb::steal<nb::dict>(PyDict_Copy(self.attr("__dict__").ptr()));
    if (!out.is_valid()) throw nb::python_error();
    // A missing `left_out` is not an error: the KeyError is cleared.
    if (PyDict_DelItemString(out.ptr(), left_out) != 0) PyErr_Clear();
    return out;
}

std::string key_segment(nb::handle key) {
    nb::str text = nb::str(key);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw nb::python_error();
    // The key's str() text is encoded as UTF-8 before url::path_segment is applied.
    return url::path_segment({utf8, static_cast<size_t>(size)});
}

// Acquires in the constructor, blocking until the lock is free, and releases in the destructor.
LockGuard::LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }

LockGuard::~LockGuard() {
    // Releasing a lock this thread holds does not fail; keep whatever error
    // is on its way out.
    PyObject *type, *value, *tb;
    // The pending exception is set aside so that the release call runs with no error set, then it
    // is put back.
    PyErr_Fetch(&type, &value, &tb);
    PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    Py_XDECREF(r);
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

static std::string digest_hex(const EVP_MD *md, const void *data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A digest failure is reported as std::bad_alloc.
    if (EVP_Digest(data, size, digest, &len, md, nullptr) != 1) throw std::bad_alloc();
    static constexpr char hex[] = "0123456789abcdef";
    // Two hex digits per digest byte, high nibble first: byte 0xA3 becomes "a3". SHA-256 gives 64
    // characters and MD5 gives 32.
    std::string out(len * 2, '0');
    for (unsigned int i = 0; i < len; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

std::string sha256_hex(const void *data, size_t size) {
    return digest_hex(EVP_sha256(), data, size);
}
std::string md5_hex(const void *data, size_t size) { return digest_hex(EVP_md5(), data, size); }

ByteView::ByteView(nb::handle obj) {
    // PyBUF_SIMPLE asks for contiguous bytes. An object with no buffer raises. The destructor
    // releases the view.
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
}

ByteView::~ByteView() { PyBuffer_Release(&view_); }

}  // namespace nubera::stash
