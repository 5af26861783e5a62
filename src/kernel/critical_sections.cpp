// First layer: the critical-section exports. The guest record is only a key:
// the host layer binds each record to a host lock and does the locking.
#include "guest/translated.h"
#include "kernel/exports.h"
#include "kernel/nt_status.h"
#include "kernel/xbox_critical_sections.h"

using namespace guest;

namespace kernel {
namespace {

// The host address of the guest record (null for a null guest pointer). The
// record itself is never read or written.
void* record_arg() {
    uint32_t record = ld32(ctx().esp);
    return record ? host_ptr(record) : nullptr;
}

void RtlInitializeCriticalSection() {
    xbox_RtlInitializeCriticalSection(record_arg());
    ctx().eax = kStatusSuccess;
}

void RtlEnterCriticalSection() {
    xbox_RtlEnterCriticalSection(record_arg());
    ctx().eax = kStatusSuccess;
}

void RtlLeaveCriticalSection() {
    xbox_RtlLeaveCriticalSection(record_arg());
    ctx().eax = kStatusSuccess;
}

void RtlTryEnterCriticalSection() { ctx().eax = xbox_RtlTryEnterCriticalSection(record_arg()); }

constexpr KernelExportRow kCriticalSectionExports[] = {
    {277, RtlEnterCriticalSection, "RtlEnterCriticalSection"},
    {278, RtlEnterCriticalSection, "RtlEnterCriticalSectionAndRegion"},
    {291, RtlInitializeCriticalSection, "RtlInitializeCriticalSection"},
    {294, RtlLeaveCriticalSection, "RtlLeaveCriticalSection"},
    {295, RtlLeaveCriticalSection, "RtlLeaveCriticalSectionAndRegion"},
    {306, RtlTryEnterCriticalSection, "RtlTryEnterCriticalSection"},
};

}  // namespace

std::span<const KernelExportRow> critical_section_exports() { return kCriticalSectionExports; }

}  // namespace kernel
