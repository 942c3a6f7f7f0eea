// Load step of nubera.stash: the standard-library imports, the logger and
// the OSTIARY_DATA_* settings read once from the environment through the
// interpreter's int(), so a value that does not parse fails the import.
// httpx and cloudpickle are imported by the operations that use them.
#include "stash.hpp"

#include "nubera/common/py.hpp"

namespace nubera::stash {
namespace py = nubera::py;

namespace {
ModuleState *g_state = nullptr;

// A text that int() rejects fails the import, naming the variable.
nb::object read_int(const char *var, long long fallback) {
    return py::int_setting(var, nb::int_(fallback));
}

// ... and one out of its range fails it too, naming the variable and value.
nb::object read_int(const char *var, long long fallback, long long low, long long high) {
    return py::int_setting(var, nb::int_(fallback), low, high);
}

constexpr long long kMaxPartBytes = 5368709120LL;  // the store's limit on one part
}  // namespace

ModuleState &state() { return *g_state; }

void register_settings(nb::module_ &m) {
    g_state = new ModuleState();  // lives for the process; emptied at exit
    g_state->dict = nb::borrow(m.attr("__dict__"));

    m.attr("functools") = nb::module_::import_("functools");
    m.attr("hashlib") = nb::module_::import_("hashlib");
    m.attr("logging") = nb::module_::import_("logging");
    nb::object os = nb::module_::import_("os");
    m.attr("os") = os;
    m.attr("sys") = nb::module_::import_("sys");
    nb::object threading = nb::module_::import_("threading");
    m.attr("threading") = threading;
    nb::object path_type = nb::module_::import_("pathlib").attr("Path");
    m.attr("Path") = path_type;
    m.attr("Any") = nb::module_::import_("typing").attr("Any");

    g_state->logger = nb::module_::import_("logging").attr("getLogger")("nubera.stash");
    m.attr("logger") = g_state->logger;
    g_state->lock_type = threading.attr("Lock");
    g_state->path_type = path_type;
    g_state->os_path = os.attr("path");
    g_state->url_query = nb::module_::import_("re").attr("compile")(
        R"((\b[A-Za-z][A-Za-z0-9+.\-]*://[^\s'"?#]*)\?[^\s'"#]*)");

    m.attr("_DEFAULT_SIZE_THRESHOLD") = nb::int_(52428800LL);
    m.attr("_DATA_MULTIPART_THRESHOLD") = read_int("OSTIARY_DATA_MULTIPART_THRESHOLD_BYTES",
                                                   134217728LL, 0, LLONG_MAX);
    m.attr("_DATA_MULTIPART_PART_SIZE") = read_int("OSTIARY_DATA_MULTIPART_PART_SIZE_BYTES",
                                                   67108864LL, 1, kMaxPartBytes);
    m.attr("_DATA_MULTIPART_MAX_PARTS") = nb::int_(10000);
    m.attr("_DATA_UPLOAD_CONCURRENCY") = read_int("OSTIARY_DATA_UPLOAD_CONCURRENCY", 4);
    m.attr("_DATA_UPLOAD_MAX_RETRIES") = read_int("OSTIARY_DATA_UPLOAD_MAX_RETRIES", 5);

    // Drop our references before the interpreter tears the module down.
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() {
        if (!g_state) return;
        g_state->dict.reset();
        g_state->logger.reset();
        g_state->url_query.reset();
        g_state->lock_type.reset();
        g_state->path_type.reset();
        g_state->os_path.reset();
        g_state->make_wrapper.reset();
    }));
}

}  // namespace nubera::stash
