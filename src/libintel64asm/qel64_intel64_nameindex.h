/* qel64_intel64_nameindex.h - the in-memory index of mnemonics (private to
 * the library): the hash of a 20-byte name and the reader's index slot.
 * Neither is stored in any file. */
#ifndef QEL64_INTEL64_NAMEINDEX_H
#define QEL64_INTEL64_NAMEINDEX_H

#include <cstdint>
#include <cstring>

#include "qel64_intel64_dbfile.h"
#include "qel64_intel64_dbreader.h"

/* The mnemonic hash of qel64_intel64_dbcommon.h in its two steps, for code
 * that reads the name's bytes for another reason as well: the term of one
 * byte (a byte from 0x80 up counts as -128 to -1; unsigned arithmetic wraps
 * as the 32-bit signed sum would, without undefined behaviour), and the
 * hash of the sum of the terms. */
inline std::uint32_t Qel64_Intel64_DBCommon_HashTerm(unsigned char c) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c))) * 137u;
}

inline int Qel64_Intel64_DBCommon_HashOfSum(std::uint32_t u_sum) {
    return static_cast<std::int32_t>(u_sum) % QEL64_INTEL64DB_HASH_SIZE;
}

/* Index hash of a 20-byte, zero-padded mnemonic field. The 20 bytes are read
 * as two 64-bit words and one 32-bit word (little-endian, the upper half of
 * the third word zero) and mixed by multiplication and a final shift-multiply
 * round, so all 32 result bits are well mixed and any of them can pick a
 * slot. The compiler's mnemonic grouping and the reader's index use it; it is
 * inline because it sits on the reader's lookup path. */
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
    std::memcpy(u_word, str_name20, QEL64_INTEL64DB_NAME_SIZE);
    return Qel64_Intel64_DBCommon_NameWordsHash(u_word[0], u_word[1], u_word[2]);
}

/* One slot of the reader's open-addressing index of chain heads: a copy of
 * the head's name, so that a probe touches the slot only, and where the
 * chain's forms stand in chain order in the index's form list, so that a
 * lookup copies them instead of following the links from record to record.
 * The form list follows the slots in the same allocation (u_index_mask + 1
 * slots, then one int per record); slots are 32 bytes and the allocation is
 * aligned to 64, so a probe reads one cache line. */
struct Qel64_Intel64db_IndexSlot {
    char str_name[QEL64_INTEL64DB_NAME_SIZE]; /* the head's str_instruction */
    int i_head;                               /* its record index, or -1 for a free slot */
    int i_first;                              /* the head's place in the form list */
    int i_count;                              /* the forms of its chain */
};
static_assert(sizeof(Qel64_Intel64db_IndexSlot) == 32, "two slots to a cache line");

/* FindHead of a name given as its key: the 1 to 20 bytes of the name,
 * lower-cased and zero-padded to 24, as three little-endian words (what
 * FindHead makes of its text), for a caller that has packed the name
 * while reading it. Same results and codes as FindHead of that name. */
int Qel64_Intel64_DBReader_FindHeadByKey(const Qel64_Intel64db_Reader *p_db, const std::uint64_t u_key[3],
                                         int *pi_head);

/* BuildIndex for a reader whose full check has already passed with
 * i_heads chain heads: the index alone, without a second check. Returns 0
 * or QEL64_DBREADER_ERR_NOMEM. */
int Qel64_Intel64_DBReader_BuildCheckedIndex(Qel64_Intel64db_Reader *p_db, int i_heads);

/* Opens i_size bytes at p_bytes in place, for a table the tests hold to
 * the full check (the built-in one): the header and the size are checked,
 * the records are not, and nothing is copied. The bytes must outlive the
 * reader, and the caller sets pb_data to NULL before Close. Returns 0 or
 * the header's or size's code. */
int Qel64_Intel64_DBReader_OpenBorrowed(Qel64_Intel64db_Reader *p_db, const void *p_bytes, size_t i_size);

#endif
