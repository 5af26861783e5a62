#include "game/render_utilities/model_prepare.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/render_utilities/model_mesh.h"
#include "game/render_utilities/model_resource.h"
#include "guest/memory.h"
#include "support/model_builder.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace testing_support;
using namespace render_test;

constexpr uint32_t kBase = 0x400000;
constexpr uint32_t kHandlers = 0x500000;  // handler s at + 16 s

class ModelPrepareTest : public ::testing::Test, public RenderFixture {
protected:
    ModelBuilder b{kBase};
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> handled;  // handler index, arguments

    void SetUp() override {
        plant_f32(game::frame_loop_tasks_maths::kNegativeUnitConstant, -1.0f);
        for (uint32_t s = 0; s < 10; ++s) {
            plant_u32(kSectionHandlerTable + 4 * s, s == 6 ? 0 : kHandlers + 16 * s);
            fakes.fake(kHandlers + 16 * s, "handler").args(2).clobbers_volatiles().computes(
                [this, s](guest::GuestContext&, const FakeCall& k) { handled.push_back({s, k.args}); });
        }
    }

    uint32_t prepare(uint32_t model) {
        GameCall call(PrepareModelResource);
        call.reg(Reg::ESI, model).may_change(kSenderChanges).may_write(kBase, b.cursor() - kBase);
        EXPECT_TRUE(call.run());
        return call.after().eax;
    }

    void scale(uint32_t model, uint32_t k, float s) {
        GameCall call(ScaleModelPartBounds);
        call.reg(Reg::EAX, model).stack_arg(k).stack_arg_f32(s).may_change(kSenderChanges).may_write(kBase, b.cursor() - kBase);
        EXPECT_TRUE(call.run());
    }
};

TEST_F(ModelPrepareTest, PreparingRelocatesAndRunsHandlersOnce) {
    const uint32_t m = b.model(7, 5);
    const uint32_t s1 = b.block(1), s3 = b.block(1), s5 = b.block(1), s6 = b.block(1);
    for (uint32_t s : {s1, s3, s5, s6}) b.link(s, 0, b.alloc(16));
    b.link(m, 1, s1);
    b.link(m, 3, s3);
    b.link(m, 5, s5);
    b.link(m, 6, s6);
    b.set_setup_byte(m, 1, 2);  // handler only
    b.set_setup_byte(m, 3, 1);  // relocate, then the handler
    b.set_setup_byte(m, 4, 1);  // absent: the handler gets 0
    b.set_setup_byte(m, 6, 1);  // no handler in the table
    EXPECT_EQ(prepare(m), 5u);
    EXPECT_EQ(guest::ld32(m + kBlockRelocated), 1u);
    EXPECT_EQ(handled, (std::vector<std::pair<uint32_t, std::vector<uint32_t>>>{{1, {m, s1}}, {3, {m, s3}}, {4, {m, 0}}}));
    EXPECT_EQ(guest::ld32(s1 + kBlockRelocated), 0u);
    EXPECT_EQ(guest::ld32(s3 + kBlockRelocated), 1u);
    EXPECT_EQ(guest::ld32(s5 + kBlockRelocated), 0u);
    EXPECT_EQ(guest::ld32(s6 + kBlockRelocated), 1u);

    handled.clear();
    EXPECT_EQ(prepare(m), 5u);
    EXPECT_TRUE(handled.empty());

    // A negative part count comes back sign-extended.
    const uint32_t odd = b.model(1, -3);
    EXPECT_EQ(prepare(odd), 0xfffffffdu);
}

TEST_F(ModelPrepareTest, ScalingHidingAndTheDefaultScale) {
    const uint32_t m = b.model(1, 1);
    b.part_table(m, {2});
    b.relocate_all();
    const uint32_t p = b.part(m, 0);
    const auto spheres = [p] {
        std::vector<float> v = get_f32s(p + kPartSphere, 4);
        for (uint32_t j = 0; j < 2; ++j)
            for (float f : get_f32s(p + 144 + 32 * j + kMeshSlotSphere, 4)) v.push_back(f);
        return v;
    };
    put_f32s(p + kPartSphere, {1, 2, 3, 4});
    put_f32s(p + 144 + kMeshSlotSphere, {5, 6, 7, 8});
    put_f32s(p + 176 + kMeshSlotSphere, {-1, -2, -3, 0.5f});

    // Scale word 0.0 with byte +3 clear: the unit first, then S / 1.0.
    scale(m, 0, 2.0f);
    EXPECT_EQ(spheres(), (std::vector<float>{2, 4, 6, 8, 10, 12, 14, 16, -2, -4, -6, 1}));
    EXPECT_EQ(guest::ldf(p + kPartScale), 2.0f);
    scale(m, 0, 2.0f);  // q = 1: unchanged, the word becomes the quotient
    EXPECT_EQ(spheres(), (std::vector<float>{2, 4, 6, 8, 10, 12, 14, 16, -2, -4, -6, 1}));
    EXPECT_EQ(guest::ldf(p + kPartScale), 1.0f);

    scale(m, 0, 0.0f);  // hide: every radius negated once
    EXPECT_EQ(spheres(), (std::vector<float>{2, 4, 6, -8, 10, 12, 14, -16, -2, -4, -6, -1}));
    scale(m, 0, 0.0f);  // already hidden
    EXPECT_EQ(spheres(), (std::vector<float>{2, 4, 6, -8, 10, 12, 14, -16, -2, -4, -6, -1}));
    scale(m, 0, -1.0f);  // a negative scale flips back
    EXPECT_EQ(spheres(), (std::vector<float>{2, 4, 6, 8, 10, 12, 14, 16, -2, -4, -6, 1}));
}

TEST_F(ModelPrepareTest, PartBoundsSectionsScaleByTheLargestEntryScale) {
    const uint32_t m = b.model(1, 3);
    b.part_table(m, {0, 0, 0});
    const uint32_t source = b.block(3);
    const auto entry = [&](std::vector<float> scales) {
        const uint32_t e = b.block(static_cast<uint32_t>(scales.size()));
        for (uint32_t n = 0; n < scales.size(); ++n) {
            const uint32_t s = b.alloc(48);
            put_u32s(s, {0, 0x10, 0, 0, 0, 0x20, 0, 0x30, 0, 0x40});
            guest::stf(s + kBoundsEntryScale, scales[n]);
            b.link(e, n, s);
        }
        return e;
    };
    b.link(source, 1, entry({0.5f, 0.25f}));
    b.link(source, 2, entry({0.5f, 3.0f}));
    b.relocate(m);
    b.relocate(b.child(m, 0));
    b.relocate(source);
    for (uint32_t k = 0; k < 3; ++k) {
        guest::stf(b.part(m, k) + kPartScale, 1.0f);
        put_f32s(b.part(m, k) + kPartSphere, {1, 1, 1, 1});
    }
    GameCall call(HandlePartScaleSection);
    call.stack_arg(m).stack_arg(source).may_change(kSenderChanges).may_write(kBase, b.cursor() - kBase);
    EXPECT_TRUE(call.run());
    EXPECT_EQ(guest::ld8(b.part(m, 0) + kPartFlag), 0u);
    EXPECT_EQ(guest::ld8(b.part(m, 1) + kPartFlag), 1u);
    EXPECT_EQ(get_f32s(b.part(m, 1) + kPartSphere, 4), (std::vector<float>{1, 1, 1, 1}));  // the unit wins
    EXPECT_EQ(get_f32s(b.part(m, 2) + kPartSphere, 4), (std::vector<float>{3, 3, 3, 3}));
    const uint32_t sub = b.child(b.child(source, 1), 0);
    EXPECT_EQ(get_u32s(sub + 4, 9), (std::vector<uint32_t>{0x10 + sub, 0, 0, 0, sub + 0x20, 0, sub + 0x30, 0, sub + 0x40}));
}

TEST_F(ModelPrepareTest, ExtraDataRelocatesItsBlockSubSections) {
    const uint32_t m = b.model(8, 1);
    const uint32_t extra = b.block(6);
    std::vector<uint32_t> subs;
    for (uint32_t j = 0; j < 6; ++j) {
        subs.push_back(b.block(1));
        b.link(subs.back(), 0, b.alloc(16));
        b.link(extra, j, subs.back());
    }
    b.link(m, 7, extra);
    b.relocate(m);
    b.relocate(extra);
    GameCall call(HandleExtraDataSection);
    call.stack_arg(m).stack_arg(0x12345678).may_change(kSenderChanges).may_write(kBase, b.cursor() - kBase);
    EXPECT_TRUE(call.run());
    std::vector<uint32_t> flags;
    for (uint32_t s : subs) flags.push_back(guest::ld32(s + kBlockRelocated));
    EXPECT_EQ(flags, (std::vector<uint32_t>{1, 0, 1, 1, 0, 1}));
}

TEST_F(ModelPrepareTest, TheMeshHandlerContinuesIntoBinding) {
    FakeFunction& bind = fakes.fake(kBindModelResourcesAddress, "BindModelResources").args(2).clobbers_volatiles().sets(Reg::EAX, 9);
    GameCall call(HandleMeshSection);
    call.stack_arg(0x1111).stack_arg(0x2222).may_change(kSenderChanges);
    EXPECT_TRUE(call.run());
    ASSERT_EQ(bind.count(), 1u);
    EXPECT_EQ(bind.call(0).args, (std::vector<uint32_t>{0x1111, 0x2222}));
    EXPECT_EQ(call.after().eax, 9u);
}

}  // namespace
