// The hook thunks: which calls the renderer takes and how a taken call
// returns, what a hook does with the renderer off, the clock compensation of
// nested calls and the call trace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "app/settings.h"
#include "d3d/front_end.h"
#include "d3d/hooks.h"
#include "d3d/timing.h"
#include "game/frame_loop_tasks_maths/game_main.h"
#include "guest/dispatch.h"
#include "guest/translated.h"
#include "support/d3d_fixture.h"
#include "support/scoped_env.h"

namespace {

using testing_support::BackendCall;
using testing_support::D3dSettingsFixture;
using testing_support::ScopedEnv;

class D3dHooks : public D3dSettingsFixture {
protected:
    void SetUp() override {
        D3dSettingsFixture::SetUp();
    }
    void TearDown() override {
        d3d::d3d_timing_reset_for_tests();
        D3dSettingsFixture::TearDown();
    }
    // Rebuilds the take list and the once-read switches under the
    // environment in force.
    void restart_hooks() {
        d3d::d3d_hooks_reset_for_tests();
        d3d::d3d_front_end_reset_for_tests();
        d3d::d3d_initialised = 1;
        d3d::d3d_build_take_list();
    }

};

// The contract of a hooked call: taken calls return at once with eax 0 and
// their arguments released; others run the library routine; with the
// renderer off nothing but the library routine runs.
TEST_F(D3dHooks, ContractTable) {
    struct Case {
        const char* what;
        const char* renderer;  // VLK_RENDERER
        const char* take;      // VLK_D3D_TAKE, null: unset
        int index;
        std::initializer_list<uint32_t> args;
        bool taken;
        uint32_t esp_after;  // esp after the call minus esp before the return address was pushed
    };
    const Case cases[] = {
        {"Simple taken by default", "d3d", nullptr, d3d::kHookSetRenderStateSimple, {}, true, 0},
        {"SetStateVB taken by default", "d3d", nullptr, d3d::kHookSetStateVB, {7, 8}, true, 8},
        {"SetTexture never taken", "d3d", nullptr, d3d::kHookSetTexture, {1, 0x1234}, false, 4},
        {"take list none", "d3d", "none", d3d::kHookSetRenderStateSimple, {}, false, 0},
        {"mirroring takes nothing", "mirror", nullptr, d3d::kHookSetStateVB, {7, 8}, false, 8},
        {"renderer off", "none", nullptr, d3d::kHookSetRenderStateSimple, {}, false, 0},
        {"renderer null", "null", nullptr, d3d::kHookSetStateVB, {7, 8}, false, 8},
    };
    for (const Case& k : cases) {
        ScopedEnv env{{"VLK_RENDERER", k.renderer}, {"VLK_D3D_TAKE", k.take}};
        restart_hooks();
        d3d::d3d_mirror = std::strcmp(k.renderer, "d3d") != 0;
        d3d::d3d_build_take_list();
        d3d::d3d_state.reset();
        guest::GuestContext& c = guest::ctx();
        c.ecx = 0x0304;  // Simple: the method and its value
        c.edx = 0xBEEF;
        const auto r = call_hook(k.index, k.args);
        SCOPED_TRACE(k.what);
        EXPECT_EQ(r.library_ran, !k.taken);
        EXPECT_EQ(r.after.eax, k.taken ? 0u : 0x5A5A5A5Au);
        EXPECT_EQ(r.after.esp - r.esp_before, k.esp_after);
        const bool renderer_on = std::strcmp(k.renderer, "d3d") == 0 || std::strcmp(k.renderer, "mirror") == 0;
        if (k.index == d3d::kHookSetRenderStateSimple) {
            EXPECT_EQ(d3d::d3d_state.kelvin_method(0x304), renderer_on ? 0xBEEFu : 0u);
        }
        if (k.index == d3d::kHookSetTexture) {
            EXPECT_EQ(d3d::d3d_state.texture[1], 0x1234u);
        }
        EXPECT_EQ(d3d::d3d_hook_thread.depth, 0);
        EXPECT_EQ(d3d::d3d_current_hook, -1);
    }
}

// With the renderer off the after-call step never runs: an occlusion query's
// end reaches no back end.
TEST_F(D3dHooks, RendererOffLeavesTheBackEndAlone) {
    ScopedEnv env{{"VLK_RENDERER", "none"}};
    restart_hooks();
    const uint32_t dev = make_device();
    const uint32_t block = heap_bytes(16 * 256);
    guest::st32(dev + d3d::kDeviceReportBlocks, block);
    const auto r = call_hook(d3d::kHookEndVisibilityTest, {0x05});
    EXPECT_TRUE(r.library_ran);
    EXPECT_EQ(backend().count(BackendCall::kEndVisibilityTest), 0u);
    EXPECT_EQ(d3d::d3d_pending_visibility_index, 0u);
}

// The thunk of every row is the override at the row's address, and the
// library routine it runs by default is the one the table held there.
TEST_F(D3dHooks, ThunksAreTheOverridesOfTheirAddresses) {
    static int ran = -1;
    struct Lib {
        static void routine() {
            ran = 1;
            guest::ret(guest::ctx());
        }
    };
    guest::GuestTable table;
    for (int i = 0; i < d3d::kD3dHookCount; i++) table.add({d3d::D3dHookTable[i].address, Lib::routine, "lib"});
    d3d::d3d_register_hook_overrides(table);
    guest::guest_table_install(table);
    for (int i = 0; i < d3d::kD3dHookCount; i++) {
        EXPECT_EQ(guest::LookupGuestFunction(d3d::D3dHookTable[i].address), d3d::d3d_hook_thunk_fn(i)) << i;
        EXPECT_EQ(d3d::d3d_hook_library(i), Lib::routine) << i;
    }
    EXPECT_EQ(guest::LookupGuestFunction(d3d::kBeginOcclusionQueryAddress), d3d::BeginOcclusionQuery);
    EXPECT_EQ(guest::LookupGuestFunction(d3d::kFlushWriteCombineAddress), d3d::FlushWriteCombine);
    // A dispatched call of a hooked entry point not taken runs the routine.
    guest::GuestContext& c = guest::ctx();
    c.esp = stack_top();
    ran = 0;
    const guest::ExecRange saved = guest::exec_range;
    guest::exec_range.hi = 0;  // the synthetic image's code range does not hold the library
    guest::call_dispatch(c, d3d::D3dHookTable[d3d::kHookSetTexture].address, kReturnAddress);
    guest::exec_range = saved;
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(c.esp, stack_top());
    // Back to no library routines for the other tests.
    guest::GuestTable empty;
    d3d::d3d_register_hook_overrides(empty);
    guest::guest_table_install(empty);
    guest::guest_table_install(nullptr, 0);
}

// The occlusion query: the renderer's begin, then the game's own body.
TEST_F(D3dHooks, BeginOcclusionQueryBeginsThenRunsTheGameBody) {
    static size_t begins_seen = 0;
    static testing_support::RecordingBackend* seen_backend = nullptr;
    struct Body {
        static void run() {
            begins_seen = seen_backend->count(BackendCall::kBeginVisibilityTest);
            guest::GuestContext& c = guest::ctx();
            c.eax = 0x77;
            guest::ret(c, 4);
        }
    };
    seen_backend = &backend();
    d3d::d3d_set_begin_occlusion_query_base(Body::run);
    guest::GuestContext& c = guest::ctx();
    c.esp = stack_top();
    guest::push32(c, 0x1234);
    guest::call(c, d3d::BeginOcclusionQuery, kReturnAddress);
    EXPECT_EQ(begins_seen, 1u);
    EXPECT_EQ(c.eax, 0x77u);
    EXPECT_EQ(c.esp, stack_top());
    // With the renderer off only the game's body runs.
    {
        ScopedEnv env{{"VLK_RENDERER", "none"}};
        restart_hooks();
        begins_seen = 99;
        c.eax = 0;
        guest::push32(c, 0x1234);
        guest::call(c, d3d::BeginOcclusionQuery, kReturnAddress);
        EXPECT_EQ(begins_seen, 1u);
        EXPECT_EQ(c.eax, 0x77u);
        EXPECT_EQ(c.esp, stack_top());
    }
    d3d::d3d_set_begin_occlusion_query_base(nullptr);
}

// The clock compensation: only the outermost call of the title thread
// measures, and only while the game's frame stamp stays the same.
namespace clock {
uint64_t host = 0;
uint64_t guest = 0;
uint64_t host_clock() { return host; }
uint64_t guest_clock() { return guest; }
}  // namespace clock

TEST_F(D3dHooks, NestedCallsCompensateOnceAndOnlyTheTitleThread) {
    namespace gm = game::frame_loop_tasks_maths;
    d3d::d3d_timing_set_clocks(clock::host_clock, clock::guest_clock);
    // Two Swaps 200 ms apart with the guest clock at half the host's rate:
    // ratio 0.5.
    clock::host = 1'000'000'000;
    clock::guest = 5'000'000'000;
    call_hook(d3d::kHookSwap, {0});
    clock::host += 200'000'000;
    clock::guest += 100'000'000;
    call_hook(d3d::kHookSwap, {0});
    ASSERT_DOUBLE_EQ(d3d::d3d_clock_ratio, 0.5);
    ASSERT_TRUE(d3d::d3d_hook_thread.title_thread);

    // An outer hooked call whose library routine calls another hooked entry
    // point: 10 ms pass in the inner call, 30 ms in the outer.
    static uint64_t* host = &clock::host;
    struct Inner {
        static void routine() {
            *host += 10'000'000;
            guest::ret(guest::ctx(), 4);
        }
    };
    struct Outer {
        static void routine() {
            *host += 20'000'000;
            guest::GuestContext& c = guest::ctx();
            guest::push32(c, 0x1234);  // SetTexture's texture
            c.eax = 0;
            d3d::d3d_hook_set_library(d3d::kHookSetTexture, Inner::routine);
            guest::call(c, d3d::d3d_hook_thunk_fn(d3d::kHookSetTexture), 0x3C0000);
            *host += 10'000'000;
            guest::ret(c);
        }
    };
    const uint64_t stamp0 = 0x0000000500000000ull + 1000;
    guest::st64(gm::kFrameStartStamp, stamp0);
    guest::GuestContext& c = guest::ctx();
    c.esp = stack_top();
    d3d::d3d_hook_set_library(d3d::kHookSetTransform, Outer::routine);
    c.eax = 99;  // not a transform number the front end keeps
    guest::call(c, d3d::d3d_hook_thunk_fn(d3d::kHookSetTransform), kReturnAddress);
    // 40 ms of host time at ratio 0.5, once.
    EXPECT_EQ(guest::ld64(gm::kFrameStartStamp), stamp0 + 20'000'000);
    EXPECT_EQ(d3d::d3d_hook_thread.depth, 0);

    // The game starts a new frame inside the call: no compensation.
    struct NewFrame {
        static void routine() {
            *host += 5'000'000;
            guest::st64(game::frame_loop_tasks_maths::kFrameStartStamp, 0x0000000500000000ull + 777);
            guest::ret(guest::ctx());
        }
    };
    d3d::d3d_hook_set_library(d3d::kHookSetTransform, NewFrame::routine);
    c.esp = stack_top();
    c.eax = 99;
    guest::call(c, d3d::d3d_hook_thunk_fn(d3d::kHookSetTransform), kReturnAddress);
    EXPECT_EQ(guest::ld64(gm::kFrameStartStamp), 0x0000000500000000ull + 777);

    // A taken call compensates too (it leaves the hook depth itself).
    guest::st64(gm::kFrameStartStamp, stamp0);
    struct Taken {
        static void routine() { ADD_FAILURE() << "a taken call ran its library routine"; }
    };
    d3d::d3d_hook_set_library(d3d::kHookSetRenderStateSimple, Taken::routine);
    c.esp = stack_top();
    guest::call(c, d3d::d3d_hook_thunk_fn(d3d::kHookSetRenderStateSimple), kReturnAddress);
    EXPECT_EQ(guest::ld64(gm::kFrameStartStamp), stamp0);  // no host time passed

    // VLK_CPU_LOAD: nothing is measured, nothing compensated.
    {
        ScopedEnv env{{"VLK_CPU_LOAD", "1"}};
        d3d::d3d_timing_reset_for_tests();
        d3d::d3d_timing_set_clocks(clock::host_clock, clock::guest_clock);
        d3d::d3d_clock_ratio = 0.5;
        d3d::d3d_hook_set_library(d3d::kHookSetTransform, Outer::routine);
        c.esp = stack_top();
        c.eax = 99;
        guest::call(c, d3d::d3d_hook_thunk_fn(d3d::kHookSetTransform), kReturnAddress);
        EXPECT_EQ(guest::ld64(gm::kFrameStartStamp), stamp0);
    }
    d3d::d3d_timing_reset_for_tests();
    d3d::d3d_timing_set_clocks(clock::host_clock, clock::guest_clock);
    d3d::d3d_clock_ratio = 0.5;

    // Another thread never swapped: it is not the title thread.
    uint64_t other_stamp = 0;
    std::thread([&] {
        guest::GuestContext& tc = guest::ctx();
        tc = guest::kContextTemplate;
        tc.esp = stack_top() - 0x4000;
        tc.eax = 99;
        d3d::d3d_hook_set_library(d3d::kHookSetTransform, Outer::routine);
        guest::call(tc, d3d::d3d_hook_thunk_fn(d3d::kHookSetTransform), kReturnAddress);
        other_stamp = guest::ld64(game::frame_loop_tasks_maths::kFrameStartStamp);
    }).join();
    EXPECT_EQ(other_stamp, stamp0);
    d3d::d3d_hook_set_library(d3d::kHookSetTransform, nullptr);
    d3d::d3d_hook_set_library(d3d::kHookSetTexture, nullptr);
    d3d::d3d_hook_set_library(d3d::kHookSetRenderStateSimple, nullptr);
}

// A Swap on a thread marks it as the title thread before the front end sees
// the call.
TEST_F(D3dHooks, SwapMarksTheTitleThreadFirst) {
    struct Probe : testing_support::RecordingBackend {
        int title_at_end_frame = -1;
        void EndFrame(const gpu::SurfaceWords* rt) override {
            title_at_end_frame = d3d::d3d_hook_thread.title_thread ? 1 : 0;
            RecordingBackend::EndFrame(rt);
        }
    };
    drop_backend();
    auto owned = std::make_unique<Probe>();
    Probe* probe = owned.get();
    d3d::d3d_backend = std::move(owned);
    std::thread([&] {
        guest::GuestContext& tc = guest::ctx();
        tc = guest::kContextTemplate;
        EXPECT_FALSE(d3d::d3d_hook_thread.title_thread);
        call_hook(d3d::kHookSwap, {0});
    }).join();
    EXPECT_EQ(probe->title_at_end_frame, 1);
    EXPECT_EQ(probe->count(BackendCall::kWaitFrameDrawn), 1u);
    EXPECT_FALSE(d3d::d3d_hook_thread.title_thread);  // this thread never swapped
}

namespace trace_clock {
uint64_t second = 100;
uint64_t now() { return second; }
}  // namespace trace_clock

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// VLK_D3D_TRACE=3: three lines per entry point however often it is called,
// each with its register arguments, stack words and caller; one summary line
// per wall-clock second.
TEST_F(D3dHooks, TraceThreeLinesPerEntryPointAndOneSummaryPerSecond) {
    ScopedEnv env{{"VLK_D3D_TRACE", "3"}};
    restart_hooks();
    d3d::d3d_trace_set_clock(trace_clock::now);
    trace_clock::second = 100;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) call_hook(d3d::kHookSetTexture, {2, 0x00ABCDEF});
    for (int i = 0; i < 4; i++) call_hook(d3d::kHookSetStreamSource, {1, 0x5000, 32});
    for (int i = 0; i < 4; i++) call_hook(d3d::kHookSetStateVB, {1, 2});  // taken: never traced
    trace_clock::second = 101;
    call_hook(d3d::kHookSetTexture, {2, 0x00ABCDEF});
    call_hook(d3d::kHookSetTexture, {2, 0x00ABCDEF});
    trace_clock::second = 102;
    call_hook(d3d::kHookDrawVertices, {5, 0, 3});
    const std::string out = testing::internal::GetCapturedStderr();
    d3d::d3d_trace_set_clock(nullptr);

    EXPECT_EQ(count_of(out, "[D3D] D3DDevice_SetTexture "), 3u) << out;
    EXPECT_EQ(count_of(out, "[D3D] D3DDevice_SetStreamSource "), 3u) << out;
    EXPECT_EQ(count_of(out, "CDevice_SetStateVB"), 0u) << out;
    // SetTexture: a1 in eax, 4 stack bytes: one word; the caller.
    char want[160];
    std::snprintf(want, sizeof want, "[D3D] %-46s a1(eax)=00000002 stack: 00ABCDEF  (from %08X)\n",
                  "D3DDevice_SetTexture", kReturnAddress);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    // SetStreamSource: a1 eax, a2 ebx, one stack word.
    EXPECT_NE(out.find("a1(eax)=00000001 a2(ebx)=00005000 stack: 00000020  (from"), std::string::npos) << out;
    // DrawVertices: a2 ecx, a3 eax; 4 stack bytes.
    EXPECT_NE(out.find("a2(ecx)=00000000 a3(eax)=00000003 stack: 00000005  (from"), std::string::npos) << out;
    // Summaries: one when second 100 ends, one when 101 ends.
    EXPECT_EQ(count_of(out, "[D3D] calls/s:"), 2u) << out;
    EXPECT_NE(out.find("[D3D] calls/s: D3DDevice_SetTexture=5 D3DDevice_SetStreamSource=4\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[D3D] calls/s: D3DDevice_SetTexture=2\n"), std::string::npos) << out;
}

// A row without register arguments and with no stack bytes given shows four
// stack words.
TEST_F(D3dHooks, TraceShowsFourWordsWhereTheRowGivesNoBytes) {
    ScopedEnv env{{"VLK_D3D_TRACE", "1"}};
    restart_hooks();
    testing::internal::CaptureStderr();
    call_hook(d3d::kHookClear, {1, 2, 3, 4, 5, 6});
    const std::string out = testing::internal::GetCapturedStderr();
    char want[160];
    std::snprintf(want, sizeof want, "[D3D] %-46s stack: 00000001 00000002 00000003 00000004  (from %08X)\n",
                  "D3DDevice_Clear", kReturnAddress);
    EXPECT_NE(out.find(want), std::string::npos) << out;
}

}  // namespace

namespace {

uint32_t presented() { return 42; }

// VLK_D3D_WATCHDOG: a line every 2 s with the pictures presented and where
// the title thread stands.
TEST_F(D3dHooks, WatchdogReportsEveryTwoSeconds) {
    ScopedEnv env{{"VLK_D3D_WATCHDOG", ""}};
    d3d::d3d_timing_services().presented_frames = presented;
    restart_hooks();
    testing::internal::CaptureStderr();
    call_hook(d3d::kHookSetTexture, {0, 0});  // the first call starts the watchdog
    std::this_thread::sleep_for(std::chrono::milliseconds(4300));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_GE(count_of(out, "[D3D] watchdog: presenter frames 42; title thread outside the hooks (0 ms)\n"), 1u)
        << out;
    d3d::d3d_timing_services().presented_frames = nullptr;
}

}  // namespace
