// Streaming SHA-256 of files through OpenSSL's EVP interface, and the native
// hashing pool of nubera.workspace (GIL released, Ctrl-C honoured).
#pragma once
#include <nanobind/nanobind.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace nubera::workspace {
namespace nb = nanobind;

struct HashJob {
    std::string path;  // file-name bytes
    // results
    bool ok = false;
    int err = 0;  // errno when !ok
    std::string hex;
    long long size = 0;
};

// Hashes every job, on the calling thread when `workers` <= 1, else on that
// many native threads. Call with the GIL held; it is released while files
// are read. A pending KeyboardInterrupt (or other signal exception) stops
// the work and is raised as nb::python_error.
void hash_jobs(std::vector<HashJob> &jobs, long long workers, size_t chunk);

// The SHA-256 of `data` in lower-case hexadecimal.
std::string sha256_hex(std::string_view data);

// An OSError (of the errno's subclass) for `path`, as open() would raise it.
nb::object os_error(int err, const std::string &path_fs);

// Digests computed since import (tests use it to prove cache hits).
extern std::atomic<long long> g_digests_computed;

void register_hash(nb::module_ &m);

}  // namespace nubera::workspace
