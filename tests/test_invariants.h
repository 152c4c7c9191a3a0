/* test_invariants.h - checks that a compiled instruction database is whole,
 * and the reference model of Phase 2 that generated tables are compared with.
 *
 * The checker reads a database image by the format's own offsets, not through
 * the library's structs, so a layout fault in the structs shows up here too. */
#ifndef QEL64_TEST_INVARIANTS_H
#define QEL64_TEST_INVARIANTS_H

#include <string>
#include <vector>

#include "qel64_intel64_dbfile.h"

namespace qel64test {

/* The fields of one record that Phase 2 is about. */
struct LinkView {
    int i_num;
    std::string str_name; /* str_instruction up to its first zero, at most 20 bytes */
    int i_priority;
    int i_link;
    int i_search;
    int i_hash; /* b_hash, 0 to 255 */
};

/* Mnemonic hash computed independently: signed byte sum times 137, truncating
 * remainder by 69, over at most 20 bytes up to the first zero. */
int RefHash(const char *pstr_value);

/* Checks a linked and hashed record set. Returns "" when every invariant
 * holds, else one line per fault found (at most a few dozen):
 * no -2 left; i_num equals the index; one head per distinct mnemonic; each
 * chain visits all forms of its mnemonic once by falling priority, equal
 * priorities by rising index, ending at -1; each non-head holds -1 in
 * i_search; every b_hash is the hash of its mnemonic; each table entry is the
 * smallest head of its bucket or -1; each bucket visits its heads by rising
 * index and ends at -3. */
std::string CheckLinks(const std::vector<LinkView> &v_records, const std::vector<int> &v_table);

/* Checks a whole database image: size 315 + 71 * N, the header bytes
 * (w_lines = N mod 2^16), then CheckLinks over its records and its table. */
std::string CheckDatabaseImage(const std::string &str_image);

/* Views of records held in memory. */
std::vector<LinkView> ViewRecords(const Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines);

/* Reference model of Phase 2, transcribed step by step from the format's
 * definition (quadratic, for tests only). Defined in test_linker.cpp. */
void RefLinkFileRecord(Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines);
void RefCalcRecordHash(Qel64_Intel64db_FileRecord *p_dbrec, int *pi_hash_start, int i_csvlines);

} // namespace qel64test

#endif
