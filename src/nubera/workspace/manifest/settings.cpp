// Load step of nubera.workspace: fixed constants and every OSTIARY_* setting
// read once from the environment (integers through the interpreter's int(),
// so bad text fails the import), the export list, and the logger and
// pathlib.Path, made at their first use.
#include "nubera/workspace/workspace_settings.hpp"

#include "nubera/common/env.hpp"
#include "nubera/common/lazy.hpp"
#include "nubera/common/py.hpp"

#include <algorithm>
#include <climits>

namespace nubera::workspace {
using namespace nb::literals;
namespace py = nubera::py;

namespace {
ModuleState *g_state = nullptr;

// Python's int() applied to the variable's text (or the default); a bad
// text fails the import with a ValueError that names the variable.
nb::object read_int(const char *var, nb::object fallback) { return py::int_setting(var, fallback); }

nb::object read_int(const char *var, long long fallback) {
    return read_int(var, nb::int_(fallback));
}

// A count, size or width that must be at least `low`: out of range fails the
// import naming the variable, instead of a later call with an obscure error.
nb::object read_int(const char *var, nb::object fallback, long long low,
                    long long high = LLONG_MAX) {
    return py::int_setting(var, fallback, low, high);
}

nb::object read_int(const char *var, long long fallback, long long low,
                    long long high = LLONG_MAX) {
    return read_int(var, nb::int_(fallback), low, high);
}

// The store's limit on one part.
constexpr long long kMaxPartBytes = 5368709120LL;

bool read_bool(const char *var) {
    auto value = env::get(var);
    return env::not_falsy(value ? *value : std::string("1"));
}

nb::tuple text_tuple(std::initializer_list<const char *> items) {
    nb::list out;
    for (const char *s : items) out.append(nb::str(s));
    return nb::tuple(out);
}

long long as_ll(nb::handle h) { return nb::cast<long long>(h); }

// Whether `import name` of a top-level module would find it, as
// importlib.util.find_spec tells (without importing importlib.util, which
// costs more than this whole module): a module already imported is found
// (one set to None is not); else the first finder of sys.meta_path that has
// a spec for it.
bool importable(const char *name) {
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *present = PyDict_GetItemString(modules, name);
    if (present) return present != Py_None;
    PyObject *finders = PySys_GetObject("meta_path");  // borrowed
    if (!finders) return false;
    nb::object text = nb::str(name);
    for (nb::handle finder : nb::list(nb::borrow(finders))) {
        nb::object find_spec = py::getattr_or_null(finder, "find_spec");
        if (!find_spec.is_valid()) continue;
        if (!find_spec(text, nb::none()).is_none()) return true;
    }
    return false;
}
}  // namespace

ModuleState &state() { return *g_state; }

const nb::object &path_class() {
    if (!g_state->path_cls.is_valid())
        g_state->path_cls = nb::module_::import_("pathlib").attr("Path");
    return g_state->path_cls;
}

const nb::object &module_logger() {
    if (!g_state->logger.is_valid())
        g_state->logger = nb::module_::import_("logging").attr("getLogger")("nubera.workspace");
    return g_state->logger;
}

nb::object module_attr(const char *name) {
    PyObject *v = PyDict_GetItemString(g_state->dict.ptr(), name);
    if (v) return nb::borrow(v);
    // A record class or another name made at its first use.
    nb::object made = lazy::get(nb::str(name));
    if (!made.is_valid()) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError, "module 'nubera.workspace' has no attribute '%s'",
                         name);
        throw nb::python_error();
    }
    return made;
}

bool attr_is(const char *name, nb::handle original) {
    PyObject *v = PyDict_GetItemString(g_state->dict.ptr(), name);
    return v == original.ptr();
}

long long int_setting(const char *name) { return to_ll(module_attr(name), name); }

long long to_ll(nb::handle value, const char *what) {
    PyObject *n = PyNumber_Long(value.ptr());
    if (!n) throw nb::python_error();
    nb::object owned = nb::steal(n);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) {
        PyErr_Format(PyExc_ValueError, "%s is out of range: %R", what, value.ptr());
        throw nb::python_error();
    }
    return v;
}

bool bool_setting(const char *name) {
    int r = PyObject_IsTrue(module_attr(name).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void register_settings(nb::module_ &m) {
    g_state = new ModuleState();  // lives for the process; cleared at exit
    g_state->dict = nb::borrow(m.attr("__dict__"));

    // The transfer client needs httpx, imported at its first use (it costs
    // more than the rest of this module); a missing one fails the import.
    if (!importable("httpx")) {
        PyErr_SetString(PyExc_ModuleNotFoundError, "No module named 'httpx'");
        throw nb::python_error();
    }
    g_state->os_module = nb::module_::import_("os");

    lazy::add(m, {"logger"}, [](nb::handle) { return lazy::Made{{"logger", module_logger()}}; });
    lazy::add(m, {"_WIN_ABS_PATH_RE"}, [](nb::handle) {
        return lazy::Made{
            {"_WIN_ABS_PATH_RE", nb::module_::import_("re").attr("compile")(
                                     R"(['"]([A-Za-z]:[\\/][A-Za-z0-9_. \-/\\]{1,256})['"])")}};
    });

    m.attr("DEFAULT_IGNORE_PATTERNS") = text_tuple(
        {".git/", "__pycache__/", "*.pyc", "*.pyo", ".venv/", "venv/", "env/", "node_modules/",
         ".cursor/", ".idea/", ".vscode/", ".DS_Store", ".pytest_cache/", ".mypy_cache/",
         ".ruff_cache/", ".nubera_cache/", "*.egg-info/", ".coverage", "htmlcov/"});
    m.attr("DEFAULT_MAX_BYTES") = nb::int_(5368709120LL);
    m.attr("WARN_BYTES") = nb::int_(104857600LL);
    m.attr("CHUNK_SIZE") = nb::int_(1048576LL);

    m.attr("MULTIPART_THRESHOLD_BYTES") = read_int("OSTIARY_MULTIPART_THRESHOLD_BYTES", 134217728LL,
                                                   0);
    m.attr("MULTIPART_PART_SIZE_BYTES") = read_int("OSTIARY_MULTIPART_PART_SIZE_BYTES", 16777216LL,
                                                   1, kMaxPartBytes);
    m.attr("MULTIPART_MAX_PARTS") = nb::int_(10000);
    m.attr("R2_MAX_OBJECT_BYTES") = read_int("OSTIARY_R2_MAX_OBJECT_BYTES", 5492060580741LL, 1);
    m.attr("UPLOAD_SMALL_FANOUT") = read_int("OSTIARY_UPLOAD_SMALL_FANOUT", 64, 1);
    m.attr("UPLOAD_MEMORY_BUDGET_BYTES") = read_int("OSTIARY_UPLOAD_MEMORY_BUDGET_BYTES",
                                                    1073741824LL, 1);
    m.attr("UPLOAD_TARGET_INFLIGHT_PARTS") = read_int("OSTIARY_UPLOAD_TARGET_INFLIGHT_PARTS", 16,
                                                      1);
    m.attr("UPLOAD_TARGET_INFLIGHT_PARTS_SMALL") = read_int(
        "OSTIARY_UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", m.attr("UPLOAD_TARGET_INFLIGHT_PARTS"), 1);
    m.attr("UPLOAD_SMALL_PART_BYTES") = read_int("OSTIARY_UPLOAD_SMALL_PART_BYTES", 33554432LL, 0);
    m.attr("UPLOAD_LARGE_FILE_CONCURRENCY") = read_int("OSTIARY_UPLOAD_LARGE_FILE_CONCURRENCY", 3,
                                                       1);
    m.attr("UPLOAD_MAX_RETRIES") = read_int("OSTIARY_UPLOAD_MAX_RETRIES", 5);
    m.attr("OUTPUT_DOWNLOAD_FANOUT") = read_int("OSTIARY_OUTPUT_DOWNLOAD_FANOUT", 8, 1);
    m.attr("_DOWNLOAD_CHUNK_BYTES") = read_int("OSTIARY_DOWNLOAD_CHUNK_BYTES", 8388608LL, 1);
    m.attr("OUTPUT_MAX_BYTES") = read_int("OSTIARY_OUTPUT_MAX_BYTES", 68719476736LL, 0);
    nb::object cpus = g_state->os_module.attr("cpu_count")();
    long long cpu_count = cpus.is_none() ? 4 : as_ll(cpus);
    m.attr("UPLOAD_HASH_WORKERS") = read_int("OSTIARY_HASH_WORKERS", std::min(cpu_count, 8LL));

    m.attr("HASH_CACHE_ENABLED") = nb::bool_(read_bool("OSTIARY_HASH_CACHE"));
    // A file changed less than this long before a build began may change
    // again within its file system's timestamp granule without its times
    // moving, so its hash cache entry is kept only once it is older: 2 s,
    // the granule of FAT, the coarsest met in practice.
    m.attr("_HASH_CACHE_GRANULE_NS") = nb::int_(2000000000LL);
    // Python ints: the derived values stay exact whatever the settings hold.
    nb::object fanout = m.attr("UPLOAD_SMALL_FANOUT");
    nb::object large = m.attr("UPLOAD_LARGE_FILE_CONCURRENCY");
    nb::object inflight = m.attr("UPLOAD_TARGET_INFLIGHT_PARTS");
    nb::object inflight_small = m.attr("UPLOAD_TARGET_INFLIGHT_PARTS_SMALL");
    nb::object budget = m.attr("UPLOAD_MEMORY_BUDGET_BYTES");
    nb::object part = m.attr("MULTIPART_PART_SIZE_BYTES");
    nb::object builtins = nb::module_::import_("builtins");
    nb::object max_ = builtins.attr("max"), min_ = builtins.attr("min");
    nb::object by_parts = large * max_(inflight, inflight_small);
    nb::object by_budget = budget.attr("__floordiv__")(max_(1, part));
    nb::object connections = min_(512, fanout + max_(by_parts, by_budget) + nb::int_(8));
    m.attr("_TRANSFER_POOL_CONNECTIONS") = connections;
    m.attr("_DEPTH_ACTIVE") = nb::bool_(read_bool("OSTIARY_DEPTH_ACTIVE"));
    m.attr("_UPLOAD_SOCKET_CEILING") = min_(connections, 256);

    m.attr("_URL_EXPIRY_MARKERS") = text_tuple(
        {"expired", "request has expired", "signaturedoesnotmatch", "token has expired",
         "authenticationrequired", "authorizationqueryparameters"});

    // Drop our references before the interpreter tears the module down.
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() {
        if (!g_state) return;
        g_state->dict.reset();
        g_state->logger.reset();
        g_state->path_cls.reset();
        g_state->os_module.reset();
        g_state->orig_matches_ignore.reset();
        g_state->orig_walk_tree.reset();
        g_state->orig_resolve.reset();
        g_state->orig_load_hash_cache.reset();
        g_state->orig_manifest_file.reset();
        g_state->orig_manifest_init.reset();
        g_state->unset_root.reset();
    }));
}

void register_exports(nb::module_ &m) {
    nb::list names;
    for (const char *name : {"DEFAULT_IGNORE_PATTERNS",
                             "DEFAULT_MAX_BYTES",
                             "WARN_BYTES",
                             "Upload",
                             "Output",
                             "Workspace",
                             "BuiltManifest",
                             "ManifestFile",
                             "WorkspaceClient",
                             "WorkspaceTooLargeError",
                             "MultipartAttempt",
                             "build_manifest",
                             "detect_project_root",
                             "detect_windows_absolute_paths",
                             "download_outputs",
                             "load_gitignore",
                             "matches_ignore",
                             "merge_pool_entries",
                             "upload_workspace",
                             "warn_windows_absolute_paths"})
        names.append(nb::str(name));
    m.attr("__all__") = names;
}

}  // namespace nubera::workspace
