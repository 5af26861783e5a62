// Shared set-up of the kernel benchmarks: the guest memory layout from a small
// executable with its side effects (thunk table, headless thread, watches)
// off, the calling thread registered with the virtual CPU, and the lookup of
// a first-layer export by name.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "kernel/exports.h"
#include "support/xbe_builder.h"

namespace kernel_bench {

inline kernel::KernelExport find(std::span<const kernel::KernelExportRow> rows, const char* name) {
    for (const auto& r : rows)
        if (std::strcmp(r.name, name) == 0) return r.fn;
    std::fprintf(stderr, "no export %s\n", name);
    std::abort();
}

struct Layout {
    Layout() {
        MemoryLayoutHooks& h = memory_layout_hooks();
        h.set_thunk_table = [](uint32_t, uint32_t) {};
        h.start_headless = h.stop_headless = [] {};
        h.arm_memory_watch = h.disarm_memory_watch = [] {};
        testing_support::XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(16, 0xC3),
                      testing_support::XbeBuilder::kExecutable);
        std::vector<uint8_t> image = b.build();
        ok = xbox_MemoryLayoutInit(image.data(), image.size()) == 1;
        guest::vcpu_register_thread(0);
    }
    ~Layout() {
        guest::vcpu_unregister_thread();
        xbox_MemoryLayoutShutdown();
        memory_layout_reset_hooks();
    }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    bool ok = false;
};

}  // namespace kernel_bench
