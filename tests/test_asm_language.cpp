/* test_asm_language.cpp - qelasm's language against GNU as, whole images
 * byte for byte: one table of sources per rule (statements, labels,
 * expressions, symbols, data, alignment, sections, macros, conditionals,
 * includes), hand-written programs, random programs of labels, branches,
 * alignment and data, and a table of errors with their places.
 *
 * The reference image is GNU as's object linked by ld at the base with the
 * allocated sections in the order the source names them (the @nobits ones
 * last) and taken out with objcopy -O binary: what qelasm writes. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_gnuas.h"
#include "test_support.h"

using namespace qel64test;

namespace {

const char *const k_prelude = ".intel_syntax noprefix\n";

RunResult RunQelasm(const std::vector<std::string> &args) {
    std::vector<std::string> argv{QEL64_QELASM_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
}

/* The listing line of qelasm's listing that holds the image byte at
 * offset, for a message. */
std::string ListingLineAt(const std::string &listing, int64_t base, size_t offset) {
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number, address, hex;
        if (!std::getline(fields, number, '\t') || !std::getline(fields, address, '\t') ||
            !std::getline(fields, hex, '\t'))
            continue;
        uint64_t start = std::stoull(address, nullptr, 16) - static_cast<uint64_t>(base);
        if (start <= offset && offset < start + hex.size() / 2)
            return "line " + number + ": " + line.substr(line.rfind('\t') + 1);
    }
    return "(no listing line)";
}

/* Assembles the source in dir/gas.s with both assemblers at base; the
 * whole images must be equal. On a difference, the first differing offset
 * and qelasm's listing line there. */
void ExpectSameImage(const std::string &dir, const std::string &source, int64_t base = 0,
                     const std::vector<std::string> &as_options = {}) {
    GnuAsResult as = GnuAsImage(dir, source, base, as_options);
    ASSERT_TRUE(as.ok) << "GNU as refuses the source:\n" << as.errors << source;
    const std::string bin = dir + "/qelasm.bin", listing = dir + "/qelasm.lst";
    RunResult run = RunQelasm({"--base", std::to_string(base), "-o", bin, "-l", listing, dir + "/gas.s"});
    ASSERT_EQ(run.status, 0) << run.err << source;
    const std::string ours = ReadFile(bin);
    if (ours == as.bytes)
        return;
    size_t diff = 0;
    while (diff < ours.size() && diff < as.bytes.size() && ours[diff] == as.bytes[diff])
        diff++;
    const size_t from = diff >= 8 ? diff - 8 : 0;
    ADD_FAILURE() << "images of " << ours.size() << " (qelasm) and " << as.bytes.size()
                  << " (GNU as) bytes first differ at offset " << diff << ", "
                  << ListingLineAt(ReadFile(listing), base, diff) << "\n  qelasm from " << from << ": "
                  << Hex(ours.substr(from, 24)) << "\n  as     from " << from << ": "
                  << Hex(as.bytes.substr(from, 24)) << "\n"
                  << source;
}

struct Case {
    const char *name;
    const char *body; /* after .intel_syntax noprefix */
    int64_t base = 0;
};

void ExpectCasesSameAsGnuAs(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ExpectSameImage(dir.path, std::string(k_prelude) + c.body + "\n", c.base);
    }
}

} // namespace

TEST(AsmLanguage, StatementsAndCommentsAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectCasesSameAsGnuAs({
        {"semicolons", "push rbp ; mov rbp, rsp;pop rbp ;; ret"},
        {"hash comments", "nop # a comment ; not a statement\n# a whole line\nint3"},
        {"block comments", "nop /* one\n two ; nop\n three */ int3\nmov eax, /* inside */ 1"},
        {"slash lines", "nop\n/ a comment line\nret"},
        {"directives in any case",
         ".BYTE 1\n.Long 2, 3\n.QUAD 4\n.ASCIZ \"x\"\n.P2ALIGN 2\n.Uleb128 300\n.bYtE 5"},
        {"size words without ptr", "mov eax, dword [rbx]\nmov eax, [rbx + qword]\nmov al, byte"},
        {"empty statements", ";;\n   \n\t;nop;"},
        {"comment characters in strings and constants",
         ".ascii \"a#b\" # c\n.ascii \"a;b\" ; .byte 1\n.ascii \"x/*y*/z\"\n.byte '#, ';, '/\n.byte 2 /* ; "
         "*/ , 3\n"
         "nop # ; nop\n.ascii \"q\\\"#\"\nmov al, '#'\n/*\n.byte 9\n*/\n.byte 4 # /* not a block\n.byte 5"},
    });
}

/* The line reader finds a line's end and its first comment, quote or ';'
 * in one pass, many bytes a step: each such character at every column of
 * lines long and short, so that it falls at each place in a step and
 * steps run across line ends. */
TEST(AsmLanguage, CommentAndSeparatorAtEveryColumnAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    std::string body;
    const char *const tails[] = {"; .byte 2", "# .byte 3", "/* .byte 4 */ , 5", ".ascii \"#;/\"", ".byte '#"};
    for (size_t column = 0; column < 40; column++)
        for (const char *tail : tails) {
            std::string line = ".byte 1";
            line.append(column, ' ');
            body += line + (tail[0] == '.' ? "; " : "") + tail + "\n";
        }
    body += "/ a comment line\n.byte 6";
    TempDir dir;
    ExpectSameImage(dir.path, std::string(k_prelude) + body + "\n");
}

TEST(AsmLanguage, LabelsAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectCasesSameAsGnuAs({
        {"several on a line", "a: b: c: nop\njmp a\njmp b\njmp c"},
        {"label and statement", "x: nop; y: int3\njmp x\njmp y"},
        {"numeric local", "1: nop\njmp 1b\njmp 1f\n1: 2: ret\njne 2b\njmp 1b\n2: nop\njmp 2b"},
        {"numeric reused", ".rept 3\n1: jmp 1f\nnop\n1: jmp 1b\n.endr"},
        {"long numbers", "12345: nop\njmp 12345b\n.long 12345b"},
        {".L labels", ".L1: nop\njmp .L1\n.Lend: .long .Lend - .L1"},
        {"dollars and dots", "a.b$c: nop\n_x.1: jmp a.b$c\n.long _x.1"},
        /* names that end in a number are filed by it: leading zeros make
         * other names, numbers out of order, far apart or too long for
         * the arrays are found all the same */
        {"names ending in numbers",
         "L1: .byte 1\nL01: .byte 2\nL001: .byte 3\nL0: .byte 4\nL00: .byte 5\n"
         ".long L1, L01, L001, L0, L00, a100000, a5, b7, b3\n"
         "a100000: .long a100000, a5\na5: .long a5, a100000\nb7: .byte 7\nb3: .byte 3\n"
         "x999999999: .long x999999999\nx4000000000: .long x4000000000\nx123456789012: .long x123456789012\n"
         "y5: .long y999999998, y5, y6\ny999999998: .long y999999998, y5, y6\ny6: .long y6, y999999998\n"
         ".ifdef a100000\n.byte 0x77\n.endif\n.ifndef a6\n.byte 0x66\n.endif\n.long 7, a100000 - a5"},
        /* more stems in turn than the lookup keeps at hand */
        {"many stems in turn",
         ".long c1, d1, e1, f1, g1, h1, i1, j1, p1, l1, c2, l2\nc1: .byte 1\nd1: .byte 2\ne1: .byte 3\n"
         "f1: .byte 4\ng1: .byte 5\nh1: .byte 6\ni1: .byte 7\nj1: .byte 8\np1: .byte 9\nl1: .byte 10\n"
         "c2: .byte 11\nl2: .byte 12\n.long l2, c2, l1, p1, j1, i1, h1, g1, f1, e1, d1, c1, c1 - l2"},
    });
}

TEST(AsmLanguage, ExpressionsAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectCasesSameAsGnuAs({
        {"arithmetic", ".long 1+2*3, (1+2)*3, 7/2, -7/2, 7%3, -7%3, 2*3+4*5, 1-2-3, 100/10/5"},
        {"shifts", ".quad 1<<4, -1>>4, -1>>60, 1<<63, 0x80>>3"},
        {"bitwise", ".long 0xf0&0x3c, 1|6, 5^3, ~0, 1|2&3, 1^2|4, 6&3^1, 12 ! 3"},
        {"unary", ".long -3, !0, !5, ~5, -(-4), !!7, ~-1, - ~ 2"},
        {"comparisons", ".long 1==1, 1!=1, 1<2, 2>1, 1<=1, 1>=2, 1<>2, 2<1, 3>=3"},
        {"logical", ".long 1&&2, 0&&1, 0||0, 3||0, 0||5, 1==2||3, 1&&0||1, 1||0&&0, 0&&1||1, 1||1&&0"},
        /* + - bind tighter than comparisons, && tighter than || */
        /* blanks inside a two-character operator, and !! for ^, as GNU as reads them */
        {"split operators",
         ".quad 1 < < 2, 2 & & 1, 1 | | 0, 2 > = 1, 1 ! = 2, 1 ! ! 3, 6 !!3, 1 < > 2, 64 > > 2"},
        {"levels",
         ".quad 1 == 2 + 1, 3 < 2 - 5, 135 != 0 ! 115 + 932 > 9, 1 + 1 == 2, 4 > 1 + 2, 2 - 1 != 1"},
        {"precedence", ".long 1+2<<3, 1<<2+3, 1+2==3, 1<2==1, 2*3<<1, 1|2==2, 1+2&&0, 8>>1*2, 3-1==2&&1"},
        {"bases", ".long 0b101, 017, 0x1F, 10, 0X1f, 0B11, 0"},
        /* numbers alone, as debug information writes them, at the edges of
         * their fields and beside items that are expressions */
        {"numbers alone",
         ".byte 0, 255, -1, -128, 0xff, 0x0, 010, 0377, 1 , 2\t,3, 1+1, 2 -1, 0x1f&7\n"
         ".value 65535, -32768, 0xFFFF\n.long 0xffffffff, -2147483648, 4294967295, 00\n"
         ".quad 0xffffffffffffffff, -9223372036854775808, 999999999999999999, 1234567890123456789, "
         "0x00000000000000001, -0x8000000000000000, 18446744073709551615\n"
         ".uleb128 0, 127, 128, 0x3fff, 16384, 18446744073709551615, -1, 0x10 - 1\n"
         ".sleb128 -1, -64, -65, 63, 64, -0x80, 9223372036854775807, 0x7fffffffffffffff, 017\n"
         ".octa 5, -1"},
        /* the same in the directives that take a number now */
        {"absolute numbers alone",
         ".rept 2\n.byte 1\n.endr\n.rept 1 + 1\n.byte 2\n.endr\n.rept 010\n.byte 3\n.endr\n"
         ".fill 2 * 2, 1, 0x90\n.fill 3 , 2 , -1\n.fill 2, 1, 0x10 - 1\n.skip 2 -1\n.skip 3 , 7\n"
         ".balign 8, 0x55\n.p2align 2, -1 & 0xff"},
        {"characters", ".byte 'a, 'a', '\\n', '\\\\, '\\'', 'A+1, '\\t', '\\b, '\\f, '\\r, '\\\"\n"
                       ".long 'a'*2, 'z'-'a', ' , '#, ';\n"
                       "mov al, ' '\nnop"},
        /* GNU as reads only \b \f \n \r \t as escapes of a character
         * constant and takes any other character as itself */
        {"character escapes", ".byte '\\0, '\\7, '\\v, '\\a, '\\e, '\\z, '\\x, '\\0'"},
        /* a zero divisor is 1, with a warning */
        {"division by zero",
         ".long 7 / 0, 7 % 0, -5 / (1 - 1)\nmov eax, 9 / 0\n.if 3 / 0 == 3\n.byte 1\n.endif"},
        {"location counter", "nop\n.long .\nx: .long . - x\n.quad . + 4\nmov eax, . - x"},
        {"location counter at a base", "nop\n.long .\n.quad .\nmov rax, offset .", 0x401000},
        {"in immediates and displacements",
         "mov eax, 1+2*3\nmov eax, [rbx + 4*2 - 1]\nmov rax, [rbx + rcx*4 + (1<<4)]\nadd al, 'a'\n"
         "cmp eax, -1>>32\nmov eax, 2 + 3 * 4 - 1"},
    });
}

TEST(AsmLanguage, LabelDifferencesAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectCasesSameAsGnuAs({
        {"within a fragment", "a: nop\nnop\nb: .long b - a, a - b\n.byte b - a"},
        {"across relaxing branches", "a: jmp b\n.fill 100, 1, 0x90\nb: nop\n.long b - a\njmp a\n.long b - a"},
        {"across a branch that lengthens",
         "a: jmp c\n.rept 130\nnop\n.endr\nc: .long c - a\n.byte c - a - 100"},
        {"across alignment", "a: nop\n.p2align 4\nb: .long b - a\n.balign 64\nc: .byte c - b"},
        {"equ of a difference in data",
         "a: nop\njmp c\n.equ L, c - a\n.rept 130\nnop\n.endr\nc: .long L\n.byte L & 0xff"},
        {"space from a difference",
         "a: jmp b\n.fill 100, 1, 0x90\nb: nop\n.space b - a, 0x11\n.skip (b-a)/8"},
        {"fill from a difference",
         "a: jmp b\n.fill 100, 1, 0x90\nb: nop\n.fill b - a, 2, 0x1234\n.fill (b-a)/4, 1, 0xcc"},
        {"org from a difference", "a: jmp b\n.fill 100, 1, 0x90\nb: nop\n.org . + (b - a)\n.byte 1"},
        /* a field that is neither signed nor pc-relative takes -255 to 255 in a byte */
        {"negative differences in data",
         "a: jmp b\n.fill 300, 1, 0x90\nb: nop\n.byte a - b + 50\n.byte b - a - 50\n.word a - b - 65000\n"
         ".byte (a - b) / 2\n.byte -255, 255"},
        {"fixpoint: padding moves a branch",
         "a: jmp c\nb: .space 120 - (b - a)\n.rept 4\nnop\n.endr\nc: nop\n.long c - a"},
        {"difference in an immediate",
         "s: nop\nnop\ne: mov eax, e - s\nmov ecx, fwd - s\njmp fwd\n.fill 200\nfwd: ret"},
        /* a symbol less itself is 0 where it stands, before it is defined: short forms */
        {"a symbol less itself",
         "imul edx, esi, f - f\nadd eax, f + 3 - f\nadd eax, f - (f + 1)\npush f - f\n"
         "mov eax, [rbx + f - f + 4]\n.byte f - f\nf: nop"},
        {"difference in a displacement", "mov eax, [rbx + e - s]\ns: nop\nnop\ne: ret"},
    });
}

TEST(AsmLanguage, SymbolOperandsAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    const char *const operands = "lea rax, [rip + msg]\n"
                                 "mov eax, offset msg\n"
                                 "mov rax, OFFSET FLAT:msg\n"
                                 "mov eax, msg[rip]\n"
                                 "mov eax, msg+8[rip]\n"
                                 "mov eax, [rip + msg + 8]\n"
                                 "mov eax, DWORD PTR msg[rip+4]\n"
                                 "mov eax, [rax + msg]\n"
                                 "mov eax, msg\n"
                                 "mov msg, eax\n"
                                 "lea rdi, [msg]\n"
                                 "mov eax, dword ptr [rbx + 4*rcx + msg]\n"
                                 "cmp byte ptr msg[rip], 1\n"
                                 "jmp short msg\n"
                                 "jz short msg\n"
                                 "push offset msg\n"
                                 "mov qword ptr [rip + msg], offset msg\n"
                                 "msg: .long 0";
    ExpectCasesSameAsGnuAs({
        {"at zero", operands},
        {"at a base", operands, 0x400000},
        {"memory forms of a symbol",
         "mov rax, table\nmov al, table\nmov eax, [rax*4 + table]\nmov eax, table[rax*4]\n"
         "mov eax, table[rbx][rcx*2]\nlea rax, [rip + table - 4]\nmov eax, [table + 8]\n"
         "mov eax, dword ptr table + 8\ncall [rip + table]\njmp qword ptr table[rip]\nadd eax, table - here\n"
         "here: mov ecx, OFFSET table + 4\npush offset here\ncmp eax, here - table\n.equ hh, .\n.long hh\n"
         "1: .equ one, 1b\n.long one\ntable: .long 1, 2, 3",
         0x400000},
        /* GNU as 2.40 drops the displacement of [rbx + f2 - f1] when f1 and
         * f2 are labels already defined (8b 03 for 8b 43 01); with the
         * difference in parentheses, or forward labels, it is right */
        {"label differences in a displacement",
         "f1: nop\nf2: nop\nmov eax, [rbx + (f2 - f1)]\nmov eax, [rbx + g2 - g1]\ng1: nop\ng2: nop\n"
         "mov eax, [rbx + 4 * (f2 - f1)]\nmov byte ptr [rbx + (f2 - f1)], 1"},
        {"offset flat in data", ".data\nx: .quad x\n.long x + 4\n.text\nmov rax, offset flat:x", 0x10000},
    });
}

TEST(AsmLanguage, SymbolDefinitionsAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectCasesSameAsGnuAs({
        {"equ set and =", ".equ A, 5\n.set B, A*2\nC = B + 1\n.byte A, B, C\nmov eax, A\nmov eax, [rbx + C]"},
        {"redefinition", "A = 7\n.byte A\n.set A, A + 1\n.byte A\n.equ A, 1\n.byte A\nA=A*3\n.byte A"},
        {"equiv and eqv", ".equiv D, 3\n.byte D\nX = 1\n.eqv E, X + 1\n.byte E\nX = 5\n.byte E"},
        /* an .eqv of an expression naming a symbol stays a symbol: as an
           operand, alone or plus a number, it is memory; of numbers only, an
           immediate */
        {"eqv operands", "K = 7\n.eqv E, K + 1\n.eqv N, 2 * 4\nmov ecx, E\nmov ecx, E + 1\nmov ecx, E - K\n"
                         "mov ecx, N\nmov ecx, OFFSET E\npush E\nmov al, BYTE PTR E\nlea rax, [rbx + E]\n"
                         "mov ecx, [E]\n.if E == 8\nnop\n.endif\n.long E"},
        {"forward equate", ".long F\n.equ F, 0x1234\nmov eax, F"},
        {"equate of a label", "start: nop\n.equ here, start\n.set there, start + 1\njmp here\n.long there"},
    });
}

TEST(AsmLanguage, DataDirectivesAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectCasesSameAsGnuAs({
        {"integers",
         ".byte 1, -1, 255\n.word 0x1234, -2\n.short 1\n.value 2\n.hword 3\n.long 0x12345678\n.int -5\n"
         ".quad 0x1122334455667788, -1\n.2byte 9\n.4byte 10\n.8byte 11"},
        {"octa", ".octa 0x112233445566778899aabbccddeeff00\n.octa -1\n.octa 5, -2\n.octa 0xffffffffffffffff\n"
                 ".octa -0x10000000000000000, 18446744073709551616 , 0xffffffffffffffffffffffffffffffff"},
        {"strings",
         ".ascii \"ab\\n\\t\\\"\\\\\\b\\f\\v\\a\\r\\0\"\n.ascii \"\\101\\x41\\x4142z\\7\\12\"\n"
         ".asciz \"x\", \"yz\"\n.string \"s\"\n.ascii \"\"\n.asciz \"\"\n.ascii \"a\" \"b\", \"c\"\n"
         ".asciz \"d\"  \"e\", \"f\"\n.string \"g\" \"h\""},
        {"floats", ".float 1.5, -0.25, 3\n.double 2.5, 1e10, -0.0\n.single 0.1"},
        {"zero skip space", ".zero 3\n.skip 2, 7\n.space 3\n.byte 1\n.space 2, 0x1ff"},
        {"fill", ".fill 3, 2, 0x1234\n.fill 2, 8, -1\n.fill 3\n.fill 2, 3, 0x12345678\n.fill 1, 4, "
                 "0xaabbccdd\n.fill 0, 4, 1"},
        {"limits", ".quad 0x8000000000000000\n.long 0xffffffff, -0x80000000\n.byte -128, 255\n"
                   ".short -32768, 65535\n.word 'a' + 1\n.byte 1 , 2 ,3"},
        {"labels in data", ".data\na: .quad a, b\n.long b - a\nb: .word b - a\n.byte a - b + 100", 0x1000},
        /* the shapes read without the general parser (a name, a difference
           of two) and their neighbours read with it */
        {"names and differences in data",
         ".data\nc = 5\nd = 3\ne = c + d\n.eqv f, b - a\na: .quad a, b , a-b, a - b ,b-a+1, a-b-1, -a\n"
         ".long b-a, c, c - d, d-c, f, f-c, g, (b)-a\n.uleb128 b-a, b - a, c-d, e, e-c, f\n"
         ".sleb128 a-b, d - c\n.byte b-a, e, b-a-(b-a)\n.uleb128 b-a\t,\tc\t\n"
         "b: .quad .-a, a-., . - a\ng = 7",
         0x1000},
    });
}

TEST(AsmLanguage, AlignmentAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    std::string paddings;
    /* Each .balign 256 pads the given length: 11-byte nops and one shorter,
     * from 88 bytes a jump over the rest. */
    for (int pad :
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 22, 23, 50, 86, 87, 88, 89, 100, 129, 130, 131, 255})
        paddings += ".fill " + std::to_string(256 - pad) + ", 1, 0xcc\n.balign 256\n";
    ExpectCasesSameAsGnuAs({
        {"code nops", "nop\n.align 16\nnop\n.p2align 5\nnop\n.p2align 8\nnop\n.balign 512\nint3"},
        {"code: every padding length", paddings.c_str()},
        {"code fill and max skip", "nop\n.balign 8, 0xcc\nnop\n.p2align 4,,3\nnop\n.p2align "
                                   "4,,15\nnop\n.balign 4, 0x90\nint3\n.align 8, 0\nret"},
        {"no limits and no padding",
         "nop\n.p2align 4,,0\nint3\n.balign 8,0xcc,0\nint3\n.p2align 4,0xcc,1\nint3\n"
         ".align 4,,2\nret\n.p2align 0\n.balign 1\n.align 0\nnop\n.p2align 1\nnop"},
        {"data",
         ".data\n.byte 1\n.align 8\n.byte 2\n.p2align 4, 0xee\n.byte 3\n.balign 16, 0x55, 4\n.byte 4\n"
         ".balign 16, 0x55, 15\n.byte 5"},
        {"explicit nop fill, max skip, sections",
         "nop\n.balign 256, 0x90\nnop\n.balign 256, 0x90, 200\nnop\n.balign 256,, 254\nint3\n.p2align 8, "
         "0x90, 100\n"
         "int3\n.p2align 3, 0xcc, 2\n.data\n.byte 1\n.balign 256, 0x90\n.byte 2\n.section .t2, \"ax\"\nnop\n"
         ".p2align 4\n.section .noexec, \"a\"\n.byte 3\n.p2align 4\n.byte 4\n.text\n.byte 0\n.skip "
         "7\n.p2align 4"},
        {"section alignment",
         "nop\n.data\n.byte 1\n.p2align 6\n.byte 2\n.section .rodata, \"a\"\n.balign 32\n.byte 3"},
        {"org", ".org 16\nnop\n.org 0x40, 0xaa\n.byte 5\n.org 0x41\n.org . + 3, 1\nint3"},
        {"org to a label", "a: nop\n.org a + 10\nb: .org b + 5, 0x90\nret"},
    });
}

TEST(AsmLanguage, SectionsAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectCasesSameAsGnuAs({
        {"standard", ".text\nnop\n.data\n.byte 1\n.text\nret\n.bss\n.zero 16\n.data\n.byte 2"},
        {"named with flags",
         ".section .rodata, \"a\"\n.byte 2\n.section .mysec, \"awx\", @progbits\n.byte 3\n"
         ".section .str, \"aMS\", @progbits, 1\n.asciz \"a\"\n.text\nnop"},
        {"push pop previous", ".data\n.byte 1\n.section .rodata, \"a\"\n.byte 2\n.pushsection .data\n.byte "
                              "4\n.popsection\n.byte 5\n"
                              ".previous\n.byte 6\n.previous\n.byte 7"},
        {"subsections",
         ".text 1\n.byte 7\n.text 0\n.byte 8\n.subsection 2\n.byte 9\n.text\n.byte 10\n.data 3\n"
         ".byte 1\n.data\n.byte 2"},
        {"branches across subsections",
         ".text 1\nt1: nop\njmp t0\n.fill 100, 1, 0x90\njmp t2\n.text 0\nt0: jmp t1\n.fill 120, 1, 0x90\njne "
         "t1\n"
         ".p2align 4\n.text 2\nt2: ret\njmp t0\n.text 1\n.fill 30, 1, 0x90\njmp t1"},
        {"nobits last",
         ".bss\n.zero 8\n.data\n.byte 3\n.text\nnop\n.section .bss.x, \"aw\", @nobits\n.zero 4"},
        {"references across sections",
         ".data\nd: .quad t, d\n.text\nt: lea rax, [rip + d]\nmov eax, offset d\ncall t\n.bss\nb: .zero 4\n"
         ".text\nmov dword ptr [rip + b], 1",
         0x400000},
        /* GNU as leaves these to the linker: long forms, however near */
        {"branches to another section and to weak symbols",
         "jmp x\nje x\njmp y\n.weak w\nw: jmp w\njne w\n.globl g\ng: jmp g\n.section .a, \"ax\"\nx: nop\n"
         "jmp y\n.text\ny: ret"},
        /* no "a" flag: outside the image (a new name without flags, .comment, .debug_*) */
        {"sections outside the image",
         "nop\n.section .foo\n.byte 1\n.section .comment\n.byte 2\n.section .rodata.str1.1\n.byte 3\n"
         ".section .debug_info\n.long 4\n.section .note.x, \"a\", @note\n.long 5\n.section .y, \"\"\n.byte "
         "6\n"
         ".text\nint3"},
        {"code alignment in a named section", ".section .init, \"ax\"\nnop\n.p2align 4\nret"},
        {"ignored directives",
         ".file \"x.c\"\n.globl f\n.global g\n.type f, @function\n.local h\n.weak w\n.hidden f\n.protected "
         "g\n"
         ".internal h\nf: g: h: w:\n.cfi_startproc\npush rbp\n.cfi_def_cfa_offset 16\n.cfi_offset 6, "
         "-16\nret\n"
         ".cfi_endproc\n.size f, .-f\n.ident \"GCC\"\n.section .note.GNU-stack,\"\",@progbits\n"
         ".text\n.code64\n.arch generic64\n.file 1 \"x.c\"\n.loc 1 2 3\n.comm c, 8, 8"},
    });
}

TEST(AsmLanguage, MacrosAndRepeatsAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectCasesSameAsGnuAs({
        {"named and default", ".macro m a, b=2\n.byte \\a, \\b\n.endm\nm 1\nm 3, 4\nm b=5, a=6\nm 7 8"},
        {"required and vararg",
         ".macro r a:req, rest:vararg\n.byte \\a\n.byte \\rest\n.endm\nr 1, 2, 3, 4\nr 5, 6"},
        {"unique labels",
         ".macro loop_n n\nmov ecx, \\n\nl\\@: dec ecx\njnz l\\@\n.endm\nloop_n 3\nloop_n 4"},
        {"argument pasting", ".macro p reg\nmov \\reg\\()d, 1\ninc \\reg\\()\n.endm\np r8\np r9"},
        {"nested calls",
         ".macro inner x\n.byte \\x\n.endm\n.macro outer y\ninner \\y\ninner \\y+1\n.endm\nouter 5"},
        {"macro defining a macro",
         ".macro def name\n.macro \\name v\n.long \\v\n.endm\n.endm\ndef emit\nemit 9"},
        {"exitm and purgem",
         ".macro e\n.byte 1\n.exitm\n.byte 2\n.endm\ne\n.purgem e\n.macro e\n.byte 3\n.endm\ne"},
        {"rept", ".rept 3\nnop\n.endr\n.rept 0\nint3\n.endr\n.rept 2\n.rept 2\n.byte 1\n.endr\n.endr"},
        {"irp",
         ".irp r, rax, rbx, rcx\npush \\r\n.endr\n.irp v, 1 2 3\n.byte \\v\n.endr\n.irp e,\n.byte 0\n.endr"},
        {"irpc", ".irpc c, 123\n.byte \\c\n.endr\n.irpc c, ab\n.ascii \"\\c\"\n.endr"},
        /* '\x in a body is a character constant, not the argument x */
        {"quotes in bodies",
         ".macro m x\n.byte '\\x, '\\x', 'q, \\x\n.ascii \"\\x'\\x\\\"\\x\"\n.byte '\"', \\x\n"
         ".endm\nm 5\n.irpc c, ab\n.byte 1+'\\c'\n.endr"},
        {"instructions in macros",
         ".macro save regs:vararg\n.irp r, \\regs\npush \\r\n.endr\n.endm\nsave rbx, r12"},
        {"quoted arguments",
         ".macro m a, b\n.byte \\a\n.ascii \"\\b\"\n.endm\nm 1, \"x y\"\nm (2), z\nm 3 \"w\"\n"
         "m b=\"u v\", a=4\n.irp v, \"1\", 2\n.byte \\v\n.endr"},
        {"exitm in a repeat",
         ".rept 2\n.byte 1\n.exitm\n.byte 2\n.endr\n.macro m\n.rept 3\n.byte 3\n.exitm\n.endr\n"
         ".byte 4\n.endm\nm"},
        /* blanks separate arguments only between names or numbers, as GNU as's
         * scrubber leaves them: [rbx + 4] is one argument */
        {"argument forms",
         ".macro m1 a b\n.byte \\a, \\b\n.endm\nm1 1 2\nm1 3, 4\n.macro m2, a, b=9\n.byte \\a, \\b\n"
         ".endm\nm2 5\nm2 a=6\nM2 7, 8\n.macro m3 a:req=2\n.byte \\a\n.endm\nm3 1\n.macro m4 x\n"
         ".rept 2\n.byte \\x\n.endr\n.irp y, 1, 2\n.byte \\x + \\y\n.endr\n.endm\nm4 10\n"
         ".macro m5 a, b\n.ifnb \\b\n.byte \\a, \\b\n.else\n.byte \\a\n.endif\n.endm\nm5 1\n"
         "m5 1, 2\n.macro cnt\n.byte \\@\n.endm\ncnt\n.rept 2\ncnt\n.endr\n.macro str s\n"
         ".asciz \"\\s\"\n.endm\nstr hello\nstr \"two words\"\n.macro m6 a\nmov eax, \\a\n.endm\n"
         "m6 [rbx + 4]\nm6 [rbx + 4]\nm1 1 + 2 3\n.irp v, 1 + 1 2\n.byte \\v\n.endr\n"},
        {"local labels in macros", ".macro skip\njmp 1f\nnop\n1:\n.endm\nskip\nskip\n1: jmp 1b"},
    });
}

TEST(AsmLanguage, ConditionalsAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectCasesSameAsGnuAs({
        {"if else", ".if 1\n.byte 1\n.else\n.byte 2\n.endif\n.if 0\n.byte 3\n.else\n.byte 4\n.endif"},
        {"elseif", "X = 2\n.if X == 1\n.byte 1\n.elseif X == 2\n.byte 2\n.elseif X == 2\n.byte "
                   "3\n.else\n.byte 4\n.endif"},
        {"ifdef ifndef", "A = 1\n.ifdef A\n.byte 1\n.endif\n.ifndef A\n.byte 2\n.endif\n.ifdef B\n.byte 3\n"
                         ".endif\n.ifndef B\n.byte 4\n.endif\n.ifnotdef B\n.byte 5\n.endif"},
        {"family", ".ifeq 0\n.byte 1\n.endif\n.ifne 0\n.byte 2\n.endif\n.ifgt 1\n.byte 3\n.endif\n.ifge 0\n"
                   ".byte 4\n.endif\n.iflt -1\n.byte 5\n.endif\n.ifle 1\n.byte 6\n.endif"},
        {"strings and blanks",
         ".ifc a,a\n.byte 1\n.endif\n.ifnc a,b\n.byte 2\n.endif\n.ifb\n.byte 3\n.endif\n"
         ".ifnb x\n.byte 4\n.endif\n.ifeqs \"a\", \"a\"\n.byte 5\n.endif\n.ifnes \"a\", \"b\"\n"
         ".byte 6\n.endif"},
        {"nested", ".if 1\n.if 0\n.byte 1\n.else\n.byte 2\n.endif\n.else\n.if 1\n.byte 3\n.endif\n.endif"},
        {"any case, beside look-alike names",
         ".IF 0\n.byte 1\n.ELSEIF 1\n.byte 2\n.Else\n.byte 3\n.EndIf\n.IfDef X\n.byte 4\n.ENDIF\n"
         ".ifx = 5\n.elsex = 6\n.endx = 7\n.byte .ifx, .elsex, .endx\n.Ident \"x\"\n.equ .iff, 8\n.byte "
         ".iff"},
        {"skipped text is not read", ".if 0\n.bogus\nnot an instruction\n.endif\nnop"},
        {"in macros", ".macro m a\n.ifb \\a\n.byte 0\n.else\n.byte \\a\n.endif\n.endm\nm\nm 7"},
        {"on a label", "a: nop\nb:\n.if b - a == 1\n.byte 1\n.endif"},
    });
}

TEST(AsmLanguage, IncludeAndMessagesAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    TempDir dir;
    qel64test::Run({"/bin/mkdir", "-p", dir.Path("inc")});
    WriteFile(dir.Path("inc/a.s"), ".include \"b.s\"\n.byte 1\n");
    WriteFile(dir.Path("inc/b.s"), "X = 5\n.macro two\n.byte 2\n.endm\n");
    ExpectSameImage(dir.path, std::string(k_prelude) + "nop\n.include \"inc/a.s\"\n.byte X\ntwo\n", 0,
                    {"-I", dir.Path("inc"), "-I", dir.path});
    ExpectCasesSameAsGnuAs({
        {"warning and print", ".warning \"careful\"\n.print \"hello\"\nnop\n.warning\n.print \"x\""},
        {"end", "nop\n.end\nint3\nnot read"},
    });
}

/* ---- Hand-written programs ---------------------------------------------------------- */

TEST(AsmLanguage, HandWrittenProgramsAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectCasesSameAsGnuAs({
        {"hello world",
         ".equ SYS_write, 1\n.equ SYS_exit, 60\n.equ STDOUT, 1\n"
         ".globl _start\n.text\n_start:\n"
         "    mov eax, SYS_write\n    mov edi, STDOUT\n    lea rsi, [rip + msg]\n    mov edx, msg_len\n    "
         "syscall\n"
         "    mov eax, SYS_exit\n    xor edi, edi\n    syscall\n"
         ".section .rodata\nmsg: .ascii \"Hello, world!\\n\"\nmsg_end:\nmsg_len = msg_end - msg\n",
         0x401000},
        {"boot sector",
         "start:\n    cli\n    xor eax, eax\n    mov esi, offset banner\n1:  lodsb\n    test al, al\n"
         "    jz 2f\n    mov ah, 0x0e\n    int 0x10\n    jmp 1b\n2:  hlt\n    jmp 2b\n"
         "banner: .asciz \"Booting...\\r\\n\"\n.fill 16, 1, 0\n"
         "table: .word 1f - start, 2b - start\n1: .byte 0\n"
         ".org 510\n.word 0xaa55\n",
         0x7c00},
        {"strlen", ".text\n.globl my_strlen\n.type my_strlen, @function\n.p2align 4\nmy_strlen:\n"
                   "    mov rax, rdi\n    test dil, 7\n    jz .Laligned\n.Lbytes:\n    cmp byte ptr [rax], "
                   "0\n    je .Ldone\n"
                   "    inc rax\n    test al, 7\n    jnz .Lbytes\n    .p2align 4\n.Laligned:\n    mov rdx, "
                   "qword ptr [rax]\n"
                   "    mov rcx, rdx\n    movabs r8, 0x0101010101010101\n    sub rcx, r8\n    not rdx\n    "
                   "and rcx, rdx\n"
                   "    movabs r8, 0x8080808080808080\n    test rcx, r8\n    jnz .Lbytes\n    add rax, 8\n   "
                   " jmp .Laligned\n"
                   ".Ldone:\n    sub rax, rdi\n    ret\n.size my_strlen, .-my_strlen\n"},
        {"jump table",
         ".text\ndispatch:\n    cmp edi, 3\n    ja .Ldefault\n    lea rax, [rip + .Ltable]\n"
         "    jmp qword ptr [rax + rdi*8]\n.Lcase0: mov eax, 10\n    ret\n.Lcase1: mov eax, 11\n    ret\n"
         ".Lcase2: mov eax, 12\n    ret\n.Lcase3: mov eax, 13\n    ret\n.Ldefault: xor eax, eax\n    ret\n"
         ".section .rodata\n.p2align 3\n.Ltable:\n    .quad .Lcase0, .Lcase1, .Lcase2, .Lcase3\n"
         ".Lrel: .long .Lcase0 - .Lrel, .Lcase3 - .Lrel\n",
         0x400000},
        {"shellcode",
         "    xor esi, esi\n    push rsi\n    movabs rbx, 0x68732f2f6e69622f\n    push rbx\n    push rsp\n"
         "    pop rdi\n    push 59\n    pop rax\n    cdq\n    syscall\n    jmp short 1f\n    .byte 0x90\n1:  "
         "ret\n"},
        {"memcpy",
         ".globl my_memcpy\nmy_memcpy:\n    mov rax, rdi\n    cmp rdx, 16\n    jb 3f\n    .p2align 4,,10\n"
         "1:  movdqu xmm0, xmmword ptr [rsi]\n    movdqu xmmword ptr [rdi], xmm0\n    add rsi, 16\n    add "
         "rdi, 16\n"
         "    sub rdx, 16\n    cmp rdx, 16\n    jae 1b\n3:  test rdx, rdx\n    jz 4f\n2:  mov cl, byte ptr "
         "[rsi]\n"
         "    mov byte ptr [rdi], cl\n    inc rsi\n    inc rdi\n    dec rdx\n    jnz 2b\n4:  ret\n"},
        {"gcc output",
         "\t.file\t\"t.c\"\n\t.text\n\t.p2align 4\n\t.globl\tadd1\n\t.type\tadd1, @function\nadd1:\n.LFB0:\n"
         "\t.cfi_startproc\n\tlea\teax, 1[rdi]\n\tadd\tDWORD PTR counter[rip], 1\n\tret\n\t.cfi_endproc\n"
         ".LFE0:\n\t.size\tadd1, .-add1\n\t.globl\tcounter\n\t.bss\n\t.align 4\n\t.type\tcounter, @object\n"
         "\t.size\tcounter, 4\ncounter:\n\t.zero\t4\n\t.section\t.rodata.str1.1,\"aMS\",@progbits,1\n.LC0:\n"
         "\t.string\t\"hi\"\n\t.ident\t\"GCC: (Debian) "
         "12.2.0\"\n\t.section\t.note.GNU-stack,\"\",@progbits\n"},
    });
}

/* Data that does not fit its field is a warning on the lines where GNU as
 * warns, and only there: a byte takes -255 to 255 silently. */
TEST(AsmLanguage, TruncationWarningsAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    TempDir dir;
    const std::string source = dir.Path("w.s");
    WriteFile(source, std::string(k_prelude) +
                          ".byte -128\n.byte -129\n.byte -255\n.byte -256\n.byte -257\n.byte 255\n.byte 256\n"
                          ".word -65535\n.word -65536\n.word 65536\n.long -4294967295\n.long 0x100000000\n"
                          ".byte 1, 300, 2\n");
    RunResult as = qel64test::Run({FindProgram("as"), "--64", "-o", dir.Path("w.o"), source});
    ASSERT_EQ(as.status, 0) << as.err;
    RunResult run = RunQelasm({"-o", dir.Path("w.bin"), source});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<int> gnu_lines, our_lines;
    for (int line = 1; line <= 15; line++) {
        if (as.err.find(source + ":" + std::to_string(line) + ": Warning: ") != std::string::npos)
            gnu_lines.push_back(line);
        if (run.err.find(source + ":" + std::to_string(line) + ":") != std::string::npos)
            our_lines.push_back(line);
    }
    EXPECT_EQ(our_lines, gnu_lines) << run.err << as.err;
    EXPECT_EQ(gnu_lines.size(), 7u) << as.err;
}

/* Every program of tests/fixtures/programs: GCC's output of the C files
 * there at several levels, with .cfi_* directives, jump tables, .rodata
 * strings and constants, .bss and .data. */
TEST(AsmLanguage, CompilerOutputAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    std::vector<std::string> names;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::string(QEL64_FIXTURE_DIR) + "/programs"))
        if (entry.path().extension() == ".s")
            names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 3u);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        TempDir dir;
        ExpectSameImage(dir.path, ReadFile(name), 0x401000);
    }
}

/* ---- Random expressions ------------------------------------------------------------------------ */

namespace {

/* A random expression of every operator, with parentheses or without them
 * (so that the precedence decides), over numbers in every base, character
 * constants and labels. Divisors are odd (never zero) and shift counts below
 * 32, where GNU as warns or traps. */
class RandomExpression {
  public:
    explicit RandomExpression(uint32_t seed) : rng_(seed) {}
    std::string Make(int depth) {
        static const char *const binary[] = {"*", "/",  "%",  "<<", ">>", "|", "&",  "^",  "!",  "+",
                                             "-", "==", "!=", "<>", "<",  ">", "<=", ">=", "&&", "||"};
        if (depth == 0 || Below(4) == 0)
            return Leaf();
        if (Below(6) == 0) {
            static const char *const unary[] = {"-", "~", "!"};
            return std::string(unary[Below(3)]) + Make(depth - 1);
        }
        std::string op = binary[Below(sizeof binary / sizeof binary[0])];
        std::string left = Make(depth - 1), right = Make(depth - 1);
        if (op == "/" || op == "%")
            right = "((" + right + ") | 1)";
        else if (op == "<<" || op == ">>")
            right = "((" + right + ") & 31)";
        std::string text = left + " " + op + " " + right;
        return Below(2) == 0 ? "(" + text + ")" : text;
    }

  private:
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    std::string Leaf() {
        switch (Below(8)) {
        case 0:
            return "0x" + Hex(std::string(1, static_cast<char>(Below(256))));
        case 1:
            return "0b" + std::string(Below(2) ? "101" : "1");
        case 2:
            return "0" + std::to_string(Below(8)) + std::to_string(Below(8));
        case 3:
            return "'" + std::string(1, static_cast<char>('a' + Below(26)));
        case 4: /* labels at fixed distances: their differences are numbers */
            return "(e" + std::to_string(Below(4)) + " - e" + std::to_string(Below(4)) + ")";
        default:
            return std::to_string(Below(1000));
        }
    }
    std::mt19937 rng_;
};

} // namespace

namespace {

/* The count of batches and the seed of a random test: QEL64_ASM_RANDOM_BATCHES
 * and QEL64_ASM_RANDOM_SEED when set (a longer search), else CI's. */
uint32_t FromEnvironment(const char *pstr_name, uint32_t u_default) {
    const char *pstr_value = std::getenv(pstr_name);
    return pstr_value != nullptr ? static_cast<uint32_t>(std::strtoul(pstr_value, nullptr, 10)) : u_default;
}

} // namespace

TEST(AsmLanguage, RandomExpressionsAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    RandomExpression gen(FromEnvironment("QEL64_ASM_RANDOM_SEED", 4242));
    const uint32_t files = FromEnvironment("QEL64_ASM_RANDOM_BATCHES", 10);
    for (uint32_t file = 0; file < files; file++) {
        SCOPED_TRACE(file);
        std::string source =
            std::string(k_prelude) + ".data\ne0: .byte 1\ne1: .byte 2, 3\ne2: .long 4\ne3:\n";
        for (int k = 0; k < 200; k++)
            source += ".quad " + gen.Make(4) + "\n";
        TempDir dir;
        ExpectSameImage(dir.path, source);
        if (HasFailure())
            return;
    }
}

/* ---- Errors ------------------------------------------------------------------------------ */

namespace {

struct ErrorCase {
    const char *body; /* after .intel_syntax noprefix and a nop: line 3 is the first */
    int line, column; /* of the first error */
    const char *text; /* part of its message */
    bool gnu_fails;   /* GNU as refuses it too, on the same line (some are only its warnings) */
};

} // namespace

/* Every error stops the run with status 1, writes no output, and names its
 * place: FILE:LINE:COL of the first error. Where GNU as refuses the source
 * too, it names the same line. */
/* Expressions deeper than the walks over them may recurse are errors at
 * their place, not a crash (GNU as 2.40 crashes on the parentheses, the
 * unary operators and the address; it takes the two chains of 3000); a
 * long chain of numbers is one number, as GNU as folds it. */
TEST(AsmLanguage, DeepExpressionsAreErrorsNotCrashes) {
    const size_t n = 200000;
    auto repeat = [](const std::string &str, size_t i_times) {
        std::string str_out;
        for (size_t i = 0; i < i_times; i++)
            str_out += str;
        return str_out;
    };
    auto chain = [](const char *pstr_directive, const char *pstr_first, size_t i_count) {
        std::string str = std::string(pstr_directive) + " e0, " + pstr_first + "\n";
        for (size_t i = 1; i < i_count; i++)
            str += std::string(pstr_directive) + " e" + std::to_string(i) + ", e" + std::to_string(i - 1) +
                   " + 1\n";
        return str + ".long e" + std::to_string(i_count - 1) + "\n";
    };
    const struct {
        const char *name;
        std::string body;
        unsigned line;
    } cases[] = {
        {"parentheses", ".long " + repeat("(", n) + "1" + repeat(")", n), 3},
        {"unary operators", ".long " + repeat("-", n) + "1", 3},
        {".eqv texts inside one another", chain(".eqv", "1", 3000), 1003},
        {"equates of an undefined symbol", chain(".set", "undefined", 3000), 1003},
        {"an address", "mov eax, [rax" + repeat(" + rbx", n) + "]", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string source = dir.Path("deep.s"), bin = dir.Path("out.bin");
        WriteFile(source, std::string(k_prelude) + "nop\n" + c.body + "\n");
        RunResult run = RunQelasm({"-o", bin, source});
        EXPECT_EQ(run.status, 1);
        const std::string place = source + ":" + std::to_string(c.line) + ":";
        EXPECT_EQ(run.err.substr(0, place.size()), place) << run.err.substr(0, 200);
        EXPECT_NE(run.err.find("error: expression nested too deeply"), std::string::npos)
            << run.err.substr(0, 200);
        EXPECT_FALSE(FileExists(bin));
    }
    QEL64_SKIP_WITHOUT_GNU_AS();
    TempDir dir;
    ExpectSameImage(dir.path, std::string(k_prelude) + ".long 1" + repeat(" + 1", n) + "\nmov eax, 7" +
                                  repeat(" - 1", n) + "\n");
}

TEST(AsmLanguage, ErrorsHaveTheirPlaceAndWriteNothing) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    const ErrorCase cases[] = {
        {".bogus 1", 3, 1, "unknown directive '.bogus'", true},
        {".byte 1 2", 3, 9, "',' expected", true},
        {".byte 1)", 3, 8, "',' expected", true},
        {".long (1", 3, 9, "missing ')'", true},
        {".long 08", 3, 8, "bad octal number", true},
        {".ascii abc", 3, 8, "a quoted string is expected", true},
        {".asciz 1", 3, 8, "a quoted string is expected", true},
        {".ascii \"ab\\101", 3, 8, "string without its closing '\"'", false},
        {".ascii \"ab\\", 3, 8, "string without its closing '\"'", false},
        {".float x", 3, 8, "a floating-point number is expected", true},
        {".octa 1 x", 3, 9, "',' expected", true},
        {".zero x", 3, 7, "an absolute expression is expected", true},
        {".fill x", 3, 7, "undefined symbol 'x'", true},
        {".fill 1, 2, y", 3, 13, "an absolute expression is expected", true},
        {".align 3", 3, 1, "alignment not a power of 2", true},
        {".balign x", 3, 9, "an absolute expression is expected", true},
        {".org 2\n.org 1", 4, 1, "attempt to move .org backwards", true},
        {".byte 1\n.org 0", 4, 1, "attempt to move .org backwards", true},
        {".section", 3, 9, "a section name is expected", true},
        {".section .x, \"q\"", 3, 1, "unknown section flag 'q'", true},
        {".text x", 3, 7, "an absolute expression is expected", true},
        {".subsection y", 3, 13, "an absolute expression is expected", true},
        {".equ", 3, 5, "a symbol name is expected", true},
        {".equ 1, 2", 3, 6, "a symbol name is expected", true},
        {".equiv A, 1\n.equiv A, 2", 4, 1, "symbol 'A' is already defined", true},
        {"1: jmp 2b", 3, 8, "undefined local label \"2:\"", true},
        {"jmp 3f", 3, 5, "undefined local label '3f'", false},
        {".macro\n.endm", 3, 7, "a symbol name is expected", true},
        {".macro m a:bad\n.endm", 3, 12, "':req' or ':vararg' expected", true},
        {".macro m a:req\n.endm\nm", 5, 1, "required parameter 'a'", true},
        {".macro m\n.byte 1", 3, 1, "'.macro' without its end", true},
        {".rept 2\nnop", 3, 1, "without its end (.endr)", false},
        {".rept x\n.endr", 3, 7, "an absolute expression is expected", true},
        {".irp\n.endr", 3, 5, "a symbol name is expected", true},
        {".irpc\n.endr", 3, 6, "a symbol name is expected", true},
        {".if\n.endif", 3, 4, "expression expected", true},
        {".if 1", 4, 1, "end of file inside a conditional", false},
        {".else", 3, 1, "'.else' without '.if'", true},
        {".endif", 3, 1, "'.endif' without '.if'", true},
        {".elseif 1", 3, 1, "'.elseif' without '.if'", true},
        {".if 1\n.else\n.else\n.endif", 5, 1, "'.else' after '.else'", true},
        {".ifdef 1\n.endif", 3, 8, "a symbol name is expected", true},
        {".include \"missing.s\"", 3, 1, "cannot open", true},
        {".include missing", 3, 10, "a quoted string is expected", true},
        {".err", 3, 1, ".err encountered", true},
        {".error \"boom\"", 3, 1, "boom", true},
        {".error boom", 3, 8, "a quoted string is expected", true},
        {".warning 1", 3, 10, "a quoted string is expected", true},
        {".lcomm", 3, 7, "a symbol name is expected", true},
        {".att_syntax", 3, 1, "'.att_syntax' is not supported", false},
        {".code32", 3, 1, "only 64-bit code", false},
        /* GNU as takes AVX-512; qelasm names its registers, not a symbol */
        {"vaddps zmm0, zmm1, zmm2", 3, 8, "AVX-512 (EVEX) registers are not supported", false},
        {"vaddps xmm0, xmm1, XMM17", 3, 20, "AVX-512 (EVEX) registers are not supported", false},
        {"vpand xmm0, xmm1, k1", 3, 19, "AVX-512 (EVEX) registers are not supported", false},
        {"vaddps ymm0, ymm1, [rax + ymm31]", 3, 27, "AVX-512 (EVEX) registers are not supported", false},
        {".intel_syntax prefix", 3, 15, "'.intel_syntax prefix' is not supported", false},
        {"mov eax, [rax + undefined_sym]", 3, 17, "undefined symbol 'undefined_sym'", false},
        {"jmp undefined_target", 3, 5, "undefined symbol 'undefined_target'", false},
        {"nop\n.macro m\n.byte 1, \n.endm\nm", 5, 10, "expression expected", false},
        {"a: jmp b\n.fill 300, 1, 0x90\nb: nop\n.byte a - b + 50\n.byte a - b + 49", 7, 7,
         "value -256 does not fit the 1-byte field of .byte", true},
        /* GNU as only warns about these */
        {".popsection", 3, 1, "'.popsection' without '.pushsection'", false},
        {".endm", 3, 1, "'.endm' without its start", false},
        {".endr", 3, 1, "'.endr' without its start", false},
        {".exitm", 3, 1, "'.exitm' outside a macro or a repeat", false},
        {".purgem nothing", 3, 1, "macro 'nothing' is not defined", false},
        {".quad 99999999999999999999", 3, 7, "number too large for 64 bits", false},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.body);
        TempDir dir;
        const std::string source = dir.Path("gas.s"), bin = dir.Path("out.bin");
        WriteFile(source, std::string(k_prelude) + "nop\n" + c.body + "\n");
        RunResult run = RunQelasm({"-o", bin, source});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_FALSE(FileExists(bin));
        const std::string place =
            source + ":" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": error: ";
        const size_t first = run.err.find(": error: ");
        ASSERT_NE(first, std::string::npos) << run.err;
        const size_t line_start =
            run.err.rfind('\n', first) == std::string::npos ? 0 : run.err.rfind('\n', first) + 1;
        EXPECT_EQ(run.err.substr(line_start, place.size()), place) << run.err;
        EXPECT_NE(run.err.find(c.text, line_start), std::string::npos) << run.err;
        if (!c.gnu_fails)
            continue;
        RunResult as = qel64test::Run({FindProgram("as"), "--64", "-o", dir.Path("gas.o"), source});
        EXPECT_NE(as.status, 0) << "GNU as takes it";
        EXPECT_NE(as.err.find(source + ":" + std::to_string(c.line) + ": "), std::string::npos) << as.err;
    }
}

/* ---- Random programs ------------------------------------------------------------------------ */

namespace {

/* A random program of one seed: labels, forward and backward branches of
 * every kind at distances around the rel8 limits, alignment, data with
 * label differences, .equ of differences, numeric labels, code, data
 * and bss sections. The numbers come from mt19937 alone, so a seed gives the
 * same program everywhere. Every label it names is defined, and the loop
 * family (rel8 only) stays in reach, so GNU as takes every program. */
class RandomProgram {
  public:
    RandomProgram(uint32_t seed, const std::string &prefix, bool standard_sections) : rng_(seed), p_(prefix) {
        text_ = standard_sections ? ".text" : ".section ." + p_ + "t, \"ax\", @progbits";
        data_ = standard_sections ? ".data" : ".section ." + p_ + "d, \"aw\", @progbits";
        bss_ = standard_sections ? ".bss" : ".section ." + p_ + "b, \"aw\", @nobits";
        labels_ = 4 + Below(12);
        Generate();
    }
    const std::string &Source() const { return out_; }

  private:
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    std::string Label(uint32_t k) const { return p_ + "L" + std::to_string(k); }
    std::string AnyLabel() { return Label(Below(labels_)); }
    void Line(const std::string &line) { out_ += line + "\n"; }
    void Pad(uint32_t bytes) {
        if (bytes > 0)
            Line(".fill " + std::to_string(bytes) + ", 1, 0x90");
    }
    void DefineNext() {
        if (next_label_ >= labels_)
            return;
        std::string name = Label(next_label_++);
        Line(name + ":");
        defined_.push_back(name);
    }

    void Branch() {
        static const char *const kinds[] = {"jmp", "je", "jne", "jb", "jae", "jl",  "jg",  "jle",
                                            "js",  "jo", "jp",  "ja", "jbe", "jnp", "call"};
        std::string kind = kinds[Below(sizeof kinds / sizeof kinds[0])];
        switch (Below(4)) {
        case 0:
            Line(kind + " " + AnyLabel());
            break;
        case 1: /* around the forward rel8 edge: the offset is the padding */
            Line(kind + " " + p_ + "F" + std::to_string(edges_));
            Pad(120 + Below(12));
            Line(p_ + "F" + std::to_string(edges_++) + ":");
            break;
        case 2: /* around the backward edge: -(padding + 2) */
            Line(p_ + "B" + std::to_string(edges_) + ":");
            Pad(120 + Below(12));
            Line(kind + " " + p_ + "B" + std::to_string(edges_++));
            break;
        default:
            if (local_defined_ && Below(2) == 0)
                Line(kind + " 1b");
            else
                Line(kind + " 1f");
        }
    }

    void LoopFamily() {
        static const char *const kinds[] = {"loop", "loope", "loopne", "jrcxz", "jecxz"};
        std::string kind = kinds[Below(5)];
        if (Below(2) == 0) {
            Line(kind + " 2f");
            Pad(Below(128));
            Line("2:");
        } else {
            Line("2:");
            Pad(Below(126)); /* jecxz is 3 bytes: -(125 + 3) */
            Line(kind + " 2b");
        }
    }

    void Code() {
        switch (Below(12)) {
        case 0:
            Line("mov eax, " + std::to_string(Below(1000)));
            break;
        case 1:
            Line("lea rax, [rip + " + AnyLabel() + "]");
            break;
        case 2:
            Line("mov ecx, " + AnyLabel() + " - " + AnyLabel());
            break;
        case 3:
            Line("mov rdx, offset " + AnyLabel());
            break;
        case 4:
            Line("cmp dword ptr [rip + " + p_ + "D" + std::to_string(Below(3)) + "], " +
                 std::to_string(Below(300)));
            break;
        case 5:
            Line("add dword ptr [rip + " + p_ + "Z], 1");
            break;
        case 6:
            Line("mov eax, dword ptr [rbx + " + std::to_string(Below(200)) + "]");
            break;
        case 7: /* imm8 when the difference is known where it stands, else imm32 */
            Line("add ecx, " + AnyLabel() + " - " + AnyLabel());
            break;
        case 8:
            Line("imul edx, esi, " + AnyLabel() + " - " + AnyLabel());
            break;
        case 9:
            Line("add cl, (" + AnyLabel() + " - " + AnyLabel() + ") & 0x7f");
            break;
        case 10:
            /* in parentheses: GNU as 2.40 gets [rbx + a - b] wrong */
            Line("lea rax, [rbx + (" + AnyLabel() + " - " + AnyLabel() + ")]");
            break;
        default:
            Line("push rbp; mov rbp, rsp; pop rbp");
        }
    }

    void Align() {
        static const char *const forms[] = {".p2align 4",     ".p2align 3",    ".balign 8",
                                            ".align 16",      ".p2align 5,,7", ".balign 16, 0xcc",
                                            ".p2align 4,,15", ".balign 64"};
        Line(forms[Below(8)]);
    }

    /* Data in the data section: addresses and differences of code labels,
     * an .equ of a difference, a .fill sized by a difference of two labels
     * already defined (the layout's fixpoint; the size only grows with the
     * distance, so that the passes settle as branches grow). */
    void Data() {
        /* a defined before b (or the same) */
        uint32_t i_a = defined_.empty() ? 0 : Below(static_cast<uint32_t>(defined_.size()));
        uint32_t i_b = defined_.empty() ? 0 : i_a + Below(static_cast<uint32_t>(defined_.size()) - i_a);
        std::string a = defined_.empty() ? Label(0) : defined_[i_a],
                    b = defined_.empty() ? Label(0) : defined_[i_b];
        std::string equ = p_ + "E" + std::to_string(equs_++);
        Line(".equ " + equ + ", " + AnyLabel() + " - " + AnyLabel());
        Line(data_);
        switch (Below(5)) {
        case 0:
            Line(".quad " + AnyLabel() + ", " + AnyLabel() + " + 3");
            break;
        case 1:
            Line(".long " + AnyLabel() + " - " + AnyLabel() + ", " + equ);
            break;
        case 2:
            Line(".byte (" + AnyLabel() + " - " + AnyLabel() + ") & 0xff");
            break;
        case 3:
            Line(".word " + equ + " & 0xffff");
            break;
        default:
            Line(".long " + equ + " * 2 + 1");
        }
        Line(text_);
        if (Below(3) == 0)
            Line(".fill (" + b + " - " + a + ") >> 5, 1, 0xcc");
        else if (Below(2) == 0)
            Line(".skip (" + b + " - " + a + ") >> 6, 0x90");
        if (Below(3) == 0)
            Line("mov eax, " + equ);
    }

    void Generate() {
        Line(data_);
        for (int k = 0; k < 3; k++)
            Line(p_ + "D" + std::to_string(k) + ": .long " + std::to_string(k * 7));
        Line(bss_);
        Line(".p2align 3");
        Line(p_ + "Z: .zero " + std::to_string(4 + Below(60)));
        Line(text_);
        const uint32_t items = 20 + Below(40);
        for (uint32_t item = 0; item < items; item++) {
            uint32_t roll = Below(20);
            if (roll < 4)
                DefineNext();
            else if (roll < 8)
                Branch();
            else if (roll < 9)
                LoopFamily();
            else if (roll < 12)
                Code();
            else if (roll < 13)
                Align();
            else if (roll < 15)
                Data();
            else if (roll < 16) {
                Line("1:");
                local_defined_ = true;
            } else
                Pad(Below(140));
        }
        while (next_label_ < labels_)
            DefineNext();
        Line("1: ret");
    }

    std::mt19937 rng_;
    std::string p_, text_, data_, bss_, out_;
    uint32_t labels_ = 0, next_label_ = 0, edges_ = 0, equs_ = 0;
    std::vector<std::string> defined_;
    bool local_defined_ = false;
};

/* Programs [first, first + count) of a seed assembled as one source, each
 * in sections of its own; on a difference, the first program that differs
 * alone is shown. */
void ExpectRandomProgramsSameAsGnuAs(uint32_t seed, uint32_t first, uint32_t count) {
    std::string source = k_prelude;
    for (uint32_t k = first; k < first + count; k++)
        source += RandomProgram(seed + k, "p" + std::to_string(k) + "_", false).Source();
    TempDir dir;
    GnuAsResult as = GnuAsImage(dir.path, source, 0x400000);
    ASSERT_TRUE(as.ok) << as.errors;
    RunResult run = RunQelasm({"--base", "0x400000", "-o", dir.Path("q.bin"), dir.Path("gas.s")});
    ASSERT_EQ(run.status, 0) << run.err;
    if (ReadFile(dir.Path("q.bin")) == as.bytes)
        return;
    for (uint32_t k = first; k < first + count; k++) {
        TempDir one;
        const std::string program = std::string(k_prelude) + RandomProgram(seed + k, "p_", false).Source();
        ExpectSameImage(one.path, program, 0x400000);
        if (::testing::Test::HasFailure())
            return;
    }
    ADD_FAILURE() << "the batch differs, but no program of it alone";
}

} // namespace

/* 20 batches of 50 programs in CI (1000 programs); see FromEnvironment. */
TEST(AsmLanguage, RandomProgramsAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    const uint32_t batches = FromEnvironment("QEL64_ASM_RANDOM_BATCHES", 20);
    const uint32_t seed = FromEnvironment("QEL64_ASM_RANDOM_SEED", 20270103);
    for (uint32_t batch = 0; batch < batches && !HasFailure(); batch++) {
        SCOPED_TRACE(batch);
        ExpectRandomProgramsSameAsGnuAs(seed, batch * 50, 50);
    }
}

TEST(AsmLanguage, RandomProgramsInTheStandardSectionsAsGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    for (uint32_t k = 0; k < 12; k++) {
        SCOPED_TRACE(k);
        TempDir dir;
        ExpectSameImage(dir.path, std::string(k_prelude) + RandomProgram(777 + k, "s_", true).Source(),
                        k * 0x1000);
        if (HasFailure())
            return;
    }
}

/* An error inside a macro names the line of the body and the line of the
 * call; an .include cycle through two files is an error at the include
 * that closes it. */
TEST(AsmLanguage, ErrorsInMacrosAndIncludesNameBothPlaces) {
    TempDir dir;
    WriteFile(dir.Path("m.s"), ".macro m\n.byte 1,\n.endm\nnop\nm\n");
    RunResult run = RunQelasm({"-o", dir.Path("m.bin"), dir.Path("m.s")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(dir.Path("m.s") + ":2:9: error: expression expected"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(dir.Path("m.s") + ":5:1: note: in the expansion"), std::string::npos) << run.err;

    WriteFile(dir.Path("a.s"), "nop\n.include \"b.s\"\n");
    WriteFile(dir.Path("b.s"), ".byte 1\n.include \"a.s\"\n");
    run = RunQelasm({"-o", dir.Path("a.bin"), dir.Path("a.s")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(dir.Path("b.s") + ":2:1: error: '" + dir.Path("a.s") + "' includes itself"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(FileExists(dir.Path("a.bin")));

    /* a macro that calls itself: the first expansions and the call in the
       source, not a thousand notes */
    WriteFile(dir.Path("r.s"), ".macro r\nr\n.endm\nr\n");
    run = RunQelasm({"-o", dir.Path("r.bin"), dir.Path("r.s")});
    EXPECT_EQ(run.status, 1);
    const std::string str_inner = dir.Path("r.s") + ":2:1: note: in the expansion that starts here\n";
    std::string str_notes;
    for (int k = 0; k < 8; k++)
        str_notes += str_inner;
    str_notes += dir.Path("r.s") + ":4:1: note: in the expansion that starts here (after 991 more)\n";
    EXPECT_EQ(run.err.substr(run.err.find("note:") - dir.Path("r.s:2:1: ").size()), str_notes) << run.err;
}

/* In a flat image the sections lie one after the other, so a .uleb128 of
 * labels in two sections has a value, and its size moves what follows it:
 * the layout sees each section at its image address in every pass (GNU as
 * has no image to compare with; the values are the addresses'). A field
 * whose size moves the labels it measures from another section does not
 * settle in every case (the other section's address holds during a pass). */
TEST(AsmLanguage, Leb128AcrossSectionsOfAFlatImage) {
    const std::string str_nops = ".fill 126,1,0x90\n";
    const struct {
        const char *pstr_name;
        std::string str_source;
        std::string str_image;
    } s_cases[] = {
        {"before the other section",
         ".data\n.Lb: .byte 1\n.text\n.La: nop\n.section .rodata\n.uleb128 .La-.Lb\n",
         std::string("\x90\x01") + std::string(9, '\xff') + "\x01"},
        {"one byte", ".text\n.uleb128 .Ld-.Lt\n.Lt: " + str_nops + ".data\n.Ld: .byte 1\n",
         "\x7e" + std::string(126, '\x90') + "\x01"},
        {"two bytes",
         ".text\n.Lt: .fill 200,1,0x90\n.data\n.Ld: .byte 1\n.section .rodata\n.uleb128 .Ld-.Lt\n",
         std::string(200, '\x90') + "\x01\xc8\x01"}, /* 200 */
    };
    for (const auto &s_case : s_cases) {
        SCOPED_TRACE(s_case.pstr_name);
        TempDir dir;
        WriteFile(dir.Path("l.s"), s_case.str_source);
        RunResult run = RunQelasm({"-o", dir.Path("l.bin"), dir.Path("l.s")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(ReadFile(dir.Path("l.bin")), s_case.str_image);
    }
}

/* The C preprocessor's line markers name the file and line of the lines
 * after them, in messages as in GNU as's; a '#' line that is not one (a
 * number without a name) is a comment. */
TEST(AsmLanguage, LineMarkersNameTheOriginalPlace) {
    TempDir dir;
    WriteFile(dir.Path("p.s"), "# 1 \"x.S\"\n"
                               "nop\n"
                               "# 1 \"inc.h\" 1\n"
                               ".byte 1,\n"
                               "# 3 \"x.S\" 2\n"
                               "# a comment\n"
                               ".macro m\n.byte 2,\n.endm\n"
                               "m\n"
                               "# 30\n"
                               "#  20 \"x.S\"\n"
                               ".byte 3,\n");
    RunResult run = RunQelasm({"-o", dir.Path("p.bin"), dir.Path("p.s")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("inc.h:1:9: error: expression expected\n.byte 1,\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("x.S:5:9: error: expression expected"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("x.S:7:1: note: in the expansion"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("x.S:20:9: error: expression expected"), std::string::npos) << run.err;
}

/* ---- Bounds ----------------------------------------------------------------------------------- */

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define QEL64_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL64_TEST_ASAN 1
#endif
#endif

/* qelasm on a source in kb KiB of address space. */
RunResult QelasmInMemory(const TempDir &dir, const std::string &source, int kb) {
    WriteFile(dir.Path("r.s"), source);
    return qel64test::Run({"/bin/sh", "-c",
                           "ulimit -v " + std::to_string(kb) + " && exec \"$0\" -o \"$1\" \"$2\"",
                           QEL64_QELASM_EXE, dir.Path("r.bin"), dir.Path("r.s")});
}

} // namespace

/* A repeat's statements point into one kept copy of its body, not a copy
 * per line: four million nops assemble in 100 MB of address space. The
 * limits of output and text are found before the memory is taken: a .fill
 * of 2.4 GB of items in 100 MB, an include of an endless file in 1 GB. (Not under the address
 * sanitizer, whose shadow memory takes more than that.) */
TEST(AsmLanguage, LargeInputsStayInBoundedMemory) {
#ifdef QEL64_TEST_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
    TempDir dir;
    RunResult run = QelasmInMemory(dir, ".rept 4000000\nnop\n.endr\n", 100000);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir.Path("r.bin")), std::string(4000000, '\x90'));

    run = QelasmInMemory(dir, "nop\n.fill 300000000, 8, 1\n", 100000);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("r.s:2:1: error: the output would be larger than its limit of 2147483647 bytes"),
              std::string::npos)
        << run.err;

    run = QelasmInMemory(dir, ".rept 3\n.include \"/dev/zero\"\n.endr\n", 1000000);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("r.s:2:1: error: '/dev/zero' is too large"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(": error", run.err.find(": error") + 1), std::string::npos) << "one error:\n"
                                                                                       << run.err;
}
