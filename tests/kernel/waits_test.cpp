// Guest events and their shadows, the signal counts, the wait exports and
// their time-outs, wait-all, mutant abandonment and alertable waits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "guest/memory.h"
#include "guest/vcpu.h"
#include "guest/vcpu_helpers.h"
#include "kernel/handles.h"
#include "kernel/nt_status.h"
#include "kernel/waits.h"
#include "kernel/xbox_sync.h"
#include "kernel_exports_fixture.h"
#include "platform/sync.h"
#include "platform/time.h"

using namespace guest;
using namespace kernel;
using kernel_test::call_export;
using kernel_test::find_export;
using kernel_test::use_guest_stack;
using platform::Handle;

namespace {

constexpr uint64_t k100nsPerMs = 10000;

class WaitsTest : public kernel_test::KernelExportsFixture {
protected:
    KernelExport ke_set_event = find_export(wait_exports(), "KeSetEvent");
    KernelExport ke_wait_single = find_export(wait_exports(), "KeWaitForSingleObject");
    KernelExport ke_wait_multiple = find_export(wait_exports(), "KeWaitForMultipleObjects");
    KernelExport nt_wait_single = find_export(wait_exports(), "NtWaitForSingleObject");
    KernelExport nt_wait_single_ex = find_export(wait_exports(), "NtWaitForSingleObjectEx");
    KernelExport nt_wait_multiple = find_export(wait_exports(), "NtWaitForMultipleObjectsEx");
    KernelExport nt_set_event = find_export(wait_exports(), "NtSetEvent");
    KernelExport nt_create_event = find_export(handle_exports(), "NtCreateEvent");
    KernelExport nt_create_mutant = find_export(handle_exports(), "NtCreateMutant");
    KernelExport nt_release_mutant = find_export(wait_exports(), "NtReleaseMutant");

    // Guest records and values.
    static constexpr uint32_t kEvents = 0x210000;   // 16-byte KEVENTs
    static constexpr uint32_t kTimeout = 0x211000;  // an 8-byte time-out
    static constexpr uint32_t kArray = 0x212000;    // object and handle arrays
    static constexpr uint32_t kOut = 0x213000;

    void SetUp() override {
        KernelExportsFixture::SetUp();
        captured_ = false;
    }

    // A KEVENT at guest address a (the record KeInitializeEvent makes).
    static uint32_t guest_event(uint32_t index, uint8_t type, int32_t state = 0) {
        uint32_t a = kEvents + 16 * index;
        st8(a, type);
        st8(a + 1, 0);
        st8(a + 2, kEventSizeDwords);
        st8(a + 3, 0);
        st32(a + 4, static_cast<uint32_t>(state));
        st32(a + 8, a + 8);
        st32(a + 12, a + 8);
        return a;
    }

    // A time-out value in guest memory; its address.
    static uint32_t timeout(int64_t value, uint32_t slot = 0) {
        st64(kTimeout + 8 * slot, static_cast<uint64_t>(value));
        return kTimeout + 8 * slot;
    }

    uint32_t nt_event(bool synchronization, bool initial = false) {
        EXPECT_EQ(call_export(nt_create_event, {kOut, 0, synchronization ? 1u : 0u, initial ? 1u : 0u}),
                  kStatusSuccess);
        return ld32(kOut);
    }

    // The first-use and create lines are expected; keep them out of the way.
    void quiet() {
        testing::internal::CaptureStderr();
        captured_ = true;
    }
    std::string log() {
        captured_ = false;
        return testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        if (captured_) testing::internal::GetCapturedStderr();
        KernelExportsFixture::TearDown();
    }

    bool captured_ = false;
};

// A guest thread for a test: its own guest stack, registered with the virtual
// CPU (priority 0), running body.
Handle guest_thread(uint32_t stack_top, std::function<uint32_t()> body) {
    return vcpu_test::spawn([stack_top, body] {
        use_guest_stack(stack_top);
        vcpu_register_thread(0);
        return body();
    });
}

// Milliseconds a call took.
template <typename F>
uint64_t elapsed_ms(F f) {
    uint64_t t0 = platform::tick_count_ms();
    f();
    return platform::tick_count_ms() - t0;
}

TEST_F(WaitsTest, KeSetEventReturnsThePreviousStateAndCountsSets) {
    quiet();
    // Shadows and counts live for the process: a repeated run takes a record
    // no earlier run has used.
    static uint32_t run = 0;
    uint32_t e = guest_event(40 + run++, kNotificationEvent);
    uint64_t sets = kernel_event_set_count();
    EXPECT_EQ(call_export(ke_set_event, {e, 0, 0}), 0u);
    EXPECT_EQ(lds32(e + 4), 1);
    EXPECT_EQ(call_export(ke_set_event, {e, 0, 0}), 1u);
    EXPECT_EQ(kernel_event_set_count(), sets + 2);
    ASSERT_NE(kernel_event_signal_count(e), nullptr);
    EXPECT_EQ(kernel_event_signal_count(e)->load(), 2);
    // The event was used without KeInitializeEvent: it got a host event, and
    // (among the first 16 such events of the process) a line that says what
    // it found.
    Handle shadow = kernel_shadow_get(e);
    EXPECT_EQ(platform::handle_kind(shadow), platform::HandleKind::Event);
    char line[128];
    std::snprintf(line, sizeof line,
                  "  [KERNEL] event at 0x%08X first used without KeInitializeEvent: notification, clear\n", e);
    if (run == 1) {
        EXPECT_EQ(log(), line);
    }
}

TEST_F(WaitsTest, KeSetEventOnHandles) {
    quiet();
    uint32_t h = nt_event(false);
    EXPECT_EQ(call_export(ke_set_event, {h, 0, 0}), 1u);
    EXPECT_EQ(platform::wait_one(kernel_handle_to_host(h), 0), platform::kWaitObject0);
    // Nothing behind it: 0, and nothing is touched.
    EXPECT_EQ(call_export(ke_set_event, {0x48003FFF, 0, 0}), 0u);
    EXPECT_EQ(call_export(ke_set_event, {0, 0, 0}), 0u);
    EXPECT_EQ(call_export(ke_set_event, {0xDEADBEEF, 0, 0}), 0u);
}

TEST_F(WaitsTest, SynchronizationEventsGiveTheirSignalOnce) {
    quiet();
    uint32_t sync = guest_event(0, kSynchronizationEvent, 1);
    uint32_t note = guest_event(1, kNotificationEvent, 1);
    const uint32_t zero = timeout(0);
    EXPECT_EQ(call_export(ke_wait_single, {sync, 0, 0, 0, zero}), kStatusSuccess);
    EXPECT_EQ(lds32(sync + 4), 0);
    EXPECT_EQ(call_export(ke_wait_single, {sync, 0, 0, 0, zero}), kStatusTimeout);
    EXPECT_EQ(call_export(ke_wait_single, {note, 0, 0, 0, zero}), kStatusSuccess);
    EXPECT_EQ(call_export(ke_wait_single, {note, 0, 0, 0, zero}), kStatusSuccess);
    EXPECT_EQ(lds32(note + 4), 1);
}

// Relative time-outs are negative 100 ns counts, absolute ones are system
// times; both through the guest-event path and through a host object.
TEST_F(WaitsTest, TimeoutsInHundredNanosecondUnits) {
    quiet();
    uint32_t e = guest_event(0, kSynchronizationEvent);
    uint32_t h = nt_event(true);
    struct Case {
        const char* what;
        bool absolute;  // else relative
        int64_t ms;     // from now
        uint64_t min_ms, max_ms;
    } cases[] = {
        {"zero polls", false, 0, 0, 15},
        {"30 ms relative", false, 30, 29, 500},
        {"absolute, in the past", true, -1000, 0, 15},
        {"absolute, 40 ms ahead", true, 40, 25, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int path = 0; path < 2; ++path) {
            int64_t value = c.absolute ? int64_t(platform::system_time_1601()) + c.ms * int64_t(k100nsPerMs)
                                       : -c.ms * int64_t(k100nsPerMs);
            uint32_t t = timeout(value);
            uint32_t status = 0;
            uint64_t ms = elapsed_ms([&] {
                status = path == 0 ? call_export(ke_wait_single, {e, 0, 0, 0, t})
                                   : call_export(nt_wait_single, {h, 0, t});
            });
            EXPECT_EQ(status, kStatusTimeout) << "path " << path;
            EXPECT_GE(ms, c.min_ms) << "path " << path;
            EXPECT_LE(ms, c.max_ms) << "path " << path;
        }
    }
    // A time-out pointer outside guest memory fails the call before any wait.
    EXPECT_EQ(call_export(ke_wait_single, {e, 0, 0, 0, 0x20}), kStatusAccessViolation);
    EXPECT_EQ(call_export(nt_wait_single, {h, 0, 0xFFFFFFFC}), kStatusAccessViolation);
}

TEST_F(WaitsTest, TimeoutConversion) {
    struct Case {
        int64_t value;
        uint32_t ms;
    } cases[] = {
        {0, 0},          {-1, 1},           {-5000, 1},           {-20000, 2},
        {-10000000, 1000}, {INT64_MIN, 0xFFFFFFFE},
        {int64_t(platform::system_time_1601()) - 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(xbox_TimeoutToMilliseconds(&c.value), c.ms) << c.value;
    EXPECT_EQ(xbox_TimeoutToMilliseconds(nullptr), platform::kInfinite);
    int64_t ahead = int64_t(platform::system_time_1601()) + 5000 * int64_t(k100nsPerMs);
    uint32_t ms = xbox_TimeoutToMilliseconds(&ahead);
    EXPECT_GE(ms, 4900u);
    EXPECT_LE(ms, 5000u);
}

// A waiter with no time-out sleeps (giving the virtual CPU away) until
// another guest thread sets the event.
TEST_F(WaitsTest, GuestEventSetFromAnotherThreadWakesTheWaiter) {
    quiet();
    for (uint8_t type : {kNotificationEvent, kSynchronizationEvent}) {
        SCOPED_TRACE(static_cast<int>(type));
        uint32_t e = guest_event(0, type);
        std::atomic<bool> waiting{false};
        std::atomic<uint32_t> result{0xFFFFFFFF};
        Handle waiter = guest_thread(0x400000, [&] {
            waiting = true;
            result = call_export(ke_wait_single, {e, 0, 0, 0, 0});
            return 0u;
        });
        ASSERT_TRUE(vcpu_test::wait_for([&] { return waiting.load(); }));
        platform::sleep_ms(30);
        EXPECT_EQ(result.load(), 0xFFFFFFFFu) << "returned before the event was set";
        Handle setter = guest_thread(0x500000, [&] { return call_export(ke_set_event, {e, 0, 0}); });
        ASSERT_TRUE(vcpu_test::join(setter));
        ASSERT_TRUE(vcpu_test::join(waiter));
        EXPECT_EQ(result.load(), kStatusSuccess);
        EXPECT_EQ(lds32(e + 4), type == kSynchronizationEvent ? 0 : 1);
    }
}

// A synchronization event set and taken again by other threads while the
// waiter sleeps: the waiter's count shows the signal it would have missed.
TEST_F(WaitsTest, SignalTakenByAThirdThreadStillEndsTheWait) {
    quiet();
    uint32_t e = guest_event(0, kSynchronizationEvent);
    const uint32_t zero = timeout(0, 1);
    std::atomic<bool> waiting{false};
    std::atomic<uint32_t> result{0xFFFFFFFF};
    Handle waiter = guest_thread(0x400000, [&] {
        waiting = true;
        result = call_export(ke_wait_single, {e, 0, 0, 0, timeout(-50000000)});  // 5 s
        return 0u;
    });
    ASSERT_TRUE(vcpu_test::wait_for([&] { return waiting.load(); }));
    platform::sleep_ms(20);
    std::atomic<uint32_t> taken{0xFFFFFFFF};
    // Set and take without giving up the virtual CPU in between: the waiter
    // cannot run before the signal is gone.
    Handle other = guest_thread(0x500000, [&] {
        call_export(ke_set_event, {e, 0, 0});
        taken = call_export(ke_wait_single, {e, 0, 0, 0, zero});
        return 0u;
    });
    uint64_t ms = elapsed_ms([&] {
        ASSERT_TRUE(vcpu_test::join(other));
        ASSERT_TRUE(vcpu_test::join(waiter));
    });
    EXPECT_EQ(taken.load(), kStatusSuccess);
    EXPECT_EQ(result.load(), kStatusSuccess);
    EXPECT_LT(ms, 2000u);
    EXPECT_EQ(lds32(e + 4), 0);
}

TEST_F(WaitsTest, WaitAllOverTwoHostEvents) {
    quiet();
    uint32_t a = nt_event(true);
    uint32_t b = nt_event(true);
    st32(kArray, a);
    st32(kArray + 4, b);
    const uint32_t zero = timeout(0);
    call_export(nt_set_event, {a, 0});
    EXPECT_EQ(call_export(nt_wait_multiple, {2, kArray, 0, 0, 0, zero}), kStatusTimeout);
    // The signalled one was not taken by the failed wait-all.
    EXPECT_EQ(call_export(nt_wait_multiple, {2, kArray, 1, 0, 0, zero}), 0u);
    call_export(nt_set_event, {a, 0});
    call_export(nt_set_event, {b, 0});
    EXPECT_EQ(call_export(nt_wait_multiple, {2, kArray, 0, 0, 0, zero}), kStatusSuccess);
    EXPECT_EQ(call_export(nt_wait_multiple, {2, kArray, 1, 0, 0, zero}), kStatusTimeout);  // both taken
    // Any of three when only the third is signalled.
    uint32_t c = nt_event(false, true);
    st32(kArray + 8, c);
    EXPECT_EQ(call_export(nt_wait_multiple, {3, kArray, 1, 0, 0, zero}), 2u);
    EXPECT_EQ(call_export(nt_wait_multiple, {65, kArray, 1, 0, 0, zero}), kStatusInvalidParameter);
    EXPECT_EQ(call_export(nt_wait_multiple, {0, kArray, 1, 0, 0, zero}), kStatusInvalidParameter);
    EXPECT_EQ(call_export(nt_wait_multiple, {2, 0, 1, 0, 0, zero}), kStatusInvalidParameter);
}

// KeWaitForMultipleObjects judges guest events by their records, as
// KeWaitForSingleObject does.
TEST_F(WaitsTest, WaitAllOverTwoGuestEvents) {
    quiet();
    uint32_t a = guest_event(0, kSynchronizationEvent);
    uint32_t b = guest_event(1, kSynchronizationEvent);
    st32(kArray, a);
    st32(kArray + 4, b);
    const uint32_t zero = timeout(0);
    call_export(ke_set_event, {a, 0, 0});
    EXPECT_EQ(call_export(ke_wait_multiple, {2, kArray, 0, 0, 0, 0, zero, 0}), kStatusTimeout);
    EXPECT_EQ(lds32(a + 4), 1) << "a failed wait-all took a signal";

    // The second one comes from another thread while this one waits.
    Handle setter = guest_thread(0x500000, [&] {
        vcpu_Sleep(20);
        return call_export(ke_set_event, {b, 0, 0});
    });
    vcpu_register_thread(0);
    uint32_t status = call_export(ke_wait_multiple, {2, kArray, 0, 0, 0, 0, timeout(-50000000, 1), 0});
    vcpu_unregister_thread();
    ASSERT_TRUE(vcpu_test::join(setter));
    EXPECT_EQ(status, kStatusSuccess);
    EXPECT_EQ(lds32(a + 4), 0);
    EXPECT_EQ(lds32(b + 4), 0);
}

TEST_F(WaitsTest, WaitAllMixingAGuestEventAndAHostEvent) {
    quiet();
    uint32_t guest = guest_event(0, kNotificationEvent);
    uint32_t host = nt_event(true);
    st32(kArray, guest);
    st32(kArray + 4, host);
    Handle setter = guest_thread(0x500000, [&] {
        vcpu_Sleep(10);
        call_export(nt_set_event, {host, 0});
        vcpu_Sleep(10);
        return call_export(ke_set_event, {guest, 0, 0});
    });
    vcpu_register_thread(0);
    uint32_t status = call_export(ke_wait_multiple, {2, kArray, 0, 0, 0, 0, timeout(-50000000), 0});
    vcpu_unregister_thread();
    ASSERT_TRUE(vcpu_test::join(setter));
    EXPECT_EQ(status, kStatusSuccess);
    EXPECT_EQ(platform::wait_one(kernel_handle_to_host(host), 0), platform::kWaitTimeout) << "not taken";
    EXPECT_EQ(lds32(guest + 4), 1);  // a notification event stays set
}

TEST_F(WaitsTest, WaitAnyOverGuestEventsAndHandles) {
    quiet();
    const uint32_t zero = timeout(0);
    // 65 objects: only the first 64 count; the 64th is the one set.
    for (uint32_t i = 0; i < 64; ++i) st32(kArray + 4 * i, guest_event(i, kSynchronizationEvent));
    st32(kArray + 4 * 64, guest_event(64, kSynchronizationEvent, 1));
    EXPECT_EQ(call_export(ke_wait_multiple, {65, kArray, 1, 0, 0, 0, zero, 0}), kStatusTimeout);
    call_export(ke_set_event, {kEvents + 16 * 63, 0, 0});
    EXPECT_EQ(call_export(ke_wait_multiple, {65, kArray, 1, 0, 0, 0, zero, 0}), 63u);
    EXPECT_EQ(call_export(ke_wait_multiple, {0, kArray, 1, 0, 0, 0, zero, 0}), kStatusInvalidParameter);

    // A guest event beside a host event: the lowest index ready wins, and a
    // wake through another thread returns that object's index.
    uint32_t h = nt_event(true);
    st32(kArray, h);
    st32(kArray + 4, kEvents + 16 * 1);
    Handle setter = guest_thread(0x500000, [&] {
        vcpu_Sleep(20);
        return call_export(ke_set_event, {kEvents + 16 * 1, 0, 0});
    });
    vcpu_register_thread(0);
    uint32_t status = call_export(ke_wait_multiple, {2, kArray, 1, 0, 0, 0, timeout(-50000000, 1), 0});
    vcpu_unregister_thread();
    ASSERT_TRUE(vcpu_test::join(setter));
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(lds32(kEvents + 16 + 4), 0) << "the synchronization event's signal was taken";
    call_export(nt_set_event, {h, 0});
    call_export(ke_set_event, {kEvents + 16 * 1, 0, 0});
    EXPECT_EQ(call_export(ke_wait_multiple, {2, kArray, 1, 0, 0, 0, zero, 0}), 0u);
    // A value that is neither a guest event nor a live handle fails the wait.
    st32(kArray, 0x48003FFF);
    EXPECT_EQ(call_export(ke_wait_multiple, {2, kArray, 1, 0, 0, 0, zero, 0}), kStatusUnsuccessful);
}

// A dispatcher object that is not an event (here a timer record, Size 10)
// waits through the host object its initialiser attached.
TEST_F(WaitsTest, OtherDispatcherObjectsWaitThroughTheirShadows) {
    const uint32_t timer = kEvents + 0x800;
    st8(timer, 8);
    st8(timer + 2, 10);
    Handle host = platform::event_create(true, false);
    kernel_shadow_set(timer, host);
    EXPECT_EQ(kernel_shadow_get(timer), host);
    const uint32_t zero = timeout(0);
    EXPECT_EQ(call_export(ke_wait_single, {timer, 0, 0, 0, zero}), kStatusTimeout);
    platform::event_set(host);
    EXPECT_EQ(call_export(ke_wait_single, {timer, 0, 0, 0, zero}), kStatusSuccess);
    st32(kArray, timer);
    EXPECT_EQ(call_export(ke_wait_multiple, {1, kArray, 1, 0, 0, 0, zero, 0}), 0u);
    // A new shadow for the same record replaces (and closes) the old one.
    Handle replacement = platform::event_create(true, false);
    kernel_shadow_set(timer, replacement);
    EXPECT_FALSE(platform::handle_valid(host));
    EXPECT_EQ(call_export(ke_wait_single, {timer, 0, 0, 0, zero}), kStatusTimeout);
    // No shadow and no handle: the host wait fails.
    EXPECT_EQ(call_export(ke_wait_single, {kEvents + 0x900, 0, 0, 0, zero}), kStatusUnsuccessful);
}

// A thread that ends while it owns a mutant leaves it abandoned: the next
// waiter gets 0x80 and owns it.
TEST_F(WaitsTest, MutantAbandonment) {
    quiet();
    ASSERT_EQ(call_export(nt_create_mutant, {kOut, 0, 0}), kStatusSuccess);
    const uint32_t mutant = ld32(kOut);
    Handle owner = guest_thread(0x500000, [&] { return call_export(nt_wait_single, {mutant, 0, 0}); });
    ASSERT_TRUE(vcpu_test::join(owner));
    EXPECT_EQ(call_export(nt_wait_single, {mutant, 0, timeout(0)}), kStatusAbandonedWait0);
    EXPECT_EQ(call_export(nt_release_mutant, {mutant, kOut}), kStatusSuccess);
    EXPECT_EQ(call_export(nt_release_mutant, {mutant, kOut}), kStatusMutantNotOwned);

    // The same through a guest KMUTANT record with its host mutant as shadow.
    const uint32_t record = kEvents + 0xA00;
    st8(record, 2);
    st8(record + 2, 8);
    Handle host = platform::mutant_create(false);
    kernel_shadow_set(record, host);
    Handle owner2 = guest_thread(0x500000, [&] { return call_export(ke_wait_single, {record, 0, 0, 0, 0}); });
    ASSERT_TRUE(vcpu_test::join(owner2));
    EXPECT_EQ(call_export(ke_wait_single, {record, 0, 0, 0, timeout(0)}), kStatusAbandonedWait0);
}

// An alertable wait ends with 0x101 when the thread is alerted (an APC queued
// to it); a wait that is not alertable goes on.
TEST_F(WaitsTest, AlertableWaitEndsWithAlertedAfterAnApc) {
    quiet();
    const uint32_t event = nt_event(false);
    KernelExport ke_alert = find_export(thread_exports(), "KeAlertThread");
    for (int alertable = 0; alertable < 2; ++alertable) {
        SCOPED_TRACE(alertable);
        std::atomic<bool> waiting{false};
        std::atomic<uint32_t> result{0xFFFFFFFF};
        uint32_t thread_id = 0;
        Handle t = vcpu_test::spawn(
            [&] {
                use_guest_stack(0x400000);
                vcpu_register_thread(0);
                waiting = true;
                result = call_export(nt_wait_single_ex, {event, 1, static_cast<uint32_t>(alertable), timeout(-3000000)});
                return 0u;
            },
            &thread_id);
        ASSERT_TRUE(vcpu_test::wait_for([&] { return waiting.load(); }));
        platform::sleep_ms(20);
        uint32_t guest_thread_handle = kernel_handle_from_host(platform::handle_duplicate(t));
        EXPECT_EQ(call_export(ke_alert, {guest_thread_handle, 1}), kStatusSuccess);
        uint64_t ms = elapsed_ms([&] { ASSERT_TRUE(vcpu_test::join(t)); });
        if (alertable) {
            EXPECT_EQ(result.load(), kStatusAlerted);
            EXPECT_LT(ms, 200u);
        } else {
            EXPECT_EQ(result.load(), kStatusTimeout);  // the 300 ms time-out ran out
        }
    }
    // An unknown handle is refused by the host, never used.
    EXPECT_EQ(call_export(ke_alert, {0x48003FFE, 1}), kStatusUnsuccessful);
    EXPECT_EQ(call_export(ke_alert, {0x12345678, 1}), kStatusUnsuccessful);
}

TEST_F(WaitsTest, EventAndSemaphoreExports) {
    quiet();
    uint32_t e = nt_event(false);
    Handle host = kernel_handle_to_host(e);
    st32(kOut + 4, 0xCCCCCCCC);
    EXPECT_EQ(call_export(nt_set_event, {e, kOut + 4}), kStatusSuccess);
    EXPECT_EQ(ld32(kOut + 4), 0u);
    EXPECT_EQ(platform::wait_one(host, 0), platform::kWaitObject0);
    EXPECT_EQ(call_export(find_export(wait_exports(), "NtClearEvent"), {e}), kStatusSuccess);
    EXPECT_EQ(platform::wait_one(host, 0), platform::kWaitTimeout);
    EXPECT_EQ(call_export(find_export(wait_exports(), "NtPulseEvent"), {e, kOut + 4}), kStatusSuccess);
    EXPECT_EQ(platform::wait_one(host, 0), platform::kWaitTimeout);  // a pulse leaves it clear
    EXPECT_EQ(call_export(nt_set_event, {0x48003FFF, 0}), kStatusInvalidHandle);
    EXPECT_EQ(call_export(nt_set_event, {e, 0x10}), kStatusAccessViolation);

    ASSERT_EQ(call_export(find_export(handle_exports(), "NtCreateSemaphore"), {kOut, 0, 1, 3}), kStatusSuccess);
    uint32_t s = ld32(kOut);
    KernelExport release = find_export(wait_exports(), "NtReleaseSemaphore");
    EXPECT_EQ(call_export(release, {s, 2, kOut + 4}), kStatusSuccess);
    EXPECT_EQ(ld32(kOut + 4), 1u);
    EXPECT_EQ(call_export(release, {s, 1, kOut + 4}), kStatusInvalidHandle);  // past the maximum
    EXPECT_EQ(ld32(kOut + 4), 1u);
}

TEST_F(WaitsTest, WaitLogsNameTheHandles) {
    uint32_t e = nt_event(false, true);
    st32(kArray, e);
    testing::internal::CaptureStderr();
    call_export(nt_wait_single_ex, {e, 1, 0, timeout(0)});
    call_export(nt_wait_multiple, {1, kArray, 1, 0, 0, 0});
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("  [KERNEL] NtWaitForSingleObjectEx: token=0x48000001 handle="), std::string::npos) << text;
    EXPECT_NE(text.find("timeout=finite\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  [KERNEL] NtWaitForMultipleObjectsEx: count=1 type=1 timeout=INFINITE\n"
                        "      [0] token=0x48000001 host="),
              std::string::npos)
        << text;
}

}  // namespace
