/* qel64_intel64_qelasm.cpp - the qelasm command line: reading the source,
 * and writing the output and listing so that a failed run leaves both
 * earlier files intact (temporary files renamed over regular files only
 * once both are written; a device or FIFO is written directly). */
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel64_intel64_asmfile.h"
#include "qel64_intel64_dbreader.h"
#include "qel64_intel64_outfile.h"

#define TOOL "qelasm"

static const char str_usage[] =
    "usage: " TOOL " [-d DATABASE] [-o OUTPUT] [-l LISTING] SOURCE\n"
    "Assembles Intel-syntax x86-64 lines (as GNU as reads them after .intel_syntax noprefix)\n"
    "into a flat binary that starts at offset 0.\n"
    "  SOURCE       the source file, or - for standard input\n"
    "  -o OUTPUT    the binary (default: SOURCE with the extension .bin, a.bin for -)\n"
    "  -l LISTING   write a listing LINE<TAB>OFFSET<TAB>HEX<TAB>TEXT (- for standard output)\n"
    "  -d DATABASE  use this instruction database instead of the built-in table\n"
    "  --base ADDRESS  the address of the first byte (default 0), for absolute references\n"
    "  --fatal-warnings  treat warnings as errors\n"
    "  -W, --no-warn  print no warnings\n"
    "  -I DIR       a folder .include looks in (after the including file's)\n"
    "  -f FORMAT    bin (a flat binary, the default) or elf64 (an ELF64 relocatable object)\n"
    "Started as 'as' (a link), it takes GNU as's command line as GCC passes it and writes\n"
    "ELF64 objects: as [--64] [-o OUTPUT (a.out)] [SOURCE | - (standard input)].\n"
    "  -h, --help   show this help\n"
    "  --version    show the version\n";

struct Options {
    bool b_no_warn = false;                   /* -W, --no-warn: no warnings */
    std::vector<const char *> s_include_dirs; /* -I DIR: where .include looks */
    bool b_object = false;
    bool b_shared = false;
    bool b_no_relax_relocations = false;
    bool b_noexecstack = false;
    int i_dwarf_version = 0;     /* --gdwarf-N */
    bool b_debug_source = false; /* -g, --gdwarf-N: debug information for a source without its own */
    const char *pstr_base = nullptr;
    bool b_fatal_warnings = false;
    const char *pstr_database = nullptr;
    const char *pstr_output = nullptr;
    const char *pstr_listing = nullptr;
    const char *pstr_source = nullptr;
};

static int usage_error(FILE *fp_err, const char *pstr_what, const char *pstr_arg) {
    std::fprintf(fp_err, TOOL ": %s%s%s\n", pstr_what, pstr_arg != nullptr ? ": " : "",
                 pstr_arg != nullptr ? pstr_arg : "");
    std::fprintf(fp_err, "usage: " TOOL " [-d DATABASE] [-o OUTPUT] [-l LISTING] SOURCE\n");
    return QEL64_ASM_ERR_SOURCE;
}

/* 0 to go on, 1 after help or version, or -1 after a usage error. */
static int parse_options(int argc, char **argv, Options *p_opt, FILE *fp_out, FILE *fp_err) {
    for (int i = 1; i < argc; i++) {
        const char *pstr_arg = argv[i];
        if (std::strcmp(pstr_arg, "-h") == 0 || std::strcmp(pstr_arg, "--help") == 0) {
            std::fputs(str_usage, fp_out);
            return 1;
        }
        if (std::strcmp(pstr_arg, "--version") == 0) {
            std::fputs(TOOL " " QEL64_ASM_VERSION "\n", fp_out);
            return 1;
        }
        if (std::strcmp(pstr_arg, "--fatal-warnings") == 0) {
            p_opt->b_fatal_warnings = true;
            continue;
        }
        if (std::strcmp(pstr_arg, "-W") == 0 || std::strcmp(pstr_arg, "--no-warn") == 0) {
            p_opt->b_no_warn = true;
            continue;
        }
        if (std::strcmp(pstr_arg, "-I") == 0 && i + 1 < argc) {
            p_opt->s_include_dirs.push_back(argv[++i]);
            continue;
        }
        if (std::strcmp(pstr_arg, "-f") == 0) {
            const char *pstr_format = i + 1 < argc ? argv[++i] : "";
            if (std::strcmp(pstr_format, "elf64") != 0 && std::strcmp(pstr_format, "bin") != 0) {
                usage_error(fp_err, "-f takes bin or elf64", pstr_format);
                return -1;
            }
            p_opt->b_object = std::strcmp(pstr_format, "elf64") == 0;
            continue;
        }
        const char **ppstr_value = std::strcmp(pstr_arg, "--base") == 0 ? &p_opt->pstr_base
                                   : std::strcmp(pstr_arg, "-d") == 0   ? &p_opt->pstr_database
                                   : std::strcmp(pstr_arg, "-o") == 0   ? &p_opt->pstr_output
                                   : std::strcmp(pstr_arg, "-l") == 0   ? &p_opt->pstr_listing
                                                                        : nullptr;
        if (ppstr_value != nullptr) {
            if (i + 1 >= argc) {
                usage_error(fp_err, "option needs a value", pstr_arg);
                return -1;
            }
            *ppstr_value = argv[++i];
        } else if (pstr_arg[0] == '-' && pstr_arg[1] != '\0') {
            usage_error(fp_err, "unknown option", pstr_arg);
            return -1;
        } else if (p_opt->pstr_source != nullptr) {
            usage_error(fp_err, "only one source", pstr_arg);
            return -1;
        } else {
            p_opt->pstr_source = pstr_arg;
        }
    }
    if (p_opt->pstr_base != nullptr) {
        char *p_end = nullptr;
        errno = 0;
        std::strtoull(p_opt->pstr_base, &p_end, 0);
        if (errno != 0 || p_end == p_opt->pstr_base || *p_end != '\0') {
            usage_error(fp_err, "--base takes a number", p_opt->pstr_base);
            return -1;
        }
    }
    if (p_opt->pstr_source == nullptr) {
        usage_error(fp_err, "no source given", nullptr);
        return -1;
    }
    return 0;
}

/* GNU as's options as GCC passes them, and what each does here. */
enum GnuOption {
    GO_IGNORE,
    GO_VALUE_IGNORED,
    GO_INCLUDE,
    GO_NO_WARN,
    GO_OUTPUT,
    GO_VERBOSE,
    GO_VERSION,
    GO_HELP,
    GO_NOEXECSTACK,
    GO_FATAL_WARNINGS,
    GO_SHARED,
    GO_DEBUG,
    GO_REFUSE
};
struct GnuOptionRow {
    const char *pstr_name;
    bool b_prefix; /* the name is a prefix: --gdwarf-5, -mrelax-relocations=... */
    GnuOption e_what;
    const char *pstr_help; /* its line in --help; nullptr for none */
};
constexpr GnuOptionRow s_gnu_options[] = {
    {"--64", false, GO_IGNORE, "--64                    x86-64 objects (the only kind)"},
    {"-o", false, GO_OUTPUT, "-o OBJFILE              name the object (default a.out)"},
    {"-v", false, GO_VERBOSE, "-v                      print the version on standard error and go on"},
    {"--version", false, GO_VERSION, "--version               print the version and exit"},
    {"--help", false, GO_HELP, "--help                  show this help and exit"},
    {"--noexecstack", false, GO_NOEXECSTACK,
     "--noexecstack           the object does not need an executable stack"},
    {"--execstack", false, GO_IGNORE, nullptr},
    {"--fatal-warnings", false, GO_FATAL_WARNINGS, "--fatal-warnings        treat warnings as errors"},
    {"-W", false, GO_NO_WARN, "-W, --no-warn           print no warnings"},
    {"--no-warn", false, GO_NO_WARN, nullptr},
    {"--warn", false, GO_IGNORE, nullptr},
    {"-I", false, GO_INCLUDE, "-I DIR                  a folder .include looks in"},
    {"-g", false, GO_DEBUG,
     "-g, --gen-debug         debug information for a source without its own (DWARF 2)"},
    {"--gdwarf", true, GO_IGNORE, "--gdwarf-N              the same in DWARF version N (2 to 5)"},
    {"--gen-debug", false, GO_DEBUG, nullptr},
    {"-mrelax-relocations=", true, GO_IGNORE,
     "-mrelax-relocations=yes|no  relaxable GOTPCREL relocations (default yes)"},
    {"-mshared", false, GO_SHARED, "-mshared                branches to globals keep their relocations"},
    {"--compress-debug-sections", true, GO_IGNORE,
     "--compress-debug-sections[=...]  accepted; written uncompressed"},
    {"--nocompress-debug-sections", false, GO_IGNORE, nullptr},
    {"-Qy", false, GO_IGNORE, nullptr},
    {"-Qn", false, GO_IGNORE, nullptr},
    {"-mtune=", true, GO_IGNORE, nullptr},
    {"-march=", true, GO_IGNORE, nullptr},
    {"--32", false, GO_REFUSE, nullptr},
    {"--x32", false, GO_REFUSE, nullptr},
};

static void gnu_usage(FILE *fp_out) {
    std::fputs("Usage: as [option...] [asmfile...]\n"
               "qelasm as GCC's assembler: Intel syntax (compile with -masm=intel), ELF64 objects.\n"
               "Options:\n",
               fp_out);
    for (const GnuOptionRow &s_row : s_gnu_options)
        if (s_row.pstr_help != nullptr)
            std::fprintf(fp_out, "  %s\n", s_row.pstr_help);
}

/* The command line as GNU as takes it (qelasm started as "as"). */
static int parse_gnu_options(int argc, char **argv, Options *p_opt, FILE *fp_out, FILE *fp_err) {
    p_opt->b_object = true;
    for (int i = 1; i < argc; i++) {
        const char *pstr_arg = argv[i];
        const GnuOptionRow *p_row = nullptr;
        for (const GnuOptionRow &s_row : s_gnu_options) {
            size_t i_length = std::strlen(s_row.pstr_name);
            if (s_row.b_prefix ? std::strncmp(pstr_arg, s_row.pstr_name, i_length) == 0
                               : std::strcmp(pstr_arg, s_row.pstr_name) == 0) {
                p_row = &s_row;
                break;
            }
        }
        if (p_row == nullptr && std::strncmp(pstr_arg, "-I", 2) == 0 && pstr_arg[2] != '\0') {
            p_opt->s_include_dirs.push_back(pstr_arg + 2); /* -IDIR */
            continue;
        }
        if (p_row == nullptr) {
            if (pstr_arg[0] == '-' && pstr_arg[1] != '\0') {
                std::fprintf(fp_err, "as: unrecognized option '%s'\n", pstr_arg);
                return -1;
            }
            if (p_opt->pstr_source != nullptr) {
                std::fprintf(fp_err, "as: only one source file is taken: %s\n", pstr_arg);
                return -1;
            }
            p_opt->pstr_source = pstr_arg;
            continue;
        }
        switch (p_row->e_what) {
        case GO_OUTPUT:
        case GO_VALUE_IGNORED:
        case GO_INCLUDE:
            if (i + 1 >= argc) {
                std::fprintf(fp_err, "as: option requires an argument -- '%s'\n", pstr_arg + 1);
                return -1;
            }
            if (p_row->e_what == GO_OUTPUT)
                p_opt->pstr_output = argv[i + 1];
            if (p_row->e_what == GO_INCLUDE)
                p_opt->s_include_dirs.push_back(argv[i + 1]);
            i++;
            break;
        case GO_VERBOSE:
            std::fprintf(fp_err, "qelasm version " QEL64_ASM_VERSION " (x86_64 ELF64, Intel syntax)\n");
            break;
        case GO_VERSION:
            std::fputs("qelasm " QEL64_ASM_VERSION
                       " (x86_64 ELF64, Intel syntax: compile with -masm=intel)\n",
                       fp_out);
            return 1;
        case GO_HELP:
            gnu_usage(fp_out);
            return 1;
        case GO_NOEXECSTACK:
            p_opt->b_noexecstack = true;
            break;
        case GO_FATAL_WARNINGS:
            p_opt->b_fatal_warnings = true;
            break;
        case GO_NO_WARN:
            p_opt->b_no_warn = true;
            break;
        case GO_SHARED:
            p_opt->b_shared = true;
            break;
        case GO_DEBUG:
            p_opt->b_debug_source = true;
            break;
        case GO_REFUSE:
            std::fprintf(fp_err, "as: %s is not supported: qelasm writes x86-64 (--64) objects only\n",
                         pstr_arg);
            return -1;
        default:
            if (std::strcmp(pstr_arg, "-mrelax-relocations=no") == 0)
                p_opt->b_no_relax_relocations = true;
            if (std::strncmp(pstr_arg, "--gdwarf-", 9) == 0 && pstr_arg[9] >= '2' && pstr_arg[9] <= '5' &&
                pstr_arg[10] == '\0') {
                p_opt->i_dwarf_version = pstr_arg[9] - '0';
                p_opt->b_debug_source = true;
            }
            if (std::strcmp(pstr_arg, "--gdwarf2") == 0) {
                p_opt->i_dwarf_version = 2;
                p_opt->b_debug_source = true;
            }
            break;
        }
    }
    if (p_opt->pstr_source == nullptr)
        p_opt->pstr_source = "-";
    if (p_opt->pstr_output == nullptr)
        p_opt->pstr_output = "a.out";
    return 0;
}

/* Whether the program was started under the name as (a link to qelasm). */
static bool started_as_gnu_as(int argc, char **argv) {
    if (argc < 1 || argv[0] == nullptr)
        return false;
    const char *pstr_base = std::strrchr(argv[0], '/');
    pstr_base = pstr_base != nullptr ? pstr_base + 1 : argv[0];
    return std::strcmp(pstr_base, "as") == 0;
}

/* The source's text. A regular file's is read in blocks as the assembly
 * goes, into a private anonymous mapping of the file's size (and a page),
 * whose pages the assembly gives back behind the line it reads: the text
 * is the largest thing an assembly holds, and so it is never held whole.
 * Standard input's and another file's are read whole into a string. */
struct SourceText {
    std::string str_text;
    FILE *fp = nullptr; /* the regular file read in blocks */
    char *p_map = nullptr;
    size_t i_mapped = 0;
    SourceText() = default;
    SourceText(const SourceText &) = delete;
    SourceText &operator=(const SourceText &) = delete;
    ~SourceText() {
        if (p_map != nullptr)
            munmap(p_map, i_mapped);
        if (fp != nullptr)
            std::fclose(fp);
    }
    bool InBlocks() const { return p_map != nullptr; }
    const char *Data() const { return InBlocks() ? p_map : str_text.data(); }
    size_t Size() const { return InBlocks() ? i_mapped : str_text.size(); }
};

/* Bytes of a file's text read between the pages given back. */
constexpr size_t k_release_step = 1 << 20;

/* The assembly's reads of a file's text (Qel64_Intel64_AsmOptions::
 * pfn_read): a file that grew past its mapping since it was opened cannot
 * be read whole, an error. */
static long read_block(void *p_context, char *pb_at, size_t i_room) {
    FILE *fp = static_cast<SourceText *>(p_context)->fp;
    if (i_room == 0) {
        if (std::fgetc(fp) == EOF)
            return std::ferror(fp) ? -1 : 0;
        errno = EFBIG;
        return -1;
    }
    size_t i_got = std::fread(pb_at, 1, i_room, fp);
    if (i_got == 0 && std::ferror(fp))
        return -1;
    return static_cast<long>(i_got);
}

/* Reads the whole stream; std::bad_alloc when the text does not fit in
 * memory. */
static bool read_stream(FILE *fp_in, std::string *p_text) {
    char b_buffer[1 << 16];
    size_t i_got;
    while ((i_got = std::fread(b_buffer, 1, sizeof b_buffer, fp_in)) > 0)
        p_text->append(b_buffer, i_got);
    return !std::ferror(fp_in);
}

/* The file is closed whatever happens, std::bad_alloc included. */
struct InputFile {
    FILE *fp = nullptr;
    ~InputFile() {
        if (fp != nullptr)
            std::fclose(fp);
    }
};

static bool read_source(const char *pstr_source, SourceText *p_text, FILE *fp_err) {
    if (std::strcmp(pstr_source, "-") == 0) {
        if (read_stream(stdin, &p_text->str_text))
            return true;
        std::fprintf(fp_err, TOOL ": cannot read standard input: %s\n", std::strerror(errno));
        return false;
    }
    InputFile s_in;
    s_in.fp = std::fopen(pstr_source, "rb");
    struct stat s_stat;
    if (s_in.fp != nullptr && (fstat(fileno(s_in.fp), &s_stat) != 0 || S_ISDIR(s_stat.st_mode))) {
        std::fclose(s_in.fp);
        s_in.fp = nullptr;
        errno = EISDIR;
    }
    if (s_in.fp == nullptr) {
        std::fprintf(fp_err, TOOL ": cannot open %s: %s\n", pstr_source, std::strerror(errno));
        return false;
    }
    if (S_ISREG(s_stat.st_mode)) {
        /* read in blocks by the assembly: a page more than the file, which
           tells a file that grew since from one that did not */
        size_t i_mapped = static_cast<size_t>(s_stat.st_size) + 4096;
        void *p_map = mmap(nullptr, i_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p_map == MAP_FAILED)
            throw std::bad_alloc();
        p_text->p_map = static_cast<char *>(p_map);
        p_text->i_mapped = i_mapped;
        p_text->fp = s_in.fp;
        s_in.fp = nullptr;
        return true;
    }
    if (read_stream(s_in.fp, &p_text->str_text))
        return true;
    std::fprintf(fp_err, TOOL ": cannot read %s\n", pstr_source);
    return false;
}

/* SOURCE with its extension replaced by .bin (.o for an object); a.bin or
 * a.o for standard input. */
static std::string default_output(const char *pstr_source, bool b_object) {
    const char *pstr_extension = b_object ? ".o" : ".bin";
    if (std::strcmp(pstr_source, "-") == 0)
        return std::string("a") + pstr_extension;
    std::string str_out = pstr_source;
    size_t i_slash = str_out.rfind('/');
    size_t i_dot = str_out.rfind('.');
    size_t i_name = i_slash == std::string::npos ? 0 : i_slash + 1;
    if (i_dot != std::string::npos && i_dot > i_name)
        str_out.resize(i_dot);
    return str_out + pstr_extension;
}

/* Whether an output path names the source file itself, through any name or
 * link: writing it would replace the program by its bytes. */
static bool names_source(const char *pstr_path, const char *pstr_source) {
    struct stat s_source, s_path;
    return pstr_path != nullptr && std::strcmp(pstr_path, "-") != 0 && std::strcmp(pstr_source, "-") != 0 &&
           stat(pstr_source, &s_source) == 0 && stat(pstr_path, &s_path) == 0 &&
           s_source.st_dev == s_path.st_dev && s_source.st_ino == s_path.st_ino;
}

/* Why the reader refuses a database file, as qelasm_dbtool says it: the
 * reader's result (with the system's reason for an open or a read), or the
 * first violation of the full check. */
static void database_reason(const char *pstr_path, char *str_out, size_t i_size) {
    Qel64_Intel64db_Reader s_db;
    errno = 0;
    int i_result = Qel64_Intel64_DBReader_OpenFile(&s_db, pstr_path);
    if (i_result == QEL64_DBREADER_ERR_OPEN || i_result == QEL64_DBREADER_ERR_READ) {
        std::snprintf(str_out, i_size, "%s: %s", Qel64_Intel64_DBReader_ResultText(i_result),
                      std::strerror(errno));
        return;
    }
    if (i_result != QEL64_DBREADER_OK) {
        std::snprintf(str_out, i_size, "%s", Qel64_Intel64_DBReader_ResultText(i_result));
        return;
    }
    static Qel64_Intel64db_CheckReport s_report;
    i_result = Qel64_Intel64_DBReader_Check(&s_db, &s_report);
    Qel64_Intel64_DBReader_Close(&s_db);
    if (i_result != QEL64_DBREADER_OK && s_report.i_kept > 0) {
        char str_finding[QEL64_DBREADER_FINDING_TEXT_MAX];
        Qel64_Intel64_DBReader_FormatFinding(&s_report.s_finding[0], str_finding);
        std::snprintf(str_out, i_size, "not a sound database: %s (%d violations; see 'qelasm_dbtool verify')",
                      str_finding, s_report.i_findings);
    } else {
        /* sound now: it changed since the encoder read it */
        std::snprintf(str_out, i_size, "%s",
                      Qel64_Intel64_DBReader_ResultText(
                          i_result != QEL64_DBREADER_OK ? i_result : QEL64_DBREADER_ERR_READ));
    }
}

/* 0, or the exit code after the message. */
static int open_encoder(const Options &s_opt, Qel64_Intel64_Encoder **pp_enc, FILE *fp_err) {
    int i_result = s_opt.pstr_database != nullptr
                       ? Qel64_Intel64_Encoder_OpenFile(pp_enc, s_opt.pstr_database)
                       : Qel64_Intel64_Encoder_OpenDefault(pp_enc);
    if (i_result == QEL64_ENC_OK)
        return 0;
    if (i_result == QEL64_ENC_ERR_NOMEM)
        throw std::bad_alloc();
    char str_reason[QEL64_DBREADER_FINDING_TEXT_MAX + 96];
    if (i_result == QEL64_ENC_ERR_DATABASE && s_opt.pstr_database != nullptr)
        database_reason(s_opt.pstr_database, str_reason, sizeof str_reason);
    else
        std::snprintf(str_reason, sizeof str_reason, "%s", Qel64_Intel64_Encoder_ResultText(i_result));
    std::fprintf(fp_err, TOOL ": cannot open the database %s: %s\n",
                 s_opt.pstr_database != nullptr ? s_opt.pstr_database : "(built in)", str_reason);
    return QEL64_ASM_ERR_SOURCE;
}

/* The help or version text is flushed and checked: one that could not be
 * written is an error. */
static int finish_standard_output(FILE *fp_out, FILE *fp_err) {
    errno = 0;
    if (std::fflush(fp_out) == 0 && !std::ferror(fp_out))
        return QEL64_ASM_OK;
    std::fprintf(fp_err, TOOL ": cannot write standard output: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    return QEL64_ASM_ERR_OUTPUT;
}

/* One of the two outputs, the binary or the listing: a file written through
 * qel64_intel64_outfile.h, or standard output ("-"). Whatever ends the run
 * before Keep (an error, std::bad_alloc) drops it, so that the path keeps
 * what it held. */
class Output {
  public:
    Output(const char *pstr_path, FILE *fp_out) : pstr_path_(pstr_path), fp_out_(fp_out) {
        s_file_.fp = nullptr;
        s_file_.i_temp = -1;
    }
    ~Output() { Qel64_Intel64_OutFile_Drop(&s_file_); }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    bool IsStandardOutput() const { return std::strcmp(pstr_path_, "-") == 0; }
    FILE *Stream() const { return IsStandardOutput() ? fp_out_ : s_file_.fp; }

    /* Creates the file (a temporary one beside a regular file). */
    bool Open(FILE *fp_err) {
        if (IsStandardOutput())
            return true;
        int i_errno = 0;
        switch (Qel64_Intel64_OutFile_Open(&s_file_, pstr_path_, ".qelasm.", &i_errno)) {
        case QEL64_OUTFILE_OK:
            return true;
        case QEL64_OUTFILE_ERR_NO_READER:
            std::fprintf(fp_err, TOOL ": cannot create %s: no process reads the FIFO\n", pstr_path_);
            return false;
        default:
            std::fprintf(fp_err, TOOL ": cannot create %s: %s\n", pstr_path_, std::strerror(i_errno));
            return false;
        }
    }

    /* Writes the bytes; false after the message. */
    bool Write(const void *p_bytes, size_t i_size, FILE *fp_err) {
        errno = 0;
        if (std::fwrite(p_bytes, 1, i_size, Stream()) == i_size)
            return true;
        return WriteFailed(errno, fp_err);
    }

    /* A failed write, with its reason. */
    bool WriteFailed(int i_errno, FILE *fp_err) const {
        if (i_errno == 0)
            i_errno = EIO;
        if (IsStandardOutput())
            std::fprintf(fp_err, TOOL ": cannot write standard output: %s\n", std::strerror(i_errno));
        else
            std::fprintf(fp_err, TOOL ": cannot write %s: %s\n", pstr_path_, std::strerror(i_errno));
        return false;
    }

    /* Flushes and closes: every byte is in the file, which does not yet
     * replace the path. */
    bool Close(FILE *fp_err) {
        if (IsStandardOutput()) {
            errno = 0;
            if (std::fflush(fp_out_) == 0 && !std::ferror(fp_out_))
                return true;
            return WriteFailed(errno, fp_err);
        }
        int i_errno = 0;
        if (Qel64_Intel64_OutFile_Close(&s_file_, &i_errno) == QEL64_OUTFILE_OK)
            return true;
        return WriteFailed(i_errno, fp_err);
    }

    /* The closed file replaces the path. */
    bool Keep(FILE *fp_err) {
        int i_errno = 0;
        if (Qel64_Intel64_OutFile_Keep(&s_file_, &i_errno) == QEL64_OUTFILE_OK)
            return true;
        std::fprintf(fp_err, TOOL ": cannot replace %s: %s\n", pstr_path_, std::strerror(i_errno));
        return false;
    }

  private:
    const char *pstr_path_;
    FILE *fp_out_;
    Qel64_OutFile s_file_;
};

/* The output bytes of a successful run, freed however the run ends. */
struct Assembled {
    uint8_t *pb_bytes = nullptr;
    size_t i_size = 0;
    ~Assembled() { std::free(pb_bytes); }
};

/* The encoder, closed however the run ends. */
struct Encoder {
    Qel64_Intel64_Encoder *p_enc = nullptr;
    ~Encoder() { Qel64_Intel64_Encoder_Close(p_enc); }
};

/* Both outputs are created and written, and both closed and checked,
 * before either replaces its path: a run that fails changes neither. */
static int run(int argc, char **argv, FILE *fp_out, FILE *fp_err) {
    Options s_opt;
    int i_parsed = started_as_gnu_as(argc, argv) ? parse_gnu_options(argc, argv, &s_opt, fp_out, fp_err)
                                                 : parse_options(argc, argv, &s_opt, fp_out, fp_err);
    if (i_parsed != 0)
        return i_parsed < 0 ? QEL64_ASM_ERR_SOURCE : finish_standard_output(fp_out, fp_err);
    SourceText s_text;
    if (!read_source(s_opt.pstr_source, &s_text, fp_err))
        return QEL64_ASM_ERR_SOURCE;
    std::string str_output =
        s_opt.pstr_output != nullptr ? s_opt.pstr_output : default_output(s_opt.pstr_source, s_opt.b_object);
    for (const char *pstr_path : {str_output.c_str(), s_opt.pstr_listing}) {
        if (names_source(pstr_path, s_opt.pstr_source)) {
            std::fprintf(fp_err, TOOL ": %s is the source file\n", pstr_path);
            return QEL64_ASM_ERR_OUTPUT;
        }
    }
    if (s_opt.pstr_listing != nullptr &&
        Qel64_Intel64_SameOutputFile(str_output.c_str(), s_opt.pstr_listing)) {
        std::fprintf(fp_err, TOOL ": %s is the output file\n", s_opt.pstr_listing);
        return QEL64_ASM_ERR_OUTPUT;
    }
    Encoder s_enc;
    int i_status = open_encoder(s_opt, &s_enc.p_enc, fp_err);
    if (i_status != 0)
        return i_status;
    Output s_output(str_output.c_str(), fp_out);
    Output s_listing(s_opt.pstr_listing != nullptr ? s_opt.pstr_listing : "-", fp_out);
    if ((s_opt.pstr_listing != nullptr && !s_listing.Open(fp_err)) || !s_output.Open(fp_err))
        return QEL64_ASM_ERR_OUTPUT;
    const char *pstr_name = std::strcmp(s_opt.pstr_source, "-") == 0 ? "<stdin>" : s_opt.pstr_source;
    Assembled s_out;
    errno = 0;
    Qel64_Intel64_AsmOptions s_options = {};
    if (s_opt.pstr_base != nullptr)
        s_options.i_base = static_cast<int64_t>(std::strtoull(s_opt.pstr_base, nullptr, 0));
    s_options.b_fatal_warnings = s_opt.b_fatal_warnings ? 1 : 0;
    s_options.b_no_warn = s_opt.b_no_warn ? 1 : 0;
    s_options.b_object = s_opt.b_object ? 1 : 0;
    s_options.b_shared = s_opt.b_shared ? 1 : 0;
    s_options.b_no_relax_relocations = s_opt.b_no_relax_relocations ? 1 : 0;
    s_options.b_noexecstack = s_opt.b_noexecstack ? 1 : 0;
    s_options.ppstr_include_dirs = s_opt.s_include_dirs.data();
    s_options.i_include_dirs = static_cast<int>(s_opt.s_include_dirs.size());
    s_options.i_dwarf_version = s_opt.i_dwarf_version;
    s_options.b_debug_source = s_opt.b_debug_source ? 1 : 0;
    s_options.fp_print = std::strcmp(str_output.c_str(), "-") == 0 ? fp_err : fp_out;
    if (s_text.InBlocks()) {
        s_options.pfn_read = read_block;
        s_options.p_read_context = &s_text;
        s_options.i_release_step = k_release_step;
    }
    long i_errors = Qel64_Intel64_AssembleWith(
        s_enc.p_enc, s_text.Data(), s_text.Size(), pstr_name, &s_options, fp_err,
        s_opt.pstr_listing != nullptr ? s_listing.Stream() : nullptr, &s_out.pb_bytes, &s_out.i_size);
    if (i_errors == QEL64_ASM_NOMEM)
        throw std::bad_alloc();
    if (i_errors == QEL64_ASM_LISTING_FAILED) {
        s_listing.WriteFailed(errno, fp_err);
        return QEL64_ASM_ERR_OUTPUT;
    }
    if (i_errors != 0)
        return QEL64_ASM_ERR_SOURCE;
    if ((s_opt.pstr_listing != nullptr && !s_listing.Close(fp_err)) ||
        !s_output.Write(s_out.pb_bytes, s_out.i_size, fp_err) || !s_output.Close(fp_err))
        return QEL64_ASM_ERR_OUTPUT;
    if (!s_output.Keep(fp_err) || (s_opt.pstr_listing != nullptr && !s_listing.Keep(fp_err)))
        return QEL64_ASM_ERR_OUTPUT;
    return QEL64_ASM_OK;
}

int Qel64_Intel64_Qelasm_Main(int argc, char **argv, FILE *fp_out, FILE *fp_err) {
    /* A reader that goes away or a file-size limit must give a write error
     * with its message, and a run that removes its temporary files, not a
     * silent death. */
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    try {
        return run(argc, argv, fp_out, fp_err);
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    std::fprintf(fp_err, TOOL ": out of memory\n");
    return QEL64_ASM_ERR_SOURCE;
}
