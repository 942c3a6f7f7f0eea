// nubera.workspace: describes a project directory as a manifest of files
// with SHA-256 digests (ignore rules, hash cache, size cap) for a job.
#include "nubera/workspace/manifest/cache.hpp"
#include "nubera/workspace/manifest/hash.hpp"
#include "nubera/workspace/manifest/ignore.hpp"
#include "nubera/workspace/manifest/records.hpp"
#include "nubera/workspace/manifest/resolve.hpp"
#include "nubera/workspace/manifest/walk.hpp"
#include "nubera/workspace/manifest/winpath.hpp"
#include "nubera/workspace/upload/outputs.hpp"
#include "nubera/workspace/transfer/transfer.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include "nubera/common/exit_report.hpp"
#include "nubera/common/lazy.hpp"
#include "nubera/common/module_init.hpp"
#include "nubera/common/publish.hpp"

namespace nubera::workspace {
// Declared for the module body below, which calls each of them exactly once, right after
// register_resolve and register_transfer_jobs_tail.
void register_build(nb::module_ &m);
void register_pool_merge(nb::module_ &m);
void register_upload(nb::module_ &m);
}  // namespace nubera::workspace

using namespace nubera::workspace;

// A setting that does not parse fails the import with the interpreter's own
// error (e.g. ValueError), not a wrapper around it.
#define PyInit_workspace nubera_bound_PyInit_workspace
// The #define above renames the entry point this macro emits to nubera_bound_PyInit_workspace; the
// #undef right after the body ends that renaming, so
// NUBERA_RAISE_IMPORT_ERRORS_UNWRAPPED(workspace) at the end is expanded with the plain
// PyInit_workspace name in scope.
NB_MODULE(workspace, m) {
    m.doc() =
        "Describes a project directory as a manifest of files with SHA-256 digests (ignore "
        "rules, hash cache, size cap) for a job.\n\n"
        "Settings (environment variables read at import into the module attributes named\n"
        "in the README; an integer that does not parse, or lies outside the range the README\n"
        "gives, fails the import with ValueError naming the variable and its value):\n"
        "OSTIARY_HASH_CACHE (HASH_CACHE_ENABLED), OSTIARY_HASH_WORKERS (UPLOAD_HASH_WORKERS),\n"
        "OSTIARY_MULTIPART_THRESHOLD_BYTES, OSTIARY_MULTIPART_PART_SIZE_BYTES,\n"
        "OSTIARY_R2_MAX_OBJECT_BYTES, OSTIARY_UPLOAD_SMALL_FANOUT,\n"
        "OSTIARY_UPLOAD_MEMORY_BUDGET_BYTES, OSTIARY_UPLOAD_TARGET_INFLIGHT_PARTS,\n"
        "OSTIARY_UPLOAD_TARGET_INFLIGHT_PARTS_SMALL, OSTIARY_UPLOAD_SMALL_PART_BYTES,\n"
        "OSTIARY_UPLOAD_LARGE_FILE_CONCURRENCY, OSTIARY_UPLOAD_MAX_RETRIES,\n"
        "OSTIARY_OUTPUT_DOWNLOAD_FANOUT, OSTIARY_OUTPUT_MAX_BYTES, OSTIARY_DOWNLOAD_CHUNK_BYTES,\n"
        "OSTIARY_DEPTH_ACTIVE.\n"
        "NUBERA_CACHE_DIR, read when a manifest is built and when a multipart upload starts, is\n"
        "where the hash cache (its \"hashcache\" directory) and the multipart resume journals\n"
        "(its \"uploads\" directory, one \"<sha256>.json\" per blob) live; unset or empty, the\n"
        "home directory's \".nubera_cache\".";
    register_settings(m);
    register_input_records(m);
    register_manifest_records(m);
    register_ignore(m);
    register_walk(m);
    register_cache(m);
    register_hash(m);
    register_winpath(m);
    register_resolve(m);
    register_build(m);
    register_pool_merge(m);
    // Order matters from here on: register_transfer_state allocates the TransferState that
    // transfer() dereferences unchecked, so it must run before every other transfer registration,
    // and register_transfer_client stores the WorkspaceClient class in transfer().client_cls,
    // which register_transfer_jobs_tail and register_transfer_download then add methods to.
    register_transfer_state(m);
    register_transfer_retry(m);
    register_transfer_journal(m);
    register_transfer_parts(m);
    register_transfer_client(m);
    register_transfer_single(m);
    register_transfer_endpoints(m);
    register_transfer_multipart(m);
    register_transfer_put_part(m);
    register_transfer_jobs_tail(m);
    register_transfer_download(m);
    register_upload(m);
    register_outputs_extract(m);
    register_outputs_download(m);
    register_exports(m);
    nubera::lazy::install(m);
    nubera::exit_report::register_rules();
    nubera::publish::module(m);
    // m.attr raises when WorkspaceTooLargeError is not on the module yet, which would fail the
    // import, so this call has to follow every register_* call above.
    nubera::publish::class_signature(m.attr("WorkspaceTooLargeError"),
                                     "def __init__(self, *args: object) -> None");
    // The walk takes its own matcher's fast path when matches_ignore is the
    // one the module published, not one a caller put in its place.
    state().orig_matches_ignore = m.attr("matches_ignore");
}
#undef PyInit_workspace
NUBERA_RAISE_IMPORT_ERRORS_UNWRAPPED(workspace)
