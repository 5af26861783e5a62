// The render utilities through the game's own calling sequence: the state
// cache's unchanged-value path through the real dispatch and entry check, a
// frame's worth of render nodes queued and drawn, and the walk of the longest
// chain the node pools allow.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "game/registration.h"
#include "game/render_utilities/device_shadows.h"
#include "game/render_utilities/render_lists.h"
#include "game/render_utilities/render_state_cache.h"
#include "guest/translated.h"
#include "support/game_harness.h"
#include "support/guest_memory.h"

namespace {

using namespace game::render_utilities;

// A return address inside the game's code range; nothing runs there.
constexpr uint32_t kCaller = 0x308ce0;
// A callback: a guest function of the benchmark's own that only returns, and
// records the lowest guest stack pointer it is called with.
constexpr uint32_t kCallback = 0x1a0000;
constexpr uint32_t kSource = 0x300000;
constexpr uint32_t kChainNodes = 0x700000;
constexpr uint32_t kChainCount = 4864;

uint32_t g_lowest_esp = 0;

void Callback() {
    GUEST_ENTRY(kCallback);
    guest::GuestContext& c = guest::ctx();
    g_lowest_esp = std::min(g_lowest_esp, c.esp);
    guest::ret(c);
}

// One guest memory for the whole run, the library's rows and the callback
// installed, and the insert's case table as the game's code holds it.
void prepare() {
    static testing_support::GuestMemory* memory = nullptr;
    static std::vector<guest::GuestFunctionEntry> rows;
    if (!memory) {
        memory = new testing_support::GuestMemory();
        rows = testing_support::library_rows(game::render_utilities::register_functions);
        rows.push_back({kCallback, Callback, "Callback"});
    }
    guest::guest_table_install(rows.data(), rows.size());
    guest::BuildFlatDispatch();  // the program's dispatch: one table load per call
    testing_support::GuestMemory::reset_context();
    const uint32_t cases[5] = {kInsertCaseFloatAscending, kInsertCaseFloatAscending, kInsertCaseIntegerAscending,
                               kInsertCaseFloatDescending, kInsertCaseIntegerAscending};
    for (uint32_t m = 0; m < 5; ++m) guest::st32(kInsertRenderNodeCaseTable + 4 * m, cases[m]);
}

// An unchanged render state: one dispatched call that compares and returns.
void BM_SetRenderStateCachedSame(benchmark::State& state) {
    prepare();
    guest::GuestContext& c = guest::ctx();
    guest::st32(shadow::render_state(59), 1);  // the shadow of state 59 already holds 1
    c.esi = 59;
    c.edi = 1;
    for (auto _ : state) {
        guest::call_dispatch(c, kSetRenderStateCachedAddress, kCaller);
        benchmark::DoNotOptimize(c.eax);
    }
}
BENCHMARK(BM_SetRenderStateCachedSame);

// 768 nodes with random float keys queued into one tree of layer 0, then the
// layer drawn, then the lists reset: one frame of the game's pool.
void BM_RenderList768(benchmark::State& state) {
    prepare();
    guest::GuestContext& c = guest::ctx();
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> key(0.0f, 1000.0f);
    // The source records are written once: the loop times the game's calls,
    // not the benchmark's own stores.
    for (uint32_t i = 0; i < kRenderNodePoolCount; ++i) {
        const uint32_t source = kSource + kRenderNodeSourceSize * i;
        guest::st32(source + kRenderNodeArgument, i);
        guest::st32(source + kRenderNodeCallback, kCallback);
        guest::stf(source + kRenderNodeKey, key(rng));
    }
    guest::call(c, ResetRenderLists, kCaller);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kRenderNodePoolCount; ++i) {
            c.eax = 0;
            c.ecx = 0;
            guest::push32(c, kSource + kRenderNodeSourceSize * i);
            guest::call(c, QueueRenderNode, kCaller);
            c.esp += 4;
        }
        c.esi = 0;
        guest::call(c, DrawRenderLayer, kCaller);
        guest::call(c, ResetRenderLists, kCaller);
    }
    state.SetItemsProcessed(state.iterations() * kRenderNodePoolCount);
}
BENCHMARK(BM_RenderList768)->Unit(benchmark::kMicrosecond);

// A left chain of 4,864 nodes (the game's pool and the overflow pool) drawn
// as layer 0; the guest stack the walk used is reported.
void BM_RenderListChain4864(benchmark::State& state) {
    prepare();
    guest::GuestContext& c = guest::ctx();
    for (uint32_t i = 0; i < kChainCount; ++i) {
        const uint32_t node = kChainNodes + kRenderNodeSize * i;
        guest::st32(node + kRenderNodeArgument, i);
        guest::st32(node + kRenderNodeCallback, kCallback);
        guest::st32(node + kRenderNodeKey, 0);
        guest::st32(node + kRenderNodeLeft, i + 1 < kChainCount ? node + kRenderNodeSize : 0);
        guest::st32(node + kRenderNodeRight, 0);
    }
    guest::call(c, ResetRenderLists, kCaller);
    guest::st32(kRenderTreeRoots, kChainNodes);
    const uint32_t top = c.esp;
    g_lowest_esp = top;
    for (auto _ : state) {
        c.esi = 0;
        guest::call(c, DrawRenderLayer, kCaller);
    }
    state.SetItemsProcessed(state.iterations() * kChainCount);
    state.counters["guest_stack_bytes"] = static_cast<double>(top - g_lowest_esp);
}
BENCHMARK(BM_RenderListChain4864)->Unit(benchmark::kMicrosecond);

}  // namespace
