/* gen_table.h - a generator of realistic instruction tables for the
 * benchmarks: N data lines of 25 columns, a few thousand distinct mnemonics,
 * keywords from the compiler's tables, the same bytes for the same seed. */
#ifndef QEL64_BENCH_GEN_TABLE_H
#define QEL64_BENCH_GEN_TABLE_H

#include <cstdint>
#include <cstdio>

/* Writes i_forms data lines (plus a comment line heading each group of 500)
 * to fp_out, the mnemonics drawn from i_mnemonics distinct names: the real
 * names first (about 5100), then numbered ones ("movs.1k"). With at least as
 * many names as forms every form has a mnemonic of its own. Returns 0, or -1
 * when i_mnemonics is below 1 or a write failed. */
int Qel64_Bench_GenerateTable(FILE *fp_out, long i_forms, int i_mnemonics, std::uint64_t u_seed);

#endif
