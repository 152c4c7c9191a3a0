/* test_gnuas.h - GNU as as the reference assembler of the encoder tests:
 * a source after ".intel_syntax noprefix" into the bytes of its .text. */
#ifndef QEL64_TEST_GNUAS_H
#define QEL64_TEST_GNUAS_H

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace qel64test {

/* The path of a program found on PATH, or "" when there is none. */
inline std::string FindProgram(const std::string &name) {
    const char *pstr_path = std::getenv("PATH");
    std::string str_path = pstr_path != nullptr ? pstr_path : "/usr/bin:/bin";
    size_t i_start = 0;
    while (i_start <= str_path.size()) {
        size_t i_end = str_path.find(':', i_start);
        if (i_end == std::string::npos)
            i_end = str_path.size();
        std::string candidate = str_path.substr(i_start, i_end - i_start) + "/" + name;
        if (FileExists(candidate))
            return candidate;
        i_start = i_end + 1;
    }
    return "";
}

struct GnuAsResult {
    bool ok = false;
    std::string bytes;  /* the flat .text */
    std::string errors; /* what as said */
};

/* Assembles text with `as --64` and takes .text with objcopy. */
inline GnuAsResult GnuAs(const std::string &text) {
    GnuAsResult result;
    static const std::string as = FindProgram("as"), objcopy = FindProgram("objcopy");
    TempDir dir;
    WriteFile(dir.Path("t.s"), ".intel_syntax noprefix\n" + text + "\n");
    RunResult run = Run({as, "--64", "-o", dir.Path("t.o"), dir.Path("t.s")});
    result.errors = run.err;
    if (run.status != 0)
        return result;
    run = Run({objcopy, "-O", "binary", "-j", ".text", dir.Path("t.o"), dir.Path("t.bin")});
    if (run.status != 0)
        return result;
    result.ok = true;
    result.bytes = ReadFile(dir.Path("t.bin"));
    return result;
}

inline bool HaveGnuAs() {
    return !FindProgram("as").empty() && !FindProgram("objcopy").empty();
}

inline std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace qel64test

#endif
