/* qel64_intel64_encoder.cpp - opening an encoder and decoding the database's
 * forms into the matching data the encoder walks (see
 * qel64_intel64_encmatch.cpp for the matching and the bytes). */
#include "qel64_intel64_encoder.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include "qel64_intel64_dbcommon.h"
#include "qel64_intel64_encoder_impl.h"
#include "qel64_intel64_nameindex.h"

/* Method codes of the keyword table, by method letter. */
#define ENC_CODE_NONE 0x81FF
#define ENC_CODE_ONE 0x8101
#define ENC_CODE_E 0xFCFE
#define ENC_CODE_W 0xFC04
#define ENC_CODE_Q 0xFC08
#define ENC_CODE_M 0xFC00
#define ENC_CODE_C 0xD010
#define ENC_CODE_D 0xD020
#define ENC_CODE_G 0xD080
#define ENC_CODE_P 0xD008
#define ENC_CODE_S 0xD040
#define ENC_CODE_V 0xD004
#define ENC_CODE_N 0xC808
#define ENC_CODE_R 0xC880
#define ENC_CODE_U 0xC804
#define ENC_CODE_I 0x8220
#define ENC_CODE_J 0x8230
#define ENC_CODE_O 0x8240
#define ENC_CODE_X 0x8020
#define ENC_CODE_Y 0x8030
/* Fixed register keywords: 0x1000 + 0x100 * number + width code, segments
 * 0x2000 + 0x100 * number, st(i) 0x4000 + 0x100 * i. */
#define ENC_CODE_GPR_BASE 0x1000
#define ENC_CODE_SEG_BASE 0x2000
#define ENC_CODE_ST_BASE 0x4000
#define ENC_WIDTH_Q 0x80
#define ENC_WIDTH_D 0x40
#define ENC_WIDTH_W 0x20
// The two byte widths have separate codes because a one-byte size alone cannot tell ah from al;
// decode_fixed_gpr relies on this to keep high-byte keywords apart.
#define ENC_WIDTH_HIGH 0x12
#define ENC_WIDTH_LOW 0x11

/* Size codes of the keyword table. */
#define ENC_SIZE_B 0x0001
// The codes from b to dq are plain byte counts, which is why memsize_of can cast them and other
// code can compare against ENC_SIZE_Q and treat the code as a number of bytes. The larger codes
// are not counts and must be translated.
#define ENC_SIZE_W 0x0002
#define ENC_SIZE_D 0x0004
#define ENC_SIZE_Q 0x0008
#define ENC_SIZE_DQ 0x0010
#define ENC_SIZE_T 0x4000 /* t h r: tbyte */
#define ENC_SIZE_P 0x6000 /* far pointer */
#define ENC_SIZE_PD 0x1090
#define ENC_SIZE_PS 0x1050
#define ENC_SIZE_SD 0x1890
#define ENC_SIZE_SS 0x1850
#define ENC_SIZE_S 0x8001 /* pseudo-descriptor */
#define ENC_SIZE_NONE 0x00FF

// Bit 3 of the REX byte, so 0x48 has it set and 0x41 does not.
#define ENC_REX_W 0x08

/* Bytes of a size code for a memory operand; 0xff for a code that names no
 * memory size. */
static uint8_t memsize_of(Word w_size, Byte b_rex) {
    switch (w_size) {
    case ENC_SIZE_B:
    case ENC_SIZE_W:
    case ENC_SIZE_D:
    case ENC_SIZE_Q:
    case ENC_SIZE_DQ:
        return static_cast<uint8_t>(w_size);
    case ENC_SIZE_T:
        return QEL64_MEM_TBYTE;
    // The size keyword is the same for both far pointer widths, so the form's REX byte has to
    // settle it: a 4-byte offset plus a 2-byte selector is 6 bytes, an 8-byte offset plus the
    // selector is 10.
    case ENC_SIZE_P: /* m16:32 is an fword, m16:64 (REX.W) a tbyte */
        return (b_rex & ENC_REX_W) != 0 ? QEL64_MEM_TBYTE : QEL64_MEM_FWORD;
    case ENC_SIZE_PD:
    case ENC_SIZE_PS:
        return QEL64_MEM_XMMWORD;
    case ENC_SIZE_SD:
        return QEL64_MEM_QWORD;
    case ENC_SIZE_SS:
        return QEL64_MEM_DWORD;
    case ENC_SIZE_S:
        return ENC_MEMSIZE_DESC;
    case ENC_SIZE_NONE:
        return ENC_MEMSIZE_ANY;
    default:
        // This value is only a signal to decode_rule, which turns a rule without a known size into
        // ENC_M_NEVER unless its method needs no size.
        return 0xff;
    }
}

/* The general-register class of an operand of i_bytes bytes, 0 for none. */
static uint8_t gpr_class_of(unsigned i_bytes) {
    switch (i_bytes) {
    case 1:
        return QEL64_RC_GPR8;
    case 2:
        return QEL64_RC_GPR16;
    case 4:
        return QEL64_RC_GPR32;
    case 8:
        return QEL64_RC_GPR64;
    default:
        return 0;
    }
}

// Maps the low byte of a fixed register keyword to a class. An unlisted width gives 0, which the
// caller treats as no register.
static uint8_t gpr_class_of_width(unsigned u_width) {
    switch (u_width) {
    case ENC_WIDTH_Q:
        return QEL64_RC_GPR64;
    case ENC_WIDTH_D:
        return QEL64_RC_GPR32;
    case ENC_WIDTH_W:
        return QEL64_RC_GPR16;
    case ENC_WIDTH_HIGH:
        return QEL64_RC_GPR8H;
    case ENC_WIDTH_LOW:
        return QEL64_RC_GPR8;
    default:
        return 0;
    }
}

/* A fixed general-register keyword names a register by number; a size
 * keyword b w d q gives its width (rbx with w is bx, rsp with b is spl), the
 * high-byte keywords stay high bytes, and "-" keeps the keyword's own width. */
static void decode_fixed_gpr(Word w_method, Word w_size, Qel64EncOperandRule *p_rule) {
    // The keyword splits into a number in bits 8 to 11 and a width in the low byte: 0x1380 is
    // number 3 with width 0x80, a 64-bit register. With size w the class below becomes
    // QEL64_RC_GPR16 while the number stays 3, which gives bx.
    unsigned u_number = (w_method >> 8) & 0x0f;
    unsigned u_width = w_method & 0xff;
    uint8_t b_class = gpr_class_of_width(u_width);
    // Size codes above ENC_SIZE_Q are passed on as 0, so a fixed register combined with, say, a
    // packed size ends up with class 0 and a rule that never matches.
    if (b_class != QEL64_RC_GPR8H && w_size != ENC_SIZE_NONE)
        b_class = gpr_class_of(w_size <= ENC_SIZE_Q ? w_size : 0);
    // Keyword 0x1112 has number 1 and the high-byte width, so it becomes code 5, which is ch.
    if (b_class == QEL64_RC_GPR8H)
        u_number += 4; /* ah ch dh bh are rm/reg codes 4 to 7 */
    p_rule->b_method = b_class != 0 ? ENC_M_FIXED : ENC_M_NEVER;
    p_rule->b_class = b_class;
    p_rule->b_number = static_cast<uint8_t>(u_number);
}

// Looks the whole method word up in a small table and yields both the matching method and the part
// of the instruction that holds the operand. A word not in the table gives ENC_M_NEVER and no
// place, so an unknown keyword disables its rule instead of failing the load.
static uint8_t method_of_letter(Word w_method, uint8_t *pb_place) {
    struct Letter {
        Word w_code;
        uint8_t b_method;
        uint8_t b_place;
    };
    // Each method with place ENC_P_REG or ENC_P_RM must also be listed in rule_has_modrm,
    // otherwise a form using it could be encoded without its ModRM byte.
    static const Letter s_letters[] = {
        {ENC_CODE_NONE, ENC_M_NONE, ENC_P_NONE}, {ENC_CODE_ONE, ENC_M_CONST, ENC_P_NONE},
        {ENC_CODE_E, ENC_M_E, ENC_P_RM},         {ENC_CODE_W, ENC_M_W, ENC_P_RM},
        {ENC_CODE_Q, ENC_M_Q, ENC_P_RM},         {ENC_CODE_M, ENC_M_M, ENC_P_RM},
        {ENC_CODE_C, ENC_M_C, ENC_P_REG},        {ENC_CODE_D, ENC_M_D, ENC_P_REG},
        {ENC_CODE_G, ENC_M_G, ENC_P_REG},        {ENC_CODE_P, ENC_M_P, ENC_P_REG},
        {ENC_CODE_S, ENC_M_S, ENC_P_REG},        {ENC_CODE_V, ENC_M_V, ENC_P_REG},
        {ENC_CODE_N, ENC_M_N, ENC_P_RM},         {ENC_CODE_R, ENC_M_R, ENC_P_RM},
        {ENC_CODE_U, ENC_M_U, ENC_P_RM},         {ENC_CODE_I, ENC_M_I, ENC_P_IMM},
        {ENC_CODE_J, ENC_M_J, ENC_P_REL},        {ENC_CODE_O, ENC_M_O, ENC_P_MOFFS},
        {ENC_CODE_X, ENC_M_X, ENC_P_NONE},       {ENC_CODE_Y, ENC_M_Y, ENC_P_NONE},
    };
    for (const Letter &s_letter : s_letters) {
        if (s_letter.w_code == w_method) {
            *pb_place = s_letter.b_place;
            return s_letter.b_method;
        }
    }
    *pb_place = ENC_P_NONE;
    return ENC_M_NEVER;
}

// Turns one method and size pair into an operand rule. Fixed registers are recognised by bit
// pattern and return early; everything else goes through the letter table and is then checked
// against its size. A combination that makes no sense becomes ENC_M_NEVER.
static void decode_rule(Word w_method, Word w_size, Byte b_rex, Qel64EncOperandRule *p_rule) {
    // The early returns below fill in only a few fields, so the rest must start at zero.
    std::memset(p_rule, 0, sizeof *p_rule);
    if ((w_method & 0xf000) == ENC_CODE_GPR_BASE) {
        decode_fixed_gpr(w_method, w_size, p_rule);
        return;
    }
    // The mask drops the register number but keeps the low byte, which must be zero here: 0x2300
    // masks to 0x2000 and is segment register 3.
    if ((w_method & 0xf0ff) == ENC_CODE_SEG_BASE || (w_method & 0xf0ff) == ENC_CODE_ST_BASE) {
        p_rule->b_method = ENC_M_FIXED;
        p_rule->b_class = (w_method & 0xf000) == ENC_CODE_SEG_BASE ? QEL64_RC_SEG : QEL64_RC_ST;
        p_rule->b_number = static_cast<uint8_t>((w_method >> 8) & 0x0f);
        // There are six segment registers, es cs ss ds fs gs, numbered 0 to 5; the four-bit field
        // could hold up to 15.
        if (p_rule->b_class == QEL64_RC_SEG && p_rule->b_number > 5)
            p_rule->b_method = ENC_M_NEVER;
        return;
    }
    p_rule->b_method = method_of_letter(w_method, &p_rule->b_place);
    p_rule->b_memsize = memsize_of(w_size, b_rex);
    p_rule->b_far = w_size == ENC_SIZE_P ? 1 : 0;
    // Remembered here and applied after the switch, so that the verdict on a missing size covers
    // every method, including those the switch does not handle.
    bool b_sizeless = p_rule->b_memsize == 0xff;
    switch (p_rule->b_method) {
    case ENC_M_CONST:
        p_rule->b_number = 1;
        break;
    case ENC_M_E:
    case ENC_M_G:
    case ENC_M_R:
        // A general register operand needs a width of 1, 2, 4 or 8 bytes. A dq size is above
        // ENC_SIZE_Q, so it yields class 0 and the rule is disabled.
        p_rule->b_class = gpr_class_of(w_size <= ENC_SIZE_Q ? w_size : 0);
        if (p_rule->b_class == 0)
            p_rule->b_method = ENC_M_NEVER;
        break;
    case ENC_M_I:
        // The four accepted codes are their own byte counts, so the cast below gives 1, 2, 4 or 8.
        // For a rejected size the stored count has no meaning, because the method is already
        // ENC_M_NEVER.
        if (w_size != ENC_SIZE_B && w_size != ENC_SIZE_W && w_size != ENC_SIZE_D && w_size != ENC_SIZE_Q)
            p_rule->b_method = ENC_M_NEVER;
        p_rule->b_immbytes = static_cast<uint8_t>(w_size);
        break;
    case ENC_M_J:
        // Branch displacements are one or four bytes; in 64-bit mode there is no two-byte form to
        // choose.
        if (w_size != ENC_SIZE_B && w_size != ENC_SIZE_D)
            p_rule->b_method = ENC_M_NEVER;
        p_rule->b_immbytes = static_cast<uint8_t>(w_size);
        break;
    case ENC_M_O:
        // The absolute address takes eight bytes whatever the size of the data, which stays in
        // b_memsize. A one-byte load from such an address still carries an eight-byte offset.
        p_rule->b_immbytes = 8;
        break;
    default:
        break;
    }
    // A method of none and a constant operand have nothing to measure, so they are the only ones
    // allowed to lack a size.
    if (b_sizeless && p_rule->b_method != ENC_M_NONE && p_rule->b_method != ENC_M_CONST)
        p_rule->b_method = ENC_M_NEVER;
}

// Tells whether an operand occupies the reg or rm field. Fixed registers, constants, immediates,
// branch targets and absolute offsets do not, so a form made only of those gets a ModRM byte only
// if it has an opcode digit.
static bool rule_has_modrm(uint8_t b_method) {
    switch (b_method) {
    case ENC_M_E:
    case ENC_M_G:
    case ENC_M_M:
    case ENC_M_R:
    case ENC_M_S:
    case ENC_M_C:
    case ENC_M_D:
    case ENC_M_V:
    case ENC_M_W:
    case ENC_M_U:
    case ENC_M_P:
    case ENC_M_Q:
    case ENC_M_N:
        return true;
    default:
        return false;
    }
}

/* The operand size that an immediate shorter than it is sign-extended to:
 * the size of the first sized general or memory operand; for push, whose
 * only operand is the immediate, the default 64 bits (16 with 66). */
static uint8_t operand_size_of(const Qel64EncForm *p_form, const Qel64_Intel64db_FileRecord *p_rec) {
    static const uint8_t b_class_bytes[QEL64_RC_COUNT] = {0, 1, 1, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < p_form->b_operands; i++) {
        const Qel64EncOperandRule &s_rule = p_form->s_op[i];
        if (s_rule.b_method == ENC_M_E || s_rule.b_method == ENC_M_G || s_rule.b_method == ENC_M_R ||
            s_rule.b_method == ENC_M_FIXED)
            return b_class_bytes[s_rule.b_class];
        if (s_rule.b_method == ENC_M_M || s_rule.b_method == ENC_M_O)
            return s_rule.b_memsize;
    }
    if (p_form->b_operands == 1 && p_rec->w_restrict == QEL64_INTEL64DB_RESTRICT_D64)
        return p_rec->b_prefix == 0x66 ? 2 : 8;
    return 0;
}

/* A form that takes no operands of any request: every operand never fits,
 * and there are as many as a request can have. */
static void never_matches(Qel64EncForm *p_form) {
    for (Qel64EncOperandRule &s_rule : p_form->s_op)
        s_rule.b_method = ENC_M_NEVER;
    p_form->b_operands = QEL64_ENC_MAX_OPERANDS;
}

static void decode_form(const Qel64_Intel64db_FileRecord *p_rec, Qel64EncForm *p_form) {
    std::memset(p_form, 0, sizeof *p_form);
    p_form->i_next = p_rec->i_link;
    p_form->b_prefix = p_rec->b_prefix;
    p_form->b_rex = p_rec->b_rex;
    p_form->b_fpu = p_rec->b_fpu;
    p_form->b_option = p_rec->b_option;
    int i_opcodes = p_rec->i_opcodes < 1 ? 1 : (p_rec->i_opcodes > 3 ? 3 : p_rec->i_opcodes);
    std::memcpy(p_form->b_opcode, p_rec->b_opcode, 3);
    /* cmpnlesd is f2 0f c2 /r 06: the predicate, the form's last opcode
     * byte, is written where an imm8 would stand. */
    if ((p_rec->b_option & ENC_OPTION_SUFFIX_OPCODE) != 0 && i_opcodes > 1) {
        i_opcodes--;
        p_form->b_suffix = 1;
        p_form->b_suffix_opcode = p_rec->b_opcode[i_opcodes];
    }
    p_form->b_opcodes = static_cast<uint8_t>(i_opcodes);
    const Word w_method[3] = {p_rec->w_desttype, p_rec->w_srctype, p_rec->w_optiontype};
    const Word w_size[3] = {p_rec->w_destsize, p_rec->w_srcsize, p_rec->w_optionsize};
    int i_count = 0;
    bool b_modrm = p_rec->b_reg <= 7;
    for (int i = 0; i < QEL64_ENC_MAX_OPERANDS; i++) {
        decode_rule(w_method[i], w_size[i], p_rec->b_rex, &p_form->s_op[i]);
        if (p_form->s_op[i].b_method != ENC_M_NONE)
            i_count = i + 1;
        b_modrm = b_modrm || rule_has_modrm(p_form->s_op[i].b_method);
    }
    p_form->b_operands = static_cast<uint8_t>(i_count);
    /* int 3 is cc: an IMPLIED_IMM form's I b takes only the value of the
     * bits column, and no byte of it is written. */
    if ((p_rec->b_option & ENC_OPTION_IMPLIED_IMM) != 0) {
        for (int i = 0; i < p_form->b_operands; i++) {
            Qel64EncOperandRule &s_rule = p_form->s_op[i];
            if (s_rule.b_method != ENC_M_I)
                continue;
            s_rule.b_method = s_rule.b_immbytes == 1 ? ENC_M_CONST : ENC_M_NEVER;
            s_rule.b_place = ENC_P_NONE;
            s_rule.b_number = p_rec->b_bits;
            s_rule.b_immbytes = 0;
        }
    }
    p_form->b_modrm = b_modrm ? 1 : 0;
    p_form->b_digit = p_rec->b_reg <= 7 ? p_rec->b_reg : 0xff;
    p_form->b_mod3 = p_rec->b_mod == 3 ? 1 : 0;
    p_form->b_opsize = operand_size_of(p_form, p_rec);
    /* shl eax, 200 is c1 e0 c8: outside the priority-60 forms an imm8 is
     * checked as a byte (-128 to 255), not against the operand size. */
    for (int i = 0; i < p_form->b_operands; i++)
        if (p_form->s_op[i].b_method == ENC_M_I && p_form->s_op[i].b_immbytes == 1 &&
            p_rec->i_priority != ENC_PRIORITY_SIGN_EXTENDED_IMM8)
            p_form->b_opsize = 0;
    p_form->b_default64 = p_rec->w_restrict != QEL64_INTEL64DB_RESTRICT_NONE ? 1 : 0;
    for (int i = 0; i < p_form->b_operands; i++)
        if (p_form->s_op[i].b_method == ENC_M_J)
            p_form->b_relative = 1;
    /* A prefix, REX or opcode count that is no part of any instruction
     * (a REX column of 66, a count of 2147483647) describes no bytes to
     * write: the form is never taken, and a later one of the chain is. */
    if (Qel64_Intel64_DBCommon_FormProblemField(p_rec) >= 0)
        never_matches(p_form);
}

/* From this size up a table is mapped pages (see NewTable). */
#define ENC_MAPPED_TABLE_MIN (64 * 1024)

void *Qel64_Intel64_Encoder_NewTable(size_t i_count, size_t i_size) {
    if (i_size != 0 && i_count > SIZE_MAX / i_size)
        return nullptr;
    size_t i_bytes = i_count * i_size;
    if (i_bytes < ENC_MAPPED_TABLE_MIN)
        return std::calloc(i_count, i_size);
    void *p_table = mmap(nullptr, i_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p_table == MAP_FAILED ? nullptr : p_table;
}

void Qel64_Intel64_Encoder_FreeTable(void *p_table, size_t i_count, size_t i_size) {
    if (p_table == nullptr)
        return;
    size_t i_bytes = i_count * i_size;
    if (i_bytes < ENC_MAPPED_TABLE_MIN)
        std::free(p_table);
    else
        munmap(p_table, i_bytes);
}

/* The entries of the tables of one entry per record (one at least). */
static size_t record_slots(const Qel64_Intel64_Encoder *p_enc) {
    return p_enc->i_forms > 0 ? static_cast<size_t>(p_enc->i_forms) : 1;
}

int Qel64_Intel64_Encoder_Prepare(Qel64_Intel64_Encoder *p_enc) {
    int i_records = p_enc->s_db.i_records;
    p_enc->p_forms = static_cast<Qel64EncForm *>(Qel64_Intel64_Encoder_NewTable(
        i_records > 0 ? static_cast<size_t>(i_records) : 1, sizeof(Qel64EncForm)));
    if (p_enc->p_forms == nullptr)
        return QEL64_ENC_ERR_NOMEM;
    p_enc->i_forms = i_records;
    /* nothing of a form yet: a chain's forms, links too, are decoded when
       it is first used, so the pages of p_forms that no chain in use holds
       are never touched */
    return Qel64_Intel64_Encoder_MapChains(p_enc);
}

void Qel64_Intel64_Encoder_DecodeForm(const Qel64_Intel64_Encoder *p_enc, int i_rec) {
    Qel64_Intel64db_FileRecord s_rec;
    Qel64_Intel64_DBReader_GetRecord(&p_enc->s_db, i_rec, &s_rec);
    decode_form(&s_rec, &p_enc->p_forms[i_rec]);
}

/* Opens through the reader, then requires the full check (the index is only
 * built over a sound file), so that every chain walk ends; the built-in
 * table, which the tests hold to the check, is indexed without it. */
static int finish_open(Qel64_Intel64_Encoder *p_enc, int i_result, bool b_built_in,
                       Qel64_Intel64_Encoder **pp_enc) {
    p_enc->b_borrowed = b_built_in && i_result == QEL64_DBREADER_OK;
    if (i_result == QEL64_DBREADER_OK && !b_built_in)
        i_result = Qel64_Intel64_DBReader_BuildIndex(&p_enc->s_db);
    if (i_result != QEL64_DBREADER_OK) {
        Qel64_Intel64_Encoder_Close(p_enc);
        return i_result == QEL64_DBREADER_ERR_NOMEM ? QEL64_ENC_ERR_NOMEM : QEL64_ENC_ERR_DATABASE;
    }
    i_result = Qel64_Intel64_Encoder_Prepare(p_enc);
    if (i_result == QEL64_ENC_OK && p_enc->p_built_in != nullptr) {
        /* the index made at build time, read in place */
        p_enc->s_db.p_index = const_cast<Qel64_Intel64db_IndexSlot *>(p_enc->p_built_in->p_index);
        p_enc->s_db.u_index_mask = p_enc->p_built_in->u_index_mask;
    } else if (i_result == QEL64_ENC_OK && b_built_in) {
        int i_heads = 0;
        for (int i = 0; i < p_enc->i_forms; i++)
            i_heads += p_enc->pi_head_of[i] == i ? 1 : 0;
        if (Qel64_Intel64_DBReader_BuildCheckedIndex(&p_enc->s_db, i_heads) != QEL64_DBREADER_OK)
            i_result = QEL64_ENC_ERR_NOMEM;
    }
    if (i_result != QEL64_ENC_OK) {
        Qel64_Intel64_Encoder_Close(p_enc);
        return i_result;
    }
    *pp_enc = p_enc;
    return QEL64_ENC_OK;
}

static Qel64_Intel64_Encoder *new_encoder() {
    Qel64_Intel64_Encoder *p_enc =
        static_cast<Qel64_Intel64_Encoder *>(std::calloc(1, sizeof(Qel64_Intel64_Encoder)));
    if (p_enc == nullptr)
        return nullptr;
    p_enc->u_choice_entries_max = ENC_CHOICE_ENTRIES_MAX;
    p_enc->u_choice_trial_keys = ENC_CHOICE_TRIAL_KEYS;
    p_enc->p_build_lock = new (std::nothrow) std::mutex;
    if (p_enc->p_build_lock == nullptr) {
        std::free(p_enc);
        return nullptr;
    }
    return p_enc;
}

int Qel64_Intel64_Encoder_OpenMemory(Qel64_Intel64_Encoder **pp_enc, const void *p_bytes, size_t i_size) {
    *pp_enc = nullptr;
    Qel64_Intel64_Encoder *p_enc = new_encoder();
    if (p_enc == nullptr)
        return QEL64_ENC_ERR_NOMEM;
    return finish_open(p_enc, Qel64_Intel64_DBReader_OpenMemory(&p_enc->s_db, p_bytes, i_size), false,
                       pp_enc);
}

int Qel64_Intel64_Encoder_OpenBuiltIn(Qel64_Intel64_Encoder **pp_enc, const void *p_bytes, size_t i_size,
                                      const Qel64EncBuiltIn *p_tables) {
    *pp_enc = nullptr;
    Qel64_Intel64_Encoder *p_enc = new_encoder();
    if (p_enc == nullptr)
        return QEL64_ENC_ERR_NOMEM;
    int i_result = Qel64_Intel64_DBReader_OpenBorrowed(&p_enc->s_db, p_bytes, i_size);
    /* tables made from other bytes than these are not used */
    if (i_result == QEL64_DBREADER_OK && p_tables != nullptr && p_tables->i_records == p_enc->s_db.i_records)
        p_enc->p_built_in = p_tables;
    return finish_open(p_enc, i_result, true, pp_enc);
}

int Qel64_Intel64_Encoder_OpenFile(Qel64_Intel64_Encoder **pp_enc, const char *pstr_filename) {
    *pp_enc = nullptr;
    Qel64_Intel64_Encoder *p_enc = new_encoder();
    if (p_enc == nullptr)
        return QEL64_ENC_ERR_NOMEM;
    return finish_open(p_enc, Qel64_Intel64_DBReader_OpenFile(&p_enc->s_db, pstr_filename), false, pp_enc);
}

void Qel64_Intel64_Encoder_Close(Qel64_Intel64_Encoder *p_enc) {
    if (p_enc == nullptr)
        return;
    Qel64_Intel64_Encoder_FreeChains(p_enc);
    if (p_enc->b_borrowed)
        p_enc->s_db.pb_data = nullptr; /* the built-in bytes, not the reader's */
    if (p_enc->p_built_in != nullptr) {
        /* the tables made at build time */
        p_enc->s_db.p_index = nullptr;
        p_enc->pi_head_of = nullptr;
        p_enc->p_candidate_at = nullptr;
    }
    Qel64_Intel64_DBReader_Close(&p_enc->s_db);
    size_t i_slots = record_slots(p_enc);
    Qel64_Intel64_Encoder_FreeTable(p_enc->p_forms, i_slots, sizeof(Qel64EncForm));
    Qel64_Intel64_Encoder_FreeTable(p_enc->p_candidates, 2 * i_slots, sizeof(Qel64EncCandidate));
    std::free(p_enc->p_candidate_at);
    std::free(p_enc->pi_head_of);
    Qel64_Intel64_Encoder_FreeTable(p_enc->p_fast, i_slots, sizeof(Qel64EncFastForm));
    std::free(p_enc->p_chains);
    std::free(p_enc->pi_built);
    delete static_cast<std::mutex *>(p_enc->p_build_lock);
    std::free(p_enc);
}

int Qel64_Intel64_Encoder_FindMnemonic(const Qel64_Intel64_Encoder *p_enc, const char *pstr_mnemonic,
                                       int *pi_mnemonic) {
    int i_head = Qel64_Intel64_Encoder_FindHandle(p_enc, pstr_mnemonic);
    if (i_head < 0)
        return QEL64_ENC_ERR_UNKNOWN_MNEMONIC;
    *pi_mnemonic = i_head;
    return QEL64_ENC_OK;
}

// Returns i_code unchanged so that a caller can record the details and return the code in one
// statement. With a null p_error only the code is passed on and nothing is formatted.
int Qel64_Intel64_Encoder_SetError(Qel64_Intel64_EncodeError *p_error, int i_code, int i_column,
                                   int i_operand, const char *pstr_format, ...) {
    if (p_error == nullptr)
        return i_code;
    p_error->i_code = i_code;
    p_error->i_column = i_column;
    p_error->i_operand = i_operand;
    va_list s_args;
    va_start(s_args, pstr_format);
    // Text that does not fit is cut short and still ends with a zero byte.
    std::vsnprintf(p_error->str_text, sizeof p_error->str_text, pstr_format, s_args);
    va_end(s_args);
    return i_code;
}

const char *Qel64_Intel64_Encoder_ResultText(int i_code) {
    static const char *const pstr_texts[] = {
        "no error",
        "unknown mnemonic",
        "no form takes these operands",
        "immediate out of range",
        "invalid scale",
        "register cannot be encoded with a REX prefix",
        "displacement out of range",
        "branch target out of range",
        "syntax error",
        "invalid address",
        "prefix not allowed",
        "operand size missing",
        "malformed operand",
        "label not allowed here",
        "database cannot be opened",
        "out of memory",
        "instruction longer than 15 bytes",
    };
    // This catches a missing or extra text but not a wrong order: each text has to sit at the
    // index equal to its result code.
    static_assert(sizeof pstr_texts / sizeof pstr_texts[0] == QEL64_ENC_ERR_LAST + 1, "one text per code");
    // The negative test comes first because the cast to size_t would turn a negative code into a
    // huge number.
    if (i_code < 0 || static_cast<size_t>(i_code) >= sizeof pstr_texts / sizeof pstr_texts[0])
        return "unknown result code";
    return pstr_texts[i_code];
}
