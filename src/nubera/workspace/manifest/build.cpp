// build_manifest: root resolution, the ignore list, staging (root mirror and
// uploads, size cap) on the native walk, whose listed files get their Paths
// while the walk goes on, the advice it logs, then resolution
// (manifest/resolve.cpp); also defines WorkspaceTooLargeError.
#include "nubera/common/args.hpp"
#include "nubera/workspace/manifest/resolve.hpp"
#include "nubera/workspace/manifest/hash.hpp"
#include "nubera/workspace/manifest/records.hpp"
#include "nubera/workspace/manifest/text.hpp"
#include "nubera/workspace/manifest/walk.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include <structmember.h>
#include <unistd.h>

#include <memory>
#include <deque>
#include <thread>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

// Lexical os.path.abspath on bytes (POSIX rules).
std::string abspath(const std::string &p, const std::string &cwd) {
    // A relative path is joined to cwd. An empty p gives cwd + "/", which normalises to cwd
    // itself.
    std::string path = (!p.empty() && p[0] == '/') ? p : cwd + "/" + p;
    // Exactly two leading slashes are kept as they are, while three or more collapse to one: '//a'
    // stays '//a', '///a' becomes '/a'.
    bool double_root = path.size() >= 2 && path[0] == '/' && path[1] == '/' &&
                       (path.size() == 2 || path[2] != '/');
    std::vector<std::string> parts;
    size_t i = 0;
    // Using <= lets a trailing empty segment be seen and skipped. When j reaches the end, i
    // becomes size + 1 and the loop stops.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string seg = path.substr(i, j - i);
        // Empty segments from repeated slashes, and '.' segments, are dropped.
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            // '..' at the root is dropped rather than climbing above it: '/a/../../b' gives '/b'.
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    // With no parts left the result is the root alone, e.g. '/..' gives '/'.
    std::string out = double_root ? "//" : "/";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}

// False when os.path.abspath would return the text unchanged.
bool needs_abspath(const std::string &p) {
    // Empty or relative text always needs the join with cwd.
    if (p.empty() || p[0] != '/') return true;
    if (p.find("//") != std::string::npos) return true;
    if (p.size() > 1 && p.back() == '/') return true;
    // Each '/.' followed by the end or '/', or by a second '.' and then the end or '/', marks a
    // '.' or '..' segment. So '/a/./b' and '/a/..' need work, while '/a/.hidden' does not.
    for (size_t i = p.find("/."); i != std::string::npos; i = p.find("/.", i + 1)) {
        size_t j = i + 2;
        if (j == p.size() || p[j] == '/') return true;
        if (p[j] == '.' && (j + 1 == p.size() || p[j + 1] == '/')) return true;
    }
    return false;
}

// Thrown by add_file when the running total passes the cap, carrying the relpath that tipped it.
// It is turned into WorkspaceTooLargeError by raise_too_large, with the GIL held.
struct TooLarge {
    std::string rel;
};

// Two different local files staged at one relpath: the job would get only
// one of them.
struct SharedRelpath {
    std::string rel;  // wtf8
    std::string first, second;  // the local paths (bytes), in staging order
};

// Whether two paths lead to one file (a hard link, or one path through a
// symbolic link), which may well be staged at one relpath twice.
bool same_file(const std::string &a, const std::string &b) {
    // If stat fails on either path, the two count as different files, so add_file refuses the
    // pair.
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A listed file's staging entry, its strings moved out of `e`.
void fill_staged(Staged &s, WalkEntry &e, int dir, const std::string &cwd) {
    // The key is derived after the path has moved into s.local. An empty key falls back to the
    // local bytes read as wtf8. The key is made absolute lexically only when needs_abspath says
    // abspath would change it.
    s.local = std::move(e.path);
    s.key = e.key.empty() ? wtf8_from_fs(s.local) : std::move(e.key);
    if (needs_abspath(s.key)) s.key = abspath(s.key, wtf8_from_fs(cwd));
    s.rel = std::move(e.rel);
    s.dir = dir;
    s.name = std::move(e.name);
}

// Holds the state of one build_manifest call. The staging list lives in a deque whose string_views
// are the keys of the relpath and key maps, and objs_ holds the parallel Python objects. The cap
// kind is chosen once, and the Path makers are kept per directory. The destructor joins the
// staging thread, so no exception out of run leaves it running.
class Build {
public:
    Build(nb::handle spec) : spec_(nb::borrow(spec)) {
        char buf[4096];
        // If getcwd fails, cwd_ stays empty, and relative keys are then joined to '/' alone.
        if (getcwd(buf, sizeof buf)) cwd_ = buf;
        // The cap is classified once. None, or an int above the long long range, means no limit.
        // An int below that range clamps to LLONG_MIN, so any total exceeds it. Any other type is
        // compared through Python at each check.
        cap_ = spec_.attr("max_size_bytes");
        if (cap_.is_none()) {
            cap_kind_ = None;
        } else if (PyLong_Check(cap_.ptr())) {
            int overflow = 0;
            cap_int_ = PyLong_AsLongLongAndOverflow(cap_.ptr(), &overflow);
            if (overflow > 0)
                cap_kind_ = None;
            else if (overflow < 0) {
                cap_kind_ = Int;
                cap_int_ = LLONG_MIN;
            } else
                cap_kind_ = Int;
        } else {
            cap_kind_ = Other;
        }
    }

    ~Build() { finish_staging(); }
    Build(const Build &) = delete;
    Build &operator=(const Build &) = delete;

    nb::object run(nb::handle extra_ignore);

private:
    enum CapKind { None, Int, Other };

    nb::object resolve_root();
    nb::list compose_ignore(nb::handle user_ignore, nb::handle extra_ignore);
    void stage_walk(nb::handle dir, const std::string &base_rel, bool follow,
                    const std::optional<std::string> &target_prefix);
    void stage_upload(nb::handle up, size_t index);
    // The root mirror's listed files are moved into the staging list on a
    // native thread while the advice is given; finish_staging() waits for it
    // before anything else reads the list (GIL released meanwhile).
    void start_staging(std::vector<std::vector<WalkEntry>> listed, std::vector<int> dir_of,
                       size_t count);
    void move_listed();
    void finish_staging();
    std::vector<std::vector<WalkEntry>> staging_listed_;
    std::vector<int> staging_dir_of_;
    size_t staging_count_ = 0;
    std::thread staging_;
    // add_file; `size` < 0 means unknown. Returns false when the relpath was taken.
    void add_file(Staged s, nb::object local_obj, nb::object to, long long size);
    void fill_sets();
    bool sets_pending_ = false;
    bool interrupted_ = false;
    bool cap_exceeded();
    void raise_too_large(const std::string &rel);
    [[noreturn]] void raise_shared_relpath(const SharedRelpath &shared);
    void advise();
    nb::object make_local_path(size_t i);
    nb::list pending_list();

    nb::object spec_;
    nb::object root_;  // resolved root Path or None
    std::string cwd_;
    nb::object cap_;
    CapKind cap_kind_ = None;
    long long cap_int_ = 0;
    nb::list ignore_;
    std::unique_ptr<IgnoreList> native_ignore_;

    std::deque<Staged> staged_;  // stable addresses: the sets below view into it
    StagedObjects objs_;
    // Relpath -> index of the entry staged at it.
    std::unordered_map<std::string_view, uint32_t> seen_relpaths_;
    long long accumulated_ = 0;
    // Local key -> index of its first staged entry (counted once), and the
    // later entries of keys staged at several relpaths, by first index.
    std::unordered_map<std::string_view, uint32_t> counted_;
    std::map<uint32_t, std::vector<uint32_t>> extra_relpaths_;
    struct DirPath {
        nb::object path;  // made lazily
        nb::object drv, root, parts;  // its layout, when children are made natively
        nb::object child;  // otherwise its bound child-path maker
    };
    std::vector<DirPath> dirs_;  // per walked directory
    nb::object drv_name_, root_name_, parts_name_;
    nb::object no_args_;
    // Where a child Path's `_drv`, `_root` and `_parts` are stored, for the
    // type `slots_type_`: plain member slots behind the generic setattr are
    // filled in directly, as that setattr would; -1 when the type's are not.
    PyTypeObject *slots_type_ = nullptr;
    Py_ssize_t slot_offsets_[3] = {-1, -1, -1};
    void find_slots(PyTypeObject *type);
    void make_dir_path(int d);
    void fill_dir_path(DirPath &dir, const std::string &p);
    nb::object child_path(const DirPath &dir, const std::string &name);
    std::vector<std::string> dir_strings_;  // their file-name bytes
    // Made while the root mirror is listed (GIL held): per listed file
    // (WalkEntry::made), its Path and relpath text.
    void make_early_objects(const std::vector<ListedDir> &batch);
    std::vector<nb::object> early_paths_, early_rels_;

public:
    std::deque<Staged> &staged() { return staged_; }
    StagedObjects &objs() { return objs_; }
    nb::object root() const { return root_; }
    nb::object local_path(size_t i) { return make_local_path(i); }
};

nb::object Build::resolve_root() {
    nb::object root = spec_.attr("root");
    // An unset root means no root when uploads are given, and the detected project root otherwise.
    if (nb::isinstance(root, module_attr("_UnsetRoot"))) {
        if (truthy(spec_.attr("uploads"))) return nb::none();
        return module_attr("detect_project_root")();
    }
    root = spec_.attr("root");
    if (root.equal(nb::str("auto"))) return module_attr("detect_project_root")();
    root = spec_.attr("root");
    if (root.is_none()) return nb::none();
    // An explicit root is resolved to an absolute path. It must exist and be a directory, or a
    // ValueError names the resolved path.
    nb::object resolved = path_class()(root).attr("resolve")();
    if (!truthy(resolved.attr("exists")()) || !truthy(resolved.attr("is_dir")())) {
        nb::object msg = nb::str("Workspace root does not exist or is not a directory: ") +
                         nb::str(resolved);
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
    return resolved;
}

nb::list Build::compose_ignore(nb::handle user_ignore, nb::handle extra_ignore) {
    // Pattern order: module defaults, then the root's .gitignore (only when there is a root), then
    // the workspace's own patterns, then this build's extra ones. A falsy extra_ignore adds
    // nothing.
    nb::list ignore;
    for (nb::handle p : module_attr("DEFAULT_IGNORE_PATTERNS")) ignore.append(p);
    if (!root_.is_none())
        for (nb::handle p : module_attr("load_gitignore")(root_)) ignore.append(p);
    for (nb::handle p : user_ignore) ignore.append(p);
    if (truthy(extra_ignore))
        for (nb::handle p : pattern_list(extra_ignore)) ignore.append(p);
    return ignore;
}

// Int and None caps are decided natively, so this runs without the GIL. Only the Other kind takes
// the GIL to compare through Python's >.
bool Build::cap_exceeded() {
    switch (cap_kind_) {
        case None: return false;
        case Int: return accumulated_ > cap_int_;
        default: {
            nb::gil_scoped_acquire held;
            nb::object total = nb::int_(accumulated_);
            int r = PyObject_RichCompareBool(total.ptr(), cap_.ptr(), Py_GT);
            if (r < 0) throw nb::python_error();
            return r == 1;
        }
    }
}

void Build::raise_too_large(const std::string &rel) {
    // The GB figure is cap / 2**30, computed by Python, so a non-int cap works too. A cap of
    // 5368709120 reads as "5.00 GB".
    nb::object gb = nb::steal(PyNumber_TrueDivide(cap_.ptr(), nb::int_(1073741824LL).ptr()));
    if (!gb.is_valid()) throw nb::python_error();
    nb::object text = nb::module_::import_("builtins").attr("format")(gb, ".2f");
    // The cap in bytes as given, and in GB to read at a glance: a small cap
    // would otherwise read as "0.00 GB".
    nb::object msg = nb::str("Workspace exceeds its cap of {} bytes ({} GB) (triggered at {}). "
                             "Trim with .gitignore or raise Workspace(max_size_bytes=...).")
                         .format(cap_, text, nb::repr(str_from_wtf8(rel)));
    // The exception is made by calling the class found on the module, then raised with that
    // object's own type.
    nb::object err = module_attr("WorkspaceTooLargeError")(msg);
    PyErr_SetObject((PyObject *)Py_TYPE(err.ptr()), err.ptr());
    throw nb::python_error();
}

void Build::raise_shared_relpath(const SharedRelpath &shared) {
    // Local paths are filesystem bytes; each is decoded with the filesystem encoding and shown by
    // its repr.
    auto text = [](const std::string &fs) {
        PyObject *t = PyUnicode_DecodeFSDefaultAndSize(fs.data(), (Py_ssize_t)fs.size());
        if (!t) throw nb::python_error();
        return nb::repr(nb::steal(t));
    };
    // A backslash in either local path adds the backslash hint to the message.
    bool backslash = shared.first.find('\\') != std::string::npos ||
                     shared.second.find('\\') != std::string::npos;
    nb::object msg = nb::str("Two local files would land on the workspace path {}: {} and {}{}. "
                             "Rename one of them, leave one out with Workspace(ignore=[...]), or "
                             "give its Upload another target (to=...).")
                         .format(nb::repr(str_from_wtf8(shared.rel)), text(shared.first),
                                 text(shared.second),
                                 backslash ? " (a backslash in a folder name reads as \"/\")" : "");
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw nb::python_error();
}

// A native walk of the root into an empty staging list yields distinct
// relpaths and distinct local paths: its files are staged without the set
// lookups, and the sets are filled from the list when something else is staged.
void Build::fill_sets() {
    // Waits for the staging thread first, because the maps view into staged_ entries that the
    // thread fills.
    finish_staging();
    if (!sets_pending_) return;
    sets_pending_ = false;
    // Reserving twice the entry count before the loop avoids rehashing while it runs.
    seen_relpaths_.reserve(staged_.size() * 2);
    counted_.reserve(staged_.size() * 2);
    for (uint32_t i = 0; i < staged_.size(); ++i) {
        seen_relpaths_.emplace(staged_[i].rel, i);
        counted_.emplace(staged_[i].key, i);
    }
}

void Build::start_staging(std::vector<std::vector<WalkEntry>> listed, std::vector<int> dir_of,
                          size_t count) {
    // The listing is moved into members that the thread reads. If no thread can be started, the
    // move runs here before returning.
    staging_listed_ = std::move(listed);
    staging_dir_of_ = std::move(dir_of);
    staging_count_ = count;
    try {
        staging_ = std::thread([this] { move_listed(); });
    } catch (const std::system_error &) {
        move_listed();  // no thread to spare: done here
    }
}

void Build::move_listed() {
    // staged_ and the three object vectors are sized to count up front. Directory d writes the
    // indexes from first[d] on, so threads on disjoint directory ranges never write the same slot.
    const size_t count = staging_count_;
    staged_.resize(count);
    objs_.local.resize(count);
    objs_.to.resize(count);
    objs_.rel.resize(count);
    const size_t dirs = staging_listed_.size();
    // first[d] is the staging index of directory d's first file: listings of sizes 2, 0 and 3 give
    // first = 0, 2, 2, 5.
    std::vector<size_t> first(dirs + 1, 0);
    for (size_t d = 0; d < dirs; ++d) first[d + 1] = first[d] + staging_listed_[d].size();
    auto move_dirs = [&](size_t from, size_t to) {
        for (size_t d = from; d < to; ++d) {
            size_t i = first[d];
            for (WalkEntry &e : staging_listed_[d]) {
                // made >= 0 marks a file whose Path and relpath text make_early_objects already
                // built. The other slots stay empty objects, and make_local_path fills local ones
                // later.
                if (e.made >= 0) {
                    // Only moved: no reference count changes hands here.
                    objs_.local[i] = std::move(early_paths_[e.made]);
                    objs_.rel[i] = std::move(early_rels_[e.made]);
                }
                fill_staged(staged_[i++], e, staging_dir_of_[d], cwd_);
            }
        }
    };
    // A few spans of about equal size, on this thread and two more.
    const size_t spans = count < 8192 ? 1 : 3;
    // cut holds directory boundaries: span k covers the directories from cut[k] up to cut[k+1].
    // Each inner cut is the first directory whose first file is at or past k/spans of count. With
    // 9000 files, the cuts fall where 3000 and 6000 files have been passed.
    std::vector<size_t> cut{0};
    for (size_t k = 1, d = 0; k < spans; ++k) {
        while (d < dirs && first[d] < count * k / spans) ++d;
        cut.push_back(d);
    }
    cut.push_back(dirs);
    std::vector<std::thread> more;
    // started counts the spans handed to extra threads, beginning at span 1. If a thread cannot be
    // made, the loop stops, and this thread moves span 0 and then every span from started on.
    size_t started = 1;
    try {
        for (; started + 1 < cut.size(); ++started)
            more.emplace_back(move_dirs, cut[started], cut[started + 1]);
    } catch (const std::system_error &) {
        // No more threads: this one moves the spans left.
    }
    move_dirs(cut[0], cut[1]);
    for (size_t k = started; k + 1 < cut.size(); ++k) move_dirs(cut[k], cut[k + 1]);
    for (auto &t : more) t.join();
    // Swapping with an empty vector frees the listing's storage, not only its elements.
    std::vector<std::vector<WalkEntry>>().swap(staging_listed_);
}

// Called before anything reads staged_ or the maps, and from the destructor.
void Build::finish_staging() { join_released(staging_); }

// add_file: a file staged again at its relpath adds nothing, another file
// there is refused; each local file counts once. May run without the GIL
// when `local_obj` and `to` are not given (None objects are only moved,
// never touched).
void Build::add_file(Staged s, nb::object local_obj, nb::object to, long long size) {
    // A taken relpath returns silently when both entries are one file: equal keys, or stat showing
    // the same device and inode. Otherwise SharedRelpath is thrown and staged_ is left unchanged.
    fill_sets();
    auto seen = seen_relpaths_.find(s.rel);
    if (seen != seen_relpaths_.end()) {
        const Staged &first = staged_[seen->second];
        if (first.key != s.key && !same_file(first.local, s.local))
            throw SharedRelpath{s.rel, first.local, s.local};
        return;
    }
    // Only a key's first entry adds its size to the total and is checked against the cap. A later
    // relpath of the same key goes to extra_relpaths_ for the advice. An unknown size is read with
    // stat, and a file stat cannot read counts as 0 bytes.
    auto counted = counted_.find(s.key);
    if (counted == counted_.end()) {
        if (size < 0) {
            struct stat st;
            size = ::stat(s.local.c_str(), &st) == 0 ? (long long)st.st_size : 0;
        }
        accumulated_ += size;
        if (cap_exceeded()) throw TooLarge{s.rel};
    }
    // The maps are keyed by the kept entry's strings, not by s, because their string_view keys
    // must point into the deque's stable storage.
    uint32_t index = (uint32_t)staged_.size();
    staged_.push_back(std::move(s));
    const Staged &kept = staged_.back();
    seen_relpaths_.emplace(kept.rel, index);
    if (counted == counted_.end())
        counted_.emplace(kept.key, index);
    else
        extra_relpaths_[counted->second].push_back(index);
    objs_.local.push_back(std::move(local_obj));
    objs_.to.push_back(std::move(to));
}

// Walks `dir` and stages what the walk yields. Natively (and without the GIL)
// unless the program replaced _walk_tree or matches_ignore.
void Build::stage_walk(nb::handle dir, const std::string &base_rel, bool follow,
                       const std::optional<std::string> &target_prefix) {
    nb::object walker_fn = module_attr("_walk_tree");
    // For an absolute Upload target, a file's relpath is '__mounts__' + prefix + '/...'. The first
    // 10 bytes and the prefix with its slash are cut, and the rest goes after the prefix. Prefix
    // '/data' and relpath '__mounts__/data/a/b.txt' give '/data/a/b.txt'.
    auto target_of = [&](const std::string &rel) -> std::optional<std::string> {
        if (!target_prefix) return std::nullopt;
        std::string inside = rel.size() >= 10 ? rel.substr(10) : std::string();
        size_t skip = target_prefix->size() + 1;
        return *target_prefix + "/" + (inside.size() >= skip ? inside.substr(skip) : std::string());
    };
    // A replaced _walk_tree is called from Python with the GIL held, and each (path, relpath,
    // size) item it yields is staged one by one. Its key is the normcased abspath text of the
    // path.
    if (!walker_fn.is(state().orig_walk_tree)) {
        nb::object os_path = state().os_module.attr("path");
        for (nb::handle item : walker_fn(dir, "base_rel"_a = str_from_wtf8(base_rel),
                                              "ignore"_a = ignore_, "follow_symlinks"_a = follow)) {
            nb::object inner = item[0], inner_rel = item[1], inner_size = item[2];
            Staged s;
            s.local = fs_bytes(inner);
            s.key = wtf8_from_str(
                os_path.attr("normcase")(os_path.attr("abspath")(nb::str(inner))));
            s.rel = wtf8_from_str(inner_rel);
            auto t = target_of(s.rel);
            nb::object to = t ? nb::object(str_from_wtf8(*t)) : nb::none();
            try {
                add_file(std::move(s), inner, to, nb::cast<long long>(nb::int_(inner_size)));
            } catch (TooLarge &e) {
                raise_too_large(e.rel);
            } catch (SharedRelpath &e) {
                raise_shared_relpath(e);
            }
        }
        return;
    }
    // A replaced matches_ignore keeps the native walker but has it call the Python matcher with
    // the ignore list, and the GIL then stays held. The native IgnoreList is built once per build
    // and reused by later walks.
    nb::object matcher = module_attr("matches_ignore");
    bool native = matcher.is(state().orig_matches_ignore);
    if (native && !native_ignore_) native_ignore_ = std::make_unique<IgnoreList>(ignore_);
    std::string dir_fs = fs_bytes(dir);
    Walker walker(dir_fs, base_rel, follow, native ? native_ignore_.get() : nullptr,
                  native ? nb::object() : matcher, native ? nb::object() : nb::object(ignore_));
    std::vector<int> dir_map;  // walker directory index -> build table index
    std::optional<TooLarge> too_large;
    std::optional<SharedRelpath> shared;
    {
        // The GIL is released only for the native walk, since the Python matcher needs it.
        std::optional<nb::gil_scoped_release> unlocked;
        if (native) unlocked.emplace();
        // Natively the whole tree is listed at once on several threads.
        std::vector<std::vector<WalkEntry>> listed;  // by walker directory
        size_t listed_dir = 0, pos = 0, count = 0;
        // interrupted takes the GIL briefly to run the signal handlers. If collect returns false,
        // interrupted_ is set and the pending exception is raised once the GIL is back.
        if (native) {
            // Ctrl-C during a long listing: the signal handler's exception
            // is left set on this thread and raised once the GIL is back.
            auto interrupted = [] {
                nb::gil_scoped_acquire held;
                return PyErr_CheckSignals() != 0;
            };
            // Between 1 and 8 listing threads. A hardware_concurrency of 0 (unknown) gives 1.
            unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
            // The root mirror's files are staged as listed (below): meanwhile
            // this thread makes their Paths and relpath texts.
            OnListed make_early = [this](const std::vector<ListedDir> &batch) {
                make_early_objects(batch);
            };
            // Early objects are made only for the root mirror's walk: the first walk of the build,
            // without symlink following and without a target.
            bool early = staged_.empty() && !follow && !target_prefix;
            if (!walker.collect(listed, threads, interrupted, early ? &make_early : nullptr))
                interrupted_ = true;
            for (const auto &files : listed) count += files.size();
        }
        // The bulk path is taken only for a native walk into an empty list with no backslash in
        // any listed directory name. Every other walk fills the maps and reserves room for count
        // more entries before staging one by one.
        const bool first_walk = native && staged_.empty() && !follow && !target_prefix &&
                                !walker.backslash_dirs();
        if (!first_walk) {
            fill_sets();
            seen_relpaths_.reserve(seen_relpaths_.size() + count);
            counted_.reserve(counted_.size() + count);
        }
        WalkEntry walked;
        // Without the native listing, entries come one at a time from walker.next into one reused
        // WalkEntry. Natively, it steps through the listing by directory and position, tagging
        // each entry with its directory index.
        auto next = [&]() -> WalkEntry * {
            if (!native) return walker.next(walked) ? &walked : nullptr;
            for (; listed_dir < listed.size(); ++listed_dir, pos = 0) {
                if (pos < listed[listed_dir].size()) {
                    WalkEntry &e = listed[listed_dir][pos++];
                    e.dir = (int)listed_dir;
                    return &e;
                }
            }
            return nullptr;
        };
        // Maps the walker's directory index to this build's directory table, storing the
        // directory's bytes on first use, so indexes stay distinct across several walks. An entry
        // of -1 is not yet mapped.
        auto dir_index = [&](int walked_dir) {
            if ((size_t)walked_dir >= dir_map.size()) dir_map.resize(walked_dir + 1, -1);
            if (dir_map[walked_dir] < 0) {
                dir_map[walked_dir] = (int)dir_strings_.size();
                dir_strings_.push_back(walker.dir_path(walked_dir));
            }
            return dir_map[walked_dir];
        };
        auto fill = [&](Staged &s, WalkEntry &e) { fill_staged(s, e, dir_index(e.dir), cwd_); };
        try {
            if (first_walk) {
                // Distinct relpaths and local paths: staged as listed, the
                // sets filled from the list when something else is staged.
                // The sizes and the cap come first, in staging order.
                std::vector<int> dir_of(listed.size(), -1);
                // Sizes are summed in staging order, so the cap trips at the same file that
                // one-by-one staging would name. Directories with no files get no table entry.
                for (size_t d = 0; d < listed.size(); ++d) {
                    if (listed[d].empty()) continue;
                    dir_of[d] = dir_index((int)d);
                    for (const WalkEntry &e : listed[d]) {
                        accumulated_ += (long long)e.st.st_size;
                        if (cap_exceeded()) throw TooLarge{e.rel};
                    }
                }
                // sets_pending_ makes fill_sets build the maps from the list once another file is
                // added. After an interrupt, nothing is staged and the error is raised below.
                sets_pending_ = count != 0;
                if (!interrupted_) start_staging(std::move(listed), std::move(dir_of), count);
            }
            // On the first walk the loop body never runs.
            while (WalkEntry *entry = first_walk ? nullptr : next()) {
                WalkEntry &e = *entry;
                Staged s;
                fill(s, e);
                long long size = (long long)e.st.st_size;
                std::optional<std::string> t = target_of(s.rel);
                // Only an entry with a target takes the GIL, to make the target text. Natively,
                // without a target, both objects stay empty and no Python object is touched.
                if (t) {
                    // A target needs a Python text: take the GIL for it.
                    std::optional<nb::gil_scoped_acquire> held;
                    if (native) held.emplace();
                    add_file(std::move(s), nb::none(), str_from_wtf8(*t), size);
                } else {
                    add_file(std::move(s), nb::object(), nb::object(), size);
                }
            }
        } catch (TooLarge &t) {
            too_large = t;
        } catch (SharedRelpath &e) {
            shared = std::move(e);
        }
    }
    // An interrupt takes precedence over a cap or relpath failure.
    if (interrupted_) throw nb::python_error();
    warn_unlisted(walker);
    if (too_large) raise_too_large(too_large->rel);
    if (shared) raise_shared_relpath(*shared);
}

void Build::stage_upload(nb::handle up, size_t index) {
    // Waits for staging first, because add_file reads staged_ and the maps.
    finish_staging();
    nb::object local = path_class()(up.attr("local")).attr("resolve")();
    if (!truthy(local.attr("exists")())) {
        nb::object msg = nb::str("Upload target does not exist: {} (Workspace.uploads[{}].local)")
                             .format(nb::str(local), index);
        PyErr_SetObject(PyExc_FileNotFoundError, msg.ptr());
        throw nb::python_error();
    }
    nb::object to = up.attr("to");
    bool has_to = truthy(to);
    // A target starting with '/' is absolute and is staged under '__mounts__'. A relative target
    // is used as the relpath, with backslashes turned into '/'. With no target, the relpath is the
    // path relative to the root, or the bare name when it lies outside the root or there is no
    // root.
    bool absolute = has_to && truthy(to.attr("startswith")("/"));
    // relative_to raises ValueError for a path outside the root. Only that error is swallowed,
    // leaving `out` empty.
    auto rel_to_root = [&](std::optional<std::string> &out) {
        if (root_.is_none()) return;
        try {
            nb::object rel = local.attr("relative_to")(root_);
            out = wtf8_from_str(nb::str(rel).attr("replace")("\\", "/"));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    };
    std::string name = wtf8_from_str(local.attr("name"));
    if (truthy(local.attr("is_file")())) {
        Staged s;
        s.local = fs_bytes(local);
        // The key is the resolved path's text, made absolute lexically like the root mirror's
        // keys, so the same file gets the same key.
        s.key = wtf8_from_str(nb::str(local));
        s.key = abspath(s.key, wtf8_from_fs(cwd_));
        nb::object target = nb::none();
        if (absolute) {
            // A target of '/data/x.csv' gives the relpath '__mounts__/data/x.csv' and keeps the
            // target text.
            s.rel = "__mounts__/" + wtf8_from_str(to.attr("lstrip")("/"));
            target = to;
        } else if (has_to) {
            s.rel = wtf8_from_str(to.attr("replace")("\\", "/"));
        } else {
            // A file the root mirror staged already adds nothing.
            std::optional<std::string> rel;
            rel_to_root(rel);
            s.rel = rel ? *rel : name;
        }
        try {
            // A size of -1 makes add_file read the size with stat.
            add_file(std::move(s), local, target, -1);
        } catch (TooLarge &e) {
            raise_too_large(e.rel);
        } catch (SharedRelpath &e) {
            raise_shared_relpath(e);
        }
        return;
    }
    std::string base_rel;
    std::optional<std::string> target_prefix;
    if (absolute) {
        // For a directory, a target of '/data/' gives the prefix '/data' and the base relpath
        // '__mounts__/data'. target_of then maps each file back under the prefix.
        target_prefix = wtf8_from_str(to.attr("rstrip")("/"));
        base_rel = "__mounts__" + *target_prefix;
    } else if (has_to) {
        base_rel = wtf8_from_str(to.attr("replace")("\\", "/").attr("rstrip")("/"));
    } else {
        std::optional<std::string> rel;
        rel_to_root(rel);
        base_rel = rel ? *rel : name;
        // The root itself: its files keep their root-relative relpaths.
        if (base_rel == ".") base_rel.clear();
    }
    stage_walk(local, base_rel, truthy(up.attr("follow_symlinks")), target_prefix);
}

void Build::advise() {
    // Samples at most three keys staged at several relpaths, each written as first + later ones.
    // An ellipsis follows when there are more.
    if (!extra_relpaths_.empty()) {
        const auto &dupes = extra_relpaths_;
        std::string sample;
        size_t shown = 0;
        for (const auto &[first, more] : dupes) {
            if (shown == 3) break;
            if (shown++) sample += ", ";
            sample += staged_[first].rel;
            for (uint32_t k : more) sample += " + " + staged_[k].rel;
        }
        log_at("warning",
               "%d file(s) are staged at more than one path in the workspace because an "
               "Upload(..., to=...) target overlaps the mirrored project root (%s%s). Each is "
               "uploaded once, but the VM keeps both copies. Pass root=None, or add the source "
               "directory to Workspace(ignore=[...]), to keep only the Upload target.",
               nb::int_((long long)dupes.size()), str_from_wtf8(sample),
               nb::str(dupes.size() > 3 ? "\xe2\x80\xa6" : ""));
    }
    // The total compared with WARN_BYTES counts each local file once.
    if (nb::int_(accumulated_) >= module_attr("WARN_BYTES"))
        log_at("warning",
               "Workspace is large (%.1f MB). Consider adding entries to .gitignore or using "
               "Upload(...) for the directories you really need.",
               nb::float_((double)accumulated_ / 1048576.0));
    nb::object findings = module_attr("detect_windows_absolute_paths")(
        "uploads"_a = spec_.attr("uploads"));
    if (truthy(findings)) module_attr("warn_windows_absolute_paths")(findings);
}

// A walked directory's Path, made once; with the interpreter's own Path
// layout (drive, root and a list of parts) its children are made the way its
// _make_child_relpath makes them, without the interpreted call.
void Build::make_dir_path(int d) { fill_dir_path(dirs_[d], dir_strings_[d]); }

void Build::fill_dir_path(DirPath &dir, const std::string &p) {
    // Where the version guard applies, a Path with _make_child_relpath, _from_parsed_parts and a
    // plain-list _parts keeps its drive, root and parts, so child_path builds children directly.
    // Otherwise children come from _make_child_relpath, or from joinpath when that is absent.
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(p.data(), (Py_ssize_t)p.size());
    if (!text) throw nb::python_error();
    dir.path = path_class()(nb::steal(text));
#if PY_VERSION_HEX < 0x030C0000
    if (!parts_name_.is_valid()) {
        drv_name_ = nb::steal(PyUnicode_InternFromString("_drv"));
        root_name_ = nb::steal(PyUnicode_InternFromString("_root"));
        parts_name_ = nb::steal(PyUnicode_InternFromString("_parts"));
    }
    if (nb::hasattr(dir.path, "_make_child_relpath") &&
        nb::hasattr(dir.path, "_from_parsed_parts")) {
        nb::object parts = dir.path.attr(parts_name_);
        if (PyList_CheckExact(parts.ptr())) {
            dir.drv = dir.path.attr(drv_name_);
            dir.root = dir.path.attr(root_name_);
            dir.parts = parts;
            return;
        }
    }
#endif
    dir.child = nb::hasattr(dir.path, "_make_child_relpath") ? dir.path.attr("_make_child_relpath")
                                                             : dir.path.attr("joinpath");
}

void Build::find_slots(PyTypeObject *type) {
    // Offsets are recorded only when the type uses the generic setattr and each of the three names
    // is a writable T_OBJECT_EX member slot. Otherwise all stay -1 and child_path sets the
    // attributes by name. The result is kept for slots_type_ until another type comes.
    slots_type_ = type;
    for (Py_ssize_t &off : slot_offsets_) off = -1;
    if (type->tp_setattro != PyObject_GenericSetAttr) return;
    PyObject *names[3] = {drv_name_.ptr(), root_name_.ptr(), parts_name_.ptr()};
    Py_ssize_t found[3];
    for (int k = 0; k < 3; ++k) {
        PyObject *descr = _PyType_Lookup(type, names[k]);  // borrowed
        if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type) return;
        const PyMemberDef *member = ((PyMemberDescrObject *)descr)->d_member;
        if (member->type != T_OBJECT_EX || (member->flags & READONLY)) return;
        found[k] = member->offset;
    }
    for (int k = 0; k < 3; ++k) slot_offsets_[k] = found[k];
}

nb::object Build::make_local_path(size_t i) {
    // Returns an early or already made Path. Otherwise it makes the directory's Path once, builds
    // the child from the entry's name and stores it, so a second call reuses it. dirs_ grows to
    // match dir_strings_, which later walks may have extended.
    if (objs_.local[i].is_valid() && !objs_.local[i].is_none()) return objs_.local[i];
    int d = staged_[i].dir;
    if (dirs_.size() < dir_strings_.size()) dirs_.resize(dir_strings_.size());
    if (!dirs_[d].path.is_valid()) make_dir_path(d);
    return objs_.local[i] = child_path(dirs_[d], staged_[i].name);
}

void Build::make_early_objects(const std::vector<ListedDir> &batch) {
    // Runs from the listing's callback and takes the GIL itself. GcPause is held for the whole
    // batch. e.made records the index into early_paths_ that move_listed takes over.
    nb::gil_scoped_acquire held;
    GcPause pause;
    for (const ListedDir &listed : batch) {
        if (listed.files->empty()) continue;
        // This DirPath is local to the batch; its Path is not kept in dirs_.
        DirPath dir;
        fill_dir_path(dir, *listed.path);
        for (WalkEntry &e : *listed.files) {
            nb::object path = child_path(dir, e.name), rel = str_from_wtf8(e.rel);
            early_paths_.push_back(std::move(path));
            early_rels_.push_back(std::move(rel));
            e.made = (int)early_paths_.size() - 1;
        }
    }
}

nb::object Build::child_path(const DirPath &dir, const std::string &n) {
    // Names are filesystem bytes decoded with the filesystem encoding, like the directory's path.
    nb::object name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(n.data(), (Py_ssize_t)n.size()));
    if (!name.is_valid()) throw nb::python_error();
    if (!dir.parts.is_valid()) return dir.child(name);
    // The child gets a new list: the parent's parts, each with a new reference, then the name,
    // whose reference the list takes over.
    Py_ssize_t count = PyList_GET_SIZE(dir.parts.ptr());
    nb::object parts = nb::steal(PyList_New(count + 1));
    if (!parts.is_valid()) throw nb::python_error();
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject *part = PyList_GET_ITEM(dir.parts.ptr(), k);
        Py_INCREF(part);
        PyList_SET_ITEM(parts.ptr(), k, part);
    }
    PyList_SET_ITEM(parts.ptr(), count, name.release().ptr());
    // object.__new__(cls), as _from_parsed_parts does.
    PyTypeObject *type = Py_TYPE(dir.path.ptr());
    if (!no_args_.is_valid()) no_args_ = nb::tuple();
    // Allocated with object.__new__, so no Path __init__ or parsing runs; the fields are filled
    // below.
    nb::object child = nb::steal(PyBaseObject_Type.tp_new(type, no_args_.ptr(), nullptr));
    if (!child.is_valid()) throw nb::python_error();
    if (type != slots_type_) find_slots(type);
    if (slot_offsets_[0] >= 0) {
        // drv and root gain a reference each, since they are shared with the parent. The new parts
        // list's own reference passes to its slot.
        PyObject *values[3] = {dir.drv.ptr(), dir.root.ptr(), parts.release().ptr()};
        for (int k = 0; k < 3; ++k) {
            auto **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(child.ptr()) +
                                                        slot_offsets_[k]);
            if (k < 2) Py_INCREF(values[k]);
            PyObject *old = *slot;  // empty in a new object
            *slot = values[k];
            Py_XDECREF(old);
        }
        return child;
    }
    // Without direct slots, the three attributes are set by name, and any failure raises the
    // Python error.
    if (PyObject_SetAttr(child.ptr(), drv_name_.ptr(), dir.drv.ptr()) != 0 ||
        PyObject_SetAttr(child.ptr(), root_name_.ptr(), dir.root.ptr()) != 0 ||
        PyObject_SetAttr(child.ptr(), parts_name_.ptr(), parts.ptr()) != 0)
        throw nb::python_error();
    return child;
}

nb::list Build::pending_list() {
    // The (Path, relpath text, target or None) tuples a replaced resolver receives, in staging
    // order.
    nb::list pending;
    for (size_t i = 0; i < staged_.size(); ++i) {
        nb::object to = objs_.to[i].is_valid() ? objs_.to[i] : nb::none();
        pending.append(nb::make_tuple(make_local_path(i), str_from_wtf8(staged_[i].rel), to));
    }
    return pending;
}

}  // namespace

namespace {

nb::object Build::run(nb::handle extra_ignore) {
    // The fields are checked before the root is resolved or anything is walked. The hash cache is
    // preloaded during the walk only when both the resolver and the cache loader are the module's
    // own and HASH_CACHE_ENABLED is true.
    WorkspaceFields fields = checked_workspace_fields(spec_);
    root_ = resolve_root();
    ignore_ = compose_ignore(fields.ignore, extra_ignore);
    // With the module's own cache routines, the cache is read while the tree is walked.
    CachePreload preload;
    bool native_resolve = module_attr("_resolve_manifest_files").is(state().orig_resolve) &&
                          module_attr("_load_hash_cache").is(state().orig_load_hash_cache);
    if (native_resolve) {
        preload.path = module_attr("_hash_cache_path")(root_);
        if (bool_setting("HASH_CACHE_ENABLED")) preload.start();
    }
    // The root mirror is walked before the uploads, so an Upload that repeats one of its files is
    // recognised as already staged.
    if (!root_.is_none()) stage_walk(root_, std::string(), false, std::nullopt);
    size_t index = 0;
    for (nb::handle up : fields.uploads) stage_upload(up, index++);
    advise();

    // Staging must be finished before resolution reads staged_.
    finish_staging();
    nb::object resolver = module_attr("_resolve_manifest_files");
    nb::object files;
    // resolve_staged is used only if the resolver is still the module's own at this point.
    // Otherwise the current resolver gets the staged files as a list.
    if (native_resolve && resolver.is(state().orig_resolve)) {
        files = resolve_staged(
            staged_, objs_.to, root_, [&](size_t i) { return make_local_path(i); }, &preload,
            extra_relpaths_.empty(), &dir_strings_, &objs_.rel);
    } else {
        files = resolver(pending_list(), root_);
    }

    bool auto_outputs = fields.auto_outputs;
    nb::list outputs = fields.outputs;
    nb::list user_ignore = fields.ignore, datasets;
    for (nb::handle d : spec_.attr("pool_datasets")) datasets.append(d);
    // total_size_bytes is the total checked against the cap, with each local file counted once.
    nb::object bm = module_attr("BuiltManifest")(
        "workspace_root"_a = fields.root_on_vm, "files"_a = files, "outputs"_a = outputs,
        "auto_outputs"_a = auto_outputs, "ignore"_a = user_ignore,
        "total_size_bytes"_a = nb::int_(accumulated_), "pool_datasets"_a = datasets,
        "share_uploads"_a = spec_.attr("share_uploads"));
    return bm;
}

}  // namespace

void register_build(nb::module_ &m) {
    m.def(
        "build_manifest",
        [](nb::handle spec, nb::handle extra_ignore) {
            // Only Workspace instances, subclasses included, are accepted.
            if (!nb::isinstance(spec, module_attr("Workspace"))) {
                PyErr_Format(PyExc_TypeError, "build_manifest() expects a Workspace, got %s",
                             Py_TYPE(spec.ptr())->tp_name);
                throw nb::python_error();
            }
            // Taken as a list once: a generator read here is not read again.
            nb::object extra = extra_ignore.is_none() || PyUnicode_Check(extra_ignore.ptr())
                                   ? nb::borrow(extra_ignore)
                                   : nb::object(args::str_items(extra_ignore, "extra_ignore"));
            // The Build has its own scope, so its destructor, which joins the staging thread, runs
            // before the result is returned.
            nb::object r;
            {
                Build build(spec);
                r = build.run(extra);
            }
            return r;
        },
        "spec"_a.none(), nb::kw_only(), "extra_ignore"_a.none() = nb::none(),
        nb::sig("def build_manifest(spec: Workspace, *, "
                "extra_ignore: typing.Union[str, collections.abc.Iterable[str], None] = None) "
                "-> BuiltManifest"),
        "Describes a workspace as a manifest: every file it stages with its relpath,\n"
        "SHA-256 digest, size and mode. Files whose size and times are unchanged take\n"
        "their digest from the hash cache instead of being read again.\n\n"
        "spec: the Workspace to describe.\n"
        "extra_ignore: more ignore patterns for this build only, after the defaults,\n"
        "the root's .gitignore and the workspace's own (a single text is one pattern;\n"
        "default None: none).\n\n"
        "Returns a BuiltManifest.\n\n"
        "Raises TypeError when `spec` is not a Workspace, or when one of its fields has\n"
        "the wrong type (a text or a stray value where a list of Upload or Output\n"
        "records is expected; checked before anything is walked or hashed);\n"
        "ValueError, also before anything is walked, for a relative Upload target that\n"
        "does not name a path inside the workspace (\"../x\", \".\") or a negative cap, and\n"
        "when the root does not exist or is not a directory; ValueError, before anything\n"
        "is hashed, when two local files would land on one workspace path; FileNotFoundError\n"
        "when an upload is missing;\n"
        "WorkspaceTooLargeError when the staged files together exceed the size cap;\n"
        "OSError when a file cannot be read.");
    // The class derives from RuntimeError. raise_too_large looks it up on the module each time it
    // raises it.
    PyObject *cls = PyErr_NewException("nubera.workspace.WorkspaceTooLargeError",
                                       PyExc_RuntimeError, nullptr);
    if (!cls) throw nb::python_error();
    m.attr("WorkspaceTooLargeError") = nb::steal(cls);
    m.attr("WorkspaceTooLargeError").attr("__doc__") =
        "Raised by build_manifest when the staged files together exceed the workspace's "
        "max_size_bytes; the message names the total and the cap.";
}

}  // namespace nubera::workspace
