/* asm_expr.cpp - expressions as GNU as reads them: parsing into a tree of
 * nodes, the value known while parsing, and the value after the layout.
 *
 * Precedence, highest first, each level left-associative (GNU as):
 *   unary   - ~ ! +
 *   4       * / % << >>
 *   3       | & ^ !        (binary ! is "or not")
 *   2       + - == != <> < > <= >=
 *   1       && ||
 * A comparison is -1 when true and 0 when false; && and || give 1 or 0.
 * Shifts are logical; division and remainder are signed, and a zero divisor
 * is an error. Arithmetic wraps at 64 bits. */
#include <cstring>

#include "asm_impl.h"
#include "qel64_intel64_encoder_impl.h"

namespace qelasm {

int32_t NewExpr(Assembler *p_asm, uint8_t b_op, int32_t i_a, int32_t i_b, int64_t i_value) {
    Expr s_expr;
    s_expr.b_op = b_op;
    s_expr.i_a = i_a;
    s_expr.i_b = i_b;
    s_expr.i_value = i_value;
    unsigned u_below = 0;
    for (int32_t i_child : {i_a, i_b})
        if (i_child >= 0)
            u_below = std::max<unsigned>(u_below, p_asm->exprs[static_cast<size_t>(i_child)].w_depth);
    s_expr.w_depth = static_cast<uint16_t>(std::min(u_below, k_max_expr_depth) + 1);
    p_asm->exprs.push_back(s_expr);
    return static_cast<int32_t>(p_asm->exprs.size() - 1);
}

int32_t DotExpr(Assembler *p_asm) {
    p_asm->u_symbol_refs++;
    return NewExpr(p_asm, X_SYM, -1, -1, HereSymbol(p_asm));
}

namespace {

struct Parser {
    Assembler *p_asm;
    Cursor *p_cur;
    bool b_operand;
    bool b_offset = false;
    bool b_failed = false;
    unsigned u_nesting = 0; /* parse_primary calls open now */

    int32_t Fail(size_t i_at, const char *pstr_text) {
        if (!b_failed)
            Error(p_asm, p_cur->At(i_at), "%s", pstr_text);
        b_failed = true;
        return -1;
    }
};

/* Each character's value as a digit (up to base 16), 99 for none. */
struct DigitValues {
    uint8_t b_value[256] = {};
    constexpr DigitValues() {
        for (int c = 0; c < 256; c++)
            b_value[c] = c >= '0' && c <= '9'   ? static_cast<uint8_t>(c - '0')
                         : c >= 'a' && c <= 'f' ? static_cast<uint8_t>(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? static_cast<uint8_t>(c - 'A' + 10)
                                                : 99;
    }
};
constexpr DigitValues kDigitValues;

int digit_value(char c) {
    return kDigitValues.b_value[static_cast<unsigned char>(c)];
}

/* Digits of a base at the cursor into *pu_value; false on overflow. */
bool scan_digits(Cursor *p_cur, unsigned u_base, uint64_t *pu_value, size_t *pi_count) {
    uint64_t u_value = 0;
    bool b_ok = true;
    size_t i_count = 0;
    while (!p_cur->AtEnd()) {
        int i_digit = digit_value(p_cur->Peek());
        if (i_digit >= static_cast<int>(u_base))
            break;
        if (u_value > (UINT64_MAX - static_cast<unsigned>(i_digit)) / u_base)
            b_ok = false;
        u_value = u_value * u_base + static_cast<unsigned>(i_digit);
        p_cur->i_pos++;
        i_count++;
    }
    *pu_value = u_value;
    *pi_count = i_count;
    return b_ok;
}

} // namespace

/* One escape after a backslash in a string or a character constant, as GNU
 * as reads them: \b \f \n \r \t \v, \\ \" \', octal \NNN (up to three
 * digits), hex \xHH... (every hex digit that follows; the low byte kept);
 * any other character stands for itself. */
int ScanEscape(Cursor *p_cur) {
    char c = p_cur->Peek();
    p_cur->i_pos++;
    switch (c) {
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'v':
        return '\v';
    case 'x':
    case 'X': {
        unsigned u_value = 0;
        while (digit_value(p_cur->Peek()) < 16) {
            u_value = (u_value << 4) | static_cast<unsigned>(digit_value(p_cur->Peek()));
            p_cur->i_pos++;
        }
        return static_cast<int>(u_value & 0xff);
    }
    default:
        break;
    }
    if (c >= '0' && c <= '7') {
        unsigned u_value = static_cast<unsigned>(c - '0');
        for (int i = 0; i < 2 && p_cur->Peek() >= '0' && p_cur->Peek() <= '7'; i++) {
            u_value = u_value * 8 + static_cast<unsigned>(p_cur->Peek() - '0');
            p_cur->i_pos++;
        }
        return static_cast<int>(u_value & 0xff);
    }
    return static_cast<unsigned char>(c);
}

namespace {

/* One escape of a character constant ('\n): GNU as knows \b \f \n \r
 * \t there and takes any other character as itself ('\0 is '0', '\v is
 * 'v'), unlike the escapes of a string. */
int char_escape(Cursor *p_cur) {
    static const char s_escapes[][2] = {{'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};
    char c = p_cur->Peek();
    p_cur->i_pos++;
    for (const char *p_escape : s_escapes)
        if (p_escape[0] == c)
            return p_escape[1];
    return static_cast<unsigned char>(c);
}

} // namespace

bool ScanNumber(Assembler *p_asm, Cursor *p_cur, int32_t *pi_expr, bool *pb_error) {
    *pb_error = false;
    size_t i_at = p_cur->i_pos;
    char c = p_cur->Peek();
    if (c == '\'') {
        /* 'c, with an optional closing quote */
        p_cur->i_pos++;
        if (p_cur->AtEnd()) {
            Error(p_asm, p_cur->At(i_at), "character constant without its character");
            *pb_error = true;
            return true;
        }
        int i_char = static_cast<unsigned char>(p_cur->Peek());
        p_cur->i_pos++;
        if (i_char == '\\' && !p_cur->AtEnd())
            i_char = char_escape(p_cur);
        if (p_cur->Peek() == '\'')
            p_cur->i_pos++;
        *pi_expr = NumberExpr(p_asm, i_char);
        return true;
    }
    if (c < '0' || c > '9')
        return false;
    uint64_t u_value = 0;
    size_t i_count = 0;
    bool b_ok = true;
    char c_next = p_cur->Peek(1);
    if (c == '0' && (c_next == 'x' || c_next == 'X') && digit_value(p_cur->Peek(2)) < 16) {
        p_cur->i_pos += 2;
        b_ok = scan_digits(p_cur, 16, &u_value, &i_count);
    } else if (c == '0' && (c_next == 'b' || c_next == 'B') &&
               (p_cur->Peek(2) == '0' || p_cur->Peek(2) == '1')) {
        p_cur->i_pos += 2;
        b_ok = scan_digits(p_cur, 2, &u_value, &i_count);
    } else {
        b_ok = scan_digits(p_cur, 10, &u_value, &i_count);
        char c_after = p_cur->Peek();
        if ((c_after == 'b' || c_after == 'f' || c_after == 'B' || c_after == 'F') &&
            !IsNameChar(p_cur->Peek(1))) {
            /* Nb, Nf: numeric local labels */
            bool b_forward = c_after == 'f' || c_after == 'F';
            p_cur->i_pos++;
            std::string_view s_name = LocalLabelName(p_asm, u_value, b_forward);
            if (s_name.empty()) {
                Error(p_asm, p_cur->At(i_at), "backward reference to an undefined local label \"%llu:\"",
                      static_cast<unsigned long long>(u_value));
                *pb_error = true;
                return true;
            }
            int32_t i_sym = FindSymbol(p_asm, s_name);
            p_asm->u_symbol_refs++;
            Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
            if (!s_sym.b_used) {
                s_sym.b_used = 1;
                s_sym.s_used = p_cur->At(i_at);
            }
            *pi_expr = NewExpr(p_asm, X_SYM, -1, -1, i_sym);
            return true;
        }
        if (c == '0' && i_count > 1) {
            /* octal: every digit must be below 8 */
            Cursor s_octal = *p_cur;
            s_octal.i_pos = i_at + 1;
            b_ok = scan_digits(&s_octal, 8, &u_value, &i_count);
            if (s_octal.i_pos != p_cur->i_pos) {
                Error(p_asm, p_cur->At(s_octal.i_pos), "bad octal number");
                *pb_error = true;
                return true;
            }
        }
    }
    if (IsNameChar(p_cur->Peek())) {
        Error(p_asm, p_cur->At(p_cur->i_pos), "junk '%c' after a number", p_cur->Peek());
        *pb_error = true;
        return true;
    }
    if (!b_ok) {
        Error(p_asm, p_cur->At(i_at), "number too large for 64 bits");
        *pb_error = true;
        return true;
    }
    *pi_expr = NumberExpr(p_asm, static_cast<int64_t>(u_value));
    return true;
}

namespace {

/* The binding levels of GNU as's operators (its op_rank, which the manual
 * simplifies), loosest first: || ; && ; == != <> < > <= >= ; + - ;
 * | & ^ ! ; * / % << >> ; then a primary (unary operators bind tightest).
 * So 1 == 2 + 1 is 0 and 1 || 0 && 0 is 1. */

int32_t parse_level(Parser *p, int i_level);
int32_t parse_primary(Parser *p);

/* st(i) after the name st. */
int32_t st_register(Parser *p, uint16_t w_reg) {
    Cursor s_try = *p->p_cur;
    if (s_try.Eat('(')) {
        s_try.SkipSpace();
        char c = s_try.Peek();
        if (c >= '0' && c <= '7') {
            s_try.i_pos++;
            if (s_try.Eat(')')) {
                *p->p_cur = s_try;
                w_reg = QEL64_REG(QEL64_RC_ST, static_cast<uint16_t>(c - '0'));
            }
        }
    }
    return NewExpr(p->p_asm, X_REG, -1, -1, w_reg);
}

/* A name in an operand: a register, a size word used as a number, offset. */
int32_t operand_name(Parser *p, std::string_view s_name, bool *pb_done) {
    *pb_done = true;
    uint16_t w_reg = Qel64_Intel64_Encoder_RegisterByName(s_name.data(), s_name.size());
    if (w_reg != QEL64_REG_NONE) {
        if (w_reg == QEL64_REG(QEL64_RC_ST, 0))
            return st_register(p, w_reg);
        return NewExpr(p->p_asm, X_REG, -1, -1, w_reg);
    }
    uint8_t b_size = Qel64_Intel64_Encoder_SizeWord(s_name.data(), s_name.size());
    if (b_size != 0)
        return NumberExpr(p->p_asm, b_size);
    if (WordIs(s_name, "offset")) {
        /* OFFSET FLAT:sym, as GCC writes it, is offset sym */
        p->b_offset = true;
        /* OFFSET FLAT:sym: the flat segment is the only one */
        Cursor s_try = *p->p_cur;
        s_try.SkipSpace();
        size_t i_flat = s_try.NameLength();
        if (i_flat == 4 && WordIs(std::string_view(s_try.p + s_try.i_pos, 4), "flat")) {
            s_try.i_pos += 4;
            if (s_try.Eat(':'))
                *p->p_cur = s_try;
        }
        return parse_primary(p);
    }
    if (WordIs(s_name, "short")) /* jmp short target: the branch relaxes as any other */
        return parse_primary(p);
    *pb_done = false;
    return -1;
}

/* GNU as keeps an .eqv of an expression that names a symbol (.eqv e, k + 1)
 * as a symbol even when its value is a number, and in Intel syntax an
 * operand naming a symbol is memory (mov ecx, e reads address 8): the value
 * as an unnamed equate, a symbol to the operand and a number to the layout. */
int32_t named_value(Assembler *p_asm, int32_t i_expr) {
    Symbol s_value;
    s_value.b_kind = SYM_EQUATE;
    s_value.i_expr = i_expr;
    s_value.b_named_value = 1;
    p_asm->symbols.push_back(s_value);
    return NewExpr(p_asm, X_SYM, -1, -1, static_cast<int64_t>(p_asm->symbols.size() - 1));
}

/* The registers only EVEX (AVX-512) encodes: zmm0-zmm31, xmm16-xmm31,
 * ymm16-ymm31 and the mask registers k0-k7. GNU as reserves these names
 * in Intel syntax; read as symbols they would give a misleading message. */
bool evex_register(std::string_view s_name) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    if (s_name.size() == 2)
        return lower(s_name[0]) == 'k' && s_name[1] >= '0' && s_name[1] <= '7';
    if (s_name.size() < 4 || s_name.size() > 5 || lower(s_name[1]) != 'm' || lower(s_name[2]) != 'm')
        return false;
    const char c_kind = lower(s_name[0]);
    if (c_kind != 'x' && c_kind != 'y' && c_kind != 'z')
        return false;
    unsigned u_number = 0;
    for (size_t i = 3; i < s_name.size(); i++) {
        if (s_name[i] < '0' || s_name[i] > '9' || (i == 3 && s_name[i] == '0' && s_name.size() == 5))
            return false;
        u_number = u_number * 10 + static_cast<unsigned>(s_name[i] - '0');
    }
    return u_number <= 31 && (c_kind == 'z' || u_number >= 16);
}

/* A symbol reference: a constant or an equate defined so far is taken as
 * it stands now (a later .set changes later uses only); anything else waits
 * for the layout by name. */
int32_t symbol_ref(Parser *p, std::string_view s_name, size_t i_at) {
    Assembler *p_asm = p->p_asm;
    if (p->b_operand && evex_register(s_name))
        return p->Fail(i_at, "AVX-512 (EVEX) registers are not supported");
    p_asm->u_symbol_refs++;
    int32_t i_sym = FindSymbol(p_asm, s_name);
    Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
    if (!s_sym.b_used) {
        s_sym.b_used = 1;
        s_sym.s_used = p->p_cur->At(i_at);
    }
    if (s_sym.b_fixed && !s_sym.b_busy) {
        /* .eqv: its text parsed again here, with the symbols as they are now */
        const std::string_view s_eqv = ExtraOf(p_asm, s_sym).s_text;
        Cursor s_text = {s_eqv.data(), 0, s_eqv.size(), p->p_cur->s_line};
        p_asm->symbols[static_cast<size_t>(i_sym)].b_busy = 1;
        Parser s_inner = {p_asm, &s_text, p->b_operand};
        s_inner.u_nesting = p->u_nesting;
        const uint64_t u_refs = p_asm->u_symbol_refs;
        int32_t i_expr = parse_level(&s_inner, 1);
        p_asm->symbols[static_cast<size_t>(i_sym)].b_busy = 0;
        if (s_inner.b_failed || i_expr < 0) {
            p->b_failed = true;
            return i_expr;
        }
        if (p->b_operand && p_asm->u_symbol_refs != u_refs && EvalNow(p_asm, i_expr).b_kind == V_CONST)
            return named_value(p_asm, i_expr);
        return i_expr;
    }
    if (s_sym.b_kind == SYM_CONSTANT)
        return NumberExpr(p_asm, s_sym.i_value);
    if (s_sym.b_kind == SYM_EQUATE)
        return s_sym.i_expr;
    if (s_sym.b_kind == SYM_LABEL && s_sym.b_assigned) {
        /* "x = label": a later "x = ..." must not move this use */
        Symbol s_copy;
        s_copy.b_kind = SYM_LABEL;
        s_copy.u_frag = s_sym.u_frag;
        s_copy.i_value = s_sym.i_value;
        s_copy.i_copy_of = i_sym;
        p_asm->symbols.push_back(s_copy);
        i_sym = static_cast<int32_t>(p_asm->symbols.size() - 1);
    }
    return NewExpr(p_asm, X_SYM, -1, -1, i_sym);
}

struct SpecifierWord {
    std::string_view s_word;
    uint8_t b_specifier;
};
constexpr SpecifierWord k_specifier_words[] = {
    {"plt", RS_PLT},       {"gotpcrel", RS_GOTPCREL}, {"got", RS_GOT},       {"gotoff", RS_GOTOFF},
    {"gotplt", RS_GOTPLT}, {"tpoff", RS_TPOFF},       {"dtpoff", RS_DTPOFF}, {"gottpoff", RS_GOTTPOFF},
    {"tlsgd", RS_TLSGD},   {"tlsld", RS_TLSLD},       {"pltoff", RS_PLTOFF},
};

/* A relocation specifier after a symbol name: sym@PLT, sym@GOTPCREL ... (any case). */
int32_t with_specifier(Parser *p, int32_t i_expr) {
    Cursor *p_cur = p->p_cur;
    if (p_cur->Peek() != '@' || !IsNameStart(p_cur->Peek(1)))
        return i_expr;
    size_t i_at = p_cur->i_pos;
    p_cur->i_pos++;
    size_t i_name = p_cur->NameLength();
    std::string_view s_word(p_cur->p + p_cur->i_pos, i_name);
    for (const SpecifierWord &s_specifier : k_specifier_words) {
        if (!WordIs(s_word, s_specifier.s_word))
            continue;
        p_cur->i_pos += i_name;
        Expr &s_expr = p->p_asm->exprs[static_cast<size_t>(i_expr)];
        if (s_expr.b_op != X_SYM)
            return p->Fail(i_at, "a relocation specifier stands after a symbol's name only");
        int32_t i_new = NewExpr(p->p_asm, X_SYM, -1, -1, s_expr.i_value);
        p->p_asm->exprs[static_cast<size_t>(i_new)].b_specifier = s_specifier.b_specifier;
        p->p_asm->exprs[static_cast<size_t>(i_new)].u_column = static_cast<uint32_t>(i_at + 1);
        return i_new;
    }
    return p->Fail(i_at, "unknown relocation specifier");
}

int32_t primary(Parser *p);

/* A primary, its nesting counted: parentheses, unary operators and .eqv
 * texts recurse here. */
int32_t parse_primary(Parser *p) {
    if (p->u_nesting >= k_max_expr_depth)
        return p->Fail(p->p_cur->i_pos, "expression nested too deeply");
    p->u_nesting++;
    int32_t i_expr = primary(p);
    p->u_nesting--;
    return i_expr;
}

int32_t primary(Parser *p) {
    Cursor *p_cur = p->p_cur;
    p_cur->SkipSpace();
    size_t i_at = p_cur->i_pos;
    char c = p_cur->Peek();
    if (c == '(') {
        p_cur->i_pos++;
        int32_t i_inner = parse_level(p, 1);
        if (i_inner < 0)
            return -1;
        if (!p_cur->Eat(')'))
            return p->Fail(p_cur->i_pos, "missing ')'");
        return i_inner;
    }
    if (c == '-' || c == '~' || c == '!' || c == '+') {
        p_cur->i_pos++;
        int32_t i_inner = parse_primary(p);
        if (i_inner < 0 || c == '+')
            return i_inner;
        return NewExpr(p->p_asm, c == '-' ? X_NEG : c == '~' ? X_NOT : X_LNOT, i_inner, -1, 0);
    }
    int32_t i_number = -1;
    bool b_error = false;
    if (ScanNumber(p->p_asm, p_cur, &i_number, &b_error)) {
        if (b_error)
            p->b_failed = true;
        else
            p->p_asm->exprs[static_cast<size_t>(i_number)].u_column = static_cast<uint32_t>(i_at + 1);
        return b_error ? -1 : i_number;
    }
    size_t i_name = p_cur->NameLength();
    if (i_name == 0)
        return p->Fail(i_at, c == '\0' ? "expression expected" : "bad expression");
    std::string_view s_name(p_cur->p + i_at, i_name);
    p_cur->i_pos += i_name;
    if (s_name == ".")
        return DotExpr(p->p_asm);
    if (p->b_operand) {
        bool b_done = false;
        int32_t i_expr = operand_name(p, s_name, &b_done);
        if (b_done)
            return i_expr;
    }
    if (p_cur->Peek() == '@') {
        /* sym@PLT and the other specifiers name the symbol itself, whatever it is equated to */
        int32_t i_sym = FindSymbol(p->p_asm, s_name);
        p->p_asm->u_symbol_refs++;
        Symbol &s_sym = p->p_asm->symbols[static_cast<size_t>(i_sym)];
        if (!s_sym.b_used) {
            s_sym.b_used = 1;
            s_sym.s_used = p_cur->At(i_at);
        }
        return with_specifier(p, NewExpr(p->p_asm, X_SYM, -1, -1, i_sym));
    }
    return symbol_ref(p, s_name, i_at);
}

struct BinaryOp {
    uint8_t b_level; /* 0: no operator here */
    uint8_t b_op;
    size_t i_length; /* the characters it takes, blanks between two included */
};

/* The binary operator at the cursor, read by its first character, and its
 * level as GNU as's op_rank gives it, loosest first: || 1, && 2, the
 * comparisons 3, + - 4, | & ^ ! 5, * / % << >> 6. The two characters of
 * "<<", "&&" and the others may stand apart (GNU as's input scrubber drops
 * the blanks between them: "1 < < 2" is a shift), and "!!" is "^". */
BinaryOp binary_op(const Cursor &s_cur) {
    char c = s_cur.Peek();
    size_t i_second = s_cur.i_pos + 1;
    while (i_second < s_cur.i_end && (s_cur.p[i_second] == ' ' || s_cur.p[i_second] == '\t'))
        i_second++;
    char c_next = i_second < s_cur.i_end ? s_cur.p[i_second] : '\0';
    size_t i_two = i_second + 1 - s_cur.i_pos;
    switch (c) {
    case '*':
        return {6, X_MUL, 1};
    case '/':
        return {6, X_DIV, 1};
    case '%':
        return {6, X_MOD, 1};
    case '<':
        if (c_next == '<')
            return {6, X_SHL, i_two};
        if (c_next == '=')
            return {3, X_LE, i_two};
        if (c_next == '>')
            return {3, X_NE, i_two};
        return {3, X_LT, 1};
    case '>':
        if (c_next == '>')
            return {6, X_SHR, i_two};
        if (c_next == '=')
            return {3, X_GE, i_two};
        return {3, X_GT, 1};
    case '=':
        return c_next == '=' ? BinaryOp{3, X_EQ, i_two} : BinaryOp{0, 0, 0};
    case '!':
        if (c_next == '=')
            return {3, X_NE, i_two};
        if (c_next == '!')
            return {5, X_XOR, i_two};
        return {5, X_ORNOT, 1};
    case '&':
        return c_next == '&' ? BinaryOp{2, X_LAND, i_two} : BinaryOp{5, X_AND, 1};
    case '|':
        return c_next == '|' ? BinaryOp{1, X_LOR, i_two} : BinaryOp{5, X_OR, 1};
    case '^':
        return {5, X_XOR, 1};
    case '+':
        return {4, X_ADD, 1};
    case '-':
        return {4, X_SUB, 1};
    default:
        return {0, 0, 0};
    }
}

/* Operators of level i_level and above (precedence climbing), each level
 * left-associative. */
int32_t parse_level(Parser *p, int i_level) {
    int32_t i_left = parse_primary(p);
    while (i_left >= 0) {
        p->p_cur->SkipSpace();
        BinaryOp s_op = binary_op(*p->p_cur);
        if (s_op.b_level == 0 || s_op.b_level < i_level)
            return i_left;
        p->p_cur->i_pos += s_op.i_length;
        int32_t i_right = parse_level(p, s_op.b_level + 1);
        if (i_right < 0)
            return -1;
        const Expr &s_left = p->p_asm->exprs[static_cast<size_t>(i_left)];
        const Expr &s_right = p->p_asm->exprs[static_cast<size_t>(i_right)];
        int64_t i_folded = 0;
        if (s_left.b_op == X_NUM && s_right.b_op == X_NUM &&
            Arithmetic(s_op.b_op, s_left.i_value, s_right.i_value, &i_folded)) {
            /* two numbers are one now, as GNU as folds them: 1+1+...+1 stays
               one node however long */
            i_left = NumberExpr(p->p_asm, i_folded); /* a new node: the left one may be an equate's */
            continue;
        }
        i_left = NewExpr(p->p_asm, s_op.b_op, i_left, i_right, 0);
        if (p->p_asm->exprs[static_cast<size_t>(i_left)].w_depth > k_max_expr_depth)
            return p->Fail(p->p_cur->i_pos, "expression nested too deeply");
    }
    return i_left;
}

} // namespace

int32_t ParseExpr(Assembler *p_asm, Cursor *p_cur) {
    Parser s_parser = {p_asm, p_cur, false};
    int32_t i_expr = parse_level(&s_parser, 1);
    return s_parser.b_failed ? -1 : i_expr;
}

int32_t ParseSymbolItem(Assembler *p_asm, Cursor *p_cur) {
    /* the shape first: nothing is looked up unless the whole item is one */
    Cursor s_try = *p_cur;
    s_try.SkipSpace();
    const size_t i_first = s_try.i_pos, i_first_name = s_try.NameLength();
    if (i_first_name == 0 || (i_first_name == 1 && s_try.p[i_first] == '.'))
        return -2;
    s_try.i_pos += i_first_name;
    s_try.SkipSpace();
    size_t i_second = 0, i_second_name = 0;
    if (s_try.Peek() == '-') {
        s_try.i_pos++;
        s_try.SkipSpace();
        i_second = s_try.i_pos;
        i_second_name = s_try.NameLength();
        if (i_second_name == 0 || (i_second_name == 1 && s_try.p[i_second] == '.'))
            return -2;
        s_try.i_pos += i_second_name;
        s_try.SkipSpace();
    }
    if (!s_try.AtEnd() && s_try.Peek() != ',')
        return -2;
    /* as parse_level reads it: the names' references, then their difference */
    Parser s_parser = {p_asm, p_cur, false};
    p_cur->i_pos = i_first + i_first_name;
    int32_t i_expr = symbol_ref(&s_parser, std::string_view(p_cur->p + i_first, i_first_name), i_first);
    if (i_expr >= 0 && i_second_name != 0) {
        p_cur->i_pos = i_second + i_second_name;
        int32_t i_right =
            symbol_ref(&s_parser, std::string_view(p_cur->p + i_second, i_second_name), i_second);
        i_expr = i_right < 0 ? -1 : NewExpr(p_asm, X_SUB, i_expr, i_right, 0);
    }
    if (s_parser.b_failed || i_expr < 0)
        return -1;
    p_cur->i_pos = s_try.i_pos;
    return i_expr;
}

int32_t OperandSymbolExpr(Assembler *p_asm, Cursor *p_cur, size_t i_at, size_t i_name) {
    Parser s_parser = {p_asm, p_cur, true};
    p_cur->i_pos = i_at + i_name;
    int32_t i_expr = symbol_ref(&s_parser, std::string_view(p_cur->p + i_at, i_name), i_at);
    return s_parser.b_failed ? -1 : i_expr;
}

int32_t ParseOperandExpr(Assembler *p_asm, Cursor *p_cur, bool *pb_offset) {
    Parser s_parser = {p_asm, p_cur, true};
    int32_t i_expr = parse_level(&s_parser, 1);
    if (s_parser.b_offset)
        *pb_offset = true;
    return s_parser.b_failed ? -1 : i_expr;
}

/* ---- Arithmetic ----------------------------------------------------------------- */

namespace {

uint64_t as_unsigned(int64_t i) {
    return static_cast<uint64_t>(i);
}

int64_t as_signed(uint64_t u) {
    return static_cast<int64_t>(u);
}

} // namespace

/* a op b on two numbers; false for a zero divisor. */
bool Arithmetic(uint8_t b_op, int64_t i_a, int64_t i_b, int64_t *pi_out) {
    uint64_t u_a = as_unsigned(i_a), u_b = as_unsigned(i_b);
    switch (b_op) {
    case X_NEG:
        *pi_out = as_signed(0 - u_a);
        return true;
    case X_NOT:
        *pi_out = as_signed(~u_a);
        return true;
    case X_LNOT:
        *pi_out = i_a == 0 ? 1 : 0;
        return true;
    case X_MUL:
        *pi_out = as_signed(u_a * u_b);
        return true;
    case X_DIV:
    case X_MOD:
        if (i_b == 0)
            return false;
        if (i_b == -1) /* INT64_MIN / -1 wraps */
            *pi_out = b_op == X_DIV ? as_signed(0 - u_a) : 0;
        else
            *pi_out = b_op == X_DIV ? i_a / i_b : i_a % i_b;
        return true;
    case X_SHL:
        *pi_out = u_b >= 64 ? 0 : as_signed(u_a << u_b);
        return true;
    case X_SHR:
        *pi_out = u_b >= 64 ? 0 : as_signed(u_a >> u_b);
        return true;
    case X_OR:
        *pi_out = as_signed(u_a | u_b);
        return true;
    case X_AND:
        *pi_out = as_signed(u_a & u_b);
        return true;
    case X_XOR:
        *pi_out = as_signed(u_a ^ u_b);
        return true;
    case X_ORNOT:
        *pi_out = as_signed(u_a | ~u_b);
        return true;
    case X_ADD:
        *pi_out = as_signed(u_a + u_b);
        return true;
    case X_SUB:
        *pi_out = as_signed(u_a - u_b);
        return true;
    case X_EQ:
        *pi_out = i_a == i_b ? -1 : 0;
        return true;
    case X_NE:
        *pi_out = i_a != i_b ? -1 : 0;
        return true;
    case X_LT:
        *pi_out = i_a < i_b ? -1 : 0;
        return true;
    case X_GT:
        *pi_out = i_a > i_b ? -1 : 0;
        return true;
    case X_LE:
        *pi_out = i_a <= i_b ? -1 : 0;
        return true;
    case X_GE:
        *pi_out = i_a >= i_b ? -1 : 0;
        return true;
    case X_LAND:
        *pi_out = (i_a != 0 && i_b != 0) ? 1 : 0;
        return true;
    case X_LOR:
        *pi_out = (i_a != 0 || i_b != 0) ? 1 : 0;
        return true;
    default:
        return false;
    }
}

namespace {

bool is_unary(uint8_t b_op) {
    return b_op == X_NEG || b_op == X_NOT || b_op == X_LNOT;
}

/* The divisor of a / or %: a zero one is 1 with a warning, as GNU as
 * takes it (x / 0 is x, x % 0 is 0); the warning once per expression. */
int64_t divisor_of(Assembler *p_asm, int32_t i_expr, const Expr &s_expr, int64_t i_b, const Place &s_place) {
    if (i_b != 0 || (s_expr.b_op != X_DIV && s_expr.b_op != X_MOD))
        return i_b;
    if (p_asm->i_divided_by_zero != i_expr && !p_asm->b_quiet) {
        p_asm->i_divided_by_zero = i_expr;
        Warning(p_asm, s_place, "division by zero");
    }
    return 1;
}

Value complex_value() {
    Value s_value;
    s_value.b_kind = V_COMPLEX;
    return s_value;
}

Value constant(int64_t i_value) {
    Value s_value;
    s_value.i_value = i_value;
    return s_value;
}

Value symbol_now(Assembler *p_asm, int32_t i_sym) {
    Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
    Value s_value;
    switch (s_sym.b_kind) {
    case SYM_LABEL:
        s_value.b_kind = V_LABEL;
        s_value.u_frag = s_sym.u_frag;
        s_value.i_value = s_sym.i_value;
        return s_value;
    case SYM_CONSTANT:
        return constant(s_sym.i_value);
    case SYM_EQUATE: {
        if (s_sym.b_busy)
            return complex_value();
        s_sym.b_busy = 1;
        Value s_inner = EvalNow(p_asm, s_sym.i_expr);
        p_asm->symbols[static_cast<size_t>(i_sym)].b_busy = 0;
        return s_inner;
    }
    default:
        s_value.b_kind = V_SYMBOL;
        s_value.i_sym = i_sym;
        return s_value;
    }
}

} // namespace

namespace {

/* EvalNow of an operator's node, out of line: a number or a symbol alone
 * then needs no stack frame for the operands' values. */
Value eval_now_operator(Assembler *p_asm, int32_t i_expr) __attribute__((noinline));

Value eval_now_operator(Assembler *p_asm, int32_t i_expr) {
    const Expr s_expr = p_asm->exprs[static_cast<size_t>(i_expr)];
    Value s_a = EvalNow(p_asm, s_expr.i_a);
    Value s_b = is_unary(s_expr.b_op) ? constant(0) : EvalNow(p_asm, s_expr.i_b);
    int64_t i_out = 0;
    if (s_a.b_kind == V_CONST && s_b.b_kind == V_CONST)
        return Arithmetic(s_expr.b_op, s_a.i_value,
                          divisor_of(p_asm, i_expr, s_expr, s_b.i_value, p_asm->s_statement), &i_out)
                   ? constant(i_out)
                   : complex_value();
    if (s_expr.b_op == X_ADD && s_b.b_kind == V_CONST && s_a.b_kind != V_COMPLEX) {
        s_a.i_value = as_signed(as_unsigned(s_a.i_value) + as_unsigned(s_b.i_value));
        return s_a;
    }
    if (s_expr.b_op == X_ADD && s_a.b_kind == V_CONST && s_b.b_kind != V_COMPLEX) {
        s_b.i_value = as_signed(as_unsigned(s_a.i_value) + as_unsigned(s_b.i_value));
        return s_b;
    }
    if (s_expr.b_op == X_SUB && s_b.b_kind == V_CONST && s_a.b_kind != V_COMPLEX) {
        s_a.i_value = as_signed(as_unsigned(s_a.i_value) - as_unsigned(s_b.i_value));
        return s_a;
    }
    if (s_expr.b_op == X_SUB && s_a.b_kind == V_LABEL && s_b.b_kind == V_LABEL && s_a.u_frag == s_b.u_frag)
        return constant(as_signed(as_unsigned(s_a.i_value) - as_unsigned(s_b.i_value)));
    /* x + c1 - (x + c2) is c1 - c2 also before x is defined, as GNU as
     * folds a symbol less itself where it stands */
    if (s_expr.b_op == X_SUB && s_a.b_kind == V_SYMBOL && s_b.b_kind == V_SYMBOL && s_a.i_sym == s_b.i_sym)
        return constant(as_signed(as_unsigned(s_a.i_value) - as_unsigned(s_b.i_value)));
    return complex_value();
}

} // namespace

Value EvalNow(Assembler *p_asm, int32_t i_expr) {
    const Expr &s_expr = p_asm->exprs[static_cast<size_t>(i_expr)];
    if (s_expr.b_op == X_NUM)
        return constant(s_expr.i_value);
    if (s_expr.b_op == X_SYM)
        return symbol_now(p_asm, static_cast<int32_t>(s_expr.i_value));
    if (s_expr.b_op == X_REG)
        return complex_value();
    return eval_now_operator(p_asm, i_expr);
}

bool IsSymbolPlusConstant(Assembler *p_asm, int32_t i_expr) {
    Value s_value = EvalNow(p_asm, i_expr);
    return s_value.b_kind == V_LABEL || s_value.b_kind == V_SYMBOL;
}

bool NamesEqvValue(const Assembler *p_asm, int32_t i_expr) {
    const Expr &s_expr = p_asm->exprs[static_cast<size_t>(i_expr)];
    if (s_expr.b_op == X_SYM)
        return p_asm->symbols[static_cast<size_t>(s_expr.i_value)].b_named_value != 0;
    /* the value plus or minus a number stays a symbol; any other operator
       makes a number of it (e * 2 is an immediate) */
    auto is_number = [&](int32_t i) { return p_asm->exprs[static_cast<size_t>(i)].b_op == X_NUM; };
    if (s_expr.b_op == X_ADD)
        return (is_number(s_expr.i_b) && NamesEqvValue(p_asm, s_expr.i_a)) ||
               (is_number(s_expr.i_a) && NamesEqvValue(p_asm, s_expr.i_b));
    return s_expr.b_op == X_SUB && is_number(s_expr.i_b) && NamesEqvValue(p_asm, s_expr.i_a);
}

namespace {

bool eval_final(Assembler *p_asm, int32_t i_expr, const Place &s_place, int64_t *pi_value, int i_depth);

bool symbol_final(Assembler *p_asm, int32_t i_sym, const Place &s_place, int64_t *pi_value, int i_depth) {
    Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
    switch (s_sym.b_kind) {
    case SYM_LABEL:
        *pi_value = LabelAddress(p_asm, s_sym);
        return true;
    case SYM_CONSTANT:
        *pi_value = s_sym.i_value;
        return true;
    case SYM_EQUATE: {
        if (s_sym.b_busy || i_depth > 1000) {
            Error(p_asm, s_place, "symbol '%.*s' is defined in terms of itself",
                  static_cast<int>(s_sym.s_name.size()), s_sym.s_name.data());
            return false;
        }
        s_sym.b_busy = 1;
        bool b_ok = eval_final(p_asm, s_sym.i_expr, s_place, pi_value, i_depth + 1);
        p_asm->symbols[static_cast<size_t>(i_sym)].b_busy = 0;
        return b_ok;
    }
    default:
        /* reported once, at its first use, by the check for undefined symbols */
        return false;
    }
}

bool eval_final(Assembler *p_asm, int32_t i_expr, const Place &s_place, int64_t *pi_value, int i_depth) {
    const Expr s_expr = p_asm->exprs[static_cast<size_t>(i_expr)];
    switch (s_expr.b_op) {
    case X_NUM:
        *pi_value = s_expr.i_value;
        return true;
    case X_SYM:
        return symbol_final(p_asm, static_cast<int32_t>(s_expr.i_value), s_place, pi_value, i_depth);
    case X_REG:
        Error(p_asm, s_place, "a register cannot stand in this expression");
        return false;
    default:
        break;
    }
    int64_t i_a = 0, i_b = 0;
    if (!eval_final(p_asm, s_expr.i_a, s_place, &i_a, i_depth))
        return false;
    if (!is_unary(s_expr.b_op) && !eval_final(p_asm, s_expr.i_b, s_place, &i_b, i_depth))
        return false;
    return Arithmetic(s_expr.b_op, i_a, divisor_of(p_asm, i_expr, s_expr, i_b, s_place), pi_value);
}

} // namespace

bool EvalFinal(Assembler *p_asm, int32_t i_expr, const Place &s_place, int64_t *pi_value) {
    return eval_final(p_asm, i_expr, s_place, pi_value, 0);
}

bool ScanPlainNumber(Cursor *p_cur, int64_t *pi_value) {
    const char *p = p_cur->p;
    size_t i = p_cur->i_pos, i_end = p_cur->i_end;
    bool b_negative = i < i_end && p[i] == '-';
    if (b_negative)
        i++;
    uint64_t u_value = 0;
    size_t i_digits = 0;
    if (i + 1 < i_end && p[i] == '0' && (p[i + 1] == 'x' || p[i + 1] == 'X')) {
        for (i += 2; i < i_end && i_digits <= 16; i++, i_digits++) {
            const unsigned u_digit = static_cast<unsigned>(digit_value(p[i]));
            if (u_digit >= 16)
                break;
            u_value = u_value << 4 | u_digit;
        }
        if (i_digits > 16)
            return false;
    } else {
        for (; i < i_end && p[i] >= '0' && p[i] <= '9' && i_digits <= 18; i++, i_digits++)
            u_value = u_value * 10 + static_cast<unsigned>(p[i] - '0');
        if (i_digits > 18 || (i_digits > 1 && p[i - i_digits] == '0'))
            return false; /* long, or octal */
    }
    if (i_digits == 0 || (i < i_end && IsNameChar(p[i])))
        return false; /* a local label's 1b, junk after the number */
    while (i < i_end && (p[i] == ' ' || p[i] == '\t'))
        i++;
    if (i < i_end && std::strchr("*/%<>=!&|^+-", p[i]) != nullptr)
        return false; /* an operator follows */
    *pi_value = static_cast<int64_t>(b_negative ? 0 - u_value : u_value);
    p_cur->i_pos = i;
    return true;
}

bool ParseAbsolute(Assembler *p_asm, Cursor *p_cur, int64_t *pi_value) {
    p_cur->SkipSpace();
    if (ScanPlainNumber(p_cur, pi_value))
        return true;
    size_t i_at = p_cur->i_pos;
    /* the nodes of a number are garbage once it is read */
    ExprMark s_mark = MarkExprs(p_asm);
    int32_t i_expr = ParseExpr(p_asm, p_cur);
    if (i_expr < 0)
        return false;
    Value s_value = EvalNow(p_asm, i_expr);
    ReleaseExprs(p_asm, s_mark);
    if (s_value.b_kind != V_CONST) {
        Error(p_asm, p_cur->At(i_at), "an absolute expression is expected here (known where it stands)");
        return false;
    }
    *pi_value = s_value.i_value;
    return true;
}

} // namespace qelasm
