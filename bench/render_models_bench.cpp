// Model drawing and preparation through the game's own calling sequence: a
// mesh drawn again with every state already in the shadows, a model node
// created and freed, and a 64-mesh model prepared and bound. The Direct3D
// entry points and the library routines around them are empty stand-ins, so
// the figures are the game-side cost alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/registration.h"
#include "game/render_utilities/d3d_entries.h"
#include "game/render_utilities/model_mesh.h"
#include "game/render_utilities/model_mesh_draw.h"
#include "game/render_utilities/model_nodes.h"
#include "game/render_utilities/model_prepare.h"
#include "game/render_utilities/model_resource.h"
#include "game/render_utilities/packed_resources.h"
#include "game/unwritten.h"
#include "guest/translated.h"
#include "support/game_harness.h"
#include "support/guest_memory.h"
#include "support/model_builder.h"

namespace {

using namespace game::render_utilities;
using namespace game::xdk_direct3d;

constexpr uint32_t kCaller = 0x308ce0;  // a return address in the game's code range
constexpr uint32_t kMesh = 0x450000;
constexpr uint32_t kGeometry = 0x451000;
constexpr uint32_t kIndexBuffer = 0x452000;
constexpr uint32_t kTriple = 0x453000;
constexpr uint32_t kOwner = 0x454000;
constexpr uint32_t kModelBase = 0x480000;
constexpr uint32_t kObject = 0x470000;  // what the stand-in malloc hands out
constexpr uint32_t kDevice = 0x600000;

// Empty stand-ins: return, releasing N bytes of stack arguments, EAX = 0.
template <uint32_t N>
void Stub() {
    guest::GuestContext& c = guest::ctx();
    c.eax = 0;
    guest::ret(c, N);
}
void Malloc() {
    guest::GuestContext& c = guest::ctx();
    c.eax = kObject;
    guest::ret(c);
}
void ResourceType() {  // every header of the synthetic files is a texture-sized one
    guest::GuestContext& c = guest::ctx();
    c.eax = 3;
    guest::ret(c);
}

void prepare() {
    static testing_support::GuestMemory* memory = nullptr;
    static std::vector<guest::GuestFunctionEntry> rows;
    if (!memory) {
        memory = new testing_support::GuestMemory();
        rows = testing_support::library_rows(game::render_utilities::register_functions);
        const std::vector<guest::GuestFunctionEntry> stubs = {
            {kD3DDevice_SetVertexShaderAddress, Stub<4>, "SetVertexShader"},
            {kD3DDevice_SetStreamSourceAddress, Stub<4>, "SetStreamSource"},
            {kD3DDevice_SetRenderState_SimpleAddress, Stub<0>, "SetRenderState_Simple"},
            {kD3DDevice_SetRenderState_CullModeAddress, Stub<4>, "SetRenderState_CullMode"},
            {kD3DDevice_SetRenderState_VertexBlendAddress, Stub<4>, "SetRenderState_VertexBlend"},
            {kD3DDevice_SetRenderState_StencilEnableAddress, Stub<4>, "SetRenderState_StencilEnable"},
            {kD3DDevice_SetRenderState_ZEnableAddress, Stub<4>, "SetRenderState_ZEnable"},
            {kD3DDevice_SetTextureAddress, Stub<4>, "SetTexture"},
            {kD3DDevice_SetTextureState_TexCoordIndexAddress, Stub<4>, "SetTextureState_TexCoordIndex"},
            {kD3DDevice_SetTransformAddress, Stub<0>, "SetTransform"},
            {kD3DDevice_DrawIndexedVerticesAddress, Stub<12>, "DrawIndexedVertices"},
            {kD3DResource_GetTypeAddress, ResourceType, "D3DResource_GetType"},
            {game::xdk_system::kSetPhysicalProtectionAddress, Stub<12>, "SetPhysicalProtection"},
            {game::frame_loop_tasks_maths::kmallocAddress, Malloc, "malloc"},
            {game::frame_loop_tasks_maths::kfreeAddress, Stub<0>, "free"},
            {kCreateNodeDynamicBuffersAddress, Stub<0>, "CreateNodeDynamicBuffers"},
            {kCreateNodeMotionsAddress, Stub<0>, "CreateNodeMotions"},
        };
        rows.insert(rows.end(), stubs.begin(), stubs.end());
        // The library's own rows for the C runtime the code reaches directly.
        for (const auto& r : testing_support::library_rows(game::frame_loop_tasks_maths::register_functions)) rows.push_back(r);
    }
    guest::guest_table_install(rows.data(), rows.size());
    guest::BuildFlatDispatch();
    testing_support::GuestMemory::reset_context();
    testing_support::plant_f32(game::frame_loop_tasks_maths::kUnitConstant, 1.0f);
    testing_support::plant_f32(game::frame_loop_tasks_maths::kNegativeUnitConstant, -1.0f);
    testing_support::plant_u32(kD3dDevice, kDevice);
    testing_support::plant_u32(kPackedResourceFileClass, kDeletePackedResourceFileAddress);
    testing_support::plant_u32(kSectionHandlerTable + 4 * kSectionPackedFile, kHandleMeshSectionAddress);
    testing_support::plant_header_size_tables();
}

// A mesh drawn with the states its previous draw left in the shadows.
void BM_DrawModelMeshRepeat(benchmark::State& state) {
    prepare();
    guest::GuestContext& c = guest::ctx();
    guest::fill(kMesh, 0, 0x200);
    guest::st32(kMesh + kMeshGeometry, kGeometry);
    guest::st32(kMesh + kMeshDrawKind, kDrawKindGeometryIndices);
    guest::st32(kMesh + kMeshIndexBytes, 96);
    guest::st32(kMesh + kMeshDrawSwitch, 1);
    guest::st32(kMesh + kMeshItemCount, 1);
    guest::st32(kMesh + kMeshSize + kStageTexture, 0x490000);
    guest::st32(kGeometry + kGeometryVertexShader, 0x42);
    guest::st32(kGeometry + kGeometryIndexBuffer, kIndexBuffer);
    guest::fill(kTriple, 0, kTripleSize);
    const auto draw = [&c] {
        guest::push32(c, std::bit_cast<uint32_t>(1.0f));
        guest::push32(c, kTriple);
        guest::push32(c, kMesh);
        guest::call(c, DrawModelMesh, kCaller);
        c.esp += 12;
    };
    draw();
    for (auto _ : state) draw();
}
BENCHMARK(BM_DrawModelMeshRepeat);

// A node of a model without node trees or pose buffers, created and freed.
void BM_CreateFreeModelNode(benchmark::State& state) {
    prepare();
    guest::GuestContext& c = guest::ctx();
    guest::fill(kModelNodePool, 0, kModelNodeCount * kModelNodeSize);
    guest::st32(kModelNodeCreateHook, 0);
    guest::st32(kModelNodeReleaseHook, 0);
    testing_support::ModelBuilder b(kModelBase);
    const uint32_t model = b.model(10, 4);
    b.part_table(model, {1, 1, 1, 1});
    b.relocate_all();
    guest::st32(kOwner + kOwnerNodes, 0);
    for (auto _ : state) {
        c.eax = kOwner;
        c.ecx = model;
        guest::push32(c, 2);
        guest::call(c, CreateModelNode, kCaller);
        c.esp += 4;
        c.edx = c.eax;
        c.eax = kOwner;
        guest::call(c, FreeModelNode, kCaller);
    }
}
BENCHMARK(BM_CreateFreeModelNode);

// A model of 8 parts with 8 meshes each, prepared: its packed file resolved
// and every mesh bound.
void BM_PrepareModel64(benchmark::State& state) {
    prepare();
    guest::GuestContext& c = guest::ctx();
    using testing_support::GeometrySpec;
    using testing_support::MeshSpec;
    const std::vector<GeometrySpec> geometries = {{}};
    const std::vector<MeshSpec> meshes(8, MeshSpec{.textures = {1}, .hooks = {}});
    std::vector<std::vector<uint32_t>> blocks = {testing_support::texture_block_body(60, 4)};
    for (int p = 0; p < 8; ++p) blocks.push_back(testing_support::part_block_body(geometries, meshes));
    const std::vector<testing_support::PackedHeader> headers(4 + 8 * (2 + 8));
    for (auto _ : state) {
        state.PauseTiming();
        testing_support::ModelBuilder b(kModelBase);
        const uint32_t model = b.model(2, 8);
        b.part_table(model, std::vector<uint32_t>(8, 8));
        b.link(model, kSectionPackedFile, b.packed_file(blocks, headers));
        b.set_setup_byte(model, kSectionPackedFile, 2);
        state.ResumeTiming();
        c.esi = model;
        guest::call(c, PrepareModelResource, kCaller);
        benchmark::DoNotOptimize(c.eax);
    }
}
BENCHMARK(BM_PrepareModel64)->Unit(benchmark::kMicrosecond);

}  // namespace
