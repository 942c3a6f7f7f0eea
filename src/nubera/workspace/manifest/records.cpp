// The workspace records: Upload, Output, Workspace (with the UNSET_ROOT
// sentinel), ManifestFile and BuiltManifest, all real data classes made with
// dataclasses.make_dataclass at their first use, their hooks and methods
// written here in C++.
#include "nubera/common/args.hpp"
#include "nubera/common/lazy.hpp"
#include "nubera/common/publish.hpp"
#include "nubera/workspace/manifest/records.hpp"

#include "nubera/workspace/manifest/ignore.hpp"
#include "nubera/workspace/workspace_settings.hpp"

#include <nanobind/stl/string.h>

#include <cstdlib>
#include <string>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

// default_factory=list gives each record its own new empty list; dataclasses refuses a list as a
// plain default.
nb::object list_field() {
    return nb::module_::import_("dataclasses")
        .attr("field")("default_factory"_a = nb::borrow((PyObject *)&PyList_Type));
}

// A field spec in the form make_dataclass takes: (name, annotation) or (name, annotation,
// default). The annotation is a text and is never evaluated here.
nb::tuple field(const char *name, const char *annotation) {
    return nb::make_tuple(name, annotation);
}
nb::tuple field(const char *name, const char *annotation, nb::handle dflt) {
    return nb::make_tuple(name, annotation, dflt);
}

// Only while the stub generator imports the module: every field of a record
// stands in its class as an object that carries its stub line, since the
// generator sees neither annotations nor fields without a default.
void declare_fields_for_stubs(nb::handle cls, nb::list fields) {
    // Each holder is an instance of a throwaway _StubLine class whose own __nb_signature__ is "",
    // and the instance attribute carries the field's line. For example, ("to", "Optional[str]",
    // None) gives "to: Optional[str] = None", and a list_field default gives "uploads:
    // list[Upload] = ...".
    nb::dict ns;
    ns["__nb_signature__"] = "";
    nb::object line_type = nb::borrow((PyObject *)&PyType_Type)("_StubLine", nb::make_tuple(), ns);
    for (nb::handle f : fields) {
        nb::tuple spec = nb::borrow<nb::tuple>(f);
        nb::object line = nb::str("{}: {}").format(spec[0], spec[1]);
        if (nb::len(spec) > 2) {
            nb::handle dflt = spec[2];
            // Only None, bool, and exact int and str defaults are written as their repr. Any other
            // default, such as a dataclasses field or the UNSET_ROOT sentinel, is shown as "...".
            bool literal = dflt.is_none() || PyBool_Check(dflt.ptr()) ||
                           PyLong_CheckExact(dflt.ptr()) || PyUnicode_CheckExact(dflt.ptr());
            line = line + nb::str(" = ") + (literal ? nb::repr(dflt) : nb::str("..."));
        }
        nb::object holder = line_type();
        holder.attr("__nb_signature__") = line;
        // The holder replaces the class attribute of the field's name, and with it the field's
        // class-level default when there is one.
        nb::setattr(cls, spec[0], holder);
    }
}

// A record class of the module; made at its first use (dataclasses and
// what it imports cost more than the rest of the module's import).
nb::object make_record(nb::handle m, const char *name, nb::list fields, nb::dict ns) {
    // The record's __module__ is set to the module's __name__.
    ns["__module__"] = m.attr("__name__");
    nb::object cls = nb::module_::import_("dataclasses")
                         .attr("make_dataclass")(name, fields, "namespace"_a = ns);
    // The stub lines are added whenever NB_STUBGEN is set in the environment, whatever its value.
    if (std::getenv("NB_STUBGEN")) declare_fields_for_stubs(cls, fields);
    publish::given_class(cls);
    return cls;
}

void output_post_init(nb::handle self) {
    // Truthiness decides whether a field counts as given, so path="" counts as not given, just
    // like None. Neither given raises, and so does both given.
    bool has_path = truthy(self.attr("path"));
    bool has_pattern = truthy(self.attr("pattern"));
    if (!has_path && !has_pattern) {
        // An empty text given alone is a variable left empty: named.
        for (const char *field : {"path", "pattern"}) {
            nb::object value = self.attr(field);
            if (PyUnicode_Check(value.ptr())) args::require_text(value, field);
        }
        throw nb::value_error("Output requires either path= or pattern=");
    }
    if (has_path && has_pattern)
        throw nb::value_error("Output cannot have both path= and pattern=");
}

void workspace_post_init(nb::handle self) {
    // ignore="*.py" is one pattern: kept as text, its "*" would ignore everything.
    nb::object ignore = self.attr("ignore");
    // The str test also catches subclasses of str. A list, tuple or any other iterable is kept as
    // given.
    if (PyUnicode_Check(ignore.ptr())) self.attr("ignore") = pattern_list(ignore);
    nb::object unset_cls = module_attr("_UnsetRoot");
    // The sentinel default stands for an omitted root. It becomes None when uploads were given and
    // "auto" otherwise, so Workspace() mirrors the detected project while Workspace(uploads=[...])
    // mirrors no root. An explicit None or path is kept.
    if (nb::isinstance(self.attr("root"), unset_cls))
        self.attr("root") = truthy(self.attr("uploads")) ? nb::object(nb::none())
                                                         : nb::object(nb::str("auto"));
}

bool workspace_has_inputs(nb::handle self) {
    // Empty uploads and datasets count as nothing. A root of "auto" or any path counts as input,
    // so only None with no uploads and no datasets gives False.
    if (truthy(self.attr("uploads"))) return true;
    if (truthy(self.attr("pool_datasets"))) return true;
    return !self.attr("root").is_none();
}

// None stays None; anything else becomes str(v), so a Path save_to is sent as its text.
nb::object text_or_none(nb::handle v) { return v.is_none() ? nb::none() : nb::object(nb::str(v)); }

nb::dict to_manifest_dict(nb::handle self) {
    // Builds a new dict on each call. Of each file, local_path and from_pool stay out of the
    // document. Files keep their order.
    nb::dict doc;
    doc["workspace_root"] = self.attr("workspace_root");
    nb::list files;
    for (nb::handle f : self.attr("files")) {
        nb::dict o;
        o["relpath"] = f.attr("relpath");
        o["sha256"] = f.attr("sha256");
        o["size"] = f.attr("size");
        o["mode"] = f.attr("mode");
        o["to"] = f.attr("to");
        files.append(o);
    }
    doc["files"] = files;
    nb::object output_cls = module_attr("Output");
    nb::list outputs;
    for (nb::handle out : self.attr("outputs")) {
        // Items of outputs that are not Output instances are left out of the document without an
        // error.
        if (!nb::isinstance(out, output_cls)) continue;
        nb::dict o;
        o["path"] = out.attr("path");
        o["pattern"] = out.attr("pattern");
        o["save_to"] = text_or_none(out.attr("save_to"));
        o["required"] = out.attr("required");
        outputs.append(o);
    }
    doc["outputs"] = outputs;
    doc["auto_outputs"] = self.attr("auto_outputs");
    // ignore is copied into a new list, so a tuple becomes a list and the document does not share
    // the record's list.
    PyObject *ignore = PySequence_List(self.attr("ignore").ptr());
    if (!ignore) throw nb::python_error();
    doc["ignore"] = nb::steal(ignore);
    doc["total_size_bytes"] = self.attr("total_size_bytes");
    doc["share_uploads"] = self.attr("share_uploads");
    return doc;
}

nb::dict unique_blobs(nb::handle self) {
    // Keeps the first file seen for each digest and skips later ones with the same content. The
    // dict keeps first-appearance order, so two identical files give one entry, keyed to the
    // earlier file.
    nb::dict out;
    for (nb::handle f : self.attr("files")) {
        nb::object digest = f.attr("sha256");
        if (!out.contains(digest)) out[digest] = f;
    }
    return out;
}

[[noreturn]] void wrong_type(const std::string &field, const char *expects,
                             const std::string &given) {
    // Produces, for example, "Workspace.uploads expects a list of Upload records, got str".
    std::string msg = field + " expects " + expects + ", got " + given;
    throw nb::type_error(msg.c_str());
}

// The type's tp_name, such as "dict" or "int".
std::string kind_of(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The elements of a field that must be a list: a text (or bytes) would be
// read one character at a time, so it is refused like any non-iterable.
nb::list list_field_items(nb::handle value, const char *field, const char *expects) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
        PyByteArray_Check(value.ptr()))
        wrong_type(field, expects, kind_of(value));
    // Any other iterable is copied into a new list, which consumes an iterator. A TypeError (not
    // iterable) becomes the field's own message; any other error raised while iterating
    // propagates.
    PyObject *items = PySequence_List(value.ptr());
    if (!items) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        wrong_type(field, expects, kind_of(value));
    }
    return nb::steal<nb::list>(items);
}

void check_elements(nb::handle items, nb::handle cls, const char *field, const char *expects) {
    Py_ssize_t i = 0;
    // isinstance admits subclasses. The first wrong item raises with its index, as in "got dict at
    // index 2".
    for (nb::handle item : items) {
        if (!nb::isinstance(item, cls))
            wrong_type(field, expects, kind_of(item) + " at index " + std::to_string(i));
        ++i;
    }
}

// A relative target lands inside the workspace: after "\\" became "/", no
// ".." may climb above the workspace root and something must remain, so
// "../x", "a/../../x", "\\x" (a leading "/") and "." are refused.
bool stays_inside(std::string_view target) {
    // Walks the "/"-separated segments and tracks the depth below the workspace root. Empty and
    // "." segments are skipped, and ".." goes up one level, with a refusal as soon as the depth
    // falls below zero. "a//b" ends at depth 2 and passes; "a/.." ends at 0, which names the root,
    // and is refused.
    if (target.empty() || target.front() == '/') return false;
    long depth = 0;
    size_t start = 0;
    // start may equal the size, so a trailing "/" yields one more segment, an empty one, which is
    // skipped.
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        std::string_view segment = target.substr(start, end - start);
        if (segment == "..") {
            if (--depth < 0) return false;
        } else if (!segment.empty() && segment != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return depth > 0;
}

void check_relative_target(nb::handle to, const std::string &where) {
    // The original str is tested for emptiness, and only the replaced copy is converted.
    if (PyUnicode_GET_LENGTH(to.ptr()) == 0) return;  // empty: no target at all
    nb::object posix = to.attr("replace")("\\", "/");
    Py_ssize_t size = 0;
    // stays_inside gets the UTF-8 text with its byte length, so an embedded NUL does not cut the
    // text short. A lone surrogate fails the conversion, and its UnicodeEncodeError propagates.
    const char *text = PyUnicode_AsUTF8AndSize(posix.ptr(), &size);
    if (!text) throw nb::python_error();
    // Only a real leading "/" marks an absolute target. "\x" also starts with "/" after the
    // replace, but its first original character is a backslash, so it goes on to stays_inside and
    // is refused there.
    if (text[0] == '/' && PyUnicode_READ_CHAR(to.ptr(), 0) == '/') return;  // absolute: a VM path
    if (stays_inside({text, (size_t)size})) return;
    nb::str msg = nb::str("{}.to {!r} does not name a path inside the workspace (a relative "
                          "target may not climb out of it or name its root; an absolute one "
                          "names a path on the worker machine)")
                      .format(nb::str(where.c_str()), to);
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw nb::python_error();
}

// An empty path names the working directory: a variable left empty would
// stage whatever happens to be there, so it is refused.
void refuse_empty_path(nb::handle path, const std::string &where) {
    // Only an empty str is caught here; a path-like object that is not a str passes unchanged.
    if (!PyUnicode_Check(path.ptr()) || PyUnicode_GET_LENGTH(path.ptr()) != 0) return;
    std::string msg = where + " '' is empty: an empty path would stage the working directory";
    throw nb::value_error(msg.c_str());
}

// The root, when given as a path: a text or a path-like object, never empty.
void check_root(nb::handle root) {
    // None, the unset sentinel and the exact text "auto" need no check.
    if (root.is_none() || nb::isinstance(root, module_attr("_UnsetRoot"))) return;
    if (PyUnicode_Check(root.ptr()) && root.equal(nb::str("auto"))) return;
    // bytes has no __fspath__, so it is refused here. A str subclass passes as text.
    if (!PyUnicode_Check(root.ptr()) && !nb::hasattr(root, "__fspath__"))
        wrong_type("Workspace.root", "\"auto\", a text, a path or None", kind_of(root));
    refuse_empty_path(root, "Workspace.root");
}

// Team dataset names: a list or tuple is looked at item by item (an iterator
// stays unread for the build).
void check_dataset_names(nb::handle datasets) {
    if (!PyList_Check(datasets.ptr()) && !PyTuple_Check(datasets.ptr())) return;
    // The names are checked on a copy. A name that is not a str raises TypeError with its index;
    // "" raises ValueError with its index.
    nb::list items = nb::steal<nb::list>(PySequence_List(datasets.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    Py_ssize_t i = 0;
    for (nb::handle name : items) {
        if (!PyUnicode_Check(name.ptr()))
            wrong_type("Workspace.pool_datasets", "a list of dataset names",
                       kind_of(name) + " at index " + std::to_string(i));
        if (PyUnicode_GET_LENGTH(name.ptr()) == 0) {
            std::string msg = "Workspace.pool_datasets[" + std::to_string(i) +
                              "] '' is empty: a dataset name or id is needed";
            throw nb::value_error(msg.c_str());
        }
        ++i;
    }
}

// Upload fields that the build uses as text or as a path.
void check_upload(nb::handle up, Py_ssize_t i) {
    // where starts each message, as in "Workspace.uploads[0].local". local must be a str or have
    // __fspath__ and must not be ""; to must be None or a str, and a str is then checked as a
    // target.
    std::string where = "Workspace.uploads[" + std::to_string(i) + "]";
    nb::object local = up.attr("local");
    if (!PyUnicode_Check(local.ptr()) && !nb::hasattr(local, "__fspath__"))
        wrong_type(where + ".local", "a text or a path", kind_of(local));
    refuse_empty_path(local, where + ".local");
    nb::object to = up.attr("to");
    if (!to.is_none() && !PyUnicode_Check(to.ptr()))
        wrong_type(where + ".to", "a text or None", kind_of(to));
    if (!to.is_none()) check_relative_target(to, where);
}

// Output fields that the manifest document carries as JSON text.
void check_output(nb::handle out, Py_ssize_t i) {
    // save_to is not checked here. required must be exactly a bool: 1 or 0 is refused.
    std::string where = "Workspace.outputs[" + std::to_string(i) + "]";
    for (const char *name : {"path", "pattern"}) {
        nb::object value = out.attr(name);
        if (!value.is_none() && !PyUnicode_Check(value.ptr()))
            wrong_type(where + "." + name, "a text or None", kind_of(value));
    }
    nb::object required = out.attr("required");
    if (!PyBool_Check(required.ptr())) wrong_type(where + ".required", "a bool", kind_of(required));
}

// bool is excluded although it is an int subclass, since True would be a cap of one byte. An int
// subclass passes. 0 is accepted, and -1 raises ValueError.
void check_cap(nb::handle cap) {
    if (cap.is_none()) return;
    // A count of bytes: a float (1.5, or 1e9 meant as a count) is refused.
    if (!(PyLong_Check(cap.ptr()) && !PyBool_Check(cap.ptr())))
        wrong_type("Workspace.max_size_bytes", "an int or None", kind_of(cap));
    // A negative (or NaN) cap would refuse every workspace, naming a cap of "-0.00 GB".
    nb::object zero = nb::int_(0);
    // The comparison goes through the value's own rich comparison, so an int subclass whose
    // comparison raises makes that error propagate.
    int r = PyObject_RichCompareBool(cap.ptr(), zero.ptr(), Py_GE);
    if (r < 0) throw nb::python_error();
    if (r) return;
    PyErr_Format(PyExc_ValueError, "Workspace.max_size_bytes must be at least 0 or None, got %R",
                 cap.ptr());
    throw nb::python_error();
}

// The workspace directory on the worker as the manifest document's text: a
// path-like object stands for its text.
// None stands for the default, "/workspace". The worker's file system is
// POSIX, so only a path from its root ("/...") can be placed there.
nb::object root_on_vm_text(nb::handle root) {
    // None gives "/workspace", and PurePosixPath("/data") gives "/data"; "workspace" or "" raises
    // ValueError. bytes is refused at once, and a path-like whose __fspath__ returns bytes fails
    // the str test after it.
    if (root.is_none()) return nb::str("/workspace");
    nb::object text;
    if (PyUnicode_Check(root.ptr())) {
        text = nb::borrow(root);
    } else if (!PyBytes_Check(root.ptr()) && nb::hasattr(root, "__fspath__")) {
        text = nb::steal(PyOS_FSPath(root.ptr()));
        if (!text.is_valid()) throw nb::python_error();
    }
    if (!text.is_valid() || !PyUnicode_Check(text.ptr()))
        wrong_type("Workspace.workspace_root_on_vm", "a text, a path or None", kind_of(root));
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0 || PyUnicode_READ_CHAR(text.ptr(), 0) != '/') {
        nb::str msg = nb::str("Workspace.workspace_root_on_vm {!r} is not an absolute POSIX "
                              "path (one starting with \"/\" on the worker machine)")
                          .format(text);
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
    return text;
}

// is_method makes the function bind like a Python method once it is stored in the class namespace,
// so self is the record. The overloads add a docstring and, for stubs, a signature.
template <class F>
nb::object method(const char *name, F &&f) {
    return nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name));
}

template <class F>
nb::object method(const char *name, F &&f, const char *doc) {
    return nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), doc);
}

template <class F>
nb::object method(const char *name, F &&f, const char *sig, const char *doc) {
    return nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), nb::sig(sig), doc);
}

}  // namespace

// The checks run in this order, and the first failure raises: uploads, outputs, ignore,
// pool_datasets, max_size_bytes, root, share_uploads, workspace_root_on_vm. Only uploads, outputs,
// ignore, auto_outputs and root_on_vm are filled in.
WorkspaceFields checked_workspace_fields(nb::handle spec) {
    WorkspaceFields f;
    f.uploads = list_field_items(spec.attr("uploads"), "Workspace.uploads",
                                 "a list of Upload records");
    check_elements(f.uploads, module_attr("Upload"), "Workspace.uploads",
                   "a list of Upload records");
    Py_ssize_t i = 0;
    for (nb::handle up : f.uploads) check_upload(up, i++);

    nb::object outputs = spec.attr("outputs");
    const char *outputs_expect = "\"auto\" or a list of Output records";
    // Uses == with "auto", so a list never counts as auto. When outputs is "auto", f.outputs is
    // not filled.
    f.auto_outputs = outputs.equal(nb::str("auto"));
    if (!f.auto_outputs) {
        f.outputs = list_field_items(outputs, "Workspace.outputs", outputs_expect);
        check_elements(f.outputs, module_attr("Output"), "Workspace.outputs", outputs_expect);
        Py_ssize_t j = 0;
        for (nb::handle out : f.outputs) check_output(out, j++);
    }

    nb::object ignore = spec.attr("ignore");
    const char *ignore_expect = "a text or a list of texts";
    // A single text becomes one pattern. The elements must be str, and subclasses are allowed.
    f.ignore = PyUnicode_Check(ignore.ptr())
                   ? pattern_list(ignore)
                   : list_field_items(ignore, "Workspace.ignore", ignore_expect);
    check_elements(f.ignore, nb::handle((PyObject *)&PyUnicode_Type), "Workspace.ignore",
                   ignore_expect);

    // Only looked at here (an iterator stays unread for the build).
    nb::object datasets = spec.attr("pool_datasets");
    bool iterable = false;
    // PyObject_GetIter tests iterability without reading anything: an iterator returns itself, so
    // its items stay unread. str and bytes are treated as not iterable, a TypeError means not
    // iterable, and any other error propagates.
    if (!PyUnicode_Check(datasets.ptr()) && !PyBytes_Check(datasets.ptr())) {
        PyObject *it = PyObject_GetIter(datasets.ptr());
        iterable = it != nullptr;
        Py_XDECREF(it);
        if (!iterable && !PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
    }
    if (!iterable)
        wrong_type("Workspace.pool_datasets", "a list of dataset names", kind_of(datasets));
    check_dataset_names(datasets);
    check_cap(spec.attr("max_size_bytes"));
    check_root(spec.attr("root"));
    nb::object share = spec.attr("share_uploads");
    if (!share.is_none() && !PyBool_Check(share.ptr()))
        wrong_type("Workspace.share_uploads", "a bool or None", kind_of(share));
    f.root_on_vm = root_on_vm_text(spec.attr("workspace_root_on_vm"));
    return f;
}

// direct_ holds only when the class is still the generated one recorded by keep_manifest_file, its
// metaclass is exactly type, and its __new__, __setattr__ and __init__ have not been replaced.
// Otherwise each record is made by calling the class.
ManifestFileMaker::ManifestFileMaker() : cls_(module_attr("ManifestFile")) {
    auto *type = (PyTypeObject *)cls_.ptr();
    direct_ = cls_.is(state().orig_manifest_file) && Py_TYPE(cls_.ptr()) == &PyType_Type &&
              type->tp_new == PyBaseObject_Type.tp_new &&
              type->tp_setattro == PyObject_GenericSetAttr &&
              cls_.attr("__init__").is(state().orig_manifest_init);
    const char *names[7] = {"relpath", "sha256", "size", "mode", "local_path", "to", "from_pool"};
    // The seven names are interned once per maker and reused by every record's setattr calls.
    for (int k = 0; k < 7; ++k) names_[k] = nb::steal(PyUnicode_InternFromString(names[k]));
}

nb::object ManifestFileMaker::operator()(nb::handle relpath, nb::handle sha256, long long size,
                                         int mode, nb::handle local_path, nb::handle to) {
    // mode is masked to its permission bits, and one int object per masked value is cached in
    // modes_: 0o100644 gives 0o644 (420). size gets a new int on each call.
    nb::object &mode_obj = modes_[mode & 0777];
    if (!mode_obj.is_valid()) mode_obj = nb::int_(mode & 0777);
    nb::object size_obj = nb::int_(size);
    // The fallback passes six values by position, so it depends on the field order relpath,
    // sha256, size, mode, local_path, to; from_pool keeps its default False.
    if (!direct_) return cls_(relpath, sha256, size_obj, mode_obj, local_path, to);
    // object.__new__ gives an empty instance without running the generated __init__. The seven
    // attributes are then set in the order of names_, with from_pool False.
    nb::object record = nb::steal(
        PyBaseObject_Type.tp_new((PyTypeObject *)cls_.ptr(), nb::tuple().ptr(), nullptr));
    if (!record.is_valid()) throw nb::python_error();
    PyObject *values[7] = {relpath.ptr(),    sha256.ptr(), size_obj.ptr(), mode_obj.ptr(),
                           local_path.ptr(), to.ptr(),     Py_False};
    // The class's setattr is the generic one (checked above): called as is.
    for (int k = 0; k < 7; ++k)
        if (PyObject_GenericSetAttr(record.ptr(), names_[k].ptr(), values[k]) != 0)
            throw nb::python_error();
    return record;
}

namespace {

lazy::Made upload_record(nb::handle m) {
    // Fields with defaults come after all fields without one, as make_dataclass requires. The
    // returned pair names the module attribute that gets the class.
    nb::list upload;
    upload.append(field("local", "Union[str, Path]"));
    upload.append(field("to", "Optional[str]", nb::none()));
    upload.append(field("follow_symlinks", "bool", nb::bool_(false)));
    nb::dict upload_ns;
    upload_ns["__doc__"] =
        "A file or directory to stage in a workspace besides its root mirror.\n\n"
        "local: the local file or directory (text or Path).\n"
        "to: where it lands: an absolute path is a location on the worker machine, a\n"
        "relative one a location inside the workspace; None (the default) leaves the\n"
        "placement to build_manifest.\n"
        "follow_symlinks: whether a directory's walk follows symbolic links (default False).\n\n"
        "Raises nothing itself; build_manifest raises FileNotFoundError for a missing `local`\n"
        "and ValueError for a relative `to` that climbs out of the workspace or names its root.";
    return {{"Upload", make_record(m, "Upload", upload, upload_ns)}};
}

lazy::Made output_record(nb::handle m) {
    nb::list output;
    output.append(field("path", "Optional[str]", nb::none()));
    output.append(field("pattern", "Optional[str]", nb::none()));
    output.append(field("save_to", "Optional[Union[str, Path]]", nb::none()));
    output.append(field("required", "bool", nb::bool_(false)));
    nb::dict output_ns;
    output_ns["__doc__"] =
        "An output the job is expected to produce, named by exactly one of path or pattern.\n\n"
        "path: the path of one output, as the service resolves it (default None).\n"
        "pattern: a pattern naming outputs, as the service resolves it (default None).\n"
        "save_to: where the downloaded output should go (text or Path; default None).\n"
        "required: flag sent with the output (default False).\n\n"
        "Raises ValueError when neither or both of path and pattern are given.";
    output_ns["__post_init__"] = method("__post_init__",
                                        [](nb::handle self) { output_post_init(self); });
    return {{"Output", make_record(m, "Output", output, output_ns)}};
}

lazy::Made workspace_record(nb::handle m) {
    nb::list ws;
    // The default is the one UNSET_ROOT instance made in register_input_records, so __post_init__
    // can tell an omitted root from an explicit None.
    ws.append(field("root", "Optional[Union[str, Path]]", state().unset_root));
    ws.append(field("uploads", "list[Upload]", list_field()));
    ws.append(field("outputs", "Union[list[Output], Literal['auto']]", nb::str("auto")));
    ws.append(field("ignore", "Union[list[str], str]", list_field()));
    ws.append(field("max_size_bytes", "Optional[int]", nb::none()));
    ws.append(field("workspace_root_on_vm", "Optional[str]", nb::str("/workspace")));
    ws.append(field("pool_datasets", "list[str]", list_field()));
    ws.append(field("share_uploads", "Optional[bool]", nb::none()));
    nb::dict ws_ns;
    ws_ns["__doc__"] =
        "What a job takes along: a project directory, extra uploads, expected outputs.\n\n"
        "root: the project directory to mirror: \"auto\" detects it from the working\n"
        "directory, None mirrors none, anything else is a directory path. Left out, it is\n"
        "\"auto\" without uploads and None with them.\n"
        "uploads: a list of Upload records to stage as well (default empty).\n"
        "outputs: \"auto\" (the default) or a list of Output records.\n"
        "ignore: shell-style patterns of files to leave out, after the built-in ones and\n"
        "the root's .gitignore (default empty; a single text is one pattern).\n"
        "max_size_bytes: cap on the staged bytes, an int; None (the default) means no cap.\n"
        "workspace_root_on_vm: the workspace directory on the worker machine\n"
        "(default \"/workspace\", also when None), an absolute POSIX path; a path object\n"
        "is sent as its text.\n"
        "pool_datasets: names or ids of team data-pool datasets to merge in (default empty).\n"
        "share_uploads: sharing flag sent with the manifest, a bool or None (default None).\n\n"
        "Raises nothing itself; build_manifest checks the values.";
    ws_ns["__post_init__"] = method("__post_init__",
                                    [](nb::handle self) { workspace_post_init(self); });
    ws_ns["has_inputs"] = method(
        "has_inputs", [](nb::handle self) { return workspace_has_inputs(self); },
        "True when the workspace stages anything: uploads, team datasets or a root.\n\n"
        "Raises nothing of its own.");
    return {{"Workspace", make_record(m, "Workspace", ws, ws_ns)}};
}

lazy::Made manifest_file_record(nb::handle m) {
    nb::list mf;
    // The field order matters: ManifestFileMaker's fallback and merge_pool_entries both call this
    // class with values by position in this order.
    mf.append(field("relpath", "str"));
    mf.append(field("sha256", "str"));
    mf.append(field("size", "int"));
    mf.append(field("mode", "int"));
    mf.append(field("local_path", "Path"));
    mf.append(field("to", "Optional[str]", nb::none()));
    mf.append(field("from_pool", "bool", nb::bool_(false)));
    nb::dict mf_ns;
    mf_ns["__doc__"] =
        "One staged file of a built manifest.\n\n"
        "relpath: its path inside the workspace, \"/\"-separated and relative.\n"
        "sha256: the SHA-256 of its content, 64 lower-case hexadecimal digits.\n"
        "size: the content's size in bytes.\n"
        "mode: its permission bits (the stat mode masked with 0o777).\n"
        "local_path: the file on the local disk (POOL_LOCAL_PATH for team-pool files).\n"
        "to: an absolute target path on the worker machine, or None (the default).\n"
        "from_pool: True for files merged in from the team pool (default False).\n\n"
        "Raises nothing: build_manifest makes these records.";
    return {{"ManifestFile", make_record(m, "ManifestFile", mf, mf_ns)}};
}

// The generated class and __init__, to tell whether records may be filled in
// directly.
void keep_manifest_file(const lazy::Made &values) {
    // Recorded when ManifestFile is first made, so ManifestFileMaker can compare them with
    // whatever the module attribute and __init__ are later.
    nb::object cls = values.front().second;
    state().orig_manifest_file = cls;
    state().orig_manifest_init = cls.attr("__init__");
}

lazy::Made pool_local_path(nb::handle) {
    // A placeholder path for files without a local copy; merge_pool_entries passes it as
    // local_path.
    return {{"POOL_LOCAL_PATH", path_class()("<team-pool>")}};
}

lazy::Made built_manifest_record(nb::handle m) {
    // The six fields without defaults come first, as make_dataclass requires.
    nb::list bm;
    bm.append(field("workspace_root", "str"));
    bm.append(field("files", "list[ManifestFile]"));
    bm.append(field("outputs", "list[Output]"));
    bm.append(field("auto_outputs", "bool"));
    bm.append(field("ignore", "list[str]"));
    bm.append(field("total_size_bytes", "int"));
    bm.append(field("pool_datasets", "list[str]", list_field()));
    bm.append(field("share_uploads", "Optional[bool]", nb::none()));
    nb::dict bm_ns;
    bm_ns["__doc__"] =
        "What build_manifest returns: the staged files of a workspace and what goes with them.\n\n"
        "workspace_root: the workspace directory on the worker machine.\n"
        "files: the ManifestFile records in staging order.\n"
        "outputs: the expected Output records (empty when auto_outputs).\n"
        "auto_outputs: True when the workspace asked for outputs \"auto\".\n"
        "ignore: the workspace's own ignore patterns.\n"
        "total_size_bytes: the staged bytes, each local file counted once.\n"
        "pool_datasets: team datasets still to merge (default empty).\n"
        "share_uploads: the workspace's sharing flag (default None).\n\n"
        "Raises nothing: build_manifest makes these records.";
    bm_ns["to_manifest_dict"] = method(
        "to_manifest_dict", [](nb::handle self) { return to_manifest_dict(self); },
        "def to_manifest_dict(self) -> dict[str, Any]",
        "The manifest document sent to the service: a JSON-ready dict of the "
        "workspace root, files, outputs, flags and total size.\n\n"
        "Raises AttributeError when a file record lacks a field.");
    bm_ns["unique_blobs"] = method(
        "unique_blobs", [](nb::handle self) { return unique_blobs(self); },
        "def unique_blobs(self) -> dict[str, ManifestFile]",
        "One ManifestFile per distinct content, keyed by its SHA-256 digest "
        "(the first file of each).\n\nRaises nothing of its own.");
    return {{"BuiltManifest", make_record(m, "BuiltManifest", bm, bm_ns)}};
}

}  // namespace

void register_input_records(nb::module_ &m) {
    lazy::add(m, {"Upload"}, upload_record);
    lazy::add(m, {"Output"}, output_record);
    nb::dict unset_ns;
    unset_ns["__module__"] = m.attr("__name__");
    unset_ns["__doc__"] = "Marks a Workspace root that the caller did not give.";
    // __bool__ returning False makes the sentinel false in truth tests, and its repr is "<unset>".
    unset_ns["__repr__"] = method("__repr__", [](nb::handle) { return nb::str("<unset>"); });
    unset_ns["__bool__"] = method("__bool__", [](nb::handle) { return false; });
    nb::object unset_cls = nb::borrow((PyObject *)&PyType_Type)("_UnsetRoot", nb::make_tuple(),
                                                                unset_ns);
    m.attr("_UnsetRoot") = unset_cls;
    // The one instance is kept both in state(), where it serves as Workspace's root default, and
    // as the module attribute UNSET_ROOT.
    state().unset_root = unset_cls();
    m.attr("UNSET_ROOT") = state().unset_root;

    lazy::add(m, {"Workspace"}, workspace_record);
    // detect_project_root reads this tuple and tests its markers in this order.
    m.attr("_ROOT_MARKERS") = nb::make_tuple(".git", "pyproject.toml", "setup.py", "package.json",
                                             "Cargo.toml", "go.mod");
}

void register_manifest_records(nb::module_ &m) {
    // keep_manifest_file is passed along so that the generated class and its __init__ are recorded
    // once ManifestFile is made.
    lazy::add(m, {"ManifestFile"}, manifest_file_record, keep_manifest_file);
    lazy::add(m, {"POOL_LOCAL_PATH"}, pool_local_path);
    lazy::add(m, {"BuiltManifest"}, built_manifest_record);
}

}  // namespace nubera::workspace
