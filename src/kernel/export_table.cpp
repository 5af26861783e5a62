// The bridge's tables by ordinal. The argument sizes and names come from the
// kernel's export list; the exports come from the first layer's service groups.
#include "kernel/export_table.h"

#include <array>
#include <cstring>
#include <span>

namespace kernel {

namespace {

struct OrdinalInfo {
    const char* name;         // null: the ordinal has no entry
    int32_t argument_bytes;   // -1: data export or no entry
};

// Indexed by ordinal - 1. Exports with 0 bytes either take no arguments or
// take them in ecx and edx (the kernel's register convention); the ones with a
// variable argument list (DbgPrint, RtlSprintf, ...) leave them to the caller.
constexpr OrdinalInfo kOrdinals[kKernelOrdinalCount] = {
    {"AvGetSavedDataAddress", 0},  // 1
    {"AvSendTVEncoderOption", 16},  // 2
    {"AvSetDisplayMode", 24},  // 3
    {"AvSetSavedDataAddress", 4},  // 4
    {"DbgBreakPoint", 0},  // 5
    {"DbgBreakPointWithStatus", 4},  // 6
    {"DbgLoadImageSymbols", 12},  // 7
    {"DbgPrint", 0},  // 8
    {"HalReadSMCTrayState", 8},  // 9
    {"DbgPrompt", 8},  // 10
    {"DbgUnLoadImageSymbols", 12},  // 11
    {"ExAcquireReadWriteLockExclusive", 4},  // 12
    {"ExAcquireReadWriteLockShared", 4},  // 13
    {"ExAllocatePool", 4},  // 14
    {"ExAllocatePoolWithTag", 8},  // 15
    {"ExEventObjectType", -1},  // 16
    {"ExFreePool", 4},  // 17
    {"ExInitializeReadWriteLock", 4},  // 18
    {"ExInterlockedAddLargeInteger", 12},  // 19
    {"ExInterlockedAddLargeStatistic", 8},  // 20
    {"ExInterlockedCompareExchange64", 16},  // 21
    {"ExMutantObjectType", -1},  // 22
    {"ExQueryPoolBlockSize", 4},  // 23
    {"ExQueryNonVolatileSetting", 20},  // 24
    {"ExReadWriteRefurbInfo", 12},  // 25
    {"ExRaiseException", 4},  // 26
    {"ExRaiseStatus", 4},  // 27
    {"ExReleaseReadWriteLock", 4},  // 28
    {"ExSaveNonVolatileSetting", 16},  // 29
    {"ExSemaphoreObjectType", -1},  // 30
    {"ExTimerObjectType", -1},  // 31
    {"ExfInterlockedInsertHeadList", 8},  // 32
    {"ExfInterlockedInsertTailList", 8},  // 33
    {"ExfInterlockedRemoveHeadList", 4},  // 34
    {"FscGetCacheSize", 0},  // 35
    {"FscInvalidateIdleBlocks", 0},  // 36
    {"FscSetCacheSize", 4},  // 37
    {"HalClearSoftwareInterrupt", 4},  // 38
    {"HalDisableSystemInterrupt", 8},  // 39
    {"HalDiskCachePartitionCount", -1},  // 40
    {"HalDiskModelNumber", -1},  // 41
    {"HalDiskSerialNumber", -1},  // 42
    {"HalEnableSystemInterrupt", 8},  // 43
    {"HalGetInterruptVector", 8},  // 44
    {"HalReadSMBusValue", 16},  // 45
    {"HalReadWritePCISpace", 24},  // 46
    {"HalRegisterShutdownNotification", 8},  // 47
    {"HalRequestSoftwareInterrupt", 4},  // 48
    {"HalReturnToFirmware", 4},  // 49
    {"HalWriteSMBusValue", 16},  // 50
    {"InterlockedCompareExchange", 0},  // 51
    {"InterlockedDecrement", 0},  // 52
    {"InterlockedIncrement", 0},  // 53
    {"InterlockedExchange", 0},  // 54
    {"InterlockedExchangeAdd", 0},  // 55
    {"InterlockedFlushSList", 0},  // 56
    {"InterlockedPopEntrySList", 0},  // 57
    {"InterlockedPushEntrySList", 0},  // 58
    {"IoAllocateIrp", 8},  // 59
    {"IoBuildAsynchronousFsdRequest", 28},  // 60
    {"IoBuildDeviceIoControlRequest", 36},  // 61
    {"IoBuildSynchronousFsdRequest", 28},  // 62
    {"IoCheckShareAccess", 20},  // 63
    {"IoCompletionObjectType", -1},  // 64
    {"IoCreateDevice", 24},  // 65
    {"IoCreateFile", 40},  // 66
    {"IoCreateSymbolicLink", 8},  // 67
    {"IoDeleteDevice", 4},  // 68
    {"IoDeleteSymbolicLink", 4},  // 69
    {"IoDeviceObjectType", -1},  // 70
    {"IoFileObjectType", -1},  // 71
    {"IoFreeIrp", 4},  // 72
    {"IoInitializeIrp", 12},  // 73
    {"IoInvalidDeviceRequest", 8},  // 74
    {"IoQueryFileInformation", 20},  // 75
    {"IoQueryVolumeInformation", 20},  // 76
    {"IoQueueThreadIrp", 4},  // 77
    {"IoRemoveShareAccess", 8},  // 78
    {"IoSetIoCompletion", 20},  // 79
    {"IoSetShareAccess", 20},  // 80
    {"IoStartNextPacket", 8},  // 81
    {"IoStartNextPacketByKey", 12},  // 82
    {"IoStartPacket", 16},  // 83
    {"IoSynchronousDeviceIoControlRequest", 32},  // 84
    {"IoSynchronousFsdRequest", 20},  // 85
    {"IofCallDriver", 0},  // 86
    {"IofCompleteRequest", 0},  // 87
    {"KdDebuggerEnabled", 0},  // 88
    {"KdDebuggerNotPresent", 0},  // 89
    {"IoDismountVolume", 4},  // 90
    {"IoDismountVolumeByName", 4},  // 91
    {"KeAlertResumeThread", 4},  // 92
    {"KeAlertThread", 8},  // 93
    {"KeBoostPriorityThread", 8},  // 94
    {"KeBugCheck", 4},  // 95
    {"KeBugCheckEx", 20},  // 96
    {"KeCancelTimer", 4},  // 97
    {"KeConnectInterrupt", 4},  // 98
    {"KeDelayExecutionThread", 12},  // 99
    {"KeDisconnectInterrupt", 4},  // 100
    {"KeEnterCriticalRegion", 0},  // 101
    {"MmGlobalData", 0},  // 102
    {"KeGetCurrentIrql", 0},  // 103
    {"KeGetCurrentThread", 0},  // 104
    {"KeInitializeApc", 24},  // 105
    {"KeInitializeDeviceQueue", 4},  // 106
    {"KeInitializeDpc", 12},  // 107
    {"KeInitializeEvent", 12},  // 108
    {"KeInitializeInterrupt", 28},  // 109
    {"KeInitializeMutant", 8},  // 110
    {"KeInitializeQueue", 8},  // 111
    {"KeInitializeSemaphore", 12},  // 112
    {"KeInitializeTimerEx", 8},  // 113
    {"KeInsertByKeyDeviceQueue", 12},  // 114
    {"KeInsertDeviceQueue", 8},  // 115
    {"KeInsertHeadQueue", 8},  // 116
    {"KeInsertQueue", 8},  // 117
    {"KeInsertQueueApc", 16},  // 118
    {"KeInsertQueueDpc", 12},  // 119
    {"KeInterruptTime", 0},  // 120
    {"KeIsExecutingDpc", 0},  // 121
    {"KeLeaveCriticalRegion", 0},  // 122
    {"KePulseEvent", 12},  // 123
    {"KeQueryBasePriorityThread", 4},  // 124
    {"KeQueryInterruptTime", 0},  // 125
    {"KeQueryPerformanceCounter", 0},  // 126
    {"KeQueryPerformanceFrequency", 0},  // 127
    {"KeQuerySystemTime", 4},  // 128
    {"KeRaiseIrqlToDpcLevel", 0},  // 129
    {"KeRaiseIrqlToSynchLevel", 0},  // 130
    {"KeReleaseMutant", 16},  // 131
    {"KeReleaseSemaphore", 16},  // 132
    {"KeRemoveByKeyDeviceQueue", 8},  // 133
    {"KeRemoveDeviceQueue", 4},  // 134
    {"KeRemoveEntryDeviceQueue", 8},  // 135
    {"KeRemoveQueue", 4},  // 136
    {"KeRemoveQueueDpc", 4},  // 137
    {"KeResetEvent", 4},  // 138
    {"KeRestoreFloatingPointState", 4},  // 139
    {"KeResumeThread", 4},  // 140
    {"KeRundownQueue", 4},  // 141
    {"KeSaveFloatingPointState", 4},  // 142
    {"KeSetBasePriorityThread", 8},  // 143
    {"KeSetDisableBoostThread", 8},  // 144
    {"KeSetEvent", 12},  // 145
    {"KeSetEventBoostPriority", 8},  // 146
    {"KeSetPriorityProcess", 8},  // 147
    {"KeSetPriorityThread", 8},  // 148
    {"KeSetTimer", 16},  // 149
    {"KeSetTimerEx", 20},  // 150
    {"KeStallExecutionProcessor", 4},  // 151
    {"KeSuspendThread", 4},  // 152
    {"KeSynchronizeExecution", 12},  // 153
    {"KeSystemTime", 0},  // 154
    {"KeTestAlertThread", 4},  // 155
    {"KeTickCount", -1},  // 156
    {"KeTimeIncrement", -1},  // 157
    {"KeWaitForMultipleObjects", 32},  // 158
    {"KeWaitForSingleObject", 20},  // 159
    {"KfRaiseIrql", 0},  // 160
    {"KfLowerIrql", 0},  // 161
    {"KiBugCheckData", 0},  // 162
    {"KiUnlockDispatcherDatabase", 4},  // 163
    {"LaunchDataPage", -1},  // 164
    {"MmAllocateContiguousMemory", 4},  // 165
    {"MmAllocateContiguousMemoryEx", 20},  // 166
    {"MmAllocateSystemMemory", 8},  // 167
    {"MmClaimGpuInstanceMemory", 8},  // 168
    {"MmCreateKernelStack", 8},  // 169
    {"MmDeleteKernelStack", 8},  // 170
    {"MmFreeContiguousMemory", 4},  // 171
    {"MmFreeSystemMemory", 8},  // 172
    {"MmGetPhysicalAddress", 4},  // 173
    {"MmIsAddressValid", 4},  // 174
    {"MmLockUnlockBufferPages", 12},  // 175
    {"MmLockUnlockPhysicalPage", 8},  // 176
    {"MmMapIoSpace", 12},  // 177
    {"MmPersistContiguousMemory", 12},  // 178
    {"MmQueryAddressProtect", 4},  // 179
    {"MmQueryAllocationSize", 4},  // 180
    {"MmQueryStatistics", 4},  // 181
    {"MmSetAddressProtect", 12},  // 182
    {"MmUnmapIoSpace", 8},  // 183
    {"NtAllocateVirtualMemory", 20},  // 184
    {"NtCancelTimer", 8},  // 185
    {"NtClearEvent", 4},  // 186
    {"NtClose", 4},  // 187
    {"NtCreateDirectoryObject", 8},  // 188
    {"NtCreateEvent", 16},  // 189
    {"NtCreateFile", 36},  // 190
    {"NtCreateIoCompletion", 16},  // 191
    {"NtCreateMutant", 12},  // 192
    {"NtCreateSemaphore", 16},  // 193
    {"NtCreateTimer", 12},  // 194
    {"NtDeleteFile", 4},  // 195
    {"NtDeviceIoControlFile", 40},  // 196
    {"NtDuplicateObject", 12},  // 197
    {"NtFlushBuffersFile", 8},  // 198
    {"NtFreeVirtualMemory", 12},  // 199
    {"NtFsControlFile", 40},  // 200
    {"NtOpenDirectoryObject", 12},  // 201
    {"NtOpenFile", 24},  // 202
    {"NtOpenSymbolicLinkObject", 8},  // 203
    {"NtProtectVirtualMemory", 16},  // 204
    {"NtPulseEvent", 8},  // 205
    {"NtQueueApcThread", 20},  // 206
    {"NtQueryDirectoryFile", 40},  // 207
    {"NtQueryDirectoryObject", 28},  // 208
    {"NtQueryEvent", 16},  // 209
    {"NtQueryFullAttributesFile", 8},  // 210
    {"NtQueryInformationFile", 20},  // 211
    {"NtQueryIoCompletion", 20},  // 212
    {"NtQueryMutant", 20},  // 213
    {"NtQuerySemaphore", 20},  // 214
    {"NtQuerySymbolicLinkObject", 12},  // 215
    {"NtQueryTimer", 20},  // 216
    {"NtQueryVirtualMemory", 8},  // 217
    {"NtQueryVolumeInformationFile", 20},  // 218
    {"NtReadFile", 32},  // 219
    {"NtReadFileScatter", 32},  // 220
    {"NtReleaseMutant", 8},  // 221
    {"NtReleaseSemaphore", 12},  // 222
    {"NtRemoveIoCompletion", 20},  // 223
    {"NtResumeThread", 8},  // 224
    {"NtSetEvent", 8},  // 225
    {"NtSetInformationFile", 20},  // 226
    {"NtSetIoCompletion", 20},  // 227
    {"NtSetSystemTime", 8},  // 228
    {"NtSetTimerEx", 32},  // 229
    {"NtSignalAndWaitForSingleObjectEx", 20},  // 230
    {"NtSuspendThread", 8},  // 231
    {"NtUserIoApcDispatcher", 12},  // 232
    {"NtWaitForSingleObject", 12},  // 233
    {"NtWaitForSingleObjectEx", 16},  // 234
    {"NtWaitForMultipleObjectsEx", 24},  // 235
    {"NtWriteFile", 32},  // 236
    {"NtWriteFileGather", 32},  // 237
    {"NtYieldExecution", 0},  // 238
    {"ObCreateObject", 28},  // 239
    {"ObDirectoryObjectType", 0},  // 240
    {"ObInsertObject", 24},  // 241
    {"ObMakeTemporaryObject", 4},  // 242
    {"ObOpenObjectByName", 16},  // 243
    {"ObOpenObjectByPointer", 20},  // 244
    {"ObpObjectHandleTable", 0},  // 245
    {"ObReferenceObjectByHandle", 12},  // 246
    {"ObReferenceObjectByName", 20},  // 247
    {"ObReferenceObjectByPointer", 4},  // 248
    {"ObSymbolicLinkObjectType", 0},  // 249
    {"ObfDereferenceObject", 0},  // 250
    {"ObfReferenceObject", 0},  // 251
    {"PhyGetLinkState", 4},  // 252
    {"PhyInitialize", 8},  // 253
    {"PsCreateSystemThread", 28},  // 254
    {"PsCreateSystemThreadEx", 40},  // 255
    {"PsQueryStatistics", 4},  // 256
    {"PsSetCreateThreadNotifyRoutine", 8},  // 257
    {"PsTerminateSystemThread", 4},  // 258
    {"PsThreadObjectType", -1},  // 259
    {"RtlAnsiStringToUnicodeString", 12},  // 260
    {"RtlAppendStringToString", 8},  // 261
    {"RtlAppendUnicodeStringToString", 8},  // 262
    {"RtlAppendUnicodeToString", 8},  // 263
    {"RtlAssert", 12},  // 264
    {"RtlCaptureContext", 4},  // 265
    {"RtlCaptureStackBackTrace", 20},  // 266
    {"RtlCharToInteger", 12},  // 267
    {"RtlCompareMemory", 12},  // 268
    {"RtlCompareMemoryUlong", 12},  // 269
    {"RtlCompareString", 12},  // 270
    {"RtlCompareUnicodeString", 12},  // 271
    {"RtlCopyString", 8},  // 272
    {"RtlCopyUnicodeString", 8},  // 273
    {"RtlCreateUnicodeString", 8},  // 274
    {"RtlDowncaseUnicodeChar", 4},  // 275
    {"RtlDowncaseUnicodeString", 12},  // 276
    {"RtlEnterCriticalSection", 4},  // 277
    {"RtlEnterCriticalSectionAndRegion", 4},  // 278
    {"RtlEqualString", 12},  // 279
    {"RtlEqualUnicodeString", 12},  // 280
    {"RtlExtendedIntegerMultiply", 12},  // 281
    {"RtlExtendedLargeIntegerDivide", 16},  // 282
    {"RtlExtendedMagicDivide", 16},  // 283
    {"RtlFillMemory", 12},  // 284
    {"RtlFillMemoryUlong", 12},  // 285
    {"RtlFreeAnsiString", 4},  // 286
    {"RtlFreeUnicodeString", 4},  // 287
    {"RtlGetCallersAddress", 8},  // 288
    {"RtlInitAnsiString", 8},  // 289
    {"RtlInitUnicodeString", 8},  // 290
    {"RtlInitializeCriticalSection", 4},  // 291
    {"RtlIntegerToChar", 16},  // 292
    {"RtlIntegerToUnicodeString", 12},  // 293
    {"RtlLeaveCriticalSection", 4},  // 294
    {"RtlLeaveCriticalSectionAndRegion", 4},  // 295
    {"RtlLowerChar", 4},  // 296
    {"RtlMapGenericMask", 8},  // 297
    {"RtlMoveMemory", 12},  // 298
    {"RtlMultiByteToUnicodeN", 20},  // 299
    {"RtlMultiByteToUnicodeSize", 12},  // 300
    {"RtlNtStatusToDosError", 4},  // 301
    {"RtlRaiseException", 4},  // 302
    {"RtlRaiseStatus", 4},  // 303
    {"RtlTimeFieldsToTime", 8},  // 304
    {"RtlTimeToTimeFields", 8},  // 305
    {"RtlTryEnterCriticalSection", 4},  // 306
    {"RtlUlongByteSwap", 4},  // 307
    {"RtlUnicodeStringToAnsiString", 12},  // 308
    {"RtlUnicodeStringToInteger", 12},  // 309
    {"RtlUnicodeToMultiByteN", 20},  // 310
    {"RtlUnicodeToMultiByteSize", 12},  // 311
    {"RtlUnwind", 16},  // 312
    {"RtlUpcaseUnicodeChar", 4},  // 313
    {"RtlUpcaseUnicodeString", 12},  // 314
    {"RtlUpcaseUnicodeToMultiByteN", 20},  // 315
    {"RtlUpperChar", 4},  // 316
    {"RtlUpperString", 8},  // 317
    {"RtlUshortByteSwap", 4},  // 318
    {"RtlWalkFrameChain", 12},  // 319
    {"RtlZeroMemory", 8},  // 320
    {"XboxEEPROMKey", 0},  // 321
    {"XboxHardwareInfo", -1},  // 322
    {"XboxHDKey", -1},  // 323
    {"XboxKrnlVersion", -1},  // 324
    {"XboxSignatureKey", -1},  // 325
    {"XeImageFileName", -1},  // 326
    {"XeLoadSection", 4},  // 327
    {"XeUnloadSection", 4},  // 328
    {"READ_PORT_BUFFER_UCHAR", 12},  // 329
    {"READ_PORT_BUFFER_USHORT", 12},  // 330
    {"READ_PORT_BUFFER_ULONG", 12},  // 331
    {"WRITE_PORT_BUFFER_UCHAR", 12},  // 332
    {"WRITE_PORT_BUFFER_USHORT", 12},  // 333
    {"WRITE_PORT_BUFFER_ULONG", 12},  // 334
    {"XcSHAInit", 4},  // 335
    {"XcSHAUpdate", 12},  // 336
    {"XcSHAFinal", 8},  // 337
    {"XcRC4Key", 12},  // 338
    {"XcRC4Crypt", 12},  // 339
    {"XcHMAC", 28},  // 340
    {"XcPKEncPublic", 12},  // 341
    {"XcPKDecPrivate", 12},  // 342
    {"XcPKGetKeyLen", 4},  // 343
    {"XcVerifyPKCS1Signature", 12},  // 344
    {"XcModExp", 20},  // 345
    {"XcDESKeyParity", 8},  // 346
    {"XcKeyTable", 12},  // 347
    {"XcBlockCrypt", 20},  // 348
    {"XcBlockCryptCBC", 28},  // 349
    {"XcCryptService", 8},  // 350
    {"XcUpdateCrypto", 8},  // 351
    {"RtlRip", 12},  // 352
    {"XboxLANKey", -1},  // 353
    {"XboxAlternateSignatureKeys", -1},  // 354
    {"XePublicKeyData", -1},  // 355
    {"HalBootSMCVideoMode", -1},  // 356
    {"IdexChannelObject", -1},  // 357
    {"HalIsResetOrShutdownPending", 0},  // 358
    {"IoMarkIrpMustComplete", 4},  // 359
    {"HalInitiateShutdown", 0},  // 360
    {"RtlSnprintf", 0},  // 361
    {"RtlSprintf", 0},  // 362
    {"RtlVsnprintf", 0},  // 363
    {"RtlVsprintf", 0},  // 364
    {"HalEnableSecureTrayEject", 0},  // 365
    {"HalWriteSMCScratchRegister", 4},  // 366
    {nullptr, -1},  // 367
    {nullptr, -1},  // 368
    {nullptr, -1},  // 369
    {nullptr, -1},  // 370
    {nullptr, -1},  // 371
    {nullptr, -1},  // 372
    {nullptr, -1},  // 373
    {"MmDbgAllocateMemory", 8},  // 374
    {"MmDbgFreeMemory", 8},  // 375
    {"MmDbgQueryAvailablePages", 0},  // 376
    {"MmDbgReleaseAddress", 8},  // 377
    {"MmDbgWriteCheck", 8},  // 378
};

using Group = std::span<const KernelExportRow> (*)();
constexpr Group kGroups[] = {handle_exports, thread_exports, wait_exports, critical_section_exports,
                             io_manager_exports, timer_exports, file_exports, file_io_exports,
                             crypto_exports, stub_exports, interlocked_exports, heap_exports,
                             object_exports, rtl_number_exports, hardware_exports,
                             rtl_string_exports, exception_exports, memory_exports};

struct ExportTable {
    std::array<KernelExport, kKernelOrdinalCount> fn{};
    ExportTable() {
        for (Group g : kGroups)
            for (const KernelExportRow& row : g())
                if (row.ordinal >= 1 && row.ordinal <= kKernelOrdinalCount && !fn[row.ordinal - 1])
                    fn[row.ordinal - 1] = row.fn;
    }
};

ExportTable& table() {
    static ExportTable t;
    return t;
}

bool in_range(uint32_t ordinal) { return ordinal >= 1 && ordinal <= kKernelOrdinalCount; }

}  // namespace

KernelExport kernel_export_for_ordinal(uint32_t ordinal) {
    return in_range(ordinal) ? table().fn[ordinal - 1] : nullptr;
}

int32_t stdcall_args_for_ordinal(uint32_t ordinal) {
    return in_range(ordinal) ? kOrdinals[ordinal - 1].argument_bytes : -1;
}

const char* kernel_ordinal_name(uint32_t ordinal) { return in_range(ordinal) ? kOrdinals[ordinal - 1].name : nullptr; }

KernelExport kernel_replace_export(uint32_t ordinal, KernelExport fn) {
    if (!in_range(ordinal)) return nullptr;
    KernelExport old = table().fn[ordinal - 1];
    table().fn[ordinal - 1] = fn;
    return old;
}

std::vector<std::string> kernel_export_table_problems() {
    std::vector<std::string> problems;
    std::array<const char*, kKernelOrdinalCount> served{};
    for (Group g : kGroups) {
        for (const KernelExportRow& row : g()) {
            const std::string what = std::string(row.name ? row.name : "(no name)") + " (ordinal " +
                                     std::to_string(row.ordinal) + ")";
            if (!in_range(row.ordinal)) {
                problems.push_back(what + ": ordinal outside 1..378");
                continue;
            }
            const OrdinalInfo& info = kOrdinals[row.ordinal - 1];
            if (!row.fn) problems.push_back(what + ": no function");
            if (served[row.ordinal - 1])
                problems.push_back(what + ": the ordinal is served by " + served[row.ordinal - 1] + " already");
            served[row.ordinal - 1] = row.name ? row.name : "(no name)";
            if (info.argument_bytes < 0)
                problems.push_back(what + ": a data export or an ordinal without an argument size");
            if (!info.name || !row.name || std::strcmp(info.name, row.name) != 0)
                problems.push_back(what + ": the ordinal's export is " + (info.name ? info.name : "(none)"));
        }
    }
    return problems;
}

}  // namespace kernel
