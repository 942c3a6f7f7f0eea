// _resolve_manifest_files: the status of every staged file taken again on
// native threads, in chunks, while the calling thread makes the records of
// the cache hits as the chunks come in; the hashing pool with the GIL
// released; the cache file read, its new text made and written, and the
// build's tables freed on native threads.
#include "nubera/workspace/manifest/resolve.hpp"

#include "nubera/workspace/manifest/hash.hpp"
#include "nubera/workspace/manifest/records.hpp"
#include "nubera/workspace/manifest/text.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace nubera::workspace {
using namespace nb::literals;

// _resolve_manifest_files over native staging; `path_of(i)` makes the Path
// of entry i. Returns the list of ManifestFile.
void join_released(std::thread &t) {
    if (!t.joinable()) return;
    if (PyGILState_Check()) {
        nb::gil_scoped_release unlocked;
        t.join();
    } else {
        t.join();
    }
}

CachePreload::~CachePreload() {
    join_released(reader);
    join_released(settler);
    join_released(freer);
}

void CachePreload::start() {
    std::string fs;
    try {
        fs = fs_bytes(path);
    } catch (nb::python_error &e) {
        // Not a path the file system takes: finish() finds no cache there.
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    try {
        reader = std::thread([this, fs] { parsed = read_cache_fast(fs, map, readable); });
        started = true;
    } catch (const std::system_error &) {
        // No thread to spare: finish() reads the file on this thread.
    }
}

void CachePreload::finish() {
    if (!started) {
        load_cache(path, map);
        return;
    }
    join_released(reader);
    if (readable && !parsed) load_cache_fallback(path, map);
}

void CachePreload::settle(std::optional<std::string> write_path, std::vector<std::string> text,
                          std::vector<HashJob> jobs, std::deque<Staged> staged) {
    settle_path = std::move(write_path);
    settle_text = std::move(text);
    settle_jobs = std::move(jobs);
    settle_staged = std::move(staged);
    // The file is written on one thread while the tables are freed on another.
    auto write = [this] {
        if (settle_path) write_cache_pieces(*settle_path, settle_text);
        std::vector<std::string>().swap(settle_text);
    };
    auto free_tables = [this] {
        map.clear();
        std::vector<HashJob>().swap(settle_jobs);
        std::deque<Staged>().swap(settle_staged);
    };
    auto start = [](std::thread &thread, const std::function<void()> &work) {
        try {
            thread = std::thread(work);
        } catch (const std::system_error &) {
            nb::gil_scoped_release unlocked;  // no thread to spare: done here
            work();
        }
    };
    start(settler, write);
    start(freer, free_tables);
}

namespace {
// Stats the staged files [from, to) (following links); `err[i]` gets the
// errno of a failed one. No Python is touched. A walked file is stated by
// its name inside its directory, opened once per run of files sharing it,
// which spares the path lookup of every component.
void stat_range(std::deque<Staged> &staged, std::vector<int> &err,
                const std::vector<std::string> *dirs, size_t from, size_t to) {
    int dir = -1, dir_fd = -1;
    for (size_t i = from; i < to; ++i) {
        Staged &s = staged[i];
        if (dirs && s.dir >= 0 && (size_t)s.dir < dirs->size()) {
            if (s.dir != dir) {
                if (dir_fd >= 0) ::close(dir_fd);
                dir = s.dir;
                dir_fd = ::open((*dirs)[dir].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            }
            if (dir_fd >= 0) {
                struct stat st;
                if (fstatat(dir_fd, s.name.c_str(), &st, 0) != 0)
                    err[i] = errno;
                else
                    s.sig = signature_of(st), s.mode = st.st_mode;
                continue;
            }
        }
        struct stat st;
        if (::stat(s.local.c_str(), &st) != 0)
            err[i] = errno;
        else
            s.sig = signature_of(st), s.mode = st.st_mode;
    }
    if (dir_fd >= 0) ::close(dir_fd);
}

// Stats every staged file, in chunks taken in staging order by a few native
// threads (for a long list) while the calling thread goes through the files
// whose chunks are done. wait_for() (GIL released) returns once a chunk is
// done, stating chunks itself when no thread took them.
class StatRun {
public:
    static constexpr size_t chunk = 512;
    StatRun(std::deque<Staged> &staged, std::vector<int> &err, const std::vector<std::string> *dirs)
        : staged_(staged),
          err_(err),
          dirs_(dirs),
          n_(staged.size()),
          chunks_((n_ + chunk - 1) / chunk),
          done_(new std::atomic<bool>[chunks_ ? chunks_ : 1]) {
        for (size_t c = 0; c < chunks_; ++c) done_[c].store(false, std::memory_order_relaxed);
        // A short list is stated by the calling thread; for a long one, one
        // core is left to the calling thread, which is busy meanwhile.
        if (n_ < 4096) return;
        const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
        const size_t threads = std::min<size_t>(std::max(1u, cores - 1), chunks_);
        try {
            for (size_t t = 0; t < threads; ++t)
                threads_.emplace_back([this] {
                    while (take_one()) {}
                });
        } catch (const std::system_error &) {
            // No more threads: the calling thread states what they leave.
        }
    }
    ~StatRun() {
        stop_.store(true);
        if (threads_.empty()) return;
        std::optional<nb::gil_scoped_release> unlocked;
        if (PyGILState_Check()) unlocked.emplace();
        for (auto &t : threads_) t.join();
    }
    StatRun(const StatRun &) = delete;
    StatRun &operator=(const StatRun &) = delete;

    size_t chunks() const { return chunks_; }
    size_t begin(size_t c) const { return c * chunk; }
    size_t end(size_t c) const { return std::min(n_, (c + 1) * chunk); }
    bool ready(size_t c) const { return done_[c].load(std::memory_order_acquire); }
    void wait_for(size_t c) {
        if (ready(c)) return;
        std::optional<nb::gil_scoped_release> unlocked;
        if (PyGILState_Check()) unlocked.emplace();
        while (!ready(c)) {
            if (take_one()) continue;
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return ready(c); });
        }
    }

private:
    // States the next chunk nobody took; false when none is left.
    bool take_one() {
        if (stop_.load(std::memory_order_relaxed)) return false;
        size_t c = next_.fetch_add(1);
        if (c >= chunks_) return false;
        stat_range(staged_, err_, dirs_, begin(c), end(c));
        done_[c].store(true, std::memory_order_release);
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
        return true;
    }
    std::deque<Staged> &staged_;
    std::vector<int> &err_;
    const std::vector<std::string> *dirs_;
    const size_t n_, chunks_;
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> threads_;
};

// The fresh entries of one build: one per key, at its first position,
// holding the last value given for it.
class FreshEntries {
public:
    FreshEntries(size_t n, bool distinct_keys) : distinct_(distinct_keys) {
        list_.reserve(n);
        if (!distinct_) index_.reserve(n);
    }
    void put(std::string_view key, const Signature &sig, std::string_view sha) {
        if (distinct_) {
            list_.push_back({key, sig, sha});
            return;
        }
        auto [it, added] = index_.try_emplace(key, list_.size());
        if (added)
            list_.push_back({key, sig, sha});
        else
            list_[it->second] = {key, sig, sha};
    }
    const std::vector<CacheRecord> &list() const { return list_; }

private:
    bool distinct_;
    std::vector<CacheRecord> list_;
    std::unordered_map<std::string_view, size_t> index_;
};

// The text of the rewritten cache, in pieces of about 64 KiB, made on a
// native thread: the hits' part as resolution goes on (resolved() tells how
// far it got), the hashed files' part once hashed() tells that their
// outcomes are in and the text is wanted. With distinct keys the entries
// are written out as they come; otherwise (a later entry may replace an
// earlier one) all at the end. take() waits for the thread and returns the
// text (made on the calling thread when no thread could be started); it
// must come before the tables the parts read are let go. A build that ends
// before hashed() lets the thread go.
class CacheText {
public:
    using Pieces = std::vector<std::string>;
    using HitsPart = std::function<void(FreshEntries &, size_t from, size_t to)>;
    using Part = std::function<void(FreshEntries &)>;
    CacheText(size_t n, bool distinct_keys, HitsPart hits, Part hashed_files, bool start)
        : n_(n),
          distinct_(distinct_keys),
          hits_(std::move(hits)),
          hashed_files_(std::move(hashed_files)) {
        if (!start) return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            // take() makes the text on the calling thread.
        }
    }
    ~CacheText() {
        signal(false);
        join_released(thread_);
    }
    CacheText(const CacheText &) = delete;
    CacheText &operator=(const CacheText &) = delete;

    // The hits of the files before `upto` are known.
    void resolved(size_t upto) {
        if (!thread_.joinable()) return;
        std::lock_guard<std::mutex> lock(mu_);
        resolved_ = upto;
        cv_.notify_all();
    }
    // The hashed files' outcomes are in; `wanted`: the text will be taken.
    void hashed(bool wanted) { signal(wanted); }
    // The text, once the thread (which reads the build's tables) is done;
    // nothing when it is not wanted or could not be made.
    std::optional<Pieces> take(bool wanted) {
        signal(false);
        if (thread_.joinable()) {
            join_released(thread_);
            if (!wanted) return std::nullopt;
            return std::move(text_);
        }
        if (!wanted) return std::nullopt;
        try {
            Writer out;
            FreshEntries fresh(n_, distinct_);
            hits_(fresh, 0, n_);
            hashed_files_(fresh);
            return out.finish(fresh);
        } catch (const std::bad_alloc &) {
            return std::nullopt;
        }
    }

private:
    struct Writer {
        static constexpr size_t piece = 1 << 16;
        Pieces pieces;
        size_t written = 0;  // entries of the list written out
        Writer() { start(); }
        void start() {
            pieces.emplace_back(cache_text_head);
            pieces.back().reserve(piece + 1024);
        }
        void write_out(const FreshEntries &fresh) {
            const auto &list = fresh.list();
            for (; written < list.size(); ++written) {
                if (pieces.back().size() >= piece) {
                    pieces.emplace_back();
                    pieces.back().reserve(piece + 1024);
                }
                append_cache_entry(pieces.back(), list[written], written == 0);
            }
        }
        Pieces finish(const FreshEntries &fresh) {
            write_out(fresh);
            pieces.back() += cache_text_tail;
            return std::move(pieces);
        }
    };
    void run() {
        try {
            Writer out;
            FreshEntries fresh(n_, distinct_);
            for (size_t from = 0;;) {
                size_t upto;
                {
                    std::unique_lock<std::mutex> lock(mu_);
                    cv_.wait(lock, [&] { return resolved_ > from || signalled_; });
                    upto = resolved_;
                    if (upto == from && !go_on_) return;  // not wanted
                }
                if (upto == from) break;  // all resolved and hashed
                hits_(fresh, from, upto);
                from = upto;
                if (distinct_) out.write_out(fresh);
            }
            hashed_files_(fresh);
            text_ = out.finish(fresh);
        } catch (const std::bad_alloc &) {
            text_.reset();  // nothing is written
        }
    }
    void signal(bool go_on) {
        std::lock_guard<std::mutex> lock(mu_);
        if (signalled_) return;
        signalled_ = true;
        go_on_ = go_on;
        cv_.notify_all();
    }
    size_t n_;
    bool distinct_;
    HitsPart hits_;
    Part hashed_files_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t resolved_ = 0;
    bool signalled_ = false, go_on_ = false;
    std::optional<Pieces> text_;
    std::thread thread_;
};

// A file's cache entry is kept only when the file last changed before this
// moment: now, before any file is stated or read, less the timestamp
// granule. A file changed later may change again within its granule while
// keeping its times, size and inode, and an entry kept for it would then
// give the old digest for the new content.
long long settled_cutoff() {
    long long granule = int_setting("_HASH_CACHE_GRANULE_NS");
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long long t = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
    if (granule > 0 && t < LLONG_MIN + granule) return LLONG_MIN;
    if (granule < 0 && t > LLONG_MAX + granule) return LLONG_MAX;
    return t - granule;
}

bool settled(const Signature &sig, long long cutoff) {
    return sig.mtime_ns < cutoff && sig.ctime_ns < cutoff;
}
}  // namespace

nb::list resolve_staged(std::deque<Staged> &staged, std::vector<nb::object> &tos, nb::handle root,
                        const std::function<nb::object(size_t)> &path_of, CachePreload *preload,
                        bool distinct_keys, const std::vector<std::string> *dirs,
                        const std::vector<nb::object> *rel_objs) {
    const long long cutoff = settled_cutoff();
    CachePreload local;
    if (!preload) {
        preload = &local;
        local.path = module_attr("_hash_cache_path")(root);
    }
    preload->finish();
    const CacheMap &cache = preload->map;
    nb::object cache_path = preload->path;

    // The file the cache is written to, named before the records are begun
    // when the cache is on (naming it may make objects, which would end the
    // GC pause early), else when it is written.
    std::optional<std::string> cache_file;
    bool cache_file_named = false;
    auto name_cache_file = [&] {
        cache_file_named = true;
        try {
            cache_file = fs_bytes(cache_path);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    };
    if (bool_setting("HASH_CACHE_ENABLED")) name_cache_file();

    const size_t n = staged.size();
    std::vector<Signature> sigs(n);
    std::vector<int> stat_err(n, 0);
    std::vector<const std::string_view *> hit(n, nullptr);
    std::vector<HashJob> jobs;
    std::vector<size_t> job_index;
    std::vector<int> mode(n, 0);
    // Per file: its Path and relpath text; its record once made.
    std::vector<nb::object> paths(n), rels(n), records(n);
    ManifestFileMaker record;
    // Fresh cache entries: hits in staging order, then hashed files; one per
    // key, at its first position, holding the last value given for it; none
    // for a file changed too lately to be trusted. The text is made on a
    // native thread while the files are resolved, the misses hashed and
    // their records made.
    std::vector<const HashJob *> done(n, nullptr);
    auto fresh_hits = [&](FreshEntries &fresh, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (hit[i] && sigs[i].valid && settled(sigs[i], cutoff))
                fresh.put(staged[i].key, sigs[i], *hit[i]);
    };
    auto fresh_hashed = [&](FreshEntries &fresh) {
        for (size_t k = 0; k < jobs.size(); ++k) {
            size_t i = job_index[k];
            if (done[i] && sigs[i].valid && settled(sigs[i], cutoff))
                fresh.put(staged[i].key, sigs[i], jobs[k].hex);
        }
    };
    CacheText cache_text(n, distinct_keys, fresh_hits, fresh_hashed,
                         bool_setting("HASH_CACHE_ENABLED"));
    // Every file's status is taken again here even after the walk's: a file
    // removed or replaced since it was listed must not be served from the
    // cache. The records of the hits are made as the stats come in.
    {
        StatRun stats(staged, stat_err, dirs);
        GcPause pause(record.direct());
        for (size_t c = 0; c < stats.chunks(); ++c) {
            if (!stats.ready(c)) {
                pause.lift();
                stats.wait_for(c);
                pause.again();
            }
            for (size_t i = stats.begin(c); i < stats.end(c); ++i) {
                Staged &s = staged[i];
                paths[i] = path_of(i);
                rels[i] = (rel_objs && i < rel_objs->size() && (*rel_objs)[i].is_valid())
                              ? (*rel_objs)[i]
                              : nb::object(str_from_wtf8(s.rel));
                if (stat_err[i]) continue;
                mode[i] = s.mode & 0777;
                sigs[i] = s.sig;
                hit[i] = cache_hit(cache.find(s.key), sigs[i]);
                if (hit[i]) {
                    nb::object to = tos[i].is_valid() ? tos[i] : nb::none();
                    records[i] = record(rels[i], str_from_wtf8(*hit[i]), s.sig.size, mode[i],
                                        paths[i], to);
                } else {
                    jobs.push_back(HashJob{s.local});
                    job_index.push_back(i);
                }
            }
            cache_text.resolved(stats.end(c));
        }
    }
    for (size_t i = 0; i < n; ++i)
        if (stat_err[i])
            log_at("warning", "Skipping unreadable %s: %s", nb::str(paths[i]),
                   nb::str(os_error(stat_err[i], staged[i].local)));

    if (!jobs.empty()) {
        // Compared as Python ints: any setting, however large, bounds the pool.
        nb::object bound = nb::int_(module_attr("UPLOAD_HASH_WORKERS"));
        nb::object count = nb::int_((long long)jobs.size());
        long long workers = 1;
        if (bound > nb::int_(1))
            workers = bound < count ? nb::cast<long long>(bound) : (long long)jobs.size();
        long long chunk = int_setting("CHUNK_SIZE");
        hash_jobs(jobs, workers, chunk > 0 ? (size_t)chunk : 1);
    }

    for (size_t k = 0; k < jobs.size(); ++k) {
        size_t i = job_index[k];
        if (!jobs[k].ok) {
            log_at("warning", "Skipping unreadable %s: %s", nb::str(paths[i]),
                   nb::str(os_error(jobs[k].err, staged[i].local)));
            continue;
        }
        done[i] = &jobs[k];
    }

    std::optional<std::string> write_path;
    if (bool_setting("HASH_CACHE_ENABLED")) {
        if (!cache_file_named) name_cache_file();
        write_path = cache_file;
    }
    cache_text.hashed(write_path.has_value());

    nb::object files;
    {
        // Nothing since the pause above made a tracked object (on a warm
        // build): the interpreter's one collection over the new objects comes
        // after the records.
        GcPause pause(record.direct());
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
            if (done[i]) {
                nb::object to = tos[i].is_valid() ? tos[i] : nb::none();
                records[i] = record(rels[i], nb::str(done[i]->hex.c_str()), done[i]->size, mode[i],
                                    paths[i], to);
            }
            if (records[i].is_valid()) ++kept;
        }
        files = nb::steal(PyList_New((Py_ssize_t)kept));
        if (!files.is_valid()) throw nb::python_error();
        Py_ssize_t at = 0;
        for (size_t i = 0; i < n; ++i)
            if (records[i].is_valid())
                PyList_SET_ITEM(files.ptr(), at++, records[i].release().ptr());
    }
    std::optional<std::vector<std::string>> text = cache_text.take(write_path.has_value());
    if (!text) write_path.reset();
    // Nothing left touches a Python object: the file is written (only now,
    // so a failed call leaves it as it was) and the tables freed while the
    // caller goes on.
    preload->settle(std::move(write_path), text ? std::move(*text) : std::vector<std::string>(),
                    std::move(jobs), std::move(staged));
    staged.clear();
    return nb::steal<nb::list>(files.release());
}

namespace {
nb::list py_resolve_manifest_files(nb::handle pending, nb::handle root) {
    std::deque<Staged> staged;
    std::vector<nb::object> locals, tos;
    for (nb::handle item : pending) {
        nb::object local = item[0], rel = item[1], to = item[2];
        Staged s;
        s.local = fs_bytes(local);
        s.key = wtf8_from_str(nb::str(local));
        s.rel = wtf8_from_str(rel);
        staged.push_back(std::move(s));
        locals.push_back(local);
        tos.push_back(to);
    }
    return resolve_staged(staged, tos, root, [&](size_t i) { return locals[i]; });
}

}  // namespace

void register_resolve(nb::module_ &m) {
    m.def("_resolve_manifest_files", &py_resolve_manifest_files, "pending"_a.none(),
          "root"_a.none(),
          "ManifestFile records of the staged (local path, relpath, target) triples, in order; "
          "files that cannot be read are left out with a warning.");
    state().orig_resolve = m.attr("_resolve_manifest_files");
}

}  // namespace nubera::workspace
