// The maths library's most called vector routine through the guest calling
// sequence a translated caller uses: arguments in ECX and EDX, the return
// address pushed by call(), the callee's ret.
#include <benchmark/benchmark.h>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/vector_geometry.h"
#include "guest/translated.h"
#include "support/guest_memory.h"

namespace {

constexpr uint32_t kIn = 0x100000;
constexpr uint32_t kOut = 0x100040;
constexpr uint32_t kCaller = 0x200000;  // return address of the benchmark's call

void BM_Vec3Normalize(benchmark::State& state) {
    testing_support::GuestMemory memory;
    guest::stf(game::frame_loop_tasks_maths::kUnitConstant, 1.0f);
    guest::std_(game::frame_loop_tasks_maths::kLengthThresholdConstant, 1.0e-5);
    const float in[4] = {3.0f, -1.25f, 4.0f, 1.0f};
    guest::copy_in(kIn, in, sizeof in);
    guest::GuestContext& c = guest::ctx();
    c.fp_cw = 0x007F;  // the game runs the x87 at single precision
    for (auto _ : state) {
        c.ecx = kOut;
        c.edx = kIn;
        guest::call(c, game::frame_loop_tasks_maths::Vec3Normalize, kCaller);
        benchmark::DoNotOptimize(guest::ld32(kOut));
    }
    if (guest::ldf(kOut) == 0.0f) state.SkipWithError("no result");
}
BENCHMARK(BM_Vec3Normalize);

}  // namespace
