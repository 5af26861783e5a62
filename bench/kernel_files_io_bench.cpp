// Cost of a guest file read as the game meets it: NtReadFile of 64 KiB at an
// offset, through the first layer's export (argument reading, buffer check,
// handle lookup, the per-read log line, the I/O status block and completion)
// and the second layer's host read, from a file that sits in the page cache.
// The log line goes to a file, as it does when the program writes log.txt
// (standard error is sent there for the rest of the run).
// BM_CopyOnly64K is the bare copy of the same 64 KiB for comparison.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guest/context.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "kernel/exports.h"
#include "kernel/storage_paths.h"
#include "kernel_bench_support.h"

namespace {

using namespace guest;

constexpr uint32_t kLength = 64 * 1024;
constexpr uint32_t kAttributes = 0x200000;
constexpr uint32_t kName = 0x200020;
constexpr uint32_t kNameText = 0x200040;
constexpr uint32_t kHandleOut = 0x200400;
constexpr uint32_t kIoStatus = 0x200410;
constexpr uint32_t kOffset = 0x200420;
constexpr uint32_t kArgs = 0x201000;
constexpr uint32_t kBuffer = 0x210000;

using kernel_bench::find;

struct Setup {
    Setup() {
        ok = layout.ok;
        root = std::filesystem::temp_directory_path() /
               ("vlk-read-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(root / "game");
        std::filesystem::create_directories(root / "save");
        std::vector<char> content(kLength);
        for (uint32_t i = 0; i < kLength; ++i) content[i] = static_cast<char>(i * 7);
        std::ofstream(root / "game" / "data.bin", std::ios::binary).write(content.data(), kLength);
        std::fflush(stderr);
        ok = ok && std::freopen((root / "log.txt").c_str(), "w", stderr) != nullptr;
        xbox_ResetPaths();
        xbox_InitPaths((root / "game").c_str(), (root / "save").c_str());
    }
    ~Setup() {
        // Standard error stays on the log file: the benchmark's own report
        // goes to standard output.
        std::fflush(stderr);
        xbox_ResetPaths();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    kernel_bench::Layout layout;
    bool ok = false;
    std::filesystem::path root;
};

void BM_NtReadFile64K(benchmark::State& state) {
    Setup setup;
    if (!setup.ok) return state.SkipWithError("no guest memory layout or log file");
    kernel::KernelExport create = find(kernel::file_exports(), "NtCreateFile");
    kernel::KernelExport read = find(kernel::file_io_exports(), "NtReadFile");
    GuestContext& c = ctx();

    const std::string path = "\\Device\\CdRom0\\data.bin";
    copy_in(kNameText, path.data(), path.size());
    st16(kName, static_cast<uint16_t>(path.size()));
    st16(kName + 2, static_cast<uint16_t>(path.size() + 1));
    st32(kName + 4, kNameText);
    st32(kAttributes, 0);
    st32(kAttributes + 4, kName);
    st32(kAttributes + 8, 0x40);
    const uint32_t open_args[] = {kHandleOut, 0x80000000, kAttributes, kIoStatus, 0, 0x80, 1, 1, 0x20};
    for (uint32_t i = 0; i < 9; ++i) st32(kArgs + 4 * i, open_args[i]);
    c.esp = kArgs;
    create();
    if (c.eax != 0) return state.SkipWithError("the open failed");

    // NtReadFile (FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock,
    // Buffer, Length, ByteOffset) at offset 0.
    st64(kOffset, 0);
    const uint32_t read_args[] = {ld32(kHandleOut), 0, 0, 0, kIoStatus, kBuffer, kLength, kOffset};
    for (uint32_t i = 0; i < 8; ++i) st32(kArgs + 4 * i, read_args[i]);
    c.esp = kArgs;
    read();  // warms the page cache
    for (auto _ : state) {
        read();
        benchmark::DoNotOptimize(c.eax);
    }
    if (c.eax != 0 || ld32(kIoStatus + 4) != kLength) state.SkipWithError("the read did not return 64 KiB");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLength);
}
BENCHMARK(BM_NtReadFile64K);

void BM_CopyOnly64K(benchmark::State& state) {
    std::vector<char> from(kLength, 1), to(kLength);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kLength);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLength);
}
BENCHMARK(BM_CopyOnly64K);

}  // namespace
