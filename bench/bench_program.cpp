/* bench_program.cpp - assembles one source with the file assembler, in
 * process, and prints what bench/programs.sh reports beside GNU as: the
 * median time of RUNS assemblies (the encoder opened once, before), the
 * count of layout passes and the bytes written.
 *
 *   bench_program [--no-cache] SOURCE [RUNS]      RUNS defaults to 5;
 *   --no-cache: the statement cache never used (the same output) */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qel64_intel64_asmfile.h"
#include "qel64_intel64_encoder.h"

namespace {

bool ReadAll(const char *pstr_path, std::string *p_text) {
    std::ifstream s_in(pstr_path, std::ios::binary);
    if (!s_in)
        return false;
    p_text->assign(std::istreambuf_iterator<char>(s_in), std::istreambuf_iterator<char>());
    return !s_in.bad();
}

} // namespace

int main(int argc, char **argv) {
    /* --no-cache: the same assembly with the statement cache never used */
    const bool b_no_cache = argc > 1 && std::strcmp(argv[1], "--no-cache") == 0;
    if (b_no_cache) {
        argv++;
        argc--;
    }
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_program [--no-cache] SOURCE [RUNS]\n");
        return 2;
    }
    int i_runs = argc == 3 ? std::atoi(argv[2]) : 5;
    if (i_runs < 1)
        i_runs = 1;
    std::string s_text;
    if (!ReadAll(argv[1], &s_text)) {
        std::fprintf(stderr, "bench_program: cannot read %s\n", argv[1]);
        return 1;
    }
    Qel64_Intel64_Encoder *p_enc = nullptr;
    if (Qel64_Intel64_Encoder_OpenDefault(&p_enc) != QEL64_ENC_OK) {
        std::fprintf(stderr, "bench_program: cannot open the built-in table\n");
        return 1;
    }
    std::vector<double> s_ms;
    uint32_t u_passes = 0;
    size_t i_bytes = 0;
    for (int i = 0; i < i_runs; ++i) {
        Qel64_Intel64_AsmOptions s_options = {};
        s_options.pu_layout_passes = &u_passes;
        s_options.b_no_statement_cache = b_no_cache ? 1 : 0;
        uint8_t *pb_out = nullptr;
        auto t_start = std::chrono::steady_clock::now();
        long i_errors = Qel64_Intel64_AssembleWith(p_enc, s_text.data(), s_text.size(), argv[1], &s_options,
                                                   stderr, nullptr, &pb_out, &i_bytes);
        auto t_end = std::chrono::steady_clock::now();
        std::free(pb_out);
        if (i_errors != 0) {
            std::fprintf(stderr, "bench_program: %s: %ld errors\n", argv[1], i_errors);
            Qel64_Intel64_Encoder_Close(p_enc);
            return 1;
        }
        s_ms.push_back(std::chrono::duration<double, std::milli>(t_end - t_start).count());
    }
    Qel64_Intel64_Encoder_Close(p_enc);
    std::sort(s_ms.begin(), s_ms.end());
    std::printf("ms %.2f passes %u bytes %zu\n", s_ms[s_ms.size() / 2], u_passes, i_bytes);
    return 0;
}
