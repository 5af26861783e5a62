// The present pacer: a FIFO of up to eight pictures with due times, drained by
// the thread "present-pacer". The thread sleeps on the condition variable until
// 1.5 ms before the head's due time, then yields until it is due, so a show
// starts within a fraction of a millisecond of its time.
#include "nv2a/present_pacer.h"

#include <SDL.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "platform/env.h"
#include "platform/time.h"

namespace {

struct PresentPacer {
    std::mutex queue_mutex;
    std::condition_variable queue_cond;
    int count = 0;
    PacerEntry entries[kPacerQueueSize] = {};
    std::atomic<int32_t> used{0};
    std::atomic<bool> thread_started{false};
    std::mutex present_lock;  // held around every show
};

// Never destroyed: the detached thread waits on it until the process ends.
PresentPacer& g_pacer = *new PresentPacer;
PresentedPicture g_picture;
std::mutex g_frame_lock;
std::atomic<void*> g_presenter_context{nullptr};
std::atomic<void (*)(void*, bool)> g_present_frame{nullptr};
std::atomic<bool (*)()> g_options_pending{nullptr};

// Stay asleep until this close to the head's due time, then yield.
constexpr int64_t kSpinWindowUs = 1500;

int64_t now_us() { return static_cast<int64_t>(platform::monotonic_us()); }

// Removes the head; caller holds queue_mutex and count > 0.
PacerEntry pop_head() {
    PacerEntry head = g_pacer.entries[0];
    for (int i = 1; i < g_pacer.count; ++i) g_pacer.entries[i - 1] = g_pacer.entries[i];
    --g_pacer.count;
    return head;
}

// Makes a picture current and presents it when the pacer may. Always under
// present_lock.
void show(uint64_t image, int32_t width, int32_t height) {
    PresentedPicture& p = g_picture;
    int64_t now = now_us();
    if (image == 0) {
        p.shown_at.store(now);
        p.width.store(width);
        p.height.store(height);
        p.image.store(0);
        return;
    }
    int64_t last = p.last_show.load();
    if (platform::env_exists("NV2A_SHOW_LOG"))
        std::fprintf(stderr, "[SHOW] %+.2f ms\n", last ? double(now - last) / 1000.0 : 0.0);
    if (last != 0 && now - last > p.max_interval.load()) p.max_interval.store(now - last);
    p.shown_count.fetch_add(1);
    p.last_show.store(now);
    p.shown_at.store(now_us());
    p.width.store(width);
    p.height.store(height);
    p.image.store(image);
    p.shown_seq.fetch_add(1);

    const char* pace = platform::env_get("NV2A_PACE");
    if (pace && std::strcmp(pace, "tick") == 0) return;  // the NV2A renderer presents at its ticks
    void* context = g_presenter_context.load();
    auto present_frame = g_present_frame.load();
    auto options_pending = g_options_pending.load();
    if (!context || !present_frame) return;
    if (options_pending && options_pending()) return;  // the renderer's present applies them
    p.presented_seq.store(p.shown_seq.load());
    std::lock_guard frame(g_frame_lock);
    present_frame(context, false);
}

int pacer_thread(void*) {
    for (;;) {
        {
            std::unique_lock lock(g_pacer.queue_mutex);
            int64_t remaining = 0;
            for (;;) {
                if (g_pacer.count == 0) {
                    g_pacer.queue_cond.wait(lock);
                    continue;
                }
                remaining = g_pacer.entries[0].due - now_us();
                if (remaining <= kSpinWindowUs) break;
                uint64_t wait_ms = static_cast<uint64_t>(remaining) / 1000 - 1;
                g_pacer.queue_cond.wait_for(lock, std::chrono::milliseconds(wait_ms));
            }
            if (remaining > 0) {
                lock.unlock();
                SDL_Delay(0);
                continue;
            }
        }
        std::lock_guard present(g_pacer.present_lock);
        int64_t now = now_us();
        std::unique_lock lock(g_pacer.queue_mutex);
        if (g_pacer.count > 0 && now >= g_pacer.entries[0].due) {
            PacerEntry head = pop_head();
            lock.unlock();
            show(head.image, head.width, head.height);
        }
    }
    return 0;
}

void start_thread_once() {
    if (g_pacer.thread_started.exchange(true)) return;
    // Not retried on failure: queued pictures are then shown when the queue
    // fills or is flushed.
    SDL_Thread* t = SDL_CreateThread(pacer_thread, "present-pacer", nullptr);
    if (t)
        SDL_DetachThread(t);
    else
        std::fprintf(stderr, "nv2a: present pacer thread: %s\n", SDL_GetError());
}

// Shows every queued picture in order; caller holds present_lock.
void show_all_queued() {
    for (;;) {
        PacerEntry head;
        {
            std::lock_guard lock(g_pacer.queue_mutex);
            if (g_pacer.count == 0) return;
            head = pop_head();
        }
        show(head.image, head.width, head.height);
    }
}

}  // namespace

PresentedPicture& nv2a_presented_picture() { return g_picture; }

void nv2a_present_at(uint64_t image, int32_t width, int32_t height, int64_t due) {
    start_thread_once();
    std::lock_guard present(g_pacer.present_lock);
    for (;;) {
        PacerEntry head;
        {
            std::lock_guard lock(g_pacer.queue_mutex);
            if (g_pacer.count < kPacerQueueSize) break;
            head = pop_head();
        }
        show(head.image, head.width, head.height);
    }
    g_pacer.used.store(1);
    {
        std::lock_guard lock(g_pacer.queue_mutex);
        if (g_pacer.count > 0 && g_pacer.entries[g_pacer.count - 1].due > due)
            due = g_pacer.entries[g_pacer.count - 1].due;
        g_pacer.entries[g_pacer.count++] = PacerEntry{image, width, height, due};
    }
    g_pacer.queue_cond.notify_one();
}

void nv2a_present_now(uint64_t image, int32_t width, int32_t height) {
    std::lock_guard present(g_pacer.present_lock);
    if (image != 0) {
        show_all_queued();
    } else {
        std::lock_guard lock(g_pacer.queue_mutex);
        g_pacer.count = 0;
    }
    show(image, width, height);
    if (image == 0) {
        // Wait for a present that may still be reading the old picture.
        std::lock_guard frame(g_frame_lock);
    }
}

void nv2a_present_flush() {
    std::lock_guard present(g_pacer.present_lock);
    show_all_queued();
}

int32_t nv2a_pacer_take_used() { return g_pacer.used.exchange(0); }

int nv2a_pacer_queue_snapshot(PacerEntry* out) {
    std::lock_guard lock(g_pacer.queue_mutex);
    for (int i = 0; i < g_pacer.count; ++i) out[i] = g_pacer.entries[i];
    return g_pacer.count;
}

void nv2a_pacer_set_present_hooks(const PacerPresentHooks& hooks) {
    g_present_frame.store(hooks.present_frame);
    g_options_pending.store(hooks.options_pending);
}

void nv2a_set_presenter_context(void* context) { g_presenter_context.store(context); }
void* nv2a_presenter_context() { return g_presenter_context.load(); }

std::mutex& nv2a_frame_lock() { return g_frame_lock; }
