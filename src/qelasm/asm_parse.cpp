/* asm_parse.cpp - from source text to statements: lines, comments,
 * statement separators, conditional assembly, macros and repeats,
 * .include, labels and assignments; each statement then goes to a
 * directive or to the instruction parser.
 *
 * Lines end at LF (a CR before it is dropped); a CR anywhere else is an
 * error. '#' starts a comment to the end of the line, "/" in the first
 * column a comment line, and / * ... * / a comment that may span lines; ';'
 * separates statements. None of these count inside "strings" or after the
 * quote of a character constant ('c). */
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "asm_impl.h"

namespace qelasm {

namespace {

enum InputKind : uint8_t { IN_FILE, IN_EXPANSION };

/* One source being read: a file, or text that a macro, .rept, .irp or
 * .irpc made. An expansion of several iterations makes each one's text
 * when the one before it is used up, so a long repeat holds one copy. */
struct Input {
    uint8_t b_kind = IN_FILE;
    std::string_view s_text;
    size_t i_pos = 0;
    uint32_t u_file = 0;
    uint32_t u_line = 1;       /* of the next line */
    uint32_t u_first_line = 1; /* of an iteration's first line */
    int32_t i_caller = -1;
    bool b_in_comment = false;
    bool b_macro = false;     /* a macro's body: .exitm ends it */
    bool b_may_cr = true;     /* a CR may stand in a line (a file without one is read without the test) */
    bool b_give_back = false; /* the main text, given back behind the line being read */
    size_t i_given_back = 0;  /* bytes of s_text before this are given back */
    size_t i_give_back_at = SIZE_MAX; /* the next give_back for a line that starts here or later */
    bool b_fill = false;              /* the main text read in blocks (Assembler::pfn_read) */
    size_t i_last_newline = SIZE_MAX; /* of the text read so far, SIZE_MAX none */
    /* iterations still to make, and how */
    uint64_t u_remaining = 0;
    std::string str_body;
    std::vector<std::string> s_params; /* .irp/.irpc: the parameter */
    std::vector<std::string> s_values; /* .irp: one value an iteration; .irpc: characters */
    size_t i_next_value = 0;
    std::string_view s_kept_body; /* str_body kept for the assembly, once */
    size_t i_cond_depth = 0;      /* conditionals open when the input started */
};

struct Conditional {
    bool b_active; /* lines are assembled */
    bool b_taken;  /* a branch of this .if was taken */
    bool b_parent; /* the enclosing state was active */
    bool b_else;   /* after .else */
};

struct Macro {
    std::string str_name;
    std::vector<std::string> s_params;
    std::vector<std::string> s_defaults;
    std::vector<uint8_t> s_required;
    std::vector<uint8_t> s_vararg;
    std::string str_body;
    uint32_t u_file;
    uint32_t u_first_line;
};

/* A body being collected: a macro's or a repeat's, up to its closing
 * directive, nested ones of the same kind counted. */
struct Collect {
    bool b_active = false;
    bool b_macro = false;
    int i_depth = 0;
    std::string str_body;
    uint32_t u_file = 0;
    uint32_t u_first_line = 0;
    Place s_start;
    /* what to do at the end */
    Macro s_macro;
    uint64_t u_count = 0; /* .rept */
    std::string str_param;
    std::vector<std::string> s_values; /* .irp, .irpc */
    bool b_irpc = false;
    bool b_irp = false;
};

} // namespace

/* The parser's state, kept apart from the model it fills. */
struct Reader {
    std::vector<std::unique_ptr<Input>> inputs;
    std::vector<Conditional> conds;
    std::unordered_map<std::string, Macro> macros;
    Collect s_collect;
    uint64_t u_expanded = 0;    /* bytes of text macros, repeats and includes made */
    uint64_t u_macro_count = 0; /* \@ */
    size_t i_macro_depth = 0;
    bool b_stop = false; /* a limit was passed: stop reading */
};

namespace {

Reader &reader(Assembler *p_asm) {
    return *p_asm->p_reader;
}

bool active(const Reader &s_reader) {
    return s_reader.conds.empty() || s_reader.conds.back().b_active;
}

/* ---- Lines and statements ------------------------------------------------------ */

/* The characters a line is scanned for: its LF, and the ones
 * split_statements stops at (quotes, comments, ';'). */
constexpr CharSet kStopChars("\n\"'/#;");

/* The first of [i, i_end) that is one of kStopChars, i_end none: sixteen
 * bytes a step where SSE2 is there (every x86-64). */
size_t first_stop(const char *p, size_t i, size_t i_end) {
#if defined(__SSE2__)
    const __m128i v_lf = _mm_set1_epi8('\n'), v_quote = _mm_set1_epi8('"'), v_char = _mm_set1_epi8('\''),
                  v_slash = _mm_set1_epi8('/'), v_hash = _mm_set1_epi8('#'), v_semi = _mm_set1_epi8(';');
    for (; i + 16 <= i_end; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i v_any =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, v_lf), _mm_cmpeq_epi8(v, v_quote)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, v_char), _mm_cmpeq_epi8(v, v_slash))),
                         _mm_or_si128(_mm_cmpeq_epi8(v, v_hash), _mm_cmpeq_epi8(v, v_semi)));
        const unsigned u_mask = static_cast<unsigned>(_mm_movemask_epi8(v_any));
        if (u_mask != 0)
            return i + static_cast<size_t>(std::countr_zero(u_mask));
    }
#endif
    while (i < i_end && !kStopChars.b_in[static_cast<unsigned char>(p[i])])
        i++;
    return i;
}

/* The next line of the top input, without its LF (and a CR before it);
 * false when the input is used up. One pass finds the line's end and how
 * far it runs plain (*pi_plain: none of split_statements' characters
 * before it), so that the line is not scanned again up to there. */
bool next_line(Input *p_in, std::string_view *ps_line, uint32_t *pu_line, size_t *pi_plain) {
    if (p_in->i_pos >= p_in->s_text.size())
        return false;
    const char *p = p_in->s_text.data();
    size_t i_end = p_in->s_text.size();
    size_t i_stop = first_stop(p, p_in->i_pos, i_end);
    size_t i_line_end = i_stop;
    if (i_stop < i_end && p[i_stop] != '\n') {
        const void *p_nl = std::memchr(p + i_stop, '\n', i_end - i_stop);
        i_line_end = p_nl != nullptr ? static_cast<size_t>(static_cast<const char *>(p_nl) - p) : i_end;
    }
    *ps_line = std::string_view(p + p_in->i_pos, i_line_end - p_in->i_pos);
    if (!ps_line->empty() && ps_line->back() == '\r')
        ps_line->remove_suffix(1);
    *pi_plain = std::min(i_stop - p_in->i_pos, ps_line->size());
    *pu_line = p_in->u_line++;
    p_in->i_pos = i_line_end < i_end ? i_line_end + 1 : i_end;
    return true;
}

/* Substitutes \name of each parameter, \() (nothing) and \@ (the count of
 * expansions) in a body. A character constant's escape outside strings
 * ('\x) stays as written, as in GNU as, whose input scrubber reads it
 * before the macro sees it; in a string, a quote after \name ends the name
 * and is dropped. */
std::string substitute(const std::string &str_body, const std::vector<std::string> &s_params,
                       const std::vector<std::string> &s_values, uint64_t u_count, bool b_macro) {
    std::string str_out;
    str_out.reserve(str_body.size());
    bool b_in_string = false;
    for (size_t i = 0; i < str_body.size(); i++) {
        char c = str_body[i];
        if (c == '\'' && !b_in_string && i + 1 < str_body.size()) {
            size_t i_length = str_body[i + 1] == '\\' && i + 2 < str_body.size() ? 3 : 2;
            str_out.append(str_body, i, i_length);
            i += i_length - 1;
            continue;
        }
        if (c == '"')
            b_in_string = !b_in_string;
        if (c != '\\' || i + 1 >= str_body.size()) {
            str_out += c;
            continue;
        }
        if (b_in_string && str_body[i + 1] == '"') {
            str_out += "\\\"";
            i++;
            continue;
        }
        if (str_body[i + 1] == '(' && i + 2 < str_body.size() && str_body[i + 2] == ')') {
            i += 2;
            continue;
        }
        if (b_macro && str_body[i + 1] == '@') {
            str_out += std::to_string(u_count);
            i++;
            continue;
        }
        size_t i_name = i + 1;
        while (i_name < str_body.size() && IsNameChar(str_body[i_name]))
            i_name++;
        std::string_view s_name(str_body.data() + i + 1, i_name - i - 1);
        bool b_found = false;
        for (size_t k = 0; k < s_params.size() && !s_name.empty(); k++) {
            if (s_params[k] == s_name) {
                str_out += s_values[k];
                /* in a string, "\name'" ends the name with the quote, which goes */
                i = b_in_string && i_name < str_body.size() && str_body[i_name] == '\'' ? i_name : i_name - 1;
                b_found = true;
                break;
            }
        }
        if (!b_found)
            str_out += c;
    }
    return str_out;
}

/* Makes the text of the next iteration of an expansion; false when there
 * is none. */
bool next_iteration(Assembler *p_asm, Input *p_in) {
    if (p_in->b_kind != IN_EXPANSION || p_in->u_remaining == 0)
        return false;
    p_in->u_remaining--;
    /* The names of an expansion's statements point into its text, so the
     * text is kept: a body without parameters once for all its iterations,
     * else each iteration's text once (not each of its lines). */
    if (p_in->s_params.empty()) {
        if (p_in->s_kept_body.data() == nullptr)
            p_in->s_kept_body = KeepText(p_asm, p_in->str_body);
        p_in->s_text = p_in->s_kept_body;
    } else {
        std::vector<std::string> s_value = {p_in->s_values[p_in->i_next_value++]};
        p_in->s_text = KeepText(p_asm, substitute(p_in->str_body, p_in->s_params, s_value, 0, false));
    }
    Reader &s_reader = reader(p_asm);
    s_reader.u_expanded += p_in->s_text.size() + 1;
    if (s_reader.u_expanded > p_asm->s_limits.u_max_expanded) {
        Error(p_asm, p_asm->callers[static_cast<size_t>(p_in->i_caller)],
              "macros and repeats made more than %" PRIu64 " bytes of text: stopped",
              p_asm->s_limits.u_max_expanded);
        s_reader.b_stop = true;
        return false;
    }
    p_in->i_pos = 0;
    p_in->u_line = p_in->u_first_line;
    return true;
}

void push_expansion(Assembler *p_asm, std::unique_ptr<Input> p_in, const Place &s_call) {
    p_asm->callers.push_back(s_call);
    p_asm->caller_is_macro.push_back(p_in->b_macro ? 1 : 0);
    p_in->b_kind = IN_EXPANSION;
    p_in->i_caller = static_cast<int32_t>(p_asm->callers.size() - 1);
    p_in->i_cond_depth = reader(p_asm).conds.size();
    Input *p_raw = p_in.get();
    reader(p_asm).inputs.push_back(std::move(p_in));
    if (!next_iteration(p_asm, p_raw))
        p_raw->s_text = {};
}

/* The directive word of a statement (the first name, lower case), "" none. */
std::string first_word(std::string_view s_text) {
    size_t i = 0;
    while (i < s_text.size() && (s_text[i] == ' ' || s_text[i] == '\t'))
        i++;
    size_t i_start = i;
    while (i < s_text.size() && IsNameChar(s_text[i]))
        i++;
    std::string str_word(s_text.substr(i_start, i - i_start));
    for (char &c : str_word)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return str_word;
}

bool is_repeat_word(const std::string &str_word) {
    return str_word == ".rept" || str_word == ".irp" || str_word == ".irpc";
}

void finish_collect(Assembler *p_asm, const Place &s_place);

/* A line inside a macro or repeat body: kept, unless it closes the body. */
bool collect_line(Assembler *p_asm, std::string_view s_line, const Place &s_place) {
    Collect &s_collect = reader(p_asm).s_collect;
    if (!s_collect.b_active)
        return false;
    std::string str_word = first_word(s_line);
    if (s_collect.b_macro ? str_word == ".macro" : is_repeat_word(str_word))
        s_collect.i_depth++;
    bool b_close = s_collect.b_macro ? (str_word == ".endm" || str_word == ".endmacro") : str_word == ".endr";
    if (b_close && s_collect.i_depth-- == 0) {
        finish_collect(p_asm, s_place);
        return true;
    }
    s_collect.str_body.append(s_line);
    s_collect.str_body += '\n';
    return true;
}

void finish_collect(Assembler *p_asm, const Place &s_place) {
    Reader &s_reader = reader(p_asm);
    Collect s_collect = std::move(s_reader.s_collect);
    s_reader.s_collect = Collect();
    if (s_collect.b_macro) {
        s_collect.s_macro.str_body = std::move(s_collect.str_body);
        s_collect.s_macro.u_file = s_collect.u_file;
        s_collect.s_macro.u_first_line = s_collect.u_first_line;
        std::string str_name = s_collect.s_macro.str_name;
        s_reader.macros[str_name] = std::move(s_collect.s_macro);
        return;
    }
    auto p_in = std::make_unique<Input>();
    p_in->u_file = s_collect.u_file;
    p_in->u_first_line = s_collect.u_first_line;
    p_in->str_body = std::move(s_collect.str_body);
    if (s_collect.b_irp || s_collect.b_irpc) {
        p_in->s_params = {s_collect.str_param};
        p_in->s_values = std::move(s_collect.s_values);
        p_in->u_remaining = p_in->s_values.size();
    } else {
        p_in->u_remaining = s_collect.u_count;
    }
    (void)s_place;
    push_expansion(p_asm, std::move(p_in), s_collect.s_start);
}

/* Splits a line into statements at ';', ends it at '#', drops comments;
 * calls pfn for each statement's [start, end) in the line. The first
 * i_plain bytes hold none of the characters that matter here. */
template <typename Fn> void split_statements(Input *p_in, std::string_view s_line, size_t i_plain, Fn pfn) {
    const char *p = s_line.data();
    size_t i_end = s_line.size();
    if (!p_in->b_in_comment && i_plain == i_end) {
        pfn(0, i_end, nullptr); /* the usual line: one statement, nothing to drop */
        return;
    }
    size_t i_start = 0;
    size_t i = p_in->b_in_comment ? 0 : i_plain;
    if (!p_in->b_in_comment && i_end > 0 && p[0] == '/' && (i_end < 2 || p[1] != '*'))
        return;            /* a comment line */
    std::string str_clean; /* the line with its block comments blanked, when it has one */
    auto flush = [&](size_t i_stop) {
        if (i_stop > i_start)
            pfn(i_start, i_stop, str_clean.empty() ? nullptr : str_clean.data());
        else if (i_stop == i_start)
            pfn(i_start, i_stop, str_clean.empty() ? nullptr : str_clean.data());
    };
    while (i < i_end) {
        if (!p_in->b_in_comment) {
            /* most bytes are none of the characters that matter here */
            i = first_stop(p, i, i_end);
            if (i >= i_end)
                break;
        }
        char c = p[i];
        if (p_in->b_in_comment) {
            if (str_clean.empty())
                str_clean.assign(s_line);
            if (c == '*' && i + 1 < i_end && p[i + 1] == '/') {
                str_clean[i] = str_clean[i + 1] = ' ';
                p_in->b_in_comment = false;
                i += 2;
                continue;
            }
            str_clean[i] = c == '\t' ? '\t' : ' ';
            i++;
            continue;
        }
        if (c == '"') {
            for (i++; i < i_end && p[i] != '"'; i++)
                if (p[i] == '\\')
                    i++;
            i++;
            continue;
        }
        if (c == '\'') {
            i += (i + 1 < i_end && p[i + 1] == '\\') ? 3 : 2;
            continue;
        }
        if (c == '/' && i + 1 < i_end && p[i + 1] == '*') {
            if (str_clean.empty())
                str_clean.assign(s_line);
            str_clean[i] = str_clean[i + 1] = ' ';
            p_in->b_in_comment = true;
            i += 2;
            continue;
        }
        if (c == '#') {
            flush(i);
            return;
        }
        if (c == ';') {
            flush(i);
            i_start = i + 1;
        }
        i++;
    }
    flush(std::min(i, i_end));
}

/* ---- Conditionals -------------------------------------------------------------------- */

bool blank(std::string_view s_text) {
    for (char c : s_text)
        if (c != ' ' && c != '\t')
            return false;
    return true;
}

std::string_view trim(std::string_view s_text) {
    while (!s_text.empty() && (s_text.front() == ' ' || s_text.front() == '\t'))
        s_text.remove_prefix(1);
    while (!s_text.empty() && (s_text.back() == ' ' || s_text.back() == '\t'))
        s_text.remove_suffix(1);
    return s_text;
}

/* A string of .ifc: quoted ("..." or '...') or up to the comma. */
std::string_view ifc_operand(Cursor *p_cur) {
    p_cur->SkipSpace();
    char c = p_cur->Peek();
    if (c == '"' || c == '\'') {
        size_t i_start = ++p_cur->i_pos;
        while (!p_cur->AtEnd() && p_cur->Peek() != c)
            p_cur->i_pos++;
        std::string_view s_text(p_cur->p + i_start, p_cur->i_pos - i_start);
        if (!p_cur->AtEnd())
            p_cur->i_pos++;
        return s_text;
    }
    size_t i_start = p_cur->i_pos;
    while (!p_cur->AtEnd() && p_cur->Peek() != ',')
        p_cur->i_pos++;
    return trim(std::string_view(p_cur->p + i_start, p_cur->i_pos - i_start));
}

bool symbol_defined(Assembler *p_asm, std::string_view s_name) {
    int32_t i_sym = LookupSymbol(p_asm, s_name);
    return i_sym >= 0 && p_asm->symbols[static_cast<size_t>(i_sym)].b_kind != SYM_UNDEFINED;
}

/* The truth of an .if-family directive's condition; false after an error. */
bool condition(Assembler *p_asm, const std::string &str_word, Cursor *p_cur, bool *pb_true) {
    p_cur->SkipSpace();
    if (str_word == ".ifdef" || str_word == ".ifndef" || str_word == ".ifnotdef") {
        size_t i_name = p_cur->NameLength();
        if (i_name == 0) {
            Error(p_asm, p_cur->Here(), "a symbol name is expected");
            return false;
        }
        bool b_defined = symbol_defined(p_asm, std::string_view(p_cur->p + p_cur->i_pos, i_name));
        p_cur->i_pos += i_name;
        *pb_true = str_word == ".ifdef" ? b_defined : !b_defined;
        return true;
    }
    if (str_word == ".ifb" || str_word == ".ifnb") {
        bool b_blank = blank(std::string_view(p_cur->p + p_cur->i_pos, p_cur->i_end - p_cur->i_pos));
        p_cur->i_pos = p_cur->i_end;
        *pb_true = str_word == ".ifb" ? b_blank : !b_blank;
        return true;
    }
    if (str_word == ".ifc" || str_word == ".ifnc" || str_word == ".ifeqs" || str_word == ".ifnes") {
        std::string_view s_a = ifc_operand(p_cur);
        if (!p_cur->Eat(',')) {
            Error(p_asm, p_cur->Here(), "',' expected between the two strings");
            return false;
        }
        std::string_view s_b = ifc_operand(p_cur);
        bool b_equal = s_a == s_b;
        *pb_true = (str_word == ".ifc" || str_word == ".ifeqs") ? b_equal : !b_equal;
        return true;
    }
    int64_t i_value = 0;
    if (!ParseAbsolute(p_asm, p_cur, &i_value))
        return false;
    if (str_word == ".if" || str_word == ".ifne" || str_word == ".elseif")
        *pb_true = i_value != 0;
    else if (str_word == ".ifeq")
        *pb_true = i_value == 0;
    else if (str_word == ".ifgt")
        *pb_true = i_value > 0;
    else if (str_word == ".ifge")
        *pb_true = i_value >= 0;
    else if (str_word == ".iflt")
        *pb_true = i_value < 0;
    else
        *pb_true = i_value <= 0; /* .ifle */
    return true;
}

bool is_if_word(const std::string &str_word) {
    static const char *const pstr_words[] = {".if",   ".ifdef", ".ifndef", ".ifnotdef", ".ifb",  ".ifnb",
                                             ".ifc",  ".ifnc",  ".ifeqs",  ".ifnes",    ".ifeq", ".ifne",
                                             ".ifgt", ".ifge",  ".iflt",   ".ifle"};
    for (const char *pstr : pstr_words)
        if (str_word == pstr)
            return true;
    return false;
}

/* Whether the statement at the cursor can be one of .if... .elseif .else
 * .endif (any case): the other directives are told apart without making
 * their word. */
bool may_be_conditional(const Cursor &s_cur) {
    auto lower = [&](size_t i) { return static_cast<char>(s_cur.Peek(i) | 0x20); };
    if (s_cur.Peek() != '.')
        return false;
    char c_first = lower(1), c_second = lower(2);
    return (c_first == 'i' && c_second == 'f') || (c_first == 'e' && (c_second == 'l' || c_second == 'n'));
}

/* Handles .if... .elseif .else .endif; false when the statement is none. */
bool conditional(Assembler *p_asm, const std::string &str_word, Cursor *p_cur) {
    Reader &s_reader = reader(p_asm);
    Place s_place = p_cur->Here();
    if (is_if_word(str_word)) {
        p_cur->i_pos += str_word.size();
        bool b_parent = active(s_reader);
        bool b_true = false;
        if (b_parent && !condition(p_asm, str_word, p_cur, &b_true))
            b_true = false;
        s_reader.conds.push_back({b_parent && b_true, b_true, b_parent, false});
        p_cur->i_pos = p_cur->i_end;
        return true;
    }
    if (str_word != ".else" && str_word != ".elseif" && str_word != ".endif")
        return false;
    if (s_reader.conds.empty()) {
        Error(p_asm, s_place, "'%s' without '.if'", str_word.c_str());
        p_cur->i_pos = p_cur->i_end;
        return true;
    }
    Conditional &s_cond = s_reader.conds.back();
    p_cur->i_pos += str_word.size();
    if (str_word == ".endif") {
        s_reader.conds.pop_back();
    } else if (s_cond.b_else) {
        Error(p_asm, s_place, "'%s' after '.else'", str_word.c_str());
    } else if (str_word == ".else") {
        s_cond.b_else = true;
        s_cond.b_active = s_cond.b_parent && !s_cond.b_taken;
        s_cond.b_taken = true;
    } else {
        bool b_true = false;
        if (s_cond.b_parent && !s_cond.b_taken && !condition(p_asm, str_word, p_cur, &b_true))
            b_true = false;
        s_cond.b_active = s_cond.b_parent && !s_cond.b_taken && b_true;
        s_cond.b_taken = s_cond.b_taken || b_true;
    }
    p_cur->i_pos = p_cur->i_end;
    return true;
}

/* ---- Statements ------------------------------------------------------------------------ */

/* "name:" labels (several may stand before a statement) and "N:" local
 * ones; the length of the name at the cursor after them (0 none). */
size_t labels(Assembler *p_asm, Cursor *p_cur) {
    for (;;) {
        p_cur->SkipSpace();
        size_t i_at = p_cur->i_pos;
        char c = p_cur->Peek();
        if (c >= '0' && c <= '9') {
            size_t i = i_at;
            uint64_t u_number = 0;
            while (i < p_cur->i_end && p_cur->p[i] >= '0' && p_cur->p[i] <= '9' && u_number < (1ull << 59))
                u_number = u_number * 10 + static_cast<uint64_t>(p_cur->p[i++] - '0');
            if (i >= p_cur->i_end || p_cur->p[i] != ':')
                return p_cur->NameLength();
            p_cur->i_pos = i + 1;
            DefineLocalLabel(p_asm, u_number, p_cur->At(i_at));
            continue;
        }
        size_t i_name = p_cur->NameLength();
        if (i_name == 0 || i_at + i_name >= p_cur->i_end || p_cur->p[i_at + i_name] != ':')
            return i_name;
        std::string_view s_name(p_cur->p + i_at, i_name);
        /* "fs:0x10" and the like are operands of no statement: a segment
           register before ':' at the start is no label either */
        p_cur->i_pos = i_at + i_name + 1;
        DefineLabel(p_asm, s_name, p_cur->At(i_at));
    }
}

} // namespace

/* sym = expr: the symbol takes the value (redefinable, as .set). */
void Assign(Assembler *p_asm, std::string_view s_name, Cursor *p_cur, const Place &s_place, uint8_t b_how);

namespace {

void statement(Assembler *p_asm, Cursor *p_cur) {
    p_asm->s_statement = p_cur->Here();
    size_t i_name = labels(p_asm, p_cur); /* labels() leaves the cursor after blanks */
    if (p_cur->AtEnd())
        return;
    size_t i_at = p_cur->i_pos;
    p_asm->s_statement = p_cur->At(i_at);
    std::string_view s_name(p_cur->p + i_at, i_name);
    if (i_name > 0) {
        Cursor s_after = *p_cur;
        s_after.i_pos += i_name;
        s_after.SkipSpace();
        if (s_after.Peek() == '=' && s_after.Peek(1) != '=') {
            s_after.i_pos++;
            Assign(p_asm, s_name, &s_after, p_cur->At(i_at), 0);
            return;
        }
    }
    if (i_name > 0 && !reader(p_asm).macros.empty() && MacroCall(p_asm, p_cur, s_name, i_at))
        return;
    if (i_name > 1 && s_name[0] == '.') {
        p_cur->i_pos += i_name;
        /* the bytes a data directive appends to its fragment are listed */
        uint32_t u_part = p_asm->u_part;
        const Part &s_part = p_asm->parts[u_part];
        uint32_t u_frag = s_part.s_frags.empty() ? UINT32_MAX : s_part.s_frags.back();
        uint32_t u_before = u_frag == UINT32_MAX ? 0 : p_asm->frags[u_frag].u_size;
        if (!Directive(p_asm, p_cur, s_name, i_at))
            Error(p_asm, p_cur->At(i_at), "unknown directive '%.*s'", static_cast<int>(i_name),
                  s_name.data());
        if (p_asm->b_list && p_asm->u_part == u_part && !p_asm->parts[u_part].s_frags.empty()) {
            uint32_t u_last = p_asm->parts[u_part].s_frags.back();
            const Frag &s_last = p_asm->frags[u_last];
            if (s_last.b_kind == FR_DATA) {
                uint32_t u_from = u_last == u_frag ? u_before : 0;
                if (s_last.u_size > u_from)
                    ListStatement(p_asm, p_cur->At(i_at), p_asm->s_line_text, u_last, u_from,
                                  s_last.u_size - u_from);
            }
        }
        return;
    }
    Instruction(p_asm, p_cur);
}

/* One line: kept in a body being collected, or split and assembled. */
void line(Assembler *p_asm, Input *p_in, std::string_view s_line, size_t i_plain, const Place &s_place) {
    /* "# 12 "file.c"" at a line's start, from the C preprocessor */
    if (!s_line.empty() && s_line[0] == '#' && p_in->b_kind == IN_FILE && !p_in->b_in_comment &&
        NoteLineMarker(p_asm, p_in->u_file, s_place.u_line, s_line))
        return;
    if (reader(p_asm).s_collect.b_active && collect_line(p_asm, s_line, s_place))
        return;
    split_statements(p_in, s_line, i_plain, [&](size_t i_start, size_t i_end, const char *p_clean) {
        const char *p_text = p_clean != nullptr ? p_clean : s_line.data();
        Cursor s_cur = {p_text, i_start, i_end, s_place};
        if (reader(p_asm).s_collect.b_active) {
            /* a second statement after .macro or .rept on the same line */
            std::string_view s_rest(p_text + i_start, i_end - i_start);
            collect_line(p_asm, s_rest, s_place);
            return;
        }
        if (p_clean != nullptr) {
            /* names must outlive the line: a cleaned line is kept (an
               expansion's text is kept already), before a condition
               names a symbol too */
            std::string_view s_kept = KeepText(p_asm, std::string(p_text, s_line.size()));
            s_cur.p = s_kept.data();
        }
        s_cur.SkipSpace();
        if (may_be_conditional(s_cur) &&
            conditional(p_asm, first_word(std::string_view(s_cur.p + s_cur.i_pos, i_end - s_cur.i_pos)),
                        &s_cur))
            return;
        if (!active(reader(p_asm)))
            return;
        p_asm->s_line_text = std::string_view(s_cur.p, s_line.size());
        statement(p_asm, &s_cur);
    });
}

} // namespace

/* Gives back the whole pages of the main text before the line at p_line
 * (called every Assembler::i_release_step bytes of it): nothing that
 * outlives a line points into the text (names and
 * cached texts are copied, bodies are collected into strings). */
void give_back(Assembler *p_asm, Input *p_in, const char *p_line) {
    size_t i_line_at = static_cast<size_t>(p_line - p_in->s_text.data());
    p_in->i_give_back_at = i_line_at + p_asm->i_release_step;
    static const uintptr_t u_page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t u_base = reinterpret_cast<uintptr_t>(p_in->s_text.data());
    uintptr_t u_from = (u_base + p_in->i_given_back + u_page - 1) & ~(u_page - 1);
    uintptr_t u_to = reinterpret_cast<uintptr_t>(p_line) & ~(u_page - 1);
    if (u_to <= u_from)
        return;
    if (madvise(reinterpret_cast<void *>(u_from), u_to - u_from, MADV_DONTNEED) != 0)
        return; /* kept: nothing lost */
    p_in->i_given_back = u_to - u_base;
    p_asm->files[p_in->u_file].b_given_back = true;
}

/* The size of the blocks a text read in blocks is read in. */
constexpr size_t k_read_block = 1 << 20;

/* Reads the main text on until the line at the input's place is whole
 * (a line end after it) or the text ends. */
void fill(Assembler *p_asm, Input *p_in) {
    SourceFile &s_file = p_asm->files[p_in->u_file];
    while (p_in->b_fill && (p_in->i_last_newline == SIZE_MAX || p_in->i_last_newline < p_in->i_pos)) {
        char *p_base = const_cast<char *>(p_in->s_text.data()); /* the caller's buffer, ours to fill */
        size_t i_filled = p_in->s_text.size();
        size_t i_room = std::min(k_read_block, p_asm->i_text_room - i_filled);
        long i_got = p_asm->pfn_read(p_asm->p_read_context, p_base + i_filled, i_room);
        if (i_got <= 0 || static_cast<size_t>(i_got) > i_room) {
            if (i_got != 0) {
                Error(p_asm, Place(), "cannot read the source: %s", std::strerror(errno));
                reader(p_asm).b_stop = true;
            }
            p_in->b_fill = false;
            break;
        }
        const char *p_block = p_base + i_filled;
        size_t i_block = static_cast<size_t>(i_got);
        if (std::memchr(p_block, '\r', i_block) != nullptr)
            p_in->b_may_cr = true;
        for (size_t i = i_block; i-- > 0;) {
            if (p_block[i] == '\n') {
                p_in->i_last_newline = i_filled + i;
                break;
            }
        }
        p_in->s_text = std::string_view(p_base, i_filled + i_block);
        if (!s_file.b_read_again)
            s_file.s_text = p_in->s_text;
    }
}

/* The main text's input ends: what the end of a conditional needs of it
 * when it was given back (the count of its line ends). */
void note_end(Assembler *p_asm, const Input &s_in) {
    SourceFile &s_file = p_asm->files[s_in.u_file];
    const std::string_view s_text = s_in.s_text;
    s_file.u_newlines = s_in.u_line - 1 - (!s_text.empty() && s_text.back() != '\n' ? 1 : 0);
}

void ReadInputs(Assembler *p_asm) {
    Reader &s_reader = reader(p_asm);
    while (!s_reader.inputs.empty() && !s_reader.b_stop) {
        Input *p_in = s_reader.inputs.back().get();
        std::string_view s_line;
        uint32_t u_line = 0;
        size_t i_plain = 0;
        if (p_in->b_fill && (p_in->i_last_newline == SIZE_MAX || p_in->i_last_newline < p_in->i_pos)) {
            fill(p_asm, p_in);
            if (s_reader.b_stop)
                break;
        }
        if (!next_line(p_in, &s_line, &u_line, &i_plain)) {
            if (next_iteration(p_asm, p_in))
                continue;
            if (p_in->b_kind == IN_EXPANSION && p_in->b_macro && s_reader.i_macro_depth > 0)
                s_reader.i_macro_depth--;
            if (p_in->b_give_back)
                note_end(p_asm, *p_in);
            s_reader.inputs.pop_back();
            continue;
        }
        if (static_cast<size_t>(s_line.data() - p_in->s_text.data()) >= p_in->i_give_back_at)
            give_back(p_asm, p_in, s_line.data());
        Place s_place;
        s_place.u_file = p_in->u_file;
        s_place.u_line = u_line;
        s_place.u_column = 1;
        s_place.i_caller = p_in->i_caller;
        const void *p_cr = p_in->b_may_cr ? std::memchr(s_line.data(), '\r', s_line.size()) : nullptr;
        if (p_cr != nullptr) {
            /* a CR that ends no line, wherever it stands (GNU as takes none) */
            s_place.u_column = static_cast<uint32_t>(static_cast<const char *>(p_cr) - s_line.data() + 1);
            Error(p_asm, s_place, "a carriage return that ends no line (CR without LF)");
            continue;
        }
        line(p_asm, p_in, s_line, i_plain, s_place);
    }
}

/* ---- Entry points for the directives ------------------------------------------------------ */

void PushFile(Assembler *p_asm, uint32_t u_file) {
    auto p_in = std::make_unique<Input>();
    p_in->u_file = u_file;
    p_in->s_text = p_asm->files[u_file].s_text;
    p_in->b_may_cr = std::memchr(p_in->s_text.data(), '\r', p_in->s_text.size()) != nullptr;
    p_in->b_fill = u_file == 0 && p_asm->pfn_read != nullptr; /* then read and scanned block by block */
    p_in->b_give_back = u_file == 0 && p_asm->i_release_step > 0;
    if (p_in->b_give_back)
        p_in->i_give_back_at = p_asm->i_release_step;
    reader(p_asm).inputs.push_back(std::move(p_in));
}

size_t InputDepth(Assembler *p_asm) {
    return reader(p_asm).inputs.size();
}

/* Text that macros, repeats and included files may still make. */
uint64_t TextRoom(Assembler *p_asm) {
    uint64_t u_made = reader(p_asm).u_expanded;
    return u_made < p_asm->s_limits.u_max_expanded ? p_asm->s_limits.u_max_expanded - u_made : 0;
}

void CountText(Assembler *p_asm, uint64_t u_bytes) {
    reader(p_asm).u_expanded += u_bytes;
}

bool FileIsOpen(Assembler *p_asm, uint32_t u_file) {
    for (const auto &p_in : reader(p_asm).inputs)
        if (p_in->b_kind == IN_FILE && p_in->u_file == u_file)
            return true;
    return false;
}

void StartMacro(Assembler *p_asm, const Place &s_place, std::string str_name,
                std::vector<std::string> s_params, std::vector<std::string> s_defaults,
                std::vector<uint8_t> s_required, std::vector<uint8_t> s_vararg) {
    Collect &s_collect = reader(p_asm).s_collect;
    s_collect = Collect();
    s_collect.b_active = true;
    s_collect.b_macro = true;
    s_collect.u_file = s_place.u_file;
    s_collect.u_first_line = s_place.u_line + 1;
    s_collect.s_start = s_place;
    s_collect.s_macro.str_name = std::move(str_name);
    s_collect.s_macro.s_params = std::move(s_params);
    s_collect.s_macro.s_defaults = std::move(s_defaults);
    s_collect.s_macro.s_required = std::move(s_required);
    s_collect.s_macro.s_vararg = std::move(s_vararg);
}

void StartRepeat(Assembler *p_asm, const Place &s_place, uint64_t u_count, std::string str_param,
                 std::vector<std::string> s_values, bool b_irp, bool b_irpc) {
    Collect &s_collect = reader(p_asm).s_collect;
    s_collect = Collect();
    s_collect.b_active = true;
    s_collect.u_file = s_place.u_file;
    s_collect.u_first_line = s_place.u_line + 1;
    s_collect.s_start = s_place;
    s_collect.u_count = u_count;
    s_collect.str_param = std::move(str_param);
    s_collect.s_values = std::move(s_values);
    s_collect.b_irp = b_irp;
    s_collect.b_irpc = b_irpc;
}

void StopReading(Assembler *p_asm) {
    reader(p_asm).b_stop = true;
}

bool PurgeMacro(Assembler *p_asm, const std::string &str_name) {
    return reader(p_asm).macros.erase(str_name) > 0;
}

/* .exitm: the innermost macro expansion ends here. */
void ExitMacro(Assembler *p_asm, const Place &s_place) {
    Reader &s_reader = reader(p_asm);
    for (size_t i = s_reader.inputs.size(); i-- > 0;) {
        Input *p_in = s_reader.inputs[i].get();
        if (p_in->b_kind == IN_EXPANSION) { /* a macro's or a repeat's, as in GNU as */
            for (size_t k = i; k < s_reader.inputs.size(); k++) {
                s_reader.inputs[k]->i_pos = s_reader.inputs[k]->s_text.size();
                s_reader.inputs[k]->u_remaining = 0;
            }
            s_reader.conds.resize(std::min(s_reader.conds.size(), p_in->i_cond_depth));
            return;
        }
    }
    Error(p_asm, s_place, "'.exitm' outside a macro or a repeat");
}

/* Whether the blanks of s_text from i_at on separate two arguments of a
 * list without commas: GNU as's input scrubber keeps a blank only between
 * two characters of names or numbers (or a quote), so "[rbx + 4]" and
 * "1 + 2" are one argument each, "1 2" two. */
bool BlankSeparates(std::string_view s_text, size_t i_at) {
    size_t i_next = i_at;
    while (i_next < s_text.size() && (s_text[i_next] == ' ' || s_text[i_next] == '\t'))
        i_next++;
    if (i_at == 0 || i_next >= s_text.size())
        return true;
    auto word = [](char c) { return IsNameChar(c) || c == '"'; };
    return word(s_text[i_at - 1]) && word(s_text[i_next]);
}

/* Splits macro arguments at commas outside quotes and parentheses; a
 * list without a comma is split at blanks instead (GNU as takes both). */
static std::vector<std::string> macro_args(std::string_view s_text) {
    std::vector<std::string> s_args;
    bool b_commas = false;
    int i_parens = 0;
    for (size_t i = 0; i < s_text.size(); i++) {
        char c = s_text[i];
        if (c == '"') {
            for (i++; i < s_text.size() && s_text[i] != '"'; i++)
                if (s_text[i] == '\\')
                    i++;
        } else if (c == '(') {
            i_parens++;
        } else if (c == ')') {
            i_parens--;
        } else if (c == ',' && i_parens <= 0) {
            b_commas = true;
        }
    }
    std::string str_arg;
    bool b_any = false;
    i_parens = 0;
    auto push = [&]() {
        std::string_view s_arg = trim(str_arg);
        if (b_commas || !s_arg.empty())
            s_args.emplace_back(s_arg);
        str_arg.clear();
    };
    for (size_t i = 0; i < s_text.size(); i++) {
        char c = s_text[i];
        b_any = b_any || (c != ' ' && c != '\t');
        if (c == '"') {
            size_t i_start = i;
            for (i++; i < s_text.size() && s_text[i] != '"'; i++)
                if (s_text[i] == '\\')
                    i++;
            str_arg.append(s_text.substr(i_start, std::min(i + 1, s_text.size()) - i_start));
            continue;
        }
        if (c == '(')
            i_parens++;
        if (c == ')')
            i_parens--;
        bool b_separator =
            i_parens <= 0 && (b_commas ? c == ',' : ((c == ' ' || c == '\t') && BlankSeparates(s_text, i)));
        if (b_separator)
            push();
        else
            str_arg += c;
    }
    if (b_any)
        push();
    return s_args;
}

/* A macro argument's value: its quoted parts without their quotes, as GNU
 * as passes "x y" as x y (a vararg's text is passed as written). */
std::string Unquote(std::string_view s_arg) {
    std::string str_out;
    for (size_t i = 0; i < s_arg.size(); i++) {
        if (s_arg[i] != '"') {
            str_out += s_arg[i];
            continue;
        }
        for (i++; i < s_arg.size() && s_arg[i] != '"'; i++) {
            if (s_arg[i] == '\\' && i + 1 < s_arg.size())
                str_out += s_arg[i++];
            str_out += s_arg[i];
        }
    }
    return str_out;
}

bool MacroCall(Assembler *p_asm, Cursor *p_cur, std::string_view s_name, size_t i_name_at) {
    Reader &s_reader = reader(p_asm);
    if (s_reader.macros.empty())
        return false;
    std::string str_name(s_name);
    for (char &c : str_name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    auto it = s_reader.macros.find(str_name);
    if (it == s_reader.macros.end())
        return false;
    const Macro &s_macro = it->second;
    Place s_call = p_cur->At(i_name_at);
    if (s_reader.i_macro_depth >= p_asm->s_limits.u_max_macro_depth) {
        Error(p_asm, s_call, "macros nested more than %u deep: stopped (a macro that calls itself?)",
              p_asm->s_limits.u_max_macro_depth);
        s_reader.b_stop = true;
        return true;
    }
    std::string_view s_rest(p_cur->p + i_name_at + s_name.size(), p_cur->i_end - i_name_at - s_name.size());
    std::vector<std::string> s_args = macro_args(s_rest);
    std::vector<std::string> s_values = s_macro.s_defaults;
    std::vector<uint8_t> s_given(s_macro.s_params.size(), 0);
    size_t i_positional = 0;
    for (size_t i = 0; i < s_args.size(); i++) {
        const std::string &str_arg = s_args[i];
        size_t i_eq = str_arg.find('=');
        bool b_named = false;
        if (i_eq != std::string::npos && i_eq > 0) {
            std::string str_key = str_arg.substr(0, i_eq);
            while (!str_key.empty() && str_key.back() == ' ')
                str_key.pop_back();
            for (size_t k = 0; k < s_macro.s_params.size(); k++) {
                if (s_macro.s_params[k] == str_key) {
                    std::string str_value = str_arg.substr(i_eq + 1);
                    while (!str_value.empty() && str_value.front() == ' ')
                        str_value.erase(0, 1);
                    s_values[k] = s_macro.s_vararg[k] ? str_value : Unquote(str_value);
                    s_given[k] = 1;
                    b_named = true;
                }
            }
        }
        if (b_named)
            continue;
        if (i_positional >= s_macro.s_params.size()) {
            Error(p_asm, s_call, "too many arguments for macro '%s'", s_macro.str_name.c_str());
            return true;
        }
        if (s_macro.s_vararg[i_positional]) {
            std::string str_all = str_arg;
            for (size_t k = i + 1; k < s_args.size(); k++)
                str_all += "," + s_args[k];
            s_values[i_positional] = str_all;
            s_given[i_positional++] = 1;
            break;
        }
        s_values[i_positional] = Unquote(str_arg);
        s_given[i_positional++] = 1;
    }
    for (size_t k = 0; k < s_macro.s_params.size(); k++) {
        if (s_macro.s_required[k] && !s_given[k]) {
            Error(p_asm, s_call, "missing value for the required parameter '%s' of macro '%s'",
                  s_macro.s_params[k].c_str(), s_macro.str_name.c_str());
            return true;
        }
    }
    auto p_in = std::make_unique<Input>();
    p_in->u_file = s_macro.u_file;
    p_in->u_first_line = s_macro.u_first_line;
    p_in->str_body = substitute(s_macro.str_body, s_macro.s_params, s_values, s_reader.u_macro_count++, true);
    p_in->u_remaining = 1;
    p_in->b_macro = true;
    s_reader.i_macro_depth++;
    push_expansion(p_asm, std::move(p_in), s_call);
    p_cur->i_pos = p_cur->i_end;
    return true;
}

void AssembleFile(Assembler *p_asm, uint32_t u_file) {
    Reader s_reader;
    p_asm->p_reader = &s_reader;
    PushFile(p_asm, u_file);
    ReadInputs(p_asm);
    Reader &s_end = reader(p_asm);
    if (!s_end.b_stop && s_end.s_collect.b_active)
        Error(p_asm, s_end.s_collect.s_start, "%s without its end (%s)",
              s_end.s_collect.b_macro ? "'.macro'" : "a repeat", s_end.s_collect.b_macro ? ".endm" : ".endr");
    if (!s_end.b_stop && !s_end.conds.empty()) {
        Place s_end_place; /* the line after the last */
        s_end_place.u_file = u_file;
        const SourceFile &s_file = p_asm->files[u_file];
        s_end_place.u_line = static_cast<uint32_t>(
            (s_file.b_given_back
                 ? s_file.u_newlines
                 : static_cast<size_t>(std::count(s_file.s_text.begin(), s_file.s_text.end(), '\n'))) +
            1);
        s_end_place.u_column = 1;
        Error(p_asm, s_end_place, "end of file inside a conditional ('.if' without '.endif')");
    }
    p_asm->p_reader = nullptr;
}

bool ExpectComma(Assembler *p_asm, Cursor *p_cur) {
    if (p_cur->Eat(','))
        return true;
    Error(p_asm, p_cur->Here(), "',' expected");
    return false;
}

bool EndOfStatement(Assembler *p_asm, Cursor *p_cur) {
    p_cur->SkipSpace();
    if (p_cur->AtEnd())
        return true;
    Error(p_asm, p_cur->Here(), "junk at the end of the statement");
    return false;
}

} // namespace qelasm
