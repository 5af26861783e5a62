#include "guest/memory_layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "guest/dispatch.h"
#include "guest/guest_heap.h"
#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "guest/vcpu.h"
#include "guest/watch.h"
#include "guest/xbe_format.h"
#include "platform/env.h"
#include "platform/signals.h"

using namespace guest;

namespace {

// 4 GB of guest addresses plus 64 KB, so an access that starts just below 4 GB
// and runs past it stays inside the reservation.
constexpr uint64_t kReservationSize = (4ull << 30) + 0x10000;
// RAM sizes the layout accepts: the boot stack and the heap need 16 MB, and the
// RAM view must end below the contiguous window.
constexpr uint64_t kMinRamSize = 0x1000000;
constexpr uint64_t kMaxRamSize = kContiguousBase;
constexpr uint64_t kRamGranule = 0x10000;
// The longest section name read from the image.
constexpr size_t kMaxSectionName = 32;
// Sections loaded at most; the image may declare more.
constexpr uint32_t kMaxSections = 64;
// The image header up to the last field the loader reads (the encoded kernel
// import table address).
constexpr uint64_t kXbeHeaderFieldsEnd = kXbeKernelThunkAddress + 4;
// SizeOfHeaders values taken as they are; anything else loads this many bytes.
constexpr uint64_t kMaxHeaderSize = 0x10000;
constexpr uint64_t kFallbackHeaderSize = 4096;

// Guest RAM the runtime keeps for itself: a section loaded there is
// overwritten by (or overwrites) the runtime's own records. The heap runs to
// the end of RAM.
struct ReservedRange {
    uint32_t lo;
    uint64_t hi;  // 0: the end of RAM
    const char* what;
};
constexpr ReservedRange kReservedRanges[] = {
    {kKernelDataExports, kBootStackLimit, "kernel data, thread object, processor block and TLS block"},
    {kBootStackLimit, kBootStackTop, "boot stack"},
    {kHeapBase, 0, "heap"},
};

XboxMemoryLayout g_layout;
platform::AddressSpace g_space;
uint64_t g_ram_override = 0;
uint64_t g_ram_default = kDefaultRamSize;
int g_ac97_handler = 0;
thread_local bool t_ac97_step = false;  // this thread is stepping a trapped AC97 write
int g_apu_handler = 0;
// The audio processor's trap, as installed when the registers were closed.
bool (*g_apu_access)(void*, void*, uint32_t, bool) = nullptr;

MemoryLayoutHooks default_hooks() {
    return MemoryLayoutHooks{nullptr, nullptr, nullptr, xbox_ArmMemoryWatch, xbox_DisarmMemoryWatch, nullptr};
}
MemoryLayoutHooks g_hooks = default_hooks();

// Offset of [address, address + size) inside the guest window, or false.
bool window_offset(platform::AddressSpace* space, const void* address, size_t size, uint64_t* offset) {
    if (!space || !space->contains(address) || size == 0) return false;
    uint64_t off = static_cast<uint64_t>(static_cast<const uint8_t*>(address) - space->base());
    if (static_cast<uint64_t>(size) > space->size() - off) return false;
    *offset = off;
    return true;
}

uint32_t rd32(const uint8_t* image, size_t n, uint64_t off) {
    if (off > n || n - off < 4) return 0;
    uint32_t v;
    std::memcpy(&v, image + off, 4);
    return v;
}

uint8_t* host(uint32_t a) { return g_layout.base + a; }

// The 4 KB page of the AC97 bus-master registers.
uint8_t* ac97_page() { return g_layout.mcpx + (kAc97Base - kMcpxBase); }

// Writes to the read-only AC97 page: let the write happen (page writable, one
// instruction single-stepped), then complete every channel reset it may have
// requested and close the page again. A channel reset that the hardware
// completes at once is what the audio library waits for.
platform::TrapResult ac97_trap(platform::TrapInfo& info) {
    vcpu_unwind_redirect(info);
    if (!g_layout.mcpx) return platform::TrapResult::Pass;
    uint8_t* page = ac97_page();
    if (info.kind == platform::TrapKind::AccessViolation && info.is_write) {
        auto a = info.fault_address, p = reinterpret_cast<uintptr_t>(page);
        if (a < p || a - p >= platform::host_page_size()) return platform::TrapResult::Pass;
        if (!xbox_ProtectPages(page, platform::host_page_size(), platform::Protect::ReadWrite))
            return platform::TrapResult::Pass;
        t_ac97_step = true;
        platform::ctx_set_single_step(info.context, true);
        return platform::TrapResult::Continue;
    }
    if (info.kind == platform::TrapKind::SingleStep && t_ac97_step) {
        t_ac97_step = false;
        for (uint32_t ch = 0; ch < kAc97Channels; ++ch) page[kAc97FirstControl + ch * kAc97ControlStride] &= ~kAc97ChannelReset;
        xbox_ProtectPages(page, platform::host_page_size(), platform::Protect::Read);
        platform::ctx_set_single_step(info.context, false);
        return platform::TrapResult::Continue;
    }
    return platform::TrapResult::Pass;
}

void disarm_ac97() {
    if (g_ac97_handler) platform::trap_remove_handler(g_ac97_handler);
    g_ac97_handler = 0;
}

// Faults in the closed APU registers go to the audio processor's trap.
platform::TrapResult apu_trap(platform::TrapInfo& info) {
    vcpu_unwind_redirect(info);
    auto access = g_apu_access;
    if (!access || !g_layout.mcpx || info.kind != platform::TrapKind::AccessViolation)
        return platform::TrapResult::Pass;
    auto a = info.fault_address, p = reinterpret_cast<uintptr_t>(g_layout.mcpx);
    if (a < p || a - p >= kApuTrapSize) return platform::TrapResult::Pass;
    uint32_t guest = kMcpxBase + static_cast<uint32_t>(a - p);
    return access(info.context, reinterpret_cast<void*>(a), guest, info.is_write) ? platform::TrapResult::Continue
                                                                                  : platform::TrapResult::Pass;
}

void disarm_apu() {
    if (g_apu_handler) platform::trap_remove_handler(g_apu_handler);
    g_apu_handler = 0;
    g_apu_access = nullptr;
}

// A region that the layout commits itself (apertures, the fallback window).
uint8_t* commit(uint32_t a, uint64_t size) {
    return static_cast<uint8_t*>(xbox_CommitPages(host(a), size, platform::Protect::ReadWrite));
}

std::string section_name(const uint8_t* image, size_t n, uint32_t name_address, uint32_t base_address) {
    int64_t off = int64_t(name_address) - int64_t(base_address);
    if (off < 0 || uint64_t(off) + 8 > n) return "?";
    std::string name;
    for (uint64_t i = uint64_t(off); i < n && name.size() < kMaxSectionName && image[i]; ++i)
        name.push_back(static_cast<char>(image[i]));
    return name;
}

// A section over the runtime's own records, boot stack or heap is loaded as
// the image asks, with a warning: the two will overwrite each other.
void warn_reserved_overlap(uint32_t i, const std::string& name, uint32_t va, uint32_t vsize) {
    uint64_t end = range_end(va, vsize);
    for (const ReservedRange& r : kReservedRanges) {
        uint64_t hi = r.hi ? r.hi : g_layout.ram_size;
        if (va < hi && end > r.lo && vsize > 0) {
            std::fprintf(stderr,
                         "  WARNING: section %u (%s) VA=0x%08X..0x%08llX overlaps the runtime's %s at "
                         "0x%08X..0x%08llX; loaded anyway\n",
                         i, name.c_str(), va, static_cast<unsigned long long>(end), r.what, r.lo,
                         static_cast<unsigned long long>(hi));
            return;
        }
    }
}

void load_sections(const uint8_t* image, size_t n) {
    uint32_t base_address = rd32(image, n, kXbeBaseAddress);
    uint32_t declared = n >= kXbeNumberOfSections + 4 ? rd32(image, n, kXbeNumberOfSections) : 0;
    uint32_t count = std::min<uint32_t>(declared, kMaxSections);
    uint32_t headers_address = rd32(image, n, kXbeSectionHeadersAddress);
    int64_t headers = int64_t(headers_address) - int64_t(base_address);
    std::fprintf(stderr, "  XBE sections: %u (headers at file offset 0x%08X)\n", count,
                 static_cast<uint32_t>(headers_address - base_address));
    if (declared > kMaxSections)
        std::fprintf(stderr, "  WARNING: the image declares %u sections; only the first %u are loaded\n", declared,
                     kMaxSections);

    uint64_t limit = std::min<uint64_t>(kXbeSectionLimit, g_layout.ram_size);
    int loaded = 0, errors = 0;
    size_t copied = 0;
    for (uint32_t i = 0; i < count; ++i) {
        int64_t h = headers + int64_t(i) * kXbeSectionHeaderSize;
        if (h < 0 || uint64_t(h) + kXbeSectionHeaderSize > n) break;
        uint32_t flags = rd32(image, n, h + kXbeSectionFlags);
        uint32_t va = rd32(image, n, h + kXbeSectionVirtualAddress);
        uint32_t vsize = rd32(image, n, h + kXbeSectionVirtualSize);
        uint32_t raw = rd32(image, n, h + kXbeSectionRawAddress);
        uint32_t rsize = rd32(image, n, h + kXbeSectionRawSize);
        std::string name = section_name(image, n, rd32(image, n, h + kXbeSectionNameAddress), base_address);
        if (va < kXbeImageBase || range_end(va, vsize) > limit) {
            std::fprintf(stderr, "  WARNING: section %u (%s) VA=0x%08X vsize=%u does not fit in guest RAM -- skipped\n",
                         i, name.c_str(), va, vsize);
            continue;
        }
        warn_reserved_overlap(i, name, va, vsize);
        fill(va, 0, vsize);
        uint32_t len = std::min(rsize, vsize);
        bool error = false;
        if (len > 0) {
            if (range_end(raw, len) <= n) {
                copy_in(va, image + raw, len);
                copied += len;
            } else {
                std::fprintf(stderr,
                             "  WARNING: section %u (%s) raw data 0x%08X+%u runs past the %zu-byte image -- left "
                             "zeroed\n",
                             i, name.c_str(), raw, len, n);
                error = true;
            }
        }
        if (flags & kXbeSectionExecutable) {
            uint32_t end = static_cast<uint32_t>(range_end(va, vsize));
            if (exec_range.hi == 0) {
                exec_range = {va, end};
            } else {
                exec_range.lo = std::min(exec_range.lo, va);
                exec_range.hi = std::max(exec_range.hi, end);
            }
        }
        uint32_t section_end = static_cast<uint32_t>(range_end(va, vsize));
        if (g_layout.image_highest == 0) {
            g_layout.image_lowest = va;
            g_layout.image_highest = section_end;
        } else {
            g_layout.image_lowest = std::min(g_layout.image_lowest, va);
            g_layout.image_highest = std::max(g_layout.image_highest, section_end);
        }
        std::fprintf(stderr, "  [%2u] %-12s VA=0x%08X vsize=%-8u raw=0x%08X rsize=%-8u%s\n", i, name.c_str(), va,
                     vsize, raw, rsize, rsize < vsize ? " (BSS)" : "");
        if (error)
            errors++;
        else
            loaded++;
    }
    std::fprintf(stderr, "  Loaded %d/%u sections (%zu bytes total)\n", loaded, count, copied);
    if (errors)
        std::fprintf(stderr,
                     "  ERROR: %d section(s) had no data in the image -- the XBE is truncated or was read short; "
                     "the title will not run\n",
                     errors);
}

void register_kernel_imports(const uint8_t* image, size_t n) {
    if (n < kXbeKernelThunkAddress + 4) return;
    uint32_t raw = rd32(image, n, kXbeKernelThunkAddress);
    uint32_t a = raw ^ kXbeThunkKeyRetail;
    if (a < kXbeImageBase || a >= kXbeSectionLimit) a = raw ^ kXbeThunkKeyDebug;
    if (a < kXbeImageBase || a > kXbeSectionLimit - 1) {
        std::fprintf(stderr, "  WARNING: kernel thunk VA 0x%08X out of range (raw=0x%08X)\n", a, raw);
        return;
    }
    if (a % 4 != 0)
        std::fprintf(stderr, "  WARNING: kernel thunk table at 0x%08X is not 4-byte aligned\n", a);
    if (range_end(a, 4) > g_layout.ram_size)
        std::fprintf(stderr, "  WARNING: kernel thunk table at 0x%08X lies outside the %llu MB of guest RAM\n", a,
                     static_cast<unsigned long long>(g_layout.ram_size >> 20));
    uint32_t count = 0;
    while (count < kXbeMaxThunks && range_end(a, 4ull * (count + 1)) <= g_layout.ram_size && ld32(a + 4 * count) != 0)
        count++;
    if (g_hooks.set_thunk_table) g_hooks.set_thunk_table(a, count);
    std::fprintf(stderr, "  Kernel thunks: %u entries at Xbox VA 0x%08X\n", count, a);
}

// The boot thread's stack, TIB and TLS block. Returns the TIB address, or 0
// when the thread's fs_base is not in RAM.
uint32_t build_boot_thread(const uint8_t* image, size_t n) {
    GuestContext& c = ctx();
    c.esp = kBootEsp;
    std::fprintf(stderr, "  Stack: %u KB at Xbox VA 0x%08X (ESP = 0x%08X)\n", kBootStackKb, kBootStackLimit, kBootEsp);
    uint32_t t = c.fs_base;
    bool tib = range_within(t, kTibCopyBytes, 0, g_layout.ram_size);
    if (!tib) {
        std::fprintf(stderr, "  WARNING: fs_base 0x%08X is not in guest RAM; no TIB\n", t);
    } else {
        st32(t + kTibExceptionList, 0xFFFFFFFF);
        st32(t + kTibStackBase, kBootEsp);
        st32(t + kTibStackLimit, kBootStackLimit);
        st32(t + kTibSelf, t);
        fill(kProcessorBlock, 0, kProcessorBlockSize);
        st32(t + kTibProcessorBlock, kProcessorBlock);
        st32(t + kTibCurrentThread, kFakeThreadObject);
    }
    st32(kFakeThreadObject + kThreadObjectRwData, kRwDataAddress);

    uint32_t tls = n >= kXbeTlsAddress + 4 ? rd32(image, n, kXbeTlsAddress) : 0;
    if (tls != 0) {
        if (!range_within(tls, kXbeTlsDirectorySize, kXbeImageBase, g_layout.ram_size)) {
            std::fprintf(stderr, "  WARNING: TLS directory at 0x%08X is not in guest RAM; no TLS\n", tls);
        } else {
            uint32_t start = ld32(tls + kXbeTlsStart), end = ld32(tls + kXbeTlsEnd);
            uint32_t zero_fill = ld32(tls + kXbeTlsZeroFill);
            if (end < start)
                std::fprintf(stderr, "  WARNING: TLS template ends at 0x%08X, below its start 0x%08X; no raw data\n",
                             end, start);
            uint64_t raw = end >= start ? uint64_t(end) - start : 0;
            uint64_t s = (uint64_t(zero_fill) + raw + 15) / 16 * 16;
            uint64_t room = kBootTlsBlockLimit - kBootTlsBlock;
            // The template is part of the loaded image: below it lie the TIB
            // and guest page 0, which RECOMP_TRAP_NULL closes.
            if (s + 4 > room || (raw > 0 && !range_within(start, raw, kXbeImageBase, g_layout.ram_size))) {
                std::fprintf(stderr,
                             "  WARNING: TLS template 0x%08X..0x%08X with %u zero-fill bytes does not fit the "
                             "%u-byte block at 0x%08X; no TLS\n",
                             start, end, zero_fill, static_cast<uint32_t>(room), kBootTlsBlock);
            } else {
                uint32_t s32 = static_cast<uint32_t>(s);
                fill(kBootTlsBlock, 0, s32 + 4);
                fill(kBootTlsData, 0, kBootTlsDataSize);
                if (raw > 0) move(kBootTlsBlock, start, raw);
                st32(kBootTlsBlock, kBootTlsData);
                if (tib) st32(t + kTibStackBase, kBootTlsBlock + 4 + s32);
                g_layout.tls_built = true;
                g_layout.tls_block_size = s32 + 4;
                std::fprintf(stderr, "  TLS: %u-byte block at 0x%08X, fs:[4] = 0x%08X (index will be %d)\n", s32 + 4,
                             kBootTlsBlock, kBootTlsBlock + 4 + s32, -static_cast<int>((s32 + 4) / 4));
            }
        }
    }
    std::fprintf(stderr, "  TIB: fake TIB at VA 0x%X, TLS at 0x%08X, RW data at 0x%08X\n", t, kFakeThreadObject,
                 kRwDataAddress);
    return t;
}

void map_contiguous_window() {
    if (platform::memobj_create(&g_layout.contiguous_section, "xbox contiguous", kContiguousSize)) {
        g_layout.contiguous = static_cast<uint8_t*>(g_space.map_view(g_layout.contiguous_section, 0, kContiguousBase,
                                                                     kContiguousSize, "contiguous window"));
        g_layout.contiguous_is_view = g_layout.contiguous != nullptr;
        if (!g_layout.contiguous) platform::memobj_close(&g_layout.contiguous_section);
    }
    if (!g_layout.contiguous) g_layout.contiguous = commit(kContiguousBase, kContiguousSize);
    if (g_layout.contiguous)
        std::fprintf(stderr, "  Contiguous window: %u MB at Xbox VA 0x%08X\n", kContiguousSize >> 20, kContiguousBase);
    else
        std::fprintf(stderr,
                     "  WARNING: contiguous window at 0x%08X failed (error %lu); pinned physical allocations will "
                     "fault\n",
                     kContiguousBase, static_cast<unsigned long>(errno));
}

void map_mcpx() {
    g_layout.mcpx = commit(kMcpxBase, kMcpxSize);
    if (!g_layout.mcpx) {
        std::fprintf(stderr,
                     "  WARNING: MCPX aperture at 0x%08X failed (error %lu); USB/audio register access will fault\n",
                     kMcpxBase, static_cast<unsigned long>(errno));
        return;
    }
    if (platform::env_exists("RECOMP_AC97_READY")) {
        // The APU registers are closed only for an audio processor that
        // answers their faults; closed without one, the first access by the
        // game or by a diagnostic would end the process.
        if (!g_hooks.apu_access) {
            std::fprintf(stderr, "  APU: no audio processor model; 0x%08X..0x%08X stay plain memory\n", kMcpxBase,
                         kMcpxBase + kApuTrapSize);
        } else {
            g_apu_access = g_hooks.apu_access;
            if (platform::trap_install())
                g_apu_handler = platform::trap_add_handler(apu_trap, platform::kTrapOrderWatch);
            if (g_apu_handler && xbox_ProtectPages(host(kMcpxBase), kApuTrapSize, platform::Protect::None)) {
                g_layout.apu_trapped = true;
                std::fprintf(stderr, "  APU: 0x%08X..0x%08X trapped for MMIO (GP/EP DSP memory left as RAM)\n",
                             kMcpxBase, kMcpxBase + kApuTrapSize);
            } else {
                disarm_apu();
                std::fprintf(stderr, "  APU: could not trap 0x%08X..0x%08X; they stay plain memory\n", kMcpxBase,
                             kMcpxBase + kApuTrapSize);
            }
        }
        atomic32(kAc97GlobalStatus).fetch_or(kAc97CodecReady);
        bool armed = false;
        if (platform::trap_install()) {
            g_ac97_handler = platform::trap_add_handler(ac97_trap, platform::kTrapOrderWatch);
            armed = g_ac97_handler != 0 &&
                    xbox_ProtectPages(ac97_page(), platform::host_page_size(), platform::Protect::Read);
        }
        if (armed) {
            std::fprintf(stderr, "  AC97: bus-master writes trapped at 0x%08X (channel reset completes on write)\n",
                         kAc97Base);
        } else {
            disarm_ac97();
            std::fprintf(stderr, "  AC97: could not arm the bus-master write trap; a channel reset will spin\n");
        }
        std::fprintf(stderr, "  AC97: codec reported ready at 0x%08X (DirectSound will initialise)\n",
                     kAc97GlobalStatus);
    }
    std::fprintf(stderr, "  MCPX device aperture: %u MB at Xbox VA 0x%08X (APU/AC97/USB/NIC, zeroed)\n",
                 kMcpxSize >> 20, kMcpxBase);
}

void map_kernel_pe_header() {
    uint64_t page = platform::host_page_size();
    if (g_layout.contiguous) {
        g_layout.kernel_pe = host(kKernelPeHeader);
    } else {
        g_layout.kernel_pe = commit(kKernelPeHeader, page);
        g_layout.kernel_pe_separate = g_layout.kernel_pe != nullptr;
    }
    if (!g_layout.kernel_pe) {
        std::fprintf(stderr, "  WARNING: could not map Xbox kernel VA 0x%08X\n", kKernelPeHeader);
        return;
    }
    fill(kKernelPeHeader, 0, page);
    st32(kKernelPeHeader + kPeNewHeaderOffset, kPeNewHeaderValue);
    std::fprintf(stderr, "  Kernel: fake PE header at Xbox VA 0x%08X (native %p)\n", kKernelPeHeader,
                 static_cast<void*>(g_layout.kernel_pe));
}

void map_mirrors() {
    const uint64_t r = g_layout.ram_size;
    int mapped = 0;
    for (int i = 1; i <= kXboxMirrorCount; ++i) {
        uint64_t m = uint64_t(i) * r;
        if (m < kTiledEnd && m + r > kTiledBase) {
            std::fprintf(stderr, "  Mirror %d: skipped, overlaps the tiled aperture at 0x%08X\n", i, kTiledBase);
            continue;
        }
        // A fixed mapping would replace the window silently; the registry
        // refuses it too, but say why.
        if (m < uint64_t(kContiguousBase) + kContiguousSize && m + r > kContiguousBase) {
            std::fprintf(stderr, "  Mirror %d: skipped, overlaps the contiguous window at 0x%08X\n", i, kContiguousBase);
            continue;
        }
        if (m + r > 1ull << 32) {
            std::fprintf(stderr, "  Mirror %d: skipped, ends beyond the 4 GB guest window\n", i);
            continue;
        }
        char name[32];
        std::snprintf(name, sizeof name, "RAM mirror %d", i);
        g_layout.mirrors[i - 1] = static_cast<uint8_t*>(g_space.map_view(g_layout.ram_section, 0, m, r, name));
        if (g_layout.mirrors[i - 1])
            mapped++;
        else
            std::fprintf(stderr, "  Mirror %d: FAILED at %p (error %lu)\n", i, static_cast<void*>(g_layout.base + m),
                         static_cast<unsigned long>(errno));
    }
    std::fprintf(stderr, "  RAM mirror: %d/%d views mapped (covers %d MB)\n", mapped, kXboxMirrorCount,
                 static_cast<int>(uint64_t(mapped + 1) * r >> 20));
}

void map_tiled_aperture() {
    if (g_layout.contiguous_is_view)
        g_layout.tiled = static_cast<uint8_t*>(
            g_space.map_view(g_layout.contiguous_section, 0, kTiledBase, kContiguousSize, "tiled aperture"));
    else
        errno = ENOENT;
    if (!g_layout.tiled) {
        int e = errno;
        uint8_t* at = host(kTiledBase);
        platform::Region region;
        unsigned long state = 0x2000;  // reserved
        void* allocation = g_space.base();
        size_t size = 0;
        if (g_space.query(kTiledBase, &region)) {
            state = 0x1000;  // committed
            allocation = g_space.base() + region.offset;
            size = region.size;
        } else {
            uint64_t next = g_space.size();
            for (const auto& r : g_space.regions())
                if (r.offset > kTiledBase) {
                    next = r.offset;
                    break;
                }
            size = next - kTiledBase;
        }
        std::fprintf(stderr,
                     "  WARNING: tiled aperture at 0x%08X failed (error %lu); rendering writes will fault (host %p: "
                     "state %lx, allocation %p, region %zx)\n",
                     kTiledBase, static_cast<unsigned long>(e), static_cast<void*>(at), state, allocation, size);
        return;
    }
    // Volatile: to the compiler the two addresses are different objects, so it
    // would forward the first read to the second and drop the restore.
    auto* probe = reinterpret_cast<volatile uint32_t*>(host_ptr(kContiguousBase + kAliasProbeOffset));
    auto* tiled_probe = reinterpret_cast<volatile uint32_t*>(host_ptr(kTiledBase + kAliasProbeOffset));
    uint32_t saved = *probe;
    *tiled_probe = kAliasProbePattern;
    uint32_t seen = *probe;
    if (seen == kAliasProbePattern)
        std::fprintf(stderr, "  Tiled aperture alias verified (tiled 0x%08X == contiguous 0x%08X)\n", kTiledBase,
                     kContiguousBase);
    else
        std::fprintf(stderr,
                     "  WARNING: tiled aperture does NOT alias the contiguous window (wrote A5C30F17, read %08X) -- "
                     "the GPU will sample empty textures\n",
                     seen);
    *probe = saved;
    std::fprintf(stderr, "  Tiled aperture: %u MB at Xbox VA 0x%08X (aliases the contiguous window)\n",
                 kContiguousSize >> 20, kTiledBase);
}

void reset_layout() {
    g_layout = XboxMemoryLayout{};
    exec_range = {0, 0};
}

}  // namespace

MemoryLayoutHooks& memory_layout_hooks() { return g_hooks; }
void memory_layout_reset_hooks() { g_hooks = default_hooks(); }

int32_t xbox_MemoryLayoutInit(const uint8_t* image, size_t n) {
    if (g_layout.base) {
        std::fprintf(stderr, "xbox_MemoryLayoutInit: already initialized\n");
        return 0;
    }
    if (!image) n = 0;
    reset_layout();
    const uint64_t r = g_ram_override ? g_ram_override : g_ram_default;
    if (r < kMinRamSize || r > kMaxRamSize || r % kRamGranule != 0) {
        std::fprintf(stderr, "xbox_MemoryLayoutInit: RAM size %zu KB is not usable (16 MB to 2 GB in 64 KB steps)\n",
                     static_cast<size_t>(r / 1024));
        return 0;
    }
    if (!platform::memobj_create(&g_layout.ram_section, "xbox RAM", r)) {
        std::fprintf(stderr, "xbox_MemoryLayoutInit: CreateFileMapping failed (error %lu)\n",
                     static_cast<unsigned long>(errno));
        return 0;
    }
    uint8_t* view = nullptr;
    if (reserve_guest_window(g_space, kReservationSize)) {
        view = static_cast<uint8_t*>(g_space.map_view(g_layout.ram_section, 0, 0, r, "RAM"));
        if (!view) g_space.release();
    }
    if (!view) {
        std::fprintf(stderr, "xbox_MemoryLayoutInit: failed to map base view (%zu KB)\n", static_cast<size_t>(r / 1024));
        platform::memobj_close(&g_layout.ram_section);
        return 0;
    }
    g_layout.base = view;
    g_layout.ram_size = r;
    guest_base = view;

    if (platform::env_exists("RECOMP_TRAP_NULL")) {
        long page = static_cast<long>(platform::host_page_size());
        if (page > static_cast<long>(kBootTib)) {
            std::fprintf(stderr,
                         "  RECOMP_TRAP_NULL: not available -- the host page is %ld bytes, so trapping guest page "
                         "zero would also trap the TIB at 0x%08X\n",
                         page, kBootTib);
        } else if (xbox_ProtectPages(view, 4096, platform::Protect::None)) {
            std::fprintf(stderr, "  guest page 0 is PAGE_NOACCESS (null dereferences fault)\n");
        }
    }
    std::fprintf(stderr, "xbox_MemoryLayoutInit: mapped %zu KB at 0x%p (offset %+td from Xbox base)\n",
                 static_cast<size_t>(r / 1024), static_cast<void*>(view), reinterpret_cast<ptrdiff_t>(guest_base));

    // The image header.
    const bool has_size = n >= kXbeSizeOfHeaders + 4;
    uint64_t h = has_size ? rd32(image, n, kXbeSizeOfHeaders) : 0;
    const bool size_valid = h >= 1 && h <= kMaxHeaderSize;
    if (has_size && !size_valid)
        std::fprintf(stderr, "  WARNING: SizeOfHeaders %llu is not in 1..%llu; %llu header bytes loaded\n",
                     static_cast<unsigned long long>(h), static_cast<unsigned long long>(kMaxHeaderSize),
                     static_cast<unsigned long long>(kFallbackHeaderSize));
    const uint64_t need = std::max<uint64_t>(kXbeHeaderFieldsEnd, size_valid ? h : 0);
    if (n < need)
        std::fprintf(stderr, "  WARNING: the image is %zu bytes, cut short inside its %llu-byte header; the missing "
                     "fields read as 0\n",
                     n, static_cast<unsigned long long>(need));
    if (!size_valid) h = kFallbackHeaderSize;
    size_t header = static_cast<size_t>(std::min<uint64_t>(h, n));
    if (header) copy_in(kXbeImageBase, image, header);
    std::fprintf(stderr, "  XBE header: %u bytes at %p (Xbox VA 0x%08X)\n", static_cast<unsigned>(header),
                 static_cast<void*>(host(kXbeImageBase)), kXbeImageBase);

    load_sections(image, n);
    register_kernel_imports(image, n);
    build_boot_thread(image, n);

    map_contiguous_window();

    g_layout.nv2a_trace = platform::env_exists("RECOMP_NV2A_TRACE") || platform::env_exists("RECOMP_PB_SCAN") ||
                          platform::env_exists("RECOMP_PB_EXEC");
    g_layout.nv2a = commit(kNv2aBase, kNv2aSize);
    if (g_layout.nv2a)
        std::fprintf(stderr, "  NV2A register aperture: %u MB at Xbox VA 0x%08X (zeroed, no register semantics)\n",
                     kNv2aSize >> 20, kNv2aBase);
    else
        std::fprintf(stderr, "  WARNING: NV2A aperture at 0x%08X failed (error %lu); D3D register access will fault\n",
                     kNv2aBase, static_cast<unsigned long>(errno));

    map_mcpx();

    g_layout.flash = commit(kFlashBase, kFlashSize);
    if (g_layout.flash)
        std::fprintf(stderr, "  Flash ROM aperture: %u MB at Xbox VA 0x%08X (zeroed, not a real BIOS image)\n",
                     kFlashSize >> 20, kFlashBase);
    else
        std::fprintf(stderr,
                     "  WARNING: flash aperture at 0x%08X failed (error %lu); a title reading flash will fault\n",
                     kFlashBase, static_cast<unsigned long>(errno));

    if (g_layout.nv2a && g_hooks.start_headless) g_hooks.start_headless();

    map_kernel_pe_header();
    std::fprintf(stderr, "  Heap: %u MB at Xbox VA 0x%08X-0x%08X\n", static_cast<unsigned>((r - kHeapBase) >> 20),
                 kHeapBase, static_cast<uint32_t>(r));
    map_mirrors();
    map_tiled_aperture();

    if (g_hooks.arm_memory_watch) g_hooks.arm_memory_watch();
    std::fprintf(stderr, "xbox_MemoryLayoutInit: complete\n");
    return 1;
}

void xbox_MemoryLayoutShutdown() {
    if (!g_layout.base) return;
    if (g_hooks.disarm_memory_watch) g_hooks.disarm_memory_watch();
    if (g_hooks.stop_headless) g_hooks.stop_headless();
    disarm_ac97();
    disarm_apu();
    // Every view and committed region goes with the reservation.
    g_space.release();
    platform::memobj_close(&g_layout.contiguous_section);
    platform::memobj_close(&g_layout.ram_section);
    guest_heap_reset();
    reset_layout();
    guest_base = nullptr;
    std::fprintf(stderr, "xbox_MemoryLayoutShutdown: released\n");
}

void xbox_SetRamSize(size_t bytes) { g_ram_override = bytes; }
void xbox_SetDefaultRamSize(size_t bytes) { g_ram_default = bytes; }
size_t xbox_DefaultRamSize() { return static_cast<size_t>(g_ram_default); }

size_t xbox_GetRamSize() { return static_cast<size_t>(g_layout.ram_size); }
uint8_t* xbox_GuestBase() { return g_layout.base; }
uint8_t* xbox_RamView() { return g_layout.base; }
const platform::MemObject* xbox_RamSection() { return g_layout.base ? &g_layout.ram_section : nullptr; }

int32_t xbox_IsRamAddress(uint32_t a) {
    uint64_t limit = g_layout.ram_size + (g_layout.mirrors[0] ? 0x10000 : 0);
    return a > 0xFFFF && a < limit ? 1 : 0;
}

int32_t xbox_ApuTrapped() { return g_layout.apu_trapped ? 1 : 0; }

int32_t xbox_ApuReleaseTrap() {
    if (!g_layout.apu_trapped) return 0;
    xbox_ProtectPages(host(kMcpxBase), kApuTrapSize, platform::Protect::ReadWrite);
    g_layout.apu_trapped = false;
    disarm_apu();
    return 1;
}

void xbox_ProtectMirrors() {
    int done = 0;
    for (uint8_t* m : g_layout.mirrors)
        if (m && xbox_ProtectPages(m, g_layout.ram_size, platform::Protect::Read)) done++;
    std::fprintf(stderr, "  Mirrors: %d/%d made read-only (debug)\n", done, kXboxMirrorCount);
}

const XboxMemoryLayout& xbox_Layout() { return g_layout; }
platform::AddressSpace* xbox_AddressSpace() { return g_space.reserved() ? &g_space : nullptr; }

bool xbox_IsMappedRange(uint32_t a, uint64_t n) {
    const XboxMemoryLayout& l = g_layout;
    if (n == 0) n = 1;
    uint64_t ram_limit = l.ram_size + (l.mirrors[0] ? 0x10000 : 0);
    if (l.base && range_within(a, n, kXbeImageBase, ram_limit)) return true;
    if (l.contiguous && range_within(a, n, kContiguousBase, uint64_t(kContiguousBase) + kContiguousSize)) return true;
    if (l.nv2a && range_within(a, n, kNv2aBase, uint64_t(kNv2aBase) + kNv2aSize)) return true;
    if (l.mcpx && range_within(a, n, kMcpxBase, uint64_t(kMcpxBase) + kMcpxSize))
        return !(l.apu_trapped && a < uint64_t(kMcpxBase) + kApuTrapSize);
    if (l.flash && range_within(a, n, kFlashBase, uint64_t(kFlashBase) + kFlashSize)) return true;
    return false;
}

bool xbox_IsMappedDword(uint32_t a) { return xbox_IsMappedRange(a, 4); }

bool xbox_ProtectPages(void* address, size_t size, platform::Protect protect, platform::Protect* old) {
    platform::AddressSpace* space = xbox_AddressSpace();
    uint64_t off = 0;
    if (!window_offset(space, address, size, &off)) {
        errno = EINVAL;
        return false;
    }
    platform::Protect before = space->page_protection(off);
    if (!space->protect(off, size, protect)) return false;
    if (old) *old = before;
    return true;
}

void* xbox_CommitPages(void* address, size_t size, platform::Protect protect) {
    platform::AddressSpace* space = xbox_AddressSpace();
    uint64_t off = 0;
    if (!window_offset(space, address, size, &off)) {
        errno = EINVAL;
        return nullptr;
    }
    uint64_t page = platform::host_page_size();
    uint64_t lo = off / page * page;
    uint64_t hi = (off + size + page - 1) / page * page;
    if (hi > space->size()) {
        errno = EINVAL;
        return nullptr;
    }
    if (space->is_free(lo, hi - lo)) return space->commit(lo, hi - lo, "committed", protect) ? address : nullptr;
    // Committing committed memory keeps its contents; a range only partly
    // mapped is refused by the protection change.
    return space->protect(lo, hi - lo, protect) ? address : nullptr;
}
