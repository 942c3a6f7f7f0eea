// Text forms of paths inside nubera.workspace. File names are bytes on disk;
// the interpreter shows them as str decoded with "surrogateescape". Inside the
// module they are kept as UTF-8 with surrogates passed through ("wtf8"), so
// that equal str values are equal byte strings, whatever the names hold.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace nubera::workspace {
namespace nb = nanobind;

// File-name bytes -> wtf8, decoding as os.fsdecode does on a UTF-8 system.
std::string wtf8_from_fs(std::string_view bytes);
// wtf8 -> code points.
std::u32string u32_from_wtf8(std::string_view s);
// wtf8 -> file-name bytes, or false when os.fsencode would refuse the text.
bool fs_from_wtf8(std::string_view s, std::string &out);
// str <-> wtf8.
std::string wtf8_from_str(nb::handle s);
nb::str str_from_wtf8(std::string_view s);
// os.fsencode(os.fspath(obj)) for str, bytes and path-like objects.
std::string fs_bytes(nb::handle obj);
// json.dumps(text) with ensure_ascii, appended to `out`.
void append_json_string(std::string &out, std::string_view wtf8);
// Appends code point `cp` to `out` as wtf8.
void append_wtf8(std::string &out, char32_t cp);

}  // namespace nubera::workspace
