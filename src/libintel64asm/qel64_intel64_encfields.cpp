/* qel64_intel64_encfields.cpp - where the fields of an encoded instruction
 * stand, for callers that fill them in later (an assembler's fixups). */
#include "qel64_intel64_encoder_impl.h"

void Qel64_Intel64_Encoder_FormFields(const Qel64_Intel64_Encoder *p_enc, int i_form, int i_length,
                                      Qel64EncFields *p_fields) {
    if (i_form >= p_enc->i_forms) {
        Qel64_Intel64_Encoder_VexFields(p_enc, i_form, i_length, p_fields);
        return;
    }
    const Qel64EncForm &s_form = p_enc->p_forms[i_form];
    int i_end = i_length;
    /* no database form has a fourth operand */
    p_fields->i_at[QEL64_ENC_MAX_OPERANDS] = -1;
    p_fields->b_size[QEL64_ENC_MAX_OPERANDS] = 0;
    p_fields->b_relative[QEL64_ENC_MAX_OPERANDS] = 0;
    p_fields->b_signed[QEL64_ENC_MAX_OPERANDS] = 0;
    for (int i = QEL64_ENC_MAX_OPERANDS - 1; i >= 0; i--) {
        p_fields->i_at[i] = -1;
        p_fields->b_size[i] = 0;
        p_fields->b_relative[i] = 0;
        p_fields->b_signed[i] = 0;
        if (i >= s_form.b_operands)
            continue;
        const Qel64EncOperandRule &s_rule = s_form.s_op[i];
        if (s_rule.b_place != ENC_P_IMM && s_rule.b_place != ENC_P_REL && s_rule.b_place != ENC_P_MOFFS)
            continue;
        if (s_rule.b_method != ENC_M_I && s_rule.b_method != ENC_M_J && s_rule.b_method != ENC_M_O)
            continue;
        i_end -= s_rule.b_immbytes;
        p_fields->i_at[i] = static_cast<int8_t>(i_end);
        p_fields->b_size[i] = s_rule.b_immbytes;
        p_fields->b_relative[i] = s_rule.b_place == ENC_P_REL ? 1 : 0;
        p_fields->b_signed[i] =
            s_rule.b_place == ENC_P_REL || (s_form.b_opsize > s_rule.b_immbytes && s_rule.b_method == ENC_M_I)
                ? 1
                : 0;
    }
    if (s_form.b_suffix)
        i_end--;
    p_fields->i_disp32_at = s_form.b_modrm ? static_cast<int8_t>(i_end - 4) : -1;
}

bool Qel64_Intel64_Encoder_HasRelativeForm(const Qel64_Intel64_Encoder *p_enc, int i_head) {
    /* the forms past their links are decoded when their chain is built;
       the VEX forms past the records take no relative operand */
    if (i_head >= p_enc->i_forms || Qel64_Intel64_Encoder_PrepareChain(p_enc, i_head) == nullptr)
        return false;
    for (int i_form = i_head; i_form >= 0; i_form = p_enc->p_forms[i_form].i_next)
        if (p_enc->p_forms[i_form].b_relative)
            return true;
    return false;
}
