// The one header every translated function, runtime override and kernel export
// includes: context, guest memory, calls and returns, x87. docs/translated-code.md
// shows the idiom with an example.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "guest/context.h"
#include "guest/dispatch.h"
#include "guest/function.h"
#include "guest/memory.h"
#include "guest/x87.h"

namespace guest {

// An instruction without a translation: logged (at most 50 times), a no-op
// unless RECOMP_UNIMPL_TRAP is on.
void recomp_unimplemented(const char* text, uint32_t address);

// The entry check alone, for host code that stands in for a guest function
// without being a row of a library (tests' doubles):
//   GUEST_ENTRY(0x123450);
// returns from the function when the entry hook has run it. Translated
// functions get theirs from GUEST_FUNCTION (guest/function.h).
#define GUEST_ENTRY(address)                                                        \
    do {                                                                            \
        if (::guest::detail::entry_taken(address)) return;                          \
    } while (0)

// Guest push/pop of a dword.
inline void push32(GuestContext& c, uint32_t v) {
    c.esp -= 4;
    st32(c.esp, v);
}
inline uint32_t pop32(GuestContext& c) {
    uint32_t v = ld32(c.esp);
    c.esp += 4;
    return v;
}

// Stack arguments: stack n (1, 2, ...) is the dword at [esp + 4n], above the
// return address, as the function finds it on entry. arg_slot gives its
// address (for a function that writes the slot or reads it otherwise than as
// a dword or an f32); arg32 and argf read it.
inline uint32_t arg_slot(const GuestContext& c, uint32_t n) { return c.esp + 4 * n; }
inline uint32_t arg32(const GuestContext& c, uint32_t n) { return ld32(arg_slot(c, n)); }
inline float argf(const GuestContext& c, uint32_t n) { return ldf(arg_slot(c, n)); }

// Direct call of a translated function: push the return address, host call.
// The callee removes the return address and its stdcall argument bytes.
inline void call(GuestContext& c, GuestFn fn, uint32_t ret_addr) {
    push32(c, ret_addr);
    fn();
}

// Return: ret (argument_bytes = 0) or ret n.
inline void ret(GuestContext& c, uint32_t argument_bytes = 0) { c.esp += 4 + argument_bytes; }

// Resolution shared by dispatched calls and jumps: the table (where the
// runtime's overrides stand in place of the translations they replace), then
// the kernel bridge.
inline GuestFn resolve(uint32_t target) {
    if (__builtin_expect(icall_hist_enabled, 0)) icall_hist_record(target);
    GuestFn fn;
    if (__builtin_expect(detail::flat_table != nullptr, 1)) {
        uint32_t d = target - kFlatDispatchFirst;
        fn = d < kFlatDispatchSlots ? detail::flat_table[d] : nullptr;
    } else {
        fn = detail::bisect(target);
    }
    if (!fn && kernel_thunk_resolver) fn = kernel_thunk_resolver(target);
    return fn;
}

// Dispatched call (indirect calls and calls to functions the runtime may
// replace). A target that is not code, or that resolves to nothing, behaves as
// a function that returned 0 and popped nothing.
inline void call_dispatch(GuestContext& c, uint32_t target, uint32_t ret_addr) {
    uint32_t esp0 = c.esp;
    push32(c, ret_addr);
    icall_recent.ring[icall_recent.counter & 15] = target;
    icall_recent.counter++;
    icall_recent.total++;
    if (target < kKernelThunkBase && exec_range.hi != 0 &&
        (target < exec_range.lo || target >= exec_range.hi)) {
        icall_skip_non_code(target);
        c.esp = esp0;
        c.eax = 0;
        return;
    }
    GuestFn fn = resolve(target);
    if (__builtin_expect(fn != nullptr, 1)) {
        fn();
        return;
    }
    icall_report_unresolved(target);
    c.esp = esp0;
    c.eax = 0;
}

// Tail jump into another function: restore seh_ebp to its entry value, then
//   return tail_jump(c, entry_seh_ebp, Target);
inline void tail_jump(GuestContext& c, uint32_t entry_seh_ebp, GuestFn fn) {
    c.seh_ebp = entry_seh_ebp;
    fn();
}

// Dispatched jump (an indirect jump out of the function):
//   return jump_dispatch(c, entry_seh_ebp, target);
inline void jump_dispatch(GuestContext& c, uint32_t entry_seh_ebp, uint32_t target) {
    c.seh_ebp = entry_seh_ebp;
    GuestFn fn = resolve(target);
    if (fn) {
        fn();
        return;
    }
    icall_report_unresolved(target);
    c.esp += 4;
    c.eax = 0;
}

// mov ebp, esp: both copies of the frame pointer follow; the function keeps its
// own local copy for later uses.
inline uint32_t set_frame(GuestContext& c) {
    c.ebp = c.esp;
    c.seh_ebp = c.esp;
    return c.esp;
}

// Return stubs: a jump onto a bare return outside the function calls one of
// these (ret, ret 12, ret 20).
void ReturnStub0();
void ReturnStub12();
void ReturnStub20();

// Host side of the guest C library's setjmp/longjmp. guest_setjmp returns the
// host buffer for the guest buffer; the caller runs setjmp on it in its own
// frame. guest_longjmp returns 0 when the buffer was never registered, and
// otherwise does not return.
std::jmp_buf* guest_setjmp(uint32_t guest_jb);
int32_t guest_longjmp(uint32_t guest_jb, int32_t value);
// Forget this thread's records (a thread that starts over).
void guest_jmp_reset();

}  // namespace guest
