// Worker pools of the upload and download orchestration (see upload/pool.hpp),
// built on concurrent.futures so that every task runs on an interpreter
// thread and the executor's own shutdown does the joining. Each task reports
// its end (and error) natively; the futures are not looked at.
#include "nubera/workspace/upload/pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace nubera::workspace {
using namespace nb::literals;

namespace {
// How long the waiting thread sleeps before it looks for a signal again.
constexpr auto kSignalSlice = std::chrono::milliseconds(50);
}  // namespace

// Tasks report their end here, with their error if they failed, so the
// waiting thread never takes a Python lock of the executor or its futures
// (an interrupt landing inside such a lock's "with" would leave it held).
struct TaskPool::Finished {
    std::mutex lock;  // never held while Python runs
    std::condition_variable cv;
    std::deque<std::pair<size_t, std::optional<nb::python_error>>> order;
    long long running = 0;  // tasks started and not ended yet
};

namespace {
// How long an interrupted pool gives its running tasks, their sockets shut
// down, to end before the interrupt goes on without them.
constexpr auto kInterruptGrace = std::chrono::milliseconds(300);
}  // namespace

TaskPool::TaskPool(long long width, const char *thread_name, std::shared_ptr<RunStop> stop)
    : stop_(std::move(stop)), finished_(std::make_shared<Finished>()) {
    executor_ = nb::module_::import_("concurrent.futures")
                    .attr("ThreadPoolExecutor")("max_workers"_a = width,
                                                "thread_name_prefix"_a = thread_name);
    on_main_ = on_main_thread();
}

TaskPool::~TaskPool() {
    if (closed_) return;
    // Reached only when the submitting thread left by an unexpected path (an
    // interrupt, say): as for an interrupt, queued tasks are dropped and the
    // running ones stopped, without waiting for them past the grace.
    interrupted();
}

HeldInterrupt::HeldInterrupt(bool on_main) {
    if (!on_main) return;
    signal_ = nb::module_::import_("signal");
    nb::object sigint = signal_.attr("SIGINT");
    if (!signal_.attr("getsignal")(sigint).is(signal_.attr("default_int_handler"))) return;
    auto seen = seen_;
    signal_.attr("signal")(sigint, nb::cpp_function([seen](nb::args) { seen->store(true); }));
    held_ = true;
}

void HeldInterrupt::release() {
    if (!held_) return;
    held_ = false;
    signal_.attr("signal")(signal_.attr("SIGINT"), signal_.attr("default_int_handler"));
    if (seen_->load()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw nb::python_error();
    }
}

HeldInterrupt::~HeldInterrupt() {
    if (!held_) return;
    try {
        release();
    } catch (nb::python_error &) {
        // Leaving with an error of its own already: the interrupt is
        // passed on as a fresh one, raised at the next check.
        PyErr_SetInterrupt();
    }
}

bool on_main_thread() {
    nb::object threading = nb::module_::import_("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

void TaskPool::submit(nb::object task) {
    HeldInterrupt held(on_main_);
    submit_held(std::move(task));
    held.release();
}

void TaskPool::submit_all(const std::vector<nb::object> &tasks) {
    HeldInterrupt held(on_main_);
    for (const nb::object &task : tasks) submit_held(task);
    held.release();
}

void TaskPool::submit_held(nb::object task) {
    size_t index = submitted_++;
    std::shared_ptr<Finished> finished = finished_;
    std::shared_ptr<RunStop> stop = stop_;
    executor_.attr("submit")(nb::cpp_function([finished, index, task, stop]() {
        {
            std::lock_guard<std::mutex> guard(finished->lock);
            ++finished->running;
        }
        std::optional<nb::python_error> error;
        try {
            RunStop::Scope in_run(stop.get());
            task();
        } catch (nb::python_error &e) {
            error.emplace(std::move(e));
        }
        {
            std::lock_guard<std::mutex> guard(finished->lock);
            finished->order.emplace_back(index, std::move(error));
            --finished->running;
        }
        finished->cv.notify_all();
    }));
}

// An interrupt reaches the caller at once: the run is stopped (its requests
// in flight cut short, its queued tasks dropped) and the running tasks get a
// short grace to end; those that have not ended by then end on their own, on
// threads the interpreter joins at exit, and report to no one.
void TaskPool::interrupted() {
    if (stop_) stop_->stop();
    closed_ = true;
    try {
        executor_.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
    } catch (nb::python_error &) {
        // A second interrupt: the first one is on its way out already.
    }
    nb::gil_scoped_release released;
    std::unique_lock<std::mutex> guard(finished_->lock);
    finished_->cv.wait_for(guard, kInterruptGrace, [&] { return finished_->running == 0; });
}

std::optional<nb::python_error> TaskPool::next_finished() {
    while (true) {
        std::optional<std::pair<size_t, std::optional<nb::python_error>>> next;
        {
            // A task that has already ended is taken without letting go of
            // the GIL: with many tasks ending at once, each hand-over of the
            // GIL to this thread and back costs more than the task's report.
            // (A task holds the lock only while it holds the GIL.)
            std::lock_guard<std::mutex> guard(finished_->lock);
            if (!finished_->order.empty()) {
                next.emplace(std::move(finished_->order.front()));
                finished_->order.pop_front();
            }
        }
        if (next) return std::move(next->second);
        {
            nb::gil_scoped_release released;
            std::unique_lock<std::mutex> guard(finished_->lock);
            if (finished_->cv.wait_for(guard, kSignalSlice,
                                       [&] { return !finished_->order.empty(); })) {
                next.emplace(std::move(finished_->order.front()));
                finished_->order.pop_front();
            }
        }
        if (next) return std::move(next->second);
        if (PyErr_CheckSignals() != 0) {
            nb::python_error interrupt;
            interrupted();
            throw interrupt;
        }
    }
}

void TaskPool::shutdown(bool cancel_queued) {
    closed_ = true;
    try {
        executor_.attr("shutdown")("wait"_a = true, "cancel_futures"_a = cancel_queued);
    } catch (nb::python_error &e) {
        // Ctrl-C while the threads are joined: nothing queued may start
        // once the interrupt has left.
        if (!is_ordinary(e) && stop_) stop_->stop();
        throw;
    }
}

void TaskPool::finish() {
    std::optional<nb::python_error> first;  // the first ordinary failure met
    while (taken_ < submitted_) {
        std::optional<nb::python_error> error = next_finished();
        ++taken_;
        if (!error) continue;
        if (!is_ordinary(*error)) {
            // A task ended by an interrupt (or an exit request) of its own:
            // blobs that have not started are left alone.
            interrupted();
            throw std::move(*error);
        }
        if (!first) first.emplace(std::move(*error));
    }
    shutdown(false);
    if (first) throw std::move(*first);
}

void TaskPool::wait_all() {
    while (taken_ < submitted_) {
        next_finished();
        ++taken_;
    }
    shutdown(false);
}

bool is_ordinary(const nb::python_error &e) { return e.matches(PyExc_Exception); }

void raise_with_cause(PyObject *exc_type, const std::string &message, nb::handle cause) {
    nb::object exc = nb::borrow(exc_type)(nb::str(message.data(), message.size()));
    if (cause) PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(exc_type, exc.ptr());
    throw nb::python_error();
}

}  // namespace nubera::workspace
