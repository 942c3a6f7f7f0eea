// The request frame of the team pool client: module setup (os, the typing
// names, DEFAULT_API_URL), key and base URL resolution, the frame's query
// mapping, one module-level httpx call per request and the reply check.
#include "pool.hpp"

#include "nubera/common/answers.hpp"
#include "nubera/common/args.hpp"
#include "nubera/common/py.hpp"

#include <nanobind/stl/string.h>

#include <array>
#include <utility>

namespace nubera::pool {
using namespace nb::literals;

namespace {

constexpr const char *kDefaultApiUrl = "https://api.nubera.dev";

constexpr const char *kNoKeyMessage =
    "No API key found. Pass api_key= or set NUBERA_API_KEY. Team pool actions "
    "require a team-provisioned key (or membership in exactly one organization).";

bool compare(nb::handle value, long bound, int op) {
    nb::object limit = nb::int_(bound);
    int result = PyObject_RichCompareBool(value.ptr(), limit.ptr(), op);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// Only a 2xx status is a success. Redirects are not followed, so a 3xx means
// the request never reached its endpoint and nothing was done.
bool succeeded(nb::handle status) {
    return compare(status, 200, Py_GE) && compare(status, 300, Py_LT);
}

// An environment variable through the module's `os`, read at every call so
// that a program changing its environment is seen by the next request.
nb::object getenv_via(nb::handle os, const char *name) { return os.attr("getenv")(name); }

nb::tuple resolve_auth(nb::object api_key, nb::object api_url) {
    nb::module_ module = pool_module();
    nb::object os = module.attr("os");
    // A key given is checked before the call (check_frame_options); one from
    // the environment here, naming the variable it came from.
    nb::object key = api_key;
    const char *source = "api_key";
    for (const char *variable : {"NUBERA_API_KEY", "OSTIARY_API_KEY"}) {
        if (truthy(key)) break;
        key = getenv_via(os, variable);
        source = variable;
    }
    if (!truthy(key)) raise_runtime_error(nb::str(kNoKeyMessage));
    args::api_key(key, source);

    nb::object base = api_url;
    if (!truthy(base)) {
        base = getenv_via(os, "NUBERA_API_URL");
        // The environment's URL meets the rule the argument met before the
        // call (check_frame_options), naming the variable.
        if (truthy(base)) args::http_url(base, "NUBERA_API_URL");
    }
    if (!truthy(base)) base = module.attr("DEFAULT_API_URL");
    base = base.attr("rstrip")("/");
    return nb::make_tuple(key, base);
}

nb::dict query_params(nb::object org_id) {
    nb::dict params;
    if (truthy(org_id)) params["org_id"] = org_id;
    return params;
}

// The error reply's "detail" member, or the whole body text when the body is
// not a JSON object or has no such member.
nb::object error_detail(nb::handle resp) {
    try {
        nb::object data = resp.attr("json")();
        nb::object text = resp.attr("text");
        return data.attr("get")("detail", text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return resp.attr("text");
}

// What an error may tell of a reply: its request's path (never its query),
// and the key its Authorization header carried, which the service may echo.
// A stand-in reply without a request gives neither.
struct Sent {
    nb::object path;
    nb::object key;
};

Sent sent_of(nb::handle resp) {
    Sent sent{nb::str("the team pool"), nb::none()};
    nb::object request = py::getattr_or_null(resp, "request");
    if (!request.is_valid()) return sent;
    nb::object url = py::getattr_or_null(request, "url");
    nb::object path = url.is_valid() ? py::getattr_or_null(url, "path") : nb::object();
    if (path.is_valid() && PyUnicode_Check(path.ptr())) sent.path = path;
    nb::object headers = py::getattr_or_null(request, "headers");
    if (!headers.is_valid()) return sent;
    nb::object auth = headers.attr("get")("Authorization");
    if (PyUnicode_Check(auth.ptr()) && truthy(auth.attr("startswith")("Bearer ")))
        sent.key = auth.attr("removeprefix")("Bearer ");
    return sent;
}

// A detail to show: the key put out of it, then cut to a readable length.
constexpr size_t kDetailShown = 1000;

nb::str shown_detail(nb::handle detail, const Sent &sent) {
    nb::str text = nb::str(detail);
    if (!sent.key.is_none() && truthy(sent.key))
        text = nb::str(text.attr("replace")(sent.key, "***"));
    return answers::shortened(text, kDetailShown);
}

// Decodes the body; a 2xx success without any body (a 204 after a delete)
// has nothing to decode and gives None. A body that is not JSON is the
// service's fault, named with the endpoint.
nb::object decoded_body(nb::handle resp) {
    try {
        return resp.attr("json")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object text = resp.attr("text");
        Py_ssize_t size = PyObject_Size(text.ptr());
        if (size < 0) throw nb::python_error();
        if (size != 0) {
            if (!e.matches(PyExc_ValueError)) throw;
            nb::str msg = answers::malformed_text(
                sent_of(resp).path, nb::str("it is not JSON ({} characters of text)").format(size));
            nb::raise_from(e, PyExc_RuntimeError, "%s", nb::cast<std::string>(msg).c_str());
        }
    }
    return nb::none();
}

nb::object raise_for_status(nb::object resp) {
    nb::object status = resp.attr("status_code");
    if (!succeeded(status)) {
        nb::object detail = error_detail(resp);
        nb::str message = nb::str("Pool request failed ({}): {}")
                              .format(nb::str(status), shown_detail(detail, sent_of(resp)));
        raise_runtime_error(message);
    }
    return decoded_body(resp);
}

}  // namespace

bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

nb::list list_of(nb::handle iterable) {
    nb::object result = nb::steal(PySequence_List(iterable.ptr()));
    if (!result.is_valid()) throw nb::python_error();
    return nb::borrow<nb::list>(result);
}

void raise_runtime_error(nb::handle message) {
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw nb::python_error();
}

nb::module_ pool_module() { return nb::module_::import_("nubera.pool"); }

Frame open_frame(nb::handle api_key, nb::handle api_url) {
    Frame frame;
    frame.httpx = nb::module_::import_("httpx");
    frame.module = pool_module();
    nb::object auth = frame.module.attr("_resolve_auth")(api_key, api_url);
    nb::object items = nb::steal(PySequence_Tuple(auth.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    Py_ssize_t count = PyTuple_GET_SIZE(items.ptr());
    if (count != 2) {
        PyErr_Format(PyExc_ValueError, "expected 2 values to unpack (got %zd)", count);
        throw nb::python_error();
    }
    frame.key = nb::borrow(PyTuple_GET_ITEM(items.ptr(), 0));
    frame.base_url = nb::borrow(PyTuple_GET_ITEM(items.ptr(), 1));
    return frame;
}

nb::object frame_params(const Frame &frame, nb::handle org_id) {
    return frame.module.attr("_params")(org_id);
}

std::string path_segment(nb::handle value, const char *name) {
    return args::text_segment(value, name);
}

std::string id_path_segment(nb::handle value, const char *name) {
    return args::id_segment(value, name);
}

void check_frame_options(nb::handle org_id, nb::handle api_key, nb::handle api_url,
                         nb::handle timeout) {
    // An empty org_id or api_key is a variable left empty, not a request for
    // the key's own pool or the environment's key: None asks for those.
    if (!org_id.is_none()) args::require_text(org_id, "org_id");
    if (!api_key.is_none()) args::api_key(api_key, "api_key");
    // An empty URL given here is a slip (a variable left empty), not a
    // request for the default: NUBERA_API_URL left empty is the one that
    // counts as unset.
    if (!api_url.is_none()) args::http_url(api_url, "api_url");
    args::positive_number(timeout, "timeout");
}

nb::object send(const Frame &frame, Method method, std::string_view path, nb::handle params,
                nb::handle json, nb::handle timeout) {
    nb::object url = nb::steal(
        PyNumber_Add(frame.base_url.ptr(), nb::str(path.data(), path.size()).ptr()));
    if (!url.is_valid()) throw nb::python_error();
    nb::dict headers;
    headers["Authorization"] = nb::str("Bearer {}").format(nb::str(frame.key));

    nb::object resp;
    switch (method) {
        case Method::Get:
            resp = frame.httpx.attr("get")(url, "headers"_a = headers, "params"_a = params,
                                           "timeout"_a = timeout);
            break;
        case Method::Post:
            resp = frame.httpx.attr("post")(url, "headers"_a = headers, "params"_a = params,
                                            "json"_a = json, "timeout"_a = timeout);
            break;
        case Method::Delete:
            resp = frame.httpx.attr("delete")(url, "headers"_a = headers, "params"_a = params,
                                              "timeout"_a = timeout);
            break;
    }
    return frame.module.attr("_raise_for_status")(resp);
}

void register_frame(nb::module_ &m) {
    nb::module_ typing = nb::module_::import_("typing");
    m.attr("os") = nb::module_::import_("os");
    m.attr("Any") = typing.attr("Any");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("DEFAULT_API_URL") = kDefaultApiUrl;

    m.def("_resolve_auth", &resolve_auth, "api_key"_a.none(), "api_url"_a.none(),
          nb::sig("def _resolve_auth(api_key: Optional[str], api_url: Optional[str]) "
                  "-> tuple[str, str]"),
          "The API key and the base URL (without trailing \"/\") to use.");
    m.def("_params", &query_params, "org_id"_a.none(),
          nb::sig("def _params(org_id: Optional[str]) -> dict"),
          "The query parameters every request carries.");
    m.def("_raise_for_status", &raise_for_status, "resp"_a.none(),
          nb::sig("def _raise_for_status(resp: Any) -> Any"),
          "The decoded body of a successful (2xx) reply; RuntimeError for any other status.");
}

}  // namespace nubera::pool
