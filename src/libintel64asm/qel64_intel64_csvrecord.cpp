/* qel64_intel64_csvrecord.cpp - Phase 1: the CSV record reader.
 *
 * Columns are split with the classic tokeniser semantics on ',': separators
 * at the start are skipped, a run of commas is one separator (so an empty
 * column does not exist and later columns move forward), spaces belong to
 * the text, and the newline, with any carriage return before it, stays at the
 * end of whatever column comes last. Like a C string, a line ends at its
 * first zero byte: the splitter stops there. Column 1 is dropped and anything after column 24 is
 * ignored. */
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qel64_intel64_csvcompiler.h"

int Qel64_Intel64_CsvCompiler_PrintError(const char *pstr_format, ...) {
    std::fputs("  Compile Error", stdout);
    va_list s_args;
    va_start(s_args, pstr_format);
    std::vprintf(pstr_format, s_args);
    va_end(s_args);
    std::fputc('\n', stdout);
    return 0;
}

namespace {

/* One data line split into its first 24 columns. The texts live in str_buf,
 * each ended by the zero byte that replaced its separator. */
struct Qel64_CsvColumns {
    char str_buf[QEL64_CSV_LINE_BUFFER + 8];        /* the line, a zero byte, and slack for word reads */
    const char *pstr_column[QEL64_CSV_COLUMNS + 1]; /* [k] is column k; [0] unused */
    int i_columns;
};

/* Where the record reader stands, for its error lines. */
struct Qel64_CsvPlace {
    const char *str_src_filename;
    int i_lineno;
    int i_num;
};

/* strncpy for the short fixed fields: copies at most SIZE bytes of the
 * text and zero-fills the rest of the field, without a library call for a
 * handful of bytes. */
template <int SIZE> inline void CopyBounded(char *str_dest, const char *pstr_src) {
    std::memset(str_dest, 0, SIZE); /* a constant size: a few stores */
    for (int i_pos = 0; i_pos < SIZE && pstr_src[i_pos] != '\0'; i_pos++)
        str_dest[i_pos] = pstr_src[i_pos];
}

/* Whole-text equality with a short literal. */
inline bool TextIs(const char *pstr_text, const char *pstr_literal) {
    int i_pos = 0;
    for (; pstr_literal[i_pos] != '\0'; i_pos++) {
        if (pstr_text[i_pos] != pstr_literal[i_pos])
            return false;
    }
    return pstr_text[i_pos] == '\0';
}

/* High bit of every byte of u_word that equals the byte c, exactly (no
 * borrow from a neighbouring byte). */
inline std::uint64_t BytesEqual(std::uint64_t u_word, unsigned char c) {
    const std::uint64_t u_low7 = 0x7F7F7F7F7F7F7F7Full;
    std::uint64_t u_diff = u_word ^ (0x0101010101010101ull * c);
    return ~(((u_diff & u_low7) + u_low7) | u_diff | u_low7);
}

/* Splits the line into its first 24 columns, eight bytes at a time: the
 * commas and the first zero byte of each word are found at once, and each
 * non-empty run of bytes between two of them is a column. The comma that
 * ends a column becomes its zero terminator. */
void SplitColumns(Qel64_CsvColumns *s_columns, const char *pstr_line, size_t i_len) {
    // cppcheck-suppress ctuuninitvar ; only the address of the buffer is taken, to fill it
    char *str_buf = s_columns->str_buf;
    std::memcpy(str_buf, pstr_line, i_len);
    std::memset(str_buf + i_len, 0, 8); /* the line's end, and room for a whole last word */
    const char **pstr_column = s_columns->pstr_column;
    int i_columns = 0;  /* kept in a register, stored once at the end */
    size_t i_start = 0; /* where the next column may begin */
    for (size_t i_base = 0;; i_base += 8) {
        std::uint64_t u_word;
        std::memcpy(&u_word, str_buf + i_base, 8);
        std::uint64_t u_zero = BytesEqual(u_word, 0);
        /* Commas past the first zero byte do not count. */
        std::uint64_t u_before_zero = u_zero != 0 ? (u_zero & (0 - u_zero)) - 1 : ~0ull;
        std::uint64_t u_commas = BytesEqual(u_word, ',') & u_before_zero;
        while (u_commas != 0) {
            size_t i_comma = i_base + static_cast<size_t>(std::countr_zero(u_commas) >> 3);
            u_commas &= u_commas - 1;
            if (i_comma > i_start) {
                pstr_column[++i_columns] = str_buf + i_start;
                str_buf[i_comma] = '\0';
                if (i_columns == QEL64_CSV_COLUMNS) {
                    s_columns->i_columns = i_columns;
                    return;
                }
            }
            i_start = i_comma + 1;
        }
        if (u_zero != 0) {
            size_t i_end = i_base + static_cast<size_t>(std::countr_zero(u_zero) >> 3);
            if (i_end > i_start)
                pstr_column[++i_columns] = str_buf + i_start;
            s_columns->i_columns = i_columns;
            return;
        }
    }
}

int RecordError(const Qel64_CsvPlace *s_place, int i_code, const char *pstr_what, const char *pstr_text) {
    Qel64_Intel64_CsvCompiler_PrintError("[%04d]: %s : %s", s_place->i_num, pstr_what, pstr_text);
    Qel64_Intel64_CsvCompiler_PrintError(" : %s:%d: data line %d", s_place->str_src_filename,
                                         s_place->i_lineno, s_place->i_num);
    return i_code;
}

int MissingColumn(const Qel64_CsvPlace *s_place, int i_column) {
    char str_number[16];
    std::snprintf(str_number, sizeof str_number, "%d", i_column);
    return RecordError(s_place, QEL64_CSV_ERR_MISSING_COLUMN, "Missing Column", str_number);
}

/* Column 13: the first 20 bytes, zero-padded, then lower-cased up to the
 * first zero byte. A byte from 0x80 up would hash to no table index. */
int ReadMnemonic(Qel64_Intel64db_FileRecord *p_dbnow, const char *pstr_text, const Qel64_CsvPlace *s_place) {
    CopyBounded<QEL64_INTEL64DB_NAME_SIZE>(p_dbnow->str_instruction, pstr_text);
    bool b_high = false;
    for (int i_pos = 0; i_pos < QEL64_INTEL64DB_NAME_SIZE && p_dbnow->str_instruction[i_pos] != '\0';
         i_pos++) {
        unsigned char c = static_cast<unsigned char>(p_dbnow->str_instruction[i_pos]);
        if (c >= 'A' && c <= 'Z')
            p_dbnow->str_instruction[i_pos] = static_cast<char>(c + ('a' - 'A'));
        b_high = b_high || c >= 0x80;
    }
    if (!b_high)
        return 0;
    char str_shown[QEL64_INTEL64DB_NAME_SIZE + 1] = {};
    std::memcpy(str_shown, p_dbnow->str_instruction, QEL64_INTEL64DB_NAME_SIZE);
    return RecordError(s_place, QEL64_CSV_ERR_INSTRUCTION, "Instruction Name", str_shown);
}

/* Stores an operand code in the field of its column, 16 to 21. The fields
 * are packed and may be unaligned, so they are assigned by name. */
void StoreOperandCode(Qel64_Intel64db_FileRecord *p_dbnow, int i_column, Word w_code) {
    switch (i_column) {
    case 16:
        p_dbnow->w_desttype = w_code;
        break;
    case 17:
        p_dbnow->w_destsize = w_code;
        break;
    case 18:
        p_dbnow->w_srctype = w_code;
        break;
    case 19:
        p_dbnow->w_srcsize = w_code;
        break;
    case 20:
        p_dbnow->w_optiontype = w_code;
        break;
    default:
        p_dbnow->w_optionsize = w_code;
        break;
    }
}

/* Columns 16 to 21 are three operand pairs, a method keyword (looked up on
 * its first 6 characters) then a size keyword (on its first 4): destination,
 * source, third operand. Each code is stored before the next column is
 * looked at, so a failing size keyword leaves its method code in place. The
 * error code of column c is c - 15. */
int ReadKeywordColumn(Qel64_Intel64db_FileRecord *p_dbnow, int i_column, const char *pstr_text,
                      const Qel64_CsvPlace *s_place) {
    char str_keyword[QEL64_CSV_METHOD_CHARS + 1] = {};
    Word w_code;
    const char *pstr_what;
    if (i_column % 2 == 0) {
        CopyBounded<QEL64_CSV_METHOD_CHARS>(str_keyword, pstr_text);
        w_code = Qel64_Intel64_CsvCompiler_CompileMethodType(str_keyword);
        pstr_what = "Method Type";
    } else {
        CopyBounded<QEL64_CSV_SIZE_CHARS>(str_keyword, pstr_text);
        w_code = qel64_asm64compiler_compile_sizetype(str_keyword);
        pstr_what = "Data Size";
    }
    if (w_code == QEL64_KEYWORD_NOT_FOUND)
        return RecordError(s_place, i_column - 15, pstr_what, str_keyword);
    StoreOperandCode(p_dbnow, i_column, w_code);
    return 0;
}

/* Stores the value of column i_column, 2 to 12. */
inline void StoreEncodingColumn(Qel64_Intel64db_FileRecord *p_dbnow, int i_column, const char *pstr_text) {
    switch (i_column) {
    case 2:
        p_dbnow->b_prefix = qel64_asm64compiler_conv_str2hex(pstr_text);
        break;
    case 3:
        p_dbnow->b_rex = qel64_asm64compiler_conv_str2hex(pstr_text);
        break;
    case 4:
        p_dbnow->i_opcodes = qel64_asm64compiler_conv_str2int(pstr_text);
        break;
    case 5:
        p_dbnow->b_opcode[0] = qel64_asm64compiler_conv_str2hex(pstr_text);
        break;
    case 6:
        p_dbnow->b_opcode[1] = qel64_asm64compiler_conv_str2hex(pstr_text);
        break;
    case 7:
        p_dbnow->b_opcode[2] = qel64_asm64compiler_conv_str2hex(pstr_text);
        break;
    case 8:
        p_dbnow->b_mod = static_cast<Byte>(qel64_asm64compiler_conv_str2int(pstr_text));
        break;
    case 9:
        p_dbnow->b_reg = static_cast<Byte>(qel64_asm64compiler_conv_str2int(pstr_text));
        break;
    case 10:
        p_dbnow->b_rm = static_cast<Byte>(qel64_asm64compiler_conv_str2int(pstr_text));
        break;
    case 11:
        p_dbnow->b_fpu = qel64_asm64compiler_conv_str2hex(pstr_text);
        break;
    default:
        p_dbnow->b_bits = static_cast<Byte>(qel64_asm64compiler_conv_str2int(pstr_text));
        break;
    }
}

/* Columns 2 to 12 in order; stops at the first one missing. A whole line
 * takes the straight path, where each store is known at compile time. */
int ReadEncoding(Qel64_Intel64db_FileRecord *p_dbnow, const Qel64_CsvColumns *s_columns,
                 const Qel64_CsvPlace *s_place) {
    const char *const *col = s_columns->pstr_column;
    int i_have = s_columns->i_columns;
    if (i_have >= 12) {
        StoreEncodingColumn(p_dbnow, 2, col[2]);
        StoreEncodingColumn(p_dbnow, 3, col[3]);
        StoreEncodingColumn(p_dbnow, 4, col[4]);
        StoreEncodingColumn(p_dbnow, 5, col[5]);
        StoreEncodingColumn(p_dbnow, 6, col[6]);
        StoreEncodingColumn(p_dbnow, 7, col[7]);
        StoreEncodingColumn(p_dbnow, 8, col[8]);
        StoreEncodingColumn(p_dbnow, 9, col[9]);
        StoreEncodingColumn(p_dbnow, 10, col[10]);
        StoreEncodingColumn(p_dbnow, 11, col[11]);
        StoreEncodingColumn(p_dbnow, 12, col[12]);
        return 0;
    }
    for (int i_column = 2; i_column <= i_have; i_column++)
        StoreEncodingColumn(p_dbnow, i_column, col[i_column]);
    return MissingColumn(s_place, i_have + 1);
}

/* Columns 13 to 24 of one data line. */
int ReadForm(Qel64_Intel64db_FileRecord *p_dbnow, const Qel64_CsvColumns *s_columns,
             const Qel64_CsvPlace *s_place) {
    const char *const *col = s_columns->pstr_column;
    int i_have = s_columns->i_columns;
    if (i_have < 13)
        return MissingColumn(s_place, 13);
    int i_error = ReadMnemonic(p_dbnow, col[13], s_place);
    if (i_error != 0)
        return i_error;
    if (i_have < 14)
        return MissingColumn(s_place, 14);
    p_dbnow->b_option = static_cast<Byte>(qel64_asm64compiler_conv_str2int(col[14]));
    if (i_have < 15)
        return MissingColumn(s_place, 15);
    p_dbnow->i_operands = qel64_asm64compiler_conv_str2int(col[15]);

    for (int i_column = 16; i_column <= 21; i_column++) {
        if (i_have < i_column)
            return MissingColumn(s_place, i_column);
        i_error = ReadKeywordColumn(p_dbnow, i_column, col[i_column], s_place);
        if (i_error != 0)
            return i_error;
    }
    if (i_have < 22)
        return MissingColumn(s_place, 22);
    if (col[22][0] == '-')
        p_dbnow->b_duplicationflag = 1;
    if (i_have < 23)
        return MissingColumn(s_place, 23);
    p_dbnow->i_priority = qel64_asm64compiler_conv_str2int(col[23]);
    if (i_have < 24)
        return MissingColumn(s_place, 24);
    /* Whole-text match: "d64" followed by the newline is no match. */
    if (TextIs(col[24], "d64"))
        p_dbnow->w_restrict = QEL64_INTEL64DB_RESTRICT_D64;
    else if (TextIs(col[24], "f64"))
        p_dbnow->w_restrict = QEL64_INTEL64DB_RESTRICT_F64;
    return 0;
}

int ReadDataLine(Qel64_Intel64db_FileRecord *p_dbnow, const char *pstr_line, size_t i_len,
                 const Qel64_CsvPlace *s_place) {
    Qel64_CsvColumns s_columns;
    SplitColumns(&s_columns, pstr_line, i_len);
    if (s_columns.i_columns < 1)
        return MissingColumn(s_place, 1);
    int i_error = ReadEncoding(p_dbnow, &s_columns, s_place);
    if (i_error == 0)
        i_error = ReadForm(p_dbnow, &s_columns, s_place);
    if (i_error != 0)
        return i_error;
    p_dbnow->i_link = QEL64_INTEL64DB_UNLINKED;
    p_dbnow->i_search = QEL64_INTEL64DB_UNLINKED;
    return 0;
}

int SourceChanged() {
    Qel64_Intel64_CsvCompiler_PrintError(" : Source Changed While Reading");
    return QEL64_CSV_ERR_SOURCE_CHANGED;
}

} // namespace

int Qel64_Intel64_CsvCompiler_ReadCSVRecordFrom(Qel64_Intel64db_FileRecord *p_dbrec, FILE *fp_src,
                                                int i_csvlines, const char *str_src_filename) {
    Qel64_Intel64_LineReader s_reader;
    Qel64_Intel64_LineReader_Init(&s_reader, fp_src);
    Qel64_CsvPlace s_place = {str_src_filename, 0, 0};
    int i_count = 0;
    const char *pstr_line = nullptr;
    int i_len;
    while ((i_len = Qel64_Intel64_LineReader_Next(&s_reader, &pstr_line)) > 0) {
        if (pstr_line[0] == '#')
            continue;
        if (i_count >= i_csvlines)
            return SourceChanged();
        Qel64_Intel64db_FileRecord *p_dbnow = &p_dbrec[i_count];
        p_dbnow->i_num = i_count;
        s_place.i_num = i_count;
        s_place.i_lineno = s_reader.i_lineno;
        i_count++;
        int i_error = ReadDataLine(p_dbnow, pstr_line, static_cast<size_t>(i_len), &s_place);
        if (i_error != 0)
            return i_error;
    }
    if (s_reader.i_error != 0) {
        Qel64_Intel64_CsvCompiler_PrintError(" : Cannot Read Source File : %s : %s", str_src_filename,
                                             std::strerror(s_reader.i_error));
        return QEL64_CSV_ERR_READ;
    }
    if (i_count != i_csvlines)
        return SourceChanged();
    return QEL64_CSV_OK;
}

int Qel64_Intel64_CsvCompiler_ReadCSVRecord(Qel64_Intel64db_FileRecord *p_dbrec, FILE *fp_src,
                                            int i_csvlines) {
    return Qel64_Intel64_CsvCompiler_ReadCSVRecordFrom(p_dbrec, fp_src, i_csvlines, "(source)");
}
