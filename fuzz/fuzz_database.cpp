/* fuzz_database.cpp - arbitrary bytes opened as a database.
 *
 * Opening validates the bytes; whatever it accepts must then survive every
 * read the library offers without going out of bounds or looping: record
 * copies at and past both ends, lookups of a few common and a few odd
 * mnemonics, every record's mnemonic and chain, the full invariant check
 * with its finding texts, and the tool's verify, lookup, dump, lint and
 * stats over the same bytes as a file. Only a sound file gets an index, and
 * indexed lookups must agree with the bucket walk. A sound database that the
 * tool writes back as a source table must compile to the very same bytes. */
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbreader.h"
#include "qel64_intel64_dbtool.h"

#define QEL64_FUZZ_FORMS 16
#define QEL64_FUZZ_HEADS 256 /* records whose chain is walked per input */

static void Fail(const char *pstr_what, int i_value) {
    std::fprintf(stderr, "fuzz_database: %s (%d)\n", pstr_what, i_value);
    std::abort();
}

/* The file the tool commands read, and where their output goes. */
static char str_dbfile[PATH_MAX];
static FILE *fp_null;

static void RemoveFile() {
    unlink(str_dbfile);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *pstr_tmp = std::getenv("TMPDIR");
    if (std::snprintf(str_dbfile, sizeof str_dbfile, "%s/qel64fuzz.XXXXXX", pstr_tmp ? pstr_tmp : "/tmp") >=
        static_cast<int>(sizeof str_dbfile))
        Fail("TMPDIR is too long", 0);
    int i_fd = mkstemp(str_dbfile);
    if (i_fd < 0)
        Fail("cannot create the database file", 0);
    close(i_fd);
    std::atexit(RemoveFile);
    /* The compile of the round trip prints its listing on standard output.
     * /dev/null is opened, never created: where it is missing, a regular
     * file of that name would be made for every process on the machine. */
    int fd_null = open("/dev/null", O_WRONLY);
    fp_null = fd_null >= 0 ? fdopen(fd_null, "w") : nullptr;
    if (fp_null == nullptr || std::fflush(stdout) != 0 || dup2(fd_null, STDOUT_FILENO) < 0)
        Fail("cannot open /dev/null", 0);
    return 0;
}

static void RunTool(const uint8_t *pb_data, size_t i_size) {
    FILE *fp_file = std::fopen(str_dbfile, "wb");
    if (fp_file == nullptr || std::fwrite(pb_data, 1, i_size, fp_file) != i_size || std::fclose(fp_file) != 0)
        Fail("cannot write the database file", 0);
    for (int i_format : {QEL64_DBTOOL_DUMP_TABLE, QEL64_DBTOOL_DUMP_CSV, QEL64_DBTOOL_DUMP_JSON}) {
        int i_status = Qel64_Intel64_DBTool_Dump(str_dbfile, i_format, fp_null, fp_null);
        if (i_status != QEL64_DBTOOL_OK && i_status != QEL64_DBTOOL_ERR_FILE)
            Fail("dump gives an unknown status", i_status);
    }
    Qel64_Intel64_DBTool_Verify(str_dbfile, fp_null, fp_null);
    Qel64_Intel64_DBTool_Lint(str_dbfile, fp_null, fp_null);
    Qel64_Intel64_DBTool_Stats(str_dbfile, fp_null, fp_null);
    char str_push[] = "push", str_upper[] = "MOV", str_long[] = "aaaaaaaaaaaaaaaaaaaaa", str_empty[] = "";
    char *pstr_names[] = {str_push, str_upper, str_long, str_empty};
    Qel64_Intel64_DBTool_Lookup(str_dbfile, 4, pstr_names, fp_null, fp_null);
    /* A file has no difference from itself. */
    int i_status = Qel64_Intel64_DBTool_Diff(str_dbfile, str_dbfile, fp_null, fp_null);
    if (i_status != QEL64_DBTOOL_OK && i_status != QEL64_DBTOOL_ERR_FILE)
        Fail("diff finds a file unlike itself", i_status);
}

/* A sound database written back as a source table compiles to itself. */
static void RoundTrip(const Qel64_Intel64db_Reader *p_db, const uint8_t *pb_data, size_t i_size) {
    char *pstr_csv = nullptr;
    size_t i_csv = 0;
    FILE *fp_csv = open_memstream(&pstr_csv, &i_csv);
    if (fp_csv == nullptr)
        Fail("open_memstream failed", 0);
    int i_status = Qel64_Intel64_DBTool_WriteCsv(p_db, "fuzz.db", fp_csv, fp_null);
    std::fclose(fp_csv);
    if (i_status != QEL64_DBTOOL_OK) {
        std::free(pstr_csv);
        return;
    }
    FILE *fp_src = fmemopen(pstr_csv, i_csv, "r");
    if (fp_src == nullptr)
        Fail("fmemopen failed", 0);
    Qel64_Intel64db_FileRecord *p_dbrec = nullptr;
    int i_csvlines = 0;
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    int i_result =
        Qel64_Intel64_CsvCompiler_CompileStream(fp_src, "fuzz.csv", &p_dbrec, &i_csvlines, i_hash_start);
    std::fclose(fp_src);
    std::free(pstr_csv);
    if (i_result != QEL64_COMPILE_OK)
        Fail("the written source table does not compile", i_result);
    char *pstr_image = nullptr;
    size_t i_image = 0;
    FILE *fp_dest = open_memstream(&pstr_image, &i_image);
    if (fp_dest == nullptr ||
        Qel64_Intel64_CsvCompiler_WriteDatabase(fp_dest, p_dbrec, i_csvlines, i_hash_start) != 0)
        Fail("writing to memory failed", 0);
    std::fclose(fp_dest);
    std::free(p_dbrec);
    if (i_image != i_size || std::memcmp(pstr_image, pb_data, i_size) != 0)
        Fail("the written source table compiles to other bytes", static_cast<int>(i_image));
    std::free(pstr_image);
}

static const char *const s_mnemonics[] = {
    "mov",  "push",     "nop", "add", "jmp", "MOV", "", "a", "aaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaa",
    "\x80", "\xff\xfe",
};

static void LookUp(const Qel64_Intel64db_Reader *p_db, const char *pstr_mnemonic) {
    int i_forms[QEL64_FUZZ_FORMS];
    int i_count = -1;
    int i_result = Qel64_Intel64_DBReader_Lookup(p_db, pstr_mnemonic, i_forms, QEL64_FUZZ_FORMS, &i_count);
    if (i_result != QEL64_DBREADER_OK)
        return;
    if (i_count < 1 || i_count > p_db->i_records)
        Fail("lookup gives a form count out of range", i_count);
    for (int i = 0; i < i_count && i < QEL64_FUZZ_FORMS; i++) {
        if (i_forms[i] < 0 || i_forms[i] >= p_db->i_records)
            Fail("lookup gives a record index out of range", i_forms[i]);
    }
}

/* With the index built, FindHead must give what the format's bucket walk
 * gives, for the odd texts and for every record's own name. */
static void CompareOne(const Qel64_Intel64db_Reader *p_db, const char *pstr_mnemonic) {
    int i_walk = -7, i_indexed = -7;
    int i_walk_result = Qel64_Intel64_DBReader_FindHeadInBucket(p_db, pstr_mnemonic, &i_walk);
    int i_indexed_result = Qel64_Intel64_DBReader_FindHead(p_db, pstr_mnemonic, &i_indexed);
    if (i_walk_result != i_indexed_result || (i_walk_result == QEL64_DBREADER_OK && i_walk != i_indexed))
        Fail("indexed lookup differs from the bucket walk", i_walk_result);
}

static void CompareIndex(const Qel64_Intel64db_Reader *p_db) {
    for (const char *pstr_mnemonic : s_mnemonics)
        CompareOne(p_db, pstr_mnemonic);
    for (int i_rec = 0; i_rec < p_db->i_records && i_rec < QEL64_FUZZ_HEADS; i_rec++) {
        Qel64_Intel64db_FileRecord s_rec;
        Qel64_Intel64_DBReader_GetRecord(p_db, i_rec, &s_rec);
        char str_name[QEL64_INTEL64DB_NAME_SIZE + 2] = {};
        std::memcpy(str_name, s_rec.str_instruction, QEL64_INTEL64DB_NAME_SIZE);
        CompareOne(p_db, str_name);
        /* The same name in upper case, and one byte longer. */
        for (char *pstr_pos = str_name; *pstr_pos != '\0'; pstr_pos++)
            if (*pstr_pos >= 'a' && *pstr_pos <= 'z')
                *pstr_pos = static_cast<char>(*pstr_pos - 'a' + 'A');
        CompareOne(p_db, str_name);
        str_name[std::strlen(str_name)] = 'x';
        CompareOne(p_db, str_name);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb_data, size_t i_size) {
    Qel64_Intel64db_Reader s_db = {};
    int i_result = Qel64_Intel64_DBReader_OpenMemory(&s_db, pb_data, i_size);
    if (Qel64_Intel64_DBReader_ResultText(i_result) == nullptr)
        Fail("result without a text", i_result);
    if (i_result != QEL64_DBREADER_OK) {
        if (s_db.pb_data != nullptr)
            Fail("failed open leaves a buffer", i_result);
        Qel64_Intel64_DBReader_Close(&s_db);
        return 0;
    }
    if (i_size !=
        QEL64_INTEL64DB_FIXED_SIZE + static_cast<size_t>(s_db.i_records) * QEL64_INTEL64DB_RECORD_SIZE)
        Fail("accepted a file of the wrong size", static_cast<int>(i_size));

    Qel64_Intel64db_FileRecord s_rec;
    if (Qel64_Intel64_DBReader_GetRecord(&s_db, -1, &s_rec) == QEL64_DBREADER_OK)
        Fail("record -1 is handed out", -1);
    if (Qel64_Intel64_DBReader_GetRecord(&s_db, s_db.i_records, &s_rec) == QEL64_DBREADER_OK)
        Fail("record N is handed out", s_db.i_records);

    for (const char *pstr_mnemonic : s_mnemonics)
        LookUp(&s_db, pstr_mnemonic);
    for (int i_rec = 0; i_rec < s_db.i_records && i_rec < QEL64_FUZZ_HEADS; i_rec++) {
        if (Qel64_Intel64_DBReader_GetRecord(&s_db, i_rec, &s_rec) != QEL64_DBREADER_OK)
            Fail("a record in range is refused", i_rec);
        char str_name[QEL64_INTEL64DB_NAME_SIZE + 1] = {};
        std::memcpy(str_name, s_rec.str_instruction, QEL64_INTEL64DB_NAME_SIZE);
        LookUp(&s_db, str_name);
        int i_count = -1;
        i_result = Qel64_Intel64_DBReader_ChainForms(&s_db, i_rec, nullptr, 0, &i_count);
        if (i_result == QEL64_DBREADER_OK && (i_count < 1 || i_count > s_db.i_records))
            Fail("chain walk gives a form count out of range", i_count);
    }

    auto *s_report =
        static_cast<Qel64_Intel64db_CheckReport *>(std::calloc(1, sizeof(Qel64_Intel64db_CheckReport)));
    if (s_report == nullptr)
        Fail("calloc failed", 0);
    i_result = Qel64_Intel64_DBReader_Check(&s_db, s_report);
    if ((i_result == QEL64_DBREADER_OK) != (s_report->i_findings == 0))
        Fail("check result and findings disagree", i_result);
    bool b_sound = i_result == QEL64_DBREADER_OK;
    if (s_report->i_kept < 0 || s_report->i_kept > QEL64_DBREADER_FINDINGS_MAX ||
        s_report->i_kept > s_report->i_findings)
        Fail("check keeps a wrong number of findings", s_report->i_kept);
    char str_text[QEL64_DBREADER_FINDING_TEXT_MAX];
    for (int i = 0; i < s_report->i_kept; i++) {
        int i_len = Qel64_Intel64_DBReader_FormatFinding(&s_report->s_finding[i], str_text);
        if (i_len < 0 || i_len >= QEL64_DBREADER_FINDING_TEXT_MAX ||
            std::strlen(str_text) != static_cast<size_t>(i_len))
            Fail("finding text of a wrong length", i_len);
    }
    std::free(s_report);
    i_result = Qel64_Intel64_DBReader_BuildIndex(&s_db);
    if ((i_result == QEL64_DBREADER_OK) != b_sound)
        Fail("index built over an unsound file, or refused for a sound one", i_result);
    if (b_sound) {
        CompareIndex(&s_db);
        RoundTrip(&s_db, pb_data, i_size);
    }
    Qel64_Intel64_DBReader_Close(&s_db);
    RunTool(pb_data, i_size);
    return 0;
}
