// Artifact download of WorkspaceClient: a streamed GET of a presigned URL into
// a file, resumed by byte range from what the file already holds, with the
// transfer retry rules. The stored bytes are asked for unencoded, so offsets
// and the caller's digest are those of the object itself; download_outputs
// gets that digest computed on the way (OpenSSL's EVP), without a second read.
#include "nubera/workspace/transfer/transfer.hpp"
#include "nubera/workspace/entry_args.hpp"

#include "nubera/workspace/workspace_settings.hpp"

#include "nubera/common/args.hpp"

#include "nubera/workspace/transfer/io.hpp"

#include <nanobind/stl/string.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

long long existing_size(nb::handle dest) {
    if (!truthy(dest.attr("exists")())) return 0;
    return nb::cast<long long>(dest.attr("stat")().attr("st_size"));
}

void report(nb::handle on_progress, Py_ssize_t n) {
    if (on_progress.is_none()) return;
    try {
        on_progress(n);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// First byte of a 206 reply's "Content-Range: bytes START-END/TOTAL", or -1.
long long range_start(nb::handle resp) {
    nb::object value = resp.attr("headers").attr("get")("content-range");
    if (value.is_none()) return -1;
    std::string text = nb::cast<std::string>(value);
    const std::string unit = "bytes ";
    if (text.compare(0, unit.size(), unit) != 0) return -1;
    std::size_t pos = unit.size();
    long long start = 0;
    bool digits = false;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        if (start > (LLONG_MAX - 9) / 10) return -1;
        start = start * 10 + (text[pos] - '0');
        digits = true;
    }
    return digits && pos < text.size() && text[pos] == '-' ? start : -1;
}

void truncate_file(nb::handle dest) {
    nb::object file = nb::module_::import_("io").attr("open")(dest, "wb");
    file.attr("close")();
}

[[noreturn]] void raise_file_error(int err, nb::handle dest) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, dest.ptr());
    throw nb::python_error();
}

struct Md {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    Md() {
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            throw std::bad_alloc();
        }
    }
    ~Md() { EVP_MD_CTX_free(ctx); }
    Md(const Md &) = delete;
    Md &operator=(const Md &) = delete;
};

// Where a body goes: each piece the HTTP library reads is kept (a reference,
// no copy) and handed to one thread of the sink, which writes it to the file
// and, when a digest of the whole file is wanted, hashes it right after, while
// the piece is still in the processor's cache; the network reads go on
// meanwhile. At most about `_DOWNLOAD_CHUNK_BYTES` of pieces wait at a time,
// and progress is told in chunks of that size, as the bytes are written.
class BodySink {
public:
    BodySink(nb::handle dest, bool append, size_t chunk, Md *md)
        : dest_(dest),
          md_(md),
          chunk_(std::max<size_t>(chunk, 1)),
          wake_(std::min(chunk_, kWakeBytes)) {
        file_ = nb::module_::import_("io").attr("open")(dest, append ? "a+b" : "w+b",
                                                        "buffering"_a = 0);
        fd_ = nb::cast<int>(file_.attr("fileno")());
        if (md_ && append) {
            try {
                hash_what_is_there();
            } catch (...) {
                close_file();
                throw;
            }
        }
        worker_ = std::thread([this] { consume(); });
    }
    ~BodySink() {
        drain();
        close_file();
    }
    BodySink(const BodySink &) = delete;
    BodySink &operator=(const BodySink &) = delete;

    // Takes one piece (bytes) of the body; raises the OSError of a failed write.
    void add(nb::handle piece) {
        char *data = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(piece.ptr(), &data, &n) != 0) throw_py();
        release_done();
        if (err_) raise_file_error(err_, dest_);
        if (n == 0) return;
        bool full;
        {
            std::lock_guard<std::mutex> guard(mu_);
            queue_.push_back(Piece{piece.inc_ref().ptr(), data, (size_t)n});
            waiting_ += (size_t)n;
            if (waiting_ >= wake_ && worker_idle_) work_cv_.notify_one();
            full = waiting_ > chunk_;
        }
        if (full) wait_for_room();
    }

    // Lengths of the whole chunks written since the last call.
    std::vector<size_t> take_written() {
        long long written;
        {
            std::lock_guard<std::mutex> guard(mu_);
            written = written_;
        }
        std::vector<size_t> out;
        for (; written - reported_ >= (long long)chunk_; reported_ += (long long)chunk_)
            out.push_back(chunk_);
        return out;
    }

    // After finish or drain: the length written after the last whole chunk, if any.
    std::vector<size_t> take_rest() {
        std::vector<size_t> out = take_written();
        long long rest = written_ - reported_;
        if (rest > 0) out.push_back((size_t)rest);
        reported_ = written_;
        return out;
    }

    // After a failure: what arrived before it is written all the same (a write
    // error is dropped, the file then keeps less) and the thread is joined.
    void drain() {
        stop_worker();
        release_done();
    }

    // Writes (and hashes) what is left and waits for the thread; raises the
    // first failed write's OSError. Everything received is in the file after it.
    void finish() {
        drain();
        if (err_) raise_file_error(err_, dest_);
    }

private:
    // The sink's thread, once idle, is woken when this much waits (or the
    // body ended). Kept small: a larger backlog of pieces makes the allocator
    // give their memory back and fault it in again, which costs more than
    // the wake-ups saved.
    static constexpr size_t kWakeBytes = 65536;

    struct Piece {
        PyObject *owner;  // the bytes object, kept alive until written
        const char *data;
        size_t n;
    };

    void close_file() {
        try {
            file_.attr("close")();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("nubera.workspace, closing a download");
        }
    }

    // Drops the pieces the thread is done with (GIL held).
    void release_done() {
        {
            std::lock_guard<std::mutex> guard(mu_);
            for (; done_ > 0; --done_) {
                spent_.push_back(queue_.front().owner);
                queue_.pop_front();
            }
        }
        for (PyObject *o : spent_) Py_DECREF(o);
        spent_.clear();
    }

    // Waits (GIL released) until half the bound is free again.
    void wait_for_room() {
        nb::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> lk(mu_);
        room_cv_.wait(lk, [&] { return waiting_ <= chunk_ / 2 || err_; });
    }

    void consume() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            if (done_ == queue_.size()) {
                if (closing_) return;
                worker_idle_ = true;
                work_cv_.wait(lk, [&] { return closing_ || waiting_ >= wake_; });
                worker_idle_ = false;
                continue;
            }
            const Piece p = queue_[done_];
            lk.unlock();
            bool ok = write_piece(p);
            if (md_) EVP_DigestUpdate(md_->ctx, p.data, p.n);
            lk.lock();
            ++done_;
            waiting_ -= p.n;
            if (ok) written_ += (long long)p.n;
            if (waiting_ <= chunk_ / 2) room_cv_.notify_one();
        }
    }

    bool write_piece(const Piece &p) {
        if (err_) return false;
        const char *at = p.data;
        size_t left = p.n;
        while (left > 0) {
            ssize_t w = ::write(fd_, at, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                std::lock_guard<std::mutex> guard(mu_);
                err_ = errno;
                room_cv_.notify_one();
                return false;
            }
            at += w;
            left -= (size_t)w;
        }
        return true;
    }

    void stop_worker() {
        if (!worker_.joinable()) return;
        nb::gil_scoped_release unlocked;
        {
            std::lock_guard<std::mutex> guard(mu_);
            closing_ = true;
        }
        work_cv_.notify_one();
        worker_.join();
    }

    // A continued file: the digest starts with the bytes it already holds.
    void hash_what_is_there() {
        int err = 0;
        {
            nb::gil_scoped_release unlocked;
            std::vector<char> buf(1 << 20);
            for (off_t at = 0;;) {
                ssize_t r = ::pread(fd_, buf.data(), buf.size(), at);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                if (r == 0) break;
                EVP_DigestUpdate(md_->ctx, buf.data(), (size_t)r);
                at += r;
            }
        }
        if (err) raise_file_error(err, dest_);
    }

    nb::handle dest_;
    Md *md_;
    const size_t chunk_, wake_;
    nb::object file_;
    int fd_ = -1;
    std::mutex mu_;
    std::condition_variable work_cv_, room_cv_;
    std::deque<Piece> queue_;  // the first done_ are written (and hashed)
    size_t done_ = 0;
    size_t waiting_ = 0;  // bytes queued, not yet written
    long long written_ = 0;  // bytes written to the file
    long long reported_ = 0;  // bytes told to on_progress (calling thread only)
    bool closing_ = false, worker_idle_ = false;
    std::atomic<int> err_{0};  // errno of the first failed write
    std::vector<PyObject *> spent_;
    std::thread worker_;
};

// The SHA-256 of a whole file, for a file the store reports as complete.
void hash_file(nb::handle dest, Md &md) {
    nb::object file = nb::module_::import_("io").attr("open")(dest, "rb", "buffering"_a = 0);
    CallOnExit close_file(file, "close");
    int fd = nb::cast<int>(file.attr("fileno")());
    std::vector<char> buf(1 << 20);
    int err = 0;
    {
        nb::gil_scoped_release unlocked;
        for (;;) {
            ssize_t r = ::read(fd, buf.data(), buf.size());
            if (r < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            if (r == 0) break;
            EVP_DigestUpdate(md.ctx, buf.data(), (size_t)r);
        }
    }
    if (err) raise_file_error(err, dest);
}

// The socket a streamed body is read from, when the calling thread works for
// a run (which shuts it down when stopped); -1 when there is none to be had.
int body_socket(nb::handle resp) {
    if (RunStop::current() == nullptr) return -1;
    try {
        nb::object stream = resp.attr("extensions").attr("get")("network_stream");
        if (stream.is_none()) return -1;
        nb::object sock = stream.attr("get_extra_info")("socket");
        if (sock.is_none()) return -1;
        return nb::cast<int>(sock.attr("fileno")());
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return -1;
    } catch (const nb::cast_error &) {
        return -1;
    }
}

[[noreturn]] void raise_runtime_text(nb::handle msg) {
    PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
    throw_py();
}

// A body coded for the transfer (Content-Encoding other than identity)
// although the stored bytes were asked for: a store may hold an object with
// that coding, or compress on the fly, and only a digest or a size to meet
// tells the two apart. Where the caller has neither, such a body is refused
// before a byte of it is written.
void refuse_coded_body(nb::handle resp, const BodyRules &rules) {
    nb::object value = resp.attr("headers").attr("get")("content-encoding");
    if (value.is_none()) return;
    std::string coding = nb::cast<std::string>(nb::str(value));
    std::transform(coding.begin(), coding.end(), coding.begin(),
                   [](char c) { return (char)std::tolower((unsigned char)c); });
    coding.erase(0, coding.find_first_not_of(" \t"));
    coding.erase(coding.find_last_not_of(" \t") + 1);
    if (coding.empty() || coding == "identity") return;
    raise_runtime_text(
        nb::str("The store sent {} with Content-Encoding {!r} although its stored bytes were "
                "asked for, and no digest or size was listed to check them; nothing of this "
                "answer was saved")
            .format(nb::str(rules.what.c_str()), nb::str(value)));
}

// The listed size or bound that a download may fill the file to, or -1.
[[noreturn]] void raise_too_long(const BodyRules &rules) {
    raise_runtime_text(
        nb::str("The store sent more than the {} bytes {} for {}; the download "
                "stopped there and nothing was saved")
            .format(rules.limit, nb::str(rules.bound_is.c_str()), nb::str(rules.what.c_str())));
}

// A declared Content-Length that would take the file past `limit` is refused
// before anything is written.
void check_declared_length(nb::handle resp, long long existing, const BodyRules &rules) {
    const long long limit = rules.limit;
    if (limit < 0) return;
    nb::object value = resp.attr("headers").attr("get")("content-length");
    if (value.is_none()) return;
    std::string text = nb::cast<std::string>(nb::str(value));
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return;
        if (n > (LLONG_MAX - 9) / 10) raise_too_long(rules);
        n = n * 10 + (c - '0');
    }
    if (!text.empty() && n > limit - existing) raise_too_long(rules);
}

// One attempt. With `md`, it leaves there the SHA-256 of the whole file
// (a fresh context is taken at each attempt, as the file is measured afresh).
// The file is written under `rules` (see BodyRules).
void download_once(nb::handle client, nb::handle get_url, nb::handle dest, nb::handle on_progress,
                   std::unique_ptr<Md> *md, const BodyRules &rules) {
    const long long limit = rules.limit;
    long long existing = existing_size(dest);
    nb::dict headers;
    headers["Accept-Encoding"] = "identity";
    if (existing > 0) headers["Range"] = nb::str("bytes={}-").format(existing);
    nb::object resp = client.attr("send")(
        client.attr("build_request")("GET", get_url, "headers"_a = headers), "stream"_a = true);
    CallOnExit close_resp(resp, "close");
    RunStop::Reading reading(body_socket(resp));
    nb::object status = resp.attr("status_code");
    if (md) *md = std::make_unique<Md>();
    if (existing > 0 && py_eq(status, nb::int_(416))) {
        if (md) hash_file(dest, **md);
        return;
    }
    if (existing > 0 && py_eq(status, nb::int_(200))) existing = 0;
    if (existing > 0 && py_eq(status, nb::int_(206)) && range_start(resp) != existing) {
        // A range that does not continue the file would splice foreign bytes
        // into it: start again from byte 0 instead.
        resp.attr("close")();
        truncate_file(dest);
        download_once(client, get_url, dest, on_progress, md, rules);
        return;
    }
    resp.attr("raise_for_status")();
    if (rules.refuse_coded) refuse_coded_body(resp, rules);
    check_declared_length(resp, existing, rules);
    long long room = limit < 0 ? LLONG_MAX : limit - existing;
    long long chunk = int_setting("_DOWNLOAD_CHUNK_BYTES");
    BodySink sink(dest, existing > 0, (size_t)std::clamp(chunk, 1LL, 1LL << 30),
                  md ? md->get() : nullptr);
    // iter_raw: the body as stored, never decoded on the way, in the pieces
    // the library reads from the network.
    auto report_written = [&](bool rest) {
        for (size_t n : rest ? sink.take_rest() : sink.take_written())
            report(on_progress, (Py_ssize_t)n);
    };
    try {
        for (nb::handle piece : resp.attr("iter_raw")()) {
            interrupt_if_stopped();
            Py_ssize_t n = PyBytes_Size(piece.ptr());
            if (n < 0) throw_py();
            if ((long long)n > room) raise_too_long(rules);
            room -= (long long)n;
            sink.add(piece);
            if (!on_progress.is_none()) report_written(false);
        }
        sink.finish();
    } catch (...) {
        // What arrived before the failure stays in the file for the next attempt.
        sink.drain();
        if (!on_progress.is_none()) report_written(true);
        throw;
    }
    if (!on_progress.is_none()) report_written(true);
}

void download_with_retries(nb::handle self, nb::handle get_url, nb::handle dest,
                           nb::handle on_progress, std::unique_ptr<Md> *md,
                           const BodyRules &rules) {
    nb::object client = self.attr("_transfer_http_client")();
    const long long attempts = transfer_attempts();
    for (long long attempt = 0; attempt < attempts; ++attempt) {
        try {
            interrupt_if_stopped();
            download_once(client, get_url, dest, on_progress, md, rules);
            return;
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
            // A read cut short by the run's stop ends as the interrupt it is.
            interrupt_if_stopped();
            if (call_predicate("_is_transient_http", e.value()) && attempt < attempts - 1) {
                call_sleep_backoff(attempt);
                continue;
            }
            redact_exception(e.value());
            throw;
        }
    }
}

void download_artifact_to_file(nb::handle self, nb::handle get_url, nb::handle dest_arg,
                               nb::handle on_progress) {
    entry_args::presigned_url(get_url, "get_url");
    args::optional_callable(on_progress, "on_progress");
    nb::object dest = entry_args::download_target(dest_arg, "dest");
    download_with_retries(self, get_url, dest, on_progress, nullptr, BodyRules{});
}

}  // namespace

std::string download_artifact_bounded(nb::handle client, nb::handle get_url, nb::handle dest,
                                      const BodyRules &rules, bool want_digest) {
    std::unique_ptr<Md> md;
    download_with_retries(client, get_url, path_class()(dest), nb::none(),
                          want_digest ? &md : nullptr, rules);
    if (!want_digest) return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md->ctx, digest, &len);
    return hex_of(digest, len);
}

bool downloads_natively(nb::handle client) {
    const char *name = "download_artifact_to_file";
    nb::object own = nb::getattr(transfer().client_cls, name, nb::none());
    if (!nb::getattr(client.type(), name, nb::none()).is(own)) return false;
    nb::object inst = nb::getattr(client, "__dict__", nb::none());
    return inst.is_none() || !nb::cast<bool>(inst.attr("__contains__")(name));
}

void register_transfer_download(nb::module_ &m) {
    def_method(
        transfer().client_cls, "download_artifact_to_file", &download_artifact_to_file,
        "get_url"_a.none(), "dest"_a.none(), nb::kw_only(), "on_progress"_a.none() = nb::none(),
        nb::sig("def download_artifact_to_file(self, get_url: str, dest: Path, *, "
                "on_progress: Optional[Callable[[int], None]] = None) -> None"),
        "Downloads the presigned artifact URL `get_url` into `dest` by a streamed GET, asking only "
        "for the bytes after those `dest` already holds (Range), with up to "
        "UPLOAD_MAX_RETRIES attempts (at least one) for transient failures.\n\n"
        "on_progress: told the length of every chunk written (its errors are ignored). "
        "A 416 to a ranged request counts as complete; a 200, or a 206 whose Content-Range "
        "does not start where the file ends, rewrites the file from byte 0. Raises "
        "httpx's status or transport error (URL query redacted from its text) or the "
        "file's OSError; the partial file is kept. TypeError, before any request, when "
        "on_progress is neither callable nor None.");
    (void)m;
}

}  // namespace nubera::workspace
