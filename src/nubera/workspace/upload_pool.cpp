// Worker pools of the upload and download orchestration (see upload_pool.hpp),
// built on concurrent.futures so that every task runs on an interpreter
// thread and the executor's own shutdown does the joining.
#include "upload_pool.hpp"

namespace nubera::workspace {
using namespace nb::literals;

TaskPool::TaskPool(long long width, const char *thread_name, std::atomic<bool> *stop) : stop_(stop) {
    executor_ = nb::module_::import_("concurrent.futures")
                    .attr("ThreadPoolExecutor")("max_workers"_a = width,
                                                "thread_name_prefix"_a = thread_name);
}

TaskPool::~TaskPool() {
    if (closed_) return;
    // Reached only when the submitting thread left by an unexpected path (an
    // interrupt, say): the running tasks are waited for, queued ones dropped.
    if (stop_) stop_->store(true);
    try {
        shutdown(true);
    } catch (nb::python_error &) {
    }
}

void TaskPool::submit(nb::object task) { futures_.push_back(executor_.attr("submit")(task)); }

void TaskPool::shutdown(bool cancel_queued) {
    closed_ = true;
    executor_.attr("shutdown")("wait"_a = true, "cancel_futures"_a = cancel_queued);
}

void TaskPool::finish() {
    nb::list pending;
    for (const nb::object &f : futures_) pending.append(f);
    try {
        nb::object done = nb::module_::import_("concurrent.futures").attr("as_completed")(pending);
        for (nb::handle f : done) f.attr("result")();
    } catch (nb::python_error &e) {
        // Ctrl-C while waiting should not have to wait for blobs that have
        // not started; an ordinary failure lets every other task run.
        bool interrupted = !is_ordinary(e);
        if (interrupted && stop_) stop_->store(true);
        shutdown(interrupted);
        throw;
    }
    shutdown(false);
}

void TaskPool::wait_all() { shutdown(false); }

bool is_ordinary(const nb::python_error &e) { return e.matches(PyExc_Exception); }

void raise_with_cause(PyObject *exc_type, const std::string &message, nb::handle cause) {
    nb::object exc = nb::borrow(exc_type)(nb::str(message.data(), message.size()));
    if (cause) PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(exc_type, exc.ptr());
    throw nb::python_error();
}

}  // namespace nubera::workspace
