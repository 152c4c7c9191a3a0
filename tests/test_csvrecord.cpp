/* test_csvrecord.cpp - the CSV record reader, through the library on
 * temporary streams. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qel64_intel64_csvcompiler.h"
#include "test_support.h"

namespace {

using qel64test::Stream;

// Records are treated as raw bytes here: cleared with memset, compared with memcmp or as a hex
// dump. A byte that no named field covers therefore counts as well, and a new field that the
// reader fills has to be added to the expected records below, or every comparison of a full record
// fails.
typedef Qel64_Intel64db_FileRecord Rec;

/* The 25 column texts of the NOP line: 1, 0, 0, 1, 90, 0, 0, -1, -1, -1, 0,
 * 0, NOP, 0, 0, six "-", +, 10, -, x. Index 0 is column 1. */
std::vector<std::string> NopColumns() {
    return {"1", "0", "0", "1", "90", "0", "0", "-1", "-1", "-1", "0", "0", "NOP",
            "0", "0", "-", "-", "-",  "-", "-", "-",  "+",  "10", "-", "x"};
}

/* The first n_cols columns of the NOP line. */
std::vector<std::string> NopFirst(size_t n_cols) {
    std::vector<std::string> v_cols = NopColumns();
    // Shortens the list from the end, so n_cols should lie between 0 and 25. A larger number would
    // not fail but add empty texts, which the reader does not see as columns.
    v_cols.resize(n_cols);
    return v_cols;
}

// Puts a comma between the texts but none before str_end. A caller can thus add a further column
// through the ending: the first 23 columns with the ending ",d64\n" make a line of 24 columns
// whose last one still holds the newline. An empty list gives just the ending, and an empty text
// gives two commas side by side.
std::string Join(const std::vector<std::string> &v_cols, const std::string &str_end = "\n") {
    std::string str_line;
    for (size_t i = 0; i < v_cols.size(); i++)
        str_line += (i ? "," : "") + v_cols[i];
    return str_line + str_end;
}

/* The NOP line with column i_col (1-based) replaced. */
std::string NopWith(int i_col, const std::string &str_text) {
    std::vector<std::string> v_cols = NopColumns();
    // Column 1 is index 0, so i_col must be 1 to 25; a 0 would wrap to a huge index.
    v_cols[static_cast<size_t>(i_col - 1)] = str_text;
    return Join(v_cols);
}

Rec Zero() {
    Rec s_rec;
    // memset clears the whole object, including bytes between fields if there are any, so that the
    // byte comparisons do not depend on what was on the stack.
    memset(&s_rec, 0, sizeof s_rec);
    return s_rec;
}

/* The record of the NOP line as the reader leaves it. */
Rec NopRecord(int i_num) {
    // Starts from zero and sets just the fields that differ from it. Columns that read as 0 need
    // no line here, nor does the "+" of column 22, which leaves b_duplicationflag at 0.
    Rec s_rec = Zero();
    s_rec.i_num = i_num;
    s_rec.i_opcodes = 1;
    s_rec.b_opcode[0] = 0x90;
    // The text "-1" kept in 8 bits: -1 is all ones, so the low byte is 0xFF. The next two fields
    // come about in the same way.
    s_rec.b_mod = 0xFF;
    s_rec.b_reg = 0xFF;
    s_rec.b_rm = 0xFF;
    // Three letters without a terminator are enough, because the rest of the name is already zero.
    // The reader lower-cases the name, hence "nop" for the "NOP" of the line.
    memcpy(s_rec.str_instruction, "nop", 3);
    // A "-" gives 0x81FF in a method column and 0x00FF in a size column. The three pairs of
    // columns 16 to 21 repeat this.
    s_rec.w_desttype = 0x81FF;
    s_rec.w_destsize = 0x00FF;
    s_rec.w_srctype = 0x81FF;
    s_rec.w_srcsize = 0x00FF;
    s_rec.w_optiontype = 0x81FF;
    s_rec.w_optionsize = 0x00FF;
    s_rec.i_priority = 10;
    // The reader sets both links to -2 in a record it has finished. A record that fails on the way
    // keeps 0 in them, which is how the failure tests tell the two apart.
    s_rec.i_link = -2;
    s_rec.i_search = -2;
    return s_rec;
}

// Dumps the bytes in memory order, so a failed comparison shows where two records part. The bytes
// are read as unsigned char, since a negative char would be widened and print more than two
// digits; the buffer holds two digits, a space and the terminator.
std::string Hex(const Rec &s_rec) {
    std::string str_out;
    char str_byte[4];
    const unsigned char *pb = reinterpret_cast<const unsigned char *>(&s_rec);
    for (size_t i = 0; i < sizeof s_rec; i++) {
        snprintf(str_byte, sizeof str_byte, "%02x ", pb[i]);
        str_out += str_byte;
    }
    return str_out;
}

#define EXPECT_REC_EQ(got, want) EXPECT_EQ(Hex(got), Hex(want))

// What one run of the reader leaves behind: its result code, the records without the guard,
// everything it printed, and whether the guard kept its bytes.
struct ReadResult {
    int i_result;
    std::vector<Rec> v_recs;
    std::string str_out;
    bool b_guard_intact;
};

/* Reads fp into an array of i_csvlines records (counted when -1), followed
 * by a guard record that must stay untouched, with i_threads reader threads
 * (-1: as many as the reader chooses); closes fp. */
ReadResult ReadStream(FILE *fp, int i_csvlines, const char *pstr_name, int i_threads) {
    ReadResult s_res;
    if (fp == nullptr) {
        ADD_FAILURE() << "no temporary stream";
        return s_res;
    }
    // A negative count asks for the counting pass, which runs on the same stream before the reader
    // does. Its output is captured and dropped, so that str_out holds the reader's own messages
    // alone.
    if (i_csvlines < 0) {
        testing::internal::CaptureStdout();
        i_csvlines = Qel64_Intel64_GetCsvLines(fp);
        fflush(stdout);
        testing::internal::GetCapturedStdout();
    }
    // One record more than the reader is told about. The extra one is the guard, and thanks to it
    // the vector is not empty even for a count of 0, so back() is valid.
    std::vector<Rec> v_space(static_cast<size_t>(i_csvlines) + 1);
    // The reader gets zeroed records. Tests rely on this when they expect the records after a
    // failing one to be all zero.
    memset(v_space.data(), 0, v_space.size() * sizeof(Rec));
    memset(&v_space.back(), 0xA5, sizeof(Rec));
    testing::internal::CaptureStdout();
    // A negative i_threads takes the entry point that picks the number of threads itself; 0 or
    // more goes to the one that is given the number.
    s_res.i_result =
        i_threads < 0 ? Qel64_Intel64_CsvCompiler_ReadCSVRecordFrom(v_space.data(), fp, i_csvlines, pstr_name)
                      : Qel64_Intel64_CsvCompiler_ReadCSVRecordThreads(v_space.data(), fp, i_csvlines,
                                                                       pstr_name, i_threads);
    // The messages may still sit in the stdio buffer; flushing brings them into the capture before
    // it is collected.
    fflush(stdout);
    s_res.str_out = testing::internal::GetCapturedStdout();
    fclose(fp);
    Rec s_guard;
    memset(&s_guard, 0xA5, sizeof s_guard);
    // The guard has to be compared before pop_back removes it. After that v_recs holds exactly
    // i_csvlines records, and index i is data line i.
    s_res.b_guard_intact = memcmp(&v_space.back(), &s_guard, sizeof s_guard) == 0;
    v_space.pop_back();
    s_res.v_recs = v_space;
    return s_res;
}

// The usual way in for the tests: text to temporary stream, lines counted first, threads left to
// the reader. Passing i_csvlines skips the count, which lets a test claim a number of lines that
// the source does not have.
ReadResult Read(const std::string &str_source, int i_csvlines = -1, const char *pstr_name = "t.csv") {
    return ReadStream(Stream(str_source), i_csvlines, pstr_name, -1);
}

/* ---- Record reader: good lines -------------------------------------------- */

TEST(RecordReader, NopLine) {
    ReadResult r = Read(Join(NopColumns()));
    ASSERT_EQ(r.i_result, 0);
    EXPECT_EQ(r.str_out, "");
    ASSERT_EQ(r.v_recs.size(), 1u);
    EXPECT_REC_EQ(r.v_recs[0], NopRecord(0));
    EXPECT_TRUE(r.b_guard_intact);
}

TEST(RecordReader, RoadOfOneDataLine) {
    /* Third data line of a source: 3,0,0,1,ff,0,0,-1,6,-1,0,0,PUSH,0,1,E,v,-,-,-,-,+,20,d64,x */
    const std::string str_push = "3,0,0,1,ff,0,0,-1,6,-1,0,0,PUSH,0,1,E,v,-,-,-,-,+,20,d64,x\n";
    ReadResult r = Read("# push forms\n" + Join(NopColumns()) + Join(NopColumns()) + str_push);
    ASSERT_EQ(r.i_result, 0);
    ASSERT_EQ(r.v_recs.size(), 3u);
    Rec s_want = Zero();
    s_want.i_num = 2;
    s_want.i_opcodes = 1;
    s_want.b_opcode[0] = 0xFF;
    s_want.b_mod = 0xFF;
    s_want.b_reg = 6;
    s_want.b_rm = 0xFF;
    memcpy(s_want.str_instruction, "push", 4);
    s_want.i_operands = 1;
    // The codes of "E" and "v". With one operand, just the first pair differs from the NOP record;
    // the other two pairs are "-" again and keep its codes.
    s_want.w_desttype = 0xFCFE;
    s_want.w_destsize = 0x200E;
    s_want.w_srctype = 0x81FF;
    s_want.w_srcsize = 0x00FF;
    s_want.w_optiontype = 0x81FF;
    s_want.w_optionsize = 0x00FF;
    s_want.i_priority = 20;
    s_want.w_restrict = 1;
    s_want.i_link = -2;
    s_want.i_search = -2;
    EXPECT_REC_EQ(r.v_recs[2], s_want);
    EXPECT_REC_EQ(r.v_recs[0], NopRecord(0));
    EXPECT_REC_EQ(r.v_recs[1], NopRecord(1));
}

/* One column changed from the NOP line, and the fields it must give. */
TEST(RecordReader, ColumnConversions) {
    // p_apply turns the NOP record into the expected one, so a row states nothing but the fields
    // that its column changes. An empty body says that the text must leave no trace. The lambdas
    // capture nothing, which is what lets them convert to a plain function pointer.
    struct Case {
        const char *pstr_what;
        std::string str_line;
        void (*p_apply)(Rec &);
    };
    // Numbers are cut to the width of their field: 256 is 0x100 and leaves 0, 261 is 0x105 and
    // leaves 5, 300 is 0x12C and leaves 44, and 4294967297 is 2^32 + 1 and leaves 1. Text that is
    // no lower-case hex gives 0xFF, while a decimal that starts with a space gives 0. Keywords in
    // column 24 must match to the last character, so a newline that stays on "d64" spoils it.
    const Case k_cases[] = {
        {"prefix hex", NopWith(2, "f3"), [](Rec &s) { s.b_prefix = 0xF3; }},
        {"upper-case hex is no hex", NopWith(2, "0F"), [](Rec &s) { s.b_prefix = 0xFF; }},
        {"rex hex, last two digits", NopWith(3, "148"), [](Rec &s) { s.b_rex = 0x48; }},
        {"opcodes decimal, all 32 bits", NopWith(4, "4294967297"), [](Rec &s) { s.i_opcodes = 1; }},
        {"opcodes negative", NopWith(4, "-70000"), [](Rec &s) { s.i_opcodes = -70000; }},
        {"opcode 2", NopWith(6, "0f"), [](Rec &s) { s.b_opcode[1] = 0x0F; }},
        {"opcode 3", NopWith(7, "38"), [](Rec &s) { s.b_opcode[2] = 0x38; }},
        {"mod low 8 bits", NopWith(8, "256"), [](Rec &s) { s.b_mod = 0; }},
        {"reg low 8 bits", NopWith(9, "-2"), [](Rec &s) { s.b_reg = 0xFE; }},
        {"rm low 8 bits", NopWith(10, "261"), [](Rec &s) { s.b_rm = 5; }},
        {"fpu hex", NopWith(11, "d9"), [](Rec &s) { s.b_fpu = 0xD9; }},
        {"bits low 8 bits", NopWith(12, "300"), [](Rec &s) { s.b_bits = 44; }},
        {"option low 8 bits", NopWith(14, "-1"), [](Rec &s) { s.b_option = 0xFF; }},
        {"operands all 32 bits", NopWith(15, "2147483648"), [](Rec &s) { s.i_operands = INT32_MIN; }},
        {"destination register", NopWith(16, "rax"), [](Rec &s) { s.w_desttype = 0x1080; }},
        {"destination size", NopWith(17, "q"), [](Rec &s) { s.w_destsize = 0x0008; }},
        {"source method", NopWith(18, "G"), [](Rec &s) { s.w_srctype = 0xD080; }},
        {"source size", NopWith(19, "dq"), [](Rec &s) { s.w_srcsize = 0x0010; }},
        {"third method", NopWith(20, "I"), [](Rec &s) { s.w_optiontype = 0x8220; }},
        {"third size", NopWith(21, "b"), [](Rec &s) { s.w_optionsize = 0x0001; }},
        {"ss as method", NopWith(16, "ss"), [](Rec &s) { s.w_desttype = 0x2200; }},
        {"ss as size", NopWith(17, "ss"), [](Rec &s) { s.w_destsize = 0x1850; }},
        {"duplication -", NopWith(22, "-"), [](Rec &s) { s.b_duplicationflag = 1; }},
        {"duplication -x", NopWith(22, "-x"), [](Rec &s) { s.b_duplicationflag = 1; }},
        {"duplication space -", NopWith(22, " -"), [](Rec &) {}},
        {"duplication x-", NopWith(22, "x-"), [](Rec &) {}},
        {"priority negative", NopWith(23, "-5"), [](Rec &s) { s.i_priority = -5; }},
        {"priority wraps", NopWith(23, "4294967295"), [](Rec &s) { s.i_priority = -1; }},
        {"priority with text", NopWith(23, "7abc"), [](Rec &s) { s.i_priority = 7; }},
        {"restrict d64", NopWith(24, "d64"), [](Rec &s) { s.w_restrict = 1; }},
        {"restrict f64", NopWith(24, "f64"), [](Rec &s) { s.w_restrict = 2; }},
        {"restrict D64", NopWith(24, "D64"), [](Rec &) {}},
        {"restrict d64 and a space", NopWith(24, "d64 "), [](Rec &) {}},
        {"restrict d6", NopWith(24, "d6"), [](Rec &) {}},
        {"restrict d644", NopWith(24, "d644"), [](Rec &) {}},
        {"restrict d64 then the newline", Join(NopFirst(23), ",d64\n"), [](Rec &) {}},
        {"restrict d64 at the end of a line without newline", Join(NopFirst(23), ",d64"),
         [](Rec &s) { s.w_restrict = 1; }},
        {"restrict f64 on a last line without newline", Join(NopFirst(23), ",f64"),
         [](Rec &s) { s.w_restrict = 2; }},
        {"column 25 and more ignored", Join(NopColumns(), ",rubbish,ZZZ\n"), [](Rec &) {}},
        {"column 1 any text", NopWith(1, "whatever text"), [](Rec &) {}},
        {"mnemonic lower-cased", NopWith(13, "MOVSXD"),
         [](Rec &s) { memcpy(s.str_instruction, "movsxd\0", 7); }},
        {"mnemonic mixed, non-letters kept", NopWith(13, "Vp_XoR.9@[`{"),
         [](Rec &s) { memcpy(s.str_instruction, "vp_xor.9@[`{", 12); }},
        {"mnemonic of 25 characters cut to 20", NopWith(13, "ABCDEFGHIJKLMNOPQRSTUVWXY"),
         [](Rec &s) { memcpy(s.str_instruction, "abcdefghijklmnopqrst", 20); }},
        {"mnemonic of exactly 20 characters", NopWith(13, "abcdefghijklmnopqrsT"),
         [](Rec &s) { memcpy(s.str_instruction, "abcdefghijklmnopqrst", 20); }},
        {"mnemonic with spaces", NopWith(13, " Nop "),
         [](Rec &s) { memcpy(s.str_instruction, " nop \0", 6); }},
        {"high byte after the 20th is cut off, no error", NopWith(13, std::string(20, 'A') + "\xC3\x80"),
         [](Rec &s) { memset(s.str_instruction, 'a', 20); }},
        {"spaces are text: hex", NopWith(5, " 90"), [](Rec &s) { s.b_opcode[0] = 0xFF; }},
        {"spaces are text: decimal", NopWith(23, " 10"), [](Rec &s) { s.i_priority = 0; }},
    };
    for (const Case &c : k_cases) {
        ReadResult r = Read(c.str_line);
        // Stops the test if the count is wrong, because record 0 is read further down. The row's
        // name is attached to each check, as all rows share these lines.
        ASSERT_EQ(r.v_recs.size(), 1u) << c.pstr_what;
        EXPECT_EQ(r.i_result, 0) << c.pstr_what;
        EXPECT_EQ(r.str_out, "") << c.pstr_what;
        Rec s_want = NopRecord(0);
        c.p_apply(s_want);
        EXPECT_REC_EQ(r.v_recs[0], s_want) << c.pstr_what;
    }
}

/* The classic tokeniser: leading separators skipped, a run of commas is one
 * separator, the newline and a CR stay on the last column. */
TEST(RecordReader, CommaRunsAndLineEnds) {
    std::vector<std::string> v_cols = NopColumns();
    const std::string str_plain = Join(v_cols);
    // Builds runs of different lengths: three commas in front, then one comma after each even
    // index and four after each odd one. The reader must still find the same 25 columns in the
    // same places.
    std::string str_runs = ",,,";
    for (size_t i = 0; i < v_cols.size(); i++)
        str_runs += v_cols[i] + (i % 2 ? ",,,," : ",");
    str_runs += "\n";
    // The line end belongs to whichever column comes last. With "d64" last, the CR and newline
    // stick to it and w_restrict stays 0; with a column 25 behind it, that column takes them and
    // "d64" is recognised as 1.
    const struct {
        const char *pstr_what;
        std::string str_line;
        Word w_restrict;
    } k_cases[] = {
        {"leading and doubled commas", str_runs, 0},
        {"CR LF after column 25", Join(v_cols, "\r\n"), 0},
        {"trailing commas", Join(v_cols, ",,,\n"), 0},
        {"d64 with CR LF as the last column",
         Join(std::vector<std::string>(v_cols.begin(), v_cols.begin() + 23), ",d64\r\n"), 0},
        {"d64 followed by a run of commas and column 25",
         Join(std::vector<std::string>(v_cols.begin(), v_cols.begin() + 23), ",d64,,,,x\r\n"), 1},
    };
    for (const auto &c : k_cases) {
        ReadResult r = Read(c.str_line);
        ASSERT_EQ(r.v_recs.size(), 1u) << c.pstr_what;
        EXPECT_EQ(r.i_result, 0) << c.pstr_what;
        Rec s_want = NopRecord(0);
        s_want.w_restrict = c.w_restrict;
        EXPECT_REC_EQ(r.v_recs[0], s_want) << c.pstr_what;
    }
    /* An empty column does not exist: an empty text between two commas
     * vanishes, and the line reads as if it were not there. */
    std::vector<std::string> v_shift = v_cols;
    // Gives "1,,0,..." at the front, where the two commas merge, so that "0" is still column 2.
    // The "y" added at the end lands behind column 25 and is ignored.
    v_shift.insert(v_shift.begin() + 1, "");
    v_shift.push_back("y");
    ReadResult r = Read(Join(v_shift));
    EXPECT_EQ(r.i_result, 0);
    EXPECT_REC_EQ(r.v_recs[0], NopRecord(0));
    /* A shift that matters: column 9 left empty; every later column moves
     * forward by one, so column 21 becomes "+", no size keyword. */
    std::vector<std::string> v_drop = v_cols;
    v_drop[8] = "";
    r = Read(Join(v_drop));
    EXPECT_EQ(r.i_result, QEL64_CSV_ERR_OPTION_SIZE);
    EXPECT_EQ(r.str_out, "  Compile Error[0000]: Data Size : +\n"
                         "  Compile Error : t.csv:1: data line 0\n");
    // From column 9 on, each field gets the text of its right-hand neighbour. The six "-" now fill
    // columns 15 to 20, so operands reads as 0 and the first five keyword fields still get the
    // codes of "-".
    Rec s_want = NopRecord(0);
    s_want.b_reg = 0xFF;             /* "-1" of column 10 */
    s_want.b_rm = 0;                 /* "0" */
    s_want.b_fpu = 0;                /* "0" */
    s_want.b_bits = 0;               /* "NOP" */
    s_want.str_instruction[0] = '0'; /* "0" */
    s_want.str_instruction[1] = 0;
    s_want.str_instruction[2] = 0;
    s_want.i_operands = 0; /* "-" */
    // Column 21 is where the reader stops, so this field and everything it would have filled
    // afterwards, the priority and both links, remain 0.
    s_want.w_optionsize = 0;
    s_want.i_priority = 0;
    s_want.i_link = 0;
    s_want.i_search = 0;
    EXPECT_REC_EQ(r.v_recs[0], s_want);
}

TEST(RecordReader, CommentsAndIndexes) {
    // Six physical lines but three records: comments at the start and in the middle, one of them
    // with a comma in it, must neither take an index nor leave a gap in i_num.
    ReadResult r =
        Read("#a\n#b,c\n" + Join(NopColumns()) + "#mid\n" + Join(NopColumns()) + Join(NopColumns()));
    ASSERT_EQ(r.i_result, 0);
    ASSERT_EQ(r.v_recs.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_REC_EQ(r.v_recs[i], NopRecord(i));
    EXPECT_TRUE(r.b_guard_intact);
}

/* ---- Record reader: failures ---------------------------------------------- */

TEST(RecordReader, KeywordErrors) {
    // The result code is the column number less 15, from 1 for column 16 to 6 for column 21. The
    // message shows a method cut to 6 characters, "rax12345" as "rax123", and a size cut to 4,
    // "dqxyz" as "dqxy". Keywords are case-sensitive, and a trailing space or quotes make them
    // unknown.
    const struct {
        int i_col;
        const char *pstr_text;
        int i_code;
        const char *pstr_line;
    } k_cases[] = {
        {16, "eax ", 1, "  Compile Error[0001]: Method Type : eax \n"},
        {17, "vv", 2, "  Compile Error[0001]: Data Size : vv\n"},
        {18, "RAX", 3, "  Compile Error[0001]: Method Type : RAX\n"},
        {19, "dqxyz", 4, "  Compile Error[0001]: Data Size : dqxy\n"},
        {20, "rax12345", 5, "  Compile Error[0001]: Method Type : rax123\n"},
        {21, "W", 6, "  Compile Error[0001]: Data Size : W\n"},
        {16, "r8w", 1, "  Compile Error[0001]: Method Type : r8w\n"},
        {21, "\"q\"", 6, "  Compile Error[0001]: Data Size : \"q\"\n"},
    };
    for (const auto &c : k_cases) {
        /* Record 1 on physical line 3, after a comment. */
        std::string str_bad = NopWith(c.i_col, c.pstr_text);
        // The good line after the faulty one shows that reading stops at the error: it is counted
        // and has a record, but that record must stay zero.
        ReadResult r =
            Read(Join(NopColumns()) + "# comment\n" + str_bad + Join(NopColumns()), -1, "dir/src.csv");
        EXPECT_EQ(r.i_result, c.i_code) << c.pstr_text;
        EXPECT_EQ(r.str_out, std::string(c.pstr_line) + "  Compile Error : dir/src.csv:3: data line 1\n");
        ASSERT_EQ(r.v_recs.size(), 3u);
        EXPECT_REC_EQ(r.v_recs[0], NopRecord(0));
        /* The failing record keeps columns 2 to 15 and the codes before the
         * failing keyword; that field, later ones and the links stay 0. */
        Rec s_want = NopRecord(1);
        int i_first = c.i_col - 16; /* 0 to 5: the failing keyword */
        // Field n of the six keeps its value only if it comes before the failing one, that is if
        // i_first > n. For column 18 i_first is 2: both destination fields stay, and the source
        // type and all after it are 0.
        s_want.w_desttype = i_first > 0 ? s_want.w_desttype : 0;
        s_want.w_destsize = i_first > 1 ? s_want.w_destsize : 0;
        s_want.w_srctype = i_first > 2 ? s_want.w_srctype : 0;
        s_want.w_srcsize = i_first > 3 ? s_want.w_srcsize : 0;
        s_want.w_optiontype = i_first > 4 ? s_want.w_optiontype : 0;
        s_want.w_optionsize = 0;
        s_want.i_priority = 0;
        s_want.i_link = 0;
        s_want.i_search = 0;
        EXPECT_REC_EQ(r.v_recs[1], s_want) << c.pstr_text;
        EXPECT_REC_EQ(r.v_recs[2], Zero()) << c.pstr_text;
        EXPECT_TRUE(r.b_guard_intact);
    }
}

TEST(RecordReader, RecordIndexInFourDigits) {
    std::string str_source;
    for (int i = 0; i < 12345; i++)
        str_source += Join(NopColumns());
    str_source += NopWith(17, "x");
    ReadResult r = Read(str_source, -1, "big.csv");
    EXPECT_EQ(r.i_result, 2);
    EXPECT_EQ(r.str_out, "  Compile Error[12345]: Data Size : x\n"
                         "  Compile Error : big.csv:12346: data line 12345\n");
    r = Read(Join(NopColumns()) + Join(NopColumns()) + NopWith(18, "?"), -1, "s");
    EXPECT_EQ(r.str_out, "  Compile Error[0002]: Method Type : ?\n"
                         "  Compile Error : s:3: data line 2\n");
}

TEST(RecordReader, MissingColumns) {
    std::vector<std::string> v_cols = NopColumns();
    auto first = [&](size_t n) { return std::vector<std::string>(v_cols.begin(), v_cols.begin() + n); };
    // Both lists are short and also hold a bad keyword. Columns are taken from left to right, so
    // the keyword error in column 16 or 17 is met before the first missing column and is the one
    // reported.
    std::vector<std::string> v_bad16 = first(20);
    v_bad16[15] = "bad";
    std::vector<std::string> v_bad17 = first(17);
    v_bad17[16] = "bad";
    /* After a missing column the FILE:LINE line names the likely cause: a
     * blank line (spaces, tabs and a CR are blank too) or a byte-order mark,
     * which makes a comment line a data line. */
    const std::string str_blank = " : blank line (use # for comments)";
    const std::string str_bom = " : UTF-8 byte-order mark at the start of the line";
    // A newline counts as text of the last column, so a line with nothing else still has a column
    // 1 and lacks column 2. For the same reason 22 columns followed by commas and a newline lack
    // column 24, not 23. A zero byte ends the text: put at offset 30 it falls inside "NOP", column
    // 13 becomes "NO" and column 14 is missing; at the very start even column 1 is missing.
    const struct {
        const char *pstr_what;
        std::string str_line;
        int i_code;
        std::string str_error;
        std::string str_hint;
    } k_cases[] = {
        {"blank line", "\n", 7, "Missing Column : 2", str_blank},
        {"CR LF alone", "\r\n", 7, "Missing Column : 2", str_blank},
        {"spaces and a tab", "  \t \n", 7, "Missing Column : 2", str_blank},
        {"blank last line without a newline", "  ", 7, "Missing Column : 2", str_blank},
        {"byte-order mark before a comment", "\xEF\xBB\xBF# comment\n", 7, "Missing Column : 2", str_bom},
        {"byte-order mark alone", "\xEF\xBB\xBF\n", 7, "Missing Column : 2", str_bom},
        {"commas only", ",,,,\n", 7, "Missing Column : 2", ""},
        {"ten columns", Join(first(10)), 7, "Missing Column : 11", ""},
        {"twenty-three columns", Join(first(23)), 7, "Missing Column : 24", ""},
        {"twelve columns", Join(first(12)), 7, "Missing Column : 13", ""},
        {"fifteen columns", Join(first(15)), 7, "Missing Column : 16", ""},
        {"bad method in column 16 of 20", Join(v_bad16), 1, "Method Type : bad", ""},
        {"bad size in column 17 of 17", Join(v_bad17, ""), 2, "Data Size : bad", ""},
        {"bad size with the newline in column 17 of 17", Join(v_bad17), 2, "Data Size : bad\n", ""},
        {"empty columns do not count", Join(first(22), ",,,\n"), 7, "Missing Column : 24", ""},
        {"a zero byte ends the line's text", Join(first(14)).insert(30, std::string(1, '\0')), 7,
         "Missing Column : 14", ""},
        {"a zero byte first", std::string("\0,0,0\n", 7), 7, "Missing Column : 1", ""},
    };
    for (const auto &c : k_cases) {
        ReadResult r = Read("#\n" + Join(v_cols) + c.str_line, -1, "m.csv");
        EXPECT_EQ(r.i_result, c.i_code) << c.pstr_what;
        EXPECT_EQ(r.str_out, "  Compile Error[0001]: " + c.str_error +
                                 "\n  Compile Error : m.csv:3: data line 1" + c.str_hint + "\n")
            << c.pstr_what;
        EXPECT_TRUE(r.b_guard_intact);
    }
}

TEST(RecordReader, InstructionNameErrors) {
    // Bytes from 0x80 up are refused among the first 20 characters of the name. The message shows
    // the name as stored, lower-cased and cut at 20: the third row has 19 letters and the bad byte
    // as its 20th, and the "XYZ" behind it is gone.
    const struct {
        const char *pstr_what;
        std::string str_text;
        std::string str_shown;
    } k_cases[] = {
        {"high byte in the middle", "MOV\xC3X", "mov\xc3x"},
        {"byte 0x80 first", "\x80", "\x80"},
        {"0xFF as the 20th byte", std::string("ABCDEFGHIJKLMNOPQRS") + "\xFF" + "XYZ",
         std::string("abcdefghijklmnopqrs") + "\xFF"},
    };
    for (const auto &c : k_cases) {
        ReadResult r = Read(Join(NopColumns()) + NopWith(13, c.str_text), -1, "n.csv");
        EXPECT_EQ(r.i_result, QEL64_CSV_ERR_INSTRUCTION) << c.pstr_what;
        EXPECT_EQ(r.str_out, "  Compile Error[0001]: Instruction Name : " + c.str_shown +
                                 "\n  Compile Error : n.csv:2: data line 1\n")
            << c.pstr_what;
    }
    /* Column 13 comes before the missing columns: its error wins. */
    std::vector<std::string> v_short = NopFirst(14);
    v_short[12] = "n\xE9";
    ReadResult r = Read(Join(v_short), -1, "n.csv");
    EXPECT_EQ(r.i_result, QEL64_CSV_ERR_INSTRUCTION);
    EXPECT_EQ(r.str_out,
              "  Compile Error[0000]: Instruction Name : n\xE9\n  Compile Error : n.csv:1: data line 0\n");
}

/* A line read in 511-byte pieces: each piece is a line of its own, with the
 * line number of the physical line it is part of. */
TEST(RecordReader, LongLinesPointAtTheirPhysicalLine) {
    /* A good line padded in column 25 to 600 bytes: record 0 from the
     * first piece, record 1 from its tail, which has one column. */
    std::string str_long = Join(NopColumns(), "");
    // Pads the line to 600 characters plus the newline, 601 bytes. The first piece takes 511 of
    // them with all the columns that matter; the other 90 are one run of letters, a data line with
    // a single column. Counting goes by pieces too, so this one physical line yields two records.
    str_long += std::string(600 - str_long.size(), 'p') + "\n";
    ReadResult r = Read("#c\n" + str_long, -1, "l.csv");
    EXPECT_EQ(r.i_result, QEL64_CSV_ERR_MISSING_COLUMN);
    const std::string str_rest = " : rest of a line longer than 510 characters\n";
    EXPECT_EQ(r.str_out,
              "  Compile Error[0001]: Missing Column : 2\n  Compile Error : l.csv:2: data line 1" + str_rest);
    EXPECT_REC_EQ(r.v_recs[0], NopRecord(0));
    /* A 600-byte comment: its tail piece is a data line. */
    r = Read("#" + std::string(599, 'c') + "\n" + Join(NopColumns()), -1, "l.csv");
    EXPECT_EQ(r.i_result, QEL64_CSV_ERR_MISSING_COLUMN);
    EXPECT_EQ(r.str_out,
              "  Compile Error[0000]: Missing Column : 2\n  Compile Error : l.csv:1: data line 0" + str_rest);
    /* A 511-byte comment: its second piece is the newline alone, a data
     * line that looks blank but is the comment's tail. */
    r = Read(Join(NopColumns()) + "#" + std::string(510, 'c') + "\n" + Join(NopColumns()), -1, "l.csv");
    // The 511 characters fill the first piece exactly. Seen alone the second piece looks like a
    // blank line, so the hint must come from where the piece starts in its physical line, not from
    // its content.
    EXPECT_EQ(r.str_out,
              "  Compile Error[0001]: Missing Column : 2\n  Compile Error : l.csv:2: data line 1" + str_rest);
    /* A blank line after a long line whose tail piece is a comment is a
     * blank line of its own. */
    std::string str_cut = Join(NopColumns(), "");
    str_cut += std::string(511 - str_cut.size(), 'p') + "#tail\n";
    r = Read(str_cut + "\n", -1, "l.csv");
    EXPECT_EQ(r.str_out,
              "  Compile Error[0001]: Missing Column : 2\n  Compile Error : l.csv:2: data line 1 : "
              "blank line (use # for comments)\n");
}

TEST(RecordReader, SourceChangedWhileReading) {
    // Two data lines with a comment between them. The counts passed below, 1, 0 and 3, play the
    // part of a count taken before the source changed.
    const std::string str_two = Join(NopColumns()) + "#x\n" + Join(NopColumns());
    // Too few records: the first line is stored, and the second has no record to go to. The guard
    // shows that it was refused rather than written behind the array.
    ReadResult r = Read(str_two, 1);
    EXPECT_EQ(r.i_result, QEL64_CSV_ERR_SOURCE_CHANGED);
    EXPECT_EQ(r.str_out, "  Compile Error : Source Changed While Reading\n");
    EXPECT_TRUE(r.b_guard_intact) << "stored beyond the array";
    ASSERT_EQ(r.v_recs.size(), 1u);
    EXPECT_REC_EQ(r.v_recs[0], NopRecord(0));

    // With a count of 0 the array consists of the guard alone, so the very first data line must be
    // refused.
    r = Read(str_two, 0);
    EXPECT_EQ(r.i_result, QEL64_CSV_ERR_SOURCE_CHANGED);
    EXPECT_EQ(r.str_out, "  Compile Error : Source Changed While Reading\n");
    EXPECT_TRUE(r.b_guard_intact) << "stored beyond the array";

    // The opposite case: the source ends while a record is still waiting for its line. This gives
    // the same code and message, without a line to point to.
    r = Read(str_two, 3);
    EXPECT_EQ(r.i_result, QEL64_CSV_ERR_SOURCE_CHANGED);
    EXPECT_EQ(r.str_out, "  Compile Error : Source Changed While Reading\n");
}

TEST(RecordReader, EmptySource) {
    ReadResult r = Read("");
    EXPECT_EQ(r.i_result, 0);
    EXPECT_EQ(r.str_out, "");
    // Comments alone, the last without a newline, count as zero data lines, which is a valid
    // source and no error.
    r = Read("# only\n#comments");
    EXPECT_EQ(r.i_result, 0);
    EXPECT_EQ(r.v_recs.size(), 0u);
}

/* The entry point without a source name reads alike and names the source
 * "(source)" in the pointer line. */
TEST(RecordReader, WithoutASourceName) {
    Rec s_recs[2];
    std::string str_out;
    // Goes through the helper instead of Read, because Read hands over a name in every call. The
    // faulty line comes third, after a comment and a good line, so the line number and the record
    // index differ here as well.
    int i_result =
        qel64test::ReadRecords("# t\n" + Join(NopColumns()) + NopWith(16, "zz"), s_recs, 2, &str_out);
    EXPECT_EQ(i_result, QEL64_CSV_ERR_DEST_METHOD);
    EXPECT_EQ(str_out,
              "  Compile Error[0001]: Method Type : zz\n  Compile Error : (source):3: data line 1\n");
    EXPECT_REC_EQ(s_recs[0], NopRecord(0));

    EXPECT_EQ(qel64test::ReadRecords(Join(NopColumns()), s_recs, 1, &str_out), QEL64_CSV_OK);
    EXPECT_EQ(str_out, "");
    EXPECT_REC_EQ(s_recs[0], NopRecord(0));
}

/* A line cut before column c reports column c by its name's number, for
 * every column a data line needs. The cut line ends the source, so that no
 * newline stays in its last column; a line of commas has no column 1. */
TEST(RecordReader, MissingColumnNumbersComeFromTheColumnNames) {
    // Each round supplies the columns before i_col and nothing more, so i_col is the first one
    // that cannot be found. Column 1 needs a line of its own: joining no columns gives an empty
    // source, which has no data line, whereas ",,," is a data line without any column.
    for (int i_col = QEL64_CSV_COL_TAG; i_col <= QEL64_CSV_COLUMNS; i_col++) {
        std::string str_line =
            i_col == QEL64_CSV_COL_TAG ? ",,," : Join(NopFirst(static_cast<size_t>(i_col - 1)), "");
        ReadResult r = Read(str_line, 1, "m.csv");
        EXPECT_EQ(r.i_result, QEL64_CSV_ERR_MISSING_COLUMN) << i_col;
        EXPECT_EQ(r.str_out, "  Compile Error[0000]: Missing Column : " + std::to_string(i_col) +
                                 "\n  Compile Error : m.csv:1: data line 0\n");
    }
    // The other side of the limit: with the last required column present the line is complete, and
    // nothing has to follow it.
    EXPECT_EQ(Read(Join(NopFirst(QEL64_CSV_COLUMNS), "")).i_result, QEL64_CSV_OK);
}

/* ---- The plain-line fast path against the general reader -------------------
 * A run of commas is one separator, so doubling every comma of a line keeps
 * its meaning, and such a line is never plain: it takes the general reader.
 * Over seeded random lines, plain and not, both must give the same result,
 * the same records and the same error lines. */

std::string RandomLine(std::uint64_t *pu_state) {
    // Moves the state on by a fixed step and returns a scrambled copy of it. The state belongs to
    // the caller and runs on from line to line, so a given seed brings back the same sequence of
    // lines.
    auto next = [pu_state]() {
        std::uint64_t u_z = (*pu_state += 0x9E3779B97F4A7C15ull);
        u_z = (u_z ^ (u_z >> 30)) * 0xBF58476D1CE4E5B9ull;
        u_z = (u_z ^ (u_z >> 27)) * 0x94D049BB133111EBull;
        return u_z ^ (u_z >> 31);
    };
    // The order within these pools matters: pick favours the first six entries, and what stands
    // behind them turns up rarely. Moving a faulty text to the front changes how many sources
    // fail, and the test sets limits on that number.
    static const std::vector<std::string> k_hex = {"0",  "66",  "f2", "ff",  "0f", "b6", "9",
                                                   "FF", "0x1", "g1", "123", "-1", "\r", " 0"};
    static const std::vector<std::string> k_int = {"0",  "1",  "-1", "64", "2147483648", "99999999999", "-",
                                                   "5x", " 3", "+4", "-0", "4294967295", "007"};
    static const std::vector<std::string> k_name = {
        "NOP", "mov", "MoVsX", "abcdefghijklmnopqrst", "abcdefghijklmnopqrstu", "n\x80p", "a b",
        "Z",   "x\r", "\xff"};
    static const std::vector<std::string> k_method = {"-",   "G",  "E",       "rax", "r15d", "st0",
                                                      "xyz", "GG", "toolong", "g",   " G",   "v"};
    static const std::vector<std::string> k_size = {"-", "v", "ps", "dq",      "h",
                                                    "t", "G", "xx", "toolong", "V"};
    static const std::vector<std::string> k_dup = {"+", "-", "--", "x", "-\r"};
    static const std::vector<std::string> k_restrict = {"-",   "d64", "f64",  "d64\r",
                                                        "D64", "d6",  "d644", "f6"};
    static const std::vector<std::string> k_tail = {"x", "desc words", "a,b", ""};
    // One draw decides between the front and the whole pool, a second one picks the entry. In 15
    // of 16 cases it comes from the first six, or from the entire pool if that is smaller.
    auto pick = [&](const std::vector<std::string> &v_pool) {
        /* mostly the plain values at the front of each pool */
        size_t i_at = next() % 16 != 0 ? next() % std::min<size_t>(v_pool.size(), 6) : next() % v_pool.size();
        return v_pool[i_at];
    };
    std::vector<std::string> v_cols;
    // The texts are added in the order of the columns, and each pool fits the kind of its column:
    // hex for 2, 3, 5 to 7 and 11, decimal for 4, 8 to 10, 12, 14, 15 and 23. Adding or leaving
    // out a push shifts all later columns.
    v_cols.push_back(std::to_string(next() % 10));
    for (int i = 0; i < 2; i++)
        v_cols.push_back(pick(k_hex));
    v_cols.push_back(pick(k_int));
    for (int i = 0; i < 3; i++)
        v_cols.push_back(pick(k_hex));
    for (int i = 0; i < 3; i++)
        v_cols.push_back(pick(k_int));
    v_cols.push_back(pick(k_hex));
    v_cols.push_back(pick(k_int));
    v_cols.push_back(pick(k_name));
    v_cols.push_back(pick(k_int));
    v_cols.push_back(pick(k_int));
    for (int i = 0; i < 3; i++) {
        v_cols.push_back(pick(k_method));
        v_cols.push_back(pick(k_size));
    }
    v_cols.push_back(pick(k_dup));
    v_cols.push_back(pick(k_int));
    v_cols.push_back(pick(k_restrict));
    // An empty tail means no column 25, so the line end stays on column 24 and "d64" there is no
    // keyword any more. The tail "a,b" makes two columns, both beyond the last one needed.
    std::string str_tail = pick(k_tail);
    if (!str_tail.empty())
        v_cols.push_back(str_tail);
    /* now and then a column fewer or an empty one */
    if (next() % 8 == 0)
        v_cols.resize(next() % v_cols.size());
    // The cut above can leave no column at all, and the remainder by a size of 0 would be
    // undefined, hence the test for an empty list.
    if (next() % 8 == 0 && !v_cols.empty())
        v_cols[next() % v_cols.size()] = "";
    // Even without columns the line has its ending, so str_line is not empty and the remainder
    // below is well defined.
    std::string str_line = Join(v_cols, next() % 8 == 0 ? "\r\n" : "\n");
    // The zero byte may fall anywhere, even on the newline. In that case the line runs on into the
    // next one of the source.
    if (next() % 16 == 0)
        str_line[next() % str_line.size()] = '\0';
    if (next() % 16 == 0)
        str_line.insert(0, ",");
    return str_line;
}

// Doubles the commas and copies all other bytes as they are, zero bytes included, since the loop
// goes by the string's length and not by a terminator.
std::string DoubledCommas(const std::string &str_source) {
    std::string str_out;
    for (char c : str_source)
        str_out += c == ',' ? std::string(",,") : std::string(1, c);
    return str_out;
}

TEST(RecordReader, PlainLinesReadAsTheGeneralReaderReadsThem) {
    std::uint64_t u_state = 511;
    int i_clean = 0;
    for (int i_source = 0; i_source < 2000; i_source++) {
        std::string str_source;
        // Takes the number of lines, 1 to 3, straight from the state: 511 % 3 is 1, so the first
        // source has two lines. RandomLine moves the state on, which varies the number for the
        // next source.
        int i_lines = 1 + static_cast<int>(u_state % 3);
        for (int i = 0; i < i_lines; i++)
            str_source += RandomLine(&u_state);
        // The last byte is checked first because a zero byte may have replaced the newline, and
        // that one is to stay.
        if (u_state % 5 == 0 && str_source.back() == '\n')
            str_source.pop_back(); /* a last line without its newline */
        // Attaches the source text to a failure, since with random lines the loop index alone
        // would not tell what went wrong.
        SCOPED_TRACE(str_source);
        ReadResult r_fast = Read(str_source);
        ReadResult r_general = Read(DoubledCommas(str_source));
        ASSERT_EQ(r_fast.i_result, r_general.i_result);
        ASSERT_EQ(r_fast.str_out, r_general.str_out);
        ASSERT_EQ(r_fast.v_recs.size(), r_general.v_recs.size());
        for (size_t i = 0; i < r_fast.v_recs.size(); i++)
            ASSERT_EQ(Hex(r_fast.v_recs[i]), Hex(r_general.v_recs[i])) << "record " << i;
        // Counts the sources read without an error. The limits after the loop keep the comparison
        // meaningful: if nearly all sources failed, or nearly none did, one of the two sides would
        // hardly be tested.
        i_clean += r_fast.i_result == 0;
    }
    /* both outcomes occur often */
    EXPECT_GT(i_clean, 200);
    EXPECT_LT(i_clean, 1800);
}

/* ---- Record reader: a large table on reader threads ---------------------- */

/* A table of i_data NOP-like data lines that differ in opcode, mnemonic and
 * priority, a comment before every 37th and a CRLF ending on every 5th: some
 * 2.5 MB, ten of the reader's blocks. Data line k stands on line
 * k + 2 + k / 37. */
std::vector<std::string> LargeTableLines(int i_data) {
    std::vector<std::string> v_lines;
    for (int i = 0; i < i_data; i++) {
        if (i % 37 == 0)
            v_lines.push_back("# forms from " + std::to_string(i) + "\n");
        std::vector<std::string> v_cols = NopColumns();
        char str_hex[8];
        // Must be printed in lower case, as the reader does not take upper-case digits for hex.
        // The values run from "0" to "ff".
        snprintf(str_hex, sizeof str_hex, "%x", i % 256);
        v_cols[4] = str_hex;
        // The cycles of 256, 101 and 41 have no common factor, so opcode, name and priority
        // together repeat only after 1,060,096 lines. No two lines of the table agree in all
        // three, and a line stored in the wrong record shows.
        v_cols[12] = "Form" + std::to_string(i % 101);
        v_cols[22] = std::to_string(i % 41);
        v_lines.push_back(Join(v_cols, i % 5 == 0 ? "\r\n" : "\n"));
    }
    return v_lines;
}

size_t LineOfData(int i_data) {
    // Data line k has k lines of data and k / 37 + 1 comments before it. For k = 37 that is 37 + 2
    // = 39, the 40th line of the text; messages count from 1, so the callers add 1.
    return static_cast<size_t>(i_data + 1 + i_data / 37); /* 0-based, in LargeTableLines */
}

std::string JoinLines(const std::vector<std::string> &v_lines) {
    std::string str_source;
    for (const std::string &str_line : v_lines)
        str_source += str_line;
    return str_source;
}

constexpr int k_large = 40000;

bool SameRecords(const std::vector<Rec> &v_a, size_t i_from, size_t i_to, const std::vector<Rec> &v_b) {
    return i_from == i_to ||
           memcmp(v_a.data() + i_from, v_b.data() + i_from, (i_to - i_from) * sizeof(Rec)) == 0;
}

// Checks from i_from to the end. If i_from equals the size, as after a fault on the last record,
// there is nothing to check and the answer is true.
bool ZeroRecords(const std::vector<Rec> &v_recs, size_t i_from) {
    const Rec s_zero = Zero();
    for (size_t i = i_from; i < v_recs.size(); i++)
        if (memcmp(&v_recs[i], &s_zero, sizeof(Rec)) != 0)
            return false;
    return true;
}

TEST(RecordReaderThreads, ALargeTableReadsAlikeOnAnyNumberOfThreads) {
    std::string str_source = JoinLines(LargeTableLines(k_large));
    // The table has to span more than eight blocks, so that several threads have work to share. If
    // the block size grows, this stops the test instead of letting it pass on too small a table.
    ASSERT_GT(str_source.size(), 8u * QEL64_LINEREADER_BLOCK);
    // The run with 0 threads is the reference for the others. The spot checks tie it to the
    // generated text, since comparing runs with each other would not notice an error they all
    // share.
    ReadResult r_one = ReadStream(Stream(str_source), k_large, "big.csv", 0);
    ASSERT_EQ(r_one.i_result, QEL64_CSV_OK);
    EXPECT_EQ(r_one.str_out, "");
    /* spot checks: the first form, one in a later block */
    EXPECT_EQ(r_one.v_recs[0].b_opcode[0], 0);
    // Worked out for the last line: 39999 % 256 is 63, 39999 % 101 is 3, hence "form3", and 39999
    // % 41 is 24.
    EXPECT_EQ(r_one.v_recs[39999].b_opcode[0], 39999 % 256);
    EXPECT_STREQ(r_one.v_recs[39999].str_instruction, "form3");
    EXPECT_EQ(int(r_one.v_recs[39999].i_priority), 39999 % 41);
    EXPECT_EQ(int(r_one.v_recs[39999].i_num), 39999);
    for (int i_threads : {1, 2, 4, -1}) {
        SCOPED_TRACE(i_threads);
        ReadResult r = ReadStream(Stream(str_source), k_large, "big.csv", i_threads);
        EXPECT_EQ(r.i_result, QEL64_CSV_OK);
        EXPECT_EQ(r.str_out, "");
        EXPECT_TRUE(r.b_guard_intact);
        ASSERT_EQ(r.v_recs.size(), r_one.v_recs.size());
        EXPECT_TRUE(SameRecords(r.v_recs, 0, r.v_recs.size(), r_one.v_recs));
    }
}

/* Whichever thread meets a faulty line first, the one with the smallest
 * index is reported, with its line number, and the records after it stay
 * zero. */
TEST(RecordReaderThreads, TheFirstFaultyLineIsReportedAsOnePassReportsIt) {
    const std::vector<std::string> v_clean = LargeTableLines(k_large);
    // The clean table supplies the records expected in front of a fault, as a faulty line must not
    // alter those before it.
    ReadResult r_clean = ReadStream(Stream(JoinLines(v_clean)), k_large, "big.csv", 0);
    ASSERT_EQ(r_clean.i_result, QEL64_CSV_OK);
    const std::string str_keyword = NopWith(16, "zz");
    const std::string str_short = Join(NopFirst(5));
    struct Fault {
        int i_data;
        std::string str_line;
    };
    const struct {
        const char *pstr_what;
        // The first entry must have the smallest index of its row, because the expected message is
        // built from it. The others may stand in any order; they are later faults that another
        // thread may meet sooner.
        std::vector<Fault> v_faults; /* the first one is reported */
        int i_code;
        std::string str_error;
    } k_cases[] = {
        {"first line", {{0, str_keyword}}, QEL64_CSV_ERR_DEST_METHOD, "[0000]: Method Type : zz"},
        {"last line",
         {{k_large - 1, str_short}},
         QEL64_CSV_ERR_MISSING_COLUMN,
         "[39999]: Missing Column : 6"},
        {"two blocks apart",
         {{20000, NopWith(13, "n\xC3\xA9p")}, {30000, str_keyword}},
         QEL64_CSV_ERR_INSTRUCTION,
         "[20000]: Instruction Name : n\xC3\xA9p"},
        {"an early one after late ones",
         {{3000, "\n"}, {39000, str_keyword}, {25000, str_short}, {12000, str_keyword}},
         QEL64_CSV_ERR_MISSING_COLUMN,
         "[3000]: Missing Column : 2"},
    };
    for (const auto &c : k_cases) {
        std::vector<std::string> v_lines = v_clean;
        for (const Fault &s_fault : c.v_faults)
            v_lines[LineOfData(s_fault.i_data)] = s_fault.str_line;
        const std::string str_source = JoinLines(v_lines);
        const int i_first = c.v_faults[0].i_data;
        std::string str_want = "  Compile Error" + c.str_error +
                               "\n  Compile Error : big.csv:" + std::to_string(LineOfData(i_first) + 1) +
                               ": data line " + std::to_string(i_first) +
                               (c.v_faults[0].str_line == "\n" ? " : blank line (use # for comments)" : "") +
                               "\n";
        // Gives the half-filled record of the failing line to compare with. Which fields it holds
        // depends on where the line broke off, so it is taken from a run instead of being written
        // out for each row.
        ReadResult r_one = ReadStream(Stream(str_source), k_large, "big.csv", 0);
        for (int i_threads : {0, 1, 4}) {
            SCOPED_TRACE(std::string(c.pstr_what) + ", threads " + std::to_string(i_threads));
            ReadResult r = ReadStream(Stream(str_source), k_large, "big.csv", i_threads);
            EXPECT_EQ(r.i_result, c.i_code);
            EXPECT_EQ(r.str_out, str_want);
            ASSERT_EQ(r.v_recs.size(), static_cast<size_t>(k_large));
            EXPECT_TRUE(SameRecords(r.v_recs, 0, static_cast<size_t>(i_first), r_clean.v_recs));
            EXPECT_EQ(Hex(r.v_recs[static_cast<size_t>(i_first)]),
                      Hex(r_one.v_recs[static_cast<size_t>(i_first)]));
            EXPECT_EQ(int(r.v_recs[static_cast<size_t>(i_first)].i_num), i_first);
            // Other threads may have been at work on blocks behind the fault. Nothing of that may
            // be left in the array when the reader returns.
            EXPECT_TRUE(ZeroRecords(r.v_recs, static_cast<size_t>(i_first) + 1));
            EXPECT_TRUE(r.b_guard_intact);
        }
    }
}

/* A source that holds more or fewer data lines than counted, or that fails
 * to read, is reported only when no line before is faulty. */
struct FailingSource {
    std::string str_bytes;
    size_t i_pos;
    size_t i_fail_at; /* the read that reaches this byte fails */
};

ssize_t FailingRead(void *p_cookie, char *pstr_buf, size_t i_size) {
    auto *s_src = static_cast<FailingSource *>(p_cookie);
    // Judges by the number of bytes asked for, not by those delivered, so the failure can come up
    // to one request before i_fail_at, and no byte from that point on is handed out. The position
    // stays as it is, and errno supplies the "Input/output error" of the message.
    if (s_src->i_pos + i_size > s_src->i_fail_at) {
        errno = EIO;
        return -1;
    }
    // Hands out what is left if that is less than asked for; 0 bytes means the end of the source
    // to the stream.
    size_t i_count = std::min(i_size, s_src->str_bytes.size() - s_src->i_pos);
    memcpy(pstr_buf, s_src->str_bytes.data() + s_src->i_pos, i_count);
    s_src->i_pos += i_count;
    return static_cast<ssize_t>(i_count);
}

TEST(RecordReaderThreads, MoreFewerOrUnreadableLinesCountAfterTheFaults) {
    const std::string str_changed = "  Compile Error : Source Changed While Reading\n";
    std::vector<std::string> v_lines = LargeTableLines(k_large);
    const std::string str_source = JoinLines(v_lines);
    // Changes the list after str_source has been joined, so the clean and the faulty text differ
    // in this one line.
    v_lines[LineOfData(24999)] = NopWith(16, "zz");
    const std::string str_faulty = JoinLines(v_lines);
    const std::string str_fault_24999 =
        "  Compile Error[24999]: Method Type : zz\n  Compile Error : big.csv:" +
        std::to_string(LineOfData(24999) + 1) + ": data line 24999\n";
    for (int i_threads : {0, 4}) {
        SCOPED_TRACE(i_threads);
        /* more data lines than records: the records are all read first */
        ReadResult r = ReadStream(Stream(str_source), 25000, "big.csv", i_threads);
        EXPECT_EQ(r.i_result, QEL64_CSV_ERR_SOURCE_CHANGED);
        EXPECT_EQ(r.str_out, str_changed);
        EXPECT_TRUE(r.b_guard_intact);
        EXPECT_EQ(int(r.v_recs[24999].i_num), 24999);
        EXPECT_EQ(int(r.v_recs[24999].i_link), -2);
        /* a fault on the last record comes first; one past it does not count */
        r = ReadStream(Stream(str_faulty), 25000, "big.csv", i_threads);
        EXPECT_EQ(r.i_result, QEL64_CSV_ERR_DEST_METHOD);
        EXPECT_EQ(r.str_out, str_fault_24999);
        // One record fewer than before puts the faulty line, index 24999, just behind the array.
        // The surplus of lines is reported, not the bad keyword.
        r = ReadStream(Stream(str_faulty), 24999, "big.csv", i_threads);
        EXPECT_EQ(r.i_result, QEL64_CSV_ERR_SOURCE_CHANGED);
        EXPECT_EQ(r.str_out, str_changed);
        /* fewer data lines than records */
        r = ReadStream(Stream(str_source), k_large + 1, "big.csv", i_threads);
        EXPECT_EQ(r.i_result, QEL64_CSV_ERR_SOURCE_CHANGED);
        EXPECT_EQ(r.str_out, str_changed);
        EXPECT_EQ(int(r.v_recs[k_large - 1].i_num), k_large - 1);
        /* a read error after the fault; then one without a fault before
         * it. The read fails within trailing comments, so that the bytes
         * read before the failure end in a comment, however the stream
         * cuts them. */
        std::string str_comments;
        for (int i = 0; i < 2000; i++)
            str_comments += "# trailing comment " + std::to_string(i) + "\n";
        // The members are read, write, seek and close. Only reading is provided, so the stream
        // cannot be repositioned; the number of lines is passed in below, which leaves out the
        // counting pass.
        cookie_io_functions_t s_io = {FailingRead, nullptr, nullptr, nullptr};
        // The limit lies half-way through the trailing comments, after the last data line. The
        // stream refers to this object by address, so it has to live until ReadStream has closed
        // the stream.
        FailingSource s_src = {str_faulty + str_comments, 0, str_faulty.size() + str_comments.size() / 2};
        r = ReadStream(fopencookie(&s_src, "r", s_io), k_large, "big.csv", i_threads);
        EXPECT_EQ(r.i_result, QEL64_CSV_ERR_DEST_METHOD);
        EXPECT_EQ(r.str_out, str_fault_24999);
        // Fills the same object anew with the clean text and, above all, sets the position back to
        // 0; otherwise the second stream would go on where the first one stopped.
        s_src = {str_source + str_comments, 0, str_source.size() + str_comments.size() / 2};
        r = ReadStream(fopencookie(&s_src, "r", s_io), k_large, "big.csv", i_threads);
        EXPECT_EQ(r.i_result, QEL64_CSV_ERR_READ);
        EXPECT_EQ(r.str_out, "  Compile Error : Cannot Read Source File : big.csv : Input/output error\n");
    }
}

} // namespace
