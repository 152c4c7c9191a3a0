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
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* The first error line of the run, kept for standard error in case
 * standard output fails. */
static char g_str_first_error[QEL64_ERROR_LINE_MAX];

int Qel64_Intel64_CsvCompiler_PrintError(const char *pstr_format, ...) {
    char str_line[QEL64_ERROR_LINE_MAX];
    int i_used = std::snprintf(str_line, sizeof str_line, "  Compile Error");
    va_list s_args;
    va_start(s_args, pstr_format);
    std::vsnprintf(str_line + i_used, sizeof str_line - static_cast<size_t>(i_used), pstr_format, s_args);
    va_end(s_args);
    if (g_str_first_error[0] == '\0')
        std::memcpy(g_str_first_error, str_line, sizeof str_line);
    std::fputs(str_line, stdout);
    std::fputc('\n', stdout);
    return 0;
}

int Qel64_Intel64_CsvCompiler_CompileStream(FILE *fp_src, const char *str_src_filename,
                                            Qel64_Intel64db_FileRecord **pp_dbrec, int *pi_csvlines,
                                            int *pi_hash_start) {
    *pp_dbrec = nullptr;
    *pi_csvlines = 0;
    int i_csvlines = Qel64_Intel64_GetCsvLines(fp_src);
    if (i_csvlines == QEL64_CSV_TOO_MANY_LINES) {
        Qel64_Intel64_CsvCompiler_PrintError(" : Too Many Data Lines : %s : at most %d", str_src_filename,
                                             QEL64_CSV_MAX_LINES);
        return QEL64_COMPILE_ERR_INPUT;
    }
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

/* Writes the database with a sticky status: after the first failed block
 * nothing more is written, and errno still tells why it failed. */
int Qel64_Intel64_CsvCompiler_WriteDatabase(FILE *fp_dest, const Qel64_Intel64db_FileRecord *p_dbrec,
                                            int i_csvlines, const int *pi_hash_start) {
    errno = 0;
    size_t i_records = static_cast<size_t>(i_csvlines) * sizeof(Qel64_Intel64db_FileRecord);
    if (Qel64_Intel64_WriteDBFileHeader(fp_dest, i_csvlines) != 0 ||
        (i_records > 0 && std::fwrite(p_dbrec, 1, i_records, fp_dest) != i_records) ||
        std::fwrite(pi_hash_start, 1, QEL64_INTEL64DB_TABLE_SIZE, fp_dest) != QEL64_INTEL64DB_TABLE_SIZE) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

namespace {

/* The kernel follows at most this many symbolic links in one lookup. */
constexpr int k_max_symlinks = 40;

/* Where the database goes: the output path with every symbolic link in its
 * last component followed, as opening the path for writing would follow
 * them. str_target holds at least PATH_MAX bytes. */
int ResolveOutput(const char *str_dest_filename, char *str_target) {
    std::snprintf(str_target, PATH_MAX, "%s", str_dest_filename);
    for (int i_hop = 0;; i_hop++) {
        struct stat s_stat;
        if (lstat(str_target, &s_stat) != 0 || !S_ISLNK(s_stat.st_mode))
            return 0;
        if (i_hop == k_max_symlinks) {
            errno = ELOOP;
            return -1;
        }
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
}

int OutputError(const char *pstr_what, const char *str_dest_filename, const char *pstr_reason) {
    Qel64_Intel64_CsvCompiler_PrintError(" : %s : %s : %s", pstr_what, str_dest_filename, pstr_reason);
    return QEL64_COMPILE_ERR_OUTPUT;
}

int OutputError(const char *pstr_what, const char *str_dest_filename, int i_errno) {
    return OutputError(pstr_what, str_dest_filename, std::strerror(i_errno));
}

/* Writes the database to an open stream and closes it; the close is checked
 * too, since a buffered stream may report a full disk only there. */
int WriteAndClose(FILE *fp_dest, const char *str_dest_filename, const Qel64_Intel64db_FileRecord *p_dbrec,
                  int i_csvlines, const int *pi_hash_start) {
    /* Unbuffered: each block goes out as one write and reports its own
     * failure at once. */
    std::setvbuf(fp_dest, nullptr, _IONBF, 0);
    int i_failed = Qel64_Intel64_CsvCompiler_WriteDatabase(fp_dest, p_dbrec, i_csvlines, pi_hash_start);
    int i_write_errno = errno;
    errno = 0;
    int i_flushed = std::fflush(fp_dest);
    int i_flush_errno = errno;
    int i_closed = std::fclose(fp_dest);
    if (i_failed != 0)
        return OutputError("Record Write Error", str_dest_filename, i_write_errno);
    if (i_flushed != 0 || i_closed != 0)
        return OutputError("Output File Close Error", str_dest_filename,
                           i_flush_errno != 0 ? i_flush_errno : errno);
    return QEL64_COMPILE_OK;
}

/* A device, FIFO or socket cannot be replaced: it is written directly. The
 * open does not block, so a FIFO that no process reads is refused at once
 * instead of waiting for a reader. */
int WriteDirectly(const char *str_dest_filename, const struct stat *s_stat,
                  const Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines, const int *pi_hash_start) {
    int i_fd = open(str_dest_filename, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (i_fd < 0 && errno == ENXIO && S_ISFIFO(s_stat->st_mode))
        return OutputError("Cannot Create Output File", str_dest_filename, "No process reads the FIFO");
    FILE *fp_dest = nullptr;
    if (i_fd >= 0 && fcntl(i_fd, F_SETFL, fcntl(i_fd, F_GETFL) & ~O_NONBLOCK) == 0)
        fp_dest = fdopen(i_fd, "wb");
    if (fp_dest == nullptr) {
        int i_errno = errno;
        if (i_fd >= 0)
            close(i_fd);
        return OutputError("Cannot Create Output File", str_dest_filename, i_errno);
    }
    return WriteAndClose(fp_dest, str_dest_filename, p_dbrec, i_csvlines, pi_hash_start);
}

/* ---- The temporary file and fatal signals ----------------------------------
 * From its creation to its rename or removal, the temporary file's name is
 * held here, and SIGINT, SIGTERM and SIGHUP remove it before the process
 * dies of them. The signals are blocked while the name changes hands, so a
 * signal never meets a name that is half set. */
const int k_fatal_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int k_fatal_count = sizeof k_fatal_signals / sizeof k_fatal_signals[0];
char g_str_temp[PATH_MAX];
volatile sig_atomic_t g_b_temp = 0;
struct sigaction g_s_previous[k_fatal_count];
bool g_b_caught[k_fatal_count];

void RemoveTempAndDie(int i_signal) {
    if (g_b_temp)
        unlink(g_str_temp);
    /* The signal is blocked while its handler runs: raised again with the
     * default action, it ends the process as soon as the handler returns. */
    signal(i_signal, SIG_DFL);
    raise(i_signal);
}

void BlockFatalSignals(sigset_t *s_old) {
    sigset_t s_fatal;
    sigemptyset(&s_fatal);
    for (int i_signal : k_fatal_signals)
        sigaddset(&s_fatal, i_signal);
    sigprocmask(SIG_BLOCK, &s_fatal, s_old);
}

/* Creates the temporary file from the template in g_str_temp; signals that
 * are ignored (as under nohup) or handled by the program stay so. */
int CreateTemp() {
    sigset_t s_old;
    BlockFatalSignals(&s_old);
    int i_fd = mkstemp(g_str_temp);
    int i_errno = errno;
    if (i_fd >= 0) {
        g_b_temp = 1;
        for (int i = 0; i < k_fatal_count; i++) {
            g_b_caught[i] = sigaction(k_fatal_signals[i], nullptr, &g_s_previous[i]) == 0 &&
                            g_s_previous[i].sa_handler == SIG_DFL;
            if (g_b_caught[i]) {
                struct sigaction s_action = {};
                s_action.sa_handler = RemoveTempAndDie;
                sigemptyset(&s_action.sa_mask);
                sigaction(k_fatal_signals[i], &s_action, nullptr);
            }
        }
    }
    sigprocmask(SIG_SETMASK, &s_old, nullptr);
    errno = i_errno;
    return i_fd;
}

/* Renames the temporary file over str_target, or removes it when
 * b_keep is false; returns the rename's result. */
int ReleaseTemp(const char *str_target, bool b_keep) {
    sigset_t s_old;
    BlockFatalSignals(&s_old);
    int i_result = b_keep ? std::rename(g_str_temp, str_target) : -1;
    int i_errno = errno;
    if (i_result != 0)
        unlink(g_str_temp);
    g_b_temp = 0;
    for (int i = 0; i < k_fatal_count; i++) {
        if (g_b_caught[i])
            sigaction(k_fatal_signals[i], &g_s_previous[i], nullptr);
    }
    sigprocmask(SIG_SETMASK, &s_old, nullptr);
    errno = i_errno;
    return i_result;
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

/* The new file takes over the old one's owner and group where the process
 * may give them (root may; an owner may keep a group it belongs to), and
 * then its mode, since a change of owner can clear the set-id bits. */
int TakeOverOwnerAndMode(int i_fd, const struct stat *s_stat, bool b_exists) {
    if (b_exists && fchown(i_fd, s_stat->st_uid, s_stat->st_gid) != 0 &&
        fchown(i_fd, static_cast<uid_t>(-1), s_stat->st_gid) != 0) {
        /* Not allowed: the file stays the compiling user's. */
    }
    return fchmod(i_fd, OutputMode(s_stat, b_exists));
}

int WriteReplacing(const char *str_dest_filename, const char *str_target,
                   const Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines, const int *pi_hash_start) {
    struct stat s_stat;
    bool b_exists = stat(str_target, &s_stat) == 0;
    if (b_exists && access(str_target, W_OK) != 0)
        return OutputError("Cannot Create Output File", str_dest_filename, errno);
    const char *pstr_slash = std::strrchr(str_target, '/');
    int i_dir = pstr_slash != nullptr ? static_cast<int>(pstr_slash - str_target) + 1 : 0;
    if (std::snprintf(g_str_temp, sizeof g_str_temp, "%.*s.qel64db.XXXXXX", i_dir, str_target) >= PATH_MAX)
        return OutputError("Cannot Create Output File", str_dest_filename, ENAMETOOLONG);
    int i_fd = CreateTemp();
    if (i_fd < 0)
        return OutputError("Cannot Create Output File", str_dest_filename, errno);
    FILE *fp_dest = TakeOverOwnerAndMode(i_fd, &s_stat, b_exists) == 0 ? fdopen(i_fd, "wb") : nullptr;
    if (fp_dest == nullptr) {
        int i_errno = errno;
        close(i_fd);
        ReleaseTemp(str_target, false);
        return OutputError("Cannot Create Output File", str_dest_filename, i_errno);
    }
    int i_result = WriteAndClose(fp_dest, str_dest_filename, p_dbrec, i_csvlines, pi_hash_start);
    if (ReleaseTemp(str_target, i_result == QEL64_COMPILE_OK) != 0 && i_result == QEL64_COMPILE_OK)
        i_result = OutputError("Cannot Replace Output File", str_dest_filename, errno);
    return i_result;
}

/* Writes the database to str_dest_filename: directly when it names
 * something other than a regular file (a device, a FIFO, or /dev/stdout and
 * /dev/fd/N when they are pipes), else by replacing the file. */
int WriteOutput(const char *str_dest_filename, const Qel64_Intel64db_FileRecord *p_dbrec, int i_csvlines,
                const int *pi_hash_start) {
    if (str_dest_filename[0] == '\0')
        return OutputError("Cannot Create Output File", str_dest_filename, ENOENT);
    struct stat s_stat;
    if (stat(str_dest_filename, &s_stat) == 0 && !S_ISREG(s_stat.st_mode))
        return WriteDirectly(str_dest_filename, &s_stat, p_dbrec, i_csvlines, pi_hash_start);
    char str_target[PATH_MAX];
    if (ResolveOutput(str_dest_filename, str_target) != 0)
        return OutputError("Cannot Create Output File", str_dest_filename, errno);
    return WriteReplacing(str_dest_filename, str_target, p_dbrec, i_csvlines, pi_hash_start);
}

/* Whether the output names the open source itself, through any name, link
 * or hard link: writing it would replace the table by its database. */
bool OutputIsSource(const char *str_dest_filename, FILE *fp_src) {
    struct stat s_src, s_dest;
    return fstat(fileno(fp_src), &s_src) == 0 && stat(str_dest_filename, &s_dest) == 0 &&
           s_src.st_dev == s_dest.st_dev && s_src.st_ino == s_dest.st_ino;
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
    if (OutputIsSource(str_dest_filename, fp_src)) {
        std::fclose(fp_src);
        Qel64_Intel64_CsvCompiler_PrintError(" : Output File Is The Source File : %s", str_dest_filename);
        return QEL64_COMPILE_ERR_OUTPUT;
    }
    Qel64_Intel64db_FileRecord *p_dbrec = nullptr;
    int i_csvlines = 0;
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    int i_result = Qel64_Intel64_CsvCompiler_CompileStream(fp_src, str_src_filename, &p_dbrec, &i_csvlines,
                                                           i_hash_start);
    std::fclose(fp_src);
    if (i_result == QEL64_COMPILE_OK)
        i_result = WriteOutput(str_dest_filename, p_dbrec, i_csvlines, i_hash_start);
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

/* A closed standard stream gets a placeholder that cannot be written, so
 * that no file opened later takes its number (the listing would go into
 * the database) and a write to it still fails as it should. */
static void HoldStandardStreams() {
    for (int i_fd = STDIN_FILENO; i_fd <= STDERR_FILENO; i_fd++) {
        if (fcntl(i_fd, F_GETFD) < 0 && errno == EBADF) {
            int i_held = open("/dev/null", O_RDONLY);
            if (i_held >= 0 && i_held != i_fd)
                close(i_held);
        }
    }
}

/* What a compile left for the final check of standard output. */
enum Qel64_CompileOutcome { QEL64_NOT_COMPILED, QEL64_DATABASE_WRITTEN, QEL64_DATABASE_NOT_WRITTEN };

/* Standard output is flushed and checked once, at the end. When it failed
 * (a full disk behind a redirection, a closed pipe, a closed descriptor),
 * the listing or an error line is lost: standard error repeats the first
 * error line and says whether the database was written, and the status is
 * no success. */
static int FinishStandardOutput(int i_status, Qel64_CompileOutcome e_outcome, const char *str_dest_filename) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return i_status;
    std::fprintf(stderr, "qelasm_compiler: cannot write standard output: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    if (g_str_first_error[0] != '\0')
        std::fprintf(stderr, "%s\n", g_str_first_error);
    if (e_outcome == QEL64_DATABASE_WRITTEN)
        std::fprintf(stderr, "qelasm_compiler: the database was written to %s\n", str_dest_filename);
    else if (e_outcome == QEL64_DATABASE_NOT_WRITTEN)
        std::fprintf(stderr, "qelasm_compiler: no database was written\n");
    return i_status != 0 ? i_status : QEL64_COMPILE_ERR_OUTPUT;
}

int Qel64_Intel64_CsvCompiler_Main(int argc, char **argv) {
    /* A reader that goes away or a file-size limit must give a write error
     * with its message, not a silent death before the database is written. */
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    HoldStandardStreams();
    static char str_stdout_buffer[1 << 16];
    if (!isatty(STDOUT_FILENO))
        std::setvbuf(stdout, str_stdout_buffer, _IOFBF, sizeof str_stdout_buffer);
    if (argc < 2) {
        std::puts(QEL64_USAGE);
        return FinishStandardOutput(1, QEL64_NOT_COMPILED, "");
    }
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::puts(QEL64_USAGE);
        return FinishStandardOutput(0, QEL64_NOT_COMPILED, "");
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::puts("qelasm_compiler " QEL64_CSVCOMPILER_VERSION);
        return FinishStandardOutput(0, QEL64_NOT_COMPILED, "");
    }
    char str_src_filename[QEL64_CSVCOMPILER_NAME_BUFFER];
    char str_dest_filename[QEL64_CSVCOMPILER_NAME_BUFFER];
    if (CopyName(str_src_filename, argv[1]) != 0 ||
        CopyName(str_dest_filename, argc > 2 ? argv[2] : QEL64_CSVCOMPILER_DEFAULT_OUTPUT) != 0)
        return FinishStandardOutput(QEL64_COMPILE_ERR_INPUT, QEL64_DATABASE_NOT_WRITTEN, "");
    int i_result = Qel64_Intel64_CsvCompiler_Compile(str_dest_filename, str_src_filename);
    if (i_result == QEL64_COMPILE_OK)
        std::puts("Complete CSV File Compile!");
    return FinishStandardOutput(
        i_result, i_result == QEL64_COMPILE_OK ? QEL64_DATABASE_WRITTEN : QEL64_DATABASE_NOT_WRITTEN,
        str_dest_filename);
}
