// upload_workspace: a built manifest becomes a completed job workspace
// (team-pool merge, manifest post, the service's upload plan, the legacy
// path or the two tiers side by side, progress, completion). Leans on the
// WorkspaceClient's Python methods, the manifest records and nubera.pool.
#include "nubera/common/answers.hpp"
#include "nubera/common/args.hpp"
#include "nubera/workspace/job_id.hpp"
#include "nubera/workspace/transfer/transfer.hpp"
#include "nubera/workspace/upload/pool.hpp"
#include "nubera/workspace/upload/run.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include <nanobind/stl/string.h>
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

constexpr long long kMaxPartBytes = 5LL * 1024 * 1024 * 1024;  // the object store's largest part

bool has(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object to_int(nb::handle value) { return nb::borrow((PyObject *)&PyLong_Type)(value); }

// What the service's upload plan says, read as the manifest post returned it.
struct Plan {
    nb::object put_urls;  // dict-like: sha256 -> URL
    nb::set skip;
    bool tiered = false;
    nb::object threshold;  // int
    nb::object part_size;  // int
    bool checksum_parts = false;
    nb::object presign_endpoint;
    nb::dict mp_endpoints;
};

// The plan's members are read as the kinds below; one of another kind (a
// list of URLs, a skip list given as text) would be read as "nothing to
// upload" and the workspace reported complete, so it is refused, naming the
// member. A member left out, or null where the plan may leave it empty,
// reads as empty.
struct PlanShape {
    nb::object endpoint;  // the manifest post's path, for the error

    [[noreturn]] void bad(nb::handle how) const {
        answers::malformed(endpoint, how, "; nothing was uploaded");
    }
    void object(const char *field, nb::handle value, const char *want) const {
        if (!answers::is_object(value)) bad(answers::field_is_not(field, value, want));
    }
    void texts(const char *field, nb::handle value) const {
        if (!answers::is_list(value)) bad(answers::field_is_not(field, value, "a list of digests"));
        for (nb::handle item : value)
            if (!PyUnicode_Check(item.ptr()))
                bad(nb::str("an entry of \"{}\" is {}, not a digest")
                        .format(nb::str(field), answers::json_kind(item)));
    }
    void flag(const char *field, nb::handle value) const {
        if (!value.is_none() && !PyBool_Check(value.ptr()))
            bad(answers::field_is_not(field, value, "true or false"));
    }
    void path(const char *field, nb::handle value) const {
        if (!value.is_none() && !PyUnicode_Check(value.ptr()))
            bad(answers::field_is_not(field, value, "an endpoint path"));
    }
};

void read_urls(nb::handle plan, Plan &p, const PlanShape &shape) {
    if (!answers::is_object(plan)) shape.bad(answers::answer_is_not(plan, "an object"));
    nb::object missing = nb::module_::import_("builtins").attr("object")();
    nb::object urls = get(plan, "put_urls", missing);
    if (urls.is(missing)) {
        p.put_urls = nb::dict();
    } else {
        shape.object("put_urls", urls, "an object mapping digests to URLs");
        for (nb::handle item : urls.attr("items")())
            if (!PyUnicode_Check(nb::object(item[0]).ptr()) ||
                !PyUnicode_Check(nb::object(item[1]).ptr()))
                shape.bad(nb::str("the entry {!r} of \"put_urls\" is not a digest and its URL")
                              .format(nb::str(item[0])));
        p.put_urls = urls;
    }
    nb::object skip = get(plan, "skip");
    if (!skip.is_none()) {
        shape.texts("skip", skip);
        for (nb::handle sha : skip) p.skip.add(sha);
    }
}

// A plan number: a JSON integer, or the local setting when the member is
// missing or null. A float, a boolean or a numeric text is refused rather
// than read as some integer: 1.5 or true taken as 1 would send every file
// as a multipart upload.
nb::object plan_int(const PlanShape &shape, nb::handle value, const char *field,
                    nb::handle fallback) {
    if (value.is_none()) return nb::borrow(fallback);
    if (!answers::is_integer(value)) shape.bad(answers::field_is_not(field, value, "an integer"));
    return nb::borrow(value);
}

void read_tiers(nb::handle plan, Plan &p, const PlanShape &shape) {
    nb::object mp = get(plan, "multipart");
    if (mp.is_none() || (PyBool_Check(mp.ptr()) && !truthy(mp))) mp = nb::dict();
    shape.object("multipart", mp, "an object");
    nb::object version = plan_int(shape, get(plan, "upload_protocol"), "upload_protocol",
                                  nb::int_(1));
    if (version < nb::int_(0))
        shape.bad(nb::str("\"upload_protocol\" is negative, not a protocol version"));
    nb::object enabled = get(mp, "enabled");
    shape.flag("multipart.enabled", enabled);
    p.threshold = plan_int(shape, get(mp, "threshold_bytes"), "multipart.threshold_bytes",
                           to_int(module_attr("MULTIPART_THRESHOLD_BYTES")));
    p.part_size = plan_int(shape, get(mp, "part_size_bytes"), "multipart.part_size_bytes",
                           to_int(module_attr("MULTIPART_PART_SIZE_BYTES")));
    nb::object checksum_parts = get(mp, "checksum_parts");
    shape.flag("multipart.checksum_parts", checksum_parts);
    p.checksum_parts = truthy(checksum_parts);
    p.presign_endpoint = get(mp, "presign_endpoint");
    for (const char *key :
         {"create_endpoint", "presign_parts_endpoint", "complete_endpoint", "abort_endpoint"})
        p.mp_endpoints[key] = get(mp, key, nb::str(""));
    p.tiered = truthy(enabled) && version >= nb::int_(2);
    if (!p.tiered) return;
    // The endpoints are used only by the tiered path.
    shape.path("multipart.presign_endpoint", p.presign_endpoint);
    for (auto [key, field] : {std::pair{"create_endpoint", "multipart.create_endpoint"},
                              {"presign_parts_endpoint", "multipart.presign_parts_endpoint"},
                              {"complete_endpoint", "multipart.complete_endpoint"},
                              {"abort_endpoint", "multipart.abort_endpoint"}})
        shape.path(field, p.mp_endpoints[key]);
}

// A reply from the server must not make the client allocate without bound
// or cut blobs into nonsense parts: the numbers the tiers use are checked
// before anything is sent. The values are not printed: an integer of any
// length may come.
void check_tier_numbers(const Plan &p, const PlanShape &shape) {
    if (p.part_size < nb::int_(1))
        shape.bad(nb::str("\"multipart.part_size_bytes\" is below 1, not a part size"));
    if (p.part_size > nb::int_(kMaxPartBytes))
        shape.bad(nb::str("\"multipart.part_size_bytes\" is over the object store's largest "
                          "part of 5 GiB"));
    if (p.threshold < nb::int_(0))
        shape.bad(nb::str("\"multipart.threshold_bytes\" is negative, not a size"));
}

void merge_team_pool(nb::handle built, nb::handle client) {
    nb::object datasets = nb::getattr(built, "pool_datasets", nb::none());
    if (datasets.is_none() || !truthy(datasets)) return;
    nb::object fetch = nb::module_::import_("nubera.pool").attr("fetch_dataset_entries");
    nb::object merge = module_attr("merge_pool_entries");
    for (nb::handle name : nb::list(datasets)) {
        nb::object entries = fetch(name, "api_key"_a = client.attr("api_key"),
                                   "api_url"_a = client.attr("api_url"));
        nb::object n = merge(built, entries);
        log_at("info", "workspace: pulled %d file(s) from team pool dataset %r", n, name);
    }
    built.attr("pool_datasets") = nb::list();
}

// Team-pool files are never read here, so the service must already hold
// their content.
void refuse_wanted_pool_files(nb::handle built, const Plan &p) {
    nb::list wanted;
    for (nb::handle f : built.attr("files"))
        if (truthy(f.attr("from_pool")) && has(p.put_urls, f.attr("sha256")))
            wanted.append(f.attr("relpath"));
    if (nb::len(wanted) == 0) return;
    wanted.sort();
    nb::list first;
    for (size_t i = 0; i < nb::len(wanted) && i < 5; ++i) first.append(wanted[i]);
    nb::str shown = nb::str(nb::str(", ").attr("join")(first));
    // Built as Python text: a relpath may hold surrogates from the file system.
    nb::str msg =
        nb::str("Team pool blobs not resolvable for: {}{}. Either this is not a team run (use a "
                "team-provisioned API key, or belong to exactly one organization) or the data was "
                "removed from the pool \u2014 re-contribute it or drop pool_datasets.")
            .format(shown, nb::len(wanted) > 5 ? "\u2026" : "");
    PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
    throw nb::python_error();
}

void report_plan(nb::handle on_plan, nb::handle unique, const std::vector<Blob> &pending) {
    if (on_plan.is_none()) return;
    best_effort([&] {
        long long bytes = 0;
        for (const Blob &b : pending) bytes += blob_size(b.second);
        long long total = (long long)pending.size();
        on_plan(total, (long long)nb::len(unique) - total, bytes);
    });
}

// A plan without multipart uploads can send no blob over 5 GiB: refused,
// naming the first such file, before any blob is sent.
void refuse_oversized_blobs(const std::vector<Blob> &pending) {
    for (const Blob &b : pending) {
        long long size = blob_size(b.second);
        if (size <= kMaxSinglePutBytes) continue;
        nb::str msg =
            nb::str("{} is {} bytes, over the object store's limit of 5 GiB for one PUT, and the "
                    "service's upload plan offers no multipart upload; nothing was uploaded")
                .format(b.second.attr("relpath"), size);
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
}

void run_legacy(const RunPtr &run, const std::vector<Blob> &pending, long long max_workers) {
    long long width = std::min(std::max(max_workers, 1LL), run->total);
    TaskPool pool(width, "nubera-upload", stop_of(run));
    for (const Blob &blob : pending) pool.submit(url_map_task(run, blob));
    pool.finish();
}

// Largest first; equal sizes keep their order.
std::vector<Blob> largest_first(std::vector<std::pair<long long, Blob>> sized) {
    std::stable_sort(sized.begin(), sized.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<Blob> out;
    for (auto &s : sized) out.push_back(std::move(s.second));
    return out;
}

void run_tiered(const RunPtr &run, const std::vector<Blob> &pending, const Plan &p) {
    long long threshold = p.threshold > nb::int_(LLONG_MAX) ? LLONG_MAX
                                                            : nb::cast<long long>(p.threshold);
    std::vector<std::pair<long long, Blob>> small_sized, large_sized;
    for (const Blob &b : pending) {
        long long size = blob_size(b.second);
        // The store takes no single PUT over 5 GiB, whatever the plan's threshold.
        bool one_put = size <= threshold && size <= kMaxSinglePutBytes;
        (one_put ? small_sized : large_sized).emplace_back(size, b);
    }
    std::vector<Blob> small = largest_first(std::move(small_sized));
    std::vector<Blob> large = largest_first(std::move(large_sized));
    long long part_size = nb::cast<long long>(p.part_size);
    nb::object presign = p.presign_endpoint;
    nb::object endpoints = p.mp_endpoints;
    bool checksum_parts = p.checksum_parts;
    if (!small.empty() && !large.empty()) {
        TaskPool pool(2, "nubera-upload-tier", stop_of(run));
        pool.submit(nb::cpp_function([run, small, presign]() { run_small(run, small, presign); }));
        pool.submit(nb::cpp_function([run, large, part_size, endpoints, checksum_parts]() {
            run_large(run, large, part_size, endpoints, checksum_parts);
        }));
        pool.finish();
    } else if (!small.empty()) {
        run_small(run, small, presign);
    } else {
        run_large(run, large, part_size, endpoints, checksum_parts);
    }
}

// The built manifest and the client, each by what the upload uses of it, so
// that swapped or mistyped arguments are named before anything is sent.
void check_upload_parties(nb::handle built, nb::handle client) {
    if (!nb::isinstance(built, module_attr("BuiltManifest")) &&
        !nb::hasattr(built, "to_manifest_dict")) {
        PyErr_Format(PyExc_TypeError, "built must be a BuiltManifest, got %s",
                     Py_TYPE(built.ptr())->tp_name);
        throw nb::python_error();
    }
    if (!nb::isinstance(client, module_attr("WorkspaceClient")) &&
        !nb::hasattr(client, "post_manifest")) {
        PyErr_Format(PyExc_TypeError, "client must be a WorkspaceClient, got %s",
                     Py_TYPE(client.ptr())->tp_name);
        throw nb::python_error();
    }
}

nb::object py_upload_workspace(nb::handle job_id, nb::handle built, nb::handle client,
                               nb::handle on_file, nb::handle on_plan, nb::handle max_workers) {
    check_job_id(job_id);
    // Checked before any request, whichever path the plan then picks.
    check_upload_parties(built, client);
    args::optional_callable(on_file, "on_file");
    args::optional_callable(on_plan, "on_plan");
    if (PyBool_Check(max_workers.ptr()) || !PyLong_Check(max_workers.ptr())) {
        PyErr_Format(PyExc_TypeError, "max_workers must be an int, got %s",
                     Py_TYPE(max_workers.ptr())->tp_name);
        throw nb::python_error();
    }
    long long workers = to_ll(max_workers, "max_workers");
    if (workers < 1) {
        PyErr_Format(PyExc_ValueError, "max_workers must be at least 1, got %R", max_workers.ptr());
        throw nb::python_error();
    }
    merge_team_pool(built, client);
    nb::object payload = built.attr("to_manifest_dict")();
    nb::object plan = client.attr("post_manifest")(job_id, payload);

    Plan p;
    PlanShape shape{py_add(py_add(nb::str("/v1/jobs/"), job_id_segment(job_id)),
                           nb::str("/workspace/manifest"))};
    read_urls(plan, p, shape);
    refuse_wanted_pool_files(built, p);
    read_tiers(plan, p, shape);
    if (p.tiered) check_tier_numbers(p, shape);

    nb::object unique = built.attr("unique_blobs")();
    std::vector<Blob> pending;
    for (nb::handle item : unique.attr("items")()) {
        nb::object sha = item[0], mf = item[1];
        if (has(p.put_urls, sha) && !p.skip.contains(sha)) pending.emplace_back(sha, mf);
    }
    if (!p.tiered) refuse_oversized_blobs(pending);
    report_plan(on_plan, unique, pending);
    if (pending.empty()) return client.attr("complete_uploads")(job_id);

    auto run = std::make_shared<UploadRun>();
    run->client = nb::borrow(client);
    run->on_file = nb::borrow(on_file);
    run->put_urls = p.put_urls;
    run->total = (long long)pending.size();
    if (p.tiered)
        run_tiered(run, pending, p);
    else
        run_legacy(run, pending, workers);

    // Completing with a blob missing would give the job a workspace with
    // holes in it; every tier reports each blob it stored or was told to skip.
    long long missing = run->total - run->finished();
    if (missing != 0) {
        std::string msg = "Workspace upload incomplete: " + std::to_string(missing) + " of " +
                          std::to_string(run->total) +
                          " blob(s) were not stored; the upload was not completed";
        raise_with_cause(PyExc_RuntimeError, msg);
    }
    return client.attr("complete_uploads")(job_id);
}

}  // namespace

void register_upload(nb::module_ &m) {
    m.def(
        "upload_workspace", &py_upload_workspace, "job_id"_a.none(), "built"_a.none(),
        "client"_a.none(), nb::kw_only(), "on_file"_a.none() = nb::none(),
        "on_plan"_a.none() = nb::none(), "max_workers"_a.none() = 8,
        nb::sig("def upload_workspace(job_id: Union[str, int], built: BuiltManifest, client: "
                "WorkspaceClient, *, "
                "on_file: Optional[Callable[[ManifestFile, int, int], object]] = None, "
                "on_plan: Optional[Callable[[int, int, int], object]] = None, "
                "max_workers: int = 8) -> dict[str, Any]"),
        "Uploads the workspace of job `job_id` described by `built` (a BuiltManifest) through "
        "`client` "
        "(a WorkspaceClient) and returns the service's answer to the completion call.\n\n"
        "Team-pool datasets named by `built.pool_datasets` are merged into `built.files` first "
        "(the list "
        "is then emptied). The manifest is posted; the blobs that the service's plan asks for are "
        "uploaded, either one PUT each on a pool of `max_workers` threads, or, when the plan "
        "enables "
        "the tiered protocol, small blobs as whole-file PUTs and large ones as multipart uploads "
        "side "
        "by side. The upload is completed only when every blob is stored.\n\n"
        "on_plan: None or on_plan(to_upload, already_stored, bytes_to_upload), called once before "
        "any "
        "upload; its errors are ignored.\n"
        "on_file: None or on_file(manifest_file, done, total), called once per finished blob; its "
        "errors are ignored.\n"
        "max_workers: threads of the one-PUT-per-blob path (8 by default; at least 1).\n\n"
        "Raises TypeError or ValueError, before any request, for a `job_id` that is not a "
        "non-empty "
        "str or an int, a `built` or `client` of another kind, a callback that cannot be called or "
        "a `max_workers` that is not an int of at least 1; RuntimeError \"Team pool blobs not "
        "resolvable for: ...\" when the service asks for "
        "team-pool content; RuntimeError \"The service's answer from <endpoint> is malformed: "
        "...\", naming the member, for a plan or an answer of another shape than the one read "
        "(nothing is uploaded when it is the plan, and the upload is not completed), also for "
        "plan numbers that are not JSON integers (a float, a boolean or a numeric text) and, on "
        "the tiered path, for a part size outside 1 B to 5 GiB or a negative threshold (a "
        "number left out or null is the local setting); ValueError "
        "naming the "
        "file, before any blob is sent, when the plan offers no multipart upload and a blob is "
        "over "
        "5 GiB (such blobs always go as multipart uploads otherwise); the team pool's "
        "RuntimeError; the client's HTTP errors. An upload failure is raised after every other "
        "blob "
        "has been tried, and the upload is then not completed. Ctrl-C cuts the requests in "
        "flight short and reaches the caller at once; open multipart uploads and their journals "
        "stay for the next call, which sends only the missing parts; so do those of a blob whose "
        "part still failed after its tries for a reason that may pass (a 5xx, a timeout, no "
        "ETag).");
}

}  // namespace nubera::workspace
