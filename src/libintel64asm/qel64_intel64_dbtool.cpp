/* qel64_intel64_dbtool.cpp - the commands of qelasm_dbtool.
 *
 * Every command but verify opens the database and runs the full check
 * first: a file that breaks any invariant is reported and never shown as if
 * it were sound. */
#include "qel64_intel64_dbtool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qel64_intel64_csvcompiler.h"

#define TOOL "qelasm_dbtool"
#define BAR_WIDTH 50

static const char *const str_usage =
    "Usage: qelasm_dbtool COMMAND [OPTION] FILE [MNEMONIC...]\n"
    "Reads an Intel 64 instruction database written by qelasm_compiler.\n"
    "\n"
    "Commands:\n"
    "  verify FILE               check every invariant; prints OK or each violation\n"
    "  lookup FILE MNEMONIC...   the forms of each mnemonic in chain order\n"
    "  dump FILE                 every record as an aligned table\n"
    "  dump --csv FILE           a source table that compiles back to the same bytes\n"
    "  dump --json FILE          every record as JSON\n"
    "  lint FILE                 duplicate forms, and forms ordered by file order alone\n"
    "  stats FILE                record count, mnemonics, longest chain, bucket load\n"
    "  -h, --help                show this text\n"
    "  --version                 show the version\n"
    "\n"
    "Exit status: 0 success; 1 the file cannot be read, is not a sound database\n"
    "or cannot be written as a source table; 2 usage error; 3 a mnemonic not\n"
    "found (lookup) or findings (lint).\n";

static int usage_error(FILE *fp_err, const char *pstr_problem, const char *pstr_arg) {
    std::fprintf(fp_err, TOOL ": %s%s%s\nTry '" TOOL " --help'.\n", pstr_problem, pstr_arg ? ": " : "",
                 pstr_arg ? pstr_arg : "");
    return QEL64_DBTOOL_ERR_USAGE;
}

static void open_error(FILE *fp_err, const char *pstr_file, int i_result, int i_errno) {
    if (i_result == QEL64_DBREADER_ERR_OPEN || i_result == QEL64_DBREADER_ERR_READ)
        std::fprintf(fp_err, TOOL ": %s: %s: %s\n", pstr_file, Qel64_Intel64_DBReader_ResultText(i_result),
                     std::strerror(i_errno));
    else
        std::fprintf(fp_err, TOOL ": %s: %s\n", pstr_file, Qel64_Intel64_DBReader_ResultText(i_result));
}

/* Opens and fully checks pstr_file; on failure prints one error line (the
 * first violation) and closes p_db. */
static int load(const char *pstr_file, Qel64_Intel64db_Reader *p_db, Qel64_Intel64db_CheckReport *s_report,
                FILE *fp_err) {
    errno = 0;
    int i_result = Qel64_Intel64_DBReader_OpenFile(p_db, pstr_file);
    if (i_result != QEL64_DBREADER_OK) {
        open_error(fp_err, pstr_file, i_result, errno);
        return QEL64_DBTOOL_ERR_FILE;
    }
    i_result = Qel64_Intel64_DBReader_Check(p_db, s_report);
    if (i_result == QEL64_DBREADER_OK)
        return QEL64_DBTOOL_OK;
    if (s_report->i_kept > 0) {
        char str_text[QEL64_DBREADER_FINDING_TEXT_MAX];
        Qel64_Intel64_DBReader_FormatFinding(&s_report->s_finding[0], str_text);
        std::fprintf(fp_err, TOOL ": %s: not a sound database: %s (%d violations; see '" TOOL " verify')\n",
                     pstr_file, str_text, s_report->i_findings);
    } else {
        open_error(fp_err, pstr_file, i_result, 0);
    }
    Qel64_Intel64_DBReader_Close(p_db);
    return QEL64_DBTOOL_ERR_FILE;
}

/* ---- Shown values ---------------------------------------------------------- */

/* "E,v": the method and size keywords of one operand, "?XXXX" for a code in
 * no table. str_out holds at least 16 bytes. */
static void operand_text(Word w_method, Word w_size, char *str_out) {
    const char *pstr_method = Qel64_Intel64_CsvCompiler_MethodKeyword(w_method);
    const char *pstr_size = qel64_asm64compiler_sizetype_keyword(w_size);
    char str_m[8], str_s[8];
    if (pstr_method == NULL)
        std::snprintf(str_m, sizeof(str_m), "?%04x", static_cast<unsigned>(w_method));
    if (pstr_size == NULL)
        std::snprintf(str_s, sizeof(str_s), "?%04x", static_cast<unsigned>(w_size));
    std::snprintf(str_out, 16, "%s,%s", pstr_method ? pstr_method : str_m, pstr_size ? pstr_size : str_s);
}

static const char *restrict_text(Word w_restrict) {
    switch (w_restrict) {
    case QEL64_INTEL64DB_RESTRICT_NONE:
        return "-";
    case QEL64_INTEL64DB_RESTRICT_D64:
        return "d64";
    case QEL64_INTEL64DB_RESTRICT_F64:
        return "f64";
    default:
        return NULL;
    }
}

/* The mnemonic as a terminated text; str_out holds 21 bytes. */
static void name_text(const Qel64_Intel64db_FileRecord *p_rec, char *str_out) {
    std::memcpy(str_out, p_rec->str_instruction, QEL64_INTEL64DB_NAME_SIZE);
    str_out[QEL64_INTEL64DB_NAME_SIZE] = '\0';
}

static int modrm(Byte b_value) {
    return static_cast<signed char>(b_value);
}

/* ---- verify ---------------------------------------------------------------- */

int Qel64_Intel64_DBTool_Verify(const char *pstr_file, FILE *fp_out, FILE *fp_err) {
    Qel64_Intel64db_Reader s_db;
    errno = 0;
    int i_result = Qel64_Intel64_DBReader_OpenFile(&s_db, pstr_file);
    if (i_result != QEL64_DBREADER_OK) {
        open_error(fp_err, pstr_file, i_result, errno);
        return QEL64_DBTOOL_ERR_FILE;
    }
    Qel64_Intel64db_CheckReport s_report;
    i_result = Qel64_Intel64_DBReader_Check(&s_db, &s_report);
    int i_status = QEL64_DBTOOL_OK;
    if (i_result == QEL64_DBREADER_OK) {
        std::fprintf(fp_out, "OK: %d records, %d mnemonics\n", s_db.i_records, s_report.i_heads);
    } else if (s_report.i_findings == 0) {
        open_error(fp_err, pstr_file, i_result, 0);
        i_status = QEL64_DBTOOL_ERR_FILE;
    } else {
        char str_text[QEL64_DBREADER_FINDING_TEXT_MAX];
        for (int i_pos = 0; i_pos < s_report.i_kept; i_pos++) {
            Qel64_Intel64_DBReader_FormatFinding(&s_report.s_finding[i_pos], str_text);
            std::fprintf(fp_out, "%s: %s\n", pstr_file, str_text);
        }
        if (s_report.i_findings > s_report.i_kept)
            std::fprintf(fp_out, "%s: ... and %d more\n", pstr_file, s_report.i_findings - s_report.i_kept);
        std::fprintf(fp_out, "FAILED: %d violations\n", s_report.i_findings);
        std::fprintf(fp_err, TOOL ": %s: not a sound database\n", pstr_file);
        i_status = QEL64_DBTOOL_ERR_FILE;
    }
    Qel64_Intel64_DBReader_Close(&s_db);
    return i_status;
}

/* ---- lookup ---------------------------------------------------------------- */

static void print_form(FILE *fp_out, const Qel64_Intel64db_FileRecord *p_rec) {
    char str_dest[16], str_src[16], str_third[16];
    operand_text(p_rec->w_desttype, p_rec->w_destsize, str_dest);
    operand_text(p_rec->w_srctype, p_rec->w_srcsize, str_src);
    operand_text(p_rec->w_optiontype, p_rec->w_optionsize, str_third);
    const char *pstr_restrict = restrict_text(p_rec->w_restrict);
    std::fprintf(fp_out, "  %6d %6d  %02x  %02x  %02x %02x %02x %4d %4d %4d  %-8s %-8s %-8s %s\n",
                 p_rec->i_num, p_rec->i_priority, p_rec->b_prefix, p_rec->b_rex, p_rec->b_opcode[0],
                 p_rec->b_opcode[1], p_rec->b_opcode[2], modrm(p_rec->b_mod), modrm(p_rec->b_reg),
                 modrm(p_rec->b_rm), str_dest, str_src, str_third, pstr_restrict ? pstr_restrict : "?");
}

int Qel64_Intel64_DBTool_Lookup(const char *pstr_file, int i_count, char **pstr_mnemonics, FILE *fp_out,
                                FILE *fp_err) {
    Qel64_Intel64db_Reader s_db;
    Qel64_Intel64db_CheckReport s_report;
    if (load(pstr_file, &s_db, &s_report, fp_err) != QEL64_DBTOOL_OK)
        return QEL64_DBTOOL_ERR_FILE;
    int *pi_forms = static_cast<int *>(std::malloc((static_cast<size_t>(s_db.i_records) + 1) * sizeof(int)));
    if (pi_forms == NULL) {
        open_error(fp_err, pstr_file, QEL64_DBREADER_ERR_NOMEM, 0);
        Qel64_Intel64_DBReader_Close(&s_db);
        return QEL64_DBTOOL_ERR_FILE;
    }
    int i_status = QEL64_DBTOOL_OK;
    for (int i_arg = 0; i_arg < i_count; i_arg++) {
        int i_forms = 0;
        int i_result =
            Qel64_Intel64_DBReader_Lookup(&s_db, pstr_mnemonics[i_arg], pi_forms, s_db.i_records, &i_forms);
        if (i_result == QEL64_DBREADER_NOT_FOUND) {
            std::fprintf(fp_out, "%s: not found\n", pstr_mnemonics[i_arg]);
            i_status = QEL64_DBTOOL_NEGATIVE;
            continue;
        }
        if (i_result != QEL64_DBREADER_OK) { /* cannot happen after a clean check */
            open_error(fp_err, pstr_file, i_result, 0);
            i_status = QEL64_DBTOOL_ERR_FILE;
            break;
        }
        Qel64_Intel64db_FileRecord s_rec;
        Qel64_Intel64_DBReader_GetRecord(&s_db, pi_forms[0], &s_rec);
        char str_name[QEL64_INTEL64DB_NAME_SIZE + 1];
        name_text(&s_rec, str_name);
        std::fprintf(fp_out, "%s: %d form%s, hash %d\n", str_name, i_forms, i_forms == 1 ? "" : "s",
                     s_rec.b_hash);
        std::fprintf(fp_out, "   index   prio pfx rex opcode     mod  reg   rm  dest     src      third    "
                             "restrict\n");
        for (int i_pos = 0; i_pos < i_forms; i_pos++) {
            Qel64_Intel64_DBReader_GetRecord(&s_db, pi_forms[i_pos], &s_rec);
            print_form(fp_out, &s_rec);
        }
    }
    std::free(pi_forms);
    Qel64_Intel64_DBReader_Close(&s_db);
    return i_status;
}

/* ---- dump ------------------------------------------------------------------ */

static void dump_table(const Qel64_Intel64db_Reader *p_db, FILE *fp_out) {
    std::fprintf(fp_out,
                 " index mnemonic               prio pfx rex    opcodes opcode     mod  reg   rm fpu bits opt"
                 "   operands dest     src      third    dup rst     link search hash\n");
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        Qel64_Intel64db_FileRecord s_rec;
        Qel64_Intel64_DBReader_GetRecord(p_db, i_index, &s_rec);
        char str_name[QEL64_INTEL64DB_NAME_SIZE + 1], str_dest[16], str_src[16], str_third[16];
        name_text(&s_rec, str_name);
        operand_text(s_rec.w_desttype, s_rec.w_destsize, str_dest);
        operand_text(s_rec.w_srctype, s_rec.w_srcsize, str_src);
        operand_text(s_rec.w_optiontype, s_rec.w_optionsize, str_third);
        const char *pstr_restrict = restrict_text(s_rec.w_restrict);
        std::fprintf(fp_out,
                     "%6d %-20s %6d  %02x  %02x %10d %02x %02x %02x %4d %4d %4d  %02x %4u %3u %10d %-8s %-8s "
                     "%-8s %3u %-3s %8d %6d %4u\n",
                     s_rec.i_num, str_name, s_rec.i_priority, s_rec.b_prefix, s_rec.b_rex, s_rec.i_opcodes,
                     s_rec.b_opcode[0], s_rec.b_opcode[1], s_rec.b_opcode[2], modrm(s_rec.b_mod),
                     modrm(s_rec.b_reg), modrm(s_rec.b_rm), s_rec.b_fpu, s_rec.b_bits, s_rec.b_option,
                     s_rec.i_operands, str_dest, str_src, str_third, s_rec.b_duplicationflag,
                     pstr_restrict ? pstr_restrict : "?", s_rec.i_link, s_rec.i_search, s_rec.b_hash);
    }
}

/* Why record s_rec cannot be a source line, or NULL when it can. A line is
 * split on commas and ends at a newline, and each operand keyword must look
 * up to the very code stored. */
static const char *csv_problem(const Qel64_Intel64db_FileRecord *p_rec) {
    int i_len = 0;
    while (i_len < QEL64_INTEL64DB_NAME_SIZE && p_rec->str_instruction[i_len] != '\0')
        i_len++;
    if (i_len == 0)
        return "empty mnemonic";
    for (int i_pos = 0; i_pos < i_len; i_pos++) {
        unsigned char c = static_cast<unsigned char>(p_rec->str_instruction[i_pos]);
        if (c == ',' || c == '\n')
            return "mnemonic holds a comma or a newline";
        if (c >= 0x80 || (c >= 'A' && c <= 'Z'))
            return "mnemonic is not lower-case ASCII";
    }
    for (int i_pos = i_len; i_pos < QEL64_INTEL64DB_NAME_SIZE; i_pos++)
        if (p_rec->str_instruction[i_pos] != '\0')
            return "mnemonic is not zero-padded";
    const Word w_methods[3] = {p_rec->w_desttype, p_rec->w_srctype, p_rec->w_optiontype};
    const Word w_sizes[3] = {p_rec->w_destsize, p_rec->w_srcsize, p_rec->w_optionsize};
    for (int i_op = 0; i_op < 3; i_op++) {
        const char *pstr_method = Qel64_Intel64_CsvCompiler_MethodKeyword(w_methods[i_op]);
        if (pstr_method == NULL ||
            Qel64_Intel64_CsvCompiler_CompileMethodType(pstr_method) != w_methods[i_op])
            return "operand method code in no keyword table";
        const char *pstr_size = qel64_asm64compiler_sizetype_keyword(w_sizes[i_op]);
        if (pstr_size == NULL || qel64_asm64compiler_compile_sizetype(pstr_size) != w_sizes[i_op])
            return "operand size code in no keyword table";
    }
    if (p_rec->b_duplicationflag > 1)
        return "duplication flag is neither 0 nor 1";
    if (restrict_text(p_rec->w_restrict) == NULL)
        return "restriction is neither 0, 1 nor 2";
    return NULL;
}

int Qel64_Intel64_DBTool_WriteCsv(const Qel64_Intel64db_Reader *p_db, const char *pstr_file, FILE *fp_out,
                                  FILE *fp_err) {
    Qel64_Intel64db_FileRecord s_rec;
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        Qel64_Intel64_DBReader_GetRecord(p_db, i_index, &s_rec);
        const char *pstr_problem = csv_problem(&s_rec);
        if (pstr_problem != NULL) {
            std::fprintf(fp_err, TOOL ": %s: record %d cannot be written as a source line: %s\n", pstr_file,
                         i_index, pstr_problem);
            return QEL64_DBTOOL_ERR_FILE;
        }
    }
    /* Column 1 carries the record index; column 25 keeps the newline out of
     * column 24, whose text must be exactly d64 or f64. */
    std::fprintf(fp_out,
                 "# index,prefix,rex,opcodes,opcode1,opcode2,opcode3,mod,reg,rm,fpu,bits,mnemonic,option,"
                 "operands,dest,dsize,src,ssize,third,tsize,dup,priority,restrict,end\n");
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        Qel64_Intel64_DBReader_GetRecord(p_db, i_index, &s_rec);
        char str_name[QEL64_INTEL64DB_NAME_SIZE + 1];
        name_text(&s_rec, str_name);
        std::fprintf(
            fp_out, "%d,%02x,%02x,%d,%02x,%02x,%02x,%d,%d,%d,%02x,%u,%s,%u,%d,%s,%s,%s,%s,%s,%s,%s,%d,%s,x\n",
            i_index, s_rec.b_prefix, s_rec.b_rex, s_rec.i_opcodes, s_rec.b_opcode[0], s_rec.b_opcode[1],
            s_rec.b_opcode[2], modrm(s_rec.b_mod), modrm(s_rec.b_reg), modrm(s_rec.b_rm), s_rec.b_fpu,
            s_rec.b_bits, str_name, s_rec.b_option, s_rec.i_operands,
            Qel64_Intel64_CsvCompiler_MethodKeyword(s_rec.w_desttype),
            qel64_asm64compiler_sizetype_keyword(s_rec.w_destsize),
            Qel64_Intel64_CsvCompiler_MethodKeyword(s_rec.w_srctype),
            qel64_asm64compiler_sizetype_keyword(s_rec.w_srcsize),
            Qel64_Intel64_CsvCompiler_MethodKeyword(s_rec.w_optiontype),
            qel64_asm64compiler_sizetype_keyword(s_rec.w_optionsize), s_rec.b_duplicationflag ? "-" : "+",
            s_rec.i_priority, restrict_text(s_rec.w_restrict));
    }
    return QEL64_DBTOOL_OK;
}

static void json_text(FILE *fp_out, const char *pstr_text) {
    std::fputc('"', fp_out);
    for (; *pstr_text != '\0'; pstr_text++) {
        unsigned char c = static_cast<unsigned char>(*pstr_text);
        if (c == '"' || c == '\\')
            std::fprintf(fp_out, "\\%c", c);
        else if (c < 0x20 || c >= 0x7F)
            std::fprintf(fp_out, "\\u%04x", c);
        else
            std::fputc(c, fp_out);
    }
    std::fputc('"', fp_out);
}

static void json_operand(FILE *fp_out, const char *pstr_key, Word w_method, Word w_size) {
    const char *pstr_method = Qel64_Intel64_CsvCompiler_MethodKeyword(w_method);
    const char *pstr_size = qel64_asm64compiler_sizetype_keyword(w_size);
    std::fprintf(fp_out, ", \"%s\": {\"method\": ", pstr_key);
    if (pstr_method)
        json_text(fp_out, pstr_method);
    else
        std::fputs("null", fp_out);
    std::fputs(", \"size\": ", fp_out);
    if (pstr_size)
        json_text(fp_out, pstr_size);
    else
        std::fputs("null", fp_out);
    std::fprintf(fp_out, ", \"method_code\": %u, \"size_code\": %u}", w_method, w_size);
}

static void dump_json(const Qel64_Intel64db_Reader *p_db, int i_heads, FILE *fp_out) {
    std::fprintf(fp_out, "{\n  \"records\": %d,\n  \"mnemonics\": %d,\n  \"hash_start\": [", p_db->i_records,
                 i_heads);
    for (int i_h = 0; i_h < QEL64_INTEL64DB_HASH_SIZE; i_h++)
        std::fprintf(fp_out, "%s%d", i_h ? ", " : "", p_db->i_hash_start[i_h]);
    std::fprintf(fp_out, "],\n  \"forms\": [");
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        Qel64_Intel64db_FileRecord s_rec;
        Qel64_Intel64_DBReader_GetRecord(p_db, i_index, &s_rec);
        char str_name[QEL64_INTEL64DB_NAME_SIZE + 1];
        name_text(&s_rec, str_name);
        std::fprintf(fp_out, "%s\n    {\"index\": %d, \"mnemonic\": ", i_index ? "," : "", s_rec.i_num);
        json_text(fp_out, str_name);
        std::fprintf(fp_out,
                     ", \"prefix\": %u, \"rex\": %u, \"opcodes\": %d, \"opcode\": [%u, %u, %u], \"mod\": %u, "
                     "\"reg\": %u, \"rm\": %u, \"fpu\": %u, \"bits\": %u, \"option\": %u, \"operands\": %d",
                     s_rec.b_prefix, s_rec.b_rex, s_rec.i_opcodes, s_rec.b_opcode[0], s_rec.b_opcode[1],
                     s_rec.b_opcode[2], s_rec.b_mod, s_rec.b_reg, s_rec.b_rm, s_rec.b_fpu, s_rec.b_bits,
                     s_rec.b_option, s_rec.i_operands);
        json_operand(fp_out, "dest", s_rec.w_desttype, s_rec.w_destsize);
        json_operand(fp_out, "src", s_rec.w_srctype, s_rec.w_srcsize);
        json_operand(fp_out, "third", s_rec.w_optiontype, s_rec.w_optionsize);
        std::fprintf(
            fp_out,
            ", \"duplication\": %u, \"priority\": %d, \"restrict\": %u, \"link\": %d, \"search\": %d, "
            "\"hash\": %u}",
            s_rec.b_duplicationflag, s_rec.i_priority, s_rec.w_restrict, s_rec.i_link, s_rec.i_search,
            s_rec.b_hash);
    }
    std::fprintf(fp_out, "%s]\n}\n", p_db->i_records ? "\n  " : "");
}

int Qel64_Intel64_DBTool_Dump(const char *pstr_file, int i_format, FILE *fp_out, FILE *fp_err) {
    Qel64_Intel64db_Reader s_db;
    Qel64_Intel64db_CheckReport s_report;
    if (load(pstr_file, &s_db, &s_report, fp_err) != QEL64_DBTOOL_OK)
        return QEL64_DBTOOL_ERR_FILE;
    int i_status = QEL64_DBTOOL_OK;
    if (i_format == QEL64_DBTOOL_DUMP_CSV)
        i_status = Qel64_Intel64_DBTool_WriteCsv(&s_db, pstr_file, fp_out, fp_err);
    else if (i_format == QEL64_DBTOOL_DUMP_JSON)
        dump_json(&s_db, s_report.i_heads, fp_out);
    else
        dump_table(&s_db, fp_out);
    Qel64_Intel64_DBReader_Close(&s_db);
    return i_status;
}

/* ---- lint -----------------------------------------------------------------
 * Within one chain, forms are grouped by a key of raw record bytes: a
 * duplicate shares every encoding field and operand code (bytes 4-17,
 * 38-54 and the restriction 60-61); a tie shares the six operand codes
 * (43-54) and the priority (56-59), so only file order ranks them. */

#define DUP_KEY_SIZE 33
#define TIE_KEY_SIZE 16

struct LintKey {
    Byte b_key[DUP_KEY_SIZE];
    int i_index;
};

static int cmp_key(const void *p_a, const void *p_b) {
    const LintKey *p_ka = static_cast<const LintKey *>(p_a);
    const LintKey *p_kb = static_cast<const LintKey *>(p_b);
    int i_cmp = std::memcmp(p_ka->b_key, p_kb->b_key, DUP_KEY_SIZE);
    if (i_cmp != 0)
        return i_cmp;
    return (p_ka->i_index > p_kb->i_index) - (p_ka->i_index < p_kb->i_index);
}

static void dup_key(const Byte *pb_rec, Byte *b_key) {
    std::memcpy(b_key, pb_rec + 4, 14);
    std::memcpy(b_key + 14, pb_rec + 38, 17);
    std::memcpy(b_key + 31, pb_rec + 60, 2);
}

static void tie_key(const Byte *pb_rec, Byte *b_key) {
    std::memset(b_key, 0, DUP_KEY_SIZE);
    std::memcpy(b_key, pb_rec + 43, 12);
    std::memcpy(b_key + 12, pb_rec + 56, 4);
}

/* Sorts p_keys[0 .. i_count-1] and reports every member of a group of equal
 * keys against the group's first record. With i_ties set, a pair that is
 * already a duplicate is not reported again. */
static int report_groups(const Qel64_Intel64db_Reader *p_db, LintKey *p_keys, int i_count, int i_ties,
                         const char *pstr_name, FILE *fp_out) {
    std::qsort(p_keys, static_cast<size_t>(i_count), sizeof(LintKey), cmp_key);
    int i_found = 0;
    int i_first = 0;
    for (int i_pos = 1; i_pos < i_count; i_pos++) {
        if (std::memcmp(p_keys[i_pos].b_key, p_keys[i_first].b_key, DUP_KEY_SIZE) != 0) {
            i_first = i_pos;
            continue;
        }
        int i_a = p_keys[i_first].i_index;
        int i_b = p_keys[i_pos].i_index;
        const Byte *pb_a = p_db->pb_data + QEL64_INTEL64DB_HEADER_SIZE + static_cast<size_t>(i_a) * 71;
        const Byte *pb_b = p_db->pb_data + QEL64_INTEL64DB_HEADER_SIZE + static_cast<size_t>(i_b) * 71;
        if (i_ties) {
            Byte b_ka[DUP_KEY_SIZE], b_kb[DUP_KEY_SIZE];
            dup_key(pb_a, b_ka);
            dup_key(pb_b, b_kb);
            if (std::memcmp(b_ka, b_kb, DUP_KEY_SIZE) == 0)
                continue;
            std::fprintf(
                fp_out,
                "%s: records %d and %d have equal operands and equal priority; only file order ranks them\n",
                pstr_name, i_a, i_b);
        } else {
            std::fprintf(fp_out, "%s: records %d and %d are duplicates: equal encoding and operands\n",
                         pstr_name, i_a, i_b);
        }
        i_found++;
    }
    return i_found;
}

int Qel64_Intel64_DBTool_Lint(const char *pstr_file, FILE *fp_out, FILE *fp_err) {
    Qel64_Intel64db_Reader s_db;
    Qel64_Intel64db_CheckReport s_report;
    if (load(pstr_file, &s_db, &s_report, fp_err) != QEL64_DBTOOL_OK)
        return QEL64_DBTOOL_ERR_FILE;
    size_t i_n = static_cast<size_t>(s_db.i_records) + 1;
    int *pi_forms = static_cast<int *>(std::malloc(i_n * sizeof(int)));
    LintKey *p_keys = static_cast<LintKey *>(std::malloc(i_n * sizeof(LintKey)));
    if (pi_forms == NULL || p_keys == NULL) {
        std::free(pi_forms);
        std::free(p_keys);
        open_error(fp_err, pstr_file, QEL64_DBREADER_ERR_NOMEM, 0);
        Qel64_Intel64_DBReader_Close(&s_db);
        return QEL64_DBTOOL_ERR_FILE;
    }
    int i_found = 0;
    for (int i_head = 0; i_head < s_db.i_records; i_head++) {
        Qel64_Intel64db_FileRecord s_rec;
        Qel64_Intel64_DBReader_GetRecord(&s_db, i_head, &s_rec);
        if (s_rec.i_search == QEL64_INTEL64DB_SEARCH_MEMBER)
            continue;
        int i_forms = 0;
        Qel64_Intel64_DBReader_ChainForms(&s_db, i_head, pi_forms, s_db.i_records, &i_forms);
        if (i_forms < 2)
            continue;
        char str_name[QEL64_INTEL64DB_NAME_SIZE + 1];
        name_text(&s_rec, str_name);
        for (int i_ties = 0; i_ties < 2; i_ties++) {
            for (int i_pos = 0; i_pos < i_forms; i_pos++) {
                const Byte *pb_rec =
                    s_db.pb_data + QEL64_INTEL64DB_HEADER_SIZE + static_cast<size_t>(pi_forms[i_pos]) * 71;
                if (i_ties)
                    tie_key(pb_rec, p_keys[i_pos].b_key);
                else
                    dup_key(pb_rec, p_keys[i_pos].b_key);
                p_keys[i_pos].i_index = pi_forms[i_pos];
            }
            i_found += report_groups(&s_db, p_keys, i_forms, i_ties, str_name, fp_out);
        }
    }
    std::free(pi_forms);
    std::free(p_keys);
    Qel64_Intel64_DBReader_Close(&s_db);
    if (i_found == 0) {
        std::fprintf(fp_out, "OK: no findings\n");
        return QEL64_DBTOOL_OK;
    }
    std::fprintf(fp_out, "%d finding%s\n", i_found, i_found == 1 ? "" : "s");
    return QEL64_DBTOOL_NEGATIVE;
}

/* ---- stats ----------------------------------------------------------------- */

int Qel64_Intel64_DBTool_Stats(const char *pstr_file, FILE *fp_out, FILE *fp_err) {
    Qel64_Intel64db_Reader s_db;
    Qel64_Intel64db_CheckReport s_report;
    if (load(pstr_file, &s_db, &s_report, fp_err) != QEL64_DBTOOL_OK)
        return QEL64_DBTOOL_ERR_FILE;
    int i_heads[QEL64_INTEL64DB_HASH_SIZE] = {0};
    int i_forms[QEL64_INTEL64DB_HASH_SIZE] = {0};
    int i_longest = 0, i_longest_head = -1;
    for (int i_index = 0; i_index < s_db.i_records; i_index++) {
        Qel64_Intel64db_FileRecord s_rec;
        Qel64_Intel64_DBReader_GetRecord(&s_db, i_index, &s_rec);
        i_forms[s_rec.b_hash]++;
        if (s_rec.i_search == QEL64_INTEL64DB_SEARCH_MEMBER)
            continue;
        i_heads[s_rec.b_hash]++;
        int i_count = 0;
        Qel64_Intel64_DBReader_ChainForms(&s_db, i_index, NULL, 0, &i_count);
        if (i_count > i_longest) {
            i_longest = i_count;
            i_longest_head = i_index;
        }
    }
    int i_empty = 0, i_max = 0, i_max_hash = 0;
    for (int i_h = 0; i_h < QEL64_INTEL64DB_HASH_SIZE; i_h++) {
        i_empty += i_heads[i_h] == 0;
        if (i_heads[i_h] > i_max) {
            i_max = i_heads[i_h];
            i_max_hash = i_h;
        }
    }
    std::fprintf(fp_out, "records:        %d\n", s_db.i_records);
    std::fprintf(fp_out, "mnemonics:      %d\n", s_report.i_heads);
    if (i_longest_head >= 0) {
        Qel64_Intel64db_FileRecord s_rec;
        char str_name[QEL64_INTEL64DB_NAME_SIZE + 1];
        Qel64_Intel64_DBReader_GetRecord(&s_db, i_longest_head, &s_rec);
        name_text(&s_rec, str_name);
        std::fprintf(fp_out, "longest chain:  %d forms (%s)\n", i_longest, str_name);
        std::fprintf(fp_out, "longest bucket: %d mnemonics (hash %d)\n", i_max, i_max_hash);
    } else {
        std::fprintf(fp_out, "longest chain:  0 forms\n");
        std::fprintf(fp_out, "longest bucket: 0 mnemonics\n");
    }
    std::fprintf(fp_out, "empty buckets:  %d of %d\n", i_empty, QEL64_INTEL64DB_HASH_SIZE);
    std::fprintf(fp_out, "\nhash mnemonics  forms\n");
    char str_bar[BAR_WIDTH + 1];
    for (int i_h = 0; i_h < QEL64_INTEL64DB_HASH_SIZE; i_h++) {
        /* One mark per mnemonic up to the chart width, else scaled, rounding up
         * so that a bucket in use always shows. */
        int i_len = i_max <= BAR_WIDTH ? i_heads[i_h] : (i_heads[i_h] * BAR_WIDTH + i_max - 1) / i_max;
        std::memset(str_bar, '#', static_cast<size_t>(i_len));
        str_bar[i_len] = '\0';
        std::fprintf(fp_out, "%4d %9d %6d |%s\n", i_h, i_heads[i_h], i_forms[i_h], str_bar);
    }
    Qel64_Intel64_DBReader_Close(&s_db);
    return QEL64_DBTOOL_OK;
}

/* ---- command line ---------------------------------------------------------- */

int Qel64_Intel64_DBTool_Main(int argc, char **argv, FILE *fp_out, FILE *fp_err) {
    if (argc < 2) {
        std::fputs(str_usage, fp_err);
        return QEL64_DBTOOL_ERR_USAGE;
    }
    const char *pstr_command = argv[1];
    if (std::strcmp(pstr_command, "-h") == 0 || std::strcmp(pstr_command, "--help") == 0) {
        std::fputs(str_usage, fp_out);
        return QEL64_DBTOOL_OK;
    }
    if (std::strcmp(pstr_command, "--version") == 0) {
        std::fprintf(fp_out, TOOL " " QEL64_DBTOOL_VERSION "\n");
        return QEL64_DBTOOL_OK;
    }
    if (std::strcmp(pstr_command, "dump") == 0) {
        int i_format = QEL64_DBTOOL_DUMP_TABLE;
        const char *pstr_file = NULL;
        for (int i_arg = 2; i_arg < argc; i_arg++) {
            if (std::strcmp(argv[i_arg], "--csv") == 0)
                i_format = QEL64_DBTOOL_DUMP_CSV;
            else if (std::strcmp(argv[i_arg], "--json") == 0)
                i_format = QEL64_DBTOOL_DUMP_JSON;
            else if (argv[i_arg][0] == '-' && argv[i_arg][1] != '\0')
                return usage_error(fp_err, "unknown option", argv[i_arg]);
            else if (pstr_file != NULL)
                return usage_error(fp_err, "dump takes one file", argv[i_arg]);
            else
                pstr_file = argv[i_arg];
        }
        if (pstr_file == NULL)
            return usage_error(fp_err, "dump needs a file", NULL);
        return Qel64_Intel64_DBTool_Dump(pstr_file, i_format, fp_out, fp_err);
    }
    int i_lookup = std::strcmp(pstr_command, "lookup") == 0;
    if (i_lookup || std::strcmp(pstr_command, "verify") == 0 || std::strcmp(pstr_command, "lint") == 0 ||
        std::strcmp(pstr_command, "stats") == 0) {
        if (argc < 3)
            return usage_error(fp_err, "missing file name for", pstr_command);
        if (i_lookup) {
            if (argc < 4)
                return usage_error(fp_err, "lookup needs at least one mnemonic", NULL);
            return Qel64_Intel64_DBTool_Lookup(argv[2], argc - 3, argv + 3, fp_out, fp_err);
        }
        if (argc > 3)
            return usage_error(fp_err, "too many arguments for", pstr_command);
        if (pstr_command[0] == 'v')
            return Qel64_Intel64_DBTool_Verify(argv[2], fp_out, fp_err);
        if (pstr_command[1] == 'i')
            return Qel64_Intel64_DBTool_Lint(argv[2], fp_out, fp_err);
        return Qel64_Intel64_DBTool_Stats(argv[2], fp_out, fp_err);
    }
    return usage_error(fp_err, "unknown command", pstr_command);
}
