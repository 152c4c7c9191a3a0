/* test_qelasm.cpp - the qelasm command: whole programs with labels and
 * branches against GNU as, data, the listing, every error with its place,
 * the exit codes, and output that a failed run leaves alone. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_gnuas.h"
#include "test_support.h"

using namespace qel64test;

namespace {

RunResult RunQelasm(const std::vector<std::string> &args, const std::string &cwd = "") {
    std::vector<std::string> argv{QEL64_QELASM_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return qel64test::Run(argv, cwd);
}

std::string Repeat(const std::string &line, int count) {
    std::string out;
    for (int i = 0; i < count; i++)
        out += line + "\n";
    return out;
}

/* Assembles a program with qelasm and GNU as; the whole outputs must agree. */
void ExpectProgramSameAsGnuAs(const std::string &program) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    TempDir dir;
    WriteFile(dir.Path("p.s"), program);
    RunResult run = RunQelasm({dir.Path("p.s")});
    ASSERT_EQ(run.status, 0) << run.err;
    GnuAsResult as = GnuAs(program);
    ASSERT_TRUE(as.ok) << as.errors;
    EXPECT_EQ(Hex(ReadFile(dir.Path("p.bin"))), Hex(as.bytes));
}

} // namespace

/* Branches at distances around -128 and +127, across them, both ways. */
TEST(Qelasm, BranchDistancesMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    for (int nops : {124, 125, 126, 127, 128, 129}) {
        SCOPED_TRACE(nops);
        ExpectProgramSameAsGnuAs("  jmp fwd\n  jz fwd\n" + Repeat("  nop", nops) + "fwd:\n  nop\n");
        ExpectProgramSameAsGnuAs("back:\n" + Repeat("  nop", nops) + "  jnz back\n  jmp back\n  call back\n");
        ExpectProgramSameAsGnuAs("  jrcxz done\n" + Repeat("  nop", nops - 2) + "done: ret\n");
    }
}

/* A branch that grows pushes another out of range: the passes go on until
 * nothing changes, as GNU as does. */
TEST(Qelasm, RelaxationCascadesLikeGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    std::string program = "start:\n";
    for (int i = 0; i < 40; i++)
        program += "  jmp l" + std::to_string(i) + "\n";
    program += Repeat("  add rax, 1", 28);
    for (int i = 0; i < 40; i++)
        program += "l" + std::to_string(i) + ": jz start\n";
    ExpectProgramSameAsGnuAs(program);
}

TEST(Qelasm, RipLabelsAndNumbersMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectProgramSameAsGnuAs(".intel_syntax noprefix\n"
                             "top:\n"
                             "  lea rax, [rip + data]\n"
                             "  mov rcx, qword ptr [rip + top]\n"
                             "  mov dword ptr [rip + data], 5\n"
                             "  add byte ptr [rip+data], 1\n"
                             "  cmpltsd xmm2, qword ptr [rip + data]\n"
                             "  cmpordps xmm12, xmmword ptr [rip + top]\n"
                             "  call top\n"
                             "data: nop\n"
                             "a: b: nop # two labels\n"
                             "  jmp a\n");
}

/* The syntax of a whole file: mixed case, '#' comments, labels on their own
 * line and before a statement, the new operand kinds, prefixes, segment
 * overrides and the data directives GNU as also knows. */
TEST(Qelasm, WholeFileSyntaxMatchesGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectProgramSameAsGnuAs(".intel_syntax noprefix\n"
                             "# a comment line\n"
                             "Entry:\n"
                             "  PUSH RBP                      # comment after code\n"
                             "  Mov Rbp, Rsp\n"
                             "  mov rax, QWORD PTR fs:0x28\n"
                             "  mov qword ptr [rbp - 8], rax\n"
                             "  lea rdx, [rip + table]\n"
                             "  movdqa xmm8, xmmword ptr [rip + table]\n"
                             "  movq mm1, qword ptr [rdx + rcx*8 + 16]\n"
                             "  fld tbyte ptr [rdx]\n"
                             "  fstp st(1)\n"
                             "  mov rax, cr3\n"
                             "  mov es, ax\n"
                             "  lock xadd qword ptr gs:[rdx], rax\n"
                             "  lock\n"
                             "  add dword ptr [rax], 1\n"
                             "  rep\n"
                             "  movsb\n"
                             "  data16 lea rdi, [rip + table]\n"
                             "  rep stosq\n"
                             "  repne scasb\n"
                             "  cmp rax, -1\n"
                             "  jne Entry\n"
                             "  ret\n"
                             "table: .quad 0x1122334455667788, -1\n"
                             "  .long 0x12345678, -2\n"
                             "  .word 0xffff\n"
                             "  .byte 1, 255, -128\n");
}

/* Read as GNU as reads them: ';' separates statements, a size word
 * without ptr is its byte count (added to the address), and db dw dd dq
 * (which GNU as lacks) are .byte .word .long .quad, db with strings. */
TEST(Qelasm, SeparatorsAndSizeWordsAsGnuAsReadsThem) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    std::string common = "start: push rbp ; mov rbp, rsp   # two statements\n"
                         "  mov eax, dword [rbx]\n"
                         "  add dword ptr [rax + 4], 1 ; ; nop\n"
                         "  movaps xmm1, xmmword ptr [rsi]\n"
                         "  jmp start # back\n";
    std::string ours = common + "  db 1, \"ab\"\n"
                                "  dw 0x1234\n"
                                "  dd -1\n"
                                "  dq 0x1122334455667788\n";
    std::string theirs = common + "  .byte 1\n"
                                  "  .ascii \"ab\"\n"
                                  "  .word 0x1234\n"
                                  "  .long -1\n"
                                  "  .quad 0x1122334455667788\n";
    TempDir dir;
    WriteFile(dir.Path("p.s"), ours);
    RunResult run = RunQelasm({dir.Path("p.s")});
    ASSERT_EQ(run.status, 0) << run.err;
    GnuAsResult as = GnuAs(theirs);
    ASSERT_TRUE(as.ok) << as.errors;
    EXPECT_EQ(Hex(ReadFile(dir.Path("p.bin"))), Hex(as.bytes));
    EXPECT_EQ(Hex(ReadFile(dir.Path("p.bin"))).substr(0, 14), "554889e58b4304");
}

/* Errors with the new operand kinds name them. */
TEST(Qelasm, OperandKindErrorsNameTheKinds) {
    TempDir dir;
    WriteFile(dir.Path("k.s"), "movaps xmm0, qword ptr [rax]\n"
                               "mov cr0, eax\n"
                               "paddb mm0, xmm1\n"
                               "fld st(8)\n"
                               "mov ds, byte ptr [rax]\n"
                               "fld [rax]\n"
                               "lock add rax, 1\n"
                               "rep cmpsb\n"
                               ".byte 1, \"ab\"\n"
                               "movaps xmm0, ymmword ptr [rax]\n"
                               "mov rax, zmmword ptr [rax]\n");
    RunResult run = RunQelasm({dir.Path("k.s")});
    EXPECT_EQ(run.status, 1);
    std::string f = dir.Path("k.s");
    EXPECT_EQ(run.err, f + ":1:1: error: no form of movaps takes (xmm, m64)\nmovaps xmm0, qword ptr [rax]\n^\n" +
                           f + ":2:1: error: no form of mov takes (cr, r32)\nmov cr0, eax\n^\n" + f +
                           ":3:1: error: no form of paddb takes (mm, xmm)\npaddb mm0, xmm1\n^\n" + f +
                           ":4:5: error: this register cannot address memory\nfld st(8)\n    ^\n" + f +
                           ":5:1: error: no form of mov takes (sreg, m8)\nmov ds, byte ptr [rax]\n^\n" + f +
                           ":6:5: error: ambiguous operand size for fld: write byte ptr, word ptr, ...\n"
                           "fld [rax]\n    ^\n" +
                           f + ":7:1: error: this prefix is not allowed with add and these operands\n"
                           "lock add rax, 1\n^\n" +
                           f + ":8:1: error: this prefix is not allowed with cmpsb and these operands\n"
                           "rep cmpsb\n^\n" +
                           f + ":9:10: error: bad expression\n.byte 1, \"ab\"\n         ^\n" + f +
                           ":10:1: error: no form of movaps takes (xmm, m256)\nmovaps xmm0, ymmword ptr [rax]\n^\n" +
                           f + ":11:1: error: no form of mov takes (r64, m512)\nmov rax, zmmword ptr [rax]\n^\n");
    EXPECT_FALSE(FileExists(dir.Path("k.bin")));
}

TEST(Qelasm, DataDirectives) {
    TempDir dir;
    WriteFile(dir.Path("d.s"), "db 1, 255, -128, \"a\\\"b\\n\\0\"\n"
                               ".byte 0x7f\n"
                               "dw 0xffff, -1\n"
                               ".word 2\n"
                               "dd 0x12345678\n"
                               ".long -2\n"
                               "dq -1, 0x1122334455667788\n"
                               ".quad 1+2\n");
    RunResult run = RunQelasm({dir.Path("d.s")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Hex(ReadFile(dir.Path("d.bin"))), "01ff806122620a00"
                                                "7f"
                                                "ffffffff"
                                                "0200"
                                                "78563412"
                                                "feffffff"
                                                "ffffffffffffffff8877665544332211"
                                                "0300000000000000");
}

/* The listing: "%d\t%08x\t%s\t%s\n" for each line that emits bytes. */
TEST(Qelasm, ListingFormat) {
    TempDir dir;
    std::string source = ".intel_syntax noprefix\n"
                         "start:   # a label alone emits nothing\n"
                         "  mov eax, 1\n"
                         "\n"
                         "loop_top: dec eax  # comment\r\n"
                         "  jnz loop_top\n"
                         "  db 1, 2\n"
                         "  ret";
    WriteFile(dir.Path("l.s"), source);
    RunResult run = RunQelasm({"-l", dir.Path("l.lst"), "-o", dir.Path("l.out"), dir.Path("l.s")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir.Path("l.lst")), "3\t00000000\tb801000000\t  mov eax, 1\n"
                                           "5\t00000005\tffc8\tloop_top: dec eax  # comment\n"
                                           "6\t00000007\t75fc\t  jnz loop_top\n"
                                           "7\t00000009\t0102\t  db 1, 2\n"
                                           "8\t0000000b\tc3\t  ret\n");
    EXPECT_EQ(Hex(ReadFile(dir.Path("l.out"))), "b801000000ffc875fc0102c3");
    run = RunQelasm({"-l", "-", "-o", dir.Path("l2.out"), dir.Path("l.s")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, ReadFile(dir.Path("l.lst")));
}

/* A text seen before takes the bytes of its first encoding; each repeat is
 * still its own item with its line and offset, and branches to labels are
 * encoded where they stand. */
TEST(Qelasm, RepeatedLinesKeepTheirPlaces) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    TempDir dir;
    std::string source = "  add eax, 1\n"
                         "x: add eax, 1\n"
                         "  add eax, 1   # comment\n"
                         "  add eax, 1\n"
                         "  jmp x\n"
                         "  jmp x\n"
                         "  mov rax, qword ptr [rip + 0x10]\n"
                         "  mov rax, qword ptr [rip + 0x10]\n"
                         "  lea rdx, [rip + x]\n"
                         "  lea rdx, [rip + x]\n";
    WriteFile(dir.Path("r.s"), source);
    RunResult run = RunQelasm({"-l", dir.Path("r.lst"), dir.Path("r.s")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir.Path("r.lst")), "1\t00000000\t83c001\t  add eax, 1\n"
                                           "2\t00000003\t83c001\tx: add eax, 1\n"
                                           "3\t00000006\t83c001\t  add eax, 1   # comment\n"
                                           "4\t00000009\t83c001\t  add eax, 1\n"
                                           "5\t0000000c\tebf5\t  jmp x\n"
                                           "6\t0000000e\tebf3\t  jmp x\n"
                                           "7\t00000010\t488b0510000000\t  mov rax, qword ptr [rip + 0x10]\n"
                                           "8\t00000017\t488b0510000000\t  mov rax, qword ptr [rip + 0x10]\n"
                                           "9\t0000001e\t488d15deffffff\t  lea rdx, [rip + x]\n"
                                           "10\t00000025\t488d15d7ffffff\t  lea rdx, [rip + x]\n");
    ExpectProgramSameAsGnuAs(source);
}

/* Every error of the file, each with its place; exit 1 and no output. */
TEST(Qelasm, ReportsEveryErrorAndWritesNothing) {
    TempDir dir;
    WriteFile(dir.Path("e.s"), "  mov eax, 1\n"
                               "  frob rax\n"
                               "  mov rax, [rax*3]\n"
                               "  add al, 300\n"
                               "  jmp nowhere\n"
                               "x: x: nop\n"
                               ".bogus text\n"
                               "db 256\n"
                               "dw 1,\n"
                               "db \"open\n"
                               "  jmp x, y\n"
                               "  lea rax, [rip - rbx]\n");
    WriteFile(dir.Path("e.bin"), "old output");
    WriteFile(dir.Path("e.lst"), "old listing");
    RunResult run = RunQelasm({"-l", dir.Path("e.lst"), dir.Path("e.s")});
    EXPECT_EQ(run.status, 1);
    std::string f = dir.Path("e.s");
    EXPECT_EQ(run.err, f + ":2:3: error: unknown mnemonic 'frob'\n  frob rax\n  ^\n" + f +
                           ":3:17: error: invalid scale 3: the scale is 1, 2, 4 or 8\n  mov rax, [rax*3]\n"
                           "                ^\n" +
                           f + ":4:11: error: immediate out of range for add\n  add al, 300\n          ^\n" + f +
                           ":6:4: error: symbol 'x' is already defined (first on line 6)\nx: x: nop\n   ^\n" + f +
                           ":7:1: error: unknown directive '.bogus'\n.bogus text\n^\n" + f +
                           ":8:4: warning: value 0x100 truncated to 0x0\ndb 256\n   ^\n" + f +
                           ":9:6: error: expression expected\ndw 1,\n     ^\n" + f +
                           ":10:4: error: string without its closing '\"'\ndb \"open\n   ^\n" + f +
                           ":11:3: error: no form of jmp takes (rel, rel)\n  jmp x, y\n  ^\n" + f +
                           ":12:12: error: a register cannot be subtracted\n  lea rax, [rip - rbx]\n           ^\n" +
                           f + ":5:7: error: undefined symbol 'nowhere'\n  jmp nowhere\n      ^\n" + f +
                           ":11:10: error: undefined symbol 'y'\n  jmp x, y\n         ^\n");
    EXPECT_EQ(ReadFile(dir.Path("e.bin")), "old output");
    EXPECT_EQ(ReadFile(dir.Path("e.lst")), "old listing");
}

TEST(Qelasm, Rel8OnlyBranchOutOfRangeIsAnError) {
    TempDir dir;
    WriteFile(dir.Path("r.s"), "top:\n" + Repeat("  nop", 126) + "  loop top\n  jrcxz top\n  loop top\n");
    RunResult run = RunQelasm({dir.Path("r.s")});
    EXPECT_EQ(run.status, 1);
    std::string f = dir.Path("r.s");
    EXPECT_EQ(run.err, f + ":129:9: error: branch target out of range for jrcxz\n  jrcxz top\n        ^\n" + f +
                           ":130:8: error: branch target out of range for loop\n  loop top\n       ^\n");
    EXPECT_FALSE(FileExists(dir.Path("r.bin")));
}

TEST(Qelasm, OutputNamesAndStandardInput) {
    TempDir dir;
    WriteFile(dir.Path("prog.v1.s"), "nop\n");
    EXPECT_EQ(RunQelasm({dir.Path("prog.v1.s")}).status, 0);
    EXPECT_EQ(ReadFile(dir.Path("prog.v1.bin")), "\x90");
    WriteFile(dir.Path("noext"), "ret\n");
    EXPECT_EQ(RunQelasm({"noext"}, dir.path).status, 0);
    EXPECT_EQ(ReadFile(dir.Path("noext.bin")), "\xc3");
    RunResult run =
        qel64test::Run({"/bin/sh", "-c", std::string("'") + QEL64_QELASM_EXE + "' - < prog.v1.s"}, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir.Path("a.bin")), "\x90");
    run = qel64test::Run(
        {"/bin/sh", "-c", std::string("echo 'frob' | '") + QEL64_QELASM_EXE + "' -o x.bin -"}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "<stdin>:1:1: error: unknown mnemonic 'frob'\nfrob\n^\n");
}

TEST(Qelasm, CommandLine) {
    RunResult run = RunQelasm({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("usage: qelasm [-d DATABASE] [-o OUTPUT] [-l LISTING] SOURCE"), std::string::npos);
    EXPECT_EQ(RunQelasm({"-h"}).out, run.out);
    run = RunQelasm({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "qelasm 1.0.0\n");
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"-x", "a.s"}, {"a.s", "b.s"}, {"-o"}, {"/nonexistent/a.s"}, {"/"}}) {
        run = RunQelasm(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("qelasm: "), std::string::npos) << run.err;
    }
}

TEST(Qelasm, UnwritableOutputIsStatus2) {
    TempDir dir;
    WriteFile(dir.Path("a.s"), "nop\n");
    RunResult run = RunQelasm({"-o", dir.Path("missing/a.bin"), dir.Path("a.s")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("qelasm: cannot create " + dir.Path("missing/a.bin")), std::string::npos)
        << run.err;
    run = RunQelasm({"-l", dir.Path("missing/a.lst"), "-o", dir.Path("a.bin"), dir.Path("a.s")});
    EXPECT_EQ(run.status, 2);
    DeviceName s_full("/dev/full");
    if (!s_full.path.empty()) {
        run = RunQelasm({"-o", "-", dir.Path("a.s")});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "\x90");
        run = qel64test::Run(
            {"/bin/sh", "-c", std::string("'") + QEL64_QELASM_EXE + "' -o - a.s > '" + s_full.path + "'"},
            dir.path);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "qelasm: cannot write standard output\n");
        for (const char *option : {"--help", "--version"}) {
            run = qel64test::Run(
                {"/bin/sh", "-c",
                 std::string("'") + QEL64_QELASM_EXE + "' " + option + " > '" + s_full.path + "'"});
            EXPECT_EQ(run.status, 2) << option;
            EXPECT_EQ(run.err, "qelasm: cannot write standard output\n") << option;
        }
    }
}

/* An output that is not a regular file is written, never replaced: a FIFO
 * stays a FIFO and gets the bytes; a symbolic link keeps pointing at the
 * file it names, which gets the bytes; a replaced file keeps its mode. */
TEST(Qelasm, FifosAndLinksAreWrittenNotReplaced) {
    TempDir dir;
    WriteFile(dir.Path("a.s"), "nop\nret\n");
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    int fd_read = open(dir.Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd_read, 0);
    RunResult run = RunQelasm({"-o", dir.Path("fifo"), dir.Path("a.s")});
    EXPECT_EQ(run.status, 0) << run.err;
    char bytes[8] = {};
    EXPECT_EQ(read(fd_read, bytes, sizeof bytes), 2);
    EXPECT_EQ(std::string(bytes, 2), "\x90\xc3");
    close(fd_read);
    struct stat s_stat;
    ASSERT_EQ(lstat(dir.Path("fifo").c_str(), &s_stat), 0);
    EXPECT_TRUE(S_ISFIFO(s_stat.st_mode));
    run = RunQelasm({"-o", dir.Path("fifo"), dir.Path("a.s")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "qelasm: cannot create " + dir.Path("fifo") + ": no process reads the FIFO\n");

    WriteFile(dir.Path("real.bin"), "old");
    ASSERT_EQ(chmod(dir.Path("real.bin").c_str(), 0640), 0);
    ASSERT_EQ(symlink("real.bin", dir.Path("link.bin").c_str()), 0);
    run = RunQelasm({"-o", dir.Path("link.bin"), "-l", dir.Path("link.bin"), dir.Path("a.s")});
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(lstat(dir.Path("link.bin").c_str(), &s_stat), 0);
    EXPECT_TRUE(S_ISLNK(s_stat.st_mode));
    EXPECT_EQ(ReadFile(dir.Path("real.bin")), "1\t00000000\t90\tnop\n2\t00000001\tc3\tret\n");
    ASSERT_EQ(stat(dir.Path("real.bin").c_str(), &s_stat), 0);
    EXPECT_EQ(s_stat.st_mode & 07777, 0640u);
}

/* An output or listing that is the source itself, by any name, is refused
 * before anything is written. */
TEST(Qelasm, OutputThatIsTheSourceIsRefused) {
    TempDir dir;
    WriteFile(dir.Path("a.s"), "nop\n");
    ASSERT_EQ(symlink("a.s", dir.Path("b.s").c_str()), 0);
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"-o", dir.Path("a.s"), dir.Path("a.s")},
             {"-o", dir.Path("b.s"), dir.Path("a.s")},
             {"-l", dir.Path("b.s"), "-o", dir.Path("a.bin"), dir.Path("a.s")}}) {
        RunResult run = RunQelasm(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "qelasm: " + args[1] + " is the source file\n");
        EXPECT_EQ(ReadFile(dir.Path("a.s")), "nop\n");
        EXPECT_FALSE(FileExists(dir.Path("a.bin")));
    }
}

/* CRLF line ends: every kind of statement ends before the '\r'. */
TEST(Qelasm, CrlfLines) {
    TempDir dir;
    WriteFile(dir.Path("c.s"), ".intel_syntax noprefix\r\n"
                               "top: nop\r\n"
                               "  db 1, \"a\"\r\n"
                               "  dw 2\r\n"
                               "  jmp top # back\r\n"
                               "  mov eax, [rax]\r\n");
    RunResult run = RunQelasm({"-l", dir.Path("c.lst"), dir.Path("c.s")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Hex(ReadFile(dir.Path("c.bin"))), "900161"
                                                "0200"
                                                "ebf9"
                                                "8b00");
    EXPECT_EQ(ReadFile(dir.Path("c.lst")), "2\t00000000\t90\ttop: nop\n"
                                           "3\t00000001\t0161\t  db 1, \"a\"\n"
                                           "4\t00000003\t0200\t  dw 2\n"
                                           "5\t00000005\tebf9\t  jmp top # back\n"
                                           "6\t00000007\t8b00\t  mov eax, [rax]\n");
}

TEST(Qelasm, OtherDatabase) {
    TempDir dir;
    WriteFile(dir.Path("t.csv"), "1,0,0,1,90,0,0,-1,-1,-1,0,0,pause2,0,0,-,-,-,-,-,-,+,20,-,test form\n");
    ASSERT_EQ(RunCompiler({dir.Path("t.csv"), dir.Path("t.db")}).status, 0);
    WriteFile(dir.Path("a.s"), "pause2\n");
    RunResult run = RunQelasm({"-d", dir.Path("t.db"), dir.Path("a.s")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir.Path("a.bin")), "\x90");
    run = RunQelasm({"-d", dir.Path("a.s"), dir.Path("a.s")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "qelasm: cannot open the database " + dir.Path("a.s") + ": database cannot be opened\n");
}
