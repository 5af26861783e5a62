// Cost of one kernel call through the thunk bridge: a dispatched call to a
// synthetic import address, the bridge's counting and call-log checks, an
// empty export and the removal of its argument bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "guest/dispatch.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "kernel/export_table.h"
#include "kernel/seams.h"
#include "kernel/thunk_target.h"
#include "platform/env.h"
#include "support/xbe_builder.h"

namespace {

using namespace guest;

constexpr uint32_t kRetAddr = 0x00011010;
constexpr uint32_t kOrdinal = 74;  // two stack words

void EmptyExport() {}
void TranslatedFn() { ret(ctx()); }

struct Setup {
    std::vector<GuestFunctionEntry> table{{0x11000, TranslatedFn, "TranslatedFn"}};
    bool ok = false;

    Setup() {
        platform::env_set("RECOMP_KERNEL_LOG_BUDGET", "0");  // no call log lines
        kernel_install_seams();
        testing_support::XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(16, 0xC3), testing_support::XbeBuilder::kExecutable);
        b.kernel_imports({kOrdinal});
        const std::vector<uint8_t> image = b.build();
        ok = xbox_MemoryLayoutInit(image.data(), image.size()) == 1;
        kernel::kernel_replace_export(kOrdinal, EmptyExport);
        kernel_thunk_bridge_init();
        guest_table_install(table.data(), table.size());
        BuildFlatDispatch();
    }
};

Setup& setup() {
    static Setup* s = new Setup;
    return *s;
}

void BM_KernelBridgeCall(benchmark::State& state) {
    if (!setup().ok) {
        state.SkipWithError("the memory layout could not be built");
        return;
    }
    GuestContext& c = ctx();
    const uint32_t esp = c.esp;
    uint32_t target = kKernelSyntheticBase;  // slot 0
    for (auto _ : state) {
        benchmark::DoNotOptimize(target);
        c.esp -= 8;  // the two argument words
        call_dispatch(c, target, kRetAddr);
        benchmark::ClobberMemory();
    }
    if (c.esp != esp) state.SkipWithError("the bridge left the guest stack unbalanced");
}
BENCHMARK(BM_KernelBridgeCall);

}  // namespace
