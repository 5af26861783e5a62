// Shared set-up of the kernel benchmarks: the guest memory layout from a small
// executable with its side effects (thunk table, headless thread, watches)
// off, the calling thread registered with the virtual CPU, and the lookup of
// a first-layer export by name.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "bench_layout.h"
#include "guest/vcpu.h"
#include "kernel/exports.h"

namespace kernel_bench {

inline kernel::KernelExport find(std::span<const kernel::KernelExportRow> rows, const char* name) {
    for (const auto& r : rows)
        if (std::strcmp(r.name, name) == 0) return r.fn;
    std::fprintf(stderr, "no export %s\n", name);
    std::abort();
}

// The small layout with the calling thread registered with the virtual CPU,
// which the kernel's entry points expect.
struct Layout : bench_support::Layout {
    Layout() { guest::vcpu_register_thread(0); }
    ~Layout() { guest::vcpu_unregister_thread(); }
};

}  // namespace kernel_bench
