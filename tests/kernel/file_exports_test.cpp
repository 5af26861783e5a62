// File opens, the DVD device and its controls, the file queries, the symbolic
// link query and the section counts, through the first layer's exports on a
// temporary game folder and save folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_fixture.h"
#include "guest/memory.h"
#include "kernel/export_table.h"
#include "kernel/file_exports.h"
#include "kernel/handles.h"

using namespace guest;
using namespace file_test;

namespace {

class FileExportsTest : public FileFixture {
protected:
    kernel::KernelExport export_of(const char* name) { return find_export(kernel::file_exports(), name); }

    // NtDeviceIoControlFile(handle, 0, 0, 0, kIoStatus, code, in, in_len, out, out_len).
    uint32_t device_control(uint32_t handle, uint32_t code, uint32_t in, uint32_t in_length, uint32_t out,
                            uint32_t out_length) {
        poison_io_status();
        return call_export(export_of("NtDeviceIoControlFile"),
                           {handle, 0, 0, 0, kIoStatus, code, in, in_length, out, out_length});
    }

    // A SCSI pass-through record at kPassThrough: a MODE SENSE(10) of page
    // 0x3E into data_length bytes at kData.
    static constexpr uint32_t kPassThrough = 0x201000;
    static constexpr uint32_t kData = 0x201100;
    static void put_mode_sense(uint32_t data_length, uint8_t operation = 0x5A) {
        fill(kPassThrough, 0, 64);
        st8(kPassThrough + 2, 0x99);  // ScsiStatus, cleared by the answer
        st32(kPassThrough + 12, data_length);
        st32(kPassThrough + 20, kData);
        st8(kPassThrough + 28, operation);
        st8(kPassThrough + 30, 0x3E);
    }
};

TEST_F(FileExportsTest, TheDvdDeviceOpensAsTheFixedHandleUnderEveryWriting) {
    for (const char* name : {"\\Device\\CdRom0", "\\??\\Device\\CdRom0", "\\device\\cdrom0", "\\??\\DEVICE\\CDROM0"}) {
        poison_io_status();
        testing::internal::CaptureStderr();
        EXPECT_EQ(create(name), 0u) << name;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ld32(kHandleOut), kDvdDeviceHandle) << name;
        EXPECT_EQ(io_status(), std::make_pair(0u, 1u)) << name;
        EXPECT_NE(log.find(std::string("[FILE] ") + name + " -> synthetic DVD device handle"), std::string::npos);
    }
    // Names that only begin like it are files below the game folder.
    write_host_file(game() / "default.xbe", {1, 2, 3});
    EXPECT_EQ(create("\\Device\\CdRom0\\default.xbe"), 0u);
    const uint32_t h = ld32(kHandleOut);
    EXPECT_GE(h, kGuestHandleBase);
    EXPECT_LE(h, kGuestHandleRangeEnd);
    EXPECT_NE(create("\\Device\\CdRom01"), 0u);
    EXPECT_NE(create("\\??\\\\Device\\CdRom0"), 0u);
}

TEST_F(FileExportsTest, AFailedOpenLeavesTheHandleAndReportsTheStatus) {
    testing::internal::CaptureStderr();
    poison_io_status();
    const uint32_t status = create("\\Device\\CdRom0\\missing.bin");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0xC0000034u);
    EXPECT_EQ(ld32(kHandleOut), 0xCCCCCCCCu);
    EXPECT_EQ(io_status(), std::make_pair(0xC0000034u, 0u));
    EXPECT_NE(log.find("[FILE] -> 0xC0000034 FAILED (win32 err=2 ERROR_FILE_NOT_FOUND)"), std::string::npos) << log;

    // No name at all.
    st32(kAttributes + 4, 0);
    poison_io_status();
    EXPECT_EQ(call_export(nt_create_file, {kHandleOut, kGenericRead, kAttributes, kIoStatus, 0, 0, 7, 1, 0x20}),
              0xC000003Au);
    EXPECT_EQ(io_status(), std::make_pair(0xC000003Au, 0u));
    EXPECT_EQ(ld32(kHandleOut), 0xCCCCCCCCu);
}

TEST_F(FileExportsTest, BadGuestPointersFailBeforeAnythingIsCreated) {
    const uint32_t before = kernel_handle_count();
    put_attributes("T:\\never.bin");
    testing::internal::CaptureStderr();
    // Handle out, I/O status block, object attributes outside guest memory.
    EXPECT_EQ(call_export(nt_create_file, {kUnmapped, kGenericWrite, kAttributes, kIoStatus, 0, 0, 7, 2, 0x20}),
              0xC0000005u);
    EXPECT_EQ(call_export(nt_create_file, {kHandleOut, kGenericWrite, kAttributes, kUnmapped, 0, 0, 7, 2, 0x20}),
              0xC0000005u);
    EXPECT_EQ(call_export(nt_create_file, {kHandleOut, kGenericWrite, kUnmapped, kIoStatus, 0, 0, 7, 2, 0x20}),
              0xC0000005u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kernel_handle_count(), before);
    EXPECT_FALSE(std::filesystem::exists(save() / "TitleData" / "never.bin"));
}

TEST_F(FileExportsTest, OnlyOpensWithoutASynchronousOptionAreAsynchronousUntilClosed) {
    write_host_file(game() / "a.bin", {1});
    struct Case {
        uint32_t options;
        bool asynchronous;
    };
    for (const Case& k : {Case{0x20, false}, Case{0x10, false}, Case{0x30, false}, Case{0, true}, Case{0x40, true}}) {
        testing::internal::CaptureStderr();
        ASSERT_EQ(create("\\Device\\CdRom0\\a.bin", k.options), 0u);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[FILE] -> 0x00000000"), std::string::npos);
        const uint32_t h = ld32(kHandleOut);
        EXPECT_EQ(kernel_async_file_contains(h), k.asynchronous) << std::hex << k.options;
        EXPECT_EQ(call_export(nt_close, {h}), 0u);
        EXPECT_FALSE(kernel_async_file_contains(h));
    }
    // NtOpenFile and IoCreateFile never record one.
    put_attributes("\\Device\\CdRom0\\a.bin");
    EXPECT_EQ(call_export(export_of("NtOpenFile"), {kHandleOut, kGenericRead, kAttributes, kIoStatus, 7, 0}), 0u);
    EXPECT_FALSE(kernel_async_file_contains(ld32(kHandleOut)));
    EXPECT_EQ(call_export(export_of("IoCreateFile"),
                          {kHandleOut, kGenericRead, kAttributes, kIoStatus, 0, 0, 7, 1, 0, 0}),
              0u);
    EXPECT_FALSE(kernel_async_file_contains(ld32(kHandleOut)));
    EXPECT_EQ(io_status(), std::make_pair(0u, 1u));
}

TEST_F(FileExportsTest, ModeSenseWritesTheAuthenticationPageAsFarAsItFits) {
    // The answer: mode data length 0x1A at 1, page 0x3E of length 0x12 at 8
    // and 9, bytes 10 to 12 set to 1.
    const std::vector<uint8_t> full = {0, 0x1A, 0, 0, 0, 0, 0, 0, 0x3E, 0x12, 1, 1, 1, 0, 0, 0};
    for (uint32_t length : {1u, 2u, 8u, 9u, 10u, 12u, 13u, 16u}) {
        fill(kData, 0xAA, 32);
        put_mode_sense(length);
        testing::internal::CaptureStderr();
        EXPECT_EQ(device_control(kDvdDeviceHandle, 0x4D014, kPassThrough, 44, 0, 0), 0u);
        const std::string log = testing::internal::GetCapturedStderr();
        std::vector<uint8_t> expected(full.begin(), full.begin() + length);
        // Parts of the page that do not fit whole are left at zero.
        if (length <= 1) expected.assign(length, 0);
        if (length >= 2 && length <= 9) std::fill(expected.begin() + std::min<uint32_t>(length, 8), expected.end(), 0);
        if (length >= 10 && length <= 12) std::fill(expected.begin() + 10, expected.end(), 0);
        std::vector<uint8_t> got(length);
        copy_out(got.data(), kData, length);
        EXPECT_EQ(got, expected) << length;
        EXPECT_EQ(ld8(kData + length), 0xAA) << "written past " << length;
        EXPECT_EQ(ld8(kPassThrough + 2), 0u);
        EXPECT_EQ(io_status(), std::make_pair(0u, 44u));
        EXPECT_NE(log.find("DVD MODE SENSE(10) page 0x3E, " + std::to_string(length) + " bytes"), std::string::npos);
    }
}

TEST_F(FileExportsTest, OtherDvdRequestsSucceedWithAZeroedOutput) {
    fill(kData, 0xAA, 64);
    put_mode_sense(16, 0x12);  // INQUIRY: not answered specially
    EXPECT_EQ(device_control(kDvdDeviceHandle, 0x4D014, kPassThrough, 44, kData, 20), 0u);
    EXPECT_EQ(io_status(), std::make_pair(0u, 20u));
    EXPECT_EQ(ld32(kData + 16), 0u);
    EXPECT_EQ(ld8(kData + 20), 0xAA);
    // A short input record is not a pass-through record.
    put_mode_sense(16);
    EXPECT_EQ(device_control(kDvdDeviceHandle, 0x4D014, kPassThrough, 43, 0, 0), 0u);
    EXPECT_EQ(io_status(), std::make_pair(0u, 0u));
    EXPECT_EQ(ld8(kPassThrough + 2), 0x99);
}

TEST_F(FileExportsTest, PartitionAndGeometryRecordsNeedTheirWholeSize) {
    // Any open file will do: one below the storage root's TitleData.
    write_host_file(save() / "TitleData" / "p.img", std::vector<uint8_t>(5000, 1));
    ASSERT_EQ(create("T:\\p.img"), 0u);
    const uint32_t file = ld32(kHandleOut);

    fill(kOut, 0xAA, 64);
    EXPECT_EQ(device_control(file, kIoctlDiskGetPartitionInfo, 0, 0, kOut, 31), 0xC0000023u);
    EXPECT_EQ(io_status(), std::make_pair(0xC0000023u, 0u));
    EXPECT_EQ(ld8(kOut), 0xAA);
    EXPECT_EQ(device_control(file, kIoctlDiskGetPartitionInfo, 0, 0, kOut, 32), 0u);
    EXPECT_EQ(io_status(), std::make_pair(0u, 32u));
    EXPECT_EQ(ld64(kOut), 0u);
    EXPECT_EQ(ld64(kOut + 8), 5000u);
    EXPECT_EQ(ld32(kOut + 16), 0u);
    EXPECT_EQ(ld32(kOut + 20), 1u);
    EXPECT_EQ(ld32(kOut + 24), 0x00010106u);  // type 6, boot, recognised, no rewrite
    EXPECT_EQ(ld32(kOut + 28), 0u);
    EXPECT_EQ(ld8(kOut + 32), 0xAA);
    // Without a host file the length is 0.
    EXPECT_EQ(device_control(kGuestHandleBase | 9000, kIoctlDiskGetPartitionInfo, 0, 0, kOut, 32), 0u);
    EXPECT_EQ(ld64(kOut + 8), 0u);

    fill(kOut, 0xAA, 64);
    EXPECT_EQ(device_control(file, kIoctlDiskGetDriveGeometry, 0, 0, kOut, 23), 0xC0000023u);
    EXPECT_EQ(io_status(), std::make_pair(0xC0000023u, 0u));
    EXPECT_EQ(device_control(file, kIoctlDiskGetDriveGeometry, 0, 0, 0, 24), 0xC0000023u);
    EXPECT_EQ(device_control(file, kIoctlDiskGetDriveGeometry, 0, 0, kOut, 24), 0u);
    EXPECT_EQ(io_status(), std::make_pair(0u, 24u));
    // 1216 cylinders x 255 tracks x 63 sectors x 512 bytes.
    EXPECT_EQ(ld64(kOut) * ld32(kOut + 12) * ld32(kOut + 16) * ld32(kOut + 20), 1216ull * 255 * 63 * 512);
    EXPECT_EQ(ld32(kOut + 8), 11u);
    EXPECT_EQ(ld8(kOut + 24), 0xAA);

    testing::internal::CaptureStderr();
    EXPECT_EQ(device_control(file, 0x2D4800, 0, 0, kOut, 64), 0xC00000BBu);
    EXPECT_EQ(io_status(), std::make_pair(0xC00000BBu, 0u));
    EXPECT_EQ(call_export(export_of("NtFsControlFile"), {file, 0, 0, 0, kIoStatus, 0x90000, 0, 0, 0, 0}),
              0xC00000BBu);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("NtDeviceIoControlFile(0x2D4800) - unhandled"), std::string::npos);
    EXPECT_NE(log.find("NtFsControlFile(0x90000) - stub"), std::string::npos);
}

TEST_F(FileExportsTest, ControlOutputsOutsideGuestMemoryAreRefused) {
    write_host_file(save() / "TitleData" / "p.img", std::vector<uint8_t>(10, 1));
    ASSERT_EQ(create("T:\\p.img"), 0u);
    const uint32_t file = ld32(kHandleOut);
    testing::internal::CaptureStderr();
    EXPECT_EQ(device_control(file, kIoctlDiskGetPartitionInfo, 0, 0, kUnmapped, 32), 0xC0000005u);
    EXPECT_EQ(io_status(), std::make_pair(0xC0000005u, 0u));
    EXPECT_EQ(device_control(file, kIoctlDiskGetDriveGeometry, 0, 0, 0x4000000 - 8, 24), 0xC0000005u);
    EXPECT_EQ(device_control(kDvdDeviceHandle, 1, 0, 0, kUnmapped, 16), 0xC0000005u);
    // A MODE SENSE whose data buffer is not guest memory.
    put_mode_sense(16);
    st32(kPassThrough + 20, kUnmapped);
    EXPECT_EQ(device_control(kDvdDeviceHandle, 0x4D014, kPassThrough, 44, 0, 0), 0xC0000005u);
    EXPECT_EQ(device_control(kDvdDeviceHandle, 0x4D014, kUnmapped, 44, 0, 0), 0xC0000005u);
    // The I/O status block itself.
    EXPECT_EQ(call_export(export_of("NtDeviceIoControlFile"),
                          {file, 0, 0, 0, kUnmapped, kIoctlDiskGetDriveGeometry, 0, 0, kOut, 24}),
              0xC0000005u);
    testing::internal::GetCapturedStderr();
}

TEST_F(FileExportsTest, SymbolicLinkTextNeedsRoomForItsTerminator) {
    constexpr uint32_t kTarget = 0x201200, kText = 0x201300;
    const kernel::KernelExport query = export_of("NtQuerySymbolicLinkObject");
    struct Case {
        uint16_t maximum;
        uint32_t status;
    };
    for (const Case& k : {Case{14, 0xC0000023}, Case{15, 0}, Case{64, 0}}) {
        fill(kText, 0xAA, 32);
        st16(kTarget, 0);
        st16(kTarget + 2, k.maximum);
        st32(kTarget + 4, kText);
        st32(kOut, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(call_export(query, {kSymbolicLinkHandle, kTarget, kOut}), k.status) << k.maximum;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ld32(kOut), 14u);
        if (k.status == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(host_ptr(kText))), "\\Device\\CdRom0");
            EXPECT_EQ(ld16(kTarget), 14u);
            EXPECT_EQ(ld8(kText + 15), 0xAA);
        } else {
            EXPECT_EQ(ld8(kText), 0xAA);
            EXPECT_EQ(ld16(kTarget), 0u);
        }
    }
    // A text buffer outside guest memory.
    st16(kTarget + 2, 64);
    st32(kTarget + 4, kUnmapped);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_export(query, {kSymbolicLinkHandle, kTarget, 0}), 0xC0000005u);
    testing::internal::GetCapturedStderr();
}

TEST_F(FileExportsTest, SectionCountsGoUpAndDownButNotBelowZero) {
    constexpr uint32_t kSection = 0x201400;
    fill(kSection, 0, 56);
    const kernel::KernelExport load_section = export_of("XeLoadSection"), unload = export_of("XeUnloadSection");
    EXPECT_EQ(call_export(unload, {kSection}), 0u);
    EXPECT_EQ(ld32(kSection + 24), 0u);
    EXPECT_EQ(call_export(load_section, {kSection}), 0u);
    EXPECT_EQ(call_export(load_section, {kSection}), 0u);
    EXPECT_EQ(ld32(kSection + 24), 2u);
    EXPECT_EQ(call_export(unload, {kSection}), 0u);
    EXPECT_EQ(ld32(kSection + 24), 1u);
    EXPECT_EQ(call_export(load_section, {0}), 0xC000000Du);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_export(load_section, {kUnmapped}), 0xC0000005u);
    testing::internal::GetCapturedStderr();
}

TEST_F(FileExportsTest, QueriesFillGuestRecordsFromTheHostFile) {
    write_host_file(game() / "q.bin", std::vector<uint8_t>(5000, 3));
    const uint32_t h = open_read("\\Device\\CdRom0\\q.bin");
    const kernel::KernelExport query = export_of("NtQueryInformationFile");
    fill(kOut, 0xAA, 64);
    poison_io_status();
    EXPECT_EQ(call_export(query, {h, kIoStatus, kOut, 24, 5}), 0u);  // standard
    EXPECT_EQ(io_status(), std::make_pair(0u, 24u));
    EXPECT_EQ(ld64(kOut), 8192u);      // allocation: rounded up to 4096
    EXPECT_EQ(ld64(kOut + 8), 5000u);  // end of file
    EXPECT_EQ(ld8(kOut + 24), 0xAA);

    // Position: set, then query.
    st64(kOut, 1234);
    EXPECT_EQ(call_export(export_of("NtSetInformationFile"), {h, kIoStatus, kOut, 8, 14}), 0u);
    st64(kOut, 0);
    EXPECT_EQ(call_export(query, {h, kIoStatus, kOut, 8, 14}), 0u);
    EXPECT_EQ(ld64(kOut), 1234u);

    // Full attributes by name.
    put_attributes("\\Device\\CdRom0\\q.bin");
    fill(kOut, 0, 64);
    EXPECT_EQ(call_export(export_of("NtQueryFullAttributesFile"), {kAttributes, kOut}), 0u);
    EXPECT_EQ(ld64(kOut + 40), 5000u);

    // Buffers outside guest memory fail before the host is asked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_export(query, {h, kIoStatus, kUnmapped, 24, 5}), 0xC0000005u);
    EXPECT_EQ(io_status(), std::make_pair(0xC0000005u, 0u));
    EXPECT_EQ(call_export(query, {h, kIoStatus, 0x4000000 - 8, 24, 5}), 0xC0000005u);
    EXPECT_EQ(call_export(export_of("NtQueryVolumeInformationFile"), {h, kIoStatus, kUnmapped, 24, 3}),
              0xC0000005u);
    EXPECT_EQ(call_export(export_of("NtQueryFullAttributesFile"), {kAttributes, kUnmapped}), 0xC0000005u);
    testing::internal::GetCapturedStderr();
}

TEST_F(FileExportsTest, DeleteAndDirectoryListingWorkThroughGuestRecords) {
    write_host_file(save() / "TitleData" / "gone.bin", {1});
    put_attributes("T:\\gone.bin");
    EXPECT_EQ(call_export(export_of("NtDeleteFile"), {kAttributes}), 0u);
    EXPECT_FALSE(std::filesystem::exists(save() / "TitleData" / "gone.bin"));
    st32(kAttributes + 4, 0);
    EXPECT_EQ(call_export(export_of("NtDeleteFile"), {kAttributes}), 0xC000003Au);

    std::filesystem::create_directories(game() / "dir");
    write_host_file(game() / "dir" / "one.dat", {1, 2, 3});
    write_host_file(game() / "dir" / "two.txt", {1});
    ASSERT_EQ(create("\\Device\\CdRom0\\dir", 0x21), 0u);
    const uint32_t dir = ld32(kHandleOut);
    // Mask "*.dat" as a guest counted string.
    constexpr uint32_t kMask = 0x201500, kMaskText = 0x201510;
    copy_in(kMaskText, "*.dat", 5);
    st16(kMask, 5);
    st16(kMask + 2, 6);
    st32(kMask + 4, kMaskText);
    const kernel::KernelExport list = export_of("NtQueryDirectoryFile");
    fill(kBuffer, 0xAA, 256);
    poison_io_status();
    EXPECT_EQ(call_export(list, {dir, 0, 0, 0, kIoStatus, kBuffer, 256, 1, kMask, 1}), 0u);
    EXPECT_EQ(io_status(), std::make_pair(0u, 64u + 7));
    EXPECT_EQ(ld32(kBuffer + 60), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host_ptr(kBuffer + 64)), 7), "one.dat");
    EXPECT_EQ(ld64(kBuffer + 40), 3u);
    EXPECT_EQ(call_export(list, {dir, 0, 0, 0, kIoStatus, kBuffer, 256, 1, kMask, 0}), 0x80000006u);
    // A mask whose text is not guest memory.
    st32(kMask + 4, kUnmapped);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_export(list, {dir, 0, 0, 0, kIoStatus, kBuffer, 256, 1, kMask, 1}), 0xC0000005u);
    testing::internal::GetCapturedStderr();
}

TEST_F(FileExportsTest, ClosingAFolderInTheMiddleOfItsListingFreesItsListing) {
    std::filesystem::create_directories(game() / "dir");
    write_host_file(game() / "dir" / "one.dat", {1});
    write_host_file(game() / "dir" / "two.dat", {2});
    const kernel::KernelExport list = export_of("NtQueryDirectoryFile");
    // More folders than listings can be in progress at once (64), each closed
    // after its first entry.
    for (int i = 0; i < 80; ++i) {
        ASSERT_EQ(create("\\Device\\CdRom0\\dir", 0x21), 0u) << i;
        const uint32_t dir = ld32(kHandleOut);
        ASSERT_EQ(call_export(list, {dir, 0, 0, 0, kIoStatus, kBuffer, 256, 1, 0, 1}), 0u) << i;
        ASSERT_EQ(call_export(nt_close, {dir}), 0u);
    }
}

// The bridge reaches every file export by its ordinal and removes the
// argument bytes the kernel's interface gives it.
TEST(FileExportTable, EveryFileExportIsTheBridgesExportOfItsOrdinal) {
    struct Row {
        uint32_t ordinal;
        int32_t bytes;
    };
    const Row rows[] = {{66, 40},  {190, 36}, {195, 4},  {196, 40}, {198, 8},  {200, 40}, {202, 24},
                        {207, 40}, {210, 8},  {211, 20}, {215, 12}, {218, 20}, {219, 32}, {220, 32},
                        {226, 20}, {232, 12}, {236, 32}, {237, 32}, {327, 4},  {328, 4}};
    size_t served = 0;
    for (auto group : {kernel::file_exports(), kernel::file_io_exports()}) {
        for (const kernel::KernelExportRow& r : group) {
            ++served;
            EXPECT_EQ(kernel::kernel_export_for_ordinal(r.ordinal), r.fn) << r.name;
            bool listed = false;
            for (const Row& k : rows)
                if (k.ordinal == r.ordinal) {
                    listed = true;
                    EXPECT_EQ(kernel::stdcall_args_for_ordinal(r.ordinal), k.bytes) << r.name;
                }
            EXPECT_TRUE(listed) << r.name;
        }
    }
    EXPECT_EQ(served, std::size(rows));
}

}  // namespace
