// Conversions between file-name bytes, the interpreter's str and the wtf8
// form used inside the module (see manifest/text.hpp); no Python state.
#include "nubera/workspace/manifest/text.hpp"

namespace nubera::workspace {

namespace {
// Length of the well-formed UTF-8 sequence at s[i] (strict, as the
// interpreter's decoder), or 0 when the byte there starts none.
size_t utf8_seq(std::string_view s, size_t i) {
    // Past the end, b gives 0x100, which no accepted range holds, so a sequence cut short at the
    // end yields 0 instead of a read beyond the view.
    auto b = [&](size_t k) -> unsigned { return k < s.size() ? (unsigned char)s[k] : 0x100u; };
    unsigned c = b(i);
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        unsigned x = b(k);
        return x >= lo && x <= hi;
    };
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    // E0 must be followed by A0..BF and F0 by 90..BF: lower second bytes would be overlong forms,
    // which the strict decoder refuses.
    if (c == 0xE0) return cont(i + 1, 0xA0, 0xBF) && cont(i + 2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        return cont(i + 1) && cont(i + 2) ? 3 : 0;
    // A second byte of A0..BF after ED would encode a surrogate (U+D800..DFFF), so such bytes
    // count as invalid and are escaped byte by byte.
    if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (c == 0xF0) return cont(i + 1, 0x90, 0xBF) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    // F4 is limited to 80..8F so nothing above U+10FFFF passes; C0, C1, F5..FF and stray
    // continuation bytes fall through to 0.
    if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

bool all_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}
}  // namespace

// There is no range check: `cp` must not exceed 0x10FFFF. Surrogates take the three-byte form like
// any BMP point, e.g. U+DCFF gives ED B3 BF.
void append_wtf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string wtf8_from_fs(std::string_view bytes) {
    // ASCII bytes are their own wtf8, so a pure-ASCII name is copied unchanged.
    if (all_ascii(bytes)) return std::string(bytes);
    std::string out;
    // The extra room covers a few escapes, each of which turns one byte into three.
    out.reserve(bytes.size() + 8);
    for (size_t i = 0; i < bytes.size();) {
        size_t n = utf8_seq(bytes, i);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // As surrogateescape does, a byte that starts no valid sequence becomes U+DC00 plus
            // the byte. Bytes below 0x80 always pass, so only U+DC80..DCFF appear; byte 0xFF
            // becomes U+DCFF.
            append_wtf8(out, 0xDC00 + (unsigned char)bytes[i]);
            ++i;
        }
    }
    return out;
}

std::u32string u32_from_wtf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        char32_t cp;
        size_t n;
        // The lead byte alone sets the length. The input is taken to be wtf8, so continuation
        // bytes are not checked.
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F;
            n = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        // The inner loop stops at the end of `s`, so a cut-off tail gives a partial code point and
        // `i` then passes the size, ending the outer loop.
        for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        out += cp;
        i += n;
    }
    return out;
}

bool fs_from_wtf8(std::string_view s, std::string &out) {
    out.clear();
    if (all_ascii(s)) {
        out.assign(s);
        return true;
    }
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        // ED followed by A0 or more is an encoded surrogate, which can only be an escaped byte.
        if (c == 0xED && i + 2 < s.size() && (unsigned char)s[i + 1] >= 0xA0) {
            char32_t cp = 0xD000 | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            // Other surrogates, including U+DC00..DC7F, stand for no escaped byte, so the text has
            // no file-name form.
            if (cp < 0xDC80 || cp > 0xDCFF) return false;
            out += char(cp - 0xDC00);
            i += 3;
            continue;
        }
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        out.append(s.substr(i, n));
        i += n;
    }
    // An escaped byte sequence that forms valid UTF-8 would not round-trip.
    return wtf8_from_fs(out) == s;
}

std::string wtf8_from_str(nb::handle s) {
    // surrogatepass writes lone surrogates (from surrogateescape-decoded names) as three bytes
    // instead of raising, which gives wtf8 directly.
    PyObject *b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
    std::string out(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return out;
}

nb::str str_from_wtf8(std::string_view s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "surrogatepass");
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

std::string fs_bytes(nb::handle obj) {
    PyObject *path = PyOS_FSPath(obj.ptr());
    if (!path) throw nb::python_error();
    // The new reference from PyOS_FSPath is released on every way out, including the throws below.
    nb::object owned = nb::steal(path);
    std::string out;
    if (PyBytes_Check(path)) {
        out.assign(PyBytes_AS_STRING(path), PyBytes_GET_SIZE(path));
    } else {
        // The filesystem encoding with its error handler turns escaped surrogates back into the
        // bytes they came from.
        PyObject *b = PyUnicode_EncodeFSDefault(path);
        if (!b) throw nb::python_error();
        out.assign(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b));
        Py_DECREF(b);
    }
    // The C calls would stop at a NUL and name another file; refuse it as
    // the interpreter's own file functions do (as a Python error, so that
    // best-effort steps swallow it like any other).
    if (out.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw nb::python_error();
    }
    return out;
}

void append_json_string(std::string &out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    auto u4 = [&](unsigned v) {
        out += "\\u";
        out += hex[(v >> 12) & 15];
        out += hex[(v >> 8) & 15];
        out += hex[(v >> 4) & 15];
        out += hex[v & 15];
    };
    out += '"';
    // Printable ASCII other than a quote or backslash needs no escape, so it is copied as it
    // stands.
    bool plain = true;
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    if (plain) {
        out.append(s);
        out += '"';
        return;
    }
    for (char32_t cp : u32_from_wtf8(s)) {
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += char(cp);
        } else if (cp >= 0x10000) {
            unsigned v = cp - 0x10000;
            u4(0xD800 | (v >> 10));
            u4(0xDC00 | (v & 0x3FF));
        } else {
            u4(cp);
        }
    }
    out += '"';
}

}  // namespace nubera::workspace
