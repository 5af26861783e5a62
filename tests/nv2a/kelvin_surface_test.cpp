// Surface, clip, raster and clear methods through the method dispatch: the
// register field each (method, parameter) sets, the enumerant translations
// and their defaults, the surface bindings and when they are marked, window
// clip propagation, the flip counter, and the semaphore release (written
// atomically into guest RAM, waking a GPU waiter; dropped outside its object).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "kelvin_method_fixture.h"
#include "nv2a/kelvin_families.h"
#include "nv2a/pusher.h"
#include "support/memory_layout_fixture.h"
#include "support/push_buffer_builder.h"
#include "support/xbe_builder.h"

namespace {

using kelvin_test::Call;
using kelvin_test::KelvinMethodTest;

class KelvinSurfaceTest : public KelvinMethodTest {};

struct FieldCase {
    uint32_t method;
    uint32_t preset;     // register value before the method (the register is `reg`)
    uint32_t parameter;
    uint32_t reg;
    uint32_t expected;   // equal to preset: nothing may change
};

TEST_F(KelvinSurfaceTest, MethodsSetTheirRegisterFields) {
    const FieldCase cases[] = {
        // Flip buffer indices and modulo.
        {0x0120, 0, 0xF, 0x0710, 0x07000000},
        {0x0124, 0x07000000, 0xA, 0x0710, 0x07200000},
        {0x0128, 0, 3, 0x0710, 0x30000000},
        // Single bits from parameter bit 0, the rest of the register kept.
        {0x0300, 0x0000000F, 3, 0x194C, 0x0000100F},
        {0x030C, 0xFFFFFFFF, 2, 0x194C, 0xFFFFBFFF},
        {0x0310, 0, 1, 0x194C, 0x00400000},
        {0x0304, 0, 1, 0x1804, 0x8},
        {0x0308, 0, 1, 0x1990, 0x10000000},
        {0x031C, 0, 1, 0x1990, 0x200},
        {0x0320, 0, 1, 0x1990, 0x400},
        {0x0324, 0, 1, 0x1990, 0x800},
        {0x032C, 0, 1, 0x1950, 0x1},
        {0x0330, 0, 1, 0x1990, 0x40},
        {0x0334, 0, 1, 0x1990, 0x80},
        {0x0338, 0, 1, 0x1990, 0x100},
        {0x02B4, 0, 1, 0x1990, 0x80000000},
        {0x09FC, 0x80, 1, 0x1958, 0x81},
        {0x17BC, 0, 1, 0x1804, 0x10000},
        {0x1D7C, 0, 3, 0x1800, 0x1},
        // Masked fields.
        {0x033C, 0, 0x1F6, 0x194C, 0x600},
        {0x0340, 0xFFFFFFFF, 0x180, 0x194C, 0xFFFFFF80},
        {0x0360, 0, 0x1AB, 0x1950, 0xAB000000},
        {0x0364, 0, 0x13, 0x1950, 0x30},
        {0x0368, 0, 0x1CD, 0x1950, 0xCD00},
        {0x036C, 0, 0x2EF, 0x1950, 0xEF0000},
        {0x17C0, 0, 0x1B, 0x1804, 0xB000},
        // Whole words.
        {0x034C, 0, 0x80FF00FF, 0x1808, 0x80FF00FF},
        {0x0384, 0, 0x3F800000, 0x1AA8, 0x3F800000},
        {0x0388, 0, 0x40000000, 0x1AA4, 0x40000000},
        {0x0394, 0, 0x3F000000, 0x1A90, 0x3F000000},
        {0x0398, 0, 0x4B7FFFFF, 0x1ABC, 0x4B7FFFFF},
        {0x1D6C, 0, 0x40, 0x19A0, 0x40},
        {0x1D8C, 0, 0xFFFFFF00, 0x1A88, 0xFFFFFF00},
        {0x1D90, 0, 0xFF00FF00, 0x186C, 0xFF00FF00},
        {0x1D98, 0, 0x02800000, 0x1864, 0x02800000},
        {0x1D9C, 0, 0x01E00000, 0x1868, 0x01E00000},
        // Blend factors: listed enumerants, 11 never produced, others ignored.
        {0x0344, 0, 0x0307, 0x1804, 9 << 4},
        {0x0344, 0, 0x8004, 0x1804, 15 << 4},
        {0x0344, 0x50, 0x0309, 0x1804, 0x50},
        {0x0348, 0, 0x0302, 0x1804, 4 << 8},
        {0x0348, 0, 0x8001, 0x1804, 12 << 8},
        // Blend equation: 0x8009 is ignored.
        {0x0350, 7, 0x800A, 0x1804, 0},
        {0x0350, 0, 0xF006, 0x1804, 6},
        {0x0350, 3, 0x8009, 0x1804, 3},
        // Depth function: 0x200..0x207 keep their low three bits, others ignored.
        {0x0354, 0, 0x0203, 0x194C, 3 << 16},
        {0x0354, 0x00050000, 0x0208, 0x194C, 0x00050000},
        // Stencil operations: anything unlisted (0x1E00 included) is 1.
        {0x0370, 0, 0x0000, 0x1954, 2},
        {0x0370, 0, 0x1234, 0x1954, 1},
        {0x0374, 0, 0x8507, 0x1954, 7 << 4},
        {0x0378, 0, 0x1E00, 0x1954, 1 << 8},
        {0x0378, 0, 0x150A, 0x1954, 6 << 8},
        // Shade mode: only the two listed values.
        {0x037C, 0x80, 0x1D00, 0x1958, 0},
        {0x037C, 0, 0x1D01, 0x1958, 0x80},
        {0x037C, 0x80, 0x1234, 0x1958, 0x80},
        // Polygon modes and cull face: unlisted values take the default.
        {0x038C, 3, 0x1B02, 0x1990, 0},
        {0x038C, 0, 0x1B01, 0x1990, 2},
        {0x0390, 0, 0x1B00, 0x1990, 1 << 2},
        {0x039C, 0, 0x0408, 0x1990, 3 << 21},
        {0x039C, 0, 0x0405, 0x1990, 2 << 21},
        {0x039C, 0, 0x0404, 0x1990, 1 << 21},
        {0x039C, 0, 0x9999, 0x1990, 1 << 21},
        // Front face: two listed values, others ignored.
        {0x03A0, 0, 0x0901, 0x1990, 1u << 23},
        {0x03A0, 1u << 23, 0x0900, 0x1990, 0},
        {0x03A0, 1u << 23, 0x0902, 0x1990, 1u << 23},
        // Point size: below 0x200 only.
        {0x043C, 0, 0x1FF, 0x198C, 0x1FF},
        {0x043C, 0x10, 0x200, 0x198C, 0x10},
        // Depth clamp: high nibble 1 sets, a low byte below 0x10 clears, else nothing.
        {0x1D78, 0, 0x10, 0x1A84, 0x10},
        {0x1D78, 0x10, 0x05, 0x1A84, 0},
        {0x1D78, 0x10, 0x25, 0x1A84, 0x10},
        {0x1D78, 0, 0x125, 0x1A84, 0},
        // Stencil write, floating-point depth, depth perspective.
        {0x0290, 0, 0x00010001, 0x194C, (1u << 25) | (1u << 23)},
        {0x0290, 0, 0x00001000, 0x1990, 1u << 29},
        // Colour write mask: alpha 24, red 16, green 8, blue 0 to bits 26..29.
        {0x0358, 0, 0x01000000, 0x194C, 1u << 26},
        {0x0358, 0, 0x00010001, 0x194C, (1u << 27) | (1u << 29)},
        {0x0358, 0x3C000000, 0, 0x194C, 0},
        {0x035C, 0, 1, 0x194C, 1u << 24},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "method 0x" << c.method << " parameter 0x" << c.parameter);
        fresh_registers();
        kelvin->pgraph_regs[c.reg] = c.preset;
        send1(c.method, c.parameter);
        EXPECT_EQ(reg(c.reg), c.expected);
        // Exactly the register that changed is marked; an unchanged one is not.
        const std::vector<uint32_t> dirty = dirty_registers();
        if (c.expected == c.preset) {
            EXPECT_TRUE(dirty.empty());
        } else {
            EXPECT_EQ(dirty, std::vector<uint32_t>{c.reg});
        }
    }
}

TEST_F(KelvinSurfaceTest, WriteMasksRememberThatWritesWereOn) {
    kelvin->pgraph_regs[0x194C] = 0;
    send1(0x0358, 0x01010101);
    EXPECT_EQ(kelvin->surface_color.write_enabled_cache, 0);  // writes were off before
    send1(0x0358, 0);
    EXPECT_EQ(reg(0x194C) & (0xFu << 26), 0u);
    EXPECT_EQ(kelvin->surface_color.write_enabled_cache, 1);
    EXPECT_EQ(kelvin->surface_zeta.write_enabled_cache, 0);
    kelvin->pgraph_regs[0x194C] = 1u << 25;  // stencil write on counts for the zeta surface
    send1(0x035C, 0);
    EXPECT_EQ(kelvin->surface_zeta.write_enabled_cache, 1);
}

TEST_F(KelvinSurfaceTest, SurfaceBindingsAndWhenTheyAreMarked) {
    // Format: every field, and the type marks both bindings only when it changes.
    send1(0x0208, 0x0A091128);
    const SurfaceLayout& l = kelvin->surface_layout;
    EXPECT_EQ(l.color_format, 8u);
    EXPECT_EQ(l.zeta_format, 2u);
    EXPECT_EQ(l.anti_aliasing, 1u);
    EXPECT_EQ(l.log_width, 9u);
    EXPECT_EQ(l.log_height, 10u);
    EXPECT_EQ(kelvin->surface_type, 1u);
    EXPECT_EQ(kelvin->surface_color.buffer_dirty, 1);
    EXPECT_EQ(kelvin->surface_zeta.buffer_dirty, 1);
    kelvin->surface_color.buffer_dirty = kelvin->surface_zeta.buffer_dirty = 0;
    send1(0x0208, 0x08080123);  // same type, everything else different
    EXPECT_EQ(kelvin->surface_color.buffer_dirty, 0);
    EXPECT_EQ(kelvin->surface_zeta.buffer_dirty, 0);
    send1(0x0208, 0x08080223);  // linear to swizzled
    EXPECT_EQ(kelvin->surface_type, 2u);
    EXPECT_EQ(kelvin->surface_color.buffer_dirty, 1);
    EXPECT_EQ(kelvin->surface_zeta.buffer_dirty, 1);

    // Pitch and offsets mark only the binding that changed.
    kelvin->surface_color.buffer_dirty = kelvin->surface_zeta.buffer_dirty = 0;
    send1(0x020C, 0x0A000000 | 0x0A00);
    EXPECT_EQ(kelvin->surface_color.pitch, 0x0A00u);
    EXPECT_EQ(kelvin->surface_zeta.pitch, 0x0A00u);
    kelvin->surface_color.buffer_dirty = kelvin->surface_zeta.buffer_dirty = 0;
    send1(0x020C, 0x05000A00);
    EXPECT_EQ(kelvin->surface_color.buffer_dirty, 0);
    EXPECT_EQ(kelvin->surface_zeta.buffer_dirty, 1);
    kelvin->surface_zeta.buffer_dirty = 0;
    send(0x0210, {0x00100000, 0x00200000});  // colour then zeta offset
    EXPECT_EQ(kelvin->surface_color.offset, 0x00100000u);
    EXPECT_EQ(kelvin->surface_zeta.offset, 0x00200000u);
    EXPECT_EQ(kelvin->surface_color.buffer_dirty, 1);
    EXPECT_EQ(kelvin->surface_zeta.buffer_dirty, 1);
    kelvin->surface_color.buffer_dirty = 0;
    send1(0x0210, 0x00100000);
    EXPECT_EQ(kelvin->surface_color.buffer_dirty, 0);

    // Clip rectangle halves.
    send(0x0200, {0x02800010, 0x01E00020});
    EXPECT_EQ(l.clip_x, 0x10u);
    EXPECT_EQ(l.clip_width, 0x280u);
    EXPECT_EQ(l.clip_y, 0x20u);
    EXPECT_EQ(l.clip_height, 0x1E0u);

    // DMA bindings: colour marks its binding after a surface update, zeta
    // without one; 0x0180 and 0x0190 change nothing.
    kelvin->surface_color.buffer_dirty = kelvin->surface_zeta.buffer_dirty = 0;
    calls.clear();
    send1(0x0194, 0x1230);
    send1(0x0198, 0x1240);
    EXPECT_EQ(kelvin->dma_color, 0x1230u);
    EXPECT_EQ(kelvin->dma_zeta, 0x1240u);
    EXPECT_EQ(kelvin->surface_color.buffer_dirty, 1);
    EXPECT_EQ(kelvin->surface_zeta.buffer_dirty, 1);
    ASSERT_EQ(call_names(), std::vector<std::string>{"surface_update"});
    EXPECT_EQ(calls[0].dma_color, 0u);  // the renderer still saw the old binding

    send(0x0184, {0x10, 0x20});
    send(0x019C, {0x30, 0x40, 0x50});
    EXPECT_EQ(kelvin->dma_a, 0x10u);
    EXPECT_EQ(kelvin->dma_b, 0x20u);
    EXPECT_EQ(kelvin->dma_vertex_a, 0x30u);
    EXPECT_EQ(kelvin->dma_vertex_b, 0x40u);
    EXPECT_EQ(kelvin->dma_semaphore, 0x50u);
    calls.clear();
    send1(0x01A8, 0x60);  // the renderer flushes before the report object changes
    EXPECT_EQ(kelvin->dma_report, 0x60u);
    EXPECT_EQ(call_names(), std::vector<std::string>{"flush"});
    const std::vector<uint32_t> before = changed_registers();
    send1(0x0180, 0x70);
    send1(0x0190, 0x80);
    EXPECT_EQ(changed_registers(), before);
}

TEST_F(KelvinSurfaceTest, RendererCallsOfTheSurfaceAndClearMethods) {
    struct Case {
        uint32_t method, parameter;
        std::vector<std::string> calls;
        uint32_t value;  // of the last call
    };
    const Case cases[] = {
        {0x0110, 0, {"surface_update"}, 0},
        {0x0200, 0x00400000, {"surface_update"}, 0},
        {0x0290, 0, {"surface_update"}, 0},
        {0x17C8, 0, {"clear_report_value"}, 0},
        {0x17D0, 0x40, {"get_report"}, 0x40},
        {0x1D94, 0xF3, {"clear_surface"}, 0xF3},
        {0x0130, 0, {"surface_update", "flip_stall"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "method 0x" << c.method);
        calls.clear();
        send1(c.method, c.parameter);
        EXPECT_EQ(call_names(), c.calls);
        if (!calls.empty()) {
            EXPECT_EQ(calls.back().value, c.value);
        }
    }
    // The clip update reached the renderer before the clip changed.
    send1(0x0200, 0x00400020);
    EXPECT_EQ(calls.back().clip_x, 0x0u);
    EXPECT_EQ(kelvin->surface_layout.clip_x, 0x20u);
    EXPECT_EQ(kelvin->waiting_for_flip, 1);
    send1(0x17CC, 5);
    EXPECT_EQ(kelvin->zpass_pixel_count_enable, 1);
    send1(0x17CC, 0);
    EXPECT_EQ(kelvin->zpass_pixel_count_enable, 0);
    // Without a renderer nothing is called and nothing breaks.
    kelvin->renderer = nullptr;
    calls.clear();
    for (uint32_t m : {0x0110u, 0x0130u, 0x01A8u, 0x17C8u, 0x17D0u, 0x1D94u}) send1(m, 1);
    EXPECT_TRUE(calls.empty());
}

TEST_F(KelvinSurfaceTest, IncrementWriteBufferCountsModuloTheBufferCount) {
    struct Case {
        uint32_t write, modulo, expected;
    };
    const Case cases[] = {
        {2, 3, 0}, {0, 3, 1}, {1, 2, 0}, {4, 5, 0}, {6, 7, 0}, {3, 7, 4},
        // A modulo of 0 counts round the eight values of the field.
        {0, 0, 1}, {6, 0, 7}, {7, 0, 0},
        // An index at or past the modulo still lands inside it.
        {5, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "write " << c.write << " modulo " << c.modulo);
        kelvin->pgraph_regs[0x0710] = (c.modulo << 28) | (c.write << 20) | (5u << 24);
        const uint32_t flips = kelvin->flip_count;
        send1(0x012C, 0);
        EXPECT_EQ((reg(0x0710) >> 20) & 7, c.expected);
        EXPECT_EQ((reg(0x0710) >> 24) & 7, 5u);  // the read index stays
        EXPECT_EQ(reg(0x0710) >> 28, c.modulo);
        EXPECT_EQ(kelvin->flip_count, flips + 1);
    }
}

TEST_F(KelvinSurfaceTest, WindowClipWordsCarryToTheLaterRectangles) {
    for (uint32_t k = 0; k < 8; ++k) kelvin->pgraph_regs[0x1A44 + 4 * k] = 0x100 + k;
    send1(0x02D4, 0xAAAA);  // element 5
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(reg(0x1A44 + 4 * k), k < 5 ? 0x100 + k : 0xAAAAu) << k;

    // An increasing run: each element its own word, later ones the last word;
    // the run ends at the group end and the rest goes to the next method.
    std::vector<uint64_t> takes = send(0x02E4, {1, 2, 3});
    EXPECT_EQ(takes, std::vector<uint64_t>{3});
    EXPECT_EQ(reg(0x1A64), 0u);
    for (uint32_t k = 1; k < 8; ++k) EXPECT_EQ(reg(0x1A64 + 4 * k), k <= 3 ? k : 3u) << k;
    takes = send(0x02D8, {7, 8, 9, 1});  // elements 6 and 7 of the horizontal group, then vertical 0 and 1
    EXPECT_EQ(takes, (std::vector<uint64_t>{2, 2}));
    EXPECT_EQ(reg(0x1A5C), 7u);
    EXPECT_EQ(reg(0x1A60), 8u);
    EXPECT_EQ(reg(0x1A64), 9u);
    for (uint32_t k = 1; k < 8; ++k) EXPECT_EQ(reg(0x1A64 + 4 * k), 1u) << k;
    // A non-increasing header: each word is stored from element 0 on, the last wins.
    send(0x02C0, {4, 5, 6}, false);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(reg(0x1A44 + 4 * k), 6u) << k;
}

// A frame through the real pusher and dispatch with the Null renderer: the
// flip stall holds the push buffer until the guest's flip (the PGRAPH 0x71C
// register write) advances the read buffer.
class KelvinFrameTest : public KelvinMethodTest {
protected:
    static constexpr uint32_t kPushBufferAddress = 0x80000;
    static constexpr uint32_t kPushBufferInstance = 0x2000;
    static constexpr uint32_t kRamht = 0x00000010;  // RAMHT configuration: the table at PRAMIN 0x1000
    static constexpr uint32_t kKelvinHandle = 0xBEEF0097;

    void SetUp() override {
        KelvinMethodTest::SetUp();
        using namespace pfifo;
        uint32_t* r = dev_->pfifo.regs;
        r[kPushAccess] = 1;
        r[kDmaPush] = kDmaPushAccess;
        r[kPullAccess] = 1;
        r[kDmaInstance] = kPushBufferInstance / 16;
        r[pfifo::kRamhtConfig] = kRamht;
        r[kChannelMode] = 1;
        kelvin->pgraph_regs[0x720] = 1;
        kelvin->pgraph_regs[0x144] = 0x10000;  // PGRAPH works for channel 0
        testing_support::write_dma_object(pramin_.data(), kPushBufferInstance,
                                          testing_support::DmaObject{0x3D, 0, kPushBufferAddress, 0xFFFF});
        testing_support::write_ramht_entry(pramin_.data(), kRamht, 0, kKelvinHandle,
                                           testing_support::ramht_context(kelvin_test::kKelvinInstance, 1, 0));
        nv2a_set_method_dispatch(nullptr);
        nv2a_configured_renderer = kRendererNull;
        nv2a_device_ptr.store(dev_.get());
        nv2a_pfifo_start(dev_.get());
    }
    void TearDown() override {
        nv2a_pfifo_stop(dev_.get());
        nv2a_device_ptr.store(nullptr);
        KelvinMethodTest::TearDown();
    }
    void put(const testing_support::PushBufferBuilder& pb) {
        pb.write_to(ram_.data() + kPushBufferAddress);
        std::lock_guard<std::mutex> lock(dev_->pfifo.lock);
        dev_->pfifo.regs[pfifo::kDmaPut] = pb.end();
        nv2a_pfifo_kick(dev_.get());
    }
    uint32_t get() {
        std::lock_guard<std::mutex> lock(dev_->pfifo.lock);
        return dev_->pfifo.regs[pfifo::kDmaGet];
    }
    bool get_reaches(uint32_t want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            if (get() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    uint32_t locked_reg(uint32_t r) {
        std::lock_guard<std::mutex> lock(kelvin->pgraph_lock);
        return kelvin->pgraph_regs[r];
    }
};

TEST_F(KelvinFrameTest, FlipStallHoldsThePushBufferUntilTheFlip) {
    testing_support::PushBufferBuilder pb;
    pb.method(0, 0, {kKelvinHandle});
    // Two buffers, the display reads buffer 1; the increment moves the write
    // buffer onto it, so the stall holds until the display moves on.
    pb.method(0, 0x0128, {2}).method(0, 0x0120, {1}).method(0, 0x012C, {0}).method(0, 0x0130, {0});
    const uint32_t stalled_at = pb.end();
    pb.method(0, 0x034C, {0xABCD});
    put(pb);
    // Held at the stall: the blend colour after it is not dispatched.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (get() < stalled_at && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GE(get(), stalled_at);
    EXPECT_LT(get(), pb.end());
    EXPECT_EQ(locked_reg(0x1808), 0u);
    EXPECT_EQ((locked_reg(0x0710) >> 20) & 7, 1u);  // the write buffer moved on
    // The game's flip: the read buffer advances and the pusher goes on.
    std::thread([&] { nv2a_device_write(dev_.get(), 0x400000 + 0x71C, 2, 4); }).join();
    ASSERT_TRUE(get_reaches(pb.end()));
    EXPECT_EQ(locked_reg(0x1808), 0xABCDu);
    EXPECT_EQ((locked_reg(0x0710) >> 24) & 7, 0u);
    std::lock_guard<std::mutex> lock(kelvin->pgraph_lock);
    EXPECT_EQ(kelvin->waiting_for_flip, 0);
    EXPECT_EQ(kelvin->flip_count, 1u);
}

// The semaphore release needs the guest memory layout (mapped RAM).
class SemaphoreTest : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        testing_support::XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC),
                      testing_support::XbeBuilder::kExecutable);
        ASSERT_EQ(init_layout(b.build()), 1);
        Nv2aDeviceSetup setup;
        setup.ram = xbox_GuestBase() + 0x80000000u;
        setup.ramin = ramin.data();
        nv2a_device_reset(dev.get(), setup);
        const uint32_t object[4] = {0x97, 0, 0, 0};
        std::memcpy(ramin.data() + kelvin_test::kKelvinInstance, object, sizeof object);
        dispatch(0, kelvin_test::kKelvinInstance);
    }
    // A DMA object at PRAMIN 0x1000 over physical [address, address + limit].
    void semaphore_object(uint32_t address, uint32_t limit) {
        const uint32_t words[3] = {0x3D | ((address & 0xFFF) << 20), limit, (address & 0xFFFFF000) | 3};
        std::memcpy(ramin.data() + 0x1000, words, sizeof words);
        dispatch(0x01A4, 0x1000);
    }
    void dispatch(uint32_t method, uint32_t parameter) {
        std::lock_guard<std::mutex> lock(dev->kelvin.pgraph_lock);
        pgraph_method(dev.get(), 0, method, parameter, &parameter, 1, 1, true);
    }

    std::unique_ptr<NV2ADevice> dev = std::make_unique<NV2ADevice>();
    std::vector<uint8_t> ramin = std::vector<uint8_t>(nv2a::kPraminSize);
};

TEST_F(SemaphoreTest, ReleaseWritesTheWordAndWakesAWaiter) {
    semaphore_object(0x00100000, 0xFFF);
    dispatch(0x1D6C, 0x40);
    const uint32_t* counter = reinterpret_cast<const uint32_t*>(dev->ram_base + 0x00100040);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        nv2a_gpu_wait(counter, 7, 0);
        woke = true;
    });
    // Wait until the waiter blocks, then release.
    for (int i = 0; i < 2000 && nv2a_gpu_waiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(woke.load());
    dispatch(0x1D70, 7);
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(guest::ld32(0x80100040), 7u);
    // The last word of the object.
    dispatch(0x1D6C, 0xFFC);
    dispatch(0x1D70, 0x12345678);
    EXPECT_EQ(guest::ld32(0x80100FFC), 0x12345678u);
}

TEST_F(SemaphoreTest, ReleaseOutsideTheObjectOrRamWritesNothing) {
    struct Case {
        const char* what;
        uint32_t address, limit, offset;
    };
    const Case cases[] = {
        {"crosses the object's limit", 0x00200000, 0xFFF, 0xFFE},
        {"past the limit", 0x00200000, 0xFFF, 0x1000},
        {"past the 128 MB", 0x07FFFFF0, 0xFFFF, 0x10},
        {"object far outside RAM", 0xFFFFF000, 0xFFFF, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        semaphore_object(c.address, c.limit);
        dispatch(0x1D6C, c.offset);
        const uint32_t before = kelvin_semaphores_dropped();
        ::testing::internal::CaptureStderr();
        dispatch(0x1D70, 0xFFFFFFFF);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(kelvin_semaphores_dropped(), before + 1);
        if (before < 8) {
            EXPECT_NE(log.find("semaphore"), std::string::npos);
        }
        const uint64_t at = uint64_t(c.address) + c.offset;
        if (at + 4 <= 0x8000000) {
            for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(guest::ld8(0x80000000u + uint32_t(at) + i), 0u);
        }
    }
}


TEST_F(SemaphoreTest, GetReportWithTheNullRendererWritesSixteenBytes) {
    dev->kelvin.renderer = &nv2a_null_renderer;
    semaphore_object(0x00100000, 0xFFF);  // the same object serves as the report object
    dispatch(0x01A8, 0x1000);
    for (uint32_t i = 0; i < 20; ++i) guest::st8(0x80100200 + i, 0xEE);
    dispatch(0x17D0, 0x01000200);  // the offset keeps 24 bits
    EXPECT_EQ(guest::ld32(0x80100200), 0x44556677u);
    EXPECT_EQ(guest::ld32(0x80100204), 0x00112233u);
    EXPECT_EQ(guest::ld32(0x80100208), 0u);  // the value: no pixels counted
    EXPECT_EQ(guest::ld32(0x8010020C), 0u);
    EXPECT_EQ(guest::ld8(0x80100210), 0xEEu);  // nothing past the 16 bytes
}

}  // namespace
