// Instruction forms for the tests of the x86-64 access emulator, assembled by
// GNU as: each form is one instruction with a memory operand at [base + ...],
// followed by ret. x86_form_run executes a form natively with every general
// register and the status flags loaded from a record, and stores them back, so
// a test can run the same form on ordinary memory and on a trapped page and
// compare. objdump_instructions reads the assembler's own view of the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/x86_decode.h"

namespace testing_support {

struct X86FormCase {
    const uint8_t* code;  // the instruction (then ret, int3)
    const char* text;     // as written in the assembly
    uint8_t base;         // the base register of the memory operand (platform::X86Reg)
};

// Forms the emulator performs.
const std::vector<X86FormCase>& x86_accepted_forms();
// The LOCK read-modify-writes, XCHG, XADD and CMPXCHG it performs for the
// devices that accept them (the host atomics on guest words).
const std::vector<X86FormCase>& x86_atomic_forms();
// Forms with a memory operand that it refuses (base register unused).
const std::vector<X86FormCase>& x86_refused_forms();
// Forms the emulator performs at addresses the runner cannot reach
// (rip-relative, no base register, segment and address-size prefixes): for
// decoding only.
const std::vector<X86FormCase>& x86_decode_only_forms();
// The symbols that hold the lists (for objdump).
inline constexpr const char* kX86AcceptedSymbol = "x86_forms_accepted";
inline constexpr const char* kX86AtomicSymbol = "x86_forms_atomic";
inline constexpr const char* kX86RefusedSymbol = "x86_forms_refused";
inline constexpr const char* kX86DecodeOnlySymbol = "x86_forms_decode_only";

// The form of any list written as text (blanks do not count: the assembler
// drops some), or null.
const X86FormCase* x86_find_form(const char* text);

// Loads rax..r15 (rsp excepted) and the flags from regs, calls code, stores
// them back (rip untouched). The form must not touch rsp.
void x86_form_run(platform::X86Regs* regs, const void* code);

// One instruction as objdump prints it: its bytes and its text.
struct ObjdumpLine {
    std::vector<uint8_t> bytes;
    std::string text;
};
// Disassembles one symbol of this test program with objdump (Intel syntax).
// Empty when objdump cannot be run or the symbol is not found.
std::vector<ObjdumpLine> objdump_instructions(const char* symbol);

}  // namespace testing_support
