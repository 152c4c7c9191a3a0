/* qel64_intel64_csvscan.h - the column scanners shared by the field
 * converters and the record reader (private to the library).
 *
 * A scanner reads one column's text from its first byte up to its end, which
 * is the next ',' or the zero byte that ends the line, and returns where it
 * stopped. Within a data line a column never contains a comma, so scanning to
 * the next comma gives exactly the result the converter gives for the
 * column's zero-terminated text; the public converters call the same
 * scanners and treat a comma as the malformed byte it is in a lone text. */
#ifndef QEL64_INTEL64_CSVSCAN_H
#define QEL64_INTEL64_CSVSCAN_H

#include <cstdint>

#include "qel64_types.h"

inline bool Qel64_CsvScan_IsEnd(char c) {
    return c == ',' || c == '\0';
}

/* The end of the column that pstr_text stands in. */
inline const char *Qel64_CsvScan_SkipColumn(const char *pstr_text) {
    while (!Qel64_CsvScan_IsEnd(*pstr_text))
        pstr_text++;
    return pstr_text;
}

/* Hex: digits 0-9 and a-f only, the last two count (the value is kept to 8
 * bits); any other byte, or no byte at all, makes the column 0xFF. */
inline const char *Qel64_CsvScan_Hex(const char *pstr_text, Byte *pb_value) {
    unsigned u_hex = 0;
    const char *pstr_pos = pstr_text;
    for (; !Qel64_CsvScan_IsEnd(*pstr_pos); pstr_pos++) {
        unsigned c = static_cast<unsigned char>(*pstr_pos);
        unsigned u_digit;
        if (c - '0' < 10u)
            u_digit = c - 0x30u;
        else if (c - 'a' < 6u)
            u_digit = c - 0x57u;
        else
            break;
        u_hex = ((u_hex << 4) | u_digit) & 0xFFu;
    }
    bool b_clean = pstr_pos != pstr_text && Qel64_CsvScan_IsEnd(*pstr_pos);
    *pb_value = b_clean ? static_cast<Byte>(u_hex) : static_cast<Byte>(0xFF);
    return Qel64_CsvScan_SkipColumn(pstr_pos);
}

/* Decimal: an optional leading '-', then the leading digits, modulo 2^32
 * at every step with the sign applied last (unsigned arithmetic gives that
 * wrap without undefined behaviour); the first other byte ends the number. */
inline const char *Qel64_CsvScan_Int(const char *pstr_text, int *pi_value) {
    const char *pstr_pos = pstr_text;
    bool b_negative = *pstr_pos == '-';
    if (b_negative)
        pstr_pos++;
    std::uint32_t u_num = 0;
    for (unsigned u_digit; (u_digit = static_cast<unsigned char>(*pstr_pos) - 0x30u) < 10u; pstr_pos++)
        u_num = u_num * 10u + u_digit;
    *pi_value = static_cast<int>(b_negative ? 0u - u_num : u_num);
    return Qel64_CsvScan_SkipColumn(pstr_pos);
}

/* A keyword of up to 4 bytes packed little-endian into 32 bits, which is
 * one-to-one since texts hold no zero byte. *pu_key is 0 for a text longer
 * than 4 bytes, which no keyword table holds. */
inline const char *Qel64_CsvScan_Keyword(const char *pstr_text, std::uint32_t *pu_key) {
    std::uint32_t u_key = 0;
    int i_pos = 0;
    for (; i_pos < 4 && !Qel64_CsvScan_IsEnd(pstr_text[i_pos]); i_pos++)
        u_key |= static_cast<std::uint32_t>(static_cast<unsigned char>(pstr_text[i_pos])) << (8 * i_pos);
    if (!Qel64_CsvScan_IsEnd(pstr_text[i_pos])) {
        *pu_key = 0;
        return Qel64_CsvScan_SkipColumn(pstr_text + i_pos);
    }
    *pu_key = u_key;
    return pstr_text + i_pos;
}

/* A keyword table as a collision-free hash over packed keys, built at
 * compile time: a lookup is one multiply, one shift and one compare instead
 * of a text compare against every keyword in turn. */
#define QEL64_KEYWORD_SLOT_BITS 10
#define QEL64_KEYWORD_SLOTS (1 << QEL64_KEYWORD_SLOT_BITS)

struct Qel64_KeywordIndex {
    std::uint32_t u_multiplier;
    std::uint32_t u_key[QEL64_KEYWORD_SLOTS]; /* 0 marks a free slot */
    Word w_code[QEL64_KEYWORD_SLOTS];
};

constexpr std::uint32_t Qel64_KeywordSlot(std::uint32_t u_key, std::uint32_t u_multiplier) {
    return (u_key * u_multiplier) >> (32 - QEL64_KEYWORD_SLOT_BITS); /* the top bits */
}

/* The code of a packed keyword, or 0xFFFF. */
inline Word Qel64_KeywordCode(const Qel64_KeywordIndex &s_index, std::uint32_t u_key) {
    std::uint32_t u_slot = Qel64_KeywordSlot(u_key, s_index.u_multiplier);
    if (u_key == 0 || s_index.u_key[u_slot] != u_key)
        return 0xFFFF;
    return s_index.w_code[u_slot];
}

/* The method and size keyword tables, in qel64_intel64_csvfields.cpp. */
extern const Qel64_KeywordIndex qel64_csv_method_index;
extern const Qel64_KeywordIndex qel64_csv_size_index;

#endif
