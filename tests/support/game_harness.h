// Test harness for the game's translated functions.
//
// A GameHarness owns a guest memory (GuestMemory: RAM from guest 0, the fixed
// records of the game live at their own guest addresses inside it) and the
// snapshot buffer of the memory check. While it exists it is the current
// harness; a GameCall describes one call of a game function as the game makes
// it and checks its contract:
//
//   GameHarness h;                       // usually a fixture member
//   plant_maths_constants();             // the library's game-image constants
//                                        // (tests/game/<lib>/support/)
//   GameCall call(PushMatrix);
//   call.stack_arg(m)                    // stack 1 (then stack 2, ...)
//       .callee_pops(4)                  // ret 4
//       .may_change({Reg::EAX, Reg::ECX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3})
//       .may_write(kCurrentMatrix, 64)
//       .may_write(kMatrixStack, 512)
//       .may_write(kMatrixStackPointer, 4);
//   EXPECT_TRUE(call.run());
//   EXPECT_EQ(call.after().eax, m);
//
// run() randomises every register from a seed (the test's name and the number
// of the call inside the test, or seed()), applies the inputs given, pushes the
// stack arguments and the return address and calls the function through
// guest::call. Then it checks:
// - esp: back above the return address plus the bytes the callee releases;
// - EBX, ESI, EDI, EBP, and every other register not named in may_change
//   (EAX, ECX, EDX, XMM0..XMM7, the MMX registers, seh_ebp, the x87 control
//   word and condition outcome) keep their values; df and fs_base too;
// - the x87 stack: fp_top lowered by x87_pushes(n) and the registers at and
//   above the entry top unchanged (the function may use x87_depth slots below
//   the entry top as scratch);
// - guest memory in the watched range (the first 16 MiB by default: the game
//   image, its records and the stack) is byte-for-byte unchanged except in the
//   ranges given by may_write and the dead stack below the arguments; a
//   failure lists the stray writes as a hex diff;
// - where expect_written gives the bytes a range must hold afterwards, it
//   holds them (so a write that matters is checked, not only allowed).
// The result is an AssertionResult: EXPECT_TRUE(call.run()).
//
// Callees the function calls are faked with a FakeRecorder
// (support/fake_recorder.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "guest/context.h"
#include "guest/dispatch.h"
#include "support/guest_memory.h"

namespace testing_support {

// A library's own rows, from its registration function (for example
// game::frame_loop_tasks_maths::register_functions), to install alone or with
// fakes laid over them.
inline std::vector<guest::GuestFunctionEntry> library_rows(void (*register_functions)(guest::GuestTable&)) {
    guest::GuestTable table;
    register_functions(table);
    return table.functions();
}

enum class Reg : uint8_t {
    EAX,
    ECX,
    EDX,
    EBX,
    ESI,
    EDI,
    EBP,
    XMM0,
    XMM1,
    XMM2,
    XMM3,
    XMM4,
    XMM5,
    XMM6,
    XMM7,
    X87,         // the whole x87 register stack and fp_top: not checked at all
    X87Status,   // fp_cmp and fp_sw (comparisons, fnstsw)
    X87Control,  // fp_cw
    MMX,         // mm0..mm7
    SehEbp,      // the frame pointer copy (functions that set up a frame)
};

inline Reg xmm_reg(int i) { return static_cast<Reg>(static_cast<int>(Reg::XMM0) + i); }

class GameHarness {
public:
    // Watches guest [watch_lo, watch_hi) for stray writes.
    explicit GameHarness(uint32_t watch_lo = 0, uint32_t watch_hi = kDefaultWatchEnd);
    ~GameHarness();
    GameHarness(const GameHarness&) = delete;
    GameHarness& operator=(const GameHarness&) = delete;

    // The harness that GameCall::run uses; null when none exists.
    static GameHarness* current();

    GuestMemory& memory() { return memory_; }
    uint32_t watch_lo() const { return watch_lo_; }
    uint32_t watch_hi() const { return watch_hi_; }

    // Snapshot of the watched range (used by GameCall).
    void take_snapshot();
    const uint8_t* snapshot() const { return snapshot_.data(); }

    static constexpr uint32_t kDefaultWatchEnd = 16u << 20;

private:
    GuestMemory memory_;
    uint32_t watch_lo_;
    uint32_t watch_hi_;
    std::vector<uint8_t> snapshot_;
    GameHarness* previous_;
};

// Game-image constants: values planted at their guest addresses. Each game
// library's tests plant its constants from their own support/ folder.
void plant_f32(uint32_t address, float value);
void plant_u32(uint32_t address, uint32_t value);
void plant_f64(uint32_t address, double value);

// Guest memory helpers for tests.
void put_f32s(uint32_t address, std::initializer_list<float> values);
void put_f32s(uint32_t address, const float* values, size_t count);
std::vector<float> get_f32s(uint32_t address, size_t count);
std::vector<uint32_t> get_u32s(uint32_t address, size_t count);
void put_u32s(uint32_t address, const std::vector<uint32_t>& values);
// Fills [address, address + count) with bytes of a seeded generator.
void fill_random(uint32_t address, uint32_t count, uint64_t seed);
uint32_t f32_bits(float v);
float bits_f32(uint32_t v);

class GameCall {
public:
    explicit GameCall(guest::GuestFn fn);

    // Inputs. General registers (not esp), XMM registers (all four lanes, or
    // lane 0 only with the other lanes left random), the x87 control word.
    GameCall& reg(Reg r, uint32_t value);
    GameCall& xmm(int i, float x, float y, float z, float w);
    GameCall& xmm_lane0(int i, float x);
    GameCall& xmm_bits(int i, const guest::Xmm& value);
    GameCall& fp_cw(uint16_t control_word);
    // Values pushed on the guest x87 stack before the call, ST(0) last.
    GameCall& x87_push(double value);
    // Stack arguments in order: the first call gives stack 1 ([esp+4] on entry).
    GameCall& stack_arg(uint32_t value);
    GameCall& stack_arg_f32(float value);
    // The guest stack pointer before the arguments are pushed.
    GameCall& stack_top(uint32_t address);
    GameCall& seed(uint64_t seed);

    // Contract.
    GameCall& callee_pops(uint32_t argument_bytes);
    GameCall& may_change(std::initializer_list<Reg> regs);
    GameCall& may_write(uint32_t address, uint64_t length);
    // Stack argument slot i (1-based) may be overwritten (after all stack_arg).
    GameCall& may_write_arg(int i);
    // The range may be written and must hold these bytes after the call.
    GameCall& expect_written(uint32_t address, std::vector<uint8_t> bytes);
    GameCall& expect_written_u32(uint32_t address, std::initializer_list<uint32_t> words);
    GameCall& expect_written_f32(uint32_t address, std::initializer_list<float> values);
    // Stack argument slot i (1-based) may be written and must hold value after
    // the call (the slot is found when the call runs).
    GameCall& expect_written_arg(int i, uint32_t value);
    GameCall& x87_pushes(int n);
    GameCall& x87_depth(int n);

    ::testing::AssertionResult run();

    const guest::GuestContext& before() const { return before_; }
    const guest::GuestContext& after() const { return after_; }
    // ST(i) after the call.
    double st(int i) const { return after_.fp[(after_.fp_top + i) & 7]; }
    // Guest address of stack argument slot i (1-based).
    uint32_t arg_address(int i) const;
    uint64_t used_seed() const { return seed_; }

private:
    struct Range {
        uint64_t lo, hi;
    };
    bool may_change_reg(Reg r) const;
    void check_registers(std::string& out) const;
    void check_memory(const GameHarness& h, std::string& out) const;
    void check_expected(const GameHarness& h, std::string& out) const;

    guest::GuestFn fn_;
    uint32_t stack_top_ = GuestMemory::kStackTop;
    std::vector<uint32_t> args_;
    std::vector<std::pair<Reg, uint32_t>> gprs_;
    std::vector<std::pair<int, guest::Xmm>> xmms_;
    std::vector<std::pair<int, float>> xmm_lanes_;
    std::vector<double> x87_in_;
    uint16_t fp_cw_ = guest::kTemplateFpCw;
    bool seed_set_ = false;
    uint64_t seed_ = 0;
    uint32_t callee_pops_ = 0;
    uint64_t changeable_ = 0;
    std::vector<Range> writable_;
    struct Expected {
        uint32_t address;
        std::vector<uint8_t> bytes;
    };
    std::vector<Expected> expected_;
    std::vector<std::pair<int, uint32_t>> expected_args_;
    int x87_pushes_ = 0;
    int x87_depth_ = 0;
    uint32_t esp0_ = 0;
    guest::GuestContext before_{};
    guest::GuestContext after_{};
};

}  // namespace testing_support
