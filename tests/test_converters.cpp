/* test_converters.cpp - the hex and decimal field converters. */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "qel64_intel64_csvcompiler.h"

namespace {

// Runs one table of texts through both field converters, then checks each converter against a
// result worked out in the test itself. The table expects the hex converter to give the low byte
// of a text made up wholly of lowercase hex digits and 0xFF for the rest, the empty text included.
// The decimal converter is expected to take an optional minus and the digits after it, and to stop
// at the first other character.
struct ConvCase {
    std::string str_text;
    // 0xFF is the answer for a rejected text and also for the valid "ff", so the value alone does
    // not tell the two apart.
    int i_hex; /* expected byte */
    // 0 when no digit comes first: "12ab" gives 12, but "ff" gives 0.
    int i_dec;
};

/* Each text through both converters. */
const ConvCase k_cases[] = {
    {"0", 0x00, 0},
    {"0f", 0x0F, 0},
    {"ff", 0xFF, 0},
    {"0F", 0xFF, 0},
    {"90", 0x90, 90},
    {"123", 0x23, 123},
    {"100", 0x00, 100},
    {"0x90", 0xFF, 0},
    {"-1", 0xFF, -1},
    {"12ab", 0xAB, 12},
    {"12x", 0xFF, 12},
    {"7\n", 0xFF, 7},
    {"-", 0xFF, 0},
    {"+5", 0xFF, 0},
    {" 5", 0xFF, 0},
    {"", 0xFF, 0},
    {"2147483648", 0x48, INT32_MIN},
    {"-2147483648", 0xFF, INT32_MIN},
    {"4294967297", 0x97, 1},
    /* More of the same rules. */
    {"a", 0x0A, 0},
    {"f", 0x0F, 0},
    {"g", 0xFF, 0},
    {"A", 0xFF, 0},
    {"fe", 0xFE, 0},
    {"abcdef", 0xEF, 0},
    {"0000000001", 0x01, 1},
    {"5\r\n", 0xFF, 5},
    {"ff ", 0xFF, 0},
    {"-0", 0xFF, 0},
    {"--5", 0xFF, 0},
    {"-5x", 0xFF, -5},
    {"2147483647", 0x47, INT32_MAX},
    {"-2147483647", 0xFF, -INT32_MAX},
    {"4294967295", 0x95, -1},
    {"4294967296", 0x96, 0},
    {"-4294967295", 0xFF, 1},
    {"99999999999", 0x99, static_cast<int>(static_cast<uint32_t>(99999999999ULL))},
    {"3000000000", 0x00, static_cast<int>(3000000000U)},
    {"1-2", 0xFF, 1},
    {"d64", 0x64, 0},
    {"9a\n", 0xFF, 9},
};

TEST(Converters, HexTable) {
    for (const ConvCase &c : k_cases)
        EXPECT_EQ(qel64_asm64compiler_conv_str2hex(c.str_text.c_str()), c.i_hex) << '"' << c.str_text << '"';
}

TEST(Converters, DecimalTable) {
    for (const ConvCase &c : k_cases)
        EXPECT_EQ(qel64_asm64compiler_conv_str2int(c.str_text.c_str()), c.i_dec) << '"' << c.str_text << '"';
}

/* Every text of one or two hex digits, and every single byte. */
TEST(Converters, HexEveryShortText) {
    auto digit = [](int c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    // Starts at 1 because a zero byte would end the text early.
    for (int c1 = 1; c1 < 256; c1++) {
        char str_one[2] = {static_cast<char>(c1), 0};
        int i_expect = digit(c1) < 0 ? 0xFF : digit(c1);
        ASSERT_EQ(qel64_asm64compiler_conv_str2hex(str_one), i_expect) << "byte " << c1;
        for (int c2 = 1; c2 < 256; c2++) {
            char str_two[3] = {static_cast<char>(c1), static_cast<char>(c2), 0};
            int i_two = (digit(c1) < 0 || digit(c2) < 0) ? 0xFF : digit(c1) * 16 + digit(c2);
            ASSERT_EQ(qel64_asm64compiler_conv_str2hex(str_two), i_two) << "bytes " << c1 << " " << c2;
        }
    }
}

/* Decimal digit runs of any length wrap modulo 2^32, the sign applied last. */
TEST(Converters, DecimalWrapsOnLongRuns) {
    std::mt19937 rng(11);
    for (int i = 0; i < 5000; i++) {
        std::string str_text;
        bool b_negative = rng() % 2;
        if (b_negative)
            str_text += '-';
        int i_len = 1 + static_cast<int>(rng() % 30);
        // Unsigned, so that overflow wraps by definition: the digits 4294967297 leave 1 here, and
        // a minus then makes it -1.
        uint32_t u_value = 0;
        for (int k = 0; k < i_len; k++) {
            int i_digit = static_cast<int>(rng() % 10);
            str_text += static_cast<char>('0' + i_digit);
            u_value = u_value * 10u + static_cast<uint32_t>(i_digit);
        }
        // Half of the texts get a tail that must not change the value.
        if (rng() % 2)
            str_text += ",x";
        if (b_negative)
            u_value = 0u - u_value;
        ASSERT_EQ(qel64_asm64compiler_conv_str2int(str_text.c_str()), static_cast<int>(u_value)) << str_text;
    }
}

} // namespace
