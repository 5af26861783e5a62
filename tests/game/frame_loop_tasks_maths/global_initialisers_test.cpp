// The game's global initialisers: what each writes, what each hands to the
// owners of the records it sets up, and a run over all of them.
#include "game/frame_loop_tasks_maths/global_initialisers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/registration.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "guest/translated.h"
#include "support/fake_recorder.h"
#include "support/game_harness.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;

constexpr uint32_t kNode = 0x500100;  // the block the runtime's malloc hands out in these tests

class GlobalInitialisersTest : public ::testing::Test {
protected:
    GameHarness h;
    FakeRecorder fakes{library_rows(game::frame_loop_tasks_maths::register_functions)};
    FakeFunction& malloc_fake = fakes.fake(kmallocAddress, "malloc").args(1).sets(Reg::EAX, kNode).clobbers(
        {Reg::ECX, Reg::EDX});
    FakeFunction& text_object = fakes.fake(game::game_text_2d_screens::kConstructLightMixStateAddress,
                                           "ConstructLightMixState")
                                    .args(1)
                                    .releases(4)
                                    .clobbers_volatiles();

    void SetUp() override {
        fill_random(0xc07000, 0x8000, 3);  // the records, as the image leaves them
        fill_random(0x452a00, 0x40, 4);
        fill_random(0x45a8e0, 0x10, 5);
        fill_random(kNode - 0x100, 0x200, 6);
    }

    // An initialiser as the runtime's loop calls it; it may write what the
    // test names. The owners' routines may change the XMM registers too.
    static GameCall initialiser(guest::GuestFn fn) {
        GameCall call(fn);
        call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4,
                         Reg::XMM5, Reg::XMM6, Reg::XMM7});
        return call;
    }
};

// The record initialisers pass their record in EAX to the owner's routine,
// which returns straight to the initialiser's caller.
TEST_F(GlobalInitialisersTest, RecordInitialisersHandTheirRecordToTheOwner) {
    using namespace game::title_main_pause_menus;
    using game::menu_screens_ii::kInitMenuBackdropAddress;
    struct Case {
        guest::GuestFn fn;
        uint32_t owner, record;
    };
    const Case cases[] = {
        {InitMissionSelectRecord, kInitMissionSelectScreenAddress, 0xc07370},
        {InitDifficultyMenuRecord, kInitDifficultyMenuAddress, 0xc074b8},
        {InitMainMenuRecord, kInitMainMenuScreenAddress, 0xc075c0},
        {InitLoadGameRecord, kInitLoadGameScreenAddress, 0xc07698},
        {InitSaveGameRecord, kInitSaveGameScreenAddress, 0xc07748},
        {InitMenuBackdropRecord, kInitMenuBackdropAddress, 0xc0cf20},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.record);
        FakeFunction& owner = fakes.fake(k.owner, "owner").clobbers_volatiles();
        GameCall call = initialiser(k.fn);
        ASSERT_TRUE(call.run());
        ASSERT_EQ(owner.count(), 1u);
        EXPECT_EQ(owner.call(0).reg(Reg::EAX), k.record);
        EXPECT_EQ(owner.call(0).entry.esp, call.arg_address(1) - 4);  // the caller's return address on top
    }
}

TEST_F(GlobalInitialisersTest, TextScreenObjectIsConstructedInPlace) {
    GameCall call = initialiser(InitTextScreenObject);
    ASSERT_TRUE(call.run());
    ASSERT_EQ(text_object.count(), 1u);
    EXPECT_EQ(text_object.call(0).arg(1), 0xc0cac0u);
    EXPECT_EQ(text_object.call(0).return_address, kInitTextScreenObjectAddress);
}

// The draw-order list starts empty: a 12-byte sentinel from the runtime's
// heap linked to itself both ways, count 0. Without memory the list keeps a
// sentinel of 0 and nothing is written through it.
TEST_F(GlobalInitialisersTest, DrawOrderListStartsEmpty) {
    GameCall call = initialiser(InitDrawOrderList);
    call.expect_written_u32(kNode, {kNode, kNode}).expect_written_u32(0xc0cf14, {kNode, 0});
    ASSERT_TRUE(call.run());
    ASSERT_EQ(malloc_fake.count(), 1u);
    EXPECT_EQ(malloc_fake.call(0).arg(1), 12u);

    malloc_fake.sets(Reg::EAX, 0);
    GameCall without = initialiser(InitDrawOrderList);
    without.expect_written_u32(0xc0cf14, {0, 0});  // guest words 0 and 4 stay as they are
    ASSERT_TRUE(without.run());
}

TEST_F(GlobalInitialisersTest, WordCopiesTakeTheGameDataAsFound) {
    plant_u32(0x431050, 0x11111111);
    plant_u32(0x431054, 0x22222222);
    plant_u32(0xbcdf38, 0x33333333);
    plant_u32(0xbcdf34, 0x7f800001);  // a signalling NaN's bits come through unchanged
    GameCall call = initialiser(InitCopiedWords);
    call.expect_written_u32(0x452a20, {0x11111111, 0x7f800001})
        .expect_written_u32(0x452a08, {0x22222222, 0x33333333})
        .expect_written_u32(0x452a38, {0x22222222, 0x33333333});
    ASSERT_TRUE(call.run());

    plant_u32(0x4148f8, 0x3f000001);
    GameCall delay = initialiser(InitTargetDelay);
    delay.expect_written_u32(0xc0e9f0, {0x3f000001});
    ASSERT_TRUE(delay.run());

    plant_u32(0x414bbc, f32_bits(2.5f));
    plant_u32(0x415e98, 0xffc00001);
    plant_f32(kUnitConstant, 1.0f);
    GameCall triple = initialiser(InitFloatTriple);
    triple.expect_written_u32(0x45a8e4, {f32_bits(2.5f), 0xffc00001, f32_bits(1.0f)});
    ASSERT_TRUE(triple.run());
}

TEST_F(GlobalInitialisersTest, TablesHoldTheirListedEntries) {
    GameCall sizes = initialiser(InitSizeCodeTable);
    sizes.expect_written_u32(0xc0d040, {0x44000, 2, 0x88000, 7, 0x88000, 1, 0x44000, 2, 0x88000, 1, 0x44000, 4,
                                        0x88000, 1, 0x44000, 0, 0x44000, 1, 0x44000, 2, 0x88000, 2, 0x44000, 3});
    ASSERT_TRUE(sizes.run());

    GameCall batches = initialiser(InitEffectQuadBatchTable);
    batches.expect_written_u32(0xc0e9a8, {0x800, 57, 0, 0x800, 58, 0, 0x800, 59, 0, 0x800, 60, 0, 0x800, 54, 0,
                                          0x800, 55, 0});
    ASSERT_TRUE(batches.run());

    GameCall hits = initialiser(InitItemHitTable);
    hits.expect_written(0xc0e9f4, {0x01, 0x00, 0x00, 0x81, 0x00, 0x10, 0, 0, 0, 0,  //
                                   0x10, 0x00, 0x01, 0x81, 0x01, 0x10, 1, 0, 0, 0,  //
                                   0x00, 0x01, 0x02, 0x81, 0x02, 0x10, 2, 0, 0, 0});
    ASSERT_TRUE(hits.run());
}

// The four fills write -1 into the first word of each of their 20 records of
// 80 bytes and nothing else: together the 80 records from 0xc0d0d0.
TEST_F(GlobalInitialisersTest, SlotFillsTouchOnlyTheFirstWordOfEachRecord) {
    fill_random(0xc0d0d0, 80 * 80, 8);
    const struct {
        guest::GuestFn fn;
        uint32_t table;
    } fills[] = {{InitRecordSlots1, 0xc0e390}, {InitRecordSlots2, 0xc0d0d0}, {InitRecordSlots3, 0xc0d710},
                 {InitRecordSlots4, 0xc0dd50}};
    for (const auto& f : fills) {
        GameCall call = initialiser(f.fn);
        for (uint32_t k = 0; k < 20; k++) call.expect_written_u32(f.table + 80 * k, {0xffffffff});
        ASSERT_TRUE(call.run());
    }
    for (uint32_t r = 0; r < 80; r++) EXPECT_EQ(guest::ld32(0xc0d0d0 + 80 * r), 0xffffffffu) << r;
}

// The product of two f32 of the game's data, and the tangent of an f64, both
// on the x87 and stored as f32.
TEST_F(GlobalInitialisersTest, ProductAndTangentAreStoredAsF32) {
    plant_f32(0x445d84, 0.1f);
    plant_f32(0x3e94c4, 3.3f);
    for (uint16_t cw : {uint16_t{0x027f}, uint16_t{0x007f}}) {
        GameCall call = initialiser(InitScaledFactor);
        call.fp_cw(cw).expect_written_f32(0xc0e9a0, {0.1f * 3.3f});  // one rounding of the exact product
        ASSERT_TRUE(call.run());
    }
    plant_f64(0x415e90, 0.7);
    GameCall tangent = initialiser(InitTangentFactor);
    tangent.may_write(0xc0e9a4, 4);
    ASSERT_TRUE(tangent.run());
    EXPECT_FLOAT_EQ(guest::ldf(0xc0e9a4), static_cast<float>(std::tan(0.7)));
}

// The exit-list entries are not made: nothing written, nothing called.
TEST_F(GlobalInitialisersTest, ExitRegistrationsDoNothing) {
    for (guest::GuestFn fn : {RegisterExitRoutine1, RegisterExitRoutine2, RegisterExitRoutine3,
                              RegisterBlockReleaseAtExit}) {
        GameCall call = initialiser(fn);
        ASSERT_TRUE(call.run());
    }
    EXPECT_EQ(malloc_fake.count(), 0u);
}

// The runtime's loop over the table reaches every initialiser by a
// dispatched call; afterwards the globals hold their first values.
TEST_F(GlobalInitialisersTest, EveryInitialiserIsInTheTable) {
    using namespace game::title_main_pause_menus;
    for (uint32_t owner : {kInitMissionSelectScreenAddress, kInitDifficultyMenuAddress, kInitMainMenuScreenAddress,
                           kInitLoadGameScreenAddress, kInitSaveGameScreenAddress,
                           game::menu_screens_ii::kInitMenuBackdropAddress})
        fakes.fake(owner, "owner");
    guest::GuestContext& c = guest::ctx();
    const uint32_t esp = c.esp;
    for (uint32_t address : kGameInitialisers) {
        SCOPED_TRACE(address);
        ASSERT_NE(guest::resolve(address), nullptr);
        guest::call_dispatch(c, address, 0x32b311);
        ASSERT_EQ(c.esp, esp);
    }
    EXPECT_EQ(guest::ld32(0xc0d040), 0x44000u);
    EXPECT_EQ(guest::ld32(0xc0cf14), kNode);
    EXPECT_EQ(guest::ld32(0xc0e9a8 + 4), 57u);
    EXPECT_EQ(text_object.count(), 1u);
}

}  // namespace
