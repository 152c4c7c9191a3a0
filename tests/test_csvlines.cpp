/* test_csvlines.cpp - the line rule shared by both passes and the counting
 * pass, through the library on temporary streams. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "qel64_intel64_csvcompiler.h"
#include "test_support.h"

namespace {

using qel64test::Stream;

/* ---- Counting pass ------------------------------------------------------ */

TEST(LineCount, CountsDataLinesByTheLineRule) {
    // Lengths on either side of the limit: a piece holds at most 511 bytes with its newline, so
    // 510 characters and a newline fit in one piece, while 511 characters push the newline into a
    // second.
    const std::string x510(510, 'x'), x511(511, 'x');
    const struct {
        const char *pstr_what;
        std::string str_source;
        // Counts pieces that do not start with '#', not whole lines. A 600-character comment gives
        // 1: its first 511 bytes are skipped, but the remaining 89 characters and the newline form
        // a piece that starts with 'x'.
        int i_count;
    } k_cases[] = {
        {"empty source", "", 0},
        {"last line without newline", "a,b\nc", 2},
        {"single line without newline", "a", 1},
        {"comment only", "# one\n#two\n", 0},
        {"comment then data", "#c\nx\n", 1},
        {"space before #", " #x\n", 1},
        {"# later in the line", "x#\n", 1},
        {"blank lines", "\n\n\n", 3},
        {"carriage return", "x\r\n\r\n", 2},
        {"carriage returns alone end no line", "a\rb\rc\r", 1},
        {"510 characters", x510 + "\n", 1},
        {"511 characters: a second piece of the newline alone", x511 + "\n", 2},
        {"1021 characters", std::string(1021, 'x') + "\n", 2},
        {"1022 characters", std::string(1022, 'x') + "\n", 3},
        {"511-character comment", "#" + x510 + "\n", 1},
        {"600-character comment", "#" + std::string(599, 'x') + "\n", 1},
        {"1022-character comment", "#" + std::string(1021, 'x') + "\n", 2},
        {"tail piece starting with #", x511 + "#tail\n", 1},
        {"600 characters, no newline at the end", std::string(600, 'x'), 2},
        {"511 characters, no newline at the end", x511, 1},
        {"mixed", "#h\n1\n\n#\n 2\n#x\n3", 4},
    };
    for (const auto &c : k_cases) {
        FILE *fp = Stream(c.str_source);
        ASSERT_NE(fp, nullptr);
        // The counting pass also prints its result, so stdout is captured around the call and
        // compared as a whole; an extra line of output would fail the test.
        testing::internal::CaptureStdout();
        int i_count = Qel64_Intel64_GetCsvLines(fp);
        fflush(stdout);
        std::string str_out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(i_count, c.i_count) << c.pstr_what;
        EXPECT_EQ(str_out, " CSV Data Lines = " + std::to_string(c.i_count) + "\n") << c.pstr_what;
        /* Rewound with the end-of-file state cleared: the whole source again. */
        EXPECT_EQ(ftell(fp), 0) << c.pstr_what;
        // Has to be checked before the read loop below, which sets the end-of-file state again.
        EXPECT_EQ(feof(fp), 0) << c.pstr_what;
        std::string str_again;
        // An int, so that EOF stays distinct from the byte 0xFF.
        int ch;
        while ((ch = fgetc(fp)) != EOF)
            str_again += static_cast<char>(ch);
        EXPECT_EQ(str_again, c.str_source) << c.pstr_what;
        fclose(fp);
    }
}

TEST(LineReader, PiecesAndLineNumbers) {
    // Holds a short line, a comment, a line one byte too long for a single piece, a line split in
    // the middle, an empty line and a tail with no newline.
    const std::string str_source =
        "ab\n#c\n" + std::string(511, 'x') + "\n" + std::string(600, 'y') + "\n\ntail";
    FILE *fp = Stream(str_source);
    ASSERT_NE(fp, nullptr);
    Qel64_Intel64_LineReader s_reader;
    ASSERT_EQ(Qel64_Intel64_LineReader_Init(&s_reader, fp), 0);
    const struct {
        std::string str_piece;
        // Advances only after a piece that ends in a newline, so both pieces of the long lines
        // carry the same number. The reader also returns comment pieces; leaving them out is up to
        // its caller.
        int i_lineno;
    } k_expect[] = {
        {"ab\n", 1},
        {"#c\n", 2},
        {std::string(511, 'x'), 3},
        {"\n", 3},
        {std::string(511, 'y'), 4},
        {std::string(89, 'y') + "\n", 4},
        {"\n", 5},
        {"tail", 6},
    };
    for (const auto &e : k_expect) {
        const char *pstr_line = nullptr;
        int i_len = Qel64_Intel64_LineReader_Next(&s_reader, &pstr_line);
        // The length is settled first because the next check uses it to build a string from the
        // pointer.
        ASSERT_EQ(i_len, static_cast<int>(e.str_piece.size()));
        EXPECT_EQ(std::string(pstr_line, static_cast<size_t>(i_len)), e.str_piece);
        EXPECT_EQ(s_reader.i_lineno, e.i_lineno) << e.str_piece.substr(0, 8);
    }
    const char *pstr_line = nullptr;
    EXPECT_EQ(Qel64_Intel64_LineReader_Next(&s_reader, &pstr_line), 0);
    // A second call after the end must again return 0 rather than start over or fail.
    EXPECT_EQ(Qel64_Intel64_LineReader_Next(&s_reader, &pstr_line), 0);
    // Next returns 0 for the end and for a read error alike, and this field is what tells them
    // apart.
    EXPECT_EQ(s_reader.i_error, 0);
    Qel64_Intel64_LineReader_End(&s_reader);
    fclose(fp);
}

/* The line rule by definition: up to and including the next newline, at
 * most 511 bytes, or what is left. Returns pieces with their line numbers. */
std::vector<std::pair<std::string, int>> SplitLines(const std::string &str_source) {
    std::vector<std::pair<std::string, int>> v_pieces;
    size_t i_pos = 0;
    int i_line = 1;
    while (i_pos < str_source.size()) {
        size_t i_len = 0;
        // Stops at the newline, at 511 bytes or at the end of the source, whichever comes first.
        while (i_len < 511 && i_pos + i_len < str_source.size() && str_source[i_pos + i_len] != '\n')
            i_len++;
        // Takes the newline only if there is room. With 511 characters before it, the newline is
        // left behind and becomes a piece of its own on the next round.
        if (i_len < 511 && i_pos + i_len < str_source.size())
            i_len++; /* the newline */
        v_pieces.push_back({str_source.substr(i_pos, i_len), i_line});
        // i_len is at least 1 here, so the index stays inside the piece and the outer loop always
        // moves forward.
        if (str_source[i_pos + i_len - 1] == '\n')
            i_line++;
        i_pos += i_len;
    }
    return v_pieces;
}

/* Sources of a few megabytes, so that lines and 511-byte pieces straddle
 * every kind of buffer boundary: the reader, the counting pass and the
 * definition must agree piece for piece. */
TEST(LineReader, AgreesWithTheLineRuleOnLargeSources) {
    std::mt19937 rng(99);
    for (int i_source = 0; i_source < 6; i_source++) {
        std::string str_source;
        while (str_source.size() < 1500000) {
            int i_kind = static_cast<int>(rng() % 10);
            // Six in ten lines are short, three in ten have 505 to 519 characters to crowd the
            // 511-byte limit, and the rest have up to 1599, enough for four pieces.
            size_t i_len = i_kind < 6 ? rng() % 80 : i_kind < 9 ? 505 + rng() % 15 : rng() % 1600;
            std::string str_line(i_len, 'a' + static_cast<char>(rng() % 26));
            if (i_len > 0 && rng() % 4 == 0)
                str_line[0] = '#';
            // Index 511 is the first byte of the second piece, so this makes a continuation that
            // counts as a comment although its line may be data.
            if (i_len > 511 && rng() % 3 == 0)
                str_line[511] = '#';
            if (i_len > 1 && rng() % 5 == 0)
                str_line[i_len - 1] = '\r';
            str_source += str_line + "\n";
        }
        if (i_source % 2)
            str_source += std::string(rng() % 700, 'z'); /* no newline at the end */
        std::vector<std::pair<std::string, int>> v_expect = SplitLines(str_source);
        int i_data = 0;
        // Pieces are never empty, so reading the first byte is valid.
        for (const auto &p : v_expect)
            i_data += p.first[0] != '#';

        FILE *fp = Stream(str_source);
        ASSERT_NE(fp, nullptr);
        Qel64_Intel64_LineReader s_reader;
        ASSERT_EQ(Qel64_Intel64_LineReader_Init(&s_reader, fp), 0);
        size_t k = 0;
        const char *pstr_line = nullptr;
        int i_len;
        while ((i_len = Qel64_Intel64_LineReader_Next(&s_reader, &pstr_line)) > 0) {
            // Guards the index below in case the reader returns more pieces than expected; the
            // comparison after the loop catches too few.
            ASSERT_LT(k, v_expect.size()) << "source " << i_source;
            ASSERT_EQ(std::string(pstr_line, static_cast<size_t>(i_len)), v_expect[k].first)
                << "source " << i_source << ", piece " << k;
            ASSERT_EQ(s_reader.i_lineno, v_expect[k].second) << "source " << i_source << ", piece " << k;
            k++;
        }
        EXPECT_EQ(k, v_expect.size()) << "source " << i_source;
        Qel64_Intel64_LineReader_End(&s_reader);
        // The reader has consumed the stream, and the counting pass must see it from the start.
        rewind(fp);
        testing::internal::CaptureStdout();
        int i_count = Qel64_Intel64_GetCsvLines(fp);
        fflush(stdout);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(i_count, i_data) << "source " << i_source;
        fclose(fp);
    }
}

TEST(LineReader, ReadErrorEndsTheLines) {
    // On Linux a directory can be opened for reading but not read, which gives a read error
    // without a special device or a damaged file.
    FILE *fp = fopen("/", "r");
    ASSERT_NE(fp, nullptr);
    Qel64_Intel64_LineReader s_reader;
    ASSERT_EQ(Qel64_Intel64_LineReader_Init(&s_reader, fp), 0);
    const char *pstr_line = nullptr;
    EXPECT_EQ(Qel64_Intel64_LineReader_Next(&s_reader, &pstr_line), 0);
    EXPECT_EQ(s_reader.i_error, EISDIR);
    Qel64_Intel64_LineReader_End(&s_reader);
    fclose(fp);
}

/* The line reader's block lives on the heap: the shipped table compiles
 * within a stack smaller than the block. */
TEST(LineReader, CompilesWithinASmallStack) {
    qel64test::TempDir dir;
    // The limit is set inside a child shell, so the test process keeps its own stack. exec then
    // replaces that shell with the compiler, which inherits the 240 KB limit; if the limit cannot
    // be set, && keeps the compiler from running and the status check fails. With -c, the first
    // argument after the script is $0, here the compiler itself.
    const std::string str_script = "ulimit -s 240 && exec \"$0\" \"$1\" \"$2\"";
    qel64test::RunResult r =
        qel64test::Run({"/bin/sh", "-c", str_script, QEL64_COMPILER_EXE,
                        std::string(QEL64_SOURCE_DIR) + "/tables/intel64.csv", dir.Path("x.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Complete CSV File Compile!\n"), std::string::npos);
    EXPECT_TRUE(qel64test::FileExists(dir.Path("x.bin")));
}

} // namespace
