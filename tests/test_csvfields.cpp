/* test_csvfields.cpp - the hex and decimal field converters and the operand
 * method and size keyword tables. */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qel64_intel64_csvcompiler.h"

/* ---- Field converters ----------------------------------------------------- */

namespace {

// Checks the two steps that turn field text into numbers: the hex and decimal converters, and the
// lookups that map a method or size keyword to its code. The converter tests pair a fixed table
// with exhaustive short texts and seeded random digit runs. The keyword tests share two tables,
// k_methods and k_sizes, which serve as the expected codes, as the source of near misses that must
// give 0xFFFF, and as the input for the lookups from code back to keyword. The two namespaces of
// lookups are kept apart throughout, since the same text or code can occur in both.
struct ConvCase {
    std::string str_text;
    // Low eight bits of the whole hex number: "123" is 0x123 and leaves 0x23. One bad character
    // anywhere rejects the text, so "0x90" gives 0xFF.
    int i_hex; /* expected byte */
    // Wraps at 32 bits: "4294967295" gives -1 and "4294967296" gives 0.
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
    // Takes the byte as an int from 1 to 255, so the expected value does not depend on whether
    // char is signed. Uppercase letters yield -1, as the converter must reject them.
    auto digit = [](int c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (int c1 = 1; c1 < 256; c1++) {
        char str_one[2] = {static_cast<char>(c1), 0};
        int i_expect = digit(c1) < 0 ? 0xFF : digit(c1);
        // Stops at the first mismatch, because the inner loop makes 255 checks for each first byte
        // and a broken converter would flood the output.
        ASSERT_EQ(qel64_asm64compiler_conv_str2hex(str_one), i_expect) << "byte " << c1;
        for (int c2 = 1; c2 < 256; c2++) {
            char str_two[3] = {static_cast<char>(c1), static_cast<char>(c2), 0};
            // One bad byte in either place spoils the pair: "9a" is 9 * 16 + 10 = 0x9A, while "9g"
            // and "g9" are both 0xFF.
            int i_two = (digit(c1) < 0 || digit(c2) < 0) ? 0xFF : digit(c1) * 16 + digit(c2);
            ASSERT_EQ(qel64_asm64compiler_conv_str2hex(str_two), i_two) << "bytes " << c1 << " " << c2;
        }
    }
}

/* Decimal digit runs of any length wrap modulo 2^32, the sign applied last. */
TEST(Converters, DecimalWrapsOnLongRuns) {
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (int i = 0; i < 5000; i++) {
        std::string str_text;
        bool b_negative = rng() % 2;
        if (b_negative)
            str_text += '-';
        // 1 to 30 digits; ten digits are already enough to pass 2^32.
        int i_len = 1 + static_cast<int>(rng() % 30);
        uint32_t u_value = 0;
        for (int k = 0; k < i_len; k++) {
            int i_digit = static_cast<int>(rng() % 10);
            str_text += static_cast<char>('0' + i_digit);
            u_value = u_value * 10u + static_cast<uint32_t>(i_digit);
        }
        if (rng() % 2)
            str_text += ",x";
        // Negating in unsigned arithmetic is defined for all values, including 0x80000000, which a
        // signed negation could not represent.
        if (b_negative)
            u_value = 0u - u_value;
        ASSERT_EQ(qel64_asm64compiler_conv_str2int(str_text.c_str()), static_cast<int>(u_value)) << str_text;
    }
}

} // namespace

/* ---- Operand keyword tables ----------------------------------------------- */

namespace {

struct Keyword {
    const char *pstr_text;
    // Unique among the methods but not among the sizes, where "h", "r" and "t" share 0x4000. A
    // code has meaning only together with its table, as 0x4000 is also the method "st0".
    Word w_code;
};

// clang-format off
const Keyword k_methods[] = {
    {"rax", 0x1080}, {"eax", 0x1040}, {"ax", 0x1020}, {"ah", 0x1012}, {"al", 0x1011},
    {"rcx", 0x1180}, {"ecx", 0x1140}, {"ch", 0x1112}, {"cl", 0x1111},
    {"rdx", 0x1280}, {"edx", 0x1240}, {"dx", 0x1220}, {"dh", 0x1212}, {"dl", 0x1211},
    {"rbx", 0x1380}, {"ebx", 0x1340}, {"bh", 0x1312}, {"bl", 0x1311},
    {"rsp", 0x1480}, {"esp", 0x1440},
    {"rbp", 0x1580}, {"ebp", 0x1540},
    {"rsi", 0x1680}, {"esi", 0x1640},
    {"rdi", 0x1780}, {"edi", 0x1740},
    {"r8", 0x1880},  {"r8d", 0x1840},
    {"r9", 0x1980},  {"r9d", 0x1940},
    {"r10", 0x1A80}, {"r10d", 0x1A40},
    {"r11", 0x1B80}, {"r11d", 0x1B40},
    {"r12", 0x1C80}, {"r12d", 0x1C40},
    {"r13", 0x1D80}, {"r13d", 0x1D40},
    {"r14", 0x1E80}, {"r14d", 0x1E40},
    {"r15", 0x1F80}, {"r15d", 0x1F40},
    {"es", 0x2000}, {"cs", 0x2100}, {"ss", 0x2200}, {"ds", 0x2300}, {"fs", 0x2400}, {"gs", 0x2500},
    {"st0", 0x4000}, {"st1", 0x4100}, {"st2", 0x4200}, {"st3", 0x4300},
    {"st4", 0x4400}, {"st5", 0x4500}, {"st6", 0x4600}, {"st7", 0x4700},
    {"C", 0xD010}, {"D", 0xD020}, {"G", 0xD080}, {"P", 0xD008}, {"S", 0xD040}, {"T", 0xD002}, {"V", 0xD004},
    {"N", 0xC808}, {"R", 0xC880}, {"U", 0xC804},
    {"E", 0xFCFE}, {"W", 0xFC04}, {"Q", 0xFC08}, {"M", 0xFC00},
    {"A", 0x8210}, {"I", 0x8220}, {"J", 0x8230}, {"O", 0x8240},
    {"F", 0x8010}, {"X", 0x8020}, {"Y", 0x8030},
    {"1", 0x8101},
    {"-", 0x81FF},
};

const Keyword k_sizes[] = {
    {"b", 0x0001}, {"w", 0x0002}, {"d", 0x0004}, {"q", 0x0008}, {"dq", 0x0010},
    {"h", 0x4000}, {"p", 0x6000}, {"r", 0x4000}, {"t", 0x4000},
    {"pd", 0x1090}, {"ps", 0x1050}, {"sd", 0x1890}, {"ss", 0x1850},
    {"s", 0x8001}, {"v", 0x200E}, {"z", 0x2006}, {"a", 0x4006},
    {"-", 0x00FF},
};
// clang-format on

TEST(Keywords, MethodTableComplete) {
    // Pins the number of entries, so that a row dropped from or added to the table fails here and
    // does not silently change what the other tests cover.
    ASSERT_EQ(std::size(k_methods), 79u);
    for (const Keyword &k : k_methods)
        EXPECT_EQ(Qel64_Intel64_CsvCompiler_CompileMethodType(k.pstr_text), k.w_code) << k.pstr_text;
}

TEST(Keywords, SizeTableComplete) {
    ASSERT_EQ(std::size(k_sizes), 18u);
    for (const Keyword &k : k_sizes)
        EXPECT_EQ(qel64_asm64compiler_compile_sizetype(k.pstr_text), k.w_code) << k.pstr_text;
}

/* Register codes follow 0x1000 + 0x100 * number + width; a check that the
 * table above was transcribed without a slip. */
TEST(Keywords, RegisterCodesFollowTheirRule) {
    // Listed by register number, not alphabetically: rbx is number 3, after rcx and rdx. The
    // position in the array is the number used in the code.
    const char *k_names64[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"};
    const char *k_names32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    // Numbers from 8 up have regular names. For i = 10 the names are "r10" and "r10d", and the
    // codes are 0x1080 + 0xA00 = 0x1A80 and 0x1A40.
    for (int i = 0; i < 16; i++) {
        std::string str_64 = i < 8 ? k_names64[i] : "r" + std::to_string(i);
        std::string str_32 = i < 8 ? k_names32[i] : "r" + std::to_string(i) + "d";
        EXPECT_EQ(Qel64_Intel64_CsvCompiler_CompileMethodType(str_64.c_str()), 0x1080 + 0x100 * i) << str_64;
        EXPECT_EQ(Qel64_Intel64_CsvCompiler_CompileMethodType(str_32.c_str()), 0x1040 + 0x100 * i) << str_32;
    }
    for (int i = 0; i < 8; i++) {
        std::string str_st = "st" + std::to_string(i);
        EXPECT_EQ(Qel64_Intel64_CsvCompiler_CompileMethodType(str_st.c_str()), 0x4000 + 0x100 * i);
    }
}

TEST(Keywords, UnknownTextsGiveNotFound) {
    // Near misses: wrong case, register names absent from the table such as "cx" and "r8w", size
    // keywords, and keywords with a space or line end attached. The lookup does no trimming, so a
    // caller has to pass the bare field text.
    const char *k_not_methods[] = {
        "",   "RAX", "Rax", "r8w", "r8b", "r16", "r15w", "cx",   "bx",   "sp",    "bp",      "si",
        "di", "spl", "bpl", "sil", "dil", "st8", "st",   "eax ", " eax", "eax\n", "rax\r\n", "-\n",
        "- ", "--",  "e",   "w",   "a",   "d",   "p",    "q",    "r",    "s",     "t",       "v",
        "b",  "z",   "h",   "dq",  "1\n", "11",  "0",    "EE",   "xmm0", "rax0",  "st0x",    "raxxxx"};
    for (const char *pstr : k_not_methods)
        EXPECT_EQ(Qel64_Intel64_CsvCompiler_CompileMethodType(pstr), 0xFFFF) << '"' << pstr << '"';
    // Case separates the tables: "W" and "Q" are methods, while "w" and "q" are sizes.
    const char *k_not_sizes[] = {"",  "dqx", "W", "A",   "D",   "P",  "Q",  "R",   "S",   "T",   "V",
                                 "B", "Z",   "H", "DQ",  "v\n", "v ", " v", "-\n", "--",  "pdq", "x",
                                 "y", "1",   "E", "ssx", "bb",  "qq", "o",  "c",   "rax", "dd",  "ps\r\n"};
    for (const char *pstr : k_not_sizes)
        EXPECT_EQ(qel64_asm64compiler_compile_sizetype(pstr), 0xFFFF) << '"' << pstr << '"';
}

/* Each keyword lives in its own table only: a method keyword as a size
 * keyword is not found, and the other way round, except the two shared
 * texts "ss" and "-", which have a code of their own in each. */
TEST(Keywords, EachTableHoldsOnlyItsOwn) {
    std::set<std::string> s_sizes, s_methods;
    for (const Keyword &k : k_sizes)
        s_sizes.insert(k.pstr_text);
    for (const Keyword &k : k_methods)
        s_methods.insert(k.pstr_text);
    // Texts found in both tables are skipped here and checked by their exact codes at the end.
    for (const Keyword &k : k_methods)
        if (!s_sizes.count(k.pstr_text)) {
            EXPECT_EQ(qel64_asm64compiler_compile_sizetype(k.pstr_text), 0xFFFF) << k.pstr_text;
        }
    for (const Keyword &k : k_sizes)
        if (!s_methods.count(k.pstr_text)) {
            EXPECT_EQ(Qel64_Intel64_CsvCompiler_CompileMethodType(k.pstr_text), 0xFFFF) << k.pstr_text;
        }
    EXPECT_EQ(Qel64_Intel64_CsvCompiler_CompileMethodType("ss"), 0x2200);
    EXPECT_EQ(qel64_asm64compiler_compile_sizetype("ss"), 0x1850);
    EXPECT_EQ(Qel64_Intel64_CsvCompiler_CompileMethodType("-"), 0x81FF);
    EXPECT_EQ(qel64_asm64compiler_compile_sizetype("-"), 0x00FF);
}

/* A keyword with a prefix of another, or one extra character, never
 * matches: every proper prefix and every one-character extension of every
 * keyword is either a keyword itself or not found. */
TEST(Keywords, WholeTextComparison) {
    std::set<std::string> s_methods, s_sizes;
    for (const Keyword &k : k_methods)
        s_methods.insert(k.pstr_text);
    for (const Keyword &k : k_sizes)
        s_sizes.insert(k.pstr_text);
    for (const std::string &str_key : s_methods) {
        // Begins with length 0, so the empty text is tried too. For "r8d" the prefixes are "", "r"
        // and "r8"; the last is a keyword itself and is skipped.
        for (size_t i = 0; i < str_key.size(); i++) {
            std::string str_prefix = str_key.substr(0, i);
            if (!s_methods.count(str_prefix)) {
                EXPECT_EQ(Qel64_Intel64_CsvCompiler_CompileMethodType(str_prefix.c_str()), 0xFFFF)
                    << str_prefix;
            }
        }
        // The characters are chosen to hit real keywords as well as misses: "r8" plus "d" is
        // "r8d", which the set lookup filters out.
        for (char c : std::string("0d8x \n-")) {
            std::string str_long = str_key + c;
            if (!s_methods.count(str_long)) {
                EXPECT_EQ(Qel64_Intel64_CsvCompiler_CompileMethodType(str_long.c_str()), 0xFFFF) << str_long;
            }
        }
    }
    // No prefix loop is needed for the sizes: the two-letter ones shorten to "d", "p" or "s",
    // which are keywords themselves, and the empty text is covered by the test of unknown texts.
    for (const std::string &str_key : s_sizes) {
        for (char c : std::string("qsdx \n-")) {
            std::string str_long = str_key + c;
            if (!s_sizes.count(str_long)) {
                EXPECT_EQ(qel64_asm64compiler_compile_sizetype(str_long.c_str()), 0xFFFF) << str_long;
            }
        }
    }
}

TEST(Keywords, ReverseLookupRoundTrips) {
    for (const Keyword &k : k_methods) {
        const char *pstr = Qel64_Intel64_CsvCompiler_MethodKeyword(k.w_code);
        // Must stop on null, because the pointer is read as text next.
        ASSERT_NE(pstr, nullptr) << std::hex << k.w_code;
        EXPECT_STREQ(pstr, k.pstr_text);
    }
    for (const Keyword &k : k_sizes) {
        const char *pstr = qel64_asm64compiler_sizetype_keyword(k.w_code);
        ASSERT_NE(pstr, nullptr) << std::hex << k.w_code;
        // Compares codes and not texts, since a shared code can return just one of its keywords:
        // "r" goes in as 0x4000 and comes back as "h".
        EXPECT_EQ(qel64_asm64compiler_compile_sizetype(pstr), k.w_code) << pstr;
    }
    // Fixes which of the three keywords with this code is returned, namely the first in the table.
    EXPECT_STREQ(qel64_asm64compiler_sizetype_keyword(0x4000), "h");
    // The not-found code must not map back to a keyword.
    EXPECT_EQ(Qel64_Intel64_CsvCompiler_MethodKeyword(0xFFFF), nullptr);
    EXPECT_EQ(qel64_asm64compiler_sizetype_keyword(0xFFFF), nullptr);
    // Looks like a register code but has no width bits, so the lookup has to match the full code.
    EXPECT_EQ(Qel64_Intel64_CsvCompiler_MethodKeyword(0x1000), nullptr);
}

} // namespace
