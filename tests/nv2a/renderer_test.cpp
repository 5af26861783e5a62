// The renderer registry's choice and its fall-back, the fatal end when no
// renderer starts, the Null renderer's hand-shakes and reports, and the GPU
// wait across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "nv2a/device.h"
#include "nv2a/renderer.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"
#include "support/xbe_builder.h"

namespace {

using namespace std::chrono_literals;

// A stand-in for the Vulkan renderer: its init succeeds or reports an error.
int g_vulkan_inits;
NV2ADevice* g_vulkan_init_device;

void vulkan_ok(NV2ADevice* dev, RendererError**) {
    ++g_vulkan_inits;
    g_vulkan_init_device = dev;
}

void vulkan_fails(NV2ADevice*, RendererError** error) {
    ++g_vulkan_inits;
    auto* e = static_cast<RendererError*>(std::malloc(sizeof(RendererError)));
    e->message = strdup("no usable device");
    *error = e;
}

RendererOps vulkan_ops(void (*init)(NV2ADevice*, RendererError**)) {
    RendererOps ops{};
    ops.id = kRendererVulkan;
    ops.name = "Vulkan";
    ops.init = init;
    return ops;
}

class RendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        renderer_registry_reset();
        Nv2aDeviceSetup setup;
        setup.ramin = ramin.data();
        nv2a_device_reset(dev.get(), setup);
        g_vulkan_inits = 0;
        g_vulkan_init_device = nullptr;
    }
    void TearDown() override {
        renderer_registry_reset();
        nv2a_configured_renderer = kRendererVulkan;
    }

    std::unique_ptr<NV2ADevice> dev = std::make_unique<NV2ADevice>();
    std::vector<uint8_t> ramin = std::vector<uint8_t>(nv2a::kPraminSize);
};

TEST_F(RendererTest, SelectionAndFallBack) {
    const RendererOps ok = vulkan_ops(vulkan_ok);
    struct Case {
        const char* what;
        const RendererOps* vulkan;  // registered as id 2, or none
        uint32_t configured;
        const char* active;
        uint32_t configured_after;
        const char* log;
    };
    const Case cases[] = {
        {"null flag", nullptr, 0, "Null", 0, ""},
        {"null flag with Vulkan present", &ok, 0, "Null", 0, ""},
        {"Vulkan starts", &ok, 2, "Vulkan", 2, ""},
        {"no Vulkan renderer: Null with a warning", nullptr, 2, "Null", 0,
         "nv2a error: Configured renderer not available\nWarning: No available renderer\n"
         "nv2a: Switched to default renderer: Null\n"},
        {"empty id 1: the default", &ok, 1, "Vulkan", 2,
         "nv2a error: Configured renderer not available\nnv2a: Switched to default renderer: Vulkan\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.vulkan) renderer_register(c.vulkan);
        nv2a_configured_renderer = c.configured;
        dev->kelvin.vk_renderer = &g_vulkan_inits;  // the Null init clears it
        ::testing::internal::CaptureStderr();
        renderer_select(&dev->kelvin);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        ASSERT_NE(dev->kelvin.renderer, nullptr);
        EXPECT_STREQ(dev->kelvin.renderer->name, c.active);
        EXPECT_EQ(nv2a_configured_renderer, c.configured_after);
        const bool vulkan = std::string(c.active) == "Vulkan";
        EXPECT_EQ(g_vulkan_inits, vulkan ? 1 : 0);
        if (vulkan) {
            EXPECT_EQ(g_vulkan_init_device, dev.get());
        } else {
            EXPECT_EQ(dev->kelvin.vk_renderer, nullptr);
        }
    }
}

TEST_F(RendererTest, FailingInitReportsItsMessage) {
    const RendererOps bad = vulkan_ops(vulkan_fails);
    renderer_register(&bad);
    nv2a_configured_renderer = kRendererVulkan;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(renderer_try_init(&dev->kelvin));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "nv2a error: no usable device\n");
    // Ids past the registry are refused.
    RendererOps stray = vulkan_ops(vulkan_ok);
    stray.id = 3;
    ::testing::internal::CaptureStderr();
    renderer_register(&stray);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("renderer id 3"), std::string::npos);
    EXPECT_EQ(renderer_lookup(3), nullptr);
}

using RendererDeathTest = RendererTest;

TEST_F(RendererDeathTest, NoRendererStartsEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const RendererOps bad = vulkan_ops(vulkan_fails);
    EXPECT_EXIT(
        {
            // No message box in a test run, whatever the desktop.
            platform::env_set("DISPLAY", nullptr);
            platform::env_set("WAYLAND_DISPLAY", nullptr);
            renderer_register(&bad);
            nv2a_configured_renderer = kRendererVulkan;
            renderer_select(&dev->kelvin);
        },
        ::testing::ExitedWithCode(1),
        "nv2a error: no usable device\nFatal error: cannot initialize renderer\n\\[D3D\\] .*"
        "No Vulkan device could be used\\.");
}

// --- Null renderer ---

TEST_F(RendererTest, NullRendererCompletesHandshakesAtTheNextPass) {
    const RendererOps& null = nv2a_null_renderer;
    EXPECT_EQ(null.id, kRendererNull);
    EXPECT_STREQ(null.name, "Null");
    EXPECT_EQ(null.finalize, nullptr);  // nothing to tear down when switching away
    EXPECT_EQ(null.early_init, nullptr);
    EXPECT_EQ(null.shader_table, nullptr);

    KelvinContext& k = dev->kelvin;
    // Nothing requested: the pass leaves the locks alone.
    dev->pfifo.lock.lock();
    null.process_pending(dev.get());
    dev->pfifo.lock.unlock();

    // A thread waits for each completion, as the vertical blank and a
    // render-options change do.
    auto waiter = [](Nv2aHandshake& h) {
        return std::async(std::launch::async, [&h] {
            std::unique_lock<std::mutex> lock(h.lock);
            return h.cond.wait_for(lock, 5s, [&h] { return h.done == 1; });
        });
    };
    for (Nv2aHandshake* h : {&k.display_update, &k.sync}) {
        std::lock_guard<std::mutex> lock(h->lock);
        h->done = 0;
    }
    auto display = waiter(k.display_update);
    auto sync = waiter(k.sync);
    k.display_update.requested = 1;
    k.sync.requested = 1;
    dev->pfifo.lock.lock();
    null.process_pending(dev.get());
    // Back with the PFIFO lock held and the PGRAPH lock free.
    EXPECT_FALSE(std::async(std::launch::async, [&] {
                     const bool got = dev->pfifo.lock.try_lock();
                     if (got) dev->pfifo.lock.unlock();
                     return got;
                 }).get());
    EXPECT_TRUE(k.pgraph_lock.try_lock());
    k.pgraph_lock.unlock();
    dev->pfifo.lock.unlock();
    EXPECT_TRUE(display.get());
    EXPECT_TRUE(sync.get());
    EXPECT_EQ(k.display_update.requested.load(), 0);
    EXPECT_EQ(k.sync.requested.load(), 0);
}

// --- Reports (on a real guest layout, so the range check sees mapped RAM) ---

class ReportTest : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        testing_support::XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC),
                      testing_support::XbeBuilder::kExecutable);
        ASSERT_EQ(init_layout(b.build()), 1);
        Nv2aDeviceSetup setup;
        setup.ram = xbox_GuestBase() + 0x80000000u;
        setup.ramin = ramin.data();
        nv2a_device_reset(dev.get(), setup);
    }
    // A DMA object at PRAMIN 0x1000 over physical [address, address + limit].
    void report_object(uint32_t address, uint32_t limit) {
        const uint32_t words[3] = {0x3D | ((address & 0xFFF) << 20), limit, (address & 0xFFFFF000) | 3};
        std::memcpy(ramin.data() + 0x1000, words, sizeof words);
        dev->kelvin.dma_report = 0x1000;
    }
    bool untouched(uint32_t guest, uint32_t n) {
        if (!xbox_IsMappedRange(guest, n)) return true;
        for (uint32_t i = 0; i < n; ++i)
            if (guest::ld8(guest + i) != 0) return false;
        return true;
    }

    std::unique_ptr<NV2ADevice> dev = std::make_unique<NV2ADevice>();
    std::vector<uint8_t> ramin = std::vector<uint8_t>(nv2a::kPraminSize);
};

TEST_F(ReportTest, NullGetReportWritesAtOnce) {
    const uint32_t dropped = pgraph_reports_dropped();
    report_object(0x00100000, 0xFFF);
    nv2a_null_renderer.get_report(dev.get(), 0x01000020);  // the offset keeps 24 bits
    EXPECT_EQ(guest::ld32(0x80100020), 0x44556677u);
    EXPECT_EQ(guest::ld32(0x80100024), 0x00112233u);
    EXPECT_EQ(guest::ld32(0x80100028), 0u);
    EXPECT_EQ(guest::ld32(0x8010002C), 0u);
    pgraph_write_report(dev.get(), 0xFF0, 0xABCD);  // the last 16 bytes of the object
    EXPECT_EQ(guest::ld32(0x80100FF8), 0xABCDu);
    // The last 16 bytes of the GPU's 128 MB.
    report_object(0x07FFF000, 0xFFF);
    pgraph_write_report(dev.get(), 0xFF0, 0x5678);
    EXPECT_EQ(guest::ld32(0x87FFFFF8), 0x5678u);
    EXPECT_EQ(pgraph_reports_dropped(), dropped);
}

TEST_F(ReportTest, ReportsOutsideTheObjectOrRamAreDropped) {
    struct Case {
        const char* what;
        uint32_t address, limit, offset;
    };
    const Case cases[] = {
        {"crosses the object's limit", 0x00200000, 0xFFF, 0xFF1},
        {"starts past the limit", 0x00200000, 0xFFF, 0x2000},
        {"runs past the 128 MB", 0x07FFFFF8, 0xFFFF, 0},
        {"object far outside RAM", 0xFFFFF000, 0xFFFF, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        report_object(c.address, c.limit);
        const uint32_t before = pgraph_reports_dropped();
        ::testing::internal::CaptureStderr();
        pgraph_write_report(dev.get(), c.offset, 0x1234);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(pgraph_reports_dropped(), before + 1);
        if (before < 8) {
            EXPECT_NE(log.find("dropped"), std::string::npos);
        }
        const uint64_t end = uint64_t(c.address) + c.offset;
        if (end < 0x8000000) {
            EXPECT_TRUE(untouched(0x80000000u + uint32_t(end), 16));
        }
    }
}

// --- GPU wait ---

struct WaitCase {
    uint32_t counter, target, slack;
};

TEST(GpuWait, ReturnsAtOnceWhenTheCounterIsThere) {
    const WaitCase cases[] = {
        {0, 5, 5},                    // 5 to go, slack 5
        {7, 7, 0},
        {0xFFFFFFF0, 0x10, 0x20},     // 0x20 to go across the wrap
        {20, 10, 0},                  // already past the target
        {0x10, 0xFFFFFFF0, 0},        // past it across the wrap
        {0x80000001, 0x00000001, 0},  // the furthest "past" a 32-bit distance tells
    };
    for (const WaitCase& c : cases) {
        const uint32_t counter = c.counter;
        auto done = std::async(std::launch::async, [&] { nv2a_gpu_wait(&counter, c.target, c.slack); });
        EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << std::hex << c.counter << " " << c.target;
        if (done.wait_for(0s) != std::future_status::ready) std::abort();  // a waiter we cannot release
    }
}

TEST(GpuWait, BlocksUntilAnotherThreadMovesTheCounter) {
    struct Case {
        WaitCase wait;
        uint32_t short_of, enough;
        bool wake;  // the mover wakes the waiters (else the 1 ms re-check must find it)
    };
    const Case cases[] = {
        {{0, 5, 4}, 0, 1, true},
        {{0xFFFFFFF0, 0x10, 0x1F}, 0xFFFFFFF0, 0xFFFFFFF1, true},
        {{100, 200, 0}, 199, 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait.target);
        std::atomic<uint32_t> counter{c.wait.counter};
        static_assert(sizeof counter == sizeof(uint32_t));
        const auto* word = reinterpret_cast<const uint32_t*>(&counter);
        auto done = std::async(std::launch::async, [&] { nv2a_gpu_wait(word, c.wait.target, c.wait.slack); });
        EXPECT_EQ(done.wait_for(30ms), std::future_status::timeout);
        for (int i = 0; i < 500 && nv2a_gpu_waiters() != 1; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(nv2a_gpu_waiters(), 1);
        counter = c.short_of;
        if (c.wake) nv2a_gpu_waiters_wake();
        EXPECT_EQ(done.wait_for(30ms), std::future_status::timeout);
        counter = c.enough;
        if (c.wake) nv2a_gpu_waiters_wake();
        EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
        if (done.wait_for(0s) != std::future_status::ready) std::abort();
        EXPECT_EQ(nv2a_gpu_waiters(), 0);
    }
}

TEST(GpuWait, ReferenceWaitFollowsDmaGet) {
    // Without a running model nothing would move DMA get: no wait.
    ASSERT_EQ(nv2a_device_ptr.load(), nullptr);
    nv2a_gpu_wait_reference(0x100, 0);

    auto dev = std::make_unique<NV2ADevice>();
    std::vector<uint8_t> ramin(nv2a::kPraminSize);
    Nv2aDeviceSetup setup;
    setup.ramin = ramin.data();
    nv2a_device_reset(dev.get(), setup);
    nv2a_device_ptr = dev.get();
    auto done = std::async(std::launch::async, [] { nv2a_gpu_wait_reference(0x100, 0); });
    EXPECT_EQ(done.wait_for(30ms), std::future_status::timeout);
    __atomic_store_n(&dev->pfifo.regs[pfifo::kDmaGet], 0x100u, __ATOMIC_RELEASE);
    nv2a_gpu_waiters_wake();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    if (done.wait_for(0s) != std::future_status::ready) std::abort();
    nv2a_device_ptr = nullptr;
}

// --- Load report ---

TEST(LoadReport, OneLinePerFiveSecondsWithEachSlotsShare) {
    nv2a_load_reset();
    const uint64_t t0 = 1000;
    EXPECT_EQ(nv2a_load_report_line(t0, 0, 8), "");  // the first call starts the clock
    nv2a_load_set_sample(0, 2'000'000);
    nv2a_load_set_sample(2, 500'000);
    EXPECT_EQ(nv2a_load_report_line(t0 + 4'999'999, 10'000'000, 8), "");
    // 2 s, nothing and 0.5 s of CPU in 5 s; the process used 10 s.
    EXPECT_EQ(nv2a_load_report_line(t0 + 5'000'000, 10'000'000, 8),
              "[LOAD] game 400 ms/s, audio 100 ms/s, all threads 2000, of 8000 on 8 CPUs");
    // A slot whose sample went back and a process time that went back are left out.
    nv2a_load_set_sample(0, 1'000'000);
    nv2a_load_set_sample(1, 300'000);
    nv2a_load_set_sample(2, 750'000);
    EXPECT_EQ(nv2a_load_report_line(t0 + 15'000'000, 5'000'000, 8), "[LOAD], GPU model 30 ms/s, audio 25 ms/s");
    nv2a_load_reset();
}

TEST(LoadReport, SamplesTheCallingThreadsCpuTime) {
    nv2a_load_reset();
    volatile uint64_t spin = 0;
    for (uint64_t i = 0; i < 20'000'000; ++i) spin = spin + i;
    nv2a_load_sample_thread(1);
    nv2a_load_sample_thread(7);  // no such slot: ignored
    EXPECT_EQ(nv2a_load_report_line(1, 0, 1), "");
    const std::string line = nv2a_load_report_line(1 + 5'000'000, 0, 1);
    EXPECT_EQ(line.rfind("[LOAD], GPU model ", 0), 0u) << line;
    nv2a_load_reset();
}

}  // namespace
