/* qel64_intel64_encvex.cpp - the VEX-encoded general-purpose instructions
 * of BMI1 and BMI2, and bextr's immediate form (TBM, XOP-encoded): one
 * table of rows and one routine that writes any of them. The database
 * format has no field for a VEX prefix or a vvvv operand; these forms are
 * reached after the database (see Qel64_Intel64_Encoder_FindVex).
 *
 * Bytes, in order: the segment override of the memory operand (when it is
 * not the address's default), 67 for 32-bit addressing, the escape (c4 for
 * VEX, 8f for XOP) and its two bytes, the opcode, ModRM, SIB, displacement
 * and the immediate.
 *   first byte:  R X B inverted (bits 7-5), the map (bits 4-0: 02 is 0f 38,
 *                03 is 0f 3a, 0a is XOP's map A)
 *   second byte: W (bit 7: 64-bit operands), vvvv inverted (bits 6-3: 1111
 *                when no operand stands there), L (bit 2: 0, these are
 *                scalar), pp (bits 1-0: none, 66, f3, f2)
 * The two-byte VEX escape c5 implies map 0f, which none of these uses. */
#include <cstring>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"

namespace {

/* Where an operand goes. */
enum VexRole : uint8_t {
    VEX_ROLE_NONE,
    VEX_ROLE_REG,  /* a general register in ModRM's reg field */
    VEX_ROLE_VVVV, /* a general register in vvvv */
    VEX_ROLE_RM,   /* a general register or memory in rm */
    VEX_ROLE_IMM,  /* the immediate after the displacement */
};

#define VEX_PP_NONE 0
#define VEX_PP_66 1
#define VEX_PP_F3 2
#define VEX_PP_F2 3
#define VEX_MAP_0F38 0x02
#define VEX_MAP_0F3A 0x03
#define XOP_MAP_A 0x0a
#define VEX_ESCAPE 0xc4
#define XOP_ESCAPE 0x8f
#define VEX_NO_DIGIT 0xff
#define VEX_W 0x80

struct VexRow {
    const char *pstr_name; /* the rows of one mnemonic stand together, tried in order */
    uint8_t b_escape;
    uint8_t b_map;
    uint8_t b_pp;
    uint8_t b_opcode;
    uint8_t b_role[QEL64_ENC_MAX_OPERANDS];
    uint8_t b_digit;     /* the reg field's /digit, VEX_NO_DIGIT when an operand goes there */
    uint8_t b_imm_bytes; /* of the VEX_ROLE_IMM operand, 0 none */
};

constexpr uint8_t R = VEX_ROLE_REG, V = VEX_ROLE_VVVV, M = VEX_ROLE_RM, I = VEX_ROLE_IMM, N = VEX_ROLE_NONE;

constexpr VexRow s_rows[] = {
    {"andn", VEX_ESCAPE, VEX_MAP_0F38, VEX_PP_NONE, 0xf2, {R, V, M}, VEX_NO_DIGIT, 0},
    {"bextr", VEX_ESCAPE, VEX_MAP_0F38, VEX_PP_NONE, 0xf7, {R, M, V}, VEX_NO_DIGIT, 0},
    {"bextr", XOP_ESCAPE, XOP_MAP_A, VEX_PP_NONE, 0x10, {R, M, I}, VEX_NO_DIGIT, 4},
    {"blsi", VEX_ESCAPE, VEX_MAP_0F38, VEX_PP_NONE, 0xf3, {V, M, N}, 3, 0},
    {"blsmsk", VEX_ESCAPE, VEX_MAP_0F38, VEX_PP_NONE, 0xf3, {V, M, N}, 2, 0},
    {"blsr", VEX_ESCAPE, VEX_MAP_0F38, VEX_PP_NONE, 0xf3, {V, M, N}, 1, 0},
    {"bzhi", VEX_ESCAPE, VEX_MAP_0F38, VEX_PP_NONE, 0xf5, {R, M, V}, VEX_NO_DIGIT, 0},
    {"mulx", VEX_ESCAPE, VEX_MAP_0F38, VEX_PP_F2, 0xf6, {R, V, M}, VEX_NO_DIGIT, 0},
    {"pdep", VEX_ESCAPE, VEX_MAP_0F38, VEX_PP_F2, 0xf5, {R, V, M}, VEX_NO_DIGIT, 0},
    {"pext", VEX_ESCAPE, VEX_MAP_0F38, VEX_PP_F3, 0xf5, {R, V, M}, VEX_NO_DIGIT, 0},
    {"rorx", VEX_ESCAPE, VEX_MAP_0F3A, VEX_PP_F2, 0xf0, {R, M, I}, VEX_NO_DIGIT, 1},
    {"sarx", VEX_ESCAPE, VEX_MAP_0F38, VEX_PP_F3, 0xf7, {R, M, V}, VEX_NO_DIGIT, 0},
    {"shlx", VEX_ESCAPE, VEX_MAP_0F38, VEX_PP_66, 0xf7, {R, M, V}, VEX_NO_DIGIT, 0},
    {"shrx", VEX_ESCAPE, VEX_MAP_0F38, VEX_PP_F2, 0xf7, {R, M, V}, VEX_NO_DIGIT, 0},
};
constexpr int k_rows = static_cast<int>(sizeof s_rows / sizeof s_rows[0]);

/* The row of a handle past the records (mnemonic or form), -1 for another. */
int row_of(const Qel64_Intel64_Encoder *p_enc, int i_handle) {
    if (i_handle < p_enc->i_forms)
        return -1;
    int64_t i_row = (static_cast<int64_t>(i_handle) - p_enc->i_forms) / 2;
    return i_row < k_rows ? static_cast<int>(i_row) : -1;
}

int handle_of(const Qel64_Intel64_Encoder *p_enc, int i_row, unsigned u_w) {
    return p_enc->i_forms + 2 * i_row + static_cast<int>(u_w);
}

bool same_name(const char *pstr_row, const char *pstr_name) {
    for (; *pstr_row != '\0'; pstr_row++, pstr_name++) {
        char c =
            *pstr_name >= 'A' && *pstr_name <= 'Z' ? static_cast<char>(*pstr_name - 'A' + 'a') : *pstr_name;
        if (c != *pstr_row)
            return false;
    }
    return *pstr_name == '\0';
}

/* A request matched to a row: the operand of each field. */
struct VexMatch {
    unsigned u_w; /* 1 for 64-bit operands */
    const Qel64_Intel64_Operand *p_reg;
    const Qel64_Intel64_Operand *p_vvvv;
    const Qel64_Intel64_Operand *p_rm;
    const Qel64_Intel64_Operand *p_imm;
};

void note_miss(int *pi_miss, int i_why) {
    if (i_why > *pi_miss)
        *pi_miss = i_why;
}

/* Whether a row takes the operands: general registers all of one width, 32
 * or 64 bits (VEX.W), a memory operand only in rm and of that size when one
 * is written, the immediate in range. */
bool row_fits(const VexRow &s_row, const Qel64_Intel64_Operand *p_operands, int i_operands, int i_prefixes,
              VexMatch *p_match, int *pi_miss) {
    int i_roles = 0;
    while (i_roles < QEL64_ENC_MAX_OPERANDS && s_row.b_role[i_roles] != VEX_ROLE_NONE)
        i_roles++;
    if (i_operands != i_roles)
        return false;
    *p_match = {};
    unsigned u_class = 0;
    const Qel64_Intel64_Operand *p_mem = nullptr;
    for (int i = 0; i < i_operands; i++) {
        const Qel64_Intel64_Operand &s_op = p_operands[i];
        uint8_t b_role = s_row.b_role[i];
        if (b_role == VEX_ROLE_IMM) {
            if (s_op.b_kind != QEL64_OPERAND_IMM)
                return false;
            p_match->p_imm = &s_op;
            continue;
        }
        if (s_op.b_kind == QEL64_OPERAND_REG) {
            unsigned u_reg_class = QEL64_REG_CLASS(s_op.w_reg);
            if ((u_reg_class != QEL64_RC_GPR32 && u_reg_class != QEL64_RC_GPR64) ||
                (u_class != 0 && u_reg_class != u_class))
                return false;
            u_class = u_reg_class;
        } else if (s_op.b_kind == QEL64_OPERAND_MEM && b_role == VEX_ROLE_RM) {
            p_mem = &s_op;
        } else {
            return false;
        }
        (b_role == VEX_ROLE_REG    ? p_match->p_reg
         : b_role == VEX_ROLE_VVVV ? p_match->p_vvvv
                                   : p_match->p_rm) = &s_op;
    }
    /* every row has a register in reg or vvvv: it gives the width */
    unsigned u_bytes = u_class == QEL64_RC_GPR64 ? 8 : 4;
    p_match->u_w = u_class == QEL64_RC_GPR64 ? 1 : 0;
    if (p_mem != nullptr && p_mem->b_size != QEL64_MEM_ANY && p_mem->b_size != u_bytes)
        return false;
    if (p_mem != nullptr && !disp_fits(p_mem)) {
        note_miss(pi_miss, ENC_MISS_DISP);
        return false;
    }
    /* bextr's imm32 is sign-extended to a 64-bit operand; rorx's imm8 is a
       count of its own */
    if (p_match->p_imm != nullptr &&
        !immediate_fits(p_match->p_imm->i_value, s_row.b_imm_bytes, s_row.b_imm_bytes == 1 ? 1 : u_bytes)) {
        note_miss(pi_miss, ENC_MISS_IMM);
        return false;
    }
    /* no lock, rep, notrack or data16 on these; addr32 beside 32-bit
       addressing only, as the other forms take it */
    if ((i_prefixes & ~QEL64_PREFIX_ADDR32) != 0 ||
        ((i_prefixes & QEL64_PREFIX_ADDR32) != 0 && p_mem != nullptr && !is_addr32(p_mem))) {
        note_miss(pi_miss, ENC_MISS_PREFIX);
        return false;
    }
    return true;
}

unsigned register_number(const Qel64_Intel64_Operand *p_op) {
    return p_op != nullptr && p_op->b_kind == QEL64_OPERAND_REG ? QEL64_REG_NUMBER(p_op->w_reg) : 0;
}

/* Writes the matched row's bytes; ENC_WRITE_OK, or why they cannot be. */
Qel64EncWriteResult write_row(const VexRow &s_row, const VexMatch &s_match, int i_prefixes, int64_t i_address,
                              uint8_t *pb_out, int *pi_length) {
    uint8_t b_work[ENC_WORK_BYTES];
    int i_length = 0;
    const Qel64_Intel64_Operand *p_rm = s_match.p_rm;
    const Qel64_Intel64_Operand *p_mem =
        p_rm != nullptr && p_rm->b_kind == QEL64_OPERAND_MEM ? p_rm : nullptr;
    if (p_mem != nullptr && p_mem->w_seg != QEL64_REG_NONE &&
        QEL64_REG_NUMBER(p_mem->w_seg) != default_segment(p_mem))
        b_work[i_length++] = b_segment_prefix[QEL64_REG_NUMBER(p_mem->w_seg)];
    if ((p_mem != nullptr && is_addr32(p_mem)) || (i_prefixes & QEL64_PREFIX_ADDR32) != 0)
        b_work[i_length++] = ENC_PREFIX_ADDR32;
    unsigned u_reg = s_match.p_reg != nullptr ? register_number(s_match.p_reg) : s_row.b_digit;
    unsigned u_rxb = (u_reg & 8) != 0 ? ENC_REX_R : 0;
    if (p_mem != nullptr) {
        if (is_gpr_class(QEL64_REG_CLASS(p_mem->w_base)) && (QEL64_REG_NUMBER(p_mem->w_base) & 8) != 0)
            u_rxb |= ENC_REX_B;
        if (p_mem->w_index != QEL64_REG_NONE && (QEL64_REG_NUMBER(p_mem->w_index) & 8) != 0)
            u_rxb |= ENC_REX_X;
    } else if ((register_number(p_rm) & 8) != 0) {
        u_rxb |= ENC_REX_B;
    }
    unsigned u_vvvv = register_number(s_match.p_vvvv);
    b_work[i_length++] = s_row.b_escape;
    b_work[i_length++] = static_cast<uint8_t>((~u_rxb & 7) << 5 | s_row.b_map);
    b_work[i_length++] =
        static_cast<uint8_t>((s_match.u_w != 0 ? VEX_W : 0) | (~u_vvvv & 15) << 3 | s_row.b_pp);
    b_work[i_length++] = s_row.b_opcode;
    int i_rip_disp = -1;
    if (p_mem != nullptr) {
        int i_at = i_length;
        i_length += Qel64_Intel64_Encoder_PutMemory(p_mem, u_reg, b_work + i_length, &i_rip_disp);
        if (i_rip_disp >= 0)
            i_rip_disp += i_at;
    } else {
        b_work[i_length++] = static_cast<uint8_t>(0xc0 | (u_reg & 7) << 3 | (register_number(p_rm) & 7));
    }
    for (unsigned u = 0; u < s_row.b_imm_bytes; u++)
        b_work[i_length++] = static_cast<uint8_t>(static_cast<uint64_t>(s_match.p_imm->i_value) >> (8 * u));
    if (i_length > QEL64_ENC_MAX_BYTES)
        return ENC_WRITE_TOO_LONG;
    if (i_rip_disp >= 0) {
        int64_t i_offset = static_cast<int64_t>(static_cast<uint64_t>(p_mem->i_value) -
                                                static_cast<uint64_t>(i_address + i_length));
        if (!fits_signed(i_offset, 4))
            return ENC_WRITE_DISP_RANGE;
        uint32_t u_disp = static_cast<uint32_t>(i_offset);
        std::memcpy(b_work + i_rip_disp, &u_disp, 4);
    }
    copy_short(pb_out, b_work, static_cast<size_t>(i_length));
    *pi_length = i_length;
    return ENC_WRITE_OK;
}

} // namespace

int Qel64_Intel64_Encoder_FindVex(const Qel64_Intel64_Encoder *p_enc, const char *pstr_mnemonic) {
    for (int i = 0; i < k_rows; i++)
        if (same_name(s_rows[i].pstr_name, pstr_mnemonic))
            return handle_of(p_enc, i, 0);
    return -1;
}

size_t Qel64_Intel64_Encoder_HandleCount(const Qel64_Intel64_Encoder *p_enc) {
    return static_cast<size_t>(handle_of(p_enc, k_rows, 0));
}

bool Qel64_Intel64_Encoder_IsVexMnemonic(const Qel64_Intel64_Encoder *p_enc, int i_handle) {
    int i_row = row_of(p_enc, i_handle);
    return i_row >= 0 && handle_of(p_enc, i_row, 0) == i_handle &&
           (i_row == 0 || std::strcmp(s_rows[i_row - 1].pstr_name, s_rows[i_row].pstr_name) != 0);
}

const char *Qel64_Intel64_Encoder_VexName(const Qel64_Intel64_Encoder *p_enc, int i_handle) {
    int i_row = row_of(p_enc, i_handle);
    return i_row >= 0 ? s_rows[i_row].pstr_name : nullptr;
}

int Qel64_Intel64_Encoder_EncodeVex(const Qel64_Intel64_Encoder *p_enc, int i_mnemonic, int i_prefixes,
                                    const Qel64_Intel64_Operand *p_operands, int i_operands,
                                    int64_t i_address, uint8_t *pb_out, int *pi_length, int *pi_form,
                                    Qel64_Intel64_EncodeError *p_error) {
    int i_first = row_of(p_enc, i_mnemonic);
    int i_miss = ENC_MISS_KINDS;
    for (int i_row = i_first;
         i_row < k_rows && std::strcmp(s_rows[i_row].pstr_name, s_rows[i_first].pstr_name) == 0; i_row++) {
        VexMatch s_match;
        if (!row_fits(s_rows[i_row], p_operands, i_operands, i_prefixes, &s_match, &i_miss))
            continue;
        Qel64EncWriteResult e_written =
            write_row(s_rows[i_row], s_match, i_prefixes, i_address, pb_out, pi_length);
        if (e_written == ENC_WRITE_OK) {
            if (pi_form != nullptr)
                *pi_form = handle_of(p_enc, i_row, s_match.u_w);
            return QEL64_ENC_OK;
        }
        note_miss(&i_miss, e_written == ENC_WRITE_DISP_RANGE ? ENC_MISS_DISP : ENC_MISS_LENGTH);
    }
    return Qel64_Intel64_Encoder_ReportMiss(i_miss, s_rows[i_first].pstr_name, p_operands, i_operands, -1,
                                            p_error);
}

void Qel64_Intel64_Encoder_VexFields(const Qel64_Intel64_Encoder *p_enc, int i_form, int i_length,
                                     Qel64EncFields *p_fields) {
    const VexRow &s_row = s_rows[row_of(p_enc, i_form)];
    bool b_w = ((i_form - p_enc->i_forms) & 1) != 0;
    for (int i = 0; i < QEL64_ENC_MAX_OPERANDS; i++) {
        bool b_imm = s_row.b_role[i] == VEX_ROLE_IMM;
        p_fields->i_at[i] = static_cast<int8_t>(b_imm ? i_length - s_row.b_imm_bytes : -1);
        p_fields->b_size[i] = b_imm ? s_row.b_imm_bytes : 0;
        p_fields->b_relative[i] = 0;
        p_fields->b_signed[i] = b_imm && b_w && s_row.b_imm_bytes == 4 ? 1 : 0;
    }
    p_fields->i_disp32_at = static_cast<int8_t>(i_length - s_row.b_imm_bytes - 4);
}
