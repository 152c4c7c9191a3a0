/* test_hash.cpp - the mnemonic hash, the hash-bucket builder and the link
 * listing. */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbcommon.h"
#include "test_invariants.h"

namespace {

typedef Qel64_Intel64db_FileRecord Rec;

TEST(MnemonicHash, WorkedValues) {
    const struct {
        const char *pstr_text;
        int i_hash;
    } k_cases[] = {
        {"nop", 12}, {"ret", 14}, {"push", 35}, {"mov", 7},   {"add", 48}, {"a", 41},
        {"b", 40},   {"shr", 12}, {"rol", 12},  {"test", 35}, {"", 0},
    };
    for (const auto &c : k_cases)
        EXPECT_EQ(Qel64_Intel64_DBCommon_CalcHashValue(c.pstr_text), c.i_hash) << '"' << c.pstr_text << '"';
}

TEST(MnemonicHash, CaseMatters) {
    EXPECT_EQ(Qel64_Intel64_DBCommon_CalcHashValue("NOP"), (69 - (78 + 79 + 80) % 69) % 69);
    EXPECT_NE(Qel64_Intel64_DBCommon_CalcHashValue("NOP"), Qel64_Intel64_DBCommon_CalcHashValue("nop"));
}

TEST(MnemonicHash, ReadsAtMostTwentyBytes) {
    /* A full 20-byte field with no zero byte, followed by more text. */
    char str_field[32];
    memset(str_field, 'z', sizeof str_field - 1);
    str_field[31] = 0;
    int i_sum20 = 20 * 'z';
    EXPECT_EQ(Qel64_Intel64_DBCommon_CalcHashValue(str_field), (69 - i_sum20 % 69) % 69);
    /* The 21st byte must not count: change it and the result must not move. */
    str_field[20] = 'a';
    EXPECT_EQ(Qel64_Intel64_DBCommon_CalcHashValue(str_field), (69 - i_sum20 % 69) % 69);
    /* Stops at the first zero byte. */
    char str_short[20] = {'p', 'u', 's', 'h', 0, 'x', 'y'};
    EXPECT_EQ(Qel64_Intel64_DBCommon_CalcHashValue(str_short), 35);
}

TEST(MnemonicHash, HighBytesCountAsSigned) {
    /* 0xFF is -1: -137 % 69 truncates to -68. */
    EXPECT_EQ(Qel64_Intel64_DBCommon_CalcHashValue("\xff"), -68);
    /* 0x80 is -128: -17536 % 69 = -10 (17536 = 254 * 69 + 10). */
    EXPECT_EQ(Qel64_Intel64_DBCommon_CalcHashValue("\x80"), -10);
    /* a + 0xFF: (97 - 1) * 137 = 13152 = 190 * 69 + 42 -> 42. */
    EXPECT_EQ(Qel64_Intel64_DBCommon_CalcHashValue("a\xff"), 42);
    /* 20 bytes of 0x80: the most negative sum there is, no overflow. */
    char str_low[21];
    memset(str_low, 0x80, 20);
    str_low[20] = 0;
    EXPECT_EQ(Qel64_Intel64_DBCommon_CalcHashValue(str_low), (20 * -128 * 137) % 69);
}

TEST(MnemonicHash, MatchesClosedFormOnRandomText) {
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; i++) {
        char str_text[21] = {};
        int i_len = static_cast<int>(rng() % 21);
        int i_sum = 0;
        for (int k = 0; k < i_len; k++) {
            str_text[k] = static_cast<char>(0x21 + rng() % 94);
            i_sum += str_text[k];
        }
        ASSERT_EQ(Qel64_Intel64_DBCommon_CalcHashValue(str_text), (69 - i_sum % 69) % 69) << str_text;
    }
    for (int i = 0; i < 20000; i++) {
        char str_text[21] = {};
        int i_len = static_cast<int>(rng() % 21);
        for (int k = 0; k < i_len; k++)
            str_text[k] = static_cast<char>(1 + rng() % 255);
        ASSERT_EQ(Qel64_Intel64_DBCommon_CalcHashValue(str_text), qel64test::RefHash(str_text));
    }
}

/* Records as the linker leaves them: links and heads given. */
std::vector<Rec> Linked(const std::vector<std::string> &v_names, const std::vector<int> &v_priority,
                        const std::vector<int> &v_link, const std::vector<int> &v_search) {
    std::vector<Rec> v_recs(v_names.size());
    for (size_t i = 0; i < v_names.size(); i++) {
        memset(&v_recs[i], 0, sizeof(Rec));
        v_recs[i].i_num = static_cast<int>(i);
        memcpy(v_recs[i].str_instruction, v_names[i].data(), std::min<size_t>(20, v_names[i].size()));
        v_recs[i].i_priority = v_priority[i];
        v_recs[i].i_link = v_link[i];
        v_recs[i].i_search = v_search[i];
        v_recs[i].b_hash = 0xEE;
    }
    return v_recs;
}

std::vector<int> Table(int *pi_table) {
    return std::vector<int>(pi_table, pi_table + 69);
}

std::vector<int> Expected(std::initializer_list<std::pair<int, int>> l_entries) {
    std::vector<int> v_table(69, -1);
    for (auto [h, i] : l_entries)
        v_table[h] = i;
    return v_table;
}

TEST(HashBuilder, NoRecords) {
    int i_table[70];
    for (int &i : i_table)
        i = 1234;
    EXPECT_EQ(Qel64_Intel64_CsvCompiler_CalcRecordHash(nullptr, i_table, 0), 0);
    EXPECT_EQ(Table(i_table), std::vector<int>(69, -1));
    EXPECT_EQ(i_table[69], 1234) << "wrote past the 69 entries";
}

TEST(HashBuilder, TwoChainsTwoBuckets) {
    std::vector<Rec> v_recs = Linked({"a", "b", "a", "a", "b", "a"}, {3, 1, 3, 4, 2, -1},
                                     {2, -1, 5, 0, 1, -1}, {-1, -1, -1, -3, -3, -1});
    int i_table[69];
    EXPECT_EQ(Qel64_Intel64_CsvCompiler_CalcRecordHash(v_recs.data(), i_table, 6), 0);
    EXPECT_EQ(Table(i_table), Expected({{41, 3}, {40, 4}}));
    const int k_hash[] = {41, 40, 41, 41, 40, 41};
    const int k_search[] = {-1, -1, -1, -3, -3, -1};
    const int k_link[] = {2, -1, 5, 0, 1, -1};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(int(v_recs[i].b_hash), k_hash[i]) << "record " << i;
        EXPECT_EQ(int(v_recs[i].i_search), k_search[i]) << "record " << i;
        EXPECT_EQ(int(v_recs[i].i_link), k_link[i]) << "i_link is not the hash builder's: record " << i;
    }
}

TEST(HashBuilder, SharedBuckets) {
    /* push and test share 35; nop, shr and rol share 12; members of a chain
     * (i_search -1) stay out of the buckets. */
    std::vector<Rec> v_recs =
        Linked({"nop", "push", "shr", "push", "test", "rol", "ret"}, {0, 1, 0, 2, 0, 0, 0},
               {-1, -1, -1, 1, -1, -1, -1}, {-3, -1, -3, -3, -3, -3, -3});
    int i_table[69];
    EXPECT_EQ(Qel64_Intel64_CsvCompiler_CalcRecordHash(v_recs.data(), i_table, 7), 0);
    EXPECT_EQ(Table(i_table), Expected({{12, 0}, {35, 3}, {14, 6}}));
    const int k_search[] = {2, -1, 5, 4, -3, -3, -3};
    const int k_hash[] = {12, 35, 12, 35, 35, 12, 14};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(int(v_recs[i].i_search), k_search[i]) << "record " << i;
        EXPECT_EQ(int(v_recs[i].b_hash), k_hash[i]) << "record " << i;
    }
}

TEST(Listing, FormatsEachField) {
    struct Case {
        int i_num;
        const char *pstr_name;
        int i_priority, i_hash, i_link, i_search;
        const char *pstr_line;
    };
    const Case k_cases[] = {
        {3, "a", 4, 41, 0, -3, "  3 :          a (  4 : 41)>    0 :   -3\n"},
        {2, "push", 20, 35, 0, -3, "  2 :       push ( 20 : 35)>    0 :   -3\n"},
        {0, "nop", 10, 12, -1, -1, "  0 :        nop ( 10 : 12)>   -1 :   -1\n"},
        {12345, "cmpxchg16b", -7, 0, 99999, 123, "12345 : cmpxchg16b ( -7 :  0)> 99999 :  123\n"},
        {7, "vpclmulqdq_longer", 1000, 5, -1, -1, "  7 : vpclmulqdq_longer (1000 :  5)>   -1 :   -1\n"},
        {0, "", 0, 0, -1, -3, "  0 :            (  0 :  0)>   -1 :   -3\n"},
        {1, "x", 0, 240, -1, -3, "  1 :          x (  0 : 240)>   -1 :   -3\n"},
    };
    for (const Case &c : k_cases) {
        Rec s_rec;
        memset(&s_rec, 0, sizeof s_rec);
        s_rec.i_num = c.i_num;
        memcpy(s_rec.str_instruction, c.pstr_name, strlen(c.pstr_name));
        s_rec.i_priority = c.i_priority;
        s_rec.b_hash = static_cast<Byte>(c.i_hash);
        s_rec.i_link = c.i_link;
        s_rec.i_search = c.i_search;
        char str_out[QEL64_LISTING_LINE_MAX];
        int i_len = Qel64_Intel64_CsvCompiler_FormatLinkLine(&s_rec, str_out);
        EXPECT_EQ(std::string(str_out, static_cast<size_t>(std::max(i_len, 0))), c.pstr_line);
    }
}

TEST(Listing, TwentyByteNameStopsAtItsField) {
    Rec s_rec;
    memset(&s_rec, 0, sizeof s_rec);
    memcpy(s_rec.str_instruction, "abcdefghijklmnopqrst", 20);
    s_rec.b_option = 'Z'; /* the byte after the field: must not be printed */
    s_rec.i_operands = 0x595959;
    s_rec.i_link = -1;
    s_rec.i_search = -3;
    s_rec.b_hash = static_cast<Byte>(qel64test::RefHash(s_rec.str_instruction));
    char str_out[QEL64_LISTING_LINE_MAX];
    int i_len = Qel64_Intel64_CsvCompiler_FormatLinkLine(&s_rec, str_out);
    char str_expect[QEL64_LISTING_LINE_MAX];
    snprintf(str_expect, sizeof str_expect, "  0 : abcdefghijklmnopqrst (  0 : %2d)>   -1 :   -3\n",
             s_rec.b_hash);
    EXPECT_EQ(std::string(str_out, static_cast<size_t>(std::max(i_len, 0))), str_expect);
}

TEST(Listing, PrintsOneLinePerRecordInOrder) {
    std::vector<Rec> v_recs = Linked({"a", "b", "a", "a", "b", "a"}, {3, 1, 3, 4, 2, -1},
                                     {2, -1, 5, 0, 1, -1}, {-1, -1, -1, -3, -3, -1});
    int i_table[69];
    Qel64_Intel64_CsvCompiler_CalcRecordHash(v_recs.data(), i_table, 6);
    testing::internal::CaptureStdout();
    int i_result = Qel64_Intel64_CsvCompiler_Debug_PrintLink(v_recs.data(), 6);
    fflush(stdout);
    std::string str_out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(i_result, 0);
    EXPECT_EQ(str_out, "  0 :          a (  3 : 41)>    2 :   -1\n"
                       "  1 :          b (  1 : 40)>   -1 :   -1\n"
                       "  2 :          a (  3 : 41)>    5 :   -1\n"
                       "  3 :          a (  4 : 41)>    0 :   -3\n"
                       "  4 :          b (  2 : 40)>    1 :   -3\n"
                       "  5 :          a ( -1 : 41)>   -1 :   -1\n");
    testing::internal::CaptureStdout();
    Qel64_Intel64_CsvCompiler_Debug_PrintLink(v_recs.data(), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
