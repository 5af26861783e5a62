#include "game/frame_loop_tasks_maths/model_draw.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/registration.h"
#include "game/unwritten.h"
#include "guest/translated.h"
#include "support/fake_recorder.h"
#include "support/game_harness.h"
#include "support/maths_constants.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;

constexpr uint32_t kInstance = 0x200000;
constexpr uint32_t kHeader = 0x210000;
constexpr uint32_t kNode = 0x220000;
constexpr uint32_t kScale = 0x230000;

// The game's smallest draw scale is not known; these tests plant one.
constexpr float kTestMinimumDrawScale = 0.0625f;

// Stand-ins for the render utilities and the draw queue: they record what they
// were handed and change scratch registers; plain returns.
class ModelDrawTest : public ::testing::Test {
protected:
    void SetUp() override {
        maths_test::plant_maths_constants();
        plant_f32(kMinDrawScaleConstant, kTestMinimumDrawScale);
    }
    GameHarness h;
    FakeRecorder fakes{library_rows(game::frame_loop_tasks_maths::register_functions)};
    FakeFunction& scale_bounds =
        fakes.fake(game::render_utilities::kScaleModelPartBoundsAddress, "ScaleModelPartBounds").args(2).clobbers({Reg::ECX});
    FakeFunction& queue_draw =
        fakes.fake(game::scene_task_drawing_passes::kQueueDrawAddress, "QueueDraw").args(5).sets(Reg::EAX, 0xA0A0A0A0).clobbers({Reg::EDX});
    FakeFunction& add_entry = fakes.fake(game::scene_task_drawing_passes::kAddDrawQueueEntryAddress, "AddDrawQueueEntry").args(1).clobbers({Reg::EDX});
};

TEST_F(ModelDrawTest, NodeTableWord22IsSignExtendedAndZeroWithoutTable) {
    guest::st32(kInstance, kHeader);
    struct Case {
        uint32_t word24, word28;
        uint16_t value;
        uint32_t want;
    };
    for (const Case& k : {Case{0x40, 0x80, 0x0012, 0x12}, Case{0x40, 0x100, 0xFFFE, 0xFFFFFFFE},
                          Case{0x40, 0x40, 0x0777, 0}}) {
        guest::st32(kHeader + 24, k.word24);
        guest::st32(kHeader + 28, k.word28);
        guest::st16(kHeader + k.word28 + 22, k.value);
        GameCall call(GetModelNodeTableWord22);
        call.reg(Reg::EAX, kInstance).may_change({Reg::EAX, Reg::ECX});
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, k.want);
        EXPECT_EQ(call.after().ecx, k.word28);
    }
}

TEST_F(ModelDrawTest, QueueModelPartDrawPreparesBoundsThenQueues) {
    guest::st32(kInstance, kHeader);
    GameCall call(QueueModelPartDraw);
    call.reg(Reg::EDI, kInstance).reg(Reg::ESI, 7).stack_arg(0x11).stack_arg(0x22).stack_arg(0x33)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX});
    ASSERT_TRUE(call.run());
    ASSERT_EQ(scale_bounds.count(), 1u);
    ASSERT_EQ(queue_draw.count(), 1u);
    EXPECT_EQ(scale_bounds.call(0).reg(Reg::EAX), kHeader);
    EXPECT_EQ(scale_bounds.call(0).args, (std::vector<uint32_t>{7, f32_bits(0.0f)}));
    EXPECT_EQ(queue_draw.call(0).reg(Reg::EAX), 7u);
    EXPECT_EQ(queue_draw.call(0).reg(Reg::ESI), 7u);
    EXPECT_EQ(queue_draw.call(0).args, (std::vector<uint32_t>{kInstance, 0x11, 0x22, 0x33, 0}));
    EXPECT_EQ(call.after().eax, 0xA0A0A0A0u);  // QueueDraw's, not used
}

TEST_F(ModelDrawTest, AddDrawQueueEntryScaledStoresLargestComponentAtLeastTheMinimum) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float minimum = kTestMinimumDrawScale;
    struct Case {
        float x, y, z;
        uint32_t want;
    };
    const Case cases[] = {
        {0.5f, 2, 1, f32_bits(2)},
        {0, 0, 0, f32_bits(minimum)},
        {3, 3, 1, f32_bits(3)},
        {1, nan, 0.5f, f32_bits(1)},         // a NaN y or z is never taken
        {1, 0.5f, nan, f32_bits(1)},
        {-0.0f, 0.0f, -0.0f, f32_bits(minimum)},
        {-5, -4, -3, f32_bits(minimum)},
        {1e30f, 2e30f, -1e30f, f32_bits(2e30f)},
        {nan, 5, 6, f32_bits(nan)},          // the x starts the comparison and stays
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.x << " " << k.y << " " << k.z);
        add_entry.clear();
        put_f32s(kScale, {k.x, k.y, k.z, 99});
        GameCall call(AddDrawQueueEntryScaled);
        call.reg(Reg::EAX, kScale).reg(Reg::ECX, kNode).stack_arg(kInstance)
            .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1})
            .may_write(kNode + 40, 4);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(guest::ld32(kNode + 40), k.want);
        ASSERT_EQ(add_entry.count(), 1u);
        EXPECT_EQ(add_entry.call(0).reg(Reg::EAX), kInstance);
        EXPECT_EQ(add_entry.call(0).reg(Reg::ECX), kNode);
        EXPECT_EQ(add_entry.call(0).args, std::vector<uint32_t>{0});
    }
    // The minimum is read from the game image at each call.
    plant_f32(kMinDrawScaleConstant, 0.75f);
    put_f32s(kScale, {0.5f, 0.25f, 0.125f});
    GameCall call(AddDrawQueueEntryScaled);
    call.reg(Reg::EAX, kScale).reg(Reg::ECX, kNode).stack_arg(kInstance)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1})
        .may_write(kNode + 40, 4);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(guest::ldf(kNode + 40), 0.75f);
}

}  // namespace
