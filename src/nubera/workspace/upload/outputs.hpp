// Output download of nubera.workspace: the safe unpacking of directory
// artifacts, shared by the download step and its registration.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace nubera::workspace {
namespace nb = nanobind;

// The most folders an output may be nested in below the directory it goes
// to. Making the folders of one nested deeper would exhaust the
// interpreter's recursion limit (Path.mkdir and os.makedirs take one more
// level per missing parent).
constexpr long long kMaxOutputFolders = 255;

// The folders that a path lies in: its names, "/" or "\\" between them,
// "." and empty names not counted; a path ending in a separator names a
// folder, counted too.
long long folders_of(std::string_view path);

// The longest file name, in bytes, that the file systems downloads write to
// take.
constexpr size_t kMaxNameBytes = 255;

// A file beside `target` (a Path) whose name ends in `suffix`: the target's
// name followed by `suffix` when that fits in kMaxNameBytes, else the name cut
// short and told apart from others cut alike by a digest of the whole.
nb::object beside(nb::handle target, std::string_view suffix);

// "." followed by 12 random hex digits and `ext`: a name ending that no
// other download or unpacking, of this process or another, writes to.
std::string unique_suffix(std::string_view ext);

// Unpacks the zip archive at `zip_path` into the directory `target`.
void extract_output_zip(nb::handle zip_path, nb::handle target);

void register_outputs_extract(nb::module_ &m);
void register_outputs_download(nb::module_ &m);
}  // namespace nubera::workspace
