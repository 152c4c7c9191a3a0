/* qel64_objdump2asm - reads `objdump -d -w -M intel` output (a file, or
 * standard input) and writes the instructions a real-code comparison keeps
 * as assembler lines, after one `.intel_syntax noprefix` line. Relative
 * branches, VEX/EVEX/XOP instructions and undecodable bytes are left out;
 * their counts go to standard error. */
#include <cstdio>
#include <cstring>

#include "qel64_realcode_convert.h"

int main(int argc, char **argv) {
    if (argc > 2 || (argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")))) {
        std::fprintf(stderr, "usage: qel64_objdump2asm [OBJDUMP_OUTPUT]\n");
        return 1;
    }
    FILE *fp_in = argc == 2 ? std::fopen(argv[1], "r") : stdin;
    if (fp_in == nullptr) {
        std::fprintf(stderr, "qel64_objdump2asm: cannot open %s\n", argv[1]);
        return 1;
    }
    long i_counts[QEL64_REALCODE_KIND_MAX] = {};
    Qel64_RealCode_Line s_line;
    char *pstr_buffer = nullptr;
    size_t i_capacity = 0;
    ssize_t i_read;
    std::fputs(".intel_syntax noprefix\n", stdout);
    while ((i_read = getline(&pstr_buffer, &i_capacity, fp_in)) > 0) {
        if (pstr_buffer[i_read - 1] == '\n')
            --i_read;
        Qel64_RealCode_Kind i_kind = Qel64_RealCode_ConvertLine(pstr_buffer, i_read, &s_line);
        ++i_counts[i_kind];
        if (i_kind == QEL64_REALCODE_INSTRUCTION) {
            std::fwrite(s_line.str_text.data(), 1, s_line.str_text.size(), stdout);
            std::fputc('\n', stdout);
        }
    }
    std::free(pstr_buffer);
    bool b_read_failed = std::ferror(fp_in);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "qel64_objdump2asm: cannot write standard output\n");
        return 2;
    }
    if (b_read_failed) {
        std::fprintf(stderr, "qel64_objdump2asm: read error\n");
        return 1;
    }
    std::fprintf(stderr, "kept %ld, relative branches %ld, vex/evex %ld, undecodable %ld\n",
                 i_counts[QEL64_REALCODE_INSTRUCTION], i_counts[QEL64_REALCODE_RELATIVE_BRANCH],
                 i_counts[QEL64_REALCODE_VEX], i_counts[QEL64_REALCODE_UNDECODABLE]);
    return 0;
}
