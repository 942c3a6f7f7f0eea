// The plain upload transport: one POST of the payload to the service, and
// the chunk stream `_stream_bytes` that feeds it when progress is reported
// (one chunk copied at a time out of a view of the payload).
#include "stash.hpp"

#include "nubera/common/answers.hpp"

#include <algorithm>
#include <memory>

namespace nubera::stash {
using namespace nb::literals;

namespace {

// 256 KiB per chunk unless the caller gives another size.
constexpr long long kDefaultChunk = 262144;

// The iterator `_stream_bytes` returns. Its state is taken at the first
// request; the progress callback for a chunk runs when the consumer asks for
// the one after it, so it counts bytes the consumer has taken.
struct ByteStream {
    // `data` is the payload; `on_progress` is None or a callable taking (sent, total).
    nb::object data, on_progress;
    long long chunk_size = kDefaultChunk;
    // `total` is len(data) taken at the first request, `sent` is the bytes handed out so far, and
    // `offset` is where the next chunk starts.
    long long total = 0, sent = 0, offset = 0;
    // `chunk_out` means a chunk has been handed out whose progress is not yet reported. `done`
    // stays set once the stream ends.
    bool started = false, chunk_out = false, done = false;
    std::unique_ptr<ByteView> view;
};

void report(ByteStream &s) {
    // Only Exception subclasses raised by the callback are ignored; an interrupt passes through.
    if (s.on_progress.is_none()) return;
    try {
        s.on_progress(s.sent, s.total);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// Returning null with no error set ends the iteration. Any error is set as a Python exception
// before null is returned.
PyObject *stream_next(PyObject *self) {
    ByteStream &s = *nb::inst_ptr<ByteStream>(self);
    try {
        if (s.done) return nullptr;
        if (!s.started) {
            Py_ssize_t n = PyObject_Size(s.data.ptr());
            if (n < 0) throw nb::python_error();
            s.view = std::make_unique<ByteView>(s.data);
            s.total = n;
            s.started = true;
        }
        // Progress for a chunk is reported when the next item is asked for. For 600 KiB in 256 KiB
        // chunks, the chunks are 256, 256 and 88 KiB, and the reports 262144, 524288 and 614400
        // come on the second, third and fourth request.
        if (s.chunk_out) {
            s.chunk_out = false;
            report(s);
        }
        // Bounded by both the length and the buffer size, so a buffer shorter than len() cannot be
        // read past its end.
        long long end = std::min<long long>(s.total, (long long)s.view->size());
        if (s.offset >= s.total || s.offset >= end) {
            s.done = true;
            // The buffer view is released as soon as the stream ends, not when the object is
            // freed.
            s.view.reset();
            return nullptr;
        }
        long long len = std::min(s.chunk_size, end - s.offset);
        PyObject *chunk = PyBytes_FromStringAndSize(s.view->data() + s.offset, (Py_ssize_t)len);
        if (!chunk) throw nb::python_error();
        // `offset` moves by the full chunk size while `sent` grows by the copied length. Only the
        // last chunk is shorter, and it ends the stream.
        s.offset += s.chunk_size;
        s.sent += len;
        s.chunk_out = true;
        return chunk;
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

int stream_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    // The collector may visit an instance whose C++ state is not yet constructed, so the fields
    // are only touched once it is ready.
    if (!nb::inst_ready(self)) return 0;
    ByteStream &s = *nb::inst_ptr<ByteStream>(self);
    Py_VISIT(s.data.ptr());
    Py_VISIT(s.on_progress.ptr());
    return 0;
}

int stream_clear(PyObject *self) {
    ByteStream &s = *nb::inst_ptr<ByteStream>(self);
    s.view.reset();
    // The references move into locals, so their release runs after the fields are emptied. Setting
    // `done` keeps stream_next from reaching `data` again.
    nb::object data = std::move(s.data), cb = std::move(s.on_progress);
    // None rather than an empty handle, because report() tests is_none().
    s.on_progress = nb::none();
    s.done = true;
    return 0;
}

PyType_Slot stream_slots[] = {
    {Py_tp_traverse, (void *)stream_traverse},
    {Py_tp_clear, (void *)stream_clear},
    {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)stream_next},
    {0, nullptr},
};

nb::object stream_bytes(nb::object data, nb::object on_progress, long long chunk_size) {
    return byte_stream(data, on_progress, chunk_size);
}

// The data key of a 200 answer: a JSON object whose "data_key" is the key's
// text (missing or null: no key). Any other answer is raised naming the
// endpoint, so that the upload's failure says where it came from.
nb::object answered_key(nb::handle resp) {
    nb::str endpoint("/v1/data/upload");
    nb::object answer;
    try {
        answer = resp.attr("json")();
    } catch (nb::python_error &e) {
        // Only a ValueError counts as "not JSON"; other errors propagate unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        answers::malformed(endpoint, nb::str("it is not JSON ({})").format(redacted(e.value())));
    }
    if (!answers::is_object(answer))
        answers::malformed(endpoint, answers::answer_is_not(answer, "an object"));
    nb::object key = answer.attr("get")("data_key");
    // A missing or null data_key comes back as None.
    if (!key.is_none() && !PyUnicode_Check(key.ptr()))
        answers::malformed(endpoint, answers::field_is_not("data_key", key, "a data key text"));
    return key;
}

nb::object upload_legacy(nb::handle self, nb::handle serialized, nb::handle size,
                         nb::handle upload_timeout, nb::handle progress) {
    nb::object httpx = nb::module_::import_("httpx");
    nb::dict headers = bearer_header(self);
    headers["Content-Type"] = "application/octet-stream";
    // Content-Length comes from the caller's `size`, not from the payload itself.
    headers["Content-Length"] = nb::str(size);

    nb::object forward = nb::none();
    // The progress object's update() receives the cumulative byte count, not the size of the last
    // chunk.
    if (!progress.is_none()) {
        nb::object target = nb::borrow(progress);
        forward = nb::cpp_function(
            [target](nb::handle sent, nb::handle) { return target.attr("update")(sent); },
            "sent"_a.none(), "_total"_a.none());
    }
    // A try again sends the payload from its start, with a body of its own:
    // an answer of 429, 502, 503 or 504 stored nothing.
    nb::object resp = with_service_retries([&] {
        // Built inside the retried call, so each try gets a fresh stream that starts at byte zero.
        nb::object body = setting("_stream_bytes")(serialized, forward);
        return httpx.attr("post")(service_url(self, "/v1/data/upload"), "content"_a = body,
                                  "headers"_a = headers, "timeout"_a = upload_timeout);
    });
    nb::object status = resp.attr("status_code");
    if (!status.equal(nb::int_(200))) {
        nb::object text = resp.attr("text");
        // Only the first 200 characters of the reply text go into the warning.
        nb::object head = text[nb::slice(nb::none(), nb::int_(200), nb::none())];
        log_at("warning", "Data upload failed: %d %s", status, head);
        return nb::none();
    }
    return answered_key(resp);
}

}  // namespace

nb::object byte_stream(nb::handle data, nb::handle on_progress, long long chunk_size) {
    // A zero or negative size would never move the offset forward, so the stream would never end.
    if (chunk_size <= 0) throw nb::value_error("chunk_size must be a positive number of bytes");
    ByteStream s;
    s.data = nb::borrow(data);
    s.on_progress = nb::borrow(on_progress);
    s.chunk_size = chunk_size;
    // The state is moved into a new `_ByteStream` instance.
    return nb::cast(std::move(s));
}

void register_stream(nb::module_ &m) {
    // The type slots make each instance its own iterator and let the collector traverse and clear
    // its references.
    nb::class_<ByteStream>(m, "_ByteStream", nb::type_slots(stream_slots),
                           "The chunks of one payload, each a copy, with progress after each.");
    m.def("_stream_bytes", &stream_bytes, "data"_a.none(), "on_progress"_a.none() = nb::none(),
          "chunk_size"_a = kDefaultChunk,
          nb::sig("def _stream_bytes(data: bytes, on_progress: Optional[Callable[[int, int], "
                  "object]] = None, chunk_size: int = 262144) -> Iterator[bytes]"),
          "Yields `data` in copies of `chunk_size` bytes (the last one shorter) and, once the "
          "consumer asks for the next item, calls on_progress(sent, total) with the bytes handed "
          "out so far; errors of the callback are ignored. The length and the view are taken at "
          "the first request.");
}

void register_legacy(nb::handle cls) {
    // Added as a method of the offloader class, so `self` is the offloader whose api_key and
    // api_url are used.
    add_method(cls, "_upload_legacy", &upload_legacy, "serialized"_a.none(), "size"_a.none(),
               "upload_timeout"_a.none(), "progress"_a.none(),
               nb::sig("def _upload_legacy(self, serialized: bytes, size: int, "
                       "upload_timeout: float, progress: Any) -> Optional[str]"),
               "Sends the payload in one POST to the service's /v1/data/upload, streamed in "
               "chunks of 256 KiB, with progress when a progress object is given. Returns the data "
               "key, or "
               "None (logged as a warning) when the reply status is not 200; transport errors "
               "propagate, and so does RuntimeError \"The service's answer from /v1/data/upload is "
               "malformed: ...\" for a 200 answer that is not a JSON object whose data_key is "
               "text.");
}

}  // namespace nubera::stash
