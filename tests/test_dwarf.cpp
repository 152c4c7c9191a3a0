/* test_dwarf.cpp - debug information through qelasm against GNU as: the
 * line table of .file and .loc (its decoded rows and its bytes), location
 * views, the .debug_* data GCC writes, .uleb128/.sleb128, and gdb on a
 * program built from qelasm's objects. */
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qel64_intel64_asmfile.h"
#include "test_gnuas.h"
#include "test_objects.h"
#include "test_support.h"

namespace {

using qel64test::FindProgram;
using qel64test::ReadFile;
using qel64test::Run;
using qel64test::RunResult;
using qel64test::TempDir;
using qel64test::WriteFile;

struct Tools {
    std::string as = FindProgram("as"), gcc = FindProgram("gcc"), objdump = FindProgram("objdump"),
                readelf = FindProgram("readelf"), gdb = FindProgram("gdb");
    bool Missing(std::initializer_list<const std::string *> tools) const {
        for (const std::string *p_tool : tools)
            if (p_tool->empty())
                return true;
        return false;
    }
};

const Tools &tools() {
    static const Tools s_tools;
    return s_tools;
}

/* qelasm under the name "as" in dir (gcc -B dir/ runs it). */
std::string as_link(const TempDir &dir) {
    std::string str_link = dir.Path("as");
    EXPECT_EQ(symlink(QEL64_QELASM_EXE, str_link.c_str()), 0);
    return str_link;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> s_lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        s_lines.push_back(line);
    return s_lines;
}

std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> s_fields;
    std::istringstream in(line);
    for (std::string field; in >> field;)
        s_fields.push_back(field);
    return s_fields;
}

/* An object as a linker and a debugger read it, in the order of the
 * sections' names: each section's type, size, flags and bytes, its
 * relocations by offset (type, symbol and addend, not the symbol's index),
 * then the line table's decoded rows (with their views). The symbol table's
 * layout and the object's own name are left out. */
std::string object_view(const std::string &object) {
    const Tools &s_tools = tools();
    std::map<std::string, std::string> s_sections;
    for (const std::string &line : lines_of(qel64test::Run({s_tools.readelf, "-SW", object}).out)) {
        size_t i_bracket = line.find(']');
        if (line.find("  [") != 0 || i_bracket == std::string::npos)
            continue;
        std::vector<std::string> s_f = fields(line.substr(i_bracket + 1));
        if (s_f.size() < 9 || s_f[0] == "NULL" || s_f[1] == "SYMTAB" || s_f[1] == "STRTAB")
            continue;
        /* name type address offset size entsize [flags] link info align */
        std::string &str = s_sections[s_f[0]];
        str = s_f[1] + " size " + s_f[4] + " es " + s_f[5] + " flags " + (s_f.size() == 10 ? s_f[6] : "-") +
              " align " + s_f.back() + "\n";
        /* a group's words are section indices, and the order of sections is
           no linker's concern: CompareObjects reads groups by their members */
        if (s_f[1] == "RELA" || s_f[1] == "NOBITS" || s_f[1] == "GROUP")
            continue;
        for (const std::string &bytes : lines_of(qel64test::Run({s_tools.readelf, "-x", s_f[0], object}).out))
            if (bytes.find("  0x") == 0)
                str += bytes + "\n";
    }
    /* a linker reads the relocations of a section in any order */
    std::map<std::string, std::vector<std::string>> s_relocs;
    std::vector<std::string> *p_relocs = nullptr;
    for (const std::string &line : lines_of(qel64test::Run({s_tools.readelf, "-rW", object}).out)) {
        std::vector<std::string> s_f = fields(line);
        if (line.find("Relocation section") == 0 && s_f.size() > 2)
            p_relocs = &s_relocs[s_f[2].substr(1, s_f[2].size() - 2)];
        else if (p_relocs != nullptr && s_f.size() >= 4 && s_f[2].find("R_X86_64") == 0)
            p_relocs->push_back(s_f[0] + " " + s_f[2] + " " +
                                line.substr(line.find(s_f[3], line.find(s_f[2])) + s_f[3].size()) + "\n");
    }
    for (auto &s_section : s_relocs) {
        std::sort(s_section.second.begin(), s_section.second.end());
        for (const std::string &str_reloc : s_section.second)
            s_sections[s_section.first] += str_reloc;
    }
    std::string str_view;
    for (const auto &s_section : s_sections)
        str_view += s_section.first + " " + s_section.second;
    for (const std::string &line :
         lines_of(qel64test::Run({s_tools.objdump, "--dwarf=decodedline", object}).out))
        if (line.find(object) == std::string::npos)
            str_view += line + "\n";
    return str_view;
}

/* Assembles source with GNU as and with qelasm (as "as", the same
 * arguments) in dir; the two objects' views, or "" after a failure. */
std::pair<std::string, std::string> assemble_both(const TempDir &dir, const std::string &source,
                                                  const std::vector<std::string> &args) {
    std::string str_source = dir.Path("t.s");
    WriteFile(str_source, source);
    std::vector<std::string> s_gnu = {tools().as};
    std::vector<std::string> s_ours = {as_link(dir)};
    for (const std::string &arg : args) {
        s_gnu.push_back(arg);
        s_ours.push_back(arg);
    }
    for (auto *p_argv : {&s_gnu, &s_ours})
        p_argv->insert(p_argv->end(), {"-o", dir.Path(p_argv == &s_gnu ? "gnu.o" : "qel.o"), str_source});
    RunResult gnu = qel64test::Run(s_gnu), ours = qel64test::Run(s_ours);
    EXPECT_EQ(gnu.status, 0) << gnu.err;
    EXPECT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(ours.err, "");
    if (gnu.status != 0 || ours.status != 0)
        return {"", ""};
    return {object_view(dir.Path("gnu.o")), object_view(dir.Path("qel.o"))};
}

const std::string k_program = QEL64_FIXTURE_DIR "/debug/program.c";

} // namespace

/* GCC's -g output of a program (inlining from a header, a cold path in its
 * own section, recursion, a switch; -g3's macro tables): qelasm's object is GNU as's, line
 * table, views in the location lists, .debug_info/.debug_str/aranges/
 * rnglists/loclists bytes and their relocations included. */
TEST(DebugInfo, GccObjectsEqualGnuAs) {
    const Tools &s_tools = tools();
    if (s_tools.Missing({&s_tools.as, &s_tools.gcc, &s_tools.objdump, &s_tools.readelf}))
        GTEST_SKIP() << "gcc or binutils are not installed";
    const std::vector<std::vector<std::string>> s_flag_sets = {
        {"-O0", "-g"},        {"-O2", "-g"},  {"-O3", "-g", "-fPIC"}, {"-Os", "-g", "-ffunction-sections"},
        {"-O2", "-gdwarf-4"}, {"-O2", "-g3"}, /* .debug_macro, one comdat group per header */
    };
    for (const auto &s_flags : s_flag_sets) {
        std::string str_flags;
        for (const std::string &flag : s_flags)
            str_flags += flag + " ";
        SCOPED_TRACE(str_flags);
        TempDir dir;
        std::string str_link = as_link(dir);
        std::vector<std::string> s_gnu = {s_tools.gcc, "-masm=intel", "-c", k_program, "-o", "gnu.o"};
        std::vector<std::string> s_ours = {s_tools.gcc, "-masm=intel", "-B", dir.path + "/",
                                           "-c",        k_program,     "-o", "qel.o"};
        s_gnu.insert(s_gnu.end(), s_flags.begin(), s_flags.end());
        s_ours.insert(s_ours.end(), s_flags.begin(), s_flags.end());
        RunResult gnu = qel64test::Run(s_gnu, dir.path), ours = qel64test::Run(s_ours, dir.path);
        ASSERT_EQ(gnu.status, 0) << gnu.err;
        ASSERT_EQ(ours.status, 0) << ours.err;
        std::string str_gnu = object_view(dir.Path("gnu.o")), str_ours = object_view(dir.Path("qel.o"));
        EXPECT_NE(str_gnu.find(".debug_line PROGBITS"), std::string::npos);
        EXPECT_NE(str_gnu.find("program.c"), std::string::npos); /* rows were decoded */
        EXPECT_EQ(str_ours, str_gnu);
        EXPECT_EQ(qel64obj::CompareObjects(dir.Path("gnu.o"), dir.Path("qel.o")), "");
    }
}

namespace {

/* A source's debug information section: GNU as writes its own
 * .debug_info when a source has none. */
const char k_info[] = ".section .debug_info,\"\",@progbits\n.long 0\n.text\n";

/* Rows separated by every kind of advance: special opcodes, const_add_pc
 * then one, advance_pc, advance_line, at the edges of each. */
std::string advances_source() {
    std::string str = ".intel_syntax noprefix\n.file 1 \"a.c\"\n.text\n";
    const int i_gaps[] = {0, 1, 2, 16, 17, 18, 19, 33, 34, 35, 36, 127, 128, 255, 256, 272, 273, 300, 16384};
    const int i_deltas[] = {0, 1, -5, -6, 8, 9, 100, -3, 2000};
    int i_line = 10000, i = 0;
    for (int i_gap : i_gaps)
        for (int i_delta : i_deltas) {
            i_line += i_delta;
            str += ".loc 1 " + std::to_string(i_line) + " " + std::to_string(i++ % 3) + "\n";
            str += ".skip " + std::to_string(i_gap) + ", 0x90\nnop\n";
        }
    str += ".skip 17, 0x90\n";
    return str + k_info;
}

/* Rows across branches whose size the layout decides, some long. */
std::string branches_source() {
    std::string str = ".intel_syntax noprefix\n.file 1 \"b.c\"\n.text\nf:\n";
    for (int i = 0; i < 40; i++) {
        str += ".loc 1 " + std::to_string(3 + i * 2) + " 5\n";
        str += "jne .Lt" + std::to_string(i % 7) + "\n";
        str += ".skip " + std::to_string(i * 11) + ", 0x90\n";
        str += ".Lt" + std::to_string(i % 7) + "_" + std::to_string(i) + ":\n";
        if (i < 7)
            str += ".Lt" + std::to_string(i) + ":\n";
    }
    str += ".loc 1 200 1\nret\n";
    return str + k_info;
}

} // namespace

/* Hand-written line tables: each directive's forms, assembled by GNU as and
 * by qelasm, equal as objects (the line table's bytes and decoded rows). */
TEST(DebugInfo, LineTablesEqualGnuAs) {
    const Tools &s_tools = tools();
    if (s_tools.Missing({&s_tools.as, &s_tools.objdump, &s_tools.readelf}))
        GTEST_SKIP() << "binutils are not installed";
    struct Case {
        const char *pstr_name;
        std::string str_source;
        std::vector<std::string> s_args;
    };
    const std::vector<Case> s_cases = {
        {"advances", advances_source(), {"--gdwarf-5"}},
        {"branches", branches_source(), {"--gdwarf-5"}},
        {"views",
         ".intel_syntax noprefix\n.file 0 \"/build\" \"v.c\"\n.file 1 \"v.c\"\n.text\n"
         "f:\n.loc 1 1 1 view -0\n.loc 1 2 1 view .LVU1\n.loc 1 3 1 view .LVU2\nnop\n"
         ".loc 1 4 1 view .LVU3\njmp .Lfar\n.loc 1 5 1 view .LVU4\n.loc 1 6 1 view -0\n.skip 300\n"
         ".Lfar:\n.loc 1 7 1 view .LVU5\n.p2align 4\n.loc 1 8 1 view .LVU6\nret\n.loc 1 9 1 view 0\nret\n"
         ".loc 1 10 1 view -0\nret\n"
         ".section .debug_loclists,\"\",@progbits\n"
         ".uleb128 .LVU1, .LVU2, .LVU3, .LVU4, .LVU5, .LVU6\n" +
             std::string(k_info),
         {"--gdwarf-5"}},
        {"sections and subsections",
         ".intel_syntax noprefix\n.file 1 \"s.c\"\n.text 1\n.loc 1 20 2\nnop\nnop\n.text\n.loc 1 10 2\nret\n"
         ".section .text.unlikely,\"ax\",@progbits\n.loc 1 30 1\nud2\n.pushsection .text\n.loc 1 11 3\nret\n"
         ".popsection\n.loc 1 31 1\nint3\n.text 1\n.loc 1 21 1\nret\n" +
             std::string(k_info),
         {"--gdwarf-5"}},
        {"flags",
         ".intel_syntax noprefix\n.file 1 \"g.c\"\n.file 2 \"inc/g.h\"\n.text\n"
         ".loc 1 5 1 prologue_end\nnop\n.loc 1 6 2 is_stmt 0\nnop\n.loc 2 7 3 discriminator 3\nnop\n"
         ".loc 2 7 3 discriminator 200\nnop\n.loc 1 8 4 is_stmt 1 basic_block\nnop\n"
         ".loc 1 9 0 epilogue_begin isa 2\nret\n.loc 1 9 7 isa 0\nret\n" +
             std::string(k_info),
         {"--gdwarf-5"}},
        {"files",
         ".intel_syntax noprefix\n.file 0 \"/work\" \"src/main.c\" md5 0x0123456789abcdef0011223344556677\n"
         ".file 1 \"src/main.c\" md5 0x0123456789abcdef0011223344556677\n"
         ".file 2 \"/usr/include/stdio.h\" md5 0xffeeddccbbaa99887766554433221100\n"
         ".file 3 \"/work/src/x.h\" md5 0x80000000000000000000000000000001\n"
         ".file 4 \"inc\" \"y.h\" md5 0x00112233445566778899aabbccddeeff\n"
         ".text\n.loc 1 1 1\nnop\n.loc 2 2 1\nnop\n.loc 3 3 1\nnop\n.loc 4 4 1\nnop\n.loc 0 5 1\nret\n" +
             std::string(k_info),
         {"--gdwarf-5"}},
        {"DWARF 4",
         ".intel_syntax noprefix\n.file 1 \"d/m.c\"\n.file 2 \"/usr/include/stdio.h\"\n.file 3 "
         "\"d/n.h\"\n.text\n"
         ".loc 1 3 1\nnop\n.loc 3 4 2\nnop\n.loc 2 5 3\nret\n" +
             std::string(k_info),
         {"--gdwarf-4"}},
        {"DWARF 3 without an option",
         ".intel_syntax noprefix\n.file 1 \"m.c\"\n.text\n.loc 1 3 1\nret\n" + std::string(k_info),
         {}},
        {"no rows",
         ".intel_syntax noprefix\n.file 1 \"m.c\"\n.text\nret\n" + std::string(k_info),
         {"--gdwarf-5"}},
        {"LEB128",
         ".intel_syntax noprefix\n.text\n.La:\njmp .Lb\n.skip 120\n.Lb:\njmp .Lc\n.skip 20000\n.Lc:\nret\n"
         ".section .debug_info,\"\",@progbits\n"
         ".uleb128 0, 1, 127, 128, 16383, 16384, 0xffffffffffffffff, .Lb-.La, .Lc-.La, .Lc-.Lb, .Lb-.La+5\n"
         ".sleb128 0, -1, 63, 64, -64, -65, 8191, -8192, 0x7fffffffffffffff, .La-.Lb, .La-.Lc, .Lb-.La-60\n",
         {}},
    };
    for (const Case &s_case : s_cases) {
        SCOPED_TRACE(s_case.pstr_name);
        TempDir dir;
        auto s_views = assemble_both(dir, s_case.str_source, s_case.s_args);
        EXPECT_NE(s_views.first.find(".debug_info"), std::string::npos);
        EXPECT_EQ(s_views.second, s_views.first);
    }
}

namespace {

/* A random line program: rows of both files in three code sections (two
 * subsections of .text), with views, view resets, flags, discriminators,
 * and code between them of every kind that breaks fragments (branches,
 * alignments, fills) or not. */
std::string random_line_program(unsigned u_seed) {
    std::mt19937 rng(u_seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::string str =
        ".intel_syntax noprefix\n.file 0 \"/b\" \"m.c\"\n.file 1 \"m.c\"\n.file 2 \"inc/h.h\"\n.text\n";
    static const char *const k_sections[] = {".text", ".section .text.unlikely,\"ax\",@progbits", ".text 1"};
    static const int k_deltas[] = {0, 0, 1, 1, 2, 3, -1, -4, 7, 20, -30, 500};
    static const char *const k_code[] = {"nop", "ret", "mov eax, 1", "add rax, rbx", "call f"};
    static const int k_fills[] = {1, 17, 100, 200, 300, 5000};
    int i_line = 1, i_views = 0, i_labels = 0;
    for (int i = 0, n = 5 + pick(70); i < n; i++) {
        int i_what = pick(20);
        if (i_what == 0)
            str += std::string(k_sections[pick(3)]) + "\n";
        else if (i_what == 1)
            str += ".p2align " + std::to_string(1 + pick(5)) + "\n";
        else if (i_what < 4)
            str += ".L" + std::to_string(i_labels++) + ":\n";
        i_line = std::max(1, i_line + k_deltas[pick(12)]);
        std::string str_options;
        if (pick(5) == 0)
            str_options += " is_stmt " + std::to_string(pick(2));
        if (pick(10) == 0)
            str_options += " discriminator " + std::to_string(1 + pick(300));
        if (pick(10) == 0)
            str_options += " prologue_end";
        int i_view = pick(10);
        if (i_view < 4)
            str_options += " view .LVU" + std::to_string(++i_views);
        else if (i_view == 4)
            str_options += " view -0";
        str += ".loc " + std::to_string(1 + pick(2)) + " " + std::to_string(i_line) + " " +
               std::to_string(pick(41)) + str_options + "\n";
        for (int j = 0, m = pick(4); j < m; j++) {
            int i_code = pick(10);
            if (i_code < 3 && i_labels > 0)
                str += "jne .L" + std::to_string(pick(i_labels)) + "\n";
            else if (i_code == 3)
                str += ".skip " + std::to_string(k_fills[pick(6)]) + "\n";
            else
                str += std::string(k_code[pick(5)]) + "\n";
        }
    }
    str += k_info;
    if (i_views > 0) {
        str += ".section .debug_loclists,\"\",@progbits\n.uleb128 .LVU1";
        for (int i = 2; i <= i_views; i++)
            str += ", .LVU" + std::to_string(i);
        str += "\n";
    }
    return str;
}

} // namespace

/* Random line programs: where GNU as starts a row again with an address
 * (a view reset where its fragments say the place is the one before), the
 * views, the advances across branches and fills, as GNU as writes them. */
TEST(DebugInfo, RandomLineProgramsEqualGnuAs) {
    const Tools &s_tools = tools();
    if (s_tools.Missing({&s_tools.as, &s_tools.objdump, &s_tools.readelf}))
        GTEST_SKIP() << "binutils are not installed";
    for (unsigned u_seed = 1; u_seed <= 30; u_seed++) {
        SCOPED_TRACE("seed " + std::to_string(u_seed));
        TempDir dir;
        auto s_views = assemble_both(dir, random_line_program(u_seed), {"--gdwarf-5"});
        EXPECT_EQ(s_views.second, s_views.first);
    }
}

/* The directives' mistakes: each an error at its line (or a warning for a
 * .loc in data), the object not written. */
TEST(DebugInfo, LineDirectiveMistakes) {
    struct Case {
        const char *pstr_source;
        const char *pstr_message;
        bool b_error;
    };
    const Case s_cases[] = {
        {".file 1 \"a.c\"\n.loc 2 1 1\nnop\n", "t.s:3:1: error: unassigned file number 2", true},
        {".file 1 \"a.c\"\n.loc 0 1 1\nnop\n", "t.s:3:1: error: unassigned file number 0", true},
        {".file 1 \"a.c\"\n.loc -1 1 1\nnop\n", "t.s:3:1: error: file number less than one", true},
        {".file 1 \"a.c\"\n.loc 1 1 1 is_stmt 2\nnop\n", "error: is_stmt value not 0 or 1", true},
        {".file 1 \"a.c\"\n.loc 1 1 1 view 1\nnop\n", "error: numeric view can only be asserted to zero",
         true},
        {".file 1 \"a.c\"\n.loc 1 1 1 bogus\nnop\n", "error: unknown .loc sub-directive 'bogus'", true},
        {".file 1 \"a.c\"\n.file 1 \"b.c\"\n", "t.s:3:1: error: file number 1 is already 'a.c'", true},
        {".file 1 \"a.c\" md5 zz\n", "error: an MD5 sum of up to 128 bits is expected", true},
        {".file 1 \"a.c\" md5 0x1234\n", "error: md5 value too small or not a constant", true},
        {".file 1 \"a.c\"\nnop\n.loc 1 1 1 view .LVU1\n.loc 1 2 1 view 0\nnop\n",
         "t.s:5:1: error: view number mismatch", false},
        {".file 1 \"a.c\"\nnop\n.loc 1 1 1 view .LVU1\n.loc 1 2 1 view .LVU1\n",
         "symbol '.LVU1' is already defined", true},
        {".file 1 \"a.c\"\n.data\n.loc 1 1 1 view .LVU1\n.byte 1\n.text\nnop\n",
         "t.s:4:1: warning: dwarf line number information for .data ignored", false},
    };
    for (const Case &s_case : s_cases) {
        SCOPED_TRACE(s_case.pstr_source);
        TempDir dir;
        WriteFile(dir.Path("t.s"), std::string(".intel_syntax noprefix\n") + s_case.pstr_source);
        std::string str_link = as_link(dir);
        RunResult run = qel64test::Run({str_link, "--gdwarf-5", "-o", "t.o", "t.s"}, dir.path);
        bool b_warning = std::string(s_case.pstr_message).find("warning") != std::string::npos;
        EXPECT_EQ(run.status != 0, !b_warning) << run.err;
        EXPECT_NE(run.err.find(s_case.pstr_message), std::string::npos) << run.err;
        EXPECT_EQ(qel64test::FileExists(dir.Path("t.o")), b_warning);
    }
}

/* GNU as's object at path with qelasm's producer string: .debug_str gets it
 * in place of "GNU AS 2.40" (objcopy lays the file out again), and each
 * .debug_str offset past it in .rela.debug_info moves by the difference in
 * length. True when done; false when the object has no producer string. */
bool take_our_producer(const TempDir &dir, const std::string &str_object) {
    static const std::string str_objcopy = FindProgram("objcopy");
    RunResult dump =
        qel64test::Run({str_objcopy, "--dump-section", ".debug_str=str", str_object, "/dev/null"}, dir.path);
    std::string str_strings = dump.status == 0 ? ReadFile(dir.Path("str")) : "";
    const size_t i_producer = str_strings.find("GNU AS ");
    if (i_producer == std::string::npos)
        return false;
    const size_t i_end = str_strings.find('\0', i_producer);
    const std::string str_ours = "qelasm " QEL64_ASM_VERSION;
    const auto i_delta = static_cast<int64_t>(str_ours.size()) - static_cast<int64_t>(i_end - i_producer);
    str_strings.replace(i_producer, i_end - i_producer, str_ours);
    WriteFile(dir.Path("str"), str_strings);
    RunResult update =
        qel64test::Run({str_objcopy, "--update-section", ".debug_str=str", str_object, str_object}, dir.path);
    EXPECT_EQ(update.status, 0) << update.err;

    std::string str_file = ReadFile(dir.Path(str_object));
    auto header = [&](size_t i) {
        Elf64_Ehdr s_ehdr;
        std::memcpy(&s_ehdr, str_file.data(), sizeof s_ehdr);
        Elf64_Shdr s_shdr;
        std::memcpy(&s_shdr, str_file.data() + s_ehdr.e_shoff + i * sizeof s_shdr, sizeof s_shdr);
        return s_shdr;
    };
    Elf64_Ehdr s_ehdr;
    std::memcpy(&s_ehdr, str_file.data(), sizeof s_ehdr);
    const Elf64_Shdr s_names = header(s_ehdr.e_shstrndx);
    auto name_of = [&](const Elf64_Shdr &s_shdr) {
        return std::string(str_file.c_str() + s_names.sh_offset + s_shdr.sh_name);
    };
    size_t i_strings = 0;
    for (size_t i = 1; i < s_ehdr.e_shnum; i++)
        if (name_of(header(i)) == ".debug_str")
            i_strings = i;
    for (size_t i = 1; i < s_ehdr.e_shnum; i++) {
        const Elf64_Shdr s_rela = header(i);
        if (s_rela.sh_type != SHT_RELA || name_of(s_rela) != ".rela.debug_info")
            continue;
        const Elf64_Shdr s_symtab = header(s_rela.sh_link);
        for (uint64_t u = 0; u < s_rela.sh_size; u += sizeof(Elf64_Rela)) {
            Elf64_Rela s_entry;
            std::memcpy(&s_entry, str_file.data() + s_rela.sh_offset + u, sizeof s_entry);
            Elf64_Sym s_sym;
            std::memcpy(&s_sym,
                        str_file.data() + s_symtab.sh_offset + ELF64_R_SYM(s_entry.r_info) * sizeof s_sym,
                        sizeof s_sym);
            const auto i_at = static_cast<int64_t>(s_sym.st_value) + s_entry.r_addend;
            if (s_sym.st_shndx != i_strings || i_at <= static_cast<int64_t>(i_producer))
                continue;
            EXPECT_EQ(s_sym.st_value, 0u) << "a .debug_str offset by a symbol other than the section's";
            s_entry.r_addend += i_delta;
            std::memcpy(str_file.data() + s_rela.sh_offset + u, &s_entry, sizeof s_entry);
        }
    }
    WriteFile(dir.Path(str_object), str_file);
    return true;
}

/* A hand-written source under -g or --gdwarf-N: a row per instruction's
 * line (one for a macro's expansion, one a line, the body's for a repeat,
 * none in data), the compile unit with low_pc/high_pc or its ranges, the
 * preprocessor's files from line markers, as GNU as makes them; only the
 * producer names qelasm. A source with its own .file N and .loc rows but
 * no .debug_info gets the unit too, with or without -g. */
TEST(DebugInfo, HandWrittenSourceGetsGnuAsDebugInformation) {
    const Tools &s_tools = tools();
    static const std::string str_objcopy = FindProgram("objcopy");
    if (s_tools.Missing({&s_tools.as, &s_tools.objdump, &s_tools.readelf, &str_objcopy}))
        GTEST_SKIP() << "binutils are not installed";
    const struct {
        const char *pstr_name;
        const char *pstr_source;
    } s_cases[] = {
        {"one section", ".macro two\n nop\n ret\n.endm\n.text\nf:\n mov eax, 1\n two\n nop; nop\n"
                        ".rept 2\n int3\n.endr\n.data\n nop\n.text\n ret\n"},
        {"sections", ".text\nf: nop\n.section .text.b,\"ax\",@progbits\ng: nop\n .p2align 4\n ret\n"
                     ".data\n .long 5\n.text\n int3\n"},
        {"line markers",
         "# 1 \"s.S\"\n.text\n nop\n# 1 \"sub/inc.h\" 1\n int3\n int3\n# 3 \"s.S\" 2\n ret\n"},
        {"own .file", ".file 1 \"a.c\"\n.text\n.loc 1 3 0\n nop\n"},
        /* a .file N after generated rows drops them; the unit still covers
           their section */
        {"late .file", ".text\nf: nop\n ret\n.file 1 \"a.c\"\n nop\n.data\n .long 1\n"},
        {"late .file, .loc", ".text\nf: nop\n.file 1 \"a.c\"\n.loc 1 4 0\n nop\n"
                             ".section .text.b,\"ax\",@progbits\n.loc 1 5 0\n ret\n"},
        /* functions: global, weak, local, sized by a difference across a
           relaxed branch or by a number; a size of 0 and no size give none */
        {"functions", ".text\n.globl f\n.type f, @function\nf: jne .Lout\n.rept 130\n nop\n.endr\n"
                      ".Lout: ret\n.size f, .-f\n.weak w\n.type w, @function\nw: ret\n.size w, .-w\n"
                      ".type l, @function\nl: int3\n.size l, 1\n.type z, @function\nz: .size z, 0\n"
                      ".type u, @function\nu: ret\n"},
        {"global functions", ".text\n.globl f, g\n.hidden g\n.type f, @function\n.type g, @function\n"
                             "g: ret\n.size g, .-g\nf: call g\n ret\n.size f, .-f\n"},
        {"local functions", ".text\n.type l, @function\nl: ret\n.size l, .-l\n"
                            ".section .text.b,\"ax\",@progbits\n.type m, @function\nm: nop\n ret\n"
                            ".size m, .-m\n"},
    };
    for (const auto &s_case : s_cases) {
        for (const char *pstr_flag : {"-g", "--gdwarf-3", "--gdwarf-4", "--gdwarf-5", "--64"}) {
            SCOPED_TRACE(std::string(s_case.pstr_name) + " " + pstr_flag);
            TempDir dir;
            WriteFile(dir.Path("t.s"), std::string(".intel_syntax noprefix\n") + s_case.pstr_source);
            std::string str_link = as_link(dir);
            RunResult gnu = qel64test::Run({s_tools.as, pstr_flag, "-o", "gnu.o", "t.s"}, dir.path);
            RunResult ours = qel64test::Run({str_link, pstr_flag, "-o", "qel.o", "t.s"}, dir.path);
            ASSERT_EQ(gnu.status, 0) << gnu.err;
            ASSERT_EQ(ours.status, 0) << ours.err;
            EXPECT_EQ(ours.err, "");
            /* rows are made under -g or --gdwarf-N; .loc rows need neither */
            const std::string str_name = s_case.pstr_name;
            bool b_unit =
                std::string(pstr_flag) != "--64" || str_name == "own .file" || str_name == "late .file, .loc";
            ASSERT_EQ(take_our_producer(dir, "gnu.o"), b_unit);
            EXPECT_EQ(qel64obj::CompareObjects(dir.Path("gnu.o"), dir.Path("qel.o")), "");
            std::string str_gnu = object_view(dir.Path("gnu.o")), str_ours = object_view(dir.Path("qel.o"));
            EXPECT_EQ(str_gnu.find(".debug_line PROGBITS") != std::string::npos, b_unit);
            EXPECT_EQ(str_ours, str_gnu);
        }
    }
}

namespace {

/* gdb -batch on a program in dir with one -ex a command: what it says,
 * without the lines that name the process or change from run to run. */
std::string gdb_session(const TempDir &dir, const std::string &str_program,
                        const std::vector<std::string> &commands) {
    std::vector<std::string> s_argv = {tools().gdb, "-batch", "-nx"};
    for (const std::string &str_command : commands) {
        s_argv.push_back("-ex");
        s_argv.push_back(str_command);
    }
    s_argv.push_back(str_program);
    RunResult run = qel64test::Run(s_argv, dir.path);
    std::string str_out;
    for (const std::string &line : lines_of(run.out + run.err))
        if (line.find("process") == std::string::npos && line.find("libthread_db") == std::string::npos &&
            line.find("Run till exit") == std::string::npos)
            str_out += line + "\n";
    return str_out;
}

} // namespace

/* gdb on the program built from qelasm's objects: a breakpoint at a
 * file:line, a step into the call there, its locals, a backtrace, finish,
 * next and a local of the caller, as on the program built from GNU as's. */
TEST(DebugInfo, GdbSessionEqualsGnuAsBuild) {
    const Tools &s_tools = tools();
    if (s_tools.Missing({&s_tools.as, &s_tools.gcc, &s_tools.gdb}))
        GTEST_SKIP() << "gcc or gdb is not installed";
    for (const char *pstr_level : {"-O0", "-O2"}) {
        SCOPED_TRACE(pstr_level);
        TempDir dir;
        std::string str_link = as_link(dir);
        RunResult gnu =
            qel64test::Run({s_tools.gcc, pstr_level, "-g", "-masm=intel", k_program, "-o", "gnu"}, dir.path);
        RunResult ours = qel64test::Run(
            {s_tools.gcc, pstr_level, "-g", "-masm=intel", "-B", dir.path + "/", k_program, "-o", "qel"},
            dir.path);
        ASSERT_EQ(gnu.status, 0) << gnu.err;
        ASSERT_EQ(ours.status, 0) << ours.err;
        const std::vector<std::string> s_commands = {
            "break program.c:49", "run", "step", "info locals", "bt", "finish", "next",
            "print total",        "kill"};
        std::string str_gnu = gdb_session(dir, "./gnu", s_commands),
                    str_ours = gdb_session(dir, "./qel", s_commands);
        EXPECT_NE(str_gnu.find("Breakpoint 1, main"), std::string::npos) << str_gnu;
        EXPECT_NE(str_gnu.find("weigh (n="), std::string::npos) << str_gnu;
        EXPECT_NE(str_gnu.find("weight = 0"), std::string::npos) << str_gnu;
        EXPECT_NE(str_gnu.find("$2 = 9461"), std::string::npos) << str_gnu; /* total, after the call */
        EXPECT_EQ(str_ours, str_gnu);
    }
}

/* gdb on a hand-written program built with gcc -g through qelasm: a
 * breakpoint at its file:line (after the preprocessor's line markers), a
 * step into a call, the line's range and a backtrace, as on GNU as's. */
TEST(DebugInfo, GdbSessionOnHandWrittenAssemblyEqualsGnuAs) {
    const Tools &s_tools = tools();
    if (s_tools.Missing({&s_tools.as, &s_tools.gcc, &s_tools.gdb}))
        GTEST_SKIP() << "gcc or gdb is not installed";
    const std::string str_source = QEL64_FIXTURE_DIR "/debug/handwritten.S";
    TempDir dir;
    as_link(dir);
    RunResult gnu = qel64test::Run({s_tools.gcc, "-g", str_source, "-o", "gnu"}, dir.path);
    RunResult ours =
        qel64test::Run({s_tools.gcc, "-g", "-B", dir.path + "/", str_source, "-o", "qel"}, dir.path);
    ASSERT_EQ(gnu.status, 0) << gnu.err;
    ASSERT_EQ(ours.status, 0) << ours.err;
    const std::vector<std::string> s_commands = {
        "break handwritten.S:11", "run", "next", "step", "info line", "next", "print $eax", "bt", "kill"};
    std::string str_gnu = gdb_session(dir, "./gnu", s_commands),
                str_ours = gdb_session(dir, "./qel", s_commands);
    EXPECT_NE(str_gnu.find("main () at "), std::string::npos) << str_gnu;
    EXPECT_NE(str_gnu.find("add3 () at "), std::string::npos) << str_gnu;
    EXPECT_NE(str_gnu.find("$1 = 7"), std::string::npos) << str_gnu;
    EXPECT_EQ(str_ours, str_gnu);
}
