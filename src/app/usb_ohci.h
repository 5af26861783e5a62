// The console's two OHCI USB host controllers and the Xbox controllers on
// their root hub. The game's USB library programs the controllers through
// their register pages (guest 0xFED00000 and 0xFED08000), builds endpoint and
// transfer descriptors in guest memory and takes finished transfers from the
// done queue when the controller's interrupt fires. This model keeps both
// register files, plays the serviced controller's schedule every 4 ms on a
// service thread, answers the pads' control requests with their descriptors
// and hands the 20-byte input report to every interrupt IN transfer.
//
// Register accesses arrive three ways: translated code's plain loads and
// stores fault on the closed pages and usb_trap_access emulates the
// instruction with the shared decoder; the runtime's re-translated library
// routines call usb_mmio_read / usb_mmio_write (32-bit); everything ends in
// usb_register_read / usb_register_write (1-, 2- or 4-byte accesses).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/x86_decode.h"

inline constexpr uint32_t kUsbControllerBase[2] = {0xFED00000, 0xFED08000};
inline constexpr uint32_t kUsbControllerLine[2] = {1, 9};
inline constexpr uint32_t kUsbPageSize = 0x1000;
inline constexpr int kUsbMaxPads = 4;

// Register offsets.
enum UsbRegister : uint32_t {
    kHcRevision = 0x00, kHcControl = 0x04, kHcCommandStatus = 0x08, kHcInterruptStatus = 0x0C,
    kHcInterruptEnable = 0x10, kHcInterruptDisable = 0x14, kHcHCCA = 0x18, kHcPeriodCurrentED = 0x1C,
    kHcControlHeadED = 0x20, kHcControlCurrentED = 0x24, kHcBulkHeadED = 0x28, kHcBulkCurrentED = 0x2C,
    kHcDoneHead = 0x30, kHcFmInterval = 0x34, kHcFmRemaining = 0x38, kHcFmNumber = 0x3C,
    kHcPeriodicStart = 0x40, kHcLSThreshold = 0x44, kHcRhDescriptorA = 0x48, kHcRhDescriptorB = 0x4C,
    kHcRhStatus = 0x50, kHcRhPortStatus1 = 0x54,
};
inline constexpr uint32_t kUsbRegisterBytes = 100;  // offsets at and above read 0

// Interrupt bits (HcInterruptStatus / HcInterruptEnable).
inline constexpr uint32_t kOhciWritebackDoneHead = 0x02;
inline constexpr uint32_t kOhciStartOfFrame = 0x04;
inline constexpr uint32_t kOhciRootHubStatusChange = 0x40;
inline constexpr uint32_t kOhciMasterInterruptEnable = 0x80000000u;
// HcControl.
inline constexpr uint32_t kOhciPeriodicListEnable = 0x04;
inline constexpr uint32_t kOhciControlListEnable = 0x10;
inline constexpr uint32_t kOhciBulkListEnable = 0x20;
inline constexpr uint32_t kOhciStateMask = 0xC0;
inline constexpr uint32_t kOhciStateOperational = 0x80;

// The instruction forms the trap performs: the library's loads, stores,
// read-modify-writes, compares and bit tests, and every form our compiler
// emits for the typed guest accessors (sign-extending loads, ADD/SUB/XOR into
// memory). Accesses of 1, 2 and 4 bytes are served; an 8-byte move arrives as
// two 4-byte accesses.
inline constexpr platform::X86FormSet kUsbTrapForms{
    platform::X86Form::MovStore, platform::X86Form::MovLoad,  platform::X86Form::MovStoreImm,
    platform::X86Form::Movzx,    platform::X86Form::Movsx,    platform::X86Form::Movsxd,
    platform::X86Form::AluLoad,  platform::X86Form::CmpLoad,  platform::X86Form::OrStore,
    platform::X86Form::AndStore, platform::X86Form::AddStore, platform::X86Form::SubStore,
    platform::X86Form::XorStore, platform::X86Form::CmpStore, platform::X86Form::TestReg,
    platform::X86Form::AluImm,   platform::X86Form::CmpImm,   platform::X86Form::TestImm,
    platform::X86Form::BitTestImm,
};

// What the model calls outside itself; tests replace entries.
struct UsbHooks {
    // The interrupt line's level (kernel_raise_irq).
    void (*raise_irq)(uint32_t line, int32_t level);
    // Calls the guest ISR connected to a vector when the virtual CPU is not
    // in force: -1 not callable, else whether it claimed the interrupt.
    int32_t (*call_isr)(uint32_t vector);
    // Sends the motor speeds of a pad's rumble to the host controller.
    uint32_t (*pad_set_rumble)(uint32_t pad, const uint16_t speeds[2]);
};
UsbHooks& usb_hooks();
void usb_reset_hooks();

// Starts the model once: reads the switches, sets both register files up,
// closes the register pages and starts the service thread. Nothing unless
// RECOMP_USB is set.
void usb_start();
// True when the model is enabled and the address lies in a register page.
bool usb_is_aperture_address(uint32_t guest_address);
// A fault in a register page: emulates the instruction and answers true when
// execution may resume after it. Forms the decoder refuses are logged (once
// per form, at most 20 lines per controller) and left to the crash report.
bool usb_trap_access(void* context, uintptr_t host_address, uint32_t guest_address, bool write);

// 32-bit register access at a guest address; false when the address is not
// in a served register page (the caller then uses memory).
bool usb_mmio_read(uint32_t address, uint32_t* value);
bool usb_mmio_write(uint32_t address, uint32_t value);

// Register semantics shared by every path; size 1, 2 or 4.
uint32_t usb_register_read(int controller, uint32_t offset, unsigned size);
void usb_register_write(int controller, uint32_t offset, uint32_t value, unsigned size);

// The Xbox controller's USB side.
struct UsbSetup {
    uint8_t request_type, request;
    uint16_t value, index, length;
};
// Answers a control request into out: the response length, or -1 to stall.
int xbox_pad_control_request(int pad, const UsbSetup& setup, uint8_t* out, size_t capacity);
// An output report (rumble): bytes 2..3 left motor, 4..5 right motor.
void xbox_pad_output_report(int pad, const uint8_t* report, size_t length);

// Descriptors, byte for byte.
extern const uint8_t kXboxPadDeviceDescriptor[18];
extern const uint8_t kXboxPadConfigDescriptor[32];
extern const uint8_t kXboxPadXidDescriptor[16];
extern const uint8_t kXboxPadInputCapabilities[20];
extern const uint8_t kXboxPadOutputCapabilities[6];

// --- The model without the thread and the page trap (tests, benchmarks) ---

// Reads the switches and sets both register files and the pads up as a start
// would; serves register accesses (usb_mmio_*, usb_is_aperture_address)
// without closing the pages.
void usb_model_init();
// One 4 ms pass of the service thread; false once the thread would end.
bool usb_service_poll();
// Closes (true) or opens the register pages and marks the model enabled for
// the trap; false when the pages cannot be changed.
bool usb_trap_pages(bool closed);
// Pad state seen by tests.
struct UsbPadInfo {
    uint8_t address, configuration;
};
UsbPadInfo usb_pad_info(int pad);
int usb_attached_pads();
uint32_t usb_undecoded_count(int controller);
// Stops the thread (waiting for it), opens the pages and forgets everything.
void usb_reset_for_tests();
// Prints both controllers' counters.
void usb_print_stats();
