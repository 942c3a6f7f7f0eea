// Analysis subsystem of the overflow engine: the caches it keeps on the
// monitor and the verdicts it hands to interception, execution and control
// (signature keys, user code, heaviness, call safety, GPU need, write-back).
#pragma once
#include <nanobind/nanobind.h>

#include <vector>

namespace nubera::overflow {
namespace nb = nanobind;
struct Monitor;

// Per-monitor caches owned by this subsystem. They are plain dicts/sets
// published as monitor attributes (`_src_cache`, `_predict_cache`, ...), so
// they pickle with the monitor and tests can read them. A null field is
// created empty on first use (a monitor restored by unpickling starts with
// whatever its state carried).
struct AnalysisState {
    nb::object src_cache;  // _src_cache: sig key -> source text
    nb::object filename_cache;  // _filename_cache: file name -> bool
    nb::object exclude_prefixes;  // _exclude_prefixes: tuple of str
    nb::object predict_cache;  // _predict_cache: sig key -> bool
    nb::object relaxed_cache;  // _relaxed_cache: sig key -> bool
    nb::object libref_cache;  // _libref_cache: sig key -> bool
    nb::object learned_heavy;  // _learned_heavy: set of sig keys
    nb::object gpu_cache;  // _gpu_cache: sig key -> bool
    nb::object effect_cache;  // _effect_cache: sig key -> bool
    nb::object self_mut_cache;  // _self_mut_cache: sig key -> bool
    nb::object pickle_cache;  // _pickle_cache: type-name tuple -> bool
    nb::object global_names;  // code object -> frozenset of the names it reads as globals

    // Visits/clears the Python references held here (GC support of the monitor).
    int traverse(visitproc visit, void *arg);
    void clear();
};

// Called by the monitor's constructor: creates the empty caches and computes
// `_exclude_prefixes` (module function `_compute_exclude_prefixes` when the
// module defines it).
void init_analysis_state(Monitor &m);

// Pickling support for the monitor: adds this subsystem's attributes to a
// state dict, and takes them back from one (missing names stay as they are).
void analysis_getstate(Monitor &m, nb::dict &state);
void analysis_setstate(Monitor &m, nb::handle state);

// ---- services used by the other subsystems (all need the GIL) ----

// (co_filename, co_qualname or co_name, co_firstlineno), or
// (repr, __name__ or "?", 0) for a callable without code.
nb::object sig_key(nb::handle func);
// `known` itself when it equals sig_key(func) (checked without building a
// key for a plain function whose code is unchanged), else sig_key(func).
nb::object sig_key(nb::handle func, nb::handle known);
// Whether `key` names `code` (its file, qualified name and first line): a
// function running that code has that key.
bool key_names_code(PyObject *key, PyCodeObject *code);
// `key in container`. Most of the monitor's verdict sets stay empty: an
// empty set answers at once for a key of strings and integers, whose hash
// can neither fail nor run code.
bool key_in(nb::handle container, nb::handle key);
// The hash of a key of strings and integers, which can neither fail nor run
// code and so may be worked out once for all the lookups of one call; -1 for
// any other key (whose every lookup hashes it afresh).
Py_hash_t plain_hash(nb::handle key);
// `key in container`, given `plain_hash(key)`.
bool key_in(nb::handle container, nb::handle key, Py_hash_t hash);

// The function's source text (memoised per sig key; "" when unreadable).
nb::object get_src(Monitor &m, nb::handle func);

// The function a pass-through decorator stands for: following `__wrapped__`
// (as functools.wraps leaves it) from a function that carries it, the last
// function reached; a null object for anything else. Such a callable is
// judged heavy by that function, and its key names both.
nb::object pass_through_target(nb::handle func);

// A function's source without the decorator lines above its `def`: they run
// once, at definition, and are no part of what a call does.
nb::object body_source(nb::handle src);

// Whether a file name belongs to the user's program (memoised per name).
bool is_user_code(Monitor &m, nb::handle filename);

// Strict and relaxed heaviness verdicts (memoised per sig key). A caller
// that already holds the function's sig key may pass it to skip recomputing.
// `hash` is `plain_hash(key)` when the caller has it. `settled`, when given,
// tells whether the verdict is exactly the bool that `_predict_cache` (a
// plain dict) holds for the key while `_learned_heavy` is an empty set: the
// verdict then stays the same until one of the two changes. The relaxed
// verdict is settled when it is the bool that `_relaxed_cache` (a plain dict)
// holds for the key.
bool predict_heavy(Monitor &m, nb::handle func, nb::handle key = nb::handle(), Py_hash_t hash = -1,
                   bool *settled = nullptr);
bool relaxed_heavy(Monitor &m, nb::handle func, nb::handle key = nb::handle(), Py_hash_t hash = -1,
                   bool *settled = nullptr);

// The safety gate: `_OFFLOAD` or a local `Decision` naming the failed test.
nb::object offload_safety(Monitor &m, nb::handle func, nb::handle args, nb::handle kwargs,
                          bool is_method);

// Whether some argument's state must come back after a remote run.
bool needs_writeback(Monitor &m, nb::handle args, nb::handle kwargs);

// An argument that travels without write-back and must come back
// unchanged (the worker refuses a call that changed it).
bool fixed_argument(nb::handle obj);

// GPU need: from the source text (memoised) and from a model argument.
bool needs_gpu(Monitor &m, nb::handle func);
bool args_need_gpu(Monitor &m, nb::handle args, nb::handle kwargs);

// The `_sync_*` function that can write `obj` back in place, or None.
nb::object roundtrippable(nb::handle obj);
// Attribute name -> `_sync_*` function for the attributes of `obj`.
nb::object object_attr_syncs(nb::handle obj);
// The attribute dict that a write-back of `obj` reads (objects other than
// atoms, plain containers and arrays), or a null object.
nb::object examined_attributes(nb::handle obj);
// Whether two different objects among these numpy arrays, torch tensors and
// bytearrays may share memory; true when that cannot be told.
bool buffers_share_memory(const std::vector<nb::object> &buffers);
// Whether a buffer of `a` may share memory with a buffer of `b` (the same
// object counts); true when that cannot be told.
bool buffers_cross_share(const std::vector<nb::object> &a, const std::vector<nb::object> &b);
// Whether the function reaches by name a class of the program's own whose
// instances run copy hooks when unpickled (a result of it would run them
// here): its calls go through a shim that looks at the result first.
bool reaches_copy_hooks(Monitor &m, nb::handle func);
// The arrays, tensors and bytearrays among the object and its attribute values.
void collect_buffers(nb::handle obj, std::vector<nb::object> &out);

}  // namespace nubera::overflow
