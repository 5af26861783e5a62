// First layer: timers, DPCs, interrupt objects, IRQL and clocks.
#include "kernel/timers.h"

#include <cstdio>

#include "guest/translated.h"
#include "kernel/exports.h"
#include "kernel/handles.h"
#include "kernel/interrupts.h"
#include "kernel/irql.h"
#include "kernel/kernel_time.h"
#include "kernel/waits.h"
#include "kernel/xbox_interrupts.h"
#include "kernel/xbox_sync.h"
#include "platform/time.h"

using namespace guest;

namespace {

uint32_t arg(uint32_t index) { return ld32(ctx().esp + 4 * index); }
int64_t arg64(uint32_t index) { return static_cast<int64_t>(ld64(ctx().esp + 4 * index)); }

void set_edx_eax(uint64_t v) {
    GuestContext& c = ctx();
    c.eax = static_cast<uint32_t>(v);
    c.edx = static_cast<uint32_t>(v >> 32);
}

}  // namespace

void kernel_set_timer(uint32_t timer, int64_t due_time, int32_t period_ms, uint32_t dpc) {
    // Relative times count from now; absolute ones are due at once.
    const uint64_t delay = due_time < 0 ? (0 - static_cast<uint64_t>(due_time)) / 10000 : 0;
    const bool was_set = kernel_store_timer(timer, dpc, platform::tick_count_ms() + delay, period_ms);
    if (timer) {
        if (platform::Handle event = kernel_shadow_get(timer)) platform::event_reset(event);
    }
    ctx().eax = was_set ? 1 : 0;
}

namespace kernel {

void KeSaveFloatingPointState() { ctx().eax = 0; }
void KeRestoreFloatingPointState() { ctx().eax = 0; }

namespace {

// --- Timers ---

void KeInitializeTimerEx() {
    GuestContext& c = ctx();
    const uint32_t timer = arg(0);
    const uint32_t type = arg(1);
    c.eax = 0;
    if (timer == 0 || !kernel_check_guest_buffer(timer, kTimerRecordBytes, "KeInitializeTimerEx")) return;
    fill(timer, 0, kTimerRecordBytes);
    st8(timer + kDispatcherType, static_cast<uint8_t>(kNotificationTimerType + (type & 1)));
    st8(timer + kDispatcherSize, static_cast<uint8_t>(kTimerRecordBytes));
    const platform::Handle event = platform::event_create(type == 0, false);
    if (!event) {
        std::fprintf(stderr, "  [KERNEL] KeInitializeTimerEx: CreateEventW failed (error %u)\n",
                     platform::sync_last_error());
        std::fflush(stderr);
        return;
    }
    kernel_shadow_set(timer, event);
}

void KeSetTimer() { kernel_set_timer(arg(0), arg64(1), 0, arg(3)); }

void KeSetTimerEx() { kernel_set_timer(arg(0), arg64(1), static_cast<int32_t>(arg(3)), arg(4)); }

void KeCancelTimer() {
    GuestContext& c = ctx();
    const uint32_t timer = arg(0);
    const bool in_slots = kernel_forget_timer(timer);
    void* host = timer && kernel_guest_span_ok(timer, sizeof(XboxTimer)) ? host_ptr(timer) : nullptr;
    const bool in_layer = xbox_KeCancelTimer(static_cast<XboxTimer*>(host)) != 0;
    c.eax = in_slots || in_layer ? 1 : 0;
}

// --- DPCs ---

void KeInitializeDpc() {
    GuestContext& c = ctx();
    const uint32_t dpc = arg(0);
    c.eax = 0;
    if (!kernel_check_guest_buffer(dpc, kDpcRecordBytes, "KeInitializeDpc")) return;
    fill(dpc, 0, kDpcRecordBytes);
    st16(dpc + kDpcType, kDpcObjectType);
    st32(dpc + kDpcDeferredRoutine, arg(1));
    st32(dpc + kDpcDeferredContext, arg(2));
}

void KeInsertQueueDpc() { ctx().eax = kernel_queue_dpc(arg(0), arg(1), arg(2)) ? 1 : 0; }

void KeRemoveQueueDpc() { ctx().eax = kernel_dequeue_dpc(arg(0)) ? 1 : 0; }

// --- Interrupts ---

void KeSynchronizeExecution() {
    GuestContext& c = ctx();
    const uint32_t routine = arg(1);
    const uint32_t context = arg(2);
    GuestFn fn = routine ? LookupGuestFunction(routine) : nullptr;
    if (!fn) {
        std::fprintf(stderr, "  [KERNEL] KeSynchronizeExecution: routine 0x%08X not in dispatch\n", routine);
        std::fflush(stderr);
        c.eax = 0;
        return;
    }
    // The routine's eax is the result. esp is put back afterwards, so a
    // routine that pops otherwise than stdcall cannot unbalance the bridge.
    const uint32_t esp0 = c.esp;
    push32(c, context);
    push32(c, 0);
    fn();
    c.esp = esp0;
}

void KeInitializeInterrupt() {
    GuestContext& c = ctx();
    const uint32_t interrupt = arg(0);
    c.eax = 0;
    if (!kernel_check_guest_buffer(interrupt, kInterruptRecordBytes, "KeInitializeInterrupt")) return;
    fill(interrupt, 0, kInterruptRecordBytes);
    st32(interrupt + kInterruptServiceRoutine, arg(1));
    st32(interrupt + kInterruptServiceContext, arg(2));
    st32(interrupt + kInterruptVector, arg(3));
}

void KeConnectInterrupt() {
    GuestContext& c = ctx();
    const uint32_t interrupt = arg(0);
    c.eax = 1;
    if (interrupt == 0 || !kernel_guest_span_ok(interrupt, kInterruptVector + 4)) return;
    const uint32_t vector = ld32(interrupt + kInterruptVector);
    if (!kernel_connect_interrupt(vector, interrupt)) return;
    std::fprintf(stderr, "  [KERNEL] KeConnectInterrupt: vector %u -> routine 0x%08X context 0x%08X\n", vector,
                 ld32(interrupt + kInterruptServiceRoutine), ld32(interrupt + kInterruptServiceContext));
    std::fflush(stderr);
}

void KeDisconnectInterrupt() {
    const uint32_t interrupt = arg(0);
    void* host = interrupt && kernel_guest_span_ok(interrupt, kInterruptRecordBytes) ? host_ptr(interrupt) : nullptr;
    ctx().eax = xbox_KeDisconnectInterrupt(host);
}

void HalGetInterruptVector() {
    GuestContext& c = ctx();
    const uint32_t level = arg(0);
    const uint32_t irql = arg(1);
    if (irql && kernel_check_guest_buffer(irql, 1, "HalGetInterruptVector")) st8(irql, static_cast<uint8_t>(level));
    c.eax = level;
}

void HalNothing() { ctx().eax = 0; }

// --- IRQL ---

void KfRaiseIrql() {
    GuestContext& c = ctx();
    c.eax = kernel_KfRaiseIrql(static_cast<uint8_t>(c.ecx));
}

void KfLowerIrql() {
    GuestContext& c = ctx();
    kernel_KfLowerIrql(static_cast<uint8_t>(c.ecx));
    c.eax = 0;
}

void KeRaiseIrqlToDpcLevel() { ctx().eax = kernel_RaiseIrqlToDpcLevel(); }

// --- Clocks ---

void KeQueryPerformanceCounter() { set_edx_eax(kernel_qpc_counter()); }
void KeQueryPerformanceFrequency() { set_edx_eax(kernel_qpc_frequency()); }

void KeQuerySystemTime() {
    GuestContext& c = ctx();
    const uint32_t out = arg(0);
    const uint64_t t = kernel_system_time(nullptr);
    if (out && kernel_check_guest_buffer(out, 8, "KeQuerySystemTime")) st64(out, t);
    c.eax = 0;
}

void KeQueryInterruptTime() { set_edx_eax(kernel_interrupt_time()); }

void KeStallExecutionProcessor() {
    kernel_stall_us(arg(0));
    ctx().eax = 0;
}

constexpr KernelExportRow kTimerExports[] = {
    {38, HalNothing, "HalClearSoftwareInterrupt"},
    {39, HalNothing, "HalDisableSystemInterrupt"},
    {44, HalGetInterruptVector, "HalGetInterruptVector"},
    {48, HalNothing, "HalRequestSoftwareInterrupt"},
    {97, KeCancelTimer, "KeCancelTimer"},
    {98, KeConnectInterrupt, "KeConnectInterrupt"},
    {100, KeDisconnectInterrupt, "KeDisconnectInterrupt"},
    {107, KeInitializeDpc, "KeInitializeDpc"},
    {109, KeInitializeInterrupt, "KeInitializeInterrupt"},
    {113, KeInitializeTimerEx, "KeInitializeTimerEx"},
    {119, KeInsertQueueDpc, "KeInsertQueueDpc"},
    {125, KeQueryInterruptTime, "KeQueryInterruptTime"},
    {126, KeQueryPerformanceCounter, "KeQueryPerformanceCounter"},
    {127, KeQueryPerformanceFrequency, "KeQueryPerformanceFrequency"},
    {128, KeQuerySystemTime, "KeQuerySystemTime"},
    {129, KeRaiseIrqlToDpcLevel, "KeRaiseIrqlToDpcLevel"},
    {137, KeRemoveQueueDpc, "KeRemoveQueueDpc"},
    {139, KeRestoreFloatingPointState, "KeRestoreFloatingPointState"},
    {142, KeSaveFloatingPointState, "KeSaveFloatingPointState"},
    {149, KeSetTimer, "KeSetTimer"},
    {150, KeSetTimerEx, "KeSetTimerEx"},
    {151, KeStallExecutionProcessor, "KeStallExecutionProcessor"},
    {153, KeSynchronizeExecution, "KeSynchronizeExecution"},
    {160, KfRaiseIrql, "KfRaiseIrql"},
    {161, KfLowerIrql, "KfLowerIrql"},
};

}  // namespace

std::span<const KernelExportRow> timer_exports() { return kTimerExports; }

}  // namespace kernel
