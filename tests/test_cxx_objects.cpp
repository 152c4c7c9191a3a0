/* test_cxx_objects.cpp - C++ through qelasm: section groups, .uleb128 and
 * .sleb128, the exception tables and the symbols g++ -masm=intel writes,
 * against GNU as (`as --64`). Objects are compared as a linker sees them
 * (test_objects.h): sections keyed by name and group, their bytes,
 * relocations by what they name, the symbols other objects see, the groups
 * and their members. The programs of tests/fixtures/cxx linked from
 * qelasm's objects must print what GNU as's print. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_gnuas.h"
#include "test_objects.h"
#include "test_support.h"

namespace {

using qel64test::FindProgram;
using qel64test::ReadFile;
using qel64test::RunResult;
using qel64test::TempDir;
using qel64test::WriteFile;

/* "" when a linker would see the same in both objects, else what differs
 * (the one comparison the object tests share). */
std::string ObjectDifferences(const std::string &a_bytes, const std::string &b_bytes) {
    return qel64obj::CompareViews(qel64obj::ReadObject(a_bytes), qel64obj::ReadObject(b_bytes), "as",
                                  "qelasm");
}

/* Whether the object has an entry whose key starts with PREFIX and whose
 * text holds WHAT ("" for any). */
bool HasEntry(const std::string &str_object, const std::string &str_prefix, const std::string &str_what) {
    for (const auto &[str_key, str_text] : qel64obj::ReadObject(str_object).v_entries)
        if (str_key.compare(0, str_prefix.size(), str_prefix) == 0 &&
            str_text.find(str_what) != std::string::npos)
            return true;
    return false;
}

/* ---- Running the assemblers -------------------------------------------------------- */

struct Assembled {
    RunResult gnu, qel;
    std::string gnu_object, qel_object;
};

/* source.s in dir by both assemblers. */
Assembled AssembleBoth(const TempDir &dir, const std::string &stem) {
    static const std::string str_as = FindProgram("as");
    Assembled out;
    std::string str_source = dir.Path(stem + ".s");
    out.gnu = qel64test::Run({str_as, "--64", "-o", dir.Path(stem + ".gnu.o"), str_source});
    out.qel = qel64test::Run({QEL64_QELASM_EXE, "-f", "elf64", "-o", dir.Path(stem + ".qel.o"), str_source});
    if (out.gnu.status == 0)
        out.gnu_object = ReadFile(dir.Path(stem + ".gnu.o"));
    if (out.qel.status == 0)
        out.qel_object = ReadFile(dir.Path(stem + ".qel.o"));
    return out;
}

bool HaveToolchain() {
    return !FindProgram("as").empty() && !FindProgram("g++").empty();
}

/* ---- Hand-written sources ---------------------------------------------------------- */

struct SourceCase {
    const char *pstr_name;
    const char *pstr_source;
};

const SourceCase s_source_cases[] = {
    {"one name in two groups and in none, a group's .rela, the other flag forms",
     R"(
	.section .text.f,"axG",@progbits,f,comdat
	.weak f
	.type f, @function
f:	call g
	ret
	.size f, .-f
	.section .text.f,"axG",@progbits,other,comdat
	nop
	.section .text.f
	int3
	.section .data.rel.ro.local.v,"awG",@progbits,v,comdat
	.weak v
v:	.quad f
	.section .rodata.r,"aG",@progbits,f,comdat
	.long 7
	.section .gcc_except_table.f,"aG",@progbits,f,comdat
	.byte 0xff
	.section .note.plain,"G",@note,plaingroup
	.long 1
	.section .text.f,"axG",@progbits,f,comdat
	ret
	.section .debug_types,"G",@progbits,wt.5e2f0c1d,comdat
	.long 1
	.section .tbss.t,"awTG",@nobits,t,comdat
	.weak t
	.type t, @gnu_unique_object
t:	.zero 4
	.size t, 4
)"},
    {"a signature that no symbol names, and one that is a local label",
     R"(
	.section .text._ZN1SD2Ev,"axG",@progbits,_ZN1SD5Ev,comdat
	.weak _ZN1SD2Ev
_ZN1SD2Ev:
	ret
	.weak _ZN1SD1Ev
	.set _ZN1SD1Ev,_ZN1SD2Ev
	.section .text._ZN1SD0Ev,"axG",@progbits,_ZN1SD5Ev,comdat
	jmp _ZN1SD1Ev
	.section .rodata.l,"aG",@progbits,.Llocal,comdat
.Llocal:
	.byte 1
	.data
	.quad _ZN1SD1Ev
)"},
    {"hidden weak DW.ref objects in their groups, a unique object, .init_array, an alias's type and size",
     R"(
	.text
	.type f, @function
f:	ret
	.size f, .-f
	.globl alias
	.set alias, f
	.hidden DW.ref.__gxx_personality_v0
	.weak DW.ref.__gxx_personality_v0
	.section .data.rel.local.DW.ref.__gxx_personality_v0,"awG",@progbits,DW.ref.__gxx_personality_v0,comdat
	.align 8
	.type DW.ref.__gxx_personality_v0, @object
	.size DW.ref.__gxx_personality_v0, 8
DW.ref.__gxx_personality_v0:
	.quad __gxx_personality_v0
	.weak _ZZ1gvE1c
	.section .bss._ZZ1gvE1c,"awG",@nobits,_ZZ1gvE1c,comdat
	.align 4
	.type _ZZ1gvE1c, @gnu_unique_object
	.size _ZZ1gvE1c, 4
_ZZ1gvE1c:
	.zero 4
	.section .init_array,"aw"
	.align 8
	.quad f
	.data
	.quad alias
)"},
    {"function-static objects: .local with .comm, and .lcomm, after .bss data (GNU as's .bss subsection 1)",
     R"(
	.bss
	.zero 8
	.local lo
	.comm lo,4,4
	.lcomm b,2
	.zero 3
after:
	.data
	.local d
	.comm d,1,1
	.text
	mov eax, DWORD PTR lo[rip]
	lea rax, after[rip]
)"},
    {"the large code model's specifiers and the distance to the GOT",
     R"(
	.text
f:
.L3:	lea rbx, .L3[rip]
	movabs r11, OFFSET FLAT:_GLOBAL_OFFSET_TABLE_-.L3
	lea rcx, _GLOBAL_OFFSET_TABLE_[rip]
	movabs rax, OFFSET FLAT:ext@PLTOFF
	movabs rax, OFFSET FLAT:var@GOT
	movabs rax, OFFSET FLAT:f@GOTOFF
	ret
)"},
    {"LEB128 numbers",
     R"(
	.data
	.uleb128 0, 1, 127, 128, 129, 16383, 16384, 0x7fffffff, 0xffffffff, 0x7fffffffffffffff, -1
	.sleb128 0, 1, -1, 63, 64, -64, -65, 8191, 8192, -8192, -8193, 0x7fffffffffffffff, -0x8000000000000000
	.uleb128 .Lb-.La
.La:	.fill 200, 1, 0
.Lb:	.sleb128 .La-.Lb
)"},
    {"LEB128 label differences across code that relaxes, in a table named before the code's section",
     R"(
	.section .gcc_except_table,"a",@progbits
.LLSDA0:
	.byte 0xff, 0xff, 1
	.uleb128 .LCSE-.LCSB
.LCSB:
	.uleb128 .LB1-.LF
	.uleb128 .LE1-.LB1
	.uleb128 .LL-.LF
	.sleb128 .LF-.LL
	.uleb128 0
.LCSE:
	.section .text.hot,"ax",@progbits
.LF:	jmp .LL
.LB1:	.rept 30
	jne .LL
	.endr
.LE1:	.fill 40, 1, 0x90
.LL:	ret
	.section .gcc_except_table
	.uleb128 .LL-.LB1
)"},
};

TEST(CxxObjects, GroupsLebAndSymbolsAsGnuAs) {
    if (FindProgram("as").empty())
        GTEST_SKIP() << "GNU as is not installed";
    for (const SourceCase &s_case : s_source_cases) {
        SCOPED_TRACE(s_case.pstr_name);
        TempDir dir;
        WriteFile(dir.Path("case.s"), std::string("\t.intel_syntax noprefix\n") + s_case.pstr_source);
        Assembled out = AssembleBoth(dir, "case");
        ASSERT_EQ(out.gnu.status, 0) << out.gnu.err;
        ASSERT_EQ(out.qel.status, 0) << out.qel.err;
        EXPECT_EQ(out.qel.err, "");
        EXPECT_EQ(ObjectDifferences(out.gnu_object, out.qel_object), "");
    }
}

/* What the comparison itself must see: a group's members, the group of a
 * section, bytes. */
TEST(CxxObjects, TheComparisonSeesGroupsAndBytes) {
    if (FindProgram("as").empty())
        GTEST_SKIP() << "GNU as is not installed";
    TempDir dir;
    const char *pstr_base = "\t.section .text.f,\"axG\",@progbits,f,comdat\nf:\tret\n";
    WriteFile(dir.Path("a.s"),
              std::string(pstr_base) + "\t.section .rodata.f,\"aG\",@progbits,f,comdat\n.byte 1\n");
    WriteFile(dir.Path("b.s"), std::string(pstr_base) + "\t.section .rodata.f,\"a\",@progbits\n.byte 1\n");
    WriteFile(dir.Path("c.s"),
              std::string(pstr_base) + "\t.section .rodata.f,\"aG\",@progbits,f,comdat\n.byte 2\n");
    Assembled a = AssembleBoth(dir, "a"), b = AssembleBoth(dir, "b"), c = AssembleBoth(dir, "c");
    ASSERT_FALSE(a.gnu_object.empty());
    EXPECT_EQ(ObjectDifferences(a.gnu_object, a.gnu_object), "");
    EXPECT_NE(ObjectDifferences(a.gnu_object, b.gnu_object).find("only in as: section .rodata.f [f]"),
              std::string::npos);
    EXPECT_NE(ObjectDifferences(a.gnu_object, c.gnu_object).find("section .rodata.f [f]: bytes first differ"),
              std::string::npos);
}

TEST(CxxObjects, Leb128OfAValueTheObjectCannotHoldIsAnError) {
    const struct {
        const char *pstr_source;
        const char *pstr_message;
    } s_cases[] = {
        {"\t.data\n\t.uleb128 external\n",
         "x.s:2:2: error: leb128 operand is an undefined symbol: external\n"},
        {"\t.text\n.La:\tnop\n\t.data\n.Lb:\t.uleb128 .Lb-.La\n",
         "x.s:4:6: error: leb128 operand is not a number (labels of different sections)\n"},
        {"\t.data\n.La:\t.quad 0\n\t.sleb128 .La * 2\n",
         "x.s:3:2: error: leb128 operand is not a number (labels of different sections)\n"},
    };
    for (const auto &s_case : s_cases) {
        SCOPED_TRACE(s_case.pstr_source);
        TempDir dir;
        WriteFile(dir.Path("x.s"), s_case.pstr_source);
        RunResult run = qel64test::Run({QEL64_QELASM_EXE, "-f", "elf64", "-o", "x.o", "x.s"}, dir.path);
        EXPECT_NE(run.status, 0);
        /* the message once, with the line and its caret after it */
        EXPECT_EQ(run.err.substr(0, std::strlen(s_case.pstr_message)), s_case.pstr_message) << run.err;
        EXPECT_EQ(run.err.find("error:", std::strlen(s_case.pstr_message)), std::string::npos) << run.err;
        EXPECT_FALSE(qel64test::FileExists(dir.Path("x.o")));
    }
}

/* ---- The C++ programs --------------------------------------------------------------- */

class CxxPrograms : public ::testing::TestWithParam<const char *> {};

std::vector<std::string> split_words(const std::string &str) {
    std::vector<std::string> words;
    size_t i_at = 0;
    while (i_at < str.size()) {
        size_t i_end = str.find(' ', i_at);
        if (i_end == std::string::npos)
            i_end = str.size();
        if (i_end > i_at)
            words.push_back(str.substr(i_at, i_end - i_at));
        i_at = i_end + 1;
    }
    return words;
}

/* Units of tests/fixtures/cxx compiled by g++ -masm=intel with the flags
 * given, each .s by both assemblers, objects compared; the program linked
 * from GNU as's objects, from qelasm's, and (two units) from one of each
 * (the linker keeps one copy of each comdat group whichever assembler
 * wrote it) print the same. The first output is returned. b_tables: the
 * objects must hold comdat groups and an exception table. */
std::string CheckProgram(const std::vector<std::string> &units, const std::string &flags, bool b_tables) {
    static const std::string str_gxx = FindProgram("g++");
    TempDir dir;
    std::vector<std::string> gnu_objects, qel_objects;
    bool b_groups = false, b_except_table = false;
    for (const std::string &str_unit : units) {
        SCOPED_TRACE(str_unit);
        std::vector<std::string> argv{str_gxx, "-std=c++20", "-masm=intel", "-S"};
        for (const std::string &str : split_words(flags))
            argv.push_back(str);
        argv.insert(argv.end(), {"-o", dir.Path(str_unit + ".s"),
                                 std::string(QEL64_FIXTURE_DIR) + "/cxx/" + str_unit + ".cpp"});
        RunResult compile = qel64test::Run(argv);
        EXPECT_EQ(compile.status, 0) << compile.err;
        Assembled out = AssembleBoth(dir, str_unit);
        EXPECT_EQ(out.gnu.status, 0) << out.gnu.err;
        EXPECT_EQ(out.qel.status, 0) << out.qel.err;
        if (out.gnu_object.empty() || out.qel_object.empty())
            return "";
        EXPECT_EQ(ObjectDifferences(out.gnu_object, out.qel_object), "");
        b_groups = b_groups || HasEntry(out.qel_object, "section ", "type=GROUP");
        b_except_table = b_except_table || HasEntry(out.qel_object, "section .gcc_except_table", "");
        gnu_objects.push_back(dir.Path(str_unit + ".gnu.o"));
        qel_objects.push_back(dir.Path(str_unit + ".qel.o"));
    }
    /* the program holds what the test is for */
    EXPECT_TRUE(b_groups || !b_tables);
    EXPECT_TRUE(b_except_table || !b_tables);
    std::vector<std::vector<std::string>> links = {gnu_objects, qel_objects};
    if (units.size() == 2)
        links.push_back({gnu_objects[0], qel_objects[1]});
    std::vector<std::string> outputs;
    for (size_t i = 0; i < links.size(); i++) {
        std::string str_program = dir.Path("prog" + std::to_string(i));
        std::vector<std::string> argv{str_gxx, "-pthread", "-o", str_program};
        argv.insert(argv.end(), links[i].begin(), links[i].end());
        RunResult link = qel64test::Run(argv);
        EXPECT_EQ(link.status, 0) << link.err;
        RunResult run = qel64test::Run({str_program});
        EXPECT_EQ(run.status, 0) << run.err;
        outputs.push_back(run.out);
        EXPECT_EQ(outputs[i], outputs[0]) << "link " << i;
    }
    return outputs[0];
}

/* The two units of the program (exceptions across them, templates and
 * inline functions in both), at one level. */
TEST_P(CxxPrograms, ObjectsAndOutputAsGnuAs) {
    if (!HaveToolchain())
        GTEST_SKIP() << "g++ and GNU as are not installed";
    std::string str_output = CheckProgram({"main", "other"}, GetParam(), true);
    /* an exception crossed the units, a rethrow climbed five frames, the
       static initialiser ran first and each thread had its own counter */
    for (const char *pstr_line :
         {"caught square too large (100)\n", "nested bottom counter 7\n", "registered other.cpp init 1\n",
          "thread 21 main main 6 6\n", "sum 18 scaled 27 0.75\n"})
        EXPECT_NE(str_output.find(pstr_line), std::string::npos) << pstr_line;
}

/* An ifunc (target_clones), a coroutine, local-dynamic thread-locals, a
 * jump table, hidden and protected functions. */
TEST(CxxObjects, MoreCompilerFeaturesAsGnuAs) {
    if (!HaveToolchain())
        GTEST_SKIP() << "g++ and GNU as are not installed";
    for (const char *pstr_flags : {"-O0", "-O2 -fPIC -ftls-model=local-dynamic"}) {
        SCOPED_TRACE(pstr_flags);
        EXPECT_EQ(CheckProgram({"features"}, pstr_flags, false), "6 16 2 3 15 13\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, CxxPrograms,
                         ::testing::Values("-O0", "-O2", "-O3 -fPIC", "-O2 -mcmodel=large -fPIC"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string str;
                             for (const char *p = info.param; *p; p++)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     str += *p;
                             return str;
                         });

/* GCC's driver with qelasm as its assembler (`as` in a -B folder). */
TEST(CxxObjects, TheCompilerDriverAssemblesThroughQelasm) {
    if (!HaveToolchain())
        GTEST_SKIP() << "g++ and GNU as are not installed";
    static const std::string str_gxx = FindProgram("g++");
    TempDir dir;
    std::string str_bin = dir.Path("bin");
    ASSERT_EQ(qel64test::Run({FindProgram("mkdir"), str_bin}).status, 0);
    ASSERT_EQ(qel64test::Run({FindProgram("ln"), "-s", QEL64_QELASM_EXE, str_bin + "/as"}).status, 0);
    std::string str_unit = std::string(QEL64_FIXTURE_DIR) + "/cxx/other.cpp";
    RunResult by_qel = qel64test::Run({str_gxx, "-v", "-std=c++17", "-masm=intel", "-O2", "-B", str_bin + "/",
                                       "-c", "-o", dir.Path("qel.o"), str_unit});
    ASSERT_EQ(by_qel.status, 0) << by_qel.err;
    EXPECT_NE(by_qel.err.find(str_bin + "/as -v --64"), std::string::npos)
        << "the driver ran another assembler";
    RunResult by_gnu = qel64test::Run(
        {str_gxx, "-std=c++17", "-masm=intel", "-O2", "-c", "-o", dir.Path("gnu.o"), str_unit});
    ASSERT_EQ(by_gnu.status, 0) << by_gnu.err;
    EXPECT_EQ(ObjectDifferences(ReadFile(dir.Path("gnu.o")), ReadFile(dir.Path("qel.o"))), "");
}

} // namespace
