// The multipart resume journal of nubera.workspace: where journals live, and
// their reading and writing. Lines in the form this module writes are parsed
// and encoded natively; any other line goes through the json module, so what
// a reader returns is what json.loads would give.
#include "nubera/workspace/transfer/journal.hpp"

#include "nubera/workspace/manifest/text.hpp"
#include "nubera/workspace/transfer/transfer.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include "nubera/common/env.hpp"

#include <nanobind/stl/string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

namespace nubera::workspace {
using namespace nb::literals;

JournalLock::JournalLock(nb::handle journal) {
    try {
        journal.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return;
    }
    const std::string path = fs_bytes(journal) + ".lock";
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
        }
        // The holder before removed the file on its way out: lock the one
        // that stands under the name now.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            path_ = path;
            fd_ = fd;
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

// Reads the file's bytes without the GIL; false on any error.
bool slurp(const std::string &path_fs, std::string &out) {
    nb::gil_scoped_release unlocked;
    int fd = ::open(path_fs.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buf, (size_t)n);
    }
    ::close(fd);
    return ok;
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
            text = path_class()(journal).attr("read_text")().attr("strip")();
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

// Writes or appends the whole text without the GIL; errors are dropped.
void write_text(const std::string &path_fs, const std::string &text, bool append) {
    nb::gil_scoped_release unlocked;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(path_fs.c_str(), flags, 0666);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += (size_t)n;
    }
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

void write_journal_header(nb::handle attempt) {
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
        write_text(fs_bytes(attempt.attr("journal")), text, false);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

void append_part(nb::handle attempt, nb::handle pn, nb::handle etag, nb::handle ck) {
    try {
        std::string line;
        append_part_line(line, pn, etag, ck);
        write_text(fs_bytes(attempt.attr("journal")), line, true);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

void register_transfer_journal(nb::module_ &m) {
    m.def("_upload_journal_dir", &upload_journal_dir, nb::sig("def _upload_journal_dir() -> Path"),
          "The directory of multipart resume journals, 'uploads' under NUBERA_CACHE_DIR (or "
          "~/.nubera_cache), created when missing (errors ignored).");
    m.def("_read_journal_state", &read_journal_state, "journal"_a.none(),
          nb::sig("def _read_journal_state(journal: Path) -> tuple[Optional[dict], list[dict]]"),
          "(header, part records) of a resume journal; (None, []) when it is missing, empty or "
          "unreadable. Lines that do not parse are skipped.");
}

}  // namespace nubera::workspace
