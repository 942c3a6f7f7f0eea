// The presign and multipart endpoint calls of WorkspaceClient: JSON POSTs to
// paths that the service's upload plan names, sent with the API client and the
// bearer headers. An endpoint is refused unless it is a path of the API host.
#include "nubera/workspace/transfer/transfer.hpp"

#include "nubera/workspace/workspace_settings.hpp"

#include "nubera/common/answers.hpp"
#include "nubera/common/args.hpp"
#include "nubera/workspace/entry_args.hpp"

namespace nubera::workspace {
using namespace nb::literals;

namespace {

// The plan's endpoint is appended to the base URL. Anything but a path with
// one leading "/" ("//host", ":port", "@host", "") could move the request,
// and the bearer key with it, to another host or port: refused before any
// request is made.
nb::object endpoint_url(nb::handle self, nb::handle endpoint) {
    nb::str text = as_text(endpoint);
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw_py();
    if (n < 1 || s[0] != '/' || (n > 1 && (s[1] == '/' || s[1] == '\\'))) {
        PyErr_Format(PyExc_ValueError,
                     "Refusing upload endpoint %R from the upload plan: it must be a path "
                     "beginning with one \"/\"",
                     text.ptr());
        throw_py();
    }
    return py_add(as_text(self.attr("api_url")), text);
}

// POSTs `body` to the plan's endpoint with the API client and bearer headers.
// Transient answers are tried again (api_request), except for the abort,
// which is best effort.
nb::object post_json(nb::handle self, nb::handle endpoint, nb::handle body, bool retried = true) {
    nb::object url = endpoint_url(self, endpoint);
    nb::dict kwargs;
    kwargs["json"] = body;
    kwargs["headers"] = self.attr("_headers")();
    if (retried) return api_request(self, "POST", url, kwargs);
    return self.attr("_api_http_client")().attr("post")(url, **kwargs);
}

nb::object checked_json(nb::handle resp, nb::handle endpoint) {
    resp.attr("raise_for_status")();
    return json_answer(resp, py_add(nb::str("POST "), as_text(endpoint)));
}

nb::object presign_blobs(nb::handle self, nb::handle endpoint, nb::handle shas) {
    endpoint_url(self, endpoint);
    args::text_list(shas, "shas");
    nb::dict body;
    body["shas"] = shas;
    return checked_json(post_json(self, endpoint, body), endpoint);
}

// The answer of a call whose result is an object: anything else is refused,
// naming the endpoint, before a caller reads a field of it.
nb::object object_answer(nb::object answer, nb::handle endpoint) {
    if (!answers::is_object(answer))
        answers::malformed(as_text(endpoint), answers::answer_is_not(answer, "an object"));
    return answer;
}

nb::object multipart_create(nb::handle self, nb::handle endpoint, nb::handle sha) {
    endpoint_url(self, endpoint);
    args::require_text(sha, "sha");
    nb::dict body;
    body["sha"] = sha;
    return object_answer(checked_json(post_json(self, endpoint, body), endpoint), endpoint);
}

nb::object multipart_presign_parts(nb::handle self, nb::handle endpoint, nb::handle sha,
                                   nb::handle upload_id, nb::handle part_numbers,
                                   nb::handle checksums) {
    endpoint_url(self, endpoint);
    args::require_text(sha, "sha");
    args::require_text(upload_id, "upload_id");
    entry_args::presign_parts(part_numbers, checksums);
    nb::dict body;
    body["sha"] = sha;
    body["upload_id"] = upload_id;
    body["part_numbers"] = part_numbers;
    if (!checksums.is_none() && truthy(checksums)) body["checksums"] = checksums;
    nb::object answer = checked_json(post_json(self, endpoint, body), endpoint);
    if (!truthy(answer)) return nb::dict();
    nb::object urls = PyDict_Check(answer.ptr()) ? answer.attr("get")("urls", nb::dict())
                                                 : nb::object();
    if (urls.is_valid() && urls.is_none()) return nb::dict();
    if (!urls.is_valid() || !PyDict_Check(urls.ptr()))
        answers::malformed(as_text(endpoint),
                           nb::str("it is not an object whose \"urls\" maps part numbers to URLs"));
    // A part's URL is sent to as it stands: a number or a list there would
    // only fail later, as a transport error of that part.
    for (nb::handle item : urls.attr("items")()) {
        nb::object url = item[1];
        if (!url.is_none() && !PyUnicode_Check(url.ptr()))
            answers::malformed(as_text(endpoint),
                               nb::str("the URL of part {!r} in \"urls\" is {}, not a string")
                                   .format(item[0], answers::json_kind(url)));
    }
    return urls;
}

// The completion answer is not read further, but only an object says the
// service completed the upload: anything else is an outcome not known, which
// keeps the upload and its journal for the next run.
nb::object multipart_complete(nb::handle self, nb::handle endpoint, nb::handle sha,
                              nb::handle upload_id, nb::handle parts) {
    endpoint_url(self, endpoint);
    args::require_text(sha, "sha");
    args::require_text(upload_id, "upload_id");
    entry_args::completion_parts(parts);
    nb::dict body;
    body["sha"] = sha;
    body["upload_id"] = upload_id;
    body["parts"] = parts;
    return object_answer(checked_json(post_json(self, endpoint, body), endpoint), endpoint);
}

void multipart_abort(nb::handle self, nb::handle endpoint, nb::handle sha, nb::handle upload_id) {
    try {
        nb::dict body;
        body["sha"] = sha;
        body["upload_id"] = upload_id;
        post_json(self, endpoint, body, false);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

constexpr const char *kRaises =
    " A 429, 502, 503 or 504, or a connection lost before any answer, is tried again, up to "
    "UPLOAD_MAX_RETRIES attempts in all (at least one), after the pause its Retry-After asks "
    "for (at most 60 s), else _sleep_backoff."
    "\n\nRaises ValueError for an endpoint that is not a path beginning with one '/' (before "
    "any request), TypeError or ValueError naming the argument (and an entry's field) for a "
    "digest or upload id that is not a non-empty str, digests that are not a list of them, part "
    "numbers that are not "
    "ints >= 1 or parts that are not dicts with an int 'PartNumber' >= 1 (before any request), "
    "httpx.HTTPStatusError for an unsuccessful status, httpx's transport errors, "
    "RuntimeError for a body that does not parse and RuntimeError \"The service's answer from "
    "<endpoint> is malformed: ...\" for an answer of another shape than the one described.";

std::string doc(const char *what) { return std::string(what) + kRaises; }

}  // namespace

void register_transfer_endpoints(nb::module_ &m) {
    nb::object cls = transfer().client_cls;
    static const std::string presign_doc = doc(
        "POSTs {'shas': shas} to the plan's presign endpoint and returns the answer ('urls' "
        "maps each digest to a presigned PUT URL, 'skip' lists digests already stored).");
    static const std::string create_doc = doc(
        "Creates a multipart upload of blob `sha`; the answer holds 'upload_id', or a true "
        "'skip' when the object is already stored.");
    static const std::string parts_doc = doc(
        "Presigns the parts `part_numbers` of the multipart upload `upload_id` of blob `sha`; "
        "`checksums` (part number text -> base64 SHA-256) "
        "is sent only when not empty. Returns the answer's 'urls' (part number text -> URL), "
        "{} when there is none. RuntimeError naming the endpoint when the answer or its 'urls' "
        "is not an object.");
    static const std::string complete_doc = doc(
        "Completes the multipart upload `upload_id` of blob `sha` with `parts` (PartNumber, "
        "ETag[, ChecksumSHA256] in part "
        "order) and returns the answer.");
    def_method(cls, "presign_blobs", &presign_blobs, "endpoint"_a.none(), "shas"_a.none(),
               nb::sig("def presign_blobs(self, endpoint: str, shas: list[str]) -> dict[str, Any]"),
               presign_doc.c_str());
    def_method(cls, "multipart_create", &multipart_create, "endpoint"_a.none(), "sha"_a.none(),
               nb::sig("def multipart_create(self, endpoint: str, sha: str) -> dict[str, Any]"),
               create_doc.c_str());
    def_method(cls, "multipart_presign_parts", &multipart_presign_parts, "endpoint"_a.none(),
               "sha"_a.none(), "upload_id"_a.none(), "part_numbers"_a.none(),
               "checksums"_a.none() = nb::none(),
               nb::sig("def multipart_presign_parts(self, endpoint: str, sha: str, upload_id: str, "
                       "part_numbers: list[int], checksums: Optional[dict[str, str]] = None) "
                       "-> dict[str, str]"),
               parts_doc.c_str());
    def_method(cls, "multipart_complete", &multipart_complete, "endpoint"_a.none(), "sha"_a.none(),
               "upload_id"_a.none(), "parts"_a.none(),
               nb::sig("def multipart_complete(self, endpoint: str, sha: str, upload_id: str, "
                       "parts: list[dict[str, Any]]) -> dict[str, Any]"),
               complete_doc.c_str());
    def_method(
        cls, "multipart_abort", &multipart_abort, "endpoint"_a.none(), "sha"_a.none(),
        "upload_id"_a.none(),
        nb::sig("def multipart_abort(self, endpoint: str, sha: str, upload_id: str) -> None"),
        "Aborts the multipart upload `upload_id` of blob `sha` at `endpoint`. Raises nothing: "
        "best effort, errors of class Exception (a refused endpoint included) are ignored "
        "and the status is not looked at.");
    (void)m;
}

}  // namespace nubera::workspace
