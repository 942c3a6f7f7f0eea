// The load gate's pieces shared by its CPU/memory half (control/gate.cpp)
// and its GPU half (control/gpu.cpp). The gate keeps its state in its
// instance dictionary, so it reads like the plain class it stands for.
#pragma once
#include "nubera/overflow/monitor.hpp"

namespace nubera::overflow {

struct LoadGate {
    // The sustained verdict as last read from the instance dict, with what
    // it was read at: every decided call asks, and the verdict changes only
    // with a sample. Every change of a dict gives it a new version (unique
    // among all dicts), and of a class a new type version, so the verdict
    // stands while both are unchanged. The dict is compared, never read.
    const PyObject *seen_dict = nullptr;
    uint64_t seen_dict_version = 0;
    unsigned int seen_type_version = 0;
    PyObject *seen_verdict = nullptr;  // Py_True or Py_False
};

// The gate's instance dictionary (created on first use).
nb::dict gate_dict(nb::handle gate);

// True for an `Exception` (not an interrupt or exit).
inline bool is_exception(nb::python_error &e) { return e.matches(PyExc_Exception); }

// The gate's `sustained_overloaded()` (or `gpu_pressure()` when `gpu`),
// read straight from a plain `_LoadGate` instance.
nb::object gate_verdict(nb::handle gate, bool gpu);

// GPU half, bound by register_gate.
void init_gpu(nb::handle gate);
nb::object gpu_devices(nb::handle gate);
nb::object gpu_pressure(nb::handle gate);
nb::object pynvml_module();
bool reduce_gpu_pressure(nb::handle devices);

}  // namespace nubera::overflow
