// File reads and writes through the first layer's exports on real files of a
// temporary game folder and save folder: offsets, end of file, the page-list
// forms, completion (event, APC) and the STATUS_PENDING answer of
// RECOMP_ASYNC_IO.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_fixture.h"
#include "guest/dispatch.h"
#include "guest/memory.h"
#include "guest/vcpu.h"
#include "kernel/file_io.h"
#include "kernel/handles.h"
#include "kernel/thunk_target.h"
#include "platform/sync.h"

using namespace guest;
using namespace file_test;

namespace {

// A file's content that differs at every position of a page (and between
// pages): byte i is (i * 7 + i / 4096) mod 251.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 4096) % 251);
    return v;
}

std::vector<uint8_t> guest_bytes(uint32_t address, size_t n) {
    std::vector<uint8_t> v(n);
    copy_out(v.data(), address, n);
    return v;
}

// The APC routine: records its three stack arguments and returns as stdcall
// code with 12 argument bytes.
struct ApcSeen {
    int calls = 0;
    int32_t host_call_depth = -1;
    uint32_t context = 0, io_status_block = 0, reserved = 0xFFFFFFFF;
    uint32_t status_in_block = 0;
} g_apc;

void ApcRoutine() {
    GuestContext& c = ctx();
    ++g_apc.calls;
    g_apc.host_call_depth = vcpu_host_call_depth();
    g_apc.context = ld32(c.esp + 4);
    g_apc.io_status_block = ld32(c.esp + 8);
    g_apc.reserved = ld32(c.esp + 12);
    g_apc.status_in_block = g_apc.io_status_block ? ld32(g_apc.io_status_block) : 0;
    c.esp += 16;
}

// A completion routine of the Win32 kind: (error code, byte count, overlapped).
struct CompletionSeen {
    int calls = 0;
    uint32_t error = 0, bytes = 0, overlapped = 0;
} g_completion;
constexpr uint32_t kCompletionRoutine = 0x11200;

void CompletionRoutine() {
    GuestContext& c = ctx();
    ++g_completion.calls;
    g_completion.error = ld32(c.esp + 4);
    g_completion.bytes = ld32(c.esp + 8);
    g_completion.overlapped = ld32(c.esp + 12);
    c.esp += 16;
}

const GuestFunctionEntry kRoutines[] = {
    {kApcRoutine, ApcRoutine, "ApcRoutine"},
    {kCompletionRoutine, CompletionRoutine, "CompletionRoutine"},
};

class FileIoTest : public FileFixture {
protected:
    void SetUp() override {
        FileFixture::SetUp();
        guest_table_install(kRoutines, std::size(kRoutines));
        g_apc = ApcSeen{};
        g_completion = CompletionSeen{};
    }

    // NtReadFile / NtWriteFile with an optional offset (negative: none).
    uint32_t read(uint32_t handle, uint32_t buffer, uint32_t length, int64_t offset = -1, uint32_t event = 0,
                  uint32_t apc = 0, uint32_t apc_context = 0) {
        return transfer(nt_read, handle, buffer, length, offset, event, apc, apc_context);
    }
    uint32_t write(uint32_t handle, uint32_t buffer, uint32_t length, int64_t offset = -1) {
        return transfer(nt_write, handle, buffer, length, offset, 0, 0, 0);
    }
    uint32_t transfer(kernel::KernelExport fn, uint32_t handle, uint32_t buffer, uint32_t length, int64_t offset,
                      uint32_t event, uint32_t apc, uint32_t apc_context, uint32_t block = kIoStatus) {
        poison_io_status();
        if (offset >= 0) st64(kOffset, static_cast<uint64_t>(offset));
        return call_export(fn, {handle, event, apc, apc_context, block, buffer, length,
                                offset >= 0 ? kOffset : 0u});
    }

    // A guest notification event (unset); its guest handle.
    uint32_t make_event() {
        EXPECT_EQ(call_export(nt_create_event, {kOut, 0, 0, 0}), 0u);
        return ld32(kOut);
    }
    static bool event_is_set(uint32_t guest_handle) {
        return platform::wait_one(kernel_handle_to_host(guest_handle), 0) == platform::kWaitObject0;
    }

    // Segment array at kSegments naming the given guest pages.
    static constexpr uint32_t kSegments = 0x200800;
    static void put_segments(const std::vector<uint32_t>& pages) {
        for (size_t i = 0; i < pages.size(); ++i) {
            st32(kSegments + 8 * static_cast<uint32_t>(i), pages[i]);
            st32(kSegments + 8 * static_cast<uint32_t>(i) + 4, 0);
        }
    }

    kernel::KernelExport nt_read = find_export(kernel::file_io_exports(), "NtReadFile");
    kernel::KernelExport nt_write = find_export(kernel::file_io_exports(), "NtWriteFile");
    kernel::KernelExport nt_scatter = find_export(kernel::file_io_exports(), "NtReadFileScatter");
    kernel::KernelExport nt_gather = find_export(kernel::file_io_exports(), "NtWriteFileGather");
    kernel::KernelExport nt_apc_dispatcher = find_export(kernel::file_io_exports(), "NtUserIoApcDispatcher");
};

TEST_F(FileIoTest, ReadsAtOffsetsSequentiallyAndAtEndOfFile) {
    write_host_file(game() / "ten.bin", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const uint32_t h = open_read("\\Device\\CdRom0\\ten.bin");
    struct Case {
        int64_t offset;  // -1: the current position
        uint32_t length;
        uint32_t status;
        std::string data;
    };
    const Case cases[] = {
        {3, 4, 0, "3456"},          // at an offset
        {-1, 2, 0, "78"},           // the position follows the last read
        {-1, 5, 0, "9"},            // short read at the end
        {-1, 5, 0xC0000011, ""},    // at the end: end of file, nothing read
        {0, 100, 0, "0123456789"},  // a length beyond the end
        {10, 1, 0xC0000011, ""},    // an offset at the end
        {25, 4, 0xC0000011, ""},    // beyond it
        {4, 0, 0, ""},              // nothing asked: success
    };
    for (const Case& k : cases) {
        fill(kBuffer, 0xAA, 128);
        EXPECT_EQ(read(h, kBuffer, k.length, k.offset), k.status) << k.offset << " " << k.length;
        EXPECT_EQ(io_status(), std::make_pair(k.status, static_cast<uint32_t>(k.data.size())));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(host_ptr(kBuffer)), k.data.size()), k.data);
        EXPECT_EQ(ld8(kBuffer + static_cast<uint32_t>(k.data.size())), 0xAA) << "written past the data";
    }
}

TEST_F(FileIoTest, TheReadLineShowsTheBytesReadAndZeroesPastThem) {
    write_host_file(game() / "ten.bin", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const uint32_t h = open_read("\\Device\\CdRom0\\ten.bin");
    fill(kBuffer, 0x77, 16);
    testing::internal::CaptureStderr();
    read(h, kBuffer, 100, 0, 0x1234, 0);
    read(h, kBuffer, 2, 0);
    read(h, kBuffer, 3);  // sequential: after the two bytes
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ev=00001234 apc=00000000 @0 want=100 got=10 st=0x00000000  30 31 32 33\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("@0 want=2 got=2 st=0x00000000  30 31 00 00\n"), std::string::npos) << log;
    EXPECT_NE(log.find("@seq want=3 got=3 st=0x00000000  32 33 34 00\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[READ] from=0x"), std::string::npos) << log;
}

TEST_F(FileIoTest, WritesAtOffsetsAndAtThePositionReachTheFile) {
    ASSERT_EQ(create("T:\\out.bin", kSynchronousIo, 2, kGenericRead | kGenericWrite), 0u);
    const uint32_t h = ld32(kHandleOut);
    copy_in(kBuffer, "abcdefgh", 8);
    EXPECT_EQ(write(h, kBuffer, 8, 0), 0u);
    EXPECT_EQ(io_status(), std::make_pair(0u, 8u));
    EXPECT_EQ(write(h, kBuffer + 4, 2, 2), 0u);  // "ef" over "cd"
    EXPECT_EQ(write(h, kBuffer, 3), 0u);         // at the position (4): "abc" over "efg"
    EXPECT_EQ(io_status(), std::make_pair(0u, 3u));
    EXPECT_EQ(write(h, kBuffer, 0, 20), 0u);  // nothing to write: success, no growth
    EXPECT_EQ(io_status(), std::make_pair(0u, 0u));
    const std::vector<uint8_t> expected = {'a', 'b', 'e', 'f', 'a', 'b', 'c', 'h'};
    EXPECT_EQ(read_host_file(save() / "TitleData" / "out.bin"), expected);
    // Read back through the guest path as well.
    fill(kBuffer + 64, 0, 8);
    EXPECT_EQ(read(h, kBuffer + 64, 8, 0), 0u);
    EXPECT_EQ(guest_bytes(kBuffer + 64, 8), expected);
}

TEST_F(FileIoTest, ScatterReadPlacesEachPageAndEndsAtTheEnd) {
    const std::vector<uint8_t> content = pattern(10000);
    write_host_file(game() / "big.bin", content);
    const uint32_t h = open_read("\\Device\\CdRom0\\big.bin");
    // Pages out of order in guest memory.
    const std::vector<uint32_t> pages = {kBuffer + 0x5000, kBuffer + 0x1000, kBuffer + 0x3000};
    put_segments(pages);
    for (uint32_t p : pages) fill(p, 0xAA, 4096);
    EXPECT_EQ(transfer(nt_scatter, h, kSegments, 10000, 0, 0, 0, 0), 0u);
    EXPECT_EQ(io_status(), std::make_pair(0u, 10000u));
    EXPECT_EQ(guest_bytes(pages[0], 4096), std::vector<uint8_t>(content.begin(), content.begin() + 4096));
    EXPECT_EQ(guest_bytes(pages[1], 4096), std::vector<uint8_t>(content.begin() + 4096, content.begin() + 8192));
    EXPECT_EQ(guest_bytes(pages[2], 1808), std::vector<uint8_t>(content.begin() + 8192, content.end()));
    EXPECT_EQ(ld8(pages[2] + 1808), 0xAA) << "the last segment holds only what remains";

    // From an offset: each segment continues where the last one ended.
    put_segments({kBuffer + 0x8000, kBuffer + 0x9000});
    EXPECT_EQ(transfer(nt_scatter, h, kSegments, 5000, 4000, 0, 0, 0), 0u);
    EXPECT_EQ(io_status(), std::make_pair(0u, 5000u));
    EXPECT_EQ(guest_bytes(kBuffer + 0x8000, 4096),
              std::vector<uint8_t>(content.begin() + 4000, content.begin() + 8096));
    EXPECT_EQ(guest_bytes(kBuffer + 0x9000, 904), std::vector<uint8_t>(content.begin() + 8096, content.begin() + 9000));

    // The file ends inside the second segment: the read stops there.
    put_segments({kBuffer + 0x8000, kBuffer + 0x9000, kBuffer + 0xA000});
    EXPECT_EQ(transfer(nt_scatter, h, kSegments, 12288, 4000, 0, 0, 0), 0u);
    EXPECT_EQ(io_status(), std::make_pair(0u, 6000u));

    // An empty file: end of file, nothing moved.
    write_host_file(game() / "empty.bin", {});
    const uint32_t empty = open_read("\\Device\\CdRom0\\empty.bin");
    EXPECT_EQ(transfer(nt_scatter, empty, kSegments, 10000, 0, 0, 0, 0), 0xC0000011u);
    EXPECT_EQ(io_status(), std::make_pair(0xC0000011u, 0u));
}

TEST_F(FileIoTest, GatherWriteJoinsThePagesAndAnEmptyOneWritesNothing) {
    ASSERT_EQ(create("T:\\gather.bin", kSynchronousIo, 2, kGenericRead | kGenericWrite), 0u);
    const uint32_t h = ld32(kHandleOut);
    const std::vector<uint8_t> content = pattern(9000);
    const std::vector<uint32_t> pages = {kBuffer + 0x2000, kBuffer, kBuffer + 0x6000};
    for (size_t i = 0; i < 3; ++i) {
        const size_t from = i * 4096, n = std::min<size_t>(4096, content.size() - from);
        copy_in(pages[i], content.data() + from, n);
    }
    put_segments(pages);
    EXPECT_EQ(transfer(nt_gather, h, kSegments, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(io_status(), std::make_pair(0u, 0u));
    EXPECT_TRUE(read_host_file(save() / "TitleData" / "gather.bin").empty());
    EXPECT_EQ(transfer(nt_gather, h, kSegments, 9000, 0, 0, 0, 0), 0u);
    EXPECT_EQ(io_status(), std::make_pair(0u, 9000u));
    EXPECT_EQ(read_host_file(save() / "TitleData" / "gather.bin"), content);
}

TEST_F(FileIoTest, ASegmentOutsideGuestMemoryStopsTheTransferAfterTheOthers) {
    write_host_file(game() / "big.bin", pattern(10000));
    const uint32_t h = open_read("\\Device\\CdRom0\\big.bin");
    const uint32_t event = make_event();
    put_segments({kBuffer, kUnmapped, kBuffer + 0x2000});
    testing::internal::CaptureStderr();
    EXPECT_EQ(transfer(nt_scatter, h, kSegments, 10000, 0, event, kApcRoutine, 0x55), 0xC0000005u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(io_status(), std::make_pair(0xC0000005u, 4096u));
    // Completion still runs for the part that moved.
    EXPECT_TRUE(event_is_set(event));
    EXPECT_EQ(g_apc.calls, 1);
}

TEST_F(FileIoTest, CompletionSetsTheEventAndRunsTheApcOnceWithItsArguments) {
    write_host_file(game() / "ten.bin", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const uint32_t h = open_read("\\Device\\CdRom0\\ten.bin");
    const uint32_t event = make_event();
    ASSERT_FALSE(event_is_set(event));
    const uint32_t esp_before = ctx().esp;
    EXPECT_EQ(read(h, kBuffer, 4, 0, event, kApcRoutine, 0xC0DE), 0u);
    EXPECT_TRUE(event_is_set(event));
    EXPECT_EQ(g_apc.calls, 1);
    EXPECT_EQ(g_apc.context, 0xC0DEu);
    EXPECT_EQ(g_apc.io_status_block, kIoStatus);
    EXPECT_EQ(g_apc.reserved, 0u);
    EXPECT_EQ(g_apc.status_in_block, 0u) << "the I/O status is written before the APC runs";
    EXPECT_EQ(ctx().esp, esp_before);

    // Writes complete the same way.
    ASSERT_EQ(create("T:\\w.bin", kSynchronousIo, 2, kGenericRead | kGenericWrite), 0u);
    const uint32_t w = ld32(kHandleOut);
    const uint32_t event2 = make_event();
    EXPECT_EQ(transfer(nt_write, w, kBuffer, 4, 0, event2, kApcRoutine, 0xBEEF), 0u);
    EXPECT_TRUE(event_is_set(event2));
    EXPECT_EQ(g_apc.calls, 2);
    EXPECT_EQ(g_apc.context, 0xBEEFu);
}

TEST_F(FileIoTest, EventNumbersThatNameNoHostEventAreIgnored) {
    write_host_file(game() / "ten.bin", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const uint32_t h = open_read("\\Device\\CdRom0\\ten.bin");
    // A free slot of the table, slot 0, a value outside it and the file
    // handle itself (a host object that is not an event).
    for (uint32_t event : {kGuestHandleBase | 9000u, kGuestHandleBase, 0x12345678u, h}) {
        EXPECT_EQ(read(h, kBuffer, 2, 0, event), 0u) << std::hex << event;
        EXPECT_EQ(io_status(), std::make_pair(0u, 2u));
    }
}

TEST_F(FileIoTest, AnUnmappedBufferFailsWithoutHostAccessOrCompletion) {
    write_host_file(game() / "ten.bin", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const uint32_t h = open_read("\\Device\\CdRom0\\ten.bin");
    const uint32_t event = make_event();
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(h, kUnmapped, 4, 0, event, kApcRoutine, 1), 0xC0000005u);
    EXPECT_EQ(io_status(), std::make_pair(0xC0000005u, 0u));
    // A buffer that runs off the end of RAM.
    EXPECT_EQ(read(h, 0x4000000 - 2, 4, 0, event, kApcRoutine, 1), 0xC0000005u);
    EXPECT_EQ(transfer(nt_write, h, kUnmapped, 4, 0, event, kApcRoutine, 1), 0xC0000005u);
    // An I/O status block or offset outside guest memory.
    EXPECT_EQ(transfer(nt_read, h, kBuffer, 4, -1, event, kApcRoutine, 1, kUnmapped), 0xC0000005u);
    st32(kOut, 0);
    EXPECT_EQ(call_export(nt_read, {h, event, kApcRoutine, 1, kIoStatus, kBuffer, 4, kUnmapped}), 0xC0000005u);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(event_is_set(event));
    EXPECT_EQ(g_apc.calls, 0);
    // The position did not move: a sequential read starts at 0.
    EXPECT_EQ(read(h, kBuffer, 2), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host_ptr(kBuffer)), 2), "01");
}

TEST_F(FileIoTest, AnApcInTheKernelImportRangeRunsThatImportsExport) {
    write_host_file(game() / "ten.bin", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const uint32_t h = open_read("\\Device\\CdRom0\\ten.bin");
    const uint32_t esp_before = ctx().esp;
    EXPECT_EQ(read(h, kBuffer, 4, 0, 0, kKernelSyntheticBase + 0, 0xA11CE), 0u);
    EXPECT_EQ(g_recorded.calls, 1);
    EXPECT_EQ(g_recorded.arg0, 0xA11CEu);
    EXPECT_EQ(g_recorded.arg1, kIoStatus);
    EXPECT_EQ(g_recorded.arg2, 0u);
    EXPECT_EQ(ctx().esp, esp_before);
}

TEST_F(FileIoTest, AnUnresolvedApcIsSkippedWithALineAndTheReadStands) {
    write_host_file(game() / "ten.bin", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const uint32_t h = open_read("\\Device\\CdRom0\\ten.bin");
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(h, kBuffer, 4, 0, 0, 0x11300, 1), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[KERNEL] file I/O APC 0x00011300 unresolved (kernel ordinal 0)"), std::string::npos) << log;
    EXPECT_EQ(io_status(), std::make_pair(0u, 4u));
}

TEST_F(FileIoTest, AsyncIoAnswersPendingWithTheDataInPlaceOnlyForAsynchronousHandles) {
    write_host_file(game() / "ten.bin", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    set_env("RECOMP_ASYNC_IO", "0");  // any value is on, 0 included
    kernel_file_io_reset();
    const uint32_t async = open_read("\\Device\\CdRom0\\ten.bin", 0);
    const uint32_t sync = open_read("\\Device\\CdRom0\\ten.bin", kSynchronousIo);
    ASSERT_TRUE(kernel_async_file_contains(async));
    ASSERT_FALSE(kernel_async_file_contains(sync));
    const uint32_t event = make_event();

    fill(kBuffer, 0, 8);
    EXPECT_EQ(read(async, kBuffer, 4, 2, event, kApcRoutine, 3), 0x103u);
    EXPECT_EQ(io_status(), std::make_pair(0u, 4u));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host_ptr(kBuffer)), 4), "2345");
    EXPECT_TRUE(event_is_set(event));
    EXPECT_EQ(g_apc.calls, 1);
    // The real status stays in the block whatever it is.
    EXPECT_EQ(read(async, kBuffer, 4, 10), 0x103u);
    EXPECT_EQ(io_status(), std::make_pair(0xC0000011u, 0u));
    // A handle opened with a synchronous-I/O option gets the real status.
    EXPECT_EQ(read(sync, kBuffer, 4, 2), 0u);

    // Off: the real status.
    set_env("RECOMP_ASYNC_IO", nullptr);
    kernel_file_io_reset();
    EXPECT_EQ(read(async, kBuffer, 4, 2), 0u);
}

TEST_F(FileIoTest, TheWin32CompletionDispatcherPassesStatusCountAndBlock) {
    st32(kIoStatus, 0xC0000011);
    st32(kIoStatus + 4, 77);
    const uint32_t esp_before = ctx().esp;
    EXPECT_EQ(call_export(nt_apc_dispatcher, {kCompletionRoutine, kIoStatus, 0}), 0u);
    EXPECT_EQ(g_completion.calls, 1);
    EXPECT_EQ(g_completion.error, 0xC0000011u);
    EXPECT_EQ(g_completion.bytes, 77u);
    EXPECT_EQ(g_completion.overlapped, kIoStatus);
    EXPECT_EQ(ctx().esp, esp_before);
    // No block: zeros.
    EXPECT_EQ(call_export(nt_apc_dispatcher, {kCompletionRoutine, 0, 0}), 0u);
    EXPECT_EQ(g_completion.calls, 2);
    EXPECT_EQ(g_completion.error, 0u);
    EXPECT_EQ(g_completion.bytes, 0u);
    // Unknown routine: a line, nothing called.
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_export(nt_apc_dispatcher, {0x11300, kIoStatus, 0}), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("NtUserIoApcDispatcher: completion routine 0x00011300 not in dispatch"), std::string::npos);
    EXPECT_EQ(g_completion.calls, 2);
}

TEST_F(FileIoTest, ThroughTheBridgeTheApcRunsAsPreemptibleGuestCodeAndTheStackBalances) {
    write_host_file(game() / "ten.bin", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const uint32_t h = open_read("\\Device\\CdRom0\\ten.bin");
    st64(kOffset, 6);
    // The dispatched call removes the return address and the 32 argument bytes.
    EXPECT_EQ(call_slot(kReadFileSlot, {h, 0, kApcRoutine, 9, kIoStatus, kBuffer, 4, kOffset}), 0);
    EXPECT_EQ(ctx().eax, 0u);
    EXPECT_EQ(io_status(), std::make_pair(0u, 4u));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host_ptr(kBuffer)), 4), "6789");
    EXPECT_EQ(g_apc.calls, 1);
    EXPECT_EQ(g_apc.context, 9u);
    // The bridge's host-call bracket is closed while guest code runs.
    EXPECT_EQ(g_apc.host_call_depth, 0);
    EXPECT_EQ(vcpu_host_call_depth(), 0);
}

}  // namespace
