// MD5 of several buffers at once, and the batch that gathers the part
// digests of the uploads in flight so that they are taken together. On a CPU
// with AVX2 eight buffers are hashed in lock step, one per 32-bit lane of a
// vector register, for a fraction of the CPU of eight single streams; a lone
// buffer, or a CPU without AVX2, goes through OpenSSL.
#pragma once
#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace nubera::workspace {

using Md5 = std::array<unsigned char, 16>;

// The digests of `n` buffers. Touches no Python state and allocates nothing.
void md5_many(const unsigned char *const *data, const size_t *len, size_t n, Md5 *out) noexcept;

// Digests asked for now and wanted later: a part task submits its bytes
// before sending them and waits for the digest when the answer is in. The
// first waiter hashes its own bytes together with everything else still
// queued, so parts in flight share the vector lanes.
class Md5Batch {
public:
    struct Request {
        const unsigned char *data = nullptr;
        size_t len = 0;
        Md5 digest{};
        enum class State { Idle, Queued, Busy, Done } state = State::Idle;
    };

    // The batch of the process, shared by every upload.
    static Md5Batch &shared();

    // Queues `r`, whose bytes must stay alive until wait or withdraw returns.
    void submit(Request &r);
    // Waits until `r` is hashed, hashing it (and what else is queued) when
    // nobody else is. Call with the GIL released.
    void wait(Request &r);
    // Takes `r` back: dropped while queued, waited for while being hashed.
    // Call with the GIL released.
    void withdraw(Request &r);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Request *> queue_;
};

}  // namespace nubera::workspace
