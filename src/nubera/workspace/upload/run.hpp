// One run of upload_workspace as its tiers see it: the client, the plan's
// URLs, the progress count and the blobs of each tier.
#pragma once
#include <nanobind/nanobind.h>

#include "nubera/workspace/transfer/transfer.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace nubera::workspace {
namespace nb = nanobind;

// (sha256, ManifestFile): one blob to upload, named by the first staged
// file with that content.
using Blob = std::pair<nb::object, nb::object>;

struct UploadRun {
    nb::object client;
    nb::object on_file;  // None or on_file(mf, done, total)
    nb::object put_urls;  // the plan's sha256 -> presigned PUT URL
    long long total = 0;
    RunStop stopped;  // set on Ctrl-C: queued blobs are not started, running ones end

    // Counts a finished blob and reports it to on_file outside the lock.
    void progress(nb::handle mf);
    long long finished() {
        std::lock_guard<std::mutex> guard(lock_);
        return finished_;
    }

private:
    std::mutex lock_;  // never held while Python runs
    long long done_ = 0;  // blobs reported to on_file
    long long finished_ = 0;  // every blob that is done, reported or not
};

using RunPtr = std::shared_ptr<UploadRun>;

// Whole-file PUTs of the blobs at or below the threshold, presigned in
// slices when the plan names a presign endpoint, else from the plan's URLs.
void run_small(const RunPtr &run, const std::vector<Blob> &small, nb::object presign_endpoint);

// Multipart uploads of the larger blobs, as many at once as the memory
// budget and the large-file setting allow.
void run_large(const RunPtr &run, const std::vector<Blob> &large, long long part_size,
               nb::object mp_endpoints, bool checksum_parts);

// A pool task that PUTs one blob to the plan's URL for it and reports it.
nb::object url_map_task(const RunPtr &run, const Blob &blob);

// The integer size of a ManifestFile; 0 when it has none.
long long blob_size(nb::handle mf);

}  // namespace nubera::workspace
