// Positional part reads and digests of the transfer client (OpenSSL EVP,
// POSIX pread), and the ordered content digest of a multipart attempt. The
// GIL is released around every read, hash and wait.
#include "nubera/workspace/transfer/io.hpp"

#include "nubera/workspace/manifest/hash.hpp"
#include "nubera/workspace/transfer/transfer.hpp"
#include "nubera/workspace/manifest/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>

namespace nubera::workspace {

namespace {

// Reads for hashing go in steps of at most this many bytes (8 MiB), so a hash buffer never grows
// past it, however long the region is.
constexpr size_t kHashChunk = 8388608;

// Owns one read-only, close-on-exec descriptor and closes it on destruction; it cannot be copied,
// so the descriptor is closed once. The errno of a failed open is kept, so it can be reported
// after later calls have changed errno.
class Fd {
public:
    explicit Fd(const std::string &path, int flags = 0)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags)) {
        if (fd_ < 0) err_ = errno;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int error() const { return err_; }

private:
    int fd_ = -1;
    int err_ = 0;
};

// Reads up to n bytes at offset; returns the count, or -errno.
long long pread_full(int fd, char *buf, size_t n, long long offset) {
    size_t done = 0;
    while (done < n) {
        // Short reads continue from offset + done, and EINTR is retried; for example, asking for
        // 10 bytes where only 6 remain before end of file returns 6.
        ssize_t r = ::pread(fd, buf + done, n - done, (off_t)(offset + (long long)done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -(long long)errno;
        }
        // End of file is not an error: the count so far is returned, and callers compare it with
        // what they asked for.
        if (r == 0) break;
        done += (size_t)r;
    }
    return (long long)done;
}

// Opens the file and runs fn(fd) with the GIL released; the errno of the
// open or what fn returns (0 when all went well).
template <class F>
int on_open_file(const std::string &path_fs, F &&fn) {
    // f is declared after the release, so the descriptor is closed before the GIL is taken back;
    // fn runs without the GIL and must not touch Python objects.
    nb::gil_scoped_release unlocked;
    Fd f(path_fs);
    if (f.get() < 0) return f.error();
    return fn(f.get());
}

// The exception built by os_error is raised with its own type as the class, so callers catch it by
// that type.
[[noreturn]] void raise_os_error(int err, const std::string &path_fs) {
    nb::object e = os_error(err, path_fs);
    PyErr_SetObject((PyObject *)Py_TYPE(e.ptr()), e.ptr());
    throw nb::python_error();
}

// Holds one EVP digest context; if the context cannot be made or initialised, it is freed and
// bad_alloc is thrown. final returns the digest length in bytes: 32 for SHA-256, 16 for MD5.
struct Md {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    explicit Md(const EVP_MD *kind) {
        if (!ctx || EVP_DigestInit_ex(ctx, kind, nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            throw std::bad_alloc();
        }
    }
    ~Md() { EVP_MD_CTX_free(ctx); }
    Md(const Md &) = delete;
    Md &operator=(const Md &) = delete;
    void update(const void *p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    unsigned final(unsigned char *out) {
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, out, &len);
        return len;
    }
};

}  // namespace

// Each byte becomes two lowercase hex digits, high nibble first: byte 0xA7 gives "a7".
std::string hex_of(const unsigned char *data, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

// A negative length counts as 0. The returned object holds `length` bytes, and got tells how many
// of them came from the file: fewer at end of file.
nb::bytes read_region(nb::handle path, long long offset, long long length, long long &got) {
    std::string path_fs = fs_bytes(path);
    if (length < 0) length = 0;
    // The body is allocated while the GIL is still held, because creating a Python object needs
    // it; only the read runs unlocked.
    PyObject *raw = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)length);
    if (!raw) throw nb::python_error();
    nb::bytes data = nb::steal<nb::bytes>(raw);
    // Nobody else sees the new object until it is returned, so it is filled
    // in place: the part is read once, straight into its body.
    int err = on_open_file(path_fs, [&](int fd) {
        long long r = pread_full(fd, PyBytes_AS_STRING(raw), (size_t)length, offset);
        if (r < 0) return (int)-r;
        got = r;
        return 0;
    });
    if (err) raise_os_error(err, path_fs);
    return data;
}

// Hashes `length` bytes from offset in chunks, stopping quietly at end of file, so the digest
// covers only what exists. The buffer holds min(max(length, 1), kHashChunk) bytes: length 0 gives
// a 1-byte buffer, the loop never runs, and the result is the SHA-256 of empty input.
Sha256 sha256_region(nb::handle path, long long offset, long long length) {
    std::string path_fs = fs_bytes(path);
    Sha256 out{};
    int err = on_open_file(path_fs, [&](int fd) {
        Md md(EVP_sha256());
        std::unique_ptr<char[]> buf(
            new char[std::min<long long>(std::max<long long>(length, 1), (long long)kHashChunk)]);
        long long remaining = length;
        while (remaining > 0) {
            size_t want = (size_t)std::min<long long>(remaining, (long long)kHashChunk);
            long long r = pread_full(fd, buf.get(), want, offset);
            if (r < 0) return (int)-r;
            if (r == 0) break;
            md.update(buf.get(), (size_t)r);
            offset += r;
            remaining -= r;
        }
        md.final(out.data());
        return 0;
    });
    if (err) raise_os_error(err, path_fs);
    return out;
}

// One read pass feeds both digests, and out.got counts the bytes hashed. Both contexts are always
// finalised, but only the requested results are encoded: SHA-256 as base64, MD5 as hex. An errno
// is returned instead of raised.
int region_digests(const std::string &path_fs, long long offset, long long length, bool want_sha256,
                   bool want_md5, RegionDigests &out) {
    Sha256 sha{};
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned md5_len = 0;
    int err = on_open_file(path_fs, [&](int fd) {
        Md sha_md(EVP_sha256()), md5_md(EVP_md5());
        std::unique_ptr<char[]> buf(
            new char[std::min<long long>(std::max<long long>(length, 1), (long long)kHashChunk)]);
        long long at = offset, remaining = length;
        out.got = 0;
        while (remaining > 0) {
            size_t want = (size_t)std::min<long long>(remaining, (long long)kHashChunk);
            long long r = pread_full(fd, buf.get(), want, at);
            if (r < 0) return (int)-r;
            if (r == 0) break;
            if (want_sha256) sha_md.update(buf.get(), (size_t)r);
            if (want_md5) md5_md.update(buf.get(), (size_t)r);
            at += r;
            remaining -= r;
            out.got += r;
        }
        sha_md.final(sha.data());
        md5_len = md5_md.final(md5);
        return 0;
    });
    if (err) return err;
    out.sha256_b64 = want_sha256 ? base64_of(sha.data(), sha.size()) : std::string();
    out.md5_hex = want_md5 ? hex_of(md5, md5_len) : std::string();
    return 0;
}

// out.fits becomes true only for a regular file of at most limit bytes that was read whole at its
// fstat size. A file that is too big, not regular, or has changed size returns 0 with fits false.
int read_small_file(const std::string &path_fs, long long limit, bool want_sha256, SmallFile &out) {
    out.fits = false;
    // Not blocked by a FIFO or a device that waits for a peer: anything but a
    // regular file is refused at the fstat below.
    Fd f(path_fs, O_NONBLOCK);
    if (f.get() < 0) return f.error();
    struct stat st;
    if (::fstat(f.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || st.st_size > limit) return 0;
    const size_t size = (size_t)st.st_size;
    out.data.resize(size + 1);  // one byte more: a file that grew since fstat does not fit
    long long got = pread_full(f.get(), out.data.data(), size + 1, 0);
    if (got < 0) return (int)-got;
    // With limit 1024 and st_size 100, up to 101 bytes are read: 101 means the file grew, and
    // fewer than 100 means it shrank; either way it does not fit.
    if ((size_t)got != size) return 0;
    out.data.resize(size);
    if (want_sha256) {
        Md md(EVP_sha256());
        md.update(out.data.data(), size);
        md.final(out.sha256.data());
    }
    out.fits = true;
    return 0;
}

// The buffer is hashed with the GIL released, so data must stay valid and unchanged for the whole
// call.
std::string md5_hex(const void *data, size_t n) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    {
        nb::gil_scoped_release unlocked;
        Md md(EVP_md5());
        md.update(data, n);
        len = md.final(digest);
    }
    return hex_of(digest, len);
}

// ---- CheckedFileBody -------------------------------------------------------

namespace {
// Each next() hands out at most this many bytes (256 KiB).
constexpr size_t kBodyChunk = 262144;
}

// The descriptor and the running SHA-256 of every chunk handed out so far.
struct CheckedFileBody::State {
    std::unique_ptr<Fd> file;
    Md md{EVP_sha256()};
};

// A negative length is clamped to 0. Without `expected`, no digest is checked and settle just ends
// the body.
CheckedFileBody::CheckedFileBody(std::string path_fs, long long length,
                                 std::optional<Sha256> expected)
    : st_(std::make_unique<State>()),
      path_fs_(std::move(path_fs)),
      length_(std::max(0LL, length)),
      expected_(expected) {}

CheckedFileBody::~CheckedFileBody() = default;

// Must come before next; returns the errno of the open, or 0.
int CheckedFileBody::open() {
    st_->file = std::make_unique<Fd>(path_fs_);
    return st_->file->get() < 0 ? st_->file->error() : 0;
}

// After close, next reports EBADF unless the whole length has already been sent.
void CheckedFileBody::close() { st_->file.reset(); }

// Finalises at most once: later calls, and calls made without an expected digest, return End.
CheckedFileBody::Step CheckedFileBody::settle() {
    if (settled_ || !expected_) return Step::End;
    settled_ = true;
    st_->md.final(got_.data());
    return got_ == *expected_ ? Step::End : Step::Changed;
}

// Returns Data with a chunk in out, or End with err set on a failed read, or End with empty out
// when complete, or Changed when the digest does not match. With length 600000, the chunks are
// 262144, 262144 and 75712, and the third is given out only if the digest matches.
CheckedFileBody::Step CheckedFileBody::next(std::string &out, int &err) {
    err = 0;
    out.clear();
    if (sent_ >= length_) return settle();
    if (!st_->file || st_->file->get() < 0) {
        err = EBADF;
        return Step::End;
    }
    out.resize((size_t)std::min<long long>(length_ - sent_, (long long)kBodyChunk));
    long long r = pread_full(st_->file->get(), out.data(), out.size(), sent_);
    if (r < 0) {
        err = (int)-r;
        out.clear();
        return Step::End;
    }
    out.resize((size_t)r);
    if (r == 0) {
        // The file became shorter than its declared length: with a digest
        // to meet that is a change; without one the HTTP layer sees a body
        // shorter than its Content-Length.
        return settle();
    }
    st_->md.update(out.data(), out.size());
    sent_ += r;
    // The last chunk goes out only when the whole body has the digest.
    if (sent_ >= length_ && settle() == Step::Changed) {
        out.clear();
        return Step::Changed;
    }
    return Step::Data;
}

// ---- OrderedDigest ---------------------------------------------------------

OrderedDigest::~OrderedDigest() {
    // The attempt stops the thread with the GIL released; this only covers
    // an attempt object dropped on an unforeseen path.
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
}

// offered[i] nonzero means part i+1 arrives through offer; zero means the thread reads it from the
// file. offer and wait_hashed do nothing before start, and part_size is at least 1.
void OrderedDigest::start(std::string path_fs, long long size, long long part_size,
                          std::vector<char> offered) {
    path_fs_ = std::move(path_fs);
    size_ = size;
    part_size_ = std::max(1LL, part_size);
    offered_ = std::move(offered);
    data_.assign(offered_.size(), nullptr);
    len_.assign(offered_.size(), 0);
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

// Only the pointer is kept, not a copy, so the buffer must stay valid until wait_hashed(pn)
// returns. Part numbers start at 1; a part out of range or not offered is ignored.
void OrderedDigest::offer(long long pn, const char *data, size_t n) {
    if (!started_) return;
    long long i = pn - 1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (i < 0 || i >= (long long)data_.size() || !offered_[(size_t)i]) return;
        data_[(size_t)i] = data;
        len_[(size_t)i] = n;
    }
    cv_.notify_all();
}

void OrderedDigest::wait_hashed(long long pn) {
    if (!started_) return;
    long long i = pn - 1;
    std::unique_lock<std::mutex> lock(mu_);
    if (i < 0 || i >= (long long)data_.size() || !offered_[(size_t)i]) return;
    // Past the part, or stopped and not reading this part's bytes.
    cv_.wait(lock, [&] { return next_ > i || ((stopping_ || done_) && busy_ != i); });
    // Once the part is past or will never be read, its slot is cleared, and the caller may free
    // the buffer.
    data_[(size_t)i] = nullptr;
}

// The thread sees stopping_ at its next check; a part being hashed unlocked is finished first,
// then the thread is joined.
void OrderedDigest::stop() {
    if (!started_) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Returns true when the thread has ended within ms, or when it never started.
bool OrderedDigest::wait_done(int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // Every part task has ended: a part still missing will never come.
    if (!closed_) {
        closed_ = true;
        cv_.notify_all();
    }
    return !started_ || cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_; });
}

bool OrderedDigest::finish(Sha256 &out, std::string &error) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    // next_ falls short of the part count when the thread stopped or gave up early; for example, a
    // stop before the last part gives "not every part was hashed".
    if (!error_.empty() || next_ < (long long)offered_.size()) {
        error = error_.empty() ? std::string("not every part was hashed") : error_;
        return false;
    }
    out = digest_;
    return true;
}

// Hashes parts strictly in order 1..N, so the digest is that of the whole file. With size 20 and
// part_size 8, the parts are at offsets 0, 8 and 16 with lengths 8, 8 and 4.
void OrderedDigest::run() {
    Md md(EVP_sha256());
    std::unique_ptr<char[]> buf;
    Fd *file = nullptr;
    std::unique_ptr<Fd> file_owner;
    const long long parts = (long long)offered_.size();
    std::unique_lock<std::mutex> lock(mu_);
    while (next_ < parts && !stopping_) {
        const size_t i = (size_t)next_;
        const long long offset = next_ * part_size_;
        const long long length = std::max(0LL, std::min(part_size_, size_ - offset));
        if (offered_[i]) {
            // Once closed_ is set, no offer will come, so an offered part still without data is an
            // error and not a reason to keep waiting.
            cv_.wait(lock, [&] { return stopping_ || closed_ || data_[i] != nullptr; });
            if (stopping_) break;
            if (data_[i] == nullptr) {
                error_ = "part " + std::to_string(next_ + 1) + " was sent without being hashed";
                break;
            }
            // busy_ holds back wait_hashed for this part, and so the freeing of its buffer, while
            // the bytes are read without the lock.
            busy_ = (long long)i;
            const char *p = data_[i];
            size_t n = len_[i];
            lock.unlock();
            md.update(p, n);
            lock.lock();
            busy_ = -1;
        } else {
            // Taken over from the journal: sent by an earlier process, so
            // its bytes come from the file.
            lock.unlock();
            // The file is opened once, on the first part taken from the journal, and reused for
            // later ones.
            if (!file) {
                file_owner = std::make_unique<Fd>(path_fs_);
                file = file_owner.get();
                buf.reset(new char[kHashChunk]);
            }
            std::string failure;
            if (file->get() < 0) {
                failure = "cannot open the file";
            } else {
                long long at = offset, remaining = length;
                while (remaining > 0) {
                    long long r = pread_full(
                        file->get(), buf.get(),
                        (size_t)std::min<long long>(remaining, (long long)kHashChunk), at);
                    // A read of 0 bytes before length is reached means the file is now shorter
                    // than the part layout expects.
                    if (r <= 0) {
                        failure = r < 0 ? "cannot read the file"
                                        : "the file is shorter than expected";
                        break;
                    }
                    md.update(buf.get(), (size_t)r);
                    at += r;
                    remaining -= r;
                }
            }
            lock.lock();
            if (!failure.empty()) {
                error_ = failure;
                break;
            }
        }
        // Advancing next_ releases any wait_hashed for this part.
        ++next_;
        cv_.notify_all();
    }
    // The digest is written only when all parts were hashed without error; otherwise digest_ stays
    // as it was.
    if (next_ == parts && error_.empty()) md.final(digest_.data());
    // done_ is set on every way out of the loop, which wakes both wait_done and wait_hashed.
    done_ = true;
    lock.unlock();
    cv_.notify_all();
}

}  // namespace nubera::workspace
