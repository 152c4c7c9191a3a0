/* fuzz_csvsource.cpp - arbitrary bytes compiled as a source table.
 *
 * The input goes through the driver's own stream path (both passes, Phase 2
 * and the database writer) over an in-memory stream. Whenever the compile
 * succeeds the database written to memory must be sound: the exact file
 * size, a record count that agrees with an independent count of the line
 * rule, the reader's open-time validation and its full invariant check, and
 * a lookup of every mnemonic that finds its own chain head. qelasm_dbtool
 * check-table reads the same bytes and must report an error line exactly
 * when the compile fails. Any broken property aborts, which libFuzzer
 * reports as a finding. */
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbreader.h"
#include "qel64_intel64_dbtool.h"

#define QEL64_FUZZ_LOOKUPS 64 /* mnemonics looked up per input */

static void Fail(const char *pstr_what, int i_value) {
    std::fprintf(stderr, "fuzz_csvsource: %s (%d)\n", pstr_what, i_value);
    std::abort();
}

/* Data lines by the line rule, counted without the library: a line ends
 * after its newline or after 511 bytes, and is a comment when its first
 * byte is '#'. */
static int CountDataLines(const uint8_t *pb_data, size_t i_size) {
    int i_count = 0;
    size_t i_pos = 0;
    while (i_pos < i_size) {
        size_t i_len = 0;
        while (i_pos + i_len < i_size && i_len < QEL64_CSV_LINE_BUFFER - 1) {
            i_len++;
            if (pb_data[i_pos + i_len - 1] == '\n')
                break;
        }
        if (pb_data[i_pos] != '#')
            i_count++;
        i_pos += i_len;
    }
    return i_count;
}

static void CheckDatabase(const Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines,
                          const int *pi_hash_start) {
    char *pstr_image = nullptr;
    size_t i_image = 0;
    FILE *fp_dest = open_memstream(&pstr_image, &i_image);
    if (fp_dest == nullptr)
        Fail("open_memstream failed", 0);
    if (Qel64_Intel64_CsvCompiler_WriteDatabase(fp_dest, p_dbrec, i_csvlines, pi_hash_start) != 0)
        Fail("writing to memory failed", i_csvlines);
    if (std::fclose(fp_dest) != 0)
        Fail("closing the memory stream failed", 0);
    if (i_image != QEL64_INTEL64DB_FIXED_SIZE + static_cast<size_t>(i_csvlines) * QEL64_INTEL64DB_RECORD_SIZE)
        Fail("file size is not 315 + 71 * N", static_cast<int>(i_image));

    Qel64_Intel64db_Reader s_db = {};
    int i_result = Qel64_Intel64_DBReader_OpenMemory(&s_db, pstr_image, i_image);
    std::free(pstr_image);
    if (i_result != QEL64_DBREADER_OK) {
        std::fprintf(stderr, "open: %s\n", Qel64_Intel64_DBReader_ResultText(i_result));
        Fail("compiled database fails validation", i_result);
    }
    if (s_db.i_records != i_csvlines)
        Fail("reader counts another number of records", s_db.i_records);

    auto *s_report =
        static_cast<Qel64_Intel64db_CheckReport *>(std::calloc(1, sizeof(Qel64_Intel64db_CheckReport)));
    if (s_report == nullptr)
        Fail("calloc failed", 0);
    i_result = Qel64_Intel64_DBReader_Check(&s_db, s_report);
    if (i_result != QEL64_DBREADER_OK) {
        char str_text[QEL64_DBREADER_FINDING_TEXT_MAX];
        for (int i = 0; i < s_report->i_kept; i++) {
            Qel64_Intel64_DBReader_FormatFinding(&s_report->s_finding[i], str_text);
            std::fprintf(stderr, "check: %s\n", str_text);
        }
        Fail("compiled database fails the full check", i_result);
    }
    std::free(s_report);

    if (Qel64_Intel64_DBReader_BuildIndex(&s_db) != QEL64_DBREADER_OK)
        Fail("no index for a sound database", 0);
    /* Every mnemonic, looked up by its stored text, leads to the chain head
     * of that mnemonic, and the chain holds the record; the bucket walk
     * finds the same head as the index. */
    for (int i_rec = 0; i_rec < i_csvlines && i_rec < QEL64_FUZZ_LOOKUPS; i_rec++) {
        char str_name[QEL64_INTEL64DB_NAME_SIZE + 1] = {};
        std::memcpy(str_name, p_dbrec[i_rec].str_instruction, QEL64_INTEL64DB_NAME_SIZE);
        if (str_name[0] == '\0')
            continue; /* the empty text is never found */
        int i_forms[QEL64_FUZZ_LOOKUPS];
        int i_count = 0;
        i_result = Qel64_Intel64_DBReader_Lookup(&s_db, str_name, i_forms, QEL64_FUZZ_LOOKUPS, &i_count);
        if (i_result != QEL64_DBREADER_OK)
            Fail("a compiled mnemonic is not found", i_rec);
        int i_walk = -1;
        if (Qel64_Intel64_DBReader_FindHeadInBucket(&s_db, str_name, &i_walk) != QEL64_DBREADER_OK ||
            i_count < 1 || i_walk != i_forms[0])
            Fail("the bucket walk finds another head than the index", i_rec);
        bool b_found = false;
        for (int i = 0; i < i_count && i < QEL64_FUZZ_LOOKUPS; i++)
            b_found = b_found || i_forms[i] == i_rec;
        if (!b_found && i_count <= QEL64_FUZZ_LOOKUPS)
            Fail("a record is missing from its mnemonic's chain", i_rec);
    }
    Qel64_Intel64_DBReader_Close(&s_db);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    /* The compiler prints its progress and listing on standard output.
     * /dev/null is opened, never created: where it is missing, a regular
     * file of that name would be made for every process on the machine. */
    int fd_null = open("/dev/null", O_WRONLY);
    if (fd_null < 0 || std::fflush(stdout) != 0 || dup2(fd_null, STDOUT_FILENO) < 0)
        Fail("cannot send standard output to /dev/null", 0);
    close(fd_null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb_data, size_t i_size) {
    static char b_empty[1];
    void *p_buffer = i_size > 0 ? const_cast<uint8_t *>(pb_data) : static_cast<void *>(b_empty);
    FILE *fp_src = fmemopen(p_buffer, i_size, "r");
    if (fp_src == nullptr)
        Fail("fmemopen failed", static_cast<int>(i_size));
    Qel64_Intel64db_FileRecord *p_dbrec = nullptr;
    int i_csvlines = -1;
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    int i_result =
        Qel64_Intel64_CsvCompiler_CompileStream(fp_src, "fuzz.csv", &p_dbrec, &i_csvlines, i_hash_start);
    std::fclose(fp_src);
    if (i_result == QEL64_COMPILE_OK) {
        if (p_dbrec == nullptr)
            Fail("success without a record array", i_csvlines);
        if (i_csvlines != CountDataLines(pb_data, i_size))
            Fail("record count disagrees with the line rule", i_csvlines);
        CheckDatabase(p_dbrec, i_csvlines, i_hash_start);
    } else if (i_result != QEL64_COMPILE_ERR_INPUT) {
        Fail("unexpected compile result", i_result);
    } else if (p_dbrec != nullptr) {
        Fail("failed compile hands out a record array", i_result);
    }
    std::free(p_dbrec);

    /* The findings go where the compiler's listing goes: to /dev/null. */
    fp_src = fmemopen(p_buffer, i_size, "r");
    if (fp_src == nullptr)
        Fail("fmemopen failed", static_cast<int>(i_size));
    long long i_errors = 0;
    int i_errno = 0;
    long long i_findings =
        Qel64_Intel64_DBTool_CheckTableStream(fp_src, "fuzz.csv", stdout, &i_errors, &i_errno);
    std::fclose(fp_src);
    if (i_findings < 0 || i_errors > i_findings)
        Fail("check-table failed on a memory stream", i_errno);
    if ((i_errors > 0) != (i_result != QEL64_COMPILE_OK))
        Fail("check-table's error lines disagree with the compile", static_cast<int>(i_errors));
    return 0;
}
