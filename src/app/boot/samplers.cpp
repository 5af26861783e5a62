#include "app/boot/samplers.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "app/boot/boot_services.h"
#include "guest/context.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "kernel/interrupts.h"
#include "platform/env.h"
#include "platform/symbols.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace {

constexpr uint32_t kDefaultRangeLength = 0x40;

// A hexadecimal number at p ("0x" optional); null when there is none or it
// does not fit 32 bits.
const char* parse_hex(const char* p, const char* end, uint32_t* out) {
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && end - p > 2 &&
        std::isxdigit(static_cast<unsigned char>(p[2])))
        p += 2;
    uint64_t value = 0;
    const char* start = p;
    while (p < end && std::isxdigit(static_cast<unsigned char>(*p))) {
        const char ch = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        value = value * 16 + static_cast<uint64_t>(ch <= '9' ? ch - '0' : ch - 'a' + 10);
        if (value > UINT32_MAX) return nullptr;
        ++p;
    }
    if (p == start) return nullptr;
    *out = static_cast<uint32_t>(value);
    return p;
}

bool guest_word(uint32_t address, uint32_t* value) {
    if (guest::guest_base == nullptr || !xbox_IsMappedDword(address)) return false;
    *value = guest::atomic32(address).load(std::memory_order_relaxed);
    return true;
}

}  // namespace

std::vector<GuestRange> parse_guest_ranges(const char* text, size_t max_chars) {
    std::vector<GuestRange> out;
    if (text == nullptr) return out;
    const char* end = text + strnlen(text, max_chars);
    for (const char* p = text; p < end;) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
        const char* entry_end = comma ? comma : end;
        while (p < entry_end && std::isspace(static_cast<unsigned char>(*p))) ++p;
        GuestRange r{0, kDefaultRangeLength};
        const char* q = parse_hex(p, entry_end, &r.address);
        bool ok = q != nullptr;
        if (ok && q < entry_end && *q == ':') {
            q = parse_hex(q + 1, entry_end, &r.length);
            ok = q != nullptr;
        }
        while (ok && q < entry_end && std::isspace(static_cast<unsigned char>(*q))) ++q;
        if (ok && q == entry_end && r.length != 0) out.push_back(r);
        p = comma ? comma + 1 : end;
    }
    return out;
}

void mem_tracer_pass(MemTraceState& state, const std::vector<GuestRange>& ranges, uint64_t elapsed_ms,
                     std::FILE* out) {
    size_t slot = 0;
    for (const GuestRange& r : ranges) {
        for (uint64_t offset = 0; offset < r.length && slot < kMemTraceWords; offset += 4, ++slot) {
            const uint32_t address = static_cast<uint32_t>(r.address + offset);
            uint32_t value = 0;
            if (!guest_word(address, &value)) continue;
            if (value == state.words[slot]) continue;
            std::fprintf(out, "[MEMT] %llu %08X: %08X -> %08X\n", static_cast<unsigned long long>(elapsed_ms),
                         address, state.words[slot], value);
            state.words[slot] = value;
        }
    }
    std::fflush(out);
}

uint32_t mem_tracer(void*) {
    platform::thread_set_name("mem-tracer");
    static MemTraceState state;
    const uint64_t start = platform::tick_count_ms();
    for (;;) {
        const uint64_t elapsed = platform::tick_count_ms() - start;
        if (elapsed >= 20000) break;
        if (guest::guest_base != nullptr)
            mem_tracer_pass(state, parse_guest_ranges(platform::env_get("VLK_MEM_TRACE"), 511), elapsed, stderr);
        guest::vcpu_Sleep(50);
    }
    return 0;
}

namespace {

constexpr size_t kModulesMax = 256;
constexpr size_t kThreadTextLimit = 61440;
constexpr size_t kMemTextLimit = 65279;
constexpr int kFramesMax = 20;

void append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& text, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    text += line;
}

}  // namespace

std::string hang_sample_text() {
    std::string text;
    static platform::ModuleInfo modules[kModulesMax];
    const size_t module_count = platform::module_list(modules, kModulesMax);

    uint32_t tids[1024];
    const size_t thread_count = platform::process_thread_ids(tids, 1024);
    const uint32_t self = platform::thread_current_id();
    for (size_t t = 0; t < thread_count && text.size() < kThreadTextLimit; ++t) {
        if (tids[t] == self) continue;
        uintptr_t frames[kFramesMax];
        const size_t n = platform::thread_backtrace(tids[t], frames, kFramesMax, 250);
        append(text, "[HANG] thread %u:", tids[t]);
        if (n == 0) text += " (no answer)";
        for (size_t f = 0; f < n; ++f) {
            const platform::ModuleInfo* holder = nullptr;
            for (size_t m = 0; m < module_count && !holder; ++m)
                if (frames[f] >= modules[m].base && frames[f] - modules[m].base < modules[m].size) holder = &modules[m];
            if (holder)
                append(text, " %s+%llx", holder->name, static_cast<unsigned long long>(frames[f] - holder->base));
            else
                append(text, " %llx", static_cast<unsigned long long>(frames[f]));
        }
        text += "\n";
    }

    char line[1024];
    line[0] = '\0';
    // The GPU model's line (nothing before it has started).
    if (boot_services().nv2a_format_status(line, sizeof line) > 0) {
        text += line;
        text += "\n";
    }
    append(text, "[HANG] kernel interrupt lines raised %08X\n", kernel_irq_lines());
    guest::vcpu_format_status(line, sizeof line);
    text += line;
    if (text.empty() || text.back() != '\n') text += "\n";

    for (const GuestRange& r : parse_guest_ranges(platform::env_get("VLK_HANG_MEM"), 4096)) {
        for (uint64_t offset = 0; offset < r.length && text.size() <= kMemTextLimit; offset += 32) {
            append(text, "[MEM] %08X:", static_cast<uint32_t>(r.address + offset));
            for (uint64_t w = offset; w < offset + 32 && w < r.length; w += 4) {
                uint32_t value = 0;
                if (guest_word(static_cast<uint32_t>(r.address + w), &value))
                    append(text, " %08X", value);
                else
                    text += " --------";
            }
            text += "\n";
        }
    }
    return text;
}

uint32_t hang_sampler(void* delay_seconds) {
    platform::thread_set_name("hang-sampler");
    const intptr_t delay = reinterpret_cast<intptr_t>(delay_seconds);
    // Whole seconds, in sleeps short of the infinite time-out.
    for (intptr_t left = delay; left > 0; left -= 1000)
        guest::vcpu_Sleep(static_cast<uint32_t>(std::min<intptr_t>(left, 1000)) * 1000u);
    for (int sample = 1; sample <= 3; ++sample) {
        if (sample > 1) guest::vcpu_Sleep(3000);
        const std::string text = hang_sample_text();
        std::fprintf(stderr, "[HANG] sample %d\n%s", sample, text.c_str());
        std::fflush(stderr);
    }
    return 0;
}
