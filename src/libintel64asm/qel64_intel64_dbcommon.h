/* qel64_intel64_dbcommon.h - what every reader and writer of the instruction
 * database must compute alike. */
#ifndef QEL64_INTEL64_DBCOMMON_H
#define QEL64_INTEL64_DBCOMMON_H

#include <cstdint>
#include <cstring>

/* Mnemonic hash: the sum of the bytes of pstr_value, each taken as a signed
 * 8-bit value, times 137, then the truncating remainder by 69. It reads up to
 * the first zero byte and never past the 20th byte, so a full 20-byte
 * str_instruction needs no terminator. Printable ASCII gives 0 to 68; a byte
 * from 0x80 up can make the result negative, which is no table index. */
int Qel64_Intel64_DBCommon_CalcHashValue(const char *pstr_value);

/* In-memory index hash of a 20-byte, zero-padded mnemonic field; it is
 * stored in no file. The 20 bytes are read as two 64-bit words and one
 * 32-bit word (little-endian, the upper half of the third word zero) and
 * mixed by multiplication and a final shift-multiply round, so all 32 result
 * bits are well mixed and any of them can pick a slot. The compiler's
 * mnemonic grouping and the reader's index use it; it is inline because it
 * sits on the reader's lookup path. */
inline unsigned Qel64_Intel64_DBCommon_NameWordsHash(std::uint64_t u_word0, std::uint64_t u_word1,
                                                     std::uint64_t u_word2) {
    std::uint64_t u_hash = (u_word0 * 0x9E3779B97F4A7C15ull) ^ (u_word1 * 0xC2B2AE3D27D4EB4Full) ^
                           (u_word2 * 0x165667B19E3779F9ull);
    u_hash ^= u_hash >> 29;
    u_hash *= 0xBF58476D1CE4E5B9ull;
    return static_cast<unsigned>(u_hash >> 32);
}

inline unsigned Qel64_Intel64_DBCommon_NameKeyHash(const char *str_name20) {
    std::uint64_t u_word[3] = {0, 0, 0};
    std::memcpy(u_word, str_name20, 20);
    return Qel64_Intel64_DBCommon_NameWordsHash(u_word[0], u_word[1], u_word[2]);
}

#endif
