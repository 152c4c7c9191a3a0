/* qel64_intel64_dbcommon.cpp - the mnemonic hash shared by the compiler and
 * the database readers. */
#include "qel64_intel64_dbcommon.h"

#include <cstdint>

#include "qel64_intel64_dbfile.h"

int Qel64_Intel64_DBCommon_CalcHashValue(const char *pstr_value) {
    /* The sum wraps as a 32-bit signed value would; unsigned arithmetic keeps
     * that free of undefined behaviour. Twenty bytes can never reach the
     * wrap, but the conversion back to int32 is exact either way. */
    std::uint32_t u_sum = 0;
    for (int i_pos = 0; i_pos < QEL64_INTEL64DB_NAME_SIZE && pstr_value[i_pos] != '\0'; i_pos++) {
        /* The format counts bytes from 0x80 up as -128 to -1. */
        std::int32_t i_byte =
            static_cast<signed char>(pstr_value[i_pos]); // NOLINT(bugprone-signed-char-misuse)
        u_sum += static_cast<std::uint32_t>(i_byte) * 137u;
    }
    std::int32_t i_sum = static_cast<std::int32_t>(u_sum);
    return i_sum % QEL64_INTEL64DB_HASH_SIZE;
}
