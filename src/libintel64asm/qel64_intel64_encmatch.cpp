/* qel64_intel64_encmatch.cpp - the full match: the checks of a request, the
 * walk over a mnemonic's forms for the first that takes the operands (the
 * size a memory operand written without one is given, the prefixes a form
 * allows), and the reason when none does. The straight-line path
 * (qel64_intel64_encfast.cpp) leaves every other request to it; the bytes
 * of the form taken are written by qel64_intel64_encbytes.cpp. */
#include <cstring>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"

/* Register numbers each class has. */
static const uint8_t b_class_numbers[QEL64_RC_COUNT] = {0, 16, 8, 16, 16, 16, 6, 8, 8, 16, 16, 16, 2, 16};

static bool register_of_class(const Qel64_Intel64_Operand *p_op, unsigned u_class) {
    if (p_op->b_kind != QEL64_OPERAND_REG)
        return false;
    unsigned u_reg_class = QEL64_REG_CLASS(p_op->w_reg);
    return u_reg_class == u_class || (u_class == QEL64_RC_GPR8 && u_reg_class == QEL64_RC_GPR8H);
}

static bool memsize_fits(const Qel64EncForm *p_form, Qel64EncSizeContext *p_ctx, int i_self,
                         const Qel64_Intel64_Operand *p_op, int *pi_miss) {
    const Qel64EncOperandRule &s_rule = p_form->s_op[i_self];
    unsigned u_want = s_rule.b_memsize;
    if (u_want == ENC_MEMSIZE_ANY)
        return true;
    if (u_want == ENC_MEMSIZE_DESC)
        return p_op->b_size == QEL64_MEM_ANY || p_op->b_size == QEL64_MEM_TBYTE;
    if (p_op->b_size != QEL64_MEM_ANY)
        return p_op->b_size == u_want;
    if (p_ctx->b_probe && !s_rule.b_far) {
        p_ctx->u_form_size = u_want;
        return true;
    }
    if (*pi_miss < ENC_MISS_SIZE)
        *pi_miss = ENC_MISS_SIZE;
    return false;
}

/* A string operand: [rsi] (X) or [rdi] (Y), 64- or 32-bit, nothing else;
 * the destination of the Y forms is always es. */
static bool string_operand_fits(const Qel64_Intel64_Operand *p_op, unsigned u_number, bool b_es_only) {
    unsigned u_base_class = QEL64_REG_CLASS(p_op->w_base);
    if ((u_base_class != QEL64_RC_GPR64 && u_base_class != QEL64_RC_GPR32) ||
        QEL64_REG_NUMBER(p_op->w_base) != u_number || p_op->w_index != QEL64_REG_NONE || p_op->i_value != 0)
        return false;
    return !b_es_only || p_op->w_seg == QEL64_REG_NONE || p_op->w_seg == QEL64_REG(QEL64_RC_SEG, ENC_SEG_ES);
}

static bool memory_fits(const Qel64EncForm *p_form, Qel64EncSizeContext *p_ctx, int i_self,
                        const Qel64_Intel64_Operand *p_op, int *pi_miss) {
    if (p_op->b_kind != QEL64_OPERAND_MEM || p_form->b_mod3)
        return false;
    if (!memsize_fits(p_form, p_ctx, i_self, p_op, pi_miss))
        return false;
    if (!disp_fits(p_op)) {
        if (*pi_miss < ENC_MISS_DISP)
            *pi_miss = ENC_MISS_DISP;
        return false;
    }
    return true;
}

static bool operand_fits(const Qel64EncForm *p_form, Qel64EncSizeContext *p_ctx, int i, Qel64EncMatch *p_enc,
                         int *pi_miss) {
    const Qel64EncOperandRule &s_rule = p_form->s_op[i];
    const Qel64_Intel64_Operand *p_op = &p_ctx->p_operands[i];
    switch (s_rule.b_method) {
    case ENC_M_FIXED:
        return p_op->b_kind == QEL64_OPERAND_REG && p_op->w_reg == QEL64_REG(s_rule.b_class, s_rule.b_number);
    case ENC_M_CONST:
        return p_op->b_kind == QEL64_OPERAND_IMM && p_op->i_value == s_rule.b_number;
    case ENC_M_E:
        return register_of_class(p_op, s_rule.b_class) || memory_fits(p_form, p_ctx, i, p_op, pi_miss);
    case ENC_M_G:
    case ENC_M_R:
        return register_of_class(p_op, s_rule.b_class);
    case ENC_M_M:
        return memory_fits(p_form, p_ctx, i, p_op, pi_miss);
    case ENC_M_S:
        return register_of_class(p_op, QEL64_RC_SEG);
    case ENC_M_C:
        return register_of_class(p_op, QEL64_RC_CR);
    case ENC_M_D:
        return register_of_class(p_op, QEL64_RC_DR);
    case ENC_M_V:
    case ENC_M_U:
        return register_of_class(p_op, QEL64_RC_XMM);
    case ENC_M_W:
        return register_of_class(p_op, QEL64_RC_XMM) || memory_fits(p_form, p_ctx, i, p_op, pi_miss);
    case ENC_M_P:
    case ENC_M_N:
        return register_of_class(p_op, QEL64_RC_MMX);
    case ENC_M_Q:
        return register_of_class(p_op, QEL64_RC_MMX) || memory_fits(p_form, p_ctx, i, p_op, pi_miss);
    case ENC_M_I:
        if (p_op->b_kind != QEL64_OPERAND_IMM)
            return false;
        if (immediate_fits(p_op->i_value, s_rule.b_immbytes, p_form->b_opsize))
            return true;
        if (*pi_miss < ENC_MISS_IMM)
            *pi_miss = ENC_MISS_IMM;
        return false;
    case ENC_M_J:
        if (p_op->b_kind != QEL64_OPERAND_REL && p_op->b_kind != QEL64_OPERAND_IMM)
            return false;
        p_enc->i_rel_operand = i;
        return true;
    case ENC_M_O:
        return p_op->b_kind == QEL64_OPERAND_MEM && p_op->w_base == QEL64_REG_NONE &&
               p_op->w_index == QEL64_REG_NONE && memsize_fits(p_form, p_ctx, i, p_op, pi_miss);
    case ENC_M_X:
    case ENC_M_Y:
        return p_op->b_kind == QEL64_OPERAND_MEM && memsize_fits(p_form, p_ctx, i, p_op, pi_miss) &&
               string_operand_fits(p_op, s_rule.b_method == ENC_M_X ? ENC_NUM_RSI : ENC_NUM_RDI,
                                   s_rule.b_method == ENC_M_Y);
    default:
        return false;
    }
}

/* Notes what the bytes need from one matched operand: the reg field, the
 * rm operand, the memory operand, and the byte-register REX rules. */
static void place_operand(const Qel64EncOperandRule &s_rule, const Qel64_Intel64_Operand *p_op, int i,
                          Qel64EncMatch *p_enc) {
    if (p_op->b_kind == QEL64_OPERAND_REG) {
        unsigned u_class = QEL64_REG_CLASS(p_op->w_reg), u_number = QEL64_REG_NUMBER(p_op->w_reg);
        if (u_class == QEL64_RC_GPR8 && u_number >= ENC_NUM_RSP)
            p_enc->b_rex40 = true;
        if (u_class == QEL64_RC_GPR8H)
            p_enc->i_high8 = i;
    }
    if (p_op->b_kind == QEL64_OPERAND_MEM) {
        p_enc->p_mem = p_op;
        if (s_rule.b_method != ENC_M_Y)
            p_enc->p_seg = p_op;
    }
    if (s_rule.b_place == ENC_P_REG)
        p_enc->i_reg = QEL64_REG_NUMBER(p_op->w_reg);
    else if (s_rule.b_place == ENC_P_RM)
        p_enc->p_rm = p_op;
}

static bool form_fits(const Qel64EncForm *p_form, Qel64EncSizeContext *p_ctx, Qel64EncMatch *p_enc,
                      int *pi_miss) {
    const Qel64EncSizeContext &s_ctx = *p_ctx;
    if (p_form->b_operands != s_ctx.i_operands)
        return false;
    p_enc->p_form = p_form;
    p_enc->i_reg = p_form->b_digit != 0xff ? p_form->b_digit : 0;
    p_enc->p_rm = nullptr;
    p_enc->p_mem = nullptr;
    p_enc->p_seg = nullptr;
    p_enc->i_rel_operand = -1;
    p_enc->b_rex40 = false;
    p_enc->i_high8 = -1;
    for (int i = 0; i < s_ctx.i_operands; i++) {
        if (!operand_fits(p_form, p_ctx, i, p_enc, pi_miss))
            return false;
    }
    for (int i = 0; i < s_ctx.i_operands; i++)
        place_operand(p_form->s_op[i], &s_ctx.p_operands[i], i, p_enc);
    return true;
}

/* The forms of a chain from one record on, of those a walk can tell
 * apart (a form whose i_same the walk has passed gives the outcome of that
 * one again): all of them, or only those that pass the quick test of the
 * operands' kinds. The chain of i_first is built (see
 * Qel64_Intel64_Encoder_PrepareChain). */
class FormWalk {
  public:
    FormWalk(const Qel64_Intel64_Encoder *p_enc, int i_first, const Qel64_Intel64_Operand *p_operands,
             int i_operands, bool b_filter)
        : p_enc_(p_enc), i_next_(i_first), i_steps_(p_enc->i_forms) {
        int i_at = p_enc->p_candidate_at[i_first];
        if (i_at < 0)
            return; /* in no chain: by the links */
        /* from a head, its distinct forms; from inside a chain, the rest of
           the chain, skipping the forms seen again */
        bool b_head = p_enc->pi_head_of[i_first] == i_first;
        const Qel64EncChain &s_chain = p_enc->p_chains[p_enc->pi_head_of[i_first]];
        p_cand_ = b_head ? s_chain.p_distinct : &p_enc->p_candidates[i_at];
        i_start_ = b_head ? INT32_MAX : i_at;
        if (!b_filter)
            return;
        unsigned u_sig = 0;
        for (int i = 0; i < QEL64_ENC_MAX_OPERANDS; i++) {
            unsigned u_kind = 0, u_number = 0;
            if (i < i_operands) {
                const Qel64_Intel64_Operand &s_op = p_operands[i];
                if (s_op.b_kind == QEL64_OPERAND_REG) {
                    u_kind = QEL64_REG_CLASS(s_op.w_reg);
                    u_number = 1u << (QEL64_REG_NUMBER(s_op.w_reg) & 15);
                } else {
                    u_kind = s_op.b_kind == QEL64_OPERAND_MEM   ? ENC_KIND_MEM
                             : s_op.b_kind == QEL64_OPERAND_IMM ? ENC_KIND_IMM
                                                                : ENC_KIND_REL;
                }
            }
            u_kinds_ |= static_cast<uint64_t>(kind_bit(u_kind)) << (ENC_KIND_BITS * i);
            u_numbers_ |= static_cast<uint64_t>(u_number) << (ENC_KIND_BITS * i);
            u_sig |= u_kind << (ENC_SIG_BITS * i);
        }
        /* from a head, only the forms that take these kinds */
        if (b_head && s_chain.p_run_slots != nullptr)
            p_cand_ = Qel64_Intel64_Encoder_FindRun(s_chain, u_sig);
    }
    /* The next form, -1 at the end. */
    int Next() {
        if (p_cand_ != nullptr) {
            for (; p_cand_->i_form >= 0; ++p_cand_)
                if ((p_cand_->u_kinds & u_kinds_) == u_kinds_ &&
                    (p_cand_->u_numbers & u_numbers_) == u_numbers_ && p_cand_->i_same < i_start_)
                    return (p_cand_++)->i_form;
            return -1;
        }
        /* A sound database's chain ends within the record count. */
        int i_form = i_next_;
        if (i_form < 0 || i_steps_-- <= 0)
            return -1;
        i_next_ = p_enc_->p_forms[i_form].i_next;
        return i_form;
    }

  private:
    const Qel64_Intel64_Encoder *p_enc_;
    const Qel64EncCandidate *p_cand_ = nullptr;
    uint64_t u_kinds_ = 0, u_numbers_ = 0;
    int i_start_ = INT32_MAX; /* a form whose i_same is at or past it was seen */
    int i_next_;
    int i_steps_;
};

/* ---- Checks before matching ------------------------------------------------ */

static bool has_ymm(const Qel64_Intel64_Operand *p_operands, int i_operands) {
    for (int i = 0; i < i_operands; i++)
        if (p_operands[i].b_kind == QEL64_OPERAND_REG && QEL64_REG_CLASS(p_operands[i].w_reg) == QEL64_RC_YMM)
            return true;
    return false;
}

static bool register_valid(uint16_t w_reg) {
    unsigned u_class = QEL64_REG_CLASS(w_reg), u_number = QEL64_REG_NUMBER(w_reg);
    if (u_class == 0 || u_class >= QEL64_RC_COUNT)
        return false;
    if (u_class == QEL64_RC_GPR8H)
        return u_number >= 4 && u_number <= 7;
    return u_number < b_class_numbers[u_class];
}

static int check_memory(const Qel64_Intel64_Operand *p_op, int i, Qel64_Intel64_EncodeError *p_error) {
    unsigned u_base_class = QEL64_REG_CLASS(p_op->w_base), u_index_class = QEL64_REG_CLASS(p_op->w_index);
    if ((p_op->w_base != QEL64_REG_NONE && !register_valid(p_op->w_base)) ||
        (p_op->w_index != QEL64_REG_NONE && !register_valid(p_op->w_index)) ||
        (p_op->w_seg != QEL64_REG_NONE &&
         (!register_valid(p_op->w_seg) || QEL64_REG_CLASS(p_op->w_seg) != QEL64_RC_SEG)))
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_OPERAND, 0, i,
                                              "operand %d: bad register", i + 1);
    if (p_op->w_base != QEL64_REG_NONE && u_base_class != QEL64_RC_GPR64 && u_base_class != QEL64_RC_GPR32 &&
        u_base_class != QEL64_RC_RIP)
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_ADDRESS, 0, i,
                                              "a base register must be a 64- or 32-bit register or rip");
    if (p_op->w_index != QEL64_REG_NONE) {
        if (u_index_class != QEL64_RC_GPR64 && u_index_class != QEL64_RC_GPR32)
            return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_ADDRESS, 0, i,
                                                  "an index register must be a 64- or 32-bit register");
        if (QEL64_REG_NUMBER(p_op->w_index) == ENC_NUM_RSP)
            return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_ADDRESS, 0, i,
                                                  "rsp cannot be an index register");
        if (u_base_class == QEL64_RC_RIP)
            return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_ADDRESS, 0, i,
                                                  "rip-relative addresses take no index");
        if (p_op->w_base != QEL64_REG_NONE && u_base_class != u_index_class)
            return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_ADDRESS, 0, i,
                                                  "base and index registers of different sizes");
    }
    unsigned u_scale = p_op->b_scale;
    if (u_scale != 0 && u_scale != 1 && u_scale != 2 && u_scale != 4 && u_scale != 8)
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_SCALE, 0, i,
                                              "invalid scale %u: the scale is 1, 2, 4 or 8", u_scale);
    return QEL64_ENC_OK;
}

/* The operands are well formed; b_vex: for a VEX mnemonic, which may take
 * four. */
static int check_operands(const Qel64_Intel64_Operand *p_operands, int i_operands, bool b_vex,
                          Qel64_Intel64_EncodeError *p_error) {
    int i_most = b_vex ? QEL64_ENC_MAX_VEX_OPERANDS : QEL64_ENC_MAX_OPERANDS;
    if (i_operands < 0 || i_operands > i_most)
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_OPERAND, 0, -1,
                                              "%d operands: an instruction has at most %d", i_operands,
                                              i_most);
    for (int i = 0; i < i_operands; i++) {
        const Qel64_Intel64_Operand *p_op = &p_operands[i];
        int i_result = QEL64_ENC_OK;
        if (p_op->b_kind == QEL64_OPERAND_REG && !register_valid(p_op->w_reg))
            i_result = Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_OPERAND, 0, i,
                                                      "operand %d: bad register 0x%04x", i + 1, p_op->w_reg);
        else if (p_op->b_kind == QEL64_OPERAND_MEM)
            i_result = check_memory(p_op, i, p_error);
        else if (p_op->b_kind == QEL64_OPERAND_NONE || p_op->b_kind > QEL64_OPERAND_REL)
            i_result = Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_OPERAND, 0, i,
                                                      "operand %d: bad kind %u", i + 1, p_op->b_kind);
        if (i_result != QEL64_ENC_OK)
            return i_result;
    }
    return QEL64_ENC_OK;
}

/* data16 writes 66 where GNU as does: not beside a 66 of the form, not on
 * an xmm or mm form (GNU as refuses both), and not where GNU as would also
 * shrink an operand to 16 bits (a relative offset, the imm32 of push). */
static bool data16_allowed(const Qel64EncForm *p_form) {
    if (p_form->b_prefix == ENC_PREFIX_DATA16 || p_form->b_relative)
        return false;
    for (int i = 0; i < p_form->b_operands; i++) {
        const Qel64EncOperandRule &s_rule = p_form->s_op[i];
        if (s_rule.b_method == ENC_M_V || s_rule.b_method == ENC_M_W || s_rule.b_method == ENC_M_U ||
            s_rule.b_method == ENC_M_P || s_rule.b_method == ENC_M_Q || s_rule.b_method == ENC_M_N)
            return false;
        if (s_rule.b_method == ENC_M_I && s_rule.b_immbytes == 4 && p_form->b_default64)
            return false;
    }
    return true;
}

/* addr32 writes 67: not on a relative form (GNU as drops or changes it),
 * and every memory operand addressed through 32-bit registers or eip (GNU
 * as refuses 64-bit ones and rip, and gives an absolute address beside the
 * accumulator the 32-bit moffs form, 67 a1, that no form holds). The one
 * string operand of stos lods scas ins outs may name rsi or rdi, then read
 * as esi and edi; GNU as refuses that beside a second string operand (movs
 * cmps). */
static bool addr32_allowed(const Qel64EncForm *p_form, const Qel64_Intel64_Operand *p_operands,
                           int i_operands) {
    if (p_form->b_relative)
        return false;
    int i_strings = 0;
    bool b_wide_string = false;
    for (int i = 0; i < i_operands; i++) {
        bool b_string = p_form->s_op[i].b_method == ENC_M_X || p_form->s_op[i].b_method == ENC_M_Y;
        bool b_wide = p_operands[i].b_kind == QEL64_OPERAND_MEM && !is_addr32(&p_operands[i]);
        if (b_wide && !b_string)
            return false;
        i_strings += b_string ? 1 : 0;
        b_wide_string = b_wide_string || b_wide;
    }
    return !(b_wide_string && i_strings > 1);
}

/* Which written prefixes a form allows: lock only with a memory
 * destination. */
static bool prefixes_allowed(const Qel64EncForm *p_form, const Qel64_Intel64_Operand *p_operands,
                             int i_operands, int i_prefixes) {
    if ((i_prefixes & QEL64_PREFIX_LOCK) != 0 &&
        ((p_form->b_option & ENC_OPTION_LOCK) == 0 || i_operands == 0 ||
         p_operands[0].b_kind != QEL64_OPERAND_MEM))
        return false;
    if ((i_prefixes & QEL64_PREFIX_REP) != 0 && (p_form->b_option & ENC_OPTION_REP) == 0)
        return false;
    if ((i_prefixes & (QEL64_PREFIX_REPE | QEL64_PREFIX_REPNE)) != 0 &&
        (p_form->b_option & ENC_OPTION_REPE_REPNE) == 0)
        return false;
    if ((i_prefixes & QEL64_PREFIX_NOTRACK) != 0) {
        if ((p_form->b_option & ENC_OPTION_NOTRACK) == 0)
            return false;
        /* notrack is the ds segment byte: no other override beside it */
        for (int i = 0; i < i_operands; i++)
            if (p_operands[i].b_kind == QEL64_OPERAND_MEM && p_operands[i].w_seg != QEL64_REG_NONE &&
                p_operands[i].w_seg != QEL64_REG(QEL64_RC_SEG, ENC_SEG_DS))
                return false;
    }
    if ((i_prefixes & QEL64_PREFIX_DATA16) != 0 && !data16_allowed(p_form))
        return false;
    if ((i_prefixes & QEL64_PREFIX_ADDR32) != 0 && !addr32_allowed(p_form, p_operands, i_operands))
        return false;
    return true;
}

/* The one memory operand written without a size, or -1. */
static int unsized_memory(const Qel64_Intel64_Operand *p_operands, int i_operands) {
    for (int i = 0; i < i_operands; i++)
        if (p_operands[i].b_kind == QEL64_OPERAND_MEM && p_operands[i].b_size == QEL64_MEM_ANY)
            return i;
    return -1;
}

/* The probe: the size an unsized memory operand takes, or 0 when the forms
 * leave it open (then ENC_MISS_SIZE when more than one size fits). */
static unsigned implied_size(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic,
                             const Qel64_Intel64_Operand *p_operands, int i_operands, bool b_filter,
                             int *pi_miss) {
    Qel64EncSizeContext s_probe = {p_operands, i_operands, true, 0, false, 0};
    int i_probe_miss = ENC_MISS_KINDS;
    FormWalk s_walk(p_enc, i_mnemonic, p_operands, i_operands, b_filter);
    for (int i_form = s_walk.Next(); i_form >= 0; i_form = s_walk.Next()) {
        const Qel64EncForm *p_form = &p_enc->p_forms[i_form];
        Qel64EncMatch s_enc;
        s_probe.u_form_size = 0;
        if (!form_fits(p_form, &s_probe, &s_enc, &i_probe_miss) || s_probe.u_form_size == 0)
            continue;
        s_probe.u_sizes |= 1u << s_probe.u_form_size;
        if (p_form->b_default64 && s_probe.u_form_size == QEL64_MEM_QWORD)
            s_probe.b_default64 = true;
    }
    if (s_probe.u_sizes == 0) {
        /* no size fits: the reason is what else failed (a displacement...) */
        if (i_probe_miss > *pi_miss)
            *pi_miss = i_probe_miss;
        return 0;
    }
    if ((s_probe.u_sizes & (s_probe.u_sizes - 1)) == 0) {
        unsigned u_size = 0;
        while ((s_probe.u_sizes >> u_size) != 1)
            u_size++;
        return u_size;
    }
    if (s_probe.b_default64)
        return QEL64_MEM_QWORD;
    *pi_miss = ENC_MISS_SIZE;
    return 0;
}

static int encode_full(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                       const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                       int i_options, uint8_t *pb_out, int *pi_length, int *pi_form,
                       Qel64_Intel64_EncodeError *p_error) __attribute__((noinline));

bool Qel64_Intel64_Encoder_FormIsRelative(const Qel64_Intel64_Encoder *p_enc, int i_form) {
    return i_form >= 0 && i_form < p_enc->i_forms && p_enc->p_forms[i_form].b_relative != 0;
}

uint8_t Qel64_Intel64_Encoder_PrefixByte(int i_prefix) {
    switch (i_prefix) {
    case QEL64_PREFIX_LOCK:
        return ENC_PREFIX_LOCK;
    case QEL64_PREFIX_REP:
    case QEL64_PREFIX_REPE:
        return ENC_PREFIX_REP;
    case QEL64_PREFIX_REPNE:
        return ENC_PREFIX_REPNE;
    case QEL64_PREFIX_NOTRACK:
        return ENC_PREFIX_NOTRACK;
    case QEL64_PREFIX_DATA16:
        return ENC_PREFIX_DATA16;
    case QEL64_PREFIX_ADDR32:
        return ENC_PREFIX_ADDR32;
    default:
        return 0;
    }
}

/* One walk over the forms: the first that fits and whose bytes can be
 * written wins (its index is returned, -1 when none). Filtered, it skips the
 * forms the quick kind test rejects, which gives the same form; unfiltered,
 * it visits every form and so leaves the full reason of a failure in
 * *pi_miss and *pi_high8. An unsized memory operand is given its implied
 * size in a copy of the operands in p_sized; *pp_used gets the operands
 * matched. */
static int encode_walk(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                       const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                       int i_options, bool b_filter, uint8_t *pb_out, int *pi_length, int *pi_miss,
                       int *pi_high8, Qel64_Intel64_Operand *p_sized, const Qel64_Intel64_Operand **pp_used) {
    int i_unsized = unsized_memory(p_operands, i_operands);
    if (i_unsized >= 0) {
        unsigned u_size = implied_size(p_enc, i_mnemonic, p_operands, i_operands, b_filter, pi_miss);
        if (u_size != 0) {
            std::memcpy(p_sized, p_operands, sizeof p_sized[0] * static_cast<size_t>(i_operands));
            p_sized[i_unsized].b_size = static_cast<uint8_t>(u_size);
            p_operands = p_sized;
        }
    }
    *pp_used = p_operands;
    Qel64EncSizeContext s_ctx = {p_operands, i_operands, false, 0, false, 0};
    FormWalk s_walk(p_enc, i_mnemonic, p_operands, i_operands, b_filter);
    for (int i_form = s_walk.Next(); i_form >= 0; i_form = s_walk.Next()) {
        const Qel64EncForm *p_form = &p_enc->p_forms[i_form];
        Qel64EncMatch s_enc;
        if (!form_fits(p_form, &s_ctx, &s_enc, pi_miss))
            continue;
        if (s_enc.i_rel_operand >= 0 && (i_options & QEL64_ENCODE_REL_LONG) != 0 &&
            p_form->s_op[s_enc.i_rel_operand].b_immbytes == 1)
            continue;
        if (!prefixes_allowed(p_form, p_operands, i_operands, i_prefixes)) {
            *pi_miss = ENC_MISS_PREFIX > *pi_miss ? ENC_MISS_PREFIX : *pi_miss;
            continue;
        }
        if (s_enc.i_high8 >= 0 && Qel64_Intel64_Encoder_RexOf(s_enc) != 0) {
            *pi_high8 = s_enc.i_high8;
            *pi_miss = ENC_MISS_REX > *pi_miss ? ENC_MISS_REX : *pi_miss;
            continue;
        }
        Qel64EncWriteResult e_written =
            Qel64_Intel64_Encoder_WriteInstruction(s_enc, s_ctx, i_prefixes, i_address, pb_out, pi_length);
        if (e_written == ENC_WRITE_OK)
            return i_form;
        int i_why = e_written == ENC_WRITE_REL_RANGE    ? ENC_MISS_REL
                    : e_written == ENC_WRITE_DISP_RANGE ? ENC_MISS_DISP
                                                        : ENC_MISS_LENGTH;
        *pi_miss = i_why > *pi_miss ? i_why : *pi_miss;
    }
    return -1;
}

int Qel64_Intel64_Encoder_EncodeFull(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                     const Qel64_Intel64_Operand *p_operands, int i_operands,
                                     int64_t i_address, int i_options, uint8_t *pb_out, int *pi_length,
                                     int *pi_form, Qel64_Intel64_EncodeError *p_error) {
    *pi_length = 0;
    return encode_full(p_enc, i_mnemonic, i_prefixes, p_operands, i_operands, i_address, i_options, pb_out,
                       pi_length, pi_form, p_error);
}

/* The full match: every check, the filtered walk, and when it finds no form
 * the walk over every form for the reason. */
static int encode_full(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                       const Qel64_Intel64_Operand *p_operands, int i_operands, int64_t i_address,
                       int i_options, uint8_t *pb_out, int *pi_length, int *pi_form,
                       Qel64_Intel64_EncodeError *p_error) {
    bool b_vex = p_enc != nullptr && i_mnemonic >= p_enc->i_forms;
    if (p_enc == nullptr || i_mnemonic < 0 ||
        (b_vex && !Qel64_Intel64_Encoder_IsVexMnemonic(p_enc, i_mnemonic)))
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_UNKNOWN_MNEMONIC, 0, -1,
                                              "unknown mnemonic handle %d", i_mnemonic);
    int i_result = check_operands(p_operands, i_operands, b_vex, p_error);
    if (i_result != QEL64_ENC_OK)
        return i_result;
    if (b_vex)
        return Qel64_Intel64_Encoder_EncodeVex(p_enc, i_mnemonic, i_prefixes, p_operands, i_operands,
                                               i_address, pb_out, pi_length, pi_form, p_error);
    if (Qel64_Intel64_Encoder_PrepareChain(p_enc, i_mnemonic) == nullptr)
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_UNKNOWN_MNEMONIC, 0, -1,
                                              "record %d is in no chain", i_mnemonic);
    int i_miss = ENC_MISS_KINDS, i_high8 = -1;
    Qel64_Intel64_Operand s_sized[QEL64_ENC_MAX_OPERANDS];
    const Qel64_Intel64_Operand *p_used = p_operands;
    /* no database form takes a ymm register (its class shares the bit of
       the memory kind in the candidates' masks) */
    const bool b_ymm = has_ymm(p_operands, i_operands);
    int i_form = b_ymm ? -1
                       : encode_walk(p_enc, i_mnemonic, i_prefixes, p_operands, i_operands, i_address,
                                     i_options, true, pb_out, pi_length, &i_miss, &i_high8, s_sized, &p_used);
    if (i_form < 0 && !b_ymm) {
        /* no form: walk them all for the reason */
        i_miss = ENC_MISS_KINDS;
        i_high8 = -1;
        i_form = encode_walk(p_enc, i_mnemonic, i_prefixes, p_operands, i_operands, i_address, i_options,
                             false, pb_out, pi_length, &i_miss, &i_high8, s_sized, &p_used);
    }
    if (i_form >= 0) {
        if (pi_form != nullptr)
            *pi_form = i_form;
        return QEL64_ENC_OK;
    }
    char str_name[QEL64_INTEL64DB_NAME_SIZE + 1] = {};
    Qel64_Intel64db_FileRecord s_rec;
    if (Qel64_Intel64_DBReader_GetRecord(&p_enc->s_db, i_mnemonic, &s_rec) == QEL64_DBREADER_OK)
        std::memcpy(str_name, s_rec.str_instruction, QEL64_INTEL64DB_NAME_SIZE);
    return Qel64_Intel64_Encoder_ReportMiss(i_miss, str_name, p_used, i_operands, i_high8, p_error);
}
