// The transform-program interpreter: decodes microcode instructions (see
// vsh_microcode.h) once into records with table-driven operations, then runs
// them with the console's floating-point rules. The graphics engine runs it
// for the program launch method: a program runs once, outside any vertex, on
// the transform constants and marks the constant slots it writes.
//
// Registers are four raw 32-bit words (floats in their bit pattern), the way
// the constant memory holds them.
#pragma once

#include <cstdint>

#include "nv2a/vsh_microcode.h"

struct KelvinContext;

using VshRegister = uint32_t[4];

// Operand kinds of a decoded record.
enum VshOperandKind : uint8_t { kVshOperandNone = 0, kVshOperandTemp = 1, kVshOperandInput = 2, kVshOperandConst = 4 };
// Destination kinds of a decoded record.
enum VshDestKind : uint8_t {
    kVshDestNone = 0,
    kVshDestTemp = 1,
    kVshDestOutput = 3,
    kVshDestConst = 4,
    kVshDestA0 = 5,
};

struct VshOperand {
    uint8_t kind;        // VshOperandKind
    uint8_t index;       // register index (constants 0..255 before A0)
    uint8_t swizzle[4];  // source component for x, y, z, w
    uint8_t negate;
    uint8_t relative;    // constant index + trunc(A0.x)
};

struct VshDestination {
    uint8_t kind;   // VshDestKind
    uint8_t index;
    uint8_t mask;   // bit 3 x, bit 2 y, bit 1 z, bit 0 w
};

// Operation indices into VshOpTable.
enum VshOperation : uint8_t {
    kVshOpNone = 0,
    kVshOpMov, kVshOpMul, kVshOpAdd, kVshOpMad, kVshOpDp3, kVshOpDph, kVshOpDp4, kVshOpDst,
    kVshOpMin, kVshOpMax, kVshOpSlt, kVshOpSge, kVshOpArl,
    kVshOpRcp, kVshOpRcc, kVshOpRsq, kVshOpExp, kVshOpLog, kVshOpLit,
    kVshOpCount
};

// One unit's share of an instruction. The MAC takes A, then B (or C in B's
// place for ADD, B and C for MAD); the ILU takes C as its operand 0.
struct VshUnitOp {
    uint8_t operation;  // VshOperation
    VshDestination dest[2];
    VshOperand operand[3];
};

struct VshInstruction {
    VshUnitOp mac;
    VshUnitOp ilu;
    uint8_t final;
};

// Decoding errors.
enum VshDecodeError : int {
    kVshDecodeOk = 0,
    kVshErrorNoOutput = 1,      // no output pointer
    kVshErrorNoWords = 2,       // no instruction words
    kVshErrorBadCount = 3,      // count outside 1..136
    kVshErrorArlDestination = 4,  // an address load that has another destination
};

// Vector results of the operations: out = f(operands of the unit, in order).
using VshOpFunction = void (*)(float out[4], const float (*in)[4]);
extern const VshOpFunction VshOpTable[kVshOpCount];

// The register banks one run reads and writes. Temporaries and constants are
// required. An input or output bank with a count of 0 (or a null pointer)
// does not exist: its reads give zeros and its writes are dropped; without A0
// relative reads use 0 and address loads are dropped.
struct VshRegisters {
    VshRegister* inputs;
    uint32_t input_count;
    VshRegister* outputs;  // none for a launch
    uint32_t output_count;
    VshRegister* temps;    // R0..R11
    VshRegister* constants;  // 192 slots
    VshRegister* a0;       // x holds the address as a float
};

// Storage of a launch's own registers: v0, R0..R11 and A0.
struct VshLaunchScratch {
    VshRegister v0;
    VshRegister temps[vsh::kTemporaries];
    VshRegister a0;
};

// Decodes one instruction; 0 or an error code (a failed decode leaves `out`
// describing nothing to run).
int vsh_decode_instruction(VshInstruction* out, const uint32_t* words);

// Decodes `count` instructions (all of them, also those after a final one)
// into a new array stored in *out. On an error the array is freed and *out
// is null.
int vsh_decode_program(VshInstruction** out, const uint32_t (*words)[4], uint32_t count);
// Frees a decoded program and clears the pointer.
void vsh_free_program(VshInstruction** program);

// Sets up the banks of a launch over a zeroed scratch block and the caller's
// constants: v0 and nothing else of the inputs, no outputs.
void vsh_state_for_launch(VshRegisters* regs, VshLaunchScratch* scratch, VshRegister* constants);

// Runs `count` decoded instructions from the first until one with the final
// flag (or the last one). A constant written marks its slot in
// `constants_dirty` (192 bytes, may be null).
//
// Out-of-range accesses: a constant index outside 0..191 (after A0) reads c0
// and drops the write; temporary writes to 12..15 are dropped and reads of
// 13..15 give R0; output writes without an output bank are dropped.
void vsh_run_program(const VshRegisters* regs, const VshInstruction* program, uint32_t count,
                     uint8_t* constants_dirty);

// The two steps of one instruction: fetch both units' operands (before
// either unit writes), then execute a unit with its fetched operands.
struct VshFetched {
    float mac[3][4];
    float ilu[3][4];  // the ILU's one operand in row 0
};
void vsh_fetch_operands(const VshInstruction* instruction, const VshRegisters* regs, VshFetched* out);
void vsh_execute_unit(const VshRegisters* regs, const VshUnitOp* unit, const float (*operands)[4],
                      uint8_t* constants_dirty);

// The program launch (method 0x1E90, whose handler the texture family's
// registration installs in the method table): decodes the program store from `start` to its last
// slot, runs it on v0 = launch input and the context's constants, marking the
// slots it writes. A start of 136 or more, or a decoding error, runs nothing.
// Returns the decoding result.
int vsh_launch(KelvinContext* kelvin, uint32_t start);
// The same over explicit storage: the 136-slot program store, the launch
// input (v0, four raw words), the 192 constant slots and their flags.
int vsh_launch_program(const uint32_t (*program)[4], uint32_t start, const uint32_t* launch_input,
                       VshRegister* constants, uint8_t* constants_dirty);
