/* qel64_intel64_dbcommon.cpp - the mnemonic hash shared by the compiler and
 * the database readers. */
#include "qel64_intel64_dbcommon.h"

#include <cstdint>

#include "qel64_intel64_dbfile.h"
#include "qel64_intel64_nameindex.h"

int Qel64_Intel64_DBCommon_CalcHashValue(const char *pstr_value) {
    std::uint32_t u_sum = 0;
    for (int i_pos = 0; i_pos < QEL64_INTEL64DB_NAME_SIZE && pstr_value[i_pos] != '\0'; i_pos++)
        u_sum += Qel64_Intel64_DBCommon_HashTerm(static_cast<unsigned char>(pstr_value[i_pos]));
    return Qel64_Intel64_DBCommon_HashOfSum(u_sum);
}
