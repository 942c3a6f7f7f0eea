// Shared pieces of the workspace transfer client (transfer/*.cpp): its state
// made at import, the WorkspaceClient class object that each file adds its
// methods to, small Python-call helpers and the redaction of presigned URLs.
#pragma once
#include <nanobind/nanobind.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nubera::workspace {
namespace nb = nanobind;

struct TransferState {
    nb::object httpx;  // the httpx module, once httpx_module() imported it
    nb::object lock_factory;  // threading.Lock
    nb::object json_loads;  // json.loads
    nb::object query_re;  // matches the query string of a URL in a text
    nb::object futures;  // concurrent.futures
    nb::object client_cls;  // WorkspaceClient
};

TransferState &transfer();
// threading.Lock, json.loads, the URL query pattern and concurrent.futures,
// each made at its first use (none is needed to import the module).
const nb::object &lock_factory();
const nb::object &json_loads();
const nb::object &query_re();
const nb::object &futures_module();
// The httpx module, imported at the first call (with the GIL held).
nb::object httpx_module();

// Adds a C++ function to `cls` as a method named `name`.
template <class F, class... Extra>
void def_method(nb::handle cls, const char *name, F &&f, const Extra &...extra) {
    nb::setattr(cls, name,
                nb::cpp_function(std::forward<F>(f), nb::name(name), nb::is_method(),
                                 nb::scope(cls), extra...));
}

// getattr(obj, name, None), where only a missing attribute gives None.
nb::object attr_or_none(nb::handle obj, const char *name);
// Rich comparisons through the interpreter.
bool py_eq(nb::handle a, nb::handle b);
bool py_lt(nb::handle a, nb::handle b);
// format(value, "") as an f-string does.
nb::str as_text(nb::handle value);
// a + b through the interpreter (text concatenation).
nb::object py_add(nb::handle a, nb::handle b);
bool is_exception(const nb::python_error &e);
// The decoded JSON body of a service answer. A body that is not JSON (or
// nests too deep to decode) raises RuntimeError naming `where` (the
// endpoint), followed by `kept` (what the caller keeps, or ""), with the
// decoder's error as its cause.
nb::object json_answer(nb::handle resp, nb::handle where, const char *kept = "");

// The object store's largest object that one PUT may send (5 GiB); larger
// ones go as multipart uploads.
constexpr long long kMaxSinglePutBytes = 5LL * 1024 * 1024 * 1024;
// ValueError naming the file when it is larger than one PUT may send.
void refuse_single_put_of(nb::handle path, nb::handle size);

// Attempts of one object-store transfer: UPLOAD_MAX_RETRIES, but at least
// one, so no transfer reports success without sending.
long long transfer_attempts();

// Replaces the query string of every URL in the text (str) arguments of the
// exception and of the exceptions it was raised from, in place: presigned
// URLs are write credentials. Class, response and traceback stay.
void redact_exception(nb::handle exc);
nb::str redact_text(nb::handle text);

// The transport of `client`, the object's transfer client, when a request
// may be handed to it directly (no proxy of the environment applies); None
// otherwise, and for a client it did not build.
nb::object direct_transport(nb::handle self, nb::handle client);

// Module-level retry rules, for C++ callers (they look the module's current
// functions up, so a program may replace them).
bool call_predicate(const char *name, nb::handle exc);
void call_sleep_backoff(long long attempt);

// Sends one request of the service's API with the client's API HTTP client:
// client.request(method, url, **kwargs). A 429, 502, 503 or 504, or a
// connection lost before any answer, is tried again, up to transfer_attempts()
// times in all, after the Retry-After pause the answer asks for (at most
// kApiRetryAfterCap seconds) or else _sleep_backoff; the last answer is
// returned (its status not looked at) or the last error raised. Other
// statuses and errors are left to the caller at once.
nb::object api_request(nb::handle self, const char *method, nb::handle url, nb::dict kwargs);
constexpr double kApiRetryAfterCap = 60.0;
// Whether a failure of a service call is one api_request tries again.
bool is_transient_api_failure(nb::handle exc);

// Runs `once(url)` under the transfer retry rules, up to transfer_attempts()
// times: an expired URL is re-minted with `remint` (when not None) and tried
// at once; transient failures, and RuntimeError when `retry_runtime_error`,
// are tried again after _sleep_backoff. The last error is raised itself, its
// text redacted.
nb::object with_transfer_retries(nb::handle first_url, nb::handle remint, bool retry_runtime_error,
                                 const std::function<nb::object(nb::handle)> &once);

// The stop flag of the multipart attempt that the calling thread works for,
// for the length of a scope (a part task, a batch preparation). Once the flag
// is set the thread sends no further request and builds no HTTP client:
// stop_if_asked() raises RuntimeError instead; outside such a scope it does
// nothing.
class StopScope {
public:
    explicit StopScope(const std::atomic<bool> &flag);
    ~StopScope();
    StopScope(const StopScope &) = delete;
    StopScope &operator=(const StopScope &) = delete;

private:
    const std::atomic<bool> *previous_;
};
void stop_if_asked();

// The stop of one upload or download run (upload_workspace, download_outputs):
// set when an interrupt reaches the thread that waits for the run. Each pool
// task of the run works inside a RunStop::Scope, so that the waits and retry
// pauses of that thread end within a slice once the run is stopped, and
// interrupt_if_stopped() then raises KeyboardInterrupt there: the task ends
// as if Ctrl-C had reached its own thread (an upload left open with its
// journal, a partial download kept for the next call). Sockets that the run's
// threads read bodies from are shut down by stop(), so that a read waiting on
// a stalled peer returns at once.
class RunStop {
public:
    RunStop() = default;
    RunStop(const RunStop &) = delete;
    RunStop &operator=(const RunStop &) = delete;

    explicit operator bool() const { return flag_.load(std::memory_order_acquire); }
    void stop();

    // The run the calling thread works for; null outside a run's task.
    static RunStop *current();
    class Scope {
    public:
        explicit Scope(RunStop *run);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        RunStop *previous_;
    };
    // A socket (its descriptor) that the calling thread reads a body from,
    // for the length of a scope; nothing when the thread works for no run.
    class Reading {
    public:
        explicit Reading(int fd);
        ~Reading();
        Reading(const Reading &) = delete;
        Reading &operator=(const Reading &) = delete;

    private:
        RunStop *run_;
        int fd_;
    };

private:
    std::atomic<bool> flag_{false};
    std::mutex lock_;  // guards fds_; never held while Python runs
    std::vector<int> fds_;
};

// Raises KeyboardInterrupt when the run of the calling thread was stopped.
void interrupt_if_stopped();
// Whether the calling thread's work was stopped: its run, or the multipart
// attempt its part task belongs to.
bool work_stopped();
// Sleeps `seconds` through time.sleep, in short slices when the calling
// thread works for a run or an attempt, returning early once that is stopped.
void pause_for(double seconds);

// Standard base64 (with padding) of raw bytes.
std::string base64_of(const unsigned char *data, size_t n);

// The interpreter's pending exception as a python_error, for a failed C API call.
[[noreturn]] void throw_py();

// Calls obj.<method>() when the scope ends, also on an error's way out; an
// error of that call is reported as unraisable, never replacing the other.
class CallOnExit {
public:
    CallOnExit(nb::object obj, const char *method) : obj_(std::move(obj)), method_(method) {}
    ~CallOnExit() {
        if (!obj_.is_valid()) return;
        try {
            obj_.attr(method_)();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("nubera.workspace, ending a transfer step");
        }
    }
    CallOnExit(const CallOnExit &) = delete;
    CallOnExit &operator=(const CallOnExit &) = delete;

private:
    nb::object obj_;
    const char *method_;
};

// Holds a Python lock (threading.Lock) for a scope.
class PyLockGuard {
public:
    explicit PyLockGuard(nb::handle lock) {
        lock.attr("acquire")();
        release_.emplace(nb::borrow(lock), "release");
    }

private:
    std::optional<CallOnExit> release_;
};

// What a download may write: the file never grows past `limit` bytes (when
// 0 or more: a longer body raises RuntimeError), and with `refuse_coded` a
// body with a Content-Encoding other than identity is refused unwritten.
struct BodyRules {
    long long limit = -1;
    bool refuse_coded = false;
    std::string what = "the artifact";  // for messages
    std::string bound_is = "listed";  // what the limit is, for messages
};

// download_artifact_to_file of `client` without progress, under `rules`.
// With `want_digest` it returns the SHA-256 (lower-case hex) of the whole
// file as written, resumed bytes included, so the caller need not read it
// again; else the empty string.
std::string download_artifact_bounded(nb::handle client, nb::handle get_url, nb::handle dest,
                                      const BodyRules &rules, bool want_digest);
// Whether `client` downloads with WorkspaceClient's own method (not one that
// a subclass or the instance put in its place).
bool downloads_natively(nb::handle client);

// Watches the sockets of an httpx client's connection pools: every read and
// write is listed with the run of the calling thread (see RunStop), so that
// stopping the run cuts it short. A client of another make is left as it is.
void watch_client_sockets(nb::handle client);
void register_socket_watch();

void register_transfer_state(nb::module_ &m);
void register_transfer_client(nb::module_ &m);
void register_transfer_retry(nb::module_ &m);
void register_transfer_single(nb::module_ &m);
void register_transfer_endpoints(nb::module_ &m);
void register_transfer_journal(nb::module_ &m);
void register_transfer_multipart(nb::module_ &m);
void register_transfer_parts(nb::module_ &m);
void register_transfer_put_part(nb::module_ &m);
void register_transfer_jobs_tail(nb::module_ &m);
void register_transfer_download(nb::module_ &m);

}  // namespace nubera::workspace
