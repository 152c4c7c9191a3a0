/* encoder_mix.h - the instruction mix the structured-encoder benchmark feeds
 * to every encoder: register, memory with SIB, immediates of each width,
 * push and pop, rip-relative, SSE moves, shifts, movzx/movsx, imul of two
 * and three operands, setcc, cmovcc, xchg, lea without a size, segment
 * overrides, each with the bytes GNU as gives for its text. */
#ifndef QEL64_BENCH_ENCODER_MIX_H
#define QEL64_BENCH_ENCODER_MIX_H

#include <cstdint>
#include <cstdio>
#include <cstring>

enum Qel64_MixKind { QEL64_MIX_NONE, QEL64_MIX_REG, QEL64_MIX_XMM, QEL64_MIX_MEM, QEL64_MIX_IMM };

/* General registers by hardware number; kMixRip only as a base. */
enum : int {
    kMixRax,
    kMixRcx,
    kMixRdx,
    kMixRbx,
    kMixRsp,
    kMixRbp,
    kMixRsi,
    kMixRdi,
    kMixR8,
    kMixR9,
    kMixR10,
    kMixR11,
    kMixR12,
    kMixR13,
    kMixR14,
    kMixR15,
    kMixRip,
    kMixNoReg = -1
};

/* Segment registers by hardware number, for an override. */
enum : int { kMixNoSeg = -1, kMixFs = 4, kMixGs = 5 };

struct Qel64_MixOperand {
    Qel64_MixKind i_kind;
    int i_size;      /* bytes of the register or the memory operand, 0 none written */
    int i_reg;       /* register, or the memory base */
    int i_index;     /* memory index or kMixNoReg */
    int i_scale;     /* 1 2 4 8 */
    int64_t i_value; /* displacement or immediate */
    int i_seg;       /* memory: segment override or kMixNoSeg */
    /* memory at rip: i_value is the target's address for an encoder that
       takes one (the instruction stands at 0, so the target is its length
       plus the displacement), the displacement for the others */
    bool b_target;
};

struct Qel64_MixInstruction {
    const char *pstr_mnemonic;
    const char *pstr_text;     /* the line GNU as assembled */
    const char *pstr_as_bytes; /* its bytes, hex */
    int i_operands;
    Qel64_MixOperand s_operand[3];
};

constexpr Qel64_MixOperand MixReg(int i_size, int i_reg) {
    return {QEL64_MIX_REG, i_size, i_reg, kMixNoReg, 1, 0, kMixNoSeg, false};
}
constexpr Qel64_MixOperand MixXmm(int i_reg) {
    return {QEL64_MIX_XMM, 16, i_reg, kMixNoReg, 1, 0, kMixNoSeg, false};
}
constexpr Qel64_MixOperand MixMem(int i_size, int i_base, int i_index, int i_scale, int64_t i_disp,
                                  int i_seg = kMixNoSeg) {
    return {QEL64_MIX_MEM, i_size, i_base, i_index, i_scale, i_disp, i_seg, false};
}
/* [rip + disp] of an instruction of i_length bytes, given by its target */
constexpr Qel64_MixOperand MixRipTarget(int i_size, int i_length, int64_t i_disp) {
    return {QEL64_MIX_MEM, i_size, kMixRip, kMixNoReg, 1, i_length + i_disp, kMixNoSeg, true};
}
constexpr Qel64_MixOperand MixImm(int64_t i_value) {
    return {QEL64_MIX_IMM, 0, kMixNoReg, kMixNoReg, 1, i_value, kMixNoSeg, false};
}

/* The displacement of a memory operand for an encoder that takes no rip
 * target: the target less the instruction's length. */
inline int64_t Qel64_MixDisplacement(const Qel64_MixOperand &s_op, const char *pstr_as_bytes) {
    return s_op.b_target ? s_op.i_value - static_cast<int64_t>(std::strlen(pstr_as_bytes) / 2) : s_op.i_value;
}

// clang-format off
inline constexpr Qel64_MixInstruction kQel64Mix[] = {
    {"mov",  "mov rax, rbx",                               "4889d8",               2, {MixReg(8, kMixRax), MixReg(8, kMixRbx)}},
    {"add",  "add rcx, qword ptr [rbx+rsi*8+0x10]",        "48034cf310",           2, {MixReg(8, kMixRcx), MixMem(8, kMixRbx, kMixRsi, 8, 0x10)}},
    {"mov",  "mov dword ptr [rsp+rax*4-0x20], 0x12345678", "c74484e078563412",     2, {MixMem(4, kMixRsp, kMixRax, 4, -0x20), MixImm(0x12345678)}},
    {"add",  "add rax, 0x7f",                              "4883c07f",             2, {MixReg(8, kMixRax), MixImm(0x7f)}},
    {"sub",  "sub r12d, 0x1000",                           "4181ec00100000",       2, {MixReg(4, kMixR12), MixImm(0x1000)}},
    {"push", "push r12",                                   "4154",                 1, {MixReg(8, kMixR12)}},
    {"lea",  "lea rdx, [rip+0x100]",                       "488d1500010000",       2, {MixReg(8, kMixRdx), MixMem(8, kMixRip, kMixNoReg, 1, 0x100)}},
    {"cmp",  "cmp byte ptr [r13+r14*2], 0x5",              "43807c750005",         2, {MixMem(1, kMixR13, kMixR14, 2, 0), MixImm(5)}},
    {"xor",  "xor eax, eax",                               "31c0",                 2, {MixReg(4, kMixRax), MixReg(4, kMixRax)}},
    {"mov",  "mov qword ptr [rdi+0x8], rax",               "48894708",             2, {MixMem(8, kMixRdi, kMixNoReg, 1, 8), MixReg(8, kMixRax)}},
    {"push", "push rbp",                                   "55",                   1, {MixReg(8, kMixRbp)}},
    {"mov",  "mov rax, qword ptr [rip+0x2000]",            "488b0500200000",       2, {MixReg(8, kMixRax), MixMem(8, kMixRip, kMixNoReg, 1, 0x2000)}},
    {"imul", "imul r9, qword ptr [rbp-0x18], 0x10",        "4c6b4de810",           3, {MixReg(8, kMixR9), MixMem(8, kMixRbp, kMixNoReg, 1, -0x18), MixImm(0x10)}},
    {"mov",  "mov r8, 0x123456789",                        "49b88967452301000000", 2, {MixReg(8, kMixR8), MixImm(0x123456789)}},
    {"and",  "and esi, 0xff",                              "81e6ff000000",         2, {MixReg(4, kMixRsi), MixImm(0xff)}},
    {"test", "test byte ptr [rax+rcx], 0x1",               "f6040801",             2, {MixMem(1, kMixRax, kMixRcx, 1, 0), MixImm(1)}},
    {"movaps", "movaps xmm1, xmm2",                        "0f28ca",               2, {MixXmm(1), MixXmm(2)}},
    {"movsd", "movsd xmm0, qword ptr [rsp+0x8]",           "f20f10442408",         2, {MixXmm(0), MixMem(8, kMixRsp, kMixNoReg, 1, 8)}},
    {"movups", "movups xmmword ptr [rdi+rax*1], xmm3",     "0f111c07",             2, {MixMem(16, kMixRdi, kMixRax, 1, 0), MixXmm(3)}},
    {"shl",  "shl eax, 0x3",                               "c1e003",               2, {MixReg(4, kMixRax), MixImm(3)}},
    {"sar",  "sar rdx, 0x1",                               "48d1fa",               2, {MixReg(8, kMixRdx), MixImm(1)}},
    {"movzx", "movzx eax, byte ptr [rsi]",                 "0fb606",               2, {MixReg(4, kMixRax), MixMem(1, kMixRsi, kMixNoReg, 1, 0)}},
    {"movsx", "movsx rax, word ptr [rbx+rcx*2]",           "480fbf044b",           2, {MixReg(8, kMixRax), MixMem(2, kMixRbx, kMixRcx, 2, 0)}},
    {"imul", "imul eax, ebx",                              "0fafc3",               2, {MixReg(4, kMixRax), MixReg(4, kMixRbx)}},
    {"sete", "sete al",                                    "0f94c0",               1, {MixReg(1, kMixRax)}},
    {"cmovne", "cmovne rax, rbx",                          "480f45c3",             2, {MixReg(8, kMixRax), MixReg(8, kMixRbx)}},
    {"xchg", "xchg rax, rcx",                              "4891",                 2, {MixReg(8, kMixRax), MixReg(8, kMixRcx)}},
    {"lea",  "lea rax, [rbx+rcx*4+0x8]",                   "488d448b08",           2, {MixReg(8, kMixRax), MixMem(0, kMixRbx, kMixRcx, 4, 8)}},
    {"lea",  "lea rcx, [rip+0x40] (a target)",             "488d0d40000000",       2, {MixReg(8, kMixRcx), MixRipTarget(0, 7, 0x40)}},
    {"mov",  "mov rax, qword ptr fs:[0x28]",               "64488b042528000000",   2, {MixReg(8, kMixRax), MixMem(8, kMixNoReg, kMixNoReg, 1, 0x28, kMixFs)}},
    {"pop",  "pop rbx",                                    "5b",                   1, {MixReg(8, kMixRbx)}},
    {"cmp",  "cmp rax, qword ptr fs:[rbx+0x8]",            "64483b4308",           2, {MixReg(8, kMixRax), MixMem(8, kMixRbx, kMixNoReg, 1, 8, kMixFs)}},
};
// clang-format on
inline constexpr int kQel64MixCount = sizeof(kQel64Mix) / sizeof(kQel64Mix[0]);

/* Compares what an encoder gave for mix instruction i_index with GNU as's
 * bytes; a difference is printed (the figures then compare different work),
 * and returns whether they agree. */
inline bool Qel64_MixCheck(const char *pstr_encoder, int i_index, const uint8_t *pb_bytes, size_t i_length) {
    char str_hex[2 * 16 + 1] = {};
    for (size_t i = 0; i < i_length && i < 16; ++i)
        std::snprintf(str_hex + 2 * i, 3, "%02x", pb_bytes[i]);
    const Qel64_MixInstruction &s_insn = kQel64Mix[i_index];
    if (std::strcmp(str_hex, s_insn.pstr_as_bytes) == 0)
        return true;
    std::fprintf(stderr, "%s: %s gives %s, GNU as %s\n", pstr_encoder, s_insn.pstr_text,
                 i_length ? str_hex : "an error", s_insn.pstr_as_bytes);
    return false;
}

#endif
