// Resolution of staged files into ManifestFile records (stat, hash cache,
// hashing pool), shared by build_manifest and _resolve_manifest_files.
#pragma once
#include "nubera/workspace/manifest/cache.hpp"
#include "nubera/workspace/manifest/hash.hpp"

#include <sys/stat.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nubera::workspace {

// One staged file.
struct Staged {
    std::string local;  // file-name bytes
    std::string key;  // str(local path) as wtf8: the hash-cache key
    std::string rel;  // relpath (wtf8)
    int dir = -1;  // directory Path table index, or -1 when `obj` holds the path
    std::string name;  // file-name bytes below `dir`
    // Taken at resolution (symbolic links followed):
    Signature sig;
    unsigned mode = 0;  // st_mode
};

// Python objects of the staged files, touched only with the GIL held.
struct StagedObjects {
    std::vector<nb::object> local;  // Path objects (None until made for walked files)
    std::vector<nb::object> to;  // target text or None
    std::vector<nb::object> rel;  // relpath texts, where made while staging
};

// Pauses the interpreter's cyclic GC while many objects are made (GIL held):
// it collects them once afterwards instead of again and again meanwhile.
// Lifted around a release of the GIL, so that no other thread runs with
// the collector off. Not taken (`on` false) while the program's own Python
// code is called: a gc.disable() of that code would be undone at the lift.
struct GcPause {
    explicit GcPause(bool on = true) : on(on), was(on ? PyGC_Disable() : 0) {}
    ~GcPause() { lift(); }
    void lift() {
        if (was) PyGC_Enable();
        was = 0;
    }
    void again() {
        if (on) was = PyGC_Disable();
    }
    bool on;
    int was;
};

// The cache of one build, read on a native thread while the tree is walked;
// once the records exist, the cache file is written on one native thread
// and the build's native tables freed on another; the destructor waits for
// them.
struct CachePreload {
    nb::object path;  // the HashCacheFile path
    CacheMap map;
    std::thread reader, settler, freer;
    bool started = false;
    bool parsed = false;  // the fast reader understood the file
    bool readable = false;  // the file could be read at all
    ~CachePreload();
    void start();  // begins reading `path` (GIL held)
    void finish();  // the map is complete afterwards (GIL held)
    // Writes `text` to `write_path` when given, and frees the map and the
    // build's tables (`jobs`, `staged`).
    void settle(std::optional<std::string> write_path, std::vector<std::string> text,
                std::vector<HashJob> jobs, std::deque<Staged> staged);
    std::optional<std::string> settle_path;
    std::vector<std::string> settle_text;
    std::vector<HashJob> settle_jobs;
    std::deque<Staged> settle_staged;
};

// _resolve_manifest_files over native staging; `path_of(i)` makes the Path
// of entry i. `preload` (optional) already names and reads the cache file;
// when given, the cache file may still be being written on return, until it
// is destroyed. `distinct_keys`: no local path is staged twice. `dirs`: the
// directory paths that Staged::dir indexes, when there are any. `rel_objs`:
// relpath texts already made, by entry (empty where not). The staging list
// is left empty.
nb::list resolve_staged(std::deque<Staged> &staged, std::vector<nb::object> &tos, nb::handle root,
                        const std::function<nb::object(size_t)> &path_of,
                        CachePreload *preload = nullptr, bool distinct_keys = false,
                        const std::vector<std::string> *dirs = nullptr,
                        const std::vector<nb::object> *rel_objs = nullptr);

// Joins `t`, letting go of the GIL meanwhile when this thread holds it.
void join_released(std::thread &t);

void register_resolve(nb::module_ &m);

}  // namespace nubera::workspace
