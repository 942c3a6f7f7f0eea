// Shared by the execution sources only: the objects kept for the module's
// life, interned names, and small helpers over the C API (errors become
// nb::python_error, "Exception family" tests, calls on the monitor object).
#pragma once
#include "nubera/overflow/monitor.hpp"

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nubera::overflow::exec {

// Filled by register_execution, released by an exit hook while the
// interpreter is still alive.
struct Globals {
    nb::object module;  // nubera.overflow (names read at each use)
    nb::object environ;  // os.environ
    nb::object inspect;  // inspect module, once inspect_module() imported it
    nb::object deepcopy;  // copy.deepcopy, likewise
    nb::object local_type;  // _thread._local, the type of `_tls`
    nb::object sync_ndarray;  // the module's own `_sync_ndarray`
    nb::object roundtrippable, attr_syncs;  // its own `_roundtrippable`, `_object_attr_syncs`
    // Interned attribute names used on every call.
    nb::object s_run, s_stack, s_pop, s_dict, s_module, s_name, s_action, s_reason, s_loop_window,
        s_loop_max;
    // The loop-hot window settings as last read, with the version of the
    // module dict they were read from (0: nothing kept).
    uint64_t loop_version = 0;
    nb::object loop_window;
    Py_ssize_t loop_max = 0;
    void clear();
};
Globals &globals();
// inspect and copy.deepcopy, imported at their first use.
const nb::object &inspect_module();
const nb::object &deepcopy();

// Module attribute read at this moment (settings, records, `_sync_*`, ...).
nb::object mod_attr(const char *name);
nb::object mod_attr(nb::handle interned_name);

// The interned Python string for a C string literal, as a handle: made at
// its first use and kept for the life of the process, so that names read on
// every call are not made and hashed again each time.
inline nb::handle kept_name(PyObject *made) {
    if (!made) throw nb::python_error();
    return made;
}
#define NUBERA_KEPT_NAME(text)                                                                     \
    ::nubera::overflow::exec::kept_name([] {                                                       \
        static PyObject *const made = PyUnicode_InternFromString(text);                            \
        return made;                                                                               \
    }())

// One reading of the monitor's clock. The default clock is read here, as
// time.monotonic reads it, without a call into the interpreter.
nb::object clock_reading(Monitor &m);

// getattr / method calls that raise nb::python_error on failure.
nb::object get(nb::handle obj, nb::handle name);
void set(nb::handle obj, nb::handle name, nb::handle value);
// The object's attribute dict; a null object when it has none or it is not a dict.
nb::object instance_dict(nb::handle obj);
nb::object call0(nb::handle callable);
nb::object call_method(nb::handle self, nb::handle name, std::initializer_list<nb::handle> args);

bool truth(nb::handle o);
bool contains(nb::handle container, nb::handle item);
// Python `a < b` with errors propagated.
bool less(nb::handle a, nb::handle b);

// The error is an `Exception` (not an interrupt or an exit request).
bool is_exception(const nb::python_error &e);
bool matches(const nb::python_error &e, nb::handle cls);

// The module's logger (`logger`), or logging.getLogger("nubera.overflow").
nb::object logger();

// Puts `failure` at the end of `raised`'s context chain, where a Python
// `except` block handling `failure` would have put it, unless the chain holds
// it already.
void chain_after(nb::handle raised, nb::handle failure);

// Raises `_StateSyncError(text)`; with `cause`, the text gets the cause's
// str() appended and the new error is raised from it.
[[noreturn]] void raise_sync_error(const char *text, const nb::python_error *cause = nullptr);

// A write-back whose rollback could not put back a step that had completed:
// the caller's objects hold part of the remote run's effects, so running the
// call again locally would apply them twice. Carries a `_StateSyncError`.
class UndoFailed : public nb::python_error {
public:
    explicit UndoFailed(const nb::python_error &e) : nb::python_error(e) {}
};

// The user function's own exception, raised in the worker and brought back
// (or one its warnings raised here under the caller's filters): the call's
// outcome, not a failure of the remote path.
class CallRaised : public nb::python_error {
public:
    explicit CallRaised(const nb::python_error &e) : nb::python_error(e) {}
};

// The function raised in the worker. Its world there is a copy that can
// differ from the caller's (a setting, a path, an object that does not own
// its memory), so what it raised may be the copy's alone: the call runs
// here, and that run's outcome is the call's. Carries a RuntimeError that
// names what the worker raised.
class RaisedInWorker : public nb::python_error {
public:
    explicit RaisedInWorker(const nb::python_error &e) : nb::python_error(e) {}
};

// The worker's check found that this one call must run locally (it loaded a
// module of the program in the worker), not that its function must: no
// failure, no warning.
class RunsLocallyOnce : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HeldOutput;

// What an offloaded call warned, logged or raised in the worker, taken off
// its reply and replayed in the caller once the reply stands.
class CallEvents {
public:
    // The reply without its events (the reply itself when it has none).
    nb::object take(nb::object reply);
    // Raises RaisedInWorker when the function raised in the worker.
    void refuse_raised() const;
    // Releases what `held` kept of the call's printed text and issues the
    // warnings and log records here, each where it came among that text;
    // raises CallRaised when the caller's filters turn one into an error.
    void replay(nb::handle func, HeldOutput *held);

private:
    nb::object events_;
};

// The reply with the caller's own objects in place of the stand-ins the
// worker put for them (see worker/shims.py); refused (`_StateSyncError`)
// when one cannot be found. `args` and `kwargs` are those the worker got.
nb::object own_objects(nb::object reply, nb::handle func, nb::handle args, nb::handle kwargs);

// The caller's settings for a call of `func` with `args` and `kwargs`;
// raises `_SubmitError` when one of them cannot be set in the worker (the
// call then runs here).
nb::object caller_context(nb::handle func, nb::handle args, nb::handle kwargs);

// The Python object of a monitor.
nb::object self_of(Monitor &m);

// A decision as dispatch reads it. A local one made by the decision itself
// carries only its reason: its record would never reach Python. The safety
// gate's answer is kept as the record it returned.
struct Choice {
    ReasonId local = ReasonId::COUNT;
    nb::object record;

    bool is_local() const;
    nb::object reason() const;
    nb::object as_decision() const;  // the record, made for a local reason
};

// What an offloaded call prints, kept back by a client that can hold it
// (its `_held_output`) until the dispatcher knows whether the call's result
// stands: released through the caller's streams if so, dropped if the call
// runs again locally (which prints it itself). Dropped when not released.
class HeldOutput {
public:
    HeldOutput() = default;
    ~HeldOutput() { drop(); }
    HeldOutput(const HeldOutput &) = delete;
    HeldOutput &operator=(const HeldOutput &) = delete;

    // Starts holding on this thread, if the client offers a holder.
    void hold(nb::handle ostiary);
    // Writes what was held; an Exception raised meanwhile is only noted.
    void release();
    // Writes what was held up to the next mark of the call's warnings and
    // log records: how many came before it, or None when all was written.
    nb::object release_to_mark();
    // Forgets what was held; never raises.
    void drop() noexcept;

private:
    // The holder's `method()`, or an invalid object when it failed with an
    // Exception (noted); anything else drops the holder and passes.
    nb::object ask(const char *method);

    nb::object holder_;
};

// Marks the calling thread as on the remote path of a call, from the
// offload decision to the written-back reply: it may be waiting on the
// worker, or holding the client's or the monitor's locks. A wrapped call
// the thread makes meanwhile (a signal handler, a finalizer, a gc callback,
// a trace function) runs locally, so that nothing waits on what its own
// thread holds.
class RemoteTurn {
public:
    RemoteTurn() noexcept { ++depth_; }
    ~RemoteTurn() { --depth_; }
    RemoteTurn(const RemoteTurn &) = delete;
    RemoteTurn &operator=(const RemoteTurn &) = delete;

    static bool active() noexcept { return depth_ > 0; }

private:
    static thread_local int depth_;
};

// Internal entry points shared between the execution files.
nb::object dispatch_inner(Monitor &m, nb::handle self, WrappedCall &call);
nb::object executing(Monitor &m);
// `now_ns`: the monitor's default clock as read when the decision began
// (the local run's timing reads it then), shared by the loop-hot window.
// `used`, when given, gets the memo of the wrapper's key the decision used
// (null when none).
Choice should_offload(Monitor &m, WrappedCall &call, const int64_t *now_ns = nullptr,
                      ExecutionState::KeyMemo **used = nullptr);
nb::object cloud_execute(Monitor &m, nb::handle self, nb::handle func, nb::handle args,
                         nb::handle kwargs, bool gpu_pressure, HeldOutput *held = nullptr);
nb::object gpu_pin(Monitor &m, nb::handle func, bool gpu_pressure, nb::handle args,
                   nb::handle kwargs);
nb::object partition_call(nb::handle func, nb::handle args, nb::handle kwargs);
nb::object register_by_value(Monitor &m, nb::handle func);
void unregister_by_value(Monitor &m, nb::handle mod);
// An array's bytes as they were sent, one digest per block of elements in
// C order (execution/array_changes): what a write-back needs to tell the
// call's changes from another thread's, without a copy of the array.
class ArrayDigest {
public:
    ArrayDigest(nb::handle np, nb::handle array);
    // The array had this shape and dtype when it was sent.
    bool describes(nb::handle shape, nb::handle dtype) const;
    // Block `index` held these bytes when it was sent.
    bool block_holds(size_t index, const char *data, Py_ssize_t size) const;

private:
    std::string digest(const char *data, Py_ssize_t size) const;
    nb::object shape_, dtype_, sha256_;
    std::vector<std::string> blocks_;
};

// Arrays up to this size are copied as sent rather than digested.
constexpr Py_ssize_t kCopiedArrayBytes = 1 << 20;

// The caller's state as a capture run sends it: a copy of each small array
// that a write-back would copy into and a digest of each large one, a
// shallow copy of each container, and
// a shallow copy of the attribute dict of each object whose attributes come
// back. A write-back compares the returned state with it, so it changes only
// what the call changed and leaves alone what other threads wrote meanwhile.
class SentState {
public:
    static SentState record(nb::handle args, nb::handle kwargs);
    // The copy kept for this caller's container, or a null object.
    nb::object find(nb::handle local) const;
    // The digest kept for this caller's array, or null.
    const ArrayDigest *digest_of(nb::handle local) const;
    // The copy of the object's attribute dict, or a null object.
    nb::object find_attrs(nb::handle local) const;
    // An argument that travels without write-back (it must come back as
    // sent, which the worker checks).
    bool is_fixed(nb::handle local) const;
    // Where such arguments are among the call's: (positions, keywords), or
    // None when there are none.
    nb::object fixed_places() const;
    // Takes the set orders off a capture result (the result itself stays),
    // and gives the returned set's orders: (order and table size before
    // the call, order after), null objects when the worker sent none.
    nb::object take_orders(nb::handle result);
    bool worker_order(nb::handle remote, nb::object &before, nb::object &size,
                      nb::object &after) const;
    // The caller's set as it was sent: its order and table size.
    bool sent_order(nb::handle local, nb::object &order, nb::object &size) const;

private:
    void add(nb::handle local, nb::handle copy);
    std::vector<std::pair<nb::object, nb::object>> items_, attrs_;
    std::vector<std::pair<nb::object, ArrayDigest>> digests_;
    std::vector<std::pair<nb::object, nb::object>> orders_;  // set -> (order, size)
    nb::object worker_orders_;
    std::vector<nb::object> fixed_;
    nb::object places_;
};

void apply_writeback(nb::handle args, nb::handle kwargs, nb::handle post_args,
                     nb::handle post_kwargs, const SentState *sent = nullptr);

// One write-back step. `Sync` calls the write-back function; `Array` copies
// only the elements that differ from what was sent (`mask`); `SetAttr`
// stores an immutable value under `name` in the attribute dict `local`.
// With `guarded`, the step is refused unless the caller's object still holds
// what was sent (`sent`: a container's shallow copy, or the attribute's value,
// null when it was absent): another thread changed it during the remote run,
// and writing the returned copy over it would erase that change.
struct Step {
    enum Kind { Sync, Array, SetAttr, Order } kind = Sync;
    nb::object local, remote, fn;
    nb::object name;  // SetAttr
    // Order: `local` is an object's attribute dict, `remote` the worker's
    // order of its names.
    nb::object mask;  // Array: the changed elements, computed with the snapshots
    nb::object sent;
    bool guarded = false;
    // Array, when the call gave its argument another dtype or shape: the
    // caller's dtype and shape, and the shape the new dtype alone gives.
    nb::object dtype_before, shape_before, shape_retyped;
    // Sync of a set: the iteration order it must end in.
    nb::object order;
    // Array, when the caller's array, the copy sent and the one returned are
    // laid out alike in memory (C order, one element size): `mask` is then
    // one byte per element (bytes), the snapshot the caller's elements it
    // marks, packed, and both go through the arrays' memory.
    bool raw = false;
    // Array: the returned copy was found of the caller's dtype and shape.
    bool same_layout = false;
};

// Shared by the write-back and its rollback (execution/writeback,
// execution/rollback).
void call2(nb::handle fn, nb::handle a, nb::handle b);
// A list, dict, set or bytearray: written back in place, element by element.
bool is_container(nb::handle o);
// Whether the caller's container still holds what was sent (runs no Python code).
bool still_as_sent(nb::handle local, nb::handle sent);
// The caller's container as a capture run sends it, for `still_as_sent`.
nb::object shallow_copy(nb::handle obj);

// A container is read and changed only through the code of the nearest
// class of its type written in C (execution/containers): the type itself, or
// the first class of its MRO that is not a heap type.
PyTypeObject *c_class_of(nb::handle obj);
// A dict's (key, value) pairs, a list in the order its own class iterates.
nb::object dict_items_in_order(nb::handle d);
void dict_put(nb::handle d, nb::handle key, nb::handle value);
void dict_remove(nb::handle d, nb::handle key);
void set_add(nb::handle s, nb::handle member);
void set_discard(nb::handle s, nb::handle member);
// seq[lo:hi] = items; `hi` PY_SSIZE_T_MAX for the end.
void assign_range(nb::handle seq, Py_ssize_t lo, Py_ssize_t hi, nb::handle items);
void sync_bytearray(nb::handle local, nb::handle remote);
void sync_list(nb::handle local, nb::handle remote);
void sync_dict(nb::handle local, nb::handle remote);
void sync_set(nb::handle local, nb::handle remote);
// Puts the names of an attribute dict that `order` holds in that order,
// after the others.
void put_in_order(nb::handle dict, nb::handle order);
// The elements of an array step's returned copy that the call changed, as
// a mask of the array's shape, and in `taken` what was sent of them (in C
// order); a null object when they cannot be told (the whole array is then
// copied). Refuses the write-back when another thread changed what the call
// changed too (execution/array_changes).
nb::object changed_elements(nb::handle local, nb::handle remote, const SentState *sent,
                            nb::object &taken);
// For a step whose arrays are laid out alike (see Step::raw): its changed
// elements in `step.mask`, and `step.raw` set; false (nothing set) when
// they are not, or the array was not copied when sent.
bool raw_changes(Step &step, const SentState *sent);
// The marked elements of a raw step: packed out of `array`, or unpacked
// from `packed` into it (whose layout must still be the step's).
nb::object packed_elements(const Step &step, nb::handle array);
// When every element of `array` that `mask` marks (one byte per element, C
// order) still holds, in order, the bytes of `taken`: writes there those of
// `remote` (laid out as the array, C order), as one step no other thread
// comes between; false when one no longer holds (nothing written); nothing
// when the arrays cannot be read and written that way.
std::optional<bool> write_marked_if_held(nb::handle array, nb::handle mask, nb::handle taken,
                                         nb::handle remote);
void unpack_elements(const Step &step, nb::handle array, nb::handle packed);
// The way back of such a write: each element `mask` marks that still holds
// what `remote` has there gets its bytes of `taken` back; the others, written
// since by someone else, stay. The number of those left; nothing when the
// arrays cannot be read and written that way.
std::optional<Py_ssize_t> put_back_marked(nb::handle array, nb::handle mask, nb::handle taken,
                                          nb::handle remote);
// The way back for one step, taken before any step runs (the changed
// elements of an array step are noted in it on the way).
nb::object snapshot_of(Step &step, const SentState *sent);
// Puts one step back from its snapshot; an Exception of the restore is
// handed back rather than raised.
std::optional<nb::python_error> restore(const Step &step, nb::handle snapshot);

// The reply of an offloaded call as the caller sees it (execution/results).
// A call of a function that names a global of its module holding an object
// whose identity matters goes through the call shim, which marks such a result.
bool names_module_object(nb::handle func);
// The object a result stands for as it came back, without its stand-in.
nb::object unmarked(nb::handle result);
// A stand-in becomes the caller's own object of that name when there is one.
nb::object module_object(nb::handle func, nb::handle result);
// Raises `_StateSyncError` with the reason of a reply the worker refused.
void refuse_refused_reply(nb::handle reply);
// For a result marked as a view of an argument array, the same view of the
// caller's array (refused when it cannot be laid out alike); else null.
nb::object caller_view(nb::handle plain, nb::handle args, nb::handle kwargs);
// Refuses a result holding a function detached from its module; the
// worker's copies of the arguments are not looked into.
void refuse_detached_functions(Monitor &m, nb::handle result, nb::handle post_args = nb::handle(),
                               nb::handle post_kwargs = nb::handle());
// The capture result with the caller's own objects in place of the copies.
nb::object own_result(nb::handle func, nb::handle result, nb::handle plain, nb::handle args,
                      nb::handle kwargs, nb::handle post_args, nb::handle post_kwargs);

// Bindings split by file.
void bind_dispatch(nb::module_ &m, MonitorClass &cls);
void bind_remote(nb::module_ &m, MonitorClass &cls);
void bind_writeback(nb::module_ &m, MonitorClass &cls);
void bind_travel(nb::module_ &m);
void make_shims(nb::handle m);
void make_state_check(nb::handle m);
void bind_state_check(nb::module_ &m);

// A worker module (execution/worker_code.cpp): its name, text and this
// process's copy.
struct WorkerModule {
    nb::object name, source, module;
};
WorkerModule make_worker_module(nb::handle m, const char *prefix,
                                std::initializer_list<const char *> texts);
// A name of worker/travel.py's namespace.
nb::object travel(const char *name);
// The error of a worker that was sent a worker module by reference but
// lacks it (the call did not run there).
bool lacks_module(nb::python_error &e, nb::handle name);
// The worker the client runs calls in, when it says (None: unknown).
nb::object worker_of(nb::handle ostiary);

// The worker-side check that a call changed nothing but its arguments: a
// shim around `inner` (a shim, or none for the call itself) that fingerprints
// what the call reaches, and sets `nonce` (unless set) to the mark of its
// refusal. `whole_args`: the arguments do not come back, so they count as
// well. `carry_code`: the check's code travels with it.
nb::object checked_shim(nb::handle inner, bool whole_args, nb::object &nonce, bool carry_code);
bool state_check_on();
// Whether the client's worker (`pid`, as `worker_of` read it) ran a
// checked call last (so it has the check's code), and noting that it did.
bool worker_has_check(Monitor &m, nb::handle ostiary, nb::handle pid);
void note_worker_has_check(Monitor &m, nb::handle ostiary, nb::handle pid);
// The error of a worker that was sent the check by reference but lacks it
// (the call did not run there).
bool missing_check(nb::python_error &e);
// A shim made by one of the module's shim factories travels by reference
// to the client's worker when that worker is known to have the shims'
// module (else with its text); one that the worker lacks after all failed
// to load the call (it did not run there) and is set to carry the text.
// `pid`: the client's worker as `worker_of` read it for this call.
void shims_by_reference(Monitor &m, nb::handle ostiary, nb::handle shim, nb::handle pid);
bool shims_missing(nb::python_error &e, nb::handle shim);
void shims_with_code(nb::handle shim);
// For its life, cache wrappers of the script itself (`functools.lru_cache`
// in `__main__`) that this thread pickles travel by value.
class SendingCaches {
public:
    SendingCaches();
    ~SendingCaches();
    SendingCaches(const SendingCaches &) = delete;
    SendingCaches &operator=(const SendingCaches &) = delete;

private:
    nb::object send_, was_;
};
void note_worker_has_shims(Monitor &m, nb::handle ostiary, nb::handle shim, nb::handle pid);
// Raises `_StateSyncError` naming what changed when the reply is the
// checked shim's refusal.
void refuse_changed_state(nb::handle reply, nb::handle nonce);

}  // namespace nubera::overflow::exec
