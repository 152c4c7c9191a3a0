/* qel64_intel64_csvfields.cpp - the field converters and the operand keyword
 * tables.
 *
 * Neither converter reports an error: a malformed hex text gives 0xFF and a
 * decimal text gives the value of its leading digits. Keyword lookups compare
 * whole texts, case-sensitively; a text that no table holds gives 0xFFFF. */
#include <cstdint>
#include <iterator>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_csvscan.h"

Byte qel64_asm64compiler_conv_str2hex(const char *str_src) {
    /* The first byte is looked at before any end test, so the empty text is
     * malformed too; a comma is as malformed as any other byte. */
    Byte b_hex;
    const char *pstr_end = Qel64_CsvScan_Hex(str_src, &b_hex);
    return *pstr_end == '\0' ? b_hex : static_cast<Byte>(0xFF);
}

int qel64_asm64compiler_conv_str2int(const char *str_src) {
    int i_num;
    Qel64_CsvScan_Int(str_src, &i_num);
    return i_num;
}

struct Qel64_Keyword {
    const char *pstr_text;
    Word w_code;
};

/* The packed key of a keyword text; 0 for the empty text or one of more
 * than 4 bytes. */
static constexpr std::uint32_t pack_keyword(const char *pstr_text) {
    std::uint32_t u_key = 0;
    int i_pos = 0;
    for (; i_pos < 4 && pstr_text[i_pos] != '\0'; i_pos++)
        u_key |= static_cast<std::uint32_t>(static_cast<unsigned char>(pstr_text[i_pos])) << (8 * i_pos);
    if (pstr_text[i_pos] != '\0')
        return 0;
    return u_key;
}

template <size_t N>
static constexpr bool fill_index(Qel64_KeywordIndex &s_index, const Qel64_Keyword (&s_table)[N],
                                 std::uint32_t u_multiplier) {
    s_index = {};
    s_index.u_multiplier = u_multiplier;
    for (const Qel64_Keyword &s_entry : s_table) {
        std::uint32_t u_key = pack_keyword(s_entry.pstr_text);
        std::uint32_t u_slot = Qel64_KeywordSlot(u_key, u_multiplier);
        if (u_key == 0 || s_entry.w_code == QEL64_KEYWORD_NOT_FOUND || s_index.u_key[u_slot] != 0)
            return false;
        s_index.u_key[u_slot] = u_key;
        s_index.w_code[u_slot] = s_entry.w_code;
    }
    return true;
}

/* Tries odd multipliers until every keyword has a slot of its own. */
template <size_t N> static constexpr Qel64_KeywordIndex build_index(const Qel64_Keyword (&s_table)[N]) {
    Qel64_KeywordIndex s_index = {};
    for (std::uint32_t u_multiplier = 0x9E3779B1u;; u_multiplier += 2u) {
        if (fill_index(s_index, s_table, u_multiplier))
            return s_index;
    }
}

/* A text's code: its packed key looked up; a comma ends no keyword here. */
static Word look_up(const Qel64_KeywordIndex &s_index, const char *pstr_text) {
    std::uint32_t u_key;
    const char *pstr_end = Qel64_CsvScan_Keyword(pstr_text, &u_key);
    return *pstr_end == '\0' ? Qel64_KeywordCode(s_index, u_key) : static_cast<Word>(QEL64_KEYWORD_NOT_FOUND);
}

/* The reverse lookup, code to keyword, as a collision-free hash of the code
 * built at compile time: the dump commands ask it six times per record. A
 * code that several keywords share gives the first of them in the table. */
#define QEL64_CODE_SLOT_BITS 10
#define QEL64_CODE_SLOTS (1 << QEL64_CODE_SLOT_BITS)

struct Qel64_CodeIndex {
    std::uint32_t u_multiplier;
    std::uint32_t u_code[QEL64_CODE_SLOTS]; /* 0x10000 marks a free slot */
    const char *pstr_text[QEL64_CODE_SLOTS];
};

constexpr std::uint32_t code_slot(std::uint32_t u_code, std::uint32_t u_multiplier) {
    return ((u_code + 1u) * u_multiplier) >> (32 - QEL64_CODE_SLOT_BITS);
}

template <size_t N>
static constexpr bool fill_code_index(Qel64_CodeIndex &s_index, const Qel64_Keyword (&s_table)[N],
                                      std::uint32_t u_multiplier) {
    for (std::uint32_t &u_code : s_index.u_code)
        u_code = 0x10000;
    s_index.u_multiplier = u_multiplier;
    for (const Qel64_Keyword &s_entry : s_table) {
        std::uint32_t u_slot = code_slot(s_entry.w_code, u_multiplier);
        if (s_index.u_code[u_slot] == s_entry.w_code)
            continue; /* a later keyword of a shared code */
        if (s_index.u_code[u_slot] != 0x10000)
            return false;
        s_index.u_code[u_slot] = s_entry.w_code;
        s_index.pstr_text[u_slot] = s_entry.pstr_text;
    }
    return true;
}

template <size_t N> static constexpr Qel64_CodeIndex build_code_index(const Qel64_Keyword (&s_table)[N]) {
    Qel64_CodeIndex s_index = {};
    std::uint32_t u_multiplier = 0x9E3779B1u;
    while (!fill_code_index(s_index, s_table, u_multiplier))
        u_multiplier += 2;
    return s_index;
}

static inline const char *keyword_of(const Qel64_CodeIndex &s_index, Word w_code) {
    std::uint32_t u_slot = code_slot(w_code, s_index.u_multiplier);
    return s_index.u_code[u_slot] == w_code ? s_index.pstr_text[u_slot] : nullptr;
}

/* Method keywords: fixed registers, the addressing-method letters of the
 * Intel opcode map, the constant 1 and "-" (no operand). A register is
 * 0x1000 + 0x100 * its number + a width code (0x80 64-bit, 0x40 32-bit,
 * 0x20 16-bit, 0x12 high byte, 0x11 low byte); segment registers are 0x2000
 * and x87 registers 0x4000 plus 0x100 * their number. E is 0xFCFE. */
// clang-format off
constexpr Qel64_Keyword s_method_table[] = {
    {"rax", 0x1080}, {"eax", 0x1040}, {"ax",  0x1020}, {"ah",  0x1012}, {"al",  0x1011},
    {"rcx", 0x1180}, {"ecx", 0x1140}, {"ch",  0x1112}, {"cl",  0x1111},
    {"rdx", 0x1280}, {"edx", 0x1240}, {"dx",  0x1220}, {"dh",  0x1212}, {"dl",  0x1211},
    {"rbx", 0x1380}, {"ebx", 0x1340}, {"bh",  0x1312}, {"bl",  0x1311},
    {"rsp", 0x1480}, {"esp", 0x1440},
    {"rbp", 0x1580}, {"ebp", 0x1540},
    {"rsi", 0x1680}, {"esi", 0x1640},
    {"rdi", 0x1780}, {"edi", 0x1740},
    {"r8",  0x1880}, {"r8d",  0x1840},
    {"r9",  0x1980}, {"r9d",  0x1940},
    {"r10", 0x1A80}, {"r10d", 0x1A40},
    {"r11", 0x1B80}, {"r11d", 0x1B40},
    {"r12", 0x1C80}, {"r12d", 0x1C40},
    {"r13", 0x1D80}, {"r13d", 0x1D40},
    {"r14", 0x1E80}, {"r14d", 0x1E40},
    {"r15", 0x1F80}, {"r15d", 0x1F40},
    {"es",  0x2000}, {"cs",  0x2100}, {"ss",  0x2200}, {"ds",  0x2300}, {"fs",  0x2400}, {"gs",  0x2500},
    {"st0", 0x4000}, {"st1", 0x4100}, {"st2", 0x4200}, {"st3", 0x4300},
    {"st4", 0x4400}, {"st5", 0x4500}, {"st6", 0x4600}, {"st7", 0x4700},
    {"C",   0xD010}, {"D",   0xD020}, {"G",   0xD080}, {"P",   0xD008},
    {"S",   0xD040}, {"T",   0xD002}, {"V",   0xD004},
    {"N",   0xC808}, {"R",   0xC880}, {"U",   0xC804},
    {"E",   0xFCFE}, {"W",   0xFC04}, {"Q",   0xFC08}, {"M",   0xFC00},
    {"A",   0x8210}, {"I",   0x8220}, {"J",   0x8230}, {"O",   0x8240},
    {"F",   0x8010}, {"X",   0x8020}, {"Y",   0x8030},
    {"1",   0x8101},
    {"-",   0x81FF},
};

/* Size keywords: operand-type codes of the Intel opcode map, plus h, r and t
 * (which share 0x4000) and "-" (no operand). b, w, d, q and dq give their
 * size in bytes. */
constexpr Qel64_Keyword s_size_table[] = {
    {"b",  0x0001}, {"w",  0x0002}, {"d",  0x0004}, {"q",  0x0008}, {"dq", 0x0010},
    {"h",  0x4000}, {"p",  0x6000}, {"r",  0x4000}, {"t",  0x4000},
    {"pd", 0x1090}, {"ps", 0x1050}, {"sd", 0x1890}, {"ss", 0x1850},
    {"s",  0x8001}, {"v",  0x200E}, {"z",  0x2006}, {"a",  0x4006},
    {"-",  0x00FF},
};
// clang-format on

static_assert(std::size(s_method_table) == 79, "the method table holds 79 keywords");
static_assert(std::size(s_size_table) == 18, "the size table holds 18 keywords");

static_assert(QEL64_KEYWORD_NOT_FOUND == 0xFFFF, "the scanners' not-found code");

template <size_t N> static constexpr size_t longest_keyword(const Qel64_Keyword (&s_table)[N]) {
    size_t i_longest = 0;
    for (const Qel64_Keyword &s_entry : s_table) {
        size_t i_len = 0;
        while (s_entry.pstr_text[i_len] != '\0')
            i_len++;
        i_longest = i_len > i_longest ? i_len : i_longest;
    }
    return i_longest;
}

/* A lookup packs a keyword's bytes into one 32-bit key. */
static_assert(longest_keyword(s_method_table) <= 4 && longest_keyword(s_size_table) <= 4,
              "a keyword of more than 4 bytes does not fit the 32-bit packed key of the keyword index: "
              "widen the key (Qel64_CsvScan_Keyword, Qel64_KeywordIndex) first");

/* Building an index fails to compile unless every keyword is 1 to 4 bytes,
 * distinct, and has a code other than 0xFFFF. */
constexpr Qel64_KeywordIndex qel64_csv_method_index = build_index(s_method_table);
constexpr Qel64_KeywordIndex qel64_csv_size_index = build_index(s_size_table);

constexpr Qel64_CodeIndex s_method_codes = build_code_index(s_method_table);
constexpr Qel64_CodeIndex s_size_codes = build_code_index(s_size_table);

Word Qel64_Intel64_CsvCompiler_CompileMethodType(const char *pstr_method) {
    return look_up(qel64_csv_method_index, pstr_method);
}

Word qel64_asm64compiler_compile_sizetype(const char *pstr_size) {
    return look_up(qel64_csv_size_index, pstr_size);
}

const char *Qel64_Intel64_CsvCompiler_MethodKeyword(Word w_methodtype) {
    return keyword_of(s_method_codes, w_methodtype);
}

const char *qel64_asm64compiler_sizetype_keyword(Word w_datasize) {
    return keyword_of(s_size_codes, w_datasize);
}
