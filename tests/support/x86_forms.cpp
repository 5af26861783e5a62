#include "support/x86_forms.h"

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

// clang-format off
// Base registers: rax 0, rcx 1, rdx 2, rbx 3, rbp 5, rsi 6, rdi 7, r8..r15 8..15.
// The register template of the tests keeps rsi at 2 and r9 at 1, the index
// registers below.
asm(R"(
    .intel_syntax noprefix

    .macro X86FORM list, base, insn:vararg
    .pushsection .text.x86forms_\list,"ax",@progbits
9001:
    \insn
    ret
    int3
    .popsection
    .pushsection .rodata.x86forms_text,"a",@progbits
9002:
    .asciz "\insn"
    .popsection
    .pushsection .data.x86forms_\list,"aw",@progbits
    .quad 9001b
    .quad 9002b
    .quad \base
    .popsection
    .endm

    .macro X86LIST_BEGIN list
    .pushsection .text.x86forms_\list,"ax",@progbits
    .type x86_forms_\list,@function
x86_forms_\list:
    .popsection
    .pushsection .data.x86forms_\list,"aw",@progbits
    .balign 8
x86_forms_\list\()_table:
    .popsection
    .endm

    .macro X86LIST_END list
    .pushsection .text.x86forms_\list,"ax",@progbits
    .size x86_forms_\list, . - x86_forms_\list
    .popsection
    .pushsection .data.x86forms_\list,"aw",@progbits
x86_forms_\list\()_table_end:
    .popsection
    .endm

    X86LIST_BEGIN accepted
    # MOV m, r
    X86FORM accepted, 3, mov byte ptr [rbx+0x10], al
    X86FORM accepted, 3, mov byte ptr [rbx+0x11], ah
    X86FORM accepted, 3, mov byte ptr [rbx+0x12], sil
    X86FORM accepted, 13, mov byte ptr [r13+0x13], r9b
    X86FORM accepted, 3, mov word ptr [rbx+0x14], cx
    X86FORM accepted, 3, mov dword ptr [rbx+0x18], edx
    X86FORM accepted, 12, mov dword ptr [r12], r10d
    X86FORM accepted, 3, mov dword ptr [rbx+rsi*4+0x20], eax
    X86FORM accepted, 5, mov dword ptr [rbp+0x7c], edi
    X86FORM accepted, 3, mov dword ptr [rbx+0x200], r15d
    X86FORM accepted, 3, mov qword ptr [rbx+0x40], rax
    X86FORM accepted, 14, mov qword ptr [r14+r9*8+0x38], r11
    # MOV r, m
    X86FORM accepted, 3, mov al, byte ptr [rbx+0x10]
    X86FORM accepted, 2, mov bh, byte ptr [rdx+0x11]
    X86FORM accepted, 3, mov r11b, byte ptr [rbx+0x12]
    X86FORM accepted, 3, mov cx, word ptr [rbx+0x14]
    X86FORM accepted, 3, mov eax, dword ptr [rbx+0x18]
    X86FORM accepted, 3, mov eax, dword ptr [rbx]
    X86FORM accepted, 3, mov r14d, dword ptr [rbx+rsi*8+0x8]
    X86FORM accepted, 13, mov esi, dword ptr [r13+0]
    X86FORM accepted, 3, mov rdx, qword ptr [rbx+0x40]
    X86FORM accepted, 7, mov r8, qword ptr [rdi+0x1000]
    # MOV m, imm
    X86FORM accepted, 3, mov byte ptr [rbx+0x10], 0xA5
    X86FORM accepted, 3, mov word ptr [rbx+0x14], 0x8001
    X86FORM accepted, 3, mov dword ptr [rbx+0x18], 0x80000001
    X86FORM accepted, 12, mov dword ptr [r12+0x100], 7
    X86FORM accepted, 3, mov qword ptr [rbx+0x40], -5
    X86FORM accepted, 3, mov qword ptr [rbx+0x48], 0x7FFFFFFF
    # MOVZX, MOVSX, MOVSXD
    X86FORM accepted, 3, movzx eax, byte ptr [rbx+0x1F]
    X86FORM accepted, 3, movzx ecx, word ptr [rbx+0x16]
    X86FORM accepted, 3, movzx r8, byte ptr [rbx+0x1F]
    X86FORM accepted, 3, movzx ax, byte ptr [rbx+0x13]
    X86FORM accepted, 3, movsx eax, byte ptr [rbx+0x1F]
    X86FORM accepted, 3, movsx rdx, word ptr [rbx+0x16]
    X86FORM accepted, 3, movsx cx, byte ptr [rbx+0x1F]
    X86FORM accepted, 3, movsxd rax, dword ptr [rbx+0x1C]
    # ADD, OR, AND, SUB, XOR, CMP r, m
    X86FORM accepted, 3, add eax, dword ptr [rbx+0x18]
    X86FORM accepted, 3, add edi, dword ptr [rbx+0x1C]
    X86FORM accepted, 3, or cl, byte ptr [rbx+0x10]
    X86FORM accepted, 3, and dx, word ptr [rbx+0x14]
    X86FORM accepted, 3, sub r9d, dword ptr [rbx+0x1C]
    X86FORM accepted, 3, sub eax, dword ptr [rbx+0x18]
    X86FORM accepted, 3, xor ah, byte ptr [rbx+0x11]
    X86FORM accepted, 3, cmp eax, dword ptr [rbx+0x18]
    X86FORM accepted, 3, cmp edx, dword ptr [rbx+0x1C]
    X86FORM accepted, 3, cmp al, byte ptr [rbx+0x10]
    X86FORM accepted, 3, cmp cx, word ptr [rbx+0x14]
    # OR, AND, ADD, SUB, XOR, CMP, TEST m, r
    X86FORM accepted, 3, or dword ptr [rbx+0x18], eax
    X86FORM accepted, 3, or byte ptr [rbx+0x11], ch
    X86FORM accepted, 3, and dword ptr [rbx+0x18], edx
    X86FORM accepted, 3, and word ptr [rbx+0x14], cx
    X86FORM accepted, 3, add dword ptr [rbx+0x18], eax
    X86FORM accepted, 3, add byte ptr [rbx+0x10], dl
    X86FORM accepted, 3, sub dword ptr [rbx+0x1C], ecx
    X86FORM accepted, 3, sub word ptr [rbx+0x14], ax
    X86FORM accepted, 3, xor dword ptr [rbx+0x18], edi
    X86FORM accepted, 3, cmp dword ptr [rbx+0x18], eax
    X86FORM accepted, 3, cmp dword ptr [rbx+0x1C], edx
    X86FORM accepted, 3, cmp byte ptr [rbx+0x10], r10b
    X86FORM accepted, 3, test dword ptr [rbx+0x18], edx
    X86FORM accepted, 3, test byte ptr [rbx+0x10], al
    X86FORM accepted, 3, test word ptr [rbx+0x14], cx
    # group 1 with an immediate
    X86FORM accepted, 3, add dword ptr [rbx+0x18], 0x7FFFFFFF
    X86FORM accepted, 3, add byte ptr [rbx+0x13], 0x80
    X86FORM accepted, 3, add dword ptr [rbx+0x1C], 1
    X86FORM accepted, 3, or dword ptr [rbx+0x18], 0x10
    X86FORM accepted, 3, and byte ptr [rbx+0x10], 0xF0
    X86FORM accepted, 3, and dword ptr [rbx+0x18], -256
    X86FORM accepted, 3, sub dword ptr [rbx+0x1C], 1
    X86FORM accepted, 3, sub word ptr [rbx+0x14], -2
    X86FORM accepted, 3, xor word ptr [rbx+0x14], 0x1234
    X86FORM accepted, 3, cmp dword ptr [rbx+0x18], 0x80000000
    X86FORM accepted, 3, cmp byte ptr [rbx+0x10], 0x7F
    X86FORM accepted, 3, cmp dword ptr [rbx+0x1C], -1
    X86FORM accepted, 3, cmp word ptr [rbx+0x14], 0x100
    # TEST m, imm (F6 /1 and F7 /1 written as bytes: the assembler emits /0 only)
    X86FORM accepted, 3, test dword ptr [rbx+0x18], 0x80000000
    X86FORM accepted, 3, test byte ptr [rbx+0x10], 0x81
    X86FORM accepted, 3, test word ptr [rbx+0x14], 0x8000
    X86FORM accepted, 3, .byte 0xF6, 0x4B, 0x10, 0x81
    X86FORM accepted, 3, .byte 0xF7, 0x4B, 0x18, 0x01, 0x00, 0x00, 0x80
    # BT, BTS, BTR, BTC m, imm8
    X86FORM accepted, 3, bt dword ptr [rbx+0x18], 31
    X86FORM accepted, 3, bt dword ptr [rbx+0x18], 40
    X86FORM accepted, 3, bts dword ptr [rbx+0x18], 3
    X86FORM accepted, 3, btr word ptr [rbx+0x14], 17
    X86FORM accepted, 3, btc dword ptr [rbx+0x1C], 0
    # prefixes: the repeat prefix is skipped, REX counts only next to the opcode
    X86FORM accepted, 3, .byte 0xF3, 0x8B, 0x43, 0x18
    X86FORM accepted, 3, .byte 0x48, 0x66, 0x8B, 0x4B, 0x14
    X86LIST_END accepted

    # LOCK read-modify-writes, XCHG, XADD, CMPXCHG: the host atomics on guest
    # words (performed only by devices that accept them)
    X86LIST_BEGIN atomic
    X86FORM atomic, 3, lock or dword ptr [rbx+0x18], eax
    X86FORM atomic, 3, lock and dword ptr [rbx+0x1C], 0xFFFF00FF
    X86FORM atomic, 3, lock add dword ptr [rbx+0x18], 1
    X86FORM atomic, 3, lock sub word ptr [rbx+0x14], cx
    X86FORM atomic, 3, lock xor byte ptr [rbx+0x10], 0x81
    X86FORM atomic, 3, lock bts dword ptr [rbx+0x18], 7
    X86FORM atomic, 3, lock btr dword ptr [rbx+0x18], 31
    X86FORM atomic, 3, xchg dword ptr [rbx+0x18], eax
    X86FORM atomic, 3, xchg byte ptr [rbx+0x11], ch
    X86FORM atomic, 3, xchg word ptr [rbx+0x14], r9w
    X86FORM atomic, 3, lock xadd dword ptr [rbx+0x18], ecx
    X86FORM atomic, 3, lock xadd byte ptr [rbx+0x10], dl
    X86FORM atomic, 3, lock cmpxchg dword ptr [rbx+0x18], edx
    X86FORM atomic, 3, lock cmpxchg word ptr [rbx+0x14], si
    X86FORM atomic, 3, cmpxchg byte ptr [rbx+0x10], dil
    X86LIST_END atomic

    X86LIST_BEGIN refused
    X86FORM refused, 3, adc dword ptr [rbx+0x18], eax
    X86FORM refused, 3, adc dword ptr [rbx+0x18], 1
    X86FORM refused, 3, sbb byte ptr [rbx+0x10], 1
    X86FORM refused, 3, add rax, qword ptr [rbx+0x40]
    X86FORM refused, 3, or qword ptr [rbx+0x40], 1
    X86FORM refused, 3, cmp qword ptr [rbx+0x40], rax
    X86FORM refused, 3, not dword ptr [rbx+0x18]
    X86FORM refused, 3, neg dword ptr [rbx+0x18]
    X86FORM refused, 3, inc dword ptr [rbx+0x18]
    X86FORM refused, 3, lock inc dword ptr [rbx+0x18]
    X86FORM refused, 3, .byte 0xF0, 0x8B, 0x43, 0x18
    X86FORM refused, 3, .byte 0xF0, 0x39, 0x43, 0x18
    X86FORM refused, 3, xchg qword ptr [rbx+0x40], rax
    X86FORM refused, 3, bt dword ptr [rbx+0x18], eax
    X86FORM refused, 3, movss xmm0, dword ptr [rbx+0x18]
    X86FORM refused, 3, movd dword ptr [rbx+0x18], xmm1
    X86FORM refused, 3, movdqu xmm2, xmmword ptr [rbx+0x10]
    X86FORM refused, 3, fld dword ptr [rbx+0x18]
    X86FORM refused, 3, mov eax, ecx
    X86LIST_END refused

    # Decoded but not run: addresses the runner cannot point at a test page.
    X86LIST_BEGIN decode_only
    X86FORM decode_only, 0, mov eax, dword ptr [rip+0x100]
    X86FORM decode_only, 0, mov dword ptr [rsi*4+0x100], eax
    X86FORM decode_only, 0, mov dword ptr [rbp+rsi*2+0x12345678], 1
    X86FORM decode_only, 0, cmp dword ptr [r13+rax*1+0x1], 0x12345678
    X86FORM decode_only, 0, mov eax, dword ptr fs:[rbx+0x10]
    X86FORM decode_only, 0, addr32 mov eax, dword ptr [ebx+0x10]
    X86FORM decode_only, 0, test word ptr [rsp+r12*8+0x80], 0x4000
    X86FORM decode_only, 0, movzx r15d, word ptr [r12+0x7FFFFFF0]
    X86FORM decode_only, 0, movabs eax, dword ptr [0x13D00324C]
    X86FORM decode_only, 0, movabs dword ptr [0x13D00324C], eax
    X86FORM decode_only, 0, movabs al, byte ptr [0x13D00324C]
    X86FORM decode_only, 0, movabs qword ptr [0x13D00324C], rax
    X86FORM decode_only, 0, movabs ax, word ptr [0x13D00324C]
    X86FORM decode_only, 0, addr32 mov eax, dword ptr [0x3D00324C]
    X86LIST_END decode_only

    .purgem X86FORM
    .purgem X86LIST_BEGIN
    .purgem X86LIST_END

    .text
    .globl x86_form_run_asm
    .type x86_form_run_asm,@function
x86_form_run_asm:
    push rbp
    push rbx
    push r12
    push r13
    push r14
    push r15
    push rdi
    push rsi
    push qword ptr [rdi+136]
    popfq
    mov rax, [rdi+0]
    mov rcx, [rdi+8]
    mov rdx, [rdi+16]
    mov rbx, [rdi+24]
    mov rbp, [rdi+40]
    mov rsi, [rdi+48]
    mov r8, [rdi+64]
    mov r9, [rdi+72]
    mov r10, [rdi+80]
    mov r11, [rdi+88]
    mov r12, [rdi+96]
    mov r13, [rdi+104]
    mov r14, [rdi+112]
    mov r15, [rdi+120]
    mov rdi, [rdi+56]
    call qword ptr [rsp]
    lea rsp, [rsp+8]
    xchg rdi, [rsp]
    mov [rdi+0], rax
    mov [rdi+8], rcx
    mov [rdi+16], rdx
    mov [rdi+24], rbx
    mov [rdi+40], rbp
    mov [rdi+48], rsi
    mov [rdi+64], r8
    mov [rdi+72], r9
    mov [rdi+80], r10
    mov [rdi+88], r11
    mov [rdi+96], r12
    mov [rdi+104], r13
    mov [rdi+112], r14
    mov [rdi+120], r15
    pushfq
    pop rax
    mov [rdi+136], rax
    pop rax
    mov [rdi+56], rax
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbx
    pop rbp
    ret
    .size x86_form_run_asm, . - x86_form_run_asm

    .att_syntax prefix
)");
// clang-format on

extern "C" {
void x86_form_run_asm(platform::X86Regs* regs, const void* code);
extern const testing_support::X86FormCase x86_forms_accepted_table[];
extern const testing_support::X86FormCase x86_forms_accepted_table_end[];
extern const testing_support::X86FormCase x86_forms_atomic_table[];
extern const testing_support::X86FormCase x86_forms_atomic_table_end[];
extern const testing_support::X86FormCase x86_forms_refused_table[];
extern const testing_support::X86FormCase x86_forms_refused_table_end[];
extern const testing_support::X86FormCase x86_forms_decode_only_table[];
extern const testing_support::X86FormCase x86_forms_decode_only_table_end[];
}

namespace testing_support {

static_assert(sizeof(X86FormCase) == 24, "the table rows the assembly writes");
static_assert(offsetof(platform::X86Regs, rflags) == 136, "the record the runner loads");

namespace {
// The rows as the assembler wrote them, with the macro argument's leading
// blanks dropped from the text.
std::vector<X86FormCase> rows(const X86FormCase* begin, const X86FormCase* end) {
    std::vector<X86FormCase> out(begin, end);
    for (X86FormCase& f : out)
        while (*f.text == ' ') ++f.text;
    return out;
}
}  // namespace

const std::vector<X86FormCase>& x86_accepted_forms() {
    static const std::vector<X86FormCase> forms = rows(x86_forms_accepted_table, x86_forms_accepted_table_end);
    return forms;
}

const std::vector<X86FormCase>& x86_atomic_forms() {
    static const std::vector<X86FormCase> forms = rows(x86_forms_atomic_table, x86_forms_atomic_table_end);
    return forms;
}

const std::vector<X86FormCase>& x86_refused_forms() {
    static const std::vector<X86FormCase> forms = rows(x86_forms_refused_table, x86_forms_refused_table_end);
    return forms;
}

const std::vector<X86FormCase>& x86_decode_only_forms() {
    static const std::vector<X86FormCase> forms = rows(x86_forms_decode_only_table, x86_forms_decode_only_table_end);
    return forms;
}

const X86FormCase* x86_find_form(const char* text) {
    auto squeeze = [](std::string s) {
        std::erase(s, ' ');
        return s;
    };
    const std::string want = squeeze(text);
    for (const auto* list : {&x86_accepted_forms(), &x86_atomic_forms(), &x86_refused_forms(), &x86_decode_only_forms()})
        for (const X86FormCase& f : *list)
            if (squeeze(f.text) == want) return &f;
    return nullptr;
}

void x86_form_run(platform::X86Regs* regs, const void* code) { x86_form_run_asm(regs, code); }

std::vector<ObjdumpLine> objdump_instructions(const char* symbol) {
    std::vector<ObjdumpLine> out;
    const std::string cmd =
        std::string("objdump -d -w -M intel --disassemble=") + symbol + " /proc/" + std::to_string(getpid()) + "/exe";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        // "  401a2c:\t88 43 10             \tmov    BYTE PTR [rbx+0x10],al"
        std::string s(line);
        const size_t colon = s.find(":\t");
        if (colon == std::string::npos) continue;
        const size_t bytes_end = s.find('\t', colon + 2);
        std::istringstream hex(s.substr(colon + 2, bytes_end == std::string::npos ? std::string::npos
                                                                                  : bytes_end - colon - 2));
        ObjdumpLine l;
        std::string b;
        while (hex >> b) l.bytes.push_back(static_cast<uint8_t>(std::strtoul(b.c_str(), nullptr, 16)));
        if (bytes_end != std::string::npos) {
            l.text = s.substr(bytes_end + 1);
            while (!l.text.empty() && (l.text.back() == '\n' || l.text.back() == ' ')) l.text.pop_back();
        }
        if (l.bytes.empty()) continue;
        // objdump shows a REX prefix that does not stand next to the opcode
        // (so does nothing) as an instruction of its own: it belongs to the
        // next one.
        if (!out.empty() && out.back().text.starts_with("rex") && out.back().bytes.size() == 1 &&
            out.back().text.find(' ') == std::string::npos) {
            out.back().bytes.insert(out.back().bytes.end(), l.bytes.begin(), l.bytes.end());
            out.back().text += " " + l.text;
            continue;
        }
        out.push_back(std::move(l));
    }
    pclose(p);
    return out;
}

}  // namespace testing_support
