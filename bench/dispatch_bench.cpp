// Cost of the dispatched-call path and of the entry of a translated function,
// against plain host calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "guest/translated.h"
#include "support/guest_memory.h"

namespace {

using namespace guest;

constexpr uint32_t kRetAddr = 0x00401000;
constexpr uint32_t kTableSize = 11579;

// Translated-shaped functions: entry check, context, return. Several distinct
// host functions so indirect branches see varied targets as in the game.
template <uint32_t N>
void TranslatedFn() {
    GUEST_ENTRY(kFlatDispatchFirst + N);
    GuestContext& c = ctx();
    c.eax += N;
    ret(c);
}

template <uint32_t... N>
constexpr std::array<GuestFn, sizeof...(N)> make_fns(std::integer_sequence<uint32_t, N...>) {
    return {TranslatedFn<N>...};
}
constexpr auto kFns = make_fns(std::make_integer_sequence<uint32_t, 256>{});

// The shape of the program's table: 11,579 entries from the first to the last
// game function, spread over the range.
std::vector<GuestFunctionEntry> make_table() {
    std::vector<GuestFunctionEntry> t;
    std::mt19937 rng(12345);
    const uint64_t span = kFlatDispatchLast - kFlatDispatchFirst;
    uint32_t prev = 0;
    for (uint32_t i = 0; i < kTableSize; i++) {
        uint32_t a = kFlatDispatchFirst + static_cast<uint32_t>(span * i / (kTableSize - 1));
        if (i != 0 && i != kTableSize - 1) a += rng() % 64 * 16 % static_cast<uint32_t>(span / kTableSize);
        a = std::max(a, prev + 1);
        t.push_back({a, kFns[i % kFns.size()], "bench"});
        prev = a;
    }
    t.back().address = kFlatDispatchLast;
    return t;
}

struct Setup {
    testing_support::GuestMemory mem;
    std::vector<GuestFunctionEntry> table = make_table();
    std::vector<uint32_t> random_targets;

    Setup() {
        guest_table_install(table.data(), table.size());
        BuildFlatDispatch();
        std::mt19937 rng(777);
        random_targets.resize(1 << 16);
        for (auto& a : random_targets) a = table[rng() % table.size()].address;
    }
};

Setup& setup() {
    static Setup* s = new Setup;
    return *s;
}

void BM_PlainIndirectCall(benchmark::State& state) {
    setup();
    GuestContext& c = ctx();
    c.esp = testing_support::GuestMemory::kStackTop;
    std::array<GuestFn, 1024> fns;
    for (size_t i = 0; i < fns.size(); i++) fns[i] = kFns[0];
    uint32_t i = 0;
    for (auto _ : state) {
        call(c, fns[i++ & 1023], kRetAddr);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainIndirectCall);

void BM_DispatchedCallHot(benchmark::State& state) {
    Setup& s = setup();
    BuildFlatDispatch();
    GuestContext& c = ctx();
    c.esp = testing_support::GuestMemory::kStackTop;
    uint32_t target = s.table[0].address;
    for (auto _ : state) {
        benchmark::DoNotOptimize(target);
        call_dispatch(c, target, kRetAddr);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DispatchedCallHot);

void random_calls(benchmark::State& state) {
    Setup& s = setup();
    GuestContext& c = ctx();
    c.esp = testing_support::GuestMemory::kStackTop;
    const uint32_t* targets = s.random_targets.data();
    uint32_t i = 0;
    for (auto _ : state) {
        call_dispatch(c, targets[i++ & 0xFFFF], kRetAddr);
        benchmark::ClobberMemory();
    }
}

void BM_DispatchedCallRandom(benchmark::State& state) {
    setup();
    BuildFlatDispatch();
    random_calls(state);
}
BENCHMARK(BM_DispatchedCallRandom);

void BM_DispatchedCallBisect(benchmark::State& state) {
    setup();
    FreeFlatDispatch();
    random_calls(state);
    BuildFlatDispatch();
}
BENCHMARK(BM_DispatchedCallBisect);

// The entry of a translated function (capture check and context fetch)
// against a plain host function doing the same work on a plain record.
GuestContext g_plain_record;

__attribute__((noinline)) void PlainBody() {
    GuestContext& c = g_plain_record;
    c.eax += 1;
}

__attribute__((noinline)) void TranslatedBody() {
    GUEST_ENTRY(kFlatDispatchFirst);
    GuestContext& c = ctx();
    c.eax += 1;
}

void BM_TranslatedEntry(benchmark::State& state) {
    setup();
    GuestFn volatile fn = state.range(0) ? TranslatedBody : PlainBody;
    for (auto _ : state) {
        fn();
        benchmark::ClobberMemory();
    }
}
// entry:0 the plain call, entry:1 the translated entry.
BENCHMARK(BM_TranslatedEntry)->ArgName("entry")->Arg(0)->Arg(1);

}  // namespace
