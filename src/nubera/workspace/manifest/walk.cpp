// The tree walk behind _walk_tree and build_manifest: top-down, listing order,
// ignored directories pruned before they are opened, only regular files
// produced, a followed link back to an open ancestor not walked again, and
// a directory that cannot be listed left out with a warning; whole walks
// listed on native threads, each listed directory handed over as it comes
// when the caller asks.
#include "nubera/workspace/manifest/walk.hpp"

#include "nubera/workspace/manifest/hash.hpp"
#include "nubera/workspace/manifest/text.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <stdexcept>
#include <thread>

namespace nubera::workspace {
using namespace nb::literals;

std::string join_path(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

namespace {
// The relpath of a subdirectory: like os.path.relpath of the walked directory
// with backslashes turned into "/", so a directory name holding a backslash
// reads as nested directories (a file's own name keeps its backslashes).
std::string child_prefix(const std::string &parent, const std::string &name8) {
    std::string out = parent.empty() ? std::string() : parent + "/";
    for (char c : name8) out += c == '\\' ? '/' : c;
    return out;
}

// The link test of a file whose links are not followed: an error of it other
// than the entry not being there (a directory that can be listed but not
// searched) ends the walk and reaches the caller as OSError.
struct WalkError : std::runtime_error {
    int err;
    std::string path;
    WalkError(int e, std::string p) : std::runtime_error("walk"), err(e), path(std::move(p)) {}
};

// A directory descriptor closed on every way out, errors of a Python
// matcher or of memory included, unless handed on.
struct FdGuard {
    int fd;
    explicit FdGuard(int f) : fd(f) {}
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

int link_test_error(int dirfd, const char *name) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    int err = errno;
    return (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) ? 0 : err;
}
}  // namespace

Walker::Walker(std::string root, const std::string &base_rel, bool follow_symlinks,
               const IgnoreList *native, nb::object py_match, nb::object py_patterns)
    : follow_(follow_symlinks),
      native_(native),
      py_match_(std::move(py_match)),
      py_patterns_(std::move(py_patterns)) {
    Dir top;
    top.path = std::move(root);
    top.prefix = base_rel;
    top.prefix32 = u32_from_wtf8(base_rel);
    if (native_) top.ctx = native_->root_context(top.prefix32);
    dirs_.push_back(std::move(top));
    stack_.push_back(0);
}

Walker::~Walker() { close_dir(); }

// Reads a whole directory (and closes the stream) into its subdirectories and
// other entries; a link counts as a directory when it leads to one. The
// errno when reading failed part way, else 0.
int Walker::read_entries(DIR *d, int fd, std::vector<Listed> &subdirs, std::vector<Listed> &files) {
    std::unique_ptr<DIR, int (*)(DIR *)> stream(d, closedir);
    int failed = 0;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            failed = errno;
            break;
        }
        const char *n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        bool is_dir = false, is_link = false;
        struct stat st;
        switch (e->d_type) {
            case DT_DIR: is_dir = true; break;
            case DT_LNK:
                is_link = true;
                is_dir = fstatat(fd, n, &st, 0) == 0 && S_ISDIR(st.st_mode);
                break;
            case DT_UNKNOWN:
                if (fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    is_link = S_ISLNK(st.st_mode);
                    is_dir = S_ISDIR(st.st_mode) ||
                             (is_link && fstatat(fd, n, &st, 0) == 0 && S_ISDIR(st.st_mode));
                }
                break;
            default: break;
        }
        (is_dir ? subdirs : files).push_back({n, is_link});
    }
    return failed;
}

// A directory that is gone or is no directory (any more) is no loss to
// report: the walk of a missing root is empty, and a directory removed
// while the walk goes on is left out as a removed file is.
void Walker::note_unlisted(const std::string &path, int err) {
    if (err == ENOENT || err == ENOTDIR) return;
    unlisted_.push_back({path, err});
}

void warn_unlisted(Walker &walker) {
    for (const Walker::Unlisted &u : walker.take_unlisted()) {
        PyObject *name = PyUnicode_DecodeFSDefaultAndSize(u.path.data(), (Py_ssize_t)u.path.size());
        if (!name) throw nb::python_error();
        log_at("warning", "Skipping unreadable folder %s: %s", nb::steal(name),
               nb::str(os_error(u.err, u.path)));
    }
}

void Walker::clear_python() {
    py_match_.reset();
    py_patterns_.reset();
}

void Walker::close_dir() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Walker::ignored(const Dir &parent, const std::string &name_wtf8, IgnoreContext *child) {
    if (native_) {
        thread_local std::u32string name32;
        name32.clear();
        bool ascii = true;
        for (unsigned char c : name_wtf8) {
            if (c >= 0x80) {
                ascii = false;
                break;
            }
            name32 += char32_t(c);
        }
        if (!ascii) name32 = u32_from_wtf8(name_wtf8);
        return native_->ignored_child(parent.ctx, parent.prefix32, name32, child);
    }
    std::string rel = parent.prefix.empty() ? name_wtf8 : parent.prefix + "/" + name_wtf8;
    nb::object r = py_match_(str_from_wtf8(rel), py_patterns_);
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

// Lists the next directory of the walk; false when the walk is over.
bool Walker::open_next_dir() {
    while (!stack_.empty()) {
        int idx = stack_.back();
        stack_.pop_back();
        // A directory that cannot be listed contributes nothing, and is said.
        FdGuard dir_fd(::open(dirs_[idx].path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int fd = dir_fd.fd;
        if (fd < 0) {
            note_unlisted(dirs_[idx].path, errno);
            continue;
        }
        struct stat self;
        if (fstat(fd, &self) != 0) {
            note_unlisted(dirs_[idx].path, errno);
            continue;
        }
        dirs_[idx].dev = self.st_dev;
        dirs_[idx].ino = self.st_ino;
        bool cycle = false;
        for (int a = dirs_[idx].parent; a >= 0; a = dirs_[a].parent)
            if (dirs_[a].dev == self.st_dev && dirs_[a].ino == self.st_ino) cycle = true;
        if (cycle) continue;
        int list_fd = dup(fd);
        DIR *d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
        if (!d) {
            note_unlisted(dirs_[idx].path, errno);
            if (list_fd >= 0) ::close(list_fd);
            continue;
        }
        std::vector<Listed> subdirs;
        files_.clear();
        file_pos_ = 0;
        if (int err = read_entries(d, fd, subdirs, files_)) {
            note_unlisted(dirs_[idx].path, err);
            files_.clear();
            continue;
        }
        // Prune subdirectories first, as os.walk's caller does before descending.
        std::vector<int> kept;
        for (const Listed &sd : subdirs) {
            std::string name8 = wtf8_from_fs(sd.name);
            IgnoreContext ctx;
            if (ignored(dirs_[idx], name8, native_ ? &ctx : nullptr)) continue;
            if (!follow_ && sd.is_link) continue;  // listed, never entered
            Dir child;
            child.path = join_path(dirs_[idx].path, sd.name);
            child.prefix = child_prefix(dirs_[idx].prefix, name8);
            child.prefix32 = u32_from_wtf8(child.prefix);
            child.ctx = std::move(ctx);
            child.parent = idx;
            dirs_.push_back(std::move(child));
            kept.push_back(int(dirs_.size() - 1));
        }
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) stack_.push_back(*it);
        cur_ = idx;
        fd_ = dir_fd.release();
        return true;
    }
    return false;
}

bool Walker::next(WalkEntry &out) {
    for (;;) {
        if (cur_ < 0 || file_pos_ >= files_.size()) {
            close_dir();
            cur_ = -1;
            if (!open_next_dir()) return false;
            continue;
        }
        const Listed &f = files_[file_pos_++];
        std::string name8 = wtf8_from_fs(f.name);
        const Dir &dir = dirs_[cur_];
        if (ignored(dir, name8, nullptr)) continue;
        if (!follow_ && f.is_link) {
            if (int err = link_test_error(fd_, f.name.c_str()))
                throw WalkError(err, join_path(dir.path, f.name));
            continue;
        }
        if (fstatat(fd_, f.name.c_str(), &out.st, 0) != 0) {
            if (!follow_)
                if (int err = link_test_error(fd_, f.name.c_str()))
                    throw WalkError(err, join_path(dir.path, f.name));
            continue;
        }
        // Only regular files: opening a FIFO or a device to hash it would block or never end.
        if (!S_ISREG(out.st.st_mode)) continue;
        out.path = join_path(dir.path, f.name);
        out.key.clear();
        out.rel = dir.prefix.empty() ? name8 : dir.prefix + "/" + name8;
        out.dir = cur_;
        out.name = f.name;
        return true;
    }
}

// ---- the whole walk on several threads ----------------------------------------

namespace {
struct Node {
    std::string path, prefix;
    std::u32string prefix32;
    IgnoreContext ctx;
    int parent = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<int> kids;  // kept subdirectories, in listing order
    std::vector<WalkEntry> files;  // produced files, in listing order
    int list_err = 0;  // why it could not be listed
};
}  // namespace

bool Walker::collect(std::vector<std::vector<WalkEntry>> &out, unsigned threads,
                     const std::function<bool()> &interrupted, const OnListed *on_listed) {
    std::deque<Node> nodes;  // references stay valid while it grows
    std::mutex mu;
    std::condition_variable cv, cv_listed;
    std::vector<int> queue;
    std::vector<int> listed;  // listed directories not yet handed to `on_listed`
    size_t pending = 1;  // queued or being listed
    bool stop = false;  // interrupted: list nothing more
    {
        Node top;
        top.path = dirs_[0].path;
        top.prefix = dirs_[0].prefix;
        top.prefix32 = dirs_[0].prefix32;
        top.ctx = dirs_[0].ctx;
        nodes.push_back(std::move(top));
        queue.push_back(0);
    }
    auto list_one = [&](int idx) {
        Node *node;
        {
            std::lock_guard<std::mutex> lock(mu);
            node = &nodes[idx];
        }
        // Read by the assembly once every lister is done.
        auto unlisted = [&](int err) { node->list_err = err; };
        FdGuard dir_fd(::open(node->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int fd = dir_fd.fd;
        if (fd < 0) return unlisted(errno);
        struct stat self;
        if (fstat(fd, &self) != 0) return unlisted(errno);
        {
            std::lock_guard<std::mutex> lock(mu);
            node->dev = self.st_dev;
            node->ino = self.st_ino;
            for (int a = node->parent; a >= 0; a = nodes[a].parent)
                if (nodes[a].dev == self.st_dev && nodes[a].ino == self.st_ino) return;
        }
        int list_fd = dup(fd);
        DIR *d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
        if (!d) {
            unlisted(errno);
            if (list_fd >= 0) ::close(list_fd);
            return;
        }
        std::vector<Listed> subdirs, files;
        if (int err = read_entries(d, fd, subdirs, files)) return unlisted(err);
        Dir view;  // what ignored() reads of the parent
        view.prefix = node->prefix;
        view.prefix32 = node->prefix32;
        view.ctx = node->ctx;
        std::vector<Node> kids;
        bool backslash = false;
        for (const Listed &sd : subdirs) {
            std::string name8 = wtf8_from_fs(sd.name);
            IgnoreContext ctx;
            if (ignored(view, name8, &ctx)) continue;
            if (!follow_ && sd.is_link) continue;
            Node child;
            child.path = join_path(node->path, sd.name);
            child.prefix = child_prefix(node->prefix, name8);
            child.prefix32 = u32_from_wtf8(child.prefix);
            child.ctx = std::move(ctx);
            child.parent = idx;
            backslash = backslash || name8.find('\\') != std::string::npos;
            kids.push_back(std::move(child));
        }
        for (const Listed &f : files) {
            std::string name8 = wtf8_from_fs(f.name);
            if (ignored(view, name8, nullptr)) continue;
            WalkEntry e;
            bool link = !follow_ && f.is_link;
            if (link || fstatat(fd, f.name.c_str(), &e.st, 0) != 0) {
                if (!follow_)
                    if (int err = link_test_error(fd, f.name.c_str()))
                        throw WalkError(err, join_path(node->path, f.name));
                continue;
            }
            if (!S_ISREG(e.st.st_mode)) continue;  // FIFOs, sockets and devices are never staged
            e.path = join_path(node->path, f.name);
            e.key = wtf8_from_fs(e.path);  // made here, on the listing threads
            e.rel = node->prefix.empty() ? name8 : node->prefix + "/" + name8;
            e.dir = idx;
            e.name = f.name;
            node->files.push_back(std::move(e));
        }
        ::close(dir_fd.release());
        std::lock_guard<std::mutex> lock(mu);
        if (stop) return;
        backslash_dirs_ = backslash_dirs_ || backslash;
        for (Node &k : kids) {
            nodes.push_back(std::move(k));
            int ki = int(nodes.size() - 1);
            node->kids.push_back(ki);
            queue.push_back(ki);
            ++pending;
        }
        cv.notify_all();
    };
    std::mutex error_mu;
    std::exception_ptr error;
    auto last_check = std::chrono::steady_clock::now();
    // Lists nothing more: what is queued is dropped. Called with `mu` held.
    auto stop_listing = [&] {
        stop = true;
        pending -= queue.size();
        queue.clear();
        cv.notify_all();
    };
    // Asks `interrupted` (without `mu`) at most every 50 ms or so; a hit
    // stops the listing.
    auto poll_interrupted = [&](std::unique_lock<std::mutex> &lock) {
        auto now = std::chrono::steady_clock::now();
        if (stop || !interrupted || now - last_check < std::chrono::milliseconds(50)) return;
        last_check = now;
        lock.unlock();
        bool hit = interrupted();
        lock.lock();
        if (hit && !stop) stop_listing();
    };
    // The calling thread also asks `interrupted` every 50 ms or so.
    auto worker = [&](bool calling) {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            if (calling) {
                cv.wait_for(lock, std::chrono::milliseconds(50),
                            [&] { return !queue.empty() || pending == 0; });
                poll_interrupted(lock);
                if (queue.empty() && pending != 0) continue;
            } else {
                cv.wait(lock, [&] { return !queue.empty() || pending == 0; });
            }
            if (queue.empty()) return;
            int idx = queue.back();
            queue.pop_back();
            lock.unlock();
            try {
                list_one(idx);
            } catch (...) {
                std::lock_guard<std::mutex> hold(error_mu);
                if (!error) error = std::current_exception();
            }
            lock.lock();
            if (on_listed) {
                listed.push_back(idx);
                cv_listed.notify_one();
            }
            if (--pending == 0) {
                cv.notify_all();
                cv_listed.notify_one();
            }
        }
    };
    // With `on_listed`, the calling thread hands over the listed directories
    // while the others list, and asks `interrupted` every 50 ms or so.
    auto hand_over = [&] {
        std::unique_lock<std::mutex> lock(mu);
        std::vector<ListedDir> batch;
        for (;;) {
            // Once stopped, what is listed is no longer handed over: only the
            // listers' end is waited for, with `mu` let go meanwhile.
            cv_listed.wait_for(lock, std::chrono::milliseconds(50),
                               [&] { return (!listed.empty() && !stop) || pending == 0; });
            poll_interrupted(lock);
            if (!listed.empty() && !stop) {
                batch.clear();
                for (int idx : listed) batch.push_back({&nodes[idx].path, &nodes[idx].files});
                listed.clear();
                lock.unlock();
                bool failed = false;
                try {
                    (*on_listed)(batch);
                } catch (...) {
                    failed = true;
                    std::lock_guard<std::mutex> hold(error_mu);
                    if (!error) error = std::current_exception();
                }
                lock.lock();
                if (failed && !stop) stop_listing();
                continue;
            }
            if (pending == 0) return;
        }
    };
    {
        std::vector<std::thread> pool;
        for (unsigned t = on_listed ? 0 : 1; t < std::max(1u, threads); ++t) {
            try {
                pool.emplace_back(worker, false);
            } catch (const std::system_error &) {
                break;  // out of threads: fewer listers, this thread lists too
            }
        }
        if (on_listed && !pool.empty()) {
            hand_over();
        } else {
            worker(true);
            if (on_listed) hand_over();
        }
        for (auto &t : pool) t.join();
    }
    if (error) std::rethrow_exception(error);
    if (stop) return false;
    // Assemble in the order of a top-down walk: a directory's files, then
    // each kept subdirectory's subtree in listing order.
    dirs_.clear();
    out.reserve(out.size() + nodes.size());
    std::vector<int> stack{0};
    while (!stack.empty()) {
        int idx = stack.back();
        stack.pop_back();
        Node &n = nodes[idx];
        if (n.list_err) note_unlisted(n.path, n.list_err);
        Dir d;
        d.path = std::move(n.path);
        dirs_.push_back(std::move(d));
        out.push_back(std::move(n.files));
        for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) stack.push_back(*it);
    }
    return true;
}

// ---- _walk_tree: the lazy Python view of a walk ------------------------------

namespace {
struct WalkTree {
    std::unique_ptr<IgnoreList> native;
    std::unique_ptr<Walker> walker;
    std::vector<nb::object> dir_paths;  // Path per visited directory, made on first use
};

nb::object dir_path_obj(WalkTree &w, int idx) {
    if ((size_t)idx >= w.dir_paths.size()) w.dir_paths.resize(idx + 1);
    if (!w.dir_paths[idx].is_valid()) {
        const std::string &p = w.walker->dir_path(idx);
        PyObject *s = PyUnicode_DecodeFSDefaultAndSize(p.data(), (Py_ssize_t)p.size());
        if (!s) throw nb::python_error();
        w.dir_paths[idx] = path_class()(nb::steal(s));
    }
    return w.dir_paths[idx];
}

nb::object walk_next(WalkTree &w) {
    if (!w.walker) throw nb::stop_iteration();
    WalkEntry e;
    bool more;
    try {
        if (w.native) {
            nb::gil_scoped_release unlocked;
            more = w.walker->next(e);
        } else {
            more = w.walker->next(e);
        }
    } catch (...) {
        w.walker.reset();  // an error ends the walk, as it ends a generator
        w.dir_paths.clear();
        throw;
    }
    warn_unlisted(*w.walker);
    if (!more) {
        w.walker.reset();
        w.dir_paths.clear();
        throw nb::stop_iteration();
    }
    PyObject *name = PyUnicode_DecodeFSDefaultAndSize(e.name.data(), (Py_ssize_t)e.name.size());
    if (!name) throw nb::python_error();
    nb::object p = dir_path_obj(w, e.dir) / nb::steal(name);
    return nb::make_tuple(p, str_from_wtf8(e.rel), nb::int_((long long)e.st.st_size));
}

int walk_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    WalkTree *w = nb::inst_ptr<WalkTree>(self);
    if (w->walker) {
        Py_VISIT(w->walker->py_match().ptr());
        Py_VISIT(w->walker->py_patterns().ptr());
    }
    for (auto &p : w->dir_paths) Py_VISIT(p.ptr());
    return 0;
}

int walk_clear(PyObject *self) {
    WalkTree *w = nb::inst_ptr<WalkTree>(self);
    if (w->walker) w->walker->clear_python();
    w->dir_paths.clear();
    return 0;
}

PyType_Slot walk_slots[] = {
    {Py_tp_traverse, (void *)walk_traverse}, {Py_tp_clear, (void *)walk_clear}, {0, nullptr}};

}  // namespace

void register_walk(nb::module_ &m) {
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const WalkError &e) {
            PyObject *name = PyUnicode_DecodeFSDefaultAndSize(e.path.data(),
                                                              (Py_ssize_t)e.path.size());
            if (!name) return;
            errno = e.err;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
            Py_DECREF(name);
        }
    });
    nb::class_<WalkTree>(m, "_WalkTree", nb::type_slots(walk_slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &walk_next);

    m.def(
        "_walk_tree",
        [](nb::handle root, nb::handle base_rel, nb::handle ignore, nb::handle follow_symlinks) {
            int follow = PyObject_IsTrue(follow_symlinks.ptr());
            if (follow < 0) throw nb::python_error();
            auto w = std::make_unique<WalkTree>();
            nb::object matcher = module_attr("matches_ignore");
            if (matcher.is(state().orig_matches_ignore)) {
                try {
                    w->native = std::make_unique<IgnoreList>(ignore);
                } catch (nb::python_error &) {
                    // An item the matcher refuses: the walk raises that at the
                    // first entry it tests, not here, so it takes the slow way.
                }
            }
            if (w->native) {
                w->walker = std::make_unique<Walker>(fs_bytes(root), wtf8_from_str(base_rel),
                                                     follow == 1, w->native.get(), nb::object(),
                                                     nb::object());
            } else {
                w->walker = std::make_unique<Walker>(fs_bytes(root), wtf8_from_str(base_rel),
                                                     follow == 1, nullptr, matcher,
                                                     nb::borrow(ignore));
            }
            return nb::cast(w.release(), nb::rv_policy::take_ownership);
        },
        "root"_a.none(), nb::kw_only(), "base_rel"_a.none(), "ignore"_a.none(),
        "follow_symlinks"_a.none(),
        "Yields (path, relpath, size) for each regular file below `root` that the ignore "
        "list keeps, in the order of a top-down directory walk.");
    state().orig_walk_tree = m.attr("_walk_tree");
}

}  // namespace nubera::workspace
