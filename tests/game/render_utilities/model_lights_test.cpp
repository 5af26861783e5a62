#include "game/render_utilities/model_lights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "game/frame_loop_tasks_maths/base_matrix.h"
#include "game/render_utilities/d3d_entries.h"
#include "game/render_utilities/device_shadows.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace game::xdk_direct3d;
using namespace testing_support;
using namespace render_test;

constexpr uint32_t kSet = 0x350000;
constexpr uint32_t kRecords = 0x350100;
constexpr uint32_t kTableBytes = kLightSlotCount * kLightSlotSize;
constexpr uint32_t kAmbientShadow = shadow::kRenderStates + 4 * 115;

uint32_t slot_at(uint32_t i) { return kLightTable + kLightSlotSize * i; }
uint32_t record_at(uint32_t i) { return kRecords + kLightRecordSize * i; }

// A record of type `type` whose floats say which record and field they are.
void plant_record(uint32_t i, uint32_t type, int32_t pitch = 0, int32_t yaw = 32768) {
    const uint32_t r = record_at(i);
    for (uint32_t f = 4; f < kLightRecordSize; f += 4) guest::stf(r + f, static_cast<float>(100 * i + f));
    guest::st32(r + kLightRecordType, type);
    guest::st32(r + kLightRecordPitch, static_cast<uint32_t>(pitch));
    guest::st32(r + kLightRecordYaw, static_cast<uint32_t>(yaw));
}

class ModelLightsTest : public ::testing::Test, public RenderFixture {
protected:
    void SetUp() override {
        fill_random(kLightTable, kTableBytes, 9);
        guest::st32(shadow::kWorldTransform, game::frame_loop_tasks_maths::kBaseMatrix);
        guest::st32(kAmbientShadow, 0xFF000000);
        guest::st32(kLightAmbientColour, 0xFF000000);
    }

    ::testing::AssertionResult apply(int32_t count, bool ambient_changes = false) {
        guest::st32(kSet, static_cast<uint32_t>(count));
        guest::st32(kSet + 4, kRecords);
        GameCall call(ApplyModelLights);
        call.stack_arg(kSet).may_change(kSenderChanges).may_write(kLightTable, kTableBytes)
            .may_write(kLightAmbientColour, 4);
        if (ambient_changes) {
            call.may_write(kAmbientShadow, 4).may_write(library_render_state(115), 4).may_write(kD3dDirtyFlags, 4);
        }
        return call.run();
    }

    std::vector<std::string> enables() {
        std::vector<std::string> out;
        for (const D3dCall& k : d3d.calls_to(kD3DDevice_LightEnableAddress)) out.push_back(k.text());
        return out;
    }
};

// Count 0 switches all eight slots off and leaves the ambient colour alone.
TEST_F(ModelLightsTest, EmptySetSwitchesEverythingOff) {
    ASSERT_TRUE(apply(0));
    EXPECT_EQ(enables(), (std::vector<std::string>{"LightEnable 0 0", "LightEnable 1 0", "LightEnable 2 0",
                                                   "LightEnable 3 0", "LightEnable 4 0", "LightEnable 5 0",
                                                   "LightEnable 6 0", "LightEnable 7 0"}));
    EXPECT_TRUE(d3d.calls_to(kD3DDevice_SetLightAddress).empty());
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(guest::ld32(slot_at(i) + kLightSlotOn), 0u);
}

// A negative count counts as 0: nothing below the table is written.
TEST_F(ModelLightsTest, NegativeCountCountsAsZero) {
    ASSERT_TRUE(apply(-5));
    EXPECT_EQ(enables().size(), 8u);
    EXPECT_TRUE(d3d.calls_to(kD3DDevice_SetLightAddress).empty());
}

// Three records fill slots 0..2, which go to the device; 3..7 go off. The
// light handed to SetLight is the slot's Direct3D light with no ambient.
TEST_F(ModelLightsTest, ThreeRecordsFillThreeSlots) {
    for (uint32_t i = 0; i < 3; ++i) plant_record(i, i + 1);
    std::vector<std::vector<uint32_t>> lights;
    d3d.on_call(kD3DDevice_SetLightAddress, [&](guest::GuestContext&, const D3dCall& k) {
        lights.push_back(get_u32s(k.args[1], 26));
    });
    ASSERT_TRUE(apply(3, true));
    EXPECT_EQ(enables(), (std::vector<std::string>{"LightEnable 0 1", "LightEnable 1 1", "LightEnable 2 1",
                                                   "LightEnable 3 0", "LightEnable 4 0", "LightEnable 5 0",
                                                   "LightEnable 6 0", "LightEnable 7 0"}));
    ASSERT_EQ(lights.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const uint32_t slot = slot_at(i);
        std::vector<uint32_t> want = get_u32s(slot, 26);
        for (uint32_t a = 0; a < 3; ++a) want[kD3dLightAmbient / 4 + a] = f32_bits(0.0f);
        EXPECT_EQ(lights[i], want);
        const uint32_t r = record_at(i);
        // The type words of the record's types 1, 2, 3 (planted 3, 1, 2).
        EXPECT_EQ(guest::ld32(slot + kD3dLightType), (std::vector<uint32_t>{3, 1, 2})[i]);
        EXPECT_EQ(guest::ld32(slot + kLightSlotOn), 1u);
        for (uint32_t c = 0; c < 3; ++c) {
            EXPECT_EQ(guest::ldf(slot + kLightSlotSpecularFactor + 4 * c), 0.5f);
            EXPECT_EQ(guest::ldf(slot + kD3dLightDiffuse + 4 * c), guest::ldf(r + kLightRecordDiffuse + 4 * c));
            EXPECT_EQ(guest::ldf(slot + kD3dLightSpecular + 4 * c), guest::ldf(r + kLightRecordDiffuse + 4 * c) * 0.5f);
            EXPECT_EQ(guest::ld32(slot + kD3dLightPosition + 4 * c), guest::ld32(r + kLightRecordPosition + 4 * c));
            EXPECT_EQ(guest::ld32(slot + kD3dLightAttenuation + 4 * c), guest::ld32(r + kLightRecordAttenuation + 4 * c));
        }
        EXPECT_EQ(guest::ld32(slot + kD3dLightRange), guest::ld32(r + kLightRecordRange));
    }
    // Only the cone light (type 3) takes the falloff and the cone angles.
    EXPECT_EQ(guest::ldf(slot_at(2) + kD3dLightFalloff), 1.0f);
    EXPECT_EQ(guest::ld32(slot_at(2) + kD3dLightTheta), guest::ld32(record_at(2) + kLightRecordInnerCone));
    EXPECT_EQ(guest::ld32(slot_at(2) + kD3dLightPhi), guest::ld32(record_at(2) + kLightRecordOuterCone));
}

// The ambient colour: each channel times the scale (100 here), truncated, its
// low 8 bits (300 -> 0x2C), alpha 0xFF; sent once, not again when unchanged.
TEST_F(ModelLightsTest, AmbientColourKeepsLowBitsAndIsSentOnce) {
    plant_record(0, 1);
    put_f32s(record_at(0) + kLightRecordAmbient, {3.0f, 1.0f, 0.5f});
    ASSERT_TRUE(apply(1, true));
    EXPECT_EQ(guest::ld32(kLightAmbientColour), 0xFF2C6432u);
    EXPECT_EQ(guest::ld32(kAmbientShadow), 0xFF2C6432u);
    EXPECT_EQ(guest::ld32(library_render_state(115)), 0xFF2C6432u);
    EXPECT_EQ(guest::ld32(kD3dDirtyFlags), kDirtyBefore | 0x1000);
    ASSERT_TRUE(apply(1, false));
}

// Direction from yaw and pitch (2 pi / 65536 per unit): yaw 32768 looks along
// +z, 49152 along +x; pitch 16384 straight down.
TEST_F(ModelLightsTest, LightDirections) {
    struct Row {
        int32_t pitch, yaw;
        float x, y, z;
    };
    const Row rows[] = {{0, 32768, 0, 0, 1}, {0, 49152, 1, 0, 0}, {16384, 32768, 0, -1, 0}, {0, 0, 0, 0, -1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.yaw);
        plant_record(0, 2, row.pitch, row.yaw);
        GameCall call(SetupModelLight);
        call.reg(Reg::EAX, 0).reg(Reg::ESI, record_at(0)).may_change(kSenderChanges)
            .may_write(kLightTable, kTableBytes).may_write(kLightAmbientColour, 4);
        ASSERT_TRUE(call.run());
        const std::vector<float> d = get_f32s(slot_at(0) + kD3dLightDirection, 3);
        EXPECT_NEAR(d[0], row.x, 1e-6);
        EXPECT_NEAR(d[1], row.y, 1e-6);
        EXPECT_NEAR(d[2], row.z, 1e-6);
    }
}

// Type 0 switches the slot off and writes nothing more; a type above 3 keeps
// the slot's type word and switch but is filled otherwise; index 8 is ignored.
TEST_F(ModelLightsTest, TypesOutsideTheSetUps) {
    plant_record(1, 0);
    guest::st32(slot_at(1) + kLightSlotOn, 1);
    GameCall off(SetupModelLight);
    off.reg(Reg::EAX, 1).reg(Reg::ESI, record_at(1)).may_change(kSenderChanges)
        .expect_written_u32(slot_at(1) + kD3dLightType, {0}).expect_written_u32(slot_at(1) + kLightSlotOn, {0});
    ASSERT_TRUE(off.run());

    plant_record(2, 7);
    guest::st32(slot_at(2) + kD3dLightType, 0x77);
    guest::st32(slot_at(2) + kLightSlotOn, 0);
    GameCall odd(SetupModelLight);
    odd.reg(Reg::EAX, 2).reg(Reg::ESI, record_at(2)).may_change(kSenderChanges).may_write(slot_at(2) + 4, 116);
    ASSERT_TRUE(odd.run());
    EXPECT_EQ(guest::ld32(slot_at(2) + kD3dLightType), 0x77u);
    EXPECT_EQ(guest::ld32(slot_at(2) + kLightSlotOn), 0u);
    EXPECT_EQ(guest::ld32(slot_at(2) + kD3dLightRange), guest::ld32(record_at(2) + kLightRecordRange));

    GameCall beyond(SetupModelLight);
    beyond.reg(Reg::EAX, 8).reg(Reg::ESI, record_at(0)).may_change(kSenderChanges);
    ASSERT_TRUE(beyond.run());
}

// The world transform is reset to the base matrix only when another is set.
TEST_F(ModelLightsTest, WorldTransformResetOnlyWhenChanged) {
    const uint32_t base = game::frame_loop_tasks_maths::kBaseMatrix;
    fill_random(base, 64, 4);
    guest::st32(shadow::kWorldTransform, 0x123400);
    std::vector<uint8_t> bytes(64);
    guest::copy_out(bytes.data(), base, 64);
    GameCall call(ApplyLightTable);
    call.may_change(kSenderChanges).expect_written(kDevice + kD3dDeviceWorldTransform, bytes)
        .expect_written_u32(shadow::kWorldTransform, {base}).expect_written_u32(kD3dDirtyFlags, {kDirtyBefore | 0x200})
        .may_write(kLightTable, kTableBytes);
    ASSERT_TRUE(call.run());
    GameCall again(ApplyLightTable);
    again.may_change(kSenderChanges);
    ASSERT_TRUE(again.run());
}

}  // namespace
