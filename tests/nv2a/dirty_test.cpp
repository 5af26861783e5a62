// Dirty tracking of guest RAM on the real memory layout: the contiguous window
// and its tiled alias are watched together, CPU writes on either view fault
// once and mark every client, hot pages stop being watched until the release,
// access watches hand the first access to the renderer, and host writes open
// the pages before they happen.
#include "nv2a/dirty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "kernel/host_write.h"
#include "kernel/virtual_memory.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"
#include "support/xbe_builder.h"

using testing_support::XbeBuilder;

namespace {

constexpr uint32_t kPage = 4096;

// A CPU write of the game through one of the two views.
void cpu_write(uint32_t physical, uint32_t value, bool alias = false) {
    const uint32_t base = alias ? guest::kTiledBase : guest::kContiguousBase;
    *reinterpret_cast<volatile uint32_t*>(guest::host_ptr(base + physical)) = value;
}
uint32_t cpu_read(uint32_t physical) {
    return *reinterpret_cast<volatile uint32_t*>(guest::host_ptr(guest::kContiguousBase + physical));
}

platform::Protect protection(uint32_t guest_address) {
    return xbox_AddressSpace()->page_protection(guest_address);
}

std::atomic<uint64_t> g_fake_ms{0};
uint64_t fake_ms() { return g_fake_ms.load(); }

class DirtyTest : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
        ASSERT_EQ(init_layout(b.build()), 1);
        ASSERT_NE(xbox_Layout().tiled, nullptr);
        g_fake_ms = 5000;
        nv2a_dirty_set_clock(fake_ms);
        start();
    }
    void TearDown() override {
        nv2a_dirty_shutdown();
        nv2a_dirty_set_clock(nullptr);
        platform::env_set("NV2A_DIRTY_TRACK", nullptr);
        platform::env_reset_cache();
        MemoryLayoutFixture::TearDown();
    }
    void start() {
        testing::internal::CaptureStderr();
        nv2a_dirty_init(xbox_Layout().contiguous, guest::kContiguousSize, xbox_Layout().tiled, guest::kContiguousSize);
        start_log_ = testing::internal::GetCapturedStderr();
    }
    // Takes every client's first "written" (everything counts as written at
    // start) for the page range, leaving it watched.
    static void settle(uint32_t address, uint64_t length) {
        for (int c = 0; c < kDirtyClients; ++c) nv2a_test_and_clear_dirty(address, length, c);
    }
    std::string start_log_;
};

TEST_F(DirtyTest, StartsWithEveryPageWrittenAndSaysSo) {
    EXPECT_EQ(start_log_, "[NV2A] dirty tracking: 32768 pages (+ tiled alias)\n");
    for (int c = 0; c < kDirtyClients; ++c) {
        EXPECT_TRUE(nv2a_test_and_clear_dirty(0x10000, kPage, c)) << c;
        EXPECT_FALSE(nv2a_test_and_clear_dirty(0x10000, kPage, c)) << c;
    }
    EXPECT_FALSE(nv2a_test_and_clear_dirty(0x20000, 0, 4));  // nothing to test
    EXPECT_FALSE(nv2a_test_and_clear_dirty(0x8000000, 0x1000, 4));  // beyond RAM
}

TEST_F(DirtyTest, VertexDataKeepsTheBitsOfPagesItCoversInPart) {
    // 0x1800 + 0x1000 touches half of page 1 and half of page 2.
    EXPECT_TRUE(nv2a_test_and_clear_dirty(0x1800, 0x1000, kDirtyClientVertex));
    EXPECT_TRUE(nv2a_test_and_clear_dirty(0x1800, 0x1000, kDirtyClientVertex));
    // A whole-page range clears them; textures clear partial pages too.
    EXPECT_TRUE(nv2a_test_and_clear_dirty(0x1000, 0x2000, kDirtyClientVertex));
    EXPECT_FALSE(nv2a_test_and_clear_dirty(0x1800, 0x1000, kDirtyClientVertex));
    EXPECT_TRUE(nv2a_test_and_clear_dirty(0x1800, 0x1000, kDirtyClientTexture));
    EXPECT_FALSE(nv2a_test_and_clear_dirty(0x1800, 0x1000, kDirtyClientTexture));
}

TEST_F(DirtyTest, AWriteOnEitherViewFaultsOnceMarksEveryClientAndOpensBothViews) {
    for (bool alias : {false, true}) {
        SCOPED_TRACE(alias ? "tiled alias" : "contiguous window");
        const uint32_t page = alias ? 0x30000 : 0x20000;
        settle(page, kPage);
        EXPECT_EQ(protection(guest::kContiguousBase + page), platform::Protect::Read);
        EXPECT_EQ(protection(guest::kTiledBase + page), platform::Protect::Read);
        const uint32_t count = nv2a_dirty_write_count(page >> 12);
        cpu_write(page + 0x10, 0x1234, alias);
        cpu_write(page + 0x20, 0x5678, alias);  // open now: no second fault
        EXPECT_EQ(cpu_read(page + 0x10), 0x1234u);
        EXPECT_EQ(nv2a_dirty_write_count(page >> 12), count + 1);
        EXPECT_EQ(protection(guest::kContiguousBase + page), platform::Protect::ReadWrite);
        EXPECT_EQ(protection(guest::kTiledBase + page), platform::Protect::ReadWrite);
        for (int c = 0; c < kDirtyClients; ++c) EXPECT_TRUE(nv2a_test_and_clear_dirty(page, kPage, c)) << c;
        for (int c = 0; c < kDirtyClients; ++c) EXPECT_FALSE(nv2a_test_and_clear_dirty(page, kPage, c)) << c;
    }
}

TEST_F(DirtyTest, TheSeventhWatchedWriteMakesAPageHotUntilTheRelease) {
    const uint32_t page = 0x40000;
    settle(page, kPage);
    for (uint32_t i = 1; i <= kDirtyHotWrites; ++i) {
        EXPECT_FALSE(nv2a_dirty_page_hot(page >> 12)) << i;
        nv2a_test_and_clear_dirty(page, kPage, kDirtyClientTexture);  // watch again
        cpu_write(page, i);
    }
    EXPECT_TRUE(nv2a_dirty_page_hot(page >> 12));
    // Hot: written on every test, never closed again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(nv2a_test_and_clear_dirty(page, kPage, kDirtyClientTexture));
        EXPECT_EQ(protection(guest::kContiguousBase + page), platform::Protect::ReadWrite);
    }
    // Surface clients keep their own bits on hot pages.
    nv2a_test_and_clear_dirty(page, kPage, kDirtyClientSurfaceMemory);
    EXPECT_FALSE(nv2a_test_and_clear_dirty(page, kPage, kDirtyClientSurfaceMemory));
    uint64_t sum;
    EXPECT_FALSE(nv2a_dirty_watch_range(guest::host_ptr(guest::kContiguousBase + page), kPage, &sum));

    // The release looks every 1024 tests, and only once a second has passed.
    for (int i = 0; i < 2048; ++i) nv2a_test_and_clear_dirty(0x50000, 4, kDirtyClientTexture);
    EXPECT_TRUE(nv2a_dirty_page_hot(page >> 12));
    g_fake_ms += 1000;
    for (int i = 0; i < 1024; ++i) nv2a_test_and_clear_dirty(0x50000, 4, kDirtyClientTexture);
    EXPECT_FALSE(nv2a_dirty_page_hot(page >> 12));
    EXPECT_TRUE(nv2a_test_and_clear_dirty(page, kPage, kDirtyClientTexture));  // counted once more
    EXPECT_EQ(protection(guest::kContiguousBase + page), platform::Protect::Read);
    EXPECT_FALSE(nv2a_test_and_clear_dirty(page, kPage, kDirtyClientTexture));
}

TEST_F(DirtyTest, APusherWriteLeavesTheSurfaceClientsAlone) {
    const uint32_t page = 0x60000;
    settle(page, kPage);
    std::thread pusher([&] {
        nv2a_dirty_set_pusher_thread();
        cpu_write(page + 8, 1);
    });
    pusher.join();
    EXPECT_TRUE(nv2a_test_and_clear_dirty(page, kPage, kDirtyClientTexture));
    EXPECT_TRUE(nv2a_test_and_clear_dirty(page, kPage, kDirtyClientVertex));
    EXPECT_FALSE(nv2a_test_and_clear_dirty(page, kPage, kDirtyClientSurfaceUpload));
    EXPECT_FALSE(nv2a_test_and_clear_dirty(page, kPage, kDirtyClientSurfaceMemory));
}

TEST_F(DirtyTest, AHostWriteOpensClosedPagesFirstAndMarksEveryClient) {
    const uint32_t first = 0x70000;
    settle(first, 3 * kPage);
    nv2a_watch_access(first + kPage, kPage);  // the middle page is closed completely
    EXPECT_EQ(protection(guest::kContiguousBase + first + kPage), platform::Protect::None);
    kernel_set_host_write_hook(nv2a_dirty_before_host_write);
    uint8_t* p = guest::host_ptr(guest::kContiguousBase + first + 0x800);
    kernel_host_write(p, 2 * kPage);
    std::memset(p, 0xAB, 2 * kPage);  // would fault (and fail a read(2)) on a closed page
    kernel_set_host_write_hook(nullptr);
    for (uint32_t pg = first; pg < first + 3 * kPage; pg += kPage) {
        EXPECT_EQ(protection(guest::kContiguousBase + pg), platform::Protect::ReadWrite) << std::hex << pg;
        EXPECT_EQ(protection(guest::kTiledBase + pg), platform::Protect::ReadWrite) << std::hex << pg;
        for (int c = 0; c < kDirtyClients; ++c) EXPECT_TRUE(nv2a_test_and_clear_dirty(pg, kPage, c)) << c;
    }
}

TEST_F(DirtyTest, MakingARangeWritableThroughTheKernelCountsAsAWrite) {
    const uint32_t page = 0x90000;
    void* host = guest::host_ptr(guest::kTiledBase + page + 0x100);  // through the alias
    struct Row {
        const char* call;
        bool (*make)(void* host);
        bool written;
    };
    const Row rows[] = {
        {"protect read-write", [](void* h) { return xbox_VirtualProtect(h, 16, kPageReadWrite, nullptr); }, true},
        {"protect execute-read-write",
         [](void* h) { return xbox_VirtualProtect(h, 16, kPageExecuteReadWrite, nullptr); }, true},
        {"commit read-write",
         [](void* h) { return xbox_VirtualAlloc(h, 16, kMemCommit, kPageReadWrite) != nullptr; }, true},
        {"protect read-only", [](void* h) { return xbox_VirtualProtect(h, 16, kPageReadOnly, nullptr); }, false},
    };
    for (const Row& r : rows) {
        settle(page, kPage);
        ASSERT_TRUE(r.make(host)) << r.call;
        EXPECT_EQ(nv2a_test_and_clear_dirty(page, kPage, kDirtyClientTexture), r.written) << r.call;
        // Either way the page is watched again in both views.
        EXPECT_EQ(protection(guest::kContiguousBase + page), platform::Protect::Read) << r.call;
        EXPECT_EQ(protection(guest::kTiledBase + page), platform::Protect::Read) << r.call;
    }
}

TEST_F(DirtyTest, WatchingAHostRangeSumsItsWriteCountsAndClosesItsPages) {
    const uint32_t first = 0xC0000;
    uint64_t sum = 0;
    nv2a_mark_range_dirty(first, 2 * kPage, kDirtyClientTexture);  // one count on each page
    cpu_write(first + kPage, 1);                                    // unwatched yet: no fault, no count
    for (uint8_t* base : {xbox_Layout().contiguous, xbox_Layout().tiled}) {
        ASSERT_TRUE(nv2a_dirty_watch_range(base + first + 0x10, 2 * kPage - 0x20, &sum));
        EXPECT_EQ(sum, 2u);
        EXPECT_EQ(protection(guest::kContiguousBase + first + kPage), platform::Protect::Read);
        EXPECT_EQ(protection(guest::kTiledBase + first), platform::Protect::Read);
    }
    cpu_write(first + kPage, 2, true);  // now it faults and counts
    ASSERT_TRUE(nv2a_dirty_watch_range(xbox_Layout().contiguous + first, 2 * kPage, &sum));
    EXPECT_EQ(sum, 3u);
    // A range that leaves the views, or one with nothing in it, is not watched.
    EXPECT_FALSE(nv2a_dirty_watch_range(xbox_Layout().contiguous + guest::kContiguousSize - 8, 16, &sum));
    EXPECT_FALSE(nv2a_dirty_watch_range(guest::host_ptr(0x10000), 16, &sum));
    EXPECT_FALSE(nv2a_dirty_watch_range(xbox_Layout().contiguous + first, 0, &sum));
}

std::vector<uint32_t> g_callbacks;
bool g_callback_write = false;
void lift_watch(uint32_t offset, uint32_t size, bool is_write) {
    g_callbacks.push_back(offset);
    g_callback_write = is_write;
    nv2a_unwatch_access(offset, size);
}

TEST_F(DirtyTest, TheFirstAccessToAnAccessWatchedPageGoesToTheRendererFirst) {
    const uint32_t page = 0xA0000;
    settle(page, kPage);
    nv2a_set_access_callback(lift_watch);
    g_callbacks.clear();
    nv2a_watch_access(page, kPage);
    nv2a_watch_access(page, kPage);  // counted: one unwatch leaves it closed
    nv2a_unwatch_access(page, kPage);
    EXPECT_EQ(protection(guest::kContiguousBase + page), platform::Protect::None);
    EXPECT_EQ(protection(guest::kTiledBase + page), platform::Protect::None);
    (void)cpu_read(page + 4);
    EXPECT_EQ(g_callbacks, std::vector<uint32_t>{page});
    EXPECT_FALSE(g_callback_write);
    // The write watch is still armed beneath: the write is seen.
    EXPECT_EQ(protection(guest::kContiguousBase + page), platform::Protect::Read);
    EXPECT_FALSE(nv2a_test_and_clear_dirty(page, kPage, kDirtyClientTexture));
    nv2a_watch_access(page, kPage);
    cpu_write(page + 4, 9, true);
    EXPECT_EQ(g_callbacks.size(), 2u);
    EXPECT_TRUE(g_callback_write);
    EXPECT_TRUE(nv2a_test_and_clear_dirty(page, kPage, kDirtyClientTexture));
    nv2a_set_access_callback(nullptr);
}

TEST_F(DirtyTest, WritersOnBothViewsFromSeveralThreadsAreNeverLost) {
    constexpr uint32_t kFirst = 0x100000, kPages = 16;
    constexpr int kThreads = 4, kRounds = 5;  // fewer than the writes that make a page hot
    settle(kFirst, kPages * kPage);
    std::barrier sync(kThreads + 1);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                sync.arrive_and_wait();  // the tester has watched every page
                // Every thread writes every page: the threads race for each
                // page's single fault.
                for (uint32_t i = 0; i < kPages; ++i)
                    cpu_write(kFirst + ((i + t) % kPages) * kPage + 4 * t, r, (i + t) & 1);
                sync.arrive_and_wait();
            }
        });
    }
    for (int r = 0; r < kRounds; ++r) {
        for (uint32_t i = 0; i < kPages; ++i)
            ASSERT_FALSE(nv2a_test_and_clear_dirty(kFirst + i * kPage, kPage, kDirtyClientSurfaceMemory)) << r;
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        for (uint32_t i = 0; i < kPages; ++i)
            EXPECT_TRUE(nv2a_test_and_clear_dirty(kFirst + i * kPage, kPage, kDirtyClientSurfaceMemory))
                << "round " << r << " page " << i;
    }
    for (auto& w : writers) w.join();
    for (uint32_t i = 0; i < kPages; ++i)
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(cpu_read(kFirst + i * kPage + 4 * t), uint32_t(kRounds - 1));
}

TEST_F(DirtyTest, WithTrackingOffClientsAnswerConservatively) {
    nv2a_dirty_shutdown();
    platform::env_set("NV2A_DIRTY_TRACK", "0");
    platform::env_reset_cache();
    start();
    EXPECT_FALSE(nv2a_dirty_enabled());
    EXPECT_EQ(start_log_, "");
    struct Row {
        int client;
        bool written;
    };
    for (const Row& r : {Row{0, true}, Row{kDirtyClientVertex, true}, Row{kDirtyClientTexture, true},
                         Row{kDirtyClientSurfaceUpload, false}, Row{kDirtyClientSurfaceMemory, false}})
        for (int i = 0; i < 2; ++i) EXPECT_EQ(nv2a_test_and_clear_dirty(0x1000, kPage, r.client), r.written) << r.client;
    EXPECT_EQ(protection(guest::kContiguousBase + 0x1000), platform::Protect::ReadWrite);
}

using DirtyDeathTest = DirtyTest;

TEST_F(DirtyDeathTest, AWriteToAPageClosedByOthersIsNotRetriedForEver) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The game's own read-only page: the tracker never closed it.
    EXPECT_DEATH(
        {
            xbox_ProtectPages(guest::host_ptr(guest::kContiguousBase + 0xB0000), kPage, platform::Protect::Read);
            cpu_write(0xB0000, 1);
        },
        "");
}

}  // namespace
