/* qel64_intel64_dbtool_checktable.cpp - qelasm_dbtool check-table: the lines
 * of a source table that compile but almost surely mean something else than
 * they say, and the lines the compiler refuses, all of them in one run.
 *
 * The table is split into lines by the compiler's own line reader and into
 * columns by the record reader's rule (a run of commas is one separator,
 * the newline stays at the end of the last column, a line ends at its first
 * zero byte), so every finding is about exactly the text the compiler
 * converts. A finding is one line
 *   FILE:LINE:COL: warning: ...   the compiler takes the line, read as said
 *   FILE:LINE:COL: error: ...     the compiler refuses the line
 * with LINE the 1-based line of the file and COL the 1-based byte in it. */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbcommon.h"
#include "qel64_intel64_dbtool.h"

/* How the record reader converts each column. */
enum Kind { ANY, HEX, DEC, NAME, METHOD, SIZE, DUP, RESTRICT };

/* By column number (index 0 unused); the columns from QEL64_CSV_COL_END on
 * are free text. */
static const Kind s_kinds[] = {
    ANY,      /* unused */
    ANY,      /* QEL64_CSV_COL_TAG */
    HEX,      /* QEL64_CSV_COL_PREFIX */
    HEX,      /* QEL64_CSV_COL_REX */
    DEC,      /* QEL64_CSV_COL_OPCODES */
    HEX,      /* QEL64_CSV_COL_OPCODE1 */
    HEX,      /* QEL64_CSV_COL_OPCODE2 */
    HEX,      /* QEL64_CSV_COL_OPCODE3 */
    DEC,      /* QEL64_CSV_COL_MOD */
    DEC,      /* QEL64_CSV_COL_REG */
    DEC,      /* QEL64_CSV_COL_RM */
    HEX,      /* QEL64_CSV_COL_FPU */
    DEC,      /* QEL64_CSV_COL_BITS */
    NAME,     /* QEL64_CSV_COL_MNEMONIC */
    DEC,      /* QEL64_CSV_COL_OPTION */
    DEC,      /* QEL64_CSV_COL_OPERANDS */
    METHOD,   /* QEL64_CSV_COL_DEST_METHOD */
    SIZE,     /* QEL64_CSV_COL_DEST_SIZE */
    METHOD,   /* QEL64_CSV_COL_SRC_METHOD */
    SIZE,     /* QEL64_CSV_COL_SRC_SIZE */
    METHOD,   /* QEL64_CSV_COL_THIRD_METHOD */
    SIZE,     /* QEL64_CSV_COL_THIRD_SIZE */
    DUP,      /* QEL64_CSV_COL_DUP */
    DEC,      /* QEL64_CSV_COL_PRIORITY */
    RESTRICT, /* QEL64_CSV_COL_RESTRICT */
};
static_assert(std::size(s_kinds) == QEL64_CSV_COLUMNS + 1, "one kind per column the reader converts");

#define BOM "\xEF\xBB\xBF"
#define BOM_SIZE 3
#define LINE_MAX_BYTES (QEL64_CSV_LINE_BUFFER - 1) /* bytes of one line the compiler reads at once */
#define SHOWN_MAX 40                               /* bytes of a column's text quoted in a finding */
#define SHOWN_SIZE (4 * SHOWN_MAX + 4)

/* Where the checker stands. */
struct Checker {
    const char *pstr_name;
    FILE *fp_out;
    long long i_lineno;
    size_t i_base; /* where the line read stands in its line of the file */
    long long i_findings;
    long long i_errors;
};

/* One column of a data line: its bytes (without the line's newline and a
 * carriage return before it) and where it starts in the line. */
struct Column {
    const char *pstr_text;
    size_t i_len;
    size_t i_start;
};

static void finding(Checker *s_chk, size_t i_col, const char *pstr_severity, const char *pstr_format, ...)
    __attribute__((format(printf, 4, 5)));
static void finding(Checker *s_chk, size_t i_col, const char *pstr_severity, const char *pstr_format, ...) {
    std::fprintf(s_chk->fp_out, "%s:%lld:%zu: %s: ", s_chk->pstr_name, s_chk->i_lineno,
                 s_chk->i_base + i_col + 1, pstr_severity);
    va_list s_args;
    va_start(s_args, pstr_format);
    std::vfprintf(s_chk->fp_out, pstr_format, s_args);
    va_end(s_args);
    std::fputc('\n', s_chk->fp_out);
    s_chk->i_findings++;
    s_chk->i_errors += std::strcmp(pstr_severity, "error") == 0;
}

/* The text as a finding quotes it: printable ASCII as it is, the backslash,
 * the quote and every other byte as \xNN, at most SHOWN_MAX bytes of it.
 * str_out holds SHOWN_SIZE bytes. */
static const char *shown(const Column &s_col, char *str_out) {
    size_t i_used = 0;
    for (size_t i_pos = 0; i_pos < s_col.i_len && i_pos < SHOWN_MAX; i_pos++) {
        unsigned char c = static_cast<unsigned char>(s_col.pstr_text[i_pos]);
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'')
            str_out[i_used++] = static_cast<char>(c);
        else
            i_used += static_cast<size_t>(std::snprintf(str_out + i_used, 5, "\\x%02x", c));
    }
    if (s_col.i_len > SHOWN_MAX) {
        std::memcpy(str_out + i_used, "...", 3);
        i_used += 3;
    }
    str_out[i_used] = '\0';
    return str_out;
}

static bool is_space(char c) {
    return c == ' ' || c == '\t';
}

static bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

/* What the hex converter reads whole: lower-case digits only. */
static bool clean_hex(const char *pstr_text, size_t i_len) {
    if (i_len == 0)
        return false;
    for (size_t i_pos = 0; i_pos < i_len; i_pos++)
        if (!is_hex_digit(pstr_text[i_pos]))
            return false;
    return true;
}

/* What the decimal converter reads whole: an optional '-' and digits. */
static bool clean_decimal(const char *pstr_text, size_t i_len) {
    size_t i_pos = i_len > 0 && pstr_text[0] == '-' ? 1 : 0;
    if (i_pos == i_len)
        return false;
    for (; i_pos < i_len; i_pos++)
        if (pstr_text[i_pos] < '0' || pstr_text[i_pos] > '9')
            return false;
    return true;
}

static bool equals(const char *pstr_text, size_t i_len, const char *pstr_word) {
    return std::strlen(pstr_word) == i_len && std::memcmp(pstr_text, pstr_word, i_len) == 0;
}

/* The text with A to Z turned into a to z, terminated; str_out holds
 * QEL64_CSV_LINE_BUFFER bytes, more than any line. */
static void lower(const char *pstr_text, size_t i_len, char *str_out) {
    for (size_t i_pos = 0; i_pos < i_len; i_pos++) {
        char c = pstr_text[i_pos];
        str_out[i_pos] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    str_out[i_len] = '\0';
}

static bool is_restriction(const char *pstr_text, size_t i_len) {
    return equals(pstr_text, i_len, "d64") || equals(pstr_text, i_len, "f64");
}

/* The column's text terminated, for the converters and the keyword tables;
 * str_out holds QEL64_CSV_LINE_BUFFER bytes, more than any line. */
static const char *terminated(const char *pstr_text, size_t i_len, char *str_out) {
    std::memcpy(str_out, pstr_text, i_len);
    str_out[i_len] = '\0';
    return str_out;
}

/* The keyword tables look a method keyword up on its first 6 bytes and a
 * size keyword on its first 4, and every keyword is shorter than that, so
 * the whole text is a keyword exactly when the record reader finds one. */
static bool is_keyword(Kind e_kind, const char *pstr_text, size_t i_len) {
    char str_text[QEL64_CSV_LINE_BUFFER];
    terminated(pstr_text, i_len, str_text);
    Word w_code = e_kind == METHOD ? Qel64_Intel64_CsvCompiler_CompileMethodType(str_text)
                                   : qel64_asm64compiler_compile_sizetype(str_text);
    return w_code != QEL64_KEYWORD_NOT_FOUND;
}

/* What the record reader makes of a text that a finding names: "read as
 * 0xff", "read as 0", ...; the result tells whether the compiler refuses
 * it. str_out holds 96 bytes. */
static bool effect(Kind e_kind, const Column &s_col, char *str_out) {
    char str_text[QEL64_CSV_LINE_BUFFER];
    terminated(s_col.pstr_text, s_col.i_len, str_text);
    switch (e_kind) {
    case HEX:
        std::snprintf(str_out, 96, "read as 0x%02x", qel64_asm64compiler_conv_str2hex(str_text));
        return false;
    case DEC:
        std::snprintf(str_out, 96, "read as %d", qel64_asm64compiler_conv_str2int(str_text));
        return false;
    case NAME:
        std::snprintf(str_out, 96, "stored as it stands, so that no lookup of the mnemonic finds it");
        return false;
    case METHOD:
    case SIZE:
        std::snprintf(str_out, 96, "no %s keyword; the compiler refuses the line",
                      e_kind == METHOD ? "method" : "size");
        return true;
    case DUP:
        std::snprintf(str_out, 96, "read as %s", str_text[0] == '-' ? "set" : "not set");
        return false;
    case RESTRICT:
        std::snprintf(str_out, 96, "read as none");
        return false;
    default:
        str_out[0] = '\0';
        return false;
    }
}

/* One finding about a column: its text, why it is suspect, what the reader
 * makes of it, and the text meant when that is plain (else nullptr). */
static void report(Checker *s_chk, int i_column, const Column &s_col, Kind e_kind, const char *pstr_why,
                   const char *pstr_meant = nullptr) {
    char str_text[SHOWN_SIZE], str_meant[SHOWN_SIZE], str_effect[96];
    bool b_refused = effect(e_kind, s_col, str_effect);
    /* The text meant comes from the line too, so it is shown escaped alike. */
    if (pstr_meant != nullptr)
        shown(Column{pstr_meant, std::strlen(pstr_meant), 0}, str_meant);
    finding(s_chk, s_col.i_start, b_refused ? "error" : "warning", "column %d (%s): '%s' %s: %s%s%s%s",
            i_column, Qel64_Intel64_CsvCompiler_ColumnName(i_column), shown(s_col, str_text), pstr_why,
            str_effect, pstr_meant ? "; write '" : "", pstr_meant ? str_meant : "", pstr_meant ? "'" : "");
}

/* Upper-case digits, a 0x prefix, more than two digits: hex the converter
 * does not read as it reads to a person. The result tells whether the text
 * is clean, with no finding. */
static bool check_hex(Checker *s_chk, int i_column, const Column &s_col) {
    const char *pstr_text = s_col.pstr_text;
    size_t i_len = s_col.i_len;
    if (clean_hex(pstr_text, i_len)) {
        /* Of a longer run only the last two digits count. */
        for (size_t i_pos = 0; i_pos + 2 < i_len; i_pos++) {
            if (pstr_text[i_pos] != '0') {
                report(s_chk, i_column, s_col, HEX,
                       "has more than two hex digits, of which the last two count");
                return false;
            }
        }
        return true;
    }
    char str_lower[QEL64_CSV_LINE_BUFFER];
    lower(pstr_text, i_len, str_lower);
    if (i_len > 2 && str_lower[0] == '0' && str_lower[1] == 'x' && clean_hex(str_lower + 2, i_len - 2))
        report(s_chk, i_column, s_col, HEX, "has a 0x prefix, which hex columns do not take", str_lower + 2);
    else if (clean_hex(str_lower, i_len))
        report(s_chk, i_column, s_col, HEX, "is upper-case hex; hex columns take lower-case digits only",
               str_lower);
    else
        report(s_chk, i_column, s_col, HEX, "is not a hex number");
    return false;
}

/* The columns that hold bytes of the form's instruction as they are
 * written, and the field each fills. */
static const struct {
    int i_column;
    int i_field;
} s_form_columns[] = {
    {QEL64_CSV_COL_PREFIX, QEL64_FORM_FIELD_PREFIX},
    {QEL64_CSV_COL_REX, QEL64_FORM_FIELD_REX},
    {QEL64_CSV_COL_OPCODES, QEL64_FORM_FIELD_OPCODES},
};

/* A clean column's value that no instruction holds: the compiler takes it,
 * and the encoder never takes the form. */
static void check_form_value(Checker *s_chk, int i_column, Kind e_kind, const Column &s_col) {
    for (const auto &s_form : s_form_columns) {
        if (s_form.i_column != i_column)
            continue;
        char str_text[QEL64_CSV_LINE_BUFFER];
        terminated(s_col.pstr_text, s_col.i_len, str_text);
        long long i_value = e_kind == HEX ? qel64_asm64compiler_conv_str2hex(str_text)
                                          : qel64_asm64compiler_conv_str2int(str_text);
        const char *pstr_problem = Qel64_Intel64_DBCommon_FormFieldProblem(s_form.i_field, i_value);
        char str_shown[SHOWN_SIZE];
        if (pstr_problem != nullptr)
            finding(s_chk, s_col.i_start, "warning",
                    "column %d (%s): '%s' %s; the encoder never takes the form", i_column,
                    Qel64_Intel64_CsvCompiler_ColumnName(i_column), shown(s_col, str_shown), pstr_problem);
    }
}

static void check_column(Checker *s_chk, int i_column, const Column &s_col) {
    Kind e_kind = i_column < static_cast<int>(std::size(s_kinds)) ? s_kinds[i_column] : ANY;
    if (e_kind == ANY)
        return;
    if (s_col.i_len > 0 && (is_space(s_col.pstr_text[0]) || is_space(s_col.pstr_text[s_col.i_len - 1]))) {
        size_t i_from = 0, i_to = s_col.i_len;
        while (i_from < i_to && is_space(s_col.pstr_text[i_from]))
            i_from++;
        while (i_to > i_from && is_space(s_col.pstr_text[i_to - 1]))
            i_to--;
        char str_meant[QEL64_CSV_LINE_BUFFER];
        terminated(s_col.pstr_text + i_from, i_to - i_from, str_meant);
        report(s_chk, i_column, s_col, e_kind, "has spaces around it", i_to > i_from ? str_meant : nullptr);
        /* A mnemonic is stored as it stands, spaces and all, so what the
         * compiler refuses in one (a byte from 0x80 up) is still to be
         * found; every other column is read as one word, which the spaces
         * already spoil. */
        if (e_kind != NAME)
            return;
    }
    switch (e_kind) {
    case HEX:
        if (check_hex(s_chk, i_column, s_col))
            check_form_value(s_chk, i_column, HEX, s_col);
        return;
    case DEC:
        if (!clean_decimal(s_col.pstr_text, s_col.i_len))
            report(s_chk, i_column, s_col, DEC, "is not a decimal number");
        else
            check_form_value(s_chk, i_column, DEC, s_col);
        return;
    case NAME:
        if (s_col.i_len > QEL64_INTEL64DB_NAME_SIZE)
            finding(s_chk, s_col.i_start + QEL64_INTEL64DB_NAME_SIZE, "warning",
                    "column %d (%s): the mnemonic is longer than %d bytes: the rest is cut off", i_column,
                    Qel64_Intel64_CsvCompiler_ColumnName(i_column), QEL64_INTEL64DB_NAME_SIZE);
        for (size_t i_pos = 0; i_pos < s_col.i_len && i_pos < QEL64_INTEL64DB_NAME_SIZE; i_pos++) {
            if (static_cast<unsigned char>(s_col.pstr_text[i_pos]) >= 0x80) {
                finding(s_chk, s_col.i_start + i_pos, "error",
                        "column %d (%s): a byte from 0x80 up in the mnemonic: the compiler refuses the line",
                        i_column, Qel64_Intel64_CsvCompiler_ColumnName(i_column));
                break;
            }
        }
        return;
    case METHOD:
    case SIZE:
        if (!is_keyword(e_kind, s_col.pstr_text, s_col.i_len))
            report(s_chk, i_column, s_col, e_kind, "is in no keyword table");
        return;
    case DUP:
        if (!equals(s_col.pstr_text, s_col.i_len, "-") && !equals(s_col.pstr_text, s_col.i_len, "+"))
            report(s_chk, i_column, s_col, DUP, "is neither '-' nor '+'");
        return;
    case RESTRICT: {
        char str_lower[QEL64_CSV_LINE_BUFFER];
        lower(s_col.pstr_text, s_col.i_len, str_lower);
        if (!is_restriction(s_col.pstr_text, s_col.i_len) && is_restriction(str_lower, s_col.i_len))
            report(s_chk, i_column, s_col, RESTRICT, "is upper-case; the keywords are lower-case", str_lower);
        return;
    }
    default:
        return;
    }
}

/* The columns of a data line, split as the record reader splits them. */
static void check_data_line(Checker *s_chk, const char *pstr_line, size_t i_len) {
    /* The text ends at the newline (and a carriage return before it), which
     * the reader leaves in the last column. */
    size_t i_end = i_len;
    bool b_newline = i_end > 0 && pstr_line[i_end - 1] == '\n';
    if (b_newline)
        i_end--;
    if (b_newline && i_end > 0 && pstr_line[i_end - 1] == '\r')
        i_end--;
    size_t i_blank = 0;
    while (i_blank < i_end && is_space(pstr_line[i_blank]))
        i_blank++;
    if (i_blank == i_end) {
        finding(s_chk, 0, "error",
                "blank line: every line but a '#' comment is a data line, and this one has no columns; "
                "begin a comment line with '#'");
        return;
    }
    if (pstr_line[i_blank] == '#')
        finding(s_chk, i_blank, "warning",
                "'#' after a space: only a '#' in the first byte makes a comment line; this is a data line");
    int i_column = 0;
    Column s_restrict = {nullptr, 0, 0};
    size_t i_pos = 0;
    size_t i_col26 = 0;
    while (i_pos < i_end) {
        size_t i_commas = i_pos;
        while (i_pos < i_end && pstr_line[i_pos] == ',')
            i_pos++;
        size_t i_run = i_pos - i_commas;
        if (i_commas == 0 && i_run > 0)
            finding(s_chk, 0, "warning",
                    "the line begins with a comma, which is skipped: every column is read %zu place%s "
                    "earlier than it stands",
                    i_run, i_run == 1 ? "" : "s");
        else if (i_run > 1 && i_pos < i_end)
            finding(s_chk, i_commas, "warning",
                    "%zu commas in a row count as one, as there are no empty columns: every later column is "
                    "read %zu place%s earlier than it stands",
                    i_run, i_run - 1, i_run - 1 == 1 ? "" : "s");
        if (i_pos == i_end)
            break;
        Column s_col = {pstr_line + i_pos, 0, i_pos};
        while (i_pos < i_end && pstr_line[i_pos] != ',')
            i_pos++;
        s_col.i_len = i_pos - s_col.i_start;
        i_column++;
        if (i_column == QEL64_CSV_COL_END + 1)
            i_col26 = s_col.i_start;
        if (i_column == QEL64_CSV_COL_RESTRICT)
            s_restrict = s_col;
        check_column(s_chk, i_column, s_col);
    }
    /* A comma before the newline makes the newline alone one more column to
     * the reader: it counts for the columns the compiler needs, but it
     * ignores it as it ignores any column after the 24th. */
    int i_read = i_column;
    if (b_newline && i_end > 0 && i_pos == i_end && pstr_line[i_end - 1] == ',')
        i_read++;
    if (i_read == QEL64_CSV_COL_RESTRICT && b_newline &&
        is_restriction(s_restrict.pstr_text, s_restrict.i_len))
        finding(s_chk, s_restrict.i_start, "warning",
                "column %d (%s): '%.3s' is directly followed by the newline, which the column's text then "
                "holds: read as none; end the line with a description column (,x)",
                QEL64_CSV_COL_RESTRICT, Qel64_Intel64_CsvCompiler_ColumnName(QEL64_CSV_COL_RESTRICT),
                s_restrict.pstr_text);
    if (i_read < QEL64_CSV_COLUMNS)
        finding(s_chk, i_end, "error",
                "%d column%s, not %d: column %d (%s) is missing, which the compiler refuses", i_read,
                i_read == 1 ? "" : "s", QEL64_CSV_COL_END, i_read + 1,
                Qel64_Intel64_CsvCompiler_ColumnName(i_read + 1));
    else if (i_read == QEL64_CSV_COLUMNS)
        finding(s_chk, i_end, "warning",
                "%d columns, not %d: the restriction is the last column, so a newline after it hides it; "
                "add a description column",
                i_read, QEL64_CSV_COL_END);
    else if (i_column > QEL64_CSV_COL_END)
        finding(
            s_chk, i_col26, "warning",
            "%d columns, not %d: columns from %d on are ignored; is there a comma too many in one before?",
            i_column, QEL64_CSV_COL_END, QEL64_CSV_COL_END + 1);
}

/* One line as the compiler takes it: a comment, or a data line that ends at
 * its first zero byte. */
static void check_line(Checker *s_chk, const char *pstr_line, size_t i_size) {
    if (s_chk->i_lineno == 1 && s_chk->i_base == 0 && i_size >= BOM_SIZE &&
        std::memcmp(pstr_line, BOM, BOM_SIZE) == 0)
        finding(s_chk, 0, "warning",
                "UTF-8 byte-order mark: the compiler reads it as text of the first line, so a '#' comment "
                "after it is a data line; save the table without it");
    if (pstr_line[0] == '#')
        return;
    const char *pstr_zero = static_cast<const char *>(std::memchr(pstr_line, '\0', i_size));
    if (pstr_zero != nullptr) {
        i_size = static_cast<size_t>(pstr_zero - pstr_line);
        finding(s_chk, i_size, "warning", "a zero byte: the compiler reads the line up to it only");
    }
    check_data_line(s_chk, pstr_line, i_size);
}

long long Qel64_Intel64_DBTool_CheckTableStream(FILE *fp_src, const char *pstr_name, FILE *fp_out,
                                                long long *pi_errors, int *pi_errno) {
    Checker s_chk = {pstr_name, fp_out, 0, 0, 0, 0};
    Qel64_Intel64_LineReader s_reader;
    if (Qel64_Intel64_LineReader_Init(&s_reader, fp_src) != 0) {
        *pi_errno = s_reader.i_error;
        return -1;
    }
    /* A line of the file longer than LINE_MAX_BYTES before its newline is
     * taken in pieces, and the compiler reads each piece as a line of its
     * own: so does the checker, after saying so. */
    bool b_piece = false; /* the line read before ended without a newline */
    const char *pstr_line = nullptr;
    for (int i_len; (i_len = Qel64_Intel64_LineReader_Next(&s_reader, &pstr_line)) > 0;) {
        size_t i_size = static_cast<size_t>(i_len);
        s_chk.i_lineno = s_reader.i_lineno;
        if (b_piece) {
            if (s_chk.i_base == LINE_MAX_BYTES) {
                s_chk.i_base = 0;
                finding(&s_chk, LINE_MAX_BYTES, "warning",
                        "line longer than %d bytes: the compiler reads it in pieces of %d bytes, each a line "
                        "of its own",
                        LINE_MAX_BYTES - 1, LINE_MAX_BYTES);
                s_chk.i_base = LINE_MAX_BYTES;
            }
        } else {
            s_chk.i_base = 0;
        }
        check_line(&s_chk, pstr_line, i_size);
        b_piece = pstr_line[i_size - 1] != '\n';
        s_chk.i_base += i_size;
    }
    Qel64_Intel64_LineReader_End(&s_reader);
    if (s_reader.i_error != 0) {
        *pi_errno = s_reader.i_error;
        return -1;
    }
    *pi_errors = s_chk.i_errors;
    return s_chk.i_findings;
}
