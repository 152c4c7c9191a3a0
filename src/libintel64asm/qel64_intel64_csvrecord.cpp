/* qel64_intel64_csvrecord.cpp - Phase 1: the CSV record reader.
 *
 * Columns are split with the classic tokeniser semantics on ',': separators
 * at the start are skipped, a run of commas is one separator (so an empty
 * column does not exist and later columns move forward), spaces belong to
 * the text, and the newline, with any carriage return before it, stays at the
 * end of whatever column comes last. Like a C string, a line ends at its
 * first zero byte. Column 1 is dropped and anything after column 24 is
 * ignored. Each column is converted where it stands, in one pass over the
 * line, by the scanners the field converters use. */
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_csvlines.h"
#include "qel64_intel64_csvscan.h"

namespace {
/* Where the record reader stands, for its error lines. */
struct Place {
    const char *str_src_filename;
    long long i_lineno;
    int i_num;
    bool b_continued; /* the line is a later piece of a line over 510 characters */
};

/* A data line is read as a flat list of column readers over one cursor. The
 * first fault (a missing column, a keyword in no table, a mnemonic byte from
 * 0x80 up) stops the cursor: later readers store nothing, so later fields
 * stay as they were, and one check after the last reader reports it. */
struct Cursor {
    const char *pstr_at;   /* where the next column is looked for */
    int i_error;           /* 0, or the QEL64_CSV_ERR_ code of the fault */
    int i_column;          /* the column of the fault */
    const char *pstr_text; /* the faulty keyword's text */
};
} // namespace

/* The record's error line and the FILE:LINE line after it, which names the
 * likely cause when there is one (pstr_hint, else nullptr). */
static int record_error(const Place *s_place, int i_code, const char *pstr_what, const char *pstr_text,
                        const char *pstr_hint = nullptr) {
    Qel64_Intel64_CsvCompiler_PrintError("[%04d]: %s : %s", s_place->i_num, pstr_what, pstr_text);
    if (pstr_hint == nullptr)
        Qel64_Intel64_CsvCompiler_PrintError(" : %s:%lld: data line %d", s_place->str_src_filename,
                                             s_place->i_lineno, s_place->i_num);
    else
        Qel64_Intel64_CsvCompiler_PrintError(" : %s:%lld: data line %d : %s", s_place->str_src_filename,
                                             s_place->i_lineno, s_place->i_num, pstr_hint);
    return i_code;
}

/* Table-writing traps behind a missing column: a blank line (a spare
 * newline at the end of the file included), which is a data line, not a
 * comment; a UTF-8 byte-order mark, which makes the first byte of a comment
 * line no '#'; the tail of a line cut at 511 bytes. nullptr for none. */
static const char *missing_column_hint(const char *pstr_line, size_t i_len, const Place *s_place) {
    if (s_place->b_continued)
        return "rest of a line longer than 510 characters";
    if (i_len >= 3 && std::memcmp(pstr_line, "\xEF\xBB\xBF", 3) == 0)
        return "UTF-8 byte-order mark at the start of the line";
    for (size_t i_pos = 0; i_pos < i_len; i_pos++) {
        char c = pstr_line[i_pos];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return nullptr;
    }
    return "blank line (use # for comments)";
}

/* The first byte of column i_column, stepping over the run of commas before
 * it; nullptr when the cursor has stopped or the line ends first (then the
 * column is recorded as missing). */
static inline const char *next(Cursor *s_cur, int i_column) {
    if (s_cur->i_error != 0)
        return nullptr;
    const char *pstr_pos = s_cur->pstr_at;
    while (*pstr_pos == ',')
        pstr_pos++;
    if (*pstr_pos == '\0') {
        s_cur->i_error = QEL64_CSV_ERR_MISSING_COLUMN;
        s_cur->i_column = i_column;
        return nullptr;
    }
    return pstr_pos;
}

/* The packed record's multi-byte fields may be unaligned: they are stored
 * through their pinned offsets. */
static inline void put(Qel64_Intel64db_FileRecord *p_rec, size_t i_offset, const void *p_value,
                       size_t i_size) {
    std::memcpy(reinterpret_cast<Byte *>(p_rec) + i_offset, p_value, i_size);
}

static inline void skip(Cursor *s_cur, int i_column) {
    const char *pstr_pos = next(s_cur, i_column);
    if (pstr_pos != nullptr)
        s_cur->pstr_at = Qel64_CsvScan_SkipColumn(pstr_pos);
}

static inline void hex(Cursor *s_cur, int i_column, Byte *pb_value) {
    const char *pstr_pos = next(s_cur, i_column);
    if (pstr_pos != nullptr)
        s_cur->pstr_at = Qel64_CsvScan_Hex(pstr_pos, pb_value);
}

/* A decimal column stored whole in the int field at i_offset. */
static inline void int32(Cursor *s_cur, int i_column, Qel64_Intel64db_FileRecord *p_rec, size_t i_offset) {
    const char *pstr_pos = next(s_cur, i_column);
    if (pstr_pos == nullptr)
        return;
    int i_value = 0;
    s_cur->pstr_at = Qel64_CsvScan_Int(pstr_pos, &i_value);
    put(p_rec, i_offset, &i_value, sizeof i_value);
}

/* A decimal column of which the field keeps the low 8 bits. */
static inline void low_byte(Cursor *s_cur, int i_column, Byte *pb_value) {
    const char *pstr_pos = next(s_cur, i_column);
    if (pstr_pos == nullptr)
        return;
    int i_value = 0;
    s_cur->pstr_at = Qel64_CsvScan_Int(pstr_pos, &i_value);
    *pb_value = static_cast<Byte>(i_value);
}

/* The mnemonic: the first 20 bytes of the text, zero-padded, with A to Z
 * turned into a to z. A byte from 0x80 up is stored and stops the cursor:
 * such a mnemonic would hash to no table index. */
static inline void name(Cursor *s_cur, int i_column, char *str_instruction) {
    const char *pstr_pos = next(s_cur, i_column);
    if (pstr_pos == nullptr)
        return;
    std::memset(str_instruction, 0, QEL64_INTEL64DB_NAME_SIZE);
    unsigned u_high = 0;
    int i_pos = 0;
    for (; i_pos < QEL64_INTEL64DB_NAME_SIZE && !Qel64_CsvScan_IsEnd(pstr_pos[i_pos]); i_pos++) {
        unsigned c = static_cast<unsigned char>(pstr_pos[i_pos]);
        u_high |= c;
        str_instruction[i_pos] = static_cast<char>(c - 'A' < 26u ? c + ('a' - 'A') : c);
    }
    s_cur->pstr_at = Qel64_CsvScan_SkipColumn(pstr_pos + i_pos);
    if ((u_high & 0x80u) != 0) {
        s_cur->i_error = QEL64_CSV_ERR_INSTRUCTION;
        s_cur->i_column = i_column;
    }
}

/* An operand keyword: its code from the table, stored in the Word field at
 * i_offset; a text no table holds stores nothing and stops the cursor. */
static inline void keyword(Cursor *s_cur, int i_column, const Qel64_KeywordIndex &s_index,
                           Qel64_Intel64db_FileRecord *p_rec, size_t i_offset) {
    const char *pstr_pos = next(s_cur, i_column);
    if (pstr_pos == nullptr)
        return;
    std::uint32_t u_key;
    s_cur->pstr_at = Qel64_CsvScan_Keyword(pstr_pos, &u_key);
    Word w_code = Qel64_KeywordCode(s_index, u_key);
    if (w_code == QEL64_KEYWORD_NOT_FOUND) {
        s_cur->i_error = i_column - QEL64_CSV_COL_OPERANDS;
        s_cur->i_column = i_column;
        s_cur->pstr_text = pstr_pos;
        return;
    }
    put(p_rec, i_offset, &w_code, sizeof w_code);
}

static inline void dup_flag(Cursor *s_cur, int i_column, Byte *pb_flag) {
    const char *pstr_pos = next(s_cur, i_column);
    if (pstr_pos == nullptr)
        return;
    if (*pstr_pos == '-')
        *pb_flag = 1;
    s_cur->pstr_at = Qel64_CsvScan_SkipColumn(pstr_pos);
}

/* Whole-column equality with a short literal. */
static inline bool column_is(const char *pstr_text, const char *pstr_literal) {
    int i_pos = 0;
    for (; pstr_literal[i_pos] != '\0'; i_pos++) {
        if (pstr_text[i_pos] != pstr_literal[i_pos])
            return false;
    }
    return Qel64_CsvScan_IsEnd(pstr_text[i_pos]);
}

/* Whole-column match: "d64" followed by the newline is no match. */
static inline void restriction(Cursor *s_cur, int i_column, Qel64_Intel64db_FileRecord *p_rec) {
    const char *pstr_pos = next(s_cur, i_column);
    if (pstr_pos == nullptr)
        return;
    Word w_restrict = 0;
    if (column_is(pstr_pos, "d64"))
        w_restrict = QEL64_INTEL64DB_RESTRICT_D64;
    else if (column_is(pstr_pos, "f64"))
        w_restrict = QEL64_INTEL64DB_RESTRICT_F64;
    else
        return;
    put(p_rec, offsetof(Qel64_Intel64db_FileRecord, w_restrict), &w_restrict, sizeof w_restrict);
}

/* The error lines of the fault that stopped the cursor. A keyword is shown
 * as far as it is looked up: a method on 6 characters, a size on 4. */
static int report(const Cursor *s_cur, const Qel64_Intel64db_FileRecord *p_rec, const char *pstr_line,
                  size_t i_len, const Place *s_place) {
    if (s_cur->i_error == QEL64_CSV_ERR_MISSING_COLUMN) {
        char str_number[16];
        std::snprintf(str_number, sizeof str_number, "%d", s_cur->i_column);
        return record_error(s_place, s_cur->i_error, "Missing Column", str_number,
                            missing_column_hint(pstr_line, i_len, s_place));
    }
    if (s_cur->i_error == QEL64_CSV_ERR_INSTRUCTION) {
        char str_shown[QEL64_INTEL64DB_NAME_SIZE + 1] = {};
        std::memcpy(str_shown, p_rec->str_instruction, QEL64_INTEL64DB_NAME_SIZE);
        return record_error(s_place, s_cur->i_error, "Instruction Name", str_shown);
    }
    bool b_method = (s_cur->i_column - QEL64_CSV_COL_DEST_METHOD) % 2 == 0;
    int i_chars = b_method ? QEL64_CSV_METHOD_CHARS : QEL64_CSV_SIZE_CHARS;
    char str_keyword[QEL64_CSV_METHOD_CHARS + 1] = {};
    for (int i_pos = 0; i_pos < i_chars && !Qel64_CsvScan_IsEnd(s_cur->pstr_text[i_pos]); i_pos++)
        str_keyword[i_pos] = s_cur->pstr_text[i_pos];
    return record_error(s_place, s_cur->i_error, b_method ? "Method Type" : "Data Size", str_keyword);
}

#define AT(field) offsetof(Qel64_Intel64db_FileRecord, field)

/* The general reader of one data line; on a fault, prints its error lines
 * when b_report is set, and returns its code. */
static int read_line(Qel64_Intel64db_FileRecord *p, const char *pstr_line, size_t i_len, const Place *s_place,
                     bool b_report) {
    /* The line as a C string: it ends at its first zero byte. */
    char str_buf[QEL64_CSV_LINE_BUFFER];
    std::memcpy(str_buf, pstr_line, i_len);
    str_buf[i_len] = '\0';
    Cursor s_cur = {str_buf, 0, 0, nullptr};
    /* clang-format off */
    skip       (&s_cur, QEL64_CSV_COL_TAG);
    hex        (&s_cur, QEL64_CSV_COL_PREFIX,       &p->b_prefix);
    hex        (&s_cur, QEL64_CSV_COL_REX,          &p->b_rex);
    int32      (&s_cur, QEL64_CSV_COL_OPCODES,      p, AT(i_opcodes));
    hex        (&s_cur, QEL64_CSV_COL_OPCODE1,      &p->b_opcode[0]);
    hex        (&s_cur, QEL64_CSV_COL_OPCODE2,      &p->b_opcode[1]);
    hex        (&s_cur, QEL64_CSV_COL_OPCODE3,      &p->b_opcode[2]);
    low_byte   (&s_cur, QEL64_CSV_COL_MOD,          &p->b_mod);
    low_byte   (&s_cur, QEL64_CSV_COL_REG,          &p->b_reg);
    low_byte   (&s_cur, QEL64_CSV_COL_RM,           &p->b_rm);
    hex        (&s_cur, QEL64_CSV_COL_FPU,          &p->b_fpu);
    low_byte   (&s_cur, QEL64_CSV_COL_BITS,         &p->b_bits);
    name       (&s_cur, QEL64_CSV_COL_MNEMONIC,     p->str_instruction);
    low_byte   (&s_cur, QEL64_CSV_COL_OPTION,       &p->b_option);
    int32      (&s_cur, QEL64_CSV_COL_OPERANDS,     p, AT(i_operands));
    keyword    (&s_cur, QEL64_CSV_COL_DEST_METHOD,  qel64_csv_method_index, p, AT(w_desttype));
    keyword    (&s_cur, QEL64_CSV_COL_DEST_SIZE,    qel64_csv_size_index,   p, AT(w_destsize));
    keyword    (&s_cur, QEL64_CSV_COL_SRC_METHOD,   qel64_csv_method_index, p, AT(w_srctype));
    keyword    (&s_cur, QEL64_CSV_COL_SRC_SIZE,     qel64_csv_size_index,   p, AT(w_srcsize));
    keyword    (&s_cur, QEL64_CSV_COL_THIRD_METHOD, qel64_csv_method_index, p, AT(w_optiontype));
    keyword    (&s_cur, QEL64_CSV_COL_THIRD_SIZE,   qel64_csv_size_index,   p, AT(w_optionsize));
    dup_flag   (&s_cur, QEL64_CSV_COL_DUP,          &p->b_duplicationflag);
    int32      (&s_cur, QEL64_CSV_COL_PRIORITY,     p, AT(i_priority));
    restriction(&s_cur, QEL64_CSV_COL_RESTRICT,     p);
    /* clang-format on */
    if (s_cur.i_error != 0)
        return b_report ? report(&s_cur, p, pstr_line, i_len, s_place) : s_cur.i_error;
    p->i_link = QEL64_INTEL64DB_UNLINKED;
    p->i_search = QEL64_INTEL64DB_UNLINKED;
    return 0;
}

#undef AT

/* ---- The fast path -----------------------------------------------------------
 * Nearly every data line of a real table is plain: one comma between
 * columns, hex and decimal columns of digits only, keywords that the tables
 * hold, a mnemonic of at most 20 bytes below 0x80, and a column 25. Such a
 * line is read straight from the reader's block in one pass, with no copy
 * and no per-column checks for the cases it excludes; any other line (or a
 * plain one whose columns would reach past its end) is left to read_line,
 * which handles every case and every error. On a line the fast path takes,
 * both store the same fields with the same values: each column it accepts
 * is one that read_line converts alike. */

/* Byte classes of the fast path. */
enum : Byte {
    FAST_STOP = 0xFF, /* ',', the zero byte, '\n': ends a column or the fast path */
    FAST_OTHER = 0xFE /* any other byte that is no digit */
};

/* The digit value of a hex digit 0-9 and a-f; the decimal digits are those
 * below 10. */
static constexpr struct FastClass {
    Byte b_class[256];
    constexpr FastClass() : b_class() {
        for (int c = 0; c < 256; c++)
            b_class[c] = FAST_OTHER;
        for (int c = '0'; c <= '9'; c++)
            b_class[c] = static_cast<Byte>(c - '0');
        for (int c = 'a'; c <= 'f'; c++)
            b_class[c] = static_cast<Byte>(c - 'a' + 10);
        b_class[static_cast<unsigned char>(',')] = FAST_STOP;
        b_class[0] = FAST_STOP;
        b_class[static_cast<unsigned char>('\n')] = FAST_STOP;
    }
} s_fast;

static inline Byte fast_class(const char *pstr_at) {
    return s_fast.b_class[static_cast<unsigned char>(*pstr_at)];
}

/* The separator after a column: one comma, then a byte that starts a
 * column. nullptr when the line is no plain one here. */
static inline const char *fast_next(const char *pstr_at) {
    if (pstr_at == nullptr || pstr_at[0] != ',' || fast_class(pstr_at + 1) == FAST_STOP)
        return nullptr;
    return pstr_at + 1;
}

static inline const char *fast_hex(const char *pstr_at, Byte *pb_value) {
    pstr_at = fast_next(pstr_at);
    if (pstr_at == nullptr)
        return nullptr;
    unsigned u_hex = 0;
    Byte b_digit;
    for (; (b_digit = fast_class(pstr_at)) < 16; pstr_at++)
        u_hex = ((u_hex << 4) | b_digit) & 0xFFu;
    if (*pstr_at != ',')
        return nullptr;
    *pb_value = static_cast<Byte>(u_hex);
    return pstr_at;
}

/* A decimal column: an optional '-' and digits up to the comma. */
static inline const char *fast_int(const char *pstr_at, int *pi_value) {
    pstr_at = fast_next(pstr_at);
    if (pstr_at == nullptr)
        return nullptr;
    bool b_negative = *pstr_at == '-';
    pstr_at += b_negative ? 1 : 0;
    std::uint32_t u_num = 0;
    Byte b_digit;
    for (; (b_digit = fast_class(pstr_at)) < 10; pstr_at++)
        u_num = u_num * 10u + b_digit;
    if (*pstr_at != ',')
        return nullptr;
    *pi_value = static_cast<int>(b_negative ? 0u - u_num : u_num);
    return pstr_at;
}

static inline const char *fast_int32(const char *pstr_at, Qel64_Intel64db_FileRecord *p_rec,
                                     size_t i_offset) {
    int i_value = 0;
    pstr_at = fast_int(pstr_at, &i_value);
    if (pstr_at != nullptr)
        put(p_rec, i_offset, &i_value, sizeof i_value);
    return pstr_at;
}

static inline const char *fast_low_byte(const char *pstr_at, Byte *pb_value) {
    int i_value = 0;
    pstr_at = fast_int(pstr_at, &i_value);
    if (pstr_at != nullptr)
        *pb_value = static_cast<Byte>(i_value);
    return pstr_at;
}

/* The mnemonic: 1 to 20 bytes below 0x80 up to the comma. */
static inline const char *fast_name(const char *pstr_at, char *str_instruction) {
    pstr_at = fast_next(pstr_at);
    if (pstr_at == nullptr)
        return nullptr;
    char str_name[QEL64_INTEL64DB_NAME_SIZE] = {};
    int i_pos = 0;
    for (; i_pos < QEL64_INTEL64DB_NAME_SIZE && fast_class(pstr_at + i_pos) != FAST_STOP; i_pos++) {
        unsigned c = static_cast<unsigned char>(pstr_at[i_pos]);
        if (c >= 0x80)
            return nullptr;
        str_name[i_pos] = static_cast<char>(c - 'A' < 26u ? c + ('a' - 'A') : c);
    }
    if (pstr_at[i_pos] != ',')
        return nullptr;
    std::memcpy(str_instruction, str_name, QEL64_INTEL64DB_NAME_SIZE);
    return pstr_at + i_pos;
}

/* An operand keyword of 1 to 4 bytes that its table holds. */
static inline const char *fast_keyword(const char *pstr_at, const Qel64_KeywordIndex &s_index,
                                       Qel64_Intel64db_FileRecord *p_rec, size_t i_offset) {
    pstr_at = fast_next(pstr_at);
    if (pstr_at == nullptr)
        return nullptr;
    std::uint32_t u_key = 0;
    int i_pos = 0;
    for (; i_pos < 4 && fast_class(pstr_at + i_pos) != FAST_STOP; i_pos++)
        u_key |= static_cast<std::uint32_t>(static_cast<unsigned char>(pstr_at[i_pos])) << (8 * i_pos);
    if (pstr_at[i_pos] != ',')
        return nullptr;
    Word w_code = Qel64_KeywordCode(s_index, u_key);
    if (w_code == QEL64_KEYWORD_NOT_FOUND)
        return nullptr;
    put(p_rec, i_offset, &w_code, sizeof w_code);
    return pstr_at + i_pos;
}

static inline const char *fast_dup_flag(const char *pstr_at, Byte *pb_flag) {
    pstr_at = fast_next(pstr_at);
    if (pstr_at == nullptr)
        return nullptr;
    if (*pstr_at == '-')
        *pb_flag = 1;
    while (fast_class(pstr_at) != FAST_STOP)
        pstr_at++;
    return *pstr_at == ',' ? pstr_at : nullptr;
}

#define AT(field) offsetof(Qel64_Intel64db_FileRecord, field)

/* The fast path over the line pstr_line[0 .. i_len-1]; false leaves the line
 * to read_line (fields it stored are stored again alike there). */
static bool read_plain_line(Qel64_Intel64db_FileRecord *p, const char *pstr_line, size_t i_len) {
    if (fast_class(pstr_line) == FAST_STOP)
        return false;
    const char *q = pstr_line;
    while (fast_class(q) != FAST_STOP)
        q++;
    /* clang-format off */
    q = fast_hex     (q, &p->b_prefix);
    q = fast_hex     (q, &p->b_rex);
    q = fast_int32   (q, p, AT(i_opcodes));
    q = fast_hex     (q, &p->b_opcode[0]);
    q = fast_hex     (q, &p->b_opcode[1]);
    q = fast_hex     (q, &p->b_opcode[2]);
    q = fast_low_byte(q, &p->b_mod);
    q = fast_low_byte(q, &p->b_reg);
    q = fast_low_byte(q, &p->b_rm);
    q = fast_hex     (q, &p->b_fpu);
    q = fast_low_byte(q, &p->b_bits);
    q = fast_name    (q, p->str_instruction);
    q = fast_low_byte(q, &p->b_option);
    q = fast_int32   (q, p, AT(i_operands));
    q = fast_keyword (q, qel64_csv_method_index, p, AT(w_desttype));
    q = fast_keyword (q, qel64_csv_size_index,   p, AT(w_destsize));
    q = fast_keyword (q, qel64_csv_method_index, p, AT(w_srctype));
    q = fast_keyword (q, qel64_csv_size_index,   p, AT(w_srcsize));
    q = fast_keyword (q, qel64_csv_method_index, p, AT(w_optiontype));
    q = fast_keyword (q, qel64_csv_size_index,   p, AT(w_optionsize));
    q = fast_dup_flag(q, &p->b_duplicationflag);
    q = fast_int32   (q, p, AT(i_priority));
    /* clang-format on */
    q = fast_next(q);
    /* Column 24's first four bytes lie within the line, so that the match
     * below sees what read_line sees. */
    if (q == nullptr || q + 4 > pstr_line + i_len)
        return false;
    Word w_restrict = 0;
    if ((q[3] == ',' || q[3] == '\0') && (q[0] == 'd' || q[0] == 'f') && q[1] == '6' && q[2] == '4')
        w_restrict = q[0] == 'd' ? QEL64_INTEL64DB_RESTRICT_D64 : QEL64_INTEL64DB_RESTRICT_F64;
    if (w_restrict != 0)
        put(p, AT(w_restrict), &w_restrict, sizeof w_restrict);
    p->i_link = QEL64_INTEL64DB_UNLINKED;
    p->i_search = QEL64_INTEL64DB_UNLINKED;
    return true;
}

#undef AT

static int source_changed() {
    Qel64_Intel64_CsvCompiler_PrintError(" : Source Changed While Reading");
    return QEL64_CSV_ERR_SOURCE_CHANGED;
}

/* ---- The source in blocks, read by several threads --------------------------
 * The calling thread reads the source in blocks of whole lines
 * (Qel64_Intel64_SplitCsvBlock), numbers each block (the index of its first
 * data line, the line number of its first line, whether that line is the
 * rest of a cut one) and hands it to the reader threads, which convert its
 * data lines into their records; with no reader thread it converts them
 * itself. What the console shows is what one pass in file order shows: the
 * faulty line with the smallest index is read again by the calling thread,
 * which prints its error lines, and more data lines than the counting pass
 * found, a read error or a source that ends early count only when no line
 * before them is faulty. The records from a faulty line on are left zero
 * but for what that line's general read stores, as one pass leaves them. */

#define QEL64_READER_THREADS_MAX 4
/* A table of fewer data lines a thread is read by the calling thread alone. */
#define QEL64_READER_LINES_PER_THREAD 16384

namespace {
/* A block of whole lines and where it stands in the source. */
struct Block {
    char *str_text;       /* QEL64_LINEREADER_BLOCK bytes and one for the zero byte after the valid ones */
    size_t i_cut;         /* the lines are str_text[0 .. i_cut-1] */
    int i_first;          /* index of its first data line */
    int i_last;           /* the index its data lines stop before (the record count) */
    long long i_physline; /* line number of its first line */
    bool b_continued;     /* its first line is the rest of a line cut at 511 bytes */
};

/* The faulty line with the smallest index met so far, copied. */
struct Fault {
    int i_num;
    long long i_lineno;
    bool b_continued;
    size_t i_len;
    char str_line[QEL64_CSV_LINE_BUFFER];
};
} // namespace

#define QEL64_READER_BUFFERS (2 * QEL64_READER_THREADS_MAX + 2)

namespace {
struct BlockReader {
    Qel64_Intel64db_FileRecord *p_dbrec;
    std::mutex s_lock;
    std::condition_variable s_ready; /* a block waits to be read, or no more will come */
    std::condition_variable s_freed; /* a block's buffer is free again */
    Block s_block[QEL64_READER_BUFFERS];
    int i_blocks;                        /* buffers allocated */
    int i_waiting[QEL64_READER_BUFFERS]; /* ring of the blocks handed over, first to last */
    int i_first_waiting;
    int i_waiting_count;
    int i_free[QEL64_READER_BUFFERS]; /* stack of the free buffers */
    int i_free_count;
    bool b_closed;                /* no more blocks come */
    std::atomic<int> i_fault_num; /* s_fault.i_num, readable without the lock; INT_MAX: no fault */
    Fault s_fault;
};
} // namespace

static void note_fault(BlockReader *s_reader, const char *pstr_line, size_t i_len, const Place *s_place) {
    std::lock_guard<std::mutex> s_hold(s_reader->s_lock);
    Fault *s_fault = &s_reader->s_fault;
    if (s_place->i_num >= s_fault->i_num)
        return;
    s_fault->i_num = s_place->i_num;
    s_fault->i_lineno = s_place->i_lineno;
    s_fault->b_continued = s_place->b_continued;
    s_fault->i_len = i_len;
    std::memcpy(s_fault->str_line, pstr_line, i_len);
    s_reader->i_fault_num.store(s_place->i_num);
}

/* Converts the data lines of one block; its first faulty line ends it. A
 * block of lines after a faulty one need not be read at all. */
static void read_block(BlockReader *s_reader, const Block *s_block) {
    const char *pstr_at = s_block->str_text;
    const char *pstr_end = s_block->str_text + s_block->i_cut;
    Place s_place = {nullptr, 0, s_block->i_first, false};
    long long i_physline = s_block->i_physline;
    bool b_cut = s_block->b_continued; /* the line before ended without its newline */
    while (pstr_at < pstr_end && s_place.i_num < s_block->i_last) {
        const char *pstr_line = pstr_at;
        size_t i_len = Qel64_Intel64_CsvLineLength(pstr_line, static_cast<size_t>(pstr_end - pstr_line));
        pstr_at += i_len;
        s_place.b_continued = b_cut;
        s_place.i_lineno = i_physline;
        b_cut = pstr_line[i_len - 1] != '\n';
        i_physline += b_cut ? 0 : 1;
        if (pstr_line[0] == '#')
            continue;
        if (s_place.i_num > s_reader->i_fault_num.load(std::memory_order_relaxed))
            return;
        Qel64_Intel64db_FileRecord *p_dbnow = &s_reader->p_dbrec[s_place.i_num];
        p_dbnow->i_num = s_place.i_num;
        if (!read_plain_line(p_dbnow, pstr_line, i_len) &&
            read_line(p_dbnow, pstr_line, i_len, &s_place, false) != QEL64_CSV_OK) {
            note_fault(s_reader, pstr_line, i_len, &s_place);
            return;
        }
        s_place.i_num++;
    }
}

static void free_block(BlockReader *s_reader, int i_block) {
    std::lock_guard<std::mutex> s_hold(s_reader->s_lock);
    s_reader->i_free[s_reader->i_free_count++] = i_block;
    s_reader->s_freed.notify_one();
}

static int take_free_block(BlockReader *s_reader) {
    std::unique_lock<std::mutex> s_hold(s_reader->s_lock);
    s_reader->s_freed.wait(s_hold, [s_reader] { return s_reader->i_free_count > 0; });
    return s_reader->i_free[--s_reader->i_free_count];
}

static void hand_over(BlockReader *s_reader, int i_block, int i_threads) {
    if (i_threads == 0) {
        read_block(s_reader, &s_reader->s_block[i_block]);
        free_block(s_reader, i_block);
        return;
    }
    std::lock_guard<std::mutex> s_hold(s_reader->s_lock);
    int i_slot = (s_reader->i_first_waiting + s_reader->i_waiting_count++) % QEL64_READER_BUFFERS;
    s_reader->i_waiting[i_slot] = i_block;
    s_reader->s_ready.notify_one();
}

static void reader_thread(BlockReader *s_reader) {
    std::unique_lock<std::mutex> s_hold(s_reader->s_lock);
    for (;;) {
        s_reader->s_ready.wait(s_hold,
                               [s_reader] { return s_reader->i_waiting_count > 0 || s_reader->b_closed; });
        if (s_reader->i_waiting_count == 0)
            return;
        int i_block = s_reader->i_waiting[s_reader->i_first_waiting];
        s_reader->i_first_waiting = (s_reader->i_first_waiting + 1) % QEL64_READER_BUFFERS;
        s_reader->i_waiting_count--;
        s_hold.unlock();
        read_block(s_reader, &s_reader->s_block[i_block]);
        s_hold.lock();
        s_reader->i_free[s_reader->i_free_count++] = i_block;
        s_reader->s_freed.notify_one();
    }
}

/* The reader threads for a table of i_csvlines data lines: one fewer than
 * the processors this process may run on (the calling thread reads the
 * source), at most QEL64_READER_THREADS_MAX, none for a small table. */
static int reader_threads_for(int i_csvlines) {
    int i_cpus = 1;
#ifdef CPU_COUNT
    cpu_set_t s_cpus;
    if (sched_getaffinity(0, sizeof s_cpus, &s_cpus) == 0)
        i_cpus = CPU_COUNT(&s_cpus);
#endif
    return std::max(
        0, std::min({QEL64_READER_THREADS_MAX, i_cpus - 1, i_csvlines / QEL64_READER_LINES_PER_THREAD}));
}

namespace {
/* Where the calling thread stands in the source. */
struct SourcePos {
    int i_index;           /* index of the next data line */
    long long i_physline;  /* line number of the next line */
    bool b_cut;            /* the last line ended without its newline */
    const char *pstr_tail; /* bytes after the last whole line, to start the next block */
    size_t i_tail;
    bool b_eof;
    bool b_too_many; /* a data line past the record count */
    int i_error;     /* errno of a failed read, or 0 */
};
} // namespace

/* Reads the next block into s_block: the tail left by the last one, then
 * as many bytes as fit; numbers it and moves s_pos past its lines. */
static void fill_block(Block *s_block, FILE *fp_src, int i_csvlines, SourcePos *s_pos) {
    if (s_pos->i_tail > 0)
        std::memmove(s_block->str_text, s_pos->pstr_tail, s_pos->i_tail);
    size_t i_want = QEL64_LINEREADER_BLOCK - s_pos->i_tail;
    errno = 0;
    size_t i_got = std::fread(s_block->str_text + s_pos->i_tail, 1, i_want, fp_src);
    size_t i_end = s_pos->i_tail + i_got;
    s_block->str_text[i_end] = '\0';
    if (i_got < i_want) {
        /* A short read means the end of the source or a read error; either
         * way the stream yields nothing more. */
        if (std::ferror(fp_src))
            s_pos->i_error = errno != 0 ? errno : EIO;
        s_pos->b_eof = true;
    }
    Qel64_CsvBlockLines s_lines;
    s_block->i_cut = Qel64_Intel64_SplitCsvBlock(s_block->str_text, i_end, s_pos->b_eof, &s_lines);
    s_block->i_first = s_pos->i_index;
    s_block->i_last = i_csvlines;
    s_block->i_physline = s_pos->i_physline;
    s_block->b_continued = s_pos->b_cut;
    if (s_lines.i_data > static_cast<size_t>(i_csvlines - s_pos->i_index)) {
        s_pos->b_too_many = true;
        s_pos->i_index = i_csvlines;
    } else {
        s_pos->i_index += static_cast<int>(s_lines.i_data);
    }
    s_pos->i_physline += static_cast<long long>(s_lines.i_newlines);
    if (s_block->i_cut > 0)
        s_pos->b_cut = s_block->str_text[s_block->i_cut - 1] != '\n';
    s_pos->pstr_tail = s_block->str_text + s_block->i_cut;
    s_pos->i_tail = i_end - s_block->i_cut;
}

/* Allocates the buffers; fewer threads when memory is short. Returns the
 * thread count, or -1 when not even one buffer can be had. */
static int allocate_blocks(BlockReader *s_reader, int i_threads) {
    for (;;) {
        int i_want = i_threads == 0 ? 1 : 2 * i_threads + 2;
        s_reader->i_blocks = 0;
        while (s_reader->i_blocks < i_want) {
            char *str_text = static_cast<char *>(std::malloc(QEL64_LINEREADER_BLOCK + 1));
            if (str_text == nullptr)
                break;
            s_reader->s_block[s_reader->i_blocks].str_text = str_text;
            s_reader->i_free[s_reader->i_blocks] = s_reader->i_blocks;
            s_reader->i_blocks++;
        }
        s_reader->i_free_count = s_reader->i_blocks;
        if (s_reader->i_blocks == i_want)
            return i_threads;
        for (int i_block = 0; i_block < s_reader->i_blocks; i_block++)
            std::free(s_reader->s_block[i_block].str_text);
        s_reader->i_blocks = 0;
        s_reader->i_free_count = 0;
        if (i_threads == 0)
            return -1;
        i_threads = 0;
    }
}

int Qel64_Intel64_CsvCompiler_ReadCSVRecordThreads(Qel64_Intel64db_FileRecord *p_dbrec, FILE *fp_src,
                                                   int i_csvlines, const char *str_src_filename,
                                                   int i_threads) {
    auto s_reader = std::make_unique<BlockReader>();
    s_reader->p_dbrec = p_dbrec;
    s_reader->i_fault_num.store(INT_MAX);
    s_reader->s_fault.i_num = INT_MAX;
    SourcePos s_pos = {0, 1, false, nullptr, 0, false, false, 0};
    i_threads = allocate_blocks(s_reader.get(), std::clamp(i_threads, 0, QEL64_READER_THREADS_MAX));
    if (i_threads < 0) {
        s_pos.i_error = ENOMEM;
        s_pos.b_eof = true;
    }
    std::thread s_thread[QEL64_READER_THREADS_MAX];
    int i_started = 0;
    try {
        for (; i_started < i_threads; i_started++)
            s_thread[i_started] = std::thread(reader_thread, s_reader.get());
    } catch (const std::system_error &) {
        /* the threads that started read the blocks; with none, this one does */
    }
    while (!s_pos.b_eof && !s_pos.b_too_many && s_reader->i_fault_num.load() == INT_MAX) {
        int i_block = take_free_block(s_reader.get());
        fill_block(&s_reader->s_block[i_block], fp_src, i_csvlines, &s_pos);
        hand_over(s_reader.get(), i_block, i_started);
    }
    {
        std::lock_guard<std::mutex> s_hold(s_reader->s_lock);
        s_reader->b_closed = true;
        s_reader->s_ready.notify_all();
    }
    for (int i_thread = 0; i_thread < i_started; i_thread++)
        s_thread[i_thread].join();
    for (int i_block = 0; i_block < s_reader->i_blocks; i_block++)
        std::free(s_reader->s_block[i_block].str_text);
    const Fault *s_fault = &s_reader->s_fault;
    if (s_fault->i_num != INT_MAX) {
        /* Blocks after the faulty line may have been read: their records
         * go back to zero, and the faulty one is read again alone. */
        Qel64_Intel64db_FileRecord *p_dbnow = &p_dbrec[s_fault->i_num];
        std::memset(static_cast<void *>(p_dbnow), 0,
                    static_cast<size_t>(s_pos.i_index - s_fault->i_num) * sizeof(Qel64_Intel64db_FileRecord));
        p_dbnow->i_num = s_fault->i_num;
        Place s_place = {str_src_filename, s_fault->i_lineno, s_fault->i_num, s_fault->b_continued};
        return read_line(p_dbnow, s_fault->str_line, s_fault->i_len, &s_place, true);
    }
    if (s_pos.b_too_many)
        return source_changed();
    if (s_pos.i_error != 0) {
        Qel64_Intel64_CsvCompiler_PrintError(" : Cannot Read Source File : %s : %s", str_src_filename,
                                             std::strerror(s_pos.i_error));
        return QEL64_CSV_ERR_READ;
    }
    if (s_pos.i_index != i_csvlines)
        return source_changed();
    return QEL64_CSV_OK;
}

int Qel64_Intel64_CsvCompiler_ReadCSVRecordFrom(Qel64_Intel64db_FileRecord *p_dbrec, FILE *fp_src,
                                                int i_csvlines, const char *str_src_filename) {
    return Qel64_Intel64_CsvCompiler_ReadCSVRecordThreads(p_dbrec, fp_src, i_csvlines, str_src_filename,
                                                          reader_threads_for(i_csvlines));
}

int Qel64_Intel64_CsvCompiler_ReadCSVRecord(Qel64_Intel64db_FileRecord *p_dbrec, FILE *fp_src,
                                            int i_csvlines) {
    return Qel64_Intel64_CsvCompiler_ReadCSVRecordFrom(p_dbrec, fp_src, i_csvlines, "(source)");
}
