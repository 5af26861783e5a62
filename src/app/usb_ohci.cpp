#include "app/usb_ohci.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/input_report.h"
#include "app/sdl_pads.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/mmio_access.h"
#include "guest/vcpu.h"
#include "kernel/interrupts.h"
#include "kernel/irql.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "platform/sync.h"
#include "platform/time.h"

const uint8_t kXboxPadDeviceDescriptor[18] = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x5E,
                                              0x04, 0x89, 0x02, 0x21, 0x01, 0x00, 0x00, 0x00, 0x01};
const uint8_t kXboxPadConfigDescriptor[32] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration
    0x09, 0x04, 0x00, 0x00, 0x02, 0x58, 0x42, 0x00, 0x00,  // interface
    0x07, 0x05, 0x81, 0x03, 0x20, 0x00, 0x04,              // interrupt IN 1
    0x07, 0x05, 0x02, 0x03, 0x20, 0x00, 0x04,              // interrupt OUT 2
};
const uint8_t kXboxPadXidDescriptor[16] = {0x10, 0x42, 0x00, 0x01, 0x01, 0x02, 0x14, 0x06,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kXboxPadInputCapabilities[20] = {0x00, 0x14, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kXboxPadOutputCapabilities[6] = {0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF};

namespace {

constexpr int kRegisterCount = 25;
constexpr int kMaxPorts = 4;
constexpr int kMaxEdsPerList = 63;
constexpr int kMaxTdsPerEd = 63;
constexpr uint32_t kPollMs = 4;
constexpr uint32_t kIdlePollLimit = 1500;
constexpr uint32_t kPadArrivalPolls = 51;
constexpr uint32_t kUnackedDeliveryLimit = 200;
constexpr uint32_t kIrqlHoldOffPolls = 500;
constexpr uint32_t kConditionStall = 4;
constexpr int kTraceRegisterLines = 600, kTraceEdLines = 60, kTraceTdLines = 80, kTraceReportLines = 4;
constexpr int kUndecodedLines = 20, kTraceIsrLines = 20;

void default_raise_irq(uint32_t line, int32_t level) { kernel_raise_irq(line, level); }
int32_t default_call_isr(uint32_t vector) { return kernel_call_isr(vector); }
constexpr UsbHooks kDefaultHooks = {default_raise_irq, default_call_isr, pad_set_rumble};
UsbHooks g_hooks = kDefaultHooks;

struct Controller {
    std::atomic<uint32_t> regs[kRegisterCount];
    std::atomic<uint32_t> reads{0}, writes{0}, undecoded{0}, acks{0};
    uint32_t pending_done = 0;  // a done list waiting for the guest to clear WDH
    bool periodic_logged = false, slot_logged = false;
    std::atomic<int> trace_reads{0}, trace_writes{0}, undecoded_lines{0};
    platform::X86FormLog undecoded_forms;
};

struct Pad {
    uint8_t address = 0, configuration = 0;
    UsbSetup setup{};
    bool setup_pending = false;
    int response_length = -1;
    int sent = 0;
    uint8_t response[64] = {};
};

Controller g_hc[2];
Pad g_pads[kUsbMaxPads];
std::atomic<bool> g_started{false}, g_enabled{false}, g_pages_closed{false};
bool g_trace = false;
int g_serviced = 0;
int g_ports = 2, g_pad_count = 1, g_first_port = 0;
int g_devices = 0;
uint32_t g_idle_polls = 0, g_arrival_polls = 0;
uint32_t g_last_pending = 0, g_last_acks = 0, g_same_deliveries = 0, g_held_off = 0;
bool g_held_logged = false, g_never_dropped_logged = false;
int g_ed_lines = 0, g_td_lines = 0, g_report_lines = 0, g_isr_lines = 0;
uint16_t g_rumble_last[kUsbMaxPads][2] = {};
// Statistics (RECOMP_USB_STATS).
bool g_stats = false;
uint64_t g_stats_last_ms = 0;
uint32_t g_periodic_transfers = 0;
unsigned long g_stat_reports = 0, g_stat_setups = 0, g_stat_out0 = 0, g_stat_outn = 0;
platform::Handle g_thread = platform::kNullHandle;
std::atomic<bool> g_stop{false};

std::atomic<uint32_t>& reg(int c, uint32_t offset) { return g_hc[c].regs[offset / 4]; }
uint32_t load(int c, uint32_t offset) { return reg(c, offset).load(std::memory_order_acquire); }

// Guest memory the descriptors point at, resolved as the game's own accesses
// are; nothing outside mapped guest memory (or inside the register pages) is
// touched.
bool guest_ok(uint32_t a, uint64_t n) {
    const uint64_t end = uint64_t(a) + (n ? n : 1);
    if (end > guest::kUsbRegistersFirst && a <= guest::kUsbRegistersLast) return false;
    return xbox_IsMappedRange(a, n);
}
uint32_t rd32(uint32_t a) {
    if (!guest_ok(a, 4)) return 0;
    uint32_t v;
    std::memcpy(&v, guest::host_ptr(a), 4);
    return v;
}
void wr32(uint32_t a, uint32_t v) {
    if (guest_ok(a, 4)) std::memcpy(guest::host_ptr(a), &v, 4);
}

void interrupt_update(int c) {
    if (!guest::vcpu_enabled()) return;
    const uint32_t ien = load(c, kHcInterruptEnable), ists = load(c, kHcInterruptStatus);
    const bool level = (ien & kOhciMasterInterruptEnable) && (ien & ists & 0x7F);
    g_hooks.raise_irq(kUsbControllerLine[c], level ? 1 : 0);
}

void init_registers() {
    for (int c = 0; c < 2; ++c) {
        Controller& h = g_hc[c];
        for (auto& r : h.regs) r.store(0);
        reg(c, kHcRevision) = 0x10;
        reg(c, kHcFmInterval) = 0x27782EDF;
        reg(c, kHcPeriodicStart) = 0x3E67;
        reg(c, kHcLSThreshold) = 0x628;
        reg(c, kHcRhDescriptorA) = uint32_t(g_ports) | 0x200;
        for (int p = 0; p < kMaxPorts; ++p) reg(c, kHcRhPortStatus1 + 4 * p) = p < g_ports ? 0x100 : 0;
        h.reads = 0;
        h.writes = 0;
        h.undecoded = 0;
        h.acks = 0;
        h.pending_done = 0;
        h.periodic_logged = h.slot_logged = false;
        h.trace_reads = 0;
        h.trace_writes = 0;
        h.undecoded_lines = 0;
        h.undecoded_forms.reset();
    }
}

int controller_of(uint32_t address) {
    for (int c = 0; c < 2; ++c)
        if (address >= kUsbControllerBase[c] && address - kUsbControllerBase[c] < kUsbPageSize) return c;
    return -1;
}

// The register file as the decoder's device.
class RegisterPage final : public platform::X86Device {
public:
    explicit RegisterPage(int c) : c_(c) {}
    uint64_t read(uint64_t offset, unsigned size) override {
        return usb_register_read(c_, static_cast<uint32_t>(offset), size);
    }
    void write(uint64_t offset, uint64_t value, unsigned size) override {
        usb_register_write(c_, static_cast<uint32_t>(offset), static_cast<uint32_t>(value), size);
    }

private:
    int c_;
};

void write_port(int c, int port, uint32_t v) {
    if (port >= g_ports) return;
    std::atomic<uint32_t>& r = reg(c, kHcRhPortStatus1 + 4 * uint32_t(port));
    uint32_t s = r.load() & ~(v & 0xFFFF0000u);
    if (v & 0x100) s |= 0x100;
    if (v & 0x200) s &= ~0x100u;
    if ((v & 0x2) && (s & 1)) s |= 0x2;
    if ((v & 0x1) && !(v & 0x2)) s &= ~0x2u;
    if (v & 0x10) {
        if (s & 1) s |= 0x2;
        s |= 0x100000;
        reg(c, kHcInterruptStatus).fetch_or(kOhciRootHubStatusChange);
    }
    r.store(s);
}

void attach(int c, int port) {
    reg(c, kHcRhPortStatus1 + 4 * uint32_t(port)).fetch_or(0x10001);
    reg(c, kHcInterruptStatus).fetch_or(kOhciRootHubStatusChange);
    ++g_devices;
}

// --- The schedule ---

void retire(uint32_t td, uint32_t w0, uint32_t cbp, int length, int n, uint32_t cc, uint32_t& done) {
    wr32(td + 4, n < length ? cbp + uint32_t(n) : 0);
    wr32(td, (w0 & 0x0FFFFFFFu) | (cc << 28));
    wr32(td + 8, done);
    done = td;
}

int pad_for_address(uint32_t address) {
    for (int i = 0; i < g_devices && i < kUsbMaxPads; ++i)
        if (g_pads[i].address == address) return i;
    return -1;
}

// One TD; returns the condition code.
uint32_t transfer(int c, int pad, uint32_t endpoint, uint32_t dp, uint32_t cbp, int length, int& n) {
    n = 0;
    if (pad < 0) return 0;
    Pad& d = g_pads[pad];
    if (dp == 0) {  // SETUP
        if (length < 8 || !guest_ok(cbp, 8)) return 0;
        const uint8_t* b = guest::host_ptr(cbp);
        d.setup = {b[0], b[1], uint16_t(b[2] | b[3] << 8), uint16_t(b[4] | b[5] << 8), uint16_t(b[6] | b[7] << 8)};
        d.setup_pending = true;
        d.response_length = -1;
        d.sent = 0;
        n = 8;
        ++g_stat_setups;
        if (g_trace)
            std::fprintf(stderr, "  [OHCI%d] SETUP %02X %02X value %04X index %04X len %u\n", c, d.setup.request_type,
                         d.setup.request, d.setup.value, d.setup.index, d.setup.length);
        return 0;
    }
    if (dp == 2 && endpoint != 0) {  // interrupt IN: the input report
        uint8_t report[kXboxPadReportBytes];
        xbox_pad_input_report(pad, report, sizeof report);
        ++g_stat_reports;
        const int want = std::min<int>(int(kXboxPadReportBytes), length);
        if (want > 0 && guest_ok(cbp, uint64_t(want))) {
            std::memcpy(guest::host_ptr(cbp), report, size_t(want));
            n = want;
        }
        if (g_trace && g_report_lines < kTraceReportLines) {
            ++g_report_lines;
            std::fprintf(stderr, "  [OHCI%d] report -> cbp %08X (resolved %08X)\n", c, cbp, cbp);
        }
        return 0;
    }
    if (dp == 2) {  // IN on endpoint 0: the control response
        if (!d.setup_pending) return 0;
        if (d.response_length < 0) {
            d.response_length = xbox_pad_control_request(pad, d.setup, d.response, sizeof d.response);
            if (d.response_length < 0) {
                std::fprintf(stderr, "  [OHCI%d] STALL: unhandled control request %02X %02X value %04X index %04X len %u\n",
                             c, d.setup.request_type, d.setup.request, d.setup.value, d.setup.index, d.setup.length);
                d.setup_pending = false;
                return kConditionStall;
            }
        }
        const int take = std::max(0, std::min(d.response_length - d.sent, length));
        if (take > 0 && guest_ok(cbp, uint64_t(take))) std::memcpy(guest::host_ptr(cbp), d.response + d.sent, size_t(take));
        d.sent += take;
        n = take;
        if (g_trace) std::fprintf(stderr, "  [OHCI%d] IN ep0 %d bytes (%d/%d)\n", c, n, d.sent, d.response_length);
        return 0;
    }
    // OUT
    if (length >= 6 && guest_ok(cbp, uint64_t(length))) {
        const bool set_report = d.setup_pending && d.setup.request_type == 0x21 && d.setup.request == 0x09;
        if (endpoint != 0 || set_report) xbox_pad_output_report(pad, guest::host_ptr(cbp), size_t(length));
    }
    ++(endpoint == 0 ? g_stat_out0 : g_stat_outn);
    if (endpoint == 0) d.setup_pending = false;
    n = length;
    return 0;
}

int process_ed_list(int c, uint32_t first, uint32_t& done) {
    int retired = 0;
    uint32_t ed = first & ~0xFu;
    for (int e = 0; e < kMaxEdsPerList; ++e) {
        if (!guest_ok(ed, 16)) break;
        const uint32_t info = rd32(ed), tail = rd32(ed + 4) & ~0xFu, next = rd32(ed + 12) & ~0xFu;
        uint32_t head = rd32(ed + 8);
        if (g_trace && g_ed_lines < kTraceEdLines) {
            ++g_ed_lines;
            std::fprintf(stderr, "  [OHCI%d] ED %08X info=%08X head=%08X tail=%08X next=%08X\n", c, ed, info, head,
                         tail, next);
        }
        if (!(head & 1) && !(info & (1u << 14))) {
            const uint32_t address = info & 0x7F, endpoint = (info >> 7) & 0xF;
            const int pad = pad_for_address(address);
            bool changed = false;
            for (int t = 0; t < kMaxTdsPerEd && (head & ~0xFu) != tail; ++t) {
                const uint32_t td = head & ~0xFu;
                if (!guest_ok(td, 16)) break;
                const uint32_t w0 = rd32(td), cbp = rd32(td + 4), next_td = rd32(td + 8), be = rd32(td + 12);
                const uint32_t dp = (w0 >> 19) & 3;
                const int length = cbp ? int(be - cbp + 1) : 0;
                if (g_trace && g_td_lines < kTraceTdLines) {
                    ++g_td_lines;
                    std::fprintf(stderr, "  [OHCI%d] TD %08X dp=%u ep=%u cbp=%08X be=%08X len=%d\n", c, td, dp,
                                 endpoint, cbp, be, length);
                }
                int n = 0;
                const uint32_t cc = transfer(c, pad, endpoint, dp, cbp, length, n);
                retire(td, w0, cbp, length, n, cc, done);
                ++retired;
                changed = true;
                head = (next_td & ~0xFu) | (head & 2) | (cc == kConditionStall ? 1 : 0);
                if (cc == kConditionStall) break;
            }
            if (changed) wr32(ed + 8, head);
        }
        if (next < 16) break;
        ed = next;
    }
    return retired;
}

// The statistics line, at most every 5 s.
void print_stats_line(int c, uint32_t hcca) {
    const uint64_t now = platform::tick_count_ms();
    if (g_stats_last_ms && now - g_stats_last_ms < 5000) return;
    g_stats_last_ms = now;
    char line[1024];
    int len = std::snprintf(line, sizeof line,
                            "  [OHCI%d] stats: %u periodic transfers; reports %lu setups %lu out0 %lu outN %lu; "
                            "ctl=%08X ien=%08X ists=%08X irql-depth=%d cmd=%08X ctlhead=%08X",
                            c, g_periodic_transfers, g_stat_reports, g_stat_setups, g_stat_out0, g_stat_outn,
                            load(c, kHcControl), load(c, kHcInterruptEnable), load(c, kHcInterruptStatus),
                            kernel_irql_raised_count(), load(c, kHcCommandStatus), load(c, kHcControlHeadED));
    auto add = [&](const char* format, uint32_t ed) {
        if (len < 0 || size_t(len) >= sizeof line) return;
        len += std::snprintf(line + len, sizeof line - size_t(len), format, ed, rd32(ed), rd32(ed + 8), rd32(ed + 4));
    };
    uint32_t ed = load(c, kHcControlHeadED) & ~0xFu;
    for (int i = 0; i < 4 && ed >= 16 && guest_ok(ed, 16); ++i, ed = rd32(ed + 12) & ~0xFu)
        add(" [cED %08X info=%08X head=%08X tail=%08X]", ed);
    uint32_t seen[8];
    int distinct = 0;
    for (uint32_t i = 0; i < 32 && distinct < 8; ++i) {
        ed = rd32(hcca + 4 * i) & ~0xFu;
        for (int n = 0; n < kMaxEdsPerList && ed >= 16 && guest_ok(ed, 16) && distinct < 8; ++n) {
            if ((rd32(ed) & 0x7FF) && std::find(seen, seen + distinct, ed) == seen + distinct) {
                seen[distinct++] = ed;
                add(" | ED %08X info=%08X head=%08X tail=%08X", ed);
            }
            ed = rd32(ed + 12) & ~0xFu;
        }
    }
    std::fprintf(stderr, "%s\n", line);
    if (kernel_irql_raised()) kernel_report_irql_holders();
}

void run_schedule(int c) {
    Controller& h = g_hc[c];
    const uint32_t control = load(c, kHcControl), hcca = load(c, kHcHCCA);
    uint32_t done = 0;
    if (control & kOhciPeriodicListEnable) {
        if (!h.periodic_logged) {
            h.periodic_logged = true;
            std::fprintf(stderr, "  [OHCI%d] periodic list enabled (HcControl=%08X HCCA=%08X)\n", c, control, hcca);
        }
        if (hcca)
            for (uint32_t i = 0; i < 32; ++i) {
                const uint32_t ed = rd32(hcca + 4 * i);
                if (ed < 16) continue;
                if (!h.slot_logged) {
                    h.slot_logged = true;
                    std::fprintf(stderr, "  [OHCI%d] periodic slot %u -> ED %08X info=%08X\n", c, i, ed, rd32(ed & ~0xFu));
                }
                g_periodic_transfers += uint32_t(process_ed_list(c, ed, done));
            }
        if (g_stats) print_stats_line(c, hcca);
    }
    if ((control & kOhciBulkListEnable) && process_ed_list(c, load(c, kHcBulkHeadED), done))
        reg(c, kHcCommandStatus).fetch_and(~0x04u);
    if ((control & kOhciControlListEnable) && process_ed_list(c, load(c, kHcControlHeadED), done))
        reg(c, kHcCommandStatus).fetch_and(~0x02u);

    // The done queue: a list that waited for the guest joins this one.
    if (done && h.pending_done) {
        uint32_t last = done;
        for (int i = 0; i < 1024; ++i) {
            const uint32_t next = rd32(last + 8) & ~0xFu;
            if (!next) break;
            last = next;
        }
        wr32(last + 8, h.pending_done);
        h.pending_done = 0;
    } else if (!done) {
        done = h.pending_done;
        h.pending_done = 0;
    }
    if (!done) return;
    if (load(c, kHcInterruptStatus) & kOhciWritebackDoneHead) {
        h.pending_done = done;
    } else {
        if (hcca) wr32(hcca + 0x84, done);
        reg(c, kHcDoneHead).store(done);
        reg(c, kHcInterruptStatus).fetch_or(kOhciWritebackDoneHead);
    }
}

// Interrupt delivery; false when the thread should end.
bool deliver(int c) {
    if (guest::vcpu_enabled()) {
        interrupt_update(c);
        return true;
    }
    const uint32_t ien = load(c, kHcInterruptEnable), ists = load(c, kHcInterruptStatus);
    const uint32_t pending = ien & ists & 0x7F;
    if (!pending) return true;
    if (kernel_irql_raised()) {
        if (g_held_off < kIrqlHoldOffPolls) {
            if (g_held_off++ == 0 && !g_held_logged) {
                g_held_logged = true;
                std::fprintf(stderr, "  [OHCI%d] irq held off by guest IRQL (depth %d, status=0x%02X)\n", c,
                             kernel_irql_raised_count(), pending);
            }
            return true;
        }
        if (!g_never_dropped_logged) {
            g_never_dropped_logged = true;
            std::fprintf(stderr, "  [OHCI%d] guest IRQL never dropped (depth %d); delivering anyway\n", c,
                         kernel_irql_raised_count());
        }
    } else {
        g_held_off = 0;
    }
    const uint32_t acks = g_hc[c].acks.load();
    if (pending == g_last_pending && acks == g_last_acks) {
        if (++g_same_deliveries >= kUnackedDeliveryLimit) {
            std::fprintf(stderr, "  [OHCI%d] status %08X delivered 200 times with no acknowledgement; stopping\n", c,
                         ists);
            return false;
        }
    } else {
        g_same_deliveries = 0;
    }
    g_last_pending = pending;
    g_last_acks = acks;
    if (ien & kOhciMasterInterruptEnable) {
        const int32_t r = g_hooks.call_isr(kUsbControllerLine[c]);
        if (g_trace && g_isr_lines++ < kTraceIsrLines)
            std::fprintf(stderr, "  [OHCI%d] raised %08X -> ISR %s\n", c, ists,
                         r < 0 ? "not callable" : r ? "claimed it" : "declined it");
    }
    return true;
}

uint32_t controller_thread(void*) {
    if (xbox_CreateThreadTib() == 0) {
        std::fprintf(stderr, "  [OHCI0] no TIB for the controller thread; not delivering interrupts\n");
        return 0;
    }
    while (!g_stop.load(std::memory_order_acquire)) {
        guest::vcpu_Sleep(kPollMs);
        if (g_stop.load(std::memory_order_acquire) || !usb_service_poll()) break;
    }
    return 0;
}

}  // namespace

UsbHooks& usb_hooks() { return g_hooks; }
void usb_reset_hooks() { g_hooks = kDefaultHooks; }

namespace {

// One aligned register word as a read sees it (r: the read count).
uint32_t read_word(int c, uint32_t word, uint32_t r) {
    if (word >= kUsbRegisterBytes) return 0;
    if (word == kHcFmRemaining) return (r * 977) & 0x3FFF;
    if (word == kHcFmNumber) return (r >> 3) & 0xFFFF;
    return load(c, word);
}

}  // namespace

uint32_t usb_register_read(int c, uint32_t offset, unsigned size) {
    if (c < 0 || c > 1) return 0;
    Controller& h = g_hc[c];
    const uint32_t r = h.reads.fetch_add(1, std::memory_order_relaxed) + 1;
    if (offset >= kUsbRegisterBytes) return 0;
    const uint32_t word = offset & ~3u, shift = 8 * (offset & 3);
    const uint32_t w = read_word(c, word, r);
    if (g_trace && h.trace_reads.fetch_add(1, std::memory_order_relaxed) < kTraceRegisterLines)
        std::fprintf(stderr, "  [OHCI%d] read  +0x%02X = %08X\n", c, word, w);
    // An unaligned access that runs into the next word takes its low bytes.
    uint64_t v = w >> shift;
    if (shift && (offset & 3) + size > 4) v |= uint64_t(read_word(c, word + 4, r)) << (32 - shift);
    if (size == 1) v &= 0xFF;
    else if (size == 2) v &= 0xFFFF;
    return static_cast<uint32_t>(v);
}

namespace {

// A write within one register word.
void write_word_lanes(int c, uint32_t offset, uint32_t value, unsigned size) {
    Controller& h = g_hc[c];
    const uint32_t word = offset & ~3u, shift = 8 * (offset & 3);
    const uint32_t lanes = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1) << shift;
    const uint32_t v = size >= 4 ? value : (value << shift) & lanes;
    if (g_trace && h.trace_writes.fetch_add(1, std::memory_order_relaxed) < kTraceRegisterLines)
        std::fprintf(stderr, "  [OHCI%d] write +0x%02X = %08X\n", c, word, v);
    switch (word) {
    case kHcRevision:
    case kHcFmRemaining:
    case kHcFmNumber:
        return;
    case kHcCommandStatus:
        if (v & 1) {
            reg(c, kHcCommandStatus).fetch_or(v & ~1u);
            reg(c, kHcControl).store(load(c, kHcControl) & ~kOhciStateMask);  // UsbReset
            reg(c, kHcInterruptStatus).store(0);
            reg(c, kHcInterruptEnable).store(0);
        } else {
            reg(c, kHcCommandStatus).fetch_or(v);
        }
        return;
    case kHcInterruptStatus: {
        const uint32_t before = reg(c, kHcInterruptStatus).fetch_and(~v);
        if ((v & kOhciWritebackDoneHead) && (before & kOhciWritebackDoneHead)) {
            if (const uint32_t hcca = load(c, kHcHCCA)) wr32(hcca + 0x84, 0);
            reg(c, kHcDoneHead).store(0);
        }
        h.acks.fetch_add(1);
        interrupt_update(c);
        return;
    }
    case kHcInterruptEnable:
        reg(c, kHcInterruptEnable).fetch_or(v);
        interrupt_update(c);
        return;
    case kHcInterruptDisable:
        reg(c, kHcInterruptEnable).fetch_and(~v);
        interrupt_update(c);
        return;
    case kHcRhDescriptorA: {
        const uint32_t keep = ~lanes | 0xFFu;
        reg(c, word).store((load(c, word) & keep) | (v & ~keep));
        return;
    }
    default:
        if (word >= kHcRhPortStatus1) {
            write_port(c, int((word - kHcRhPortStatus1) / 4), v);
            return;
        }
        reg(c, word).store((load(c, word) & ~lanes) | (v & lanes));
        return;
    }
}

}  // namespace

void usb_register_write(int c, uint32_t offset, uint32_t value, unsigned size) {
    if (c < 0 || c > 1) return;
    g_hc[c].writes.fetch_add(1, std::memory_order_relaxed);
    if (offset >= kUsbRegisterBytes) return;
    if ((offset & 3) + size <= 4) {
        write_word_lanes(c, offset, value, size);
        return;
    }
    // An unaligned access across two words: each word takes its bytes.
    const unsigned first = 4 - (offset & 3);
    write_word_lanes(c, offset, value & ((1u << (8 * first)) - 1), first);
    if (offset + first < kUsbRegisterBytes) write_word_lanes(c, offset + first, value >> (8 * first), size - first);
}

bool usb_is_aperture_address(uint32_t a) { return g_enabled.load(std::memory_order_acquire) && controller_of(a) >= 0; }

bool usb_mmio_read(uint32_t address, uint32_t* value) {
    const int c = controller_of(address);
    if (c < 0 || !value || !g_enabled.load(std::memory_order_acquire)) return false;
    *value = usb_register_read(c, address - kUsbControllerBase[c], 4);
    return true;
}

bool usb_mmio_write(uint32_t address, uint32_t value) {
    const int c = controller_of(address);
    if (c < 0 || !g_enabled.load(std::memory_order_acquire)) return false;
    usb_register_write(c, address - kUsbControllerBase[c], value, 4);
    return true;
}

bool usb_trap_access(void* context, uintptr_t, uint32_t guest_address, bool) {
    const int c = controller_of(guest_address);
    if (c < 0 || !g_pages_closed.load(std::memory_order_acquire) || !g_enabled.load(std::memory_order_acquire))
        return false;
    const uint32_t offset = guest_address - kUsbControllerBase[c];
    RegisterPage page(c);
    if (platform::x86_emulate_trap(context, kUsbTrapForms, offset, page) == platform::X86Status::Ok) return true;
    Controller& h = g_hc[c];
    h.undecoded.fetch_add(1, std::memory_order_relaxed);
    const uintptr_t ip = platform::ctx_ip(context);
    const auto* code = reinterpret_cast<const uint8_t*>(ip);
    const size_t n = platform::x86_readable_bytes(ip);
    if (h.undecoded_forms.first(code, n) && h.undecoded_lines.fetch_add(1) < kUndecodedLines) {
        uint8_t b[6] = {};
        for (size_t i = 0; i < 6 && i < n; ++i) b[i] = code[i];
        std::fprintf(stderr, "  [OHCI%d] undecoded access at +0x%03X: %02X %02X %02X %02X %02X %02X\n", c, offset, b[0],
                     b[1], b[2], b[3], b[4], b[5]);
    }
    return false;
}

void usb_model_init() {
    g_trace = platform::env_exists("RECOMP_USB_TRACE");
    g_stats = platform::env_exists("RECOMP_USB_STATS");
    g_stats_last_ms = 0;
    g_periodic_transfers = 0;
    g_stat_reports = g_stat_setups = g_stat_out0 = g_stat_outn = 0;
    g_serviced = platform::env_number("RECOMP_USB_HC", 0, INT32_MIN, INT32_MAX) == 1 ? 1 : 0;
    g_ports = int(platform::env_number("RECOMP_USB_NDP", 2, 1, 4));
    g_pad_count = int(platform::env_number("RECOMP_USB_PADS", 1, 1, 4));
    g_ports = std::max(g_ports, g_pad_count);
    const int64_t port = platform::env_number("RECOMP_USB_PORT", 0, 0, INT32_MAX);
    g_first_port = port < g_ports ? int(port) : g_ports - 1;
    init_registers();
    for (Pad& p : g_pads) p = Pad{};
    g_devices = 0;
    g_idle_polls = g_arrival_polls = 0;
    g_last_pending = g_last_acks = g_same_deliveries = g_held_off = 0;
    g_held_logged = g_never_dropped_logged = false;
    g_ed_lines = g_td_lines = g_report_lines = g_isr_lines = 0;
    std::memset(g_rumble_last, 0, sizeof g_rumble_last);
    g_enabled.store(true, std::memory_order_release);
}

bool usb_trap_pages(bool closed) {
    for (int c = 0; c < 2; ++c) {
        if (!xbox_ProtectPages(guest::host_ptr(kUsbControllerBase[c]), kUsbPageSize,
                               closed ? platform::Protect::None : platform::Protect::ReadWrite)) {
            if (closed) {
                std::fprintf(stderr, "  OHCI: cannot trap 0x%08X (error %lu); disabled\n", kUsbControllerBase[c],
                             static_cast<unsigned long>(errno));
                if (c == 1) xbox_ProtectPages(guest::host_ptr(kUsbControllerBase[0]), kUsbPageSize, platform::Protect::ReadWrite);
            }
            return false;
        }
    }
    g_pages_closed.store(closed, std::memory_order_release);
    return true;
}

void usb_start() {
    if (g_started.exchange(true)) return;
    if (!platform::env_exists("RECOMP_USB")) return;
    usb_model_init();
    g_enabled.store(false, std::memory_order_release);
    if (!xbox_Layout().mcpx || guest::guest_memory_base() == nullptr) {
        std::fprintf(stderr, "  OHCI: guest memory not mapped yet; disabled\n");
        return;
    }
    if (!usb_trap_pages(true)) return;
    g_enabled.store(true, std::memory_order_release);
    std::fprintf(stderr, "  OHCI: two controllers at 0x%08X and 0x%08X, %d ports each, one device on HC0 port 1\n",
                 kUsbControllerBase[0], kUsbControllerBase[1], g_ports);
    g_stop.store(false);
    g_thread = guest::vcpu_CreateThread(nullptr, 0, controller_thread, nullptr, 0, nullptr);
}

bool usb_service_poll() {
    const int c = g_serviced;
    const uint32_t control = load(c, kHcControl);
    if ((control & kOhciStateMask) != kOhciStateOperational) {
        return ++g_idle_polls < kIdlePollLimit;
    }
    const uint32_t ien = load(c, kHcInterruptEnable);
    if (!(ien & kOhciMasterInterruptEnable)) return true;

    // Pads arrive: the first once the guest listens for root-hub changes, each
    // further one 50 polls after the one before was configured.
    if (g_devices == 0) {
        if (ien & kOhciRootHubStatusChange) {
            attach(c, g_first_port);
            std::fprintf(stderr, "  [OHCI0] operational after %u ms; device arriving on port 1\n", g_idle_polls * 20);
        }
    } else if (g_devices < g_pad_count && g_pads[g_devices - 1].configuration != 0) {
        if (++g_arrival_polls >= kPadArrivalPolls) {
            g_arrival_polls = 0;
            const int port = (g_devices + g_first_port) % g_ports;
            std::fprintf(stderr, "  [OHCI0] pad %d arriving on port %u\n", g_devices + 1, unsigned(port + 1));
            attach(c, port);
        }
    }

    // One frame per millisecond of the poll.
    const uint32_t frame = (load(c, kHcFmNumber) + kPollMs) & 0xFFFF;
    reg(c, kHcFmNumber).store(frame);
    if (const uint32_t hcca = load(c, kHcHCCA)) wr32(hcca + 0x80, frame);
    reg(c, kHcInterruptStatus).fetch_or(kOhciStartOfFrame);

    if (!(load(c, kHcInterruptStatus) & kOhciWritebackDoneHead)) run_schedule(c);
    return deliver(c);
}

int xbox_pad_control_request(int pad, const UsbSetup& s, uint8_t* out, size_t capacity) {
    if (pad < 0 || pad >= kUsbMaxPads) return -1;
    Pad& d = g_pads[pad];
    const bool to_host = (s.request_type & 0x80) != 0;
    auto answer = [&](const uint8_t* data, size_t size) {
        const size_t n = std::min({size, size_t(s.length), capacity});
        if (n) std::memcpy(out, data, n);
        return int(n);
    };
    switch (s.request_type & 0x60) {
    case 0x20:  // class
        if (s.request == 1 && to_host) {
            uint8_t report[kXboxPadReportBytes];
            xbox_pad_input_report(pad, report, sizeof report);
            return answer(report, sizeof report);
        }
        return -1;
    case 0x00:  // standard
        switch (s.request) {
        case 0: {
            if (capacity < 2) return -1;
            const uint8_t zero[2] = {0, 0};
            return answer(zero, 2);
        }
        case 1:
        case 3:
        case 11:
            return 0;
        case 5:
            d.address = uint8_t(s.value & 0x7F);
            return 0;
        case 6:
            if ((s.value >> 8) == 1) return answer(kXboxPadDeviceDescriptor, sizeof kXboxPadDeviceDescriptor);
            if ((s.value >> 8) == 2) return answer(kXboxPadConfigDescriptor, sizeof kXboxPadConfigDescriptor);
            return -1;
        case 8:
            if (capacity < 1) return -1;
            return answer(&d.configuration, 1);
        case 9:
            d.configuration = uint8_t(s.value & 0xFF);
            return 0;
        default:
            return -1;
        }
    case 0x40:  // vendor
        if (!to_host) return 0;
        if (s.request == 1 && (s.value >> 8) == 1) return answer(kXboxPadInputCapabilities, sizeof kXboxPadInputCapabilities);
        if (s.request == 1 && (s.value >> 8) == 2)
            return answer(kXboxPadOutputCapabilities, sizeof kXboxPadOutputCapabilities);
        if (s.request == 6 && (s.value >> 8) == 0x42) return answer(kXboxPadXidDescriptor, sizeof kXboxPadXidDescriptor);
        return -1;
    default:
        return -1;
    }
}

void xbox_pad_output_report(int pad, const uint8_t* report, size_t length) {
    static const bool off = [] {
        const char* v = platform::env_get("RECOMP_RUMBLE");
        return v && v[0] == '0';
    }();
    static const bool log = platform::env_exists("RECOMP_RUMBLE_LOG");
    if (!report || length < 6 || report[1] < 6 || off || pad < 0 || pad >= kUsbMaxPads) return;
    const uint16_t speeds[2] = {uint16_t(report[2] | report[3] << 8), uint16_t(report[4] | report[5] << 8)};
    if (log && (speeds[0] != g_rumble_last[pad][0] || speeds[1] != g_rumble_last[pad][1]))
        std::fprintf(stderr, "[RUMBLE] pad %d: %u %u\n", pad, speeds[0], speeds[1]);
    g_rumble_last[pad][0] = speeds[0];
    g_rumble_last[pad][1] = speeds[1];
    g_hooks.pad_set_rumble(uint32_t(pad), speeds);
}

UsbPadInfo usb_pad_info(int pad) {
    if (pad < 0 || pad >= kUsbMaxPads) return {};
    return {g_pads[pad].address, g_pads[pad].configuration};
}
int usb_attached_pads() { return g_devices; }
uint32_t usb_undecoded_count(int c) { return c == 0 || c == 1 ? g_hc[c].undecoded.load() : 0; }

void usb_reset_for_tests() {
    g_stop.store(true, std::memory_order_release);
    if (g_thread != platform::kNullHandle) {
        platform::wait_one(g_thread, 0xFFFFFFFFu);
        platform::handle_close(g_thread);
        g_thread = platform::kNullHandle;
    }
    if (g_pages_closed.load()) usb_trap_pages(false);
    g_enabled.store(false);
    g_started.store(false);
    init_registers();
    for (Pad& p : g_pads) p = Pad{};
    g_devices = 0;
}

void usb_print_stats() {
    for (int c = 0; c < 2; ++c)
        std::fprintf(stderr, "  [OHCI%d] %u reads, %u writes, %u undecoded; HcControl=%08X HcIntStatus=%08X port1=%08X\n",
                     c, g_hc[c].reads.load(), g_hc[c].writes.load(), g_hc[c].undecoded.load(), load(c, kHcControl),
                     load(c, kHcInterruptStatus), load(c, kHcRhPortStatus1));
}
