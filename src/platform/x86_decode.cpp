#include "platform/x86_decode.h"

#include <ucontext.h>
#include <unistd.h>


namespace platform {

namespace {

constexpr size_t kMaxInstruction = 15;

constexpr uint64_t size_mask(unsigned size) { return size >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * size)) - 1; }

uint64_t sign_extend(uint64_t v, unsigned from_size, unsigned to_size) {
    const unsigned bits = 8 * from_size;
    uint64_t x = v & size_mask(from_size);
    if (from_size < 8 && (x >> (bits - 1)) & 1) x |= ~size_mask(from_size);
    return x & size_mask(to_size);
}

uint64_t read_le(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// ModRM + SIB + displacement, reading only within avail; 0 when truncated.
size_t modrm_length_bounded(const uint8_t* m, size_t avail) {
    if (avail < 1) return 0;
    const uint8_t mod = m[0] >> 6, rm = m[0] & 7;
    if (mod == 3) return 1;
    if (mod == 0 && rm == 5) return 5;
    size_t n = 1;
    if (rm == 4) {
        if (avail < 2) return 0;
        ++n;
        if (mod == 0 && (m[1] & 7) == 5) n += 4;
    }
    n += mod == 1 ? 1 : mod == 2 ? 4 : 0;
    return n;
}

// Immediate sizes.
enum class Imm : uint8_t { None, Byte, Sized /* 2 with 0x66, else 4 */ };

struct Row {
    X86Form form;
    X86Alu alu;
    bool byte;  // 1-byte operand
    Imm imm;
};

// One-byte opcodes of the table whose meaning does not depend on the ModRM
// reg field.
bool one_byte_row(uint8_t op, Row* row) {
    const bool byte = (op & 1) == 0;
    switch (op) {
    case 0x88: case 0x89: *row = {X86Form::MovStore, X86Alu::None, byte, Imm::None}; return true;
    case 0x8A: case 0x8B: *row = {X86Form::MovLoad, X86Alu::None, byte, Imm::None}; return true;
    case 0x02: case 0x03: *row = {X86Form::AluLoad, X86Alu::Add, byte, Imm::None}; return true;
    case 0x0A: case 0x0B: *row = {X86Form::AluLoad, X86Alu::Or, byte, Imm::None}; return true;
    case 0x22: case 0x23: *row = {X86Form::AluLoad, X86Alu::And, byte, Imm::None}; return true;
    case 0x2A: case 0x2B: *row = {X86Form::AluLoad, X86Alu::Sub, byte, Imm::None}; return true;
    case 0x32: case 0x33: *row = {X86Form::AluLoad, X86Alu::Xor, byte, Imm::None}; return true;
    case 0x3A: case 0x3B: *row = {X86Form::CmpLoad, X86Alu::Cmp, byte, Imm::None}; return true;
    case 0x00: case 0x01: *row = {X86Form::AddStore, X86Alu::Add, byte, Imm::None}; return true;
    case 0x08: case 0x09: *row = {X86Form::OrStore, X86Alu::Or, byte, Imm::None}; return true;
    case 0x20: case 0x21: *row = {X86Form::AndStore, X86Alu::And, byte, Imm::None}; return true;
    case 0x28: case 0x29: *row = {X86Form::SubStore, X86Alu::Sub, byte, Imm::None}; return true;
    case 0x30: case 0x31: *row = {X86Form::XorStore, X86Alu::Xor, byte, Imm::None}; return true;
    case 0x38: case 0x39: *row = {X86Form::CmpStore, X86Alu::Cmp, byte, Imm::None}; return true;
    case 0x84: case 0x85: *row = {X86Form::TestReg, X86Alu::Test, byte, Imm::None}; return true;
    case 0x86: case 0x87: *row = {X86Form::Xchg, X86Alu::None, byte, Imm::None}; return true;
    default: return false;
    }
}

// Group opcodes: the ModRM reg field picks the operation.
bool group_row(uint8_t op, uint8_t sel, Row* row) {
    static constexpr X86Alu kGroup1[8] = {X86Alu::Add, X86Alu::Or,  X86Alu::None, X86Alu::None,
                                          X86Alu::And, X86Alu::Sub, X86Alu::Xor,  X86Alu::Cmp};
    switch (op) {
    case 0x80: case 0x81: case 0x83: {
        const X86Alu alu = kGroup1[sel];  // ADC (/2) and SBB (/3) are not in the table
        if (alu == X86Alu::None) return false;
        *row = {alu == X86Alu::Cmp ? X86Form::CmpImm : X86Form::AluImm, alu, op == 0x80,
                op == 0x81 ? Imm::Sized : Imm::Byte};
        return true;
    }
    case 0xC6: case 0xC7:
        if (sel != 0) return false;
        *row = {X86Form::MovStoreImm, X86Alu::None, op == 0xC6, op == 0xC6 ? Imm::Byte : Imm::Sized};
        return true;
    case 0xF6: case 0xF7:
        if (sel > 1) return false;  // NOT, NEG, MUL, DIV, ... are not in the table
        *row = {X86Form::TestImm, X86Alu::Test, op == 0xF6, op == 0xF6 ? Imm::Byte : Imm::Sized};
        return true;
    default: return false;
    }
}

bool parity_even(uint64_t v) { return (__builtin_popcount(static_cast<unsigned>(v & 0xFF)) & 1) == 0; }

// Status flags of a result: ZF, SF, PF from r; CF, OF, AF as given.
uint64_t result_flags(uint64_t r, unsigned size, bool cf, bool of, bool af) {
    uint64_t f = 0;
    if ((r & size_mask(size)) == 0) f |= kX86FlagZero;
    if ((r >> (8 * size - 1)) & 1) f |= kX86FlagSign;
    if (parity_even(r)) f |= kX86FlagParity;
    if (cf) f |= kX86FlagCarry;
    if (of) f |= kX86FlagOverflow;
    if (af) f |= kX86FlagAdjust;
    return f;
}

// a op b at size; returns the result, sets *flags to the six status flags.
uint64_t alu(X86Alu op, uint64_t a, uint64_t b, unsigned size, uint64_t* flags) {
    const uint64_t m = size_mask(size);
    const unsigned top = 8 * size - 1;
    a &= m;
    b &= m;
    uint64_t r;
    switch (op) {
    case X86Alu::Add: {
        r = (a + b) & m;
        const bool cf = r < a;
        const bool of = (((a ^ r) & (b ^ r)) >> top) & 1;
        *flags = result_flags(r, size, cf, of, ((a ^ b ^ r) >> 4) & 1);
        return r;
    }
    case X86Alu::Sub:
    case X86Alu::Cmp: {
        r = (a - b) & m;
        const bool of = (((a ^ b) & (a ^ r)) >> top) & 1;
        *flags = result_flags(r, size, a < b, of, ((a ^ b ^ r) >> 4) & 1);
        return r;
    }
    case X86Alu::Or: r = a | b; break;
    case X86Alu::Xor: r = a ^ b; break;
    case X86Alu::And:
    case X86Alu::Test: r = a & b; break;
    default: r = a; break;
    }
    *flags = result_flags(r, size, false, false, false);
    return r;
}

uint64_t read_operand(X86Device& dev, uint64_t offset, unsigned size) {
    if (size == 8) {
        const uint64_t lo = dev.read(offset, 4) & 0xFFFFFFFFu;
        const uint64_t hi = dev.read(offset + 4, 4) & 0xFFFFFFFFu;
        return lo | (hi << 32);
    }
    return dev.read(offset, size) & size_mask(size);
}

void write_operand(X86Device& dev, uint64_t offset, uint64_t value, unsigned size) {
    if (size == 8) {
        dev.write(offset, value & 0xFFFFFFFFu, 4);
        dev.write(offset + 4, value >> 32, 4);
        return;
    }
    dev.write(offset, value & size_mask(size), size);
}

// Without a REX prefix, byte registers 4..7 are AH, CH, DH, BH.
bool high_byte(const X86Decoded& d, unsigned size) { return size == 1 && !d.rex && d.reg >= 4 && d.reg < 8; }

uint64_t get_reg(const X86Regs& regs, const X86Decoded& d, unsigned size) {
    if (high_byte(d, size)) return (regs.gpr[d.reg - 4] >> 8) & 0xFF;
    return regs.gpr[d.reg] & size_mask(size);
}

// A register result: 4 bytes zero-extend into the 64-bit register, 1 and 2
// bytes replace only the low bytes.
void set_reg(X86Regs& regs, const X86Decoded& d, unsigned size, uint64_t v) {
    if (high_byte(d, size)) {
        uint64_t& r = regs.gpr[d.reg - 4];
        r = (r & ~uint64_t(0xFF00)) | ((v & 0xFF) << 8);
        return;
    }
    uint64_t& r = regs.gpr[d.reg];
    if (size >= 4)
        r = v & size_mask(size);
    else
        r = (r & ~size_mask(size)) | (v & size_mask(size));
}

void set_flags(X86Regs& regs, uint64_t affected, uint64_t flags) {
    regs.rflags = (regs.rflags & ~affected) | (flags & affected);
}

}  // namespace

size_t x86_modrm_length(const uint8_t* modrm) { return modrm_length_bounded(modrm, 2); }

X86Status x86_decode(const uint8_t* code, size_t avail, X86Decoded* out) {
    if (avail > kMaxInstruction) avail = kMaxInstruction;
    size_t i = 0;
    bool opsize = false;
    bool lock = false;
    bool addr32 = false;
    uint8_t rex = 0;
    for (;; ++i) {
        if (i >= avail) return X86Status::Truncated;
        const uint8_t b = code[i];
        if (b >= 0x40 && b <= 0x4F) {
            rex = b;  // counts only when the opcode follows it directly
            continue;
        }
        if (b == 0x66) {
            opsize = true;
        } else if (b == 0xF0) {
            lock = true;
        } else if (b == 0x67) {
            addr32 = true;  // the address length of the moffs forms; else only the address
        } else if (b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x3E || b == 0x26 || b == 0x36 ||
                   b == 0x64 || b == 0x65) {
            // Repeat prefixes are skipped; segment prefixes change only the
            // address, which the fault already gives.
        } else {
            break;
        }
        rex = 0;
    }
    const bool rex_w = (rex & 0x08) != 0;
    const unsigned full = rex_w ? 8 : opsize ? 2 : 4;

    X86Decoded d;
    d.rex = rex != 0;
    Row row{};
    const uint8_t op = code[i++];
    if (i >= avail) return X86Status::Truncated;
    if (op >= 0xA0 && op <= 0xA3) {
        // MOV between AL/AX/EAX/RAX and an absolute address (the compiler's
        // form for a constant guest address beyond 32 bits): no ModRM, an
        // 8-byte address (4 with 0x67).
        const size_t moffs = addr32 ? 4 : 8;
        if (i + moffs > avail) return X86Status::Truncated;
        d.form = op <= 0xA1 ? X86Form::MovLoad : X86Form::MovStore;
        d.alu = X86Alu::None;
        d.size = d.reg_size = static_cast<uint8_t>((op & 1) ? full : 1);
        d.reg = kX86Rax;
        d.rex = false;  // register 0 is AL with or without REX
        d.length = static_cast<uint8_t>(i + moffs);
        *out = d;
        return X86Status::Ok;
    }
    const uint8_t* modrm = nullptr;
    unsigned size = 0, reg_size = 0;
    if (op == 0x0F) {
        const uint8_t op2 = code[i++];
        if (i >= avail) return X86Status::Truncated;
        modrm = code + i;
        const uint8_t sel = (*modrm >> 3) & 7;
        switch (op2) {
        case 0xB6: case 0xB7:
            row = {X86Form::Movzx, X86Alu::None, op2 == 0xB6, Imm::None};
            break;
        case 0xBE: case 0xBF:
            row = {X86Form::Movsx, X86Alu::None, op2 == 0xBE, Imm::None};
            break;
        case 0xC0: case 0xC1:
            row = {X86Form::Xadd, X86Alu::Add, op2 == 0xC0, Imm::None};
            break;
        case 0xB0: case 0xB1:
            row = {X86Form::Cmpxchg, X86Alu::Cmp, op2 == 0xB0, Imm::None};
            break;
        case 0xBA: {
            static constexpr X86Alu kBits[4] = {X86Alu::Bt, X86Alu::Bts, X86Alu::Btr, X86Alu::Btc};
            if (sel < 4) return X86Status::Unknown;
            row = {X86Form::BitTestImm, kBits[sel - 4], false, Imm::Byte};
            break;
        }
        default: return X86Status::Unknown;
        }
        if (row.form == X86Form::Movzx || row.form == X86Form::Movsx) {
            size = op2 & 1 ? 2 : 1;
            reg_size = full;
        } else {
            size = reg_size = row.byte ? 1 : full;
        }
    } else {
        modrm = code + i;
        if (op == 0x63) {
            if (!rex_w) return X86Status::Unknown;
            row = {X86Form::Movsxd, X86Alu::None, false, Imm::None};
            size = 4;
            reg_size = 8;
        } else if (one_byte_row(op, &row) || group_row(op, (*modrm >> 3) & 7, &row)) {
            size = reg_size = row.byte ? 1 : full;
        } else {
            return X86Status::Unknown;
        }
    }
    if ((*modrm >> 6) == 3) return X86Status::Unknown;  // a register operand: no memory access
    // LOCK is allowed only on read-modify-write forms (elsewhere the
    // processor itself refuses the instruction).
    if (lock) {
        const bool rmw = row.form == X86Form::AddStore || row.form == X86Form::OrStore ||
                         row.form == X86Form::AndStore || row.form == X86Form::SubStore ||
                         row.form == X86Form::XorStore || row.form == X86Form::AluImm || row.form == X86Form::Xchg ||
                         row.form == X86Form::Xadd || row.form == X86Form::Cmpxchg ||
                         (row.form == X86Form::BitTestImm && row.alu != X86Alu::Bt);
        if (!rmw) return X86Status::Unknown;
    }
    // Device registers are 32 bits wide: only a plain move is split into two
    // 4-byte accesses; any other 8-byte operation is refused.
    if (size == 8 && row.form != X86Form::MovStore && row.form != X86Form::MovLoad &&
        row.form != X86Form::MovStoreImm)
        return X86Status::Unknown;

    const size_t mlen = modrm_length_bounded(modrm, avail - i);
    if (mlen == 0 || i + mlen > avail) return X86Status::Truncated;
    i += mlen;
    unsigned imm_len = 0;
    if (row.imm == Imm::Byte) imm_len = 1;
    if (row.imm == Imm::Sized) imm_len = full == 2 ? 2 : 4;
    if (i + imm_len > avail) return X86Status::Truncated;
    if (imm_len) {
        const uint64_t raw = read_le(code + i, imm_len);
        // A byte immediate of 0x0F 0xBA is a bit number, not a value.
        d.imm = row.form == X86Form::BitTestImm ? raw : sign_extend(raw, imm_len, size);
    }
    i += imm_len;

    d.form = row.form;
    d.alu = row.alu;
    d.lock = lock;
    d.length = static_cast<uint8_t>(i);
    d.size = static_cast<uint8_t>(size);
    d.reg_size = static_cast<uint8_t>(reg_size);
    d.reg = static_cast<uint8_t>(((*modrm >> 3) & 7) | ((rex & 0x04) ? 8 : 0));
    *out = d;
    return X86Status::Ok;
}

void x86_execute(const X86Decoded& d, X86Regs& regs, uint64_t offset, X86Device& dev) {
    const unsigned size = d.size;
    uint64_t flags = 0;
    switch (d.form) {
    case X86Form::MovStore: write_operand(dev, offset, get_reg(regs, d, size), size); break;
    case X86Form::MovLoad: set_reg(regs, d, size, read_operand(dev, offset, size)); break;
    case X86Form::MovStoreImm: write_operand(dev, offset, d.imm, size); break;
    case X86Form::Movzx: set_reg(regs, d, d.reg_size, read_operand(dev, offset, size)); break;
    case X86Form::Movsx:
    case X86Form::Movsxd:
        set_reg(regs, d, d.reg_size, sign_extend(read_operand(dev, offset, size), size, d.reg_size));
        break;
    case X86Form::AluLoad: {
        const uint64_t r = alu(d.alu, get_reg(regs, d, size), read_operand(dev, offset, size), size, &flags);
        set_reg(regs, d, size, r);
        set_flags(regs, kX86StatusFlags, flags);
        break;
    }
    case X86Form::CmpLoad:
        alu(X86Alu::Cmp, get_reg(regs, d, size), read_operand(dev, offset, size), size, &flags);
        set_flags(regs, kX86StatusFlags, flags);
        break;
    case X86Form::OrStore:
    case X86Form::AndStore:
    case X86Form::AddStore:
    case X86Form::SubStore:
    case X86Form::XorStore: {
        const uint64_t r = alu(d.alu, read_operand(dev, offset, size), get_reg(regs, d, size), size, &flags);
        write_operand(dev, offset, r, size);
        set_flags(regs, kX86StatusFlags, flags);
        break;
    }
    case X86Form::CmpStore:
    case X86Form::TestReg:
        alu(d.alu, read_operand(dev, offset, size), get_reg(regs, d, size), size, &flags);
        set_flags(regs, kX86StatusFlags, flags);
        break;
    case X86Form::AluImm: {
        const uint64_t r = alu(d.alu, read_operand(dev, offset, size), d.imm, size, &flags);
        write_operand(dev, offset, r, size);
        set_flags(regs, kX86StatusFlags, flags);
        break;
    }
    case X86Form::CmpImm:
    case X86Form::TestImm:
        alu(d.alu, read_operand(dev, offset, size), d.imm, size, &flags);
        set_flags(regs, kX86StatusFlags, flags);
        break;
    case X86Form::BitTestImm: {
        const uint64_t m = read_operand(dev, offset, size);
        const uint64_t bit = uint64_t(1) << (d.imm & (8 * size - 1));
        // Only the carry is defined; the other status flags keep their values.
        set_flags(regs, kX86FlagCarry, (m & bit) ? kX86FlagCarry : 0);
        if (d.alu == X86Alu::Bts) write_operand(dev, offset, m | bit, size);
        if (d.alu == X86Alu::Btr) write_operand(dev, offset, m & ~bit, size);
        if (d.alu == X86Alu::Btc) write_operand(dev, offset, m ^ bit, size);
        break;
    }
    case X86Form::Xchg: {
        const uint64_t m = read_operand(dev, offset, size);
        write_operand(dev, offset, get_reg(regs, d, size), size);
        set_reg(regs, d, size, m);
        break;
    }
    case X86Form::Xadd: {
        const uint64_t m = read_operand(dev, offset, size);
        const uint64_t r = alu(X86Alu::Add, m, get_reg(regs, d, size), size, &flags);
        write_operand(dev, offset, r, size);
        set_reg(regs, d, size, m);
        set_flags(regs, kX86StatusFlags, flags);
        break;
    }
    case X86Form::Cmpxchg: {
        // The accumulator against memory: equal, memory takes the register;
        // else the accumulator takes memory. A failed compare writes nothing
        // (the processor rewrites the same value, which a device must not see
        // as a store).
        X86Decoded acc = d;
        acc.reg = kX86Rax;
        acc.rex = true;  // AL, never AH
        const uint64_t m = read_operand(dev, offset, size);
        alu(X86Alu::Cmp, get_reg(regs, acc, size), m, size, &flags);
        if (flags & kX86FlagZero)
            write_operand(dev, offset, get_reg(regs, d, size), size);
        else
            set_reg(regs, acc, size, m);
        set_flags(regs, kX86StatusFlags, flags);
        break;
    }
    case X86Form::LockRmw:
    case X86Form::Count: return;
    }
    regs.rip += d.length;
}

X86Status x86_emulate(const uint8_t* code, size_t avail, const X86FormSet& accepted, X86Regs& regs, uint64_t offset,
                      X86Device& device, X86Decoded* decoded) {
    X86Decoded d;
    const X86Status s = x86_decode(code, avail, &d);
    if (decoded) *decoded = d;
    if (s != X86Status::Ok) return s;
    if (!accepted.has(d.form) || (d.lock && !accepted.has(X86Form::LockRmw))) return X86Status::Refused;
    x86_execute(d, regs, offset, device);
    return X86Status::Ok;
}

namespace {
// ucontext register slots in encoding order.
constexpr int kGregOf[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                             REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
}  // namespace

void x86_regs_from_context(const void* context, X86Regs* out) {
    const auto& g = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
    for (int i = 0; i < 16; ++i) out->gpr[i] = static_cast<uint64_t>(g[kGregOf[i]]);
    out->rip = static_cast<uint64_t>(g[REG_RIP]);
    out->rflags = static_cast<uint64_t>(g[REG_EFL]);
}

void x86_regs_to_context(const X86Regs& regs, void* context) {
    auto& g = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    for (int i = 0; i < 16; ++i) g[kGregOf[i]] = static_cast<greg_t>(regs.gpr[i]);
    g[REG_RIP] = static_cast<greg_t>(regs.rip);
    const uint64_t old = static_cast<uint64_t>(g[REG_EFL]);
    g[REG_EFL] = static_cast<greg_t>((old & ~kX86StatusFlags) | (regs.rflags & kX86StatusFlags));
}

size_t x86_readable_bytes(uintptr_t ip) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t to_end = page - (ip & (page - 1));
    return to_end < kMaxInstruction ? to_end : kMaxInstruction;
}

X86Status x86_emulate_trap(void* context, const X86FormSet& accepted, uint64_t offset, X86Device& device,
                           X86Decoded* decoded) {
    X86Regs regs;
    x86_regs_from_context(context, &regs);
    // The instruction was fetched whole before it faulted, and the decoder
    // reads no byte beyond it, so all 15 bytes may be offered even near the
    // end of a page.
    const auto* code = reinterpret_cast<const uint8_t*>(regs.rip);
    const X86Status s = x86_emulate(code, kMaxInstruction, accepted, regs, offset, device, decoded);
    if (s == X86Status::Ok) x86_regs_to_context(regs, context);
    return s;
}

bool X86FormLog::first(const uint8_t* code, size_t avail) {
    if (avail > kMaxInstruction) avail = kMaxInstruction;
    // The key: prefix kinds (0x66, REX.W, F2, F3, F0), up to two opcode bytes
    // and the ModRM reg field.
    uint32_t prefix = 0;
    size_t i = 0;
    for (; i < avail; ++i) {
        const uint8_t b = code[i];
        if (b >= 0x40 && b <= 0x4F) {
            prefix = (prefix & ~1u) | ((b & 8) ? 1u : 0u);
        } else if (b == 0x66) {
            prefix |= 2;
        } else if (b == 0xF2) {
            prefix |= 4;
        } else if (b == 0xF3) {
            prefix |= 8;
        } else if (b == 0xF0) {
            prefix |= 16;
        } else if (b == 0x67 || b == 0x2E || b == 0x3E || b == 0x26 || b == 0x36 || b == 0x64 || b == 0x65) {
        } else {
            break;
        }
    }
    uint32_t key = (prefix << 24) | 0x80000000u;
    if (i < avail) {
        const uint8_t op = code[i++];
        key |= uint32_t(op) << 8;
        if ((op == 0x0F) && i < avail) key |= uint32_t(code[i++]) << 16;
        if (i < avail) key |= (code[i] >> 3) & 7;
    }
    for (auto& slot : keys_) {
        uint32_t cur = slot.load(std::memory_order_acquire);
        if (cur == key) return false;
        if (cur == 0) {
            if (slot.compare_exchange_strong(cur, key, std::memory_order_acq_rel)) {
                count_.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
            if (cur == key) return false;
        }
    }
    return false;
}

}  // namespace platform
