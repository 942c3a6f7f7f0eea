// The multipart resume journal of nubera.workspace: where journals live, and
// their reading and writing. Lines in the form this module writes are parsed
// and encoded natively; any other line goes through the json module, so what
// a reader returns is what json.loads would give.
#include "nubera/workspace/transfer/journal.hpp"

#include "nubera/workspace/manifest/text.hpp"
#include "nubera/workspace/transfer/io.hpp"
#include "nubera/workspace/transfer/transfer.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include "nubera/common/env.hpp"

#include <nanobind/stl/string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

// The holder's process id in the lock file, for an upload that waits on it
// to name. Best effort: a waiter that reads nothing names no process.
void write_holder(int fd) {
    const std::string text = std::to_string((long long)::getpid()) + "\n";
    nb::gil_scoped_release unlocked;
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

// The process id its holder wrote into the lock file, or 0.
long long read_holder(int fd) {
    char buf[32] = {};
    ssize_t n;
    {
        nb::gil_scoped_release unlocked;
        n = ::pread(fd, buf, sizeof buf - 1, 0);
    }
    long long pid = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
        pid = pid * 10 + (buf[i] - '0');
    return pid > 0 && n > 0 && pid < (1LL << 40) ? pid : 0;
}

// A wait that could last for ever (the holder stopped with Ctrl-Z) is said
// once, and goes on.
void warn_waiting(const std::string &path, int fd) {
    nb::object shown = state().os_module.attr("fsdecode")(nb::bytes(path.data(), path.size()));
    long long pid = read_holder(fd);
    if (pid > 0)
        log_at("warning",
               "Waiting for another upload of the same blob to finish: process %d holds its "
               "lock %s (Ctrl-C stops waiting)",
               pid, shown);
    else
        log_at("warning",
               "Waiting for another upload of the same blob to finish: it holds the lock %s "
               "(Ctrl-C stops waiting)",
               shown);
}

}  // namespace

JournalLock::JournalLock(nb::handle journal) {
    try {
        journal.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return;
    }
    const std::string path = fs_bytes(journal) + ".lock";
    const double warn_after = nb::cast<double>(
        nb::float_(module_attr("_UPLOAD_LOCK_WARN_SECONDS")));
    const auto started = std::chrono::steady_clock::now();
    bool warned = false;
    for (;;) {
        int fd;
        {
            nb::gil_scoped_release unlocked;
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        }
        if (fd < 0) return;
        bool locked = false;
        for (;;) {
            int err = 0;
            {
                nb::gil_scoped_release unlocked;
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    locked = true;
                } else {
                    err = errno;
                    if (err == EWOULDBLOCK || err == EINTR)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            if (locked) break;
            if (err != EWOULDBLOCK && err != EINTR) {
                ::close(fd);
                return;
            }
            if (PyErr_CheckSignals() != 0) {
                ::close(fd);
                throw nb::python_error();
            }
            if (!warned &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >=
                    warn_after) {
                warned = true;
                warn_waiting(path, fd);
            }
        }
        // The holder before removed the file on its way out: lock the one
        // that stands under the name now.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            path_ = path;
            fd_ = fd;
            write_holder(fd);
            return;
        }
        ::close(fd);
    }
}

JournalLock::~JournalLock() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());  // while still held, so no waiter keeps a file no one else sees
    ::close(fd_);
}

namespace {

// str.strip()'s white space, for ASCII text.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\x0b' || c == '\x0c' ||
           (c >= '\x1c' && c <= '\x1f');
}

// str.splitlines()'s line breaks, for ASCII text.
bool is_break(char c) {
    return c == '\n' || c == '\r' || c == '\x0b' || c == '\x0c' || (c >= '\x1c' && c <= '\x1e');
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool all_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

bool eat(std::string_view &s, std::string_view token) {
    if (s.substr(0, token.size()) != token) return false;
    s.remove_prefix(token.size());
    return true;
}

// A JSON string without escapes: printable ASCII but '"' and '\\'.
bool eat_plain_string(std::string_view &s, std::string_view &out) {
    if (s.empty() || s[0] != '"') return false;
    size_t i = 1;
    while (i < s.size() && s[i] != '"') {
        char c = s[i];
        if (c < 0x20 || c > 0x7e || c == '\\') return false;
        ++i;
    }
    if (i >= s.size()) return false;
    out = s.substr(1, i - 1);
    s.remove_prefix(i + 1);
    return true;
}

// {"part": N, "etag": "...", "checksum": "..." | null} exactly as written by
// this module; false for anything else (then json.loads decides).
bool parse_part_line(std::string_view s, nb::object &out) {
    if (!eat(s, "{\"part\": ")) return false;
    size_t digits = 0;
    long long pn = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 18) {
        pn = pn * 10 + (s[digits] - '0');
        ++digits;
    }
    if (digits == 0 || (digits > 1 && s[0] == '0')) return false;
    s.remove_prefix(digits);
    std::string_view etag, checksum;
    if (!eat(s, ", \"etag\": ") || !eat_plain_string(s, etag)) return false;
    if (!eat(s, ", \"checksum\": ")) return false;
    bool has_checksum = false;
    if (eat(s, "null")) {
    } else if (eat_plain_string(s, checksum)) {
        has_checksum = true;
    } else {
        return false;
    }
    if (s != "}") return false;
    nb::dict record;
    record["part"] = nb::int_(pn);
    record["etag"] = nb::str(etag.data(), etag.size());
    record["checksum"] = has_checksum ? nb::object(nb::str(checksum.data(), checksum.size()))
                                      : nb::object(nb::none());
    out = record;
    return true;
}

// json.loads(text), or an invalid object when it raises an Exception.
nb::object try_json(nb::handle text) {
    try {
        return json_loads()(text);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return {};
    }
}

nb::tuple no_state() { return nb::make_tuple(nb::none(), nb::list()); }

// The whole journal as one JSON object (the second form, or a header alone).
bool read_whole(nb::handle text, nb::object &header, nb::list &records) {
    nb::object value = try_json(text);
    if (!value.is_valid() || !PyDict_Check(value.ptr())) return false;
    try {
        nb::object completed = value.attr("get")("completed");
        nb::list items;
        if (truthy(completed)) {
            PyObject *l = PySequence_List(completed.ptr());
            if (!l) throw nb::python_error();
            items = nb::steal<nb::list>(l);
        }
        header = value;
        records = items;
        return true;
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return false;
    }
}

void take_line(nb::object parsed, nb::object &header, nb::list &records) {
    if (header.is_none()) {
        header = parsed;
        return;
    }
    if (PyDict_Check(parsed.ptr()) && PyDict_Contains(parsed.ptr(), nb::str("part").ptr()) == 1)
        records.append(parsed);
}

nb::tuple read_lines_ascii(std::string_view text) {
    nb::object header = nb::none();
    nb::list records;
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = i;
        while (j < text.size() && !is_break(text[j])) ++j;
        std::string_view line = strip(text.substr(i, j - i));
        if (j < text.size() && text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ++j;
        i = j + 1;
        if (line.empty()) continue;
        nb::object parsed;
        if (!parse_part_line(line, parsed)) {
            parsed = try_json(nb::str(line.data(), line.size()));
            if (!parsed.is_valid()) continue;
        }
        take_line(parsed, header, records);
    }
    return nb::make_tuple(header, records);
}

// Text that is not pure ASCII (not written by this module): read and split
// by the interpreter itself.
nb::tuple read_lines_text(nb::handle text) {
    nb::object header = nb::none();
    nb::list records;
    for (nb::handle raw : text.attr("splitlines")()) {
        nb::object line = raw.attr("strip")();
        if (!truthy(line)) continue;
        nb::object parsed = try_json(line);
        if (!parsed.is_valid()) continue;
        take_line(parsed, header, records);
    }
    return nb::make_tuple(header, records);
}

// The most a journal may hold: a header and 10,000 part lines with room to
// spare. A larger file is no journal this module wrote.
constexpr long long kMaxJournalBytes = 16LL << 20;

// Reads the journal's bytes without the GIL; false on any error, and for
// anything but a regular file of at most kMaxJournalBytes (a FIFO, a device),
// which is no journal and is ignored as a damaged one is.
bool slurp(const std::string &path_fs, std::string &out) {
    SmallFile file;
    {
        nb::gil_scoped_release unlocked;
        if (read_small_file(path_fs, kMaxJournalBytes, false, file) != 0 || !file.fits)
            return false;
    }
    out = std::move(file.data);
    return true;
}

nb::tuple read_journal_state(nb::handle journal) {
    std::string bytes;
    try {
        std::string path_fs = fs_bytes(journal);
        if (!slurp(path_fs, bytes)) return no_state();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return no_state();
    }
    if (!all_ascii(bytes)) {
        // Decoded as a text-mode open() would, so an undecodable file reads
        // as no journal at all.
        nb::object text;
        try {
            nb::object io = nb::module_::import_("io");
            nb::object raw = io.attr("BytesIO")(nb::bytes(bytes.data(), bytes.size()));
            text = io.attr("TextIOWrapper")(raw).attr("read")().attr("strip")();
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
            return no_state();
        }
        if (!truthy(text)) return no_state();
        nb::object header;
        nb::list records;
        if (read_whole(text, header, records)) return nb::make_tuple(header, records);
        return read_lines_text(text);
    }
    std::string_view text = strip(bytes);
    if (text.empty()) return no_state();
    nb::object header;
    nb::list records;
    // A journal of several lines is no single JSON value; json.loads finds
    // that at the end of the first line, so trying costs one short parse.
    if (read_whole(nb::str(text.data(), text.size()), header, records))
        return nb::make_tuple(header, records);
    return read_lines_ascii(text);
}

nb::object upload_journal_dir() {
    auto var = env::get("NUBERA_CACHE_DIR");
    nb::object path_cls = path_class();
    nb::object base;
    if (var && !var->empty()) {
        PyObject *text = PyUnicode_DecodeFSDefaultAndSize(var->data(), (Py_ssize_t)var->size());
        if (!text) throw_py();
        base = path_cls(nb::steal(text));
    } else {
        base = path_cls.attr("home")() / nb::str(".nubera_cache");
    }
    nb::object dir = base / nb::str("uploads");
    try {
        dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
    return dir;
}

void append_json_value(std::string &out, nb::handle value) {
    if (value.is_none()) {
        out += "null";
    } else if (PyUnicode_CheckExact(value.ptr())) {
        append_json_string(out, wtf8_from_str(value));
    } else {
        nb::object dumps = nb::module_::import_("json").attr("dumps");
        out += nb::cast<std::string>(dumps(value));
    }
}

// Writes the whole text at the descriptor's position; false on an error.
bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

// Replaces the journal with `text` in one step, without the GIL: written
// beside it under a name of its own, flushed to disk, then renamed over it.
// A write that fails (a full disk, a file size limit) leaves the journal as
// it was and no file beside it. Returns whether the journal was replaced.
bool replace_text(const std::string &path_fs, const std::string &text) {
    static std::atomic<unsigned long long> serial{0};
    nb::gil_scoped_release unlocked;
    const std::string temp = path_fs + "." + std::to_string((long long)::getpid()) + "." +
                             std::to_string(serial.fetch_add(1)) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path_fs.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

// Appends whole lines to the journal (made when missing), without the GIL: a
// write that fails is cut off again, so no half line is left for the next to
// run into. Nothing but a regular file is written to, and opening never
// waits (a FIFO without a reader).
void append_text(const std::string &path_fs, const std::string &text) {
    nb::gil_scoped_release unlocked;
    int fd = ::open(path_fs.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !write_all(fd, text))
        (void)::ftruncate(fd, st.st_size);
    ::close(fd);
}

}  // namespace

void append_part_line(std::string &out, nb::handle pn, nb::handle etag, nb::handle ck) {
    out += "{\"part\": ";
    if (PyLong_CheckExact(pn.ptr())) {
        out += nb::cast<std::string>(nb::str(pn));
    } else {
        append_json_value(out, pn);
    }
    out += ", \"etag\": ";
    append_json_value(out, etag);
    out += ", \"checksum\": ";
    append_json_value(out, ck);
    out += "}\n";
}

bool write_journal_header(nb::handle attempt) {
    try {
        std::string text = "{\"upload_id\": ";
        append_json_value(text, attempt.attr("upload_id"));
        text += ", \"part_size\": ";
        append_json_value(text, attempt.attr("part_size"));
        text += ", \"checksum_parts\": ";
        append_json_value(text, attempt.attr("checksum_parts"));
        text += "}\n";
        nb::object completed = attempt.attr("completed");
        nb::object checksums = attempt.attr("checksums");
        nb::object order = nb::module_::import_("builtins").attr("sorted")(completed);
        for (nb::handle pn : order)
            append_part_line(text, pn, completed[pn], checksums.attr("get")(pn));
        return replace_text(fs_bytes(attempt.attr("journal")), text);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return false;
    }
}

void append_part(nb::handle attempt, nb::handle pn, nb::handle etag, nb::handle ck) {
    try {
        std::string line;
        append_part_line(line, pn, etag, ck);
        append_text(fs_bytes(attempt.attr("journal")), line);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

void register_transfer_journal(nb::module_ &m) {
    // Seconds an upload waits for another upload of its blob before saying so.
    m.attr("_UPLOAD_LOCK_WARN_SECONDS") = 5.0;
    m.def("_upload_journal_dir", &upload_journal_dir, nb::sig("def _upload_journal_dir() -> Path"),
          "The directory of multipart resume journals, 'uploads' under NUBERA_CACHE_DIR (or "
          "~/.nubera_cache), created when missing (errors ignored).");
    m.def("_read_journal_state", &read_journal_state, "journal"_a.none(),
          nb::sig("def _read_journal_state(journal: Path) -> tuple[Optional[dict], list[dict]]"),
          "(header, part records) of a resume journal; (None, []) when it is missing, empty or "
          "unreadable. Lines that do not parse are skipped.");
}

}  // namespace nubera::workspace
