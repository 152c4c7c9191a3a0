/* qel64_intel64_dbcommon.h - what every reader and writer of the instruction
 * database must compute alike. */
#ifndef QEL64_INTEL64_DBCOMMON_H
#define QEL64_INTEL64_DBCOMMON_H

#include "qel64_export.h"

QEL64_EXTERN_C_BEGIN

/* Mnemonic hash: the sum of the bytes of pstr_value, each taken as a signed
 * 8-bit value, times 137, then the truncating remainder by 69. It reads up to
 * the first zero byte and never past the 20th byte, so a full 20-byte
 * str_instruction needs no terminator. Printable ASCII gives 0 to 68; a byte
 * from 0x80 up can make the result negative, which is no table index. */
QEL64_API int Qel64_Intel64_DBCommon_CalcHashValue(const char *pstr_value);

QEL64_EXTERN_C_END

#endif
