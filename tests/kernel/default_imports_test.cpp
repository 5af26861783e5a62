// Every ordinal of the built-in import list is served: a function export whose
// stdcall argument bytes are those of the kernel's documented argument list,
// or a data export that the bridge fills from its data block. The expected
// bytes below are written out from the services' argument lists, not taken
// from the bridge's table, so a wrong entry there shows up here.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "kernel/export_table.h"
#include "kernel/kernel_layer.h"

namespace {

using namespace kernel;

struct ImportCase {
    uint32_t ordinal;
    const char* name;
    int32_t argument_bytes;  // -1: a data export
};

constexpr ImportCase kImports[] = {
    {1, "AvGetSavedDataAddress", 0},
    {2, "AvSendTVEncoderOption", 16},
    {3, "AvSetDisplayMode", 24},
    {4, "AvSetSavedDataAddress", 4},
    {8, "DbgPrint", 0},
    {15, "ExAllocatePoolWithTag", 8},
    {16, "ExEventObjectType", -1},
    {17, "ExFreePool", 4},
    {23, "ExQueryPoolBlockSize", 4},
    {24, "ExQueryNonVolatileSetting", 20},
    {40, "HalDiskCachePartitionCount", -1},
    {41, "HalDiskModelNumber", -1},
    {42, "HalDiskSerialNumber", -1},
    {44, "HalGetInterruptVector", 8},
    {46, "HalReadWritePCISpace", 24},
    {47, "HalRegisterShutdownNotification", 8},
    {49, "HalReturnToFirmware", 4},
    {62, "IoBuildSynchronousFsdRequest", 28},
    {65, "IoCreateDevice", 24},
    {67, "IoCreateSymbolicLink", 8},
    {69, "IoDeleteSymbolicLink", 4},
    {71, "IoFileObjectType", -1},
    {74, "IoInvalidDeviceRequest", 8},
    {81, "IoStartNextPacket", 8},
    {83, "IoStartPacket", 16},
    {84, "IoSynchronousDeviceIoControlRequest", 32},
    {85, "IoSynchronousFsdRequest", 20},
    {86, "IofCallDriver", 0},
    {87, "IofCompleteRequest", 0},
    {95, "KeBugCheck", 4},
    {97, "KeCancelTimer", 4},
    {98, "KeConnectInterrupt", 4},
    {99, "KeDelayExecutionThread", 12},
    {100, "KeDisconnectInterrupt", 4},
    {107, "KeInitializeDpc", 12},
    {109, "KeInitializeInterrupt", 28},
    {113, "KeInitializeTimerEx", 8},
    {119, "KeInsertQueueDpc", 12},
    {124, "KeQueryBasePriorityThread", 4},
    {126, "KeQueryPerformanceCounter", 0},
    {127, "KeQueryPerformanceFrequency", 0},
    {128, "KeQuerySystemTime", 4},
    {129, "KeRaiseIrqlToDpcLevel", 0},
    {137, "KeRemoveQueueDpc", 4},
    {139, "KeRestoreFloatingPointState", 4},
    {142, "KeSaveFloatingPointState", 4},
    {143, "KeSetBasePriorityThread", 8},
    {145, "KeSetEvent", 12},
    {149, "KeSetTimer", 16},
    {150, "KeSetTimerEx", 20},
    {151, "KeStallExecutionProcessor", 4},
    {153, "KeSynchronizeExecution", 12},
    {156, "KeTickCount", -1},
    {158, "KeWaitForMultipleObjects", 32},
    {159, "KeWaitForSingleObject", 20},
    {160, "KfRaiseIrql", 0},
    {161, "KfLowerIrql", 0},
    {164, "LaunchDataPage", -1},
    {165, "MmAllocateContiguousMemory", 4},
    {166, "MmAllocateContiguousMemoryEx", 20},
    {168, "MmClaimGpuInstanceMemory", 8},
    {169, "MmCreateKernelStack", 8},
    {170, "MmDeleteKernelStack", 8},
    {171, "MmFreeContiguousMemory", 4},
    {173, "MmGetPhysicalAddress", 4},
    {175, "MmLockUnlockBufferPages", 12},
    {176, "MmLockUnlockPhysicalPage", 8},
    {178, "MmPersistContiguousMemory", 12},
    {179, "MmQueryAddressProtect", 4},
    {180, "MmQueryAllocationSize", 4},
    {181, "MmQueryStatistics", 4},
    {182, "MmSetAddressProtect", 12},
    {184, "NtAllocateVirtualMemory", 20},
    {187, "NtClose", 4},
    {189, "NtCreateEvent", 16},
    {190, "NtCreateFile", 36},
    {193, "NtCreateSemaphore", 16},
    {195, "NtDeleteFile", 4},
    {196, "NtDeviceIoControlFile", 40},
    {197, "NtDuplicateObject", 12},
    {198, "NtFlushBuffersFile", 8},
    {199, "NtFreeVirtualMemory", 12},
    {200, "NtFsControlFile", 40},
    {202, "NtOpenFile", 24},
    {203, "NtOpenSymbolicLinkObject", 8},
    {207, "NtQueryDirectoryFile", 40},
    {210, "NtQueryFullAttributesFile", 8},
    {211, "NtQueryInformationFile", 20},
    {215, "NtQuerySymbolicLinkObject", 12},
    {217, "NtQueryVirtualMemory", 8},
    {218, "NtQueryVolumeInformationFile", 20},
    {219, "NtReadFile", 32},
    {222, "NtReleaseSemaphore", 12},
    {225, "NtSetEvent", 8},
    {226, "NtSetInformationFile", 20},
    {228, "NtSetSystemTime", 8},
    {233, "NtWaitForSingleObject", 12},
    {234, "NtWaitForSingleObjectEx", 16},
    {236, "NtWriteFile", 32},
    {238, "NtYieldExecution", 0},
    {246, "ObReferenceObjectByHandle", 12},
    {247, "ObReferenceObjectByName", 20},
    {250, "ObfDereferenceObject", 0},
    {252, "PhyGetLinkState", 4},
    {253, "PhyInitialize", 8},
    {255, "PsCreateSystemThreadEx", 40},
    {256, "PsQueryStatistics", 4},
    {258, "PsTerminateSystemThread", 4},
    {259, "PsThreadObjectType", -1},
    {260, "RtlAnsiStringToUnicodeString", 12},
    {269, "RtlCompareMemoryUlong", 12},
    {277, "RtlEnterCriticalSection", 4},
    {279, "RtlEqualString", 12},
    {289, "RtlInitAnsiString", 8},
    {291, "RtlInitializeCriticalSection", 4},
    {294, "RtlLeaveCriticalSection", 4},
    {301, "RtlNtStatusToDosError", 4},
    {302, "RtlRaiseException", 4},
    {304, "RtlTimeFieldsToTime", 8},
    {305, "RtlTimeToTimeFields", 8},
    {308, "RtlUnicodeStringToAnsiString", 12},
    {312, "RtlUnwind", 16},
    {322, "XboxHardwareInfo", -1},
    {323, "XboxHDKey", -1},
    {324, "XboxKrnlVersion", -1},
    {325, "XboxSignatureKey", -1},
    {326, "XeImageFileName", -1},
    {327, "XeLoadSection", 4},
    {328, "XeUnloadSection", 4},
    {335, "XcSHAInit", 4},
    {336, "XcSHAUpdate", 12},
    {337, "XcSHAFinal", 8},
    {338, "XcRC4Key", 12},
    {339, "XcRC4Crypt", 12},
    {340, "XcHMAC", 28},
    {344, "XcVerifyPKCS1Signature", 12},
    {345, "XcModExp", 20},
    {346, "XcDESKeyParity", 8},
    {347, "XcKeyTable", 12},
    {349, "XcBlockCryptCBC", 28},
    {353, "XboxLANKey", -1},
    {354, "XboxAlternateSignatureKeys", -1},
    {355, "XePublicKeyData", -1},
    {356, "HalBootSMCVideoMode", -1},
    {357, "IdexChannelObject", -1},
    {358, "HalIsResetOrShutdownPending", 0},
    {359, "IoMarkIrpMustComplete", 4},
};

TEST(DefaultImports, TheTableCoversTheWholeList) {
    std::set<uint32_t> listed;
    for (const ImportCase& c : kImports) listed.insert(c.ordinal);
    std::set<uint32_t> defaults;
    for (uint32_t o : xbox_DefaultKernelImports())
        if (o != 0) defaults.insert(o);
    EXPECT_EQ(listed, defaults);
}

TEST(DefaultImports, EveryOrdinalResolvesWithItsArgumentBytes) {
    std::string missing;
    for (const ImportCase& c : kImports) {
        SCOPED_TRACE(testing::Message() << c.ordinal << " " << c.name);
        ASSERT_NE(kernel_ordinal_name(c.ordinal), nullptr);
        EXPECT_STREQ(kernel_ordinal_name(c.ordinal), c.name);
        EXPECT_EQ(stdcall_args_for_ordinal(c.ordinal), c.argument_bytes);
        if (c.argument_bytes < 0) {
            EXPECT_EQ(kernel_export_for_ordinal(c.ordinal), nullptr) << "a data export is not called";
        } else if (!kernel_export_for_ordinal(c.ordinal)) {
            missing += " " + std::to_string(c.ordinal) + " " + c.name + ";";
        }
    }
    EXPECT_TRUE(missing.empty()) << "imports without an export:" << missing;
}

TEST(DefaultImports, TheExportTableHasNoProblems) {
    for (const std::string& p : kernel_export_table_problems()) ADD_FAILURE() << p;
}

}  // namespace
