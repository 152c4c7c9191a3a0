/* test_fuzz_regressions.cpp - inputs the fuzz targets found faults with,
 * kept inline and run through the same library calls as the target that
 * found them. Under the sanitizer build a fault shows up as an abort of the
 * test; in every build the results are checked too. */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbreader.h"

namespace {

struct Compiled {
    int i_result = -1;
    int i_csvlines = -1;
    Qel64_Intel64db_FileRecord *p_dbrec = nullptr;
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE] = {};
};

/* fuzz_csvsource's path: the bytes as an in-memory source through Phase 1
 * and Phase 2, standard output sent to /dev/null. */
Compiled CompileBytes(const std::string &str_bytes) {
    Compiled s_out;
    FILE *fp_src = fmemopen(const_cast<char *>(str_bytes.data()), str_bytes.size(), "r");
    if (fp_src == nullptr)
        return s_out;
    std::fflush(stdout);
    int i_saved = dup(STDOUT_FILENO);
    int i_null = open("/dev/null", O_WRONLY);
    dup2(i_null, STDOUT_FILENO);
    close(i_null);
    s_out.i_result = Qel64_Intel64_CsvCompiler_CompileStream(fp_src, "fuzz.csv", &s_out.p_dbrec,
                                                             &s_out.i_csvlines, s_out.i_hash_start);
    std::fflush(stdout);
    dup2(i_saved, STDOUT_FILENO);
    close(i_saved);
    std::fclose(fp_src);
    return s_out;
}

} // namespace

/* Found by both targets on their first seeds: every operand code was stored
 * through a Word pointer to a field of the packed record (w_desttype at
 * offset 43 and the five after it), a misaligned store that UBSan reports as
 * undefined behaviour. Crash input of fuzz_csvsource (a line whose last
 * operand size is missing), and the NOP line whose six "-" keywords must
 * still give 0x81FF and 0x00FF. */
TEST(FuzzRegressions, OperandCodesStoredIntoThePackedRecord) {
    Compiled s_short = CompileBytes("1,0,0,1,90,0,0,-1,-1,-1,0,0,NOP,0,0,-,-,-,-,-\n");
    EXPECT_EQ(s_short.i_result, QEL64_COMPILE_ERR_INPUT);
    EXPECT_EQ(s_short.p_dbrec, nullptr);

    Compiled s_nop = CompileBytes("1,0,0,1,90,0,0,-1,-1,-1,0,0,NOP,0,0,-,-,-,-,-,-,+,10,-,x\n");
    ASSERT_EQ(s_nop.i_result, QEL64_COMPILE_OK);
    ASSERT_EQ(s_nop.i_csvlines, 1);
    Byte b_rec[sizeof(Qel64_Intel64db_FileRecord)];
    std::memcpy(b_rec, s_nop.p_dbrec, sizeof b_rec);
    for (int i_field = 0; i_field < 6; i_field++) {
        unsigned i_code = b_rec[43 + 2 * i_field] | (b_rec[44 + 2 * i_field] << 8);
        EXPECT_EQ(i_code, i_field % 2 == 0 ? 0x81FFu : 0x00FFu) << "operand field " << i_field;
    }
    std::free(s_nop.p_dbrec);
}
