// Artifact download of WorkspaceClient: a streamed GET of a presigned URL into
// a file, resumed by byte range from what the file already holds, with the
// transfer retry rules. The stored bytes are asked for unencoded, so offsets
// and the caller's digest are those of the object itself.
#include "transfer.hpp"

#include "workspace_settings.hpp"

#include <nanobind/stl/string.h>
#include <climits>
#include <string>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

long long existing_size(nb::handle dest) {
    if (!truthy(dest.attr("exists")())) return 0;
    return nb::cast<long long>(dest.attr("stat")().attr("st_size"));
}

void report(nb::handle on_progress, Py_ssize_t n) {
    if (on_progress.is_none()) return;
    try {
        on_progress(n);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// First byte of a 206 reply's "Content-Range: bytes START-END/TOTAL", or -1.
long long range_start(nb::handle resp) {
    nb::object value = resp.attr("headers").attr("get")("content-range");
    if (value.is_none()) return -1;
    std::string text = nb::cast<std::string>(value);
    const std::string unit = "bytes ";
    if (text.compare(0, unit.size(), unit) != 0) return -1;
    std::size_t pos = unit.size();
    long long start = 0;
    bool digits = false;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        if (start > (LLONG_MAX - 9) / 10) return -1;
        start = start * 10 + (text[pos] - '0');
        digits = true;
    }
    return digits && pos < text.size() && text[pos] == '-' ? start : -1;
}

void truncate_file(nb::handle dest) {
    nb::object file = nb::module_::import_("io").attr("open")(dest, "wb");
    file.attr("close")();
}

void download_once(nb::handle client, nb::handle get_url, nb::handle dest,
                   nb::handle on_progress) {
    long long existing = existing_size(dest);
    nb::dict headers;
    headers["Accept-Encoding"] = "identity";
    if (existing > 0) headers["Range"] = nb::str("bytes={}-").format(existing);
    nb::object resp = client.attr("send")(
        client.attr("build_request")("GET", get_url, "headers"_a = headers), "stream"_a = true);
    CallOnExit close_resp(resp, "close");
    nb::object status = resp.attr("status_code");
    if (existing > 0 && py_eq(status, nb::int_(416))) return;
    if (existing > 0 && py_eq(status, nb::int_(200))) existing = 0;
    if (existing > 0 && py_eq(status, nb::int_(206)) && range_start(resp) != existing) {
        // A range that does not continue the file would splice foreign bytes
        // into it: start again from byte 0 instead.
        resp.attr("close")();
        truncate_file(dest);
        download_once(client, get_url, dest, on_progress);
        return;
    }
    resp.attr("raise_for_status")();
    nb::object file = nb::module_::import_("io").attr("open")(dest, existing > 0 ? "ab" : "wb");
    CallOnExit close_file(file, "close");
    long long chunk = int_setting("_DOWNLOAD_CHUNK_BYTES");
    nb::object write = file.attr("write");
    // iter_raw: the body as stored, never decoded on the way.
    for (nb::handle piece : resp.attr("iter_raw")(chunk)) {
        write(piece);
        report(on_progress, PyObject_Length(piece.ptr()));
    }
}

void download_artifact_to_file(nb::handle self, nb::handle get_url, nb::handle dest_arg,
                               nb::handle on_progress) {
    nb::object dest = state().path_cls(dest_arg);
    nb::object client = self.attr("_transfer_http_client")();
    const long long attempts = transfer_attempts();
    for (long long attempt = 0; attempt < attempts; ++attempt) {
        try {
            download_once(client, get_url, dest, on_progress);
            return;
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
            if (call_predicate("_is_transient_http", e.value()) && attempt < attempts - 1) {
                call_sleep_backoff(attempt);
                continue;
            }
            redact_exception(e.value());
            throw;
        }
    }
}

}  // namespace

void register_transfer_download(nb::module_ &m) {
    def_method(transfer().client_cls, "download_artifact_to_file", &download_artifact_to_file,
               "get_url"_a.none(), "dest"_a.none(), nb::kw_only(),
               "on_progress"_a.none() = nb::none(),
               nb::sig("def download_artifact_to_file(self, get_url: str, dest: Path, *, "
                       "on_progress: Optional[Callable[[int], None]] = None) -> None"),
               "Downloads the presigned artifact URL `get_url` into `dest` by a streamed GET, asking only "
               "for the bytes after those `dest` already holds (Range), with up to "
               "UPLOAD_MAX_RETRIES attempts (at least one) for transient failures.\n\n"
               "on_progress: told the length of every chunk written (its errors are ignored). "
               "A 416 to a ranged request counts as complete; a 200, or a 206 whose Content-Range "
               "does not start where the file ends, rewrites the file from byte 0. Raises "
               "httpx's status or transport error (URL query redacted from its text) or the "
               "file's OSError; the partial file is kept.");
    (void)m;
}

}  // namespace nubera::workspace
