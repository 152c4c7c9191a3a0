/* test_asm_api.cpp - the library's whole-program entry points: a program
 * assembled at an address (bytes as GNU as and ld give them, symbol values,
 * diagnostics with their places), and the code buffer with labels (the
 * same bytes as the text of the same program, long and short branches, the
 * errors of labels). */
#include <gtest/gtest.h>

#include <string>

#include "qel64_intel64_assembler.h"
#include "test_gnuas.h"
#include "test_support.h"

namespace {

using qel64test::Hex;

// Owns one encoder handle for the length of a test. Opening is checked with EXPECT because gtest's
// ASSERT macros return from the function and can't be used in a constructor. A test declares it
// before any Program or Code built on it, so reverse destruction closes it last.
struct Encoder {
    Qel64_Intel64_Encoder *p_enc = nullptr;
    Encoder() { EXPECT_EQ(Qel64_Intel64_Encoder_OpenDefault(&p_enc), QEL64_ENC_OK); }
    ~Encoder() { Qel64_Intel64_Encoder_Close(p_enc); }
};

// Assembles a whole text in its constructor and keeps the result code instead of checking it, so
// one wrapper serves tests that expect success and tests that expect errors. It owns the program
// handle, which the tests also query for symbols and diagnostics.
struct Program {
    Qel64_Intel64_Program *p = nullptr;
    // Starts at -1, so a result that was never stored can be told from one that the call returned.
    int i_result = -1;
    // The name "p.s" is what diagnostics must later give back as their file. The text goes in with
    // an explicit size, and i_address is where its first byte is taken to lie.
    Program(const Encoder &s_enc, const std::string &str_text, int64_t i_address) {
        i_result = Qel64_Intel64_Program_Assemble(s_enc.p_enc, str_text.data(), str_text.size(), "p.s",
                                                  i_address, &p);
    }
    ~Program() { Qel64_Intel64_Program_Free(p); }
    // Copies the bytes out, so the string may outlive the program. A null pointer becomes an empty
    // string, which is how the diagnostics test sees that a failed assembly yields no bytes.
    std::string Bytes() const {
        size_t i_size = 0;
        const uint8_t *pb = Qel64_Intel64_Program_Bytes(p, &i_size);
        return pb != nullptr ? std::string(reinterpret_cast<const char *>(pb), i_size) : std::string();
    }
};

} // namespace

namespace qel64test {
// Gives lower-case hex digits with no prefix, so 0x401000 becomes "401000" and the caller adds
// "0x". A 64-bit value needs at most 16 digits and the terminator, which fits the 24 characters.
inline std::string HexNumber(uint64_t u) {
    char str[24];
    std::snprintf(str, sizeof str, "%llx", static_cast<unsigned long long>(u));
    return str;
}
} // namespace qel64test

namespace {

/* GNU as and ld: the .text of a source linked at an address. */
std::string gnu_linked(const std::string &str_source, uint64_t u_base) {
    qel64test::TempDir dir;
    qel64test::WriteFile(dir.Path("g.s"), str_source);
    // Static, so the three tools are looked up once, on the first call, and shared by later ones.
    static const std::string as = qel64test::FindProgram("as"), ld = qel64test::FindProgram("ld"),
                             objcopy = qel64test::FindProgram("objcopy");
    EXPECT_EQ(qel64test::Run({as, "--64", "-o", dir.Path("g.o"), dir.Path("g.s")}).status, 0);
    // Linking at u_base is what fills in absolute addresses such as "offset msg"; the bare object
    // would still hold relocations. Giving the entry as the number 0 lets a source without _start
    // link too.
    qel64test::RunResult run = qel64test::Run({ld, "-o", dir.Path("g.elf"), "-e", "0",
                                               "-Ttext=0x" + qel64test::HexNumber(u_base), dir.Path("g.o")});
    EXPECT_EQ(run.status, 0) << run.err;
    // Drops the ELF headers and leaves the raw bytes of .text, the form that can be compared with
    // the library's output.
    EXPECT_EQ(
        qel64test::Run({objcopy, "-O", "binary", "-j", ".text", dir.Path("g.elf"), dir.Path("g.bin")}).status,
        0);
    return qel64test::ReadFile(dir.Path("g.bin"));
}

// SYS_write is defined before its use, so it is an immediate. msg_len is used before its
// definition, and GNU as in Intel syntax then reads "mov edx, msg_len" as a memory operand, which
// takes 7 bytes instead of 5. Moving either definition changes the encoding and the offsets
// expected below.
const char *const k_hello = ".intel_syntax noprefix\n"
                            ".equ SYS_write, 1\n"
                            "_start: mov eax, SYS_write\n"
                            "  mov edi, 1\n"
                            "  lea rsi, msg[rip]\n"
                            "  mov edx, msg_len\n"
                            "  syscall\n"
                            "  mov rax, offset msg\n"
                            "  jmp _start\n"
                            "msg: .ascii \"hello\\n\"\n"
                            "msg_end:\n"
                            "msg_len = msg_end - msg\n";

TEST(AsmApi, ProgramGivesGnuAsBytesAndSymbolsAtItsAddress) {
    QEL64_SKIP_WITHOUT_GNU_AS();
    Encoder s_enc;
    const int64_t i_base = 0x401000;
    Program s_program(s_enc, k_hello, i_base);
    ASSERT_EQ(s_program.i_result, QEL64_PROGRAM_OK);
    EXPECT_EQ(Qel64_Intel64_Program_DiagnosticCount(s_program.p), 0u);
    EXPECT_EQ(Hex(s_program.Bytes()), Hex(gnu_linked(k_hello, i_base)));
    // msg lies after instructions of 5, 5, 7, 7, 2, 7 and 2 bytes, 35 or 0x23 in all. Its text has
    // 6 bytes, so msg_end is at 0x29. Labels carry the base address, while msg_len, a difference
    // of two labels, and SYS_write, a constant, do not.
    struct {
        const char *pstr_name;
        int64_t i_value;
    } s_symbols[] = {{"_start", i_base},
                     {"msg", i_base + 0x23},
                     {"msg_end", i_base + 0x29},
                     {"msg_len", 6},
                     {"SYS_write", 1}};
    for (const auto &s_case : s_symbols) {
        // No expected value is -1, so a lookup that leaves this unwritten can't pass by chance.
        int64_t i_value = -1;
        EXPECT_EQ(Qel64_Intel64_Program_Symbol(s_program.p, s_case.pstr_name, &i_value), QEL64_PROGRAM_OK)
            << s_case.pstr_name;
        EXPECT_EQ(i_value, s_case.i_value) << s_case.pstr_name;
    }
    int64_t i_value = 0;
    EXPECT_EQ(Qel64_Intel64_Program_Symbol(s_program.p, "nowhere", &i_value), QEL64_PROGRAM_ERR_NOT_FOUND);
}

TEST(AsmApi, ProgramDiagnosticsCarryTheirPlaces) {
    Encoder s_enc;
    // Three faults of different kinds, and assembly goes on past each: r16 is taken as a symbol
    // name, 300 doesn't fit in a byte, and frob is no mnemonic.
    Program s_program(s_enc, "nop\n  mov eax, r16\n.byte 300\n  frob\n", 0);
    EXPECT_EQ(s_program.i_result, QEL64_PROGRAM_ERR_SOURCE);
    EXPECT_EQ(s_program.Bytes(), "");
    ASSERT_EQ(Qel64_Intel64_Program_DiagnosticCount(s_program.p), 3u);
    struct {
        int i_severity;
        uint32_t u_line, u_column;
        const char *pstr_text;
    } s_expected[] = {{QEL64_DIAG_WARNING, 3, 7, "value 0x12c truncated to 0x2c"},
                      {QEL64_DIAG_ERROR, 4, 3, "unknown mnemonic 'frob'"},
                      {QEL64_DIAG_ERROR, 2, 12, "undefined symbol 'r16'"}};
    for (size_t i = 0; i < 3; i++) {
        const Qel64_Intel64_Diagnostic *p_diag = Qel64_Intel64_Program_Diagnostic(s_program.p, i);
        ASSERT_NE(p_diag, nullptr);
        EXPECT_EQ(p_diag->i_severity, s_expected[i].i_severity) << i;
        EXPECT_EQ(p_diag->u_line, s_expected[i].u_line) << i;
        EXPECT_EQ(p_diag->u_column, s_expected[i].u_column) << i;
        EXPECT_STREQ(p_diag->pstr_text, s_expected[i].pstr_text);
        EXPECT_STREQ(p_diag->pstr_file, "p.s");
    }
    // An index equal to the count gives null, not a stale entry.
    EXPECT_EQ(Qel64_Intel64_Program_Diagnostic(s_program.p, 3), nullptr);
}

/* A code buffer with labels gives the bytes of the same program as text. */
struct Code {
    Qel64_Intel64_Code *p = nullptr;
    // A reference, not a copy, as Emit needs the same encoder for looking up mnemonics; the
    // Encoder must outlive this object.
    const Encoder &s_enc;
    Code(const Encoder &s_e, int64_t i_address) : s_enc(s_e) {
        EXPECT_EQ(Qel64_Intel64_Code_Open(s_enc.p_enc, i_address, &p), QEL64_PROGRAM_OK);
    }
    ~Code() { Qel64_Intel64_Code_Close(p); }
    // Gives the number of a new label that has no address yet. Operands may use it before
    // Code_Bind fixes its place, which makes forward branches possible.
    int Label() {
        int i_label = -1;
        EXPECT_EQ(Qel64_Intel64_Code_NewLabel(p, &i_label), QEL64_PROGRAM_OK);
        return i_label;
    }
    // Looks the mnemonic up by name, which must succeed, but returns the result of emitting
    // unchecked, so that callers can expect a refusal as well as success. The error text is
    // dropped here; tests that need a text take it from Code_Finish.
    int Emit(const char *pstr_mnemonic, std::initializer_list<Qel64_Intel64_Operand> s_ops) {
        int i_mnemonic = -1;
        EXPECT_EQ(Qel64_Intel64_Encoder_FindMnemonic(s_enc.p_enc, pstr_mnemonic, &i_mnemonic), QEL64_ENC_OK);
        Qel64_Intel64_EncodeError s_error;
        return Qel64_Intel64_Code_Emit(p, i_mnemonic, 0, s_ops.begin(), static_cast<int>(s_ops.size()),
                                       &s_error);
    }
};

// Clearing the whole operand first matters in each of these helpers: fields that a kind doesn't
// set, such as flags and base, must not hold leftovers.
Qel64_Intel64_Operand reg(uint16_t w_reg) {
    Qel64_Intel64_Operand s_op = {};
    s_op.b_kind = QEL64_OPERAND_REG;
    s_op.w_reg = w_reg;
    return s_op;
}

Qel64_Intel64_Operand imm(int64_t i_value) {
    Qel64_Intel64_Operand s_op = {};
    s_op.b_kind = QEL64_OPERAND_IMM;
    s_op.i_value = i_value;
    return s_op;
}

// With QEL64_OPF_LABEL set, i_value is a label number, not an address or a distance. b_size stays
// 0, and the same operand comes out as a short or a long branch according to the distance.
Qel64_Intel64_Operand label(int i_label) {
    Qel64_Intel64_Operand s_op = {};
    s_op.b_kind = QEL64_OPERAND_REL;
    s_op.b_flags = QEL64_OPF_LABEL;
    s_op.i_value = i_label;
    return s_op;
}

// The value field again carries the label number, so the displacement is worked out from the
// label's address. b_size has to be given, as it states the width of the memory access.
Qel64_Intel64_Operand rip_label(int i_label, uint8_t b_size) {
    Qel64_Intel64_Operand s_op = {};
    s_op.b_kind = QEL64_OPERAND_MEM;
    s_op.b_size = b_size;
    s_op.w_base = QEL64_RIP;
    s_op.b_flags = QEL64_OPF_LABEL;
    s_op.i_value = i_label;
    return s_op;
}

TEST(AsmApi, CodeBufferLabelsGiveTheBytesOfTheText) {
    Encoder s_enc;
    // The padding sits between jz and its target. With 0 the branches fit 8 bits; with 130 jz must
    // skip 130 nops and a 5-byte jmp, 135 bytes, beyond the limit of 127, and the jmp back to top
    // is out of short range too.
    for (int i_pad : {0, 130}) {
        Code s_code(s_enc, 0x1000);
        int i_top = s_code.Label(), i_done = s_code.Label(), i_data = s_code.Label();
        EXPECT_EQ(s_code.Emit("mov", {reg(QEL64_ECX), imm(10)}), QEL64_ENC_OK);
        ASSERT_EQ(Qel64_Intel64_Code_Bind(s_code.p, i_top), QEL64_PROGRAM_OK);
        EXPECT_EQ(s_code.Emit("add", {reg(QEL64_EAX), rip_label(i_data, QEL64_MEM_DWORD)}), QEL64_ENC_OK);
        EXPECT_EQ(s_code.Emit("dec", {reg(QEL64_ECX)}), QEL64_ENC_OK);
        EXPECT_EQ(s_code.Emit("jz", {label(i_done)}), QEL64_ENC_OK);
        for (int i = 0; i < i_pad; i++)
            EXPECT_EQ(s_code.Emit("nop", {}), QEL64_ENC_OK);
        EXPECT_EQ(s_code.Emit("jmp", {label(i_top)}), QEL64_ENC_OK);
        ASSERT_EQ(Qel64_Intel64_Code_Bind(s_code.p, i_done), QEL64_PROGRAM_OK);
        EXPECT_EQ(s_code.Emit("call", {label(i_top)}), QEL64_ENC_OK);
        EXPECT_EQ(s_code.Emit("ret", {}), QEL64_ENC_OK);
        ASSERT_EQ(Qel64_Intel64_Code_Bind(s_code.p, i_data), QEL64_PROGRAM_OK);
        EXPECT_EQ(Qel64_Intel64_Code_Bytes(s_code.p, "\x01\x00\x00\x00", 4), QEL64_PROGRAM_OK);
        // A label is bound once; the second attempt is refused and must leave the first address in
        // place, or the comparison with the text would fail.
        EXPECT_EQ(Qel64_Intel64_Code_Bind(s_code.p, i_data), QEL64_PROGRAM_ERR_LABEL);
        const uint8_t *pb = nullptr;
        size_t i_size = 0;
        // Branch sizes and label addresses are settled by now, so the bytes and the address of
        // done are read after this call. pb is not freed by the test and is used while s_code is
        // alive.
        ASSERT_EQ(Qel64_Intel64_Code_Finish(s_code.p, &pb, &i_size, nullptr), QEL64_PROGRAM_OK);
        std::string str_text = "mov ecx, 10\ntop: add eax, dword ptr data[rip]\ndec ecx\njz done\n";
        for (int i = 0; i < i_pad; i++)
            str_text += "nop\n";
        str_text += "jmp top\ndone: call top\nret\ndata: .long 1\n";
        Program s_program(s_enc, str_text, 0x1000);
        ASSERT_EQ(s_program.i_result, QEL64_PROGRAM_OK);
        EXPECT_EQ(Hex(std::string(reinterpret_cast<const char *>(pb), i_size)), Hex(s_program.Bytes()));
        int64_t i_address = 0, i_expected = 0;
        // The address includes the base. Without padding, done follows 5 + 6 + 2 + 2 + 2 bytes, so
        // it is 0x1011; the longer branches and the nops move it to 0x109a.
        ASSERT_EQ(Qel64_Intel64_Code_LabelAddress(s_code.p, i_done, &i_address), QEL64_PROGRAM_OK);
        ASSERT_EQ(Qel64_Intel64_Program_Symbol(s_program.p, "done", &i_expected), QEL64_PROGRAM_OK);
        EXPECT_EQ(i_address, i_expected);
        /* jz at offset 13: short (74) over no padding, long (0f 84) over 130 bytes */
        ASSERT_GT(i_size, 14u);
        EXPECT_EQ(pb[13], i_pad == 0 ? 0x74 : 0x0f);
        // A finished buffer takes no more instructions.
        EXPECT_EQ(s_code.Emit("nop", {}), QEL64_ENC_ERR_OPERAND);
    }
}

/* The VEX forms through the code buffer: a label in a rip-relative operand
 * before an immediate, the bytes of the same program as text; a relative
 * operand is no operand of theirs. */
TEST(AsmApi, CodeBufferTakesTheVexForms) {
    Encoder s_enc;
    Code s_code(s_enc, 0x1000);
    int i_data = s_code.Label();
    EXPECT_EQ(s_code.Emit("shlx", {reg(QEL64_RAX), rip_label(i_data, QEL64_MEM_QWORD), reg(QEL64_RCX)}),
              QEL64_ENC_OK);
    // An imm8 follows the displacement, and rip counts from the end of the whole instruction. This
    // one spans offsets 9 to 18 and data is at 29, so the displacement is 29 - 19 = 10; ignoring
    // the immediate would give 11.
    EXPECT_EQ(s_code.Emit("rorx", {reg(QEL64_R9D), rip_label(i_data, QEL64_MEM_DWORD), imm(3)}),
              QEL64_ENC_OK);
    EXPECT_EQ(s_code.Emit("bextr", {reg(QEL64_R8), reg(QEL64_RBX), imm(-2)}), QEL64_ENC_OK);
    // The refused instruction must add no bytes: the text compared below has no pdep, so a partial
    // emission would show up as a difference.
    EXPECT_EQ(s_code.Emit("pdep", {label(i_data)}), QEL64_ENC_ERR_NO_FORM);
    EXPECT_EQ(s_code.Emit("ret", {}), QEL64_ENC_OK);
    ASSERT_EQ(Qel64_Intel64_Code_Bind(s_code.p, i_data), QEL64_PROGRAM_OK);
    EXPECT_EQ(Qel64_Intel64_Code_Bytes(s_code.p, "\x01\x00\x00\x00\x00\x00\x00\x00", 8), QEL64_PROGRAM_OK);
    const uint8_t *pb = nullptr;
    size_t i_size = 0;
    ASSERT_EQ(Qel64_Intel64_Code_Finish(s_code.p, &pb, &i_size, nullptr), QEL64_PROGRAM_OK);
    Program s_program(
        s_enc,
        "shlx rax, qword ptr data[rip], rcx\nrorx r9d, dword ptr data[rip], 3\nbextr r8, rbx, -2\n"
        "ret\ndata: .quad 1\n",
        0x1000);
    ASSERT_EQ(s_program.i_result, QEL64_PROGRAM_OK);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<const char *>(pb), i_size)), Hex(s_program.Bytes()));
}

/* The vector forms through the code buffer: ymm registers, a label in a
 * rip-relative operand before a fourth operand (an imm8), a register in
 * imm8[7:4]; four operands refused to a database mnemonic, five to any. */
TEST(AsmApi, CodeBufferTakesTheVectorForms) {
    Encoder s_enc;
    Code s_code(s_enc, 0x1000);
    int i_data = s_code.Label();
    EXPECT_EQ(s_code.Emit("vmovdqu", {reg(QEL64_YMM(8)), rip_label(i_data, QEL64_MEM_YMMWORD)}),
              QEL64_ENC_OK);
    EXPECT_EQ(s_code.Emit("vinserti128", {reg(QEL64_YMM(1)), reg(QEL64_YMM(2)),
                                          rip_label(i_data, QEL64_MEM_XMMWORD), imm(1)}),
              QEL64_ENC_OK);
    // The fourth register travels in the high half of a trailing byte: ymm14 gives 0xe0.
    EXPECT_EQ(s_code.Emit("vpblendvb",
                          {reg(QEL64_YMM(3)), reg(QEL64_YMM(4)), reg(QEL64_YMM(5)), reg(QEL64_YMM(14))}),
              QEL64_ENC_OK);
    EXPECT_EQ(
        s_code.Emit("addps", {reg(QEL64_XMM(0)), reg(QEL64_XMM(1)), reg(QEL64_XMM(2)), reg(QEL64_XMM(3))}),
        QEL64_ENC_ERR_OPERAND);
    EXPECT_EQ(s_code.Emit("vblendvps", {reg(QEL64_XMM(0)), reg(QEL64_XMM(1)), reg(QEL64_XMM(2)),
                                        reg(QEL64_XMM(3)), reg(QEL64_XMM(4))}),
              QEL64_ENC_ERR_OPERAND);
    EXPECT_EQ(s_code.Emit("vzeroupper", {}), QEL64_ENC_OK);
    ASSERT_EQ(Qel64_Intel64_Code_Bind(s_code.p, i_data), QEL64_PROGRAM_OK);
    // 32 bytes, the full width that the vmovdqu load reads; vinserti128 reads the first 16 of
    // them.
    EXPECT_EQ(Qel64_Intel64_Code_Bytes(s_code.p, "0123456789abcdef0123456789abcdef", 32), QEL64_PROGRAM_OK);
    const uint8_t *pb = nullptr;
    size_t i_size = 0;
    ASSERT_EQ(Qel64_Intel64_Code_Finish(s_code.p, &pb, &i_size, nullptr), QEL64_PROGRAM_OK);
    Program s_program(s_enc,
                      "vmovdqu ymm8, ymmword ptr data[rip]\n"
                      "vinserti128 ymm1, ymm2, xmmword ptr data[rip], 1\n"
                      "vpblendvb ymm3, ymm4, ymm5, ymm14\nvzeroupper\n"
                      "data: .ascii \"0123456789abcdef0123456789abcdef\"\n",
                      0x1000);
    ASSERT_EQ(s_program.i_result, QEL64_PROGRAM_OK);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<const char *>(pb), i_size)), Hex(s_program.Bytes()));
}

TEST(AsmApi, CodeBufferLabelErrors) {
    Encoder s_enc;
    {
        Code s_code(s_enc, 0);
        int i_never = s_code.Label();
        // Accepted although the label has no address, since it could still be bound; the failure
        // is left to Code_Finish.
        EXPECT_EQ(s_code.Emit("jmp", {label(i_never)}), QEL64_ENC_OK);
        // A number that Label never gave out is refused at once, unlike a known label that is
        // merely unbound.
        EXPECT_EQ(s_code.Emit("jmp", {label(i_never + 5)}), QEL64_ENC_ERR_LABEL);
        // The label flag on an immediate operand, a kind that can't refer to a label here, is an
        // error of the operand itself.
        Qel64_Intel64_Operand s_bad = label(i_never);
        s_bad.b_kind = QEL64_OPERAND_IMM;
        EXPECT_EQ(s_code.Emit("push", {s_bad}), QEL64_ENC_ERR_LABEL);
        const uint8_t *pb = nullptr;
        size_t i_size = 0;
        Qel64_Intel64_EncodeError s_error;
        // The text names the label by its number, 0 for the first one of a buffer, because labels
        // made this way have no names.
        EXPECT_EQ(Qel64_Intel64_Code_Finish(s_code.p, &pb, &i_size, &s_error), QEL64_PROGRAM_ERR_LABEL);
        EXPECT_STREQ(s_error.str_text, "label 0 is used but never bound");
    }
    {
        Code s_code(s_enc, 0);
        int i_far = s_code.Label();
        // loop has just an 8-bit displacement and no long form to grow into. 200 nops put the
        // target 200 bytes past its end, over the limit of 127. The distance is unknown when loop
        // is emitted, so Emit succeeds.
        EXPECT_EQ(s_code.Emit("loop", {label(i_far)}), QEL64_ENC_OK);
        for (int i = 0; i < 200; i++)
            EXPECT_EQ(s_code.Emit("nop", {}), QEL64_ENC_OK);
        ASSERT_EQ(Qel64_Intel64_Code_Bind(s_code.p, i_far), QEL64_PROGRAM_OK);
        const uint8_t *pb = nullptr;
        size_t i_size = 0;
        Qel64_Intel64_EncodeError s_error;
        // The label is bound, so the result is the source error and not the label error of the
        // block above.
        EXPECT_EQ(Qel64_Intel64_Code_Finish(s_code.p, &pb, &i_size, &s_error), QEL64_PROGRAM_ERR_SOURCE);
        EXPECT_STREQ(s_error.str_text, "branch target out of range for loop");
    }
}

} // namespace
