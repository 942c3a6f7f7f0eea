// Registration of the workspace records (see manifest/records.cpp).
#pragma once
#include <nanobind/nanobind.h>

namespace nubera::workspace {
namespace nb = nanobind;

// Makes the ManifestFile records of one build (GIL held). While the class is
// still the module's own data class with its generated __init__, a record is
// filled in directly, attribute by attribute in field order, as that
// __init__ would, without an interpreted call per record; otherwise the
// class is called.
class ManifestFileMaker {
public:
    ManifestFileMaker();
    nb::object operator()(nb::handle relpath, nb::handle sha256, long long size, int mode,
                          nb::handle local_path, nb::handle to);
    // Records are filled in without calling the program's code.
    bool direct() const { return direct_; }

private:
    nb::object cls_;
    bool direct_ = false;
    nb::object names_[7];
    nb::object modes_[512];  // one int object per set of permission bits
};

// A Workspace's list fields as one build reads them, each taken once (so an
// iterator given for a list is read once, as before).
struct WorkspaceFields {
    nb::list uploads;  // Upload records
    bool auto_outputs = false;
    nb::list outputs;  // Output records; empty when auto_outputs
    nb::list ignore;  // patterns; a single text is one pattern
    nb::object root_on_vm;  // workspace_root_on_vm as text (a path-like given as its text)
};

// Checks the fields of `spec` (a Workspace) before anything is walked or
// hashed: a text or a stray value where a list of records is expected, or a
// value of the wrong type, gets a TypeError naming the field, what it
// expects and the type given.
WorkspaceFields checked_workspace_fields(nb::handle spec);

void register_input_records(nanobind::module_ &m);  // Upload, Output, Workspace
void register_manifest_records(nanobind::module_ &m);  // ManifestFile, BuiltManifest
}  // namespace nubera::workspace
