/* test_csvwriter.cpp - the CSV record writer: exact lines worked out from the
 * column definitions, and the round trip through the record reader. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qel64_intel64_csvcompiler.h"
#include "test_support.h"

namespace {

// The round trip compares these records with memcmp, so they are cleared before their fields are
// set.
typedef Qel64_Intel64db_FileRecord Rec;

/* A record with every field away from its default, as the reader leaves it
 * (links at -2). */
Rec Sample() {
    Rec s_rec;
    // Clears padding and the unused end of the name, both of which the round-trip comparison
    // includes.
    std::memset(&s_rec, 0, sizeof s_rec);
    s_rec.i_num = 12;
    s_rec.b_prefix = 0x66;
    s_rec.b_rex = 0x48;
    s_rec.i_opcodes = 2;
    s_rec.b_opcode[0] = 0x0f;
    s_rec.b_opcode[1] = 0xaf;
    s_rec.b_opcode[2] = 0x00;
    s_rec.b_mod = 0xFF; /* -1: any */
    s_rec.b_reg = 3;
    // Written as a signed byte: 0xFE appears as -2 in the line, just as 0xFF in the mod field
    // appears as -1.
    s_rec.b_rm = 0xFE;
    s_rec.b_fpu = 0xd9;
    s_rec.b_bits = 64;
    std::memcpy(s_rec.str_instruction, "imul", 4);
    s_rec.b_option = 7;
    s_rec.i_operands = 3;
    s_rec.w_desttype = 0xD080;   /* G */
    s_rec.w_destsize = 0x200E;   /* v */
    s_rec.w_srctype = 0xFCFE;    /* E */
    // Several keywords have this code, so the writer has to choose one. The expected line shows
    // "h", and reading that gives the same code back.
    s_rec.w_srcsize = 0x4000;    /* h, r and t share it */
    s_rec.w_optiontype = 0x8220; /* I */
    s_rec.w_optionsize = 0x0001; /* b */
    s_rec.b_duplicationflag = 1;
    s_rec.i_priority = -5;
    s_rec.w_restrict = QEL64_INTEL64DB_RESTRICT_F64;
    s_rec.i_link = QEL64_INTEL64DB_UNLINKED;
    s_rec.i_search = QEL64_INTEL64DB_UNLINKED;
    return s_rec;
}

std::string Format(const Rec &s_rec) {
    char str_line[QEL64_CSV_WRITE_LINE_MAX];
    int i_len = Qel64_Intel64_CsvCompiler_FormatCSVRecord(&s_rec, str_line);
    // The returned length leaves out the terminating zero, so it must equal strlen. A difference
    // would mean a wrong count or a zero byte inside the line.
    EXPECT_EQ(static_cast<size_t>(i_len), std::strlen(str_line));
    return std::string(str_line, static_cast<size_t>(i_len));
}

TEST(RecordWriter, HeaderNamesEveryColumn) {
    char str_line[QEL64_CSV_WRITE_LINE_MAX];
    int i_len = Qel64_Intel64_CsvCompiler_FormatCSVHeader(str_line);
    // The leading "# " makes the header a comment for the reader, which lets a written source be
    // read back unchanged.
    const std::string str_want =
        "# "
        "index,prefix,rex,opcodes,opcode1,opcode2,opcode3,mod,reg,rm,fpu,bits,mnemonic,option,operands,dest,"
        "dsize,src,ssize,third,tsize,dup,priority,restrict,end\n";
    EXPECT_EQ(std::string(str_line, static_cast<size_t>(i_len)), str_want);
}

TEST(RecordWriter, OneLineInColumnOrder) {
    // Prefix, rex, opcode and fpu bytes are lower-case hex, here with two digits each, so 0x0f is
    // "0f" and 0 is "00". The other numbers are decimal, a set duplication flag is "-", and the
    // links have no column.
    EXPECT_EQ(Format(Sample()), "12,66,48,2,0f,af,00,-1,3,-2,d9,64,imul,7,3,G,v,E,h,I,b,-,-5,f64,x\n");
    Rec s_rec = Sample();
    s_rec.b_duplicationflag = 0;
    s_rec.w_restrict = QEL64_INTEL64DB_RESTRICT_NONE;
    // The name fills its field completely, so the writer must stop after 20 bytes and not look for
    // a terminator.
    std::memcpy(s_rec.str_instruction, "abcdefghijklmnopqrst", 20); /* no zero byte */
    // Spelled as a subtraction because 2147483648 does not fit an int before the minus sign is
    // applied.
    s_rec.i_opcodes = -2147483647 - 1;
    EXPECT_EQ(Format(s_rec),
              "12,66,48,-2147483648,0f,af,00,-1,3,-2,d9,64,abcdefghijklmnopqrst,7,3,G,v,E,h,I,b,+,"
              "-5,-,x\n");
    s_rec.w_restrict = QEL64_INTEL64DB_RESTRICT_D64;
    EXPECT_NE(Format(s_rec).find(",d64,x\n"), std::string::npos);
}

/* Every line the writer makes reads back to the record it came from. */
TEST(RecordWriter, ReadsBackToTheSameRecord) {
    Rec s_recs[3] = {Sample(), Sample(), Sample()};
    // The reader numbers records by position and ignores column 1, so the numbers must be 0, 1 and
    // 2 for the comparison to hold.
    s_recs[1].i_num = 1;
    s_recs[1].w_restrict = QEL64_INTEL64DB_RESTRICT_D64;
    s_recs[1].b_duplicationflag = 0;
    std::memcpy(s_recs[1].str_instruction, "abcdefghijklmnopqrst", 20);
    s_recs[2].i_num = 2;
    s_recs[2].w_restrict = QEL64_INTEL64DB_RESTRICT_NONE;
    s_recs[2].w_srcsize = 0x00FF;
    s_recs[0].i_num = 0;
    char str_line[QEL64_CSV_WRITE_LINE_MAX];
    // The header call fills str_line before the string is built from it, and its result gives the
    // length to copy.
    std::string str_source(str_line,
                           static_cast<size_t>(Qel64_Intel64_CsvCompiler_FormatCSVHeader(str_line)));
    for (const Rec &s_rec : s_recs) {
        // A null result means that a line can express the record. It is checked before the line is
        // written.
        ASSERT_EQ(Qel64_Intel64_CsvCompiler_CSVRecordProblem(&s_rec), nullptr);
        str_source += Format(s_rec);
    }
    Rec s_back[3];
    std::string str_out;
    ASSERT_EQ(qel64test::ReadRecords(str_source, s_back, 3, &str_out), QEL64_CSV_OK);
    EXPECT_EQ(str_out, "");
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(std::memcmp(&s_back[k], &s_recs[k], sizeof(Rec)), 0) << "record " << k;
}

TEST(RecordWriter, RecordsNoLineExpresses) {
    const struct {
        const char *what;
        // Each patch spoils one code in an otherwise valid record, so the reported problem can
        // come from that field alone.
        void (*patch)(Rec *);
        const char *problem;
    } cases[] = {
        {"dest method", [](Rec *p) { p->w_desttype = 0x1234; }, "operand method code in no keyword table"},
        {"third method", [](Rec *p) { p->w_optiontype = 0xFFFF; }, "operand method code in no keyword table"},
        {"src size", [](Rec *p) { p->w_srcsize = 0x0003; }, "operand size code in no keyword table"},
    };
    for (const auto &c : cases) {
        Rec s_rec = Sample();
        c.patch(&s_rec);
        const char *pstr_problem = Qel64_Intel64_CsvCompiler_CSVRecordProblem(&s_rec);
        // Has to stop the test on null, since the text comparison below needs a real message.
        ASSERT_NE(pstr_problem, nullptr) << c.what;
        EXPECT_STREQ(pstr_problem, c.problem) << c.what;
    }
}

} // namespace
