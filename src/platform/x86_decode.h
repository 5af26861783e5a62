// A small x86-64 decoder and emulator for the memory accesses of device
// apertures. A trap handler hands it the faulting instruction's bytes, the
// interrupted thread's integer registers and a device; it performs the access
// through the device (the instruction's memory operand is the faulting
// address, so no effective address is computed), updates the registers and
// flags the instruction would have changed and moves the instruction pointer
// past it. Each device accepts its own set of forms (rows of one table); any
// other instruction is refused and left for the caller to report.
//
// 8-byte forms: a MOV load or store (and a MOV of an immediate) becomes two
// 4-byte accesses, the low word first; every other 8-byte form is refused.
// A read-modify-write form reads the device once and writes it at most once.
// Vector and x87 accesses are refused (the register record holds none of
// those registers).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace platform {

// General registers in their encoding order.
enum X86Reg : uint8_t {
    kX86Rax, kX86Rcx, kX86Rdx, kX86Rbx, kX86Rsp, kX86Rbp, kX86Rsi, kX86Rdi,
    kX86R8, kX86R9, kX86R10, kX86R11, kX86R12, kX86R13, kX86R14, kX86R15,
};

struct X86Regs {
    uint64_t gpr[16];
    uint64_t rip;
    uint64_t rflags;
};

inline constexpr uint64_t kX86FlagCarry = 1u << 0;
inline constexpr uint64_t kX86FlagParity = 1u << 2;
inline constexpr uint64_t kX86FlagAdjust = 1u << 4;
inline constexpr uint64_t kX86FlagZero = 1u << 6;
inline constexpr uint64_t kX86FlagSign = 1u << 7;
inline constexpr uint64_t kX86FlagOverflow = 1u << 11;
inline constexpr uint64_t kX86StatusFlags =
    kX86FlagCarry | kX86FlagParity | kX86FlagAdjust | kX86FlagZero | kX86FlagSign | kX86FlagOverflow;

// The device behind the faulting address. offset is what the caller passed
// (typically the fault address minus the aperture's base); size is 1, 2 or 4
// (8 never: 8-byte moves arrive as two 4-byte accesses).
class X86Device {
public:
    virtual uint64_t read(uint64_t offset, unsigned size) = 0;
    virtual void write(uint64_t offset, uint64_t value, unsigned size) = 0;

protected:
    ~X86Device() = default;
};

// The table of forms the emulator knows, one row each.
enum class X86Form : uint8_t {
    MovStore,     // 88, 89: MOV m, r; A2, A3: MOV moffs, AL/eAX
    MovLoad,      // 8A, 8B: MOV r, m; A0, A1: MOV AL/eAX, moffs
    MovStoreImm,  // C6 /0 ib, C7 /0 iz: MOV m, imm
    Movzx,        // 0F B6, 0F B7: MOVZX r, m8 / m16
    Movsx,        // 0F BE, 0F BF: MOVSX r, m8 / m16
    Movsxd,       // REX.W 63: MOVSXD r64, m32
    AluLoad,      // 02/03, 0A/0B, 22/23, 2A/2B, 32/33: ADD, OR, AND, SUB, XOR r, m
    CmpLoad,      // 3A/3B: CMP r, m
    OrStore,      // 08/09: OR m, r
    AndStore,     // 20/21: AND m, r
    AddStore,     // 00/01: ADD m, r
    SubStore,     // 28/29: SUB m, r
    XorStore,     // 30/31: XOR m, r
    CmpStore,     // 38/39: CMP m, r
    TestReg,      // 84/85: TEST m, r
    AluImm,       // 80, 81, 83 /0 /1 /4 /5 /6: ADD, OR, AND, SUB, XOR m, imm
    CmpImm,       // 80, 81, 83 /7: CMP m, imm
    TestImm,      // F6 /0 /1 ib, F7 /0 /1 iz: TEST m, imm
    BitTestImm,   // 0F BA /4../7 ib: BT, BTS, BTR, BTC m, imm8
    Xchg,         // 86, 87: XCHG m, r (locked by the processor)
    Xadd,         // 0F C0, 0F C1: XADD m, r
    Cmpxchg,      // 0F B0, 0F B1: CMPXCHG m, r (accumulator compared)
    // The LOCK prefix on a read-modify-write form (ADD, OR, AND, SUB, XOR
    // with a register or an immediate, BTS, BTR, BTC, XADD, CMPXCHG): a set
    // accepts a locked instruction when it holds this row and the form's own.
    // The trap performs it as one step, so it is as atomic as the device.
    LockRmw,
    Count,
};

// A set of rows of the table: the forms one device accepts.
class X86FormSet {
public:
    constexpr X86FormSet() = default;
    constexpr X86FormSet(std::initializer_list<X86Form> forms) {
        for (X86Form f : forms) bits_ |= bit(f);
    }
    constexpr bool has(X86Form f) const { return (bits_ & bit(f)) != 0; }
    constexpr X86FormSet with(X86Form f) const {
        X86FormSet s = *this;
        s.bits_ |= bit(f);
        return s;
    }
    static constexpr X86FormSet all() {
        X86FormSet s;
        s.bits_ = (uint32_t(1) << static_cast<unsigned>(X86Form::Count)) - 1;
        return s;
    }

private:
    static constexpr uint32_t bit(X86Form f) { return uint32_t(1) << static_cast<unsigned>(f); }
    uint32_t bits_ = 0;
};

// Arithmetic of the ALU forms.
enum class X86Alu : uint8_t { Add, Or, And, Sub, Xor, Cmp, Test, Bt, Bts, Btr, Btc, None };

struct X86Decoded {
    X86Form form = X86Form::Count;
    X86Alu alu = X86Alu::None;
    uint8_t length = 0;      // whole instruction, prefixes to immediate
    uint8_t size = 0;        // memory operand size: 1, 2, 4 or 8
    uint8_t reg_size = 0;    // register operand size (differs for MOVZX/MOVSX/MOVSXD)
    uint8_t reg = 0;         // register operand (ModRM reg field, + 8 with REX.R)
    bool rex = false;        // a REX prefix: byte registers 4..7 are SPL..DIL
    bool lock = false;       // a LOCK prefix (on a form that allows it)
    uint64_t imm = 0;        // the immediate, sign- or zero-extended to size
};

enum class X86Status : uint8_t {
    Ok,
    Unknown,    // not a form of the table (or an 8-byte form other than MOV)
    Truncated,  // the bytes end inside the instruction
    Refused,    // a form the device does not accept
};

// Bytes taken by a ModRM byte with its SIB byte and displacement (64-bit
// addressing).
size_t x86_modrm_length(const uint8_t* modrm);

// Decodes one instruction with a memory operand from at most avail bytes.
// Reads no byte beyond the instruction (nor beyond avail).
X86Status x86_decode(const uint8_t* code, size_t avail, X86Decoded* out);

// Performs a decoded instruction: the access at offset through the device,
// the registers and status flags it changes, rip advanced by its length.
void x86_execute(const X86Decoded& d, X86Regs& regs, uint64_t offset, X86Device& device);

// Decodes and, when the form is in accepted, performs it. *decoded (optional)
// receives the decoding.
X86Status x86_emulate(const uint8_t* code, size_t avail, const X86FormSet& accepted, X86Regs& regs,
                      uint64_t offset, X86Device& device, X86Decoded* decoded = nullptr);

// The saved machine context of a trap (ucontext_t*, TrapInfo::context) and the
// register record. Writing back changes the general registers, rip and the
// status flags only.
void x86_regs_from_context(const void* context, X86Regs* out);
void x86_regs_to_context(const X86Regs& regs, void* context);

// Decodes and performs the faulting instruction of a trap's context against
// the device. Ok when the context was rewritten to resume after it.
X86Status x86_emulate_trap(void* context, const X86FormSet& accepted, uint64_t offset, X86Device& device,
                           X86Decoded* decoded = nullptr);

// Bytes at the faulting instruction that may be read without leaving its page
// (at most 15): for logging the bytes of a refused instruction.
size_t x86_readable_bytes(uintptr_t ip);

// One report per form: remembers refused instructions by their form (prefix
// kind, opcode bytes, ModRM reg field) so that a device logs each once.
// Lock-free, so trap handlers may use it; holds up to 64 forms, and reports
// none beyond that.
class X86FormLog {
public:
    // True the first time the form of the instruction at code is seen.
    bool first(const uint8_t* code, size_t avail);
    uint32_t count() const { return count_.load(std::memory_order_relaxed); }
    // Forgets every form seen (a device reset; not while accesses run).
    void reset() {
        for (std::atomic<uint32_t>& k : keys_) k.store(0, std::memory_order_relaxed);
        count_.store(0, std::memory_order_relaxed);
    }

private:
    static constexpr int kSlots = 64;
    std::atomic<uint32_t> keys_[kSlots]{};
    std::atomic<uint32_t> count_{0};
};

}  // namespace platform
