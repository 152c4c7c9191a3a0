/* qel64_intel64_csvcompiler.cpp - the command line and the compile driver.
 *
 * The driver runs Phase 1 (count the data lines, read them into a zero-filled
 * record array) and Phase 2 (link, hash, list) in a fixed order, then writes
 * the database. A compile that fails at any step leaves the output path as it
 * was: the database goes to a temporary file beside the output and is renamed
 * over it only once every byte is written and the file is closed. */
#include "qel64_intel64_csvcompiler.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int Qel64_Intel64_CsvCompiler_CompileStream(FILE *fp_src, const char *str_src_filename,
                                            Qel64_Intel64db_FileRecord **pp_dbrec, int *pi_csvlines,
                                            int *pi_hash_start) {
    *pp_dbrec = nullptr;
    *pi_csvlines = 0;
    int i_csvlines = Qel64_Intel64_GetCsvLines(fp_src);
    if (i_csvlines < 0) {
        Qel64_Intel64_CsvCompiler_PrintError(" : Cannot Read Source File : %s : %s", str_src_filename,
                                             std::strerror(errno));
        return QEL64_COMPILE_ERR_INPUT;
    }
    /* calloc gives the zero-filled array; one spare record keeps an empty
     * table from asking for zero bytes. */
    auto *p_dbrec = static_cast<Qel64_Intel64db_FileRecord *>(
        std::calloc(static_cast<size_t>(i_csvlines) + 1, sizeof(Qel64_Intel64db_FileRecord)));
    if (p_dbrec == nullptr) {
        Qel64_Intel64_CsvCompiler_PrintError(" : Cannot Allocate Record Array : %d records", i_csvlines);
        return QEL64_COMPILE_ERR_INPUT;
    }
    if (Qel64_Intel64_CsvCompiler_ReadCSVRecordFrom(p_dbrec, fp_src, i_csvlines, str_src_filename) != 0) {
        std::free(p_dbrec);
        return QEL64_COMPILE_ERR_INPUT;
    }
    std::puts("[Phase 2] Optimize File Record");
    if (Qel64_Intel64_CsvCompiler_LinkFileRecord(p_dbrec, i_csvlines) != 0) {
        Qel64_Intel64_CsvCompiler_PrintError(" : Cannot Allocate Linker Memory : %d records", i_csvlines);
        std::free(p_dbrec);
        return QEL64_COMPILE_ERR_INPUT;
    }
    Qel64_Intel64_CsvCompiler_CalcRecordHash(p_dbrec, pi_hash_start, i_csvlines);
    Qel64_Intel64_CsvCompiler_Debug_PrintLink(p_dbrec, i_csvlines);
    *pp_dbrec = p_dbrec;
    *pi_csvlines = i_csvlines;
    return QEL64_COMPILE_OK;
}

/* Writes one block; an incomplete one gets its error line. */
static int WriteBlock(FILE *fp_dest, const void *p_block, size_t i_size) {
    if (i_size == 0 || std::fwrite(p_block, 1, i_size, fp_dest) == i_size)
        return 0;
    Qel64_Intel64_CsvCompiler_PrintError(" : Record Write Error ");
    return -1;
}

int Qel64_Intel64_CsvCompiler_WriteDatabase(FILE *fp_dest, const Qel64_Intel64db_FileRecord *p_dbrec,
                                            int i_csvlines, const int *pi_hash_start) {
    Qel64_Intel64db_FileHeader s_db64header;
    Qel64_Intel64_FillDBFileHeader(&s_db64header, i_csvlines);
    int i_failed = WriteBlock(fp_dest, &s_db64header, sizeof(s_db64header));
    i_failed |=
        WriteBlock(fp_dest, p_dbrec, static_cast<size_t>(i_csvlines) * sizeof(Qel64_Intel64db_FileRecord));
    i_failed |= WriteBlock(fp_dest, pi_hash_start, QEL64_INTEL64DB_TABLE_SIZE);
    return i_failed != 0 ? -1 : 0;
}

namespace {

/* Where the database goes: the output path with every symbolic link in its
 * last component followed, as opening the path for writing would follow
 * them. str_target holds at least PATH_MAX bytes. */
int ResolveOutput(const char *str_dest_filename, char *str_target) {
    std::snprintf(str_target, PATH_MAX, "%s", str_dest_filename);
    for (int i_hop = 0; i_hop < 40; i_hop++) {
        struct stat s_stat;
        if (lstat(str_target, &s_stat) != 0 || !S_ISLNK(s_stat.st_mode))
            return 0;
        char str_link[PATH_MAX];
        ssize_t i_len = readlink(str_target, str_link, sizeof(str_link) - 1);
        if (i_len < 0)
            return -1;
        str_link[i_len] = '\0';
        const char *pstr_slash = std::strrchr(str_target, '/');
        if (str_link[0] == '/' || pstr_slash == nullptr) {
            std::snprintf(str_target, PATH_MAX, "%s", str_link);
        } else {
            char str_joined[PATH_MAX];
            int i_dir = static_cast<int>(pstr_slash - str_target) + 1;
            if (std::snprintf(str_joined, sizeof str_joined, "%.*s%s", i_dir, str_target, str_link) >=
                PATH_MAX) {
                errno = ENAMETOOLONG;
                return -1;
            }
            std::memcpy(str_target, str_joined, sizeof str_joined);
        }
    }
    errno = ELOOP;
    return -1;
}

int OutputError(const char *pstr_what, const char *str_dest_filename, int i_errno) {
    Qel64_Intel64_CsvCompiler_PrintError(" : %s : %s : %s", pstr_what, str_dest_filename,
                                         std::strerror(i_errno));
    return QEL64_COMPILE_ERR_OUTPUT;
}

/* Writes the database to an open stream and closes it; the close is checked
 * too, since a buffered stream may report a full disk only there. */
int WriteAndClose(FILE *fp_dest, const char *str_dest_filename, const Qel64_Intel64db_FileRecord *p_dbrec,
                  int i_csvlines, const int *pi_hash_start) {
    /* Unbuffered: each block goes out as one write and reports its own
     * failure at once. */
    std::setvbuf(fp_dest, nullptr, _IONBF, 0);
    int i_failed = Qel64_Intel64_CsvCompiler_WriteDatabase(fp_dest, p_dbrec, i_csvlines, pi_hash_start);
    errno = 0;
    int i_flushed = std::fflush(fp_dest);
    int i_flush_errno = errno;
    int i_closed = std::fclose(fp_dest);
    if (i_failed != 0)
        return QEL64_COMPILE_ERR_OUTPUT;
    if (i_flushed != 0 || i_closed != 0)
        return OutputError("Output File Close Error", str_dest_filename,
                           i_flush_errno != 0 ? i_flush_errno : errno);
    return QEL64_COMPILE_OK;
}

/* Mode for a new database: what the existing file had, else 0666 less the
 * umask, as creating the file with fopen would give. */
mode_t OutputMode(const struct stat *s_stat, bool b_exists) {
    if (b_exists)
        return s_stat->st_mode & 07777;
    mode_t i_mask = umask(0);
    umask(i_mask);
    return 0666 & ~i_mask;
}

int WriteReplacing(const char *str_dest_filename, const char *str_target,
                   const Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines, const int *pi_hash_start) {
    struct stat s_stat;
    bool b_exists = stat(str_target, &s_stat) == 0;
    if (b_exists && !S_ISREG(s_stat.st_mode)) {
        /* A device or FIFO cannot be replaced: write to it directly. */
        FILE *fp_dest = std::fopen(str_target, "wb");
        if (fp_dest == nullptr)
            return OutputError("Cannot Create Output File", str_dest_filename, errno);
        return WriteAndClose(fp_dest, str_dest_filename, p_dbrec, i_csvlines, pi_hash_start);
    }
    if (b_exists && access(str_target, W_OK) != 0)
        return OutputError("Cannot Create Output File", str_dest_filename, errno);
    char str_temp[PATH_MAX];
    const char *pstr_slash = std::strrchr(str_target, '/');
    int i_dir = pstr_slash != nullptr ? static_cast<int>(pstr_slash - str_target) + 1 : 0;
    if (std::snprintf(str_temp, sizeof str_temp, "%.*s.qel64db.XXXXXX", i_dir, str_target) >= PATH_MAX)
        return OutputError("Cannot Create Output File", str_dest_filename, ENAMETOOLONG);
    int i_fd = mkstemp(str_temp);
    if (i_fd < 0)
        return OutputError("Cannot Create Output File", str_dest_filename, errno);
    FILE *fp_dest = fchmod(i_fd, OutputMode(&s_stat, b_exists)) == 0 ? fdopen(i_fd, "wb") : nullptr;
    if (fp_dest == nullptr) {
        int i_errno = errno;
        close(i_fd);
        unlink(str_temp);
        return OutputError("Cannot Create Output File", str_dest_filename, i_errno);
    }
    int i_result = WriteAndClose(fp_dest, str_dest_filename, p_dbrec, i_csvlines, pi_hash_start);
    if (i_result == QEL64_COMPILE_OK && std::rename(str_temp, str_target) != 0)
        i_result = OutputError("Cannot Replace Output File", str_dest_filename, errno);
    if (i_result != QEL64_COMPILE_OK)
        unlink(str_temp);
    return i_result;
}

} // namespace

/* Opens the source for reading as text, or prints why it cannot be read.
 * The source is read twice, so it must be a file that holds still: a pipe
 * cannot be rewound and a device such as /dev/zero never ends. The open does
 * not block, so a FIFO without a writer is refused at once too. */
static FILE *OpenSource(const char *str_src_filename) {
    int i_fd = open(str_src_filename, O_RDONLY | O_NONBLOCK);
    if (i_fd < 0) {
        Qel64_Intel64_CsvCompiler_PrintError(" : Cannot Open Source File : %s : %s", str_src_filename,
                                             std::strerror(errno));
        return nullptr;
    }
    struct stat s_stat;
    const char *pstr_reason = nullptr;
    if (fstat(i_fd, &s_stat) != 0)
        pstr_reason = std::strerror(errno);
    else if (S_ISDIR(s_stat.st_mode))
        pstr_reason = std::strerror(EISDIR);
    else if (!S_ISREG(s_stat.st_mode))
        pstr_reason = "Not a regular file";
    FILE *fp_src = nullptr;
    if (pstr_reason == nullptr && fcntl(i_fd, F_SETFL, fcntl(i_fd, F_GETFL) & ~O_NONBLOCK) == 0)
        fp_src = fdopen(i_fd, "r");
    if (fp_src == nullptr) {
        Qel64_Intel64_CsvCompiler_PrintError(" : Cannot Read Source File : %s : %s", str_src_filename,
                                             pstr_reason != nullptr ? pstr_reason : std::strerror(errno));
        close(i_fd);
    }
    return fp_src;
}

int Qel64_Intel64_CsvCompiler_Compile(const char *str_dest_filename, const char *str_src_filename) {
    std::puts("[Phase 1] Reading CSV File");
    FILE *fp_src = OpenSource(str_src_filename);
    if (fp_src == nullptr)
        return QEL64_COMPILE_ERR_INPUT;
    Qel64_Intel64db_FileRecord *p_dbrec = nullptr;
    int i_csvlines = 0;
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    int i_result = Qel64_Intel64_CsvCompiler_CompileStream(fp_src, str_src_filename, &p_dbrec, &i_csvlines,
                                                           i_hash_start);
    std::fclose(fp_src);
    if (i_result != QEL64_COMPILE_OK)
        return i_result;
    char str_target[PATH_MAX];
    if (str_dest_filename[0] == '\0')
        i_result = OutputError("Cannot Create Output File", str_dest_filename, ENOENT);
    else if (ResolveOutput(str_dest_filename, str_target) != 0)
        i_result = OutputError("Cannot Create Output File", str_dest_filename, errno);
    else
        i_result = WriteReplacing(str_dest_filename, str_target, p_dbrec, i_csvlines, i_hash_start);
    std::free(p_dbrec);
    return i_result;
}

#define QEL64_USAGE "USAGE: qelasm_compiler SrcFileName [OutputFileName]\n"

/* Copies a command-line name into its 256-byte buffer; a longer name is
 * refused rather than cut, since a cut name could name another file. */
static int CopyName(char *str_name, const char *pstr_arg) {
    if (std::strlen(pstr_arg) >= QEL64_CSVCOMPILER_NAME_BUFFER) {
        Qel64_Intel64_CsvCompiler_PrintError(" : File Name Too Long : %s", pstr_arg);
        return -1;
    }
    std::snprintf(str_name, QEL64_CSVCOMPILER_NAME_BUFFER, "%s", pstr_arg);
    return 0;
}

int Qel64_Intel64_CsvCompiler_Main(int argc, char **argv) {
    static char str_stdout_buffer[1 << 16];
    if (!isatty(STDOUT_FILENO))
        std::setvbuf(stdout, str_stdout_buffer, _IOFBF, sizeof str_stdout_buffer);
    if (argc < 2) {
        std::puts(QEL64_USAGE);
        return 1;
    }
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::puts(QEL64_USAGE);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::puts("qelasm_compiler " QEL64_CSVCOMPILER_VERSION);
        return 0;
    }
    char str_src_filename[QEL64_CSVCOMPILER_NAME_BUFFER];
    char str_dest_filename[QEL64_CSVCOMPILER_NAME_BUFFER];
    if (CopyName(str_src_filename, argv[1]) != 0)
        return QEL64_COMPILE_ERR_INPUT;
    if (CopyName(str_dest_filename, argc > 2 ? argv[2] : QEL64_CSVCOMPILER_DEFAULT_OUTPUT) != 0)
        return QEL64_COMPILE_ERR_INPUT;
    int i_result = Qel64_Intel64_CsvCompiler_Compile(str_dest_filename, str_src_filename);
    if (i_result == QEL64_COMPILE_OK)
        std::puts("Complete CSV File Compile!");
    /* When standard output itself fails (a full disk behind a redirection),
     * the listing or an error line is lost: standard error is the only place
     * left to say so, and the status must not claim success. */
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "qelasm_compiler: cannot write standard output: %s\n", std::strerror(errno));
        return i_result != QEL64_COMPILE_OK ? i_result : QEL64_COMPILE_ERR_OUTPUT;
    }
    return i_result;
}
