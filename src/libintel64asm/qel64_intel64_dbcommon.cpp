/* qel64_intel64_dbcommon.cpp - the mnemonic hash shared by the compiler and
 * the database readers. */
#include "qel64_intel64_dbcommon.h"

#include <cstdint>
#include <cstring>

#include "qel64_intel64_dbfile.h"

int Qel64_Intel64_DBCommon_CalcHashValue(const char *pstr_value) {
    /* The sum wraps as a 32-bit signed value would; unsigned arithmetic keeps
     * that free of undefined behaviour. Twenty bytes can never reach the
     * wrap, but the conversion back to int32 is exact either way. */
    std::uint32_t u_sum = 0;
    for (int i_pos = 0; i_pos < QEL64_INTEL64DB_NAME_SIZE && pstr_value[i_pos] != '\0'; i_pos++) {
        std::int32_t i_byte = static_cast<signed char>(pstr_value[i_pos]);
        u_sum += static_cast<std::uint32_t>(i_byte) * 137u;
    }
    std::int32_t i_sum = static_cast<std::int32_t>(u_sum);
    return i_sum % QEL64_INTEL64DB_HASH_SIZE;
}

unsigned Qel64_Intel64_DBCommon_NameKeyHash(const char *str_name20) {
    /* The 20 bytes as two 64-bit words and one 32-bit word, mixed by
     * multiplication and a final shift-multiply round. */
    std::uint64_t u_word[3] = {0, 0, 0};
    std::memcpy(u_word, str_name20, QEL64_INTEL64DB_NAME_SIZE);
    std::uint64_t u_hash = (u_word[0] * 0x9E3779B97F4A7C15ull) ^ (u_word[1] * 0xC2B2AE3D27D4EB4Full) ^
                           (u_word[2] * 0x165667B19E3779F9ull);
    u_hash ^= u_hash >> 29;
    u_hash *= 0xBF58476D1CE4E5B9ull;
    return static_cast<unsigned>(u_hash >> 32);
}
