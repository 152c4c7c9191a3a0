/* qel64_intel64_csvlines.h - the line rule over a block of the source
 * (private to the library).
 *
 * The counting pass and the record reader split the source alike (see
 * Qel64_Intel64_LineReader_Next): a line ends after its newline, or after
 * QEL64_CSV_LINE_BUFFER - 1 bytes that hold none. Every newline ends a line,
 * so the bytes after one always start a line: a block that starts there can
 * be split on its own, by any thread, and cut where its last whole line
 * ends. */
#ifndef QEL64_INTEL64_CSVLINES_H
#define QEL64_INTEL64_CSVLINES_H

#include <cstddef>

/* The longest line: the bytes one fgets into a 512-byte buffer takes. */
#define QEL64_CSV_LINE_MAX (QEL64_CSV_LINE_BUFFER - 1)

/* What a block holds before its cut. */
struct Qel64_CsvBlockLines {
    size_t i_data;     /* data lines (lines whose first byte is no '#') */
    size_t i_newlines; /* newlines, for the line numbers after the block */
};

/* Splits str_text[0 .. i_len-1], which starts at the start of a line, by the
 * line rule and returns the end of its last whole line: a line is whole when
 * it ends in its newline or fills QEL64_CSV_LINE_MAX bytes, and at the end of
 * the source (b_end) the bytes left after the last one are a line too. The
 * bytes after the cut are fewer than QEL64_CSV_LINE_MAX and hold no newline. */
size_t Qel64_Intel64_SplitCsvBlock(const char *str_text, size_t i_len, bool b_end,
                                   Qel64_CsvBlockLines *p_lines);

/* The length of the line at pstr_line, of which i_left bytes are left in
 * its block: up to its newline within QEL64_CSV_LINE_MAX bytes, else
 * QEL64_CSV_LINE_MAX bytes or what is left. */
size_t Qel64_Intel64_CsvLineLength(const char *pstr_line, size_t i_left);

#endif
