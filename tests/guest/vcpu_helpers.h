// Small helpers for the virtual-CPU tests: threads from lambdas, joins with
// time-outs, polling.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "guest/vcpu.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace vcpu_test {

using Body = std::function<uint32_t()>;

inline uint32_t run_body(void* p) {
    std::unique_ptr<Body> body(static_cast<Body*>(p));
    return (*body)();
}

// A thread through the virtual CPU's thread creation.
inline platform::Handle spawn(Body body, uint32_t* tid = nullptr, size_t stack = 0, uint32_t flags = 0) {
    return guest::vcpu_CreateThread(nullptr, stack, run_body, new Body(std::move(body)), flags, tid);
}

// Waits for the thread to end and closes the handle; false on time-out.
inline bool join(platform::Handle h, uint32_t ms = 10000) {
    bool ok = platform::wait_one(h, ms) == platform::kWaitObject0;
    platform::handle_close(h);
    return ok;
}

inline uint64_t now_us() { return platform::monotonic_us(); }

template <typename Pred>
bool wait_for(Pred pred, uint64_t ms = 5000) {
    uint64_t end = now_us() + ms * 1000;
    while (!pred()) {
        if (now_us() > end) return false;
        platform::sleep_us(100);
    }
    return true;
}

// Ready threads, as the status text lists them.
inline int ready_count() {
    static char buffer[64 * 1024];
    guest::vcpu_format_status(buffer, sizeof buffer);
    int n = 0;
    for (const char* p = buffer; (p = std::strstr(p, "ready tid")) != nullptr; ++p) ++n;
    return n;
}

// The holder line of the status text; false when it does not parse.
struct HolderLine {
    unsigned long tid = 0;
    int priority = 0;
    long long ms = 0;  // how long it has held
    int preempt = 0, redirected = 0, in_exception = 0, depth = 0;
};
inline bool holder_line(HolderLine* h) {
    char buffer[4096];
    guest::vcpu_format_status(buffer, sizeof buffer);
    return std::sscanf(buffer,
                       "[VCPU] holder tid %lu prio %d for %lld ms, preempt %d redirected %d in_exception %d depth %d",
                       &h->tid, &h->priority, &h->ms, &h->preempt, &h->redirected, &h->in_exception, &h->depth) == 7;
}

// How long thread tid has been ready (ms), from the status text; -1 when it
// is not listed as ready.
inline long long ready_ms(uint32_t tid) {
    static char buffer[64 * 1024];
    guest::vcpu_format_status(buffer, sizeof buffer);
    for (const char* p = buffer; (p = std::strstr(p, "ready tid")) != nullptr; ++p) {
        unsigned long t = 0;
        int prio = 0;
        long long ms = 0;
        if (std::sscanf(p, "ready tid %lu prio %d for %lld ms", &t, &prio, &ms) == 3 && t == tid) return ms;
    }
    return -1;
}

// A little busy work the compiler keeps.
inline std::atomic<int> burn_sink{0};
inline void burn(int n) {
    for (int k = 0; k < n; ++k) burn_sink.store(k, std::memory_order_relaxed);
}

// Guest-shaped busy work: a loop in this program's code that any
// preemption may interrupt.
inline void spin_until(const std::atomic<bool>& flag, std::atomic<uint64_t>* count = nullptr) {
    while (!flag.load(std::memory_order_relaxed))
        if (count) count->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vcpu_test
