/* qel64_intel64_csvcompiler.cpp - the command line and the compile driver.
 *
 * The driver runs Phase 1 (count the data lines, read them into a zero-filled
 * record array) and Phase 2 (link, hash) in a fixed order, then prints the
 * listing and writes the database (at once, on two threads, when nothing of
 * the database shows before it is complete). A compile that fails at any
 * step leaves the output path as it was: the database goes to a temporary
 * file beside the output and is renamed over it only once every byte is
 * written and the file is closed. */
#include "qel64_intel64_csvcompiler.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "qel64_intel64_outfile.h"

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

/* Asks for the whole 2 MiB pages inside a large zero-filled block to be
 * mapped as huge pages: a million records fault in 35 pages instead of
 * 17 000. Only a hint: where the system has none, nothing changes. */
static void ask_huge_pages(void *p_block, size_t i_bytes) {
#ifdef MADV_HUGEPAGE
    const std::uintptr_t u_huge = 2u << 20;
    std::uintptr_t u_start = (reinterpret_cast<std::uintptr_t>(p_block) + u_huge - 1) & ~(u_huge - 1);
    std::uintptr_t u_end = (reinterpret_cast<std::uintptr_t>(p_block) + i_bytes) & ~(u_huge - 1);
    if (u_end > u_start)
        madvise(reinterpret_cast<void *>(u_start), u_end - u_start, MADV_HUGEPAGE);
#else
    (void)p_block;
    (void)i_bytes;
#endif
}

/* Phase 1 and Phase 2; b_quiet leaves out the count line and the Phase 2
 * line, b_list prints the listing. */
static int compile_stream(FILE *fp_src, const char *str_src_filename, Qel64_Intel64db_FileRecord **pp_dbrec,
                          int *pi_csvlines, int *pi_hash_start, bool b_quiet, bool b_list) {
    *pp_dbrec = nullptr;
    *pi_csvlines = 0;
    int i_csvlines = b_quiet ? Qel64_Intel64_CountCsvLines(fp_src) : Qel64_Intel64_GetCsvLines(fp_src);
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
    size_t i_bytes = (static_cast<size_t>(i_csvlines) + 1) * sizeof(Qel64_Intel64db_FileRecord);
    auto *p_dbrec = static_cast<Qel64_Intel64db_FileRecord *>(std::calloc(1, i_bytes));
    if (p_dbrec != nullptr)
        ask_huge_pages(p_dbrec, i_bytes);
    if (p_dbrec == nullptr) {
        Qel64_Intel64_CsvCompiler_PrintError(" : Cannot Allocate Record Array : %d records", i_csvlines);
        return QEL64_COMPILE_ERR_INPUT;
    }
    if (Qel64_Intel64_CsvCompiler_ReadCSVRecordFrom(p_dbrec, fp_src, i_csvlines, str_src_filename) != 0) {
        std::free(p_dbrec);
        return QEL64_COMPILE_ERR_INPUT;
    }
    if (!b_quiet)
        std::puts("[Phase 2] Optimize File Record");
    if (Qel64_Intel64_CsvCompiler_LinkAndHash(p_dbrec, i_csvlines, pi_hash_start) != 0) {
        Qel64_Intel64_CsvCompiler_PrintError(" : Cannot Allocate Linker Memory : %d records", i_csvlines);
        std::free(p_dbrec);
        return QEL64_COMPILE_ERR_INPUT;
    }
    if (b_list)
        Qel64_Intel64_CsvCompiler_Debug_PrintLink(p_dbrec, i_csvlines);
    *pp_dbrec = p_dbrec;
    *pi_csvlines = i_csvlines;
    return QEL64_COMPILE_OK;
}

int Qel64_Intel64_CsvCompiler_CompileStream(FILE *fp_src, const char *str_src_filename,
                                            Qel64_Intel64db_FileRecord **pp_dbrec, int *pi_csvlines,
                                            int *pi_hash_start) {
    return compile_stream(fp_src, str_src_filename, pp_dbrec, pi_csvlines, pi_hash_start, false, true);
}

/* The records go out in writes of this size: one write of the whole array
 * (71 MB for a million forms) costs the kernel several times what the same
 * bytes cost in pieces of a megabyte, which it takes into the page cache a
 * piece at a time. */
#define QEL64_RECORD_WRITE_BLOCK (1 << 20)

/* Writes the database with a sticky status: after the first failed block
 * nothing more is written, and errno still tells why it failed. */
int Qel64_Intel64_CsvCompiler_WriteDatabase(FILE *fp_dest, const Qel64_Intel64db_FileRecord *p_dbrec,
                                            int i_csvlines, const int *pi_hash_start) {
    errno = 0;
    size_t i_records = static_cast<size_t>(i_csvlines) * sizeof(Qel64_Intel64db_FileRecord);
    Qel64_Intel64_WriteDBFileHeader(fp_dest, i_csvlines);
    bool b_failed = std::ferror(fp_dest) != 0;
    const char *pb_records = reinterpret_cast<const char *>(p_dbrec);
    for (size_t i_done = 0; !b_failed && i_done < i_records; i_done += QEL64_RECORD_WRITE_BLOCK) {
        size_t i_block = std::min<size_t>(i_records - i_done, QEL64_RECORD_WRITE_BLOCK);
        b_failed = std::fwrite(pb_records + i_done, 1, i_block, fp_dest) != i_block;
    }
    if (b_failed ||
        std::fwrite(pi_hash_start, 1, QEL64_INTEL64DB_TABLE_SIZE, fp_dest) != QEL64_INTEL64DB_TABLE_SIZE) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

static int output_error(const char *pstr_what, const char *str_dest_filename, const char *pstr_reason) {
    Qel64_Intel64_CsvCompiler_PrintError(" : %s : %s : %s", pstr_what, str_dest_filename, pstr_reason);
    return QEL64_COMPILE_ERR_OUTPUT;
}

namespace {
struct Image {
    const Qel64_Intel64db_FileRecord *p_dbrec;
    int i_csvlines;
    const int *pi_hash_start;
};
} // namespace

static int write_image(FILE *fp_dest, void *p_context) {
    const Image *p_image = static_cast<const Image *>(p_context);
    return Qel64_Intel64_CsvCompiler_WriteDatabase(fp_dest, p_image->p_dbrec, p_image->i_csvlines,
                                                   p_image->pi_hash_start);
}

/* Names the step of the database's write that failed; returns the status. */
static int output_result(Qel64_OutFileResult e_result, int i_errno, const char *str_dest_filename) {
    switch (e_result) {
    case QEL64_OUTFILE_OK:
        return QEL64_COMPILE_OK;
    case QEL64_OUTFILE_ERR_NO_READER:
        return output_error("Cannot Create Output File", str_dest_filename, "No process reads the FIFO");
    case QEL64_OUTFILE_ERR_WRITE:
        return output_error("Record Write Error", str_dest_filename, std::strerror(i_errno));
    case QEL64_OUTFILE_ERR_CLOSE:
        return output_error("Output File Close Error", str_dest_filename, std::strerror(i_errno));
    case QEL64_OUTFILE_ERR_REPLACE:
        return output_error("Cannot Replace Output File", str_dest_filename, std::strerror(i_errno));
    case QEL64_OUTFILE_ERR_CREATE:
    default:
        return output_error("Cannot Create Output File", str_dest_filename, std::strerror(i_errno));
    }
}

namespace {
/* The database's write, replacing a regular file only once the whole
 * database is written (qel64_intel64_outfile.h). */
struct DatabaseWrite {
    const char *str_dest_filename;
    Image s_image;
    Qel64_OutFileResult e_result;
    int i_errno;
};
} // namespace

static void write_database(DatabaseWrite *s_write) {
    s_write->e_result = Qel64_Intel64_WriteOutputFile(s_write->str_dest_filename, ".qel64db.", write_image,
                                                      &s_write->s_image, &s_write->i_errno);
}

/* The listing (when b_list) and the database. A database that goes to a
 * temporary file is written while a thread of its own prints the listing:
 * none of it shows at the output before the rename, so the two come out as
 * they would one after the other, and an error line of the write still
 * follows the listing. The listing thread blocks the fatal signals, so that
 * they reach this thread, which holds the temporary file's name (see
 * qel64_intel64_outfile.h). An output written directly (a device, a FIFO, a
 * pipe such as /dev/stdout) gets the database after the listing. */
static int list_and_write(const char *str_dest_filename, const Qel64_Intel64db_FileRecord *p_dbrec,
                          int i_csvlines, const int *pi_hash_start, bool b_list) {
    DatabaseWrite s_write = {str_dest_filename, {p_dbrec, i_csvlines, pi_hash_start}, QEL64_OUTFILE_OK, 0};
    std::thread s_lister;
    if (b_list && Qel64_Intel64_OutFile_IsReplaced(str_dest_filename)) {
        sigset_t s_old;
        Qel64_Intel64_OutFile_BlockFatalSignals(&s_old);
        try {
            s_lister = std::thread(Qel64_Intel64_CsvCompiler_Debug_PrintLink, p_dbrec, i_csvlines);
        } catch (const std::system_error &) {
            /* no thread: the listing comes first below */
        }
        pthread_sigmask(SIG_SETMASK, &s_old, nullptr);
    }
    if (b_list && !s_lister.joinable())
        Qel64_Intel64_CsvCompiler_Debug_PrintLink(p_dbrec, i_csvlines);
    write_database(&s_write);
    if (s_lister.joinable())
        s_lister.join();
    return output_result(s_write.e_result, s_write.i_errno, str_dest_filename);
}

/* Whether the output names the open source itself, through any name, link
 * or hard link: writing it would replace the table by its database. */
static bool output_is_source(const char *str_dest_filename, FILE *fp_src) {
    struct stat s_src, s_dest;
    return fstat(fileno(fp_src), &s_src) == 0 && stat(str_dest_filename, &s_dest) == 0 &&
           s_src.st_dev == s_dest.st_dev && s_src.st_ino == s_dest.st_ino;
}

/* Opens the source for reading as text, or prints why it cannot be read.
 * The source is read twice, so it must be a file that holds still: a pipe
 * cannot be rewound and a device such as /dev/zero never ends. The open does
 * not block, so a FIFO without a writer is refused at once too. */
static FILE *open_source(const char *str_src_filename) {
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

int Qel64_Intel64_CsvCompiler_CompileWith(const char *str_dest_filename, const char *str_src_filename,
                                          int i_flags) {
    const bool b_quiet = (i_flags & QEL64_COMPILE_QUIET) != 0;
    if (!b_quiet)
        std::puts("[Phase 1] Reading CSV File");
    FILE *fp_src = open_source(str_src_filename);
    if (fp_src == nullptr)
        return QEL64_COMPILE_ERR_INPUT;
    if (output_is_source(str_dest_filename, fp_src)) {
        std::fclose(fp_src);
        Qel64_Intel64_CsvCompiler_PrintError(" : Output File Is The Source File : %s", str_dest_filename);
        return QEL64_COMPILE_ERR_OUTPUT;
    }
    Qel64_Intel64db_FileRecord *p_dbrec = nullptr;
    int i_csvlines = 0;
    int i_hash_start[QEL64_INTEL64DB_HASH_SIZE];
    int i_result =
        compile_stream(fp_src, str_src_filename, &p_dbrec, &i_csvlines, i_hash_start, b_quiet, false);
    std::fclose(fp_src);
    if (i_result == QEL64_COMPILE_OK)
        i_result = list_and_write(str_dest_filename, p_dbrec, i_csvlines, i_hash_start, !b_quiet);
    std::free(p_dbrec);
    return i_result;
}

int Qel64_Intel64_CsvCompiler_Compile(const char *str_dest_filename, const char *str_src_filename) {
    return Qel64_Intel64_CsvCompiler_CompileWith(str_dest_filename, str_src_filename, 0);
}

/* Without a source the compiler prints its long-standing usage line, which
 * scripts may match; the help's usage line names the options too. */
#define QEL64_USAGE "USAGE: qelasm_compiler SrcFileName [OutputFileName]\n"
#define QEL64_HELP_USAGE "USAGE: qelasm_compiler [-q] [--] SrcFileName [OutputFileName]\n"

/* Copies a command-line name into its 256-byte buffer; a longer name is
 * refused rather than cut, since a cut name could name another file. */
static int copy_name(char *str_name, const char *pstr_arg) {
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
static void hold_standard_streams() {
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
static int finish_standard_output(int i_status, Qel64_CompileOutcome e_outcome,
                                  const char *str_dest_filename) {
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

/* The help: the usage line with the options, then the options. */
static const char k_help[] = QEL64_HELP_USAGE "\n"
                                              "Options, before SrcFileName only:\n"
                                              "  -q, --quiet  print only the Compile Error lines\n"
                                              "  --           end of the options (for a source named -h)\n"
                                              "  -h, --help   print this help\n"
                                              "  --version    print the version\n";

static bool is_option(const char *pstr_arg, const char *pstr_short, const char *pstr_long) {
    return (pstr_short != nullptr && std::strcmp(pstr_arg, pstr_short) == 0) ||
           std::strcmp(pstr_arg, pstr_long) == 0;
}

int Qel64_Intel64_CsvCompiler_Main(int argc, char **argv) {
    /* A reader that goes away or a file-size limit must give a write error
     * with its message, not a silent death before the database is written. */
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    hold_standard_streams();
    static char str_stdout_buffer[1 << 16];
    if (!isatty(STDOUT_FILENO))
        std::setvbuf(stdout, str_stdout_buffer, _IOFBF, sizeof str_stdout_buffer);
    /* Options stand before the source; the first argument that is not one
     * (a lone "-" included) or the one after "--" is the source. */
    int i_flags = 0;
    int i_arg = 1;
    for (; i_arg < argc && argv[i_arg][0] == '-' && argv[i_arg][1] != '\0'; i_arg++) {
        const char *pstr_arg = argv[i_arg];
        if (std::strcmp(pstr_arg, "--") == 0) {
            i_arg++;
            break;
        }
        if (is_option(pstr_arg, "-q", "--quiet")) {
            i_flags |= QEL64_COMPILE_QUIET;
        } else if (is_option(pstr_arg, "-h", "--help")) {
            std::fputs(k_help, stdout);
            return finish_standard_output(0, QEL64_NOT_COMPILED, "");
        } else if (is_option(pstr_arg, nullptr, "--version")) {
            std::puts("qelasm_compiler " QEL64_CSVCOMPILER_VERSION);
            return finish_standard_output(0, QEL64_NOT_COMPILED, "");
        } else {
            Qel64_Intel64_CsvCompiler_PrintError(" : Unknown Option : %s", pstr_arg);
            std::puts(QEL64_USAGE);
            return finish_standard_output(1, QEL64_NOT_COMPILED, "");
        }
    }
    if (i_arg >= argc) {
        std::puts(QEL64_USAGE);
        return finish_standard_output(1, QEL64_NOT_COMPILED, "");
    }
    char str_src_filename[QEL64_CSVCOMPILER_NAME_BUFFER];
    char str_dest_filename[QEL64_CSVCOMPILER_NAME_BUFFER];
    if (copy_name(str_src_filename, argv[i_arg]) != 0 ||
        copy_name(str_dest_filename, i_arg + 1 < argc ? argv[i_arg + 1] : QEL64_CSVCOMPILER_DEFAULT_OUTPUT) !=
            0)
        return finish_standard_output(QEL64_COMPILE_ERR_INPUT, QEL64_DATABASE_NOT_WRITTEN, "");
    int i_result = Qel64_Intel64_CsvCompiler_CompileWith(str_dest_filename, str_src_filename, i_flags);
    if (i_result == QEL64_COMPILE_OK && (i_flags & QEL64_COMPILE_QUIET) == 0)
        std::puts("Complete CSV File Compile!");
    return finish_standard_output(
        i_result, i_result == QEL64_COMPILE_OK ? QEL64_DATABASE_WRITTEN : QEL64_DATABASE_NOT_WRITTEN,
        str_dest_filename);
}
