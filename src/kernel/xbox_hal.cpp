// Second layer: HAL, AV, non-volatile settings and stubs.
#include "kernel/xbox_hal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/kernel_layer.h"
#include "platform/env.h"
#include "platform/time.h"

uint32_t XboxLanguage = 1;
uint32_t XboxVideoFlags = 0;

namespace {

constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kSettingTypeDword = 4;

std::atomic<uint32_t> g_display_mode{0};
std::atomic<uint32_t> g_saved_data_address{0};

// Setting indices already reported as unhandled (at most 16; once full, every
// new index is reported each time).
struct UnhandledIndices {
    std::mutex lock;
    uint32_t indices[16] = {};
    uint32_t count = 0;
};
UnhandledIndices& unhandled() {
    static UnhandledIndices u;
    return u;
}

// True the first time an index is seen (and whenever the list is full).
bool note_unhandled(uint32_t index) {
    UnhandledIndices& u = unhandled();
    std::lock_guard<std::mutex> hold(u.lock);
    for (uint32_t i = 0; i < u.count; ++i)
        if (u.indices[i] == index) return false;
    if (u.count < 16) u.indices[u.count++] = index;
    return true;
}

// The value of a known index, or false.
bool known_setting(uint32_t index, uint32_t* value) {
    const bool factory0 = platform::env_exists("RECOMP_FACTORY0");
    switch (index) {
        case 0x00: *value = static_cast<uint32_t>(-300); return true;  // time zone bias, minutes
        case 0x07: *value = XboxLanguage; return true;
        case 0x08: *value = XboxVideoFlags; return true;
        case 0x09: case 0x0A: case 0x0C: case 0x11: *value = 0; return true;
        case 0x12: *value = 1; return true;
        case 0x103: *value = factory0 ? 0 : 1; return true;            // game region
        case 0x104: *value = factory0 ? 0 : 0x400100; return true;     // AV region
        default: return false;
    }
}

[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

uint32_t xbox_ExQueryNonVolatileSetting(uint32_t index, uint32_t* type, void* buffer, uint32_t length,
                                        uint32_t* result_length) {
    if (!buffer) return kStatusInvalidParameter;
    xbox_Log(kXboxLogDebug, "XBOX", "ExQueryNonVolatileSetting: index=0x%02X len=%u", index, length);
    uint32_t value = 0;
    if (known_setting(index, &value)) {
        if (length < 4) return 0;
        std::memcpy(buffer, &value, 4);
        if (type) *type = kSettingTypeDword;
        if (result_length) *result_length = 4;
        return 0;
    }
    if (note_unhandled(index))
        xbox_Log(kXboxLogWarn, "XBOX", "ExQueryNonVolatileSetting: unhandled index 0x%02X (said once)", index);
    std::memset(buffer, 0, length);
    // The whole-block reads carry the language inside them.
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    if (XboxLanguage != 1) {
        if (index == 0xFFFF && length > 147) std::memcpy(bytes + 144, &XboxLanguage, 4);
        else if (index == 0xFF && length > 51) std::memcpy(bytes + 48, &XboxLanguage, 4);
    }
    if (type) *type = kSettingTypeDword;
    if (result_length) *result_length = length;
    return 0;
}

uint32_t xbox_ExSaveNonVolatileSetting(uint32_t index, uint32_t /*type*/, const void* /*buffer*/, uint32_t length) {
    xbox_Log(kXboxLogInfo, "XBOX", "ExSaveNonVolatileSetting: index=0x%02X len=%u (ignored - read-only on PC)", index,
             length);
    return 0;
}

uint32_t xbox_HalReadSMBusValue(uint8_t slave, uint8_t command, uint8_t word_flag, uint32_t* value) {
    if (!value) return kStatusInvalidParameter;
    uint32_t v = 0;
    if (slave == 0x20) {  // system-management controller
        switch (command) {
            case 0x01: v = 0x50; break;  // firmware version
            case 0x03: v = 0x60; break;  // tray state
            case 0x04: v = 0x04; break;  // AV pack
            case 0x09: v = 40; break;    // CPU temperature
            case 0x0A: v = 35; break;    // board temperature
            case 0x0E: case 0x11: v = 0; break;
            case 0x10: v = 50; break;    // fan speed
            default: xbox_Log(kXboxLogDebug, "HAL", "HalReadSMBusValue: SMC unknown cmd=0x%02X", command); break;
        }
    } else if (slave == 0x98) {  // temperature sensor
        v = command == 0x01 ? 40 : command == 0x00 ? 35 : 30;
    } else if (slave != 0xD4) {
        xbox_Log(kXboxLogDebug, "HAL", "HalReadSMBusValue: unknown slave=0x%02X cmd=0x%02X", slave, command);
    }
    *value = v;
    xbox_Log(kXboxLogTrace, "HAL", "HalReadSMBusValue: slave=0x%02X cmd=0x%02X word=%d -> 0x%X", slave, command,
             word_flag, v);
    return 0;
}

uint32_t xbox_HalWriteSMBusValue(uint8_t slave, uint8_t command, uint8_t word_flag, uint32_t value) {
    xbox_Log(kXboxLogTrace, "HAL", "HalWriteSMBusValue: slave=0x%02X cmd=0x%02X word=%d val=0x%X (ignored)", slave,
             command, word_flag, value);
    return 0;
}

uint32_t xbox_AvSendTVEncoderOption(void* /*register_base*/, uint32_t option, uint32_t parameter, uint32_t* result) {
    xbox_Log(kXboxLogDebug, "HAL", "AvSendTVEncoderOption: option=0x%02X param=0x%X", option, parameter);
    if (!result) return 0;
    uint32_t r = 0;
    switch (option) {
        case 1: r = g_display_mode.load(); break;
        case 2: g_display_mode.store(parameter); break;
        case 6: r = (XboxVideoFlags & 0xFF3F0000u) | 0x00400104u; break;
        case 8: r = 4; break;
        case 9: case 14: r = 87; break;
        case 10: case 11: case 12: case 13: break;
        default: xbox_Log(kXboxLogWarn, "HAL", "AvSendTVEncoderOption: unknown option 0x%02X", option); break;
    }
    *result = r;
    return 0;
}

void xbox_AvSetDisplayMode(void* /*register_base*/, uint32_t step, uint32_t mode, uint32_t format, uint32_t pitch,
                           uint32_t frame_buffer) {
    g_display_mode.store(mode);
    xbox_Log(kXboxLogInfo, "HAL", "AvSetDisplayMode: step=%u mode=0x%X format=0x%X pitch=%u fb=0x%X", step, mode,
             format, pitch, frame_buffer);
}

uint32_t xbox_AvGetSavedDataAddress() { return g_saved_data_address.load(); }
void xbox_AvSetSavedDataAddress(uint32_t address) { g_saved_data_address.store(address); }

void xbox_HalReadWritePCISpace(uint32_t bus, uint32_t slot, uint32_t reg, void* buffer, uint32_t length,
                               uint8_t write) {
    if (!write && buffer) std::memset(buffer, 0, length);
    xbox_Log(kXboxLogTrace, "HAL", "HalReadWritePCISpace: bus=%u slot=%u reg=0x%X len=%u %s (stubbed)", bus, slot, reg,
             length, write ? "WRITE" : "READ");
}

void xbox_HalReturnToFirmware(uint32_t routine) {
    xbox_Log(kXboxLogInfo, "HAL", "HalReturnToFirmware: routine=%u (exiting)", routine);
    end_process(0);
}

void xbox_HalInitiateShutdown() {
    xbox_Log(kXboxLogInfo, "HAL", "HalInitiateShutdown (exiting)");
    end_process(0);
}

void xbox_DbgBreakPoint() { xbox_Log(kXboxLogWarn, "HAL", "DbgBreakPoint called by title"); }

uint32_t xbox_NtSetSystemTime(const uint64_t* /*new_time*/, uint64_t* previous) {
    if (previous) *previous = platform::system_time_1601();
    xbox_Log(kXboxLogWarn, "HAL", "NtSetSystemTime: ignored (not setting system clock)");
    return 0;
}

uint32_t xbox_HalIsResetOrShutdownPending() { return 0; }
uint32_t xbox_PhyGetLinkState(uint32_t /*verify*/) { return 1; }
uint32_t xbox_PhyInitialize(uint32_t /*force_reset*/, void* /*parameter*/) { return 0; }
void xbox_WRITE_PORT_BUFFER_USHORT(uint32_t /*port*/, const uint16_t* /*buffer*/, uint32_t /*count*/) {}
void xbox_WRITE_PORT_BUFFER_ULONG(uint32_t /*port*/, const uint32_t* /*buffer*/, uint32_t /*count*/) {}

void xbox_KeBugCheck(uint32_t code) {
    xbox_Log(kXboxLogError, "HAL", "*** KeBugCheck: code=0x%08X ***", code);
    end_process(static_cast<int>(code));
}

void xbox_KeBugCheckEx(uint32_t code, void* p1, void* p2, void* p3, void* p4) {
    xbox_Log(kXboxLogError, "HAL", "*** KeBugCheckEx: code=0x%08X, params=(0x%p, 0x%p, 0x%p, 0x%p) ***", code, p1, p2,
             p3, p4);
    end_process(static_cast<int>(code));
}

uint32_t xbox_HalReadSMCTrayState(uint32_t* state, uint32_t* count) {
    if (state) *state = 0x10;
    if (count) *count = 0;
    return 0;
}

void xbox_HalRegisterShutdownNotification(void* registration, uint8_t do_register) {
    xbox_Log(kXboxLogDebug, "HAL", "HalRegisterShutdownNotification: %s registration=%p (never invoked)",
             do_register ? "register" : "unregister", registration);
}

void xbox_DbgPrint() { xbox_Log(kXboxLogWarn, "HAL", "Unknown ordinal 8 called (stubbed)"); }

void host_surface_hook(uint32_t /*frame_buffer*/, uint32_t /*pitch*/) {}
void host_surface_hook2(uint32_t /*address*/, uint32_t /*pitch*/) {}
void host_frame_count_hook(uint32_t /*frames*/) {}
void host_display_mode_hook() {}
int32_t host_key_state(int32_t /*virtual_key*/) { return 0; }
void host_region_hook(uint32_t /*address*/, uint32_t /*size*/) {}

void xbox_HalReset() {
    XboxLanguage = 1;
    XboxVideoFlags = 0;
    g_display_mode.store(0);
    g_saved_data_address.store(0);
    UnhandledIndices& u = unhandled();
    std::lock_guard<std::mutex> hold(u.lock);
    u.count = 0;
}
