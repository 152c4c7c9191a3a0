/* qel64_intel64_encvex.cpp - the VEX-encoded instructions: the general-
 * purpose ones of BMI1 and BMI2 (and bextr's immediate form, TBM,
 * XOP-encoded), AVX and AVX2 on xmm and ymm registers, FMA, F16C, and the
 * VEX forms of AES and PCLMULQDQ: one table of rows and one routine that
 * writes any of them. The database format has no field for a VEX prefix,
 * a vvvv operand, ymm registers or a fourth operand; these forms are
 * reached after the database (see Qel64_Intel64_Encoder_FindVex).
 *
 * Bytes, in order: the segment override of the memory operand (when it is
 * not the address's default), 67 for 32-bit addressing, the escape and its
 * bytes, the opcode, ModRM, SIB, displacement and the immediate (or the
 * is4 byte: a register's number in bits 7-4).
 *   c4 (VEX) or 8f (XOP), then
 *     first byte:  R X B inverted (bits 7-5), the map (bits 4-0: 01 is 0f,
 *                  02 is 0f 38, 03 is 0f 3a, 0a is XOP's map A)
 *     second byte: W (bit 7), vvvv inverted (bits 6-3: 1111 when no
 *                  operand stands there), L (bit 2: 1 for ymm), pp (bits
 *                  1-0: none, 66, f3, f2)
 *   c5, the two-byte VEX escape, when the map is 0f, X and B are 0 and W is
 *     0 (as GNU as picks it), then one byte: R inverted (bit 7), vvvv, L, pp.
 * A scalar form ignores L and a form without 64-bit operands W: both are
 * written 0, as GNU as writes them by default. */
#include <cstring>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"

namespace {

#define VEX_PP_NONE 0
#define VEX_PP_66 1
#define VEX_PP_F3 2
#define VEX_PP_F2 3
#define VEX_MAP_0F 0x01
#define VEX_MAP_0F38 0x02
#define VEX_MAP_0F3A 0x03
#define XOP_MAP_A 0x0a
#define VEX_ESCAPE 0xc4
#define VEX_ESCAPE2 0xc5
#define XOP_ESCAPE 0x8f
#define VEX_NO_DIGIT 0xff
#define VEX_W_BIT 0x80
#define VEX_L_BIT 0x04
#define VEX_NAME_MAX 20

/* W: 0 or 1, or by the general registers' width (BMI). */
enum VexW : uint8_t { W0, W1, WG };
/* The vector length: xmm only, ymm only, or either, by the registers (or a
 * memory operand's size when no register says). Scalar forms are L0. */
enum VexL : uint8_t { L0, L1, LV };

/* Row flags. */
#define VEX_F_SCALED 0x01 /* the memory size doubles with ymm */
#define VEX_F_SWAP                                                                                           \
    0x02                   /* the next row is the same move the other way: taken between two                 \
                              registers when it gives the two-byte escape and this row does not */
#define VEX_F_IMPLIED 0x04 /* an imm8 of b_implied follows, written by no operand (vcmpeqps) */

/* A row: the operands' roles and types, one character each, in the order
 * written.
 *   roles  r ModRM's reg, v vvvv, m ModRM's rm (a register, or memory when
 *          the row has a memory size), i the immediate, s the register of
 *          imm8[7:4]
 *   types  V a vector register of the row's length (xmm or ymm), x an xmm
 *          register, g a general register of the row's width (32 or 64
 *          bits, W: all of them one width), d a 32-bit, q a 64-bit and G a
 *          32- or 64-bit general register, M memory only, i an imm8, I an
 *          imm32 (sign-extended to a 64-bit operand) */
struct VexRow {
    char str_name[VEX_NAME_MAX]; /* the rows of one mnemonic stand together, tried in order */
    uint8_t b_escape;
    uint8_t b_map;
    uint8_t b_pp;
    uint8_t b_opcode;
    char str_roles[QEL64_ENC_MAX_VEX_OPERANDS + 1];
    char str_types[QEL64_ENC_MAX_VEX_OPERANDS + 1];
    uint8_t b_w;
    uint8_t b_l;
    uint8_t b_mem;   /* memory bytes (with xmm for a scaled row), 0 no memory; 0xff the width (g) */
    uint8_t b_digit; /* the reg field's /digit, VEX_NO_DIGIT when an operand goes there */
    uint8_t b_flags;
    uint8_t b_implied;
};
#define VEX_MEM_WIDTH 0xff

constexpr void copy_text(char *pstr_to, const char *pstr_from, int i_max) {
    int i = 0;
    for (; pstr_from[i] != '\0' && i < i_max - 1; i++)
        pstr_to[i] = pstr_from[i];
    for (; i < i_max; i++)
        pstr_to[i] = '\0';
}

/* A row of the two- or three-byte VEX escape (or XOP's, b_escape). */
constexpr VexRow row(const char *pstr_name, uint8_t b_map, uint8_t b_pp, uint8_t b_opcode,
                     const char *pstr_roles, const char *pstr_types, uint8_t b_w, uint8_t b_l, uint8_t b_mem,
                     uint8_t b_flags = 0, uint8_t b_digit = VEX_NO_DIGIT, uint8_t b_escape = VEX_ESCAPE) {
    VexRow s_row{};
    copy_text(s_row.str_name, pstr_name, VEX_NAME_MAX);
    s_row.b_escape = b_escape;
    s_row.b_map = b_map;
    s_row.b_pp = b_pp;
    s_row.b_opcode = b_opcode;
    copy_text(s_row.str_roles, pstr_roles, QEL64_ENC_MAX_VEX_OPERANDS + 1);
    copy_text(s_row.str_types, pstr_types, QEL64_ENC_MAX_VEX_OPERANDS + 1);
    s_row.b_w = b_w;
    s_row.b_l = b_l;
    s_row.b_mem = b_mem;
    s_row.b_flags = b_flags;
    s_row.b_digit = b_digit;
    return s_row;
}

/* Shapes of whole families. */
#define S VEX_F_SCALED
/* vector = vector op vector/memory, xmm or ymm */
constexpr VexRow packed(const char *n, uint8_t map, uint8_t pp, uint8_t op, uint8_t w = W0) {
    return row(n, map, pp, op, "rvm", "VVV", w, LV, 16, S);
}
/* vector = op vector/memory */
constexpr VexRow unary(const char *n, uint8_t map, uint8_t pp, uint8_t op, uint8_t w = W0) {
    return row(n, map, pp, op, "rm", "VV", w, LV, 16, S);
}
/* xmm = xmm op xmm/memory of one element */
constexpr VexRow scalar(const char *n, uint8_t map, uint8_t pp, uint8_t op, uint8_t mem, uint8_t w = W0) {
    return row(n, map, pp, op, "rvm", "xxx", w, L0, mem);
}
/* vector = vector op vector/memory, imm8 */
constexpr VexRow packed_imm(const char *n, uint8_t map, uint8_t pp, uint8_t op, uint8_t w = W0) {
    return row(n, map, pp, op, "rvmi", "VVVi", w, LV, 16, S);
}
/* vector = op(vector/memory, imm8) */
constexpr VexRow unary_imm(const char *n, uint8_t map, uint8_t pp, uint8_t op) {
    return row(n, map, pp, op, "rmi", "VVi", W0, LV, 16, S);
}
/* a vector shifted by an xmm/m128 count */
constexpr VexRow shift(const char *n, uint8_t op) {
    return row(n, VEX_MAP_0F, VEX_PP_66, op, "rvm", "VVx", W0, LV, 16);
}
/* a vector shifted by an imm8: the destination in vvvv, /digit in reg */
constexpr VexRow shift_imm(const char *n, uint8_t op, uint8_t digit) {
    return row(n, VEX_MAP_0F, VEX_PP_66, op, "vmi", "VVi", W0, LV, 0, 0, digit);
}
/* a vector widened from the low part of an xmm or memory (vpmovzxbw) */
constexpr VexRow widen(const char *n, uint8_t op, uint8_t mem) {
    return row(n, VEX_MAP_0F38, VEX_PP_66, op, "rm", "Vx", W0, LV, mem, S);
}
/* every element of a vector from one element of an xmm or memory */
constexpr VexRow broadcast(const char *n, uint8_t op, uint8_t mem, uint8_t l = LV) {
    return row(n, VEX_MAP_0F38, VEX_PP_66, op, "rm", "Vx", W0, l, mem);
}
/* a move between a vector and a vector or memory, load (row) and store
   (the next row) */
#define MOVE(n, pp, load, store)                                                                             \
    row(n, VEX_MAP_0F, pp, load, "rm", "VV", W0, LV, 16, VEX_F_SCALED | VEX_F_SWAP),                         \
        row(n, VEX_MAP_0F, pp, store, "mr", "VV", W0, LV, 16, VEX_F_SCALED)
#undef S

constexpr uint8_t M0F = VEX_MAP_0F, M38 = VEX_MAP_0F38, M3A = VEX_MAP_0F3A;
constexpr uint8_t NP = VEX_PP_NONE, P66 = VEX_PP_66, PF3 = VEX_PP_F3, PF2 = VEX_PP_F2;

constexpr VexRow s_base_rows[] = {
    /* BMI1, BMI2, TBM */
    row("andn", M38, NP, 0xf2, "rvm", "ggg", WG, L0, VEX_MEM_WIDTH),
    row("bextr", M38, NP, 0xf7, "rmv", "ggg", WG, L0, VEX_MEM_WIDTH),
    row("bextr", XOP_MAP_A, NP, 0x10, "rmi", "ggI", WG, L0, VEX_MEM_WIDTH, 0, VEX_NO_DIGIT, XOP_ESCAPE),
    row("blsi", M38, NP, 0xf3, "vm", "gg", WG, L0, VEX_MEM_WIDTH, 0, 3),
    row("blsmsk", M38, NP, 0xf3, "vm", "gg", WG, L0, VEX_MEM_WIDTH, 0, 2),
    row("blsr", M38, NP, 0xf3, "vm", "gg", WG, L0, VEX_MEM_WIDTH, 0, 1),
    row("bzhi", M38, NP, 0xf5, "rmv", "ggg", WG, L0, VEX_MEM_WIDTH),
    row("mulx", M38, PF2, 0xf6, "rvm", "ggg", WG, L0, VEX_MEM_WIDTH),
    row("pdep", M38, PF2, 0xf5, "rvm", "ggg", WG, L0, VEX_MEM_WIDTH),
    row("pext", M38, PF3, 0xf5, "rvm", "ggg", WG, L0, VEX_MEM_WIDTH),
    row("rorx", M3A, PF2, 0xf0, "rmi", "ggi", WG, L0, VEX_MEM_WIDTH),
    row("sarx", M38, PF3, 0xf7, "rmv", "ggg", WG, L0, VEX_MEM_WIDTH),
    row("shlx", M38, P66, 0xf7, "rmv", "ggg", WG, L0, VEX_MEM_WIDTH),
    row("shrx", M38, PF2, 0xf7, "rmv", "ggg", WG, L0, VEX_MEM_WIDTH),

    /* floating-point arithmetic and logic */
    packed("vaddps", M0F, NP, 0x58),
    packed("vaddpd", M0F, P66, 0x58),
    packed("vsubps", M0F, NP, 0x5c),
    packed("vsubpd", M0F, P66, 0x5c),
    packed("vmulps", M0F, NP, 0x59),
    packed("vmulpd", M0F, P66, 0x59),
    packed("vdivps", M0F, NP, 0x5e),
    packed("vdivpd", M0F, P66, 0x5e),
    packed("vminps", M0F, NP, 0x5d),
    packed("vminpd", M0F, P66, 0x5d),
    packed("vmaxps", M0F, NP, 0x5f),
    packed("vmaxpd", M0F, P66, 0x5f),
    packed("vandps", M0F, NP, 0x54),
    packed("vandpd", M0F, P66, 0x54),
    packed("vandnps", M0F, NP, 0x55),
    packed("vandnpd", M0F, P66, 0x55),
    packed("vorps", M0F, NP, 0x56),
    packed("vorpd", M0F, P66, 0x56),
    packed("vxorps", M0F, NP, 0x57),
    packed("vxorpd", M0F, P66, 0x57),
    packed("vunpcklps", M0F, NP, 0x14),
    packed("vunpcklpd", M0F, P66, 0x14),
    packed("vunpckhps", M0F, NP, 0x15),
    packed("vunpckhpd", M0F, P66, 0x15),
    packed("vaddsubps", M0F, PF2, 0xd0),
    packed("vaddsubpd", M0F, P66, 0xd0),
    packed("vhaddps", M0F, PF2, 0x7c),
    packed("vhaddpd", M0F, P66, 0x7c),
    packed("vhsubps", M0F, PF2, 0x7d),
    packed("vhsubpd", M0F, P66, 0x7d),
    scalar("vaddss", M0F, PF3, 0x58, 4),
    scalar("vaddsd", M0F, PF2, 0x58, 8),
    scalar("vsubss", M0F, PF3, 0x5c, 4),
    scalar("vsubsd", M0F, PF2, 0x5c, 8),
    scalar("vmulss", M0F, PF3, 0x59, 4),
    scalar("vmulsd", M0F, PF2, 0x59, 8),
    scalar("vdivss", M0F, PF3, 0x5e, 4),
    scalar("vdivsd", M0F, PF2, 0x5e, 8),
    scalar("vminss", M0F, PF3, 0x5d, 4),
    scalar("vminsd", M0F, PF2, 0x5d, 8),
    scalar("vmaxss", M0F, PF3, 0x5f, 4),
    scalar("vmaxsd", M0F, PF2, 0x5f, 8),
    scalar("vsqrtss", M0F, PF3, 0x51, 4),
    scalar("vsqrtsd", M0F, PF2, 0x51, 8),
    scalar("vrsqrtss", M0F, PF3, 0x52, 4),
    scalar("vrcpss", M0F, PF3, 0x53, 4),
    unary("vsqrtps", M0F, NP, 0x51),
    unary("vsqrtpd", M0F, P66, 0x51),
    unary("vrsqrtps", M0F, NP, 0x52),
    unary("vrcpps", M0F, NP, 0x53),
    packed_imm("vcmpps", M0F, NP, 0xc2),
    packed_imm("vcmppd", M0F, P66, 0xc2),
    row("vcmpss", M0F, PF3, 0xc2, "rvmi", "xxxi", W0, L0, 4),
    row("vcmpsd", M0F, PF2, 0xc2, "rvmi", "xxxi", W0, L0, 8),
    row("vcomiss", M0F, NP, 0x2f, "rm", "xx", W0, L0, 4),
    row("vcomisd", M0F, P66, 0x2f, "rm", "xx", W0, L0, 8),
    row("vucomiss", M0F, NP, 0x2e, "rm", "xx", W0, L0, 4),
    row("vucomisd", M0F, P66, 0x2e, "rm", "xx", W0, L0, 8),
    packed_imm("vshufps", M0F, NP, 0xc6),
    packed_imm("vshufpd", M0F, P66, 0xc6),
    unary_imm("vroundps", M3A, P66, 0x08),
    unary_imm("vroundpd", M3A, P66, 0x09),
    row("vroundss", M3A, P66, 0x0a, "rvmi", "xxxi", W0, L0, 4),
    row("vroundsd", M3A, P66, 0x0b, "rvmi", "xxxi", W0, L0, 8),
    packed_imm("vblendps", M3A, P66, 0x0c),
    packed_imm("vblendpd", M3A, P66, 0x0d),
    row("vblendvps", M3A, P66, 0x4a, "rvms", "VVVV", W0, LV, 16, VEX_F_SCALED),
    row("vblendvpd", M3A, P66, 0x4b, "rvms", "VVVV", W0, LV, 16, VEX_F_SCALED),
    packed_imm("vdpps", M3A, P66, 0x40),
    row("vdppd", M3A, P66, 0x41, "rvmi", "VVVi", W0, L0, 16),
    row("vinsertps", M3A, P66, 0x21, "rvmi", "xxxi", W0, L0, 4),
    row("vextractps", M3A, P66, 0x17, "mri", "Gxi", W0, L0, 4),
    row("vmovmskps", M0F, NP, 0x50, "rm", "GV", W0, LV, 0),
    row("vmovmskpd", M0F, P66, 0x50, "rm", "GV", W0, LV, 0),
    unary("vtestps", M38, P66, 0x0e),
    unary("vtestpd", M38, P66, 0x0f),
    unary("vptest", M38, P66, 0x17),
    packed("vpermilps", M38, P66, 0x0c),
    unary_imm("vpermilps", M3A, P66, 0x04),
    packed("vpermilpd", M38, P66, 0x0d),
    unary_imm("vpermilpd", M3A, P66, 0x05),
    row("vmaskmovps", M38, P66, 0x2c, "rvm", "VVM", W0, LV, 16, VEX_F_SCALED),
    row("vmaskmovps", M38, P66, 0x2e, "mvr", "MVV", W0, LV, 16, VEX_F_SCALED),
    row("vmaskmovpd", M38, P66, 0x2d, "rvm", "VVM", W0, LV, 16, VEX_F_SCALED),
    row("vmaskmovpd", M38, P66, 0x2f, "mvr", "MVV", W0, LV, 16, VEX_F_SCALED),
    row("vpmaskmovd", M38, P66, 0x8c, "rvm", "VVM", W0, LV, 16, VEX_F_SCALED),
    row("vpmaskmovd", M38, P66, 0x8e, "mvr", "MVV", W0, LV, 16, VEX_F_SCALED),
    row("vpmaskmovq", M38, P66, 0x8c, "rvm", "VVM", W1, LV, 16, VEX_F_SCALED),
    row("vpmaskmovq", M38, P66, 0x8e, "mvr", "MVV", W1, LV, 16, VEX_F_SCALED),

    /* conversions */
    row("vcvtsi2ss", M0F, PF3, 0x2a, "rvm", "xxd", W0, L0, 4),
    row("vcvtsi2ss", M0F, PF3, 0x2a, "rvm", "xxq", W1, L0, 8),
    row("vcvtsi2sd", M0F, PF2, 0x2a, "rvm", "xxd", W0, L0, 4),
    row("vcvtsi2sd", M0F, PF2, 0x2a, "rvm", "xxq", W1, L0, 8),
    scalar("vcvtss2sd", M0F, PF3, 0x5a, 4),
    scalar("vcvtsd2ss", M0F, PF2, 0x5a, 8),
    row("vcvttss2si", M0F, PF3, 0x2c, "rm", "dx", W0, L0, 4),
    row("vcvttss2si", M0F, PF3, 0x2c, "rm", "qx", W1, L0, 4),
    row("vcvttsd2si", M0F, PF2, 0x2c, "rm", "dx", W0, L0, 8),
    row("vcvttsd2si", M0F, PF2, 0x2c, "rm", "qx", W1, L0, 8),
    row("vcvtss2si", M0F, PF3, 0x2d, "rm", "dx", W0, L0, 4),
    row("vcvtss2si", M0F, PF3, 0x2d, "rm", "qx", W1, L0, 4),
    row("vcvtsd2si", M0F, PF2, 0x2d, "rm", "dx", W0, L0, 8),
    row("vcvtsd2si", M0F, PF2, 0x2d, "rm", "qx", W1, L0, 8),
    unary("vcvtdq2ps", M0F, NP, 0x5b),
    unary("vcvtps2dq", M0F, P66, 0x5b),
    unary("vcvttps2dq", M0F, PF3, 0x5b),
    row("vcvtps2pd", M0F, NP, 0x5a, "rm", "Vx", W0, LV, 8, VEX_F_SCALED),
    row("vcvtdq2pd", M0F, PF3, 0xe6, "rm", "Vx", W0, LV, 8, VEX_F_SCALED),
    row("vcvtpd2ps", M0F, P66, 0x5a, "rm", "xV", W0, LV, 16, VEX_F_SCALED),
    row("vcvtpd2dq", M0F, PF2, 0xe6, "rm", "xV", W0, LV, 16, VEX_F_SCALED),
    row("vcvttpd2dq", M0F, P66, 0xe6, "rm", "xV", W0, LV, 16, VEX_F_SCALED),
    row("vcvtph2ps", M38, P66, 0x13, "rm", "Vx", W0, LV, 8, VEX_F_SCALED),
    row("vcvtps2ph", M3A, P66, 0x1d, "mri", "xVi", W0, LV, 8, VEX_F_SCALED),

    /* moves */
    MOVE("vmovaps", NP, 0x28, 0x29),
    MOVE("vmovapd", P66, 0x28, 0x29),
    MOVE("vmovups", NP, 0x10, 0x11),
    MOVE("vmovupd", P66, 0x10, 0x11),
    MOVE("vmovdqa", P66, 0x6f, 0x7f),
    MOVE("vmovdqu", PF3, 0x6f, 0x7f),
    row("vmovss", M0F, PF3, 0x10, "rm", "xM", W0, L0, 4),
    row("vmovss", M0F, PF3, 0x10, "rvm", "xxx", W0, L0, 0, VEX_F_SWAP),
    row("vmovss", M0F, PF3, 0x11, "mvr", "xxx", W0, L0, 0),
    row("vmovss", M0F, PF3, 0x11, "mr", "Mx", W0, L0, 4),
    row("vmovsd", M0F, PF2, 0x10, "rm", "xM", W0, L0, 8),
    row("vmovsd", M0F, PF2, 0x10, "rvm", "xxx", W0, L0, 0, VEX_F_SWAP),
    row("vmovsd", M0F, PF2, 0x11, "mvr", "xxx", W0, L0, 0),
    row("vmovsd", M0F, PF2, 0x11, "mr", "Mx", W0, L0, 8),
    row("vmovd", M0F, P66, 0x6e, "rm", "xd", W0, L0, 4),
    row("vmovd", M0F, P66, 0x7e, "mr", "dx", W0, L0, 4),
    /* GNU as takes vmovd with a 64-bit register as vmovq */
    row("vmovd", M0F, P66, 0x6e, "rm", "xq", W1, L0, 0),
    row("vmovd", M0F, P66, 0x7e, "mr", "qx", W1, L0, 0),
    row("vmovq", M0F, PF3, 0x7e, "rm", "xx", W0, L0, 8, VEX_F_SWAP),
    row("vmovq", M0F, P66, 0xd6, "mr", "xx", W0, L0, 8),
    row("vmovq", M0F, P66, 0x6e, "rm", "xq", W1, L0, 0),
    row("vmovq", M0F, P66, 0x7e, "mr", "qx", W1, L0, 0),
    row("vmovddup", M0F, PF2, 0x12, "rm", "xx", W0, L0, 8),
    row("vmovddup", M0F, PF2, 0x12, "rm", "VV", W0, L1, 32),
    unary("vmovsldup", M0F, PF3, 0x12),
    unary("vmovshdup", M0F, PF3, 0x16),
    row("vmovlps", M0F, NP, 0x12, "rvm", "xxM", W0, L0, 8),
    row("vmovlps", M0F, NP, 0x13, "mr", "Mx", W0, L0, 8),
    row("vmovhps", M0F, NP, 0x16, "rvm", "xxM", W0, L0, 8),
    row("vmovhps", M0F, NP, 0x17, "mr", "Mx", W0, L0, 8),
    row("vmovlpd", M0F, P66, 0x12, "rvm", "xxM", W0, L0, 8),
    row("vmovlpd", M0F, P66, 0x13, "mr", "Mx", W0, L0, 8),
    row("vmovhpd", M0F, P66, 0x16, "rvm", "xxM", W0, L0, 8),
    row("vmovhpd", M0F, P66, 0x17, "mr", "Mx", W0, L0, 8),
    row("vmovhlps", M0F, NP, 0x12, "rvm", "xxx", W0, L0, 0),
    row("vmovlhps", M0F, NP, 0x16, "rvm", "xxx", W0, L0, 0),
    row("vmovntps", M0F, NP, 0x2b, "mr", "MV", W0, LV, 16, VEX_F_SCALED),
    row("vmovntpd", M0F, P66, 0x2b, "mr", "MV", W0, LV, 16, VEX_F_SCALED),
    row("vmovntdq", M0F, P66, 0xe7, "mr", "MV", W0, LV, 16, VEX_F_SCALED),
    row("vmovntdqa", M38, P66, 0x2a, "rm", "VM", W0, LV, 16, VEX_F_SCALED),
    row("vlddqu", M0F, PF2, 0xf0, "rm", "VM", W0, LV, 16, VEX_F_SCALED),
    row("vzeroupper", M0F, NP, 0x77, "", "", W0, L0, 0),
    row("vzeroall", M0F, NP, 0x77, "", "", W0, L1, 0),
    row("vldmxcsr", M0F, NP, 0xae, "m", "M", W0, L0, 4, 0, 2),
    row("vstmxcsr", M0F, NP, 0xae, "m", "M", W0, L0, 4, 0, 3),
    broadcast("vbroadcastss", 0x18, 4),
    broadcast("vbroadcastsd", 0x19, 8, L1),
    row("vbroadcastf128", M38, P66, 0x1a, "rm", "VM", W0, L1, 16),
    row("vbroadcasti128", M38, P66, 0x5a, "rm", "VM", W0, L1, 16),
    broadcast("vpbroadcastb", 0x78, 1),
    broadcast("vpbroadcastw", 0x79, 2),
    broadcast("vpbroadcastd", 0x58, 4),
    broadcast("vpbroadcastq", 0x59, 8),
    row("vinsertf128", M3A, P66, 0x18, "rvmi", "VVxi", W0, L1, 16),
    row("vinserti128", M3A, P66, 0x38, "rvmi", "VVxi", W0, L1, 16),
    row("vextractf128", M3A, P66, 0x19, "mri", "xVi", W0, L1, 16),
    row("vextracti128", M3A, P66, 0x39, "mri", "xVi", W0, L1, 16),
    row("vperm2f128", M3A, P66, 0x06, "rvmi", "VVVi", W0, L1, 32),
    row("vperm2i128", M3A, P66, 0x46, "rvmi", "VVVi", W0, L1, 32),
    row("vpermq", M3A, P66, 0x00, "rmi", "VVi", W1, L1, 32),
    row("vpermpd", M3A, P66, 0x01, "rmi", "VVi", W1, L1, 32),
    row("vpermd", M38, P66, 0x36, "rvm", "VVV", W0, L1, 32),
    row("vpermps", M38, P66, 0x16, "rvm", "VVV", W0, L1, 32),

    /* integer */
    packed("vpaddb", M0F, P66, 0xfc),
    packed("vpaddw", M0F, P66, 0xfd),
    packed("vpaddd", M0F, P66, 0xfe),
    packed("vpaddq", M0F, P66, 0xd4),
    packed("vpaddsb", M0F, P66, 0xec),
    packed("vpaddsw", M0F, P66, 0xed),
    packed("vpaddusb", M0F, P66, 0xdc),
    packed("vpaddusw", M0F, P66, 0xdd),
    packed("vpsubb", M0F, P66, 0xf8),
    packed("vpsubw", M0F, P66, 0xf9),
    packed("vpsubd", M0F, P66, 0xfa),
    packed("vpsubq", M0F, P66, 0xfb),
    packed("vpsubsb", M0F, P66, 0xe8),
    packed("vpsubsw", M0F, P66, 0xe9),
    packed("vpsubusb", M0F, P66, 0xd8),
    packed("vpsubusw", M0F, P66, 0xd9),
    packed("vpmullw", M0F, P66, 0xd5),
    packed("vpmulhw", M0F, P66, 0xe5),
    packed("vpmulhuw", M0F, P66, 0xe4),
    packed("vpmuludq", M0F, P66, 0xf4),
    packed("vpmaddwd", M0F, P66, 0xf5),
    packed("vpsadbw", M0F, P66, 0xf6),
    packed("vpavgb", M0F, P66, 0xe0),
    packed("vpavgw", M0F, P66, 0xe3),
    packed("vpminub", M0F, P66, 0xda),
    packed("vpmaxub", M0F, P66, 0xde),
    packed("vpminsw", M0F, P66, 0xea),
    packed("vpmaxsw", M0F, P66, 0xee),
    packed("vpand", M0F, P66, 0xdb),
    packed("vpandn", M0F, P66, 0xdf),
    packed("vpor", M0F, P66, 0xeb),
    packed("vpxor", M0F, P66, 0xef),
    packed("vpcmpeqb", M0F, P66, 0x74),
    packed("vpcmpeqw", M0F, P66, 0x75),
    packed("vpcmpeqd", M0F, P66, 0x76),
    packed("vpcmpgtb", M0F, P66, 0x64),
    packed("vpcmpgtw", M0F, P66, 0x65),
    packed("vpcmpgtd", M0F, P66, 0x66),
    packed("vpacksswb", M0F, P66, 0x63),
    packed("vpackssdw", M0F, P66, 0x6b),
    packed("vpackuswb", M0F, P66, 0x67),
    packed("vpunpcklbw", M0F, P66, 0x60),
    packed("vpunpcklwd", M0F, P66, 0x61),
    packed("vpunpckldq", M0F, P66, 0x62),
    packed("vpunpcklqdq", M0F, P66, 0x6c),
    packed("vpunpckhbw", M0F, P66, 0x68),
    packed("vpunpckhwd", M0F, P66, 0x69),
    packed("vpunpckhdq", M0F, P66, 0x6a),
    packed("vpunpckhqdq", M0F, P66, 0x6d),
    packed("vpshufb", M38, P66, 0x00),
    packed("vphaddw", M38, P66, 0x01),
    packed("vphaddd", M38, P66, 0x02),
    packed("vphaddsw", M38, P66, 0x03),
    packed("vpmaddubsw", M38, P66, 0x04),
    packed("vphsubw", M38, P66, 0x05),
    packed("vphsubd", M38, P66, 0x06),
    packed("vphsubsw", M38, P66, 0x07),
    packed("vpsignb", M38, P66, 0x08),
    packed("vpsignw", M38, P66, 0x09),
    packed("vpsignd", M38, P66, 0x0a),
    packed("vpmulhrsw", M38, P66, 0x0b),
    packed("vpmuldq", M38, P66, 0x28),
    packed("vpcmpeqq", M38, P66, 0x29),
    packed("vpackusdw", M38, P66, 0x2b),
    packed("vpcmpgtq", M38, P66, 0x37),
    packed("vpminsb", M38, P66, 0x38),
    packed("vpminsd", M38, P66, 0x39),
    packed("vpminuw", M38, P66, 0x3a),
    packed("vpminud", M38, P66, 0x3b),
    packed("vpmaxsb", M38, P66, 0x3c),
    packed("vpmaxsd", M38, P66, 0x3d),
    packed("vpmaxuw", M38, P66, 0x3e),
    packed("vpmaxud", M38, P66, 0x3f),
    packed("vpmulld", M38, P66, 0x40),
    packed("vpsllvd", M38, P66, 0x47),
    packed("vpsllvq", M38, P66, 0x47, W1),
    packed("vpsrlvd", M38, P66, 0x45),
    packed("vpsrlvq", M38, P66, 0x45, W1),
    packed("vpsravd", M38, P66, 0x46),
    unary("vpabsb", M38, P66, 0x1c),
    unary("vpabsw", M38, P66, 0x1d),
    unary("vpabsd", M38, P66, 0x1e),
    row("vphminposuw", M38, P66, 0x41, "rm", "xx", W0, L0, 16),
    widen("vpmovsxbw", 0x20, 8),
    widen("vpmovsxbd", 0x21, 4),
    widen("vpmovsxbq", 0x22, 2),
    widen("vpmovsxwd", 0x23, 8),
    widen("vpmovsxwq", 0x24, 4),
    widen("vpmovsxdq", 0x25, 8),
    widen("vpmovzxbw", 0x30, 8),
    widen("vpmovzxbd", 0x31, 4),
    widen("vpmovzxbq", 0x32, 2),
    widen("vpmovzxwd", 0x33, 8),
    widen("vpmovzxwq", 0x34, 4),
    widen("vpmovzxdq", 0x35, 8),
    packed_imm("vpalignr", M3A, P66, 0x0f),
    packed_imm("vpblendw", M3A, P66, 0x0e),
    packed_imm("vpblendd", M3A, P66, 0x02),
    packed_imm("vmpsadbw", M3A, P66, 0x42),
    row("vpblendvb", M3A, P66, 0x4c, "rvms", "VVVV", W0, LV, 16, VEX_F_SCALED),
    unary_imm("vpshufd", M0F, P66, 0x70),
    unary_imm("vpshufhw", M0F, PF3, 0x70),
    unary_imm("vpshuflw", M0F, PF2, 0x70),
    shift("vpsrlw", 0xd1),
    shift_imm("vpsrlw", 0x71, 2),
    shift("vpsraw", 0xe1),
    shift_imm("vpsraw", 0x71, 4),
    shift("vpsllw", 0xf1),
    shift_imm("vpsllw", 0x71, 6),
    shift("vpsrld", 0xd2),
    shift_imm("vpsrld", 0x72, 2),
    shift("vpsrad", 0xe2),
    shift_imm("vpsrad", 0x72, 4),
    shift("vpslld", 0xf2),
    shift_imm("vpslld", 0x72, 6),
    shift("vpsrlq", 0xd3),
    shift_imm("vpsrlq", 0x73, 2),
    shift("vpsllq", 0xf3),
    shift_imm("vpsllq", 0x73, 6),
    shift_imm("vpsrldq", 0x73, 3),
    shift_imm("vpslldq", 0x73, 7),
    row("vpmovmskb", M0F, P66, 0xd7, "rm", "GV", W0, LV, 0),
    row("vpextrb", M3A, P66, 0x14, "mri", "Gxi", W0, L0, 1),
    row("vpextrw", M0F, P66, 0xc5, "rmi", "Gxi", W0, L0, 0),
    row("vpextrw", M3A, P66, 0x15, "mri", "Mxi", W0, L0, 2),
    row("vpextrd", M3A, P66, 0x16, "mri", "dxi", W0, L0, 4),
    row("vpextrq", M3A, P66, 0x16, "mri", "qxi", W1, L0, 8),
    row("vpinsrb", M3A, P66, 0x20, "rvmi", "xxdi", W0, L0, 1),
    row("vpinsrw", M0F, P66, 0xc4, "rvmi", "xxdi", W0, L0, 2),
    row("vpinsrd", M3A, P66, 0x22, "rvmi", "xxdi", W0, L0, 4),
    row("vpinsrq", M3A, P66, 0x22, "rvmi", "xxqi", W1, L0, 8),
    row("vpcmpestrm", M3A, P66, 0x60, "rmi", "xxi", W0, L0, 16),
    row("vpcmpestri", M3A, P66, 0x61, "rmi", "xxi", W0, L0, 16),
    row("vpcmpistrm", M3A, P66, 0x62, "rmi", "xxi", W0, L0, 16),
    row("vpcmpistri", M3A, P66, 0x63, "rmi", "xxi", W0, L0, 16),
    row("vaesenc", M38, P66, 0xdc, "rvm", "xxx", W0, L0, 16),
    row("vaesenclast", M38, P66, 0xdd, "rvm", "xxx", W0, L0, 16),
    row("vaesdec", M38, P66, 0xde, "rvm", "xxx", W0, L0, 16),
    row("vaesdeclast", M38, P66, 0xdf, "rvm", "xxx", W0, L0, 16),
    row("vaesimc", M38, P66, 0xdb, "rm", "xx", W0, L0, 16),
    row("vaeskeygenassist", M3A, P66, 0xdf, "rmi", "xxi", W0, L0, 16),
    row("vpclmulqdq", M3A, P66, 0x44, "rvmi", "xxxi", W0, L0, 16),
};
#undef MOVE

/* The compare predicates of vcmpps vcmppd vcmpss vcmpsd, by their imm8:
 * vcmp<predicate><ps|pd|ss|sd> is vcmp.. with that imm8. */
constexpr const char *k_predicates[32] = {
    "eq",    "lt",     "le",     "unord",    "neq",    "nlt",    "nle",    "ord",
    "eq_uq", "nge",    "ngt",    "false",    "neq_oq", "ge",     "gt",     "true",
    "eq_os", "lt_oq",  "le_oq",  "unord_s",  "neq_us", "nlt_uq", "nle_uq", "ord_s",
    "eq_us", "nge_uq", "ngt_uq", "false_os", "neq_os", "ge_oq",  "gt_oq",  "true_us"};

/* The FMA operations (132, 213 and 231 orders of each): packed and scalar,
 * or packed only (fmaddsub, fmsubadd). */
struct FmaOp {
    const char *pstr_name;
    uint8_t b_opcode_132; /* packed; scalar one more; 213 +0x10, 231 +0x20 */
    bool b_scalar;
};
constexpr FmaOp k_fma[] = {{"fmadd", 0x98, true},  {"fmsub", 0x9a, true},     {"fnmadd", 0x9c, true},
                           {"fnmsub", 0x9e, true}, {"fmaddsub", 0x96, false}, {"fmsubadd", 0x97, false}};

constexpr int k_base_rows = static_cast<int>(sizeof s_base_rows / sizeof s_base_rows[0]);
constexpr int k_cmp_rows = 32 * 4;
constexpr int k_fma_rows = 4 * 3 * 4 + 2 * 3 * 2;
constexpr int k_rows = k_base_rows + k_cmp_rows + k_fma_rows;

constexpr void append(char *pstr_to, const char *pstr_from) {
    while (*pstr_to != '\0')
        pstr_to++;
    while (*pstr_from != '\0')
        *pstr_to++ = *pstr_from++;
    *pstr_to = '\0';
}

constexpr bool name_less(const char *a, const char *b) {
    for (; *a != '\0' && *a == *b; a++, b++) {
    }
    return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

/* Every row, sorted by name (a mnemonic's rows in their order above), for
 * a binary search. */
struct VexTable {
    VexRow s_rows[k_rows] = {};
    constexpr VexTable() {
        int n = 0;
        for (const VexRow &s_row : s_base_rows)
            s_rows[n++] = s_row;
        const char *const pstr_kinds[4] = {"ps", "pd", "ss", "sd"};
        const uint8_t b_pp[4] = {NP, P66, PF3, PF2};
        for (int k = 0; k < 4; k++) {
            for (uint8_t b_pred = 0; b_pred < 32; b_pred++) {
                VexRow s_row = k < 2 ? packed_imm("", M0F, b_pp[k], 0xc2)
                                     : row("", M0F, b_pp[k], 0xc2, "rvmi", "xxxi", W0, L0, k == 2 ? 4 : 8);
                append(s_row.str_name, "vcmp");
                append(s_row.str_name, k_predicates[b_pred]);
                append(s_row.str_name, pstr_kinds[k]);
                s_row.str_roles[3] = '\0';
                s_row.str_types[3] = '\0';
                s_row.b_flags |= VEX_F_IMPLIED;
                s_row.b_implied = b_pred;
                s_rows[n++] = s_row;
            }
        }
        const char *const pstr_orders[3] = {"132", "213", "231"};
        for (const FmaOp &s_op : k_fma) {
            for (int i_order = 0; i_order < 3; i_order++) {
                for (int k = 0; k < (s_op.b_scalar ? 4 : 2); k++) {
                    uint8_t b_opcode =
                        static_cast<uint8_t>(s_op.b_opcode_132 + 0x10 * i_order + (k >= 2 ? 1 : 0));
                    uint8_t b_w = k == 1 || k == 3 ? W1 : W0;
                    VexRow s_row = k < 2 ? packed("", M38, P66, b_opcode, b_w)
                                         : scalar("", M38, P66, b_opcode, k == 2 ? 4 : 8, b_w);
                    append(s_row.str_name, "v");
                    append(s_row.str_name, s_op.pstr_name);
                    append(s_row.str_name, pstr_orders[i_order]);
                    append(s_row.str_name, pstr_kinds[k]);
                    s_rows[n++] = s_row;
                }
            }
        }
        /* insertion sort: stable, so a mnemonic's rows keep their order */
        for (int i = 1; i < n; i++) {
            VexRow s_row = s_rows[i];
            int j = i;
            for (; j > 0 && name_less(s_row.str_name, s_rows[j - 1].str_name); j--)
                s_rows[j] = s_rows[j - 1];
            s_rows[j] = s_row;
        }
    }
};
constexpr VexTable k_table;
const VexRow *const s_rows = k_table.s_rows;

/* The row of a handle past the records (mnemonic or form), -1 for another. */
int row_of(const Qel64_Intel64_Encoder *p_enc, int i_handle) {
    if (i_handle < p_enc->i_forms)
        return -1;
    int64_t i_row = (static_cast<int64_t>(i_handle) - p_enc->i_forms) / 2;
    return i_row < k_rows ? static_cast<int>(i_row) : -1;
}

int handle_of(const Qel64_Intel64_Encoder *p_enc, int i_row, unsigned u_w) {
    return p_enc->i_forms + 2 * i_row + static_cast<int>(u_w);
}

/* A name compared with a row's, the name in any case: <0, 0, >0. */
int compare_name(const char *pstr_name, const char *pstr_row) {
    for (;; pstr_name++, pstr_row++) {
        char c =
            *pstr_name >= 'A' && *pstr_name <= 'Z' ? static_cast<char>(*pstr_name - 'A' + 'a') : *pstr_name;
        if (c != *pstr_row || c == '\0')
            return static_cast<unsigned char>(c) - static_cast<unsigned char>(*pstr_row);
    }
}

/* A request matched to a row: the operand of each field. */
struct VexMatch {
    unsigned u_w; /* W */
    unsigned u_l; /* L */
    unsigned u_mem_size;
    const Qel64_Intel64_Operand *p_reg;
    const Qel64_Intel64_Operand *p_vvvv;
    const Qel64_Intel64_Operand *p_rm;
    const Qel64_Intel64_Operand *p_imm;
    const Qel64_Intel64_Operand *p_is4;
};

void note_miss(int *pi_miss, int i_why) {
    if (i_why > *pi_miss)
        *pi_miss = i_why;
}

bool is_gpr(unsigned u_class) {
    return u_class == QEL64_RC_GPR32 || u_class == QEL64_RC_GPR64;
}

/* Whether a register fits a type; *pu_l and *pu_class gather what the
 * registers of types V and g say (0 for not yet said). */
bool register_fits(char c_type, uint16_t w_reg, unsigned *pu_l, unsigned *pu_class) {
    unsigned u_class = QEL64_REG_CLASS(w_reg);
    switch (c_type) {
    case 'V': {
        if (u_class != QEL64_RC_XMM && u_class != QEL64_RC_YMM)
            return false;
        unsigned u_l = u_class == QEL64_RC_YMM ? 2 : 1; /* L + 1 */
        if (*pu_l != 0 && *pu_l != u_l)
            return false;
        *pu_l = u_l;
        return true;
    }
    case 'x':
        return u_class == QEL64_RC_XMM;
    case 'g':
        if (!is_gpr(u_class) || (*pu_class != 0 && *pu_class != u_class))
            return false;
        *pu_class = u_class;
        return true;
    case 'd':
        return u_class == QEL64_RC_GPR32;
    case 'q':
        return u_class == QEL64_RC_GPR64;
    case 'G':
        return is_gpr(u_class);
    default:
        return false;
    }
}

/* Whether a row takes the operands (memory sizes aside: *pu_mem_want gets
 * the size the row wants of the memory operand, for the caller to hold a
 * written size to), and what goes where. */
bool row_fits(const VexRow &s_row, const Qel64_Intel64_Operand *p_operands, int i_operands, int i_prefixes,
              VexMatch *p_match, int *pi_miss) {
    if (i_operands != static_cast<int>(std::strlen(s_row.str_roles)))
        return false;
    *p_match = {};
    unsigned u_l = s_row.b_l == L0 ? 1 : s_row.b_l == L1 ? 2 : 0; /* L + 1, 0 not yet known */
    unsigned u_class = 0;
    const Qel64_Intel64_Operand *p_mem = nullptr;
    for (int i = 0; i < i_operands; i++) {
        const Qel64_Intel64_Operand &s_op = p_operands[i];
        char c_role = s_row.str_roles[i], c_type = s_row.str_types[i];
        if (c_role == 'i') {
            if (s_op.b_kind != QEL64_OPERAND_IMM)
                return false;
            p_match->p_imm = &s_op;
            continue;
        }
        if (s_op.b_kind == QEL64_OPERAND_MEM) {
            if (c_role != 'm' || (s_row.b_mem == 0 && c_type != 'M'))
                return false;
            p_mem = &s_op;
        } else if (s_op.b_kind != QEL64_OPERAND_REG || !register_fits(c_type, s_op.w_reg, &u_l, &u_class)) {
            return false;
        }
        (c_role == 'r'   ? p_match->p_reg
         : c_role == 'v' ? p_match->p_vvvv
         : c_role == 's' ? p_match->p_is4
                         : p_match->p_rm) = &s_op;
    }
    unsigned u_bytes = u_class == QEL64_RC_GPR64 ? 8 : 4;
    p_match->u_w = s_row.b_w == WG ? (u_class == QEL64_RC_GPR64 ? 1 : 0) : s_row.b_w;
    if (p_mem != nullptr) {
        unsigned u_want = s_row.b_mem == VEX_MEM_WIDTH ? u_bytes : s_row.b_mem;
        bool b_scaled = (s_row.b_flags & VEX_F_SCALED) != 0;
        if (u_l == 0) {
            /* no register gives the length: the memory's size does */
            if (p_mem->b_size == QEL64_MEM_ANY) {
                note_miss(pi_miss, ENC_MISS_SIZE);
                return false;
            }
            u_l = p_mem->b_size == 2 * u_want ? 2 : 1;
        }
        if (b_scaled && u_l == 2)
            u_want *= 2;
        if (p_mem->b_size != QEL64_MEM_ANY && p_mem->b_size != u_want)
            return false;
        p_match->u_mem_size = u_want;
        if (!disp_fits(p_mem)) {
            note_miss(pi_miss, ENC_MISS_DISP);
            return false;
        }
    }
    p_match->u_l = u_l == 2 ? 1 : 0;
    /* bextr's imm32 is sign-extended to a 64-bit operand; an imm8 is a
       byte of its own */
    if (p_match->p_imm != nullptr) {
        bool b_imm32 = std::strchr(s_row.str_types, 'I') != nullptr;
        if (!immediate_fits(p_match->p_imm->i_value, b_imm32 ? 4 : 1, b_imm32 ? u_bytes : 1)) {
            note_miss(pi_miss, ENC_MISS_IMM);
            return false;
        }
    }
    /* no lock, rep, notrack or data16 on these; addr32 beside 32-bit
       addressing only, as the other forms take it */
    if ((i_prefixes & ~QEL64_PREFIX_ADDR32) != 0 ||
        ((i_prefixes & QEL64_PREFIX_ADDR32) != 0 && p_mem != nullptr && !is_addr32(p_mem))) {
        note_miss(pi_miss, ENC_MISS_PREFIX);
        return false;
    }
    return true;
}

unsigned register_number(const Qel64_Intel64_Operand *p_op) {
    return p_op != nullptr && p_op->b_kind == QEL64_OPERAND_REG ? QEL64_REG_NUMBER(p_op->w_reg) : 0;
}

/* The reg field: an operand's register, the /digit, or 0 (vzeroupper). */
unsigned reg_field(const VexRow &s_row, const VexMatch &s_match) {
    if (s_match.p_reg != nullptr)
        return register_number(s_match.p_reg);
    return s_row.b_digit != VEX_NO_DIGIT ? s_row.b_digit : 0;
}

/* R X B of the escape (as REX's bits) of a matched row. */
unsigned rxb_of(const VexRow &s_row, const VexMatch &s_match) {
    unsigned u_reg = reg_field(s_row, s_match);
    unsigned u_rxb = (u_reg & 8) != 0 ? ENC_REX_R : 0;
    const Qel64_Intel64_Operand *p_rm = s_match.p_rm;
    if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_MEM) {
        if (is_gpr_class(QEL64_REG_CLASS(p_rm->w_base)) && (QEL64_REG_NUMBER(p_rm->w_base) & 8) != 0)
            u_rxb |= ENC_REX_B;
        if (p_rm->w_index != QEL64_REG_NONE && (QEL64_REG_NUMBER(p_rm->w_index) & 8) != 0)
            u_rxb |= ENC_REX_X;
    } else if ((register_number(p_rm) & 8) != 0) {
        u_rxb |= ENC_REX_B;
    }
    return u_rxb;
}

/* Whether the two-byte escape c5 can stand for a matched row's. */
bool two_byte(const VexRow &s_row, const VexMatch &s_match) {
    return s_row.b_escape == VEX_ESCAPE && s_row.b_map == VEX_MAP_0F && s_match.u_w == 0 &&
           (rxb_of(s_row, s_match) & (ENC_REX_X | ENC_REX_B)) == 0;
}

/* Writes the matched row's bytes; ENC_WRITE_OK, or why they cannot be. */
Qel64EncWriteResult write_row(const VexRow &s_row, const VexMatch &s_match, int i_prefixes, int64_t i_address,
                              uint8_t *pb_out, int *pi_length) {
    uint8_t b_work[ENC_WORK_BYTES];
    int i_length = 0;
    const Qel64_Intel64_Operand *p_rm = s_match.p_rm;
    const Qel64_Intel64_Operand *p_mem =
        p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_MEM ? p_rm : nullptr;
    if (p_mem != nullptr && p_mem->w_seg != QEL64_REG_NONE &&
        QEL64_REG_NUMBER(p_mem->w_seg) != default_segment(p_mem))
        b_work[i_length++] = b_segment_prefix[QEL64_REG_NUMBER(p_mem->w_seg)];
    if ((p_mem != nullptr && is_addr32(p_mem)) || (i_prefixes & QEL64_PREFIX_ADDR32) != 0)
        b_work[i_length++] = ENC_PREFIX_ADDR32;
    unsigned u_reg = reg_field(s_row, s_match);
    unsigned u_rxb = rxb_of(s_row, s_match);
    unsigned u_vvvv = register_number(s_match.p_vvvv);
    unsigned u_last = (~u_vvvv & 15) << 3 | (s_match.u_l != 0 ? VEX_L_BIT : 0) | s_row.b_pp;
    if (two_byte(s_row, s_match)) {
        b_work[i_length++] = VEX_ESCAPE2;
        b_work[i_length++] = static_cast<uint8_t>(((u_rxb & ENC_REX_R) != 0 ? 0 : 0x80) | u_last);
    } else {
        b_work[i_length++] = s_row.b_escape;
        b_work[i_length++] = static_cast<uint8_t>((~u_rxb & 7) << 5 | s_row.b_map);
        b_work[i_length++] = static_cast<uint8_t>((s_match.u_w != 0 ? VEX_W_BIT : 0) | u_last);
    }
    b_work[i_length++] = s_row.b_opcode;
    int i_rip_disp = -1;
    if (p_mem != nullptr) {
        int i_at = i_length;
        i_length += Qel64_Intel64_Encoder_PutMemory(p_mem, u_reg, b_work + i_length, &i_rip_disp);
        if (i_rip_disp >= 0)
            i_rip_disp += i_at;
    } else if (p_rm != nullptr) {
        b_work[i_length++] = static_cast<uint8_t>(0xc0 | (u_reg & 7) << 3 | (register_number(p_rm) & 7));
    }
    if (s_match.p_imm != nullptr) {
        unsigned u_bytes = std::strchr(s_row.str_types, 'I') != nullptr ? 4 : 1;
        for (unsigned u = 0; u < u_bytes; u++)
            b_work[i_length++] =
                static_cast<uint8_t>(static_cast<uint64_t>(s_match.p_imm->i_value) >> (8 * u));
    } else if (s_match.p_is4 != nullptr) {
        b_work[i_length++] = static_cast<uint8_t>(register_number(s_match.p_is4) << 4);
    } else if ((s_row.b_flags & VEX_F_IMPLIED) != 0) {
        b_work[i_length++] = s_row.b_implied;
    }
    if (i_length > QEL64_ENC_MAX_BYTES)
        return ENC_WRITE_TOO_LONG;
    if (i_rip_disp >= 0) {
        int64_t i_offset = static_cast<int64_t>(static_cast<uint64_t>(p_mem->i_value) -
                                                static_cast<uint64_t>(i_address + i_length));
        if (!fits_signed(i_offset, 4))
            return ENC_WRITE_DISP_RANGE;
        uint32_t u_disp = static_cast<uint32_t>(i_offset);
        std::memcpy(b_work + i_rip_disp, &u_disp, 4);
    }
    copy_short(pb_out, b_work, static_cast<size_t>(i_length));
    *pi_length = i_length;
    return ENC_WRITE_OK;
}

bool same_mnemonic(int i_row, int i_first) {
    return i_row < k_rows && std::strcmp(s_rows[i_row].str_name, s_rows[i_first].str_name) == 0;
}

/* The bytes after the displacement of a row's forms. */
int tail_bytes(const VexRow &s_row) {
    if (std::strchr(s_row.str_types, 'I') != nullptr)
        return 4;
    return std::strchr(s_row.str_roles, 'i') != nullptr || std::strchr(s_row.str_roles, 's') != nullptr ||
                   (s_row.b_flags & VEX_F_IMPLIED) != 0
               ? 1
               : 0;
}

} // namespace

int Qel64_Intel64_Encoder_FindVex(const Qel64_Intel64_Encoder *p_enc, const char *pstr_mnemonic) {
    int i_low = 0, i_high = k_rows; /* the first row whose name is not below */
    while (i_low < i_high) {
        int i_mid = (i_low + i_high) / 2;
        if (compare_name(pstr_mnemonic, s_rows[i_mid].str_name) > 0)
            i_low = i_mid + 1;
        else
            i_high = i_mid;
    }
    if (i_low < k_rows && compare_name(pstr_mnemonic, s_rows[i_low].str_name) == 0)
        return handle_of(p_enc, i_low, 0);
    return -1;
}

size_t Qel64_Intel64_Encoder_HandleCount(const Qel64_Intel64_Encoder *p_enc) {
    return static_cast<size_t>(handle_of(p_enc, k_rows, 0));
}

int Qel64_Intel64_Encoder_MostOperands(const Qel64_Intel64_Encoder *p_enc, int i_head) {
    int i_first = row_of(p_enc, i_head);
    if (i_first < 0)
        return QEL64_ENC_MAX_OPERANDS;
    for (int i_row = i_first; same_mnemonic(i_row, i_first); i_row++)
        if (std::strlen(s_rows[i_row].str_roles) == QEL64_ENC_MAX_VEX_OPERANDS)
            return QEL64_ENC_MAX_VEX_OPERANDS;
    return QEL64_ENC_MAX_OPERANDS;
}

bool Qel64_Intel64_Encoder_IsVexMnemonic(const Qel64_Intel64_Encoder *p_enc, int i_handle) {
    int i_row = row_of(p_enc, i_handle);
    return i_row >= 0 && handle_of(p_enc, i_row, 0) == i_handle &&
           (i_row == 0 || std::strcmp(s_rows[i_row - 1].str_name, s_rows[i_row].str_name) != 0);
}

const char *Qel64_Intel64_Encoder_VexName(const Qel64_Intel64_Encoder *p_enc, int i_handle) {
    int i_row = row_of(p_enc, i_handle);
    return i_row >= 0 ? s_rows[i_row].str_name : nullptr;
}

int Qel64_Intel64_Encoder_EncodeVex(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                    const Qel64_Intel64_Operand *p_operands, int i_operands,
                                    int64_t i_address, uint8_t *pb_out, int *pi_length, int *pi_form,
                                    Qel64_Intel64_EncodeError *p_error) {
    int i_first = row_of(p_enc, i_mnemonic);
    int i_miss = ENC_MISS_KINDS;
    for (int i_row = i_first; same_mnemonic(i_row, i_first); i_row++) {
        VexMatch s_match;
        if (!row_fits(s_rows[i_row], p_operands, i_operands, i_prefixes, &s_match, &i_miss))
            continue;
        /* memory written without a size: as in GNU as, the size must follow
           from the operands, one size of every row that takes them */
        const Qel64_Intel64_Operand *p_rm = s_match.p_rm;
        if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_MEM && p_rm->b_size == QEL64_MEM_ANY) {
            bool b_ambiguous = false;
            for (int i_other = i_row + 1; same_mnemonic(i_other, i_first); i_other++) {
                VexMatch s_other;
                int i_ignored = ENC_MISS_KINDS;
                if (row_fits(s_rows[i_other], p_operands, i_operands, i_prefixes, &s_other, &i_ignored) &&
                    s_other.u_mem_size != s_match.u_mem_size)
                    b_ambiguous = true;
            }
            if (b_ambiguous) {
                note_miss(&i_miss, ENC_MISS_SIZE);
                break;
            }
        }
        /* a move between registers the other way round when that spares
           the three-byte escape, as GNU as writes it */
        int i_taken = i_row;
        if ((s_rows[i_row].b_flags & VEX_F_SWAP) != 0 && !two_byte(s_rows[i_row], s_match) &&
            s_match.p_rm != nullptr && s_match.p_rm->b_kind == QEL64_OPERAND_REG) {
            VexMatch s_swapped;
            int i_ignored = ENC_MISS_KINDS;
            if (row_fits(s_rows[i_row + 1], p_operands, i_operands, i_prefixes, &s_swapped, &i_ignored) &&
                two_byte(s_rows[i_row + 1], s_swapped)) {
                i_taken = i_row + 1;
                s_match = s_swapped;
            }
        }
        Qel64EncWriteResult e_written =
            write_row(s_rows[i_taken], s_match, i_prefixes, i_address, pb_out, pi_length);
        if (e_written == ENC_WRITE_OK) {
            if (pi_form != nullptr)
                *pi_form = handle_of(p_enc, i_taken, s_match.u_w);
            return QEL64_ENC_OK;
        }
        note_miss(&i_miss, e_written == ENC_WRITE_DISP_RANGE ? ENC_MISS_DISP : ENC_MISS_LENGTH);
    }
    return Qel64_Intel64_Encoder_ReportMiss(i_miss, s_rows[i_first].str_name, p_operands, i_operands, -1,
                                            p_error);
}

void Qel64_Intel64_Encoder_VexFields(const Qel64_Intel64_Encoder *p_enc, int i_form, int i_length,
                                     Qel64EncFields *p_fields) {
    const VexRow &s_row = s_rows[row_of(p_enc, i_form)];
    bool b_w = ((i_form - p_enc->i_forms) & 1) != 0;
    int i_tail = tail_bytes(s_row);
    for (int i = 0; i < QEL64_ENC_MAX_VEX_OPERANDS; i++) {
        bool b_imm = static_cast<size_t>(i) < std::strlen(s_row.str_roles) && s_row.str_roles[i] == 'i';
        p_fields->i_at[i] = static_cast<int8_t>(b_imm ? i_length - i_tail : -1);
        p_fields->b_size[i] = static_cast<uint8_t>(b_imm ? i_tail : 0);
        p_fields->b_relative[i] = 0;
        p_fields->b_signed[i] = b_imm && b_w && i_tail == 4 ? 1 : 0;
    }
    p_fields->i_disp32_at = static_cast<int8_t>(i_length - i_tail - 4);
}
