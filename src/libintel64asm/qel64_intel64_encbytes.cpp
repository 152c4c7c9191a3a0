/* qel64_intel64_encbytes.cpp - the bytes of a form the full match took.
 *
 * Bytes of an instruction, in order: 9b for the waiting x87 forms, the
 * segment override of a memory operand (only when it is not the default
 * segment of the address; the es of a string destination [rdi] is fixed,
 * never an override), 67 for 32-bit addressing, the form's prefix, the
 * written lock/rep prefix, REX, the opcode bytes, ModRM, SIB, displacement,
 * then immediates, relative offsets and moffs in operand order. */
#include <cstring>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"

struct Writer {
    uint8_t *pb_out;
    int i_length;
    int i_rip_disp; /* offset of a rip-relative disp32 to fix, -1 none */
    const Qel64_Intel64_Operand *p_rip;
    void Put(uint8_t b) { pb_out[i_length++] = b; }
    void PutValue(int64_t i_value, unsigned u_bytes) {
        for (unsigned u = 0; u < u_bytes; u++)
            Put(static_cast<uint8_t>(static_cast<uint64_t>(i_value) >> (8 * u)));
    }
};

static void write_prefixes(const Qel64EncMatch &s_enc, int i_prefixes, Writer *p_out) {
    const Qel64EncForm *p_form = s_enc.p_form;
    if (p_form->b_fpu == ENC_FPU_WAIT)
        p_out->Put(ENC_PREFIX_WAIT);
    const Qel64_Intel64_Operand *p_seg = s_enc.p_seg;
    if ((i_prefixes & QEL64_PREFIX_NOTRACK) != 0)
        p_out->Put(ENC_PREFIX_NOTRACK); /* the ds byte: an override can only be ds */
    else if (p_seg != nullptr && p_seg->w_seg != QEL64_REG_NONE &&
             QEL64_REG_NUMBER(p_seg->w_seg) != default_segment(p_seg))
        p_out->Put(b_segment_prefix[QEL64_REG_NUMBER(p_seg->w_seg)]);
    /* a written addr32 beside a 32-bit address is that address's one 67 */
    if ((s_enc.p_mem != nullptr && is_addr32(s_enc.p_mem)) || (i_prefixes & QEL64_PREFIX_ADDR32) != 0)
        p_out->Put(ENC_PREFIX_ADDR32);
    if ((i_prefixes & QEL64_PREFIX_DATA16) != 0)
        p_out->Put(ENC_PREFIX_DATA16);
    if (p_form->b_prefix != 0)
        p_out->Put(p_form->b_prefix);
    if ((i_prefixes & QEL64_PREFIX_LOCK) != 0)
        p_out->Put(ENC_PREFIX_LOCK);
    if ((i_prefixes & (QEL64_PREFIX_REP | QEL64_PREFIX_REPE)) != 0)
        p_out->Put(ENC_PREFIX_REP);
    if ((i_prefixes & QEL64_PREFIX_REPNE) != 0)
        p_out->Put(ENC_PREFIX_REPNE);
}

uint8_t Qel64_Intel64_Encoder_RexOf(const Qel64EncMatch &s_enc) {
    uint8_t b_rex = s_enc.p_form->b_rex;
    if (s_enc.i_reg >= 8)
        b_rex |= ENC_REX_BASE | ENC_REX_R;
    const Qel64_Intel64_Operand *p_rm = s_enc.p_rm;
    if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_REG && QEL64_REG_NUMBER(p_rm->w_reg) >= 8)
        b_rex |= ENC_REX_BASE | ENC_REX_B;
    if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_MEM) {
        if (is_gpr_class(QEL64_REG_CLASS(p_rm->w_base)) && QEL64_REG_NUMBER(p_rm->w_base) >= 8)
            b_rex |= ENC_REX_BASE | ENC_REX_B;
        if (p_rm->w_index != QEL64_REG_NONE && QEL64_REG_NUMBER(p_rm->w_index) >= 8)
            b_rex |= ENC_REX_BASE | ENC_REX_X;
    }
    if (s_enc.b_rex40)
        b_rex |= ENC_REX_BASE;
    return b_rex;
}

static void write_memory(const Qel64_Intel64_Operand *p_mem, unsigned u_reg, Writer *p_out) {
    unsigned u_reg_bits = (u_reg & 7) << 3;
    unsigned u_base_class = QEL64_REG_CLASS(p_mem->w_base);
    bool b_index = p_mem->w_index != QEL64_REG_NONE;
    unsigned u_index = b_index ? QEL64_REG_NUMBER(p_mem->w_index) & 7 : ENC_SIB_NO_INDEX;
    unsigned u_ss = b_index ? scale_bits(p_mem->b_scale) : 0;
    if (u_base_class == QEL64_RC_RIP) {
        p_out->Put(static_cast<uint8_t>(u_reg_bits | ENC_RM_DISP32));
        if ((p_mem->b_flags & QEL64_MEMF_RIP_TARGET) != 0) {
            p_out->i_rip_disp = p_out->i_length;
            p_out->p_rip = p_mem;
        }
        p_out->PutValue(p_mem->i_value, 4);
        return;
    }
    if (p_mem->w_base == QEL64_REG_NONE) {
        /* [disp32] and [index*s + disp32]: SIB with base 101 and mod 0 */
        p_out->Put(static_cast<uint8_t>(u_reg_bits | ENC_RM_SIB));
        p_out->Put(static_cast<uint8_t>((u_ss << 6) | (u_index << 3) | ENC_SIB_NO_BASE));
        p_out->PutValue(p_mem->i_value, 4);
        return;
    }
    unsigned u_base = QEL64_REG_NUMBER(p_mem->w_base) & 7;
    int64_t i_disp = p_mem->i_value;
    /* rbp and r13 as base have no mod-0 form: they take disp8 0 */
    unsigned u_mod = (i_disp == 0 && u_base != ENC_NUM_RBP) ? 0 : fits_signed(i_disp, 1) ? 1 : 2;
    if (b_index || u_base == ENC_NUM_RSP) {
        p_out->Put(static_cast<uint8_t>((u_mod << 6) | u_reg_bits | ENC_RM_SIB));
        p_out->Put(static_cast<uint8_t>((u_ss << 6) | (u_index << 3) | u_base));
    } else {
        p_out->Put(static_cast<uint8_t>((u_mod << 6) | u_reg_bits | u_base));
    }
    if (u_mod == 1)
        p_out->PutValue(i_disp, 1);
    else if (u_mod == 2)
        p_out->PutValue(i_disp, 4);
}

int Qel64_Intel64_Encoder_PutMemory(const Qel64_Intel64_Operand *p_mem, unsigned u_reg, uint8_t *pb_out,
                                    int *pi_rip_disp) {
    Writer s_out = {pb_out, 0, -1, nullptr};
    write_memory(p_mem, u_reg, &s_out);
    *pi_rip_disp = s_out.i_rip_disp;
    return s_out.i_length;
}

static void write_modrm(const Qel64EncMatch &s_enc, Writer *p_out) {
    const Qel64_Intel64_Operand *p_rm = s_enc.p_rm;
    unsigned u_reg = static_cast<unsigned>(s_enc.i_reg);
    if (p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_MEM) {
        write_memory(p_rm, u_reg, p_out);
        return;
    }
    unsigned u_rm = p_rm != nullptr ? QEL64_REG_NUMBER(p_rm->w_reg) & 7 : 0;
    p_out->Put(static_cast<uint8_t>(0xc0 | ((u_reg & 7) << 3) | u_rm));
}

/* Writes the whole instruction; a relative operand's offset is measured
 * from the end, so it is written last into its place. Fails when the
 * relative offset or the rip displacement does not fit, or when the bytes
 * pass QEL64_ENC_MAX_BYTES; pb_out is then left alone. */
Qel64EncWriteResult Qel64_Intel64_Encoder_WriteInstruction(const Qel64EncMatch &s_enc,
                                                           const Qel64EncSizeContext &s_ctx, int i_prefixes,
                                                           int64_t i_address, uint8_t *pb_out,
                                                           int *pi_length) {
    const Qel64EncForm *p_form = s_enc.p_form;
    uint8_t b_work[ENC_WORK_BYTES];
    Writer s_out = {b_work, 0, -1, nullptr};
    write_prefixes(s_enc, i_prefixes, &s_out);
    uint8_t b_rex = Qel64_Intel64_Encoder_RexOf(s_enc);
    if (b_rex != 0)
        s_out.Put(b_rex);
    for (int i = 0; i < p_form->b_opcodes; i++)
        s_out.Put(p_form->b_opcode[i]);
    if (p_form->b_modrm)
        write_modrm(s_enc, &s_out);
    if (p_form->b_suffix)
        s_out.Put(p_form->b_suffix_opcode);
    int i_rel_at = -1;
    for (int i = 0; i < s_ctx.i_operands; i++) {
        const Qel64EncOperandRule &s_rule = p_form->s_op[i];
        const Qel64_Intel64_Operand &s_op = s_ctx.p_operands[i];
        if (s_rule.b_place == ENC_P_REL)
            i_rel_at = s_out.i_length;
        if (s_rule.b_place == ENC_P_IMM || s_rule.b_place == ENC_P_MOFFS || s_rule.b_place == ENC_P_REL)
            s_out.PutValue(s_op.i_value, s_rule.b_immbytes);
    }
    int64_t i_end = i_address + s_out.i_length;
    if (i_rel_at >= 0) {
        const Qel64EncOperandRule &s_rule = p_form->s_op[s_enc.i_rel_operand];
        int64_t i_offset =
            static_cast<int64_t>(static_cast<uint64_t>(s_ctx.p_operands[s_enc.i_rel_operand].i_value) -
                                 static_cast<uint64_t>(i_end));
        if (!fits_signed(i_offset, s_rule.b_immbytes))
            return ENC_WRITE_REL_RANGE;
        s_out.i_length = i_rel_at;
        s_out.PutValue(i_offset, s_rule.b_immbytes);
    }
    if (s_out.i_rip_disp >= 0) {
        int64_t i_offset =
            static_cast<int64_t>(static_cast<uint64_t>(s_out.p_rip->i_value) - static_cast<uint64_t>(i_end));
        if (!fits_signed(i_offset, 4))
            return ENC_WRITE_DISP_RANGE;
        int i_keep = s_out.i_length;
        s_out.i_length = s_out.i_rip_disp;
        s_out.PutValue(i_offset, 4);
        s_out.i_length = i_keep;
    }
    if (s_out.i_length > QEL64_ENC_MAX_BYTES)
        return ENC_WRITE_TOO_LONG;
    copy_short(pb_out, b_work, static_cast<size_t>(s_out.i_length));
    *pi_length = s_out.i_length;
    return ENC_WRITE_OK;
}
