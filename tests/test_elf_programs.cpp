/* test_elf_programs.cpp - C programs through qelasm: the fixtures of
 * tests/fixtures/c compiled by `gcc -S -masm=intel` at -O0, -O2,
 * -O2 -fPIC, -O2 -fno-pie and the large code model, each unit assembled by `as --64` and by
 * `qelasm -f elf64`; the objects must be the same to a linker
 * (test_objects.h), and the programs linked from qelasm's objects must
 * print what those linked from GNU as's print. Then GCC itself runs qelasm
 * as its assembler (`gcc -B DIR/` with DIR/as a link to qelasm), with and
 * without -pipe, -save-temps and -v. Each test compiles only its own
 * program, so that the tests stay independent and run in parallel. */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_gnuas.h"
#include "test_objects.h"
#include "test_support.h"

namespace {

const std::string k_fixtures = QEL64_FIXTURE_DIR "/c/";

/* A compile mode: GCC's options and the link's. */
struct Mode {
    const char *pstr_name;
    std::vector<std::string> v_cflags;
    std::vector<std::string> v_ldflags;
};

const Mode k_modes[] = {
    {"O0", {"-O0"}, {}},
    {"O2", {"-O2"}, {}},
    {"O2_fPIC", {"-O2", "-fPIC"}, {}},
    {"O2_fno_pie", {"-O2", "-fno-pie"}, {"-no-pie"}},
    /* the large code model: 64-bit GOT offsets and PLT offsets (GOTOFF64,
       GOTPC64, PLTOFF64) */
    {"O2_large_fPIC", {"-O2", "-mcmodel=large", "-fPIC"}, {}},
};

/* A program: its units (fixtures/c/UNIT.c), the libraries it links, and
 * whether it links libdata.so, built from libdata.c with -fPIC by the same
 * assembler. */
struct Program {
    const char *pstr_name;
    std::vector<std::string> v_units;
    std::vector<std::string> v_libs = {};
    bool b_libdata = false;
};

const Program k_programs[] = {
    {"strings", {"strings"}},
    {"switch", {"switch"}},
    {"globals", {"globals", "globals_other"}},
    {"fnptr", {"fnptr"}},
    {"varargs", {"varargs"}},
    {"float", {"float"}, {"-lm"}},
    {"tls", {"tls", "tls_other"}, {"-pthread"}},
    {"uselib", {"uselib"}, {}, true},
    {"features", {"features"}},
    /* VEX forms: BMI1 and BMI2 */
    {"bmi", {"bmi"}},
    /* AVX2 and FMA */
    {"avx", {"avx"}, {"-lm"}},
};

struct ProgramCase {
    const Mode *p_mode;
    const Program *p_program;
};

void PrintTo(const ProgramCase &s_case, std::ostream *p_out) {
    *p_out << s_case.p_mode->pstr_name << " " << s_case.p_program->pstr_name;
}

std::vector<ProgramCase> AllProgramCases() {
    std::vector<ProgramCase> v_cases;
    for (const Mode &s_mode : k_modes)
        for (const Program &s_program : k_programs)
            v_cases.push_back({&s_mode, &s_program});
    return v_cases;
}

std::string Joined(const std::vector<std::string> &v_args) {
    std::string str_out;
    for (const std::string &str : v_args)
        str_out += (str_out.empty() ? "" : " ") + str;
    return str_out;
}

/* A failed step's command and what it said, "" after success. */
std::string Step(const std::vector<std::string> &v_args, const std::string &str_cwd = "") {
    qel64test::RunResult s_run = qel64test::Run(v_args, str_cwd);
    if (s_run.status == 0)
        return "";
    return Joined(v_args) + ": status " + std::to_string(s_run.status) + "\n" + s_run.out + s_run.err;
}

class ElfPrograms : public ::testing::TestWithParam<ProgramCase> {
  protected:
    void SetUp() override {
        QEL64_SKIP_WITHOUT_GNU_AS();
        m_gcc = qel64test::FindProgram("gcc");
        if (m_gcc.empty())
            GTEST_SKIP() << "gcc is not installed";
    }

    /* gcc -S -masm=intel over units in the folder (UNIT.s each). */
    std::string CompileToAssembly(const std::vector<std::string> &v_units, std::vector<std::string> v_flags) {
        std::vector<std::string> v_args{m_gcc, "-S", "-masm=intel"};
        v_args.insert(v_args.end(), v_flags.begin(), v_flags.end());
        for (const std::string &str_unit : v_units)
            v_args.push_back(k_fixtures + str_unit + ".c");
        return Step(v_args, m_dir.path);
    }

    /* Each unit by both assemblers into gas/UNIT.o and qelasm/UNIT.o; the
     * objects compared. false when an assembler failed (a test failure). */
    bool AssembleBoth(const std::vector<std::string> &v_units) {
        bool b_ok = true;
        for (const std::string &str_unit : v_units) {
            const std::string str_source = m_dir.Path(str_unit + ".s");
            const std::string str_gas = m_dir.Path("gas/" + str_unit + ".o");
            const std::string str_qelasm = m_dir.Path("qelasm/" + str_unit + ".o");
            const std::string str_gas_error =
                Step({qel64test::FindProgram("as"), "--64", "-o", str_gas, str_source});
            EXPECT_EQ(str_gas_error, "");
            qel64test::RunResult s_run =
                qel64test::Run({QEL64_QELASM_EXE, "-f", "elf64", "-o", str_qelasm, str_source});
            EXPECT_EQ(s_run.status, 0) << str_unit << ".s: qelasm failed:\n" << s_run.err;
            if (!str_gas_error.empty() || s_run.status != 0) {
                b_ok = false;
                continue;
            }
            const std::string str_diff = qel64obj::CompareObjects(str_gas, str_qelasm);
            EXPECT_EQ(str_diff, "") << str_unit << ".s: the objects differ as a linker sees them:\n"
                                    << str_diff;
        }
        return b_ok;
    }

    std::string m_gcc;
    qel64test::TempDir m_dir;
};

TEST_P(ElfPrograms, ObjectsAndOutputsMatchGnuAs) {
    const Mode &s_mode = *GetParam().p_mode;
    const Program &s_program = *GetParam().p_program;
    for (const char *pstr_side : {"gas", "qelasm"})
        qel64test::Run({"/bin/mkdir", "-p", m_dir.Path(pstr_side)});
    ASSERT_EQ(CompileToAssembly(s_program.v_units, s_mode.v_cflags), "");
    bool b_assembled = AssembleBoth(s_program.v_units);
    if (s_program.b_libdata) {
        std::vector<std::string> v_flags = s_mode.v_cflags;
        v_flags.push_back("-fPIC");
        ASSERT_EQ(CompileToAssembly({"libdata"}, v_flags), "");
        b_assembled = AssembleBoth({"libdata"}) && b_assembled;
    }
    if (!b_assembled)
        return;
    std::string v_outputs[2];
    const char *const v_sides[2] = {"gas", "qelasm"};
    for (int i = 0; i < 2; i++) {
        const std::string str_side = m_dir.Path(v_sides[i]);
        std::vector<std::string> v_link{m_gcc, "-o", str_side + "/program"};
        for (const std::string &str_unit : s_program.v_units)
            v_link.push_back(str_side + "/" + str_unit + ".o");
        if (s_program.b_libdata) {
            ASSERT_EQ(Step({m_gcc, "-shared", "-o", str_side + "/libdata.so", str_side + "/libdata.o"}), "");
            v_link.insert(v_link.end(), {"-L" + str_side, "-ldata", "-Wl,-rpath," + str_side});
        }
        v_link.insert(v_link.end(), s_mode.v_ldflags.begin(), s_mode.v_ldflags.end());
        v_link.insert(v_link.end(), s_program.v_libs.begin(), s_program.v_libs.end());
        ASSERT_EQ(Step(v_link), "") << v_sides[i] << "'s objects do not link";
        qel64test::RunResult s_run = qel64test::Run({str_side + "/program"});
        v_outputs[i] = "status " + std::to_string(s_run.status) + "\n" + s_run.out + s_run.err;
    }
    EXPECT_EQ(v_outputs[0].substr(0, 9), "status 0\n") << "the program built by GNU as fails:\n"
                                                       << v_outputs[0];
    EXPECT_GT(v_outputs[0].size(), 12u);
    EXPECT_EQ(v_outputs[1], v_outputs[0]) << "the program assembled by qelasm prints otherwise";
}

std::string ProgramCaseName(const ::testing::TestParamInfo<ProgramCase> &s_info) {
    return std::string(s_info.param.p_mode->pstr_name) + "_" + s_info.param.p_program->pstr_name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElfPrograms, ::testing::ValuesIn(AllProgramCases()), ProgramCaseName);

/* ---- GCC running qelasm as its assembler ------------------------------------------------ */

/* gcc's options besides "-c x.c -o x.o" in one run. */
struct DriverCase {
    const char *pstr_name;
    std::vector<std::string> v_options;
};

void PrintTo(const DriverCase &s_case, std::ostream *p_out) {
    *p_out << s_case.pstr_name;
}

const DriverCase k_driver_cases[] = {
    {"Plain", {}},
    {"Pipe", {"-pipe"}},
    {"SaveTemps", {"-save-temps"}},
    {"Verbose", {"-v"}},
    {"PipeVerbosePic", {"-pipe", "-v", "-fPIC"}},
    {"AssemblerOptions", {"-Wa,--noexecstack", "-Wa,-mrelax-relocations=no"}},
};

class GccDriver : public ::testing::TestWithParam<DriverCase> {
  protected:
    void SetUp() override {
        QEL64_SKIP_WITHOUT_GNU_AS();
        m_gcc = qel64test::FindProgram("gcc");
        if (m_gcc.empty())
            GTEST_SKIP() << "gcc is not installed";
    }
    std::string m_gcc;
    qel64test::TempDir m_dir;
};

TEST_P(GccDriver, GccWithQelasmAsItsAssemblerMakesGnuAsObjects) {
    const DriverCase &s_case = GetParam();
    const std::string str_bin = m_dir.Path("bin");
    const std::string str_work = m_dir.Path("work");
    qel64test::Run({"/bin/mkdir", "-p", str_bin, str_work});
    ASSERT_EQ(Step({"/bin/ln", "-s", QEL64_QELASM_EXE, str_bin + "/as"}), "");
    const std::string str_unit = k_fixtures + "globals.c";
    std::vector<std::string> v_common{m_gcc, "-masm=intel", "-O2", "-c", str_unit};
    v_common.insert(v_common.end(), s_case.v_options.begin(), s_case.v_options.end());
    std::vector<std::string> v_gas = v_common, v_qelasm = v_common;
    v_gas.insert(v_gas.end(), {"-o", m_dir.Path("gas.o")});
    ASSERT_EQ(Step(v_gas, m_dir.path), "");
    /* -save-temps leaves globals.s and globals.i in the working folder. */
    v_qelasm.insert(v_qelasm.end(), {"-B", str_bin + "/", "-o", str_work + "/globals.o"});
    qel64test::RunResult s_run = qel64test::Run(v_qelasm, str_work);
    ASSERT_EQ(s_run.status, 0) << Joined(v_qelasm) << "\n" << s_run.err;
    const std::string str_diff = qel64obj::CompareObjects(m_dir.Path("gas.o"), str_work + "/globals.o");
    EXPECT_EQ(str_diff, "") << str_diff;
    if (s_case.pstr_name == std::string("SaveTemps")) {
        EXPECT_TRUE(qel64test::FileExists(str_work + "/globals.s"));
    }
    /* -v shows the assembler's command: GCC ran the link, not GNU as. */
    if (s_case.pstr_name == std::string("Verbose")) {
        EXPECT_NE(s_run.err.find(str_bin + "/as"), std::string::npos) << s_run.err;
    }
}

std::string DriverCaseName(const ::testing::TestParamInfo<DriverCase> &s_info) {
    return s_info.param.pstr_name;
}

INSTANTIATE_TEST_SUITE_P(Options, GccDriver, ::testing::ValuesIn(k_driver_cases), DriverCaseName);

} // namespace
