/* test_encoder.cpp - the encoder against GNU as: the text entry point over the
 * shipped table, the structured entry point, every error code with its text
 * and column, and fixture tables for the operand kinds the shipped table
 * does not use yet. */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "qel64_intel64_dbreader.h"
#include "qel64_intel64_encoder.h"
#include "test_gnuas.h"
#include "test_support.h"

using namespace qel64test;

namespace {

// Checks the instruction encoder against GNU as, against fixed hex bytes and against expected
// error codes, columns and messages. Text lines go through EncodeText and structured operands
// through EncodeOps; both return an Encoded, and ExpectSameAsGnuAs compares the joined bytes of a
// list of lines with one GNU as run. Tests of the shipped table share the encoder that
// DefaultEncoder opens on first use, while FixtureEncoder compiles a small CSV table and opens an
// encoder on it. The last groups time refused lines on a very long chain and use a fresh encoder
// from eight threads at once.
struct EncoderHandle {
    // Owned by this struct: the destructor closes whatever stands here. A copy of the struct would
    // hold the same pointer and close it a second time, so handles stay where they are declared
    // and other code is given the raw pointer.
    Qel64_Intel64_Encoder *p_enc = nullptr;
    // There is no null check, and the destructor also runs when an open failed and left p_enc
    // null, so Close has to accept a null pointer.
    ~EncoderHandle() { Qel64_Intel64_Encoder_Close(p_enc); }
};

// Opens the encoder over the built-in table on the first call and hands out the same one
// afterwards; the static handle closes it at program exit. A failed open is recorded as a test
// failure and tried again on the next call, since p_enc is then still null. EXPECT_EQ is needed
// here because the ASSERT macros of GoogleTest return without a value, which a function with a
// return type does not allow.
Qel64_Intel64_Encoder *DefaultEncoder() {
    static EncoderHandle s_handle;
    if (s_handle.p_enc == nullptr) {
        EXPECT_EQ(Qel64_Intel64_Encoder_OpenDefault(&s_handle.p_enc), QEL64_ENC_OK);
    }
    return s_handle.p_enc;
}

// The outcome of one encode call, filled by EncodeText and EncodeOps. The bytes are held as a
// string so that they can be joined, cut with substr and passed to Hex; on a failed call they stay
// empty.
struct Encoded {
    // Starts at -1, which no test expects as a result, so an Encoded that was never filled in
    // shows up as a mismatch, for example a slot that a thread did not reach in EncoderThreads.
    int result = -1;
    std::string bytes;
    Qel64_Intel64_EncodeError error{};
};

// Sends one line to the text entry point and gathers code, bytes and error in one value. The line
// is passed as pointer and size, so embedded line ends reach the encoder as they are. The address
// is where the instruction is taken to stand; relative operands are measured from it, and 0 serves
// lines whose bytes do not depend on their place.
Encoded EncodeText(const Qel64_Intel64_Encoder *p_enc, const std::string &line, int64_t address = 0) {
    Encoded out;
    uint8_t bytes[QEL64_ENC_MAX_BYTES];
    int length = -1;
    out.result = Qel64_Intel64_Encoder_EncodeLine(p_enc, line.data(), line.size(), address, bytes, &length,
                                                  &out.error);
    // The length counts only when the result is 0, the value that stands for success here; on an
    // error zero bytes are copied, so the uninitialised buffer is never read.
    out.bytes.assign(reinterpret_cast<const char *>(bytes),
                     static_cast<size_t>(out.result == 0 ? length : 0));
    return out;
}

/* Each line encoded alone, and all of them by GNU as in one run; the
 * concatenation must be identical, and a difference is reported at the
 * first line whose bytes differ. */
void ExpectSameAsGnuAs(const Qel64_Intel64_Encoder *p_enc, const std::vector<std::string> &lines) {
    // Whatever this macro returns from is the helper, not the test that called it, so tests with
    // GNU as checks of their own repeat it in their body.
    QEL64_SKIP_WITHOUT_GNU_AS();
    std::string text, ours;
    std::vector<std::string> pieces;
    for (const std::string &line : lines) {
        // Each line is encoded at address 0, while GNU as places it after the lines before it.
        // Lists passed here therefore hold lines whose bytes are the same at any address; branches
        // to a number target are tested with fixed bytes in RelativeTargets instead.
        Encoded enc = EncodeText(p_enc, line);
        // A refused line is reported here and the loop goes on with an empty piece. The comparison
        // below then takes zero bytes for that line, and the next line that has bytes is the one
        // found to differ.
        EXPECT_EQ(enc.result, QEL64_ENC_OK) << line << ": " << enc.error.str_text;
        pieces.push_back(enc.bytes);
        ours += enc.bytes;
        text += line + "\n";
    }
    GnuAsResult as = GnuAs(text);
    ASSERT_TRUE(as.ok) << as.errors;
    size_t offset = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string theirs = as.bytes.substr(std::min(offset, as.bytes.size()), pieces[i].size());
        if (theirs != pieces[i]) {
            ADD_FAILURE() << lines[i] << ": qelasm " << Hex(pieces[i]) << ", GNU as " << Hex(theirs);
            // Stops at the first difference: once one line has another length than in GNU as, the
            // cuts after it fall in the wrong places and would report lines that are right.
            return;
        }
        offset += pieces[i].size();
    }
    // Catches what the loop cannot see: bytes that GNU as wrote after the last piece. Every piece
    // may match and the whole still differ in length.
    EXPECT_EQ(Hex(ours), Hex(as.bytes));
}

/* A table compiled by the project's compiler into a temporary database. */
struct FixtureEncoder {
    // Declared before the handle on purpose of order: members are destroyed in reverse, so the
    // encoder is closed before the directory object that holds its database file goes away.
    TempDir dir;
    EncoderHandle handle;
    // Writes the CSV text to a file, runs the table compiler on it and opens the resulting
    // database. Each step uses EXPECT, so after a failure the constructor still finishes and
    // handle.p_enc may be null; a test that cannot go on with that has to assert on the pointer
    // itself, as the long chain test does.
    explicit FixtureEncoder(const std::string &csv) {
        WriteFile(dir.Path("t.csv"), csv);
        RunResult run = RunCompiler({dir.Path("t.csv"), dir.Path("t.db")});
        // Both output streams of the compiler go into the message, since a mistake in a fixture
        // row is reported there and not by the encoder.
        EXPECT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_EQ(Qel64_Intel64_Encoder_OpenFile(&handle.p_enc, dir.Path("t.db").c_str()), QEL64_ENC_OK);
    }
};

} // namespace

/* ModRM and SIB: every special case, disp8 and disp32 at their edges. */
TEST(EncoderText, AddressingMatchesGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // The register numbers decide the special cases. The low bits of rsp and r12 mean "SIB
    // follows", so [rsp] is 8b 04 24; those of rbp and r13 without a displacement mean another
    // address form, so [rbp] is written with a zero disp8, 8b 45 00. [rbx + 127] takes disp8 (8b
    // 43 7f) and [rbx + 128] needs disp32 (8b 83 80 00 00 00). Overrides of ss and ds are tried on
    // several bases because the default segment is ss for rbp and rsp and ds for the others.
    ExpectSameAsGnuAs(DefaultEncoder(), {
                                            "mov rax, qword ptr [rbx + rcx*8 + 16]",
                                            "mov eax, dword ptr [rsp]",
                                            "mov eax, dword ptr [r12]",
                                            "mov eax, dword ptr [rbp]",
                                            "mov eax, dword ptr [r13]",
                                            "mov eax, dword ptr [rbp + r13*2]",
                                            "mov eax, dword ptr [r13 + rbp*1]",
                                            "mov eax, dword ptr [r12 + rbp]",
                                            "mov eax, dword ptr [rax*2]",
                                            "mov eax, dword ptr [r9*8 + 0x10]",
                                            "mov eax, dword ptr [0x1000]",
                                            "mov eax, dword ptr [-8]",
                                            "mov eax, dword ptr [rbx + 127]",
                                            "mov eax, dword ptr [rbx + 128]",
                                            "mov eax, dword ptr [rbx - 128]",
                                            "mov eax, dword ptr [rbx - 129]",
                                            "mov eax, dword ptr [rbx + 0x7fffffff]",
                                            "mov eax, dword ptr [rbx - 0x80000000]",
                                            "add r15, qword ptr [r12 + r13*4 - 0x80]",
                                            "add r15, qword ptr [r12 + r13*4 - 0x81]",
                                            "mov r8, qword ptr [r15 + r14*1]",
                                            "lea rdx, [rip + 0x20]",
                                            "lea rdx, [rip - 1]",
                                            "mov eax, dword ptr [rip]",
                                            "mov rax, qword ptr [eip + 8]",
                                            "mov eax, dword ptr [eax]",
                                            "lea eax, [ebx + ecx*4 + 3]",
                                            "mov eax, dword ptr [r8d]",
                                            "mov rax, qword ptr fs:0x28",
                                            "mov rax, qword ptr fs:[rax]",
                                            "mov rax, qword ptr gs:[r12 + 8]",
                                            "mov eax, dword ptr es:[rax]",
                                            "mov eax, dword ptr cs:[rax]",
                                            "mov eax, dword ptr ss:[rax]",
                                            "mov eax, dword ptr ds:[rax]",
                                            "mov eax, dword ptr ds:[rbp]",
                                            "mov eax, dword ptr ss:[rbp]",
                                            "mov eax, dword ptr ss:[r13]",
                                            "mov eax, dword ptr ds:[r13]",
                                            "mov eax, dword ptr ss:[rsp + 4]",
                                            "mov eax, dword ptr ds:[rsp + 4]",
                                            "mov eax, [0x80000000]",
                                            "mov al, [0x112233445566]",
                                            "mov qword ptr [0x1122334455667788], rax",
                                            /* rsp written second without a scale is the base */
                                            "mov eax, [rax + rsp]",
                                            "mov eax, [r12 + rsp]",
                                            "mov eax, [r13 + rsp + 8]",
                                            "mov eax, [eax + esp]",
                                        });
}

/* Immediates by size, the sign extension of imm8 and of the q forms, and
 * the fallback to the next form when a value does not fit. */
TEST(EncoderText, ImmediatesMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // The edges follow sign extension. add rax, 127 is 48 83 c0 7f, but 128 would read back as
    // -128 from one byte, so it takes the imm32 form. For a 32-bit operand 0xffffff80 is the same
    // value as -128 and fits the byte form, 83 c0 80, while 0xffffff7f does not. mov rax,
    // 0x7fffffff can use a sign-extended imm32; 0xffffffff would turn into -1 that way and needs
    // the imm64 form.
    ExpectSameAsGnuAs(DefaultEncoder(), {
                                            "add rax, 1",
                                            "add rax, 127",
                                            "add rax, 128",
                                            "add rax, -128",
                                            "add rax, -129",
                                            "add rax, 0x7fffffff",
                                            "add rax, -0x80000000",
                                            "add rax, 0xffffffffffffffff",
                                            "add eax, 0xffffffff",
                                            "add eax, 0xffffff80",
                                            "add eax, 0xffffff7f",
                                            "add ax, 0xffff",
                                            "add ax, 0x80",
                                            "add ax, -32768",
                                            "add al, 255",
                                            "add al, -128",
                                            "add bl, 0x80",
                                            "add r9, 5",
                                            "add r9d, 300",
                                            "mov rax, 0x7fffffff",
                                            "mov rax, 0xffffffff",
                                            "mov rax, -1",
                                            "mov rax, 0x123456789abcdef0",
                                            "mov r10, 0x80000000",
                                            "mov eax, 1",
                                            "mov r15d, 0xffffffff",
                                            "mov ax, 1",
                                            "mov al, 255",
                                            "mov cl, -1",
                                            "push 1",
                                            "push 127",
                                            "push 128",
                                            "push 0xff",
                                            "push -1",
                                            "push 0x7fffffff",
                                            "imul rax, rbx, 1000",
                                            "imul eax, dword ptr [rax], 3",
                                            "imul r8w, r9w, -2",
                                            "enter 16, 1",
                                            "enter 0xffff, 0xff",
                                            "ret 8",
                                            "ret 0xffff",
                                            "int 255",
                                            "in al, 255",
                                            "shl rax, 1",
                                            "shl rax, cl",
                                            "shl rax, 5",
                                            /* an imm8 outside the priority-60 forms is a byte */
                                            "shl eax, 200",
                                            "shl eax, -1",
                                            "bt rax, 255",
                                            "in eax, 200",
                                            "out 0xc1, ax",
                                            "pshufd xmm0, xmm1, 0xc8",
                                            "rol word ptr [rax], 0xff",
                                            "shld rax, rbx, 0xff",
                                            "pinsrw xmm0, eax, 0xff",
                                            "pextrw esi, mm6, 0xff",
                                            /* 0xff beside a wider operand does not fit 83 or 6b */
                                            "add eax, 0xff",
                                            "imul eax, ecx, 0xff",
                                            "test al, 1",
                                            "mov eax, 1+2",
                                            "mov eax, 10-20",
                                        });
}

/* REX: W from the form, R X B from the registers, a plain REX for the
 * new byte registers, and the high bytes without one. */
TEST(EncoderText, RegistersMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // The codes 4 to 7 name ah, ch, dh and bh without a REX prefix, and spl, bpl, sil and dil with
    // one. So mov sil, al is 40 88 c6 with a REX that sets no bit, and mov ah, bl is 88 dc and
    // must stay without it. Registers from 8 up need a REX bit in whichever field holds them.
    ExpectSameAsGnuAs(DefaultEncoder(), {
                                            "mov sil, al",
                                            "mov al, dil",
                                            "mov spl, bpl",
                                            "mov r8b, r15b",
                                            "add r12b, 1",
                                            "mov ah, bl",
                                            "mov bh, ch",
                                            "movzx eax, ah",
                                            "movzx r8d, al",
                                            "movzx eax, sil",
                                            "movsx rax, byte ptr [rax]",
                                            "movsxd rax, dword ptr [rdi]",
                                            "mov r8w, r9w",
                                            "mov r8d, r9d",
                                            "xchg rax, r8",
                                            "xchg eax, r9d",
                                            "bswap r9",
                                            "bswap eax",
                                            "push r12",
                                            "pop r15",
                                            "push rax",
                                            "setz al",
                                            "setz r9b",
                                            "setz sil",
                                            "cmovz eax, dword ptr [rdi + 4]",
                                            "call rax",
                                            "call r11",
                                            "jmp qword ptr [r8]",
                                            "test qword ptr [rax], rax",
                                            "xchg dword ptr [rax], eax",
                                            "mov ds, ax",
                                            "push fs",
                                            "pop gs",
                                            "in al, dx",
                                            "out dx, eax",
                                        });
}

/* Memory written without a size: implied when the other operands leave one
 * choice, or by the 64-bit default of push, pop, jmp and call. */
TEST(EncoderText, ImpliedMemorySizesMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // Here the other operand fixes the size, as ebx does in mov [rax], ebx, or the mnemonic has a
    // 64-bit default, as in push [rax]. lea is in the list because its memory operand is an
    // address and has no size that could be missing.
    ExpectSameAsGnuAs(DefaultEncoder(), {"push [rax]", "pop [rax]", "jmp [rax]", "call [rbx + 8]",
                                         "mov [rax], ebx", "mov rcx, [rdx]", "test [rax], eax",
                                         "imul eax, [rax], 3", "lea rax, [rax]", "xchg [rax], eax"});
    // In these lines more than one size would give a valid instruction: movzx eax, [rax] could
    // read one byte or two, and shl [rax], cl says nothing about the width. Picking one silently
    // would encode a guess, so SIZE_MISSING is required.
    for (const char *ambiguous : {"inc [rax]", "mov [rax], 1", "movzx eax, [rax]", "shl [rax], cl",
                                  "crc32 eax, [rax]", "movsx rax, [rax]"}) {
        Encoded enc = EncodeText(DefaultEncoder(), ambiguous);
        EXPECT_EQ(enc.result, QEL64_ENC_ERR_SIZE_MISSING) << ambiguous;
        // GNU as is run on each line alone, so that each refusal is proved by itself. In a joint
        // run one bad line would make the whole run fail and hide an accepted one.
        EXPECT_FALSE(GnuAs(ambiguous).ok) << ambiguous << " is accepted by GNU as";
    }
}

// String instructions can be written bare or with operands, and both spellings must give the same
// bytes as GNU as. The operands serve to state the size, the address size and the segment: movs
// byte ptr [edi], byte ptr [esi] is 67 a4. An override other than the default is tried on the rsi
// side alone, because the es segment of the rdi side cannot be overridden.
TEST(EncoderText, StringsAndPrefixesMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectSameAsGnuAs(DefaultEncoder(), {
                                            "rep movsb",
                                            "movsb",
                                            "movsq",
                                            "stosq",
                                            "lodsb",
                                            "movs byte ptr [rdi], byte ptr [rsi]",
                                            "movs byte ptr es:[rdi], byte ptr ds:[rsi]",
                                            "movs byte ptr [rdi], byte ptr fs:[rsi]",
                                            "movs qword ptr [rdi], qword ptr [rsi]",
                                            "movs byte ptr [edi], byte ptr [esi]",
                                            "stos dword ptr [rdi], eax",
                                            "stos dword ptr es:[rdi], eax",
                                            "rep stos qword ptr es:[rdi], rax",
                                            "stos byte ptr es:[edi], al",
                                            "scas al, byte ptr es:[rdi]",
                                            "cmps byte ptr fs:[rsi], byte ptr es:[rdi]",
                                            "movs word ptr es:[rdi], word ptr gs:[rsi]",
                                            "cmps byte ptr [rsi], byte ptr [rdi]",
                                            "ins word ptr es:[rdi], dx",
                                            "repne cmps qword ptr gs:[rsi], qword ptr es:[rdi]",
                                            "scas al, byte ptr [rdi]",
                                        });
}

// Case, tabs, extra spaces, a # comment and the order of the terms in an address must not change
// the bytes: [8*rcx+rbx] puts the scale first and [-4 + rbx] the displacement. The semicolon line
// is checked against fixed hex, 83 c0 01, since GNU as would assemble the second add as well.
TEST(EncoderText, CaseCommentsAndSpacing) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectSameAsGnuAs(DefaultEncoder(), {"MOV RAX, QWORD PTR [RBX+RCX*8+16]", "Add Eax,1",
                                         "  mov\teax , [ rbx + 4 ]  # comment", "nop", "lea rax, [8*rcx+rbx]",
                                         "mov eax, [4 + rbx]", "mov eax, [-4 + rbx]"});
    /* GNU as reads ';' as a statement separator; here it starts a comment */
    EXPECT_EQ(Hex(EncodeText(DefaultEncoder(), "add eax, 1 ; add eax, 2").bytes), "83c001");
}

/* The text entry takes one line: it may end in LF or CR LF, and any other
 * line end in it is refused at its column, comments included, instead of
 * the text after it being dropped. */
TEST(EncoderText, LineEndInsideTheTextIsRefused) {
    // One LF or CR LF is taken off the end first, and whatever line end is left is refused.
    // "nop\r\n" becomes "nop"; "nop\r\r\n" keeps a CR at column 4; "nop\n\n" keeps an LF there. A
    // CR alone at the end is not an accepted line end, so "nop\r" is refused too. Columns count
    // from 1: "mov eax, 1" has 10 characters, so the LF after it stands at 11.
    const struct {
        std::string line;
        int column; /* 0: encodes to hex */
        const char *hex;
    } cases[] = {
        {"mov eax, 1\nmov ebx, 2", 11, ""},
        {"push rax\npop rbx", 9, ""},
        {"nop\rnop", 4, ""},
        {"nop ; comment\nret", 14, ""},
        {"nop\r", 4, ""},
        {"nop\n\n", 4, ""},
        {"nop\n\r\n", 4, ""},
        {"\nnop", 1, ""},
        {"nop\r\r\n", 4, ""},
        {"nop\n", 0, "90"},
        {"nop\r\n", 0, "90"},
        {"ret ; comment\r\n", 0, "c3"},
    };
    for (const auto &c : cases) {
        // The line goes into the trace as hex because the characters under test would break up the
        // printed message and could not be told apart in it.
        SCOPED_TRACE(Hex(c.line));
        Encoded enc = EncodeText(DefaultEncoder(), c.line);
        if (c.column == 0) {
            EXPECT_EQ(enc.result, QEL64_ENC_OK) << enc.error.str_text;
            EXPECT_EQ(Hex(enc.bytes), c.hex);
            continue;
        }
        EXPECT_EQ(enc.result, QEL64_ENC_ERR_SYNTAX);
        // For a comment the column is still that of the line end, 14 in "nop ; comment\nret", so
        // comment text has to be scanned for line ends too and not skipped to the end of the
        // input.
        EXPECT_EQ(enc.error.i_column, c.column);
        EXPECT_STREQ(enc.error.str_text, "a line end inside the text: one line is encoded at a time");
        EXPECT_TRUE(enc.bytes.empty());
    }
}

/* The operand kinds beyond the general registers, in the shipped table:
 * xmm0-xmm15, mm0-mm7, st and st(i), control and debug registers, segment
 * registers, and every memory size word. */
TEST(EncoderText, TableOperandKindsMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // The same mnemonic often leads to different rows by operand class: pxor on mm registers is 0f
    // ef and on xmm registers 66 0f ef. fld st and fld st(0) are two spellings of one operand.
    // fstsw ax is fnstsw ax with the wait byte 9b in front. mov cr8, r9 needs both REX.R and
    // REX.B, 45 0f 22 c1, because the control register sits in the reg field and the general
    // register in rm.
    ExpectSameAsGnuAs(DefaultEncoder(), {
                                            "movaps xmm0, xmm15",
                                            "movaps xmm8, xmmword ptr [r9 + r10*2 - 0x80]",
                                            "movaps xmmword ptr [rsp], xmm7",
                                            "movdqa xmm1, xmmword ptr [rip + 0x100]",
                                            "addsd xmm9, qword ptr [rax]",
                                            "addss xmm2, dword ptr [r13]",
                                            "pxor xmm14, xmm3",
                                            "pshufd xmm1, xmm12, 0x1b",
                                            "pextrw eax, xmm9, 7",
                                            "cvtsi2sd xmm3, rax",
                                            "cvttsd2si r10d, xmm11",
                                            "movq xmm0, rax",
                                            "movq r9, xmm10",
                                            "movd xmm5, dword ptr [rbx]",
                                            "pxor mm0, mm7",
                                            "paddb mm3, qword ptr [r8 + 8]",
                                            "movq mm1, mmword ptr [rax]",
                                            "movd mm2, eax",
                                            "emms",
                                            "fld st(0)",
                                            "fld st",
                                            "fld st(7)",
                                            "fadd st, st(3)",
                                            "fadd st(3), st",
                                            "faddp st(1), st",
                                            "fxch st(2)",
                                            "fld tbyte ptr [rax]",
                                            "fstp tbyte ptr [r12 + 16]",
                                            "fld qword ptr [rbp]",
                                            "fild word ptr [rax]",
                                            "fstsw ax",
                                            "fnstsw ax",
                                            "fstcw word ptr [rsp]",
                                            "mov cr0, rax",
                                            "mov cr8, r9",
                                            "mov r10, cr3",
                                            "mov dr7, rax",
                                            "mov rbx, dr1",
                                            "mov ds, ax",
                                            "mov es, r8w",
                                            "mov ax, ss",
                                            "mov rax, fs",
                                            "mov word ptr [rax], gs",
                                            "push fs",
                                            "pop gs",
                                            "jmp fword ptr [rax]",
                                            "call fword ptr [r8]",
                                            "lgdt [rax]",
                                            "sidt [rbx + 2]",
                                            "fxsave [rax]",
                                            "lock cmpxchg16b xmmword ptr [rdi]",
                                            "movabs rax, 0x1122334455667788",
                                            "movabs al, byte ptr [0x1122334455667788]",
                                            "movabs eax, dword ptr fs:[0x10]",
                                            "nop word ptr cs:[rax + rax*1 + 0]",
                                            "endbr64",
                                        });
}

/* lock and the repeat prefixes stand before the mnemonic and are taken only
 * where the option column allows them: lock on a memory destination of the
 * forms that have the LOCK flag, rep on ins outs movs lods stos, repe and
 * repne on cmps and scas. */
TEST(EncoderText, LockAndRepeatFollowTheOptionColumn) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // lock goes before REX, so lock add qword ptr [rax], 1 is f0 48 83 00 01. repe and repz are
    // one prefix under two names, as are repne and repnz. rep has the same byte as repe, f3, but
    // is a word of its own here, and PrefixesTheFormDoesNotTakeAreRefused checks that the two are
    // not interchangeable.
    ExpectSameAsGnuAs(DefaultEncoder(), {
                                            "lock add qword ptr [rax], 1",
                                            "lock add word ptr fs:[rax], 1",
                                            "lock add dword ptr [r12 + 8], r9d",
                                            "lock xadd qword ptr [rax], rbx",
                                            "lock cmpxchg dword ptr [rdi], ecx",
                                            "lock inc byte ptr [rsi]",
                                            "lock bts qword ptr [rax], 3",
                                            "lock not qword ptr [rax]",
                                            "lock xchg qword ptr [rax], rcx",
                                            "rep movsb",
                                            "rep movsw",
                                            "rep stosq",
                                            "rep lodsd",
                                            "rep insb",
                                            "rep outsw",
                                            "repe cmpsb",
                                            "repz cmpsq",
                                            "repne scasb",
                                            "repnz scasw",
                                            "rep movs qword ptr [rdi], qword ptr [rsi]",
                                            "LOCK ADD QWORD PTR [RAX], 1",
                                        });
}

/* The compare pseudo-mnemonics (option 16): the predicate byte follows
 * ModRM, SIB and displacement. Every predicate and type with two registers
 * (REX.R and REX.B) and with memory of each ModRM and SIB case. */
TEST(EncoderText, ComparePredicatesAfterTheOperandsMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // Listed in the order of the predicate byte, from 0 for eq to 7 for ord. cmpleps xmm1, xmm2 is
    // thus 0f c2 ca 02, with the 02 after ModRM.
    const char *const predicates[] = {"eq", "lt", "le", "unord", "neq", "nlt", "nle", "ord"};
    // Each suffix is paired with the size word its memory operand needs: the packed types read 16
    // bytes, ss reads 4 and sd reads 8. A wrong word here would make the memory lines match no
    // form.
    const struct {
        const char *type, *size;
    } types[] = {{"ps", "xmmword"}, {"pd", "xmmword"}, {"ss", "dword"}, {"sd", "qword"}};
    // One address for each shape that changes what stands between the opcode and the predicate
    // byte: no displacement, SIB, a zero disp8, disp32, rip-relative, absolute with a segment, and
    // a 32-bit address with its 67 prefix.
    const char *const addresses[] = {
        "[rax]",     "[rsp]",        "[rbp]", "[r13 + 0x7f]", "[r12 + r9*8 - 0x80]", "[rip + 0x12345678]",
        "fs:[0x10]", "[eax + 0x100]"};
    std::vector<std::string> lines;
    // Runs on across the types and is not reset. There are eight predicates and eight addresses,
    // so every type meets every address once, and a given predicate gets the same address in each
    // type: eq takes [rax] four times.
    size_t i_address = 0;
    for (const auto &type : types)
        for (const char *predicate : predicates) {
            std::string mnemonic = std::string("cmp") + predicate + type.type;
            lines.push_back(mnemonic + " xmm1, xmm2");
            lines.push_back(mnemonic + " xmm9, xmm15");
            lines.push_back(mnemonic + " xmm3, " + type.size + " ptr " +
                            addresses[i_address++ % std::size(addresses)]);
        }
    // Memory without a size word: the packed compare has one memory size, so it is implied. The
    // next line repeats a compare in capitals, since the predicate is part of the mnemonic and
    // must be found in any case.
    lines.push_back("cmpeqps xmm0, [rax]");
    lines.push_back("CMPNLESD XMM3, XMM0");
    ExpectSameAsGnuAs(DefaultEncoder(), lines);
}

/* int 3 (option 32 IMPLIED_IMM): the one-byte breakpoint cc, as GNU as
 * writes it, for the value 3 however it is written; every other value is
 * cd ib. */
TEST(EncoderText, IntThreeIsTheBreakpointByteAsGnuAsWritesIt) {
    // The choice goes by value and not by spelling: 3, 0x3 and 1+2 all give the single byte cc,
    // and int3 is the mnemonic for the same byte. The neighbours make sure the short form does not
    // spread, with int 4 as cd 04. -1 is accepted as the byte ff, the same as 255.
    const struct {
        const char *text, *hex;
    } cases[] = {{"int 3", "cc"},   {"int 0x3", "cc"},    {"int 1+2", "cc"},   {"INT 3", "cc"},
                 {"int3", "cc"},    {"int 4", "cd04"},    {"int 255", "cdff"}, {"int 0", "cd00"},
                 {"int 1", "cd01"}, {"int 0x80", "cd80"}, {"int -1", "cdff"}};
    std::vector<std::string> lines;
    for (const auto &c : cases) {
        Encoded text = EncodeText(DefaultEncoder(), c.text);
        EXPECT_EQ(text.result, QEL64_ENC_OK) << c.text << ": " << text.error.str_text;
        EXPECT_EQ(Hex(text.bytes), c.hex) << c.text;
        // Collected for a second check of the same lines against GNU as, after the fixed bytes
        // have been compared.
        lines.push_back(c.text);
    }
    // One past the largest byte value. The immediate is refused and not cut to its low byte, which
    // would quietly give int 0.
    Encoded refused = EncodeText(DefaultEncoder(), "int 256");
    EXPECT_EQ(refused.result, QEL64_ENC_ERR_IMM_RANGE);
    EXPECT_STREQ(refused.error.str_text, "immediate out of range for int");
    // Placed after the checks with fixed bytes, which need no GNU as, so that these are made on a
    // machine without it too.
    QEL64_SKIP_WITHOUT_GNU_AS();
    ExpectSameAsGnuAs(DefaultEncoder(), lines);
}

/* 3DNow! (option 16): 0f 0f, ModRM, SIB and displacement, then the
 * opcode byte. */
TEST(EncoderText, ThreeDNowOpcodeByteAfterTheOperandsMatchesGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // The byte that selects the operation comes last, where an immediate would stand: pfadd mm0,
    // mm7 is 0f 0f c7 9e. The memory operands vary the length in between, with disp8, SIB,
    // rip-relative and absolute addresses. The last line leaves out the size, which mm
    // instructions with one memory form imply.
    ExpectSameAsGnuAs(DefaultEncoder(),
                      {"pfadd mm0, mm7", "pfmul mm3, qword ptr [rax + 8]",
                       "pswapd mm1, qword ptr [r12 + r9*4 - 0x80]", "pavgusb mm2, qword ptr [rip + 0x1000]",
                       "pi2fd mm4, qword ptr [rbp]", "pfrsqit1 mm5, qword ptr fs:[0x10]",
                       "pmulhrw mm6, [rsp]"});
}

/* The one-operand shifts and rotates are shifts by 1 (d0/d1), and nopw and
 * nopq the multi-byte nop; with one form each, an unsized memory operand
 * of nopw and nopq takes that form's size. */
TEST(EncoderText, OneOperandShiftsAndSuffixedNopsMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // Eight mnemonics times fourteen operands give 112 lines, and nine nop lines follow. The
    // operands cover each width in a register and in memory, with al, r9b, spl and ah for the
    // three REX situations of byte registers. shl eax is d1 e0, without the count byte that the
    // form with an immediate carries.
    std::vector<std::string> lines;
    for (const char *mnemonic : {"rol", "ror", "rcl", "rcr", "shl", "sal", "shr", "sar"})
        for (const char *operand :
             {"al", "r9b", "spl", "ah", "cx", "r15w", "edx", "r8d", "rax", "r12", "byte ptr [rax]",
              "word ptr [rsp + 8]", "dword ptr [r13]", "qword ptr [rip + 0x100]"})
            lines.push_back(std::string(mnemonic) + " " + operand);
    for (const char *line : {"nopw word ptr [rax + rax*1]", "nopw ax", "nopw r9w", "nopw [rax]",
                             "nopw word ptr cs:[rax + rax*1 + 0x0]", "nopq qword ptr [rax]", "nopq rax",
                             "nopq r15", "nopq [rbx + 0x10]"})
        lines.push_back(line);
    ExpectSameAsGnuAs(DefaultEncoder(), lines);
    /* GNU as: "ambiguous operand size", "incorrect register" */
    EXPECT_EQ(EncodeText(DefaultEncoder(), "shl [rax]").result, QEL64_ENC_ERR_SIZE_MISSING);
    // nopw has a 16-bit form alone, so a 32-bit register matches nothing; the suffix of the
    // mnemonic is not overruled by the operand. The next line is the same case for nopq with a
    // memory size that is written out.
    EXPECT_EQ(EncodeText(DefaultEncoder(), "nopw eax").result, QEL64_ENC_ERR_NO_FORM);
    EXPECT_EQ(EncodeText(DefaultEncoder(), "nopq dword ptr [rax]").result, QEL64_ENC_ERR_NO_FORM);
}

/* A prefix word alone on its line is its byte, as GNU as writes it; two
 * prefix words alone are no line (GNU as: "expecting lockable instruction
 * after lock"). */
TEST(EncoderText, PrefixWordAloneIsItsByte) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // The expected bytes are f0 for lock, f3 for rep, repe and repz, f2 for repne and repnz, 3e
    // for notrack, 66 for data16 and 67 for addr32. Spaces and a comment around the word do not
    // turn the line into an empty instruction.
    ExpectSameAsGnuAs(DefaultEncoder(), {"lock", "rep", "repe", "repz", "repne", "repnz", "notrack", "data16",
                                         "addr32", "LOCK", "  lock  # a comment"});
    // lock is taken as a prefix, and rep, with nothing after it, is then looked up as the
    // mnemonic. The error therefore points at rep in column 6 and not at the start of the line.
    Encoded enc = EncodeText(DefaultEncoder(), "lock rep");
    EXPECT_EQ(enc.result, QEL64_ENC_ERR_UNKNOWN_MNEMONIC);
    EXPECT_EQ(enc.error.i_column, 6);
}

/* data16 (66) and addr32 (67) as prefix words: 66 in the place of the
 * prefix column's byte (after a segment and 67, before f0 f3 f2 and REX),
 * 67 in its own place; beside a 32-bit address addr32 is that address's 67. */
TEST(EncoderText, Data16AndAddr32MatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // The prefix is added to the plain instruction and changes nothing else in it: data16 lea rdi,
    // [rip + 0x140530] is 66 48 8d 3d 30 05 14 00, still with REX.W and the full disp32.
    // Combinations with fs, lock, rep and notrack test the order of the prefix bytes. addr32 mov
    // eax, dword ptr [eax + ecx*2] holds one 67, because the 32-bit address already asks for it.
    ExpectSameAsGnuAs(DefaultEncoder(), {
                                            "data16 lea rdi, [rip + 0x140530]",
                                            "data16 mov eax, 1",
                                            "data16 lock add dword ptr [rax], 1",
                                            "data16 rep movsb",
                                            "data16 add qword ptr fs:[rax], 1",
                                            "data16 add qword ptr [eax], 1",
                                            "data16 notrack jmp rax",
                                            "data16 fstsw ax",
                                            "data16 fwait",
                                            "data16 popcnt eax, ecx",
                                            "data16 crc32 eax, byte ptr [rax]",
                                            "data16 push 1",
                                            "data16 ret 8",
                                            "data16 xchg rax, rax",
                                            "data16 nop",
                                            "addr32 data16 add eax, 1",
                                            "data16 addr32 nop",
                                            "addr32 nop",
                                            "addr32 mov eax, dword ptr [eax + ecx*2]",
                                            "addr32 lea rax, [eip + 0x10]",
                                            "addr32 lock add dword ptr fs:[eax], 1",
                                            "data16 lock add dword ptr fs:[eax], 1",
                                            "addr32 stosq",
                                            "addr32 rep stos qword ptr [rdi], rax",
                                            "addr32 movs byte ptr [edi], byte ptr [esi]",
                                            "addr32 pxor xmm0, xmm1",
                                            "addr32 push 1",
                                            "DATA16 LEA RDI, [RIP + 0x10]",
                                        });
}

/* Where GNU as refuses the prefix word, or writes other bytes than the
 * prefix before the plain instruction, the encoder refuses it. */
TEST(EncoderText, Data16AndAddr32AreRefusedWhereGnuAsDoesOtherwise) {
    // Two reasons for refusal recur. The instruction may already hold the byte, as mov ax, 1 holds
    // 66. Or the byte would select another instruction: 66 before movaps gives movapd, and 66
    // before the mm form of pxor gives the xmm form.
    struct Case {
        const char *line;
        // Goes into the failure message only. GNU as is not run in this test, so the text is a
        // record to compare with by hand, and the test needs no skip.
        const char *gnu_as; /* what GNU as does */
    } cases[] = {
        {"data16 mov ax, 1", "refuses: same type of prefix used twice"},
        {"data16 nop word ptr cs:[rax + rax*1 + 0x0]", "refuses: same type of prefix used twice"},
        {"data16 movaps xmm0, xmm1", "refuses: data size prefix invalid"},
        {"data16 pxor mm0, mm1", "refuses: data size prefix invalid"},
        {"data16 cmpeqps xmm0, xmm1", "refuses: data size prefix invalid"},
        {"data16 jmp 0x10", "writes a 16-bit offset (66 e9 rel16) or a short jump"},
        {"data16 call 0x10", "writes a 16-bit offset (66 e8 rel16)"},
        {"data16 push 0x12345", "writes a 16-bit immediate (66 68 45 23)"},
        {"addr32 lea rax, [rax]", "refuses: not a valid base/index expression"},
        {"addr32 lea rax, [rip + 0x10]", "refuses: not a valid base/index expression"},
        {"addr32 mov eax, dword ptr [0x10]", "takes the 32-bit moffs form, 67 a1"},
        {"addr32 jmp 0x10", "drops the prefix with a warning"},
        {"addr32 movs byte ptr [rdi], byte ptr [rsi]", "refuses: expected [edi]"},
    };
    for (const Case &c : cases) {
        Encoded enc = EncodeText(DefaultEncoder(), c.line);
        EXPECT_EQ(enc.result, QEL64_ENC_ERR_PREFIX) << c.line << " (GNU as " << c.gnu_as << ")";
        // The error points at the prefix word and not at the mnemonic or an operand, because
        // without that word the line would be accepted.
        EXPECT_EQ(enc.error.i_column, 1) << c.line;
    }
}

/* notrack (3e) on the near indirect branches, in the place of a segment
 * override: before 67 and 66, beside a ds override only. */
TEST(EncoderText, NotrackOnIndirectBranchesMatchesGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // 3e is also the byte of a ds override, which is why the two can stand together and share one
    // place before 67 and 66. notrack jmp rax is 3e ff e0. The memory targets include 32-bit
    // addresses, so that the order of 3e and 67 is checked.
    ExpectSameAsGnuAs(DefaultEncoder(), {
                                            "notrack jmp rax",
                                            "notrack jmp r8",
                                            "notrack call r11",
                                            "notrack call qword ptr [rax]",
                                            "notrack call qword ptr [r9 + 8]",
                                            "notrack jmp qword ptr [eax]",
                                            "notrack call qword ptr [r8d + 4]",
                                            "notrack jmp qword ptr ds:[rax]",
                                            "notrack jmp qword ptr ds:[rbp]",
                                            "notrack jmp word ptr [rax]",
                                            "notrack jmpq rax",
                                            "notrack callq qword ptr [rip + 0x10]",
                                            "NOTRACK JMP RAX",
                                        });
    // One line for each reason to refuse: a direct jump, an instruction that is no branch, an fs
    // override that needs the same place as 3e, a far call, and ret, which is no jmp or call.
    for (const char *line : {"notrack jmp 0x10", "notrack add rax, 1", "notrack jmp qword ptr fs:[rax]",
                             "notrack call fword ptr [rax]", "notrack ret"}) {
        Encoded enc = EncodeText(DefaultEncoder(), line);
        EXPECT_EQ(enc.result, QEL64_ENC_ERR_PREFIX) << line;
        EXPECT_EQ(enc.error.i_column, 1) << line;
    }
}

/* A prefix of one kind written twice is refused at the second word, as GNU
 * as refuses it ("same type of prefix used twice"). */
TEST(EncoderText, PrefixOfOneKindTwiceIsRefused) {
    // What counts is the kind of prefix, not the word or its byte: rep and repe clash, and so do
    // repne (f2) and repz (f3). The two words need not be neighbours: in addr32 data16 addr32 nop
    // the second addr32 is found at column 15, with data16 in between.
    struct Case {
        const char *line;
        int column;
    } cases[] = {
        {"lock lock add dword ptr [rax], 1", 6},
        {"rep rep movsb", 5},
        {"rep repe cmpsb", 5},
        {"repne repz scasb", 7},
        {"notrack notrack jmp rax", 9},
        {"data16 data16 lea rdi, [rip]", 8},
        {"addr32 data16 addr32 nop", 15},
    };
    for (const Case &c : cases) {
        Encoded enc = EncodeText(DefaultEncoder(), c.line);
        EXPECT_EQ(enc.result, QEL64_ENC_ERR_PREFIX) << c.line;
        EXPECT_EQ(enc.error.i_column, c.column) << c.line;
    }
}

// A known prefix before a known instruction is still refused when the matched form does not allow
// it. lock needs a memory destination, so lock inc eax fails although lock inc byte ptr [rsi] is
// accepted elsewhere. rep is refused on cmps and scas, and repe on movs, even though both words
// stand for f3. Leading spaces count in the column, hence 3 for the indented line.
TEST(EncoderText, PrefixesTheFormDoesNotTakeAreRefused) {
    struct Case {
        const char *line;
        int column;
    } cases[] = {
        {"lock add rax, 1", 1},
        {"lock mov qword ptr [rax], rbx", 1},
        {"  lock nop", 3},
        {"rep add rax, 1", 1},
        {"repe movsb", 1},
        {"repne stosq", 1},
        {"rep cmpsb", 1},
        {"rep scasb", 1},
        {"lock rep movsb", 1},
        {"lock inc eax", 1},
        {"lock cmpxchg ecx, ebx", 1},
    };
    for (const Case &c : cases) {
        Encoded enc = EncodeText(DefaultEncoder(), c.line);
        EXPECT_EQ(enc.result, QEL64_ENC_ERR_PREFIX) << c.line;
        EXPECT_EQ(enc.error.i_column, c.column) << c.line;
        // The message also holds the mnemonic, which differs from case to case, so only the fixed
        // part is searched for. The full text is compared once, in ErrorsCarryCodeColumnAndText.
        EXPECT_TRUE(std::strstr(enc.error.str_text, "prefix is not allowed") != nullptr)
            << enc.error.str_text;
    }
}

/* A size word without "ptr" ("qword [rax]") is a size here. GNU as reads
 * the word as its byte count added to the address (qword [rax] is
 * [rax + 8]), so these lines are compared with their "ptr" spelling. */
TEST(EncoderText, SizeWordWithoutPtr) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // The first spelling goes to the encoder and the second to GNU as. Giving GNU as the first one
    // would compare two different addresses: mov rax, qword [rax] is 48 8b 00 here and 48 8b 40 08
    // there.
    struct Case {
        const char *line;
        const char *with_ptr;
    } cases[] = {
        {"mov rax, qword [rax]", "mov rax, qword ptr [rax]"},
        {"inc byte [rbx + 4]", "inc byte ptr [rbx + 4]"},
        {"add word [r9], 1", "add word ptr [r9], 1"},
        {"movaps xmm0, xmmword [rsi]", "movaps xmm0, xmmword ptr [rsi]"},
        {"fld tbyte [rax]", "fld tbyte ptr [rax]"},
        {"mov eax, dword fs:[rax]", "mov eax, dword ptr fs:[rax]"},
    };
    for (const Case &c : cases) {
        Encoded enc = EncodeText(DefaultEncoder(), c.line);
        EXPECT_EQ(enc.result, QEL64_ENC_OK) << c.line << ": " << enc.error.str_text;
        GnuAsResult as = GnuAs(c.with_ptr);
        // Asserted, because the bytes of a failed run say nothing about the encoder.
        ASSERT_TRUE(as.ok) << as.errors;
        EXPECT_EQ(Hex(enc.bytes), Hex(as.bytes)) << c.line;
    }
    /* the GNU as reading of the same text, the one legitimate difference */
    EXPECT_EQ(Hex(GnuAs("mov rax, qword [rax]").bytes), "488b4008");
}

/* Relative operands are measured from the end of the instruction; a number
 * target is an address, and rel8 forms come first when they fit. */
TEST(EncoderText, RelativeTargets) {
    // A jump at 0x100 with a two-byte form ends at 0x102. Target 0x100 gives -2, or eb fe; 0x181
    // gives 0x7f, the largest rel8. Target 0x182 would need 0x80, so the five-byte form is taken
    // and the distance measured again from 0x105: 0x7d. Downwards, 0x82 gives -0x80 and still
    // fits, while 0x81 does not and becomes 0x81 - 0x105 = -0x84, or 7c ff ff ff.
    struct Case {
        const char *line;
        // The address of the first byte of the instruction. Its length has to be added before the
        // distance is taken, so the same target gives different distances for the short and the
        // long form.
        int64_t address;
        const char *hex;
    } cases[] = {
        {"jmp 0x100", 0x100, "ebfe"},       {"jmp 0x181", 0x100, "eb7f"},
        {"jmp 0x182", 0x100, "e97d000000"}, {"jmp 0x82", 0x100, "eb80"},
        {"jmp 0x81", 0x100, "e97cffffff"},  {"jz 0x10", 0, "740e"},
        {"jz 0x1000", 0, "0f84fa0f0000"},   {"call 0", 0x10, "e8ebffffff"},
        {"loop 0", 0x10, "e2ee"},           {"jrcxz 0x10", 0, "e30e"},
    };
    for (const Case &c : cases) {
        Encoded enc = EncodeText(DefaultEncoder(), c.line, c.address);
        EXPECT_EQ(enc.result, QEL64_ENC_OK) << c.line << ": " << enc.error.str_text;
        EXPECT_EQ(Hex(enc.bytes), c.hex) << c.line;
    }
    // loop has a rel8 form and no longer one to fall back to. The distance is 0x1000 - 2 = 0xffe,
    // far over 127, so the range error is reported where jmp would have switched forms.
    Encoded far = EncodeText(DefaultEncoder(), "loop 0x1000", 0);
    EXPECT_EQ(far.result, QEL64_ENC_ERR_REL_RANGE);
}

/* Every error: its code, the column it points at and its text. */
TEST(EncoderText, ErrorsCarryCodeColumnAndText) {
    // The column depends on what the error is about. When no form matches, it is the mnemonic, at
    // 3 after two spaces; for an immediate or an address it is the operand; for a scale it is the
    // number itself, 21 in [rbx + rcx*3]. A missing piece at the end is reported one past the last
    // character: "mov eax," has 8 characters and gives 9, and an empty line gives 1.
    struct Case {
        const char *line;
        int code;
        int column;
        // Compared in full, so a changed wording has to be changed here as well. Messages that
        // name operands use their kinds, such as (r64, m8), and not the text that was written.
        const char *text;
    } cases[] = {
        {"frob rax", QEL64_ENC_ERR_UNKNOWN_MNEMONIC, 1, "unknown mnemonic 'frob'"},
        {"  add rax, byte ptr [rbx]", QEL64_ENC_ERR_NO_FORM, 3, "no form of add takes (r64, m8)"},
        {"add xmm0, eax", QEL64_ENC_ERR_NO_FORM, 1, "no form of add takes (xmm, r32)"},
        {"add al, 256", QEL64_ENC_ERR_IMM_RANGE, 9, "immediate out of range for add"},
        {"add rax, 0x80000000", QEL64_ENC_ERR_IMM_RANGE, 10, "immediate out of range for add"},
        {"mov rax, [rbx + rcx*3]", QEL64_ENC_ERR_SCALE, 21, "invalid scale 3: the scale is 1, 2, 4 or 8"},
        {"mov rax, [3*rcx]", QEL64_ENC_ERR_SCALE, 11, "invalid scale 3: the scale is 1, 2, 4 or 8"},
        {"mov ah, r8b", QEL64_ENC_ERR_REX_REGISTER, 5,
         "ah, ch, dh and bh cannot be used in an instruction that needs a REX prefix"},
        {"movzx r8d, ah", QEL64_ENC_ERR_REX_REGISTER, 12,
         "ah, ch, dh and bh cannot be used in an instruction that needs a REX prefix"},
        {"mov ah, sil", QEL64_ENC_ERR_REX_REGISTER, 5,
         "ah, ch, dh and bh cannot be used in an instruction that needs a REX prefix"},
        {"mov eax, [rbx + 0x80000000]", QEL64_ENC_ERR_DISP_RANGE, 10,
         "displacement out of range: it must fit 32 bits"},
        {"add eax, [0x100000000]", QEL64_ENC_ERR_DISP_RANGE, 10,
         "displacement out of range: it must fit 32 bits"},
        {"mov rax, [rsp*2]", QEL64_ENC_ERR_ADDRESS, 10, "rsp cannot be an index register"},
        {"mov rax, [rax + rsp*1]", QEL64_ENC_ERR_ADDRESS, 10, "rsp cannot be an index register"},
        {"mov rax, [rsp + rsp]", QEL64_ENC_ERR_ADDRESS, 10, "rsp cannot be an index register"},
        {"mov rax, [rax + ebx]", QEL64_ENC_ERR_ADDRESS, 10, "base and index registers of different sizes"},
        {"mov rax, [rip + rax]", QEL64_ENC_ERR_ADDRESS, 10, "rip-relative addresses take no index"},
        {"mov rax, [rax + rip]", QEL64_ENC_ERR_ADDRESS, 17, "rip must be the only register of an address"},
        {"mov rax, [bx]", QEL64_ENC_ERR_ADDRESS, 11, "16-bit addresses cannot be encoded in 64-bit mode"},
        {"mov rax, [rbx - rcx]", QEL64_ENC_ERR_ADDRESS, 17, "a register cannot be subtracted"},
        {"lock add rax, 1", QEL64_ENC_ERR_PREFIX, 1,
         "this prefix is not allowed with add and these operands"},
        {"inc [rax]", QEL64_ENC_ERR_SIZE_MISSING, 5,
         "ambiguous operand size for inc: write byte ptr, word ptr, ..."},
        {"jmp label", QEL64_ENC_ERR_LABEL, 5,
         "labels are resolved by the file assembler (qelasm), not in one line"},
        {"mov rax, [rbx + label]", QEL64_ENC_ERR_LABEL, 10, "a label in an address needs rip: [rip + label]"},
        {"mov eax, 010", QEL64_ENC_ERR_SYNTAX, 10,
         "a number with a leading 0 is octal to GNU as: write it in decimal or 0x hex"},
        {"mov eax, 0x", QEL64_ENC_ERR_SYNTAX, 10, "hex digits expected after 0x"},
        {"mov rax, 0x10000000000000000", QEL64_ENC_ERR_SYNTAX, 10, "number does not fit 64 bits"},
        {"mov rax, 18446744073709551616", QEL64_ENC_ERR_SYNTAX, 10, "number does not fit 64 bits"},
        {"mov eax ebx", QEL64_ENC_ERR_SYNTAX, 9, "',' or end of line expected"},
        {"mov eax, [rbx", QEL64_ENC_ERR_SYNTAX, 14, "'+', '-' or ']' expected"},
        {"mov eax,", QEL64_ENC_ERR_SYNTAX, 9, "operand expected"},
        {"", QEL64_ENC_ERR_SYNTAX, 1, "mnemonic expected"},
        {"add eax, ebx, ecx, edx", QEL64_ENC_ERR_SYNTAX, 19, "more than three operands"},
        {"mov rax, rip", QEL64_ENC_ERR_SYNTAX, 10, "rip is only a memory base"},
    };
    for (const Case &c : cases) {
        Encoded enc = EncodeText(DefaultEncoder(), c.line);
        EXPECT_EQ(enc.result, c.code) << c.line;
        // The code is delivered twice, as the return value and inside the error struct, and the
        // two must agree for callers that pass on the struct alone.
        EXPECT_EQ(enc.error.i_code, c.code) << c.line;
        EXPECT_EQ(enc.error.i_column, c.column) << c.line;
        EXPECT_STREQ(enc.error.str_text, c.text) << c.line;
        EXPECT_TRUE(enc.bytes.empty()) << c.line;
    }
}

/* ---- Structured entry point ---------------------------------------------- */

namespace {

// Counterpart of EncodeText for the structured entry point: looks up the mnemonic, then encodes
// with the handle found. If the lookup fails, the function returns at once with that code, and the
// error struct stays zeroed because FindMnemonic is not given one. The prefixes are a set of
// QEL64_PREFIX flags joined with or. The encoder is the shared default one, so fixture tables call
// the entry point directly.
Encoded EncodeOps(const char *mnemonic, std::vector<Qel64_Intel64_Operand> ops, int64_t address = 0,
                  int prefixes = 0) {
    Encoded out;
    int handle = -1;
    out.result = Qel64_Intel64_Encoder_FindMnemonic(DefaultEncoder(), mnemonic, &handle);
    // Without this return the encode call would run with a handle that names no mnemonic, and its
    // result would cover up the one from the lookup.
    if (out.result != QEL64_ENC_OK)
        return out;
    uint8_t bytes[QEL64_ENC_MAX_BYTES];
    int length = -1;
    out.result =
        Qel64_Intel64_Encoder_Encode(DefaultEncoder(), handle, prefixes, ops.data(),
                                     static_cast<int>(ops.size()), address, 0, bytes, &length, &out.error);
    out.bytes.assign(reinterpret_cast<const char *>(bytes),
                     static_cast<size_t>(out.result == 0 ? length : 0));
    return out;
}

// A register is its class and its hardware number within the class, so rbx is 3 and rcx is 1. r12
// and r13 are here because their low three bits equal those of rsp and rbp, which need special
// ModRM forms as a base. Segment 4 is fs.
const uint16_t RAX = QEL64_REG(QEL64_RC_GPR64, 0), RBX = QEL64_REG(QEL64_RC_GPR64, 3),
               RCX = QEL64_REG(QEL64_RC_GPR64, 1), R12 = QEL64_REG(QEL64_RC_GPR64, 12),
               R13 = QEL64_REG(QEL64_RC_GPR64, 13), RIP = QEL64_REG(QEL64_RC_RIP, 0),
               FS = QEL64_REG(QEL64_RC_SEG, 4);

} // namespace

/* The structured operands give the same bytes as the text. */
TEST(EncoderStructured, SameBytesAsTheText) {
    // Mem takes the size in bytes, then base, index, scale and displacement, and an optional
    // segment: Mem(8, RBX, RCX, 8, 16) is qword ptr [rbx + rcx*8 + 16]. lea passes size 0, as its
    // operand has none. In the byte classes the number is the hardware code, so GPR8 6 is sil and
    // GPR8H 4 is ah, which keeps the two meanings of one code apart.
    struct Case {
        const char *mnemonic;
        std::vector<Qel64_Intel64_Operand> ops;
        const char *text;
    } cases[] = {
        {"mov", {Reg(QEL64_RC_GPR64, 0), Mem(8, RBX, RCX, 8, 16)}, "mov rax, qword ptr [rbx + rcx*8 + 16]"},
        {"add", {Mem(4, R12, QEL64_REG_NONE, 0, 0), Imm(-1)}, "add dword ptr [r12], -1"},
        {"add", {Reg(QEL64_RC_GPR64, 9), Imm(0x12345)}, "add r9, 0x12345"},
        {"lea", {Reg(QEL64_RC_GPR64, 2), Mem(0, RIP, QEL64_REG_NONE, 0, 0x20)}, "lea rdx, [rip + 0x20]"},
        {"mov",
         {Reg(QEL64_RC_GPR64, 0), Mem(8, QEL64_REG_NONE, QEL64_REG_NONE, 0, 0x28, FS)},
         "mov rax, qword ptr fs:0x28"},
        {"push", {Reg(QEL64_RC_GPR64, 13)}, "push r13"},
        {"push", {Imm(100)}, "push 100"},
        {"mov", {Mem(1, R13, RAX, 2, 0), Reg(QEL64_RC_GPR8, 6)}, "mov byte ptr [r13 + rax*2], sil"},
        {"movzx", {Reg(QEL64_RC_GPR32, 0), Reg(QEL64_RC_GPR8H, 4)}, "movzx eax, ah"},
        {"int", {Imm(3)}, "int 3"},
        {"int", {Imm(4)}, "int 4"},
    };
    for (const Case &c : cases) {
        Encoded structured = EncodeOps(c.mnemonic, c.ops);
        Encoded text = EncodeText(DefaultEncoder(), c.text);
        EXPECT_EQ(structured.result, QEL64_ENC_OK) << c.text << ": " << structured.error.str_text;
        EXPECT_EQ(Hex(structured.bytes), Hex(text.bytes)) << c.text;
        // Two failed calls would both give empty strings and pass the comparison above; this line
        // makes sure there are bytes to compare.
        EXPECT_FALSE(structured.bytes.empty()) << c.text;
    }
}

/* The structured int with the immediate 3 is cc (test_encpath holds the
 * full match to the same bytes, 3 is in its pool); 4 and 255 are cd ib. */
TEST(EncoderStructured, IntThreeIsTheBreakpointByte) {
    // The same choice by value as in the text entry point: 3 gives cc and its neighbours cd ib. -1
    // and 255 end in the same byte, ff.
    const struct {
        int64_t value;
        const char *hex;
    } cases[] = {{3, "cc"}, {4, "cd04"}, {255, "cdff"}, {-1, "cdff"}, {0, "cd00"}};
    for (const auto &c : cases) {
        Encoded structured = EncodeOps("int", {Imm(c.value)});
        EXPECT_EQ(structured.result, QEL64_ENC_OK) << c.value;
        EXPECT_EQ(Hex(structured.bytes), c.hex) << c.value;
    }
    // Refused here as well, although the value arrives as a 64-bit integer and no parser has
    // looked at it: the range check belongs to the encoding and not to the reading of the text.
    Encoded refused = EncodeOps("int", {Imm(256)});
    EXPECT_EQ(refused.result, QEL64_ENC_ERR_IMM_RANGE);
}

/* The structured entry point takes every register class and memory size
 * the text does, and the written prefixes as flags. */
TEST(EncoderStructured, EveryOperandKindAsTheText) {
    // R8 and R9D add a base that needs a REX bit and one that needs the 67 prefix. RDI and RSI are
    // the fixed address registers of the string instructions.
    const uint16_t R8 = QEL64_REG(QEL64_RC_GPR64, 8), R9D = QEL64_REG(QEL64_RC_GPR32, 9),
                   RDI = QEL64_REG(QEL64_RC_GPR64, 7), RSI = QEL64_REG(QEL64_RC_GPR64, 6);
    struct Case {
        const char *mnemonic;
        // The prefix words of the text line as flags. A set has no order, so the order of the
        // bytes is up to the encoder: ADDR32 with REP must still give what addr32 rep stos gives.
        int prefixes;
        std::vector<Qel64_Intel64_Operand> ops;
        // Need not be spelled like the operands, as long as it means the same bytes: movs with two
        // memory operands of size 1 is compared with the bare rep movsb. Sizes 6, 10 and 16 stand
        // for fword, tbyte and xmmword.
        const char *text;
    } cases[] = {
        {"movaps",
         0,
         {Reg(QEL64_RC_XMM, 9), Mem(16, R8, RCX, 4, -0x80)},
         "movaps xmm9, xmmword ptr [r8 + rcx*4 - 0x80]"},
        {"addsd", 0, {Reg(QEL64_RC_XMM, 15), Reg(QEL64_RC_XMM, 0)}, "addsd xmm15, xmm0"},
        {"paddb",
         0,
         {Reg(QEL64_RC_MMX, 3), Mem(8, RAX, QEL64_REG_NONE, 0, 8)},
         "paddb mm3, qword ptr [rax + 8]"},
        {"fadd", 0, {Reg(QEL64_RC_ST, 0), Reg(QEL64_RC_ST, 5)}, "fadd st, st(5)"},
        {"fld", 0, {Mem(10, R12, QEL64_REG_NONE, 0, 0)}, "fld tbyte ptr [r12]"},
        {"mov", 0, {Reg(QEL64_RC_CR, 8), Reg(QEL64_RC_GPR64, 1)}, "mov cr8, rcx"},
        {"mov", 0, {Reg(QEL64_RC_GPR64, 11), Reg(QEL64_RC_DR, 6)}, "mov r11, dr6"},
        {"mov", 0, {Reg(QEL64_RC_SEG, 5), Reg(QEL64_RC_GPR16, 0)}, "mov gs, ax"},
        {"mov", 0, {Mem(2, RBX, QEL64_REG_NONE, 0, 0), Reg(QEL64_RC_SEG, 4)}, "mov word ptr [rbx], fs"},
        {"jmp", 0, {Mem(6, RAX, QEL64_REG_NONE, 0, 0)}, "jmp fword ptr [rax]"},
        {"mov", 0, {Reg(QEL64_RC_GPR32, 0), Mem(4, R9D, QEL64_REG_NONE, 0, 0)}, "mov eax, dword ptr [r9d]"},
        {"add",
         QEL64_PREFIX_LOCK,
         {Mem(8, RAX, QEL64_REG_NONE, 0, 0), Imm(1)},
         "lock add qword ptr [rax], 1"},
        {"movs",
         QEL64_PREFIX_REP,
         {Mem(1, RDI, QEL64_REG_NONE, 0, 0), Mem(1, RSI, QEL64_REG_NONE, 0, 0)},
         "rep movsb"},
        {"scasb", QEL64_PREFIX_REPNE, {}, "repne scasb"},
        {"jmp", QEL64_PREFIX_NOTRACK, {Reg(QEL64_RC_GPR64, 0)}, "notrack jmp rax"},
        {"lea",
         QEL64_PREFIX_DATA16,
         {Reg(QEL64_RC_GPR64, 7), Mem(0, RIP, QEL64_REG_NONE, 0, 0x10)},
         "data16 lea rdi, [rip + 0x10]"},
        {"stos",
         QEL64_PREFIX_ADDR32 | QEL64_PREFIX_REP,
         {Mem(8, RDI, QEL64_REG_NONE, 0, 0), Reg(QEL64_RC_GPR64, 0)},
         "addr32 rep stos qword ptr [rdi], rax"},
        {"mov",
         QEL64_PREFIX_ADDR32 | QEL64_PREFIX_DATA16,
         {Reg(QEL64_RC_GPR32, 0), Mem(4, R9D, QEL64_REG_NONE, 0, 0)},
         "addr32 data16 mov eax, dword ptr [r9d]"},
    };
    for (const Case &c : cases) {
        Encoded structured = EncodeOps(c.mnemonic, c.ops, 0, c.prefixes);
        Encoded text = EncodeText(DefaultEncoder(), c.text);
        EXPECT_EQ(structured.result, QEL64_ENC_OK) << c.text << ": " << structured.error.str_text;
        EXPECT_EQ(text.result, QEL64_ENC_OK) << c.text << ": " << text.error.str_text;
        EXPECT_EQ(Hex(structured.bytes), Hex(text.bytes)) << c.text;
        EXPECT_FALSE(structured.bytes.empty()) << c.text;
    }
    // The rules for prefixes hold for flags as for words. lock is refused because the destination
    // is a register, data16 because mov ax, 1 already has its 66, and addr32 because rdi is a
    // 64-bit base.
    Encoded refused = EncodeOps("add", {Reg(QEL64_RC_GPR64, 0), Imm(1)}, 0, QEL64_PREFIX_LOCK);
    EXPECT_EQ(refused.result, QEL64_ENC_ERR_PREFIX);
    refused = EncodeOps("mov", {Reg(QEL64_RC_GPR16, 0), Imm(1)}, 0, QEL64_PREFIX_DATA16);
    EXPECT_EQ(refused.result, QEL64_ENC_ERR_PREFIX);
    refused =
        EncodeOps("lea", {Reg(QEL64_RC_GPR64, 0), Mem(0, RDI, QEL64_REG_NONE, 0, 0)}, 0, QEL64_PREFIX_ADDR32);
    EXPECT_EQ(refused.result, QEL64_ENC_ERR_PREFIX);
    // r8b needs a REX prefix, and with one the code of ah would mean spl. Operand 0 is blamed,
    // counting from zero, which is ah and not the register that brought in the REX.
    refused = EncodeOps("mov", {Reg(QEL64_RC_GPR8H, 4), Reg(QEL64_RC_GPR8, 8)});
    EXPECT_EQ(refused.result, QEL64_ENC_ERR_REX_REGISTER);
    EXPECT_EQ(refused.error.i_operand, 0);
}

// Targets given as absolute addresses, which the encoder turns into distances once it knows the
// length of the instruction. The expected bytes are fixed, so GNU as is not needed.
TEST(EncoderStructured, RelativeAndRipTargets) {
    Qel64_Intel64_Operand rel{};
    rel.b_kind = QEL64_OPERAND_REL;
    rel.i_value = 0x1000;
    // The short jump starts at 0xffe and ends at 0x1000, exactly on its target, so the distance is
    // 0. From address 0 the same target is too far for rel8; the five-byte form leaves 0x1000 - 5
    // = 0xffb, written as fb 0f 00 00.
    EXPECT_EQ(Hex(EncodeOps("jmp", {rel}, 0x1000 - 2).bytes), "eb00");
    EXPECT_EQ(Hex(EncodeOps("jmp", {rel}, 0).bytes), "e9fb0f0000");
    Qel64_Intel64_Operand target = Mem(8, RIP, QEL64_REG_NONE, 0, 0x1000);
    // With this flag the displacement field holds the address to reach. Without it the number is
    // written as it is, as for lea rdx, [rip + 0x20] in SameBytesAsTheText.
    target.b_flags = QEL64_MEMF_RIP_TARGET;
    /* 48 8b 05 disp32: 7 bytes, so the displacement is 0x1000 - 7 */
    EXPECT_EQ(Hex(EncodeOps("mov", {Reg(QEL64_RC_GPR64, 0), target}, 0).bytes), "488b05f90f0000");
}

TEST(EncoderStructured, MalformedOperandsAreRefused) {
    // Operands that no text line can produce or that break a rule of addresses: a register number
    // past the class, a high byte with number 0, class 0, scale 3, rsp (number 4) as index, an xmm
    // base, and a general register in the segment place. Each has to be caught before it is used
    // to build bytes.
    struct Case {
        std::vector<Qel64_Intel64_Operand> ops;
        int code;
        // Counted from zero. The first three cases blame the register operand at 0, the rest the
        // memory operand at 1.
        int operand;
    } cases[] = {
        {{Reg(QEL64_RC_GPR64, 16), Imm(1)}, QEL64_ENC_ERR_OPERAND, 0},
        {{Reg(QEL64_RC_GPR8H, 0), Imm(1)}, QEL64_ENC_ERR_OPERAND, 0},
        {{Reg(0, 0), Imm(1)}, QEL64_ENC_ERR_OPERAND, 0},
        {{Reg(QEL64_RC_GPR64, 0), Mem(8, RAX, RCX, 3, 0)}, QEL64_ENC_ERR_SCALE, 1},
        {{Reg(QEL64_RC_GPR64, 0), Mem(8, RAX, QEL64_REG(QEL64_RC_GPR64, 4), 1, 0)}, QEL64_ENC_ERR_ADDRESS, 1},
        {{Reg(QEL64_RC_GPR64, 0), Mem(8, QEL64_REG(QEL64_RC_XMM, 0), QEL64_REG_NONE, 1, 0)},
         QEL64_ENC_ERR_ADDRESS,
         1},
        {{Reg(QEL64_RC_GPR64, 0), Mem(8, RAX, QEL64_REG_NONE, 1, 0, RAX)}, QEL64_ENC_ERR_OPERAND, 1},
    };
    for (const Case &c : cases) {
        Encoded enc = EncodeOps("add", c.ops);
        EXPECT_EQ(enc.result, c.code);
        EXPECT_EQ(enc.error.i_operand, c.operand);
        // Columns start at 1 in text, so 0 says that there is no text to point into; i_operand
        // takes that role here.
        EXPECT_EQ(enc.error.i_column, 0);
        EXPECT_NE(enc.error.str_text[0], '\0');
    }
    int handle = -1;
    EXPECT_EQ(Qel64_Intel64_Encoder_FindMnemonic(DefaultEncoder(), "nosuch", &handle),
              QEL64_ENC_ERR_UNKNOWN_MNEMONIC);
    // Names are found in any case. The handle from this call is also the valid one that the
    // operand count check below needs, so this lookup has to stay before it.
    EXPECT_EQ(Qel64_Intel64_Encoder_FindMnemonic(DefaultEncoder(), "MOV", &handle), QEL64_ENC_OK);
    uint8_t bytes[QEL64_ENC_MAX_BYTES];
    int length = 0;
    // A handle of -1 is answered with an error and not used as an index. The error pointer is null
    // in this call and the next, so the struct has to be optional.
    EXPECT_EQ(
        Qel64_Intel64_Encoder_Encode(DefaultEncoder(), -1, 0, nullptr, 0, 0, 0, bytes, &length, nullptr),
        QEL64_ENC_ERR_UNKNOWN_MNEMONIC);
    // Four operands are more than an instruction takes. The operand pointer is null, so the count
    // has to be refused before the array is read.
    EXPECT_EQ(
        Qel64_Intel64_Encoder_Encode(DefaultEncoder(), handle, 0, nullptr, 4, 0, 0, bytes, &length, nullptr),
        QEL64_ENC_ERR_OPERAND);
}

TEST(EncoderOpen, BadDatabasesAreRefused) {
    // Starts as a value that is not null, so the check after the failed open proves that OpenFile
    // itself clears the pointer. A caller may then pass it on to Close without looking at the
    // result.
    Qel64_Intel64_Encoder *p_enc = reinterpret_cast<Qel64_Intel64_Encoder *>(1);
    EXPECT_EQ(Qel64_Intel64_Encoder_OpenFile(&p_enc, "/nonexistent/db"), QEL64_ENC_ERR_DATABASE);
    EXPECT_EQ(p_enc, nullptr);
    const char junk[] = "not a database";
    // Data far too short and of the wrong kind: sizeof counts the closing zero too, 15 bytes in
    // all.
    EXPECT_EQ(Qel64_Intel64_Encoder_OpenMemory(&p_enc, junk, sizeof junk), QEL64_ENC_ERR_DATABASE);
    size_t size = 0;
    const uint8_t *db = Qel64_Intel64_DefaultDatabase(&size);
    // Makes sure the database is long enough before a byte at a fixed offset is overwritten in the
    // copy made from it.
    ASSERT_GT(size, 315u);
    /* one flipped link makes the full check fail */
    std::string broken(reinterpret_cast<const char *>(db), size);
    // The change is made in a copy, since the built-in database is constant and is used by the
    // other tests. The size stays the same, so the refusal has to come from the content.
    broken[39 + 62] = 0x7f;
    EXPECT_EQ(Qel64_Intel64_Encoder_OpenMemory(&p_enc, broken.data(), broken.size()), QEL64_ENC_ERR_DATABASE);
    // The general text for a code, without the details that an error struct carries: here the
    // scale message does not name the number written. An unknown code gives a text as well, so the
    // result can be printed unchecked.
    EXPECT_STREQ(Qel64_Intel64_Encoder_ResultText(QEL64_ENC_ERR_SCALE), "invalid scale");
    EXPECT_STREQ(Qel64_Intel64_Encoder_ResultText(999), "unknown result code");
}

/* The embedded database is the shipped table as the compiler builds it. */
TEST(EncoderOpen, DefaultDatabaseIsTheCompiledTable) {
    // Compiles the CSV of the source tree again and compares the file with the embedded bytes.
    // After a change to the table or to the compiler's output the embedded copy has to be built
    // anew, or this comparison fails.
    TempDir dir;
    RunResult run = RunCompiler({std::string(QEL64_SOURCE_DIR) + "/tables/intel64.csv", dir.Path("t.db")});
    // Asserted, because without a finished compiler run there is no file worth reading in the last
    // line.
    ASSERT_EQ(run.status, 0) << run.err;
    size_t size = 0;
    const uint8_t *db = Qel64_Intel64_DefaultDatabase(&size);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(db), size), ReadFile(dir.Path("t.db")));
}

/* The built-in table passes the reader's full check, which its open skips;
 * the index built without the check finds every mnemonic as the checked
 * open's does. */
TEST(EncoderOpen, BuiltInTableIsSoundAndIndexedAsAnyOther) {
    // Opens the same bytes in three ways: with the plain reader for its full check, with the
    // encoder's OpenMemory, which checks them, and through DefaultEncoder. The last two must agree
    // on the handle of each mnemonic, so the index may not depend on whether the check was made.
    size_t size = 0;
    const uint8_t *db = Qel64_Intel64_DefaultDatabase(&size);
    Qel64_Intel64db_Reader reader{};
    ASSERT_EQ(Qel64_Intel64_DBReader_OpenMemory(&reader, db, size), QEL64_DBREADER_OK);
    Qel64_Intel64db_CheckReport report{};
    EXPECT_EQ(Qel64_Intel64_DBReader_Check(&reader, &report), QEL64_DBREADER_OK);
    EncoderHandle checked;
    ASSERT_EQ(Qel64_Intel64_Encoder_OpenMemory(&checked.p_enc, db, size), QEL64_ENC_OK);
    // Goes by record and not by name, so a mnemonic with several forms is looked up several times;
    // that costs a little time and needs no list of names.
    for (int i = 0; i < reader.i_records; i++) {
        Qel64_Intel64db_FileRecord rec;
        ASSERT_EQ(Qel64_Intel64_DBReader_GetRecord(&reader, i, &rec), QEL64_DBREADER_OK);
        // The name field has a fixed size and need not end in a zero when the name fills it, so
        // the length is bounded by the field before a string is made.
        std::string name(rec.str_instruction, strnlen(rec.str_instruction, sizeof rec.str_instruction));
        // Two different start values: if both lookups failed and left their outputs alone, equal
        // start values would pass as agreement.
        int built_in = -1, opened = -2;
        EXPECT_EQ(Qel64_Intel64_Encoder_FindMnemonic(DefaultEncoder(), name.c_str(), &built_in),
                  QEL64_ENC_OK);
        EXPECT_EQ(Qel64_Intel64_Encoder_FindMnemonic(checked.p_enc, name.c_str(), &opened), QEL64_ENC_OK);
        EXPECT_EQ(built_in, opened) << name;
    }
    int none = -1;
    EXPECT_EQ(Qel64_Intel64_Encoder_FindMnemonic(DefaultEncoder(), "frobnicate", &none),
              QEL64_ENC_ERR_UNKNOWN_MNEMONIC);
    Qel64_Intel64_DBReader_Close(&reader);
}

/* ---- Fixture tables: the operand kinds the shipped table will grow into --- */

static const char fixture_csv[] =
    "# operand kinds beyond the general-purpose forms\n"
    "1,0,0,2,0f,28,0,-1,-1,-1,0,0,movaps,0,2,V,ps,W,ps,-,-,+,20,-,movaps\n"
    "2,0,0,2,0f,29,0,-1,-1,-1,0,0,movaps,0,2,W,ps,V,ps,-,-,+,20,-,movaps store\n"
    "3,f2,0,2,0f,58,0,-1,-1,-1,0,0,addsd,0,2,V,sd,W,sd,-,-,+,20,-,addsd\n"
    "4,66,0,2,0f,ef,0,-1,-1,-1,0,0,pxor,0,2,V,dq,W,dq,-,-,+,20,-,pxor xmm\n"
    "5,0,0,2,0f,ef,0,-1,-1,-1,0,0,pxor,0,2,P,q,Q,q,-,-,+,20,-,pxor mm\n"
    "6,0,0,2,0f,22,0,3,-1,-1,0,0,mov,0,2,C,q,R,q,-,-,+,20,-,mov cr r64\n"
    "7,0,0,2,0f,20,0,3,-1,-1,0,0,mov,0,2,R,q,C,q,-,-,+,20,-,mov r64 cr\n"
    "8,0,0,2,0f,23,0,3,-1,-1,0,0,mov,0,2,D,q,R,q,-,-,+,20,-,mov dr r64\n"
    "9,0,0,2,0f,21,0,3,-1,-1,0,0,mov,0,2,R,q,D,q,-,-,+,20,-,mov r64 dr\n"
    "10,0,0,1,8c,0,0,-1,-1,-1,0,0,mov,0,2,M,w,S,w,-,-,+,20,-,mov m16 sreg\n"
    "11,0,41,1,b3,0,0,-1,-1,-1,0,0,mov,0,2,r11,b,I,b,-,-,+,40,-,mov r11b imm8\n"
    "12,0,0,1,b4,0,0,-1,-1,-1,0,0,mov,0,2,rsp,b,I,b,-,-,+,40,-,mov spl imm8\n"
    "13,0,0,1,b4,0,0,-1,-1,-1,0,0,mov,0,2,ah,b,I,b,-,-,+,40,-,mov ah imm8\n"
    "14,66,0,1,53,0,0,-1,-1,-1,0,0,push,0,1,rbx,w,-,-,-,-,+,40,d64,push bx\n"
    "15,0,0,2,d9,c1,0,-1,-1,-1,0,0,fld,0,1,st1,-,-,-,-,-,+,40,-,fld st1\n"
    "16,0,0,1,db,0,0,-1,5,-1,0,0,fld,0,1,M,t,-,-,-,-,+,20,-,fld m80\n"
    "17,0,0,1,dd,0,0,-1,0,-1,0,0,fld,0,1,M,q,-,-,-,-,+,20,-,fld m64\n"
    "18,0,0,2,df,e0,0,-1,-1,-1,9b,0,fstsw,0,1,ax,w,-,-,-,-,+,50,-,fstsw ax\n"
    "19,0,0,1,dd,0,0,-1,7,-1,9b,0,fstsw,0,1,M,w,-,-,-,-,+,20,-,fstsw m16\n"
    "20,0,0,1,dd,0,0,-1,7,-1,0,0,fnstsw,0,1,M,w,-,-,-,-,+,20,-,fnstsw m16\n"
    "21,0,48,1,83,0,0,-1,0,-1,0,0,add,1,2,E,q,I,b,-,-,+,60,-,add lockable\n"
    "22,66,0,1,a5,0,0,-1,-1,-1,0,0,movsw,2,0,-,-,-,-,-,-,+,20,-,movsw\n"
    "23,0,0,1,ae,0,0,-1,-1,-1,0,0,scasb,4,0,-,-,-,-,-,-,+,20,-,scasb\n"
    "24,0,0,1,ff,0,0,-1,5,-1,0,0,jmp,0,1,M,p,-,-,-,-,+,10,-,jmp far m16:32\n"
    "25,0,48,1,ff,0,0,-1,5,-1,0,0,jmp,0,1,M,p,-,-,-,-,+,10,-,jmp far m16:64\n"
    "26,0,0,2,0f,01,0,-1,2,-1,0,0,lgdt,0,1,M,s,-,-,-,-,+,20,-,lgdt\n"
    "27,0,0,2,d8,c3,0,-1,-1,-1,0,0,fadd,0,2,st0,-,st3,-,-,-,+,40,-,fadd st st3\n"
    "28,66,48,2,0f,6e,0,-1,-1,-1,0,0,movq,0,2,V,q,E,q,-,-,+,20,-,movq xmm r/m64\n"
    "29,66,0,1,a5,0,0,-1,-1,-1,0,0,movs,2,2,Y,w,X,w,-,-,+,20,-,movs m16 m16\n"
    "30,0,0,1,a3,0,0,-1,-1,-1,0,0,mov,0,2,O,d,eax,d,-,-,+,10,-,mov moffs32 eax\n";

TEST(EncoderFixture, OperandKindsMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // A fixture row holds, in order, a number, the prefix, REX, the opcode count and three
    // opcodes; the byte 9b of fstsw, the name, the option flags, the operand count and up to three
    // operand pairs follow further on. Rows 12 and 13 share opcode b4: mov spl, 1 has to become 40
    // b4 01 and mov ah, 1 has to stay b4 01, though neither row has a REX. Options 1, 2 and 4
    // allow lock, rep, and repe or repne.
    FixtureEncoder fixture(fixture_csv);
    ExpectSameAsGnuAs(fixture.handle.p_enc, {
                                                "movaps xmm1, xmm2",
                                                "movaps xmm8, xmmword ptr [r9 + r10*2]",
                                                "movaps xmmword ptr [rax], xmm15",
                                                "movaps xmm0, [rax]",
                                                "addsd xmm1, qword ptr [rax]",
                                                "addsd xmm9, xmm10",
                                                "addsd xmm1, [rip + 8]",
                                                "pxor xmm0, xmm1",
                                                "pxor xmm8, xmmword ptr [rsp]",
                                                "pxor mm0, mm7",
                                                "pxor mm1, qword ptr [r8]",
                                                "mov cr0, rax",
                                                "mov cr8, r9",
                                                "mov rbx, cr3",
                                                "mov dr7, rax",
                                                "mov r10, dr1",
                                                "mov word ptr [rax], ds",
                                                "mov word ptr [r8], gs",
                                                "mov r11b, 0x12",
                                                "mov spl, 1",
                                                "mov ah, 1",
                                                "push bx",
                                                "fld st(1)",
                                                "fld tbyte ptr [rax]",
                                                "fld qword ptr [rbx + 8]",
                                                "fstsw ax",
                                                "fstsw word ptr [rax]",
                                                "fnstsw word ptr [rax]",
                                                "lock add qword ptr [rax], 1",
                                                "lock add qword ptr fs:[rax], 1",
                                                "rep movsw",
                                                "repne scasb",
                                                "repnz scasb",
                                                "jmp fword ptr [rax]",
                                                "lgdt [rax]",
                                                "fadd st, st(3)",
                                                "fadd st(0), st(3)",
                                                "movq xmm0, rax",
                                                "movq xmm9, r8",
                                                "rep movs word ptr [rdi], word ptr [rsi]",
                                                "mov dword ptr [0x123456789], eax",
                                            });
    /* m16:64 is written tbyte ptr here; GNU as has no such spelling in Intel
     * syntax and needs "rex64 jmp fword ptr [rax]", which gives these bytes. */
    EXPECT_EQ(Hex(EncodeText(fixture.handle.p_enc, "jmp tbyte ptr [rax]").bytes),
              Hex(GnuAs("rex64 jmp fword ptr [rax]").bytes));
    // These results come from what this small table lacks or holds twice. jmp [rax] and fld [rax]
    // each have two memory sizes to choose from, so the size is missing. mov ah, r11b finds no
    // form at all, because no row moves one byte register to another, and so the REX conflict is
    // never reached.
    struct Case {
        const char *line;
        int code;
    } refused[] = {
        {"lock add rax, 1", QEL64_ENC_ERR_PREFIX}, {"rep add qword ptr [rax], 1", QEL64_ENC_ERR_PREFIX},
        {"repe movsw", QEL64_ENC_ERR_PREFIX},      {"rep scasb", QEL64_ENC_ERR_PREFIX},
        {"jmp [rax]", QEL64_ENC_ERR_SIZE_MISSING}, {"mov ah, r11b", QEL64_ENC_ERR_NO_FORM},
        {"fld [rax]", QEL64_ENC_ERR_SIZE_MISSING}, {"movaps xmm0, qword ptr [rax]", QEL64_ENC_ERR_NO_FORM},
        {"mov cr0, eax", QEL64_ENC_ERR_NO_FORM},
    };
    for (const Case &c : refused)
        EXPECT_EQ(EncodeText(fixture.handle.p_enc, c.line).result, c.code) << c.line;
}

/* No form writes more than 15 bytes: one that would (possible only in a
 * database other than the shipped one) does not match, the next form in the
 * chain is tried, and when none is left the error says why. Nothing is
 * written into the caller's buffer on failure. */
TEST(EncoderFixture, NoInstructionPassesFifteenBytes) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    // The first row alone needs 1 prefix, 1 REX, 3 opcodes, ModRM, SIB, a disp32 and two 8-byte
    // immediates: 27 bytes. For wide, the 18-byte row stands first with priority 20 and has to be
    // passed over for the 8-byte one with priority 10, which gives 48 c7 c0, then 01 00 00 00 and
    // 02.
    FixtureEncoder fixture(
        "1,f2,48,3,0f,3a,0f,-1,-1,-1,0,0,longest,0,3,E,q,I,q,I,q,+,20,-,27 bytes with SIB\n"
        "2,0,48,1,b8,0,0,-1,-1,-1,0,0,wide,0,3,rax,q,I,q,I,q,+,20,-,18 bytes\n"
        "3,0,48,1,c7,0,0,-1,0,-1,0,0,wide,0,3,E,q,I,d,I,b,+,10,-,8 bytes\n");
    Encoded wide = EncodeText(fixture.handle.p_enc, "wide rax, 1, 2");
    EXPECT_EQ(wide.result, QEL64_ENC_OK) << wide.error.str_text;
    EXPECT_EQ(Hex(wide.bytes), "48c7c00100000002");
    std::string line = "longest qword ptr fs:[rax + rbx*4 + 0x1000], 1, 2";
    // Larger than the encoder may ever use and filled with a pattern, so that a write inside the
    // limit or just past it would show. EncodeText does not expose its buffer, which is why the
    // entry point is called directly.
    uint8_t bytes[QEL64_ENC_MAX_BYTES + 16];
    std::memset(bytes, 0xa5, sizeof bytes);
    int length = -1;
    Qel64_Intel64_EncodeError error{};
    EXPECT_EQ(Qel64_Intel64_Encoder_EncodeLine(fixture.handle.p_enc, line.data(), line.size(), 0, bytes,
                                               &length, &error),
              QEL64_ENC_ERR_TOO_LONG);
    // Set to -1 before the call, so 0 here was written by the encoder: a failed call reports no
    // bytes and does not leave the length as it was.
    EXPECT_EQ(length, 0);
    EXPECT_EQ(error.i_column, 1);
    EXPECT_STREQ(error.str_text, "the form of longest that takes these operands is longer than 15 bytes");
    for (uint8_t b : bytes)
        ASSERT_EQ(b, 0xa5);
    /* the longest instructions of the shipped table fit */
    ExpectSameAsGnuAs(DefaultEncoder(), {"pextrw word ptr fs:[r8d + r9d*4 + 0x12345678], xmm9, 1",
                                         "lock add word ptr gs:[r8d + r9d*4 + 0x12345678], 0x1234",
                                         "mov qword ptr fs:[eax + ebx*8 + 0x12345678], 0x12345678"});
}

/* A prefix, REX or opcode count that no instruction holds (a REX column of
 * 66, a prefix column of 48, an opcode count of 0 or 2147483647) describes
 * no bytes: the form is never taken, by the text entry or the structured
 * one, and the next form of the chain is; a chain of such forms alone is
 * refused. Sound values at the ends of their ranges are written. */
TEST(EncoderFixture, FormsWithImpossibleBytesAreNeverTaken) {
    // The zop chain puts two impossible rows, with priorities 9 and 8, before a sound one with
    // priority 1, so both have to be skipped to reach 01 d8. zpfx, zrex and znop have nothing else
    // to offer and end in NO_FORM. The two zends rows hold the ends of the valid ranges: REX 4f
    // and 40, and an opcode count of 1 and 3.
    FixtureEncoder fixture(
        "0,48,66,1,01,0,0,-1,-1,-1,0,0,zpfx,0,2,E,q,G,q,-,-,+,5,-,REX 66 after prefix 48\n"
        "1,0,66,1,01,0,0,-1,-1,-1,0,0,zrex,0,2,E,d,G,d,-,-,+,5,-,REX 66\n"
        "2,0,0,2147483647,01,0,0,-1,-1,-1,0,0,zop,0,2,E,d,G,d,-,-,+,9,-,count 2147483647\n"
        "3,0,0,0,01,0,0,-1,-1,-1,0,0,zop,0,2,E,d,G,d,-,-,+,8,-,count 0\n"
        "4,0,0,1,01,0,0,-1,-1,-1,0,0,zop,0,2,E,d,G,d,-,-,+,1,-,the sound form\n"
        "5,0,50,1,90,0,0,-1,-1,-1,0,0,znop,0,0,-,-,-,-,-,-,+,5,-,REX 50 without operands\n"
        "6,67,4f,1,01,0,0,-1,-1,-1,0,0,zends,0,2,E,d,G,d,-,-,+,5,-,67 and REX 4f\n"
        "7,f0,40,3,01,02,03,-1,-1,-1,0,0,zends,0,0,-,-,-,-,-,-,+,5,-,f0 REX 40 three opcodes\n");
    const struct {
        const char *line;
        int result;
        const char *bytes;
    } cases[] = {
        {"zpfx rax, rbx", QEL64_ENC_ERR_NO_FORM, ""}, /* was 48 66 01 d8 */
        {"zrex eax, ebx", QEL64_ENC_ERR_NO_FORM, ""}, /* was 66 01 d8 */
        {"zop eax, ebx", QEL64_ENC_OK, "01d8"},       /* was 01 00 00 d8 */
        {"znop", QEL64_ENC_ERR_NO_FORM, ""},          /* was 50 90 */
        {"zends eax, ebx", QEL64_ENC_OK, "674f01d8"}, {"zends", QEL64_ENC_OK, "f040010203"},
    };
    // The bytes are compared for the refused lines too; their expected text is empty, as is the
    // hex of an empty string.
    for (const auto &c : cases) {
        Encoded text = EncodeText(fixture.handle.p_enc, c.line);
        EXPECT_EQ(text.result, c.result) << c.line << ": " << text.error.str_text;
        EXPECT_EQ(Hex(text.bytes), c.bytes) << c.line;
    }
    /* The structured entry, whose straight-line path is built at open. */
    const Qel64_Intel64_Operand ops[] = {Reg(QEL64_RC_GPR32, 0), Reg(QEL64_RC_GPR32, 3)};
    // The same two operands, eax and ebx, suit both names. zrex must be refused and zop must reach
    // its sound third row, so a path prepared at open has to leave out the same rows as the text
    // entry does.
    for (const char *name : {"zrex", "zop"}) {
        int mnemonic = -1;
        ASSERT_EQ(Qel64_Intel64_Encoder_FindMnemonic(fixture.handle.p_enc, name, &mnemonic), QEL64_ENC_OK);
        uint8_t bytes[QEL64_ENC_MAX_BYTES];
        int length = -1;
        int result = Qel64_Intel64_Encoder_Encode(fixture.handle.p_enc, mnemonic, 0, ops, 2, 0, 0, bytes,
                                                  &length, nullptr);
        // The buffer is not initialised, so its content is taken only after success; a refusal
        // gives an empty string to match the empty expected hex.
        std::string got(reinterpret_cast<const char *>(bytes), static_cast<size_t>(result == 0 ? length : 0));
        EXPECT_EQ(result, std::string(name) == "zop" ? QEL64_ENC_OK : QEL64_ENC_ERR_NO_FORM) << name;
        EXPECT_EQ(Hex(got), std::string(name) == "zop" ? "01d8" : "") << name;
    }
}

/* ---- Refused lines against a long chain ------------------------------------ */

/* A chain of 200,000 forms of one shape, its opcodes and option column
 * varied (so the forms are neither all alike nor all different): a refused
 * line looks for its reason among the forms a request can tell apart, not
 * along the whole chain each time, and says what it said before. */
TEST(EncoderRefused, LongChainRefusesEachLineWithoutWalkingIt) {
    // The opcode is i modulo 256 and the option i modulo 16. As 256 is a multiple of 16, the pair
    // repeats every 256 rows, so 200,000 rows hold just 256 different combinations, each of them
    // some 781 times. That is what a search among distinct forms can make use of.
    constexpr int kForms = 200000, kLines = 2000;
    std::string csv;
    for (int i = 0; i < kForms; i++) {
        char line[128];
        std::snprintf(line, sizeof line, "%d,0,48,1,%02x,0,0,-1,0,-1,0,0,big,%d,2,E,q,I,b,-,-,+,20,-,f\n",
                      i + 1, i % 256, i % 16);
        csv += line;
    }
    FixtureEncoder fixture(csv);
    // The compiler run or the open may have failed on a table of this size, and the constructor
    // only records that. The timing below would mean nothing without an encoder.
    ASSERT_NE(fixture.handle.p_enc, nullptr);
    // Both kinds of reason take turns, a value that does not fit and operands that no form takes,
    // since each has its own search. -0x81 is one below the smallest imm8, and [rax] without a
    // size is accepted because all rows share the 64-bit size.
    const struct {
        const char *line;
        int code;
        const char *text;
    } refused[] = {
        {"big rax, 0x12345", QEL64_ENC_ERR_IMM_RANGE, "immediate out of range for big"},
        {"big xmm0, 1", QEL64_ENC_ERR_NO_FORM, "no form of big takes (xmm, imm8)"},
        {"big [rax], -0x81", QEL64_ENC_ERR_IMM_RANGE, "immediate out of range for big"},
        {"big rax, rbx", QEL64_ENC_ERR_NO_FORM, "no form of big takes (r64, r64)"},
    };
    // Run before the clock starts, so that the one-time cost of building the chain is not charged
    // to the refusals. All rows have priority 20 and the first one, with opcode 00, is taken: 48
    // 00 c0 01.
    Encoded first = EncodeText(fixture.handle.p_enc, "big rax, 1"); /* builds the chain */
    EXPECT_EQ(first.result, QEL64_ENC_OK) << first.error.str_text;
    EXPECT_EQ(Hex(first.bytes), "4800c001");
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; i++) {
        // The four lines take turns, so each is refused 500 times, and a reason remembered from
        // the line before cannot stand in for the search.
        const auto &c = refused[i % std::size(refused)];
        Encoded enc = EncodeText(fixture.handle.p_enc, c.line);
        // Asserted and not merely expected: a wrong answer would otherwise be printed up to 2000
        // times, and the printing would spoil the time measured.
        ASSERT_EQ(enc.result, c.code) << c.line;
        ASSERT_STREQ(enc.error.str_text, c.text) << c.line;
    }
    // The limit of half a second for 2000 lines is 0.25 ms a line. At some 4 ms each, a walk along
    // the chain would take about 8 seconds, so the limit leaves a wide margin for slow machines
    // and still tells the two apart.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    /* a walk of both kinds along the chain per line took some 4 ms */
    EXPECT_LT(seconds, 0.5) << kLines << " refused lines";
}

/* ---- Chains built on first use, from several threads ------------------------ */

/* An encoder opened afresh and used at once from eight threads, each
 * encoding the same lines in its own order, so that several threads reach
 * a chain's first use together: every thread gets the bytes and errors of
 * an encoder used from one thread. */
TEST(EncoderThreads, ChainsBuiltOnFirstUseAreTheSameFromEveryThread) {
    // Mostly different mnemonics, so that many chains are built, with a few refused lines among
    // them: an immediate that is too large, an unknown mnemonic and a high byte beside r8b. The
    // errors are compared as well as the bytes.
    const std::vector<std::string> lines = {
        "mov eax, 1",
        "mov rax, qword ptr [rbx + rcx*8 + 16]",
        "add qword ptr [rax], 0x12345",
        "lea rax, [rip + 8]",
        "movaps xmm1, xmm2",
        "imul eax, ebx, 100",
        "push rbx",
        "pop r12",
        "shl eax, 3",
        "movzx eax, byte ptr [rsi]",
        "cmovne rax, rbx",
        "sete al",
        "xchg rax, rcx",
        "test eax, 0x80",
        "mov rax, 0x123456789abc",
        "add eax, 0x123456789",
        "nop",
        "ret",
        "jmp rax",
        "movsd xmm0, qword ptr [rsp + 8]",
        "lock add dword ptr [rax], 1",
        "frobnicate eax",
        "mov ah, r8b",
        "pxor xmm3, xmm4",
    };
    // The reference comes from an encoder used by this thread alone and closed before the others
    // start. The shared default encoder would not do for the threads, since other tests may have
    // built its chains already.
    Qel64_Intel64_Encoder *p_single = nullptr;
    ASSERT_EQ(Qel64_Intel64_Encoder_OpenDefault(&p_single), QEL64_ENC_OK);
    std::vector<Encoded> expected;
    for (const std::string &line : lines)
        expected.push_back(EncodeText(p_single, line));
    Qel64_Intel64_Encoder_Close(p_single);
    // A chain's first use happens once for each encoder, so every round opens a new one to give
    // the threads another chance to meet there.
    for (int round = 0; round < 4; round++) {
        Qel64_Intel64_Encoder *p_enc = nullptr;
        ASSERT_EQ(Qel64_Intel64_Encoder_OpenDefault(&p_enc), QEL64_ENC_OK);
        constexpr int kThreads = 8;
        // Sized in full before the threads start. Each thread writes to its own row and no vector
        // grows meanwhile, so the results need no lock.
        std::vector<std::vector<Encoded>> got(kThreads, std::vector<Encoded>(lines.size()));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            // The thread number is captured by value, because the loop goes on changing t while
            // the threads run. The rest is captured by reference and outlives them, as they are
            // joined in the same round.
            threads.emplace_back([&, t] {
                for (size_t n = 0; n < lines.size(); n++) {
                    // Stepping by 7 through 24 lines visits each line once, because 7 and 24 have
                    // no common factor. With a line count that is a multiple of 7 some slots would
                    // keep their start value of -1 and fail below. In round 0, thread 0 goes 0, 7,
                    // 14, 21, 4 and thread 1 goes 5, 12, 19, 2; the term with t gives the eight
                    // threads different starting lines.
                    size_t i = (n * 7 + static_cast<size_t>(t * 5 + round)) % lines.size();
                    got[static_cast<size_t>(t)][i] = EncodeText(p_enc, lines[i]);
                }
            });
        }
        // The joins have to come before the results are read and before the encoder is closed. The
        // comparisons are made afterwards on this thread, so a failure message is not mixed up
        // with those of other threads.
        for (std::thread &thread : threads)
            thread.join();
        for (int t = 0; t < kThreads; t++) {
            for (size_t i = 0; i < lines.size(); i++) {
                const Encoded &g = got[static_cast<size_t>(t)][i];
                EXPECT_EQ(g.result, expected[i].result) << lines[i];
                EXPECT_EQ(Hex(g.bytes), Hex(expected[i].bytes)) << lines[i];
                // Compared for the accepted lines too, so the error text after a success has to be
                // the same from every thread as from the single one.
                EXPECT_STREQ(g.error.str_text, expected[i].error.str_text) << lines[i];
            }
        }
        Qel64_Intel64_Encoder_Close(p_enc);
    }
}
