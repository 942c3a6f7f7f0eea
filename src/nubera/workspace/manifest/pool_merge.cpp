// The team-pool merge of nubera.workspace: files of a pool dataset appended
// to a built manifest as ManifestFile records (local files keep their paths).
#include "nubera/workspace/manifest/text.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include "nubera/common/args.hpp"

#include <cctype>
#include <string>

namespace nubera::workspace {
using namespace nb::literals;

namespace {
// A server reply must not place files outside the workspace: absolute paths
// (POSIX or drive-letter) and ".." segments are refused.
bool leaves_workspace(const std::string &path) {
    if (!path.empty() && path[0] == '/') return true;
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
        return true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// An entry's field named as the refusal shows it: "entries[3]['size']".
std::string field_name(long long index, const char *key) {
    return "entries[" + std::to_string(index) + "]['" + key + "']";
}

// The size of a file the entry adds: int() of it (0 when empty), below 2**63
// and not negative, which would shrink the manifest's total.
nb::object entry_size(nb::handle raw, long long index) {
    if (!truthy(raw)) return nb::int_(0);
    std::string name = field_name(index, "size");
    const char *what = "an int >= 0";
    nb::object size = args::int_conversion(raw, name.c_str(), what);
    if (args::below_2_63(size, name.c_str()) < 0) {
        PyErr_Format(PyExc_ValueError, "%s must be %s, got %R", name.c_str(), what, raw.ptr());
        throw nb::python_error();
    }
    return size;
}

nb::object py_merge_pool_entries(nb::handle built, nb::handle entries_in) {
    if (!nb::isinstance(built, module_attr("BuiltManifest")) &&
        !(nb::hasattr(built, "files") && nb::hasattr(built, "total_size_bytes"))) {
        PyErr_Format(PyExc_TypeError, "built must be a BuiltManifest, got %s",
                     Py_TYPE(built.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::list entries = args::items_of(entries_in, "entries", "mappings");
    nb::object files = built.attr("files");
    nb::set taken;
    for (nb::handle f : files) taken.add(f.attr("relpath"));
    nb::object record = module_attr("ManifestFile");
    nb::object pool_path = module_attr("POOL_LOCAL_PATH");
    long long count = 0;
    long long index = -1;
    for (nb::handle entry : entries) {
        ++index;
        if (!PyMapping_Check(entry.ptr()) || !PyObject_HasAttrString(entry.ptr(), "get")) {
            PyErr_Format(PyExc_TypeError, "entries[%lld] must be a mapping, got %s", index,
                         Py_TYPE(entry.ptr())->tp_name);
            throw nb::python_error();
        }
        nb::object raw = entry.attr("get")("relpath");
        // A path is a text: a number is refused, not spelled out as a file name.
        args::optional_str(raw, field_name(index, "relpath").c_str());
        nb::object rel = truthy(raw) ? raw : nb::object(nb::str(""));
        rel = rel.attr("replace")("\\", "/");
        // The whole text (NULs and lone surrogates included) is checked.
        if (leaves_workspace(wtf8_from_str(nb::str(rel)))) {
            log_at("warning", "Skipping team-pool file %r: its path leaves the workspace", raw);
            continue;
        }
        rel = rel.attr("lstrip")("/");
        nb::object digest = entry.attr("get")("sha256");
        // A digest given is one: the service names the blob by it.
        if (!digest.is_none() && truthy(digest))
            args::sha256_digest(digest, field_name(index, "sha256").c_str());
        nb::object size = entry_size(entry.attr("get")("size"), index);
        if (!truthy(rel) || digest.is_none() || !truthy(digest) || taken.contains(rel)) continue;
        taken.add(rel);
        files.attr("append")(record(rel, digest, size, 420, pool_path, nb::none(), true));
        built.attr("total_size_bytes") = built.attr("total_size_bytes") + size;
        ++count;
    }
    return nb::int_(count);
}

}  // namespace

void register_pool_merge(nb::module_ &m) {
    m.def("merge_pool_entries", &py_merge_pool_entries, "built"_a.none(), "entries"_a.none(),
          nb::sig("def merge_pool_entries(built: BuiltManifest, entries: Iterable[Mapping[str, "
                  "Any]]) -> int"),
          "Appends team-pool files to a built manifest; local files win.\n\n"
          "built: the BuiltManifest to extend; its files and total_size_bytes grow.\n"
          "entries: {\"relpath\", \"sha256\", \"size\"} mappings as\n"
          "nubera.pool.fetch_dataset_entries returns them; an entry whose relpath a file\n"
          "already has, or whose path leaves the workspace (logged), is skipped.\n\n"
          "Returns how many files were added. Raises TypeError when built is not a\n"
          "BuiltManifest, entries a text or not iterable, an entry not a mapping or its relpath "
          "neither a str nor None; TypeError or "
          "ValueError naming the entry and its field for a sha256 that\n"
          "is not 64 hexadecimal digits or a size that int() cannot read or that is below 0\n"
          "(OverflowError at 2**63 or more). The entries before it stay merged.");
}

}  // namespace nubera::workspace
