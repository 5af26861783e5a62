// The first layer's interlocked, list and reader/writer lock exports, on guest
// memory. Host atomics stand for the guest's locked instructions; a null or
// unmapped pointer makes the export answer 0 and touch nothing. The list
// exports' atomics cover only the head link; the other links are plain stores.
// Guest threads run one at a time under the virtual CPU, so the reader/writer
// locks need no work beyond their initialisation.
#include <atomic>

#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "kernel/exports.h"
#include "kernel/handles.h"

namespace kernel {

namespace {

using namespace guest;

constexpr uint32_t kReadWriteLockBytes = 24;

uint32_t arg(uint32_t i) { return ld32(ctx().esp + 4 * i); }
void answer(uint32_t value) { ctx().eax = value; }
void answer64(uint64_t value) {
    ctx().eax = static_cast<uint32_t>(value);
    ctx().edx = static_cast<uint32_t>(value >> 32);
}

bool usable(uint32_t address, uint32_t length, const char* name) {
    return address != 0 && kernel_check_guest_buffer(address, length, name);
}

uint64_t ld64(uint32_t a) { return (uint64_t{ld32(a + 4)} << 32) | ld32(a); }
void st64(uint32_t a, uint64_t v) {
    st32(a, static_cast<uint32_t>(v));
    st32(a + 4, static_cast<uint32_t>(v >> 32));
}

// Adds to the 64-bit value at a guest address: atomic when it is 8-byte
// aligned, a plain read-add-write otherwise. Answers the value before.
uint64_t add64(uint32_t address, uint64_t increment) {
    if ((address & 7) == 0)
        return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(host_ptr(address))).fetch_add(increment);
    const uint64_t before = ld64(address);
    st64(address, before + increment);
    return before;
}

// The 32-bit word at a guest address as an atomic (a misaligned word is
// reached byte-wise by a plain read-modify-write instead).
template <typename Op>
uint32_t update32(uint32_t address, Op op, bool answer_new) {
    if ((address & 3) == 0) {
        std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(host_ptr(address)));
        uint32_t before = word.load();
        while (!word.compare_exchange_weak(before, op(before))) {
        }
        return answer_new ? op(before) : before;
    }
    const uint32_t before = ld32(address);
    st32(address, op(before));
    return answer_new ? op(before) : before;
}

// 12 ExAcquireReadWriteLockExclusive, 13 ExAcquireReadWriteLockShared,
// 28 ExReleaseReadWriteLock (lock): nothing to do.
void ReadWriteLockNoOp() { answer(0); }

// 18 ExInitializeReadWriteLock(lock): zeroes the 24-byte lock.
void ExInitializeReadWriteLock() {
    const uint32_t lock = arg(0);
    if (usable(lock, kReadWriteLockBytes, "ExInitializeReadWriteLock"))
        for (uint32_t i = 0; i < kReadWriteLockBytes; i += 4) st32(lock + i, 0);
    answer(0);
}

// 19 ExInterlockedAddLargeInteger(addend, increment low, increment high):
// edx:eax = the value before.
void ExInterlockedAddLargeInteger() {
    const uint32_t addend = arg(0);
    if (!usable(addend, 8, "ExInterlockedAddLargeInteger")) return answer64(0);
    answer64(add64(addend, (uint64_t{arg(2)} << 32) | arg(1)));
}

// 20 ExInterlockedAddLargeStatistic(addend, increment): the 32-bit increment
// sign-extended.
void ExInterlockedAddLargeStatistic() {
    const uint32_t addend = arg(0);
    if (usable(addend, 8, "ExInterlockedAddLargeStatistic"))
        add64(addend, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(arg(1)))));
    answer(0);
}

// 21 ExInterlockedCompareExchange64(destination, exchange low, exchange high,
// comparand): the comparand is a 32-bit word, zero-extended. edx:eax = the
// value before.
void ExInterlockedCompareExchange64() {
    const uint32_t destination = arg(0);
    if (!usable(destination, 8, "ExInterlockedCompareExchange64")) return answer64(0);
    const uint64_t exchange = (uint64_t{arg(2)} << 32) | arg(1);
    uint64_t expected = arg(3);
    if ((destination & 7) == 0) {
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(host_ptr(destination)))
            .compare_exchange_strong(expected, exchange);
        return answer64(expected);
    }
    const uint64_t before = ld64(destination);
    if (before == expected) st64(destination, exchange);
    answer64(before);
}

// The head's link word (forward at 0, backward at 4) swapped atomically.
uint32_t exchange_link(uint32_t address, uint32_t value) {
    return update32(address, [value](uint32_t) { return value; }, false);
}

// 32 ExfInterlockedInsertHeadList(entry, head): eax = the old first entry.
void ExfInterlockedInsertHeadList() {
    const uint32_t entry = arg(0), head = arg(1);
    if (!usable(entry, 8, "ExfInterlockedInsertHeadList") || !usable(head, 8, "ExfInterlockedInsertHeadList"))
        return answer(0);
    const uint32_t first = exchange_link(head, entry);
    st32(entry, first);
    st32(entry + 4, head);
    if (usable(first, 8, "ExfInterlockedInsertHeadList")) st32(first + 4, entry);
    answer(first);
}

// 33 ExfInterlockedInsertTailList(entry, head): eax = the old last entry.
void ExfInterlockedInsertTailList() {
    const uint32_t entry = arg(0), head = arg(1);
    if (!usable(entry, 8, "ExfInterlockedInsertTailList") || !usable(head, 8, "ExfInterlockedInsertTailList"))
        return answer(0);
    const uint32_t last = exchange_link(head + 4, entry);
    st32(entry, head);
    st32(entry + 4, last);
    if (usable(last, 8, "ExfInterlockedInsertTailList")) st32(last, entry);
    answer(last);
}

// 34 ExfInterlockedRemoveHeadList(head): eax = the removed entry, 0 for an
// empty list.
void ExfInterlockedRemoveHeadList() {
    const uint32_t head = arg(0);
    if (!usable(head, 8, "ExfInterlockedRemoveHeadList")) return answer(0);
    if ((head & 3) != 0) {
        // A misaligned head has no host atomic: plain stores.
        const uint32_t first = ld32(head);
        if (first == head || !usable(first, 8, "ExfInterlockedRemoveHeadList")) return answer(0);
        const uint32_t next = ld32(first);
        st32(head, next);
        if (usable(next, 8, "ExfInterlockedRemoveHeadList")) st32(next + 4, head);
        return answer(first);
    }
    std::atomic_ref<uint32_t> forward(*reinterpret_cast<uint32_t*>(host_ptr(head)));
    for (;;) {
        uint32_t first = forward.load();
        if (first == head) return answer(0);
        if (!usable(first, 8, "ExfInterlockedRemoveHeadList")) return answer(0);
        const uint32_t next = ld32(first);
        if (forward.compare_exchange_weak(first, next)) {
            if (usable(next, 8, "ExfInterlockedRemoveHeadList")) st32(next + 4, head);
            return answer(first);
        }
    }
}

// 51..55: the register convention (ecx, edx, eax).
void InterlockedCompareExchange() {
    GuestContext& c = ctx();
    const uint32_t destination = c.ecx, exchange = c.edx, comparand = c.eax;
    if (!usable(destination, 4, "InterlockedCompareExchange")) return answer(0);
    answer(update32(destination, [=](uint32_t v) { return v == comparand ? exchange : v; }, false));
}

void InterlockedDecrement() {
    const uint32_t addend = ctx().ecx;
    if (!usable(addend, 4, "InterlockedDecrement")) return answer(0);
    answer(update32(addend, [](uint32_t v) { return v - 1; }, true));
}

void InterlockedIncrement() {
    const uint32_t addend = ctx().ecx;
    if (!usable(addend, 4, "InterlockedIncrement")) return answer(0);
    answer(update32(addend, [](uint32_t v) { return v + 1; }, true));
}

void InterlockedExchange() {
    const uint32_t target = ctx().ecx, value = ctx().edx;
    if (!usable(target, 4, "InterlockedExchange")) return answer(0);
    answer(update32(target, [value](uint32_t) { return value; }, false));
}

void InterlockedExchangeAdd() {
    const uint32_t addend = ctx().ecx, value = ctx().edx;
    if (!usable(addend, 4, "InterlockedExchangeAdd")) return answer(0);
    answer(update32(addend, [value](uint32_t v) { return v + value; }, false));
}

constexpr KernelExportRow kRows[] = {
    {12, ReadWriteLockNoOp, "ExAcquireReadWriteLockExclusive"},
    {13, ReadWriteLockNoOp, "ExAcquireReadWriteLockShared"},
    {18, ExInitializeReadWriteLock, "ExInitializeReadWriteLock"},
    {19, ExInterlockedAddLargeInteger, "ExInterlockedAddLargeInteger"},
    {20, ExInterlockedAddLargeStatistic, "ExInterlockedAddLargeStatistic"},
    {21, ExInterlockedCompareExchange64, "ExInterlockedCompareExchange64"},
    {28, ReadWriteLockNoOp, "ExReleaseReadWriteLock"},
    {32, ExfInterlockedInsertHeadList, "ExfInterlockedInsertHeadList"},
    {33, ExfInterlockedInsertTailList, "ExfInterlockedInsertTailList"},
    {34, ExfInterlockedRemoveHeadList, "ExfInterlockedRemoveHeadList"},
    {51, InterlockedCompareExchange, "InterlockedCompareExchange"},
    {52, InterlockedDecrement, "InterlockedDecrement"},
    {53, InterlockedIncrement, "InterlockedIncrement"},
    {54, InterlockedExchange, "InterlockedExchange"},
    {55, InterlockedExchangeAdd, "InterlockedExchangeAdd"},
};

}  // namespace

std::span<const KernelExportRow> interlocked_exports() { return kRows; }

}  // namespace kernel
