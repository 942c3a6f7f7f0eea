// download_outputs: a finished job's artifacts fetched on a worker pool, each
// into a file of its own download (taking over, and resuming by range, what an
// earlier download of the same artifact left), verified, moved or unpacked
// into place and acknowledged. Leans on the
// WorkspaceClient's Python methods, _sha256_file and _extract_output_zip.
#include "nubera/common/args.hpp"
#include "nubera/workspace/entry_args.hpp"
#include "nubera/workspace/job_id.hpp"
#include "nubera/workspace/manifest/text.hpp"
#include "nubera/workspace/upload/outputs.hpp"
#include "nubera/workspace/transfer/transfer.hpp"
#include "nubera/workspace/upload/pool.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include <nanobind/stl/string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

struct DownloadRun {
    nb::object client;
    nb::object on_file;
    nb::object output_dir;  // None or a Path
    nb::object root;  // the output directory, resolved
    nb::list results;
    long long total = 0;
    bool native = false;  // the client downloads with WorkspaceClient's own method
    RunStop stopped;  // set on Ctrl-C: queued artifacts are not started, running ones end
    std::mutex lock;  // guards done; never held while Python runs
    long long done = 0;

    void progress(nb::handle art) {
        if (on_file.is_none()) return;
        long long value;
        {
            std::lock_guard<std::mutex> guard(lock);
            value = ++done;
        }
        best_effort([&] { on_file(art, value, total); });
    }
};

// A destination must be text that can be encoded: the checks below compare
// it as UTF-8, and a lone surrogate names no file of this system.
nb::str encodable(nb::str text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) return text;
    nb::python_error cause;
    nb::object err = nb::borrow(PyExc_ValueError)(
        nb::str("Output path {!r} cannot be encoded ({}); nothing was downloaded")
            .format(text, cause.value()));
    PyException_SetCause(err.ptr(), cause.value().inc_ref().ptr());
    PyErr_SetObject(PyExc_ValueError, err.ptr());
    throw nb::python_error();
}

// A path as UTF-8 bytes for comparing paths: lossless also for the surrogates
// that the file system's undecodable bytes become in an output directory.
std::string path_key(nb::handle path) {
    PyObject *b = PyUnicode_AsEncodedString(nb::str(path).ptr(), "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
    nb::object owned = nb::steal(b);
    return std::string(PyBytes_AS_STRING(b), (size_t)PyBytes_GET_SIZE(b));
}

nb::str shallow_enough(nb::str text) {
    long long folders = folders_of(nb::cast<std::string>(text));
    if (folders <= kMaxOutputFolders) return text;
    nb::str msg = nb::str("Output path {!r} is nested {} folders deep, more than the {} a download "
                          "makes; nothing was downloaded")
                      .format(text, folders, kMaxOutputFolders);
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw nb::python_error();
}

// save_to when set, else relpath, as text; empty when neither is set.
nb::str destination_text(nb::handle art) {
    nb::object save_to = get(art, "save_to");
    if (truthy(save_to)) return shallow_enough(encodable(nb::str(save_to)));
    nb::object relpath = get(art, "relpath");
    if (truthy(relpath)) return shallow_enough(encodable(nb::str(relpath)));
    return nb::str("");
}

[[noreturn]] void unsafe_path(nb::handle text, nb::handle cause = nb::handle()) {
    raise_with_cause(PyExc_RuntimeError, "Unsafe output path: " + nb::cast<std::string>(text),
                     cause);
}

// A destination must name something strictly inside the output directory:
// an empty one, "." or one that resolves to the directory itself would put
// the ".part" file beside the directory, outside it.
bool refused_as_text(nb::handle text) {
    std::string s = nb::cast<std::string>(text);
    if (s.empty() || s[0] == '/' || s[0] == '\\') return true;
    nb::object rel = path_class()(text);
    if (truthy(rel.attr("is_absolute")())) return true;
    for (nb::handle part : rel.attr("parts"))
        if (nb::cast<std::string>(nb::str(part)) == "..") return true;
    return false;
}

nb::object target_of(const DownloadRun &run, nb::handle text) {
    nb::object rel = path_class()(text);
    return run.output_dir.is_none() ? rel : nb::object(run.output_dir / rel);
}

// The target of an artifact, after every containment test.
nb::object checked_target(const DownloadRun &run, nb::handle text) {
    if (refused_as_text(text)) unsafe_path(text);
    nb::object target = target_of(run, text);
    nb::object resolved = target.attr("resolve")();
    try {
        resolved.attr("relative_to")(run.root);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        unsafe_path(text, e.value());
    }
    if (resolved.equal(run.root)) unsafe_path(text);
    return target;
}

void remove_file(nb::handle path) { path.attr("unlink")("missing_ok"_a = true); }

nb::object size_of(nb::handle path) { return path.attr("stat")().attr("st_size"); }

// The file one artifact's download writes. "<name>.part" when no other
// download holds it: what an earlier call left there is continued, and what
// this one leaves (a killed process included) is continued by the next. The
// hold is an advisory lock (flock) for the length of the download, so two
// downloads into one folder, in one process or two, never write one file, and
// what is renamed into place is the very file that was verified. A download
// that finds the name held writes a file of its own, never continued.
class PartFile {
public:
    explicit PartFile(nb::handle target)
        : kept_(beside(target, ".part")), meta_(beside(target, ".part.meta")) {
        if (hold(fs_bytes(kept_))) {
            path_ = kept_;
        } else {
            path_ = beside(target, unique_suffix(".part"));
        }
    }
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    // The file to write.
    const nb::object &path() const { return path_; }
    // Its record; None for a file of this download's own.
    nb::object meta() const { return held() ? meta_ : nb::none(); }
    // Whether the file is "<name>.part", continued across calls.
    bool held() const { return fd_ >= 0; }

private:
    // Locks the file under `path_fs` (made when missing) without waiting;
    // false when another download holds it, or it is no regular file.
    bool hold(const std::string &path_fs) {
        nb::gil_scoped_release unlocked;
        int fd = ::open(path_fs.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        struct stat held, named;
        // The holder before may have renamed or removed the file since it was
        // opened here: only the one that stands under the name counts.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 ||
            !S_ISREG(held.st_mode) || ::stat(path_fs.c_str(), &named) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }

    nb::object kept_, meta_, path_;
    int fd_ = -1;
};

void empty_file(nb::handle path) { state().os_module.attr("truncate")(path, 0); }

// The record beside a ".part" file of the artifact it holds the beginning
// of: a later call continues it only for the same digest (and declared size).
nb::object declared_size(nb::handle art) {
    nb::object size = get(art, "size");
    if (nb::isinstance<nb::bool_>(size) || !nb::isinstance<nb::int_>(size)) return nb::none();
    if (size < nb::int_(0)) return nb::none();
    return size;
}

bool record_matches(nb::handle meta, nb::handle sha, nb::handle size, nb::handle part) {
    try {
        nb::object text = meta.attr("read_text")("encoding"_a = "utf-8");
        nb::object rec = nb::module_::import_("json").attr("loads")(text);
        if (!nb::isinstance<nb::dict>(rec)) return false;
        if (!get(rec, "sha256").equal(sha) || !get(rec, "size").equal(size)) return false;
        nb::object have = part.attr("stat")().attr("st_size");
        return !(have <= nb::int_(0)) && (size.is_none() || !(have > size));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        return false;  // no record, or one that cannot be read: start again
    }
}

// Leaves the held ".part" file's bytes in place only when they may be
// continued; returns whether they were. Without a digest nothing could tell
// a foreign beginning from the artifact's own, so such an artifact always
// starts from byte 0. The file is emptied, never removed, so the lock on it
// stays the lock on the file written.
bool prepare_part(nb::handle art, nb::handle sha, const PartFile &part) {
    if (!part.held()) return false;
    nb::object meta = part.meta();
    if (!truthy(sha)) {
        empty_file(part.path());
        best_effort([&] { remove_file(meta); });
        return false;
    }
    nb::object size = declared_size(art);
    if (record_matches(meta, sha, size, part.path())) return true;
    empty_file(part.path());
    nb::dict rec;
    rec["sha256"] = sha;
    rec["size"] = size;
    best_effort([&] {
        meta.attr("write_text")(nb::module_::import_("json").attr("dumps")(rec),
                                "encoding"_a = "utf-8");
    });
    return false;
}

// Removes the download's file and its record (a held file's only).
void drop_part(const PartFile &part) {
    best_effort([&] { remove_file(part.path()); });
    if (part.held()) best_effort([&] { remove_file(part.meta()); });
}

nb::str digest_of(nb::handle path) {
    nb::object result = module_attr("_sha256_file")(path);
    return nb::str(nb::object(result[0]));
}

nb::str head12(nb::handle text) { return nb::str(text.attr("__getitem__")(nb::slice(0, 12))); }

[[noreturn]] void raise_runtime(nb::handle msg) {
    PyErr_SetObject(PyExc_RuntimeError, msg.ptr());  // the text as it is, never formatted again
    throw nb::python_error();
}

// The name an artifact is reported under: its destination, else its place
// in the manifest.
nb::str shown_name(nb::str text, long long idx) {
    return nb::len(text) ? text : nb::str("#{}").format(idx);
}

// The most bytes an artifact's ".part" file may be filled with: its listed
// size, else OUTPUT_MAX_BYTES. The size is checked once the file is written
// all the same: a client of another kind is not bounded on the way.
long long size_bound(nb::handle size) {
    if (!size.is_none()) return to_ll(size, "the listed size");
    return std::max(0LL, int_setting("OUTPUT_MAX_BYTES"));
}

// Downloads the artifact into its ".part" file, never past `limit` bytes when
// the client is our own; returns the file's SHA-256 when one is wanted,
// computed on the way when the client is our own.
nb::str fetch(const DownloadRun &run, nb::handle url, nb::handle part, bool want_digest,
              const BodyRules &rules) {
    if (run.native)
        return nb::str(
            download_artifact_bounded(run.client, url, part, rules, want_digest).c_str());
    run.client.attr("download_artifact_to_file")(url, part);
    return want_digest ? digest_of(part) : nb::str("");
}

// After a failed fetch, the ".part" file and its record stay only when a
// later call can continue them: the artifact has a digest and some of its
// bytes arrived. Anything else (a refused or redirected request, an
// artifact without a digest, a file of this download's own) leaves nothing
// behind.
void drop_unusable_part(bool has_digest, const PartFile &part) {
    bool usable = false;
    best_effort([&] { usable = part.held() && has_digest && size_of(part.path()) > nb::int_(0); });
    if (!usable) drop_part(part);
}

// fetch(), tidying up after a failure.
nb::str fetch_or_tidy(const DownloadRun &run, nb::handle url, const PartFile &part,
                      bool want_digest, const BodyRules &rules) {
    try {
        return fetch(run, url, part.path(), want_digest, rules);
    } catch (nb::python_error &) {
        drop_unusable_part(want_digest, part);
        throw;
    }
}

void download_one(DownloadRun &run, long long idx, nb::handle art) {
    if (run.stopped) return;
    nb::str text = destination_text(art);
    nb::object url = get(art, "download_url");
    // An artifact that cannot be fetched is not saved: that fails the call.
    if (!truthy(url))
        raise_runtime(nb::str("No download URL for output {}").format(shown_name(text, idx)));
    nb::object target = checked_target(run, text);
    target.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    const PartFile part(target);
    nb::object sha_raw = get(art, "sha256");
    // Hex digits are compared without regard to case.
    nb::str sha = truthy(sha_raw) ? nb::str(nb::str(sha_raw).attr("lower")()) : nb::str("");
    nb::object size = declared_size(art);
    const bool want_digest = nb::len(sha) > 0;

    // A coded body is kept as stored only where a digest or size checks it.
    const BodyRules rules{size_bound(size), !want_digest && size.is_none(),
                          "output " + nb::cast<std::string>(shown_name(text, idx)),
                          size.is_none() ? "allowed by OUTPUT_MAX_BYTES" : "listed"};
    bool resumed = prepare_part(art, sha, part);
    nb::str got = fetch_or_tidy(run, url, part, want_digest, rules);
    auto size_differs = [&](nb::handle have) { return !size.is_none() && !py_eq(have, size); };
    auto differs = [&] {
        return size_differs(size_of(part.path())) || (want_digest && !got.equal(sha));
    };
    if (resumed && differs()) {
        // The kept beginning may not have been this artifact's after all.
        empty_file(part.path());
        got = fetch_or_tidy(run, url, part, want_digest, rules);
    }
    if (differs()) {
        nb::object have = size_of(part.path());
        drop_part(part);
        if (size_differs(have))
            raise_runtime(nb::str("Size mismatch for output {}: expected {} bytes, got {}")
                              .format(text, size, have));
        raise_runtime(nb::str("Checksum mismatch for output {}: expected {}, got {}")
                          .format(text, head12(nb::str(sha_raw)), head12(got)));
    }
    if (truthy(get(art, "is_directory"))) {
        try {
            module_attr("_extract_output_zip")(part.path(), target);
        } catch (nb::python_error &e) {
            // An archive refused as it stands would be refused again: a
            // later call fetches it afresh. An interrupt keeps it for then.
            if (is_ordinary(e))
                drop_part(part);
            else
                drop_unusable_part(want_digest, part);
            throw;
        }
        best_effort([&] { remove_file(part.path()); });
    } else {
        try {
            state().os_module.attr("replace")(part.path(), target);
        } catch (nb::python_error &) {
            if (!part.held()) best_effort([&] { remove_file(part.path()); });
            throw;
        }
    }
    if (part.held()) best_effort([&] { remove_file(part.meta()); });
    run.results[(size_t)idx] = target;
    run.progress(art);
}

// A target inside another artifact's target (a file "d/x" beside a
// directory artifact "d") would be written by both steps, the winner
// depending on timing: refused like a shared file.
void refuse_nested_targets(const std::vector<std::pair<nb::object, std::string>> &targets) {
    // Keyed by path_key, so an output directory holding undecodable bytes
    // compares as it is spelled; the message is built as Python text.
    std::map<std::string, std::pair<nb::object, std::string>>
        by_path;  // key -> (target, destination)
    for (const auto &[resolved, text] : targets)
        by_path.emplace(path_key(resolved), std::make_pair(resolved, text));
    for (const auto &[resolved, text] : targets) {
        for (nb::handle parent : resolved.attr("parents")) {
            auto outer = by_path.find(path_key(parent));
            if (outer == by_path.end()) continue;
            const auto &[outer_target, outer_text] = outer->second;
            nb::str msg =
                nb::str("Output artifacts '{}' and '{}' would be written one inside the other "
                        "({} lies in {}); nothing was downloaded")
                    .format(nb::str(outer_text.c_str()), nb::str(text.c_str()), resolved,
                            outer_target);
            PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
            throw nb::python_error();
        }
    }
}

// Destinations that the collision step could not separate (same relpath, or
// two spellings of one path) must not share a ".part" file, nor lie inside
// one another: the call is refused before anything is fetched. Destinations
// refused as unsafe are left to their own step, which raises for them.
void refuse_shared_files(const DownloadRun &run, nb::handle artifacts) {
    std::map<std::string, std::string> owner;  // file -> destination text
    std::vector<std::pair<nb::object, std::string>> targets;
    for (nb::handle art : artifacts) {
        if (!truthy(get(art, "download_url"))) continue;
        nb::str text = destination_text(art);
        nb::object resolved;
        try {
            if (refused_as_text(text)) continue;
            resolved = target_of(run, text).attr("resolve")();
            resolved.attr("relative_to")(run.root);
            if (resolved.equal(run.root)) continue;
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            continue;
        }
        std::string mine = nb::cast<std::string>(text);
        targets.emplace_back(resolved, mine);
        for (nb::object file :
             {resolved, beside(resolved, ".part"), beside(resolved, ".part.meta")}) {
            std::string key = path_key(file);
            auto [it, fresh] = owner.emplace(key, mine);
            if (!fresh && it->second != mine) {
                nb::str msg =
                    nb::str("Output artifacts '{}' and '{}' would be written to the same file {}; "
                            "nothing was downloaded")
                        .format(nb::str(it->second.c_str()), text, file);
                PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
                throw nb::python_error();
            }
            if (!fresh && it->second == mine) {
                std::string msg =
                    "Output destination '" + mine +
                    "' was requested by more than one artifact; nothing was downloaded";
                throw nb::builtin_exception(nb::exception_type::runtime_error, msg.c_str());
            }
        }
    }
    refuse_nested_targets(targets);
}

// Artifacts that ask for one destination get their workspace paths instead,
// so none overwrites another.
void separate_collisions(nb::handle artifacts) {
    std::map<std::string, long long> counts;
    for (nb::handle art : artifacts) {
        std::string text = nb::cast<std::string>(destination_text(art));
        if (!text.empty()) ++counts[text];
    }
    std::vector<std::string> colliding;  // sorted, as the map is
    for (auto &[text, n] : counts)
        if (n > 1) colliding.push_back(text);
    if (colliding.empty()) return;
    for (nb::handle art : artifacts) {
        std::string text = nb::cast<std::string>(destination_text(art));
        if (!std::binary_search(colliding.begin(), colliding.end(), text)) continue;
        nb::object relpath = get(art, "relpath");
        if (truthy(relpath)) art["save_to"] = relpath;
    }
    std::string shown;
    for (size_t i = 0; i < colliding.size() && i < 3; ++i) shown += (i ? ", " : "") + colliding[i];
    log_at("warning",
           "%d output destination(s) were requested for more than one file (%s); saving those "
           "artifacts "
           "under their workspace paths instead so none are lost.",
           (long long)colliding.size(), nb::str(shown.c_str()));
}

bool is_mapping(nb::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    int r = PyObject_IsInstance(value.ptr(),
                                nb::module_::import_("collections.abc").attr("Mapping").ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A JSON type name for what the service sent in place of another.
nb::str json_kind(nb::handle value) {
    if (value.is_none()) return nb::str("null");
    if (nb::isinstance<nb::bool_>(value)) return nb::str("a boolean");
    if (nb::isinstance<nb::str>(value)) return nb::str("a string");
    if (nb::isinstance<nb::int_>(value) || nb::isinstance<nb::float_>(value))
        return nb::str("a number");
    if (nb::isinstance<nb::list>(value) || nb::isinstance<nb::tuple>(value))
        return nb::str("a list");
    if (is_mapping(value)) return nb::str("an object");
    return nb::str("a {}").format(nb::str(value.type().attr("__name__")));
}

[[noreturn]] void malformed_manifest(nb::handle how) {
    raise_runtime(
        nb::str("The outputs manifest is malformed: {}; nothing was downloaded").format(how));
}

// The manifest's artifacts: an object whose "artifacts" (missing or null for
// none) is a list of objects. Anything else is refused before a download
// starts or the outputs are acknowledged.
nb::list listed_artifacts(nb::handle manifest) {
    if (!is_mapping(manifest))
        malformed_manifest(nb::str("the answer is {}, not an object").format(json_kind(manifest)));
    nb::object listed = get(manifest, "artifacts");
    if (listed.is_none()) return nb::list();
    if (!PyList_Check(listed.ptr()) && !PyTuple_Check(listed.ptr()))
        malformed_manifest(nb::str("\"artifacts\" is {}, not a list").format(json_kind(listed)));
    nb::list artifacts = nb::list(listed);
    for (size_t i = 0; i < nb::len(artifacts); ++i) {
        nb::object entry = artifacts[i];
        if (!is_mapping(entry))
            malformed_manifest(
                nb::str("artifact #{} is {}, not an object").format(i, json_kind(entry)));
        // Texts stay texts: a list or a number is never turned into a file
        // name or a URL by its printed form.
        for (const char *field : {"download_url", "save_to", "relpath", "sha256"}) {
            nb::object value = get(entry, field);
            if (!value.is_none() && !PyUnicode_Check(value.ptr()))
                malformed_manifest(nb::str("artifact #{} \"{}\" is {}, not a string")
                                       .format(i, nb::str(field), json_kind(value)));
        }
        // A listed size bounds and checks what is saved, and "is_directory"
        // decides whether the body is unpacked: neither is guessed from
        // another kind ("5000", 5000.0, "false").
        nb::object size = get(entry, "size");
        bool whole = nb::isinstance<nb::int_>(size) && !nb::isinstance<nb::bool_>(size);
        if (!size.is_none() && !whole)
            malformed_manifest(nb::str("artifact #{} \"size\" is {}, not a size in bytes")
                                   .format(i, json_kind(size)));
        if (whole && size < nb::int_(0))
            malformed_manifest(
                nb::str("artifact #{} \"size\" is negative, not a size in bytes").format(i));
        nb::object is_directory = get(entry, "is_directory");
        if (!is_directory.is_none() && !nb::isinstance<nb::bool_>(is_directory))
            malformed_manifest(nb::str("artifact #{} \"is_directory\" is {}, not true or false")
                                   .format(i, json_kind(is_directory)));
    }
    return artifacts;
}

void check_download_args(nb::handle client, nb::handle output_dir, nb::handle on_file,
                         nb::handle max_workers) {
    if (!nb::isinstance(client, module_attr("WorkspaceClient")) &&
        !nb::hasattr(client, "get_outputs_manifest")) {
        PyErr_Format(PyExc_TypeError, "client must be a WorkspaceClient, got %s",
                     Py_TYPE(client.ptr())->tp_name);
        throw nb::python_error();
    }
    if (!output_dir.is_none() && !PyUnicode_Check(output_dir.ptr()) &&
        !(nb::hasattr(output_dir, "__fspath__") && !PyBytes_Check(output_dir.ptr()))) {
        PyErr_Format(PyExc_TypeError, "output_dir must be a str, an os.PathLike or None, got %s",
                     Py_TYPE(output_dir.ptr())->tp_name);
        throw nb::python_error();
    }
    entry_args::output_directory(output_dir, "output_dir");
    args::optional_callable(on_file, "on_file");
    if (!max_workers.is_none() &&
        (PyBool_Check(max_workers.ptr()) || !PyLong_Check(max_workers.ptr()))) {
        PyErr_Format(PyExc_TypeError, "max_workers must be an int or None, got %s",
                     Py_TYPE(max_workers.ptr())->tp_name);
        throw nb::python_error();
    }
}

nb::object py_download_outputs(nb::handle job_id, nb::handle client, nb::handle output_dir_in,
                               nb::handle on_file, nb::handle max_workers) {
    check_job_id(job_id);
    // Checked before any request, also when there turns out to be nothing to fetch.
    check_download_args(client, output_dir_in, on_file, max_workers);
    long long width = int_setting("OUTPUT_DOWNLOAD_FANOUT");
    if (!max_workers.is_none() && truthy(max_workers)) width = to_ll(max_workers, "max_workers");
    if (width < 0) {
        PyErr_Format(PyExc_ValueError, "max_workers must be at least 0, got %R", max_workers.ptr());
        throw nb::python_error();
    }
    auto run = std::make_shared<DownloadRun>();
    nb::object path_cls = path_class();
    run->client = nb::borrow(client);
    run->native = downloads_natively(client);
    run->on_file = nb::borrow(on_file);
    run->output_dir = output_dir_in.is_none() || nb::isinstance(output_dir_in, path_cls)
                          ? nb::borrow(output_dir_in)
                          : path_cls(output_dir_in);

    nb::list artifacts = listed_artifacts(client.attr("get_outputs_manifest")(job_id));
    run->total = (long long)nb::len(artifacts);
    for (long long i = 0; i < run->total; ++i) run->results.append(nb::none());

    separate_collisions(artifacts);
    if (run->total > 0) {
        run->root = (run->output_dir.is_none() ? path_cls(".") : run->output_dir).attr("resolve")();
        refuse_shared_files(*run, artifacts);
        width = std::max(1LL, std::min(width, run->total));
        TaskPool pool(width, "nubera-download", stop_of(run));
        for (long long i = 0; i < run->total; ++i) {
            nb::object art = artifacts[(size_t)i];
            pool.submit(nb::cpp_function([run, i, art]() { download_one(*run, i, art); }));
        }
        pool.finish();
    }
    best_effort([&] { client.attr("ack_outputs")(job_id); });
    nb::list saved;
    for (nb::handle r : run->results)
        if (!r.is_none()) saved.append(r);
    return saved;
}

}  // namespace

nb::object beside(nb::handle target, std::string_view suffix) {
    nb::object os = state().os_module;
    nb::object encoded = os.attr("fsencode")(target.attr("name"));
    char *data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &n) != 0) throw nb::python_error();
    std::string name(data, (size_t)n), out;
    if (name.size() + suffix.size() <= kMaxNameBytes) {
        out = name + std::string(suffix);
    } else {
        nb::object digest = nb::module_::import_("hashlib").attr("sha256")(encoded);
        std::string tag = "~" + nb::cast<std::string>(digest.attr("hexdigest")()).substr(0, 16);
        size_t keep = kMaxNameBytes - std::min(kMaxNameBytes, suffix.size() + tag.size());
        // Cut where a character starts, so the name stays readable text.
        while (keep > 0 && ((unsigned char)name[keep] & 0xC0) == 0x80) --keep;
        out = name.substr(0, keep) + tag + std::string(suffix);
    }
    return target.attr("with_name")(os.attr("fsdecode")(nb::bytes(out.data(), out.size())));
}

std::string unique_suffix(std::string_view ext) {
    nb::object token = nb::module_::import_("secrets").attr("token_hex")(6);
    return "." + nb::cast<std::string>(token) + std::string(ext);
}

long long folders_of(std::string_view path) {
    long long names = 0;
    size_t start = 0;
    bool last_named = false;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view name = path.substr(start, end - start);
        last_named = !name.empty() && name != ".";
        if (last_named) ++names;
        start = end + 1;
    }
    // The last name is the file itself unless the path ends in a separator.
    return last_named ? std::max(0LL, names - 1) : names;
}

void register_outputs_download(nb::module_ &m) {
    m.def("download_outputs", &py_download_outputs, "job_id"_a.none(), "client"_a.none(),
          nb::kw_only(), "output_dir"_a.none() = nb::none(), "on_file"_a.none() = nb::none(),
          "max_workers"_a.none() = nb::none(),
          nb::sig("def download_outputs(job_id: Union[str, int], client: WorkspaceClient, *, "
                  "output_dir: Union[str, os.PathLike[str], None] = None, "
                  "on_file: Optional[Callable[[dict[str, Any], int, int], object]] = None, "
                  "max_workers: Optional[int] = None) -> list[Path]"),
          "Downloads the outputs of job `job_id` through `client` (a WorkspaceClient) and returns "
          "the "
          "paths of the saved artifacts in manifest order.\n\n"
          "Each artifact is fetched into a file of its own beside its destination (a download "
          "left unfinished by an earlier call waits as \"<name>.part\" and is continued when it "
          "belongs to the same artifact), checked against its SHA-256 (hex digits in either case) "
          "and its listed size, then that very file is moved into place, or unpacked there when "
          "it is a directory (each file of it written whole or not at all). A \"<name>.part\" "
          "that another download is writing is left to it: this one writes a file of its own, so "
          "calls downloading into one folder at once each save only the file they checked. Names "
          "too long for a suffix are cut short for the files beside the destination. A download "
          "never writes more than the listed size, or OUTPUT_MAX_BYTES "
          "when none is listed: a longer body stops there with RuntimeError. A body that the store "
          "sent with a Content-Encoding (other than identity) is kept as stored only when a digest "
          "or size checks it, and refused otherwise. Artifacts that ask for one destination are "
          "saved under their workspace paths "
          "instead. The outputs are acknowledged only when every artifact was saved.\n\n"
          "output_dir: directory the destinations are relative to (a Path or anything Path "
          "accepts); None for the current working directory.\n"
          "on_file: None or a callable on_file(artifact, done, total) called once per saved "
          "artifact; its errors are ignored.\n"
          "max_workers: width of the download pool; None or 0 for OUTPUT_DOWNLOAD_FANOUT.\n\n"
          "Raises TypeError or ValueError, before any request, for a `job_id` that is not a "
          "non-empty "
          "str or an int, or another argument of the wrong kind (naming it); RuntimeError \"Unsafe "
          "output path: <destination>\" for a destination that is "
          "empty, absolute, has a \"..\" component or leads outside `output_dir`; RuntimeError "
          "\"Checksum mismatch for output ...\" or \"Size mismatch for output ...\" for a download "
          "that "
          "does not match its digest or listed size (its partial file is removed); RuntimeError "
          "\"No download URL for output <destination>\" for an artifact that cannot be fetched; "
          "RuntimeError \"The outputs manifest is malformed: ...\" when the service's answer is "
          "not an "
          "object whose \"artifacts\" is a list of objects, or an artifact's texts are not texts, "
          "its \"size\" not an integer >= 0 or its \"is_directory\" not true or false (before "
          "any download); "
          "RuntimeError when two artifacts would be written to the same file, or one inside the "
          "other's destination (before anything is downloaded); ValueError \"Output path ... is "
          "nested N folders deep ...\" for a destination in more than 255 folders (before "
          "anything is downloaded or made); and the client's HTTP errors. A "
          "failed "
          "download leaves its \".part\" file (and its record) only when a later call can continue "
          "it. "
          "Ctrl-C stops the running downloads within a moment, keeping what arrived for the next "
          "call, "
          "and acknowledges nothing. The first failure is raised after every "
          "other artifact has finished.");
}

}  // namespace nubera::workspace
