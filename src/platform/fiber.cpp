#include "platform/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VLK_FIBER_ASAN 1
#else
#define VLK_FIBER_ASAN 0
#endif

extern "C" {
void vlk_fiber_swap(void** save_sp, void* load_sp);
void vlk_fiber_trampoline();
}

namespace platform {

struct Fiber {
    void* sp = nullptr;         // saved stack pointer while not running
    void* stack_lo = nullptr;   // usable stack [stack_lo, stack_lo + stack_size)
    size_t stack_size = 0;
    void* map_base = nullptr;   // mapping including the guard page (created fibers)
    size_t map_size = 0;
    FiberEntry entry = nullptr;
    void* arg = nullptr;
    bool thread_fiber = false;
};

namespace {

thread_local Fiber* t_current = nullptr;

size_t page_size() {
    static const size_t p = size_t(sysconf(_SC_PAGESIZE));
    return p;
}

[[noreturn]] void die(const char* msg) {
    std::fprintf(stderr, "%s", msg);
    std::fflush(stderr);
    std::abort();
}

// First code of every created fiber, called by the trampoline.
extern "C" [[noreturn]] void vlk_fiber_start(Fiber* f) {
#if VLK_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    f->entry(f->arg);
    die("fiber: entry routine returned\n");
}

}  // namespace

Fiber* fiber_convert_thread() {
    if (t_current) return t_current;
    auto* f = new Fiber;
    f->thread_fiber = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* lo = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &lo, &size) == 0) {
            f->stack_lo = lo;
            f->stack_size = size;
        }
        pthread_attr_destroy(&attr);
    }
    t_current = f;
    return f;
}

Fiber* fiber_current() { return t_current; }

Fiber* fiber_create(size_t stack_size, FiberEntry entry, void* arg) {
    if (!entry) return nullptr;
    size_t page = page_size();
    if (stack_size == 0) stack_size = kFiberDefaultStack;
    if (stack_size > (SIZE_MAX >> 1)) return nullptr;
    stack_size = (stack_size + page - 1) & ~(page - 1);
    size_t map_size = stack_size + page;
    void* base = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                      -1, 0);
    if (base == MAP_FAILED) return nullptr;
    if (mprotect(base, page, PROT_NONE) != 0) {
        munmap(base, map_size);
        return nullptr;
    }
    auto* f = new Fiber;
    f->map_base = base;
    f->map_size = map_size;
    f->stack_lo = static_cast<uint8_t*>(base) + page;
    f->stack_size = stack_size;
    f->entry = entry;
    f->arg = arg;

    // The frame vlk_fiber_swap pops: control words, r15, r14, r13 (the C++
    // entry), r12 (the record), rbx, rbp, then the return into the
    // trampoline, which then stands 16-byte aligned before its call.
    auto top = reinterpret_cast<uintptr_t>(f->stack_lo) + stack_size;
    auto* frame = reinterpret_cast<uint64_t*>(top - 80);
    std::memset(frame, 0, 80);
    uint32_t mxcsr = __builtin_ia32_stmxcsr();
    uint16_t fcw;
    __asm__ volatile("fnstcw %0" : "=m"(fcw));
    frame[0] = uint64_t(mxcsr) | (uint64_t(fcw) << 32);
    frame[3] = reinterpret_cast<uint64_t>(&vlk_fiber_start);
    frame[4] = reinterpret_cast<uint64_t>(f);
    frame[7] = reinterpret_cast<uint64_t>(&vlk_fiber_trampoline);
    f->sp = frame;
    return f;
}

void fiber_delete(Fiber* f) {
    if (!f) return;
    if (f == t_current) die("fiber: a fiber cannot delete itself while it runs\n");
    if (f->map_base) {
#if VLK_FIBER_ASAN
        // Frames left on a suspended fiber's stack keep their redzones
        // poisoned; the next mapping at this address must not inherit them.
        __asan_unpoison_memory_region(f->map_base, f->map_size);
#endif
        munmap(f->map_base, f->map_size);
    }
    delete f;
}

// Kept out of line so that nothing the compiler derived from the thread
// pointer before the swap is reused after it: the fiber may come back on
// another thread.
__attribute__((noinline)) void fiber_switch(Fiber* to) {
    Fiber* from = t_current;
    if (!from) die("fiber: switch from a thread that is not a fiber\n");
    if (to == from) return;
    t_current = to;
#if VLK_FIBER_ASAN
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, to->stack_lo, to->stack_size);
    vlk_fiber_swap(&from->sp, to->sp);
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#else
    vlk_fiber_swap(&from->sp, to->sp);
#endif
}

void* fiber_arg(const Fiber* f) { return f->arg; }
bool fiber_is_thread_fiber(const Fiber* f) { return f->thread_fiber; }

void fiber_stack(const Fiber* f, void** lo, size_t* size) {
    if (lo) *lo = f->stack_lo;
    if (size) *size = f->stack_size;
}

}  // namespace platform
