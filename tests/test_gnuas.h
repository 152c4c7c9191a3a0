/* test_gnuas.h - GNU as as the reference assembler of the encoder tests:
 * a source after ".intel_syntax noprefix" into the bytes of its .text. */
#ifndef QEL64_TEST_GNUAS_H
#define QEL64_TEST_GNUAS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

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

/* ---- Whole images: as, ld and objcopy ------------------------------------------ */

/* The allocated sections of an object as readelf lists them: name and
 * whether it is @nobits. */
struct ObjectSection {
    std::string name;
    bool nobits = false;
};

inline std::vector<ObjectSection> AllocatedSections(const std::string &readelf_out) {
    std::vector<ObjectSection> sections;
    std::istringstream lines(readelf_out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t close = line.find(']');
        if (line.find('[') == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 1));
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        /* NAME TYPE ADDRESS OFFSET SIZE ES [FLAGS] LINK INFO ALIGN */
        if (words.size() != 10 || words[6].find('A') == std::string::npos)
            continue;
        sections.push_back({words[0], words[1] == "NOBITS"});
    }
    return sections;
}

/* The section names a source switches to, in the order it first names them,
 * .text first (qelasm's image order). Only plain statements are read: a
 * section named by a macro's expansion is not seen. */
inline std::vector<std::string> SectionsInSourceOrder(const std::string &source) {
    std::vector<std::string> names{".text"};
    std::istringstream lines(source);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream statement(line);
        std::string word, name;
        statement >> word;
        if (word == ".data" || word == ".bss")
            name = word;
        else if (word == ".section" || word == ".pushsection")
            statement >> name;
        name = name.substr(0, name.find_first_of(",;"));
        if (name.size() > 1 && name.front() == '"')
            name = name.substr(1, name.size() - 2);
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

/* A linker script that lays the allocated sections out from base in the
 * source's order, the @nobits ones last, as qelasm's flat image holds
 * them; GNU as's .eh_frame (from .cfi_*) is left out. */
inline std::string FlatLinkerScript(const std::vector<ObjectSection> &sections,
                                    const std::vector<std::string> &order, int64_t base) {
    std::vector<ObjectSection> placed;
    for (const std::string &name : order)
        for (const ObjectSection &section : sections)
            if (section.name == name)
                placed.push_back(section);
    for (const ObjectSection &section : sections)
        if (std::find(order.begin(), order.end(), section.name) == order.end() && section.name != ".eh_frame")
            placed.push_back(section);
    std::stable_partition(placed.begin(), placed.end(), [](const ObjectSection &s) { return !s.nobits; });
    std::string script = "SECTIONS {\n  . = " + std::to_string(base) + ";\n";
    for (const ObjectSection &section : placed)
        script += "  " + section.name + " : { *(" + section.name + ") }\n";
    return script + "  /DISCARD/ : { *(.eh_frame) }\n}\n";
}

/* The flat image GNU as and ld make of a whole source (".intel_syntax
 * noprefix" included): as --64, ld with FlatLinkerScript at base, objcopy
 * -O binary. The files stay in dir. errors holds what the tools said.
 * as_options go to as before the source (-I FOLDER: GNU as looks for an
 * .include there and in the working folder, not beside the includer). */
inline GnuAsResult GnuAsImage(const std::string &dir, const std::string &source, int64_t base = 0,
                              const std::vector<std::string> &as_options = {}) {
    GnuAsResult result;
    static const std::string as = FindProgram("as"), ld = FindProgram("ld"), objcopy = FindProgram("objcopy"),
                             readelf = FindProgram("readelf");
    const std::string src = dir + "/gas.s", obj = dir + "/gas.o", elf = dir + "/gas.elf",
                      bin = dir + "/gas.bin", script = dir + "/gas.ld";
    WriteFile(src, source);
    std::vector<std::string> as_argv{as, "--64", "-o", obj};
    as_argv.insert(as_argv.end(), as_options.begin(), as_options.end());
    as_argv.push_back(src);
    RunResult run = Run(as_argv);
    result.errors = run.err;
    if (run.status != 0)
        return result;
    run = Run({readelf, "-SW", obj});
    if (run.status != 0) {
        result.errors += run.err;
        return result;
    }
    WriteFile(script, FlatLinkerScript(AllocatedSections(run.out), SectionsInSourceOrder(source), base));
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{ld, "-T", script, "-e", "0", "--no-warn-rwx-segments", "-o", elf, obj},
          std::vector<std::string>{objcopy, "-O", "binary", elf, bin}}) {
        run = Run(argv);
        if (run.status != 0) {
            result.errors += run.err;
            return result;
        }
    }
    result.ok = true;
    result.bytes = ReadFile(bin);
    return result;
}

/* GNU as and the binutils programs the tests read its output with. */
inline bool HaveGnuAs() {
    return !FindProgram("as").empty() && !FindProgram("objcopy").empty() && !FindProgram("objdump").empty() &&
           !FindProgram("ld").empty() && !FindProgram("readelf").empty();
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
