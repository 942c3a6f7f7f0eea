// State shared by the part workers of one multipart upload and the thread
// that drives it, and the native pool that runs the part PUTs.
#pragma once
#include "stash.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nubera::stash {

struct UploadState {
    const char *data = nullptr;  // the payload, borrowed from the caller's buffer
    nb::object view;  // memoryview of the payload; parts are slices of it
    long long size = 0;
    long long part_size = 0;
    nb::object transfer;  // the upload's httpx.Client; touched with the GIL held
    nb::object progress;  // None or the caller's progress object
    nb::object transient_types;  // (httpx.TransportError, httpx.TimeoutException)
    std::mutex lock;  // guards `sent` and `warned_nonhex`
    long long sent = 0;
    bool warned_nonhex = false;
    // Set on an interrupt: no part starts or tries again after it.
    std::atomic<bool> abandoned{false};
};

struct PartResult {
    long long pn = 0;
    std::string etag;
    nb::object error;  // the exception that ended the part, if it failed
};

// Uploads part `pn` to `url` with retries and the ETag check; called on a
// pool thread without the GIL. Failures come back in `error`.
PartResult put_part(UploadState &st, long long pn, const std::string &url);
// Counts part `pn` as sent and tells the progress object (GIL held).
void note_progress(UploadState &st, long long pn);

// Native workers for the part PUTs of one upload. Leaving it (also by an
// error) lets every submitted part run to its end, then joins the threads
// with the GIL released; after abandon() the parts not started are dropped and
// the running ones cut short, so leaving takes a moment.
class PartPool {
public:
    PartPool(UploadState &st, long long workers);
    ~PartPool();
    PartPool(const PartPool &) = delete;
    PartPool &operator=(const PartPool &) = delete;

    void submit(long long pn, std::string url);
    // For an interrupt (GIL held): drops the parts not started, and shuts down
    // the connections of the ones running, so their requests end at once and
    // are not tried again.
    void abandon();
    // Waits for at least one finished part and hands over all finished
    // ones. The GIL is released while waiting; a pending signal (Ctrl-C)
    // raises.
    std::vector<PartResult> wait_some();
    void finish();

private:
    struct Job {
        long long pn;
        std::string url;
    };
    void run();
    void join();

    UploadState &st_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable jobs_cv_, done_cv_;
    std::deque<Job> jobs_;
    std::vector<PartResult> done_;
    bool stopping_ = false;
    long long live_ = 0;  // threads not yet ended
    bool joined_ = false;
};

}  // namespace nubera::stash
