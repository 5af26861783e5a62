// The second kernel layer's logger, start-up and ordinal table.
#include "kernel/kernel_layer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "kernel/irql.h"
#include "kernel/kernel_time.h"
#include "kernel/thunk_target.h"
#include "kernel/timers.h"
#include "kernel/virtual_memory.h"
#include "kernel/xbox_critical_sections.h"
#include "kernel/xbox_files.h"
#include "kernel/xbox_hal.h"
#include "kernel/xbox_interrupts.h"
#include "kernel/xbox_io_manager.h"
#include "kernel/xbox_object_manager.h"
#include "kernel/xbox_pool.h"
#include "kernel/xbox_runtime.h"
#include "kernel/xbox_sync.h"
#include "kernel/xbox_threads.h"
#include "platform/diagnostic_clock.h"
#include "platform/env.h"
#include "platform/sync.h"

namespace {

constexpr int32_t kInitialThreshold = kXboxLogInfo;
constexpr const char* kLevelNames[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

// The emulated kernel version, the layer's own XboxKrnlVersion.
constexpr uint16_t kVersionMajor = 1, kVersionMinor = 0, kVersionBuild = 5849, kVersionQfe = 1;

struct LogState {
    int32_t threshold = kInitialThreshold;
    FILE* file = nullptr;
    platform::CriticalSection lock;
    bool lock_ready = false;
};
LogState g_log;

const void* g_table[kKernelLayerSlots] = {};

constexpr uint32_t kDefaultImports[] = {
    1,   2,   3,   4,   8,   15,  16,  17,  23,  24,  40,  41,  42,  44,  46,  47,  49,  62,  65,  67,  69,
    71,  74,  81,  83,  84,  85,  86,  87,  95,  97,  98,  99,  100, 107, 109, 113, 119, 124, 126, 127, 128,
    129, 137, 139, 142, 143, 145, 149, 150, 151, 153, 156, 158, 159, 160, 161, 164, 165, 166, 168, 169, 170,
    171, 173, 175, 176, 178, 179, 180, 181, 182, 184, 187, 189, 190, 193, 195, 196, 197, 198, 199, 200, 202,
    203, 207, 210, 211, 215, 217, 218, 219, 222, 225, 226, 228, 233, 234, 236, 238, 246, 247, 250, 252, 253,
    255, 256, 258, 259, 260, 269, 277, 279, 289, 291, 294, 301, 302, 304, 305, 308, 312, 322, 323, 324, 325,
    326, 327, 328, 335, 336, 337, 338, 339, 340, 344, 345, 346, 347, 349, 353, 354, 355, 356, 357, 358, 359,
};
static_assert(sizeof kDefaultImports / sizeof kDefaultImports[0] == 147, "the built-in import list");

const uint32_t* default_imports_table() {
    static uint32_t t[kKernelLayerSlots] = {};
    static const bool filled = [] {
        std::memcpy(t, kDefaultImports, sizeof kDefaultImports);
        return true;
    }();
    (void)filled;
    return t;
}

// --- The layer's host data objects (nothing reads them; they are what the
// table hands out for the kernel's data exports) ---

struct ObjectTypeRecord {
    const void* object;
    char tag[4];
};
struct HostDataString {
    uint16_t length;
    uint16_t maximum_length;
    const char* buffer;
};
struct HardwareInfo {
    uint32_t flags;
    uint8_t gpu_revision;
    uint8_t mcp_revision;
    uint8_t reserved[2];
};

ObjectTypeRecord g_event_type{nullptr, {'E', 'v', 'e', 'n'}};
ObjectTypeRecord g_completion_type{nullptr, {'I', 'o', 'C', 'o'}};
ObjectTypeRecord g_device_type{nullptr, {'D', 'e', 'v', 'i'}};
ObjectTypeRecord g_file_type{nullptr, {'F', 'i', 'l', 'e'}};
ObjectTypeRecord g_thread_type{nullptr, {'T', 'h', 'r', 'e'}};
const uint32_t g_cache_partition_count = 3;
const char g_model_text[] = "TARNWELLIX VIRTUAL HDD";
const char g_serial_text[] = "TW0000000000";
const char g_image_text[] = "\\Device\\CdRom0\\default.xbe";
const HostDataString g_model{22, 23, g_model_text};
const HostDataString g_serial{12, 13, g_serial_text};
const HostDataString g_image_name{26, 27, g_image_text};
uint32_t g_tick_count = 0;
void* g_launch_data_page = nullptr;
const HardwareInfo g_hardware_info{0x20, 0xD2, 0xD4, {0, 0}};
const uint16_t g_version[4] = {kVersionMajor, kVersionMinor, kVersionBuild, kVersionQfe};
const uint8_t g_eeprom_key[16] = {};
const uint8_t g_hd_key[16] = {};
const uint8_t g_signature_key[16] = {};
const uint8_t g_lan_key[16] = {};
const uint8_t g_alternate_signature_keys[256] = {};
const uint8_t g_public_key_data[284] = {};
const uint32_t g_boot_video_mode = 0;
const uint8_t g_idex_channel_object[512] = {};

template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}

// Every ordinal the layer serves. A null entry belongs to a service that is not
// part of the program yet (crypto, most of HAL and AV, most of the run-time
// library); the ordinal stays unresolved until its service binds it here.
const KernelLayerRow* rows(size_t* n) {
    static const KernelLayerRow kRows[] = {
        // Files.
        {66, "IoCreateFile", fn(xbox_IoCreateFile), false},
        {187, "NtClose", fn(xbox_NtClose), false},
        {190, "NtCreateFile", fn(xbox_NtCreateFile), false},
        {195, "NtDeleteFile", fn(xbox_NtDeleteFile), false},
        {196, "NtDeviceIoControlFile", fn(xbox_NtDeviceIoControlFile), false},
        {198, "NtFlushBuffersFile", fn(xbox_NtFlushBuffersFile), false},
        {200, "NtFsControlFile", fn(xbox_NtFsControlFile), false},
        {202, "NtOpenFile", fn(xbox_NtOpenFile), false},
        {203, "NtOpenSymbolicLinkObject", fn(xbox_NtOpenSymbolicLinkObject), false},
        {207, "NtQueryDirectoryFile", fn(xbox_NtQueryDirectoryFile), false},
        {210, "NtQueryFullAttributesFile", fn(xbox_NtQueryFullAttributesFile), false},
        {211, "NtQueryInformationFile", fn(xbox_NtQueryInformationFile), false},
        {215, "NtQuerySymbolicLinkObject", fn(xbox_NtQuerySymbolicLinkObject), false},
        {218, "NtQueryVolumeInformationFile", fn(xbox_NtQueryVolumeInformationFile), false},
        {219, "NtReadFile", fn(xbox_NtReadFile), false},
        {226, "NtSetInformationFile", fn(xbox_NtSetInformationFile), false},
        {236, "NtWriteFile", fn(xbox_NtWriteFile), false},
        {327, "XeLoadSection", fn(xbox_XeLoadSection), false},
        {328, "XeUnloadSection", fn(xbox_XeUnloadSection), false},
        // Virtual memory.
        {165, "MmAllocateContiguousMemory", fn(xbox_MmAllocateContiguousMemory), false},
        {166, "MmAllocateContiguousMemoryEx", fn(xbox_MmAllocateContiguousMemoryEx), false},
        {167, "MmAllocateSystemMemory", fn(xbox_MmAllocateSystemMemory), false},
        {168, "MmClaimGpuInstanceMemory", fn(xbox_MmClaimGpuInstanceMemory), false},
        {169, "MmCreateKernelStack", fn(xbox_MmCreateKernelStack), false},
        {170, "MmDeleteKernelStack", fn(xbox_MmDeleteKernelStack), false},
        {171, "MmFreeContiguousMemory", fn(xbox_MmFreeContiguousMemory), false},
        {172, "MmFreeSystemMemory", fn(xbox_MmFreeSystemMemory), false},
        {173, "MmGetPhysicalAddress", fn(xbox_MmGetPhysicalAddress), false},
        {175, "MmLockUnlockBufferPages", fn(xbox_MmLockUnlockBufferPages), false},
        {176, "MmLockUnlockPhysicalPage", fn(xbox_MmLockUnlockPhysicalPage), false},
        {177, "MmMapIoSpace", fn(xbox_MmMapIoSpace), false},
        {178, "MmPersistContiguousMemory", fn(xbox_MmPersistContiguousMemory), false},
        {179, "MmQueryAddressProtect", fn(xbox_MmQueryAddressProtect), false},
        {180, "MmQueryAllocationSize", fn(xbox_MmQueryAllocationSize), false},
        {181, "MmQueryStatistics", fn(xbox_MmQueryStatistics), false},
        {182, "MmSetAddressProtect", fn(xbox_MmSetAddressProtect), false},
        {183, "MmUnmapIoSpace", fn(xbox_MmUnmapIoSpace), false},
        {184, "NtAllocateVirtualMemory", fn(xbox_NtAllocateVirtualMemory), false},
        {199, "NtFreeVirtualMemory", fn(xbox_NtFreeVirtualMemory), false},
        {217, "NtQueryVirtualMemory", fn(xbox_NtQueryVirtualMemory), false},
        // Threads.
        {93, "KeAlertThread", fn(xbox_KeAlertThread), false},
        {99, "KeDelayExecutionThread", fn(xbox_KeDelayExecutionThread), false},
        {124, "KeQueryBasePriorityThread", fn(xbox_KeQueryBasePriorityThread), false},
        {143, "KeSetBasePriorityThread", fn(xbox_KeSetBasePriorityThread), false},
        {197, "NtDuplicateObject", fn(xbox_NtDuplicateObject), false},
        {224, "NtResumeThread", fn(xbox_NtResumeThread), false},
        {231, "NtSuspendThread", fn(xbox_NtSuspendThread), false},
        {238, "NtYieldExecution", fn(xbox_NtYieldExecution), false},
        {255, "PsCreateSystemThreadEx", fn(xbox_PsCreateSystemThreadEx), false},
        {258, "PsTerminateSystemThread", fn(xbox_PsTerminateSystemThread), false},
        // Events, semaphores, mutants, waits, timers and DPCs.
        {97, "KeCancelTimer", fn(xbox_KeCancelTimer), false},
        {107, "KeInitializeDpc", fn(xbox_KeInitializeDpc), false},
        {113, "KeInitializeTimerEx", fn(xbox_KeInitializeTimerEx), false},
        {119, "KeInsertQueueDpc", fn(xbox_KeInsertQueueDpc), false},
        {137, "KeRemoveQueueDpc", fn(xbox_KeRemoveQueueDpc), false},
        {145, "KeSetEvent", fn(xbox_KeSetEvent), false},
        {149, "KeSetTimer", fn(xbox_KeSetTimer), false},
        {150, "KeSetTimerEx", fn(xbox_KeSetTimerEx), false},
        {153, "KeSynchronizeExecution", fn(xbox_KeSynchronizeExecution), false},
        {158, "KeWaitForMultipleObjects", fn(xbox_KeWaitForMultipleObjects), false},
        {159, "KeWaitForSingleObject", fn(xbox_KeWaitForSingleObject), false},
        {186, "NtClearEvent", fn(xbox_NtClearEvent), false},
        {189, "NtCreateEvent", fn(xbox_NtCreateEvent), false},
        {192, "NtCreateMutant", fn(xbox_NtCreateMutant), false},
        {193, "NtCreateSemaphore", fn(xbox_NtCreateSemaphore), false},
        {221, "NtReleaseMutant", fn(xbox_NtReleaseMutant), false},
        {222, "NtReleaseSemaphore", fn(xbox_NtReleaseSemaphore), false},
        {225, "NtSetEvent", fn(xbox_NtSetEvent), false},
        {233, "NtWaitForSingleObject", fn(xbox_NtWaitForSingleObject), false},
        {234, "NtWaitForSingleObjectEx", fn(xbox_NtWaitForSingleObjectEx), false},
        {235, "NtWaitForMultipleObjectsEx", fn(xbox_NtWaitForMultipleObjectsEx), false},
        // Critical sections.
        {277, "RtlEnterCriticalSection", fn(xbox_RtlEnterCriticalSection), false},
        {291, "RtlInitializeCriticalSection", fn(xbox_RtlInitializeCriticalSection), false},
        {294, "RtlLeaveCriticalSection", fn(xbox_RtlLeaveCriticalSection), false},
        // I/O manager.
        {61, "IoBuildDeviceIoControlRequest", fn(xbox_IoBuildDeviceIoControlRequest), false},
        {62, "IoBuildSynchronousFsdRequest", fn(xbox_IoBuildSynchronousFsdRequest), false},
        {65, "IoCreateDevice", fn(xbox_IoCreateDevice), false},
        {67, "IoCreateSymbolicLink", fn(xbox_IoCreateSymbolicLink), false},
        {68, "IoDeleteDevice", fn(xbox_IoDeleteDevice), false},
        {69, "IoDeleteSymbolicLink", fn(xbox_IoDeleteSymbolicLink), false},
        {73, "IoInitializeIrp", fn(xbox_IoInitializeIrp), false},
        {74, "IoInvalidDeviceRequest", fn(xbox_IoInvalidDeviceRequest), false},
        {79, "IoSetIoCompletion", fn(xbox_IoSetIoCompletion), false},
        {81, "IoStartNextPacket", fn(xbox_IoStartNextPacket), false},
        {82, "IoStartNextPacketByKey", fn(xbox_IoStartNextPacketByKey), false},
        {83, "IoStartPacket", fn(xbox_IoStartPacket), false},
        {84, "IoSynchronousDeviceIoControlRequest", fn(xbox_IoSynchronousDeviceIoControlRequest), false},
        {85, "IoSynchronousFsdRequest", fn(xbox_IoSynchronousFsdRequest), false},
        {86, "IofCallDriver", fn(xbox_IofCallDriver), false},
        {87, "IofCompleteRequest", fn(xbox_IofCompleteRequest), false},
        {359, "IoMarkIrpMustComplete", fn(xbox_IoMarkIrpMustComplete), false},
        // Crypto.
        {335, "XcSHAInit", nullptr, false},
        {336, "XcSHAUpdate", nullptr, false},
        {337, "XcSHAFinal", nullptr, false},
        {338, "XcRC4Key", nullptr, false},
        {339, "XcRC4Crypt", nullptr, false},
        {340, "XcHMAC", nullptr, false},
        {341, "XcPKEncPublic", nullptr, false},
        {342, "XcPKDecPrivate", nullptr, false},
        {343, "XcPKGetKeyLen", nullptr, false},
        {344, "XcVerifyPKCS1Signature", nullptr, false},
        {345, "XcModExp", nullptr, false},
        {346, "XcDESKeyParity", nullptr, false},
        {347, "XcKeyTable", nullptr, false},
        {348, "XcBlockCrypt", nullptr, false},
        {349, "XcBlockCryptCBC", nullptr, false},
        {350, "XcCryptService", nullptr, false},
        {351, "XcUpdateCrypto", nullptr, false},
        // HAL, AV, non-volatile settings and stubs.
        {1, "AvGetSavedDataAddress", fn(xbox_AvGetSavedDataAddress), false},
        {2, "AvSendTVEncoderOption", fn(xbox_AvSendTVEncoderOption), false},
        {3, "AvSetDisplayMode", fn(xbox_AvSetDisplayMode), false},
        {4, "AvSetSavedDataAddress", fn(xbox_AvSetSavedDataAddress), false},
        {5, "DbgBreakPoint", fn(xbox_DbgBreakPoint), false},
        {8, "DbgPrint", fn(xbox_DbgPrint), false},
        {9, "HalReadSMCTrayState", fn(xbox_HalReadSMCTrayState), false},
        {24, "ExQueryNonVolatileSetting", fn(xbox_ExQueryNonVolatileSetting), false},
        {29, "ExSaveNonVolatileSetting", fn(xbox_ExSaveNonVolatileSetting), false},
        {38, "HalClearSoftwareInterrupt", fn(xbox_HalClearSoftwareInterrupt), false},
        {39, "HalDisableSystemInterrupt", fn(xbox_HalDisableSystemInterrupt), false},
        {44, "HalGetInterruptVector", fn(xbox_HalGetInterruptVector), false},
        {45, "HalReadSMBusValue", fn(xbox_HalReadSMBusValue), false},
        {46, "HalReadWritePCISpace", fn(xbox_HalReadWritePCISpace), false},
        {47, "HalRegisterShutdownNotification", fn(xbox_HalRegisterShutdownNotification), false},
        {48, "HalRequestSoftwareInterrupt", fn(xbox_HalRequestSoftwareInterrupt), false},
        {49, "HalReturnToFirmware", fn(xbox_HalReturnToFirmware), false},
        {50, "HalWriteSMBusValue", fn(xbox_HalWriteSMBusValue), false},
        {95, "KeBugCheck", fn(xbox_KeBugCheck), false},
        {96, "KeBugCheckEx", fn(xbox_KeBugCheckEx), false},
        {98, "KeConnectInterrupt", fn(xbox_KeConnectInterrupt), false},
        {100, "KeDisconnectInterrupt", fn(xbox_KeDisconnectInterrupt), false},
        {109, "KeInitializeInterrupt", fn(xbox_KeInitializeInterrupt), false},
        {125, "KeQueryInterruptTime", fn(xbox_KeQueryInterruptTime), false},
        {228, "NtSetSystemTime", fn(xbox_NtSetSystemTime), false},
        {252, "PhyGetLinkState", fn(xbox_PhyGetLinkState), false},
        {253, "PhyInitialize", fn(xbox_PhyInitialize), false},
        {333, "WRITE_PORT_BUFFER_USHORT", fn(xbox_WRITE_PORT_BUFFER_USHORT), false},
        {334, "WRITE_PORT_BUFFER_ULONG", fn(xbox_WRITE_PORT_BUFFER_ULONG), false},
        {358, "HalIsResetOrShutdownPending", fn(xbox_HalIsResetOrShutdownPending), false},
        {360, "HalInitiateShutdown", fn(xbox_HalInitiateShutdown), false},
        // Run-time library, object and pool calls.
        {14, "ExAllocatePool", fn(xbox_ExAllocatePool), false},
        {15, "ExAllocatePoolWithTag", fn(xbox_ExAllocatePoolWithTag), false},
        {17, "ExFreePool", fn(xbox_ExFreePool), false},
        {23, "ExQueryPoolBlockSize", fn(xbox_ExQueryPoolBlockSize), false},
        {246, "ObReferenceObjectByHandle", fn(xbox_ObReferenceObjectByHandle), false},
        {247, "ObReferenceObjectByName", fn(xbox_ObReferenceObjectByName), false},
        {250, "ObfDereferenceObject", fn(xbox_ObfDereferenceObject), false},
        {251, "ObfReferenceObject", fn(xbox_ObfReferenceObject), false},
        {260, "RtlAnsiStringToUnicodeString", fn(xbox_RtlAnsiStringToUnicodeString), false},
        {269, "RtlCompareMemoryUlong", fn(xbox_RtlCompareMemoryUlong), false},
        {279, "RtlEqualString", fn(xbox_RtlEqualString), false},
        {289, "RtlInitAnsiString", fn(xbox_RtlInitAnsiString), false},
        {290, "RtlInitUnicodeString", fn(xbox_RtlInitUnicodeString), false},
        {301, "RtlNtStatusToDosError", fn(xbox_RtlNtStatusToDosError), false},
        {302, "RtlRaiseException", nullptr, false},
        {304, "RtlTimeFieldsToTime", fn(xbox_RtlTimeFieldsToTime), false},
        {305, "RtlTimeToTimeFields", fn(xbox_RtlTimeToTimeFields), false},
        {308, "RtlUnicodeStringToAnsiString", fn(xbox_RtlUnicodeStringToAnsiString), false},
        {312, "RtlUnwind", nullptr, false},
        {352, "RtlRip", fn(xbox_RtlRip), false},
        {361, "RtlSnprintf", fn(xbox_RtlSnprintf), false},
        {362, "RtlSprintf", fn(xbox_RtlSprintf), false},
        {363, "RtlVsnprintf", fn(xbox_RtlVsnprintf), false},
        {364, "RtlVsprintf", fn(xbox_RtlVsprintf), false},
        // The first layer's own host functions: IRQL, clocks and the floating
        // point state.
        {129, "KeRaiseIrqlToDpcLevel", fn(kernel_RaiseIrqlToDpcLevel), false},
        {160, "KfRaiseIrql", fn(kernel_KfRaiseIrql), false},
        {161, "KfLowerIrql", fn(kernel_KfLowerIrql), false},
        {126, "KeQueryPerformanceCounter", fn(kernel_qpc_counter), false},
        {127, "KeQueryPerformanceFrequency", fn(kernel_qpc_frequency), false},
        {128, "KeQuerySystemTime", fn(kernel_system_time), false},
        {139, "KeRestoreFloatingPointState", fn(kernel::KeRestoreFloatingPointState), false},
        {142, "KeSaveFloatingPointState", fn(kernel::KeSaveFloatingPointState), false},
        {151, "KeStallExecutionProcessor", fn(kernel_stall_us), false},
        // Data objects.
        {16, "ExEventObjectType", &g_event_type, true},
        {64, "IoCompletionObjectType", &g_completion_type, true},
        {70, "IoDeviceObjectType", &g_device_type, true},
        {71, "IoFileObjectType", &g_file_type, true},
        {259, "PsThreadObjectType", &g_thread_type, true},
        {40, "HalDiskCachePartitionCount", &g_cache_partition_count, true},
        {41, "HalDiskModelNumber", &g_model, true},
        {42, "HalDiskSerialNumber", &g_serial, true},
        {156, "KeTickCount", &g_tick_count, true},
        {164, "LaunchDataPage", &g_launch_data_page, true},
        {322, "XboxHardwareInfo", &g_hardware_info, true},
        {324, "XboxKrnlVersion", g_version, true},
        {326, "XeImageFileName", &g_image_name, true},
        {321, "XboxEEPROMKey", g_eeprom_key, true},
        {323, "XboxHDKey", g_hd_key, true},
        {325, "XboxSignatureKey", g_signature_key, true},
        {353, "XboxLANKey", g_lan_key, true},
        {354, "XboxAlternateSignatureKeys", g_alternate_signature_keys, true},
        {355, "XePublicKeyData", g_public_key_data, true},
        {356, "HalBootSMCVideoMode", &g_boot_video_mode, true},
        {357, "IdexChannelObject", g_idex_channel_object, true},
    };
    *n = sizeof kRows / sizeof kRows[0];
    return kRows;
}

void close_log_file() {
    if (g_log.file) std::fclose(g_log.file);
    g_log.file = nullptr;
}

}  // namespace

void xbox_Log(int32_t level, const char* category, const char* format, ...) {
    if (level > g_log.threshold) return;
    const platform::TimeOfDay t = platform::local_time_of_day();
    const bool locked = g_log.lock_ready;
    if (locked) guest::vcpu_EnterCriticalSection(&g_log.lock);
    FILE* out = g_log.file ? g_log.file : stderr;
    const char* name = level >= 0 && level <= kXboxLogTrace ? kLevelNames[level] : "?????";
    std::fprintf(out, "[%02d:%02d:%02d.%03d] %s [%-6s] ", t.hour, t.minute, t.second, t.millisecond, name,
                 category ? category : "");
    va_list ap;
    va_start(ap, format);
    std::vfprintf(out, format, ap);
    va_end(ap);
    std::fputc('\n', out);
    std::fflush(out);
    if (locked) platform::cs_leave(&g_log.lock);
}

int32_t xbox_LogThreshold() { return g_log.threshold; }

void xbox_KernelLayerInit() {
    if (!g_log.lock_ready) {
        platform::cs_init(&g_log.lock);
        g_log.lock_ready = true;
    }
    close_log_file();
    const char* path = platform::env_get("XBOX_KERNEL_LOG");
    if (path && *path) g_log.file = std::fopen(path, "w");
    g_log.threshold = g_log.file ? kXboxLogInfo : kXboxLogWarn;
    if (platform::env_exists("XBOX_LOG_LEVEL")) {
        // A whole number, clamped to the levels; anything else means errors only.
        const int64_t v = platform::env_number("XBOX_LOG_LEVEL", 0, INT64_MIN, INT64_MAX);
        const int64_t lo = kXboxLogError, hi = kXboxLogTrace;
        g_log.threshold = static_cast<int32_t>(v < lo ? lo : v > hi ? hi : v);
    }

    xbox_Log(kXboxLogInfo, "THUNK", "=== Xbox Kernel Replacement Layer initializing ===");
    xbox_Log(kXboxLogInfo, "THUNK", "Kernel version: %u.%u.%u.%u (emulated)", kVersionMajor, kVersionMinor,
             kVersionBuild, kVersionQfe);

    uint32_t table = 0, count = 0;
    kernel_get_thunk_table(&table, &count);
    const uint32_t* defaults = default_imports_table();
    uint32_t resolved = 0, unresolved = 0;
    for (uint32_t j = 0; j < kKernelLayerSlots; ++j) {
        uint32_t ordinal;
        if (table != 0 && j < count && xbox_IsMappedDword(table + 4 * j)) {
            const uint32_t word = guest::ld32(table + 4 * j);
            if (word == 0) break;
            ordinal = word & 0x7FFFFFFF;
        } else {
            ordinal = defaults[j];
        }
        const void* entry = xbox_ResolveKernelOrdinal(ordinal);
        if (entry) {
            g_table[j] = entry;
            ++resolved;
        } else {
            g_table[j] = fn(xbox_UnresolvedThunk);
            ++unresolved;
        }
    }
    xbox_Log(kXboxLogInfo, "THUNK", "Thunk table: %u/%u resolved, %u unresolved", resolved,
             static_cast<unsigned>(kKernelLayerSlots), unresolved);
    if (unresolved)
        xbox_Log(kXboxLogWarn, "THUNK", "WARNING: %u kernel imports are unresolved - game may crash!", unresolved);
    xbox_Log(kXboxLogInfo, "THUNK", "=== Xbox Kernel Replacement Layer ready ===");
}

const void* xbox_ResolveKernelOrdinal(uint32_t ordinal) {
    if (ordinal == 0) return nullptr;
    size_t n = 0;
    const KernelLayerRow* r = rows(&n);
    for (size_t i = 0; i < n; ++i)
        if (r[i].ordinal == ordinal && r[i].entry) return r[i].entry;
    xbox_Log(kXboxLogError, "THUNK", "Unresolved kernel ordinal %u", ordinal);
    return nullptr;
}

void xbox_UnresolvedThunk() {
    xbox_Log(kXboxLogError, "THUNK", "Call to unresolved kernel thunk! Return address is on the stack.");
}

std::span<const void* const> xbox_KernelLayerTable() { return g_table; }

std::span<const uint32_t> xbox_DefaultKernelImports() { return {default_imports_table(), kKernelLayerSlots}; }

std::span<const KernelLayerRow> xbox_KernelLayerRows() {
    size_t n = 0;
    const KernelLayerRow* r = rows(&n);
    return {r, n};
}

void xbox_KernelLayerReset() {
    close_log_file();
    g_log.threshold = kInitialThreshold;
    g_log.lock_ready = false;
    std::memset(static_cast<void*>(g_table), 0, sizeof g_table);
}
