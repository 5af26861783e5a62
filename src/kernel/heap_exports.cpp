// The first layer's exports that hand out guest-heap blocks: request packets,
// system memory, kernel stacks, debug memory, and the release of an ANSI
// string's buffer. Results are guest addresses; 0 means refused.
#include <cstdio>

#include "guest/guest_heap.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "kernel/exports.h"
#include "kernel/handles.h"

namespace kernel {

namespace {

using namespace guest;

constexpr uint32_t kPacketHeaderBytes = 40;
constexpr uint32_t kPacketStackBytes = 32;

uint32_t arg(uint32_t i) { return ld32(ctx().esp + 4 * i); }
void answer(uint32_t value) { ctx().eax = value; }

// 59 IoAllocateIrp(stack size, charge quota): a zeroed packet with room for
// the stack locations. The size is worked out in 64 bits: a huge stack size is
// refused, not wrapped into a small block.
void IoAllocateIrp() {
    const uint64_t size = uint64_t{arg(0)} * kPacketStackBytes + kPacketHeaderBytes;
    const uint32_t block = size <= UINT32_MAX ? xbox_HeapAlloc(static_cast<uint32_t>(size), 16) : 0;
    if (!block) std::fprintf(stderr, "  [KERNEL] IoAllocateIrp: %llu bytes REFUSED\n", static_cast<unsigned long long>(size));
    answer(block);
}

// 72 IoFreeIrp(packet)
void IoFreeIrp() {
    xbox_HeapFree(arg(0));
    answer(0);
}

// 167 MmAllocateSystemMemory(size, protection): a zeroed page-aligned block.
void MmAllocateSystemMemory() {
    const uint32_t size = arg(0);
    if (size == 0) return answer(0);
    const uint32_t block = xbox_HeapAlloc(size, 4096);
    if (!block) std::fprintf(stderr, "  [KERNEL] MmAllocateSystemMemory: %u bytes REFUSED\n", size);
    answer(block);
}

// 172 MmFreeSystemMemory(base, size), 375 MmDbgFreeMemory(base, size)
void FreeFirstArgument() {
    xbox_HeapFree(arg(0));
    answer(0);
}

// 169 MmCreateKernelStack(size, debugger thread): answers the stack's end.
void MmCreateKernelStack() {
    const uint32_t size = arg(0);
    const uint32_t block = size ? xbox_HeapAlloc(size, 16) : 0;
    answer(block ? block + size : 0);
}

// 170 MmDeleteKernelStack(stack end, stack base): frees the block at the base.
void MmDeleteKernelStack() {
    xbox_HeapFree(arg(1));
    answer(0);
}

// 374 MmDbgAllocateMemory(size, protection)
void MmDbgAllocateMemory() {
    const uint32_t size = arg(0);
    answer(size ? xbox_HeapAlloc(size, 16) : 0);
}

// 286 RtlFreeAnsiString(string): frees the buffer and empties the record.
void RtlFreeAnsiString() {
    const uint32_t string = arg(0);
    if (string != 0 && kernel_check_guest_buffer(string, 8, "RtlFreeAnsiString")) {
        const uint32_t buffer = ld32(string + 4);
        if (buffer) xbox_HeapFree(buffer);
        st32(string, 0);  // length and maximum length
        st32(string + 4, 0);
    }
    answer(0);
}

constexpr KernelExportRow kRows[] = {
    {59, IoAllocateIrp, "IoAllocateIrp"},
    {72, IoFreeIrp, "IoFreeIrp"},
    {167, MmAllocateSystemMemory, "MmAllocateSystemMemory"},
    {169, MmCreateKernelStack, "MmCreateKernelStack"},
    {170, MmDeleteKernelStack, "MmDeleteKernelStack"},
    {172, FreeFirstArgument, "MmFreeSystemMemory"},
    {286, RtlFreeAnsiString, "RtlFreeAnsiString"},
    {374, MmDbgAllocateMemory, "MmDbgAllocateMemory"},
    {375, FreeFirstArgument, "MmDbgFreeMemory"},
};

}  // namespace

std::span<const KernelExportRow> heap_exports() { return kRows; }

}  // namespace kernel
