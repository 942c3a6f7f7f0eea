// File digests of nubera.workspace: _sha256_file and the hashing pool. Leans
// on OpenSSL's libcrypto (EVP) and std::thread; Python is touched only on the
// calling thread, to check for signals between waits.
#include "nubera/workspace/manifest/hash.hpp"

#include "nubera/workspace/manifest/text.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace nubera::workspace {
using namespace nb::literals;

// Incremented once for each file whose digest completes, from any worker thread; relaxed ordering
// is enough because it is only read as a total by _digests_computed.
std::atomic<long long> g_digests_computed{0};

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct MdCtx {
    // The context can be null when allocation fails; hash_file checks for that and throws
    // bad_alloc before using it.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

std::string hex_text(const unsigned char *digest, unsigned len);

// Streams one file through SHA-256; `stop` is polled between chunks.
template <class Stop>
void hash_file(HashJob &job, std::vector<unsigned char> &buf, Stop &&stop) {
    Fd f;
    // O_NONBLOCK: a FIFO that slipped in must not block the open.
    f.fd = ::open(job.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f.fd < 0) {
        job.err = errno;
        return;
    }
    struct stat st;
    // When fstat itself fails, the type check is skipped and reading simply goes ahead.
    if (fstat(f.fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        job.err = EINVAL;  // a pipe, socket or device has no content to hash
        return;
    }
    posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    MdCtx md;
    // A null context or a failed init is treated as out of memory, and the exception leaves
    // through the caller or the pool's catch.
    if (!md.ctx || EVP_DigestInit_ex(md.ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    long long total = 0;
    for (;;) {
        // Polled before every read, so a stopped job returns with `ok` still false and no digest,
        // even part-way through a file.
        if (stop()) return;
        ssize_t n = ::read(f.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            job.err = errno;
            return;
        }
        // A read of 0 bytes is end of file, so a file that is empty from the start yields the
        // digest of no data.
        if (n == 0) break;
        EVP_DigestUpdate(md.ctx, buf.data(), (size_t)n);
        total += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.ctx, digest, &len);
    job.hex = hex_text(digest, len);
    // The size is the count of bytes actually read, which can differ from the stat size if the
    // file changes while it is hashed.
    job.size = total;
    job.ok = true;
    g_digests_computed.fetch_add(1, std::memory_order_relaxed);
}

std::string hex_text(const unsigned char *digest, unsigned len) {
    static const char hex[] = "0123456789abcdef";
    // Each byte becomes two lowercase digits, high nibble first; 0xa5 gives "a5", and SHA-256's 32
    // bytes give 64 characters.
    std::string out(len * 2, '0');
    for (unsigned i = 0; i < len; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

// True (with the Python error set) when a signal handler raised.
bool signal_raised() {
    nb::gil_scoped_acquire held;
    return PyErr_CheckSignals() != 0;
}

// Owns the worker threads: joined on every way out.
class Pool {
public:
    Pool(std::vector<HashJob> &jobs, size_t workers, size_t chunk) : jobs_(jobs) {
        threads_.reserve(workers);
        try {
            for (size_t i = 0; i < workers; ++i)
                threads_.emplace_back([this, chunk] { run(chunk); });
        } catch (const std::system_error &) {
            // Out of threads: stop the ones that started and fail as the
            // interpreter does, instead of destroying joinable threads.
            cancel_ = true;
            for (auto &t : threads_) t.join();
            throw std::runtime_error("can't start new thread");
        }
    }
    ~Pool() {
        cancel_ = true;
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }
    void cancel() { cancel_ = true; }
    // Waits up to `ms` for all workers to finish; true when they have.
    bool wait_for(int ms) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return finished_ == threads_.size(); });
    }
    void join() {
        for (auto &t : threads_) t.join();
        if (error_) std::rethrow_exception(error_);
    }

private:
    void run(size_t chunk) {
        try {
            std::vector<unsigned char> buf(chunk);
            for (;;) {
                // Hands out job indices, each to exactly one worker; indices past the end just end
                // that worker's loop.
                size_t i = next_.fetch_add(1);
                // Checked before each new job, so a cancelled pool starts no further files, while
                // a file in progress stops through the polled lambda.
                if (i >= jobs_.size() || cancel_) break;
                hash_file(jobs_[i], buf, [&] { return cancel_.load(std::memory_order_relaxed); });
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mu_);
            // Only the first exception is kept; setting cancel_ makes the other workers wind down
            // early.
            if (!error_) error_ = std::current_exception();
            cancel_ = true;
        }
        // Reached on every exit, including after an exception, so finished_ always reaches the
        // thread count and wait_for's predicate can hold.
        std::lock_guard<std::mutex> lock(mu_);
        ++finished_;
        cv_.notify_all();
    }

    std::vector<HashJob> &jobs_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> cancel_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    size_t finished_ = 0;
    std::exception_ptr error_;
};

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    return hex_text(digest, len);
}

void hash_jobs(std::vector<HashJob> &jobs, long long workers, size_t chunk) {
    if (jobs.empty()) return;
    // With a zero-byte buffer, every read would return 0 and every file would look empty.
    if (chunk == 0) chunk = 1;
    bool interrupted = false;
    // Zero, negative and one worker all hash on the calling thread, with the GIL released.
    if (workers <= 1) {
        nb::gil_scoped_release unlocked;
        std::vector<unsigned char> buf(chunk);
        auto last = std::chrono::steady_clock::now();
        auto stop = [&] {
            auto now = std::chrono::steady_clock::now();
            // Signals are checked at most once per 50 ms, since each check must take the GIL
            // again.
            if (now - last < std::chrono::milliseconds(50)) return false;
            last = now;
            interrupted = interrupted || signal_raised();
            return interrupted;
        };
        for (HashJob &job : jobs) {
            hash_file(job, buf, stop);
            if (interrupted) break;
        }
    } else {
        nb::gil_scoped_release unlocked;
        Pool pool(jobs, (size_t)workers, chunk);
        // Waits in 50 ms slices so signals can be checked between them; after a cancel, join still
        // waits for the workers to notice it.
        while (!pool.wait_for(50)) {
            if (signal_raised()) {
                interrupted = true;
                pool.cancel();
                break;
            }
        }
        // Rethrows the first worker exception, which takes precedence over a pending interrupt.
        pool.join();
    }
    // The GIL is held again here, and python_error picks up the exception that PyErr_CheckSignals
    // left set.
    if (interrupted) throw nb::python_error();
}

nb::object os_error(int err, const std::string &path_fs) {
    PyObject *name = PyUnicode_DecodeFSDefaultAndSize(path_fs.data(), (Py_ssize_t)path_fs.size());
    if (!name) throw nb::python_error();
    // EINVAL is what hash_file sets for pipes, sockets and devices, so it gets its own message.
    const char *text = err == EINVAL ? "Not a regular file" : std::strerror(err);
    // Python's OSError picks a subclass from the errno, so ENOENT gives FileNotFoundError.
    return nb::borrow((PyObject *)PyExc_OSError)(err, text, nb::steal(name));
}

void register_hash(nb::module_ &m) {
    m.def(
        "_sha256_file",
        [](nb::handle path) {
            std::vector<HashJob> jobs(1);
            jobs[0].path = fs_bytes(path);
            long long chunk = int_setting("CHUNK_SIZE");
            // A single job with one worker runs on the calling thread and creates no pool.
            hash_jobs(jobs, 1, chunk > 0 ? (size_t)chunk : 1);
            if (!jobs[0].ok) {
                nb::object e = os_error(jobs[0].err, jobs[0].path);
                // Raising with the instance's own type keeps the errno subclass instead of plain
                // OSError.
                PyErr_SetObject((PyObject *)Py_TYPE(e.ptr()), e.ptr());
                throw nb::python_error();
            }
            return nb::make_tuple(nb::str(jobs[0].hex.c_str()), nb::int_(jobs[0].size));
        },
        "path"_a.none(), "(hex SHA-256, bytes read) of the whole file at `path`.");
    m.def(
        "_digests_computed", [] { return g_digests_computed.load(); },
        "Number of file digests computed by this process (for tests).");
}

}  // namespace nubera::workspace
