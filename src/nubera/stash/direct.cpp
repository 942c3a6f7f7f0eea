// The direct transport: the service hands out one presigned PUT URL, the
// payload goes there in one piece, and the service is told it is complete.
// Every failure, the completion notice's included, hands the payload on (None).
#include "stash.hpp"

namespace nubera::stash {
using namespace nb::literals;

namespace {

nb::object upload_direct(nb::handle self, nb::handle serialized, nb::handle size,
                         nb::handle upload_timeout, nb::handle progress) {
    nb::object httpx = nb::module_::import_("httpx");
    nb::object body = open_transport(self, httpx, "/v1/data/upload-init", bearer_header(self),
                                     "upload-init request failed (%s); using legacy path",
                                     "upload-init returned %d; using legacy path");
    if (!body.is_valid()) return nb::none();
    if (!text_fields(body, "/v1/data/upload-init", {"data_key", "put_url"}, "; using legacy path"))
        return nb::none();
    nb::object data_key = body.attr("get")("data_key");
    nb::object put_url = body.attr("get")("put_url");
    if (!py::truth(data_key) || !py::truth(put_url)) return nb::none();

    try {
        nb::dict headers;
        headers["Content-Type"] = "application/octet-stream";
        headers["Content-Length"] = nb::str(size);
        nb::object body = byte_stream(serialized, nb::none(), kBodyChunk);
        httpx
            .attr("put")(put_url, "content"_a = body, "headers"_a = headers,
                         "timeout"_a = upload_timeout)
            .attr("raise_for_status")();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        log_at("debug", "direct-to-R2 PUT failed (%s); falling back to legacy",
               redacted(e.value()));
        return nb::none();
    }
    if (!progress.is_none()) {
        try {
            progress.attr("update")(size);
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
        }
    }
    // A key the service never recorded as complete would fail in the worker:
    // a completion that is refused or lost hands the payload on instead.
    try {
        nb::dict done;
        done["data_key"] = data_key;
        done["size"] = size;
        nb::object reply = with_service_retries([&] {
            return httpx.attr("post")(service_url(self, "/v1/data/upload-complete"),
                                      "headers"_a = bearer_header(self), "json"_a = done,
                                      "timeout"_a = 60.0);
        });
        nb::object status = reply.attr("status_code");
        if (!py::truth(reply.attr("is_success"))) {
            log_at("debug", "upload-complete returned %d; falling back to legacy", status);
            return nb::none();
        }
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        log_at("debug", "upload-complete request failed (%s); falling back to legacy",
               redacted(e.value()));
        return nb::none();
    }
    return data_key;
}

}  // namespace

void register_direct(nb::handle cls) {
    add_method(
        cls, "_upload_direct_to_r2", &upload_direct, "serialized"_a.none(), "size"_a.none(),
        "upload_timeout"_a.none(), "progress"_a.none(),
        nb::sig("def _upload_direct_to_r2(self, serialized: bytes, size: int, "
                "upload_timeout: float, progress: Any) -> Optional[str]"),
        "Asks the service for a presigned PUT URL, PUTs the payload there in one piece "
        "and reports completion. Returns the data key once the service accepted the completion, "
        "else None.");
}

}  // namespace nubera::stash
