// The mixer lock: recursive, and a guest thread that waits for it gives the
// virtual CPU to other guest threads meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/mixer.h"
#include "guest/vcpu.h"
#include "platform/sync.h"

namespace {

using namespace audio;
using namespace std::chrono_literals;

bool other_thread_can_enter() {
    bool entered = false;
    std::thread([&] {
        entered = platform::cs_try_enter(&dsound_mixer_state().lock);
        if (entered) platform::cs_leave(&dsound_mixer_state().lock);
    }).join();
    return entered;
}

TEST(MixerLockTest, IsRecursive) {
    dsound_mixer_lock();
    dsound_mixer_lock();
    EXPECT_FALSE(other_thread_can_enter());
    dsound_mixer_unlock();
    EXPECT_FALSE(other_thread_can_enter()) << "one level is still held";
    dsound_mixer_unlock();
    EXPECT_TRUE(other_thread_can_enter());
}

TEST(MixerLockTest, AGuestThreadWaitingForItReleasesTheVirtualCpu) {
    ASSERT_TRUE(guest::vcpu_enabled());
    std::atomic<bool> audio_holds{false}, first_registered{false}, second_ran{false}, first_done{false};
    std::atomic<bool> second_ran_while_held{false};
    // The audio thread (not a guest thread) holds the lock as a render would.
    std::thread audio([&] {
        dsound_mixer_lock();
        audio_holds = true;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!second_ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        audio_holds = false;
        dsound_mixer_unlock();
    });
    while (!audio_holds) std::this_thread::sleep_for(1ms);
    // A guest thread that holds the virtual CPU and then waits for the lock.
    std::thread first([&] {
        guest::vcpu_register_thread(0);
        first_registered = true;
        dsound_mixer_lock();
        dsound_mixer_unlock();
        first_done = true;
        guest::vcpu_unregister_thread();
    });
    while (!first_registered) std::this_thread::sleep_for(1ms);
    // A second guest thread gets the virtual CPU only if the first gave it up.
    std::thread second([&] {
        guest::vcpu_register_thread(0);
        second_ran_while_held = audio_holds.load();
        second_ran = true;
        guest::vcpu_unregister_thread();
    });
    second.join();
    first.join();
    audio.join();
    EXPECT_TRUE(second_ran_while_held) << "the waiting guest thread kept the virtual CPU";
    EXPECT_TRUE(first_done);
}

}  // namespace
