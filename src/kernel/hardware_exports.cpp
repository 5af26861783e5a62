// First layer: fatal-error reports, the return to the firmware, display and
// hardware exports.
#include "kernel/hardware_exports.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "guest/context.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "guest/vcpu.h"
#include "guest/watch.h"
#include "kernel/exports.h"
#include "kernel/handles.h"
#include "kernel/kernel_data.h"
#include "kernel/xbox_files.h"
#include "kernel/xbox_hal.h"
#include "platform/thread.h"

using namespace guest;

namespace {

constexpr uint32_t kStatusAccessViolation = 0xC0000005;

// Launch data page: type at 0, title id at 4, path at 8 (520 bytes), launch
// data at 1024.
constexpr uint32_t kLaunchPageBytes = 4096;
constexpr uint32_t kLaunchPathOffset = 8;
constexpr uint32_t kLaunchPathBytes = 520;
constexpr uint32_t kLaunchDataOffset = 1024;

constexpr int kLongBugCheckReports = 20;
constexpr uint32_t kKpcrIrqlOffset = 0x24;

std::atomic<KernelLaunchHook> g_launch_hook{nullptr};
std::atomic<KernelDisplayModeHandler> g_display_mode_handler{nullptr};
std::atomic<KernelFramebufferRecorder> g_framebuffer_recorder{nullptr};
std::atomic<uint32_t> g_fatal_errors{0};
std::atomic<uint32_t> g_cache_pages{16};
std::atomic<uint32_t> g_eeprom_key_block{0};

uint32_t arg(uint32_t index) { return ld32(ctx().esp + 4 * index); }

// The host address of a guest buffer the export may use: null for guest 0;
// false (after the span check's report) when it is not mapped guest memory.
bool host_buffer(uint32_t address, uint32_t length, const char* name, void** out) {
    *out = nullptr;
    if (address == 0) return true;
    if (!kernel_check_guest_buffer(address, length, name)) return false;
    *out = host_ptr(address);
    return true;
}

template <typename T>
bool host_buffer(uint32_t address, uint32_t length, const char* name, T** out) {
    void* p = nullptr;
    const bool ok = host_buffer(address, length, name, &p);
    *out = static_cast<T*>(p);
    return ok;
}

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

// The launch path from the page, at most max_chars characters (the page's 520
// bytes need not hold a terminator).
void launch_path(uint32_t page, uint32_t max_chars, char* out) {
    copy_out(out, page + kLaunchPathOffset, max_chars);
    out[max_chars] = '\0';
}

// --- Fatal errors ---

void KeBugCheck() {
    GuestContext& c = ctx();
    const uint32_t code = arg(0);
    const uint32_t n = g_fatal_errors.fetch_add(1) + 1;
    if (n <= kLongBugCheckReports) {
        const uint32_t from = kernel_guest_span_ok(c.esp - 4, 4) ? ld32(c.esp - 4) : 0;
        const uint32_t irql_at = c.fs_base + kKpcrIrqlOffset;
        const unsigned irql = kernel_guest_span_ok(irql_at, 1) ? ld8(irql_at) : 0;
        VcpuThread* self = vcpu_current();
        const int priority = self ? vcpu_priority(self) : -99;
        log_line("  [KERNEL] *** KeBugCheck: code=0x%08X *** (from 0x%08X, thread %lu, fs 0x%08X kpcr irql %u prio %d)\n",
                 code, from, static_cast<unsigned long>(platform::thread_current_id()), c.fs_base, irql, priority);
    } else {
        log_line("  [KERNEL] *** KeBugCheck: code=0x%08X ***\n", code);
    }
    c.eax = 0;
}

void KeBugCheckEx() {
    log_line("  [KERNEL] *** KeBugCheckEx: code=0x%08X (0x%08X, 0x%08X, 0x%08X, 0x%08X) ***\n", arg(0), arg(1), arg(2),
             arg(3), arg(4));
    ctx().eax = 0;
}

// --- Return to the firmware ---

void print_launch_page(uint32_t page) {
    if (page == 0) {
        log_line("  [KERNEL] no launch data page set\n");
        return;
    }
    char path[64];
    launch_path(page, 63, path);
    log_line("  [KERNEL] launch data page 0x%08X: type=%u titleid=0x%08X path='%s'\n", page, ld32(page),
             ld32(page + 4), path);
    char line[8 * 9 + 1] = {};
    for (uint32_t i = 0; i < 8; ++i)
        std::snprintf(line + 9 * i, sizeof line - 9 * i, " %08X", ld32(page + kLaunchDataOffset + 4 * i));
    log_line("  [KERNEL]   launch data:%s\n", line);
}

void print_stack_words() {
    const uint32_t esp = ctx().esp;
    log_line("  [KERNEL] exit requested, guest esp=0x%08X:\n", esp);
    for (uint32_t i = 0; i < 200; ++i) {
        const uint64_t a = static_cast<uint64_t>(esp) + 4 * i;
        if (a < 0x10000 || a + 4 > 0x4000000) break;
        const uint32_t address = static_cast<uint32_t>(a);
        if (!kernel_guest_span_ok(address, 4)) break;
        log_line("    GS %08X %08X\n", address, ld32(address));
    }
}

void HalReturnToFirmware() {
    const uint32_t routine = arg(0);
    uint32_t page = ld32(kernel_data::kLaunchDataPage);
    if (page != 0 && !kernel_guest_span_ok(page, kLaunchPageBytes)) {
        log_line("  [KERNEL] launch data page 0x%08X is not guest memory\n", page);
        page = 0;
    }
    if (page != 0) {
        if (KernelLaunchHook hook = g_launch_hook.load()) {
            char path[kLaunchPathBytes + 1];
            launch_path(page, kLaunchPathBytes, path);
            log_line("  [KERNEL] HalReturnToFirmware(%u): launching '%s'\n", routine, path);
            hook(path, host_ptr(page), kLaunchPageBytes);
            log_line("  [KERNEL] could not launch '%s'\n", path);
        }
    }
    print_launch_page(page);
    print_stack_words();
    xbox_Peek("exit peek");
    log_line("  [KERNEL] HalReturnToFirmware: routine=%u - title is exiting\n", routine);
    if (host_video_busy() != 0) {
        int waited = 0;
        while (host_video_busy() != 0 && waited <= 59949) {
            vcpu_Sleep(50);
            waited += 50;
        }
        log_line("  [KERNEL] waited %dms for the video to finish\n", waited);
    }
    xbox_HalReturnToFirmware(routine);
}

void HalInitiateShutdown() { xbox_HalInitiateShutdown(); }

void HalIsResetOrShutdownPending() { ctx().eax = xbox_HalIsResetOrShutdownPending(); }

void HalRegisterShutdownNotification() { ctx().eax = 0; }

void DbgBreakPoint() {
    xbox_DbgBreakPoint();
    ctx().eax = 0;
}

// --- Display ---

void AvSetDisplayMode() {
    const uint32_t register_base = arg(0), step = arg(1), mode = arg(2), format = arg(3), pitch = arg(4),
                   frame_buffer = arg(5);
    log_line("  [AV] SetDisplayMode mode=0x%08X format=0x%08X pitch=%u fb=0x%08X\n", mode, format, pitch,
             frame_buffer);
    const uint32_t recorded = kernel_display_frame_buffer(frame_buffer);
    if (KernelFramebufferRecorder record = g_framebuffer_recorder.load()) record(recorded, pitch);
    host_surface_hook(recorded, pitch);
    // The register base is the GPU's register aperture; the layer never reads it.
    void* base = register_base && kernel_guest_span_ok(register_base, 1) ? host_ptr(register_base) : nullptr;
    xbox_AvSetDisplayMode(base, step, mode, format, pitch, frame_buffer);
    host_display_mode_hook();
    if (KernelDisplayModeHandler handler = g_display_mode_handler.load()) handler(mode, format, pitch, frame_buffer);
    ctx().eax = 0;
}

void AvSendTVEncoderOption() {
    uint32_t* result = nullptr;
    if (!host_buffer(arg(3), 4, "AvSendTVEncoderOption", &result)) {
        ctx().eax = kStatusAccessViolation;
        return;
    }
    xbox_AvSendTVEncoderOption(nullptr, arg(1), arg(2), result);
    ctx().eax = 0;
}

void AvGetSavedDataAddress() { ctx().eax = xbox_AvGetSavedDataAddress(); }

void AvSetSavedDataAddress() {
    xbox_AvSetSavedDataAddress(arg(0));
    ctx().eax = 0;
}

// --- SMC, SMBus, PCI ---

void HalReadSMCTrayState() {
    uint32_t *state = nullptr, *count = nullptr;
    if (!host_buffer(arg(0), 4, "HalReadSMCTrayState", &state) ||
        !host_buffer(arg(1), 4, "HalReadSMCTrayState", &count)) {
        ctx().eax = kStatusAccessViolation;
        return;
    }
    if (state) *state = 0x10;
    if (count) *count = 0;
    ctx().eax = 0;
}

void HalReadSMBusValue() {
    uint32_t* value = nullptr;
    if (!host_buffer(arg(3), 4, "HalReadSMBusValue", &value)) {
        ctx().eax = kStatusAccessViolation;
        return;
    }
    ctx().eax = xbox_HalReadSMBusValue(static_cast<uint8_t>(arg(0)), static_cast<uint8_t>(arg(1)),
                                       static_cast<uint8_t>(arg(2)), value);
}

void HalWriteSMBusValue() {
    ctx().eax = xbox_HalWriteSMBusValue(static_cast<uint8_t>(arg(0)), static_cast<uint8_t>(arg(1)),
                                        static_cast<uint8_t>(arg(2)), arg(3));
}

void HalReadWritePCISpace() {
    const uint32_t length = arg(4);
    void* buffer = nullptr;
    if (!host_buffer(arg(3), length, "HalReadWritePCISpace", &buffer)) {
        ctx().eax = kStatusAccessViolation;
        return;
    }
    xbox_HalReadWritePCISpace(arg(0), arg(1), arg(2), buffer, length, static_cast<uint8_t>(arg(5)));
    ctx().eax = 0;
}

// --- Settings and clock ---

void ExQueryNonVolatileSetting() {
    const uint32_t length = arg(3);
    uint32_t *type = nullptr, *result_length = nullptr;
    void* value = nullptr;
    if (!host_buffer(arg(1), 4, "ExQueryNonVolatileSetting", &type) ||
        !host_buffer(arg(2), length, "ExQueryNonVolatileSetting", &value) ||
        !host_buffer(arg(4), 4, "ExQueryNonVolatileSetting", &result_length)) {
        ctx().eax = kStatusAccessViolation;
        return;
    }
    ctx().eax = xbox_ExQueryNonVolatileSetting(arg(0), type, value, length, result_length);
}

void ExSaveNonVolatileSetting() { ctx().eax = xbox_ExSaveNonVolatileSetting(arg(0), 0, nullptr, arg(3)); }

void NtSetSystemTime() {
    uint64_t* previous = nullptr;
    if (!host_buffer(arg(1), 8, "NtSetSystemTime", &previous)) {
        ctx().eax = kStatusAccessViolation;
        return;
    }
    ctx().eax = xbox_NtSetSystemTime(nullptr, previous);
}

// --- File-system cache, network PHY, ports, EEPROM key ---

void FscGetCacheSize() { ctx().eax = g_cache_pages.load(); }

void FscSetCacheSize() {
    g_cache_pages.store(arg(0));
    ctx().eax = 0;
}

void PhyGetLinkState() { ctx().eax = xbox_PhyGetLinkState(arg(0)); }
void PhyInitialize() { ctx().eax = xbox_PhyInitialize(arg(0), nullptr); }

void WRITE_PORT_BUFFER_USHORT() {
    xbox_WRITE_PORT_BUFFER_USHORT(arg(0), nullptr, arg(2));
    ctx().eax = 0;
}

void WRITE_PORT_BUFFER_ULONG() {
    xbox_WRITE_PORT_BUFFER_ULONG(arg(0), nullptr, arg(2));
    ctx().eax = 0;
}

void XboxEEPROMKey() {
    uint32_t block = g_eeprom_key_block.load();
    if (block == 0) {
        block = xbox_HeapAlloc(16, 16);  // zeroed
        if (block != 0) {
            uint32_t expected = 0;
            if (!g_eeprom_key_block.compare_exchange_strong(expected, block)) {
                xbox_HeapFree(block);
                block = expected;
            }
        }
    }
    ctx().eax = block;
}

}  // namespace

void kernel_set_launch_hook(KernelLaunchHook hook) { g_launch_hook.store(hook); }
void kernel_set_display_mode_handler(KernelDisplayModeHandler handler) { g_display_mode_handler.store(handler); }
void kernel_set_framebuffer_recorder(KernelFramebufferRecorder recorder) { g_framebuffer_recorder.store(recorder); }
uint32_t kernel_fatal_error_count() { return g_fatal_errors.load(); }

uint32_t kernel_display_frame_buffer(uint32_t frame_buffer) {
    return frame_buffer >= 1 && frame_buffer <= 0x7FFFFFF ? 0x80000000u + frame_buffer : frame_buffer;
}

void kernel_hardware_reset() {
    g_launch_hook.store(nullptr);
    g_display_mode_handler.store(nullptr);
    g_framebuffer_recorder.store(nullptr);
    g_fatal_errors.store(0);
    g_cache_pages.store(16);
    g_eeprom_key_block.store(0);
}

namespace kernel {

std::span<const KernelExportRow> hardware_exports() {
    static constexpr KernelExportRow kRows[] = {
        {1, AvGetSavedDataAddress, "AvGetSavedDataAddress"},
        {2, AvSendTVEncoderOption, "AvSendTVEncoderOption"},
        {3, AvSetDisplayMode, "AvSetDisplayMode"},
        {4, AvSetSavedDataAddress, "AvSetSavedDataAddress"},
        {5, DbgBreakPoint, "DbgBreakPoint"},
        {9, HalReadSMCTrayState, "HalReadSMCTrayState"},
        {24, ExQueryNonVolatileSetting, "ExQueryNonVolatileSetting"},
        {29, ExSaveNonVolatileSetting, "ExSaveNonVolatileSetting"},
        {35, FscGetCacheSize, "FscGetCacheSize"},
        {37, FscSetCacheSize, "FscSetCacheSize"},
        {45, HalReadSMBusValue, "HalReadSMBusValue"},
        {46, HalReadWritePCISpace, "HalReadWritePCISpace"},
        {47, HalRegisterShutdownNotification, "HalRegisterShutdownNotification"},
        {49, HalReturnToFirmware, "HalReturnToFirmware"},
        {50, HalWriteSMBusValue, "HalWriteSMBusValue"},
        {95, KeBugCheck, "KeBugCheck"},
        {96, KeBugCheckEx, "KeBugCheckEx"},
        {228, NtSetSystemTime, "NtSetSystemTime"},
        {252, PhyGetLinkState, "PhyGetLinkState"},
        {253, PhyInitialize, "PhyInitialize"},
        {321, XboxEEPROMKey, "XboxEEPROMKey"},
        {333, WRITE_PORT_BUFFER_USHORT, "WRITE_PORT_BUFFER_USHORT"},
        {334, WRITE_PORT_BUFFER_ULONG, "WRITE_PORT_BUFFER_ULONG"},
        {358, HalIsResetOrShutdownPending, "HalIsResetOrShutdownPending"},
        {360, HalInitiateShutdown, "HalInitiateShutdown"},
    };
    return kRows;
}

}  // namespace kernel
