#include "game/render_utilities/model_mesh.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/render_utilities/model_resource.h"
#include "game/render_utilities/packed_resources.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "support/model_builder.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace testing_support;
using namespace render_test;

constexpr uint32_t kBase = 0x400000;
constexpr uint32_t kObject = 0x3f0100;

// Headers of the file, in the order binding consumes them.
enum Header : size_t { T0, T1, T2, P0G0V0, P0G0V1, P0G0Index, P0G1V, P0M0Push, P0M2Index, P1G0V, P1G0Index, P1M0Index, kHeaders };

class BindModelTest : public ::testing::Test, public RenderFixture {
protected:
    ModelBuilder b{kBase};
    FakeFunction* protect = nullptr;
    uint32_t malloc_result = kObject;
    uint32_t model = 0, file = 0;
    std::vector<std::vector<uint32_t>> mesh_offsets;

    const std::vector<GeometrySpec> geometries0 = {{.headers = 2}, {.headers = 1, .index_buffer = 0x777}};
    const std::vector<MeshSpec> meshes0 = {
        {.geometry = 1, .kind = 0, .textures = {2, -1}, .hooks = {1, 3}},
        {.geometry = 0, .kind = 2, .resource = 0x40, .lit = true, .textures = {}, .hooks = {}, .draw_switch = 0},
        {.geometry = 0, .kind = 1, .textures = {0}, .hooks = {2}},
    };
    const std::vector<GeometrySpec> geometries1 = {{}};
    const std::vector<MeshSpec> meshes1 = {{.kind = 1, .textures = {}, .hooks = {}}};

    void SetUp() override {
        plant_header_size_tables();
        plant_u32(kPackedResourceFileClass, kDeletePackedResourceFileAddress);
        b.install_resource_types(fakes);
        protect = &fakes.fake(game::xdk_system::kSetPhysicalProtectionAddress, "SetPhysicalProtection")
                       .args(3).releases(12).clobbers_volatiles();
        fakes.fake(game::frame_loop_tasks_maths::kmallocAddress, "malloc").clobbers_volatiles().computes(
            [this](guest::GuestContext& c, const FakeCall&) { c.eax = malloc_result; });
        fakes.fake(game::frame_loop_tasks_maths::kfreeAddress, "free").clobbers_volatiles();
    }

    void build(uint32_t flags, uint32_t range_offset) {
        model = b.model(2, 2);
        b.part_table(model, {3, 1});
        std::vector<PackedHeader> headers(kHeaders);
        for (size_t i = 0; i < kHeaders; ++i) {
            headers[i].type = i <= T2 ? 3 : 5;
            headers[i].data = 0x10 * static_cast<uint32_t>(i + 1);
        }
        for (size_t i : {P0G0Index, P1G0Index}) headers[i].type = 6;
        for (size_t i : {P0M0Push, P0M2Index, P1M0Index}) {
            headers[i].type = 7;
            headers[i].data_bytes = 0x100 + static_cast<uint32_t>(i);
        }
        headers[P0M0Push].common = 0x20000;
        file = b.packed_file({texture_block_body(flags, 3, range_offset, 0x80), part_block_body(geometries0, meshes0),
                              part_block_body(geometries1, meshes1)},
                             headers, 0x200);
        b.relocate_all();
        mesh_offsets = {part_block_mesh_offsets(geometries0, meshes0), part_block_mesh_offsets(geometries1, meshes1)};
    }

    uint32_t mesh(size_t part, size_t j) const { return b.user_block(part + 1) + mesh_offsets[part][j]; }
    uint32_t geometry(size_t part, size_t g) const { return b.user_block(part + 1) + 16 + 32 * static_cast<uint32_t>(g); }
    uint32_t data(size_t header) const { return file + guest::ld32(file + 8) + 0x10 * static_cast<uint32_t>(header + 1); }

    GameCall bind() {
        GameCall call(BindModelResources);
        call.stack_arg(model).stack_arg(file).may_change(kSenderChanges).may_write(file, guest::ld32(file + 4))
            .may_write(kObject, 32);
        for (uint32_t k = 0; k < 2; ++k) call.may_write(b.part(model, k), 144 + 32 * 3);
        return call;
    }
};

TEST_F(BindModelTest, EveryIndexBecomesTheHeaderItNames) {
    build(60, 0);
    GameCall call = bind();
    EXPECT_TRUE(call.run());
    EXPECT_EQ(call.after().eax, kObject);  // the deletion's result

    const uint32_t p0 = b.part(model, 0), p1 = b.part(model, 1);
    EXPECT_EQ(guest::ld32(b.user_block(0) + kTextureBlockFirst), b.header(T0));
    EXPECT_EQ(guest::ld32(p0 + kPartUserBlock), b.user_block(1));
    EXPECT_EQ(guest::ld32(p1 + kPartUserBlock), b.user_block(2));

    // Geometries: the vertex header, the skipped extra ones, the index buffer.
    EXPECT_EQ(guest::ld32(geometry(0, 0) + kGeometryVertexBuffer), b.header(P0G0V0));
    EXPECT_EQ(guest::ld32(geometry(0, 0) + kGeometryIndexBuffer), b.header(P0G0Index));
    EXPECT_EQ(guest::ld32(geometry(0, 1) + kGeometryVertexBuffer), b.header(P0G1V));
    EXPECT_EQ(guest::ld32(geometry(0, 1) + kGeometryIndexBuffer), 0x777u);  // set in the file: no header taken
    EXPECT_EQ(guest::ld32(geometry(1, 0) + kGeometryIndexBuffer), b.header(P1G0Index));

    struct MeshCase {
        size_t part, j, geometry;
        uint32_t resource;
        std::vector<uint32_t> textures;
        uint8_t hook3;
    };
    const MeshCase cases[] = {
        {0, 0, 1, b.header(P0M0Push), {b.header(T2), 0}, 1},
        {0, 1, 0, 0x40, {}, 0},  // kind 2 keeps its offset; lit: items would start at +176
        {0, 2, 0, b.header(P0M2Index), {b.header(T0)}, 0},
        {1, 0, 0, b.header(P1M0Index), {}, 0},
    };
    for (const MeshCase& k : cases) {
        SCOPED_TRACE(testing::Message() << "part " << k.part << " mesh " << k.j);
        const uint32_t m = mesh(k.part, k.j);
        const uint32_t part = b.part(model, static_cast<uint32_t>(k.part));
        EXPECT_EQ(guest::ld32(part + 144 + 32 * k.j + kMeshSlotMesh), m);
        EXPECT_EQ(guest::ld8(part + 144 + 32 * k.j + kMeshSlotHook3), k.hook3);
        EXPECT_EQ(guest::ld32(m + kMeshGeometry), geometry(k.part, k.geometry));
        EXPECT_EQ(guest::ld32(m + kMeshResource), k.resource);
        EXPECT_EQ(guest::ld32(m + kMeshDrawSwitch), 1u);  // flags 60: every mesh drawable
        for (size_t n = 0; n < k.textures.size(); ++n)
            EXPECT_EQ(guest::ld32(m + kMeshSize + 64 * n + kStageTexture), k.textures[n]) << "item " << n;
    }
    EXPECT_EQ(guest::ld8(p0 + kPartHook3), 1u);
    EXPECT_EQ(guest::ld8(p1 + kPartHook3), 0u);

    // Ranges per mesh of kind 0 or 1, in binding order.
    ASSERT_EQ(protect->count(), 3u);
    const size_t ranged[] = {P0M0Push, P0M2Index, P1M0Index};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(protect->call(i).args, (std::vector<uint32_t>{data(ranged[i]), 0x100 + static_cast<uint32_t>(ranged[i]), 0x404}));
}

TEST_F(BindModelTest, AModelRangeIsSetOnceAndOtherFlagsKeepTheDrawSwitch) {
    build(61, 0x180);
    GameCall call = bind();
    EXPECT_TRUE(call.run());
    ASSERT_EQ(protect->count(), 1u);
    EXPECT_EQ(protect->call(0).args, (std::vector<uint32_t>{file + 0x180, 0x80, 0x404}));
    EXPECT_EQ(guest::ld32(mesh(0, 0) + kMeshDrawSwitch), 1u);
    EXPECT_EQ(guest::ld32(mesh(0, 1) + kMeshDrawSwitch), 0u);
}

TEST_F(BindModelTest, AForeignFileOrNoMemoryBindsNothing) {
    build(60, 0);
    guest::st32(file, 0x12345678);
    GameCall foreign(BindModelResources);
    foreign.stack_arg(model).stack_arg(file).may_change(kSenderChanges).may_write(kObject, 32);
    EXPECT_TRUE(foreign.run());
    EXPECT_EQ(foreign.after().eax, 0u);

    guest::st32(file, 0x30525058);
    malloc_result = 0;
    GameCall no_memory(BindModelResources);
    no_memory.stack_arg(model).stack_arg(file).may_change(kSenderChanges);
    EXPECT_TRUE(no_memory.run());
    EXPECT_EQ(no_memory.after().eax, 0u);
    EXPECT_EQ(protect->count(), 0u);
}

}  // namespace
