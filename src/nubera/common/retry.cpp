// The shared retry rules of service calls (see retry.hpp).
#include "nubera/common/retry.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace nubera::retry {

namespace {

bool truthy(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool status_is(nb::handle status, long code) {
    int r = PyObject_RichCompareBool(status.ptr(), nb::int_(code).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

}  // namespace

bool retryable_status(nb::handle status) {
    for (long code : {429L, 502L, 503L, 504L})
        if (status_is(status, code)) return true;
    return false;
}

bool dropped_before_answer(nb::handle exc) {
    nb::object httpx = nb::module_::import_("httpx");
    return is_instance(exc, httpx.attr("NetworkError")) ||
           is_instance(exc, httpx.attr("RemoteProtocolError"));
}

nb::object retry_after_seconds(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return nb::none();
    nb::str text = nb::str(value.attr("strip")());
    double seconds = 0;
    if (nb::len(text) > 0 && truthy(text.attr("isdecimal")()) && truthy(text.attr("isascii")())) {
        seconds = nb::len(text) > 6 ? kRetryAfterCap : nb::cast<double>(nb::float_(nb::int_(text)));
    } else {
        try {
            nb::object when =
                nb::module_::import_("email.utils").attr("parsedate_to_datetime")(text);
            if (when.attr("tzinfo").is_none()) return nb::none();
            nb::object now =
                nb::module_::import_("datetime").attr("datetime").attr("now")(when.attr("tzinfo"));
            seconds = nb::cast<double>((when - now).attr("total_seconds")());
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return nb::none();
        }
    }
    if (!(seconds >= 0)) seconds = 0;  // also NaN
    return nb::float_(std::min(seconds, kRetryAfterCap));
}

double backoff_seconds(long long attempt) {
    // 0.5 s doubled per attempt, capped at 30 s; ldexp cannot overflow here.
    double base = attempt >= 6 ? 30.0
                               : std::min(std::ldexp(0.5, (int)std::max(attempt, -1074LL)), 30.0);
    double r = PyFloat_AsDouble(nb::module_::import_("random").attr("random")().ptr());
    if (r == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return base * 0.5 + r * base * 0.5;
}

nb::object send_with_retries(const std::function<nb::object()> &send, long long attempts,
                             const std::function<void(long long, nb::handle)> &pause) {
    attempts = std::max(1LL, attempts);
    for (long long attempt = 0;; ++attempt) {
        const bool more = attempt < attempts - 1;
        nb::object resp;
        try {
            resp = send();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception) || !more || !dropped_before_answer(e.value())) throw;
            pause(attempt, nb::none());
            continue;
        }
        if (!more || !retryable_status(resp.attr("status_code"))) return resp;
        nb::object retry_after = resp.attr("headers").attr("get")("retry-after");
        resp.attr("close")();
        pause(attempt, retry_after);
    }
}

void sleep_before_retry(long long attempt, nb::handle retry_after) {
    nb::object seconds = retry_after_seconds(retry_after);
    double delay = seconds.is_none() ? backoff_seconds(attempt) : nb::cast<double>(seconds);
    nb::module_::import_("time").attr("sleep")(delay);
}

}  // namespace nubera::retry
