/* test_support.h - helpers shared by the test files: temporary folders,
 * whole-file I/O, running the tools as child processes, and building,
 * compiling and reading database images by the format's own offsets. */
#ifndef QEL64_TEST_SUPPORT_H
#define QEL64_TEST_SUPPORT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qel64_intel64_dbfile.h"
#include "qel64_intel64_encoder.h"

namespace qel64test {

/* Result of running a tool: its exit status (or 128 + signal) and what it
 * wrote on standard output and standard error. */
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

/* Runs argv[0] (a path) with the given arguments, in the folder cwd when it
 * is not empty, with standard input from /dev/null. */
RunResult Run(const std::vector<std::string> &argv, const std::string &cwd = "");

/* Runs the built qelasm_compiler with the given arguments. */
RunResult RunCompiler(const std::vector<std::string> &args, const std::string &cwd = "");

/* Runs qelasm_dbtool's Main in this process with the given arguments, its
 * standard output and standard error caught in memory. */
struct ToolResult {
    int status;
    std::string out;
    std::string err;
};
ToolResult RunTool(std::vector<std::string> args);

/* A fresh empty folder under the system's temporary folder, removed with its
 * content when the object dies. */
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string Path(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

/* A name for a character device of the system, such as /dev/null or
 * /dev/full, that a test may hand to a tool as its output. A tool that is
 * wrong, or that meets a broken /dev (a missing node, a regular file in its
 * place), creates or replaces the file it is given; root may do that in
 * /dev, where every process on the machine shares the name. So the shared
 * name is never given: the name is a node of the same device made in a
 * folder of the test's own where the process may make one (root), else
 * /dev/fd/N of the device opened here for writing, without creating it.
 * path is empty when str_system is not a character device. */
struct DeviceName {
    explicit DeviceName(const std::string &str_system);
    ~DeviceName();
    DeviceName(const DeviceName &) = delete;
    DeviceName &operator=(const DeviceName &) = delete;
    /* Whether path still names the device: no tool has replaced it. */
    bool IsTheDevice() const;
    TempDir dir;
    std::string path;
    dev_t rdev = 0;
    int fd = -1;
};

std::string ReadFile(const std::string &path);
bool FileExists(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes);

/* Little-endian field readers over a byte string. */
int I32At(const std::string &bytes, size_t offset);
unsigned U16At(const std::string &bytes, size_t offset);

/* A temporary stream holding bytes, standing at its start; nullptr when none
 * can be made. */
FILE *Stream(const std::string &bytes);

/* Qel64_Intel64_CsvCompiler_ReadCSVRecord over source into i_count zeroed
 * records at p_recs: its result, with what it printed in *pstr_out. */
int ReadRecords(const std::string &source, Qel64_Intel64db_FileRecord *p_recs, int i_count,
                std::string *pstr_out);

/* Operands of the encoder's structured entry point. */
Qel64_Intel64_Operand Reg(unsigned reg_class, unsigned number);
Qel64_Intel64_Operand Imm(int64_t value);
Qel64_Intel64_Operand Mem(unsigned size, uint16_t base, uint16_t index, unsigned scale, int64_t disp,
                          uint16_t seg = QEL64_REG_NONE);

} // namespace qel64test

/* Database images, built and patched by the format's own numbers (never
 * through the library's structs). */
namespace qel64dbimage {

inline constexpr size_t kHeader = 39;
inline constexpr size_t kRecord = 71;
inline constexpr size_t kFixed = 315;
/* Field offsets inside a record. */
inline constexpr size_t kName = 18, kDestType = 43, kDup = 55, kPrio = 56, kLink = 62, kSearch = 66,
                        kHash = 70;

size_t RecAt(int i_index);
size_t TableAt(const std::string &image, int i_h); /* entry h of the hash-start table */
void Put32(std::string &image, size_t offset, int value);
void Put16(std::string &image, size_t offset, unsigned value);

/* The 39 header bytes for n records. */
std::string HeaderBytes(unsigned n);

/* Golden bytes of one record, field by field at its offset; of a 69-entry
 * hash-start table; of a whole file of records and table. */
std::string RecordBytes(const Qel64_Intel64db_FileRecord &r);
std::string TableBytes(const std::vector<int> &table);
std::string Database(const std::vector<Qel64_Intel64db_FileRecord> &recs, const std::vector<int> &table);

/* A database of one chain-head record per name (every name distinct): links
 * -1, heads chained per bucket by rising index, table entries the smallest
 * head, operand codes the "-" codes. */
std::string BuildHeads(const std::vector<std::string> &names);

/* Compiles csv (written to dir/stem.csv) into dir/stem.bin with the real
 * compiler; the database bytes, or "" when the compile fails. */
std::string Compile(const qel64test::TempDir &dir, const std::string &csv, const std::string &stem);

/* Eight forms: push x3 (priorities 5, 20, 5), test, nop x2, rol, shr. push
 * and test share bucket 35; nop, rol and shr share bucket 12. */
std::string BaseTableCsv();

/* A random table in the compiler's format with every operand keyword. */
std::string GeneratedTableCsv(unsigned seed, int rows);

/* Every table the tests compile: name and source text. */
std::vector<std::pair<std::string, std::string>> TestTables();

/* Per mnemonic, its record indexes stably sorted by falling priority. */
std::map<std::string, std::vector<int>> ExpectedChains(const std::string &image);

/* A four-letter name of hash h that is no key of chains, or "". */
std::string AbsentName(int h, const std::map<std::string, std::vector<int>> &chains);

} // namespace qel64dbimage

#endif
