/* asm_instructions.cpp - an instruction statement: prefixes, the mnemonic
 * and operands as GNU as reads them in Intel syntax, encoded through the
 * database into the current section.
 *
 * An operand is [SIZE ptr] [offset | OFFSET FLAT:] [SEG:] then terms: an
 * expression, "[" expression "]", or several of them side by side, which
 * add up (sym[rip], 8[rax], [rbx][rsi*4]). Registers inside are the base
 * and the index (reg*scale or scale*reg); the rest is the displacement.
 * Without brackets, registers or a segment, the expression is:
 *   an immediate   when it is known now, after offset, or when it is no
 *                  plain symbol plus a number (a label difference);
 *   a branch target for a mnemonic with a relative form, when no size is
 *                  written (jmp sym, call sym);
 *   memory         otherwise: mov eax, sym reads the absolute address sym.
 * A value not known now takes a field wide enough for any value: a 32-bit
 * displacement, the widest immediate the form has; a branch starts short
 * and is lengthened by the layout. */
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "asm_impl.h"
#include "qel64_intel64_encoder_impl.h"

namespace qelasm {

namespace {

/* Stand-in values for an unknown immediate, widest first: the first one
 * that a form takes picks the form GNU as picks for a symbol. */
constexpr int64_t s_unknown_immediates[] = {0x12345678, 0x1234, 0x12};
/* A displacement that needs 32 bits. */
constexpr int64_t k_unknown_displacement = 0x12345678;

struct Terms {
    uint16_t w_base = QEL64_REG_NONE;
    uint16_t w_index = QEL64_REG_NONE;
    uint8_t b_scale = 0;
    uint32_t u_scale_column = 0;
    int i_registers = 0;
    bool b_failed = false;
};

bool is_address_register(uint16_t w_reg) {
    unsigned u_class = QEL64_REG_CLASS(w_reg);
    return u_class == QEL64_RC_GPR64 || u_class == QEL64_RC_GPR32 || u_class == QEL64_RC_RIP;
}

/* The expression without its registers (taken into p_terms); i_sign is
 * the sign the subtree is added with. */
int32_t take_registers(Assembler *p_asm, int32_t i_expr, int i_sign, Terms *p_terms, const Place &s_place) {
    Expr s_expr = p_asm->exprs[static_cast<size_t>(i_expr)];
    auto fail = [&](const char *pstr_text) {
        if (!p_terms->b_failed)
            Error(p_asm, s_place, "%s", pstr_text);
        p_terms->b_failed = true;
        return NumberExpr(p_asm, 0);
    };
    auto add_register = [&](uint16_t w_reg, uint8_t b_scale) {
        if (i_sign < 0)
            return fail("a register cannot be subtracted");
        if (!is_address_register(w_reg)) {
            if (QEL64_REG_CLASS(w_reg) == QEL64_RC_GPR16)
                return fail("16-bit addresses cannot be encoded in 64-bit mode");
            return fail("this register cannot address memory");
        }
        p_terms->i_registers++;
        if (b_scale != 0) {
            if (QEL64_REG_CLASS(w_reg) == QEL64_RC_RIP)
                return fail("rip cannot be an index register");
            if (p_terms->w_index != QEL64_REG_NONE)
                return fail("an address has at most one index register");
            p_terms->w_index = w_reg;
            p_terms->b_scale = b_scale;
            return NumberExpr(p_asm, 0);
        }
        if (p_terms->w_base == QEL64_REG_NONE) {
            p_terms->w_base = w_reg;
            return NumberExpr(p_asm, 0);
        }
        if (QEL64_REG_CLASS(w_reg) == QEL64_RC_RIP || QEL64_REG_CLASS(p_terms->w_base) == QEL64_RC_RIP)
            return fail("rip must be the only register of an address");
        if (p_terms->w_index != QEL64_REG_NONE)
            return fail("an address has at most one index register");
        p_terms->w_index = w_reg;
        p_terms->b_scale = 1;
        return NumberExpr(p_asm, 0);
    };
    switch (s_expr.b_op) {
    case X_REG:
        return add_register(static_cast<uint16_t>(s_expr.i_value), 0);
    case X_ADD:
    case X_SUB: {
        int32_t i_a = take_registers(p_asm, s_expr.i_a, i_sign, p_terms, s_place);
        int32_t i_b =
            take_registers(p_asm, s_expr.i_b, s_expr.b_op == X_SUB ? -i_sign : i_sign, p_terms, s_place);
        return NewExpr(p_asm, s_expr.b_op, i_a, i_b, 0);
    }
    case X_NEG:
        return NewExpr(p_asm, X_NEG, take_registers(p_asm, s_expr.i_a, -i_sign, p_terms, s_place), -1, 0);
    case X_MUL: {
        const Expr &s_a = p_asm->exprs[static_cast<size_t>(s_expr.i_a)];
        const Expr &s_b = p_asm->exprs[static_cast<size_t>(s_expr.i_b)];
        if (s_a.b_op == X_REG || s_b.b_op == X_REG) {
            uint16_t w_reg = static_cast<uint16_t>(s_a.b_op == X_REG ? s_a.i_value : s_b.i_value);
            int32_t i_scale = s_a.b_op == X_REG ? s_expr.i_b : s_expr.i_a;
            Value s_scale = EvalNow(p_asm, i_scale);
            Place s_scale_place = s_place;
            if (p_asm->exprs[static_cast<size_t>(i_scale)].u_column != 0)
                s_scale_place.u_column = p_asm->exprs[static_cast<size_t>(i_scale)].u_column;
            if (s_scale.b_kind != V_CONST)
                return fail("the scale of an index register must be a number");
            if (s_scale.i_value != 1 && s_scale.i_value != 2 && s_scale.i_value != 4 &&
                s_scale.i_value != 8) {
                if (!p_terms->b_failed)
                    Error(p_asm, s_scale_place, "invalid scale %" PRId64 ": the scale is 1, 2, 4 or 8",
                          s_scale.i_value);
                p_terms->b_failed = true;
                return NumberExpr(p_asm, 0);
            }
            p_terms->u_scale_column = s_scale_place.u_column;
            return add_register(w_reg, static_cast<uint8_t>(s_scale.i_value));
        }
        break;
    }
    default:
        break;
    }
    if (s_expr.b_op != X_NUM && s_expr.b_op != X_SYM) {
        Terms s_inner;
        take_registers(p_asm, s_expr.i_a, 1, &s_inner, s_place);
        if (s_expr.i_b >= 0)
            take_registers(p_asm, s_expr.i_b, 1, &s_inner, s_place);
        if (s_inner.i_registers > 0 || s_inner.b_failed)
            return fail("a register cannot stand in this expression");
    }
    return i_expr;
}

struct OperandText {
    Assembler *p_asm;
    Cursor *p_cur;
    bool b_branch; /* the mnemonic has a relative form */
};

/* SIZE ptr at the cursor: the memory operand's size, and past it. */
void size_ptr(Cursor *p_cur, AsmOperand *p_op) {
    p_cur->SkipSpace();
    size_t i_name = p_cur->NameLength();
    uint8_t b_size = Qel64_Intel64_Encoder_SizeWord(p_cur->p + p_cur->i_pos, i_name);
    if (b_size == 0)
        return;
    Cursor s_after = *p_cur;
    s_after.i_pos += i_name;
    s_after.SkipSpace();
    size_t i_next = s_after.NameLength();
    if (i_next > 0 && WordIs(std::string_view(s_after.p + s_after.i_pos, i_next), "ptr")) {
        s_after.i_pos += i_next;
        *p_cur = s_after;
        p_op->s_op.b_size = b_size;
    }
}

/* The terms of an operand up to c_stop (']' inside brackets, '\0' for the
 * operand's end), added up into *pi_sum: segment overrides (fs:), FLAT:,
 * bracketed terms (nested too: [QWORD PTR x@GOTPCREL[rip]]) and
 * expressions side by side. */
bool operand_terms(const OperandText &s_text, AsmOperand *p_op, char c_stop, bool *pb_memory, bool *pb_offset,
                   int32_t *pi_sum) {
    Assembler *p_asm = s_text.p_asm;
    Cursor *p_cur = s_text.p_cur;
    for (;;) {
        p_cur->SkipSpace();
        if (p_cur->AtEnd() || p_cur->Peek() == ',' || (c_stop != '\0' && p_cur->Peek() == c_stop))
            return true;
        size_t i_name = p_cur->NameLength();
        if (i_name > 0 && p_cur->i_pos + i_name < p_cur->i_end && p_cur->p[p_cur->i_pos + i_name] == ':') {
            std::string_view s_word(p_cur->p + p_cur->i_pos, i_name);
            uint16_t w_reg = Qel64_Intel64_Encoder_RegisterByName(s_word.data(), s_word.size());
            if (QEL64_REG_CLASS(w_reg) == QEL64_RC_SEG) {
                p_op->s_op.w_seg = w_reg;
                *pb_memory = true;
                p_cur->i_pos += i_name + 1;
                continue;
            }
            if (WordIs(s_word, "flat")) {
                p_cur->i_pos += i_name + 1;
                continue;
            }
        }
        int32_t i_term = -1;
        if (p_cur->Peek() == '[') {
            p_cur->i_pos++;
            *pb_memory = true;
            size_ptr(p_cur, p_op);
            if (!operand_terms(s_text, p_op, ']', pb_memory, pb_offset, &i_term))
                return false;
            if (!p_cur->Eat(']')) {
                Error(p_asm, p_cur->Here(), "']' expected");
                return false;
            }
            if (i_term < 0)
                i_term = NumberExpr(p_asm, 0);
        } else {
            size_t i_at = p_cur->i_pos;
            i_term = ParseOperandExpr(p_asm, p_cur, pb_offset);
            if (i_term < 0)
                return false;
            if (p_cur->i_pos == i_at) {
                Error(p_asm, p_cur->Here(), "bad operand");
                return false;
            }
        }
        *pi_sum = *pi_sum < 0 ? i_term : NewExpr(p_asm, X_ADD, *pi_sum, i_term, 0);
    }
}

size_t skip_blanks(const Cursor &s_cur, size_t i) {
    while (i < s_cur.i_end && (s_cur.p[i] == ' ' || s_cur.p[i] == '\t'))
        i++;
    return i;
}

/* The length of the name at the cursor when the operand is that name
 * alone and the expression parser reads it as a symbol (not a register, a
 * size word, offset, short or "."; no specifier, nothing after it); else 0. */
size_t lone_symbol(const Cursor &s_cur) {
    size_t i_name = s_cur.NameLength();
    if (i_name == 0 || skip_blanks(s_cur, s_cur.i_pos + i_name) != s_cur.i_end)
        return 0;
    const char *p_name = s_cur.p + s_cur.i_pos;
    std::string_view s_name(p_name, i_name);
    if (s_name == "." || Qel64_Intel64_Encoder_RegisterByName(p_name, i_name) != QEL64_REG_NONE ||
        Qel64_Intel64_Encoder_SizeWord(p_name, i_name) != 0 || WordIs(s_name, "offset") ||
        WordIs(s_name, "short"))
        return 0;
    return i_name;
}

/* One operand, the cursor at its start; it ends at ',' or the end. */
bool parse_operand(const OperandText &s_text, AsmOperand *p_op) {
    Assembler *p_asm = s_text.p_asm;
    Cursor *p_cur = s_text.p_cur;
    std::memset(&p_op->s_op, 0, sizeof p_op->s_op);
    p_cur->SkipSpace();
    p_op->i_column = p_cur->i_pos + 1;
    Place s_place = p_cur->Here();
    bool b_memory = false, b_offset = false;
    int32_t i_sum = -1;
    size_t i_name = lone_symbol(*p_cur);
    if (i_name > 0) {
        /* a symbol alone (jmp .L5, call memcpy): its expression as the
           expression parser makes it, without the walk through the terms */
        i_sum = OperandSymbolExpr(p_asm, p_cur, p_cur->i_pos, i_name);
        if (i_sum < 0)
            return false;
        p_cur->SkipSpace();
    } else {
        size_ptr(p_cur, p_op);
        if (!operand_terms(s_text, p_op, '\0', &b_memory, &b_offset, &i_sum))
            return false;
    }
    if (i_sum < 0) {
        Error(p_asm, p_cur->Here(), "operand expected");
        return false;
    }
    const Expr &s_sum = p_asm->exprs[static_cast<size_t>(i_sum)];
    if (!b_memory && p_op->s_op.b_size == 0 && s_sum.b_op == X_REG) {
        uint16_t w_reg = static_cast<uint16_t>(s_sum.i_value);
        if (QEL64_REG_CLASS(w_reg) == QEL64_RC_RIP) {
            Error(p_asm, s_place, "rip is only a memory base");
            return false;
        }
        p_op->s_op.b_kind = QEL64_OPERAND_REG;
        p_op->s_op.w_reg = w_reg;
        return true;
    }
    Terms s_terms;
    int32_t i_rest = take_registers(p_asm, i_sum, 1, &s_terms, s_place);
    if (s_terms.b_failed)
        return false;
    p_op->u_scale_column = s_terms.u_scale_column;
    Value s_value = EvalNow(p_asm, i_rest);
    bool b_known = s_value.b_kind == V_CONST;
    if (!b_memory && s_terms.i_registers == 0) {
        const bool b_named =
            b_known && p_asm->exprs[static_cast<size_t>(i_sum)].b_op != X_NUM && NamesEqvValue(p_asm, i_sum);
        if (b_offset || (!b_named && (b_known || !IsSymbolPlusConstant(p_asm, i_rest)))) {
            p_op->s_op.b_kind = QEL64_OPERAND_IMM;
        } else if (s_text.b_branch && p_op->s_op.b_size == 0) {
            p_op->s_op.b_kind = QEL64_OPERAND_REL;
            p_op->i_expr = i_rest;
            return true;
        } else {
            p_op->s_op.b_kind = QEL64_OPERAND_MEM;
        }
        if (p_op->s_op.b_kind == QEL64_OPERAND_IMM) {
            if (b_known && s_text.b_branch && !b_offset) {
                /* jmp 0x10: a branch to an address */
                p_op->s_op.b_kind = QEL64_OPERAND_REL;
                p_op->i_expr = i_rest;
                return true;
            }
            p_op->s_op.b_size = 0;
            if (b_known)
                p_op->s_op.i_value = s_value.i_value;
            else
                p_op->i_expr = i_rest;
            return true;
        }
    }
    p_op->s_op.b_kind = QEL64_OPERAND_MEM;
    p_op->s_op.w_base = s_terms.w_base;
    p_op->s_op.w_index = s_terms.w_index;
    p_op->s_op.b_scale = s_terms.b_scale;
    if (QEL64_REG_NUMBER(s_terms.w_index) == ENC_NUM_RSP && s_terms.b_scale == 1 &&
        QEL64_REG_CLASS(s_terms.w_index) != QEL64_RC_RIP && s_terms.w_base != QEL64_REG_NONE &&
        QEL64_REG_NUMBER(s_terms.w_base) != ENC_NUM_RSP) {
        /* [rax + rsp]: rsp cannot be an index, so, as GNU as does, it becomes
           the base and the register before it the index */
        p_op->s_op.w_base = s_terms.w_index;
        p_op->s_op.w_index = s_terms.w_base;
    }
    if (b_known)
        p_op->s_op.i_value = s_value.i_value;
    else
        p_op->i_expr = i_rest;
    return true;
}

/* ---- The common operand shapes, read straight ---------------------------------------- */

/* A number as ScanNumber reads it, for the shapes it takes without a
 * question: decimal without a leading zero, or 0x hex, of at most 15
 * digits, and no name character after it (1b, 1f, 10h and the like go the
 * general way). */
bool plain_number(const Cursor &s_cur, size_t *pi_at, uint64_t *pu_value) {
    size_t i = *pi_at;
    const char *p = s_cur.p;
    if (i >= s_cur.i_end || p[i] < '0' || p[i] > '9')
        return false;
    uint64_t u_value = 0;
    size_t i_digits = 0;
    if (p[i] == '0' && i + 2 < s_cur.i_end && (p[i + 1] == 'x' || p[i + 1] == 'X')) {
        for (i += 2; i < s_cur.i_end; i++, i_digits++) {
            char c = p[i];
            unsigned u_digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                               : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                               : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                                      : 16u;
            if (u_digit == 16)
                break;
            u_value = u_value << 4 | u_digit;
        }
    } else {
        if (p[i] == '0' && i + 1 < s_cur.i_end && p[i + 1] >= '0' && p[i + 1] <= '9')
            return false; /* octal */
        for (; i < s_cur.i_end && p[i] >= '0' && p[i] <= '9'; i++, i_digits++)
            u_value = u_value * 10 + static_cast<uint64_t>(p[i] - '0');
    }
    if (i_digits == 0 || i_digits > 15 || (i < s_cur.i_end && IsNameChar(p[i])))
        return false;
    *pi_at = i;
    *pu_value = u_value;
    return true;
}

/* The register named at i (not st, whose "(i)" the general way reads), or
 * QEL64_REG_NONE; *pi_at past it. */
uint16_t plain_register(const Cursor &s_cur, size_t *pi_at) {
    Cursor s_name = s_cur;
    s_name.i_pos = *pi_at;
    size_t i_name = s_name.NameLength();
    if (i_name == 0)
        return QEL64_REG_NONE;
    uint16_t w_reg = Qel64_Intel64_Encoder_RegisterByName(s_cur.p + *pi_at, i_name);
    if (w_reg == QEL64_REG(QEL64_RC_ST, 0))
        return QEL64_REG_NONE;
    if (w_reg != QEL64_REG_NONE)
        *pi_at += i_name;
    return w_reg;
}

/* The terms between "[" and "]": registers (reg, reg*N, N*reg) and numbers
 * added or subtracted, as take_registers and EvalNow make of them; false
 * for anything else, or anything the general way reports. */
bool plain_address(const Cursor &s_cur, size_t *pi_at, AsmOperand *p_op, uint64_t *pu_disp) {
    size_t i = *pi_at;
    uint16_t w_base = QEL64_REG_NONE, w_index = QEL64_REG_NONE;
    uint8_t b_scale = 0;
    int i_terms = 0;
    bool b_minus = false;
    for (;;) {
        i = skip_blanks(s_cur, i);
        if (i < s_cur.i_end && (s_cur.p[i] == '-' || s_cur.p[i] == '+')) {
            /* a sign of the term: numbers only */
            if (s_cur.p[i] == '-')
                b_minus = !b_minus;
            i = skip_blanks(s_cur, i + 1);
        }
        uint64_t u_value = 0;
        size_t i_number_at = i;
        uint16_t w_reg = QEL64_REG_NONE;
        uint8_t b_term_scale = 0;
        uint32_t u_scale_column = 0;
        if (plain_number(s_cur, &i, &u_value)) {
            size_t i_after = skip_blanks(s_cur, i);
            if (i_after < s_cur.i_end && s_cur.p[i_after] == '*') {
                size_t i_reg = skip_blanks(s_cur, i_after + 1);
                w_reg = plain_register(s_cur, &i_reg);
                if (w_reg == QEL64_REG_NONE)
                    return false;
                b_term_scale = static_cast<uint8_t>(u_value);
                if (u_value != 1 && u_value != 2 && u_value != 4 && u_value != 8)
                    return false;
                u_scale_column = static_cast<uint32_t>(i_number_at + 1);
                i = i_reg;
            } else if (u_value > 0xffffffffu) {
                return false;
            } else {
                *pu_disp += b_minus ? 0 - u_value : u_value;
            }
        } else {
            w_reg = plain_register(s_cur, &i);
            if (w_reg == QEL64_REG_NONE)
                return false;
            size_t i_after = skip_blanks(s_cur, i);
            if (i_after < s_cur.i_end && s_cur.p[i_after] == '*') {
                size_t i_scale = skip_blanks(s_cur, i_after + 1);
                size_t i_scale_at = i_scale;
                if (!plain_number(s_cur, &i_scale, &u_value) ||
                    (u_value != 1 && u_value != 2 && u_value != 4 && u_value != 8))
                    return false;
                b_term_scale = static_cast<uint8_t>(u_value);
                u_scale_column = static_cast<uint32_t>(i_scale_at + 1);
                i = i_scale;
            }
        }
        if (w_reg != QEL64_REG_NONE) {
            /* the rules of take_registers, their errors left to it */
            if (b_minus || !is_address_register(w_reg))
                return false;
            bool b_rip = QEL64_REG_CLASS(w_reg) == QEL64_RC_RIP;
            if (b_term_scale != 0) {
                if (b_rip || w_index != QEL64_REG_NONE)
                    return false;
                w_index = w_reg;
                b_scale = b_term_scale;
                p_op->u_scale_column = u_scale_column;
            } else if (w_base == QEL64_REG_NONE) {
                w_base = w_reg;
            } else {
                if (b_rip || QEL64_REG_CLASS(w_base) == QEL64_RC_RIP || w_index != QEL64_REG_NONE)
                    return false;
                w_index = w_reg;
                b_scale = 1;
            }
        }
        i_terms++;
        i = skip_blanks(s_cur, i);
        if (i >= s_cur.i_end || i_terms > 4)
            return false;
        char c = s_cur.p[i];
        if (c == ']')
            break;
        if (c != '+' && c != '-')
            return false;
        b_minus = c == '-';
        i++;
    }
    p_op->s_op.b_kind = QEL64_OPERAND_MEM;
    p_op->s_op.w_base = w_base;
    p_op->s_op.w_index = w_index;
    p_op->s_op.b_scale = b_scale;
    if (QEL64_REG_NUMBER(w_index) == ENC_NUM_RSP && b_scale == 1 &&
        QEL64_REG_CLASS(w_index) != QEL64_RC_RIP && w_base != QEL64_REG_NONE &&
        QEL64_REG_NUMBER(w_base) != ENC_NUM_RSP) {
        /* [rax + rsp]: as parse_operand swaps them */
        p_op->s_op.w_base = w_index;
        p_op->s_op.w_index = w_base;
    }
    *pi_at = i + 1;
    return true;
}

/* The operand [s_cur.i_pos, s_cur.i_end) when it is one of the shapes
 * compilers write most (a register; a number; [SIZE PTR] [N][terms] with
 * registers and numbers), with the same result as parse_operand, which
 * reads every other shape, and every error, itself; nothing is changed
 * when this returns false. */
bool plain_operand(const Cursor &s_cur, bool b_branch, AsmOperand *p_op) {
    size_t i = skip_blanks(s_cur, s_cur.i_pos);
    size_t i_column = i + 1;
    AsmOperand s_op;
    std::memset(&s_op.s_op, 0, sizeof s_op.s_op);
    s_op.i_column = i_column;
    bool b_sized = false;
    uint64_t u_value = 0;
    if (i < s_cur.i_end && IsNameStart(s_cur.p[i])) {
        Cursor s_name = s_cur;
        s_name.i_pos = i;
        size_t i_name = s_name.NameLength();
        uint8_t b_size = Qel64_Intel64_Encoder_SizeWord(s_cur.p + i, i_name);
        if (b_size != 0) {
            size_t i_ptr = skip_blanks(s_cur, i + i_name);
            s_name.i_pos = i_ptr;
            size_t i_ptr_name = s_name.NameLength();
            if (!WordIs(std::string_view(s_cur.p + i_ptr, i_ptr_name), "ptr"))
                return false;
            s_op.s_op.b_size = b_size;
            b_sized = true;
            i = skip_blanks(s_cur, i_ptr + i_ptr_name);
        } else {
            uint16_t w_reg = plain_register(s_cur, &i);
            if (w_reg == QEL64_REG_NONE || QEL64_REG_CLASS(w_reg) == QEL64_RC_RIP ||
                skip_blanks(s_cur, i) != s_cur.i_end)
                return false;
            s_op.s_op.b_kind = QEL64_OPERAND_REG;
            s_op.s_op.w_reg = w_reg;
            *p_op = s_op;
            return true;
        }
    }
    uint64_t u_disp = 0;
    bool b_minus = false;
    size_t i_sign = i;
    if (i < s_cur.i_end && s_cur.p[i] == '-') {
        b_minus = true;
        i = skip_blanks(s_cur, i + 1);
    }
    if (plain_number(s_cur, &i, &u_value)) {
        u_disp = b_minus ? 0 - u_value : u_value;
        i = skip_blanks(s_cur, i);
        if (i == s_cur.i_end) {
            /* a number alone: an immediate (a branch to a number goes the general way) */
            if (b_sized || b_branch)
                return false;
            s_op.s_op.b_kind = QEL64_OPERAND_IMM;
            s_op.s_op.i_value = static_cast<int64_t>(u_disp);
            *p_op = s_op;
            return true;
        }
        if (u_value > 0xffffffffu)
            return false;
    } else if (b_minus || i != i_sign) {
        return false;
    }
    if (i >= s_cur.i_end || s_cur.p[i] != '[')
        return false;
    i++;
    if (!plain_address(s_cur, &i, &s_op, &u_disp) || skip_blanks(s_cur, i) != s_cur.i_end)
        return false;
    s_op.s_op.i_value = static_cast<int64_t>(u_disp);
    *p_op = s_op;
    return true;
}

/* GCC's output without -masm=intel is said once, at its first line. */
void ReportAtt(Assembler *p_asm, const Place &s_place) {
    if (p_asm->b_att_reported) {
        p_asm->i_errors++;
        return;
    }
    p_asm->b_att_reported = true;
    Error(p_asm, s_place,
          "AT&T syntax is not supported: qelasm reads Intel syntax only (compile with -masm=intel)");
}

/* Whether an operand names a register as AT&T syntax does (%eax): GCC's
 * output without -masm=intel. */
bool att_register(const Cursor &s_cur) {
    for (size_t i = s_cur.i_pos; i + 1 < s_cur.i_end; i++) {
        const void *p_percent = std::memchr(s_cur.p + i, '%', s_cur.i_end - 1 - i);
        if (p_percent == nullptr)
            return false;
        i = static_cast<size_t>(static_cast<const char *>(p_percent) - s_cur.p);
        size_t k = i + 1;
        while (k < s_cur.i_end && IsNameChar(s_cur.p[k]))
            k++;
        if (Qel64_Intel64_Encoder_RegisterByName(s_cur.p + i + 1, k - i - 1) != QEL64_REG_NONE)
            return true;
    }
    return false;
}

/* The characters the search for an operand's end looks at. */
constexpr CharSet kOperandEndChars("'[(]),");

/* The operand's end: a comma outside brackets, parentheses and quotes, or
 * the statement's. Its own function, so that its loop is compiled alike
 * whatever the statement code around it. */
[[gnu::noinline]] size_t operand_end(const Cursor &s_cur) {
    size_t i_end = s_cur.i_pos;
    int i_depth = 0;
    while (i_end < s_cur.i_end) {
        char c = s_cur.p[i_end];
        if (!kOperandEndChars.b_in[static_cast<unsigned char>(c)]) {
            i_end++;
            continue;
        }
        if (c == '\'') {
            i_end += (i_end + 1 < s_cur.i_end && s_cur.p[i_end + 1] == '\\') ? 3 : 2;
            continue;
        }
        if (c == '[' || c == '(')
            i_depth++;
        else if (c == ']' || c == ')')
            i_depth--;
        else if (c == ',' && i_depth <= 0)
            break;
        i_end++;
    }
    return std::min(i_end, s_cur.i_end);
}

/* Splits the operands at top-level commas and parses each. */
int parse_operands(const OperandText &s_text, AsmOperand *p_ops) {
    Cursor *p_cur = s_text.p_cur;
    int i_count = 0;
    p_cur->SkipSpace();
    if (p_cur->AtEnd())
        return 0;
    for (;;) {
        if (i_count == QEL64_ENC_MAX_VEX_OPERANDS) {
            Error(s_text.p_asm, p_cur->Here(), "more than four operands");
            return -1;
        }
        size_t i_end = operand_end(*p_cur);
        Cursor s_operand = *p_cur;
        s_operand.i_end = i_end;
        if (att_register(s_operand)) {
            ReportAtt(s_text.p_asm, s_operand.Here());
            return -1;
        }
        OperandText s_one = s_text;
        s_one.p_cur = &s_operand;
        if (plain_operand(s_operand, s_text.b_branch, &p_ops[i_count]))
            s_operand.i_pos = s_operand.i_end;
        else if (!parse_operand(s_one, &p_ops[i_count]))
            return -1;
        s_operand.SkipSpace();
        if (!s_operand.AtEnd()) {
            Error(s_text.p_asm, s_operand.Here(), "',' or end of line expected");
            return -1;
        }
        i_count++;
        p_cur->i_pos = i_end;
        if (p_cur->AtEnd())
            return i_count;
        p_cur->i_pos++; /* the comma */
    }
}

/* The encoder's error at the place it concerns. */
void report(Assembler *p_asm, const Cursor &s_cur, const Qel64_Intel64_EncodeError &s_error,
            const AsmOperand *p_ops, int i_operands, size_t i_mnemonic_at, size_t i_prefix_at) {
    size_t i_column = i_mnemonic_at + 1;
    int i_operand = s_error.i_operand;
    if (s_error.i_code == QEL64_ENC_ERR_PREFIX && i_prefix_at != SIZE_MAX)
        i_column = i_prefix_at + 1;
    else if (s_error.i_code == QEL64_ENC_ERR_SCALE && i_operand >= 0 && p_ops[i_operand].u_scale_column)
        i_column = p_ops[i_operand].u_scale_column;
    else if (i_operand >= 0 && i_operand < i_operands)
        i_column = p_ops[i_operand].i_column;
    Error(p_asm, s_cur.At(i_column - 1), "%s", s_error.str_text);
}

struct Encoded {
    uint8_t b_bytes[QEL64_ENC_MAX_BYTES];
    int i_length = 0;
    int i_form = -1;
};

/* The encoder's answer for the operands, an unknown immediate (index
 * i_unknown_imm, -1 none) tried at each stand-in value, widest first. */
int encode_operands(Assembler *p_asm, int i_head, int i_prefixes, Qel64_Intel64_Operand *p_ops,
                    int i_operands, int i_unknown_imm, int i_options, Encoded *p_out,
                    Qel64_Intel64_EncodeError *p_error) {
    int i_result = QEL64_ENC_OK;
    Qel64_Intel64_EncodeError s_first;
    for (size_t k = 0; k < sizeof s_unknown_immediates / sizeof s_unknown_immediates[0]; k++) {
        if (i_unknown_imm >= 0)
            p_ops[i_unknown_imm].i_value = s_unknown_immediates[k];
        i_result = Qel64_Intel64_Encoder_EncodeForm(p_asm->p_enc, i_head, i_prefixes, p_ops, i_operands, 0,
                                                    i_options, p_out->b_bytes, &p_out->i_length,
                                                    &p_out->i_form, k == 0 ? p_error : &s_first);
        if (i_result == QEL64_ENC_OK || i_unknown_imm < 0)
            return i_result;
    }
    return i_result;
}

/* A lone branch target (jmp/jcc/call sym, its stand-in target zero)
 * encodes to bytes that depend on the head, the prefixes, the options and
 * the operand as written alone: each head keeps the last one it gave, so
 * the branches of a program take the full match once per mnemonic. */
int encode_branch(Assembler *p_asm, int i_head, int i_prefixes, Qel64_Intel64_Operand *p_op, int i_options,
                  Encoded *p_out, Qel64_Intel64_EncodeError *p_error) {
    if (p_asm->branch_slots.empty())
        p_asm->branch_slots.assign(Qel64_Intel64_Encoder_HandleCount(p_asm->p_enc), 0);
    uint16_t &w_slot = p_asm->branch_slots[static_cast<size_t>(i_head)];
    if (w_slot == 0) {
        if (p_asm->branch_encodings.size() >= UINT16_MAX)
            return encode_operands(p_asm, i_head, i_prefixes, p_op, 1, -1, i_options, p_out, p_error);
        p_asm->branch_encodings.emplace_back();
        w_slot = static_cast<uint16_t>(p_asm->branch_encodings.size());
    }
    BranchEncoding &s_kept =
        p_asm->branch_encodings[w_slot - 1u][(i_options & QEL64_ENCODE_REL_LONG) ? 1 : 0];
    if (s_kept.i_prefixes == i_prefixes && std::memcmp(&s_kept.s_op, p_op, sizeof *p_op) == 0) {
        std::memcpy(p_out->b_bytes, s_kept.b_bytes, sizeof p_out->b_bytes);
        p_out->i_length = s_kept.i_length;
        p_out->i_form = s_kept.i_form;
        return QEL64_ENC_OK;
    }
    int i_result = encode_operands(p_asm, i_head, i_prefixes, p_op, 1, -1, i_options, p_out, p_error);
    if (i_result == QEL64_ENC_OK) {
        s_kept.s_op = *p_op;
        s_kept.i_prefixes = i_prefixes;
        s_kept.i_length = p_out->i_length;
        s_kept.i_form = p_out->i_form;
        std::memcpy(s_kept.b_bytes, p_out->b_bytes, sizeof s_kept.b_bytes);
    }
    return i_result;
}

/* Encodes with stand-ins for the unknown values. */
int encode(Assembler *p_asm, int i_head, int i_prefixes, AsmOperand *p_ops, int i_operands, int i_options,
           Encoded *p_out, Qel64_Intel64_EncodeError *p_error) {
    Qel64_Intel64_Operand s_ops[QEL64_ENC_MAX_VEX_OPERANDS];
    int i_unknown_imm = -1;
    for (int i = 0; i < i_operands; i++) {
        s_ops[i] = p_ops[i].s_op;
        if (p_ops[i].i_expr < 0)
            continue;
        if (s_ops[i].b_kind == QEL64_OPERAND_MEM)
            s_ops[i].i_value = k_unknown_displacement;
        else if (s_ops[i].b_kind == QEL64_OPERAND_REL)
            s_ops[i].i_value = 0;
        else
            i_unknown_imm = i;
    }
    if (i_operands == 1 && s_ops[0].b_kind == QEL64_OPERAND_REL && p_ops[0].i_expr >= 0)
        return encode_branch(p_asm, i_head, i_prefixes, &s_ops[0], i_options, p_out, p_error);
    return encode_operands(p_asm, i_head, i_prefixes, s_ops, i_operands, i_unknown_imm, i_options, p_out,
                           p_error);
}

/* The fixups of the unknown fields of an encoded instruction. */
void add_fixups(Assembler *p_asm, const AsmOperand *p_ops, int i_operands, const Encoded &s_enc,
                uint32_t u_frag, uint32_t u_start, const Place &s_line, const char *pstr_what) {
    Qel64EncFields s_fields;
    Qel64_Intel64_Encoder_FormFields(p_asm->p_enc, s_enc.i_form, s_enc.i_length, &s_fields);
    for (int i = 0; i < i_operands; i++) {
        if (p_ops[i].i_expr < 0)
            continue;
        Fixup s_fixup;
        s_fixup.u_frag = u_frag;
        s_fixup.i_expr = p_ops[i].i_expr;
        s_fixup.pstr_what = pstr_what;
        s_fixup.s_place = s_line;
        s_fixup.s_place.u_column = static_cast<uint32_t>(p_ops[i].i_column);
        if (p_ops[i].s_op.b_kind == QEL64_OPERAND_MEM && s_fields.i_at[i] >= 0) {
            /* a memory offset (movabs eax, DWORD PTR [sym]: a1 + 8 bytes) */
            s_fixup.u_offset = u_start + static_cast<uint32_t>(s_fields.i_at[i]);
            s_fixup.b_size = s_fields.b_size[i];
            s_fixup.b_signed = 0;
            s_fixup.b_pcrel = 0;
            s_fixup.b_to_end = static_cast<uint8_t>(s_enc.i_length - s_fields.i_at[i]);
            s_fixup.b_field_at = static_cast<uint8_t>(s_fields.i_at[i]);
        } else if (p_ops[i].s_op.b_kind == QEL64_OPERAND_MEM) {
            s_fixup.u_offset = u_start + static_cast<uint32_t>(s_fields.i_disp32_at);
            s_fixup.b_size = 4;
            s_fixup.b_signed = 1;
            s_fixup.b_pcrel = QEL64_REG_CLASS(p_ops[i].s_op.w_base) == QEL64_RC_RIP ? 1 : 0;
            s_fixup.b_to_end = static_cast<uint8_t>(s_enc.i_length - s_fields.i_disp32_at);
            s_fixup.b_field_at = static_cast<uint8_t>(s_fields.i_disp32_at);
        } else {
            s_fixup.u_offset = u_start + static_cast<uint32_t>(s_fields.i_at[i]);
            s_fixup.b_size = s_fields.b_size[i];
            s_fixup.b_signed = s_fields.b_signed[i];
            s_fixup.b_pcrel = s_fields.b_relative[i];
            s_fixup.b_to_end = static_cast<uint8_t>(s_enc.i_length - s_fields.i_at[i]);
            s_fixup.b_field_at = static_cast<uint8_t>(s_fields.i_at[i]);
            s_fixup.b_branch = p_ops[i].s_op.b_kind == QEL64_OPERAND_REL ? 1 : 0;
        }
        p_asm->fixups.push_back(s_fixup);
    }
}

/* The mnemonic of a chain head, kept once for the messages of fixups. */
const char *head_name(Assembler *p_asm, int i_head) {
    if (p_asm->head_names.empty())
        p_asm->head_names.assign(Qel64_Intel64_Encoder_HandleCount(p_asm->p_enc), nullptr);
    const char *&pstr_kept = p_asm->head_names[static_cast<size_t>(i_head)];
    if (pstr_kept == nullptr && i_head >= p_asm->p_enc->i_forms) {
        pstr_kept = Qel64_Intel64_Encoder_VexName(p_asm->p_enc, i_head);
    } else if (pstr_kept == nullptr) {
        Qel64_Intel64db_FileRecord s_rec;
        std::string str_name = "?";
        if (Qel64_Intel64_DBReader_GetRecord(&p_asm->p_enc->s_db, i_head, &s_rec) == QEL64_DBREADER_OK) {
            const char *pstr = reinterpret_cast<const char *>(s_rec.str_instruction);
            str_name.assign(pstr, strnlen(pstr, sizeof s_rec.str_instruction));
        }
        p_asm->mnemonic_names.push_back(std::move(str_name));
        pstr_kept = p_asm->mnemonic_names.back().c_str();
    }
    return pstr_kept;
}

bool has_relative_form(Assembler *p_asm, int i_head) {
    if (p_asm->head_relative.empty())
        p_asm->head_relative.assign(Qel64_Intel64_Encoder_HandleCount(p_asm->p_enc), -1);
    int8_t &b_known = p_asm->head_relative[static_cast<size_t>(i_head)];
    if (b_known < 0)
        b_known = Qel64_Intel64_Encoder_HasRelativeForm(p_asm->p_enc, i_head) ? 1 : 0;
    return b_known != 0;
}

uint64_t text_hash(const char *p, size_t i_length) {
    return HashLine(p, i_length);
}

/* A text is looked for, and kept, within this many slots of its own: texts
 * made to collide only cost these probes. */
constexpr size_t k_cache_probes = 8;

const StatementCache::Entry *cache_find(const StatementCache &s_cache, const char *p_text, uint32_t u_length,
                                        uint64_t u_hash) {
    size_t i_mask = s_cache.s_slots.size() - 1;
    StatementCache::Slot u_tag = StatementCache::Tag(u_hash);
    constexpr StatementCache::Slot k_entry_mask = (StatementCache::Slot{1} << StatementCache::kEntryBits) - 1;
    size_t i = u_hash & i_mask;
    for (size_t k = 0; k < k_cache_probes; k++, i = (i + 1) & i_mask) {
        StatementCache::Slot u_slot = s_cache.s_slots[i];
        if (u_slot == 0)
            return nullptr;
        if ((u_slot & ~k_entry_mask) != u_tag)
            continue;
        const StatementCache::Entry &s_entry = s_cache.s_entries[(u_slot & k_entry_mask) - 1];
        if (s_entry.u_length == u_length && std::memcmp(s_entry.p_text, p_text, u_length) == 0)
            return &s_entry;
    }
    return nullptr;
}

/* Keeps an entry in a free slot near its own; false when its probe run is
 * full (the text is then not kept). */
bool cache_place(StatementCache *p_cache, uint64_t u_hash, uint32_t u_entry) {
    size_t i_mask = p_cache->s_slots.size() - 1;
    size_t i = u_hash & i_mask;
    for (size_t k = 0; k < k_cache_probes; k++, i = (i + 1) & i_mask) {
        if (p_cache->s_slots[i] == 0) {
            p_cache->s_slots[i] = StatementCache::Tag(u_hash) | u_entry;
            return true;
        }
    }
    return false;
}

/* Keeps the text that was looked for and missed with its bytes; a copy of
 * the text in p_names when the source may be given back (else nullptr). */
void cache_add(StatementCache *p_cache, TextArena *p_names, const uint8_t *pb_bytes, int i_bytes) {
    if (p_cache->s_entries.size() >= StatementCache::kMaxEntries)
        return;
    if (2 * (p_cache->s_entries.size() + 1) > p_cache->s_slots.size()) {
        std::vector<StatementCache::Slot> s_old(p_cache->s_slots.size() * 2);
        s_old.swap(p_cache->s_slots);
        for (size_t i = 0; i < p_cache->s_entries.size(); i++) {
            const StatementCache::Entry &s_entry = p_cache->s_entries[i];
            cache_place(p_cache, text_hash(s_entry.p_text, s_entry.u_length), static_cast<uint32_t>(i + 1));
        }
    }
    if (!cache_place(p_cache, p_cache->u_missed_hash, static_cast<uint32_t>(p_cache->s_entries.size() + 1)))
        return;
    if (p_names != nullptr)
        p_cache->p_missed =
            p_names->Keep(std::string_view(p_cache->p_missed, p_cache->u_missed_length)).data();
    p_cache->s_entries.push_back({p_cache->p_missed, static_cast<uint32_t>(p_cache->s_bytes.size()),
                                  p_cache->u_missed_length, static_cast<uint8_t>(i_bytes)});
    p_cache->s_bytes.insert(p_cache->s_bytes.end(), pb_bytes, pb_bytes + i_bytes);
}

/* Whether this statement goes through the cache (see StatementCache):
 * counts the lookup, and at a window's end decides the next windows. */
bool cache_in_use(StatementCache *p_cache) {
    if (p_cache->u_off_left > 0) {
        p_cache->u_off_left--;
        return false;
    }
    if (++p_cache->u_lookups == StatementCache::kWindow) {
        /* this lookup ends the window: its hit (or not) counts in the next */
        if (p_cache->u_hits * StatementCache::kMinHitShare < p_cache->u_lookups) {
            p_cache->u_off_left = StatementCache::kWindow * p_cache->u_off_windows;
            p_cache->u_off_windows = std::min(2 * p_cache->u_off_windows + 1, StatementCache::kMaxOffWindows);
        } else {
            p_cache->u_off_windows = StatementCache::kOffWindows;
        }
        p_cache->u_lookups = 0;
        p_cache->u_hits = 0;
    }
    return true;
}

/* The statement at the cursor from the cache: its bytes appended and
 * listed, true; false when its text was not seen (then noted as missed
 * when it may be kept, in StatementCache::p_missed: the statement keeps
 * no state of the cache of its own, so that one that does not look (text
 * that does not repeat) pays for none of it). */
bool cached_statement(Assembler *p_asm, const Cursor &s_cur, uint32_t u_frag, uint32_t u_begin) {
    size_t i_start = s_cur.i_pos, i_end = s_cur.i_end;
    while (i_end > i_start && (s_cur.p[i_end - 1] == ' ' || s_cur.p[i_end - 1] == '\t'))
        i_end--;
    if (i_end - i_start > UINT16_MAX)
        return false;
    StatementCache &s_cache = p_asm->s_cache;
    const char *p_text = s_cur.p + i_start;
    auto u_length = static_cast<uint16_t>(i_end - i_start);
    uint64_t u_hash = text_hash(p_text, u_length);
    if (const StatementCache::Entry *p_seen = cache_find(s_cache, p_text, u_length, u_hash)) {
        s_cache.u_hits++;
        EmitBytes(p_asm, s_cache.s_bytes.data() + p_seen->u_at, p_seen->b_bytes);
        ListStatement(p_asm, s_cur.At(i_start), p_asm->s_line_text, u_frag, u_begin, p_seen->b_bytes);
        return true;
    }
    s_cache.p_missed = p_text;
    s_cache.u_missed_length = u_length;
    s_cache.u_missed_hash = u_hash;
    return false;
}

/* The instructions whose third operand is xmm0 and written nowhere: GNU as
 * takes them with it written out (blendvps xmm1, xmm2, xmm0) or left out,
 * and the table has the two-operand forms. */
bool implied_xmm0(const char *pstr_mnemonic) {
    static const char *const pstr_names[] = {"blendvps", "blendvpd", "pblendvb", "sha256rnds2"};
    for (const char *pstr : pstr_names)
        if (std::strcmp(pstr, pstr_mnemonic) == 0)
            return true;
    return false;
}

/* NASM's data words, kept for sources written for them: db takes strings. */
struct DataWord {
    std::string_view s_word;
    unsigned u_bytes;
};
constexpr DataWord s_data_words[] = {{"db", 1}, {"dw", 2}, {"dd", 4}, {"dq", 8}};

bool data_word(Assembler *p_asm, Cursor *p_cur, std::string_view s_word) {
    if (s_word.size() != 2 || (s_word[0] | 0x20) != 'd')
        return false; /* every data word is d and one letter */
    for (const DataWord &s_data : s_data_words) {
        if (!WordIs(s_word, s_data.s_word))
            continue;
        for (;;) {
            p_cur->SkipSpace();
            Place s_place = p_cur->Here();
            if (p_cur->Peek() == '"') {
                if (s_data.u_bytes != 1) {
                    Error(p_asm, s_place, "a quoted string is taken by db only");
                    return true;
                }
                std::string str_bytes;
                p_cur->i_pos++;
                while (!p_cur->AtEnd() && p_cur->Peek() != '"') {
                    char c = p_cur->Peek();
                    p_cur->i_pos++;
                    str_bytes += c == '\\' && !p_cur->AtEnd() ? static_cast<char>(ScanEscape(p_cur)) : c;
                }
                if (p_cur->AtEnd()) {
                    Error(p_asm, s_place, "string without its closing '\"'");
                    return true;
                }
                p_cur->i_pos++;
                EmitBytes(p_asm, reinterpret_cast<const uint8_t *>(str_bytes.data()), str_bytes.size());
            } else {
                int32_t i_expr = ParseExpr(p_asm, p_cur);
                if (i_expr < 0)
                    return true;
                EmitValue(p_asm, i_expr, s_data.u_bytes, s_place, s_data.s_word.data());
            }
            p_cur->SkipSpace();
            if (p_cur->AtEnd())
                return true;
            if (!p_cur->Eat(',')) {
                Error(p_asm, p_cur->Here(), "',' or end of line expected");
                return true;
            }
        }
    }
    return false;
}

} // namespace

void Instruction(Assembler *p_asm, Cursor *p_cur) {
    LineBeforeInstruction(p_asm);
    size_t i_start = p_cur->i_pos;
    uint32_t u_frag = DataFrag(p_asm);
    uint32_t u_begin = p_asm->frags[u_frag].u_size;
    p_asm->s_cache.p_missed = nullptr;
    if (cache_in_use(&p_asm->s_cache) && cached_statement(p_asm, *p_cur, u_frag, u_begin))
        return;
    ExprMark s_mark = MarkExprs(p_asm);
    int i_prefixes = 0;
    size_t i_prefix_at = SIZE_MAX;
    size_t i_name = 0;
    int i_word_flag = 0; /* the prefix the mnemonic's word names, 0 none */
    for (;;) {
        p_cur->SkipSpace();
        i_name = p_cur->NameLength();
        if (i_name == 0) {
            Error(p_asm, p_cur->Here(), "mnemonic expected");
            return;
        }
        if (WordIs(std::string_view(p_cur->p + p_cur->i_pos, i_name), "rex64")) {
            /* rex64: a REX.W byte (48) before what follows, as GCC writes
               it in the TLS general-dynamic sequence ("rex64" alone, then
               call __tls_get_addr@PLT) */
            static const uint8_t b_rex_w = 0x48;
            EmitBytes(p_asm, &b_rex_w, 1);
            p_cur->i_pos += i_name;
            p_cur->SkipSpace();
            if (p_cur->AtEnd()) {
                ListStatement(p_asm, p_cur->At(i_start), p_asm->s_line_text, u_frag, u_begin, 1);
                return;
            }
            i_start = p_cur->i_pos;
            u_frag = DataFrag(p_asm);
            u_begin = p_asm->frags[u_frag].u_size;
            s_mark.u_symbol_refs =
                UINT64_MAX; /* the text's bytes are not the instruction's alone: not cached */
            continue;
        }
        int i_flag = Qel64_Intel64_Encoder_PrefixWord(p_cur->p + p_cur->i_pos, i_name);
        Cursor s_after = *p_cur;
        s_after.i_pos += i_name;
        s_after.SkipSpace();
        if (i_flag == 0 || s_after.AtEnd()) {
            i_word_flag = i_flag;
            break;
        }
        constexpr int k_repeats = QEL64_PREFIX_REP | QEL64_PREFIX_REPE | QEL64_PREFIX_REPNE;
        int i_kind = (i_flag & k_repeats) != 0 ? k_repeats : i_flag;
        if ((i_prefixes & i_kind) != 0) {
            Error(p_asm, p_cur->Here(), "a prefix of this kind is already written");
            return;
        }
        if (i_prefix_at == SIZE_MAX)
            i_prefix_at = p_cur->i_pos;
        i_prefixes |= i_flag;
        *p_cur = s_after;
    }
    size_t i_mnemonic_at = p_cur->i_pos;
    std::string_view s_word(p_cur->p + i_mnemonic_at, i_name);
    p_cur->i_pos += i_name;
    if (i_prefixes == 0 && data_word(p_asm, p_cur, s_word)) {
        ListStatement(p_asm, p_cur->At(i_start), p_asm->s_line_text, u_frag, u_begin,
                      p_asm->frags[u_frag].u_size - u_begin);
        return;
    }
    if (!p_cur->AtEnd() && p_cur->Peek() != ' ' && p_cur->Peek() != '\t') {
        Error(p_asm, p_cur->Here(), "bad character after the mnemonic");
        return;
    }
    int i_flag = i_word_flag;
    if (i_flag != 0 && i_prefixes == 0) {
        /* a prefix word alone is its byte, as GNU as writes it */
        uint8_t b_byte = Qel64_Intel64_Encoder_PrefixByte(i_flag);
        EmitBytes(p_asm, &b_byte, 1);
        ListStatement(p_asm, p_cur->At(i_start), p_asm->s_line_text, u_frag, u_begin, 1);
        return;
    }
    char str_mnemonic[ENC_TEXT_MNEMONIC_MAX];
    int i_head = -1;
    if (i_name < sizeof str_mnemonic) {
        for (size_t i = 0; i < i_name; i++) {
            char c = s_word[i];
            str_mnemonic[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        str_mnemonic[i_name] = '\0';
        i_head = Qel64_Intel64_Encoder_FindHandle(p_asm->p_enc, str_mnemonic);
    }
    if (i_head < 0) {
        if (att_register(*p_cur))
            ReportAtt(p_asm, p_cur->At(i_mnemonic_at));
        else
            Error(p_asm, p_cur->At(i_mnemonic_at), "unknown mnemonic '%.*s'", static_cast<int>(i_name),
                  s_word.data());
        return;
    }
    AsmOperand s_ops[QEL64_ENC_MAX_VEX_OPERANDS];
    OperandText s_text = {p_asm, p_cur, has_relative_form(p_asm, i_head)};
    int i_operands = parse_operands(s_text, s_ops);
    if (i_operands < 0)
        return;
    if (i_operands > QEL64_ENC_MAX_OPERANDS &&
        i_operands > Qel64_Intel64_Encoder_MostOperands(p_asm->p_enc, i_head)) {
        Error(p_asm, p_cur->At(s_ops[QEL64_ENC_MAX_OPERANDS].i_column - 1), "more than three operands");
        return;
    }
    if (i_operands == 3 && implied_xmm0(str_mnemonic) && s_ops[2].s_op.b_kind == QEL64_OPERAND_REG &&
        s_ops[2].s_op.w_reg == QEL64_XMM(0))
        i_operands = 2; /* the table's forms leave the implied xmm0 out */
    Qel64_Intel64_EncodeError s_error;
    EmitResult s_result;
    if (EmitInstruction(p_asm, i_head, i_prefixes, s_ops, i_operands, p_cur->At(0), &s_error, &s_result) !=
        QEL64_ENC_OK) {
        if (s_error.i_code != QEL64_ENC_ERR_NOMEM)
            report(p_asm, *p_cur, s_error, s_ops, i_operands, i_mnemonic_at, i_prefix_at);
        return;
    }
    if (s_result.u_length != UINT32_MAX && p_asm->u_symbol_refs == s_mark.u_symbol_refs) {
        /* nothing here waits for the layout: the parsed operands are done with */
        ReleaseExprs(p_asm, s_mark);
        if (p_asm->s_cache.p_missed != nullptr)
            cache_add(&p_asm->s_cache, p_asm->i_release_step > 0 ? &p_asm->names : nullptr, s_result.b_bytes,
                      static_cast<int>(s_result.u_length));
    }
    ListStatement(p_asm, p_cur->At(i_start), p_asm->s_line_text, s_result.u_frag, s_result.u_begin,
                  s_result.u_length);
}

int EmitInstruction(Assembler *p_asm, int i_head, int i_prefixes, AsmOperand *p_ops, int i_operands,
                    const Place &s_line, Qel64_Intel64_EncodeError *p_error, EmitResult *p_result) {
    Encoded s_enc;
    int i_code = encode(p_asm, i_head, i_prefixes, p_ops, i_operands, 0, &s_enc, p_error);
    if (i_code != QEL64_ENC_OK)
        return i_code;
    const char *pstr_what = head_name(p_asm, i_head);
    int i_rel = -1;
    for (int i = 0; i < i_operands; i++)
        if (p_ops[i].s_op.b_kind == QEL64_OPERAND_REL)
            i_rel = i;
    if (i_rel >= 0 && Qel64_Intel64_Encoder_FormIsRelative(p_asm->p_enc, s_enc.i_form)) {
        Encoded s_long;
        if (encode(p_asm, i_head, i_prefixes, p_ops, i_operands, QEL64_ENCODE_REL_LONG, &s_long, nullptr) ==
                QEL64_ENC_OK &&
            s_long.i_length != s_enc.i_length) {
            Branch s_branch;
            std::memcpy(s_branch.b_short, s_enc.b_bytes, sizeof s_branch.b_short);
            std::memcpy(s_branch.b_long, s_long.b_bytes, sizeof s_branch.b_long);
            s_branch.b_short_length = static_cast<uint8_t>(s_enc.i_length);
            s_branch.b_long_length = static_cast<uint8_t>(s_long.i_length);
            s_branch.i_expr = p_ops[i_rel].i_expr;
            s_branch.pstr_mnemonic = pstr_what;
            s_branch.s_place = s_line;
            s_branch.s_place.u_column = static_cast<uint32_t>(p_ops[i_rel].i_column);
            Frag s_frag;
            s_frag.b_kind = FR_BRANCH;
            s_frag.u_index = static_cast<uint32_t>(p_asm->branches.size());
            s_frag.u_size = s_branch.b_short_length;
            p_asm->branches.push_back(s_branch);
            p_result->u_frag = AddVariableFrag(p_asm, s_frag);
            p_result->u_begin = 0;
            p_result->u_length = UINT32_MAX;
            return QEL64_ENC_OK;
        }
    }
    p_result->u_frag = DataFrag(p_asm);
    p_result->u_begin = p_asm->frags[p_result->u_frag].u_size;
    p_result->u_length = static_cast<uint32_t>(s_enc.i_length);
    std::memcpy(p_result->b_bytes, s_enc.b_bytes, sizeof p_result->b_bytes);
    EmitBytes(p_asm, s_enc.b_bytes, static_cast<size_t>(s_enc.i_length));
    if (p_asm->b_output_full)
        return Qel64_Intel64_Encoder_SetError(p_error, QEL64_ENC_ERR_NOMEM, 0, -1, "the output is too large");
    add_fixups(p_asm, p_ops, i_operands, s_enc, p_result->u_frag, p_result->u_begin, s_line, pstr_what);
    return QEL64_ENC_OK;
}

} // namespace qelasm
