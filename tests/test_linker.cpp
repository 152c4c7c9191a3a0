/* test_linker.cpp - Phase 2 (qel64_intel64_csvlink): the mnemonic chain
 * linker against a direct transcription of the chain-walking definition, on
 * worked examples and generated tables; the hash-bucket builder; the link
 * listing. */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qel64_intel64_csvcompiler.h"
#include "test_invariants.h"

namespace qel64test {

/* The chain walk exactly as defined: each record that is not yet in a chain
 * starts one, every later record of the same mnemonic is inserted by walking
 * the chain from its head; only a strictly greater priority moves a form
 * ahead. The tail keeps the reader's -2 until the chain is complete, which is
 * what ends every walk. */
void RefLinkFileRecord(Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines) {
    // A record's index and its i_num must be equal here: links are written from i_pos but each
    // walk starts from p_dbtop->i_num.
    for (int i_now = 0; i_now < i_csvlines; i_now++) {
        Qel64_Intel64db_FileRecord *p_dbnow = &p_dbrec[i_now];
        // Set links are -1 or higher, so this skips records that an earlier mnemonic's pass has
        // already chained. A record reached here is therefore the first of its mnemonic in the
        // table, and scanning only the later records misses none.
        if (p_dbnow->i_link > -2)
            continue;
        Qel64_Intel64db_FileRecord *p_dbtop = p_dbnow;
        Qel64_Intel64db_FileRecord *p_dbbefore = p_dbnow;
        p_dbnow->i_search = -3;
        for (int i_pos = i_now + 1; i_pos < i_csvlines; i_pos++) {
            Qel64_Intel64db_FileRecord *p_dbpos = &p_dbrec[i_pos];
            // The comparison ends at the first zero or after 20 bytes, so a name that fills its
            // field without a zero is still compared correctly.
            if (strncmp(p_dbpos->str_instruction, p_dbnow->str_instruction, 20) != 0)
                continue;
            int i_sort = p_dbtop->i_num;
            Qel64_Intel64db_FileRecord *p_dbprev = nullptr;
            // The walk ends on the tail's -2. A break on insertion leaves i_sort at 0 or more, so
            // the test after the loop tells "placed" from "ran off the end".
            while (i_sort >= 0) {
                Qel64_Intel64db_FileRecord *p_dbsort = &p_dbrec[i_sort];
                // With priorities 5, 20, 5, record 1 goes ahead of record 0. Record 2 then passes
                // both, since 5 is greater than neither 20 nor 5, and is appended. The chain is 1,
                // 0, 2 and the links are 2, 0, -1.
                if (p_dbpos->i_priority > p_dbsort->i_priority) {
                    if (p_dbprev != nullptr) {
                        p_dbprev->i_link = i_pos;
                        p_dbpos->i_search = -1;
                    } else {
                        // The old head gives up its -3 mark before p_dbtop moves, so the chain
                        // keeps exactly one head and the next walk starts at the new one.
                        p_dbtop->i_search = -1;
                        p_dbtop = p_dbpos;
                        p_dbpos->i_search = -3;
                    }
                    p_dbpos->i_link = i_sort;
                    break;
                }
                p_dbprev = p_dbsort;
                i_sort = p_dbsort->i_link;
            }
            if (i_sort < 0) {
                // Insertions ahead of a record never change the tail, so p_dbbefore is still the
                // last record. The new tail keeps its own -2, which the next walk needs in order
                // to stop.
                p_dbbefore->i_link = i_pos;
                p_dbbefore = p_dbpos;
                p_dbpos->i_search = -1;
            }
        }
        // Closes the chain once the whole table has been scanned. Writing -1 also makes the outer
        // loop skip the tail, whose -2 would otherwise start a second chain.
        p_dbbefore->i_link = -1;
    }
}

void RefCalcRecordHash(Qel64_Intel64db_FileRecord *p_dbrec, int *pi_hash_start, int i_csvlines) {
    // Holds the last head met in each bucket, while pi_hash_start holds the first. Keeping both
    // lets a head be appended without walking the bucket.
    int i_hash_now[69];
    for (int h = 0; h < 69; h++) {
        pi_hash_start[h] = -1;
        i_hash_now[h] = -1;
    }
    for (int i = 0; i < i_csvlines; i++) {
        Qel64_Intel64db_FileRecord *p_dbnow = &p_dbrec[i];
        // The value is used as an index into both 69-entry arrays, so names must hash to 0 to 68.
        // Names of plain ASCII characters do, because their byte sum is not negative.
        int i_value = RefHash(p_dbnow->str_instruction);
        p_dbnow->b_hash = static_cast<Byte>(i_value);
        // The hash is stored before this test, so chain members get theirs too. Only heads, still
        // marked -3 by the linker, go on into a bucket.
        if (p_dbnow->i_search > -3)
            continue;
        if (pi_hash_start[i_value] == -1)
            pi_hash_start[i_value] = i;
        // Overwrites the -3 of a head that the loop has already passed, so its mark is no longer
        // needed. The last head of a bucket keeps -3 as the end mark. For example, heads 3 and 4
        // in bucket 35 give a table entry of 3, then i_search 4 and -3.
        if (i_hash_now[i_value] >= 0)
            p_dbrec[i_hash_now[i_value]].i_search = i;
        i_hash_now[i_value] = i;
    }
}

} // namespace qel64test

namespace {

using qel64test::CheckLinks;
using qel64test::RefCalcRecordHash;
using qel64test::RefLinkFileRecord;
using qel64test::ViewRecords;
typedef Qel64_Intel64db_FileRecord Rec;

/* Records as the reader leaves them: i_num = index, links at -2. */
std::vector<Rec> Table(const std::vector<std::string> &v_names, const std::vector<int> &v_priorities) {
    std::vector<Rec> v_recs(v_names.size());
    for (size_t i = 0; i < v_names.size(); i++) {
        Rec &r = v_recs[i];
        memset(&r, 0, sizeof r);
        r.i_num = static_cast<int>(i);
        // At most 20 bytes are copied. A shorter name ends in the zeros set above, while a 20-byte
        // name fills the field and has no terminator.
        memcpy(r.str_instruction, v_names[i].data(), std::min<size_t>(20, v_names[i].size()));
        r.i_priority = v_priorities[i];
        r.i_link = -2;
        r.i_search = -2;
    }
    return v_recs;
}

std::vector<int> Links(const std::vector<Rec> &v_recs) {
    std::vector<int> v_out;
    // The cast passes a temporary to push_back, so no reference to the record's own field is
    // formed.
    for (const Rec &r : v_recs)
        v_out.push_back(int(r.i_link));
    return v_out;
}

std::vector<int> Searches(const std::vector<Rec> &v_recs) {
    std::vector<int> v_out;
    for (const Rec &r : v_recs)
        v_out.push_back(int(r.i_search));
    return v_out;
}

// One worked table: the vectors run in parallel, one element per record. v_search holds the state
// after linking and before hashing, so its values are only -3 for a head and -1 for the rest.
struct LinkCase {
    const char *pstr_what;
    std::vector<std::string> v_names;
    std::vector<int> v_priorities;
    std::vector<int> v_link;
    std::vector<int> v_search;
};

TEST(Linker, WorkedExamples) {
    // In the interleaved case the forms of "a" have priorities 3, 3, 4, -1 at records 0, 2, 3, 5
    // and chain as 3, 0, 2, 5, while "b" chains as 4, 1. In the extreme case the order is 1, 3, 2,
    // 0, which a comparison by subtraction could get wrong through overflow.
    const LinkCase k_cases[] = {
        {"single form", {"nop"}, {7}, {-1}, {-3}},
        {"rising priorities", {"x", "x", "x"}, {1, 2, 3}, {-1, 0, 1}, {-1, -1, -3}},
        {"highest in the middle", {"x", "x", "x"}, {5, 20, 5}, {2, 0, -1}, {-1, -3, -1}},
        {"two interleaved mnemonics",
         {"a", "b", "a", "a", "b", "a"},
         {3, 1, 3, 4, 2, -1},
         {2, -1, 5, 0, 1, -1},
         {-1, -1, -1, -3, -3, -1}},
        {"road of one data line: push 5, 5, 20",
         {"push", "push", "push"},
         {5, 5, 20},
         {1, -1, 0},
         {-1, -1, -3}},
        {"equal priorities keep file order",
         {"x", "x", "x", "x"},
         {0, 0, 0, 0},
         {1, 2, 3, -1},
         {-3, -1, -1, -1}},
        {"falling priorities", {"x", "x", "x"}, {3, 2, 1}, {1, 2, -1}, {-3, -1, -1}},
        {"extreme priorities compare as signed",
         {"x", "x", "x", "x"},
         {INT_MIN, INT_MAX, -1, 0},
         {-1, 3, 0, 2},
         {-1, -3, -1, -1}},
        {"equal after a greater one", {"x", "x", "x", "x"}, {1, 9, 1, 9}, {2, 3, -1, 0}, {-1, -3, -1, -1}},
        {"20-byte name apart from its 19-byte prefix",
         {"abcdefghijklmnopqrst", "abcdefghijklmnopqrs", "abcdefghijklmnopqrst"},
         {1, 2, 3},
         {-1, -1, 0},
         {-1, -3, -3}},
    };
    for (const LinkCase &c : k_cases) {
        std::vector<Rec> v_recs = Table(c.v_names, c.v_priorities);
        std::vector<Rec> v_ref = v_recs;
        RefLinkFileRecord(v_ref.data(), static_cast<int>(v_ref.size()));
        // The reference model is held to the handwritten values first, and a mismatch ends the
        // test, because the generated-table tests below rely on it. The library's checks use
        // EXPECT, so one run reports every failing case.
        ASSERT_EQ(Links(v_ref), c.v_link) << "reference model, " << c.pstr_what;
        ASSERT_EQ(Searches(v_ref), c.v_search) << "reference model, " << c.pstr_what;

        EXPECT_EQ(Qel64_Intel64_CsvCompiler_LinkFileRecord(v_recs.data(), static_cast<int>(v_recs.size())),
                  0);
        EXPECT_EQ(Links(v_recs), c.v_link) << c.pstr_what;
        EXPECT_EQ(Searches(v_recs), c.v_search) << c.pstr_what;
    }
}

TEST(Linker, EmptyTable) {
    Rec s_guard;
    // Fills the record with a known pattern, so that a write to any of its bytes shows in the
    // memcmp, even though the count passed is 0.
    memset(&s_guard, 0x5A, sizeof s_guard);
    EXPECT_EQ(Qel64_Intel64_CsvCompiler_LinkFileRecord(&s_guard, 0), 0);
    Rec s_expect;
    memset(&s_expect, 0x5A, sizeof s_expect);
    EXPECT_EQ(memcmp(&s_guard, &s_expect, sizeof s_guard), 0) << "no record may be touched";
}

/* Generated tables: random mnemonics from a small alphabet (long chains,
 * colliding hashes, a 20-byte name without a zero and its 19-byte prefix),
 * priorities from a narrow range (many equal ones, negative ones) or the
 * extremes; every other byte random so that stray writes and comparisons
 * past the 20-byte name show. */
std::vector<Rec> Generated(std::mt19937 &rng, int n) {
    static const char *k_alphabet[] = {
        "push", "test", "nop", "shr", "rol", "a", "b", "mov", "abcdefghijklmnopqrst", "abcdefghijklmnopqrs",
        "add",  "ret"};
    // Names are drawn from the first i_names entries only. A value of 1 puts every record into one
    // "push" chain, and the 20-byte name can appear only from 9 upwards.
    int i_names = 1 + static_cast<int>(rng() % 12);
    int i_mode = static_cast<int>(rng() % 3);
    std::vector<Rec> v_recs(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        Rec &r = v_recs[static_cast<size_t>(i)];
        unsigned char *pb = reinterpret_cast<unsigned char *>(&r);
        // Randomises the whole record first. The fields that the linker depends on are then set
        // over it, and the rest stays as noise that both copies share.
        for (size_t k = 0; k < sizeof r; k++)
            pb[k] = static_cast<unsigned char>(rng());
        r.i_num = i;
        memset(r.str_instruction, 0, 20);
        const char *pstr_name = k_alphabet[rng() % static_cast<unsigned>(i_names)];
        // strlen leaves out the terminator, so the 20-character name fills the field exactly and
        // no zero is written into the byte after it.
        memcpy(r.str_instruction, pstr_name, strlen(pstr_name));
        if (i_mode == 0)
            r.i_priority = static_cast<int>(rng() % 3);
        else if (i_mode == 1)
            r.i_priority = static_cast<int>(rng() % 7) - 3;
        else {
            static const int k_extremes[] = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX};
            r.i_priority = k_extremes[rng() % 7];
        }
        r.i_link = -2;
        r.i_search = -2;
    }
    return v_recs;
}

TEST(Linker, MatchesReferenceOnGeneratedTables) {
    std::mt19937 rng(20261222);
    for (int i_table = 0; i_table < 600; i_table++) {
        // Sizes run from 0 to 159, so empty and one-record tables can occur. Every fiftieth table
        // has 1500 records instead, which makes 12 of the 600.
        int n = static_cast<int>(rng() % 160);
        if (i_table % 50 == 0)
            n = 1500;
        std::vector<Rec> v_recs = Generated(rng, n);
        // The copy must be taken before either linker runs: both need links at -2, and the random
        // bytes must match for the memcmp below.
        std::vector<Rec> v_ref = v_recs;
        RefLinkFileRecord(v_ref.data(), n);
        ASSERT_EQ(Qel64_Intel64_CsvCompiler_LinkFileRecord(v_recs.data(), n), 0);
        ASSERT_EQ(Links(v_recs), Links(v_ref)) << "table " << i_table << ", " << n << " records";
        ASSERT_EQ(Searches(v_recs), Searches(v_ref)) << "table " << i_table << ", " << n << " records";
        /* The linker writes i_link and i_search only. */
        for (int i = 0; i < n; i++)
            ASSERT_EQ(memcmp(&v_recs[i], &v_ref[i], sizeof(Rec)), 0)
                << "table " << i_table << ": record " << i << " changed outside its link fields";

        int i_table_lib[69], i_table_ref[69];
        // Hashing comes after linking because it finds the heads by their -3. It changes i_search,
        // so the link results are compared before this call.
        ASSERT_EQ(Qel64_Intel64_CsvCompiler_CalcRecordHash(v_recs.data(), i_table_lib, n), 0);
        RefCalcRecordHash(v_ref.data(), i_table_ref, n);
        ASSERT_EQ(std::vector<int>(i_table_lib, i_table_lib + 69),
                  std::vector<int>(i_table_ref, i_table_ref + 69))
            << "table " << i_table;
        for (int i = 0; i < n; i++)
            ASSERT_EQ(memcmp(&v_recs[i], &v_ref[i], sizeof(Rec)), 0)
                << "table " << i_table << ": record " << i << " differs after hashing";
        // A third check that does not depend on the reference model: the invariants themselves are
        // tested on the library's result.
        ASSERT_EQ(CheckLinks(ViewRecords(v_recs.data(), n), std::vector<int>(i_table_lib, i_table_lib + 69)),
                  "")
            << "table " << i_table;
    }
}

/* The driver's Phase 2 in one call: every record byte and the table as the
 * reference link and hash leave them, on the generated tables above and on
 * the shapes at the ends: every form a mnemonic of its own, a few hundred
 * mnemonics, and one 20-byte mnemonic for all. */
TEST(Linker, LinkAndHashMatchesLinkThenHash) {
    std::mt19937 rng(20270103);
    for (int i_table = 0; i_table < 400; i_table++) {
        int n = static_cast<int>(rng() % 200);
        if (i_table % 40 == 0)
            n = 3000;
        std::vector<Rec> v_recs = Generated(rng, n);
        // Shape 0 keeps the names made by Generated, 1 gives each record its own name, 2 draws
        // from 300 names, and 3 gives all records the same one.
        int i_shape = i_table % 4;
        for (int i = 0; i < n; i++) {
            Rec &r = v_recs[static_cast<size_t>(i)];
            if (i_shape == 1 || i_shape == 2) {
                // snprintf writes nothing past its terminator, so without this the end of a longer
                // old name would stay in the field.
                memset(r.str_instruction, 0, 20);
                /* distinct names, or a few hundred of them */
                unsigned u_name =
                    i_shape == 1 ? static_cast<unsigned>(i) : static_cast<unsigned>(rng() % 300);
                snprintf(r.str_instruction, 20, "m%u", u_name);
            } else if (i_shape == 3) {
                memset(r.str_instruction, 0, 20);
                // memcpy is needed here: snprintf with a size of 20 would keep 19 characters and
                // add a zero.
                memcpy(r.str_instruction, "abcdefghijklmnopqrst", 20);
            }
        }
        // Copied only after the renaming, so both sides start from the same names and from links
        // still at -2.
        std::vector<Rec> v_ref = v_recs;
        RefLinkFileRecord(v_ref.data(), n);
        int i_table_ref[69], i_table_lib[69];
        RefCalcRecordHash(v_ref.data(), i_table_ref, n);
        ASSERT_EQ(Qel64_Intel64_CsvCompiler_LinkAndHash(v_recs.data(), n, i_table_lib), 0);
        ASSERT_EQ(std::vector<int>(i_table_lib, i_table_lib + 69),
                  std::vector<int>(i_table_ref, i_table_ref + 69))
            << "table " << i_table;
        for (int i = 0; i < n; i++)
            ASSERT_EQ(memcmp(&v_recs[i], &v_ref[i], sizeof(Rec)), 0)
                << "table " << i_table << ": record " << i;
    }
}

/* Past 32 768 mnemonics the group table moves from its small start into
 * the large one: mnemonics met before and after the move, each a group of
 * its own or a few forms, link and hash as LinkFileRecord and then
 * CalcRecordHash leave them (the reference above is quadratic in the
 * mnemonics). */
TEST(Linker, LinkAndHashMatchesLinkThenHashPastTheSmallGroupTable) {
    std::mt19937 rng(20270104);
    // With 100000 each record is a mnemonic of its own. With 40000 the names are drawn at random,
    // about 2.5 forms per possible name, which still leaves roughly 36,700 distinct ones, above
    // the 32,768 mark.
    for (unsigned u_names : {100000u, 40000u}) {
        SCOPED_TRACE(u_names);
        const int n = 100000;
        std::vector<Rec> v_recs = Generated(rng, n);
        for (int i = 0; i < n; i++) {
            Rec &r = v_recs[static_cast<size_t>(i)];
            memset(r.str_instruction, 0, 20);
            snprintf(r.str_instruction, 20, "m%u",
                     u_names == 100000u ? static_cast<unsigned>(i) : static_cast<unsigned>(rng() % u_names));
            r.i_link = -2;
            r.i_search = -2;
        }
        std::vector<Rec> v_ref = v_recs;
        int i_table_ref[69], i_table_lib[69];
        // The expected result comes from the library's own two separate steps, which the tests
        // above compare with the reference model on smaller tables.
        ASSERT_EQ(Qel64_Intel64_CsvCompiler_LinkFileRecord(v_ref.data(), n), 0);
        ASSERT_EQ(Qel64_Intel64_CsvCompiler_CalcRecordHash(v_ref.data(), i_table_ref, n), 0);
        ASSERT_EQ(Qel64_Intel64_CsvCompiler_LinkAndHash(v_recs.data(), n, i_table_lib), 0);
        ASSERT_EQ(std::vector<int>(i_table_lib, i_table_lib + 69),
                  std::vector<int>(i_table_ref, i_table_ref + 69));
        for (int i = 0; i < n; i++)
            ASSERT_EQ(memcmp(&v_recs[i], &v_ref[i], sizeof(Rec)), 0) << "record " << i;
    }
}

/* One mnemonic with 100 thousand forms: the chain is still exactly the
 * stable order. How the time grows with the table is shown by the linker
 * benchmarks, not here: a time bound would only make the suite flaky on a
 * loaded or sanitized build. */
TEST(Linker, LongChainKeepsStableOrder) {
    const int n = 100000;
    std::vector<Rec> v_recs = Table(std::vector<std::string>(n, "mov"), std::vector<int>(n, 0));
    // Records 999, 1999 and so on up to 99999 get priority 1, and all others get 0.
    for (int i = 0; i < n; i++)
        v_recs[i].i_priority = (i % 1000 == 999) ? 1 : 0;
    ASSERT_EQ(Qel64_Intel64_CsvCompiler_LinkFileRecord(v_recs.data(), n), 0);
    /* Expected: the 100 forms of priority 1 in file order, then the rest. */
    std::vector<int> v_order;
    for (int i = 999; i < n; i += 1000)
        v_order.push_back(i);
    for (int i = 0; i < n; i++)
        if (i % 1000 != 999)
            v_order.push_back(i);
    ASSERT_EQ(int(v_recs[v_order[0]].i_search), -3);
    for (size_t k = 0; k < v_order.size(); k++) {
        // The link expected at each position is the next record in v_order. Record 99999 must
        // therefore link to 0, record 998 to 1000, and the last one, 99998, must hold -1.
        int i_next = k + 1 < v_order.size() ? v_order[k + 1] : -1;
        ASSERT_EQ(int(v_recs[v_order[k]].i_link), i_next) << "chain position " << k;
        if (k > 0) {
            ASSERT_EQ(int(v_recs[v_order[k]].i_search), -1);
        }
    }
}

TEST(Linker, MillionFormsLinkSoundly) {
    const int n = 1000000;
    std::mt19937 rng(7);
    std::vector<Rec> v_recs(n);
    for (int i = 0; i < n; i++) {
        Rec &r = v_recs[i];
        memset(&r, 0, sizeof r);
        r.i_num = i;
        // 2000 names over a million records give chains of about 500 forms, and with five
        // priorities each chain holds many ties.
        snprintf(r.str_instruction, 20, "m%u", static_cast<unsigned>(rng() % 2000));
        r.i_priority = static_cast<int>(rng() % 5);
        r.i_link = -2;
        r.i_search = -2;
    }
    ASSERT_EQ(Qel64_Intel64_CsvCompiler_LinkFileRecord(v_recs.data(), n), 0);
    int i_table[69];
    ASSERT_EQ(Qel64_Intel64_CsvCompiler_CalcRecordHash(v_recs.data(), i_table, n), 0);
    // Checks the invariants instead of comparing with the reference linker, whose repeated scans
    // would take too long at this size.
    EXPECT_EQ(CheckLinks(ViewRecords(v_recs.data(), n), std::vector<int>(i_table, i_table + 69)), "");
}

/* Records as the linker leaves them: links and heads given. */
std::vector<Rec> Linked(const std::vector<std::string> &v_names, const std::vector<int> &v_priority,
                        const std::vector<int> &v_link, const std::vector<int> &v_search) {
    // All four vectors must have one element per record. The links are taken as given and not
    // checked, so the hash builder can be tested without running the linker.
    std::vector<Rec> v_recs(v_names.size());
    for (size_t i = 0; i < v_names.size(); i++) {
        memset(&v_recs[i], 0, sizeof(Rec));
        v_recs[i].i_num = static_cast<int>(i);
        memcpy(v_recs[i].str_instruction, v_names[i].data(), std::min<size_t>(20, v_names[i].size()));
        v_recs[i].i_priority = v_priority[i];
        v_recs[i].i_link = v_link[i];
        v_recs[i].i_search = v_search[i];
        // 0xEE is 238, outside the 0 to 68 that ASCII names hash to, so a record whose hash was
        // never written stands out.
        v_recs[i].b_hash = 0xEE;
    }
    return v_recs;
}

std::vector<int> Table(int *pi_table) {
    return std::vector<int>(pi_table, pi_table + 69);
}

std::vector<int> Expected(std::initializer_list<std::pair<int, int>> l_entries) {
    // Buckets that are not listed must be empty, so the comparison also catches an entry set in
    // the wrong bucket.
    std::vector<int> v_table(69, -1);
    for (auto [h, i] : l_entries)
        v_table[h] = i;
    return v_table;
}

TEST(HashBuilder, NoRecords) {
    // One element more than the table needs, as a guard. The fill value 1234 also shows whether
    // each of the 69 entries was really reset to -1.
    int i_table[70];
    for (int &i : i_table)
        i = 1234;
    EXPECT_EQ(Qel64_Intel64_CsvCompiler_CalcRecordHash(nullptr, i_table, 0), 0);
    EXPECT_EQ(Table(i_table), std::vector<int>(69, -1));
    EXPECT_EQ(i_table[69], 1234) << "wrote past the 69 entries";
}

TEST(HashBuilder, TwoChainsTwoBuckets) {
    std::vector<Rec> v_recs = Linked({"a", "b", "a", "a", "b", "a"}, {3, 1, 3, 4, 2, -1},
                                     {2, -1, 5, 0, 1, -1}, {-1, -1, -1, -3, -3, -1});
    int i_table[69];
    EXPECT_EQ(Qel64_Intel64_CsvCompiler_CalcRecordHash(v_recs.data(), i_table, 6), 0);
    // "a" is 97, and 97 % 69 is 28, so it hashes to 69 - 28 = 41; "b" hashes to 40. The entries
    // name the heads, records 3 and 4, and not the first records with those names.
    EXPECT_EQ(Table(i_table), Expected({{41, 3}, {40, 4}}));
    const int k_hash[] = {41, 40, 41, 41, 40, 41};
    // Same values as before the call: each bucket has a single head, so its -3 already serves as
    // the end mark.
    const int k_search[] = {-1, -1, -1, -3, -3, -1};
    const int k_link[] = {2, -1, 5, 0, 1, -1};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(int(v_recs[i].b_hash), k_hash[i]) << "record " << i;
        EXPECT_EQ(int(v_recs[i].i_search), k_search[i]) << "record " << i;
        EXPECT_EQ(int(v_recs[i].i_link), k_link[i]) << "i_link is not the hash builder's: record " << i;
    }
}

TEST(HashBuilder, SharedBuckets) {
    /* push and test share 35; nop, shr and rol share 12; members of a chain
     * (i_search -1) stay out of the buckets. */
    std::vector<Rec> v_recs =
        Linked({"nop", "push", "shr", "push", "test", "rol", "ret"}, {0, 1, 0, 2, 0, 0, 0},
               {-1, -1, -1, 1, -1, -1, -1}, {-3, -1, -3, -3, -3, -3, -3});
    int i_table[69];
    EXPECT_EQ(Qel64_Intel64_CsvCompiler_CalcRecordHash(v_recs.data(), i_table, 7), 0);
    // Bucket 35 starts at record 3 because record 1, also "push", is not a head. Bucket 12 runs
    // through heads 0, 2 and 5, which gives the i_search values 2, 5 and -3 below.
    EXPECT_EQ(Table(i_table), Expected({{12, 0}, {35, 3}, {14, 6}}));
    const int k_search[] = {2, -1, 5, 4, -3, -3, -3};
    const int k_hash[] = {12, 35, 12, 35, 35, 12, 14};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(int(v_recs[i].i_search), k_search[i]) << "record " << i;
        EXPECT_EQ(int(v_recs[i].b_hash), k_hash[i]) << "record " << i;
    }
}

TEST(Listing, FormatsEachField) {
    struct Case {
        int i_num;
        const char *pstr_name;
        int i_priority, i_hash, i_link, i_search;
        const char *pstr_line;
    };
    // The widths are minimums: 3 for the number and the priority, 10 for the name, 2 for the hash,
    // 4 for the link and the search value. Longer values such as 12345 or a 17-character name
    // widen the line and are not cut. The hash 240 must print as an unsigned byte.
    const Case k_cases[] = {
        {3, "a", 4, 41, 0, -3, "  3 :          a (  4 : 41)>    0 :   -3\n"},
        {2, "push", 20, 35, 0, -3, "  2 :       push ( 20 : 35)>    0 :   -3\n"},
        {0, "nop", 10, 12, -1, -1, "  0 :        nop ( 10 : 12)>   -1 :   -1\n"},
        {12345, "cmpxchg16b", -7, 0, 99999, 123, "12345 : cmpxchg16b ( -7 :  0)> 99999 :  123\n"},
        {7, "vpclmulqdq_longer", 1000, 5, -1, -1, "  7 : vpclmulqdq_longer (1000 :  5)>   -1 :   -1\n"},
        {0, "", 0, 0, -1, -3, "  0 :            (  0 :  0)>   -1 :   -3\n"},
        {1, "x", 0, 240, -1, -3, "  1 :          x (  0 : 240)>   -1 :   -3\n"},
    };
    for (const Case &c : k_cases) {
        Rec s_rec;
        memset(&s_rec, 0, sizeof s_rec);
        s_rec.i_num = c.i_num;
        memcpy(s_rec.str_instruction, c.pstr_name, strlen(c.pstr_name));
        s_rec.i_priority = c.i_priority;
        s_rec.b_hash = static_cast<Byte>(c.i_hash);
        s_rec.i_link = c.i_link;
        s_rec.i_search = c.i_search;
        char str_out[QEL64_LISTING_LINE_MAX];
        int i_len = Qel64_Intel64_CsvCompiler_FormatLinkLine(&s_rec, str_out);
        // A negative length is raised to 0, so a failed call shows as an empty string that does
        // not match, not as a huge size after the cast.
        EXPECT_EQ(std::string(str_out, static_cast<size_t>(std::max(i_len, 0))), c.pstr_line);
    }
}

TEST(Listing, TwentyByteNameStopsAtItsField) {
    Rec s_rec;
    memset(&s_rec, 0, sizeof s_rec);
    memcpy(s_rec.str_instruction, "abcdefghijklmnopqrst", 20);
    s_rec.b_option = 'Z'; /* the byte after the field: must not be printed */
    // 0x59 is the letter Y, a printable byte that would be visible in the output if the name were
    // read beyond its field.
    s_rec.i_operands = 0x595959;
    s_rec.i_link = -1;
    s_rec.i_search = -3;
    s_rec.b_hash = static_cast<Byte>(qel64test::RefHash(s_rec.str_instruction));
    char str_out[QEL64_LISTING_LINE_MAX];
    int i_len = Qel64_Intel64_CsvCompiler_FormatLinkLine(&s_rec, str_out);
    char str_expect[QEL64_LISTING_LINE_MAX];
    // The name is wider than 10 characters, so it is printed in full without padding. The hash is
    // taken from the record, which leaves the name as the point of this check.
    snprintf(str_expect, sizeof str_expect, "  0 : abcdefghijklmnopqrst (  0 : %2d)>   -1 :   -3\n",
             s_rec.b_hash);
    EXPECT_EQ(std::string(str_out, static_cast<size_t>(std::max(i_len, 0))), str_expect);
}

TEST(Listing, PrintsOneLinePerRecordInOrder) {
    std::vector<Rec> v_recs = Linked({"a", "b", "a", "a", "b", "a"}, {3, 1, 3, 4, 2, -1},
                                     {2, -1, 5, 0, 1, -1}, {-1, -1, -1, -3, -3, -1});
    int i_table[69];
    // Called for the hashes only, replacing the 0xEE filler; the table itself is not used. Each
    // bucket has one head, so the search column still shows -3 for records 3 and 4.
    Qel64_Intel64_CsvCompiler_CalcRecordHash(v_recs.data(), i_table, 6);
    testing::internal::CaptureStdout();
    int i_result = Qel64_Intel64_CsvCompiler_Debug_PrintLink(v_recs.data(), 6);
    // Pushes out text still held in the stdio buffer before the captured output is read.
    fflush(stdout);
    std::string str_out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(i_result, 0);
    EXPECT_EQ(str_out, "  0 :          a (  3 : 41)>    2 :   -1\n"
                       "  1 :          b (  1 : 40)>   -1 :   -1\n"
                       "  2 :          a (  3 : 41)>    5 :   -1\n"
                       "  3 :          a (  4 : 41)>    0 :   -3\n"
                       "  4 :          b (  2 : 40)>    1 :   -3\n"
                       "  5 :          a ( -1 : 41)>   -1 :   -1\n");
    testing::internal::CaptureStdout();
    // With a count of 0 nothing at all may be printed, not even a heading or an empty line.
    Qel64_Intel64_CsvCompiler_Debug_PrintLink(v_recs.data(), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
