// The game's global initialisers.
#include "game/frame_loop_tasks_maths/global_initialisers.h"

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/library_calls.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/unwritten.h"
#include "guest/translated.h"
#include "guest/x87_math.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;

namespace {

// mov eax, record; jmp initialiser: the owner's routine returns to the
// initialiser loop itself.
void record_initialiser(GuestContext& c, uint32_t record, uint32_t initialiser) {
    c.eax = record;
    jump_dispatch(c, c.seh_ebp, initialiser);
}

void mark_slots_unused(uint32_t table) {
    for (uint32_t k = 0; k < kRecordSlotCount; k++) st32(table + kRecordSlotBytes * k, kRecordSlotUnused);
}

}  // namespace

GUEST_FUNCTION(InitMissionSelectRecord) {
    using namespace title_main_pause_menus;
    record_initialiser(c, kMissionSelectRecord, kInitMissionSelectScreenAddress);
}

GUEST_FUNCTION(InitDifficultyMenuRecord) {
    using namespace title_main_pause_menus;
    record_initialiser(c, kDifficultyMenuRecord, kInitDifficultyMenuAddress);
}

GUEST_FUNCTION(InitMainMenuRecord) {
    using namespace title_main_pause_menus;
    record_initialiser(c, kMainMenuRecord, kInitMainMenuScreenAddress);
}

GUEST_FUNCTION(InitLoadGameRecord) {
    using namespace title_main_pause_menus;
    record_initialiser(c, kLoadGameRecord, kInitLoadGameScreenAddress);
}

GUEST_FUNCTION(InitSaveGameRecord) {
    using namespace title_main_pause_menus;
    record_initialiser(c, kSaveGameRecord, kInitSaveGameScreenAddress);
}

GUEST_FUNCTION(InitMenuBackdropRecord) {
    using namespace menu_screens_ii;
    record_initialiser(c, kMenuBackdropRecord, kInitMenuBackdropAddress);
}

// The exit-list entries are not made (global_initialisers.h says why).
GUEST_FUNCTION(RegisterExitRoutine1) { ret(c); }
GUEST_FUNCTION(RegisterExitRoutine2) { ret(c); }
GUEST_FUNCTION(RegisterExitRoutine3) { ret(c); }
GUEST_FUNCTION(RegisterBlockReleaseAtExit) { ret(c); }

GUEST_FUNCTION(InitCopiedWords) {
    st32(kCopiedWordA, ld32(kCopiedWordSourceA));
    const uint32_t b = ld32(kCopiedWordSourceB);
    st32(kCopiedWordB1, b);
    st32(kCopiedWordB2, b);
    const uint32_t w = ld32(kCopiedWordSourceC);
    st32(kCopiedWordC1, w);
    st32(kCopiedWordC2, w);
    st32(kCopiedWordD, ld32(kCopiedWordSourceD));
    ret(c);
}

GUEST_FUNCTION(InitTextScreenObject) {
    using namespace game_text_2d_screens;
    push32(c, kTextScreenObject);
    call_stdcall(c, kConstructLightMixStateAddress, kInitTextScreenObjectAddress, 4);
    ret(c);
}

GUEST_FUNCTION(InitDrawOrderList) {
    using namespace hud_2d_sprite_list;
    push32(c, kDrawOrderNodeBytes);
    call(c, OperatorNew, kInitDrawOrderListAddress);
    c.esp += 4;  // the argument
    const uint32_t sentinel = c.eax;
    if (sentinel != 0) {  // Mended: no memory: the game links guest words 0 and 4 -> the list keeps sentinel 0
        st32(sentinel + kDrawOrderNodeNext, sentinel);
        st32(sentinel + kDrawOrderNodePrevious, sentinel);
    }
    st32(kDrawOrderList + kDrawOrderListSentinel, sentinel);
    st32(kDrawOrderList + kDrawOrderListCount, 0);
    ret(c);
}

GUEST_FUNCTION(InitSizeCodeTable) {
    static constexpr uint32_t kPairs[kSizeCodeTableEntries][2] = {
        {0x44000, 2}, {0x88000, 7}, {0x88000, 1}, {0x44000, 2}, {0x88000, 1}, {0x44000, 4},
        {0x88000, 1}, {0x44000, 0}, {0x44000, 1}, {0x44000, 2}, {0x88000, 2}, {0x44000, 3},
    };
    for (uint32_t i = 0; i < kSizeCodeTableEntries; i++) {
        st32(kSizeCodeTable + 8 * i, kPairs[i][0]);
        st32(kSizeCodeTable + 8 * i + 4, kPairs[i][1]);
    }
    ret(c);
}

GUEST_FUNCTION(InitRecordSlots1) {
    mark_slots_unused(kRecordSlotTable1);
    ret(c);
}

GUEST_FUNCTION(InitRecordSlots2) {
    mark_slots_unused(kRecordSlotTable2);
    ret(c);
}

GUEST_FUNCTION(InitRecordSlots3) {
    mark_slots_unused(kRecordSlotTable3);
    ret(c);
}

GUEST_FUNCTION(InitRecordSlots4) {
    mark_slots_unused(kRecordSlotTable4);
    ret(c);
}

// fld; fmul; fstp dword: the product under the control word's precision,
// stored as f32.
GUEST_FUNCTION(InitScaledFactor) {
    const double base = ldf(kScaledFactorBase), scale = ldf(kScaledFactorScale);
    stf(kScaledFactor, static_cast<float>(x87_arith(c, base * scale, base, scale)));
    ret(c);
}

// fld qword; fptan; fstp st(0); fstp dword.
GUEST_FUNCTION(InitTangentFactor) {
    stf(kTangentFactor, static_cast<float>(x87_fptan(ldd(kTangentFactorAngle))));
    ret(c);
}

GUEST_FUNCTION(InitTargetDelay) {
    st32(kTargetDelay, ld32(kTargetDelaySource));
    ret(c);
}

GUEST_FUNCTION(InitEffectQuadBatchTable) {
    static constexpr uint32_t kIds[kEffectQuadBatchCount] = {57, 58, 59, 60, 54, 55};
    for (uint32_t i = 0; i < kEffectQuadBatchCount; i++) {
        const uint32_t record = kEffectQuadBatchTable + 12 * i;
        st32(record + 0, kEffectQuadBatchFlags);
        st32(record + 4, kIds[i]);
        st32(record + 8, 0);
    }
    ret(c);
}

GUEST_FUNCTION(InitFloatTriple) {
    st32(kFloatTriple + 0, ld32(kFloatTripleSourceX));
    st32(kFloatTriple + 4, ld32(kFloatTripleSourceY));
    st32(kFloatTriple + 8, ld32(kUnitConstant));
    ret(c);
}

GUEST_FUNCTION(InitItemHitTable) {
    struct Entry {
        uint16_t mask, code, second_code;
        uint8_t index;
    };
    static constexpr Entry kEntries[kItemHitCount] = {
        {0x0001, 0x8100, 0x1000, 0}, {0x0010, 0x8101, 0x1001, 1}, {0x0100, 0x8102, 0x1002, 2}};
    for (uint32_t i = 0; i < kItemHitCount; i++) {
        const uint32_t record = kItemHitTable + kItemHitBytes * i;
        st16(record + 0, kEntries[i].mask);
        st16(record + 2, kEntries[i].code);
        st16(record + 4, kEntries[i].second_code);
        st8(record + 6, kEntries[i].index);
        st8(record + 7, 0);
        st16(record + 8, 0);
    }
    ret(c);
}

}  // namespace game::frame_loop_tasks_maths
