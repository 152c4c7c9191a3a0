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

#include "qel64_intel64_asmfile.h"
#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbreader.h"
#include "qel64_intel64_encoder.h"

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

/* Found by fuzz_asmline's whole-source half: a symbol that a condition
 * names on a line with a block comment kept its name in the cleaned copy
 * of the line, freed at the line's end, and the report of undefined
 * symbols read it (a use after free under ASan). The input's own bytes. */
TEST(FuzzRegressions, ConditionOnALineWithABlockComment) {
    static const unsigned char b_input[] = {
        0x2e, 0x69, 0x66, 0x20, 0x6d, 0x6d, 0x30, 0x36, 0xff, 0xff, 0xff, 0x78, 0x32, 0x66, 0x5d, 0x2f, 0x2f,
        0x2a, 0x2f, 0xff, 0x31, 0x04, 0x2f, 0x6f, 0x2f, 0x2a, 0x2f, 0x5b, 0x00, 0x32, 0x66, 0x5d, 0x64, 0x65,
        0x66, 0x20, 0xe0, 0x8d, 0x9c, 0x87, 0xd4, 0xcb, 0xcb, 0xcb, 0xcb, 0xcb, 0xcb, 0xcb, 0x2f, 0xff};
    Qel64_Intel64_Encoder *p_enc = nullptr;
    ASSERT_EQ(Qel64_Intel64_Encoder_OpenDefault(&p_enc), QEL64_ENC_OK);
    const std::string str_text = ".if mm06 /* x */\n.endif\n";
    for (const std::string &str_source :
         {std::string(reinterpret_cast<const char *>(b_input), sizeof b_input), str_text}) {
        FILE *fp_errors = std::tmpfile();
        ASSERT_NE(fp_errors, nullptr);
        uint8_t *pb_output = nullptr;
        size_t i_output = 0;
        long i_errors = Qel64_Intel64_AssembleText(p_enc, str_source.data(), str_source.size(), "fuzz.s",
                                                   fp_errors, nullptr, &pb_output, &i_output);
        EXPECT_GT(i_errors, 0);
        EXPECT_EQ(pb_output, nullptr);
        std::rewind(fp_errors);
        char str_line[512] = {};
        std::string str_all;
        while (std::fgets(str_line, sizeof str_line, fp_errors) != nullptr)
            str_all += str_line;
        std::fclose(fp_errors);
        if (str_source == str_text) {
            EXPECT_NE(str_all.find("fuzz.s:1:5: error: undefined symbol 'mm06'"), std::string::npos)
                << str_all;
        }
    }
    Qel64_Intel64_Encoder_Close(p_enc);
}
