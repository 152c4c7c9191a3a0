/* asm_directives.cpp - the directives: one table of {name, handler,
 * argument} rows and one lookup over it. */
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "asm_elf_format.h"
#include "asm_impl.h"

namespace qelasm {

/* From asm_parse.cpp. */
void PushFile(Assembler *p_asm, uint32_t u_file);
size_t InputDepth(Assembler *p_asm);
bool FileIsOpen(Assembler *p_asm, uint32_t u_file);
uint64_t TextRoom(Assembler *p_asm);
void CountText(Assembler *p_asm, uint64_t u_bytes);
// The four vectors run in parallel, one entry per parameter in the order written; d_macro fills
// them that way. For ".macro m a:req b=2" the names are a and b, the defaults are an empty string
// and "2", s_required is {1, 0} and s_vararg is {0, 0}.
void StartMacro(Assembler *p_asm, const Place &s_place, std::string str_name,
                std::vector<std::string> s_params, std::vector<std::string> s_defaults,
                std::vector<uint8_t> s_required, std::vector<uint8_t> s_vararg);
// A .rept passes its count in u_count and no values. An .irp or .irpc passes 0 there and hands
// over s_values instead, with b_irp or b_irpc set to tell the two apart.
void StartRepeat(Assembler *p_asm, const Place &s_place, uint64_t u_count, std::string str_param,
                 std::vector<std::string> s_values, bool b_irp, bool b_irpc);
bool PurgeMacro(Assembler *p_asm, const std::string &str_name);
void ExitMacro(Assembler *p_asm, const Place &s_place);
void StopReading(Assembler *p_asm);
std::string Unquote(std::string_view s_arg);
bool BlankSeparates(std::string_view s_text, size_t i_at);
// Defined at the end of this file, outside the unnamed namespace, so that it has external linkage.
// b_how is the i_arg of d_equ's row: 0 for .equ and .set, 1 for .equiv, 2 for .eqv.
void Assign(Assembler *p_asm, std::string_view s_name, Cursor *p_cur, const Place &s_place, uint8_t b_how);

namespace {

struct DirectiveRow;
// A handler gets the row it was found by, so that directives which differ in a size or a mode can
// share one function. It returns nothing: a failure is reported through Error, and Directive
// answers true all the same.
typedef void (*Handler)(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row);

struct DirectiveRow {
    // A view of a string literal, so its data() ends in a zero byte. d_data and d_endm rely on
    // that when they pass it on as a C string.
    std::string_view s_name;
    Handler pfn;
    // What this means is up to the handler: a byte count for d_data and d_float, an index into a
    // table for d_standard_section and d_refuse, a SYMATTR_ value for d_symbols, or a variant
    // number elsewhere.
    int i_arg;
};

/* ---- Common pieces ------------------------------------------------------------- */

bool at_end(Cursor *p_cur) {
    // The blanks are skipped even when the answer is false, so a caller can Peek at the next
    // character right away, as d_ascii does when it looks for another quote.
    p_cur->SkipSpace();
    return p_cur->AtEnd();
}

/* The statement must end here. */
bool expect_end(Assembler *p_asm, Cursor *p_cur) {
    if (at_end(p_cur))
        return true;
    Error(p_asm, p_cur->Here(), "junk '%.*s' at the end of the statement",
          static_cast<int>(p_cur->i_end - p_cur->i_pos), p_cur->p + p_cur->i_pos);
    return false;
}

/* A symbol name at the cursor. */
bool symbol_name(Assembler *p_asm, Cursor *p_cur, std::string_view *ps_name) {
    p_cur->SkipSpace();
    // The result is a view into the source text, with no copy made. The cursor stops right behind
    // the name and the blanks after it stay unread; d_macro depends on this when it looks for a
    // ':' that touches the parameter's name.
    size_t i_name = p_cur->NameLength();
    if (i_name == 0) {
        Error(p_asm, p_cur->Here(), "a symbol name is expected");
        return false;
    }
    *ps_name = std::string_view(p_cur->p + p_cur->i_pos, i_name);
    p_cur->i_pos += i_name;
    return true;
}

/* A quoted string's bytes, escapes read. */
bool quoted_string(Assembler *p_asm, Cursor *p_cur, std::string *pstr_out) {
    p_cur->SkipSpace();
    // Kept so that an unterminated string is reported at its opening quote and not at the end of
    // the statement, where the loop stops.
    size_t i_at = p_cur->i_pos;
    if (p_cur->Peek() != '"') {
        Error(p_asm, p_cur->Here(), "a quoted string is expected");
        return false;
    }
    p_cur->i_pos++;
    for (;;) {
        /* the bytes up to the next escape or the closing quote, at once */
        size_t i_run = p_cur->i_pos;
        while (i_run < p_cur->i_end && p_cur->p[i_run] != '"' && p_cur->p[i_run] != '\\')
            i_run++;
        // The bytes are appended and pstr_out is not cleared first. d_ascii needs this to join
        // neighbouring strings into one; a caller that wants a single string has to pass an empty
        // one.
        pstr_out->append(p_cur->p + p_cur->i_pos, i_run - p_cur->i_pos);
        p_cur->i_pos = i_run;
        if (p_cur->AtEnd() || p_cur->Peek() == '"')
            break;
        // Stepping over the backslash and giving what follows to ScanEscape keeps an escaped quote
        // from being taken for the closing one by the loop above. A backslash that is the last
        // byte of the statement is stored as itself, and the next turn then ends in the error
        // about the missing quote.
        p_cur->i_pos++; /* the backslash: an escape, or itself at the end */
        *pstr_out += p_cur->AtEnd() ? '\\' : static_cast<char>(ScanEscape(p_cur));
    }
    if (p_cur->AtEnd()) {
        Error(p_asm, p_cur->At(i_at), "string without its closing '\"'");
        return false;
    }
    p_cur->i_pos++;
    return true;
}

/* ---- Data ---------------------------------------------------------------------- */

__extension__ typedef unsigned __int128 Uint128;

/* A number of .octa: [-]DIGITS or [-]0xDIGITS alone up to the next ',' or
 * the end, as GNU as takes a big number: up to 128 bits, and zero-extended
 * (0xffffffffffffffff is not -1 there). false (the cursor kept) for
 * anything else, which is an expression, sign-extended. */
bool octa_literal(Assembler *p_asm, Cursor *p_cur) {
    // The scan works on a copy, and *p_cur is set from it after the bytes are written. Each
    // "return false" below therefore leaves the caller's cursor at the start of the item, ready
    // for the expression parser.
    Cursor s_try = *p_cur;
    bool b_negative = s_try.Eat('-');
    s_try.SkipSpace();
    unsigned u_base = 10;
    if (s_try.Peek() == '0' && (s_try.Peek(1) == 'x' || s_try.Peek(1) == 'X')) {
        u_base = 16;
        s_try.i_pos += 2;
    }
    Uint128 u_value = 0;
    size_t i_digits = 0;
    bool b_wide = false;
    for (;; i_digits++) {
        // Setting bit 0x20 folds 'A'-'F' onto 'a'-'f' and leaves the digits as they are. A
        // character that is no digit gets the value 16, which is out of range for base 10 and base
        // 16 alike and so ends the loop.
        char c = static_cast<char>(s_try.Peek() | 0x20);
        unsigned u_digit = c >= '0' && c <= '9'                   ? static_cast<unsigned>(c - '0')
                           : u_base == 16 && c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                                                  : 16;
        if (u_digit >= u_base)
            break;
        // Unsigned 128-bit arithmetic wraps, so dividing back yields a smaller number than u_value
        // once a digit no longer fits. With 33 hex digits of which the first is 1, u_value is at
        // least 2**124 before the last digit, and multiplying by 16 then wraps.
        Uint128 u_next = u_value * u_base + u_digit;
        if (u_next / u_base != u_value)
            return false; /* wider than 128 bits: the expression reports it */
        u_value = u_next;
        b_wide = b_wide || (u_value >> 64) != 0;
        s_try.i_pos++;
    }
    // Three cases go back to the expression parser: no digits at all, something other than ',' or
    // the end after them (in "1+2" the scan stops at the '+'), and a negative number whose digits
    // fit 64 bits. The last is left to the parser because a small negative value must be
    // sign-extended to 16 bytes.
    s_try.SkipSpace();
    if (i_digits == 0 || (b_negative && !b_wide) || !(s_try.AtEnd() || s_try.Peek() == ','))
        return false;
    // Reached for magnitudes of 2**64 and up. Negating modulo 2**128 gives the two's complement:
    // for 2**64 itself the low eight bytes are zero and the high eight are all 0xff.
    if (b_negative)
        u_value = 0 - u_value;
    uint8_t b_bytes[16];
    StoreLittle(b_bytes, static_cast<uint64_t>(u_value), 8);
    StoreLittle(b_bytes + 8, static_cast<uint64_t>(u_value >> 64), 8);
    EmitBytes(p_asm, b_bytes, sizeof b_bytes);
    *p_cur = s_try;
    return true;
}

/* Reads a comma-separated list: pfn_item reads one item at the cursor
 * (false after an error, which ends the list). An empty list is none. */
template <typename Fn> void each_item(Assembler *p_asm, Cursor *p_cur, Fn pfn_item) {
    // Without this test pfn_item would be called on an empty statement and would complain about a
    // missing item, while a bare ".byte" is accepted and writes nothing.
    if (at_end(p_cur))
        return;
    // The order of the tests matters: the item is read, then the end of the statement is looked
    // for, and a comma is demanded only if something is left. After a comma pfn_item is called
    // again without a look at the end, so an item reader must cope with finding nothing.
    while (pfn_item() && !at_end(p_cur) && ExpectComma(p_asm, p_cur)) {
    }
}

/* A data item's expression: a name alone or a difference of two read
 * straight to its nodes, anything else by the expression parser. */
int32_t parse_data_item(Assembler *p_asm, Cursor *p_cur) {
    // The value -2 stands for "not one of the simple shapes", and the general parser then reads
    // the item. Another negative result is passed on as it is; the callers take a negative index
    // as a failure and end their list.
    int32_t i_expr = ParseSymbolItem(p_asm, p_cur);
    return i_expr == -2 ? ParseExpr(p_asm, p_cur) : i_expr;
}

/* .byte .word .long .quad .octa and their other names: expressions. */
void d_data(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row) {
    const unsigned u_size = static_cast<unsigned>(s_row.i_arg);
    each_item(p_asm, p_cur, [&]() {
        p_cur->SkipSpace();
        Place s_place = p_cur->Here();
        // Tried before the other paths because a number of up to 128 bits does not fit the int64_t
        // they work with. When it answers false the cursor has not moved and the item is read as
        // an expression.
        if (u_size == 16 && octa_literal(p_asm, p_cur))
            return true;
        // A shortcut for plain numbers that builds no expression nodes. It too scans a copy: a
        // number that does not fit the field, such as 300 for .byte, has to be read again from its
        // first digit by the expression path below. The limit of 8 bytes matches b_bytes.
        Cursor s_try = *p_cur;
        int64_t i_value = 0;
        if (u_size <= 8 && !IsNameStart(s_try.Peek()) && ScanPlainNumber(&s_try, &i_value) &&
            FitsField(i_value, u_size)) {
            uint8_t b_bytes[8];
            StoreLittle(b_bytes, static_cast<uint64_t>(i_value), u_size);
            EmitBytes(p_asm, b_bytes, u_size);
            *p_cur = s_try;
            return true;
        }
        ExprMark s_mark = MarkExprs(p_asm);
        int32_t i_expr = parse_data_item(p_asm, p_cur);
        if (i_expr < 0)
            return false;
        // The nodes made since s_mark are given back only when EmitValue returns true. On false
        // they are kept, because an expression may still be needed after this statement, and
        // releasing it would leave its index pointing at reused nodes.
        if (EmitValue(p_asm, i_expr, u_size, s_place, s_row.s_name.data()))
            ReleaseExprs(p_asm, s_mark);
        return true;
    });
}

/* .uleb128 (i_arg 0) and .sleb128 (1): a number's bytes now, else a
 * fragment the layout sizes (a difference of labels across a branch). */
void d_leb(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row) {
    const bool b_signed = s_row.i_arg != 0;
    each_item(p_asm, p_cur, [&]() {
        p_cur->SkipSpace();
        Place s_place = p_cur->Here();
        int64_t i_number = 0;
        if (!IsNameStart(p_cur->Peek()) && ScanPlainNumber(p_cur, &i_number)) {
            // Ten bytes are the most a 64-bit number can take: a LEB128 byte carries 7 bits, nine
            // of them hold 63, and the tenth holds the rest.
            uint8_t b_bytes[10];
            // The signedness changes the length as well as the reading. The number 64 is the
            // single byte 40 (hex) as .uleb128, but c0 00 as .sleb128, because bit 6 of the last
            // byte is the sign there.
            unsigned u_size = LebSize(i_number, b_signed);
            StoreLeb(b_bytes, i_number, b_signed, u_size);
            EmitBytes(p_asm, b_bytes, u_size);
            return true;
        }
        ExprMark s_mark = MarkExprs(p_asm);
        int32_t i_expr = parse_data_item(p_asm, p_cur);
        if (i_expr < 0)
            return false;
        // An expression whose value is already known is written like a plain number, and its nodes
        // can be released at once since nothing refers to them any longer.
        Value s_value = EvalNow(p_asm, i_expr);
        if (s_value.b_kind == V_CONST) {
            uint8_t b_bytes[10];
            unsigned u_size = LebSize(s_value.i_value, b_signed);
            StoreLeb(b_bytes, s_value.i_value, b_signed, u_size);
            EmitBytes(p_asm, b_bytes, u_size);
            ReleaseExprs(p_asm, s_mark);
            return true;
        }
        // The fragment keeps i_expr for the layout, so the nodes made since s_mark must stay and
        // ReleaseExprs is not called on this path. b_fill carries the signedness here, not a fill
        // byte, and a size of 1 is where the layout starts from.
        Frag s_frag;
        s_frag.b_kind = FR_LEB;
        s_frag.b_fill = b_signed ? 1 : 0;
        s_frag.i_expr = i_expr;
        s_frag.u_size = 1;
        s_frag.s_place = s_place;
        AddVariableFrag(p_asm, s_frag);
        return true;
    });
}

/* .ascii (i_arg 0) and .asciz / .string (i_arg 1: a zero byte after each).
 * Strings side by side without a comma are one string, as GNU as reads
 * them ("a" "b" is "ab", one zero after it). */
void d_ascii(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row) {
    each_item(p_asm, p_cur, [&]() {
        // The pieces are gathered first and emitted in one go, so an item with a broken string
        // writes none of its bytes. Items before it in the list are already in the section by
        // then.
        std::string str_bytes;
        if (!quoted_string(p_asm, p_cur, &str_bytes))
            return false;
        while (!at_end(p_cur) && p_cur->Peek() == '"')
            if (!quoted_string(p_asm, p_cur, &str_bytes))
                return false;
        if (s_row.i_arg)
            str_bytes += '\0';
        EmitBytes(p_asm, reinterpret_cast<const uint8_t *>(str_bytes.data()), str_bytes.size());
        return true;
    });
}

/* .float / .single (4) and .double (8): decimal floating-point numbers. */
void d_float(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row) {
    each_item(p_asm, p_cur, [&]() {
        p_cur->SkipSpace();
        // Remembers the start including a prefix such as 0f, so that an error points at the whole
        // number. The separate test for '\0' below is needed because strchr also finds the zero
        // byte that ends its set; without it a 0 followed by '\0' would pass for a prefix and be
        // skipped.
        size_t i_at = p_cur->i_pos;
        /* 0f1.5, 0d1.5 and plain 1.5 */
        if (p_cur->Peek() == '0' && std::strchr("fFdDeErR", p_cur->Peek(1)) != nullptr &&
            p_cur->Peek(1) != '\0')
            p_cur->i_pos += 2;
        // strtod needs a string that ends in a zero byte, while the cursor's text is bounded by
        // i_end, hence the copy of the rest of the statement. For "1.5, 2" the conversion stops at
        // the comma, i_used is 3, and each_item goes on from there.
        std::string str_number(p_cur->p + p_cur->i_pos, p_cur->i_end - p_cur->i_pos);
        char *p_stop = nullptr;
        errno = 0;
        double d_value = std::strtod(str_number.c_str(), &p_stop);
        size_t i_used = static_cast<size_t>(p_stop - str_number.c_str());
        if (i_used == 0) {
            Error(p_asm, p_cur->At(i_at), "a floating-point number is expected");
            return false;
        }
        p_cur->i_pos += i_used;
        uint8_t b_bytes[8];
        if (s_row.i_arg == 4) {
            float f_value = static_cast<float>(d_value);
            std::memcpy(b_bytes, &f_value, 4);
        } else {
            std::memcpy(b_bytes, &d_value, 8);
        }
        EmitBytes(p_asm, b_bytes, static_cast<size_t>(s_row.i_arg));
        return true;
    });
}

/* .zero N */
void d_zero(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    int64_t i_count = 0;
    if (!ParseAbsolute(p_asm, p_cur, &i_count) || !expect_end(p_asm, p_cur))
        return;
    if (i_count < 0) {
        Warning(p_asm, p_asm->s_statement, ".zero with a negative count: ignored");
        return;
    }
    // The position has to be taken before EmitFill moves it on; NoteFill gets it afterwards as the
    // place where the filled bytes begin. d_space and d_fill keep to the same order.
    Value s_before = HereValue(p_asm);
    EmitFill(p_asm, 0, static_cast<uint64_t>(i_count));
    NoteFill(p_asm, s_before);
}

/* .skip / .space N[, FILL]: a count known later makes a fragment of its own. */
void d_space(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    p_cur->SkipSpace();
    Place s_place = p_cur->Here();
    int32_t i_count = ParseExpr(p_asm, p_cur);
    if (i_count < 0)
        return;
    int64_t i_fill = 0;
    if (p_cur->Eat(',') && !ParseAbsolute(p_asm, p_cur, &i_fill))
        return;
    if (!expect_end(p_asm, p_cur))
        return;
    // A count known at this point is filled in directly and can be checked for its sign. One that
    // depends on the layout can't be judged here, so its expression goes into a fragment. The fill
    // is cut to its low byte either way: 0x190 fills with 0x90.
    Value s_count = EvalNow(p_asm, i_count);
    if (s_count.b_kind == V_CONST) {
        if (s_count.i_value < 0) {
            Warning(p_asm, s_place, ".space with a negative count: ignored");
            return;
        }
        Value s_before = HereValue(p_asm);
        EmitFill(p_asm, static_cast<uint8_t>(i_fill), static_cast<uint64_t>(s_count.i_value));
        NoteFill(p_asm, s_before);
        return;
    }
    Frag s_frag;
    s_frag.b_kind = FR_SPACE;
    s_frag.b_fill = static_cast<uint8_t>(i_fill);
    s_frag.i_expr = i_count;
    AddVariableFrag(p_asm, s_frag);
}

/* .fill REPEAT[, SIZE[, VALUE]]: VALUE's low 4 bytes, the rest zero (as GNU
 * as writes it); SIZE at most 8. A REPEAT known only at layout (a label
 * difference) makes a fragment of REPEAT * SIZE bytes of the item. */
void d_fill(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    int64_t i_repeat = 0, i_size = 1, i_value = 0;
    p_cur->SkipSpace();
    int32_t i_repeat_expr = ParseExpr(p_asm, p_cur);
    if (i_repeat_expr < 0)
        return;
    // EvalNow's i_value means something only when the kind is V_CONST, which is why the tests on
    // i_repeat below check the kind first or come after the branch for the other kinds.
    Value s_repeat = EvalNow(p_asm, i_repeat_expr);
    i_repeat = s_repeat.i_value;
    if (p_cur->Eat(',')) {
        // SIZE may be left empty while VALUE is given: ".fill 4,,7" finds a second comma here,
        // keeps the size of 1 and writes four bytes of 07.
        p_cur->SkipSpace();
        if (p_cur->Peek() != ',' && !ParseAbsolute(p_asm, p_cur, &i_size))
            return;
        if (p_cur->Eat(',') && !ParseAbsolute(p_asm, p_cur, &i_value))
            return;
    }
    if (!expect_end(p_asm, p_cur))
        return;
    if (i_size < 0 || (s_repeat.b_kind == V_CONST && i_repeat < 0)) {
        Warning(p_asm, p_asm->s_statement, ".fill with a negative size or count: ignored");
        return;
    }
    if (i_size > 8) {
        Warning(p_asm, p_asm->s_statement, ".fill size clamped to 8");
        i_size = 8;
    }
    // The item starts as eight zero bytes and only its first four are stored, so a SIZE above 4
    // ends in zeros. ".fill 1, 8, -1" writes ff ff ff ff 00 00 00 00, and with a SIZE of 2 the
    // first two bytes of the item are used.
    uint8_t b_item[8] = {};
    StoreLittle(b_item, static_cast<uint64_t>(i_value) & 0xffffffffu, 4);
    if (i_size == 0)
        return;
    if (s_repeat.b_kind != V_CONST) {
        // The layout is given a byte count, not a repeat count, hence the multiplication by SIZE
        // in the expression. b_unit and u_pattern describe the item to repeat; the pattern is cut
        // to 32 bits here just as StoreLittle cuts it for the direct path.
        Frag s_frag;
        s_frag.b_kind = FR_SPACE;
        s_frag.b_unit = static_cast<uint8_t>(i_size);
        s_frag.u_pattern = static_cast<uint64_t>(i_value) & 0xffffffffu;
        s_frag.i_expr = NewExpr(p_asm, X_MUL, i_repeat_expr, NumberExpr(p_asm, i_size), 0);
        AddVariableFrag(p_asm, s_frag);
        return;
    }
    if (i_repeat == 0)
        return;
    uint64_t u_total = static_cast<uint64_t>(i_repeat) * static_cast<uint64_t>(i_size);
    // The limit is divided rather than the product compared, since a huge REPEAT could wrap
    // u_total around to a small number. With a limit of 100 and a SIZE of 8 the bound is 12, so 13
    // items (104 bytes) are refused. SIZE can't be 0 here because that case has returned above.
    if (static_cast<uint64_t>(i_repeat) > p_asm->s_limits.u_max_output / static_cast<uint64_t>(i_size)) {
        EmitFill(p_asm, 0, p_asm->s_limits.u_max_output + 1); /* reports the limit, writes nothing */
        return;
    }
    // When the bytes of the item are all the same, the whole area can be one fill. A SIZE of 1
    // skips the loop and counts as uniform, as does a VALUE of 0; 0x90 with a SIZE of 2 is 90 00
    // and is written item by item.
    bool b_uniform = true;
    for (int64_t i = 1; i < i_size; i++)
        b_uniform = b_uniform && b_item[i] == b_item[0];
    Value s_before = HereValue(p_asm);
    if (b_uniform)
        EmitFill(p_asm, b_item[0], u_total);
    else
        for (int64_t i = 0; i < i_repeat && !p_asm->b_output_full; i++)
            EmitBytes(p_asm, b_item, static_cast<size_t>(i_size));
    NoteFill(p_asm, s_before);
}

/* ---- Alignment ------------------------------------------------------------------- */

/* .balign (i_arg 0: bytes), .p2align (1: a power of two), .align (bytes, as
 * on x86 ELF): ALIGN[, FILL[, MAX]]. In code, an omitted fill or 0x90 pads
 * with GNU as's nops. */
void d_align(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row) {
    // Both forms end up as i_log, the power of two: ".balign 16" and ".p2align 4" give 4.
    int64_t i_align = 0, i_fill = 0, i_max = 0;
    bool b_filled = false;
    if (!ParseAbsolute(p_asm, p_cur, &i_align))
        return;
    if (p_cur->Eat(',')) {
        p_cur->SkipSpace();
        // An omitted fill is remembered in b_filled and not told from its value, because a written
        // fill of 0 must stay 0 in code, while an omitted one asks for nops. In ".balign 16,,7"
        // the second comma is seen here, so the fill counts as omitted and 7 is read as MAX.
        if (p_cur->Peek() != ',' && !p_cur->AtEnd()) {
            if (!ParseAbsolute(p_asm, p_cur, &i_fill))
                return;
            b_filled = true;
        }
        if (p_cur->Eat(',') && !ParseAbsolute(p_asm, p_cur, &i_max))
            return;
    }
    if (!expect_end(p_asm, p_cur))
        return;
    int i_log = 0;
    if (s_row.i_arg == 1) {
        if (i_align < 0 || i_align > 31) {
            Error(p_asm, p_asm->s_statement, "alignment too large: 2**31 at most");
            return;
        }
        i_log = static_cast<int>(i_align);
    } else {
        // A byte alignment of zero or less is taken as 1, which becomes i_log 0 and has no effect.
        // For positive numbers, clearing the lowest set bit leaves 0 exactly when one bit was set:
        // 16 & 15 is 0, but 12 & 11 is 8 and is refused.
        if (i_align <= 0)
            i_align = 1;
        if ((i_align & (i_align - 1)) != 0) {
            Error(p_asm, p_asm->s_statement, "alignment not a power of 2");
            return;
        }
        // The power-of-two check above is what lets this loop hit the value exactly. The largest
        // power an int64_t holds is 2**62, so the shift stays in range, and the bound of 31 is
        // tested afterwards.
        while ((1ll << i_log) < i_align)
            i_log++;
        if (i_log > 31) {
            Error(p_asm, p_asm->s_statement, "alignment too large: 2**31 at most");
            return;
        }
    }
    if (i_log == 0)
        return;
    // Padding inside a section counts from the section's start, so it helps only if the section
    // itself is placed at least as strictly. The section's alignment is raised here and not
    // lowered by a smaller request that comes later.
    Section &s_section = p_asm->sections[p_asm->parts[p_asm->u_part].u_section];
    if (s_section.b_align < i_log)
        s_section.b_align = static_cast<uint8_t>(i_log);
    Frag s_frag;
    s_frag.b_kind = FR_ALIGN;
    s_frag.b_align = static_cast<uint8_t>(i_log);
    s_frag.b_fill = static_cast<uint8_t>(i_fill);
    // Nops are chosen only in a code section, and only if no fill was written or its low byte is
    // 0x90, the one-byte nop. With another fill, or outside code, the padding is b_fill repeated.
    s_frag.b_code = InCode(p_asm) && (!b_filled || (i_fill & 0xff) == 0x90) ? 1 : 0;
    // A MAX of zero or less is stored as 0, the same as when none was given. Larger ones are
    // clamped to what the 32-bit field can hold instead of being cut off.
    s_frag.u_max = i_max > 0 ? static_cast<uint32_t>(std::min<int64_t>(i_max, UINT32_MAX)) : 0;
    AddVariableFrag(p_asm, s_frag);
}

/* .org EXPR[, FILL]: forward only, inside the section. */
void d_org(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    p_cur->SkipSpace();
    int32_t i_expr = ParseExpr(p_asm, p_cur);
    if (i_expr < 0)
        return;
    int64_t i_fill = 0;
    if (p_cur->Eat(',') && !ParseAbsolute(p_asm, p_cur, &i_fill))
        return;
    if (!expect_end(p_asm, p_cur))
        return;
    Frag s_frag;
    s_frag.b_kind = FR_ORG;
    s_frag.b_fill = static_cast<uint8_t>(i_fill);
    s_frag.i_expr = i_expr;
    // Records whether the target was a plain number when the directive was read. The expression
    // alone would not tell the layout this, since it is evaluated again later.
    Value s_value = EvalNow(p_asm, i_expr);
    s_frag.b_const = s_value.b_kind == V_CONST ? 1 : 0;
    AddVariableFrag(p_asm, s_frag);
}

/* ---- Sections --------------------------------------------------------------------- */

/* An optional subsection number. */
bool subsection(Assembler *p_asm, Cursor *p_cur, int64_t *pi_sub) {
    *pi_sub = 0;
    // With nothing after the directive's name the number is 0, the subsection in which a section's
    // ordinary contents go.
    if (at_end(p_cur))
        return true;
    return ParseAbsolute(p_asm, p_cur, pi_sub) && expect_end(p_asm, p_cur);
}

void enter(Assembler *p_asm, uint32_t u_section, int64_t i_sub) {
    // The part being left is noted before SwitchTo replaces it, which is what .previous returns
    // to. Code that wants to write elsewhere for a moment without disturbing .previous must call
    // SwitchTo itself and put u_part back, as reserve_bss does.
    p_asm->u_previous = p_asm->u_part;
    SwitchTo(p_asm, u_section, i_sub);
}

/* .text .data .bss [SUBSECTION]: i_arg indexes their names. */
const char *const s_standard_sections[] = {".text", ".data", ".bss"};

void d_standard_section(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row) {
    int64_t i_sub = 0;
    if (!subsection(p_asm, p_cur, &i_sub))
        return;
    bool b_new = false;
    enter(p_asm, FindSection(p_asm, s_standard_sections[s_row.i_arg], &b_new), i_sub);
}

// Maps a letter of the "FLAGS" string to its section flag. A letter mapped to 0 is accepted and
// sets no bit, while one that has no row is an error in section_attributes.
struct FlagChar {
    char c;
    uint32_t u_flag;
};
constexpr FlagChar s_flag_chars[] = {
    {'a', SECF_ALLOC}, {'w', SECF_WRITE}, {'x', SECF_EXEC},       {'M', SECF_MERGE}, {'S', SECF_STRINGS},
    {'T', SECF_TLS},   {'G', SECF_GROUP}, {'o', SECF_LINK_ORDER}, {'R', 0},          {'?', 0},
    {'d', 0},          {'e', 0}};

// The words are compared exactly, so the type has to be written in lower case. The '@' or '%' in
// front is skipped before the lookup.
struct TypeWord {
    std::string_view s_word;
    uint32_t u_type;
};
constexpr TypeWord s_type_words[] = {
    {"progbits", SECT_PROGBITS},     {"nobits", SECT_NOBITS},         {"note", SECT_NOTE},
    {"init_array", SECT_INIT_ARRAY}, {"fini_array", SECT_FINI_ARRAY}, {"preinit_array", SECT_PREINIT_ARRAY}};

/* A section name: a name, or a quoted string. */
bool section_name(Assembler *p_asm, Cursor *p_cur, std::string *pstr_name) {
    p_cur->SkipSpace();
    if (p_cur->Peek() == '"')
        return quoted_string(p_asm, p_cur, pstr_name);
    // An unquoted name runs up to a comma or a blank instead of using NameLength, so characters
    // that a symbol could not hold, such as '-', are allowed in a section's name.
    size_t i_start = p_cur->i_pos;
    while (!p_cur->AtEnd() && p_cur->Peek() != ',' && p_cur->Peek() != ' ' && p_cur->Peek() != '\t')
        p_cur->i_pos++;
    if (p_cur->i_pos == i_start) {
        Error(p_asm, p_cur->Here(), "a section name is expected");
        return false;
    }
    pstr_name->assign(p_cur->p + i_start, p_cur->i_pos - i_start);
    return true;
}

/* GROUP[,comdat] after a section's type and entry size: the signature of
 * its section group, and whether the group is a comdat one. */
void section_group(Cursor *p_cur, std::string *pstr_group, bool *pb_comdat) {
    // Nothing is reported from here: without a signature *pstr_group ends up empty, and
    // section_statement then drops the group flag. For "foo,comdat" the scan stops at the comma,
    // the signature is "foo", and the word after the comma sets *pb_comdat.
    p_cur->SkipSpace();
    size_t i_start = p_cur->i_pos;
    if (p_cur->Peek() == '"') {
        /* a quoted signature: its text */
        p_cur->i_pos++;
        while (!p_cur->AtEnd() && p_cur->Peek() != '"')
            p_cur->i_pos++;
        pstr_group->assign(p_cur->p + i_start + 1, p_cur->i_pos - i_start - 1);
        p_cur->Eat('"');
    } else {
        while (!p_cur->AtEnd() && p_cur->Peek() != ',' && p_cur->Peek() != ' ' && p_cur->Peek() != '\t')
            p_cur->i_pos++;
        pstr_group->assign(p_cur->p + i_start, p_cur->i_pos - i_start);
    }
    *pb_comdat = false;
    if (p_cur->Eat(',')) {
        p_cur->SkipSpace();
        size_t i_name = p_cur->NameLength();
        *pb_comdat = i_name > 0 && WordIs(std::string_view(p_cur->p + p_cur->i_pos, i_name), "comdat");
    }
}

/* What a .section line asks for after the name. */
struct SectionAttributes {
    // The b_ members tell "not given" from "given as zero". section_statement copies a value over
    // a new section's own only when its b_ member is set, so that the defaults FindSection chose
    // survive a short line.
    bool b_flags = false; /* "FLAGS" given */
    uint32_t u_flags = 0;
    bool b_type = false;
    uint32_t u_type = 0;
    bool b_entsize = false;
    uint32_t u_entsize = 0;
    std::string str_link_to; /* "o": the symbol (or section name) whose section this one follows */
    std::string str_group;
    bool b_comdat = false;
    int64_t i_sub = 0;
};

/* , "FLAGS"[, @TYPE[, ENTSIZE][, GROUP[, comdat]]] or , SUBSECTION. */
bool section_attributes(Assembler *p_asm, Cursor *p_cur, SectionAttributes *p_attrs) {
    if (!p_cur->Eat(','))
        return true;
    p_cur->SkipSpace();
    // Anything but a quote after the first comma is taken as a subsection number, and no flags or
    // type can follow it.
    if (p_cur->Peek() != '"')
        return ParseAbsolute(p_asm, p_cur, &p_attrs->i_sub);
    std::string str_flags;
    if (!quoted_string(p_asm, p_cur, &str_flags))
        return false;
    p_attrs->b_flags = true;
    // The letters are OR-ed together, so their order and repeats don't matter: "ax" and "xaa" both
    // give SECF_ALLOC | SECF_EXEC.
    for (char c : str_flags) {
        const FlagChar *p_flag = nullptr;
        for (const FlagChar &s_flag : s_flag_chars)
            if (s_flag.c == c)
                p_flag = &s_flag;
        if (p_flag == nullptr) {
            Error(p_asm, p_asm->s_statement, "unknown section flag '%c'", c);
            return false;
        }
        p_attrs->u_flags |= p_flag->u_flag;
    }
    if (!p_cur->Eat(','))
        return true;
    p_cur->SkipSpace();
    if (p_cur->Peek() == '@' || p_cur->Peek() == '%')
        p_cur->i_pos++;
    size_t i_name = p_cur->NameLength();
    std::string_view s_type(p_cur->p + p_cur->i_pos, i_name);
    const TypeWord *p_type = nullptr;
    for (const TypeWord &s_word : s_type_words)
        if (s_word.s_word == s_type)
            p_type = &s_word;
    if (p_type == nullptr) {
        Error(p_asm, p_cur->Here(), "unknown section type '%.*s'", static_cast<int>(i_name), s_type.data());
        return false;
    }
    p_cur->i_pos += i_name;
    p_attrs->b_type = true;
    p_attrs->u_type = p_type->u_type;
    // From here on the flags decide how the operands are read, in a fixed order: the entry size
    // for 'M', the linked section for 'o', the group for 'G'. b_more says whether a comma has
    // announced another operand. With "aG",@progbits,foo,comdat there is no 'M', so foo is read as
    // the group and not as an entry size.
    bool b_more = p_cur->Eat(',');
    if (b_more && (p_attrs->u_flags & SECF_MERGE) != 0) {
        int64_t i_entsize = 0;
        if (!ParseAbsolute(p_asm, p_cur, &i_entsize))
            return false;
        p_attrs->b_entsize = true;
        p_attrs->u_entsize = static_cast<uint32_t>(i_entsize);
        b_more = p_cur->Eat(',');
    }
    if (b_more && (p_attrs->u_flags & SECF_LINK_ORDER) != 0) {
        p_cur->SkipSpace();
        size_t i_start = p_cur->i_pos;
        while (!p_cur->AtEnd() && p_cur->Peek() != ',' && p_cur->Peek() != ' ' && p_cur->Peek() != '\t')
            p_cur->i_pos++;
        p_attrs->str_link_to.assign(p_cur->p + i_start, p_cur->i_pos - i_start);
        b_more = p_cur->Eat(',');
    }
    if (b_more && (p_attrs->u_flags & SECF_GROUP) != 0)
        section_group(p_cur, &p_attrs->str_group, &p_attrs->b_comdat);
    return true;
}

/* .section NAME[, "FLAGS"[, @TYPE[, ENTSIZE][, GROUP[, comdat]]]] and
 * .pushsection (the same after the stack grows). Flags given at a
 * section's first use are kept. A group's name is part of the section's
 * key: the same name with another group is another section. */
bool section_statement(Assembler *p_asm, Cursor *p_cur) {
    std::string str_name;
    if (!section_name(p_asm, p_cur, &str_name))
        return false;
    SectionAttributes s_attrs;
    if (!section_attributes(p_asm, p_cur, &s_attrs))
        return false;
    if ((s_attrs.u_flags & SECF_GROUP) == 0)
        s_attrs.str_group.clear();
    else if (s_attrs.str_group.empty())
        s_attrs.u_flags &= ~static_cast<uint32_t>(SECF_GROUP); /* "G" without a group: none, as GNU as */
    bool b_new = false;
    // The lookup comes after the group has been settled above, because the signature is part of
    // the key. A line that named a group without the 'G' flag must not open a second section of
    // the same name.
    uint32_t u_section = FindSection(p_asm, str_name, &b_new, s_attrs.str_group);
    Section &s_section = p_asm->sections[u_section];
    // The attributes are applied when the section is first made. A later .section line with the
    // same name and group just switches to it, and the flags it gives have no effect.
    if (b_new) {
        if (s_attrs.b_flags)
            s_section.u_flags = s_attrs.u_flags;
        if (s_attrs.b_type)
            s_section.u_type = s_attrs.u_type;
        if (s_attrs.b_entsize)
            s_section.u_entsize = s_attrs.u_entsize;
        s_section.str_link_to = s_attrs.str_link_to;
        s_section.b_comdat = s_attrs.b_comdat ? 1 : 0;
    }
    p_cur->i_pos = p_cur->i_end;
    enter(p_asm, u_section, s_attrs.i_sub);
    return true;
}

void d_section(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    section_statement(p_asm, p_cur);
}

void d_pushsection(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    // Both values are read before section_statement, which changes them through enter. They are
    // pushed only if it succeeds, so a faulty .pushsection leaves the stack as it was.
    uint32_t u_part = p_asm->u_part, u_previous = p_asm->u_previous;
    if (section_statement(p_asm, p_cur)) {
        p_asm->section_stack.push_back(u_part);
        p_asm->section_stack.push_back(u_previous);
    }
}

void d_popsection(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    if (!expect_end(p_asm, p_cur))
        return;
    if (p_asm->section_stack.empty()) {
        Error(p_asm, p_asm->s_statement, "'.popsection' without '.pushsection'");
        return;
    }
    // The stack holds two entries per level, the part and then the previous part, so they come off
    // in the reverse order. Both are set directly: going through enter would overwrite u_previous
    // with the part that is being left.
    p_asm->u_previous = p_asm->section_stack.back();
    p_asm->section_stack.pop_back();
    p_asm->u_part = p_asm->section_stack.back();
    p_asm->section_stack.pop_back();
}

void d_previous(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    if (!expect_end(p_asm, p_cur))
        return;
    // As the two trade places, a second .previous goes back to where the first one came from.
    std::swap(p_asm->u_part, p_asm->u_previous);
}

void d_subsection(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    int64_t i_sub = 0;
    if (!ParseAbsolute(p_asm, p_cur, &i_sub) || !expect_end(p_asm, p_cur))
        return;
    // Keeps the current section and changes the part within it. Since this goes through enter,
    // .previous leads back to the subsection that was left.
    enter(p_asm, p_asm->parts[p_asm->u_part].u_section, i_sub);
}

/* ---- Symbols ------------------------------------------------------------------------ */

/* .equ / .set (i_arg 0), .equiv (1), .eqv (2): NAME, EXPR */
void d_equ(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row);

/* .globl NAME[, NAME...] and the other attributes, for objects: i_arg is
 * SYMATTR_ (a binding or a visibility). */
#define SYMATTR_GLOBAL 1
#define SYMATTR_WEAK 2
#define SYMATTR_LOCAL 3
#define SYMATTR_HIDDEN 4
#define SYMATTR_PROTECTED 5
#define SYMATTR_INTERNAL 6

// Binding and visibility are separate fields, so ".globl f" and ".hidden f" can both apply to one
// symbol, in either order. For the binding the order matters in part: .globl does not undo an
// earlier .weak, whereas .weak replaces whatever was there.
void set_attribute(Symbol *p_sym, int i_attribute) {
    switch (i_attribute) {
    case SYMATTR_GLOBAL:
        if (p_sym->b_binding != elf::STB_WEAK)
            p_sym->b_binding = elf::STB_GLOBAL;
        break;
    case SYMATTR_WEAK:
        p_sym->b_binding = elf::STB_WEAK;
        break;
    case SYMATTR_LOCAL:
        // Set in addition to the binding because a symbol that no directive has touched can be
        // STB_LOCAL as well. d_comm needs to know that .local was written, since it then reserves
        // .bss space instead of making a common symbol.
        p_sym->b_forced_local = 1;
        p_sym->b_binding = elf::STB_LOCAL;
        break;
    case SYMATTR_HIDDEN:
        p_sym->b_visibility = elf::STV_HIDDEN;
        break;
    case SYMATTR_PROTECTED:
        p_sym->b_visibility = elf::STV_PROTECTED;
        break;
    default:
        p_sym->b_visibility = elf::STV_INTERNAL;
        break;
    }
}

void d_symbols(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row) {
    each_item(p_asm, p_cur, [&]() {
        std::string_view s_name;
        if (!symbol_name(p_asm, p_cur, &s_name))
            return false;
        set_attribute(&p_asm->symbols[static_cast<size_t>(FindSymbol(p_asm, s_name))], s_row.i_arg);
        return true;
    });
}

/* .weakref ALIAS, TARGET: ALIAS names TARGET; a TARGET that only aliases
 * name (and no directive makes global) is a weak undefined symbol of the
 * object, as GNU as writes it; ALIAS itself is not written. */
void d_weakref(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    std::string_view s_alias, s_target;
    if (!symbol_name(p_asm, p_cur, &s_alias) || !ExpectComma(p_asm, p_cur) ||
        !symbol_name(p_asm, p_cur, &s_target) || !expect_end(p_asm, p_cur))
        return;
    // Both names are looked up before the reference to the alias is taken, so no lookup runs while
    // it is held. Keep this order when adding code here.
    int32_t i_target = FindSymbol(p_asm, s_target);
    int32_t i_alias = FindSymbol(p_asm, s_alias);
    Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_alias)];
    if (s_sym.b_kind != SYM_UNDEFINED || i_alias == i_target) {
        Error(p_asm, p_asm->s_statement, "symbol '%.*s' is already defined", static_cast<int>(s_alias.size()),
              s_alias.data());
        return;
    }
    // The alias becomes an equate whose expression is the target symbol, so a use of it leads to
    // the target. b_weakref marks it as different from an ordinary .set.
    s_sym.b_kind = SYM_EQUATE;
    s_sym.i_expr = NewExpr(p_asm, X_SYM, -1, -1, i_target);
    s_sym.b_weakref = 1;
    s_sym.s_defined = p_asm->s_statement;
}

/* .symver NAME, NAME2@NODE[, local|hidden|remove] (also @@ and @@@):
 * recorded for the object's symbol table. */
void d_symver(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    std::string_view s_name;
    if (!symbol_name(p_asm, p_cur, &s_name) || !ExpectComma(p_asm, p_cur))
        return;
    p_cur->SkipSpace();
    size_t i_start = p_cur->i_pos;
    while (!p_cur->AtEnd() && p_cur->Peek() != ',' && p_cur->Peek() != ' ' && p_cur->Peek() != '\t')
        p_cur->i_pos++;
    std::string str_versioned(p_cur->p + i_start, p_cur->i_pos - i_start);
    // The name must have at least one character before the first '@' and one after the run of
    // them. In "foo@@V2" the '@' is found at 3 and the version starts at 5; "@V2", "foo" and
    // "foo@" are refused.
    size_t i_at = str_versioned.find('@');
    if (i_at == 0 || i_at == std::string::npos ||
        str_versioned.find_first_not_of('@', i_at) == std::string::npos) {
        Error(p_asm, p_cur->At(i_start), "missing version name in '%s' for symbol '%.*s'",
              str_versioned.c_str(), static_cast<int>(s_name.size()), s_name.data());
        return;
    }
    // Indexed by the SV_ values, so the order of the words must match that of the constants from
    // SV_LOCAL to SV_REMOVE. Since b_option still equals SV_NONE after the loop when no word
    // matched, the test below doubles as the check for an unknown word.
    static const std::string_view s_options[] = {"", "local", "hidden", "remove"};
    uint8_t b_option = SV_NONE;
    if (p_cur->Eat(',')) {
        p_cur->SkipSpace();
        size_t i_word = p_cur->NameLength();
        std::string_view s_word(p_cur->p + p_cur->i_pos, i_word);
        for (uint8_t b = SV_LOCAL; b <= SV_REMOVE; b++)
            if (s_word == s_options[b])
                b_option = b;
        if (b_option == SV_NONE) {
            Error(p_asm, p_cur->Here(), "unknown .symver visibility '%.*s'", static_cast<int>(i_word),
                  s_word.data());
            return;
        }
        p_cur->i_pos += i_word;
    }
    if (!expect_end(p_asm, p_cur))
        return;
    p_asm->symvers.push_back(Symver{FindSymbol(p_asm, s_name), str_versioned, b_option});
}

/* How a .type changes the binding. */
enum TypeBinding : uint8_t {
    TB_KEEP,
    TB_UNIQUE, /* @gnu_unique_object: an object of binding STB_GNU_UNIQUE */
    TB_GLOBAL, /* @common: GNU as writes an STT_OBJECT, global even if it was local */
};
// One accepted spelling of a .type kind. The comparison in d_type is exact, which is why the
// lower-case words and the STT_ names each have a row.
struct TypeName {
    std::string_view s_name;
    uint8_t b_type;
    uint8_t b_binding; /* TB_ */
};
constexpr TypeName s_type_names[] = {
    {"function", elf::STT_FUNC, TB_KEEP},
    {"object", elf::STT_OBJECT, TB_KEEP},
    {"tls_object", elf::STT_TLS, TB_KEEP},
    {"common", elf::STT_OBJECT, TB_GLOBAL},
    {"notype", elf::STT_NOTYPE, TB_KEEP},
    {"gnu_unique_object", elf::STT_OBJECT, TB_UNIQUE},
    {"gnu_indirect_function", elf::STT_GNU_IFUNC, TB_KEEP},
    {"STT_FUNC", elf::STT_FUNC, TB_KEEP},
    {"STT_OBJECT", elf::STT_OBJECT, TB_KEEP},
    {"STT_TLS", elf::STT_TLS, TB_KEEP},
    {"STT_NOTYPE", elf::STT_NOTYPE, TB_KEEP},
    {"STT_COMMON", elf::STT_OBJECT, TB_GLOBAL},
};

/* .type NAME, @KIND (also %KIND, "KIND" or KIND) */
void d_type(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    std::string_view s_name;
    if (!symbol_name(p_asm, p_cur, &s_name) || !ExpectComma(p_asm, p_cur))
        return;
    p_cur->SkipSpace();
    bool b_quoted = p_cur->Peek() == '"';
    if (p_cur->Peek() == '@' || p_cur->Peek() == '%' || b_quoted)
        p_cur->i_pos++;
    size_t i_kind = p_cur->NameLength();
    std::string_view s_kind(p_cur->p + p_cur->i_pos, i_kind);
    p_cur->i_pos += i_kind;
    if (b_quoted && p_cur->Peek() == '"')
        p_cur->i_pos++;
    // The symbol is looked up after the kind has been recognized and the end of the statement
    // checked, so a faulty .type leaves the symbol unchanged. TB_GLOBAL replaces just a local
    // binding: a symbol made weak before stays weak.
    for (const TypeName &s_type : s_type_names) {
        if (s_type.s_name != s_kind)
            continue;
        if (!expect_end(p_asm, p_cur))
            return;
        Symbol &s_sym = p_asm->symbols[static_cast<size_t>(FindSymbol(p_asm, s_name))];
        s_sym.b_type = s_type.b_type;
        s_sym.b_type_given = 1;
        if (s_type.b_binding == TB_UNIQUE)
            s_sym.b_binding = elf::STB_GNU_UNIQUE;
        else if (s_type.b_binding == TB_GLOBAL && s_sym.b_binding == elf::STB_LOCAL)
            s_sym.b_binding = elf::STB_GLOBAL;
        return;
    }
    Error(p_asm, p_asm->s_statement, "unrecognized symbol type \"%.*s\"", static_cast<int>(s_kind.size()),
          s_kind.data());
}

/* .size NAME, EXPR: evaluated once laid out. */
void d_size(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    std::string_view s_name;
    if (!symbol_name(p_asm, p_cur, &s_name) || !ExpectComma(p_asm, p_cur))
        return;
    p_cur->SkipSpace();
    int32_t i_expr = ParseExpr(p_asm, p_cur);
    if (i_expr < 0 || !expect_end(p_asm, p_cur))
        return;
    Symbol &s_sym = p_asm->symbols[static_cast<size_t>(FindSymbol(p_asm, s_name))];
    // The expression is stored unevaluated, as ". - f" depends on the final layout. The place is
    // stored with it so that a problem found then can be reported at this line. A second .size for
    // the same name replaces both.
    SymbolExtra &s_extra = EditExtra(p_asm, &s_sym);
    s_extra.i_size_expr = i_expr;
    s_extra.s_size_place = p_asm->s_statement;
}

void reserve_bss(Assembler *p_asm, std::string_view s_name, int64_t i_size, int64_t i_align);

/* NAME, SIZE[, ALIGN] of .comm and .lcomm (ALIGN 0 when not given). */
bool name_size_align(Assembler *p_asm, Cursor *p_cur, std::string_view *ps_name, int64_t *pi_size,
                     int64_t *pi_align) {
    // *pi_align is written only when a third operand exists. The callers set it to 0 beforehand
    // and take 0 as "not given".
    if (!symbol_name(p_asm, p_cur, ps_name) || !ExpectComma(p_asm, p_cur) ||
        !ParseAbsolute(p_asm, p_cur, pi_size))
        return false;
    if (p_cur->Eat(',') && !ParseAbsolute(p_asm, p_cur, pi_align))
        return false;
    return expect_end(p_asm, p_cur);
}

/* .comm NAME, SIZE[, ALIGN]: a common symbol (the linker allocates it). */
void d_comm(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    std::string_view s_name;
    int64_t i_size = 0, i_align = 0;
    if (!name_size_align(p_asm, p_cur, &s_name, &i_size, &i_align))
        return;
    Symbol &s_sym = p_asm->symbols[static_cast<size_t>(FindSymbol(p_asm, s_name))];
    if (s_sym.b_kind != SYM_UNDEFINED) {
        Error(p_asm, p_asm->s_statement, "symbol '%.*s' is already defined", static_cast<int>(s_name.size()),
              s_name.data());
        return;
    }
    if (s_sym.b_forced_local) {
        /* .local then .comm (GCC's static variables): SIZE bytes of .bss */
        reserve_bss(p_asm, s_name, i_size, i_align);
        return;
    }
    // Traced for a SIZE of 5: the alignment goes 1, 2, 4, 8 and stops, as 8 is not below 5. A SIZE
    // of 100 stops at 16 because of the second bound, and a SIZE of 1 stays at 1.
    if (i_align == 0) {
        /* no alignment given: as GNU as, the size's, rounded up to a power
           of two, at most 16 */
        i_align = 1;
        while (i_align < i_size && i_align < 16)
            i_align *= 2;
    }
    s_sym.b_common = 1;
    SymbolExtra &s_extra = EditExtra(p_asm, &s_sym);
    s_extra.i_common_size = i_size;
    s_extra.i_common_align = i_align;
    // A common symbol has to be visible to the linker, which merges those of the same name, so a
    // local binding is turned into a global one. A weak binding set before is kept.
    if (s_sym.b_binding == elf::STB_LOCAL)
        s_sym.b_binding = elf::STB_GLOBAL;
    s_sym.b_type = elf::STT_OBJECT;
}

/* .ident "TEXT": a line of the .comment section. */
void d_ident(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    std::string str_text;
    if (quoted_string(p_asm, p_cur, &str_text) && expect_end(p_asm, p_cur))
        p_asm->idents.push_back(str_text);
}

/* .file "NAME" names the source (an STT_FILE symbol); .file N "NAME" ... is
 * the line table's, for debug information. */
void d_file(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    p_cur->SkipSpace();
    if (p_cur->Peek() == '"') {
        std::string str_name;
        if (quoted_string(p_asm, p_cur, &str_name) && expect_end(p_asm, p_cur))
            p_asm->str_file = str_name;
        return;
    }
    // The numbered form is parsed when an object is written and passed over for a flat image.
    // Moving the cursor to the end afterwards drops what is left of the statement in either case.
    if (p_asm->b_object)
        LineFileDirective(p_asm, p_cur);
    p_cur->i_pos = p_cur->i_end;
}

/* .loc: a row of the line table (objects). */
void d_loc(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    if (p_asm->b_object)
        LocDirective(p_asm, p_cur);
    p_cur->i_pos = p_cur->i_end;
}

/* Directives whose whole statement is recorded for objects and means
 * nothing to a flat image: .type, .size, .file, .ident, .cfi_*, .loc ... */
void d_ignore(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    (void)p_asm;
    p_cur->i_pos = p_cur->i_end;
}

/* A label NAME of SIZE bytes in .bss, aligned to ALIGN (a byte count). As
 * GNU as, these go to subsection 1 of .bss, after everything the source
 * puts in .bss itself. */
void reserve_bss(Assembler *p_asm, std::string_view s_name, int64_t i_size, int64_t i_align) {
    // The current part is saved and put back by hand, and SwitchTo is called instead of enter. A
    // .comm or .lcomm between two instructions therefore changes neither the current section nor
    // what .previous returns to.
    uint32_t u_part = p_asm->u_part;
    bool b_new = false;
    SwitchTo(p_asm, FindSection(p_asm, ".bss", &b_new), 1);
    if (i_align > 1) {
        int i_log = 0;
        // Rounds an alignment that is no power of two up to the next one: 24 gives i_log 5, or 32
        // bytes. The loop stops at 31, the same bound d_align sets.
        while ((1ll << i_log) < i_align && i_log < 31)
            i_log++;
        Section &s_bss = p_asm->sections[p_asm->parts[p_asm->u_part].u_section];
        if (s_bss.b_align < i_log)
            s_bss.b_align = static_cast<uint8_t>(i_log);
        Frag s_frag;
        s_frag.b_kind = FR_ALIGN;
        s_frag.b_align = static_cast<uint8_t>(i_log);
        AddVariableFrag(p_asm, s_frag);
    }
    // The label must come after the alignment fragment, or it would name the padding in front of
    // the reserved bytes. A SIZE of zero or less still defines the label and reserves nothing.
    DefineLabel(p_asm, s_name, p_asm->s_statement);
    EmitFill(p_asm, 0, static_cast<uint64_t>(i_size > 0 ? i_size : 0));
    p_asm->u_part = u_part;
}

/* .lcomm NAME, SIZE[, ALIGN]: SIZE bytes of .bss. */
void d_lcomm(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    std::string_view s_name;
    int64_t i_size = 0, i_align = 0;
    if (!name_size_align(p_asm, p_cur, &s_name, &i_size, &i_align))
        return;
    // The alignment is the largest of 1, 2, 4 and 8 that does not exceed SIZE, so 6 bytes get 4.
    // This rounds down, where d_comm rounds up: there the same 6 bytes get 8.
    if (i_align == 0) /* GNU as's: by the size, up to 8 */
        i_align = i_size >= 8 ? 8 : i_size >= 4 ? 4 : i_size >= 2 ? 2 : 1;
    reserve_bss(p_asm, s_name, i_size, i_align);
}

/* ---- Syntax and machine ------------------------------------------------------------------ */

void d_intel_syntax(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    p_cur->SkipSpace();
    size_t i_name = p_cur->NameLength();
    std::string_view s_word(p_cur->p + p_cur->i_pos, i_name);
    // "prefix" has a test of its own so that the message can say what is wrong; another word gets
    // the shorter one. A bare .intel_syntax is accepted like "noprefix", with i_name 0 and
    // expect_end checking that nothing else follows.
    if (i_name > 0 && WordIs(s_word, "prefix")) {
        Error(p_asm, p_cur->Here(),
              "'.intel_syntax prefix' is not supported: registers are written without '%%'");
        return;
    }
    if (i_name > 0 && !WordIs(s_word, "noprefix")) {
        Error(p_asm, p_cur->Here(), "'noprefix' expected");
        return;
    }
    p_cur->i_pos += i_name;
    expect_end(p_asm, p_cur);
}

void d_refuse(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row) {
    // Indexed by the row's i_arg: 0 for .att_syntax, 1 for .code32 and .code16. A new row for
    // d_refuse needs its own text here or one of these two numbers.
    static const char *const pstr_why[] = {
        "'.att_syntax' is not supported: qelasm reads Intel syntax only (compile with -masm=intel)",
        "only 64-bit code is supported ('.code64')",
    };
    Error(p_asm, p_asm->s_statement, "%s", pstr_why[s_row.i_arg]);
    p_cur->i_pos = p_cur->i_end;
}

/* ---- Messages ------------------------------------------------------------------------------ */

/* .err (i_arg 0), .error "TEXT" (1), .warning "TEXT" (2), .print "TEXT" (3). */
void d_message(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row) {
    std::string str_text;
    if (s_row.i_arg == 0) {
        Error(p_asm, p_asm->s_statement, ".err encountered");
        p_cur->i_pos = p_cur->i_end;
        return;
    }
    if (at_end(p_cur)) {
        str_text = s_row.i_arg == 1 ? ".error directive invoked in source file"
                                    : ".warning directive invoked in source file";
    } else if (!quoted_string(p_asm, p_cur, &str_text) || !expect_end(p_asm, p_cur)) {
        return;
    }
    // The text comes from the source, so it is passed as an argument of "%s" and not as the format
    // itself; a '%' in it would otherwise be read as a conversion.
    if (s_row.i_arg == 1)
        Error(p_asm, p_asm->s_statement, "%s", str_text.c_str());
    else if (s_row.i_arg == 2)
        Warning(p_asm, p_asm->s_statement, "%s", str_text.c_str());
    else if (p_asm->fp_print != nullptr)
        std::fprintf(p_asm->fp_print, "%s\n", str_text.c_str());
}

/* ---- Macros, repeats, includes ------------------------------------------------------------ */

std::string lower(std::string_view s_text) {
    // Folds ASCII letters alone, whatever the locale. d_macro and d_purgem both put a macro's name
    // through this, so a macro defined as "Foo" can be removed as "FOO". The names of parameters
    // are kept as written.
    std::string str_out(s_text);
    for (char &c : str_out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return str_out;
}

/* .macro NAME [PARAM[=DEFAULT|:req|:vararg] ...] */
void d_macro(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    std::string_view s_name;
    Place s_place = p_asm->s_statement;
    if (!symbol_name(p_asm, p_cur, &s_name))
        return;
    std::vector<std::string> s_params, s_defaults;
    std::vector<uint8_t> s_required, s_vararg;
    for (;;) {
        // The comma between parameters is optional, so "a, b" and "a b" are the same list. The
        // loop ends at the end of the statement, which also makes a macro without parameters
        // valid.
        p_cur->Eat(',');
        p_cur->SkipSpace();
        if (p_cur->AtEnd())
            break;
        std::string_view s_param;
        if (!symbol_name(p_asm, p_cur, &s_param))
            return;
        std::string str_default;
        uint8_t b_required = 0, b_vararg = 0;
        // The qualifier is read before the default and doesn't exclude it, so "a:vararg=x" fills
        // both. The ':' has to follow the name directly, while blanks are allowed around the '='.
        if (p_cur->Peek() == ':') {
            p_cur->i_pos++;
            size_t i_name = p_cur->NameLength();
            std::string_view s_qual(p_cur->p + p_cur->i_pos, i_name);
            if (s_qual == "req")
                b_required = 1;
            else if (s_qual == "vararg")
                b_vararg = 1;
            else {
                Error(p_asm, p_cur->Here(), "':req' or ':vararg' expected");
                return;
            }
            p_cur->i_pos += i_name;
        }
        p_cur->SkipSpace();
        if (p_cur->Peek() == '=') {
            p_cur->i_pos++;
            p_cur->SkipSpace();
            if (p_cur->Peek() == '"') {
                if (!quoted_string(p_asm, p_cur, &str_default))
                    return;
            } else {
                // An unquoted default ends at a comma or a blank. One that contains either has to
                // be written in quotes.
                size_t i_start = p_cur->i_pos;
                while (!p_cur->AtEnd() && p_cur->Peek() != ',' && p_cur->Peek() != ' ' &&
                       p_cur->Peek() != '\t')
                    p_cur->i_pos++;
                str_default.assign(p_cur->p + i_start, p_cur->i_pos - i_start);
            }
        }
        s_params.emplace_back(s_param);
        s_defaults.push_back(str_default);
        s_required.push_back(b_required);
        s_vararg.push_back(b_vararg);
    }
    StartMacro(p_asm, s_place, lower(s_name), std::move(s_params), std::move(s_defaults),
               std::move(s_required), std::move(s_vararg));
}

void d_endm(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row) {
    // The table sends .endm, .endmacro and .endr here. A well-formed body is closed by its reader
    // before the directive is dispatched, so reaching this handler means that no macro or repeat
    // was open.
    Error(p_asm, p_asm->s_statement, "'%s' without its start", s_row.s_name.data());
    p_cur->i_pos = p_cur->i_end;
}

void d_exitm(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    if (expect_end(p_asm, p_cur))
        ExitMacro(p_asm, p_asm->s_statement);
}

void d_purgem(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    std::string_view s_name;
    if (!symbol_name(p_asm, p_cur, &s_name) || !expect_end(p_asm, p_cur))
        return;
    if (!PurgeMacro(p_asm, lower(s_name)))
        Error(p_asm, p_asm->s_statement, "macro '%.*s' is not defined", static_cast<int>(s_name.size()),
              s_name.data());
}

/* .rept COUNT */
void d_rept(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    Place s_place = p_asm->s_statement;
    int64_t i_count = 0;
    // A bad count is turned into 0, but the repeat is started all the same. Its body and the .endr
    // then still belong to a repeat; if StartRepeat were skipped, the .endr would reach d_endm and
    // cause a second error. A negative count is treated as 0 too.
    if (!ParseAbsolute(p_asm, p_cur, &i_count) || !expect_end(p_asm, p_cur))
        i_count = 0;
    StartRepeat(p_asm, s_place, i_count > 0 ? static_cast<uint64_t>(i_count) : 0, "", {}, false, false);
}

/* .irp PARAM, VALUE... (i_arg 0) and .irpc PARAM, CHARACTERS (1) */
void d_irp(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row) {
    Place s_place = p_asm->s_statement;
    std::string_view s_param;
    if (!symbol_name(p_asm, p_cur, &s_param)) {
        // Started with no passes even though the parameter is missing, for the same reason as in
        // d_rept: the .endr further down needs its start.
        StartRepeat(p_asm, s_place, 0, "", {}, false, false);
        return;
    }
    p_cur->Eat(',');
    p_cur->SkipSpace();
    std::string_view s_rest(p_cur->p + p_cur->i_pos, p_cur->i_end - p_cur->i_pos);
    std::vector<std::string> s_values;
    // .irpc makes one value of each character and leaves out blanks: "a bc" gives a, b and c.
    if (s_row.i_arg == 1) {
        for (char c : s_rest)
            if (c != ' ' && c != '\t')
                s_values.emplace_back(1, c);
    } else {
        std::string str_value;
        // A single comma anywhere switches the whole list to commas as separators. "a b, c" is
        // then two values, "a b" and "c", while "a b c" is three. With commas, empty values count:
        // "a,,b" has an empty one in the middle. With blanks, a run of them separates once.
        bool b_commas = s_rest.find(',') != std::string_view::npos;
        for (size_t i = 0; i < s_rest.size(); i++) {
            char c = s_rest[i];
            if (b_commas ? c == ',' : ((c == ' ' || c == '\t') && BlankSeparates(s_rest, i))) {
                if (b_commas || !str_value.empty())
                    s_values.push_back(str_value);
                str_value.clear();
            } else if (!(c == ' ' || c == '\t') || !str_value.empty()) {
                str_value += c;
            }
        }
        // Blanks at the end of the text belong to no value. They are cut before the test below,
        // where the last value is added: with commas in any case, so that "a," has two values, and
        // with blanks only if something is left.
        while (!str_value.empty() && (str_value.back() == ' ' || str_value.back() == '\t'))
            str_value.pop_back();
        if (b_commas || !str_value.empty())
            s_values.push_back(str_value);
        // Leading blanks were skipped while collecting, but those before a comma were not: "a ,b"
        // has stored "a " by now. They have to go before Unquote, which should see the quote as
        // the last character.
        for (std::string &str : s_values) {
            while (!str.empty() && (str.back() == ' ' || str.back() == '\t'))
                str.pop_back();
            str = Unquote(str);
        }
        // An .irp without values still makes one pass, with the parameter empty. This sits in the
        // .irp branch, so an .irpc without characters has no values at all.
        if (s_values.empty())
            s_values.emplace_back();
    }
    p_cur->i_pos = p_cur->i_end;
    StartRepeat(p_asm, s_place, 0, std::string(s_param), std::move(s_values), s_row.i_arg == 0,
                s_row.i_arg == 1);
}

/* .include "FILE": relative to the including file's folder, then as given. */
void d_include(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    std::string str_name;
    if (!quoted_string(p_asm, p_cur, &str_name) || !expect_end(p_asm, p_cur))
        return;
    /* the including file's folder, then each -I folder, then as given */
    const std::string &str_from = p_asm->files[p_asm->s_statement.u_file].str_name;
    // The folder is taken with its slash, so "src/a.s" gives "src/" and the name can be appended
    // as it is. A path without a slash adds no candidate of its own, since the name as given
    // already means the same file.
    size_t i_slash = str_from.rfind('/');
    std::string str_path = str_name;
    if (str_name[0] != '/') {
        std::vector<std::string> s_tries;
        if (i_slash != std::string::npos)
            s_tries.push_back(str_from.substr(0, i_slash + 1) + str_name);
        for (const std::string &str_dir : p_asm->include_dirs)
            s_tries.push_back(str_dir + "/" + str_name);
        // The first candidate that exists wins, and str_path keeps the name as given when none
        // does. Existence is all that is tested here; whether the file can be read shows at fopen.
        for (const std::string &str_try : s_tries) {
            if (access(str_try.c_str(), F_OK) == 0) {
                str_path = str_try;
                break;
            }
        }
        if (str_path == str_name && !s_tries.empty() && access(str_name.c_str(), F_OK) != 0)
            str_path = s_tries.front(); /* named in the message */
    }
    // Only files that are still being read count as a cycle, so including the same file twice in a
    // row is allowed. The comparison is by path as spelled; a cycle through different spellings is
    // ended by the depth limit below.
    for (uint32_t u = 0; u < p_asm->files.size(); u++) {
        if (p_asm->files[u].str_name == str_path && FileIsOpen(p_asm, u)) {
            Error(p_asm, p_asm->s_statement, "'%s' includes itself", str_path.c_str());
            return;
        }
    }
    if (InputDepth(p_asm) >= p_asm->s_limits.u_max_include_depth) {
        Error(p_asm, p_asm->s_statement, "includes nested more than %u deep",
              p_asm->s_limits.u_max_include_depth);
        return;
    }
    FILE *fp = std::fopen(str_path.c_str(), "rb");
    if (fp == nullptr) {
        Error(p_asm, p_asm->s_statement, "cannot open '%s': %s", str_path.c_str(), std::strerror(errno));
        return;
    }
    SourceFile s_file;
    s_file.str_name = str_path;
    char b_buffer[1 << 16];
    size_t i_got;
    /* included text counts against the limit of the text macros make, so
     * that an endless file (/dev/zero) or a file included again and again
     * ends with an error */
    uint64_t u_room = TextRoom(p_asm);
    // The size is tested before each read, so the loop stops soon after passing the limit and
    // holds at most one buffer more than it. With room for 100000 bytes an endless file is read
    // twice, to 131072, and then reported. Reading past the limit is what tells "too large" from
    // "exactly full".
    while (s_file.str_storage.size() <= u_room && (i_got = std::fread(b_buffer, 1, sizeof b_buffer, fp)) > 0)
        s_file.str_storage.append(b_buffer, i_got);
    // ferror has to be asked before fclose, after which fp may no longer be used. fread returns 0
    // for an error as well as for the end of the file, so the loop alone can't tell them apart.
    bool b_failed = std::ferror(fp) != 0;
    std::fclose(fp);
    if (b_failed) {
        Error(p_asm, p_asm->s_statement, "cannot read '%s'", str_path.c_str());
        return;
    }
    if (s_file.str_storage.size() > u_room) {
        Error(p_asm, p_asm->s_statement,
              "'%s' is too large: macros, repeats and includes would make more than %" PRIu64
              " bytes of text",
              str_path.c_str(), p_asm->s_limits.u_max_expanded);
        StopReading(p_asm);
        return;
    }
    // The bytes are charged once the file is accepted, so that the next TextRoom is smaller by
    // them. The view s_text is set after the move into files, because moving a short std::string
    // puts its bytes at a new address.
    CountText(p_asm, s_file.str_storage.size());
    p_asm->files.push_back(std::move(s_file));
    p_asm->files.back().s_text = p_asm->files.back().str_storage;
    PushFile(p_asm, static_cast<uint32_t>(p_asm->files.size() - 1));
}

void d_end(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &) {
    p_cur->i_pos = p_cur->i_end;
    StopReading(p_asm);
}

/* clang-format off */
constexpr DirectiveRow s_directives[] = {
    /* data */
    {".byte", d_data, 1},       {".word", d_data, 2},      {".short", d_data, 2},    {".value", d_data, 2},
    {".hword", d_data, 2},      {".2byte", d_data, 2},     {".long", d_data, 4},     {".int", d_data, 4},
    {".4byte", d_data, 4},      {".quad", d_data, 8},      {".8byte", d_data, 8},    {".octa", d_data, 16},
    {".ascii", d_ascii, 0},     {".asciz", d_ascii, 1},    {".string", d_ascii, 1},
    {".float", d_float, 4},     {".single", d_float, 4},   {".double", d_float, 8},
    {".zero", d_zero, 0},       {".skip", d_space, 0},     {".space", d_space, 0},   {".fill", d_fill, 0},
    {".uleb128", d_leb, 0},     {".sleb128", d_leb, 1},
    /* layout */
    {".align", d_align, 0},     {".balign", d_align, 0},   {".p2align", d_align, 1}, {".org", d_org, 0},
    /* sections */
    {".text", d_standard_section, 0}, {".data", d_standard_section, 1}, {".bss", d_standard_section, 2},
    {".section", d_section, 0}, {".pushsection", d_pushsection, 0}, {".popsection", d_popsection, 0},
    {".previous", d_previous, 0}, {".subsection", d_subsection, 0},
    /* symbols */
    {".equ", d_equ, 0},         {".set", d_equ, 0},        {".equiv", d_equ, 1},     {".eqv", d_equ, 2},
    {".globl", d_symbols, SYMATTR_GLOBAL},  {".global", d_symbols, SYMATTR_GLOBAL},
    {".local", d_symbols, SYMATTR_LOCAL},   {".weak", d_symbols, SYMATTR_WEAK},
    {".hidden", d_symbols, SYMATTR_HIDDEN}, {".protected", d_symbols, SYMATTR_PROTECTED},
    {".internal", d_symbols, SYMATTR_INTERNAL}, {".weakref", d_weakref, 0}, {".symver", d_symver, 0},
    {".type", d_type, 0},       {".size", d_size, 0},      {".comm", d_comm, 0},     {".lcomm", d_lcomm, 0},
    /* recorded for objects */
    {".file", d_file, 0},       {".ident", d_ident, 0},    {".loc", d_loc, 0},    {".loc_mark_labels", d_ignore, 0},
    {".code64", d_ignore, 0},   {".arch", d_ignore, 0},    {".version", d_ignore, 0},
    {".gnu_attribute", d_ignore, 0},
    /* syntax */
    {".intel_syntax", d_intel_syntax, 0}, {".att_syntax", d_refuse, 0},
    {".code32", d_refuse, 1},   {".code16", d_refuse, 1},
    /* messages */
    {".err", d_message, 0},     {".error", d_message, 1},  {".warning", d_message, 2}, {".print", d_message, 3},
    /* macros and repeats */
    {".macro", d_macro, 0},     {".endm", d_endm, 0},      {".endmacro", d_endm, 0}, {".exitm", d_exitm, 0},
    {".purgem", d_purgem, 0},   {".rept", d_rept, 0},      {".irp", d_irp, 0},       {".irpc", d_irp, 1},
    {".endr", d_endm, 0},       {".include", d_include, 0}, {".end", d_end, 0},
};
/* clang-format on */

/* The rows by a hash of the name's length and its second and last
 * characters in lower case, so that a name is compared with a few rows. */
constexpr size_t k_directive_buckets = 128, k_directive_bucket_rows = 4;
// Needs a name of at least two characters for s_name[1]; find_directive checks that first.
// Example: ".byte" gives 5 * 7 + 98 * 3 + 101 = 430, which is bucket 46. Bit 0x20 is set on both
// letters so that ".BYTE" lands in the same bucket.
constexpr size_t directive_bucket(std::string_view s_name) {
    auto lower = [](char c) { return static_cast<size_t>(static_cast<unsigned char>(c) | 0x20); };
    return (s_name.size() * 7 + lower(s_name[1]) * 3 + lower(s_name.back())) % k_directive_buckets;
}
struct DirectiveIndex {
    // Row numbers are stored in a byte, so s_directives must not grow beyond 256 rows without a
    // wider type here.
    uint8_t b_rows[k_directive_buckets][k_directive_bucket_rows] = {};
    uint8_t b_count[k_directive_buckets] = {};
    constexpr DirectiveIndex() {
        // Built during compilation, as kDirectiveIndex is constexpr. A throw reached there is a
        // compile error, so a new directive that overfills its bucket stops the build and does not
        // get lost at run time.
        for (size_t i = 0; i < sizeof s_directives / sizeof s_directives[0]; i++) {
            size_t i_bucket = directive_bucket(s_directives[i].s_name);
            if (b_count[i_bucket] == k_directive_bucket_rows)
                throw "a directive bucket is full"; /* at compile time: widen the table */
            b_rows[i_bucket][b_count[i_bucket]++] = static_cast<uint8_t>(i);
        }
    }
};
constexpr DirectiveIndex kDirectiveIndex;

const DirectiveRow *find_directive(std::string_view s_name) {
    if (s_name.size() < 2)
        return nullptr;
    size_t i_bucket = directive_bucket(s_name);
    // The bucket narrows the search and proves nothing by itself: different names can share one,
    // so length and text are still compared. A miss returns null after a few comparisons at most.
    for (size_t k = 0; k < kDirectiveIndex.b_count[i_bucket]; k++) {
        const DirectiveRow &s_row = s_directives[kDirectiveIndex.b_rows[i_bucket][k]];
        /* the names as compilers write them (lower case) by memcmp, then any case */
        if (s_row.s_name.size() == s_name.size() &&
            (std::memcmp(s_name.data(), s_row.s_name.data(), s_name.size()) == 0 ||
             WordIs(s_name, s_row.s_name)))
            return &s_row;
    }
    return nullptr;
}

void d_equ(Assembler *p_asm, Cursor *p_cur, const DirectiveRow &s_row) {
    std::string_view s_name;
    // The statement's place is copied before anything is parsed and passed on, as Assign reports
    // errors at the place it is given and stores it as the symbol's definition.
    Place s_place = p_asm->s_statement;
    if (!symbol_name(p_asm, p_cur, &s_name) || !ExpectComma(p_asm, p_cur))
        return;
    Assign(p_asm, s_name, p_cur, s_place, static_cast<uint8_t>(s_row.i_arg));
}

} // namespace

void Assign(Assembler *p_asm, std::string_view s_name, Cursor *p_cur, const Place &s_place, uint8_t b_how) {
    p_cur->SkipSpace();
    size_t i_start = p_cur->i_pos;
    int32_t i_expr = ParseExpr(p_asm, p_cur);
    if (i_expr < 0 || !expect_end(p_asm, p_cur))
        return;
    std::string_view s_text(p_cur->p + i_start, p_cur->i_pos - i_start);
    int32_t i_sym = FindSymbol(p_asm, s_name);
    // The value is computed while the symbol still has its old one, which makes counters work:
    // with x at 3, ".set x, x + 1" evaluates to 4 and is stored below. Evaluating after the fields
    // have changed would break this.
    Value s_value = EvalNow(p_asm, i_expr);
    Symbol &s_sym = p_asm->symbols[static_cast<size_t>(i_sym)];
    // An undefined symbol can be set freely. A defined one can be set again only if its earlier
    // definition was a plain assignment and this one is too: a label, a symbol made by .equiv or
    // .eqv, and a second definition through either of those are refused.
    if (s_sym.b_kind != SYM_UNDEFINED && (!s_sym.b_assigned || s_sym.b_equiv || b_how != 0)) {
        Error(p_asm, s_place, "symbol '%.*s' is already defined (first on line %u)",
              static_cast<int>(s_name.size()), s_name.data(), s_sym.s_defined.u_line);
        return;
    }
    s_sym.b_assigned = 1;
    s_sym.b_equiv = b_how != 0 ? 1 : 0;
    s_sym.s_defined = s_place;
    /* an earlier .type gives way: the symbol set to takes its type (GNU as),
       but an ifunc stays one (GNU as keeps its indirect flag beside the
       copied ones: GCC's target_clones sets the ifunc to its resolver) */
    if (s_value.b_kind != V_CONST && s_sym.b_type != elf::STT_GNU_IFUNC) {
        s_sym.b_type = 0;
        s_sym.b_type_given = 0;
    }
    if (b_how == 2) {
        /* .eqv: the symbols of the expression are read at each use */
        s_sym.b_fixed = 1;
        // s_text is a view of the statement being read, so a kept copy is what the symbol holds.
        // The blanks at both ends have been dealt with: i_start lies behind the leading ones.
        std::string_view s_kept = KeepText(p_asm, std::string(s_text));
        EditExtra(p_asm, &s_sym).s_text = s_kept;
    }
    // The kind of the value decides how the symbol is stored: a number as a constant, an address
    // as a label with its fragment and offset, the rest as an equate evaluated when used. The
    // label case keeps the expression as well, since the fragment and offset alone don't say how
    // it was written.
    if (s_value.b_kind == V_CONST) {
        s_sym.b_kind = SYM_CONSTANT;
        s_sym.i_value = s_value.i_value;
    } else if (s_value.b_kind == V_LABEL) {
        s_sym.b_kind = SYM_LABEL;
        s_sym.u_frag = s_value.u_frag;
        s_sym.i_value = s_value.i_value;
        EditExtra(p_asm, &s_sym).i_set_expr = i_expr;
    } else {
        s_sym.b_kind = SYM_EQUATE;
        s_sym.i_expr = i_expr;
    }
}

bool Directive(Assembler *p_asm, Cursor *p_cur, std::string_view s_name, size_t i_name_at) {
    (void)i_name_at;
    // The table is searched first and the .cfi_ prefix is tried on a miss, as those directives
    // have a handler of their own. False tells the caller that the name is no directive; true
    // means that it was known, even when its handler reported an error.
    const DirectiveRow *p_row = find_directive(s_name);
    if (p_row == nullptr) {
        if (s_name.size() > 5 && WordIs(s_name.substr(0, 5), ".cfi_"))
            return CfiDirective(p_asm, p_cur, s_name);
        return false;
    }
    p_row->pfn(p_asm, p_cur, *p_row);
    return true;
}

} // namespace qelasm
