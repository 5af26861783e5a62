// Pad input steps.
#include "game/frame_loop_tasks_maths/pad_input.h"

#include <algorithm>

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/library_calls.h"
#include "game/unwritten.h"
#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;
using namespace xdk_input;

namespace {

uint32_t port_record(uint32_t port) { return kInputPortRecords + kInputPortRecordSize * port; }
uint32_t pad_record(uint32_t port) { return kPadRecords + kPadRecordSize * port; }

// A call of the input library: the arguments pushed last first; the routine
// releases them.
template <size_t N>
uint32_t input_call(GuestContext& c, uint32_t entry, const uint32_t (&args)[N], uint32_t ret_addr) {
    for (size_t i = N; i-- > 0;) push32(c, args[i]);
    call_stdcall(c, entry, ret_addr, 4 * N);
    return c.eax;
}

uint32_t open_port(GuestContext& c, uint32_t port, uint32_t ret_addr) {
    const uint32_t handle = input_call(c, kXInputOpenAddress, {kGamepadDeviceType, port, 0u, 0u}, ret_addr);
    st32(port_record(port) + kPortHandle, handle);
    return handle;
}

void read_capabilities(GuestContext& c, uint32_t port, uint32_t handle, uint32_t ret_addr) {
    input_call(c, kXInputGetCapabilitiesAddress, {handle, port_record(port) + kPortCapabilities}, ret_addr);
}

// value x scale (rounded as the control word says), truncated toward zero by
// the C runtime's conversion.
int32_t scaled(GuestContext& c, int32_t value, double scale) {
    fpush(c, static_cast<double>(value));
    fmul(c, scale);
    call(c, _ftol, kUpdatePadInputsAddress);
    return static_cast<int32_t>(c.eax);
}

// The analog buttons of one mapping table: each mapped byte clamped to
// 32..223 (below 32: 0), shifted down by 32 and rescaled. Kind A sets the game
// button for every byte not 0 after the clamp, kind B only when the rescaled
// byte is above 31.
enum class AnalogKind { A, B };
uint32_t analog_buttons(GuestContext& c, uint32_t port, uint32_t table, AnalogKind kind) {
    const uint32_t bytes = port_record(port) + kPortAnalogButtons;
    uint32_t buttons = 0;
    for (uint32_t e = table; ld32(e + 4) != 0; e += 8) {
        const uint32_t button = ld32(e + 4);
        const uint32_t at = bytes + ld32(e);
        int32_t v = ld8(at);
        if (v < 32) v = 0;
        else if (v > 223) v = 223;
        if (v != 0) {
            v -= 32;
            if (kind == AnalogKind::A) buttons |= button;
            v = scaled(c, v, ldd(kAnalogButtonScaleConstant));
            if (kind == AnalogKind::B && static_cast<uint8_t>(v) > 31) buttons |= button;
        }
        st8(at, static_cast<uint8_t>(v));
    }
    return buttons;
}

// One stick axis: the rest value off, clamped, the dead zone cut out and the
// rest moved down to start at 0, rescaled and reduced to its high byte.
int16_t stick_axis(GuestContext& c, int16_t raw, int16_t rest) {
    int32_t v = std::clamp<int32_t>(static_cast<int32_t>(raw) - rest, -0x7fff, 0x7fff);
    if (v > -0x3000 && v < 0x3000) {
        v = 0;
    } else {
        v = std::clamp<int32_t>(v, -0x6fff, 0x6fff);
        v += v > 0 ? -0x3000 : 0x3000;
    }
    const int32_t s = scaled(c, v, ldf(kStickScaleConstant));
    return static_cast<int16_t>(static_cast<int16_t>(s) >> 8);
}

}  // namespace

GUEST_FUNCTION(InitInputDevices) {
    constexpr uint32_t r = kInitInputDevicesAddress;
    fill(kInputPortRecords, 0, kPadPorts * kInputPortRecordSize);
    fill(kPadRecords, 0, (kPadPorts + 1) * kPadRecordSize);
    uint32_t mask = input_call(c, kXGetDevicesAddress, {kGamepadDeviceType}, r);
    for (uint32_t port = 0; port < kPadPorts; ++port) {
        const uint32_t pad = pad_record(port);
        st8(pad + kPadRepeatDelay, kDefaultRepeatDelay);
        st8(pad + kPadRepeatInterval, kDefaultRepeatInterval);
        st8(pad + kPadPressWindow, kDefaultPressWindow);
        const uint32_t bit = 1u << port;
        if ((mask & bit) == 0) continue;
        const uint32_t handle = open_port(c, port, r);
        if (handle != 0)
            read_capabilities(c, port, handle, r);
        else
            mask &= ~bit;
    }
    st32(kPadOpenPorts, mask);
    st32(kPadInsertions, mask);
    st32(kPadRemovals, 0);
    ret(c);
}

GUEST_FUNCTION(PollInputDevices) {
    constexpr uint32_t r = kPollInputDevicesAddress;
    input_call(c, kXGetDeviceChangesAddress, {kGamepadDeviceType, kPadInsertions, kPadRemovals}, r);
    const uint32_t insertions = ld32(kPadInsertions), removals = ld32(kPadRemovals);
    const uint32_t was_open = ld32(kPadOpenPorts);
    uint32_t open = 0;
    for (uint32_t port = 0; port < kPadPorts; ++port) {
        const uint32_t bit = 1u << port;
        const uint32_t record = port_record(port);
        if (removals & bit) {
            const uint32_t handle = ld32(record + kPortHandle);
            if (handle != 0) input_call(c, kXInputCloseAddress, {handle}, r);
            st32(record + kPortHandle, 0);
            if (was_open & bit) fill(pad_record(port) + kPadStickRest, 0, 8);
        }
        if (insertions & bit) {
            const uint32_t handle = open_port(c, port, r);
            if (handle != 0) read_capabilities(c, port, handle, r);
        }
        const uint32_t handle = ld32(record + kPortHandle);
        if (handle != 0) {
            open |= bit;
            input_call(c, kXInputGetStateAddress, {handle, record + kPortState}, r);
        }
    }
    st32(kPadOpenPorts, open);
    ret(c);
}

GUEST_FUNCTION(UpdatePadInputs) {
    constexpr uint32_t r = kUpdatePadInputsAddress;
    fill(kMergedPadRecord, 0, kPadRecordSize);
    for (uint32_t port = 0; port < kPadPorts; ++port) {
        const uint32_t pad = pad_record(port);
        const uint32_t record = port_record(port);
        const uint32_t previous = ld32(pad + kPadHeld);
        uint32_t held = 0;
        if (ld32(kPadOpenPorts) & (1u << port)) {
            const uint32_t pad_buttons = ld16(record + kPortButtons);
            for (uint32_t e = kDigitalButtonMap; ld32(e + 4) != 0; e += 8)
                if (pad_buttons & ld32(e)) held |= ld32(e + 4);
            held |= analog_buttons(c, port, kAnalogButtonMapA, AnalogKind::A);
            held |= analog_buttons(c, port, kAnalogButtonMapB, AnalogKind::B);

            move(pad + kPadSticksPrevious, pad + kPadSticks, 8);
            st16(pad + kPadSticks + 0, ld16(record + kPortStickLY));
            st16(pad + kPadSticks + 2, ld16(record + kPortStickLX));
            st16(pad + kPadSticks + 4, ld16(record + kPortStickRY));
            st16(pad + kPadSticks + 6, ld16(record + kPortStickRX));
            for (uint32_t axis = 0; axis < 4; ++axis) {
                const uint32_t at = pad + kPadSticks + 2 * axis;
                st16(at, static_cast<uint16_t>(stick_axis(c, lds16(at), lds16(pad + kPadStickRest + 2 * axis))));
            }
            for (uint32_t e = kStickDirectionMap; ld32(e + 4) != 0; e += 16) {
                if (lds16(pad + kPadSticks + 2 * ld32(e + 0)) > 0) held |= ld32(e + 4);
                if (lds16(pad + kPadSticks + 2 * ld32(e + 8)) < 0) held |= ld32(e + 12);
            }

            move(pad + kPadAnalogPrevious, pad + kPadAnalog, 8);
            move(pad + kPadAnalog, record + kPortAnalogButtons, 8);
        } else {
            fill(pad + kPadAnalog, 0, kPadStickRest - kPadAnalog);
        }
        st32(pad + kPadHeld, held);
        st32(pad + kPadPrevious, previous);
        st32(pad + kPadPressed, held & ~previous);
        st32(pad + kPadReleased, ~held & previous);
        st32(pad + kPadRepeat, 0);
        c.eax = pad;
        call(c, UpdatePadRepeat, r);
        c.eax = pad;
        call(c, UpdatePadPressWindow, r);
        for (uint32_t word = kPadHeld; word <= kPadRecentPress; word += 4)
            st32(kMergedPadRecord + word, ld32(kMergedPadRecord + word) | ld32(pad + word));
    }
    ret(c);
}

GUEST_FUNCTION(UpdatePadRepeat) {
    const uint32_t pad = c.eax;
    const uint32_t held = ld32(pad + kPadHeld), pressed = ld32(pad + kPadPressed);
    uint32_t repeat = 0;
    for (uint32_t i = 0; i < kCounterButtonEntries; ++i) {
        const uint32_t button = ld32(kCounterButtonMap + 8 * i);
        const uint32_t counter = pad + kPadRepeatCounters + ld32(kCounterButtonMap + 8 * i + 4);
        if ((held & button) == 0) {
            st8(counter, ld8(pad + kPadRepeatDelay));
        } else if (pressed & button) {
            st8(counter, ld8(pad + kPadRepeatDelay));
            repeat |= button;
        } else {
            uint8_t n = ld8(counter);
            if (n != 0) --n;
            if (n == 0) {
                repeat |= button;
                n = ld8(pad + kPadRepeatInterval);
            }
            st8(counter, n);
        }
    }
    st32(pad + kPadRepeat, repeat);
    ret(c);
}

GUEST_FUNCTION(UpdatePadPressWindow) {
    const uint32_t pad = c.eax;
    if (ld8(pad + kPadClearWindows) != 0) {
        fill(pad + kPadWindowCounters, 0, kPadCounterCount);
        st16(pad + kPadWord116, 0);
        st8(pad + kPadClearWindows, 0);
    }
    const uint32_t pressed = ld32(pad + kPadPressed);
    uint32_t recent = 0;
    for (uint32_t i = 0; i < kCounterButtonEntries; ++i) {
        const uint32_t button = ld32(kCounterButtonMap + 8 * i);
        const uint32_t counter = pad + kPadWindowCounters + ld32(kCounterButtonMap + 8 * i + 4);
        if (pressed & button) st8(counter, ld8(pad + kPadPressWindow));
        const uint8_t n = ld8(counter);
        if (n != 0) {
            st8(counter, n - 1);
            recent |= button;
        }
    }
    st32(pad + kPadRecentPress, recent);
    ret(c);
}

GUEST_FUNCTION(UpdatePadFeedback) {
    for (uint32_t port = 0; port < kPadPorts; ++port) {
        const uint32_t record = port_record(port);
        const int32_t countdown = static_cast<int32_t>(ld32(record + kPortRumbleCountdown));
        if (countdown > 0) {
            st32(record + kPortRumbleCountdown, static_cast<uint32_t>(countdown - 1));
            if (countdown == 1) {
                st16(record + kPortLeftMotor, 0);
                st16(record + kPortRightMotor, 0);
            }
        }
        const uint32_t handle = ld32(record + kPortHandle);
        if (handle != 0 && ld32(record + kPortFeedback) != kFeedbackPending) {
            st32(record + kPortFeedback, 0);
            input_call(c, kXInputSetStateAddress, {handle, record + kPortFeedback}, kUpdatePadFeedbackAddress);
        }
    }
    ret(c);
}

GUEST_FUNCTION(StopPadRumble) {
    c.eax = (c.eax & ~0xffu) | ld8(kPadOpenPorts);
    for (uint32_t port = 0; port < kPadPorts; ++port) {
        const uint32_t record = port_record(port);
        if (((c.eax >> port) & 1) == 0 || ld32(record + kPortHandle) == 0) continue;
        const uint8_t subtype = ld8(record + kPortCapabilities);
        if (subtype != 1 && subtype != 2) continue;
        st16(record + kPortLeftMotor, 0);
        st16(record + kPortRightMotor, 0);
        st32(record + kPortRumbleCountdown, kStopRumbleFrames);
    }
    ret(c);
}

}  // namespace game::frame_loop_tasks_maths
