#include "kernel/xbox_sync.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "guest/vcpu.h"
#include "kernel/nt_status.h"
#include "kernel/kernel_layer.h"
#include "platform/thread.h"
#include "platform/time.h"

using namespace kernel;

uint32_t xbox_TimeoutToMilliseconds(const int64_t* timeout) {
    if (!timeout) return platform::kInfinite;
    int64_t t;
    std::memcpy(&t, timeout, sizeof t);  // guest words need not be aligned
    if (t == 0) return 0;
    if (t < 0) {
        // -t cannot overflow a uint64_t, even for INT64_MIN.
        uint64_t ms = (0 - static_cast<uint64_t>(t)) / 10000;
        if (ms < 1) ms = 1;
        return ms >= platform::kInfinite ? platform::kInfinite - 1 : static_cast<uint32_t>(ms);
    }
    int64_t now = static_cast<int64_t>(platform::system_time_1601());
    if (t <= now) return 0;
    uint64_t ms = static_cast<uint64_t>(t - now) / 10000;
    return ms >= platform::kInfinite ? platform::kInfinite - 1 : static_cast<uint32_t>(ms);
}

uint32_t xbox_WaitResultToStatus(uint32_t result, uint32_t count) {
    if (result < count) return result;
    if (result >= platform::kWaitAbandoned0 && result < platform::kWaitAbandoned0 + count)
        return kStatusAbandonedWait0 + (result - platform::kWaitAbandoned0);
    if (result == platform::kWaitTimeout) return kStatusTimeout;
    if (result == platform::kWaitIoCompletion) return kStatusAlerted;
    return kStatusUnsuccessful;
}

// --- Events ---

uint32_t xbox_NtCreateEvent(platform::Handle* handle, const XboxObjectAttributes* /*attributes*/,
                            uint32_t event_type, uint8_t initial_state) {
    if (!handle) return kStatusInvalidParameter;
    platform::Handle h = platform::event_create(event_type == 0, initial_state != 0);
    if (!h) {
        xbox_Log(kXboxLogError, "SYNC", "NtCreateEvent: CreateEventW failed (error %u)", platform::sync_last_error());
        *handle = platform::kNullHandle;
        return kStatusInsufficientResources;
    }
    *handle = h;
    xbox_Log(kXboxLogDebug, "SYNC", "NtCreateEvent: handle=%p, type=%s, initial=%d", reinterpret_cast<void*>(h),
             event_type == 1 ? "synchronization" : "notification", initial_state);
    return kStatusSuccess;
}

uint32_t xbox_NtSetEvent(platform::Handle event, int32_t* previous_state) {
    if (previous_state) *previous_state = 0;
    if (!platform::event_set(event)) {
        xbox_Log(kXboxLogError, "SYNC", "NtSetEvent: SetEvent failed for handle %p (error %u)",
                 reinterpret_cast<void*>(event), platform::sync_last_error());
        return kStatusInvalidHandle;
    }
    return kStatusSuccess;
}

uint32_t xbox_NtClearEvent(platform::Handle event) {
    if (!platform::event_reset(event)) {
        xbox_Log(kXboxLogError, "SYNC", "NtClearEvent: ResetEvent failed (error %u)", platform::sync_last_error());
        return kStatusInvalidHandle;
    }
    return kStatusSuccess;
}

uint32_t xbox_KeSetEvent(platform::Handle event, int32_t /*increment*/, uint8_t /*wait*/) {
    platform::event_set(event);
    return 0;
}

// --- Semaphores and mutants ---

uint32_t xbox_NtCreateSemaphore(platform::Handle* handle, const XboxObjectAttributes* /*attributes*/,
                                int32_t initial_count, int32_t maximum_count) {
    if (!handle) return kStatusInvalidParameter;
    platform::Handle h = platform::semaphore_create(initial_count, maximum_count);
    if (!h) {
        xbox_Log(kXboxLogError, "SYNC", "NtCreateSemaphore: CreateSemaphoreW failed (error %u)",
                 platform::sync_last_error());
        *handle = platform::kNullHandle;
        return kStatusInsufficientResources;
    }
    *handle = h;
    xbox_Log(kXboxLogDebug, "SYNC", "NtCreateSemaphore: handle=%p, initial=%d, max=%d", reinterpret_cast<void*>(h),
             initial_count, maximum_count);
    return kStatusSuccess;
}

uint32_t xbox_NtReleaseSemaphore(platform::Handle semaphore, int32_t release_count, int32_t* previous_count) {
    int32_t previous = 0;
    if (!platform::semaphore_release(semaphore, release_count, &previous)) {
        xbox_Log(kXboxLogError, "SYNC", "NtReleaseSemaphore: failed for handle %p (error %u)",
                 reinterpret_cast<void*>(semaphore), platform::sync_last_error());
        return kStatusInvalidHandle;
    }
    if (previous_count) *previous_count = previous;
    return kStatusSuccess;
}

uint32_t xbox_NtCreateMutant(platform::Handle* handle, const XboxObjectAttributes* /*attributes*/,
                             uint8_t initial_owner) {
    if (!handle) return kStatusInvalidParameter;
    platform::Handle h = platform::mutant_create(initial_owner != 0);
    if (!h) {
        xbox_Log(kXboxLogError, "SYNC", "NtCreateMutant: CreateMutexW failed (error %u)", platform::sync_last_error());
        *handle = platform::kNullHandle;
        return kStatusInsufficientResources;
    }
    *handle = h;
    xbox_Log(kXboxLogDebug, "SYNC", "NtCreateMutant: handle=%p initial_owner=%d", reinterpret_cast<void*>(h),
             initial_owner);
    return kStatusSuccess;
}

uint32_t xbox_NtReleaseMutant(platform::Handle mutant, int32_t* previous_count) {
    if (!platform::mutant_release(mutant)) {
        uint32_t error = platform::sync_last_error();
        xbox_Log(kXboxLogError, "SYNC", "NtReleaseMutant: ReleaseMutex failed (error %u)", error);
        return error == platform::kSyncErrorNotOwner ? kStatusMutantNotOwned : kStatusInvalidHandle;
    }
    if (previous_count) *previous_count = 0;
    return kStatusSuccess;
}

// --- Waits ---

namespace {

uint32_t wait_single(platform::Handle handle, uint8_t alertable, const int64_t* timeout) {
    uint32_t ms = xbox_TimeoutToMilliseconds(timeout);
    return xbox_WaitResultToStatus(guest::vcpu_WaitForSingleObjectEx(handle, ms, alertable != 0), 1);
}

uint32_t wait_multiple(uint32_t count, const platform::Handle* handles, uint32_t wait_type, uint8_t alertable,
                       const int64_t* timeout) {
    if (count == 0 || count > platform::kMaxWaitObjects || !handles) return kStatusInvalidParameter;
    uint32_t ms = xbox_TimeoutToMilliseconds(timeout);
    uint32_t r = guest::vcpu_WaitForMultipleObjectsEx(count, handles, wait_type == 0, ms, alertable != 0);
    return xbox_WaitResultToStatus(r, count);
}

}  // namespace

uint32_t xbox_NtWaitForSingleObject(platform::Handle handle, uint8_t alertable, const int64_t* timeout) {
    return wait_single(handle, alertable, timeout);
}

uint32_t xbox_NtWaitForSingleObjectEx(platform::Handle handle, uint32_t /*wait_mode*/, uint8_t alertable,
                                      const int64_t* timeout) {
    return wait_single(handle, alertable, timeout);
}

uint32_t xbox_KeWaitForSingleObject(platform::Handle object, uint32_t /*wait_reason*/, uint32_t /*wait_mode*/,
                                    uint8_t alertable, const int64_t* timeout) {
    return wait_single(object, alertable, timeout);
}

uint32_t xbox_NtWaitForMultipleObjectsEx(uint32_t count, const platform::Handle* handles, uint32_t wait_type,
                                         uint8_t alertable, const int64_t* timeout) {
    return wait_multiple(count, handles, wait_type, alertable, timeout);
}

uint32_t xbox_KeWaitForMultipleObjects(uint32_t count, const platform::Handle* handles, uint32_t wait_type,
                                       uint32_t /*wait_reason*/, uint32_t /*wait_mode*/, uint8_t alertable,
                                       const int64_t* timeout) {
    return wait_multiple(count, handles, wait_type, alertable, timeout);
}

// --- Timers and DPCs of this layer ---
//
// One host thread serves the layer's timer queue and its queued DPCs, in due
// order; it is started on first use and runs for the life of the process.

namespace {

class TimerQueue {
public:
    static TimerQueue& get() {
        static TimerQueue* q = new TimerQueue;  // lives for the process: its thread never ends
        return *q;
    }

    // A new queue entry for the timer, due in due_ms, then every period_ms
    // (0: once). 0 when the thread cannot be started.
    uint64_t add(XboxTimer* timer, uint32_t due_ms, uint32_t period_ms) {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!start_locked()) return 0;
        uint64_t id = ++next_id_;
        timers_[id] = Entry{platform::tick_count_ms() + due_ms, period_ms, timer};
        cv_.notify_all();
        return id;
    }

    // Removes an entry; with wait, also waits until a callback of it that is
    // running has returned (unless called from that callback).
    void remove(uint64_t id, bool wait) {
        std::unique_lock<std::mutex> lk(mutex_);
        timers_.erase(id);
        if (!wait || platform::thread_current_id() == thread_id_) return;
        done_cv_.wait(lk, [&] { return running_ != id; });
    }

    bool submit(XboxDpc* dpc) {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!start_locked()) return false;
        work_.push_back(dpc);
        cv_.notify_all();
        return true;
    }

private:
    struct Entry {
        uint64_t due;
        uint32_t period;
        XboxTimer* timer;
    };

    bool start_locked() {
        if (started_) return true;
        platform::Thread* t = platform::thread_create(&TimerQueue::main, this, 256 * 1024, false);
        if (!t) {
            xbox_Log(kXboxLogError, "SYNC", "Failed to create timer queue (error %u)", static_cast<unsigned>(errno));
            return false;
        }
        thread_id_ = platform::thread_id(t);
        platform::thread_release(t);
        started_ = true;
        return true;
    }

    static uint32_t main(void* arg) {
        platform::thread_set_name("xbox-timers");
        static_cast<TimerQueue*>(arg)->run();
        return 0;
    }

    static void run_dpc(XboxDpc* dpc) {
        if (dpc && dpc->routine) dpc->routine(dpc, dpc->context, dpc->argument1, dpc->argument2);
    }

    void run() {
        std::unique_lock<std::mutex> lk(mutex_);
        for (;;) {
            if (!work_.empty()) {
                XboxDpc* dpc = work_.front();
                work_.pop_front();
                lk.unlock();
                run_dpc(dpc);
                lk.lock();
                continue;
            }
            uint64_t now = platform::tick_count_ms();
            auto next = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it)
                if (next == timers_.end() || it->second.due < next->second.due) next = it;
            if (next == timers_.end()) {
                cv_.wait(lk);
                continue;
            }
            if (next->second.due > now) {
                cv_.wait_for(lk, std::chrono::milliseconds(next->second.due - now));
                continue;
            }
            uint64_t id = next->first;
            Entry e = next->second;
            if (e.period > 0)
                next->second.due = now + e.period;
            else
                timers_.erase(next);
            running_ = id;
            lk.unlock();
            expire(e.timer);
            lk.lock();
            running_ = 0;
            done_cv_.notify_all();
        }
    }

    static void expire(XboxTimer* timer) {
        platform::event_set(timer->event);
        if (timer->dpc && timer->dpc->routine) {
            xbox_Log(kXboxLogTrace, "SYNC", "Timer DPC firing: routine=%p", reinterpret_cast<void*>(timer->dpc->routine));
            run_dpc(timer->dpc);
        }
        if (timer->period_ms == 0) timer->inserted = 0;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::map<uint64_t, Entry> timers_;
    std::deque<XboxDpc*> work_;
    uint64_t next_id_ = 0;
    uint64_t running_ = 0;
    uint32_t thread_id_ = 0;
    bool started_ = false;
};

}  // namespace

uint8_t xbox_KeCancelTimer(XboxTimer* timer) {
    if (!timer) return 0;
    uint8_t was_inserted = timer->inserted;
    if (was_inserted && timer->queue_timer) {
        TimerQueue::get().remove(timer->queue_timer, true);
        timer->queue_timer = 0;
        timer->inserted = 0;
    }
    xbox_Log(kXboxLogDebug, "SYNC", "KeCancelTimer: timer=%p, was_inserted=%d", static_cast<void*>(timer),
             was_inserted);
    return was_inserted;
}

void xbox_KeInitializeTimerEx(XboxTimer* timer, uint32_t timer_type) {
    if (!timer) return;
    std::memset(static_cast<void*>(timer), 0, sizeof *timer);
    timer->event = platform::event_create(timer_type == 0, false);
    xbox_Log(kXboxLogDebug, "SYNC", "KeInitializeTimerEx: timer=%p, type=%d, event=%p", static_cast<void*>(timer),
             static_cast<int>(timer_type), reinterpret_cast<void*>(timer->event));
}

uint8_t xbox_KeSetTimerEx(XboxTimer* timer, int64_t due_time, int32_t period_ms, XboxDpc* dpc) {
    if (!timer) return 0;
    uint8_t was_inserted = timer->inserted;
    if (was_inserted && timer->queue_timer) {
        TimerQueue::get().remove(timer->queue_timer, false);
        timer->queue_timer = 0;
    }
    platform::event_reset(timer->event);
    timer->dpc = dpc;
    timer->period_ms = period_ms;
    uint32_t due_ms = due_time == 0 ? 0 : xbox_TimeoutToMilliseconds(&due_time);
    uint32_t period = period_ms > 0 ? static_cast<uint32_t>(period_ms) : 0;
    uint64_t id = TimerQueue::get().add(timer, due_ms, period);
    if (id) {
        timer->queue_timer = id;
        timer->inserted = 1;
        xbox_Log(kXboxLogDebug, "SYNC", "KeSetTimerEx: timer=%p, due=%ums, period=%ums, dpc=%p",
                 static_cast<void*>(timer), due_ms, period, static_cast<void*>(dpc));
    } else {
        xbox_Log(kXboxLogError, "SYNC", "KeSetTimerEx: CreateTimerQueueTimer failed (error %u)", static_cast<unsigned>(errno));
    }
    return was_inserted;
}

uint8_t xbox_KeSetTimer(XboxTimer* timer, int64_t due_time, XboxDpc* dpc) {
    return xbox_KeSetTimerEx(timer, due_time, 0, dpc);
}

void xbox_KeInitializeDpc(XboxDpc* dpc, XboxDpcRoutine routine, void* context) {
    if (!dpc) return;
    dpc->routine = routine;
    dpc->context = context;
    dpc->argument1 = nullptr;
    xbox_Log(kXboxLogDebug, "SYNC", "KeInitializeDpc: dpc=%p, routine=%p", static_cast<void*>(dpc),
             reinterpret_cast<void*>(routine));
}

uint8_t xbox_KeInsertQueueDpc(XboxDpc* dpc, void* argument1, void* argument2) {
    if (!dpc || !dpc->routine) return 0;
    dpc->argument1 = argument1;
    dpc->argument2 = argument2;
    if (!TimerQueue::get().submit(dpc)) {
        xbox_Log(kXboxLogWarn, "SYNC", "KeInsertQueueDpc: threadpool submit failed, executing synchronously");
        dpc->routine(dpc, dpc->context, dpc->argument1, dpc->argument2);
    }
    return 1;
}

uint8_t xbox_KeRemoveQueueDpc(XboxDpc* /*dpc*/) { return 0; }

uint8_t xbox_KeSynchronizeExecution(void* /*interrupt*/, XboxSynchronizeRoutine routine, void* context) {
    return routine ? routine(context) : 0;
}
