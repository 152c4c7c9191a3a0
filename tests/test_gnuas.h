/* test_gnuas.h - GNU as as the reference assembler of the encoder tests:
 * a source after ".intel_syntax noprefix" into the bytes of its .text. */
#ifndef QEL64_TEST_GNUAS_H
#define QEL64_TEST_GNUAS_H

#include <gtest/gtest.h>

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

/* The files of one GNU as run in a folder: the source, the object and the
 * flat .text that objcopy takes out of it. */
struct GnuAsFiles {
    explicit GnuAsFiles(const std::string &dir)
        : source(dir + "/gas.s"), object(dir + "/gas.o"), text(dir + "/gas.bin") {}
    std::string source, object, text;
};

/* Writes source (the whole file, ".intel_syntax noprefix" included) and
 * assembles it with `as --64`, then takes .text with objcopy. errors holds
 * what as said, its warnings included, also when it succeeded. */
inline GnuAsResult GnuAsSource(const GnuAsFiles &files, const std::string &source) {
    GnuAsResult result;
    static const std::string as = FindProgram("as"), objcopy = FindProgram("objcopy");
    WriteFile(files.source, source);
    RunResult run = Run({as, "--64", "-o", files.object, files.source});
    result.errors = run.err;
    if (run.status != 0)
        return result;
    run = Run({objcopy, "-O", "binary", "-j", ".text", files.object, files.text});
    if (run.status != 0) {
        result.errors += run.err;
        return result;
    }
    result.ok = true;
    result.bytes = ReadFile(files.text);
    return result;
}

/* Assembles text (lines after ".intel_syntax noprefix") in a fresh folder. */
inline GnuAsResult GnuAs(const std::string &text) {
    TempDir dir;
    return GnuAsSource(GnuAsFiles(dir.path), ".intel_syntax noprefix\n" + text + "\n");
}

/* GNU as and the binutils programs the tests read its output with. */
inline bool HaveGnuAs() {
    return !FindProgram("as").empty() && !FindProgram("objcopy").empty() && !FindProgram("objdump").empty();
}

/* Why a test that needs GNU as is skipped when it is missing. */
inline const char *const k_no_gnu_as = "GNU as, objcopy and objdump are not installed: skipped "
                                       "(scripts/install-deps.sh installs binutils)";

/* Skips the running test when GNU as is missing: in a test body it ends the
 * test; in a helper it returns from the helper, and the test is reported
 * skipped. Every test that runs GNU as starts with it. */
#define QEL64_SKIP_WITHOUT_GNU_AS()                                                                          \
    do {                                                                                                     \
        if (!qel64test::HaveGnuAs())                                                                         \
            GTEST_SKIP() << qel64test::k_no_gnu_as;                                                          \
    } while (0)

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
