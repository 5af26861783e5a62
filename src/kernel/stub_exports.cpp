// The first layer's exports that answer a fixed value: services the game's
// libraries import but this system has no use for (device queues, I/O
// completion ports, object creation, thread priorities, ...) and the
// data-style exports that answer the guest address of a value they keep
// current. None of them writes an output argument.
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "kernel/exports.h"
#include "kernel/kernel_time.h"

namespace kernel {

namespace {

using namespace guest;

constexpr uint32_t kStatusInvalidParameter = 0xC000000D;

// Guest addresses of the data-style exports' values (in the kernel's data
// block at 0x740000).
constexpr uint32_t kBugCheckDataAddress = 0x740500;
constexpr uint32_t kGlobalDataAddress = 0x740510;
constexpr uint32_t kInterruptTimeAddress = 0x740520;
constexpr uint32_t kSystemTimeAddress = 0x740530;
constexpr uint32_t kDirectoryObjectTypeAddress = 0x740540;
constexpr uint32_t kObjectHandleTableAddress = 0x740548;
constexpr uint32_t kSymbolicLinkObjectTypeAddress = 0x740550;

void answer(uint32_t value) { ctx().eax = value; }

template <uint32_t Value>
void fixed() {
    answer(Value);
}

// Leaves eax as the caller had it.
void nothing() {}

// An export whose value is its own guest address, written there first.
template <uint32_t Address>
void self_address() {
    st32(Address, Address);
    answer(Address);
}

void store64(uint32_t address, uint64_t value) {
    st32(address, static_cast<uint32_t>(value));
    st32(address + 4, static_cast<uint32_t>(value >> 32));
}

// 120 KeInterruptTime: 100 ns units since the kernel started.
void KeInterruptTime() {
    store64(kInterruptTimeAddress, kernel_interrupt_time());
    answer(kInterruptTimeAddress);
}

// 154 KeSystemTime: 100 ns units since 1601.
void KeSystemTime() {
    store64(kSystemTimeAddress, kernel_system_time(nullptr));
    answer(kSystemTimeAddress);
}

// 378 MmDbgWriteCheck(address, ...): the address.
void MmDbgWriteCheck() { answer(ld32(ctx().esp)); }

constexpr auto zero = fixed<0>;

constexpr KernelExportRow kRows[] = {
    // DbgBreakPointWithStatus: like DbgBreakPoint, there is no portable way to
    // break into a debugger, so the call goes on.
    {6, zero, "DbgBreakPointWithStatus"},
    {7, zero, "DbgLoadImageSymbols"},
    {10, zero, "DbgPrompt"},
    {11, zero, "DbgUnLoadImageSymbols"},
    {25, zero, "ExReadWriteRefurbInfo"},
    {26, zero, "ExRaiseException"},
    {27, zero, "ExRaiseStatus"},
    {36, zero, "FscInvalidateIdleBlocks"},
    {43, zero, "HalEnableSystemInterrupt"},
    {56, zero, "InterlockedFlushSList"},
    {57, zero, "InterlockedPopEntrySList"},
    {58, zero, "InterlockedPushEntrySList"},
    {60, zero, "IoBuildAsynchronousFsdRequest"},
    {63, zero, "IoCheckShareAccess"},
    {75, fixed<kStatusInvalidParameter>, "IoQueryFileInformation"},
    {76, fixed<kStatusInvalidParameter>, "IoQueryVolumeInformation"},
    {77, zero, "IoQueueThreadIrp"},
    {78, nothing, "IoRemoveShareAccess"},
    {80, nothing, "IoSetShareAccess"},
    {88, zero, "KdDebuggerEnabled"},
    {89, fixed<1>, "KdDebuggerNotPresent"},
    {90, zero, "IoDismountVolume"},
    {91, zero, "IoDismountVolumeByName"},
    {92, zero, "KeAlertResumeThread"},
    {94, zero, "KeBoostPriorityThread"},
    {101, zero, "KeEnterCriticalRegion"},
    {102, self_address<kGlobalDataAddress>, "MmGlobalData"},
    {103, zero, "KeGetCurrentIrql"},
    {104, zero, "KeGetCurrentThread"},
    {114, zero, "KeInsertByKeyDeviceQueue"},
    {115, zero, "KeInsertDeviceQueue"},
    {116, zero, "KeInsertHeadQueue"},
    {117, zero, "KeInsertQueue"},
    {118, fixed<1>, "KeInsertQueueApc"},
    {120, KeInterruptTime, "KeInterruptTime"},
    {121, zero, "KeIsExecutingDpc"},
    {122, zero, "KeLeaveCriticalRegion"},
    {130, zero, "KeRaiseIrqlToSynchLevel"},
    {133, zero, "KeRemoveByKeyDeviceQueue"},
    {134, zero, "KeRemoveDeviceQueue"},
    {135, zero, "KeRemoveEntryDeviceQueue"},
    {136, zero, "KeRemoveQueue"},
    {141, zero, "KeRundownQueue"},
    {144, zero, "KeSetDisableBoostThread"},
    {147, zero, "KeSetPriorityProcess"},
    {148, zero, "KeSetPriorityThread"},
    {154, KeSystemTime, "KeSystemTime"},
    {155, zero, "KeTestAlertThread"},
    {162, fixed<kBugCheckDataAddress>, "KiBugCheckData"},
    {163, zero, "KiUnlockDispatcherDatabase"},
    {174, fixed<1>, "MmIsAddressValid"},
    {191, zero, "NtCreateIoCompletion"},
    {201, zero, "NtOpenDirectoryObject"},
    {206, zero, "NtQueueApcThread"},
    {208, zero, "NtQueryDirectoryObject"},
    {209, zero, "NtQueryEvent"},
    {212, zero, "NtQueryIoCompletion"},
    {213, zero, "NtQueryMutant"},
    {214, zero, "NtQuerySemaphore"},
    {216, zero, "NtQueryTimer"},
    {223, zero, "NtRemoveIoCompletion"},
    {227, zero, "NtSetIoCompletion"},
    {229, zero, "NtSetTimerEx"},
    {230, zero, "NtSignalAndWaitForSingleObjectEx"},
    {239, zero, "ObCreateObject"},
    {240, self_address<kDirectoryObjectTypeAddress>, "ObDirectoryObjectType"},
    {241, zero, "ObInsertObject"},
    {242, zero, "ObMakeTemporaryObject"},
    {243, zero, "ObOpenObjectByName"},
    {244, zero, "ObOpenObjectByPointer"},
    {245, self_address<kObjectHandleTableAddress>, "ObpObjectHandleTable"},
    {248, zero, "ObReferenceObjectByPointer"},
    {249, self_address<kSymbolicLinkObjectTypeAddress>, "ObSymbolicLinkObjectType"},
    {257, zero, "PsSetCreateThreadNotifyRoutine"},
    {332, zero, "WRITE_PORT_BUFFER_UCHAR"},
    {365, zero, "HalEnableSecureTrayEject"},
    {366, zero, "HalWriteSMCScratchRegister"},
    {376, fixed<0x10000>, "MmDbgQueryAvailablePages"},
    {377, zero, "MmDbgReleaseAddress"},
    {378, MmDbgWriteCheck, "MmDbgWriteCheck"},
};

}  // namespace

std::span<const KernelExportRow> stub_exports() { return kRows; }

}  // namespace kernel
