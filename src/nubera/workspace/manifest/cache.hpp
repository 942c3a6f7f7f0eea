// The persistent hash cache of nubera.workspace: one JSON file per project
// root mapping local paths to their digest and stat signature.
#pragma once
#include <nanobind/nanobind.h>

#include <sys/stat.h>

#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nubera::workspace {
namespace nb = nanobind;

struct Signature {
    bool valid = false;
    long long size = 0, mtime_ns = 0, ctime_ns = 0, inode = 0;
};

// One remembered file; `usable` is false for an entry of the wrong shape,
// which is never a hit.
struct CacheEntry {
    bool usable = false;
    long long size = 0, mtime_ns = 0, ctime_ns = 0, inode = 0;
    std::string_view sha256;  // wtf8, kept by the map that holds the entry
};

// Cache key (str(local path) as wtf8) -> entry: the entries in the order
// they were stored, one per key, with an open-addressing index over them.
// The texts of keys and digests live in one arena, so that a map of many
// thousand entries is made and freed in a few pieces.
class CacheMap {
public:
    CacheMap() = default;
    CacheMap(const CacheMap &) = delete;
    CacheMap &operator=(const CacheMap &) = delete;
    // Stores copies of `key` and `entry.sha256`; a later entry for a key
    // replaces the earlier one in place.
    void assign(std::string_view key, CacheEntry entry);
    // Keys asked for in the order they were stored (a build staging its files
    // in the order of the previous one) are found without hashing.
    const CacheEntry *find(std::string_view key) const;
    void reserve(size_t count);
    void clear();  // also gives the memory back

private:
    struct Item {
        std::string_view key;
        size_t hash;
        CacheEntry entry;
    };
    std::string_view keep(std::string_view text);
    size_t slot_of(std::string_view key,
                   size_t hash) const;  // key's slot, or the free one it would take
    void index(size_t slots);
    std::pmr::monotonic_buffer_resource arena_;
    std::vector<Item> items_;
    std::vector<uint32_t> slots_;  // item index + 1, 0 when free; a power of two long
    mutable size_t next_ = 0;  // the item the next lookup is expected to ask for
};

Signature signature_of(const struct stat &st);
// The cached digest when `entry` may stand for a file with signature `sig`.
const std::string_view *cache_hit(const CacheEntry *entry, const Signature &sig);

// _load_hash_cache(path) into `out`, natively when the module's own loader is
// in place (the GIL is released while the file is read and parsed).
void load_cache(nb::handle path, CacheMap &out);

// Reads and parses the file natively; false when the file needs the json
// module (then `readable` tells whether it could be read at all). No GIL.
bool read_cache_fast(const std::string &path, CacheMap &out, bool &readable);
// The json-module reading of a file that read_cache_fast did not take.
void load_cache_fallback(nb::handle path, CacheMap &out);

struct CacheRecord {
    std::string_view key;
    Signature sig;
    std::string_view sha256;
};
// The HashCacheFile text in pieces: the head, each entry in order (", "
// before all but the first), the tail.
inline constexpr const char *cache_text_head = "{\"version\": 1, \"entries\": {";
inline constexpr const char *cache_text_tail = "}}";
void append_cache_entry(std::string &out, const CacheRecord &r, bool first);
// Replaces the file at `path` (bytes) by the text in `pieces`, whole or not
// at all; failures are ignored.
void write_cache_pieces(const std::string &path, const std::vector<std::string> &pieces);

void register_cache(nb::module_ &m);

}  // namespace nubera::workspace
