/* qel64_intel64_dbreader.h - reading the Intel 64 instruction database.
 *
 * A reader holds a private heap copy of one database file. Opening checks
 * everything that later access relies on: the header, the exact file size,
 * every i_num, every index a link field or the hash-start table holds, and
 * every b_hash. After a successful open every record index the reader hands
 * out is in range, but chains and buckets may still be malformed (cycles,
 * wrong order, records reached twice or never); every walk is therefore
 * bounded by the record count, and Qel64_Intel64_DBReader_Check tests the
 * whole set of invariants the compiler guarantees.
 *
 * Every function returns an integer result: 0 for success, or one of the
 * QEL64_DBREADER_ codes below. */
#ifndef QEL64_INTEL64_DBREADER_H
#define QEL64_INTEL64_DBREADER_H

#include <stddef.h>

#include "qel64_export.h"
#include "qel64_intel64_dbfile.h"
#include "qel64_types.h"

/* ---- Result codes ----------------------------------------------------------
 * 1 to 19: the file cannot be opened or fails the open-time validation.
 * 20 to 38: a broken invariant found by Qel64_Intel64_DBReader_Check.
 * 40 and up: outcomes of a lookup. */
#define QEL64_DBREADER_OK 0
#define QEL64_DBREADER_ERR_OPEN 1          /* the file cannot be opened */
#define QEL64_DBREADER_ERR_READ 2          /* reading the file failed */
#define QEL64_DBREADER_ERR_NOMEM 3         /* a buffer cannot be allocated */
#define QEL64_DBREADER_ERR_TRUNCATED 4     /* shorter than header and table */
#define QEL64_DBREADER_ERR_SIZE 5          /* size is not 315 + 71 * N */
#define QEL64_DBREADER_ERR_TOO_LARGE 6     /* more records than an int counts */
#define QEL64_DBREADER_ERR_FILE_HEADER 7   /* bytes 0-15 */
#define QEL64_DBREADER_ERR_FILE_VERSION 8  /* byte 16 */
#define QEL64_DBREADER_ERR_FILE_ID 9       /* bytes 17-18 */
#define QEL64_DBREADER_ERR_DB_HEADER 10    /* bytes 19-34 */
#define QEL64_DBREADER_ERR_DB_VERSION 11   /* bytes 35-36 */
#define QEL64_DBREADER_ERR_LINES 12        /* w_lines is not N mod 2^16 */
#define QEL64_DBREADER_ERR_NUM 13          /* i_num differs from the position */
#define QEL64_DBREADER_ERR_LINK_RANGE 14   /* i_link neither an index nor -1 */
#define QEL64_DBREADER_ERR_SEARCH_RANGE 15 /* i_search neither an index, -1 nor -3 */
#define QEL64_DBREADER_ERR_START_RANGE 16  /* hash-start entry neither an index nor -1 */
#define QEL64_DBREADER_ERR_HASH_RANGE 17   /* b_hash 69 or more */
#define QEL64_DBREADER_ERR_NOT_OPEN 18     /* the reader holds no database */
#define QEL64_DBREADER_ERR_NO_WRITER 19    /* a FIFO or pipe that ended before its first byte */

#define QEL64_DBREADER_ERR_BAD_HASH 20       /* b_hash is not the mnemonic's hash */
#define QEL64_DBREADER_ERR_NAME 21           /* mnemonic bytes the compiler never stores */
#define QEL64_DBREADER_ERR_FIELD 22          /* duplication flag or restriction out of range */
#define QEL64_DBREADER_ERR_START_NOT_HEAD 23 /* hash-start entry is no chain head */
#define QEL64_DBREADER_ERR_START_WRONG 24    /* entry is not its bucket's smallest head */
#define QEL64_DBREADER_ERR_BUCKET_MEMBER 25  /* i_search leads to a record that is no head */
#define QEL64_DBREADER_ERR_BUCKET_HASH 26    /* head in a bucket of another hash */
#define QEL64_DBREADER_ERR_BUCKET_CYCLE 27   /* bucket walk meets a head twice */
#define QEL64_DBREADER_ERR_BUCKET_ORDER 28   /* heads of a bucket not by rising index */
#define QEL64_DBREADER_ERR_HEAD_UNREACHED 29 /* chain head in no bucket walk */
#define QEL64_DBREADER_ERR_CHAIN_CYCLE 30    /* chain walk meets a form twice */
#define QEL64_DBREADER_ERR_CHAIN_SHARED 31   /* form on the chains of two heads */
#define QEL64_DBREADER_ERR_CHAIN_HEAD 32     /* a chain leads to another head */
#define QEL64_DBREADER_ERR_CHAIN_NAME 33     /* a chain leads to another mnemonic */
#define QEL64_DBREADER_ERR_CHAIN_ORDER 34    /* priorities not falling, ties not by index */
#define QEL64_DBREADER_ERR_UNREACHED 35      /* form on no chain */
#define QEL64_DBREADER_ERR_DUP_MNEMONIC 36   /* two chain heads of one mnemonic */

#define QEL64_DBREADER_NOT_FOUND 40 /* the mnemonic is not in the file */

#define QEL64_DBREADER_FINDINGS_MAX 64 /* findings a check report keeps */

/* The slots of the in-memory index of chain heads; their layout is private
 * to the library. */
struct Qel64_Intel64db_IndexSlot;

/* An open database. Callers treat the fields as read-only; they are here so
 * that a reader can live on the caller's stack. */
typedef struct Qel64_Intel64db_Reader {
    Byte *pb_data;  /* the whole file, heap-owned, or NULL when closed */
    size_t i_size;  /* bytes in pb_data */
    int i_records;  /* N, from the file size */
    size_t i_table; /* offset of the hash-start table: 39 + 71 * N */
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    struct Qel64_Intel64db_IndexSlot *p_index; /* open-addressing index, or NULL */
    unsigned u_index_mask;                     /* slot count - 1 */
} Qel64_Intel64db_Reader;

/* One broken invariant: its code, the record (or for the hash-start codes
 * the table entry) it was found at, and a second record it concerns or -1. */
typedef struct Qel64_Intel64db_Finding {
    int i_result;
    int i_record;
    int i_other;
} Qel64_Intel64db_Finding;

/* Outcome of a full check: every finding counted (up to INT_MAX), the
 * first QEL64_DBREADER_FINDINGS_MAX kept in the order found. */
typedef struct Qel64_Intel64db_CheckReport {
    int i_findings;
    int i_kept;
    int i_heads; /* chain heads, that is distinct mnemonics of a sound file */
    Qel64_Intel64db_Finding s_finding[QEL64_DBREADER_FINDINGS_MAX];
} Qel64_Intel64db_CheckReport;

QEL64_EXTERN_C_BEGIN

/* The fixed text of a result code; never NULL. */
QEL64_API const char *Qel64_Intel64_DBReader_ResultText(int i_result);

/* Reads pstr_filename whole and validates it. On failure p_db is left
 * closed (Close is still allowed).
 * Both Open functions take p_db as uninitialised memory: they never free
 * what it held, so a reader that is open must be closed before it is opened
 * again, or its buffer and index leak. */
QEL64_API int Qel64_Intel64_DBReader_OpenFile(Qel64_Intel64db_Reader *p_db, const char *pstr_filename);

/* Validates a copy of i_size bytes at p_bytes; the caller keeps its buffer. */
QEL64_API int Qel64_Intel64_DBReader_OpenMemory(Qel64_Intel64db_Reader *p_db, const void *p_bytes,
                                                size_t i_size);

/* Frees the buffer and leaves p_db closed. Returns 0. */
QEL64_API int Qel64_Intel64_DBReader_Close(Qel64_Intel64db_Reader *p_db);

/* The table keyword of an operand method code ("E", "G", "I" ...) or an
 * operand size code ("v", "b" ...), as qelasm_dbtool prints them; NULL for
 * a code that no keyword table holds. */
QEL64_API const char *Qel64_Intel64_DBReader_MethodKeyword(unsigned u_code);
QEL64_API const char *Qel64_Intel64_DBReader_SizeKeyword(unsigned u_code);

/* Copies record i_index into p_rec. QEL64_DBREADER_ERR_NOT_OPEN, or
 * QEL64_DBREADER_ERR_LINK_RANGE for an index that is no record. */
QEL64_API int Qel64_Intel64_DBReader_GetRecord(const Qel64_Intel64db_Reader *p_db, int i_index,
                                               Qel64_Intel64db_FileRecord *p_rec);

/* Finds the chain head of pstr_mnemonic as the format defines it: lower-case
 * the text, hash it, walk the bucket by i_search from its hash-start entry to
 * the head whose 20-byte str_instruction matches; with an index built (see
 * BuildIndex) one probe of the index gives the same head. A text that is
 * empty or longer than 20 bytes is not found. Returns 0 with *pi_head set,
 * QEL64_DBREADER_NOT_FOUND, or a bucket error when the walk is malformed. */
QEL64_API int Qel64_Intel64_DBReader_FindHead(const Qel64_Intel64db_Reader *p_db, const char *pstr_mnemonic,
                                              int *pi_head);

/* The bucket walk alone, as the file format defines a lookup, whether or not
 * an index is built: same results and codes as FindHead without an index. */
QEL64_API int Qel64_Intel64_DBReader_FindHeadInBucket(const Qel64_Intel64db_Reader *p_db,
                                                      const char *pstr_mnemonic, int *pi_head);

/* Runs the full check and, for a sound file, builds an in-memory index of
 * the chain heads, after which FindHead and Lookup cost one hash and about
 * one 20-byte compare instead of a bucket walk. Returns 0, the first
 * finding's code (no index is built), or QEL64_DBREADER_ERR_NOMEM. */
QEL64_API int Qel64_Intel64_DBReader_BuildIndex(Qel64_Intel64db_Reader *p_db);

/* Follows i_link from record i_head to -1. *pi_count gets the number of
 * forms; the first i_max of them go to pi_forms (which may be NULL when
 * i_max is 0). Returns 0, or QEL64_DBREADER_ERR_CHAIN_CYCLE when the walk
 * does not end within the record count. */
QEL64_API int Qel64_Intel64_DBReader_ChainForms(const Qel64_Intel64db_Reader *p_db, int i_head, int *pi_forms,
                                                int i_max, int *pi_count);

/* FindHead, then ChainForms from the head found. */
QEL64_API int Qel64_Intel64_DBReader_Lookup(const Qel64_Intel64db_Reader *p_db, const char *pstr_mnemonic,
                                            int *pi_forms, int i_max, int *pi_count);

/* Tests every invariant of a compiled database (see the .cpp) and fills
 * s_report. Returns 0 for a sound file, the code of the first finding, or
 * QEL64_DBREADER_ERR_NOMEM. */
QEL64_API int Qel64_Intel64_DBReader_Check(const Qel64_Intel64db_Reader *p_db,
                                           Qel64_Intel64db_CheckReport *s_report);

/* Formats one finding as "record K: TEXT" (or "hash-start entry H: TEXT"),
 * with ", record J" when it names a second record. Returns its length. */
#define QEL64_DBREADER_FINDING_TEXT_MAX 160
QEL64_API int Qel64_Intel64_DBReader_FormatFinding(const Qel64_Intel64db_Finding *s_finding, char *str_out);

QEL64_EXTERN_C_END

#endif
