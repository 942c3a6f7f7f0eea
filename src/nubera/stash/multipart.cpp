// The multipart transport: the service opens an upload and presigns part
// URLs in batches of 100, native workers PUT the parts (at most one per
// worker in flight, each streamed from the payload, so memory stays bounded
// by the parts in flight), the
// service completes the object from the ETags, and any failure aborts it.
#include "multipart.hpp"

#include "nubera/common/answers.hpp"

#include <map>
#include <nanobind/stl/string.h>

namespace nubera::stash {
using namespace nb::literals;

namespace {

constexpr long long kMiB = 1048576;
constexpr long long kMaxPartSize = 5120 * kMiB;
constexpr long long kPresignBatch = 100;

[[noreturn]] void raise_zero_division() {
    PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    throw nb::python_error();
}

long long ceil_div(long long a, long long b) {
    if (b == 0) raise_zero_division();
    return a / b + ((a % b != 0 && ((a < 0) == (b < 0))) ? 1 : 0);
}

// Parts of the configured size while the payload fits in 9000 of them; else
// whole MiB large enough for 9000 parts, at most 5120 MiB.
long long choose_part_size(long long size) {
    long long part_size = int_setting("_DATA_MULTIPART_PART_SIZE");
    long long room = int_setting("_DATA_MULTIPART_MAX_PARTS") - 1000;
    if ((__int128)size > (__int128)part_size * room) {
        long long needed = ceil_div(size, room);
        part_size = std::min(ceil_div(needed, kMiB) * kMiB, kMaxPartSize);
    }
    return part_size;
}

void raise_stored(nb::handle exc) {
    PyObject *tb = PyException_GetTraceback(exc.ptr());
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(exc.ptr())), Py_NewRef(exc.ptr()), tb);
    throw nb::python_error();
}

// A POST to the service, tried again by the service-call rules unless it is
// a best-effort one.
nb::object post(nb::handle httpx, nb::handle self, const char *path, nb::handle auth,
                nb::handle json, double timeout, bool retried = true) {
    auto send = [&] {
        return httpx.attr("post")(service_url(self, path), "headers"_a = auth, "json"_a = json,
                                  "timeout"_a = timeout);
    };
    return retried ? with_service_retries(send) : send();
}

// The presign answer's "urls": part number text -> URL text (a falsy answer
// or a missing "urls" names none). Another shape is raised naming the
// endpoint and the member, which aborts the upload.
nb::object presigned_urls(nb::handle decoded) {
    nb::str endpoint("/v1/data/upload-presign-parts");
    if (!py::truth(decoded)) return nb::dict();
    if (!answers::is_object(decoded))
        answers::malformed(endpoint, answers::answer_is_not(decoded, "an object"));
    nb::object urls = decoded.attr("get")("urls", nb::dict());
    if (!answers::is_object(urls))
        answers::malformed(endpoint, answers::field_is_not("urls", urls, "an object"));
    for (nb::handle item : urls.attr("items")()) {
        nb::object url = item[1];
        if (!url.is_none() && !PyUnicode_Check(url.ptr()))
            answers::malformed(endpoint,
                               nb::str("the URL of part {!r} in \"urls\" is {}, not a string")
                                   .format(item[0], answers::json_kind(url)));
    }
    return urls;
}

struct Upload {
    nb::handle self, httpx, auth, data_key, upload_id, size;
    UploadState &st;
};

// Presigns the parts batch by batch and submits each, reaping finished ones
// to keep at most `max_inflight` in flight.
template <class Reap>
void submit_all(Upload &up, PartPool &pool, long long nparts, long long max_inflight,
                long long &inflight, Reap &reap) {
    for (long long first = 1; first <= nparts; first += kPresignBatch) {
        long long last = std::min(nparts, first + kPresignBatch - 1);
        nb::list batch;
        for (long long pn = first; pn <= last; ++pn) batch.append(pn);
        nb::dict body;
        body["data_key"] = up.data_key;
        body["upload_id"] = up.upload_id;
        body["part_numbers"] = batch;
        nb::object resp = post(up.httpx, up.self, "/v1/data/upload-presign-parts", up.auth, body,
                               60.0);
        resp.attr("raise_for_status")();
        nb::object urls = presigned_urls(resp.attr("json")());
        for (long long pn = first; pn <= last; ++pn) {
            while (inflight >= max_inflight) reap();
            nb::str name(std::to_string(pn).c_str());
            nb::object url = urls[name];
            // A null URL names no target either: sending it would only be
            // retried as a transport error before the upload fails anyway.
            if (url.is_none()) {
                PyErr_SetObject(PyExc_KeyError, name.ptr());
                throw nb::python_error();
            }
            pool.submit(pn, nb::cast<std::string>(nb::str(url)));
            ++inflight;
        }
    }
}

// Presigns, submits and collects every part, then completes the upload.
nb::object send_parts(Upload &up, long long nparts) {
    long long max_inflight = std::max(1LL, int_setting("_DATA_UPLOAD_CONCURRENCY"));
    PartPool pool(up.st, max_inflight);
    std::map<long long, std::string> completed;
    long long inflight = 0;
    auto reap = [&] {
        std::vector<PartResult> finished = pool.wait_some();
        for (PartResult &r : finished) {
            --inflight;
            if (r.error.is_valid()) raise_stored(r.error);
            completed[r.pn] = r.etag;
            note_progress(up.st, r.pn);
        }
    };

    try {
        submit_all(up, pool, nparts, max_inflight, inflight, reap);
        while (inflight > 0) reap();
    } catch (nb::python_error &e) {
        // An interrupt ends the upload at once: the parts not started are
        // dropped and the running ones cut short. Other failures let the
        // submitted parts run to their end.
        if (!is_exception(e)) pool.abandon();
        throw;
    }
    pool.finish();

    nb::list parts;
    for (long long pn = 1; pn <= nparts; ++pn) {
        nb::dict part;
        part["PartNumber"] = pn;
        const std::string &etag = completed[pn];
        part["ETag"] = nb::str(etag.data(), etag.size());
        parts.append(part);
    }
    nb::dict body;
    body["data_key"] = up.data_key;
    body["upload_id"] = up.upload_id;
    body["parts"] = parts;
    body["size"] = up.size;
    post(up.httpx, up.self, "/v1/data/upload-complete-multipart", up.auth, body, 120.0)
        .attr("raise_for_status")();
    return nb::borrow(up.data_key);
}

// send_parts with native failures (a thread that cannot start) turned into
// Python errors, so they take the abort path like any other.
nb::object send_parts_guarded(Upload &up, long long nparts) {
    try {
        return send_parts(up, nparts);
    } catch (nb::python_error &) {
        throw;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        throw nb::python_error();
    }
}

nb::object upload_multipart(nb::handle self, nb::handle serialized, nb::handle size_h,
                            nb::handle upload_timeout, nb::handle progress) {
    nb::object httpx = nb::module_::import_("httpx");
    nb::dict auth = bearer_header(self);
    nb::object init = open_transport(self, httpx, "/v1/data/upload-init-multipart", auth,
                                     "multipart init failed (%s); using single-PUT path",
                                     "multipart init returned %d; using single-PUT");
    if (!init.is_valid()) return nb::none();
    if (!text_fields(init, "/v1/data/upload-init-multipart", {"data_key", "upload_id"},
                     "; using single-PUT path"))
        return nb::none();
    nb::object data_key = init.attr("get")("data_key");
    nb::object upload_id = init.attr("get")("upload_id");
    if (!py::truth(data_key) || !py::truth(upload_id)) return nb::none();

    long long size = nb::cast<long long>(nb::int_(size_h));
    long long part_size = choose_part_size(size);
    long long nparts = std::max(1LL, ceil_div(size, part_size));
    if (nparts > int_setting("_DATA_MULTIPART_MAX_PARTS")) {
        self.attr("_abort_multipart")(data_key, upload_id, auth);
        return nb::none();
    }

    ByteView view(serialized);
    if (size < 0 || (size_t)size > view.size())
        throw nb::value_error("the payload is shorter than the size given for it");
    UploadState st;
    st.data = view.data();
    st.view = nb::steal(PyMemoryView_FromObject(serialized.ptr()));
    if (!st.view.is_valid()) throw nb::python_error();
    st.size = size;
    st.part_size = part_size;
    st.progress = nb::borrow(progress);
    st.transient_types = nb::make_tuple(httpx.attr("TransportError"),
                                        httpx.attr("TimeoutException"));
    long long conc = int_setting("_DATA_UPLOAD_CONCURRENCY");
    long long connections = std::max(conc + 4, 8LL);
    st.transfer = httpx.attr("Client")(
        "timeout"_a = upload_timeout,
        "limits"_a = httpx.attr("Limits")("max_connections"_a = connections,
                                          "max_keepalive_connections"_a = connections,
                                          "keepalive_expiry"_a = 30.0));

    Upload up{self, httpx, auth, data_key, upload_id, size_h, st};
    nb::object key;
    try {
        key = send_parts_guarded(up, nparts);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) {
            st.transfer.attr("close")();
            throw;
        }
        log_at("debug", "multipart data upload failed (%s); aborting + falling back",
               redacted(e.value()));
        self.attr("_abort_multipart")(data_key, upload_id, auth);
        st.transfer.attr("close")();
        return nb::none();
    }
    st.transfer.attr("close")();
    return key;
}

void abort_multipart(nb::handle self, nb::handle data_key, nb::handle upload_id, nb::handle auth) {
    nb::object httpx = nb::module_::import_("httpx");
    try {
        nb::dict body;
        body["data_key"] = data_key;
        body["upload_id"] = upload_id;
        post(httpx, self, "/v1/data/upload-abort-multipart", auth, body, 30.0, false);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

}  // namespace

void register_multipart(nb::handle cls) {
    add_method(cls, "_upload_multipart_to_r2", &upload_multipart, "serialized"_a.none(),
               "size"_a.none(), "upload_timeout"_a.none(), "progress"_a.none(),
               nb::sig("def _upload_multipart_to_r2(self, serialized: bytes, size: int, "
                       "upload_timeout: float, progress: Any) -> Optional[str]"),
               "Sends the payload as a multipart upload: parts presigned 100 at a time, at most "
               "max(1, _DATA_UPLOAD_CONCURRENCY) in flight, each retried and checked against "
               "its MD5. Returns the data key, or None when the service offers no multipart "
               "upload or the upload failed (it is then aborted).");
    add_method(cls, "_abort_multipart", &abort_multipart, "data_key"_a.none(), "upload_id"_a.none(),
               "auth"_a.none(),
               nb::sig("def _abort_multipart(self, data_key: str, upload_id: str, "
                       "auth: dict) -> None"),
               "Asks the service to drop an opened multipart upload; failures are ignored.");
}

}  // namespace nubera::stash
