// Texture methods through the method dispatch and the Kelvin method table: which register each
// (method, parameter) sets and to what, which stage's texture description is
// marked, the re-packed format and palette words, texture-coordinate
// generation fields, and how runs of words reach the handlers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "nv2a/device.h"
#include "nv2a/kelvin_context.h"
#include "nv2a/pgraph_method.h"
#include "kelvin_method_fixture.h"

namespace {

constexpr uint32_t kKelvinInstance = 0x3000;  // PRAMIN address of the Kelvin object

class KelvinTextureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ram_.assign(1u << 20, 0);
        pramin_.assign(nv2a::kPraminSize, 0);
        dev_ = std::make_unique<NV2ADevice>();
        Nv2aDeviceSetup setup;
        setup.ram = ram_.data();
        setup.ram_size = ram_.size();
        setup.ramin = pramin_.data();
        nv2a_device_reset(dev_.get(), setup);
        kelvin = &dev_->kelvin;
        const uint32_t object[4] = {0x97, 0, 0, 0};
        std::memcpy(pramin_.data() + kKelvinInstance, object, sizeof object);
        send(0, {kKelvinInstance});  // bind the 3D object on subchannel 0
        std::memcpy(bound_, kelvin->pgraph_regs, sizeof bound_);
        fresh();
    }

    // Back to the registers right after binding, nothing marked.
    void fresh() {
        std::memcpy(kelvin->pgraph_regs, bound_, sizeof bound_);
        pgraph_dirty_clear(kelvin);
        std::memset(kelvin->texture_dirty, 0, sizeof kelvin->texture_dirty);
        std::memset(kelvin->texture_matrix_enable, 0, sizeof kelvin->texture_matrix_enable);
    }

    // The header's words through the dispatcher (send_words).
    std::vector<uint64_t> send(uint32_t method, std::vector<uint32_t> words, bool increasing = true) {
        return kelvin_test::send_words(dev_.get(), method, std::move(words), increasing);
    }
    void send1(uint32_t method, uint32_t word) { send(method, {word}); }

    uint32_t reg(uint32_t r) const { return kelvin->pgraph_regs[r]; }
    // Registers that differ from their value right after binding.
    int changed_registers() const {
        int n = 0;
        for (uint32_t r = 0; r < pgraph::kRegisterBytes; r += 4) n += reg(r) != bound_[r];
        return n;
    }
    std::vector<int> dirty_stages() const {
        std::vector<int> s;
        for (int i = 0; i < 4; ++i) {
            if (kelvin->texture_dirty[i]) s.push_back(i);
        }
        return s;
    }

    std::vector<uint8_t> ram_, pramin_;
    std::unique_ptr<NV2ADevice> dev_;
    KelvinContext* kelvin = nullptr;
    uint32_t bound_[pgraph::kRegisterBytes] = {};
};

struct MethodCase {
    uint32_t method;
    uint32_t parameter;
    uint32_t reg;       // 0: nothing changes
    uint32_t expected;
    int dirty_stage;    // -1: no texture description marked
};

TEST_F(KelvinTextureTest, MethodsSetTheirRegisters) {
    const MethodCase cases[] = {
        // Offsets, control, filter and image rectangle: stored whole, stage marked.
        {0x1B00, 0x12345678, 0x1A24, 0x12345678, 0},
        {0x1B40, 0x00001000, 0x1A28, 0x00001000, 1},
        {0x1BCC, 0x40000003, 0x19D8, 0x40000003, 3},
        {0x1B10, 0x00800000, 0x19DC, 0x00800000, 0},
        {0x1B94, 0x01012000, 0x19FC, 0x01012000, 2},
        {0x1B5C, 0x01000100, 0x1A18, 0x01000100, 1},
        // Format: DMA A, colour format 1, one mip level; only selector 2 is DMA B.
        {0x1B84, 0x00010101, 0x1A0C, 0x00010100, 2},
        {0x1B04, 0x00000002, 0x1A04, 0x00000002, 0},
        {0x1B04, 0x00000203, 0x1A04, 0x00000200, 0},
        {0x1B44, 0x00000030, 0x1A08, 0x000000C0, 1},  // dimensionality moves to bits 6-7
        // Every parameter bit set: register bits 0, 1, 4, 5 and 15 stay clear.
        {0x1BC4, 0xFFFFFFFF, 0x1A10, 0xFFFFFFFFu & ~(0x1u | 0x2u | 0x10u | 0x20u | 0x8000u), 3},
        // Palette: bits 1, 4 and 5 are not taken from the parameter.
        {0x1B20, 0xFFFFFFFF, 0x1A34, 0xFFFFFFFFu & ~(0x2u | 0x10u | 0x20u), 0},
        {0x1BA0, 0x00001273, 0x1A3C, 0x00001241, 2},
        // Address modes and border colour: stored, stage not marked.
        {0x1B48, 0x00030201, 0x19C0, 0x00030201, -1},
        {0x1BE4, 0xFF00FF00, 0x1818, 0xFF00FF00, -1},
        // Bump matrix of stages 1..3; stage 0 has none.
        {0x1B28, 0x3F800000, 0, 0, -1},
        {0x1B34, 0x3F800000, 0, 0, -1},
        {0x1B68, 0x3F800000, 0x181C, 0x3F800000, -1},
        {0x1B6C, 0x3F000000, 0x1828, 0x3F000000, -1},
        {0x1BB4, 0x40000000, 0x1838, 0x40000000, -1},
        {0x1BF0, 0x40400000, 0x1848, 0x40400000, -1},
        // Bump luminance scale and offset of stages 1..3.
        {0x1B38, 0x3F800000, 0, 0, -1},
        {0x1B3C, 0x3F800000, 0, 0, -1},
        {0x1BF8, 0x3F800000, 0x1860, 0x3F800000, -1},
        {0x1B7C, 0x3E800000, 0x184C, 0x3E800000, -1},
        {0x1BFC, 0x3E800000, 0x1854, 0x3E800000, -1},
        // Texture-shader and clip-compare registers.
        {0x17F8, 0x0000F0F0, 0x1994, 0x0000F0F0, -1},
        {0x1E68, 0xDEADBEEF, 0x19A8, 0xDEADBEEF, -1},
        {0x1E6C, 0xFFFFFFFF, 0x19A4, 0x7, -1},
        {0x1E70, 0x00012345, 0x199C, 0x00012345, -1},
        {0x1E74, 0xFFFFFFFF, 0x1998, 0x00000FFF, -1},
        {0x1E78, 0xFFFFFFFF, 0x1998, 0x0FFFF000, -1},
        {0x1E78, 0x00000ABC, 0, 0, -1},  // only bits 12-27 are taken
        // Texture-coordinate generation: stage pair register, 3-bit field.
        {0x03C0, 0x2400, 0x0FC0, 1u << 4, -1},     // stage 0 S
        {0x03D4, 0x2402, 0x0FC0, 3u << 23, -1},    // stage 1 T
        {0x03EC, 0x8512, 0x0FBC, 5u << 13, -1},    // stage 2 Q
        {0x03F8, 0x8511, 0x0FBC, 4u << 26, -1},    // stage 3 R
        {0x03E4, 0x2401, 0x0FBC, 2u << 7, -1},     // stage 2 T
        {0x03D4, 0x1234, 0, 0, -1},                // unknown mode: off
    };
    for (const MethodCase& t : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "method 0x" << t.method << " parameter 0x" << t.parameter);
        fresh();
        send1(t.method, t.parameter);
        if (t.reg) {
            EXPECT_EQ(reg(t.reg), t.expected);
            EXPECT_EQ(changed_registers(), 1);
            EXPECT_TRUE(kelvin_reg_dirty(kelvin, t.reg));
        } else {
            EXPECT_EQ(changed_registers(), 0);
        }
        if (t.dirty_stage >= 0) {
            EXPECT_EQ(dirty_stages(), std::vector<int>{t.dirty_stage});
        } else {
            EXPECT_TRUE(dirty_stages().empty());
        }
    }
}

// The format keeps register bits 0, 4, 5 and 15, the palette bits 1, 4 and 5;
// texture-coordinate fields leave the other fields of their register alone.
TEST_F(KelvinTextureTest, RepackedWordsKeepTheirOtherBits) {
    kelvin_set_reg(kelvin, 0x1A04, 0xFFFFFFFF);
    kelvin_set_reg(kelvin, 0x1A34, 0xFFFFFFFF);
    send1(0x1B04, 0);
    send1(0x1B20, 0);
    EXPECT_EQ(reg(0x1A04), 0x00008031u);
    EXPECT_EQ(reg(0x1A34), 0x00000032u);

    send1(0x03D0, 0x8511);  // stage 1 S
    send1(0x03D4, 0x2402);  // stage 1 T
    send1(0x03C0, 0x2401);  // stage 0 S
    EXPECT_EQ(reg(0x0FC0), (4u << 20) | (3u << 23) | (2u << 4));
    send1(0x03D0, 0);       // stage 1 S off
    EXPECT_EQ(reg(0x0FC0), (3u << 23) | (2u << 4));
}

// The stage is marked on every write of the marked methods, changed or not;
// a register's change bit only when its value changes.
TEST_F(KelvinTextureTest, ChangeMarks) {
    send1(0x1B00, 0x1000);
    send1(0x1B08, 0x0101);
    send1(0x03C4, 0x2400);
    kelvin->texture_dirty[0] = 0;
    pgraph_dirty_clear(kelvin);

    send1(0x1B00, 0x1000);
    EXPECT_EQ(kelvin->texture_dirty[0], 1);
    EXPECT_FALSE(kelvin_reg_dirty(kelvin, 0x1A24));
    kelvin->texture_dirty[0] = 0;
    send1(0x1B08, 0x0101);
    EXPECT_EQ(kelvin->texture_dirty[0], 0);
    EXPECT_FALSE(kelvin_reg_dirty(kelvin, 0x19BC));
    send1(0x03C4, 0x2400);
    EXPECT_FALSE(kelvin_reg_dirty(kelvin, 0x0FC0));
    send1(0x03C4, 0x2401);
    EXPECT_TRUE(kelvin_reg_dirty(kelvin, 0x0FC0));
}

// Texture-matrix switches take an increasing run in one call up to the end
// of their group; the stage methods take one word per call, so a run over a
// stage's block reaches every handler in turn.
TEST_F(KelvinTextureTest, Runs) {
    EXPECT_EQ(send(0x0420, {0, 5, 0, 0xFFFFFFFF, 7, 7}), (std::vector<uint64_t>{4, 1, 1}));
    EXPECT_EQ(std::vector<uint8_t>(kelvin->texture_matrix_enable, kelvin->texture_matrix_enable + 4),
              (std::vector<uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(send(0x0428, {0, 0, 3}), (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(kelvin->texture_matrix_enable[2], 0);
    EXPECT_EQ(kelvin->texture_matrix_enable[3], 0);
    EXPECT_EQ(send(0x0424, {1, 0, 9}, false), (std::vector<uint64_t>{1, 1, 1}));
    EXPECT_EQ(kelvin->texture_matrix_enable[1], 1);
    EXPECT_EQ(kelvin->texture_matrix_enable[0], 0);

    // Stage 1, 0x1B40..0x1B7C: sixteen words, one per method.
    std::vector<uint32_t> words;
    for (uint32_t k = 0; k < 16; ++k) words.push_back(0x100 + k);
    EXPECT_EQ(send(0x1B40, words), std::vector<uint64_t>(16, 1));
    const struct {
        uint32_t reg, value;
    } expect[] = {
        {0x1A28, 0x100}, {0x1A08, 0x100}, {0x19C0, 0x102}, {0x19D0, 0x103}, {0x19E0, 0x104},
        {0x19F8, 0x105}, {0x1A18, 0x107}, {0x1A38, 0x108 & ~0x32u}, {0x1810, 0x109}, {0x181C, 0x10A},
        {0x1828, 0x10B}, {0x1840, 0x10C}, {0x1834, 0x10D}, {0x1858, 0x10E}, {0x184C, 0x10F},
    };
    for (const auto& e : expect) EXPECT_EQ(reg(e.reg), e.value) << std::hex << e.reg;
    EXPECT_EQ(kelvin->texture_dirty[1], 1);
}

}  // namespace
