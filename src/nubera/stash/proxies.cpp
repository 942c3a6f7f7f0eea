// The path-like proxies `_RemoteFile` and `_RemoteDir`, which carry a file's
// bytes or a directory's zip and write them into a new private temporary
// directory at their first use as a path, and `_zip_directory`, which walks
// a tree natively and adds its files through the interpreter's zipfile.
#include "stash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

namespace nubera::stash {
using namespace nb::literals;

namespace {

// Files above this size are streamed into their archive entry in chunks of
// kReadChunk instead of being read whole first.
constexpr long long kReadWholeLimit = 16 * 1048576;
constexpr size_t kReadChunk = 1048576;

// ---- materialising ---------------------------------------------------------

// The text a proxy is written under, which must stay inside its temporary
// directory: a plain name, not empty, "." or "..", without separators or
// NUL. Any path-like name is judged by its text, since that is what the
// join sees; a bytes name by its decoded form.
nb::object plain_name(nb::handle name, const char *what) {
    nb::object text = nb::steal(PyOS_FSPath(name.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    if (PyBytes_Check(text.ptr()))
        text = nb::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(text.ptr()),
                                                          PyBytes_GET_SIZE(text.ptr())));
    if (!text.is_valid()) throw nb::python_error();
    nb::object os = setting("os");
    auto holds = [&](nb::handle part) { return py::truth(text.attr("__contains__")(part)); };
    bool bad = !py::truth(text) || text.equal(nb::str(".")) || text.equal(nb::str("..")) ||
               holds(nb::str("/")) || holds(os.attr("sep")) || holds(nb::str("\0", 1));
    nb::object alt = os.attr("altsep");
    if (!bad && !alt.is_none()) bad = holds(alt);
    if (bad) {
        nb::str msg = nb::str("Refusing to materialise {} named {!r}: the name must be a plain "
                              "file or directory name")
                          .format(what, name);
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
    return text;
}

nb::object private_temp_dir(const char *prefix) {
    return nb::module_::import_("tempfile").attr("mkdtemp")("prefix"_a = prefix);
}

[[noreturn]] void raise_os_error(int err, nb::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw nb::python_error();
}

// A path (str, bytes or path-like) as the bytes the system calls take; a
// NUL would cut the name short, so it is refused as the interpreter does.
std::string fs_bytes(nb::handle path) {
    nb::object text = nb::steal(PyOS_FSPath(path.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    nb::object encoded = PyBytes_Check(text.ptr())
                             ? text
                             : nb::steal(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    std::string out(PyBytes_AS_STRING(encoded.ptr()), (size_t)PyBytes_GET_SIZE(encoded.ptr()));
    if (out.find('\0') != std::string::npos) throw nb::value_error("embedded null byte");
    return out;
}

void write_whole_file(nb::handle target, nb::handle data) {
    std::string path = fs_bytes(target);
    ByteView view(data);
    int err = 0;
    {
        nb::gil_scoped_release unlocked;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            err = errno;
        } else {
            const char *p = view.data();
            size_t left = view.size();
            while (left > 0) {
                ssize_t n = ::write(fd, p, left);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                p += n;
                left -= (size_t)n;
            }
            if (::close(fd) != 0 && err == 0) err = errno;
        }
    }
    if (err) raise_os_error(err, target);
}

nb::object file_materialize(nb::handle self) {
    nb::object path = self.attr("_path");
    if (!path.is_none()) return path;
    nb::object name = plain_name(self.attr("_filename"), "a file proxy");
    nb::object target = setting("os").attr("path").attr("join")(private_temp_dir("nubera_files_"),
                                                                name);
    write_whole_file(target, self.attr("_data"));
    // Recorded only once written: a failed write is tried again next time.
    nb::setattr(self, "_path", target);
    return target;
}

nb::object dir_materialize(nb::handle self) {
    nb::object path = self.attr("_path");
    if (!path.is_none()) return path;
    nb::object name = plain_name(self.attr("_dirname"), "a directory proxy");
    nb::object target = setting("os").attr("path").attr("join")(private_temp_dir("nubera_dirs_"),
                                                                name);
    nb::object stream = nb::module_::import_("io").attr("BytesIO")(self.attr("_data"));
    // zipfile leaves out absolute names and ".." components, so nothing
    // lands outside the target.
    nb::object archive = nb::module_::import_("zipfile").attr("ZipFile")(stream);
    try {
        archive.attr("extractall")(target);
    } catch (...) {
        archive.attr("close")();
        throw;
    }
    archive.attr("close")();
    nb::setattr(self, "_path", target);
    return target;
}

// The materialised path stays out of the pickled state: it names a place on
// the machine that materialised the proxy, not on the one that unpickles it.
nb::dict proxy_get_state(nb::handle self) { return attrs_without(self, "_path"); }

void proxy_set_state(nb::handle self, nb::handle st) {
    self.attr("__dict__").attr("update")(st);
    nb::setattr(self, "_path", nb::none());
}

nb::str file_repr(nb::handle self) {
    return nb::str("RemoteFile({!r}, {} bytes)")
        .format(self.attr("_filename"), nb::len(nb::object(self.attr("_data"))));
}

nb::str dir_repr(nb::handle self) {
    return nb::str("RemoteDir({!r}, {} files, {} bytes)")
        .format(self.attr("_dirname"), nb::str(self.attr("_file_count")),
                nb::len(nb::object(self.attr("_data"))));
}

nb::object proxy_class(nb::module_ &m, const char *name, const char *doc) {
    nb::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = name;
    body["__doc__"] = doc;
    nb::object base = nb::module_::import_("os").attr("PathLike");
    return nb::module_::import_("abc").attr("ABCMeta")(name, nb::make_tuple(base), body);
}

void add_path_protocol(nb::handle cls) {
    add_method(
        cls, "__fspath__", [](nb::handle self) { return self.attr("_materialize")(); },
        nb::sig("def __fspath__(self) -> str"), "The materialised path (written on first use).");
    add_method(
        cls, "__str__", [](nb::handle self) { return self.attr("_materialize")(); },
        nb::sig("def __str__(self) -> str"), "The materialised path (written on first use).");
    add_method(cls, "__getstate__", &proxy_get_state, nb::sig("def __getstate__(self) -> dict"),
               "The attributes without the materialised path.");
    add_method(cls, "__setstate__", &proxy_set_state, "state"_a.none(),
               nb::sig("def __setstate__(self, state: dict) -> None"),
               "Restores the attributes; the proxy is not materialised yet.");
    // The methods came after the class: tell the ABC machinery that the
    // path protocol is now implemented.
    nb::module_::import_("abc").attr("update_abstractmethods")(cls);
}

// ---- zipping -----------------------------------------------------------------

struct Entry {
    std::string name;
    bool is_dir = false;  // a directory, links followed (as the walk lists it)
    bool is_link = false;  // a symbolic link (never entered)
};

// The directory's entries in the order the system lists them; false when it
// cannot be listed. Called without the GIL.
bool list_dir(const std::string &dir, std::vector<Entry> &out) {
    DIR *d = ::opendir(dir.c_str());
    if (!d) return false;
    int dfd = ::dirfd(d);
    while (struct dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        Entry entry;
        entry.name = std::move(name);
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(dfd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_DIR) {
            entry.is_dir = true;
        } else if (type == DT_LNK) {
            entry.is_link = true;
            struct stat st;
            entry.is_dir = ::fstatat(dfd, entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return true;
}

struct Zipper {
    nb::object zipfile_mod, archive, zipinfo, deflated;
    long long count = 0;
};

nb::object fs_text(const std::string &bytes) {
    PyObject *s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), (Py_ssize_t)bytes.size());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

nb::tuple zip_date_time(time_t mtime) {
    struct tm t{};
    ::localtime_r(&mtime, &t);
    int year = t.tm_year + 1900;
    if (year < 1980) return nb::make_tuple(1980, 1, 1, 0, 0, 0);
    if (year > 2107) return nb::make_tuple(2107, 12, 31, 23, 59, 59);
    return nb::make_tuple(year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// An open descriptor, closed when it goes.
class Fd {
public:
    Fd() = default;
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Reads up to `want` bytes, stopping early only at the end of the file.
// Called without the GIL; 0 or the error number.
int read_full(int fd, char *dst, size_t want, size_t &got) {
    got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, dst + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    return 0;
}

// The next chunk of the file, up to `limit` bytes; empty at its end.
nb::object read_chunk(int fd, size_t limit, nb::handle filename) {
    nb::object chunk = nb::steal(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)limit));
    if (!chunk.is_valid()) throw nb::python_error();
    size_t got = 0;
    int err;
    {
        char *dst = PyBytes_AS_STRING(chunk.ptr());
        nb::gil_scoped_release unlocked;
        err = read_full(fd, dst, limit, got);
    }
    if (err) raise_os_error(err, filename);
    if (got == limit) return chunk;
    return nb::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(chunk.ptr()), (Py_ssize_t)got));
}

// The whole file, read to its end: its reported size is only where reading
// starts, since some files (procfs, some FUSE mounts) report 0 and have
// content.
nb::object read_whole(int fd, size_t reported, nb::handle filename) {
    nb::object data = read_chunk(fd, reported, filename);
    if ((size_t)PyBytes_GET_SIZE(data.ptr()) < reported) return data;
    nb::list rest;
    for (;;) {
        nb::object more = read_chunk(fd, kReadChunk, filename);
        if (PyBytes_GET_SIZE(more.ptr()) == 0) break;
        rest.append(more);
    }
    if (nb::len(rest) == 0) return data;
    rest.insert(0, data);
    return nb::bytes("", 0).attr("join")(rest);
}

// Streams the file into the archive entry `info` chunk by chunk, closing
// the entry also when reading fails (the archive cannot be closed while an
// entry is open).
void stream_into(Zipper &z, nb::handle info, int fd, nb::handle filename) {
    nb::object entry = z.archive.attr("open")(info, "w");
    try {
        for (;;) {
            nb::object chunk = read_chunk(fd, kReadChunk, filename);
            if (PyBytes_GET_SIZE(chunk.ptr()) == 0) break;
            entry.attr("write")(chunk);
        }
    } catch (...) {
        try {
            entry.attr("close")();
        } catch (nb::python_error &) {
            // the first error is the one worth reporting
        }
        throw;
    }
    entry.attr("close")();
}

// Adds one listed non-directory: a regular file (links followed) is read
// without the GIL and written under `arcname`, with its time clamped to what
// a zip entry can hold; anything else (a socket, a pipe, a device) is left
// out. A link that points nowhere raises.
void add_file(Zipper &z, const std::string &full, const std::string &arcname) {
    struct stat st{};
    Fd fd;
    int err = 0;
    {
        nb::gil_scoped_release unlocked;
        if (::stat(full.c_str(), &st) != 0) {
            err = errno;
        } else if (S_ISREG(st.st_mode)) {
            fd.reset(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            if (fd.get() < 0)
                err = errno;
            else if (::fstat(fd.get(), &st) != 0)
                err = errno;
        }
    }
    if (err) raise_os_error(err, fs_text(full));
    if (!S_ISREG(st.st_mode)) return;
    nb::object filename = fs_text(full);
    nb::object info = z.zipinfo(fs_text(arcname), zip_date_time(st.st_mtime));
    nb::setattr(info, "external_attr", nb::int_(((long long)st.st_mode & 0xFFFF) << 16));
    nb::setattr(info, "compress_type", z.deflated);
    if (st.st_size <= kReadWholeLimit) {
        z.archive.attr("writestr")(info, read_whole(fd.get(), (size_t)st.st_size, filename));
    } else {
        // The expected size lets zipfile choose zip64 for the entry up front.
        nb::setattr(info, "file_size", nb::int_((long long)st.st_size));
        stream_into(z, info, fd.get(), filename);
    }
    ++z.count;
}

// Top-down like os.walk: a directory's files before its subdirectories,
// links to directories listed but not entered, unlistable ones skipped.
void zip_tree(Zipper &z, const std::string &dir, const std::string &rel) {
    std::vector<Entry> entries;
    bool listed;
    {
        nb::gil_scoped_release unlocked;
        listed = list_dir(dir, entries);
    }
    if (!listed) return;
    for (const Entry &e : entries) {
        if (e.is_dir) continue;
        add_file(z, dir + "/" + e.name, rel.empty() ? e.name : rel + "/" + e.name);
    }
    for (const Entry &e : entries) {
        if (!e.is_dir || e.is_link) continue;
        zip_tree(z, dir + "/" + e.name, rel.empty() ? e.name : rel + "/" + e.name);
    }
}

nb::tuple zip_directory(nb::handle dir_path) {
    std::string root = fs_bytes(dir_path);
    Zipper z;
    z.zipfile_mod = nb::module_::import_("zipfile");
    z.zipinfo = z.zipfile_mod.attr("ZipInfo");
    z.deflated = z.zipfile_mod.attr("ZIP_DEFLATED");
    nb::object buffer = nb::module_::import_("io").attr("BytesIO")();
    z.archive = z.zipfile_mod.attr("ZipFile")(buffer, "w", "compression"_a = z.deflated);
    try {
        zip_tree(z, root, "");
    } catch (...) {
        z.archive.attr("close")();
        throw;
    }
    z.archive.attr("close")();
    return nb::make_tuple(buffer.attr("getvalue")(), z.count);
}

}  // namespace

void register_proxies(nb::module_ &m) {
    nb::object file_cls = proxy_class(
        m, "_RemoteFile",
        "A local file's bytes travelling in place of its path. _RemoteFile(data, filename): "
        "data (bytes) is the file's content, filename (str) the plain name it is written under. "
        "Its first use as a path (os.fspath, str) writes it into a new private temporary "
        "directory (prefix \"nubera_files_\") and returns that file's path; later uses return "
        "the same path. A name whose text (a path-like or bytes name is judged by its text) is "
        "empty, \".\", \"..\" or holds a separator or NUL is refused with ValueError; write "
        "errors propagate and the next use tries again.");
    add_method(
        file_cls, "__init__",
        [](nb::handle self, nb::handle data, nb::handle filename) {
            nb::setattr(self, "_data", data);
            nb::setattr(self, "_filename", filename);
            nb::setattr(self, "_path", nb::none());
        },
        "data"_a.none(), "filename"_a.none(),
        nb::sig("def __init__(self, data: bytes, filename: str) -> None"));
    add_method(file_cls, "_materialize", &file_materialize,
               nb::sig("def _materialize(self) -> str"),
               "Writes the content on first use and returns the file's path.");
    add_path_protocol(file_cls);
    add_method(file_cls, "__repr__", &file_repr, nb::sig("def __repr__(self) -> str"),
               "RemoteFile('<name>', <n> bytes); never materialises.");
    m.attr("_RemoteFile") = file_cls;

    nb::object dir_cls = proxy_class(
        m, "_RemoteDir",
        "A local directory tree, zipped, travelling in place of its path. _RemoteDir(data, "
        "dirname, file_count): data (bytes) is the zip archive, dirname (str) the plain name of "
        "the recreated directory, file_count (int) the number of files. Its first use as a path "
        "extracts the archive into a new private temporary directory (prefix \"nubera_dirs_\") "
        "and returns the recreated directory's path; later uses return the same path. A name "
        "whose text (a path-like or bytes name is judged by its text) is empty, \".\", \"..\" "
        "or holds a separator or NUL is refused with ValueError; extraction errors propagate "
        "and the next use tries again.");
    add_method(
        dir_cls, "__init__",
        [](nb::handle self, nb::handle data, nb::handle dirname, nb::handle file_count) {
            nb::setattr(self, "_data", data);
            nb::setattr(self, "_dirname", dirname);
            nb::setattr(self, "_file_count", file_count);
            nb::setattr(self, "_path", nb::none());
        },
        "data"_a.none(), "dirname"_a.none(), "file_count"_a.none(),
        nb::sig("def __init__(self, data: bytes, dirname: str, file_count: int) -> None"));
    add_method(dir_cls, "_materialize", &dir_materialize, nb::sig("def _materialize(self) -> str"),
               "Extracts the archive on first use and returns the directory's path.");
    add_path_protocol(dir_cls);
    add_method(dir_cls, "__repr__", &dir_repr, nb::sig("def __repr__(self) -> str"),
               "RemoteDir('<name>', <n> files, <n> bytes); never materialises.");
    m.attr("_RemoteDir") = dir_cls;

    m.def("_zip_directory", &zip_directory, "dir_path"_a.none(),
          nb::sig("def _zip_directory(dir_path: Path) -> tuple[bytes, int]"),
          "Zips the regular files of the tree under dir_path (a path-like, str or bytes) in "
          "memory (deflate, names relative with \"/\"), walking top-down without entering links "
          "to directories and skipping directories that cannot be listed. Each file is read to "
          "its end; times outside what a zip entry holds (1980 to 2107) are clamped. Returns "
          "(archive bytes, number of files). Errors reading a file (a link that points nowhere) "
          "propagate.");
}

}  // namespace nubera::stash
