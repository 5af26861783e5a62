// The audio processor model's costs on the CPU side: a register load and an
// OR of an immediate into a register by translated code through the trapped
// aperture (fault, decode, register model, resume), and the decoder and
// emulator alone on a plain register record.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "audio/apu_state.h"
#include "audio/apu_trap.h"
#include "bench_layout.h"
#include "guest/context.h"
#include "guest/layout_addresses.h"
#include "guest/memory_layout.h"
#include "platform/env.h"
#include "platform/x86_decode.h"

namespace {

void no_op() {}

// One layout for the run with the registers trapped and the model started;
// the log lines go to /dev/null so the figures stay readable.
audio::MCPXAPUState* set_up() {
    static audio::MCPXAPUState* const state = []() -> audio::MCPXAPUState* {
        ::setenv("RECOMP_VCPU", "0", 1);
        std::fflush(stderr);
        std::fflush(stdout);
        if (!std::freopen("/dev/null", "w", stderr)) return nullptr;
        memory_layout_hooks().start_headless = no_op;
        memory_layout_hooks().stop_headless = no_op;
        memory_layout_hooks().apu_access = audio::apu_trap_access;
        platform::env_set("RECOMP_AC97_READY", "1");
        const std::vector<uint8_t> image = bench_support::small_image(0x1000, 0xCC);
        guest::ctx() = guest::kContextTemplate;
        if (xbox_MemoryLayoutInit(image.data(), image.size()) != 1 || !xbox_ApuTrapped()) return nullptr;
        const int out = dup(1);
        if (!std::freopen("/dev/null", "w", stdout)) return nullptr;
        audio::MCPXAPUState* s = audio::apu_init(xbox_RamView());
        std::fflush(stdout);
        dup2(out, 1);
        close(out);
        return s;
    }();
    return state;
}

volatile uint32_t* reg(uint32_t offset) {
    return reinterpret_cast<volatile uint32_t*>(xbox_GuestBase() + guest::kMcpxBase + offset);
}

// A register load as translated code makes it: a plain 32-bit load that faults.
__attribute__((noinline)) uint32_t trapped_load(volatile uint32_t* p) { return *p; }

void BM_ApuTrappedLoad(benchmark::State& state) {
    if (!set_up()) return state.SkipWithError("no model");
    volatile uint32_t* p = reg(audio::kApuIntrEnable);
    uint32_t sum = 0;
    for (auto _ : state) sum += trapped_load(p);
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ApuTrappedLoad);

void BM_ApuTrappedOr(benchmark::State& state) {
    if (!set_up()) return state.SkipWithError("no model");
    volatile uint32_t* p = reg(0x1800);
    for (auto _ : state) asm volatile("orl $0x20, (%0)" : : "r"(p) : "memory", "cc");
}
BENCHMARK(BM_ApuTrappedOr);

// A device whose registers are plain words, so the figure is the decoder's.
class Cells final : public platform::X86Device {
public:
    uint32_t cell[16] = {};
    uint64_t read(uint64_t offset, unsigned) override { return cell[(offset / 4) & 15]; }
    void write(uint64_t offset, uint64_t value, unsigned) override {
        cell[(offset / 4) & 15] = static_cast<uint32_t>(value);
    }
};

void BM_X86DecodeOnly(benchmark::State& state) {
    // or dword ptr [rbx+0x18], 0x20; mov eax, dword ptr [rbx+0x18]; bts dword ptr [rbx+0x1C], 5
    static const uint8_t forms[3][8] = {
        {0x83, 0x4B, 0x18, 0x20}, {0x8B, 0x43, 0x18}, {0x0F, 0xBA, 0x6B, 0x1C, 0x05}};
    Cells device;
    platform::X86Regs regs{};
    regs.rflags = 0x202;
    unsigned i = 0;
    for (auto _ : state) {
        const uint8_t* code = forms[i++ % 3];
        regs.rip = 0;
        benchmark::DoNotOptimize(
            platform::x86_emulate(code, 8, audio::kApuTrapForms, regs, 0x18, device));
    }
    benchmark::DoNotOptimize(regs);
}
BENCHMARK(BM_X86DecodeOnly);

}  // namespace
