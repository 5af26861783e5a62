#include "game/frame_loop_tasks_maths/model_draw.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "guest/translated.h"
#include "support/game_harness.h"

namespace {

using namespace game;
using namespace testing_support;

constexpr uint32_t kInstance = 0x200000;
constexpr uint32_t kHeader = 0x210000;
constexpr uint32_t kNode = 0x220000;
constexpr uint32_t kScale = 0x230000;

// What a called routine saw: its registers and its first stack words.
struct Seen {
    uint32_t eax, ecx, esi, edi;
    std::vector<uint32_t> args;
};
std::vector<Seen> g_seen;

void record(int nargs) {
    guest::GuestContext& c = guest::ctx();
    Seen s{c.eax, c.ecx, c.esi, c.edi, {}};
    for (int i = 1; i <= nargs; i++) s.args.push_back(guest::ld32(c.esp + 4 * i));
    g_seen.push_back(s);
}
// Stand-ins for the render utilities and the draw queue: record, change the
// scratch registers, plain return.
void FakeScaleModelPartBounds() {
    record(2);
    guest::ctx().ecx = 0xC1C1C1C1;
    guest::ret(guest::ctx());
}
void FakeQueueDraw() {
    record(5);
    guest::ctx().eax = 0xA0A0A0A0;
    guest::ctx().edx = 0xD0D0D0D0;
    guest::ret(guest::ctx());
}
void FakeAddDrawQueueEntry() {
    record(1);
    guest::ctx().edx = 0xD1D1D1D1;
    guest::ret(guest::ctx());
}

class ModelDrawTest : public ::testing::Test {
protected:
    void SetUp() override {
        plant_maths_constants();
        static const guest::GuestFunctionEntry fakes[] = {
            {kScaleModelPartBoundsAddress, 0, FakeScaleModelPartBounds},
            {kQueueDrawAddress, 0, FakeQueueDraw},
            {kAddDrawQueueEntryAddress, 0, FakeAddDrawQueueEntry},
        };
        guest::guest_table_install(fakes, 3);
        g_seen.clear();
    }
    GameHarness h;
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
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].eax, kHeader);
    EXPECT_EQ(g_seen[0].args, (std::vector<uint32_t>{7, f32_bits(0.0f)}));
    EXPECT_EQ(g_seen[1].eax, 7u);
    EXPECT_EQ(g_seen[1].esi, 7u);
    EXPECT_EQ(g_seen[1].args, (std::vector<uint32_t>{kInstance, 0x11, 0x22, 0x33, 0}));
    EXPECT_EQ(call.after().eax, 0xA0A0A0A0u);  // QueueDraw's, not used
}

TEST_F(ModelDrawTest, AddDrawQueueEntryScaledStoresLargestComponentAtLeastTheMinimum) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float minimum = guest::ldf(kMinDrawScaleConstant);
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
        g_seen.clear();
        put_f32s(kScale, {k.x, k.y, k.z, 99});
        GameCall call(AddDrawQueueEntryScaled);
        call.reg(Reg::EAX, kScale).reg(Reg::ECX, kNode).stack_arg(kInstance)
            .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1})
            .may_write(kNode + 40, 4);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(guest::ld32(kNode + 40), k.want);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].eax, kInstance);
        EXPECT_EQ(g_seen[0].ecx, kNode);
        EXPECT_EQ(g_seen[0].args, std::vector<uint32_t>{0});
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
