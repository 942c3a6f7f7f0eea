// `_upload`: serialises one argument with cloudpickle, answers from the
// upload cache by SHA-256, makes one progress object for a large payload and
// tries the transports in order (multipart above the threshold, one
// presigned PUT, a plain POST). A failed upload is logged and gives None.
#include "stash.hpp"

#include <algorithm>

namespace nubera::stash {
using namespace nb::literals;

namespace {

// A result that names no key counts as a failed transport: an empty key
// would put an argument out of reach of the worker.
bool names_key(nb::handle key) { return !key.is_none() && py::truth(key); }

nb::object make_progress(nb::handle self, nb::handle label, Py_ssize_t size) {
    nb::object factory = self.attr("_progress_factory");
    if (factory.is_none()) return nb::none();
    nb::object floor = self.attr("UPLOAD_PROGRESS_THRESHOLD");
    int big = PyObject_RichCompareBool(nb::int_(size).ptr(), floor.ptr(), Py_GE);
    if (big < 0) throw nb::python_error();
    if (!big) return nb::none();
    try {
        return factory(label, size);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
    return nb::none();
}

void close_progress(nb::handle progress) {
    if (progress.is_none()) return;
    try {
        progress.attr("close")();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// The transports in order; the progress object is closed however they end.
nb::object run_transports(nb::handle self, nb::handle serialized, Py_ssize_t size,
                          nb::handle progress) {
    double timeout = std::max((double)size / 262144.0, 300.0);
    nb::object args = nb::make_tuple(serialized, size, timeout, progress);
    nb::object key = nb::none();
    try {
        nb::object threshold = setting("_DATA_MULTIPART_THRESHOLD");
        int large = PyObject_RichCompareBool(nb::int_(size).ptr(), threshold.ptr(), Py_GT);
        if (large < 0) throw nb::python_error();
        if (large) key = self.attr("_upload_multipart_to_r2")(*args);
        if (!names_key(key)) key = self.attr("_upload_direct_to_r2")(*args);
        if (!names_key(key)) key = self.attr("_upload_legacy")(*args);
    } catch (...) {
        close_progress(progress);
        throw;
    }
    close_progress(progress);
    return key;
}

nb::object upload(nb::handle self, nb::handle arg, nb::handle label) {
    nb::object serialized;
    try {
        serialized = nb::module_::import_("cloudpickle").attr("dumps")(arg);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        log_at("warning", "Cannot serialise arg for offload: %s", redacted(e.value()));
        return nb::none();
    }
    std::string digest;
    Py_ssize_t size = 0;
    {
        ByteView view(serialized);
        size = (Py_ssize_t)view.size();
        nb::gil_scoped_release unlocked;
        digest = sha256_hex(view.data(), view.size());
    }
    nb::str content_hash(digest.data(), digest.size());
    nb::object cached;
    {
        // One critical section with flush_keys' forgetting of deleted keys:
        // the call that gets a cached key holds it before any flush can see it.
        LockGuard guard(self.attr("_keys_lock"));
        cached = self.attr("_upload_cache").attr("get")(content_hash);
        if (!cached.is_none()) hold_for_current_call(self, cached);
    }
    if (!cached.is_none()) {
        log_at("debug", "Upload cache hit hash=%s \xe2\x86\x92 key=%s",
               nb::str(digest.substr(0, 12).c_str()), cached);
        return cached;
    }

    try {
        nb::module_::import_("httpx");
        nb::object progress = make_progress(self, label, size);
        nb::object key = run_transports(self, serialized, size, progress);
        if (!names_key(key)) return nb::none();
        LockGuard guard(self.attr("_keys_lock"));
        self.attr("_upload_cache")[content_hash] = key;
        self.attr("_pending_keys").attr("append")(key);
        hold_for_current_call(self, key);
        return key;
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        log_at("warning", "Data upload error: %s", redacted(e.value()));
    }
    return nb::none();
}

}  // namespace

void register_upload(nb::handle cls) {
    add_method(cls, "_upload", &upload, "arg"_a.none(), "label"_a.none() = "Uploading data",
               nb::sig("def _upload(self, arg: Any, label: str = 'Uploading data') "
                       "-> Optional[str]"),
               "Serialises arg with cloudpickle and stores it in the data store, once per "
               "distinct payload: returns the data key (recorded as pending), or None when "
               "serialising or every transport failed. Never raises for such failures.");
}

}  // namespace nubera::stash
