// PGRAPH method dispatch: object binding and the current-object registers, the
// small classes, Kelvin methods through the table, the draw-arrays fusion,
// the method diagnostics with their exact lines, the clear-value conversions
// and the tile clip; and push buffers through the real pusher.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "nv2a/device.h"
#include "nv2a/kelvin_methods.h"
#include "nv2a/pgraph_method.h"
#include "nv2a/pusher.h"
#include "nv2a/renderer.h"
#include "support/push_buffer_builder.h"

namespace {

using testing_support::PushBufferBuilder;

constexpr uint32_t kRamBytes = 4u << 20;
constexpr uint32_t kPushBufferAddress = 0x100000;
constexpr uint32_t kPushBufferInstance = 0x2000;
constexpr uint32_t kRamhtConfig = 0x00000010;  // RAMHT at PRAMIN 0x1000
constexpr uint32_t kKelvinInstance = 0x3000;   // PRAMIN address of the Kelvin object
constexpr uint32_t kKelvinHandle = 0xBEEF0097;

uint32_t header(uint32_t method, uint32_t count = 1, uint32_t subchannel = 0) {
    return PushBufferBuilder::header(subchannel, method, count);
}

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ram_.assign(kRamBytes, 0);
        pramin_.assign(nv2a::kPraminSize, 0);
        dev_ = std::make_unique<NV2ADevice>();
        Nv2aDeviceSetup setup;
        setup.ram = ram_.data();
        setup.ram_size = ram_.size();
        setup.ramin = pramin_.data();
        nv2a_device_reset(dev_.get(), setup);
        write_object(kKelvinInstance, {0x97, 0x11, 0x22, 0x33});
    }
    void write_object(uint32_t instance, std::vector<uint32_t> words) {
        std::memcpy(pramin_.data() + instance, words.data(), 4 * words.size());
    }
    KelvinContext& k() { return dev_->kelvin; }
    uint32_t& reg(uint32_t r) { return dev_->kelvin.pgraph_regs[r]; }
    // One method word as the pusher hands it (the PGRAPH lock held).
    int32_t dispatch(uint32_t subchannel, uint32_t method, uint32_t parameter) {
        return dispatch_words(subchannel, method, {parameter}, 1, true);
    }
    int32_t dispatch_words(uint32_t subchannel, uint32_t method, std::vector<uint32_t> words, uint32_t count,
                           bool increasing) {
        std::lock_guard<std::mutex> lock(k().pgraph_lock);
        return pgraph_method(dev_.get(), subchannel, method, words[0], words.data(), count, uint32_t(words.size()),
                             increasing);
    }
    void bind_kelvin(uint32_t subchannel = 0) { dispatch(subchannel, 0, kKelvinInstance); }

    std::vector<uint8_t> ram_, pramin_;
    std::unique_ptr<NV2ADevice> dev_;
};

TEST_F(DispatchTest, BindingCopiesTheObjectAndEveryMethodSelectsItsSubchannelsObject) {
    write_object(0x4000, {0x62, 0xA1, 0xA2, 0xA3});
    dispatch(2, 0, 0x4000);
    EXPECT_EQ(reg(0x168), 0x62u);
    EXPECT_EQ(reg(0x188), 0xA1u);
    EXPECT_EQ(reg(0x1A8), 0xA2u);
    EXPECT_EQ(reg(0x1C8), 0xA3u);
    EXPECT_EQ(reg(0x1E8), 0x4000u);
    bind_kelvin(5);
    // The current object now holds subchannel 5's words...
    EXPECT_EQ(reg(0x14C), 0x97u);
    EXPECT_EQ(reg(0x15C), kKelvinInstance);
    pgraph_dirty_clear(&k());
    // ... and a method on subchannel 2 selects subchannel 2's again.
    EXPECT_EQ(dispatch(2, 0x300, 0x1234), 1);
    const uint32_t want[5] = {0x62, 0xA1, 0xA2, 0xA3, 0x4000};
    for (uint32_t w = 0; w < 5; ++w) {
        EXPECT_EQ(reg(0x14C + 4 * w), want[w]);
        EXPECT_TRUE(kelvin_reg_dirty(&k(), 0x14C + 4 * w));
    }
    EXPECT_EQ(k().surfaces_2d_color_format, 0x1234u);
    // An instance outside PRAMIN binds zero words rather than reading past it.
    dispatch(1, 0, 0xFFFFFFF0);
    EXPECT_EQ(reg(0x164), 0u);
    EXPECT_EQ(reg(0x1E4), 0xFFFFFFF0u);
}

int g_blits = 0;

TEST_F(DispatchTest, SmallClassesStoreTheirFields) {
    RendererOps ops{};
    ops.image_blit = [](NV2ADevice*) { ++g_blits; };
    k().renderer = &ops;
    write_object(0x4000, {0x12});
    write_object(0x4010, {0x44});
    write_object(0x4020, {0x62});
    write_object(0x4030, {0x9F});
    dispatch(0, 0, 0x4000);
    dispatch(1, 0, 0x4010);
    dispatch(2, 0, 0x4020);
    dispatch(3, 0, 0x4030);
    // Method 0 of these classes keeps the bound instance.
    EXPECT_EQ(k().factor_object, 0x4000u);
    EXPECT_EQ(k().surfaces_2d_object, 0x4020u);
    EXPECT_EQ(k().blit_object, 0x4030u);
    struct Case {
        uint32_t subchannel, method, parameter;
        std::function<uint64_t()> field;
        uint64_t want;
    } cases[] = {
        {0, 0x300, 0x80000000, [&] { return k().factor_value; }, 0},             // negative: 0
        {0, 0x300, 0x3F8FFFFF, [&] { return k().factor_value; }, 0x3F800000},    // bits 23..30 only
        {1, 0x310, 0xABCD, [&] { return reg(0xB10); }, 0xABCD},
        {2, 0x184, 0x11, [&] { return k().surfaces_2d_dma_source; }, 0x11},
        {2, 0x188, 0x22, [&] { return k().surfaces_2d_dma_dest; }, 0x22},
        {2, 0x304, 0x01000200, [&] { return k().surfaces_2d_source_pitch; }, 0x200},
        {2, 0x304, 0x01000200, [&] { return k().surfaces_2d_dest_pitch; }, 0x100},
        {2, 0x308, 0xFFFFFFFF, [&] { return k().surfaces_2d_source_offset; }, 0x07FFFFFF},
        {2, 0x30C, 0x18000010, [&] { return k().surfaces_2d_dest_offset; }, 0x00000010},
        {3, 0x19C, 0x33, [&] { return k().blit_surfaces_object; }, 0x33},
        {3, 0x2FC, 3, [&] { return k().blit_operation; }, 3},
        {3, 0x300, 0x00200010, [&] { return uint64_t(k().blit_in_x) << 32 | k().blit_in_y; }, 0x1000000020},
        {3, 0x304, 0x00400030, [&] { return uint64_t(k().blit_out_x) << 32 | k().blit_out_y; }, 0x3000000040},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(dispatch(c.subchannel, c.method, c.parameter), 1);
        EXPECT_EQ(c.field(), c.want);
    }
    // A blit size with a zero side is stored but starts nothing.
    g_blits = 0;
    dispatch(3, 0x308, 0x00100000);
    EXPECT_EQ(k().blit_width, 0u);
    EXPECT_EQ(k().blit_height, 0x10u);
    EXPECT_EQ(g_blits, 0);
    dispatch(3, 0x308, 0x00100020);
    EXPECT_EQ(g_blits, 1);
    k().renderer = nullptr;
}

TEST_F(DispatchTest, KelvinMethodsGoThroughTheTable) {
    bind_kelvin();
    EXPECT_EQ(k().object_handle, kKelvinInstance);
    // No handler: one word consumed, nothing changed.
    pgraph_dirty_clear(&k());
    EXPECT_EQ(dispatch_words(0, 0x0280, {1, 2, 3}, 3, true), 1);
    uint32_t marked = 0;
    for (uint32_t r = 0x200; r < 0x2000; r += 4) marked += kelvin_reg_dirty(&k(), r);
    EXPECT_EQ(marked, 0u);
    // Another class's method numbers are not Kelvin's.
    write_object(0x4000, {0x39});
    dispatch(1, 0, 0x4000);
    EXPECT_EQ(dispatch(1, 0x0100, 5), 1);
    EXPECT_EQ(k().waiting_for_nop, 0);
}

TEST_F(DispatchTest, TenWordsAt0x0264SpillPastTheCombinerGroup) {
    if (kelvin_method_entry(0x0260).handler == kelvin_method_ignore ||
        kelvin_method_entry(0x0288).handler == kelvin_method_ignore)
        GTEST_SKIP() << "combiner family not registered yet";
    bind_kelvin();
    std::vector<uint32_t> words = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(dispatch_words(0, 0x0264, words, 10, true), 7);
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(reg(0x18C4 + 4 * i), i + 1);
    EXPECT_EQ(dispatch_words(0, 0x0280, {8, 9, 10}, 3, true), 1);
    EXPECT_EQ(dispatch_words(0, 0x0284, {9, 10}, 2, true), 1);
    EXPECT_EQ(dispatch_words(0, 0x0288, {10}, 1, true), 1);
    EXPECT_EQ(reg(0x1944), 10u);
}

TEST_F(DispatchTest, DrawArraysFusionSwallowsAMatchingEndBeginPair) {
    bind_kelvin();
    struct Case {
        const char* name;
        std::vector<uint32_t> words;  // the draw-arrays word and what follows it
        uint32_t count = 1;
        uint32_t primitive = 5, ranges = 0, elements = 0;
        int32_t consumed;
    } cases[] = {
        {"same primitive", {0x0200000A, header(0x17FC), 0, header(0x17FC), 5, header(0x1810), 0x01000010}, 1, 5, 0,
         0, 5},
        {"other subchannel and count bits ignored",
         {0x0200000A, header(0x17FC, 1, 3), 0, header(0x17FC, 2, 1), 5, header(0x1810, 4), 0x01000010}, 1, 5, 0, 0,
         5},
        {"other primitive", {0x0200000A, header(0x17FC), 0, header(0x17FC), 6, header(0x1810), 0x01000010}, 1, 5, 0,
         0, 1},
        {"end with a value", {0x0200000A, header(0x17FC), 1, header(0x17FC), 5, header(0x1810), 0x01000010}, 1, 5,
         0, 0, 1},
        {"not draw arrays next", {0x0200000A, header(0x17FC), 0, header(0x17FC), 5, header(0x1818), 0x01000010}, 1,
         5, 0, 0, 1},
        {"fewer than 7 words", {0x0200000A, header(0x17FC), 0, header(0x17FC), 5, header(0x1810)}, 1, 5, 0, 0, 1},
        {"inline elements collected", {0x0200000A, header(0x17FC), 0, header(0x17FC), 5, header(0x1810), 0}, 1, 5,
         0, 2, 1},
        // The draw's own range is recorded before the test: 1247 before it make 1248.
        {"1248 ranges still fuse", {0x0200000A, header(0x17FC), 0, header(0x17FC), 5, header(0x1810), 0}, 1, 5,
         1247, 0, 5},
        {"1249 ranges do not", {0x0200000A, header(0x17FC), 0, header(0x17FC), 5, header(0x1810), 0}, 1, 5, 1248,
         0, 1},
        {"words of the same header are parameters, not headers",
         {0x0200000A, header(0x17FC), 0, header(0x17FC), 5, header(0x1810), 0}, 2, 5, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        k().primitive_mode = c.primitive;
        k().draw_arrays_length = c.ranges;
        k().inline_elements_length = c.elements;
        k().draw_arrays_prevent_connect = 0;
        EXPECT_EQ(dispatch_words(0, 0x1810, c.words, c.count, true), c.consumed);
        EXPECT_EQ(k().draw_arrays_prevent_connect, c.consumed == 5 ? 1 : 0);
    }
    k().draw_arrays_length = 0;
    k().inline_elements_length = 0;
}

// --- Diagnostics ---

uint64_t g_now_ms = 0;

class DiagTest : public DispatchTest {
protected:
    void configure(const PgraphDiagConfig& config) {
        out_ = std::tmpfile();
        g_now_ms = 1000;
        pgraph_diag_configure_for_test(config, out_, [] { return g_now_ms; });
    }
    void TearDown() override {
        pgraph_diag_reset_for_test();
        if (out_) std::fclose(out_);
    }
    std::string text() {
        std::fflush(out_);
        std::rewind(out_);
        std::string s;
        char buf[256];
        while (std::fgets(buf, sizeof buf, out_)) s += buf;
        std::rewind(out_);
        if (ftruncate(fileno(out_), 0) != 0) ADD_FAILURE();
        return s;
    }
    std::FILE* out_ = nullptr;
};

TEST_F(DiagTest, StatisticsReportEveryFiveSecondsWithAtMost25Lines) {
    PgraphDiagConfig config;
    config.stats = true;
    configure(config);
    bind_kelvin();  // counted: class 97 method 0 once
    // 30 Kelvin methods counted 100 + i times each, one matrix word counted most.
    for (uint32_t i = 0; i < 30; ++i)
        for (uint32_t n = 0; n < 100 + i; ++n) pgraph_method_diag(0x97, 0x1000 + 4 * i, 0);
    for (int n = 0; n < 500; ++n) pgraph_method_diag(0x97, 0x0500, 0);
    pgraph_method_diag(0x12, 0x0300, 0);
    EXPECT_EQ(text(), "");
    g_now_ms = 6000;  // 5 s after the configuration
    pgraph_method_diag(0x97, 0x0500, 0);
    std::string want = "[NV2A] methods, last 5 s:\n        501  class 97  0x0500 0x00000480\n";
    for (uint32_t i = 29; i >= 6; --i) {
        char line[80];
        std::snprintf(line, sizeof line, "  %9u  class 97  0x%04X 0x00001000\n", 100 + i, 0x1000 + 4 * i);
        want += line;
    }
    EXPECT_EQ(text(), want);
    // Counts start again from zero; equal counts: lowest class, then lowest method.
    pgraph_method_diag(0x97, 0x1E74, 0);
    pgraph_method_diag(0x12, 0x0300, 0);
    pgraph_method_diag(0x97, 0x0104, 0);
    g_now_ms = 10999;
    pgraph_method_diag(0x97, 0x0104, 0);
    EXPECT_EQ(text(), "");
    g_now_ms = 11000;
    pgraph_method_diag(0x97, 0x1E74, 0);
    EXPECT_EQ(text(),
              "[NV2A] methods, last 5 s:\n"
              "          2  class 97  0x0104 ?\n"
              "          2  class 97  0x1E74 0X00001E74\n"
              "          1  class 12  0x0300 ?\n");
}

TEST_F(DiagTest, ClearWatchAndNanWatchLinesKeepTheirBudgets) {
    PgraphDiagConfig config;
    config.clear_log = 2;
    config.watch = "0x1D94, 7580,0x1E74";  // 7580 = 0x1D9C
    config.nan_watch = 2;
    configure(config);
    bind_kelvin();
    text();
    dispatch(0, 0x1D94, 0x3F800000);
    dispatch(0, 0x1D94, 0x3F800000);  // unchanged: no watch line
    dispatch(0, 0x1D9C, 0);           // 0 != 0xDEADBEEF: a watch line
    dispatch(0, 0x1D90, 1);           // clear budget spent: no clear line
    dispatch(0, 0x0B84, 0x7FC00000);  // NaN
    dispatch(0, 0x0B88, 0x4B189680);  // 10,000,000: not more than the limit
    dispatch(0, 0x0B88, 0xCB189681);  // -10,000,001
    dispatch(0, 0x0B88, 0x7F800000);  // budget spent
    EXPECT_EQ(text(),
              "  [CLEAR] 0x1D94 = 0x3F800000\n"
              "  [WATCH] 0x1D94 = 0x3F800000 (1)\n"
              "  [CLEAR] 0x1D94 = 0x3F800000\n"
              "  [WATCH] 0x1D9C = 0x00000000 (0)\n"
              "  [NANWATCH] const load 0x0B84 = 0x7FC00000 (nan)\n"
              "  [NANWATCH] const load 0x0B88 = 0xCB189681 (-1e+07)\n");
    // The watch budget: 400 lines in all, then silence.
    for (uint32_t v = 1; v <= 500; ++v) dispatch(0, 0x1E74, v);
    const std::string lines = text();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 400 - 2);
}

// --- Clear values and the tile clip ---

TEST(ClearValues, ColourFormatsScaleTheirChannels) {
    auto dev = std::make_unique<NV2ADevice>();
    KelvinContext& k = dev->kelvin;
    struct Case {
        uint32_t format, value;
        float r, g, b, a;
    } cases[] = {
        {4, 0x80FF8000, 1.0f, 128 / 255.0f, 0.0f, 1.0f},
        {6, 0xBF102030, 16 / 255.0f, 32 / 255.0f, 48 / 255.0f, 63 / 127.0f},   // alpha: bits 24..30
        {8, 0x80000000, 0.0f, 0.0f, 0.0f, 128 / 255.0f},
        {1, 0x7C1F, 1.0f, 0.0f, 1.0f, 1.0f},                                   // 5:5:5
        {2, 0x03E0, 0.0f, 1.0f, 0.0f, 1.0f},
        {3, 0x07E0, 0.0f, 1.0f, 0.0f, 1.0f},                                   // 5:6:5
        {3, 0xF800, 1.0f, 0.0f, 0.0f, 1.0f},
        {9, 0x12345678, 1.0f, 0.0f, 1.0f, 1.0f},                               // unsupported
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        k.surface_layout.color_format = c.format;
        k.pgraph_regs[0x186C] = c.value;
        float rgba[4];
        EXPECT_EQ(pgraph_clear_color(&k, rgba), c.format);
        EXPECT_FLOAT_EQ(rgba[0], c.r);
        EXPECT_FLOAT_EQ(rgba[1], c.g);
        EXPECT_FLOAT_EQ(rgba[2], c.b);
        EXPECT_FLOAT_EQ(rgba[3], c.a);
    }
}

TEST(ClearValues, DepthFormatsWithAndWithoutFloatDepth) {
    auto dev = std::make_unique<NV2ADevice>();
    KelvinContext& k = dev->kelvin;
    auto bits = [](uint32_t b) {
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    };
    struct Case {
        uint32_t zeta, z_float, value;
        float depth;
        uint32_t stencil;
    } cases[] = {
        {2, 0, 0xFFFFFF7F, 1.0f, 0x7F},
        {2, 0, 0x80000000, float(0x800000 / 16777215.0), 0},
        {2, 1, 0x12345601, bits(0x123456u << 7) / 1e30f, 1},
        {1, 0, 0xFFFF, 1.0f, 0},
        {1, 0, 0x1234, float(0x1234 / 65535.0), 0},
        {1, 1, 0xFFFF0000, 0.0f, 0},  // low 16 bits 0
        {1, 1, 0x1234, bits(0x1234u * 2048 + 0x3C000000u) / 511.9375f, 0},
        {3, 0, 0x1234, 1.0f, 0},  // unknown format: the defaults
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        k.surface_layout.zeta_format = c.zeta;
        k.surface_layout.z_float = c.z_float;
        k.pgraph_regs[0x1A88] = c.value;
        float depth = -1;
        uint32_t stencil = 99;
        pgraph_clear_depth(&k, &depth, &stencil);
        EXPECT_FLOAT_EQ(depth, c.depth);
        EXPECT_EQ(stencil, c.stencil);
    }
}

TEST(TileClip, CutsAtTheFirstEnabledLimitInsideTheRange) {
    auto dev = std::make_unique<NV2ADevice>();
    dev->pfb_regs[0x240 + 16 * 1] = 0;  // region 1 disabled
    dev->pfb_regs[0x244 + 16 * 1] = 0x1100;
    dev->pfb_regs[0x240 + 16 * 3] = 1;
    dev->pfb_regs[0x244 + 16 * 3] = 0x1FFF;
    dev->pfb_regs[0x240 + 16 * 5] = 1;
    dev->pfb_regs[0x244 + 16 * 5] = 0x17FF;
    struct Case {
        uint32_t start, length, want;
    } cases[] = {
        {0x1000, 0x2000, 0x1000},  // region 3 comes first: 0x1FFF + 1 - 0x1000
        {0x1000, 0x0900, 0x0800},  // only region 5's limit lies inside
        {0x1000, 0x0800, 0x0800},  // limit 0x17FF < 0x1800 lies inside: 0x800
        {0x1000, 0x07FF, 0x07FF},  // limit equals the end: unchanged
        {0x1FFF, 0x0100, 0x0100},  // limit equals the start: unchanged
        {0x3000, 0x1000, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start + c.length);
        EXPECT_EQ(pfb_clip_to_tile(dev.get(), c.start, c.length), c.want);
    }
}

// --- Push buffers through the real pusher (Null renderer) ---

struct Dispatched {
    uint32_t method, parameter;
};
std::mutex g_seen_lock;
std::vector<Dispatched>* g_seen = nullptr;

// pgraph_method, noting every call first.
int32_t noting_dispatch(NV2ADevice* dev, uint32_t subchannel, uint32_t method, uint32_t parameter,
                        const uint32_t* words, uint32_t count, uint32_t available, bool increasing) {
    {
        std::lock_guard<std::mutex> lock(g_seen_lock);
        if (g_seen) g_seen->push_back({method, parameter});
    }
    return pgraph_method(dev, subchannel, method, parameter, words, count, available, increasing);
}

class PusherDispatchTest : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        using namespace pfifo;
        uint32_t* r = dev_->pfifo.regs;
        r[kPushAccess] = 1;
        r[kDmaPush] = kDmaPushAccess;
        r[kPullAccess] = 1;
        r[kDmaInstance] = kPushBufferInstance / 16;
        r[pfifo::kRamhtConfig] = kRamhtConfig;
        r[kChannelMode] = 1;
        reg(0x720) = 1;
        reg(0x144) = 0x10000;  // PGRAPH works for channel 0
        testing_support::write_dma_object(pramin_.data(), kPushBufferInstance,
                                          testing_support::DmaObject{0x3D, 0, kPushBufferAddress, 0xFFFF});
        testing_support::write_ramht_entry(pramin_.data(), kRamhtConfig, 0, kKelvinHandle,
                                           testing_support::ramht_context(kKelvinInstance, 1, 0));
        seen_.clear();
        g_seen = &seen_;
        nv2a_set_method_dispatch(noting_dispatch);
        nv2a_configured_renderer = kRendererNull;
        nv2a_device_ptr.store(dev_.get());
        nv2a_pfifo_start(dev_.get());
    }
    void TearDown() override {
        nv2a_pfifo_stop(dev_.get());
        nv2a_set_method_dispatch(nullptr);
        nv2a_device_ptr.store(nullptr);
        std::lock_guard<std::mutex> lock(g_seen_lock);
        g_seen = nullptr;
    }
    void put(const PushBufferBuilder& pb) {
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
    std::vector<uint32_t> methods() {
        std::lock_guard<std::mutex> lock(g_seen_lock);
        std::vector<uint32_t> m;
        for (const Dispatched& d : seen_) m.push_back(d.method);
        return m;
    }
    std::vector<Dispatched> seen_;
};

TEST_F(PusherDispatchTest, ASoftwareMethodHoldsThePusherUntilBit20IsCleared) {
    dev_->pmc_intr_en = 1;
    k().pgraph_intr_en = pgraph::kIntrSoftwareMethod;
    PushBufferBuilder pb;
    pb.method(0, 0, {kKelvinHandle}).method(0, 0x0100, {0}).method(0, 0x0100, {0x55}).method(0, 0x0184, {9});
    put(pb);
    // Held after the software method: the next header is not read.
    ASSERT_TRUE(get_reaches(0x18));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(get(), 0x18u);
    {
        std::lock_guard<std::mutex> lock(k().pgraph_lock);
        EXPECT_EQ(k().waiting_for_nop, 1);
        EXPECT_EQ(k().pgraph_regs[0x0708], 0x55u);
        EXPECT_TRUE(dev_->pmc_intr & (1u << 12));
    }
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0, 0x0100, 0x0100}));
    // The guest's interrupt handler acknowledges it.
    std::thread([&] { nv2a_device_write(dev_.get(), 0x400100, pgraph::kIntrSoftwareMethod, 4); }).join();
    EXPECT_TRUE(get_reaches(pb.end()));
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0, 0x0100, 0x0100, 0x0184}));
    EXPECT_EQ(reg(0x14C), 0x97u);
}

TEST_F(PusherDispatchTest, DrawArraysFuseOnlyWithTheSamePrimitive) {
    k().primitive_mode = 5;  // what the begin sets (before the pusher runs)
    PushBufferBuilder pb;
    pb.method(0, 0, {kKelvinHandle}).method(0, 0x17FC, {5});
    // Same primitive: the end/begin pair never reaches the dispatch.
    // The second range starts where the first ends, yet stays a range of its own.
    pb.method(0, 0x1810, {0x0200000A}).method(0, 0x17FC, {0}).method(0, 0x17FC, {5}).method(0, 0x1810, {0x0100000D});
    put(pb);
    ASSERT_TRUE(get_reaches(pb.end()));
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0, 0x17FC, 0x1810, 0x1810}));
    {
        std::lock_guard<std::mutex> lock(k().pgraph_lock);
        ASSERT_EQ(k().draw_arrays_length, 2u);
        EXPECT_EQ(k().draw_arrays_start[1], 13);
        EXPECT_EQ(k().draw_arrays_count[1], 2);
    }
    // Another primitive: all five methods are dispatched.
    {
        std::lock_guard<std::mutex> lock(g_seen_lock);
        seen_.clear();
    }
    k().draw_arrays_prevent_connect = 0;
    PushBufferBuilder more(pb.end());
    more.method(0, 0x1810, {0x0200000A}).method(0, 0x17FC, {0}).method(0, 0x17FC, {6}).method(0, 0x1810, {1});
    more.method(0, 0x17FC, {0});
    put(more);
    ASSERT_TRUE(get_reaches(more.end()));
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0x1810, 0x17FC, 0x17FC, 0x1810, 0x17FC}));
    EXPECT_EQ(k().draw_arrays_prevent_connect, 0);
}

}  // namespace
