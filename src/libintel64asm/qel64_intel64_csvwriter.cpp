/* qel64_intel64_csvwriter.cpp - the CSV record writer, the record reader's
 * inverse.
 *
 * A record becomes one data line in column order: every value in the syntax
 * the reader converts back to the same bytes (hex as two lower-case digits,
 * ModRM values as signed decimals, operand codes as their keywords), no empty
 * column, and an "x" in column 25 so that the restriction keyword is never
 * followed directly by the newline. */
#include <cstdio>
#include <iterator>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_textput.h"

/* The names of the comment line, by column number; index 0 is unused. */
static const char *const str_column_names[] = {
    "",    "index", "prefix", "rex",   "opcodes",  "opcode1",  "opcode2",  "opcode3", "mod",
    "reg", "rm",    "fpu",    "bits",  "mnemonic", "option",   "operands", "dest",    "dsize",
    "src", "ssize", "third",  "tsize", "dup",      "priority", "restrict", "end"};
static_assert(std::size(str_column_names) == QEL64_CSV_COL_END + 1, "one name per written column");

const char *Qel64_Intel64_CsvCompiler_ColumnName(int i_column) {
    if (i_column < QEL64_CSV_COL_TAG || i_column > QEL64_CSV_COL_END)
        return "";
    return str_column_names[i_column];
}

int Qel64_Intel64_CsvCompiler_FormatCSVHeader(char *str_out) {
    size_t i_used = 0;
    for (int i_col = QEL64_CSV_COL_TAG; i_col <= QEL64_CSV_COL_END; i_col++)
        i_used += static_cast<size_t>(std::snprintf(str_out + i_used, QEL64_CSV_WRITE_LINE_MAX - i_used,
                                                    "%s%s", i_col == QEL64_CSV_COL_TAG ? "# " : ",",
                                                    str_column_names[i_col]));
    str_out[i_used++] = '\n';
    str_out[i_used] = '\0';
    return static_cast<int>(i_used);
}

const char *Qel64_Intel64_CsvCompiler_CSVRecordProblem(const Qel64_Intel64db_FileRecord *p_rec) {
    /* A checked mnemonic holds no comma and no newline. */
    const Word w_methods[3] = {p_rec->w_desttype, p_rec->w_srctype, p_rec->w_optiontype};
    const Word w_sizes[3] = {p_rec->w_destsize, p_rec->w_srcsize, p_rec->w_optionsize};
    for (int i_op = 0; i_op < 3; i_op++) {
        if (Qel64_Intel64_CsvCompiler_MethodKeyword(w_methods[i_op]) == nullptr)
            return "operand method code in no keyword table";
        if (qel64_asm64compiler_sizetype_keyword(w_sizes[i_op]) == nullptr)
            return "operand size code in no keyword table";
    }
    return nullptr;
}

/* A ModRM column: the low 8 bits read back from a signed decimal. */
static int signed_byte(Byte b_value) {
    return static_cast<signed char>(b_value);
}

/* A keyword column ("%s"; a code in no table, which CSVRecordProblem
 * refuses, shows as printf shows a null text). */
static char *put_keyword(char *pstr_out, const char *pstr_keyword) {
    return Qel64_TextPut_Text(pstr_out, pstr_keyword != nullptr ? pstr_keyword : "(null)");
}

int Qel64_Intel64_CsvCompiler_FormatCSVRecord(const Qel64_Intel64db_FileRecord *p_rec, char *str_out) {
    /* Column by column: "%d,%02x,%02x,%d,%02x,%02x,%02x,%d,%d,%d,%02x,%u,%.20s,%u,%d,%s,%s,%s,%s,%s,%s,
     * %s,%d,%s,x\n", the ModRM columns signed, the operand codes as keywords. */
    const char *pstr_restrict = p_rec->w_restrict == QEL64_INTEL64DB_RESTRICT_D64   ? "d64"
                                : p_rec->w_restrict == QEL64_INTEL64DB_RESTRICT_F64 ? "f64"
                                                                                    : "-";
    char *p = Qel64_TextPut_Int(str_out, p_rec->i_num);
    *p++ = ',';
    p = Qel64_TextPut_Hex2(p, p_rec->b_prefix);
    *p++ = ',';
    p = Qel64_TextPut_Hex2(p, p_rec->b_rex);
    *p++ = ',';
    p = Qel64_TextPut_Int(p, p_rec->i_opcodes);
    for (Byte b_opcode : p_rec->b_opcode) {
        *p++ = ',';
        p = Qel64_TextPut_Hex2(p, b_opcode);
    }
    for (Byte b_field : {p_rec->b_mod, p_rec->b_reg, p_rec->b_rm}) {
        *p++ = ',';
        p = Qel64_TextPut_Int(p, signed_byte(b_field));
    }
    *p++ = ',';
    p = Qel64_TextPut_Hex2(p, p_rec->b_fpu);
    *p++ = ',';
    p = Qel64_TextPut_Unsigned(p, p_rec->b_bits);
    *p++ = ',';
    p = Qel64_TextPut_Bytes(p, p_rec->str_instruction,
                            strnlen(p_rec->str_instruction, QEL64_INTEL64DB_NAME_SIZE));
    *p++ = ',';
    p = Qel64_TextPut_Unsigned(p, p_rec->b_option);
    *p++ = ',';
    p = Qel64_TextPut_Int(p, p_rec->i_operands);
    const Word w_codes[6] = {p_rec->w_desttype, p_rec->w_destsize,   p_rec->w_srctype,
                             p_rec->w_srcsize,  p_rec->w_optiontype, p_rec->w_optionsize};
    for (int i_code = 0; i_code < 6; i_code += 2) {
        *p++ = ',';
        p = put_keyword(p, Qel64_Intel64_CsvCompiler_MethodKeyword(w_codes[i_code]));
        *p++ = ',';
        p = put_keyword(p, qel64_asm64compiler_sizetype_keyword(w_codes[i_code + 1]));
    }
    *p++ = ',';
    *p++ = p_rec->b_duplicationflag ? '-' : '+';
    *p++ = ',';
    p = Qel64_TextPut_Int(p, p_rec->i_priority);
    *p++ = ',';
    p = Qel64_TextPut_Text(p, pstr_restrict);
    p = QEL64_TEXTPUT_LITERAL(p, ",x\n");
    *p = '\0';
    return static_cast<int>(p - str_out);
}
