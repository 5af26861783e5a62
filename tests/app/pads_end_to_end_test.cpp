// The pads from end to end: an SDL game controller (a virtual joystick under
// SDL's dummy video driver) and the keyboard, through the host pad reader and
// the input report, to the emulated USB controller's service thread writing
// the 20-byte report into a guest transfer buffer. Nothing between SDL and
// the guest buffer is replaced; the test plays only the guest's USB library
// (its schedule in guest memory and its interrupt handler).
#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/controls.h"
#include "app/input_report.h"
#include "app/keyboard_mouse.h"
#include "app/sdl_pads.h"
#include "app/usb_ohci.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"
#include "support/scoped_env.h"
#include "support/xbe_builder.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::XbeBuilder;

using Report = std::vector<uint8_t>;

// Guest addresses of the schedule (HCCA 256-byte aligned, descriptors 16).
constexpr uint32_t kHcca = 0x00300000;
constexpr uint32_t kReportEd = 0x00310000;
constexpr uint32_t kReportTd = 0x00310040;
constexpr uint32_t kReportTail = 0x00310080;
constexpr uint32_t kControlEd = 0x00311000;
constexpr uint32_t kSetupTd = 0x00311040;
constexpr uint32_t kStatusTd = 0x00311050;
constexpr uint32_t kControlTail = 0x00311060;
constexpr uint32_t kReportBuffer = 0x00320000;
constexpr uint32_t kSetupBuffer = 0x00321000;
constexpr uint32_t kNotAccessed = 0xFu;

std::atomic_ref<uint32_t> word(uint32_t address) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(guest::host_ptr(address)));
}
void put(uint32_t address, uint32_t value) { word(address).store(value, std::memory_order_release); }
uint32_t get(uint32_t address) { return word(address).load(std::memory_order_acquire); }

void make_td(uint32_t td, uint32_t direction, uint32_t buffer, uint32_t length, uint32_t next) {
    put(td, (direction << 19) | (kNotAccessed << 28));
    put(td + 4, length ? buffer : 0);
    put(td + 8, next);
    put(td + 12, length ? buffer + length - 1 : 0);
}

// The report TD for the interrupt IN endpoint, queued on its ED (the head
// store makes it live for the service thread).
void queue_report_transfer() {
    std::memset(guest::host_ptr(kReportBuffer), 0xEE, 32);
    make_td(kReportTd, 2, kReportBuffer, 32, kReportTail);
    put(kReportEd + 8, kReportTd);
}

// The guest's interrupt handler: takes the done list, queues the next report
// transfer once the last one is retired, and acknowledges every status bit.
// It runs where the interrupt arrives: on the line going high (the virtual
// CPU's route), or called directly by the service thread without one.
std::atomic<int> g_isr_calls{0};
std::atomic<bool> g_reports_on{false};
std::mutex g_isr_mutex;
int32_t guest_isr(uint32_t line) {
    if (line != kUsbControllerLine[0]) return 0;
    thread_local bool inside = false;  // the acknowledgement lowers the line from within
    if (inside) return 1;
    inside = true;
    {
        std::lock_guard lock(g_isr_mutex);
        ++g_isr_calls;
        const uint32_t status = usb_register_read(0, kHcInterruptStatus, 4);
        if ((status & kOhciWritebackDoneHead) && g_reports_on.load() && (get(kReportEd + 8) & ~0xFu) == kReportTail) {
            make_td(kReportTd, 2, kReportBuffer, 32, kReportTail);
            put(kReportEd + 8, kReportTd);
        }
        usb_register_write(0, kHcInterruptStatus, status, 4);
    }
    inside = false;
    return 1;
}
void guest_interrupt_line(uint32_t line, int32_t level) {
    if (level != 0) guest_isr(line);
}

// The report as its layout describes it, from the pad's values.
struct Pad {
    uint16_t buttons = 0;
    uint8_t analog[8] = {};
    int16_t sticks[4] = {};
};
Report expected(const Pad& p) {
    Report r(20, 0);
    r[1] = 20;
    r[2] = uint8_t(p.buttons);
    r[3] = uint8_t(p.buttons >> 8);
    for (int i = 0; i < 8; ++i) r[4 + i] = p.analog[i];
    for (int i = 0; i < 4; ++i) {
        const auto v = static_cast<uint16_t>(p.sticks[i]);
        r[12 + 2 * i] = uint8_t(v);
        r[13 + 2 * i] = uint8_t(v >> 8);
    }
    return r;
}

std::string hex(const Report& r) {
    std::string s;
    char b[4];
    for (uint8_t v : r) {
        std::snprintf(b, sizeof b, "%02X ", v);
        s += b;
    }
    return s;
}

uint8_t g_keys[512];

class PadsEndToEndTest : public testing_support::MemoryLayoutFixture {
protected:
    static void SetUpTestSuite() {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK | SDL_INIT_EVENTS), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }

    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        env_.set("VLK_CONFIG_DIR", folder_.path().c_str());
        for (const char* v : {"RECOMP_KEYBOARD", "RECOMP_PAD_HOST", "RECOMP_PAD_HOST_IDLE", "RECOMP_PAD_PRESS",
                              "RECOMP_PAD_SCRIPT", "RECOMP_PAD_LIVE", "RECOMP_INPUT_DIAG", "RECOMP_USB_HC",
                              "RECOMP_USB_PORT", "RECOMP_USB_PADS", "RECOMP_USB_NDP", "RECOMP_RUMBLE"})
            env_.set(v, nullptr);
        env_.set("RECOMP_USB", "1");
        platform::env_reset_cache();
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
        b.tls(std::vector<uint8_t>(16, 0), 16);  // the service thread needs a TIB of its own
        ASSERT_EQ(init_layout(b.build()), 1);

        controls_reset();
        keyboard_mouse_reset();
        pad_host_reset();
        std::memset(g_keys, 0, sizeof g_keys);
        input_report_reset_for_tests();
        input_report_reset_hooks();
        usb_reset_for_tests();
        usb_reset_hooks();
        usb_hooks().raise_irq = guest_interrupt_line;
        usb_hooks().call_isr = guest_isr;
        g_isr_calls = 0;
        g_reports_on = false;
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override {
        usb_reset_for_tests();  // stops the service thread first
        usb_reset_hooks();
        pad_host_reset();
        if (joystick_ != nullptr) {
            SDL_JoystickClose(joystick_);
            for (int i = 0; i < SDL_NumJoysticks(); ++i)
                if (SDL_JoystickGetDeviceInstanceID(i) == joystick_id_) SDL_JoystickDetachVirtual(i);
        }
        keyboard_mouse_reset();
        controls_reset();
        input_report_reset_for_tests();
        input_report_reset_hooks();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        platform::env_reset_cache();
        MemoryLayoutFixture::TearDown();
    }

    // A virtual joystick SDL takes as a game controller, triggers released.
    void attach_controller() {
        SDL_VirtualJoystickDesc desc;
        std::memset(&desc, 0, sizeof desc);
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = 6;
        desc.nbuttons = 15;
        desc.name = "End-to-end pad";
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(index, 0) << SDL_GetError();
        joystick_ = SDL_JoystickOpen(index);
        ASSERT_NE(joystick_, nullptr) << SDL_GetError();
        joystick_id_ = SDL_JoystickInstanceID(joystick_);
        SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
        SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    }

    // The host side as start-up brings it up, then the guest's USB library:
    // the controller operational with its periodic and control lists, the pad
    // found on the root hub, its port reset, addressed and configured, and
    // the interrupt IN endpoint queued.
    void start() {
        pad_host_start();
        pad_host_hooks().keyboard_state = [] { return static_cast<const uint8_t*>(g_keys); };
        pad_host_hooks().mouse_buttons = [] { return 0u; };

        for (uint32_t i = 0; i < 32; ++i) put(kHcca + 4 * i, kReportEd);
        put(kReportEd, 0 | (1u << 7) | (32u << 16));  // empty until the pad is addressed
        put(kReportEd + 4, kReportTail);
        put(kReportEd + 8, kReportTail);
        put(kReportEd + 12, 0);
        put(kControlEd, 0 | (8u << 16));
        put(kControlEd + 4, kControlTail);
        put(kControlEd + 8, kControlTail);
        put(kControlEd + 12, 0);

        usb_start();
        ASSERT_TRUE(usb_is_aperture_address(kUsbControllerBase[0])) << "the model did not start";
        usb_register_write(0, kHcHCCA, kHcca, 4);
        usb_register_write(0, kHcControlHeadED, kControlEd, 4);
        usb_register_write(0, kHcInterruptEnable,
                           kOhciMasterInterruptEnable | kOhciRootHubStatusChange | kOhciWritebackDoneHead, 4);
        usb_register_write(0, kHcControl, kOhciStateOperational | kOhciPeriodicListEnable | kOhciControlListEnable, 4);

        ASSERT_TRUE(wait_for([] { return (usb_register_read(0, kHcRhPortStatus1, 4) & 1) != 0; }))
            << "no pad arrived on port 1";
        usb_register_write(0, kHcRhPortStatus1, 0x10, 4);  // SetPortReset
        ASSERT_TRUE(wait_for([] { return (usb_register_read(0, kHcRhPortStatus1, 4) & 2) != 0; }));

        control(0, 5, 1);  // SET_ADDRESS 1
        control(1, 9, 1);  // SET_CONFIGURATION 1
        ASSERT_EQ(usb_pad_info(0).address, 1);
        ASSERT_EQ(usb_pad_info(0).configuration, 1);

        put(kReportEd, 1 | (1u << 7) | (32u << 16));
        queue_report_transfer();
        g_reports_on = true;
    }

    // A request without data on the control list: SETUP, then the status stage.
    void control(uint32_t address, uint8_t request, uint16_t value) {
        const uint8_t setup[8] = {0x00, request, uint8_t(value), uint8_t(value >> 8), 0, 0, 0, 0};
        std::memcpy(guest::host_ptr(kSetupBuffer), setup, 8);
        make_td(kSetupTd, 0, kSetupBuffer, 8, kStatusTd);
        make_td(kStatusTd, 2, 0, 0, kControlTail);
        put(kControlEd, address | (8u << 16));
        put(kControlEd + 8, kSetupTd);
        usb_register_write(0, kHcCommandStatus, 0x02, 4);  // ControlListFilled
        ASSERT_TRUE(wait_for([] { return (get(kStatusTd) >> 28) != kNotAccessed; })) << "request " << int(request);
        EXPECT_EQ(get(kStatusTd) >> 28, 0u) << "request " << int(request);
    }

    template <typename F>
    static bool wait_for(F done, int ms = 2000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            SDL_PumpEvents();  // the window's loop: applies the virtual joystick's state
            pad_host_pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    static Report report() {
        Report r(20);
        for (uint32_t i = 0; i < 20; i += 4) {
            const uint32_t v = get(kReportBuffer + i);
            std::memcpy(r.data() + i, &v, 4);
        }
        return r;
    }
    // Waits until the guest buffer holds want; reports what it held instead.
    static void expect_report(const Report& want, const char* what) {
        Report last;
        const bool seen = wait_for([&] { return (last = report()) == want; });
        EXPECT_TRUE(seen) << what << "\n  want " << hex(want) << "\n  have " << hex(last);
    }

    TempFolder folder_;
    ScopedEnv env_;
    SDL_Joystick* joystick_ = nullptr;
    SDL_JoystickID joystick_id_ = -1;
};

TEST_F(PadsEndToEndTest, ControllerButtonsAndAxesReachTheGuestReportAndGoBack) {
    attach_controller();
    ASSERT_NO_FATAL_FAILURE(start());
    // At rest SDL's Y axes read 0, which the pad turns over to -1 (up is
    // positive on the pad, down on SDL).
    Pad rest;
    rest.sticks[1] = rest.sticks[3] = -1;
    expect_report(expected(rest), "controller at rest");

    struct Case {
        const char* what;
        int button;  // SDL_GameControllerButton, -1 none
        int axis;    // SDL_GameControllerAxis, -1 none
        int16_t axis_value;
        Pad pad;
    };
    auto with = [&](auto change) {
        Pad p = rest;
        change(p);
        return p;
    };
    const Case cases[] = {
        {"A", SDL_CONTROLLER_BUTTON_A, -1, 0, with([](Pad& p) { p.analog[0] = 255; })},
        {"Y", SDL_CONTROLLER_BUTTON_Y, -1, 0, with([](Pad& p) { p.analog[3] = 255; })},
        {"right shoulder is white", SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, -1, 0,
         with([](Pad& p) { p.analog[5] = 255; })},
        {"start", SDL_CONTROLLER_BUTTON_START, -1, 0, with([](Pad& p) { p.buttons = 0x10; })},
        {"d-pad up", SDL_CONTROLLER_BUTTON_DPAD_UP, -1, 0, with([](Pad& p) { p.buttons = 0x01; })},
        {"right thumb", SDL_CONTROLLER_BUTTON_RIGHTSTICK, -1, 0, with([](Pad& p) { p.buttons = 0x80; })},
        {"left stick right", -1, SDL_CONTROLLER_AXIS_LEFTX, 0x1234, with([](Pad& p) { p.sticks[0] = 0x1234; })},
        {"left stick fully down", -1, SDL_CONTROLLER_AXIS_LEFTY, 32767, with([](Pad& p) { p.sticks[1] = -32768; })},
        {"right stick fully left", -1, SDL_CONTROLLER_AXIS_RIGHTX, -32768,
         with([](Pad& p) { p.sticks[2] = -32768; })},
        {"right stick up", -1, SDL_CONTROLLER_AXIS_RIGHTY, -1000, with([](Pad& p) { p.sticks[3] = 999; })},
        {"right trigger fully", -1, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, with([](Pad& p) { p.analog[7] = 255; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.button >= 0) SDL_JoystickSetVirtualButton(joystick_, c.button, 1);
        if (c.axis >= 0) SDL_JoystickSetVirtualAxis(joystick_, c.axis, c.axis_value);
        expect_report(expected(c.pad), "pressed");
        if (c.button >= 0) SDL_JoystickSetVirtualButton(joystick_, c.button, 0);
        if (c.axis >= 0)
            SDL_JoystickSetVirtualAxis(joystick_, c.axis,
                                       c.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT ? int16_t(-32768) : int16_t(0));
        expect_report(expected(rest), "released");
    }
    EXPECT_GT(g_isr_calls.load(), 0);
}

TEST_F(PadsEndToEndTest, AKeyEventTurnsPadOneToTheKeyboardAndAControllerButtonBack) {
    attach_controller();
    ASSERT_NO_FATAL_FAILURE(start());
    Pad rest;
    rest.sticks[1] = rest.sticks[3] = -1;
    expect_report(expected(rest), "controller at rest");

    // The keyboard state changes and its event arrives: Space (jump) is the
    // game's A, and the keyboard's sticks are centred.
    auto key = [](SDL_Scancode code, bool down) {
        g_keys[code] = down ? 1 : 0;
        SDL_Event e;
        std::memset(&e, 0, sizeof e);
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = code;
        e.key.keysym.sym = SDL_GetKeyFromScancode(code);
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    };
    Pad jump;
    jump.analog[0] = 255;
    key(SDL_SCANCODE_SPACE, true);
    expect_report(expected(jump), "space held");
    key(SDL_SCANCODE_SPACE, false);
    expect_report(expected(Pad{}), "space released: the keyboard, all at rest");

    // A controller button takes pad one back.
    SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_B, 1);
    Pad b = rest;
    b.analog[1] = 255;
    expect_report(expected(b), "controller B");
    SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_B, 0);
    expect_report(expected(rest), "controller released");
}

TEST_F(PadsEndToEndTest, WithoutAControllerTheKeyboardIsPadOne) {
    ASSERT_NO_FATAL_FAILURE(start());
    expect_report(expected(Pad{}), "keyboard at rest");
    g_keys[SDL_SCANCODE_SPACE] = 1;
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.scancode = SDL_SCANCODE_SPACE;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    Pad jump;
    jump.analog[0] = 255;
    expect_report(expected(jump), "space held");
    g_keys[SDL_SCANCODE_SPACE] = 0;
    expect_report(expected(Pad{}), "space released");
}

}  // namespace
