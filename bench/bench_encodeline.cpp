/* bench_encodeline.cpp - the C text entry, Qel64_Intel64_Encoder_EncodeLine,
 * timed over the lines of a file, for bench/python_encode.py, which times
 * qel64.encode over the same lines in the same run.
 *
 *   bench_encodeline LINES_FILE ROUNDS PASSES
 *
 * Each round encodes every line PASSES times with the shipped table and
 * prints one figure: nanoseconds per call. A line that the encoder refuses
 * ends the program with status 1, so that no figure hides a failure. */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qel64_intel64_encoder.h"

static volatile unsigned g_sink; /* keeps the bytes live */

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fputs("usage: bench_encodeline LINES_FILE ROUNDS PASSES\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    const int rounds = std::atoi(argv[2]), passes = std::atoi(argv[3]);
    Qel64_Intel64_Encoder *p_enc = nullptr;
    if (lines.empty() || rounds < 1 || passes < 1 || Qel64_Intel64_Encoder_OpenDefault(&p_enc) != QEL64_ENC_OK) {
        std::fputs("bench_encodeline: no lines, no rounds or no encoder\n", stderr);
        return 1;
    }
    uint8_t bytes[QEL64_ENC_MAX_BYTES];
    int length = 0;
    unsigned sum = 0;
    for (int round = 0; round < rounds; round++) {
        auto start = std::chrono::steady_clock::now();
        for (int pass = 0; pass < passes; pass++) {
            for (const std::string &line : lines) {
                if (Qel64_Intel64_Encoder_EncodeLine(p_enc, line.data(), line.size(), 0x401000, bytes, &length,
                                                     nullptr) != QEL64_ENC_OK) {
                    std::fprintf(stderr, "bench_encodeline: refused: %s\n", line.c_str());
                    return 1;
                }
                sum += bytes[0];
            }
        }
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.1f\n", ns / (static_cast<double>(passes) * static_cast<double>(lines.size())));
    }
    g_sink = sum;
    Qel64_Intel64_Encoder_Close(p_enc);
    return 0;
}
