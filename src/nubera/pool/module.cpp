// nubera.pool: a stateless client of the team data pool, its datasets and
// saved environments, with local helpers for requirement texts. httpx is
// imported inside each request, so the module loads without it.
#include "pool.hpp"

using namespace nubera::pool;

NB_MODULE(pool, m) {
    m.doc() = "Client of the team data pool, its datasets and saved environments, with local helpers for requirement texts.";
    register_frame(m);
    register_pool_endpoints(m);
    register_environment_endpoints(m);
    register_requirements(m);
    register_datasets(m);
}
