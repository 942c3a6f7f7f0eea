// The transfer retry rules of nubera.workspace (which failures are transient,
// which mean an expired presigned URL or a vanished multipart upload, and the
// jittered backoff), plus the redaction of presigned URLs from error texts.
#include "nubera/workspace/transfer/transfer.hpp"

#include "nubera/common/retry.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

// Points at the stop flag of the multipart part task running on this thread, or is null when there
// is none. StopScope sets and restores it, and stop_if_asked, work_stopped and pause_for read it.
thread_local const std::atomic<bool> *t_stop = nullptr;  // the attempt of a part task
// The RunStop of the upload or download run on this thread, or null when there is none.
// RunStop::Scope sets and restores it, and Reading registers its socket with it.
thread_local RunStop *t_run = nullptr;  // the run of a pool task

// The failure's HTTP status: exc.response.status_code, None when either
// attribute is missing.
nb::object status_of(nb::handle exc) {
    // The nested attr_or_none calls mean an exception without a response, or a response without a
    // status, both give None rather than raising.
    return attr_or_none(attr_or_none(exc, "response"), "status_code");
}

// The comparison is Python equality, so any object equal to the int matches, not only an exact
// int.
bool status_is(nb::handle status, long code) { return py_eq(status, nb::int_(code)); }

// With a status, only 408, 429 and 500 through 599 count as transient: 503 gives true, while 404
// and 600 give false. Without a status, only httpx transport and timeout exceptions count.
bool is_transient_http(nb::handle exc) {
    nb::object status = status_of(exc);
    if (!status.is_none()) {
        if (status_is(status, 408) || status_is(status, 429)) return true;
        // The negated less-than reads as status >= 500, so 500 is included and 600 is not.
        return !py_lt(status, nb::int_(500)) && py_lt(status, nb::int_(600));
    }
    nb::object httpx = httpx_module();
    for (const char *cls : {"TransportError", "TimeoutException"}) {
        // PyObject_IsInstance returns -1 on error, and that error is raised rather than read as
        // false.
        int r = PyObject_IsInstance(exc.ptr(), httpx.attr(cls).ptr());
        if (r < 0) throw_py();
        if (r) return true;
    }
    return false;
}

// Errors accepted by is_exception while reading or lowering the text give an empty body, so no
// expiry marker can match. Other errors propagate.
nb::str lowered_body(nb::handle response) {
    try {
        nb::object text = response.attr("text");
        // A None or empty text is treated as an empty body.
        if (!truthy(text)) return nb::str("");
        return nb::str(text.attr("lower")());
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return nb::str("");
    }
}

// A 400 always counts as an expired URL, and a 403 counts only when its body holds a marker. For
// example, a 403 with a plain body gives false, and a 404 gives false before the body is read.
bool is_expired_url(nb::handle exc) {
    nb::object response = attr_or_none(exc, "response");
    nb::object status = attr_or_none(response, "status_code");
    if (status.is_none()) return false;
    bool bad_request = status_is(status, 400);
    if (!bad_request && !status_is(status, 403)) return false;
    nb::str body = lowered_body(response);
    // The markers are looked up on the module at each call, and each is tested as a substring of
    // the lower-cased body.
    for (nb::handle marker : module_attr("_URL_EXPIRY_MARKERS")) {
        int found = PySequence_Contains(body.ptr(), marker.ptr());
        if (found < 0) throw_py();
        if (found) return true;
    }
    // The markers only decide the 403 case; a 400 reaches here as true whatever its body holds.
    return bad_request;
}

bool is_no_such_upload(nb::handle exc) {
    nb::object status = status_of(exc);
    if (!status.is_none() && status_is(status, 404)) return true;
    nb::object text = nb::str(exc).attr("lower")();
    int found = PySequence_Contains(text.ptr(), nb::str("nosuchupload").ptr());
    if (found < 0) throw_py();
    // PySequence_Contains returns 1 for found, 0 for absent and -1 for an error, which is raised
    // on the line above.
    return found == 1;
}

void sleep_backoff(nb::handle attempt) {
    nb::int_ number(attempt);
    int overflow = 0;
    // On overflow this returns -1 and sets overflow to +1 or -1 without setting a Python error.
    long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // A result of -1 is also a valid attempt number, so only a pending error tells a failure
    // apart.
    if (n == -1 && PyErr_Occurred()) throw_py();
    // Past 64 bits the pause is the cap (or the shortest) all the same.
    if (overflow) n = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    // 0.5 s doubled per attempt, capped at 30 s; ldexp cannot overflow here.
    double base = n >= 6 ? 30.0 : std::min(std::ldexp(0.5, (int)std::max(n, -1074LL)), 30.0);
    // random.random() is in [0, 1), so the delay runs from half the base up to just under the
    // base. Attempt 0 pauses 0.25 to 0.5 s, attempt 3 pauses 2 to 4 s, and attempt 6 or later
    // pauses 15 to 30 s.
    double r = PyFloat_AsDouble(nb::module_::import_("random").attr("random")().ptr());
    if (r == -1.0 && PyErr_Occurred()) throw_py();
    double delay = base * 0.5 + r * base * 0.5;
    // pause_for cuts the pause short once this thread's run or part task is stopped.
    pause_for(delay);
}

// The retry rules of service calls are those of nubera/common/retry.hpp.
bool retryable_status(nb::handle status) { return retry::retryable_status(status); }
bool dropped_before_answer(nb::handle exc) { return retry::dropped_before_answer(exc); }
nb::object retry_after_seconds(nb::handle value) { return retry::retry_after_seconds(value); }

// The pause before another try of a service call.
void pause_before_api_retry(long long attempt, nb::handle retry_after) {
    // The header is read through the module attribute, so a replacement of _retry_after_seconds
    // there takes effect. A None result (missing or unreadable header) falls back to the jittered
    // backoff.
    nb::object seconds = module_attr("_retry_after_seconds")(retry_after);
    if (seconds.is_none())
        call_sleep_backoff(attempt);
    else
        pause_for(nb::cast<double>(seconds));
}

// Redacts each str argument in place. Other arguments keep their position and value, and
// exceptions whose args are not a tuple are left alone.
void redact_args(nb::handle exc) {
    nb::object args = attr_or_none(exc, "args");
    if (!PyTuple_Check(args.ptr())) return;
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    nb::list out;
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle a = PyTuple_GET_ITEM(args.ptr(), i);
        if (PyUnicode_Check(a.ptr())) {
            nb::str r = redact_text(a);
            changed = changed || !py_eq(r, a);
            out.append(r);
        } else {
            out.append(a);
        }
    }
    // The args tuple is replaced only when some argument actually changed.
    if (changed) nb::setattr(exc, "args", nb::tuple(out));
}

}  // namespace

nb::str redact_text(nb::handle text) {
    // Each match of query_re is replaced by its first group followed by "?<redacted>".
    return nb::str(query_re().attr("sub")(R"(\1?<redacted>)", text));
}

void redact_exception(nb::handle exc) {
    // The chain is short; the bound guards against a cycle of causes.
    nb::object current = nb::borrow(exc);
    for (int depth = 0; depth < 16 && !current.is_none(); ++depth) {
        try {
            redact_args(current);
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
        }
        // The walk prefers the explicit __cause__ and falls back to the implicit __context__.
        // Errors redacting one link are swallowed so that later links are still redacted.
        nb::object next = attr_or_none(current, "__cause__");
        if (next.is_none()) next = attr_or_none(current, "__context__");
        current = next;
    }
}

// Predicates are called through the module attributes registered below, so the retry loop honours
// any replacement made from Python.
bool call_predicate(const char *name, nb::handle exc) { return truthy(module_attr(name)(exc)); }

void call_sleep_backoff(long long attempt) { module_attr("_sleep_backoff")(attempt); }

// Runs `once` up to transfer_attempts() times. An expired URL with a remint is re-minted and tried
// again at once, with no pause. A transient failure pauses with backoff before the next try. Any
// other failure, or a failure on the last attempt, is redacted and raised. With 3 attempts: a 503
// sleeps for 0.25 to 0.5 s, then an expired URL re-mints, then a third failure is raised.
nb::object with_transfer_retries(nb::handle first_url, nb::handle remint, bool retry_runtime_error,
                                 const std::function<nb::object(nb::handle)> &once) {
    nb::object url = nb::borrow(first_url);
    std::optional<nb::python_error> last;
    const long long attempts = transfer_attempts();
    for (long long attempt = 0; attempt < attempts; ++attempt) {
        // An interrupted attempt's task ends here rather than send again.
        stop_if_asked();
        // A stopped run raises KeyboardInterrupt; this is checked after the part task's own stop.
        interrupt_if_stopped();
        try {
            return once(url);
        } catch (nb::python_error &e) {
            // Errors that is_exception rejects propagate at once, neither retried nor redacted.
            if (!is_exception(e)) throw;
            // The error is kept for the case where the final attempt ends in a successful re-mint.
            last.emplace(e);
            // An expired URL is re-minted at once, on every attempt; a
            // re-mint that fails leaves the store's error to the rules below.
            if (!remint.is_none() && call_predicate("_is_expired_url", e.value())) {
                // The stop check comes first, so a stopped part task never asks for a fresh URL.
                stop_if_asked();
                bool reminted = false;
                try {
                    url = remint();
                    reminted = true;
                } catch (nb::python_error &r) {
                    if (!is_exception(r)) throw;
                }
                if (reminted) continue;
            }
            // The last attempt never pauses; its failure falls through to the redacted rethrow.
            bool more = attempt < attempts - 1;
            if (more && (call_predicate("_is_transient_http", e.value()) ||
                         (retry_runtime_error && e.matches(PyExc_RuntimeError)))) {
                call_sleep_backoff(attempt);
                continue;
            }
            // Redaction changes the exception object itself, so the rethrown error carries the
            // redacted texts.
            redact_exception(e.value());
            throw;
        }
    }
    // Only an expired URL re-minted on the last attempt gets here.
    redact_exception(last->value());
    throw *last;
}

nb::object api_request(nb::handle self, const char *method, nb::handle url, nb::dict kwargs) {
    // Each send rechecks the run's stop and fetches the API client again before the request.
    auto send = [&]() -> nb::object {
        interrupt_if_stopped();
        nb::object client = self.attr("_api_http_client")();
        return client.attr("request")(method, url, **kwargs);
    };
    return retry::send_with_retries(send, transfer_attempts(), &pause_before_api_retry);
}

bool is_transient_api_failure(nb::handle exc) {
    nb::object status = status_of(exc);
    // With a status, the shared service rules decide. Without one, it counts only when the
    // connection dropped before an answer came.
    if (!status.is_none()) return retryable_status(status);
    return dropped_before_answer(exc);
}

void RunStop::stop() {
    // The flag is set before the lock is taken. A Reading that lists its socket after this walk
    // sees the flag and shuts the socket itself, so no socket is missed, though one may be shut
    // twice.
    flag_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

RunStop *RunStop::current() { return t_run; }
// The previous run is saved, so nested scopes restore the outer run when they end.
RunStop::Scope::Scope(RunStop *run) : previous_(t_run) { t_run = run; }
RunStop::Scope::~Scope() { t_run = previous_; }

RunStop::Reading::Reading(int fd) : run_(t_run), fd_(fd) {
    // Without a run or with a negative descriptor, nothing is registered and the destructor does
    // nothing either.
    if (!run_ || fd_ < 0) return;
    {
        std::lock_guard<std::mutex> guard(run_->lock_);
        run_->fds_.push_back(fd_);
    }
    // A stop that came before the socket was listed has shut nothing down.
    if (*run_) ::shutdown(fd_, SHUT_RDWR);
}

RunStop::Reading::~Reading() {
    if (!run_ || fd_ < 0) return;
    std::lock_guard<std::mutex> guard(run_->lock_);
    auto it = std::find(run_->fds_.begin(), run_->fds_.end(), fd_);
    // Only one occurrence is removed, so a descriptor registered twice needs two Readings to end.
    if (it != run_->fds_.end()) run_->fds_.erase(it);
}

void interrupt_if_stopped() {
    if (t_run == nullptr || !*t_run) return;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw_py();
}

bool work_stopped() {
    return (t_stop != nullptr && t_stop->load(std::memory_order_acquire)) ||
           (t_run != nullptr && *t_run);
}

// Outside any run or part task this is a plain sleep. Otherwise it sleeps in slices of at most 50
// ms against a monotonic deadline, returning as soon as the work is stopped: 0.12 s becomes 0.05,
// 0.05 and 0.02.
void pause_for(double seconds) {
    nb::object sleep = nb::module_::import_("time").attr("sleep");
    if (t_stop == nullptr && t_run == nullptr) {
        sleep(seconds);
        return;
    }
    nb::object monotonic = nb::module_::import_("time").attr("monotonic");
    const double deadline = nb::cast<double>(monotonic()) + seconds;
    while (!work_stopped()) {
        double left = deadline - nb::cast<double>(monotonic());
        // The negated test also ends the pause at once for a NaN deadline.
        if (!(left > 0)) return;
        sleep(std::min(left, 0.05));
    }
}

// Only the flag's address is kept, so the flag must outlive the scope.
StopScope::StopScope(const std::atomic<bool> &flag) : previous_(t_stop) { t_stop = &flag; }
StopScope::~StopScope() { t_stop = previous_; }

void stop_if_asked() {
    if (t_stop == nullptr || !t_stop->load(std::memory_order_acquire)) return;
    // This raises RuntimeError, not KeyboardInterrupt, so a stopped part attempt fails as an
    // ordinary error.
    PyErr_SetString(PyExc_RuntimeError,
                    "The multipart upload attempt was interrupted; its part task stopped");
    throw_py();
}

// These names are the ones that module_attr and call_predicate look up above, so the retry code
// goes through whatever is bound to them on the module.
void register_transfer_retry(nb::module_ &m) {
    m.def(
        "_is_transient_http", [](nb::handle exc) { return is_transient_http(exc); }, "exc"_a.none(),
        nb::sig("def _is_transient_http(exc: BaseException) -> bool"),
        "True for a failure worth another attempt after a pause: status 408, 429 or 500-599, "
        "or, without a status, an httpx TransportError or TimeoutException.");
    m.def(
        "_is_expired_url", [](nb::handle exc) { return is_expired_url(exc); }, "exc"_a.none(),
        nb::sig("def _is_expired_url(exc: BaseException) -> bool"),
        "True when the store refused a presigned URL that should be re-minted: any 400, or a "
        "403 whose lower-cased body holds one of _URL_EXPIRY_MARKERS.");
    m.def(
        "_sleep_backoff", [](nb::handle attempt) { sleep_backoff(attempt); }, "attempt"_a.none(),
        nb::sig("def _sleep_backoff(attempt: int) -> None"),
        "Sleeps between half and all of min(0.5 * 2**attempt, 30.0) seconds, with jitter from "
        "random.random(); on a thread of an upload or download run, or of a multipart part task, "
        "it ends early once that work was stopped.");
    m.def(
        "_retry_after_seconds", [](nb::handle value) { return retry_after_seconds(value); },
        "value"_a.none(),
        nb::sig("def _retry_after_seconds(value: Optional[str]) -> Optional[float]"),
        "The pause in seconds that a Retry-After header value asks for (delay-seconds or an HTTP "
        "date), within 0 to 60; None when the value is missing or cannot be read.");
    m.def(
        "_is_no_such_upload", [](nb::handle exc) { return is_no_such_upload(exc); }, "exc"_a.none(),
        nb::sig("def _is_no_such_upload(exc: BaseException) -> bool"),
        "True when a multipart upload no longer exists: status 404, or 'nosuchupload' in the "
        "lower-cased text of the exception.");
}

}  // namespace nubera::workspace
