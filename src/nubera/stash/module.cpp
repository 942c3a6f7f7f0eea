// nubera.stash: moves large call arguments to the service's data store and
// turns local file and directory arguments into path-like proxies.
#include "stash.hpp"

#include "nubera/common/exit_report.hpp"
#include "nubera/common/module_init.hpp"
#include "nubera/common/publish.hpp"

using namespace nubera::stash;

// A setting that does not parse fails the import with the interpreter's own
// error (ValueError), not a wrapper around it.
#define PyInit_stash nubera_bound_PyInit_stash
NB_MODULE(stash, m) {
    m.doc() = "Moves large call arguments to the service's data store and turns local file and "
              "directory arguments into path-like proxies that carry their content.\n\n"
              "Settings (environment variables read at import; a value that int() rejects, or\n"
              "one outside the range the README gives, fails the import with ValueError naming\n"
              "it): OSTIARY_DATA_MULTIPART_THRESHOLD_BYTES,\n"
              "OSTIARY_DATA_MULTIPART_PART_SIZE_BYTES, OSTIARY_DATA_UPLOAD_CONCURRENCY,\n"
              "OSTIARY_DATA_UPLOAD_MAX_RETRIES; defaults and meanings in the README.";
    register_settings(m);
    register_stream(m);
    register_estimate(m);
    nb::object cls = register_offloader(m);
    register_offload(cls);
    register_upload(cls);
    register_direct(cls);
    register_multipart(cls);
    register_legacy(cls);
    register_flush(cls);
    register_proxies(m);
    register_resolve(m);
    nubera::exit_report::register_rules();
    nubera::publish::module(m, {"DataOffloader", "estimate_arg_size", "resolve_file_args"});
}
#undef PyInit_stash
NUBERA_RAISE_IMPORT_ERRORS_UNWRAPPED(stash)
