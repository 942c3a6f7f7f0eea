// Module state of nubera.workspace shared by its subsystems: the module
// namespace (settings are looked up there at each use, so assignments made
// after import take effect), the logger and a few imported helpers.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace nubera::workspace {
namespace nb = nanobind;

struct ModuleState {
    nb::object dict;  // the module's __dict__
    nb::object logger;  // logging.getLogger("nubera.workspace"), once made
    nb::object path_cls;  // pathlib.Path, once imported
    nb::object os_module;  // os
    // The module's own functions, to tell whether a program replaced them
    // (then the replacement is called instead of the native fast path).
    nb::object orig_matches_ignore, orig_walk_tree, orig_resolve, orig_load_hash_cache;
    // ManifestFile and its generated __init__, to tell whether records may be
    // filled in directly.
    nb::object orig_manifest_file, orig_manifest_init;
    nb::object unset_root;  // UNSET_ROOT, the default root of a Workspace
};

ModuleState &state();

// pathlib.Path and the module's logger (its `logger`), imported at their
// first use: neither is needed to import the module.
const nb::object &path_class();
const nb::object &module_logger();

// Looks a module attribute up by name now; raises AttributeError if gone.
nb::object module_attr(const char *name);
// True when the module attribute `name` is still the object `original`.
bool attr_is(const char *name, nb::handle original);
long long int_setting(const char *name);
// int(value) as a 64-bit integer; ValueError "<what> is out of range: <value>"
// when it does not fit, so a caller's number never fails a native cast.
long long to_ll(nb::handle value, const char *what);
// The interpreter's truth test; raises what it raises.
inline bool truthy(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
bool bool_setting(const char *name);

// logger.<level>(fmt, *args) with the format and arguments kept apart.
template <class... Args>
void log_at(const char *method, const char *fmt, Args &&...args) {
    module_logger().attr(method)(fmt, std::forward<Args>(args)...);
}

void register_settings(nb::module_ &m);
void register_exports(nb::module_ &m);

}  // namespace nubera::workspace
