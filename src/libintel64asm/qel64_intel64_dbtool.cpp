/* qel64_intel64_dbtool.cpp - the commands of qelasm_dbtool.
 *
 * The commands are rows of one table: name, operand counts, whether the file
 * must pass the full check first, handler, help. Main finds the row, checks
 * the command line against it, opens and checks the file once, runs the
 * handler, and then flushes and checks standard output, so that no command
 * can end with its output lost unnoticed. Every error line goes through one
 * printer. A file that breaks any invariant is never shown as if it were
 * sound: only verify, which reports the violations, takes one. */
#include "qel64_intel64_dbtool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbcommon.h"
#include "qel64_intel64_nameindex.h"
#include "qel64_intel64_textput.h"

#define TOOL "qelasm_dbtool"
#define BAR_WIDTH 50
#define HELP_COLUMN 26 /* where the help text of a usage line starts, after two spaces */

/* What a handler works on: the checked (or, for verify, merely opened)
 * database and the rest of its command line. */
struct Run {
    const char *pstr_file; /* as messages name it: STDIN_NAME for "-" */
    char **pstr_args;      /* the operands after FILE */
    int i_args;
    int i_option; /* the value of the option given, or the command's default */
    Qel64_Intel64db_Reader s_db;
    Qel64_Intel64db_CheckReport s_report;
    int i_check;  /* result of the full check */
    Run *p_other; /* diff: the second database, opened and checked alike */
    FILE *fp_out;
    FILE *fp_err;
};

/* The operand "-" is standard input, which messages call this. */
#define STDIN_OPERAND "-"
#define STDIN_NAME "(standard input)"

struct Option {
    const char *pstr_name;
    int i_value;
    const char *pstr_help;
    const char *pstr_operands; /* when the option changes them, as the usage shows them; else nullptr */
};

struct Command {
    const char *pstr_name;
    const char *pstr_operands; /* as the usage shows them */
    int i_min;                 /* operands, FILE included */
    int i_max;                 /* -1: no limit */
    int i_databases;           /* leading operands opened as databases for the handler: 0, 1 or 2 */
    bool b_checked;            /* refuse a file that fails the full check */
    int (*p_handler)(Run *);
    const char *pstr_help;
    const Option *p_options; /* ended by a row with a null name; nullptr for none */
};

static const Command *find_command(const char *pstr_name);

/* ---- The one error printer ------------------------------------------------ */

static int fail(FILE *fp_err, int i_status, const char *pstr_format, ...)
    __attribute__((format(printf, 3, 4)));
static int fail(FILE *fp_err, int i_status, const char *pstr_format, ...) {
    std::fputs(TOOL ": ", fp_err);
    va_list s_args;
    va_start(s_args, pstr_format);
    std::vfprintf(fp_err, pstr_format, s_args);
    va_end(s_args);
    std::fputc('\n', fp_err);
    return i_status;
}

/* A usage error, with where to find the usage. */
static int usage_error(FILE *fp_err, const Command *p_cmd, const char *pstr_problem, const char *pstr_arg) {
    fail(fp_err, QEL64_DBTOOL_ERR_USAGE, "%s%s%s", pstr_problem, pstr_arg ? ": " : "",
         pstr_arg ? pstr_arg : "");
    if (p_cmd != nullptr)
        std::fprintf(fp_err, "Try '" TOOL " %s --help'.\n", p_cmd->pstr_name);
    else
        std::fputs("Try '" TOOL " --help'.\n", fp_err);
    return QEL64_DBTOOL_ERR_USAGE;
}

/* A file that cannot be opened or is no database; i_errno is shown for the
 * results that come from the system. */
static int file_error(FILE *fp_err, const char *pstr_file, int i_result, int i_errno) {
    if (i_result == QEL64_DBREADER_ERR_OPEN || i_result == QEL64_DBREADER_ERR_READ)
        return fail(fp_err, QEL64_DBTOOL_ERR_FILE, "%s: %s: %s", pstr_file,
                    Qel64_Intel64_DBReader_ResultText(i_result), std::strerror(i_errno));
    return fail(fp_err, QEL64_DBTOOL_ERR_FILE, "%s: %s", pstr_file,
                Qel64_Intel64_DBReader_ResultText(i_result));
}

/* ---- Shown values ---------------------------------------------------------- */

/* "E,v": the method and size keywords of one operand, "?XXXX" for a code in
 * no table. str_out holds at least 16 bytes. */
static void operand_text(Word w_method, Word w_size, char *str_out) {
    const char *pstr_method = Qel64_Intel64_CsvCompiler_MethodKeyword(w_method);
    const char *pstr_size = qel64_asm64compiler_sizetype_keyword(w_size);
    char str_m[8], str_s[8];
    if (pstr_method == nullptr)
        std::snprintf(str_m, sizeof(str_m), "?%04x", static_cast<unsigned>(w_method));
    if (pstr_size == nullptr)
        std::snprintf(str_s, sizeof(str_s), "?%04x", static_cast<unsigned>(w_size));
    std::snprintf(str_out, 16, "%s,%s", pstr_method ? pstr_method : str_m, pstr_size ? pstr_size : str_s);
}

/* The restriction keyword; a checked file holds no other value. */
static const char *restrict_text(Word w_restrict) {
    switch (w_restrict) {
    case QEL64_INTEL64DB_RESTRICT_D64:
        return "d64";
    case QEL64_INTEL64DB_RESTRICT_F64:
        return "f64";
    default:
        return "-";
    }
}

/* The mnemonic as a terminated text; str_out holds 21 bytes. */
static void name_text(const Qel64_Intel64db_FileRecord *p_rec, char *str_out) {
    std::memcpy(str_out, p_rec->str_instruction, QEL64_INTEL64DB_NAME_SIZE);
    str_out[QEL64_INTEL64DB_NAME_SIZE] = '\0';
}

/* Text output shows a byte below 0x20, 0x7F and the backslash escaped
 * ("\x1b", "\\"), so that no name a sound file may hold can drive the
 * terminal or forge an output line. One byte becomes at most 4. */
#define SHOWN_NAME_SIZE (4 * QEL64_INTEL64DB_NAME_SIZE + 1)

static int escape_byte(unsigned char c, char *str_out) {
    if (c == '\\') {
        str_out[0] = str_out[1] = '\\';
        return 2;
    }
    if (c >= 0x20 && c != 0x7F) {
        str_out[0] = static_cast<char>(c);
        return 1;
    }
    static const char str_hex[] = "0123456789abcdef";
    str_out[0] = '\\';
    str_out[1] = 'x';
    str_out[2] = str_hex[c >> 4];
    str_out[3] = str_hex[c & 0xF];
    return 4;
}

/* The mnemonic of p_rec as text output shows it; str_out holds
 * SHOWN_NAME_SIZE bytes. */
static void shown_name(const Qel64_Intel64db_FileRecord *p_rec, char *str_out) {
    int i_used = 0;
    for (int i_pos = 0; i_pos < QEL64_INTEL64DB_NAME_SIZE && p_rec->str_instruction[i_pos] != '\0'; i_pos++)
        i_used += escape_byte(static_cast<unsigned char>(p_rec->str_instruction[i_pos]), str_out + i_used);
    str_out[i_used] = '\0';
}

/* Any text, such as an operand of the command line, as text output shows it. */
static void put_shown(FILE *fp_out, const char *pstr_text) {
    char str_byte[4];
    for (; *pstr_text != '\0'; pstr_text++)
        std::fwrite(str_byte, 1,
                    static_cast<size_t>(escape_byte(static_cast<unsigned char>(*pstr_text), str_byte)),
                    fp_out);
}

static int modrm(Byte b_value) {
    return static_cast<signed char>(b_value);
}

/* Working memory of one int per record (and one more, so that an empty file
 * asks for a byte too). */
static int *alloc_forms(const Run *p_run) {
    return static_cast<int *>(std::malloc((static_cast<size_t>(p_run->s_db.i_records) + 1) * sizeof(int)));
}

/* ---- verify ---------------------------------------------------------------- */

static int cmd_verify(Run *p_run) {
    const Qel64_Intel64db_CheckReport *s_report = &p_run->s_report;
    if (p_run->i_check == QEL64_DBREADER_OK) {
        std::fprintf(p_run->fp_out, "OK: %d records, %d mnemonics\n", p_run->s_db.i_records,
                     s_report->i_heads);
        return QEL64_DBTOOL_OK;
    }
    if (s_report->i_findings == 0)
        return file_error(p_run->fp_err, p_run->pstr_file, p_run->i_check, 0);
    char str_text[QEL64_DBREADER_FINDING_TEXT_MAX];
    for (int i_pos = 0; i_pos < s_report->i_kept; i_pos++) {
        Qel64_Intel64_DBReader_FormatFinding(&s_report->s_finding[i_pos], str_text);
        std::fprintf(p_run->fp_out, "%s: %s\n", p_run->pstr_file, str_text);
    }
    if (s_report->i_findings > s_report->i_kept)
        std::fprintf(p_run->fp_out, "%s: ... and %d more\n", p_run->pstr_file,
                     s_report->i_findings - s_report->i_kept);
    std::fprintf(p_run->fp_out, "FAILED: %d violations\n", s_report->i_findings);
    return fail(p_run->fp_err, QEL64_DBTOOL_ERR_FILE, "%s: not a sound database", p_run->pstr_file);
}

/* ---- lookup ---------------------------------------------------------------- */

/* One form as lookup lists it, with its mnemonic when b_name is set. */
static void print_form(FILE *fp_out, const Qel64_Intel64db_FileRecord *p_rec, bool b_name) {
    char str_dest[16], str_src[16], str_third[16], str_name[SHOWN_NAME_SIZE];
    operand_text(p_rec->w_desttype, p_rec->w_destsize, str_dest);
    operand_text(p_rec->w_srctype, p_rec->w_srcsize, str_src);
    operand_text(p_rec->w_optiontype, p_rec->w_optionsize, str_third);
    std::fprintf(fp_out, "  %6d", p_rec->i_num);
    if (b_name) {
        shown_name(p_rec, str_name);
        std::fprintf(fp_out, " %-20s", str_name);
    }
    std::fprintf(fp_out, " %6d  %02x  %02x  %02x %02x %02x %4d %4d %4d  %-8s %-8s %-8s %s\n",
                 p_rec->i_priority, p_rec->b_prefix, p_rec->b_rex, p_rec->b_opcode[0], p_rec->b_opcode[1],
                 p_rec->b_opcode[2], modrm(p_rec->b_mod), modrm(p_rec->b_reg), modrm(p_rec->b_rm), str_dest,
                 str_src, str_third, restrict_text(p_rec->w_restrict));
}

/* lookup --opcode: the forms whose opcode bytes are exactly the operands
 * (1 to 3 bytes, the count of the opcodes column), in file order. */
#define LOOKUP_MNEMONICS 0
#define LOOKUP_OPCODE 1
#define OPCODE_BYTES 3

/* One byte of the command line: one or two hex digits, either case, with
 * or without 0x. */
static bool parse_byte(const char *pstr_text, Byte *pb_value) {
    if (pstr_text[0] == '0' && (pstr_text[1] == 'x' || pstr_text[1] == 'X'))
        pstr_text += 2;
    size_t i_len = std::strlen(pstr_text);
    if (i_len == 0 || i_len > 2)
        return false;
    unsigned u_value = 0;
    for (size_t i_pos = 0; i_pos < i_len; i_pos++) {
        char c = pstr_text[i_pos];
        unsigned u_digit;
        if (c >= '0' && c <= '9')
            u_digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            u_digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            u_digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        u_value = u_value * 16 + u_digit;
    }
    *pb_value = static_cast<Byte>(u_value);
    return true;
}

static const char *const str_opcode_columns = "   index mnemonic               prio pfx rex opcode     mod  "
                                              "reg   rm  dest     src      third    restrict\n";

static int lookup_opcode(Run *p_run) {
    Byte b_opcode[OPCODE_BYTES];
    int i_bytes = p_run->i_args;
    if (i_bytes > OPCODE_BYTES)
        return usage_error(p_run->fp_err, find_command("lookup"), "more opcode bytes than a form holds",
                           p_run->pstr_args[OPCODE_BYTES]);
    for (int i_pos = 0; i_pos < i_bytes; i_pos++)
        if (!parse_byte(p_run->pstr_args[i_pos], &b_opcode[i_pos]))
            return usage_error(p_run->fp_err, find_command("lookup"), "not an opcode byte",
                               p_run->pstr_args[i_pos]);
    char str_bytes[4 * OPCODE_BYTES];
    int i_used = 0;
    for (int i_pos = 0; i_pos < i_bytes; i_pos++)
        i_used += std::snprintf(str_bytes + i_used, sizeof str_bytes - static_cast<size_t>(i_used), "%s%02x",
                                i_pos ? " " : "", b_opcode[i_pos]);
    const Qel64_Intel64db_Reader *p_db = &p_run->s_db;
    int i_forms = 0;
    for (int i_pass = 0; i_pass < 2; i_pass++) {
        /* The first pass counts, the second prints under the count. */
        if (i_pass == 1 && i_forms == 0)
            break;
        if (i_pass == 1) {
            std::fprintf(p_run->fp_out, "opcode %s: %d form%s\n", str_bytes, i_forms,
                         i_forms == 1 ? "" : "s");
            std::fputs(str_opcode_columns, p_run->fp_out);
        }
        for (int i_index = 0; i_index < p_db->i_records; i_index++) {
            Qel64_Intel64db_FileRecord s_rec;
            Qel64_Intel64_DBReader_GetRecord(p_db, i_index, &s_rec);
            if (s_rec.i_opcodes != i_bytes ||
                std::memcmp(s_rec.b_opcode, b_opcode, static_cast<size_t>(i_bytes)) != 0)
                continue;
            if (i_pass == 0)
                i_forms++;
            else
                print_form(p_run->fp_out, &s_rec, true);
        }
    }
    if (i_forms > 0)
        return QEL64_DBTOOL_OK;
    std::fprintf(p_run->fp_out, "opcode %s: not found\n", str_bytes);
    return QEL64_DBTOOL_NEGATIVE;
}

static int cmd_lookup(Run *p_run) {
    if (p_run->i_option == LOOKUP_OPCODE)
        return lookup_opcode(p_run);
    const Qel64_Intel64db_Reader *p_db = &p_run->s_db;
    /* One index for all names: a bucket walk per name would cost up to the
     * record count each. */
    int *pi_forms = alloc_forms(p_run);
    if (pi_forms == nullptr || Qel64_Intel64_DBReader_BuildCheckedIndex(
                                   &p_run->s_db, p_run->s_report.i_heads) != QEL64_DBREADER_OK) {
        std::free(pi_forms);
        return file_error(p_run->fp_err, p_run->pstr_file, QEL64_DBREADER_ERR_NOMEM, 0);
    }
    int i_status = QEL64_DBTOOL_OK;
    for (int i_arg = 0; i_arg < p_run->i_args; i_arg++) {
        const char *pstr_mnemonic = p_run->pstr_args[i_arg];
        int i_forms = 0;
        int i_result =
            Qel64_Intel64_DBReader_Lookup(p_db, pstr_mnemonic, pi_forms, p_db->i_records, &i_forms);
        if (i_result == QEL64_DBREADER_NOT_FOUND) {
            put_shown(p_run->fp_out, pstr_mnemonic);
            std::fputs(": not found\n", p_run->fp_out);
            i_status = QEL64_DBTOOL_NEGATIVE;
            continue;
        }
        if (i_result != QEL64_DBREADER_OK) { /* cannot happen after a clean check */
            i_status = file_error(p_run->fp_err, p_run->pstr_file, i_result, 0);
            break;
        }
        Qel64_Intel64db_FileRecord s_rec;
        Qel64_Intel64_DBReader_GetRecord(p_db, pi_forms[0], &s_rec);
        char str_name[SHOWN_NAME_SIZE];
        shown_name(&s_rec, str_name);
        std::fprintf(p_run->fp_out, "%s: %d form%s, hash %d\n", str_name, i_forms, i_forms == 1 ? "" : "s",
                     s_rec.b_hash);
        std::fputs("   index   prio pfx rex opcode     mod  reg   rm  dest     src      third    restrict\n",
                   p_run->fp_out);
        for (int i_pos = 0; i_pos < i_forms; i_pos++) {
            Qel64_Intel64_DBReader_GetRecord(p_db, pi_forms[i_pos], &s_rec);
            print_form(p_run->fp_out, &s_rec, false);
        }
    }
    std::free(pi_forms);
    return i_status;
}

/* ---- dump ------------------------------------------------------------------
 * A million records make hundreds of megabytes of text, so the lines are
 * formatted by the fixed-format writers of qel64_intel64_textput.h into one
 * block that goes out in large writes; each line is byte for byte what the
 * printf conversion in its comment gives (tests hold the two together). */

/* Lines gathered into a block and written together. */
struct DumpOut {
    FILE *fp_out;
    char *pstr_at; /* where the next line goes */
    char str_block[1 << 16];
};

/* Room for any one line of the dump: the JSON line with a mnemonic of 20
 * escaped bytes is the longest, under 700 bytes. */
#define DUMP_LINE_MAX QEL64_DBTOOL_LINE_MAX

static void dump_flush(DumpOut *p_out) {
    std::fwrite(p_out->str_block, 1, static_cast<size_t>(p_out->pstr_at - p_out->str_block), p_out->fp_out);
    p_out->pstr_at = p_out->str_block;
}

/* The cursor for one more line, after a write when the block is nearly full. */
static char *dump_line(DumpOut *p_out) {
    if (static_cast<size_t>(p_out->pstr_at - p_out->str_block) > sizeof p_out->str_block - DUMP_LINE_MAX)
        dump_flush(p_out);
    return p_out->pstr_at;
}

/* operand_text, "%-8s" of it: a keyword or "?XXXX" for a code in no table. */
static char *put_keyword_or_code(char *pstr_out, const char *pstr_keyword, Word w_code) {
    if (pstr_keyword != nullptr)
        return Qel64_TextPut_Text(pstr_out, pstr_keyword);
    *pstr_out++ = '?';
    return Qel64_TextPut_Hex4(pstr_out, w_code);
}

static char *put_operand(char *pstr_out, Word w_method, Word w_size) {
    char *pstr_start = pstr_out;
    pstr_out = put_keyword_or_code(pstr_out, Qel64_Intel64_CsvCompiler_MethodKeyword(w_method), w_method);
    *pstr_out++ = ',';
    pstr_out = put_keyword_or_code(pstr_out, qel64_asm64compiler_sizetype_keyword(w_size), w_size);
    while (pstr_out - pstr_start < 8)
        *pstr_out++ = ' ';
    return pstr_out;
}

/* shown_name, "%-20s" of it. */
static char *put_shown_name(char *pstr_out, const Qel64_Intel64db_FileRecord *p_rec) {
    char *pstr_start = pstr_out;
    for (int i_pos = 0; i_pos < QEL64_INTEL64DB_NAME_SIZE && p_rec->str_instruction[i_pos] != '\0'; i_pos++)
        pstr_out += escape_byte(static_cast<unsigned char>(p_rec->str_instruction[i_pos]), pstr_out);
    while (pstr_out - pstr_start < 20)
        *pstr_out++ = ' ';
    return pstr_out;
}

int Qel64_Intel64_DBTool_FormatDumpLine(const Qel64_Intel64db_FileRecord *p_rec, char *str_out) {
    /* "%6d %-20s %6d  %02x  %02x %10d %02x %02x %02x %4d %4d %4d  %02x %4u %3u %10d %-8s %-8s %-8s
     *  %3u %-3s %8d %6d %4u\n" */
    char *p = Qel64_TextPut_Int(str_out, p_rec->i_num, 6);
    *p++ = ' ';
    p = put_shown_name(p, p_rec);
    *p++ = ' ';
    p = Qel64_TextPut_Int(p, p_rec->i_priority, 6);
    p = QEL64_TEXTPUT_LITERAL(p, "  ");
    p = Qel64_TextPut_Hex2(p, p_rec->b_prefix);
    p = QEL64_TEXTPUT_LITERAL(p, "  ");
    p = Qel64_TextPut_Hex2(p, p_rec->b_rex);
    *p++ = ' ';
    p = Qel64_TextPut_Int(p, p_rec->i_opcodes, 10);
    for (Byte b_opcode : p_rec->b_opcode) {
        *p++ = ' ';
        p = Qel64_TextPut_Hex2(p, b_opcode);
    }
    for (Byte b_field : {p_rec->b_mod, p_rec->b_reg, p_rec->b_rm}) {
        *p++ = ' ';
        p = Qel64_TextPut_Int(p, modrm(b_field), 4);
    }
    p = QEL64_TEXTPUT_LITERAL(p, "  ");
    p = Qel64_TextPut_Hex2(p, p_rec->b_fpu);
    *p++ = ' ';
    p = Qel64_TextPut_Unsigned(p, p_rec->b_bits, 4);
    *p++ = ' ';
    p = Qel64_TextPut_Unsigned(p, p_rec->b_option, 3);
    *p++ = ' ';
    p = Qel64_TextPut_Int(p, p_rec->i_operands, 10);
    *p++ = ' ';
    p = put_operand(p, p_rec->w_desttype, p_rec->w_destsize);
    *p++ = ' ';
    p = put_operand(p, p_rec->w_srctype, p_rec->w_srcsize);
    *p++ = ' ';
    p = put_operand(p, p_rec->w_optiontype, p_rec->w_optionsize);
    *p++ = ' ';
    p = Qel64_TextPut_Unsigned(p, p_rec->b_duplicationflag, 3);
    *p++ = ' ';
    const char *pstr_restrict = restrict_text(p_rec->w_restrict);
    p = Qel64_TextPut_BytesLeft(p, pstr_restrict, std::strlen(pstr_restrict), 3);
    *p++ = ' ';
    p = Qel64_TextPut_Int(p, p_rec->i_link, 8);
    *p++ = ' ';
    p = Qel64_TextPut_Int(p, p_rec->i_search, 6);
    *p++ = ' ';
    p = Qel64_TextPut_Unsigned(p, p_rec->b_hash, 4);
    *p++ = '\n';
    return static_cast<int>(p - str_out);
}

static void dump_table(const Qel64_Intel64db_Reader *p_db, FILE *fp_out) {
    std::fputs(" index mnemonic               prio pfx rex    opcodes opcode     mod  reg   rm fpu bits opt"
               "   operands dest     src      third    dup rst     link search hash\n",
               fp_out);
    DumpOut s_out;
    s_out.fp_out = fp_out;
    s_out.pstr_at = s_out.str_block;
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        Qel64_Intel64db_FileRecord s_rec;
        Qel64_Intel64_DBReader_GetRecord(p_db, i_index, &s_rec);
        char *pstr_line = dump_line(&s_out);
        s_out.pstr_at = pstr_line + Qel64_Intel64_DBTool_FormatDumpLine(&s_rec, pstr_line);
    }
    dump_flush(&s_out);
}

int Qel64_Intel64_DBTool_WriteCsv(const Qel64_Intel64db_Reader *p_db, const char *pstr_file, FILE *fp_out,
                                  FILE *fp_err) {
    Qel64_Intel64db_FileRecord s_rec;
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        Qel64_Intel64_DBReader_GetRecord(p_db, i_index, &s_rec);
        const char *pstr_problem = Qel64_Intel64_CsvCompiler_CSVRecordProblem(&s_rec);
        if (pstr_problem != nullptr)
            return fail(fp_err, QEL64_DBTOOL_ERR_FILE, "%s: record %d cannot be written as a source line: %s",
                        pstr_file, i_index, pstr_problem);
    }
    DumpOut s_out;
    s_out.fp_out = fp_out;
    s_out.pstr_at = s_out.str_block;
    static_assert(QEL64_CSV_WRITE_LINE_MAX <= DUMP_LINE_MAX, "a source line fits a dump line");
    s_out.pstr_at += Qel64_Intel64_CsvCompiler_FormatCSVHeader(s_out.pstr_at);
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        Qel64_Intel64_DBReader_GetRecord(p_db, i_index, &s_rec);
        char *pstr_line = dump_line(&s_out);
        s_out.pstr_at = pstr_line + Qel64_Intel64_CsvCompiler_FormatCSVRecord(&s_rec, pstr_line);
    }
    dump_flush(&s_out);
    return QEL64_DBTOOL_OK;
}

/* A JSON string: '"' and '\\' after a backslash, a byte below 0x20 or from
 * 0x7F up as \u00XX ("\"%c\"", "\\u%04x"). */
static char *put_json_text(char *pstr_out, const char *pstr_text) {
    *pstr_out++ = '"';
    for (; *pstr_text != '\0'; pstr_text++) {
        unsigned char c = static_cast<unsigned char>(*pstr_text);
        if (c == '"' || c == '\\') {
            *pstr_out++ = '\\';
            *pstr_out++ = static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            pstr_out = QEL64_TEXTPUT_LITERAL(pstr_out, "\\u");
            pstr_out = Qel64_TextPut_Hex4(pstr_out, c);
        } else {
            *pstr_out++ = static_cast<char>(c);
        }
    }
    *pstr_out++ = '"';
    return pstr_out;
}

static char *put_json_keyword(char *pstr_out, const char *pstr_keyword) {
    if (pstr_keyword != nullptr)
        return put_json_text(pstr_out, pstr_keyword);
    return QEL64_TEXTPUT_LITERAL(pstr_out, "null");
}

/* ", \"%s\": {\"method\": K, \"size\": K, \"method_code\": %u, \"size_code\": %u}" */
static char *put_json_operand(char *p, const char *pstr_key, Word w_method, Word w_size) {
    p = QEL64_TEXTPUT_LITERAL(p, ", \"");
    p = Qel64_TextPut_Text(p, pstr_key);
    p = QEL64_TEXTPUT_LITERAL(p, "\": {\"method\": ");
    p = put_json_keyword(p, Qel64_Intel64_CsvCompiler_MethodKeyword(w_method));
    p = QEL64_TEXTPUT_LITERAL(p, ", \"size\": ");
    p = put_json_keyword(p, qel64_asm64compiler_sizetype_keyword(w_size));
    p = QEL64_TEXTPUT_LITERAL(p, ", \"method_code\": ");
    p = Qel64_TextPut_Unsigned(p, w_method);
    p = QEL64_TEXTPUT_LITERAL(p, ", \"size_code\": ");
    p = Qel64_TextPut_Unsigned(p, w_size);
    *p++ = '}';
    return p;
}

/* The layout of dump --json: a reader that finds another number must not
 * take the keys for what this one means. Raised on any change of a key's
 * meaning or type. */
#define JSON_FORMAT_VERSION 1

/* A checked database holds no other restriction. */
static const char *json_restrict(Word w_restrict) {
    switch (w_restrict) {
    case QEL64_INTEL64DB_RESTRICT_D64:
        return "\"d64\"";
    case QEL64_INTEL64DB_RESTRICT_F64:
        return "\"f64\"";
    default:
        return "null";
    }
}

int Qel64_Intel64_DBTool_FormatJsonForm(const Qel64_Intel64db_FileRecord *p_rec, bool b_first,
                                        char *str_out) {
    char str_name[QEL64_INTEL64DB_NAME_SIZE + 1];
    name_text(p_rec, str_name);
    /* "%s\n    {\"index\": %d, \"mnemonic\": " */
    char *p = str_out;
    if (!b_first)
        *p++ = ',';
    p = QEL64_TEXTPUT_LITERAL(p, "\n    {\"index\": ");
    p = Qel64_TextPut_Int(p, p_rec->i_num);
    p = QEL64_TEXTPUT_LITERAL(p, ", \"mnemonic\": ");
    p = put_json_text(p, str_name);
    /* ", \"prefix\": %u, \"rex\": %u, \"opcodes\": %d, \"opcode\": [%u, %u, %u], \"mod\": %d, \"reg\": %d,
     * \"rm\": %d, \"fpu\": %u, \"bits\": %u, \"option\": %u, \"operands\": %d"; ModRM values as the
     * table writes them: -1 for "any". */
    p = QEL64_TEXTPUT_LITERAL(p, ", \"prefix\": ");
    p = Qel64_TextPut_Unsigned(p, p_rec->b_prefix);
    p = QEL64_TEXTPUT_LITERAL(p, ", \"rex\": ");
    p = Qel64_TextPut_Unsigned(p, p_rec->b_rex);
    p = QEL64_TEXTPUT_LITERAL(p, ", \"opcodes\": ");
    p = Qel64_TextPut_Int(p, p_rec->i_opcodes);
    p = QEL64_TEXTPUT_LITERAL(p, ", \"opcode\": [");
    p = Qel64_TextPut_Unsigned(p, p_rec->b_opcode[0]);
    p = QEL64_TEXTPUT_LITERAL(p, ", ");
    p = Qel64_TextPut_Unsigned(p, p_rec->b_opcode[1]);
    p = QEL64_TEXTPUT_LITERAL(p, ", ");
    p = Qel64_TextPut_Unsigned(p, p_rec->b_opcode[2]);
    p = QEL64_TEXTPUT_LITERAL(p, "], \"mod\": ");
    p = Qel64_TextPut_Int(p, modrm(p_rec->b_mod));
    p = QEL64_TEXTPUT_LITERAL(p, ", \"reg\": ");
    p = Qel64_TextPut_Int(p, modrm(p_rec->b_reg));
    p = QEL64_TEXTPUT_LITERAL(p, ", \"rm\": ");
    p = Qel64_TextPut_Int(p, modrm(p_rec->b_rm));
    p = QEL64_TEXTPUT_LITERAL(p, ", \"fpu\": ");
    p = Qel64_TextPut_Unsigned(p, p_rec->b_fpu);
    p = QEL64_TEXTPUT_LITERAL(p, ", \"bits\": ");
    p = Qel64_TextPut_Unsigned(p, p_rec->b_bits);
    p = QEL64_TEXTPUT_LITERAL(p, ", \"option\": ");
    p = Qel64_TextPut_Unsigned(p, p_rec->b_option);
    p = QEL64_TEXTPUT_LITERAL(p, ", \"operands\": ");
    p = Qel64_TextPut_Int(p, p_rec->i_operands);
    p = put_json_operand(p, "dest", p_rec->w_desttype, p_rec->w_destsize);
    p = put_json_operand(p, "src", p_rec->w_srctype, p_rec->w_srcsize);
    p = put_json_operand(p, "third", p_rec->w_optiontype, p_rec->w_optionsize);
    /* ", \"duplication\": %s, \"priority\": %d, \"restrict\": %s, \"link\": %d, \"search\": %d,
     * \"hash\": %u}" */
    p = QEL64_TEXTPUT_LITERAL(p, ", \"duplication\": ");
    p = p_rec->b_duplicationflag ? QEL64_TEXTPUT_LITERAL(p, "true") : QEL64_TEXTPUT_LITERAL(p, "false");
    p = QEL64_TEXTPUT_LITERAL(p, ", \"priority\": ");
    p = Qel64_TextPut_Int(p, p_rec->i_priority);
    p = QEL64_TEXTPUT_LITERAL(p, ", \"restrict\": ");
    p = Qel64_TextPut_Text(p, json_restrict(p_rec->w_restrict));
    p = QEL64_TEXTPUT_LITERAL(p, ", \"link\": ");
    p = Qel64_TextPut_Int(p, p_rec->i_link);
    p = QEL64_TEXTPUT_LITERAL(p, ", \"search\": ");
    p = Qel64_TextPut_Int(p, p_rec->i_search);
    p = QEL64_TEXTPUT_LITERAL(p, ", \"hash\": ");
    p = Qel64_TextPut_Unsigned(p, p_rec->b_hash);
    *p++ = '}';
    return static_cast<int>(p - str_out);
}

static void dump_json(const Qel64_Intel64db_Reader *p_db, int i_heads, FILE *fp_out) {
    Qel64_Intel64db_FileHeader s_header;
    std::memcpy(&s_header, p_db->pb_data, sizeof s_header);
    std::fprintf(fp_out,
                 "{\n  \"format_version\": %d,\n  \"file_version\": %u,\n  \"db_version\": %u,\n"
                 "  \"records\": %d,\n  \"mnemonics\": %d,\n  \"hash_start\": [",
                 JSON_FORMAT_VERSION, s_header.b_qel64file_version, s_header.w_intel64db_version,
                 p_db->i_records, i_heads);
    for (int i_h = 0; i_h < QEL64_INTEL64DB_HASH_SIZE; i_h++)
        std::fprintf(fp_out, "%s%d", i_h ? ", " : "", p_db->i_hash_start[i_h]);
    std::fputs("],\n  \"forms\": [", fp_out);
    DumpOut s_out;
    s_out.fp_out = fp_out;
    s_out.pstr_at = s_out.str_block;
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        Qel64_Intel64db_FileRecord s_rec;
        Qel64_Intel64_DBReader_GetRecord(p_db, i_index, &s_rec);
        char *pstr_line = dump_line(&s_out);
        s_out.pstr_at = pstr_line + Qel64_Intel64_DBTool_FormatJsonForm(&s_rec, i_index == 0, pstr_line);
    }
    dump_flush(&s_out);
    std::fprintf(fp_out, "%s]\n}\n", p_db->i_records ? "\n  " : "");
}

static int cmd_dump(Run *p_run) {
    switch (p_run->i_option) {
    case QEL64_DBTOOL_DUMP_CSV:
        return Qel64_Intel64_DBTool_WriteCsv(&p_run->s_db, p_run->pstr_file, p_run->fp_out, p_run->fp_err);
    case QEL64_DBTOOL_DUMP_JSON:
        dump_json(&p_run->s_db, p_run->s_report.i_heads, p_run->fp_out);
        return QEL64_DBTOOL_OK;
    default:
        dump_table(&p_run->s_db, p_run->fp_out);
        return QEL64_DBTOOL_OK;
    }
}

/* ---- lint -----------------------------------------------------------------
 * Within one chain, forms are grouped by a key of record fields: a duplicate
 * shares every encoding field and operand code (b_prefix to b_bits, b_option
 * to w_optionsize, and w_restrict); a tie shares the six operand codes and
 * the priority, so only file order ranks them. */

struct Span {
    size_t i_offset;
    size_t i_size;
};

/* The record fields from first to last, both included. */
#define SPAN(first, last)                                                                                    \
    Span {                                                                                                   \
        offsetof(Qel64_Intel64db_FileRecord, first), offsetof(Qel64_Intel64db_FileRecord, last) +            \
                                                         sizeof(Qel64_Intel64db_FileRecord::last) -          \
                                                         offsetof(Qel64_Intel64db_FileRecord, first)         \
    }

static constexpr Span s_dup_spans[] = {SPAN(b_prefix, b_bits), SPAN(b_option, w_optionsize),
                                       SPAN(w_restrict, w_restrict)};
static constexpr Span s_tie_spans[] = {SPAN(w_desttype, w_optionsize), SPAN(i_priority, i_priority)};
#undef SPAN

template <size_t N> static constexpr size_t key_size(const Span (&s_spans)[N]) {
    size_t i_size = 0;
    for (const Span &s_span : s_spans)
        i_size += s_span.i_size;
    return i_size;
}

#define KEY_SIZE key_size(s_dup_spans)
static_assert(KEY_SIZE == 33 && key_size(s_tie_spans) == 16 && key_size(s_tie_spans) <= KEY_SIZE,
              "a duplicate key is 33 record bytes and a tie key 16, in one key buffer");

struct LintKey {
    Byte b_key[KEY_SIZE];
    int i_index;
};

/* The tie key (b_ties) or duplicate key of record i_index, zero-filled to
 * KEY_SIZE. */
static void make_key(const Qel64_Intel64db_Reader *p_db, int i_index, bool b_ties, Byte *b_key) {
    Qel64_Intel64db_FileRecord s_rec;
    Qel64_Intel64_DBReader_GetRecord(p_db, i_index, &s_rec);
    const Byte *pb_rec = reinterpret_cast<const Byte *>(&s_rec);
    const Span *p_spans = b_ties ? s_tie_spans : s_dup_spans;
    size_t i_spans = b_ties ? std::size(s_tie_spans) : std::size(s_dup_spans);
    std::memset(b_key, 0, KEY_SIZE);
    size_t i_used = 0;
    for (size_t i_span = 0; i_span < i_spans; i_span++) {
        std::memcpy(b_key + i_used, pb_rec + p_spans[i_span].i_offset, p_spans[i_span].i_size);
        i_used += p_spans[i_span].i_size;
    }
}

static int cmp_key(const void *p_a, const void *p_b) {
    const LintKey *p_ka = static_cast<const LintKey *>(p_a);
    const LintKey *p_kb = static_cast<const LintKey *>(p_b);
    int i_cmp = std::memcmp(p_ka->b_key, p_kb->b_key, KEY_SIZE);
    if (i_cmp != 0)
        return i_cmp;
    return (p_ka->i_index > p_kb->i_index) - (p_ka->i_index < p_kb->i_index);
}

static bool duplicates(const Qel64_Intel64db_Reader *p_db, int i_a, int i_b) {
    Byte b_ka[KEY_SIZE], b_kb[KEY_SIZE];
    make_key(p_db, i_a, false, b_ka);
    make_key(p_db, i_b, false, b_kb);
    return std::memcmp(b_ka, b_kb, KEY_SIZE) == 0;
}

/* Sorts p_keys[0 .. i_count-1] and reports every member of a group of equal
 * keys against the group's first record. With b_ties set, a pair that is
 * already a duplicate is not reported again. */
static long long report_groups(const Qel64_Intel64db_Reader *p_db, LintKey *p_keys, int i_count, bool b_ties,
                               const char *pstr_name, FILE *fp_out) {
    std::qsort(p_keys, static_cast<size_t>(i_count), sizeof(LintKey), cmp_key);
    long long i_found = 0;
    int i_first = 0;
    for (int i_pos = 1; i_pos < i_count; i_pos++) {
        if (std::memcmp(p_keys[i_pos].b_key, p_keys[i_first].b_key, KEY_SIZE) != 0) {
            i_first = i_pos;
            continue;
        }
        int i_a = p_keys[i_first].i_index;
        int i_b = p_keys[i_pos].i_index;
        if (!b_ties)
            std::fprintf(fp_out, "%s: records %d and %d are duplicates: equal encoding and operands\n",
                         pstr_name, i_a, i_b);
        else if (!duplicates(p_db, i_a, i_b))
            std::fprintf(
                fp_out,
                "%s: records %d and %d have equal operands and equal priority; only file order ranks them\n",
                pstr_name, i_a, i_b);
        else
            continue;
        i_found++;
    }
    return i_found;
}

/* The record's fields that hold no part of any instruction, one finding
 * each: the encoder never takes such a form. */
static long long report_form_fields(const Qel64_Intel64db_FileRecord &s_rec, FILE *fp_out) {
    static const char *const str_fields[QEL64_FORM_FIELDS] = {"prefix", "rex", "opcodes"};
    const long long i_values[QEL64_FORM_FIELDS] = {s_rec.b_prefix, s_rec.b_rex, s_rec.i_opcodes};
    long long i_found = 0;
    for (int i_field = 0; i_field < QEL64_FORM_FIELDS; i_field++) {
        const char *pstr_problem = Qel64_Intel64_DBCommon_FormFieldProblem(i_field, i_values[i_field]);
        if (pstr_problem == nullptr)
            continue;
        char str_name[SHOWN_NAME_SIZE];
        shown_name(&s_rec, str_name);
        std::fprintf(fp_out,
                     i_field == QEL64_FORM_FIELD_OPCODES
                         ? "%s: record %d: %s %lld %s; the encoder never takes the form\n"
                         : "%s: record %d: %s %02llx %s; the encoder never takes the form\n",
                     str_name, s_rec.i_num, str_fields[i_field], i_values[i_field], pstr_problem);
        i_found++;
    }
    return i_found;
}

static int cmd_lint(Run *p_run) {
    const Qel64_Intel64db_Reader *p_db = &p_run->s_db;
    int *pi_forms = alloc_forms(p_run);
    LintKey *p_keys =
        static_cast<LintKey *>(std::malloc((static_cast<size_t>(p_db->i_records) + 1) * sizeof(LintKey)));
    if (pi_forms == nullptr || p_keys == nullptr) {
        std::free(pi_forms);
        std::free(p_keys);
        return file_error(p_run->fp_err, p_run->pstr_file, QEL64_DBREADER_ERR_NOMEM, 0);
    }
    long long i_found = 0; /* up to five per record: more than an int holds */
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        Qel64_Intel64db_FileRecord s_rec;
        Qel64_Intel64_DBReader_GetRecord(p_db, i_index, &s_rec);
        i_found += report_form_fields(s_rec, p_run->fp_out);
    }
    for (int i_head = 0; i_head < p_db->i_records; i_head++) {
        Qel64_Intel64db_FileRecord s_rec;
        Qel64_Intel64_DBReader_GetRecord(p_db, i_head, &s_rec);
        if (s_rec.i_search == QEL64_INTEL64DB_SEARCH_MEMBER)
            continue;
        int i_forms = 0;
        Qel64_Intel64_DBReader_ChainForms(p_db, i_head, pi_forms, p_db->i_records, &i_forms);
        if (i_forms < 2)
            continue;
        char str_name[SHOWN_NAME_SIZE];
        shown_name(&s_rec, str_name);
        for (int i_pass = 0; i_pass < 2; i_pass++) {
            bool b_ties = i_pass == 1;
            for (int i_pos = 0; i_pos < i_forms; i_pos++) {
                make_key(p_db, pi_forms[i_pos], b_ties, p_keys[i_pos].b_key);
                p_keys[i_pos].i_index = pi_forms[i_pos];
            }
            i_found += report_groups(p_db, p_keys, i_forms, b_ties, str_name, p_run->fp_out);
        }
    }
    std::free(pi_forms);
    std::free(p_keys);
    if (i_found == 0) {
        std::fputs("OK: no findings\n", p_run->fp_out);
        return QEL64_DBTOOL_OK;
    }
    std::fprintf(p_run->fp_out, "%lld finding%s\n", i_found, i_found == 1 ? "" : "s");
    return QEL64_DBTOOL_NEGATIVE;
}

/* ---- stats ----------------------------------------------------------------- */

int Qel64_Intel64_DBTool_BarLength(int i_count, int i_max) {
    /* One mark per mnemonic up to the chart width, else scaled, rounding up
     * so that a bucket in use always shows; in 64 bits, since a bucket may
     * hold any int count of mnemonics. */
    if (i_max <= BAR_WIDTH)
        return i_count;
    long long i_marks = (static_cast<long long>(i_count) * BAR_WIDTH + i_max - 1) / i_max;
    return static_cast<int>(i_marks);
}

static int cmd_stats(Run *p_run) {
    const Qel64_Intel64db_Reader *p_db = &p_run->s_db;
    FILE *fp_out = p_run->fp_out;
    int i_heads[QEL64_INTEL64DB_HASH_SIZE] = {0};
    int i_forms[QEL64_INTEL64DB_HASH_SIZE] = {0};
    int i_longest = 0, i_longest_head = -1;
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        Qel64_Intel64db_FileRecord s_rec;
        Qel64_Intel64_DBReader_GetRecord(p_db, i_index, &s_rec);
        i_forms[s_rec.b_hash]++;
        if (s_rec.i_search == QEL64_INTEL64DB_SEARCH_MEMBER)
            continue;
        i_heads[s_rec.b_hash]++;
        int i_count = 0;
        Qel64_Intel64_DBReader_ChainForms(p_db, i_index, nullptr, 0, &i_count);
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
    std::fprintf(fp_out, "records:        %d\n", p_db->i_records);
    std::fprintf(fp_out, "mnemonics:      %d\n", p_run->s_report.i_heads);
    if (i_longest_head >= 0) {
        Qel64_Intel64db_FileRecord s_rec;
        char str_name[SHOWN_NAME_SIZE];
        Qel64_Intel64_DBReader_GetRecord(p_db, i_longest_head, &s_rec);
        shown_name(&s_rec, str_name);
        std::fprintf(fp_out, "longest chain:  %d forms (%s)\n", i_longest, str_name);
        std::fprintf(fp_out, "longest bucket: %d mnemonics (hash %d)\n", i_max, i_max_hash);
    } else {
        std::fputs("longest chain:  0 forms\n", fp_out);
        std::fputs("longest bucket: 0 mnemonics\n", fp_out);
    }
    std::fprintf(fp_out, "empty buckets:  %d of %d\n", i_empty, QEL64_INTEL64DB_HASH_SIZE);
    std::fputs("\nhash mnemonics  forms\n", fp_out);
    char str_bar[BAR_WIDTH + 1];
    for (int i_h = 0; i_h < QEL64_INTEL64DB_HASH_SIZE; i_h++) {
        int i_len = Qel64_Intel64_DBTool_BarLength(i_heads[i_h], i_max);
        std::memset(str_bar, '#', static_cast<size_t>(i_len));
        str_bar[i_len] = '\0';
        std::fprintf(fp_out, "%4d %9d %6d |%s\n", i_h, i_heads[i_h], i_forms[i_h], str_bar);
    }
    return QEL64_DBTOOL_OK;
}

/* ---- diff -------------------------------------------------------------------
 * The forms of two databases compared by mnemonic and content, never by
 * record index, so that a table change reads as the forms it adds, removes
 * and changes. Per mnemonic, a form of OLD is first paired with an unpaired
 * form of NEW of equal content (every field from the prefix to the
 * restriction), then with one of equal operands (which is then changed);
 * what is left is removed or added. Paired forms that the chain ranks in
 * another order are reported once per mnemonic, since the first form of a
 * chain that fits is the one an encoder takes. */

/* The fields of a form's content, by name, as diff shows them. */
#define DIFF_FIELDS 14
static const char *const str_diff_fields[DIFF_FIELDS] = {"prefix",   "rex", "opcodes",  "opcode",  "mod",
                                                         "reg",      "rm",  "fpu",      "bits",    "option",
                                                         "operands", "dup", "priority", "restrict"};

/* Field i_field of p_rec as text; str_out holds 16 bytes. */
static void diff_field(const Qel64_Intel64db_FileRecord *p_rec, int i_field, char *str_out) {
    const size_t i_size = 16;
    switch (i_field) {
    case 0:
        std::snprintf(str_out, i_size, "%02x", p_rec->b_prefix);
        break;
    case 1:
        std::snprintf(str_out, i_size, "%02x", p_rec->b_rex);
        break;
    case 2:
        std::snprintf(str_out, i_size, "%d", p_rec->i_opcodes);
        break;
    case 3:
        std::snprintf(str_out, i_size, "%02x,%02x,%02x", p_rec->b_opcode[0], p_rec->b_opcode[1],
                      p_rec->b_opcode[2]);
        break;
    case 4:
        std::snprintf(str_out, i_size, "%d", modrm(p_rec->b_mod));
        break;
    case 5:
        std::snprintf(str_out, i_size, "%d", modrm(p_rec->b_reg));
        break;
    case 6:
        std::snprintf(str_out, i_size, "%d", modrm(p_rec->b_rm));
        break;
    case 7:
        std::snprintf(str_out, i_size, "%02x", p_rec->b_fpu);
        break;
    case 8:
        std::snprintf(str_out, i_size, "%u", p_rec->b_bits);
        break;
    case 9:
        std::snprintf(str_out, i_size, "%u", p_rec->b_option);
        break;
    case 10:
        std::snprintf(str_out, i_size, "%d", p_rec->i_operands);
        break;
    case 11:
        std::snprintf(str_out, i_size, "%u", p_rec->b_duplicationflag);
        break;
    case 12:
        std::snprintf(str_out, i_size, "%d", p_rec->i_priority);
        break;
    default:
        std::snprintf(str_out, i_size, "%s", restrict_text(p_rec->w_restrict));
        break;
    }
}

/* The record bytes of a form's content: b_prefix up to the end of
 * w_restrict, which takes in the mnemonic and the operand codes too. */
#define CONTENT_FROM offsetof(Qel64_Intel64db_FileRecord, b_prefix)
#define CONTENT_END offsetof(Qel64_Intel64db_FileRecord, i_link)
#define OPERANDS_FROM offsetof(Qel64_Intel64db_FileRecord, w_desttype)
#define OPERANDS_END offsetof(Qel64_Intel64db_FileRecord, b_duplicationflag)

/* The bytes [i_from, i_end) of two forms compared as one ordered key. */
static int cmp_bytes(const Qel64_Intel64db_FileRecord &s_a, const Qel64_Intel64db_FileRecord &s_b,
                     size_t i_from, size_t i_end) {
    return std::memcmp(reinterpret_cast<const Byte *>(&s_a) + i_from,
                       reinterpret_cast<const Byte *>(&s_b) + i_from, i_end - i_from);
}

/* "push E,v -,- -,-": what names a form to a reader of the table. */
static void print_form_name(FILE *fp_out, char c_mark, const Qel64_Intel64db_FileRecord &s_rec) {
    char str_name[SHOWN_NAME_SIZE], str_dest[16], str_src[16], str_third[16];
    shown_name(&s_rec, str_name);
    operand_text(s_rec.w_desttype, s_rec.w_destsize, str_dest);
    operand_text(s_rec.w_srctype, s_rec.w_srcsize, str_src);
    operand_text(s_rec.w_optiontype, s_rec.w_optionsize, str_third);
    std::fprintf(fp_out, "%c %s %s %s %s:", c_mark, str_name, str_dest, str_src, str_third);
}

/* An added or removed form, with every field. */
static void print_whole(FILE *fp_out, char c_mark, const Qel64_Intel64db_FileRecord &s_rec) {
    print_form_name(fp_out, c_mark, s_rec);
    char str_value[16];
    for (int i_field = 0; i_field < DIFF_FIELDS; i_field++) {
        diff_field(&s_rec, i_field, str_value);
        std::fprintf(fp_out, " %s=%s", str_diff_fields[i_field], str_value);
    }
    std::fputc('\n', fp_out);
}

/* A changed form, with the fields that differ. */
static void print_change(FILE *fp_out, const Qel64_Intel64db_FileRecord &s_old,
                         const Qel64_Intel64db_FileRecord &s_new) {
    print_form_name(fp_out, '~', s_new);
    char str_old[16], str_new[16];
    for (int i_field = 0; i_field < DIFF_FIELDS; i_field++) {
        diff_field(&s_old, i_field, str_old);
        diff_field(&s_new, i_field, str_new);
        if (std::strcmp(str_old, str_new) != 0)
            std::fprintf(fp_out, " %s=%s->%s", str_diff_fields[i_field], str_old, str_new);
    }
    std::fputc('\n', fp_out);
}

/* The forms of every mnemonic of a checked database in chain order, by
 * mnemonic (the 20 bytes up to the first zero byte). */
typedef std::map<std::string, std::vector<Qel64_Intel64db_FileRecord>> Chains;

static Chains chains_of(const Qel64_Intel64db_Reader *p_db, std::vector<int> &v_forms) {
    Chains m_chains;
    for (int i_head = 0; i_head < p_db->i_records; i_head++) {
        Qel64_Intel64db_FileRecord s_rec;
        Qel64_Intel64_DBReader_GetRecord(p_db, i_head, &s_rec);
        if (s_rec.i_search == QEL64_INTEL64DB_SEARCH_MEMBER)
            continue;
        int i_forms = 0;
        Qel64_Intel64_DBReader_ChainForms(p_db, i_head, v_forms.data(), p_db->i_records, &i_forms);
        std::vector<Qel64_Intel64db_FileRecord> &v_chain = m_chains[std::string(
            s_rec.str_instruction, strnlen(s_rec.str_instruction, QEL64_INTEL64DB_NAME_SIZE))];
        for (int i_pos = 0; i_pos < i_forms; i_pos++) {
            Qel64_Intel64_DBReader_GetRecord(p_db, v_forms[static_cast<size_t>(i_pos)], &s_rec);
            v_chain.push_back(s_rec);
        }
    }
    return m_chains;
}

struct DiffCounts {
    long long i_added, i_removed, i_changed, i_reordered;
};

/* Pairs each unpaired OLD form, in chain order, with the first unpaired NEW
 * form (in chain order) whose bytes [i_from, i_end) are equal. The unpaired
 * NEW forms are sorted by those bytes and then by position, so a group of
 * equal forms is one run whose untaken part starts at a cursor: one binary
 * search per OLD form, O(n log n) for the chain. */
static void pair_by(const std::vector<Qel64_Intel64db_FileRecord> &v_old,
                    const std::vector<Qel64_Intel64db_FileRecord> &v_new, size_t i_from, size_t i_end,
                    std::vector<int> &v_pair, std::vector<bool> &v_taken, std::vector<bool> &v_changed,
                    bool b_change) {
    std::vector<size_t> v_sorted;
    for (size_t i_new = 0; i_new < v_new.size(); i_new++)
        if (!v_taken[i_new])
            v_sorted.push_back(i_new);
    std::sort(v_sorted.begin(), v_sorted.end(), [&](size_t i_a, size_t i_b) {
        int i_cmp = cmp_bytes(v_new[i_a], v_new[i_b], i_from, i_end);
        return i_cmp != 0 ? i_cmp < 0 : i_a < i_b;
    });
    /* v_next[g]: the first untaken place of the run that starts at g. */
    std::vector<size_t> v_next(v_sorted.size());
    for (size_t i_pos = 0; i_pos < v_sorted.size(); i_pos++)
        v_next[i_pos] = i_pos;
    for (size_t i_old = 0; i_old < v_old.size(); i_old++) {
        if (v_pair[i_old] >= 0)
            continue;
        auto it_run =
            std::lower_bound(v_sorted.begin(), v_sorted.end(), i_old, [&](size_t i_new, size_t i_key) {
                return cmp_bytes(v_new[i_new], v_old[i_key], i_from, i_end) < 0;
            });
        size_t i_run = static_cast<size_t>(it_run - v_sorted.begin());
        if (i_run == v_sorted.size())
            continue;
        size_t i_at = v_next[i_run];
        if (i_at == v_sorted.size() || cmp_bytes(v_new[v_sorted[i_at]], v_old[i_old], i_from, i_end) != 0)
            continue;
        v_next[i_run] = i_at + 1;
        v_pair[i_old] = static_cast<int>(v_sorted[i_at]);
        v_taken[v_sorted[i_at]] = true;
        v_changed[i_old] = b_change;
    }
}

/* One mnemonic's chains in OLD and NEW (either may be empty). */
static void diff_chain(FILE *fp_out, const std::vector<Qel64_Intel64db_FileRecord> &v_old,
                       const std::vector<Qel64_Intel64db_FileRecord> &v_new, DiffCounts *s_counts) {
    std::vector<int> v_pair(v_old.size(), -1); /* the NEW position paired with each OLD form */
    std::vector<bool> v_taken(v_new.size(), false);
    std::vector<bool> v_changed(v_old.size(), false);
    pair_by(v_old, v_new, CONTENT_FROM, CONTENT_END, v_pair, v_taken, v_changed, false);
    pair_by(v_old, v_new, OPERANDS_FROM, OPERANDS_END, v_pair, v_taken, v_changed, true);
    for (size_t i_old = 0; i_old < v_old.size(); i_old++) {
        if (v_pair[i_old] < 0) {
            print_whole(fp_out, '-', v_old[i_old]);
            s_counts->i_removed++;
        }
    }
    for (size_t i_new = 0; i_new < v_new.size(); i_new++) {
        if (!v_taken[i_new]) {
            print_whole(fp_out, '+', v_new[i_new]);
            s_counts->i_added++;
        }
    }
    int i_last = -1;
    bool b_reordered = false;
    for (size_t i_old = 0; i_old < v_old.size(); i_old++) {
        if (v_pair[i_old] < 0)
            continue;
        if (v_changed[i_old]) {
            print_change(fp_out, v_old[i_old], v_new[static_cast<size_t>(v_pair[i_old])]);
            s_counts->i_changed++;
        }
        b_reordered = b_reordered || v_pair[i_old] < i_last;
        i_last = v_pair[i_old];
    }
    if (b_reordered) {
        char str_name[SHOWN_NAME_SIZE];
        shown_name(&v_old[0], str_name);
        std::fprintf(fp_out, "~ %s: the chain ranks its forms in another order\n", str_name);
        s_counts->i_reordered++;
    }
}

static int cmd_diff(Run *p_run) {
    const Qel64_Intel64db_Reader *p_old = &p_run->s_db, *p_new = &p_run->p_other->s_db;
    std::vector<int> v_forms(
        static_cast<size_t>(p_old->i_records > p_new->i_records ? p_old->i_records : p_new->i_records) + 1);
    Chains m_old = chains_of(p_old, v_forms), m_new = chains_of(p_new, v_forms);
    const std::vector<Qel64_Intel64db_FileRecord> v_none;
    DiffCounts s_counts = {0, 0, 0, 0};
    /* Every mnemonic of either file, in byte order. */
    auto it_old = m_old.begin();
    auto it_new = m_new.begin();
    while (it_old != m_old.end() || it_new != m_new.end()) {
        if (it_new == m_new.end() || (it_old != m_old.end() && it_old->first < it_new->first)) {
            diff_chain(p_run->fp_out, it_old->second, v_none, &s_counts);
            ++it_old;
        } else if (it_old == m_old.end() || it_new->first < it_old->first) {
            diff_chain(p_run->fp_out, v_none, it_new->second, &s_counts);
            ++it_new;
        } else {
            diff_chain(p_run->fp_out, it_old->second, it_new->second, &s_counts);
            ++it_old;
            ++it_new;
        }
    }
    if (s_counts.i_added + s_counts.i_removed + s_counts.i_changed + s_counts.i_reordered == 0) {
        std::fputs("no differences\n", p_run->fp_out);
        return QEL64_DBTOOL_OK;
    }
    std::fprintf(p_run->fp_out, "%lld added, %lld removed, %lld changed, %lld reordered\n", s_counts.i_added,
                 s_counts.i_removed, s_counts.i_changed, s_counts.i_reordered);
    return QEL64_DBTOOL_NEGATIVE;
}

/* ---- check-table ------------------------------------------------------------ */

/* Opens the table, or sets *pstr_problem to why it cannot be read (nullptr
 * with errno set when the open itself failed). A table is text in a file or
 * a stream: a device is refused before any read, since one such as /dev/zero
 * never ends (a terminal is read, as it ends where its user ends it). The
 * open does not block and a stream's first byte is read before any line, so
 * a FIFO without a writer is refused at once, as verify refuses it. */
static FILE *open_table(const char *pstr_path, bool b_stdin, const char **pstr_problem) {
    *pstr_problem = nullptr;
    int i_fd = b_stdin ? STDIN_FILENO : open(pstr_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (i_fd < 0)
        return nullptr;
    struct stat s_stat;
    if (fstat(i_fd, &s_stat) != 0 ||
        (!b_stdin && fcntl(i_fd, F_SETFL, fcntl(i_fd, F_GETFL) & ~O_NONBLOCK) != 0))
        *pstr_problem = std::strerror(errno);
    else if (S_ISDIR(s_stat.st_mode))
        *pstr_problem = std::strerror(EISDIR);
    else if ((S_ISCHR(s_stat.st_mode) || S_ISBLK(s_stat.st_mode)) && !isatty(i_fd))
        *pstr_problem = "a device, not a file or a pipe";
    FILE *fp_src = nullptr;
    if (*pstr_problem == nullptr) {
        fp_src = b_stdin ? stdin : fdopen(i_fd, "rb");
        if (fp_src == nullptr)
            *pstr_problem = std::strerror(errno);
    }
    if (fp_src != nullptr && !S_ISREG(s_stat.st_mode)) {
        int c_first = std::getc(fp_src);
        if (c_first == EOF && !std::ferror(fp_src))
            *pstr_problem = Qel64_Intel64_DBReader_ResultText(QEL64_DBREADER_ERR_NO_WRITER);
        else if (c_first == EOF)
            *pstr_problem = std::strerror(errno);
        else
            std::ungetc(c_first, fp_src);
    }
    if (*pstr_problem == nullptr)
        return fp_src;
    if (fp_src != nullptr && !b_stdin)
        std::fclose(fp_src);
    else if (fp_src == nullptr && !b_stdin)
        close(i_fd);
    return nullptr;
}

static int cmd_check_table(Run *p_run) {
    bool b_stdin = std::strcmp(p_run->pstr_file, STDIN_OPERAND) == 0;
    if (b_stdin)
        p_run->pstr_file = STDIN_NAME;
    const char *pstr_problem = nullptr;
    errno = 0;
    FILE *fp_src = open_table(p_run->pstr_file, b_stdin, &pstr_problem);
    if (fp_src == nullptr && pstr_problem == nullptr)
        return fail(p_run->fp_err, QEL64_DBTOOL_ERR_FILE, "%s: cannot open the table: %s", p_run->pstr_file,
                    std::strerror(errno));
    if (fp_src == nullptr)
        return fail(p_run->fp_err, QEL64_DBTOOL_ERR_FILE, "%s: cannot read the table: %s", p_run->pstr_file,
                    pstr_problem);
    int i_errno = 0;
    long long i_errors = 0;
    long long i_found =
        Qel64_Intel64_DBTool_CheckTableStream(fp_src, p_run->pstr_file, p_run->fp_out, &i_errors, &i_errno);
    if (!b_stdin)
        std::fclose(fp_src);
    if (i_found < 0)
        return fail(p_run->fp_err, QEL64_DBTOOL_ERR_FILE, "%s: cannot read the table: %s", p_run->pstr_file,
                    std::strerror(i_errno));
    if (i_found == 0) {
        std::fputs("OK: no findings\n", p_run->fp_out);
        return QEL64_DBTOOL_OK;
    }
    std::fprintf(p_run->fp_out, "%lld finding%s\n", i_found, i_found == 1 ? "" : "s");
    return QEL64_DBTOOL_NEGATIVE;
}

/* ---- The command table ----------------------------------------------------- */

static const Option s_dump_options[] = {
    {"--csv", QEL64_DBTOOL_DUMP_CSV, "a source table that compiles back to the same bytes", nullptr},
    {"--json", QEL64_DBTOOL_DUMP_JSON, "every record as JSON", nullptr},
    {nullptr, 0, nullptr, nullptr},
};

static const Option s_lookup_options[] = {
    {"--opcode", LOOKUP_OPCODE, "the forms with these opcode bytes", "FILE BYTE..."},
    {nullptr, 0, nullptr, nullptr},
};

// clang-format off
static const Command s_commands[] = {
    /* name          operands            min max dbs checked handler          help */
    {"verify",      "FILE",             1,  1, 1,  false, cmd_verify,      "check every invariant; prints OK or each violation", nullptr},
    {"lookup",      "FILE MNEMONIC...", 2, -1, 1,  true,  cmd_lookup,      "the forms of each mnemonic in chain order", s_lookup_options},
    {"dump",        "FILE",             1,  1, 1,  true,  cmd_dump,        "every record as an aligned table", s_dump_options},
    {"lint",        "FILE",             1,  1, 1,  true,  cmd_lint,        "duplicate forms, forms ordered by file order alone, impossible bytes", nullptr},
    {"stats",       "FILE",             1,  1, 1,  true,  cmd_stats,       "record count, mnemonics, longest chain, bucket load", nullptr},
    {"diff",        "OLD NEW",          2,  2, 2,  true,  cmd_diff,        "forms added, removed and changed, by mnemonic", nullptr},
    {"check-table", "TABLE",            1,  1, 0,  false, cmd_check_table, "source-table lines that compile but look mistaken", nullptr},
};
// clang-format on

static const Command *find_command(const char *pstr_name) {
    for (const Command &s_cmd : s_commands)
        if (std::strcmp(s_cmd.pstr_name, pstr_name) == 0)
            return &s_cmd;
    return nullptr;
}

static const Option *find_option(const Command *p_cmd, const char *pstr_name) {
    for (const Option *p_opt = p_cmd->p_options; p_opt != nullptr && p_opt->pstr_name != nullptr; p_opt++)
        if (std::strcmp(p_opt->pstr_name, pstr_name) == 0)
            return p_opt;
    return nullptr;
}

/* A left part too long for the column gets the help text on a line of its
 * own, at the column. */
static void usage_line(FILE *fp_out, const char *pstr_left, const char *pstr_help) {
    if (std::strlen(pstr_left) + 1 > HELP_COLUMN)
        std::fprintf(fp_out, "  %s\n  %-*s%s\n", pstr_left, HELP_COLUMN, "", pstr_help);
    else
        std::fprintf(fp_out, "  %-*s%s\n", HELP_COLUMN, pstr_left, pstr_help);
}

/* The usage lines of one command: its own and one per option. */
static void command_lines(FILE *fp_out, const Command *p_cmd) {
    char str_left[64];
    std::snprintf(str_left, sizeof str_left, "%s %s", p_cmd->pstr_name, p_cmd->pstr_operands);
    usage_line(fp_out, str_left, p_cmd->pstr_help);
    for (const Option *p_opt = p_cmd->p_options; p_opt != nullptr && p_opt->pstr_name != nullptr; p_opt++) {
        std::snprintf(str_left, sizeof str_left, "%s %s %s", p_cmd->pstr_name, p_opt->pstr_name,
                      p_opt->pstr_operands != nullptr ? p_opt->pstr_operands : p_cmd->pstr_operands);
        usage_line(fp_out, str_left, p_opt->pstr_help);
    }
}

static void print_usage(FILE *fp_out) {
    std::fputs("Usage: " TOOL " COMMAND [OPTION] FILE [OPERAND...]\n"
               "Reads an Intel 64 instruction database written by qelasm_compiler, or\n"
               "checks a source table for it. A FILE or TABLE named - is standard input.\n"
               "\n"
               "Commands:\n",
               fp_out);
    for (const Command &s_cmd : s_commands)
        command_lines(fp_out, &s_cmd);
    usage_line(fp_out, "COMMAND --help", "the usage of one command");
    usage_line(fp_out, "-h, --help", "show this text");
    usage_line(fp_out, "--version", "show the version");
    std::fputs("\n"
               "Exit status: 0 success; 1 the file cannot be read, is not a sound database,\n"
               "cannot be written as a source table, or standard output cannot be written;\n"
               "2 usage error; 3 a mnemonic or opcode not found (lookup), findings (lint,\n"
               "check-table) or differences (diff).\n",
               fp_out);
}

static void print_command_usage(FILE *fp_out, const Command *p_cmd) {
    std::fprintf(fp_out, "Usage: " TOOL " %s%s %s\n", p_cmd->pstr_name, p_cmd->p_options ? " [OPTION]" : "",
                 p_cmd->pstr_operands);
    command_lines(fp_out, p_cmd);
}

static bool is_help(const char *pstr_arg) {
    return std::strcmp(pstr_arg, "-h") == 0 || std::strcmp(pstr_arg, "--help") == 0;
}

/* Opens and checks the database p_run->pstr_file once ("-" reads standard
 * input) and refuses an unsound one for a checked command; the reader is
 * left open only on success. */
static int load(const Command *p_cmd, Run *p_run) {
    const char *pstr_path = p_run->pstr_file;
    if (std::strcmp(pstr_path, STDIN_OPERAND) == 0) {
        pstr_path = "/dev/stdin";
        p_run->pstr_file = STDIN_NAME;
    }
    errno = 0;
    int i_result = Qel64_Intel64_DBReader_OpenFile(&p_run->s_db, pstr_path);
    if (i_result != QEL64_DBREADER_OK)
        return file_error(p_run->fp_err, p_run->pstr_file, i_result, errno);
    p_run->i_check = Qel64_Intel64_DBReader_Check(&p_run->s_db, &p_run->s_report);
    int i_status = QEL64_DBTOOL_OK;
    if (p_cmd->b_checked && p_run->i_check != QEL64_DBREADER_OK && p_run->s_report.i_kept > 0) {
        char str_text[QEL64_DBREADER_FINDING_TEXT_MAX];
        Qel64_Intel64_DBReader_FormatFinding(&p_run->s_report.s_finding[0], str_text);
        i_status = fail(p_run->fp_err, QEL64_DBTOOL_ERR_FILE,
                        "%s: not a sound database: %s (%d violations; see '" TOOL " verify')",
                        p_run->pstr_file, str_text, p_run->s_report.i_findings);
    } else if (p_cmd->b_checked && p_run->i_check != QEL64_DBREADER_OK) {
        i_status = file_error(p_run->fp_err, p_run->pstr_file, p_run->i_check, 0);
    }
    if (i_status != QEL64_DBTOOL_OK)
        Qel64_Intel64_DBReader_Close(&p_run->s_db);
    return i_status;
}

/* Opens and checks the command's databases once each, then runs the
 * handler. A command that opens no database gets its operands as they are. */
static int run_command(const Command *p_cmd, Run *p_run) {
    if (p_cmd->i_databases == 0)
        return p_cmd->p_handler(p_run);
    int i_status = load(p_cmd, p_run);
    if (i_status != QEL64_DBTOOL_OK)
        return i_status;
    Run s_other = {};
    if (p_cmd->i_databases == 2) {
        s_other.pstr_file = p_run->pstr_args[0];
        s_other.fp_out = p_run->fp_out;
        s_other.fp_err = p_run->fp_err;
        p_run->pstr_args++;
        p_run->i_args--;
        i_status = load(p_cmd, &s_other);
        p_run->p_other = &s_other;
    }
    if (i_status == QEL64_DBTOOL_OK) {
        i_status = p_cmd->p_handler(p_run);
        if (p_run->p_other != nullptr)
            Qel64_Intel64_DBReader_Close(&s_other.s_db);
    }
    Qel64_Intel64_DBReader_Close(&p_run->s_db);
    return i_status;
}

/* A command on one file with its operands and option, as the public entry
 * points call it. */
static int run_named(const char *pstr_name, const char *pstr_file, int i_args, char **pstr_args, int i_option,
                     FILE *fp_out, FILE *fp_err) {
    Run s_run = {};
    s_run.pstr_file = pstr_file;
    s_run.i_args = i_args;
    s_run.pstr_args = pstr_args;
    s_run.i_option = i_option;
    s_run.fp_out = fp_out;
    s_run.fp_err = fp_err;
    return run_command(find_command(pstr_name), &s_run);
}

/* Everything after the command name: options, operands, their counts. */
static int parse_and_run(const Command *p_cmd, int argc, char **argv, FILE *fp_out, FILE *fp_err) {
    for (int i_arg = 2; i_arg < argc; i_arg++) {
        if (is_help(argv[i_arg])) {
            print_command_usage(fp_out, p_cmd);
            return QEL64_DBTOOL_OK;
        }
    }
    char **pstr_operands = static_cast<char **>(std::malloc(static_cast<size_t>(argc) * sizeof(char *)));
    if (pstr_operands == nullptr)
        return fail(fp_err, QEL64_DBTOOL_ERR_FILE, "%s",
                    Qel64_Intel64_DBReader_ResultText(QEL64_DBREADER_ERR_NOMEM));
    int i_operands = 0;
    const Option *p_given = nullptr;
    int i_status = QEL64_DBTOOL_OK;
    for (int i_arg = 2; i_arg < argc && i_status == QEL64_DBTOOL_OK; i_arg++) {
        const char *pstr_arg = argv[i_arg];
        if (pstr_arg[0] != '-' || pstr_arg[1] == '\0') {
            pstr_operands[i_operands++] = argv[i_arg];
            continue;
        }
        const Option *p_opt = find_option(p_cmd, pstr_arg);
        if (p_opt == nullptr)
            i_status = usage_error(fp_err, p_cmd, "unknown option", pstr_arg);
        else if (p_given != nullptr && p_given != p_opt)
            i_status = usage_error(fp_err, p_cmd, "conflicting options", pstr_arg);
        else
            p_given = p_opt;
    }
    /* Standard input can be read once. */
    int i_stdin = 0;
    for (int i_pos = 0; i_pos < i_operands && i_pos < p_cmd->i_databases; i_pos++)
        i_stdin += std::strcmp(pstr_operands[i_pos], STDIN_OPERAND) == 0;
    if (i_status == QEL64_DBTOOL_OK && i_stdin > 1)
        i_status = usage_error(fp_err, p_cmd, "standard input given twice for", p_cmd->pstr_name);
    if (i_status == QEL64_DBTOOL_OK) {
        if (i_operands == 0)
            i_status = usage_error(fp_err, p_cmd, "missing file name for", p_cmd->pstr_name);
        else if (i_operands < p_cmd->i_min)
            i_status = usage_error(fp_err, p_cmd, "too few arguments for", p_cmd->pstr_name);
        else if (p_cmd->i_max >= 0 && i_operands > p_cmd->i_max)
            i_status = usage_error(fp_err, p_cmd, "too many arguments for", p_cmd->pstr_name);
        else
            i_status = run_named(p_cmd->pstr_name, pstr_operands[0], i_operands - 1, pstr_operands + 1,
                                 p_given != nullptr ? p_given->i_value : 0, fp_out, fp_err);
    }
    std::free(pstr_operands);
    return i_status;
}

static int dispatch(int argc, char **argv, FILE *fp_out, FILE *fp_err) {
    if (argc < 2) {
        print_usage(fp_err);
        return QEL64_DBTOOL_ERR_USAGE;
    }
    const char *pstr_command = argv[1];
    if (is_help(pstr_command)) {
        print_usage(fp_out);
        return QEL64_DBTOOL_OK;
    }
    if (std::strcmp(pstr_command, "--version") == 0) {
        std::fputs(TOOL " " QEL64_DBTOOL_VERSION "\n", fp_out);
        return QEL64_DBTOOL_OK;
    }
    const Command *p_cmd = find_command(pstr_command);
    if (p_cmd == nullptr)
        return usage_error(fp_err, nullptr, "unknown command", pstr_command);
    return parse_and_run(p_cmd, argc, argv, fp_out, fp_err);
}

/* Where the tool's output ends: whatever the command did, the output is
 * flushed and checked, and a lost output is a failure. */
static int end_output(FILE *fp_out, FILE *fp_err, int i_status) {
    /* a write that failed before (a block of the dump) left its reason */
    int i_before = errno;
    errno = 0;
    bool b_lost = std::fflush(fp_out) != 0;
    int i_errno = errno != 0 ? errno : i_before;
    b_lost = std::ferror(fp_out) != 0 || b_lost;
    if (!b_lost)
        return i_status;
    if (i_errno != 0)
        return fail(fp_err, QEL64_DBTOOL_ERR_FILE, "cannot write standard output: %s",
                    std::strerror(i_errno));
    return fail(fp_err, QEL64_DBTOOL_ERR_FILE, "cannot write standard output");
}

int Qel64_Intel64_DBTool_Main(int argc, char **argv, FILE *fp_out, FILE *fp_err) {
    /* A reader that goes away (dump | head -1) or a file-size limit must end
     * as a write error of standard output with its message, not a silent
     * death. */
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    return end_output(fp_out, fp_err, dispatch(argc, argv, fp_out, fp_err));
}

/* ---- The commands as functions --------------------------------------------- */

int Qel64_Intel64_DBTool_Verify(const char *pstr_file, FILE *fp_out, FILE *fp_err) {
    return run_named("verify", pstr_file, 0, nullptr, 0, fp_out, fp_err);
}

int Qel64_Intel64_DBTool_Lookup(const char *pstr_file, int i_count, char **pstr_mnemonics, FILE *fp_out,
                                FILE *fp_err) {
    return run_named("lookup", pstr_file, i_count, pstr_mnemonics, 0, fp_out, fp_err);
}

int Qel64_Intel64_DBTool_Dump(const char *pstr_file, int i_format, FILE *fp_out, FILE *fp_err) {
    return run_named("dump", pstr_file, 0, nullptr, i_format, fp_out, fp_err);
}

int Qel64_Intel64_DBTool_Lint(const char *pstr_file, FILE *fp_out, FILE *fp_err) {
    return run_named("lint", pstr_file, 0, nullptr, 0, fp_out, fp_err);
}

int Qel64_Intel64_DBTool_Diff(const char *pstr_old, const char *pstr_new, FILE *fp_out, FILE *fp_err) {
    char *pstr_args[] = {const_cast<char *>(pstr_new)};
    return run_named("diff", pstr_old, 1, pstr_args, 0, fp_out, fp_err);
}

int Qel64_Intel64_DBTool_Stats(const char *pstr_file, FILE *fp_out, FILE *fp_err) {
    return run_named("stats", pstr_file, 0, nullptr, 0, fp_out, fp_err);
}
