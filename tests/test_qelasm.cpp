/* test_qelasm.cpp - the qelasm command: whole programs with labels and
 * branches against GNU as, data, the listing, every error with its place,
 * the exit codes, and output that a failed run leaves alone. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel64_intel64_asmfile.h"
#include "test_gnuas.h"
#include "test_support.h"

using namespace qel64test;

#if defined(__SANITIZE_ADDRESS__)
#define QEL64_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL64_TEST_SANITIZED 1
#endif
#endif

namespace {

// Runs the built qelasm program as a separate process, so the tests see its real exit status,
// standard output and error text. An empty cwd is handed on to Run unchanged.
RunResult RunQelasm(const std::vector<std::string> &args, const std::string &cwd = "") {
    std::vector<std::string> argv{QEL64_QELASM_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return qel64test::Run(argv, cwd);
}

// Each copy gets its own newline, so the line passed in must not bring one. A count of 0 gives an
// empty string.
std::string Repeat(const std::string &line, int count) {
    std::string out;
    for (int i = 0; i < count; i++)
        out += line + "\n";
    return out;
}

/* Assembles a program with qelasm and GNU as; the whole outputs must agree. */
void ExpectProgramSameAsGnuAs(const std::string &program) {
    // Leaving this helper early returns only to the test that called it. That is why the tests
    // using it repeat the check at their own start.
    QEL64_SKIP_WITHOUT_GNU_AS();
    TempDir dir;
    WriteFile(dir.Path("p.s"), program);
    // Without -o the output name comes from the source name, so p.s gives the p.bin that is read
    // below.
    RunResult run = RunQelasm({dir.Path("p.s")});
    ASSERT_EQ(run.status, 0) << run.err;
    GnuAsResult as = GnuAs(program);
    ASSERT_TRUE(as.ok) << as.errors;
    // Hex text keeps a mismatch readable, where the raw bytes would hold zeros and unprintable
    // characters.
    EXPECT_EQ(Hex(ReadFile(dir.Path("p.bin"))), Hex(as.bytes));
}

} // namespace

/* Branches at distances around -128 and +127, across them, both ways. */
TEST(Qelasm, BranchDistancesMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // The counts are chosen so that each kind of branch crosses its limit at a different one.
    // SCOPED_TRACE adds the count to a failure inside the helper.
    for (int nops : {124, 125, 126, 127, 128, 129}) {
        SCOPED_TRACE(nops);
        // The jmp also crosses the two bytes of the short jz. At 125 nops it spans 127 bytes and
        // just fits; at 126 it spans 128 and needs the long form. The jz spans the nops alone, so
        // it fits up to 127 of them.
        ExpectProgramSameAsGnuAs("  jmp fwd\n  jz fwd\n" + Repeat("  nop", nops) + "fwd:\n  nop\n");
        // Backwards the branch counts its own length as well. With 126 nops the jnz reaches -128
        // and fits, with 127 it needs -129 and grows. The jmp behind it is two bytes further on,
        // so its last short case is 124 nops. The call has no short form.
        ExpectProgramSameAsGnuAs("back:\n" + Repeat("  nop", nops) + "  jnz back\n  jmp back\n  call back\n");
        // jrcxz exists only with an 8-bit distance and cannot grow. Taking 2 off the count keeps
        // it between 122 and 127, so the program stays valid for all six counts.
        ExpectProgramSameAsGnuAs("  jrcxz done\n" + Repeat("  nop", nops - 2) + "done: ret\n");
    }
}

/* A branch that grows pushes another out of range: the passes go on until
 * nothing changes, as GNU as does. */
TEST(Qelasm, RelaxationCascadesLikeGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    std::string program = "start:\n";
    // Each jmp crosses the jumps after it and the jz lines before its own label, and each jz goes
    // back over the whole body. So the size of one branch depends on the sizes chosen for the
    // others, and they cannot be settled one at a time.
    for (int i = 0; i < 40; i++)
        program += "  jmp l" + std::to_string(i) + "\n";
    // In 64-bit code add rax, 1 takes 4 bytes, so the block adds 112 bytes to the distance of each
    // branch.
    program += Repeat("  add rax, 1", 28);
    for (int i = 0; i < 40; i++)
        program += "l" + std::to_string(i) + ": jz start\n";
    ExpectProgramSameAsGnuAs(program);
}

/* A long program of aligned functions, as GCC's -O2 code has it: forward
 * and backward branches across alignments, growth found pass after pass,
 * and the same mnemonics short and long among rel8-only ones and calls
 * (whose encodings the assembler keeps per mnemonic). */
TEST(Qelasm, RelaxationOverAlignedFunctionsLikeGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    std::mt19937 rng(20270103);
    const char *const jumps[] = {"jmp", "je", "jne", "jl", "jg", "call", "loop", "jrcxz"};
    const char *const fillers[] = {"nop", "add rax, 1", "mov eax, 0x12345678", "lea rdx, [rax+rcx*8+64]",
                                   "push rbx"};
    std::string program;
    int label = 0;
    for (int f = 0; f < 60; f++) {
        program += "  .p2align " + std::to_string(3 + static_cast<int>(rng() % 3)) + "\n";
        int first = label;
        for (int i = 0; i < 30; i++) {
            program += ".L" + std::to_string(label++) + ":\n";
            for (unsigned k = rng() % 12; k > 0; k--)
                program += std::string("  ") + fillers[rng() % 5] + "\n";
            const char *jump = jumps[rng() % 8];
            bool rel8_only = std::strcmp(jump, "jrcxz") == 0 || std::strcmp(jump, "loop") == 0;
            int target = rng() % 3 == 0 ? first + static_cast<int>(rng() % static_cast<unsigned>(i + 1))
                                        : label + static_cast<int>(rng() % (rel8_only ? 2 : 40));
            if (rel8_only && target < label - 1)
                target = label;
            program += std::string("  ") + jump + " .L" + std::to_string(target) + "\n";
        }
    }
    for (int i = label; i < label + 40; i++)
        program += ".L" + std::to_string(i) + ": ret\n";
    ExpectProgramSameAsGnuAs(program);
}

/* The operand shapes read straight (registers, numbers, [SIZE PTR]
 * [N][terms] of registers and numbers, a symbol alone: labels and
 * equates) beside near ones that the general reader takes: the same bytes as
 * GNU as. */
TEST(Qelasm, CommonOperandShapesMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectProgramSameAsGnuAs(
        ".intel_syntax noprefix\n"
        "  mov rax, rbx\n  add r12d, 5\n  mov eax, -1\n  mov al, - 128\n"
        "  movabs rax, 0x123456789abcdef\n  sub rsp, 0X7fffffff\n  push 0\n"
        "  mov rax, QWORD PTR [rbp-8]\n  mov DWORD PTR -20[rbp], edi\n"
        "  mov eax, DWORD PTR 8[rsp]\n  lea rdx, 0x10[rax+rcx*8]\n"
        "  lea rax, [rax + rbx*4 + 16]\n  lea rax, [4*rbx]\n  lea rax, [rbx*1]\n"
        "  lea rax, [rax+rsp]\n  lea rax, [rsp+rax]\n  lea rax, [r13]\n"
        "  lea rax, [ - 8 + rax]\n  lea rax, [rax - -8]\n  lea rax, [rax+8-3+1]\n"
        "  lea eax, [eax+ebx*2]\n  lea rax, [rip+8]\n  mov eax, DWORD PTR [0x10]\n"
        "  movzx eax, BYTE PTR [rdi+rsi]\n  addps xmm3, xmmword ptr [rsi + r10*4 + 20]\n"
        "  call QWORD PTR [rax+8]\n  jmp rax\n  cmp DWORD PTR -4[rbp], 7\n"
        "  lea rax, [rax+8*2]\n  lea rax, [rax+(8)]\n  mov eax, 1+2\n  mov eax, 'a'\n"
        "  mov eax, 010\n  mov eax, 0b101\n  lea rax, [rax][rbx]\n  lea rax, 8[rax][rbx*2]\n"
        "  mov eax, DWORD PTR fs:[rax]\n  fld st(1)\n  mov rax, QWORD PTR [rax+0x7fffffff]\n"
        ".equ k, 7\n  mov eax, k\n  push k\n  add rax,k\n"
        "  jmp target\n  call target\n  je target\n  jmp .Lnear\n.Lnear:\n  call back\n"
        "target: ret\nback: jne target\n  jmp back\n");
}

/* Distinct lines, enough for the statement cache to stand aside, then
 * repeated ones past the windows it stands aside for, so that it looks
 * again and keeps texts: every line's bytes as GNU as's. */
TEST(Qelasm, StatementCacheStandsAsideAndReturnsWithTheSameBytes) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    std::string program;
    for (int i = 0; i < 6000; i++)
        program += "  lea eax, [rax+" + std::to_string(i) + "]\n";
    const char *const repeated[] = {"  mov rax, rbx",     "  add eax, 1", "  lea rcx, [rax+rdx*4+8]",
                                    "  xor edx, edx",     "  push rbp",   "  pop rbp",
                                    "  lea eax, [rax+5]", "  ret"};
    for (int i = 0; i < 70000; i++)
        program += std::string(repeated[i % 8]) + "\n";
    for (int i = 0; i < 3000; i++)
        program += "  lea eax, [rcx+" + std::to_string(i) + "]\n  mov rax, rbx\n";
    ExpectProgramSameAsGnuAs(program);
}

/* The flat image is its section's bytes moved in place when the section
 * is one part: each kind of variable fragment between data (branches short
 * and long, code and data alignment, .org, .fill with a pattern, LEB128 of
 * a distance, .skip of a distance), and, made by copying, a section of two
 * subsections: every byte as GNU as's. */
TEST(Qelasm, FlatImageOfEveryFragmentKindMatchesGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    const std::string far = Repeat("  mov eax, 1", 40);
    const char *const programs[] = {
        "a: nop\n  jmp b\n  jz a\nb: ret\n",
        "a: nop\n  jmp b\n  jnz a\n%FAR%b: jmp a\n",
        "  mov eax, 1\n  .p2align 4\n  add eax, 2\n  .p2align 5\n  ret\n",
        "  nop\n  .balign 8, 0xcc\n  nop\n  .balign 16, 0x90, 3\n  .byte 1\n",
        "  nop\n  .org 0x20, 0xaa\n  ret\n  .org 0x41\n  nop\n",
        "  .byte 7\n  .fill 5, 2, 0x1234\n  .fill 3, 4, -2\n  ret\n",
        "s: nop\n%FAR%e: .uleb128 e - s\n  .sleb128 s - e\n  .uleb128 1000000\n",
        "s: push rax\n  jmp e\n%FAR%e: .skip e - s, 0x5a\n  ret\n",
        "  .text 1\n  mov eax, 1\n  .text 0\n  jmp x\n  .text 1\nx: ret\n  .text 0\n  nop\n",
    };
    for (const char *pstr_program : programs) {
        std::string program = pstr_program;
        size_t i_at = program.find("%FAR%");
        if (i_at != std::string::npos)
            program.replace(i_at, 5, far);
        SCOPED_TRACE(program.substr(0, 60));
        ExpectProgramSameAsGnuAs(".intel_syntax noprefix\n" + program);
    }
}

/* A statement longer than the cache keeps (its length in 16 bits) is
 * assembled and not kept: a short one that its first 65 536 bytes less
 * begin like takes its own bytes, not the long one's. */
TEST(Qelasm, StatementCacheLeavesOutTextsTooLongForIt) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    const std::string long_add = "  add eax, 1" + std::string(65533, ' ') + "+ 1";
    ExpectProgramSameAsGnuAs(".intel_syntax noprefix\n" + long_add + "\n  add eax, 1\n" + long_add +
                             "\n  add eax, 1\n");
}

TEST(Qelasm, RipLabelsAndNumbersMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // A rip displacement counts from the end of the instruction, not from the end of the
    // displacement field. The mov with 5, the add with 1 and the two compares, whose condition is
    // an immediate byte, have bytes behind that field and would be off by 4 or 1 if they were not
    // counted. Both directions occur: data lies ahead and top behind.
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
    // The mixed case is in mnemonics, registers and size words. The label Entry is written alike
    // in both places, so the test does not depend on whether case counts in labels. lock and rep
    // appear both alone on a line and before their instruction, and have to give the same bytes as
    // GNU as either way.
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
    EXPECT_EQ(run.err,
              f + ":1:1: error: no form of movaps takes (xmm, m64)\nmovaps xmm0, qword ptr [rax]\n^\n" + f +
                  ":2:1: error: no form of mov takes (cr, r32)\nmov cr0, eax\n^\n" + f +
                  ":3:1: error: no form of paddb takes (mm, xmm)\npaddb mm0, xmm1\n^\n" + f +
                  ":4:5: error: this register cannot address memory\nfld st(8)\n    ^\n" + f +
                  ":5:1: error: no form of mov takes (sreg, m8)\nmov ds, byte ptr [rax]\n^\n" + f +
                  ":6:5: error: ambiguous operand size for fld: write byte ptr, word ptr, ...\n"
                  "fld [rax]\n    ^\n" +
                  f +
                  ":7:1: error: this prefix is not allowed with add and these operands\n"
                  "lock add rax, 1\n^\n" +
                  f +
                  ":8:1: error: this prefix is not allowed with cmpsb and these operands\n"
                  "rep cmpsb\n^\n" +
                  f + ":9:10: error: bad expression\n.byte 1, \"ab\"\n         ^\n" + f +
                  ":10:1: error: no form of movaps takes (xmm, m256)\nmovaps xmm0, ymmword ptr [rax]\n^\n" +
                  f + ":11:1: error: no form of mov takes (r64, m512)\nmov rax, zmmword ptr [rax]\n^\n");
    EXPECT_FALSE(FileExists(dir.Path("k.bin")));
}

TEST(Qelasm, DataDirectives) {
    TempDir dir;
    // The text is escaped twice, once for C++ and once for qelasm. What qelasm reads on the first
    // line is "a\"b\n\0" with its backslashes, so it has to turn the three escapes into bytes
    // itself.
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
    // The first row is 1, 255 and -128 as 01 ff 80, then a, the quote, b, a newline and the zero
    // that was written; db adds no zero of its own. Wider values are stored low byte first, so -2
    // as a long is fe ff ff ff. Negative and full unsigned values are both accepted, and 1+2 is
    // worked out to 3.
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
    // The add lines differ only in label and comment and must share their bytes. [rip + 0x10]
    // gives a fixed displacement and may be repeated as well, but [rip + x] and jmp x depend on
    // where they stand.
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
    // x is at offset 3. The first jmp ends at 14 and needs -11, which is f5; the second ends at 16
    // and needs -13, which is f3. The same holds for the two lea lines, which end at 37 and 44 and
    // need -34 and -41. Bytes reused from the first of each pair would miss the label.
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
    EXPECT_EQ(run.err,
              f + ":2:3: error: unknown mnemonic 'frob'\n  frob rax\n  ^\n" + f +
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
    EXPECT_EQ(run.err, f + ":129:9: error: branch target out of range for jrcxz\n  jrcxz top\n        ^\n" +
                           f + ":130:8: error: branch target out of range for loop\n  loop top\n       ^\n");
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
    // The short option has to print the same text as the long one.
    EXPECT_EQ(RunQelasm({"-h"}).out, run.out);
    run = RunQelasm({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "qelasm 1.0.0\n");
    // In turn: no source, an unknown option, two sources, -o without its value, a source that does
    // not exist, and a directory as the source. They are all faults of the call or of the input
    // and give status 1, while an output that cannot be written gives 2.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"-x", "a.s"}, {"a.s", "b.s"}, {"-o"}, {"/nonexistent/a.s"}, {"/"}}) {
        run = RunQelasm(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("qelasm: "), std::string::npos) << run.err;
    }
}

/* Started as "as", the command line GNU as takes from GCC: accepted
 * options, the ones that change nothing, and the refusals by their
 * messages. */
TEST(Qelasm, GnuAsCommandLine) {
    TempDir dir;
    WriteFile(dir.Path("a.s"), ".intel_syntax noprefix\nnop\n");
    const std::string str_as = dir.Path("as");
    ASSERT_EQ(qel64test::Run({"/bin/ln", "-s", QEL64_QELASM_EXE, str_as}).status, 0);
    const struct {
        std::vector<std::string> args;
        int i_status;
        const char *pstr_out;    /* what standard output starts with */
        const char *pstr_err;    /* all of standard error */
        const char *pstr_object; /* the object written, nullptr none */
    } s_cases[] = {
        {{"--help"}, 0, "Usage: as [option...] [asmfile...]\n", "", nullptr},
        {{"--version"},
         0,
         "qelasm 1.0.0 (x86_64 ELF64, Intel syntax: compile with -masm=intel)\n",
         "",
         nullptr},
        {{"--64", "-o", "x.o", "a.s"}, 0, "", "", "x.o"},
        {{"a.s"}, 0, "", "", "a.out"},
        {{"--64", "-v", "-o", "v.o", "a.s"},
         0,
         "",
         "qelasm version 1.0.0 (x86_64 ELF64, Intel syntax)\n",
         "v.o"},
        {{"--64",
          "-Qy",
          "--noexecstack",
          "--execstack",
          "--warn",
          "-W",
          "--fatal-warnings",
          "-I",
          ".",
          "-I.",
          "-mtune=generic",
          "-march=x86-64",
          "-mrelax-relocations=no",
          "-mshared",
          "--compress-debug-sections=zlib",
          "--nocompress-debug-sections",
          "-g",
          "--gdwarf-5",
          "--gen-debug",
          "-o",
          "o.o",
          "a.s"},
         0,
         "",
         "",
         "o.o"},
        {{"--foo", "-o", "f.o", "a.s"}, 1, "", "as: unrecognized option '--foo'\n", nullptr},
        {{"--32", "-o", "f.o", "a.s"},
         1,
         "",
         "as: --32 is not supported: qelasm writes x86-64 (--64) objects only\n",
         nullptr},
        {{"a.s", "-o"}, 1, "", "as: option requires an argument -- 'o'\n", nullptr},
        {{"-o", "f.o", "a.s", "a.s"}, 1, "", "as: only one source file is taken: a.s\n", nullptr},
    };
    for (const auto &s_case : s_cases) {
        std::vector<std::string> s_argv = {str_as};
        s_argv.insert(s_argv.end(), s_case.args.begin(), s_case.args.end());
        SCOPED_TRACE(s_case.args.front());
        RunResult run = qel64test::Run(s_argv, dir.path);
        EXPECT_EQ(run.status, s_case.i_status);
        EXPECT_EQ(run.out.substr(0, std::strlen(s_case.pstr_out)), s_case.pstr_out);
        EXPECT_EQ(run.err, s_case.pstr_err);
        if (s_case.pstr_object != nullptr) {
            EXPECT_EQ(ReadFile(dir.Path(s_case.pstr_object)).substr(0, 4), std::string("\x7f") + "ELF");
        }
    }
    EXPECT_FALSE(qel64test::FileExists(dir.Path("f.o")));
    /* help lists the options it names once each */
    RunResult help = qel64test::Run({str_as, "--help"}, dir.path);
    for (const char *pstr_option : {"--noexecstack", "-mshared", "--gdwarf-N", "-o OBJFILE"})
        EXPECT_NE(help.out.find("  " + std::string(pstr_option)), std::string::npos) << pstr_option;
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
        EXPECT_EQ(run.err, "qelasm: cannot write standard output: No space left on device\n");
        for (const char *option : {"--help", "--version"}) {
            run = qel64test::Run(
                {"/bin/sh", "-c",
                 std::string("'") + QEL64_QELASM_EXE + "' " + option + " > '" + s_full.path + "'"});
            EXPECT_EQ(run.status, 2) << option;
            EXPECT_EQ(run.err, "qelasm: cannot write standard output: No space left on device\n") << option;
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
    ASSERT_EQ(symlink("real.lst", dir.Path("link.lst").c_str()), 0);
    run = RunQelasm({"-o", dir.Path("link.bin"), "-l", dir.Path("link.lst"), dir.Path("a.s")});
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char *pstr_link : {"link.bin", "link.lst"}) {
        ASSERT_EQ(lstat(dir.Path(pstr_link).c_str(), &s_stat), 0);
        EXPECT_TRUE(S_ISLNK(s_stat.st_mode)) << pstr_link;
    }
    EXPECT_EQ(ReadFile(dir.Path("real.bin")), "\x90\xc3");
    EXPECT_EQ(ReadFile(dir.Path("real.lst")), "1\t00000000\t90\tnop\n2\t00000001\tc3\tret\n");
    ASSERT_EQ(stat(dir.Path("real.bin").c_str(), &s_stat), 0);
    EXPECT_EQ(s_stat.st_mode & 07777, 0640u);
}

/* An output or listing that is the source itself, by any name, is refused
 * before anything is written. */
TEST(Qelasm, OutputThatIsTheSourceIsRefused) {
    TempDir dir;
    WriteFile(dir.Path("a.s"), "nop\n");
    // A second name for the same file. Comparing the paths as text would not notice that b.s and
    // a.s are one file.
    ASSERT_EQ(symlink("a.s", dir.Path("b.s").c_str()), 0);
    // The output name comes second in each row, so args[1] is the name the message has to show. In
    // the last row only the listing is at fault and a.bin would be a valid output, yet it must not
    // appear either.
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

namespace {

/* The lines of an error output that name a place and say "error" or
 * "warning", without any line that shows the source under them. */
std::vector<std::string> ErrorLines(const std::string &str_err) {
    std::vector<std::string> v_lines;
    for (size_t i_at = 0; i_at < str_err.size();) {
        size_t i_end = std::min(str_err.find('\n', i_at), str_err.size());
        std::string str_line = str_err.substr(i_at, i_end - i_at);
        if (str_line.find(": error: ") != std::string::npos ||
            str_line.find(": warning: ") != std::string::npos)
            v_lines.push_back(str_line);
        i_at = i_end + 1;
    }
    return v_lines;
}

} // namespace

/* A CR that is not part of a CR LF ends no line: it is an error at its
 * column, wherever it stands, and nothing after it is silently dropped. */
TEST(Qelasm, LoneCarriageReturnsAreErrors) {
    const std::string str_error = ": error: a carriage return that ends no line (CR without LF)";
    const struct {
        const char *pstr_what;
        std::string str_source;
        std::vector<std::string> v_places; /* LINE:COL of each error */
    } cases[] = {
        {"old Mac line ends", "mov eax, 1\rret\rint3\r", {"1:11"}},
        {"at a line's start", "mov eax, 1\n\rret\n", {"2:1"}},
        {"in a comment", "nop # a\rret\n", {"1:8"}},
        {"in a string", "db \"a\rb\"\n", {"1:6"}},
        {"before a CR LF", "nop\r\r\nret\r\n", {"1:4"}},
        {"on two lines", "nop\rnop\nret\r\n\rnop\n", {"1:4", "3:1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pstr_what);
        TempDir dir;
        WriteFile(dir.Path("m.s"), c.str_source);
        WriteFile(dir.Path("m.bin"), "old");
        RunResult run = RunQelasm({dir.Path("m.s")});
        EXPECT_EQ(run.status, 1);
        std::vector<std::string> v_expected;
        for (const std::string &str_place : c.v_places)
            v_expected.push_back(dir.Path("m.s") + ":" + str_place + str_error);
        EXPECT_EQ(ErrorLines(run.err), v_expected) << run.err;
        EXPECT_EQ(ReadFile(dir.Path("m.bin")), "old");
        /* the same through standard input */
        run = qel64test::Run({"/bin/sh", "-c", std::string("'") + QEL64_QELASM_EXE + "' -o - - < m.s"},
                             dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        v_expected.clear();
        for (const std::string &str_place : c.v_places)
            v_expected.push_back("<stdin>:" + str_place + str_error);
        EXPECT_EQ(ErrorLines(run.err), v_expected) << run.err;
    }
}

TEST(Qelasm, OtherDatabase) {
    TempDir dir;
    WriteFile(dir.Path("t.csv"), "1,0,0,1,90,0,0,-1,-1,-1,0,0,pause2,0,0,-,-,-,-,-,-,+,20,-,test form\n");
    ASSERT_EQ(RunCompiler({dir.Path("t.csv"), dir.Path("t.db")}).status, 0);
    WriteFile(dir.Path("a.s"), "pause2\n");
    RunResult run = RunQelasm({"-d", dir.Path("t.db"), dir.Path("a.s")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir.Path("a.bin")), "\x90");
}

/* A database that cannot be used is refused with the reader's reason, the
 * one qelasm_dbtool gives for it: the system's error, the format error, or
 * the first violation of the full check. */
TEST(Qelasm, UnusableDatabaseGivesTheReadersReason) {
    TempDir dir;
    WriteFile(dir.Path("t.csv"), "1,0,0,1,90,0,0,-1,-1,-1,0,0,pause2,0,0,-,-,-,-,-,-,+,20,-,test form\n");
    ASSERT_EQ(RunCompiler({dir.Path("t.csv"), dir.Path("t.db")}).status, 0);
    std::string str_db = ReadFile(dir.Path("t.db"));
    /* record 0's hash byte no longer the hash of its mnemonic */
    str_db[qel64dbimage::RecAt(0) + qel64dbimage::kHash] = static_cast<char>(
        (static_cast<unsigned char>(str_db[qel64dbimage::RecAt(0) + qel64dbimage::kHash]) + 1) % 69);
    WriteFile(dir.Path("unsound.db"), str_db);
    WriteFile(dir.Path("a.s"), "pause2\n");
    const struct {
        const char *pstr_name;
        const char *pstr_reason; /* a part of the reason */
    } cases[] = {
        {"a.s", "file truncated"},
        {"missing.db", "No such file or directory"},
        {"unsound.db", "not a sound database: record 0: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pstr_name);
        const std::string str_path = dir.Path(c.pstr_name);
        RunResult run = RunQelasm({"-d", str_path, "-o", dir.Path("a.bin"), dir.Path("a.s")});
        EXPECT_EQ(run.status, 1);
        ToolResult tool = RunTool({"stats", str_path});
        const std::string str_tool = "qelasm_dbtool: " + str_path + ": ";
        ASSERT_EQ(tool.err.rfind(str_tool, 0), 0u) << tool.err;
        EXPECT_EQ(run.err,
                  "qelasm: cannot open the database " + str_path + ": " + tool.err.substr(str_tool.size()));
        EXPECT_NE(run.err.find(c.pstr_reason), std::string::npos) << run.err;
        EXPECT_FALSE(FileExists(dir.Path("a.bin")));
    }
}

/* ---- Outputs that cannot be written, signals, memory -------------------- */

namespace {

/* The names in a folder, to see that a failed run leaves no stray file
 * (a temporary .qelasm.XXXXXX). */
std::set<std::string> Names(const std::string &str_dir) {
    std::set<std::string> s_names;
    DIR *p_dir = opendir(str_dir.c_str());
    while (dirent *p_entry = p_dir != nullptr ? readdir(p_dir) : nullptr)
        if (std::string(p_entry->d_name) != "." && std::string(p_entry->d_name) != "..")
            s_names.insert(p_entry->d_name);
    if (p_dir != nullptr)
        closedir(p_dir);
    return s_names;
}

/* SIGPIPE and SIGXFSZ at their default actions while it lives, so that a
 * child starts as a user's shell starts it: this process may ignore them
 * (qelasm_dbtool's Main, which other tests run in it, does), and a child
 * inherits what is ignored. */
struct DefaultSignals {
    struct sigaction s_pipe, s_fsize;
    DefaultSignals() {
        struct sigaction s_default = {};
        s_default.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &s_default, &s_pipe);
        sigaction(SIGXFSZ, &s_default, &s_fsize);
    }
    ~DefaultSignals() {
        sigaction(SIGPIPE, &s_pipe, nullptr);
        sigaction(SIGXFSZ, &s_fsize, nullptr);
    }
};

RunResult RunShellWithDefaultSignals(const std::string &str_command, const std::string &str_cwd) {
    DefaultSignals s_signals;
    return qel64test::Run({"/bin/sh", "-c", str_command}, str_cwd);
}

/* Runs argv with standard output a pipe whose reader has gone (as in
 * `| head -c1` once head has ended): every write to it fails. */
RunResult RunIntoClosedPipe(const std::vector<std::string> &v_argv, const std::string &str_cwd) {
    RunResult s_result;
    TempDir logs;
    int fd_pipe[2];
    if (pipe(fd_pipe) != 0)
        return s_result;
    close(fd_pipe[0]);
    pid_t i_pid;
    {
        DefaultSignals s_signals;
        i_pid = fork();
    }
    if (i_pid == 0) {
        int fd_err = open(logs.Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fd_null = open("/dev/null", O_RDONLY);
        if (fd_err < 0 || fd_null < 0 || dup2(fd_null, 0) < 0 || dup2(fd_pipe[1], 1) < 0 ||
            dup2(fd_err, 2) < 0 || chdir(str_cwd.c_str()) != 0)
            _exit(126);
        std::vector<char *> v_args;
        for (const std::string &str_arg : v_argv)
            v_args.push_back(const_cast<char *>(str_arg.c_str()));
        v_args.push_back(nullptr);
        execv(v_args[0], v_args.data());
        _exit(127);
    }
    close(fd_pipe[1]);
    int i_wait = 0;
    waitpid(i_pid, &i_wait, 0);
    s_result.status = WIFEXITED(i_wait) ? WEXITSTATUS(i_wait) : 128 + WTERMSIG(i_wait);
    s_result.err = ReadFile(logs.Path("err"));
    return s_result;
}

std::string Quoted(const std::vector<std::string> &v_args) {
    std::string str;
    for (const std::string &str_arg : v_args)
        str += " '" + str_arg + "'";
    return str;
}

/* A database of 40 one-byte forms, whose dump is some 6 KB. */
void WriteFortyForms(const TempDir &dir) {
    std::string str_csv;
    for (int i = 1; i <= 40; i++)
        str_csv += std::to_string(i) + ",0,0,1,90,0,0,-1,-1,-1,0,0,form" + std::to_string(i) +
                   ",0,0,-,-,-,-,-,-,+,20,-,test form\n";
    WriteFile(dir.Path("t.csv"), str_csv);
    ASSERT_EQ(RunCompiler({"t.csv", "t.db"}, dir.path).status, 0);
}

} // namespace

/* A listing that cannot be created or written fails the run before the
 * output replaces anything, and an output that cannot be written leaves the
 * listing alone: both are created, written and closed before either is
 * renamed over its path. */
TEST(Qelasm, FailedListingOrOutputChangesNeither) {
    TempDir dir;
    WriteFile(dir.Path("a.s"), Repeat("nop", 1000));
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    DeviceName s_full("/dev/full");
    struct Case {
        std::vector<std::string> v_args;
        std::string str_err;
    };
    std::vector<Case> v_cases = {
        {{"-l", dir.Path("none/a.lst")},
         "qelasm: cannot create " + dir.Path("none/a.lst") + ": No such file or directory\n"},
        {{"-l", dir.Path("fifo")},
         "qelasm: cannot create " + dir.Path("fifo") + ": no process reads the FIFO\n"},
        {{"-o", dir.Path("none/a.bin"), "-l", dir.Path("a.lst")},
         "qelasm: cannot create " + dir.Path("none/a.bin") + ": No such file or directory\n"},
        {{"-o", dir.Path("fifo"), "-l", dir.Path("a.lst")},
         "qelasm: cannot create " + dir.Path("fifo") + ": no process reads the FIFO\n"},
    };
    if (!s_full.path.empty()) {
        v_cases.push_back(
            {{"-l", s_full.path}, "qelasm: cannot write " + s_full.path + ": No space left on device\n"});
        v_cases.push_back({{"-o", s_full.path, "-l", dir.Path("a.lst")},
                           "qelasm: cannot write " + s_full.path + ": No space left on device\n"});
    }
    for (const Case &c : v_cases) {
        SCOPED_TRACE(c.v_args[1]);
        WriteFile(dir.Path("a.bin"), "old output");
        WriteFile(dir.Path("a.lst"), "old listing");
        std::vector<std::string> v_args = c.v_args;
        if (v_args[0] == "-l")
            v_args.insert(v_args.end(), {"-o", dir.Path("a.bin")});
        v_args.push_back(dir.Path("a.s"));
        RunResult run = RunQelasm(v_args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.str_err);
        EXPECT_EQ(ReadFile(dir.Path("a.bin")), "old output");
        EXPECT_EQ(ReadFile(dir.Path("a.lst")), "old listing");
        EXPECT_EQ(Names(dir.path), (std::set<std::string>{"a.bin", "a.lst", "a.s", "fifo"}));
    }
}

/* One file named by -o and -l, through any name, link or standard output,
 * whether it exists or not, is refused before anything is written: the
 * listing would replace the binary. */
TEST(Qelasm, OutputAndListingThatAreOneFileAreRefused) {
    TempDir dir;
    WriteFile(dir.Path("a.s"), "nop\n");
    WriteFile(dir.Path("same"), "old");
    ASSERT_EQ(symlink("same", dir.Path("link").c_str()), 0);
    ASSERT_EQ(link(dir.Path("same").c_str(), dir.Path("hard").c_str()), 0);
    ASSERT_EQ(symlink("new", dir.Path("dangling").c_str()), 0);
    const std::pair<std::string, std::string> cases[] = {
        {dir.Path("same"), dir.Path("same")},
        {dir.Path("same"), dir.path + "/./same"},
        {dir.Path("link"), dir.Path("same")},
        {dir.Path("same"), dir.Path("hard")},
        {dir.Path("new"), dir.path + "//new"},
        {dir.Path("dangling"), dir.Path("new")},
        {"-", "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first + " " + c.second);
        RunResult run = RunQelasm({"-o", c.first, "-l", c.second, dir.Path("a.s")});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "qelasm: " + c.second + " is the output file\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(ReadFile(dir.Path("same")), "old");
        EXPECT_FALSE(FileExists(dir.Path("new")));
    }
    /* two names of one device are two outputs */
    DeviceName s_null("/dev/null");
    if (!s_null.path.empty()) {
        RunResult run = RunQelasm({"-o", s_null.path, "-l", s_null.path, dir.Path("a.s")});
        EXPECT_EQ(run.status, 0) << run.err;
    }
}

/* A reader that goes away and a file-size limit end qelasm and
 * qelasm_dbtool as write errors with their message and status, not by
 * SIGPIPE or SIGXFSZ, and qelasm leaves no temporary file. */
TEST(Qelasm, ClosedPipeAndFileSizeLimitAreWriteErrors) {
    TempDir dir;
    WriteFile(dir.Path("big.s"), Repeat("nop", 20000));
    WriteFortyForms(dir);
    const std::string str_pipe = "cannot write standard output: Broken pipe\n";
    const std::string str_old = "old output";
    const std::set<std::string> s_names = {"big.bin", "big.lst", "big.s", "t.csv", "t.db"};
    struct Case {
        const char *pstr_what;
        bool b_pipe; /* else under ulimit -f 1 (at most 1024 bytes) */
        std::vector<std::string> v_argv;
        int i_status;
        std::string str_err;
    } cases[] = {
        {"output to a closed pipe", true, {QEL64_QELASM_EXE, "-o", "-", "big.s"}, 2, "qelasm: " + str_pipe},
        {"listing to a closed pipe",
         true,
         {QEL64_QELASM_EXE, "-l", "-", "-o", "big.bin", "big.s"},
         2,
         "qelasm: " + str_pipe},
        {"dump to a closed pipe", true, {QEL64_DBTOOL_EXE, "dump", "t.db"}, 1, "qelasm_dbtool: " + str_pipe},
        {"output past the limit",
         false,
         {QEL64_QELASM_EXE, "-o", "big.bin", "big.s"},
         2,
         "qelasm: cannot write big.bin: File too large\n"},
        {"listing past the limit",
         false,
         {QEL64_QELASM_EXE, "-o", "big.bin", "-l", "big.lst", "t.s"},
         2,
         "qelasm: cannot write big.lst: File too large\n"},
        {"dump past the limit",
         false,
         {QEL64_DBTOOL_EXE, "dump", "t.db", ">", "dump"},
         1,
         "qelasm_dbtool: cannot write standard output: File too large\n"},
    };
    WriteFile(dir.Path("t.s"), Repeat("nop", 500)); /* 500 bytes, a listing of 9 KB */
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pstr_what);
        WriteFile(dir.Path("big.bin"), str_old);
        WriteFile(dir.Path("big.lst"), str_old);
        RunResult run;
        if (c.b_pipe) {
            run = RunIntoClosedPipe(c.v_argv, dir.path);
        } else {
            std::vector<std::string> v_argv = c.v_argv;
            std::string str_redirect;
            if (v_argv.size() > 2 && v_argv[v_argv.size() - 2] == ">") {
                str_redirect = " > '" + v_argv.back() + "'";
                v_argv.resize(v_argv.size() - 2);
            }
            run = RunShellWithDefaultSignals("ulimit -f 1; exec" + Quoted(v_argv) + str_redirect, dir.path);
            std::filesystem::remove(dir.Path("dump"));
        }
        EXPECT_EQ(run.status, c.i_status);
        EXPECT_EQ(run.err, c.str_err);
        EXPECT_TRUE(ReadFile(dir.Path("big.bin")) == str_old) << "the output was replaced";
        EXPECT_TRUE(ReadFile(dir.Path("big.lst")) == str_old) << "the listing was replaced";
        std::set<std::string> s_now = Names(dir.path);
        s_now.erase("t.s");
        EXPECT_EQ(s_now, s_names);
    }
}

/* Memory that runs out, while the source is read from a file or from
 * standard input or while it is assembled, is "out of memory" with status
 * 1: the old output and listing are kept and no temporary file is left.
 * The address space is limited to 24 MB: a source of 32 MB cannot be read,
 * one of half a million labels (7 MB) is read but its symbols do not fit. */
/* The arrays reserved from the line count are address space: a source that
 * fits in a limit without them must not fail for them (many short lines
 * whose reservation passes the limit, and blank lines). */
TEST(Qelasm, ReservedArraysNeverMakeAFittingSourceFail) {
#ifdef QEL64_TEST_SANITIZED
    GTEST_SKIP() << "address space limits do not work under the sanitizers";
#endif
    TempDir dir;
    WriteFile(dir.Path("lea.s"), Repeat("  lea rax, [rax+rcx*8+64]", 200000));
    WriteFile(dir.Path("blank.s"), std::string(2000000, '\n') + "nop\n");
    for (const char *pstr_input : {"lea.s", "blank.s"}) {
        SCOPED_TRACE(pstr_input);
        RunResult run = qel64test::Run(
            {"/bin/sh", "-c",
             std::string("ulimit -v 20000; exec '") + QEL64_QELASM_EXE + "' -o out.bin " + pstr_input},
            dir.path);
        EXPECT_EQ(run.status, 0) << run.err;
    }
    EXPECT_EQ(ReadFile(dir.Path("out.bin")), "\x90");
}

TEST(Qelasm, OutOfMemoryIsAnError) {
#ifdef QEL64_TEST_SANITIZED
    GTEST_SKIP() << "address space limits do not work under the sanitizers";
#endif
    TempDir dir;
    WriteFile(dir.Path("big.s"), std::string(32 << 20, '\n'));
    std::string str_labels;
    for (int i = 0; i < 500000; i++)
        str_labels += "l" + std::to_string(i) + ": nop\n";
    WriteFile(dir.Path("nops.s"), str_labels);
    for (const char *pstr_input : {"big.s", "- < big.s", "nops.s", "-l big.lst nops.s"}) {
        SCOPED_TRACE(pstr_input);
        WriteFile(dir.Path("big.bin"), "old output");
        WriteFile(dir.Path("big.lst"), "old listing");
        RunResult run = qel64test::Run(
            {"/bin/sh", "-c",
             std::string("ulimit -v 24000; exec '") + QEL64_QELASM_EXE + "' -o big.bin " + pstr_input},
            dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "qelasm: out of memory\n");
        EXPECT_EQ(ReadFile(dir.Path("big.bin")), "old output");
        EXPECT_EQ(ReadFile(dir.Path("big.lst")), "old listing");
        EXPECT_EQ(Names(dir.path), (std::set<std::string>{"big.bin", "big.lst", "big.s", "nops.s"}));
    }
}

/* ---- The file assembler in this process --------------------------------- */

namespace {

const Qel64_Intel64_Encoder *ShippedEncoder() {
    static Qel64_Intel64_Encoder *p_enc = [] {
        Qel64_Intel64_Encoder *p = nullptr;
        EXPECT_EQ(Qel64_Intel64_Encoder_OpenDefault(&p), QEL64_ENC_OK);
        return p;
    }();
    return p_enc;
}

struct Assembly {
    long i_result = 0;
    std::string str_bytes;
    std::string str_errors;
    double d_seconds = 0;

    /* the error stream's text and the output, both freed */
    void Take(FILE *fp_errors, char *const &pstr_errors, const size_t &i_errors, uint8_t *pb_bytes,
              size_t i_bytes) {
        std::fclose(fp_errors); /* sets pstr_errors and i_errors */
        str_errors.assign(pstr_errors, i_errors);
        std::free(pstr_errors);
        if (pb_bytes != nullptr)
            str_bytes.assign(reinterpret_cast<const char *>(pb_bytes), i_bytes);
        std::free(pb_bytes);
    }
};

/* Qel64_Intel64_AssembleText over the source, its errors caught. */
Assembly Assemble(const std::string &str_source, FILE *fp_listing = nullptr,
                  const Qel64_Intel64_AsmOptions *p_options = nullptr) {
    Assembly s_out;
    char *pstr_errors = nullptr;
    size_t i_errors = 0;
    FILE *fp_errors = open_memstream(&pstr_errors, &i_errors);
    uint8_t *pb_bytes = nullptr;
    size_t i_bytes = 0;
    auto t_start = std::chrono::steady_clock::now();
    s_out.i_result = Qel64_Intel64_AssembleWith(ShippedEncoder(), str_source.data(), str_source.size(), "s.s",
                                                p_options, fp_errors, fp_listing, &pb_bytes, &i_bytes);
    s_out.d_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
    s_out.Take(fp_errors, pstr_errors, i_errors, pb_bytes, i_bytes);
    return s_out;
}

/* A listing stream that takes i_room bytes and then fails every write with
 * ENOSPC, as a full disk does. */
ssize_t WriteWithRoom(void *p_room, const char *, size_t i_size) {
    size_t *pi_room = static_cast<size_t *>(p_room);
    if (*pi_room < i_size) {
        errno = ENOSPC;
        return -1;
    }
    *pi_room -= i_size;
    return static_cast<ssize_t>(i_size);
}

/* A text read in blocks (Qel64_Intel64_AsmOptions::pfn_read) of 1 to
 * i_most bytes, their sizes varying, so that lines, CR LF pairs and
 * statements fall across their ends; i_fail_at: the read that reaches this
 * offset fails (SIZE_MAX never). */
struct BlockReader {
    const std::string *p_source;
    size_t i_at = 0;
    size_t i_most = 0;
    size_t i_fail_at = SIZE_MAX;
    unsigned u_turn = 0;
};

long ReadBlock(void *p_context, char *pb_at, size_t i_room) {
    auto *p_reader = static_cast<BlockReader *>(p_context);
    if (p_reader->i_at >= p_reader->i_fail_at) {
        errno = EIO;
        return -1;
    }
    size_t i_size = std::min({i_room, p_reader->p_source->size() - p_reader->i_at,
                              1 + (p_reader->u_turn++ * 7919u) % p_reader->i_most});
    std::memcpy(pb_at, p_reader->p_source->data() + p_reader->i_at, i_size);
    p_reader->i_at += i_size;
    return static_cast<long>(i_size);
}

/* The source, written to the file str_path, assembled under that name as
 * qelasm reads a file: its text in a private anonymous mapping whose pages
 * the assembly gives back every i_step bytes (0: kept whole), read there
 * whole first or, with i_block > 0, in blocks of at most i_block bytes. */
Assembly AssembleFromFile(const std::string &str_source, const std::string &str_path, size_t i_step,
                          size_t i_block = 0, size_t i_fail_at = SIZE_MAX) {
    WriteFile(str_path, str_source);
    size_t i_mapped = str_source.size() + 1;
    void *p_map = mmap(nullptr, i_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p_map == MAP_FAILED)
        return {};
    Qel64_Intel64_AsmOptions s_options = {};
    s_options.i_release_step = i_step;
    BlockReader s_reader{&str_source, 0, i_block, i_fail_at};
    if (i_block > 0) {
        s_options.pfn_read = ReadBlock;
        s_options.p_read_context = &s_reader;
    } else {
        std::memcpy(p_map, str_source.data(), str_source.size());
    }
    Assembly s_out;
    char *pstr_errors = nullptr;
    size_t i_errors = 0;
    FILE *fp_errors = open_memstream(&pstr_errors, &i_errors);
    uint8_t *pb_bytes = nullptr;
    size_t i_bytes = 0;
    s_out.i_result = Qel64_Intel64_AssembleWith(ShippedEncoder(), static_cast<const char *>(p_map),
                                                i_block > 0 ? i_mapped : str_source.size(), str_path.c_str(),
                                                &s_options, fp_errors, nullptr, &pb_bytes, &i_bytes);
    munmap(p_map, i_mapped);
    s_out.Take(fp_errors, pstr_errors, i_errors, pb_bytes, i_bytes);
    return s_out;
}

/* Some 300 KB of lines between a program's head and its tail: distinct
 * ones and repeated ones (which the statement cache keeps). */
std::string Filler() {
    std::string str;
    for (int i = 0; i < 12000; i++)
        str += "  lea eax, [rcx+" + std::to_string(i) + "]\n  mov rax, rbx\n";
    return str;
}

} // namespace

/* A text given back as it is read loses nothing: names defined or first
 * used before the pages they stand in went (labels, numbered labels and
 * their stems, .eqv, macros, repeats, texts the statement cache keeps)
 * assemble as from a text kept whole, and a message about an early line,
 * found after the text went (an undefined symbol, the end of a file inside
 * a conditional, with and without a last line end), shows that line. */
TEST(QelasmText, TextGivenBackAsReadAssemblesAsKeptWhole) {
    const std::string filler = Filler();
    const std::string head = ".intel_syntax noprefix\n"
                             "start: nop\n.L7: nop\n.LVL3: nop\n"
                             ".eqv SIZE, 24\n"
                             ".macro twice reg\n  inc \\reg\n  inc \\reg\n.endm\n"
                             "  jmp end\n  mov eax, offset late\n  .quad .LVL900 - .LVL3\n";
    const std::string tail = "  jmp start\n  jmp .L7\n  twice ecx\n"
                             ".rept 3\n  add eax, SIZE\n.endr\n"
                             ".LVL900: nop\nlate: .quad start, .L7, late, end\n  mov rax, rbx\nend: ret\n";
    struct Case {
        const char *pstr_what;
        std::string str_source;
        bool b_errors;
        bool b_line_shown; /* a message shows an early line */
    };
    const Case cases[] = {
        {"names and bodies", head + filler + tail, false, false},
        {"an undefined symbol", head + "  mov eax, offset nowhere\n" + filler + tail, true, true},
        {"a conditional left open", head + filler + tail + ".if 1\n  nop\n", true, false},
        {"a conditional left open, no last line end", head + filler + tail + ".if 1\n  nop", true, false},
        {"CR LF line ends and a lone CR late",
         head + "  nop\r\n" + filler + "  mov eax, 1\r\n  nop\r  nop\n" + tail, true, false},
    };
    TempDir dir;
    for (const Case &s_case : cases) {
        SCOPED_TRACE(s_case.pstr_what);
        const std::string path = dir.Path("big.s");
        Assembly kept = AssembleFromFile(s_case.str_source, path, 0);
        EXPECT_EQ(kept.i_result != 0, s_case.b_errors) << kept.str_errors;
        /* given back, read whole first; read in blocks of a few bytes and of
           a few thousand, kept or given back */
        const size_t ways[][2] = {{4096, 0}, {0, 13}, {4096, 13}, {4096, 5000}};
        for (const auto &way : ways) {
            SCOPED_TRACE(std::to_string(way[0]) + " " + std::to_string(way[1]));
            Assembly other = AssembleFromFile(s_case.str_source, path, way[0], way[1]);
            EXPECT_EQ(other.i_result, kept.i_result);
            EXPECT_EQ(Hex(other.str_bytes), Hex(kept.str_bytes));
            EXPECT_EQ(other.str_errors, kept.str_errors);
        }
        if (s_case.b_line_shown) {
            EXPECT_NE(kept.str_errors.find("\n  mov eax, offset nowhere\n"), std::string::npos)
                << kept.str_errors;
        }
    }
}

/* A text read in blocks whose read fails part way is an error with its
 * reason, and no output. */
TEST(QelasmText, TextReadInBlocksThatCannotBeReadIsAnError) {
    TempDir dir;
    Assembly failed =
        AssembleFromFile(".intel_syntax noprefix\n" + Filler(), dir.Path("cut.s"), 4096, 3000, 100000);
    EXPECT_NE(failed.i_result, 0);
    EXPECT_TRUE(failed.str_bytes.empty());
    EXPECT_NE(failed.str_errors.find("cannot read the source"), std::string::npos) << failed.str_errors;
}

/* qelasm gives a large file's text back as it reads it: the bytes are
 * still GNU as's. */
TEST(Qelasm, LargeFileGivenBackAsReadMatchesGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    std::string program = ".intel_syntax noprefix\nstart: nop\n  jmp done\n";
    for (int i = 0; i < 4; i++)
        program += Filler();
    program += "  jmp start\ndone: ret\n";
    ExpectProgramSameAsGnuAs(program);
}

/* Every write of the listing is checked, the last one and the flush
 * included: a listing that cannot be written whole is a failure with no
 * output, never a cut listing after a success. */
TEST(QelasmText, FailedListingWriteIsAFailure) {
    const std::string str_source = Repeat("  nop", 40000); /* a listing of some 600 KB */
    for (size_t i_room : {size_t{0}, size_t{100}, size_t{200000}}) {
        SCOPED_TRACE(i_room);
        size_t i_left = i_room;
        cookie_io_functions_t s_io = {nullptr, WriteWithRoom, nullptr, nullptr};
        FILE *fp_listing = fopencookie(&i_left, "w", s_io);
        ASSERT_NE(fp_listing, nullptr);
        errno = 0;
        Assembly s_run = Assemble(str_source, fp_listing);
        EXPECT_EQ(s_run.i_result, QEL64_ASM_LISTING_FAILED);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(s_run.str_bytes, "");
        EXPECT_EQ(s_run.str_errors, "");
        std::fclose(fp_listing);
    }
    /* with room for all of it, the whole listing */
    std::string str_listing;
    for (int i = 0; i < 40000; i++) {
        char str_line[64];
        std::snprintf(str_line, sizeof str_line, "%d\t%08x\t90\t  nop\n", i + 1, i);
        str_listing += str_line;
    }
    size_t i_left = str_listing.size();
    cookie_io_functions_t s_io = {nullptr, WriteWithRoom, nullptr, nullptr};
    FILE *fp_listing = fopencookie(&i_left, "w", s_io);
    ASSERT_NE(fp_listing, nullptr);
    Assembly s_run = Assemble(str_source, fp_listing);
    EXPECT_EQ(s_run.i_result, 0) << s_run.str_errors;
    EXPECT_EQ(s_run.str_bytes, std::string(40000, '\x90'));
    EXPECT_EQ(i_left, 0u);
    std::fclose(fp_listing);
}

/* The output is limited to 2 GiB less one byte (an item's pool offset has
 * 31 bits); a source that would pass the limit is refused on the line that
 * passes it, whether by data, by instructions or by branches that the
 * relaxation lengthens. The limit is lowered here so that a small source
 * meets it. */
TEST(QelasmText, OutputPastTheLimitIsRefused) {
    std::string str_values = "dq 0"; /* 512 bytes */
    for (int i = 1; i < 64; i++)
        str_values += ", " + std::to_string(i);
    std::string str_long_line = str_values; /* 4608 bytes */
    for (int i = 0; i < 8; i++)
        str_long_line += ", " + str_values.substr(3);
    const struct {
        const char *pstr_what;
        std::string str_source;
        std::string str_place; /* how the one error line starts, "" for success */
    } cases[] = {
        {"data up to the limit", Repeat(str_values, 8), ""},
        {"data past it", Repeat(str_values, 8) + "nop\n" + Repeat(str_values, 100), "s.s:9:"},
        {"one data line past it", str_long_line + "\nnop\n", "s.s:1:"},
        {"instructions",
         Repeat("mov rax, 0x1122334455667788", 409) + "nop\nnop\nnop\nnop\nnop\nnop\n" + "nop\n", "s.s:416:"},
        {"branches lengthened",
         "top:\n" + Repeat("jmp top", 1) + Repeat(str_values, 7) + Repeat("nop", 506) + "jmp top\n", "s.s:"},
    };
    Qel64_Intel64_AsmOptions s_options = {};
    s_options.u_max_output = 4096;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pstr_what);
        Assembly s_run = Assemble(c.str_source, nullptr, &s_options);
        EXPECT_EQ(s_run.i_result, c.str_place.empty() ? 0 : 1) << s_run.str_errors;
        EXPECT_EQ(s_run.str_bytes.size(), c.str_place.empty() ? 4096u : 0u);
        /* one error, at its place, that names the limit */
        std::vector<std::string> v_errors = ErrorLines(s_run.str_errors);
        ASSERT_EQ(v_errors.size(), c.str_place.empty() ? 0u : 1u) << s_run.str_errors;
        if (c.str_place.empty())
            continue;
        EXPECT_EQ(v_errors[0].rfind(c.str_place, 0), 0u) << v_errors[0];
        EXPECT_NE(v_errors[0].find(": error: "), std::string::npos) << v_errors[0];
        EXPECT_NE(v_errors[0].find(" 4096 bytes"), std::string::npos) << v_errors[0];
    }
}

namespace {

/* 2^i_stages distinct label names of one length that an unkeyed FNV-1a
 * hash puts in one slot of any table of up to 2^20 slots: the low 20 bits
 * of its state depend only on the low 20 bits before each byte, so a pair
 * of 4-letter blocks that meet in them, found for each stage, doubles the
 * names (multicollisions by stages). */
std::vector<std::string> FnvCollidingNames(int i_stages) {
    const uint64_t u_prime = 1099511628211ull, u_mask = (1u << 20) - 1;
    auto step = [&](uint64_t u_state, char c) {
        return ((u_state ^ static_cast<unsigned char>(c)) * u_prime) & u_mask;
    };
    uint64_t u_state = step(1469598103934665603ull & u_mask, 'L');
    std::vector<std::string> v_names = {"L"};
    for (int i_stage = 0; i_stage < i_stages; i_stage++) {
        std::unordered_map<uint64_t, std::string> m_seen;
        std::string str_pair[2];
        for (int i = 0; i < 26 * 26 * 26 * 26 && str_pair[1].empty(); i++) {
            std::string str_block = {static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26),
                                     static_cast<char>('a' + i / 676 % 26),
                                     static_cast<char>('a' + i / 17576)};
            uint64_t u_next = u_state;
            for (char c : str_block)
                u_next = step(u_next, c);
            auto it = m_seen.find(u_next);
            if (it == m_seen.end()) {
                m_seen.emplace(u_next, str_block);
                continue;
            }
            str_pair[0] = it->second;
            str_pair[1] = str_block;
            u_state = u_next;
        }
        EXPECT_FALSE(str_pair[1].empty());
        std::vector<std::string> v_longer;
        for (const std::string &str_name : v_names)
            for (const std::string &str_block : str_pair)
                v_longer.push_back(str_name + str_block);
        v_names.swap(v_longer);
    }
    return v_names;
}

/* 2^i_stages distinct comment lines of one length whose 8-byte words an
 * unkeyed multiply-and-shift hash (h = (h ^ w) * odd; h ^= h >> 32) takes
 * to one value: flipping bit 63 of a word flips bit 63 of the product, and
 * the shift moves it to bit 31, which the next word flips back. */
std::vector<std::string> WordCollidingLines(int i_stages) {
    std::vector<std::string> v_lines = {"nop #   "};
    for (int i_stage = 0; i_stage < i_stages; i_stage++) {
        std::string str_block(16, 'A'), str_other = str_block;
        str_other[7] = str_other[11] = str_other[15] = static_cast<char>(0xc1);
        std::vector<std::string> v_longer;
        for (const std::string &str_line : v_lines)
            for (const std::string *p_block : {&str_block, &str_other})
                v_longer.push_back(str_line + *p_block);
        v_lines.swap(v_longer);
    }
    return v_lines;
}

/* 2^i_stages distinct label names of one length that an unkeyed hash of
 * 8-byte words (h = fold(h ^ w), fold an invertible 64-bit mix such as
 * MurmurHash3's finaliser) takes to one value: two first words w1, w1' whose
 * states fold(h ^ w1), fold(h ^ w1') differ only in the low nibble of each
 * byte (a birthday search over 32 bits) are followed by second words that
 * differ by that difference, both of name characters, so the states after
 * the two words are equal. */
std::vector<std::string> FoldCollidingNames(int i_stages) {
    auto fold = [](uint64_t u) {
        u ^= u >> 33;
        u *= 0xff51afd7ed558ccdull;
        u ^= u >> 33;
        u *= 0xc4ceb9fe1a85ec53ull;
        return u ^ (u >> 33);
    };
    auto word = [](const std::string &str) {
        uint64_t u;
        std::memcpy(&u, str.data(), 8);
        return u;
    };
    auto bytes = [](uint64_t u) {
        std::string str(8, '\0');
        std::memcpy(str.data(), &u, 8);
        return str;
    };
    auto name_char = [](unsigned c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    const std::string str_head = "Lcollide";
    const size_t i_length = str_head.size() + 16 * static_cast<size_t>(i_stages);
    uint64_t u_state = fold((0x9e3779b97f4a7c15ull ^ i_length) ^ word(str_head));
    const char k_letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::mt19937_64 s_random(7);
    std::vector<std::string> v_names = {str_head};
    for (int i_stage = 0; i_stage < i_stages; i_stage++) {
        std::unordered_map<uint64_t, uint64_t> m_seen;
        uint64_t u_first = 0, u_other = 0;
        while (u_other == 0) {
            std::string str(8, 'a');
            for (char &c : str)
                c = k_letters[s_random() % 52];
            uint64_t u_word = word(str);
            auto [it, b_new] = m_seen.emplace(fold(u_state ^ u_word) & 0xf0f0f0f0f0f0f0f0ull, u_word);
            if (!b_new && it->second != u_word) {
                u_first = it->second;
                u_other = u_word;
            }
        }
        uint64_t u_state1 = fold(u_state ^ u_first);
        uint64_t u_diff = u_state1 ^ fold(u_state ^ u_other);
        std::string str_second(8, '\0');
        for (int i_byte = 0; i_byte < 8; i_byte++) {
            unsigned u_d = static_cast<unsigned>(u_diff >> (8 * i_byte)) & 0xff;
            for (const char *p = k_letters; *p != '\0' && str_second[i_byte] == '\0'; p++)
                if (name_char(static_cast<unsigned char>(*p) ^ u_d))
                    str_second[i_byte] = *p;
        }
        const std::string str_blocks[2] = {bytes(u_first) + str_second,
                                           bytes(u_other) + bytes(word(str_second) ^ u_diff)};
        u_state = fold(u_state1 ^ word(str_second));
        std::vector<std::string> v_longer;
        for (const std::string &str_name : v_names)
            for (const std::string &str_block : str_blocks)
                v_longer.push_back(str_name + str_block);
        v_names.swap(v_longer);
    }
    for (const std::string &str_name : v_names)
        for (char c : str_name)
            EXPECT_TRUE(name_char(static_cast<unsigned char>(c))) << str_name;
    return v_names;
}

/* As many random names or lines, each as long as the first given. */
std::vector<std::string> RandomLike(const std::vector<std::string> &v_like, const std::string &str_head) {
    std::mt19937_64 s_random(42);
    std::vector<std::string> v_out;
    for (size_t i = 0; i < v_like.size(); i++) {
        std::string str = str_head;
        while (str.size() < v_like[0].size())
            str += static_cast<char>('a' + s_random() % 26);
        v_out.push_back(str);
    }
    return v_out;
}

/* The best of a few timed runs. */
double BestSeconds(const std::string &str_source, int i_runs) {
    double d_best = 1e9;
    for (int i = 0; i < i_runs; i++) {
        Assembly s_run = Assemble(str_source);
        EXPECT_EQ(s_run.i_result, 0) << s_run.str_errors.substr(0, 500);
        d_best = std::min(d_best, s_run.d_seconds);
    }
    return d_best;
}

} // namespace

/* Names and lines made to collide under a hash anyone can compute cost no
 * more than as many random ones: the label table and the line cache are
 * fed by the source, and a table whose lookups walk one run of colliding
 * texts makes assembly quadratic (with unkeyed hashes 32,768 such labels
 * took 1.2 s and as many such lines 1.9 s, 200 and 500 times the random
 * ones). Any hash that can be computed without a secret can be attacked so:
 * the three sets target FNV-1a, a multiply-and-shift of words and a fold of
 * words through an invertible mix. */
TEST(QelasmText, CollidingNamesAndLinesCostWhatRandomOnesDo) {
    const std::vector<std::string> v_names = FnvCollidingNames(15);
    ASSERT_EQ(v_names.size(), 32768u);
    ASSERT_EQ(std::set<std::string>(v_names.begin(), v_names.end()).size(), v_names.size());
    const std::vector<std::string> v_lines = WordCollidingLines(15);
    ASSERT_EQ(std::set<std::string>(v_lines.begin(), v_lines.end()).size(), v_lines.size());
    const std::vector<std::string> v_folded = FoldCollidingNames(15);
    ASSERT_EQ(std::set<std::string>(v_folded.begin(), v_folded.end()).size(), v_folded.size());
    const struct {
        const char *pstr_what;
        std::vector<std::string> v_colliding, v_random;
        const char *pstr_tail;
    } cases[] = {
        {"labels against FNV-1a", v_names, RandomLike(v_names, "L"), ": nop\n"},
        {"labels against a word fold", v_folded, RandomLike(v_folded, "L"), ": nop\n"},
        {"lines", v_lines, RandomLike(v_lines, "nop #   "), "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pstr_what);
        std::string str_colliding, str_random;
        for (size_t i = 0; i < c.v_colliding.size(); i++) {
            str_colliding += c.v_colliding[i] + c.pstr_tail;
            str_random += c.v_random[i] + c.pstr_tail;
        }
        ASSERT_EQ(str_colliding.size(), str_random.size());
        double d_random = BestSeconds(str_random, 3);
        double d_colliding = BestSeconds(str_colliding, 2);
        EXPECT_LT(d_colliding, 5 * d_random + 0.1) << "random " << d_random << " s";
    }
}

/* blendvps, blendvpd, pblendvb and sha256rnds2 take their implied xmm0
 * written out, as GNU as does; any other third register stays an error. */
TEST(Qelasm, ImpliedXmm0MayBeWrittenOut) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    const std::string str_source = "blendvps xmm1, xmm2, xmm0\n"
                                   "blendvpd xmm3, xmmword ptr [rax], xmm0\n"
                                   "pblendvb xmm4, xmm5, xmm0\n"
                                   "pblendvb xmm4, xmm5\n";
    TempDir dir;
    WriteFile(dir.Path("x.s"), str_source);
    RunResult run = RunQelasm({dir.Path("x.s")});
    ASSERT_EQ(run.status, 0) << run.err;
    GnuAsResult as = GnuAs(str_source);
    ASSERT_TRUE(as.ok) << as.errors;
    EXPECT_EQ(Hex(ReadFile(dir.Path("x.bin"))), Hex(as.bytes));
    WriteFile(dir.Path("y.s"), "blendvps xmm1, xmm2, xmm3\n");
    EXPECT_EQ(RunQelasm({dir.Path("y.s")}).status, 1);
}

/* GCC's output without -masm=intel is named as such, once; -I gives
 * .include a folder to look in after the including file's. */
TEST(Qelasm, AttSyntaxIsNamedAndIncludeFoldersAreSearched) {
    TempDir dir;
    WriteFile(dir.Path("att.s"), "\tmovl\t8(%rdi), %eax\n\taddl\t$1, %eax\n\tret\n");
    RunResult run = RunQelasm({dir.Path("att.s")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              dir.Path("att.s") +
                  ":1:2: error: AT&T syntax is not supported: qelasm reads Intel syntax only (compile "
                  "with -masm=intel)\n\tmovl\t8(%rdi), %eax\n\t^\n");
    std::filesystem::create_directory(dir.Path("inc"));
    WriteFile(dir.Path("inc/part.inc"), "nop\n");
    WriteFile(dir.Path("m.s"), ".include \"part.inc\"\nret\n");
    EXPECT_EQ(RunQelasm({dir.Path("m.s")}).status, 1);
    run = RunQelasm({"-I", dir.Path("inc"), dir.Path("m.s")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir.Path("m.bin")), "\x90\xc3");
}

/* Code as GCC lays it out at -O2, long enough for many relaxation passes:
 * aligned functions, loop heads behind `.p2align 4,,10` and `.p2align 3`,
 * alignments with a limit, and branches forward and back at every distance,
 * so that a branch that grows pushes others out of reach one pass after
 * another, across alignments that absorb a growth or pass it on. Past the
 * fourth pass a pass visits only the branches and alignments that can
 * change; each program takes more passes than that, and every byte is GNU
 * as's. */
TEST(Qelasm, RelaxationOverManyPassesLikeGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    const char *const fillers[] = {"nop",
                                   "add rax, 1",
                                   "mov eax, 0x12345678",
                                   "lea rdx, [rax+rcx*8+64]",
                                   "push rbx",
                                   "mov QWORD PTR [rsp+8], rax",
                                   "movabs rax, 0x1122334455667788"};
    const char *const jumps[] = {"jmp", "je", "jne", "jl", "jg", "jle", "ja", "jb"};
    for (unsigned u_seed : {1u, 2u, 5u, 6u, 10u, 34u}) {
        SCOPED_TRACE(u_seed);
        std::mt19937 rng(u_seed);
        auto below = [&](unsigned u) { return static_cast<int>(rng() % u); };
        std::string program;
        int label = 0;
        for (int f = 0; f < 60; f++) {
            program += "  .p2align " + std::to_string(3 + below(3)) + "\n";
            const int first = label, blocks = 2 + below(40);
            for (int b = 0; b < blocks; b++) {
                program += ".L" + std::to_string(label++) + ":\n";
                if (below(5) == 0)
                    program += "  .p2align 4,,10\n  .p2align 3\n";
                if (below(20) == 0)
                    program += "  .p2align " + std::to_string(2 + below(4)) + ",," +
                               std::to_string(1 + below(15)) + "\n";
                for (int k = below(13); k > 0; k--)
                    program += std::string("  ") + fillers[below(7)] + "\n";
                const int kind = below(20);
                const int target = kind < 7    ? first + below(static_cast<unsigned>(b + 1))
                                   : kind < 18 ? label + below(kind < 12 ? 3 : 40)
                                               : below(static_cast<unsigned>(label + 60));
                program += std::string("  ") + jumps[below(8)] + " .L" + std::to_string(target) + "\n";
                if (below(30) == 0)
                    program += "  jrcxz .L" + std::to_string(label) + "\n";
            }
        }
        program += "  .p2align 4\n";
        for (int i = label; i < label + 120; i++)
            program += ".L" + std::to_string(i) + ": ret\n";
        uint32_t u_passes = 0;
        Qel64_Intel64_AsmOptions s_options = {};
        s_options.pu_layout_passes = &u_passes;
        Assembly s_qelasm = Assemble(program, nullptr, &s_options);
        ASSERT_EQ(s_qelasm.i_result, 0) << s_qelasm.str_errors;
        EXPECT_GT(u_passes, 5u);
        GnuAsResult as = GnuAs(program);
        ASSERT_TRUE(as.ok) << as.errors;
        EXPECT_EQ(Hex(s_qelasm.str_bytes), Hex(as.bytes));
    }
}

/* The statement cache switched off (as bench/programs.sh measures it)
 * changes no byte: a program of repeated and distinct lines, labels and
 * branches, with and without it. */
TEST(Qelasm, StatementCacheOffGivesTheSameBytes) {
    std::string program = ".intel_syntax noprefix\n";
    for (int i = 0; i < 3000; i++)
        program += "  mov rax, rbx\n  lea eax, [rax+" + std::to_string(i % 97) + "]\n  jne .L" +
                   std::to_string(i % 50) + "\n.L" + std::to_string(i % 50 + 50 * (i / 50)) + ":\n";
    Qel64_Intel64_AsmOptions s_off = {};
    s_off.b_no_statement_cache = 1;
    Assembly s_with = Assemble(program), s_without = Assemble(program, nullptr, &s_off);
    ASSERT_EQ(s_with.i_result, 0) << s_with.str_errors;
    ASSERT_EQ(s_without.i_result, 0) << s_without.str_errors;
    EXPECT_FALSE(s_with.str_bytes.empty());
    EXPECT_EQ(s_without.str_bytes, s_with.str_bytes);
}
