/* test_table.cpp - the shipped instruction table tables/intel64.csv: its
 * source lines, and the database that the real compiler makes of it, checked
 * against encodings known from the Intel opcode maps.
 *
 * The database is read by the format's own offsets (record k at 39 + 71 * k)
 * and forms are found the way an assembler finds them: hash the mnemonic,
 * follow i_search from the hash-start entry to its chain head, then i_link. */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_keyword_codes.h"
#include "test_support.h"

namespace {

using namespace qel64codes;

// The macro has to expand to a string literal, because the path is put together by literal
// concatenation. The tests therefore do not depend on the current folder.
const char *const k_table_path = QEL64_SOURCE_DIR "/tables/intel64.csv";

/* Field offsets inside a 71-byte record. */
enum {
    // The fields are packed and stored low byte first, and the wider ones are not aligned: the
    // opcode count takes bytes 6 to 9 and the opcode bytes begin at 10. Reading therefore goes
    // through the byte accessors of Db and not through a struct.
    k_rec_num = 0,
    k_rec_prefix = 4,
    k_rec_rex = 5,
    k_rec_opcodes = 6,
    k_rec_opcode = 10,
    k_rec_mod = 13,
    k_rec_reg = 14,
    k_rec_rm = 15,
    k_rec_fpu = 16,
    k_rec_bits = 17,
    k_rec_name = 18,
    k_rec_option = 38,
    k_rec_operands = 39,
    // Operand i, counted from 0, has its method at 43 + 4 * i and its size two bytes later, so the
    // third operand is at 51 and 53.
    k_rec_types = 43, /* 3 x (method, size) Words: 43 to 54 */
    k_rec_dup = 55,
    k_rec_priority = 56,
    k_rec_restrict = 60,
    k_rec_link = 62,
    k_rec_search = 66,
};

/* Fixed register keywords (the method and size codes are in
 * test_keyword_codes.h). */
enum : unsigned {
    // In these codes the top hex digit is the register group, 1 for the general registers, and the
    // next digit is the register number, so RCX is 0x1180 and R15 is 0x1F80. The low byte goes
    // with the width: 80 for rax, 40 for eax, 20 for ax and 11 for al.
    AL = 0x1011,
    AX = 0x1020,
    EAX = 0x1040,
    RAX = 0x1080,
    RCX = 0x1180,
    ECX = 0x1140,
    CL = 0x1111,
    DX = 0x1220,
    EDX = 0x1240,
    R8 = 0x1880,
    R8D = 0x1840,
    R9 = 0x1980,
    R10D = 0x1A40,
    R12 = 0x1C80,
    R15 = 0x1F80,
    RBX = 0x1380,
    // The known forms also use this code with size b: mov then has opcode b4, which is b0 plus
    // register number 4. In such rows the size code gives the width, not the register keyword.
    RSP = 0x1480,
    R11 = 0x1B80,
    FS = 0x2400,
    ST0 = 0x4000,
    ST1 = 0x4100,
    ST3 = 0x4300,
};

// A view of one compiled image that decodes fields on demand. Record indexes count from 0, and the
// readers go through at() or substr(), so a link that leads far outside the image throws instead
// of reading foreign memory.
struct Db {
    std::string str_image;
    // The fixture fills this in from the image size and leaves it at 0 when the image is too short
    // for a header and a table; loops over the records then do nothing.
    int i_count = 0;
    // The table follows the last record directly, so this is where record i_count would start:
    // with two records, 39 + 142 = 181.
    size_t TableAt() const { return 39 + 71 * static_cast<size_t>(i_count); }
    size_t At(int i_rec) const { return 39 + 71 * static_cast<size_t>(i_rec); }
    unsigned U8(int i_rec, int i_off) const {
        // The cast keeps a stored ff at 255. Plain char may be signed, and the comparisons with
        // 0xff would then see -1.
        return static_cast<unsigned char>(str_image.at(At(i_rec) + static_cast<size_t>(i_off)));
    }
    unsigned W16(int i_rec, int i_off) const {
        return qel64test::U16At(str_image, At(i_rec) + static_cast<size_t>(i_off));
    }
    int I32(int i_rec, int i_off) const {
        return qel64test::I32At(str_image, At(i_rec) + static_cast<size_t>(i_off));
    }
    std::string Name(int i_rec) const {
        std::string str_field = str_image.substr(At(i_rec) + k_rec_name, 20);
        // Shorter names are padded with zero bytes. For a name that fills all 20 bytes, find
        // returns npos and substr keeps the whole field.
        return str_field.substr(0, str_field.find('\0'));
    }
};

// A separate computation of the bucket, so that lookups do not lean on the library's own hash. For
// "nop" the letters sum to 333, and 333 * 137 = 45621 leaves 12 modulo 69. ASCII names give 0 to
// 68, which Chain needs because it uses the result as a table index.
int HashOf(const std::string &str_name) {
    int i_sum = 0;
    for (size_t i = 0; i < str_name.size() && i < 20; i++)
        i_sum += static_cast<signed char>(str_name[i]) * 137;
    return i_sum % 69;
}

// Binary mode keeps a carriage return at the end of a line, so that the column test can find it. A
// newline at the end of the file adds no empty line, and a file that cannot be opened gives an
// empty list.
std::vector<std::string> ReadLines(const char *pstr_path) {
    std::ifstream in(pstr_path, std::ios::binary);
    std::vector<std::string> v_lines;
    std::string str_line;
    while (std::getline(in, str_line))
        v_lines.push_back(str_line);
    return v_lines;
}

/* Splits on every comma: an empty field shows up as "" (the compiler would
 * fold it away and shift the later columns). */
std::vector<std::string> SplitAll(const std::string &str_line) {
    std::vector<std::string> v_fields;
    std::string str_field;
    std::istringstream ss(str_line);
    while (std::getline(ss, str_field, ','))
        v_fields.push_back(str_field);
    // getline delivers the empty text between two commas but nothing after a trailing one, so that
    // last field is added by hand: "a,,b," becomes "a", "", "b", "".
    if (!str_line.empty() && str_line.back() == ',')
        v_fields.push_back("");
    return v_fields;
}

// Compiles the shipped table once for the whole suite and lets the tests share the result, which
// they only read. A test that changed s_db or s_run would affect those that run after it.
class ShippedTable : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The folder and the compiled file vanish when this function returns, so the image has to
        // be read into memory here.
        qel64test::TempDir s_dir;
        std::string str_out = s_dir.Path("intel64.bin");
        s_run = qel64test::RunCompiler({k_table_path, str_out});
        s_db.str_image = qel64test::ReadFile(str_out);
        // The guard matters because the sizes are unsigned: a shorter image would wrap to a huge
        // count. An image of 457 bytes gives (457 - 315) / 71 = 2 records.
        if (s_db.str_image.size() >= 315)
            s_db.i_count = static_cast<int>((s_db.str_image.size() - 315) / 71);
    }
    // A fatal failure here keeps the test body from running, so the bodies can rely on a
    // successful compile and on an image that holds at least the header and the table.
    void SetUp() override {
        ASSERT_EQ(s_run.status, 0) << s_run.out;
        ASSERT_GE(s_db.str_image.size(), 315u);
    }

    /* The forms of a mnemonic in chain order, found through the hash-start
     * table; empty when the mnemonic is not in the database. */
    static std::vector<int> Chain(const std::string &str_name) {
        std::vector<int> v_chain;
        // The table entry is the first chain head in the bucket; a negative one means that the
        // bucket is empty, and both loops are then skipped.
        int i_head =
            qel64test::I32At(s_db.str_image, s_db.TableAt() + 4 * static_cast<size_t>(HashOf(str_name)));
        // Walks the heads of the bucket until one has the wanted name, since different mnemonics
        // can share a hash. The guard ends the walk if the search links form a loop, which would
        // otherwise hang the test.
        for (int i_guard = 0; i_head >= 0 && i_head < s_db.i_count && i_guard <= s_db.i_count; i_guard++) {
            if (s_db.Name(i_head) == str_name)
                break;
            int i_next = s_db.I32(i_head, k_rec_search);
            // Any negative link ends the bucket, whatever its exact value, and is turned into -1
            // so that the second loop yields an empty chain.
            i_head = i_next >= 0 ? i_next : -1;
        }
        // From the matching head the links lead through the forms in the order in which an
        // assembler tries them. In a database of n records a looping chain stops after n + 1
        // entries, more than there are records, so a count of reached records exposes it.
        for (int i_rec = i_head, i_guard = 0; i_rec >= 0 && i_rec < s_db.i_count && i_guard <= s_db.i_count;
             i_guard++) {
            v_chain.push_back(i_rec);
            i_rec = s_db.I32(i_rec, k_rec_link);
        }
        return v_chain;
    }

    // The parameter is a reference to an array of exactly six values, so a list of another length
    // does not compile. The order is method and size of the destination, the source and the third
    // operand, as in the record.
    static bool OperandsAre(int i_rec, const unsigned (&w_ops)[6]) {
        for (int i = 0; i < 6; i++)
            if (s_db.W16(i_rec, k_rec_types + 2 * i) != w_ops[i])
                return false;
        return true;
    }

    /* Position in the chain of the first form with these operands, or -1. */
    static int FindForm(const std::vector<int> &v_chain, const unsigned (&w_ops)[6]) {
        // The result is a place in the chain and not a record index: the precedence test compares
        // places, and other callers go through v_chain to get the record. If several forms have
        // the same operands, the earliest is reported.
        for (size_t i = 0; i < v_chain.size(); i++)
            if (OperandsAre(v_chain[i], w_ops))
                return static_cast<int>(i);
        return -1;
    }

    static qel64test::RunResult s_run;
    static Db s_db;
};

qel64test::RunResult ShippedTable::s_run;
Db ShippedTable::s_db;

// Ties together three counts of the same thing: the data lines in the source, the number the
// compiler prints, and the records that the size and the header of the image imply. It then checks
// that the lookup path reaches the records.
TEST_F(ShippedTable, CompilesWithoutErrorIntoAWholeDatabase) {
    int i_data = 0;
    // Only a # in the first column makes a comment, so an empty line would count as data here.
    for (const std::string &str_line : ReadLines(k_table_path))
        if (str_line.empty() || str_line[0] != '#')
            i_data++;
    // A lower bound guards against a table that was cut short but still compiles cleanly.
    EXPECT_GE(i_data, 400);
    EXPECT_EQ(s_run.out.find("Compile Error"), std::string::npos) << s_run.out;
    EXPECT_NE(s_run.out.find(" CSV Data Lines = " + std::to_string(i_data) + "\n"), std::string::npos);
    const std::string str_done = "Complete CSV File Compile!\n";
    ASSERT_GE(s_run.out.size(), str_done.size());
    // The message has to be the very end of the output, so anything printed after it fails the
    // test. The size check before it keeps the subtraction from wrapping.
    EXPECT_EQ(s_run.out.substr(s_run.out.size() - str_done.size()), str_done);
    // With 400 data lines the image would have 315 + 28400 = 28715 bytes.
    EXPECT_EQ(s_db.str_image.size(), 315 + 71 * static_cast<size_t>(i_data));
    EXPECT_EQ(qel64test::U16At(s_db.str_image, 37), static_cast<unsigned>(i_data));

    /* Every record is reachable through its mnemonic's chain. */
    std::set<std::string> v_names;
    // The set keeps each name once; walking a chain once per record would count its forms several
    // times.
    for (int k = 0; k < s_db.i_count; k++)
        v_names.insert(s_db.Name(k));
    size_t i_reached = 0;
    for (const std::string &str_name : v_names)
        i_reached += Chain(str_name).size();
    // A record that no chain leads to makes the sum too small, and a chain that loops makes it too
    // large.
    EXPECT_EQ(i_reached, static_cast<size_t>(s_db.i_count));
}

// Checks the source text itself, because a malformed field could still compile into a record with
// the wrong bytes. Columns are numbered from 1 in the lists and messages, and from 0 in v_col.
TEST_F(ShippedTable, EveryDataLineHasTwentyFiveWellFormedColumns) {
    const std::vector<std::string> v_lines = ReadLines(k_table_path);
    const std::set<std::string> v_restrict = {"d64", "f64", "-"};
    int i_line = 0;
    for (const std::string &str_line : v_lines) {
        i_line++;
        SCOPED_TRACE("line " + std::to_string(i_line) + ": " + str_line);
        /* A line read in 511-byte pieces would count as more than one. */
        EXPECT_LT(str_line.size(), 510u);
        // Comment lines are skipped only after the length check, so the limit holds for them as
        // well.
        if (!str_line.empty() && str_line[0] == '#')
            continue;
        EXPECT_EQ(str_line.find('\r'), std::string::npos);
        std::vector<std::string> v_col = SplitAll(str_line);
        // This one is fatal because the checks below index columns up to 25 without looking at the
        // size again.
        ASSERT_EQ(v_col.size(), 25u);
        for (const std::string &str_col : v_col)
            EXPECT_FALSE(str_col.empty());
        /* Hex columns: lower-case digits only, or the byte would become ff. */
        for (int i_col : {2, 3, 5, 6, 7, 11})
            EXPECT_TRUE(v_col[i_col - 1].find_first_not_of("0123456789abcdef") == std::string::npos &&
                        v_col[i_col - 1].size() <= 2)
                << "column " << i_col;
        // Decimal columns may start with one minus sign. The size comparison rejects a lone "-":
        // its digits would start at 1, and its size is not above that.
        for (int i_col : {4, 8, 9, 10, 12, 14, 15, 23}) {
            const std::string &str_col = v_col[i_col - 1];
            size_t i_start = str_col[0] == '-' ? 1 : 0;
            EXPECT_TRUE(str_col.size() > i_start &&
                        str_col.find_first_not_of("0123456789", i_start) == std::string::npos)
                << "column " << i_col;
        }
        EXPECT_TRUE(v_col[21] == "+" || v_col[21] == "-");
        // Generated test tables also put "x" in this column; the shipped table is held to the
        // three listed words.
        EXPECT_EQ(v_restrict.count(v_col[23]), 1u);
        EXPECT_NE(v_col[24].find_first_not_of(' '), std::string::npos) << "column 25 is a description";
    }
}

// One expected encoding, looked up by mnemonic and operand codes. The remaining members are
// compared with the record's fields, so a row pins down the whole encoding and not only the
// opcode.
struct KnownForm {
    const char *pstr_name;
    unsigned w_ops[6];
    unsigned b_prefix, b_rex;
    int i_opcodes;
    // Bytes that a row does not list are zero, and all three are compared, so a one-byte row also
    // demands that the other two bytes are 0.
    unsigned b_opcode[3];
    // The record stores this in one byte, so -1 is compared as ff, meaning that the form has no
    // digit.
    int i_reg;           /* /digit, or -1 */
    int i_mod;           /* -1 or 3 */
    unsigned w_restrict; /* 0 none, 1 d64, 2 f64 */
    // The defaults let a row without flags or an fwait byte end early; a row that needs only the
    // last member has to write a 0 here first.
    unsigned b_option = 0;
    unsigned b_fpu = 0;
};

/* Column 14 flags. */
enum : unsigned {
    // Each flag is a bit of its own, so that a form can carry several: ret has k_rep and
    // k_repe_repne, 2 + 4 = 6.
    k_lock = 1,
    k_rep = 2,
    k_repe_repne = 4,
    k_notrack = 8,
    k_suffix_opcode = 16,
    k_implied_imm = 32
};

/* Encodings as the Intel opcode maps give them. */
const KnownForm k_known[] = {
    {"push", {E, q, NO, NS, NO, NS}, 0, 0, 1, {0xff}, 6, -1, 1},
    {"push", {E, w, NO, NS, NO, NS}, 0x66, 0, 1, {0xff}, 6, -1, 1},
    {"push", {RAX, q, NO, NS, NO, NS}, 0, 0, 1, {0x50}, -1, -1, 1},
    {"push", {R15, q, NO, NS, NO, NS}, 0, 0x41, 1, {0x57}, -1, -1, 1},
    {"push", {I, b, NO, NS, NO, NS}, 0, 0, 1, {0x6a}, -1, -1, 1},
    {"push", {FS, w, NO, NS, NO, NS}, 0, 0, 2, {0x0f, 0xa0}, -1, -1, 1},
    {"pop", {E, q, NO, NS, NO, NS}, 0, 0, 1, {0x8f}, 0, -1, 1},
    {"pop", {R8, q, NO, NS, NO, NS}, 0, 0x41, 1, {0x58}, -1, -1, 1},
    {"add", {E, q, I, b, NO, NS}, 0, 0x48, 1, {0x83}, 0, -1, 0, k_lock},
    {"add", {RAX, q, I, d, NO, NS}, 0, 0x48, 1, {0x05}, -1, -1, 0},
    {"add", {AL, b, I, b, NO, NS}, 0, 0, 1, {0x04}, -1, -1, 0},
    {"sub", {E, q, I, d, NO, NS}, 0, 0x48, 1, {0x81}, 5, -1, 0, k_lock},
    {"cmp", {E, b, I, b, NO, NS}, 0, 0, 1, {0x80}, 7, -1, 0},
    {"and", {AX, w, I, w, NO, NS}, 0x66, 0, 1, {0x25}, -1, -1, 0},
    {"xor", {G, d, E, d, NO, NS}, 0, 0, 1, {0x33}, -1, -1, 0},
    {"sbb", {E, w, G, w, NO, NS}, 0x66, 0, 1, {0x19}, -1, -1, 0, k_lock},
    {"mov", {R9, q, I, q, NO, NS}, 0, 0x49, 1, {0xb9}, -1, -1, 0},
    {"mov", {R10D, d, I, d, NO, NS}, 0, 0x41, 1, {0xba}, -1, -1, 0},
    {"mov", {E, q, I, d, NO, NS}, 0, 0x48, 1, {0xc7}, 0, -1, 0},
    {"mov", {CL, b, I, b, NO, NS}, 0, 0, 1, {0xb1}, -1, -1, 0},
    {"mov", {RAX, q, O, q, NO, NS}, 0, 0x48, 1, {0xa1}, -1, -1, 0},
    {"mov", {S, w, E, w, NO, NS}, 0, 0, 1, {0x8e}, -1, -1, 0},
    {"movsxd", {G, q, E, d, NO, NS}, 0, 0x48, 1, {0x63}, -1, -1, 0},
    {"movzx", {G, d, E, w, NO, NS}, 0, 0, 2, {0x0f, 0xb7}, -1, -1, 0},
    {"lea", {G, q, M, NS, NO, NS}, 0, 0x48, 1, {0x8d}, -1, -1, 0},
    {"imul", {G, q, E, q, I, b}, 0, 0x48, 1, {0x6b}, -1, -1, 0},
    {"imul", {E, d, NO, NS, NO, NS}, 0, 0, 1, {0xf7}, 5, -1, 0},
    {"idiv", {E, q, NO, NS, NO, NS}, 0, 0x48, 1, {0xf7}, 7, -1, 0},
    {"dec", {E, d, NO, NS, NO, NS}, 0, 0, 1, {0xff}, 1, -1, 0, k_lock},
    {"shl", {E, d, ONE, NS, NO, NS}, 0, 0, 1, {0xd1}, 4, -1, 0},
    {"sar", {E, q, CL, b, NO, NS}, 0, 0x48, 1, {0xd3}, 7, -1, 0},
    {"rcr", {E, b, I, b, NO, NS}, 0, 0, 1, {0xc0}, 3, -1, 0},
    {"shrd", {E, q, G, q, CL, b}, 0, 0x48, 2, {0x0f, 0xad}, -1, -1, 0},
    {"bts", {E, q, I, b, NO, NS}, 0, 0x48, 2, {0x0f, 0xba}, 5, -1, 0, k_lock},
    {"btc", {E, d, G, d, NO, NS}, 0, 0, 2, {0x0f, 0xbb}, -1, -1, 0, k_lock},
    {"xchg", {RAX, q, RCX, q, NO, NS}, 0, 0x48, 1, {0x91}, -1, -1, 0},
    {"xchg", {EAX, d, R8D, d, NO, NS}, 0, 0x41, 1, {0x90}, -1, -1, 0},
    {"bswap", {R12, q, NO, NS, NO, NS}, 0, 0x49, 2, {0x0f, 0xcc}, -1, -1, 0},
    {"cmovl", {G, q, E, q, NO, NS}, 0, 0x48, 2, {0x0f, 0x4c}, -1, -1, 0},
    {"setne", {E, b, NO, NS, NO, NS}, 0, 0, 2, {0x0f, 0x95}, -1, -1, 0},
    {"test", {EAX, d, I, d, NO, NS}, 0, 0, 1, {0xa9}, -1, -1, 0},
    {"test", {E, q, I, d, NO, NS}, 0, 0x48, 1, {0xf7}, 0, -1, 0},
    {"jz", {J, b, NO, NS, NO, NS}, 0, 0, 1, {0x74}, -1, -1, 2},
    {"jnae", {J, d, NO, NS, NO, NS}, 0, 0, 2, {0x0f, 0x82}, -1, -1, 2},
    {"jg", {J, d, NO, NS, NO, NS}, 0, 0, 2, {0x0f, 0x8f}, -1, -1, 2},
    {"jmp", {J, b, NO, NS, NO, NS}, 0, 0, 1, {0xeb}, -1, -1, 2},
    {"jmp", {E, q, NO, NS, NO, NS}, 0, 0, 1, {0xff}, 4, -1, 2, k_notrack},
    {"call", {J, d, NO, NS, NO, NS}, 0, 0, 1, {0xe8}, -1, -1, 2},
    {"call", {E, q, NO, NS, NO, NS}, 0, 0, 1, {0xff}, 2, -1, 2, k_notrack},
    {"call", {M, p, NO, NS, NO, NS}, 0, 0, 1, {0xff}, 3, -1, 0},
    {"ret", {I, w, NO, NS, NO, NS}, 0, 0, 1, {0xc2}, -1, -1, 2, k_rep | k_repe_repne},
    {"jecxz", {J, b, NO, NS, NO, NS}, 0x67, 0, 1, {0xe3}, -1, -1, 2},
    {"loopne", {J, b, NO, NS, NO, NS}, 0, 0, 1, {0xe0}, -1, -1, 2},
    {"leave", {NO, NS, NO, NS, NO, NS}, 0, 0, 1, {0xc9}, -1, -1, 1},
    {"syscall", {NO, NS, NO, NS, NO, NS}, 0, 0, 2, {0x0f, 0x05}, -1, -1, 0},
    {"cpuid", {NO, NS, NO, NS, NO, NS}, 0, 0, 2, {0x0f, 0xa2}, -1, -1, 0},
    {"rdtscp", {NO, NS, NO, NS, NO, NS}, 0, 0, 3, {0x0f, 0x01, 0xf9}, -1, -1, 0},
    {"cqo", {NO, NS, NO, NS, NO, NS}, 0, 0x48, 1, {0x99}, -1, -1, 0},
    {"movsq", {NO, NS, NO, NS, NO, NS}, 0, 0x48, 1, {0xa5}, -1, -1, 0, k_rep},
    {"stos", {Y, w, AX, w, NO, NS}, 0x66, 0, 1, {0xab}, -1, -1, 0, k_rep},
    {"movsb", {NO, NS, NO, NS, NO, NS}, 0, 0, 1, {0xa4}, -1, -1, 0, k_rep},
    {"movsw", {NO, NS, NO, NS, NO, NS}, 0x66, 0, 1, {0xa5}, -1, -1, 0, k_rep},
    {"scasb", {NO, NS, NO, NS, NO, NS}, 0, 0, 1, {0xae}, -1, -1, 0, k_repe_repne},
    {"cmps", {X, q, Y, q, NO, NS}, 0, 0x48, 1, {0xa7}, -1, -1, 0, k_repe_repne},
    {"stos", {Y, q, NO, NS, NO, NS}, 0, 0x48, 1, {0xab}, -1, -1, 0, k_rep},
    {"lods", {X, w, NO, NS, NO, NS}, 0x66, 0, 1, {0xad}, -1, -1, 0, k_rep},
    {"scas", {Y, b, NO, NS, NO, NS}, 0, 0, 1, {0xae}, -1, -1, 0, k_repe_repne},
    {"add", {E, q, G, q, NO, NS}, 0, 0x48, 1, {0x01}, -1, -1, 0, k_lock},
    {"add", {G, q, E, q, NO, NS}, 0, 0x48, 1, {0x03}, -1, -1, 0},
    {"xchg", {E, d, G, d, NO, NS}, 0, 0, 1, {0x87}, -1, -1, 0, k_lock},
    {"mov", {M, w, S, w, NO, NS}, 0, 0, 1, {0x8c}, -1, -1, 0},
    {"mov", {R, w, S, w, NO, NS}, 0x66, 0, 1, {0x8c}, -1, 3, 0},
    {"mov", {R, q, S, w, NO, NS}, 0, 0, 1, {0x8c}, -1, 3, 0},
    {"mov", {S, w, R, q, NO, NS}, 0, 0, 1, {0x8e}, -1, 3, 0},
    {"mov", {R11, b, I, b, NO, NS}, 0, 0x41, 1, {0xb3}, -1, -1, 0},
    {"mov", {RSP, b, I, b, NO, NS}, 0, 0, 1, {0xb4}, -1, -1, 0},
    {"mov", {R11, w, I, w, NO, NS}, 0x66, 0x41, 1, {0xbb}, -1, -1, 0},
    {"push", {RBX, w, NO, NS, NO, NS}, 0x66, 0, 1, {0x53}, -1, -1, 1},
    {"pop", {R11, w, NO, NS, NO, NS}, 0x66, 0x41, 1, {0x5b}, -1, -1, 1},
    {"xchg", {AX, w, R11, w, NO, NS}, 0x66, 0x41, 1, {0x93}, -1, -1, 0},
    {"xchg", {RAX, q, RAX, q, NO, NS}, 0, 0, 1, {0x90}, -1, -1, 0},
    {"pushf", {NO, NS, NO, NS, NO, NS}, 0, 0, 1, {0x9c}, -1, -1, 1},
    {"pushfw", {NO, NS, NO, NS, NO, NS}, 0x66, 0, 1, {0x9c}, -1, -1, 1},
    {"popf", {NO, NS, NO, NS, NO, NS}, 0, 0, 1, {0x9d}, -1, -1, 1},
    {"iret", {NO, NS, NO, NS, NO, NS}, 0, 0, 1, {0xcf}, -1, -1, 0},
    {"iretw", {NO, NS, NO, NS, NO, NS}, 0x66, 0, 1, {0xcf}, -1, -1, 0},
    {"sysretq", {NO, NS, NO, NS, NO, NS}, 0, 0x48, 2, {0x0f, 0x07}, -1, -1, 0},
    {"sysexitq", {NO, NS, NO, NS, NO, NS}, 0, 0x48, 2, {0x0f, 0x35}, -1, -1, 0},
    {"endbr64", {NO, NS, NO, NS, NO, NS}, 0xf3, 0, 3, {0x0f, 0x1e, 0xfa}, -1, -1, 0},
    {"endbr32", {NO, NS, NO, NS, NO, NS}, 0xf3, 0, 3, {0x0f, 0x1e, 0xfb}, -1, -1, 0},
    {"movsxd", {G, d, E, d, NO, NS}, 0, 0, 1, {0x63}, -1, -1, 0},
    {"nop", {E, q, NO, NS, NO, NS}, 0, 0x48, 2, {0x0f, 0x1f}, 0, -1, 0},
    {"ud1", {G, d, E, d, NO, NS}, 0, 0, 2, {0x0f, 0xb9}, -1, -1, 0},
    {"retfq", {I, w, NO, NS, NO, NS}, 0, 0x48, 1, {0xca}, -1, -1, 0},
    {"movabs", {R9, q, I, q, NO, NS}, 0, 0x49, 1, {0xb9}, -1, -1, 0},
    {"movabs", {O, q, RAX, q, NO, NS}, 0, 0x48, 1, {0xa3}, -1, -1, 0},
    {"fadd", {ST0, NS, ST3, NS, NO, NS}, 0, 0, 2, {0xd8, 0xc3}, -1, -1, 0},
    {"fsub", {ST1, NS, ST0, NS, NO, NS}, 0, 0, 2, {0xdc, 0xe9}, -1, -1, 0},
    {"fld", {M, t, NO, NS, NO, NS}, 0, 0, 1, {0xdb}, 5, -1, 0},
    {"fild", {M, q, NO, NS, NO, NS}, 0, 0, 1, {0xdf}, 5, -1, 0},
    {"fstsw", {AX, w, NO, NS, NO, NS}, 0, 0, 2, {0xdf, 0xe0}, -1, -1, 0, 0, 0x9b},
    {"fnstsw", {AX, w, NO, NS, NO, NS}, 0, 0, 2, {0xdf, 0xe0}, -1, -1, 0},
    {"fstcw", {M, w, NO, NS, NO, NS}, 0, 0, 1, {0xd9}, 7, -1, 0, 0, 0x9b},
    {"fadd", {ST3, NS, NO, NS, NO, NS}, 0, 0, 2, {0xd8, 0xc3}, -1, -1, 0},
    {"faddp", {ST1, NS, NO, NS, NO, NS}, 0, 0, 2, {0xde, 0xc1}, -1, -1, 0},
    {"fcomip", {ST3, NS, NO, NS, NO, NS}, 0, 0, 2, {0xdf, 0xf3}, -1, -1, 0},
    {"fstsw", {NO, NS, NO, NS, NO, NS}, 0, 0, 2, {0xdf, 0xe0}, -1, -1, 0, 0, 0x9b},
    {"fldenvw", {M, NS, NO, NS, NO, NS}, 0x66, 0, 1, {0xd9}, 4, -1, 0},
    {"fsavew", {M, NS, NO, NS, NO, NS}, 0x66, 0, 1, {0xdd}, 6, -1, 0, 0, 0x9b},
    {"movq", {P, q, Q, q, NO, NS}, 0, 0, 2, {0x0f, 0x6f}, -1, -1, 0},
    {"movq", {V, q, R, q, NO, NS}, 0x66, 0x48, 2, {0x0f, 0x6e}, -1, 3, 0},
    {"movq", {W, q, V, q, NO, NS}, 0x66, 0, 2, {0x0f, 0xd6}, -1, -1, 0},
    {"psrlq", {N, q, I, b, NO, NS}, 0, 0, 2, {0x0f, 0x73}, 2, 3, 0},
    {"femms", {NO, NS, NO, NS, NO, NS}, 0, 0, 2, {0x0f, 0x0e}, -1, -1, 0},
    {"movd", {R, q, P, q, NO, NS}, 0, 0x48, 2, {0x0f, 0x7e}, -1, 3, 0},
    {"pinsrw", {P, q, R, q, I, b}, 0, 0, 2, {0x0f, 0xc4}, -1, 3, 0},
    {"movd", {V, q, R, q, NO, NS}, 0x66, 0x48, 2, {0x0f, 0x6e}, -1, 3, 0},
    {"pextrw", {G, q, U, dq, I, b}, 0x66, 0, 2, {0x0f, 0xc5}, -1, 3, 0},
    {"movmskpd", {G, q, U, pd, NO, NS}, 0x66, 0, 2, {0x0f, 0x50}, -1, 3, 0},
    {"pcmpestriq", {V, dq, W, dq, I, b}, 0x66, 0x48, 3, {0x0f, 0x3a, 0x61}, -1, -1, 0},
    {"cvtsi2sdq", {V, sd, E, q, NO, NS}, 0xf2, 0x48, 2, {0x0f, 0x2a}, -1, -1, 0},
    {"extrq", {U, dq, I, b, I, b}, 0x66, 0, 2, {0x0f, 0x78}, 0, 3, 0},
    {"movntsd", {M, sd, V, sd, NO, NS}, 0xf2, 0, 2, {0x0f, 0x2b}, -1, -1, 0},
    {"pshufb", {P, q, Q, q, NO, NS}, 0, 0, 3, {0x0f, 0x38, 0x00}, -1, -1, 0},
    {"addss", {V, ss, W, ss, NO, NS}, 0xf3, 0, 2, {0x0f, 0x58}, -1, -1, 0},
    {"movapd", {W, pd, V, pd, NO, NS}, 0x66, 0, 2, {0x0f, 0x29}, -1, -1, 0},
    {"movsd", {V, sd, W, sd, NO, NS}, 0xf2, 0, 2, {0x0f, 0x10}, -1, -1, 0},
    {"cvtsi2sd", {V, sd, E, q, NO, NS}, 0xf2, 0x48, 2, {0x0f, 0x2a}, -1, -1, 0},
    {"cvtps2pd", {V, pd, W, q, NO, NS}, 0, 0, 2, {0x0f, 0x5a}, -1, -1, 0},
    {"pslldq", {U, dq, I, b, NO, NS}, 0x66, 0, 2, {0x0f, 0x73}, 7, 3, 0},
    {"pextrq", {E, q, V, dq, I, b}, 0x66, 0x48, 3, {0x0f, 0x3a, 0x16}, -1, -1, 0},
    {"pmovzxbd", {V, dq, W, d, NO, NS}, 0x66, 0, 3, {0x0f, 0x38, 0x31}, -1, -1, 0},
    {"pcmpistri", {V, dq, W, dq, I, b}, 0x66, 0, 3, {0x0f, 0x3a, 0x63}, -1, -1, 0},
    {"aesenc", {V, dq, W, dq, NO, NS}, 0x66, 0, 3, {0x0f, 0x38, 0xdc}, -1, -1, 0},
    {"pclmulqdq", {V, dq, W, dq, I, b}, 0x66, 0, 3, {0x0f, 0x3a, 0x44}, -1, -1, 0},
    {"shl", {E, q, NO, NS, NO, NS}, 0, 0x48, 1, {0xd1}, 4, -1, 0},
    {"sar", {E, b, NO, NS, NO, NS}, 0, 0, 1, {0xd0}, 7, -1, 0},
    {"rcr", {E, w, NO, NS, NO, NS}, 0x66, 0, 1, {0xd1}, 3, -1, 0},
    {"nopw", {E, w, NO, NS, NO, NS}, 0x66, 0, 2, {0x0f, 0x1f}, 0, -1, 0},
    {"nopq", {E, q, NO, NS, NO, NS}, 0, 0x48, 2, {0x0f, 0x1f}, 0, -1, 0},
    {"cmpeqps", {V, ps, W, ps, NO, NS}, 0, 0, 3, {0x0f, 0xc2, 0x00}, -1, -1, 0, k_suffix_opcode},
    {"cmpunordpd", {V, pd, W, pd, NO, NS}, 0x66, 0, 3, {0x0f, 0xc2, 0x03}, -1, -1, 0, k_suffix_opcode},
    {"cmpnltss", {V, ss, W, ss, NO, NS}, 0xf3, 0, 3, {0x0f, 0xc2, 0x05}, -1, -1, 0, k_suffix_opcode},
    {"cmpnlesd", {V, sd, W, sd, NO, NS}, 0xf2, 0, 3, {0x0f, 0xc2, 0x06}, -1, -1, 0, k_suffix_opcode},
    {"pfadd", {P, q, Q, q, NO, NS}, 0, 0, 3, {0x0f, 0x0f, 0x9e}, -1, -1, 0, k_suffix_opcode},
    {"pavgusb", {P, q, Q, q, NO, NS}, 0, 0, 3, {0x0f, 0x0f, 0xbf}, -1, -1, 0, k_suffix_opcode},
    {"sha256rnds2", {V, dq, W, dq, NO, NS}, 0, 0, 3, {0x0f, 0x38, 0xcb}, -1, -1, 0},
    {"aesdec256kl", {V, dq, M, NS, NO, NS}, 0xf3, 0, 3, {0x0f, 0x38, 0xdf}, -1, -1, 0},
    {"aesencwide256kl", {M, NS, NO, NS, NO, NS}, 0xf3, 0, 3, {0x0f, 0x38, 0xd8}, 2, -1, 0},
    {"loadiwkey", {V, dq, U, dq, NO, NS}, 0xf3, 0, 3, {0x0f, 0x38, 0xdc}, -1, 3, 0},
    {"lgdt", {M, s, NO, NS, NO, NS}, 0, 0, 2, {0x0f, 0x01}, 2, -1, 0},
    {"mov", {C, q, R, q, NO, NS}, 0, 0, 2, {0x0f, 0x22}, -1, 3, 2},
    {"mov", {R, q, D, q, NO, NS}, 0, 0, 2, {0x0f, 0x21}, -1, 3, 2},
    {"xsave64", {M, NS, NO, NS, NO, NS}, 0, 0x48, 2, {0x0f, 0xae}, 4, -1, 0},
    {"rdfsbase", {R, q, NO, NS, NO, NS}, 0xf3, 0x48, 2, {0x0f, 0xae}, 0, 3, 0},
    {"invpcid", {G, q, M, dq, NO, NS}, 0x66, 0, 3, {0x0f, 0x38, 0x82}, -1, -1, 2},
    {"sldt", {R, q, NO, NS, NO, NS}, 0, 0, 2, {0x0f, 0x00}, 0, 3, 0},
    {"monitor", {NO, NS, NO, NS, NO, NS}, 0, 0, 3, {0x0f, 0x01, 0xc8}, -1, -1, 0},
    {"monitor", {RAX, q, ECX, d, EDX, d}, 0, 0, 3, {0x0f, 0x01, 0xc8}, -1, -1, 0},
    {"mwait", {EAX, d, ECX, d, NO, NS}, 0, 0, 3, {0x0f, 0x01, 0xc9}, -1, -1, 0},
    {"getsec", {NO, NS, NO, NS, NO, NS}, 0, 0, 2, {0x0f, 0x37}, -1, -1, 0},
    {"tdcall", {NO, NS, NO, NS, NO, NS}, 0x66, 0, 3, {0x0f, 0x01, 0xcc}, -1, -1, 0},
    {"pvalidate", {NO, NS, NO, NS, NO, NS}, 0xf2, 0, 3, {0x0f, 0x01, 0xff}, -1, -1, 0},
    {"senduipi", {R, q, NO, NS, NO, NS}, 0xf3, 0, 2, {0x0f, 0xc7}, 6, 3, 2},
    {"rdsspq", {R, q, NO, NS, NO, NS}, 0xf3, 0x48, 2, {0x0f, 0x1e}, 1, 3, 0},
    {"wrussd", {M, d, G, d, NO, NS}, 0x66, 0, 3, {0x0f, 0x38, 0xf5}, -1, -1, 0},
    {"rstorssp", {M, q, NO, NS, NO, NS}, 0xf3, 0, 2, {0x0f, 0x01}, 5, -1, 0},
    {"xbegin", {J, d, NO, NS, NO, NS}, 0, 0, 2, {0xc7, 0xf8}, -1, -1, 0},
    {"prefetchnta", {M, NS, NO, NS, NO, NS}, 0, 0, 2, {0x0f, 0x18}, 0, -1, 0},
    {"clwb", {M, NS, NO, NS, NO, NS}, 0x66, 0, 2, {0x0f, 0xae}, 6, -1, 0},
    {"tpause", {R, d, NO, NS, NO, NS}, 0x66, 0, 2, {0x0f, 0xae}, 6, 3, 0},
    {"umonitor", {R, q, NO, NS, NO, NS}, 0xf3, 0, 2, {0x0f, 0xae}, 6, 3, 2},
    {"ptwrite", {E, q, NO, NS, NO, NS}, 0xf3, 0x48, 2, {0x0f, 0xae}, 4, -1, 0},
    {"movdiri", {M, q, G, q, NO, NS}, 0, 0x48, 3, {0x0f, 0x38, 0xf9}, -1, -1, 0},
    {"cldemote", {M, b, NO, NS, NO, NS}, 0, 0, 2, {0x0f, 0x1c}, 0, -1, 0},
    {"aor", {M, q, G, q, NO, NS}, 0xf2, 0x48, 3, {0x0f, 0x38, 0xfc}, -1, -1, 0},
    {"xsusldtrk", {NO, NS, NO, NS, NO, NS}, 0xf2, 0, 3, {0x0f, 0x01, 0xe8}, -1, -1, 0},
    {"lfs", {G, q, M, p, NO, NS}, 0, 0x48, 2, {0x0f, 0xb4}, -1, -1, 0},
    {"in", {AL, b, DX, w, NO, NS}, 0, 0, 1, {0xec}, -1, -1, 0},
    {"popcnt", {G, q, E, q, NO, NS}, 0xf3, 0x48, 2, {0x0f, 0xb8}, -1, -1, 0},
    {"cmpxchg16b", {M, dq, NO, NS, NO, NS}, 0, 0x48, 2, {0x0f, 0xc7}, 1, -1, 0, k_lock},
    {"rdrand", {R, q, NO, NS, NO, NS}, 0, 0x48, 2, {0x0f, 0xc7}, 6, 3, 0},
    {"crc32", {G, d, E, b, NO, NS}, 0xf2, 0, 3, {0x0f, 0x38, 0xf0}, -1, -1, 0},
    {"pause", {NO, NS, NO, NS, NO, NS}, 0xf3, 0, 1, {0x90}, -1, -1, 0},
    {"movzx", {G, w, E, w, NO, NS}, 0x66, 0, 2, {0x0f, 0xb7}, -1, -1, 0},
    {"movsx", {G, q, E, d, NO, NS}, 0, 0x48, 1, {0x63}, -1, -1, 0},
    {"movsxd", {G, w, E, d, NO, NS}, 0x66, 0, 1, {0x63}, -1, -1, 0},
    {"call", {E, w, NO, NS, NO, NS}, 0x66, 0, 1, {0xff}, 2, -1, 2, k_notrack},
    {"jmp", {E, w, NO, NS, NO, NS}, 0x66, 0, 1, {0xff}, 4, -1, 2, k_notrack},
    {"xlat", {NO, NS, NO, NS, NO, NS}, 0, 0, 1, {0xd7}, -1, -1, 0},
    {"pushw", {I, b, NO, NS, NO, NS}, 0x66, 0, 1, {0x6a}, -1, -1, 1},
    {"lar", {G, q, R, w, NO, NS}, 0, 0x48, 2, {0x0f, 0x02}, -1, 3, 0},
    {"lsl", {G, d, R, w, NO, NS}, 0, 0, 2, {0x0f, 0x03}, -1, 3, 0},
    {"pushw", {FS, w, NO, NS, NO, NS}, 0x66, 0, 2, {0x0f, 0xa0}, -1, -1, 1},
    {"pushq", {R15, q, NO, NS, NO, NS}, 0, 0x41, 1, {0x57}, -1, -1, 1},
    {"popw", {E, w, NO, NS, NO, NS}, 0x66, 0, 1, {0x8f}, 0, -1, 1},
    {"retw", {I, w, NO, NS, NO, NS}, 0x66, 0, 1, {0xc2}, -1, -1, 2},
    {"lretq", {NO, NS, NO, NS, NO, NS}, 0, 0x48, 1, {0xcb}, -1, -1, 0},
    {"enterw", {I, w, I, b, NO, NS}, 0x66, 0, 1, {0xc8}, -1, -1, 1},
    {"leavew", {NO, NS, NO, NS, NO, NS}, 0x66, 0, 1, {0xc9}, -1, -1, 1},
    {"int", {I, b, NO, NS, NO, NS}, 0, 0, 1, {0xcc}, -1, -1, 0, k_implied_imm},
};

// Looks up each listed form the way an assembler would, through the hash and the chain, and
// compares its encoding fields with the row. A failure can therefore come from the table, the
// compiler or the links.
TEST_F(ShippedTable, KnownFormsHaveTheirManualEncodings) {
    for (const KnownForm &s_form : k_known) {
        SCOPED_TRACE(std::string(s_form.pstr_name) + " form with operand codes " +
                     ::testing::PrintToString(std::vector<unsigned>(s_form.w_ops, s_form.w_ops + 6)));
        std::vector<int> v_chain = Chain(s_form.pstr_name);
        // Only the first form with these operands is compared. Far call has two forms with M and
        // p, one of them with REX.W, and the row has to describe the one that comes earlier in the
        // chain.
        int i_pos = FindForm(v_chain, s_form.w_ops);
        // A missing form ends the test here, because -1 cannot index the chain; the rows after it
        // are then not checked in that run.
        ASSERT_GE(i_pos, 0) << "form not in the database";
        int k = v_chain[static_cast<size_t>(i_pos)];
        EXPECT_EQ(s_db.U8(k, k_rec_prefix), s_form.b_prefix);
        EXPECT_EQ(s_db.U8(k, k_rec_rex), s_form.b_rex);
        EXPECT_EQ(s_db.I32(k, k_rec_opcodes), s_form.i_opcodes);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(s_db.U8(k, k_rec_opcode + i), s_form.b_opcode[i]) << "opcode byte " << i + 1;
        // Masking turns -1 into 0xff, the stored form of an absent digit, and leaves 0 to 7 as
        // they are. The mod value is treated in the same way.
        EXPECT_EQ(s_db.U8(k, k_rec_reg), static_cast<unsigned>(s_form.i_reg & 0xff));
        EXPECT_EQ(s_db.U8(k, k_rec_mod), static_cast<unsigned>(s_form.i_mod & 0xff));
        // The rm column is not in the rows because the known forms all leave it open; the same
        // goes for the duplicate flag two lines below, which must be clear.
        EXPECT_EQ(s_db.U8(k, k_rec_rm), 0xffu);
        EXPECT_EQ(s_db.W16(k, k_rec_restrict), s_form.w_restrict);
        EXPECT_EQ(s_db.U8(k, k_rec_dup), 0u);
        EXPECT_EQ(s_db.U8(k, k_rec_option), s_form.b_option);
        EXPECT_EQ(s_db.U8(k, k_rec_fpu), s_form.b_fpu);
    }
}

/* A waiting x87 form (9b in the FPU column) is fwait and its no-wait form:
 * fstsw and fnstsw differ in that byte alone. */
TEST_F(ShippedTable, EveryWaitingX87FormIsFwaitAndItsNoWaitForm) {
    int i_waiting = 0;
    for (int k = 0; k < s_db.i_count; k++) {
        // Only records with the fwait byte are examined; the others serve as candidates for the
        // twin.
        if (s_db.U8(k, k_rec_fpu) != 0x9b)
            continue;
        i_waiting++;
        const std::string str_name = s_db.Name(k);
        SCOPED_TRACE(str_name + " record " + std::to_string(k));
        // The twin's name is made by putting "fn" in place of the first letter, so fstsw leads to
        // fnstsw; the rule needs a name that begins with f.
        ASSERT_EQ(str_name[0], 'f');
        int i_twins = 0;
        for (int j : Chain("fn" + str_name.substr(1))) {
            bool b_same = s_db.U8(j, k_rec_fpu) == 0;
            // Compares the bytes from the prefix to bits, leaving out the FPU byte, and then those
            // from the option flags to the operand types. Name, priority and links stay out
            // because they belong to the record's place and not to its encoding.
            for (int i_off = k_rec_prefix; i_off < k_rec_name; i_off++)
                b_same = b_same && (i_off == k_rec_fpu || s_db.U8(j, i_off) == s_db.U8(k, i_off));
            for (int i_off = k_rec_option; i_off < k_rec_dup; i_off++)
                b_same = b_same && s_db.U8(j, i_off) == s_db.U8(k, i_off);
            i_twins += b_same ? 1 : 0;
        }
        // A mnemonic may have several forms, as fstsw has with ax and with no operand, and the
        // operand codes make sure that each finds its own twin.
        EXPECT_EQ(i_twins, 1) << "no-wait twin";
    }
    // Without this the test would pass on a table in which no waiting form is left.
    EXPECT_GT(i_waiting, 0);
}

/* Far indirect jmp and call: one M,p form for m16:32 (fword ptr) and one
 * with REX.W for m16:64 (tbyte ptr); the written size tells them apart. */
TEST_F(ShippedTable, FarIndirectBranchesHaveAnM1632AndAnM1664Form) {
    // The number is the opcode digit of the far form: ff /5 for jmp and ff /3 for call.
    const std::pair<const char *, unsigned> v_cases[] = {{"jmp", 5}, {"call", 3}};
    for (const auto &s_case : v_cases) {
        SCOPED_TRACE(s_case.first);
        std::set<unsigned> v_rex;
        for (int k : Chain(s_case.first)) {
            // The near forms in the same chain have other operand codes and are skipped.
            if (!OperandsAre(k, {M, p, NO, NS, NO, NS}))
                continue;
            EXPECT_EQ(s_db.U8(k, k_rec_prefix), 0u);
            EXPECT_EQ(s_db.I32(k, k_rec_opcodes), 1);
            EXPECT_EQ(s_db.U8(k, k_rec_opcode), 0xffu);
            EXPECT_EQ(s_db.U8(k, k_rec_reg), s_case.second);
            EXPECT_EQ(s_db.W16(k, k_rec_restrict), 0u);
            v_rex.insert(s_db.U8(k, k_rec_rex));
        }
        // Comparing whole sets demands both forms and rules out a third REX value. An exact repeat
        // of one form would not show here; NoTwoFormsOfAMnemonicAreAlike covers that.
        EXPECT_EQ(v_rex, (std::set<unsigned>{0x00, 0x48}));
    }
}

// Two operand lists of one mnemonic; the form with the first list must be tried before the one
// with the second, because a single source line can match both.
struct Precedence {
    const char *pstr_name;
    unsigned w_first[6];
    unsigned w_later[6];
};

/* Shorter or more specific encodings come first in the chain. */
const Precedence k_precedence[] = {
    {"add", {RAX, q, I, d, NO, NS}, {E, q, I, d, NO, NS}},      /* 48 05 before 48 81 /0 */
    {"add", {RAX, q, I, d, NO, NS}, {E, q, G, q, NO, NS}},      /* 48 05 before 48 01 */
    {"add", {E, q, I, b, NO, NS}, {RAX, q, I, d, NO, NS}},      /* 48 83 /0 before 48 05 */
    {"add", {AL, b, I, b, NO, NS}, {E, b, I, b, NO, NS}},       /* 04 before 80 /0 */
    {"cmp", {EAX, d, I, d, NO, NS}, {E, d, I, d, NO, NS}},      /* 3d before 81 /7 */
    {"test", {AL, b, I, b, NO, NS}, {E, b, I, b, NO, NS}},      /* a8 before f6 /0 */
    {"mov", {E, q, I, d, NO, NS}, {RAX, q, I, q, NO, NS}},      /* 48 c7 /0 before 48 b8 imm64 */
    {"mov", {EAX, d, I, d, NO, NS}, {E, d, I, d, NO, NS}},      /* b8 before c7 /0 */
    {"mov", {E, q, G, q, NO, NS}, {RAX, q, O, q, NO, NS}},      /* 48 89 before moffs a3 */
    {"push", {I, b, NO, NS, NO, NS}, {I, d, NO, NS, NO, NS}},   /* 6a before 68 */
    {"push", {RAX, q, NO, NS, NO, NS}, {E, q, NO, NS, NO, NS}}, /* 50 before ff /6 */
    {"pushw", {I, b, NO, NS, NO, NS}, {I, w, NO, NS, NO, NS}},  /* 66 6a before 66 68 */
    {"pushq", {I, b, NO, NS, NO, NS}, {I, d, NO, NS, NO, NS}},  /* 6a before 68 */
    {"popq", {R15, q, NO, NS, NO, NS}, {E, q, NO, NS, NO, NS}}, /* 41 5f before 41 8f /0 */
    {"xchg", {RAX, q, RCX, q, NO, NS}, {E, q, G, q, NO, NS}},   /* 48 91 before 48 87 */
    {"imul", {G, d, E, d, I, b}, {G, d, E, d, I, d}},           /* 6b before 69 */
    {"shl", {E, d, ONE, NS, NO, NS}, {E, d, I, b, NO, NS}},     /* d1 /4 before c1 /4 */
    {"jz", {J, b, NO, NS, NO, NS}, {J, d, NO, NS, NO, NS}},     /* 74 before 0f 84 */
    {"jmp", {J, b, NO, NS, NO, NS}, {J, d, NO, NS, NO, NS}},    /* eb before e9 */
    {"mov", {R11, b, I, b, NO, NS}, {E, b, I, b, NO, NS}},      /* 41 b3 before 41 c6 /0 */
    {"mov", {RSP, b, I, b, NO, NS}, {E, b, I, b, NO, NS}},      /* 40 b4 before 40 c6 /0 */
    {"mov", {R11, w, I, w, NO, NS}, {E, w, I, w, NO, NS}},      /* 66 41 bb before 66 41 c7 /0 */
    {"push", {RBX, w, NO, NS, NO, NS}, {E, w, NO, NS, NO, NS}}, /* 66 53 before 66 ff /6 */
    {"pop", {R11, w, NO, NS, NO, NS}, {E, w, NO, NS, NO, NS}},  /* 66 41 5b before 66 41 8f /0 */
    {"xchg", {AX, w, R11, w, NO, NS}, {E, w, G, w, NO, NS}},    /* 66 41 93 before 66 41 87 */
    {"xchg", {RAX, q, RAX, q, NO, NS}, {E, q, G, q, NO, NS}},   /* 90 before 48 87 c0 */
    /* Two registers: the load direction GNU as writes, before the store. */
    {"movaps", {V, ps, W, ps, NO, NS}, {W, ps, V, ps, NO, NS}},
    {"movsd", {V, sd, W, sd, NO, NS}, {W, sd, V, sd, NO, NS}},
    {"movdqu", {V, dq, W, dq, NO, NS}, {W, dq, V, dq, NO, NS}},
    {"movq", {V, q, W, q, NO, NS}, {W, q, V, q, NO, NS}}, /* f3 0f 7e before 66 0f d6 */
    {"movq", {P, q, Q, q, NO, NS}, {Q, q, P, q, NO, NS}}, /* 0f 6f before 0f 7f */
};

// The order decides what is written for an operand that fits several forms: add rax with a small
// constant fits 48 83, 48 05 and 48 81, and the chain puts them in that order.
TEST_F(ShippedTable, ShorterAndMoreSpecificFormsComeFirst) {
    for (const Precedence &s_case : k_precedence) {
        std::vector<int> v_chain = Chain(s_case.pstr_name);
        int i_first = FindForm(v_chain, s_case.w_first);
        int i_later = FindForm(v_chain, s_case.w_later);
        SCOPED_TRACE(s_case.pstr_name);
        // Both lookups must succeed before their results are used as indexes; a cast of -1 would
        // give an enormous one.
        ASSERT_GE(i_first, 0);
        ASSERT_GE(i_later, 0);
        EXPECT_LT(i_first, i_later);
        // The place alone is not enough: two forms of equal priority could stand in the right
        // order only because of their lines in the source. A strictly higher priority keeps the
        // order when lines are moved.
        EXPECT_GT(s_db.I32(v_chain[static_cast<size_t>(i_first)], k_rec_priority),
                  s_db.I32(v_chain[static_cast<size_t>(i_later)], k_rec_priority));
    }
}

/* Encoding and operand fields: prefix to bits, then option to the third
 * operand's size; everything but the name, the flag, priority and links. */
std::string FormKey(const Db &s_db, int k) {
    // Joins 14 bytes, offsets 4 to 17, and 17 bytes, offsets 38 to 54. Both parts have a fixed
    // length, so different records cannot produce the same key by a shifted boundary.
    return s_db.str_image.substr(s_db.At(k) + k_rec_prefix, k_rec_name - k_rec_prefix) +
           s_db.str_image.substr(s_db.At(k) + k_rec_option, k_rec_dup - k_rec_option);
}

// Two equal forms under one name would leave the later one unreachable for an assembler that takes
// the first match. Aliases with different names may share an encoding, so each chain gets a fresh
// set.
TEST_F(ShippedTable, NoTwoFormsOfAMnemonicAreAlike) {
    std::set<std::string> v_names;
    for (int k = 0; k < s_db.i_count; k++)
        v_names.insert(s_db.Name(k));
    for (const std::string &str_name : v_names) {
        std::set<std::string> v_keys;
        // insert reports false in second when the key is already there, which points at the later
        // of the two records.
        for (int k : Chain(str_name))
            EXPECT_TRUE(v_keys.insert(FormKey(s_db, k)).second) << str_name << " record " << k;
    }
}

/* Same encoding bytes, destination and source swapped, third operand equal. */
bool SwappedTwins(const Db &s_db, int j, int k) {
    // Compares the 14 bytes from the prefix to bits in one go, then crosses the operand words:
    // destination at +0 and +2, source at +4 and +6, third operand at +8 and +10. A form whose
    // destination and source are alike, such as xchg rax, rax, is its own twin, so callers have to
    // leave out j == k.
    return s_db.str_image.compare(s_db.At(j) + k_rec_prefix, k_rec_name - k_rec_prefix, s_db.str_image,
                                  s_db.At(k) + k_rec_prefix, k_rec_name - k_rec_prefix) == 0 &&
           s_db.W16(j, k_rec_types) == s_db.W16(k, k_rec_types + 4) &&
           s_db.W16(j, k_rec_types + 2) == s_db.W16(k, k_rec_types + 6) &&
           s_db.W16(j, k_rec_types + 4) == s_db.W16(k, k_rec_types) &&
           s_db.W16(j, k_rec_types + 6) == s_db.W16(k, k_rec_types + 2) &&
           s_db.W16(j, k_rec_types + 8) == s_db.W16(k, k_rec_types + 8) &&
           s_db.W16(j, k_rec_types + 10) == s_db.W16(k, k_rec_types + 10);
}

// Some instructions have two encodings for swapped operands that come out as the same bytes. In
// such a pair one record is real and the other carries the flag: seen from the real one there is
// no plain twin, and seen from the flagged one there is exactly one.
TEST_F(ShippedTable, DuplicateFlagMarksExactlyOneOfEachSwappedPair) {
    int i_dups = 0;
    for (int k = 0; k < s_db.i_count; k++) {
        SCOPED_TRACE(s_db.Name(k) + " record " + std::to_string(k));
        bool b_dup = s_db.U8(k, k_rec_dup) != 0;
        i_dups += b_dup ? 1 : 0;
        int i_plain_twins = 0, i_dup_twins = 0;
        // Twins are looked for only under the same mnemonic, so an alias with another name does
        // not count.
        for (int j : Chain(s_db.Name(k))) {
            if (j == k || !SwappedTwins(s_db, j, k))
                continue;
            (s_db.U8(j, k_rec_dup) != 0 ? i_dup_twins : i_plain_twins)++;
        }
        // The two branches state the rule from both ends: a flag without a real partner fails in
        // the first, and two unflagged partners fail in the second.
        if (b_dup) {
            EXPECT_EQ(i_plain_twins, 1) << "a duplicate form repeats one real form";
            EXPECT_EQ(i_dup_twins, 0);
        } else {
            EXPECT_EQ(i_plain_twins, 0) << "two real forms with the same bytes: one is a duplicate";
        }
    }
    // Makes sure that the first branch was taken at all.
    EXPECT_GT(i_dups, 0);
}

bool IsGeneralRegister(unsigned w_method) {
    // Keeps only the group digit: R15, 0x1F80, gives 0x1000 and passes, while FS, 0x2400, gives
    // 0x2000 and does not. Width and register number play no part.
    return (w_method & 0xF000) == 0x1000;
}

bool IsSimdRegister(unsigned w_method) {
    // W and Q count here although they are not among the register-only methods, so a match does
    // not mean that the operand must be a register. The caller uses it to recognise forms whose 66
    // is not an operand-size prefix.
    return w_method == V || w_method == W || w_method == U || w_method == P || w_method == Q || w_method == N;
}

/* Methods whose operand is encoded in the ModRM reg field. */
bool LivesInReg(unsigned w_method) {
    // ModRM has a single reg field, so a form with one of these methods has no room for an opcode
    // digit; the plausibility test relies on that.
    return w_method == G || w_method == S || w_method == C || w_method == D || w_method == V || w_method == P;
}

/* Methods that accept a register operand only through mod 3. */
bool IsRegisterOnly(unsigned w_method) {
    // None of these is also in LivesInReg: they stand for operands in the r/m field, where mod 3
    // selects a register and excludes memory.
    return w_method == R || w_method == U || w_method == N;
}

// Applies general rules of 64-bit encoding to every record, including those that no row of k_known
// mentions. It goes from the opcode and the prefixes to the operands, and last to the agreement
// between operand size, 66 and REX.W.
TEST_F(ShippedTable, EveryFormIsAPlausible64BitEncoding) {
    /* One-byte opcodes that are invalid or reassigned (REX, VEX, EVEX) in
     * 64-bit mode. */
    const std::set<unsigned> v_invalid = {0x06, 0x07, 0x0e, 0x16, 0x17, 0x1e, 0x1f, 0x27,
                                          0x2f, 0x37, 0x3f, 0x60, 0x61, 0x62, 0x82, 0x9a,
                                          0xc4, 0xc5, 0xce, 0xd4, 0xd5, 0xd6, 0xea};
    const std::set<unsigned> v_prefixes = {0x00, 0x66, 0x67, 0xf2, 0xf3};
    // These are no REX, B alone (41), W alone (48) and both (49). A record with the R or X bit,
    // such as 44 or 42, is refused.
    const std::set<unsigned> v_rex = {0x00, 0x41, 0x48, 0x49};
    for (int k = 0; k < s_db.i_count; k++) {
        const std::string str_name = s_db.Name(k);
        SCOPED_TRACE(str_name + " record " + std::to_string(k));
        int i_opcodes = s_db.I32(k, k_rec_opcodes);
        // Fatal, because the count is the start of the loop below and decides how the opcode bytes
        // are read.
        ASSERT_TRUE(i_opcodes >= 1 && i_opcodes <= 3);
        for (int i = i_opcodes; i < 3; i++)
            EXPECT_EQ(s_db.U8(k, k_rec_opcode + i), 0u) << "unused opcode byte " << i + 1;
        unsigned b_op1 = s_db.U8(k, k_rec_opcode);
        // The bytes d8 to df are the x87 escapes; the flag is used again for the fwait byte and
        // for the exemption from the size rules.
        bool b_x87 = b_op1 >= 0xd8 && b_op1 <= 0xdf;
        // The invalid list and the REX range concern one-byte opcodes only. After 0f the next byte
        // belongs to another opcode map, where the same values can be valid.
        if (b_op1 != 0x0f) {
            /* An x87 escape, xabort (c6 f8) and xbegin (c7 f8) carry their
             * fixed ModRM byte (c0 and up) as a second opcode byte. */
            bool b_fixed_modrm = b_x87 || b_op1 == 0xc6 || b_op1 == 0xc7;
            EXPECT_TRUE(i_opcodes == 1 ||
                        (b_fixed_modrm && i_opcodes == 2 && s_db.U8(k, k_rec_opcode + 1) >= 0xc0));
            EXPECT_EQ(v_invalid.count(b_op1), 0u) << "opcode " << b_op1;
            EXPECT_FALSE(b_op1 >= 0x40 && b_op1 <= 0x4f) << "REX byte as opcode";
        }
        unsigned b_prefix = s_db.U8(k, k_rec_prefix), b_rex = s_db.U8(k, k_rec_rex);
        EXPECT_EQ(v_prefixes.count(b_prefix), 1u) << b_prefix;
        EXPECT_EQ(v_rex.count(b_rex), 1u) << b_rex;
        unsigned b_mod = s_db.U8(k, k_rec_mod), b_reg = s_db.U8(k, k_rec_reg);
        // ff means that the record leaves the field open. The only mod value a record may fix is
        // 3, which selects a register.
        EXPECT_TRUE(b_mod == 0xff || b_mod == 3);
        EXPECT_TRUE(b_reg == 0xff || b_reg <= 7);
        EXPECT_EQ(s_db.U8(k, k_rec_rm), 0xffu);
        /* fwait is written before the waiting x87 forms only. */
        unsigned b_fpu = s_db.U8(k, k_rec_fpu);
        EXPECT_TRUE(b_fpu == 0 || (b_fpu == 0x9b && b_x87)) << "fpu byte " << b_fpu;
        /* bits holds the one immediate of an IMPLIED_IMM form, 0 elsewhere */
        if ((s_db.U8(k, k_rec_option) & k_implied_imm) == 0) {
            // Inside an implied-immediate form the column is data and is checked by the test for
            // int 3.
            EXPECT_EQ(s_db.U8(k, k_rec_bits), 0u);
        }

        /* Operands: the count matches, absent ones come last with "-" size,
         * the reg field holds a digit only when no operand lives in it, and
         * mod is 3 exactly when an operand is a register-only method. */
        int i_present = 0;
        bool b_absent_seen = false, b_uses_reg = false, b_register_only = false, b_simd = false;
        for (int i = 0; i < 3; i++) {
            unsigned w_method = s_db.W16(k, k_rec_types + 4 * i);
            unsigned w_size = s_db.W16(k, k_rec_types + 4 * i + 2);
            // An absent operand must carry the "-" size too, and once one is seen a later present
            // operand is an error, so the operands fill the slots from the front.
            if (w_method == NO) {
                b_absent_seen = true;
                EXPECT_EQ(w_size, static_cast<unsigned>(NS));
                continue;
            }
            EXPECT_FALSE(b_absent_seen) << "operand " << i + 1 << " after an absent one";
            i_present++;
            b_uses_reg = b_uses_reg || LivesInReg(w_method);
            b_register_only = b_register_only || IsRegisterOnly(w_method);
            b_simd = b_simd || IsSimdRegister(w_method);
        }
        // The stored count has to equal the slots in use; a reader that trusts one and not the
        // other would go wrong if they differed.
        EXPECT_EQ(s_db.I32(k, k_rec_operands), i_present);
        // The rule works in one direction only: a form without such an operand may still leave the
        // digit at ff, as many without operands do.
        if (b_uses_reg) {
            EXPECT_EQ(b_reg, 0xffu) << "reg field names an operand and holds a digit";
        }
        // Comparing two truth values covers both errors at once. The mov from a segment register
        // to R has mod 3, while its memory form with M leaves mod open.
        EXPECT_EQ(b_mod == 3, b_register_only) << "mod 3 without a register-only operand, or the reverse";

        /* Branches with a relative offset are f64 (xbegin's rel32 is not a
         * branch of the operand size); push and pop are d64. */
        unsigned w_restrict = s_db.W16(k, k_rec_restrict);
        if (s_db.W16(k, k_rec_types) == J && str_name != "xbegin") {
            EXPECT_EQ(w_restrict, 2u);
        }
        if (str_name == "push" || str_name == "pop" || str_name == "pushw" || str_name == "pushq" ||
            str_name == "popw" || str_name == "popq") {
            EXPECT_EQ(w_restrict, 1u);
        }

        /* Operand size: the first operand of the operand size (E, G, R, X, Y,
         * O or a general register) agrees with 66 and REX.W. dx of in and out
         * is the port, a segment register move is 16 bits without 66 and
         * without REX.W, and the 66 of a form with an xmm or mm operand is
         * its mandatory prefix. The ax of fnstsw is the x87 status word, a
         * system selector or the machine status word is 16 bits without 66
         * (and sldt and str r64 have no REX.W, as GNU as writes them),
         * xchg rax, rax is 90, and the registers written out for a form
         * with a fixed ModRM byte in 0f 01 (monitor rax, ecx, edx) are its
         * implicit address and data registers, no operand size. */
        const std::set<std::string> v_selector = {"lldt", "ltr",  "verr", "verw",
                                                  "lmsw", "sldt", "str",  "smsw"};
        // Matches forms such as monitor rax, ecx, edx (0f 01 c8): the third opcode byte is a fixed
        // ModRM byte, so the registers in the text select nothing in the encoding.
        const bool b_implicit_registers = i_opcodes == 3 && b_op1 == 0x0f &&
                                          s_db.U8(k, k_rec_opcode + 1) == 0x01 && i_present > 0 &&
                                          IsGeneralRegister(s_db.W16(k, k_rec_types));
        // The continue leaves the whole loop body, so the exempt forms skip the size rules and
        // also the last check, on REX.W in d64 and f64 forms. A new check meant for all records
        // has to stand above this line.
        if (b_implicit_registers || str_name == "in" || str_name == "out" || str_name == "ins" ||
            str_name == "outs" || b_simd || b_x87 || v_selector.count(str_name) != 0 ||
            s_db.W16(k, k_rec_types) == S || s_db.W16(k, k_rec_types + 4) == S ||
            (str_name == "xchg" && s_db.W16(k, k_rec_types) == RAX && s_db.W16(k, k_rec_types + 4) == RAX))
            continue;
        for (int i = 0; i < 3; i++) {
            unsigned w_method = s_db.W16(k, k_rec_types + 4 * i);
            // Operands that say nothing about the operand size, such as immediates and plain
            // memory, are passed over until one of the listed methods turns up.
            if (!(w_method == E || w_method == G || w_method == R || w_method == X || w_method == Y ||
                  w_method == O || IsGeneralRegister(w_method)))
                continue;
            unsigned w_size = s_db.W16(k, k_rec_types + 4 * i + 2);
            // In 64-bit mode the default operand size is 32 bits, and 66 switches it to 16, so a
            // 16-bit form without the prefix would encode the 32-bit instruction.
            if (w_size == w) {
                EXPECT_EQ(b_prefix, 0x66u) << "16-bit form without 66";
            } else {
                /* In the 0f 38 and 0f 3a maps 66 may be mandatory (adcx,
                 * invpcid), and so it is for tpause (66 0f ae /6). */
                bool b_three_byte_map =
                    i_opcodes == 3 && b_op1 == 0x0f &&
                    (s_db.U8(k, k_rec_opcode + 1) == 0x38 || s_db.U8(k, k_rec_opcode + 1) == 0x3a);
                EXPECT_TRUE(b_prefix != 0x66 || b_three_byte_map || str_name == "tpause")
                    << "66 on a form that is not 16-bit";
            }
            if (w_size == q) {
                // 64 bits come from REX.W or from an instruction that uses them by default: push
                // of a 64-bit register is 50 with no REX.W and is marked d64.
                EXPECT_TRUE((b_rex & 0x08) != 0 || w_restrict != 0) << "64-bit form without REX.W or d64/f64";
            } else {
                EXPECT_EQ(b_rex & 0x08, 0u) << "REX.W on a form that is not 64-bit";
            }
            // Only the first matching operand decides. In movzx with a 32-bit destination and a
            // 16-bit source the destination sets the operand size, so the source's missing 66 is
            // no error.
            break;
        }
        if (w_restrict != 0) {
            // Bit 3 of the REX byte is W. The value 41 passes, since it only extends the register
            // number, as in push r15.
            EXPECT_EQ(b_rex & 0x08, 0u) << "d64/f64 forms need no REX.W";
        }
    }
}

/* An imm8 is sign-extended to the operand size exactly in the priority-60
 * forms, so that an assembler can tell 83 /0 ib (-128 to 127) from the
 * byte of shl eax, 200 by the priority alone. */
TEST_F(ShippedTable, SignExtendedImm8FormsAreExactlyThePriority60Ones) {
    // These one-byte opcodes are the arithmetic group with imm8, imul with imm8 and push imm8; the
    // processor widens their byte with its sign.
    const std::set<unsigned> v_sign_extending = {0x83, 0x6b, 0x6a};
    int i_seen = 0;
    for (int k = 0; k < s_db.i_count; k++) {
        // The immediate may be any of the three operands: it is the first in push, the second in
        // add and the third in imul.
        bool b_imm8 = false;
        for (int i = 0; i < 3; i++)
            b_imm8 = b_imm8 ||
                     (s_db.W16(k, k_rec_types + 4 * i) == I && s_db.W16(k, k_rec_types + 4 * i + 2) == b);
        if (!b_imm8)
            continue;
        SCOPED_TRACE(s_db.Name(k) + " record " + std::to_string(k));
        bool b_extends =
            s_db.I32(k, k_rec_opcodes) == 1 && v_sign_extending.count(s_db.U8(k, k_rec_opcode)) != 0;
        // Equality checks both directions: a sign-extending form with another priority fails, and
        // so does a form such as the shift c1 /4 ib if it is given 60.
        EXPECT_EQ(s_db.I32(k, k_rec_priority) == 60, b_extends);
        i_seen += b_extends ? 1 : 0;
    }
    EXPECT_GT(i_seen, 0);
}

/* The predicate number (0-7) of a compare pseudo-mnemonic (cmpeqps ...
 * cmpordsd), -1 for any other name. */
int ComparePredicate(const std::string &str_name) {
    // The position in this list is the predicate number that goes into the opcode, so the order
    // must not change: "unord" is 3, and cmpunordpd ends in the byte 03.
    static const char *const pstr_predicates[] = {"eq", "lt", "le", "unord", "neq", "nlt", "nle", "ord"};
    for (int i = 0; i < 8; i++)
        for (const char *pstr_type : {"ps", "pd", "ss", "sd"})
            if (str_name == std::string("cmp") + pstr_predicates[i] + pstr_type)
                return i;
    return -1;
}

/* Whether a record is a 3DNow! form: 0f 0f, the mm register and mm/m64. */
bool Is3DNow(const Db &s_db, int k) {
    // The third opcode byte is left open because it selects the operation, such as 9e for pfadd;
    // it is written after the operands and not before them.
    return s_db.I32(k, k_rec_opcodes) == 3 && s_db.U8(k, k_rec_opcode) == 0x0f &&
           s_db.U8(k, k_rec_opcode + 1) == 0x0f;
}

/* The SUFFIX_OPCODE flag marks exactly the compare pseudo-mnemonics and the
 * 3DNow! forms. A compare pseudo-mnemonic is the compare form of its type
 * with the predicate as that byte: the mandatory prefix of cmpps cmppd
 * cmpss cmpsd (none 66 f3 f2), 0f c2 and the predicate, V and W of the
 * type, no immediate; 32 of them. A 3DNow! form is 0f 0f and its byte, P q
 * and Q q, no prefix; 24 of them. */
TEST_F(ShippedTable, SuffixOpcodeFormsAreTheComparePredicatesAnd3DNow) {
    // Maps the last two letters of the mnemonic to the mandatory prefix and to the size code that
    // both operands must have.
    const std::map<std::string, std::pair<unsigned, unsigned>> v_types = {
        {"ps", {0x00, ps}}, {"pd", {0x66, pd}}, {"ss", {0xf3, ss}}, {"sd", {0xf2, sd}}};
    int i_seen = 0, i_3dnow = 0;
    for (int k = 0; k < s_db.i_count; k++) {
        const std::string str_name = s_db.Name(k);
        int i_predicate = ComparePredicate(str_name);
        // This branch comes first and ends with continue, so a 3DNow! record is not held to the
        // rule that unrelated forms lack the flag.
        if (Is3DNow(s_db, k)) {
            SCOPED_TRACE(str_name + " record " + std::to_string(k));
            i_3dnow++;
            // The whole option byte is compared and not just the one bit, so an extra flag such as
            // lock would fail here as well.
            EXPECT_EQ(s_db.U8(k, k_rec_option), k_suffix_opcode);
            EXPECT_EQ(s_db.U8(k, k_rec_prefix), 0u);
            EXPECT_EQ(s_db.U8(k, k_rec_rex), 0u);
            EXPECT_EQ(s_db.I32(k, k_rec_operands), 2);
            EXPECT_EQ(s_db.W16(k, k_rec_types), static_cast<unsigned>(P));
            EXPECT_EQ(s_db.W16(k, k_rec_types + 2), static_cast<unsigned>(q));
            EXPECT_EQ(s_db.W16(k, k_rec_types + 4), static_cast<unsigned>(Q));
            EXPECT_EQ(s_db.W16(k, k_rec_types + 6), static_cast<unsigned>(q));
            EXPECT_EQ(s_db.W16(k, k_rec_types + 8), static_cast<unsigned>(NO));
            continue;
        }
        if (i_predicate < 0) {
            // For unrelated forms only this bit is tested; the other flags have tests of their
            // own.
            EXPECT_EQ(s_db.U8(k, k_rec_option) & k_suffix_opcode, 0u) << str_name << " record " << k;
            continue;
        }
        SCOPED_TRACE(str_name + " record " + std::to_string(k));
        i_seen++;
        // at() finds an entry here, since a predicate of 0 or more means that the name ends in one
        // of the four types.
        const auto &s_type = v_types.at(str_name.substr(str_name.size() - 2));
        EXPECT_EQ(s_db.U8(k, k_rec_option), k_suffix_opcode);
        EXPECT_EQ(s_db.U8(k, k_rec_prefix), s_type.first);
        EXPECT_EQ(s_db.U8(k, k_rec_rex), 0u);
        EXPECT_EQ(s_db.I32(k, k_rec_opcodes), 3);
        EXPECT_EQ(s_db.U8(k, k_rec_opcode), 0x0fu);
        EXPECT_EQ(s_db.U8(k, k_rec_opcode + 1), 0xc2u);
        // The byte is derived from the name alone, so cmpnlesd must end in 06; a wrong byte would
        // silently assemble another comparison.
        EXPECT_EQ(s_db.U8(k, k_rec_opcode + 2), static_cast<unsigned>(i_predicate));
        EXPECT_EQ(s_db.I32(k, k_rec_operands), 2);
        EXPECT_EQ(s_db.W16(k, k_rec_types), static_cast<unsigned>(V));
        EXPECT_EQ(s_db.W16(k, k_rec_types + 2), s_type.second);
        EXPECT_EQ(s_db.W16(k, k_rec_types + 4), static_cast<unsigned>(W));
        EXPECT_EQ(s_db.W16(k, k_rec_types + 6), s_type.second);
        EXPECT_EQ(s_db.W16(k, k_rec_types + 8), static_cast<unsigned>(NO));
    }
    // Eight predicates times four types make 32. The counts also catch names that are missing from
    // the table, which the loop cannot notice.
    EXPECT_EQ(i_seen, 32);
    EXPECT_EQ(i_3dnow, 24);
}

/* The prefixes an assembler writes before the mnemonic: lock on the memory
 * destinations of the lockable instructions, rep on the string moves,
 * loads, stores and port strings (and bsf/bsr, whose rep form GCC writes
 * for tzcnt/lzcnt), repe/repne on the string compares. */
TEST_F(ShippedTable, LockAndRepeatFlagsMarkExactlyTheFormsThatTakeThem) {
    const std::set<std::string> v_lockable = {
        "add", "adc", "and", "btc", "btr", "bts", "cmpxchg", "cmpxchg8b", "cmpxchg16b", "dec",
        "inc", "neg", "not", "or",  "sbb", "sub", "xor",     "xadd",      "xchg"};
    const std::set<std::string> v_rep = {
        "ins",   "insb", "insw",  "insd",  "outs",  "outsb", "outsw", "outsd", "movs",  "movsb", "movsw",
        "movsq", "lods", "lodsb", "lodsw", "lodsd", "lodsq", "stos",  "stosb", "stosw", "stosd", "stosq"};
    const std::set<std::string> v_repe = {"cmps",  "cmpsb", "cmpsw", "cmpsq", "scas",
                                          "scasb", "scasw", "scasd", "scasq"};
    int i_lock = 0;
    for (int k = 0; k < s_db.i_count; k++) {
        const std::string str_name = s_db.Name(k);
        SCOPED_TRACE(str_name + " record " + std::to_string(k));
        unsigned w_dest = s_db.W16(k, k_rec_types);
        /* movsd and cmpsd are also SSE mnemonics: their string forms have no
         * xmm operand. */
        bool b_string_d = (str_name == "movsd" || str_name == "cmpsd") && w_dest == NO;
        unsigned b_want = 0;
        if (v_lockable.count(str_name) != 0 && (w_dest == E || w_dest == M))
            b_want = k_lock;
        else if (v_rep.count(str_name) != 0 || (b_string_d && str_name == "movsd"))
            b_want = k_rep;
        else if (v_repe.count(str_name) != 0 || (b_string_d && str_name == "cmpsd"))
            b_want = k_repe_repne;
        else if (str_name == "ret") /* rep ret, repz ret: f3 c3 */
            b_want = k_rep | k_repe_repne;
        else if (str_name == "bsf" || str_name == "bsr") /* rep bsf: f3 0f bc, as GCC writes tzcnt */
            b_want = k_rep;
        else if ((str_name == "jmp" || str_name == "call" || str_name == "jmpq" || str_name == "callq") &&
                 w_dest == E) /* notrack: the near indirect branches */
            b_want = k_notrack;
        else if (ComparePredicate(str_name) >= 0 || Is3DNow(s_db, k)) /* a byte after the operands */
            b_want = k_suffix_opcode;
        else if (str_name == "int" && s_db.U8(k, k_rec_opcode) == 0xcc) /* int 3: cc, no imm8 */
            b_want = k_implied_imm;
        EXPECT_EQ(s_db.U8(k, k_rec_option), b_want);
        i_lock += b_want == k_lock ? 1 : 0;
    }
    EXPECT_GT(i_lock, 0);
}

/* IMPLIED_IMM marks int 3 alone: int, cc, one I b operand whose value is
 * the bits column, 3, and priority 50, ahead of the cd ib form (20) so that
 * int 3 is cc and every other value cd ib. */
TEST_F(ShippedTable, ImpliedImmediateIsIntThreeBeforeTheIntImm8Form) {
    int i_seen = 0;
    for (int k = 0; k < s_db.i_count; k++) {
        // Looks at the bit and not at the name, so the flag on any other mnemonic is found too and
        // fails the checks below.
        if ((s_db.U8(k, k_rec_option) & k_implied_imm) == 0)
            continue;
        i_seen++;
        SCOPED_TRACE(s_db.Name(k) + " record " + std::to_string(k));
        EXPECT_EQ(s_db.Name(k), "int");
        EXPECT_EQ(s_db.U8(k, k_rec_option), k_implied_imm);
        // The operand is matched against this value and is not written out, since the opcode cc
        // already means interrupt 3.
        EXPECT_EQ(s_db.U8(k, k_rec_bits), 3u);
        EXPECT_EQ(s_db.I32(k, k_rec_opcodes), 1);
        EXPECT_EQ(s_db.U8(k, k_rec_opcode), 0xccu);
        EXPECT_EQ(s_db.I32(k, k_rec_operands), 1);
        EXPECT_EQ(s_db.W16(k, k_rec_types), static_cast<unsigned>(I));
        EXPECT_EQ(s_db.W16(k, k_rec_types + 2), static_cast<unsigned>(b));
        // The priority puts the one-byte form ahead; with a lower one, int 3 would find the
        // general form first and become cd 03.
        EXPECT_EQ(s_db.I32(k, k_rec_priority), 50);
    }
    EXPECT_EQ(i_seen, 1);
    const std::vector<int> v_chain = Chain("int");
    // Fatal because both entries are indexed next; it also fixes the number of forms that int may
    // have.
    ASSERT_EQ(v_chain.size(), 2u);
    EXPECT_EQ(s_db.U8(v_chain[0], k_rec_opcode), 0xccu);
    EXPECT_EQ(s_db.U8(v_chain[1], k_rec_opcode), 0xcdu);
    // The general form must not carry the flag, or its immediate would be taken as implied and int
    // 128 would have no place for its number.
    EXPECT_EQ(s_db.U8(v_chain[1], k_rec_option), 0u);
}

} // namespace
