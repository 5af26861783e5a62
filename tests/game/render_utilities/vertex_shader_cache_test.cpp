#include "game/render_utilities/vertex_shader_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "game/render_utilities/d3d_entries.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace game::xdk_direct3d;
using namespace testing_support;
using namespace render_test;

constexpr uint32_t kDefinition = 0x340000;  // a 240-byte pixel-shader definition
constexpr uint32_t kOtherDefinition = 0x340100;
constexpr uint32_t kDeclaration = 0x341000;
constexpr uint32_t kMicrocode = 0x342000;
constexpr uint32_t kHeap = 0x380000;         // attributed memory the fake hands out
constexpr uint32_t kHeapSize = 0x10000;
constexpr uint32_t kShaderObjects = 0x390000;  // vertex shader objects; handle = object + 1
constexpr uint32_t kCacheBytes = kVertexShaderCacheCount * kVertexShaderEntrySize;

uint32_t entry_at(uint32_t i) { return kVertexShaderCache + kVertexShaderEntrySize * i; }

class VertexShaderCacheTest : public ::testing::Test, public RenderFixture {
protected:
    void SetUp() override {
        fill_random(kVertexShaderCache, kCacheBytes, 5);
        for (uint32_t i = 0; i < kVertexShaderCacheCount; ++i) guest::st32(entry_at(i), 0);
        fill_random(kDefinition, 0x200, 6);
        d3d.alloc_region(kHeap, kHeapSize);
        d3d.vertex_shader_handles.clear();
        for (uint32_t i = 0; i < 20; ++i) {
            d3d.vertex_shader_handles.push_back(kShaderObjects + 16 * i + 1);
            guest::st32(kShaderObjects + 16 * i, 1);  // the object's own count
        }
    }

    uint32_t acquire(uint32_t definition, uint32_t declaration, uint32_t microcode) {
        GameCall call(AcquireVertexShader);
        call.reg(Reg::EAX, definition).reg(Reg::EDX, declaration).stack_arg(microcode).may_change(kSenderChanges)
            .may_write(kVertexShaderCache, kCacheBytes).may_write(kHeap, kHeapSize)
            .may_write(kShaderObjects, 0x200);  // the handle goes through the fake
        EXPECT_TRUE(call.run());
        return call.after().eax;
    }

    uint32_t release(uint32_t entry) {
        GameCall call(ReleaseResourceRef);
        call.reg(Reg::EAX, entry).may_change(kSenderChanges)
            .may_write(kVertexShaderCache, kCacheBytes).may_write(kHeap, kHeapSize).may_write(kShaderObjects, 0x200);
        EXPECT_TRUE(call.run());
        return call.after().eax;
    }
};

// One triple shares one entry: created once, released with the last reference.
TEST_F(VertexShaderCacheTest, SharedEntryLivesUntilTheLastRelease) {
    const uint32_t e = acquire(kDefinition, kDeclaration, kMicrocode);
    ASSERT_EQ(e, entry_at(0));
    EXPECT_EQ(get_u32s(e, 6), (std::vector<uint32_t>{1, kDeclaration, kMicrocode, kShaderObjects + 1, kDefinition, kHeap}));
    EXPECT_EQ(d3d.texts(), (std::vector<std::string>{"CreateVertexShader 341000 342000 C05E54 0",
                                                     "AllocAttributedMemory FC 24800000"}));
    // The pixel shader object: count 1, owned, the pointer to its copy, the copy.
    EXPECT_EQ(get_u32s(kHeap, 3), (std::vector<uint32_t>{1, 1, kHeap + 12}));
    EXPECT_EQ(get_u32s(kHeap + 12, 60), get_u32s(kDefinition, 60));

    EXPECT_EQ(acquire(kDefinition, kDeclaration, kMicrocode), e);
    EXPECT_EQ(guest::ld32(e), 2u);
    d3d.clear();
    EXPECT_EQ(release(e), 0u);
    EXPECT_EQ(guest::ld32(e), 1u);
    EXPECT_TRUE(d3d.calls().empty());
    EXPECT_EQ(release(e), 0u);
    EXPECT_EQ(d3d.texts(), (std::vector<std::string>{"FreeAttributedMemory 390000 24800000",
                                                     "FreeAttributedMemory 380000 24800000"}));
    EXPECT_EQ(guest::ld32(e), 0u);
    EXPECT_EQ(guest::ld32(kShaderObjects), 0u);
    EXPECT_EQ(guest::ld32(kHeap), 0u);
    // A free entry cannot be released again, nor can entry 0.
    d3d.clear();
    EXPECT_EQ(release(e), 0xFFFFFFFFu);
    EXPECT_EQ(release(0), 0xFFFFFFFFu);
    EXPECT_TRUE(d3d.calls().empty());
}

// Keys are addresses: another definition takes a second entry with a second
// vertex shader; only what the keys name is made.
TEST_F(VertexShaderCacheTest, EachTripleHasItsOwnEntry) {
    EXPECT_EQ(acquire(kDefinition, kDeclaration, kMicrocode), entry_at(0));
    EXPECT_EQ(acquire(kOtherDefinition, kDeclaration, kMicrocode), entry_at(1));
    EXPECT_EQ(d3d.calls_to(kD3DDevice_CreateVertexShaderAddress).size(), 2u);
    d3d.clear();
    const uint32_t ps_only = acquire(kDefinition, 0, kMicrocode);
    EXPECT_EQ(d3d.texts(), (std::vector<std::string>{"AllocAttributedMemory FC 24800000"}));
    EXPECT_EQ(guest::ld32(ps_only + kVertexShaderEntryHandle), 0u);
    d3d.clear();
    const uint32_t vs_only = acquire(0, kDeclaration, kMicrocode);
    EXPECT_EQ(d3d.texts(), (std::vector<std::string>{"CreateVertexShader 341000 342000 C05E9C 0"}));
    EXPECT_EQ(guest::ld32(vs_only + kVertexShaderEntryPixelShader), 0u);
}

// A released entry is the next one taken, whatever the keys; the 17th distinct
// request finds no entry.
TEST_F(VertexShaderCacheTest, LowestFreeEntryAndTheSeventeenthRequest) {
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(acquire(0, kDeclaration + i, kMicrocode), entry_at(i));
    d3d.clear();
    EXPECT_EQ(acquire(0, kDeclaration + 100, kMicrocode), 0u);
    EXPECT_TRUE(d3d.calls().empty());
    release(entry_at(9));
    release(entry_at(4));
    EXPECT_EQ(acquire(kDefinition, 0, 0), entry_at(4));
    EXPECT_EQ(acquire(0, kDeclaration + 200, kMicrocode), entry_at(9));
}

// Creation that fails leaves handle 0 (the entry stays in use); refused memory
// leaves no pixel shader object.
TEST_F(VertexShaderCacheTest, FailuresLeaveTheEntryWithoutThatShader) {
    d3d.create_vertex_shader_result = 0x8007000E;
    d3d.refuse_alloc = true;
    const uint32_t e = acquire(kDefinition, kDeclaration, kMicrocode);
    EXPECT_EQ(get_u32s(e, 6), (std::vector<uint32_t>{1, kDeclaration, kMicrocode, 0, kDefinition, 0}));
    d3d.clear();
    EXPECT_EQ(release(e), 0u);
    EXPECT_TRUE(d3d.calls().empty());
}

}  // namespace
