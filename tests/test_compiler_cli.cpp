/* test_compiler_cli.cpp - qelasm_compiler end to end: console output, exit
 * statuses and the database file byte for byte. Golden files are built here
 * from the format's offsets and codes. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qel64_intel64_dbfile.h"
#include "test_invariants.h"
#include "test_support.h"

namespace {

using qel64test::CheckDatabaseImage;
using qel64test::FileExists;
using qel64test::I32At;
using qel64test::ReadFile;
using qel64test::RunCompiler;
using qel64test::RunResult;
using qel64test::TempDir;
using qel64test::U16At;
using qel64test::WriteFile;
// One packed 71-byte database record. The offsets used below follow from that size: record k
// starts at byte 39 + 71 * k, behind the 39-byte header.
typedef Qel64_Intel64db_FileRecord Rec;

// The three fixed console lines of a run. GoodRun joins all three, while a run that fails while
// reading prints the first one and then its error lines.
const char k_phase1[] = "[Phase 1] Reading CSV File\n";
const char k_phase2[] = "[Phase 2] Optimize File Record\n";
const char k_complete[] = "Complete CSV File Compile!\n";

/* ---- Golden bytes (test_support: by the format's offsets) ----------------- */

using qel64dbimage::Database;
using qel64dbimage::HeaderBytes;
using qel64dbimage::RecordBytes;
using qel64dbimage::TableBytes;

// The console line expected for one record. It prints i_link, i_search and b_hash, so the record
// must have been through Link first. Head 2 of the push example gives "  2 :       push ( 20 :
// 35)>    0 :   -3".
std::string ListingLine(const Rec &r) {
    // One byte more than the field and zeroed: a 20-character mnemonic fills str_instruction
    // without a terminator, and the extra byte ends it here.
    char str_name[21] = {};
    memcpy(str_name, r.str_instruction, 20);
    char str_line[128];
    snprintf(str_line, sizeof str_line, "%3d : %10s (%3d : %2d)> %4d : %4d\n", r.i_num, str_name,
             r.i_priority, static_cast<unsigned>(r.b_hash), r.i_link, r.i_search);
    return str_line;
}

// The whole standard output of a successful run without -q: the reading banner and count, one
// listing line per record in file order, and the closing line. v_recs must already be linked,
// because the listing shows the links.
std::string GoodRun(const std::vector<Rec> &v_recs) {
    std::string str_out =
        std::string(k_phase1) + " CSV Data Lines = " + std::to_string(v_recs.size()) + "\n" + k_phase2;
    for (const Rec &r : v_recs)
        str_out += ListingLine(r);
    return str_out + k_complete;
}

/* The NOP line: 1,0,0,1,90,0,0,-1,-1,-1,0,0,NOP,0,0,-,-,-,-,-,-,+,10,-,x */
std::vector<std::string> NopColumns() {
    // 25 columns. Column n of the format is element n - 1, so the mnemonic is element 12 and the
    // priority element 22. The trailing "x" keeps the newline off column 24, whose keyword would
    // not match with a newline attached.
    return {"1", "0", "0", "1", "90", "0", "0", "-1", "-1", "-1", "0", "0", "NOP",
            "0", "0", "-", "-", "-",  "-", "-", "-",  "+",  "10", "-", "x"};
}

// Joins the columns into one CSV line and can replace one of them first. i_col counts from 1 as
// the format does, and 0 leaves the columns as they are: Line(NopColumns(), 17, "zz") changes
// element 16, the first size keyword.
std::string Line(std::vector<std::string> v_cols, int i_col = 0, const std::string &str_text = "") {
    if (i_col > 0)
        v_cols[static_cast<size_t>(i_col - 1)] = str_text;
    std::string str_line;
    for (size_t i = 0; i < v_cols.size(); i++)
        str_line += (i ? "," : "") + v_cols[i];
    return str_line + "\n";
}

/* A NOP line with mnemonic and priority set. */
std::string Form(const std::string &str_name, int i_priority) {
    std::vector<std::string> v_cols = NopColumns();
    // Element 12 is column 13, the mnemonic. It goes in with its case unchanged, so the lowering
    // of "PUSH" or "MOV" is left to the compiler.
    v_cols[12] = str_name;
    v_cols[22] = std::to_string(i_priority);
    return Line(v_cols);
}

/* The record of Form(), as the reader leaves it. */
Rec FormRecord(int i_num, const std::string &str_name, int i_priority) {
    Rec r;
    // Records are compared byte for byte, so each field not set below must be zero, including the
    // rest of the name field.
    memset(&r, 0, sizeof r);
    r.i_num = i_num;
    r.i_opcodes = 1;
    r.b_opcode[0] = 0x90;
    // The columns hold -1, and a decimal column keeps its low byte: 0xFF.
    r.b_mod = r.b_reg = r.b_rm = 0xFF;
    // The expected name is lower case and cut at 20 characters. Shorter names stay zero-padded
    // from the memset.
    for (size_t i = 0; i < str_name.size() && i < 20; i++)
        r.str_instruction[i] = static_cast<char>(tolower(static_cast<unsigned char>(str_name[i])));
    // 0x81FF and 0x00FF are the codes of the keyword "-" in a method column and in a size column.
    r.w_desttype = r.w_srctype = r.w_optiontype = 0x81FF;
    r.w_destsize = r.w_srcsize = r.w_optionsize = 0x00FF;
    r.i_priority = i_priority;
    // -2 in both fields marks a record that phase 2 has not linked yet; Link replaces it.
    r.i_link = r.i_search = -2;
    return r;
}

/* Phase 2 by the reference model. */
std::vector<int> Link(std::vector<Rec> &v_recs) {
    // 69 buckets of one 32-bit entry each, 276 bytes in the file. -1 is an empty bucket, any other
    // value the index of the bucket's first chain head.
    std::vector<int> v_table(69, -1);
    // Changes the caller's records in place: the chains are made first, then the same records get
    // their hash and the bucket table is filled. Callers must run this before they pass the
    // records to Database or GoodRun.
    qel64test::RefLinkFileRecord(v_recs.data(), static_cast<int>(v_recs.size()));
    qel64test::RefCalcRecordHash(v_recs.data(), v_table.data(), static_cast<int>(v_recs.size()));
    return v_table;
}

// Names of everything in the folder. Hidden files are listed too, so a temporary file left behind
// (".qel64db." and six characters) would make a comparison fail.
std::vector<std::string> Entries(const std::string &str_dir) {
    std::vector<std::string> v_names;
    for (const auto &e : std::filesystem::directory_iterator(str_dir))
        v_names.push_back(e.path().filename().string());
    // The directory iterator gives no fixed order; sorting makes the lists comparable.
    std::sort(v_names.begin(), v_names.end());
    return v_names;
}

/* ---- Command line ------------------------------------------------------- */

TEST(CompilerCli, UsageHelpAndVersion) {
    TempDir dir;
    const std::string str_usage = "USAGE: qelasm_compiler SrcFileName [OutputFileName]\n\n";
    const std::string str_help = "USAGE: qelasm_compiler [-q] [--] SrcFileName [OutputFileName]\n\n"
                                 "Options, before SrcFileName only:\n"
                                 "  -q, --quiet  print only the Compile Error lines\n"
                                 "  --           end of the options (for a source named -h)\n"
                                 "  -h, --help   print this help\n"
                                 "  --version    print the version\n";
    RunResult r = RunCompiler({}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, str_usage);
    EXPECT_EQ(r.err, "");
    for (const char *pstr_opt : {"-h", "--help"}) {
        r = RunCompiler({pstr_opt}, dir.path);
        EXPECT_EQ(r.status, 0) << pstr_opt;
        EXPECT_EQ(r.out, str_help) << pstr_opt;
    }
    r = RunCompiler({"--version"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "qelasm_compiler 1.0.0\n");
    r = RunCompiler({"-h", "t.csv", "out.db"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, str_help);
    /* Options alone, or "--" alone, leave no source: the usage. */
    for (std::vector<std::string> v_args : {std::vector<std::string>{"-q"}, {"--"}, {"--quiet", "--"}}) {
        r = RunCompiler(v_args, dir.path);
        EXPECT_EQ(r.status, 1) << v_args[0];
        EXPECT_EQ(r.out, str_usage) << v_args[0];
    }
    /* An unknown option is refused, never taken for the source. */
    for (const char *pstr_opt : {"-x", "--quit", "-qq", "--help=1"}) {
        r = RunCompiler({pstr_opt, "t.csv", "out.db"}, dir.path);
        EXPECT_EQ(r.status, 1) << pstr_opt;
        EXPECT_EQ(r.out, std::string("  Compile Error : Unknown Option : ") + pstr_opt + "\n" + str_usage);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(Entries(dir.path), std::vector<std::string>{}) << "no file may be touched";
    /* Only arguments before the source are options: later ones are file names. */
    WriteFile(dir.Path("t.csv"), Form("nop", 0));
    r = RunCompiler({"t.csv", "-h"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"-h", "t.csv"}));
}

TEST(CompilerCli, QuietAndEndOfOptions) {
    TempDir dir;
    WriteFile(dir.Path("t.csv"), Form("nop", 1) + Form("push", 5));
    std::vector<Rec> v_recs = {FormRecord(0, "nop", 1), FormRecord(1, "push", 5)};
    std::vector<int> v_table = Link(v_recs);
    // The expected image is built once; every successful compile of these two lines in this test
    // must give the same bytes, whatever the options.
    const std::string str_db = Database(v_recs, v_table);

    /* Quiet: the same database and nothing on standard output, through
     * either spelling, with "--" after it or not. */
    for (std::vector<std::string> v_args : {std::vector<std::string>{"-q", "t.csv", "out.db"},
                                            {"--quiet", "t.csv", "out.db"},
                                            {"-q", "--", "t.csv", "out.db"},
                                            {"-q", "-q", "t.csv", "out.db"}}) {
        SCOPED_TRACE(v_args[0] + " " + v_args[1]);
        RunResult r = RunCompiler(v_args, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        // Compared inside EXPECT_TRUE so that a mismatch does not dump binary data into the test
        // log.
        EXPECT_TRUE(ReadFile(dir.Path("out.db")) == str_db);
        // Removed in each round, otherwise a run that writes nothing would pass on the file of the
        // round before.
        std::filesystem::remove(dir.Path("out.db"));
    }
    /* The default output name holds under -q too. */
    RunResult r = RunCompiler({"-q", "t.csv"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ReadFile(dir.Path("qel64_intel64db.bin")) == str_db);
    std::filesystem::remove(dir.Path("qel64_intel64db.bin"));
    /* With -q the database alone can go to standard output. */
    r = RunCompiler({"-q", "t.csv", "/dev/stdout"}, dir.path);
    // Without -q the banners and the listing would share this stream with the database bytes.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == str_db) << r.out.size() << " bytes";

    /* A failed quiet compile prints its error lines and nothing else. */
    WriteFile(dir.Path("bad.csv"), Form("nop", 1) + Line(NopColumns(), 17, "zz"));
    r = RunCompiler({"-q", "bad.csv", "out.db"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "  Compile Error[0001]: Data Size : zz\n  Compile Error : bad.csv:2: data line 1\n");
    r = RunCompiler({"-q", "none.csv", "out.db"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "  Compile Error : Cannot Open Source File : none.csv : No such file or directory\n");
    r = RunCompiler({"-q", "t.csv", "nodir/out.db"}, dir.path);
    // An output that cannot be created gives status 2; the source errors above give 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out,
              "  Compile Error : Cannot Create Output File : nodir/out.db : No such file or directory\n");
    // None of the three failed runs may leave an out.db behind.
    EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"bad.csv", "t.csv"}));

    /* "--" ends the options: a source named -h or -q compiles, with the
     * full console output; a lone "-" is a name, not an option. */
    for (const char *pstr_name : {"-h", "-q", "--", "-"}) {
        SCOPED_TRACE(pstr_name);
        WriteFile(dir.Path(pstr_name), Form("nop", 1) + Form("push", 5));
        // The first "--" ends the options, so the next argument is a file name even when it is
        // "--" itself.
        r = RunCompiler({"--", pstr_name, "dash.db"}, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, GoodRun(v_recs));
        EXPECT_TRUE(ReadFile(dir.Path("dash.db")) == str_db);
        // The same source again without an output name, so the default name is covered for these
        // sources as well.
        r = RunCompiler({"-q", "--", pstr_name}, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(ReadFile(dir.Path("qel64_intel64db.bin")) == str_db);
        // All three files go before the next round. Removing the source "-" also sets up the check
        // after the loop, which needs that file to be missing.
        std::filesystem::remove(dir.Path(pstr_name));
        std::filesystem::remove(dir.Path("dash.db"));
        std::filesystem::remove(dir.Path("qel64_intel64db.bin"));
    }
    // No "--" here: a lone "-" is still looked up as a file and does not stand for standard input.
    // Since the run is not quiet, the first banner comes before the error.
    r = RunCompiler({"-", "dash.db"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(k_phase1) +
                         "  Compile Error : Cannot Open Source File : - : No such file or directory\n");
    EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"bad.csv", "t.csv"}));
}

TEST(CompilerCli, EmptyTableAndDefaultOutputName) {
    const std::string str_empty = HeaderBytes(0) + TableBytes(std::vector<int>(69, -1));
    // 315 = 39 header bytes + 69 * 4 table bytes, the size of a database without records. The
    // later size checks add 71 bytes per record to it.
    ASSERT_EQ(str_empty.size(), 315u);
    const std::string str_run = std::string(k_phase1) + " CSV Data Lines = 0\n" + k_phase2 + k_complete;
    // An empty file and a file of comments are both valid sources with 0 data lines. Commas behind
    // the "#" do not turn the line into data.
    for (const char *pstr_source : {"", "# comment only\n#,,,,\n"}) {
        // A fresh folder for each source, so the default output file must come from this very run.
        TempDir dir;
        WriteFile(dir.Path("t.csv"), pstr_source);
        RunResult r = RunCompiler({"t.csv"}, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, str_run);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(dir.Path("qel64_intel64db.bin")), str_empty);
        EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"qel64_intel64db.bin", "t.csv"}));
    }
}

TEST(CompilerCli, SecondArgumentNamesOutputAndThirdIsIgnored) {
    TempDir dir;
    WriteFile(dir.Path("t.csv"), Form("nop", 1));
    std::vector<Rec> v_recs = {FormRecord(0, "nop", 1)};
    std::vector<int> v_table = Link(v_recs);
    RunResult r = RunCompiler({"t.csv", "out.db", "extra.db"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, GoodRun(v_recs));
    EXPECT_EQ(ReadFile(dir.Path("out.db")), Database(v_recs, v_table));
    // No extra.db: the third argument neither names a file nor makes the run fail.
    EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"out.db", "t.csv"}));
}

/* ---- Worked examples ------------------------------------------------------ */

TEST(CompilerCli, RoadOfOneDataLine) {
    TempDir dir;
    // A 25-column line whose fields differ from the NOP line where it matters: opcode ff, reg 6,
    // one operand, the keywords E and v, priority 20 and the restriction d64.
    const std::string str_push = "3,0,0,1,ff,0,0,-1,6,-1,0,0,PUSH,0,1,E,v,-,-,-,-,+,20,d64,x\n";
    WriteFile(dir.Path("push.csv"), "# three push forms\n" + Form("PUSH", 5) + Form("push", 5) + str_push);
    RunResult r = RunCompiler({"push.csv", "push.db"}, dir.path);
    ASSERT_EQ(r.status, 0);

    /* Records 0 and 1: push of priority 5; record 2 the line above. */
    Rec s_two;
    // Written out field by field instead of taken from FormRecord and Link, so this record checks
    // the keyword codes and links independently of those helpers.
    memset(&s_two, 0, sizeof s_two);
    s_two.i_num = 2;
    s_two.i_opcodes = 1;
    s_two.b_opcode[0] = 0xFF;
    s_two.b_mod = 0xFF;
    s_two.b_reg = 6;
    s_two.b_rm = 0xFF;
    memcpy(s_two.str_instruction, "push", 4);
    s_two.i_operands = 1;
    // Method E is 0xFCFE and size v is 0x200E; the two "-" pairs below give 0x81FF and 0x00FF.
    s_two.w_desttype = 0xFCFE;
    s_two.w_destsize = 0x200E;
    s_two.w_srctype = 0x81FF;
    s_two.w_srcsize = 0x00FF;
    s_two.w_optiontype = 0x81FF;
    s_two.w_optionsize = 0x00FF;
    s_two.i_priority = 20;
    // d64 is stored as 1. The generated tables also use f64, stored as 2.
    s_two.w_restrict = 1;
    /* Chain 2, 0, 1; record 2 the head, alone in bucket 35. */
    s_two.i_link = 0;
    // In i_search, -3 marks a chain head with no further head in its bucket, while -1 marks a
    // record that is no head. A value from 0 up is the next head's index.
    s_two.i_search = -3;
    s_two.b_hash = 35;
    // Both have priority 5, below the head's 20, and equal priorities keep their file order: 0
    // links to 1, and -1 ends the chain.
    Rec s_zero = FormRecord(0, "push", 5), s_one = FormRecord(1, "push", 5);
    s_zero.i_link = 1;
    s_zero.i_search = -1;
    s_zero.b_hash = 35;
    s_one.i_link = -1;
    s_one.i_search = -1;
    s_one.b_hash = 35;
    std::vector<int> v_table(69, -1);
    v_table[35] = 2;

    std::string str_file = ReadFile(dir.Path("push.db"));
    ASSERT_EQ(str_file.size(), 315u + 3 * 71);
    // Record 2 starts at 39 + 2 * 71 = 181. Inside a record, i_link is at byte 62 and i_search at
    // byte 66.
    EXPECT_EQ(str_file.substr(181, 71), RecordBytes(s_two));
    EXPECT_EQ(I32At(str_file, 181 + 62), 0);
    EXPECT_EQ(I32At(str_file, 181 + 66), -3);
    // The table follows the last record: 39 + 3 * 71 = 252, and bucket 35 is 4 * 35 = 140 bytes
    // further, at 392.
    EXPECT_EQ(I32At(str_file, 39 + 3 * 71 + 4 * 35), 2);
    // The record count is a 16-bit field at byte 37, the last two bytes of the header.
    EXPECT_EQ(U16At(str_file, 37), 3u);
    EXPECT_EQ(str_file, Database({s_zero, s_one, s_two}, v_table));
    EXPECT_EQ(r.out, std::string(k_phase1) + " CSV Data Lines = 3\n" + k_phase2 +
                         "  0 :       push (  5 : 35)>    1 :   -1\n"
                         "  1 :       push (  5 : 35)>   -1 :   -1\n"
                         "  2 :       push ( 20 : 35)>    0 :   -3\n" +
                         k_complete);
    EXPECT_EQ(CheckDatabaseImage(str_file), "");
}

TEST(CompilerCli, SharedBuckets) {
    TempDir dir;
    /* nop, shr, rol hash to 12; push and test to 35; mov alone at 7. */
    WriteFile(dir.Path("b.csv"), Form("test", 0) + Form("nop", 1) + Form("push", 3) + Form("shr", 0) +
                                     Form("push", 4) + Form("rol", 2) + Form("nop", 9) + Form("MOV", -1));
    RunResult r = RunCompiler({"b.csv", "b.db"}, dir.path);
    ASSERT_EQ(r.status, 0);
    std::string str_file = ReadFile(dir.Path("b.db"));
    ASSERT_EQ(str_file.size(), 315u + 8 * 71);
    // Reads a 32-bit field of record k straight from the file: i_field is 62 for i_link and 66 for
    // i_search.
    auto at = [&](int k, int i_field) { return I32At(str_file, 39 + 71 * static_cast<size_t>(k) + i_field); };
    // Reads table entry h, which lies behind the eight records.
    auto entry = [&](int h) { return I32At(str_file, 39 + 8 * 71 + 4 * static_cast<size_t>(h)); };
    /* Heads: test 0, push 4, shr 3, rol 5, nop 6, mov 7. */
    EXPECT_EQ(entry(35), 0);
    EXPECT_EQ(at(0, 66), 4);
    EXPECT_EQ(at(4, 66), -3);
    EXPECT_EQ(entry(12), 3);
    EXPECT_EQ(at(3, 66), 5);
    EXPECT_EQ(at(5, 66), 6);
    EXPECT_EQ(at(6, 66), -3);
    EXPECT_EQ(entry(7), 7);
    EXPECT_EQ(at(6, 62), 1); /* nop 9 then nop 1 */
    EXPECT_EQ(at(4, 62), 2); /* push 4 then push 3 */
    // nop 1 and push 2 hang below the heads 6 and 4, which have higher priorities, so bucket
    // searches never land on them.
    for (int k : {1, 2}) {
        EXPECT_EQ(at(k, 66), -1);
    }
    // Counts the buckets in use: only 7, 12 and 35 may be filled, so a stray entry elsewhere is
    // caught.
    int i_used = 0;
    for (int h = 0; h < 69; h++)
        i_used += entry(h) != -1;
    EXPECT_EQ(i_used, 3);

    std::vector<Rec> v_recs = {FormRecord(0, "test", 0), FormRecord(1, "nop", 1),  FormRecord(2, "push", 3),
                               FormRecord(3, "shr", 0),  FormRecord(4, "push", 4), FormRecord(5, "rol", 2),
                               FormRecord(6, "nop", 9),  FormRecord(7, "mov", -1)};
    std::vector<int> v_table = Link(v_recs);
    EXPECT_EQ(str_file, Database(v_recs, v_table));
    EXPECT_EQ(r.out, GoodRun(v_recs));
    EXPECT_EQ(CheckDatabaseImage(str_file), "");
}

/* ---- Generated tables ----------------------------------------------------- */

struct Keyword {
    const char *pstr_text;
    Word w_code;
};
// The text "ss" stands in both tables with different codes, 0x2200 as a method and 0x1850 as a
// size, so the column decides which table applies. Generate draws with the fixed bounds 12 and 8,
// which must follow the lengths of these arrays.
const Keyword k_methods[] = {{"rax", 0x1080},  {"E", 0xFCFE},  {"G", 0xD080},   {"I", 0x8220},
                             {"-", 0x81FF},    {"1", 0x8101},  {"st3", 0x4300}, {"ss", 0x2200},
                             {"r15d", 0x1F40}, {"cl", 0x1111}, {"M", 0xFC00},   {"Y", 0x8030}};
const Keyword k_sizes[] = {{"b", 0x0001},  {"v", 0x200E}, {"-", 0x00FF}, {"dq", 0x0010},
                           {"ss", 0x1850}, {"z", 0x2006}, {"t", 0x4000}, {"ps", 0x1050}};

// A CSV source and the records it must compile to, element k for data line k. The records are
// unlinked until the test passes them to Link.
struct Generated {
    std::string str_source;
    std::vector<Rec> v_recs;
};

// Builds n random data lines together with their expected records. Each column's text and value
// come from the same draws, so the order of the rng calls is part of the result: adding or moving
// one changes every table after it.
Generated Generate(std::mt19937 &rng, int n) {
    // Chosen for the name field: mixed case, one-letter names, 19 and 20 characters that differ
    // only at the end, and 24 characters that must be cut to 20. The bound 13 below is the length
    // of this list.
    static const char *k_names[] = {"push",
                                    "TEST",
                                    "nop",
                                    "Shr",
                                    "rol",
                                    "a",
                                    "b",
                                    "MOV",
                                    "movsxd",
                                    "ABCDEFGHIJKLMNOPQRST",
                                    "abcdefghijklmnopqrs",
                                    "cmpxchg16b",
                                    "vpclmulqdqxyzwvutsrqponm"};
    Generated g;
    auto pick = [&](int n_choices) { return static_cast<int>(rng() % static_cast<unsigned>(n_choices)); };
    // Between 1 and 13 names for a table. A table with few names gets long chains, one with many
    // gets more heads.
    int i_names = 1 + pick(13);
    bool b_crlf = pick(2) == 0;
    for (int k = 0; k < n; k++) {
        // Puts zero or more comment lines before a data line. They must not count: i_num stays the
        // index among the data lines.
        while (pick(5) == 0)
            g.str_source += pick(2) ? "# comment, with commas\n" : "#\n";
        Rec r;
        memset(&r, 0, sizeof r);
        r.i_num = k;
        std::vector<std::string> v_cols;
        // The first column's text has no effect; even "x" must give the record number k.
        v_cols.push_back(pick(2) ? "x" : std::to_string(k));
        /* Each returns the value its column text gives (fields of the packed
         * record are assigned, never bound to references). */
        auto hex = [&]() -> Byte {
            int i_kind = pick(6);
            int i_value = pick(256);
            char str_text[16];
            if (i_kind == 0) {
                v_cols.push_back(pick(2) ? "0F" : "x1");
                return 0xFF;
            }
            snprintf(str_text, sizeof str_text, i_kind == 1 ? "%x" : i_kind == 2 ? "7%02x" : "%02x", i_value);
            v_cols.push_back(str_text);
            return static_cast<Byte>(i_value);
        };
        // A 32-bit decimal column. One time in three the text is 2^32 too large and must wrap:
        // "4294967301" is stored as 5. The other draws lie between -1000 and 999.
        auto dec32 = [&]() -> int {
            uint32_t u_value = static_cast<uint32_t>(rng());
            if (pick(3) == 0) {
                v_cols.push_back(std::to_string(static_cast<unsigned long long>(u_value) + 4294967296ULL));
                return static_cast<int>(u_value);
            }
            int i_value = pick(2000) - 1000;
            v_cols.push_back(std::to_string(i_value));
            return i_value;
        };
        // A decimal column stored in one byte, drawn from -300 to 300 to go past both ends: 300
        // becomes 44 and -300 becomes 212.
        auto dec8 = [&]() -> Byte {
            int i_value = pick(601) - 300;
            v_cols.push_back(std::to_string(i_value));
            return static_cast<Byte>(i_value);
        };
        // Each call also appends its column, so these assignments must stay in the order of the
        // CSV columns.
        r.b_prefix = hex();
        r.b_rex = hex();
        r.i_opcodes = dec32();
        r.b_opcode[0] = hex();
        r.b_opcode[1] = hex();
        r.b_opcode[2] = hex();
        r.b_mod = dec8();
        r.b_reg = dec8();
        r.b_rm = dec8();
        r.b_fpu = hex();
        r.b_bits = dec8();
        std::string str_name = k_names[pick(i_names)];
        v_cols.push_back(str_name);
        for (size_t i = 0; i < str_name.size() && i < 20; i++)
            r.str_instruction[i] = static_cast<char>(tolower(static_cast<unsigned char>(str_name[i])));
        r.b_option = dec8();
        r.i_operands = dec32();
        Word w_codes[6];
        // Columns 16 to 21: a method and a size in turn for destination, source and option.
        for (int i = 0; i < 6; i++) {
            const Keyword &kw = i % 2 == 0 ? k_methods[pick(12)] : k_sizes[pick(8)];
            v_cols.push_back(kw.pstr_text);
            w_codes[i] = kw.w_code;
        }
        r.w_desttype = w_codes[0];
        r.w_destsize = w_codes[1];
        r.w_srctype = w_codes[2];
        r.w_srcsize = w_codes[3];
        r.w_optiontype = w_codes[4];
        r.w_optionsize = w_codes[5];
        int i_dup = pick(4);
        // The flag is 1 when the text begins with "-": "-" and "-dup" set it, "+" and "x-" do not.
        v_cols.push_back(i_dup == 0 ? "-" : i_dup == 1 ? "-dup" : i_dup == 2 ? "+" : "x-");
        r.b_duplicationflag = i_dup < 2 ? 1 : 0;
        // From -2 to 2, so that many forms of a name tie and the order among equals is tested. One
        // in ten gets an extreme 32-bit value, where comparing by subtraction would overflow.
        r.i_priority = pick(5) - 2;
        if (pick(10) == 0)
            r.i_priority = pick(2) ? INT32_MIN : INT32_MAX;
        v_cols.push_back(std::to_string(r.i_priority));
        int i_restrict = pick(4);
        // Keywords are case-sensitive: "F64" counts as no restriction, like "-".
        v_cols.push_back(i_restrict == 0 ? "d64" : i_restrict == 1 ? "f64" : i_restrict == 2 ? "-" : "F64");
        r.w_restrict = static_cast<Word>(i_restrict < 2 ? i_restrict + 1 : 0);
        bool b_last = pick(4) == 0; /* column 24 is the last: its newline makes the keyword no match */
        if (b_last)
            r.w_restrict = 0;
        else
            v_cols.push_back(pick(2) ? "x" : "trailing text");
        // Commas at the start of a line and runs of commas act as a single separator, so they must
        // not shift the columns.
        std::string str_line = pick(4) == 0 ? ",," : "";
        for (size_t i = 0; i < v_cols.size(); i++)
            str_line += (i ? (pick(6) == 0 ? ",,," : ",") : "") + v_cols[i];
        // With CRLF endings the "\r" sticks to the last column: harmless behind column 25, and no
        // match for the keyword when column 24 is the last.
        g.str_source += str_line + (b_crlf ? "\r\n" : "\n");
        r.i_link = r.i_search = -2;
        g.v_recs.push_back(r);
    }
    return g;
}

TEST(CompilerCli, GeneratedTablesByteForByte) {
    // A fixed seed gives the same 40 tables in every run, so the table number in a failure message
    // is enough to find the case again.
    std::mt19937 rng(424242);
    TempDir dir;
    for (int i_table = 0; i_table < 40; i_table++) {
        // The first three tables have 0, 1 and 2 records, to be sure of the smallest sizes; the
        // others have up to 299.
        int n = i_table < 3 ? i_table : static_cast<int>(rng() % 300);
        Generated g = Generate(rng, n);
        WriteFile(dir.Path("g.csv"), g.str_source);
        RunResult r = RunCompiler({"g.csv", "g.db"}, dir.path);
        ASSERT_EQ(r.status, 0) << "table " << i_table << "\n" << r.out;
        // Must come before the comparisons: it fills in the links and hashes that the records, the
        // image and the listing all contain.
        std::vector<int> v_table = Link(g.v_recs);
        std::string str_file = ReadFile(dir.Path("g.db"));
        ASSERT_EQ(str_file.size(), 315u + 71u * static_cast<size_t>(n)) << "table " << i_table;
        // Record by record first, so that a failure names the record; the whole image follows and
        // covers the header and the table.
        for (int k = 0; k < n; k++)
            ASSERT_EQ(str_file.substr(39 + 71 * static_cast<size_t>(k), 71), RecordBytes(g.v_recs[k]))
                << "table " << i_table << ", record " << k;
        ASSERT_EQ(str_file, Database(g.v_recs, v_table)) << "table " << i_table;
        ASSERT_EQ(r.out, GoodRun(g.v_recs)) << "table " << i_table;
        ASSERT_EQ(CheckDatabaseImage(str_file), "") << "table " << i_table;
    }
}

TEST(CompilerCli, RecordCountAboveSixteenBits) {
    /* 65,536 records store a count of 0; 70,000 one of 4,464. Every record
     * stays reachable, since the table is found from the file's end. */
    static const char *k_names[] = {"nop", "shr", "rol", "push", "test"};
    for (int n : {65536, 70000}) {
        SCOPED_TRACE(n);
        TempDir dir;
        std::string str_source;
        std::vector<Rec> v_recs;
        for (int k = 0; k < n; k++) {
            // Five names and seven priorities repeat every 35 lines, so each chain holds thousands
            // of records with many ties.
            str_source += Form(k_names[k % 5], k % 7);
            v_recs.push_back(FormRecord(k, k_names[k % 5], k % 7));
        }
        WriteFile(dir.Path("big.csv"), str_source);
        RunResult r = RunCompiler({"big.csv", "big.db"}, dir.path);
        ASSERT_EQ(r.status, 0);
        std::string str_file = ReadFile(dir.Path("big.db"));
        ASSERT_EQ(str_file.size(), 315u + 71u * static_cast<size_t>(n));
        // The 16-bit count wraps: 65536 is stored as 0, and 70000 as 70000 - 65536 = 4464.
        EXPECT_EQ(U16At(str_file, 37), static_cast<unsigned>(n % 65536));
        EXPECT_EQ(CheckDatabaseImage(str_file), "");
        /* Heads are the first forms of priority 6: shr 6, push 13, nop 20,
         * rol 27, test 34. Bucket 12 starts at 6, bucket 35 at 13; the table
         * is the last 276 bytes, not at 39 + 71 * w_lines. */
        EXPECT_EQ(I32At(str_file, str_file.size() - 276 + 4 * 12), 6);
        EXPECT_EQ(I32At(str_file, str_file.size() - 276 + 4 * 35), 13);
        /* The listing is the whole run's standard output, in order. */
        const std::string str_head =
            std::string(k_phase1) + " CSV Data Lines = " + std::to_string(n) + "\n" + k_phase2;
        EXPECT_EQ(r.out.substr(0, str_head.size()), str_head);
        std::vector<int> v_table = Link(v_recs);
        // The image is about 5 MB here; EXPECT_TRUE keeps it out of the log when it differs.
        EXPECT_TRUE(str_file == Database(v_recs, v_table)) << "file differs from the golden bytes";
        EXPECT_TRUE(r.out == GoodRun(v_recs)) << "standard output differs";
    }
}

/* ---- Failures ------------------------------------------------------------- */

const std::string k_old_output = "previous database \x01\x02\x00 bytes";

/* Runs the compiler on str_source in a fresh folder with an existing output
 * file and checks the failure leaves it as it was and adds no file. */
void ExpectRefused(const std::string &str_source, const std::string &str_expect_out, int i_status) {
    // Once with an output file, which must keep its content, and once without, when none may be
    // created.
    for (bool b_existing : {true, false}) {
        TempDir dir;
        WriteFile(dir.Path("src.csv"), str_source);
        if (b_existing)
            WriteFile(dir.Path("out.db"), k_old_output);
        // The source is given as "./src.csv" because error lines repeat the path as typed; the
        // expected texts depend on it.
        RunResult r = RunCompiler({"./src.csv", "out.db"}, dir.path);
        EXPECT_EQ(r.status, i_status);
        EXPECT_EQ(r.out, str_expect_out);
        EXPECT_EQ(r.err, "");
        if (b_existing) {
            EXPECT_EQ(ReadFile(dir.Path("out.db")), k_old_output) << "existing output changed";
            EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"out.db", "src.csv"}));
        } else {
            EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"src.csv"})) << "output created";
        }
    }
}

TEST(CompilerCli, ReaderErrorsStopTheCompile) {
    const std::string str_nop = Line(NopColumns());
    // The three data lines are the good line, the bad one and another good one. A blank line
    // counts as data too, so the number holds for each case.
    const std::string str_head = std::string(k_phase1) + " CSV Data Lines = 3\n";
    // The keywords show in the messages as the reader compares them: a trailing space is kept,
    // methods are cut to 6 characters and sizes to 4. On the 20-column line the bad method is
    // reported, not the missing columns. str_hint is the extra text behind the position.
    const struct {
        const char *pstr_what;
        std::string str_bad;
        std::string str_error;
        std::string str_hint = "";
    } k_cases[] = {
        {"method keyword", Line(NopColumns(), 16, "eax "), "  Compile Error[0001]: Method Type : eax \n"},
        {"size keyword cut to 4", Line(NopColumns(), 19, "vvvvvv"),
         "  Compile Error[0001]: Data Size : vvvv\n"},
        {"method keyword cut to 6", Line(NopColumns(), 20, "abcdefgh"),
         "  Compile Error[0001]: Method Type : abcdef\n"},
        {"third size", Line(NopColumns(), 21, "Q"), "  Compile Error[0001]: Data Size : Q\n"},
        {"blank line", "\n", "  Compile Error[0001]: Missing Column : 2\n",
         " : blank line (use # for comments)"},
        {"ten columns", "1,0,0,1,90,0,0,-1,-1,-1\n", "  Compile Error[0001]: Missing Column : 11\n"},
        {"bad method on a 20-column line", "1,0,0,1,90,0,0,-1,-1,-1,0,0,NOP,0,0,bad,-,-,-,-\n",
         "  Compile Error[0001]: Method Type : bad\n"},
        {"high byte in the mnemonic", Line(NopColumns(), 13, "NO\xD0P"),
         "  Compile Error[0001]: Instruction Name : no\xD0p\n"},
    };
    for (const auto &c : k_cases) {
        SCOPED_TRACE(c.pstr_what);
        ExpectRefused(
            "# table\n" + str_nop + "#\n" + c.str_bad + str_nop,
            str_head + c.str_error + "  Compile Error : ./src.csv:4: data line 1" + c.str_hint + "\n", 1);
    }
}

/* A fixture table: the error sits on a long line's second piece. */
TEST(CompilerCli, ErrorPointsAtPhysicalLineOfALongLine) {
    std::string str_source = ReadFile(std::string(QEL64_FIXTURE_DIR) + "/long_line_tail.csv");
    // An empty source compiles successfully, so an empty fixture is stopped here instead of
    // showing up as a confusing mismatch.
    ASSERT_FALSE(str_source.empty());
    ExpectRefused(str_source,
                  std::string(k_phase1) + " CSV Data Lines = 3\n" +
                      "  Compile Error[0002]: Missing Column : 2\n  Compile Error : ./src.csv:3: data line 2 "
                      ": rest of a "
                      "line longer than 510 characters\n",
                  1);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, Clang answers through __has_feature. The second test is nested
// because a preprocessor without __has_feature could not parse the call in the same condition.
#define QEL64_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL64_TEST_ASAN 1
#endif
#endif

/* A million blank data lines need a 71 MB array; the address space is
 * limited to 50 MB so that the allocation fails. */
TEST(CompilerCli, RecordArrayCannotBeAllocated) {
#ifdef QEL64_TEST_ASAN
    GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#endif
    TempDir dir;
    // Each newline is a data line of its own. They would be refused as blank lines later, but the
    // array for all of them is requested first.
    WriteFile(dir.Path("blank.csv"), std::string(1000000, '\n'));
    WriteFile(dir.Path("out.db"), k_old_output);
    // ulimit -v counts in KB and applies to the shell it runs in, so the test process keeps its
    // own limit; exec then turns that shell into the compiler.
    RunResult r = qel64test::Run(
        {"/bin/sh", "-c", std::string("ulimit -v 50000; exec ") + QEL64_COMPILER_EXE + " blank.csv out.db"},
        dir.path);
    EXPECT_EQ(r.status, 1);
    // The line count appears before the failure: the lines are counted before the array is
    // allocated.
    EXPECT_EQ(r.out, std::string(k_phase1) +
                         " CSV Data Lines = 1000000\n"
                         "  Compile Error : Cannot Allocate Record Array : 1000000 records\n");
    EXPECT_EQ(ReadFile(dir.Path("out.db")), k_old_output);
    EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"blank.csv", "out.db"}));
}

TEST(CompilerCli, ExistingOutputIsReplacedOnSuccess) {
    TempDir dir;
    WriteFile(dir.Path("t.csv"), Form("nop", 0));
    // 5000 bytes against 315 + 71 = 386 for the new database: an overwrite in place without
    // cutting would leave old bytes at the end.
    WriteFile(dir.Path("out.db"), std::string(5000, 'z'));
    std::vector<Rec> v_recs = {FormRecord(0, "nop", 0)};
    std::vector<int> v_table = Link(v_recs);
    RunResult r = RunCompiler({"t.csv", "out.db"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir.Path("out.db")), Database(v_recs, v_table)) << "a longer old file must be cut";
    EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"out.db", "t.csv"}));
}

} // namespace
