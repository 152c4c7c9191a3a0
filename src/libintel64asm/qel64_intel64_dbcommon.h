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

struct Qel64_Intel64db_FileRecord;

/* The fields of a form that hold bytes of its instruction as they are
 * written: the prefix byte, 0 for none or one legacy prefix (lock, rep,
 * repne, a segment override, 66 or 67); the REX byte, 0 for none or 0x40 to
 * 0x4f; and the count of the opcode bytes, 1 to 3, the bytes a record holds.
 * A value outside these is no part of any instruction. */
enum { QEL64_FORM_FIELD_PREFIX, QEL64_FORM_FIELD_REX, QEL64_FORM_FIELD_OPCODES, QEL64_FORM_FIELDS };

/* Why i_value cannot be field i_field (QEL64_FORM_FIELD_...) of a form, as
 * a phrase ("is no REX byte (0 for none, or 40 to 4f)"); nullptr when it
 * can. */
QEL64_API const char *Qel64_Intel64_DBCommon_FormFieldProblem(int i_field, long long i_value);

/* The first field of *p_rec that holds no part of any instruction
 * (QEL64_FORM_FIELD_...), or -1 when every one does. */
QEL64_API int Qel64_Intel64_DBCommon_FormProblemField(const struct Qel64_Intel64db_FileRecord *p_rec);

QEL64_EXTERN_C_END

#endif
