// The APU thread: pacing against an injected clock and queue depth, the
// deadline reset after a stall, the DSP doorbell list, direct interrupt
// delivery with a fake kernel and a fake guest service routine, interrupt
// line 5 under the virtual CPU, and the whole model end to end: methods
// written through the register model start a voice whose samples reach the
// WAV capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apu_voice_fixture.h"
#include "audio/apu_output.h"
#include "audio/apu_thread.h"
#include "guest/memory.h"
#include "guest/vcpu.h"
#include "kernel/interrupts.h"
#include "support/scoped_env.h"

namespace {

using namespace audio;

// --- An injected clock and queue ---

struct FakeClock {
    static inline uint64_t now = 0;
    static inline uint32_t waits = 0;
    static inline int32_t queued = -1;
    static inline bool open = false;
    static uint64_t now_us() { return now; }
    static void wait_ms(MCPXAPUState*, uint32_t ms) {
        ++waits;
        now += uint64_t(ms) * 1000;
    }
    static int32_t queued_frames() { return queued; }
    static bool output_open() { return open; }
};

class PacingTest : public ::testing::Test {
protected:
    void SetUp() override {
        apu_thread_reset_for_tests();
        ApuThreadSeams& t = apu_thread_seams();
        t.now_us = FakeClock::now_us;
        t.wait_ms = FakeClock::wait_ms;
        t.queued_frames = FakeClock::queued_frames;
        t.output_open = FakeClock::output_open;
        FakeClock::now = 10'000'000;
        FakeClock::waits = 0;
        s_ = std::make_unique<MCPXAPUState>();
    }
    void TearDown() override { apu_thread_reset_for_tests(); }
    std::unique_ptr<MCPXAPUState> s_;
};

TEST_F(PacingTest, PeriodFollowsTheQueue) {
    struct Case {
        bool open;
        int32_t queued, target;
        int64_t period;
    };
    const Case cases[] = {
        {true, 3072, 1536, 5439}, {true, 0, 1536, 5226},   {true, 1536, 1536, 5333}, {true, 99999, 1536, 5439},
        {true, 768, 1536, 5279},  {true, -1, 1536, 0},     {false, 0, 1536, 5333},   {true, 8192, 4096, 5439},
    };
    for (const Case& c : cases)
        EXPECT_EQ(apu_pacing_period_us(c.open, c.queued, c.target), c.period) << c.open << " " << c.queued;
}

TEST_F(PacingTest, DeadlinesAdvanceByThePeriod) {
    struct Case {
        bool open;
        int32_t queued;
        int64_t period;
    };
    for (const Case c : {Case{true, 3072, 5439}, Case{true, 0, 5226}, Case{false, 0, 5333}}) {
        SCOPED_TRACE(c.period);
        FakeClock::open = c.open;
        FakeClock::queued = c.queued;
        s_->next_deadline_us = 0;
        apu_pace(s_.get());
        const int64_t first = s_->next_deadline_us;
        EXPECT_EQ(first, int64_t(FakeClock::now) + c.period);
        for (int i = 1; i <= 10; ++i) {
            apu_pace(s_.get());
            EXPECT_EQ(s_->next_deadline_us, first + i * c.period);
            // Each decision waited until less than a millisecond remained.
            EXPECT_LT(s_->next_deadline_us - c.period - int64_t(FakeClock::now), 1000);
        }
    }
}

TEST_F(PacingTest, StallResetsTheDeadline) {
    FakeClock::open = false;
    for (int i = 0; i < 5; ++i) apu_pace(s_.get());
    FakeClock::now += 200'000;  // the thread was held up for 200 ms
    FakeClock::waits = 0;
    apu_pace(s_.get());
    EXPECT_EQ(FakeClock::waits, 0u);
    EXPECT_EQ(s_->next_deadline_us, int64_t(FakeClock::now) + 5333);
    apu_pace(s_.get());
    EXPECT_GT(FakeClock::waits, 0u) << "the next block waits: no burst of 37 blocks";
    // A halted model does not wait.
    s_->halted = 1;
    FakeClock::waits = 0;
    apu_pace(s_.get());
    apu_pace(s_.get());
    EXPECT_EQ(FakeClock::waits, 0u);
}

TEST_F(PacingTest, QueueTargetSwitch) {
    struct Case {
        const char* value;
        int32_t target;
    };
    for (const Case c : {Case{nullptr, 1536}, Case{"4096", 4096}, Case{"100", 1536}, Case{"12ab", 1536}}) {
        testing_support::ScopedEnv env{{"RECOMP_AUDIO_QUEUE", c.value}};
        apu_thread_reset_for_tests();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(apu_queue_target(), c.target) << (c.value ? c.value : "unset");
        ::testing::internal::GetCapturedStderr();
    }
}

// --- Doorbell and interrupts, on the model ---

class ThreadTest : public apu_test::VoiceFixture {
protected:
    void SetUp() override {
        apu_thread_reset_for_tests();
        VoiceFixture::SetUp();
    }
    void TearDown() override {
        // The model first, then the kernel's timer thread (started by a raise
        // of line 5), both before the guest memory goes.
        if (state_) apu_shutdown(state_);
        state_ = nullptr;
        kernel_interrupts_reset_for_tests();
        VoiceFixture::TearDown();
        apu_thread_reset_for_tests();
        apu_output_reset_for_tests();
    }
};

TEST_F(ThreadTest, DoorbellAcknowledgesListedWords) {
    testing_support::ScopedEnv env{{"RECOMP_APU_DSP_ACK", "0x00300000,0,junk,0x00300010"}};
    apu_thread_reset_for_tests();
    put32(0x00300000, 0x1234);
    put32(0x00300010, 0x5678);
    std::string out;
    for (int i = 0; i < 5; ++i) {
        put32(0x00300000, 0x1000 + i);
        ::testing::internal::CaptureStdout();
        apu_dsp_doorbell_ack(s_);
        out += ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(get32(0x00300000), 0u);
    }
    EXPECT_EQ(get32(0x00300010), 0x5678u) << "parsing stops at the word that is no number";
    EXPECT_NE(out.find("[APU] DSP doorbell ack: 1 address(es), first 0x00300000"), std::string::npos) << out;
    size_t lines = 0;
    for (size_t p = out.find("acknowledged"); p != std::string::npos; p = out.find("acknowledged", p + 1)) ++lines;
    EXPECT_EQ(lines, 3u) << out;
    EXPECT_NE(out.find("[APU] DSP doorbell 0x00300000: command 0x00001000 acknowledged"), std::string::npos) << out;
    // The trapped aperture's DSP memory gets its idle word.
    EXPECT_EQ(guest::ld32(0xFE85A018), 0x00CCCCCCu);
}

TEST_F(ThreadTest, DoorbellOutsideGuestMemoryIsSkipped) {
    testing_support::ScopedEnv env{{"RECOMP_APU_DSP_ACK", "0xF0000000"}};
    apu_thread_reset_for_tests();
    ::testing::internal::CaptureStdout();
    apu_dsp_doorbell_ack(s_);  // no crash, nothing written
    apu_dsp_doorbell_ack(s_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;  // the list, and one line for the address
    EXPECT_NE(out.find("0xF0000000 lies outside guest memory"), std::string::npos) << out;
}

// A fake kernel and guest service routine for direct delivery.
struct FakeKernel {
    static constexpr uint32_t kObject = 0x00400000;
    static constexpr uint32_t kRoutine = 0x00011000;
    static constexpr uint32_t kContext = 0x00C0FFEE;
    static inline bool vcpu = false;
    static inline int raised_calls = 0;
    static inline bool raised = true;
    static inline uint8_t irql = 0;
    static inline int calls = 0;
    static inline uint32_t seen_esp = 0, seen_ret = 0, seen_obj = 0, seen_ctx = 0, seen_fs = 0;
    static inline uint8_t seen_irql = 0;
    static inline uint32_t seen_regs = 1;
    static inline int released_slot = -1;

    static bool vcpu_enabled() { return vcpu; }
    static uint32_t interrupt_object(uint32_t vector) { return vector == 5 ? kObject : 0; }
    static bool irql_raised() {
        ++raised_calls;
        return raised;
    }
    static uint8_t raise_irql(uint8_t level) {
        const uint8_t old = irql;
        irql = level;
        return old;
    }
    static void lower_irql(uint8_t level) { irql = level; }
    static void isr() {
        guest::GuestContext& c = guest::ctx();
        ++calls;
        seen_esp = c.esp;
        seen_ret = guest::ld32(c.esp);
        seen_obj = guest::ld32(c.esp + 4);
        seen_ctx = guest::ld32(c.esp + 8);
        seen_fs = c.fs_base;
        seen_irql = irql;
        seen_regs = c.eax | c.ebx | c.edx | c.edi;
        c.eax = 1;  // claimed
    }
    static guest::GuestFn lookup(uint32_t address) { return address == kRoutine ? isr : nullptr; }
    static uint32_t create_tib() { return 0x5000; }
    static int32_t claim_stack() { return 2; }
    static void release_stack(int32_t slot) { released_slot = slot; }

    static void install() {
        ApuThreadSeams& t = apu_thread_seams();
        t.vcpu_enabled = vcpu_enabled;
        t.interrupt_object = interrupt_object;
        t.irql_raised = irql_raised;
        t.raise_irql = raise_irql;
        t.lower_irql = lower_irql;
        t.lookup = lookup;
        t.create_tib = create_tib;
        t.claim_stack = claim_stack;
        t.release_stack = release_stack;
        vcpu = false;
        raised = true;
        raised_calls = calls = 0;
        irql = 0;
        released_slot = -1;
    }
};

TEST_F(ThreadTest, DirectDeliveryDefersFiftyTimesThenCallsTheRoutine) {
    FakeKernel::install();
    guest::st32(FakeKernel::kObject, FakeKernel::kRoutine);
    guest::st32(FakeKernel::kObject + 4, FakeKernel::kContext);
    // Enable the voice notification bits and raise one: the pending flag.
    apu_reg_store(s_, kApuIntrEnable, 0x21);
    std::atomic_ref<uint32_t>(s_->regs[kApuIntrStatus]).fetch_or(0x20);
    apu_update_interrupt(s_);
    ASSERT_EQ(apu_interrupt_pending(), 1u);
    guest::ctx().eax = guest::ctx().ebx = guest::ctx().edx = guest::ctx().edi = 0x77;

    apu_lock(s_);
    for (int i = 0; i < 50; ++i) apu_deliver_interrupt(s_);
    EXPECT_EQ(FakeKernel::calls, 0) << "deferred while another thread holds raised IRQL";
    ::testing::internal::CaptureStdout();
    apu_deliver_interrupt(s_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    apu_unlock(s_);

    ASSERT_EQ(FakeKernel::calls, 1);
    EXPECT_EQ(FakeKernel::seen_esp, 0x780000u + 2 * 0x40000u + 0x3FFECu - 12);
    EXPECT_EQ(FakeKernel::seen_ret, 0xDEADBEEFu);
    EXPECT_EQ(FakeKernel::seen_obj, FakeKernel::kObject);
    EXPECT_EQ(FakeKernel::seen_ctx, FakeKernel::kContext);
    EXPECT_EQ(FakeKernel::seen_fs, 0x5000u);
    EXPECT_EQ(FakeKernel::seen_irql, 16);
    EXPECT_EQ(FakeKernel::seen_regs, 0u);
    EXPECT_EQ(FakeKernel::irql, 0) << "restored";
    EXPECT_EQ(FakeKernel::released_slot, 2);
    EXPECT_NE(out.find("[APU] interrupt delivered to 0x00011000 -> claimed"), std::string::npos) << out;

    // The deferral count starts again: the next delivery waits 50 more.
    apu_lock(s_);
    for (int i = 0; i < 50; ++i) apu_deliver_interrupt(s_);
    EXPECT_EQ(FakeKernel::calls, 1);
    FakeKernel::raised = false;
    apu_deliver_interrupt(s_);
    EXPECT_EQ(FakeKernel::calls, 2);
    apu_unlock(s_);
}

TEST_F(ThreadTest, UnderTheVirtualCpuOnlyLineFiveMoves) {
    if (!guest::vcpu_enabled()) GTEST_SKIP() << "the virtual CPU is off in this process";
    FakeKernel::install();
    FakeKernel::vcpu = true;
    guest::st32(FakeKernel::kObject, FakeKernel::kRoutine);
    apu_reg_store(s_, kApuIntrEnable, 0x41);
    std::atomic_ref<uint32_t>(s_->regs[kApuIntrStatus]).fetch_or(0x40);
    apu_update_interrupt(s_);
    EXPECT_TRUE(kernel_irq_lines() & (1u << 5));
    apu_lock(s_);
    for (int i = 0; i < 60; ++i) apu_deliver_interrupt(s_);
    apu_unlock(s_);
    EXPECT_EQ(FakeKernel::calls, 0);
    EXPECT_EQ(FakeKernel::raised_calls, 0);
    apu_reg_store(s_, kApuIntrStatus, 0x40);  // write one to clear
    EXPECT_FALSE(kernel_irq_lines() & (1u << 5));
}

TEST_F(ThreadTest, ShutdownCompletesWhileATonePlays) {
    // The engine's thread on a model whose tone keeps it running: shutdown
    // halts the model and must still find the thread at rest.
    apu_shutdown(s_);
    state_ = s_ = nullptr;
    apu_install_engine();
    testing_support::ScopedEnv env{{"VLK_AUDIO", "0"}};
    apu_output_reset_for_tests();
    s_ = start();
    ASSERT_NE(s_, nullptr);
    ::testing::internal::CaptureStdout();
    apu_test_tone_toggle(s_);
    ::testing::internal::GetCapturedStdout();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    uint32_t frames = 0;
    while (frames < 64 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        apu_lock(s_);
        frames = s_->frame_counter;
        apu_unlock(s_);
    }
    EXPECT_GE(frames, 64u) << "the tone runs the thread";
    // Shutdown with the tone still on.
    ASSERT_TRUE(apu_test_tone_on());
    apu_shutdown(s_);
    state_ = s_ = nullptr;
    apu_output_reset_for_tests();
}

// --- End to end ---

class EndToEndTest : public apu_test::ApuFixture {
protected:
    void TearDown() override {
        if (state_) apu_shutdown(state_);
        state_ = nullptr;
        kernel_interrupts_reset_for_tests();
        ApuFixture::TearDown();
        apu_output_reset_for_tests();
        apu_thread_reset_for_tests();
        apu_voices_reset_for_tests();
    }
};

TEST_F(EndToEndTest, MethodsStartAVoiceThatReachesTheCapture) {
    testing_support::TempFolder tmp;
    const std::string wav = tmp / "e2e.wav";
    testing_support::ScopedEnv env{{"SDL_AUDIODRIVER", "dummy"}, {"VLK_AUDIO", nullptr}, {"VLK_DSOUND_WAV", wav.c_str()}};
    apu_output_reset_for_tests();
    apu_thread_reset_for_tests();
    apu_voices_reset_for_tests();
    apu_install_engine();
    std::string log;
    MCPXAPUState* s = start(&log);
    ASSERT_NE(s, nullptr) << log;
    if (!apu_sdl_active()) GTEST_SKIP() << "SDL's dummy driver is not available: " << log;

    // Tables in guest memory, then the voice programmed through the register
    // model: registers below 0x20000, methods at 0x20000 + method.
    auto reg = [&](uint32_t offset, uint32_t v) { apu_reg_write(s, offset, v); };
    auto method = [&](uint32_t m, uint32_t v) { apu_reg_write(s, kApuMethodBase + m, v); };
    reg(kApuVoiceBase, apu_test::kVd);
    reg(kApuSgeBase, apu_test::kSg);
    reg(kApuSegmentBase, apu_test::kSeg);
    reg(kApuNotifierBase, apu_test::kNotify);
    for (uint32_t l = 1; l <= 3; ++l) reg(apu_list_top(l), kApuListEnd);
    std::vector<int16_t> data(256, 8192);  // 0.25
    std::memcpy(apu_phys_to_host(s, apu_test::kData, 512), data.data(), 512);
    method(0x804, 0);
    method(0x808, apu_test::kData);
    const uint32_t v = 100;
    method(0x2F8, v);
    method(0x300, (0u << 0) | (1u << 5) | (31u << 10) | (31u << 16) | (31u << 21) | (31u << 26));
    method(0x304, apu_test::kMono16 | kFmtLoop | (31u << 0) | (31u << 5));
    method(0x318, 0);             // no filter
    method(0x31C, 0xFFFF);        // no HRIR entry
    method(0x360, 0x000F000F);    // outputs 0 and 1 at full volume
    method(0x364, 0xFFFFFFFF);    // outputs 2, 3 silent (and 6, 7 with the others)
    method(0x368, 0xFFFFFFFF);    // outputs 4, 5 silent
    method(0x37C, 0);             // pitch 0
    method(0x3A0, 0);             // buffer base
    method(0x3A4, 0);             // loop start
    method(0x3DC, 255);           // end
    method(0x120, 1u << 16);      // link at the top of list 1
    method(0x124, v);             // voice on, envelopes off
    ASSERT_EQ(apu_reg_read(s, apu_list_top(1)), v);
    reg(kApuFectl, 0);
    reg(kApuSectl, 0x18);  // started by the title

    // Wait for 64 blocks with sound in the capture.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t sounding = 0;
    std::string bytes;
    while (std::chrono::steady_clock::now() < until) {
        bytes = testing_support::TempFolder::read(wav).value_or("");
        sounding = 0;
        for (size_t o = 44; o + 4 <= bytes.size(); o += 4) {
            int16_t l, r;
            std::memcpy(&l, bytes.data() + o, 2);
            std::memcpy(&r, bytes.data() + o + 2, 2);
            if (l == 8191 && r == 8191) ++sounding;
        }
        if (sounding >= 64 * 256) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(sounding, 64u * 256) << "captured " << bytes.size() << " bytes";
    apu_lock(s);
    const uint32_t frames = s->frame_counter;
    apu_unlock(s);
    EXPECT_GE(frames, 64u * 8);
}

}  // namespace
