/* qel64_intel64_dbfile.h - layout of the Intel 64 instruction database file.
 *
 * The file is three sections back to back, nothing between them:
 *
 *   OFFSET          SIZE     MEANING
 *   0               39       Qel64_Intel64db_FileHeader
 *   39              71 * N   N x Qel64_Intel64db_FileRecord, record k at 39 + 71 * k
 *   39 + 71 * N     276      hash-start table: 69 x int32, entry h at +4 * h
 *
 * The whole file is 315 + 71 * N bytes. Every multi-byte integer is
 * little-endian; both structures are packed, so a 4-byte field may start at
 * any offset. The structs below are written to disk as raw bytes, which is why
 * the host must be little-endian. */
#ifndef QEL64_INTEL64_DBFILE_H
#define QEL64_INTEL64_DBFILE_H

/* C++ callers get the std:: names of the same declarations. */
#ifdef __cplusplus
#include <cstddef>
#include <cstdio>
#else
#include <stddef.h>
#include <stdio.h>
#endif

#include "qel64_export.h"
#include "qel64_types.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the database structs are written as raw little-endian bytes: the host must be little-endian"
#endif

#define QEL64_INTEL64DB_HASH_SIZE 69 /* entries of the hash-start table */
#define QEL64_INTEL64DB_NAME_SIZE 20 /* bytes of str_instruction */
#define QEL64_INTEL64DB_HEADER_SIZE 39
#define QEL64_INTEL64DB_RECORD_SIZE 71
#define QEL64_INTEL64DB_TABLE_SIZE (QEL64_INTEL64DB_HASH_SIZE * 4)
/* File size without records: header plus hash-start table. */
#define QEL64_INTEL64DB_FIXED_SIZE (QEL64_INTEL64DB_HEADER_SIZE + QEL64_INTEL64DB_TABLE_SIZE)

#define QEL64_INTEL64DB_FILE_HEADER "QelOrbit64 BSD " /* 15 chars, then one zero byte */
#define QEL64_INTEL64DB_FILE_VERSION 0x10
#define QEL64_INTEL64DB_FILE_ID 0x8664
#define QEL64_INTEL64DB_DB_HEADER "INTEL64 NIMONIC " /* all 16 chars, no zero byte */
#define QEL64_INTEL64DB_DB_VERSION 0x0010

/* Link field markers.
 * i_link:   >= 0 next form of the same mnemonic in priority order,
 *           -1 last form of its mnemonic.
 * i_search: -1 not a chain head,
 *           -3 chain head and the last head of its hash bucket,
 *           >= 0 chain head; index of the next head with the same hash.
 * -2 in either field means "not linked yet": the reader sets it and Phase 2
 * replaces it, so it never appears in a database. */
#define QEL64_INTEL64DB_LINK_END (-1)
#define QEL64_INTEL64DB_SEARCH_MEMBER (-1)
#define QEL64_INTEL64DB_UNLINKED (-2)
#define QEL64_INTEL64DB_SEARCH_LAST_HEAD (-3)
#define QEL64_INTEL64DB_HASH_EMPTY (-1) /* hash-start entry of an empty bucket */

/* w_restrict: 64-bit-mode operand size notes of the opcode map. */
#define QEL64_INTEL64DB_RESTRICT_NONE 0
#define QEL64_INTEL64DB_RESTRICT_D64 1 /* 64-bit default operand size */
#define QEL64_INTEL64DB_RESTRICT_F64 2 /* operand size forced to 64 bits */

#pragma pack(push, 1)

/* File header, 39 bytes.
 *   OFFSET SIZE FIELD                 CONTENT
 *   0      16   str_qel64file_header  "QelOrbit64 BSD " and one zero byte
 *   16     1    b_qel64file_version   0x10
 *   17     2    w_qel64file_id        0x8664 (bytes 64 86)
 *   19     16   str_intel64db_header  "INTEL64 NIMONIC ", no zero byte
 *   35     2    w_intel64db_version   0x0010
 *   37     2    w_lines               record count N, low 16 bits only */
typedef struct Qel64_Intel64db_FileHeader {
    char str_qel64file_header[16];
    Byte b_qel64file_version;
    Word w_qel64file_id;
    char str_intel64db_header[16];
    Word w_intel64db_version;
    Word w_lines;
} Qel64_Intel64db_FileHeader;

/* Instruction record, 71 bytes: one encoding form of one mnemonic.
 *   OFFSET SIZE FIELD              CONTENT
 *   0      4    i_num              the record's own 0-based index
 *   4      1    b_prefix           prefix byte
 *   5      1    b_rex              REX byte
 *   6      4    i_opcodes          value of the opcodes column
 *   10     3    b_opcode           opcode bytes 1 to 3
 *   13     1    b_mod              ModRM mod, low 8 bits (-1 is 0xFF)
 *   14     1    b_reg              ModRM reg, low 8 bits
 *   15     1    b_rm               ModRM rm, low 8 bits
 *   16     1    b_fpu              FPU byte
 *   17     1    b_bits             bits value, low 8 bits
 *   18     20   str_instruction    lower-case mnemonic, zero-padded; a
 *                                  20-byte mnemonic has no zero byte
 *   38     1    b_option           option value, low 8 bits
 *   39     4    i_operands         value of the operands column
 *   43     2    w_desttype         destination method code
 *   45     2    w_destsize         destination size code
 *   47     2    w_srctype          source method code
 *   49     2    w_srcsize          source size code
 *   51     2    w_optiontype       third operand method code
 *   53     2    w_optionsize       third operand size code
 *   55     1    b_duplicationflag  0 or 1
 *   56     4    i_priority         higher comes first among one mnemonic
 *   60     2    w_restrict         0 none, 1 d64, 2 f64
 *   62     4    i_link             next form of the mnemonic, or a marker
 *   66     4    i_search           next head in the bucket, or a marker
 *   70     1    b_hash             mnemonic hash, 0 to 68 */
typedef struct Qel64_Intel64db_FileRecord {
    int i_num;
    Byte b_prefix;
    Byte b_rex;
    int i_opcodes;
    Byte b_opcode[3];
    Byte b_mod;
    Byte b_reg;
    Byte b_rm;
    Byte b_fpu;
    Byte b_bits;
    char str_instruction[QEL64_INTEL64DB_NAME_SIZE];
    Byte b_option;
    int i_operands;
    Word w_desttype;
    Word w_destsize;
    Word w_srctype;
    Word w_srcsize;
    Word w_optiontype;
    Word w_optionsize;
    Byte b_duplicationflag;
    int i_priority;
    Word w_restrict;
    int i_link;
    int i_search;
    Byte b_hash;
} Qel64_Intel64db_FileRecord;

#pragma pack(pop)

QEL64_STATIC_ASSERT(sizeof(int) == 4, "record indexes and int fields are 32-bit on disk");

/* A field of a packed struct pinned at its file offset. */
#define QEL64_INTEL64DB_PIN(type, field, i_offset)                                                           \
    QEL64_STATIC_ASSERT(offsetof(type, field) == (i_offset), #type "." #field " at offset " #i_offset)

QEL64_STATIC_ASSERT(sizeof(Qel64_Intel64db_FileHeader) == QEL64_INTEL64DB_HEADER_SIZE,
                    "the header is 39 bytes");
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileHeader, str_qel64file_header, 0);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileHeader, b_qel64file_version, 16);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileHeader, w_qel64file_id, 17);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileHeader, str_intel64db_header, 19);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileHeader, w_intel64db_version, 35);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileHeader, w_lines, 37);

QEL64_STATIC_ASSERT(sizeof(Qel64_Intel64db_FileRecord) == QEL64_INTEL64DB_RECORD_SIZE,
                    "a record is 71 bytes");
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, i_num, 0);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, b_prefix, 4);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, b_rex, 5);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, i_opcodes, 6);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, b_opcode, 10);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, b_mod, 13);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, b_reg, 14);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, b_rm, 15);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, b_fpu, 16);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, b_bits, 17);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, str_instruction, 18);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, b_option, 38);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, i_operands, 39);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, w_desttype, 43);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, w_destsize, 45);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, w_srctype, 47);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, w_srcsize, 49);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, w_optiontype, 51);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, w_optionsize, 53);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, b_duplicationflag, 55);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, i_priority, 56);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, w_restrict, 60);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, i_link, 62);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, i_search, 66);
QEL64_INTEL64DB_PIN(Qel64_Intel64db_FileRecord, b_hash, 70);

QEL64_EXTERN_C_BEGIN

/* Fills the 39-byte header for a table of i_csvlines records; w_lines keeps
 * the count's low 16 bits. Returns 0. */
QEL64_API int Qel64_Intel64_FillDBFileHeader(Qel64_Intel64db_FileHeader *s_db64header, int i_csvlines);

/* Writes the 39-byte header with one write to fp_dest, which stands at the
 * start of the file. Returns 0; an incomplete write shows in the stream's
 * error state (ferror), which the caller checks. */
QEL64_API int Qel64_Intel64_WriteDBFileHeader(FILE *fp_dest, int i_csvlines);

QEL64_EXTERN_C_END

#endif
