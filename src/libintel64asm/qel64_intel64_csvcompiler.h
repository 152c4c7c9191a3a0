/* qel64_intel64_csvcompiler.h - the CSV instruction table compiler.
 *
 * Phase 1 reads the data lines of a comma-separated table into one
 * Qel64_Intel64db_FileRecord each; Phase 2 links the forms of each mnemonic
 * into a chain by falling priority, spreads the chain heads over the 69 hash
 * buckets and prints the link listing; the driver then writes the database.
 * Every function returns an integer: a value, a code, or 0 for success. */
#ifndef QEL64_INTEL64_CSVCOMPILER_H
#define QEL64_INTEL64_CSVCOMPILER_H

#include <cstddef>
#include <cstdio>

#include "qel64_intel64_dbfile.h"
#include "qel64_types.h"

#define QEL64_CSVCOMPILER_VERSION "1.0.0"
#define QEL64_CSVCOMPILER_DEFAULT_OUTPUT "qel64_intel64db.bin"
#define QEL64_CSVCOMPILER_NAME_BUFFER 256 /* 255 characters and a zero byte */

#define QEL64_CSV_LINE_BUFFER 512 /* one line read takes at most 511 bytes */
#define QEL64_CSV_METHOD_CHARS 6  /* a method keyword is looked up on 6 chars */
#define QEL64_CSV_SIZE_CHARS 4    /* a size keyword is looked up on 4 chars */

#define QEL64_KEYWORD_NOT_FOUND 0xFFFF

/* ---- The columns of a data line ------------------------------------------
 * Numbered from 1 as the "Missing Column" error lines count them. A data
 * line needs the 24 columns below; column 1 is never read and column 25 on
 * (a description) is ignored, so that column 24 is not followed directly by
 * the newline. The record reader reads them in this order and the CSV writer
 * writes them in this order. */
enum Qel64_Intel64_CsvColumn {
    QEL64_CSV_COL_TAG = 1, /* any text; the writer puts the record index */
    QEL64_CSV_COL_PREFIX,  /* hex */
    QEL64_CSV_COL_REX,     /* hex */
    QEL64_CSV_COL_OPCODES, /* decimal */
    QEL64_CSV_COL_OPCODE1, /* hex */
    QEL64_CSV_COL_OPCODE2, /* hex */
    QEL64_CSV_COL_OPCODE3, /* hex */
    QEL64_CSV_COL_MOD,     /* decimal, low 8 bits (-1: any) */
    QEL64_CSV_COL_REG,     /* decimal, low 8 bits */
    QEL64_CSV_COL_RM,      /* decimal, low 8 bits */
    QEL64_CSV_COL_FPU,     /* hex */
    QEL64_CSV_COL_BITS,    /* decimal, low 8 bits */
    QEL64_CSV_COL_MNEMONIC,
    QEL64_CSV_COL_OPTION,   /* decimal, low 8 bits */
    QEL64_CSV_COL_OPERANDS, /* decimal */
    QEL64_CSV_COL_DEST_METHOD,
    QEL64_CSV_COL_DEST_SIZE,
    QEL64_CSV_COL_SRC_METHOD,
    QEL64_CSV_COL_SRC_SIZE,
    QEL64_CSV_COL_THIRD_METHOD,
    QEL64_CSV_COL_THIRD_SIZE,
    QEL64_CSV_COL_DUP,      /* "-" sets the duplication flag */
    QEL64_CSV_COL_PRIORITY, /* decimal */
    QEL64_CSV_COL_RESTRICT, /* the whole text d64 or f64, else none */
    QEL64_CSV_COL_END,      /* the first ignored column */
    QEL64_CSV_COLUMNS = QEL64_CSV_COL_RESTRICT
};
static_assert(QEL64_CSV_COLUMNS == 24, "a data line has 24 columns");

/* Results of Qel64_Intel64_CsvCompiler_ReadCSVRecord. 1 to 6 name the
 * operand keyword that no table holds, in column order: the code of column
 * c is c - QEL64_CSV_COL_OPERANDS. */
#define QEL64_CSV_OK 0
#define QEL64_CSV_ERR_DEST_METHOD 1
#define QEL64_CSV_ERR_DEST_SIZE 2
#define QEL64_CSV_ERR_SRC_METHOD 3
#define QEL64_CSV_ERR_SRC_SIZE 4
#define QEL64_CSV_ERR_OPTION_METHOD 5
#define QEL64_CSV_ERR_OPTION_SIZE 6
#define QEL64_CSV_ERR_MISSING_COLUMN 7 /* fewer than 24 columns */
#define QEL64_CSV_ERR_INSTRUCTION 8    /* mnemonic byte from 0x80 up */
#define QEL64_CSV_ERR_SOURCE_CHANGED 9 /* pass 2 disagrees with pass 1 */
#define QEL64_CSV_ERR_READ 10          /* the source could not be read */
static_assert(QEL64_CSV_ERR_DEST_METHOD == QEL64_CSV_COL_DEST_METHOD - QEL64_CSV_COL_OPERANDS &&
                  QEL64_CSV_ERR_OPTION_SIZE == QEL64_CSV_COL_THIRD_SIZE - QEL64_CSV_COL_OPERANDS,
              "a keyword error code is its column number less the operands column");

/* Flags of Qel64_Intel64_CsvCompiler_CompileWith. QUIET leaves out the
 * progress lines, the count line and the listing: only the error lines are
 * printed. */
#define QEL64_COMPILE_QUIET 1

/* Results of Qel64_Intel64_CsvCompiler_Compile and exit statuses. */
#define QEL64_COMPILE_OK 0
#define QEL64_COMPILE_ERR_INPUT 1  /* source, allocation or table error */
#define QEL64_COMPILE_ERR_OUTPUT 2 /* output not created or not written */

/* Prints one error line on standard output: "  Compile Error" followed by
 * the formatted text and a newline. Every compile error goes through here,
 * and the first one of a run is kept, so that it can be repeated on standard
 * error when standard output fails. An error line holds at most two file
 * names of 255 characters and short texts, so it always fits
 * QEL64_ERROR_LINE_MAX bytes. Returns 0. */
#define QEL64_ERROR_LINE_MAX 1024
int Qel64_Intel64_CsvCompiler_PrintError(const char *pstr_format, ...) __attribute__((format(printf, 1, 2)));

/* ---- Line reader ----------------------------------------------------------
 * Both passes split the source alike: one line is the bytes up to and
 * including the next newline, or the next 511 bytes when none of them is a
 * newline, or what is left at the end. A line whose first byte is '#' is a
 * comment; every other line, a lone newline included, is a data line. The
 * reader buffers large blocks so that a line is always contiguous. */
#define QEL64_LINEREADER_BLOCK (256 * 1024)

struct Qel64_Intel64_LineReader {
    FILE *fp_src;
    size_t i_pos; /* start of the unread bytes in str_block */
    size_t i_end; /* end of the valid bytes in str_block */
    int i_eof;    /* the stream has no more bytes */
    int i_error;  /* errno of a failed read, or 0 */
    /* Line numbers count newlines, which a source may hold more than 2^31
     * of (comment lines are not limited), so they are 64-bit. */
    long long i_physline; /* 1-based line number of the next line */
    long long i_lineno;   /* 1-based line number of the line last taken */
    char *str_block;      /* QEL64_LINEREADER_BLOCK bytes on the heap and one more, or nullptr;
                           * a zero byte follows the valid bytes */
};

/* Starts reading fp_src at its current position and allocates the block
 * (too large for the stack of a small thread). Returns 0, or -1 with i_error
 * set to ENOMEM, after which Next gives no line. Every Init is paired with
 * an End. */
int Qel64_Intel64_LineReader_Init(Qel64_Intel64_LineReader *p_reader, FILE *fp_src);

/* Frees the block. Returns 0. */
int Qel64_Intel64_LineReader_End(Qel64_Intel64_LineReader *p_reader);

/* Takes the next line: *pstr_line points to its bytes inside the reader and
 * the result is its length (1 to 511); 0 when no line is left, either at the
 * end of the source or after a read error (then i_error is set). The line is
 * valid until the next call; the bytes after it are the next line's, up to a
 * zero byte after the last one read, so that a scan that stops at a zero
 * byte, a comma or a newline may read past the line's end but never past
 * the block. */
int Qel64_Intel64_LineReader_Next(Qel64_Intel64_LineReader *p_reader, const char **pstr_line);

/* Counting pass: the number of data lines of fp_src, which stands at its
 * start, leaving the stream rewound; prints nothing. Returns -1 with errno
 * set when the source cannot be read or rewound, and
 * QEL64_CSV_TOO_MANY_LINES when it holds more data lines than records can
 * be named by an int index (QEL64_CSV_MAX_LINES). */
#define QEL64_CSV_TOO_MANY_LINES (-2)
#define QEL64_CSV_MAX_LINES 2147483646 /* INT_MAX - 1 */
int Qel64_Intel64_CountCsvLines(FILE *fp_src);

/* The counting pass with its console line: Qel64_Intel64_CountCsvLines, and
 * after a good count " CSV Data Lines = %d" on standard output. */
int Qel64_Intel64_GetCsvLines(FILE *fp_src);

/* ---- Field converters ---------------------------------------------------- */

/* Hex text to a byte: digits 0-9 and a-f only, the last two count; any other
 * byte, the empty text included, gives 0xFF. */
Byte qel64_asm64compiler_conv_str2hex(const char *str_src);

/* Decimal text to a 32-bit value: an optional leading '-', then the leading
 * digits, wrapping modulo 2^32; the first non-digit ends the number. */
int qel64_asm64compiler_conv_str2int(const char *str_src);

/* ---- Operand keyword tables ----------------------------------------------
 * Whole-text, case-sensitive lookups; 0xFFFF for a text no table holds. */
Word Qel64_Intel64_CsvCompiler_CompileMethodType(const char *pstr_method);
Word qel64_asm64compiler_compile_sizetype(const char *pstr_size);

/* Reverse lookups for tools that show a record: the keyword of a code, or
 * NULL. The size code 0x4000 is shared by h, r and t and gives "h". */
const char *Qel64_Intel64_CsvCompiler_MethodKeyword(Word w_methodtype);
const char *qel64_asm64compiler_sizetype_keyword(Word w_datasize);

/* ---- Record reader --------------------------------------------------------
 * Phase 1: fills p_dbrec[0 .. i_csvlines-1], which is zero-filled, from the
 * data lines of fp_src, which stands at its start; every record read leaves
 * with i_link and i_search at -2. On the first faulty line prints its
 * "  Compile Error" line and a pointer to the source line, and returns its
 * code (see above); the records from that line on are left as its general
 * read stores them and zero after it. str_src_filename is used in that
 * pointer only. A large table is converted by reader threads while this
 * one reads the source; what is stored and printed is the same with any
 * number of them. */
int Qel64_Intel64_CsvCompiler_ReadCSVRecordFrom(Qel64_Intel64db_FileRecord *p_dbrec, FILE *fp_src,
                                                int i_csvlines, const char *str_src_filename);
/* The same with i_threads reader threads (0 to 4; 0: this thread converts
 * the lines itself), however many processors there are. */
int Qel64_Intel64_CsvCompiler_ReadCSVRecordThreads(Qel64_Intel64db_FileRecord *p_dbrec, FILE *fp_src,
                                                   int i_csvlines, const char *str_src_filename,
                                                   int i_threads);
int Qel64_Intel64_CsvCompiler_ReadCSVRecord(Qel64_Intel64db_FileRecord *p_dbrec, FILE *fp_src,
                                            int i_csvlines);

/* ---- Record writer --------------------------------------------------------
 * The record reader's inverse: a record as a data line that reads back to the
 * same record (links aside, which Phase 2 sets). Column 1 carries i_num and
 * column 25 an "x", so that column 24 is not followed by the newline. */

/* Why p_rec, a record of a checked database, has no such line (an operand
 * code in no keyword table), or nullptr when it has one. The check already
 * refuses what else no column can hold (a comma or newline in the mnemonic). */
const char *Qel64_Intel64_CsvCompiler_CSVRecordProblem(const Qel64_Intel64db_FileRecord *p_rec);

/* Both formatters write one line, newline included, into str_out, which holds
 * QEL64_CSV_WRITE_LINE_MAX bytes, and return its length. */
#define QEL64_CSV_WRITE_LINE_MAX QEL64_CSV_LINE_BUFFER

/* The comment line that names the columns. */
int Qel64_Intel64_CsvCompiler_FormatCSVHeader(char *str_out);

/* The name of column i_column in that line ("prefix", "restrict", ...);
 * "" outside QEL64_CSV_COL_TAG to QEL64_CSV_COL_END. */
const char *Qel64_Intel64_CsvCompiler_ColumnName(int i_column);

/* The data line of p_rec, a record for which CSVRecordProblem gives nullptr. */
int Qel64_Intel64_CsvCompiler_FormatCSVRecord(const Qel64_Intel64db_FileRecord *p_rec, char *str_out);

/* ---- Phase 2 --------------------------------------------------------------
 * Links the forms of each mnemonic: a stable sort by falling i_priority,
 * i_link to the next form or -1, i_search -3 on each head and -1 on every
 * other form. Expects every record as the reader leaves it (links at -2).
 * Returns 0, or -1 when the working memory cannot be allocated. */
int Qel64_Intel64_CsvCompiler_LinkFileRecord(Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines);

/* Stores every record's b_hash, fills the 69-entry table pi_hash_start with
 * the smallest head index of each bucket (or -1) and chains the heads of a
 * bucket through i_search by rising index; the last keeps -3. Returns 0. */
int Qel64_Intel64_CsvCompiler_CalcRecordHash(Qel64_Intel64db_FileRecord *p_dbrec, int *pi_hash_start,
                                             int i_csvlines);

/* LinkFileRecord and then CalcRecordHash for records as the record reader
 * leaves them (zero-padded mnemonics without bytes from 0x80 up, links at
 * -2), with the same result, in passes that read and write the record array
 * in order only. Working memory: 5 bytes a record and a table of 8-byte
 * slots, 512 KiB for up to 32 768 mnemonics, else at least two a record, of
 * which only the pages that hold a mnemonic are mapped (16 MiB for a million
 * one-form mnemonics); then 4 bytes a record, and 8 for each form of a
 * mnemonic of two or more forms and for each of its largest one. Returns 0,
 * or -1 when the working memory cannot be allocated (the records are then
 * left half done). */
int Qel64_Intel64_CsvCompiler_LinkAndHash(Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines,
                                          int *pi_hash_start);

/* Prints one listing line per record on standard output:
 * "%3d : %10s (%3d : %2d)> %4d : %4d" with i_num, the mnemonic (at most 20
 * bytes), i_priority, b_hash, i_link and i_search. Returns 0. */
int Qel64_Intel64_CsvCompiler_Debug_PrintLink(const Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines);

/* Formats the listing line of one record into str_out, which holds at least
 * QEL64_LISTING_LINE_MAX bytes; returns its length, newline included. */
#define QEL64_LISTING_LINE_MAX 96
int Qel64_Intel64_CsvCompiler_FormatLinkLine(const Qel64_Intel64db_FileRecord *p_dbrec, char *str_out);

/* ---- Driver ----------------------------------------------------------------
 * Phase 1 and Phase 2 over an open source: on success *pp_dbrec holds the
 * malloc'ed array of *pi_csvlines records (the caller frees it) and
 * pi_hash_start the table. Returns QEL64_COMPILE_OK or QEL64_COMPILE_ERR_INPUT
 * after printing the error. */
int Qel64_Intel64_CsvCompiler_CompileStream(FILE *fp_src, const char *str_src_filename,
                                            Qel64_Intel64db_FileRecord **pp_dbrec, int *pi_csvlines,
                                            int *pi_hash_start);

/* Writes the whole database to fp_dest (header, records, table) and stops
 * at the first block that is not written completely. Returns 0, or -1 with
 * errno telling why; the caller, which knows the file's name, prints the
 * error line. */
int Qel64_Intel64_CsvCompiler_WriteDatabase(FILE *fp_dest, const Qel64_Intel64db_FileRecord *p_dbrec,
                                            int i_csvlines, const int *pi_hash_start);

/* Compiles str_src_filename into str_dest_filename. The database is written
 * to a temporary file beside the output and renamed over it only once it is
 * complete, so a failed compile leaves an existing output as it was; the
 * new file keeps the old one's owner, group and mode where the process may
 * set them. SIGINT, SIGTERM and SIGHUP remove the temporary file before
 * they end the process. An output that is not a regular file (a device, a
 * FIFO, a pipe named /dev/stdout or /dev/fd/N) is written directly, and an
 * output that is the source itself is refused before anything is read.
 * Returns QEL64_COMPILE_OK, QEL64_COMPILE_ERR_INPUT or
 * QEL64_COMPILE_ERR_OUTPUT. */
int Qel64_Intel64_CsvCompiler_Compile(const char *str_dest_filename, const char *str_src_filename);

/* Qel64_Intel64_CsvCompiler_Compile with QEL64_COMPILE_ flags (0 for none). */
int Qel64_Intel64_CsvCompiler_CompileWith(const char *str_dest_filename, const char *str_src_filename,
                                          int i_flags);

/* The command line: qelasm_compiler [options] SrcFileName [OutputFileName].
 * Options come before the source only (-q/--quiet, -h/--help, --version;
 * "--" ends them), so that no argument after the source is read as one.
 * Returns the exit status. */
int Qel64_Intel64_CsvCompiler_Main(int argc, char **argv);

#endif
