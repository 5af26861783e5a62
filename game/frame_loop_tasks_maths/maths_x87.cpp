// Per-thread memo of the x87 sine and cosine of integer angles.
#include "game/frame_loop_tasks_maths/maths_x87.h"

#include <memory>

namespace game::frame_loop_tasks_maths {

namespace {
// No multiplication produces a signalling NaN, so this never matches an operand.
constexpr uint64_t kEmptyOperand = 0x7FF0000000000001ull;

thread_local std::unique_ptr<SinCosMemoEntry[]> t_sincos_memo;
}  // namespace

SinCosMemoEntry* sincos_memo_table() {
    SinCosMemoEntry* table = t_sincos_memo.get();
    if (__builtin_expect(table == nullptr, 0)) {
        t_sincos_memo.reset(new SinCosMemoEntry[kSinCosMemoEntries]);
        table = t_sincos_memo.get();
        for (uint32_t i = 0; i < kSinCosMemoEntries; i++) table[i] = {kEmptyOperand, 0.0, 0.0};
    }
    return table;
}

}  // namespace game::frame_loop_tasks_maths
