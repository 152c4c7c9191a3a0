/* test_encline.cpp - EncodeLine reads the common shapes of a line with its
 * one-pass scanner and hands the rest to the parser; EncodeLineParsed gives
 * every line to the parser. The two must agree on every line: the result,
 * the bytes, and an error's code, column, operand and text. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"

using namespace std::literals;

namespace {

using EncodeLineFn = int (*)(const Qel64_Intel64_Encoder *, const char *, size_t, int64_t, uint8_t *, int *,
                             Qel64_Intel64_EncodeError *);

/* What one entry makes of a line, as text for a readable failure. */
std::string Outcome(EncodeLineFn fn, const Qel64_Intel64_Encoder *p_enc, const std::string &line) {
    // Filled by the entry under test and read only after a success, and then only its first length
    // bytes. The second call at the end writes here again, which is harmless because the text has
    // been built by then.
    uint8_t bytes[QEL64_ENC_MAX_BYTES];
    // A preset that shows in the text: an entry that leaves the length alone when it refuses a
    // line prints -7, so the two entries must also agree on whether they write it.
    int length = -7;
    Qel64_Intel64_EncodeError error;
    // The fill makes unwritten error fields visible and equal from run to run. An untouched
    // four-byte int prints as 1515870810 (0x5a5a5a5a), so a field that only one entry sets gives
    // two different texts.
    std::memset(&error, 0x5a, sizeof error);
    int result = fn(p_enc, line.data(), line.size(), 0x401000, bytes, &length, &error);
    std::string out = std::to_string(result) + " length " + std::to_string(length);
    if (result == QEL64_ENC_OK) {
        // Two hex digits and the terminator that snprintf writes.
        char hex[3];
        out += " bytes ";
        for (int i = 0; i < length; i++) {
            // The fixed width keeps byte borders clear: 0x05 gives "05", so different byte strings
            // of one length cannot read alike.
            std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
            out += hex;
        }
    } else {
        // If the entry never wrote the text, the array holds only the 0x5a fill with no
        // terminator, and appending it as a C string would run past its end.
        error.str_text[sizeof error.str_text - 1] = '\0';
        out += " code " + std::to_string(error.i_code) + " column " + std::to_string(error.i_column) +
               " operand " + std::to_string(error.i_operand) + " " + error.str_text;
    }
    /* without an error struct: the same result */
    int quiet = fn(p_enc, line.data(), line.size(), 0x401000, bytes, &length, nullptr);
    // Callers may pass no error struct, so that path is run too. A differing result is added to
    // the outcome, where it also shows in the failure message of Agree.
    if (quiet != result)
        out += " (" + std::to_string(quiet) + " without an error struct)";
    return out;
}

/* Shapes the scanner takes, shapes it leaves to the parser, and errors
 * of every kind the two could tell apart (a column, a refusal code). */
const std::string_view kLines[] = {
    "mov rax, rbx",
    "add rcx, qword ptr [rbx+rsi*8+0x10]",
    "mov dword ptr [rsp+rax*4-0x20], 0x12345678",
    "lea rdx, [rip+0x100]",
    "mov rax, qword ptr fs:[0x28]",
    "mov rax, QWORD PTR fs:0x28",
    "mov rax, QWORD PTR fs:-8",
    "mov eax, DWORD PTR gs:[rbx]",
    "mov eax, es:[rax]",
    "mov eax, es : [rax]",
    "mov eax, fs:-8",
    "mov ax, fs",
    "mov fs, ax",
    "mov rax, [rax+rsp]",
    "lea rax, [rsp+rax]",
    "lea rax, [rsp+rsp]",
    "lea rax, [rsp*2]",
    "lea rax, [rax+rbx+rcx]",
    "lea rax, [rax+rbx*2+rcx*4]",
    "lea rax, [2*rax]",
    "lea rax, [rax*3]",
    "lea rax, [rax*1]",
    "lea rax, [rip*2]",
    "lea rax, [rax+rip]",
    "lea eax, [eax+ebx*2+1]",
    "lea ax, [bx+si]",
    "mov al, byte ptr [r8d]",
    "mov rax, [rip+rax]",
    "mov rax, [-8]",
    "mov rax, [rax-8-8+0x10]",
    "mov rax, [rax - rbx]",
    "mov rax, [rax+xmm0]",
    "mov rax, [rax+0x7fffffff]",
    "mov rax, [rax+0x80000000]",
    "mov rax, [rax-0x80000001]",
    "mov eax, [rax+rbx*16]",
    "mov eax, [rax + rbx * 8 + 8 ]",
    "mov eax, [ rax ]",
    "mov eax, [rax",
    "mov eax, [rax]]",
    "mov eax, [rax+]",
    "mov eax, [+rax]",
    "mov eax, []",
    "mov rax, 18446744073709551615",
    "mov rax, 18446744073709551616",
    "mov rax, 0xffffffffffffffff",
    "mov rax, 0x1ffffffffffffffff",
    "mov rax, 0x00000000000000000001",
    "mov rax, 0X7F",
    "mov eax, 00",
    "mov eax, 0",
    "mov eax, 010",
    "mov eax, 0x",
    "mov eax, 0xg",
    "mov eax, 12ab",
    "mov eax, 1.5",
    "mov eax, -1",
    "mov eax, - 1",
    "mov eax, --1",
    "mov eax, 1+2",
    "mov eax, 1-2",
    "add rsp, -0x80",
    "mov eax, [rax+18446744073709551616]",
    "mov eax, [rax+00]",
    "fld st(1)",
    "fadd st, st(3)",
    "fadd st(0), st ( 7 )",
    "fxch st",
    "fld st(8)",
    "jmp label",
    "call foo",
    "lea rax, [rip+foo]",
    "mov rax, qword ptr [rip+foo]",
    "mov rax, [rax+foo]",
    "lock add dword ptr [rax], 1",
    "lock lock add dword ptr [rax], 1",
    "rep stosb",
    "rep stos qword ptr es:[rdi], rax",
    "lock",
    "rep",
    "data16 nop",
    "addr32 mov eax, [eax]",
    "notrack jmp rax",
    "ret",
    "ret ; comment",
    "nop # comment",
    "ret;x",
    "ret#",
    "ret,",
    "ret rax",
    "movaps xmm1, xmm2",
    "movups xmmword ptr [rdi+rax*1], xmm3",
    "vaddps ymm0, ymm1, ymmword ptr [rax]",
    "vaddps zmm0, zmm1, zmmword ptr [rax]",
    "mov cr0, rax",
    "mov rax, dr7",
    "movq mm0, qword ptr [rax]",
    "movq mm0, mmword ptr [rax]",
    "movaps xmm0, oword ptr [rax]",
    "mov ah, byte ptr [rax]",
    "mov ah, byte ptr [r8]",
    "mov ah, r8b",
    "mov spl, al",
    "push 0x10",
    "push rip",
    "imul r9, qword ptr [rbp-0x18], 0x10",
    "imul eax, ebx, 3, 4",
    "movzx eax, byte ptr [rsi]",
    "mov byte ptr, al",
    "mov byte, al",
    "mov dword [rax], 1",
    "mov tbyte ptr [rax], 1",
    "fld tbyte ptr [rax]",
    "fstp TBYTE PTR [rsp+0x10]",
    "jmp fword ptr [rax]",
    "mov eax, ptr [rax]",
    "mov eax, dword ptr ptr [rax]",
    "mov eax, dword ptr es [rax]",
    "mov eax, dword ptr rax",
    "mov eax, dword ptr cs:rax",
    "mov eax, dword ptr 8",
    "mov eax, dword ptr -8",
    "mov eax, dword ptr",
    "mov eax, dword ptr [rax] + 4",
    "mov r16, rax",
    "mov eip, eax",
    "mov rip, rax",
    "mov rax, rip",
    "mov eax, [eip+8]",
    "mov $x, eax",
    "mov eax, $x",
    "mov eax, _x.y",
    ".byte 1",
    "_start:",
    "  mov  eax ,  ebx  ",
    "MOV EAX, EBX",
    "Mov Eax, Dword Ptr [Rax+Rbx*4]",
    "mov\teax,\tebx",
    "mov\teax, ebx",
    "\tmov eax, ebx",
    "mov eax,ebx",
    "moveax, ebx",
    "mov, eax",
    "mov eax ebx",
    "mov eax,, ebx",
    "mov eax,",
    ",",
    "xmm0",
    "rax",
    "[rax]",
    "5",
    "ptr",
    "byte",
    "aaaaaaaaaaaaaaaaaaaa",
    "aaaaaaaaaaaaaaaaaaaaa",
    "verylongmnemonicnamethatisnotrealatallnotevenclosetoreal rax",
    "movsxd rax, dword ptr [rbx]",
    "cmpxchg16b xmmword ptr [rax]",
    "",
    "   ",
    "\t",
    ";",
    "#",
    "mov eax, 1\n",
    "mov eax, 1\r\n",
    "mov eax,\n 1",
    "mov eax, 1\r",
    "mov eax, 1\n\n",
    "mov eax, \0 1"sv,
    "mov eax, 1\0"sv,
    "\0"sv,
    "mov eax, \x80",
    "mov \xc3\xa9"
    "ax, 1",
    "mov eax, [rax+rbx*2+0x10] ; a comment that is long enough to "
    "go past the end of any short buffer a scanner could keep",
};

/* Pieces that the mutations put into a line. */
const char *const kPieces[] = {
    " ",
    "\t",
    ",",
    "[",
    "]",
    "+",
    "-",
    "*",
    ":",
    ";",
    "#",
    "0",
    "1",
    "2",
    "4",
    "8",
    "9",
    "0x",
    "x",
    "f",
    "g",
    ".",
    "$",
    "_",
    "rax",
    "RSP",
    "rip",
    "eip",
    "esp",
    "r12",
    "ax",
    "st",
    "st(1)",
    "st (7)",
    "ptr",
    "PTR",
    "BYTE ",
    "qword ",
    "xmmword ",
    "fs:",
    "es :",
    "gs",
    "lock ",
    "rep ",
    "data16 ",
    "0x7fffffffffffffff",
    "18446744073709551616",
    "0xffffffffffffffff1",
    "00",
    "010",
    "label",
    " *8",
    "4*",
    "(",
    ")",
    "\n",
    "\r",
    "\x80",
    "mm0",
    "xmm15",
    "cr0",
    "dr7",
    "ah",
    "spl",
};

// Changes ASCII a to z only and ignores the locale, so bytes such as 0x80, embedded zeros and the
// length stay as they are. The argument is a copy, which leaves the caller's line intact.
std::string Upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Each test gets its own encoder, and both entries run on that same one, so a difference in
// outcome comes from how the line was read and not from the table behind it.
class EncoderLineScanner : public ::testing::Test {
  protected:
    // A fatal failure here keeps gtest from running the test body, so the tests can use p_enc
    // without checking it.
    void SetUp() override { ASSERT_EQ(Qel64_Intel64_Encoder_OpenDefault(&p_enc), QEL64_ENC_OK); }
    void TearDown() override { Qel64_Intel64_Encoder_Close(p_enc); }

    /* The two entries agree on a line; true when it encoded. */
    bool Agree(const std::string &line) {
        std::string scanned = Outcome(Qel64_Intel64_Encoder_EncodeLine, p_enc, line);
        std::string parsed = Outcome(Qel64_Intel64_Encoder_EncodeLineParsed, p_enc, line);
        // A non-fatal check: one run goes on and reports every line on which the entries differ.
        EXPECT_EQ(scanned, parsed) << "line: \"" << line << "\"";
        // The outcome begins with the result number and a space, and the search is tried at
        // position 0 only. "0 length 2 bytes ..." counts as encoded, while "10 length ..." or "-1
        // length ..." does not.
        return scanned.rfind("0 ", 0) == 0;
    }

    Qel64_Intel64_Encoder *p_enc = nullptr;
};

TEST_F(EncoderLineScanner, EveryShapeAndErrorMatchesTheParser) {
    int encoded = 0;
    for (std::string_view seed : kLines) {
        // Built from the view's own length, so seeds with embedded zero bytes keep what follows
        // the zero.
        std::string line(seed);
        std::string tabs = line;
        for (char &c : tabs)
            if (c == ' ')
                c = '\t';
        // Six forms of each seed. The last three put a comment after a space, a comment sign
        // directly against the last token, and a line end where the seed may have had none.
        for (const std::string &variant :
             {line, Upper(line), tabs, line + " ; note", line + "#", line + "\n"})
            encoded += Agree(variant) ? 1 : 0;
    }
    /* the table is mostly lines that encode, so the bytes are compared too */
    EXPECT_GT(encoded, 200);
}

TEST_F(EncoderLineScanner, MutatedLinesMatchTheParser) {
    // The seed is fixed and the standard defines mt19937's sequence, so each run makes the same
    // lines and a failing one comes back.
    std::mt19937 random(20270103);
    // Gives 0 to count - 1; count must not be 0. The plain remainder is used because the results
    // of the standard distributions may differ between libraries.
    auto pick = [&](size_t count) { return static_cast<size_t>(random() % count); };
    int encoded = 0;
    for (int round = 0; round < 20000; round++) {
        std::string line(kLines[pick(std::size(kLines))]);
        // One to three edits, each working on the result of the one before.
        for (size_t edits = 1 + pick(3); edits > 0; edits--) {
            // The position may be the end of the line, so an insert can append. The + 1 also keeps
            // the count above 0 when the line is empty or earlier edits erased all of it.
            size_t at = pick(line.size() + 1);
            // One to four characters, cut at the end of the line: with 12 characters and at 10, at
            // most 2. At the very end the span is 0, so an erase does nothing and a replace
            // becomes an insert.
            size_t span = std::min(line.size() - at, 1 + pick(4));
            switch (pick(4)) {
            case 0:
                line.insert(at, kPieces[pick(std::size(kPieces))]);
                break;
            case 1:
                line.erase(at, span);
                break;
            case 2:
                // Upper keeps the length, so only the case changes, often in the middle of a word,
                // as in "mOV" or "0X10".
                line.replace(at, span, Upper(line.substr(at, span)));
                break;
            default:
                // The piece need not be as long as the span, so this can join, split or swap
                // tokens.
                line.replace(at, span, kPieces[pick(std::size(kPieces))]);
                break;
            }
        }
        encoded += Agree(line) ? 1 : 0;
    }
    // Without this floor the test could pass on refusals alone, with hardly any encoded bytes
    // compared. More than 1000 of the 20000 mutated lines must still encode.
    EXPECT_GT(encoded, 1000);
}

} // namespace
