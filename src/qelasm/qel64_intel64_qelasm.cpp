/* qel64_intel64_qelasm.cpp - the qelasm command line: reading the source,
 * and writing the output and listing so that a failed run leaves any
 * earlier output intact (temporary files renamed over regular files; a
 * device or FIFO is written directly). */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qel64_intel64_asmfile.h"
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
    "  -h, --help   show this help\n"
    "  --version    show the version\n";

struct Options {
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

static bool read_stream(FILE *fp_in, std::string *p_text) {
    char b_buffer[1 << 16];
    size_t i_got;
    while ((i_got = std::fread(b_buffer, 1, sizeof b_buffer, fp_in)) > 0)
        p_text->append(b_buffer, i_got);
    return !std::ferror(fp_in);
}

static bool read_source(const char *pstr_source, std::string *p_text, FILE *fp_err) {
    if (std::strcmp(pstr_source, "-") == 0) {
        if (read_stream(stdin, p_text))
            return true;
        std::fprintf(fp_err, TOOL ": cannot read standard input: %s\n", std::strerror(errno));
        return false;
    }
    FILE *fp_in = std::fopen(pstr_source, "rb");
    struct stat s_stat;
    if (fp_in != nullptr && (fstat(fileno(fp_in), &s_stat) != 0 || S_ISDIR(s_stat.st_mode))) {
        std::fclose(fp_in);
        fp_in = nullptr;
        errno = EISDIR;
    }
    if (fp_in == nullptr) {
        std::fprintf(fp_err, TOOL ": cannot open %s: %s\n", pstr_source, std::strerror(errno));
        return false;
    }
    if (s_stat.st_size > 0)
        p_text->reserve(static_cast<size_t>(s_stat.st_size));
    bool b_ok = read_stream(fp_in, p_text);
    std::fclose(fp_in);
    if (!b_ok)
        std::fprintf(fp_err, TOOL ": cannot read %s\n", pstr_source);
    return b_ok;
}

/* SOURCE with its extension replaced by .bin; a.bin for standard input. */
static std::string default_output(const char *pstr_source) {
    if (std::strcmp(pstr_source, "-") == 0)
        return "a.bin";
    std::string str_out = pstr_source;
    size_t i_slash = str_out.rfind('/');
    size_t i_dot = str_out.rfind('.');
    size_t i_name = i_slash == std::string::npos ? 0 : i_slash + 1;
    if (i_dot != std::string::npos && i_dot > i_name)
        str_out.resize(i_dot);
    return str_out + ".bin";
}

struct Bytes {
    const void *p_bytes;
    size_t i_size;
};

static int write_bytes(FILE *fp_dest, void *p_context) {
    const Bytes *p_out = static_cast<const Bytes *>(p_context);
    if (std::fwrite(p_out->p_bytes, 1, p_out->i_size, fp_dest) == p_out->i_size)
        return 0;
    if (errno == 0)
        errno = EIO;
    return -1;
}

/* Writes the bytes to pstr_path, replacing a regular file only once they
 * are all written (qel64_intel64_outfile.h); "-" is standard output. */
static bool write_file(const char *pstr_path, const void *p_bytes, size_t i_size, FILE *fp_out,
                       FILE *fp_err) {
    if (std::strcmp(pstr_path, "-") == 0) {
        if (std::fwrite(p_bytes, 1, i_size, fp_out) == i_size && std::fflush(fp_out) == 0)
            return true;
        std::fprintf(fp_err, TOOL ": cannot write standard output\n");
        return false;
    }
    Bytes s_out = {p_bytes, i_size};
    int i_errno = 0;
    errno = 0;
    switch (Qel64_Intel64_WriteOutputFile(pstr_path, ".qelasm.", write_bytes, &s_out, &i_errno)) {
    case QEL64_OUTFILE_OK:
        return true;
    case QEL64_OUTFILE_ERR_CREATE:
        std::fprintf(fp_err, TOOL ": cannot create %s: %s\n", pstr_path, std::strerror(i_errno));
        return false;
    case QEL64_OUTFILE_ERR_NO_READER:
        std::fprintf(fp_err, TOOL ": cannot create %s: no process reads the FIFO\n", pstr_path);
        return false;
    default:
        std::fprintf(fp_err, TOOL ": cannot write %s: %s\n", pstr_path, std::strerror(i_errno));
        return false;
    }
}

/* Whether an output path names the source file itself, through any name or
 * link: writing it would replace the program by its bytes. */
static bool names_source(const char *pstr_path, const char *pstr_source) {
    struct stat s_source, s_path;
    return pstr_path != nullptr && std::strcmp(pstr_path, "-") != 0 && std::strcmp(pstr_source, "-") != 0 &&
           stat(pstr_source, &s_source) == 0 && stat(pstr_path, &s_path) == 0 &&
           s_source.st_dev == s_path.st_dev && s_source.st_ino == s_path.st_ino;
}

static int open_encoder(const Options &s_opt, Qel64_Intel64_Encoder **pp_enc, FILE *fp_err) {
    int i_result = s_opt.pstr_database != nullptr
                       ? Qel64_Intel64_Encoder_OpenFile(pp_enc, s_opt.pstr_database)
                       : Qel64_Intel64_Encoder_OpenDefault(pp_enc);
    if (i_result == QEL64_ENC_OK)
        return 0;
    std::fprintf(fp_err, TOOL ": cannot open the database %s: %s\n",
                 s_opt.pstr_database != nullptr ? s_opt.pstr_database : "(built in)",
                 Qel64_Intel64_Encoder_ResultText(i_result));
    return -1;
}

/* The help or version text is flushed and checked: one that could not be
 * written is an error. */
static int finish_standard_output(FILE *fp_out, FILE *fp_err) {
    if (std::fflush(fp_out) == 0 && !std::ferror(fp_out))
        return QEL64_ASM_OK;
    std::fprintf(fp_err, TOOL ": cannot write standard output\n");
    return QEL64_ASM_ERR_OUTPUT;
}

int Qel64_Intel64_Qelasm_Main(int argc, char **argv, FILE *fp_out, FILE *fp_err) {
    Options s_opt;
    int i_parsed = parse_options(argc, argv, &s_opt, fp_out, fp_err);
    if (i_parsed != 0)
        return i_parsed < 0 ? QEL64_ASM_ERR_SOURCE : finish_standard_output(fp_out, fp_err);
    std::string str_text;
    if (!read_source(s_opt.pstr_source, &str_text, fp_err))
        return QEL64_ASM_ERR_SOURCE;
    std::string str_output =
        s_opt.pstr_output != nullptr ? s_opt.pstr_output : default_output(s_opt.pstr_source);
    for (const char *pstr_path : {str_output.c_str(), s_opt.pstr_listing}) {
        if (names_source(pstr_path, s_opt.pstr_source)) {
            std::fprintf(fp_err, TOOL ": %s is the source file\n", pstr_path);
            return QEL64_ASM_ERR_OUTPUT;
        }
    }
    Qel64_Intel64_Encoder *p_enc = nullptr;
    if (open_encoder(s_opt, &p_enc, fp_err) != 0)
        return QEL64_ASM_ERR_SOURCE;
    const char *pstr_name = std::strcmp(s_opt.pstr_source, "-") == 0 ? "<stdin>" : s_opt.pstr_source;
    char *pstr_listing = nullptr;
    size_t i_listing = 0;
    FILE *fp_listing = s_opt.pstr_listing != nullptr ? open_memstream(&pstr_listing, &i_listing) : nullptr;
    if (s_opt.pstr_listing != nullptr && fp_listing == nullptr) {
        Qel64_Intel64_Encoder_Close(p_enc);
        std::fprintf(fp_err, TOOL ": out of memory\n");
        return QEL64_ASM_ERR_SOURCE;
    }
    uint8_t *pb_output = nullptr;
    size_t i_output = 0;
    Qel64_Intel64_AsmOptions s_options = {};
    if (s_opt.pstr_base != nullptr)
        s_options.i_base = static_cast<int64_t>(std::strtoull(s_opt.pstr_base, nullptr, 0));
    s_options.b_fatal_warnings = s_opt.b_fatal_warnings ? 1 : 0;
    s_options.fp_print =
        s_opt.pstr_output != nullptr && std::strcmp(s_opt.pstr_output, "-") == 0 ? fp_err : fp_out;
    long i_errors = Qel64_Intel64_AssembleWith(p_enc, str_text.data(), str_text.size(), pstr_name, &s_options,
                                               fp_err, fp_listing, &pb_output, &i_output);
    Qel64_Intel64_Encoder_Close(p_enc);
    if (fp_listing != nullptr)
        std::fclose(fp_listing);
    int i_status = QEL64_ASM_OK;
    if (i_errors < 0) {
        std::fprintf(fp_err, TOOL ": out of memory\n");
        i_status = QEL64_ASM_ERR_SOURCE;
    } else if (i_errors > 0) {
        i_status = QEL64_ASM_ERR_SOURCE;
    } else {
        if (!write_file(str_output.c_str(), pb_output, i_output, fp_out, fp_err) ||
            (s_opt.pstr_listing != nullptr &&
             !write_file(s_opt.pstr_listing, pstr_listing, i_listing, fp_out, fp_err)))
            i_status = QEL64_ASM_ERR_OUTPUT;
    }
    std::free(pb_output);
    std::free(pstr_listing);
    return i_status;
}
