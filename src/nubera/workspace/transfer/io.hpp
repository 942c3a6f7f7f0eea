// Native file and digest work of the transfer client, done without the GIL:
// positional reads of parts, SHA-256 and MD5 through OpenSSL's EVP interface,
// and the in-order SHA-256 of one multipart attempt's content.
#pragma once
#include <nanobind/nanobind.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nubera::workspace {
namespace nb = nanobind;

using Sha256 = std::array<unsigned char, 32>;

// Reads `length` bytes at `offset` of the file into a new bytes object (the
// GIL released while reading). Raises OSError as open() would; the count read
// is returned through `got` (less than `length` at end of file).
nb::bytes read_region(nb::handle path, long long offset, long long length, long long &got);

// SHA-256 of a byte range of a file, read in chunks of at most 8 MiB; stops
// early at end of file. Raises OSError. GIL released.
Sha256 sha256_region(nb::handle path, long long offset, long long length);

// What a byte range of a file holds now, for a part taken over from a resume
// journal: its SHA-256 in base64 and its MD5 in lower-case hex (each only when
// asked for), and how many bytes were there. Call with the GIL held: it is
// released around the reads. An error of the open or a read gives its errno.
struct RegionDigests {
    std::string sha256_b64;
    std::string md5_hex;
    long long got = 0;
};
int region_digests(const std::string &path_fs, long long offset, long long length, bool want_sha256,
                   bool want_md5, RegionDigests &out);

// The whole of a small regular file, read in one go: `fits` is false (and
// nothing else set) when the file is larger than `limit`, is not a regular
// file, or did not hold the size its fstat gave when read. With `want_sha256`
// the digest of the bytes read. An error of the open or the read gives its
// errno. Opening never waits (a FIFO without a writer is no regular file).
// Call with or without the GIL; it is not touched.
struct SmallFile {
    std::string data;
    Sha256 sha256{};
    bool fits = false;
};
int read_small_file(const std::string &path_fs, long long limit, bool want_sha256, SmallFile &out);

// MD5 of a buffer as 32 lower-case hex digits. GIL released.
std::string md5_hex(const void *data, size_t n);

std::string hex_of(const unsigned char *data, size_t n);

// The body of one whole-file PUT: the file's first `length` bytes, read in
// order and hashed as they go out. With an expected digest, the chunk that
// would complete the body is held back when the bytes do not hash to it, so
// a store never receives a whole object of other bytes.
class CheckedFileBody {
public:
    enum class Step { Data, End, Changed };
    CheckedFileBody(std::string path_fs, long long length, std::optional<Sha256> expected);
    ~CheckedFileBody();
    CheckedFileBody(const CheckedFileBody &) = delete;
    CheckedFileBody &operator=(const CheckedFileBody &) = delete;

    // Opens the file; 0 or the errno of the open (call with the GIL released).
    int open();
    // Reads the next chunk into `out` (call with the GIL released). Data: a
    // chunk to send; End: nothing left; Changed: the bytes do not have the
    // expected digest (see got()). A read error returns its errno through
    // `err` with Step::End.
    Step next(std::string &out, int &err);
    // The digest of the bytes read, once next() gave Changed.
    const Sha256 &got() const { return got_; }
    void close();

private:
    Step settle();

    struct State;
    std::unique_ptr<State> st_;
    std::string path_fs_;
    long long length_ = 0;
    long long sent_ = 0;
    std::optional<Sha256> expected_;
    Sha256 got_{};
    bool settled_ = false;
};

// The SHA-256 of one multipart attempt's content in part order, computed on
// a native thread from the very bytes that the part tasks send (parts taken
// over from a resume journal are read from the file). A part task offers its
// bytes right after reading them and waits, before it drops them, until they
// are hashed, so the digest costs no extra copy and no memory beyond the
// parts in flight.
class OrderedDigest {
public:
    OrderedDigest() = default;
    ~OrderedDigest();
    OrderedDigest(const OrderedDigest &) = delete;
    OrderedDigest &operator=(const OrderedDigest &) = delete;

    // Starts the hashing thread. `offered[pn - 1]` is true for the parts that
    // part tasks will offer; the others are read from `path_fs`.
    void start(std::string path_fs, long long size, long long part_size, std::vector<char> offered);
    // Called by a part task, GIL released: hands over the part's bytes, which
    // must stay alive until wait_hashed returns.
    void offer(long long pn, const char *data, size_t n);
    // Waits (GIL released) until part `pn` is hashed or the digest stopped.
    void wait_hashed(long long pn);
    // Stops the thread and waits for it; call with the GIL released.
    void stop();
    // After every part task has ended: no part will be offered any more.
    // Waits up to `ms` for the digest; true once it is done. GIL released.
    bool wait_done(int ms);
    // After wait_done: waits for the digest (GIL released).
    // Returns false, with `error` set, when it could not be computed.
    bool finish(Sha256 &out, std::string &error);

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    bool started_ = false;
    bool stopping_ = false;
    bool done_ = false;
    bool closed_ = false;  // no part will be offered any more
    std::string error_;
    std::string path_fs_;
    long long size_ = 0, part_size_ = 1;
    std::vector<char> offered_;
    // Offered bytes not hashed yet, by part index.
    std::vector<const char *> data_;
    std::vector<size_t> len_;
    long long next_ = 0;  // index of the next part to hash
    long long busy_ = -1;  // index being hashed outside the lock
    Sha256 digest_{};
};

}  // namespace nubera::workspace
