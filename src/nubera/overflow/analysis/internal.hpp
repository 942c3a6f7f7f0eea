// Shared plumbing of the analysis files: the module objects they reach
// (looked up by name so tests and settings rebinding are seen), token scans
// over source text, and the lazily created monitor caches.
#pragma once

#include <string>
#include <string_view>

#include "nubera/overflow/analysis/analysis.hpp"
#include "nubera/overflow/monitor.hpp"

#include "nubera/common/py.hpp"

#include <string_view>

namespace nubera::overflow::analysis {

// Objects the analysis keeps for the life of the module; filled by
// register_analysis (the syntax modules at the first globals()) and released
// by an exit hook before finalisation.
struct Globals {
    nb::object module;  // nubera.overflow itself
    nb::object inspect;  // stdlib modules used on the hot-ish paths
    nb::object ast;
    nb::object textwrap;
    nb::object os_path;
    nb::object ast_Call, ast_Name, ast_Attribute, ast_Subscript;
    nb::object ast_FunctionDef, ast_AsyncFunctionDef;
    nb::object ast_Assign, ast_AugAssign, ast_AnnAssign, ast_Delete;
    bool syntax_imported = false;  // inspect, ast, its node classes and textwrap are set
    void clear();
};
Globals &globals();

// A module attribute read at each use (settings, `_local`, `_sync_*`, ...).
nb::object mod_attr(const char *name);
// Its integer value (settings such as `_CONTAINER_SCAN_CAP`).
Py_ssize_t int_setting(const char *name);

// The user's numpy / torch when the program already imported them, else
// None; never imports.
nb::object loaded_module(const char *name);

// Whether some token of `tokens` occurs in `text` as a plain, case-sensitive
// substring (tokens tried in order).
bool any_token_in(nb::handle tokens, nb::handle text);

// The source text's code: its string literals and comments left out (each
// literal a space), its f-strings' replacement fields kept.
std::string code_text(std::string_view src);

// Whether some token of `tokens` occurs in the code of the source `text`
// (`code_text`): the source filter reads code, not what a docstring, a
// message or a comment says. A token that opens with `#` is a comment a
// program puts in as a mark, and is looked for in the whole text.
bool any_code_token_in(nb::handle tokens, nb::handle text);

// The Python object of a monitor (for attributes owned by other subsystems).
nb::object monitor_object(Monitor &m);

// The cache dict/set, created empty when missing.
nb::object &cache_dict(nb::object &slot);
nb::object &cache_set(nb::object &slot);

// dict.get(key) that returns a borrowed-free owned value or a null object.
nb::object dict_get(nb::handle dict, nb::handle key);
// The same, with the key's plain hash (-1: not known).
nb::object dict_get(nb::handle dict, nb::handle key, Py_hash_t hash);

// `_local(Reason.<name>)` through the module's own objects.
nb::object local_decision(const char *reason);

// isinstance() that propagates errors.
bool is_instance(nb::handle obj, nb::handle cls);

// Whether `obj` has an attribute; only AttributeError means "no".
using py::getattr_or_null;

// Lists of the positional arguments followed by the keyword values.
// `n_args`, when given, receives the number of positional ones.
nb::object args_then_values(nb::handle args, nb::handle kwargs, Py_ssize_t *n_args = nullptr);

// `_numpy()` / `_torch()` of the module (a rebinding is seen).
nb::object numpy_mod();
nb::object torch_mod();

// Length of `seq[:cap]` for a sequence of length n (slice rules).
Py_ssize_t capped_prefix(Py_ssize_t n, Py_ssize_t cap);

// Enters the interpreter's recursion guard (RecursionError past the limit)
// and leaves it on every exit path.
struct RecursionGuard {
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// Truth value with errors propagated.
using py::truth;

// Exception-family test of the error in flight (only Exception subclasses
// are swallowed where the analysis catches failures).
bool error_is_exception(const nb::python_error &e);

// The monitor's `_exclude_prefixes`, computed on first need.
nb::object exclude_prefixes(Monitor &m);

// Computes `_exclude_prefixes` when the module has no computer of its own.

// Bindings split by file.
void bind_identity(nb::module_ &m, MonitorClass &cls);
void bind_heaviness(nb::module_ &m, MonitorClass &cls);
void bind_cuda(nb::module_ &m, MonitorClass &cls);
void bind_effects(nb::module_ &m, MonitorClass &cls);
void bind_state(nb::module_ &m, MonitorClass &cls);
void bind_pickle(nb::module_ &m, MonitorClass &cls);
void bind_safety(nb::module_ &m, MonitorClass &cls);

// Internal entry points shared between the analysis files.
bool self_mutates(nb::handle src);
bool self_mutates_gate(Monitor &m, nb::handle func);
bool has_live_cuda_tensor(nb::handle args, nb::handle kwargs);
bool closure_has_live_cuda(nb::handle func);
bool transitive_effect(Monitor &m, nb::handle func, nb::handle self_obj = nb::handle());
// Whether the function (parsed as `tree`) changes state it shares with its
// process or draws from the process's random state; appends to `methods`
// the methods its calls on its own class, or on a class it names, reach,
// and to `receiver_methods` a (method, object) pair for each it calls on an
// object of a user class held in shared state (a change such a method makes
// to its self, or to anything reached through it, is a shared change).
// `own_names`, when given, holds the names the call's instance keeps in its
// own dict over a class-level object (`self.history` is then its own).
// `receiver`, when given, is the shared object `func` is called on: its
// first parameter then stands for that object.
bool shared_state_effect(nb::handle func, nb::handle tree, nb::list &methods,
                         nb::list &receiver_methods, nb::handle own_names = nb::handle(),
                         nb::handle receiver = nb::handle());
// Whether `callee` (the object a call or decorator calls) is one of the
// interpreter's functions that change state the whole process shares
// (analysis/process.cpp); `call`, the ast.Call node, or null for a
// decorator. The table's entries, as dotted names, for tests.
bool sets_process_state(nb::handle callee, nb::handle call);
nb::tuple process_setter_names();
// Reading what objects hold without running their code (analysis/reach.cpp).
// An object a class body holds as state: not a method, property or other
// descriptor, not a class or module, not an immutable value.
bool class_held_state(nb::handle held);
// What a class's own or inherited namespace holds under `name`.
nb::object class_member(nb::handle cls, nb::handle name);
// The same for a module's namespace or a class; null for other objects.
nb::object namespace_member(nb::handle ns, nb::handle name);
// `obj.name` as a namespace, a plain instance dict or a plain class-level
// value holds it; null where finding out would run code.
nb::object held_member(nb::handle obj, nb::handle name);
// `obj[key]` for an exact dict (str or int key), list or tuple (int key).
nb::object held_item(nb::handle obj, nb::handle key);
// Names of class-level state objects that `self_obj` holds its own value
// for in its instance dict (an empty frozenset when none).
nb::object own_class_state_names(nb::handle self_obj);
bool state_transfer_ok(Monitor &m, nb::handle args, nb::handle kwargs, bool is_method);
// Whether some element of the numpy array is reached by two indices (an
// `as_strided` window); true when that cannot be told.
bool array_overlaps_itself(nb::handle arr);
// Whether the copies a capture run sends and brings back stand for the
// caller's objects: no copy hook of the program's own classes runs on them,
// no dict key or set member of such a class with its own equality, none
// unequal to itself.
bool copies_faithful(Monitor &m, nb::handle args, nb::handle kwargs);
// Whether an argument's buffer shares memory with one the function (or the
// methods of `self_obj`) reaches through its globals or closure.
bool args_alias_globals(Monitor &m, nb::handle func, nb::handle args, nb::handle kwargs,
                        nb::handle self_obj);
nb::object cheap_size(Monitor &m, nb::handle args, nb::handle kwargs);
nb::object fast_unpicklable(Monitor &m, nb::handle func, nb::handle args, nb::handle kwargs);
bool picklable(Monitor &m, nb::handle args, nb::handle kwargs);
bool is_immutable_atom(nb::handle obj);

}  // namespace nubera::overflow::analysis
