/* test_gas_programs.cpp - whole programs with labels against GNU as:
 * branches (jmp, jcc, call, loop, jrcxz) and rip-relative references at
 * distances around -128 and +127 and across them, chains of branches where
 * lengthening one pushes another out of rel8 range, and references whose
 * displacement is followed by an immediate. Both assemblers read the same
 * source; the whole outputs must be equal. loop and jrcxz have rel8 only:
 * out of range they are an error of both. */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qel64_intel64_dbfile.h"
#include "test_gas_support.h"
#include "test_gnuas.h"
#include "test_support.h"

namespace {

const char *const k_table_path = QEL64_SOURCE_DIR "/tables/intel64.csv";

/* A program under construction: numbered labels and single-byte padding. */
struct Program {
    std::string str_src = ".intel_syntax noprefix\n";
    int i_lines = 1;
    int i_labels = 0;

    std::string NewLabel() { return "lbl_" + std::to_string(i_labels++); }
    void Line(const std::string &str_line) {
        str_src += str_line + "\n";
        i_lines++;
    }
    void Label(const std::string &str_name) { Line(str_name + ":"); }
    void Pad(int i_bytes) {
        for (int i = 0; i < i_bytes; i++)
            Line("nop");
    }
};

/* The branch kinds: rel8 and rel32 (jmp, jcc), rel32 only (call), rel8 only
 * (loop family, jrcxz). */
const char *const k_relaxing[] = {"jmp", "je", "jne", "jb", "jg", "jle", "jo", "jnp"};
const char *const k_rel8_only[] = {"loop", "loope", "loopne", "jrcxz"};

/* Forward: the branch, then i_pad bytes, then the target, so rel8 is i_pad.
 * Backward: the target, i_pad bytes, then the branch: rel8 is -(i_pad + 2). */
void Forward(Program &s_prog, const std::string &str_branch, int i_pad) {
    std::string str_target = s_prog.NewLabel();
    s_prog.Line(str_branch + " " + str_target);
    s_prog.Pad(i_pad);
    s_prog.Label(str_target);
}

void Backward(Program &s_prog, const std::string &str_branch, int i_pad) {
    std::string str_target = s_prog.NewLabel();
    s_prog.Label(str_target);
    s_prog.Pad(i_pad);
    s_prog.Line(str_branch + " " + str_target);
}

/* A chain: the first branch fits rel8 only while the second one stays
 * short, and the second one's target lies i_second bytes on. */
void Chain(Program &s_prog, const char *pstr_first, const char *pstr_second, int i_second) {
    std::string str_a = s_prog.NewLabel(), str_b = s_prog.NewLabel();
    s_prog.Line(std::string(pstr_first) + " " + str_a);
    s_prog.Line(std::string(pstr_second) + " " + str_b);
    s_prog.Pad(125);
    s_prog.Label(str_a);
    s_prog.Pad(i_second - 125);
    s_prog.Label(str_b);
}

class GasPrograms : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<qel64test::TempDir>();
        s_db = s_dir->Path("intel64.db");
        s_compile = qel64test::RunCompiler({k_table_path, s_db});
    }
    static void TearDownTestSuite() { s_dir.reset(); }
    void SetUp() override {
        QEL64_SKIP_WITHOUT_GNU_AS();
        ASSERT_EQ(s_compile.status, 0) << s_compile.out << s_compile.err;
    }

    /* Assembles one program with both tools and compares the outputs; on a
     * difference, shows qelasm's listing line where they first differ. */
    static void ExpectSameAsGas(const Program &s_prog, const std::string &str_name) {
        const std::string str_dir = s_dir->Path(str_name);
        qel64test::Run({"/bin/mkdir", "-p", str_dir});
        qel64gas::GasOutput s_gas = qel64gas::AssembleWithGas(str_dir, s_prog.str_src, {});
        ASSERT_TRUE(s_gas.b_ok) << s_gas.str_failure;
        const std::string str_bin = str_dir + "/qelasm.bin", str_lst = str_dir + "/qelasm.lst";
        qel64test::RunResult s_run =
            qel64gas::RunQelasm(s_db, qel64test::GnuAsFiles(str_dir).source, str_bin, str_lst);
        ASSERT_EQ(s_run.status, 0) << s_run.err;
        const std::string str_qelasm = qel64test::ReadFile(str_bin);
        if (str_qelasm == s_gas.str_text)
            return;
        size_t i_diff = 0;
        while (i_diff < str_qelasm.size() && i_diff < s_gas.str_text.size() &&
               str_qelasm[i_diff] == s_gas.str_text[i_diff])
            i_diff++;
        std::vector<qel64gas::ListingLine> v_listing;
        std::string str_error, str_where = "(no listing line)";
        if (qel64gas::ParseListing(qel64test::ReadFile(str_lst), v_listing, str_error))
            for (const qel64gas::ListingLine &s_line : v_listing)
                if (s_line.i_offset <= i_diff && i_diff < s_line.i_offset + s_line.str_bytes.size())
                    str_where = "line " + std::to_string(s_line.i_line) + ": " + s_line.str_text;
        const size_t i_from = i_diff >= 8 ? i_diff - 8 : 0;
        ADD_FAILURE() << str_name << ": outputs of " << str_qelasm.size() << " (qelasm) and "
                      << s_gas.str_text.size() << " (as) bytes first differ at offset " << i_diff << ", "
                      << str_where << "\n  qelasm from " << i_from << ": "
                      << qel64test::Hex(str_qelasm.substr(i_from, 24)) << "\n  as     from " << i_from << ": "
                      << qel64test::Hex(s_gas.str_text.substr(i_from, 24));
    }

    static std::unique_ptr<qel64test::TempDir> s_dir;
    static std::string s_db;
    static qel64test::RunResult s_compile;
};

std::unique_ptr<qel64test::TempDir> GasPrograms::s_dir;
std::string GasPrograms::s_db;
qel64test::RunResult GasPrograms::s_compile;

TEST_F(GasPrograms, BranchesAroundTheRel8EdgesMatchGnuAs) {
    Program s_prog;
    for (const char *pstr_branch : k_relaxing) {
        for (int i_pad : {0, 1, 125, 126, 127, 128, 129, 200})
            Forward(s_prog, pstr_branch, i_pad);
        for (int i_pad : {0, 124, 125, 126, 127, 128, 200})
            Backward(s_prog, pstr_branch, i_pad);
    }
    for (const char *pstr_branch : k_rel8_only) {
        for (int i_pad : {0, 126, 127})
            Forward(s_prog, pstr_branch, i_pad);
        for (int i_pad : {0, 125, 126})
            Backward(s_prog, pstr_branch, i_pad);
    }
    for (int i_pad : {0, 127, 128, 1000}) {
        Forward(s_prog, "call", i_pad);
        Backward(s_prog, "call", i_pad);
    }
    ExpectSameAsGas(s_prog, "branches");
}

TEST_F(GasPrograms, BranchChainsLengthenTogetherAsInGnuAs) {
    Program s_prog;
    /* The second branch's target at 127 keeps both short; at 128 the second
     * lengthens, which pushes the first one's target out of range too. */
    for (int i_second : {126, 127, 128, 129})
        for (const char *pstr_first : {"jmp", "je"})
            for (const char *pstr_second : {"jmp", "jne"})
                Chain(s_prog, pstr_first, pstr_second, i_second);
    /* A long backward branch inside the range of a forward one. */
    std::string str_top = s_prog.NewLabel(), str_end = s_prog.NewLabel();
    s_prog.Label(str_top);
    s_prog.Line("jmp " + str_end);
    s_prog.Pad(60);
    s_prog.Line("jne " + str_top);
    s_prog.Pad(60);
    s_prog.Line("call " + str_top);
    s_prog.Label(str_end);
    ExpectSameAsGas(s_prog, "chains");
}

TEST_F(GasPrograms, RipRelativeReferencesToLabelsMatchGnuAs) {
    Program s_prog;
    const std::string str_back = s_prog.NewLabel();
    s_prog.Label(str_back);
    s_prog.Line(".quad 0x1122334455667788");
    const std::string str_fwd = s_prog.NewLabel();
    /* The displacement counts from the end of the instruction, after any
     * immediate; a branch that lengthens in between moves the target. */
    for (const std::string &str_target : {str_back, str_fwd}) {
        s_prog.Line("lea rax, [rip + " + str_target + "]");
        s_prog.Line("lea r12, [rip + " + str_target + "]");
        s_prog.Line("mov eax, dword ptr [rip + " + str_target + "]");
        s_prog.Line("mov qword ptr [rip + " + str_target + "], r9");
        s_prog.Line("cmp byte ptr [rip + " + str_target + "], 0x12");
        s_prog.Line("mov dword ptr [rip + " + str_target + "], 0x12345678");
        s_prog.Line("add qword ptr [rip + " + str_target + "], -1");
        s_prog.Line("imul ecx, dword ptr [rip + " + str_target + "], 0x1000");
        s_prog.Line("jmp " + str_fwd);
        s_prog.Pad(120);
    }
    s_prog.Pad(10);
    s_prog.Label(str_fwd);
    s_prog.Line(".long 0x12345678");
    s_prog.Line("lea rdx, [rip + " + str_fwd + "]");
    ExpectSameAsGas(s_prog, "riprel");
}

/* rip-relative references to labels 125 to 130 bytes before the end of the
 * instruction, and after it across a branch of that distance: the
 * reference's disp32 depends on whether the branch stays short (P + 2) or
 * lengthens (P + 5). */
TEST_F(GasPrograms, RipRelativeReferencesAroundTheRel8EdgesMatchGnuAs) {
    Program s_prog;
    for (int i_pad = 125; i_pad <= 130; i_pad++) {
        const std::string str_back = s_prog.NewLabel(), str_fwd = s_prog.NewLabel();
        s_prog.Label(str_back);
        s_prog.Pad(i_pad - 7); /* lea rax, [rip + x] is 7 bytes */
        s_prog.Line("lea rax, [rip + " + str_back + "]");
        s_prog.Line("mov ecx, dword ptr [rip + " + str_fwd + "]");
        s_prog.Line("jmp " + str_fwd);
        s_prog.Pad(i_pad);
        s_prog.Label(str_fwd);
    }
    ExpectSameAsGas(s_prog, "riprel_edges");
}

TEST_F(GasPrograms, Rel8OnlyBranchesOutOfRangeAreErrorsOfBoth) {
    Program s_prog;
    std::vector<int> v_lines;
    for (const char *pstr_branch : k_rel8_only) {
        Forward(s_prog, pstr_branch, 128); /* rel 128 */
        v_lines.push_back(s_prog.i_lines - 129);
        Backward(s_prog, pstr_branch, 127); /* rel -129 */
        v_lines.push_back(s_prog.i_lines);
    }
    const std::string str_dir = s_dir->Path("rel8");
    qel64test::Run({"/bin/mkdir", "-p", str_dir});
    qel64gas::GasOutput s_gas = qel64gas::AssembleWithGas(str_dir, s_prog.str_src, {});
    EXPECT_FALSE(s_gas.b_ok);
    for (int i_line : v_lines)
        EXPECT_EQ(s_gas.v_bad.count(i_line), 1u) << "as accepts line " << i_line;

    const std::string str_bin = str_dir + "/qelasm.bin";
    qel64test::RunResult s_run =
        qel64gas::RunQelasm(s_db, qel64test::GnuAsFiles(str_dir).source, str_bin, str_dir + "/qelasm.lst");
    EXPECT_EQ(s_run.status, 1) << s_run.err;
    std::map<int, std::string> v_errors = qel64gas::MessageLines(s_run.err, ": error: ");
    for (int i_line : v_lines)
        EXPECT_EQ(v_errors.count(i_line), 1u) << "no error for line " << i_line << " in:\n" << s_run.err;
    EXPECT_EQ(v_errors.size(), v_lines.size()) << s_run.err;
    EXPECT_FALSE(qel64test::FileExists(str_bin));
}

} // namespace
