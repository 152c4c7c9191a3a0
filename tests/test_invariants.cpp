/* test_invariants.cpp - the database invariant checker, and tests showing
 * that it rejects each kind of broken database. */
#include "test_invariants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "test_support.h"

namespace qel64test {

// The factor 137 is 2 * 69 - 1, so modulo 69 each byte counts as its negative: "a" gives 97 * 137
// = 13289 = 192 * 69 + 41, hence 41. Bytes are read as signed char whatever the platform's plain
// char is, so a high byte can make the result negative. Twenty bytes keep the sum far inside int.
int RefHash(const char *pstr_value) {
    int i_sum = 0;
    for (int i = 0; i < 20 && pstr_value[i] != 0; i++)
        i_sum += static_cast<signed char>(pstr_value[i]) * 137;
    return i_sum % 69;
}

// The name field has 20 bytes and no terminating zero when the name fills it, so the length is
// bounded here rather than left to the string constructor.
static std::string NameOf(const char *pstr_field) {
    size_t i_len = 0;
    while (i_len < 20 && pstr_field[i_len] != 0)
        i_len++;
    return std::string(pstr_field, i_len);
}

// Reduces records to the fields the link rules need, so in-memory records and a file image go
// through the same CheckLinks. p_dbrec must hold at least i_csvlines records; a count of 0 gives
// an empty view.
std::vector<LinkView> ViewRecords(const Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines) {
    std::vector<LinkView> v_out;
    for (int i = 0; i < i_csvlines; i++)
        v_out.push_back({p_dbrec[i].i_num, NameOf(p_dbrec[i].str_instruction), p_dbrec[i].i_priority,
                         p_dbrec[i].i_link, p_dbrec[i].i_search, p_dbrec[i].b_hash});
    return v_out;
}

// Rebuilds the expected chains and buckets from names, priorities and record order alone, then
// compares the stored links with them. Returns "" when every rule holds, else one line per fault.
std::string CheckLinks(const std::vector<LinkView> &v_records, const std::vector<int> &v_table) {
    std::ostringstream out;
    int i_faults = 0;
    auto fault = [&](const std::string &str_text) {
        // Counting goes on past 40 while the text stops, so 45 faults print 40 lines and then "...
        // 5 more".
        if (i_faults++ < 40)
            out << str_text << "\n";
    };
    const int n = static_cast<int>(v_records.size());
    auto in_range = [n](int i) { return i >= 0 && i < n; };

    if (v_table.size() != 69)
        fault("hash-start table has " + std::to_string(v_table.size()) + " entries");

    std::map<std::string, std::vector<int>> m_forms; /* mnemonic -> indexes, rising */
    for (int i = 0; i < n; i++) {
        const LinkView &r = v_records[i];
        std::string at = "record " + std::to_string(i) + ": ";
        if (r.i_num != i)
            fault(at + "i_num " + std::to_string(r.i_num));
        // A -2 also fails the range test below, so it is reported twice, first under this clearer
        // message.
        if (r.i_link == -2 || r.i_search == -2)
            fault(at + "-2 left in a link field");
        if (r.i_link != -1 && !in_range(r.i_link))
            fault(at + "i_link " + std::to_string(r.i_link) + " out of range");
        // In i_search, -1 marks a record that is not the head of its mnemonic, -3 the last head of
        // a bucket, and an index the next head in the same bucket.
        if (r.i_search != -1 && r.i_search != -3 && !in_range(r.i_search))
            fault(at + "i_search " + std::to_string(r.i_search) + " out of range");
        int i_hash = RefHash(r.str_name.c_str());
        if (r.i_hash != i_hash)
            fault(at + "b_hash " + std::to_string(r.i_hash) + ", expected " + std::to_string(i_hash));
        m_forms[r.str_name].push_back(i);
    }

    std::map<int, std::vector<int>> m_bucket_heads; /* hash -> head indexes, rising */
    for (const auto &[str_name, v_forms] : m_forms) {
        std::string at = "mnemonic '" + str_name + "': ";
        std::vector<int> v_heads;
        // Heads are recognised by i_search alone; i_link is no help, since the last record of a
        // chain and a lone head both hold -1 there.
        for (int i : v_forms)
            if (v_records[i].i_search != -1)
                v_heads.push_back(i);
        if (v_heads.size() != 1) {
            fault(at + std::to_string(v_heads.size()) + " heads");
            // Without a single head there is no chain to follow. The mnemonic then also stays out
            // of m_bucket_heads, so its bucket may report a follow-on fault.
            continue;
        }
        /* Expected chain: stable sort by falling priority. */
        std::vector<int> v_expect(v_forms);
        // v_forms rises by index, so stability keeps equal priorities in record order: priorities
        // 3, 3, 4, -1 at records 0, 2, 3, 5 give 3, 0, 2, 5.
        std::stable_sort(v_expect.begin(), v_expect.end(),
                         [&](int a, int b) { return v_records[a].i_priority > v_records[b].i_priority; });
        if (v_heads[0] != v_expect[0])
            fault(at + "head " + std::to_string(v_heads[0]) + ", expected " + std::to_string(v_expect[0]));
        std::vector<int> v_chain;
        int i_at = v_heads[0];
        // The size limit ends a looping chain after n + 1 steps; i_at then still holds an index,
        // which the -1 test below reports.
        while (i_at >= 0 && in_range(i_at) && static_cast<int>(v_chain.size()) <= n) {
            v_chain.push_back(i_at);
            i_at = v_records[i_at].i_link;
        }
        if (i_at != -1)
            fault(at + "chain does not end at -1 (ends at " + std::to_string(i_at) + ")");
        if (v_chain != v_expect) {
            std::string str_got, str_want;
            for (int i : v_chain)
                str_got += " " + std::to_string(i);
            for (int i : v_expect)
                str_want += " " + std::to_string(i);
            fault(at + "chain" + str_got + ", expected" + str_want);
        }
        // Filed under the recomputed hash, not the stored one, so a wrong b_hash does not upset
        // the bucket check.
        m_bucket_heads[RefHash(str_name.c_str())].push_back(v_heads[0]);
    }

    // The second bound keeps a table that is too short, already reported above, from being read
    // past its end.
    for (int h = 0; h < 69 && h < static_cast<int>(v_table.size()); h++) {
        std::string at = "bucket " + std::to_string(h) + ": ";
        auto it = m_bucket_heads.find(h);
        if (it == m_bucket_heads.end()) {
            if (v_table[h] != -1)
                fault(at + "entry " + std::to_string(v_table[h]) + ", expected -1");
            continue;
        }
        std::vector<int> v_heads = it->second;
        // Heads were added in name order, as the map yields them, while a bucket must run by
        // rising index.
        std::sort(v_heads.begin(), v_heads.end());
        if (v_table[h] != v_heads[0])
            fault(at + "entry " + std::to_string(v_table[h]) + ", expected " + std::to_string(v_heads[0]));
        std::vector<int> v_walk;
        int i_at = v_table[h];
        int i_last = -1;
        // Bounded like the chain walk, so heads linked in a circle cannot hang the check.
        while (in_range(i_at) && static_cast<int>(v_walk.size()) <= n) {
            v_walk.push_back(i_at);
            i_last = i_at;
            i_at = v_records[i_at].i_search;
        }
        if (i_at != -3 || (i_last >= 0 && v_records[i_last].i_search != -3))
            fault(at + "bucket does not end at -3 (ends at " + std::to_string(i_at) + ")");
        if (v_walk != v_heads)
            fault(at + "walk does not visit its heads by rising index");
    }
    if (i_faults > 40)
        out << "... " << (i_faults - 40) << " more\n";
    return out.str();
}

// The image is a 39-byte header, N records of 71 bytes and 69 four-byte table entries (276 bytes),
// which makes 315 + 71 * N. A wrong size returns at once, because the offsets below rely on it.
std::string CheckDatabaseImage(const std::string &str_image) {
    if (str_image.size() < 315 || (str_image.size() - 315) % 71 != 0)
        return "file size " + std::to_string(str_image.size()) + " is not 315 + 71 * N\n";
    const size_t n = (str_image.size() - 315) / 71;
    std::string str_faults;
    // Bytes 37 and 38 hold the record count, so they are left out here and compared separately.
    if (str_image.compare(0, 37, qel64dbimage::HeaderBytes(0), 0, 37) != 0)
        str_faults += "header bytes 0 to 36 differ\n";
    // The count field has 16 bits and holds N modulo 65536: 65537 records are stored as 1. The
    // loop below therefore takes its count from the file size.
    if (U16At(str_image, 37) != (n & 0xFFFF))
        str_faults +=
            "w_lines " + std::to_string(U16At(str_image, 37)) + " for " + std::to_string(n) + " records\n";
    std::vector<LinkView> v_records;
    for (size_t k = 0; k < n; k++) {
        size_t o = 39 + 71 * k;
        LinkView r;
        r.i_num = I32At(str_image, o + 0);
        r.str_name = NameOf(str_image.data() + o + 18);
        r.i_priority = I32At(str_image, o + 56);
        r.i_link = I32At(str_image, o + 62);
        r.i_search = I32At(str_image, o + 66);
        r.i_hash = static_cast<unsigned char>(str_image[o + 70]);
        v_records.push_back(r);
    }
    std::vector<int> v_table;
    for (int h = 0; h < 69; h++)
        v_table.push_back(I32At(str_image, 39 + 71 * n + 4 * static_cast<size_t>(h)));
    return str_faults + CheckLinks(v_records, v_table);
}

} // namespace qel64test

namespace {

using qel64test::CheckDatabaseImage;
using qel64test::CheckLinks;
using qel64test::LinkView;

/* a, b, a, a, b, a with priorities 3, 1, 3, 4, 2, -1, linked and hashed:
 * chain a 3, 0, 2, 5 (hash 41), chain b 4, 1 (hash 40). */
std::vector<LinkView> GoodSet() {
    // Fields run number, name, priority, link, search, hash. Records 3 and 4 are each the only
    // head in their bucket, hence -3.
    return {{0, "a", 3, 2, -1, 41}, {1, "b", 1, -1, -1, 40}, {2, "a", 3, 5, -1, 41},
            {3, "a", 4, 0, -3, 41}, {4, "b", 2, 1, -3, 40},  {5, "a", -1, -1, -1, 41}};
}

std::vector<int> GoodTable() {
    std::vector<int> v_table(69, -1);
    v_table[41] = 3;
    v_table[40] = 4;
    return v_table;
}

TEST(InvariantChecker, AcceptsAWholeDatabase) {
    EXPECT_EQ(CheckLinks(GoodSet(), GoodTable()), "");
    EXPECT_EQ(CheckLinks({}, std::vector<int>(69, -1)), "");
}

TEST(InvariantChecker, RejectsEachBrokenInvariant) {
    struct Case {
        const char *pstr_what;
        int i_record; /* record to change, or -1 for the table */
        int i_field;  /* 0 link, 1 search, 2 hash, 3 priority, 4 num; table: entry index */
        int i_value;
    };
    // Each row breaks one value. Raising record 0 to priority 4, for example, ties it with record
    // 3, and the lower index should then lead the chain.
    const Case k_cases[] = {
        {"-2 left in i_link", 5, 0, -2},
        {"-2 left in i_search", 1, 1, -2},
        {"chain cut short", 2, 0, -1},
        {"chain loops", 5, 0, 3},
        {"two heads of a", 0, 1, -3},
        {"no head of b", 4, 1, -1},
        {"wrong hash on a member", 5, 2, 40},
        {"priority order broken", 5, 3, 9},
        {"equal priorities out of file order", 0, 3, 4},
        {"i_num differs from index", 2, 4, 7},
        {"bucket entry not the head", -1, 41, 0},
        {"empty bucket entry set", -1, 12, 3},
        {"bucket entry missing", -1, 40, -1},
    };
    for (const Case &c : k_cases) {
        // Fresh copies for each row, so that a fault comes from that row's change alone.
        std::vector<LinkView> v_records = GoodSet();
        std::vector<int> v_table = GoodTable();
        if (c.i_record < 0) {
            v_table[c.i_field] = c.i_value;
        } else {
            LinkView &r = v_records[c.i_record];
            // The order must match the numbering given at i_field.
            int *pi_field[] = {&r.i_link, &r.i_search, &r.i_hash, &r.i_priority, &r.i_num};
            *pi_field[c.i_field] = c.i_value;
        }
        EXPECT_NE(CheckLinks(v_records, v_table), "") << c.pstr_what;
    }
}

TEST(InvariantChecker, RejectsBucketChainFaults) {
    /* push (35) at 0 and test (35) at 1: entry 35 = 0, 0 -> 1 -> -3. */
    std::vector<LinkView> v_records = {{0, "push", 0, -1, 1, 35}, {1, "test", 0, -1, -3, 35}};
    std::vector<int> v_table(69, -1);
    v_table[35] = 0;
    EXPECT_EQ(CheckLinks(v_records, v_table), "");
    std::vector<LinkView> v_unchained = v_records;
    v_unchained[0].i_search = -3; /* second head unreachable */
    EXPECT_NE(CheckLinks(v_unchained, v_table), "");
    // Both heads are still reached and the walk ends at -3; only the order 1, 0 is wrong.
    std::vector<LinkView> v_falling = v_records;
    v_falling[0].i_search = -3;
    v_falling[1].i_search = 0;
    std::vector<int> v_table_falling = v_table;
    v_table_falling[35] = 1; /* falling index order */
    EXPECT_NE(CheckLinks(v_falling, v_table_falling), "");
}

TEST(InvariantChecker, RejectsImageSizeAndHeaderFaults) {
    // 276 bytes of 0xff are 69 entries of -1, the table of a database without records.
    std::string str_empty = qel64dbimage::HeaderBytes(0) + std::string(276, '\xff');
    EXPECT_EQ(CheckDatabaseImage(str_empty), "");
    EXPECT_NE(CheckDatabaseImage(str_empty.substr(0, 314)), "");
    // 70 extra bytes are one short of a record.
    EXPECT_NE(CheckDatabaseImage(str_empty + std::string(70, '\0')), "");
    std::string str_lines = str_empty;
    str_lines[37] = 1;
    EXPECT_NE(CheckDatabaseImage(str_lines), "");
    std::string str_magic = str_empty;
    str_magic[15] = ' ';
    EXPECT_NE(CheckDatabaseImage(str_magic), "");
}

} // namespace
