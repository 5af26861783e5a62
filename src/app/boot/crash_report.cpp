#include "app/boot/crash_report.h"

#include <algorithm>
#include <cstdarg>

#include "app/boot/boot_services.h"
#include "guest/context.h"
#include "guest/dispatch.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "platform/symbols.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace {

constexpr int kStackWordsScanned = 256;
constexpr int kReturnLinesMax = 24;
constexpr int kRawWords = 20;

// A fixed buffer: the report is built without the heap and without the stdio
// lock, either of which the faulting code may hold.
struct ReportText {
    char* buffer;
    size_t size;
    size_t length = 0;
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

void ReportText::add(const char* format, ...) {
    if (length + 1 >= size) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer + length, size - length, format, args);
    va_end(args);
    if (n > 0) length = std::min(size - 1, length + static_cast<size_t>(n));
}

// A guest word that may be read without faulting again inside the handler.
bool read_guest_word(uint32_t address, uint32_t* value) {
    if (guest::guest_base == nullptr || !xbox_IsMappedDword(address)) return false;
    *value = guest::ld32(address);
    return true;
}

// Inside the translated code's address range, ends excluded.
bool looks_like_return_address(uint32_t word) {
    return word > guest::kFlatDispatchFirst && word < guest::kFlatDispatchLast;
}

void add_guest_stack(ReportText& out, uint32_t esp) {
    out.add("  guest stack (return addresses, innermost first):\n");
    int found = 0;
    for (int i = 0; i < kStackWordsScanned && found < kReturnLinesMax; ++i) {
        uint32_t word = 0;
        if (!read_guest_word(esp + 4u * i, &word)) break;
        if (!looks_like_return_address(word)) continue;
        out.add("    [esp+%-4d] 0x%08X\n", 4 * i, word);
        ++found;
    }
    if (found) return;
    out.add("    (no return addresses in range)\n  recent ICALL targets:");
    const guest::IcallRecentTargets& ring = guest::icall_recent;
    for (int k = 0; k < 16; ++k) out.add(" %08X", ring.ring[(ring.counter + k) & 15]);
    out.add("\n");
    for (int i = 0; i < kRawWords; ++i) {
        uint32_t word = 0;
        if (!read_guest_word(esp + 4u * i, &word)) break;
        out.add("    raw[esp+%-4d] 0x%08X\n", 4 * i, word);
    }
}

}  // namespace

size_t crash_format_report(char* buffer, size_t size, uintptr_t rip, uintptr_t fault, bool write) {
    if (size == 0) return 0;
    buffer[0] = '\0';
    ReportText out{buffer, size};
    const guest::GuestContext& c = guest::ctx();
    const uintptr_t base = reinterpret_cast<uintptr_t>(guest::guest_base);
    out.add("[CRASH] Access violation at RIP=0x%llX, fault addr=0x%llX (%s)\n", static_cast<unsigned long long>(rip),
            static_cast<unsigned long long>(fault), write ? "write" : "read");
    out.add("  Xbox VA of fault: 0x%08X\n", static_cast<uint32_t>(fault - base));
    out.add("  Xbox regs: eax=%08X ecx=%08X edx=%08X ebx=%08X\n", c.eax, c.ecx, c.edx, c.ebx);
    out.add("             esi=%08X edi=%08X esp=%08X\n", c.esi, c.edi, c.esp);
    platform::SymbolInfo symbol;
    if (platform::symbol_lookup(rip, &symbol)) {
        if (symbol.name[0]) out.add("  in %s+0x%llX\n", symbol.name, static_cast<unsigned long long>(symbol.offset));
        out.add("  in module %s+0x%llX\n", symbol.module, static_cast<unsigned long long>(symbol.module_offset));
    }
    if (guest::guest_base != nullptr && c.esp != 0) add_guest_stack(out, c.esp);
    return out.length;
}

platform::TrapResult crash_handler(platform::TrapInfo& info) {
    guest::vcpu_unwind_redirect(info);
    if (info.kind != platform::TrapKind::AccessViolation) return platform::TrapResult::Pass;

    // Faults in an emulated device's register pages belong to that device.
    const uintptr_t base = reinterpret_cast<uintptr_t>(guest::guest_base);
    const uint32_t guest_address = static_cast<uint32_t>(info.fault_address - base);
    if (base != 0 && info.fault_address >= base && info.fault_address - base < guest::kGuestWindowSize &&
        boot_services().usb_trap_access(info.context, info.fault_address, guest_address, info.is_write))
        return platform::TrapResult::Continue;

    const uintptr_t rip = platform::ctx_ip(info.context);
    if (boot_services().gpu_stop_requested()) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "[CRASH] at RIP=0x%llX while the renderer's message is up: this thread waits\n",
                      static_cast<unsigned long long>(rip));
        platform::log_unlocked(line);
        for (;;) platform::sleep_ms(1000);
    }
    char report[kCrashReportCapacity];
    crash_format_report(report, sizeof report, rip, info.fault_address, info.is_write);
    platform::log_unlocked(report);
    return platform::TrapResult::Pass;
}

bool crash_handler_install() {
    static const bool installed =
        platform::trap_install() && platform::trap_add_handler(crash_handler, platform::kTrapOrderCrash) > 0;
    return installed;
}
