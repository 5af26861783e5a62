#include "nv2a/vsh_interpreter.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "nv2a/kelvin_context.h"

using namespace vsh;

namespace {

// --- Operations: the console's floating-point rules ---

constexpr float kMaxFloat = FLT_MAX;  // 0x7F7FFFFF

// A product that overflows to infinity from finite factors saturates to the
// largest finite float of its sign; an infinite factor keeps the IEEE result
// (so 0 x infinity stays NaN).
inline float product(float a, float b) {
    const float p = a * b;
    if (std::isinf(p) && !std::isinf(a) && !std::isinf(b)) return std::copysign(kMaxFloat, p);
    return p;
}

inline float saturate_sum(float s) { return std::isinf(s) ? std::copysign(kMaxFloat, s) : s; }

inline void replicate(float out[4], float v) { out[0] = out[1] = out[2] = out[3] = v; }

inline float from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }

void op_mov(float out[4], const float (*in)[4]) {
    for (int i = 0; i < 4; ++i) out[i] = in[0][i];
}

void op_mul(float out[4], const float (*in)[4]) {
    for (int i = 0; i < 4; ++i) out[i] = product(in[0][i], in[1][i]);
}

void op_add(float out[4], const float (*in)[4]) {
    for (int i = 0; i < 4; ++i) out[i] = in[0][i] + in[1][i];
}

void op_mad(float out[4], const float (*in)[4]) {
    for (int i = 0; i < 4; ++i) out[i] = product(in[0][i], in[1][i]) + in[2][i];
}

void op_dp3(float out[4], const float (*in)[4]) {
    const float s = (product(in[0][0], in[1][0]) + product(in[0][1], in[1][1])) + product(in[0][2], in[1][2]);
    replicate(out, saturate_sum(s));
}

void op_dph(float out[4], const float (*in)[4]) {
    const float s =
        ((product(in[0][0], in[1][0]) + product(in[0][1], in[1][1])) + product(in[0][2], in[1][2])) + in[1][3];
    replicate(out, saturate_sum(s));
}

void op_dp4(float out[4], const float (*in)[4]) {
    const float s = ((product(in[0][0], in[1][0]) + product(in[0][1], in[1][1])) + product(in[0][2], in[1][2])) +
                    product(in[0][3], in[1][3]);
    replicate(out, saturate_sum(s));
}

void op_dst(float out[4], const float (*in)[4]) {
    out[0] = 1.0f;
    out[1] = product(in[0][1], in[1][1]);
    out[2] = in[0][2];
    out[3] = in[1][3];
}

// A NaN comparison takes B.
void op_min(float out[4], const float (*in)[4]) {
    for (int i = 0; i < 4; ++i) out[i] = in[0][i] < in[1][i] ? in[0][i] : in[1][i];
}

void op_max(float out[4], const float (*in)[4]) {
    for (int i = 0; i < 4; ++i) out[i] = in[0][i] > in[1][i] ? in[0][i] : in[1][i];
}

// -0 counts as less than +0.
inline bool less_than(float a, float b) {
    if (a < b) return true;
    return std::bit_cast<uint32_t>(a) == 0x80000000u && std::bit_cast<uint32_t>(b) == 0;
}

void op_slt(float out[4], const float (*in)[4]) {
    for (int i = 0; i < 4; ++i) out[i] = less_than(in[0][i], in[1][i]) ? 1.0f : 0.0f;
}

void op_sge(float out[4], const float (*in)[4]) {
    for (int i = 0; i < 4; ++i) out[i] = 1.0f - (less_than(in[0][i], in[1][i]) ? 1.0f : 0.0f);
}

void op_arl(float out[4], const float (*in)[4]) { replicate(out, std::floor(in[0][0] + from_bits(0x3A83126F))); }

void op_rcp(float out[4], const float (*in)[4]) {
    const float x = in[0][0];
    float r;
    if (x == 1.0f) r = 1.0f;
    else if (x == 0.0f) r = std::signbit(x) ? -INFINITY : INFINITY;
    else r = 1.0f / x;
    replicate(out, r);
}

// The reciprocal clamped away from zero and infinity.
void op_rcc(float out[4], const float (*in)[4]) {
    const float x = in[0][0];
    float r;
    if (x == 1.0f) {
        r = 1.0f;
    } else {
        r = 1.0f / x;
        if (r > 0.0f) {
            if (r < from_bits(0x1F7FFFFD)) r = from_bits(0x1F7FFFFD);
            else if (r > from_bits(0x5F82C2DC)) r = from_bits(0x5F800000);
        } else {
            if (r < from_bits(0xDF82C2DC)) r = from_bits(0xDF800000);
            else if (r > from_bits(0x9F7FFFFD)) r = from_bits(0x9F7FFFFD);
        }
    }
    replicate(out, r);
}

void op_rsq(float out[4], const float (*in)[4]) {
    const float a = std::fabs(in[0][0]);
    float r;
    if (a == 1.0f) r = 1.0f;
    else if (a == 0.0f) r = INFINITY;
    else r = 1.0f / std::sqrt(a);
    replicate(out, r);
}

void op_exp(float out[4], const float (*in)[4]) {
    const float x = in[0][0];
    const float f = std::floor(x);
    out[0] = std::exp2(f);
    out[1] = x - f;
    out[2] = std::exp2(x);
    out[3] = 1.0f;
}

void op_log(float out[4], const float (*in)[4]) {
    const float a = std::fabs(in[0][0]);
    if (a == 0.0f) {
        out[0] = out[2] = -INFINITY;
    } else if (std::isinf(a)) {
        out[0] = out[2] = INFINITY;
    } else {
        const uint32_t bits = std::bit_cast<uint32_t>(a);
        out[0] = float(int32_t(bits >> 23) - 127);
        out[1] = std::bit_cast<float>((bits & 0x007FFFFFu) | (127u << 23));
        out[2] = std::log2(a);
        out[3] = 1.0f;
        return;
    }
    out[1] = 1.0f;
    out[3] = 1.0f;
}

void op_lit(float out[4], const float (*in)[4]) {
    const float* v = in[0];
    const float lo = from_bits(0xC2FFFE01), hi = from_bits(0x42FFFE01);
    float power = v[3];
    if (power < lo) power = lo;
    else if (power > hi) power = hi;
    out[0] = 1.0f;
    out[1] = 0.0f;
    out[2] = 0.0f;
    out[3] = 1.0f;
    if (v[0] > 0.0f) {
        out[1] = v[0];
        if (v[1] > 0.0f) out[2] = std::pow(v[1], power);
    }
}

// --- Decoding ---

// One operand; the field set is fixed per operand so every extraction is a
// constant shift and mask.
template <Field Source, Field SwzX, Field Negate>
inline VshOperand decode_operand(const uint32_t* w, uint32_t temp) {
    VshOperand op{};
    switch (vsh_get_field(w, Source)) {
        case kSourceTemp:
            op.kind = kVshOperandTemp;
            op.index = uint8_t(temp);
            break;
        case kSourceInput:
            op.kind = kVshOperandInput;
            op.index = uint8_t(vsh_get_field(w, kFieldInput));
            break;
        case kSourceConst:
            op.kind = kVshOperandConst;
            op.index = uint8_t(vsh_get_field(w, kFieldConst));
            op.relative = uint8_t(vsh_get_field(w, kFieldRelative));
            break;
        default:
            return op;
    }
    // The selector fields run x, y, z, w downwards from the x field.
    op.swizzle[0] = uint8_t(vsh_get_field(w, SwzX));
    op.swizzle[1] = uint8_t(vsh_get_field(w, Field(SwzX - 1)));
    op.swizzle[2] = uint8_t(vsh_get_field(w, Field(SwzX - 2)));
    op.swizzle[3] = uint8_t(vsh_get_field(w, Field(SwzX - 3)));
    op.negate = uint8_t(vsh_get_field(w, Negate));
    return op;
}

VshDestination* free_destination(VshUnitOp* unit) {
    return unit->dest[0].kind == kVshDestNone ? &unit->dest[0] : &unit->dest[1];
}

// --- Running ---

alignas(16) const VshRegister kZeroRegister = {0, 0, 0, 0};

const uint32_t* operand_register(const VshRegisters* regs, const VshOperand& op) {
    switch (op.kind) {
        case kVshOperandTemp:
            if (op.index < kTemporaries) return regs->temps[op.index];
            if (op.index == kPositionAlias) {
                return regs->outputs && regs->output_count ? regs->outputs[0] : kZeroRegister;
            }
            return regs->temps[0];
        case kVshOperandInput:
            return regs->inputs && op.index < regs->input_count ? regs->inputs[op.index] : kZeroRegister;
        case kVshOperandConst: {
            int32_t index = op.index;
            if (op.relative) {
                // Truncation of A0.x; values far outside the bank (or NaN)
                // cannot land inside it.
                const float a0 = regs->a0 ? from_bits(regs->a0[0][0]) : 0.0f;
                if (!(a0 > -1024.0f && a0 < 1024.0f)) return regs->constants[0];
                index += int32_t(a0);
            }
            if (index < 0 || index >= int32_t(kConstantSlots)) index = 0;
            return regs->constants[index];
        }
        default:
            return kZeroRegister;
    }
}

inline void fetch(const VshRegisters* regs, const VshOperand& op, float out[4]) {
    const uint32_t* r = operand_register(regs, op);
    const float sign = op.negate ? -1.0f : 1.0f;
    for (int i = 0; i < 4; ++i) out[i] = from_bits(r[op.swizzle[i]]) * sign;
}

// Writes through a mask; returns the constant slot written, or -1.
int write_destination(const VshRegisters* regs, const VshDestination& d, const float value[4]) {
    uint32_t* target = nullptr;
    int slot = -1;
    switch (d.kind) {
        case kVshDestTemp:
            if (d.index < kTemporaries) target = regs->temps[d.index];
            break;
        case kVshDestOutput:
            if (regs->outputs && d.index < regs->output_count) target = regs->outputs[d.index];
            break;
        case kVshDestConst:
            if (d.index < kConstantSlots) {
                target = regs->constants[d.index];
                slot = d.index;
            }
            break;
        case kVshDestA0:
            if (regs->a0) target = regs->a0[0];
            break;
        default:
            break;
    }
    if (!target) return -1;
    for (int i = 0; i < 4; ++i) {
        if (d.mask & (8u >> i)) target[i] = std::bit_cast<uint32_t>(value[i]);
    }
    return slot;
}

}  // namespace

const VshOpFunction VshOpTable[kVshOpCount] = {
    nullptr, op_mov, op_mul, op_add, op_mad, op_dp3, op_dph, op_dp4, op_dst, op_min,
    op_max,  op_slt, op_sge, op_arl, op_rcp, op_rcc, op_rsq, op_exp, op_log, op_lit,
};

int vsh_decode_instruction(VshInstruction* out, const uint32_t* w) {
    if (!out) return kVshErrorNoOutput;
    if (!w) return kVshErrorNoWords;
    *out = VshInstruction{};
    const uint32_t mac_field = vsh_get_field(w, kFieldMac);
    const uint32_t ilu_field = vsh_get_field(w, kFieldIlu);
    VshUnitOp& mac = out->mac;
    VshUnitOp& ilu = out->ilu;
    mac.operation = uint8_t(mac_field <= uint32_t(kMacArl) ? mac_field : 0u);
    constexpr uint32_t kIluShift = uint32_t(kVshOpRcp) - uint32_t(kIluRcp);  // ILU 2..7 -> 14..19
    ilu.operation = uint8_t(ilu_field <= uint32_t(kIluMov) ? ilu_field : ilu_field + kIluShift);
    out->final = uint8_t(vsh_get_field(w, kFieldFinal));
    if (mac.operation == kVshOpNone && ilu.operation == kVshOpNone) return kVshDecodeOk;

    // Temporary destinations; with both units writing one, the ILU writes R1.
    const uint32_t temp = vsh_get_field(w, kFieldTemp);
    if (const uint32_t mask = vsh_get_field(w, kFieldMacMask)) {
        mac.dest[0] = {kVshDestTemp, uint8_t(temp), uint8_t(mask)};
    }
    if (const uint32_t mask = vsh_get_field(w, kFieldIluMask)) {
        ilu.dest[0] = {kVshDestTemp, uint8_t(mac_field != 0 ? 1 : temp), uint8_t(mask)};
    }

    // The output (register or constant) of one unit.
    if (const uint32_t mask = vsh_get_field(w, kFieldOutMask)) {
        VshUnitOp& unit = vsh_get_field(w, kFieldOutIlu) ? ilu : mac;
        *free_destination(&unit) = {uint8_t(vsh_get_field(w, kFieldOutIsReg) ? kVshDestOutput : kVshDestConst),
                                    uint8_t(vsh_get_field(w, kFieldOutIndex)), uint8_t(mask)};
    }

    if (mac.operation == kVshOpArl) {
        if (mac.dest[0].kind != kVshDestNone) {
            *out = VshInstruction{};
            return kVshErrorArlDestination;
        }
        mac.dest[0] = {kVshDestA0, 0, uint8_t(kMaskX)};
    }

    const VshOperand a = decode_operand<kFieldASource, kFieldASwzX, kFieldANeg>(w, vsh_get_field(w, kFieldATemp));
    const VshOperand b = decode_operand<kFieldBSource, kFieldBSwzX, kFieldBNeg>(w, vsh_get_field(w, kFieldBTemp));
    const VshOperand c = decode_operand<kFieldCSource, kFieldCSwzX, kFieldCNeg>(w, vsh_c_temp(w));

    mac.operand[0] = a;
    switch (mac.operation) {
        case kVshOpMul: case kVshOpDp3: case kVshOpDph: case kVshOpDp4: case kVshOpDst:
        case kVshOpMin: case kVshOpMax: case kVshOpSlt: case kVshOpSge:
            mac.operand[1] = b;
            break;
        case kVshOpAdd:
            mac.operand[1] = c;
            break;
        case kVshOpMad:
            mac.operand[1] = b;
            mac.operand[2] = c;
            break;
        default:
            break;
    }

    ilu.operand[0] = c;
    if (ilu.operation >= kVshOpRcp && ilu.operation <= kVshOpLog) {
        for (int i = 1; i < 4; ++i) ilu.operand[0].swizzle[i] = ilu.operand[0].swizzle[0];
    }
    return kVshDecodeOk;
}

int vsh_decode_program(VshInstruction** out, const uint32_t (*words)[4], uint32_t count) {
    if (!out) return kVshErrorNoOutput;
    *out = nullptr;
    if (count < 1 || count > kProgramSlots) return kVshErrorBadCount;
    if (!words) return kVshErrorNoWords;
    auto* program = new (std::nothrow) VshInstruction[count];
    if (!program) return kVshErrorNoOutput;
    for (uint32_t i = 0; i < count; ++i) {
        if (const int error = vsh_decode_instruction(&program[i], words[i])) {
            delete[] program;
            return error;
        }
    }
    *out = program;
    return kVshDecodeOk;
}

void vsh_free_program(VshInstruction** program) {
    if (!program) return;
    delete[] *program;
    *program = nullptr;
}

void vsh_state_for_launch(VshRegisters* regs, VshLaunchScratch* scratch, VshRegister* constants) {
    *regs = VshRegisters{};
    regs->inputs = &scratch->v0;
    regs->input_count = 1;
    regs->temps = scratch->temps;
    regs->constants = constants;
    regs->a0 = &scratch->a0;
}

void vsh_fetch_operands(const VshInstruction* instruction, const VshRegisters* regs, VshFetched* out) {
    const VshUnitOp& mac = instruction->mac;
    if (mac.operation != kVshOpNone && mac.operand[0].kind != kVshOperandNone) {
        for (int i = 0; i < 3; ++i) {
            if (mac.operand[i].kind != kVshOperandNone) fetch(regs, mac.operand[i], out->mac[i]);
        }
    }
    const VshUnitOp& ilu = instruction->ilu;
    if (ilu.operation != kVshOpNone && ilu.operand[0].kind != kVshOperandNone) fetch(regs, ilu.operand[0], out->ilu[0]);
}

void vsh_execute_unit(const VshRegisters* regs, const VshUnitOp* unit, const float (*operands)[4],
                      uint8_t* constants_dirty) {
    if (unit->operation == kVshOpNone || unit->operation >= kVshOpCount) return;
    float result[4];
    VshOpTable[unit->operation](result, operands);
    const int first = write_destination(regs, unit->dest[0], result);
    const int second = write_destination(regs, unit->dest[1], result);
    const int slot = unit->dest[0].kind == kVshDestConst ? first : second;
    if (constants_dirty && slot >= 0) constants_dirty[slot] = 1;
}

void vsh_run_program(const VshRegisters* regs, const VshInstruction* program, uint32_t count,
                     uint8_t* constants_dirty) {
    if (!regs || !program) return;
    for (uint32_t i = 0; i < count; ++i) {
        const VshInstruction& ins = program[i];
        VshFetched fetched{};
        vsh_fetch_operands(&ins, regs, &fetched);
        vsh_execute_unit(regs, &ins.mac, fetched.mac, constants_dirty);
        vsh_execute_unit(regs, &ins.ilu, fetched.ilu, constants_dirty);
        if (ins.final) break;
    }
}

int vsh_launch_program(const uint32_t (*program)[4], uint32_t start, const uint32_t* launch_input,
                       VshRegister* constants, uint8_t* constants_dirty) {
    if (start >= kProgramSlots) return kVshErrorBadCount;
    VshInstruction* decoded = nullptr;
    const uint32_t count = kProgramSlots - start;
    if (const int error = vsh_decode_program(&decoded, program + start, count)) return error;
    VshLaunchScratch scratch{};
    std::memcpy(scratch.v0, launch_input, sizeof scratch.v0);
    VshRegisters regs;
    vsh_state_for_launch(&regs, &scratch, constants);
    vsh_run_program(&regs, decoded, count, constants_dirty);
    vsh_free_program(&decoded);
    return kVshDecodeOk;
}

int vsh_launch(KelvinContext* kelvin, uint32_t start) {
    uint32_t input[4];
    static_assert(sizeof input == sizeof kelvin->launch_input);
    static_assert(sizeof kelvin->program == sizeof(uint32_t[kProgramSlots][4]));
    static_assert(sizeof kelvin->constants == sizeof(VshRegister[kConstantSlots]));
    std::memcpy(input, kelvin->launch_input, sizeof input);
    return vsh_launch_program(kelvin->program, start, input, kelvin->constants, kelvin->constants_dirty);
}
