// The I/O manager: the symbolic-link table, the request stubs of the second
// layer, and the first layer's exports that feed them from guest memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "guest/translated.h"
#include "kernel/export_table.h"
#include "kernel/kernel_layer.h"
#include "kernel/xbox_io_manager.h"
#include "support/bridge_fixture.h"

using namespace guest;

namespace {

HostCountedString counted(const std::string& s) {
    return HostCountedString{static_cast<uint16_t>(s.size()), static_cast<uint16_t>(s.size() + 1), s.c_str()};
}

class SymbolicLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        symbolic_link_reset();
        xbox_KernelLayerReset();
    }
    void TearDown() override { symbolic_link_reset(); }
    static uint32_t create(const std::string& name, const std::string& target) {
        const HostCountedString n = counted(name), t = counted(target);
        return xbox_IoCreateSymbolicLink(&n, &t);
    }
    static uint32_t remove(const std::string& name) {
        const HostCountedString n = counted(name);
        return xbox_IoDeleteSymbolicLink(&n);
    }
};

TEST_F(SymbolicLinkTest, ASecondCreationOfANameFailsAndTheFirstTargetStays) {
    EXPECT_EQ(create("\\??\\D:", "\\Device\\CdRom0"), 0u);
    EXPECT_EQ(create("\\??\\D:", "\\Device\\Harddisk0\\Partition1"), 0xC0000035u);
    EXPECT_EQ(symbolic_link_lookup("\\??\\D:"), std::optional<std::string>("\\Device\\CdRom0"));
}

TEST_F(SymbolicLinkTest, NamesCompareExactly) {
    EXPECT_EQ(create("\\??\\D:", "\\Device\\CdRom0"), 0u);
    EXPECT_EQ(symbolic_link_lookup("\\??\\d:"), std::nullopt);
    EXPECT_EQ(symbolic_link_lookup("\\??\\D"), std::nullopt);
    EXPECT_EQ(symbolic_link_lookup(nullptr), std::nullopt);
    EXPECT_EQ(remove("\\??\\d:"), 0xC0000034u);
}

TEST_F(SymbolicLinkTest, TheTableHolds32LinksAndReusesDeletedEntries) {
    for (int i = 0; i < 32; ++i) ASSERT_EQ(create("\\??\\L" + std::to_string(i), "t" + std::to_string(i)), 0u) << i;
    EXPECT_EQ(create("\\??\\L32", "t32"), 0xC000009Au);
    EXPECT_EQ(symbolic_link_lookup("\\??\\L32"), std::nullopt);
    EXPECT_EQ(remove("\\??\\L7"), 0u);
    EXPECT_EQ(symbolic_link_lookup("\\??\\L7"), std::nullopt);
    EXPECT_EQ(create("\\??\\L32", "t32"), 0u);
    EXPECT_EQ(symbolic_link_lookup("\\??\\L32"), std::optional<std::string>("t32"));
    EXPECT_EQ(symbolic_link_lookup("\\??\\L31"), std::optional<std::string>("t31"));
    EXPECT_EQ(remove("\\??\\L7"), 0xC0000034u);
}

TEST_F(SymbolicLinkTest, LongNamesAndTargetsAreCut) {
    const std::string name(80, 'n'), target(200, 't');
    EXPECT_EQ(create(name, target), 0u);
    EXPECT_EQ(symbolic_link_lookup(name.c_str()), std::nullopt);
    EXPECT_EQ(symbolic_link_lookup(name.substr(0, 63).c_str()), std::optional<std::string>(target.substr(0, 127)));
    // The cut name is the one in use.
    EXPECT_EQ(create(name.substr(0, 63) + "different", "x"), 0xC0000035u);
}

TEST_F(SymbolicLinkTest, BadArgumentsAreRefused) {
    const std::string empty_text, name_text = "\\??\\E:";
    const HostCountedString empty = counted(empty_text), no_buffer{4, 5, nullptr}, name = counted(name_text);
    EXPECT_EQ(xbox_IoCreateSymbolicLink(nullptr, &name), 0xC000000Du);
    EXPECT_EQ(xbox_IoCreateSymbolicLink(&empty, &name), 0xC000000Du);
    EXPECT_EQ(xbox_IoCreateSymbolicLink(&no_buffer, &name), 0xC000000Du);
    EXPECT_EQ(xbox_IoDeleteSymbolicLink(nullptr), 0xC000000Du);
    // A missing device name gives an empty target.
    EXPECT_EQ(xbox_IoCreateSymbolicLink(&name, nullptr), 0u);
    EXPECT_EQ(symbolic_link_lookup("\\??\\E:"), std::optional<std::string>(""));
}

TEST(IoRequestStubs, AnswersOfTheStubs) {
    uint8_t packet[64];
    std::memset(packet, 0xAB, sizeof packet);
    xbox_IoInitializeIrp(packet, 40, 1);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(packet[i], i < 40 ? 0 : 0xAB) << i;
    xbox_IoInitializeIrp(nullptr, 40, 1);

    uint32_t returned = 77;
    EXPECT_EQ(xbox_IoSynchronousDeviceIoControlRequest(1, nullptr, nullptr, 0, nullptr, 0, &returned, 0), 0u);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(xbox_IoSynchronousDeviceIoControlRequest(1, nullptr, nullptr, 0, nullptr, 0, nullptr, 0), 0u);

    HostIoStatus io{-1, 99};
    EXPECT_EQ(xbox_IoBuildDeviceIoControlRequest(1, nullptr, nullptr, 0, nullptr, 0, 0, nullptr, &io), nullptr);
    EXPECT_EQ(io.status, 0);
    EXPECT_EQ(io.information, 0u);
    io = HostIoStatus{-1, 99};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_IoBuildSynchronousFsdRequest(3, nullptr, nullptr, 512, nullptr, nullptr, &io), nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("IoBuildSynchronousFsdRequest: major=3 len=512 - no driver stack, returning NULL"),
              std::string::npos)
        << log;
    EXPECT_EQ(io.status, 0);
    EXPECT_EQ(io.information, 0u);
    EXPECT_EQ(xbox_IoInvalidDeviceRequest(nullptr, nullptr), 0xC0000010u);
    EXPECT_EQ(xbox_IofCallDriver(nullptr, nullptr), 0u);
    EXPECT_EQ(xbox_IoSynchronousFsdRequest(3, nullptr, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(xbox_IoSetIoCompletion(nullptr, nullptr, nullptr, 0, 0), 0u);
}

TEST(IoRequestStubs, HostDeviceRecordsAndForeignAddresses) {
    xbox_KernelLayerReset();
    void* device = nullptr;
    const std::string name_text = "\\Device\\Test";
    const HostCountedString name = counted(name_text);
    ASSERT_EQ(xbox_IoCreateDevice(reinterpret_cast<void*>(0x1234), 32, &name, 7, 0, &device), 0u);
    ASSERT_NE(device, nullptr);
    const auto* words = static_cast<const uint32_t*>(device);
    EXPECT_EQ(words[0], 7u);
    void* const* pointers = reinterpret_cast<void* const*>(words + 2);
    EXPECT_EQ(pointers[0], static_cast<uint8_t*>(device) + 24);  // the extension follows the record
    EXPECT_EQ(pointers[1], reinterpret_cast<void*>(0x1234));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(static_cast<uint8_t*>(device)[24 + i], 0);
    void* plain = nullptr;
    ASSERT_EQ(xbox_IoCreateDevice(nullptr, 0, nullptr, 1, 0, &plain), 0u);
    EXPECT_EQ(reinterpret_cast<void* const*>(static_cast<uint32_t*>(plain) + 2)[0], nullptr);
    EXPECT_EQ(xbox_IoCreateDevice(nullptr, 0, nullptr, 1, 0, nullptr), 0xC000000Du);
    // Addresses it never handed out are not freed (the sanitizer build would
    // report a bad free).
    int local = 0;
    xbox_IoDeleteDevice(&local);
    xbox_IoDeleteDevice(static_cast<uint8_t*>(device) + 8);
    xbox_IoDeleteDevice(nullptr);
    xbox_IoDeleteDevice(device);
    xbox_IoDeleteDevice(device);  // a second delete finds nothing
    xbox_IoDeleteDevice(plain);
}

// The first layer's exports, called as the bridge calls them: esp at the first
// argument, result in eax.
class IoExportTest : public kernel_testing::BridgeFixture {
protected:
    void SetUp() override {
        BridgeFixture::SetUp();
        ASSERT_NE(load({74}), 0u);
    }
    // Calls the export of ordinal with its arguments on the guest stack; eax.
    static uint32_t call(uint32_t ordinal, std::vector<uint32_t> args) {
        GuestContext& c = ctx();
        const uint32_t esp0 = c.esp;
        for (auto it = args.rbegin(); it != args.rend(); ++it) push32(c, *it);
        kernel::KernelExport fn = kernel::kernel_export_for_ordinal(ordinal);
        EXPECT_NE(fn, nullptr) << ordinal;
        if (fn) fn();
        EXPECT_EQ(c.esp, esp0 - 4 * args.size()) << "an export leaves esp to the bridge";
        c.esp = esp0;
        return c.eax;
    }
    // A guest counted string with its text, in the heap.
    static uint32_t guest_string(const std::string& s) {
        const uint32_t text = xbox_HeapAlloc(static_cast<uint32_t>(s.size() + 1), 4);
        copy_in(text, s.c_str(), s.size() + 1);
        const uint32_t record = xbox_HeapAlloc(8, 4);
        st16(record, static_cast<uint16_t>(s.size()));
        st16(record + 2, static_cast<uint16_t>(s.size() + 1));
        st32(record + 4, text);
        return record;
    }
};

TEST_F(IoExportTest, SymbolicLinksFromGuestStrings) {
    ::testing::internal::CaptureStderr();
    const uint32_t d = guest_string("\\??\\D:"), cd = guest_string("\\Device\\CdRom0");
    EXPECT_EQ(call(67, {d, cd}), 0u);
    EXPECT_EQ(symbolic_link_lookup("\\??\\D:"), std::optional<std::string>("\\Device\\CdRom0"));
    EXPECT_EQ(call(67, {d, cd}), 0xC0000035u);
    EXPECT_EQ(call(67, {0, cd}), 0xC000000Du);
    EXPECT_EQ(call(69, {d}), 0u);
    EXPECT_EQ(symbolic_link_lookup("\\??\\D:"), std::nullopt);
    EXPECT_EQ(call(69, {d}), 0xC0000034u);
    EXPECT_EQ(call(69, {0}), 0xC000000Du);
    // A record or text outside mapped memory is an empty name, never read.
    const uint32_t wild = xbox_HeapAlloc(8, 4);
    st16(wild, 6);
    st16(wild + 2, 7);
    st32(wild + 4, 0xFC000000);
    EXPECT_EQ(call(67, {wild, cd}), 0xC000000Du);
    EXPECT_EQ(call(67, {0xFC000000, cd}), 0xC000000Du);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("IoCreateSymbolicLink: guest range 0xFC000000"), std::string::npos) << log;
}

TEST_F(IoExportTest, DeviceObjectsAreGuestHeapBlocks) {
    const uint32_t out = xbox_HeapAlloc(4, 4);
    EXPECT_EQ(call(65, {0x5000, 20, 0, 0x2D, 0, out}), 0u);
    const uint32_t dev = ld32(out);
    ASSERT_NE(dev, 0u);
    EXPECT_EQ(ld16(dev + 0), 0);
    EXPECT_EQ(ld16(dev + 2), 56);
    EXPECT_EQ(ld32(dev + 4), 1u);
    EXPECT_EQ(ld32(dev + 8), 0x5000u);
    EXPECT_EQ(ld32(dev + 24), dev + 56);
    EXPECT_EQ(ld8(dev + 28), 0x2D);
    EXPECT_EQ(ld8(dev + 29), 1);
    EXPECT_GE(xbox_HeapBytesFrom(dev), 76u);
    EXPECT_EQ(call(68, {dev}), 0u);
    EXPECT_EQ(xbox_HeapBytesFrom(dev), 0u);

    EXPECT_EQ(call(65, {0, 0, 0, 1, 0, out}), 0u);
    EXPECT_EQ(ld32(ld32(out) + 24), 0u);  // no extension
    EXPECT_EQ(call(65, {0, 0, 0, 1, 0, 0}), 0xC000000Du);
    EXPECT_EQ(call(65, {0, 0xFFFFFFF0, 0, 1, 0, out}), 0xC000009Au);  // more than the heap holds
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(65, {0, 0, 0, 1, 0, 0xFC000000}), 0xC0000005u);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(call(68, {0x12345678}), 0u);  // not a heap block: ignored
}

TEST_F(IoExportTest, RequestExportsFillTheGuestsRecordsAndNothingElse) {
    // IoBuildSynchronousFsdRequest: the I/O status block is the seventh word.
    const uint32_t io = xbox_HeapAlloc(16, 4);
    fill(io, 0xEE, 16);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(62, {3, 0, 0, 512, 0, 0, io}), 0u);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ld32(io), 0u);
    EXPECT_EQ(ld32(io + 4), 0u);
    EXPECT_EQ(ld32(io + 8), 0xEEEEEEEEu);
    // IoBuildDeviceIoControlRequest: the ninth.
    fill(io, 0xEE, 16);
    EXPECT_EQ(call(61, {1, 0, 0, 0, 0, 0, 0, 0, io}), 0u);
    EXPECT_EQ(ld32(io), 0u);
    EXPECT_EQ(ld32(io + 4), 0u);
    EXPECT_EQ(ld32(io + 8), 0xEEEEEEEEu);
    // IoSynchronousDeviceIoControlRequest: the returned length, seventh.
    st32(io, 5);
    EXPECT_EQ(call(84, {1, 0, 0, 0, 0, 0, io, 0}), 0u);
    EXPECT_EQ(ld32(io), 0u);
    // IoInitializeIrp: the packet size is 16-bit.
    const uint32_t irp = xbox_HeapAlloc(64, 16);
    fill(irp, 0xAB, 64);
    EXPECT_EQ(call(73, {irp, 0x10020, 2}), 0u);
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(ld8(irp + i), i < 0x20 ? 0 : 0xAB) << i;
    // Pointers outside mapped memory are not written through.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(62, {3, 0, 0, 512, 0, 0, 0xFC000000}), 0u);
    EXPECT_EQ(call(84, {1, 0, 0, 0, 0, 0, 0xFC000000, 0}), 0u);
    EXPECT_EQ(call(73, {0xFC000000, 64, 2}), 0u);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(call(74, {0, 0}), 0xC0000010u);
    EXPECT_EQ(call(79, {0x1000, 0, 0, 0x103, 0}), 0u);
    for (uint32_t o : {81u, 82u, 83u, 359u}) {
        ctx().eax = 7;
        EXPECT_EQ(call(o, {0, 0, 0, 0}), 0u) << o;
    }
    // The fastcall pair reads ecx and edx.
    ctx().ecx = 0x1000;
    ctx().edx = 0x2000;
    EXPECT_EQ(call(86, {}), 0u);
    EXPECT_EQ(call(87, {}), 0u);
}

}  // namespace
