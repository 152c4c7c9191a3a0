/* qel64_intel64_csvlink.cpp - Phase 2: mnemonic chains, hash buckets and the
 * link listing.
 *
 * Chains. All forms of one mnemonic (str_instruction equal over at most 20
 * bytes) form one chain through i_link, sorted stably by falling i_priority:
 * a higher priority comes first and equal priorities keep file order. The
 * head holds i_search -3, every other form -1, and the last form i_link -1.
 * The forms are grouped by mnemonic with a hash table and each group is
 * sorted on its own, so the work grows with N log N of the largest group,
 * never with the square of the table.
 *
 * Buckets. Every record gets b_hash; the heads of one bucket are chained
 * through i_search by rising index, the last keeping its -3, and the
 * hash-start entry of a bucket is its smallest head, or -1. */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbcommon.h"
#include "qel64_intel64_nameindex.h"
#include "qel64_intel64_textput.h"

/* A mnemonic as the chain compare sees it: the bytes up to the first zero,
 * zero-filled to 20. */
struct Qel64_MnemonicKey {
    char str_name[QEL64_INTEL64DB_NAME_SIZE];
};

static Qel64_MnemonicKey key_of(const Qel64_Intel64db_FileRecord *p_dbnow) {
    Qel64_MnemonicKey s_key;
    int i_pos = 0;
    for (; i_pos < QEL64_INTEL64DB_NAME_SIZE && p_dbnow->str_instruction[i_pos] != '\0'; i_pos++)
        s_key.str_name[i_pos] = p_dbnow->str_instruction[i_pos];
    for (; i_pos < QEL64_INTEL64DB_NAME_SIZE; i_pos++)
        s_key.str_name[i_pos] = '\0';
    return s_key;
}

static std::uint32_t hash_key(const Qel64_MnemonicKey &s_key) {
    return Qel64_Intel64_DBCommon_NameKeyHash(s_key.str_name);
}

/* Open-addressing table from mnemonic to group number; it grows with the
 * number of distinct mnemonics, not with the record count. */
struct Qel64_GroupTable {
    int *pi_slot;              /* group number, or -1 for a free slot */
    std::uint32_t u_mask;      /* slot count - 1, a power of two minus one */
    int i_groups;              /* groups made so far */
    int i_capacity;            /* room in the arrays below */
    Qel64_MnemonicKey *s_keys; /* key of each group */
    std::uint32_t *pu_hash;    /* hash of each group's key */
    int *pi_size;              /* forms in each group */
};

static void free_groups(Qel64_GroupTable *s_table) {
    std::free(s_table->pi_slot);
    std::free(s_table->s_keys);
    std::free(s_table->pu_hash);
    std::free(s_table->pi_size);
}

static void place_group(Qel64_GroupTable *s_table, int i_group) {
    std::uint32_t u_pos = s_table->pu_hash[i_group] & s_table->u_mask;
    while (s_table->pi_slot[u_pos] >= 0)
        u_pos = (u_pos + 1) & s_table->u_mask;
    s_table->pi_slot[u_pos] = i_group;
}

/* Doubles the slots and the group arrays; -1 when memory runs out. */
static int grow_groups(Qel64_GroupTable *s_table) {
    /* The capacity is a power of two until it passes 2^30; then it is
     * INT_MAX, which no group count can pass (groups are at most records).
     * Two slots per group keep probes short. */
    size_t i_slots = 4 * static_cast<size_t>(s_table->i_capacity);
    int i_capacity = static_cast<int>(std::min<size_t>(i_slots / 2, INT_MAX));
    int *pi_slot = static_cast<int *>(std::malloc(i_slots * sizeof(int)));
    auto *s_keys = static_cast<Qel64_MnemonicKey *>(
        std::realloc(s_table->s_keys, static_cast<size_t>(i_capacity) * sizeof(Qel64_MnemonicKey)));
    if (s_keys != nullptr)
        s_table->s_keys = s_keys;
    auto *pu_hash = static_cast<std::uint32_t *>(
        std::realloc(s_table->pu_hash, static_cast<size_t>(i_capacity) * sizeof(std::uint32_t)));
    if (pu_hash != nullptr)
        s_table->pu_hash = pu_hash;
    int *pi_size =
        static_cast<int *>(std::realloc(s_table->pi_size, static_cast<size_t>(i_capacity) * sizeof(int)));
    if (pi_size != nullptr)
        s_table->pi_size = pi_size;
    if (pi_slot == nullptr || s_keys == nullptr || pu_hash == nullptr || pi_size == nullptr) {
        std::free(pi_slot);
        return -1;
    }
    std::free(s_table->pi_slot);
    std::memset(pi_slot, 0xFF, i_slots * sizeof(int));
    s_table->pi_slot = pi_slot;
    s_table->u_mask = static_cast<std::uint32_t>(i_slots - 1);
    s_table->i_capacity = i_capacity;
    for (int i_group = 0; i_group < s_table->i_groups; i_group++)
        place_group(s_table, i_group);
    return 0;
}

/* The group of a mnemonic, made when it is new; -1 when memory runs out. */
static int group_of(Qel64_GroupTable *s_table, const Qel64_MnemonicKey &s_key) {
    std::uint32_t u_hash = hash_key(s_key);
    std::uint32_t u_pos = u_hash & s_table->u_mask;
    for (;;) {
        int i_group = s_table->pi_slot[u_pos];
        if (i_group < 0)
            break;
        if (s_table->pu_hash[i_group] == u_hash &&
            std::memcmp(s_table->s_keys[i_group].str_name, s_key.str_name, QEL64_INTEL64DB_NAME_SIZE) == 0)
            return i_group;
        u_pos = (u_pos + 1) & s_table->u_mask;
    }
    if (s_table->i_groups == s_table->i_capacity && grow_groups(s_table) != 0)
        return -1;
    int i_group = s_table->i_groups++;
    s_table->s_keys[i_group] = s_key;
    s_table->pu_hash[i_group] = u_hash;
    s_table->pi_size[i_group] = 0;
    place_group(s_table, i_group);
    return i_group;
}

/* Numbers the mnemonic of every record into pi_group; -1 on no memory. */
static int group_records(const Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines, Qel64_GroupTable *s_table,
                         int *pi_group) {
    *s_table = {};
    s_table->i_capacity = 32;
    if (grow_groups(s_table) != 0)
        return -1;
    for (int i_now = 0; i_now < i_csvlines; i_now++) {
        int i_group = group_of(s_table, key_of(&p_dbrec[i_now]));
        if (i_group < 0)
            return -1;
        pi_group[i_now] = i_group;
        s_table->pi_size[i_group]++;
    }
    return 0;
}

/* A form's place in its chain as one 64-bit sort key: the priority, turned
 * so that a higher one sorts first, above the record index, which breaks
 * ties in file order and makes the sort stable. */
static std::uint64_t chain_key(const Qel64_Intel64db_FileRecord *p_dbnow, int i_now) {
    std::uint32_t u_rank = ~(static_cast<std::uint32_t>(p_dbnow->i_priority) ^ 0x80000000u);
    return (static_cast<std::uint64_t>(u_rank) << 32) | static_cast<std::uint32_t>(i_now);
}

static int index_of_key(std::uint64_t u_key) {
    return static_cast<int>(u_key & 0xFFFFFFFFu);
}

/* Links one group's forms, whose keys are pu_key[0 .. i_size-1]. */
static void link_chain(Qel64_Intel64db_FileRecord *p_dbrec, std::uint64_t *pu_key, int i_size) {
    std::sort(pu_key, pu_key + i_size);
    for (int i_pos = 0; i_pos < i_size; i_pos++) {
        Qel64_Intel64db_FileRecord *p_dbnow = &p_dbrec[index_of_key(pu_key[i_pos])];
        p_dbnow->i_search = i_pos == 0 ? QEL64_INTEL64DB_SEARCH_LAST_HEAD : QEL64_INTEL64DB_SEARCH_MEMBER;
        p_dbnow->i_link = i_pos + 1 < i_size ? index_of_key(pu_key[i_pos + 1]) : QEL64_INTEL64DB_LINK_END;
    }
}

int Qel64_Intel64_CsvCompiler_LinkFileRecord(Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines) {
    if (i_csvlines <= 0)
        return 0;
    size_t i_count = static_cast<size_t>(i_csvlines);
    int *pi_group = static_cast<int *>(std::malloc(i_count * sizeof(int)));
    auto *pu_key = static_cast<std::uint64_t *>(std::malloc(i_count * sizeof(std::uint64_t)));
    Qel64_GroupTable s_table = {};
    int i_result = -1;
    if (pi_group != nullptr && pu_key != nullptr &&
        group_records(p_dbrec, i_csvlines, &s_table, pi_group) == 0) {
        /* Counting sort by group keeps index order within each group; the
         * group sizes turn into each group's start in pu_key. */
        int i_start = 0;
        for (int i_group = 0; i_group < s_table.i_groups; i_group++) {
            int i_size = s_table.pi_size[i_group];
            s_table.pi_size[i_group] = i_start;
            i_start += i_size;
        }
        for (int i_now = 0; i_now < i_csvlines; i_now++)
            pu_key[s_table.pi_size[pi_group[i_now]]++] = chain_key(&p_dbrec[i_now], i_now);
        /* Now pi_size[g] is the end of group g, the start of group g + 1. */
        int i_begin = 0;
        for (int i_group = 0; i_group < s_table.i_groups; i_group++) {
            link_chain(p_dbrec, pu_key + i_begin, s_table.pi_size[i_group] - i_begin);
            i_begin = s_table.pi_size[i_group];
        }
        i_result = 0;
    }
    free_groups(&s_table);
    std::free(pi_group);
    std::free(pu_key);
    return i_result;
}

int Qel64_Intel64_CsvCompiler_CalcRecordHash(Qel64_Intel64db_FileRecord *p_dbrec, int *pi_hash_start,
                                             int i_csvlines) {
    int i_hash_now[QEL64_INTEL64DB_HASH_SIZE];
    for (int i_value = 0; i_value < QEL64_INTEL64DB_HASH_SIZE; i_value++) {
        pi_hash_start[i_value] = QEL64_INTEL64DB_HASH_EMPTY;
        i_hash_now[i_value] = QEL64_INTEL64DB_HASH_EMPTY;
    }
    for (int i_now = 0; i_now < i_csvlines; i_now++) {
        Qel64_Intel64db_FileRecord *p_dbnow = &p_dbrec[i_now];
        int i_value = Qel64_Intel64_DBCommon_CalcHashValue(p_dbnow->str_instruction);
        p_dbnow->b_hash = static_cast<Byte>(i_value);
        /* The reader refuses mnemonics that hash out of range; the check
         * keeps the table safe for any array handed in. */
        if (p_dbnow->i_search > QEL64_INTEL64DB_SEARCH_LAST_HEAD || i_value < 0)
            continue;
        if (pi_hash_start[i_value] == QEL64_INTEL64DB_HASH_EMPTY)
            pi_hash_start[i_value] = i_now;
        if (i_hash_now[i_value] >= 0)
            p_dbrec[i_hash_now[i_value]].i_search = i_now;
        i_hash_now[i_value] = i_now;
    }
    return 0;
}

/* ---- Link and hash in one go ----------------------------------------------
 * The driver's Phase 2 over records as the reader leaves them (names
 * zero-padded, no byte from 0x80 up, links at -2): the same fields and table
 * as LinkFileRecord and then CalcRecordHash, in three passes that touch the
 * large record array in order only.
 *
 *  1. In file order, each record's mnemonic is found in an open-addressing
 *     table of the groups (the table's slots hold the hash and the group's
 *     first record, whose name is compared and whose i_link holds the group
 *     number); the record's i_search holds its group number until pass 3,
 *     the group's size is counted and its bucket hash computed once, when the
 *     group is made. The table starts small enough for the cache and, past
 *     32 768 mnemonics, moves into one sized for a group per record (see
 *     Qel64_GroupSlots); each name's slot is fetched a few records ahead.
 *  2. The sort keys of every group of two or more forms go into one array in
 *     file order (a counting sort by group), each group is sorted by falling
 *     priority and rising index, and the links land in a compact array of one
 *     word per record, which fits the cache where the records do not.
 *  3. From the last record to the first, each record gets its link, its
 *     bucket hash and, for a head, the next head of its bucket, which the
 *     backward pass has just met; the first head met last in a bucket is its
 *     hash-start entry. */

/* One word per record after pass 2: the link + 1 in the low 31 bits, bit 31
 * set on a chain head. */
#define QEL64_LINKWORD_HEAD 0x80000000u

struct Qel64_GroupSlot {
    std::uint32_t u_hash;
    std::uint32_t u_first; /* the group's first record + 1; 0 for a free slot */
};

/* The 20 bytes of two zero-padded names, as two 8-byte and one 4-byte
 * compare. */
static inline bool same_key(const Qel64_Intel64db_FileRecord *p_a, const Qel64_Intel64db_FileRecord *p_b) {
    std::uint64_t u_a[2], u_b[2];
    std::uint32_t u_a2, u_b2;
    std::memcpy(u_a, p_a->str_instruction, 16);
    std::memcpy(u_b, p_b->str_instruction, 16);
    std::memcpy(&u_a2, p_a->str_instruction + 16, 4);
    std::memcpy(&u_b2, p_b->str_instruction + 16, 4);
    return ((u_a[0] ^ u_b[0]) | (u_a[1] ^ u_b[1]) | (u_a2 ^ u_b2)) == 0;
}

/* The bucket hash of a zero-padded name. */
static inline Byte bucket_of(const char *str_name) {
    std::uint32_t u_sum = 0;
    for (int i_pos = 0; i_pos < QEL64_INTEL64DB_NAME_SIZE && str_name[i_pos] != '\0'; i_pos++)
        u_sum += Qel64_Intel64_DBCommon_HashTerm(static_cast<unsigned char>(str_name[i_pos]));
    return static_cast<Byte>(Qel64_Intel64_DBCommon_HashOfSum(u_sum));
}

/* The group table of pass 1: open addressing over (hash, first record)
 * slots, at most half of them used. It starts with QEL64_GROUP_SLOTS_SMALL
 * slots (512 KiB, which the cache holds); a table that outgrows them moves
 * into one of at least two slots a record, in zero pages that stay unmapped
 * until a slot on them is used. */
#define QEL64_GROUP_SLOTS_SMALL (64 * 1024)

struct Qel64_GroupSlots {
    Qel64_GroupSlot *p_slot;
    std::uint32_t u_mask; /* slot count - 1, a power of two minus one */
};

static Qel64_GroupSlot *slot_for(const Qel64_GroupSlots *s_slots, std::uint32_t u_hash) {
    return &s_slots->p_slot[u_hash & s_slots->u_mask];
}

/* Moves the used slots of *s_slots into a table of i_slots; false on no
 * memory (then *s_slots is as it was). */
static bool move_slots(Qel64_GroupSlots *s_slots, size_t i_slots) {
    auto *p_slot = static_cast<Qel64_GroupSlot *>(std::calloc(i_slots, sizeof(Qel64_GroupSlot)));
    if (p_slot == nullptr)
        return false;
    Qel64_GroupSlots s_new = {p_slot, static_cast<std::uint32_t>(i_slots - 1)};
    for (size_t i_pos = 0; s_slots->p_slot != nullptr && i_pos <= s_slots->u_mask; i_pos++) {
        const Qel64_GroupSlot &s_old = s_slots->p_slot[i_pos];
        if (s_old.u_first == 0)
            continue;
        std::uint32_t u_pos = s_old.u_hash & s_new.u_mask;
        while (p_slot[u_pos].u_first != 0)
            u_pos = (u_pos + 1) & s_new.u_mask;
        p_slot[u_pos] = s_old;
    }
    std::free(s_slots->p_slot);
    *s_slots = s_new;
    return true;
}

/* Records whose names are hashed ahead of the one being placed, so that the
 * slot of each is fetched while the ones before it are placed. */
#define QEL64_GROUP_HASH_AHEAD 16

/* Pass 1: the group number of every record into its i_search; the groups'
 * sizes and bucket hashes into pi_size and pb_bucket (one per record, as
 * many as there can be groups). Returns the group count, or -1 on no memory. */
static int number_groups(Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines, int *pi_size, Byte *pb_bucket) {
    size_t i_slots = 16;
    while (i_slots < 2 * static_cast<size_t>(i_csvlines))
        i_slots *= 2;
    Qel64_GroupSlots s_slots = {nullptr, 0};
    if (!move_slots(&s_slots, std::min<size_t>(i_slots, QEL64_GROUP_SLOTS_SMALL)))
        return -1;
    std::uint32_t u_ahead[QEL64_GROUP_HASH_AHEAD];
    auto hash_ahead = [&](int i_rec) {
        if (i_rec >= i_csvlines)
            return;
        std::uint32_t u_hash = Qel64_Intel64_DBCommon_NameKeyHash(p_dbrec[i_rec].str_instruction);
        u_ahead[i_rec % QEL64_GROUP_HASH_AHEAD] = u_hash;
        __builtin_prefetch(slot_for(&s_slots, u_hash));
    };
    for (int i_rec = 0; i_rec < QEL64_GROUP_HASH_AHEAD; i_rec++)
        hash_ahead(i_rec);
    int i_groups = 0;
    for (int i_now = 0; i_now < i_csvlines; i_now++) {
        Qel64_Intel64db_FileRecord *p_dbnow = &p_dbrec[i_now];
        std::uint32_t u_hash = u_ahead[i_now % QEL64_GROUP_HASH_AHEAD];
        hash_ahead(i_now + QEL64_GROUP_HASH_AHEAD);
        std::uint32_t u_pos = u_hash & s_slots.u_mask;
        int i_group = -1;
        for (;; u_pos = (u_pos + 1) & s_slots.u_mask) {
            Qel64_GroupSlot *s_slot = &s_slots.p_slot[u_pos];
            if (s_slot->u_first == 0) {
                /* A new mnemonic: its first record keeps the group number. */
                s_slot->u_hash = u_hash;
                s_slot->u_first = static_cast<std::uint32_t>(i_now) + 1;
                i_group = i_groups++;
                p_dbnow->i_link = i_group;
                pi_size[i_group] = 0;
                pb_bucket[i_group] = bucket_of(p_dbnow->str_instruction);
                break;
            }
            const Qel64_Intel64db_FileRecord *p_first = &p_dbrec[s_slot->u_first - 1];
            if (s_slot->u_hash == u_hash && same_key(p_first, p_dbnow)) {
                i_group = p_first->i_link;
                break;
            }
        }
        p_dbnow->i_search = i_group;
        pi_size[i_group]++;
        if (static_cast<size_t>(i_groups) * 2 > s_slots.u_mask && s_slots.u_mask + 1 < i_slots &&
            !move_slots(&s_slots, i_slots)) {
            std::free(s_slots.p_slot);
            return -1;
        }
    }
    std::free(s_slots.p_slot);
    return i_groups;
}

/* Sorts one group's keys, which stand in rising index order, by their
 * upper half (the rank): they then stand in chain order. A short group by
 * insertion; a longer one by a stable counting sort per byte of the rank,
 * leaving out the bytes in which all its ranks agree (priorities of a real
 * table differ in the lowest byte only: one pass). pu_spare holds as many
 * keys. */
static void sort_group(std::uint64_t *pu_key, size_t i_size, std::uint64_t *pu_spare) {
    if (i_size <= 32) {
        for (size_t i_pos = 1; i_pos < i_size; i_pos++) {
            std::uint64_t u_key = pu_key[i_pos];
            size_t i_to = i_pos;
            for (; i_to > 0 && pu_key[i_to - 1] > u_key; i_to--)
                pu_key[i_to] = pu_key[i_to - 1];
            pu_key[i_to] = u_key;
        }
        return;
    }
    std::uint32_t u_all = 0xFFFFFFFFu, u_any = 0;
    for (size_t i_pos = 0; i_pos < i_size; i_pos++) {
        std::uint32_t u_rank = static_cast<std::uint32_t>(pu_key[i_pos] >> 32);
        u_all &= u_rank;
        u_any |= u_rank;
    }
    std::uint64_t *pu_from = pu_key, *pu_to = pu_spare;
    for (int i_shift = 32; i_shift < 64; i_shift += 8) {
        if ((((u_all ^ u_any) >> (i_shift - 32)) & 0xFFu) == 0)
            continue;
        size_t i_start[256] = {};
        for (size_t i_pos = 0; i_pos < i_size; i_pos++)
            i_start[(pu_from[i_pos] >> i_shift) & 0xFFu]++;
        size_t i_sum = 0;
        for (size_t &i_count : i_start) {
            size_t i_here = i_count;
            i_count = i_sum;
            i_sum += i_here;
        }
        for (size_t i_pos = 0; i_pos < i_size; i_pos++)
            pu_to[i_start[(pu_from[i_pos] >> i_shift) & 0xFFu]++] = pu_from[i_pos];
        std::swap(pu_from, pu_to);
    }
    if (pu_from != pu_key)
        std::memcpy(pu_key, pu_from, i_size * sizeof(std::uint64_t));
}

/* Pass 2: the link word of every record into pu_link. pi_size holds the
 * groups' sizes and is used up. Returns 0, or -1 on no memory. */
static int link_groups(const Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines, int i_groups, int *pi_size,
                       std::uint32_t *pu_link) {
    /* A group of one form is its own head and needs no key: pi_size[g]
     * becomes the start of group g's keys, or -1 for such a group. */
    size_t i_keys = 0;
    size_t i_largest = 0;
    for (int i_group = 0; i_group < i_groups; i_group++) {
        int i_size = pi_size[i_group];
        pi_size[i_group] = i_size > 1 ? static_cast<int>(i_keys) : -1;
        i_keys += i_size > 1 ? static_cast<size_t>(i_size) : 0;
        i_largest = std::max(i_largest, static_cast<size_t>(i_size));
    }
    /* The keys, then room for the largest group's keys while it is sorted. */
    auto *pu_key =
        static_cast<std::uint64_t *>(std::malloc((i_keys + i_largest + 1) * sizeof(std::uint64_t)));
    if (pu_key == nullptr)
        return -1;
    std::uint64_t *pu_spare = pu_key + i_keys;
    for (int i_now = 0; i_now < i_csvlines; i_now++) {
        int i_start = pi_size[p_dbrec[i_now].i_search];
        if (i_start < 0) {
            pu_link[i_now] = QEL64_LINKWORD_HEAD; /* link -1 */
            continue;
        }
        pu_key[i_start] = chain_key(&p_dbrec[i_now], i_now);
        pi_size[p_dbrec[i_now].i_search] = i_start + 1;
    }
    /* Now pi_size[g] is the end of group g's keys; the groups with keys lie
     * in group order. */
    size_t i_begin = 0;
    for (int i_group = 0; i_group < i_groups; i_group++) {
        if (pi_size[i_group] < 0)
            continue;
        size_t i_end = static_cast<size_t>(pi_size[i_group]);
        sort_group(pu_key + i_begin, i_end - i_begin, pu_spare);
        for (size_t i_pos = i_begin; i_pos < i_end; i_pos++) {
            int i_next = i_pos + 1 < i_end ? index_of_key(pu_key[i_pos + 1]) : QEL64_INTEL64DB_LINK_END;
            pu_link[index_of_key(pu_key[i_pos])] =
                static_cast<std::uint32_t>(i_next + 1) | (i_pos == i_begin ? QEL64_LINKWORD_HEAD : 0u);
        }
        i_begin = i_end;
    }
    std::free(pu_key);
    return 0;
}

int Qel64_Intel64_CsvCompiler_LinkAndHash(Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines,
                                          int *pi_hash_start) {
    for (int i_value = 0; i_value < QEL64_INTEL64DB_HASH_SIZE; i_value++)
        pi_hash_start[i_value] = QEL64_INTEL64DB_HASH_EMPTY;
    if (i_csvlines <= 0)
        return 0;
    size_t i_count = static_cast<size_t>(i_csvlines);
    int *pi_size = static_cast<int *>(std::malloc(i_count * sizeof(int)));
    Byte *pb_bucket = static_cast<Byte *>(std::malloc(i_count));
    int i_groups = -1;
    if (pi_size != nullptr && pb_bucket != nullptr)
        i_groups = number_groups(p_dbrec, i_csvlines, pi_size, pb_bucket);
    auto *pu_link =
        i_groups < 0 ? nullptr : static_cast<std::uint32_t *>(std::malloc(i_count * sizeof(std::uint32_t)));
    if (pu_link == nullptr || link_groups(p_dbrec, i_csvlines, i_groups, pi_size, pu_link) != 0) {
        std::free(pi_size);
        std::free(pb_bucket);
        std::free(pu_link);
        return -1;
    }
    std::free(pi_size);
    /* Pass 3. */
    int i_next_head[QEL64_INTEL64DB_HASH_SIZE];
    for (int &i_head : i_next_head)
        i_head = QEL64_INTEL64DB_SEARCH_LAST_HEAD;
    for (int i_now = i_csvlines - 1; i_now >= 0; i_now--) {
        Qel64_Intel64db_FileRecord *p_dbnow = &p_dbrec[i_now];
        Byte b_bucket = pb_bucket[p_dbnow->i_search];
        std::uint32_t u_word = pu_link[i_now];
        p_dbnow->b_hash = b_bucket;
        p_dbnow->i_link = static_cast<int>(u_word & ~QEL64_LINKWORD_HEAD) - 1;
        if ((u_word & QEL64_LINKWORD_HEAD) != 0) {
            p_dbnow->i_search = i_next_head[b_bucket];
            i_next_head[b_bucket] = i_now;
        } else {
            p_dbnow->i_search = QEL64_INTEL64DB_SEARCH_MEMBER;
        }
    }
    for (int i_value = 0; i_value < QEL64_INTEL64DB_HASH_SIZE; i_value++)
        if (i_next_head[i_value] >= 0)
            pi_hash_start[i_value] = i_next_head[i_value];
    std::free(pb_bucket);
    std::free(pu_link);
    return 0;
}

int Qel64_Intel64_CsvCompiler_FormatLinkLine(const Qel64_Intel64db_FileRecord *p_dbrec, char *str_out) {
    /* "%3d : %10s (%3d : %2d)> %4d : %4d\n", the mnemonic at most 20 bytes.
     * The name is copied as its whole 20-byte field and the cursor moved by
     * its length, and the numbers pad with 16-byte stores; str_out has room
     * for that (QEL64_LISTING_LINE_MAX). */
    char *pstr_out = Qel64_TextPut_Int(str_out, p_dbrec->i_num, 3);
    pstr_out = QEL64_TEXTPUT_LITERAL(pstr_out, " : ");
    int i_name = static_cast<int>(strnlen(p_dbrec->str_instruction, QEL64_INTEL64DB_NAME_SIZE));
    int i_pad = i_name < 10 ? 10 - i_name : 0;
    Qel64_TextPut_Spaces16(pstr_out);
    std::memcpy(pstr_out + i_pad, p_dbrec->str_instruction, QEL64_INTEL64DB_NAME_SIZE);
    pstr_out += i_pad + i_name;
    pstr_out = QEL64_TEXTPUT_LITERAL(pstr_out, " (");
    pstr_out = Qel64_TextPut_Int(pstr_out, p_dbrec->i_priority, 3);
    pstr_out = QEL64_TEXTPUT_LITERAL(pstr_out, " : ");
    pstr_out = Qel64_TextPut_Unsigned(pstr_out, p_dbrec->b_hash, 2);
    pstr_out = QEL64_TEXTPUT_LITERAL(pstr_out, ")> ");
    pstr_out = Qel64_TextPut_Int(pstr_out, p_dbrec->i_link, 4);
    pstr_out = QEL64_TEXTPUT_LITERAL(pstr_out, " : ");
    pstr_out = Qel64_TextPut_Int(pstr_out, p_dbrec->i_search, 4);
    *pstr_out++ = '\n';
    return static_cast<int>(pstr_out - str_out);
}

int Qel64_Intel64_CsvCompiler_Debug_PrintLink(const Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines) {
    /* Lines are gathered into one block and written together: a listing of a
     * million lines then costs a few hundred writes, in unchanged order. */
    char str_block[64 * 1024];
    size_t i_used = 0;
    for (int i_now = 0; i_now < i_csvlines; i_now++) {
        if (sizeof(str_block) - i_used < QEL64_LISTING_LINE_MAX) {
            std::fwrite(str_block, 1, i_used, stdout);
            i_used = 0;
        }
        i_used += static_cast<size_t>(
            Qel64_Intel64_CsvCompiler_FormatLinkLine(&p_dbrec[i_now], str_block + i_used));
    }
    if (i_used > 0)
        std::fwrite(str_block, 1, i_used, stdout);
    return 0;
}
