// Safe unpacking of a directory artifact's zip archive into its destination,
// through the interpreter's zipfile (link entries become plain files). Every
// entry is checked before the first member is written, and each member is
// written under a name of its own beside its file, checked by zipfile as it is
// read (size and CRC), and only then renamed over the file: a member that
// fails leaves the file that was there as it was. Temporaries that an earlier
// unpacking, killed, left behind are removed once the members are placed.
#include "nubera/workspace/upload/outputs.hpp"
#include "nubera/workspace/upload/pool.hpp"
#include "nubera/workspace/workspace_settings.hpp"
#include "nubera/workspace/transfer/transfer.hpp"

#include <nanobind/stl/string.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

std::string utf8(nb::handle text) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, (size_t)n);
}

std::vector<std::string> split_slash(const std::string &name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = name.find('/', start);
        parts.push_back(
            name.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// The path zipfile writes a name to, relative to the root: its components
// without empty, "." and ".." ones, joined by "/".
std::string written_key(const std::string &name) {
    std::string key;
    for (const std::string &part : split_slash(name)) {
        if (part.empty() || part == "." || part == "..") continue;
        if (!key.empty()) key += '/';
        key += part;
    }
    return key;
}

// A name with its empty segments dropped (a directory keeps its trailing
// "/"), as zipfile writes it: "res//b.txt" with the folder "res/" dropped
// would otherwise read "/b.txt", an absolute path for the containment test.
// Names that begin with "/" are refused on their stored form before this
// matters.
std::string without_empty_segments(const std::string &name) {
    std::string out;
    for (const std::string &part : split_slash(name)) {
        if (part.empty()) continue;
        if (!out.empty()) out += '/';
        out += part;
    }
    if (!out.empty() && name.back() == '/') out += '/';
    return out;
}

[[noreturn]] void unsafe_entry(const std::string &name, nb::handle cause = nb::handle()) {
    raise_with_cause(PyExc_RuntimeError, "Unsafe output zip entry: " + name, cause);
}

struct Entry {
    nb::object info;
    std::string name;  // as stored
    std::string rel;  // below the target (the top-level folder stripped)
    bool is_dir = false;
};

// Refuses the archive at its first entry that could land outside the
// containment root, or that would collide with another entry (a repeated
// name, or a file where another entry needs a directory): zipfile would
// otherwise write half the archive before failing, or let one entry
// silently replace another.
void check_entries(const std::vector<Entry> &entries, nb::handle target, nb::handle croot) {
    std::unordered_map<std::string, bool> written;  // key -> is a file
    for (const Entry &e : entries) {
        if (!e.name.empty() && (e.name[0] == '/' || e.name[0] == '\\')) unsafe_entry(e.name);
        for (const std::string &part : split_slash(e.name))
            if (part == "..") unsafe_entry(e.name);
        nb::object resolved = (target / nb::str(e.rel.data(), e.rel.size())).attr("resolve")();
        try {
            resolved.attr("relative_to")(croot);
        } catch (nb::python_error &err) {
            if (!err.matches(PyExc_ValueError)) throw;
            unsafe_entry(e.name, err.value());
        }
        long long folders = folders_of(e.rel);
        if (folders > kMaxOutputFolders) {
            nb::str msg = nb::str("Output zip entry {!r} is nested {} folders deep, more than the "
                                  "{} an unpacking makes; nothing was unpacked")
                              .format(nb::str(e.name.data(), e.name.size()), folders,
                                      kMaxOutputFolders);
            PyErr_SetObject(PyExc_ValueError, msg.ptr());
            throw nb::python_error();
        }
        std::string key = written_key(e.rel);
        if (key.empty()) {
            if (!e.is_dir) unsafe_entry(e.name);  // a file in place of the target itself
            continue;
        }
        if (!written.emplace(key, !e.is_dir).second) unsafe_entry(e.name);
    }
    for (const Entry &e : entries) {
        std::string key = written_key(e.rel);
        for (size_t slash = key.find('/'); slash != std::string::npos;
             slash = key.find('/', slash + 1)) {
            auto it = written.find(key.substr(0, slash));
            if (it != written.end() && it->second) unsafe_entry(e.name);
        }
    }
}

void refuse_without_room(const std::vector<Entry> &entries, nb::handle target) {
    nb::object declared = nb::int_(0);
    for (const Entry &e : entries) declared = declared + e.info.attr("file_size");
    nb::object free_bytes = nb::module_::import_("shutil").attr("disk_usage")(target).attr("free");
    if (declared > free_bytes) {
        // Python text: the output directory may hold surrogates from the file system.
        nb::str msg = nb::str("Not enough free space to unpack output archive into {}: it holds {} "
                              "bytes, {} are free")
                          .format(target, declared, free_bytes);
        PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
        throw nb::python_error();
    }
}

// Calls fn() on the still open `file` and closes it; on an error of either,
// removes `path` too. The first error is the one raised.
template <class F>
void write_or_remove(nb::handle file, nb::handle path, F &&fn) {
    try {
        fn();
        file.attr("close")();
    } catch (nb::python_error &) {
        best_effort([&] { file.attr("close")(); });
        best_effort([&] { path.attr("unlink")("missing_ok"_a = true); });
        throw;
    }
}

// One member into `dest`: its bytes go to a file of their own beside it
// (zipfile raises when they are not the size or CRC the archive lists), which
// then replaces `dest` in one step.
void write_member(nb::handle zf, nb::handle info, nb::handle dest) {
    nb::object temp = beside(dest, unique_suffix(".tmp"));
    nb::object io = nb::module_::import_("io");
    nb::object out = io.attr("open")(temp, "xb");
    write_or_remove(out, temp, [&] {
        nb::object in = zf.attr("open")(info);
        CallOnExit close_in(in, "close");
        nb::module_::import_("shutil").attr("copyfileobj")(in, out, 1 << 20);
    });
    try {
        state().os_module.attr("replace")(temp, dest);
    } catch (nb::python_error &) {
        best_effort([&] { temp.attr("unlink")("missing_ok"_a = true); });
        throw;
    }
}

// The temporaries' names end in what unique_suffix(".tmp") gives: ".", 12
// lower-case hex digits, ".tmp".
constexpr size_t kTempTail = 1 + 12 + 4;

bool is_temporary_tail(std::string_view name) {
    if (name.size() <= kTempTail) return false;
    std::string_view tail = name.substr(name.size() - kTempTail);
    if (tail[0] != '.' || tail.substr(13) != ".tmp") return false;
    for (char c : tail.substr(1, 12))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string fs_text(nb::handle path) {
    nb::object encoded = state().os_module.attr("fsencode")(path);
    return std::string(PyBytes_AS_STRING(encoded.ptr()), (size_t)PyBytes_GET_SIZE(encoded.ptr()));
}

// A member's temporary that an unpacking killed before its rename left
// beside the member would stay among the outputs for good. Once this
// unpacking has placed every member, the temporaries beside its members that
// are named as write_member names them go (a file of the archive's own of
// such a name stays). Nothing else is touched: a user's "x.tmp", a link, or
// the temporary of a file that this archive does not hold.
void remove_left_temporaries(nb::handle target, const std::vector<Entry> &entries) {
    nb::object os = state().os_module;
    std::unordered_set<std::string> members;
    // The folder of each file member, and the stems of the temporaries that
    // write_member makes beside its files there.
    std::unordered_map<std::string, std::unordered_set<std::string>> stems;
    std::unordered_map<std::string, nb::object> folders;
    for (const Entry &e : entries) {
        std::string key = written_key(e.rel);
        if (e.is_dir || key.empty()) continue;
        nb::object dest = target / nb::str(key.data(), key.size());
        std::string folder = fs_text(dest.attr("parent"));
        std::string temp = fs_text(beside(dest, ".000000000000.tmp").attr("name"));
        members.insert(folder + "/" + fs_text(dest.attr("name")));
        stems[folder].insert(temp.substr(0, temp.size() - kTempTail));
        folders.emplace(folder, dest.attr("parent"));
    }
    for (auto &[folder, path] : folders) {
        nb::object names;
        try {
            names = os.attr("listdir")(os.attr("fsencode")(path));
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
            continue;
        }
        const auto &wanted = stems[folder];
        for (nb::handle raw : names) {
            std::string name(PyBytes_AS_STRING(raw.ptr()), (size_t)PyBytes_GET_SIZE(raw.ptr()));
            if (!is_temporary_tail(name) ||
                !wanted.count(name.substr(0, name.size() - kTempTail)) ||
                members.count(folder + "/" + name))
                continue;
            nb::object full = os.attr("path").attr("join")(os.attr("fsencode")(path), raw);
            best_effort([&] {
                nb::object st = os.attr("lstat")(full);
                nb::object is_reg = nb::module_::import_("stat").attr("S_ISREG")(
                    st.attr("st_mode"));
                if (truthy(is_reg)) os.attr("unlink")(full);
            });
        }
    }
}

void extract_open(nb::handle zf, nb::handle target) {
    std::string prefix = utf8(nb::str(target.attr("name"))) + "/";
    std::vector<Entry> entries;
    bool any_file = false, all_prefixed = true;
    for (nb::handle info : zf.attr("infolist")()) {
        Entry e;
        e.info = nb::borrow(info);
        e.name = utf8(nb::str(info.attr("filename")));
        e.is_dir = !e.name.empty() && e.name.back() == '/';
        if (!e.is_dir) {
            any_file = true;
            if (e.name.compare(0, prefix.size(), prefix) != 0) all_prefixed = false;
        }
        entries.push_back(std::move(e));
    }
    // An archive that already carries the directory's name as its top-level
    // folder is unpacked without doubling it: the folder is dropped from the
    // names, and the root stays the target so nothing reaches its siblings.
    bool strip = any_file && all_prefixed;
    for (Entry &e : entries)
        e.rel = without_empty_segments(strip && e.name.compare(0, prefix.size(), prefix) == 0
                                           ? e.name.substr(prefix.size())
                                           : e.name);

    nb::object croot = target.attr("resolve")();
    check_entries(entries, target, croot);
    refuse_without_room(entries, target);

    for (Entry &e : entries) {
        std::string key = written_key(e.rel);
        if (key.empty()) continue;  // the target itself, made above
        nb::object dest = target / nb::str(key.data(), key.size());
        if (e.is_dir) {
            dest.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
            continue;
        }
        dest.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        write_member(zf, e.info, dest);
    }
    remove_left_temporaries(target, entries);
}

}  // namespace

void extract_output_zip(nb::handle zip_path, nb::handle target_in) {
    nb::object path_cls = path_class();
    nb::object target = nb::isinstance(target_in, path_cls) ? nb::borrow(target_in)
                                                            : path_cls(target_in);
    target.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::object zf = nb::module_::import_("zipfile").attr("ZipFile")(zip_path, "r");
    try {
        extract_open(zf, target);
    } catch (...) {
        try {
            zf.attr("close")();
        } catch (nb::python_error &) {}
        throw;
    }
    zf.attr("close")();
}

void register_outputs_extract(nb::module_ &m) {
    m.def("_extract_output_zip", &extract_output_zip, "zip_path"_a.none(), "target"_a.none(),
          "Unpacks the zip archive `zip_path` into the directory `target` (created with its "
          "parents). When every file of the archive sits under a top-level folder named like "
          "`target`, that folder is dropped from the names, so it is not doubled. Every entry "
          "is checked before anything is written.\n\n"
          "Raises RuntimeError \"Unsafe output zip entry: <name>\" for a name that is absolute, "
          "has a \"..\" component, leads outside `target` (also through an existing link), "
          "repeats another entry or puts a file where another entry needs a directory; "
          "ValueError for an entry nested more than 255 folders deep; "
          "RuntimeError when the archive's declared size exceeds the free space at `target`; "
          "zipfile.BadZipFile for a file that is not a zip archive; OSError from the file "
          "system.");
}

}  // namespace nubera::workspace
