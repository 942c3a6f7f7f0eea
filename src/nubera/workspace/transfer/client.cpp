// WorkspaceClient of nubera.workspace: a plain Python class whose methods are
// C++ functions and whose fields live in the instance dict. This file owns the
// transfer state, the class, its two lazily built httpx clients and the job
// workspace API calls; the other transfer/*.cpp files add the rest.
#include "nubera/workspace/transfer/transfer.hpp"
#include "nubera/workspace/entry_args.hpp"

#include "nubera/workspace/job_id.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include "nubera/common/answers.hpp"
#include "nubera/common/url.hpp"
#include "nubera/common/args.hpp"

namespace nubera::workspace {
using namespace nb::literals;

namespace {
// Set once by register_transfer_state and never deleted or reset to null; transfer() dereferences
// it without a check, so nothing may reach transfer() before that registration has run.
TransferState *g_transfer = nullptr;

constexpr const char *kClientDoc =
    "Client of the job workspace API and of the object store behind presigned URLs.\n\n"
    "WorkspaceClient(api_url, api_key, *, timeout=60.0, progress=None)\n\n"
    "api_url: the service's API base URL, http or https without a query, a fragment or a user\n"
    "name and password (trailing '/' removed); api_key: the\n"
    "bearer key of every API request; timeout: seconds, a positive number, given to both HTTP "
    "clients when they are built;\n"
    "progress: stored for the caller. Two httpx clients are built on first use (one for the\n"
    "API, one for presigned object-store URLs) and shared by every thread; close() them,\n"
    "or use the object as a context manager.\n\n"
    "Raises TypeError or ValueError naming api_url when it is not an http or https URL,\n"
    "api_key when it is not a non-empty str of printable ASCII without white space,\n"
    "timeout when it is not a positive number, progress when it is neither callable nor None.";

// Every argument is checked before any attribute is set, so a rejected argument leaves no
// half-filled instance. Both HTTP client fields start as None and are built later by
// shared_client; each gets its own lock from lock_factory, the cached threading.Lock.
void init_client(nb::handle self, nb::handle api_url, nb::handle api_key, nb::handle timeout,
                 nb::handle progress) {
    args::require_str(api_url, "api_url");
    args::http_url(api_url, "api_url");  // "" or "ftp://x" would fail at the first request
    args::api_key(api_key, "api_key");  // else every request would carry "Bearer None"
    args::positive_number(timeout, "timeout");
    args::optional_callable(progress, "progress");
    nb::setattr(self, "api_url", api_url.attr("rstrip")("/"));
    nb::setattr(self, "api_key", api_key);
    nb::setattr(self, "timeout", timeout);
    nb::setattr(self, "progress", progress);
    nb::setattr(self, "_transfer_client", nb::none());
    nb::setattr(self, "_transfer_client_lock", lock_factory()());
    nb::setattr(self, "_api_client", nb::none());
    nb::setattr(self, "_api_client_lock", lock_factory()());
}

// A client counts as usable only when it exists and httpx does not report it closed; a client
// closed by someone else is therefore rebuilt on its next use instead of failing.
bool open_client(nb::handle client) {
    return !client.is_none() && !truthy(client.attr("is_closed"));
}

// The pool size comes from the module attribute _TRANSFER_POOL_CONNECTIONS and is used for both
// the connection cap and the keep-alive cap. Only the branch without proxies records (client,
// transport) in _transfer_direct, which is what direct_transport later matches a client against.
nb::object build_transfer_client(nb::handle self) {
    nb::object httpx = httpx_module();
    nb::object conns = module_attr("_TRANSFER_POOL_CONNECTIONS");
    nb::object limits = httpx.attr("Limits")("max_connections"_a = conns,
                                             "max_keepalive_connections"_a = conns,
                                             "keepalive_expiry"_a = 30.0);
    nb::object timeout = self.attr("timeout");
    // A client given a transport of its own leaves the environment's proxies
    // aside: with any proxy set, the client makes its transports itself and
    // every request goes through the client.
    if (truthy(nb::module_::import_("urllib.request").attr("getproxies")())) {
        nb::setattr(self, "_transfer_direct", nb::none());
        nb::object client = httpx.attr("Client")("timeout"_a = timeout, "limits"_a = limits);
        watch_client_sockets(client);
        return client;
    }
    nb::object transport = httpx.attr("HTTPTransport")("limits"_a = limits);
    nb::object client = httpx.attr("Client")("timeout"_a = timeout, "transport"_a = transport);
    watch_client_sockets(client);
    nb::setattr(self, "_transfer_direct", nb::make_tuple(client, transport));
    return client;
}

// Fixed pool sizes, independent of the transfer settings; the HTTPTransport's retries=2
// re-attempts a failed connection twice. Because this client is given its own transport, the
// environment's proxies are not taken into account here either.
nb::object build_api_client(nb::handle self) {
    nb::object httpx = httpx_module();
    nb::object limits = httpx.attr("Limits")(
        "max_connections"_a = 16, "max_keepalive_connections"_a = 8, "keepalive_expiry"_a = 4.0);
    nb::object transport = httpx.attr("HTTPTransport")("retries"_a = 2);
    nb::object client = httpx.attr("Client")("timeout"_a = self.attr("timeout"),
                                             "limits"_a = limits, "transport"_a = transport);
    watch_client_sockets(client);
    return client;
}

// Double-checked: the fast path takes no lock; concurrent first users get
// the one client built under the lock.
nb::object shared_client(nb::handle self, const char *field, const char *lock_field,
                         nb::object (*build)(nb::handle)) {
    // The fast path reads the field without the lock; a client seen as open is returned as it is.
    nb::object current = self.attr(field);
    if (open_client(current)) return current;
    PyLockGuard held(self.attr(lock_field));
    // Read again under the lock: another thread may have built the client while this one waited,
    // and building a second one would leave the first one unclosed.
    current = self.attr(field);
    if (open_client(current)) return current;
    // A task of an interrupted upload attempt must not build a client that
    // its owner, who may have closed this object already, never closes.
    stop_if_asked();
    nb::object made = build(self);
    // Stored while the lock is still held, so threads that were waiting on it find this client on
    // their own re-read.
    nb::setattr(self, field, made);
    return made;
}

// _transfer_direct exists only once a transfer client has been built, hence the check; clearing it
// first means direct_transport no longer matches the client being closed.
void close_client(nb::handle self) {
    if (PyObject_HasAttrString(self.ptr(), "_transfer_direct"))
        nb::setattr(self, "_transfer_direct", nb::none());
    for (const char *field : {"_transfer_client", "_api_client"}) {
        nb::object current = self.attr(field);
        // The field is detached before close is called, so even a close that raises leaves the
        // object without that client, and the next shared_client call builds a new one.
        nb::setattr(self, field, nb::none());
        if (current.is_none()) continue;
        try {
            current.attr("close")();
        } catch (nb::python_error &e) {
            // Only errors of class Exception are ignored; KeyboardInterrupt, SystemExit and other
            // BaseException errors still propagate out of close.
            if (!is_exception(e)) throw;
        }
    }
}

// A new dict is built on each call, so callers may add to it or change it; as_text formats api_key
// into the "Bearer " prefix.
nb::dict headers(nb::handle self, nb::handle content_type) {
    nb::dict h;
    h["Authorization"] = py_add(nb::str("Bearer "), as_text(self.attr("api_key")));
    h["Content-Type"] = content_type;
    return h;
}

// The client is looked up as a method on the instance, so an override of _api_http_client, on a
// subclass or on the instance itself, is honoured.
nb::object api_client(nb::handle self) { return self.attr("_api_http_client")(); }

// `segment` is the job id as job_id_segment() gave it, taken before anything
// else so that a bad id fails before a client is built or a request sent.
nb::object job_url(nb::handle self, nb::handle segment, const char *suffix) {
    nb::object url = py_add(as_text(self.attr("api_url")), nb::str("/v1/jobs/"));
    url = py_add(url, segment);
    return py_add(url, nb::str(suffix));
}

// A JSON body as httpx would send it (compact, UTF-8). A manifest may hold
// names that are not text (a file name's undecodable bytes, kept by the walk
// as lone surrogates): those cannot be UTF-8, so such a body is sent with
// every non-ASCII character escaped, which keeps the names as the manifest
// holds them (a surrogate arrives as its "\udcXX" escape).
nb::bytes json_body(nb::handle body) {
    nb::object dumps = nb::module_::import_("json").attr("dumps");
    auto dump = [&](bool ascii) {
        return dumps(body, "ensure_ascii"_a = ascii, "separators"_a = nb::make_tuple(",", ":"),
                     "allow_nan"_a = false);
    };
    // The first attempt keeps non-ASCII text as it is; allow_nan=False makes NaN or infinite
    // floats raise ValueError instead of sending JSON the service cannot read.
    nb::object text = dump(false);
    PyObject *utf8 = PyUnicode_AsUTF8String(text.ptr());
    if (utf8) return nb::steal<nb::bytes>(utf8);
    // Only a failure to encode the text (a lone surrogate) leads to the ASCII retry; any other
    // error is raised.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_py();
    PyErr_Clear();
    // With ensure_ascii set, every non-ASCII character is written as an escape, so the ASCII
    // encoding of this second dump has nothing left to reject.
    return nb::steal<nb::bytes>(PyUnicode_AsASCIIString(dump(true).ptr()));
}

// POSTs to one of the job's endpoints and returns the decoded answer; `body`
// goes as the JSON body only when given.
nb::object post_job(nb::handle self, nb::handle job_id, const char *suffix,
                    nb::handle body = nb::handle()) {
    nb::str segment = job_id_segment(job_id);
    nb::object url = job_url(self, segment, suffix);
    nb::dict kwargs;
    // _headers is looked up on the instance, so an override of it shapes every job POST.
    kwargs["headers"] = self.attr("_headers")();
    // _headers() names the JSON content type already.
    if (body.is_valid()) kwargs["content"] = json_body(body);
    nb::object resp = api_request(self, "POST", url, kwargs);
    // The status is checked before the body is decoded, so a failed request surfaces as
    // httpx.HTTPStatusError rather than as a JSON error about an error page.
    resp.attr("raise_for_status")();
    nb::object answer = json_answer(resp, py_add(nb::str("POST "), url));
    // Both job POSTs answer with an object: the plan, or the completion's
    // record that upload_workspace hands to its caller.
    if (!answers::is_object(answer))
        answers::malformed(py_add(py_add(nb::str("/v1/jobs/"), segment), nb::str(suffix)),
                           answers::answer_is_not(answer, "an object"));
    return answer;
}

nb::object post_manifest(nb::handle self, nb::handle job_id, nb::handle manifest) {
    // Anything but an object would be sent, and tried again, as the plan's input.
    job_id_segment(job_id);
    if (!PyDict_Check(manifest.ptr())) {
        PyErr_Format(PyExc_TypeError, "manifest must be a dict, got %s",
                     Py_TYPE(manifest.ptr())->tp_name);
        throw nb::python_error();
    }
    return post_job(self, job_id, "/workspace/manifest", manifest);
}

nb::object complete_uploads(nb::handle self, nb::handle job_id) {
    // No body is given, so the completion POST carries only the headers.
    return post_job(self, job_id, "/workspace/uploads/complete");
}

nb::object get_outputs_manifest(nb::handle self, nb::handle job_id) {
    nb::str segment = job_id_segment(job_id);
    nb::object url = job_url(self, segment, "/outputs/manifest");
    nb::dict kwargs;
    kwargs["headers"] = self.attr("_headers")("application/json");
    nb::object resp = api_request(self, "GET", url, kwargs);
    // A 404 is read as "no outputs yet" and checked before raise_for_status, which would otherwise
    // turn it into HTTPStatusError.
    if (py_eq(resp.attr("status_code"), nb::int_(404))) {
        nb::dict empty;
        empty["artifacts"] = nb::list();
        return empty;
    }
    resp.attr("raise_for_status")();
    // The suffix "; nothing was downloaded" is appended to the unreadable-JSON message.
    return json_answer(resp, py_add(nb::str("GET "), url), "; nothing was downloaded");
}

void ack_outputs(nb::handle self, nb::handle job_id) {
    // A bad id is the caller's mistake, not a failed acknowledgement: it is
    // raised, not swallowed with the request's errors.
    nb::str segment = job_id_segment(job_id);
    try {
        // A single plain post, outside api_request, and its answer is never looked at; a failure
        // to build the client or to send is ignored like the request's own errors, as long as it
        // is of class Exception.
        nb::object client = api_client(self);
        nb::object url = job_url(self, segment, "/outputs/ack");
        nb::object h = self.attr("_headers")();
        client.attr("post")(url, "headers"_a = h);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

nb::str client_repr(nb::handle self) {
    // Only api_url (passed through url::shown) and timeout are read here; api_key is never
    // touched.
    std::string base = url::shown(nb::cast<std::string>(nb::str(self.attr("api_url"))));
    return nb::str("WorkspaceClient(api_url={!r}, timeout={!r})")
        .format(nb::str(base.c_str()), self.attr("timeout"));
}

nb::object download_artifact(nb::handle self, nb::handle get_url) {
    // The URL is checked before a client is built, so a bad argument fails without touching the
    // network.
    entry_args::presigned_url(get_url, "get_url");
    try {
        nb::object client = self.attr("_transfer_http_client")();
        nb::object resp = client.attr("get")(get_url);
        resp.attr("raise_for_status")();
        return resp.attr("content");
    } catch (nb::python_error &e) {
        // Every Python error passing through here, of any class, has the URL's query redacted from
        // its text before it propagates.
        redact_exception(e.value());
        throw;
    }
}

}  // namespace

// Valid only after register_transfer_state has run; see g_transfer.
TransferState &transfer() { return *g_transfer; }

nb::object httpx_module() {
    // httpx is imported on first use and kept in TransferState; the atexit reset drops that
    // reference again.
    if (!g_transfer->httpx.is_valid()) g_transfer->httpx = nb::module_::import_("httpx");
    return g_transfer->httpx;
}

nb::object direct_transport(nb::handle self, nb::handle client) {
    nb::object pair = attr_or_none(self, "_transfer_direct");
    // The transport is returned only when `client` is the very object it was built with; a rebuilt
    // client, a proxied one, or an instance with no client yet gets None.
    if (pair.is_none() || !pair[0].is(client)) return nb::none();
    return pair[1];
}

nb::object attr_or_none(nb::handle obj, const char *name) {
    if (obj.is_none()) return nb::none();
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    // A None object or a missing attribute gives None; any other error raised by the lookup
    // propagates.
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py();
    PyErr_Clear();
    return nb::none();
}

bool py_eq(nb::handle a, nb::handle b) {
    // RichCompareBool returns -1 when the comparison itself raised, 0 for false and 1 for true.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_py();
    return r == 1;
}

bool py_lt(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw_py();
    return r == 1;
}

nb::str as_text(nb::handle value) {
    // PyObject_Format with a null spec behaves like format(value, ""), which for most types is the
    // same as str(value).
    PyObject *r = PyObject_Format(value.ptr(), nullptr);
    if (!r) throw_py();
    return nb::steal<nb::str>(r);
}

nb::object py_add(nb::handle a, nb::handle b) {
    // PyNumber_Add also concatenates str objects, which is how every URL and message in this file
    // is joined.
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw_py();
    return nb::steal(r);
}

// KeyboardInterrupt, SystemExit and other BaseException errors do not match, so the handlers that
// call this let them through.
bool is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }

nb::object json_answer(nb::handle resp, nb::handle where, const char *kept) {
    try {
        return resp.attr("json")();
    } catch (nb::python_error &e) {
        // A JSON or text decoding error, or a nesting too deep for the decoder.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        nb::str msg = nb::str("The service's answer to {} is not readable JSON ({}){}")
                          .format(redact_text(as_text(where)), redact_text(nb::str(e.value())),
                                  nb::str(kept));
        nb::object err = nb::borrow(PyExc_RuntimeError)(msg);
        // PyException_SetCause steals a reference, hence the inc_ref; the original error becomes
        // __cause__ of the RuntimeError that is raised.
        PyException_SetCause(err.ptr(), e.value().inc_ref().ptr());
        PyErr_SetObject(PyExc_RuntimeError, err.ptr());
        throw nb::python_error();
    }
}

// Wraps the Python error that is currently set; it may only be called while an error indicator is
// set.
void throw_py() { throw nb::python_error(); }

long long transfer_attempts() {
    long long n = int_setting("UPLOAD_MAX_RETRIES");
    // Example: UPLOAD_MAX_RETRIES of 0 or -3 gives 1 attempt, 5 gives 5; the value counts attempts
    // in all, not extra tries.
    return n < 1 ? 1 : n;
}

const nb::object &lock_factory() {
    nb::object &kept = transfer().lock_factory;
    // Cached in TransferState on first use, like the other helpers below, so later calls skip the
    // import and the attribute lookup.
    if (!kept.is_valid()) kept = nb::module_::import_("threading").attr("Lock");
    return kept;
}

const nb::object &json_loads() {
    nb::object &kept = transfer().json_loads;
    if (!kept.is_valid()) kept = nb::module_::import_("json").attr("loads");
    return kept;
}

// scheme://host/path?query: everything from "?" up to white space or a quote
// is the signature of a presigned URL.
const nb::object &query_re() {
    nb::object &kept = transfer().query_re;
    if (!kept.is_valid())
        kept = nb::module_::import_("re").attr("compile")(
            R"(([A-Za-z][A-Za-z0-9+.\-]*://[^\s'"?#<>]*)\?[^\s'"<>]*)");
    return kept;
}

const nb::object &futures_module() {
    nb::object &kept = transfer().futures;
    if (!kept.is_valid()) kept = nb::module_::import_("concurrent.futures");
    return kept;
}

void register_transfer_state(nb::module_ &m) {
    // Allocated with new and never freed, so it outlives module teardown; the atexit hook instead
    // assigns a fresh TransferState, which releases the cached Python objects (httpx, the lock
    // type, the compiled regex, the client class) while the interpreter can still release them.
    g_transfer = new TransferState();  // lives for the process; cleared at exit
    register_socket_watch();
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() {
        if (!g_transfer) return;
        *g_transfer = TransferState();
    }));
    (void)m;
}

void register_transfer_client(nb::module_ &m) {
    nb::object type = nb::module_::import_("builtins").attr("type");
    nb::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "WorkspaceClient";
    body["__doc__"] = kClientDoc;
    // Built with type() over object, so instances carry a __dict__ where init_client keeps every
    // field; __module__ and __qualname__ make the class show up as
    // nubera.workspace.WorkspaceClient.
    nb::object cls = type("WorkspaceClient",
                          nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)), body);
    transfer().client_cls = cls;
    m.attr("WorkspaceClient") = cls;

    // .none() lets None through to init_client, so the argument checks there raise their own
    // TypeError naming the argument instead of nanobind rejecting the call.
    def_method(
        cls, "__init__", &init_client, "api_url"_a.none(), "api_key"_a.none(), nb::kw_only(),
        "timeout"_a.none() = 60.0, "progress"_a.none() = nb::none(),
        nb::sig("def __init__(self, api_url: str, api_key: str, *, timeout: float = 60.0, "
                "progress: Optional[Callable[[int, int], None]] = None) -> None"),
        "Stores the fields and makes the two locks; builds no HTTP client and does no "
        "input or output. Raises TypeError naming api_url when it is not a str, TypeError or "
        "ValueError naming api_key when it is not a non-empty str, TypeError naming progress "
        "when it is neither callable nor None.");
    def_method(
        cls, "_transfer_http_client",
        [](nb::handle self) {
            return shared_client(self, "_transfer_client", "_transfer_client_lock",
                                 &build_transfer_client);
        },
        nb::sig("def _transfer_http_client(self) -> httpx.Client"),
        "The client for presigned object-store URLs, built on first use (and again after "
        "close or when it was closed elsewhere).");
    def_method(
        cls, "_api_http_client",
        [](nb::handle self) {
            return shared_client(self, "_api_client", "_api_client_lock", &build_api_client);
        },
        nb::sig("def _api_http_client(self) -> httpx.Client"),
        "The client for the service's API, built on first use; its transport retries a "
        "failed connection twice.");
    def_method(cls, "close", &close_client, nb::sig("def close(self) -> None"),
               "Detaches and closes both HTTP clients, ignoring errors of their close; the object "
               "stays usable and builds new clients when needed. Raises nothing.");
    def_method(
        cls, "__enter__", [](nb::handle self) { return nb::borrow(self); },
        nb::sig("def __enter__(self) -> WorkspaceClient"), "Returns the object itself.");
    def_method(
        cls, "__exit__", [](nb::handle self, nb::args) { self.attr("close")(); },
        nb::sig("def __exit__(self, *exc: object) -> None"),
        "Closes both HTTP clients; an exception of the with block propagates.");
    def_method(
        cls, "_headers", &headers, "content_type"_a.none() = "application/json",
        nb::sig("def _headers(self, content_type: str = 'application/json') -> dict[str, str]"),
        "A new dict with the bearer 'Authorization' and the 'Content-Type' of an API "
        "request.");
    def_method(
        cls, "post_manifest", &post_manifest, "job_id"_a.none(), "manifest"_a.none(),
        nb::sig("def post_manifest(self, job_id: Union[str, int], manifest: dict[str, Any]) "
                "-> dict[str, Any]"),
        "POSTs the workspace `manifest` of the job `job_id` and returns the service's upload "
        "plan. A 429, 502, 503 or 504, or a connection lost before any "
        "answer, is tried again, up to UPLOAD_MAX_RETRIES attempts in all (at least one), "
        "after the pause its Retry-After asks for (at most 60 s), else _sleep_backoff. The body is "
        "compact UTF-8 JSON; a manifest holding a name that is not text "
        "(a file name's undecodable byte, kept as a lone surrogate) is sent with every "
        "non-ASCII character escaped, the name as the manifest holds it.\n\n"
        "Raises TypeError or ValueError for a job id that is not a non-empty str or an int "
        "(before any request; the id travels as one percent-encoded path segment), TypeError "
        "for a manifest that is not a dict (before any request), httpx.HTTPStatusError for an "
        "unsuccessful status, httpx's transport errors, RuntimeError for a body that does not "
        "parse, and RuntimeError \"The service's answer from <path> is malformed: ...\" for an "
        "answer that is not a JSON object.");
    def_method(cls, "complete_uploads", &complete_uploads, "job_id"_a.none(),
               nb::sig("def complete_uploads(self, job_id: Union[str, int]) -> dict[str, Any]"),
               "Declares the workspace upload of the job `job_id` complete and returns the "
               "service's answer. A 429, 502, 503 or 504, or a connection lost before any "
               "answer, is tried again, up to UPLOAD_MAX_RETRIES attempts in all (at least one), "
               "after the pause its Retry-After asks for (at most 60 s), else _sleep_backoff.\n\n"
               "Raises as post_manifest does.");
}

void register_transfer_jobs_tail(nb::module_ &m) {
    // Reads the class that register_transfer_client stored, so this registration must run after
    // it.
    nb::object cls = transfer().client_cls;
    def_method(cls, "ack_outputs", &ack_outputs, "job_id"_a.none(),
               nb::sig("def ack_outputs(self, job_id: Union[str, int]) -> None"),
               "Acknowledges the outputs of the job `job_id`. Best effort: errors of the request "
               "(class Exception) are ignored and the status is not looked at.\n\n"
               "Raises TypeError or ValueError only for a job id that is not a non-empty str or "
               "an int (before any request).");
    def_method(
        cls, "get_outputs_manifest", &get_outputs_manifest, "job_id"_a.none(),
        nb::sig("def get_outputs_manifest(self, job_id: Union[str, int]) -> dict[str, Any]"),
        "The outputs manifest of the job `job_id`; {'artifacts': []} when the service answers "
        "404. A 429, 502, 503 or 504, or a connection lost before any "
        "answer, is tried again, up to UPLOAD_MAX_RETRIES attempts in all (at least one), "
        "after the pause its Retry-After asks for (at most 60 s), else _sleep_backoff.\n\n"
        "Raises TypeError or ValueError for a job id that is not a non-empty str or an int "
        "(before any request), httpx.HTTPStatusError for any other unsuccessful status.");
    def_method(cls, "__repr__", &client_repr, nb::sig("def __repr__(self) -> str"),
               "The client's base URL and timeout; never its key.");
    def_method(cls, "download_artifact", &download_artifact, "get_url"_a.none(),
               nb::sig("def download_artifact(self, get_url: str) -> bytes"),
               "GETs the presigned artifact URL `get_url` and returns the whole body.\n\n"
               "Raises httpx's status and transport errors (the URL's query redacted from "
               "their text); no retry.");
    (void)m;
}

}  // namespace nubera::workspace
