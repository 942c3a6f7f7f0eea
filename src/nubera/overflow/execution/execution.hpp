// Execution subsystem of the overflow engine: per-call dispatch and decision,
// the remote run through the client, by-value pickling registrations and the
// write-back of changed arguments. Leans on control (session, bookkeeping),
// analysis (verdicts) and interception (rescans) through the monitor.
#pragma once
#include "nubera/overflow/control/control.hpp"

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace nubera::overflow {
namespace nb = nanobind;
struct Monitor;

// The client and its worker (its `worker_pid`) that last ran a call that
// carried a worker module: that worker has the module's code.
struct KnownWorker {
    const PyObject *client = nullptr;  // compared, never dereferenced
    nb::object worker;

    bool has(nb::handle ostiary) const;
    void note(nb::handle ostiary);
    // The same, with the worker the client names as read already.
    bool has(nb::handle ostiary, nb::handle pid) const;
    void note(nb::handle ostiary, nb::handle pid);
    void forget();
};

// A checked shim the engine sends unchanged from call to call: made once
// for one shim factory, its arguments and the check's mode, kept by the
// worker under `name` the first time it travels (worker/travel.py's
// `_keep`), and sent as that name to the worker known to keep it.
struct KeptShim {
    const char *factory = nullptr;  // the factory's module attribute name
    nb::object made;  // the factory's arguments
    bool whole_args = false;
    nb::object inner, nonce, name;
    // The checked shim as a call sends it: by its name, whole with the
    // check by reference, whole with the check's code. Never changed once
    // made, so no call sees how another sent it.
    nb::object by_name, whole, with_code;
    KnownWorker known;
};

// Per-monitor state owned by this subsystem. Each field is published on the
// monitor as a read-write attribute of the same Python name, so pickling and
// unpickling can treat it like any other attribute.
struct ExecutionState {
    nb::object recent_calls;  // _recent_calls: sig -> list of clock values
    nb::object by_value_lock;  // _by_value_lock: threading.Lock
    nb::object by_value_refs;  // _by_value_refs: id(module) -> count
    nb::object tls;  // _tls: threading.local; .stack = dispatch set

    // The last thread's dispatch set as read through `tls`: still the value
    // of `tls.stack` while the same thread state asks through the same
    // thread-local object and that thread's attribute dict is unchanged.
    struct StackSeen {
        uint64_t thread_id = 0;  // interpreter-unique thread-state id
        uint64_t dict_version = 0;
        nb::object tls, dict, stack;
    } stack_seen;

    // What the decision read for a key from `_predict_cache` (the strict
    // verdict) and `_recent_calls` (its window list), each with that dict's
    // identity and version, and where its local time went, in a small table
    // indexed by the key's hash.
    struct KeyMemo {
        nb::object sig;
        // A code object whose file, name and first line the key names (code
        // objects never change): a function running it still has this key.
        nb::object code;
        const PyObject *heavy_dict = nullptr;  // compared, never dereferenced
        uint64_t heavy_version = 0;
        bool heavy = false;
        const PyObject *recent_dict = nullptr;
        uint64_t recent_version = 0;
        nb::object recents;
        SecondsSeen seconds;
    };
    static constexpr size_t kKeyMemos = 8;
    KeyMemo key_memo[kKeyMemos];

    // The workers known to have the state check's module and the shims'.
    KnownWorker check_known, shims_known;

    // The checked shims kept last, the most recently used first.
    static constexpr size_t kKeptShims = 8;
    std::vector<KeptShim> kept_shims;

    // Fresh values for a new monitor (same as execution_init).
    void init();
    // New lock and thread-local object (for a monitor being unpickled).
    void renew_unpicklable();

    int traverse(visitproc visit, void *arg) {
        Py_VISIT(recent_calls.ptr());
        Py_VISIT(by_value_lock.ptr());
        Py_VISIT(by_value_refs.ptr());
        Py_VISIT(tls.ptr());
        Py_VISIT(stack_seen.tls.ptr());
        Py_VISIT(stack_seen.dict.ptr());
        Py_VISIT(stack_seen.stack.ptr());
        for (KeyMemo &k : key_memo) {
            Py_VISIT(k.sig.ptr());
            Py_VISIT(k.code.ptr());
            Py_VISIT(k.recents.ptr());
        }
        Py_VISIT(check_known.worker.ptr());
        Py_VISIT(shims_known.worker.ptr());
        for (KeptShim &k : kept_shims) {
            Py_VISIT(k.made.ptr());
            Py_VISIT(k.inner.ptr());
            Py_VISIT(k.by_name.ptr());
            Py_VISIT(k.whole.ptr());
            Py_VISIT(k.with_code.ptr());
            Py_VISIT(k.nonce.ptr());
            Py_VISIT(k.name.ptr());
            Py_VISIT(k.known.worker.ptr());
        }
        return 0;
    }
    void clear() {
        recent_calls.reset();
        by_value_lock.reset();
        by_value_refs.reset();
        tls.reset();
        stack_seen = StackSeen();
        for (KeyMemo &k : key_memo) k = KeyMemo();
        check_known.forget();
        shims_known.forget();
        std::vector<KeptShim> kept;
        kept.swap(kept_shims);  // released after the state no longer holds them
    }
};

// --- Construction (the monitor's constructor calls `init()` on the state) ----

// Fresh values: empty `_recent_calls` and `_by_value_refs`, a new
// `_by_value_lock` and `_tls`.
void execution_init(Monitor &m);

// --- Services used by the wrappers -------------------------------------------

// One call of a wrapped function on its way through dispatch. Most calls are
// decided local and run at once, so a wrapper entered through vectorcall
// makes the positional tuple and the keyword dict only when the decision's
// safety gate or a remote run asks for them, and runs the call locally with
// the caller's own argument vector.
class WrappedCall {
public:
    nb::handle func, sig, name;  // held by the wrapper for the call
    bool is_method = false;
    // `sig`'s hash when it is a key of strings and integers (-1: not known
    // yet, or another key): every dict lookup of the call reuses it.
    Py_hash_t sig_hash = -1;

    virtual ~WrappedCall() = default;
    // The call as the decision and the remote run take it: a tuple (for a
    // method the bound object first) and a dict of the keywords.
    nb::handle args() { return made().args_; }
    nb::handle kwargs() { return made().kwargs_; }
    // Runs the same call here and returns its result, as the thunk would.
    virtual nb::object run_local() = 0;

protected:
    virtual void make_args() = 0;  // fills args_ and kwargs_
    nb::object args_, kwargs_;

private:
    WrappedCall &made() {
        if (!args_.is_valid()) make_args();
        return *this;
    }
};

// The wrappers' way in: `monitor` is the _OverflowMonitor instance. Returns
// the call's result (remote or local); the user function's own exceptions
// propagate.
nb::object dispatch(nb::handle monitor, WrappedCall &call);

// Calls inside dispatch on any thread: the exit hook lets those of other
// threads leave it before the interpreter ends, since a thread stopped there
// would drop the references its frames hold without the interpreter lock.
std::atomic<int> &calls_in_dispatch();
int &this_threads_calls_in_dispatch();
// Calls that have left dispatch, ever: whether any moved between two waits.
std::atomic<std::uint64_t> &calls_left_dispatch();

struct InDispatch {
    // The thread's own count is found once: the call ends on its thread.
    // Both ends run with the interpreter lock held, which orders every
    // change of the count: each is a plain read and write, never a locked
    // one (only the wait reads it without the lock).
    InDispatch() : mine_(this_threads_calls_in_dispatch()) {
        add(1);
        ++mine_;
    }
    ~InDispatch() {
        --mine_;
        add(-1);
        calls_left_dispatch().fetch_add(1, std::memory_order_relaxed);
    }
    InDispatch(const InDispatch &) = delete;
    InDispatch &operator=(const InDispatch &) = delete;

private:
    static void add(int n) {
        std::atomic<int> &count = calls_in_dispatch();
        count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    int &mine_;
};

// Waits, without the interpreter lock and a few seconds at most, until no
// other thread has a call inside dispatch; not again while the calls a wait
// gave up on are still where they were (at exit the monitor's stop and the
// module's hook both ask).
void let_other_threads_calls_finish();

}  // namespace nubera::overflow
