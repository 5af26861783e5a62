// Symbols, modules and other threads' stacks for the crash and hang reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/process.h"
#include "platform/symbols.h"
#include "platform/thread.h"

namespace {

std::string exe_name() {
    const std::string exe = platform::executable_path();
    return exe.substr(exe.rfind('/') + 1);
}

TEST(Symbols, NamesTheModuleAndTheExportedSymbolOfAnAddress) {
    platform::SymbolInfo info;
    // A library function (one the sanitizers do not replace): its module and its name.
    const uintptr_t getpid_address = reinterpret_cast<uintptr_t>(&getpid) + 3;
    ASSERT_TRUE(platform::symbol_lookup(getpid_address, &info));
    EXPECT_NE(std::string(info.module).find("libc"), std::string::npos) << info.module;
    EXPECT_NE(std::string(info.name).find("getpid"), std::string::npos) << info.name;
    EXPECT_EQ(info.offset, 3u);

    // Code of this program: at least the module and a plausible offset.
    const uintptr_t here = reinterpret_cast<uintptr_t>(&exe_name);
    ASSERT_TRUE(platform::symbol_lookup(here, &info));
    EXPECT_EQ(std::string(info.module), exe_name());

    // An address no module holds.
    EXPECT_FALSE(platform::symbol_lookup(16, &info));
    EXPECT_EQ(info.module[0], '\0');
}

TEST(Symbols, ModuleListStartsWithTheProgramAndCoversItsCode) {
    platform::ModuleInfo modules[256];
    const size_t n = platform::module_list(modules, 256);
    ASSERT_GE(n, 2u);
    EXPECT_EQ(std::string(modules[0].name), exe_name());
    const uintptr_t here = reinterpret_cast<uintptr_t>(&exe_name);
    EXPECT_TRUE(here >= modules[0].base && here - modules[0].base < modules[0].size);
    // A capacity smaller than the list is respected.
    EXPECT_EQ(platform::module_list(modules, 1), 1u);
}

std::atomic<bool> g_parked{false};
std::atomic<bool> g_release{false};
std::atomic<uint32_t> g_parked_tid{0};
__attribute__((noinline)) void parked_thread_body() {
    g_parked_tid = platform::thread_current_id();
    g_parked = true;
    while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    asm volatile("");
}

TEST(Symbols, AnotherThreadsStackLeadsBackToItsFunction) {
    g_parked = false;
    g_release = false;
    std::thread parked(parked_thread_body);
    while (!g_parked) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    uint32_t tids[256];
    const size_t count = platform::process_thread_ids(tids, 256);
    EXPECT_NE(std::find(tids, tids + count, g_parked_tid.load()), tids + count);
    EXPECT_NE(std::find(tids, tids + count, platform::thread_current_id()), tids + count);

    uintptr_t frames[32];
    const size_t n = platform::thread_backtrace(g_parked_tid, frames, 32, 1000);
    // The calling thread itself is never sampled this way.
    EXPECT_EQ(platform::thread_backtrace(platform::thread_current_id(), frames + 16, 16, 100), 0u);
    g_release = true;
    parked.join();

    ASSERT_GT(n, 1u);
    // One of the return addresses lies in the parked function (it called the sleep).
    bool found = false;
    platform::SymbolInfo body, frame;
    ASSERT_TRUE(platform::symbol_lookup(reinterpret_cast<uintptr_t>(&parked_thread_body), &body));
    for (size_t i = 0; i < n && !found; ++i) {
        if (!platform::symbol_lookup(frames[i] - 1, &frame)) continue;
        found = std::strcmp(frame.module, body.module) == 0 && frame.module_offset >= body.module_offset &&
                frame.module_offset < body.module_offset + 512;
    }
    EXPECT_TRUE(found);
}

}  // namespace
