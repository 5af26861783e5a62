// A fixture for the first layer's file exports: the guest memory layout with
// the thunk bridge (one kernel import whose export records its arguments, for
// APCs that name a kernel import), the storage paths on a temporary game
// folder and save folder, and helpers that put guest records in place and
// call the exports the way the bridge does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guest/context.h"
#include "guest/dispatch.h"
#include "guest/memory.h"
#include "kernel/exports.h"
#include "kernel/file_io.h"
#include "kernel/handles.h"
#include "kernel/storage_paths.h"
#include "kernel_exports_fixture.h"
#include "platform/env.h"
#include "support/bridge_fixture.h"

namespace file_test {

using kernel_test::call_export;
using kernel_test::find_export;

// Guest addresses the tests use.
inline constexpr uint32_t kStackTop = 0x3F0000;
inline constexpr uint32_t kAttributes = 0x200000;  // object attributes record
inline constexpr uint32_t kName = 0x200020;        // counted string of the name
inline constexpr uint32_t kNameText = 0x200040;    // its characters
inline constexpr uint32_t kHandleOut = 0x200400;
inline constexpr uint32_t kIoStatus = 0x200410;
inline constexpr uint32_t kOffset = 0x200420;
inline constexpr uint32_t kOut = 0x200430;
inline constexpr uint32_t kBuffer = 0x210000;   // data buffers (64 KiB and more)
inline constexpr uint32_t kUnmapped = 0x10000000;  // above the 64 MB of RAM
// The guest routine the APC tests install.
inline constexpr uint32_t kApcRoutine = 0x11100;
// The kernel imports: slot 0 an export that records its arguments, slot 1
// NtReadFile.
inline constexpr uint32_t kRecordingOrdinal = 17;  // ExFreePool: 4 argument bytes
inline constexpr uint32_t kReadFileSlot = 1;

// What the recording export saw.
struct RecordedCall {
    int calls = 0;
    uint32_t arg0 = 0, arg1 = 0, arg2 = 0;
};
inline RecordedCall g_recorded;
inline void RecordingExport() {
    guest::GuestContext& c = guest::ctx();
    ++g_recorded.calls;
    g_recorded.arg0 = guest::ld32(c.esp);
    g_recorded.arg1 = guest::ld32(c.esp + 4);
    g_recorded.arg2 = guest::ld32(c.esp + 8);
    c.eax = 0;
}

class FileFixture : public kernel_testing::BridgeFixture {
protected:
    void SetUp() override {
        BridgeFixture::SetUp();
        set_env("RECOMP_ASYNC_IO", nullptr);
        set_env("RECOMP_FMV_HOST", nullptr);
        platform::env_reset_cache();
        kernel_file_io_reset();
        plant(kRecordingOrdinal, RecordingExport);
        ASSERT_NE(load({kRecordingOrdinal, 219}), 0u);
        init_bridge();
        g_recorded = RecordedCall{};
        guest::ctx().esp = kStackTop;
        root_ = std::filesystem::temp_directory_path() /
                ("vlk-file-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(game());
        std::filesystem::create_directories(save());
        xbox_ResetPaths();
        xbox_InitPaths(game().c_str(), save().c_str());
        close_all_handles();
    }
    void TearDown() override {
        close_all_handles();
        xbox_ResetPaths();
        guest::guest_table_install(nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        set_env("RECOMP_ASYNC_IO", nullptr);
        set_env("RECOMP_FMV_HOST", nullptr);
        platform::env_reset_cache();
        kernel_file_io_reset();
        BridgeFixture::TearDown();
    }

    std::filesystem::path game() const { return root_ / "game"; }
    std::filesystem::path save() const { return root_ / "save"; }

    static void write_host_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<uint8_t> read_host_file(const std::filesystem::path& path) {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

    // Object attributes naming path at kAttributes.
    static void put_attributes(const std::string& path) {
        guest::copy_in(kNameText, path.data(), path.size());
        guest::st16(kName, static_cast<uint16_t>(path.size()));
        guest::st16(kName + 2, static_cast<uint16_t>(path.size() + 1));
        guest::st32(kName + 4, kNameText);
        guest::st32(kAttributes, 0);
        guest::st32(kAttributes + 4, kName);
        guest::st32(kAttributes + 8, 0x40);  // case-insensitive
    }

    // NtCreateFile of path; the guest eax, and the handle in kHandleOut.
    static constexpr uint32_t kGenericRead = 0x80000000;
    static constexpr uint32_t kGenericWrite = 0x40000000;
    static constexpr uint32_t kSynchronousIo = 0x20;
    uint32_t create(const std::string& path, uint32_t options = kSynchronousIo, uint32_t disposition = 1,
                    uint32_t access = kGenericRead) {
        put_attributes(path);
        guest::st32(kHandleOut, 0xCCCCCCCC);
        return call_export(nt_create_file, {kHandleOut, access, kAttributes, kIoStatus, 0, 0x80, 7, disposition,
                                            options});
    }
    // Opens path for reading; the guest handle (0 with a test failure).
    uint32_t open_read(const std::string& path, uint32_t options = kSynchronousIo) {
        uint32_t status = create(path, options);
        EXPECT_EQ(status, 0u) << path;
        return status == 0 ? guest::ld32(kHandleOut) : 0;
    }

    // The guest I/O status block at kIoStatus.
    static std::pair<uint32_t, uint32_t> io_status() { return {guest::ld32(kIoStatus), guest::ld32(kIoStatus + 4)}; }
    static void poison_io_status() {
        guest::st32(kIoStatus, 0xEEEEEEEE);
        guest::st32(kIoStatus + 4, 0xEEEEEEEE);
    }

    static void close_all_handles() {
        kernel::KernelExport close = find_export(kernel::handle_exports(), "NtClose");
        for (uint32_t s = 1; s < kKernelHandleSlots && kernel_handle_count() != 0; ++s)
            call_export(close, {kGuestHandleBase | s});
    }

    kernel::KernelExport nt_create_file = find_export(kernel::file_exports(), "NtCreateFile");
    kernel::KernelExport nt_close = find_export(kernel::handle_exports(), "NtClose");
    kernel::KernelExport nt_create_event = find_export(kernel::handle_exports(), "NtCreateEvent");

private:
    std::filesystem::path root_;
};

}  // namespace file_test
