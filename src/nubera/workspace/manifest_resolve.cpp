// _resolve_manifest_files: stat, hash-cache lookups and the hashing pool
// with the GIL released, the cache file read and written on native threads,
// and the ManifestFile records made once at the end.
#include "manifest_resolve.hpp"

#include "manifest_hash.hpp"
#include "manifest_records.hpp"
#include "manifest_text.hpp"
#include "workspace_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace nubera::workspace {
using namespace nb::literals;

// _resolve_manifest_files over native staging; `path_of(i)` makes the Path
// of entry i. Returns the list of ManifestFile.
namespace {
// Joins `t`, letting go of the GIL meanwhile when this thread holds it.
void join_released(std::thread &t) {
    if (!t.joinable()) return;
    if (PyGILState_Check()) {
        nb::gil_scoped_release unlocked;
        t.join();
    } else {
        t.join();
    }
}
}  // namespace

CachePreload::~CachePreload() {
    join_released(reader);
    join_released(settler);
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

void CachePreload::settle(std::optional<std::string> write_path, std::string text, std::deque<Staged> staged) {
    settle_path = std::move(write_path);
    settle_text = std::move(text);
    settle_staged = std::move(staged);
    auto work = [this] {
        if (settle_path) write_cache_file(*settle_path, settle_text);
        map.clear();
        std::deque<Staged>().swap(settle_staged);
    };
    try {
        settler = std::thread(work);
    } catch (const std::system_error &) {
        nb::gil_scoped_release unlocked;
        work();
    }
}

namespace {
// Stats every staged file (following links), on a few native threads for a
// long list; `err[i]` gets the errno of a failed one. No Python is touched.
// A walked file is stated by its name inside its directory, opened once per
// run of files sharing it, which spares the path lookup of every component.
void stat_all(std::deque<Staged> &staged, std::vector<int> &err, const std::vector<std::string> *dirs) {
    const size_t n = staged.size();
    auto run = [&](size_t from, size_t to) {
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
                    if (fstatat(dir_fd, s.name.c_str(), &s.st, 0) != 0) err[i] = errno;
                    continue;
                }
            }
            if (::stat(s.local.c_str(), &s.st) != 0) err[i] = errno;
        }
        if (dir_fd >= 0) ::close(dir_fd);
    };
    const size_t per_thread = 4096;
    size_t parts = std::min<size_t>(std::max(1u, std::min(8u, std::thread::hardware_concurrency())),
                                    (n + per_thread - 1) / per_thread);
    if (parts <= 1) return run(0, n);
    struct Threads {
        std::vector<std::thread> list;
        ~Threads() {
            for (auto &t : list) t.join();
        }
    } threads;
    size_t step = (n + parts - 1) / parts, started = 1;
    try {
        for (; started < parts; ++started)
            threads.list.emplace_back(run, started * step, std::min(n, (started + 1) * step));
    } catch (const std::system_error &) {
        // No more threads: this thread takes the parts that did not start.
    }
    run(0, step);
    for (size_t k = started; k < parts; ++k) run(k * step, std::min(n, (k + 1) * step));
}

// Pauses the interpreter's cyclic GC while many acyclic objects are made.
struct GcPause {
    int was = PyGC_Disable();
    ~GcPause() {
        if (was) PyGC_Enable();
    }
};

// _resolve_manifest_files over native staging; `path_of(i)` makes the Path
// of entry i. Returns the list of ManifestFile.
}  // namespace

nb::list resolve_staged(std::deque<Staged> &staged, std::vector<nb::object> &tos, nb::handle root,
                        const std::function<nb::object(size_t)> &path_of, CachePreload *preload,
                        bool distinct_keys, const std::vector<std::string> *dirs) {
    CachePreload local;
    if (!preload) {
        preload = &local;
        local.path = module_attr("_hash_cache_path")(root);
    }
    preload->finish();
    const CacheMap &cache = preload->map;
    nb::object cache_path = preload->path;

    const size_t n = staged.size();
    std::vector<Signature> sigs(n);
    std::vector<int> stat_err(n, 0);
    std::vector<const std::string_view *> hit(n, nullptr);
    std::vector<int> mode(n, 0);
    std::vector<long long> sizes(n, 0);
    std::vector<HashJob> jobs;
    std::vector<size_t> job_index;
    {
        nb::gil_scoped_release unlocked;
        // Taken again here even after the walk's: a file removed or replaced
        // since it was listed must not be served from the cache.
        stat_all(staged, stat_err, dirs);
        for (size_t i = 0; i < n; ++i) {
            Staged &s = staged[i];
            if (stat_err[i]) continue;
            mode[i] = s.st.st_mode & 0777;
            sigs[i] = signature_of(s.st);
            hit[i] = cache_hit(cache.find(s.key), sigs[i]);
            if (hit[i]) {
                sizes[i] = (long long)s.st.st_size;
            } else {
                jobs.push_back(HashJob{s.local});
                job_index.push_back(i);
            }
        }
    }
    for (size_t i = 0; i < n; ++i)
        if (stat_err[i])
            log_at("warning", "Skipping unreadable %s: %s", nb::str(path_of(i)),
                   nb::str(os_error(stat_err[i], staged[i].local)));

    if (!jobs.empty()) {
        // Compared as Python ints: any setting, however large, bounds the pool.
        nb::object bound = nb::int_(module_attr("UPLOAD_HASH_WORKERS"));
        nb::object count = nb::int_((long long)jobs.size());
        long long workers = 1;
        if (bound > nb::int_(1)) workers = bound < count ? nb::cast<long long>(bound) : (long long)jobs.size();
        long long chunk = int_setting("CHUNK_SIZE");
        hash_jobs(jobs, workers, chunk > 0 ? (size_t)chunk : 1);
    }

    // Fresh cache entries: hits in staging order, then hashed files; one per
    // key, at its first position, holding the last value given for it.
    std::vector<CacheRecord> fresh;
    fresh.reserve(n);
    std::unordered_map<std::string_view, size_t> fresh_index;
    if (!distinct_keys) fresh_index.reserve(n);
    auto put = [&](const std::string &key, const Signature &sig, std::string_view sha) {
        if (distinct_keys) {
            fresh.push_back({key, sig, sha});
            return;
        }
        auto [it, added] = fresh_index.try_emplace(key, fresh.size());
        if (added) fresh.push_back({key, sig, sha});
        else fresh[it->second] = {key, sig, sha};
    };
    for (size_t i = 0; i < n; ++i)
        if (hit[i] && sigs[i].valid) put(staged[i].key, sigs[i], *hit[i]);
    std::vector<const HashJob *> done(n, nullptr);
    for (size_t k = 0; k < jobs.size(); ++k) {
        size_t i = job_index[k];
        if (!jobs[k].ok) {
            log_at("warning", "Skipping unreadable %s: %s", nb::str(path_of(i)),
                   nb::str(os_error(jobs[k].err, staged[i].local)));
            continue;
        }
        done[i] = &jobs[k];
        if (sigs[i].valid) put(staged[i].key, sigs[i], jobs[k].hex);
    }

    // The cache text is made on a native thread while the records are made.
    std::optional<std::string> write_path;
    if (bool_setting("HASH_CACHE_ENABLED")) {
        try {
            write_path = fs_bytes(cache_path);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // Serialised meanwhile; written only once the records exist, so a failed
    // call leaves the file as it was.
    std::string text;  // outlives the thread (declared before its owner)
    struct Serializer {
        std::thread t;
        ~Serializer() { join_released(t); }
    } serializer;
    if (write_path) {
        try {
            serializer.t = std::thread([&] { text = serialize_cache(fresh); });
        } catch (const std::system_error &) {
            text = serialize_cache(fresh);
        }
    }

    ManifestFileMaker record;
    nb::list files;
    {
        GcPause pause;
        for (size_t i = 0; i < n; ++i) {
            if (!hit[i] && !done[i]) continue;
            nb::object sha = hit[i] ? nb::object(str_from_wtf8(*hit[i])) : nb::object(nb::str(done[i]->hex.c_str()));
            long long size = hit[i] ? sizes[i] : done[i]->size;
            nb::object to = tos[i].is_valid() ? tos[i] : nb::none();
            files.append(record(str_from_wtf8(staged[i].rel), sha, size, mode[i], path_of(i), to));
        }
    }
    join_released(serializer.t);
    // Nothing left touches a Python object: the file is written and the
    // tables freed while the caller goes on.
    preload->settle(std::move(write_path), std::move(text), std::move(staged));
    staged.clear();
    return files;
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
    m.def("_resolve_manifest_files", &py_resolve_manifest_files, "pending"_a.none(), "root"_a.none(),
          "ManifestFile records of the staged (local path, relpath, target) triples, in order; "
          "files that cannot be read are left out with a warning.");
    state().orig_resolve = m.attr("_resolve_manifest_files");
}

}  // namespace nubera::workspace
