// The bridge's tables by ordinal: the argument sizes, the names, the joined
// export groups.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kernel/export_table.h"

namespace {

using namespace kernel;

// Argument bytes worked out from each export's argument list: 4 bytes per
// stack word (a 64-bit value passed by value takes two), 0 for exports that
// take their arguments in ecx/edx or as a variable list.
struct ArgumentCase {
    uint32_t ordinal;
    const char* name;
    int words;
};
constexpr ArgumentCase kArgumentCases[] = {
    {190, "NtCreateFile", 9},  // FileHandle*, DesiredAccess, ObjectAttributes*, IoStatusBlock*, AllocationSize*,
                               // FileAttributes, ShareAccess, CreateDisposition, CreateOptions
    {66, "IoCreateFile", 10},
    {219, "NtReadFile", 8},  // FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock*, Buffer, Length, ByteOffset*
    {187, "NtClose", 1},
    {255, "PsCreateSystemThreadEx", 10},
    {254, "PsCreateSystemThread", 7},
    {158, "KeWaitForMultipleObjects", 8},
    {159, "KeWaitForSingleObject", 5},
    {149, "KeSetTimer", 4},    // Timer, DueTime (64-bit by value: two words), Dpc
    {150, "KeSetTimerEx", 5},  // ... and Period
    {21, "ExInterlockedCompareExchange64", 4},
    {3, "AvSetDisplayMode", 6},
    {84, "IoSynchronousDeviceIoControlRequest", 8},
    {61, "IoBuildDeviceIoControlRequest", 9},
    {62, "IoBuildSynchronousFsdRequest", 7},
    {67, "IoCreateSymbolicLink", 2},
    {74, "IoInvalidDeviceRequest", 2},
    {83, "IoStartPacket", 4},
    {359, "IoMarkIrpMustComplete", 1},
    {165, "MmAllocateContiguousMemory", 1},
    {166, "MmAllocateContiguousMemoryEx", 5},
    {184, "NtAllocateVirtualMemory", 5},
    {340, "XcHMAC", 7},
    {349, "XcBlockCryptCBC", 7},
    {282, "RtlExtendedLargeIntegerDivide", 4},  // Dividend (64-bit), Divisor, Remainder*
    {12, "ExAcquireReadWriteLockExclusive", 1},
    {378, "MmDbgWriteCheck", 2},
    // Register or variable-list conventions.
    {160, "KfRaiseIrql", 0},
    {86, "IofCallDriver", 0},
    {53, "InterlockedIncrement", 0},
    {250, "ObfDereferenceObject", 0},
    {8, "DbgPrint", 0},
    {361, "RtlSnprintf", 0},
    {238, "NtYieldExecution", 0},
    {1, "AvGetSavedDataAddress", 0},
};

TEST(ExportTable, ArgumentBytesMatchTheArgumentLists) {
    for (const ArgumentCase& k : kArgumentCases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(stdcall_args_for_ordinal(k.ordinal), 4 * k.words);
        ASSERT_NE(kernel_ordinal_name(k.ordinal), nullptr);
        EXPECT_STREQ(kernel_ordinal_name(k.ordinal), k.name);
    }
}

TEST(ExportTable, DataExportsAndUnknownOrdinalsHaveNoSize) {
    // The data exports the bridge points slots at.
    const std::set<uint32_t> data = {16,  22,  30,  31,  40,  41,  42,  64,  70,  71,  156, 157,
                                     164, 259, 322, 323, 324, 325, 326, 353, 354, 355, 356, 357};
    const std::set<uint32_t> unknown = {367, 368, 369, 370, 371, 372, 373};
    for (uint32_t o = 1; o <= 378; ++o) {
        SCOPED_TRACE(o);
        const bool none = data.count(o) || unknown.count(o);
        EXPECT_EQ(stdcall_args_for_ordinal(o) < 0, none);
        EXPECT_EQ(kernel_ordinal_name(o) == nullptr, unknown.count(o) != 0);
        if (none) {
            EXPECT_EQ(kernel_export_for_ordinal(o), nullptr);
        } else {
            EXPECT_EQ(stdcall_args_for_ordinal(o) % 4, 0);
        }
    }
    for (uint32_t o : {0u, 379u, 0x80000001u}) {
        EXPECT_EQ(stdcall_args_for_ordinal(o), -1);
        EXPECT_EQ(kernel_export_for_ordinal(o), nullptr);
        EXPECT_EQ(kernel_ordinal_name(o), nullptr);
    }
}

TEST(ExportTable, NamesAreUnique) {
    std::set<std::string> names;
    for (uint32_t o = 1; o <= 378; ++o)
        if (const char* n = kernel_ordinal_name(o)) {
            EXPECT_TRUE(names.insert(n).second) << n;
        }
}

// Every group's rows: in range, one row per ordinal, the ordinal's own name
// and an argument size for it.
TEST(ExportTable, GroupsAreSound) {
    const std::vector<std::string> problems = kernel_export_table_problems();
    std::string text;
    for (const std::string& p : problems) text += "  " + p + "\n";
    EXPECT_TRUE(problems.empty()) << text;
    for (const KernelExportRow& row : io_manager_exports()) EXPECT_EQ(kernel_export_for_ordinal(row.ordinal), row.fn);
}

void stand_in() {}

TEST(ExportTable, AReplacedExportComesBackOnRequest) {
    const KernelExport before = kernel_export_for_ordinal(74);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(kernel_replace_export(74, stand_in), before);
    EXPECT_EQ(kernel_export_for_ordinal(74), stand_in);
    EXPECT_EQ(kernel_replace_export(74, before), stand_in);
    EXPECT_EQ(kernel_replace_export(0, stand_in), nullptr);
    EXPECT_EQ(kernel_replace_export(379, stand_in), nullptr);
    EXPECT_EQ(kernel_export_for_ordinal(74), before);
}

}  // namespace
