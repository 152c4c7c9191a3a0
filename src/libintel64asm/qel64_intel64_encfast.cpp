/* qel64_intel64_encfast.cpp - the straight-line path and the entry points
 * Encode and EncodeForm: a request the choice table of its chain decides
 * (see Qel64EncChoice) is written without the full match, in code that GCC
 * keeps inline in Encode; every other request goes to the full match
 * (qel64_intel64_encmatch.cpp). The two give the same bytes. */
#include <bit>
#include <cstring>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"

/* A request the straight-line path leaves to the full match is the rare
 * case: its tests are laid out off the path's straight line. */
#define ENC_UNLIKELY(x_) __builtin_expect(!!(x_), 0)

/* Per register word (class << 8 | number): what the straight-line path may
 * take it as (bits 0-7), and its address code (bits 8-15; see
 * FastAddressing): a 64-bit register's number, ENC_ADDR_NONE for no
 * register, ENC_ADDR_RIP for rip, ENC_ADDR_OTHER for any other word. */
#define ENC_FAST_REGISTER 0x01 /* a register operand check_operands accepts, not ah-bh or rip */
#define ENC_FAST_REX40 0x02    /* spl bpl sil dil, r8b-r15b: a byte register that needs a REX */
#define ENC_FAST_SEGMENT 0x10  /* a segment register check_operands accepts as an override */
#define ENC_FAST_WORDS 65536   /* every register word: no bound to test */
#define ENC_ADDR_NONE 16
#define ENC_ADDR_RIP 17
#define ENC_ADDR_OTHER 18
#define ENC_ADDR_CODES 19
#define ENC_FAST_CODE_SHIFT 8

struct FastRegisters {
    uint16_t w_flags[ENC_FAST_WORDS] = {};
    constexpr FastRegisters() {
        for (uint16_t &w : w_flags)
            w = ENC_ADDR_OTHER << ENC_FAST_CODE_SHIFT;
        /* (a ymm register is no database form's: ENC_DB_CLASSES leaves it
           to the full match, which refuses it) */
        const uint8_t b_numbers[ENC_DB_CLASSES] = {0, 16, 8, 16, 16, 16, 6, 8, 8, 16, 16, 16, 2};
        for (unsigned u_class = 1; u_class < ENC_DB_CLASSES; u_class++) {
            for (unsigned u_number = 0; u_number < b_numbers[u_class]; u_number++) {
                unsigned u_word = u_class << 8 | u_number;
                unsigned u_flags = 0;
                if (u_class != QEL64_RC_GPR8H && u_class != QEL64_RC_RIP)
                    u_flags |= ENC_FAST_REGISTER;
                if (u_class == QEL64_RC_GPR8 && u_number >= ENC_NUM_RSP)
                    u_flags |= ENC_FAST_REX40;
                if (u_class == QEL64_RC_SEG)
                    u_flags |= ENC_FAST_SEGMENT;
                unsigned u_code = u_class == QEL64_RC_GPR64                  ? u_number
                                  : u_class == QEL64_RC_RIP && u_number == 0 ? ENC_ADDR_RIP
                                                                             : ENC_ADDR_OTHER;
                w_flags[u_word] = static_cast<uint16_t>(u_flags | u_code << ENC_FAST_CODE_SHIFT);
            }
        }
        w_flags[QEL64_REG_NONE] = ENC_ADDR_NONE << ENC_FAST_CODE_SHIFT;
    }
};
static constexpr FastRegisters kFastRegisters;

ENC_HOT unsigned fast_flags(uint16_t w_reg) {
    return kFastRegisters.w_flags[w_reg];
}

ENC_HOT unsigned address_code(uint16_t w_reg) {
    return fast_flags(w_reg) >> ENC_FAST_CODE_SHIFT;
}

/* The scales check_operands accepts: 0 (taken as 1), 1, 2, 4, 8. */
#define ENC_FAST_SCALES 0x117u

/* What of a memory operand the writers add to its bytes: a segment override
 * other than the address's default, or a rip target (add_extras, or
 * write_with_extras for a form without a plan). Gathered with the register
 * flags (ENC_FAST_REX40; bits 8-15 hold what the register words' address
 * codes leave there) in one word, beside the count of memory operands. */
#define ENC_FAST_EXTRA_SEGMENT 0x10000
#define ENC_FAST_EXTRA_RIP_TARGET 0x20000
#define ENC_FAST_MEMORY_ONE 0x100000 /* added per memory operand */

/* Up to eight bytes, first byte lowest, and their count. */
struct FastBytes {
    uint64_t u_bytes;
    unsigned u_count;
};

/* The addressing bytes of a memory operand by the address codes of its base
 * and index, laid out at compile time: each entry holds ModRM (mod 0, reg 0)
 * and SIB (scale 1) as write_memory writes them for that pair, their count,
 * what the displacement needs and the REX byte the pair needs (0, or 40 with
 * X and B); ENC_ADDR_REFUSED for a pair this path leaves to the full match
 * (a base other than a 64-bit register, none or rip; an index other than a
 * 64-bit register but rsp, or none; rip with an index). */
#define ENC_ADDR_COUNT_SHIFT 16
#define ENC_ADDR_NO_MOD0 0x100000     /* base rbp or r13: [base] is written [base + 0] */
#define ENC_ADDR_HAS_INDEX 0x200000   /* the scale goes in SIB */
#define ENC_ADDR_DISP32_ONLY 0x400000 /* no base or rip: mod 0 and a disp32 */
#define ENC_ADDR_REFUSED 0x800000
#define ENC_ADDR_REX_SHIFT 24

struct FastAddressing {
    uint32_t u_entry[ENC_ADDR_CODES * ENC_ADDR_CODES] = {};
    uint8_t b_ss[9] = {0, 0, 1, 0, 2, 0, 0, 0, 3}; /* SIB's scale field by scale */
    constexpr FastAddressing() {
        for (unsigned u_base = 0; u_base < ENC_ADDR_CODES; u_base++) {
            for (unsigned u_index = 0; u_index < ENC_ADDR_CODES; u_index++) {
                uint32_t &u_out = u_entry[u_base * ENC_ADDR_CODES + u_index];
                bool b_index = u_index != ENC_ADDR_NONE;
                if (u_base == ENC_ADDR_OTHER || u_index == ENC_ADDR_OTHER || u_index == ENC_ADDR_RIP ||
                    u_index == ENC_NUM_RSP || (u_base == ENC_ADDR_RIP && b_index)) {
                    u_out = ENC_ADDR_REFUSED;
                    continue;
                }
                unsigned u_index_low = b_index ? u_index & 7 : ENC_SIB_NO_INDEX;
                unsigned u_rex = (b_index && u_index >= 8 ? ENC_REX_X : 0) |
                                 (u_base < ENC_ADDR_NONE && u_base >= 8 ? ENC_REX_B : 0);
                uint32_t u_bytes;
                uint32_t u_count;
                uint32_t u_flags = b_index ? ENC_ADDR_HAS_INDEX : 0;
                if (u_base == ENC_ADDR_RIP) {
                    u_bytes = ENC_RM_DISP32;
                    u_count = 1;
                    u_flags |= ENC_ADDR_DISP32_ONLY;
                } else if (u_base == ENC_ADDR_NONE) {
                    u_bytes = ENC_RM_SIB | (u_index_low << 3 | ENC_SIB_NO_BASE) << 8;
                    u_count = 2;
                    u_flags |= ENC_ADDR_DISP32_ONLY;
                } else if (b_index || (u_base & 7) == ENC_NUM_RSP) {
                    u_bytes = ENC_RM_SIB | (u_index_low << 3 | (u_base & 7)) << 8;
                    u_count = 2;
                } else {
                    u_bytes = u_base & 7;
                    u_count = 1;
                }
                if (u_base < ENC_ADDR_NONE && (u_base & 7) == ENC_NUM_RBP)
                    u_flags |= ENC_ADDR_NO_MOD0;
                u_out = u_bytes | u_count << ENC_ADDR_COUNT_SHIFT | u_flags |
                        (u_rex != 0 ? ENC_REX_BASE | u_rex : 0u) << ENC_ADDR_REX_SHIFT;
            }
        }
    }
};
static constexpr FastAddressing kFastAddressing;

/* The ModRM (reg field 0), SIB and displacement of a memory operand
 * fast_operands_n takes, as write_memory writes them, in one word: the
 * bytes, first lowest, in bits 0-47, their count in bits 48-55 and the REX
 * byte they need (0, or 40 with X and B) in bits 56-63. Worked out while the
 * operands are read, so that the writer after the probe only adds the reg
 * field. */
#define ENC_FAST_MEM_COUNT_SHIFT 48
#define ENC_FAST_MEM_REX_SHIFT 56
#define ENC_FAST_MEM_BYTES ((1ull << ENC_FAST_MEM_COUNT_SHIFT) - 1)

ENC_HOT uint64_t memory_word(const Qel64_Intel64_Operand &s_mem, uint32_t u_entry) {
    uint64_t u_bytes = u_entry & 0xffff;
    if ((u_entry & ENC_ADDR_HAS_INDEX) != 0)
        u_bytes |= static_cast<uint64_t>(kFastAddressing.b_ss[s_mem.b_scale]) << 14;
    uint64_t u_count = (u_entry >> ENC_ADDR_COUNT_SHIFT) & 0xf;
    uint64_t u_rex = static_cast<uint64_t>(u_entry >> ENC_ADDR_REX_SHIFT) << ENC_FAST_MEM_REX_SHIFT;
    uint64_t u_disp32 = static_cast<uint32_t>(s_mem.i_value);
    if ((u_entry & ENC_ADDR_DISP32_ONLY) != 0)
        return u_bytes | u_disp32 << (8 * u_count) | (u_count + 4) << ENC_FAST_MEM_COUNT_SHIFT | u_rex;
    if (s_mem.i_value == 0 && (u_entry & ENC_ADDR_NO_MOD0) == 0)
        return u_bytes | u_count << ENC_FAST_MEM_COUNT_SHIFT | u_rex;
    if (fits_signed(s_mem.i_value, 1))
        return u_bytes | 0x40 | (u_disp32 & 0xff) << (8 * u_count) |
               (u_count + 1) << ENC_FAST_MEM_COUNT_SHIFT | u_rex;
    return u_bytes | 0x80 | u_disp32 << (8 * u_count) | (u_count + 4) << ENC_FAST_MEM_COUNT_SHIFT | u_rex;
}

/* The memory word's ModRM/SIB/displacement with u_reg in ModRM's reg field. */
ENC_HOT FastBytes memory_body(uint64_t u_memory, unsigned u_reg) {
    return {(u_memory & ENC_FAST_MEM_BYTES) | (u_reg & 7) << 3,
            static_cast<unsigned>(u_memory >> ENC_FAST_MEM_COUNT_SHIFT) & 0xff};
}

ENC_HOT unsigned memory_rex(uint64_t u_memory) {
    return static_cast<unsigned>(u_memory >> ENC_FAST_MEM_REX_SHIFT);
}

/* Whether the straight-line path takes these operands: registers, memory
 * of a size the choices tell apart (or none) with a 64-bit base (or none,
 * or rip), immediates; all of them such that check_operands accepts them
 * and that no written prefix, 67, REX refusal or relative fix-up can
 * concern them; one memory operand at most, with a segment override or a
 * rip target (*pu_extras) or without a size. *pu_parts gets the operands'
 * parts of the choice key, *pu_memory the memory operand's bytes. */
template <int kOperands>
ENC_HOT bool fast_operands_n(const Qel64EncChain &s_chain, const Qel64_Intel64_Operand *p_operands,
                             uint64_t *pu_parts, bool *pb_rex40, unsigned *pu_extras, uint64_t *pu_memory) {
    uint64_t u_fixed = s_chain.u_fixed_numbers;
    uint64_t u_parts = 0;
    unsigned u_flags = 0;
#pragma GCC unroll 3
    for (int i = 0; i < kOperands; i++) {
        const Qel64_Intel64_Operand &s_op = p_operands[i];
        uint64_t u_part;
        if (s_op.b_kind == QEL64_OPERAND_REG) {
            unsigned u_reg_flags = fast_flags(s_op.w_reg);
            if (ENC_UNLIKELY((u_reg_flags & ENC_FAST_REGISTER) == 0))
                return false;
            u_flags |= u_reg_flags;
            unsigned u_number = QEL64_REG_NUMBER(s_op.w_reg);
            u_part = choice_part(QEL64_REG_CLASS(s_op.w_reg), 0);
            if (((u_fixed >> (ENC_KIND_BITS * static_cast<unsigned>(i) + u_number)) & 1) != 0)
                u_part = choice_part(QEL64_REG_CLASS(s_op.w_reg), u_number + 1);
        } else if (s_op.b_kind == QEL64_OPERAND_MEM) {
            unsigned u_base = address_code(s_op.w_base);
            uint32_t u_entry = kFastAddressing.u_entry[u_base * ENC_ADDR_CODES + address_code(s_op.w_index)];
            bool b_target = u_base == ENC_ADDR_RIP && (s_op.b_flags & QEL64_MEMF_RIP_TARGET) != 0;
            /* kind, size, scale and flags in one word: a size the choices tell
               apart (below 64), a scale below 16, no flag but the rip target's */
            uint32_t u_head;
            std::memcpy(&u_head, &s_op, 4);
            if (ENC_UNLIKELY((u_head & 0xfef0c000u) != 0 || ((ENC_FAST_SCALES >> s_op.b_scale) & 1) == 0 ||
                             (u_entry & ENC_ADDR_REFUSED) != 0 ||
                             (!b_target && !fits_signed(s_op.i_value, 4))))
                return false;
            if (s_op.w_seg != QEL64_REG_NONE) {
                if (ENC_UNLIKELY((fast_flags(s_op.w_seg) & ENC_FAST_SEGMENT) == 0))
                    return false;
                /* the address's default segment (ss for a base rsp or rbp,
                   else ds) takes no byte */
                unsigned u_default = u_base == ENC_NUM_RSP || u_base == ENC_NUM_RBP ? ENC_SEG_SS : ENC_SEG_DS;
                if (QEL64_REG_NUMBER(s_op.w_seg) != u_default)
                    u_flags |= ENC_FAST_EXTRA_SEGMENT;
            }
            u_flags += ENC_FAST_MEMORY_ONE | (b_target ? ENC_FAST_EXTRA_RIP_TARGET : 0);
            u_part = choice_part(ENC_KIND_MEM, s_op.b_size);
            *pu_memory = memory_word(s_op, u_entry);
        } else if (s_op.b_kind == QEL64_OPERAND_IMM) {
            u_part = choice_part(ENC_KIND_IMM, imm_class(s_chain.i_imm_bounds, s_op.i_value));
        } else {
            return false;
        }
        u_parts |= u_part << (ENC_CHOICE_PART_BITS * i);
    }
    /* one memory operand at most, whose bytes *pu_memory holds: the forms
       of the shipped table that take two (strings) are the full match's,
       and so is any other */
    if (ENC_UNLIKELY(u_flags >= 2 * ENC_FAST_MEMORY_ONE))
        return false;
    *pu_parts = u_parts;
    *pb_rex40 = (u_flags & ENC_FAST_REX40) != 0;
    *pu_extras = u_flags & (ENC_FAST_EXTRA_SEGMENT | ENC_FAST_EXTRA_RIP_TARGET);
    return true;
}

ENC_HOT bool fast_operands_plain(const Qel64EncChain &s_chain, const Qel64_Intel64_Operand *p_operands,
                                 int i_operands, uint64_t *pu_parts, bool *pb_rex40, unsigned *pu_extras,
                                 uint64_t *pu_memory) {
    switch (i_operands) {
    case 0:
        return fast_operands_n<0>(s_chain, p_operands, pu_parts, pb_rex40, pu_extras, pu_memory);
    case 1:
        return fast_operands_n<1>(s_chain, p_operands, pu_parts, pb_rex40, pu_extras, pu_memory);
    case 2:
        return fast_operands_n<2>(s_chain, p_operands, pu_parts, pb_rex40, pu_extras, pu_memory);
    default:
        return fast_operands_n<3>(s_chain, p_operands, pu_parts, pb_rex40, pu_extras, pu_memory);
    }
}

/* The form the choice table holds for a key, nullptr when none or when the
 * full match decides. */
ENC_HOT const Qel64EncChoice *find_choice(const Qel64EncChain &s_chain, uint64_t u_key) {
    size_t i_slot = choice_slot(u_key, s_chain.u_choice_hash, s_chain.u_choice_mask);
    /* the chain's multiplier puts most keys in their own slot: the first
       probe on the straight line, the rest after it */
    if (__builtin_expect(s_chain.p_choices[i_slot].u_key == u_key, 1))
        return &s_chain.p_choices[i_slot];
    for (;;) {
        const Qel64EncChoice &s_choice = s_chain.p_choices[i_slot];
        if (s_choice.u_key == 0)
            return nullptr;
        i_slot = (i_slot + 1) & s_chain.u_choice_mask;
        if (s_chain.p_choices[i_slot].u_key == u_key)
            return &s_chain.p_choices[i_slot];
    }
}

/* u_count (0 to 8) bytes of u_bytes at pb_at with at most two overlapping
 * stores and nothing beyond them (the host is little-endian, asserted in
 * qel64_intel64_dbfile.h). Stores straight from registers: bytes assembled
 * in memory and loaded back as wider words stall on the failed
 * store-to-load forwarding. */
ENC_HOT void store_bytes(uint8_t *pb_at, uint64_t u_bytes, unsigned u_count) {
    if (u_count >= 4) {
        uint32_t u_first = static_cast<uint32_t>(u_bytes);
        uint32_t u_last = static_cast<uint32_t>(u_bytes >> (8 * (u_count - 4)));
        std::memcpy(pb_at, &u_first, 4);
        std::memcpy(pb_at + u_count - 4, &u_last, 4);
    } else if (u_count >= 2) {
        uint16_t u_first = static_cast<uint16_t>(u_bytes);
        uint16_t u_last = static_cast<uint16_t>(u_bytes >> (8 * (u_count - 2)));
        std::memcpy(pb_at, &u_first, 2);
        std::memcpy(pb_at + u_count - 2, &u_last, 2);
    } else if (u_count == 1) {
        pb_at[0] = static_cast<uint8_t>(u_bytes);
    }
}

/* An immediate of u_count (at most 8) bytes at pb_at, least significant first. */
ENC_HOT void store_immediate(uint8_t *pb_at, uint64_t u_value, unsigned u_count) {
    if (u_count == 8) {
        std::memcpy(pb_at, &u_value, 8);
    } else {
        store_bytes(pb_at, u_value, u_count);
    }
}

/* A writer's success: the form taken, given to *pi_form unless NULL
 * (Encode asks for none), and 0. */
ENC_HOT int take_form(int i_form, int *pi_form) {
    if (pi_form != nullptr)
        *pi_form = i_form;
    return 0;
}

/* The bytes of a straight-line form, any form: REX, the head, ModRM/SIB/
 * displacement or a register ModRM, a suffix opcode, the immediates. */
ENC_HOT int write_general(const Qel64EncFastForm &s_fast, const Qel64_Intel64_Operand *p_operands,
                          bool b_rex40, uint64_t u_memory, uint8_t *pb_out, int *pi_length, int *pi_form) {
    unsigned u_reg = s_fast.b_reg_operand != ENC_FAST_NO_OPERAND
                         ? QEL64_REG_NUMBER(p_operands[s_fast.b_reg_operand].w_reg)
                         : s_fast.b_reg;
    const Qel64_Intel64_Operand *p_rm =
        s_fast.b_rm_operand != ENC_FAST_NO_OPERAND ? &p_operands[s_fast.b_rm_operand] : nullptr;
    unsigned u_rex =
        s_fast.b_rex | (b_rex40 ? ENC_REX_BASE : 0) | (u_reg >= 8 ? ENC_REX_BASE | ENC_REX_R : 0);
    if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_REG) {
        if (QEL64_REG_NUMBER(p_rm->w_reg) >= 8)
            u_rex |= ENC_REX_BASE | ENC_REX_B;
    } else if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_MEM) {
        u_rex |= memory_rex(u_memory);
    }
    uint64_t u_head =
        u_rex != 0 ? s_fast.u_head_rex | static_cast<uint64_t>(u_rex) << s_fast.b_rex_shift : s_fast.u_head;
    unsigned u_head_length = s_fast.b_head_length + (u_rex != 0 ? 1u : 0u);
    FastBytes s_body = {0, 0};
    if (s_fast.b_modrm) {
        if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_MEM) {
            s_body = memory_body(u_memory, u_reg);
        } else {
            unsigned u_rm = p_rm != nullptr ? QEL64_REG_NUMBER(p_rm->w_reg) & 7 : 0;
            s_body = {0xc0 | ((u_reg & 7) << 3) | u_rm, 1};
        }
    }
    if (s_fast.b_suffix)
        s_body = {s_body.u_bytes | static_cast<uint64_t>(s_fast.b_suffix_opcode) << (8 * s_body.u_count),
                  s_body.u_count + 1};
    unsigned u_length = u_head_length + s_body.u_count + s_fast.b_imm_bytes;
    if (u_length > QEL64_ENC_MAX_BYTES)
        return -1;
    store_bytes(pb_out, u_head, u_head_length);
    uint8_t *pb_at = pb_out + u_head_length;
    store_bytes(pb_at, s_body.u_bytes, s_body.u_count);
    pb_at += s_body.u_count;
    for (unsigned u_imms = s_fast.b_imm_operands; u_imms != 0; u_imms &= u_imms - 1) {
        int i = std::countr_zero(u_imms);
        store_immediate(pb_at, static_cast<uint64_t>(p_operands[i].i_value), s_fast.s_op[i].b_immbytes);
        pb_at += s_fast.s_op[i].b_immbytes;
    }
    *pi_length = static_cast<int>(u_length);
    return take_form(s_fast.i_form, pi_form);
}

/* A segment override and a rip target (see fast_operands_n) in the bytes
 * of a planned form: the segment byte before the head (after 9b, which
 * this leaves to the full match), and the rip displacement measured from
 * the end of the instruction standing at i_address; false when the full
 * match must decide (the displacement does not fit 32 bits, or past 15
 * bytes). */
ENC_HOT bool add_extras(const Qel64EncChoice &s_choice, const Qel64_Intel64_Operand &s_mem, unsigned u_extras,
                        int64_t i_address, uint64_t *pu_head, unsigned *pu_head_length, FastBytes *p_body,
                        unsigned *pu_length) {
    if ((u_extras & ENC_FAST_EXTRA_SEGMENT) != 0) {
        if (s_choice.p_fast->b_wait || *pu_length >= QEL64_ENC_MAX_BYTES)
            return false;
        *pu_head = b_segment_prefix[QEL64_REG_NUMBER(s_mem.w_seg)] | *pu_head << 8;
        ++*pu_head_length;
        ++*pu_length;
    }
    if ((u_extras & ENC_FAST_EXTRA_RIP_TARGET) != 0) {
        /* the body is ModRM and disp32 */
        int64_t i_offset = static_cast<int64_t>(static_cast<uint64_t>(s_mem.i_value) -
                                                static_cast<uint64_t>(i_address) - *pu_length);
        if (!fits_signed(i_offset, 4))
            return false;
        p_body->u_bytes = (p_body->u_bytes & 0xff) | static_cast<uint64_t>(static_cast<uint32_t>(i_offset))
                                                         << 8;
    }
    return true;
}

/* The bytes of a form whose plan is kRm and kImm (see ENC_PLAN_): the same
 * bytes as write_general, with the places known. */
template <unsigned kRm, unsigned kImm>
ENC_HOT int write_planned(const Qel64EncChoice &s_fast, const Qel64_Intel64_Operand *p_operands, bool b_rex40,
                          uint64_t u_memory, unsigned u_extras, int64_t i_address, uint8_t *pb_out,
                          int *pi_length, int *pi_form) {
    unsigned u_reg = s_fast.b_reg_operand != ENC_FAST_NO_OPERAND
                         ? QEL64_REG_NUMBER(p_operands[s_fast.b_reg_operand].w_reg)
                         : s_fast.b_reg;
    unsigned u_rex =
        s_fast.b_rex | (b_rex40 ? ENC_REX_BASE : 0) | (u_reg >= 8 ? ENC_REX_BASE | ENC_REX_R : 0);
    FastBytes s_body = {0, 0};
    if constexpr (kRm == ENC_PLAN_RM_NONE) {
        s_body = {0xc0 | ((u_reg & 7) << 3), 1};
    } else if constexpr (kRm == ENC_PLAN_RM_REG) {
        unsigned u_rm = QEL64_REG_NUMBER(p_operands[s_fast.b_rm_operand].w_reg);
        u_rex |= u_rm >= 8 ? ENC_REX_BASE | ENC_REX_B : 0;
        s_body = {0xc0 | ((u_reg & 7) << 3) | (u_rm & 7), 1};
    } else if constexpr (kRm == ENC_PLAN_RM_MEM) {
        s_body = memory_body(u_memory, u_reg);
        u_rex |= memory_rex(u_memory);
    }
    uint64_t u_head =
        u_rex != 0 ? s_fast.u_head_rex | static_cast<uint64_t>(u_rex) << s_fast.b_rex_shift : s_fast.u_head;
    unsigned u_head_length = s_fast.b_head_length + (u_rex != 0 ? 1u : 0u);
    /* at most QEL64_ENC_MAX_BYTES: a form that could pass it has no plan */
    unsigned u_length = u_head_length + s_body.u_count + kImm;
    if constexpr (kRm == ENC_PLAN_RM_MEM) {
        if (u_extras != 0 && !add_extras(s_fast, p_operands[s_fast.b_rm_operand], u_extras, i_address,
                                         &u_head, &u_head_length, &s_body, &u_length))
            return -1;
    }
    if (u_length <= 8) {
        /* the whole instruction in one word, written by two stores at most */
        uint64_t u_all = u_head | s_body.u_bytes << (8 * u_head_length);
        if constexpr (kImm != 0 && kImm < 8) {
            uint64_t u_imm = static_cast<uint64_t>(p_operands[s_fast.b_imm_operand].i_value);
            u_all |= (u_imm & ((1ull << (8 * kImm)) - 1)) << (8 * (u_head_length + s_body.u_count));
        }
        if (kImm < 8) {
            store_bytes(pb_out, u_all, u_length);
            *pi_length = static_cast<int>(u_length);
            return take_form(s_fast.i_form, pi_form);
        }
    }
    store_bytes(pb_out, u_head, u_head_length);
    uint8_t *pb_at = pb_out + u_head_length;
    if constexpr (kRm == ENC_PLAN_RM_MEM)
        store_bytes(pb_at, s_body.u_bytes, s_body.u_count);
    else if constexpr (kRm != ENC_PLAN_NO_MODRM)
        pb_at[0] = static_cast<uint8_t>(s_body.u_bytes);
    pb_at += s_body.u_count;
    if constexpr (kImm != 0) {
        uint64_t u_value = static_cast<uint64_t>(p_operands[s_fast.b_imm_operand].i_value);
        if constexpr (kImm == 1) {
            pb_at[0] = static_cast<uint8_t>(u_value);
        } else if constexpr (kImm == 2) {
            uint16_t u_word = static_cast<uint16_t>(u_value);
            std::memcpy(pb_at, &u_word, 2);
        } else if constexpr (kImm == 4) {
            uint32_t u_dword = static_cast<uint32_t>(u_value);
            std::memcpy(pb_at, &u_dword, 4);
        } else {
            std::memcpy(pb_at, &u_value, 8);
        }
    }
    *pi_length = static_cast<int>(u_length);
    return take_form(s_fast.i_form, pi_form);
}

/* The bytes of a straight-line form without a plan (ENC_PLAN_GENERAL) for
 * a memory operand with a segment override or a rip target (see
 * fast_operands_n; a planned form's writer adds them itself): the segment
 * byte, unless
 * it is the address's default, before the rest (after 9b, which this
 * leaves to the full match), and the rip displacement measured from the
 * instruction's end; -1 and nothing written when the full match must
 * decide (the displacement does not fit 32 bits, or past 15 bytes). */
static int write_with_extras(const Qel64EncChoice &s_choice, const Qel64_Intel64_Operand *p_operands,
                             bool b_rex40, uint64_t u_memory, int64_t i_address, uint8_t *pb_out,
                             int *pi_length, int *pi_form) __attribute__((noinline));
static int write_with_extras(const Qel64EncChoice &s_choice, const Qel64_Intel64_Operand *p_operands,
                             bool b_rex40, uint64_t u_memory, int64_t i_address, uint8_t *pb_out,
                             int *pi_length, int *pi_form) {
    if (s_choice.p_fast == nullptr)
        return -1;
    const Qel64EncFastForm &s_fast = *s_choice.p_fast;
    if (s_fast.b_rm_operand == ENC_FAST_NO_OPERAND ||
        p_operands[s_fast.b_rm_operand].b_kind != QEL64_OPERAND_MEM)
        return -1;
    const Qel64_Intel64_Operand &s_mem = p_operands[s_fast.b_rm_operand];
    unsigned u_lead = 0;
    uint8_t b_segment = 0;
    if (s_mem.w_seg != QEL64_REG_NONE && QEL64_REG_NUMBER(s_mem.w_seg) != default_segment(&s_mem)) {
        if (s_fast.b_wait)
            return -1;
        b_segment = b_segment_prefix[QEL64_REG_NUMBER(s_mem.w_seg)];
        u_lead = 1;
    }
    uint8_t b_work[ENC_WORK_BYTES];
    int i_length = 0;
    if (write_general(s_fast, p_operands, b_rex40, u_memory, b_work, &i_length, nullptr) < 0)
        return -1;
    unsigned u_length = u_lead + static_cast<unsigned>(i_length);
    if (u_length > QEL64_ENC_MAX_BYTES)
        return -1;
    if (QEL64_REG_CLASS(s_mem.w_base) == QEL64_RC_RIP && (s_mem.b_flags & QEL64_MEMF_RIP_TARGET) != 0) {
        /* ModRM and disp32 are the body: the suffix opcode and the immediates follow */
        unsigned u_disp_at = static_cast<unsigned>(i_length) - s_fast.b_imm_bytes - s_fast.b_suffix - 4;
        int64_t i_offset = static_cast<int64_t>(static_cast<uint64_t>(s_mem.i_value) -
                                                static_cast<uint64_t>(i_address) - u_length);
        if (!fits_signed(i_offset, 4))
            return -1;
        uint32_t u_disp = static_cast<uint32_t>(i_offset);
        std::memcpy(b_work + u_disp_at, &u_disp, 4);
    }
    if (u_lead != 0)
        pb_out[0] = b_segment;
    copy_short(pb_out + u_lead, b_work, static_cast<size_t>(i_length));
    *pi_length = static_cast<int>(u_length);
    return take_form(s_fast.i_form, pi_form);
}

/* The straight-line path: the form the choice table holds for the shape of
 * these operands, its bytes written straight into pb_out, 0 and the form in
 * *pi_form (unless NULL). The same form and bytes as encode_walk; -1 when it
 * cannot decide (another kind of operand,
 * a form it leaves to the full match first in the chain, or no form fits,
 * whose reason the full walk finds), and then nothing is written. */
ENC_HOT int encode_fast(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic,
                        const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                        uint8_t *pb_out, int *pi_length, int *pi_form) {
    uint64_t u_parts = 0;
    bool b_rex40 = false;
    unsigned u_extras = 0;
    uint64_t u_memory = 0;
    /* choices are kept at heads only, so a record inside a chain finds none
       (and is never made ready), nor does a chain before its first use,
       which the full match builds */
    const Qel64EncChain &s_chain = p_enc->p_chains[i_mnemonic];
    if (ENC_UNLIKELY(
            !chain_ready(s_chain) || i_operands < 0 || i_operands > QEL64_ENC_MAX_OPERANDS ||
            !fast_operands_plain(s_chain, p_operands, i_operands, &u_parts, &b_rex40, &u_extras, &u_memory)))
        return -1;
    const Qel64EncChoice *p_choice = find_choice(s_chain, choice_key(u_parts));
    if (ENC_UNLIKELY(p_choice == nullptr))
        return -1;
    /* a memory operand is an rm operand: a planned form with extras has a
       memory rm (ENC_PLAN_RM_MEM), whose writer adds them */
    if (u_extras != 0 && (p_choice->b_plan >= ENC_PLAN_FULL_MATCH ||
                          (p_choice->b_plan & ((1u << ENC_PLAN_IMM_SHIFT) - 1)) != ENC_PLAN_RM_MEM))
        return write_with_extras(*p_choice, p_operands, b_rex40, u_memory, i_address, pb_out, pi_length,
                                 pi_form);
    /* a jump on the plan, predicted, to a writer that knows the places of
       the form's bytes */
    switch (p_choice->b_plan) {
#define ENC_PLAN_CASE(rm_, imm_)                                                                             \
    case (rm_) | (imm_) << ENC_PLAN_IMM_SHIFT:                                                               \
        return write_planned<(rm_), (imm_)>(*p_choice, p_operands, b_rex40, u_memory, u_extras, i_address,   \
                                            pb_out, pi_length, pi_form);
#define ENC_PLAN_CASES(rm_)                                                                                  \
    ENC_PLAN_CASE(rm_, 0)                                                                                    \
    ENC_PLAN_CASE(rm_, 1) ENC_PLAN_CASE(rm_, 2) ENC_PLAN_CASE(rm_, 4) ENC_PLAN_CASE(rm_, 8)
        ENC_PLAN_CASES(ENC_PLAN_NO_MODRM)
        ENC_PLAN_CASES(ENC_PLAN_RM_NONE)
        ENC_PLAN_CASES(ENC_PLAN_RM_REG)
        ENC_PLAN_CASES(ENC_PLAN_RM_MEM)
#undef ENC_PLAN_CASES
#undef ENC_PLAN_CASE
    case ENC_PLAN_FULL_MATCH:
        return -1;
    default:
        return write_general(*p_choice->p_fast, p_operands, b_rex40, u_memory, pb_out, pi_length, pi_form);
    }
}

/* The full match for Encode, with Encode's own arguments: reached by a jump
 * from Encode, whose frame then holds nothing but the straight-line path. */
static int encode_full_for_encode(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                  const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                                  int i_options, uint8_t *pb_out, int *pi_length,
                                  Qel64_Intel64_EncodeError *p_error) __attribute__((noinline));
static int encode_full_for_encode(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                  const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                                  int i_options, uint8_t *pb_out, int *pi_length,
                                  Qel64_Intel64_EncodeError *p_error) {
    return Qel64_Intel64_Encoder_EncodeFull(p_enc, i_mnemonic, i_prefixes, p_operands, i_operands, i_address,
                                            i_options, pb_out, pi_length, nullptr, p_error);
}

int Qel64_Intel64_Encoder_Encode(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                 const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                                 int i_options, uint8_t *pb_out, int *pi_length,
                                 Qel64_Intel64_EncodeError *p_error) {
    if (p_enc != nullptr && static_cast<unsigned>(i_mnemonic) < static_cast<unsigned>(p_enc->i_forms) &&
        i_prefixes == 0 &&
        encode_fast(p_enc, i_mnemonic, p_operands, i_operands, i_address, pb_out, pi_length, nullptr) == 0)
        return QEL64_ENC_OK;
    /* a call, not a jump: made a sibling call, it has GCC reload and store
       back the arguments on the stack at the entry of the straight-line
       path too */
    int i_result = encode_full_for_encode(p_enc, i_mnemonic, i_prefixes, p_operands, i_operands, i_address,
                                          i_options, pb_out, pi_length, p_error);
    __asm__ volatile("" : "+r"(i_result));
    return i_result;
}

int Qel64_Intel64_Encoder_EncodeForm(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                     const Qel64_Intel64_Operand *p_operands, int i_operands,
                                     int64_t i_address, int i_options, uint8_t *pb_out, int *pi_length,
                                     int *pi_form, Qel64_Intel64_EncodeError *p_error) {
    if (p_enc != nullptr && static_cast<unsigned>(i_mnemonic) < static_cast<unsigned>(p_enc->i_forms) &&
        i_prefixes == 0) {
        if (encode_fast(p_enc, i_mnemonic, p_operands, i_operands, i_address, pb_out, pi_length, pi_form) ==
            0)
            return QEL64_ENC_OK;
    }
    return Qel64_Intel64_Encoder_EncodeFull(p_enc, i_mnemonic, i_prefixes, p_operands, i_operands, i_address,
                                            i_options, pb_out, pi_length, pi_form, p_error);
}
