// The present pacer with a fake frame presentation: queue order and limits,
// due-time clamping, immediate presents, flushes, and the thread's timing.
#include "nv2a/present_pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/time.h"
#include "support/scoped_env.h"

namespace {

int64_t now_us() { return static_cast<int64_t>(platform::monotonic_us()); }
constexpr int64_t kFarAway = 3'600'000'000;  // an hour: the thread never gets there

// Records the current picture at every frame presentation the pacer runs.
std::mutex g_seen_mutex;
std::vector<uint64_t> g_seen;
std::vector<int64_t> g_seen_at;
std::atomic<bool> g_options_pending{false};
int g_context_dummy;

void fake_present_frame(void* context, bool from_renderer) {
    EXPECT_EQ(context, &g_context_dummy);
    EXPECT_FALSE(from_renderer);
    std::lock_guard lock(g_seen_mutex);
    g_seen.push_back(nv2a_presented_picture().image.load());
    g_seen_at.push_back(now_us());
}
bool fake_options_pending() { return g_options_pending.load(); }

class PresentPacerTest : public ::testing::Test {
protected:
    void SetUp() override {
        nv2a_pacer_set_present_hooks({fake_present_frame, fake_options_pending});
        nv2a_set_presenter_context(&g_context_dummy);
        g_options_pending = false;
        nv2a_present_now(0, 0, 0);  // drop anything an earlier test left
        clear_seen();
    }
    void TearDown() override { nv2a_present_now(0, 0, 0); }

    static void clear_seen() {
        std::lock_guard lock(g_seen_mutex);
        g_seen.clear();
        g_seen_at.clear();
    }
    static std::vector<uint64_t> seen() {
        std::lock_guard lock(g_seen_mutex);
        return g_seen;
    }
    static std::vector<PacerEntry> queue() {
        PacerEntry entries[kPacerQueueSize];
        int n = nv2a_pacer_queue_snapshot(entries);
        return std::vector<PacerEntry>(entries, entries + n);
    }
};

TEST_F(PresentPacerTest, NinthPictureShowsTheOldestAtOnce) {
    int64_t base = now_us() + kFarAway;
    for (uint64_t i = 1; i <= 9; ++i) nv2a_present_at(i, 640, 480, base + int64_t(i));
    EXPECT_EQ(seen(), std::vector<uint64_t>({1}));
    EXPECT_EQ(nv2a_presented_picture().image.load(), 1u);
    auto q = queue();
    ASSERT_EQ(q.size(), 8u);
    for (size_t k = 0; k < q.size(); ++k) {
        EXPECT_EQ(q[k].image, k + 2);
        EXPECT_EQ(q[k].due, base + int64_t(k + 2));
    }
    EXPECT_EQ(nv2a_pacer_take_used(), 1);
    EXPECT_EQ(nv2a_pacer_take_used(), 0);
}

TEST_F(PresentPacerTest, DueTimesNeverGoBackwards) {
    // Each row: offsets of the due times given, and the due times the queue keeps.
    struct Case {
        std::vector<int64_t> given;
        std::vector<int64_t> kept;
    };
    const Case cases[] = {
        {{10, 5}, {10, 10}},
        {{10, 20, 15, 30}, {10, 20, 20, 30}},
        {{30, 1, 2, 40}, {30, 30, 30, 40}},
        {{5, 5, 6}, {5, 5, 6}},
    };
    for (const Case& c : cases) {
        int64_t base = now_us() + kFarAway;
        uint64_t image = 100;
        for (int64_t offset : c.given) nv2a_present_at(image++, 8, 8, base + offset);
        auto q = queue();
        ASSERT_EQ(q.size(), c.kept.size());
        for (size_t k = 0; k < q.size(); ++k) {
            EXPECT_EQ(q[k].due, base + c.kept[k]) << "entry " << k;
            EXPECT_EQ(q[k].image, 100 + k);
        }
        nv2a_present_flush();
        std::vector<uint64_t> order;
        for (size_t k = 0; k < c.given.size(); ++k) order.push_back(100 + k);
        EXPECT_EQ(seen(), order);
        clear_seen();
    }
}

TEST_F(PresentPacerTest, PresentNowShowsTheQueueFirstAndNullDropsIt) {
    int64_t base = now_us() + kFarAway;
    for (uint64_t i = 1; i <= 3; ++i) nv2a_present_at(i, 64, 32, base);
    nv2a_present_now(42, 320, 240);
    EXPECT_EQ(seen(), std::vector<uint64_t>({1, 2, 3, 42}));
    EXPECT_TRUE(queue().empty());
    PresentedPicture& p = nv2a_presented_picture();
    EXPECT_EQ(p.image.load(), 42u);
    EXPECT_EQ(p.width.load(), 320);
    EXPECT_EQ(p.height.load(), 240);
    EXPECT_EQ(p.presented_seq.load(), p.shown_seq.load());

    clear_seen();
    for (uint64_t i = 4; i <= 6; ++i) nv2a_present_at(i, 64, 32, base);
    int32_t seq = p.shown_seq.load();
    nv2a_present_now(0, 0, 0);
    EXPECT_TRUE(seen().empty());
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(p.image.load(), 0u);
    EXPECT_EQ(p.shown_seq.load(), seq);  // forgetting is not a show
}

TEST_F(PresentPacerTest, FlushShowsEverythingQueuedInOrder) {
    nv2a_present_flush();
    EXPECT_TRUE(seen().empty());

    int64_t base = now_us() + kFarAway;
    int32_t count_before = nv2a_presented_picture().shown_count.load();
    for (uint64_t i = 1; i <= 8; ++i) nv2a_present_at(i, 4, 4, base + int64_t(i));
    EXPECT_TRUE(seen().empty());
    nv2a_present_flush();
    EXPECT_EQ(seen(), std::vector<uint64_t>({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(nv2a_presented_picture().shown_count.load() - count_before, 8);
}

TEST_F(PresentPacerTest, ShowOnlyMakesCurrentWhenThePacerMayNotPresent) {
    // Without a presenter context, with a render-options change pending, or in
    // tick mode, a show makes the picture current and leaves the present to
    // the NV2A renderer: shown_seq moves ahead of presented_seq.
    enum Blocker { kNoContext, kOptionsPending, kTickMode };
    for (Blocker b : {kNoContext, kOptionsPending, kTickMode}) {
        testing_support::ScopedEnv env;
        if (b == kNoContext) nv2a_set_presenter_context(nullptr);
        if (b == kOptionsPending) g_options_pending = true;
        if (b == kTickMode) env.set("NV2A_PACE", "tick");
        PresentedPicture& p = nv2a_presented_picture();
        nv2a_present_now(7, 16, 16);
        EXPECT_TRUE(seen().empty()) << b;
        EXPECT_EQ(p.image.load(), 7u) << b;
        EXPECT_NE(p.presented_seq.load(), p.shown_seq.load()) << b;
        nv2a_set_presenter_context(&g_context_dummy);
        g_options_pending = false;
    }
    // Any other NV2A_PACE value presents at once.
    testing_support::ScopedEnv env{{"NV2A_PACE", "smooth"}};
    nv2a_present_now(8, 16, 16);
    EXPECT_EQ(seen(), std::vector<uint64_t>({8}));
}

TEST_F(PresentPacerTest, ThreadShowsPicturesAtTheirDueTimes) {
    int64_t start = now_us();
    const int64_t dues[] = {start - 5000, start + 20'000, start + 40'000, start + 45'000};
    for (uint64_t i = 0; i < 4; ++i) nv2a_present_at(i + 1, 8, 8, dues[i]);
    for (int spin = 0; spin < 200 && seen().size() < 4; ++spin)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(g_seen_mutex);
    ASSERT_EQ(g_seen, std::vector<uint64_t>({1, 2, 3, 4}));
    for (size_t k = 0; k < 4; ++k) {
        int64_t due = std::max(dues[k], start);
        EXPECT_GE(g_seen_at[k], due) << k;
        // Never early; the bound on lateness only catches a pacer that waits
        // for something else (a busy sanitizer run is late by tens of ms).
        // BM_PacerShowJitter measures the precision.
        EXPECT_LT(g_seen_at[k], due + 200'000) << k;
    }
}

TEST_F(PresentPacerTest, StoppingWaitsForAPresentUnderWay) {
    // The NV2A renderer's own present holds the frame lock; a caller that stops
    // presenting must not return while it may still read the old picture.
    std::unique_lock frame(nv2a_frame_lock());
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        nv2a_present_now(0, 0, 0);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load());
    frame.unlock();
    stopper.join();
    EXPECT_TRUE(returned.load());
}

TEST_F(PresentPacerTest, LongestGapBetweenShowsIsKept) {
    nv2a_presented_picture().max_interval.exchange(0);
    nv2a_present_now(1, 4, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    nv2a_present_now(2, 4, 4);
    nv2a_present_now(3, 4, 4);
    int64_t gap = nv2a_presented_picture().max_interval.exchange(0);
    EXPECT_GE(gap, 20'000);
    EXPECT_LT(gap, 1'000'000);
}

}  // namespace
