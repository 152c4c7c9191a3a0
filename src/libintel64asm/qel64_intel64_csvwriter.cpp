/* qel64_intel64_csvwriter.cpp - the CSV record writer, the record reader's
 * inverse.
 *
 * A record becomes one data line in column order: every value in the syntax
 * the reader converts back to the same bytes (hex as two lower-case digits,
 * ModRM values as signed decimals, operand codes as their keywords), no empty
 * column, and an "x" in column 25 so that the restriction keyword is never
 * followed directly by the newline. */
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "qel64_intel64_csvcompiler.h"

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

/* The texts of one line, by column number. */
struct Cells {
    char str_text[QEL64_CSV_COL_END + 1][QEL64_INTEL64DB_NAME_SIZE + 1];
};

static void cell(Cells *s_cells, int i_column, const char *pstr_format, ...)
    __attribute__((format(printf, 3, 4)));
static void cell(Cells *s_cells, int i_column, const char *pstr_format, ...) {
    va_list s_args;
    va_start(s_args, pstr_format);
    std::vsnprintf(s_cells->str_text[i_column], sizeof s_cells->str_text[i_column], pstr_format, s_args);
    va_end(s_args);
}

/* A ModRM column: the low 8 bits read back from a signed decimal. */
static int signed_byte(Byte b_value) {
    return static_cast<signed char>(b_value);
}

int Qel64_Intel64_CsvCompiler_FormatCSVRecord(const Qel64_Intel64db_FileRecord *p_rec, char *str_out) {
    const char *pstr_restrict = p_rec->w_restrict == QEL64_INTEL64DB_RESTRICT_D64   ? "d64"
                                : p_rec->w_restrict == QEL64_INTEL64DB_RESTRICT_F64 ? "f64"
                                                                                    : "-";
    Cells s_cells;
    /* clang-format off */
    cell(&s_cells, QEL64_CSV_COL_TAG,          "%d",   p_rec->i_num);
    cell(&s_cells, QEL64_CSV_COL_PREFIX,       "%02x", p_rec->b_prefix);
    cell(&s_cells, QEL64_CSV_COL_REX,          "%02x", p_rec->b_rex);
    cell(&s_cells, QEL64_CSV_COL_OPCODES,      "%d",   p_rec->i_opcodes);
    cell(&s_cells, QEL64_CSV_COL_OPCODE1,      "%02x", p_rec->b_opcode[0]);
    cell(&s_cells, QEL64_CSV_COL_OPCODE2,      "%02x", p_rec->b_opcode[1]);
    cell(&s_cells, QEL64_CSV_COL_OPCODE3,      "%02x", p_rec->b_opcode[2]);
    cell(&s_cells, QEL64_CSV_COL_MOD,          "%d",   signed_byte(p_rec->b_mod));
    cell(&s_cells, QEL64_CSV_COL_REG,          "%d",   signed_byte(p_rec->b_reg));
    cell(&s_cells, QEL64_CSV_COL_RM,           "%d",   signed_byte(p_rec->b_rm));
    cell(&s_cells, QEL64_CSV_COL_FPU,          "%02x", p_rec->b_fpu);
    cell(&s_cells, QEL64_CSV_COL_BITS,         "%u",   p_rec->b_bits);
    cell(&s_cells, QEL64_CSV_COL_MNEMONIC,     "%.*s", QEL64_INTEL64DB_NAME_SIZE, p_rec->str_instruction);
    cell(&s_cells, QEL64_CSV_COL_OPTION,       "%u",   p_rec->b_option);
    cell(&s_cells, QEL64_CSV_COL_OPERANDS,     "%d",   p_rec->i_operands);
    cell(&s_cells, QEL64_CSV_COL_DEST_METHOD,  "%s",   Qel64_Intel64_CsvCompiler_MethodKeyword(p_rec->w_desttype));
    cell(&s_cells, QEL64_CSV_COL_DEST_SIZE,    "%s",   qel64_asm64compiler_sizetype_keyword(p_rec->w_destsize));
    cell(&s_cells, QEL64_CSV_COL_SRC_METHOD,   "%s",   Qel64_Intel64_CsvCompiler_MethodKeyword(p_rec->w_srctype));
    cell(&s_cells, QEL64_CSV_COL_SRC_SIZE,     "%s",   qel64_asm64compiler_sizetype_keyword(p_rec->w_srcsize));
    cell(&s_cells, QEL64_CSV_COL_THIRD_METHOD, "%s",   Qel64_Intel64_CsvCompiler_MethodKeyword(p_rec->w_optiontype));
    cell(&s_cells, QEL64_CSV_COL_THIRD_SIZE,   "%s",   qel64_asm64compiler_sizetype_keyword(p_rec->w_optionsize));
    cell(&s_cells, QEL64_CSV_COL_DUP,          "%s",   p_rec->b_duplicationflag ? "-" : "+");
    cell(&s_cells, QEL64_CSV_COL_PRIORITY,     "%d",   p_rec->i_priority);
    cell(&s_cells, QEL64_CSV_COL_RESTRICT,     "%s",   pstr_restrict);
    cell(&s_cells, QEL64_CSV_COL_END,          "x");
    /* clang-format on */
    size_t i_used = 0;
    for (int i_col = QEL64_CSV_COL_TAG; i_col <= QEL64_CSV_COL_END; i_col++)
        i_used += static_cast<size_t>(std::snprintf(str_out + i_used, QEL64_CSV_WRITE_LINE_MAX - i_used,
                                                    "%s%s", i_col == QEL64_CSV_COL_TAG ? "" : ",",
                                                    s_cells.str_text[i_col]));
    str_out[i_used++] = '\n';
    str_out[i_used] = '\0';
    return static_cast<int>(i_used);
}
