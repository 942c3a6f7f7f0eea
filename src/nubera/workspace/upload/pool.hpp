// The worker pools of the workspace upload and the output download, and the
// error and lookup helpers they share. Pools are the interpreter's ThreadPoolExecutor:
// every task calls into Python (the client, httpx), so its threads are
// interpreter threads that the interpreter itself joins at exit.
#pragma once
#include <nanobind/nanobind.h>

#include "nubera/workspace/transfer/transfer.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nubera::workspace {
namespace nb = nanobind;

// Ctrl-C that lands inside a call of concurrent.futures while it holds one
// of its Python locks (a future's condition taken by wait or result, the
// executor's idle semaphore or a new thread's start event in submit) would
// leave that lock held and a worker stuck on it for good. On the main thread,
// while SIGINT has the interpreter's default handler, the interrupt is held
// back for such a call and raised by release() as soon as it returns.
class HeldInterrupt {
public:
    explicit HeldInterrupt(bool on_main);
    // Puts the default handler back; raises KeyboardInterrupt when one came.
    void release();
    ~HeldInterrupt();
    HeldInterrupt(const HeldInterrupt &) = delete;
    HeldInterrupt &operator=(const HeldInterrupt &) = delete;

private:
    nb::object signal_;
    std::shared_ptr<std::atomic<bool>> seen_ = std::make_shared<std::atomic<bool>>(false);
    bool held_ = false;
};

// Whether the calling thread is the interpreter's main thread (the one that
// gets Ctrl-C).
bool on_main_thread();

// One pool of `width` threads. Tasks are taken in submission order; nothing
// is cancelled on a failure, so every blob or artifact still runs and is
// reported. Call with the GIL held.
//
// Every interrupt (Ctrl-C) that reaches the waiting thread stops `stop` when
// given (the pool and each of its tasks share it, so it lives as long as a
// task that outlives an interrupt; stop_of() gives a run's), and the interrupt leaves without waiting for the running tasks past
// a short grace: the tasks of a run check that flag before they start, so
// blobs still queued in this or a nested pool are left alone, also when an
// ordinary failure came first. Each task runs inside the run's
// RunStop::Scope, so a running one ends within a slice too, and the sockets
// of its requests in flight are shut down by the stop. The wait itself is
// native and looks for signals between short slices: a signal that lands
// just before the thread blocks is not lost until some task ends.
class TaskPool {
public:
    // ValueError (the executor's own) when `width` is below 1.
    TaskPool(long long width, const char *thread_name, std::shared_ptr<RunStop> stop = nullptr);
    ~TaskPool();
    TaskPool(const TaskPool &) = delete;
    TaskPool &operator=(const TaskPool &) = delete;

    void submit(nb::object task);  // a callable taking no arguments
    // The tasks in order, with Ctrl-C held back once for them all.
    void submit_all(const std::vector<nb::object> &tasks);
    // Takes the results as the tasks finish; the first failure met is raised
    // once every submitted task has ended.
    void finish();
    // Waits for every submitted task and drops their results (the caller is
    // already on its way out with an error of its own).
    void wait_all();

    struct Finished;  // the indices of the tasks that have ended, in order

private:
    // The error of the next task to end (none when it succeeded); raises the
    // interrupt (after stopping the run) when one arrives first.
    std::optional<nb::python_error> next_finished();
    void submit_held(nb::object task);  // an interrupt already held back
    void interrupted();
    void shutdown(bool cancel_queued);
    nb::object executor_;
    std::shared_ptr<RunStop> stop_;
    std::shared_ptr<Finished> finished_;
    size_t submitted_ = 0, taken_ = 0;
    bool on_main_ = false;  // submits on the thread that gets Ctrl-C
    bool closed_ = false;
};

// The stop of a run held by its owner `run`: whoever holds it keeps the run.
template <class Run>
std::shared_ptr<RunStop> stop_of(const std::shared_ptr<Run> &run) {
    return std::shared_ptr<RunStop>(run, &run->stopped);
}

// mapping.get(key[, default]): plans and manifests are read as the service
// sent them, whatever mapping type that is.
template <class K>
nb::object get(nb::handle mapping, K &&key) {
    return mapping.attr("get")(std::forward<K>(key));
}
template <class K>
nb::object get(nb::handle mapping, K &&key, nb::handle dflt) {
    return mapping.attr("get")(std::forward<K>(key), dflt);
}

// True for errors of the interpreter's Exception class: the ones that
// best-effort steps swallow (an interrupt or an exit request is not one).
bool is_ordinary(const nb::python_error &e);

// Runs `fn`; drops an error of class Exception, lets anything else through.
template <class F>
void best_effort(F &&fn) {
    try {
        fn();
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
    }
}

// Raises `exc_type(message)` with `cause` as its __cause__ (handle may be
// empty for none).
[[noreturn]] void raise_with_cause(PyObject *exc_type, const std::string &message,
                                   nb::handle cause = nb::handle());

}  // namespace nubera::workspace
