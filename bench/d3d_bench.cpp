// Cost of the Direct3D hook thunks: a call the renderer has no work for and
// does not take (against the library routine called alone), and a call it
// takes. The game makes these calls on the title thread, where every
// outermost hooked call also reads the host time stamp twice and compensates
// the frame clock: the plain benchmarks run there; the OtherThread ones run
// the same calls on a guest thread that never swapped, for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "d3d/backend.h"
#include "d3d/front_end.h"
#include "d3d/hooks.h"
#include "d3d/timing.h"
#include "guest/translated.h"
#include "platform/env.h"
#include "support/guest_memory.h"

namespace {

using namespace guest;

constexpr uint32_t kRetAddr = 0x003C0000;
// ZBias: the front end has nothing to do for it and never takes it.
constexpr int kNoWorkIndex = 18;

// The library routine: returns, releasing its stack argument.
void LibraryStub() {
    GuestContext& c = ctx();
    c.eax = 0;
    ret(c, 4);
}

// A started renderer without a back end, on the title thread (the thread that
// swaps, whose frame clock the hooks measure), with the default take list.
struct Renderer {
    testing_support::GuestMemory mem;
    Renderer() {
        platform::env_set("VLK_RENDERER", "d3d");
        d3d::d3d_hooks_reset_for_tests();
        d3d::d3d_front_end_reset_for_tests();
        d3d::d3d_initialised = 1;
        d3d::d3d_build_take_list();
        d3d::d3d_hook_thread.title_thread = true;
        d3d::d3d_clock_ratio = 0.5;
        for (int i = 0; i < d3d::kD3dHookCount; i++) d3d::d3d_hook_set_library(i, LibraryStub);
    }
};

Renderer& renderer() {
    static Renderer r;
    return r;
}

void call_with_argument(GuestFn fn) {
    GuestContext& c = ctx();
    push32(c, 0);
    call(c, fn, kRetAddr);
}

void BM_D3dHookStubOnly(benchmark::State& state) {
    renderer();
    GuestContext& c = ctx();
    c.esp = testing_support::GuestMemory::kStackTop;
    for (auto _ : state) {
        call_with_argument(LibraryStub);
        benchmark::DoNotOptimize(c.esp);
    }
}
BENCHMARK(BM_D3dHookStubOnly);

// One read of the host time stamp: the floor of the title thread's extra
// cost, which makes two per outermost hooked call.
void BM_D3dHostTimeStamp(benchmark::State& state) {
    d3d::d3d_timing_set_clocks(nullptr, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(d3d::d3d_host_tsc());
}
BENCHMARK(BM_D3dHostTimeStamp);

void hook_no_work(benchmark::State& state, bool title_thread) {
    renderer();
    d3d::d3d_hook_thread.title_thread = title_thread;
    GuestContext& c = ctx();
    c.esp = testing_support::GuestMemory::kStackTop;
    const GuestFn thunk = d3d::d3d_hook_thunk_fn(kNoWorkIndex);
    call_with_argument(thunk);  // the first call marks the index as having no work
    for (auto _ : state) {
        call_with_argument(thunk);
        benchmark::DoNotOptimize(c.esp);
    }
    d3d::d3d_hook_thread.title_thread = true;
}
void BM_D3dHookNoWork(benchmark::State& state) { hook_no_work(state, true); }
void BM_D3dHookNoWorkOtherThread(benchmark::State& state) { hook_no_work(state, false); }
BENCHMARK(BM_D3dHookNoWork);
BENCHMARK(BM_D3dHookNoWorkOtherThread);

void hook_taken_simple(benchmark::State& state, bool title_thread) {
    renderer();
    d3d::d3d_hook_thread.title_thread = title_thread;
    GuestContext& c = ctx();
    c.esp = testing_support::GuestMemory::kStackTop;
    const GuestFn thunk = d3d::d3d_hook_thunk_fn(d3d::kHookSetRenderStateSimple);
    uint32_t v = 0;
    for (auto _ : state) {
        c.ecx = 0x0304;
        c.edx = v++;
        call(c, thunk, kRetAddr);
        benchmark::DoNotOptimize(c.esp);
    }
    d3d::d3d_hook_thread.title_thread = true;
}
void BM_D3dHookTakenSimple(benchmark::State& state) { hook_taken_simple(state, true); }
void BM_D3dHookTakenSimpleOtherThread(benchmark::State& state) { hook_taken_simple(state, false); }
BENCHMARK(BM_D3dHookTakenSimple);
BENCHMARK(BM_D3dHookTakenSimpleOtherThread);

}  // namespace
