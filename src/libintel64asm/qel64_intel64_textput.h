/* qel64_intel64_textput.h - the number and text formatting of the listing,
 * the record writer and the dump commands (private to the library).
 *
 * Each function appends to a cursor into a buffer that the caller has sized
 * for the whole line, and returns the cursor after what it wrote. The output
 * is byte for byte what printf gives for the conversion named beside each
 * function, at a fraction of its cost: no format string is parsed and two
 * digits are written per step. */
#ifndef QEL64_INTEL64_TEXTPUT_H
#define QEL64_INTEL64_TEXTPUT_H

#include <cstdint>
#include <cstring>

/* "00" to "99". */
struct Qel64_DigitPairs {
    char str_pair[200];
    constexpr Qel64_DigitPairs() : str_pair() {
        for (int i_value = 0; i_value < 100; i_value++) {
            str_pair[2 * i_value] = static_cast<char>('0' + i_value / 10);
            str_pair[2 * i_value + 1] = static_cast<char>('0' + i_value % 10);
        }
    }
};
inline constexpr Qel64_DigitPairs qel64_digit_pairs;

inline int Qel64_TextPut_DigitCount(std::uint32_t u_value) {
    if (u_value < 10000)
        return u_value < 10 ? 1 : u_value < 100 ? 2 : u_value < 1000 ? 3 : 4;
    int i_count = 5;
    for (std::uint32_t u_limit = 100000; i_count < 10 && u_value >= u_limit; u_limit *= 10)
        i_count++;
    return i_count;
}

/* The decimal digits of u_value, ending just before pstr_end. */
inline void Qel64_TextPut_DigitsBefore(char *pstr_end, std::uint32_t u_value) {
    while (u_value >= 100) {
        std::uint32_t u_pair = u_value % 100u;
        u_value /= 100u;
        pstr_end -= 2;
        std::memcpy(pstr_end, &qel64_digit_pairs.str_pair[2 * u_pair], 2);
    }
    if (u_value >= 10) {
        pstr_end -= 2;
        std::memcpy(pstr_end, &qel64_digit_pairs.str_pair[2 * u_value], 2);
    } else {
        *--pstr_end = static_cast<char>('0' + u_value);
    }
}

/* Sixteen spaces at pstr_out in one store. */
inline void Qel64_TextPut_Spaces16(char *pstr_out) {
    static constexpr char str_spaces[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    std::memcpy(pstr_out, str_spaces, sizeof str_spaces);
}

/* A number with an optional minus sign, right-aligned in i_width columns
 * ("%*d", "%*u") or, with b_left, left-aligned ("%-*d"). A field narrower
 * than 16 columns is padded by one 16-byte store, which may reach past the
 * field: a buffer keeps 16 bytes of room after the last number of a line. */
inline char *Qel64_TextPut_Number(char *pstr_out, std::uint32_t u_magnitude, bool b_negative, int i_width,
                                  bool b_left = false) {
    int i_len = Qel64_TextPut_DigitCount(u_magnitude) + (b_negative ? 1 : 0);
    int i_field = i_len < i_width ? i_width : i_len;
    if (i_width > 16) {
        for (int i_pos = 0; i_pos < i_field; i_pos++)
            pstr_out[i_pos] = ' ';
    } else if (i_len < i_width) {
        Qel64_TextPut_Spaces16(pstr_out);
    }
    char *pstr_start = b_left ? pstr_out : pstr_out + (i_field - i_len);
    if (b_negative)
        *pstr_start = '-';
    Qel64_TextPut_DigitsBefore(pstr_start + i_len, u_magnitude);
    return pstr_out + i_field;
}

/* "%*d" (i_width 0 for "%d"). */
inline char *Qel64_TextPut_Int(char *pstr_out, int i_value, int i_width = 0) {
    std::uint32_t u_value = static_cast<std::uint32_t>(i_value);
    return Qel64_TextPut_Number(pstr_out, i_value < 0 ? 0u - u_value : u_value, i_value < 0, i_width);
}

/* "%-*d". */
inline char *Qel64_TextPut_IntLeft(char *pstr_out, int i_value, int i_width) {
    std::uint32_t u_value = static_cast<std::uint32_t>(i_value);
    return Qel64_TextPut_Number(pstr_out, i_value < 0 ? 0u - u_value : u_value, i_value < 0, i_width, true);
}

/* "%*u". */
inline char *Qel64_TextPut_Unsigned(char *pstr_out, std::uint32_t u_value, int i_width = 0) {
    return Qel64_TextPut_Number(pstr_out, u_value, false, i_width);
}

inline constexpr char qel64_hex_digits[] = "0123456789abcdef";

/* "%02x" of a byte. */
inline char *Qel64_TextPut_Hex2(char *pstr_out, unsigned u_byte) {
    pstr_out[0] = qel64_hex_digits[(u_byte >> 4) & 0xF];
    pstr_out[1] = qel64_hex_digits[u_byte & 0xF];
    return pstr_out + 2;
}

/* "%04x" of a 16-bit value. */
inline char *Qel64_TextPut_Hex4(char *pstr_out, unsigned u_word) {
    return Qel64_TextPut_Hex2(Qel64_TextPut_Hex2(pstr_out, u_word >> 8), u_word & 0xFF);
}

/* i_len bytes of text ("%.*s" of a text without a zero byte). */
inline char *Qel64_TextPut_Bytes(char *pstr_out, const char *pstr_text, size_t i_len) {
    std::memcpy(pstr_out, pstr_text, i_len);
    return pstr_out + i_len;
}

/* A zero-terminated text ("%s"). */
inline char *Qel64_TextPut_Text(char *pstr_out, const char *pstr_text) {
    return Qel64_TextPut_Bytes(pstr_out, pstr_text, std::strlen(pstr_text));
}

/* i_len bytes left-aligned in i_width columns ("%-*s"). */
inline char *Qel64_TextPut_BytesLeft(char *pstr_out, const char *pstr_text, size_t i_len, int i_width) {
    pstr_out = Qel64_TextPut_Bytes(pstr_out, pstr_text, i_len);
    for (size_t i_pos = i_len; i_pos < static_cast<size_t>(i_width); i_pos++)
        *pstr_out++ = ' ';
    return pstr_out;
}

/* A string literal: a copy of constant size. */
#define QEL64_TEXTPUT_LITERAL(pstr_out, str_literal)                                                         \
    Qel64_TextPut_Bytes((pstr_out), (str_literal), sizeof(str_literal) - 1)

#endif
