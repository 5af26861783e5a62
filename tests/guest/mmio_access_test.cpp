// Register-semantics accesses: which of the NV2A model, the USB model and
// plain memory serves a 32-bit load or store.
#include <gtest/gtest.h>

#include "guest/mmio_access.h"
#include "support/guest_memory.h"

namespace {

using namespace guest;
using testing_support::GuestMemory;

// Stand-in devices: the NV2A model on or off, a USB model that handles only
// the first controller's page.
struct FakeDevices {
    static inline bool nv2a_on = false;
    static inline uint32_t nv2a_last_offset = 0, nv2a_last_value = 0;
    static inline int nv2a_reads = 0, nv2a_writes = 0, usb_reads = 0, usb_writes = 0;
    static inline uint32_t usb_last_address = 0, usb_last_value = 0;

    static void reset(bool nv2a) {
        nv2a_on = nv2a;
        nv2a_last_offset = nv2a_last_value = 0;
        nv2a_reads = nv2a_writes = usb_reads = usb_writes = 0;
        usb_last_address = usb_last_value = 0;
    }
    static bool nv2a_enabled() { return nv2a_on; }
    static uint32_t nv2a_read(uint32_t offset) {
        nv2a_reads++;
        nv2a_last_offset = offset;
        return 0xA0000000 | offset;
    }
    static void nv2a_write(uint32_t offset, uint32_t v) {
        nv2a_writes++;
        nv2a_last_offset = offset;
        nv2a_last_value = v;
    }
    static bool handled(uint32_t a) { return a >= 0xFED00000 && a < 0xFED01000; }
    static bool usb_read(uint32_t a, uint32_t* v) {
        usb_reads++;
        usb_last_address = a;
        if (!handled(a)) return false;
        *v = 0xB0000000 | (a & 0xFFF);
        return true;
    }
    static bool usb_write(uint32_t a, uint32_t v) {
        usb_writes++;
        usb_last_address = a;
        usb_last_value = v;
        return handled(a);
    }
};

class MmioAccess : public ::testing::Test {
protected:
    MmioAccess() {
        // The apertures as plain memory, as the memory layout commits them.
        mem.space().commit(0xFD000000, 0x1000000, "nv2a");
        mem.space().commit(0xFE800000, 0x800000, "mcpx");
        // Plain memory just outside the NV2A aperture, for the boundary cases.
        mem.space().commit(0xFCFF0000, 0x10000, "below nv2a");
        mem.space().commit(0xFE000000, 0x10000, "above nv2a");
    }
    GuestMemory mem;
};

TEST_F(MmioAccess, Routing) {
    enum Route { Memory, Nv2a, Usb };
    struct Case {
        uint32_t a;
        bool nv2a_on;
        Route route;
    } cases[] = {
        {0xFD000000, true, Nv2a},   {0xFD600100, true, Nv2a},   {0xFDFFFFFC, true, Nv2a},
        {0xFD000000, false, Memory}, {0xFDFFFFFC, false, Memory}, {0xFCFFFFFC, true, Memory},
        {0xFE000000, true, Memory}, {0xFED00000, true, Usb},    {0xFED00FFC, false, Usb},
        {0xFED01000, true, Memory},  // a page the USB model does not handle
        {0xFED0FFFC, true, Memory}, {0xFED10000, true, Memory}, {0xFECFFFFC, true, Memory},
        {0x00100000, true, Memory},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.a << " nv2a " << k.nv2a_on);
        FakeDevices::reset(k.nv2a_on);
        st32(k.a, 0x12345678);
        uint32_t v = mmio_ld32_via<FakeDevices>(k.a);
        mmio_st32_via<FakeDevices>(k.a, 0xCAFEF00D);
        uint32_t mem_after = ld32(k.a);
        switch (k.route) {
            case Nv2a:
                EXPECT_EQ(v, 0xA0000000 | (k.a - 0xFD000000));
                EXPECT_EQ(FakeDevices::nv2a_last_offset, k.a - 0xFD000000);
                EXPECT_EQ(FakeDevices::nv2a_last_value, 0xCAFEF00Du);
                EXPECT_EQ(mem_after, 0x12345678u);  // memory untouched
                EXPECT_EQ(FakeDevices::usb_reads + FakeDevices::usb_writes, 0);
                break;
            case Usb:
                EXPECT_EQ(v, 0xB0000000 | (k.a & 0xFFF));
                EXPECT_EQ(FakeDevices::usb_last_value, 0xCAFEF00Du);
                EXPECT_EQ(mem_after, 0x12345678u);
                EXPECT_EQ(FakeDevices::nv2a_reads + FakeDevices::nv2a_writes, 0);
                break;
            case Memory:
                EXPECT_EQ(v, 0x12345678u);
                EXPECT_EQ(mem_after, 0xCAFEF00Du);
                EXPECT_EQ(FakeDevices::nv2a_reads + FakeDevices::nv2a_writes, 0);
                break;
        }
        // The USB model is asked only inside its 64 KB range.
        bool in_usb = k.a >= 0xFED00000 && k.a <= 0xFED0FFFF;
        EXPECT_EQ(FakeDevices::usb_reads == 1 && FakeDevices::usb_writes == 1, in_usb);
    }
}

TEST_F(MmioAccess, WithoutDevicesEverythingIsMemory) {
    // Neither model serves its aperture yet: both report the access unhandled.
    for (uint32_t a : {0xFD000000u, 0xFD100200u, 0xFED00000u, 0xFED08004u, 0x1000u}) {
        st32(a, 0x11223344);
        EXPECT_EQ(mmio_ld32(a), 0x11223344u) << std::hex << a;
        mmio_st32(a, 0x55667788);
        EXPECT_EQ(ld32(a), 0x55667788u) << std::hex << a;
    }
}

// The plain accessors reach the devices their subsystems installed, and only
// while the NV2A model says it serves the aperture.
TEST_F(MmioAccess, InstalledDevicesAreReachedThroughTheSeams) {
    static bool nv2a_on = false;
    MmioDeviceSeams& seams = mmio_device_seams;
    const MmioDeviceSeams saved = seams;
    seams.nv2a_enabled = [] { return nv2a_on; };
    seams.nv2a_read = [](uint32_t offset) { return 0xA0000000 | offset; };
    seams.nv2a_write = [](uint32_t offset, uint32_t v) { st32(0xFE000000, offset ^ v); };
    seams.usb_read = [](uint32_t a, uint32_t* v) {
        *v = a;
        return a < 0xFED01000;
    };
    seams.usb_write = [](uint32_t a, uint32_t) { return a < 0xFED01000; };
    st32(0xFD000100, 7);
    EXPECT_EQ(mmio_ld32(0xFD000100), 7u);  // the model does not serve the aperture yet
    nv2a_on = true;
    EXPECT_EQ(mmio_ld32(0xFD000100), 0xA0000100u);
    mmio_st32(0xFD000100, 0x55);
    EXPECT_EQ(ld32(0xFD000100), 7u);
    EXPECT_EQ(ld32(0xFE000000), 0x155u);
    EXPECT_EQ(mmio_ld32(0xFED00010), 0xFED00010u);
    st32(0xFED01010, 3);
    EXPECT_EQ(mmio_ld32(0xFED01010), 3u);  // not a page the USB model handles
    seams = saved;
    nv2a_on = false;
}

}  // namespace
