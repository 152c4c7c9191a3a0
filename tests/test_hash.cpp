/* test_hash.cpp - the mnemonic hash (qel64_intel64_dbcommon). */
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

} // namespace
