// The transform-program launch: decode and run a 20-instruction program (a
// matrix transform, lighting-style arithmetic and reciprocal work writing
// constants), the way method 0x1E90 runs it.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <memory>

#include "nv2a/kelvin_context.h"
#include "nv2a/vsh_interpreter.h"
#include "nv2a/vsh_microcode.h"

namespace {

using namespace vsh;

// One instruction: MAC op of A = R[a] (or c[cidx]) and B = c[cidx] into R[dst];
// ILU op of C = R[c] into R1; optionally the MAC result also to constant `out`.
void encode(uint32_t* w, uint32_t mac, uint32_t ilu, uint32_t a_temp, uint32_t cidx, uint32_t dst, int out) {
    std::memset(w, 0, 16);
    vsh_set_field(w, kFieldMac, mac);
    vsh_set_field(w, kFieldIlu, ilu);
    vsh_set_field(w, kFieldConst, cidx);
    vsh_set_field(w, kFieldASource, kSourceTemp);
    vsh_set_field(w, kFieldATemp, a_temp);
    vsh_set_field(w, kFieldBSource, kSourceConst);
    vsh_set_field(w, kFieldCSource, kSourceConst);
    for (uint32_t i = 0; i < 4; ++i) {
        vsh_set_field(w, Field(kFieldASwzX - i), i);
        vsh_set_field(w, Field(kFieldBSwzX - i), i);
        vsh_set_field(w, Field(kFieldCSwzX - i), i);
    }
    vsh_set_field(w, kFieldTemp, dst);
    vsh_set_field(w, kFieldMacMask, 0xF);
    if (ilu) vsh_set_field(w, kFieldIluMask, 0xF);
    if (out >= 0) {
        vsh_set_field(w, kFieldOutIndex, uint32_t(out));
        vsh_set_field(w, kFieldOutMask, 0xF);
    }
}

void BM_VshLaunch(benchmark::State& state) {
    auto kelvin = std::make_unique<KelvinContext>();
    for (uint32_t s = 0; s < kConstantSlots; ++s) {
        for (uint32_t k = 0; k < 4; ++k) {
            kelvin->constants[s][k] = std::bit_cast<uint32_t>(0.25f * float(s % 7 + k + 1));
        }
    }
    const float input[4] = {1.5f, -2.0f, 0.5f, 1.0f};
    std::memcpy(kelvin->launch_input, input, sizeof input);

    // Twenty instructions ending at the last slot, so the launch decodes
    // exactly twenty.
    constexpr uint32_t kStart = kProgramSlots - 20;
    uint32_t (*p)[4] = kelvin->program + kStart;
    encode(p[0], kMacMov, kIluNop, 0, 10, 2, -1);
    vsh_set_field(p[0], kFieldASource, kSourceInput);  // R2 = v0
    for (uint32_t r = 0; r < 4; ++r) encode(p[1 + r], kMacDp4, r == 3 ? kIluRcp : kIluNop, 2, 4 + r, 3 + r, -1);
    encode(p[5], kMacMul, kIluRsq, 3, 12, 7, -1);
    encode(p[6], kMacMad, kIluNop, 7, 13, 8, -1);
    encode(p[7], kMacDp3, kIluLog, 8, 14, 9, -1);
    encode(p[8], kMacMax, kIluExp, 9, 15, 10, -1);
    encode(p[9], kMacMin, kIluLit, 10, 16, 11, -1);
    encode(p[10], kMacAdd, kIluRcc, 11, 17, 2, -1);
    encode(p[11], kMacSlt, kIluNop, 2, 18, 3, -1);
    encode(p[12], kMacSge, kIluNop, 3, 19, 4, -1);
    encode(p[13], kMacDst, kIluNop, 4, 20, 5, -1);
    encode(p[14], kMacDph, kIluNop, 5, 21, 6, 60);
    encode(p[15], kMacMul, kIluNop, 6, 22, 7, 61);
    encode(p[16], kMacMad, kIluNop, 7, 23, 8, 62);
    encode(p[17], kMacDp4, kIluNop, 8, 24, 9, 63);
    encode(p[18], kMacMov, kIluNop, 9, 25, 10, 64);
    encode(p[19], kMacAdd, kIluNop, 10, 26, 11, 65);
    vsh_set_field(p[19], kFieldFinal, 1);

    for (auto _ : state) {
        const int result = vsh_launch(kelvin.get(), kStart);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["instructions/s"] =
        benchmark::Counter(double(state.iterations()) * 20, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VshLaunch);

}  // namespace
