// nubera.workspace: describes a project directory as a manifest of files
// with SHA-256 digests (ignore rules, hash cache, size cap) for a job.
#include "manifest_cache.hpp"
#include "manifest_hash.hpp"
#include "manifest_ignore.hpp"
#include "manifest_records.hpp"
#include "manifest_resolve.hpp"
#include "manifest_walk.hpp"
#include "manifest_winpath.hpp"
#include "outputs.hpp"
#include "transfer.hpp"
#include "workspace_settings.hpp"

#include "nubera/common/module_init.hpp"

namespace nubera::workspace {
void register_build(nb::module_ &m);
void register_pool_merge(nb::module_ &m);
void register_upload(nb::module_ &m);
}  // namespace nubera::workspace

using namespace nubera::workspace;

// A setting that does not parse fails the import with the interpreter's own
// error (e.g. ValueError), not a wrapper around it.
#define PyInit_workspace nubera_bound_PyInit_workspace
NB_MODULE(workspace, m) {
    m.doc() = "Describes a project directory as a manifest of files with SHA-256 digests (ignore rules, hash cache, size cap) for a job.";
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
}
#undef PyInit_workspace
NUBERA_RAISE_IMPORT_ERRORS_UNWRAPPED(workspace)
