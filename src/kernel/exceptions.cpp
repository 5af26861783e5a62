// First layer: exception unwinding, raising, asserts and the stack-walk stubs.
// Guest exception registrations live on guest stacks and are chained from the
// first word of the thread block (fs_base + 0).
#include "kernel/exceptions.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstdio>
#include <string>

#include "guest/guest_heap.h"
#include "guest/layout_addresses.h"
#include "guest/translated.h"
#include "kernel/exports.h"
#include "kernel/handles.h"
#include "kernel/kernel_layer.h"
#include "kernel/nt_status.h"
#include "kernel/rtl_strings.h"
#include "kernel/threads.h"

using namespace guest;

namespace kernel {
namespace {

constexpr uint32_t kExceptionRecordBytes = 80;
constexpr uint32_t kContextRecordBytes = 716;
constexpr uint32_t kStatusUnwind = 0xC0000027;
constexpr uint32_t kUnwinding = 2;
constexpr uint32_t kExitUnwind = 4;
constexpr uint32_t kEndOfChain = 0xFFFFFFFF;
constexpr uint32_t kMaxUnwindFrames = 64;
constexpr uint32_t kKernelThunkLast = 0xFE0005E7;
constexpr uint32_t kFiberStackScan = 0x100000;

std::atomic<uint32_t> g_raise_count{0};

uint32_t arg(uint32_t n) { return ld32(ctx().esp + 4 * n); }

// The host function of a guest handler address, or null: the function table,
// then the kernel bridge for an import slot address.
GuestFn handler_function(uint32_t handler) {
    if (handler >= kKernelThunkBase) {
        if (handler > kKernelThunkLast || !kernel_thunk_resolver) return nullptr;
        return kernel_thunk_resolver(handler);
    }
    GuestFn fn = LookupGuestFunction(handler);
    if (!fn && kernel_thunk_resolver) fn = kernel_thunk_resolver(handler);
    return fn;
}

void RtlUnwind() {
    GuestContext& c = ctx();
    const uint32_t target = arg(0), saved_eax = c.eax, saved_esp = c.esp;
    uint32_t record = arg(2);
    const GuestStackRange stack = kernel_current_guest_stack();
    // The record and the registrations are read through the thread block; a
    // thread without one has nothing to unwind.
    if (!kernel_guest_span_ok(c.fs_base, 4)) return;
    // A record the handlers could not read is replaced by the unwind's own.
    if (record == 0 || !kernel_guest_span_ok(record, kExceptionRecordBytes)) {
        c.esp -= kExceptionRecordBytes;
        record = c.esp;
        fill(record, 0, kExceptionRecordBytes);
        st32(record, kStatusUnwind);
    }
    st32(record + 4, ld32(record + 4) | kUnwinding | (target == 0 ? kExitUnwind : 0));

    uint32_t frame = ld32(c.fs_base), previous = 0;
    for (uint32_t walked = 0; walked < kMaxUnwindFrames; ++walked) {
        if (frame == 0 || frame == kEndOfChain || frame == target || (frame & 3) != 0) break;
        if (frame < stack.low || uint64_t(frame) + 8 > stack.high) break;
        if (previous != 0 && frame <= previous) break;
        const uint32_t next = ld32(frame), handler = ld32(frame + 4);
        st32(c.fs_base, next);  // unlinked before its handler runs
        if (handler != 0) {
            if (GuestFn fn = handler_function(handler)) {
                const uint32_t before = c.esp;
                push32(c, 0);
                push32(c, 0);
                push32(c, frame);
                push32(c, record);
                call(c, fn, 0);
                // The handler leaves its arguments to the caller; a handler
                // that popped them (or more) must not move this frame's stack.
                c.esp = before;
            }
        }
        previous = frame;
        frame = next;
    }
    if (target != 0 && target != kEndOfChain) st32(c.fs_base, target);
    c.esp = saved_esp;
    c.eax = saved_eax;
}

void RtlRaiseException() {
    const uint32_t record = arg(0);
    const uint32_t code = record != 0 && kernel_guest_span_ok(record, 4) ? ld32(record) : 0;
    const uint32_t n = ++g_raise_count;
    if (n <= 10)
        std::fprintf(stderr, "  [KERNEL] RtlRaiseException: record=0x%08X code=0x%08X (#%d)\n", record, code,
                     static_cast<int>(n));
    // The arithmetic faults: the host's sticky flags would otherwise stay set.
    if (code >= 0xC0000090 && code <= 0xC0000096) std::feclearexcept(FE_ALL_EXCEPT);
    ctx().eax = kStatusSuccess;
}

// Guest text for a log line: "?" for 0, else at most 0xFFFF mapped characters.
std::string guest_text(uint32_t address) {
    if (address == 0) return "?";
    uint32_t n = guest_strlen8(address, kMaxCountedChars);
    return std::string(reinterpret_cast<const char*>(host_ptr(address)), n);
}

void RtlAssert() {
    const std::string assertion = guest_text(arg(0)), file = guest_text(arg(1));
    xbox_Log(kXboxLogError, "RTL", "RtlAssert: %s:%u %s", file.c_str(), arg(2), assertion.c_str());
    ctx().eax = kStatusSuccess;
}

void RtlCaptureContext() {
    const uint32_t record = arg(0);
    ctx().eax = kStatusSuccess;
    if (record == 0) return;
    if (!kernel_check_guest_buffer(record, kContextRecordBytes, "RtlCaptureContext")) {
        ctx().eax = kStatusAccessViolation;
        return;
    }
    fill(record, 0, kContextRecordBytes);
}

void NoFrames() { ctx().eax = 0; }

void RtlGetCallersAddress() {
    ctx().eax = kStatusSuccess;
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t out = arg(i);
        if (out != 0 && kernel_check_guest_buffer(out, 4, "RtlGetCallersAddress")) st32(out, 0);
    }
}

void RtlMapGenericMask() { ctx().eax = kStatusSuccess; }

constexpr KernelExportRow kExceptionExports[] = {
    {264, RtlAssert, "RtlAssert"},
    {265, RtlCaptureContext, "RtlCaptureContext"},
    {266, NoFrames, "RtlCaptureStackBackTrace"},
    {288, RtlGetCallersAddress, "RtlGetCallersAddress"},
    {297, RtlMapGenericMask, "RtlMapGenericMask"},
    {302, RtlRaiseException, "RtlRaiseException"},
    {312, RtlUnwind, "RtlUnwind"},
    {319, NoFrames, "RtlWalkFrameChain"},
};

}  // namespace

GuestStackRange kernel_current_guest_stack() {
    const uint32_t esp = ctx().esp;
    if (kernel_worker_stack != 0 && esp <= kernel_worker_stack + kStackTopGap &&
        esp >= kernel_worker_stack + kStackTopGap - kThreadStackSize)
        return {kernel_worker_stack + kStackTopGap - kThreadStackSize, kernel_worker_stack + kStackTopGap};
    if (esp >= kBootStackLimit && esp < kBootStackTop) return {kBootStackLimit, kBootStackTop - kStackTopGap};
    // A task fiber's stack, which the game allocated itself: live frames lie
    // between esp and the end of the block holding it.
    if (uint32_t bytes = xbox_HeapBytesFrom(esp)) return {esp, static_cast<uint32_t>(std::min<uint64_t>(uint64_t(esp) + bytes, 0xFFFFFFFF))};
    uint32_t high = esp;
    while (high - esp < kFiberStackScan && kernel_guest_span_ok(high, 0x1000 - (high & 0xFFF)))
        high = (high | 0xFFF) + 1;
    return {esp, high};
}

uint32_t kernel_raise_exception_count() { return g_raise_count.load(); }

std::span<const KernelExportRow> exception_exports() { return kExceptionExports; }

}  // namespace kernel
