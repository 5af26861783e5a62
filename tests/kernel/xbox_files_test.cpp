// The second layer's file calls on a temporary game folder and save folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kernel/host_write.h"
#include "kernel/storage_paths.h"
#include "kernel/xbox_files.h"
#include "platform/files.h"
#include "storage_fixture.h"

namespace {

constexpr uint32_t kRead = 0x80100080;   // generic read, synchronize, read attributes
constexpr uint32_t kWrite = 0xC0100080;  // + generic write
constexpr uint32_t kListDir = 0x00100001;

uint64_t u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
uint32_t u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

class FileCalls : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        init();
    }
    void TearDown() override {
        for (platform::Handle h : open_) xbox_NtClose(h);
        StorageFixture::TearDown();
    }
    // Opens; 0 on failure with the status in *status.
    platform::Handle open(const std::string& name, uint32_t access, uint32_t disposition, uint32_t options = 0,
                          uint32_t* status = nullptr, HostIoStatus* io = nullptr) {
        platform::Handle h = 0;
        HostIoStatus local{};
        uint32_t st = xbox_NtCreateFile(&h, access, attributes(name), io ? io : &local, nullptr, 0, 7, disposition,
                                        options);
        if (status) *status = st;
        if (st == 0) open_.push_back(h);
        return st == 0 ? h : 0;
    }
    std::vector<platform::Handle> open_;
};

TEST_F(FileCalls, DispositionsAndStatuses) {
    uint32_t status = 0;
    HostIoStatus io{};
    // Create (2): information 2; again: collision.
    ASSERT_NE(open("T:\\new.dat", kWrite, kFileCreate, 0, &status, &io), 0u);
    EXPECT_EQ(io.status, 0);
    EXPECT_EQ(io.information, 2u);
    EXPECT_EQ(open("T:\\NEW.DAT", kWrite, kFileCreate, 0, &status, &io), 0u);
    EXPECT_EQ(status, 0xC0000035u);
    EXPECT_EQ(static_cast<uint32_t>(io.status), 0xC0000035u);
    // Open (1) of a missing file / in a missing folder.
    EXPECT_EQ(open("T:\\missing.dat", kRead, kFileOpen, 0, &status), 0u);
    EXPECT_EQ(status, 0xC0000034u);
    EXPECT_EQ(open("T:\\nofolder\\missing.dat", kRead, kFileOpen, 0, &status), 0u);
    EXPECT_EQ(status, 0xC000003Au);
    // Open-if (3) creates, information 1; overwrite-if (5) empties.
    platform::Handle h = open("T:\\openif.dat", kWrite, kFileOpenIf, 0, &status, &io);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(io.information, 1u);
    ASSERT_EQ(xbox_NtWriteFile(h, 0, nullptr, nullptr, &io, "hello", 5, nullptr), 0u);
    EXPECT_EQ(io.information, 5u);
    xbox_NtFlushBuffersFile(h, &io);
    EXPECT_EQ(read(std::string(xbox_StorageRoot()) + "/TitleData/openif.dat"), "hello");
    ASSERT_NE(open("T:\\OpenIf.dat", kWrite, kFileOverwriteIf), 0u);
    EXPECT_EQ(read(std::string(xbox_StorageRoot()) + "/TitleData/openif.dat"), "");
    // Overwrite (4) of a missing file fails.
    EXPECT_EQ(open("T:\\none.dat", kWrite, kFileOverwrite, 0, &status), 0u);
    EXPECT_EQ(status, 0xC0000034u);
    // Escapes and unknown prefixes never open anything.
    write(base_ + "/outside.txt", "x");
    for (const char* p : {"D:\\..\\outside.txt", "/etc/passwd", "E:\\x", "T:\\..\\..\\outside.txt"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(open(p, kRead, kFileOpen, 0, &status, &io), 0u) << p;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0xC000003Au) << p;
    }
    platform::Handle unused = 0;
    EXPECT_EQ(xbox_NtCreateFile(nullptr, kRead, attributes("D:\\x"), &io, nullptr, 0, 0, 1, 0), 0xC000000Du);
    EXPECT_EQ(xbox_NtCreateFile(&unused, kRead, nullptr, &io, nullptr, 0, 0, 1, 0), 0xC000000Du);
}

TEST_F(FileCalls, DirectoryOpens) {
    uint32_t status = 0;
    write(game_ + "/Media/a.bin", "a");
    // A regular file opened as a folder: path not found.
    EXPECT_EQ(open("D:\\media\\A.BIN", kListDir, kFileOpen, kFileDirectoryFile, &status), 0u);
    EXPECT_EQ(status, 0xC000003Au);
    // Create a folder with disposition 2 (and open it).
    platform::Handle d = open("U:\\4d530064\\", kListDir, kFileCreate, kFileDirectoryFile, &status);
    ASSERT_NE(d, 0u) << std::hex << status;
    EXPECT_TRUE(std::filesystem::is_directory(std::string(xbox_StorageRoot()) + "/UserData/4d530064"));
    // A partition image opened as a folder opens the storage root.
    testing::internal::CaptureStderr();
    d = open("\\Device\\Harddisk0\\Partition0", kListDir, kFileOpen, kFileDirectoryFile, &status);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(d, 0u) << std::hex << status;
    EXPECT_STREQ(platform::file_path(d), xbox_StorageRoot());
    // A folder opened as a file is refused.
    EXPECT_EQ(open("D:\\media", kRead, kFileOpen, 0, &status), 0u);
    EXPECT_EQ(status, 0xC0000022u);
}

TEST_F(FileCalls, ReadsAtOffsetsAndEndOfFile) {
    write(game_ + "/data.bin", "0123456789");
    platform::Handle h = open("d:\\DATA.BIN", kRead, kFileOpen);
    ASSERT_NE(h, 0u);
    HostIoStatus io{};
    char buf[16] = {};
    int64_t offset = 4;
    ASSERT_EQ(xbox_NtReadFile(h, 0, nullptr, nullptr, &io, buf, 3, &offset), 0u);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(io.information, 3u);
    // The position follows the offset read.
    ASSERT_EQ(xbox_NtReadFile(h, 0, nullptr, nullptr, &io, buf, 2, nullptr), 0u);
    EXPECT_EQ(std::string(buf, 2), "78");
    // A short read at the end, then end of file.
    ASSERT_EQ(xbox_NtReadFile(h, 0, nullptr, nullptr, &io, buf, 8, nullptr), 0u);
    EXPECT_EQ(io.information, 1u);
    EXPECT_EQ(xbox_NtReadFile(h, 0, nullptr, nullptr, &io, buf, 8, nullptr), 0xC0000011u);
    EXPECT_EQ(static_cast<uint32_t>(io.status), 0xC0000011u);
    EXPECT_EQ(io.information, 0u);
    // A zero-length read at the end succeeds.
    EXPECT_EQ(xbox_NtReadFile(h, 0, nullptr, nullptr, &io, buf, 0, nullptr), 0u);
    int64_t negative = -1;
    offset = 0;
    ASSERT_EQ(xbox_NtReadFile(h, 0, nullptr, nullptr, &io, buf, 1, &offset), 0u);
    ASSERT_EQ(xbox_NtReadFile(h, 0, nullptr, nullptr, &io, buf, 1, &negative), 0u);  // current position
    EXPECT_EQ(buf[0], '1');
    // The event is set on success.
    platform::Handle event = platform::event_create(true, false);
    ASSERT_EQ(xbox_NtReadFile(h, event, nullptr, nullptr, &io, buf, 1, nullptr), 0u);
    EXPECT_EQ(platform::wait_one(event, 0), 0u);
    platform::handle_close(event);
    EXPECT_EQ(xbox_NtReadFile(h, 0, nullptr, nullptr, nullptr, buf, 1, nullptr), 0xC000000Du);
    // A read-only open cannot write; the file is unchanged.
    EXPECT_EQ(xbox_NtWriteFile(h, 0, nullptr, nullptr, &io, "zz", 2, &offset), 0xC0000001u);
    EXPECT_EQ(static_cast<uint32_t>(io.status), 0xC0000001u);
    EXPECT_EQ(read(game_ + "/data.bin"), "0123456789");
    EXPECT_EQ(xbox_NtReadFile(0x1234, 0, nullptr, nullptr, &io, buf, 1, nullptr), 0xC0000008u);
}

std::vector<std::pair<void*, size_t>> g_hook_calls;
void record_hook(void* p, size_t n) { g_hook_calls.emplace_back(p, n); }

TEST_F(FileCalls, ReadsTellTheHostWriteHookFirst) {
    write(game_ + "/d.bin", "abcdef");
    platform::Handle h = open("D:\\d.bin", kRead, kFileOpen);
    ASSERT_NE(h, 0u);
    g_hook_calls.clear();
    kernel_set_host_write_hook(record_hook);
    char buf[6];
    HostIoStatus io{};
    EXPECT_EQ(xbox_NtReadFile(h, 0, nullptr, nullptr, &io, buf, sizeof buf, nullptr), 0u);
    kernel_set_host_write_hook(nullptr);
    ASSERT_EQ(g_hook_calls.size(), 1u);
    EXPECT_EQ(g_hook_calls[0].first, static_cast<void*>(buf));
    EXPECT_EQ(g_hook_calls[0].second, sizeof buf);
}

TEST_F(FileCalls, InformationClasses) {
    write(game_ + "/five.bin", "12345");
    platform::Handle h = open("D:\\five.bin", kRead, kFileOpen);
    ASSERT_NE(h, 0u);
    HostIoStatus io{};
    uint8_t rec[64];
    std::memset(rec, 0xAA, sizeof rec);
    ASSERT_EQ(xbox_NtQueryInformationFile(h, &io, rec, sizeof rec, kFileStandardInformation), 0u);
    EXPECT_EQ(io.information, 24u);
    EXPECT_EQ(u64(rec + 0), 4096u);
    EXPECT_EQ(u64(rec + 8), 5u);
    EXPECT_EQ(u32(rec + 16), 1u);
    EXPECT_EQ(rec[20], 0);
    EXPECT_EQ(rec[21], 0);
    ASSERT_EQ(xbox_NtQueryInformationFile(h, &io, rec, sizeof rec, kFileNetworkOpenInformation), 0u);
    EXPECT_EQ(io.information, 56u);
    EXPECT_EQ(u64(rec + 40), 5u);
    EXPECT_EQ(u64(rec + 32), 4096u);
    EXPECT_EQ(u64(rec + 24), u64(rec + 16));  // change time = last write
    EXPECT_EQ(u32(rec + 48), 0x80u);
    // Times are 100-ns units since 1601: a file written now lies after 2020.
    EXPECT_GT(u64(rec + 16), 132223104000000000ull);
    ASSERT_EQ(xbox_NtQueryInformationFile(h, &io, rec, sizeof rec, kFileBasicInformation), 0u);
    EXPECT_EQ(io.information, 40u);
    EXPECT_EQ(u32(rec + 32), 0x80u);
    // Position after a read.
    char buf[2];
    xbox_NtReadFile(h, 0, nullptr, nullptr, &io, buf, 2, nullptr);
    ASSERT_EQ(xbox_NtQueryInformationFile(h, &io, rec, sizeof rec, kFilePositionInformation), 0u);
    EXPECT_EQ(u64(rec), 2u);
    // A short buffer is refused, not overrun; unknown classes are not implemented.
    EXPECT_EQ(xbox_NtQueryInformationFile(h, &io, rec, 23, kFileStandardInformation), 0xC0000004u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_NtQueryInformationFile(h, &io, rec, sizeof rec, 9), 0xC0000002u);
    testing::internal::GetCapturedStderr();
    // A folder reports itself as one.
    platform::Handle d = open("D:\\", kListDir, kFileOpen, kFileDirectoryFile);
    ASSERT_NE(d, 0u);
    ASSERT_EQ(xbox_NtQueryInformationFile(d, &io, rec, sizeof rec, kFileStandardInformation), 0u);
    EXPECT_EQ(rec[21], 1);
    // Volume size in 16 KiB units.
    ASSERT_EQ(xbox_NtQueryVolumeInformationFile(h, &io, rec, sizeof rec, kFileFsSizeInformation), 0u);
    EXPECT_EQ(io.information, 24u);
    EXPECT_GT(u64(rec), 0u);
    EXPECT_LE(u64(rec + 8), u64(rec));
    EXPECT_EQ(u32(rec + 16), 32u);
    EXPECT_EQ(u32(rec + 20), 512u);
    // Full attributes by name, case-insensitive.
    ASSERT_EQ(xbox_NtQueryFullAttributesFile(attributes("D:\\FIVE.BIN"), rec), 0u);
    EXPECT_EQ(u64(rec + 40), 5u);
    EXPECT_EQ(xbox_NtQueryFullAttributesFile(attributes("D:\\none.bin"), rec), 0xC0000034u);
    EXPECT_EQ(xbox_NtQueryFullAttributesFile(attributes("D:\\five.bin"), nullptr), 0xC000000Du);
}

TEST_F(FileCalls, SetInformation) {
    platform::Handle h = open("U:\\f.bin", kWrite, kFileCreate);
    ASSERT_NE(h, 0u);
    HostIoStatus io{};
    ASSERT_EQ(xbox_NtWriteFile(h, 0, nullptr, nullptr, &io, "0123456789", 10, nullptr), 0u);
    // End of file below the position: the position moves to the new end.
    int64_t size = 4;
    ASSERT_EQ(xbox_NtSetInformationFile(h, &io, &size, 8, kFileEndOfFileInformation), 0u);
    uint8_t rec[64];
    ASSERT_EQ(xbox_NtQueryInformationFile(h, &io, rec, sizeof rec, kFilePositionInformation), 0u);
    EXPECT_EQ(u64(rec), 4u);
    // Position, then end of file beyond it keeps the position.
    int64_t position = 2;
    ASSERT_EQ(xbox_NtSetInformationFile(h, &io, &position, 8, kFilePositionInformation), 0u);
    size = 100;
    ASSERT_EQ(xbox_NtSetInformationFile(h, &io, &size, 8, kFileEndOfFileInformation), 0u);
    ASSERT_EQ(xbox_NtQueryInformationFile(h, &io, rec, sizeof rec, kFilePositionInformation), 0u);
    EXPECT_EQ(u64(rec), 2u);
    ASSERT_EQ(xbox_NtQueryInformationFile(h, &io, rec, sizeof rec, kFileStandardInformation), 0u);
    EXPECT_EQ(u64(rec + 8), 100u);
    // Allocation below the end of file truncates.
    int64_t allocation = 50;
    ASSERT_EQ(xbox_NtSetInformationFile(h, &io, &allocation, 8, kFileAllocationInformation), 0u);
    ASSERT_EQ(xbox_NtQueryInformationFile(h, &io, rec, sizeof rec, kFileStandardInformation), 0u);
    EXPECT_EQ(u64(rec + 8), 50u);
    // Times: last write set to 2001-01-01.
    uint8_t basic[40] = {};
    const uint64_t when = 126227808000000000ull;
    std::memcpy(basic + 16, &when, 8);
    ASSERT_EQ(xbox_NtSetInformationFile(h, &io, basic, sizeof basic, kFileBasicInformation), 0u);
    ASSERT_EQ(xbox_NtQueryInformationFile(h, &io, rec, sizeof rec, kFileBasicInformation), 0u);
    EXPECT_EQ(u64(rec + 16), when);
    // Negative position fails.
    position = -5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_NtSetInformationFile(h, &io, &position, 8, kFilePositionInformation), 0xC0000001u);
    EXPECT_EQ(xbox_NtSetInformationFile(h, &io, &position, 8, 10), 0xC0000002u);
    testing::internal::GetCapturedStderr();
    // Delete through the disposition class.
    uint8_t flag = 1;
    ASSERT_EQ(xbox_NtSetInformationFile(h, &io, &flag, 1, kFileDispositionInformation), 0u);
    EXPECT_FALSE(exists(std::string(xbox_StorageRoot()) + "/UserData/f.bin"));
}

TEST_F(FileCalls, FailedDeletesReportTheirError) {
    write(save_ + "/UserData/full/keep.bin", "k");
    platform::Handle d = open("U:\\full", kListDir | 0x10000, kFileOpen, kFileDirectoryFile);
    ASSERT_NE(d, 0u);
    HostIoStatus io{};
    uint8_t flag = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_NtSetInformationFile(d, &io, &flag, 1, kFileDispositionInformation), 0xC0000101u);
    EXPECT_EQ(static_cast<uint32_t>(io.status), 0xC0000101u);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(exists(save_ + "/UserData/full/keep.bin"));
    // NtDeleteFile: a file, an empty folder, a missing name, a full folder.
    EXPECT_EQ(xbox_NtDeleteFile(attributes("U:\\FULL\\KEEP.bin")), 0u);
    EXPECT_FALSE(exists(save_ + "/UserData/full/keep.bin"));
    write(save_ + "/UserData/full/again.bin", "k");
    EXPECT_EQ(xbox_NtDeleteFile(attributes("U:\\full")), 0xC0000101u);
    EXPECT_EQ(xbox_NtDeleteFile(attributes("U:\\full\\again.bin")), 0u);
    EXPECT_EQ(xbox_NtDeleteFile(attributes("U:\\full")), 0u);
    EXPECT_EQ(xbox_NtDeleteFile(attributes("U:\\full")), 0xC0000034u);
    EXPECT_EQ(xbox_NtDeleteFile(attributes("U:\\..\\..\\x")), 0xC000003Au);
}

// Enumerates a folder one entry per call; returns the names.
std::vector<std::string> enumerate(platform::Handle d, const char* mask, uint32_t* last_status = nullptr) {
    std::vector<std::string> names;
    std::string mask_text = mask ? mask : "";
    XboxAnsiString m{static_cast<uint16_t>(mask_text.size()), static_cast<uint16_t>(mask_text.size()),
                     mask_text.data()};
    bool restart = true;
    for (int i = 0; i < 100; ++i) {
        uint8_t buf[64 + 260];
        HostIoStatus io{};
        uint32_t st = xbox_NtQueryDirectoryFile(d, 0, nullptr, nullptr, &io, buf, sizeof buf, 1, mask ? &m : nullptr,
                                                restart);
        restart = false;
        if (st != 0) {
            if (last_status) *last_status = st;
            break;
        }
        EXPECT_EQ(io.information, 64u + u32(buf + 60));
        names.emplace_back(reinterpret_cast<char*>(buf + 64), u32(buf + 60));
    }
    return names;
}

TEST_F(FileCalls, DirectoryEnumerationWithWildcards) {
    for (const char* n : {"Save01.DAT", "save02.dat", "SAVE10.dat", "image.xbx", "notes.txt"}) {
        write(save_ + "/UserData/4d530064/" + n, "x");
    }
    std::filesystem::create_directories(save_ + "/UserData/4d530064/SubDir.dat");
    platform::Handle d = open("u:\\4D530064", kListDir, kFileOpen, kFileDirectoryFile);
    ASSERT_NE(d, 0u);
    uint32_t status = 0;
    using V = std::vector<std::string>;
    EXPECT_EQ(enumerate(d, "*.dat", &status), (V{"Save01.DAT", "save02.dat", "SAVE10.dat", "SubDir.dat"}));
    EXPECT_EQ(status, 0x80000006u);
    EXPECT_EQ(enumerate(d, "SAVE0?.DAT"), (V{"Save01.DAT", "save02.dat"}));
    EXPECT_EQ(enumerate(d, "*.*").size(), 6u);
    EXPECT_EQ(enumerate(d, nullptr).size(), 6u);
    EXPECT_EQ(enumerate(d, "IMAGE.XBX"), (V{"image.xbx"}));
    EXPECT_EQ(enumerate(d, "*.none", &status), V{});
    EXPECT_EQ(status, 0x80000006u);
    // Folder entries carry the directory attribute.
    std::string mask = "subdir*";
    XboxAnsiString m{static_cast<uint16_t>(mask.size()), static_cast<uint16_t>(mask.size()), mask.data()};
    uint8_t buf[128];
    HostIoStatus io{};
    ASSERT_EQ(xbox_NtQueryDirectoryFile(d, 0, nullptr, nullptr, &io, buf, sizeof buf, 1, &m, 1), 0u);
    EXPECT_EQ(u32(buf + 56), 0x10u);
    // Other classes are refused.
    EXPECT_EQ(xbox_NtQueryDirectoryFile(d, 0, nullptr, nullptr, &io, buf, sizeof buf, 3, &m, 1), 0xC0000003u);
    EXPECT_EQ(static_cast<uint32_t>(io.status), 0xC0000003u);
}

TEST_F(FileCalls, DirectoryNameThatDoesNotFit) {
    write(game_ + "/list/a-rather-long-file-name.bin", "12345");
    platform::Handle d = open("D:\\list", kListDir, kFileOpen, kFileDirectoryFile);
    ASSERT_NE(d, 0u);
    uint8_t buf[64 + 8];
    std::memset(buf, 0xCC, sizeof buf);
    HostIoStatus io{};
    ASSERT_EQ(xbox_NtQueryDirectoryFile(d, 0, nullptr, nullptr, &io, buf, sizeof buf, 1, nullptr, 1), 0x80000005u);
    EXPECT_EQ(static_cast<uint32_t>(io.status), 0x80000005u);
    EXPECT_EQ(io.information, 64u + 27u);
    EXPECT_EQ(u32(buf + 60), 27u);
    EXPECT_EQ(u64(buf + 40), 5u);
    for (size_t i = 64; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0) << i;  // no name bytes
    // The entry is not lost: a larger buffer gets it.
    uint8_t big[128];
    ASSERT_EQ(xbox_NtQueryDirectoryFile(d, 0, nullptr, nullptr, &io, big, sizeof big, 1, nullptr, 0), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(big + 64), 27), "a-rather-long-file-name.bin");
    // Less than the fixed part: refused before anything is written.
    EXPECT_EQ(xbox_NtQueryDirectoryFile(d, 0, nullptr, nullptr, &io, big, 63, 1, nullptr, 1), 0xC0000004u);
}

TEST_F(FileCalls, HugeFilesAreNotListedAndModsReportTheirSize) {
    std::filesystem::create_directories(game_ + "/big");
    ASSERT_TRUE(platform::make_sized_file((game_ + "/big/huge.bin").c_str(), 3ull << 30, nullptr));
    write(game_ + "/big/small.bin", "123");
    write(save_ + "/mods/big/small.bin", "1234567");
    platform::Handle d = open("D:\\BIG", kListDir, kFileOpen, kFileDirectoryFile);
    ASSERT_NE(d, 0u);
    uint8_t buf[128];
    HostIoStatus io{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(xbox_NtQueryDirectoryFile(d, 0, nullptr, nullptr, &io, buf, sizeof buf, 1, nullptr, 1), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 64), u32(buf + 60)), "small.bin");
    EXPECT_EQ(u64(buf + 40), 7u);
    EXPECT_EQ(xbox_NtQueryDirectoryFile(d, 0, nullptr, nullptr, &io, buf, sizeof buf, 1, nullptr, 0), 0x80000006u);
}

TEST_F(FileCalls, EnumerationSlotsAreBoundedAndFreedOnClose) {
    write(game_ + "/e/x.bin", "x");
    std::vector<platform::Handle> dirs;
    uint8_t buf[128];
    HostIoStatus io{};
    for (int i = 0; i < 64; ++i) {
        platform::Handle d = open("D:\\e", kListDir, kFileOpen, kFileDirectoryFile);
        ASSERT_NE(d, 0u);
        ASSERT_EQ(xbox_NtQueryDirectoryFile(d, 0, nullptr, nullptr, &io, buf, sizeof buf, 1, nullptr, 1), 0u);
        dirs.push_back(d);
    }
    platform::Handle extra = open("D:\\e", kListDir, kFileOpen, kFileDirectoryFile);
    EXPECT_EQ(xbox_NtQueryDirectoryFile(extra, 0, nullptr, nullptr, &io, buf, sizeof buf, 1, nullptr, 1), 0xC000009Au);
    // Closing one frees its slot.
    xbox_NtClose(dirs[0]);
    open_.erase(std::find(open_.begin(), open_.end(), dirs[0]));
    EXPECT_EQ(xbox_NtQueryDirectoryFile(extra, 0, nullptr, nullptr, &io, buf, sizeof buf, 1, nullptr, 1), 0u);
    // A search with no match keeps using the same slot rather than taking more.
    for (size_t i = 1; i < dirs.size(); ++i) xbox_ForgetDirectoryHandle(dirs[i]);
    std::string mask = "nothing*";
    XboxAnsiString m{static_cast<uint16_t>(mask.size()), static_cast<uint16_t>(mask.size()), mask.data()};
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(xbox_NtQueryDirectoryFile(dirs[1], 0, nullptr, nullptr, &io, buf, sizeof buf, 1, &m, 0), 0x80000006u);
    }
    EXPECT_EQ(xbox_NtQueryDirectoryFile(dirs[2], 0, nullptr, nullptr, &io, buf, sizeof buf, 1, nullptr, 1), 0u);
}

TEST_F(FileCalls, TableOnlyEntries) {
    HostIoStatus io{};
    EXPECT_EQ(xbox_NtClose(0), 0xC0000008u);
    EXPECT_EQ(xbox_NtClose(~platform::Handle{0}), 0xC0000008u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_NtFsControlFile(0, 0, nullptr, nullptr, &io, 0x90000, nullptr, 0, nullptr, 0), 0xC0000002u);
    EXPECT_EQ(static_cast<uint32_t>(io.status), 0xC0000002u);
    testing::internal::GetCapturedStderr();
    uint32_t link = 0;
    EXPECT_EQ(xbox_NtOpenSymbolicLinkObject(&link, nullptr), 0u);
    EXPECT_EQ(link, 0xDEAD0001u);
    char text[20] = {};
    XboxAnsiString target{0, sizeof text, text};
    uint32_t returned = 0;
    EXPECT_EQ(xbox_NtQuerySymbolicLinkObject(link, &target, &returned), 0u);
    EXPECT_EQ(std::string(text, target.length), "\\Device\\CdRom0");
    EXPECT_EQ(returned, 14u);
    XboxSectionHeader section{};
    EXPECT_EQ(xbox_XeLoadSection(&section), 0u);
    EXPECT_EQ(xbox_XeLoadSection(&section), 0u);
    EXPECT_EQ(xbox_XeUnloadSection(&section), 0u);
    EXPECT_EQ(section.reference_count, 1);
    EXPECT_EQ(xbox_XeLoadSection(nullptr), 0xC000000Du);
    EXPECT_EQ(host_video_busy(), 0);
    EXPECT_EQ(host_video_play("x.wmv"), -1);
    platform::Handle h = 0;
    EXPECT_EQ(xbox_NtOpenFile(&h, kRead, attributes("D:\\missing"), &io, 0, 0), 0xC0000034u);
    EXPECT_EQ(xbox_LastCreateError(), platform::kFileErrorFileNotFound);
}

}  // namespace
