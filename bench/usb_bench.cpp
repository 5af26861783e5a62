// The cost of a USB controller register access made by translated code: a
// plain load from the closed register page faults, the signal dispatcher
// hands it to the model, the shared decoder emulates it and execution
// resumes after it. Beside it, the bare round trip of the same fault through
// the same dispatcher to a handler that only steps over the instruction, so
// the decoding and the register model's share can be read off.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "app/usb_ohci.h"
#include "guest/context.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "platform/signals.h"
#include "support/xbe_builder.h"

using testing_support::XbeBuilder;

namespace {

// A page of the device aperture that is neither register page.
constexpr uint32_t kBarePage = 0xFED04000;

void no_op() {}

// The register load, as one fixed instruction (mov eax, [rdi]: 8B 07) so both
// handlers see the same fault.
__attribute__((noinline)) uint32_t fixed_load(const void* p) {
    uint32_t v;
    asm volatile("movl (%1), %0" : "=a"(v) : "D"(p) : "memory");
    return v;
}

platform::TrapResult usb_trap(platform::TrapInfo& info) {
    if (info.kind != platform::TrapKind::AccessViolation) return platform::TrapResult::Pass;
    const auto base = reinterpret_cast<uintptr_t>(guest::guest_memory_base());
    const auto guest = static_cast<uint32_t>(info.fault_address - base);
    return usb_trap_access(info.context, info.fault_address, guest, info.is_write) ? platform::TrapResult::Continue
                                                                                   : platform::TrapResult::Pass;
}

// Steps over the two-byte load on the bare page, as cheaply as a handler can.
platform::TrapResult bare_trap(platform::TrapInfo& info) {
    if (info.fault_address != reinterpret_cast<uintptr_t>(guest::host_ptr(kBarePage))) return platform::TrapResult::Pass;
    platform::ctx_set_ip(info.context, platform::ctx_ip(info.context) + 2);
    return platform::TrapResult::Continue;
}

bool set_up() {
    static const bool ok = [] {
        std::fflush(stderr);
        if (!std::freopen("/dev/null", "w", stderr)) return false;
        memory_layout_hooks().start_headless = no_op;
        memory_layout_hooks().stop_headless = no_op;
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
        const std::vector<uint8_t> image = b.build();
        guest::ctx() = guest::kContextTemplate;
        if (xbox_MemoryLayoutInit(image.data(), image.size()) != 1) return false;
        usb_model_init();
        if (!platform::trap_install()) return false;
        if (platform::trap_add_handler(bare_trap, platform::kTrapOrderWatch) <= 0) return false;
        if (platform::trap_add_handler(usb_trap, platform::kTrapOrderDevice) <= 0) return false;
        if (!xbox_ProtectPages(guest::host_ptr(kBarePage), 0x1000, platform::Protect::None)) return false;
        return usb_trap_pages(true);
    }();
    return ok;
}

void BM_UsbTrappedAccess(benchmark::State& state) {
    if (!set_up()) return state.SkipWithError("no layout");
    const void* reg = guest::host_ptr(kUsbControllerBase[0] + kHcRevision);
    uint32_t sum = 0;
    for (auto _ : state) sum += fixed_load(reg);
    if (sum != 0x10u * state.iterations()) state.SkipWithError("wrong register value");
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_UsbTrappedAccess);

void BM_SignalRoundTrip(benchmark::State& state) {
    if (!set_up()) return state.SkipWithError("no layout");
    const void* page = guest::host_ptr(kBarePage);
    uint32_t sum = 0;
    for (auto _ : state) sum += fixed_load(page);
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SignalRoundTrip);

// The same register read called directly (the re-translated library routines).
void BM_UsbMmioRead(benchmark::State& state) {
    if (!set_up()) return state.SkipWithError("no layout");
    uint32_t sum = 0, v = 0;
    for (auto _ : state) {
        usb_mmio_read(kUsbControllerBase[0] + kHcRevision, &v);
        sum += v;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_UsbMmioRead);

}  // namespace
