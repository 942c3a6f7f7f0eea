// Resolution of staged files into ManifestFile records (stat, hash cache,
// hashing pool), shared by build_manifest and _resolve_manifest_files.
#pragma once
#include "manifest_cache.hpp"

#include <sys/stat.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nubera::workspace {

// One staged file.
struct Staged {
    std::string local;  // file-name bytes
    std::string key;    // str(local path) as wtf8: the hash-cache key
    std::string rel;    // relpath (wtf8)
    int dir = -1;       // directory Path table index, or -1 when `obj` holds the path
    std::string name;   // file-name bytes below `dir`
    bool have_stat = false;
    struct stat st;
};

// Python objects of the staged files, touched only with the GIL held.
struct StagedObjects {
    std::vector<nb::object> local;  // Path objects (None until made for walked files)
    std::vector<nb::object> to;     // target text or None
};

// The cache of one build, read on a native thread while the tree is walked.
struct CachePreload {
    nb::object path;  // the HashCacheFile path
    CacheMap map;
    std::thread reader;
    bool started = false;
    bool parsed = false;    // the fast reader understood the file
    bool readable = false;  // the file could be read at all
    ~CachePreload();
    void start();   // begins reading `path` (GIL held)
    void finish();  // the map is complete afterwards (GIL held)
};

// _resolve_manifest_files over native staging; `path_of(i)` makes the Path
// of entry i. `preload` (optional) already names and reads the cache file.
nb::list resolve_staged(std::deque<Staged> &staged, std::vector<nb::object> &tos, nb::handle root,
                        const std::function<nb::object(size_t)> &path_of, CachePreload *preload = nullptr);

void register_resolve(nb::module_ &m);

}  // namespace nubera::workspace
