// Fibers: our own user-mode context switch. A switch saves the callee-saved
// registers, the stack pointer, MXCSR and the x87 control word of the running
// fiber and loads those of the target, in a few instructions (no system call).
// Stacks come from mmap with an inaccessible guard page below them. Switches are
// annotated for AddressSanitizer when it is on.
#pragma once

#include <cstddef>

namespace platform {

struct Fiber;

// The routine a created fiber starts in. It must never return (there is
// nothing to return to): it switches away for the last time instead. A return
// ends the process with a message.
using FiberEntry = void (*)(void* arg);

inline constexpr size_t kFiberDefaultStack = 1u << 20;

// Makes the calling thread a fiber so it can switch to others; returns the
// thread's own fiber (the same one on every call from that thread).
Fiber* fiber_convert_thread();
// The fiber the calling thread runs, or null before fiber_convert_thread.
Fiber* fiber_current();
// A new fiber with a stack of stack_size bytes (rounded up to pages; 0 takes
// kFiberDefaultStack) that starts in entry(arg) on its first switch. It
// starts with the creating thread's MXCSR and x87 control word. Null when the
// stack cannot be mapped.
Fiber* fiber_create(size_t stack_size, FiberEntry entry, void* arg);
// Frees a fiber that is not running on any thread. A converted thread's fiber
// frees only its record (not the thread's stack). Deleting the caller's own
// running fiber ends the process.
void fiber_delete(Fiber* f);
// Switches the calling thread (which must be a fiber) to `to`, which must not
// be running. Returns when some thread switches back to the caller's fiber.
void fiber_switch(Fiber* to);

void* fiber_arg(const Fiber* f);
bool fiber_is_thread_fiber(const Fiber* f);
// The fiber's stack: [lo, hi). For a converted thread, the thread's stack.
void fiber_stack(const Fiber* f, void** lo, size_t* size);

}  // namespace platform
