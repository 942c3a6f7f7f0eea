// One part of a multipart upload: its bytes hashed in place without the GIL
// and streamed out of the payload in chunks, the PUT through the upload's
// shared httpx client, retries with backoff, the ETag check against the part's MD5, and
// the sent-byte count for progress; plus the native pool that runs parts.
#include "multipart.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cstring>
#include <sys/socket.h>

#include <nanobind/stl/string.h>

namespace nubera::stash {
using namespace nb::literals;

namespace {

// The delay before retrying after a failed attempt is 0.5·2^attempt seconds, capped at 30, and
// then halved on even attempts. So attempt 0 waits 0.25 s, attempt 1 waits 1 s, attempt 2 waits 1
// s, attempt 3 waits 4 s, and attempt 7 waits 30 s.
double backoff_seconds(long long attempt) {
    double capped = std::min(0.5 * std::pow(2.0, (double)attempt), 30.0);
    return capped * (0.5 + 0.5 * (double)(attempt % 2));
}

// Parts are numbered from 1, and each is part_size bytes except the last, which takes what
// remains. With size 10 and part_size 4, part 3 starts at offset 8 and has length min(4, 2) = 2.
long long part_length(const UploadState &st, long long pn) {
    long long offset = (pn - 1) * st.part_size;
    return std::min(st.part_size, st.size - offset);
}

// The status code a failed request carried, or -1.
long long failed_status(nb::handle exc) {
    // Returns -1 when there is no response, no status_code or a status_code that is not an int.
    // Each failed lookup is cleared so that no Python error is left pending for the caller.
    PyObject *resp = PyObject_GetAttrString(exc.ptr(), "response");
    if (!resp) {
        PyErr_Clear();
        return -1;
    }
    PyObject *code = PyObject_GetAttrString(resp, "status_code");
    Py_DECREF(resp);
    if (!code) {
        PyErr_Clear();
        return -1;
    }
    long long value = PyLong_Check(code) ? PyLong_AsLongLong(code) : -1;
    Py_DECREF(code);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return value;
}

// Statuses 408 and 429 and every 5xx are retried, as are instances of st.transient_types and
// RuntimeError. RuntimeError includes the ETag mismatch that send_once raises, so a part whose
// checksum differs is sent again.
bool is_transient(UploadState &st, nb::handle exc) {
    long long status = failed_status(exc);
    if (status == 408 || status == 429 || (status >= 500 && status < 600)) return true;
    int hit = PyObject_IsInstance(exc.ptr(), st.transient_types.ptr());
    if (hit < 0) throw nb::python_error();
    if (hit) return true;
    return PyObject_IsInstance(exc.ptr(), PyExc_RuntimeError) == 1;
}

// Both the Python character count and the byte count must be 32, so a non-ASCII text whose UTF-8
// form happens to be 32 bytes long is not taken for a hex digest.
bool is_hex_md5(const std::string &etag, Py_ssize_t chars) {
    if (chars != 32 || etag.size() != 32) return false;
    return std::all_of(etag.begin(), etag.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Tries "ETag" and then "etag" when the first is missing or empty, and strips surrounding double
// quotes. It returns "" when neither header holds any text.
nb::object reply_etag(nb::handle resp) {
    nb::object headers = resp.attr("headers");
    nb::object etag = headers.attr("get")("ETag");
    if (etag.is_none() || !py::truth(etag)) etag = headers.attr("get")("etag");
    if (etag.is_none() || !py::truth(etag)) return nb::str("");
    return nb::str(etag).attr("strip")("\"");
}

// One PUT of the part and its ETag check; raises on any failure.
std::string send_once(UploadState &st, long long pn, nb::handle url, nb::handle body,
                      nb::handle headers, const std::string &expected) {
    nb::object resp = st.transfer.attr("put")(url, "content"_a = body, "headers"_a = headers);
    // Turns an error status into an exception, which put_part's retry loop then classifies through
    // is_transient.
    resp.attr("raise_for_status")();
    nb::object etag = reply_etag(resp);
    Py_ssize_t chars = nb::len(etag);
    std::string text = nb::cast<std::string>(etag);
    // There are three cases. A 32-hex ETag must match the part's MD5 once lower-cased. Any other
    // non-empty ETag is accepted with a warning. An empty ETag is accepted silently.
    if (is_hex_md5(text, chars)) {
        if (lowered(text) != expected) {
            std::string msg = "part " + std::to_string(pn) + " ETag " + text + " != md5 " +
                              expected;
            PyErr_SetString(PyExc_RuntimeError, msg.c_str());
            throw nb::python_error();
        }
    } else if (!text.empty()) {
        // The flag is read and set under st.lock, so parts finishing at the same time log at most
        // one warning per upload.
        bool first;
        {
            std::lock_guard<std::mutex> guard(st.lock);
            first = !st.warned_nonhex;
            st.warned_nonhex = true;
        }
        if (first)
            log_at("warning",
                   "part %d ETag %r is not a verifiable 32-hex MD5; integrity check skipped "
                   "(further such parts this upload not logged)",
                   pn, etag);
    }
    return text;
}

// Wraps a C++ exception's message as a RuntimeError, so that PartResult.error always holds a
// Python exception object. Building the python_error fetches the error indicator that was just
// set.
nb::object as_python_error(const std::exception &e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    nb::python_error err;
    return nb::borrow(err.value());
}

[[noreturn]] void raise_abandoned(long long pn) {
    std::string msg = "part " + std::to_string(pn) + " was abandoned with its upload";
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    throw nb::python_error();
}

// Waits out a backoff (GIL released), in short slices so that an abandoned
// upload is left at once.
void pause(UploadState &st, double seconds) {
    // The GIL is released so other parts and the waiting caller can run. The abandoned flag is
    // checked at least every 20 ms, and once it is set the loop returns early so put_part raises
    // at its next check.
    nb::gil_scoped_release unlocked;
    using clock = std::chrono::steady_clock;
    const clock::time_point until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                                       std::chrono::duration<double>(seconds));
    while (!st.abandoned.load(std::memory_order_acquire)) {
        const clock::time_point now = clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(
            std::min<clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
}

// Shuts down the sockets of the client's open connections, so that a request
// waiting on one returns at once. Reaches into the pool that httpx.Client
// makes; a client of another make is left as it is. Runs while an interrupt
// unwinds, so it raises nothing.
void cut_connections(nb::handle client) {
    try {
        nb::object pool = client.attr("_transport").attr("_pool");
        for (nb::handle conn : pool.attr("connections")) {
            nb::object inner = nb::getattr(conn, "_connection", nb::none());
            if (inner.is_none()) continue;
            nb::object stream = nb::getattr(inner, "_network_stream", nb::none());
            if (stream.is_none()) continue;
            nb::object sock = stream.attr("get_extra_info")("socket");
            if (sock.is_none()) continue;
            int fd = nb::cast<int>(sock.attr("fileno")());
            // shutdown, rather than close, wakes a request blocked on the socket while leaving the
            // descriptor to its socket object.
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
    } catch (nb::python_error &) {
    } catch (const nb::cast_error &) {}
}

}  // namespace

// Runs on a pool thread and takes the GIL for its Python calls. Python errors and C++ exceptions
// are both caught and stored in out.error, and a successful attempt instead sets out.etag.
PartResult put_part(UploadState &st, long long pn, const std::string &url) {
    PartResult out;
    out.pn = pn;
    nb::gil_scoped_acquire gil;
    try {
        long long offset = (pn - 1) * st.part_size;
        long long length = part_length(st, pn);
        std::string expected;
        {
            nb::gil_scoped_release unlocked;
            // The part's digest is computed once, before any attempt and with the GIL released,
            // straight from st.data at the part's offset.
            expected = md5_hex(st.data + offset, (size_t)length);
        }
        nb::object part =
            st.view[nb::slice(nb::int_(offset), nb::int_(offset + length), nb::none())];
        nb::str target(url.data(), url.size());
        nb::dict headers;
        headers["Content-Type"] = "application/octet-stream";
        headers["Content-Length"] = nb::str(std::to_string(length).c_str());
        // Each attempt first checks whether the upload was abandoned.
        for (long long attempt = 0;; ++attempt) {
            if (st.abandoned.load(std::memory_order_acquire)) raise_abandoned(pn);
            try {
                // A fresh stream each attempt: a failed one may have been
                // consumed in part.
                nb::object body = byte_stream(part, nb::none(), kBodyChunk);
                out.etag = send_once(st, pn, target, body, headers, expected);
                return out;
            } catch (nb::python_error &e) {
                // A BaseException that is not an Exception, such as KeyboardInterrupt, is not
                // retried. Neither is any failure once the upload is abandoned; both reach the
                // outer catch.
                if (!is_exception(e) || st.abandoned.load(std::memory_order_acquire)) throw;
                // At least one attempt is always made, so no part counts
                // as sent without being sent.
                long long attempts = std::max(1LL, int_setting("_DATA_UPLOAD_MAX_RETRIES"));
                // With _DATA_UPLOAD_MAX_RETRIES = 3, attempts 0, 1 and 2 are made, and a failure
                // at attempt 2 is thrown because 2 >= 3 - 1. A setting of 0 or less still allows
                // one attempt.
                if (!is_transient(st, e.value()) || attempt >= attempts - 1) throw;
            }
            pause(st, backoff_seconds(attempt));
        }
    } catch (nb::python_error &e) {
        out.error = nb::borrow(e.value());
    } catch (const std::exception &e) {
        out.error = as_python_error(e);
    }
    return out;
}

// Adds a finished part's length to the shared total under st.lock and reports that running total,
// not the delta, to update. An Exception raised by update is ignored.
void note_progress(UploadState &st, long long pn) {
    if (st.progress.is_none()) return;
    long long delta = part_length(st, pn);
    long long cur;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        st.sent += delta;
        cur = st.sent;
    }
    try {
        st.progress.attr("update")(cur);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// live_ is raised before each thread starts, so finish's wait for live_ == 0 counts it. It is
// lowered again if creating the thread fails, and any failure stops and joins the threads already
// started before rethrowing.
PartPool::PartPool(UploadState &st, long long workers) : st_(st) {
    threads_.reserve((size_t)workers);
    try {
        for (long long i = 0; i < workers; ++i) {
            {
                std::lock_guard<std::mutex> guard(mu_);
                ++live_;
            }
            try {
                threads_.emplace_back([this] { run(); });
            } catch (...) {
                std::lock_guard<std::mutex> guard(mu_);
                --live_;
                throw;
            }
        }
    } catch (...) {
        finish();
        throw;
    }
}

PartPool::~PartPool() { finish(); }

void PartPool::submit(long long pn, std::string url) {
    {
        std::lock_guard<std::mutex> guard(mu_);
        jobs_.push_back(Job{pn, std::move(url)});
    }
    jobs_cv_.notify_one();
}

// Waits in 50 ms slices with the GIL released and returns every result gathered so far at once.
// Between slices it checks for signals, so an interrupt is raised in the caller rather than
// waiting for a part.
std::vector<PartResult> PartPool::wait_some() {
    for (;;) {
        {
            nb::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> lk(mu_);
            done_cv_.wait_for(lk, std::chrono::milliseconds(50), [this] { return !done_.empty(); });
            if (!done_.empty()) {
                std::vector<PartResult> out;
                out.swap(done_);
                return out;
            }
        }
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
}

// Emptying the queue makes each worker exit after its current part. The abandoned flag stops that
// part's retries and backoff.
void PartPool::abandon() {
    st_.abandoned.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> guard(mu_);
        jobs_.clear();
        stopping_ = true;
    }
    jobs_cv_.notify_all();
}

void PartPool::join() {
    // The GIL must be released here because workers need it in put_part to finish their last part.
    nb::gil_scoped_release unlocked;
    for (std::thread &t : threads_) t.join();
}

// A second call returns at once because joined_ is set. Without abandon, setting stopping_ still
// lets the workers drain the queued parts, since run exits only once jobs_ is empty.
void PartPool::finish() {
    if (joined_) return;
    {
        std::lock_guard<std::mutex> guard(mu_);
        stopping_ = true;
    }
    jobs_cv_.notify_all();
    // An abandoned upload's connections are cut until every thread ended:
    // a part that was opening one as they were cut is reached the next time.
    while (st_.abandoned.load(std::memory_order_acquire)) {
        // Called with the GIL held; it is released only for the 50 ms wait that follows.
        cut_connections(st_.transfer);
        nb::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> lk(mu_);
        if (done_cv_.wait_for(lk, std::chrono::milliseconds(50), [this] { return live_ == 0; }))
            break;
    }
    join();
    joined_ = true;
}

void PartPool::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lk(mu_);
            jobs_cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
            // A worker leaves only when stopping_ is set and no job remains. It lowers live_ and
            // notifies done_cv_ so that finish sees it.
            if (jobs_.empty()) {
                --live_;
                done_cv_.notify_all();
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The part is sent without mu_ held, so other workers can take jobs and the caller can
        // submit and collect results meanwhile.
        PartResult result = put_part(st_, job.pn, job.url);
        {
            std::lock_guard<std::mutex> guard(mu_);
            done_.push_back(std::move(result));
        }
        done_cv_.notify_all();
    }
}

}  // namespace nubera::stash
