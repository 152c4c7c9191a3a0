/* bench_compiler.cpp - Google Benchmark timings of the compiler's hot steps:
 * converters, keyword lookups, line reader, record reader, linker, hash
 * builder, listing, database write and the whole in-process compile, on
 * generated tables of 10 thousand, 100 thousand and 1 million forms. */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_common.h"
#include "qel64_intel64_csvcompiler.h"

namespace {

// The name count for most tables here. BenchTable keeps one text per pair of form count and name
// count, so benchmarks asking for the same pair share the generated text. At 100000 forms, 3000
// names average about 33 forms each.
constexpr int k_mnemonics = 3000;

// clang-format off
const char *const s_hex_texts[] = {"0", "66", "f2", "48", "0f", "b6", "c7", "ff", "d9", "0", "0", "90"};
const char *const s_int_texts[] = {"-1", "0", "3", "7", "64", "20", "2", "123456", "-1", "1", "40", "32"};
/* Method keywords in the mix a real table has: many one-letter codes, some
 * registers, many "-". */
const char *const s_method_texts[] = {"G", "E", "-", "-", "I", "V", "W", "rax", "eax", "al", "-", "M",
                                      "st0", "r8d", "J", "-", "cl", "1", "es", "-", "Q", "P", "dx", "r15"};
// Size keywords, with "-" in six of the 24 places; the result is an average over this mix, so
// changing the list changes what the figure means.
const char *const s_size_texts[] = {"v", "b", "-", "-", "z", "ps", "pd", "dq", "q", "-", "d", "w",
                                    "ss", "sd", "p", "-", "a", "s", "t", "-", "h", "r", "x", "-"};
// clang-format on

template <size_t N, typename F>
void RunTexts(benchmark::State &state, const char *const (&s_texts)[N], F f_conv) {
    // One iteration converts the whole list. DoNotOptimize on each result keeps the compiler from
    // dropping a call whose value nobody reads.
    for (auto _ : state) {
        for (const char *pstr_text : s_texts)
            benchmark::DoNotOptimize(f_conv(pstr_text));
    }
    // N is deduced from the array, so the rate stays per text when a list grows: the 12 hex texts
    // count as 12 items per iteration.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(N));
}

void BM_ConvStr2Hex(benchmark::State &state) {
    RunTexts(state, s_hex_texts, qel64_asm64compiler_conv_str2hex);
}
void BM_ConvStr2Int(benchmark::State &state) {
    RunTexts(state, s_int_texts, qel64_asm64compiler_conv_str2int);
}
void BM_MethodType(benchmark::State &state) {
    RunTexts(state, s_method_texts, Qel64_Intel64_CsvCompiler_CompileMethodType);
}
void BM_SizeType(benchmark::State &state) {
    RunTexts(state, s_size_texts, qel64_asm64compiler_compile_sizetype);
}
BENCHMARK(BM_ConvStr2Hex);
BENCHMARK(BM_ConvStr2Int);
BENCHMARK(BM_MethodType);
BENCHMARK(BM_SizeType);

/* The line rule alone, as the counting pass runs it. */
void BM_LineReader(benchmark::State &state) {
    // The text is generated on the first request, outside the timed loop. The reference stays good
    // because a std::map does not move its elements when others are added.
    const std::string &s_text = BenchTable(state.range(0), k_mnemonics);
    Qel64_Intel64_LineReader s_reader;
    for (auto _ : state) {
        FILE *fp_src = BenchOpenText(s_text);
        // The stream is new in each iteration, so the reader is set up again for it and ended
        // before the stream is closed. Opening and closing are inside the timing here.
        Qel64_Intel64_LineReader_Init(&s_reader, fp_src);
        const char *pstr_line = nullptr;
        long i_data = 0;
        // A result above zero means a line was delivered. Counting the lines that do not start
        // with '#' makes the loop look at each line and gives it a result to keep alive.
        while (Qel64_Intel64_LineReader_Next(&s_reader, &pstr_line) > 0)
            i_data += pstr_line[0] != '#';
        benchmark::DoNotOptimize(i_data);
        Qel64_Intel64_LineReader_End(&s_reader);
        std::fclose(fp_src);
    }
    // The rate is over the whole text, so lines starting with '#' count as bytes read too.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s_text.size()));
}
BENCHMARK(BM_LineReader)->Arg(100000)->Unit(benchmark::kMillisecond);

/* Phase 1's second pass: line reader, tokeniser, converters and keyword
 * lookups into a zero-filled array. */
void BM_ReadCSVRecord(benchmark::State &state) {
    long i_forms = state.range(0);
    const std::string &s_text = BenchTable(i_forms, k_mnemonics);
    // One record per form. The reader below is told the same number, so the generated table must
    // hold exactly i_forms data lines.
    std::vector<Qel64_Intel64db_FileRecord> s_records(static_cast<size_t>(i_forms));
    for (auto _ : state) {
        // Clearing the array and opening the stream are preparation and stay out of the figure.
        // The clearing is repeated because the previous iteration filled the records.
        state.PauseTiming();
        std::memset(s_records.data(), 0, s_records.size() * sizeof(Qel64_Intel64db_FileRecord));
        FILE *fp_src = BenchOpenText(s_text);
        state.ResumeTiming();
        int i_result = Qel64_Intel64_CsvCompiler_ReadCSVRecordFrom(s_records.data(), fp_src,
                                                                   static_cast<int>(i_forms), "bench");
        if (i_result != 0)
            state.SkipWithError("the generated table does not read");
        std::fclose(fp_src);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s_text.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * i_forms);
}
BENCHMARK(BM_ReadCSVRecord)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Times the linker on a table of the given shape. s_read keeps the records as read and is never
// changed; the linker works in place on s_work.
void RunLink(benchmark::State &state, long i_forms, int i_mnemonics) {
    const std::vector<Qel64_Intel64db_FileRecord> s_read = BenchRecords(i_forms, i_mnemonics);
    std::vector<Qel64_Intel64db_FileRecord> s_work(s_read.size());
    for (auto _ : state) {
        state.PauseTiming();
        // Restores the unlinked state. Without this copy, the second iteration would link records
        // that already carry the links of the first.
        std::memcpy(s_work.data(), s_read.data(), s_read.size() * sizeof(Qel64_Intel64db_FileRecord));
        state.ResumeTiming();
        if (Qel64_Intel64_CsvCompiler_LinkFileRecord(s_work.data(), static_cast<int>(s_work.size())) != 0)
            state.SkipWithError("linker out of memory");
        // Makes the compiler treat memory as read here, so that the links written to s_work count
        // as used.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * i_forms);
}

void BM_Link(benchmark::State &state) {
    RunLink(state, state.range(0), k_mnemonics);
}
/* One mnemonic owns every form: the worst case for a quadratic linker. */
void BM_LinkOneMnemonic(benchmark::State &state) {
    RunLink(state, state.range(0), 1);
}
BENCHMARK(BM_Link)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

/* The driver's Phase 2, link and hash in one call, on a million forms of
 * 3000 mnemonics, of one mnemonic and of one mnemonic each. */
void BM_LinkAndHash(benchmark::State &state) {
    long i_forms = state.range(0);
    // The second argument of each registered pair is the mnemonic count; the first is the form
    // count.
    const std::vector<Qel64_Intel64db_FileRecord> s_read =
        BenchRecords(i_forms, static_cast<int>(state.range(1)));
    std::vector<Qel64_Intel64db_FileRecord> s_work(s_read.size());
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    for (auto _ : state) {
        state.PauseTiming();
        // Both steps work on the records in place, so each iteration starts again from the records
        // as read, with the copying untimed.
        std::memcpy(s_work.data(), s_read.data(), s_read.size() * sizeof(Qel64_Intel64db_FileRecord));
        state.ResumeTiming();
        if (Qel64_Intel64_CsvCompiler_LinkAndHash(s_work.data(), static_cast<int>(s_work.size()),
                                                  i_hash_start) != 0)
            state.SkipWithError("linker out of memory");
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * i_forms);
}
// Three shapes of one size: with 3000 mnemonics a name has about 333 forms on average, with one
// mnemonic it has all million, and with a million it has one. ArgNames puts both numbers,
// labelled, in the reported name.
BENCHMARK(BM_LinkAndHash)
    ->Args({1000000, k_mnemonics})
    ->Args({1000000, 1})
    ->Args({1000000, 1000000})
    ->ArgNames({"forms", "mnemonics"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkOneMnemonic)->Arg(100000)->Unit(benchmark::kMillisecond);

/* The records of a table as the linker leaves them. */
std::vector<Qel64_Intel64db_FileRecord> LinkedRecords(long i_forms) {
    // BenchRecords returns a fresh vector, so linking in place touches nothing shared. Only the
    // table text is kept between calls; parsing and linking are done again each time, which is why
    // callers do this before their timed loop.
    std::vector<Qel64_Intel64db_FileRecord> s_records = BenchRecords(i_forms, k_mnemonics);
    Qel64_Intel64_CsvCompiler_LinkFileRecord(s_records.data(), static_cast<int>(s_records.size()));
    return s_records;
}

void BM_CalcRecordHash(benchmark::State &state) {
    // The hash step needs linked records, so linking happens once here and is not part of the
    // figure.
    const std::vector<Qel64_Intel64db_FileRecord> s_linked = LinkedRecords(state.range(0));
    std::vector<Qel64_Intel64db_FileRecord> s_work(s_linked.size());
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    for (auto _ : state) {
        state.PauseTiming();
        // Puts back the linked but unhashed state, so that no iteration sees what an earlier one
        // left in the records.
        std::memcpy(s_work.data(), s_linked.data(), s_linked.size() * sizeof(Qel64_Intel64db_FileRecord));
        state.ResumeTiming();
        Qel64_Intel64_CsvCompiler_CalcRecordHash(s_work.data(), i_hash_start,
                                                 static_cast<int>(s_work.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CalcRecordHash)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

/* The finished records of a table: linked and hashed. */
std::vector<Qel64_Intel64db_FileRecord> FinishedRecords(long i_forms, int *pi_hash_start) {
    // The order matters: the hash step runs over linked records. The caller's pi_hash_start must
    // have room for QEL64_INTEL64DB_HASH_SIZE entries and belongs with the returned records.
    std::vector<Qel64_Intel64db_FileRecord> s_records = LinkedRecords(i_forms);
    Qel64_Intel64_CsvCompiler_CalcRecordHash(s_records.data(), pi_hash_start,
                                             static_cast<int>(s_records.size()));
    return s_records;
}

void BM_FormatLinkLine(benchmark::State &state) {
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    const std::vector<Qel64_Intel64db_FileRecord> s_records = FinishedRecords(state.range(0), i_hash_start);
    // Lines are packed end to end, and the buffer allows QEL64_LISTING_LINE_MAX for each record,
    // so it suffices while no line exceeds that size.
    std::vector<char> s_out(s_records.size() * QEL64_LISTING_LINE_MAX);
    for (auto _ : state) {
        // Starting from 0 makes each iteration overwrite the same buffer. Each call returns the
        // length it wrote, which places the next line directly behind it.
        size_t i_used = 0;
        for (const Qel64_Intel64db_FileRecord &s_record : s_records)
            i_used += static_cast<size_t>(
                Qel64_Intel64_CsvCompiler_FormatLinkLine(&s_record, s_out.data() + i_used));
        benchmark::DoNotOptimize(i_used);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FormatLinkLine)->Arg(100000)->Unit(benchmark::kMillisecond);

/* The listing through stdio, standard output on /dev/null. */
void BM_PrintLink(benchmark::State &state) {
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    const std::vector<Qel64_Intel64db_FileRecord> s_records = FinishedRecords(state.range(0), i_hash_start);
    // Declared outside the loop, so redirecting costs no measured time. Its destructor gives
    // standard output back when the function returns, before the results are printed.
    Qel64_BenchQuiet s_quiet;
    for (auto _ : state)
        Qel64_Intel64_CsvCompiler_Debug_PrintLink(s_records.data(), static_cast<int>(s_records.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PrintLink)->Arg(100000)->Unit(benchmark::kMillisecond);

/* Header, records and table into a new file in the temporary folder,
 * unbuffered as the driver writes: the cost of the page cache taking 71 MB.
 * (/dev/null would measure nothing.) */
void BM_WriteDatabase(benchmark::State &state) {
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    const std::vector<Qel64_Intel64db_FileRecord> s_records = FinishedRecords(state.range(0), i_hash_start);
    FILE *fp_dest = std::tmpfile();
    if (fp_dest == nullptr) {
        state.SkipWithError("no temporary file");
        return;
    }
    // setvbuf has to come before any other operation on the stream, hence its place right after
    // the opening.
    std::setvbuf(fp_dest, nullptr, _IONBF, 0);
    for (auto _ : state) {
        state.PauseTiming();
        // Truncating does not move the file position, so the rewind must follow. Without it the
        // next write would start at the old end and leave a hole before it. Neither step is timed.
        if (ftruncate(fileno(fp_dest), 0) != 0)
            state.SkipWithError("cannot truncate the temporary file");
        std::rewind(fp_dest);
        state.ResumeTiming();
        if (Qel64_Intel64_CsvCompiler_WriteDatabase(fp_dest, s_records.data(),
                                                    static_cast<int>(s_records.size()), i_hash_start) != 0)
            state.SkipWithError("write failed");
    }
    std::fclose(fp_dest);
    // The database size is the fixed part plus 71 bytes per record: a million records make
    // 71,000,000 bytes on top of QEL64_INTEL64DB_FIXED_SIZE.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(QEL64_INTEL64DB_FIXED_SIZE + 71 * s_records.size()));
}
BENCHMARK(BM_WriteDatabase)->Arg(1000000)->Unit(benchmark::kMillisecond);

/* Both phases in process over an in-memory source, listing to /dev/null. */
void BM_CompileStream(benchmark::State &state) {
    // The text is made before output is silenced and before the loop, so generating it is not
    // timed.
    const std::string &s_text = BenchTable(state.range(0), k_mnemonics);
    Qel64_BenchQuiet s_quiet;
    for (auto _ : state) {
        FILE *fp_src = BenchOpenText(s_text);
        // The compile call hands back an array through this pointer, and the caller must free it.
        // It starts as null in each iteration, and std::free accepts null, so the release below
        // also holds when no array was set.
        Qel64_Intel64db_FileRecord *p_dbrec = nullptr;
        int i_csvlines = 0;
        int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
        if (Qel64_Intel64_CsvCompiler_CompileStream(fp_src, "bench", &p_dbrec, &i_csvlines, i_hash_start) !=
            0)
            state.SkipWithError("the generated table does not compile");
        std::free(p_dbrec);
        std::fclose(fp_src);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s_text.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CompileStream)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

// Expands to main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
