// Test doubles for the guest functions a game function calls.
//
// A FakeRecorder stands in for guest functions at chosen addresses while it
// exists. Each fake records its calls (the registers at entry, the return
// address, stack arguments and chosen guest words as they are at the call) and
// returns a chosen result: registers, XMM registers, x87 pushes and pops, the
// argument bytes its ret releases, or whatever a function of the call computes.
//
// A call reaches the fake whichever way the code under test makes it:
// - a dispatched call or jump (call_dispatch, jump_dispatch): the fake's row is
//   laid over the given rows (usually a library's, testing_support::library_rows)
//   with guest_table_install, a later row replacing the one at its address;
// - a direct call of a translated function (call(c, Callee, ...)): the entry
//   check of GUEST_FUNCTION calls guest::entry_hook while guest::capture_word is
//   non-zero. While fakes exist the recorder keeps capture_word non-zero and
//   its hook in front of the previous one: the hook runs the fake for a faked
//   address and hands every other address on to the previous hook.
// So a caller's test keeps its fake when the callee has been written and the
// call became direct. The destructor puts back the function table, the entry
// hook and capture_word as they were before the recorder.
//
//   FakeRecorder fakes(library_rows(game::frame_loop_tasks_maths::register_functions));
//   FakeFunction& normalize = fakes.fake(kVec3NormalizeAddress, "Vec3Normalize")
//       .reads_at(Reg::EDX, 0, 4)              // the vector handed over
//       .clobbers_volatiles();                 // junk in EAX, ECX, EDX, XMM0..7
//   ... run the caller with GameCall ...
//   ASSERT_EQ(normalize.count(), 2u);
//   EXPECT_EQ(normalize.call(0).words[0], (std::vector<uint32_t>{...}));
//
// One recorder at a time is the usual case; recorders may nest (the inner one
// wins for an address both fake) and must then end in reverse order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "guest/context.h"
#include "guest/dispatch.h"
#include "support/game_harness.h"

namespace testing_support {

// One call of a fake, as it was at entry.
struct FakeCall {
    guest::GuestContext entry;  // every register; [entry.esp] is the return address
    uint32_t return_address = 0;
    std::vector<uint32_t> args;                // stack 1..n, as many as args(n) asked for
    std::vector<std::vector<uint32_t>> words;  // one list per reads*() request, in the order asked

    // Stack argument i (1-based; within the count args() asked for).
    uint32_t arg(int i) const { return args.at(static_cast<size_t>(i - 1)); }
    float arg_f32(int i) const;
    // Word i of reads*() request r, as f32.
    float word_f32(size_t r, size_t i) const;
    // A general register at entry (EAX..EBP, SehEbp).
    uint32_t reg(Reg r) const;
    // x87 ST(i) at entry.
    double st(int i) const { return entry.fp[(entry.fp_top + i) & 7]; }
};

class FakeFunction {
public:
    using Compute = std::function<void(guest::GuestContext&, const FakeCall&)>;

    // What each call records, besides the registers and the return address.
    FakeFunction& args(int n);
    // count words at a fixed guest address.
    FakeFunction& reads(uint32_t address, uint32_t count);
    // count words at a general register's value plus offset.
    FakeFunction& reads_at(Reg base, int32_t offset, uint32_t count);
    // count words at the address held by stack argument i, plus offset.
    FakeFunction& reads_at_arg(int i, int32_t offset, uint32_t count);

    // What each call does, in this order: junk into the registers given to
    // clobbers (so a caller cannot lean on them), the registers set, x87 pops,
    // then pushes, the compute function, and the return releasing the argument
    // bytes.
    FakeFunction& clobbers(std::initializer_list<Reg> regs);
    // EAX, ECX, EDX and XMM0..XMM7: everything a callee may change.
    FakeFunction& clobbers_volatiles();
    FakeFunction& sets(Reg r, uint32_t value);
    FakeFunction& sets_xmm(int i, float x, float y = 0.0f, float z = 0.0f, float w = 0.0f);
    FakeFunction& sets_xmm_bits(int i, const guest::Xmm& value);
    FakeFunction& pops_x87(int n);
    FakeFunction& pushes_x87(double value);
    FakeFunction& computes(Compute fn);
    FakeFunction& releases(uint32_t argument_bytes);

    uint32_t address() const { return address_; }
    const char* name() const { return name_; }
    size_t count() const { return calls_.size(); }
    const FakeCall& call(size_t i) const { return calls_.at(i); }
    const std::vector<FakeCall>& calls() const { return calls_; }
    void clear() { calls_.clear(); }

    // Runs the fake on the calling thread's context (the recorder's routes
    // call it; a test need not).
    void invoke();

    FakeFunction(uint32_t address, const char* name) : address_(address), name_(name) {}
    FakeFunction(const FakeFunction&) = delete;
    FakeFunction& operator=(const FakeFunction&) = delete;

private:
    struct Read {
        enum Kind { Fixed, Register, Argument } kind;
        uint32_t where;  // address, Reg, or argument index
        int32_t offset;
        uint32_t count;
    };

    uint32_t address_;
    const char* name_;
    int nargs_ = 0;
    std::vector<Read> reads_;
    uint64_t clobbered_ = 0;
    std::vector<std::pair<Reg, uint32_t>> gprs_;
    std::vector<std::pair<int, guest::Xmm>> xmms_;
    int x87_pops_ = 0;
    std::vector<double> x87_pushes_;
    Compute compute_;
    uint32_t releases_ = 0;
    std::vector<FakeCall> calls_;
};

class FakeRecorder {
public:
    // Lays the fakes over these rows; installs them at once.
    explicit FakeRecorder(std::vector<guest::GuestFunctionEntry> rows);
    // Lays the fakes over the table in effect now.
    FakeRecorder();
    ~FakeRecorder();
    FakeRecorder(const FakeRecorder&) = delete;
    FakeRecorder& operator=(const FakeRecorder&) = delete;

    // The fake at address (created on first use; a second call for the same
    // address returns the same fake). Its row is installed at once, and the
    // entry hook with the first fake.
    FakeFunction& fake(uint32_t address, const char* name = "fake");
    // The fake at address, or null.
    FakeFunction* find(uint32_t address);
    // Forgets the calls of every fake.
    void clear_calls();

    // The most fakes the recorders may hold at once (each takes one host
    // function of a fixed pool, so its table row can be a plain function).
    static constexpr size_t kMaxFakes = 64;

private:
    void install_table();
    void install_hook();

    std::vector<guest::GuestFunctionEntry> saved_table_;
    bool saved_flat_ = false;
    std::vector<guest::GuestFunctionEntry> base_rows_;
    std::vector<std::unique_ptr<FakeFunction>> fakes_;
    std::vector<size_t> slots_;
    bool hooked_ = false;
    guest::EntryHook saved_hook_ = nullptr;
    uint32_t saved_word_ = 0;
};

}  // namespace testing_support
