// Entry checks of the transfer methods, through os.path on the path's text.
#include "nubera/workspace/entry_args.hpp"

#include "nubera/common/args.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include <string>
#include <string_view>

namespace nubera::workspace::entry_args {

namespace {

// os.path is looked up on each call, so these checks use whatever os.path the interpreter holds at
// that moment.
nb::object os_path() { return nb::module_::import_("os").attr("path"); }

// A path that does not exist is not a directory here, so it gives false and passes the callers'
// directory tests.
bool is_dir(nb::handle text) { return nb::cast<bool>(os_path().attr("isdir")(text)); }

// The message fills `format` with the argument's name (%s) and the repr of `text` (%R). The
// ValueError is left set and thrown as nb::python_error, so it reaches the Python caller as
// raised.
[[noreturn]] void refuse(const char *format, const char *name, nb::handle text) {
    PyErr_Format(PyExc_ValueError, format, name, text.ptr());
    throw nb::python_error();
}

// Shared by the file-to-send and download-target checks. Only an existing directory is refused, so
// a path that does not exist yet passes. The returned text is what the later os.path calls and the
// Path are built from.
nb::object not_a_directory(nb::handle path, const char *name) {
    nb::object text = args::path_text(path, name);
    if (is_dir(text)) refuse("%s must name a file, got the directory %R", name, text);
    return text;
}

}  // namespace

void presigned_url(nb::handle url, const char *name) { args::presigned_url(url, name); }

// The Path is made from the checked text, not from the caller's object.
nb::object file_to_send(nb::handle path, const char *name) {
    return path_class()(not_a_directory(path, name));
}

// abspath comes before dirname, so a bare name such as 'out.bin' checks the current directory
// itself. For '/tmp/x/out.bin', '/tmp/x' must be an existing directory.
nb::object download_target(nb::handle dest, const char *name) {
    nb::object text = not_a_directory(dest, name);
    nb::object parent = os_path().attr("dirname")(os_path().attr("abspath")(text));
    if (!is_dir(parent))
        refuse("%s must name a file in an existing directory, but %R is none", name, parent);
    return path_class()(text);
}

// None means no directory was given and passes. A missing path also passes; only an existing
// non-directory is refused.
void output_directory(nb::handle dir, const char *name) {
    if (dir.is_none()) return;
    nb::object text = args::path_text(dir, name);
    if (nb::cast<bool>(os_path().attr("exists")(text)) && !is_dir(text))
        refuse("%s must be a directory, got the file %R", name, text);
}

// The digest is checked first, so a bad sha is reported before any endpoint problem.
void multipart_plan(nb::handle sha, nb::handle endpoints) {
    args::sha256_digest(sha, "sha");
    // PyMapping_Check also accepts str, since str supports subscripting, so str is refused
    // separately.
    if (!PyMapping_Check(endpoints.ptr()) || PyUnicode_Check(endpoints.ptr())) {
        PyErr_Format(PyExc_TypeError, "endpoints must be a mapping of str, got %s",
                     Py_TYPE(endpoints.ptr())->tp_name);
        throw nb::python_error();
    }
    for (const char *key :
         {"create_endpoint", "presign_parts_endpoint", "complete_endpoint", "abort_endpoint"}) {
        // PyMapping_GetItemString gives a new reference, or null with an error set. Only a
        // KeyError means the key is absent; any other error from the mapping propagates unchanged.
        nb::object value = nb::steal(PyMapping_GetItemString(endpoints.ptr(), key));
        if (!value.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
            // Only the abort endpoint may be absent; any other missing key is a ValueError.
            if (std::string_view(key) == "abort_endpoint") continue;
            PyErr_Format(PyExc_ValueError, "endpoints must hold '%s', a non-empty str", key);
            throw nb::python_error();
        }
        // The label used in refusals, e.g. "endpoints['create_endpoint']".
        std::string name = std::string("endpoints['") + key + "']";
        // An abort endpoint the plan left empty only means none is known.
        if (std::string_view(key) == "abort_endpoint")
            args::require_str(value, name.c_str());
        else
            args::require_text(value, name.c_str());
    }
}

// part_numbers is checked even when checksums is None.
void presign_parts(nb::handle part_numbers, nb::handle checksums) {
    args::positive_int_list(part_numbers, "part_numbers");
    if (checksums.is_none()) return;
    // PyDict_Check accepts a dict or a dict subclass, unlike the mapping test used for endpoints.
    if (!PyDict_Check(checksums.ptr())) {
        PyErr_Format(PyExc_TypeError, "checksums must be a dict of str or None, got %s",
                     Py_TYPE(checksums.ptr())->tp_name);
        throw nb::python_error();
    }
    // Each key and each value must be a str. A value's refusal names it by the key's repr, e.g.
    // "checksums['3']".
    for (auto [key, value] : nb::borrow<nb::dict>(checksums)) {
        args::require_str(key, "checksums' keys");
        std::string name = "checksums[" + nb::cast<std::string>(nb::repr(key)) + "]";
        args::require_str(value, name.c_str());
    }
}

void completion_parts(nb::handle parts) {
    // A tuple is accepted as well as a list, though the message speaks only of a list.
    if (!PyList_Check(parts.ptr()) && !PyTuple_Check(parts.ptr())) {
        PyErr_Format(PyExc_TypeError, "parts must be a list of dict, got %s",
                     Py_TYPE(parts.ptr())->tp_name);
        throw nb::python_error();
    }
    // Entries are counted from 0, so the first one is named "parts[0]".
    size_t index = 0;
    for (nb::handle part : parts) {
        std::string entry = "parts[" + std::to_string(index++) + "]";
        if (!PyDict_Check(part.ptr())) {
            PyErr_Format(PyExc_TypeError, "%s must be a dict, got %s", entry.c_str(),
                         Py_TYPE(part.ptr())->tp_name);
            throw nb::python_error();
        }
        nb::dict fields = nb::borrow<nb::dict>(part);
        // PartNumber is required. ETag and ChecksumSHA256 are checked only when present.
        if (!fields.contains("PartNumber")) {
            PyErr_Format(PyExc_ValueError, "%s must hold 'PartNumber'", entry.c_str());
            throw nb::python_error();
        }
        args::positive_int(fields["PartNumber"], (entry + "['PartNumber']").c_str());
        for (const char *key : {"ETag", "ChecksumSHA256"})
            if (fields.contains(key))
                args::require_str(fields[key], (entry + "['" + key + "']").c_str());
    }
}

}  // namespace nubera::workspace::entry_args
