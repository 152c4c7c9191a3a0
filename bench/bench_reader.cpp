/* bench_reader.cpp - the cost of finding a mnemonic's chain head in a
 * compiled database, in one run: the reader's lookup, a plain walk of the
 * 69 buckets written out here, and a std::unordered_map over the chain heads
 * as the yardstick. Every mnemonic of the table is looked up once per
 * iteration; the "per_lookup" counter is the time of one lookup. The
 * reader's index is built, so FindHead is its one-probe lookup. */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench_common.h"
#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbcommon.h"
#include "qel64_intel64_dbreader.h"

namespace {

/* An open database and the lower-case names of its chain heads. */
struct Qel64_BenchDatabase {
    std::vector<Byte> s_bytes;
    Qel64_Intel64db_Reader s_reader;
    std::vector<std::string> s_names;
};

/* The database of a generated table, or with i_forms 0 of the shipped one. */
const Qel64_BenchDatabase &BenchDatabase(long i_forms, int i_mnemonics) {
    static std::map<std::pair<long, int>, Qel64_BenchDatabase> s_databases;
    auto s_key = std::make_pair(i_forms, i_mnemonics);
    auto p_found = s_databases.find(s_key);
    if (p_found != s_databases.end())
        return p_found->second;
    Qel64_BenchDatabase &s_db = s_databases[s_key];
    std::vector<Qel64_Intel64db_FileRecord> s_records =
        i_forms == 0 ? BenchRecordsOf(BenchReadFile(QEL64_SOURCE_DIR "/tables/intel64.csv"))
                     : BenchRecords(i_forms, i_mnemonics);
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    int i_count = static_cast<int>(s_records.size());
    Qel64_Intel64_CsvCompiler_LinkFileRecord(s_records.data(), i_count);
    Qel64_Intel64_CsvCompiler_CalcRecordHash(s_records.data(), i_hash_start, i_count);
    char *pstr_file = nullptr;
    size_t i_size = 0;
    FILE *fp_mem = open_memstream(&pstr_file, &i_size);
    Qel64_Intel64_CsvCompiler_WriteDatabase(fp_mem, s_records.data(), i_count, i_hash_start);
    std::fclose(fp_mem);
    s_db.s_bytes.assign(pstr_file, pstr_file + i_size);
    std::free(pstr_file);
    if (Qel64_Intel64_DBReader_OpenMemory(&s_db.s_reader, s_db.s_bytes.data(), s_db.s_bytes.size()) != 0) {
        std::fprintf(stderr, "the generated database does not open\n");
        std::exit(1);
    }
    if (Qel64_Intel64_DBReader_BuildIndex(&s_db.s_reader) != 0) {
        std::fprintf(stderr, "the generated database fails its check\n");
        std::exit(1);
    }
    for (const Qel64_Intel64db_FileRecord &s_record : s_records) {
        if (s_record.i_search != QEL64_INTEL64DB_SEARCH_MEMBER)
            s_db.s_names.emplace_back(s_record.str_instruction,
                                      strnlen(s_record.str_instruction, QEL64_INTEL64DB_NAME_SIZE));
    }
    return s_db;
}

void CountLookups(benchmark::State &state, size_t i_names) {
    state.counters["per_lookup"] =
        benchmark::Counter(static_cast<double>(state.iterations() * i_names),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["heads"] = static_cast<double>(i_names);
}

void BM_ReaderFindHead(benchmark::State &state) {
    const Qel64_BenchDatabase &s_db = BenchDatabase(state.range(0), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        for (const std::string &s_name : s_db.s_names) {
            int i_head = -1;
            if (Qel64_Intel64_DBReader_FindHead(&s_db.s_reader, s_name.c_str(), &i_head) != 0)
                state.SkipWithError("a head was not found");
            benchmark::DoNotOptimize(i_head);
        }
    }
    CountLookups(state, s_db.s_names.size());
}

/* The reader's own bucket walk, which FindHead replaces once the index is
 * built. */
void BM_ReaderFindHeadInBucket(benchmark::State &state) {
    const Qel64_BenchDatabase &s_db = BenchDatabase(state.range(0), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        for (const std::string &s_name : s_db.s_names) {
            int i_head = -1;
            if (Qel64_Intel64_DBReader_FindHeadInBucket(&s_db.s_reader, s_name.c_str(), &i_head) != 0)
                state.SkipWithError("a head was not found");
            benchmark::DoNotOptimize(i_head);
        }
    }
    CountLookups(state, s_db.s_names.size());
}

/* FindHead and the walk of the whole chain. */
void BM_ReaderLookup(benchmark::State &state) {
    const Qel64_BenchDatabase &s_db = BenchDatabase(state.range(0), static_cast<int>(state.range(1)));
    int i_forms[64];
    for (auto _ : state) {
        for (const std::string &s_name : s_db.s_names) {
            int i_count = 0;
            if (Qel64_Intel64_DBReader_Lookup(&s_db.s_reader, s_name.c_str(), i_forms, 64, &i_count) != 0)
                state.SkipWithError("a mnemonic was not found");
            benchmark::DoNotOptimize(i_count);
        }
    }
    CountLookups(state, s_db.s_names.size());
}

/* The format's own search written plainly: lower-case into a zero-padded
 * key, hash, then follow i_search from the hash-start entry comparing all 20
 * bytes. No validation, so this is the floor of a bucket walk. */
int WalkBuckets(const Byte *pb_file, int i_records, const char *pstr_name) {
    char str_key[QEL64_INTEL64DB_NAME_SIZE] = {};
    for (int i_pos = 0; i_pos < QEL64_INTEL64DB_NAME_SIZE && pstr_name[i_pos] != '\0'; i_pos++) {
        char c = pstr_name[i_pos];
        str_key[i_pos] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    int i_hash = Qel64_Intel64_DBCommon_CalcHashValue(str_key);
    const Byte *pb_table = pb_file + QEL64_INTEL64DB_HEADER_SIZE + static_cast<size_t>(i_records) * 71;
    int i_now;
    std::memcpy(&i_now, pb_table + 4 * i_hash, 4);
    while (i_now >= 0) {
        const Byte *pb_rec = pb_file + QEL64_INTEL64DB_HEADER_SIZE + static_cast<size_t>(i_now) * 71;
        if (std::memcmp(pb_rec + offsetof(Qel64_Intel64db_FileRecord, str_instruction), str_key,
                        QEL64_INTEL64DB_NAME_SIZE) == 0)
            return i_now;
        std::memcpy(&i_now, pb_rec + offsetof(Qel64_Intel64db_FileRecord, i_search), 4);
    }
    return -1;
}

void BM_BucketWalk(benchmark::State &state) {
    const Qel64_BenchDatabase &s_db = BenchDatabase(state.range(0), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        for (const std::string &s_name : s_db.s_names) {
            int i_head = WalkBuckets(s_db.s_bytes.data(), s_db.s_reader.i_records, s_name.c_str());
            if (i_head < 0)
                state.SkipWithError("a head was not found");
            benchmark::DoNotOptimize(i_head);
        }
    }
    CountLookups(state, s_db.s_names.size());
}

/* The yardstick: std::hash over the text as given, keys viewing the stored
 * names. */
void BM_UnorderedMap(benchmark::State &state) {
    const Qel64_BenchDatabase &s_db = BenchDatabase(state.range(0), static_cast<int>(state.range(1)));
    std::unordered_map<std::string_view, int> s_map;
    const Byte *pb_file = s_db.s_bytes.data();
    for (int i_rec = 0; i_rec < s_db.s_reader.i_records; i_rec++) {
        const Byte *pb_rec = pb_file + QEL64_INTEL64DB_HEADER_SIZE + static_cast<size_t>(i_rec) * 71;
        int i_search;
        std::memcpy(&i_search, pb_rec + offsetof(Qel64_Intel64db_FileRecord, i_search), 4);
        if (i_search == QEL64_INTEL64DB_SEARCH_MEMBER)
            continue;
        const char *pstr_name =
            reinterpret_cast<const char *>(pb_rec + offsetof(Qel64_Intel64db_FileRecord, str_instruction));
        s_map.emplace(std::string_view(pstr_name, strnlen(pstr_name, QEL64_INTEL64DB_NAME_SIZE)), i_rec);
    }
    for (auto _ : state) {
        for (const std::string &s_name : s_db.s_names) {
            auto p_found = s_map.find(std::string_view(s_name));
            if (p_found == s_map.end())
                state.SkipWithError("a head was not found");
            benchmark::DoNotOptimize(p_found->second);
        }
    }
    CountLookups(state, s_db.s_names.size());
}

/* The yardstick of a whole-chain lookup: the map gives each head's chain as
 * a vector of its forms in chain order, and the forms are copied out as
 * Lookup copies them (the first 64, and the count). */
void BM_UnorderedMapChain(benchmark::State &state) {
    const Qel64_BenchDatabase &s_db = BenchDatabase(state.range(0), static_cast<int>(state.range(1)));
    std::unordered_map<std::string_view, std::vector<int>> s_map;
    const Byte *pb_file = s_db.s_bytes.data();
    auto field = [pb_file](int i_rec, size_t i_offset) {
        int i_value;
        std::memcpy(&i_value,
                    pb_file + QEL64_INTEL64DB_HEADER_SIZE + static_cast<size_t>(i_rec) * 71 + i_offset, 4);
        return i_value;
    };
    for (int i_rec = 0; i_rec < s_db.s_reader.i_records; i_rec++) {
        if (field(i_rec, offsetof(Qel64_Intel64db_FileRecord, i_search)) == QEL64_INTEL64DB_SEARCH_MEMBER)
            continue;
        const char *pstr_name = reinterpret_cast<const char *>(
            pb_file + QEL64_INTEL64DB_HEADER_SIZE + static_cast<size_t>(i_rec) * 71 +
            offsetof(Qel64_Intel64db_FileRecord, str_instruction));
        std::vector<int> &v_chain =
            s_map[std::string_view(pstr_name, strnlen(pstr_name, QEL64_INTEL64DB_NAME_SIZE))];
        for (int i_now = i_rec; i_now >= 0;
             i_now = field(i_now, offsetof(Qel64_Intel64db_FileRecord, i_link)))
            v_chain.push_back(i_now);
    }
    int i_forms[64];
    for (auto _ : state) {
        for (const std::string &s_name : s_db.s_names) {
            auto p_found = s_map.find(std::string_view(s_name));
            if (p_found == s_map.end())
                state.SkipWithError("a head was not found");
            size_t i_copy = std::min<size_t>(p_found->second.size(), 64);
            std::memcpy(i_forms, p_found->second.data(), i_copy * sizeof(int));
            int i_count = static_cast<int>(p_found->second.size());
            benchmark::DoNotOptimize(i_count);
            benchmark::DoNotOptimize(i_forms);
        }
    }
    CountLookups(state, s_db.s_names.size());
}

/* Shapes: the shipped table (forms 0), a generated one of a real table's
 * size, a large merged one, and one of 100 000 mnemonics (10 forms each on
 * average, a few with many). */
void Shapes(benchmark::internal::Benchmark *p_bench) {
    p_bench->Args({0, 0})
        ->Args({3500, 1000})
        ->Args({100000, 3000})
        ->Args({1000000, 100000})
        ->ArgNames({"forms", "mnemonics"});
}
BENCHMARK(BM_ReaderFindHead)->Apply(Shapes);
BENCHMARK(BM_ReaderFindHeadInBucket)->Apply(Shapes);
BENCHMARK(BM_ReaderLookup)->Apply(Shapes);
BENCHMARK(BM_BucketWalk)->Apply(Shapes);
BENCHMARK(BM_UnorderedMap)->Apply(Shapes);
BENCHMARK(BM_UnorderedMapChain)->Apply(Shapes);

} // namespace

BENCHMARK_MAIN();
