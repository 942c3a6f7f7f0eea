// The load gate's GPU memory pressure signal: the GPU management library
// (imported once per process with its warnings silenced), device discovery,
// per-sample device records and their reduction to one flag.
#include "nubera/overflow/control/gate.hpp"
#include "nubera/common/py.hpp"

namespace nubera::overflow {
using namespace nb::literals;
namespace py = nubera::py;

// Returns the GPU management library's module already in sys.modules, else makes at most one
// import attempt per process and returns None when that fails. A None entry in sys.modules is not
// taken as loaded; it falls through to the import attempt, which then fails and gives None.
nb::object pynvml_module() {
    ControlModule &cm = control_module();
    PyObject *loaded = PyDict_GetItemString(cm.sys_modules.ptr(), "pynvml");
    if (loaded && loaded != Py_None) return nb::borrow(loaded);
    // One import attempt per process: a catch_warnings block on every sample
    // would reset the warning registry and race with the program's filters.
    if (cm.pynvml_tried) return nb::none();
    // Marked before the attempt, so an import that raises is never retried; every later call that
    // finds nothing loaded returns None at once.
    cm.pynvml_tried = true;
    try {
        nb::object warnings = setting("warnings");
        nb::object silenced = warnings.attr("catch_warnings")();
        // The context manager is entered and left by hand, so `__exit__` must run on both paths;
        // otherwise the "ignore" filter would stay in force for the whole program.
        silenced.attr("__enter__")();
        nb::object module;
        try {
            warnings.attr("simplefilter")("ignore");
            module = nb::module_::import_("pynvml");
        } catch (nb::python_error &) {
            silenced.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        silenced.attr("__exit__")(nb::none(), nb::none(), nb::none());
        return module;
    } catch (nb::python_error &e) {
        // Only `Exception` subclasses turn into None; KeyboardInterrupt and SystemExit raised
        // during the import still propagate.
        if (!is_exception(e)) throw;
        return nb::none();
    }
}

// Goes through the module attribute `_pynvml` rather than calling pynvml_module directly, so
// whatever that attribute holds at call time is the library the gate uses.
static nb::object gpu_library() { return setting("_pynvml")(); }

// Fills `_gpu_handles` and `_gpu_ready`. A CUDA_VISIBLE_DEVICES that is set but blank (for example
// "" or "  ") means no device is visible, so the gate stays not ready; when it is unset the
// library is asked.
void init_gpu(nb::handle gate) {
    nb::dict d = gate_dict(gate);
    nb::object cvd = control_module().os_environ.attr("get")("CUDA_VISIBLE_DEVICES");
    if (!cvd.is_none() && !py::truth(cvd.attr("strip")())) return;
    nb::object nvml = gpu_library();
    if (nvml.is_none()) return;
    try {
        nvml.attr("nvmlInit")();
        // Set as soon as the library is initialised, before the count and handle calls that may
        // fail, so that stop_gate still calls nvmlShutdown.
        d["_nvml_inited"] = true;
        nb::object count = nvml.attr("nvmlDeviceGetCount")();
        nb::list handles;
        for (nb::handle i : nb::module_::import_("builtins").attr("range")(count))
            handles.append(nvml.attr("nvmlDeviceGetHandleByIndex")(i));
        d["_gpu_handles"] = handles;
        // Ready only with at least one device: a count of 0 leaves an empty handle list and False.
        d["_gpu_ready"] = nb::bool_(count > nb::int_(0));
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        // `_nvml_inited` keeps whatever value it had reached, so shutdown still runs on stop after
        // a partial start.
        d["_gpu_ready"] = false;
        d["_gpu_handles"] = nb::list();
    }
}

// PyFloat_AsDouble signals failure as -1.0 with an error set; checking PyErr_Occurred tells a real
// -1.0 from a failure.
static double as_float(nb::handle v) {
    double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return x;
}

// One record per device whose memory query succeeds; a device whose query raises is simply left
// out of the list. Memory of compute processes whose pid is neither this process nor a known child
// in `_children` counts as foreign. Example: total 16000, free 800 and foreign 12000 give free_pct
// 5.0 and others_pct 75.0.
nb::object gpu_devices(nb::handle gate) {
    nb::dict d = gate_dict(gate);
    nb::list out;
    if (!py::truth(d["_gpu_ready"])) return out;
    nb::object nvml = gpu_library();
    if (nvml.is_none()) return out;
    nb::set ours;
    ours.add(setting("os").attr("getpid")());
    for (nb::handle pid : nb::object(d["_children"])) ours.add(pid);
    nb::object handles = d["_gpu_handles"];
    for (nb::handle h : handles) {
        try {
            nb::object mem = nvml.attr("nvmlDeviceGetMemoryInfo")(h);
            double total = as_float(mem.attr("total"));
            // A total of 0 is taken as 1 so that the percentages below never divide by zero.
            if (total == 0.0) total = 1.0;
            double free = as_float(mem.attr("free"));
            double foreign = 0.0;
            bool complete = true;
            try {
                for (nb::handle p : nvml.attr("nvmlDeviceGetComputeRunningProcesses")(h)) {
                    nb::object used = nb::getattr(p, "usedGpuMemory", nb::none());
                    if (used.is_none()) {
                        // A process whose GPU memory cannot be read leaves attribution incomplete,
                        // and reduce_gpu_pressure then reports no pressure for the whole sample.
                        complete = false;
                        continue;
                    }
                    if (!ours.contains(p.attr("pid"))) foreign += as_float(used);
                }
            } catch (nb::python_error &e) {
                if (!is_exception(e)) throw;
                complete = false;
            }
            nb::dict rec;
            rec["free_pct"] = free / total * 100.0;
            rec["others_pct"] = foreign / total * 100.0;
            rec["attrib_ok"] = complete;
            out.append(rec);
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
        }
    }
    return out;
}

// True only when the list is non-empty and every record has complete attribution, free_pct below
// the free threshold and others_pct at or above the others threshold. The thresholds are read on
// each call, with the environment overriding the module defaults of 8 and 60. Example: records (5,
// 75) and (6, 90) give True; adding a record with free_pct 20 gives False.
bool reduce_gpu_pressure(nb::handle devices) {
    if (!py::truth(devices)) return false;
    nb::object env_float = setting("_env_float");
    nb::object free_min = env_float("NUBERA_OVERFLOW_GPU_FREE_MIN", setting("_GPU_FREE_MIN"));
    nb::object others_min = env_float("NUBERA_OVERFLOW_GPU_OTHERS_MIN", setting("_GPU_OTHERS_MIN"));
    for (nb::handle rec : devices) {
        if (!py::truth(rec.attr("get")("attrib_ok"))) return false;
        // A record without free_pct counts as fully free (100), so it always fails this test.
        if (!(rec.attr("get")("free_pct", 100.0) < free_min)) return false;
        if (!(rec.attr("get")("others_pct", 0.0) >= others_min)) return false;
    }
    return true;
}

nb::object gpu_pressure(nb::handle gate) {
    nb::dict d = gate_dict(gate);
    nb::object overloaded = d["_overloaded"];
    // While not overloaded, the `_overloaded` value itself is returned; gate_verdict's fast path
    // returns the same value.
    if (!py::truth(overloaded)) return overloaded;
    return d["_last_gpu_bad"];
}

void register_gpu_functions(nb::module_ &m) {
    m.def("_pynvml", &pynvml_module,
          "The GPU management library's module, or None when it cannot be imported.");
}

// Called by register_gate. Accepts None for devices, which gives False through the emptiness test.
void register_gpu_reduce(nb::module_ &m) {
    m.def("_reduce_gpu_pressure", &reduce_gpu_pressure, "devices"_a.none(),
          "True when every monitored device is nearly full because of foreign processes.");
}

}  // namespace nubera::overflow
