// Team data pool and dataset endpoints: contribute, list and remove pool
// items, list the team's datasets and fetch one. Each runs the request frame
// of request.cpp; only the method, path, query and body are particular here.
#include "pool.hpp"

#include "nubera/common/args.hpp"

namespace nubera::pool {
using namespace nb::literals;

namespace {

// An optional id of the body: None or an empty one leaves it out; anything
// else must be a str (a job id may also be an int, as the workspace calls
// take it).
bool optional_id(nb::handle value, const char *name, bool int_allowed = false) {
    // None means the id was not given; it returns false before any type check.
    if (value.is_none()) return false;
    // A bool is an int subclass in Python, so True and False are left out here and fall through to
    // the TypeError even where ints are allowed.
    bool is_int = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
    if (!PyUnicode_Check(value.ptr()) && !(int_allowed && is_int)) {
        // Sets the error with the value's type name, for example "job_id must be a str or an int,
        // got float". The throw carries that set error out to Python.
        PyErr_Format(PyExc_TypeError,
                     int_allowed ? "%s must be a str or an int, got %s"
                                 : "%s must be a str, got %s",
                     name, Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    // An empty str or the int 0 passes the type check but reads as not given. So job_id=0 is left
    // out of the body and does not count toward the needed argument.
    return truthy(value);
}

// An optional list of texts: None or an empty list leaves it out.
nb::object optional_texts(nb::handle value, const char *name) {
    // An invalid object is how callers tell "not given" from a list.
    if (value.is_none()) return nb::object();
    nb::list items = args::text_list(value, name);
    // An empty list is turned into the same invalid object as None, so it is neither sent nor
    // counted.
    return items.size() ? nb::object(items) : nb::object();
}

nb::object share(nb::object shas, nb::object job_id, nb::object relpaths, nb::object stash,
                 nb::object dataset, nb::object org_id, nb::object api_key, nb::object api_url,
                 nb::object timeout) {
    // The request options are checked before any argument of the call, so a bad option raises
    // first.
    check_frame_options(org_id, api_key, api_url, timeout);
    nb::object sha_list = optional_texts(shas, "shas");
    if (sha_list.is_valid()) {
        Py_ssize_t index = 0;
        for (nb::handle sha : nb::borrow<nb::list>(sha_list)) {
            // Each digest's error names its position, for example "shas[2]", so the caller can see
            // which item is bad.
            std::string name = "shas[" + std::to_string(index++) + "]";
            args::sha256_digest(sha, name.c_str());
        }
    }
    bool has_job = optional_id(job_id, "job_id", true);
    nb::object relpath_list = optional_texts(relpaths, "relpaths");
    bool has_stash = optional_id(stash, "stash");
    bool has_dataset = optional_id(dataset, "dataset");
    // relpaths and dataset only qualify what the others share.
    if (!sha_list.is_valid() && !has_job && !has_stash)
        throw nb::value_error("share() needs at least one of: shas, job_id, stash");

    // The frame is opened only after every check, so the TypeError and the ValueError come before
    // any request is made.
    Frame frame = open_frame(api_key, api_url);
    nb::dict body;
    if (sha_list.is_valid()) body["shas"] = sha_list;
    if (has_job) body["job_id"] = job_id;
    if (relpath_list.is_valid()) body["relpaths"] = relpath_list;
    // The stash key travels under the body field "data_key", not under its argument name.
    if (has_stash) body["data_key"] = stash;
    if (has_dataset) body["dataset"] = dataset;
    // org_id goes into the query that frame_params builds, not into the body.
    return send(frame, Method::Post, "/v1/corporate/data-pool/contribute",
                frame_params(frame, org_id), body, timeout);
}

nb::object list_items(nb::object limit, nb::object offset, nb::object sort, nb::object kind,
                      nb::object org_id, nb::object api_key, nb::object api_url,
                      nb::object timeout) {
    check_frame_options(org_id, api_key, api_url, timeout);
    // Both must be non-negative ints; the docstring gives the range as 0 to 2**63 - 1.
    args::non_negative_int(limit, "limit");
    args::non_negative_int(offset, "offset");
    args::require_text(sort, "sort");
    // kind may be None or a str. An empty str is let through here and dropped below.
    args::optional_str(kind, "kind");
    Frame frame = open_frame(api_key, api_url);
    nb::object query = frame_params(frame, org_id);
    query["limit"] = limit;
    query["offset"] = offset;
    query["sort"] = sort;
    // An empty kind is left out just as None is, so the service lists items of every kind.
    if (truthy(kind)) query["kind"] = kind;
    return send(frame, Method::Get, "/v1/corporate/data-pool", query, nb::none(), timeout);
}

nb::object remove(nb::object sha256, nb::object org_id, nb::object api_key, nb::object api_url,
                  nb::object timeout) {
    check_frame_options(org_id, api_key, api_url, timeout);
    // The digest is validated before it becomes part of the URL path.
    args::sha256_digest(sha256, "sha256");
    std::string path = "/v1/corporate/data-pool/blobs/" + path_segment(sha256, "sha256");
    Frame frame = open_frame(api_key, api_url);
    return send(frame, Method::Delete, path, frame_params(frame, org_id), nb::none(), timeout);
}

}  // namespace

// Used by get_dataset for the request and by fetch_dataset_entries to name the endpoint in its
// errors. The id, which get_dataset's signature types as str or int, is placed through
// id_path_segment.
std::string dataset_path(nb::handle dataset_id) {
    return std::string(kDatasetsPath) + "/" + id_path_segment(dataset_id, "dataset_id");
}

namespace {

// fetch_dataset_entries reaches this through the module attribute, so a replacement set on the
// module is used there too.
nb::object list_datasets(nb::object org_id, nb::object api_key, nb::object api_url,
                         nb::object timeout) {
    check_frame_options(org_id, api_key, api_url, timeout);
    Frame frame = open_frame(api_key, api_url);
    return send(frame, Method::Get, kDatasetsPath, frame_params(frame, org_id), nb::none(),
                timeout);
}

nb::object get_dataset(nb::object dataset_id, nb::object org_id, nb::object api_key,
                       nb::object api_url, nb::object timeout) {
    check_frame_options(org_id, api_key, api_url, timeout);
    // The path is built before the frame opens, so a problem with the id raises before any
    // request.
    std::string path = dataset_path(dataset_id);
    Frame frame = open_frame(api_key, api_url);
    return send(frame, Method::Get, path, frame_params(frame, org_id), nb::none(), timeout);
}

}  // namespace

// `.none()` on every argument lets None reach the functions, which do their own checks. Even the
// required sha256 and dataset_id accept None here and are then rejected by their validators.
void register_pool_endpoints(nb::module_ &m) {
    // share keeps a 120-second default timeout, while the other endpoints default to 30.
    m.def("share", &share, nb::kw_only(), "shas"_a.none() = nb::none(),
          "job_id"_a.none() = nb::none(), "relpaths"_a.none() = nb::none(),
          "stash"_a.none() = nb::none(), "dataset"_a.none() = nb::none(),
          "org_id"_a.none() = nb::none(), "api_key"_a.none() = nb::none(),
          "api_url"_a.none() = nb::none(), "timeout"_a.none() = 120.0,
          nb::sig(
              "def share(*, shas: Optional[list[str]] = None, job_id: Optional[str | int] = None, "
              "relpaths: Optional[list[str]] = None, stash: Optional[str] = None, "
              "dataset: Optional[str] = None, org_id: Optional[str] = None, "
              "api_key: Optional[str] = None, api_url: Optional[str] = None, "
              "timeout: float = 120.0) -> dict[str, Any]"),
          "Contributes blobs, a job's files, a stashed payload or a dataset to the team pool.\n\n"
          "shas: SHA-256 digests (64 hexadecimal digits each) of blobs to share (default None).\n"
          "job_id: a job whose files to share, all or only `relpaths` of them (default None).\n"
          "relpaths: the job files to share (default None: all).\n"
          "stash: a stashed payload's key (default None).\n"
          "dataset: the name of the dataset to file the shared items under (default None).\n"
          "Returns the service's reply. At least one of shas, job_id or stash is needed: none\n"
          "raises ValueError, before any request. shas and relpaths must be lists (or other\n"
          "iterables) of non-empty str, never one str (TypeError); job_id, stash and dataset\n"
          "must be str or None (job_id may be an int); empty values count as not "
          "given.\n" NUBERA_POOL_REQUEST_DOC);
    // The defaults ask for the first 200 items, newest first.
    m.def("list_items", &list_items, nb::kw_only(), "limit"_a.none() = 200, "offset"_a.none() = 0,
          "sort"_a.none() = "newest", "kind"_a.none() = nb::none(), "org_id"_a.none() = nb::none(),
          "api_key"_a.none() = nb::none(), "api_url"_a.none() = nb::none(),
          "timeout"_a.none() = 30.0,
          nb::sig("def list_items(*, limit: int = 200, offset: int = 0, sort: str = 'newest', "
                  "kind: Optional[str] = None, org_id: Optional[str] = None, "
                  "api_key: Optional[str] = None, api_url: Optional[str] = None, "
                  "timeout: float = 30.0) -> dict[str, Any]"),
          "Lists the items of the team pool, one page at a time.\n\n"
          "limit: items per page, an int from 0 to 2**63 - 1 (default 200). offset: items to\n"
          "skip, an int from 0 to 2**63 - 1 (default 0).\n"
          "sort: \"newest\" (the default) or another order the service knows, a non-empty str.\n"
          "kind: only items of this kind (default None: all).\n" NUBERA_POOL_REQUEST_DOC);
    // sha256 is positional, and the request options are keyword-only.
    m.def("remove", &remove, "sha256"_a.none(), nb::kw_only(), "org_id"_a.none() = nb::none(),
          "api_key"_a.none() = nb::none(), "api_url"_a.none() = nb::none(),
          "timeout"_a.none() = 30.0,
          nb::sig("def remove(sha256: str, *, org_id: Optional[str] = None, "
                  "api_key: Optional[str] = None, api_url: Optional[str] = None, "
                  "timeout: float = 30.0) -> dict[str, Any]"),
          "Deletes one blob from the team pool and returns the service's reply.\n\n"
          "sha256: the blob's digest, 64 hexadecimal digits.\n" NUBERA_POOL_REQUEST_DOC);
    m.def("list_datasets", &list_datasets, nb::kw_only(), "org_id"_a.none() = nb::none(),
          "api_key"_a.none() = nb::none(), "api_url"_a.none() = nb::none(),
          "timeout"_a.none() = 30.0,
          nb::sig("def list_datasets(*, org_id: Optional[str] = None, "
                  "api_key: Optional[str] = None, api_url: Optional[str] = None, "
                  "timeout: float = 30.0) -> dict[str, Any]"),
          "Lists the team pool's datasets and returns the service's "
          "reply.\n\n" NUBERA_POOL_REQUEST_DOC);
    // The id may be given as a str or an int.
    m.def("get_dataset", &get_dataset, "dataset_id"_a.none(), nb::kw_only(),
          "org_id"_a.none() = nb::none(), "api_key"_a.none() = nb::none(),
          "api_url"_a.none() = nb::none(), "timeout"_a.none() = 30.0,
          nb::sig("def get_dataset(dataset_id: Union[str, int], *, org_id: Optional[str] = None, "
                  "api_key: Optional[str] = None, api_url: Optional[str] = None, "
                  "timeout: float = 30.0) -> dict[str, Any]"),
          "Fetches one team dataset with its blobs and returns the service's reply.\n\n"
          "dataset_id: the dataset's id.\n" NUBERA_POOL_REQUEST_DOC);
}

}  // namespace nubera::pool
