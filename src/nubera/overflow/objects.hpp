// What every part of the overflow engine reads alike in the interpreter's
// objects: a dict's version tag, a class made at run time, the plain atoms.
// Leans on the public C API, and on one field of a dict where one is kept.
#pragma once
#include <Python.h>

#include <cstdint>

namespace nubera::overflow {

// A dict's version tag: every change to the dict's entries moves it, and no
// other dict ever has the same tag (the interpreter hands out tags from one
// counter that only grows), so an entry read while the dict still has the tag it had then is
// what a lookup would find now. CPython 3.10 and 3.11 keep the tag in the
// dict; 3.12 deprecates the field and later interpreters drop it, so there
// no tag is read and every reading is "unknown".
inline constexpr uint64_t kUnknownVersion = 0;  // no dict is ever given it

// The tag of `d` now, for a dict (an instance of a subclass keeps one too);
// kUnknownVersion for anything else, and on interpreters without tags.
inline uint64_t dict_version(const PyObject *d) {
#if PY_VERSION_HEX < 0x030C0000
    auto *o = const_cast<PyObject *>(d);
    if (o && PyDict_Check(o)) return ((PyDictObject *)o)->ma_version_tag;
#else
    (void)d;
#endif
    return kUnknownVersion;
}

// Whether `d` still has the tag `seen` read from it: never when the tag was
// unknown, so nothing read at an unknown version is ever used again.
inline bool dict_unchanged(const PyObject *d, uint64_t seen) {
    return seen != kUnknownVersion && dict_version(d) == seen;
}

// Whether the class was made at run time (a class statement, type(), an
// extension's PyType_FromSpec) rather than defined statically in C, as the
// built-in types are: only such a class can hold Python code of its own.
inline bool made_at_run_time(PyTypeObject *cls) {
    return PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE);
}

// None, a bool, or an int, float, complex, str or bytes of the built-in
// type itself: a value that holds no other object and has no attributes,
// whose hashing and comparison run no Python code. The worker's atoms
// (worker/library.py) add a few types (range, slice, the Ellipsis) that
// this code reads like any other object.
inline bool plain_atom(PyObject *o) {
    return o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
           PyComplex_CheckExact(o) || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o);
}

}  // namespace nubera::overflow
