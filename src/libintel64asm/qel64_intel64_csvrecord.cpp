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
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_csvscan.h"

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

/* Where the record reader stands, for its error lines. */
struct Qel64_CsvPlace {
    const char *str_src_filename;
    int i_lineno;
    int i_num;
};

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

/* The first byte of the next column at or after pstr_pos, stepping over the
 * run of commas before it; NULL when the line ends first. */
inline const char *NextColumn(const char *pstr_pos) {
    while (*pstr_pos == ',')
        pstr_pos++;
    return *pstr_pos != '\0' ? pstr_pos : nullptr;
}

/* The field readers below take the next column, store its value and return
 * the position after it, or NULL when the line has no such column. */
inline const char *SkipField(const char *pstr_pos) {
    pstr_pos = NextColumn(pstr_pos);
    return pstr_pos != nullptr ? Qel64_CsvScan_SkipColumn(pstr_pos) : nullptr;
}

inline const char *HexField(const char *pstr_pos, Byte *pb_value) {
    pstr_pos = NextColumn(pstr_pos);
    return pstr_pos != nullptr ? Qel64_CsvScan_Hex(pstr_pos, pb_value) : nullptr;
}

inline const char *IntField(const char *pstr_pos, int *pi_value) {
    pstr_pos = NextColumn(pstr_pos);
    return pstr_pos != nullptr ? Qel64_CsvScan_Int(pstr_pos, pi_value) : nullptr;
}

/* A decimal column of which the field keeps the low 8 bits. */
inline const char *LowByteField(const char *pstr_pos, Byte *pb_value) {
    int i_value = 0;
    pstr_pos = IntField(pstr_pos, &i_value);
    *pb_value = static_cast<Byte>(i_value);
    return pstr_pos;
}

/* Column 13: the first 20 bytes of the text, zero-padded, with A to Z
 * turned into a to z. *pb_high tells whether a byte from 0x80 up was stored:
 * such a mnemonic would hash to no table index. */
inline const char *NameField(const char *pstr_pos, char *str_instruction, bool *pb_high) {
    pstr_pos = NextColumn(pstr_pos);
    if (pstr_pos == nullptr)
        return nullptr;
    std::memset(str_instruction, 0, QEL64_INTEL64DB_NAME_SIZE);
    unsigned u_high = 0;
    int i_pos = 0;
    for (; i_pos < QEL64_INTEL64DB_NAME_SIZE && !Qel64_CsvScan_IsEnd(pstr_pos[i_pos]); i_pos++) {
        unsigned c = static_cast<unsigned char>(pstr_pos[i_pos]);
        u_high |= c;
        str_instruction[i_pos] = static_cast<char>(c - 'A' < 26u ? c + ('a' - 'A') : c);
    }
    *pb_high = (u_high & 0x80u) != 0;
    return Qel64_CsvScan_SkipColumn(pstr_pos + i_pos);
}

/* An operand keyword column: its code from the table, or 0xFFFF, and in
 * *pstr_text where its text begins, for the error line. */
inline const char *KeywordField(const char *pstr_pos, const Qel64_KeywordIndex &s_index, Word *pw_code,
                                const char **pstr_text) {
    pstr_pos = NextColumn(pstr_pos);
    if (pstr_pos == nullptr)
        return nullptr;
    *pstr_text = pstr_pos;
    std::uint32_t u_key;
    pstr_pos = Qel64_CsvScan_Keyword(pstr_pos, &u_key);
    *pw_code = Qel64_KeywordCode(s_index, u_key);
    return pstr_pos;
}

/* Whole-column equality with a short literal. */
inline bool ColumnIs(const char *pstr_text, const char *pstr_literal) {
    int i_pos = 0;
    for (; pstr_literal[i_pos] != '\0'; i_pos++) {
        if (pstr_text[i_pos] != pstr_literal[i_pos])
            return false;
    }
    return Qel64_CsvScan_IsEnd(pstr_text[i_pos]);
}

/* Columns 16 to 21, three operand pairs of a method keyword (looked up on
 * its first 6 characters) and a size keyword (on its first 4): destination,
 * source, third operand. Each code is stored before the next column is read,
 * so a failing size keyword leaves its method code in place; the error code
 * of column c is c - 15. The packed fields may be unaligned, so they are
 * assigned by name. */
int ReadOperands(Qel64_Intel64db_FileRecord *p_dbnow, const char **pstr_pos, const Qel64_CsvPlace *s_place) {
    Word w_code[6];
    for (int i_field = 0; i_field < 6; i_field++) {
        bool b_method = i_field % 2 == 0;
        const char *pstr_text = nullptr;
        *pstr_pos = KeywordField(*pstr_pos, b_method ? qel64_csv_method_index : qel64_csv_size_index,
                                 &w_code[i_field], &pstr_text);
        if (*pstr_pos == nullptr)
            return MissingColumn(s_place, 16 + i_field);
        if (w_code[i_field] == QEL64_KEYWORD_NOT_FOUND) {
            int i_chars = b_method ? QEL64_CSV_METHOD_CHARS : QEL64_CSV_SIZE_CHARS;
            char str_keyword[QEL64_CSV_METHOD_CHARS + 1] = {};
            for (int i_pos = 0; i_pos < i_chars && !Qel64_CsvScan_IsEnd(pstr_text[i_pos]); i_pos++)
                str_keyword[i_pos] = pstr_text[i_pos];
            return RecordError(s_place, 1 + i_field, b_method ? "Method Type" : "Data Size", str_keyword);
        }
        switch (i_field) {
        case 0:
            p_dbnow->w_desttype = w_code[0];
            break;
        case 1:
            p_dbnow->w_destsize = w_code[1];
            break;
        case 2:
            p_dbnow->w_srctype = w_code[2];
            break;
        case 3:
            p_dbnow->w_srcsize = w_code[3];
            break;
        case 4:
            p_dbnow->w_optiontype = w_code[4];
            break;
        default:
            p_dbnow->w_optionsize = w_code[5];
            break;
        }
    }
    return 0;
}

/* Columns 2 to 15, in order. */
int ReadEncoding(Qel64_Intel64db_FileRecord *p_dbnow, const char **pstr_pos, const Qel64_CsvPlace *s_place) {
    const char *pstr_at = *pstr_pos;
    int i_value = 0;
    if ((pstr_at = HexField(pstr_at, &p_dbnow->b_prefix)) == nullptr)
        return MissingColumn(s_place, 2);
    if ((pstr_at = HexField(pstr_at, &p_dbnow->b_rex)) == nullptr)
        return MissingColumn(s_place, 3);
    if ((pstr_at = IntField(pstr_at, &i_value)) == nullptr)
        return MissingColumn(s_place, 4);
    p_dbnow->i_opcodes = i_value;
    for (int i_byte = 0; i_byte < 3; i_byte++) {
        if ((pstr_at = HexField(pstr_at, &p_dbnow->b_opcode[i_byte])) == nullptr)
            return MissingColumn(s_place, 5 + i_byte);
    }
    if ((pstr_at = LowByteField(pstr_at, &p_dbnow->b_mod)) == nullptr)
        return MissingColumn(s_place, 8);
    if ((pstr_at = LowByteField(pstr_at, &p_dbnow->b_reg)) == nullptr)
        return MissingColumn(s_place, 9);
    if ((pstr_at = LowByteField(pstr_at, &p_dbnow->b_rm)) == nullptr)
        return MissingColumn(s_place, 10);
    if ((pstr_at = HexField(pstr_at, &p_dbnow->b_fpu)) == nullptr)
        return MissingColumn(s_place, 11);
    if ((pstr_at = LowByteField(pstr_at, &p_dbnow->b_bits)) == nullptr)
        return MissingColumn(s_place, 12);
    bool b_high = false;
    if ((pstr_at = NameField(pstr_at, p_dbnow->str_instruction, &b_high)) == nullptr)
        return MissingColumn(s_place, 13);
    if (b_high) {
        char str_shown[QEL64_INTEL64DB_NAME_SIZE + 1] = {};
        std::memcpy(str_shown, p_dbnow->str_instruction, QEL64_INTEL64DB_NAME_SIZE);
        return RecordError(s_place, QEL64_CSV_ERR_INSTRUCTION, "Instruction Name", str_shown);
    }
    if ((pstr_at = LowByteField(pstr_at, &p_dbnow->b_option)) == nullptr)
        return MissingColumn(s_place, 14);
    if ((pstr_at = IntField(pstr_at, &i_value)) == nullptr)
        return MissingColumn(s_place, 15);
    p_dbnow->i_operands = i_value;
    *pstr_pos = pstr_at;
    return 0;
}

/* Columns 22 to 24; any later column is ignored. */
int ReadOrdering(Qel64_Intel64db_FileRecord *p_dbnow, const char *pstr_at, const Qel64_CsvPlace *s_place) {
    if ((pstr_at = NextColumn(pstr_at)) == nullptr)
        return MissingColumn(s_place, 22);
    if (*pstr_at == '-')
        p_dbnow->b_duplicationflag = 1;
    int i_value = 0;
    if ((pstr_at = IntField(Qel64_CsvScan_SkipColumn(pstr_at), &i_value)) == nullptr)
        return MissingColumn(s_place, 23);
    p_dbnow->i_priority = i_value;
    if ((pstr_at = NextColumn(pstr_at)) == nullptr)
        return MissingColumn(s_place, 24);
    /* Whole-column match: "d64" followed by the newline is no match. */
    if (ColumnIs(pstr_at, "d64"))
        p_dbnow->w_restrict = QEL64_INTEL64DB_RESTRICT_D64;
    else if (ColumnIs(pstr_at, "f64"))
        p_dbnow->w_restrict = QEL64_INTEL64DB_RESTRICT_F64;
    return 0;
}

int ReadDataLine(Qel64_Intel64db_FileRecord *p_dbnow, const char *pstr_line, size_t i_len,
                 const Qel64_CsvPlace *s_place) {
    /* The line as a C string: it ends at its first zero byte. */
    char str_buf[QEL64_CSV_LINE_BUFFER];
    std::memcpy(str_buf, pstr_line, i_len);
    str_buf[i_len] = '\0';
    const char *pstr_at = SkipField(str_buf); /* column 1 is dropped */
    if (pstr_at == nullptr)
        return MissingColumn(s_place, 1);
    int i_error = ReadEncoding(p_dbnow, &pstr_at, s_place);
    if (i_error == 0)
        i_error = ReadOperands(p_dbnow, &pstr_at, s_place);
    if (i_error == 0)
        i_error = ReadOrdering(p_dbnow, pstr_at, s_place);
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
