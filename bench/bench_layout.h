// The guest memory layout the benchmarks run on, built from a small
// executable: one 4 KiB code section at 0x11000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "guest/context.h"
#include "guest/memory_layout.h"
#include "support/xbe_builder.h"

namespace bench_support {

// The executable image: its code section starts with code_bytes bytes of fill.
inline std::vector<uint8_t> small_image(std::size_t code_bytes, uint8_t fill) {
    testing_support::XbeBuilder b;
    b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(code_bytes, fill),
                  testing_support::XbeBuilder::kExecutable);
    return b.build();
}

// The layout from a page of breakpoints with its hooks as they are, built on
// the first call and kept for the whole run; true when it loaded.
inline bool layout_once() {
    static const bool ready = [] {
        const std::vector<uint8_t> image = small_image(0x1000, 0xCC);
        return xbox_MemoryLayoutInit(image.data(), image.size()) == 1;
    }();
    return ready;
}

// The layout from a page of returns with its hooks as they are and the calling
// thread's context reset, its step-by-step log sent to /dev/null (stderr stays
// there afterwards); true when it loaded.
inline bool quiet_layout() {
    const std::vector<uint8_t> image = small_image(0x1000, 0xC3);
    guest::ctx() = guest::kContextTemplate;
    std::fflush(stderr);
    FILE* quiet = std::freopen("/dev/null", "w", stderr);
    const bool ok = xbox_MemoryLayoutInit(image.data(), image.size()) == 1;
    (void)quiet;
    return ok;
}

// The layout's side effects (thunk table, headless thread, memory watch) made
// no-ops, then the layout built from 16 returns; true when it loaded.
inline bool load_small_layout() {
    MemoryLayoutHooks& h = memory_layout_hooks();
    h.set_thunk_table = [](uint32_t, uint32_t) {};
    h.start_headless = h.stop_headless = [] {};
    h.arm_memory_watch = h.disarm_memory_watch = [] {};
    const std::vector<uint8_t> image = small_image(16, 0xC3);
    return xbox_MemoryLayoutInit(image.data(), image.size()) == 1;
}

// Tears down what load_small_layout built (when it loaded) and restores the hooks.
inline void unload_small_layout(bool loaded) {
    if (loaded) xbox_MemoryLayoutShutdown();
    memory_layout_reset_hooks();
}

// The layout for the lifetime of one benchmark; ok tells whether it loaded.
struct Layout {
    Layout() : ok(load_small_layout()) {}
    ~Layout() { unload_small_layout(ok); }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    bool ok = false;
};

}  // namespace bench_support
