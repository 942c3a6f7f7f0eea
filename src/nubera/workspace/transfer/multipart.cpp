// Multipart upload of one blob by WorkspaceClient: limits, resume from the
// journal or a new upload, the in-flight bound and adaptive depth, pipelined
// presigning on a one-thread pool, the part pool, completion or abort, and one
// fresh attempt when the upload vanished. Leans on transfer/parts for the
// part tasks and on the attempt's ordered digest for the content check.
#include "nubera/workspace/transfer/transfer.hpp"
#include "nubera/workspace/entry_args.hpp"
#include "nubera/common/answers.hpp"
#include "nubera/common/args.hpp"
#include "nubera/workspace/transfer/attempt.hpp"
#include "nubera/workspace/transfer/journal.hpp"

#include "nubera/workspace/manifest/text.hpp"
#include "nubera/workspace/upload/pool.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include <nanobind/stl/string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nubera::workspace {
using namespace nb::literals;

namespace {

long long as_ll(nb::handle v, const char *what) { return to_ll(v, what); }

// Python's floor division for the settings, which have no lower bound.
long long floordiv(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

nb::object py_floordiv(nb::handle a, nb::handle b) {
    PyObject *r = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!r) throw_py();
    return nb::steal(r);
}

nb::object py_truediv(nb::handle a, long long b) {
    PyObject *r = PyNumber_TrueDivide(a.ptr(), nb::int_(b).ptr());
    if (!r) throw_py();
    return nb::steal(r);
}

[[noreturn]] void raise_with(PyObject *type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw_py();
}

void delete_journal(nb::handle journal) {
    try {
        std::string path_fs = fs_bytes(journal);
        nb::gil_scoped_release unlocked;
        ::unlink(path_fs.c_str());
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// Every later step divides by the part size and keeps it in 64 bits: a value
// outside 1 to 2**63 - 1 is refused before the journal or the service is used.
void check_part_size(nb::handle part_size) {
    // A float would be cut to an integer on the way and the parts would then
    // not cover the file: only integers (or what stands for one) are taken.
    if (nb::isinstance<nb::bool_>(part_size) || !PyIndex_Check(part_size.ptr())) {
        PyErr_Format(PyExc_TypeError, "part_size must be an integer, not %.200s",
                     Py_TYPE(part_size.ptr())->tp_name);
        throw_py();
    }
    int ok = PyObject_RichCompareBool(part_size.ptr(), nb::int_(1).ptr(), Py_GE);
    if (ok == 1) {
        nb::object limit = nb::steal(PyLong_FromUnsignedLongLong(1ULL << 63));
        ok = PyObject_RichCompareBool(part_size.ptr(), limit.ptr(), Py_LT);
    }
    if (ok < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_py();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "part_size must be an integer, not %.200s",
                     Py_TYPE(part_size.ptr())->tp_name);
        throw_py();
    }
    if (ok == 0) {
        PyErr_Format(PyExc_ValueError, "part_size must be at least 1 and below 2**63, got %R",
                     part_size.ptr());
        throw_py();
    }
}

void check_limits(nb::handle path, nb::handle size, nb::handle part_size, nb::handle total) {
    nb::object max_parts = module_attr("MULTIPART_MAX_PARTS");
    if (py_lt(max_parts, total)) {
        nb::str msg = nb::str("{} needs {} parts at {:.0f} MiB/part, over the {}-part limit. "
                              "Raise OSTIARY_MULTIPART_PART_SIZE_BYTES (and "
                              "OSTIARY_UPLOAD_MEMORY_BUDGET_BYTES to match) or split the file.")
                          .format(path.attr("name"), total, py_truediv(part_size, 1048576),
                                  max_parts);
        raise_with(PyExc_ValueError, msg);
    }
    nb::object max_bytes = module_attr("R2_MAX_OBJECT_BYTES");
    if (py_lt(max_bytes, size)) {
        nb::str msg = nb::str("{} is {:.2f} TiB, over the {:.3f} TiB R2 single-object limit. "
                              "Split the file into smaller objects.")
                          .format(path.attr("name"), py_truediv(size, 1099511627776LL),
                                  py_truediv(max_bytes, 1099511627776LL));
        raise_with(PyExc_ValueError, msg);
    }
}

// The file must still have the size its manifest recorded, or the object
// stored would not be the blob the manifest names.
void check_size(nb::handle path, nb::handle size) {
    nb::object found = path.attr("stat")().attr("st_size");
    if (!py_eq(found, size)) {
        nb::str msg = nb::str("Local file {} changed since its manifest was built (expected {} "
                              "bytes, found {})")
                          .format(nb::str(path), size, found);
        raise_with(PyExc_RuntimeError, msg);
    }
}

// One part line of the journal into the attempt's maps. A line that cannot be
// read (a part number that is not a whole number from 1 up, an ETag that is
// not a non-empty text, a checksum of another kind) is skipped: that part is
// sent again, and the other lines keep theirs.
void take_journal_record(nb::handle rec, bool checksum_parts, nb::handle completed,
                         nb::handle checksums) {
    try {
        nb::object ck = rec.attr("get")("checksum");
        bool has_ck = !ck.is_none() && truthy(ck);
        if (has_ck && !PyUnicode_Check(ck.ptr())) return;
        if (checksum_parts && !has_ck) return;
        nb::object raw = rec.attr("get")("part");
        if (PyBool_Check(raw.ptr())) return;
        if (PyFloat_Check(raw.ptr()) && !truthy(raw.attr("is_integer")())) return;
        if (PyUnicode_Check(raw.ptr()) &&
            !(truthy(raw.attr("isdecimal")()) && truthy(raw.attr("isascii")())))
            return;
        if (!PyLong_Check(raw.ptr()) && !PyFloat_Check(raw.ptr()) && !PyUnicode_Check(raw.ptr()))
            return;
        nb::object pn = nb::int_(raw);
        // A part number no upload can have names no part of this one.
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(pn.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw_py();
        if (overflow || n < 1) return;
        nb::object etag = rec.attr("get")("etag");
        if (!PyUnicode_Check(etag.ptr()) || !truthy(etag)) return;
        completed[pn] = etag;
        if (has_ck) checksums[pn] = ck;
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// Takes the journal's finished parts when its header matches this attempt.
void resume_from_journal(nb::handle att, nb::handle journal, nb::handle part_size,
                         bool checksum_parts) {
    try {
        nb::object state = module_attr("_read_journal_state")(journal);
        nb::object header = state[0], records = state[1];
        if (header.is_none()) return;
        if (!py_eq(header.attr("get")("part_size"), part_size)) return;
        if (truthy(header.attr("get")("checksum_parts", false)) != checksum_parts) return;
        nb::object upload_id = header.attr("get")("upload_id");
        if (upload_id.is_none() || !truthy(upload_id)) return;
        nb::setattr(att, "upload_id", upload_id);
        nb::object completed = att.attr("completed"), checksums = att.attr("checksums");
        for (nb::handle rec : records)
            take_journal_record(rec, checksum_parts, completed, checksums);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        nb::setattr(att, "upload_id", nb::none());
        nb::setattr(att, "completed", nb::dict());
        nb::setattr(att, "checksums", nb::dict());
    }
}

// An ETag that is the MD5 of the part's bytes: 32 hex digits, quotes aside.
std::optional<std::string> md5_etag(nb::handle etag) {
    if (!PyUnicode_Check(etag.ptr())) return std::nullopt;
    nb::object stripped = etag.attr("strip")("\"").attr("lower")();
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(stripped.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (n != 32) return std::nullopt;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return std::nullopt;
    return std::string(s, (size_t)n);
}

// The journal's parts were sent by an earlier attempt, perhaps of bytes the
// file no longer holds (it changed and was put back, or the journal is of
// other content of the same size): each is kept only when what the journal
// recorded for it (its SHA-256 checksum, else an MD5-form ETag) matches the
// file now; the others, and any that neither can vouch for, are sent again.
void keep_matching_parts(nb::handle att, nb::handle path, long long size, long long part_size,
                         long long total_parts) {
    nb::object completed = att.attr("completed"), checksums = att.attr("checksums");
    if (nb::len(completed) == 0) return;
    const std::string path_fs = fs_bytes(path);
    PyObject *keys = PySequence_List(completed.ptr());
    if (!keys) throw_py();
    nb::object numbers = nb::steal(keys);
    for (nb::handle pn : numbers) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(pn.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw_py();
        // Not a part of this blob: the completion never lists it.
        if (overflow || n < 1 || n > total_parts) continue;
        const long long offset = (n - 1) * part_size;
        const long long length = std::min(part_size, size - offset);
        nb::object ck = checksums.attr("get")(pn);
        const bool has_ck = PyUnicode_Check(ck.ptr()) && truthy(ck);
        std::optional<std::string> md5 = has_ck ? std::nullopt : md5_etag(completed[pn]);
        bool matches = false;
        if (has_ck || md5) {
            RegionDigests now;
            int err = region_digests(path_fs, offset, length, has_ck, !has_ck, now);
            matches = err == 0 && now.got == length &&
                      (has_ck ? py_eq(ck, nb::str(now.sha256_b64.c_str())) : now.md5_hex == *md5);
        }
        if (!matches) {
            completed.attr("pop")(pn, nb::none());
            checksums.attr("pop")(pn, nb::none());
        }
        // A large resumed file takes a while to read: Ctrl-C is looked for between parts.
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
}

struct Bounds {
    long long max_inflight = 1;
    long long pool_workers = 1;
    nb::object ctrl = nb::none();
};

Bounds inflight_bounds(long long part_size, long long concurrency, long long total_parts) {
    Bounds b;
    long long budget = int_setting("UPLOAD_MEMORY_BUDGET_BYTES");
    long long per_file_budget = std::max(1LL, floordiv(budget, std::max(1LL, concurrency)));
    long long cap = part_size <= int_setting("UPLOAD_SMALL_PART_BYTES")
                        ? int_setting("UPLOAD_TARGET_INFLIGHT_PARTS_SMALL")
                        : int_setting("UPLOAD_TARGET_INFLIGHT_PARTS");
    long long by_budget = floordiv(per_file_budget, std::max(1LL, part_size));
    b.max_inflight = std::max(1LL, std::min(cap, by_budget));
    b.pool_workers = b.max_inflight;
    if (bool_setting("_DEPTH_ACTIVE")) {
        long long ceiling = int_setting("_UPLOAD_SOCKET_CEILING");
        long long depth_cap = std::max(b.max_inflight, std::min({ceiling, by_budget, total_parts}));
        if (depth_cap > b.max_inflight) {
            nb::object cls = nb::module_::import_("nubera._depth_act").attr("DepthController");
            b.ctrl = cls("floor"_a = b.max_inflight, "cap"_a = depth_cap);
            b.pool_workers = depth_cap;
        }
    }
    return b;
}

long long current_target(const Bounds &b) {
    if (b.ctrl.is_none()) return b.max_inflight;
    return as_ll(b.ctrl.attr("target")(), "the depth controller's target");
}

enum class Ending { Done, Failed, Interrupted };

// Runs a best-effort step while another error is on its way out: an error
// of class Exception that the step raises is dropped, the first one stands.
template <class F>
void keep_going(F &&step) {
    try {
        step();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// Stops the content digest on a failure, so no part task waits on it, and
// shuts the pools down: the presign pool without waiting; the part pool after
// every submitted part has ended, except on an interrupt, which must reach the
// caller at once: the parts still running then end on their own and are not
// recorded (the next upload sends them again). They stop before their next
// request or retry; a client one of them is building meanwhile is in place
// before the interrupt goes on, so the caller's close() closes it too.
void shut_pools(AttemptNative &native, nb::handle client, nb::handle presign, nb::handle parts,
                Ending how) {
    if (how == Ending::Interrupted) {
        native.stop.store(true, std::memory_order_release);
        native.halt.stop();
        for (const char *lock : {"_transfer_client_lock", "_api_client_lock"}) {
            try {
                PyLockGuard settled(client.attr(lock));
            } catch (nb::python_error &e) {
                if (!is_exception(e)) throw;
            }
        }
    }
    if (how != Ending::Done) {
        nb::gil_scoped_release unlocked;
        native.digest.stop();
    }
    if (presign.is_valid()) presign.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
    if (how == Ending::Interrupted)
        parts.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
    else
        parts.attr("shutdown")("wait"_a = true);
}

std::vector<char> offered_parts(nb::handle completed, long long total_parts) {
    std::vector<char> offered((size_t)total_parts, 1);
    for (nb::handle pn : completed) {
        long long n = as_ll(pn, "part number");
        if (n >= 1 && n <= total_parts) offered[(size_t)(n - 1)] = 0;
    }
    return offered;
}

// The result of a future, waited for in slices on the main thread so that
// Ctrl-C is held back while the future's lock is taken, yet still arrives.
// On a pool thread of a run, the run's stop is looked at between slices.
nb::object result_of(nb::handle futures, nb::handle fut, bool on_main) {
    const bool sliced = on_main || RunStop::current() != nullptr;
    nb::object slice = sliced ? nb::object(nb::float_(0.05)) : nb::object(nb::none());
    for (;;) {
        HeldInterrupt held(on_main);
        nb::object done = futures.attr("wait")(nb::make_tuple(fut), "timeout"_a = slice)[0];
        nb::object result = nb::len(done) ? fut.attr("result")() : nb::object();
        held.release();
        if (result.is_valid()) return result;
        interrupt_if_stopped();
    }
}

// The C allocator keeps the freed part buffers in its per-thread arenas; they
// are given back once the attempt's parts have ended (giving them back after
// every part made each next part fault its pages in afresh).
void give_back_part_memory(long long part_size) {
#if defined(__GLIBC__)
    if (part_size >= 1048576) {
        nb::gil_scoped_release unlocked;
        malloc_trim(0);
    }
#else
    (void)part_size;
#endif
}

void run_parts(nb::handle att, AttemptNative &native, const Bounds &b, long long total_parts,
               long long part_size, bool checksum_parts, const std::string &path_fs,
               long long size) {
    nb::object futures = futures_module();
    nb::object client = att.attr("client");
    nb::object executor = futures.attr("ThreadPoolExecutor");
    nb::object parts = executor("max_workers"_a = b.pool_workers,
                                "thread_name_prefix"_a = "nubera-upload-part");
    nb::object presign;
    try {
        nb::setattr(att, "inflight", nb::dict());
        nb::object completed = att.attr("completed");
        nb::list missing;
        for (long long pn = 1; pn <= total_parts; ++pn) {
            nb::int_ key(pn);
            if (PyDict_Contains(completed.ptr(), key.ptr()) != 1) missing.append(key);
        }
        long long ck_batch_cap = checksum_parts
                                     ? std::max(1LL, std::min(100LL, 1073741824LL /
                                                                         std::max(1LL, part_size)))
                                     : 100;
        long long first = checksum_parts
                              ? std::max(1LL, std::min(std::max(b.pool_workers, 8LL), ck_batch_cap))
                              : ck_batch_cap;
        std::vector<nb::object> batches;
        const long long n_missing = (long long)nb::len(missing);
        for (long long start = 0; start < n_missing;) {
            long long len = batches.empty() ? first : ck_batch_cap;
            PyObject *slice = PyList_GetSlice(missing.ptr(), (Py_ssize_t)start,
                                              (Py_ssize_t)std::min(n_missing, start + len));
            if (!slice) throw_py();
            batches.push_back(nb::steal(slice));
            start += len;
        }
        native.digest.start(path_fs, size, part_size, offered_parts(completed, total_parts));
        presign = executor("max_workers"_a = 1, "thread_name_prefix"_a = "nubera-upload-presign");
        nb::object prepare = att.attr("_prepare_batch"), do_part = att.attr("_do_part");
        nb::object reap = att.attr("_reap");
        nb::object inflight = att.attr("inflight");
        // Every call into concurrent.futures holds Ctrl-C back (see HeldInterrupt).
        const bool on_main = on_main_thread();
        auto submit = [&](nb::handle pool, auto &&...args) {
            HeldInterrupt held(on_main);
            nb::object fut = pool.attr("submit")(args...);
            held.release();
            return fut;
        };
        nb::object nxt = batches.empty() ? nb::object(nb::none())
                                         : submit(presign, prepare, batches[0]);
        for (size_t bi = 0; bi < batches.size(); ++bi) {
            nb::object prepared = result_of(futures, nxt, on_main);
            nb::object urls = prepared[0], cks = prepared[1];
            nxt = bi + 1 < batches.size() ? submit(presign, prepare, batches[bi + 1])
                                          : nb::object(nb::none());
            for (nb::handle pn : batches[bi]) {
                long long target = current_target(b);
                while ((long long)nb::len(inflight) >= target) {
                    reap();
                    target = current_target(b);
                }
                // No part starts once the run this upload belongs to was stopped.
                interrupt_if_stopped();
                nb::object fut = submit(parts, do_part, pn, urls.attr("get")(nb::str(pn)),
                                        cks.attr("get")(pn));
                inflight[fut] = pn;
            }
        }
        while (nb::len(inflight) > 0) reap();
    } catch (nb::python_error &e) {
        shut_pools(native, client, presign, parts,
                   is_exception(e) ? Ending::Failed : Ending::Interrupted);
        // The upload is kept: parts that ended well meanwhile go into the
        // journal too, so the next run does not send them again.
        if (is_exception(e) && native.part_kept.load(std::memory_order_acquire))
            keep_going([&] { record_finished_parts(att); });
        throw;
    } catch (...) {
        shut_pools(native, client, presign, parts, Ending::Failed);
        throw;
    }
    shut_pools(native, client, presign, parts, Ending::Done);
    give_back_part_memory(part_size);
}

// The bytes sent, in part order, must hash to the blob's digest.
void check_content(nb::handle path, nb::handle sha, AttemptNative &native) {
    Sha256 digest{};
    std::string error;
    // Parts taken over from the journal are read from the file now: a large
    // file takes a while, so Ctrl-C is looked for in between.
    for (;;) {
        bool done;
        {
            nb::gil_scoped_release unlocked;
            done = native.digest.wait_done(50);
        }
        if (done) break;
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        interrupt_if_stopped();
    }
    bool ok;
    {
        nb::gil_scoped_release unlocked;
        ok = native.digest.finish(digest, error);
    }
    // Compared as text: the caller's digest need not be valid UTF-8.
    nb::object expected = nb::str(sha).attr("lower")();
    nb::str got(ok ? hex_of(digest.data(), digest.size()).c_str() : "");
    if (ok && py_eq(got, expected)) return;
    nb::str msg = ok ? nb::str("Local file {} changed during upload (expected sha256={:.12}, got "
                               "{:.12}); the multipart upload was aborted")
                           .format(nb::str(path), expected, got)
                     : nb::str("Local file {} changed during upload ({}); the multipart upload "
                               "was aborted")
                           .format(nb::str(path), error.c_str());
    raise_with(PyExc_RuntimeError, msg);
}

nb::list completion_parts(nb::handle att, long long total_parts, bool checksum_parts) {
    nb::object completed = att.attr("completed"), checksums = att.attr("checksums");
    nb::list parts;
    for (long long n = 1; n <= total_parts; ++n) {
        nb::int_ pn(n);
        nb::dict entry;
        entry["PartNumber"] = pn;
        entry["ETag"] = completed[pn];
        if (checksum_parts && PyDict_Contains(checksums.ptr(), pn.ptr()) == 1)
            entry["ChecksumSHA256"] = checksums[pn];
        parts.append(entry);
    }
    return parts;
}

// A completion that failed without the service's refusal: no answer, an
// answer cut short or unreadable, a timeout, or a server-side status after
// the retries. The upload may be complete or still completable; aborting it
// would throw every stored part away.
bool completion_outcome_unknown(nb::handle exc) {
    nb::object status = attr_or_none(attr_or_none(exc, "response"), "status_code");
    if (status.is_none()) return true;
    return py_eq(status, nb::int_(408)) || py_eq(status, nb::int_(429)) ||
           !py_lt(status, nb::int_(500));
}

void abort_upload(nb::handle self, nb::handle endpoints, nb::handle sha, nb::handle upload_id) {
    nb::object endpoint;
    try {
        endpoint = endpoints["abort_endpoint"];
    } catch (nb::python_error &e) {
        // A plan without an abort endpoint must not hide the failure.
        if (!is_exception(e)) throw;
        return;
    }
    self.attr("multipart_abort")(endpoint, sha, upload_id);
}

// The create answer: a true "skip" when the object is stored already, else
// the new upload's "upload_id", a non-empty text that every later call
// names. Anything else is refused before a part is read.
bool created_stored(nb::handle endpoint, nb::handle answer) {
    nb::str where = as_text(endpoint);
    if (!answers::is_object(answer))
        answers::malformed(where, answers::answer_is_not(answer, "an object"));
    nb::object skip = answer.attr("get")("skip");
    if (!skip.is_none() && !PyBool_Check(skip.ptr()))
        answers::malformed(where, answers::field_is_not("skip", skip, "true or false"));
    if (truthy(skip)) return true;
    nb::object upload_id = answer.attr("get")("upload_id");
    if (!PyUnicode_Check(upload_id.ptr()) || !truthy(upload_id))
        answers::malformed(where,
                           answers::field_is_not("upload_id", upload_id, "an upload id text"));
    return false;
}

// The service's own refusal of a request of this upload (a 4xx other than a
// vanished upload, 408 and 429), as opposed to the object store's or a
// failure of the connection.
bool refused_by_service(nb::handle self, nb::handle exc) {
    nb::object response = attr_or_none(exc, "response");
    nb::object status = attr_or_none(response, "status_code");
    if (status.is_none() || !PyLong_Check(status.ptr())) return false;
    if (py_lt(status, nb::int_(400)) || !py_lt(status, nb::int_(500))) return false;
    if (py_eq(status, nb::int_(404)) || py_eq(status, nb::int_(408)) ||
        py_eq(status, nb::int_(429)))
        return false;
    nb::object url;
    try {
        PyObject *text = PyObject_Str(response.attr("request").attr("url").ptr());
        if (!text) throw_py();
        url = nb::steal(text);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return false;
    }
    nb::object base = py_add(as_text(self.attr("api_url")), nb::str("/"));
    return truthy(url.attr("startswith")(base));
}

void multipart_attempt(nb::handle self, nb::handle sha, nb::handle path, nb::handle size,
                       nb::handle part_size, nb::handle endpoints, nb::handle journal,
                       bool force_fresh, bool checksum_parts, nb::handle concurrency,
                       bool journaled = true) {
    check_part_size(part_size);
    const long long workers_share = as_ll(concurrency, "concurrency");
    nb::object one = nb::int_(1);
    nb::object total_obj = py_floordiv(py_add(size, py_add(part_size, nb::int_(-1))), part_size);
    if (py_lt(total_obj, one)) total_obj = one;
    check_limits(path, size, part_size, total_obj);
    check_size(path, size);
    const long long total_parts = as_ll(total_obj, "the part count");

    nb::object att = module_attr("MultipartAttempt")(self, sha, path, size, part_size,
                                                     nb::bool_(checksum_parts), journal);
    AttemptNative &native = nb::cast<AttemptNative &>(att);
    native.journal_off.store(!journaled, std::memory_order_release);
    if (journaled && !force_fresh && truthy(journal.attr("exists")())) {
        resume_from_journal(att, journal, part_size, checksum_parts);
        if (!att.attr("upload_id").is_none()) {
            // The journal read names this upload: it stands even if the
            // rewrite below fails.
            native.journal_kept.store(true, std::memory_order_release);
            keep_matching_parts(att, path, as_ll(size, "size"), as_ll(part_size, "part_size"),
                                total_parts);
        }
    }
    // A journal is found by the blob's digest alone: the upload it names may
    // be another job's, which the service refuses to this one.
    const bool resumed = !att.attr("upload_id").is_none();
    if (!resumed) {
        nb::object endpoint = endpoints["create_endpoint"];
        nb::object answer = self.attr("multipart_create")(endpoint, sha);
        if (created_stored(endpoint, answer)) return;
        nb::setattr(att, "upload_id", answer["upload_id"]);
        nb::setattr(att, "completed", nb::dict());
        nb::setattr(att, "checksums", nb::dict());
    }
    Bounds b = inflight_bounds(as_ll(part_size, "part_size"), workers_share, total_parts);
    nb::setattr(att, "ctrl", b.ctrl);
    nb::setattr(att, "presign_ep", endpoints["presign_parts_endpoint"]);
    att.attr("_write_journal_header")();

    nb::object upload_id = att.attr("upload_id");
    bool completing = false;
    bool resume_refused = false;
    try {
        run_parts(att, native, b, total_parts, as_ll(part_size, "part_size"), checksum_parts,
                  fs_bytes(path), as_ll(size, "size"));
        check_content(path, sha, native);
        nb::list parts = completion_parts(att, total_parts, checksum_parts);
        // A stopped run leaves the upload open rather than complete it.
        interrupt_if_stopped();
        completing = true;
        self.attr("multipart_complete")(endpoints["complete_endpoint"], sha, upload_id, parts);
    } catch (nb::python_error &e) {
        {
            nb::gil_scoped_release unlocked;
            native.digest.stop();
        }
        // An interrupt leaves the upload open and the journal in place, so
        // that the next upload of the blob resumes it; so does a completion
        // whose outcome is unknown: every part is stored, and the next
        // upload only completes it.
        if (!is_exception(e)) throw;
        if (completing && completion_outcome_unknown(e.value())) throw;
        // A resumed upload the service refuses is dropped like a journal that
        // cannot be read, and the blob goes up afresh: the upload is not
        // aborted (it may be another job's), and its journal stays for the
        // run that wrote it.
        resume_refused = resumed && refused_by_service(self, e.value());
        if (!resume_refused) {
            // A part that kept failing for a reason that may pass leaves the
            // upload and its journal for the next run, unless what ended the
            // attempt is a refusal that will not change, or no journal stands
            // for the next run to resume it from.
            if (native.part_kept.load(std::memory_order_acquire) &&
                native.journal_kept.load(std::memory_order_acquire) && !refused_for_good(e.value()))
                throw;
            abort_upload(self, endpoints, sha, upload_id);
            if (journaled) delete_journal(journal);
            throw;
        }
    }
    if (resume_refused) {
        multipart_attempt(self, sha, path, size, part_size, endpoints, journal, true,
                          checksum_parts, concurrency, false);
        return;
    }
    if (journaled) delete_journal(journal);
}

void upload_blob_multipart(nb::handle self, nb::handle sha, nb::handle path_arg, nb::handle size,
                           nb::handle part_size, nb::handle endpoints, bool checksum_parts,
                           nb::handle concurrency) {
    entry_args::multipart_plan(sha, endpoints);
    nb::object path = entry_args::file_to_send(path_arg, "path");
    check_part_size(part_size);
    // A size below 0 would read as a file changed since its manifest was built.
    args::non_negative_int(size, "size");
    args::int_at_least(concurrency, "concurrency", 1);
    nb::object journal = module_attr("_upload_journal_dir")() / py_add(sha, nb::str(".json"));
    JournalLock in_use(journal);
    auto attempt = [&](bool fresh) {
        self.attr("_multipart_attempt")(
            sha, path, size, part_size, endpoints, journal, "force_fresh"_a = fresh,
            "checksum_parts"_a = checksum_parts, "concurrency"_a = concurrency);
    };
    try {
        attempt(false);
        return;
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        if (!call_predicate("_is_no_such_upload", e.value())) throw;
    }
    delete_journal(journal);
    attempt(true);
}

}  // namespace

void register_transfer_multipart(nb::module_ &m) {
    nb::object cls = transfer().client_cls;
    def_method(
        cls, "upload_blob_multipart",
        [](nb::handle self, nb::handle sha, nb::handle path, nb::handle size, nb::handle part_size,
           nb::handle endpoints, nb::handle checksum_parts, nb::handle concurrency) {
            upload_blob_multipart(self, sha, path, size, part_size, endpoints,
                                  truthy(checksum_parts), concurrency);
        },
        "sha"_a.none(), "path"_a.none(), "size"_a.none(), "part_size"_a.none(),
        "endpoints"_a.none(), nb::kw_only(), "checksum_parts"_a.none() = false,
        "concurrency"_a.none() = 1,
        nb::sig("def upload_blob_multipart(self, sha: str, path: Path, size: int, "
                "part_size: int, endpoints: Mapping[str, str], *, "
                "checksum_parts: bool = False, concurrency: int = 1) -> None"),
        "Uploads blob `sha` (the file at `path`, `size` bytes, in parts of `part_size` bytes) "
        "as a multipart upload through the plan's `endpoints` "
        "('create_endpoint', 'presign_parts_endpoint', 'complete_endpoint', "
        "'abort_endpoint'), resuming from its journal, \"<sha>.json\" in the \"uploads\" "
        "directory of the cache directory (NUBERA_CACHE_DIR, else ~/.nubera_cache).\n\n"
        "Parts taken over from the journal are kept only when the checksum or MD5 ETag it "
        "recorded for them matches the file now; the others are sent again. While the "
        "upload runs it holds an advisory lock on \"<sha>.json.lock\" beside the journal: "
        "another upload of the same blob with the same cache directory (another process "
        "or thread) waits for it, logging a WARNING once it has waited "
        "_UPLOAD_LOCK_WARN_SECONDS (Ctrl-C ends the wait), then resumes or skips what this "
        "one left. An upload named by the journal that the service refuses to this one (a "
        "4xx: it may be another job's) is neither aborted nor resumed: the blob goes up "
        "afresh, and the journal stays for the upload that wrote it.\n\n"
        "checksum_parts: send each part's SHA-256; concurrency: large blobs uploaded at "
        "once (divides UPLOAD_MEMORY_BUDGET_BYTES). One fresh attempt follows when the "
        "upload vanished on the server. Raises TypeError, before any request, for a part_size "
        "that is not an integer and ValueError for a part_size outside 1 to 2**63 - 1 or a "
        "concurrency below 1 or beyond 64 bits (TypeError when it is not an int), and over the "
        "part-count or size limit; RuntimeError when the file no longer matches its size "
        "or digest, and the "
        "errors of the requests. A completion whose outcome is unknown (no answer, a timeout, an "
        "answer that cannot be read or is not an object, a server-side status after the retries) "
        "leaves the upload open and the journal in place, every part stored, for the next call "
        "to complete. So does a part that still fails after its tries for a reason that may pass "
        "(an answer without an ETag or with another MD5, a 5xx, 408 or 429, a timeout, a lost "
        "connection): RuntimeError \"Part <n> of <path> was not stored (...)\" is raised, and "
        "the next call sends only the missing parts; any other 4xx aborts the upload. An "
        "interrupt, or the stop of the upload_workspace run that this "
        "upload is part of, leaves the upload open and the journal in "
        "place.");
    def_method(
        cls, "_multipart_attempt",
        [](nb::handle self, nb::handle sha, nb::handle path, nb::handle size, nb::handle part_size,
           nb::handle endpoints, nb::handle journal, nb::handle force_fresh,
           nb::handle checksum_parts, nb::handle concurrency) {
            multipart_attempt(self, sha, path, size, part_size, endpoints, journal,
                              truthy(force_fresh), truthy(checksum_parts), concurrency);
        },
        "sha"_a.none(), "path"_a.none(), "size"_a.none(), "part_size"_a.none(),
        "endpoints"_a.none(), "journal"_a.none(), nb::kw_only(), "force_fresh"_a.none() = false,
        "checksum_parts"_a.none() = false, "concurrency"_a.none() = 1,
        nb::sig("def _multipart_attempt(self, sha: str, path: Path, size: int, "
                "part_size: int, endpoints: Mapping[str, str], journal: Path, *, "
                "force_fresh: bool = False, checksum_parts: bool = False, "
                "concurrency: int = 1) -> None"),
        "One attempt of upload_blob_multipart: resume or create, upload the missing "
        "parts, check the content's digest, complete; on a failure of class Exception "
        "abort the upload, delete the journal and re-raise (a completion whose outcome is "
        "unknown, a part that failed for a reason that may pass and an interrupt leave both).");
    (void)m;
}

}  // namespace nubera::workspace
