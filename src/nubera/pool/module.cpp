// nubera.pool: a stateless client of the team data pool, its datasets and
// saved environments, with local helpers for requirement texts. httpx is
// imported inside each request, so the module loads without it.
#include "pool.hpp"

#include "nubera/common/publish.hpp"

using namespace nubera::pool;

NB_MODULE(pool, m) {
    m.doc() =
        "Client of the team data pool, its datasets and saved environments, with local "
        "helpers for requirement texts.\n\n"
        "Settings (environment variables, read at each request that is not given them):\n"
        "NUBERA_API_KEY, else OSTIARY_API_KEY: the API key; NUBERA_API_URL: the service's\n"
        "base URL (default DEFAULT_API_URL), refused with ValueError like an api_url that is\n"
        "not http or https or has a query, a fragment or a user name and password.";
    register_frame(m);
    register_pool_endpoints(m);
    register_environment_endpoints(m);
    register_requirements(m);
    register_datasets(m);
    nubera::publish::module(m, {"share", "list_items", "remove", "list_datasets", "get_dataset",
                                "save_environment", "list_environments", "get_environment",
                                "delete_environment", "parse_requirements_text",
                                "merge_environment", "fetch_dataset_entries", "DEFAULT_API_URL"});
}
