/* test_embedded.cpp - the built-in table's tables made at build time
 * (qelasm_embedtables) against what the library builds from the same bytes:
 * the reader's index and the chain map that Qel64_Intel64_Encoder_OpenDefault
 * reads in place, and every chain's tables, which its first use makes from
 * the chain's block instead of building them.
 * Each is compared with an encoder opened from memory, which builds them
 * all itself. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"
#include "qel64_intel64_nameindex.h"
namespace {

struct OwnedEncoder {
    Qel64_Intel64_Encoder *p_enc = nullptr;
    ~OwnedEncoder() { Qel64_Intel64_Encoder_Close(p_enc); }
};

/* Encoders over the built-in bytes: one with the tables made at build time,
 * one that builds its own. */
struct BothEncoders {
    OwnedEncoder embedded, built;
    void Open() {
        size_t size = 0;
        const uint8_t *db = Qel64_Intel64_DefaultDatabase(&size);
        ASSERT_EQ(Qel64_Intel64_Encoder_OpenDefault(&embedded.p_enc), QEL64_ENC_OK);
        ASSERT_EQ(Qel64_Intel64_Encoder_OpenMemory(&built.p_enc, db, size), QEL64_ENC_OK);
        /* as qelasm_embedtables builds them */
        built.p_enc->u_choice_trial_keys = ENC_CHOICE_TRIAL_KEYS_BUILD;
        ASSERT_NE(embedded.p_enc->p_built_in, nullptr) << "the built-in table's tables are not in use";
        ASSERT_EQ(built.p_enc->p_built_in, nullptr);
        ASSERT_EQ(embedded.p_enc->i_forms, built.p_enc->i_forms);
    }
};

/* A choice slot's bytes with its form pointer as a record (-1 for none). */
std::string SlotBytes(const Qel64EncChoice &slot, const Qel64EncFastForm *p_fast_base) {
    Qel64EncChoice copy;
    std::memcpy(static_cast<void *>(&copy), &slot, sizeof copy);
    copy.p_fast = nullptr;
    long record = slot.p_fast != nullptr ? static_cast<long>(slot.p_fast - p_fast_base) : -1;
    return std::string(reinterpret_cast<const char *>(&copy), sizeof copy) + "/" + std::to_string(record);
}

/* The chain's fields but its state and its pointers. */
std::string ChainFields(const Qel64EncChain &chain) {
    Qel64EncChain copy;
    std::memcpy(static_cast<void *>(&copy), &chain, sizeof copy);
    copy.u_state = 0;
    copy.p_choices = nullptr;
    copy.p_run_slots = nullptr;
    copy.p_runs = nullptr;
    copy.p_distinct = nullptr;
    return std::string(reinterpret_cast<const char *>(&copy), sizeof copy);
}

/* A run of candidates up to and with its end entry. */
std::string RunBytes(const Qel64EncCandidate *p_run) {
    size_t count = 0;
    while (p_run[count].i_form >= 0)
        count++;
    return std::string(reinterpret_cast<const char *>(p_run), (count + 1) * sizeof *p_run);
}

template <typename T> bool SameBytes(const T &a, const T &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

/* The index OpenDefault reads in place is the one the reader builds after
 * its full check: the same slots in the same places, the same form list;
 * and the chain map is MapChains's. */
TEST(EmbeddedTables, IndexAndChainMapAreThoseBuiltAtOpen) {
    BothEncoders both;
    ASSERT_NO_FATAL_FAILURE(both.Open());
    const Qel64_Intel64db_Reader &embedded = both.embedded.p_enc->s_db, &built = both.built.p_enc->s_db;
    ASSERT_EQ(embedded.u_index_mask, built.u_index_mask);
    int used = 0;
    for (unsigned u = 0; u <= built.u_index_mask; u++) {
        const Qel64_Intel64db_IndexSlot &a = embedded.p_index[u], &b = built.p_index[u];
        ASSERT_EQ(a.i_head, b.i_head) << "slot " << u;
        if (b.i_head < 0)
            continue;
        used++;
        EXPECT_EQ(std::memcmp(a.str_name, b.str_name, sizeof a.str_name), 0) << "slot " << u;
        EXPECT_EQ(a.i_first, b.i_first) << "slot " << u;
        EXPECT_EQ(a.i_count, b.i_count) << "slot " << u;
    }
    EXPECT_GT(used, 500);
    size_t records = static_cast<size_t>(built.i_records);
    const int *forms_a = reinterpret_cast<const int *>(embedded.p_index + embedded.u_index_mask + 1);
    const int *forms_b = reinterpret_cast<const int *>(built.p_index + built.u_index_mask + 1);
    EXPECT_EQ(std::memcmp(forms_a, forms_b, records * sizeof(int)), 0);
    EXPECT_EQ(
        std::memcmp(both.embedded.p_enc->pi_head_of, both.built.p_enc->pi_head_of, records * sizeof(int)), 0);
    EXPECT_EQ(std::memcmp(both.embedded.p_enc->p_candidate_at, both.built.p_enc->p_candidate_at,
                          records * sizeof(int)),
              0);
    /* lookups go through the index in place */
    int mov = -1, built_mov = -2;
    EXPECT_EQ(Qel64_Intel64_Encoder_FindMnemonic(both.embedded.p_enc, "MOV", &mov), QEL64_ENC_OK);
    EXPECT_EQ(Qel64_Intel64_Encoder_FindMnemonic(both.built.p_enc, "mov", &built_mov), QEL64_ENC_OK);
    EXPECT_EQ(mov, built_mov);
}

/* Every chain's tables, made on first use from its block, equal the tables
 * its build makes: the decoded forms, the straight-line forms, the
 * candidates, the chain's fields, the choice slots (their form by record),
 * the runs and their slots, the distinct candidates. */
TEST(EmbeddedTables, EveryChainCopiedEqualsTheChainBuilt) {
    BothEncoders both;
    ASSERT_NO_FATAL_FAILURE(both.Open());
    const Qel64_Intel64_Encoder *pe = both.embedded.p_enc, *pb = both.built.p_enc;
    int chains = 0, tabled = 0, with_runs = 0;
    for (int head = 0; head < pb->i_forms; head++) {
        if (pb->pi_head_of[head] != head)
            continue;
        chains++;
        const Qel64EncChain *ce = Qel64_Intel64_Encoder_PrepareChain(pe, head);
        const Qel64EncChain *cb = Qel64_Intel64_Encoder_PrepareChain(pb, head);
        ASSERT_NE(ce, nullptr);
        ASSERT_NE(cb, nullptr);
        int forms = 0;
        for (int f = head; f >= 0; f = pb->p_forms[f].i_next, forms++) {
            ASSERT_TRUE(SameBytes(pe->p_forms[f], pb->p_forms[f])) << "form " << f;
            ASSERT_TRUE(SameBytes(pe->p_fast[f], pb->p_fast[f])) << "straight-line form " << f;
        }
        int at = pb->p_candidate_at[head];
        ASSERT_EQ(std::memcmp(&pe->p_candidates[at], &pb->p_candidates[at],
                              static_cast<size_t>(forms + 1) * sizeof(Qel64EncCandidate)),
                  0)
            << "candidates of chain " << head;
        ASSERT_EQ(ChainFields(*ce), ChainFields(*cb)) << "chain " << head;
        ASSERT_EQ(ce->u_choice_mask, cb->u_choice_mask);
        for (unsigned u = 0; u <= cb->u_choice_mask; u++)
            ASSERT_EQ(SlotBytes(ce->p_choices[u], pe->p_fast), SlotBytes(cb->p_choices[u], pb->p_fast))
                << "choice slot " << u << " of chain " << head;
        tabled += cb->u_choice_mask != 0 ? 1 : 0;
        ASSERT_EQ(ce->p_run_slots == nullptr, cb->p_run_slots == nullptr);
        if (cb->p_run_slots != nullptr) {
            with_runs++;
            for (unsigned u = 0; u <= cb->u_run_mask; u++) {
                /* field by field: the slot's padding is whatever its build's
                   copy of a temporary left there */
                ASSERT_EQ(ce->p_run_slots[u].u_key, cb->p_run_slots[u].u_key);
                ASSERT_EQ(ce->p_run_slots[u].i_run, cb->p_run_slots[u].i_run);
                if (cb->p_run_slots[u].u_key != 0) {
                    ASSERT_EQ(RunBytes(&ce->p_runs[ce->p_run_slots[u].i_run]),
                              RunBytes(&cb->p_runs[cb->p_run_slots[u].i_run]));
                }
            }
        }
        bool own_e = ce->p_distinct == &pe->p_candidates[at], own_b = cb->p_distinct == &pb->p_candidates[at];
        ASSERT_EQ(own_e, own_b) << "chain " << head;
        ASSERT_EQ(RunBytes(ce->p_distinct), RunBytes(cb->p_distinct));
    }
    /* the chains of every kind were compared */
    EXPECT_GT(chains, 500);
    EXPECT_GT(tabled, 100);
    EXPECT_EQ(with_runs, chains);
    EXPECT_EQ(pe->i_built, chains);
}

/* The probes past the first that finding each key of a choice table takes
 * under the multiplier u_hash: -1 when a key is not reached from its slot
 * before an empty slot (a lookup would miss it). */
long ExtraProbes(const Qel64EncChain &chain, uint64_t u_hash) {
    long extra = 0;
    for (unsigned u = 0; u <= chain.u_choice_mask; u++) {
        uint64_t key = chain.p_choices[u].u_key;
        if (key == 0)
            continue;
        size_t slot = choice_slot(key, u_hash, chain.u_choice_mask);
        for (; chain.p_choices[slot].u_key != key; slot = (slot + 1) & chain.u_choice_mask, extra++)
            if (chain.p_choices[slot].u_key == 0)
                return -1;
    }
    return extra;
}

/* Each chain's choice table, built or copied from its block, finds every
 * key under the chain's own multiplier, in no more probes than under the
 * first one tried (the slot function the tables had before the search). */
TEST(EmbeddedTables, ChoiceTablesFindEveryKeyInTheFewestProbesTried) {
    BothEncoders both;
    ASSERT_NO_FATAL_FAILURE(both.Open());
    long extra_chosen = 0, extra_first = 0;
    for (const Qel64_Intel64_Encoder *p_enc : {both.embedded.p_enc, both.built.p_enc}) {
        for (int head = 0; head < p_enc->i_forms; head++) {
            if (p_enc->pi_head_of[head] != head)
                continue;
            const Qel64EncChain *chain = Qel64_Intel64_Encoder_PrepareChain(p_enc, head);
            ASSERT_NE(chain, nullptr);
            long chosen = ExtraProbes(*chain, chain->u_choice_hash);
            ASSERT_GE(chosen, 0) << "a key of chain " << head << " is not found";
            /* the first multiplier's layout is not the table's: count its
               probes over a table laid out under it */
            std::vector<uint64_t> keys(chain->u_choice_mask + 1, 0);
            long first = 0;
            for (unsigned u = 0; u <= chain->u_choice_mask; u++) {
                uint64_t key = chain->p_choices[u].u_key;
                if (key == 0)
                    continue;
                size_t slot = choice_slot(key, choice_hash(0), chain->u_choice_mask);
                for (; keys[slot] != 0; slot = (slot + 1) & chain->u_choice_mask)
                    first++;
                keys[slot] = key;
            }
            EXPECT_LE(chosen, first) << "chain " << head;
            extra_chosen += chosen;
            extra_first += first;
        }
    }
    /* the search finds better multipliers for some chains of the shipped table */
    EXPECT_LT(extra_chosen, extra_first);
    std::printf("choice tables: %ld probes past the first, %ld under the first multiplier\n", extra_chosen,
                extra_first);
}
