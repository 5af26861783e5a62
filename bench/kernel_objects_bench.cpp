// Costs of the kernel's guest-object fast paths, as guest code meets them: a
// KeSetEvent followed by a KeWaitForSingleObject that finds the event set,
// and an uncontended RtlEnterCriticalSection + RtlLeaveCriticalSection. Both
// run on a thread registered with the virtual CPU, through the first layer's
// exports with their arguments on the guest stack.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "guest/context.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "kernel/exports.h"
#include "kernel_bench_support.h"

namespace {

using namespace guest;

constexpr uint32_t kEvent = 0x200000;
constexpr uint32_t kCriticalSection = 0x200100;
constexpr uint32_t kArgs = 0x201000;

using kernel_bench::find;
using kernel_bench::Layout;

// A synchronization event, set and then waited for (the wait takes the
// signal): the common hand-over between a DPC or another thread and a waiter
// that arrives late.
void BM_GuestEventSetWait(benchmark::State& state) {
    Layout layout;
    if (!layout.ok) return state.SkipWithError("no guest memory layout");
    kernel::KernelExport set = find(kernel::wait_exports(), "KeSetEvent");
    kernel::KernelExport wait = find(kernel::wait_exports(), "KeWaitForSingleObject");
    st8(kEvent, 1);      // synchronization
    st8(kEvent + 2, 4);  // size in dwords
    st32(kEvent + 4, 0);
    GuestContext& c = ctx();
    // KeSetEvent (Event, Increment, Wait) and KeWaitForSingleObject (Object,
    // WaitReason, WaitMode, Alertable, Timeout = null) share the first word.
    for (uint32_t i = 0; i < 5; ++i) st32(kArgs + 4 * i, i == 0 ? kEvent : 0);
    c.esp = kArgs;
    set();
    wait();  // the first use creates the event's host shadow
    for (auto _ : state) {
        set();
        wait();
        benchmark::DoNotOptimize(c.eax);
    }
    if (c.eax != 0) state.SkipWithError("the wait did not find the event set");
}
BENCHMARK(BM_GuestEventSetWait);

void BM_GuestCriticalSection(benchmark::State& state) {
    Layout layout;
    if (!layout.ok) return state.SkipWithError("no guest memory layout");
    kernel::KernelExport enter = find(kernel::critical_section_exports(), "RtlEnterCriticalSection");
    kernel::KernelExport leave = find(kernel::critical_section_exports(), "RtlLeaveCriticalSection");
    GuestContext& c = ctx();
    st32(kArgs, kCriticalSection);
    c.esp = kArgs;
    enter();
    leave();  // the first use binds the record
    for (auto _ : state) {
        enter();
        leave();
        benchmark::DoNotOptimize(c.eax);
    }
}
BENCHMARK(BM_GuestCriticalSection);

}  // namespace
