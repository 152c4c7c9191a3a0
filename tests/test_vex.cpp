/* test_vex.cpp - the VEX-encoded general-purpose instructions (BMI1, BMI2,
 * and bextr's XOP form) that the built-in table beside the database gives:
 * every mnemonic at both widths, each operand role with the extended
 * registers, every addressing shape and the immediates at their edges, by
 * the text entry (scanner and parser) against GNU as byte for byte; the
 * structured entry against the text; the refused forms with their codes,
 * columns and texts, each refused by GNU as too; and qelasm's flat images
 * with labels in the operands. ELF objects with relocations are in
 * test_elf_objects.cpp (VexFormsWithSymbols) and test_elf_programs.cpp
 * (fixtures/c/bmi.c). */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"
#include "test_gnuas.h"
#include "test_support.h"

using namespace qel64test;

namespace {

struct EncoderHandle {
    Qel64_Intel64_Encoder *p_enc = nullptr;
    ~EncoderHandle() { Qel64_Intel64_Encoder_Close(p_enc); }
};

const Qel64_Intel64_Encoder *Encoder() {
    static EncoderHandle s_handle;
    if (s_handle.p_enc == nullptr) {
        EXPECT_EQ(Qel64_Intel64_Encoder_OpenDefault(&s_handle.p_enc), QEL64_ENC_OK);
    }
    return s_handle.p_enc;
}

struct Encoded {
    int result = -1;
    std::string bytes;
    Qel64_Intel64_EncodeError error{};
};

using LineEntry = int (*)(const Qel64_Intel64_Encoder *, const char *, size_t, int64_t, uint8_t *, int *,
                          Qel64_Intel64_EncodeError *);

Encoded EncodeText(const std::string &line, LineEntry fn = Qel64_Intel64_Encoder_EncodeLine) {
    Encoded out;
    uint8_t bytes[QEL64_ENC_MAX_BYTES];
    int length = -1;
    out.result = fn(Encoder(), line.data(), line.size(), 0, bytes, &length, &out.error);
    out.bytes.assign(reinterpret_cast<const char *>(bytes),
                     static_cast<size_t>(out.result == 0 ? length : 0));
    return out;
}

/* The operand roles of each mnemonic: r reg, v vvvv, m rm (register or
 * memory), i an imm8, I an imm32. */
struct Shape {
    const char *mnemonic;
    const char *roles;
};
const Shape k_shapes[] = {
    {"andn", "rvm"}, {"bextr", "rmv"}, {"bextr", "rmI"}, {"blsi", "vm"},  {"blsmsk", "vm"},
    {"blsr", "vm"},  {"bzhi", "rmv"},  {"mulx", "rvm"},  {"pdep", "rvm"}, {"pext", "rvm"},
    {"rorx", "rmi"}, {"sarx", "rmv"},  {"shlx", "rmv"},  {"shrx", "rmv"},
};

const char *const k_names64[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                   "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
const char *const k_names32[16] = {"eax", "ecx", "edx",  "ebx",  "esp",  "ebp",  "esi",  "edi",
                                   "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};

/* Every addressing shape: mod 0, disp8 and disp32 at their edges, rsp rbp
 * r12 r13 as base, an index with each scale and extended, no base, rip,
 * 32-bit registers and eip (67), each segment override, the defaults
 * written (no byte) and not. */
const char *const k_addresses[] = {
    "[rax]",
    "[rsp]",
    "[rbp]",
    "[r12]",
    "[r13]",
    "[rbx+0x7f]",
    "[rbx-0x80]",
    "[rbx+0x80]",
    "[rdi-0x81]",
    "[r9+r10*2]",
    "[rsi+r15*8+0x12345678]",
    "[r11*4]",
    "[rax*1+0x40]",
    "[rsp+rbp*4-4]",
    "[r13+rsp+0]",
    "[0x1234]",
    "[rip+0x100]",
    "[rip-8]",
    "[eax]",
    "[r8d+r9d*4+3]",
    "[esp+0xffffff00]",
    "[eip+0x20]",
    "fs:[rbx]",
    "gs:[r12+rax]",
    "ds:[rbp]",
    "ss:[rsp+4]",
    "es:[rdi]",
    "cs:[0x10]",
    "ss:[rax]",
    "ds:[rbx]",
    "fs:[r8d]",
};

std::string Register(int width, int number) {
    return width == 64 ? k_names64[number] : k_names32[number];
}

/* One line: the roles filled from regs (a register number per role, in
 * role order), the rm operand from rm when it is not empty, the immediate
 * from imm. */
std::string Line(const Shape &shape, int width, const int regs[3], const std::string &rm,
                 const std::string &imm) {
    std::string line = std::string(shape.mnemonic) + " ";
    for (int i = 0; shape.roles[i] != '\0'; i++) {
        line += i > 0 ? ", " : "";
        char role = shape.roles[i];
        if (role == 'i' || role == 'I')
            line += imm;
        else if (role == 'm' && !rm.empty())
            line += rm;
        else
            line += Register(width, regs[i]);
    }
    return line;
}

std::vector<std::string> AllForms() {
    /* the register numbers per role: low ones, each role in turn extended,
       all extended, and the same register in every role */
    const int k_regs[][3] = {{0, 3, 1},   {8, 3, 1}, {0, 11, 1},  {0, 3, 15},
                             {9, 12, 14}, {7, 6, 5}, {13, 13, 13}};
    const char *const k_imm8[] = {"0", "1", "31", "63", "127", "128", "255", "-1", "-128"};
    const char *const k_imm32[] = {"0", "0x7fffffff", "-1", "-0x80000000", "0x12345678", "0x100"};
    std::vector<std::string> lines;
    for (const Shape &shape : k_shapes) {
        bool has_imm = std::strpbrk(shape.roles, "iI") != nullptr;
        for (int width : {32, 64}) {
            for (const auto &regs : k_regs)
                lines.push_back(Line(shape, width, regs, "", has_imm ? "5" : ""));
            for (size_t k = 0; k < std::size(k_addresses); k++) {
                /* the size written on every other shape, and left to the registers on the rest */
                std::string size = k % 2 == 0 ? "" : width == 64 ? "QWORD PTR " : "DWORD PTR ";
                const int regs[3] = {static_cast<int>(k % 16), static_cast<int>((k + 5) % 16),
                                     static_cast<int>((k + 11) % 16)};
                lines.push_back(Line(shape, width, regs, size + k_addresses[k], has_imm ? "7" : ""));
            }
            if (!has_imm)
                continue;
            bool imm8 = std::strchr(shape.roles, 'i') != nullptr;
            for (const char *imm : imm8 ? std::vector<const char *>(std::begin(k_imm8), std::end(k_imm8))
                                        : std::vector<const char *>(std::begin(k_imm32), std::end(k_imm32))) {
                const int regs[3] = {2, 10, 0};
                lines.push_back(Line(shape, width, regs, "", imm));
                lines.push_back(Line(shape, width, regs, "[r10+rcx*2+0x1000]", imm));
            }
            if (!imm8 && width == 32)
                lines.push_back("bextr eax, ebx, 0xffffffff"); /* read unsigned at 32 bits */
        }
    }
    return lines;
}

} // namespace

/* Every form by the text entry, its scanner and its parser, against GNU as;
 * the mnemonic in upper case and spaced out as well. */
TEST(VexText, EveryFormMatchesGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    std::vector<std::string> lines = AllForms();
    lines.push_back("SHLX RAX, QWORD PTR [RBX], RCX");
    lines.push_back("  Rorx\tr15d ,  DWORD PTR fs:[r8]  , 9 # a comment");
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    GnuAsResult as = GnuAs(text);
    ASSERT_TRUE(as.ok) << as.errors;
    std::string ours;
    size_t offset = 0;
    for (const std::string &line : lines) {
        Encoded scanned = EncodeText(line);
        Encoded parsed = EncodeText(line, Qel64_Intel64_Encoder_EncodeLineParsed);
        ASSERT_EQ(scanned.result, QEL64_ENC_OK) << line << ": " << scanned.error.str_text;
        ASSERT_EQ(parsed.result, QEL64_ENC_OK) << line << ": " << parsed.error.str_text;
        ASSERT_EQ(Hex(parsed.bytes), Hex(scanned.bytes)) << line;
        std::string theirs = as.bytes.substr(std::min(offset, as.bytes.size()), scanned.bytes.size());
        ASSERT_EQ(Hex(scanned.bytes), Hex(theirs)) << line;
        offset += scanned.bytes.size();
        ours += scanned.bytes;
    }
    EXPECT_EQ(Hex(ours), Hex(as.bytes));
}

/* The structured entry gives the text's bytes: the handle found in any
 * case, a rip target measured from the instruction's end at its address,
 * an immediate; a handle that is no mnemonic's is refused. */
namespace {

/* A structured request and the line it stands for, at address 0x401000. */
struct StructuredCase {
    const char *mnemonic;
    std::vector<Qel64_Intel64_Operand> ops;
    const char *line;
};

/* The structured entry gives the bytes of the text entry. */
void ExpectStructuredAsText(const StructuredCase &c) {
    int handle = -1;
    ASSERT_EQ(Qel64_Intel64_Encoder_FindMnemonic(Encoder(), c.mnemonic, &handle), QEL64_ENC_OK) << c.mnemonic;
    uint8_t bytes[QEL64_ENC_MAX_BYTES];
    int length = -1;
    Qel64_Intel64_EncodeError error{};
    ASSERT_EQ(Qel64_Intel64_Encoder_Encode(Encoder(), handle, 0, c.ops.data(), static_cast<int>(c.ops.size()),
                                           0x401000, 0, bytes, &length, &error),
              QEL64_ENC_OK)
        << c.line << ": " << error.str_text;
    Encoded text = EncodeText(c.line);
    ASSERT_EQ(text.result, QEL64_ENC_OK) << c.line << ": " << text.error.str_text;
    EXPECT_EQ(Hex(std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length))),
              Hex(text.bytes))
        << c.line;
}

} // namespace

TEST(VexStructured, SameBytesAsTheText) {
    const uint16_t RAX = QEL64_RAX, RBX = QEL64_RBX, RCX = QEL64_RCX;
    auto reg = [](uint16_t w_reg) {
        Qel64_Intel64_Operand op{};
        op.b_kind = QEL64_OPERAND_REG;
        op.w_reg = w_reg;
        return op;
    };
    auto mem = [](uint16_t w_base, uint16_t w_index, uint8_t b_scale, int64_t i_value, uint8_t b_size = 0) {
        Qel64_Intel64_Operand op{};
        op.b_kind = QEL64_OPERAND_MEM;
        op.w_base = w_base;
        op.w_index = w_index;
        op.b_scale = b_scale;
        op.i_value = i_value;
        op.b_size = b_size;
        return op;
    };
    Qel64_Intel64_Operand imm{};
    imm.b_kind = QEL64_OPERAND_IMM;
    imm.i_value = 200;
    Qel64_Intel64_Operand target = mem(QEL64_RIP, 0, 0, 0x402000, QEL64_MEM_QWORD);
    target.b_flags = QEL64_MEMF_RIP_TARGET;
    const StructuredCase cases[] = {
        {"shlx", {reg(RAX), reg(RBX), reg(RCX)}, "shlx rax, rbx, rcx"},
        {"SarX",
         {reg(QEL64_R9D), mem(QEL64_R13, QEL64_R12, 8, -4), reg(QEL64_R15D)},
         "sarx r9d, [r13+r12*8-4], r15d"},
        {"rorx", {reg(QEL64_R8), target, imm}, "rorx r8, QWORD PTR [rip+0xff6], 200"},
        {"blsmsk", {reg(QEL64_EDI), reg(QEL64_R11D)}, "blsmsk edi, r11d"},
        {"mulx", {reg(RAX), reg(RBX), mem(QEL64_REG_NONE, RCX, 4, 0x40)}, "mulx rax, rbx, [rcx*4+0x40]"},
    };
    for (const StructuredCase &c : cases)
        ExpectStructuredAsText(c);
    /* past the mnemonic handles: a form's handle (W set), past the table */
    int handle = -1;
    ASSERT_EQ(Qel64_Intel64_Encoder_FindMnemonic(Encoder(), "andn", &handle), QEL64_ENC_OK);
    const Qel64_Intel64_Operand ops[3] = {reg(RAX), reg(RBX), reg(RCX)};
    for (int bad : {handle + 1, handle + 1000000}) {
        uint8_t bytes[QEL64_ENC_MAX_BYTES];
        int length = -1;
        Qel64_Intel64_EncodeError error{};
        EXPECT_EQ(Qel64_Intel64_Encoder_Encode(Encoder(), bad, 0, ops, 3, 0, 0, bytes, &length, &error),
                  QEL64_ENC_ERR_UNKNOWN_MNEMONIC)
            << bad;
    }
    EXPECT_EQ(Qel64_Intel64_Encoder_FindMnemonic(Encoder(), "shlxx", &handle),
              QEL64_ENC_ERR_UNKNOWN_MNEMONIC);
    EXPECT_EQ(Qel64_Intel64_Encoder_FindMnemonic(Encoder(), "shl", &handle), QEL64_ENC_OK);
}

/* What GNU as refuses, refused with the encoder's code, column and text:
 * widths mixed or other than 32 and 64 bits, memory where only a register
 * stands or of the other size, a missing or extra operand, an immediate out
 * of range or where none stands, the prefixes these take none of, a
 * displacement out of range. What GNU as only warns about is refused as
 * in every other form: an immediate past its field (GNU as cuts it short),
 * an instruction past 15 bytes. */
TEST(VexText, RefusedFormsAsGnuAsRefusesThem) {
    struct Case {
        const char *line;
        int code;
        int column;
        const char *text;
        bool gnu_refuses = true;
    } cases[] = {
        {"shlx rax, ebx, ecx", QEL64_ENC_ERR_NO_FORM, 1, "no form of shlx takes (r64, r32, r32)"},
        {"shlx eax, ebx, rcx", QEL64_ENC_ERR_NO_FORM, 1, "no form of shlx takes (r32, r32, r64)"},
        {"andn r8, r9d, r10", QEL64_ENC_ERR_NO_FORM, 1, "no form of andn takes (r64, r32, r64)"},
        {"pdep ax, bx, cx", QEL64_ENC_ERR_NO_FORM, 1, "no form of pdep takes (r16, r16, r16)"},
        {"mulx al, bl, cl", QEL64_ENC_ERR_NO_FORM, 1, "no form of mulx takes (r8, r8, r8)"},
        {"blsr eax, ah", QEL64_ENC_ERR_NO_FORM, 1, "no form of blsr takes (r32, r8)"},
        {"shlx xmm0, ebx, ecx", QEL64_ENC_ERR_NO_FORM, 1, "no form of shlx takes (xmm, r32, r32)"},
        {"shlx eax, QWORD PTR [rbx], ecx", QEL64_ENC_ERR_NO_FORM, 1, "no form of shlx takes (r32, m64, r32)"},
        {"bzhi rax, DWORD PTR [rbx], rcx", QEL64_ENC_ERR_NO_FORM, 1, "no form of bzhi takes (r64, m32, r64)"},
        {"blsi eax, WORD PTR [rcx]", QEL64_ENC_ERR_NO_FORM, 1, "no form of blsi takes (r32, m16)"},
        {"shrx [rax], ebx, ecx", QEL64_ENC_ERR_NO_FORM, 1, "no form of shrx takes (m, r32, r32)"},
        {"andn eax, [rbx], ecx", QEL64_ENC_ERR_NO_FORM, 1, "no form of andn takes (r32, m, r32)"},
        {"sarx eax, ebx, DWORD PTR [rcx]", QEL64_ENC_ERR_NO_FORM, 1, "no form of sarx takes (r32, r32, m32)"},
        {"blsmsk [rax], eax", QEL64_ENC_ERR_NO_FORM, 1, "no form of blsmsk takes (m, r32)"},
        {"pext eax, ebx", QEL64_ENC_ERR_NO_FORM, 1, "no form of pext takes (r32, r32)"},
        {"blsi eax", QEL64_ENC_ERR_NO_FORM, 1, "no form of blsi takes (r32)"},
        {"rorx eax, ebx, 1, 2", QEL64_ENC_ERR_SYNTAX, 18, "more than three operands"},
        {"rorx eax, ebx", QEL64_ENC_ERR_NO_FORM, 1, "no form of rorx takes (r32, r32)"},
        {"rorx eax, ebx, ecx", QEL64_ENC_ERR_NO_FORM, 1, "no form of rorx takes (r32, r32, r32)"},
        {"shlx eax, ebx, 5", QEL64_ENC_ERR_NO_FORM, 1, "no form of shlx takes (r32, r32, imm8)"},
        {"blsi eax, 5", QEL64_ENC_ERR_NO_FORM, 1, "no form of blsi takes (r32, imm8)"},
        {"rorx eax, ebx, 256", QEL64_ENC_ERR_IMM_RANGE, 16, "immediate out of range for rorx"},
        {"rorx rax, [rbx], -129", QEL64_ENC_ERR_IMM_RANGE, 18, "immediate out of range for rorx"},
        {"bextr rax, rbx, 0xffffffff", QEL64_ENC_ERR_IMM_RANGE, 17, "immediate out of range for bextr"},
        {"bextr rax, rbx, 0x80000000", QEL64_ENC_ERR_IMM_RANGE, 17, "immediate out of range for bextr"},
        {"bextr eax, ebx, 0x100000000", QEL64_ENC_ERR_IMM_RANGE, 17, "immediate out of range for bextr",
         false},
        {"lock andn eax, ebx, [rcx]", QEL64_ENC_ERR_PREFIX, 1,
         "this prefix is not allowed with andn and these operands"},
        {"rep shlx eax, ebx, ecx", QEL64_ENC_ERR_PREFIX, 1,
         "this prefix is not allowed with shlx and these operands"},
        {"data16 shrx eax, ebx, ecx", QEL64_ENC_ERR_PREFIX, 1,
         "this prefix is not allowed with shrx and these operands"},
        {"notrack mulx eax, ebx, ecx", QEL64_ENC_ERR_PREFIX, 1,
         "this prefix is not allowed with mulx and these operands"},
        {"addr32 shlx eax, [rbx], ecx", QEL64_ENC_ERR_PREFIX, 1,
         "this prefix is not allowed with shlx and these operands"},
        {"shlx eax, [rbx+0x80000000], ecx", QEL64_ENC_ERR_DISP_RANGE, 11,
         "displacement out of range: it must fit 32 bits"},
        {"blsr rax, [0x100000000]", QEL64_ENC_ERR_DISP_RANGE, 11,
         "displacement out of range: it must fit 32 bits"},
        {"shlx eax, [rsp*2], ecx", QEL64_ENC_ERR_ADDRESS, 11, "rsp cannot be an index register"},
        {"bextr eax, fs:[r8d+r9d*2+0x12345678], 0x12345678", QEL64_ENC_ERR_TOO_LONG, 1,
         "the form of bextr that takes these operands is longer than 15 bytes", false},
    };
    for (const Case &c : cases) {
        for (LineEntry fn : {Qel64_Intel64_Encoder_EncodeLine, Qel64_Intel64_Encoder_EncodeLineParsed}) {
            Encoded enc = EncodeText(c.line, fn);
            EXPECT_EQ(enc.result, c.code) << c.line;
            EXPECT_EQ(enc.error.i_code, c.code) << c.line;
            EXPECT_EQ(enc.error.i_column, c.column) << c.line;
            EXPECT_STREQ(enc.error.str_text, c.text) << c.line;
        }
    }
    QEL64_SKIP_WITHOUT_GNU_AS();
    for (const Case &c : cases) {
        GnuAsResult as = GnuAs(c.line);
        EXPECT_EQ(as.ok, !c.gnu_refuses) << c.line << ": " << as.errors;
    }
}

/* What GNU as takes beside these forms: addr32 over 32-bit addressing (one
 * 67) or over registers alone, the size left to the registers. */
TEST(VexText, PrefixesGnuAsTakesMatch) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    const std::vector<std::string> lines = {"addr32 shlx eax, [ebx], ecx", "addr32 shlx eax, ebx, ecx",
                                            "addr32 rorx r9, [r8d+4], 3", "addr32 bextr eax, [eax], 1"};
    std::string text, ours;
    for (const std::string &line : lines) {
        Encoded enc = EncodeText(line);
        ASSERT_EQ(enc.result, QEL64_ENC_OK) << line << ": " << enc.error.str_text;
        ours += enc.bytes;
        text += line + "\n";
    }
    GnuAsResult as = GnuAs(text);
    ASSERT_TRUE(as.ok) << as.errors;
    EXPECT_EQ(Hex(ours), Hex(as.bytes));
}

/* qelasm's flat image: labels before and after in rip-relative and
 * absolute operands, an immediate that is a label's difference, the
 * listing's bytes; and its errors at their places. */
TEST(VexAssembler, FlatImagesMatchGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    const std::string source = R"(.intel_syntax noprefix
    .text
start:
    shlx rax, QWORD PTR data[rip], rcx
    rorx r11d, DWORD PTR data+4[rip], 17
    bextr rax, QWORD PTR later[rip], later-start
    sarx r8, QWORD PTR data[rbx], r9
    mulx r12, r13, QWORD PTR [data+rax*8]
    rorx eax, ebx, end-later
    jmp later
later:
    pext rax, rbx, QWORD PTR start[rip]
end:
    ret
    .data
data: .quad 1, 2
)";
    TempDir dir;
    GnuAsResult as = GnuAsImage(dir.path, source, 0x400000);
    ASSERT_TRUE(as.ok) << as.errors;
    WriteFile(dir.Path("q.s"), source);
    RunResult run =
        qel64test::Run({QEL64_QELASM_EXE, "--base", "0x400000", "-o", dir.Path("q.bin"), dir.Path("q.s")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Hex(ReadFile(dir.Path("q.bin"))), Hex(as.bytes));

    WriteFile(dir.Path("bad.s"),
              ".intel_syntax noprefix\nshlx rax, ebx, ecx\n  rorx eax, ebx, 300\nlock blsi eax, "
              "[rbx]\nshrx eax, QWORD PTR x[rip], ecx\n");
    run = qel64test::Run({QEL64_QELASM_EXE, "-o", dir.Path("bad.bin"), dir.Path("bad.s")});
    EXPECT_NE(run.status, 0);
    const std::string bad = dir.Path("bad.s");
    EXPECT_NE(run.err.find(bad + ":2:1: error: no form of shlx takes (r64, r32, r32)"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(bad + ":3:18: error: immediate out of range for rorx"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(bad + ":4:1: error: this prefix is not allowed with blsi and these operands"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(bad + ":5:1: error: no form of shrx takes (r32, m64, r32)"), std::string::npos)
        << run.err;
    EXPECT_FALSE(FileExists(dir.Path("bad.bin")));
}

/* ---- AVX, AVX2, FMA, F16C: the vector forms --------------------------------- */

namespace {

/* A vector shape: the lengths it is written at (x xmm, y ymm, xy both) and
 * its operands, comma-separated:
 *   V a vector register of the length, X an xmm register, E a 32-bit and Q
 *   a 64-bit general register, G either, I an imm8;
 *   Vm a vector register or memory of the vector's size, Xm<n> an xmm
 *   register or memory of n bytes, Xs<n> the same of n bytes with xmm and
 *   2n with ymm, Em<n> Qm<n> Gm<n> a general register or memory of n
 *   bytes, m<n> memory only, s<n> memory only of n bytes with xmm, 2n with
 *   ymm. */
struct VectorShape {
    const char *mnemonic;
    const char *lengths;
    const char *operands;
};

const VectorShape k_vector_shapes[] = {
    /* floating point */
    {"vaddps", "xy", "V,V,Vm"},
    {"vaddpd", "xy", "V,V,Vm"},
    {"vsubps", "xy", "V,V,Vm"},
    {"vsubpd", "xy", "V,V,Vm"},
    {"vmulps", "xy", "V,V,Vm"},
    {"vmulpd", "xy", "V,V,Vm"},
    {"vdivps", "xy", "V,V,Vm"},
    {"vdivpd", "xy", "V,V,Vm"},
    {"vminps", "xy", "V,V,Vm"},
    {"vminpd", "xy", "V,V,Vm"},
    {"vmaxps", "xy", "V,V,Vm"},
    {"vmaxpd", "xy", "V,V,Vm"},
    {"vandps", "xy", "V,V,Vm"},
    {"vandpd", "xy", "V,V,Vm"},
    {"vandnps", "xy", "V,V,Vm"},
    {"vandnpd", "xy", "V,V,Vm"},
    {"vorps", "xy", "V,V,Vm"},
    {"vorpd", "xy", "V,V,Vm"},
    {"vxorps", "xy", "V,V,Vm"},
    {"vxorpd", "xy", "V,V,Vm"},
    {"vunpcklps", "xy", "V,V,Vm"},
    {"vunpcklpd", "xy", "V,V,Vm"},
    {"vunpckhps", "xy", "V,V,Vm"},
    {"vunpckhpd", "xy", "V,V,Vm"},
    {"vaddsubps", "xy", "V,V,Vm"},
    {"vaddsubpd", "xy", "V,V,Vm"},
    {"vhaddps", "xy", "V,V,Vm"},
    {"vhaddpd", "xy", "V,V,Vm"},
    {"vhsubps", "xy", "V,V,Vm"},
    {"vhsubpd", "xy", "V,V,Vm"},
    {"vaddss", "x", "X,X,Xm4"},
    {"vaddsd", "x", "X,X,Xm8"},
    {"vsubss", "x", "X,X,Xm4"},
    {"vsubsd", "x", "X,X,Xm8"},
    {"vmulss", "x", "X,X,Xm4"},
    {"vmulsd", "x", "X,X,Xm8"},
    {"vdivss", "x", "X,X,Xm4"},
    {"vdivsd", "x", "X,X,Xm8"},
    {"vminss", "x", "X,X,Xm4"},
    {"vminsd", "x", "X,X,Xm8"},
    {"vmaxss", "x", "X,X,Xm4"},
    {"vmaxsd", "x", "X,X,Xm8"},
    {"vsqrtss", "x", "X,X,Xm4"},
    {"vsqrtsd", "x", "X,X,Xm8"},
    {"vrsqrtss", "x", "X,X,Xm4"},
    {"vrcpss", "x", "X,X,Xm4"},
    {"vsqrtps", "xy", "V,Vm"},
    {"vsqrtpd", "xy", "V,Vm"},
    {"vrsqrtps", "xy", "V,Vm"},
    {"vrcpps", "xy", "V,Vm"},
    {"vcmpps", "xy", "V,V,Vm,I"},
    {"vcmppd", "xy", "V,V,Vm,I"},
    {"vcmpss", "x", "X,X,Xm4,I"},
    {"vcmpsd", "x", "X,X,Xm8,I"},
    {"vcmpleps", "xy", "V,V,Vm"},
    {"vcmpneq_oqpd", "xy", "V,V,Vm"},
    {"vcmpunordss", "x", "X,X,Xm4"},
    {"vcmplesd", "x", "X,X,Xm8"},
    {"vcmptrue_ussd", "x", "X,X,Xm8"},
    {"vcmpeqps", "xy", "V,V,Vm"},
    {"vcomiss", "x", "X,Xm4"},
    {"vcomisd", "x", "X,Xm8"},
    {"vucomiss", "x", "X,Xm4"},
    {"vucomisd", "x", "X,Xm8"},
    {"vshufps", "xy", "V,V,Vm,I"},
    {"vshufpd", "xy", "V,V,Vm,I"},
    {"vroundps", "xy", "V,Vm,I"},
    {"vroundpd", "xy", "V,Vm,I"},
    {"vroundss", "x", "X,X,Xm4,I"},
    {"vroundsd", "x", "X,X,Xm8,I"},
    {"vblendps", "xy", "V,V,Vm,I"},
    {"vblendpd", "xy", "V,V,Vm,I"},
    {"vblendvps", "xy", "V,V,Vm,V"},
    {"vblendvpd", "xy", "V,V,Vm,V"},
    {"vdpps", "xy", "V,V,Vm,I"},
    {"vdppd", "x", "X,X,Vm,I"},
    {"vinsertps", "x", "X,X,Xm4,I"},
    {"vextractps", "x", "Gm4,X,I"},
    {"vmovmskps", "xy", "G,V"},
    {"vmovmskpd", "xy", "G,V"},
    {"vtestps", "xy", "V,Vm"},
    {"vtestpd", "xy", "V,Vm"},
    {"vptest", "xy", "V,Vm"},
    {"vpermilps", "xy", "V,V,Vm"},
    {"vpermilps", "xy", "V,Vm,I"},
    {"vpermilpd", "xy", "V,V,Vm"},
    {"vpermilpd", "xy", "V,Vm,I"},
    {"vmaskmovps", "xy", "V,V,s16"},
    {"vmaskmovps", "xy", "s16,V,V"},
    {"vmaskmovpd", "xy", "V,V,s16"},
    {"vmaskmovpd", "xy", "s16,V,V"},
    {"vpmaskmovd", "xy", "V,V,s16"},
    {"vpmaskmovd", "xy", "s16,V,V"},
    {"vpmaskmovq", "xy", "V,V,s16"},
    {"vpmaskmovq", "xy", "s16,V,V"},
    /* conversions */
    {"vcvtsi2ss", "x", "X,X,Em4"},
    {"vcvtsi2ss", "x", "X,X,Qm8"},
    {"vcvtsi2sd", "x", "X,X,Em4"},
    {"vcvtsi2sd", "x", "X,X,Qm8"},
    {"vcvtss2sd", "x", "X,X,Xm4"},
    {"vcvtsd2ss", "x", "X,X,Xm8"},
    {"vcvttss2si", "x", "E,Xm4"},
    {"vcvttss2si", "x", "Q,Xm4"},
    {"vcvttsd2si", "x", "E,Xm8"},
    {"vcvttsd2si", "x", "Q,Xm8"},
    {"vcvtss2si", "x", "E,Xm4"},
    {"vcvtss2si", "x", "Q,Xm4"},
    {"vcvtsd2si", "x", "E,Xm8"},
    {"vcvtsd2si", "x", "Q,Xm8"},
    {"vcvtdq2ps", "xy", "V,Vm"},
    {"vcvtps2dq", "xy", "V,Vm"},
    {"vcvttps2dq", "xy", "V,Vm"},
    {"vcvtps2pd", "xy", "V,Xs8"},
    {"vcvtdq2pd", "xy", "V,Xs8"},
    {"vcvtpd2ps", "xy", "X,Vm"},
    {"vcvtpd2dq", "xy", "X,Vm"},
    {"vcvttpd2dq", "xy", "X,Vm"},
    {"vcvtph2ps", "xy", "V,Xs8"},
    {"vcvtps2ph", "xy", "Xs8,V,I"},
    /* moves */
    {"vmovaps", "xy", "V,Vm"},
    {"vmovaps", "xy", "Vm,V"},
    {"vmovapd", "xy", "V,Vm"},
    {"vmovapd", "xy", "Vm,V"},
    {"vmovups", "xy", "V,Vm"},
    {"vmovups", "xy", "Vm,V"},
    {"vmovupd", "xy", "V,Vm"},
    {"vmovupd", "xy", "Vm,V"},
    {"vmovdqa", "xy", "V,Vm"},
    {"vmovdqa", "xy", "Vm,V"},
    {"vmovdqu", "xy", "V,Vm"},
    {"vmovdqu", "xy", "Vm,V"},
    {"vmovss", "x", "X,m4"},
    {"vmovss", "x", "m4,X"},
    {"vmovss", "x", "X,X,X"},
    {"vmovsd", "x", "X,m8"},
    {"vmovsd", "x", "m8,X"},
    {"vmovsd", "x", "X,X,X"},
    {"vmovd", "x", "X,Em4"},
    {"vmovd", "x", "Em4,X"},
    {"vmovd", "x", "X,Q"},
    {"vmovd", "x", "Q,X"},
    {"vmovq", "x", "X,Xm8"},
    {"vmovq", "x", "Xm8,X"},
    {"vmovq", "x", "X,Q"},
    {"vmovq", "x", "Q,X"},
    {"vmovddup", "x", "X,Xm8"},
    {"vmovddup", "y", "V,Vm"},
    {"vmovsldup", "xy", "V,Vm"},
    {"vmovshdup", "xy", "V,Vm"},
    {"vmovlps", "x", "X,X,m8"},
    {"vmovlps", "x", "m8,X"},
    {"vmovhps", "x", "X,X,m8"},
    {"vmovhps", "x", "m8,X"},
    {"vmovlpd", "x", "X,X,m8"},
    {"vmovlpd", "x", "m8,X"},
    {"vmovhpd", "x", "X,X,m8"},
    {"vmovhpd", "x", "m8,X"},
    {"vmovhlps", "x", "X,X,X"},
    {"vmovlhps", "x", "X,X,X"},
    {"vmovntps", "xy", "s16,V"},
    {"vmovntpd", "xy", "s16,V"},
    {"vmovntdq", "xy", "s16,V"},
    {"vmovntdqa", "xy", "V,s16"},
    {"vlddqu", "xy", "V,s16"},
    {"vzeroupper", "x", ""},
    {"vzeroall", "x", ""},
    {"vldmxcsr", "x", "m4"},
    {"vstmxcsr", "x", "m4"},
    {"vbroadcastss", "xy", "V,Xm4"},
    {"vbroadcastsd", "y", "V,Xm8"},
    {"vbroadcastf128", "y", "V,m16"},
    {"vbroadcasti128", "y", "V,m16"},
    {"vpbroadcastb", "xy", "V,Xm1"},
    {"vpbroadcastw", "xy", "V,Xm2"},
    {"vpbroadcastd", "xy", "V,Xm4"},
    {"vpbroadcastq", "xy", "V,Xm8"},
    {"vinsertf128", "y", "V,V,Xm16,I"},
    {"vinserti128", "y", "V,V,Xm16,I"},
    {"vextractf128", "y", "Xm16,V,I"},
    {"vextracti128", "y", "Xm16,V,I"},
    {"vperm2f128", "y", "V,V,Vm,I"},
    {"vperm2i128", "y", "V,V,Vm,I"},
    {"vpermq", "y", "V,Vm,I"},
    {"vpermpd", "y", "V,Vm,I"},
    {"vpermd", "y", "V,V,Vm"},
    {"vpermps", "y", "V,V,Vm"},
    /* integer */
    {"vpaddb", "xy", "V,V,Vm"},
    {"vpaddw", "xy", "V,V,Vm"},
    {"vpaddd", "xy", "V,V,Vm"},
    {"vpaddq", "xy", "V,V,Vm"},
    {"vpaddsb", "xy", "V,V,Vm"},
    {"vpaddsw", "xy", "V,V,Vm"},
    {"vpaddusb", "xy", "V,V,Vm"},
    {"vpaddusw", "xy", "V,V,Vm"},
    {"vpsubb", "xy", "V,V,Vm"},
    {"vpsubw", "xy", "V,V,Vm"},
    {"vpsubd", "xy", "V,V,Vm"},
    {"vpsubq", "xy", "V,V,Vm"},
    {"vpsubsb", "xy", "V,V,Vm"},
    {"vpsubsw", "xy", "V,V,Vm"},
    {"vpsubusb", "xy", "V,V,Vm"},
    {"vpsubusw", "xy", "V,V,Vm"},
    {"vpmullw", "xy", "V,V,Vm"},
    {"vpmulhw", "xy", "V,V,Vm"},
    {"vpmulhuw", "xy", "V,V,Vm"},
    {"vpmuludq", "xy", "V,V,Vm"},
    {"vpmaddwd", "xy", "V,V,Vm"},
    {"vpsadbw", "xy", "V,V,Vm"},
    {"vpavgb", "xy", "V,V,Vm"},
    {"vpavgw", "xy", "V,V,Vm"},
    {"vpminub", "xy", "V,V,Vm"},
    {"vpmaxub", "xy", "V,V,Vm"},
    {"vpminsw", "xy", "V,V,Vm"},
    {"vpmaxsw", "xy", "V,V,Vm"},
    {"vpand", "xy", "V,V,Vm"},
    {"vpandn", "xy", "V,V,Vm"},
    {"vpor", "xy", "V,V,Vm"},
    {"vpxor", "xy", "V,V,Vm"},
    {"vpcmpeqb", "xy", "V,V,Vm"},
    {"vpcmpeqw", "xy", "V,V,Vm"},
    {"vpcmpeqd", "xy", "V,V,Vm"},
    {"vpcmpgtb", "xy", "V,V,Vm"},
    {"vpcmpgtw", "xy", "V,V,Vm"},
    {"vpcmpgtd", "xy", "V,V,Vm"},
    {"vpacksswb", "xy", "V,V,Vm"},
    {"vpackssdw", "xy", "V,V,Vm"},
    {"vpackuswb", "xy", "V,V,Vm"},
    {"vpunpcklbw", "xy", "V,V,Vm"},
    {"vpunpcklwd", "xy", "V,V,Vm"},
    {"vpunpckldq", "xy", "V,V,Vm"},
    {"vpunpcklqdq", "xy", "V,V,Vm"},
    {"vpunpckhbw", "xy", "V,V,Vm"},
    {"vpunpckhwd", "xy", "V,V,Vm"},
    {"vpunpckhdq", "xy", "V,V,Vm"},
    {"vpunpckhqdq", "xy", "V,V,Vm"},
    {"vpshufb", "xy", "V,V,Vm"},
    {"vphaddw", "xy", "V,V,Vm"},
    {"vphaddd", "xy", "V,V,Vm"},
    {"vphaddsw", "xy", "V,V,Vm"},
    {"vpmaddubsw", "xy", "V,V,Vm"},
    {"vphsubw", "xy", "V,V,Vm"},
    {"vphsubd", "xy", "V,V,Vm"},
    {"vphsubsw", "xy", "V,V,Vm"},
    {"vpsignb", "xy", "V,V,Vm"},
    {"vpsignw", "xy", "V,V,Vm"},
    {"vpsignd", "xy", "V,V,Vm"},
    {"vpmulhrsw", "xy", "V,V,Vm"},
    {"vpmuldq", "xy", "V,V,Vm"},
    {"vpcmpeqq", "xy", "V,V,Vm"},
    {"vpackusdw", "xy", "V,V,Vm"},
    {"vpcmpgtq", "xy", "V,V,Vm"},
    {"vpminsb", "xy", "V,V,Vm"},
    {"vpminsd", "xy", "V,V,Vm"},
    {"vpminuw", "xy", "V,V,Vm"},
    {"vpminud", "xy", "V,V,Vm"},
    {"vpmaxsb", "xy", "V,V,Vm"},
    {"vpmaxsd", "xy", "V,V,Vm"},
    {"vpmaxuw", "xy", "V,V,Vm"},
    {"vpmaxud", "xy", "V,V,Vm"},
    {"vpmulld", "xy", "V,V,Vm"},
    {"vpsllvd", "xy", "V,V,Vm"},
    {"vpsllvq", "xy", "V,V,Vm"},
    {"vpsrlvd", "xy", "V,V,Vm"},
    {"vpsrlvq", "xy", "V,V,Vm"},
    {"vpsravd", "xy", "V,V,Vm"},
    {"vpabsb", "xy", "V,Vm"},
    {"vpabsw", "xy", "V,Vm"},
    {"vpabsd", "xy", "V,Vm"},
    {"vphminposuw", "x", "X,Xm16"},
    {"vpmovsxbw", "xy", "V,Xs8"},
    {"vpmovsxbd", "xy", "V,Xs4"},
    {"vpmovsxbq", "xy", "V,Xs2"},
    {"vpmovsxwd", "xy", "V,Xs8"},
    {"vpmovsxwq", "xy", "V,Xs4"},
    {"vpmovsxdq", "xy", "V,Xs8"},
    {"vpmovzxbw", "xy", "V,Xs8"},
    {"vpmovzxbd", "xy", "V,Xs4"},
    {"vpmovzxbq", "xy", "V,Xs2"},
    {"vpmovzxwd", "xy", "V,Xs8"},
    {"vpmovzxwq", "xy", "V,Xs4"},
    {"vpmovzxdq", "xy", "V,Xs8"},
    {"vpalignr", "xy", "V,V,Vm,I"},
    {"vpblendw", "xy", "V,V,Vm,I"},
    {"vpblendd", "xy", "V,V,Vm,I"},
    {"vmpsadbw", "xy", "V,V,Vm,I"},
    {"vpblendvb", "xy", "V,V,Vm,V"},
    {"vpshufd", "xy", "V,Vm,I"},
    {"vpshufhw", "xy", "V,Vm,I"},
    {"vpshuflw", "xy", "V,Vm,I"},
    {"vpsrlw", "xy", "V,V,Xm16"},
    {"vpsrlw", "xy", "V,V,I"},
    {"vpsraw", "xy", "V,V,Xm16"},
    {"vpsraw", "xy", "V,V,I"},
    {"vpsllw", "xy", "V,V,Xm16"},
    {"vpsllw", "xy", "V,V,I"},
    {"vpsrld", "xy", "V,V,Xm16"},
    {"vpsrld", "xy", "V,V,I"},
    {"vpsrad", "xy", "V,V,Xm16"},
    {"vpsrad", "xy", "V,V,I"},
    {"vpslld", "xy", "V,V,Xm16"},
    {"vpslld", "xy", "V,V,I"},
    {"vpsrlq", "xy", "V,V,Xm16"},
    {"vpsrlq", "xy", "V,V,I"},
    {"vpsllq", "xy", "V,V,Xm16"},
    {"vpsllq", "xy", "V,V,I"},
    {"vpsrldq", "xy", "V,V,I"},
    {"vpslldq", "xy", "V,V,I"},
    {"vpmovmskb", "xy", "G,V"},
    {"vpextrb", "x", "Gm1,X,I"},
    {"vpextrw", "x", "Gm2,X,I"},
    {"vpextrd", "x", "Em4,X,I"},
    {"vpextrq", "x", "Qm8,X,I"},
    {"vpinsrb", "x", "X,X,Em1,I"},
    {"vpinsrw", "x", "X,X,Em2,I"},
    {"vpinsrd", "x", "X,X,Em4,I"},
    {"vpinsrq", "x", "X,X,Qm8,I"},
    {"vpcmpestrm", "x", "X,Xm16,I"},
    {"vpcmpestri", "x", "X,Xm16,I"},
    {"vpcmpistrm", "x", "X,Xm16,I"},
    {"vpcmpistri", "x", "X,Xm16,I"},
    {"vaesenc", "x", "X,X,Xm16"},
    {"vaesenclast", "x", "X,X,Xm16"},
    {"vaesdec", "x", "X,X,Xm16"},
    {"vaesdeclast", "x", "X,X,Xm16"},
    {"vaesimc", "x", "X,Xm16"},
    {"vaeskeygenassist", "x", "X,Xm16,I"},
    {"vpclmulqdq", "x", "X,X,Xm16,I"},
};

/* The FMA set: each operation in each order, packed and scalar. */
void AddFmaShapes(std::vector<VectorShape> *shapes, std::vector<std::string> *names) {
    const char *const ops[] = {"fmadd", "fmsub", "fnmadd", "fnmsub", "fmaddsub", "fmsubadd"};
    names->reserve(100);
    for (const char *op : ops)
        for (const char *order : {"132", "213", "231"})
            for (const char *kind : {"ps", "pd", "ss", "sd"}) {
                bool scalar = kind[0] == 's';
                if (scalar && std::strlen(op) > 6)
                    continue; /* fmaddsub, fmsubadd: packed only */
                names->push_back(std::string("v") + op + order + kind);
                shapes->push_back({names->back().c_str(), scalar ? "x" : "xy",
                                   !scalar          ? "V,V,Vm"
                                   : kind[1] == 's' ? "X,X,Xm4"
                                                    : "X,X,Xm8"});
            }
}

const char *SizeWord(int bytes) {
    switch (bytes) {
    case 1:
        return "BYTE PTR ";
    case 2:
        return "WORD PTR ";
    case 4:
        return "DWORD PTR ";
    case 8:
        return "QWORD PTR ";
    case 16:
        return "XMMWORD PTR ";
    default:
        return "YMMWORD PTR ";
    }
}

/* The operand text of one token: register number reg, or memory at address
 * (empty for a register) with its size written or not. */
std::string Operand(const std::string &token, bool ymm, int reg, int gpr64, const std::string &address,
                    bool sized) {
    char kind = token[0];
    bool memory_only = kind == 'm' || kind == 's';
    if (!address.empty() && (memory_only || token.size() > 1)) {
        int bytes = token == "Vm" ? (ymm ? 32 : 16) : std::atoi(token.c_str() + (memory_only ? 1 : 2));
        if ((kind == 's' || (token.size() > 1 && token[1] == 's')) && ymm)
            bytes *= 2;
        return (sized ? SizeWord(bytes) : "") + address;
    }
    if (kind == 'V')
        return (ymm ? "ymm" : "xmm") + std::to_string(reg);
    if (kind == 'X')
        return "xmm" + std::to_string(reg);
    if (kind == 'I')
        return std::to_string((reg * 37) % 256);
    bool wide = kind == 'Q' || (kind == 'G' && gpr64);
    return wide ? k_names64[reg] : k_names32[reg];
}

std::vector<std::string> Tokens(const char *operands) {
    std::vector<std::string> tokens;
    std::string text = operands;
    for (size_t at = 0; at < text.size();) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos)
            comma = text.size();
        tokens.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return tokens;
}

std::string VectorLine(const VectorShape &shape, const std::vector<std::string> &tokens, bool ymm,
                       const int regs[4], int gpr64, const std::string &address, bool sized) {
    std::string line = shape.mnemonic;
    for (size_t i = 0; i < tokens.size(); i++) {
        bool memory = tokens[i][0] == 'm' || tokens[i][0] == 's' || tokens[i].size() > 1;
        line += (i == 0 ? " " : ", ") +
                Operand(tokens[i], ymm, regs[i], gpr64, memory ? address : std::string(), sized);
    }
    return line;
}

/* Every vector shape at each of its lengths: registers low, each operand
 * in turn extended (R, B and vvvv, and is4's high bit), all extended, one
 * register in every place; the general registers at both widths where
 * either stands; each memory operand at every addressing shape (the
 * extended base and index give X and B), with its size written and, at
 * one shape, left out. */
std::vector<std::string> AllVectorForms() {
    std::vector<std::string> fma_names; /* the shapes' names point into it */
    std::vector<VectorShape> shapes(std::begin(k_vector_shapes), std::end(k_vector_shapes));
    AddFmaShapes(&shapes, &fma_names);
    const int k_regs[][4] = {{0, 1, 2, 3},  {8, 1, 2, 3},     {0, 9, 2, 3}, {0, 1, 10, 3},
                             {0, 1, 2, 11}, {15, 14, 13, 12}, {7, 7, 7, 7}, {4, 5, 6, 8}};
    std::vector<std::string> lines;
    for (const VectorShape &shape : shapes) {
        std::vector<std::string> tokens = Tokens(shape.operands);
        bool has_memory = false, has_register = true;
        for (const std::string &token : tokens) {
            has_memory |= token[0] == 'm' || token[0] == 's' || token.size() > 1;
            has_register &= token[0] != 'm' && token[0] != 's';
        }
        for (bool ymm : {false, true}) {
            if (std::strchr(shape.lengths, ymm ? 'y' : 'x') == nullptr)
                continue;
            for (int gpr64 : {0, 1}) {
                if (has_register)
                    for (const auto &regs : k_regs)
                        lines.push_back(VectorLine(shape, tokens, ymm, regs, gpr64, "", true));
                if (!has_memory)
                    continue;
                for (size_t k = 0; k < std::size(k_addresses); k++) {
                    const int regs[4] = {static_cast<int>(k % 16), static_cast<int>((k + 5) % 16),
                                         static_cast<int>((k + 11) % 16), static_cast<int>((k + 3) % 16)};
                    lines.push_back(VectorLine(shape, tokens, ymm, regs, gpr64, k_addresses[k], true));
                }
                lines.push_back(VectorLine(shape, tokens, ymm, k_regs[1], gpr64, "[rax+rbx*2+8]", false));
            }
        }
    }
    return lines;
}

/* The line numbers (0-based, of text) GNU as reports errors at. */
std::vector<size_t> GnuAsErrorLines(const std::string &errors) {
    std::vector<size_t> found;
    std::istringstream in(errors);
    std::string message;
    while (std::getline(in, message)) {
        size_t colon = message.find(".s:");
        if (colon == std::string::npos || message.find("Error") == std::string::npos)
            continue;
        /* GnuAs's text starts after its .intel_syntax line */
        found.push_back(static_cast<size_t>(std::atol(message.c_str() + colon + 3)) - 2);
    }
    return found;
}

} // namespace

/* Every vector form by the text entry (scanner and parser) against GNU as
 * byte for byte: a form GNU as refuses (a duplicate general-register
 * width, a memory operand without a size that no register gives one) is
 * refused, and every other one matches. */
TEST(VexText, EveryVectorFormMatchesGnuAs) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    std::vector<std::string> lines = AllVectorForms();
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    GnuAsResult first = GnuAs(text);
    std::vector<size_t> refused = GnuAsErrorLines(first.errors);
    std::vector<bool> gnu_refuses(lines.size(), false);
    for (size_t at : refused) {
        ASSERT_LT(at, lines.size()) << first.errors;
        gnu_refuses[at] = true;
    }
    std::vector<std::string> taken;
    std::string taken_text;
    for (size_t i = 0; i < lines.size(); i++) {
        Encoded scanned = EncodeText(lines[i]);
        Encoded parsed = EncodeText(lines[i], Qel64_Intel64_Encoder_EncodeLineParsed);
        ASSERT_EQ(scanned.result, parsed.result) << lines[i];
        ASSERT_EQ(Hex(parsed.bytes), Hex(scanned.bytes)) << lines[i];
        if (gnu_refuses[i]) {
            EXPECT_NE(scanned.result, QEL64_ENC_OK) << lines[i] << " GNU as refuses it";
            continue;
        }
        ASSERT_EQ(scanned.result, QEL64_ENC_OK) << lines[i] << ": " << scanned.error.str_text;
        taken.push_back(scanned.bytes);
        taken_text += lines[i] + "\n";
    }
    ASSERT_FALSE(refused.empty()) << "the sizeless forms GNU as refuses are among the cases";
    GnuAsResult as = GnuAs(taken_text);
    ASSERT_TRUE(as.ok) << as.errors;
    size_t offset = 0, k = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (gnu_refuses[i])
            continue;
        const std::string &ours = taken[k++];
        ASSERT_EQ(Hex(ours), Hex(as.bytes.substr(std::min(offset, as.bytes.size()), ours.size())))
            << lines[i];
        offset += ours.size();
    }
    EXPECT_EQ(offset, as.bytes.size());
}

/* What GNU as refuses of the vector forms, refused with the encoder's code,
 * column and text: a ymm register where no form takes one (the database's
 * forms, a scalar or xmm-only form), lengths mixed, a memory size other
 * than the form's, a general register of the other width, memory where only
 * a register stands, an immediate out of range or where a register stands,
 * a prefix, an operand too many, a sizeless memory operand that no register
 * gives a size, a displacement out of range. */
TEST(VexText, RefusedVectorFormsAsGnuAsRefusesThem) {
    struct Case {
        const char *line;
        int code;
        int column;
        const char *text;
    } cases[] = {
        {"addps ymm0, ymm1", QEL64_ENC_ERR_NO_FORM, 1, "no form of addps takes (ymm, ymm)"},
        {"movdqu ymm0, [rax]", QEL64_ENC_ERR_NO_FORM, 1, "no form of movdqu takes (ymm, m)"},
        {"pxor xmm0, ymm1", QEL64_ENC_ERR_NO_FORM, 1, "no form of pxor takes (xmm, ymm)"},
        {"vaddss ymm0, ymm1, ymm2", QEL64_ENC_ERR_NO_FORM, 1, "no form of vaddss takes (ymm, ymm, ymm)"},
        {"vaddps xmm0, ymm1, xmm2", QEL64_ENC_ERR_NO_FORM, 1, "no form of vaddps takes (xmm, ymm, xmm)"},
        {"vaddps ymm0, ymm1, XMMWORD PTR [rax]", QEL64_ENC_ERR_NO_FORM, 1,
         "no form of vaddps takes (ymm, ymm, m128)"},
        {"vaddsd xmm0, xmm1, DWORD PTR [rax]", QEL64_ENC_ERR_NO_FORM, 1,
         "no form of vaddsd takes (xmm, xmm, m32)"},
        {"vpextrd rax, xmm0, 1", QEL64_ENC_ERR_NO_FORM, 1, "no form of vpextrd takes (r64, xmm, imm8)"},
        {"vpinsrd xmm0, xmm0, rax, 1", QEL64_ENC_ERR_NO_FORM, 1,
         "no form of vpinsrd takes (xmm, xmm, r64, imm8)"},
        {"vcvttsd2si ax, xmm0", QEL64_ENC_ERR_NO_FORM, 1, "no form of vcvttsd2si takes (r16, xmm)"},
        {"vinserti128 xmm0, xmm1, xmm2, 1", QEL64_ENC_ERR_NO_FORM, 1,
         "no form of vinserti128 takes (xmm, xmm, xmm, imm8)"},
        {"vpermq xmm0, xmm1, 1", QEL64_ENC_ERR_NO_FORM, 1, "no form of vpermq takes (xmm, xmm, imm8)"},
        {"vpsrld xmm0, xmm1, ymm2", QEL64_ENC_ERR_NO_FORM, 1, "no form of vpsrld takes (xmm, xmm, ymm)"},
        {"vmovhlps xmm0, xmm1, [rax]", QEL64_ENC_ERR_NO_FORM, 1, "no form of vmovhlps takes (xmm, xmm, m)"},
        {"vmovntdq xmm0, xmm1", QEL64_ENC_ERR_NO_FORM, 1, "no form of vmovntdq takes (xmm, xmm)"},
        {"vmovdqu [rax], [rbx]", QEL64_ENC_ERR_NO_FORM, 1, "no form of vmovdqu takes (m, m)"},
        {"vpshufd xmm0, xmm1, xmm2", QEL64_ENC_ERR_NO_FORM, 1, "no form of vpshufd takes (xmm, xmm, xmm)"},
        {"vpblendvb xmm0, xmm1, xmm2, 3", QEL64_ENC_ERR_NO_FORM, 1,
         "no form of vpblendvb takes (xmm, xmm, xmm, imm8)"},
        {"vpblendvb xmm0, xmm1, xmm2, ymm3", QEL64_ENC_ERR_NO_FORM, 1,
         "no form of vpblendvb takes (xmm, xmm, xmm, ymm)"},
        {"vzeroupper xmm0", QEL64_ENC_ERR_NO_FORM, 1, "no form of vzeroupper takes (xmm)"},
        {"vpshufd xmm0, xmm1, 256", QEL64_ENC_ERR_IMM_RANGE, 21, "immediate out of range for vpshufd"},
        {"vpsrlq ymm0, ymm1, -129", QEL64_ENC_ERR_IMM_RANGE, 20, "immediate out of range for vpsrlq"},
        {"lock vaddps xmm0, xmm1, xmm2", QEL64_ENC_ERR_PREFIX, 1,
         "this prefix is not allowed with vaddps and these operands"},
        {"rep vmovdqu ymm0, [rax]", QEL64_ENC_ERR_PREFIX, 1,
         "this prefix is not allowed with vmovdqu and these operands"},
        {"vcvtsi2sd xmm0, xmm0, [rax]", QEL64_ENC_ERR_SIZE_MISSING, 23,
         "ambiguous operand size for vcvtsi2sd: write byte ptr, word ptr, ..."},
        {"vcvtpd2ps xmm0, [rax]", QEL64_ENC_ERR_SIZE_MISSING, 17,
         "ambiguous operand size for vcvtpd2ps: write byte ptr, word ptr, ..."},
        {"vpaddd xmm0, xmm1, xmm2, xmm3", QEL64_ENC_ERR_SYNTAX, 25, "more than three operands"},
        {"add eax, ebx, ecx, edx", QEL64_ENC_ERR_SYNTAX, 19, "more than three operands"},
        {"vaddps xmm0, xmm1, xmm2, xmm3, xmm4", QEL64_ENC_ERR_SYNTAX, 31, "more than four operands"},
        {"vpaddd ymm0, ymm1, [rax+0x100000000]", QEL64_ENC_ERR_DISP_RANGE, 20,
         "displacement out of range: it must fit 32 bits"},
    };
    for (const Case &c : cases) {
        for (LineEntry fn : {Qel64_Intel64_Encoder_EncodeLine, Qel64_Intel64_Encoder_EncodeLineParsed}) {
            Encoded enc = EncodeText(c.line, fn);
            EXPECT_EQ(enc.result, c.code) << c.line;
            EXPECT_EQ(enc.error.i_column, c.column) << c.line;
            EXPECT_STREQ(enc.error.str_text, c.text) << c.line;
        }
    }
    QEL64_SKIP_WITHOUT_GNU_AS();
    for (const Case &c : cases)
        EXPECT_FALSE(GnuAs(c.line).ok) << c.line;
}

/* The structured entry: ymm registers, a fourth operand (is4 and an imm8
 * after three), a rip target measured from the end past the imm8, as the
 * text gives them; four operands refused to a database mnemonic and five
 * to any. */
TEST(VexStructured, VectorFormsSameBytesAsTheText) {
    auto reg = [](uint16_t w_reg) {
        Qel64_Intel64_Operand op{};
        op.b_kind = QEL64_OPERAND_REG;
        op.w_reg = w_reg;
        return op;
    };
    Qel64_Intel64_Operand imm{};
    imm.b_kind = QEL64_OPERAND_IMM;
    imm.i_value = 1;
    Qel64_Intel64_Operand target{};
    target.b_kind = QEL64_OPERAND_MEM;
    target.w_base = QEL64_RIP;
    target.b_flags = QEL64_MEMF_RIP_TARGET;
    target.i_value = 0x402000;
    const StructuredCase cases[] = {
        {"vpaddd", {reg(QEL64_YMM(0)), reg(QEL64_YMM(9)), reg(QEL64_YMM(15))}, "vpaddd ymm0, ymm9, ymm15"},
        {"vpblendvb",
         {reg(QEL64_YMM(1)), reg(QEL64_YMM(2)), reg(QEL64_YMM(3)), reg(QEL64_YMM(12))},
         "vpblendvb ymm1, ymm2, ymm3, ymm12"},
        {"vinserti128",
         {reg(QEL64_YMM(8)), reg(QEL64_YMM(2)), target, imm},
         "vinserti128 ymm8, ymm2, [rip+0xff6], 1"},
        {"VMOVDQU", {reg(QEL64_XMM(0)), reg(QEL64_XMM(9))}, "vmovdqu xmm0, xmm9"},
    };
    for (const StructuredCase &c : cases)
        ExpectStructuredAsText(c);
    const Qel64_Intel64_Operand five[5] = {reg(QEL64_XMM(0)), reg(QEL64_XMM(1)), reg(QEL64_XMM(2)),
                                           reg(QEL64_XMM(3)), reg(QEL64_XMM(4))};
    for (auto [mnemonic, count] : {std::pair{"addps", 4}, std::pair{"vblendvps", 5}}) {
        int handle = -1;
        ASSERT_EQ(Qel64_Intel64_Encoder_FindMnemonic(Encoder(), mnemonic, &handle), QEL64_ENC_OK);
        uint8_t bytes[QEL64_ENC_MAX_BYTES];
        int length = -1;
        Qel64_Intel64_EncodeError error{};
        EXPECT_EQ(
            Qel64_Intel64_Encoder_Encode(Encoder(), handle, 0, five, count, 0, 0, bytes, &length, &error),
            QEL64_ENC_ERR_OPERAND)
            << mnemonic;
    }
}
