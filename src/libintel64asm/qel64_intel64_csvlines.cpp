/* qel64_intel64_csvlines.cpp - the line rule shared by both passes over the
 * source, and the counting pass.
 *
 * A line is what one fgets into a 512-byte buffer would take: the bytes up to
 * and including the next newline, or the next 511 bytes when none of them is
 * a newline, or what is left at the end. The reader keeps large blocks of the
 * source and slides the unread tail to the front before a line could cross
 * the block's end, so a line is always contiguous and never copied. */
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_csvlines.h"

#define QEL64_LINE_MAX QEL64_CSV_LINE_MAX

int Qel64_Intel64_LineReader_Init(Qel64_Intel64_LineReader *p_reader, FILE *fp_src) {
    p_reader->fp_src = fp_src;
    p_reader->i_pos = 0;
    p_reader->i_end = 0;
    p_reader->i_eof = 0;
    p_reader->i_error = 0;
    p_reader->i_physline = 1;
    p_reader->i_lineno = 0;
    /* One byte more than a block for the zero byte after the valid ones. */
    p_reader->str_block = static_cast<char *>(std::malloc(QEL64_LINEREADER_BLOCK + 1));
    if (p_reader->str_block == nullptr) {
        p_reader->i_error = ENOMEM;
        p_reader->i_eof = 1;
        return -1;
    }
    return 0;
}

int Qel64_Intel64_LineReader_End(Qel64_Intel64_LineReader *p_reader) {
    std::free(p_reader->str_block);
    p_reader->str_block = nullptr;
    return 0;
}

static void refill(Qel64_Intel64_LineReader *p_reader) {
    size_t i_rest = p_reader->i_end - p_reader->i_pos;
    if (p_reader->i_pos > 0 && i_rest > 0)
        std::memmove(p_reader->str_block, p_reader->str_block + p_reader->i_pos, i_rest);
    p_reader->i_pos = 0;
    p_reader->i_end = i_rest;
    size_t i_want = QEL64_LINEREADER_BLOCK - i_rest;
    errno = 0;
    size_t i_got = std::fread(p_reader->str_block + i_rest, 1, i_want, p_reader->fp_src);
    p_reader->i_end += i_got;
    p_reader->str_block[p_reader->i_end] = '\0';
    if (i_got < i_want) {
        /* A short read means the end of the source or a read error; either
         * way the stream yields nothing more. */
        if (std::ferror(p_reader->fp_src))
            p_reader->i_error = errno != 0 ? errno : EIO;
        p_reader->i_eof = 1;
    }
}

size_t Qel64_Intel64_CsvLineLength(const char *pstr_line, size_t i_left) {
    size_t i_max = i_left < QEL64_LINE_MAX ? i_left : QEL64_LINE_MAX;
    const char *pstr_newline = static_cast<const char *>(std::memchr(pstr_line, '\n', i_max));
    return pstr_newline != nullptr ? static_cast<size_t>(pstr_newline - pstr_line) + 1 : i_max;
}

int Qel64_Intel64_LineReader_Next(Qel64_Intel64_LineReader *p_reader, const char **pstr_line) {
    if (p_reader->i_end - p_reader->i_pos < QEL64_LINE_MAX && !p_reader->i_eof)
        refill(p_reader);
    size_t i_avail = p_reader->i_end - p_reader->i_pos;
    if (i_avail == 0)
        return 0;
    const char *pstr_start = p_reader->str_block + p_reader->i_pos;
    size_t i_len = Qel64_Intel64_CsvLineLength(pstr_start, i_avail);
    p_reader->i_pos += i_len;
    p_reader->i_lineno = p_reader->i_physline;
    if (pstr_start[i_len - 1] == '\n')
        p_reader->i_physline++;
    *pstr_line = pstr_start;
    return static_cast<int>(i_len);
}

/* The newlines of str_text[0 .. i_len-1], 64 bytes at a time: pfn_line is
 * called with the offset of each in turn. */
template <typename F> static void each_newline(const char *str_text, size_t i_len, F pfn_line) {
    size_t i_pos = 0;
#ifdef __SSE2__
    const __m128i s_newline = _mm_set1_epi8('\n');
    auto mask16 = [&](size_t i_at) {
        __m128i s_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(str_text + i_at));
        return static_cast<std::uint64_t>(
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(s_bytes, s_newline))));
    };
    for (; i_pos + 64 <= i_len; i_pos += 64) {
        std::uint64_t u_mask = mask16(i_pos) | (mask16(i_pos + 16) << 16) | (mask16(i_pos + 32) << 32) |
                               (mask16(i_pos + 48) << 48);
        for (; u_mask != 0; u_mask &= u_mask - 1)
            pfn_line(i_pos + static_cast<size_t>(__builtin_ctzll(u_mask)));
    }
#endif
    for (; i_pos < i_len; i_pos++)
        if (str_text[i_pos] == '\n')
            pfn_line(i_pos);
}

/* A block is split by scanning it for newlines, not a line at a time: each
 * newline ends a line, and a run of more than QEL64_LINE_MAX bytes without
 * one is cut into pieces of QEL64_LINE_MAX. */
size_t Qel64_Intel64_SplitCsvBlock(const char *str_text, size_t i_len, bool b_end,
                                   Qel64_CsvBlockLines *p_lines) {
    size_t i_start = 0; /* start of the line being split */
    size_t i_data = 0;
    size_t i_newlines = 0;
    auto take_piece = [&](size_t i_piece) {
        i_data += str_text[i_start] != '#';
        i_start += i_piece;
    };
    each_newline(str_text, i_len, [&](size_t i_at) {
        /* a line of i_at + 1 - i_start bytes, the newline included */
        while (i_at + 1 - i_start > QEL64_LINE_MAX)
            take_piece(QEL64_LINE_MAX);
        take_piece(i_at + 1 - i_start);
        i_newlines++;
    });
    while (i_len - i_start >= QEL64_LINE_MAX)
        take_piece(QEL64_LINE_MAX);
    if (b_end && i_start < i_len)
        take_piece(i_len - i_start);
    p_lines->i_data = i_data;
    p_lines->i_newlines = i_newlines;
    return i_start;
}

/* The counting pass splits whole blocks (Qel64_Intel64_SplitCsvBlock); the
 * tail after the last whole line moves to the front before the next read. */
int Qel64_Intel64_CountCsvLines(FILE *fp_src) {
    Qel64_Intel64_LineReader s_reader;
    Qel64_Intel64_LineReader_Init(&s_reader, fp_src);
    long long i_count = 0;
    while (s_reader.i_error == 0 && i_count <= QEL64_CSV_MAX_LINES) {
        if (!s_reader.i_eof)
            refill(&s_reader);
        Qel64_CsvBlockLines s_lines;
        size_t i_cut =
            Qel64_Intel64_SplitCsvBlock(s_reader.str_block + s_reader.i_pos, s_reader.i_end - s_reader.i_pos,
                                        s_reader.i_eof != 0, &s_lines);
        i_count += static_cast<long long>(s_lines.i_data);
        if (s_reader.i_eof)
            break;
        s_reader.i_pos += i_cut;
    }
    Qel64_Intel64_LineReader_End(&s_reader);
    if (s_reader.i_error != 0) {
        errno = s_reader.i_error;
        return -1;
    }
    /* Records are named by int indexes; a count past that is refused. */
    if (i_count > QEL64_CSV_MAX_LINES)
        return QEL64_CSV_TOO_MANY_LINES;
    errno = 0;
    if (std::fseek(fp_src, 0, SEEK_SET) != 0) {
        if (errno == 0)
            errno = ESPIPE;
        return -1;
    }
    std::clearerr(fp_src);
    return static_cast<int>(i_count);
}

int Qel64_Intel64_GetCsvLines(FILE *fp_src) {
    int i_csvlines = Qel64_Intel64_CountCsvLines(fp_src);
    if (i_csvlines >= 0)
        std::printf(" CSV Data Lines = %d\n", i_csvlines);
    return i_csvlines;
}
