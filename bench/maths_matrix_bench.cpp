// Matrix operations of the maths library through the game's own calling
// sequence: arguments pushed on the guest stack, a guest call, the callee (or
// the caller) releasing them.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "game/frame_loop_tasks_maths/current_matrix.h"
#include "game/frame_loop_tasks_maths/current_matrix_ops.h"
#include "guest/translated.h"
#include "support/game_harness.h"
#include "support/maths_constants.h"
#include "support/guest_memory.h"

namespace {

constexpr uint32_t kM1 = 0x200000;
constexpr uint32_t kM2 = 0x200040;
constexpr uint32_t kOut = 0x200080;
// A return address inside the game's code range; nothing runs there.
constexpr uint32_t kCaller = 0x3069e0;

// One guest memory for the whole run, with the game-image constants planted
// and two well-conditioned matrices.
void prepare() {
    static testing_support::GuestMemory* memory = nullptr;
    if (!memory) memory = new testing_support::GuestMemory();
    testing_support::GuestMemory::reset_context();
    guest::ctx().fp_cw = 0x007F;  // the game's 24-bit precision
    maths_test::plant_maths_constants();
    const float a[16] = {2, 1, 0, 0.5f, -1, 3, 1, 0, 0.25f, 0, 4, 1, 5, -6, 7, 1};
    const float b[16] = {0.9f, -0.1f, 0.3f, 0, 0.2f, 1.1f, -0.4f, 0, 0.1f, 0.5f, 0.8f, 0, 1, 2, 3, 1};
    testing_support::put_f32s(kM1, a, 16);
    testing_support::put_f32s(kM2, b, 16);
    testing_support::put_f32s(game::frame_loop_tasks_maths::kCurrentMatrix, b, 16);
}

void BM_MultiplyMatrix(benchmark::State& state) {
    prepare();
    guest::GuestContext& c = guest::ctx();
    for (auto _ : state) {
        guest::push32(c, kM2);
        guest::push32(c, kM1);
        guest::push32(c, kOut);
        guest::call(c, game::frame_loop_tasks_maths::MultiplyMatrix, kCaller);  // ret 12
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MultiplyMatrix);

void BM_GeneralInverse(benchmark::State& state) {
    prepare();
    guest::GuestContext& c = guest::ctx();
    for (auto _ : state) {
        guest::push32(c, kM1);
        guest::call(c, game::frame_loop_tasks_maths::GeneralInverse, kCaller);  // ret 4
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GeneralInverse);

// RotateY called with the angles next_angle steps through from 0x0123.
template <typename NextAngle>
void rotate_y(benchmark::State& state, NextAngle next_angle) {
    prepare();
    guest::GuestContext& c = guest::ctx();
    uint32_t angle = 0x0123;
    for (auto _ : state) {
        guest::push32(c, angle);
        guest::call(c, game::frame_loop_tasks_maths::RotateY, kCaller);
        c.esp += 4;  // the caller removes the argument
        angle = next_angle(angle);
        benchmark::ClobberMemory();
    }
}

void BM_RotateY(benchmark::State& state) {
    rotate_y(state, [](uint32_t angle) { return (angle + 0x0777) & 0xFFFF; });
}
BENCHMARK(BM_RotateY);

// RotateY by a new angle every call: every sine and cosine comes from the x87
// instruction (BM_RotateY's angles repeat within a turn and are remembered).
void BM_RotateYNewAngles(benchmark::State& state) {
    rotate_y(state, [](uint32_t angle) { return angle + 0x10001; });
}
BENCHMARK(BM_RotateYNewAngles);

}  // namespace
