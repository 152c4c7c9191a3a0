/* bench_common.h - table making and output silencing shared by the
 * benchmark programs. */
#ifndef QEL64_BENCH_COMMON_H
#define QEL64_BENCH_COMMON_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gen_table.h"
#include "qel64_intel64_csvcompiler.h"

/* Sends standard output to /dev/null while it lives: the compile steps print
 * their progress and listing there, and the benchmark's own report must stay
 * readable. */
struct Qel64_BenchQuiet {
    int i_saved;
    Qel64_BenchQuiet() {
        std::fflush(stdout);
        i_saved = dup(STDOUT_FILENO);
        int i_null = open("/dev/null", O_WRONLY);
        dup2(i_null, STDOUT_FILENO);
        close(i_null);
    }
    ~Qel64_BenchQuiet() {
        std::fflush(stdout);
        dup2(i_saved, STDOUT_FILENO);
        close(i_saved);
    }
};

/* The generated table text of i_forms forms over i_mnemonics names, made
 * once per shape. */
inline const std::string &BenchTable(long i_forms, int i_mnemonics) {
    static std::map<std::pair<long, int>, std::string> s_tables;
    auto s_key = std::make_pair(i_forms, i_mnemonics);
    auto p_found = s_tables.find(s_key);
    if (p_found != s_tables.end())
        return p_found->second;
    char *pstr_text = nullptr;
    size_t i_size = 0;
    FILE *fp_mem = open_memstream(&pstr_text, &i_size);
    if (fp_mem == nullptr || Qel64_Bench_GenerateTable(fp_mem, i_forms, i_mnemonics, 1) != 0) {
        std::fprintf(stderr, "cannot generate a table of %ld forms\n", i_forms);
        std::exit(1);
    }
    std::fclose(fp_mem);
    std::string &s_text = s_tables[s_key];
    s_text.assign(pstr_text, i_size);
    std::free(pstr_text);
    return s_text;
}

/* A read-only stream over a table text. */
inline FILE *BenchOpenText(const std::string &s_text) {
    FILE *fp_src = fmemopen(const_cast<char *>(s_text.data()), s_text.size(), "r");
    if (fp_src == nullptr) {
        std::perror("fmemopen");
        std::exit(1);
    }
    return fp_src;
}

/* The records of a table text as Phase 1 leaves them (links at -2). */
inline std::vector<Qel64_Intel64db_FileRecord> BenchRecordsOf(const std::string &s_text) {
    FILE *fp_src = BenchOpenText(s_text);
    int i_lines;
    {
        Qel64_BenchQuiet s_quiet;
        i_lines = Qel64_Intel64_GetCsvLines(fp_src);
    }
    std::vector<Qel64_Intel64db_FileRecord> s_records(static_cast<size_t>(i_lines > 0 ? i_lines : 0));
    std::memset(s_records.data(), 0, s_records.size() * sizeof(Qel64_Intel64db_FileRecord));
    if (i_lines < 0 ||
        Qel64_Intel64_CsvCompiler_ReadCSVRecordFrom(s_records.data(), fp_src, i_lines, "bench") != 0) {
        std::fprintf(stderr, "a benchmark table does not read\n");
        std::exit(1);
    }
    std::fclose(fp_src);
    return s_records;
}

inline std::vector<Qel64_Intel64db_FileRecord> BenchRecords(long i_forms, int i_mnemonics) {
    return BenchRecordsOf(BenchTable(i_forms, i_mnemonics));
}

/* The whole text of a file, or an exit when it cannot be read. */
inline std::string BenchReadFile(const char *pstr_path) {
    FILE *fp_src = std::fopen(pstr_path, "rb");
    if (fp_src == nullptr) {
        std::perror(pstr_path);
        std::exit(1);
    }
    std::string s_text;
    char str_chunk[1 << 16];
    size_t i_got;
    while ((i_got = std::fread(str_chunk, 1, sizeof str_chunk, fp_src)) > 0)
        s_text.append(str_chunk, i_got);
    std::fclose(fp_src);
    return s_text;
}

#endif
