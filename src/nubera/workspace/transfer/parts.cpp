// The part tasks of a multipart upload: the MultipartAttempt record with its
// batch preparation, part task and reaper, the checksum of a file range, and
// WorkspaceClient._put_part_bytes, the PUT of one part with its ETag check.
// File reads and digests run natively without the GIL (transfer_io).
#include "nubera/workspace/transfer/attempt.hpp"

#include "nubera/workspace/transfer/transfer.hpp"
#include "nubera/workspace/transfer/io.hpp"
#include "nubera/workspace/transfer/journal.hpp"
#include "nubera/workspace/transfer/md5_lanes.hpp"
#include "nubera/workspace/upload/pool.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include "nubera/common/args.hpp"

#include <nanobind/stl/string.h>
#include <algorithm>
#include <cctype>
#include <tuple>
#include <vector>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

long long as_ll(nb::handle v, const char *what) { return to_ll(v, what); }

// Size of the views a part body is sent in (see body_slices).
constexpr Py_ssize_t kSendSlice = 1048576;

// (offset, length) of part `pn` of the attempt.
std::pair<long long, long long> geometry(nb::handle self, long long pn) {
    long long part_size = as_ll(self.attr("part_size"), "part_size");
    long long size = as_ll(self.attr("size"), "size");
    long long offset = 0;
    if (pn < 1 || __builtin_mul_overflow(pn - 1, part_size, &offset)) {
        PyErr_Format(PyExc_ValueError, "part number %lld is out of range", pn);
        throw_py();
    }
    return {offset, std::min(part_size, size - offset)};
}

nb::object sha256_region_b64(nb::handle path, nb::handle offset, nb::handle length) {
    Sha256 digest = sha256_region(path, as_ll(offset, "offset"), as_ll(length, "length"));
    return nb::str(base64_of(digest.data(), digest.size()).c_str());
}

// The attempt's presign call for the part numbers `numbers`; `sent` (part
// number text -> checksum) goes along when given.
nb::object presign_parts(nb::handle self, nb::handle client, nb::handle numbers,
                         nb::handle sent = nb::handle()) {
    if (sent.is_valid())
        return client.attr("multipart_presign_parts")(self.attr("presign_ep"), self.attr("sha"),
                                                      self.attr("upload_id"), numbers,
                                                      "checksums"_a = sent);
    return client.attr("multipart_presign_parts")(self.attr("presign_ep"), self.attr("sha"),
                                                  self.attr("upload_id"), numbers);
}

nb::object prepare_batch(nb::pointer_and_handle<AttemptNative> attempt, nb::handle batch) {
    nb::handle self = attempt.h;
    StopScope scope(attempt.p->stop);
    RunStop::Scope in_attempt(&attempt.p->halt);
    nb::dict cks;
    nb::object client = self.attr("client");
    nb::object urls;
    if (truthy(self.attr("checksum_parts"))) {
        nb::object region = module_attr("_sha256_region_b64");
        nb::object path = self.attr("path");
        for (nb::handle pn : batch) {
            auto [offset, length] = geometry(self, as_ll(pn, "part number"));
            cks[pn] = region(path, offset, length);
        }
        nb::dict sent;
        for (nb::handle pn : batch) sent[nb::str(pn)] = cks[pn];
        stop_if_asked();
        urls = presign_parts(self, client, batch, sent);
    } else {
        stop_if_asked();
        urls = presign_parts(self, client, batch);
    }
    return nb::make_tuple(urls, cks);
}

nb::object remint_part(nb::handle self, nb::handle pn, nb::handle ck) {
    stop_if_asked();
    nb::object client = self.attr("client");
    nb::list one;
    one.append(pn);
    nb::object urls;
    if (truthy(self.attr("checksum_parts"))) {
        nb::dict sent;
        sent[nb::str(pn)] = ck;
        urls = presign_parts(self, client, one, sent);
    } else {
        urls = presign_parts(self, client, one);
    }
    nb::object url = PyDict_Check(urls.ptr()) ? urls.attr("get")(nb::str(pn))
                                              : nb::object(nb::none());
    if (!truthy(url)) {
        nb::str msg =
            nb::str("The service's answer from {} gave no URL for part {} of blob {}; the part "
                    "cannot be uploaded")
                .format(self.attr("presign_ep"), pn, self.attr("sha"));
        PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
        throw_py();
    }
    return url;
}

[[noreturn]] void raise_short_read(nb::handle path, long long pn, long long got, long long want) {
    nb::str msg = nb::str("Local file {} changed during upload (part {} has {} of its {} bytes)")
                      .format(nb::str(path), pn, got, want);
    PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
    throw_py();
}

// Keeps the part's bytes until the attempt's content digest has them.
class HashedOnExit {
public:
    HashedOnExit(OrderedDigest &digest, long long pn) : digest_(digest), pn_(pn) {}
    ~HashedOnExit() {
        nb::gil_scoped_release unlocked;
        digest_.wait_hashed(pn_);
    }

private:
    OrderedDigest &digest_;
    long long pn_;
};

// What a part's PUT raised after its tries that another run may get past:
// a timeout, a lost connection, a 5xx, 408 or 429, an answer without an
// ETag or with another part's MD5. Throwing the upload away for one of these
// would send every stored part again.
bool may_pass(nb::python_error &e) {
    if (refused_for_good(e.value())) return false;
    return e.matches(PyExc_RuntimeError) || call_predicate("_is_transient_http", e.value());
}

// The message says what stays for the next run: an upload without a journal
// cannot be resumed, and is aborted instead.
[[noreturn]] void raise_part_kept(nb::handle path, long long pn, nb::python_error &e,
                                  bool journal_kept) {
    const char *what = journal_kept
                           ? "Part {} of {} was not stored ({}); the multipart upload and its "
                             "journal are kept, and the next upload of this file resumes it"
                           : "Part {} of {} was not stored ({}); no journal of the multipart "
                             "upload could be written, so the upload is aborted and the next "
                             "upload of this file starts afresh";
    nb::str msg = nb::str(what).format(pn, nb::str(path), redact_text(nb::str(e.value())));
    nb::object err = nb::borrow(PyExc_RuntimeError)(msg);
    PyException_SetCause(err.ptr(), e.value().inc_ref().ptr());
    PyErr_SetObject(PyExc_RuntimeError, err.ptr());
    throw_py();
}

// Reads part `pn`, hands its bytes to the attempt's digest and PUTs them;
// the part's bytes are gone when this returns.
nb::object send_part(nb::pointer_and_handle<AttemptNative> self, nb::handle pn_obj,
                     nb::handle presigned_url, nb::handle ck, long long &length) {
    nb::handle h = self.h;
    StopScope scope(self.p->stop);
    RunStop::Scope in_attempt(&self.p->halt);
    stop_if_asked();
    long long pn = as_ll(pn_obj, "pn");
    long long offset = 0;
    std::tie(offset, length) = geometry(h, pn);
    nb::object path = h.attr("path");
    long long got = 0;
    nb::bytes data = read_region(path, offset, length, got);
    // A file cut short since its manifest was built must not be stored as a
    // shorter object.
    if (got != std::max(0LL, length)) raise_short_read(path, pn, got, length);
    {
        nb::gil_scoped_release unlocked;
        self.p->digest.offer(pn, PyBytes_AS_STRING(data.ptr()),
                             (size_t)PyBytes_GET_SIZE(data.ptr()));
    }
    HashedOnExit keep(self.p->digest, pn);
    nb::object owner = nb::borrow(h), number = nb::borrow(pn_obj), checksum = nb::borrow(ck);
    nb::object remint = nb::cpp_function(
        [owner, number, checksum]() { return remint_part(owner, number, checksum); },
        nb::name("_remint"), nb::sig("def _remint() -> str"));
    nb::object url = truthy(presigned_url) ? nb::borrow(presigned_url) : remint();
    try {
        return h.attr("client").attr("_put_part_bytes")(url, data, "checksum_b64"_a = ck,
                                                        "remint"_a = remint);
    } catch (nb::python_error &e) {
        if (!is_exception(e) || !may_pass(e)) throw;
        self.p->part_kept.store(true, std::memory_order_release);
        raise_part_kept(path, pn, e, self.p->journal_kept.load(std::memory_order_acquire));
    }
}

nb::object do_part(nb::pointer_and_handle<AttemptNative> self, nb::handle pn_obj,
                   nb::handle presigned_url, nb::handle ck) {
    long long length = 0;
    nb::object etag = send_part(self, pn_obj, presigned_url, ck, length);
    return nb::make_tuple(pn_obj, etag, ck);
}

// One finished part task's (pn, etag, ck) into the attempt's maps and its
// journal, and, while parts are still being started, the depth controller.
void record_part(nb::handle self, nb::handle result, bool feed_depth) {
    PyObject *items = PySequence_Tuple(result.ptr());
    if (!items) throw_py();
    nb::tuple parts = nb::steal<nb::tuple>(items);
    if (nb::len(parts) != 3) {
        PyErr_Format(PyExc_ValueError, "expected 3 values to unpack (got %zd)", nb::len(parts));
        throw_py();
    }
    nb::object pn = parts[0], etag = parts[1], ck = parts[2];
    nb::object ctrl = self.attr("ctrl");
    if (feed_depth && !ctrl.is_none()) {
        auto [offset, length] = geometry(self, as_ll(pn, "part number"));
        (void)offset;
        ctrl.attr("record")(length);
    }
    PyLockGuard held(self.attr("_jlock"));
    self.attr("completed")[pn] = etag;
    if (!ck.is_none()) self.attr("checksums")[pn] = ck;
    self.attr("_append_part")(pn, etag, ck);
}

void reap(nb::handle self) {
    nb::object inflight = self.attr("inflight");
    nb::object futures = futures_module();
    PyObject *keys = PySequence_List(inflight.ptr());
    if (!keys) throw_py();
    nb::object pending = nb::steal(keys);
    // On the main thread the wait is cut in slices with Ctrl-C held back in
    // each (see HeldInterrupt), so an interrupt never leaves a future's lock
    // held, and still arrives within a slice; on a pool thread of a run, the
    // run's stop is looked at between slices.
    const bool on_main = on_main_thread();
    const bool sliced = on_main || RunStop::current() != nullptr;
    nb::object slice = sliced ? nb::object(nb::float_(0.05)) : nb::object(nb::none());
    nb::list results;
    while (nb::len(results) == 0) {
        HeldInterrupt held(on_main);
        nb::object done = futures.attr("wait")(
            pending, "timeout"_a = slice, "return_when"_a = futures.attr("FIRST_COMPLETED"))[0];
        for (nb::handle fut : done) {
            inflight.attr("pop")(fut, nb::none());
            try {
                results.append(fut.attr("result")());
            } catch (nb::python_error &) {
                // Parts that ended well together with the failed one are
                // recorded all the same, so the journal holds every part
                // stored; those not looked at yet stay in flight for
                // record_finished_parts.
                for (nb::handle result : results) record_part(self, result, true);
                throw;
            }
        }
        held.release();
        if (nb::len(results) == 0) interrupt_if_stopped();
    }
    for (nb::handle result : results) record_part(self, result, true);
}

bool md5_shaped(const std::string &etag) {
    if (etag.size() != 32) return false;
    for (char c : etag)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

nb::object response_etag(nb::handle resp) {
    nb::object headers = resp.attr("headers");
    nb::object etag = headers.attr("get")("ETag");
    if (etag.is_none() || !truthy(etag)) etag = headers.attr("get")("etag");
    if (etag.is_none() || !truthy(etag)) return nb::str("");
    return etag.attr("strip")("\"");
}

// The part as views of 1 MiB of its bytes, with its length declared: the
// HTTP stack then never holds more than one extra MiB of a part, where a whole
// body given at once is copied again on every partial socket send.

nb::list body_slices(nb::handle data) {
    PyObject *view = PyMemoryView_FromObject(data.ptr());
    if (!view) throw_py();
    nb::object whole = nb::steal(view);
    Py_ssize_t n = PyObject_Length(whole.ptr());
    if (n < 0) throw_py();
    nb::list slices;
    for (Py_ssize_t at = 0; at < n; at += kSendSlice) {
        PyObject *piece = PySequence_GetSlice(whole.ptr(), at, std::min(n, at + kSendSlice));
        if (!piece) throw_py();
        slices.append(nb::steal(piece));
    }
    return slices;
}

// The MD5 of a part's bytes, asked for before they are sent and taken when
// an answer's ETag is checked, from the process's batch of part digests
// (see Md5Batch): while the part is on its way the other parts in flight
// join it, and their digests are taken together. The bytes are held until
// the digest is no longer in the batch.
class PartMd5 {
public:
    explicit PartMd5(nb::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw_py();
        req_.data = (const unsigned char *)view_.buf;
        req_.len = (size_t)view_.len;
        Md5Batch::shared().submit(req_);
    }
    ~PartMd5() {
        {
            nb::gil_scoped_release unlocked;
            Md5Batch::shared().withdraw(req_);
        }
        PyBuffer_Release(&view_);
    }
    PartMd5(const PartMd5 &) = delete;
    PartMd5 &operator=(const PartMd5 &) = delete;

    // Lower-case hex digits. Call with the GIL held.
    const std::string &hex() {
        if (hex_.empty()) {
            {
                nb::gil_scoped_release unlocked;
                Md5Batch::shared().wait(req_);
            }
            hex_ = hex_of(req_.digest.data(), req_.digest.size());
        }
        return hex_;
    }

private:
    Py_buffer view_{};
    Md5Batch::Request req_;
    std::string hex_;
};

nb::object put_part_once(nb::handle self, nb::handle url, nb::handle data, nb::handle checksum_b64,
                         PartMd5 &md5) {
    nb::dict h;
    if (!checksum_b64.is_none() && truthy(checksum_b64)) h["x-amz-checksum-sha256"] = checksum_b64;
    h["Content-Length"] = nb::str(nb::int_(PyObject_Length(data.ptr())));
    nb::object client = self.attr("_transfer_http_client")();
    stop_if_asked();
    // httpx's response and its stream form a reference cycle that holds the
    // request and so the body until the collector runs: emptying the list of
    // views lets the part go as soon as this attempt is over.
    nb::list body = body_slices(data);
    struct Release {
        nb::list &body;
        ~Release() { PyList_SetSlice(body.ptr(), 0, PY_SSIZE_T_MAX, nullptr); }
    } release{body};
    nb::object resp = client.attr("put")(url, "content"_a = body, "headers"_a = h);
    resp.attr("raise_for_status")();
    nb::object etag = response_etag(resp);
    std::string text = nb::cast<std::string>(nb::str(etag));
    if (text.empty()) {
        // The completion must name every part by its ETag: a part stored
        // without one cannot be completed, so it is sent again.
        nb::str msg =
            nb::str("Part answered without an ETag ({} bytes)").format(PyObject_Length(data.ptr()));
        PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
        throw_py();
    }
    if (md5_shaped(text)) {
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return (char)std::tolower((unsigned char)c); });
        const std::string &expected_md5 = md5.hex();
        if (lower != expected_md5) {
            nb::str msg = nb::str("Part ETag {} != md5 {} ({} bytes)")
                              .format(etag, expected_md5.c_str(), PyObject_Length(data.ptr()));
            PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
            throw_py();
        }
    }
    return etag;
}

nb::object put_part_bytes(nb::handle self, nb::handle url, nb::handle data, nb::handle checksum_b64,
                          nb::handle remint) {
    PartMd5 md5(data);
    return with_transfer_retries(url, remint, true, [&](nb::handle current) {
        return put_part_once(self, current, data, checksum_b64, md5);
    });
}

// Lower-case hex MD5 of each buffer, taken together (see md5_many).
nb::list md5_hex_many(nb::handle buffers) {
    std::vector<Py_buffer> views;
    struct Release {
        std::vector<Py_buffer> &views;
        ~Release() {
            for (Py_buffer &v : views) PyBuffer_Release(&v);
        }
    } release{views};
    nb::object items = nb::steal(PySequence_Fast(buffers.ptr(), "expected a sequence of buffers"));
    if (!items.is_valid()) throw_py();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    views.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_buffer v;
        if (PyObject_GetBuffer(PySequence_Fast_GET_ITEM(items.ptr(), i), &v, PyBUF_SIMPLE) != 0)
            throw_py();
        views.push_back(v);
    }
    std::vector<const unsigned char *> data;
    std::vector<size_t> len;
    for (Py_buffer &v : views) {
        data.push_back((const unsigned char *)v.buf);
        len.push_back((size_t)v.len);
    }
    std::vector<Md5> out(views.size());
    {
        nb::gil_scoped_release unlocked;
        md5_many(data.data(), len.data(), views.size(), out.data());
    }
    nb::list hex;
    for (const Md5 &d : out) hex.append(nb::str(hex_of(d.data(), d.size()).c_str()));
    return hex;
}

void init_attempt(nb::pointer_and_handle<AttemptNative> self, nb::handle client, nb::handle sha,
                  nb::handle path, nb::handle size, nb::handle part_size, nb::handle checksum_parts,
                  nb::handle journal) {
    args::require_text(sha, "sha");
    args::path_text(path, "path");
    args::non_negative_int(size, "size");
    args::positive_int(part_size, "part_size");
    args::path_text(journal, "journal");
    new (self.p) AttemptNative();
    nb::handle h = self.h;
    nb::setattr(h, "client", client);
    nb::setattr(h, "sha", sha);
    nb::setattr(h, "path", path);
    nb::setattr(h, "size", size);
    nb::setattr(h, "part_size", part_size);
    nb::setattr(h, "checksum_parts", nb::bool_(truthy(checksum_parts)));
    nb::setattr(h, "upload_id", nb::none());
    nb::setattr(h, "presign_ep", nb::none());
    nb::setattr(h, "completed", nb::dict());
    nb::setattr(h, "checksums", nb::dict());
    nb::setattr(h, "inflight", nb::dict());
    nb::setattr(h, "ctrl", nb::none());
    nb::setattr(h, "journal", journal);
    nb::setattr(h, "_jlock", lock_factory()());
}

}  // namespace

bool refused_for_good(nb::handle exc) {
    if (call_predicate("_is_no_such_upload", exc)) return true;
    nb::object status = attr_or_none(attr_or_none(exc, "response"), "status_code");
    if (status.is_none()) return false;
    if (py_eq(status, nb::int_(408)) || py_eq(status, nb::int_(429))) return false;
    return !py_lt(status, nb::int_(400)) && py_lt(status, nb::int_(500));
}

void record_finished_parts(nb::handle att) {
    nb::object inflight = att.attr("inflight");
    PyObject *keys = PySequence_List(inflight.ptr());
    if (!keys) throw_py();
    nb::object pending = nb::steal(keys);
    for (nb::handle fut : pending) {
        if (!truthy(fut.attr("done")()) || truthy(fut.attr("cancelled")())) continue;
        if (!fut.attr("exception")().is_none()) continue;
        inflight.attr("pop")(fut, nb::none());
        record_part(att, fut.attr("result")(), false);
    }
}

void register_transfer_parts(nb::module_ &m) {
    m.def("_sha256_region_b64", &sha256_region_b64, "path"_a.none(), "offset"_a.none(),
          "length"_a.none(),
          nb::sig("def _sha256_region_b64(path: Path, offset: int, length: int) -> str"),
          "Base64 SHA-256 of `length` bytes of the file from `offset` (fewer at end of file), "
          "read in chunks of at most 8 MiB without the GIL. Raises OSError.");

    m.def("_md5_hex_many", &md5_hex_many, "buffers"_a.none(),
          nb::sig("def _md5_hex_many(buffers: Sequence[bytes]) -> list[str]"),
          "Lower-case hex MD5 of each buffer, computed together without the GIL (eight at a "
          "time in vector lanes where the CPU has AVX2). Raises TypeError for an item that is "
          "not a buffer.");

    nb::class_<AttemptNative>(
        m, "MultipartAttempt", nb::dynamic_attr(),
        "State of one multipart upload attempt of one blob: its fixed "
        "fields (client, sha, path, size, part_size, checksum_parts, "
        "journal), the upload_id and presign_ep, the finished parts "
        "(completed, checksums), the part tasks in flight, the depth "
        "controller ctrl and the lock _jlock of the journal appends. Made and driven by "
        "upload_blob_multipart. Raises TypeError or ValueError naming the argument, when "
        "made, for a sha that is not a non-empty str, a path or journal that is not a "
        "non-empty path, a size below 0 or a part_size below 1.")
        .def("__init__", &init_attempt, "client"_a.none(), "sha"_a.none(), "path"_a.none(),
             "size"_a.none(), "part_size"_a.none(), "checksum_parts"_a.none(), "journal"_a.none(),
             nb::sig("def __init__(self, client: WorkspaceClient, sha: str, path: Path, size: int, "
                     "part_size: int, checksum_parts: bool, journal: Path) -> None"),
             "A new attempt with no upload id, no finished part and nothing in flight.")
        .def(
            "_write_journal_header",
            [](nb::pointer_and_handle<AttemptNative> self) {
                if (self.p->journal_off.load(std::memory_order_acquire)) return;
                if (write_journal_header(self.h))
                    self.p->journal_kept.store(true, std::memory_order_release);
            },
            nb::sig("def _write_journal_header(self) -> None"),
            "Replaces the journal in one step (written beside it, flushed, renamed over it): "
            "the header line, then one line per finished part in part order. A failed write "
            "leaves the journal as it was; errors of class Exception are ignored.")
        .def(
            "_append_part",
            [](nb::pointer_and_handle<AttemptNative> self, nb::handle pn, nb::handle etag,
               nb::handle ck) {
                if (self.p->journal_off.load(std::memory_order_acquire)) return;
                append_part(self.h, pn, etag, ck);
            },
            "pn"_a.none(), "etag"_a.none(), "ck"_a.none(),
            nb::sig("def _append_part(self, pn: int, etag: str, ck: Optional[str]) -> None"),
            "Appends one part line to the journal. Errors of class Exception are ignored.")
        .def("_prepare_batch", &prepare_batch, "batch"_a.none(),
             nb::sig("def _prepare_batch(self, batch: list[int]) -> "
                     "tuple[dict[str, str], dict[int, str]]"),
             "Hashes the batch's parts (with checksums on) and presigns them in one call; "
             "returns (URL by part number text, checksum by part number).")
        .def("_do_part", &do_part, "pn"_a.none(), "presigned_url"_a.none(), "ck"_a.none(),
             nb::sig("def _do_part(self, pn: int, presigned_url: Optional[str], "
                     "ck: Optional[str]) -> tuple[int, str, Optional[str]]"),
             "Reads part `pn` and uploads it with _put_part_bytes (minting its URL when none is "
             "given); returns (pn, etag, ck).\n\n"
             "Raises RuntimeError when the file no longer holds the whole part, and what the "
             "read, the presign call or the PUT raise.")
        .def("_reap", &reap, nb::sig("def _reap(self) -> None"),
             "Waits for at least one part task in flight to finish and records each finished "
             "part (depth controller, completed, checksums, journal); raises a failed part's "
             "error.");
}

void register_transfer_put_part(nb::module_ &m) {
    def_method(
        transfer().client_cls, "_put_part_bytes", &put_part_bytes, "url"_a.none(), "data"_a.none(),
        nb::kw_only(), "checksum_b64"_a.none() = nb::none(), "remint"_a.none() = nb::none(),
        nb::sig("def _put_part_bytes(self, url: str, data: bytes, *, "
                "checksum_b64: Optional[str] = None, "
                "remint: Optional[Callable[[], str]] = None) -> str"),
        "PUTs one part held in memory and returns its ETag (quotes removed); an "
        "MD5-shaped ETag must equal the MD5 of `data`, and an answer without an ETag "
        "counts as failed.\n\n"
        "Up to UPLOAD_MAX_RETRIES attempts (at least one): expired URLs are re-minted "
        "with `remint`, transient failures and RuntimeError (an ETag mismatch or none) retried "
        "after a backoff. Raises the last attempt's error itself (URL query redacted "
        "from httpx errors' text).");
    (void)m;
}

}  // namespace nubera::workspace
