// The retry rules of calls to the service's API, shared by the workspace
// client and the stash: which answers and failures are worth another try,
// the pause an answer's Retry-After asks for, and the jittered backoff.
// Include only from module sources (it pulls in nanobind).
#pragma once
#include <nanobind/nanobind.h>

#include <functional>

namespace nubera::retry {
namespace nb = nanobind;

// The longest pause a Retry-After may ask for; a longer one is cut to it.
constexpr double kRetryAfterCap = 60.0;

// A service answer worth another try: 429, 502, 503 or 504 (the service is
// busy or a gateway in front of it failed). Other statuses are its verdict.
bool retryable_status(nb::handle status);

// The connection failed or was lost before any answer came (httpx's
// NetworkError or RemoteProtocolError): a new connection may get one. A
// timeout is not one of these.
bool dropped_before_answer(nb::handle exc);

// Seconds that a Retry-After value (delay-seconds or an HTTP date) asks for,
// within 0 to kRetryAfterCap; None when there is no usable value.
nb::object retry_after_seconds(nb::handle value);

// The backoff pause after the failed attempt `attempt` (from 0): between
// half and all of min(0.5 * 2**attempt, 30) seconds, drawn with
// random.random().
double backoff_seconds(long long attempt);

// Sends one service request with `send()` up to `attempts` times (at least
// once): a retryable status or a connection dropped before any answer is
// tried again after `pause(attempt, retry_after)` (retry_after: the
// answer's Retry-After header, or None). The last answer is returned, its
// status not looked at, or the last error raised; other statuses and
// errors are left to the caller at once.
nb::object send_with_retries(const std::function<nb::object()> &send, long long attempts,
                             const std::function<void(long long, nb::handle)> &pause);

// The pause of send_with_retries for a caller without pauses of its own:
// the Retry-After asked for, else the backoff, slept with time.sleep (so
// Ctrl-C ends it).
void sleep_before_retry(long long attempt, nb::handle retry_after);

}  // namespace nubera::retry
