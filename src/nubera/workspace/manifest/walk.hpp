// The project tree walk of nubera.workspace: os.walk's top-down order with
// ignore pruning, done with directory file descriptors and no GIL when the
// native matcher decides.
#pragma once
#include "nubera/workspace/manifest/ignore.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace nubera::workspace {

struct WalkEntry {
    std::string path;  // file-name bytes of the file's path
    std::string key;  // the path as wtf8 when the walk made it (collect), else empty
    std::string rel;  // the relpath inside the workspace (wtf8)
    int dir = -1;  // index of its directory (Walker::dir_path)
    std::string name;  // file-name bytes of the entry
    struct stat st;  // status, symbolic links followed
    int made = -1;  // the caller's index of what it made for the file while the walk went on
};

// A listed directory, handed over while the walk goes on: its path (bytes)
// and its files, which the receiver may mark (WalkEntry::made).
struct ListedDir {
    const std::string *path;
    std::vector<WalkEntry> *files;
};
using OnListed = std::function<void(const std::vector<ListedDir> &)>;

class Walker {
public:
    // `native` decides when given; otherwise `py_match(relpath, py_patterns)`
    // is called (with the GIL held by the caller).
    Walker(std::string root, const std::string &base_rel, bool follow_symlinks,
           const IgnoreList *native, nb::object py_match, nb::object py_patterns);
    ~Walker();
    Walker(const Walker &) = delete;
    Walker &operator=(const Walker &) = delete;

    bool next(WalkEntry &out);
    // The whole walk at once, listed on `threads` native threads, in the
    // order next() gives: the files of each visited directory, by directory
    // (out[k] holds those of dir_path(k); their WalkEntry::dir is not set).
    // Native matcher only; no GIL needed. Stops and returns false when
    // `interrupted()` (asked on the calling thread) is true.
    // With `on_listed`, the calling thread lists nothing (while threads can be
    // had) and hands each listed directory to it instead, as they come; what
    // it throws ends the walk and is rethrown.
    bool collect(std::vector<std::vector<WalkEntry>> &out, unsigned threads,
                 const std::function<bool()> &interrupted, const OnListed *on_listed = nullptr);
    const std::string &dir_path(int idx) const { return dirs_[idx].path; }
    // A directory the walk met but could not list, and so left out.
    struct Unlisted {
        std::string path;  // bytes
        int err;
    };
    // The directories left out since the last call, in walk order.
    std::vector<Unlisted> take_unlisted() { return std::move(unlisted_); }
    // A walked directory's name held a backslash, so two files of the walk
    // may share a relpath.
    bool backslash_dirs() const { return backslash_dirs_; }
    void clear_python();  // drops the Python matcher (GC clear)
    nb::handle py_match() const { return py_match_; }
    nb::handle py_patterns() const { return py_patterns_; }

private:
    struct Dir {
        std::string path;  // bytes, as os.walk reports dirpath
        std::string prefix;  // wtf8 relpath of the directory ("" or base_rel for the root)
        std::u32string prefix32;
        IgnoreContext ctx;
        int parent = -1;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    struct Listed {
        std::string name;
        bool is_link;
    };
    bool open_next_dir();
    void close_dir();
    static int read_entries(DIR *d, int fd, std::vector<Listed> &subdirs,
                            std::vector<Listed> &files);
    void note_unlisted(const std::string &path, int err);
    bool ignored(const Dir &parent, const std::string &name_wtf8, IgnoreContext *child);

    std::vector<Dir> dirs_;
    std::vector<int> stack_;
    bool follow_;
    const IgnoreList *native_;
    nb::object py_match_, py_patterns_;
    bool started_ = false;
    int cur_ = -1;
    int fd_ = -1;
    std::vector<Listed> files_;
    size_t file_pos_ = 0;
    bool backslash_dirs_ = false;
    std::vector<Unlisted> unlisted_;
};

// Logs a warning for each directory `walker` left out since it was last
// asked (GIL held).
void warn_unlisted(Walker &walker);

// os.path.join(dir, name) for bytes.
std::string join_path(const std::string &dir, const std::string &name);

void register_walk(nb::module_ &m);

}  // namespace nubera::workspace
