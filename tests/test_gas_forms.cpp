/* test_gas_forms.cpp - every form of the shipped table against GNU as.
 *
 * The shipped table is compiled by qelasm_compiler and read back through the
 * reader library; every form gives several Intel-syntax texts (registers
 * that need REX, the REX-only and the high byte registers, every class of
 * memory operand, immediates at the edges of their size, and so on). One
 * source holds them all, each after a label of its own. GNU as assembles it
 * once (the labels, read back with nm, give each text's bytes), qelasm
 * assembles the same source once with a listing, and the two must agree byte
 * for byte, text by text. objdump then reads qelasm's bytes back: each text's
 * bytes must be one instruction with the text's mnemonic and operand sizes. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"
#include "test_gas_support.h"
#include "test_gnuas.h"
#include "test_keyword_codes.h"
#include "test_support.h"

namespace {

const char *const k_table_path = QEL64_SOURCE_DIR "/tables/intel64.csv";

/* llvm-mc reads "jmp tbyte ptr [rax]" as m16:32 (ff 28: it drops the size)
 * and writes the m16:64 far jmp (REX.W ff /5) only under the name ljmp, so
 * those texts go to llvm-mc under that name. It also writes a prefix for a
 * written segment that is the address's default one (ds, or ss with an rsp
 * or rbp base), which GNU as and qelasm leave out: that segment is dropped
 * from its text. */
std::string LlvmSpelling(const std::string &str_text) {
    const std::string str_jmp = "jmp ";
    std::string str = str_text.compare(0, str_jmp.size(), str_jmp) == 0 ? "l" + str_text : str_text;
    for (const char *pstr_seg : {"ds:[", "ss:["}) {
        const size_t i_at = str.find(pstr_seg);
        if (i_at == std::string::npos)
            continue;
        const std::string str_base = str.substr(i_at + 4, 3);
        const bool b_stack = str_base == "rsp" || str_base == "rbp" || str_base == "esp" || str_base == "ebp";
        if (b_stack == (pstr_seg[0] == 's'))
            str.erase(i_at, 3);
    }
    return str;
}

/* Forms no reference assembler spells in Intel syntax, with the reason;
 * their texts are counted as generated and compared with nothing. */
const std::map<std::string, std::string> k_no_reference = {
    {"call", "the m16:64 far call (REX.W ff /3): GNU as 2.40 refuses tbyte ptr there, and llvm-mc 14 "
             "writes ff /3 (m16:32) for both call tbyte ptr and lcall tbyte ptr"},
};

/* Forms that no text reaches, because an earlier form of the chain takes
 * every text they accept, with the reason. */
struct Unreachable {
    const char *pstr_mnemonic;
    Byte b_prefix;
    Byte b_opcode; /* the first opcode byte */
    const char *pstr_reason;
};
const Unreachable k_unreachable[] = {
    {"push", 0x66, 0x68,
     "push imm16 (66 68 iw): every value it takes fits the sign-extended imm32 of 68 first, which GNU as "
     "writes too (push 0x1234 is 68 34 12 00 00); the table's header comment says so"},
};

bool ListedUnreachable(const Qel64_Intel64db_FileRecord &s_form) {
    for (const Unreachable &s_un : k_unreachable)
        if (std::strcmp(s_form.str_instruction, s_un.pstr_mnemonic) == 0 &&
            s_form.b_prefix == s_un.b_prefix && s_form.b_opcode[0] == s_un.b_opcode)
            return true;
    return false;
}

/* Messages one test prints at most before it only counts. */
constexpr int k_report_max = 200;

/* Texts with more than one valid encoding. For each: what GNU as writes,
 * what qelasm writes, another valid encoding of the same text (objdump reads
 * it back as that text; "" when qelasm's differs from GNU as's and is the
 * other one itself), and why. Where the two assemblers agree, the chain
 * order of the table is what picks GNU as's choice. Where they differ, it
 * is a legitimate alternative: the text means the same instruction, and the
 * reason says why the table cannot follow GNU as. */
struct Alternative {
    const char *pstr_text;
    const char *pstr_gas;
    const char *pstr_qelasm;
    const char *pstr_other;
    const char *pstr_why;
};
const Alternative k_alternatives[] = {
    {"mov rax, rbx", "4889d8", "4889d8", "488bc3", "89 /r and 8b /r both take two registers; 89 is first"},
    {"add eax, ebx", "01d8", "01d8", "03c3", "01 /r and 03 /r both take two registers; 01 is first"},
    {"movaps xmm1, xmm2", "0f28ca", "0f28ca", "0f29d1",
     "the load direction 0f 28 first, the store direction 0f 29 after it (priority 10)"},
    {"movq xmm0, xmm1", "f30f7ec1", "f30f7ec1", "660fd6c8", "f3 0f 7e first, the store 66 0f d6 after it"},
    {"add eax, 1", "83c001", "83c001", "0501000000", "the sign-extended imm8 (60) before the eax form (50)"},
    {"add rax, 0x100", "480500010000", "480500010000", "4881c000010000",
     "the rax form (50) before 81 /0 (30)"},
    {"push rbx", "53", "53", "fff3", "the register in the opcode (40) before ff /6 (20)"},
    {"mov r11b, 0x12", "41b312", "41b312", "41c6c312", "b0+r (40) before c6 /0 (30)"},
    {"shl eax, 1", "d1e0", "d1e0", "c1e001", "the shift by the constant 1 (50) before c1 /4 ib (30)"},
    {"xchg rax, rbx", "4893", "4893", "4887d8", "90+r (40) before 87 /r (20)"},
    {"mov rax, 1", "48c7c001000000", "48c7c001000000", "48b80100000000000000",
     "c7 /0 with its sign-extended imm32 (30) before the 10-byte imm64 form (10)"},
    {"mov eax, dword ptr [0x1000]", "8b042500100000", "8b042500100000", "a10010000000000000",
     "the SIB absolute address (20) before the moffs form a1 (10)"},
    {"mov eax, dword ptr [rax+0x10]", "8b4010", "8b4010", "8b8010000000",
     "disp8 whenever the displacement fits"},
    {"mov eax, dword ptr [rax]", "8b00", "8b00", "8b0420", "no SIB byte unless the address needs one"},
};

const Alternative *ListedAlternative(const std::string &str_text) {
    for (const Alternative &s_alt : k_alternatives)
        if (str_text == s_alt.pstr_text && std::strcmp(s_alt.pstr_gas, s_alt.pstr_qelasm) != 0)
            return &s_alt;
    return nullptr;
}

/* objdump's text of one instruction up to the spellings that differ between
 * encodings of one text: movabs is mov, the size of a memory operand that a
 * register gives, the riz of a SIB byte without index, the shift count 1 of
 * d1 (0x1 in c1's immediate) and xchg's operand order. */
std::string SameTextForm(const std::string &str_decoded) {
    std::string str;
    for (char c : str_decoded)
        str += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char *pstr_drop : {"byte ptr ", "dword ptr ", "qword ptr ", "word ptr ", "+riz*1"})
        for (size_t i_at; (i_at = str.find(pstr_drop)) != std::string::npos;)
            str.erase(i_at, std::strlen(pstr_drop));
    std::istringstream ss(str);
    std::string str_mnemonic, str_operands;
    ss >> str_mnemonic >> str_operands;
    if (str_mnemonic == "movabs")
        str_mnemonic = "mov";
    if (str_operands.size() > 2 && str_operands.compare(str_operands.size() - 2, 2, ",1") == 0)
        str_operands.replace(str_operands.size() - 1, 1, "0x1");
    const size_t i_comma = str_operands.find(',');
    if (str_mnemonic == "xchg" && i_comma != std::string::npos &&
        str_operands.substr(i_comma + 1) < str_operands.substr(0, i_comma))
        str_operands = str_operands.substr(i_comma + 1) + "," + str_operands.substr(0, i_comma);
    return str_mnemonic + " " + str_operands;
}

std::string Unhex(const std::string &str_hex) {
    std::string str_bytes;
    for (size_t i = 0; i + 1 < str_hex.size(); i += 2)
        str_bytes.push_back(static_cast<char>(std::stoul(str_hex.substr(i, 2), nullptr, 16)));
    return str_bytes;
}

/* Mnemonics for which GNU as warns and still assembles what the form
 * encodes, with the reason. */
const std::map<std::string, std::string> k_gas_warnings = {
    {"retf", "Intel syntax has no size for it; as warns and takes the default 32-bit operand size (cb)"},
    {"iret", "Intel syntax has no size for it; as warns and takes the default 32-bit operand size (cf)"},
};

struct Rejected {
    qel64gas::Case s_case;
    std::string str_message;
};

class GasForms : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<qel64test::TempDir>();
        s_db = s_dir->Path("intel64.db");
        s_compile = qel64test::RunCompiler({k_table_path, s_db});
        if (s_compile.status != 0 || !qel64test::HaveGnuAs())
            return;
        s_forms = qel64gas::ReadForms(s_db, s_read_error);
        for (const qel64gas::Case &s_case : qel64gas::GenerateCases(s_forms)) {
            const Qel64_Intel64db_FileRecord &s_form = s_forms[static_cast<size_t>(s_case.i_form)];
            if (!GasCannotSpell(s_form))
                s_cases.push_back(s_case);
            else if (k_no_reference.count(s_form.str_instruction))
                s_unchecked_cases.push_back(s_case);
            else
                s_llvm_cases.push_back(s_case);
        }
        s_gas = AssembleKeepingAccepted(s_cases, s_gas_rejected);
        if (!s_gas.b_ok)
            return;
        if (!RunQelasmOnce() && !s_qelasm_rejected.empty()) {
            /* Set aside what qelasm refused (each one a failure of its own
             * test) and compare the rest. */
            SetAside(s_cases, s_qelasm_rejected);
            s_gas = AssembleKeepingAccepted(s_cases, s_gas_rejected);
            if (s_gas.b_ok)
                RunQelasmOnce();
        }
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override {
        QEL64_SKIP_WITHOUT_GNU_AS();
        ASSERT_EQ(s_compile.status, 0) << s_compile.out << s_compile.err;
        ASSERT_TRUE(s_read_error.empty()) << s_read_error;
        ASSERT_FALSE(s_forms.empty());
    }

    /* Assembles v_cases with GNU as; the texts it refuses go to
     * v_rejected and are set aside, and the rest is assembled again. */
    static qel64gas::GasOutput AssembleKeepingAccepted(std::vector<qel64gas::Case> &v_cases,
                                                       std::vector<Rejected> &v_rejected) {
        qel64gas::GasOutput s_out =
            qel64gas::AssembleWithGas(s_dir->path, qel64gas::Source(v_cases), v_cases);
        if (s_out.b_ok || s_out.v_bad.empty())
            return s_out;
        std::vector<Rejected> v_now = Collect(v_cases, s_out.v_bad);
        if (v_now.empty())
            return s_out; /* messages about lines that hold no text */
        v_rejected.insert(v_rejected.end(), v_now.begin(), v_now.end());
        SetAside(v_cases, v_now);
        return qel64gas::AssembleWithGas(s_dir->path, qel64gas::Source(v_cases), v_cases);
    }

    static std::vector<Rejected> Collect(const std::vector<qel64gas::Case> &v_cases,
                                         const std::map<int, std::string> &v_bad) {
        std::vector<Rejected> v_out;
        for (const auto &[i_line, str_msg] : v_bad) {
            int i_case = qel64gas::LineCase(i_line, v_cases.size());
            if (i_case >= 0 && v_cases[static_cast<size_t>(i_case)].i_form >= 0)
                v_out.push_back({v_cases[static_cast<size_t>(i_case)], str_msg});
        }
        return v_out;
    }

    /* A refused text becomes a placeholder nop (form -1) that no test
     * compares: every other line keeps its number and every label its
     * place, so the branch texts keep their targets. */
    static void SetAside(std::vector<qel64gas::Case> &v_cases, const std::vector<Rejected> &v_rejected) {
        std::set<std::pair<int, std::string>> v_drop;
        for (const Rejected &s_rej : v_rejected)
            v_drop.insert({s_rej.s_case.i_form, s_rej.s_case.str_text});
        for (qel64gas::Case &s_case : v_cases)
            if (v_drop.count({s_case.i_form, s_case.str_text}))
                s_case = {-1, "nop", s_case.i_id};
    }

    /* One qelasm run over the source GNU as accepted; true when it
     * assembled it and wrote a listing in the documented format. */
    static bool RunQelasmOnce() {
        const std::string str_src = qel64test::GnuAsFiles(s_dir->path).source;
        const std::string str_bin = s_dir->Path("qelasm.bin");
        const std::string str_lst = s_dir->Path("qelasm.lst");
        s_qelasm = qel64gas::RunQelasm(s_db, str_src, str_bin, str_lst);
        s_listing.clear();
        s_qelasm_bin.clear();
        if (s_qelasm.status != 0) {
            std::vector<Rejected> v_now = Collect(s_cases, qel64gas::MessageLines(s_qelasm.err, "error:"));
            s_qelasm_rejected.insert(s_qelasm_rejected.end(), v_now.begin(), v_now.end());
            return false;
        }
        s_qelasm_bin = qel64test::ReadFile(str_bin);
        s_listing_ok = qel64gas::ParseListing(qel64test::ReadFile(str_lst), s_listing, s_listing_error);
        return s_listing_ok;
    }

    /* GNU as (2.40) has no Intel-syntax text for a far pointer m16:64
     * (REX.W with a p operand: jmp, call, lss, lfs, lgs): it refuses tbyte
     * ptr there, and fword ptr gives m16:32. llvm-mc is the reference for
     * these forms. */
    static bool GasCannotSpell(const Qel64_Intel64db_FileRecord &s_form) {
        const unsigned w_sizes[3] = {s_form.w_destsize, s_form.w_srcsize, s_form.w_optionsize};
        for (unsigned w_size : w_sizes)
            if (w_size == qel64codes::p /* far pointer */ && (s_form.b_rex & 0x08))
                return true;
        return false;
    }

    /* Texts both tools assembled (the placeholders left out). */
    static size_t Compared() {
        size_t i_count = 0;
        for (const qel64gas::Case &s_case : s_cases)
            i_count += s_case.i_form >= 0;
        return i_count;
    }

    static std::string Describe(const qel64gas::Case &s_case) {
        const Qel64_Intel64db_FileRecord &s_form = s_forms[static_cast<size_t>(s_case.i_form)];
        char buf[96];
        std::snprintf(buf, sizeof buf, "form %d (%s %04x,%04x %04x,%04x %04x,%04x)", s_case.i_form,
                      s_form.str_instruction, s_form.w_desttype, s_form.w_destsize, s_form.w_srctype,
                      s_form.w_srcsize, s_form.w_optiontype, s_form.w_optionsize);
        return std::string(buf) + ": " + s_case.str_text;
    }

    static void RequireQelasmRun() {
        ASSERT_TRUE(s_gas.b_ok) << s_gas.str_failure;
        ASSERT_EQ(s_qelasm.status, 0) << s_qelasm.err;
        ASSERT_TRUE(s_listing_ok) << s_listing_error;
    }

    /* qelasm's bytes of each case, from its listing line; false with
     * str_error when a case has no listing line or the offsets do not run
     * on without gaps over the output file. */
    static bool QelasmCaseBytes(std::vector<std::string> &v_bytes, std::vector<size_t> &v_offset,
                                std::string &str_error) {
        v_bytes.assign(s_cases.size(), "");
        v_offset.assign(s_cases.size(), 0);
        std::vector<bool> v_seen(s_cases.size(), false);
        size_t i_next = 0;
        for (const qel64gas::ListingLine &s_line : s_listing) {
            if (s_line.i_offset != i_next) {
                str_error = "listing line " + std::to_string(s_line.i_line) + " at offset " +
                            std::to_string(s_line.i_offset) + ", expected " + std::to_string(i_next);
                return false;
            }
            i_next += s_line.str_bytes.size();
            int i_case = qel64gas::LineCase(s_line.i_line, s_cases.size());
            if (i_case < 0) {
                str_error =
                    "listing line for source line " + std::to_string(s_line.i_line) + ", which holds no text";
                return false;
            }
            v_bytes[static_cast<size_t>(i_case)] = s_line.str_bytes;
            v_offset[static_cast<size_t>(i_case)] = s_line.i_offset;
            v_seen[static_cast<size_t>(i_case)] = true;
        }
        for (size_t k = 0; k < s_cases.size(); k++)
            if (!v_seen[k]) {
                str_error = "no listing line for " + Describe(s_cases[k]);
                return false;
            }
        if (i_next != s_qelasm_bin.size()) {
            str_error = "listing covers " + std::to_string(i_next) + " bytes, the output has " +
                        std::to_string(s_qelasm_bin.size());
            return false;
        }
        return true;
    }

    /* objdump reads bin back: at each case's offset one instruction of the
     * case's length, with the text's mnemonic and operand kinds. */
    static void ExpectMeaning(const std::string &str_bin, const std::vector<std::string> &v_bytes,
                              const std::vector<size_t> &v_offset) {
        std::vector<qel64gas::Decoded> v_decoded;
        std::string str_error;
        ASSERT_TRUE(qel64gas::Disassemble(s_dir->path, str_bin, v_decoded, str_error)) << str_error;
        std::map<size_t, const qel64gas::Decoded *> v_at;
        for (const qel64gas::Decoded &s_dec : v_decoded)
            v_at[s_dec.i_offset] = &s_dec;
        int i_wrong = 0;
        for (size_t k = 0; k < s_cases.size(); k++) {
            if (s_cases[k].i_form < 0)
                continue;
            auto it = v_at.find(v_offset[k]);
            std::string str_why;
            if (it == v_at.end())
                str_why = "objdump finds no instruction at offset " + std::to_string(v_offset[k]);
            else if (it->second->i_length != v_bytes[k].size())
                str_why = "objdump decodes " + std::to_string(it->second->i_length) + " of the " +
                          std::to_string(v_bytes[k].size()) + " bytes as one instruction";
            else
                str_why = qel64gas::CompareMeaning(s_cases[k].str_text, it->second->str_text);
            if (str_why.empty())
                continue;
            if (i_wrong++ < k_report_max)
                ADD_FAILURE() << Describe(s_cases[k]) << "\n  bytes:   " << qel64test::Hex(v_bytes[k])
                              << "\n  objdump: " << (it == v_at.end() ? "" : it->second->str_text) << "\n  "
                              << str_why;
        }
        EXPECT_EQ(i_wrong, 0) << i_wrong << " of " << Compared() << " texts disassemble to something else";
    }

    /* The form the encoder takes for each case (-1 for a placeholder or a
     * text it does not encode): the text read by the encoder's own parser,
     * a label resolved to the address GNU as gave it, encoded at the case's
     * address, as a rel32 branch when qelasm's listing has the long one. */
    static bool FormsTaken(const std::vector<std::string> &v_bytes, std::vector<int> &v_form,
                           std::string &str_error) {
        Qel64_Intel64_Encoder *p_enc = nullptr;
        int i_open = Qel64_Intel64_Encoder_OpenFile(&p_enc, s_db.c_str());
        if (i_open != QEL64_ENC_OK) {
            str_error = s_db + ": " + Qel64_Intel64_Encoder_ResultText(i_open);
            return false;
        }
        const std::map<std::string, int64_t> v_label = qel64gas::LabelAddresses(s_cases, s_gas);
        v_form.assign(s_cases.size(), -1);
        for (size_t k = 0; k < s_cases.size() && str_error.empty(); k++) {
            if (s_cases[k].i_form < 0)
                continue;
            const std::string &str_text = s_cases[k].str_text;
            Qel64EncTextLine s_line;
            Qel64_Intel64_EncodeError s_err;
            if (Qel64_Intel64_Encoder_ParseInstruction(str_text.data(), str_text.size(), 1, &s_line,
                                                       &s_err) != QEL64_ENC_OK) {
                str_error = str_text + ": " + s_err.str_text;
                break;
            }
            for (int i = 0; i < s_line.i_operands; i++) {
                Qel64EncTextOperand &s_op = s_line.s_operand[i];
                if (s_op.pstr_label != nullptr)
                    s_op.s_op.i_value += v_label.at(std::string(s_op.pstr_label, s_op.i_label_length));
            }
            const int64_t i_address = static_cast<int64_t>(s_gas.v_start[k]);
            uint8_t b_out[QEL64_ENC_MAX_BYTES];
            int i_length = 0, i_form = -1;
            for (int i_options : {0, QEL64_ENCODE_REL_LONG})
                if (Qel64_Intel64_Encoder_EncodeParsed(p_enc, &s_line, i_address, i_options, b_out, &i_length,
                                                       &i_form, &s_err) == QEL64_ENC_OK &&
                    static_cast<size_t>(i_length) == v_bytes[k].size())
                    break;
            if (std::string(reinterpret_cast<const char *>(b_out), static_cast<size_t>(i_length)) !=
                v_bytes[k])
                str_error = str_text + ": the encoder gives " +
                            qel64test::Hex(std::string(reinterpret_cast<const char *>(b_out),
                                                       static_cast<size_t>(i_length))) +
                            ", qelasm " + qel64test::Hex(v_bytes[k]);
            v_form[k] = i_form;
        }
        Qel64_Intel64_Encoder_Close(p_enc);
        return str_error.empty();
    }

    static std::unique_ptr<qel64test::TempDir> s_dir;
    static std::string s_db;
    static qel64test::RunResult s_compile;
    static std::string s_read_error;
    static std::vector<Qel64_Intel64db_FileRecord> s_forms;
    static std::vector<qel64gas::Case> s_cases;
    static std::vector<qel64gas::Case> s_llvm_cases;
    static std::vector<qel64gas::Case> s_unchecked_cases;
    static std::vector<Rejected> s_gas_rejected;
    static qel64gas::GasOutput s_gas;
    static qel64test::RunResult s_qelasm;
    static std::vector<Rejected> s_qelasm_rejected;
    static std::string s_qelasm_bin;
    static std::vector<qel64gas::ListingLine> s_listing;
    static bool s_listing_ok;
    static std::string s_listing_error;
};

std::unique_ptr<qel64test::TempDir> GasForms::s_dir;
std::string GasForms::s_db;
qel64test::RunResult GasForms::s_compile;
std::string GasForms::s_read_error;
std::vector<Qel64_Intel64db_FileRecord> GasForms::s_forms;
std::vector<qel64gas::Case> GasForms::s_cases;
std::vector<qel64gas::Case> GasForms::s_llvm_cases;
std::vector<qel64gas::Case> GasForms::s_unchecked_cases;
std::vector<Rejected> GasForms::s_gas_rejected;
qel64gas::GasOutput GasForms::s_gas;
qel64test::RunResult GasForms::s_qelasm;
std::vector<Rejected> GasForms::s_qelasm_rejected;
std::string GasForms::s_qelasm_bin;
std::vector<qel64gas::ListingLine> GasForms::s_listing;
bool GasForms::s_listing_ok = false;
std::string GasForms::s_listing_error;

TEST_F(GasForms, GnuAsAcceptsEveryGeneratedText) {
    int i_shown = 0;
    for (const Rejected &s_rej : s_gas_rejected)
        if (i_shown++ < k_report_max)
            ADD_FAILURE() << Describe(s_rej.s_case) << "\n  as: " << s_rej.str_message;
    EXPECT_TRUE(s_gas_rejected.empty()) << s_gas_rejected.size() << " texts refused by GNU as";
    ASSERT_TRUE(s_gas.b_ok) << s_gas.str_failure;
    for (const Rejected &s_warned : Collect(s_cases, s_gas.v_warned)) {
        const Qel64_Intel64db_FileRecord &s_form = s_forms[static_cast<size_t>(s_warned.s_case.i_form)];
        EXPECT_TRUE(k_gas_warnings.count(s_form.str_instruction))
            << Describe(s_warned.s_case) << "\n  as: " << s_warned.str_message;
    }
    std::printf("[ gas      ] %zu forms, %zu texts assembled by GNU as, %zu by llvm-mc, %zu by neither\n",
                s_forms.size(), Compared(), s_llvm_cases.size(), s_unchecked_cases.size());
}

TEST_F(GasForms, EveryFormGivesTexts) {
    std::vector<int> v_texts(s_forms.size(), 0);
    for (const qel64gas::Case &s_case : s_cases)
        if (s_case.i_form >= 0)
            v_texts[static_cast<size_t>(s_case.i_form)]++;
    for (const qel64gas::Case &s_case : s_llvm_cases)
        v_texts[static_cast<size_t>(s_case.i_form)]++;
    for (const qel64gas::Case &s_case : s_unchecked_cases)
        v_texts[static_cast<size_t>(s_case.i_form)]++;
    for (const Rejected &s_rej : s_gas_rejected)
        v_texts[static_cast<size_t>(s_rej.s_case.i_form)]++;
    for (const Rejected &s_rej : s_qelasm_rejected)
        v_texts[static_cast<size_t>(s_rej.s_case.i_form)]++;
    size_t i_several = 0, i_texts = 0;
    int i_fewest = -1;
    for (size_t k = 0; k < s_forms.size(); k++) {
        EXPECT_GT(v_texts[k], 0) << Describe(
            {static_cast<int>(k), "(no text: an operand kind the harness cannot write)", -1});
        i_texts += static_cast<size_t>(v_texts[k]);
        if (!qel64gas::HasOperandChoice(s_forms[k]))
            continue;
        /* a register class, memory, an immediate or a target: several texts */
        EXPECT_GE(v_texts[k], 2) << Describe({static_cast<int>(k), "has a single text", -1});
        i_several++;
        i_fewest = i_fewest < 0 ? v_texts[k] : std::min(i_fewest, v_texts[k]);
    }
    std::printf("[ gas      ] %zu forms, %zu texts; %zu forms with an operand choice, at least %d texts "
                "each; %zu with fixed operands only, one text each\n",
                s_forms.size(), i_texts, i_several, i_fewest, s_forms.size() - i_several);
}

TEST_F(GasForms, QelasmAcceptsEveryTextGnuAsAccepts) {
    ASSERT_NO_FATAL_FAILURE(RequireQelasmRun());
    int i_shown = 0;
    for (const Rejected &s_rej : s_qelasm_rejected)
        if (i_shown++ < k_report_max)
            ADD_FAILURE() << Describe(s_rej.s_case) << "\n  qelasm: " << s_rej.str_message;
    EXPECT_TRUE(s_qelasm_rejected.empty()) << s_qelasm_rejected.size() << " texts refused by qelasm";
}

TEST_F(GasForms, QelasmBytesEqualGnuAsBytesForEveryText) {
    ASSERT_NO_FATAL_FAILURE(RequireQelasmRun());
    std::vector<std::string> v_bytes;
    std::vector<size_t> v_offset;
    std::string str_error;
    ASSERT_TRUE(QelasmCaseBytes(v_bytes, v_offset, str_error)) << str_error;
    int i_mismatches = 0, i_alternatives = 0;
    std::set<int> v_forms_wrong;
    for (size_t k = 0; k < s_cases.size(); k++) {
        if (s_cases[k].i_form < 0)
            continue;
        const size_t i_begin = s_gas.v_start[k], i_end = s_gas.v_start[k + 1];
        const std::string str_gas = s_gas.str_text.substr(i_begin, i_end - i_begin);
        if (str_gas == v_bytes[k])
            continue;
        if (ListedAlternative(s_cases[k].str_text) != nullptr &&
            ListedAlternative(s_cases[k].str_text)->pstr_gas == qel64test::Hex(str_gas)) {
            i_alternatives++;
            continue;
        }
        v_forms_wrong.insert(s_cases[k].i_form);
        if (i_mismatches++ < k_report_max)
            ADD_FAILURE() << Describe(s_cases[k]) << "\n  qelasm: " << qel64test::Hex(v_bytes[k])
                          << "\n  as:     " << qel64test::Hex(str_gas);
    }
    EXPECT_EQ(i_mismatches, 0) << i_mismatches << " of " << Compared() << " texts differ, from "
                               << v_forms_wrong.size()
                               << " forms (a rel32 to the first or the last label also differs when any "
                                  "text between differs in length)";
    std::printf("[ gas      ] %zu texts compared, %d listed alternative encodings\n", Compared(),
                i_alternatives);
}

TEST_F(GasForms, FarPointerFormsGnuAsCannotSpellMatchLlvmMc) {
    ASSERT_FALSE(s_llvm_cases.empty())
        << "no m16:64 far-pointer form (jmp, lss, lfs, lgs with REX.W) in the table";
    std::vector<std::string> v_texts, v_llvm;
    std::string str_src = ".intel_syntax noprefix\n", str_error;
    for (const qel64gas::Case &s_case : s_llvm_cases) {
        v_texts.push_back(LlvmSpelling(s_case.str_text));
        str_src += s_case.str_text + "\n";
    }
    ASSERT_TRUE(qel64gas::AssembleWithLlvmMc(s_dir->path, v_texts, v_llvm, str_error)) << str_error;
    qel64test::WriteFile(s_dir->Path("far.s"), str_src);
    qel64test::RunResult s_run =
        qel64gas::RunQelasm(s_db, s_dir->Path("far.s"), s_dir->Path("far.bin"), s_dir->Path("far.lst"));
    ASSERT_EQ(s_run.status, 0) << s_run.err;
    std::vector<qel64gas::ListingLine> v_listing;
    ASSERT_TRUE(qel64gas::ParseListing(qel64test::ReadFile(s_dir->Path("far.lst")), v_listing, str_error))
        << str_error;
    ASSERT_EQ(v_listing.size(), s_llvm_cases.size());
    for (size_t k = 0; k < v_listing.size(); k++) {
        EXPECT_EQ(v_listing[k].i_line, static_cast<int>(k) + 2);
        EXPECT_EQ(v_listing[k].str_bytes, v_llvm[k])
            << Describe(s_llvm_cases[k]) << "\n  llvm-mc text: " << v_texts[k]
            << "\n  qelasm:  " << qel64test::Hex(v_listing[k].str_bytes)
            << "\n  llvm-mc: " << qel64test::Hex(v_llvm[k]);
    }
}

/* objdump (2.40) names the m16:64 operand of a REX.W far-pointer form FWORD
 * PTR, as for m16:32, and writes rex.W (rex.WB ... with the other bits)
 * before jmp and call; the REX.W is required and the size read as the tbyte
 * the text wrote. */
std::string FarPointerAsWritten(const std::string &str_decoded, bool &b_rexw) {
    std::string str = str_decoded;
    const std::string str_rexw = "rex.W", str_fword = "FWORD PTR", str_tbyte = "TBYTE PTR";
    /* rex.W, or rex.WB rex.WX rex.WXB ... with the other REX bits, after
     * a segment word when there is one */
    const size_t i_rex = str.find(str_rexw);
    b_rexw = i_rex != std::string::npos && (i_rex == 0 || str[i_rex - 1] == ' ');
    if (b_rexw)
        str.erase(i_rex, str.find(' ', i_rex) == std::string::npos ? std::string::npos
                                                                   : str.find(' ', i_rex) + 1 - i_rex);
    const size_t i_at = str.find(str_fword);
    if (i_at != std::string::npos)
        str.replace(i_at, str_fword.size(), str_tbyte);
    return str;
}

TEST_F(GasForms, FarPointerFormsDisassembleToTheirMnemonicAndOperandSizes) {
    std::vector<qel64gas::Case> v_far = s_llvm_cases;
    v_far.insert(v_far.end(), s_unchecked_cases.begin(), s_unchecked_cases.end());
    ASSERT_FALSE(v_far.empty());
    std::string str_src = ".intel_syntax noprefix\n", str_error;
    for (const qel64gas::Case &s_case : v_far)
        str_src += s_case.str_text + "\n";
    qel64test::WriteFile(s_dir->Path("farall.s"), str_src);
    qel64test::RunResult s_run = qel64gas::RunQelasm(s_db, s_dir->Path("farall.s"), s_dir->Path("farall.bin"),
                                                     s_dir->Path("farall.lst"));
    ASSERT_EQ(s_run.status, 0) << s_run.err;
    std::vector<qel64gas::ListingLine> v_listing;
    ASSERT_TRUE(qel64gas::ParseListing(qel64test::ReadFile(s_dir->Path("farall.lst")), v_listing, str_error))
        << str_error;
    ASSERT_EQ(v_listing.size(), v_far.size());
    std::vector<qel64gas::Decoded> v_decoded;
    ASSERT_TRUE(qel64gas::Disassemble(s_dir->path, qel64test::ReadFile(s_dir->Path("farall.bin")), v_decoded,
                                      str_error))
        << str_error;
    ASSERT_EQ(v_decoded.size(), v_far.size());
    for (size_t k = 0; k < v_far.size(); k++) {
        SCOPED_TRACE(Describe(v_far[k]) + "\n  objdump: " + v_decoded[k].str_text);
        EXPECT_EQ(v_decoded[k].i_offset, v_listing[k].i_offset);
        EXPECT_EQ(v_decoded[k].i_length, v_listing[k].str_bytes.size());
        bool b_rexw = false;
        const std::string str_read = FarPointerAsWritten(v_decoded[k].str_text, b_rexw);
        EXPECT_EQ(qel64gas::CompareMeaning(v_far[k].str_text, str_read), "");
        const std::string str_mnemonic = s_forms[static_cast<size_t>(v_far[k].i_form)].str_instruction;
        if (str_mnemonic == "jmp" || str_mnemonic == "call") {
            EXPECT_TRUE(b_rexw);
        }
    }
}

TEST_F(GasForms, DisassemblyGivesBackMnemonicAndOperandSizes) {
    ASSERT_NO_FATAL_FAILURE(RequireQelasmRun());
    std::vector<std::string> v_bytes;
    std::vector<size_t> v_offset;
    std::string str_error;
    ASSERT_TRUE(QelasmCaseBytes(v_bytes, v_offset, str_error)) << str_error;
    ExpectMeaning(s_qelasm_bin, v_bytes, v_offset);
}

} // namespace

namespace {

TEST_F(GasForms, EveryFormIsTakenForOneOfItsTexts) {
    ASSERT_NO_FATAL_FAILURE(RequireQelasmRun());
    std::vector<std::string> v_bytes;
    std::vector<size_t> v_offset;
    std::vector<int> v_form;
    std::string str_error;
    ASSERT_TRUE(QelasmCaseBytes(v_bytes, v_offset, str_error)) << str_error;
    ASSERT_TRUE(FormsTaken(v_bytes, v_form, str_error)) << str_error;
    std::vector<int> v_taken(s_forms.size(), 0), v_texts(s_forms.size(), 0);
    for (size_t k = 0; k < s_cases.size(); k++)
        if (s_cases[k].i_form >= 0) {
            v_texts[static_cast<size_t>(s_cases[k].i_form)]++;
            if (v_form[k] >= 0)
                v_taken[static_cast<size_t>(v_form[k])]++;
        }
    int i_unreached = 0;
    for (size_t k = 0; k < s_forms.size(); k++) {
        if (v_texts[k] == 0 || v_taken[k] > 0)
            continue;
        if (ListedUnreachable(s_forms[k]))
            continue;
        i_unreached++;
        ADD_FAILURE() << Describe({static_cast<int>(k), "no text of it is encoded with it", -1});
    }
    EXPECT_EQ(i_unreached, 0) << i_unreached
                              << " forms are never taken: an earlier form of the chain takes "
                                 "every text, so their bytes are never compared";
    /* a listed form that is taken now belongs in the comparison, not the list */
    for (size_t k = 0; k < s_forms.size(); k++)
        if (ListedUnreachable(s_forms[k])) {
            EXPECT_EQ(v_taken[k], 0) << Describe({static_cast<int>(k), "is listed as never taken", -1});
            EXPECT_GT(v_texts[k], 0) << Describe({static_cast<int>(k), "is listed, and has no text", -1});
        }
}

} // namespace

namespace {

/* data16 and addr32 written before every text of every form without a
 * relative operand. Where the encoder takes the prefix word, GNU as gives
 * the same bytes. Where the encoder refuses it, GNU as refuses it too, or
 * writes something other than the prefix byte before the text's own bytes
 * (it shrinks an operand to 16 bits, or reads the address otherwise): no
 * refusal leaves out a text that GNU as encodes the plain way. */
TEST_F(GasForms, Data16AndAddr32AreTakenExactlyWhereGnuAsWritesTheirByte) {
    ASSERT_NO_FATAL_FAILURE(RequireQelasmRun());
    std::vector<std::string> v_bytes;
    std::vector<size_t> v_offset;
    std::string str_error;
    ASSERT_TRUE(QelasmCaseBytes(v_bytes, v_offset, str_error)) << str_error;
    Qel64_Intel64_Encoder *p_enc = nullptr;
    ASSERT_EQ(Qel64_Intel64_Encoder_OpenFile(&p_enc, s_db.c_str()), QEL64_ENC_OK);
    struct Copy {
        size_t i_plain;       /* the case it copies */
        char c_byte;          /* the prefix byte */
        bool b_taken;         /* the encoder took it */
        std::string str_ours; /* its bytes then */
    };
    const std::pair<const char *, char> k_words[] = {{"data16 ", '\x66'}, {"addr32 ", '\x67'}};
    /* Refusals where GNU as does write the prefix before the plain bytes:
     * one rule of the encoder covers texts that GNU as tells apart by
     * their spelling. */
    auto listed_refusal = [](const std::string &str_text) -> const char * {
        if (str_text.compare(0, 13, "data16 pushq ") == 0)
            return "push with imm32 (68, d64): GNU as shrinks the immediate of push to 16 bits after "
                   "data16 and keeps it under the q suffix; the encoder refuses data16 on that form";
        if (str_text.compare(0, 7, "addr32 ") == 0 && str_text.find("[0x") != std::string::npos)
            return "an absolute address: GNU as writes 67 before the SIB form, except for mov with the "
                   "accumulator, where it takes the 32-bit moffs (67 a1) that no form holds; the "
                   "encoder refuses every absolute address after addr32";
        return nullptr;
    };
    std::vector<Copy> v_copies;
    std::vector<qel64gas::Case> v_texts;
    for (size_t k = 0; k < s_cases.size(); k++) {
        const qel64gas::Case &s_case = s_cases[k];
        if (s_case.i_form < 0 || s_case.str_text.find(' ') == std::string::npos ||
            qel64gas::HasRelativeOperand(s_forms[static_cast<size_t>(s_case.i_form)]))
            continue; /* a placeholder, no operand, or a branch to a label */
        const std::string str_first = s_case.str_text.substr(0, s_case.str_text.find(' '));
        if (str_first == "lock" || str_first.compare(0, 3, "rep") == 0)
            continue;
        for (const auto &[pstr_word, c_byte] : k_words) {
            const std::string str_text = pstr_word + s_case.str_text;
            uint8_t b_out[QEL64_ENC_MAX_BYTES];
            int i_length = 0;
            Qel64_Intel64_EncodeError s_err;
            int i_result = Qel64_Intel64_Encoder_EncodeLine(p_enc, str_text.data(), str_text.size(), 0, b_out,
                                                            &i_length, &s_err);
            EXPECT_TRUE(i_result == QEL64_ENC_OK || i_result == QEL64_ENC_ERR_PREFIX)
                << str_text << ": " << s_err.str_text;
            v_copies.push_back({k, c_byte, i_result == QEL64_ENC_OK,
                                std::string(reinterpret_cast<const char *>(b_out),
                                            i_result == QEL64_ENC_OK ? static_cast<size_t>(i_length) : 0)});
            v_texts.push_back({s_case.i_form, str_text, static_cast<int>(v_texts.size())});
        }
    }
    Qel64_Intel64_Encoder_Close(p_enc);

    qel64test::RunResult s_mkdir = qel64test::Run({"/bin/mkdir", "-p", s_dir->Path("prefixed")});
    ASSERT_EQ(s_mkdir.status, 0) << s_mkdir.err;
    const std::string str_dir = s_dir->Path("prefixed");
    qel64gas::GasOutput s_as = qel64gas::AssembleWithGas(str_dir, qel64gas::Source(v_texts), v_texts);
    std::set<size_t> v_refused; /* by GNU as */
    for (const auto &[i_line, str_msg] : s_as.v_bad) {
        int i_case = qel64gas::LineCase(i_line, v_texts.size());
        ASSERT_GE(i_case, 0) << "as: " << str_msg;
        v_refused.insert(static_cast<size_t>(i_case));
        v_texts[static_cast<size_t>(i_case)].str_text = "nop";
    }
    if (!v_refused.empty())
        s_as = qel64gas::AssembleWithGas(str_dir, qel64gas::Source(v_texts), v_texts);
    ASSERT_TRUE(s_as.b_ok) << s_as.str_failure;
    int i_wrong = 0, i_taken = 0, i_refused_both = 0, i_refused_other = 0, i_listed = 0;
    for (size_t k = 0; k < v_copies.size(); k++) {
        const Copy &s_copy = v_copies[k];
        const std::string str_text =
            (s_copy.c_byte == '\x66' ? "data16 " : "addr32 ") + s_cases[s_copy.i_plain].str_text;
        const bool b_gas = v_refused.count(k) == 0;
        const std::string str_gas =
            b_gas ? s_as.str_text.substr(s_as.v_start[k], s_as.v_start[k + 1] - s_as.v_start[k]) : "";
        std::string str_why;
        if (s_copy.b_taken && !b_gas)
            str_why = "taken, and GNU as refuses it";
        else if (s_copy.b_taken && str_gas != s_copy.str_ours)
            str_why = "qelasm " + qel64test::Hex(s_copy.str_ours) + ", as " + qel64test::Hex(str_gas);
        else if (!s_copy.b_taken && b_gas && str_gas == s_copy.c_byte + v_bytes[s_copy.i_plain] &&
                 listed_refusal(str_text) == nullptr)
            str_why = "refused, and GNU as writes the prefix byte before the plain bytes " +
                      qel64test::Hex(str_gas);
        i_taken += s_copy.b_taken ? 1 : 0;
        i_refused_both += !s_copy.b_taken && !b_gas ? 1 : 0;
        i_refused_other += !s_copy.b_taken && b_gas ? 1 : 0;
        i_listed += !s_copy.b_taken && b_gas && listed_refusal(str_text) != nullptr ? 1 : 0;
        if (!str_why.empty() && i_wrong++ < k_report_max)
            ADD_FAILURE() << Describe({s_cases[s_copy.i_plain].i_form, str_text, -1}) << "\n  " << str_why;
    }
    EXPECT_EQ(i_wrong, 0) << i_wrong << " of " << v_copies.size() << " prefixed texts";
    EXPECT_GT(i_taken, 0);
    std::printf("[ gas      ] %zu data16 and addr32 texts: %d taken with GNU as's bytes, %d refused by both, "
                "%d refused where GNU as writes other bytes (%d of them listed)\n",
                v_copies.size(), i_taken, i_refused_both, i_refused_other, i_listed);
}

} // namespace

namespace {

TEST_F(GasForms, TextsWithTwoEncodingsAreListedWithTheReason) {
    std::vector<qel64gas::Case> v_cases;
    for (const Alternative &s_alt : k_alternatives)
        v_cases.push_back({-1, s_alt.pstr_text, static_cast<int>(v_cases.size())});
    qel64test::RunResult s_mkdir = qel64test::Run({"/bin/mkdir", "-p", s_dir->Path("alt")});
    ASSERT_EQ(s_mkdir.status, 0) << s_mkdir.err;
    const std::string str_dir = s_dir->Path("alt");
    qel64gas::GasOutput s_as = qel64gas::AssembleWithGas(str_dir, qel64gas::Source(v_cases), v_cases);
    ASSERT_TRUE(s_as.b_ok) << s_as.str_failure;
    qel64test::RunResult s_run = qel64gas::RunQelasm(s_db, qel64test::GnuAsFiles(str_dir).source,
                                                     str_dir + "/qelasm.bin", str_dir + "/qelasm.lst");
    ASSERT_EQ(s_run.status, 0) << s_run.err;
    std::vector<qel64gas::ListingLine> v_listing;
    std::string str_error;
    ASSERT_TRUE(qel64gas::ParseListing(qel64test::ReadFile(str_dir + "/qelasm.lst"), v_listing, str_error))
        << str_error;
    ASSERT_EQ(v_listing.size(), v_cases.size());
    /* every encoding of the list, each read back by objdump */
    std::string str_all;
    std::vector<std::pair<size_t, std::string>> v_decode; /* offset, text */
    std::vector<bool> v_pair;                             /* the other encoding, decoded after qelasm's */
    int i_differ = 0;
    for (size_t k = 0; k < v_cases.size(); k++) {
        const Alternative &s_alt = k_alternatives[k];
        SCOPED_TRACE(s_alt.pstr_text);
        EXPECT_EQ(
            qel64test::Hex(s_as.str_text.substr(s_as.v_start[k], s_as.v_start[k + 1] - s_as.v_start[k])),
            s_alt.pstr_gas);
        ASSERT_EQ(qel64gas::LineCase(v_listing[k].i_line, v_cases.size()), static_cast<int>(k));
        EXPECT_EQ(qel64test::Hex(v_listing[k].str_bytes), s_alt.pstr_qelasm);
        const bool b_differ = std::strcmp(s_alt.pstr_gas, s_alt.pstr_qelasm) != 0;
        i_differ += b_differ ? 1 : 0;
        /* a row is either an agreement with another encoding or a difference */
        EXPECT_NE(b_differ, *s_alt.pstr_other != '\0');
        for (const char *pstr_hex : {s_alt.pstr_qelasm, s_alt.pstr_other}) {
            if (*pstr_hex == '\0')
                continue;
            v_decode.push_back({str_all.size(), s_alt.pstr_text});
            v_pair.push_back(pstr_hex == s_alt.pstr_other);
            str_all += Unhex(pstr_hex);
        }
    }
    std::vector<qel64gas::Decoded> v_decoded;
    ASSERT_TRUE(qel64gas::Disassemble(str_dir, str_all, v_decoded, str_error)) << str_error;
    std::map<size_t, const qel64gas::Decoded *> v_at;
    for (const qel64gas::Decoded &s_dec : v_decoded)
        v_at[s_dec.i_offset] = &s_dec;
    for (size_t k = 0; k < v_decode.size(); k++) {
        const size_t i_end = k + 1 < v_decode.size() ? v_decode[k + 1].first : str_all.size();
        auto it = v_at.find(v_decode[k].first);
        ASSERT_NE(it, v_at.end()) << v_decode[k].second;
        EXPECT_EQ(it->second->i_length, i_end - v_decode[k].first) << v_decode[k].second;
        EXPECT_EQ(qel64gas::CompareMeaning(v_decode[k].second, it->second->str_text), "")
            << v_decode[k].second << ": objdump reads " << it->second->str_text;
        /* the other encoding is the same instruction as qelasm's, registers included */
        auto it_first = k > 0 && v_pair[k] ? v_at.find(v_decode[k - 1].first) : v_at.end();
        if (it_first != v_at.end()) {
            EXPECT_EQ(SameTextForm(it->second->str_text), SameTextForm(it_first->second->str_text))
                << v_decode[k].second;
        }
    }
    std::printf("[ gas      ] %zu texts with two encodings, %d of them with GNU as's other choice\n",
                v_cases.size(), i_differ);
}

} // namespace
