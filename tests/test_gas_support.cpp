#include "test_gas_support.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "qel64_intel64_dbreader.h"
#include "test_gnuas.h"
#include "test_keyword_codes.h"

namespace qel64gas {

namespace kw = qel64codes;

namespace {

/* Fixed register keywords: 0x1000 + 0x100 * number + width code; segment
 * registers 0x2000 + 0x100 * number; x87 registers 0x4000 + 0x100 * i. */
constexpr unsigned k_kind_mask = 0xF000;
constexpr unsigned k_kind_gpr = 0x1000;
constexpr unsigned k_kind_sreg = 0x2000;
constexpr unsigned k_kind_x87 = 0x4000;
constexpr unsigned k_gpr_high_byte = 0x12;
constexpr unsigned k_gpr_low_byte = 0x11;

const char *const k_label_first = "qg_first";
const char *const k_label_last = "qg_last";
const char *const k_case_label = "qg_";
const char *const k_label_end = "qg_end"; /* after the last case */
const char *const k_sreg_names[] = {"es", "cs", "ss", "ds", "fs", "gs"};

/* One text for one operand, with what it asks of the rest of the line. */
struct Choice {
    std::string str_text;
    bool b_rex = false;  /* needs a REX prefix (r8-r15, spl.., xmm8-15, cr8) */
    bool b_high = false; /* ah ch dh bh: no REX anywhere on the line */
    bool b_memory = false;
};

std::string GprName(int i_reg, int i_bits) {
    static const char *const k_q[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"};
    static const char *const k_d[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    static const char *const k_w[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
    static const char *const k_b[] = {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil"};
    if (i_reg >= 8) {
        std::string str_name = "r" + std::to_string(i_reg);
        return i_bits == 64 ? str_name : str_name + (i_bits == 32 ? "d" : i_bits == 16 ? "w" : "b");
    }
    return i_bits == 64 ? k_q[i_reg] : i_bits == 32 ? k_d[i_reg] : i_bits == 16 ? k_w[i_reg] : k_b[i_reg];
}

Choice Gpr(int i_reg, int i_bits) {
    return {GprName(i_reg, i_bits), i_reg >= 8 || (i_bits == 8 && i_reg >= 4), false};
}

Choice HighByte(int i_reg) {
    static const char *const k_high[] = {"ah", "ch", "dh", "bh"};
    return {k_high[i_reg], false, true};
}

/* Width in bits of a general register or memory operand of a size code;
 * 0 when the size says none. v and z follow the form's prefix and REX.W. */
int SizeBits(unsigned w_size, const Qel64_Intel64db_FileRecord &s_form) {
    bool b_rexw = (s_form.b_rex & 0x08) != 0;
    switch (w_size) {
    case kw::b:
        return 8;
    case kw::w:
        return 16;
    case kw::d:
    case kw::ss:
        return 32;
    case kw::q:
    case kw::sd:
        return 64;
    case kw::dq:
    case kw::ps:
    case kw::pd:
        return 128;
    case kw::t:
        return 80;
    case kw::v:
        return s_form.b_prefix == 0x66 ? 16 : b_rexw ? 64 : 32;
    case kw::z:
        return s_form.b_prefix == 0x66 ? 16 : 32;
    default:
        return 0;
    }
}

/* A register operand with no size of its own takes the form's operand size. */
int RegisterBits(unsigned w_size, const Qel64_Intel64db_FileRecord &s_form) {
    int i_bits = SizeBits(w_size, s_form);
    if (i_bits == 8 || i_bits == 16 || i_bits == 32 || i_bits == 64)
        return i_bits;
    return s_form.b_prefix == 0x66 ? 16 : (s_form.b_rex & 0x08) ? 64 : 32;
}

std::string PtrKeyword(unsigned w_size, const Qel64_Intel64db_FileRecord &s_form) {
    if (w_size == kw::p)
        return (s_form.b_rex & 0x08) ? "tbyte ptr " : "fword ptr ";
    switch (SizeBits(w_size, s_form)) {
    case 8:
        return "byte ptr ";
    case 16:
        return "word ptr ";
    case 32:
        return "dword ptr ";
    case 64:
        return "qword ptr ";
    case 80:
        return "tbyte ptr ";
    case 128:
        return "xmmword ptr ";
    default:
        return "";
    }
}

/* Every class of memory operand: base only, disp8 and disp32 at their
 * edges, rsp/r12 as base (SIB), rbp/r13 with no displacement (disp8 0), an
 * index with no base (disp32), base + index * scale + disp, rsp written as
 * the second register, rip + disp32,
 * segment overrides, an absolute address, and 32-bit address registers. */
struct Address {
    const char *pstr_text;
    bool b_rex;
    bool b_segment;
};
const Address k_addresses[] = {
    {"[rax]", false, false},
    {"[rcx+0x7f]", false, false},
    {"[rdx-0x80]", false, false},
    {"[rbx+0x80]", false, false},
    {"[rsi-0x81]", false, false},
    {"[r11+0x7fffffff]", true, false},
    {"[r14-0x80000000]", true, false},
    {"[rsp]", false, false},
    {"[rsp+0x10]", false, false},
    {"[r12]", true, false},
    {"[r12+0x400]", true, false},
    {"[rbp]", false, false},
    {"[r13]", true, false},
    {"[rax*4+0x12345678]", false, false},
    {"[r10*8-0x10]", true, false},
    {"[rbx+rcx*8+0x10]", false, false},
    {"[r8+r9*2-0x20]", true, false},
    {"[r13+r14*1]", true, false},
    {"[rbp+rax*2]", false, false},
    {"[rax+r12*4]", true, false},
    {"[rsp+rbp*1+0x1000]", false, false},
    {"[rdx+rsp]", false, false}, /* rsp written second is the base */
    {"[rip+0x12345678]", false, false},
    {"[rip-0x10]", false, false},
    {"fs:[rax]", false, true},
    {"gs:[r8+rcx*2+0x40]", true, true},
    {"fs:0x28", false, true},
    {"ss:[rax]", false, true}, /* the other segments: a prefix where not the default */
    {"cs:[rbx+0x10]", false, true},
    {"es:[r9]", true, true},
    {"ds:[rbp]", false, true},
    {"ds:[rcx]", false, true}, /* the default segment: no prefix */
    {"ss:[rsp+0x8]", false, true},
    {"gs:[rip+0x100]", false, true},
    {"[0x1000]", false, false},
    {"[ebx]", false, false},
    {"[eax+ecx*2+0x8]", false, false},
    {"[r9d+r10d*8-0x4]", true, false},
};

void AddMemory(std::vector<Choice> &v_out, unsigned w_size, const Qel64_Intel64db_FileRecord &s_form) {
    const std::string str_ptr = PtrKeyword(w_size, s_form);
    /* A segment override on lea is ignored by the processor; GNU as warns. */
    const bool b_lea = std::strcmp(s_form.str_instruction, "lea") == 0;
    for (const Address &s_addr : k_addresses)
        if (!(b_lea && s_addr.b_segment))
            v_out.push_back({str_ptr + s_addr.pstr_text, s_addr.b_rex, false, true});
}

/* Register numbers for an r/m register and for a reg-field register: both
 * lists reach REX.B / REX.R, rsp rbp rsi rdi (spl bpl sil dil as bytes,
 * which need a plain REX) and r12/r13. */
const int k_rm_regs[] = {0, 4, 5, 7, 9, 12, 15};
const int k_reg_regs[] = {1, 3, 6, 7, 8, 13, 14};

void AddGprs(std::vector<Choice> &v_out, const int (&i_regs)[7], int i_bits, int i_high) {
    for (int i_reg : i_regs)
        v_out.push_back(Gpr(i_reg, i_bits));
    if (i_bits == 8)
        v_out.push_back(HighByte(i_high));
}

void AddXmm(std::vector<Choice> &v_out, std::initializer_list<int> v_regs, const char *pstr_name) {
    for (int i_reg : v_regs)
        v_out.push_back({pstr_name + std::to_string(i_reg), i_reg >= 8, false});
}

/* Column 14 flag IMPLIED_IMM: the immediate takes only the bits column's value. */
constexpr Byte k_option_implied_imm = 0x20;

void AddImmediates(std::vector<Choice> &v_out, unsigned w_size, const Qel64_Intel64db_FileRecord &s_form) {
    if (s_form.b_option & k_option_implied_imm) {
        /* int 3 is cc: the one value, in decimal and in hex */
        char str_hex[8];
        std::snprintf(str_hex, sizeof str_hex, "0x%x", static_cast<unsigned>(s_form.b_bits));
        v_out.push_back({std::to_string(s_form.b_bits), false, false});
        v_out.push_back({str_hex, false, false});
        return;
    }
    std::vector<const char *> v_values;
    switch (w_size) {
    case kw::b:
        v_values = {"0x7f", "-0x80", "0xff", "0x12"};
        break;
    case kw::w:
        /* 0xff80 is -0x80 at 16 bits: it fits a sign-extended imm8 */
        v_values = {"0x7fff", "-0x8000", "0xffff", "0x1234", "0xff80"};
        break;
    case kw::d:
        v_values = {"0x7fffffff", "-0x80000000", "0x12345678", "-1"};
        /* an imm32 of a 64-bit operation is sign-extended */
        if (!(s_form.b_rex & 0x08) && s_form.w_restrict == QEL64_INTEL64DB_RESTRICT_NONE) {
            v_values.push_back("0xffffffff");
            v_values.push_back("0xffffff80"); /* -0x80 at 32 bits */
        }
        break;
    case kw::q:
        v_values = {
            "0x7fffffffffffffff", "-0x8000000000000000", "0xffffffffffffffff", "0x123456789abcdef0", "0x7f",
            "0x80000000"};
        break;
    default:
        v_values = {"0x12"};
        break;
    }
    for (const char *pstr_value : v_values)
        v_out.push_back({pstr_value, false, false});
}

/* Relative operands: rel8 forms aim at their own line's label (a short
 * backward jump), rel32 forms at the ends of the source (too far for rel8). */
void AddRelative(std::vector<Choice> &v_out, unsigned w_size, size_t i_case) {
    if (w_size == kw::b) {
        /* line 0 (case i_case) jumps forward to line 1's label, just
         * after itself; line 1 back to line 0's label */
        v_out.push_back({k_case_label + std::to_string(i_case + 1), false, false});
        v_out.push_back({k_case_label + std::to_string(i_case), false, false});
    } else {
        v_out.push_back({k_label_last, false, false});
        v_out.push_back({k_label_first, false, false});
    }
}

std::vector<Choice> FixedGpr(unsigned w_method, unsigned w_size, const Qel64_Intel64db_FileRecord &s_form) {
    const int i_reg = static_cast<int>((w_method >> 8) & 0xF);
    const unsigned w_width = w_method & 0xFF;
    if (w_width == k_gpr_high_byte)
        return {HighByte(i_reg)};
    int i_bits = SizeBits(w_size, s_form);
    if (i_bits != 8 && i_bits != 16 && i_bits != 32 && i_bits != 64)
        i_bits = w_width == k_gpr_low_byte ? 8 : w_width == 0x20 ? 16 : w_width == 0x40 ? 32 : 64;
    return {Gpr(i_reg, i_bits)};
}

/* The texts one operand of a form can take; empty for an operand the text
 * does not write (or a method the harness has no text for). */
std::vector<Choice> OperandChoices(unsigned w_method, unsigned w_size,
                                   const Qel64_Intel64db_FileRecord &s_form, bool b_destination,
                                   size_t i_case) {
    std::vector<Choice> v_out;
    switch (w_method & k_kind_mask) {
    case k_kind_gpr:
        return FixedGpr(w_method, w_size, s_form);
    case k_kind_sreg:
        return {{k_sreg_names[(w_method >> 8) & 0x7], false, false}};
    case k_kind_x87: {
        const unsigned u_st = (w_method >> 8) & 0x7;
        if (u_st == 0)
            return {{"st", false, false}, {"st(0)", false, false}};
        return {{"st(" + std::to_string(u_st) + ")", false, false}};
    }
    default:
        break;
    }
    const int i_bits = RegisterBits(w_size, s_form);
    switch (w_method) {
    case kw::E:
        AddGprs(v_out, k_rm_regs, i_bits, 3);
        AddMemory(v_out, w_size, s_form);
        break;
    case kw::R:
        AddGprs(v_out, k_rm_regs, i_bits, 3);
        break;
    case kw::G:
        AddGprs(v_out, k_reg_regs, i_bits, 0);
        break;
    case kw::M:
        AddMemory(v_out, w_size, s_form);
        break;
    case kw::S:
        for (unsigned u_sreg = 0; u_sreg < 6; u_sreg++)
            if (!(b_destination && u_sreg == 1)) /* mov cs, r/m is undefined */
                v_out.push_back({k_sreg_names[u_sreg], false, false});
        break;
    case kw::C:
        for (int i_cr : {0, 2, 3, 4, 8})
            v_out.push_back({"cr" + std::to_string(i_cr), i_cr >= 8, false});
        break;
    case kw::D:
        for (int i_dr : {0, 1, 6, 7})
            v_out.push_back({"dr" + std::to_string(i_dr), false, false});
        break;
    case kw::V:
        AddXmm(v_out, {1, 7, 8, 15, 0}, "xmm");
        break;
    case kw::U:
        AddXmm(v_out, {2, 9, 0, 15, 6}, "xmm");
        break;
    case kw::W:
        AddXmm(v_out, {2, 9, 0, 15, 6}, "xmm");
        AddMemory(v_out, w_size, s_form);
        break;
    case kw::P:
        AddXmm(v_out, {1, 7, 0}, "mm");
        break;
    case kw::N:
        AddXmm(v_out, {2, 0, 6}, "mm");
        break;
    case kw::Q:
        AddXmm(v_out, {2, 0, 6}, "mm");
        AddMemory(v_out, w_size, s_form);
        break;
    case kw::I:
        AddImmediates(v_out, w_size, s_form);
        break;
    case kw::J:
        AddRelative(v_out, w_size, i_case);
        break;
    case kw::O:
        for (const char *pstr_addr : {"[0x1122334455667788]", "[0x8000000000000000]"})
            v_out.push_back({PtrKeyword(w_size, s_form) + pstr_addr, false, false});
        break;
    case kw::X:
        v_out.push_back({PtrKeyword(w_size, s_form) + "[rsi]", false, false});
        v_out.push_back({PtrKeyword(w_size, s_form) + "fs:[rsi]", false, true});
        break;
    case kw::Y:
        v_out.push_back({PtrKeyword(w_size, s_form) + "[rdi]", false, false});
        v_out.push_back({PtrKeyword(w_size, s_form) + "es:[rdi]", false, false});
        break;
    case kw::ONE:
        v_out.push_back({"1", false, false});
        break;
    default:
        break;
    }
    return v_out;
}

bool IsWritten(unsigned w_method) {
    return w_method != kw::NO;
}

/* A line may not hold ah-bh together with anything that needs REX. */
bool Encodable(const std::vector<const Choice *> &v_line, const Qel64_Intel64db_FileRecord &s_form) {
    bool b_rex = s_form.b_rex != 0, b_high = false;
    for (const Choice *p_choice : v_line) {
        b_rex = b_rex || p_choice->b_rex;
        b_high = b_high || p_choice->b_high;
    }
    return !(b_rex && b_high);
}

std::string Join(const char *pstr_mnemonic, const std::vector<const Choice *> &v_line) {
    std::string str_text = pstr_mnemonic;
    for (size_t i = 0; i < v_line.size(); i++)
        str_text += (i == 0 ? " " : ", ") + v_line[i]->str_text;
    return str_text;
}

/* Option flags (column 14): which prefixes the text may write. */
constexpr Byte k_option_lock = 0x01;
constexpr Byte k_option_rep = 0x02;
constexpr Byte k_option_repe_repne = 0x04;
constexpr size_t k_prefixed_lines = 4; /* lines of a form that get prefixed copies */

/* Copies of a form's first lines with the prefixes its option flags allow:
 * lock before a memory destination, rep, and the repe/repne family. */
void AddPrefixed(int i_form, const Qel64_Intel64db_FileRecord &s_form, const std::string &str_text,
                 bool b_memory_dest, size_t i_line, std::vector<Case> &v_cases) {
    if (i_line >= k_prefixed_lines)
        return;
    if ((s_form.b_option & k_option_lock) && b_memory_dest)
        v_cases.push_back({i_form, "lock " + str_text, static_cast<int>(v_cases.size())});
    if (s_form.b_option & k_option_rep)
        v_cases.push_back({i_form, "rep " + str_text, static_cast<int>(v_cases.size())});
    if (s_form.b_option & k_option_repe_repne)
        for (const char *pstr_prefix : {"repe ", "repz ", "repne ", "repnz "})
            v_cases.push_back({i_form, pstr_prefix + str_text, static_cast<int>(v_cases.size())});
}

/* The texts of one form: line k takes choice k (modulo its count) of every
 * operand, for as many lines as the operand with the most choices has; a
 * line that pairs ah-bh with REX is replaced by one that pairs the
 * high-byte register with the first choice of the other operands. */
void FormCases(int i_form, const Qel64_Intel64db_FileRecord &s_form, std::vector<Case> &v_cases) {
    const unsigned w_ops[3][2] = {{s_form.w_desttype, s_form.w_destsize},
                                  {s_form.w_srctype, s_form.w_srcsize},
                                  {s_form.w_optiontype, s_form.w_optionsize}};
    std::vector<std::vector<Choice>> v_choices;
    for (int k = 0; k < 3; k++)
        if (IsWritten(w_ops[k][0])) {
            v_choices.push_back(OperandChoices(w_ops[k][0], w_ops[k][1], s_form, k == 0, v_cases.size()));
            if (v_choices.back().empty())
                return; /* an operand kind with no text: no case, seen in the coverage check */
        }
    size_t i_lines = 1;
    for (const std::vector<Choice> &v_op : v_choices)
        i_lines = std::max(i_lines, v_op.size());
    for (size_t i_line = 0; i_line < i_lines; i_line++) {
        std::vector<const Choice *> v_line;
        for (const std::vector<Choice> &v_op : v_choices)
            v_line.push_back(&v_op[i_line % v_op.size()]);
        if (!Encodable(v_line, s_form)) {
            for (size_t k = 0; k < v_line.size(); k++)
                if (!v_line[k]->b_high)
                    v_line[k] = &v_choices[k][0];
            if (!Encodable(v_line, s_form))
                continue;
        }
        const std::string str_text = Join(s_form.str_instruction, v_line);
        v_cases.push_back({i_form, str_text, static_cast<int>(v_cases.size())});
        AddPrefixed(i_form, s_form, str_text, !v_line.empty() && v_line[0]->b_memory, i_line, v_cases);
    }
}

} // namespace

std::vector<Qel64_Intel64db_FileRecord> ReadForms(const std::string &str_db, std::string &str_error) {
    std::vector<Qel64_Intel64db_FileRecord> v_forms;
    Qel64_Intel64db_Reader s_reader{};
    int i_result = Qel64_Intel64_DBReader_OpenFile(&s_reader, str_db.c_str());
    if (i_result != QEL64_DBREADER_OK) {
        str_error = str_db + ": " + Qel64_Intel64_DBReader_ResultText(i_result);
        return v_forms;
    }
    v_forms.resize(static_cast<size_t>(s_reader.i_records));
    for (int k = 0; k < s_reader.i_records; k++)
        Qel64_Intel64_DBReader_GetRecord(&s_reader, k, &v_forms[static_cast<size_t>(k)]);
    Qel64_Intel64_DBReader_Close(&s_reader);
    return v_forms;
}

bool HasRelativeOperand(const Qel64_Intel64db_FileRecord &s_form) {
    return s_form.w_desttype == kw::J || s_form.w_srctype == kw::J || s_form.w_optiontype == kw::J;
}

bool HasOperandChoice(const Qel64_Intel64db_FileRecord &s_form) {
    const unsigned w_ops[3][2] = {{s_form.w_desttype, s_form.w_destsize},
                                  {s_form.w_srctype, s_form.w_srcsize},
                                  {s_form.w_optiontype, s_form.w_optionsize}};
    for (int k = 0; k < 3; k++)
        if (IsWritten(w_ops[k][0]) && OperandChoices(w_ops[k][0], w_ops[k][1], s_form, k == 0, 0).size() > 1)
            return true;
    return false;
}

std::vector<Case> GenerateCases(const std::vector<Qel64_Intel64db_FileRecord> &v_forms) {
    std::vector<Case> v_cases;
    for (size_t k = 0; k < v_forms.size(); k++)
        FormCases(static_cast<int>(k), v_forms[k], v_cases);
    return v_cases;
}

/* Line 1 ".intel_syntax noprefix", line 2 the first label; case k's label
 * on line 3 + 2k and its text on line 4 + 2k; the end label after them. */
constexpr int k_first_case_line = 4;

int CaseLine(size_t i_case) {
    return k_first_case_line + 2 * static_cast<int>(i_case);
}

int LineCase(int i_line, size_t i_cases) {
    int i_rel = i_line - k_first_case_line;
    if (i_rel < 0 || i_rel % 2 != 0 || static_cast<size_t>(i_rel / 2) >= i_cases)
        return -1;
    return i_rel / 2;
}

std::string Source(const std::vector<Case> &v_cases) {
    std::string str_src = ".intel_syntax noprefix\n";
    str_src += std::string(k_label_first) + ":\n";
    for (const Case &s_case : v_cases)
        str_src += k_case_label + std::to_string(s_case.i_id) + ":\n" + s_case.str_text + "\n";
    str_src += std::string(k_label_end) + ":\n";
    str_src += std::string(k_label_last) + ":\n";
    return str_src;
}

std::map<int, std::string> MessageLines(const std::string &str_stderr, const std::string &str_kind) {
    std::map<int, std::string> v_lines;
    std::istringstream ss(str_stderr);
    std::string str_line;
    while (std::getline(ss, str_line)) {
        /* NAME:LINE: Error: ... (as) or NAME:LINE:COL: error: ... (qelasm) */
        size_t i_colon = str_line.find(':');
        if (i_colon == std::string::npos || str_line.find(str_kind) == std::string::npos)
            continue;
        char *p_end = nullptr;
        long i_num = std::strtol(str_line.c_str() + i_colon + 1, &p_end, 10);
        if (p_end == str_line.c_str() + i_colon + 1 || *p_end != ':')
            continue;
        std::string &str_msg = v_lines[static_cast<int>(i_num)];
        str_msg += (str_msg.empty() ? "" : " | ") + str_line;
    }
    return v_lines;
}

namespace {

bool RunTool(const std::string &str_name, const std::vector<std::string> &v_args, const std::string &str_dir,
             qel64test::RunResult &s_run, std::string &str_failure) {
    std::string str_exe = qel64test::FindProgram(str_name);
    if (str_exe.empty()) {
        str_failure = str_name + " is not installed (scripts/install-deps.sh installs binutils)";
        return false;
    }
    std::vector<std::string> v_argv{str_exe};
    v_argv.insert(v_argv.end(), v_args.begin(), v_args.end());
    s_run = qel64test::Run(v_argv, str_dir);
    if (s_run.status != 0) {
        str_failure = str_name + " failed with status " + std::to_string(s_run.status) + ": " + s_run.err;
        return false;
    }
    return true;
}

/* nm -n lines "ADDRESS t NAME": the address of every case label and of
 * the end label, in the cases' order. */
bool CaseStarts(const std::string &str_nm, const std::vector<Case> &v_cases, std::vector<size_t> &v_start) {
    std::map<std::string, size_t> v_address;
    std::istringstream ss(str_nm);
    std::string str_addr, str_kind, str_name;
    while (ss >> str_addr >> str_kind >> str_name)
        v_address[str_name] = std::stoul(str_addr, nullptr, 16);
    v_start.clear();
    for (size_t k = 0; k <= v_cases.size(); k++) {
        auto it =
            v_address.find(k < v_cases.size() ? k_case_label + std::to_string(v_cases[k].i_id) : k_label_end);
        if (it == v_address.end() || (k > 0 && it->second < v_start.back()))
            return false;
        v_start.push_back(it->second);
    }
    return true;
}

} // namespace

GasOutput AssembleWithGas(const std::string &str_dir, const std::string &str_source,
                          const std::vector<Case> &v_cases) {
    const size_t i_cases = v_cases.size();
    GasOutput s_out;
    const qel64test::GnuAsFiles s_files(str_dir);
    const qel64test::GnuAsResult s_as = qel64test::GnuAsSource(s_files, str_source);
    s_out.v_warned = MessageLines(s_as.errors, "Warning:");
    if (!s_as.ok) {
        s_out.v_bad = MessageLines(s_as.errors, "Error:");
        s_out.str_failure = "as or objcopy failed: " + s_as.errors;
        return s_out;
    }
    s_out.str_text = s_as.bytes;
    if (i_cases == 0) {
        s_out.b_ok = true;
        return s_out;
    }
    qel64test::RunResult s_run;
    if (!RunTool("nm", {"-n", s_files.object}, str_dir, s_run, s_out.str_failure))
        return s_out;
    if (!CaseStarts(s_run.out, v_cases, s_out.v_start)) {
        s_out.str_failure = "nm does not list every case label in order";
        return s_out;
    }
    if (s_out.str_text.size() != s_out.v_start.back()) {
        s_out.str_failure = "the .text section is " + std::to_string(s_out.str_text.size()) +
                            " bytes, the last label stands at " + std::to_string(s_out.v_start.back());
        return s_out;
    }
    s_out.b_ok = true;
    return s_out;
}

std::map<std::string, int64_t> LabelAddresses(const std::vector<Case> &v_cases, const GasOutput &s_gas) {
    std::map<std::string, int64_t> v_label = {{k_label_first, 0}};
    for (size_t k = 0; k < v_cases.size() && k < s_gas.v_start.size(); k++)
        v_label[k_case_label + std::to_string(v_cases[k].i_id)] = static_cast<int64_t>(s_gas.v_start[k]);
    if (!s_gas.v_start.empty()) {
        v_label[k_label_end] = static_cast<int64_t>(s_gas.v_start.back());
        v_label[k_label_last] = static_cast<int64_t>(s_gas.v_start.back());
    }
    return v_label;
}

bool AssembleWithLlvmMc(const std::string &str_dir, const std::vector<std::string> &v_texts,
                        std::vector<std::string> &v_bytes, std::string &str_error) {
    std::string str_src = ".intel_syntax noprefix\n";
    for (const std::string &str_text : v_texts)
        str_src += str_text + "\n";
    qel64test::WriteFile(str_dir + "/llvm.s", str_src);
    qel64test::RunResult s_run;
    if (!RunTool("llvm-mc", {"--triple=x86_64", "-show-encoding", "llvm.s"}, str_dir, s_run, str_error))
        return false;
    /* "\tlss\trcx, [rax]   # encoding: [0x48,0x0f,0xb2,0x08]" */
    const std::string str_mark = "# encoding: [";
    std::istringstream ss(s_run.out);
    std::string str_line;
    while (std::getline(ss, str_line)) {
        size_t i_at = str_line.find(str_mark);
        if (i_at == std::string::npos)
            continue;
        std::string str_bytes;
        std::istringstream ss_list(str_line.substr(i_at + str_mark.size()));
        std::string str_byte;
        while (std::getline(ss_list, str_byte, ','))
            str_bytes.push_back(static_cast<char>(std::stoul(str_byte, nullptr, 16)));
        v_bytes.push_back(str_bytes);
    }
    if (v_bytes.size() != v_texts.size()) {
        str_error = "llvm-mc encoded " + std::to_string(v_bytes.size()) + " of " +
                    std::to_string(v_texts.size()) + " texts: " + s_run.err;
        return false;
    }
    return true;
}

bool ParseListing(const std::string &str_listing, std::vector<ListingLine> &v_lines, std::string &str_error) {
    std::istringstream ss(str_listing);
    std::string str_line;
    while (std::getline(ss, str_line)) {
        size_t i_t1 = str_line.find('\t');
        size_t i_t2 = i_t1 == std::string::npos ? i_t1 : str_line.find('\t', i_t1 + 1);
        size_t i_t3 = i_t2 == std::string::npos ? i_t2 : str_line.find('\t', i_t2 + 1);
        if (i_t3 == std::string::npos) {
            str_error = "listing line without three tabs: " + str_line;
            return false;
        }
        ListingLine s_line;
        const std::string str_num = str_line.substr(0, i_t1);
        const std::string str_off = str_line.substr(i_t1 + 1, i_t2 - i_t1 - 1);
        const std::string str_hex = str_line.substr(i_t2 + 1, i_t3 - i_t2 - 1);
        if (str_num.empty() || str_num.find_first_not_of("0123456789") != std::string::npos ||
            str_off.size() != 8 || str_off.find_first_not_of("0123456789abcdef") != std::string::npos ||
            str_hex.empty() || str_hex.size() % 2 != 0 ||
            str_hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
            str_error = "listing line not LINE<TAB>%08x<TAB>lower-case hex<TAB>TEXT: " + str_line;
            return false;
        }
        s_line.i_line = std::stoi(str_num);
        s_line.i_offset = std::stoul(str_off, nullptr, 16);
        for (size_t i = 0; i < str_hex.size(); i += 2)
            s_line.str_bytes.push_back(static_cast<char>(std::stoul(str_hex.substr(i, 2), nullptr, 16)));
        s_line.str_text = str_line.substr(i_t3 + 1);
        v_lines.push_back(s_line);
    }
    return true;
}

qel64test::RunResult RunQelasm(const std::string &str_db, const std::string &str_source,
                               const std::string &str_out, const std::string &str_listing) {
    return qel64test::Run({QEL64_QELASM_EXE, "-d", str_db, "-o", str_out, "-l", str_listing, str_source});
}

bool Disassemble(const std::string &str_dir, const std::string &str_bytes, std::vector<Decoded> &v_out,
                 std::string &str_error) {
    qel64test::WriteFile(str_dir + "/decode.bin", str_bytes);
    qel64test::RunResult s_run;
    if (!RunTool("objdump",
                 {"-D", "-b", "binary", "-m", "i386:x86-64", "-M", "intel", "--insn-width=16", "decode.bin"},
                 str_dir, s_run, str_error))
        return false;
    std::istringstream ss(s_run.out);
    std::string str_line;
    /* "   1f:\t48 89 d8             \tmov    rax,rbx" */
    while (std::getline(ss, str_line)) {
        size_t i_colon = str_line.find(":\t");
        if (i_colon == std::string::npos)
            continue;
        std::string str_addr = str_line.substr(0, i_colon);
        str_addr.erase(0, str_addr.find_first_not_of(' '));
        if (str_addr.empty() || str_addr.find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        size_t i_tab = str_line.find('\t', i_colon + 2);
        std::string str_hex =
            str_line.substr(i_colon + 2, i_tab == std::string::npos ? i_tab : i_tab - i_colon - 2);
        Decoded s_dec;
        s_dec.i_offset = std::stoul(str_addr, nullptr, 16);
        s_dec.i_length = 0;
        std::istringstream ss_hex(str_hex);
        std::string str_byte;
        while (ss_hex >> str_byte)
            s_dec.i_length++;
        s_dec.str_text = i_tab == std::string::npos ? "" : str_line.substr(i_tab + 1);
        v_out.push_back(s_dec);
    }
    return true;
}

namespace {

std::string Lower(std::string str) {
    for (char &c : str)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return str;
}

std::string Trim(const std::string &str) {
    size_t i_first = str.find_first_not_of(" \t");
    if (i_first == std::string::npos)
        return "";
    size_t i_last = str.find_last_not_of(" \t");
    return str.substr(i_first, i_last - i_first + 1);
}

/* Operands split at the commas outside brackets and parentheses. */
std::vector<std::string> SplitOperands(const std::string &str_ops) {
    std::vector<std::string> v_ops;
    std::string str_cur;
    int i_depth = 0;
    for (char c : str_ops) {
        if (c == '[' || c == '(')
            i_depth++;
        if (c == ']' || c == ')')
            i_depth--;
        if (c == ',' && i_depth == 0) {
            v_ops.push_back(Trim(str_cur));
            str_cur.clear();
        } else {
            str_cur += c;
        }
    }
    if (!Trim(str_cur).empty())
        v_ops.push_back(Trim(str_cur));
    return v_ops;
}

int GprBits(const std::string &str_reg) {
    static const char *const k_names[4][8] = {
        {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"},
        {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"},
        {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"},
        {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil"},
    };
    static const int k_bits[4] = {64, 32, 16, 8};
    for (int i = 0; i < 4; i++)
        for (const char *pstr_name : k_names[i])
            if (str_reg == pstr_name)
                return k_bits[i];
    if (str_reg == "ah" || str_reg == "ch" || str_reg == "dh" || str_reg == "bh")
        return 8;
    if (str_reg.size() >= 2 && str_reg[0] == 'r' && std::isdigit(static_cast<unsigned char>(str_reg[1]))) {
        size_t i_end = str_reg.find_first_not_of("0123456789", 1);
        std::string str_suffix = i_end == std::string::npos ? "" : str_reg.substr(i_end);
        if (str_suffix.empty())
            return 64;
        return str_suffix == "d" ? 32 : str_suffix == "w" ? 16 : str_suffix == "b" ? 8 : 0;
    }
    return 0;
}

bool StartsWithNumberedName(const std::string &str, const char *pstr_name) {
    size_t i_len = std::strlen(pstr_name);
    return str.compare(0, i_len, pstr_name) == 0 && str.size() > i_len &&
           str.find_first_not_of("0123456789", i_len) == std::string::npos;
}

/* What an operand is, as one token: r8..r64, m8..m128 (m when no size is
 * written), xmm, mm, st, sreg, cr, dr; "" for an immediate or a target. */
std::string OperandKind(const std::string &str_operand) {
    const std::string str_op = Lower(Trim(str_operand));
    static const struct {
        const char *pstr_ptr;
        const char *pstr_kind;
    } k_ptrs[] = {{"byte ptr", "m8"},   {"word ptr", "m16"},  {"dword ptr", "m32"},    {"fword ptr", "m48"},
                  {"qword ptr", "m64"}, {"tbyte ptr", "m80"}, {"xmmword ptr", "m128"}, {"oword ptr", "m128"}};
    for (const auto &s_ptr : k_ptrs)
        if (str_op.compare(0, std::strlen(s_ptr.pstr_ptr), s_ptr.pstr_ptr) == 0)
            return s_ptr.pstr_kind;
    if (str_op.find('[') != std::string::npos || str_op.find(':') != std::string::npos)
        return "m";
    if (int i_bits = GprBits(str_op))
        return "r" + std::to_string(i_bits);
    if (StartsWithNumberedName(str_op, "xmm"))
        return "xmm";
    if (StartsWithNumberedName(str_op, "mm"))
        return "mm";
    if (str_op == "st" || str_op.compare(0, 3, "st(") == 0)
        return "st";
    if (StartsWithNumberedName(str_op, "cr"))
        return "cr";
    if (StartsWithNumberedName(str_op, "dr"))
        return "dr";
    for (const char *pstr_sreg : k_sreg_names)
        if (str_op == pstr_sreg)
            return "sreg";
    return "";
}

std::vector<std::string> Kinds(const std::vector<std::string> &v_ops) {
    std::vector<std::string> v_kinds;
    for (const std::string &str_op : v_ops) {
        std::string str_kind = OperandKind(str_op);
        if (!str_kind.empty())
            v_kinds.push_back(str_kind);
    }
    return v_kinds;
}

/* The condition-code spellings of jcc, setcc and cmovcc, each with the one
 * objdump prints. */
const std::pair<const char *, const char *> k_condition_synonyms[] = {
    {"c", "b"},   {"nae", "b"}, {"nb", "ae"}, {"nc", "ae"}, {"z", "e"},   {"nz", "ne"}, {"na", "be"},
    {"nbe", "a"}, {"pe", "p"},  {"po", "np"}, {"nge", "l"}, {"nl", "ge"}, {"ng", "le"}, {"nle", "g"},
};

/* Mnemonics objdump spells otherwise, with the reason. */
const std::pair<const char *, const char *> k_mnemonic_synonyms[] = {
    {"sal", "shl"},      /* one opcode, d0-d3 and c0/c1 /4 */
    {"wait", "fwait"},   /* 9b has two names */
    {"xlatb", "xlat"},   /* objdump writes the implicit operand */
    {"pushfq", "pushf"}, /* objdump has no q suffix in 64-bit mode */
    {"popfq", "popf"},
    {"loopz", "loope"},
    {"loopnz", "loopne"},
    {"iretd", "iret"},   /* cf: objdump has no d suffix in 64-bit mode */
    {"movabs", "mov"},   /* objdump's name for the moffs64 and imm64 forms of mov */
    {"movsxd", "movsx"}, /* GNU as also reads movsx r32/r64, r/m32 as 63 */
    /* size-suffixed spellings: objdump writes the suffix only where the
     * operands do not show the size (pushw 0x1, popw fs, retw) */
    {"pushw", "push"},
    {"pushq", "push"},
    {"popw", "pop"},
    {"popq", "pop"},
    {"callq", "call"},
    {"jmpq", "jmp"},
    {"retq", "ret"},
    {"lretw", "retfw"},
    {"lretq", "retfq"},
    {"enterq", "enter"},
    {"leaveq", "leave"},
    {"cvtsi2sdq", "cvtsi2sd"},
    {"cvtsi2ssq", "cvtsi2ss"},
    {"movd", "movq"}, /* objdump writes movq for the REX.W movd mm/xmm, r64 */
    {"nopw", "nop"},  /* GNU as's suffixed spellings of 0f 1f /0 */
    {"nopq", "nop"},
};

std::string CanonicalMnemonic(const std::string &str_mnemonic) {
    for (const auto &s_syn : k_mnemonic_synonyms)
        if (str_mnemonic == s_syn.first)
            return s_syn.second;
    for (const char *pstr_stem : {"j", "set", "cmov"}) {
        size_t i_len = std::strlen(pstr_stem);
        if (str_mnemonic.compare(0, i_len, pstr_stem) != 0)
            continue;
        for (const auto &s_syn : k_condition_synonyms)
            if (str_mnemonic.substr(i_len) == s_syn.first)
                return pstr_stem + std::string(s_syn.second);
    }
    return str_mnemonic;
}

/* The repeat and lock prefixes of a text, by the byte each writes. */
std::string PrefixBytes(const std::vector<std::string> &v_words) {
    std::string str_bytes;
    for (const std::string &str_word : v_words) {
        if (str_word == "lock")
            str_bytes += "f0 ";
        else if (str_word == "rep" || str_word == "repe" || str_word == "repz")
            str_bytes += "f3 ";
        else if (str_word == "repne" || str_word == "repnz" || str_word == "bnd") /* objdump: bnd ret */
            str_bytes += "f2 ";
        else
            str_bytes += str_word + " ";
    }
    return str_bytes;
}

struct Instruction {
    std::vector<std::string> v_prefixes;
    std::string str_mnemonic;
    std::vector<std::string> v_operands;
};

Instruction ParseInstruction(const std::string &str_text) {
    Instruction s_insn;
    std::string str = Lower(Trim(str_text.substr(0, str_text.find('#'))));
    static const char *const k_prefixes[] = {"lock", "rep", "repe", "repz", "repne", "repnz", "bnd"};
    for (;;) {
        size_t i_space = str.find_first_of(" \t");
        std::string str_word = str.substr(0, i_space);
        bool b_prefix = false;
        for (const char *pstr_prefix : k_prefixes)
            b_prefix = b_prefix || str_word == pstr_prefix;
        if (!b_prefix || i_space == std::string::npos) {
            s_insn.str_mnemonic = str_word;
            s_insn.v_operands = i_space == std::string::npos ? std::vector<std::string>{}
                                                             : SplitOperands(str.substr(i_space));
            return s_insn;
        }
        s_insn.v_prefixes.push_back(str_word);
        str = Trim(str.substr(i_space));
    }
}

/* movsb, cmpsw, stosd, lodsq ...: the string mnemonic objdump writes and
 * the size of its memory operands; false for any other mnemonic. */
bool StringSuffix(const std::string &str_mnemonic, std::string &str_stem, std::string &str_kind) {
    static const char *const k_stems[] = {"movs", "cmps", "lods", "stos", "scas", "ins", "outs"};
    static const std::pair<char, const char *> k_suffixes[] = {
        {'b', "m8"}, {'w', "m16"}, {'d', "m32"}, {'q', "m64"}};
    for (const char *pstr_stem : k_stems)
        for (const auto &s_suffix : k_suffixes)
            if (str_mnemonic == pstr_stem + std::string(1, s_suffix.first)) {
                str_stem = pstr_stem;
                str_kind = s_suffix.second;
                return true;
            }
    return false;
}

/* A memory operand with no size on either side matches any memory: the
 * text leaves it out where the form has none (lea, lgdt), objdump where
 * the register beside it gives it (moffs: movabs al, ds:0x...). */
bool KindMatches(const std::string &str_text_kind, const std::string &str_decoded_kind) {
    if (str_text_kind == "m" || str_decoded_kind == "m")
        return str_text_kind[0] == 'm' && str_decoded_kind[0] == 'm';
    return str_text_kind == str_decoded_kind;
}

/* True when v_want appears in v_have in order (other operands between). */
bool InOrder(const std::vector<std::string> &v_want, const std::vector<std::string> &v_have) {
    size_t i_have = 0;
    for (const std::string &str_kind : v_want) {
        while (i_have < v_have.size() && !KindMatches(str_kind, v_have[i_have]))
            i_have++;
        if (i_have == v_have.size())
            return false;
        i_have++;
    }
    return true;
}

std::string JoinKinds(const std::vector<std::string> &v_kinds) {
    std::string str;
    for (const std::string &str_kind : v_kinds)
        str += (str.empty() ? "" : ",") + str_kind;
    return "(" + str + ")";
}

} // namespace

/* objdump writes an es cs ss or ds override as a word before the mnemonic
 * ("ss mov eax,DWORD PTR [rax]"); that word goes when the text wrote the
 * segment on an operand. */
std::string WithoutSegmentWord(const std::string &str_text, const std::string &str_decoded) {
    /* 3e before an indirect jmp or call is read as notrack */
    static const std::pair<const char *, const char *> k_words[] = {
        {"es ", "es:"}, {"cs ", "cs:"}, {"ss ", "ss:"}, {"ds ", "ds:"}, {"notrack ", "ds:"}};
    for (const auto &s_word : k_words) {
        const std::string str_word = s_word.first;
        if (str_decoded.compare(0, str_word.size(), str_word) == 0 &&
            Lower(str_text).find(s_word.second) != std::string::npos)
            return str_decoded.substr(str_word.size());
    }
    return str_decoded;
}

std::string CompareMeaning(const std::string &str_text, const std::string &str_decoded) {
    const Instruction s_text = ParseInstruction(str_text);
    const Instruction s_dec = ParseInstruction(WithoutSegmentWord(str_text, str_decoded));
    std::vector<std::string> v_text_kinds = Kinds(s_text.v_operands);
    const std::vector<std::string> v_dec_kinds = Kinds(s_dec.v_operands);
    std::string str_mnemonic = CanonicalMnemonic(s_text.str_mnemonic);
    std::string str_stem, str_kind;
    if (s_text.v_operands.empty() && str_mnemonic != s_dec.str_mnemonic &&
        StringSuffix(str_mnemonic, str_stem, str_kind)) {
        str_mnemonic = str_stem;
        v_text_kinds.push_back(str_kind);
    }
    /* 90 is both xchg rax, rax (as GNU as writes it) and nop */
    if (Lower(Trim(str_text)) == "xchg rax, rax" && s_dec.str_mnemonic == "nop" && s_dec.v_operands.empty())
        return "";
    /* f3 0f bc / bd is rep bsf / rep bsr (as GCC writes them, GNU as takes
     * them) and tzcnt / lzcnt; with f2 objdump knows no instruction: the
     * bytes of these are held to GNU as's by the form texts */
    if ((s_text.str_mnemonic == "bsf" || s_text.str_mnemonic == "bsr") && !s_text.v_prefixes.empty())
        return "";
    /* cc is both int 3 (as GNU as writes it) and int3 */
    if (s_text.str_mnemonic == "int" && s_text.v_operands.size() == 1 &&
        std::strtoll(s_text.v_operands[0].c_str(), nullptr, 0) == 3 && s_dec.str_mnemonic == "int3" &&
        s_dec.v_operands.empty())
        return "";
    if (str_mnemonic != CanonicalMnemonic(s_dec.str_mnemonic))
        return "mnemonic " + s_dec.str_mnemonic + ", not " + s_text.str_mnemonic;
    if (PrefixBytes(s_text.v_prefixes) != PrefixBytes(s_dec.v_prefixes))
        return "prefixes [" + PrefixBytes(s_dec.v_prefixes) + "], not [" + PrefixBytes(s_text.v_prefixes) +
               "]";
    /* test and xchg read the same either way round; objdump writes the
     * register last */
    if ((str_mnemonic == "test" || str_mnemonic == "xchg") && v_text_kinds.size() == 2 &&
        v_dec_kinds.size() == 2 && !KindMatches(v_text_kinds[0], v_dec_kinds[0]))
        std::swap(v_text_kinds[0], v_text_kinds[1]);
    /* mov between a segment register and a general register, sldt r and
     * str r: the register's width is no part of the encoding (GNU as writes
     * neither 66 nor REX.W), and objdump names the 32-bit register */
    const bool b_width_free = (str_mnemonic == "mov" && v_text_kinds.size() == 2 &&
                               (v_text_kinds[0] == "sreg" || v_text_kinds[1] == "sreg")) ||
                              ((str_mnemonic == "sldt" || str_mnemonic == "str") && v_text_kinds.size() == 1);
    if (b_width_free && v_text_kinds.size() == v_dec_kinds.size())
        for (size_t i = 0; i < v_text_kinds.size(); i++)
            if (v_text_kinds[i][0] == 'r' && v_dec_kinds[i][0] == 'r')
                v_text_kinds[i] = v_dec_kinds[i];
    /* GNU as takes a 64-bit register for the general register of these
     * SSE and MMX forms and writes no REX.W; objdump names the 32-bit one */
    static const char *const k_r64_as_r32[] = {"pextrb",    "pextrw",   "pinsrb",   "pinsrw",
                                               "extractps", "pmovmskb", "movmskps", "movmskpd"};
    for (const char *pstr_name : k_r64_as_r32)
        if (str_mnemonic == pstr_name && v_text_kinds.size() == v_dec_kinds.size())
            for (size_t i = 0; i < v_text_kinds.size(); i++)
                if (v_text_kinds[i] == "r64" && v_dec_kinds[i] == "r32")
                    v_text_kinds[i] = "r32";
    /* the implicit registers of these forms, which GNU as takes written
     * out (monitor rax, ecx, edx); objdump writes none */
    static const char *const k_implicit_registers[] = {
        "monitor", "mwait",   "monitorx", "mwaitx", "clzero",    "vmrun",     "vmload",   "vmsave",
        "skinit",  "invlpga", "invlpgb",  "psmash", "pvalidate", "rmpadjust", "rmpupdate"};
    if (v_dec_kinds.empty() && !v_text_kinds.empty())
        for (const char *pstr_name : k_implicit_registers)
            if (str_mnemonic == pstr_name) {
                bool b_registers = true;
                for (const std::string &str_kind : v_text_kinds)
                    b_registers = b_registers && (str_kind == "r32" || str_kind == "r64");
                if (b_registers)
                    return "";
            }
    /* lar and lsl read a selector: GNU as takes r16 for the source
     * register, objdump names it at the destination's width */
    if ((str_mnemonic == "lar" || str_mnemonic == "lsl") && v_text_kinds.size() == 2 &&
        v_dec_kinds.size() == 2 && v_text_kinds[1] == "r16" && v_dec_kinds[1] == v_dec_kinds[0])
        v_text_kinds[1] = v_dec_kinds[1];
    bool b_same = v_text_kinds.size() == v_dec_kinds.size();
    for (size_t i = 0; b_same && i < v_text_kinds.size(); i++)
        b_same = KindMatches(v_text_kinds[i], v_dec_kinds[i]);
    if (!b_same && !(v_text_kinds.size() < v_dec_kinds.size() && InOrder(v_text_kinds, v_dec_kinds)))
        return "operands " + JoinKinds(v_dec_kinds) + ", not " + JoinKinds(v_text_kinds);
    return "";
}

} // namespace qel64gas
