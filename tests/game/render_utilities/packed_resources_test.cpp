#include "game/render_utilities/packed_resources.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/render_utilities/d3d_entries.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "support/model_builder.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace testing_support;
using namespace render_test;

constexpr uint32_t kBase = 0x400000;
constexpr uint32_t kInfo = 0x3f0000;
constexpr uint32_t kObject = 0x3f0100;  // what malloc hands out
constexpr uint32_t kMalloc = game::frame_loop_tasks_maths::kmallocAddress;
constexpr uint32_t kFree = game::frame_loop_tasks_maths::kfreeAddress;
constexpr uint32_t kXpr0 = 0x30525058;
constexpr uint32_t kReg0 = 0x30474552;

class PackedResourcesTest : public ::testing::Test, public RenderFixture {
protected:
    ModelBuilder b{kBase};
    FakeFunction* get_type = nullptr;
    FakeFunction* protect = nullptr;
    FakeFunction* malloc_ = nullptr;
    FakeFunction* free_ = nullptr;
    uint32_t malloc_result = kObject;

    void SetUp() override {
        plant_header_size_tables();
        plant_u32(kPackedResourceFileClass, kDeletePackedResourceFileAddress);
        get_type = &b.install_resource_types(fakes);
        protect = &fakes.fake(game::xdk_system::kSetPhysicalProtectionAddress, "SetPhysicalProtection")
                       .args(3).releases(12).clobbers_volatiles();
        malloc_ = &fakes.fake(kMalloc, "malloc").args(1).clobbers_volatiles().computes(
            [this](guest::GuestContext& c, const FakeCall&) { c.eax = malloc_result; });
        free_ = &fakes.fake(kFree, "free").args(1).clobbers_volatiles();
    }

    // Resolves `file` into kInfo; `writes` names the file bytes it may change.
    void resolve(uint32_t file, uint32_t writes_from = 0, uint32_t writes_bytes = 0) {
        GameCall call(ResolvePackedResource);
        call.reg(Reg::EAX, file).reg(Reg::EDI, kInfo).may_change(kSenderChanges).may_write(kInfo, kInfoSize)
            .may_write(file, 4);
        if (writes_bytes != 0) call.may_write(writes_from, writes_bytes);
        EXPECT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, kInfo);
    }

    uint32_t next(uint32_t info = kInfo) {
        GameCall call(GetNextPackedResource);
        call.reg(Reg::ESI, info).may_change(kSenderChanges).may_write(info + kInfoResourceCursor, 4);
        EXPECT_TRUE(call.run());
        return call.after().eax;
    }
};

TEST_F(PackedResourcesTest, ResolvingTurnsOffsetsIntoAddressesByHeaderKind) {
    const std::vector<PackedHeader> headers = {
        {.type = 5, .common = 0x00010123, .data = 0x80000010, .lock = 7},  // index buffer
        {.type = 7, .common = 0x00020000, .data = 0x80000020, .lock = 7},  // push buffer
        {.type = 3, .common = 0x00040000, .data = 0x80000030, .lock = 7},  // texture
    };
    const uint32_t file = b.packed_file({{1, 2, 3}, {4}}, headers);
    const uint32_t data = file + guest::ld32(file + 8);
    resolve(file, file + 12, guest::ld32(file + 8) - 12);

    EXPECT_EQ(guest::ld32(file), kReg0);
    EXPECT_EQ(get_u32s(kInfo, 6), (std::vector<uint32_t>{file, b.header(0), 0xffffffff, b.user_block(0), 0xffffffff, 1}));
    EXPECT_EQ(get_u32s(b.header(0), 3), (std::vector<uint32_t>{0x00010001, data + 0x80000010, 0}));
    EXPECT_EQ(get_u32s(b.header(1), 3), (std::vector<uint32_t>{0x00020000, data + 0x80000020, 7}));
    EXPECT_EQ(get_u32s(b.header(2), 3), (std::vector<uint32_t>{0x00040000, (data + 0x80000030) & 0x0fffffff, 7}));
    // One type query per header, in file order.
    ASSERT_EQ(get_type->count(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(get_type->call(i).reg(Reg::ECX), b.header(i));

    // A second resolve fills the info record alone.
    get_type->clear();
    resolve(file);
    EXPECT_EQ(get_type->count(), 0u);
    EXPECT_EQ(guest::ld32(kInfo + kInfoResolved), 1u);
}

TEST_F(PackedResourcesTest, FilesWithOnlyBlocksOnlyHeadersOrAForeignMagic) {
    // User blocks and no resource header.
    const uint32_t blocks = b.packed_file({{9}, {8, 7}}, {});
    resolve(blocks);
    EXPECT_EQ(guest::ld32(kInfo + kInfoFirstResource), 0u);
    EXPECT_EQ(guest::ld32(kInfo + kInfoFirstUserBlock), b.user_block(0));
    EXPECT_EQ(next(), 0u);
    EXPECT_EQ(next(), 0u);

    // Resource headers and no user block: the object's first block is 0.
    const uint32_t plain = b.packed_file({}, {{.type = 3}});
    GameCall init(InitPackedResourceFile);
    init.reg(Reg::ESI, kObject).reg(Reg::EAX, plain).may_change(kSenderChanges).may_write(kObject, kPackedObjectSize)
        .may_write(plain, 24);
    EXPECT_TRUE(init.run());
    EXPECT_EQ(init.after().eax, kObject);
    EXPECT_EQ(guest::ld32(kObject + kPackedObjectClass), kPackedResourceFileClass);
    EXPECT_EQ(guest::ld32(kObject + kPackedObjectInfo + kInfoFirstUserBlock), 0u);
    EXPECT_EQ(guest::ld32(kObject + kPackedObjectUserBlock), 0u);
    EXPECT_EQ(guest::ld32(kObject + kPackedObjectInfo + kInfoFirstResource), b.header(0));

    // Neither magic: only the info's file and resolved words change.
    const uint32_t foreign = b.packed_file({{1}}, {{.type = 3, .data = 0x10}});
    guest::st32(foreign, 0x31525058);
    GameCall bad(ResolvePackedResource);
    bad.reg(Reg::EAX, foreign).reg(Reg::EDI, kInfo).may_change(kSenderChanges).may_write(kInfo, 4)
        .expect_written_u32(kInfo + kInfoResolved, {0});
    EXPECT_TRUE(bad.run());
}

TEST_F(PackedResourcesTest, TheResourceCursorStepsBySizeAndStopsAtTheEnd) {
    const uint32_t file = b.packed_file({{1}}, {{.type = 3}, {.type = 5}, {.type = 7}, {.type = 9}});
    resolve(file, file + 12, 200);
    EXPECT_EQ(b.header(1) - b.header(0), 20u);
    EXPECT_EQ(b.header(2) - b.header(1), 12u);
    EXPECT_EQ(b.header(3) - b.header(2), 24u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(next(), b.header(i)) << i;
    EXPECT_EQ(guest::ld32(b.header(3) + 20), 0xffffffffu);
    get_type->clear();
    EXPECT_EQ(next(), 0u);
    EXPECT_EQ(next(), 0u);
    EXPECT_EQ(get_type->count(), 1u);  // the 0 cursor asks nothing more
}

TEST_F(PackedResourcesTest, HeaderSizesFollowTheGamesJumpTable) {
    constexpr uint32_t kHeader = 0x3f0200;
    constexpr uint32_t kOtherCase = 0x30c6a0;  // a target the table may name
    fakes.fake(kOtherCase, "other case").clobbers({Reg::ECX, Reg::EDX}).sets(Reg::EAX, 16);
    struct Case {
        uint32_t type, table_target, size;
    };
    const Case cases[] = {{3, kHeaderSizeCase20, 20}, {6, kHeaderSizeCase12, 12}, {9, kHeaderSizeCase24, 24},
                          {4, kOtherCase, 16},        {2, 0, 0},                    {10, 0, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        if (k.table_target != 0) guest::st32(kHeaderSizeJumpTable + 4 * (k.type - 3), k.table_target);
        b.set_type(kHeader, k.type);
        GameCall call(GetResourceHeaderSize);
        call.reg(Reg::ECX, kHeader).may_change(kSenderChanges);
        EXPECT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, k.size);
    }
}

TEST_F(PackedResourcesTest, AHeaderTypeWithoutASizeEndsTheWalks) {
    const uint32_t file = b.packed_file({}, {{.type = 3, .data = 0x10}, {.type = 3, .data = 0x20}, {.type = 3, .data = 0x30}});
    b.set_type(b.header(1), 2);  // no size
    const uint32_t data = file + guest::ld32(file + 8);
    resolve(file, file + 12, 60);
    EXPECT_EQ(guest::ld32(b.header(0) + 4), data + 0x10);
    EXPECT_EQ(guest::ld32(b.header(1) + 4), data + 0x20);
    EXPECT_EQ(guest::ld32(b.header(2) + 4), 0x30u);  // never reached
    EXPECT_EQ(next(), b.header(0));
    EXPECT_EQ(next(), b.header(1));
    EXPECT_EQ(next(), 0u);
    EXPECT_EQ(next(), 0u);
}

TEST_F(PackedResourcesTest, DeletingFreesOnlyWithFlagOne) {
    for (uint32_t flags : {0u, 1u, 3u}) {
        SCOPED_TRACE(flags);
        free_->clear();
        guest::st32(kObject, 0x12345678);
        GameCall call(DeletePackedResourceFile);
        call.reg(Reg::ECX, kObject).stack_arg(flags).callee_pops(4).may_change(kSenderChanges)
            .expect_written_u32(kObject, {kPackedResourceFileClass});
        EXPECT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, kObject);
        ASSERT_EQ(free_->count(), flags & 1);
        if (flags & 1) {
            EXPECT_EQ(free_->call(0).arg(1), kObject);
        }
    }
}

TEST_F(PackedResourcesTest, PrepareSetsTheAttributesOfTheModelRangeOrTheDataArea) {
    struct Case {
        const char* what;
        uint32_t range_offset, range_bytes;
        bool whole;
    };
    for (const Case& k : {Case{"model range", 0x200, 0x40, false}, Case{"whole data area", 0, 0x40, true}}) {
        SCOPED_TRACE(k.what);
        protect->clear();
        free_->clear();
        // Block 0: +8 flags, +12 texture count, +16, +20, +24, +28 range offset, +32 length.
        const uint32_t file = b.packed_file({{0, 0, 0, 0, 0, k.range_offset, k.range_bytes}}, {{.type = 3}});
        const uint32_t header_bytes = guest::ld32(file + 8);
        GameCall call(PreparePackedResourceData);
        call.reg(Reg::EDI, file).may_change(kSenderChanges).may_write(file, header_bytes).may_write(kObject, kPackedObjectSize);
        EXPECT_TRUE(call.run());
        ASSERT_EQ(protect->count(), 1u);
        const std::vector<uint32_t> range = k.whole ? std::vector<uint32_t>{file + header_bytes, guest::ld32(file + 4) - header_bytes, 4}
                                                    : std::vector<uint32_t>{file + 0x200, 0x40, 4};
        EXPECT_EQ(protect->call(0).args, range);
        ASSERT_EQ(free_->count(), 1u);  // the object is deleted through its class table
        EXPECT_EQ(free_->call(0).arg(1), kObject);
    }

    // No memory for the object: nothing is done, nothing written.
    malloc_result = 0;
    protect->clear();
    const uint32_t file = b.packed_file({{0, 0, 0, 0, 0, 0, 0}}, {{.type = 3}});
    GameCall call(PreparePackedResourceData);
    call.reg(Reg::EDI, file).may_change(kSenderChanges);
    EXPECT_TRUE(call.run());
    EXPECT_EQ(protect->count(), 0u);
}

}  // namespace
