/* test_support.h - helpers shared by the test files: temporary folders,
 * whole-file I/O and running the tools as child processes. */
#ifndef QEL64_TEST_SUPPORT_H
#define QEL64_TEST_SUPPORT_H

#include <string>
#include <vector>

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

std::string ReadFile(const std::string &path);
bool FileExists(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes);

/* Little-endian field readers over a byte string. */
int I32At(const std::string &bytes, size_t offset);
unsigned U16At(const std::string &bytes, size_t offset);

} // namespace qel64test

#endif
