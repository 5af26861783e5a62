// The register model as the guest sees it through the aperture: which block
// serves an offset, what each register reads at start, what a write leaves
// behind, and the interrupt level the status words drive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nv2a/device.h"
#include "nv2a/kelvin_context.h"
#include "support/irq_recorder.h"

namespace {

using testing_support::IrqRecorder;

// A clock that stands still: PTIMER's alarm check on status reads then
// behaves the same on every run.
uint64_t fixed_clock() { return 1'000'000'000; }

class RegisterTest : public ::testing::Test {
protected:
    void SetUp() override {
        Nv2aDeviceSetup setup;
        setup.ramin = ramin.data();
        setup.irq = IrqRecorder::line3;
        setup.clock = fixed_clock;
        nv2a_device_reset(dev.get(), setup);
    }
    void TearDown() override { nv2a_guest_wait_hook.store(nullptr); }

    uint64_t rd(uint32_t offset, uint32_t size = 4) { return nv2a_device_read(dev.get(), offset, size); }
    void wr(uint32_t offset, uint64_t value, uint32_t size = 4) { nv2a_device_write(dev.get(), offset, value, size); }

    std::unique_ptr<NV2ADevice> dev = std::make_unique<NV2ADevice>();
    std::vector<uint8_t> ramin = std::vector<uint8_t>(nv2a::kPraminSize);
    IrqRecorder irqs;
};

TEST(RegisterBlockTable, EachOffsetFindsItsBlock) {
    struct Case {
        uint32_t offset;
        const char* block;  // null: no block (PRAMIN, gaps)
    };
    const Case cases[] = {
        {0x000000, "PMC"},       {0x000FFF, "PMC"},     {0x001000, "PBUS"},    {0x002000, "PFIFO"},
        {0x003FFF, "PFIFO"},     {0x004000, nullptr},   {0x006FFF, nullptr},   {0x007000, "PRMA"},
        {0x008000, "PVIDEO"},    {0x009000, "PTIMER"},  {0x00A000, "PCOUNTER"}, {0x00B000, "PVPE"},
        {0x00C000, nullptr},     {0x00D000, "PTV"},     {0x0A0000, "PRMFB"},   {0x0BFFFF, "PRMFB"},
        {0x0C0000, "PRMVIO"},    {0x100000, "PFB"},     {0x101000, "PSTRAPS"}, {0x102000, nullptr},
        {0x400000, "PGRAPH"},    {0x401FFF, "PGRAPH"},  {0x402000, nullptr},   {0x600000, "PCRTC"},
        {0x601000, "PRMCIO"},    {0x680000, "PRAMDAC"}, {0x681000, "PRMDIO"},  {0x682000, nullptr},
        {0x700000, nullptr},     {0x7FFFFF, nullptr},   {0x800000, "USER"},    {0xFFFFFF, "USER"},
    };
    for (const Case& c : cases) {
        const Nv2aBlock* b = nv2a_find_block(c.offset);
        if (!c.block) {
            EXPECT_EQ(b, nullptr) << std::hex << c.offset;
        } else {
            ASSERT_NE(b, nullptr) << std::hex << c.offset;
            EXPECT_STREQ(b->name, c.block) << std::hex << c.offset;
        }
    }
    // The two empty rows match nothing, whatever their offset.
    EXPECT_EQ(nv2a_block_table[3].size, 0u);
    EXPECT_EQ(nv2a_block_table[19].size, 0u);
}

TEST_F(RegisterTest, StartValues) {
    struct Case {
        uint32_t offset, size;
        uint64_t value;
    };
    const Case cases[] = {
        {0x000000, 4, 0x02A000A3},  // chip identification
        {0x001800, 4, 0x02A010DE},  // PCI id
        {0x001808, 4, 0x030000A1},  // PCI class
        {0x002400, 4, 0x10},        // PFIFO 0x400 always 0x10
        {0x003214, 4, 0x10},        // cache status: empty
        {0x10020C, 4, 0x8000000},   // PFB: 128 MB of RAM
        {0x100410, 4, 0},
        {0x680500, 4, 0x00011C01},  // NVPLL
        {0x680508, 4, 0x0003C20D},  // VPLL
        {0x680514, 4, 0xE8000000},  // all PLLs locked
        {0x680514, 1, 0xE8},        // a byte read at an aligned offset is the top byte
        {0x680515, 1, 0xE800},      // ... and is not masked to its size
        {0x680516, 2, 0xE8000000},
        {0x680517, 1, 0xE8000000},
        {0x68051D, 4, 0},           // shift (32 - 32 - 8) mod 64 = 56
        {0x0C03CC, 1, 1},           // miscellaneous output
        {0x0C03C2, 1, 0},           // input status 0
        {0x6013C5, 1, 0},           // sequencer register 0
        {0x0C0000, 1, 0xFF},        // VGA ports not modelled
        {0x6813C8, 1, 0},           // palette index
        {0x600004, 4, 0},           // PCRTC: unmodelled registers
        {0x004000, 4, 0},           // no block
        {0x007000, 4, 0},           // PRMA
        {0x101000, 4, 0},           // PSTRAPS
        {0x009200, 4, 1},           // PTIMER numerator
        {0x009210, 4, 1},           // PTIMER denominator
    };
    for (const Case& c : cases)
        EXPECT_EQ(rd(c.offset, c.size), c.value) << std::hex << c.offset << " size " << c.size;
    EXPECT_EQ(dev->core_clock_hz, 233333324u);
    EXPECT_EQ(dev->display_width, 640u);
    EXPECT_EQ(dev->display_height, 480u);
    EXPECT_EQ(dev->display_pitch, 2560u);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(dev->palette[3 * i] == i && dev->palette[3 * i + 2] == i) << i;
    wr(0x6013D4, 0x39, 1);
    EXPECT_EQ(rd(0x6013D5, 1), 0xFFu);
}

TEST_F(RegisterTest, WritesAndReadBack) {
    struct Case {
        uint32_t write_offset;
        uint64_t value;
        uint32_t read_offset;
        uint64_t expected;
    };
    const Case cases[] = {
        {0x001804, 0x00000107, 0x001804, 0x107},       // PCI command
        {0x001800, 0x12345678, 0x001800, 0x02A010DE},  // PCI id is read only
        {0x000140, 0x00000001, 0x000140, 1},           // PMC enable
        {0x000000, 0x12345678, 0x000000, 0x02A000A3},
        {0x003204, 0x00000003, 0x003204, 3},           // PFIFO cells keep any value
        {0x002400, 0x00000000, 0x002400, 0x10},
        {0x0081F0, 0xCAFE, 0x0081F0, 0xCAFE},          // PVIDEO cell
        {0x008704, 0x00000001, 0x008704, 0},           // 0x704 reads 0
        {0x100200, 0x55AA, 0x100200, 0x55AA},          // PFB cell
        {0x10020C, 0x1234, 0x10020C, 0x8000000},       // RAM size stays
        {0x400880, 0x77, 0x400880, 0x77},              // PGRAPH cell
        {0x680504, 0xABCD, 0x680504, 0xABCD},          // MPLL
        {0x680600, 0x11, 0x680600, 0x11},              // general control
        {0x680838, 0x22, 0x680838, 0x22},              // last flat-panel word
        {0x68083C, 0x33, 0x68083C, 0},                 // not a flat-panel word
        {0x680514, 0x0, 0x680514, 0xE8000000},
        {0x600800, 0xFFFFFFFF, 0x600800, 0x07FFFFFF},  // scan-out start: 27 bits
        {0x600140, 0x1, 0x600140, 1},
        {0x007000, 0x99, 0x007000, 0},                 // PRMA ignores writes
        {0x00A010, 0x99, 0x00A010, 0},                 // PCOUNTER
        {0x004000, 0x99, 0x004000, 0},                 // no block
    };
    for (const Case& c : cases) {
        wr(c.write_offset, c.value);
        EXPECT_EQ(rd(c.read_offset), c.expected) << std::hex << c.write_offset;
    }
    EXPECT_EQ(dev->pcrtc_start_writes.load(), 1u);
}

TEST_F(RegisterTest, PvideoStopClearsOnlyWithBitZero) {
    wr(0x008700, 0x1);
    wr(0x008704, 0x2);
    EXPECT_EQ(rd(0x008700), 1u);
    wr(0x008704, 0x3);
    EXPECT_EQ(rd(0x008700), 0u);
}

TEST_F(RegisterTest, NvpllSetsTheCoreClock) {
    struct Case {
        uint32_t coefficients;  // M bits 0..7, N 8..15, P 16..18
        uint64_t hz;
    };
    const Case cases[] = {
        {0x00011C01, 233333324},   // (16666666 * 28 >> 1) / 1
        {0x00000A02, 83333330},    // 16666666 * 10 / 2
        {0x0000FF01, 4249999830},  // the largest N still fits 32 bits
        {0x00070E03, 607638},      // (16666666 * 14 >> 7) / 3
        {0x00011C00, 0},           // M = 0: no clock
    };
    for (const Case& c : cases) {
        wr(0x680500, c.coefficients);
        EXPECT_EQ(dev->core_clock_hz, c.hz) << std::hex << c.coefficients;
        EXPECT_EQ(rd(0x680500), c.coefficients);
    }
}

// Each block's status and enable words drive one PMC bit, and PMC drives the
// level: 0 with nothing pending, else whether PMC's enable is set.
TEST_F(RegisterTest, StatusWordsDriveThePmcBitAndTheLevel) {
    struct Case {
        const char* block;
        uint32_t intr, enable;  // aperture offsets
        uint32_t bit;           // the status bit used
        uint32_t pmc_bit;
        uint32_t* status;
    };
    const Case cases[] = {
        {"PFIFO", 0x002100, 0x002140, 1, 1u << 8, &dev->pfifo_intr},
        {"PGRAPH", 0x400100, 0x400140, 1, 1u << 12, &dev->kelvin.pgraph_intr},
        {"PTIMER", 0x009100, 0x009140, 2, 1u << 20, &dev->ptimer_intr},
        {"PCRTC", 0x600100, 0x600140, 1, 1u << 24, &dev->pcrtc_intr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        irqs.clear();
        *c.status = c.bit;  // raised by the device itself
        // (PTIMER's status read also runs the alarm check, which may add bit 0.)
        EXPECT_EQ(rd(c.intr) & c.bit, c.bit);
        wr(c.enable, c.bit);
        wr(0x000140, 0);  // PMC enable off: pending, but the level stays low
        EXPECT_EQ(rd(0x000100) & c.pmc_bit, c.pmc_bit);
        EXPECT_EQ(irqs.level(3), 0);
        wr(0x000140, 1);
        EXPECT_EQ(irqs.level(3), 1);
        // Clearing PMC's copy does not help while the block still holds it.
        wr(0x000100, c.pmc_bit);
        EXPECT_EQ(rd(0x000100) & c.pmc_bit, c.pmc_bit);
        EXPECT_EQ(irqs.level(3), 1);
        // Acknowledging in the block lowers it; PGRAPH's acknowledgement waits
        // for the next update.
        wr(c.intr, c.bit);
        EXPECT_EQ(rd(c.intr) & c.bit, 0u);
        if (c.pmc_bit == (1u << 12)) {
            EXPECT_EQ(irqs.level(3), 1);
            wr(0x000140, 1);
        }
        EXPECT_EQ(irqs.level(3), 0);
        EXPECT_EQ(rd(0x000100), 0u);
        wr(c.enable, 0);
    }
}

TEST_F(RegisterTest, PgraphWritesMarkExactlyTheChangedRegister) {
    KelvinContext& k = dev->kelvin;
    const uint32_t regs[] = {0x400, 0x404, 0x1990, 0x1FFC};
    for (uint32_t reg : regs) {
        pgraph_dirty_clear(&k);
        wr(0x400000 + reg, 5);
        int set = 0;
        for (uint32_t w : k.pgraph_dirty) set += __builtin_popcount(w);
        EXPECT_EQ(set, 1) << std::hex << reg;
        EXPECT_TRUE(kelvin_reg_dirty(&k, reg)) << std::hex << reg;
        pgraph_dirty_clear(&k);
        wr(0x400000 + reg, 5);  // same value: no change
        EXPECT_FALSE(kelvin_reg_dirty(&k, reg)) << std::hex << reg;
    }
    // The enable word and the FIFO access register: stored; FIFO access kicks.
    dev->pfifo.kick = 0;
    wr(0x400140, 0x100000);
    EXPECT_EQ(k.pgraph_intr_en, 0x100000u);
    EXPECT_EQ(dev->pfifo.kick, 0);
    wr(0x400720, 1);
    EXPECT_EQ(dev->pfifo.kick, 1);
}

TEST_F(RegisterTest, FlipIncrementAdvancesTheReadBuffer) {
    struct Case {
        uint32_t flip;    // register 0x710 before
        uint32_t value;   // written to 0x71C
        uint32_t after;   // register 0x710 after
    };
    const Case cases[] = {
        {0x30000000 | (1u << 24), 2, 0x30000000 | (2u << 24)},  // modulo 3: 1 -> 2
        {0x30000000 | (2u << 24), 2, 0x30000000},               // modulo 3: 2 -> 0
        {0x20500000 | (1u << 24), 2, 0x20500000},               // write buffer kept
        {0x00000000 | (3u << 24), 2, 4u << 24},                 // modulo 0 counts as 8
        {0x00000000 | (7u << 24), 2, 0},
        {0x30000000 | (1u << 24), 1, 0x30000000 | (1u << 24)},  // bit 1 clear: nothing
    };
    for (const Case& c : cases) {
        KelvinContext& k = dev->kelvin;
        k.pgraph_regs[pgraph::kFlipBuffers] = c.flip;
        pgraph_dirty_clear(&k);
        dev->pfifo.kick = 0;
        nv2a_profile_reset();
        wr(0x40071C, c.value);
        EXPECT_EQ(k.pgraph_regs[pgraph::kFlipBuffers], c.after) << std::hex << c.flip;
        const bool advanced = c.value & 2;
        EXPECT_EQ(kelvin_reg_dirty(&k, pgraph::kFlipBuffers), c.after != c.flip);
        EXPECT_EQ(dev->pfifo.kick, advanced ? 1 : 0);
        EXPECT_EQ(nv2a_profile_flips().last_flip_us != 0, advanced);
    }
}

TEST_F(RegisterTest, AcknowledgingPgraphInterruptsReleasesTheStalls) {
    KelvinContext& k = dev->kelvin;
    k.pgraph_intr = pgraph::kIntrSoftwareMethod | pgraph::kIntrContextSwitch;
    k.waiting_for_nop = 1;
    k.waiting_for_context_switch = 1;
    dev->pfifo.kick = 0;
    wr(0x400100, pgraph::kIntrSoftwareMethod);
    EXPECT_EQ(k.waiting_for_nop, 0);
    EXPECT_EQ(k.waiting_for_context_switch, 1);
    EXPECT_EQ(dev->pfifo.kick, 1);
    wr(0x400100, pgraph::kIntrContextSwitch);
    EXPECT_EQ(k.waiting_for_context_switch, 0);
    EXPECT_EQ(k.pgraph_intr, 0u);
}

TEST_F(RegisterTest, RdiReachesTheTransformConstants) {
    KelvinContext& k = dev->kelvin;
    // Select 0xCC, word 5: slot 1, component 3 - 1 = z.
    wr(0x400750, (0xCCu << 16) | (5u << 2));
    wr(0x400754, 0x3F800000);
    EXPECT_EQ(k.constants[1][2], 0x3F800000u);
    EXPECT_EQ(k.constants_dirty[1], 1);
    EXPECT_EQ(k.constants_dirty[0] + k.constants_dirty[2], 0);
    EXPECT_EQ(rd(0x400750), (0xCCu << 16) | (6u << 2));  // the address moved on
    wr(0x400754, 0x40000000);                            // word 6: slot 1, y
    EXPECT_EQ(k.constants[1][1], 0x40000000u);
    // Read back with the other select; w of slot 0 is word 0.
    k.constants[0][3] = 0x11;
    wr(0x400750, (0x17u << 16) | (0u << 2));
    EXPECT_EQ(rd(0x400754), 0x11u);
    wr(0x400750, (0x17u << 16) | (5u << 2));
    EXPECT_EQ(rd(0x400754), 0x3F800000u);
    // Same value again: the slot's flag is not set anew.
    k.constants_dirty[1] = 0;
    wr(0x400750, (0xCCu << 16) | (5u << 2));
    wr(0x400754, 0x3F800000);
    EXPECT_EQ(k.constants_dirty[1], 0);
    // The address wraps inside its field, keeping the select.
    wr(0x400750, (0xCCu << 16) | 0x1FFC);
    rd(0x400754);
    EXPECT_EQ(rd(0x400750), 0xCCu << 16);
    // Past the 192 slots (word 0x7FF) nothing is read or written.
    wr(0x400750, (0xCCu << 16) | 0x1FFC);
    wr(0x400754, 0xDEADBEEF);
    EXPECT_EQ(kelvin_rdi_read(&k, 0xCC, 0x7FF), 0u);
    for (const auto& slot : k.constants)
        for (uint32_t w : slot) ASSERT_NE(w, 0xDEADBEEFu);
    // An unknown select reads 0 with a line and ignores writes.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kelvin_rdi_read(&k, 0x42, 3), 0u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("unknown rdi read select 0x42 address 0x3"),
              std::string::npos);
    kelvin_rdi_write(&k, 0x42, 0, 0xDEADBEEF);
    EXPECT_NE(k.constants[0][3], 0xDEADBEEFu);
}

TEST_F(RegisterTest, ChannelContextLoadsFromPramin) {
    const uint32_t word = 0x0A000097;
    std::memcpy(ramin.data() + 0x1230 * 16, &word, 4);
    wr(0x400784, 0xFFFF1230);  // only the low 16 bits count
    wr(0x400788, 0);
    EXPECT_EQ(rd(0x400148), 0u);
    wr(0x400788, 1);
    EXPECT_EQ(rd(0x400148), word);
    EXPECT_TRUE(kelvin_reg_dirty(&dev->kelvin, 0x148));
}

TEST_F(RegisterTest, RasterCounterCountsReadsUntilTheVerticalBlank) {
    const uint64_t first = rd(0x600808);
    EXPECT_EQ(rd(0x600808), first + 1);
    dev->pcrtc_raster = 0;  // as the vertical blank does
    EXPECT_EQ(rd(0x600808), 0u);
    EXPECT_EQ(rd(0x600808), 1u);
}

TEST_F(RegisterTest, VgaAttributeFlipFlopAndInputStatus) {
    for (uint32_t base : {0x0C0000u, 0x601000u}) {
        SCOPED_TRACE(base);
        const bool cio = base == 0x601000;
        rd(base + 0x3DA, 1);  // flip-flop to index
        wr(base + 0x3C0, 0x05, 1);
        EXPECT_EQ(rd(base + 0x3C0, 1), 0u);  // data phase reads 0
        wr(base + 0x3C0, 0xAB, 1);
        EXPECT_EQ(rd(base + 0x3C0, 1), cio ? 0x25u : 0x05u);  // PRMCIO forces bit 5 on the index
        EXPECT_EQ(rd(base + 0x3C1, 1), 0xABu);
        // Index 0x15 and above: the data is dropped.
        wr(base + 0x3C0, 0x16, 1);
        wr(base + 0x3C0, 0xCD, 1);
        EXPECT_EQ(rd(base + 0x3C1, 1), 0u);
        for (uint8_t a : dev->vga.attribute) EXPECT_NE(a, 0xCD);
        // A status read toggles retrace and display enable and resets the flip-flop.
        const uint64_t s1 = rd(base + 0x3BA, 1);
        EXPECT_EQ(rd(base + 0x3DA, 1), s1 ^ 9);
        wr(base + 0x3C0, 0x02, 1);
        EXPECT_EQ(dev->vga.attribute_flip_flop, 1u);
        rd(base + 0x3DA, 1);
        EXPECT_EQ(dev->vga.attribute_flip_flop, 0u);
        // Sequencer, graphics and CRTC index/data pairs.
        wr(base + 0x3C4, 3, 1);
        wr(base + 0x3C5, 0x44, 1);
        wr(base + 0x3CE, 6, 1);
        wr(base + 0x3CF, 0x55, 1);
        wr(base + 0x3B4, 0x13, 1);
        wr(base + 0x3B5, 0x66, 1);
        wr(base + 0x3C2, 0x67, 1);
        EXPECT_EQ(dev->vga.sequencer[3], 0x44);
        EXPECT_EQ(dev->vga.graphics[6], 0x55);
        wr(base + 0x3D4, 0x13, 1);
        EXPECT_EQ(rd(base + 0x3D5, 1), 0x66u);
        EXPECT_EQ(rd(base + 0x3CC, 1), 0x67u);
    }
}

TEST_F(RegisterTest, PaletteWritesTripletsAndWraps) {
    wr(0x6813C8, 0x102, 1);  // byte value 2: position 6
    EXPECT_EQ(dev->palette_index, 6);
    for (uint8_t v : {0x10, 0x20, 0x30}) wr(0x6813C9, v, 1);
    EXPECT_EQ(dev->palette[6], 0x10);
    EXPECT_EQ(dev->palette[8], 0x30);
    EXPECT_EQ(rd(0x6813C8, 1), 3u);
    wr(0x6813C8, 255, 1);
    for (uint8_t v : {1, 2, 3, 4}) wr(0x6813C9, v, 1);
    EXPECT_EQ(dev->palette[767], 3);
    EXPECT_EQ(dev->palette[0], 4);  // position 768 wraps to the start
}

TEST_F(RegisterTest, UserRegistersReachOnlyTheActiveChannel) {
    static int hook_calls;
    static bool hook_saw_lock;
    static uint32_t hook_offset, hook_size;
    hook_calls = 0;
    hook_saw_lock = false;
    nv2a_guest_wait_hook.store([](NV2ADevice*, uint32_t offset, uint32_t size) {
        ++hook_calls;
        hook_saw_lock = nv2a_in_device_lock();
        hook_offset = offset;
        hook_size = size;
    });
    uint32_t* regs = dev->pfifo.regs;
    regs[pfifo::kChannelMode] = 1u << 3;
    regs[pfifo::kChannelId] = 3;
    regs[pfifo::kDmaGet] = 0x44;
    dev->pfifo.kick = 0;
    wr(0x830040, 0x1000);
    EXPECT_EQ(regs[pfifo::kDmaPut], 0x1000u);
    EXPECT_EQ(dev->pfifo.kick, 1);
    wr(0x830048, 7);
    EXPECT_EQ(regs[pfifo::kReference], 7u);
    EXPECT_EQ(rd(0x830044), 0x44u);
    EXPECT_EQ(rd(0x830040), 0x1000u);
    EXPECT_EQ(rd(0x83004C, 2), 0u);  // not a channel register
    EXPECT_EQ(hook_calls, 3);
    EXPECT_EQ(hook_offset, 0x83004Cu);
    EXPECT_EQ(hook_size, 2u);
    EXPECT_TRUE(hook_saw_lock);
    // Another channel, and the active channel with its mode bit clear.
    dev->pfifo.kick = 0;
    wr(0x810040, 0x2000);
    EXPECT_EQ(rd(0x810040), 0u);
    regs[pfifo::kChannelMode] = 0;
    wr(0x830040, 0x3000);
    EXPECT_EQ(rd(0x830040), 0u);
    EXPECT_EQ(regs[pfifo::kDmaPut], 0x1000u);
    EXPECT_EQ(dev->pfifo.kick, 0);
}

TEST_F(RegisterTest, PraminIsPlainMemoryWithoutLocks) {
    wr(0x700010, 0x11223344);
    EXPECT_EQ(ramin[0x10], 0x44);
    EXPECT_EQ(rd(0x700011, 1), 0x33u);
    EXPECT_EQ(rd(0x700012, 2), 0x1122u);
    wr(0x700010, 0xAABBCCDD, 1);
    EXPECT_EQ(rd(0x700010), 0x112233DDu);
    wr(0x700020, 0x55, 8);  // other sizes count as 4
    EXPECT_EQ(rd(0x700020, 8), 0x55u);
    // The last bytes of PRAMIN: a 4-byte access stays inside it.
    wr(0x7FFFFE, 0xFFFFFFFF);
    EXPECT_EQ(rd(0x7FFFFE), 0xFFFFu);
    // Served while another thread holds the device lock.
    std::promise<void> held, done;
    std::thread holder([&] {
        nv2a_lock_device();
        held.set_value();
        done.get_future().wait();
        nv2a_unlock_device();
    });
    held.get_future().wait();
    auto read = std::async(std::launch::async, [&] { return rd(0x700010); });
    const bool served = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    done.set_value();
    holder.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(read.get(), 0x112233DDu);
}

TEST_F(RegisterTest, DisplayModeSetsTheScanOutGeometry) {
    struct Case {
        uint32_t mode, format, pitch, scanout;
        uint32_t width, height, crtc28;
    };
    const Case cases[] = {
        {0x00000000, 6, 2560, 0x80010000, 640, 480, 3},       // 32-bit pixels: pitch / 4
        {0x00000000, 0x12, 5120, 0, 1280, 720, 3},
        {0x00000002, 0x10, 1280, 0, 640, 576, 2},             // 16-bit, 576 lines
        {0x00000003, 0x10, 1440, 0, 720, 576, 2},
        {0x00030000, 0x10, 1280, 0, 1280, 720, 2},            // the mode names the width
        {0x00040000, 30, 0, 0, 1920, 1080, 3},
        {0x00050000, 31, 2048, 0, 1024, 480, 2},              // format 31 is not wide
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        nv2a_set_display_mode_on(dev.get(), c.mode, c.format, c.pitch, c.scanout);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(dev->display_width, c.width) << std::hex << c.mode;
        EXPECT_EQ(dev->display_height, c.height) << std::hex << c.mode;
        EXPECT_EQ(dev->display_pitch, c.pitch);
        EXPECT_EQ(dev->vga.crtc[0x28], c.crtc28);
        EXPECT_EQ(dev->pcrtc_start, c.scanout & 0x07FFFFFFu);
        char line[160];
        std::snprintf(line, sizeof line, "nv2a: display mode 0x%08X -> %ux%u, pitch %u, scanout 0x%08X\n", c.mode,
                      c.width, c.height, c.pitch, c.scanout);
        EXPECT_EQ(log, line);
    }
    uint32_t pitch, start, zero, width, height;
    dev->vga_get_offsets(dev.get(), &pitch, &start, &zero);
    dev->vga_get_resolution(dev.get(), &width, &height);
    EXPECT_EQ(pitch, 2048u);
    EXPECT_EQ(width, 1024u);
    EXPECT_EQ(height, 480u);
}

}  // namespace
