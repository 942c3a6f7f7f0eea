// Artifact download of WorkspaceClient: a streamed GET of a presigned URL into
// a file, resumed by byte range from what the file already holds, with the
// transfer retry rules. The stored bytes are asked for unencoded, so offsets
// and the caller's digest are those of the object itself; download_outputs
// gets that digest computed on the way (OpenSSL's EVP), without a second read.
#include "transfer.hpp"

#include "workspace_settings.hpp"

#include "transfer_io.hpp"

#include <nanobind/stl/string.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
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

// Where a body goes: the pieces the HTTP library reads are gathered into
// blocks of `_DOWNLOAD_CHUNK_BYTES`; one thread writes each block at once and,
// when a digest of the whole file is wanted, another hashes it, so network
// reads, writes and hashing overlap. Two blocks: one filling, one on its way.
class BodySink {
public:
    BodySink(nb::handle dest, bool append, size_t block, Md *md) : dest_(dest), md_(md) {
        file_ = nb::module_::import_("io").attr("open")(dest, append ? "a+b" : "w+b", "buffering"_a = 0);
        fd_ = nb::cast<int>(file_.attr("fileno")());
        for (auto &b : blocks_) b.data.resize(std::max<size_t>(block, 1));
        if (md_ && append) {
            try {
                hash_what_is_there();
            } catch (...) {
                close_file();
                throw;
            }
        }
        writer_ = std::thread([this] { consume(written_, [this](const Block &b) { write_block(b); }); });
        if (md_)
            hasher_ = std::thread([this] {
                consume(hashed_, [this](const Block &b) { EVP_DigestUpdate(md_->ctx, b.data.data(), b.used); });
            });
    }
    ~BodySink() {
        drain();
        close_file();
    }
    BodySink(const BodySink &) = delete;
    BodySink &operator=(const BodySink &) = delete;

    // Takes one piece (bytes) of the body.
    void add(nb::handle piece) {
        char *data = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(piece.ptr(), &data, &n) != 0) throw_py();
        while (n > 0) {
            Block &b = blocks_[handed_ % 2];
            size_t take = std::min((size_t)n, b.data.size() - b.used);
            std::memcpy(b.data.data() + b.used, data, take);
            b.used += take;
            data += take;
            n -= (Py_ssize_t)take;
            if (b.used == b.data.size()) hand_over();
        }
    }

    // Lengths of the blocks written since the last call.
    std::vector<size_t> take_written() {
        std::lock_guard<std::mutex> guard(mu_);
        return std::exchange(done_sizes_, {});
    }

    // After a failure: what arrived before it is written all the same (a write
    // error is dropped, the file then keeps less) and the threads are joined.
    void drain() {
        if (closing_) return;
        if (blocks_[handed_ % 2].used) {
            std::lock_guard<std::mutex> guard(mu_);
            ++handed_;
        }
        stop_threads();
    }

    // Writes (and hashes) what is left and waits for both threads; raises the
    // first failed write's OSError. Everything received is in the file after it.
    void finish() {
        if (blocks_[handed_ % 2].used) hand_over();
        stop_threads();
        if (err_) raise_file_error(err_, dest_);
    }

private:
    void close_file() {
        try {
            file_.attr("close")();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("nubera.workspace, closing a download");
        }
    }

    struct Block {
        std::vector<char> data;
        size_t used = 0;
    };

    // Hands the filling block to the threads and waits (GIL released) until
    // the next one is free.
    void hand_over() {
        int err = 0;
        {
            nb::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> lk(mu_);
            ++handed_;
            cv_.notify_all();
            cv_.wait(lk, [&] { return handed_ - std::min(written_, md_ ? hashed_ : written_) < 2 || err_; });
            err = err_;
        }
        if (err) raise_file_error(err, dest_);  // the threads may still read the other block
        blocks_[handed_ % 2].used = 0;
    }

    template <class Work>
    void consume(long long &count, Work &&work) {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return count < handed_ || closing_; });
            if (count == handed_) return;
            const Block &b = blocks_[count % 2];
            lk.unlock();
            work(b);
            lk.lock();
            if (&count == &written_) done_sizes_.push_back(b.used);
            ++count;
            cv_.notify_all();
        }
    }

    void write_block(const Block &b) {
        if (err_) return;
        const char *p = b.data.data();
        size_t left = b.used;
        while (left > 0) {
            ssize_t w = ::write(fd_, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                std::lock_guard<std::mutex> guard(mu_);
                err_ = errno;
                cv_.notify_all();
                return;
            }
            p += w;
            left -= (size_t)w;
        }
    }

    void stop_threads() {
        nb::gil_scoped_release unlocked;
        {
            std::lock_guard<std::mutex> guard(mu_);
            closing_ = true;
        }
        cv_.notify_all();
        if (writer_.joinable()) writer_.join();
        if (hasher_.joinable()) hasher_.join();
    }

    // A continued file: the digest starts with the bytes it already holds.
    void hash_what_is_there() {
        int err = 0;
        {
            nb::gil_scoped_release unlocked;
            std::vector<char> &buf = blocks_[0].data;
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
    nb::object file_;
    int fd_ = -1;
    Block blocks_[2];
    std::mutex mu_;
    std::condition_variable cv_;
    long long handed_ = 0, written_ = 0, hashed_ = 0;  // blocks handed over, written, hashed
    bool closing_ = false;
    std::atomic<int> err_{0};  // errno of the first failed write
    std::vector<size_t> done_sizes_;
    std::thread writer_, hasher_;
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

// One attempt. With `md`, it leaves there the SHA-256 of the whole file
// (a fresh context is taken at each attempt, as the file is measured afresh).
void download_once(nb::handle client, nb::handle get_url, nb::handle dest,
                   nb::handle on_progress, std::unique_ptr<Md> *md) {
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
        download_once(client, get_url, dest, on_progress, md);
        return;
    }
    resp.attr("raise_for_status")();
    long long chunk = int_setting("_DOWNLOAD_CHUNK_BYTES");
    BodySink sink(dest, existing > 0, (size_t)std::clamp(chunk, 1LL, 1LL << 30), md ? md->get() : nullptr);
    // iter_raw: the body as stored, never decoded on the way, in the pieces
    // the library reads from the network.
    auto report_written = [&] {
        for (size_t n : sink.take_written()) report(on_progress, (Py_ssize_t)n);
    };
    try {
        for (nb::handle piece : resp.attr("iter_raw")()) {
            interrupt_if_stopped();
            sink.add(piece);
            if (!on_progress.is_none()) report_written();
        }
        sink.finish();
    } catch (...) {
        // What arrived before the failure stays in the file for the next attempt.
        sink.drain();
        report_written();
        throw;
    }
    report_written();
}

void download_with_retries(nb::handle self, nb::handle get_url, nb::handle dest,
                           nb::handle on_progress, std::unique_ptr<Md> *md) {
    nb::object client = self.attr("_transfer_http_client")();
    const long long attempts = transfer_attempts();
    for (long long attempt = 0; attempt < attempts; ++attempt) {
        try {
            interrupt_if_stopped();
            download_once(client, get_url, dest, on_progress, md);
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
    download_with_retries(self, get_url, state().path_cls(dest_arg), on_progress, nullptr);
}

}  // namespace

std::string download_artifact_hashed(nb::handle client, nb::handle get_url, nb::handle dest) {
    std::unique_ptr<Md> md;
    download_with_retries(client, get_url, state().path_cls(dest), nb::none(), &md);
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
    def_method(transfer().client_cls, "download_artifact_to_file", &download_artifact_to_file,
               "get_url"_a.none(), "dest"_a.none(), nb::kw_only(),
               "on_progress"_a.none() = nb::none(),
               nb::sig("def download_artifact_to_file(self, get_url: str, dest: Path, *, "
                       "on_progress: Optional[Callable[[int], None]] = None) -> None"),
               "Downloads the presigned artifact URL `get_url` into `dest` by a streamed GET, asking only "
               "for the bytes after those `dest` already holds (Range), with up to "
               "UPLOAD_MAX_RETRIES attempts (at least one) for transient failures.\n\n"
               "on_progress: told the length of every chunk written (its errors are ignored). "
               "A 416 to a ranged request counts as complete; a 200, or a 206 whose Content-Range "
               "does not start where the file ends, rewrites the file from byte 0. Raises "
               "httpx's status or transport error (URL query redacted from its text) or the "
               "file's OSError; the partial file is kept.");
    (void)m;
}

}  // namespace nubera::workspace
