// Host side of the guest C library's setjmp and longjmp: each guest jump buffer
// the thread registered gets a host jump buffer of its own.
#include <csetjmp>

#include "guest/translated.h"

namespace guest {

namespace {

struct JmpRecord {
    uint32_t guest_jb;
    std::jmp_buf host;
};

constexpr int kMaxRecords = 32;
thread_local JmpRecord t_records[kMaxRecords];
thread_local int t_count = 0;

// The guest C library's jump buffer layout.
constexpr uint32_t kJbEbp = 0, kJbEbx = 4, kJbEdi = 8, kJbEsi = 12, kJbEsp = 16;

}  // namespace

std::jmp_buf* guest_setjmp(uint32_t guest_jb) {
    for (int i = 0; i < t_count; i++)
        if (t_records[i].guest_jb == guest_jb) return &t_records[i].host;
    int i = t_count < kMaxRecords - 1 ? t_count : kMaxRecords - 1;
    t_records[i].guest_jb = guest_jb;
    t_count = i + 1;
    return &t_records[i].host;
}

int32_t guest_longjmp(uint32_t guest_jb, int32_t value) {
    for (int i = t_count - 1; i >= 0; i--) {
        if (t_records[i].guest_jb != guest_jb) continue;
        GuestContext& c = ctx();
        c.ebp = ld32(guest_jb + kJbEbp);
        c.seh_ebp = c.ebp;
        c.ebx = ld32(guest_jb + kJbEbx);
        c.edi = ld32(guest_jb + kJbEdi);
        c.esi = ld32(guest_jb + kJbEsi);
        c.esp = ld32(guest_jb + kJbEsp) + 4;
        t_count = i + 1;
        std::longjmp(t_records[i].host, value ? value : 1);
    }
    return 0;
}

void guest_jmp_reset() { t_count = 0; }

}  // namespace guest
