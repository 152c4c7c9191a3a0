/* qel64_intel64_encerrors.cpp - the texts of the structured encoder's errors:
 * operand kinds as "(r64, m8)" and the reason no form took a request. */
#include <cstdio>
#include <cstring>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"

// Turns the outcome of a failed match into an error a reader can act on. ReportMiss takes the
// reason code and picks an error code, the index of the operand to blame (or -1) and a message,
// then passes all three to SetError and returns its result. When the code names no narrower
// reason, the message lists the operands' kinds, which FormatKinds joins from the short texts of
// operand_kind and register_kind. No state is kept between calls, and the kind texts are string
// literals that nobody frees.
static const char *register_kind(unsigned u_class) {
    // Indexed by register class, so the order must follow the QEL64_RC_ values; classes 1 and 2
    // both read "r8". A class added at the end without a text here would leave a null pointer for
    // %s.
    static const char *const pstr_kinds[QEL64_RC_COUNT] = {"?",  "r8", "r8",  "r16", "r32", "r64", "sreg",
                                                           "st", "mm", "xmm", "cr",  "dr",  "rip", "ymm"};
    return u_class < QEL64_RC_COUNT ? pstr_kinds[u_class] : "?";
}

static const char *operand_kind(const Qel64_Intel64_Operand *p_op) {
    switch (p_op->b_kind) {
    case QEL64_OPERAND_REG:
        return register_kind(QEL64_REG_CLASS(p_op->w_reg));
    case QEL64_OPERAND_MEM:
        switch (p_op->b_size) {
        case QEL64_MEM_BYTE:
            return "m8";
        case QEL64_MEM_WORD:
            return "m16";
        case QEL64_MEM_DWORD:
            return "m32";
        case QEL64_MEM_FWORD:
            return "m48";
        case QEL64_MEM_QWORD:
            return "m64";
        case QEL64_MEM_TBYTE:
            return "m80";
        case QEL64_MEM_XMMWORD:
            return "m128";
        case QEL64_MEM_YMMWORD:
            return "m256";
        case QEL64_MEM_ZMMWORD:
            return "m512";
        // A memory operand with no size, or one not listed above, is still named as memory.
        default:
            return "m";
        }
    case QEL64_OPERAND_IMM:
        // The narrowest width that takes the value wins, so the text follows the value and not a
        // width the caller asked for.
        return fits_either(p_op->i_value, 1)   ? "imm8"
               : fits_either(p_op->i_value, 2) ? "imm16"
               : fits_either(p_op->i_value, 4) ? "imm32"
                                               : "imm64";
    case QEL64_OPERAND_REL:
        return "rel";
    default:
        return "?";
    }
}

// Returns the length without the terminator: r64 and m8 give "(r64, m8)" and 9, no operands give
// "()" and 2. A result of i_size or more means the text was cut short; appending stops there, so
// it need not be the full length.
int Qel64_Intel64_Encoder_FormatKinds(const Qel64_Intel64_Operand *p_operands, int i_operands, char *str_out,
                                      size_t i_size) {
    int i_used = std::snprintf(str_out, i_size, "(");
    // Testing i_used against i_size before each append keeps the pointer inside the buffer and the
    // unsigned subtraction from wrapping.
    for (int i = 0; i < i_operands && i_used > 0 && static_cast<size_t>(i_used) < i_size; i++)
        i_used += std::snprintf(str_out + i_used, i_size - static_cast<size_t>(i_used), "%s%s",
                                i > 0 ? ", " : "", operand_kind(&p_operands[i]));
    if (i_used > 0 && static_cast<size_t>(i_used) < i_size)
        i_used += std::snprintf(str_out + i_used, i_size - static_cast<size_t>(i_used), ")");
    return i_used;
}

// Gives -1 when no operand has the kind, the same value ReportMiss passes when no single operand
// is at fault.
static int first_operand_of_kind(const Qel64_Intel64_Operand *p_operands, int i_operands, int i_kind) {
    for (int i = 0; i < i_operands; i++)
        if (p_operands[i].b_kind == i_kind)
            return i;
    return -1;
}

int Qel64_Intel64_Encoder_ReportMiss(int i_miss, const char *pstr_name,
                                     const Qel64_Intel64_Operand *p_operands, int i_operands, int i_high8,
                                     Qel64_Intel64_EncodeError *p_error) {
    // The longest kind text has 5 characters, so three operands need at most 21 and the
    // terminator; a longer list is truncated, not overrun.
    char str_kinds[64];
    switch (i_miss) {
    case ENC_MISS_LENGTH:
        return Qel64_Intel64_Encoder_SetError(
            p_error, QEL64_ENC_ERR_TOO_LONG, 0, -1,
            "the form of %s that takes these operands is longer than 15 bytes", pstr_name);
    case ENC_MISS_PREFIX:
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_PREFIX, 0, -1,
                                              "this prefix is not allowed with %s and these operands",
                                              pstr_name);
    // The operand index comes from the caller in i_high8, because a search by kind would stop at
    // any register.
    case ENC_MISS_REX:
        return Qel64_Intel64_Encoder_SetError(
            p_error, QEL64_ENC_ERR_REX_REGISTER, 0, i_high8,
            "ah, ch, dh and bh cannot be used in an instruction that needs a REX "
            "prefix");
    case ENC_MISS_REL:
        return Qel64_Intel64_Encoder_SetError(
            p_error, QEL64_ENC_ERR_REL_RANGE, 0,
            first_operand_of_kind(p_operands, i_operands, QEL64_OPERAND_REL),
            "branch target out of range for %s", pstr_name);
    case ENC_MISS_IMM:
        return Qel64_Intel64_Encoder_SetError(
            p_error, QEL64_ENC_ERR_IMM_RANGE, 0,
            first_operand_of_kind(p_operands, i_operands, QEL64_OPERAND_IMM), "immediate out of range for %s",
            pstr_name);
    case ENC_MISS_DISP:
        return Qel64_Intel64_Encoder_SetError(
            p_error, QEL64_ENC_ERR_DISP_RANGE, 0,
            first_operand_of_kind(p_operands, i_operands, QEL64_OPERAND_MEM),
            "displacement out of range: it must fit 32 bits");
    case ENC_MISS_SIZE:
        return Qel64_Intel64_Encoder_SetError(
            p_error, QEL64_ENC_ERR_SIZE_MISSING, 0,
            first_operand_of_kind(p_operands, i_operands, QEL64_OPERAND_MEM),
            "ambiguous operand size for %s: write byte ptr, word ptr, ...", pstr_name);
    default:
        Qel64_Intel64_Encoder_FormatKinds(p_operands, i_operands, str_kinds, sizeof str_kinds);
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_NO_FORM, 0, -1, "no form of %s takes %s",
                                              pstr_name, str_kinds);
    }
}
