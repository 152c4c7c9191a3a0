/* qel64_intel64_dbtool.h - the commands of qelasm_dbtool over the database
 * reader. Every command writes its results to fp_out and its error lines to
 * fp_err, and returns the tool's exit status. Each command function opens
 * and checks the file as the command line does; only Main flushes and checks
 * fp_out at the end. */
#ifndef QEL64_INTEL64_DBTOOL_H
#define QEL64_INTEL64_DBTOOL_H

#include <cstdio>

#include "qel64_intel64_dbreader.h"

#define QEL64_DBTOOL_VERSION "1.0.0"

/* Exit statuses. */
#define QEL64_DBTOOL_OK 0
#define QEL64_DBTOOL_ERR_FILE 1  /* unreadable, unsound or not expressible; output lost */
#define QEL64_DBTOOL_ERR_USAGE 2 /* bad command line */
#define QEL64_DBTOOL_NEGATIVE 3  /* sound file; a mnemonic not found, findings or differences */

/* verify FILE: "OK: N records, M mnemonics", or one line per violation. */
int Qel64_Intel64_DBTool_Verify(const char *pstr_file, FILE *fp_out, FILE *fp_err);

/* lookup FILE MNEMONIC...: the forms of each mnemonic in chain order. */
int Qel64_Intel64_DBTool_Lookup(const char *pstr_file, int i_count, char **pstr_mnemonics, FILE *fp_out,
                                FILE *fp_err);

#define QEL64_DBTOOL_DUMP_TABLE 0
#define QEL64_DBTOOL_DUMP_CSV 1
#define QEL64_DBTOOL_DUMP_JSON 2
int Qel64_Intel64_DBTool_Dump(const char *pstr_file, int i_format, FILE *fp_out, FILE *fp_err);

/* The line of one record in dump's table and the element of one record in
 * dump --json's "forms" array (the comma before it unless b_first, the
 * newline and indent, the object); both write into str_out, which holds
 * QEL64_DBTOOL_LINE_MAX bytes, and return the length. */
#define QEL64_DBTOOL_LINE_MAX 1024
int Qel64_Intel64_DBTool_FormatDumpLine(const Qel64_Intel64db_FileRecord *p_rec, char *str_out);
int Qel64_Intel64_DBTool_FormatJsonForm(const Qel64_Intel64db_FileRecord *p_rec, bool b_first, char *str_out);

/* Writes the records of a checked database as a source table in the
 * compiler's format that compiles back to the same bytes (the record
 * writer's lines under its column comment). Every record is tested first;
 * when one cannot be written as a source line nothing goes to fp_out, one
 * line naming it goes to fp_err, and the result is QEL64_DBTOOL_ERR_FILE. */
int Qel64_Intel64_DBTool_WriteCsv(const Qel64_Intel64db_Reader *p_db, const char *pstr_file, FILE *fp_out,
                                  FILE *fp_err);

/* lint FILE: duplicate forms and ties that rest on file order. */
int Qel64_Intel64_DBTool_Lint(const char *pstr_file, FILE *fp_out, FILE *fp_err);

/* check-table TABLE: reads the source table fp_src as the compiler does and
 * writes to fp_out one "NAME:LINE:COL: warning: ..." line for each text that
 * compiles but almost surely means something else (upper-case or 0x hex,
 * read as 0xFF; a restriction keyword directly followed by the newline, read
 * as none; a keyword with spaces around it; a column count other than 25;
 * a blank line; a byte-order mark; ...), and an "error:" line for each that
 * the compiler refuses, so that the compiler takes the table exactly when
 * there is no error line. Returns the number of findings with the errors
 * among them in *pi_errors, or -1 with *pi_errno set when the table cannot
 * be read. */
long long Qel64_Intel64_DBTool_CheckTableStream(FILE *fp_src, const char *pstr_name, FILE *fp_out,
                                                long long *pi_errors, int *pi_errno);

/* diff OLD NEW: the forms added, removed and changed, matched by mnemonic
 * and content, never by record index, and each mnemonic whose chain ranks
 * its forms in another order; status QEL64_DBTOOL_NEGATIVE when there is
 * any difference. */
int Qel64_Intel64_DBTool_Diff(const char *pstr_old, const char *pstr_new, FILE *fp_out, FILE *fp_err);

/* stats FILE: counts, the longest chain and the bucket load chart. */
int Qel64_Intel64_DBTool_Stats(const char *pstr_file, FILE *fp_out, FILE *fp_err);

/* The bar of a bucket of i_count mnemonics in the stats chart, whose
 * largest bucket holds i_max (0 <= i_count <= i_max): one mark per mnemonic
 * when i_max fits the 50-mark width, else scaled to it, rounded up. */
int Qel64_Intel64_DBTool_BarLength(int i_count, int i_max);

/* The whole command line: finds the command in the tool's command table,
 * runs it, then flushes and checks fp_out (a failure is a line on fp_err and
 * QEL64_DBTOOL_ERR_FILE). It sets SIGPIPE and SIGXFSZ to be ignored, so that
 * a closed pipe or a file-size limit is such a failure. */
int Qel64_Intel64_DBTool_Main(int argc, char **argv, FILE *fp_out, FILE *fp_err);

#endif
