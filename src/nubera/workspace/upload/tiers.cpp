// The two tiers of a tiered workspace upload: small blobs as whole-file
// PUTs, large ones as multipart uploads, each on a pool of its own. Leans on
// the WorkspaceClient's Python methods and the run's progress count.
#include "nubera/workspace/upload/pool.hpp"
#include "nubera/workspace/upload/run.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include "nubera/common/answers.hpp"

#include <nanobind/stl/string.h>
#include <algorithm>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

constexpr size_t kPresignSlice = 256;  // blobs per presign request

nb::object new_dict(nb::handle from) { return nb::borrow((PyObject *)&PyDict_Type)(from); }

void check_presign_answer(nb::handle endpoint, nb::handle answer);

// A fresh URL for one blob whose URL expired, or the URL the task started
// with when the service gives none.
nb::object remint_function(const RunPtr &run, nb::object endpoint, nb::object sha, nb::object url) {
    return nb::cpp_function([run, endpoint, sha, url]() -> nb::object {
        nb::list one;
        one.append(sha);
        nb::object answer = run->client.attr("presign_blobs")(endpoint, one);
        check_presign_answer(endpoint, answer);
        nb::object urls = truthy(answer) ? get(answer, "urls") : nb::none();
        if (!truthy(urls)) return url;
        nb::object fresh = get(urls, sha);
        return fresh.is_none() ? url : fresh;
    });
}

// A blob counts as done only once it is stored or the service said it holds
// it: a presign answer that simply leaves a blob out sends it to the plan's
// own URL for it rather than dropping it.
void upload_unlisted(const RunPtr &run, const Blob &blob) {
    nb::object url = get(run->put_urls, blob.first);
    if (!truthy(url)) {
        nb::str msg = nb::str("The service gave no upload URL for blob {} ({}); the workspace "
                              "upload is not complete")
                          .format(blob.first, blob.second.attr("relpath"));
        // Raised as the text it is: a relpath may hold surrogates from the file system.
        PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
        throw nb::python_error();
    }
    run->client.attr("upload_blob")(url, blob.second.attr("local_path"), "sha256"_a = blob.first);
}

nb::object presigned_task(const RunPtr &run, const Blob &blob, nb::object endpoint, nb::object url,
                          bool listed_skip) {
    return nb::cpp_function([run, blob, endpoint, url, listed_skip]() {
        if (run->stopped) return;
        if (url.is_none()) {
            if (!listed_skip) upload_unlisted(run, blob);
        } else {
            nb::object checksum = module_attr("_sha256_to_checksum_b64")(blob.first);
            run->client.attr("upload_blob_single")(
                url, blob.second.attr("local_path"), "checksum_b64"_a = checksum,
                "remint"_a = remint_function(run, endpoint, blob.first, url));
        }
        run->progress(blob.second);
    });
}

[[noreturn]] void malformed_presign(nb::handle endpoint, const char *how) {
    answers::malformed(as_text(endpoint), nb::str(how), "; the workspace upload is not complete");
}

// The presign answer's "urls" (an object of digest to URL text; missing or
// null for none) and "skip" (a list of digests; missing or null for none):
// anything else is refused before a blob of the slice is sent.
void check_presign_answer(nb::handle endpoint, nb::handle answer) {
    if (!truthy(answer)) return;
    if (!answers::is_object(answer)) malformed_presign(endpoint, "it is not an object");
    nb::object urls = get(answer, "urls");
    if (!urls.is_none()) {
        if (!answers::is_object(urls))
            malformed_presign(endpoint, "\"urls\" is not an object mapping digests to URLs");
        for (nb::handle url : urls.attr("values")())
            if (!url.is_none() && !PyUnicode_Check(url.ptr()))
                malformed_presign(endpoint, "a URL of \"urls\" is not a string");
    }
    nb::object skip = get(answer, "skip");
    if (!skip.is_none() && !PyList_Check(skip.ptr()) && !PyTuple_Check(skip.ptr()))
        malformed_presign(endpoint, "\"skip\" is not a list of digests");
}

// Presigns one slice and hands its blobs to the pool.
void submit_slice(const RunPtr &run, TaskPool &pool, const std::vector<Blob> &small, size_t start,
                  nb::object endpoint) {
    size_t end = std::min(start + kPresignSlice, small.size());
    nb::list shas;
    for (size_t i = start; i < end; ++i) shas.append(small[i].first);
    nb::object answer = run->client.attr("presign_blobs")(endpoint, shas);
    check_presign_answer(endpoint, answer);
    nb::object urls = truthy(answer) ? get(answer, "urls") : nb::none();
    nb::object url_map = truthy(urls) ? new_dict(urls) : new_dict(nb::dict());
    nb::object skip_raw = truthy(answer) ? get(answer, "skip") : nb::none();
    nb::set skipped;
    if (truthy(skip_raw))
        for (nb::handle sha : skip_raw) skipped.add(sha);
    for (nb::handle sha : skipped) url_map.attr("pop")(sha, nb::none());
    std::vector<nb::object> tasks;
    tasks.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
        const Blob &blob = small[i];
        tasks.push_back(presigned_task(run, blob, endpoint, get(url_map, blob.first),
                                       skipped.contains(blob.first)));
    }
    pool.submit_all(tasks);
}

}  // namespace

nb::object url_map_task(const RunPtr &run, const Blob &blob) {
    return nb::cpp_function([run, blob]() {
        if (run->stopped) return;
        run->client.attr("upload_blob")(run->put_urls[blob.first], blob.second.attr("local_path"),
                                        "sha256"_a = blob.first);
        run->progress(blob.second);
    });
}

long long blob_size(nb::handle mf) {
    nb::object size = mf.attr("size");
    if (!truthy(size)) return 0;
    return to_ll(size, "the size of a manifest file");
}

void UploadRun::progress(nb::handle mf) {
    long long value;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++finished_;
        if (on_file.is_none()) return;
        value = ++done_;
    }
    best_effort([&] { on_file(mf, value, total); });
}

void run_small(const RunPtr &run, const std::vector<Blob> &small, nb::object presign_endpoint) {
    long long width = std::min(int_setting("UPLOAD_SMALL_FANOUT"), (long long)small.size());
    TaskPool pool(width, "nubera-upload-small", stop_of(run));
    if (!truthy(presign_endpoint)) {
        for (const Blob &blob : small) pool.submit(url_map_task(run, blob));
        pool.finish();
        return;
    }
    try {
        for (size_t start = 0; start < small.size() && !run->stopped; start += kPresignSlice)
            submit_slice(run, pool, small, start, presign_endpoint);
    } catch (nb::python_error &e) {
        // No further slice; what was handed over still runs and is reported.
        if (is_ordinary(e)) pool.wait_all();
        throw;
    }
    pool.finish();
}

void run_large(const RunPtr &run, const std::vector<Blob> &large, long long part_size,
               nb::object mp_endpoints, bool checksum_parts) {
    long long budget = int_setting("UPLOAD_MEMORY_BUDGET_BYTES");
    long long mem_cap_conc = std::max(1LL, budget / std::max(1LL, part_size));
    long long large_conc = std::max(1LL, std::min({int_setting("UPLOAD_LARGE_FILE_CONCURRENCY"),
                                                   (long long)large.size(), mem_cap_conc}));
    TaskPool pool(large_conc, "nubera-upload-large", stop_of(run));
    for (const Blob &blob : large) {
        pool.submit(nb::cpp_function([run, blob, part_size, mp_endpoints, checksum_parts,
                                      large_conc]() {
            if (run->stopped) return;
            run->client.attr("upload_blob_multipart")(
                blob.first, blob.second.attr("local_path"), blob_size(blob.second), part_size,
                mp_endpoints, "checksum_parts"_a = checksum_parts, "concurrency"_a = large_conc);
            run->progress(blob.second);
        }));
    }
    pool.finish();
}

}  // namespace nubera::workspace
