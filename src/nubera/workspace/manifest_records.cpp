// The workspace records: Upload, Output, Workspace (with the UNSET_ROOT
// sentinel), ManifestFile and BuiltManifest, all real data classes made with
// dataclasses.make_dataclass, their hooks and methods written here in C++.
#include "manifest_records.hpp"

#include "manifest_ignore.hpp"
#include "workspace_settings.hpp"

namespace nubera::workspace {
using namespace nb::literals;

namespace {

// Gives each instance its own new list through default_factory. dataclasses rejects a plain list
// as a default with ValueError.
nb::object list_field() {
    return nb::module_::import_("dataclasses").attr("field")("default_factory"_a = nb::borrow(
                                                                 (PyObject *)&PyList_Type));
}

// The (name, annotation) form make_dataclass takes for a field with no default. The annotations
// are only strings.
nb::tuple field(const char *name, const char *annotation) {
    return nb::make_tuple(name, annotation);
}
// The (name, annotation, default) form for a field with a default.
nb::tuple field(const char *name, const char *annotation, nb::handle dflt) {
    return nb::make_tuple(name, annotation, dflt);
}

nb::object make_record(nb::module_ &m, const char *name, nb::list fields, nb::dict ns) {
    // __module__ is set before the class is made, so the class reports this module rather than
    // dataclasses. It is then published on the module under its name.
    ns["__module__"] = m.attr("__name__");
    nb::object cls = nb::module_::import_("dataclasses")
                         .attr("make_dataclass")(name, fields, "namespace"_a = ns);
    m.attr(name) = cls;
    return cls;
}

// Exactly one of path and pattern must be truthy, and an empty string counts as absent. Output()
// raises, and so does Output(path="a", pattern="*.txt").
void output_post_init(nb::handle self) {
    bool has_path = truthy(self.attr("path"));
    bool has_pattern = truthy(self.attr("pattern"));
    if (!has_path && !has_pattern)
        throw nb::value_error("Output requires either path= or pattern=");
    if (has_path && has_pattern)
        throw nb::value_error("Output cannot have both path= and pattern=");
}

void workspace_post_init(nb::handle self) {
    // ignore="*.py" is one pattern: kept as text, its "*" would ignore everything.
    nb::object ignore = self.attr("ignore");
    if (PyUnicode_Check(ignore.ptr())) self.attr("ignore") = pattern_list(ignore);
    nb::object unset_cls = module_attr("_UnsetRoot");
    // An omitted root becomes None when uploads are given and "auto" otherwise. An explicitly
    // passed None stays None, since only the sentinel is replaced.
    if (nb::isinstance(self.attr("root"), unset_cls))
        self.attr("root") = truthy(self.attr("uploads")) ? nb::object(nb::none()) : nb::object(nb::str("auto"));
}

// True when there are uploads, pool datasets, or any root other than None. So the default "auto"
// counts as an input.
bool workspace_has_inputs(nb::handle self) {
    if (truthy(self.attr("uploads"))) return true;
    if (truthy(self.attr("pool_datasets"))) return true;
    return !self.attr("root").is_none();
}

// A Path save_to becomes plain text in the dict, and None stays None.
nb::object text_or_none(nb::handle v) { return v.is_none() ? nb::none() : nb::object(nb::str(v)); }

// Builds a plain dict of the record. Each file keeps only relpath, sha256, size, mode and to. The
// record's pool_datasets is not written.
nb::dict to_manifest_dict(nb::handle self) {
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
        // Items of outputs that are not Output instances are left out.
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
    // Copies ignore into a new list, so the dict does not share the record's list, and a tuple or
    // other iterable becomes a list.
    PyObject *ignore = PySequence_List(self.attr("ignore").ptr());
    if (!ignore) throw nb::python_error();
    doc["ignore"] = nb::steal(ignore);
    doc["total_size_bytes"] = self.attr("total_size_bytes");
    doc["share_uploads"] = self.attr("share_uploads");
    return doc;
}

// Maps each sha256 to the first file that has it. Later files with the same digest are dropped,
// and insertion order follows files.
nb::dict unique_blobs(nb::handle self) {
    nb::dict out;
    for (nb::handle f : self.attr("files")) {
        nb::object digest = f.attr("sha256");
        if (!out.contains(digest)) out[digest] = f;
    }
    return out;
}

template <class F>
nb::object method(const char *name, F &&f) {
    // is_method makes the function bind self when it is stored in a class namespace, like a method
    // defined in Python.
    return nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name));
}

}  // namespace

ManifestFileMaker::ManifestFileMaker() : cls_(module_attr("ManifestFile")) {
    auto *type = (PyTypeObject *)cls_.ptr();
    // The fast path is enabled only while ManifestFile is still the class registered here. It must
    // be a plain type with default tp_new and setattr and its original __init__. Any replacement
    // or patch falls back to calling the class.
    direct_ = cls_.is(state().orig_manifest_file) && Py_TYPE(cls_.ptr()) == &PyType_Type &&
              type->tp_new == PyBaseObject_Type.tp_new && type->tp_setattro == PyObject_GenericSetAttr &&
              cls_.attr("__init__").is(state().orig_manifest_init);
    const char *names[7] = {"relpath", "sha256", "size", "mode", "local_path", "to", "from_pool"};
    for (int k = 0; k < 7; ++k) names_[k] = nb::steal(PyUnicode_InternFromString(names[k]));
}

nb::object ManifestFileMaker::operator()(nb::handle relpath, nb::handle sha256, long long size, int mode,
                                         nb::handle local_path, nb::handle to) {
    // One int per permission value (mode & 0777) is made lazily and reused, so equal modes share
    // one object. For example, st_mode 0100644 becomes 420.
    nb::object &mode_obj = modes_[mode & 0777];
    if (!mode_obj.is_valid()) mode_obj = nb::int_(mode & 0777);
    nb::object size_obj = nb::int_(size);
    // The fallback passes six positional arguments, so from_pool gets its dataclass default.
    if (!direct_) return cls_(relpath, sha256, size_obj, mode_obj, local_path, to);
    // Creates a bare instance without running __init__. Every field is then set directly, with
    // from_pool set to False to match its default.
    nb::object record = nb::steal(
        PyBaseObject_Type.tp_new((PyTypeObject *)cls_.ptr(), nb::tuple().ptr(), nullptr));
    if (!record.is_valid()) throw nb::python_error();
    PyObject *values[7] = {relpath.ptr(), sha256.ptr(), size_obj.ptr(), mode_obj.ptr(),
                           local_path.ptr(), to.ptr(), Py_False};
    // The class's setattr is the generic one (checked above): called as is.
    for (int k = 0; k < 7; ++k)
        if (PyObject_GenericSetAttr(record.ptr(), names_[k].ptr(), values[k]) != 0) throw nb::python_error();
    return record;
}

void register_input_records(nb::module_ &m) {
    nb::list upload;
    upload.append(field("local", "Union[str, Path]"));
    upload.append(field("to", "Optional[str]", nb::none()));
    upload.append(field("follow_symlinks", "bool", nb::bool_(false)));
    make_record(m, "Upload", upload, nb::dict());

    nb::list output;
    output.append(field("path", "Optional[str]", nb::none()));
    output.append(field("pattern", "Optional[str]", nb::none()));
    output.append(field("save_to", "Optional[Union[str, Path]]", nb::none()));
    output.append(field("required", "bool", nb::bool_(false)));
    nb::dict output_ns;
    output_ns["__post_init__"] = method("__post_init__", [](nb::handle self) { output_post_init(self); });
    make_record(m, "Output", output, output_ns);

    nb::dict unset_ns;
    unset_ns["__module__"] = m.attr("__name__");
    unset_ns["__doc__"] = "Marks a Workspace root that the caller did not give.";
    unset_ns["__repr__"] = method("__repr__", [](nb::handle) { return nb::str("<unset>"); });
    unset_ns["__bool__"] = method("__bool__", [](nb::handle) { return false; });
    // A class made by calling type(name, (), ns). Its single instance, UNSET_ROOT, is the root
    // default, which lets __post_init__ tell an omitted root from an explicit None.
    nb::object unset_cls = nb::borrow((PyObject *)&PyType_Type)(
        "_UnsetRoot", nb::make_tuple(), unset_ns);
    m.attr("_UnsetRoot") = unset_cls;
    m.attr("UNSET_ROOT") = unset_cls();

    nb::list ws;
    ws.append(field("root", "Optional[Union[str, Path]]", m.attr("UNSET_ROOT")));
    ws.append(field("uploads", "list[Upload]", list_field()));
    ws.append(field("outputs", "Union[list[Output], str]", nb::str("auto")));
    ws.append(field("ignore", "list[str]", list_field()));
    ws.append(field("max_size_bytes", "Optional[int]", nb::none()));
    ws.append(field("workspace_root_on_vm", "str", nb::str("/workspace")));
    ws.append(field("pool_datasets", "list[str]", list_field()));
    ws.append(field("share_uploads", "Optional[bool]", nb::none()));
    nb::dict ws_ns;
    ws_ns["__post_init__"] = method("__post_init__", [](nb::handle self) { workspace_post_init(self); });
    ws_ns["has_inputs"] = method("has_inputs", [](nb::handle self) { return workspace_has_inputs(self); });
    make_record(m, "Workspace", ws, ws_ns);

    m.attr("_ROOT_MARKERS") = nb::make_tuple(".git", "pyproject.toml", "setup.py", "package.json",
                                             "Cargo.toml", "go.mod");
}

void register_manifest_records(nb::module_ &m) {
    nb::list mf;
    mf.append(field("relpath", "str"));
    mf.append(field("sha256", "str"));
    mf.append(field("size", "int"));
    mf.append(field("mode", "int"));
    mf.append(field("local_path", "Path"));
    // Fields with defaults must follow those without, so to and from_pool come last.
    mf.append(field("to", "Optional[str]", nb::none()));
    mf.append(field("from_pool", "bool", nb::bool_(false)));
    nb::object mf_cls = make_record(m, "ManifestFile", mf, nb::dict());
    // The class and its __init__ are remembered, so ManifestFileMaker can detect later
    // replacement.
    state().orig_manifest_file = mf_cls;
    state().orig_manifest_init = mf_cls.attr("__init__");

    m.attr("POOL_LOCAL_PATH") = state().path_cls("<team-pool>");

    nb::list bm;
    bm.append(field("workspace_root", "str"));
    bm.append(field("files", "list[ManifestFile]"));
    bm.append(field("outputs", "list[Output]"));
    bm.append(field("auto_outputs", "bool"));
    bm.append(field("ignore", "list[str]"));
    bm.append(field("total_size_bytes", "int"));
    // Only these two fields have defaults. They come after the six required fields, as dataclasses
    // requires.
    bm.append(field("pool_datasets", "list[str]", list_field()));
    bm.append(field("share_uploads", "Optional[bool]", nb::none()));
    nb::dict bm_ns;
    bm_ns["to_manifest_dict"] = method("to_manifest_dict", [](nb::handle self) { return to_manifest_dict(self); });
    bm_ns["unique_blobs"] = method("unique_blobs", [](nb::handle self) { return unique_blobs(self); });
    make_record(m, "BuiltManifest", bm, bm_ns);
}

}  // namespace nubera::workspace
