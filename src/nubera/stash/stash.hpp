// Shared state and helpers of nubera.stash: the module namespace (settings
// are looked up there at each use, so assignments after import count), the
// logger, the redaction of URL queries, and the register steps in the order
// the module defines its names.
#pragma once
#include <nanobind/nanobind.h>

#include "nubera/common/py.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace nubera::stash {
namespace nb = nanobind;

struct ModuleState {
    nb::object dict;  // the module's __dict__
    nb::object logger;  // logging.getLogger("nubera.stash")
    nb::object url_query;  // re pattern: a URL's query string, for redaction
    nb::object lock_type;  // threading.Lock
    nb::object path_type;  // pathlib.Path
    nb::object os_path;  // os.path
    nb::object make_wrapper;  // makes a resolving wrapper (compiled source)
};

ModuleState &state();

// The module attribute `name` now; AttributeError when it is gone.
nb::object setting(const char *name);
long long int_setting(const char *name);

bool is_exception(nb::python_error &e);

// logger.<method>(fmt, *args) with the format and arguments kept apart.
template <class... Args>
void log_at(const char *method, const char *fmt, Args &&...args) {
    state().logger.attr(method)(fmt, std::forward<Args>(args)...);
}

// True when each of `fields` of the init answer `body` of `endpoint` is text,
// null or missing. Otherwise the answer is logged at DEBUG as malformed,
// naming the endpoint and the member, with `next` ("; using ... path"), and
// the transport hands the payload on.
bool text_fields(nb::handle body, const char *endpoint, std::initializer_list<const char *> fields,
                 const char *next);

// str(exc) with every URL's query string replaced by "<redacted>", so a
// presigned URL never reaches a log record.
nb::str redacted(nb::handle exc);

// "Bearer " + str(api_key) as the one header of a data-store request.
nb::dict bearer_header(nb::handle offloader);
// str(offloader.api_url) + path.
nb::object service_url(nb::handle offloader, const char *path);
// Sends one service request with `send()` under the workspace's retry rules
// for service calls (nubera/common/retry.hpp): a 429, 502, 503 or 504, or a
// connection dropped before any answer, is tried again, up to
// max(1, _DATA_UPLOAD_MAX_RETRIES) attempts, after the pause Retry-After asks
// for (at most 60 s) or a growing backoff. Returns the last answer.
nb::object with_service_retries(const std::function<nb::object()> &send);
// POSTs the opening request of a transport and returns its decoded JSON
// reply, or an invalid object when the transport is not to be used: the
// request raised or its answer is not a JSON object (logged with
// `failed_fmt`), the status was 404 (silent) or anything but 200 (logged
// with `refused_fmt`).
nb::object open_transport(nb::handle self, nb::handle httpx, const char *path, nb::handle headers,
                          const char *failed_fmt, const char *refused_fmt);
// A copy of the instance's attribute dictionary without `left_out`: the
// pickled state of the stash's plain classes.
nb::dict attrs_without(nb::handle self, const char *left_out);
// A data key as one percent-encoded path segment.
std::string key_segment(nb::handle key);

// One Python lock held for a scope (the GIL is released while it waits).
class LockGuard {
public:
    explicit LockGuard(nb::handle lock);
    ~LockGuard();
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    nb::object lock_;
};

// A method attached to a plain class made by type(), knowing its owner.
template <class F, class... Extra>
void add_method(nb::handle cls, const char *name, F &&f, const Extra &...extra) {
    nb::setattr(cls, name,
                nb::cpp_function(std::forward<F>(f), nb::name(name), nb::is_method(),
                                 nb::scope(cls), extra...));
}

// Lower-case hex digests of one buffer (call without the GIL).
std::string sha256_hex(const void *data, size_t size);
std::string md5_hex(const void *data, size_t size);

// A contiguous byte view of an object that offers its buffer, released with
// the GIL held when the view goes.
class ByteView {
public:
    explicit ByteView(nb::handle obj);
    ~ByteView();
    ByteView(const ByteView &) = delete;
    ByteView &operator=(const ByteView &) = delete;
    const char *data() const { return static_cast<const char *>(view_.buf); }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
};

// Bodies go to httpx as an iterator of chunks copied one at a time out of the
// payload: httpx's send path copies the unsent rest of a bytes body after
// every socket write, which costs time quadratic in the body's size and a
// second copy of it in memory.
constexpr long long kBodyChunk = 1048576;
// The iterator of `_stream_bytes` over `data` (any contiguous buffer),
// calling on_progress(sent, total) when it is not None.
nb::object byte_stream(nb::handle data, nb::handle on_progress, long long chunk_size);

// Records one more pending call holding `key`: a key is deleted only when
// its last holder is flushed.
void hold_key(nb::handle self, nb::handle key);
// The same with `_keys_lock` already held.
void hold_key_locked(nb::handle self, nb::handle key);
// Gives back one hold of each distinct key of `keys` without deleting any:
// for a call that fails before it hands its keys to the caller.
void drop_holds(nb::handle self, nb::handle keys);
// Inside `_upload`, with `_keys_lock` held: the offload call running on this
// thread for `self` (if any) takes its hold of `key` there and then, in the
// same critical section as the upload-cache lookup, so no flush can delete
// the key between the two.
void hold_for_current_call(nb::handle self, nb::handle key);

void register_settings(nb::module_ &m);
void register_stream(nb::module_ &m);
void register_estimate(nb::module_ &m);
nb::object register_offloader(nb::module_ &m);
void register_offload(nb::handle cls);
void register_upload(nb::handle cls);
void register_direct(nb::handle cls);
void register_multipart(nb::handle cls);
void register_legacy(nb::handle cls);
void register_flush(nb::handle cls);
void register_proxies(nb::module_ &m);
void register_resolve(nb::module_ &m);

}  // namespace nubera::stash
