/* asm_cfi.cpp - call frame information: the .cfi_* directives, recorded
 * with their places in the code, and the .eh_frame section that GNU as
 * writes for them.
 *
 * .eh_frame is a run of records, each a 4-byte length then its contents,
 * padded with DW_CFA_nop (0) to a multiple of 4:
 *   CIE   id 0, version 1, augmentation "zR" ("zPLR" with a personality and
 *         an LSDA, "S" for a signal frame), code alignment 1, data
 *         alignment -8, the return address column (16, rip), the
 *         augmentation data (its length, then the personality's encoding
 *         and pointer, the LSDA's encoding, the FDE pointers' encoding 1b:
 *         pc-relative sdata4), and the initial instructions
 *         DW_CFA_def_cfa rsp+8 (0c 07 08), DW_CFA_offset rip at cfa-8 (90 01).
 *   FDE   the distance back to its CIE, the function's start (pc-relative:
 *         R_X86_64_PC32) and length, its augmentation data (the LSDA's
 *         pointer), then its instructions, each after a DW_CFA_advance_loc
 *         from the place of the one before (1, 2, 3 or 5 bytes: a fragment
 *         of its own, sized by the layout).
 * FDEs whose CIE would be the same share it; a CIE stands before the first
 * FDE that uses it. */
#include <algorithm>
#include <cstring>

#include "asm_impl.h"
#include "qel64_intel64_encoder_impl.h"

namespace qelasm {

namespace {

constexpr uint8_t DW_CFA_advance_loc = 0x40;
constexpr uint8_t DW_CFA_offset = 0x80;
constexpr uint8_t DW_CFA_restore = 0xc0;
constexpr uint8_t DW_CFA_advance_loc1 = 0x02;
constexpr uint8_t DW_CFA_advance_loc2 = 0x03;
constexpr uint8_t DW_CFA_advance_loc4 = 0x04;
constexpr uint8_t DW_CFA_offset_extended = 0x05;
constexpr uint8_t DW_CFA_restore_extended = 0x06;
constexpr uint8_t DW_CFA_undefined = 0x07;
constexpr uint8_t DW_CFA_same_value = 0x08;
constexpr uint8_t DW_CFA_register = 0x09;
constexpr uint8_t DW_CFA_remember_state = 0x0a;
constexpr uint8_t DW_CFA_restore_state = 0x0b;
constexpr uint8_t DW_CFA_def_cfa = 0x0c;
constexpr uint8_t DW_CFA_def_cfa_register = 0x0d;
constexpr uint8_t DW_CFA_def_cfa_offset = 0x0e;
constexpr uint8_t DW_CFA_offset_extended_sf = 0x11;
constexpr uint8_t DW_CFA_def_cfa_offset_sf = 0x13;

constexpr int64_t k_data_alignment = -8;
constexpr uint32_t k_rip_column = 16;
constexpr uint8_t k_fde_encoding = 0x1b; /* DW_EH_PE_pcrel | DW_EH_PE_sdata4 */
constexpr uint8_t DW_EH_PE_omit = 0xff;
constexpr uint8_t DW_EH_PE_pcrel = 0x10;

/* The DWARF number of a register: rax rdx rcx rbx rsi rdi rbp rsp r8-r15
 * are 0-15, rip 16, xmm0-15 17-32, st0-7 33-40, mm0-7 41-48. */
int dwarf_register(uint16_t w_reg) {
    static const int i_gpr[8] = {0, 2, 1, 3,
                                 7, 6, 4, 5}; /* by the encoder's numbers rax rcx rdx rbx rsp rbp rsi rdi */
    unsigned u_number = QEL64_REG_NUMBER(w_reg);
    switch (QEL64_REG_CLASS(w_reg)) {
    case QEL64_RC_GPR64:
    case QEL64_RC_GPR32:
        return u_number < 8 ? i_gpr[u_number] : static_cast<int>(u_number);
    case QEL64_RC_RIP:
        return 16;
    case QEL64_RC_XMM:
        return 17 + static_cast<int>(u_number);
    case QEL64_RC_ST:
        return 33 + static_cast<int>(u_number);
    case QEL64_RC_MMX:
        return 41 + static_cast<int>(u_number);
    default:
        return -1;
    }
}

} // namespace

/* ---- The directives ------------------------------------------------------------------- */

namespace {

bool register_operand(Assembler *p_asm, Cursor *p_cur, uint64_t *pu_reg) {
    p_cur->SkipSpace();
    if (p_cur->Peek() == '%')
        p_cur->i_pos++;
    size_t i_name = p_cur->NameLength();
    if (i_name > 0) {
        uint16_t w_reg = Qel64_Intel64_Encoder_RegisterByName(p_cur->p + p_cur->i_pos, i_name);
        int i_dwarf = dwarf_register(w_reg);
        if (i_dwarf >= 0) {
            p_cur->i_pos += i_name;
            *pu_reg = static_cast<uint64_t>(i_dwarf);
            return true;
        }
    }
    int64_t i_value = 0;
    if (!ParseAbsolute(p_asm, p_cur, &i_value))
        return false;
    if (i_value < 0) {
        Error(p_asm, p_asm->s_statement, "a register number is expected");
        return false;
    }
    *pu_reg = static_cast<uint64_t>(i_value);
    return true;
}

/* Appends an instruction at the current place to the open procedure. */
void add_op(Assembler *p_asm, const std::string &str_bytes, bool b_ends_cie = false) {
    CfiProc &s_proc = p_asm->s_cfi_proc;
    CfiOp s_op;
    s_op.i_where = HereSymbol(p_asm);
    s_op.str_bytes = str_bytes;
    s_op.b_ends_cie = b_ends_cie ? 1 : 0;
    s_proc.s_ops.push_back(std::move(s_op));
}

std::string offset_op(uint64_t u_reg, int64_t i_offset) {
    std::string str;
    int64_t i_factored = i_offset / k_data_alignment;
    if (i_factored >= 0) {
        if (u_reg < 64) {
            str.push_back(static_cast<char>(DW_CFA_offset | u_reg));
        } else {
            str.push_back(static_cast<char>(DW_CFA_offset_extended));
            AppendUleb(&str, u_reg);
        }
        AppendUleb(&str, static_cast<uint64_t>(i_factored));
    } else {
        str.push_back(static_cast<char>(DW_CFA_offset_extended_sf));
        AppendUleb(&str, u_reg);
        AppendSleb(&str, i_factored);
    }
    return str;
}

std::string cfa_offset_op(int64_t i_offset) {
    std::string str;
    if (i_offset >= 0) {
        str.push_back(static_cast<char>(DW_CFA_def_cfa_offset));
        AppendUleb(&str, static_cast<uint64_t>(i_offset));
    } else {
        str.push_back(static_cast<char>(DW_CFA_def_cfa_offset_sf));
        AppendSleb(&str, i_offset / k_data_alignment);
    }
    return str;
}

/* ENCODING, SYMBOL of .cfi_personality and .cfi_lsda. */
bool encoded_pointer(Assembler *p_asm, Cursor *p_cur, uint8_t *pb_encoding, int32_t *pi_expr) {
    int64_t i_encoding = 0;
    if (!ParseAbsolute(p_asm, p_cur, &i_encoding))
        return false;
    *pb_encoding = static_cast<uint8_t>(i_encoding);
    if (*pb_encoding == DW_EH_PE_omit)
        return EndOfStatement(p_asm, p_cur);
    if (!ExpectComma(p_asm, p_cur))
        return false;
    p_cur->SkipSpace();
    *pi_expr = ParseExpr(p_asm, p_cur);
    return *pi_expr >= 0 && EndOfStatement(p_asm, p_cur);
}

} // namespace

bool CfiDirective(Assembler *p_asm, Cursor *p_cur, std::string_view s_name) {
    std::string str_name(s_name.substr(5)); /* after ".cfi_" */
    for (char &c : str_name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    CfiProc &s_proc = p_asm->s_cfi_proc;
    if (str_name == "sections") {
        /* .cfi_sections .eh_frame, .debug_frame: the tables written */
        bool b_eh = false, b_debug = false;
        for (;;) {
            p_cur->SkipSpace();
            size_t i_start = p_cur->i_pos;
            while (!p_cur->AtEnd() && p_cur->Peek() != ',' && p_cur->Peek() != ' ' && p_cur->Peek() != '\t')
                p_cur->i_pos++;
            std::string_view s_table(p_cur->p + i_start, p_cur->i_pos - i_start);
            if (s_table == ".eh_frame") {
                b_eh = true;
            } else if (s_table == ".debug_frame") {
                b_debug = true;
            } else {
                Error(p_asm, p_cur->At(i_start), "unknown CFI section '%.*s'",
                      static_cast<int>(s_table.size()), s_table.data());
                p_cur->i_pos = p_cur->i_end;
                return true;
            }
            if (!p_cur->Eat(','))
                break;
        }
        if (EndOfStatement(p_asm, p_cur)) {
            p_asm->b_cfi_eh_frame = b_eh;
            p_asm->b_cfi_debug_frame = b_debug;
        }
        return true;
    }
    if (str_name == "startproc") {
        if (p_asm->b_cfi_open) {
            Error(p_asm, p_asm->s_statement, "'.cfi_startproc' inside another one");
            return true;
        }
        p_cur->SkipSpace();
        size_t i_word = p_cur->NameLength();
        bool b_simple = i_word > 0 && WordIs(std::string_view(p_cur->p + p_cur->i_pos, i_word), "simple");
        p_cur->i_pos += i_word;
        if (!EndOfStatement(p_asm, p_cur))
            return true;
        s_proc = CfiProc();
        s_proc.b_simple = b_simple;
        s_proc.i_start = HereSymbol(p_asm);
        s_proc.u_section = p_asm->parts[p_asm->u_part].u_section;
        s_proc.s_place = p_asm->s_statement;
        s_proc.i_cfa_offset = 8;
        p_asm->b_cfi_open = true;
        return true;
    }
    if (!p_asm->b_cfi_open) {
        Error(p_asm, p_asm->s_statement, "CFI instruction used without a previous '.cfi_startproc'");
        p_cur->i_pos = p_cur->i_end;
        return true;
    }
    std::string str;
    uint64_t u_reg = 0, u_reg2 = 0;
    int64_t i_offset = 0;
    if (str_name == "endproc") {
        if (!EndOfStatement(p_asm, p_cur))
            return true;
        s_proc.i_end = HereSymbol(p_asm);
        p_asm->cfi_procs.push_back(std::move(s_proc));
        s_proc = CfiProc();
        p_asm->b_cfi_open = false;
    } else if (str_name == "def_cfa") {
        if (!register_operand(p_asm, p_cur, &u_reg) || !ExpectComma(p_asm, p_cur) ||
            !ParseAbsolute(p_asm, p_cur, &i_offset) || !EndOfStatement(p_asm, p_cur))
            return true;
        str.push_back(static_cast<char>(DW_CFA_def_cfa));
        AppendUleb(&str, u_reg);
        AppendUleb(&str, static_cast<uint64_t>(i_offset));
        s_proc.i_cfa_offset = i_offset;
        add_op(p_asm, str);
    } else if (str_name == "def_cfa_offset" || str_name == "adjust_cfa_offset") {
        if (!ParseAbsolute(p_asm, p_cur, &i_offset) || !EndOfStatement(p_asm, p_cur))
            return true;
        s_proc.i_cfa_offset = str_name == "def_cfa_offset" ? i_offset : s_proc.i_cfa_offset + i_offset;
        add_op(p_asm, cfa_offset_op(s_proc.i_cfa_offset));
    } else if (str_name == "def_cfa_register") {
        if (!register_operand(p_asm, p_cur, &u_reg) || !EndOfStatement(p_asm, p_cur))
            return true;
        str.push_back(static_cast<char>(DW_CFA_def_cfa_register));
        AppendUleb(&str, u_reg);
        add_op(p_asm, str);
    } else if (str_name == "offset" || str_name == "rel_offset") {
        if (!register_operand(p_asm, p_cur, &u_reg) || !ExpectComma(p_asm, p_cur) ||
            !ParseAbsolute(p_asm, p_cur, &i_offset) || !EndOfStatement(p_asm, p_cur))
            return true;
        if (str_name == "rel_offset")
            i_offset -= s_proc.i_cfa_offset;
        add_op(p_asm, offset_op(u_reg, i_offset));
    } else if (str_name == "register") {
        if (!register_operand(p_asm, p_cur, &u_reg) || !ExpectComma(p_asm, p_cur) ||
            !register_operand(p_asm, p_cur, &u_reg2) || !EndOfStatement(p_asm, p_cur))
            return true;
        str.push_back(static_cast<char>(DW_CFA_register));
        AppendUleb(&str, u_reg);
        AppendUleb(&str, u_reg2);
        add_op(p_asm, str);
    } else if (str_name == "restore" || str_name == "undefined" || str_name == "same_value") {
        for (;;) {
            if (!register_operand(p_asm, p_cur, &u_reg))
                return true;
            str.clear();
            if (str_name == "restore" && u_reg < 64) {
                str.push_back(static_cast<char>(DW_CFA_restore | u_reg));
            } else {
                str.push_back(static_cast<char>(str_name == "restore"     ? DW_CFA_restore_extended
                                                : str_name == "undefined" ? DW_CFA_undefined
                                                                          : DW_CFA_same_value));
                AppendUleb(&str, u_reg);
            }
            add_op(p_asm, str);
            if (!p_cur->Eat(','))
                break;
        }
        EndOfStatement(p_asm, p_cur);
    } else if (str_name == "remember_state") {
        if (!EndOfStatement(p_asm, p_cur))
            return true;
        s_proc.s_remembered.push_back(s_proc.i_cfa_offset);
        add_op(p_asm, std::string(1, static_cast<char>(DW_CFA_remember_state)), true);
    } else if (str_name == "restore_state") {
        if (!EndOfStatement(p_asm, p_cur))
            return true;
        if (!s_proc.s_remembered.empty()) {
            s_proc.i_cfa_offset = s_proc.s_remembered.back();
            s_proc.s_remembered.pop_back();
        }
        add_op(p_asm, std::string(1, static_cast<char>(DW_CFA_restore_state)));
    } else if (str_name == "escape") {
        for (;;) {
            int64_t i_byte = 0;
            if (!ParseAbsolute(p_asm, p_cur, &i_byte))
                return true;
            str.push_back(static_cast<char>(i_byte & 0xff));
            if (!p_cur->Eat(','))
                break;
        }
        if (EndOfStatement(p_asm, p_cur))
            add_op(p_asm, str, true);
    } else if (str_name == "signal_frame") {
        s_proc.b_signal = EndOfStatement(p_asm, p_cur);
    } else if (str_name == "return_column") {
        if (register_operand(p_asm, p_cur, &u_reg) && EndOfStatement(p_asm, p_cur))
            s_proc.u_return_column = static_cast<uint32_t>(u_reg);
    } else if (str_name == "personality") {
        encoded_pointer(p_asm, p_cur, &s_proc.b_personality_encoding, &s_proc.i_personality);
    } else if (str_name == "lsda") {
        encoded_pointer(p_asm, p_cur, &s_proc.b_lsda_encoding, &s_proc.i_lsda);
    } else if (str_name == "window_save" || str_name == "negate_ra_state" || str_name == "val_encoded_addr") {
        Error(p_asm, p_asm->s_statement, "'.cfi_%s' is not taken on x86-64", str_name.c_str());
        p_cur->i_pos = p_cur->i_end;
    } else {
        return false;
    }
    return true;
}

/* ---- .eh_frame ------------------------------------------------------------------------- */

namespace {

/* The bytes of a pointer of a DW_EH_PE_ encoding. */
unsigned pointer_size(uint8_t b_encoding) {
    switch (b_encoding & 0x0f) {
    case 0x02:
    case 0x0a:
        return 2;
    case 0x03:
    case 0x0b:
        return 4;
    default:
        return 8;
    }
}

/* A pointer of a DW_EH_PE_ encoding to expression i_expr at the current
 * place: pc-relative ones measured from the field. */
void emit_pointer(Assembler *p_asm, uint8_t b_encoding, int32_t i_expr, const Place &s_place) {
    int32_t i_value = i_expr;
    if ((b_encoding & 0x70) == DW_EH_PE_pcrel)
        i_value = NewExpr(p_asm, X_SUB, i_expr, SymbolExpr(p_asm, HereSymbol(p_asm)), 0);
    EmitValue(p_asm, i_value, pointer_size(b_encoding), s_place, ".eh_frame");
}

void emit_bytes(Assembler *p_asm, const std::string &str) {
    EmitBytes(p_asm, reinterpret_cast<const uint8_t *>(str.data()), str.size());
}

/* Pads a record with DW_CFA_nop to a multiple of 1 << b_align: 4, and 8
 * (the section's alignment) after the section's last FDE, as GNU as pads. */
void pad_record(Assembler *p_asm, uint8_t b_align) {
    Frag s_frag;
    s_frag.b_kind = FR_ALIGN;
    s_frag.b_align = b_align;
    AddVariableFrag(p_asm, s_frag);
}

/* What makes two CIEs one, besides their initial instructions. */
struct CieKey {
    std::string str_augmentation;
    uint32_t u_return_column;
    uint8_t b_personality_encoding;
    int32_t i_personality_sym; /* the personality routine's symbol, -1 none */
    uint8_t b_lsda_encoding;
    bool operator==(const CieKey &o) const {
        return str_augmentation == o.str_augmentation && u_return_column == o.u_return_column &&
               b_personality_encoding == o.b_personality_encoding &&
               i_personality_sym == o.i_personality_sym && b_lsda_encoding == o.b_lsda_encoding;
    }
};

/* A CIE written, and its initial instructions, one string an instruction.
 * As GNU as chooses them: an FDE's instructions start with the default ones
 * (DW_CFA_def_cfa rsp+8, DW_CFA_offset rip at cfa-8, for the column of rip
 * whatever .cfi_return_column says; none after "simple"), then the
 * procedure's own; its leading run is those before its first advance, a
 * remember_state or an escape. The FDE takes the newest CIE of its key
 * whose initial instructions begin that run, and leaves them out; when
 * there is none, a new CIE holds the whole run. */
struct Cie {
    CieKey s_key;
    std::vector<std::string> v_initial;
    int32_t i_label;
};

/* Whether two labels stand at one place (no code between them). */
bool same_place(Assembler *p_asm, int32_t i_a, int32_t i_b) {
    Value s_a = EvalNow(p_asm, SymbolExpr(p_asm, i_a));
    Value s_b = EvalNow(p_asm, SymbolExpr(p_asm, i_b));
    return s_a.b_kind == V_LABEL && s_b.b_kind == V_LABEL && s_a.u_frag == s_b.u_frag &&
           s_a.i_value == s_b.i_value;
}

/* The key of a CIE in one of the two tables: .eh_frame (pc-relative
 * pointers, augmentation "z...", records padded to 4) or .debug_frame (CIE
 * id 0xffffffff, absolute 8-byte addresses and a 4-byte section offset to
 * the CIE, augmentation "S" or none, no personality or LSDA, records padded
 * to 8). */
CieKey cie_key(Assembler *p_asm, const CfiProc &s_proc, bool b_debug) {
    CieKey s_key;
    if (b_debug) {
        s_key.str_augmentation = s_proc.b_signal ? "S" : "";
        s_key.u_return_column = s_proc.u_return_column;
        s_key.b_personality_encoding = DW_EH_PE_omit;
        s_key.i_personality_sym = -1;
        s_key.b_lsda_encoding = DW_EH_PE_omit;
        return s_key;
    }
    s_key.str_augmentation = "z";
    if (s_proc.i_personality >= 0 && s_proc.b_personality_encoding != DW_EH_PE_omit)
        s_key.str_augmentation += 'P';
    if (s_proc.i_lsda >= 0 && s_proc.b_lsda_encoding != DW_EH_PE_omit)
        s_key.str_augmentation += 'L';
    s_key.str_augmentation += 'R';
    if (s_proc.b_signal)
        s_key.str_augmentation += 'S';
    s_key.u_return_column = s_proc.u_return_column;
    s_key.b_personality_encoding = s_proc.i_personality >= 0 ? s_proc.b_personality_encoding : DW_EH_PE_omit;
    s_key.i_personality_sym = -1;
    if (s_proc.i_personality >= 0) {
        const Expr &s_expr = p_asm->exprs[static_cast<size_t>(s_proc.i_personality)];
        s_key.i_personality_sym =
            s_expr.b_op == X_SYM ? static_cast<int32_t>(s_expr.i_value) : -2 - s_proc.i_personality;
    }
    s_key.b_lsda_encoding = s_proc.i_lsda >= 0 ? s_proc.b_lsda_encoding : DW_EH_PE_omit;
    return s_key;
}

/* The leading run of a procedure's instructions (see Cie); the defaults
 * stand first unless "simple". */
std::vector<std::string> leading_run(Assembler *p_asm, const CfiProc &s_proc, size_t *pi_defaults) {
    std::vector<std::string> v_run;
    if (!s_proc.b_simple) {
        v_run.push_back(std::string("\x0c\x07\x08", 3));
        v_run.push_back(offset_op(k_rip_column, k_data_alignment));
    }
    *pi_defaults = v_run.size();
    for (const CfiOp &s_op : s_proc.s_ops) {
        if (s_op.b_ends_cie || !same_place(p_asm, s_op.i_where, s_proc.i_start))
            break;
        v_run.push_back(s_op.str_bytes);
    }
    return v_run;
}

int32_t emit_cie(Assembler *p_asm, const CfiProc &s_proc, const CieKey &s_key,
                 const std::vector<std::string> &v_initial, bool b_debug) {
    int32_t i_start = HereSymbol(p_asm);
    int32_t i_end = LaterSymbol(p_asm);
    int32_t i_after_length = LaterSymbol(p_asm);
    EmitValue(p_asm, SymbolDifference(p_asm, i_end, i_after_length), 4, s_proc.s_place, ".eh_frame");
    DefineHere(p_asm, i_after_length);
    std::string str;
    str.append(4, b_debug ? '\xff' : '\0'); /* CIE id */
    str.push_back(1);                       /* version */
    if (b_debug) {
        str += s_key.str_augmentation;
        str.push_back('\0');
        AppendUleb(&str, 1); /* code alignment */
        AppendSleb(&str, k_data_alignment);
        str.push_back(static_cast<char>(s_key.u_return_column));
        for (const std::string &str_op : v_initial)
            str += str_op;
        emit_bytes(p_asm, str);
        pad_record(p_asm, 3);
        DefineHere(p_asm, i_end);
        return i_start;
    }
    str += s_key.str_augmentation;
    str.push_back('\0');
    AppendUleb(&str, 1); /* code alignment */
    AppendSleb(&str, k_data_alignment);
    str.push_back(static_cast<char>(s_key.u_return_column)); /* a byte in version 1 */
    size_t i_data =
        1 +
        (s_key.b_personality_encoding != DW_EH_PE_omit ? 1 + pointer_size(s_key.b_personality_encoding) : 0) +
        (s_key.b_lsda_encoding != DW_EH_PE_omit ? 1 : 0);
    AppendUleb(&str, i_data);
    if (s_key.b_personality_encoding != DW_EH_PE_omit) {
        str.push_back(static_cast<char>(s_key.b_personality_encoding));
        emit_bytes(p_asm, str);
        str.clear();
        emit_pointer(p_asm, s_key.b_personality_encoding, s_proc.i_personality, s_proc.s_place);
    }
    if (s_key.b_lsda_encoding != DW_EH_PE_omit)
        str.push_back(static_cast<char>(s_key.b_lsda_encoding));
    str.push_back(static_cast<char>(k_fde_encoding));
    for (const std::string &str_op : v_initial)
        str += str_op;
    emit_bytes(p_asm, str);
    pad_record(p_asm, 2);
    DefineHere(p_asm, i_end);
    return i_start;
}

/* An FDE; its CIE holds the first i_in_cie instructions of v_run, the
 * leading run whose first i_defaults are the default ones. */
void emit_fde(Assembler *p_asm, const CfiProc &s_proc, int32_t i_cie, const std::vector<std::string> &v_run,
              size_t i_defaults, size_t i_in_cie, bool b_last, bool b_debug) {
    int32_t i_end = LaterSymbol(p_asm);
    int32_t i_after_length = LaterSymbol(p_asm);
    EmitValue(p_asm, SymbolDifference(p_asm, i_end, i_after_length), 4, s_proc.s_place, ".eh_frame");
    DefineHere(p_asm, i_after_length);
    if (b_debug) {
        /* the CIE's offset in the section, the function's address and length */
        EmitValue(p_asm, SymbolExpr(p_asm, i_cie), 4, s_proc.s_place, ".debug_frame");
        EmitValue(p_asm, SymbolExpr(p_asm, s_proc.i_start), 8, s_proc.s_place, ".debug_frame");
        EmitValue(p_asm, SymbolDifference(p_asm, s_proc.i_end, s_proc.i_start), 8, s_proc.s_place,
                  ".debug_frame");
    } else {
        EmitValue(p_asm, SymbolDifference(p_asm, HereSymbol(p_asm), i_cie), 4, s_proc.s_place, ".eh_frame");
        emit_pointer(p_asm, k_fde_encoding, SymbolExpr(p_asm, s_proc.i_start), s_proc.s_place);
        EmitValue(p_asm, SymbolDifference(p_asm, s_proc.i_end, s_proc.i_start), 4, s_proc.s_place,
                  ".eh_frame");
        bool b_lsda = s_proc.i_lsda >= 0 && s_proc.b_lsda_encoding != DW_EH_PE_omit;
        std::string str;
        AppendUleb(&str, b_lsda ? pointer_size(s_proc.b_lsda_encoding) : 0);
        emit_bytes(p_asm, str);
        if (b_lsda)
            emit_pointer(p_asm, s_proc.b_lsda_encoding, s_proc.i_lsda, s_proc.s_place);
    }
    for (size_t i_op = i_in_cie; i_op < i_defaults; i_op++)
        emit_bytes(p_asm, v_run[i_op]);
    int32_t i_last = s_proc.i_start;
    for (size_t i_op = i_in_cie > i_defaults ? i_in_cie - i_defaults : 0; i_op < s_proc.s_ops.size();
         i_op++) {
        const CfiOp &s_op = s_proc.s_ops[i_op];
        if (!same_place(p_asm, s_op.i_where, i_last)) {
            Frag s_frag;
            s_frag.b_kind = FR_CFA;
            s_frag.i_expr = SymbolDifference(p_asm, s_op.i_where, i_last);
            s_frag.u_size = 1;
            AddVariableFrag(p_asm, s_frag);
            i_last = s_op.i_where;
        }
        emit_bytes(p_asm, s_op.str_bytes);
    }
    pad_record(p_asm, b_last || b_debug ? 3 : 2);
    DefineHere(p_asm, i_end);
}

} // namespace

namespace {

void write_frame_table(Assembler *p_asm, bool b_debug) {
    bool b_new = false;
    uint32_t u_section = FindSection(p_asm, b_debug ? ".debug_frame" : ".eh_frame", &b_new);
    Section &s_section = p_asm->sections[u_section];
    s_section.u_flags = b_debug ? 0 : SECF_ALLOC;
    s_section.u_type = SECT_PROGBITS;
    s_section.b_align = 3;
    SwitchTo(p_asm, u_section, 0);
    std::vector<Cie> s_cies;
    for (size_t i = 0; i < p_asm->cfi_procs.size(); i++) {
        const CfiProc &s_proc = p_asm->cfi_procs[i];
        CieKey s_key = cie_key(p_asm, s_proc, b_debug);
        size_t i_defaults = 0;
        std::vector<std::string> v_run = leading_run(p_asm, s_proc, &i_defaults);
        const Cie *p_cie = nullptr;
        for (auto it = s_cies.rbegin(); it != s_cies.rend() && p_cie == nullptr; ++it)
            if (it->s_key == s_key && it->v_initial.size() <= v_run.size() &&
                std::equal(it->v_initial.begin(), it->v_initial.end(), v_run.begin()))
                p_cie = &*it;
        if (p_cie == nullptr) {
            int32_t i_label = emit_cie(p_asm, s_proc, s_key, v_run, b_debug);
            s_cies.push_back(Cie{s_key, v_run, i_label});
            p_cie = &s_cies.back();
        }
        emit_fde(p_asm, s_proc, p_cie->i_label, v_run, i_defaults, p_cie->v_initial.size(),
                 i + 1 == p_asm->cfi_procs.size(), b_debug);
    }
}

} // namespace

void WriteEhFrame(Assembler *p_asm) {
    if (p_asm->b_cfi_open) {
        Error(p_asm, p_asm->s_cfi_proc.s_place,
              "open CFI at the end of file; missing '.cfi_endproc' directive");
        p_asm->b_cfi_open = false;
    }
    if (p_asm->cfi_procs.empty())
        return;
    uint32_t u_part = p_asm->u_part;
    if (p_asm->b_cfi_eh_frame)
        write_frame_table(p_asm, false);
    if (p_asm->b_cfi_debug_frame)
        write_frame_table(p_asm, true);
    p_asm->u_part = u_part;
}

/* The bytes of a DW_CFA_advance_loc of u_delta (the code alignment is 1). */
unsigned CfaAdvanceSize(uint64_t u_delta) {
    return u_delta == 0 ? 0 : u_delta < 64 ? 1 : u_delta < 256 ? 2 : u_delta < 65536 ? 3 : 5;
}

void WriteCfaAdvance(uint8_t *pb_at, uint64_t u_delta) {
    switch (CfaAdvanceSize(u_delta)) {
    case 1:
        pb_at[0] = static_cast<uint8_t>(DW_CFA_advance_loc | u_delta);
        break;
    case 2:
        pb_at[0] = DW_CFA_advance_loc1;
        pb_at[1] = static_cast<uint8_t>(u_delta);
        break;
    case 3:
        pb_at[0] = DW_CFA_advance_loc2;
        StoreLittle(pb_at + 1, u_delta, 2);
        break;
    case 5:
        pb_at[0] = DW_CFA_advance_loc4;
        StoreLittle(pb_at + 1, u_delta, 4);
        break;
    default:
        break;
    }
}

} // namespace qelasm
