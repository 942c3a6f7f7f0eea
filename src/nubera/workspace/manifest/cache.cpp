// Hash cache of nubera.workspace: directory and file naming, loading (a
// strict fast parser for the file this module writes, the json module for
// anything else), stat signatures, hit tests and the serialised form.
#include "nubera/workspace/manifest/cache.hpp"

#include "nubera/workspace/manifest/hash.hpp"
#include "nubera/workspace/manifest/text.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include <nanobind/stl/string.h>
#include "nubera/common/env.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace nubera::workspace {
using namespace nb::literals;

// Turns a stat result into the signature that cached entries are compared against. Each time
// becomes whole nanoseconds as sec * 1000000000 + nsec, so 2 s and 5 ns gives 2000000005.
Signature signature_of(const struct stat &st) {
    Signature s;
    s.size = (long long)st.st_size;
    s.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    s.ctime_ns = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    s.inode = (long long)st.st_ino;  // the bit pattern: inode numbers are unsigned
    // A signature counts as valid only when both mtime and inode are non-zero. This is the same
    // rule under which _stat_signature returns None, so neither side ever matches a zero
    // signature.
    s.valid = s.mtime_ns != 0 && s.inode != 0;
    return s;
}

// Copies text into the map's arena, so stored keys and digests no longer depend on the parser or
// caller buffers they came from. An empty view needs no storage and comes back as a default view.
std::string_view CacheMap::keep(std::string_view text) {
    if (text.empty()) return {};
    char *copy = static_cast<char *>(arena_.allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
}

// Uses linear probing over a power-of-two table: it starts at hash & mask and steps by one with
// wraparound until it finds an empty slot (where the key would go) or the slot holding this key.
// Slots store item index + 1, so 0 means empty. The loop ends only because assign and reserve keep
// the table at most half full.
size_t CacheMap::slot_of(std::string_view key, size_t hash) const {
    size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        uint32_t held = slots_[at];
        if (!held) return at;
        const Item &item = items_[held - 1];
        if (item.hash == hash && item.key == key) return at;
    }
}

// Rebuilds the slot table at the given power-of-two size by reinserting every item. The items keep
// their order in items_; only the slots move.
void CacheMap::index(size_t slots) {
    slots_.assign(slots, 0);
    for (size_t k = 0; k < items_.size(); ++k)
        slots_[slot_of(items_[k].key, items_[k].hash)] = (uint32_t)(k + 1);
}

// Sizes the table to the smallest power of two, no less than 64, that is at least twice the
// expected count. For 100 entries that is 256. An existing larger table is never shrunk.
void CacheMap::reserve(size_t count) {
    items_.reserve(count);
    size_t slots = 64;
    while (slots < 2 * count) slots *= 2;
    if (slots > slots_.size()) index(slots);
}

void CacheMap::assign(std::string_view key, CacheEntry entry) {
    // Grows before inserting so the load stays at or below one half. With 64 slots, adding the
    // 33rd item (2 * 33 = 66 > 64) first doubles the table to 128. The first assign on an empty
    // map gets 64 slots.
    if (2 * (items_.size() + 1) > slots_.size()) index(std::max<size_t>(64, 2 * slots_.size()));
    size_t hash = std::hash<std::string_view>()(key);
    size_t at = slot_of(key, hash);
    // The digest is copied into the arena whether or not the key is new, because the caller's view
    // may point into a reused buffer such as the parser's sha_.
    entry.sha256 = keep(entry.sha256);
    // A duplicate key overwrites the entry in place and keeps its first position and stored key,
    // so the last value wins, as in a JSON object.
    if (slots_[at]) {
        items_[slots_[at] - 1].entry = entry;
        return;
    }
    items_.push_back({keep(key), hash, entry});
    slots_[at] = (uint32_t)items_.size();
}

const CacheEntry *CacheMap::find(std::string_view key) const {
    // Lookups often arrive in the order items were stored. next_ holds the index just after the
    // last hit (held is index + 1), so the following item is tried first without hashing.
    if (next_ < items_.size() && items_[next_].key == key) return &items_[next_++].entry;
    // A map never assigned or reserved, or one just cleared, has no slots, and slot_of would
    // otherwise mask with slots_.size() - 1 on an empty table.
    if (slots_.empty()) return nullptr;
    uint32_t held = slots_[slot_of(key, std::hash<std::string_view>()(key))];
    if (!held) return nullptr;
    next_ = held;
    return &items_[held - 1].entry;
}

// Swapping with empty vectors returns their memory instead of only resetting sizes. The arena
// holding every kept key and digest is released with them.
void CacheMap::clear() {
    std::vector<Item>().swap(items_);
    std::vector<uint32_t>().swap(slots_);
    arena_.release();
    next_ = 0;
}

// A hit needs a usable entry, a valid signature and equality of all four of size, mtime, ctime and
// inode. The result points at the entry's stored digest view rather than a copy.
const std::string_view *cache_hit(const CacheEntry *e, const Signature &sig) {
    if (!e || !e->usable || !sig.valid) return nullptr;
    if (e->size != sig.size || e->mtime_ns != sig.mtime_ns || e->ctime_ns != sig.ctime_ns ||
        e->inode != sig.inode)
        return nullptr;
    return &e->sha256;
}

// ---- reading -------------------------------------------------------------

namespace {

// A strict reader for plain JSON without floats or non-ASCII bytes: what
// this module writes. Anything it does not accept goes to the json module.
class FastParser {
public:
    // The parser keeps a reference to the text, so the string must outlive it. own_form hands out
    // digest views into that text until assign copies them.
    explicit FastParser(const std::string &t) : s_(t) {}

    // Accepts only a top-level object. "entries" is loaded into out, and every other member is
    // checked and skipped. False means the text lies outside the accepted subset, and the caller
    // then gives it to the json module. A missing or non-object "entries" leaves the map empty, as
    // .get("entries") would.
    bool parse(CacheMap &out) {
        ws();
        if (!eat('{')) return false;
        bool found = false;
        ws();
        // The comma expression clears out and yields true only when nothing but white space
        // follows the empty object.
        if (eat('}')) return end_ok() && (out.clear(), true);
        for (;;) {
            std::string key;
            if (!member_key(key)) return false;
            ws();
            if (key == "entries") {
                out.clear();  // the last "entries" wins
                bool is_object = false;
                if (!entries_value(out, is_object)) return false;
                // A non-object value leaves the map empty; the json path likewise keeps "entries"
                // only when it is a dict.
                if (!is_object) out.clear();
                found = true;
            } else if (!skip_value()) {
                return false;
            }
            ws();
            if (eat(',')) continue;
            if (eat('}')) break;
            return false;
        }
        if (!found) out.clear();
        return end_ok();
    }

private:
    // Trailing white space is allowed, but any other trailing byte fails the parse, as json.loads
    // rejects extra data.
    bool end_ok() {
        ws();
        return i_ == s_.size();
    }
    // Only the four JSON white-space characters are skipped.
    void ws() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    // `"key":` of an object member, with the white space around it.
    bool member_key(std::string &key) {
        ws();
        if (!string(key)) return false;
        ws();
        return eat(':');
    }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // Reads exactly four hex digits of either case into v. It fails when fewer than four bytes
    // remain or any byte is not hex. i_ still moves past the digits read, which is why the
    // surrogate path saves and restores it.
    bool hex4(unsigned &v) {
        if (i_ + 4 > s_.size()) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                return false;
        }
        return true;
    }
    // Appends the decoded string to out without clearing it first. Raw bytes of 0x80 and above are
    // refused, so non-ASCII text goes to the json module. Raw control characters are refused, as
    // JSON requires.
    bool string(std::string &out) {
        if (!eat('"')) return false;
        for (;;) {
            if (i_ >= s_.size()) return false;
            unsigned char c = s_[i_++];
            if (c == '"') return true;
            if (c >= 0x80 || c < 0x20) return false;
            if (c != '\\') {
                // Copy the run of plain characters in one piece.
                size_t start = i_ - 1;
                while (i_ < s_.size()) {
                    unsigned char d = s_[i_];
                    if (d == '"' || d == '\\' || d >= 0x80 || d < 0x20) break;
                    ++i_;
                }
                // The whole run up to the next quote, backslash or refused byte goes in with one
                // append rather than per character.
                out.append(s_, start, i_ - start);
                continue;
            }
            if (i_ >= s_.size()) return false;
            char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned v;
                    if (!hex4(v)) return false;
                    char32_t cp = v;
                    // A surrogate pair joins as the json module joins it.
                    if (v >= 0xD800 && v <= 0xDBFF && i_ + 6 <= s_.size() && s_[i_] == '\\' &&
                        s_[i_ + 1] == 'u') {
                        size_t save = i_;
                        i_ += 2;
                        unsigned lo;
                        if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF)
                            cp = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
                        else
                            i_ = save;
                    }
                    append_wtf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }
    // An integer that fits in 64 bits; floats and the rest are refused.
    bool integer(long long &v) {
        size_t start = i_;
        bool neg = eat('-');
        if (i_ >= s_.size() || !std::isdigit((unsigned char)s_[i_])) return false;
        if (s_[i_] == '0' && i_ + 1 < s_.size() && std::isdigit((unsigned char)s_[i_ + 1]))
            return false;
        unsigned long long acc = 0;
        while (i_ < s_.size() && std::isdigit((unsigned char)s_[i_])) {
            // The check runs before each digit is added. Any value it refuses would already exceed
            // LLONG_MAX after one more digit, so no accepted number is lost.
            if (acc > (ULLONG_MAX - 9) / 10) return false;
            acc = acc * 10 + (s_[i_++] - '0');
        }
        if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
        if (acc > (unsigned long long)LLONG_MAX) return false;
        v = neg ? -(long long)acc : (long long)acc;
        (void)start;
        return true;
    }
    // An inode number: unsigned 64 bits kept as their bit pattern; a negative
    // number can equal no inode, so it leaves the entry unusable.
    bool inode(long long &v, bool &usable) {
        if (i_ < s_.size() && s_[i_] == '-') {
            usable = false;
            return integer(v);
        }
        if (i_ >= s_.size() || !std::isdigit((unsigned char)s_[i_])) return false;
        if (s_[i_] == '0' && i_ + 1 < s_.size() && std::isdigit((unsigned char)s_[i_ + 1]))
            return false;
        unsigned long long acc = 0;
        while (i_ < s_.size() && std::isdigit((unsigned char)s_[i_])) {
            unsigned d = s_[i_++] - '0';
            if (acc > (ULLONG_MAX - d) / 10) return false;
            acc = acc * 10 + d;
        }
        if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
        v = (long long)acc;
        usable = true;
        return true;
    }
    // Matches word byte for byte at i_. A shorter remainder compares unequal, so reading past the
    // end cannot succeed.
    bool literal(const char *word) {
        size_t n = std::strlen(word);
        if (s_.compare(i_, n, word) != 0) return false;
        i_ += n;
        return true;
    }
    // Checks and discards one value, recursing into objects and arrays. A float or non-ASCII
    // string anywhere, even outside "entries", makes the whole parse fail and sends the file to
    // the json module.
    bool skip_value() {
        ws();
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c == '"') {
            std::string ignored;
            return string(ignored);
        }
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            ++i_;
            ws();
            if (eat(close)) return true;
            for (;;) {
                if (c == '{') {
                    std::string k;
                    if (!member_key(k)) return false;
                }
                if (!skip_value()) return false;
                ws();
                // After a comma the loop demands another member or element, so a trailing comma
                // such as [1,] fails.
                if (eat(',')) continue;
                return eat(close);
            }
        }
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        long long v;
        return integer(v);
    }
    // One cache entry; anything but an object of integers and a text digest
    // is kept as an unusable entry.
    bool entry(CacheEntry &e) {
        ws();
        if (i_ >= s_.size()) return false;
        if (s_[i_] != '{') {
            e.usable = false;
            return skip_value();
        }
        size_t start = i_;
        if (own_form(e)) return true;
        i_ = start;
        // own_form may have filled some fields before failing, so the entry starts over from
        // defaults.
        e = CacheEntry();
        ++i_;
        bool shape = true;
        // Flags in the order size, mtime_ns, ctime_ns, inode, sha256 record whether that member
        // appeared with an acceptable value. A repeated member overwrites the earlier flag, just
        // as its value wins.
        bool have[5] = {false, false, false, false, false};
        ws();
        if (!eat('}')) {
            for (;;) {
                std::string k;
                if (!member_key(k)) return false;
                ws();
                long long *slot = k == "size"       ? &e.size
                                  : k == "mtime_ns" ? &e.mtime_ns
                                  : k == "ctime_ns" ? &e.ctime_ns
                                  : k == "inode"    ? &e.inode
                                                    : nullptr;
                int idx = k == "size"       ? 0
                          : k == "mtime_ns" ? 1
                          : k == "ctime_ns" ? 2
                          : k == "inode"    ? 3
                          : k == "sha256"   ? 4
                                            : -1;
                if (slot) {
                    if (i_ < s_.size() && (s_[i_] == '-' || std::isdigit((unsigned char)s_[i_]))) {
                        bool usable = true;
                        // Only the inode can clear usable, when it is negative; the other three
                        // fields keep usable true for any integer.
                        if (!(idx == 3 ? inode(*slot, usable) : integer(*slot))) return false;
                        have[idx] = usable;
                    } else if (i_ < s_.size() && (s_[i_] == 't' || s_[i_] == 'f')) {
                        // Numbers compare by value, and true == 1 for the interpreter.
                        *slot = s_[i_] == 't';
                        if (!literal(*slot ? "true" : "false")) return false;
                        have[idx] = true;
                    } else {
                        if (!skip_value()) return false;
                        have[idx] = false;
                    }
                } else if (idx == 4) {
                    if (i_ < s_.size() && s_[i_] == '"') {
                        // e.sha256 becomes a view into sha_, which the next entry clears. assign
                        // copies it into the arena before that happens.
                        sha_.clear();
                        if (!string(sha_)) return false;
                        e.sha256 = sha_;
                        have[4] = true;
                    } else {
                        if (!skip_value()) return false;
                        have[4] = false;
                    }
                } else if (!skip_value()) {
                    return false;
                }
                ws();
                if (eat(',')) continue;
                if (eat('}')) break;
                return false;
            }
        }
        for (bool h : have) shape = shape && h;
        // The digest length is taken after u32_from_wtf8 rather than in bytes and must be 64, the
        // length entry_from_py and _hash_cache_hit require of a Python str. Its characters are not
        // checked here.
        e.usable = shape && u32_from_wtf8(e.sha256).size() == 64;
        return true;
    }
    // A usable entry exactly as this module writes it, read in one pass; on
    // false the general reading starts again from the same place.
    bool own_form(CacheEntry &e) {
        bool usable = true;
        if (!literal("{\"size\": ") || !integer(e.size) || !literal(", \"mtime_ns\": ") ||
            !integer(e.mtime_ns) || !literal(", \"ctime_ns\": ") || !integer(e.ctime_ns) ||
            !literal(", \"inode\": ") || !inode(e.inode, usable) || !usable ||
            !literal(", \"sha256\": \""))
            return false;
        // The 64 digest bytes and the closing quote and brace must all be in range before any of
        // them is read.
        if (i_ + 66 > s_.size() || s_[i_ + 64] != '"' || s_[i_ + 65] != '}') return false;
        // Without a branch per character: digits and letters come in no order.
        bool hex = true;
        for (size_t k = 0; k < 64; ++k) {
            unsigned c = (unsigned char)s_[i_ + k];
            // Unsigned wraparound makes c - '0' < 10 true only for '0' to '9' and c - 'a' < 6 true
            // only for 'a' to 'f'. For example, 'A' (65) minus 'a' (97) wraps to a huge value.
            hex &= (c - '0' < 10u) | (c - 'a' < 6u);
        }
        if (!hex) return false;
        // This is a view into the input text itself; the caller's assign copies it into the arena.
        e.sha256 = std::string_view(s_).substr(i_, 64);
        e.usable = true;
        i_ += 66;
        return true;
    }
    bool entries_value(CacheMap &out, bool &is_object) {
        if (i_ >= s_.size()) return false;
        if (s_[i_] != '{') {
            is_object = false;
            return skip_value();
        }
        is_object = true;
        // A 16000-byte file reserves room for 100 entries, which avoids most regrowth while
        // loading.
        out.reserve(s_.size() / 160);  // about the length of one entry
        ++i_;
        ws();
        if (eat('}')) return true;
        for (;;) {
            // key_ is reused across members, and assign copies the key, so reusing the buffer is
            // fine.
            key_.clear();
            if (!member_key(key_)) return false;
            CacheEntry e;
            if (!entry(e)) return false;
            out.assign(key_, e);
            ws();
            if (eat(',')) continue;
            return eat('}');
        }
    }

    const std::string &s_;
    size_t i_ = 0;
    std::string key_, sha_;  // the entry being read
};

// The value of a cached number as the signature's integers would compare
// with it; false for anything that cannot equal one of them.
bool number_value(nb::handle v, long long &out) {
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (!(d >= -9.2e18 && d <= 9.2e18) || d != (double)(long long)d) return false;
        out = (long long)d;
        return true;
    }
    if (!PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow || (out == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// An inode number (unsigned 64 bits) as its bit pattern.
bool inode_value(nb::handle v, long long &out) {
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (!(d >= 0 && d < 18446744073709551616.0) || d != (double)(unsigned long long)d)
            return false;
        out = (long long)(unsigned long long)d;
        return true;
    }
    if (!PyLong_Check(v.ptr())) return false;
    unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
    if (u == (unsigned long long)-1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = (long long)u;
    return true;
}

// One value of a loaded "entries" mapping, with wrong shapes unusable.
CacheEntry entry_from_py(nb::handle v, std::string &sha) {
    CacheEntry e;
    if (!PyDict_Check(v.ptr())) return e;
    PyObject *f;
    bool ok = true;
    const char *names[4] = {"size", "mtime_ns", "ctime_ns", "inode"};
    long long *slots[4] = {&e.size, &e.mtime_ns, &e.ctime_ns, &e.inode};
    for (int k = 0; k < 4 && ok; ++k) {
        f = PyDict_GetItemString(v.ptr(), names[k]);
        ok = f && (k == 3 ? inode_value(f, *slots[k]) : number_value(f, *slots[k]));
    }
    f = PyDict_GetItemString(v.ptr(), "sha256");
    if (!ok || !f || !PyUnicode_Check(f) || PyUnicode_GET_LENGTH(f) != 64) return e;
    sha = wtf8_from_str(f);
    e.sha256 = sha;
    e.usable = true;
    return e;
}

// Keys that are not str are skipped. Every str key is stored, even with an unusable entry, in dict
// order.
void cache_from_mapping(nb::handle entries, CacheMap &out) {
    out.clear();
    if (!PyDict_Check(entries.ptr())) return;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(entries.ptr(), &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) continue;
        std::string sha;
        CacheEntry e = entry_from_py(v, sha);
        out.assign(wtf8_from_str(k), e);
    }
}

// Reads until end of file rather than trusting st_size, because the file may change size between
// fstat and the reads. The reservation only saves regrowth.
bool read_file(const std::string &path, std::string &text) {
    // O_NONBLOCK keeps the open from waiting when the path names a FIFO; the S_ISREG test below
    // then refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // Closed however this ends: a file too large for memory throws bad_alloc.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    text.clear();
    text.reserve((size_t)st.st_size + 1);
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        text.append(buf, (size_t)n);
    }
    return true;
}

// _load_hash_cache as the interpreter would run it: open(), json.loads(),
// ["entries"], any ordinary failure giving an empty mapping.
nb::dict load_entries_py(nb::handle path) {
    if (!bool_setting("HASH_CACHE_ENABLED")) return nb::dict();
    try {
        nb::object builtins = nb::module_::import_("builtins");
        nb::object f = builtins.attr("open")(path);
        nb::object text;
        try {
            text = f.attr("read")();
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        nb::object data = nb::module_::import_("json").attr("loads")(text);
        nb::object entries = data.attr("get")("entries");
        if (PyDict_Check(entries.ptr())) return nb::borrow<nb::dict>(entries);
        return nb::dict();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::dict();
    }
}

}  // namespace

// If the module's _load_hash_cache is no longer the function registered here, it is called and its
// result converted, so a replacement is honoured. Otherwise the file is read natively without the
// GIL. Only a readable file that the fast parser refused goes through the json module; an
// unreadable one leaves the map empty.
void load_cache(nb::handle path, CacheMap &out) {
    out.clear();
    nb::object loader = module_attr("_load_hash_cache");
    if (!loader.is(state().orig_load_hash_cache)) {
        cache_from_mapping(loader(path), out);
        return;
    }
    if (!bool_setting("HASH_CACHE_ENABLED")) return;
    std::string fs;
    try {
        // A path that fs_bytes cannot convert means no cache at all.
        fs = fs_bytes(path);
    } catch (nb::python_error &) {
        return;
    }
    bool parsed = false, readable = false;
    {
        // Releasing the GIL lets other Python threads run during file reading and parsing.
        // read_cache_fast uses only C++ types, so nothing there touches Python objects.
        nb::gil_scoped_release unlocked;
        parsed = read_cache_fast(fs, out, readable);
    }
    if (readable && !parsed) load_cache_fallback(path, out);
}

// A false result with readable set means the file exists as a regular file but must be parsed by
// the json module.
bool read_cache_fast(const std::string &path, CacheMap &out, bool &readable) {
    out.clear();
    // Often on a thread of its own: running out of memory leaves the file to
    // the json module's reading instead of ending the process.
    try {
        std::string text;
        readable = read_file(path, text);
        if (!readable) return false;
        if (FastParser(text).parse(out)) return true;
    } catch (const std::bad_alloc &) {
        // Running out of memory counts as readable, so the caller still tries the json module.
        readable = true;
    }
    out.clear();
    return false;
}

// The json path repeats the HASH_CACHE_ENABLED check and opens the original path object through
// builtins.open.
void load_cache_fallback(nb::handle path, CacheMap &out) {
    out.clear();
    cache_from_mapping(load_entries_py(path), out);
}

// ---- writing ---------------------------------------------------------------

namespace {
// 24 bytes hold any 64-bit integer with its sign, which needs at most 20 characters.
void append_int(std::string &out, long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
void append_uint(std::string &out, unsigned long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Printable ASCII without quote or backslash: JSON text as it stands.
bool plain_json(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    return true;
}

// Copies a string literal without its terminating NUL (N - 1 bytes) and returns the position just
// after it.
template <size_t N>
char *put(char *p, const char (&literal)[N]) {
    std::memcpy(p, literal, N - 1);
    return p + N - 1;
}

}  // namespace

// Emits one "key": {...} member of the entries object, preceded by ", " unless first. Field order
// and spacing match own_form exactly, so entries with lowercase hex digests read back on the fast
// path.
void append_cache_entry(std::string &out, const CacheRecord &r, bool first) {
    const Signature &e = r.sig;
    // The usual entry (plain key and digest) is put together in one buffer.
    char buf[1024];
    // Key and digest together stay under 824 bytes. That leaves 200 for the 69 bytes of fixed
    // separators plus four numbers of at most 20 digits each, so buf cannot overflow.
    if (r.key.size() + r.sha256.size() < sizeof buf - 200 && plain_json(r.key) &&
        plain_json(r.sha256)) {
        char *p = buf, *end = buf + sizeof buf;
        if (!first) p = put(p, ", ");
        *p++ = '"';
        std::memcpy(p, r.key.data(), r.key.size());
        p += r.key.size();
        p = put(p, "\": {\"size\": ");
        p = std::to_chars(p, end, e.size).ptr;
        p = put(p, ", \"mtime_ns\": ");
        p = std::to_chars(p, end, e.mtime_ns).ptr;
        p = put(p, ", \"ctime_ns\": ");
        p = std::to_chars(p, end, e.ctime_ns).ptr;
        p = put(p, ", \"inode\": ");
        // Printing the inode unsigned turns the stored bit pattern back into the real inode
        // number. For example, -1 prints as 18446744073709551615, which inode() reads back as -1.
        p = std::to_chars(p, end, (unsigned long long)e.inode).ptr;
        p = put(p, ", \"sha256\": \"");
        std::memcpy(p, r.sha256.data(), r.sha256.size());
        p += r.sha256.size();
        p = put(p, "\"}");
        out.append(buf, (size_t)(p - buf));
        return;
    }
    // Keys or digests with quotes, control characters, non-ASCII bytes or great length are escaped
    // by append_json_string instead.
    if (!first) out += ", ";
    append_json_string(out, r.key);
    out += ": {\"size\": ";
    append_int(out, e.size);
    out += ", \"mtime_ns\": ";
    append_int(out, e.mtime_ns);
    out += ", \"ctime_ns\": ";
    append_int(out, e.ctime_ns);
    out += ", \"inode\": ";
    append_uint(out, (unsigned long long)e.inode);
    out += ", \"sha256\": ";
    append_json_string(out, r.sha256);
    out += '}';
}

namespace {
// Writes all of `text` at the file's offset; false when a write fails.
bool write_all(int fd, std::string_view text, size_t &written) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written += done;
            return false;
        }
        done += (size_t)n;
    }
    written += done;
    return true;
}
}  // namespace

// The temporary name is path.PID-TAG.tmp, where the tag mixes monotonic nanoseconds with the
// thread id. O_EXCL refuses a name already taken, and up to eight consecutive tags are tried. Any
// other open error, or eight collisions, gives up without writing.
void write_cache_pieces(const std::string &path, const std::vector<std::string> &pieces) {
    // Written beside the file and renamed over it: a build reading the file
    // meanwhile, or another build of the same root writing it, sees one
    // whole text, never a mix of two.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::string stem = path + "." + std::to_string(getpid()) + "-";
    unsigned long long tag = (unsigned long long)now.tv_nsec ^ (unsigned long long)pthread_self();
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        char hex[17];
        // 16 hex digits plus the NUL fill the 17 bytes.
        std::snprintf(hex, sizeof hex, "%016llx", tag + (unsigned long long)attempt);
        temp = stem + hex + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return;
    }
    if (fd < 0) return;
    size_t written = 0;
    bool complete = true;
    for (const std::string &piece : pieces)
        if (!(complete = write_all(fd, piece, written))) break;
    bool closed = ::close(fd) == 0;
    // The rename happens only after every piece was written and close succeeded. Otherwise the
    // temporary file is removed and the existing cache file stays as it was.
    if (!complete || !closed || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

// ---- Python functions ------------------------------------------------------

namespace {
// Uses NUBERA_CACHE_DIR when set and non-empty, decoded with the filesystem encoding, and
// otherwise ~/.nubera_cache; the directory is the hashcache folder under that base. A failure to
// create it is ignored and the path returned anyway.
nb::object py_hash_cache_dir() {
    auto var = env::get("NUBERA_CACHE_DIR");
    nb::object path_cls = path_class();
    nb::object base = (var && !var->empty()) ? path_cls(nb::steal(PyUnicode_DecodeFSDefaultAndSize(
                                                   var->data(), (Py_ssize_t)var->size())))
                                             : path_cls.attr("home")() / nb::str(".nubera_cache");
    nb::object dir = base / nb::str("hashcache");
    try {
        dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return dir;
}

// The file name is the first 16 hex digits of the SHA-256 of the resolved root, encoded as UTF-8
// with surrogatepass so that paths holding surrogate escapes still encode. A None root uses a
// fixed key. The directory comes from the module attribute, so a replaced _hash_cache_dir is used.
nb::object py_hash_cache_path(nb::handle root) {
    nb::object key = root.is_none() ? nb::str("__noroot__")
                                    : nb::str(path_class()(root).attr("resolve")());
    nb::bytes raw = nb::borrow<nb::bytes>(key.attr("encode")("utf-8", "surrogatepass"));
    std::string name = sha256_hex(std::string_view(raw.c_str(), raw.size())).substr(0, 16) +
                       ".json";
    return module_attr("_hash_cache_dir")() / nb::str(name.c_str());
}

// Equivalent to int(v), so a float is truncated toward zero.
nb::object as_int(nb::handle v) {
    PyObject *i = PyNumber_Long(v.ptr());
    if (!i) throw nb::python_error();
    return nb::steal(i);
}

// A missing or falsy attribute counts as 0, like getattr(st, name, 0) or 0.
nb::object stat_field(nb::handle st, const char *name) {
    if (!nb::hasattr(st, name)) return nb::int_(0);
    nb::object v = st.attr(name);
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    if (!t) return nb::int_(0);
    return as_int(v);
}

// Returns None when mtime or inode is 0, matching the valid flag of signature_of. st_size has no
// default, so a stat object without it also yields None.
nb::object py_stat_signature(nb::handle st) {
    nb::object mtime, ctime, inode, size;
    try {
        mtime = stat_field(st, "st_mtime_ns");
        ctime = stat_field(st, "st_ctime_ns");
        inode = stat_field(st, "st_ino");
        size = as_int(st.attr("st_size"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
    if (mtime.equal(nb::int_(0)) || inode.equal(nb::int_(0))) return nb::none();
    nb::dict sig;
    sig["size"] = size;
    sig["mtime_ns"] = mtime;
    sig["ctime_ns"] = ctime;
    sig["inode"] = inode;
    return sig;
}

// Either argument being None or falsy, such as an empty dict, gives no hit.
nb::object py_hash_cache_hit(nb::handle cached, nb::handle sig) {
    auto empty = [](nb::handle h) {
        if (h.is_none()) return true;
        int t = PyObject_IsTrue(h.ptr());
        if (t < 0) throw nb::python_error();
        return t == 0;
    };
    if (empty(cached) || empty(sig)) return nb::none();
    // An entry of another shape than this module writes is no hit.
    if (!PyDict_Check(cached.ptr())) return nb::none();
    PyObject *digest = PyDict_GetItemString(cached.ptr(), "sha256");
    if (!digest || !PyUnicode_Check(digest) || PyUnicode_GET_LENGTH(digest) != 64)
        return nb::none();
    for (const char *k : {"size", "mtime_ns", "ctime_ns", "inode"}) {
        PyObject *have = PyDict_GetItemString(cached.ptr(), k);
        // Numbers compare by value (1.0 and True equal 1); other values never match.
        if (!have || !(PyLong_Check(have) || PyFloat_Check(have))) return nb::none();
        // Python == is used, so 1.0 or True in the cache matches 1 in the signature.
        if (!nb::handle(have).equal(sig[k])) return nb::none();
    }
    return nb::borrow(digest);
}
}  // namespace

void register_cache(nb::module_ &m) {
    m.def("_hash_cache_dir", &py_hash_cache_dir);
    m.def("_hash_cache_path", &py_hash_cache_path, "root"_a.none());
    m.def(
        "_load_hash_cache", [](nb::handle path) { return load_entries_py(path); }, "path"_a.none());
    // The original is recorded right after it is defined; load_cache compares the module attribute
    // against it to detect a replacement.
    state().orig_load_hash_cache = m.attr("_load_hash_cache");
    m.def("_stat_signature", &py_stat_signature, "st"_a.none());
    m.def("_hash_cache_hit", &py_hash_cache_hit, "cached"_a.none(), "sig"_a.none());
}

}  // namespace nubera::workspace
